// Lookups of the appliance-kept index over save sets written to the stand-in:
// by name, file id and time match (one save time, ranges, open bounds), the
// paging cursor, a save session's own records, subspaces kept apart (db1 and
// db10, '_' and '%' taken literally), a damaged record refused rather than
// answered as empty, a record file on a storage node that is down skipped only
// when the thread tolerates it, the unsupported and maintenance operations.
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqrecdb.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/bxr/lib/support/storedfiles.h"

#include <algorithm>

namespace
{

using namespace zqfix;

struct found {
    errinfo *e = nullptr;
    std::vector<std::pair<std::string, int64_t>> recs; // name, save time in delivered order
    bool more = false;                                 // a cursor came back
};

// One lookup call; the cursor (in/out) stays with the caller.
found lookup(index_handle *h, bxrfx6_query *q, uint32_t want, bxrfx_last **cur)
{
    found f;
    idxrec6p *arr = nullptr;
    uint32_t n = want;
    f.e = index_lookup_6(h, cur, q, &n, &arr);
    idxrec6p *a = arr;
    for (uint32_t i = 0; i < n; i++) {
        f.recs.emplace_back(a[i]->sr_filename != nullptr ? a[i]->sr_filename : "", a[i]->sr_savetime);
        zq_free_idxrec6(a[i]);
    }
    free(a);
    f.more = *cur != nullptr;
    return f;
}

found lookup_all(index_handle *h, bxrfx6_query *q, uint32_t want = 0)
{
    bxrfx_last *cur = nullptr;
    found f = lookup(h, q, want, &cur);
    free(cur);
    return f;
}

bxrfx6_query query(const char *path, int match, int64_t a = 0, int64_t b = 0)
{
    bxrfx6_query q{};
    q.path = const_cast<char *>(path);
    q.appid = 14;
    q.qtime.match = match;
    if (match == BXRFX_TM_RANGE) {
        q.qtime.range.first = a;
        q.qtime.range.last = b;
    } else {
        q.qtime.time = a;
    }
    return q;
}

class Lookup : public Appliance
{
};

TEST_F(Lookup, ByNameAndTimeMatch)
{
    ASSERT_NO_FATAL_FAILURE(save_set(100, {"/a", "/b"}));
    ASSERT_NO_FATAL_FAILURE(save_set(20000, {"/a", "/c"}));
    ASSERT_NO_FATAL_FAILURE(save_set(20005, {"/a"}));
    struct {
        const char *name;
        int match;
        int64_t a, b;
        std::vector<int64_t> times; // save times delivered, in order
    } cases[] = {
        {"/a", BXRFX_TM_NONE, 0, 0, {20005, 20000, 100}},
        {"/a", BXRFX_TM_EQ, 20000, 0, {20000}},
        {"/a", BXRFX_TM_EQ, 500, 0, {}}, // no record file for that time
        {"/a", BXRFX_TM_GT, 100, 0, {20005, 20000}},
        {"/a", BXRFX_TM_LT, 20005, 0, {20000, 100}},
        {"/a", BXRFX_TM_GE, 20000, 0, {20005, 20000}},
        {"/a", BXRFX_TM_LE, 20000, 0, {20000, 100}},
        {"/a", BXRFX_TM_RANGE, 100, 20000, {20000, 100}},
        {"/a", BXRFX_TM_RANGE, 20001, -1, {20005}},
        {"/a", BXRFX_TM_RANGE, -1, 150, {100}},
        {"/c", BXRFX_TM_NONE, 0, 0, {20000}},
        {"/none", BXRFX_TM_NONE, 0, 0, {}},
        {"", BXRFX_TM_EQ, 100, 0, {100, 100}}, // no name: every record of the save set
    };
    for (const auto &c : cases) {
        index_handle *h = session(0);
        ASSERT_NE(h, nullptr);
        bxrfx6_query q = query(c.name, c.match, c.a, c.b);
        found f = lookup_all(h, &q);
        ASSERT_EQ(f.e, nullptr) << c.name << " " << c.match << ": " << f.e->text;
        std::vector<int64_t> got;
        for (auto &r : f.recs)
            got.push_back(r.second);
        EXPECT_EQ(got, c.times) << c.name << " match " << c.match << " " << c.a << " " << c.b;
        EXPECT_EQ(index_end(h, 1), nullptr);
    }
    // A file-id key finds the same records; a version-5 lookup of one record too.
    index_handle *h = session(0);
    bxrfx_fid fid{2, const_cast<char *>("/c")};
    bxrfx6_query q = query("", BXRFX_TM_NONE);
    q.fid = &fid;
    found f = lookup_all(h, &q);
    ASSERT_EQ(f.e, nullptr);
    ASSERT_EQ(f.recs.size(), 1u);
    EXPECT_EQ(f.recs[0].first, "/c");
    bxrfx_query q5{};
    q5.name = const_cast<char *>("/b");
    q5.qtime.match = BXRFX_TM_EQ;
    q5.qtime.time = 100;
    idxrec6 *one = nullptr;
    ASSERT_EQ(index_lookup_1(h, &q5, &one), nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one->sr_filename, "/b");
    zq_free_idxrec6(one);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(Lookup, CursorPagesThroughOneSaveTime)
{
    ASSERT_NO_FATAL_FAILURE(save_set(300, {"/p1", "/p2", "/p3"}));
    index_handle *h = session(0);
    ASSERT_NE(h, nullptr);
    bxrfx6_query q = query("", BXRFX_TM_EQ, 300);
    bxrfx_last *cur = nullptr;
    found f1 = lookup(h, &q, 2, &cur);
    ASSERT_EQ(f1.e, nullptr);
    EXPECT_EQ(f1.recs.size(), 2u);
    ASSERT_TRUE(f1.more);
    // The record file was deleted behind the session: the second page comes from the loaded one.
    std::string l = local(zq_get_private(h->clnt)->cur_recfile);
    ASSERT_EQ(unlink(l.c_str()), 0);
    found f2 = lookup(h, &q, 2, &cur);
    ASSERT_EQ(f2.e, nullptr) << f2.e->text;
    ASSERT_EQ(f2.recs.size(), 1u);
    std::vector<std::string> all;
    for (auto &r : f1.recs)
        all.push_back(r.first);
    all.push_back(f2.recs[0].first);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"/p1", "/p2", "/p3"}));
    free(cur);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(Lookup, AWantedCountOfZeroMeansAThousand)
{
    std::vector<std::string> names;
    for (int i = 0; i < 1200; i++)
        names.push_back("/f" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(save_set(400, names));
    index_handle *h = session(0);
    bxrfx6_query q = query("", BXRFX_TM_EQ, 400);
    bxrfx_last *cur = nullptr;
    found f = lookup(h, &q, 0, &cur);
    ASSERT_EQ(f.e, nullptr);
    EXPECT_EQ(f.recs.size(), 1000u);
    EXPECT_TRUE(f.more);
    f = lookup(h, &q, 0, &cur);
    EXPECT_EQ(f.recs.size(), 200u);
    free(cur);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(Lookup, ASaveSessionReturnsItsOwnRecordsOnce)
{
    index_handle *h = session(1);
    ASSERT_NE(h, nullptr);
    sqlite3 *db = (sqlite3 *)h->sess_data;
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE tbl_idx_records (filename TEXT, fid TEXT, savetime INTEGER, xdr BLOB)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    zq_get_private(h->clnt)->cur_recfile = strdup("/su1/dev/client-a/14/2.0/meta_rec/_ts10k_0/7.rec");
    for (const char *n : {"/s1", "/s2"}) {
        idxrec6 r{};
        r.sr_savetime = 7;
        r.sr_filename = const_cast<char *>(n);
        ASSERT_EQ(index_store(h, &r, 0), nullptr);
    }
    bxrfx6_query q = query("", BXRFX_TM_NONE);
    bxrfx_last *cur = nullptr;
    found f = lookup(h, &q, 10, &cur);
    ASSERT_EQ(f.e, nullptr);
    EXPECT_EQ(f.recs.size(), 2u);
    ASSERT_TRUE(f.more);
    f = lookup(h, &q, 10, &cur);
    ASSERT_EQ(f.e, nullptr);
    EXPECT_TRUE(f.recs.empty());
    EXPECT_FALSE(f.more);
    EXPECT_EQ(index_end(h, 0), nullptr);
}

TEST_F(Lookup, SubspacesAreMatchedExactlyOrAsParentFolders)
{
    ASSERT_NO_FATAL_FAILURE(save_set(100, {"/x"}, "db1"));
    ASSERT_NO_FATAL_FAILURE(save_set(200, {"/x"}, "db10"));
    ASSERT_NO_FATAL_FAILURE(save_set(300, {"/x"}, "d_1"));
    ASSERT_NO_FATAL_FAILURE(save_set(400, {"/x"}, "db1/nested"));
    ASSERT_NO_FATAL_FAILURE(save_set(500, {"/x"}, "d%"));
    // Each lookup walks its own subspace folder into the shared record cache; the cache query must not
    // hand out another subspace's records ("db1" is no prefix of "db10", '_' and '%' are no wildcards).
    struct {
        const char *sub;
        std::vector<int64_t> times;
    } cases[] = {{"db10", {200}}, {"db1", {400, 100}}, {"d_1", {300}}, {"d%", {500}}, {"db1/nested", {400}}};
    for (int round = 0; round < 2; round++) {
        for (const auto &c : cases) {
            index_handle *h = session(0, c.sub);
            ASSERT_NE(h, nullptr);
            bxrfx6_query q = query("/x", BXRFX_TM_NONE);
            found f = lookup_all(h, &q);
            ASSERT_EQ(f.e, nullptr) << c.sub << ": " << f.e->text;
            std::vector<int64_t> got;
            for (auto &r : f.recs)
                got.push_back(r.second);
            EXPECT_EQ(got, c.times) << c.sub << " round " << round;
            EXPECT_EQ(index_end(h, 1), nullptr);
        }
    }
}

TEST_F(Lookup, RefusedQueriesAndADamagedRecord)
{
    std::string rec = save_set(600, {"/d"});
    index_handle *h = session(0);
    bxrfx6_query ne = query("/d", BXRFX_TM_NE, 600);
    EXPECT_EQ(msgnum(lookup_all(h, &ne).e), 115023);
    // The savefilename feature serves applications 19 and 25 only.
    attrlist_set(&zq_get_private(h->clnt)->attrs, "index enable savefilename feature", "True");
    bxrfx6_query any = query("/d", BXRFX_TM_NONE);
    EXPECT_EQ(msgnum(lookup_all(h, &any).e), 149182);
    EXPECT_EQ(index_end(h, 1), nullptr);
    // Purge and update sessions: start operation 2 is refused by lookups.
    h = session(2);
    EXPECT_EQ(msgnum(lookup_all(h, &any).e), 106821);
    EXPECT_EQ(msgnum(index_search_6(h, nullptr, nullptr, nullptr, nullptr)), 106822);
    EXPECT_EQ(index_end(h, 1), nullptr);
    // A row whose record does not decode fails the lookup instead of answering "nothing found".
    ASSERT_EQ(system(("sqlite3 '" + local(rec) + "' \"UPDATE tbl_idx_records SET xdr = x'0000'\"").c_str()),
              0);
    h = session(0);
    bxrfx6_query one = query("/d", BXRFX_TM_EQ, 600);
    found f = lookup_all(h, &one);
    EXPECT_NE(f.e, nullptr);
    EXPECT_TRUE(f.recs.empty());
    EXPECT_EQ(index_end(h, 1), nullptr);
    // Without a cursor place the call is refused.
    h = session(0);
    uint32_t n = 1;
    idxrec6p *arr = nullptr;
    EXPECT_NE(index_lookup_6(h, nullptr, &one, &n, &arr), nullptr);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(Lookup, AnApplianceFailureIsAnErrorNotAnEmptyAnswer)
{
    ASSERT_NO_FATAL_FAILURE(save_set(700, {"/n"}));
    index_handle *h = session(0);
    bxrfx6_query q = query("/n", BXRFX_TM_EQ, 700);
    ASSERT_NO_FATAL_FAILURE(faults("zqp_read#1+=5913"));
    found f = lookup_all(h, &q);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    EXPECT_NE(f.e, nullptr);
    EXPECT_TRUE(f.recs.empty());
    f = lookup_all(h, &q);
    ASSERT_EQ(f.e, nullptr);
    EXPECT_EQ(f.recs.size(), 1u);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(Lookup, ARecordFileOnANodeThatIsDownIsSkippedOnlyWhenTolerated)
{
    ASSERT_NO_FATAL_FAILURE(save_set(30100, {"/nd"}));
    ASSERT_NO_FATAL_FAILURE(save_set(30200, {"/nd"}));
    ASSERT_NO_FATAL_FAILURE(save_set(30300, {"/nd"}));
    bxr_t *t = get_bxr_t_varp();
    bxrfx6_query q = query("/nd", BXRFX_TM_NONE);
    ASSERT_NO_FATAL_FAILURE(faults("zqp_open_file(*/30200.rec)=5913;zqp_open_file_ext(*/30200.rec)=5913"));
    for (int tolerate = 0; tolerate < 2; tolerate++) {
        t->zq_nodedown_ok = tolerate;
        t->zq_nodedown_seen = 0;
        index_handle *h = session(0);
        ASSERT_NE(h, nullptr);
        found f = lookup_all(h, &q);
        std::vector<int64_t> got;
        for (auto &r : f.recs)
            got.push_back(r.second);
        if (tolerate) {
            ASSERT_EQ(f.e, nullptr) << f.e->text;
            EXPECT_EQ(got, (std::vector<int64_t>{30300, 30100}));
        } else {
            EXPECT_NE(f.e, nullptr);
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(t->zq_nodedown_seen, tolerate);
        EXPECT_EQ(index_end(h, 1), nullptr);
    }
    // The node back: the skipped record file is read again.
    ASSERT_NO_FATAL_FAILURE(faults(""));
    t->zq_nodedown_ok = 0;
    t->zq_nodedown_seen = 0;
    index_handle *h = session(0);
    found f = lookup_all(h, &q);
    ASSERT_EQ(f.e, nullptr) << f.e->text;
    EXPECT_EQ(f.recs.size(), 3u);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(Lookup, ClientNamesAndTheSaveSetRow)
{
    ASSERT_NO_FATAL_FAILURE(save_set(800, {"/c"}));
    ASSERT_EQ(system(("mkdir -p '" + local("/su1/dev/client-b/19") + "' '" + local("/su1/dev/client-c/14") +
                      "' && touch '" + local("/su1/dev/plainfile") + "'")
                         .c_str()),
              0);
    CLIENT *c = connect();
    struct {
        int app;
        std::vector<std::string> names;
    } cases[] = {
        {0, {"client-a", "client-b", "client-c"}}, {14, {"client-a", "client-c"}}, {19, {"client-b"}}};
    for (const auto &k : cases) {
        vallist names = nullptr;
        ASSERT_EQ(index_get_client_names_app_zq(c, k.app, &names), nullptr);
        std::vector<std::string> got;
        for (val *v = names; v != nullptr; v = v->next)
            got.push_back(v->text);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, k.names) << k.app;
        vallist_free(names);
    }
    CLNT_DESTROY(c);
    // The save-set row of a loaded record file.
    index_handle *h = session(0);
    bxrfx6_query q = query("/c", BXRFX_TM_EQ, 800);
    ASSERT_EQ(lookup_all(h, &q).recs.size(), 1u);
    ss_lst *l = nullptr;
    ASSERT_EQ(index_lookup_ss_db_zq(h, nullptr, 800, &l), nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->ss->ss_name, "fs1");
    zq_free_ss_list(l);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(Lookup, MovingAnApplicationAndCopyingTheLongTermMetadataBack)
{
    CLIENT *c = connect();
    // Version-1 index of application 14 moved to 15; a missing source is success.
    ASSERT_EQ(system(("mkdir -p '" + local("/su1/dev/client-a/14/index") + "' && echo r > '" +
                      local("/su1/dev/client-a/14/index/5.rec") + "'")
                         .c_str()),
              0);
    int moved = -1;
    ASSERT_EQ(index_move_app_zq(c, 14, 15, 1, &moved), nullptr);
    EXPECT_TRUE(exists(local("/su1/dev/client-a/15/index/5.rec")));
    EXPECT_FALSE(exists(local("/su1/dev/client-a/14/index/5.rec")));
    EXPECT_EQ(index_move_app_zq(c, 33, 34, 1, &moved), nullptr);
    // The long-term-retention copy of a record file comes back beside the active metadata.
    get_bxr_t_varp()->appid = 14;
    std::string ltr = local("/su1/dev/client-a/14/meta_ltr/2.0/meta_rec/_ts10k_0");
    ASSERT_EQ(system(("mkdir -p '" + ltr + "' && echo r > '" + ltr + "/9.rec'").c_str()), 0);
    ASSERT_EQ(index_copy_meta_ltr_zq(c, 14, 1, &moved), nullptr);
    EXPECT_EQ(kptest::stored_bytes(local("/su1/dev/client-a/14/2.0/meta_rec/_ts10k_0/9.rec")), "r\n");
    EXPECT_TRUE(exists(ltr + "/9.rec"));
    CLNT_DESTROY(c);
}

} // namespace
