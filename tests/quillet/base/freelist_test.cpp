#include "quillet/base/freelist.h"

#include <gtest/gtest.h>
#include <set>
#include <string.h>
#include <thread>
#include <vector>

namespace
{

struct cell {
    void *link;
    int owner;
};

TEST(FreelistTest, LastInFirstOutAndEmptyIsNull)
{
    freelist list;
    memset(&list, 0, sizeof list);
    EXPECT_EQ(list.pop(), nullptr); // all-zero is a valid empty list
    list.init();
    cell a{}, b{}, c{};
    list.push(&a);
    list.push(&b);
    list.push(&c);
    EXPECT_EQ(list.pop(), &c);
    EXPECT_EQ(list.pop(), &b);
    list.push(&c);
    EXPECT_EQ(list.pop(), &c);
    EXPECT_EQ(list.pop(), &a);
    EXPECT_EQ(list.pop(), nullptr);
    list.destroy();
}

TEST(FreelistTest, WorksInsideStorageOnlyEightByteAligned)
{
    alignas(16) unsigned char storage[sizeof(freelist) + 8];
    auto *list = reinterpret_cast<freelist *>(storage + 8);
    memset(list, 0, sizeof(freelist));
    list->init();
    cell a{}, b{};
    list->push(&a);
    list->push(&b);
    EXPECT_EQ(list->pop(), &b);
    EXPECT_EQ(list->pop(), &a);
    list->destroy();
}

// Threads take cells and give them back as fast as they can; at the end every
// cell is on the list exactly once and no two threads ever held one cell.
void churn()
{
    static freelist list;
    list.init();
    const int ncells = 64;
    std::vector<cell> cells(ncells);
    for (cell &c : cells)
        list.push(&c);
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (int t = 1; t <= 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; i++) {
                auto *c = static_cast<cell *>(list.pop());
                if (c == nullptr) continue;
                if (__atomic_exchange_n(&c->owner, t, __ATOMIC_SEQ_CST) != 0) clash = true;
                __atomic_store_n(&c->owner, 0, __ATOMIC_SEQ_CST);
                list.push(c);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(clash.load());
    std::set<void *> seen;
    while (void *c = list.pop())
        EXPECT_TRUE(seen.insert(c).second);
    EXPECT_EQ(seen.size(), (size_t)ncells);
    list.destroy();
}

TEST(FreelistTest, ConcurrentPushPopNeverLosesOrDuplicatesLockFree)
{
    if (!atomic_cas128_supported()) GTEST_SKIP() << "no 16-byte compare-and-swap";
    EXPECT_FALSE(freelist::lockedmode());
    churn();
}

TEST(FreelistTest, ConcurrentPushPopNeverLosesOrDuplicatesLocked)
{
    freelist::forcelocked();
    EXPECT_TRUE(freelist::lockedmode());
    churn();
}

} // namespace

namespace
{

TEST(FreelistTest, LockedListNeverPushedPopsNullWithoutAMutex)
{
    freelist::forcelocked();
    freelist list;
    memset(&list, 0, sizeof list);
    EXPECT_EQ(list.pop(), nullptr);
    list.destroy(); // nothing to release: no mutex was made
}

} // namespace
