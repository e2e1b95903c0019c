// Media-database queries of server-independent mode over save sets written to
// the stand-in: range fetches (bounds, names, filters, pages of 20000,
// unfinished save sets left out or shown as placeholders, the cache-only
// answer), fetches by times and ids with an appliance failure told apart from
// an empty answer, the data path from input attributes, backup status,
// retention lock and the tier movement of placeholders.
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/media/zqrecdb.h"
#include "liblocal/kp_kpui.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"

#include <time.h>

namespace
{

using namespace zqfix;

// Keeps list order, so one comparison checks both which save sets came back and how they are
// sorted. A null list gives an empty vector, and a node without a save set shows up as -1 instead
// of crashing the test.
std::vector<int64_t> times_of(ss_lst *l)
{
    std::vector<int64_t> out;
    for (; l != nullptr; l = l->next)
        out.push_back(l->ss != nullptr ? l->ss->ss_time : -1);
    return out;
}

// Each test calls fill() itself. fill() uses fatal assertions, which return from fill() alone, so
// the tests wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
class Mmdb : public Appliance
{
  protected:
    // Three finished save sets in two buckets and one unfinished one.
    void fill()
    {
        // Save time 100 lies in the bucket 0 to 9999, while 20000 and 20050 share the bucket 20000
        // to 29999, with 20000 exactly on its lower edge. The save set at 20000 is the one with
        // the snapshot flag and the name fs2, so a filter on either must leave that one alone.
        ASSERT_NO_FATAL_FAILURE(save_set(100, {"/a"}, nullptr, 0, "fs1"));
        ASSERT_NO_FATAL_FAILURE(save_set(20000, {"/a"}, nullptr, ZQ_SS_SNAPSHOT, "fs2"));
        ASSERT_NO_FATAL_FAILURE(save_set(20050, {"/a"}, nullptr, 0, "fs1"));
        std::string r = save_set(20070, {"/a"});
        ASSERT_EQ(system(("touch '" + local(r) + ".lck'").c_str()), 0);
    }
    // Bounds s and e are inclusive, and n limits the number of save sets, with 0 meaning no limit.
    // The caller frees the result with zq_free_ssr_rslt, also when the fetch found nothing or
    // failed.
    ssr_rslt *range(CLIENT *c, int64_t s, int64_t e, uint64_t n, const char *name = nullptr,
                    attrlist filter = nullptr, const char *host = "client-a")
    {
        mmdb_range r{s, e, n};
        return zq_fetchss_range(c, host, name, filter, &r);
    }
};

TEST_F(Mmdb, RangeFetchByBoundsNamesAndFilters)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    CLIENT *c = connect();
    // The two filters differ in kind: the first switches on an option of the query, the second
    // names an attribute to be matched against the save sets.
    attrlist snaps = nullptr;
    attrlist_set(&snaps, "fetch snapshots only", "Yes");
    attrlist byattr = nullptr;
    attrlist_set(&byattr, "*policy", "FS2-P");
    // The range 0 to 30000 also covers the unfinished 20070, so its absence from "all" is part of
    // the check. With n = 2 the limit drops the oldest, 100, yet the rest still comes oldest
    // first: 20000, 20050.
    struct {
        const char *label;
        int64_t s, e;
        uint64_t n;
        const char *name;
        attrlist filter;
        int status;
        std::vector<int64_t> times;
    } cases[] = {
        {"all", 0, 30000, 0, nullptr, nullptr, MMDB_STATUS_OK, {100, 20000, 20050}},
        {"one bucket", 20000, 29999, 0, nullptr, nullptr, MMDB_STATUS_OK, {20000, 20050}},
        {"bounds included", 100, 20000, 0, nullptr, nullptr, MMDB_STATUS_OK, {100, 20000}},
        {"newest two", 0, 30000, 2, nullptr, nullptr, MMDB_STATUS_OK, {20000, 20050}},
        {"by name", 0, 30000, 0, "fs1", nullptr, MMDB_STATUS_OK, {100, 20050}},
        {"snapshots", 0, 30000, 0, nullptr, snaps, MMDB_STATUS_OK, {20000}},
        {"attribute filter", 0, 30000, 0, nullptr, byattr, MMDB_STATUS_OK, {20000}},
        {"one time", 20050, 20050, 0, nullptr, nullptr, MMDB_STATUS_OK, {20050}},
        {"unfinished only", 20070, 20070, 0, nullptr, nullptr, MMDB_STATUS_NOTFOUND, {}},
        {"empty window", 300, 400, 0, nullptr, nullptr, MMDB_STATUS_NOTFOUND, {}},
    };
    for (const auto &k : cases) {
        ssr_rslt *r = range(c, k.s, k.e, k.n, k.name, k.filter);
        EXPECT_EQ((int)r->status, k.status) << k.label << ": " << (r->err.text ? r->err.text : "");
        EXPECT_EQ(times_of(r->ss_list), k.times) << k.label;
        if (r->ss_list != nullptr) {
            ss_t *ss = r->ss_list->ss;
            EXPECT_STREQ(attrlist_getvalue(ss->ss_al, "index record version"), "2.0") << k.label;
            const char *rf = attrlist_getvalue(ss->ss_al, "record file name");
            ASSERT_NE(rf, nullptr);
            EXPECT_TRUE(exists(local(rf))) << rf;
        }
        zq_free_ssr_rslt(r);
    }
    // The table's rows hold these same pointers, so the filters can be freed only after the loop.
    attrlist_free(snaps);
    attrlist_free(byattr);
    // Save times without record files (the version-1 layout has none) are no inconsistency.
    EXPECT_EQ(index_error_logged_zq(c), 0);
    // The host must be the connection's client (any case); no range and no connection fail.
    ssr_rslt *r = range(c, 0, 30000, 0, nullptr, nullptr, "CLIENT-A");
    EXPECT_EQ((int)r->status, MMDB_STATUS_OK);
    zq_free_ssr_rslt(r);
    // A host that is not the connection's client is a failure with its own message, not an empty
    // answer, so a caller cannot mistake it for a client without backups.
    r = range(c, 0, 30000, 0, nullptr, nullptr, "client-b");
    EXPECT_EQ((int)r->status, MMDB_STATUS_FAILED);
    EXPECT_EQ(r->err.stx.msgnum, 149184);
    zq_free_ssr_rslt(r);
    // A missing range is refused with 149183; it does not stand for an unlimited fetch.
    r = zq_fetchss_range(c, "client-a", nullptr, nullptr, nullptr);
    EXPECT_EQ(r->err.stx.msgnum, 149183);
    zq_free_ssr_rslt(r);
    // Even without a connection a result object comes back, so callers can read the status and
    // must free it.
    r = zq_fetchss_range(nullptr, "client-a", nullptr, nullptr, nullptr);
    EXPECT_EQ((int)r->status, MMDB_STATUS_FAILED);
    zq_free_ssr_rslt(r);
    CLNT_DESTROY(c);
}

TEST_F(Mmdb, UnfinishedSaveSetsAndTheCacheOnlyAnswer)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    CLIENT *c = connect();
    // The option is read from the connection's private attributes, so it has to be set before the
    // fetch. It brings the unfinished 20070 into the same range that leaves it out by default.
    attrlist_set(&zq_get_private(c)->attrs, "index enable get uncommitted rec", "True");
    ssr_rslt *r = range(c, 0, 30000, 0);
    ASSERT_EQ((int)r->status, MMDB_STATUS_OK);
    EXPECT_EQ(times_of(r->ss_list), (std::vector<int64_t>{100, 20000, 20050, 20070}));
    ss_lst *last = r->ss_list;
    // The list runs from oldest to newest, so the placeholder for 20070 is the last node.
    while (last->next != nullptr)
        last = last->next;
    EXPECT_EQ(last->ss->ss_flags, ZQ_SS_INCOMPLETE);
    EXPECT_STREQ(last->ss->ss_host, "client-a");
    // An incomplete placeholder moves nothing; a cloud placeholder refuses the move.
    EXPECT_EQ(zq_move_sst(c, last->ss), nullptr);
    // A hand-made save set with nothing but its flags and time filled in is enough to draw the
    // refusal.
    ss_t cloud{};
    cloud.ss_flags = ZQ_SS_META_CLOUD;
    cloud.ss_time = 5;
    EXPECT_EQ(msgnum(zq_move_sst(c, &cloud)), 164406);
    zq_free_ssr_rslt(r);
    // With the cache-only answer and the save time not cached nothing is read: not found.
    attrlist_set(&zq_get_private(c)->attrs, "BXR_ZQ_MMDB_CACHE_ENABLED", "Yes");
    // Save time 20050 does exist on the appliance, as the first fetch showed, so "not found" here
    // proves that the appliance was not asked.
    r = range(c, 20050, 20050, 1);
    EXPECT_EQ((int)r->status, MMDB_STATUS_NOTFOUND);
    zq_free_ssr_rslt(r);
    CLNT_DESTROY(c);
    // Once a lookup fed the save set into the record cache, the cache answers it.
    index_handle *h = session(0);
    bxrfx6_query q{};
    q.path = const_cast<char *>("/a");
    q.appid = 14;
    bxrfx_last *cur = nullptr;
    // Goes in as the number of records wanted and comes back as the number found: 10 becomes 3,
    // because /a is in four save sets and the unfinished one is not counted.
    uint32_t n = 10;
    idxrec6p *arr = nullptr;
    ASSERT_EQ(index_lookup_6(h, &cur, &q, &n, &arr), nullptr);
    // The records are released one by one through their own function; the array and the cursor are
    // plain heap blocks released with free.
    for (uint32_t i = 0; i < n; i++)
        zq_free_idxrec6(arr[i]);
    free(arr);
    free(cur);
    EXPECT_EQ(n, 3u);
    // The earlier connection has been destroyed, so a hit on this new one shows that cached
    // records do not belong to the connection that asks.
    c = connect();
    attrlist_set(&zq_get_private(c)->attrs, "BXR_ZQ_MMDB_CACHE_ENABLED", "Yes");
    r = range(c, 20050, 20050, 1);
    EXPECT_EQ((int)r->status, MMDB_STATUS_OK);
    EXPECT_EQ(times_of(r->ss_list), (std::vector<int64_t>{20050}));
    zq_free_ssr_rslt(r);
    CLNT_DESTROY(c);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(Mmdb, FetchByTimesAndIdsTellsFailuresFromEmptyAnswers)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    CLIENT *c = connect();
    // No save set has the time 555. It is skipped without an error, and the other two still come
    // back.
    int64_t t[3] = {100, 555, 20050};
    ss_lst *l = zq_fetchss_times(c, "client-a", 3, t);
    // This fetch answers newest first, unlike the range fetch and the fetch by ids.
    EXPECT_EQ(times_of(l), (std::vector<int64_t>{20050, 100}));
    EXPECT_EQ(mmdb_get_error(), nullptr);
    zq_free_ss_list(l);
    kpui_t ids[2];
    // The save time is the last part of the id. The ids are passed as 20000, 100 but the answer is
    // 100, 20000, so its order does not follow the request.
    kpui_create64(&ids[0], 17, 20000);
    kpui_create64(&ids[1], 17, 100);
    l = zq_fetchss_ids(c, 2, ids);
    EXPECT_EQ(times_of(l), (std::vector<int64_t>{100, 20000}));
    zq_free_ss_list(l);
    // Nothing there: null and no error.
    int64_t none[1] = {777};
    EXPECT_EQ(zq_fetchss_times(c, "client-a", 1, none), nullptr);
    EXPECT_EQ(mmdb_get_error(), nullptr);
    // An appliance that fails the read: null too, but the thread's last error says why.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_read#1+=5913"));
    // Asks for t[0], the save time 100 that was found a moment ago, so the null can come only from
    // the failing read.
    l = zq_fetchss_times(c, "client-a", 1, t);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    EXPECT_EQ(l, nullptr);
    errinfo *e = mmdb_get_error();
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->code, 0);
    // A wrong host is an error as well.
    EXPECT_EQ(zq_fetchss_times(c, "other", 1, t), nullptr);
    e = mmdb_get_error();
    EXPECT_EQ(msgnum(e), 149185);
    EXPECT_EQ(zq_fetchss_ids(nullptr, 1, ids), nullptr);
    CLNT_DESTROY(c);
}

TEST_F(Mmdb, DataPathFromInputAttributes)
{
    // A msg of 0 means the path must match. Save time 123 falls in the first bucket, hence
    // _ts10k_0 in the current layout, while v1 = 1 puts 123.ss straight under the 14 folder. The
    // file-based case returns its path attribute unchanged and needs no "auth index". A missing
    // attribute gives 116703, a save time that is not a number 116704.
    struct {
        const char *label;
        std::vector<std::pair<const char *, const char *>> a;
        int v1;
        int msg;
        const char *path;
    } cases[] = {
        {"current",
         {{"Server independent device path", "/su1/dev"},
          {"auth index", "client-a"},
          {"Server independent savetime", "123"}},
         0,
         0,
         "/su1/dev/client-a/14/2.0/data_ss/_ts10k_0/123.ss"},
        {"version 1",
         {{"Server independent device path", "/su1/dev"},
          {"auth index", "client-a"},
          {"Server independent savetime", "123"}},
         1,
         0,
         "/su1/dev/client-a/14/123.ss"},
        {"file-based",
         {{"Server independent device path", "/su1/dev"},
          {"Server independent savetime", "123"},
          {"*FileBasedBackup", "Yes"},
          {"*SAVESET_ZQ_PATH", "any/thing"}},
         0,
         0,
         "any/thing"},
        {"no device path", {{"Server independent savetime", "123"}}, 0, 116703, ""},
        {"no save time", {{"Server independent device path", "/su1/dev"}}, 0, 116703, ""},
        {"bad save time",
         {{"Server independent device path", "/su1/dev"}, {"Server independent savetime", "12x"}},
         0,
         116704,
         ""},
    };
    for (const auto &k : cases) {
        attrlist a = nullptr;
        for (auto &p : k.a)
            attrlist_set(&a, p.first, p.second);
        char out[ZQ_PATH_SIZE];
        errinfo *e = zq_mi_get_ss_path2(a, out, sizeof out, k.v1);
        EXPECT_EQ(msgnum(e), k.msg) << k.label;
        // out is not initialised, so it is compared only when a path was both expected and
        // delivered.
        if (k.msg == 0 && e == nullptr) {
            EXPECT_STREQ(out, k.path) << k.label;
        }
        attrlist_free(a);
    }
}

TEST_F(Mmdb, BackupStatusRetentionLockAndSubspace)
{
    index_handle *h = session(3);
    ASSERT_NE(h, nullptr);
    // The session's data is its SQLite database. The test creates the save set table there itself
    // and adds one row for save time 900.
    sqlite3 *db = (sqlite3 *)h->sess_data;
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_NO_FATAL_FAILURE(insert_ss(db, 900, "fs9"));
    attrlist add = nullptr;
    attrlist_set(&add, "BXR_DFA_SI_ZQ_RETENTION", "2000000000");
    EXPECT_EQ(zq_mm_set_backup_status(h, 900, 4, add), nullptr); // other statuses change nothing
    ss_lst *l = nullptr;
    // Reads the row back from the database, since a null return alone would not show that nothing
    // was written.
    ASSERT_EQ(index_lookup_ss_db_zq(h, nullptr, 900, &l), nullptr);
    EXPECT_EQ(attrlist_getvalue(l->ss->ss_al, "BXR_DFA_SI_ZQ_RETENTION"), nullptr);
    zq_free_ss_list(l);
    ASSERT_EQ(zq_mm_set_backup_status(h, 900, 5, add), nullptr);
    ASSERT_EQ(index_lookup_ss_db_zq(h, nullptr, 900, &l), nullptr);
    EXPECT_STREQ(attrlist_getvalue(l->ss->ss_al, "BXR_DFA_SI_ZQ_RETENTION"), "2000000000");
    zq_free_ss_list(l);
    // No row exists for save time 901, and that is reported rather than silently ignored.
    EXPECT_EQ(msgnum(zq_mm_set_backup_status(h, 901, 5, add)), 116706);
    attrlist_free(add);
    // The retention lock goes to the running save set's data file: a missing file is an error, a locked
    // one can no longer be removed.
    bxr_t *t = get_bxr_t_varp();
    // mm_si_set_zq_retention_lock takes no arguments: the session, the save time and the lock time
    // come from this shared state and must be in place before the call.
    t->bxr_sc.index_handle = h;
    t->bxr_sc.savetime = 900;
    // The lock time is an absolute time in seconds, here one hour ahead, so the lock still holds
    // when the removal is tried below.
    t->retention_lock_time = (int64_t)time(nullptr) + 3600;
    errinfo *e = mm_si_set_zq_retention_lock();
    EXPECT_NE(e, nullptr);
    char path[ZQ_PATH_SIZE];
    ASSERT_EQ(zq_get_ss_path2(h->clnt, 900, path, sizeof path), nullptr);
    std::string l1 = local(path);
    // Creates the data file at the very path the lock function works out for save time 900; the
    // first call failed because it was not there.
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + l1 + "')\" && echo d > '" + l1 + "'").c_str()), 0);
    e = mm_si_set_zq_retention_lock();
    EXPECT_EQ(e, nullptr) << (e ? e->text : "");
    EXPECT_NE(fsys_unlink(zq_get_private(h->clnt)->target, path), nullptr);
    EXPECT_TRUE(exists(l1));
    // The shared state outlives this test, so the pointer is cleared before index_end ends the
    // session it refers to.
    t->bxr_sc.index_handle = nullptr;
    // The subspace setter, also without a connection.
    zq_mmdb_set_subspace(h->clnt, "db7");
    EXPECT_STREQ(get_index_subspace(h->clnt), "db7");
    zq_mmdb_set_subspace(nullptr, "db7");
    EXPECT_EQ(index_end(h, 0), nullptr);
}

} // namespace
