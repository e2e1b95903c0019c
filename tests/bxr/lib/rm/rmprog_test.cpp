// The resource manager's wire records: round trips through a memory stream,
// the same bytes with and without the stream's inline buffer (the fast
// paths), the exact words of lists, unions and optional arguments, refused
// encodings, and damaged replies that must fail and leave nothing allocated.
#include "bxr/lib/rm/rmclnt.h"
#include "bxr/lib/rm/rmprog.h"
#include "rpc/lib/xdr_liblocal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

int32_t *no_inline(XDR *, int)
{
    return nullptr;
}

// Encodes p with f into bytes; without_inline refuses the inline buffer so the member-by-member path runs.
template <class T>
bool encode(bool_t (*f)(XDR *, T *), T *p, std::vector<char> &out, bool without_inline = false)
{
    out.assign(65536, 0);
    XDR x;
    __krzm_xdrmem_create(&x, out.data(), (unsigned)out.size(), XDR_ENCODE);
    struct xdr_ops ops = *x.x_ops;
    if (without_inline) {
        ops.x_inline = no_inline;
        x.x_ops = &ops;
    }
    bool ok = f(&x, p);
    out.resize(xdr_getpos(&x));
    return ok;
}

template <class T>
bool decode(bool_t (*f)(XDR *, T *), T *p, const std::vector<char> &in, bool without_inline = false)
{
    memset((void *)p, 0, sizeof *p);
    XDR x;
    __krzm_xdrmem_create(&x, (void *)in.data(), (unsigned)in.size(), XDR_DECODE);
    struct xdr_ops ops = *x.x_ops;
    if (without_inline) {
        ops.x_inline = no_inline;
        x.x_ops = &ops;
    }
    return f(&x, p);
}

template <class T> void release(bool_t (*f)(XDR *, T *), T *p)
{
    __krzm_xdr_free((xdrproc_t)f, p);
}

std::vector<uint32_t> words_of(const std::vector<char> &b)
{
    std::vector<uint32_t> w(b.size() / 4);
    for (size_t i = 0; i < w.size(); i++) {
        uint32_t v;
        memcpy(&v, &b[i * 4], 4);
        w[i] = ntohl(v);
    }
    return w;
}

std::vector<char> bytes_of(std::initializer_list<uint32_t> words)
{
    std::vector<char> b;
    b.reserve(4 * words.size());
    for (uint32_t w : words) {
        uint32_t n = htonl(w);
        b.insert(b.end(), (char *)&n, (char *)&n + 4);
    }
    return b;
}

rm_session_v3 sample_session()
{
    rm_session_v3 s{};
    s.rs_text1 = (char *)"client";
    s.rs_text5 = (char *)"pool";
    s.rs_time1 = -5;
    s.rs_state = 3;
    s.rs_count1 = 0x123456789ull;
    s.rs_count3 = 33;
    s.rs_count8 = 0xffffffff00000008ull;
    s.rs_count10 = 10;
    s.rs_id = 4711;
    s.rs_int1 = -1;
    s.rs_value1 = 0xdeadbeef;
    s.rs_text6 = (char *)"six";
    memset(s.rs_ssid.bytes, 7, sizeof s.rs_ssid.bytes);
    s.rs_value2 = 2;
    s.rs_int3 = 3;
    s.rs_text8 = (char *)"eight";
    return s;
}

TEST(RmProg, SessionFormsRoundTripAndFastPathsWriteTheSameBytes)
{
    rm_session_v3 s = sample_session();
    attrlist_add(&s.rs_attrs, "k", "v");
    struct form {
        bool_t (*f)(XDR *, rm_session_v3 *);
        bool wide; // 64-bit counters on the wire
    } forms[] = {{xdr_rm_session, false}, {xdr_rm_session_v2, true}, {xdr_rm_session_v3, true}};
    for (const form &fm : forms) {
        std::vector<char> fast, slow;
        ASSERT_TRUE(encode(fm.f, &s, fast));
        ASSERT_TRUE(encode(fm.f, &s, slow, true));
        EXPECT_EQ(fast, slow);
        for (bool without : {false, true}) {
            rm_session_v3 d;
            ASSERT_TRUE(decode(fm.f, &d, fast, without));
            EXPECT_STREQ(d.rs_text1, "client");
            EXPECT_EQ(d.rs_time1, -5);
            EXPECT_EQ(d.rs_count1, fm.wide ? 0x123456789ull : 0x23456789ull);
            EXPECT_EQ(d.rs_count3, 33u);
            EXPECT_EQ(d.rs_count10, 10u);
            EXPECT_EQ(d.rs_id, 4711u);
            EXPECT_EQ(d.rs_int1, -1);
            if (fm.wide) {
                EXPECT_EQ(d.rs_count8, 0xffffffff00000008ull);
                EXPECT_EQ(d.rs_value1, 0xdeadbeefu);
                EXPECT_STREQ(d.rs_text6, "six");
            }
            if (fm.f == xdr_rm_session_v3) {
                EXPECT_STREQ(d.rs_text8, "eight");
                ASSERT_NE(d.rs_attrs, nullptr);
                EXPECT_STREQ(d.rs_attrs->name, "k");
            }
            release(fm.f, &d);
        }
    }
    // The first form is the texts, two times and 13 words.
    std::vector<char> b;
    ASSERT_TRUE(encode(xdr_rm_session, &s, b));
    EXPECT_EQ(b.size(), 12u /*client*/ + 3 * 4 /*empty texts*/ + 8 /*pool*/ + 8 + 52);
    attrlist_free(s.rs_attrs);
}

TEST(RmProg, ProgressFormsRoundTrip)
{
    rm_progress_multi p{};
    p.pg_text1 = (char *)"a";
    p.pg_instance = 4;
    p.pg_state = 2;
    p.pg_count7 = 0xffffffffu;
    std::vector<char> fast, slow;
    ASSERT_TRUE(encode(xdr_rm_progress_multi, &p, fast));
    ASSERT_TRUE(encode(xdr_rm_progress_multi, &p, slow, true));
    EXPECT_EQ(fast, slow);
    EXPECT_EQ(fast.size(), 8u + 4 + 36);
    rm_progress_multi d;
    ASSERT_TRUE(decode(xdr_rm_progress_multi, &d, fast));
    EXPECT_EQ(d.pg_instance, 4);
    EXPECT_EQ(d.pg_count7, 0xffffffffu); // zero-extended
    release(xdr_rm_progress_multi, &d);
    ASSERT_TRUE(encode(xdr_rm_progress, &p, fast));
    EXPECT_EQ(fast.size(), 8u + 4 + 32); // no instance
    rm_progress_v2 v{};
    v.pg_count1 = 1ull << 40;
    v.pg_count4 = 4;
    ASSERT_TRUE(encode(xdr_rm_progress_v2, &v, fast));
    EXPECT_EQ(fast.size(), 8u + 8 + 3 * 8 + 4 * 4);
    rm_progress_v2 dv;
    ASSERT_TRUE(decode(xdr_rm_progress_v2, &dv, fast));
    EXPECT_EQ(dv.pg_count1, 1ull << 40);
    release(xdr_rm_progress_v2, &dv);
}

TEST(RmProg, EventListOfThreeNodesIsNodeOneNodeOneNodeZero)
{
    rm_event_lst n3{}, n2{}, n1{};
    n1.next = &n2;
    n2.next = &n3;
    uint32_t act = A_DONE;
    n2.rme_action = &act;
    std::vector<char> b;
    ASSERT_TRUE(encode(xdr_rm_event_lst, &n1, b));
    // Node: action flag, tag, empty component, priority, empty message, attribute flag (6 words).
    std::vector<uint32_t> node = {0, 0, 0, 0, 0, 0};
    std::vector<uint32_t> want;
    want.insert(want.end(), node.begin(), node.end());
    want.push_back(1);
    want.insert(want.end(), {1, A_DONE, 0, 0, 0, 0, 0});
    want.push_back(1);
    want.insert(want.end(), node.begin(), node.end());
    want.push_back(0);
    EXPECT_EQ(words_of(b), want);
    rm_event_lst d;
    ASSERT_TRUE(decode(xdr_rm_event_lst, &d, b));
    ASSERT_NE(d.next, nullptr);
    ASSERT_NE(d.next->rme_action, nullptr);
    EXPECT_EQ(*d.next->rme_action, (uint32_t)A_DONE);
    ASSERT_NE(d.next->next, nullptr);
    EXPECT_EQ(d.next->next->next, nullptr);
    release(xdr_rm_event_lst, &d);
    EXPECT_EQ(d.next, nullptr);
}

TEST(RmProg, ComponentAndProtectionTextsHaveBounds)
{
    std::string c64(64, 'c'), c65(65, 'c');
    rm_event e{};
    std::vector<char> b;
    e.rm_comp = &c64[0];
    EXPECT_TRUE(encode(xdr_rm_event, &e, b));
    e.rm_comp = &c65[0];
    EXPECT_FALSE(encode(xdr_rm_event, &e, b));
    std::string p1024(1024, 'p'), p1025(1025, 'p');
    protection_info pi{};
    pi.pi_text2 = &p1024[0];
    EXPECT_TRUE(encode(xdr_protection_info, &pi, b));
    pi.pi_text2 = &p1025[0];
    EXPECT_FALSE(encode(xdr_protection_info, &pi, b));
    RM_GET_PROTECTION_INFO_args a = {&p1025[0], nullptr};
    EXPECT_FALSE(encode(xdr_RM_GET_PROTECTION_INFO_args, &a, b));
}

TEST(RmProg, MediaActionUnionArms)
{
    struct row {
        uint32_t type;
        size_t words; // after the discriminant
        bool ok;
    } rows[] = {{MM_IDLE, 0, true},       {MM_READING, 2, true},     {MM_WRITING, 2, true},
                {MM_REWIND, 1, true},     {MM_MOVING, 2, true},      {MM_ERROR, 3, true},
                {MM_DONE, 1, true},       {MM_WEOF, 0, true},        {MM_FEOM, 0, true},
                {MM_READ_READY, 0, true}, {MM_WRITE_READY, 0, true}, {MM_TAPEALERT, 3, true},
                {MM_RESERVE, 2, true},    {MM_SET_CDI, 1, true},     {MM_SET_WORM, 2, true},
                {15, 0, false},           {0x80000000u, 0, false}};
    for (const row &r : rows) {
        mm_action a{};
        a.mm_type = r.type;
        std::vector<char> b;
        EXPECT_EQ(encode(xdr_mm_action, &a, b), r.ok) << r.type;
        if (r.ok) {
            EXPECT_EQ(b.size(), 4 * (1 + r.words)) << r.type;
        }
        std::vector<char> in = bytes_of({r.type, 0, 0, 0});
        mm_action d;
        EXPECT_EQ(decode(xdr_mm_action, &d, in), r.ok) << r.type;
        release(xdr_mm_action, &d);
    }
    mm_action a{};
    a.mm_type = MM_READING;
    a.u.mm_rate.rate_value = -7;
    std::vector<char> b;
    ASSERT_TRUE(encode(xdr_mm_action, &a, b));
    mm_action d;
    ASSERT_TRUE(decode(xdr_mm_action, &d, b));
    EXPECT_EQ(d.u.mm_rate.rate_value, -7); // long keeps its sign
}

TEST(RmProg, OpParamUnionArms)
{
    struct row {
        uint32_t kind;
        size_t words; // with empty lists and texts, after the discriminant
        bool ok;
    } rows[] = {{MDB_OP_NOT_SET, 0, true},
                {MDB_OP_DEL_VOL_INDEX, 2, true},
                {MDB_OP_DEL_VOL, 3, true},
                {MDB_OP_MARK_VOL, 3, true},
                {MDB_OP_SET_VOL_FLAGS, 2, true},
                {MDB_OP_SET_VOL_LOCATION, 3, true},
                {MDB_OP_DEL_SS_INDEX, 2, true},
                {MDB_OP_DEL_SS, 3, true},
                {MDB_OP_MARK_SS, 3, true},
                {MDB_OP_SET_SS_FLAGS, 2, true},
                {MDB_OP_DEL_CLONE, 4, true},
                {MDB_OP_MARK_CLONE, 4, true},
                {MDB_OP_SET_CLONE_FLAGS, 3, true},
                {MDB_OP_SYNC_VOLS, 4, true},
                {MDB_OP_NULL, 0, true},
                {MDB_OP_CHANGE_SS_EXP, 2, true},
                {16, 0, false}};
    for (const row &r : rows) {
        op_param_t p{};
        p.op_kind = r.kind;
        std::vector<char> b;
        EXPECT_EQ(encode(xdr_op_param_t, &p, b), r.ok) << r.kind;
        if (r.ok) {
            EXPECT_EQ(b.size(), 4 * (1 + r.words)) << r.kind;
        }
    }
    // A change of expiries round-trips with its list.
    change_ss_exp_t ce[2] = {};
    ce[1].ce_time3 = -9;
    op_param_t p{};
    p.op_kind = MDB_OP_CHANGE_SS_EXP;
    p.arm.ce_list = {2, ce};
    std::vector<char> b;
    ASSERT_TRUE(encode(xdr_op_param_t, &p, b));
    op_param_t d;
    ASSERT_TRUE(decode(xdr_op_param_t, &d, b));
    ASSERT_EQ(d.arm.ce_list.change_ss_exp_a_len, 2u);
    EXPECT_EQ(d.arm.ce_list.change_ss_exp_a_val[1].ce_time3, -9);
    release(xdr_op_param_t, &d);
}

TEST(RmProg, OptionalArgumentsCarryTheirFlags)
{
    mdb_op_t op{};
    op.op_type = MDB_OP_NULL;
    op.op_param.op_kind = MDB_OP_NULL;
    mdb_op_t *opp = &op;
    std::vector<char> b;
    ASSERT_TRUE(encode(xdr_RM_MDBOP_args, &opp, b));
    std::vector<uint32_t> w = words_of(b);
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w[0], 1u);
    EXPECT_EQ(w[1], 1u);
    EXPECT_EQ(w[2], (uint32_t)MDB_OP_NULL);
    mdb_op_t *back = nullptr;
    ASSERT_TRUE(decode(xdr_RM_MDBOP_args, &back, b));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->op_type, (uint32_t)MDB_OP_NULL);
    release(xdr_RM_MDBOP_args, &back);
    EXPECT_EQ(back, nullptr);

    rm_stage_info st{};
    RM_CHECK_FS_DONE_args a = {&st, nullptr};
    ASSERT_TRUE(encode(xdr_RM_CHECK_FS_DONE_args, &a, b));
    EXPECT_EQ(words_of(b), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0})); // the stage record, then 0
    // A record passed by reference cannot be left out.
    RM_NEWSESSION_args n = {nullptr, nullptr};
    EXPECT_FALSE(encode(xdr_RM_NEWSESSION_3_args, &n, b));
}

TEST(RmProg, StorageNodeRecordsRoundTrip)
{
    mmd_info_t m[2] = {};
    m[1].mmd_num = 9;
    m[1].mmd_host = (char *)"node-b";
    m[1].mmd_ndmp = 1;
    snode_info_t n{};
    n.sn_id.rid_seq = 12;
    n.sn_name = (char *)"sn";
    n.sn_mmd_info = {2, m};
    snmd_info_t s{};
    s.snmd_shortid = 5;
    s.snmd_state = SNMD_READY;
    s.snmd_flags = -2;
    s.snmd_master_host = (char *)"master";
    s.snmd_nodes = {1, &n};
    std::vector<char> fast, slow;
    ASSERT_TRUE(encode(xdr_snmd_info_t, &s, fast));
    ASSERT_TRUE(encode(xdr_snmd_info_t, &s, slow, true));
    EXPECT_EQ(fast, slow);
    snmd_info_t d;
    ASSERT_TRUE(decode(xdr_snmd_info_t, &d, fast));
    EXPECT_EQ(d.snmd_flags, -2);
    ASSERT_EQ(d.snmd_nodes.snmd_nodes_len, 1u);
    EXPECT_EQ(d.snmd_nodes.snmd_nodes_val[0].sn_id.rid_seq, 12u);
    ASSERT_EQ(d.snmd_nodes.snmd_nodes_val[0].sn_mmd_info.sn_mmd_info_len, 2u);
    EXPECT_STREQ(d.snmd_nodes.snmd_nodes_val[0].sn_mmd_info.sn_mmd_info_val[1].mmd_host, "node-b");
    release(xdr_snmd_info_t, &d);

    vol_t v{};
    v.v_name = (char *)"vol";
    dev_op_update_t u{};
    u.du_id1 = 1;
    u.du_enum2 = 4;
    u.du_vol = &v;
    u.du_err.code = 53001;
    u.du_err.text = (char *)"failed";
    ASSERT_TRUE(encode(xdr_dev_op_update_t, &u, fast));
    ASSERT_TRUE(encode(xdr_dev_op_update_t, &u, slow, true));
    EXPECT_EQ(fast, slow);
    dev_op_update_t du;
    ASSERT_TRUE(decode(xdr_dev_op_update_t, &du, fast));
    ASSERT_NE(du.du_vol, nullptr);
    EXPECT_STREQ(du.du_vol->v_name, "vol");
    EXPECT_EQ(du.du_err.code, 53001);
    release(xdr_dev_op_update_t, &du);
}

TEST(RmProg, DispatcherAndProtectionRecordsRoundTrip)
{
    rm_disp_wyt_proxy_agent a2{}, a1{};
    a1.next = &a2;
    a1.pa_text1 = (char *)"proxy-1";
    a2.pa_text4 = (char *)"proxy-2";
    disp_wyt_async_wyt_info_ret w{};
    w.wi_text9 = (char *)"nine";
    w.wi_agents = &a1;
    std::vector<char> b;
    ASSERT_TRUE(encode(xdr_disp_wyt_async_wyt_info_ret, &w, b));
    disp_wyt_async_wyt_info_ret d;
    ASSERT_TRUE(decode(xdr_disp_wyt_async_wyt_info_ret, &d, b));
    EXPECT_STREQ(d.wi_text9, "nine");
    ASSERT_NE(d.wi_agents, nullptr);
    ASSERT_NE(d.wi_agents->next, nullptr);
    EXPECT_STREQ(d.wi_agents->next->pa_text4, "proxy-2");
    release(xdr_disp_wyt_async_wyt_info_ret, &d);
    EXPECT_EQ(d.wi_agents, nullptr);

    errinfo e{};
    e.code = 98200;
    e.text = (char *)"why";
    disp_hypervisor_async_info_ret h{};
    h.dr_text = (char *)"hv";
    h.dr_err = &e;
    ASSERT_TRUE(encode(xdr_disp_hypervisor_async_info_ret, &h, b));
    disp_hypervisor_async_info_ret dh;
    ASSERT_TRUE(decode(xdr_disp_hypervisor_async_info_ret, &dh, b));
    ASSERT_NE(dh.dr_err, nullptr);
    EXPECT_EQ(dh.dr_err->code, 98200);
    release(xdr_disp_hypervisor_async_info_ret, &dh);

    protection_info p2{nullptr, (char *)"x", (char *)"y", (char *)"z"};
    protection_info p1{&p2, (char *)"a", (char *)"b", (char *)"c"};
    protection_info_reply r{};
    r.pi_list = &p1;
    ASSERT_TRUE(encode(xdr_protection_info_reply, &r, b));
    protection_info_reply dr;
    ASSERT_TRUE(decode(xdr_protection_info_reply, &dr, b));
    ASSERT_NE(dr.pi_list, nullptr);
    ASSERT_NE(dr.pi_list->next, nullptr);
    EXPECT_STREQ(dr.pi_list->next->pi_text3, "z");
    release(xdr_protection_info_reply, &dr);
}

// Replies the client decodes, damaged: each fails and the free direction leaves nothing behind.
TEST(RmProg, DamagedRepliesFailCleanly)
{
    struct row {
        const char *what;
        std::vector<char> bytes;
        bool (*dec)(const std::vector<char> &);
    };
    auto prot = [](const std::vector<char> &b) {
        protection_info_reply r;
        bool ok = decode(xdr_protection_info_reply, &r, b);
        release(xdr_protection_info_reply, &r);
        return ok;
    };
    auto mdbres = [](const std::vector<char> &b) {
        mdb_op_result_t r;
        bool ok = decode(xdr_mdb_op_result_t, &r, b);
        release(xdr_mdb_op_result_t, &r);
        return ok;
    };
    auto mount = [](const std::vector<char> &b) {
        rm_mount_ext r;
        bool ok = decode(xdr_rm_mount_ext, &r, b);
        release(xdr_rm_mount_ext, &r);
        return ok;
    };
    auto daemon = [](const std::vector<char> &b) {
        rm_daemon r;
        bool ok = decode(xdr_rm_daemon, &r, b);
        release(xdr_rm_daemon, &r);
        return ok;
    };
    std::vector<char> big = bytes_of({0, 1, 0, 0, 0, 1, 0xfffffff0u}); // a text longer than the stream
    row rows[] = {
        {"protection status 2", bytes_of({2, 0}), +prot},
        {"protection list more word 7", bytes_of({0, 1, 0, 0, 0, 7}), +prot},
        {"protection list cut after more", bytes_of({0, 1, 0, 0, 0, 1, 0}), +prot},
        {"protection text over its bound", bytes_of({0, 1, 2000}), +prot},
        {"protection text longer than the stream", big, +prot},
        {"op status with an op of kind 16", bytes_of({4, 1, 16, 0, 0, 0, 0, 0, 0, 16}), +mdbres},
        {"op status cut inside the op", bytes_of({4, 1, 2, 0}), +mdbres},
        {"op presence flag 2", bytes_of({4, 2}), +mdbres},
        {"mount cut before its attributes", bytes_of({0, 0, 0, 0, 0, 0, 0}), +mount},
        {"daemon empty", {}, +daemon},
    };
    for (const row &r : rows)
        EXPECT_FALSE(r.dec(r.bytes)) << r.what;
}

} // namespace
