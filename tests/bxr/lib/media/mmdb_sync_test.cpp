// Volume synchronisation and clone removal against a loopback stand-in that
// keeps save-set and volume records: after each run the records the
// stand-in holds are read back and compared (replica clones, dropped
// clones, id lists, written amounts), a failed store is retried on a fresh
// record, a phase whose every record fails makes the run fail, and the clone
// of a save set that lies in a pool is found from its volumes.
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_volsync.h"
#include "tests/bxr/lib/media/mmdb_loopback.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using namespace mmdbloop;

std::mutex Lock;
// The map owns its records: a store frees the record it replaces, and TearDown frees what is left.
std::map<int, ss_t *> Saves; // the stand-in's save-set records by their last id byte
std::map<int, vol_t *> Vols; // and its volumes
// serve takes one off for each save-set store it refuses; volume stores do not look at it.
int FailStores = 0;          // the next FailStores save-set stores fail
// SaveStores counts refused stores too. Rereads counts MMDB_FETCHSS_ID6_PROC requests but not the
// MMDB_FETCHCVR_ID6_PROC ones that the same code answers.
int SaveStores = 0, VolStores = 0, Rereads = 0;

kpui_t sid(uint8_t n)
{
    kpui_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = KPUI_TYPE_SAVESET;
    id.bytes[19] = n;
    return id;
}

kpui_t vid(uint8_t n)
{
    kpui_t id = sid(n);
    id.bytes[3] = KPUI_TYPE_VOLUME;
    return id;
}

// Each pair is a clone id and the number of the volume its single fragment lies on: {{1, 1}, {2,
// 2}} is clone 1 on volume 1 and clone 2 on volume 2. The caller owns the result until it hands it
// to keep().
ss_t *record(uint8_t id, uint64_t size, std::vector<std::pair<int64_t, uint8_t>> clones)
{
    ss_t *ss = (ss_t *)calloc(1, sizeof *ss);
    ss->ss_ssid = sid(id);
    ss->ss_size = size;
    for (auto &c : clones) {
        ssclone_t nc;
        memset(&nc, 0, sizeof nc);
        nc.ssc_cloneid = c.first;
        ssfrag_t f;
        memset(&f, 0, sizeof f);
        f.ssf_volid = vid(c.second);
        add_frag(&nc, &f, 1);
        add_clone(ss, &nc);
    }
    return ss;
}

// The name and pool are heap copies because the record ends its life in vol_free, either through
// the test or through the Vols map.
vol_t *volume(uint8_t id, const char *name, const char *pool, std::vector<int> ssids, uint64_t amount)
{
    vol_t *v = (vol_t *)calloc(1, sizeof *v);
    v->v_volid = vid(id);
    v->v_name = strdup(name);
    v->v_pool = strdup(pool);
    v->v_amount2 = amount;
    for (int s : ssids) {
        kpui_t k = sid((uint8_t)s);
        add_ssid_sorted(v, &k);
    }
    return v;
}

// Answers one request under Lock. Each case decodes its arguments, replies and then frees the
// arguments, so whatever the maps are to keep must be taken out of them before freeargs.
void serve(struct svc_req *rq, SVCXPRT *xprt)
{
    std::lock_guard<std::mutex> g(Lock);
    switch (rq->rq_proc) {
    case MMDB_FETCHCVR_ID6_PROC:
    case MMDB_FETCHSS_ID6_PROC: {
        MMDB_FETCHSS_ID6_args a;
        if (!getargs<MMDB_FETCHSS_ID6_args, xdr_MMDB_FETCHSS_ID6_args>(xprt, &a)) return;
        if (rq->rq_proc == MMDB_FETCHSS_ID6_PROC) Rereads++;
        // Sized once for all the ids asked for, because the list links point into this vector and
        // growing it would break them. An unknown id leaves its node unlinked: for ids 1, 9, 2
        // without a record 9, the first node links straight to the third.
        std::vector<ss_lst> nodes(a.ssids.ssids_t_len);
        ss_lst *head = nullptr, **tail = &head;
        for (uint32_t i = 0; i < a.ssids.ssids_t_len; i++) {
            auto it = Saves.find(a.ssids.ssids_t_val[i].bytes[19]);
            if (it == Saves.end()) continue;
            nodes[i] = {nullptr, it->second};
            *tail = &nodes[i];
            tail = &nodes[i].next;
        }
        ss_rslt r;
        memset(&r, 0, sizeof r);
        // A partly answered request still counts as OK; not found is reported when none of the ids
        // has a record.
        r.status = head != nullptr ? MMDB_STATUS_OK : MMDB_STATUS_NOTFOUND;
        r.ss_list = head;
        if (head == nullptr) r.err.code = 80004;
        reply<ss_rslt, xdr_ss_rslt>(xprt, &r);
        freeargs<MMDB_FETCHSS_ID6_args, xdr_MMDB_FETCHSS_ID6_args>(xprt, &a);
        return;
    }
    case MMDB_UPDATE_SS6_PROC: {
        MMDB_UPDATE_SS6_args a;
        if (!getargs<MMDB_UPDATE_SS6_args, xdr_MMDB_UPDATE_SS6_args>(xprt, &a)) return;
        SaveStores++;
        // A refused store leaves the kept record as it was, and freeargs below drops the one that
        // was sent.
        if (FailStores > 0) {
            FailStores--;
            status(xprt, 85002, "record changed meanwhile");
        } else {
            int k = a.ss->ss_ssid.bytes[19];
            // A store replaces the whole record, so the old one is freed before the decoded one
            // takes its place.
            ss_free(Saves[k]);
            Saves[k] = a.ss;
            // The map owns the decoded record now; without this freeargs would free it under the
            // map.
            a.ss = nullptr;
            status(xprt, 0);
        }
        freeargs<MMDB_UPDATE_SS6_args, xdr_MMDB_UPDATE_SS6_args>(xprt, &a);
        return;
    }
    case MMDB_FETCHVOL_ID6_PROC: {
        MMDB_FETCHVOL_ID6_args a;
        if (!getargs<MMDB_FETCHVOL_ID6_args, xdr_MMDB_FETCHVOL_ID6_args>(xprt, &a)) return;
        // A request without an id looks up -1, which no test uses as a volume number, so it gets
        // the not-found answer.
        auto it = Vols.find(a.volid != nullptr ? a.volid->bytes[19] : -1);
        // A one-element list on the stack that lends the map's record to the reply; it needs no
        // freeing.
        vol_lst node = {nullptr, it != Vols.end() ? it->second : nullptr};
        vol_rslt r;
        memset(&r, 0, sizeof r);
        r.status = node.vol != nullptr ? MMDB_STATUS_OK : MMDB_STATUS_NOTFOUND;
        r.vol_list = node.vol != nullptr ? &node : nullptr;
        if (node.vol == nullptr) r.err.code = 80005;
        reply<vol_rslt, xdr_vol_rslt>(xprt, &r);
        freeargs<MMDB_FETCHVOL_ID6_args, xdr_MMDB_FETCHVOL_ID6_args>(xprt, &a);
        return;
    }
    case MMDB_UPDATE_VOLUME6_PROC: {
        MMDB_UPDATE_VOLUME6_args a;
        if (!getargs<MMDB_UPDATE_VOLUME6_args, xdr_MMDB_UPDATE_VOLUME6_args>(xprt, &a)) return;
        VolStores++;
        int k = a.vol->v_volid.bytes[19];
        vol_free(Vols[k]);
        Vols[k] = a.vol;
        // As for save sets, the record has passed to the map and must be out of reach of freeargs.
        a.vol = nullptr;
        status(xprt, 0);
        freeargs<MMDB_UPDATE_VOLUME6_args, xdr_MMDB_UPDATE_VOLUME6_args>(xprt, &a);
        return;
    }
    default:
        __krzm_svcerr_noproc(xprt);
    }
}

struct Sync : Fixture {
    void SetUp() override
    {
        // A fatal failure in the base fixture ends SetUp here, before the handler is installed.
        ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
        {
            // The counts of an earlier case's stand-in.
            std::lock_guard<std::mutex> g(Lock);
            FailStores = 0;
            SaveStores = VolStores = Rereads = 0;
        }
        handler() = serve;
        // The replacement wait returns at once, so retries in these cases cost no real time.
        mdb_sync_set_wait([](unsigned) {});
    }
    void TearDown() override
    {
        // The base fixture is torn down first, as the loops below free the records without taking
        // Lock.
        Fixture::TearDown();
        mdb_sync_set_wait(nullptr);
        for (auto &s : Saves)
            ss_free(s.second);
        for (auto &v : Vols)
            vol_free(v.second);
        Saves.clear();
        Vols.clear();
    }
    // Hands the record over to the map without taking Lock, so it belongs before the run that
    // sends the first request.
    void keep(ss_t *ss) { Saves[ss->ss_ssid.bytes[19]] = ss; }
    // The clone ids the stand-in's record of save set n has on volume v.
    std::vector<int64_t> clones_on(int n, uint8_t v)
    {
        std::lock_guard<std::mutex> g(Lock);
        std::vector<int64_t> r;
        // Indexing adds a null entry when there is no such record, which is why the loop tests ss;
        // the result is then empty.
        ss_t *ss = Saves[n];
        kpui_t id = vid(v);
        for (uint32_t i = 0; ss != nullptr && i < ss->ss_clones.ss_clones_len; i++)
            if (clone_has_vol(&ss->ss_clones.ss_clones_val[i], &id))
                r.push_back(ss->ss_clones.ss_clones_val[i].ssc_cloneid);
        return r;
    }
    // Gives the ids in their stored order, so a comparison checks the order of the list as well as
    // its members.
    std::vector<int> ids(uint8_t v)
    {
        std::lock_guard<std::mutex> g(Lock);
        std::vector<int> r;
        vol_t *vol = Vols[v];
        for (uint32_t i = 0; vol != nullptr && i < vol->v_ssids.ssids_t_len; i++)
            r.push_back(vol->v_ssids.ssids_t_val[i].bytes[19]);
        return r;
    }
};

TEST_F(Sync, IncrementalAddsReplicaClonesAndKeepsWhatOnlyTheDestinationHas)
{
    // 1 and 2 lie on volume 1; 3 already has its clone on volume 2, 4 only on volume 2.
    keep(record(1, 1, {{1, 1}}));
    keep(record(2, 1024, {{1, 1}}));
    keep(record(3, 1, {{1, 1}, {2, 2}}));
    keep(record(4, 5000, {{1, 2}}));
    vol_t *src = volume(1, "src", "Default", {1, 2, 3}, 7);
    vol_t *dst = volume(2, "dst", "Clone", {4}, 100);
    ASSERT_EQ(mdb_sync_volumes(src, dst, nullptr, nullptr, kp_time(nullptr) + 86400), nullptr);
    EXPECT_EQ(clones_on(1, 2), (std::vector<int64_t>{2}));
    EXPECT_EQ(clones_on(2, 2), (std::vector<int64_t>{2}));
    EXPECT_EQ(clones_on(3, 2), (std::vector<int64_t>{2})) << "never a second replica";
    EXPECT_EQ(clones_on(1, 1), (std::vector<int64_t>{1})) << "the source clone stays";
    // Vols starts out empty in this case, so the list read here is the one the run stored, not the
    // dst object passed in.
    EXPECT_EQ(ids(2), (std::vector<int>{1, 2, 3, 4}));
    {
        std::lock_guard<std::mutex> g(Lock);
        // 1 + 1024 + 1 bytes (3 already there counts too): 1026 bytes, two kilobytes rounded up.
        EXPECT_EQ(Vols[2]->v_amount2, 102u);
        // Save sets 1 and 2 get a replica. Save set 3 has one already and 4 is not on the source,
        // so neither is written.
        EXPECT_EQ(SaveStores, 2) << "only records that got a clone are stored";
        int64_t t;
        int32_t off;
        EXPECT_EQ(get_clone_expiry_offset(Saves[1], 2, CLONE_RETENTION_ATTR, &t, &off), 1)
            << "the replica's retention is recorded";
    }
    vol_free(src);
    vol_free(dst);
}

TEST_F(Sync, ASecondPairGetsItsOwnReplicas)
{
    // Save set 1 has its clones on both sources; 2 lacks one on the second source.
    keep(record(1, 2048, {{1, 1}, {5, 3}}));
    keep(record(2, 1, {{1, 1}}));
    vol_t *src = volume(1, "src", "Default", {1, 2}, 0);
    vol_t *dst = volume(2, "dst", "Clone", {}, 10);
    vol_t *src2 = volume(3, "src2", "Default", {1}, 0);
    vol_t *dst2 = volume(4, "dst2", "Clone", {}, 20);
    ASSERT_EQ(mdb_sync_volumes(src, dst, src2, dst2, kp_time(nullptr) + 60), nullptr);
    EXPECT_EQ(clones_on(1, 2), (std::vector<int64_t>{2}));
    EXPECT_EQ(clones_on(1, 4), (std::vector<int64_t>{1})) << "one below the first replica's id";
    EXPECT_EQ(clones_on(2, 2), (std::vector<int64_t>{2}));
    // Save set 2 has no clone on volume 3, the second source, so the second destination gets none
    // either.
    EXPECT_TRUE(clones_on(2, 4).empty());
    EXPECT_EQ(ids(4), (std::vector<int>{1}));
    std::lock_guard<std::mutex> g(Lock);
    // 2048 + 1 bytes round up to 3 kilobytes, and 10 + 3 is 13.
    EXPECT_EQ(Vols[2]->v_amount2, 13u) << "2049 bytes";
    // 20 + 3 is 23, although save set 1 alone, with its 2048 bytes, was replicated to this volume.
    EXPECT_EQ(Vols[4]->v_amount2, 23u) << "the same kilobytes as the first destination";
    vol_free(src);
    vol_free(dst);
    vol_free(src2);
    vol_free(dst2);
}

TEST_F(Sync, FullSyncOfAnEmptySourceEmptiesTheDestination)
{
    keep(record(1, 10, {{1, 1}, {2, 2}}));
    keep(record(2, 10, {{1, 2}}));
    vol_t *src = volume(1, "src", "Default", {}, 0);
    vol_t *dst = volume(2, "dst", "Clone", {1, 2}, 55);
    // The last argument is 0 here instead of a time ahead. The destination then loses what the
    // source lacks, where the incremental case kept save set 4.
    ASSERT_EQ(mdb_sync_volumes(src, dst, nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(ids(2).empty());
    EXPECT_TRUE(clones_on(1, 2).empty());
    // This was the only clone of save set 2; having no other copy does not keep it.
    EXPECT_TRUE(clones_on(2, 2).empty());
    EXPECT_EQ(clones_on(1, 1), (std::vector<int64_t>{1}));
    std::lock_guard<std::mutex> g(Lock);
    EXPECT_EQ(Vols[2]->v_amount2, 0u) << "the source's amount";
    vol_free(src);
    vol_free(dst);
}

TEST_F(Sync, AFailedStoreIsRetriedOnAFreshRecordAndAllFailedIsAFailure)
{
    keep(record(1, 1, {{1, 1}}));
    keep(record(2, 1, {{1, 1}}));
    vol_t *src = volume(1, "src", "Default", {1, 2}, 0);
    vol_t *dst = volume(2, "dst", "Clone", {}, 0);
    FailStores = 1;
    ASSERT_EQ(mdb_sync_volumes(src, dst, nullptr, nullptr, kp_time(nullptr) + 60), nullptr);
    EXPECT_EQ(clones_on(1, 2), (std::vector<int64_t>{2}));
    EXPECT_EQ(clones_on(2, 2), (std::vector<int64_t>{2}));
    // One refused store costs one full fetch, for the record that failed; the other save set is
    // not fetched again.
    EXPECT_EQ(Rereads, 1);
    {
        std::lock_guard<std::mutex> g(Lock);
        EXPECT_EQ(Vols[2]->v_amount2, 1u) << "2 bytes, each record counted once";
    }

    vol_t *dst3 = volume(3, "dst3", "Clone", {}, 0);
    // Far more refusals than two save sets should use up, so each retry is refused as well.
    FailStores = 100;
    // The first run has already stored volume 2, so the count is compared with its value at this
    // point and not with zero.
    int before = VolStores;
    errinfo *e = mdb_sync_volumes(src, dst3, nullptr, nullptr, kp_time(nullptr) + 60);
    ASSERT_NE(e, nullptr) << "no record could be stored";
    EXPECT_EQ((int)e->stx.msgnum, 66458);
    err_free(e);
    EXPECT_EQ(VolStores, before) << "the volume is not stored";
    EXPECT_TRUE(clones_on(1, 3).empty());
    FailStores = 0;
    vol_free(src);
    vol_free(dst);
    vol_free(dst3);
}

TEST_F(Sync, NothingToDoIsSuccessWithoutStores)
{
    // No save-set records are kept in this case: equal id lists and equal amounts are enough for
    // the run to succeed.
    vol_t *src = volume(1, "src", "Default", {1}, 3);
    vol_t *dst = volume(2, "dst", "Clone", {1}, 3);
    ASSERT_EQ(mdb_sync_volumes(src, dst, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(VolStores, 0);
    // A missing source is reported as an error, not taken for an empty one that would clear the
    // destination.
    errinfo *e = mdb_sync_volumes(nullptr, dst, nullptr, nullptr, 0);
    ASSERT_NE(e, nullptr);
    err_free(e);
    vol_free(src);
    vol_free(dst);
}

TEST_F(Sync, DeleteCloneTakesTheSaveSetOffItsVolumes)
{
    {
        // The volumes go straight into the map, and the block ends before delete_clone so that
        // serve can take Lock.
        std::lock_guard<std::mutex> g(Lock);
        Vols[1] = volume(1, "one", "Default", {1, 2}, 0);
        Vols[2] = volume(2, "two", "Clone", {1}, 0);
    }
    ss_t *ss = record(1, 1, {{1, 1}, {2, 2}});
    // The clone is passed as a pointer into the record's own array, which the call shortens, so
    // the pointer must not be used afterwards. Clone 1 stays as the first element.
    delete_clone(ss, &ss->ss_clones.ss_clones_val[1]);
    EXPECT_EQ(ss->ss_clones.ss_clones_len, 1u);
    EXPECT_TRUE(ids(2).empty());
    EXPECT_EQ(ids(1), (std::vector<int>{1, 2}));

    char *pool = nullptr;
    // The pool comes from volume 1, where the remaining clone has its fragment. The string belongs
    // to the caller.
    ASSERT_EQ(clnt_get_clone_pool(&ss->ss_clones.ss_clones_val[0], &pool), nullptr);
    EXPECT_STREQ(pool, "Default");
    free(pool);
    ss_free(ss);
}

TEST_F(Sync, TheCloneInAPoolIsFoundFromItsVolumes)
{
    {
        std::lock_guard<std::mutex> g(Lock);
        Vols[1] = volume(1, "one", "Default", {1}, 0);
        Vols[2] = volume(2, "two", "Clone", {1}, 0);
    }
    // Clone 7 lies on volume 1 in pool Default and clone 8 on volume 2 in pool Clone, so asking
    // for Clone must give 8.
    ss_t *ss = record(1, 1, {{7, 1}, {8, 2}});
    int64_t id = 0;
    ASSERT_EQ(get_pool_cloneid("client", "127.0.0.1", -1, "Clone", ss, nullptr, &id), nullptr);
    EXPECT_EQ(id, 8);
    errinfo *e = get_pool_cloneid("client", "127.0.0.1", -1, "Other", ss, nullptr, &id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((int)e->stx.msgnum, 83000);
    // The id still held 8 from the call before; a failed search sets it to 0 so that an old result
    // is not mistaken for a match.
    EXPECT_EQ(id, 0);
    err_free(e);
    ss_free(ss);
}

} // namespace
