// The blocking priority queue: level and key order, sizes, time-outs and
// termination (outcomes only, never durations), ownership of what is left,
// and many producers and consumers passing every element exactly once.

#include "quillet/base/priqueue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{

// Counts its live instances, which shows whether the queue deletes what it still holds. The
// counter is atomic because consumer threads delete items while producers create others.
struct item : component {
    static std::atomic<int> alive;
    int64_t k;
    int tag;
    item(int64_t k, int tag) : k(k), tag(tag) { alive++; }
    ~item() override { alive--; }
    int64_t key() const override { return k; }
};
std::atomic<int> item::alive{0};

std::vector<int> drain(priqueue &q)
{
    std::vector<int> out;
    bool flag = true;
    // The size is asked first, so no dequeue with time-out 0 is made on an empty queue.
    while (q.totalsize() > 0) {
        // The flag goes in as true the first time, so dequeue itself has to clear it. The element
        // then belongs to the caller, who deletes it.
        component *c = q.dequeue(0, flag);
        EXPECT_FALSE(flag);
        out.push_back(static_cast<item *>(c)->tag);
        delete c;
    }
    return out;
}

TEST(PriqueueTest, HigherLevelsFirstThenArrivalOrKeyOrder)
{
    // Three levels, numbered 0 to 2, for one consumer. A size asked for level -1 or 3 is 0.
    priqueue q(3, 1);
    q.enqueue(0, new item(0, 10));
    q.enqueue(2, new item(0, 30));
    q.enqueue(1, new item(0, 20));
    q.enqueue(1, new item(0, 21));
    EXPECT_EQ(q.size(1), 2);
    EXPECT_EQ(q.totalsize(), 4);
    for (int bad : {-1, 3})
        EXPECT_EQ(q.size(bad), 0);
    bool flag = true;
    // Peeking leaves the element in place: the drain below still begins with 30.
    EXPECT_EQ(static_cast<item *>(q.peekfirst(flag))->tag, 30);
    EXPECT_FALSE(flag);
    EXPECT_EQ(drain(q), (std::vector<int>{30, 20, 21, 10}));

    // Lower keys come out first. Keys 5, 3, 5 with tags 1, 2, 3 leave as 2, 3, 1, since a later
    // equal key goes ahead of the earlier one.
    q.enqueuesorted(0, new item(5, 1));
    q.enqueuesorted(0, new item(3, 2));
    q.enqueuesorted(0, new item(5, 3)); // before the equal key already there
    EXPECT_EQ(drain(q), (std::vector<int>{2, 3, 1}));
}

TEST(PriqueueTest, TimeOutOnEmptyGivesNullAndNoFlag)
{
    priqueue q(3, 1);
    bool flag = true;
    EXPECT_EQ(q.dequeue(20, flag), nullptr);
    // A null with the flag clear means the time ran out; a null with the flag set means
    // termination.
    EXPECT_FALSE(flag);
    EXPECT_EQ(q.popfirst(), nullptr);
}

TEST(PriqueueTest, TerminateWakesEveryConsumerAfterTheRemainingElements)
{
    priqueue q(3, 2);
    std::atomic<int> woke{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 2; i++)
        consumers.emplace_back([&] {
            bool flag = false;
            component *c = q.dequeue(0, flag);
            if (c == nullptr && flag) woke++;
            delete c;
        });
    // A consumer may reach its dequeue before or after this call; either way it must get null with
    // the flag set.
    q.terminate();
    for (auto &t : consumers)
        t.join();
    EXPECT_EQ(woke.load(), 2);
    // Queued before a dequeue after termination: still handed out, then every
    // further dequeue returns at once.
    q.enqueue(1, new item(0, 7));
    bool flag = true;
    component *c = q.dequeue(0, flag);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(flag);
    delete c;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(q.dequeue(0, flag), nullptr);
        EXPECT_TRUE(flag);
    }
}

TEST(PriqueueTest, ElementsLeftAreDeletedWithTheQueue)
{
    // Compares with the count at the start, so the result does not hang on what other tests left
    // alive. The block's end destroys the queue with one element on each level.
    int before = item::alive;
    {
        priqueue q(2, 1);
        q.enqueue(0, new item(0, 1));
        q.enqueue(1, new item(0, 2));
    }
    EXPECT_EQ(item::alive.load(), before);
}

TEST(PriqueueTest, ManyProducersAndConsumersPassEveryElementOnce)
{
    const int producers = 4, consumers = 4, each = 2000;
    priqueue q(3, consumers);
    // One counter for each tag, 8000 in all, starting at zero.
    std::vector<std::atomic<int>> seen(producers * each);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; c++)
        threads.emplace_back([&] {
            for (;;) {
                bool flag = false;
                component *e = q.dequeue(0, flag);
                if (e == nullptr) {
                    // Just the flag ends the thread; a null without it means another try.
                    if (flag) return;
                    continue;
                }
                seen[static_cast<item *>(e)->tag]++;
                delete e;
            }
        });
    std::vector<std::thread> makers;
    for (int p = 0; p < producers; p++)
        makers.emplace_back([&, p] {
            for (int i = 0; i < each; i++) {
                // Gives each element its own tag: producer 3 at i = 1999 makes 7999, the last
                // counter. Odd tags enter in arrival order and even ones by key, so both ways of
                // queueing meet on the same levels.
                int tag = p * each + i;
                if (i % 2)
                    q.enqueue(tag % 3, new item(0, tag));
                else
                    q.enqueuesorted(tag % 3, new item(tag, tag));
            }
        });
    // The producers are joined before termination, so all elements are queued by then and the
    // consumers empty the queue before they see the flag. Terminating earlier could let them leave
    // with elements still to come.
    for (auto &t : makers)
        t.join();
    q.terminate();
    for (auto &t : threads)
        t.join();
    for (auto &n : seen)
        EXPECT_EQ(n.load(), 1);
}

} // namespace
