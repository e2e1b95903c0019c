// One server-independent save set through the appliance index session, end to
// end on the stand-in: start, the save-set record, 1000 file records (one path
// of 12000 characters), end; the record file read back with sqlite3, looked
// up, fetched by its time range, retention-locked and deleted again without
// the device-path folder. Also the save-set record's fields, aborted and
// failed save sessions cleaned up, and the savefilename keys.
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/media/zqrecdb.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_time.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"

#include <algorithm>

namespace
{

using namespace zqfix;

// Holds the helpers these tests share on top of the Appliance fixture. A save runs in one order
// throughout: start_save opens the session, index_sst_store creates the save-set record and fills
// the caller's ss_t, store adds file records, free_ss_fields releases what the ss_t points to, and
// index_end keeps or discards the result. Nothing here uses a handle again once index_end has been
// called on it, whether that end succeeded or failed.
class Session : public Appliance
{
  protected:
    std::string dev() { return local("/su1/dev"); }
    // Puts the statement between single quotes for the shell, so the SQL passed in must not
    // contain a single quote itself. Error output is merged into the result, which makes a missing
    // file or table show up as text in the failed comparison. A row comes back with '|' between
    // its columns and a newline at its end.
    std::string cli(const std::string &file, const char *sql)
    {
        return sh("sqlite3 '" + file + "' '" + sql + "' 2>&1");
    }
    // A save session whose save set is started from the connection attributes (kv pairs added first).
    index_handle *start_save(int64_t t, std::vector<std::pair<const char *, const char *>> extra = {})
    {
        // The attributes have to be in place before session(1) opens the connection that carries
        // them. This helper does not clear attrs, so a test that calls it repeatedly should set a
        // varying key on each call, including its "No" or "False" value.
        attrlist_set(&attrs, "auth ssname long", "/data");
        attrlist_set(&attrs, "auth sstime 64-bit", std::to_string((long long)t).c_str());
        for (auto &p : extra)
            attrlist_set(&attrs, p.first, p.second);
        return session(1);
    }
    // Returns void because gtest's ASSERT macros need that; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, since a fatal failure leaves just this function.
    static void store(index_handle *h, const std::string &name, int64_t t)
    {
        idxrec6 r{};
        r.sr_savetime = t;
        r.sr_appid = 14;
        // The record borrows the characters of name instead of copying them, so the string must
        // stay alive until index_store returns.
        r.sr_filename = const_cast<char *>(name.c_str());
        r.fileid_val = const_cast<char *>(name.c_str());
        // The file id is the first 64 bytes of the name at most: the path of 12001 characters gets
        // an id of 64 bytes, "/one" one of 4.
        r.fileid_len = (uint32_t)std::min<size_t>(name.size(), 64);
        errinfo *e = index_store(h, &r, 0);
        // gtest evaluates the streamed message on failure alone, so e->text is not read when e is
        // null.
        ASSERT_EQ(e, nullptr) << e->text;
    }
    // An XDR_FREE pass walks the structure and releases the memory its members point to. It needs
    // no stream, hence the otherwise zeroed XDR, and leaves the ss_t itself alone, which sits on
    // the caller's stack.
    static void free_ss_fields(ss_t *ss)
    {
        XDR x{};
        x.x_op = XDR_FREE;
        xdr_ss_t(&x, ss);
    }
};

TEST_F(Session, OneSaveSetFromStartToDeletion)
{
    const int64_t t = 1700000123;
    index_handle *h = start_save(t);
    ASSERT_NE(h, nullptr);
    ss_t ss{};
    errinfo *e = index_sst_store(h, &ss);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(ss.ss_time, t);
    // Copied into a string because the path is still needed after index_end, when the handle must
    // no longer be used.
    std::string rec = zq_get_private(h->clnt)->cur_recfile;
    // The bucket folder is the save time divided by 10000 without the remainder: 1700000123 /
    // 10000 gives 170000, hence _ts10k_170000.
    EXPECT_EQ(rec, "/su1/dev/client-a/14/2.0/meta_rec/_ts10k_170000/1700000123.rec");
    std::string longpath = "/" + std::string(12000, 'q');
    // Record 700 gets the long path in place of "/data/f700". The total stays 1000, and the long
    // path lies in the middle of the run, so records stored after it are checked as well.
    for (int i = 0; i < 1000; i++) {
        ASSERT_NO_FATAL_FAILURE(store(h, i == 700 ? longpath : "/data/f" + std::to_string(i), t));
    }
    free_ss_fields(&ss);
    ASSERT_EQ(index_end(h, 1), nullptr);

    std::string lrec = local(rec);
    EXPECT_FALSE(exists(lrec + ".lck"));
    EXPECT_TRUE(exists(dev() + "/client-a/14/2.0/data_ss/_ts10k_170000/1700000123.ss"));
    EXPECT_EQ(cli(lrec, "SELECT count(*) FROM tbl_idx_records"), "1000\n");
    // The slash plus 12000 letters makes 12001, which shows that the path was not cut short on its
    // way into the file.
    EXPECT_EQ(cli(lrec, "SELECT max(length(filename)) FROM tbl_idx_records"), "12001\n");
    EXPECT_EQ(cli(lrec, "SELECT ss_name, ss_time FROM tbl_ss_records"), "/data|1700000123\n");
    EXPECT_EQ(cli(lrec, "PRAGMA user_version"), "2\n");

    // Lookups by name, by time and a full walk find them.
    index_handle *r = session(0);
    bxrfx6_query q{};
    q.appid = 14;
    q.path = const_cast<char *>(longpath.c_str());
    q.qtime.match = BXRFX_TM_EQ;
    q.qtime.time = t;
    bxrfx_last *cur = nullptr;
    // The count works in both directions: it goes in as the number of records wanted, here 5, and
    // comes back as the number found, here 1.
    uint32_t n = 5;
    idxrec6p *arr = nullptr;
    ASSERT_EQ(index_lookup_6(r, &cur, &q, &n, &arr), nullptr);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(std::string(arr[0]->sr_filename), longpath);
    // The caller owns the results. The record's contents are released first, then the array that
    // held the pointer, then the cursor.
    zq_free_idxrec6(arr[0]);
    free(arr);
    free(cur);
    q.path = const_cast<char *>("");
    q.qtime.match = BXRFX_TM_RANGE;
    q.qtime.range.first = t - 10;
    q.qtime.range.last = t + 10;
    uint32_t total = 0;
    cur = nullptr;
    // Walks the result page by page until the cursor comes back null. Both n and arr are reset for
    // each round because the call overwrites them. With full pages of 300, the 1000 records arrive
    // as 300, 300, 300 and 100. Should the cursor never become null, the walk stops once 5000
    // records have come back, and the total check then fails.
    do {
        n = 300;
        arr = nullptr;
        ASSERT_EQ(index_lookup_6(r, &cur, &q, &n, &arr), nullptr);
        for (uint32_t i = 0; i < n; i++)
            zq_free_idxrec6(arr[i]);
        free(arr);
        total += n;
    } while (cur != nullptr && total < 5000);
    // The cursor is null after a complete walk, which free accepts; it is still allocated if the
    // limit of 5000 ended the loop.
    free(cur);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(index_end(r, 1), nullptr);

    // The media side fetches it by its time range and locks its retention.
    CLIENT *c = connect();
    mmdb_range range{t - 100, t + 100, 0};
    ssr_rslt *res = zq_fetchss_range(c, "client-a", nullptr, nullptr, &range);
    // A fatal check, because the next line follows ss_list, which is of use only in a successful
    // result.
    ASSERT_EQ((int)res->status, MMDB_STATUS_OK);
    ss_t *got = res->ss_list->ss;
    EXPECT_EQ(got->ss_time, t);
    EXPECT_STREQ(got->ss_host, "client-a");
    EXPECT_STREQ(attrlist_getvalue(got->ss_al, "*ACTUAL_HOST"), "client-a");
    EXPECT_STREQ(attrlist_getvalue(got->ss_al, "record file name"), rec.c_str());
    // The pointer got leads into this result, so the checks on its fields have to come before the
    // release.
    zq_free_ssr_rslt(res);
    CLNT_DESTROY(c);

    // Deleted again: every file of the save set goes, the device-path folder stays.
    index_handle *d = session(0);
    int64_t times[1] = {t};
    bxrfx_times list{1, times};
    ASSERT_EQ(index_delete_ss(d, list, 0), nullptr);
    EXPECT_FALSE(exists(lrec));
    EXPECT_FALSE(exists(dev() + "/client-a/14/2.0/data_ss/_ts10k_170000/1700000123.ss"));
    EXPECT_FALSE(exists(dev() + "/client-a/1700000123"));
    EXPECT_TRUE(exists(dev()));
    // A second deletion finds nothing in either layout: the storage layer's not-found error.
    e = index_delete_ss(d, list, 0);
    ASSERT_NE(e, nullptr);
    // The remainder by 1000 keeps the low three digits of the code, which hold the errno value.
    EXPECT_EQ(e->code % 1000, ENOENT);
    EXPECT_EQ(index_end(d, 1), nullptr);
}

// Deletes three save sets with one call, one of them damaged beforehand. Save times 100, 200 and
// 300 all give 0 when divided by 10000, so the three share one bucket folder and deleting one must
// not get in the way of the next.
TEST_F(Session, DeletingSeveralSaveSetsAndAnUnfinishedOne)
{
    std::vector<std::string> recs;
    for (int64_t t : {100, 200, 300}) {
        index_handle *h = start_save(t);
        ss_t ss{};
        ASSERT_EQ(index_sst_store(h, &ss), nullptr);
        ASSERT_NO_FATAL_FAILURE(store(h, "/f", t));
        // The paths are collected in the order of the save times, so recs[2] below belongs to save
        // time 300.
        recs.push_back(zq_get_private(h->clnt)->cur_recfile);
        free_ss_fields(&ss);
        ASSERT_EQ(index_end(h, 1), nullptr);
    }
    // Save time 300 looks unfinished: its lock file exists again and its record file is gone.
    ASSERT_EQ(system(("touch '" + local(recs[2]) + ".lck' && rm '" + local(recs[2]) + "'").c_str()), 0);
    index_handle *d = session(0);
    int64_t times[3] = {100, 200, 300};
    // The call must succeed although save time 300 has just a lock file left, and the checks below
    // expect that lock file to be gone too.
    ASSERT_EQ(index_delete_ss(d, bxrfx_times{3, times}, 0), nullptr);
    for (auto &r : recs) {
        EXPECT_FALSE(exists(local(r)));
        EXPECT_FALSE(exists(local(r) + ".lck"));
    }
    EXPECT_TRUE(exists(dev() + "/client-a/14"));
    EXPECT_EQ(index_end(d, 1), nullptr);
}

TEST_F(Session, TheSaveSetRecordsFields)
{
    // One row per case. Level 10 becomes 0 for application 1 and stays 10 for application 14. Of
    // the recycle values, just "later" yields a finite retention; zero, negative, maximal and past
    // times all end up as the forever offset.
    struct {
        const char *label;
        int appid;
        uint32_t si;
        uint32_t level;
        const char *recycle;
        bool snapshot;
        int32_t want_level;
        bool retent_set;
    } cases[] = {
        {"app 1 level 10", 1, 1, 10, nullptr, false, 0, false},
        {"other app keeps 10", 14, 1, 10, nullptr, false, 10, false},
        {"recycle later", 14, 1, 1, "later", false, 1, true},
        {"recycle 0", 14, 1, 1, "0", false, 1, false},
        {"recycle -1", 14, 1, 1, "-1", false, 1, false},
        {"recycle max", 14, 1, 1, "2147483647", false, 1, false},
        {"recycle earlier", 14, 1, 1, "earlier", false, 1, false},
        {"permanent snapshot", 14, 1, 1, nullptr, true, 1, false},
    };
    int64_t t = 1700000000;
    for (const auto &k : cases) {
        t += 100000; // each case in a bucket of its own
        // The application id is kept in two places, the fixture and the bxr_t variables, and both
        // are set to the same value before the session starts.
        appid = k.appid;
        bxr_t *bt = get_bxr_t_varp();
        bt->appid = k.appid;
        bt->si_mode = k.si;
        bt->bxr_sc.level = k.level;
        // "later" and "earlier" stand for times relative to this case's save time, and other
        // values pass through as written. With "later" the attribute is t + 3600, and the record
        // then holds the distance from the save time, 3600, instead of the absolute time.
        std::string recycle = k.recycle == nullptr                ? ""
                              : strcmp(k.recycle, "later") == 0   ? std::to_string(t + 3600)
                              : strcmp(k.recycle, "earlier") == 0 ? std::to_string(t - 1)
                                                                  : k.recycle;
        // The pairs hold bare pointers, the last one into recycle, so that string has to live
        // until start_save has copied the attributes into the list. The snapshot keys are given as
        // "No" where they do not apply, so that a "Yes" cannot linger from another case.
        std::vector<std::pair<const char *, const char *>> extra = {
            {"*policy", "gold"},
            {"original file path", "/orig"},
            {"snapshot", k.snapshot ? "Yes" : "No"},
            {"permanent snapshot", k.snapshot ? "Yes" : "No"},
            {"auth recycle 64-bit", recycle.c_str()}};
        index_handle *h = start_save(t, extra);
        ASSERT_NE(h, nullptr) << k.label;
        ss_t ss{};
        errinfo *e = index_sst_store(h, &ss);
        ASSERT_EQ(e, nullptr) << k.label << ": " << e->text;
        EXPECT_EQ(ss.ss_level, k.want_level) << k.label;
        EXPECT_EQ(ss.ss_offtime, (uint32_t)kp_forever_timeoffset()) << k.label;
        if (k.retent_set)
            EXPECT_EQ(ss.ss_retent, 3600u) << k.label;
        else
            EXPECT_EQ(ss.ss_retent, (uint32_t)kp_forever_timeoffset()) << k.label;
        EXPECT_EQ((ss.ss_flags & ZQ_SS_SNAPSHOT) != 0, k.snapshot) << k.label;
        EXPECT_EQ(attrlist_getvalue(ss.ss_al, "*snapset") != nullptr, k.snapshot) << k.label;
        EXPECT_STREQ(attrlist_getvalue(ss.ss_al, "*policy"), "gold") << k.label;
        EXPECT_STREQ(attrlist_getvalue(ss.ss_al, "*ss original file path"), "/orig") << k.label;
        EXPECT_EQ(ss.ss_time, t) << k.label;
        EXPECT_STREQ(attrlist_getvalue(ss.ss_al, "*ss dovrel backup cloneid"), std::to_string(t).c_str())
            << k.label;
        EXPECT_EQ(kpui_get_private64(&ss.ss_ssid), (uint64_t)t) << k.label;
        free_ss_fields(&ss);
        // Ending with 0 discards the save set, so a case leaves no record file for the following
        // ones.
        EXPECT_EQ(index_end(h, 0), nullptr);
    }
    // The bxr_t variables are not part of the fixture and are not reset with it, so si_mode is put
    // back by hand for later tests.
    get_bxr_t_varp()->si_mode = 0;
}

TEST_F(Session, UnfinishedSaveSessionsLeaveNothingBehind)
{
    // Aborted, released without an end, and failed at the end (the savefilename rule): all removed.
    for (int how = 0; how < 3; how++) {
        appid = how == 2 ? 19 : 14;
        get_bxr_t_varp()->appid = appid;
        index_handle *h =
            start_save(500 + how, {{"index enable savefilename feature", how == 2 ? "True" : "False"}});
        ASSERT_NE(h, nullptr);
        ss_t ss{};
        ASSERT_EQ(index_sst_store(h, &ss), nullptr);
        std::string rec = zq_get_private(h->clnt)->cur_recfile;
        // The lock file exists for as long as the save set is unfinished; the checks at the end of
        // the loop expect it to be gone again.
        EXPECT_TRUE(exists(local(rec) + ".lck"));
        ASSERT_NO_FATAL_FAILURE(store(h, "/one", 500 + how));
        // With the savefilename feature on, these two records make the end fail with 115020,
        // whereas the single record "dbfile" in the next test ends without error.
        ASSERT_NO_FATAL_FAILURE(store(h, "/two", 500 + how));
        free_ss_fields(&ss);
        if (how == 0) {
            EXPECT_EQ(index_end(h, 0), nullptr);
        }
        if (how == 1) index_free_handle(h);
        if (how == 2) {
            EXPECT_EQ(msgnum(index_end(h, 1)), 115020);
        }
        EXPECT_FALSE(exists(local(rec))) << how;
        EXPECT_FALSE(exists(local(rec) + ".lck")) << how;
        EXPECT_FALSE(exists(dev() + "/client-a/" + std::to_string(500 + how))) << how;
        EXPECT_TRUE(exists(dev() + "/client-a/" + std::to_string(appid))) << how;
    }
}

TEST_F(Session, SavefilenameKeysNameTheirSaveSet)
{
    appid = 19;
    get_bxr_t_varp()->appid = 19;
    index_handle *h = start_save(900, {{"index enable savefilename feature", "True"}});
    ss_t ss{};
    ASSERT_EQ(index_sst_store(h, &ss), nullptr);
    ASSERT_NO_FATAL_FAILURE(store(h, "dbfile", 900));
    free_ss_fields(&ss);
    errinfo *e = index_end(h, 1);
    ASSERT_EQ(e, nullptr) << e->text;
    std::string key = dev() + "/client-a/19/2.0/meta_keys/savefilename/dbfile";
    // The key is itself an SQLite file named after the save file. Its row holds the bare name of
    // the record file, 900.rec, without the folders leading to it.
    EXPECT_EQ(cli(key, "SELECT filename FROM tbl_savefilename_records"), "900.rec\n");
    // A lookup by the save-file name reaches the record file through the key.
    index_handle *r = session(0);
    // The feature is switched on in the attribute list of the open connection, after the session
    // has started and before the lookup reads it.
    attrlist_set(&zq_get_private(r->clnt)->attrs, "index enable savefilename feature", "True");
    bxrfx6_query q{};
    q.appid = 19;
    q.path = const_cast<char *>("dbfile");
    bxrfx_last *cur = nullptr;
    uint32_t n = 10;
    idxrec6p *arr = nullptr;
    ASSERT_EQ(index_lookup_6(r, &cur, &q, &n, &arr), nullptr);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(arr[0]->sr_savetime, 900);
    zq_free_idxrec6(arr[0]);
    free(arr);
    free(cur);
    EXPECT_EQ(index_end(r, 1), nullptr);
    // The same save-file name in a later save set fails at its end, and that save set is removed
    // while the earlier save set's key stays.
    h = start_save(901, {{"index enable savefilename feature", "True"}});
    // Starts the second save set from a zeroed structure, so no pointer released above can be
    // taken for a live one.
    ss = ss_t{};
    ASSERT_EQ(index_sst_store(h, &ss), nullptr);
    std::string rec = zq_get_private(h->clnt)->cur_recfile;
    ASSERT_NO_FATAL_FAILURE(store(h, "dbfile", 901));
    free_ss_fields(&ss);
    EXPECT_NE(index_end(h, 1), nullptr);
    EXPECT_FALSE(exists(local(rec)));
    EXPECT_EQ(cli(key, "SELECT filename FROM tbl_savefilename_records"), "900.rec\n");
    // Deleting the first save set removes its key.
    index_handle *d = session(0);
    int64_t times[1] = {900};
    ASSERT_EQ(index_delete_ss(d, bxrfx_times{1, times}, 0), nullptr);
    EXPECT_FALSE(exists(key));
    EXPECT_EQ(index_end(d, 1), nullptr);
}

TEST_F(Session, ASaveFileNameCannotLeadOutOfTheKeyFolder)
{
    // The save-file name is a path of the backed-up data; ".." in it would place the key elsewhere.
    appid = 19;
    get_bxr_t_varp()->appid = 19;
    CLIENT *c = connect();
    // The rule looks at whole path components: "." and ".." are refused wherever they stand, even
    // in "a/./b", which would stay inside the folder, while "..x" is an ordinary name. A leading
    // slash is accepted in the save-file name but refused in the subspace.
    struct {
        const char *name;
        const char *sub;
        bool ok;
    } cases[] = {{"db/file.bak", nullptr, true}, {"/abs/file", nullptr, true}, {"../../../x", nullptr, false},
                 {"a/./b", nullptr, false},      {"a/..", nullptr, false},     {"f", "db1", true},
                 {"f", "../db1", false},         {"f", "/db1", false},         {"..x", nullptr, true}};
    for (const auto &k : cases) {
        char out[ZQ_PATH_SIZE];
        errinfo *e = index_get_savefilename_path(c, k.name, k.sub, 0, out, sizeof out);
        EXPECT_EQ(e == nullptr, k.ok) << k.name << " " << (k.sub ? k.sub : "");
        if (e == nullptr) {
            // Searching backwards from position 0 can match at the very start alone, so this tests
            // that the path begins with the key folder.
            EXPECT_EQ(std::string(out).rfind("/su1/dev/client-a/19/2.0/meta_keys/", 0), 0u) << out;
        } else {
            EXPECT_EQ(e->stx.msgnum, 140948);
        }
    }
    CLNT_DESTROY(c);
}

TEST_F(Session, TheRecordCacheIsReleasedAtExit)
{
    CLIENT *conn = connect(); // the locks exist once a connection was made
    rec_cache *c = nullptr;
    ASSERT_EQ(lock_cache("test"), nullptr);
    ASSERT_EQ(get_cache(dir.path().c_str(), "t", &c), nullptr);
    // The path is copied out because the cleanup below releases the cache that c points to.
    std::string path = c->path;
    ASSERT_EQ(unlock_cache("test"), nullptr);
    EXPECT_TRUE(exists(path));
    idx_cleanup_rec_cache();
    EXPECT_FALSE(exists(path));
    rec_cache *again = nullptr;
    // Asking again under the same name after the cleanup must create a new cache instead of
    // handing back the released one. Without a folder it has no file, so its path is null.
    ASSERT_EQ(get_cache(nullptr, "t", &again), nullptr);
    EXPECT_EQ(again->path, nullptr); // a new one, in memory
    idx_cleanup_rec_cache();
    CLNT_DESTROY(conn);
}

} // namespace
