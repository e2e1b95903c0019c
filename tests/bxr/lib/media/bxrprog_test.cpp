// Backup server program records and stubs: replies decoded from hand-built
// server bytes (fields checked, re-encoded byte for byte), damaged replies in
// one table (bounds, discriminants, cut short anywhere, released without
// leaks), and the stubs against the daemon stand-in over TCP on 127.0.0.1.
#include "bxr/lib/media/bxrclnt.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

template <class T> using filter = bool_t (*)(XDR *, T *);

template <class T> bool encode(filter<T> f, T *obj, std::string *out)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) return false;
    *out = std::string(buf.data(), xdr_getpos(&x));
    return true;
}

template <class T> void release(filter<T> f, T *obj)
{
    XDR fr;
    fr.x_op = XDR_FREE;
    f(&fr, obj);
}

template <class T> bool decode(filter<T> f, const std::string &wire, T *obj)
{
    memset(obj, 0, sizeof *obj);
    XDR x;
    std::string w = wire;
    __krzm_xdrmem_create(&x, &w[0], (unsigned)w.size(), XDR_DECODE);
    return f(&x, obj) && xdr_getpos(&x) == w.size();
}

std::string word(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

std::string hyper(uint64_t v)
{
    return word(uint32_t(v >> 32)) + word(uint32_t(v));
}

std::string xstr(const std::string &s)
{
    std::string w = word((uint32_t)s.size()) + s;
    while (w.size() % 4)
        w += '\0';
    return w;
}

const std::string OK = word(0);
const std::string FAIL = word(1) + word(98100) + xstr("refused");

TEST(BxrProg, SessionRepliesDecodeFieldByField)
{
    // ctxinfo_v2: status, session id, unused hyper, approved time (32 bits, sign-extended).
    ctxinfo_v2 ci;
    std::string w = OK + word(4711) + hyper(9) + word(0xFFFFFFFE);
    ASSERT_TRUE(decode(xdr_ctxinfo_v2, w, &ci));
    EXPECT_EQ(ci.sessid, 4711);
    EXPECT_EQ(ci.savetime, -2);
    std::string again;
    ASSERT_TRUE(encode(xdr_ctxinfo_v2, &ci, &again));
    EXPECT_EQ(again, w);
    release(xdr_ctxinfo_v2, &ci);

    // ctxstatus_v2 with 64-bit counts.
    ctxstatus_v2 cs;
    w = OK + hyper(0x100000003ull) + hyper(0x200000000ull) + word(5);
    ASSERT_TRUE(decode(xdr_ctxstatus_v2, w, &cs));
    EXPECT_EQ(cs.cs_nfiles, 0x100000003ll);
    EXPECT_EQ(cs.cs_size, 0x200000000ull);
    release(xdr_ctxstatus_v2, &cs);

    // A failing status carries its error and nothing is lost in the free.
    ASSERT_TRUE(decode(xdr_ctxstatus_v2, FAIL + hyper(0) + hyper(0) + word(0), &cs));
    EXPECT_EQ(cs.stat.status, BXRSTATUS_FAIL);
    EXPECT_EQ(cs.stat.err.code, 98100);
    EXPECT_STREQ(cs.stat.err.text, "refused");
    release(xdr_ctxstatus_v2, &cs);
}

TEST(BxrProg, ListRepliesDecodeAndReencode)
{
    struct {
        const char *what;
        std::string wire;
    } cases[] = {
        {"volumes", OK + word(2) + word(1) + xstr("a, b") + word(2) + xstr("c")},
        {"versions", OK + word(1) + word(3) + xstr("v") + word(0)},
        {"snode one node no caps", xstr("sn1") + word(0) + word(0)},
        {"snode two nodes", xstr("sn1") + word(1) + xstr("dedup") + word(0) + word(0) + word(1) +
                                xstr("sn2") + word(0) + word(0)},
        {"rstart with stream info",
         word(0) + xstr("") + word(0) + word(1) + xstr("s1") + word(7) + word(8) + word(0) + word(0)},
        {"save reply with one refused record",
         OK + word(1) + word(1) + word(3) + xstr("v") + word(1) + word(2) + word(3) + word(0) + word(0)},
        {"rdzinfo", word(0) + word(1) + word(1) + xstr("zone") + word(0)},
        {"datazone key", OK + std::string(32, 'k')},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string what = c.what, again;
        bool ok = false;
        if (what == "volumes") {
            volumes_reply r;
            ok = decode(xdr_volumes_reply, c.wire, &r);
            if (ok) {
                EXPECT_EQ(r.vols_len, 2u);
                EXPECT_STREQ(r.vols_val[0].volumes, "a, b");
                ok = encode(xdr_volumes_reply, &r, &again);
            }
            release(xdr_volumes_reply, &r);
        } else if (what == "versions") {
            versions_reply r;
            ok = decode(xdr_versions_reply, c.wire, &r) && encode(xdr_versions_reply, &r, &again);
            release(xdr_versions_reply, &r);
        } else if (what.rfind("snode", 0) == 0) {
            snode_capabilities_list r;
            ok = decode(xdr_snode_capabilities_list, c.wire, &r);
            if (ok) {
                EXPECT_STREQ(r.name, "sn1");
                EXPECT_EQ(r.next != nullptr, what == "snode two nodes");
                ok = encode(xdr_snode_capabilities_list, &r, &again);
            }
            release(xdr_snode_capabilities_list, &r);
            free(r.name);
        } else if (what.rfind("rstart", 0) == 0) {
            rstart_reply r;
            ok = decode(xdr_rstart_reply, c.wire, &r);
            if (ok) {
                ASSERT_NE(r.rsi, nullptr);
                EXPECT_STREQ(r.rsi->name, "s1");
                ok = encode(xdr_rstart_reply, &r, &again);
            }
            release(xdr_rstart_reply, &r);
        } else if (what.rfind("save", 0) == 0) {
            save_reply r;
            ok = decode(xdr_save_reply, c.wire, &r);
            if (ok) {
                ASSERT_NE(r.errs, nullptr);
                ASSERT_NE(r.errs->disp, nullptr);
                EXPECT_STREQ(r.errs->disp->volumes, "v");
                ok = encode(xdr_save_reply, &r, &again);
            }
            release(xdr_save_reply, &r);
        } else if (what == "rdzinfo") {
            rdzinfo_reply r;
            ok = decode(xdr_rdzinfo_reply, c.wire, &r);
            if (ok) {
                ASSERT_NE(r.info.vals, nullptr);
                EXPECT_STREQ(r.info.vals->text, "zone");
                ok = encode(xdr_rdzinfo_reply, &r, &again);
            }
            release(xdr_rdzinfo_reply, &r);
        } else {
            datazone_key_reply r;
            ok = decode(xdr_datazone_key_reply, c.wire, &r) && encode(xdr_datazone_key_reply, &r, &again);
            release(xdr_datazone_key_reply, &r);
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(again, c.wire);
    }
}

// Decoding each damaged reply fails, and so does every cut of a sound one; nothing leaks.
TEST(BxrProg, DamagedRepliesFail)
{
    std::string verlist1 = word(3) + xstr("v") + word(0);
    std::string v101 = OK + word(101);
    for (int i = 0; i < 101; i++)
        v101 += verlist1;
    struct {
        const char *what;
        std::string wire;
        bool (*dec)(const std::string &);
    } cases[] = {
        {"101 versions", v101,
         [](const std::string &w) {
             versions_reply r;
             bool ok = decode(xdr_versions_reply, w, &r);
             release(xdr_versions_reply, &r);
             return ok;
         }},
        {"bxrstat discriminant 2", word(2),
         [](const std::string &w) {
             bxrstat r;
             bool ok = decode(xdr_bxrstat, w, &r);
             release(xdr_bxrstat, &r);
             return ok;
         }},
        {"snode more word 2", xstr("s") + word(0) + word(2),
         [](const std::string &w) {
             snode_capabilities_list r;
             bool ok = decode(xdr_snode_capabilities_list, w, &r);
             release(xdr_snode_capabilities_list, &r);
             free(r.name);
             return ok;
         }},
        {"rdzinfo discriminant 3", word(3),
         [](const std::string &w) {
             rdzinfo_reply r;
             bool ok = decode(xdr_rdzinfo_reply, w, &r);
             release(xdr_rdzinfo_reply, &r);
             return ok;
         }},
        {"volumes count far past the bytes", OK + word(0x40000000) + word(1) + xstr("a"),
         [](const std::string &w) {
             volumes_reply r;
             bool ok = decode(xdr_volumes_reply, w, &r);
             release(xdr_volumes_reply, &r);
             return ok;
         }},
        {"disposition volume name past 1536", OK + word(1) + word(1) + xstr(std::string(1537, 'x')),
         [](const std::string &w) {
             volumes_reply r;
             bool ok = decode(xdr_volumes_reply, w, &r);
             release(xdr_volumes_reply, &r);
             return ok;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.dec(c.wire));
    }
    // Every cut of a sound save reply with a refused record fails.
    std::string sound =
        OK + word(1) + word(1) + word(3) + xstr("v") + word(1) + word(2) + word(3) + word(0) + word(0);
    for (size_t n = 0; n < sound.size(); n++) {
        save_reply r;
        EXPECT_FALSE(decode(xdr_save_reply, sound.substr(0, n), &r)) << n;
        release(xdr_save_reply, &r);
    }
}

TEST(BxrProg, RequestAndVirtualMachineRepliesDecodeAndReencode)
{
    // A request result: two responses, the first with one response entry carrying its node record.
    std::string info = word(5) + xstr("dev1") + word(2) + word(3) + word(1) + xstr("node1") + word(7) +
                       word(8) + word(1) + word(0) + word(0);
    std::string resp1 = word(1) + word(2) + word(0xFFFFFFFD) + word(4) + word(5) + word(6) + word(7) +
                        word(1) + word(1) + info + word(1);
    std::string resp2 =
        word(9) + word(9) + word(9) + word(0) + word(0) + word(0) + word(0) + word(0) + word(0) + word(0);
    std::string wire = word(1) + word(1) + resp1 + resp2;
    req_result_t r;
    ASSERT_TRUE(decode(xdr_req_result_t, wire, &r));
    ASSERT_NE(r.resp, nullptr);
    EXPECT_EQ(r.resp->i0, -3);
    EXPECT_EQ(r.resp->w3, 7u);
    ASSERT_NE(r.resp->infos, nullptr);
    EXPECT_STREQ(r.resp->infos->s0, "dev1");
    ASSERT_NE(r.resp->infos->mmd, nullptr);
    EXPECT_EQ(r.resp->infos->mmd->w1, 8u);
    ASSERT_NE(r.resp->next, nullptr);
    EXPECT_EQ(r.resp->next->w0, 9u);
    EXPECT_EQ(r.resp->next->next, nullptr);
    std::string back;
    ASSERT_TRUE(encode(xdr_req_result_t, &r, &back));
    EXPECT_EQ(back, wire);
    release(xdr_req_result_t, &r);
    // The error arm.
    ASSERT_TRUE(decode(xdr_req_result_t, word(0) + word(98100) + xstr("refused"), &r));
    EXPECT_EQ(r.err.code, 98100);
    release(xdr_req_result_t, &r);

    // Virtual-machine errors: two entries, each a name, its record and its error.
    std::string vminfo = word(1) + word(2) + xstr("vm") + xstr("uuid") + word(0) + word(3) + word(4) +
                         word(5) + word(0) + word(6) + word(7);
    std::string errs = word(0) + xstr("") + word(1) + xstr("a") + vminfo + word(5) + xstr("gone") + word(1) +
                       xstr("b") + vminfo + word(6) + xstr("busy") + word(0) + word(1) + word(77);
    vmbackup_errors ve;
    ASSERT_TRUE(decode(xdr_vmbackup_errors, errs, &ve));
    ASSERT_NE(ve.errs, nullptr);
    EXPECT_STREQ(ve.errs->s0, "a");
    EXPECT_STREQ(ve.errs->info.s1, "uuid");
    EXPECT_EQ(ve.errs->info.w3, 7u);
    ASSERT_NE(ve.errs->next, nullptr);
    EXPECT_STREQ(ve.errs->next->err.text, "busy");
    EXPECT_EQ(ve.w0, 77u);
    // Errors re-encode in their full form: read back, the same fields.
    ASSERT_TRUE(encode(xdr_vmbackup_errors, &ve, &back));
    release(xdr_vmbackup_errors, &ve);
    ASSERT_TRUE(decode(xdr_vmbackup_errors, back, &ve));
    ASSERT_NE(ve.errs, nullptr);
    ASSERT_NE(ve.errs->next, nullptr);
    EXPECT_EQ(ve.errs->err.code, 5);
    EXPECT_STREQ(ve.errs->next->s0, "b");
    EXPECT_EQ(ve.errs->next->next, nullptr);
    EXPECT_EQ(ve.w0, 77u);
    release(xdr_vmbackup_errors, &ve);

    // Damaged forms fail at every cut, and a more word or discriminant other than 0 and 1 fails.
    for (size_t n = 0; n < wire.size(); n++) {
        EXPECT_FALSE(decode(xdr_req_result_t, wire.substr(0, n), &r)) << n;
        release(xdr_req_result_t, &r);
    }
    for (size_t n = 0; n < errs.size(); n++) {
        EXPECT_FALSE(decode(xdr_vmbackup_errors, errs.substr(0, n), &ve)) << n;
        release(xdr_vmbackup_errors, &ve);
    }
    EXPECT_FALSE(decode(xdr_req_result_t, word(2), &r));
    release(xdr_req_result_t, &r);
    std::string bad = wire;
    bad.replace(8 + resp1.size() - 4, 4, word(2));
    EXPECT_FALSE(decode(xdr_req_result_t, bad, &r));
    release(xdr_req_result_t, &r);

    // The retrieve result keeps the stream just after the status for the caller.
    std::string ret = OK + word(0xABCD);
    XDR x;
    __krzm_xdrmem_create(&x, &ret[0], (unsigned)ret.size(), XDR_DECODE);
    retrieve_results rr;
    memset(&rr, 0, sizeof rr);
    ASSERT_TRUE(xdr_retrieve_results(&x, &rr));
    ASSERT_EQ(rr.xdrs, &x);
    uint32_t next = 0;
    ASSERT_TRUE(__krzm_xdr_uint32_t(rr.xdrs, &next));
    EXPECT_EQ(next, 0xABCDu);
    release(xdr_retrieve_results, &rr);
    std::string none;
    EXPECT_FALSE(encode(xdr_retrieve_results, &rr, &none));
}

TEST(BxrProg, RequestBoundsAndWireForms)
{
    std::vector<ssreq> reqs(33, ssreq{1, 2, 3, 0});
    ssreqa a = {33, reqs.data()};
    std::string out;
    EXPECT_FALSE(encode(xdr_ssreqa, &a, &out));
    a.ssreqa_len = 32;
    ASSERT_TRUE(encode(xdr_ssreqa, &a, &out));
    EXPECT_EQ(out.size(), 4u + 32 * 32);

    // The start record: the level plus 3 and the 32-bit times on the wire.
    ctxstart_pools_v2 cs = {CTX_SAVE, 0, 1ull << 33, 100, 200, (char *)"/data", 5, nullptr};
    ASSERT_TRUE(encode(xdr_ctxstart_pools_v2, &cs, &out));
    EXPECT_EQ(out, word(0) + word(0) + hyper(1ull << 33) + word(100) + word(200) + xstr("/data") + word(5) +
                       word(0));
}

struct sockaddr_in loopback(int port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    return sin;
}

struct connection {
    int sock = -1;
    CLIENT *clnt = nullptr;
    explicit connection(int port)
    {
        struct sockaddr_in sin = loopback(port);
        clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, BXRPROG, BXRVERS, &sock, 0, 0);
    }
    ~connection()
    {
        if (clnt) CLNT_DESTROY(clnt);
        if (sock >= 0) close(sock);
    }
};

class BxrProgStubs : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override { kptest::name_v6_loopback(); }
};

TEST_P(BxrProgStubs, CallTheStandIn)
{
    bxrtest::bxrd_standin d;
    d.fail = GetParam();
    ASSERT_GT(d.port, 0);
    connection c(d.port);
    ASSERT_NE(c.clnt, nullptr);
    EXPECT_TRUE(clntbxr_null_2(c.clnt));

    attrlist feats = attrlist_build("saveset features", "CLIENT_SAVETIME", nullptr, nullptr);
    ctxstart_pools_v2 cs = {CTX_SAVE, 0, 1000, 0, 1700000000, (char *)"/data", 3 + 1, feats};
    ctxinfo_v2 ci;
    ASSERT_NE(clntbxr_start_pools_2_2((char *)"hostA", &cs, c.clnt, &ci), nullptr);
    EXPECT_EQ(ci.stat.status, GetParam() ? BXRSTATUS_FAIL : BXRSTATUS_OK);
    if (!GetParam()) {
        EXPECT_EQ(ci.sessid, 4711);
        EXPECT_EQ(ci.savetime, 1700000000);
    }
    __krzm_xdr_free(xdr_untyped<ctxinfo_v2, xdr_ctxinfo_v2>, &ci);
    attrlist_free(feats);

    bxrtest::body b{"first body"};
    save_reply sr;
    ASSERT_NE(clntbxr_save_2(4711, bxrtest::xdr_body, &b, c.clnt, &sr), nullptr);
    __krzm_xdr_free(xdr_untyped<save_reply, xdr_save_reply>, &sr);

    ssreq rq[2] = {{10, 1, 100, 0}, {20, 2, 200, 0}};
    ssreqa ra = {2, rq};
    volumes_reply vr;
    ASSERT_NE(clntbxr_volumes_2(4711, &ra, c.clnt, &vr), nullptr);
    EXPECT_EQ(vr.vols_len, GetParam() ? 0u : 2u);
    if (vr.vols_len == 2) {
        EXPECT_STREQ(vr.vols_val[1].volumes, "vol1, clone1");
    }
    __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, &vr);

    ssreq32 rq32[1] = {{-5, 3, 300, 0}};
    ssreqa32 ra32 = {1, rq32};
    ASSERT_NE(clntbxr_volumes32_2(4711, &ra32, c.clnt, &vr), nullptr);
    __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, &vr);

    rstart_reply rr;
    ASSERT_NE(clntbxr_rstart64_2(4711, nullptr, 0, c.clnt, &rr), nullptr);
    EXPECT_EQ(rr.err.code, GetParam() ? 98101 : 0);
    EXPECT_EQ(rr.rsi != nullptr, !GetParam());
    __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, &rr);

    EXPECT_TRUE(clntbxr_push_client_cap_2((char *)"hostA", nullptr, c.clnt));

    // A resource request with two request nodes; the answer, or the server's error.
    cl_request_info_t second = {};
    second.s0 = (char *)"req-b";
    cl_request_info_t first = {};
    first.s0 = (char *)"req-a";
    first.next = &second;
    br_client_request_t brq = {};
    brq.s0 = (char *)"hostA";
    brq.reqs = &first;
    req_result_t rq_res;
    struct rpc_err re;
    ASSERT_NE(clntbxr_res_req_start_2(&brq, c.clnt, &rq_res), nullptr)
        << (CLNT_GETERR(c.clnt, &re), re.re_status);
    EXPECT_EQ(rq_res.ok, GetParam() ? 0 : 1);
    if (GetParam()) {
        EXPECT_EQ(rq_res.err.code, 98100);
    } else {
        ASSERT_NE(rq_res.resp, nullptr);
        EXPECT_EQ(rq_res.resp->i0, -3);
        ASSERT_NE(rq_res.resp->infos, nullptr);
        EXPECT_STREQ(rq_res.resp->infos->s0, "dev1");
        ASSERT_NE(rq_res.resp->infos->mmd, nullptr);
        EXPECT_STREQ(rq_res.resp->infos->mmd->s0, "node1");
    }
    __krzm_xdr_free(xdr_untyped<req_result_t, xdr_req_result_t>, &rq_res);

    // A virtual-machine batch of two.
    vmbackup_lst vm2 = {};
    vm2.info.s0 = (char *)"vm-b";
    vmbackup_lst vm1 = {};
    vm1.info.s0 = (char *)"vm-a";
    vm1.next = &vm2;
    vmbackup_batch batch = {(char *)"batch", &vm1};
    vmbackup_reply vr2;
    ASSERT_NE(clntbxr_vmbackup_reserve_2(41, &batch, c.clnt, &vr2), nullptr);
    EXPECT_EQ(vr2.err.code, GetParam() ? 98100 : 0);
    EXPECT_EQ(vr2.w0, 42u);
    EXPECT_STREQ(vr2.s0, "reserved");
    EXPECT_STREQ(vr2.info.s0, "vm1");
    __krzm_xdr_free(xdr_untyped<vmbackup_reply, xdr_vmbackup_reply>, &vr2);

    ctxstatus_v2 st;
    ASSERT_NE(clntbxr_end_2_2(4711, c.clnt, &st), nullptr);
    EXPECT_EQ(st.stat.status, GetParam() ? BXRSTATUS_FAIL : BXRSTATUS_OK);
    __krzm_xdr_free(xdr_untyped<ctxstatus_v2, xdr_ctxstatus_v2>, &st);

    // A procedure the stand-in does not serve: null and the handle's error.
    secret_qop_reply qop;
    EXPECT_EQ(clntbxr_secret_qop_2(c.clnt, &qop), nullptr);
    struct rpc_err e;
    CLNT_GETERR(c.clnt, &e);
    EXPECT_EQ(e.re_status, RPC_PROCUNAVAIL);

    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.client, "hostA");
    EXPECT_EQ(d.start.level_plus, 4u);
    EXPECT_EQ(d.features, std::vector<std::string>{"CLIENT_SAVETIME"});
    ASSERT_EQ(d.bodies.size(), 1u);
    EXPECT_EQ(d.bodies[0], "first body");
    ASSERT_EQ(d.reqs.size(), 2u);
    EXPECT_EQ(d.reqs[1].size, 200u);
    ASSERT_EQ(d.reqs32.size(), 1u);
    EXPECT_EQ(d.reqs32[0].savetime, -5);
    EXPECT_FALSE(d.rlist_present);
    EXPECT_EQ(d.ended, 4711);
    EXPECT_EQ(d.request_texts, (std::vector<std::string>{"hostA", "req-a", "req-b"}));
    EXPECT_EQ(d.vm_word, 41u);
    EXPECT_EQ(d.vm_names, (std::vector<std::string>{"vm-a", "vm-b"}));
}

INSTANTIATE_TEST_SUITE_P(Status, BxrProgStubs, ::testing::Values(false, true));

} // namespace
