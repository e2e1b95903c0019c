// The call queue: first in, first out; a pop on an empty queue gives nothing
// after its wait, a closed and empty queue says so; a full queue holds its
// producer until the consumer takes a record.
#include "zqrmgr/jobqueue.h"
#include "zqrmgr/zqrapicalls.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace
{

TEST(jobqueue, keeps_order_and_reports_time_out_and_close)
{
    JobQueue q(0);
    apicallsp a(new APICALLS()), b(new APICALLS());
    a->command = 1;
    b->command = 2;
    EXPECT_TRUE(q.push(a.get()));
    EXPECT_TRUE(q.push(b.get()));
    bool closed = true;
    EXPECT_EQ(q.pop(closed), a.get());
    EXPECT_FALSE(closed);
    EXPECT_EQ(q.pop(closed), b.get());

    // Empty and open: nothing after the wait, closed clear.
    closed = true;
    EXPECT_EQ(q.popwait(closed, 10), nullptr);
    EXPECT_FALSE(closed);
    EXPECT_EQ(q.pop(closed), nullptr);
    EXPECT_FALSE(closed);

    q.close();
    EXPECT_EQ(q.pop(closed), nullptr);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(q.push(a.get()));
}

TEST(jobqueue, a_full_queue_holds_the_producer_until_a_pop)
{
    JobQueue q(2);
    apicallsp r[3] = {apicallsp(new APICALLS()), apicallsp(new APICALLS()), apicallsp(new APICALLS())};
    ASSERT_TRUE(q.push(r[0].get()));
    ASSERT_TRUE(q.push(r[1].get()));
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        q.push(r[2].get());
        pushed = true;
    });
    // The third push cannot have returned while two records are queued.
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(q.size(), 2u);
    bool closed = false;
    EXPECT_EQ(q.pop(closed), r[0].get());
    producer.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.pop(closed), r[1].get());
    EXPECT_EQ(q.pop(closed), r[2].get());
}

TEST(jobqueue, close_releases_a_waiting_producer)
{
    JobQueue q(1);
    apicallsp a(new APICALLS()), b(new APICALLS());
    ASSERT_TRUE(q.push(a.get()));
    std::atomic<int> answer{-1};
    std::thread producer([&] { answer = q.push(b.get()) ? 1 : 0; });
    q.close();
    producer.join();
    EXPECT_EQ(answer.load(), 0);
    bool closed = false;
    EXPECT_EQ(q.pop(closed), a.get()); // queued before the close: still handed out
}

} // namespace
