// The save-set queries of the media-database client against the loopback
// stand-in: ids and times in slices of 500 kept in order, a failing slice or
// page voiding the whole answer, ranges paged by 8192 with both resume
// indicators, not found told apart from errors and only errors retried (on a
// stepped clock), the older-procedure fall-backs, the save-set cache, names
// and save times, a damaged reply, and the record predicates.
#include "bxr/lib/media/mmdb_ss.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <set>

namespace
{

using mmdbtest::mkss;
using mmdbtest::sid;

struct MmdbSs : mmdbtest::StandinTest {
};

// Returns the numbers in list order, without sorting, so the tests can check the order of an
// answer as well as its content. Entries without a record are skipped.
std::vector<uint32_t> numbers(const ss_lst *l)
{
    std::vector<uint32_t> out;
    for (; l != nullptr; l = l->next)
        if (l->ss != nullptr) out.push_back(l->ss->ss_word);
    return out;
}

TEST_F(MmdbSs, IdsAndTimesGoInSlicesOf500InOrder)
{
    std::vector<ssid_t> ids;
    std::vector<int64_t> times;
    for (uint32_t i = 1; i <= 1001; i++) {
        add(mkss(i, "alpha", "/data", 5000 + i));
        ids.push_back(sid(1002 - i)); // descending: the answer must keep the asked order
        times.push_back(5000 + i);
    }
    // 1001 is two full slices of 500 and a remainder of one, so the test covers both the joining
    // of slices and a short last one.
    ss_lst *l = fetchss_ids(1001, ids.data(), 0);
    std::vector<uint32_t> got = numbers(l);
    ASSERT_EQ(got.size(), 1001u);
    EXPECT_EQ(got.front(), 1001u);
    EXPECT_EQ(got.back(), 1u);
    // Read from the back the numbers must ascend, which proves the descending order across the
    // slice borders too.
    EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend()));
    ss_lst_free(l);
    EXPECT_EQ(d->id_counts, (std::vector<uint32_t>{500, 500, 1}));

    l = fetchss_times("alpha", 1001, times.data(), 0);
    EXPECT_EQ(numbers(l).size(), 1001u);
    ss_lst_free(l);
    EXPECT_EQ(d->count(MMDB_FETCHSS_TIME6_PROC), 3);

    // A slice that fails voids the whole answer, with its error kept.
    d->fail_proc = MMDB_FETCHSS_ID6_PROC;
    // The count runs on from the query above: three calls are already made, so the fifth fails,
    // which is the second slice of this query. The 500 records of its first slice have arrived by
    // then and must be dropped.
    d->fail_on = d->count(MMDB_FETCHSS_ID6_PROC) + 2;
    d->fail_code = 85002;
    EXPECT_EQ(fetchss_ids(1001, ids.data(), 0), nullptr);
    // fetchss_ids returns null both for a failure and for nothing found; only the pending error
    // tells them apart. The caller takes it over and frees it.
    errinfo *e = mmdb_get_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 85002);
    err_free(e);
}

TEST_F(MmdbSs, RangesArePagedAndResumeWithoutLossOrRepeats)
{
    // 9000 records, a run of 6 sharing one save time across the first page's end.
    for (uint32_t i = 1; i <= 9000; i++)
        add(mkss(i, "alpha", "/data", i >= 8190 && i <= 8195 ? 8190 : i));
    // Zeros leave the range open and the count unlimited, as the 9000 records returned show.
    mmdb_range all = {0, 0, 0};
    // Starts at a value the query does not give, so that a 0 afterwards must have been written by
    // it.
    int more = -1;
    ss_lst *l = fetchss_range("alpha", nullptr, nullptr, &all, 0, nullptr, nullptr, 0, &more);
    std::vector<uint32_t> got = numbers(l);
    ss_lst_free(l);
    EXPECT_EQ(more, 0);
    ASSERT_EQ(got.size(), 9000u);
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), 9000u) << "no record twice";
    // Records 8190 to 8195 share save time 8190, and the first page ends with 8192, in the middle
    // of them. Going on from time 8191 would lose 8193 to 8195, while starting at 8190 without the
    // last id would repeat 8190 to 8192.
    ASSERT_EQ(d->ranges.size(), 2u);
    EXPECT_EQ(d->ranges[0].mr_count, 8192u);
    EXPECT_EQ(d->ranges[1].mr_start, 8190) << "indicator 2: the same save time again, after the last id";

    // A limited count: the second page asks for the rest only.
    d->ranges.clear();
    // 10000 records take one page of 8192 and one of 1808. Save times are all different here, so
    // the second page can start at 8192 + 1 = 8193. With 10500 records stored, 500 remain beyond
    // the limit, and more must become 1.
    mmdb_range some = {0, 0, 10000};
    for (uint32_t i = 1; i <= 10500; i++)
        add(mkss(20000 + i, "beta", "/data", i));
    l = fetchss_range("beta", nullptr, nullptr, &some, 0, nullptr, nullptr, 0, &more);
    EXPECT_EQ(numbers(l).size(), 10000u);
    ss_lst_free(l);
    ASSERT_EQ(d->ranges.size(), 2u);
    EXPECT_EQ(d->ranges[1].mr_count, 1808u);
    EXPECT_EQ(d->ranges[1].mr_start, 8193) << "indicator 1: after the last save time";
    EXPECT_EQ(more, 1);

    // A failing second page: nothing at all, and get_ss_range wraps the cause once.
    d->fail_proc = MMDB_FETCHSS_RANGE6_PROC;
    // The alpha range needs two pages, so this call fails after 8192 records have already been
    // received.
    d->fail_on = d->count(MMDB_FETCHSS_RANGE6_PROC) + 2;
    d->fail_code = 85002;
    // A bogus non-null pointer shows that the failing call itself sets the result to null.
    ss_lst *out = (ss_lst *)1;
    errinfo *e = get_ss_range("alpha", nullptr, nullptr, &all, 0, nullptr, nullptr, &out, &more, 0, 120);
    ASSERT_NE(e, nullptr);
    // The message number is that of the wrapping error, while the code is still the one the server
    // gave, so callers can go on deciding by code.
    EXPECT_EQ(e->stx.msgnum, 144505);
    EXPECT_EQ(e->code, 85002);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(waits, 0) << "an MDB error is not retried";
    err_free(e);

    // A reply record for the older callers; an empty range is success with no records.
    mmdb_range none = {1, 2, 5};
    ssr_rslt *r = nullptr;
    // An empty range gives no error and a record with status OK, unlike the lookups by id, name or
    // time, which report not found as an error.
    EXPECT_EQ(old_get_ss_range("nobody", nullptr, nullptr, &none, 0, nullptr, nullptr, &r, 0, 0), nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, MMDB_STATUS_OK);
    EXPECT_EQ(r->ss_list, nullptr);
    // The reply was allocated for the caller and is released through its XDR routine, which also
    // frees what hangs from it.
    __krzm_xdr_free_pointer(mmdbxdr::thunk<ssr_rslt, xdr_ssr_rslt>, r);
    int has = -1;
    EXPECT_EQ(client_has_savesets(nullptr, "alpha", &has), nullptr);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(client_has_savesets(nullptr, "nobody", &has), nullptr);
    EXPECT_EQ(has, 0);
}

TEST_F(MmdbSs, NotFoundIsNotAnErrorAndOnlyErrorsAreRetried)
{
    add(mkss(1, "alpha", "/data", 100));
    ssid_t known = sid(1), unknown = sid(77);
    struct {
        const char *what;
        int busy, fail_code;
        const ssid_t *id;
        int limit;
        // The code decides whether a case expects success. A msgnum of -1 leaves the message
        // number unchecked.
        int msgnum, code; // expected; 0: success
        bool waited;
    } cases[] = {
        {"unknown id", 0, 0, &unknown, 120, 86875, 85004, false},
        {"busy, then answered", 3, 0, &known, 120, 0, 0, true},
        {"busy with limit 0", 3, 0, &known, 0, 145345, 23013, false},
        {"no such save set from the server", 0, 85004, &known, 120, -1, 85004, false},
        {"another server error", 0, 85002, &known, 120, 145345, 85002, false},
    };
    // With a limit of 120, three busy answers are waited out and the record arrives. With limit 0
    // the same busy server gives code 23013 at once. Not found and other server errors come back
    // without a wait, even though the limit would allow one.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        waits = 0;
        d->busy = c.busy;
        d->fail_proc = c.fail_code != 0 ? MMDB_FETCHSS_ID6_PROC : 0;
        // Set relative to the calls made so far, so the first call of this case is the one that
        // fails.
        d->fail_on = d->count(MMDB_FETCHSS_ID6_PROC) + 1;
        d->fail_code = c.fail_code;
        ss_t *out = nullptr;
        errinfo *e = get_ss(c.id, &out, 0, c.limit);
        if (c.code == 0) {
            EXPECT_EQ(e, nullptr);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->ss_time, 100);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code, c.code);
            if (c.msgnum > 0) {
                EXPECT_EQ(e->stx.msgnum, c.msgnum);
            }
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(waits > 0, c.waited);
        err_free(e);
        ss_free(out);
        d->busy = 0;
    }
    // A start time left here would make a later query count its retry limit from an old series.
    EXPECT_EQ(get_mif_t_varp()->retry_since, 0) << "no series left running";

    // By name: the not-found message names what was asked.
    struct {
        // The three cases ask by client and name, by client alone and by time alone. Each has its
        // own message number, but the code is 82004 for all of them.
        const char *client, *name;
        time64_t before;
        int msgnum;
    } names[] = {
        {"alpha", "/none", 0, 86887}, {"nobody", nullptr, 0, 101968}, {nullptr, nullptr, 50, 101969}};
    for (auto &c : names) {
        ss_lst *l = (ss_lst *)1;
        errinfo *e = get_ss_byname(0, c.client, c.name, c.before, 0, nullptr, &l, 0, 120);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, c.msgnum);
        EXPECT_EQ(e->code, 82004);
        EXPECT_EQ(l, nullptr);
        err_free(e);
    }
    // Still 0 from the last case of the first loop: the lookups by name had a limit of 120 and did
    // not use it.
    EXPECT_EQ(waits, 0);

    // By time: no client is an error of its own, left as the thread's error.
    EXPECT_EQ(fetchss_time("", 100, 0), nullptr);
    errinfo *e = mmdb_get_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 145084);
    err_free(e);
    ss_t *one = nullptr;
    // The only record was saved at 100, so asking for 101 shows that the save time must match
    // exactly and the nearest one is not taken.
    e = get_ss_bytime("alpha", 101, &one, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 31991);
    err_free(e);
    EXPECT_EQ(get_ss_bytime("alpha", 100, &one, 0, 0), nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->ss_word, 1u);
    ss_free(one);
}

TEST_F(MmdbSs, OlderProceduresStandInWhereTheServerLacksNewerOnes)
{
    add(mkss(1, "alpha", "/data", 100));
    add(mkss(2, "beta", "/data", 200));
    // With these refused, new_ss_in_time_range has to go down past both range procedures to
    // MMDB_NEW_SS6_PROC.
    d->refused = {MMDB_FETCHSS_TIME_ANY_CLIENT_PROC, MMDB_NEW_SS6_IN_TIME_RANGE_V2_PROC,
                  MMDB_NEW_SS6_IN_TIME_RANGE_PROC};
    int64_t t[] = {100, 200};
    ss_lst *l = fetchss_times(nullptr, 2, t, 0);
    EXPECT_EQ(numbers(l), (std::vector<uint32_t>{1, 2})) << "any client through the older procedure";
    ss_lst_free(l);
    EXPECT_EQ(d->any_client, (std::vector<std::string>{""}));

    ss_t *out = (ss_t *)1;
    errinfo *e = new_ss_in_time_range(nullptr, 10, 20, nullptr, "alpha", nullptr, &out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 107156) << "the older procedures know no client names";
    err_free(e);
    clientid_t cid = mmdbtest::mkid(4, 9);
    EXPECT_EQ(new_ss_in_time_range(nullptr, 10, 20, &cid, nullptr, nullptr, &out), nullptr);
    ASSERT_NE(out, nullptr);
    // The stored records have save times 100 and 200, so the 10 can only come from the request.
    EXPECT_EQ(out->ss_time, 10) << "the oldest procedure, given the from time";
    ss_free(out);
    // One call in total: the attempt by client name above was turned down before it reached this
    // procedure.
    EXPECT_EQ(d->count(MMDB_NEW_SS6_PROC), 1);
}

TEST_F(MmdbSs, CacheNamesAndSaveTimes)
{
    add(mkss(1, "Alpha", "/b", 300));
    add(mkss(2, "alpha", "/a", 100));
    add(mkss(3, "alpha", "/a", 200, 0x300)); // left out of save-time lists
    add(mkss(4, "beta", "/c", 400));
    for (uint32_t i = 10; i < 21; i++)
        add(mkss(i, "gamma", "/g", 1000 + i));

    ss_t *a = find_ss("alpha", 100);
    ASSERT_NE(a, nullptr);
    // The same pointer comes back, so the record belongs to the cache and the test must not free
    // it.
    EXPECT_EQ(find_ss("alpha", 100), a);
    EXPECT_EQ(d->count(MMDB_FETCHSS_TIME6_PROC), 1) << "the second lookup is answered by the cache";
    ssid_t first = sid(10);
    ASSERT_NE(find_ss_by_ssid(nullptr, 0, 0, &first), nullptr);
    // Ids 11 to 20 are ten further records, just enough to push id 10 out of the cache.
    for (uint32_t i = 11; i < 21; i++) {
        ssid_t id = sid(i);
        ASSERT_NE(find_ss_by_ssid(nullptr, 0, 0, &id), nullptr);
    }
    int fetched = d->count(MMDB_FETCHCVR_ID6_PROC);
    ASSERT_NE(find_ss_by_ssid(nullptr, 0, 0, &first), nullptr);
    EXPECT_EQ(d->count(MMDB_FETCHCVR_ID6_PROC), fetched + 1) << "pushed out by ten newer records";
    EXPECT_EQ(find_ss_by_ssid(nullptr, 0, 0, &Zero_kpui), nullptr);

    // Alpha and alpha count as one client here, shown in the spelling of the first record. The
    // list and the text made from it are separate allocations, freed separately.
    vallist hosts = enum_ss_names(nullptr, nullptr);
    char *csv = vallist_to_csv(hosts, 1000);
    EXPECT_STREQ(csv, "Alpha, beta, gamma") << "each client once, whatever its letter case";
    free(csv);
    vallist_free(hosts);
    vallist names = enum_ss_names("alpha", nullptr);
    csv = vallist_to_csv(names, 1000);
    EXPECT_STREQ(csv, "/a");
    free(csv);
    vallist_free(names);

    time64_t *times = nullptr;
    // The returned count includes the leading 0, so one save time gives 2 and an unknown client
    // gives 1. Besides record 3, the save at 300 is missing too, because it belongs to Alpha and
    // this lookup keeps letter case apart.
    ASSERT_EQ(mmdb_savetimes("alpha", &times), 2);
    ASSERT_NE(times, nullptr);
    EXPECT_EQ(times[0], 0);
    EXPECT_EQ(times[1], 100);
    free(times);
    ASSERT_EQ(mmdb_savetimes("nobody", &times), 1);
    EXPECT_EQ(times[0], 0);
    free(times);
}

TEST_F(MmdbSs, AllClientsAreFetchedOneByOne)
{
    add(mkss(1, "alpha", "/a", 100));
    add(mkss(2, "beta", "/b", 200));
    add(mkss(3, nullptr, "/lost", 300)); // no host: passed over with a message
    add(mkss(4, "alpha", "/a", 400));
    ss_lst *l = fetchss_name(1, nullptr, nullptr, 0, 0, 0);
    std::vector<uint32_t> got = numbers(l);
    ss_lst_free(l);
    EXPECT_EQ(got, (std::vector<uint32_t>{2, 1, 4})) << "each client's list in front of those before it";
    // One call for alpha and one for beta. The second alpha record causes no further call, and
    // neither does the record without a host.
    EXPECT_EQ(d->count(MMDB_FETCHSS_NAME6_PROC), 2);

    // One client failing voids the whole answer.
    d->fail_proc = MMDB_FETCHSS_NAME6_PROC;
    // The second client's call fails when the first client's list is already there, so that list
    // has to be given up.
    d->fail_on = d->count(MMDB_FETCHSS_NAME6_PROC) + 2;
    d->fail_code = 85002;
    EXPECT_EQ(fetchss_name(1, nullptr, nullptr, 0, 0, 0), nullptr);
    errinfo *e = mmdb_get_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 85002);
    err_free(e);
}

TEST_F(MmdbSs, RecoverPointsAndMultiStreamingSiblings)
{
    ss_t *s1 = mkss(1, "alpha", "/data", 100);
    ss_t *s2 = mkss(2, "alpha", "/data", 200, SSF_ENDED | 0x10000); // incomplete: no recover point
    ss_t *s3 = mkss(3, "alpha", "/data", 150);
    // The shared value makes save sets 1 and 3 siblings; save set 2 has no such attribute.
    attrlist_set(&s1->ss_al, "*multistream_id", "ms7");
    attrlist_set(&s3->ss_al, "*multistream_id", "ms7");
    add(s1);
    add(s2);
    add(s3);
    ssid_t out;
    // Save times 100, 150 and 200 all lie before 250. The newest, 200, is incomplete, so 150 is
    // chosen.
    EXPECT_EQ(get_mmdb_ssid("/data", 250, &out, "alpha"), 1);
    EXPECT_EQ(kpui_cmp(&out, &s3->ss_ssid), 0) << "the newest usable save set at that time";
    // Nothing is as old as 50, so the answer is 0 and the id left in out by the call before is
    // overwritten with a zero one.
    EXPECT_EQ(get_mmdb_ssid("/data", 50, &out, "alpha"), 0);
    EXPECT_TRUE(kpui_is_zeroid(&out));

    int multi = -1, count = -1;
    ss_lst *sib = nullptr;
    ssid_t one = sid(1);
    ASSERT_EQ(get_other_ss_in_backup("alpha", &multi, &count, &sib, &one), nullptr);
    // The count includes the save set that was asked about: 3 and 1 for a question about 1.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(multi, 1);
    EXPECT_EQ(numbers(sib), (std::vector<uint32_t>{3, 1})) << "newest first";
    ss_lst_free(sib);
    ssid_t two = sid(2);
    // A save set outside any multi-streaming group is no error: the call succeeds with a count of
    // 0 and a null list. That null also replaces the pointer freed just above.
    ASSERT_EQ(get_other_ss_in_backup("alpha", &multi, &count, &sib, &two), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sib, nullptr);
}

TEST_F(MmdbSs, ADamagedReplyIsAnErrorNotAnEmptyAnswer)
{
    add(mkss(1, "alpha", "/data", 100));
    mif_t *m = get_mif_t_varp();
    m->server = strdup("mmdb-standin.test");
    mmdb_control(1); // the reconnect fails at once: no credential service here
    // Record 1 exists and only the reply to its lookup is damaged, so treating the failure as not
    // found would deny a save set that is there.
    d->damage_proc = MMDB_FETCHSS_ID6_PROC;
    ssid_t id = sid(1);
    EXPECT_EQ(fetchss_id(&id, 0), nullptr);
    errinfo *e = mmdb_get_error();
    ASSERT_NE(e, nullptr) << "not a not-found";
    err_free(e);
    EXPECT_EQ(m->clnt, nullptr) << "the connection that gave it was dropped";
    EXPECT_EQ(m->reconnected, 0);
}

TEST(MmdbSsRecord, PredicatesAndBackupTimes)
{
    struct {
        uint32_t flags;
        std::vector<std::pair<const char *, const char *>> al;
        int cover, snap, rollover;
    } cases[] = {
        {SSF_COVERSET, {{"*coverset", "x"}, {"*connected savesets", "a"}}, 1, 0, 0},
        {SSF_COVERSET, {{"*coverset", "x"}}, 0, 0, 0},
        {SSF_COVERSET,
         {{"*coverset", "x"}, {"*connected savesets", "a"}, {"*container set", "Yes"}},
         0,
         0,
         0},
        {SSF_SNAPSHOT, {{"*snapset", "s"}, {"*coverid", "c"}}, 0, 1, 0},
        {0, {{"*coverid", "c"}}, 0, 0, 1},
        {0, {{"*coverid", "c"}, {"*coverset child", "Yes"}}, 0, 0, 0},
    };
    // Leaving out the connected save sets or adding the container mark turns the cover result from
    // 1 to 0. A *coverid alone makes a rollover, but not together with the snapshot flag and
    // *snapset, nor with the *coverset child mark.
    for (auto &c : cases) {
        ss_t *s = mkss(1, "h", "n", 10, c.flags);
        for (auto &kv : c.al)
            attrlist_set(&s->ss_al, kv.first, kv.second);
        EXPECT_EQ(is_coverset(s), c.cover);
        EXPECT_EQ(is_snapset(s), c.snap);
        EXPECT_EQ(is_rollover_saveset(s), c.rollover);
        ss_free(s);
    }
    // The steps below build on one record, so their order matters. The save time 10 is used first,
    // then the backup start time 7 replaces it. Marked as a synthetic full, the record has no
    // usable time and t is reset to 0, although the 7 is still there. The anchor time 5 then
    // supplies the answer.
    ss_t *s = mkss(1, "h", "n", 10);
    time64_t t = -1;
    EXPECT_EQ(get_backup_time_from_ss(s, 1, &t), 1);
    EXPECT_EQ(t, 10);
    attrlist_set(&s->ss_al, "*backup start time", "7");
    EXPECT_EQ(get_backup_time_from_ss(s, 1, &t), 1);
    EXPECT_EQ(t, 7);
    attrlist_set(&s->ss_al, "*Synthetic full", "Yes");
    EXPECT_EQ(get_backup_time_from_ss(s, 1, &t), 0) << "a synthetic full without its anchor time";
    EXPECT_EQ(t, 0);
    attrlist_set(&s->ss_al, "*anchor save set time", "5");
    EXPECT_EQ(get_backup_time_from_ss(s, 0, &t), 1);
    EXPECT_EQ(t, 5);
    ss_free(s);
}

} // namespace
