// Each test runs in a process of its own (also when the whole program runs),
// so every test starts the memory manager in the mode it needs.
#include "quillet/base/memman.h"
#include "quillet/base/pagealloc.h"
#include "quillet/base/chunkalloc.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdint.h>
#include <string.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Runs the memory manager in each of its modes and judges it from outside. Blocks come from the
// pool through getspace, from the heap through safemalloc or from mappings through safemmap, and
// the caller repeats the class name, size or array form on release where the call asks for it.
// Results are read from reused addresses, from the counters of classstats and areastats, from
// captured standard error and from the report alloc.out. These enumerators are the area numbers
// passed to areastats. The mode is fixed by init, so most tests call it before they allocate; a
// few allocate first on purpose.
enum { HEAP, POOL, MAPPOOL, MAP, STACK, ALLAREAS, TOTAL };

// Returns an empty text when the file cannot be opened, so a missing report shows up as a failed
// search in the caller.
std::string readfile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- pools ----

TEST(MemmanPoolTest, RequestsShareABlockExactlyWhenTheyRoundToTheSameClass)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(0, "unit");
    // The rows fit class steps that widen with size: 8 bytes at the small end, 32 between 129 and
    // 256, and 32768 near the top, where 196609 and 229376 meet in one class.
    struct row {
        size_t first, second;
        bool same;
    } rows[] = {
        {0, 8, true},     {1, 8, true},      {8, 9, false},          {33, 40, true},
        {41, 48, true},   {129, 160, true},  {161, 192, true},       {193, 224, true},
        {225, 256, true}, {256, 257, false}, {262000, 262144, true}, {196609, 229376, true},
    };
    for (const row &r : rows) {
        void *p = memman::getspace(r.first, "sizes");
        memman::freespace(p, r.first, "sizes");
        // A block just released is the first handed out again for its class, so getting the same
        // address back shows that both sizes round to one class.
        void *q = memman::getspace(r.second, "sizes");
        EXPECT_EQ(p == q, r.same) << r.first << " then " << r.second;
        memman::freespace(q, r.second, "sizes");
    }
}

TEST(MemmanPoolTest, OnlyRequestsAbove256KiBLeaveThePool)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::STATS, "unit");
    uint64_t before = memman::areastats(TOTAL)->curbyte; // the manager's own locks
    void *a = memman::getspace(262144, "biggest");
    void *b = memman::getspace(262145, "beyond");
    ASSERT_NE(memman::classstats("biggest", true), nullptr);
    // The flag picks the table: true looks up the pool entry of a class name, false its heap
    // entry. A request of exactly 262144 bytes leaves no heap entry.
    EXPECT_EQ(memman::classstats("biggest", false), nullptr);
    ASSERT_NE(memman::classstats("beyond", false), nullptr); // a heap entry
    // 262145 is rounded up to the next multiple of 8, which is 262152.
    EXPECT_EQ(memman::classstats("beyond", false)->curbyte, 262152u);
    memman::freespace(a, 262144, "biggest");
    memman::freespace(b, 262145, "beyond");
    EXPECT_EQ(memman::classstats("beyond", false)->curbyte, 0u);
    EXPECT_EQ(memman::classstats("biggest", true)->curbyte, 0u);
    EXPECT_EQ(memman::areastats(TOTAL)->curbyte, before);
}

TEST(MemmanPoolTest, BlocksCarvedBeforeInitAreNeverRecycled)
{
    if (!kptest::in_fresh_process()) return;
    void *early = memman::getspace(24, "early");
    memman::init(0, "unit");
    memman::freespace(early, 24, "early");
    void *later = memman::getspace(24, "early");
    EXPECT_NE(later, early);
    memman::freespace(later, 24, "early");
    // This block was carved after init, so it is recycled as usual, in contrast to the early one.
    EXPECT_EQ(memman::getspace(24, "early"), later);
}

// Before init a pool block that is freed is dropped, but a block above the
// largest class is an ordinary heap block and goes back to the heap, and
// every chunk carved stays owned by the manager: the leak checker finds
// nothing lost even after several chunks.
TEST(MemmanPoolTest, BlocksFreedBeforeInitLoseNoMemory)
{
    if (!kptest::in_fresh_process()) return;
    std::vector<void *> early;
    for (int i = 0; i < 40; i++) { // about 9 MiB: three chunks
        // 200000 bytes fall in the class of 229376, so the 40 blocks take 9175040 bytes of pool.
        early.push_back(memman::getspace(200000, "early"));
        memset(early.back(), 0x11, 200000);
    }
    // A set keeps each address once, so equal sizes mean that no block was handed out twice.
    std::set<void *> distinct(early.begin(), early.end());
    EXPECT_EQ(distinct.size(), early.size());
    for (void *p : early)
        memman::freespace(p, 200000, "early");
    for (int i = 0; i < 3; i++) {
        void *big = memman::getspace(300000, "early");
        memset(big, 0x22, 300000);
        memman::freespace(big, 300000, "early");
    }
#if defined(__SANITIZE_ADDRESS__)
    // The check returns nonzero if it finds lost memory. It exists in builds with the address
    // sanitizer, hence the condition around it.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(MemmanPoolTest, SizedBlocksRememberTheirSize)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(0, "unit");
    struct row {
        // The usable size is the request rounded up to 8, with 0 staying 0. The block carries this
        // size itself, so freespace_sized needs no size from the caller.
        size_t request, usable;
    } rows[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {100, 104}, {300000, 300000}};
    for (const row &r : rows) {
        void *p = memman::getspace_sized(r.request, "sized");
        EXPECT_EQ(memman::sizeof_sized(p), r.usable) << r.request;
        memset(p, 0x5a, r.request);
        memman::freespace_sized(p, "sized");
    }
}

TEST(MemmanPoolTest, ManyThreadsGetAndFreeWithoutSharingABlock)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(0, "unit");
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            std::vector<std::pair<unsigned char *, size_t>> mine;
            for (int i = 0; i < 4000; i++) {
                // Sizes run from 8 to 607 bytes, and the thread number shifts the sequence so that
                // threads ask for different sizes at the same step.
                size_t size = 8 + (size_t)((i * 37 + t * 11) % 600);
                auto *p = static_cast<unsigned char *>(memman::getspace(size, "churn"));
                // Each thread fills its blocks with its own nonzero number. If two threads held
                // one block, one of them would later read the other's number.
                memset(p, t + 1, size);
                mine.push_back({p, size});
                // Sixteen blocks stay live per thread while older ones are checked and released,
                // so gets and frees of many classes overlap between threads.
                if (mine.size() > 16) {
                    auto [q, n] = mine.front();
                    mine.erase(mine.begin());
                    for (size_t k = 0; k < n; k++)
                        if (q[k] != t + 1) {
                            damaged++;
                            break;
                        }
                    memman::freespace(q, n, "churn");
                }
            }
            for (auto [q, n] : mine)
                memman::freespace(q, n, "churn");
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(damaged.load(), 0);
}

TEST(MemmanPoolTest, StatsModeCountsPoolBlocksByClass)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::STATS, "unit");
    uint64_t before = memman::areastats(TOTAL)->curbyte;
    void *a = memman::getspace(20, "widget");
    void *b = memman::getspace(20, "widget");
    // The pointer stays good and shows live figures: the checks after the releases read the
    // changed values through it without another lookup.
    const allocstats *s = memman::classstats("widget", true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->curbyte, 48u); // 20 rounds to 24
    EXPECT_EQ(s->newcall, 2.0);
    memman::freespace(a, 20, "widget");
    memman::freespace(b, 20, "widget");
    EXPECT_EQ(s->curbyte, 0u);
    EXPECT_EQ(s->frecall, 2.0);
    // The maximum keeps the highest level reached, 48, after the current count has gone back to 0.
    EXPECT_EQ(s->maxbyte, 48u);
    EXPECT_EQ(memman::areastats(TOTAL)->curbyte, before);
}

// A thread's cached free blocks count as free in the report while it runs
// and go back to the shared pool when it ends: others take them from there
// without carving new ones.
TEST(MemmanPoolTest, ThreadCachesCountAsFreeAndReturnWhenTheThreadEnds)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::STATS, "unit");
    memman::setreportfolder(dir.path().c_str());
    // Carved and free blocks of the 1024-byte class in the latest report.
    auto row = [&dir]() {
        std::string report = readfile(dir.file("alloc.out"));
        // Reports are appended to one file, so the last match belongs to the latest report. If the
        // row is missing, both counts stay -1 and the comparisons with n fail.
        size_t at = report.rfind("\n  1024 ");
        int carved = -1, free = -1;
        if (at != std::string::npos) sscanf(report.c_str() + at, " 1024 %d %d", &carved, &free);
        return std::make_pair(carved, free);
    };
    const int n = 200;
    std::mutex m;
    std::condition_variable cv;
    bool freed = false, done = false;
    std::thread worker([&] {
        std::vector<void *> mine;
        // 1000 bytes round up to the class of 1024, the row that is read from the report.
        for (int i = 0; i < n; i++) mine.push_back(memman::getspace(1000, "cached"));
        for (void *p : mine) memman::freespace(p, 1000, "cached");
        std::unique_lock<std::mutex> lock(m);
        freed = true;
        cv.notify_all();
        // The worker must stay alive while the report is taken, because its cache goes back to the
        // pool when it ends.
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return freed; });
    }
    memman::allocreport(false);
    auto [carved, free] = row();
    EXPECT_GE(carved, n);
    EXPECT_EQ(free, carved) << "blocks the live thread holds free are free";
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    }
    worker.join();
    std::vector<void *> again;
    // Asking for exactly as many blocks as were carved empties the pool. Had the ended thread kept
    // even one, another would have to be carved and the count would rise.
    for (int i = 0; i < carved; i++) again.push_back(memman::getspace(1000, "cached"));
    memman::allocreport(false);
    auto [carvedafter, freeafter] = row();
    EXPECT_EQ(carvedafter, carved) << "the ended thread's blocks were reused";
    EXPECT_EQ(freeafter, 0);
    for (void *p : again) memman::freespace(p, 1000, "cached");
}

// Blocks one thread gets and another frees travel back through the shared
// lists a cache's half at a time: each comes back once and whole, and the
// pool reuses them rather than carving more.
TEST(MemmanPoolTest, BlocksFreedByAnotherThreadComeBackOnceAndAreReused)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::STATS, "unit");
    memman::setreportfolder(dir.path().c_str());
    const int batch = 64, rounds = 200;
    std::mutex m;
    std::condition_variable cv;
    std::vector<unsigned char *> handed;
    bool full = false, stop = false;
    int damaged = 0, repeated = 0;
    std::thread freer([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return full || stop; });
            // A full batch is looked at before the wish to stop, so the thread leaves only when no
            // batch is waiting.
            if (!full) return;
            for (unsigned char *p : handed) {
                for (int k = 0; k < 1000; k++)
                    if (p[k] != (unsigned char)(reinterpret_cast<uintptr_t>(p) >> 4)) {
                        damaged++;
                        break;
                    }
                memman::freespace(p, 1000, "handed");
            }
            handed.clear();
            full = false;
            cv.notify_all();
        }
    });
    for (int r = 0; r < rounds; r++) {
        // The set is new in each round, because getting an address again in a later round is the
        // reuse wanted here. A repeat within one round would mean two live owners.
        std::set<unsigned char *> seen;
        std::vector<unsigned char *> mine;
        for (int i = 0; i < batch; i++) {
            auto *p = static_cast<unsigned char *>(memman::getspace(1000, "handed"));
            if (!seen.insert(p).second) repeated++;
            // The fill byte is derived from the block's own address, so the other thread can check
            // the contents without being told what to expect.
            memset(p, (unsigned char)(reinterpret_cast<uintptr_t>(p) >> 4), 1000);
            mine.push_back(p);
        }
        std::unique_lock<std::mutex> lock(m);
        handed = mine;
        full = true;
        cv.notify_all();
        // Waiting until the batch is released keeps at most 64 blocks in use at a time.
        cv.wait(lock, [&] { return !full; });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
        cv.notify_all();
    }
    freer.join();
    EXPECT_EQ(damaged, 0) << "a block changed while it was handed over";
    EXPECT_EQ(repeated, 0) << "a block was handed out twice at once";
    memman::allocreport(false);
    std::string report = readfile(dir.file("alloc.out"));
    size_t at = report.rfind("\n  1024 ");
    ASSERT_NE(at, std::string::npos);
    int carved = -1, free = -1;
    ASSERT_EQ(sscanf(report.c_str() + at, " 1024 %d %d", &carved, &free), 2);
    EXPECT_EQ(free, carved) << "every block is free again";
    // The 200 rounds ask for 12800 blocks in all. At most 256 may be carved, which leaves room for
    // blocks resting in the caches of the two threads.
    EXPECT_LE(carved, 4 * batch) << "freed blocks were reused, not carved again";
}

// ---- heap blocks ----

TEST(MemmanHeapTest, StatsModeTracksHeapBlocksAndRestoresTheTotals)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::STATS, "unit");
    uint64_t before = memman::inusebytes();
    void *p = memman::safemalloc(100, "gadget", false);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // 100 bytes are counted as 104, the next multiple of 8, and the address is still aligned to
    // 16.
    EXPECT_EQ(memman::classstats("gadget", false)->curbyte, 104u);
    EXPECT_EQ(memman::areastats(HEAP)->curbyte, 104u);
    EXPECT_EQ(memman::inusebytes(), before + 104u);
    memman::free(p, false);
    EXPECT_EQ(memman::inusebytes(), before);
    // The release does not lower this figure, it records the peak.
    EXPECT_EQ(memman::maxbytes(), before + 104u);
    EXPECT_EQ(memman::classstats("gadget", false)->frecall, 1.0);
}

TEST(MemmanHeapTest, WithoutAModeNothingIsCounted)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(0, "unit");
    void *p = memman::safemalloc(100, "gadget", false);
    memman::free(p, false);
    // With mode 0 the block itself works as usual, but there is no total, no class entry and no
    // class name for the thread.
    EXPECT_EQ(memman::maxbytes(), 0u);
    EXPECT_EQ(memman::classstats("gadget", false), nullptr);
    EXPECT_EQ(memman::setclassname("x"), nullptr);
}

TEST(MemmanHeapTest, MismatchedArrayFormIsReportedAndStillReleased)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::STATS, "unit");
    uint64_t before = memman::inusebytes();
    void *p = memman::safemalloc(10, "[]", true);
    kptest::stderrcapture err(dir.file("err"));
    // The block was taken in array form and is released in the single form. The message gives the
    // form at allocation first, then the one at release, hence "1 0", and the bytes are still
    // taken off the totals.
    memman::free(p, false);
    std::string out = err.finish();
    EXPECT_NE(out.find("delete has different arrayness 1 0"), std::string::npos) << out;
    EXPECT_EQ(memman::inusebytes(), before);
}

TEST(MemmanHeapTest, TaggedBlockReleasedAfterShutdownIsALateDeallocation)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::STATS, "unit");
    memman::setreportfolder(dir.path().c_str());
    void *p = memman::safemalloc(40, "late", false);
    // The capture starts before shutdown, since the message about the late release goes to
    // standard error.
    kptest::stderrcapture err(dir.file("err"));
    memman::shutdown();
    memman::free(p, false);
    std::string out = err.finish();
    EXPECT_NE(out.find("late deallocation"), std::string::npos) << out;
}

TEST(MemmanHeapTest, TriggerFiresAtMostCountTimesAboveItsValue)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::STATS, "unit");
    kptest::stderrcapture err(dir.file("err"));
    EXPECT_EQ(memman::set_trigger("trig", false, 2, 100), 0u);
    std::vector<void *> blocks;
    // The class grows by 64 bytes a step. 64 is not above 100; 128 and 192 are, and use up the two
    // firings; 256 and 320 then pass in silence.
    for (int i = 0; i < 5; i++)
        blocks.push_back(memman::safemalloc(64, "trig", false));
    for (void *p : blocks)
        memman::free(p, false);
    std::string out = err.finish();
    EXPECT_NE(out.find("allocstats::set_trigger"), std::string::npos);
    EXPECT_EQ(kptest::countof(out, "allocstats::alloc DB:"), 2) << out;
    EXPECT_NE(out.find("remainingtriggers:1 inusebytes:128 > triggervalue:100"), std::string::npos) << out;
    EXPECT_NE(out.find("remainingtriggers:0 inusebytes:192 > triggervalue:100"), std::string::npos) << out;
}

TEST(MemmanHeapTest, LimitedWriterStopsAfter101Messages)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::STATS, "unit");
    kptest::stderrcapture err(dir.file("err"));
    // Each turn takes an array block and releases it in the single form, which gives one message.
    // Of 120 messages 101 get through.
    for (int i = 0; i < 120; i++)
        memman::free(memman::safemalloc(8, "x", true), false);
    EXPECT_EQ(kptest::countof(err.finish(), "delete has different arrayness"), 101);
}

TEST(MemmanHeapTest, GlobalNewNeverReturnsNull)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(0, "unit");
    EXPECT_THROW(memman::globalnew(SIZE_MAX / 2, false), std::bad_alloc);
    EXPECT_THROW(memman::globalnew(SIZE_MAX, true), std::bad_alloc);
    // A request for zero bytes must give a real address too, and the last line shows that
    // releasing null is accepted.
    void *p = memman::globalnew(0, false);
    EXPECT_NE(p, nullptr);
    memman::globaldelete(p, false);
    memman::globaldelete(nullptr, true);
}

TEST(MemmanHeapTest, HugeRequestsFailInsteadOfWrappingInEveryMode)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::CHECK, "unit");
    // Rounding SIZE_MAX - 3 up to a multiple of 8 would wrap to 0 and yield a tiny block. The
    // request has to be refused before that, and here by null rather than by an exception.
    EXPECT_EQ(memman::lowmem_safemalloc(SIZE_MAX - 3, "huge", false), nullptr);
    EXPECT_EQ(memman::lowmem_getspace(SIZE_MAX - 3, "huge"), nullptr);
    EXPECT_EQ(memman::getspace_sized(SIZE_MAX - 3, "huge"), nullptr);
}

TEST(MemmanHeapTest, ReallocKeepsContentsAndNeverShrinksWhileTracking)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::STATS, "unit");
    auto *p = static_cast<char *>(memman::safemalloc(16, "grow", false));
    strcpy(p, "fifteen chars..");
    // saferealloc is told the old size. Going from 16 to 8 while tracking returns the same block
    // untouched; going to 4000 may move it and must carry over all 16 bytes, the terminator
    // included.
    EXPECT_EQ(memman::saferealloc(p, 16, 8, "grow", false), p);
    auto *q = static_cast<char *>(memman::saferealloc(p, 16, 4000, "grow", false));
    EXPECT_STREQ(q, "fifteen chars..");
    // Only the new size is counted, so the old 16 bytes were taken off when the block grew.
    EXPECT_EQ(memman::classstats("grow", false)->curbyte, 4000u);
    memman::free(q, false);
    char *s = memman::strdup("copy");
    EXPECT_STREQ(s, "copy");
    // Four letters and the terminator make 5 bytes, counted as 8. The copy is an array block, so
    // it is released with true.
    EXPECT_EQ(memman::classstats("strdup", false)->curbyte, 8u);
    memman::free(s, true);
}

TEST(MemmanHeapTest, AllocationsWithoutANameUseTheThreadsClassName)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::STATS, "unit");
    // setclassname returns the name that was set before, and at first there is none.
    EXPECT_EQ(memman::setclassname("current"), nullptr);
    // The names "[]" and "" both count as no name. The thread's name then stands in, or UNKNOWN
    // once it has been cleared.
    void *p = memman::safemalloc(24, "[]", true);
    EXPECT_EQ(memman::classstats("current", false)->curbyte, 24u);
    EXPECT_STREQ(memman::setclassname(nullptr), "current");
    void *q = memman::safemalloc(24, "", false);
    EXPECT_EQ(memman::classstats("UNKNOWN", false)->curbyte, 24u);
    memman::free(p, true);
    memman::free(q, false);
}

TEST(MemmanHeapTest, ThreadStacksAreCountedWithTheirGuardPage)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::STATS, "unit");
    uint64_t areas = memman::areastats(ALLAREAS)->curbyte; // the pool chunk
    memman::threadstack_alloc(65536);
    // A stack of size 0 counts as a call but adds no bytes, not even a guard page, so the area
    // shows 65536 + 4096 from the first stack alone.
    memman::threadstack_alloc(0);
    EXPECT_EQ(memman::areastats(STACK)->curbyte, 65536u + 4096u);
    EXPECT_EQ(memman::areastats(STACK)->newcall, 2.0);
    memman::threadstack_free(65536);
    EXPECT_EQ(memman::areastats(STACK)->curbyte, 0u);
    EXPECT_EQ(memman::areastats(ALLAREAS)->curbyte, areas);
}

// ---- guarded blocks and the report ----

TEST(MemmanCheckTest, ReportShowsLeaksWithStackAndWritesAfterRelease)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::CHECK, "checkrun");
    memman::setreportfolder(dir.path().c_str());
    auto *leak = static_cast<char *>(memman::safemalloc(32, "leaky", false));
    // The text serves as a mark: the report prints the contents of a leaked block below its class
    // name.
    strcpy(leak, "still here");
    auto *victim = static_cast<char *>(memman::safemalloc(16, "victim", false));
    memman::free(victim, false);
    victim[3] = 'X'; // the block stays allocated in CHECK mode, so this write is caught at report time
    void *clean = memman::safemalloc(16, "clean", false);
    memman::free(clean, false);
    memman::allocreport(false);
    std::string report = readfile(dir.file("alloc.out"));
    EXPECT_EQ(report.rfind("======== checkrun ======== ", 0), 0u) << report;
    EXPECT_NE(report.find("CLASS"), std::string::npos);
    EXPECT_NE(report.find("\nTOTAL "), std::string::npos);
    // One corrupted block is expected, the victim. The clean block was released and left alone, so
    // it causes no entry.
    EXPECT_EQ(kptest::countof(report, "MEMMAN ERROR corrupted"), 1) << report;
    EXPECT_NE(report.find(" victim 16\n"), std::string::npos) << report;
    EXPECT_NE(report.find("32 bytes, class leaky\nstill here\n| "), std::string::npos) << report;
    // Blocks that were released do not appear in the list of leaks, although CHECK mode still
    // holds them.
    EXPECT_EQ(kptest::countof(report, "class leaky\n"), 1) << report;
    EXPECT_EQ(kptest::countof(report, "class victim\n"), 0) << report;
    EXPECT_EQ(kptest::countof(report, "class clean\n"), 0) << report;
    EXPECT_NE(report.find("total pool bytes"), std::string::npos);
    EXPECT_NE(report.find("bksize totcount frecount  totbytes  frebytes"), std::string::npos);
    // The leak is released after the report, which had to find it still in use.
    memman::free(leak, false);
}

TEST(MemmanCheckTest, ReleasingAnOverwrittenBlockReportsCorruptMemoryAndLeavesIt)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::CHECK, "unit");
    auto *p = static_cast<char *>(memman::safemalloc(16, "overrun", false));
    p[16] = 1; // into the footer
    kptest::stderrcapture err(dir.file("err"));
    memman::checkblock(p);
    // A block with a damaged footer is reported and not released, which is why its 16 bytes remain
    // counted below.
    memman::free(p, false);
    std::string out = err.finish();
    EXPECT_NE(out.find("bad pointer header"), std::string::npos) << out;
    EXPECT_NE(out.find("MEMMAN ERROR corrupt memory"), std::string::npos) << out;
    EXPECT_NE(out.find("overrun"), std::string::npos) << out;
    EXPECT_EQ(memman::classstats("overrun", false)->curbyte, 16u); // statistics stay
}

TEST(MemmanCheckTest, MissingClassNameIsReported)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::CHECK, "unit");
    kptest::stderrcapture err(dir.file("err"));
    // The complaint about the missing name comes at allocation, and the block is still handed out
    // and can be released normally.
    void *p = memman::safemalloc(8, nullptr, false);
    std::string out = err.finish();
    EXPECT_NE(out.find("MEMMAN ERROR Missing class name 8"), std::string::npos) << out;
    memman::free(p, false);
}

TEST(MemmanCheckTest, PoolRequestsBecomeGuardedBlocks)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::CHECK, "unit");
    void *p = memman::getspace(40, "pooled");
    // In CHECK mode the pool request shows up in the heap table, so looking it up takes false
    // instead of true.
    EXPECT_EQ(memman::classstats("pooled", false)->curbyte, 40u);
    memman::freespace(p, 40, "pooled");
    EXPECT_EQ(memman::classstats("pooled", false)->curbyte, 0u);
}

TEST(MemmanReportTest, DumpRequestFileAsksForOneReport)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::STATS, "unit");
    memman::setreportfolder(dir.path().c_str());
    memman::dumpmemstats(false);
    EXPECT_NE(access(dir.file("alloc.out").c_str(), F_OK), 0); // no request, no report
    // The request is an empty file in the report folder; its existence is all that counts.
    fclose(fopen(dir.file("dumpmemstats").c_str(), "w"));
    // With true the report is written and the request file stays. With false it is written and the
    // file is removed. One request thus gives the two reports counted at the end.
    memman::dumpmemstats(true);
    EXPECT_EQ(access(dir.file("dumpmemstats").c_str(), F_OK), 0);
    memman::dumpmemstats(false);
    EXPECT_NE(access(dir.file("dumpmemstats").c_str(), F_OK), 0);
    EXPECT_EQ(kptest::countof(readfile(dir.file("alloc.out")), "======== unit"), 2);
}

TEST(MemmanReportTest, RepeatModeReportsWithoutRequestAndShutdownWritesTheLastOne)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::STATSREPEAT, "unit");
    memman::setreportfolder(dir.path().c_str());
    void *p = memman::getspace(64, "a very long class name of more than 29 characters");
    // This mode needs no request file. The block is still in use here, so its class has figures to
    // show.
    memman::dumpmemstats(false);
    memman::freespace(p, 64, "a very long class name of more than 29 characters");
    memman::shutdown();
    std::string report = readfile(dir.file("alloc.out"));
    EXPECT_EQ(report.rfind("======== unit", 0), 0u);
    EXPECT_NE(report.find("LAST ======== unit"), std::string::npos);
    // A class name that does not fit its column gets a line of its own, followed by dots, and the
    // figures follow on the next line after a caret.
    EXPECT_NE(report.find("a very long class name of more than 29 characters...\n^"), std::string::npos)
        << report;
}

// ---- mappings ----

TEST(MemmanMapTest, SinglePagesComeBackZeroedFromThePagePool)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::STATS, "unit");
    auto *p = static_cast<unsigned char *>(memman::safemmap(4096, "page"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    // The page is filled so that the zeros found after the next request show that it was cleared,
    // not merely fresh.
    memset(p, 0xee, 4096);
    memman::safeunmap(p, 4096, "page");
    auto *q = static_cast<unsigned char *>(memman::safemmap(4096, "page"));
    EXPECT_EQ(q, p);
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(q[4095], 0);
    // The area counts the whole chunk of 4194304 bytes that single pages are cut from, not the one
    // page in use.
    EXPECT_EQ(memman::areastats(MAPPOOL)->curbyte, 4194304u);
    memman::safeunmap(q, 4096, "page");

    auto *big = static_cast<unsigned char *>(memman::safemmap(3 * 4096, "big"));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big[3 * 4096 - 1], 0);
    // Three pages get a mapping of their own, counted under another area, and the count falls back
    // to 0 when they are unmapped.
    EXPECT_EQ(memman::areastats(MAP)->curbyte, 3u * 4096u);
    memman::safeunmap(big, 3 * 4096, "big");
    EXPECT_EQ(memman::areastats(MAP)->curbyte, 0u);
    EXPECT_EQ(memman::classstats("big", true)->frecall, 1.0);
}

// ---- start-up texts ----

TEST(MemmanStartupTest, ModeNames)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    kptest::stderrcapture err(dir.file("err"));
    // Names must match in capitals: "stats" gives mode 0 and a message. STATSREPEAT is 72, the 8
    // of STATS plus 64, so it includes all that STATS does.
    struct row {
        const char *text;
        uint32_t mode;
    } rows[] = {{"STATS", 8},  {"CHECK", 2},        {"PAGE", 4},  {"PROT", 16},
                {"FIXED", 32}, {"STATSREPEAT", 72}, {"stats", 0}, {"", 0}};
    for (const row &r : rows)
        EXPECT_EQ(memman::modefromname(r.text), r.mode) << r.text;
    EXPECT_EQ(memman::modefromname(nullptr), 0u);
    std::string out = err.finish();
    EXPECT_NE(out.find("Found MEMMAN=PROT\n"), std::string::npos);
    EXPECT_NE(out.find("Bad memory mode: stats\n"), std::string::npos);
}

TEST(MemmanStartupTest, TriggerTexts)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::STATS, "unit");
    kptest::stderrcapture err(dir.file("err"));
    // The text holds the class name, a letter for the table, the count and the value. The letter t
    // becomes 1 in the message and selects the pool entry.
    EXPECT_TRUE(memman::settriggertext("stringbase,t,3,1000"));
    // Refused in turn: a field too few, one too many, an empty name, a count that is no number, a
    // negative value and an empty text.
    for (const char *bad : {"stringbase,t,3", "a,t,3,4,5", ",t,1,2", "a,t,x,2", "a,t,1,-2", ""})
        EXPECT_FALSE(memman::settriggertext(bad)) << bad;
    std::string out = err.finish();
    EXPECT_NE(out.find("uapp::set_memman_trigger calling memman::set_trigger(stringbase, 1, 3, 1000)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("uapp::set_memman_trigger(trigger:'a,t,x,2') not a valid trigger"), std::string::npos);
    // The entry exists although nothing of this class was allocated, because setting the trigger
    // creates it.
    const allocstats *s = memman::classstats("stringbase", true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->remainingtriggers, 3u);
    EXPECT_EQ(s->triggervalue, 1000u);
}

// ---- debugging back ends ----

TEST(MemmanPageTest, BlocksEndAtTheirPageEnd)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    kptest::stderrcapture err(dir.file("err"));
    memman::init(memman::PAGE, "unit");
    // Output written during the start in PAGE mode is captured and dropped, since this test does
    // not look at it.
    err.finish();
    auto *one = static_cast<unsigned char *>(memman::safemalloc(1, "p", false));
    // A single byte is placed at the very end of its page, so the byte after it belongs to the
    // next page.
    EXPECT_EQ((reinterpret_cast<uintptr_t>(one) + 1) % 4096, 0u);
    // The states seen in this test are 2 for the last page of a block, 1 for a page with another
    // behind it, 0 for a released page and -1 for an address that is not from the page allocator.
    EXPECT_EQ(pagealloc::pagestate(one), 2);
    // Four bytes of tag before the block and 4092 of data fill one page exactly. One byte more
    // makes 4097 and takes a second page.
    auto *full = static_cast<unsigned char *>(memman::safemalloc(4092, "p", false));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(full - 4) % 4096, 0u); // the tag at the page start
    EXPECT_EQ(pagealloc::pagestate(full - 4), 2);
    auto *two = static_cast<unsigned char *>(memman::safemalloc(4093, "p", false));
    EXPECT_EQ(pagealloc::pagestate(two - 4), 1); // the tag's page has one more behind it
    auto *arr = static_cast<unsigned char *>(memman::safemalloc(100, "p", true));
    EXPECT_EQ(pagealloc::pagestate(arr), 1);
    // For the array form one guard page follows the data, so the first byte past the 100 lies in
    // it.
    EXPECT_EQ(pagealloc::pagestate(arr + 100), 2); // the guard page
    void *pooled = memman::getspace(48, "p");      // pool requests become guarded too
    EXPECT_NE(pagealloc::pagestate(pooled), -1);
    void *large = memman::safemalloc(100000, "p", false); // not a page block
    EXPECT_EQ(pagealloc::pagestate(large), -1);
    for (void *p : {(void *)one, (void *)full, (void *)two, (void *)arr, large})
        memman::free(p, false);
    memman::freespace(pooled, 48, "p");
    // The state of a released page can still be asked for, though the page itself may no longer be
    // touched.
    EXPECT_EQ(pagealloc::pagestate(one), 0);
    EXPECT_EQ(pagealloc::pagestate(arr + 100), 0);
}

TEST(MemmanPageTest, ReadingPastABlockFaults)
{
    if (!kptest::in_fresh_process()) return;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block of 10 bytes ends with its page, so p[10] is the first byte beyond. The volatile
    // pointer keeps the compiler from dropping the write, and the empty pattern accepts whatever
    // the dying process prints.
    EXPECT_DEATH(
        {
            memman::init(memman::PAGE, "unit");
            auto *p = static_cast<volatile unsigned char *>(memman::safemalloc(10, "p", false));
            p[10] = 1;
        },
        "");
}

// Each fault in a process of its own: the page modes end it at the access.
TEST(MemmanPageTest, FaultsEndTheProcessAtTheAccess)
{
    if (!kptest::in_fresh_process()) return;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            memman::init(memman::PAGE, "unit");
            auto *p = static_cast<volatile unsigned char *>(memman::safemalloc(10, "p", true));
            p[10] = 1; // overrun of an array block into its guard page
        },
        "");
    EXPECT_DEATH(
        {
            memman::init(memman::PAGE, "unit");
            void *p = memman::safemalloc(10, "p", false);
            memman::free(p, false);
            memman::free(p, false); // the release marks the block: its page is gone
        },
        "");
    EXPECT_DEATH(
        {
            memman::init(memman::PAGE, "unit");
            auto *p = static_cast<volatile unsigned char *>(memman::safemalloc(10, "p", false));
            memman::free(const_cast<unsigned char *>(p), false);
            p[0] = 1; // write after release
        },
        "");
}

TEST(MemmanPageTest, ForeignPointerIsReportedAndIgnored)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    kptest::stderrcapture err(dir.file("err"));
    memman::init(memman::PAGE, "unit");
    char buffer[64] = {};
    // An address inside a local array was never handed out by the allocator. It is reported, and
    // the process goes on.
    pagealloc::free(buffer + 8);
    EXPECT_NE(err.finish().find("pagealloc: invalid page pointer"), std::string::npos);
}

TEST(MemmanProtTest, FreedChunksArePoisonedCheckedAndReused)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::PROT, "unit");
    auto *p = static_cast<unsigned char *>(memman::safemalloc(5, "prot", false));
    // 5 bytes round up to a chunk of 8, and so do the 7 asked for below, which is why the second
    // request gets the same chunk.
    EXPECT_EQ(chunkalloc::chunksize(p), 8u);
    memman::free(p, false);
    // A released chunk is filled with 0xdb and stays readable, unlike a released block in PAGE
    // mode.
    EXPECT_EQ(p[0], 0xdb);
    p[1] = 0; // a write into the released block
    kptest::stderrcapture err(dir.file("err"));
    // The fill is checked when the chunk is handed out again. The byte changed above is found
    // then, and the message names the class and size of the chunk.
    void *q = memman::safemalloc(7, "prot", false);
    std::string out = err.finish();
    EXPECT_EQ(q, p);
    EXPECT_NE(out.find("corrupt free cell"), std::string::npos) << out;
    EXPECT_NE(out.find("class=prot size=8"), std::string::npos) << out;
    memman::free(q, false);
}

TEST(MemmanProtTest, DoubleReleaseIsReportedAndChangesNothing)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    memman::init(memman::PROT, "unit");
    void *p = memman::safemalloc(4097, "prot", false);
    EXPECT_EQ(chunkalloc::chunksize(p), 8192u);
    memman::free(p, false);
    kptest::stderrcapture err(dir.file("err"));
    // The second release is recognised from the chunk's header and only reported. checkblock on
    // the released block gives a message of its own.
    memman::free(p, false);
    memman::checkblock(p);
    std::string out = err.finish();
    EXPECT_NE(out.find("self mismatch in free"), std::string::npos) << out;
    EXPECT_NE(out.find("self mismatch in check"), std::string::npos) << out;
}

TEST(MemmanProtTest, DamagedHeaderEndsTheProcessAtRelease)
{
    // The threadsafe death test starts the program afresh: its manager is already a new one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Flipping all bits of one byte is certain to change it, and p[-5] lies in the header before
    // the block. The release must end the process by an exit with code 1, not by a signal, after
    // printing the message.
    EXPECT_EXIT(
        {
            memman::init(memman::PROT, "unit");
            auto *p = static_cast<unsigned char *>(memman::safemalloc(16, "prot", false));
            p[-5] ^= 0xff;
            memman::free(p, false);
        },
        testing::ExitedWithCode(1), "protmagic error");
}

TEST(MemmanFixedTest, HeapBlocksComeFromTheArena)
{
    if (!kptest::in_fresh_process()) return;
    memman::init(memman::FIXED, "unit");
    void *p = memman::safemalloc(24, "f", false);
    // An arena block has this marker in the four bytes before it, which tells it apart from the
    // pool block taken below.
    EXPECT_EQ(((uint32_t *)p)[-1], 0xCCCCCCCCu);
    memman::free(p, false);
    // The freed place of 24 bytes is used again for a request of 32.
    EXPECT_EQ(memman::safemalloc(32, "f", false), p);
    void *q = memman::getspace(24, "pool"); // pool blocks stay in the pool
    EXPECT_NE(((uint32_t *)q)[-1], 0xCCCCCCCCu);
    memman::freespace(q, 24, "pool");
}

} // namespace

// Threads may allocate before the memory manager is initialised (static
// constructors, libraries); carving the pool must still hand every block out once.
TEST(MemmanPreinit, ThreadsCarvingBeforeInitNeverShareABlock)
{
    if (!kptest::in_fresh_process()) return;
    const int threads = 8, each = 4000;
    // The outer vector has its full size before the threads start, so each thread appends only to
    // its own inner vector and needs no lock.
    std::vector<std::vector<void *>> got(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&got, t] {
            for (int i = 0; i < each; i++) got[t].push_back(memman::getspace(48, "preinit"));
        });
    for (auto &th : pool) th.join();
    std::set<void *> seen;
    // No block is released before all 32000 addresses are compared, so an address seen twice
    // cannot be ordinary reuse.
    for (auto &v : got)
        for (void *p : v) EXPECT_TRUE(seen.insert(p).second) << "block handed out twice: " << p;
    for (auto &v : got)
        for (void *p : v) memman::freespace(p, 48, "preinit");
}
