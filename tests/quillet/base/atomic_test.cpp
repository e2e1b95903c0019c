#include "quillet/base/atomic.h"
#include "quillet/base/fixedalloc.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <thread>
#include <vector>

namespace
{

TEST(AtomicTest, CountersReturnNewOrOldValueAsNamed)
{
    struct row {
        const char *name;
        int32_t (*op)(volatile int32_t *);
        int32_t start, result, after;
    } rows[] = {
        {"increment", atomic_increment, 1, 2, 2},
        {"fetch_increment", atomic_fetch_increment, 1, 1, 2},
        {"decrement", atomic_decrement, 1, 0, 0},
        {"fetch_decrement", atomic_fetch_decrement, 1, 1, 0},
        {"decrement below zero", atomic_decrement, 0, -1, -1},
    };
    for (const row &r : rows) {
        int32_t word = r.start;
        EXPECT_EQ(r.op(&word), r.result) << r.name;
        EXPECT_EQ(word, r.after) << r.name;
    }
    int32_t word = 5;
    EXPECT_EQ(atomic_exchange(&word, 9), 5);
    EXPECT_EQ(atomic_add_fetch(&word, -4), 5);
    uint32_t uword = 0;
    EXPECT_EQ(atomic_fetch_increment(&uword), 0u);
    EXPECT_EQ(atomic_add_fetch(&uword, 10u), 11u);
}

TEST(AtomicTest, CompareAndSwapStoresOnlyOnMatchAndNeverUpdatesExpected)
{
    volatile uint64_t word = 7;
    uint64_t expected = 8, desired = 9;
    EXPECT_FALSE(atomic_cas64(&word, expected, desired));
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(expected, 8u);
    EXPECT_TRUE(atomic_cas64_value(&word, 7, 9));
    EXPECT_EQ(word, 9u);

    volatile atomic128 pair = {1, 2};
    EXPECT_FALSE(atomic_cas128(&pair, atomic128{1, 3}, atomic128{5, 6}));
    EXPECT_FALSE(atomic_cas128(&pair, atomic128{0, 2}, atomic128{5, 6}));
    EXPECT_EQ(pair.lo, 1u);
    EXPECT_EQ(pair.hi, 2u);
    EXPECT_TRUE(atomic_cas128(&pair, atomic128{1, 2}, atomic128{5, 6}));
    EXPECT_EQ(pair.lo, 5u);
    EXPECT_EQ(pair.hi, 6u);
}

TEST(AtomicTest, ConcurrentCountersLoseNothing)
{
    int32_t count = 0;
    atomicdouble bytes;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                atomic_increment(&count);
                bytes.add(0.5);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(count, 160000);
    EXPECT_EQ(bytes.get(), 80000.0);
}

TEST(AtomicTest, AtomicDoubleOperations)
{
    atomicdouble d(2.5);
    EXPECT_EQ(d.exchange(4.0), 2.5);
    EXPECT_EQ(d.increment(), 5.0);
    EXPECT_EQ(d.decrement(), 4.0);
    EXPECT_EQ(d.add(-1.5), 2.5);
    d.set(-3.0);
    EXPECT_EQ((double)d, -3.0);
}

// Each test runs in a process of its own, so the arena starts empty here.
std::string printed()
{
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    fixedalloc::print(f);
    fclose(f);
    std::string s(text, size);
    free(text);
    return s;
}

TEST(FixedAllocTest, PowerOfTwoBlocksAreReusedForTheSamePowerOnly)
{
    fixedalloc::init(0xCCCCCCCC);
    // 1, 3 and 4 bytes share the 4-byte blocks; 5 is an 8-byte block, 9 a 16-byte block.
    void *a = fixedalloc::alloc(1, "x");
    fixedalloc::free(a);
    EXPECT_EQ(fixedalloc::alloc(4, "x"), a);
    fixedalloc::free(a);
    EXPECT_EQ(fixedalloc::alloc(3, "x"), a);
    void *b = fixedalloc::alloc(5, "x");
    EXPECT_NE(b, a);
    fixedalloc::free(b);
    void *c = fixedalloc::alloc(9, "x");
    EXPECT_NE(c, b);
    fixedalloc::free(c);
    EXPECT_EQ(fixedalloc::alloc(16, "x"), c);
    EXPECT_EQ(fixedalloc::alloc(8, "x"), b);
    for (void *p : {a, b, c})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(((uint32_t *)c)[-1], 0xCCCCCCCCu);
}

TEST(FixedAllocTest, PrintCountsBlocksRequestedBytesAndArena)
{
    if (!kptest::in_fresh_process()) return; // the arena grows for the life of the process
    fixedalloc::init(0xCCCCCCCC);
    void *a = fixedalloc::alloc(9, "x");   // 16-byte header + 16
    void *b = fixedalloc::alloc(100, "x"); // 16-byte header + 128
    EXPECT_EQ(printed(), "fixedalloc calls=2 bytes=109 total=176\n");
    fixedalloc::free(a);
    EXPECT_EQ(printed(), "fixedalloc calls=1 bytes=100 total=176\n");
    fixedalloc::free(b);
    EXPECT_EQ(printed(), "fixedalloc calls=0 bytes=0 total=176\n");
}

TEST(FixedAllocTest, WrongTagIsReportedAndTheBlockStillReleased)
{
    kptest::tempdir dir;
    fixedalloc::init(0xCCCCCCCC);
    auto *p = static_cast<uint32_t *>(fixedalloc::alloc(32, "x"));
    p[-1] = 0;
    kptest::stderrcapture err(dir.file("err"));
    fixedalloc::free(p);
    EXPECT_EQ(err.finish(), "fixedalloc magic error\n");
    EXPECT_EQ(fixedalloc::alloc(32, "x"), p);
}

TEST(FixedAllocTest, ExhaustedArenaEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fixedalloc::init(0xCCCCCCCC);
            fixedalloc::alloc(0x80000000u, "x");
        },
        testing::ExitedWithCode(1), "fixedalloc out of space");
}

} // namespace
