// Deferred deletion of save sets against a loopback stand-in of the media
// database: ids are deleted in batches of 500 and on a flush, a failed batch
// keeps every id for the next call (nothing lost, nothing deleted twice), a
// flush repeats once after its wait, per-id failures of a batch that went
// through do not keep the queue, and a deduplicated save set is never
// queued.
#include "bxr/lib/media/mmdb_defer.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "tests/bxr/lib/media/mmdb_loopback.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using namespace mmdbloop;

std::mutex Lock;
std::vector<size_t> Batches;        // ids of every batch call, answered or not
std::map<std::string, int> Deleted; // id text -> times a successful batch named it
int FailCalls = 0;                  // the next FailCalls batch calls fail
std::string MissingId, RefusedId;   // ids a successful batch reports as failed
int Fetches = 0;                    // record reads (the dedup path)
std::vector<unsigned> Waits;

kpui_t ssid(int n)
{
    kpui_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = KPUI_TYPE_SAVESET;
    id.bytes[16] = (uint8_t)(n >> 8);
    id.bytes[17] = (uint8_t)n;
    id.bytes[19] = 1;
    return id;
}

std::string text(const kpui_t &id)
{
    char b[KPUI_STRING_SIZE];
    return kpui_to_string(&id, b, 1);
}

void serve(struct svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == MMDB_DELETE_SS_LST6_PROC) {
        MMDB_DELETE_SS_LST6_args a;
        if (!getargs<MMDB_DELETE_SS_LST6_args, xdr_MMDB_DELETE_SS_LST6_args>(xprt, &a)) return;
        ssid_rslt r;
        memset(&r, 0, sizeof r);
        ss_err_lst miss, refused;
        memset(&miss, 0, sizeof miss);
        memset(&refused, 0, sizeof refused);
        {
            std::lock_guard<std::mutex> g(Lock);
            size_t n = 0;
            for (ssid_lst *l = a.list; l != nullptr; l = l->next)
                n++;
            Batches.push_back(n);
            if (FailCalls > 0) {
                FailCalls--;
                r.status = MMDB_STATUS_FAILED;
                r.err.code = 85002;
                r.err.text = const_cast<char *>("database busy");
            } else {
                r.status = MMDB_STATUS_OK;
                for (ssid_lst *l = a.list; l != nullptr; l = l->next) {
                    std::string t = text(l->sl_ssid);
                    Deleted[t]++;
                    ss_err_lst *node = t == MissingId ? &miss : t == RefusedId ? &refused : nullptr;
                    if (node == nullptr) continue;
                    node->sel_ssid = l->sl_ssid;
                    node->sel_err.code = node == &miss ? 80004 : 85002;
                    node->sel_err.text = const_cast<char *>(node == &miss ? "not found" : "in use");
                }
                ss_err_lst **tail = &r.failed;
                for (ss_err_lst *node : {&miss, &refused})
                    if (node->sel_err.code != 0) {
                        *tail = node;
                        tail = &node->next;
                    }
            }
        }
        reply<ssid_rslt, xdr_ssid_rslt>(xprt, &r);
        freeargs<MMDB_DELETE_SS_LST6_args, xdr_MMDB_DELETE_SS_LST6_args>(xprt, &a);
        return;
    }
    if (rq->rq_proc == MMDB_FETCHSS_ID6_PROC) {
        MMDB_FETCHSS_ID6_args a;
        if (!getargs<MMDB_FETCHSS_ID6_args, xdr_MMDB_FETCHSS_ID6_args>(xprt, &a)) return;
        ss_t ss;
        memset(&ss, 0, sizeof ss);
        if (a.ssids.ssids_t_len > 0) ss.ss_ssid = a.ssids.ssids_t_val[0];
        attrlist_set(&ss.ss_al, "*De-duplication", "Yes");
        ss_lst node = {nullptr, &ss};
        ss_rslt r;
        memset(&r, 0, sizeof r);
        r.status = MMDB_STATUS_OK;
        r.ss_list = &node;
        {
            std::lock_guard<std::mutex> g(Lock);
            Fetches++;
        }
        reply<ss_rslt, xdr_ss_rslt>(xprt, &r);
        attrlist_free(ss.ss_al);
        freeargs<MMDB_FETCHSS_ID6_args, xdr_MMDB_FETCHSS_ID6_args>(xprt, &a);
        return;
    }
    __krzm_svcerr_noproc(xprt);
}

struct Defer : Fixture {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
        {
            // What an earlier case's stand-in saw and was told.
            std::lock_guard<std::mutex> g(Lock);
            Batches.clear();
            Deleted.clear();
            FailCalls = 0;
            MissingId.clear();
            RefusedId.clear();
            Fetches = 0;
            Waits.clear();
        }
        handler() = serve;
        defer_delete_set_wait([](unsigned s) { Waits.push_back(s); });
    }
    void TearDown() override
    {
        defer_delete_set_wait(nullptr);
        Fixture::TearDown();
    }
    static void queue(int from, int to)
    {
        for (int i = from; i < to; i++) {
            ss_t ss;
            memset(&ss, 0, sizeof ss);
            ss.ss_ssid = ssid(i);
            defer_delete_ss(&ss);
        }
    }
    static std::vector<size_t> batches()
    {
        std::lock_guard<std::mutex> g(Lock);
        return Batches;
    }
    // Every id of [0, n) deleted exactly once and no other.
    static void expect_each_once(int n)
    {
        std::lock_guard<std::mutex> g(Lock);
        EXPECT_EQ(Deleted.size(), (size_t)n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(Deleted[text(ssid(i))], 1) << i;
    }
};

TEST_F(Defer, BatchesOf500AndFlushes)
{
    queue(0, 499);
    EXPECT_TRUE(batches().empty()) << "499 make no call";
    EXPECT_EQ(defer_delete_count(), 499);
    queue(499, 500);
    EXPECT_EQ(batches(), (std::vector<size_t>{500}));
    EXPECT_EQ(defer_delete_count(), 0);
    defer_delete_ss(nullptr);
    EXPECT_EQ(batches().size(), 1u) << "an empty flush makes no call";
    queue(500, 503);
    defer_delete_ss(nullptr);
    EXPECT_EQ(batches(), (std::vector<size_t>{500, 3}));
    expect_each_once(503);
    EXPECT_TRUE(Waits.empty());
}

TEST_F(Defer, AFailedBatchKeepsEveryIdForTheNextCall)
{
    FailCalls = 1;
    queue(0, 500);
    EXPECT_EQ(batches(), (std::vector<size_t>{500}));
    EXPECT_EQ(defer_delete_count(), 500) << "nothing lost";
    queue(500, 501);
    EXPECT_EQ(batches(), (std::vector<size_t>{500, 501}));
    EXPECT_EQ(defer_delete_count(), 0);
    expect_each_once(501);

    // A flush repeats once after its wait; a second failure keeps the queue.
    FailCalls = 1;
    queue(501, 504);
    defer_delete_ss(nullptr);
    EXPECT_EQ(Waits, (std::vector<unsigned>{120}));
    EXPECT_EQ(defer_delete_count(), 0);
    FailCalls = 2;
    queue(504, 506);
    defer_delete_ss(nullptr);
    EXPECT_EQ(defer_delete_count(), 2);
    defer_delete_ss(nullptr);
    EXPECT_EQ(defer_delete_count(), 0);
    expect_each_once(506);
    EXPECT_EQ(batches(), (std::vector<size_t>{500, 501, 3, 3, 2, 2, 2}));
}

TEST_F(Defer, PerIdFailuresOfAnAnsweredBatchArePrintedNotKept)
{
    MissingId = text(ssid(1));
    RefusedId = text(ssid(2));
    queue(0, 3);
    kptest::tempdir dir;
    kptest::fdcapture cap(2, dir.path() + "/stderr");
    defer_delete_ss(nullptr);
    std::string err = cap.finish();
    EXPECT_EQ(defer_delete_count(), 0);
    EXPECT_NE(err.find("Unable to delete ssid"), std::string::npos) << err;
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    EXPECT_EQ(err.find("not found"), std::string::npos) << "a missing save set is only a debug line";
    MissingId.clear();
    RefusedId.clear();
}

TEST_F(Defer, ADeduplicatedSaveSetIsNeverQueued)
{
    queue(0, 10);
    ss_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_ssid = ssid(99);
    attrlist_set(&ss.ss_al, "*De-duplication", "Yes");
    defer_delete_ss(&ss);
    attrlist_free(ss.ss_al);
    EXPECT_EQ(defer_delete_count(), 10) << "the queue is left as it was";
    EXPECT_TRUE(batches().empty());
    EXPECT_EQ(Fetches, 1) << "deleted at once (here refused, its clean-up cannot be recorded)";
    {
        std::lock_guard<std::mutex> g(Lock);
        EXPECT_EQ(Deleted.count(text(ssid(99))), 0u);
    }
}

} // namespace
