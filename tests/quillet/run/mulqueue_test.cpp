// The run's multi-level work queue: kind names, the lowest kind first,
// ordinal order with its tie-break, the clamped active limit and its wake-up,
// and a stopped queue that still hands out what it holds.
#include "quillet/base/xslots.h"
#include "quillet/run/mulqueue.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{

class keyed : public component
{
  public:
    explicit keyed(int64_t k) : k(k) {}
    int64_t key() const override { return k; }
    int64_t k;
};

int64_t takekey(mulqueue &q)
{
    component *c = q.dequeue();
    if (c == nullptr) return -1;
    int64_t k = c->key();
    delete c;
    return k;
}

TEST(mulqueue, kind_names_and_an_active_limit_that_is_clamped)
{
    const char *names[] = {"response", "done_sync", "chunk", "file_cache",
                           "file",     "hard_link", "dir",   "done"};
    for (int k = 0; k < mulqueue::KINDS; k++)
        EXPECT_EQ(mulqueue::kindname(k), ustring(names[k]));
    EXPECT_EQ(mulqueue::kindname(9), ustring("unknown(9)"));
    EXPECT_EQ(mulqueue::kindname(-1), ustring("unknown(-1)"));
    mulqueue q;
    q.setlimit(20);
    EXPECT_EQ(q.getlimit(), 7);
    q.setlimit(-3);
    EXPECT_EQ(q.getlimit(), 0);
    q.resetlimit();
    EXPECT_EQ(q.getlimit(), 7);
}

TEST(mulqueue, the_lowest_kind_comes_first_and_each_kind_keeps_arrival_order)
{
    mulqueue q;
    q.add(6, new keyed(61));
    q.add(4, new keyed(41));
    q.add(6, new keyed(62));
    q.add(0, new keyed(1));
    q.add(12, new keyed(71)); // out of range: the highest kind
    EXPECT_EQ(q.count(7), 1u);
    for (int64_t want : {1, 41, 61, 62, 71})
        EXPECT_EQ(takekey(q), want);
    EXPECT_EQ(q.highwater(6), 2u);
}

TEST(mulqueue, inserts_keep_ordinal_order_and_x21_puts_a_new_equal_ordinal_ahead)
{
    struct row {
        int32_t x21;
        std::vector<int64_t> order; // keys: ordinal * 10 + arrival
    };
    const row rows[] = {{0, {30, 51, 52}}, {0x10, {30, 52, 51}}};
    for (const row &r : rows) {
        xslots[21] = r.x21;
        mulqueue q;
        // The key is the ordinal; arrival is told apart by a second queue of identities.
        std::vector<keyed *> made{new keyed(5), new keyed(3), new keyed(5)};
        q.insert(6, made[0]);
        q.insert(6, made[1]);
        q.insert(6, made[2]);
        std::vector<int64_t> got;
        for (int i = 0; i < 3; i++) {
            component *c = q.dequeue();
            ASSERT_NE(c, nullptr);
            int arrival = c == made[0] ? 1 : c == made[1] ? 0 : 2;
            got.push_back(c->key() * 10 + arrival);
            delete c;
        }
        EXPECT_EQ(got, r.order) << "x21=" << r.x21;
    }
    xslots[21] = 0;
}

TEST(mulqueue, a_low_limit_is_woken_at_once_by_a_kind_at_or_below_it)
{
    mulqueue q;
    q.setlimit(1);
    q.add(6, new keyed(6));
    // The consumer waits on the semaphore of kind 1; a kind-0 element posts it
    // and is handed out ahead of the older kind-6 element.
    std::thread producer([&] { q.add(0, new keyed(0)); });
    producer.join();
    EXPECT_EQ(takekey(q), 0);
    EXPECT_EQ(takekey(q), 6);
    EXPECT_EQ(takekey(q), -1);
}

TEST(mulqueue, a_stopped_queue_hands_out_what_it_holds_then_reports_stopped)
{
    mulqueue q;
    q.add(2, new keyed(2));
    q.stop();
    bool stopped = true;
    component *c = q.dequeue_or_stopped(stopped);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(stopped);
    delete c;
    EXPECT_EQ(q.dequeue_or_stopped(stopped), nullptr);
    EXPECT_TRUE(stopped);
}

} // namespace
