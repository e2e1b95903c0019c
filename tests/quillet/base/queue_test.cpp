// Queues of counted objects: order of plain and sorted inserts, removal and
// counting by predicate, the one-shot empty signal with an except-for element,
// ownership of what is left at destruction, and the waiting queue's bound,
// close, peeks and time-outs (outcomes only, never durations).
#include "quillet/base/queue.h"
#include "tests/quillet/base/tracelines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

struct item : component {
    static std::atomic<int> alive;
    int64_t k;
    int tag;
    explicit item(int64_t k, int tag = 0) : k(k), tag(tag) { alive++; }
    ~item() override { alive--; }
    int64_t key() const override { return k; }
};
std::atomic<int> item::alive{0};

struct keyis : velmo::queue::predicate {
    int64_t k;
    explicit keyis(int64_t k) : k(k) {}
    bool test(component *c) override { return c->key() == k; }
};

std::vector<int> tags(velmo::queue &q)
{
    std::vector<int> out;
    while (component *c = q.pop()) {
        out.push_back(static_cast<item *>(c)->tag);
        delete c;
    }
    return out;
}

TEST(Queue, PlainAndSortedOrder)
{
    kptest::tracelines trace;
    for (bool locking : {true, false}) {
        velmo::queue q(locking);
        EXPECT_EQ(q.pop(), nullptr);
        EXPECT_EQ(q.size(), 0u);
        q.insertsorted(new item(5, 1));
        q.insertsorted(new item(3, 2));
        EXPECT_EQ(q.insertsorted(new item(5, 3)), 3u);
        q.dump();
        EXPECT_TRUE(trace.has("3 => 5 => 5 => "));
        EXPECT_EQ(tags(q), (std::vector<int>{2, 3, 1}));
        q.insertsortedfromtail(new item(5, 1));
        q.insertsortedfromtail(new item(3, 2));
        q.insertsortedfromtail(new item(5, 3));
        q.insertsortedfromtail(new item(1, 4));
        EXPECT_EQ(tags(q), (std::vector<int>{4, 2, 1, 3}));
    }
    EXPECT_EQ(item::alive, 0);
}

TEST(Queue, RemoveCountAndOwnership)
{
    {
        velmo::fastqueue q;
        for (int i = 1; i <= 4; i++) q.push(new item(i, i));
        keyis two(2), none(9), one(1);
        component *c = q.removeif(two);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->key(), 2);
        delete c;
        EXPECT_EQ(q.removeif(none), nullptr);
        EXPECT_EQ(q.countif(none), 1u); // false for the first element
        EXPECT_EQ(q.countif(one), 2u);  // stops after the first refused one
        EXPECT_EQ(q.peek()->key(), 1);
        EXPECT_EQ(q.size(), 3u);
    }
    EXPECT_EQ(item::alive, 0); // the three left were destroyed with the queue
}

TEST(Queue, EmptySignalOnce)
{
    kptest::tracelines trace;
    velmo::queue q(true);
    item *keep = new item(1);
    q.push(new item(2));
    q.push(keep);
    q.push(new item(3));
    semaphore sem(0);
    q.setwaiter(&sem, keep);
    EXPECT_EQ(sem.trywait(), 1);
    delete q.pop();
    EXPECT_EQ(sem.trywait(), 1);
    EXPECT_TRUE(trace.has("queue::checkempty, len = 2"));
    keyis three(3);
    delete q.removeif(three); // only keep is left: signalled
    EXPECT_EQ(sem.trywait(), 0);
    delete q.pop();
    EXPECT_EQ(sem.trywait(), 1); // one-shot
    EXPECT_TRUE(trace.has("queue::checkempty, we are empty, signalling"));
}

TEST(WaitQueue, BoundBlocksProducer)
{
    waitqueue q(1, 2);
    q.push(new item(1, 1));
    q.push(new item(2, 2));
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        q.push(new item(3, 3));
        pushed = true;
    });
    // The third push cannot finish before a consumer takes one.
    bool closed;
    component *c = q.waitpop(closed);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(static_cast<item *>(c)->tag, 1);
    delete c;
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(q.size(), 2u);
    keyis two(2);
    delete q.removeif(two); // gives back a slot
    q.push(new item(4, 4));
    EXPECT_EQ(q.size(), 2u);
}

TEST(WaitQueue, CloseReleasesConsumers)
{
    waitqueue q(2, 0);
    std::atomic<int> closedcount{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++)
        ts.emplace_back([&] {
            bool closed = false;
            component *c = q.waitpop(closed);
            if (!c && closed) closedcount++;
        });
    q.wakeall();
    for (auto &t : ts) t.join();
    EXPECT_EQ(closedcount, 2);
}

TEST(WaitQueue, PeeksPopsAndTimeouts)
{
    waitqueue q(1, 0);
    bool closed = true;
    EXPECT_EQ(q.timedwaitpop(closed, 1), nullptr); // nothing pushed
    EXPECT_FALSE(closed);
    EXPECT_EQ(q.timedwaitpeek(closed, 1), nullptr);
    EXPECT_FALSE(closed);
    q.pushsorted(new item(7, 7));
    q.pushsorted(new item(2, 2));
    // Peeks put their wake back: both elements are still poppable by waits.
    component *p = q.waitpeek(closed);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->key(), 2);
    EXPECT_EQ(q.timedwaitpeek(closed, 0), p);
    component *a = q.timedwaitpop(closed, 0);
    component *b = q.waitpop(closed);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->key(), 2);
    EXPECT_EQ(b->key(), 7);
    delete a;
    delete b;
    // A plain pop takes an element without its wake: the next wait finds nothing.
    q.push(new item(1));
    delete q.pop();
    EXPECT_EQ(q.waitpop(closed), nullptr);
    EXPECT_FALSE(closed);
    q.wakeall();
    EXPECT_EQ(q.waitpeek(closed), nullptr);
    EXPECT_TRUE(closed);
    q.wakeall();
    EXPECT_EQ(q.timedwaitpeek(closed, 0), nullptr);
    EXPECT_TRUE(closed);
}

} // namespace
