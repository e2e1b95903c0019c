// Item pools: page carving and the free list behind it, compact indexes in
// both directions, finding the pool from an item alone, and many threads
// taking and returning items without ever sharing one.

#include "quillet/base/mempool.h"
#include "quillet/base/platerror.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace
{

// Checks an item pool through its public calls, with addresses masked to their offset in a
// 4096-byte page to show where items land. Single-threaded tests cover page carving, 1-based
// indexes, release by address and refused sizes. The last two tests run the same threaded
// workload, first lock-free and then locked; the forced locked mode is not undone here, so that
// order matters.
uintptr_t offsetinpage(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) & 4095;
}

TEST(MempoolTest, CarvingFollowsTheItemSize)
{
    struct cas {
        size_t itemsize;
        // Each count is the 4080 bytes left after a 16-byte header, divided by the item size and
        // rounded down: 4080 / 24 = 170, while 2048 fits only once.
        uint32_t perpage;
    } cases[] = {{8, 510}, {16, 255}, {24, 170}, {2048, 1}, {4080, 1}};
    for (const cas &c : cases) {
        mempoolowner owner("unit-mp", c.itemsize);
        mempool &pool = owner.pool;
        EXPECT_EQ(pool.perpage(), c.perpage) << c.itemsize;
        std::set<void *> seen;
        for (uint32_t i = 0; i < c.perpage; i++) {
            void *item = pool.alloc();
            EXPECT_TRUE(seen.insert(item).second);
            EXPECT_GE(offsetinpage(item), 16u);
            EXPECT_LE(offsetinpage(item) + c.itemsize, 4096u);
        }
        EXPECT_EQ(pool.pagecount(), 1u) << c.itemsize; // one page gave exactly perpage items
        pool.alloc();
        EXPECT_EQ(pool.pagecount(), 2u);
        EXPECT_EQ(pool.allocated(), (int32_t)c.perpage + 1);
        // Reset drops the pages even though perpage + 1 items are still out.
        pool.reset();
        EXPECT_EQ(pool.pagecount(), 0u);
    }
}

TEST(MempoolTest, FirstItemSitsBehindTheHeaderAndIndexesRoundTrip)
{
    mempoolowner owner("unit-mp", 8);
    mempool &pool = owner.pool;
    EXPECT_EQ(pool.itemat(1), nullptr); // no page yet
    void *first = pool.alloc();
    EXPECT_EQ(offsetinpage(first), 16u);
    EXPECT_EQ(pool.indexof(first), 1u);
    EXPECT_EQ(pool.itemat(1), first);
    EXPECT_EQ(pool.itemat(0), nullptr);
    EXPECT_EQ(pool.indexof(nullptr), 0u);
    std::vector<void *> items{first};
    for (int i = 0; i < 1200; i++) // three pages
        items.push_back(pool.alloc());
    for (void *item : items)
        EXPECT_EQ(pool.itemat(pool.indexof(item)), item);
    // Indexes 1 to 1530 cover three pages of 510, so 1531 would be the first slot of a fourth. The
    // 1201 items taken reach only into the third.
    EXPECT_EQ(pool.itemat(3 * 510 + 1), nullptr); // a page that does not exist
    EXPECT_EQ(mempool::ownerof(items.back()), &owner);
    pool.reset();
}

TEST(MempoolTest, ReleaseByAddressFindsThePoolAndReusesTheItem)
{
    mempoolowner a("unit-a", 32), b("unit-b", 32);
    void *ia = a.pool.alloc();
    void *ib = b.pool.alloc();
    mempool::releasebyaddress(ia);
    mempool::releasebyaddress(nullptr);
    EXPECT_EQ(a.pool.allocated(), 0);
    EXPECT_EQ(b.pool.allocated(), 1);
    // A released item is handed out again before a fresh one is carved.
    EXPECT_EQ(a.pool.alloc(), ia);
    b.pool.release(ib);
    b.pool.release(nullptr);
    EXPECT_EQ(b.pool.allocated(), 0);
    a.pool.reset();
    b.pool.reset();
}

TEST(MempoolTest, SizesThatCannotWorkAreRefused)
{
    // The largest item is 4096 - 16 = 4080 bytes, so 4081 misses by one.
    for (size_t size : {(size_t)0, (size_t)7, (size_t)4081})
        EXPECT_THROW(mempool("unit-mp", nullptr, size), platerror) << size;
}

// Threads take items, mark them as theirs and give them back; no item is
// ever held by two threads, and every item comes home.
void churn()
{
    mempoolowner owner("unit-mp", 24);
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (int t = 1; t <= 8; t++)
        threads.emplace_back([&, t] {
            std::vector<int *> held;
            for (int i = 0; i < 5000; i++) {
                auto *item = static_cast<int *>(owner.pool.alloc());
                // The mark sits at bytes 8 to 11 and must read zero on a fresh or reused item; a
                // nonzero old value means another thread still holds it.
                if (__atomic_exchange_n(&item[2], t, __ATOMIC_SEQ_CST) != 0) clash = true;
                held.push_back(item);
                // Giving back the oldest item on every third pass, or once more than 20 are held,
                // mixes reuse with fresh carving.
                if (held.size() > 20 || i % 3 == 0) {
                    int *back = held.front();
                    held.erase(held.begin());
                    // Clear the mark before release, since another thread may take the item at
                    // once and would report a false clash.
                    __atomic_store_n(&back[2], 0, __ATOMIC_SEQ_CST);
                    owner.pool.release(back);
                }
            }
            for (int *item : held) {
                __atomic_store_n(&item[2], 0, __ATOMIC_SEQ_CST);
                // Leftovers go back by address alone, so both release paths run under contention.
                mempool::releasebyaddress(item);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(clash.load());
    EXPECT_EQ(owner.pool.allocated(), 0);
    owner.pool.reset();
}

TEST(MempoolTest, ManyThreadsNeverShareAnItemLockFree)
{
    if (freelist::lockedmode()) GTEST_SKIP() << "no 16-byte compare-and-swap";
    churn();
}

TEST(MempoolTest, ManyThreadsNeverShareAnItemLocked)
{
    freelist::forcelocked();
    churn();
}

} // namespace
