// Client-file index records: the index record both ways in both versions,
// time conditions and lookup keys by their types and limits, reply unions
// with an unknown status, hostile counts and lengths, replies cut short
// anywhere (released without leaks), and the stubs over a recording handle.
#include "bxr/lib/media/bxrfx_clnt.h"
#include "bxr/lib/media/bxrfx_rec.h"
#include "rpc/lib/xdr_liblocal.h"
#include "tests/bxr/lib/media/fakeclnt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

template <class T> using filter = bool_t (*)(XDR *, T *);

template <class T> bool encode(filter<T> f, T *obj, std::string *out)
{
    std::vector<char> buf(1 << 18);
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

// Decodes wire into a zeroed record, encodes it again and releases it; false when decoding fails.
template <class T> bool recode(filter<T> f, std::string wire, std::string *out)
{
    T obj;
    memset(&obj, 0, sizeof obj);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    bool ok = f(&x, &obj) && xdr_getpos(&x) == wire.size();
    if (ok) ok = encode(f, &obj, out);
    release(f, &obj);
    return ok;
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

std::string text(const std::string &s)
{
    return word((uint32_t)s.size()) + s + std::string((4 - s.size() % 4) % 4, '\0');
}

struct records {
    char fid[6] = {1, 2, 3, 4, 5, 6};
    char cattr[3] = {'a', 'b', 'c'};
    asmrec ar2 = {nullptr, (char *)"xlate", nullptr}, ar1 = {nullptr, (char *)"uasm", &ar2};
    idxrec6 r1, r2;
    idxrec6p ptrs[3];

    records()
    {
        memset(&r1, 0, sizeof r1);
        r1.sr_id = 0x100000001ull;
        r1.sr_size = 4096;
        r1.sr_savetime = 1700000000;
        r1.sr_appid = 68;
        r1.sr_filename = (char *)"/data/home/a.txt";
        r1.fileid_len = sizeof fid;
        r1.fileid_val = fid;
        r1.sr_ar = &ar1;
        r1.sr_catype = 4;
        r1.clientattr_len = sizeof cattr;
        r1.clientattr_val = cattr;
        memset(&r2, 0, sizeof r2);
        r2.sr_filename = (char *)"/";
        ptrs[0] = &r1, ptrs[1] = nullptr, ptrs[2] = &r2;
    }
};

TEST(BxrfxRec, IndexRecordWireOrder)
{
    records f;
    std::string wire;
    ASSERT_TRUE(encode(xdr_idxrec6, &f.r1, &wire));
    std::string head = hyper(0x100000001ull) + hyper(4096) + hyper(1700000000) + word(68) +
                       text("/data/home/a.txt") + text(std::string(f.fid, 6)) + word(1);
    EXPECT_EQ(wire.substr(0, head.size()), head);
    EXPECT_EQ(wire.substr(wire.size() - 12), word(4) + text("abc"));
    // Decoded back field for field.
    idxrec6 back;
    memset(&back, 0, sizeof back);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_idxrec6(&x, &back));
    EXPECT_EQ(back.sr_id, f.r1.sr_id);
    EXPECT_EQ(back.sr_savetime, f.r1.sr_savetime);
    EXPECT_STREQ(back.sr_filename, "/data/home/a.txt");
    ASSERT_EQ(back.fileid_len, 6u);
    EXPECT_EQ(memcmp(back.fileid_val, f.fid, 6), 0);
    ASSERT_NE(back.sr_ar, nullptr);
    EXPECT_STREQ(back.sr_ar->ar_name, "uasm");
    ASSERT_NE(back.sr_ar->next, nullptr);
    EXPECT_STREQ(back.sr_ar->next->ar_name, "xlate");
    EXPECT_EQ(back.sr_catype, 4u);
    EXPECT_EQ(back.clientattr_len, 3u);
    release(xdr_idxrec6, &back);
    // A record without module records sends a false presence word.
    ASSERT_TRUE(encode(xdr_idxrec6, &f.r2, &wire));
    EXPECT_EQ(wire,
              hyper(0) + hyper(0) + hyper(0) + word(0) + text("/") + word(0) + word(0) + word(0) + word(0));
}

TEST(BxrfxRec, Version5IndexRecordWidens)
{
    records f;
    f.r1.sr_id = 0x1FFFFFFFFull;
    f.r1.sr_size = 0xFFFFFFFFull;
    f.r1.sr_savetime = -1;
    std::string wire;
    ASSERT_TRUE(encode(xdr_v5idxrec, &f.r1, &wire));
    EXPECT_EQ(wire.substr(0, 16), word(0xFFFFFFFF) + word(0xFFFFFFFF) + word(0xFFFFFFFF) + word(68));
    idxrec6 back;
    memset(&back, 0, sizeof back);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_v5idxrec(&x, &back));
    EXPECT_EQ(back.sr_id, 4294967295u);
    EXPECT_EQ(back.sr_size, 4294967295u);
    EXPECT_EQ(back.sr_savetime, -1);
    EXPECT_STREQ(back.sr_filename, "/data/home/a.txt");
    release(xdr_v5idxrec, &back);
    // The status record: three 32-bit counters.
    bxrfx_stat st = {0x100000005ull, 6, 7};
    ASSERT_TRUE(encode(xdr_bxrfx5_stat, &st, &wire));
    EXPECT_EQ(wire, word(5) + word(6) + word(7));
}

TEST(BxrfxRec, TimeConditionsByMatch)
{
    struct {
        enum_t match;
        std::string v6, v5;
    } cases[] = {
        {BXRFX_TM_NONE, word(0), word(0)},
        {BXRFX_TM_GE, word(5) + hyper(1700000000), word(5) + word(1700000000)},
        {BXRFX_TM_RANGE, word(8) + hyper(10) + hyper(20), word(8) + word(1700000000)},
        {BXRFX_TM_LE2, word(7) + hyper(1700000000), word(7) + word(1700000000)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.match);
        bxrfx6_qtime q6 = {c.match, 1700000000, {10, 20}};
        bxrfx_qtime q5 = {c.match, 1700000000};
        std::string wire, back;
        ASSERT_TRUE(encode(xdr_bxrfx6_qtime, &q6, &wire));
        EXPECT_EQ(wire, c.v6);
        EXPECT_TRUE(recode(xdr_bxrfx6_qtime, wire, &back));
        EXPECT_EQ(back, wire);
        ASSERT_TRUE(encode(xdr_bxrfx_qtime, &q5, &wire));
        EXPECT_EQ(wire, c.v5);
        EXPECT_TRUE(recode(xdr_bxrfx_qtime, wire, &back));
        EXPECT_EQ(back, wire);
    }
}

TEST(BxrfxRec, LookupKeysByTypeAndLimit)
{
    std::vector<bxrfx6_filter_key> keys(BXRFX6_MAX_KEYS + 1);
    for (auto &k : keys)
        k = {LOOKUP_KEY_PATH, (char *)"/a", nullptr};
    bxrfx6_lookup_keys lk;
    memset(&lk, 0, sizeof lk);
    std::string wire, back;
    struct {
        enum_t type;
        uint32_t nkeys;
        bool ok;
    } cases[] = {
        {LOOKUP_TYPE_KEYS, BXRFX6_MAX_KEYS, true},
        {LOOKUP_TYPE_KEYS, BXRFX6_MAX_KEYS + 1, false},
        {LOOKUP_TYPE_PREFIX, 1, true},
        {LOOKUP_TYPE_PREFIX, 2, false},
        {LOOKUP_TYPE_NOKEYS, 5, true},
        {4, 0, false},
        {0, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.nkeys));
        lk.type = c.type;
        lk.keys.keys_len = c.nkeys;
        lk.keys.keys_val = keys.data();
        lk.ret_type = LOOKUP_RET_LATEST;
        lk.level = 1;
        lk.level_comp = 1;
        EXPECT_EQ(encode(xdr_bxrfx6_lookup_keys, &lk, &wire), c.ok);
        if (!c.ok) continue;
        if (c.type == LOOKUP_TYPE_NOKEYS) {
            EXPECT_EQ(wire, word(3));
        }
        if (c.type == LOOKUP_TYPE_PREFIX) {
            EXPECT_EQ(wire, word(2) + word(1) + word(1) + word(1) + word(1) + text("/a"));
        }
        EXPECT_TRUE(recode(xdr_bxrfx6_lookup_keys, wire, &back));
        EXPECT_EQ(back, wire);
    }
    // Decoding counts above the limits fails: 10001 keys, 2 prefix keys, an unknown type.
    std::string many = word(1) + word(BXRFX6_MAX_KEYS + 1);
    for (int i = 0; i <= BXRFX6_MAX_KEYS; i++)
        many += word(3);
    many += word(1);
    EXPECT_FALSE(recode(xdr_bxrfx6_lookup_keys, many, &back));
    EXPECT_FALSE(
        recode(xdr_bxrfx6_lookup_keys, word(2) + word(1) + word(1) + word(2) + word(3) + word(3), &back));
    EXPECT_FALSE(recode(xdr_bxrfx6_lookup_keys, word(9), &back));
    // A file-id key carries an optional id; any other key type nothing.
    char id[2] = {7, 8};
    bxrfx_fid fid = {2, id};
    bxrfx6_filter_key k = {LOOKUP_KEY_FILEID, nullptr, &fid};
    ASSERT_TRUE(encode(xdr_bxrfx6_filter_key, &k, &wire));
    EXPECT_EQ(wire, word(2) + word(1) + text(std::string(id, 2)));
    k = {9, nullptr, nullptr};
    ASSERT_TRUE(encode(xdr_bxrfx6_query_filter, &k, &wire));
    EXPECT_EQ(wire, word(9));
}

TEST(BxrfxRec, MultiQueryTimeConditionLimit)
{
    std::vector<bxrfx6_qtime> qt(BXRFX6_MAX_QTIMES + 1, bxrfx6_qtime{BXRFX_TM_EQ, 5, {0, 0}});
    bxrfx6_multi_query q;
    memset(&q, 0, sizeof q);
    q.appid = 68;
    q.keys.type = LOOKUP_TYPE_NOKEYS;
    q.max_recs = 500;
    q.qtimes.qtimes_val = qt.data();
    std::string wire, back;
    q.qtimes.qtimes_len = BXRFX6_MAX_QTIMES;
    ASSERT_TRUE(encode(xdr_bxrfx6_multi_query, &q, &wire));
    EXPECT_EQ(wire.substr(0, 16), word(68) + word(3) + word(500) + word(100));
    EXPECT_TRUE(recode(xdr_bxrfx6_multi_query, wire, &back));
    q.qtimes.qtimes_len = BXRFX6_MAX_QTIMES + 1;
    EXPECT_FALSE(encode(xdr_bxrfx6_multi_query, &q, &wire));
    std::string over = word(68) + word(3) + word(500) + word(101);
    for (int i = 0; i < 101; i++)
        over += word(0);
    EXPECT_FALSE(recode(xdr_bxrfx6_multi_query, over, &back));
}

TEST(BxrfxRec, RepliesBothWaysAndUnknownStatus)
{
    records f;
    bxrfx_last cur;
    memset(cur.bl_bytes, 0x5A, sizeof cur.bl_bytes);
    bxrfx6_lookup_res lr;
    memset(&lr, 0, sizeof lr);
    lr.status = BXRSTATUS_OK;
    lr.last = &cur;
    lr.recs = {3, f.ptrs};
    std::string wire, back;
    ASSERT_TRUE(encode(xdr_bxrfx6_lookup_res, &lr, &wire));
    EXPECT_EQ(wire.substr(0, 48), word(0) + word(1) + std::string(32, 0x5A) + word(3) + word(1));
    ASSERT_TRUE(recode(xdr_bxrfx6_lookup_res, wire, &back));
    EXPECT_EQ(back, wire);
    // An absent cursor: the lookup is complete.
    lr.last = nullptr;
    lr.recs = {0, nullptr};
    ASSERT_TRUE(encode(xdr_bxrfx6_lookup_res, &lr, &wire));
    EXPECT_EQ(wire, word(0) + word(0) + word(0));
    // Every reply union: status 1 carries an error, status 2 fails to decode.
    std::string err = word(1) + word(83001) + text("index down");
    std::string bad = word(2) + word(0) + word(0) + word(0) + word(0);
#define BOTH(F)                                                                                              \
    EXPECT_TRUE(recode(F, err, &back)) << #F;                                                                \
    EXPECT_FALSE(recode(F, bad, &back)) << #F;
    BOTH(xdr_bxrstat);
    BOTH(xdr_bxrstat_lst);
    BOTH(xdr_bxrfx_start_res);
    BOTH(xdr_bxrfx6_lookup_res);
    BOTH(xdr_bxrfx6_one_lookup_res);
    BOTH(xdr_bxrfx6_multi_lookup_res);
    BOTH(xdr_bxrfx6_info_res);
    BOTH(xdr_bxrfx_lookup_res);
    BOTH(xdr_bxrfx_info_res);
    BOTH(xdr_bxrfx_sessions_res);
#undef BOTH
    bxrstat st = {2, {}};
    EXPECT_FALSE(encode(xdr_bxrstat, &st, &wire));
    // A decoded error keeps its code and text.
    bxrstat es;
    memset(&es, 0, sizeof es);
    XDR x;
    __krzm_xdrmem_create(&x, err.data(), (unsigned)err.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_bxrstat(&x, &es));
    EXPECT_EQ(es.err.code, 83001);
    EXPECT_STREQ(es.err.text, "index down");
    release(xdr_bxrstat, &es);
}

TEST(BxrfxRec, HostileCountsAndCutReplies)
{
    records f;
    std::string back;
    // Counts and lengths far beyond the bytes held are refused before allocation.
    EXPECT_FALSE(recode(xdr_idxrec6a, word(0x7FFFFFFF) + word(1), &back));
    EXPECT_FALSE(recode(xdr_bxrfx_handle, word(0xFFFFFFF0) + word(0), &back));
    EXPECT_FALSE(recode(xdr_bxrfx6_multi_lookup_res, word(0) + word(0) + word(BXRFX6_MAX_KEYS + 1), &back));
    EXPECT_FALSE(recode(xdr_bxrfx_sessions_res, word(0) + word(0x40000000), &back));
    // A name above 1536 bytes is refused.
    std::string longname = text(std::string(1537, 'n'));
    EXPECT_FALSE(recode(xdr_BXRFX_START_6_args, longname + word(0) + word(0), &back));
    EXPECT_TRUE(recode(xdr_BXRFX_START_6_args, text(std::string(1536, 'n')) + word(0) + word(0), &back));
    // A lookup reply and a multi-lookup reply cut at every word fail and leave nothing allocated.
    bxrfx_last cur;
    memset(cur.bl_bytes, 1, sizeof cur.bl_bytes);
    bxrfx6_one_lookup_res one[2];
    memset(one, 0, sizeof one);
    one[0].recs = {3, f.ptrs};
    one[1].status = BXRSTATUS_FAIL;
    one[1].err.code = 5;
    one[1].err.text = (char *)"no such file";
    bxrfx6_multi_lookup_res mr;
    memset(&mr, 0, sizeof mr);
    mr.last = &cur;
    mr.res = {2, one};
    std::string wire;
    ASSERT_TRUE(encode(xdr_bxrfx6_multi_lookup_res, &mr, &wire));
    // (a decoded error is sent again with its fields after the text, so only success is compared)
    ASSERT_TRUE(recode(xdr_bxrfx6_multi_lookup_res, wire, &back));
    for (size_t n = 0; n < wire.size(); n += 4)
        EXPECT_FALSE(recode(xdr_bxrfx6_multi_lookup_res, wire.substr(0, n), &back)) << n;
    bxrfx_lookup_res l5;
    memset(&l5, 0, sizeof l5);
    l5.recs = {3, f.ptrs};
    ASSERT_TRUE(encode(xdr_bxrfx_lookup_res, &l5, &wire));
    for (size_t n = 0; n < wire.size(); n += 4)
        EXPECT_FALSE(recode(xdr_bxrfx_lookup_res, wire.substr(0, n), &back)) << n;
}

TEST(BxrfxRec, ArgumentRecords)
{
    records f;
    char hb[5] = {'h', 'a', 'n', 'd', 'l'};
    bxrfx_handle h = {5, hb};
    std::string H = text(std::string(hb, 5));
    bxrfx6_query q = {(char *)"/data", nullptr, 68, {BXRFX_TM_NONE, 0, {0, 0}}};
    std::string Q = text("/data") + word(0) + word(68) + word(0);
    bxrfx_query q5 = {(char *)"/data", nullptr, {BXRFX_TM_GT, 1700000000}};
    std::string Q5 = text("/data") + word(0) + word(3) + word(1700000000);
    std::string wire, back;
#define CHECK(F, OBJ, BYTES)                                                                                 \
    do {                                                                                                     \
        auto o = OBJ;                                                                                        \
        ASSERT_TRUE(encode(F, &o, &wire)) << #F;                                                             \
        EXPECT_EQ(wire, BYTES) << #F;                                                                        \
        EXPECT_TRUE(recode(F, wire, &back)) << #F;                                                           \
        EXPECT_EQ(back, wire) << #F;                                                                         \
    } while (0)
    CHECK(xdr_BXRFX_START_6_args, (BXRFX_START_6_args{(char *)"client", 68, BXRFX_STYPE_SAVE}),
          text("client") + word(68) + word(1));
    CHECK(xdr_BXRFX_END_6_args, (BXRFX_END_6_args{h, BXRFX_ENDOP_NORMAL}), H + word(1));
    CHECK(xdr_BXRFX_STORE_6_args, (BXRFX_STORE_6_args{h, 0, nullptr}), H + word(0) + word(0));
    CHECK(xdr_BXRFX_LOOKUP_6_args, (BXRFX_LOOKUP_6_args{h, nullptr, &q, 1000}), H + word(0) + Q + word(1000));
    CHECK(xdr_BXRFX_INFO_6_args, (BXRFX_INFO_6_args{(char *)"c", &q}), text("c") + Q);
    CHECK(xdr_BXRFX_MANAGE_6_args, (BXRFX_MANAGE_6_args{(char *)"c", BXRFXMANAGE_CROSSCHECK}),
          text("c") + word(1));
    CHECK(xdr_BXRFX_SET_6_args, (BXRFX_SET_6_args{h, nullptr}), H + word(0));
    CHECK(xdr_BXRFX_MULTI_STORE_6_args, (BXRFX_MULTI_STORE_6_args{h, nullptr}), H + word(0));
    CHECK(xdr_BXRFX_START_args, (BXRFX_START_args{(char *)"c", 7, BXRFX_STYPE_READ}),
          text("c") + word(7) + word(0));
    CHECK(xdr_BXRFX_DELETE_args, (BXRFX_DELETE_args{h, &q5, 1}), H + Q5 + word(1));
    CHECK(xdr_BXRFX_LOOKUP_args, (BXRFX_LOOKUP_args{h, nullptr, &q5, 9}), H + word(0) + Q5 + word(9));
    CHECK(xdr_BXRFX_MANAGE_args, (BXRFX_MANAGE_args{(char *)"c", 1, 1, -2, 0}),
          text("c") + word(1) + word(1) + word(0xFFFFFFFE) + word(0));
    CHECK(xdr_BXRFX_INFO_args, (BXRFX_INFO_args{(char *)"c", 3, &q5}), text("c") + word(3) + Q5);
    CHECK(xdr_BXRFX_FLUSH_args, (BXRFX_FLUSH_args{(char *)"c"}), text("c"));
#undef CHECK
    // Required queries cannot be sent missing.
    BXRFX_LOOKUP_6_args missing = {h, nullptr, nullptr, 1};
    EXPECT_FALSE(encode(xdr_BXRFX_LOOKUP_6_args, &missing, &wire));
    // The store arguments of version 5 carry the short record, then the bool.
    BXRFX_STORE_args s5 = {h, f.r2, 1};
    ASSERT_TRUE(encode(xdr_BXRFX_STORE_args, &s5, &wire));
    EXPECT_EQ(wire, H + word(0) + word(0) + word(0) + word(0) + text("/") + word(0) + word(0) + word(0) +
                        word(0) + word(1));
}

// The recording handle: every stub waits BXRFX_CALL_TIMEOUT; arguments that fail to encode leave args as it was.
struct fakeclnt : mediatest::fakeclnt {
    fakeclnt() : mediatest::fakeclnt(BXRFX_CALL_TIMEOUT, false) {}
};

TEST(BxrfxClnt, StubsSendTheirFieldsAndReleaseFailures)
{
    records f;
    fakeclnt fc;
    bxrfx_start_res sr;
    fc.reply = word(0) + text("H1");
    ASSERT_EQ(clntbxrfx_start_6_6((char *)"client", 68, BXRFX_STYPE_SAVE, &fc.clnt, &sr), &sr);
    EXPECT_EQ(fc.proc, (uint32_t)BXRFX_START_6);
    EXPECT_EQ(fc.args, text("client") + word(68) + word(1));
    ASSERT_EQ(sr.handle.bxrfx_handle_len, 2u);
    bxrfx_handle h = sr.handle;
    // A lookup whose reply carries records but fails after decoding: buffer released and zeroed.
    bxrfx6_query q = {(char *)"/data", nullptr, 68, {BXRFX_TM_NONE, 0, {0, 0}}};
    bxrfx6_lookup_res lr;
    bxrfx6_lookup_res ok;
    memset(&ok, 0, sizeof ok);
    ok.recs = {3, f.ptrs};
    ASSERT_TRUE(encode(xdr_bxrfx6_lookup_res, &ok, &fc.reply));
    fc.after = RPC_TIMEDOUT;
    EXPECT_EQ(clntbxrfx_lookup_6_6(h, nullptr, &q, 100, &fc.clnt, &lr), nullptr);
    EXPECT_EQ(lr.recs.idxrec6a_val, nullptr);
    EXPECT_EQ(fc.proc, (uint32_t)BXRFX_LOOKUP_6);
    fc.after = RPC_SUCCESS;
    ASSERT_EQ(clntbxrfx_lookup_6_6(h, nullptr, &q, 100, &fc.clnt, &lr), &lr);
    EXPECT_EQ(lr.last, nullptr) << "complete";
    ASSERT_EQ(lr.recs.idxrec6a_len, 3u);
    EXPECT_STREQ(lr.recs.idxrec6a_val[0]->sr_filename, "/data/home/a.txt");
    EXPECT_EQ(lr.recs.idxrec6a_val[1], nullptr);
    release(xdr_bxrfx6_lookup_res, &lr);
    // Flush of version 5 has no reply; multi-store returns the stored count.
    fc.reply.clear();
    EXPECT_TRUE(clntbxrfx_flush_5((char *)"client", &fc.clnt));
    EXPECT_EQ(fc.proc, (uint32_t)BXRFX_FLUSH);
    EXPECT_EQ(fc.args, text("client"));
    fc.reply = word(0) + word(3);
    bxrstat_lst sl;
    idxrec6a recs = {3, f.ptrs};
    ASSERT_EQ(clntbxrfx_multi_store_6_6(h, &recs, &fc.clnt, &sl), &sl);
    EXPECT_EQ(sl.count, 3u);
    EXPECT_EQ(fc.proc, (uint32_t)BXRFX_MULTI_STORE_6);
    fc.reply = word(0);
    bxrstat st;
    fc.after = RPC_PROCUNAVAIL;
    EXPECT_EQ(clntbxrfx_end_6_6(h, BXRFX_ENDOP_NORMAL, &fc.clnt, &st), nullptr);
    EXPECT_FALSE(clntbxrfx_null_6_6(&fc.clnt));
    release(xdr_bxrfx_start_res, &sr);
}

} // namespace
