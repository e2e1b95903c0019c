// Recover-side calls: versions and look-ups through the daemon stand-in (the
// bounded count and more flag, refused and empty answers), the volumes probe
// (66, falling back to 31, neither) and a short disposition list,
// server-independent volume texts and recover start, the index-session
// branch through a back-end table of the test, the media-daemon binding on
// both roads with the attributes of the direct one, and the calls without a
// connection.
#include "bxr/lib/bxrsvr/bxrrecover.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/storage/dfinfo.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/loopback_names.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using kptest::no_session_key;
using kptest::unix_table;

// The code of a system error of kind 1.
int sys_code(int n)
{
    errinfo *e = err_set(1, n);
    int c = e->code;
    err_free(e);
    return c;
}

idxrec6 *rec(const char *name, uint64_t id, int64_t t)
{
    idxrec6 *r = static_cast<idxrec6 *>(calloc(1, sizeof *r));
    r->sr_id = id;
    r->sr_size = id * 10;
    r->sr_savetime = t;
    r->sr_filename = strdup(name);
    return r;
}

// n heap records in a heap array.
sreca records(uint32_t n)
{
    sreca a = {n, static_cast<idxrec6p *>(calloc(n, sizeof(idxrec6p)))};
    for (uint32_t i = 0; i < n; i++)
        a.idxrec6a_val[i] = rec("/data/f", i + 1, 1700000000 + i);
    return a;
}

struct BxrRecover : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        ASSERT_GT(bxrd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
    }
    void TearDown() override
    {
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 0;
        t->session_open = 0;
        t->bxr_sc.index_handle = nullptr;
        attrlist_free(t->dfa_si_attrs);
        t->dfa_si_attrs = nullptr;
        bxr_exit();
        set_global_auth_methods(nullptr);
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    void connect()
    {
        errinfo *e = bxr_init("localhost");
        ASSERT_EQ(e, nullptr) << e->text;
        get_bxr_t_varp()->bxr_cid = 4711;
    }
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    kptest::auth_standin &auth = *auth_;
    bxrtest::bxrd_standin &bxrd = *bxrd_;
};

TEST_F(BxrRecover, VersionsThroughTheServer)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    struct {
        uint32_t count;
        int given;
        unsigned asked;
        uint32_t entries;
        bool more;
    } cases[] = {
        {150, 100, 100, 99, true}, // bounded to 99, asked for one more
        {150, 99, 100, 99, false},
        {3, -1, 4, 3, true},
        {3, 2, 4, 2, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.count * 1000 + c.given);
        bxrd.versions_given = c.given;
        mversions_reply r;
        errinfo *e = bxr_versions((char *)"/data/f", 1700000000, c.count, &r);
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_EQ(bxrd.versions_asked, c.asked);
        EXPECT_EQ(bxrd.key_name, "/data/f");
        EXPECT_EQ(bxrd.qtime, 1700000000);
        ASSERT_EQ(r.versions_len, c.entries);
        EXPECT_EQ(!!r.more, c.more);
        for (uint32_t i = 0; i < r.versions_len; i++) {
            EXPECT_EQ(r.versions_val[i].disp.code, long(10 + i));
            EXPECT_STREQ(r.versions_val[i].disp.volumes, "vol-a, vol-b");
            ASSERT_NE(r.versions_val[i].rec, nullptr);
            EXPECT_STREQ(r.versions_val[i].rec->sr_filename, "/data/f");
            EXPECT_EQ(r.versions_val[i].rec->sr_id, i + 1);
            EXPECT_EQ(r.versions_val[i].rec->sr_savetime, 1700000000 - (int64_t)i);
        }
        __krzm_xdr_free(xdr_untyped<mversions_reply, xdr_mversions_reply>, &r);
    }
}

TEST_F(BxrRecover, VersionsRefusedOrEmpty)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    mversions_reply r;
    bxrd.versions_given = 0;
    errinfo *e = bxr_versions((char *)"/data/f", 1, 5, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, sys_code(ENOENT));
    EXPECT_EQ(r.versions_val, nullptr);
    err_free(e);
    bxrd.fail = true;
    e = bxr_versions((char *)"/data/f", 1, 5, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 98100);
    EXPECT_STREQ(e->text, "server refused");
    err_free(e);
}

TEST_F(BxrRecover, LookupThroughTheServer)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    bxr_key key;
    memset(&key, 0, sizeof key);
    key.kind = BXR_KEY_NAME;
    key.name = (char *)"/data/g";
    bxr_qtime qt = {BXR_QTIME_AT, 1700000100};
    mlookup_reply r;
    errinfo *e = bxr_lookup(&key, qt, &r);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(r.rec, nullptr);
    EXPECT_STREQ(r.rec->sr_filename, "/data/g");
    EXPECT_EQ(r.rec->sr_savetime, 1700000100);
    EXPECT_EQ(r.stat.status, 0u);
    __krzm_xdr_free(xdr_untyped<mlookup_reply, xdr_mlookup_reply>, &r);

    bxrd.lookup_empty = true; // status 0, no record: an empty error part
    ASSERT_EQ(bxr_lookup(&key, qt, &r), nullptr);
    EXPECT_EQ(r.rec, nullptr);
    EXPECT_EQ(r.stat.err.code, 0);
    __krzm_xdr_free(xdr_untyped<mlookup_reply, xdr_mlookup_reply>, &r);

    bxrd.fail = true; // the reply's error is the result's
    ASSERT_EQ(bxr_lookup(&key, qt, &r), nullptr);
    EXPECT_EQ(r.rec, nullptr);
    EXPECT_EQ(r.stat.status, (enum_t)BXRSTATUS_FAIL);
    EXPECT_EQ(r.stat.err.code, 98100);
    __krzm_xdr_free(xdr_untyped<mlookup_reply, xdr_mlookup_reply>, &r);
}

TEST_F(BxrRecover, VolumesProbeOncePerThread)
{
    struct {
        int refuse;
        std::vector<uint32_t> first, second; // procedures the server saw on each build
        bool ok;
    } cases[] = {
        {0, {66, 66}, {66}, true},
        {66, {66, 31, 31}, {31}, true}, // probed once; later requests use 31
        {2, {66, 31}, {}, false},       // neither: not probed again until bxr_exit
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.refuse);
        ASSERT_NO_FATAL_FAILURE(connect());
        bxrd.refuse_volumes = c.refuse;
        for (int round = 0; round < 2; round++) {
            bxrd.volume_calls.clear();
            sreca a = records(3);
            mversions_reply r;
            errinfo *e = build_mversions_reply(&a, &r);
            EXPECT_EQ(bxrd.volume_calls, round == 0 ? c.first : c.second);
            if (!c.ok) {
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(r.versions_val, nullptr);
                err_free(e);
                EXPECT_EQ(bxr_volumes_supported(), 0);
                continue;
            }
            ASSERT_EQ(e, nullptr) << e->text;
            ASSERT_EQ(r.versions_len, 3u);
            for (uint32_t i = 0; i < 3; i++) {
                EXPECT_EQ(r.versions_val[i].disp.code, long(i));
                EXPECT_EQ(std::string(r.versions_val[i].disp.volumes),
                          "vol" + std::to_string(i) + ", clone" + std::to_string(i));
                EXPECT_EQ(r.versions_val[i].rec->sr_id, i + 1);
            }
            __krzm_xdr_free(xdr_untyped<mversions_reply, xdr_mversions_reply>, &r);
        }
        // The server saw each record's save time, id and size.
        if (c.ok) {
            if (c.refuse == 66) {
                ASSERT_EQ(bxrd.reqs32.size(), 3u);
                EXPECT_EQ(bxrd.reqs32[2].id, 3u);
                EXPECT_EQ(bxrd.reqs32[2].size, 30u);
            } else {
                ASSERT_EQ(bxrd.reqs.size(), 3u);
                EXPECT_EQ(bxrd.reqs[1].savetime, 1700000001);
                EXPECT_EQ(bxrd.reqs[1].size, 20u);
            }
        }
        bxr_exit();
        EXPECT_EQ(get_bxr_t_varp()->volumes_version, 0);
    }
}

TEST_F(BxrRecover, BuildErrors)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    bxrd.short_vols = true;
    sreca a = records(2);
    mversions_reply r;
    errinfo *e = build_mversions_reply(&a, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, sys_code(EINVAL));
    EXPECT_EQ(r.versions_val, nullptr);
    err_free(e);
    bxrd.short_vols = false;
    bxrd.fail = true;
    a = records(1);
    e = build_mversions_reply(&a, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 98100);
    err_free(e);
    sreca empty = {0, nullptr};
    e = build_mversions_reply(&empty, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, sys_code(EINVAL));
    err_free(e);
}

TEST_F(BxrRecover, ServerIndependentVolumeTexts)
{
    bxr_t *t = get_bxr_t_varp();
    t->si_mode = 1;
    struct {
        bool attrs;
        const char *text;
    } cases[] = {{true, "su1/dev at zq1"}, {false, "repository at ZQ host"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        attrlist_free(t->dfa_si_attrs);
        t->dfa_si_attrs = nullptr;
        if (c.attrs) {
            attrlist_set(&t->dfa_si_attrs, "Server independent device path", "su1/dev");
            attrlist_set(&t->dfa_si_attrs, "hosts", "zq1");
        } else {
            attrlist_set(&t->dfa_si_attrs, "hosts", "zq1"); // a host alone is not enough
        }
        sreca a = records(3);
        mversions_reply r;
        ASSERT_EQ(build_mversions_reply(&a, &r), nullptr);
        ASSERT_EQ(r.versions_len, 3u);
        std::set<const char *> texts;
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_EQ(r.versions_val[i].disp.code, BXR_SI_VOLUME_CODE);
            EXPECT_STREQ(r.versions_val[i].disp.volumes, c.text);
            texts.insert(r.versions_val[i].disp.volumes);
            EXPECT_EQ(r.versions_val[i].rec->sr_id, i + 1);
        }
        EXPECT_EQ(texts.size(), 3u); // each entry has its own copy
        __krzm_xdr_free(xdr_untyped<mversions_reply, xdr_mversions_reply>, &r);
    }
    // The volume calls do nothing.
    volumes_reply vr;
    memset(&vr, 0, sizeof vr);
    ssreqa q = {0, nullptr};
    EXPECT_EQ(bxr_volumes(&q, &vr), nullptr);
}

TEST_F(BxrRecover, RecoverStart)
{
    rlist_t second = {nullptr, 5, {}, 6, nullptr};
    rlist_t first = {nullptr, 1, {}, 2, &second};
    // Server-independent: one stream, id 1, with its own copy of the list.
    bxr_t *t = get_bxr_t_varp();
    t->si_mode = 1;
    rstart_reply r;
    ASSERT_EQ(bxr_rstart(&first, 2, &r), nullptr);
    ASSERT_NE(r.rsi, nullptr);
    EXPECT_EQ(r.rsi->w[1], 1u);
    EXPECT_EQ(r.rsi->next, nullptr);
    ASSERT_NE(r.rsi->rlist, nullptr);
    EXPECT_NE(r.rsi->rlist, &first);
    EXPECT_EQ(r.rsi->rlist->first, 1);
    ASSERT_NE(r.rsi->rlist->next, nullptr);
    EXPECT_EQ(r.rsi->rlist->next->last, 6);
    __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, &r);
    t->si_mode = 0;
    // Through the server: the reply's stream, and its error part left to the caller.
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(bxr_rstart(&first, 2, &r), nullptr);
    EXPECT_TRUE(bxrd.rlist_present);
    ASSERT_NE(r.rsi, nullptr);
    EXPECT_STREQ(r.rsi->name, "stream-1");
    EXPECT_EQ(r.rsi->w[0], 7u);
    __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, &r);
    bxrd.fail = true;
    ASSERT_EQ(bxr_rstart(&first, 2, &r), nullptr);
    EXPECT_EQ(r.err.code, 98101);
    __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, &r);
}

// ---- the index-session branch, through a back-end table of the test ----

struct index_calls {
    int match = -1;
    int64_t low = 0, high = 0;
    uint32_t asked = 0;
    bool give_cursor = false;
    bool give_record = true;
} ix;

errinfo *ix_lookup(index_handle *, bxrfx_last **cursor, bxrfx_query *q, uint32_t *count, idxrec6p **recs)
{
    ix.match = q->qtime.match;
    ix.low = q->qtime.time;
    ix.asked = *count;
    *count = 2;
    *recs = static_cast<idxrec6p *>(calloc(2, sizeof(idxrec6p)));
    (*recs)[0] = rec(q->name, 1, 100);
    (*recs)[1] = rec(q->name, 2, 200);
    if (ix.give_cursor) *cursor = static_cast<bxrfx_last *>(calloc(1, sizeof(bxrfx_last)));
    return nullptr;
}
errinfo *ix_lookup_6(index_handle *h, bxrfx_last **cursor, bxrfx6_query *q, uint32_t *count, idxrec6p **recs)
{
    bxrfx_query q5 = {q->path, nullptr, {0, 0}};
    errinfo *e = ix_lookup(h, cursor, &q5, count, recs);
    ix.match = q->qtime.match;
    ix.low = q->qtime.range.first;
    ix.high = q->qtime.range.last;
    return e;
}
errinfo *ix_lookup_1(index_handle *, bxrfx_query *q, idxrec6 **r)
{
    ix.match = q->qtime.match;
    ix.low = q->qtime.time;
    *r = ix.give_record ? rec(q->name ? q->name : "", 9, q->qtime.time) : nullptr;
    return nullptr;
}

TEST_F(BxrRecover, ThroughTheIndexSession)
{
    index_funcs funcs;
    memset(&funcs, 0, sizeof funcs);
    funcs.index_lookup = ix_lookup;
    funcs.index_lookup_1 = ix_lookup_1;
    funcs.index_lookup_6 = ix_lookup_6;
    index_handle h;
    memset(&h, 0, sizeof h);
    h.funcs = &funcs;
    bxr_t *t = get_bxr_t_varp();
    t->si_mode = 1;
    t->session_open = 1;
    // No index session yet.
    mversions_reply r;
    for (errinfo *e : {bxr_versions((char *)"/a", 1, 5, &r), bxr_versions_after((char *)"/a", 1, 5, &r),
                       bxr_versions_time_range((char *)"/a", 1, 2, &r)}) {
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->text, "No current connection");
        err_free(e);
    }
    t->bxr_sc.index_handle = &h;
    struct {
        int which; // 0 versions, 1 after, 2 time range
        bool cursor;
        int match;
        uint32_t asked;
    } cases[] = {
        {0, false, BXRFX_TM_LE2, 5},
        {0, true, BXRFX_TM_LE2, 5},
        {1, false, BXRFX_TM_GE, 7},
        {2, true, BXRFX_TM_RANGE, BXR_VERSIONS_RANGE_MAX},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.which * 10 + c.cursor);
        ix.give_cursor = c.cursor;
        errinfo *e = c.which == 0   ? bxr_versions((char *)"/a", 300, 5, &r)
                     : c.which == 1 ? bxr_versions_after((char *)"/a", 300, 7, &r)
                                    : bxr_versions_time_range((char *)"/a", 50, 300, &r);
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_EQ(ix.match, c.match);
        EXPECT_EQ(ix.asked, c.asked);
        EXPECT_EQ(c.which == 2 ? ix.high : ix.low, 300);
        EXPECT_EQ(!!r.more, c.cursor);
        ASSERT_EQ(r.versions_len, 2u);
        EXPECT_STREQ(r.versions_val[1].rec->sr_filename, "/a");
        EXPECT_STREQ(r.versions_val[1].disp.volumes, "repository at ZQ host");
        __krzm_xdr_free(xdr_untyped<mversions_reply, xdr_mversions_reply>, &r);
    }
    bxr_key key;
    memset(&key, 0, sizeof key);
    key.kind = BXR_KEY_NAME;
    key.name = (char *)"/b";
    mlookup_reply lr;
    ASSERT_EQ(bxr_lookup(&key, bxr_qtime{BXR_QTIME_AT, 400}, &lr), nullptr);
    ASSERT_NE(lr.rec, nullptr);
    EXPECT_STREQ(lr.rec->sr_filename, "/b");
    EXPECT_EQ(ix.low, 400);
    __krzm_xdr_free(xdr_untyped<mlookup_reply, xdr_mlookup_reply>, &lr);
    ix.give_record = false;
    errinfo *e = bxr_lookup(&key, bxr_qtime{BXR_QTIME_AT, 400}, &lr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, sys_code(ENOENT));
    err_free(e);
    ix.give_record = true;
    t->bxr_sc.index_handle = nullptr;
}

TEST_F(BxrRecover, CallsWithoutAConnection)
{
    bxr_key key;
    memset(&key, 0, sizeof key);
    mlookup_reply lr;
    mversions_reply r;
    volumes_reply vr;
    rstart_reply rr;
    ssreqa q = {0, nullptr};
    ssreqa32 q32 = {0, nullptr};
    for (errinfo *e : {bxr_lookup(&key, bxr_qtime{0, 0}, &lr), bxr_versions((char *)"/a", 1, 5, &r),
                       bxr_versions_after((char *)"/a", 1, 5, &r), bxr_volumes(&q, &vr),
                       bxr_volumes32(&q32, &vr), bxr_rstart(nullptr, 0, &rr)}) {
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->text, "No current connection");
        err_free(e);
    }
    EXPECT_EQ(bxr_volumes_supported(), 0);
    errinfo *e = bxr_bind_recov_mm(nullptr, 0, "h", "c", 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 167348);
    EXPECT_EQ(e->code, 55180);
    err_free(e);
}

// The recover streams of a server's answer are entered in the direct-file recover table with the
// session's recover attributes, which are then given up; server-independent, the list goes with them.
TEST_F(BxrRecover, RecoverStreamsEnterTheDirectFileTable)
{
    ASSERT_EQ(dfa_rs_list_init(), 1);
    bxr_t *t = get_bxr_t_varp();
    rlist_t first = {nullptr, 1, {}, 2, nullptr};
    ASSERT_NO_FATAL_FAILURE(connect());
    t->dfa_si_attrs = attrlist_build("auth index", "client-r", nullptr, nullptr);
    rstart_reply r;
    ASSERT_EQ(bxr_rstart(&first, 1, &r), nullptr);
    ASSERT_NE(r.rsi, nullptr);
    EXPECT_EQ(t->dfa_si_attrs, nullptr);
    attrlist got = dfa_get_rs_attrs(r.rsi->w[1]);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(attrlist_getvalue(got, "auth index"), "client-r");
    EXPECT_EQ(dfa_get_rs_rlist(r.rsi->w[1]), nullptr);
    dfa_remove_rs_info(r.rsi->w[1]);
    __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, &r);
    bxr_exit();

    t->si_mode = 1;
    t->dfa_si_attrs = attrlist_build("auth index", "client-s", nullptr, nullptr);
    ASSERT_EQ(bxr_rstart(&first, 1, &r), nullptr);
    ASSERT_NE(r.rsi, nullptr);
    EXPECT_NE(t->dfa_si_attrs, nullptr); // kept
    got = dfa_get_rs_attrs(1);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(attrlist_getvalue(got, "auth index"), "client-s");
    rlist_t *rl = dfa_get_rs_rlist(1);
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(rl->first, 1);
    EXPECT_EQ(rl->last, 2);
    dfa_remove_rs_info(1);
    __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, &r);
}

// Without the direct road the binding takes the stream's media daemon
// version and host (the stream's name before the caller's) and pings the
// daemon; a host that does not resolve fails before any call, and
// server-independent mode needs no ping.
TEST_F(BxrRecover, RecoverBindingWithoutTheDirectRoad)
{
    bxr_t *t = get_bxr_t_varp();
    t->si_mode = 1;
    struct {
        const char *streamname;
        const char *host;
        int msgnum; // 0: bound
    } cases[] = {
        {nullptr, "localhost", 0},
        {"", "localhost", 0},
        {"sn1.invalid", "localhost", 61239},
        {nullptr, "sn2.invalid", 61239},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.streamname ? c.streamname : "<none>") + " " + c.host);
        recstream_info rsi;
        memset(&rsi, 0, sizeof rsi);
        rsi.name = (char *)c.streamname;
        rsi.w[0] = 205;
        rsi.w[1] = 31;
        errinfo *e = bxr_bind_recov_mm(&rsi, 0, c.host, "client-r", 1);
        if (c.msgnum == 0) {
            ASSERT_EQ(e, nullptr) << e->text;
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum) << e->text;
            EXPECT_NE(strstr(e->text, c.streamname ? c.streamname : c.host), nullptr) << e->text;
            err_free(e);
        }
        ASSERT_NE(t->bxr_sc.bxr_mm_handle, nullptr);
        EXPECT_EQ(t->bxr_sc.bxr_mm_handle->vers, 205u);
        EXPECT_EQ(t->bxr_sc.bxr_mm_handle->host, nullptr) << "the local host needs no name";
        mm_free_handle();
    }
    EXPECT_TRUE(auth.seen().empty()) << "no binding is asked of the authentication service";
}

// A direct recover binds to the media daemon through the authentication service with the recover
// session's identity; the caller's attributes replace same-named ones.
TEST_F(BxrRecover, DirectRecoverBinding)
{
    bxr_t *t = get_bxr_t_varp();
    recstream_info rsi;
    memset(&rsi, 0, sizeof rsi);
    rsi.name = (char *)"sn1.invalid";
    rsi.w[0] = 205;
    rsi.w[1] = 31;
    attrlist al = attrlist_build("auth server", "override.invalid", nullptr, "auth index", "index-override",
                                 nullptr, nullptr);
    // The service answers with a daemon that cannot be reached: the connection error comes back.
    errinfo *e = bxr_bind_recov_mm_with_al(&rsi, 1, "h", "client-r", al, 1);
    ASSERT_NE(e, nullptr);
    auto seen = auth.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().service, "bxrmmd");
    // The recover session's identity, the caller's attributes in place of same-named ones; "auth
    // server" is the authentication client's own (none for the local service).
    std::map<std::string, std::string> sent = seen.back().attrs;
    for (auto want : std::map<std::string, std::string>{{"auth mode", "recover"},
                                                        {"auth index", "index-override"},
                                                        {"auth id", "31"},
                                                        {"auth version", "205"},
                                                        {"auth index name space", "backup"}})
        EXPECT_EQ(sent[want.first], want.second) << want.first;
    EXPECT_EQ(sent.count("auth server"), 0u);
    EXPECT_EQ(t->bxr_sc.bxr_mm_handle == nullptr || t->bxr_sc.bxr_mm_handle->clnt == nullptr, true);

    // A refused authentication is returned as it is.
    kptest::auth_step refuse;
    refuse.status = 2;
    refuse.code = 55123;
    auth.script(KRZM_AUTH, std::vector<kptest::auth_step>(10, refuse));
    e = bxr_bind_recov_mm(&rsi, 1, "h", "client-r", 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 55123) << e->text;
    attrlist_free(al);
    mm_free_handle();

    // Server-independent: no credentials, and no connection is made.
    t->si_mode = 1;
    free(t->bxr_server);
    t->bxr_server = strdup("backup.example");
    e = bxr_bind_recov_mm(&rsi, 1, "h", "client-r", 1);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(t->bxr_sc.bxr_mm_handle, nullptr);
    EXPECT_STREQ(t->bxr_sc.bxr_mm_handle->host, "backup.example");
    mm_free_handle();
}

} // namespace

TEST(ObjRec, GetlrWithoutAServerFindsNothing)
{
    mlookup_reply r;
    memset(&r, 0xff, sizeof r);
    EXPECT_EQ(getlr("/data/f", 100, &r), 0); // both tries fail: no connection
    EXPECT_EQ(r.rec, nullptr);
    std::string too_long(GETLR_PATH_SIZE, 'a');
    EXPECT_EQ(getlr(too_long.c_str(), 100, &r), 0);
    EXPECT_EQ(r.rec, nullptr);
    EXPECT_EQ(getlr(nullptr, 100, &r), 0);
}
