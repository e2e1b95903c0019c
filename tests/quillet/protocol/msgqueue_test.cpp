// The message queue: priority order, the data-size check with its exception,
// time-limited and untimed takes, termination, and hand-over between
// producer and consumer threads.
#include "quillet/base/memman.h"
#include "quillet/protocol/msgqueue.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

// A message numbered by serial so that the order of takes can be read back.
message numbered(uint32_t serial, uint32_t cls)
{
    message m = message::newbody(MSGNO_CLIENTONLY_COMPUTEHASH);
    m.setserial(serial);
    m.setpriorityclass(cls);
    return m;
}

fileref bytes(uint32_t n)
{
    fileref f;
    f.create_filemem(n);
    if (n > 0) memset(f.data(), 0x5A, n);
    return f;
}

class MsgQueueTest : public testing::Test
{
  protected:
    // As a program does before its threads allocate.
    static void SetUpTestSuite() { memman::init(0, nullptr); }

    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

TEST_F(MsgQueueTest, HighestClassFirstThenInQueueingOrder)
{
    msgqueue q('h', 1, false);
    q.enqueue(numbered(1, message::CLASS_NORMAL));
    q.enqueue(numbered(2, message::CLASS_LOW));
    q.enqueue(numbered(3, message::CLASS_NORMAL));
    q.enqueue(numbered(4, message::CLASS_HIGH));
    q.enqueue(numbered(5, message::CLASS_NORMAL2));
    q.enqueue(numbered(6, message::CLASS_HIGH));
    EXPECT_EQ(q.count(), 6);
    EXPECT_TRUE(q.islevelnotempty(0));
    EXPECT_TRUE(q.islevelnotempty(1));
    EXPECT_TRUE(q.islevelnotempty(2));
    EXPECT_FALSE(q.islevelnotempty(-1));
    EXPECT_FALSE(q.islevelnotempty(3));

    const uint32_t order[] = {4, 6, 1, 3, 5, 2};
    for (uint32_t want : order) {
        bool terminated = true;
        message m = q.dequeue(terminated, 5000);
        EXPECT_EQ(m.serial(), want);
        EXPECT_FALSE(terminated);
        EXPECT_FALSE(m.flags() & message::FLAG_E);
    }
    EXPECT_FALSE(q.isnotempty());
    EXPECT_FALSE(q.islevelnotempty(1));
}

TEST_F(MsgQueueTest, LevelOfEachPriorityClass)
{
    EXPECT_EQ(msgqueue::levelof(message::CLASS_NORMAL), 1);
    EXPECT_EQ(msgqueue::levelof(message::CLASS_LOW), 0);
    EXPECT_EQ(msgqueue::levelof(message::CLASS_NORMAL2), 1);
    EXPECT_EQ(msgqueue::levelof(message::CLASS_HIGH), 2);
}

TEST_F(MsgQueueTest, QueuedMessageIsHandedOverNotCopied)
{
    msgqueue q('n', 1, true);
    EXPECT_EQ(q.tag(), 'n');
    EXPECT_TRUE(q.flag());
    message m = numbered(9, message::CLASS_NORMAL);
    m.setarg(5, 1234);
    m.setdata(bytes(16));
    msg *body = m.ensure_body();
    q.enqueue(m);
    EXPECT_EQ(body->getrefcount(), 2) << "the element holds a reference";
    bool terminated;
    message out = q.dequeue(terminated);
    EXPECT_EQ(out.ensure_body(), body);
    EXPECT_EQ(out.datasize(), 16u);
    EXPECT_EQ(body->getrefcount(), 2) << "the element's reference went with the element";
    EXPECT_EQ(msgelem(out).key(), 1234);
}

TEST_F(MsgQueueTest, DestroyingTheQueueReleasesQueuedMessages)
{
    message m = numbered(1, message::CLASS_LOW);
    message h = numbered(2, message::CLASS_HIGH);
    {
        msgqueue q('h', 2, false);
        q.enqueue(m);
        q.enqueue(h);
        q.enqueue_unchecked(m);
        EXPECT_EQ(m.ensure_body()->getrefcount(), 3);
    }
    EXPECT_EQ(m.ensure_body()->getrefcount(), 1);
    EXPECT_EQ(h.ensure_body()->getrefcount(), 1);
}

TEST_F(MsgQueueTest, DataOverTheLimitIsRefusedWithCorruptDataException)
{
    msgqueue q('h', 1, false);
    uint32_t max = message::maxmessagedatasize();

    message atlimit = message::newbody(MSGNO_CLIENTONLY_COMPUTEHASH);
    atlimit.setdata(bytes(max));
    q.enqueue(atlimit);
    EXPECT_EQ(q.count(), 1);

    message over = message::newbody(MSGNO_CLIENTONLY_COMPUTEHASH);
    over.setdata(bytes(max + 1));
    try {
        q.enqueue(over);
        FAIL() << "an oversized message was queued";
    } catch (const server_exception &e) {
        EXPECT_EQ(e.code(), MSG_ERR_CORRUPT_DATA);
        EXPECT_STREQ(e.text().c_str(), "server_exception(MSG_ERR_CORRUPT_DATA)");
    }
    EXPECT_EQ(q.count(), 1) << "nothing is queued on refusal";
    std::string line = "msgqueue::enqueue message data too large size=" + std::to_string(max + 1) +
                       " max=" + std::to_string(max) + " msg=CLIENTONLY_COMPUTEHASH=280 serial=0";
    EXPECT_TRUE(log.has(line)) << log.all();
    EXPECT_EQ(over.ensure_body()->getrefcount(), 1);

    // The unchecked enqueue and CLIENTONLY_ADDHOLLICKDATA pass whatever the size.
    q.enqueue_unchecked(over);
    message hollick = message::newbody(MSGNO_CLIENTONLY_ADDHOLLICKDATA);
    hollick.setdata(bytes(max + 1));
    q.enqueue(hollick);
    EXPECT_EQ(q.count(), 3);
}

TEST_F(MsgQueueTest, ServerExceptionFromAMessageTakesItsErrorByte)
{
    message m;
    m.seterror(MSG_ERR_INVALID_PARAMETERS);
    server_exception e(m.error());
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.text().c_str(), "server_exception(MSG_ERR_INVALID_PARAMETERS)");
    EXPECT_GT(e.framecount(), 0);
    EXPECT_STREQ(server_exception(200).text().c_str(), "server_exception(error (200))");
}

TEST_F(MsgQueueTest, TimedTakeOnAnEmptyRunningQueueTimesOutWithMarkedMessage)
{
    msgqueue q('h', 1, false);
    bool terminated = true;
    long long start = kptest::wallclockms();
    message m = q.dequeue(terminated, 50);
    // A lower bound on the clock the limit is set by: a slow machine only adds to it.
    EXPECT_GE(kptest::wallclockms() - start, 50);
    EXPECT_FALSE(terminated);
    EXPECT_TRUE(m.flags() & message::FLAG_E);
    EXPECT_EQ(m.kind(), 3);
    EXPECT_EQ(m.seq(), 8.765);
    EXPECT_EQ(m.number(), 0);
    EXPECT_FALSE(m.isok());
    EXPECT_TRUE(log.lines.empty()) << log.all();
}

TEST_F(MsgQueueTest, AfterTerminateQueuedMessagesComeOutThenEveryTakeReturnsAtOnce)
{
    msgqueue q('h', 1, false);
    q.enqueue(numbered(1, message::CLASS_NORMAL));
    q.terminate();

    bool terminated = true;
    message first = q.dequeue(terminated);
    EXPECT_EQ(first.serial(), 1u);
    EXPECT_FALSE(terminated) << "terminated is reported only when nothing was taken";

    // More takes than consumers: none of them may wait for a wake-up.
    for (int i = 0; i < 3; i++) {
        message m = q.dequeue(terminated);
        EXPECT_TRUE(terminated);
        EXPECT_TRUE(m.flags() & message::FLAG_E);
        EXPECT_EQ(m.kind(), 8);
        EXPECT_EQ(m.seq(), 5.678);
        EXPECT_FALSE(m.isok());
        message t = q.dequeue(terminated, 60000);
        EXPECT_TRUE(terminated);
        EXPECT_EQ(t.kind(), 3);
        EXPECT_EQ(t.seq(), 8.765);
    }
    EXPECT_FALSE(log.has("no timeout, but dequeue returned null")) << log.all();
}

TEST_F(MsgQueueTest, TerminateWakesEveryWaitingConsumer)
{
    msgqueue q('h', 3, false);
    std::atomic<int> woken{0}, sawterminated{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; i++)
        consumers.emplace_back([&] {
            bool terminated = false;
            message m = q.dequeue(terminated);
            woken++;
            if (terminated && m.kind() == 8) sawterminated++;
        });
    q.terminate();
    for (std::thread &t : consumers)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(sawterminated.load(), 3);
}

TEST_F(MsgQueueTest, TimedTakeGetsAMessageQueuedByAnotherThreadWhileWaiting)
{
    msgqueue q('h', 1, false);
    std::atomic<bool> started{false};
    message got;
    bool terminated = true;
    std::thread consumer([&] {
        started = true;
        got = q.dequeue(terminated, 30000);
    });
    while (!started)
        std::this_thread::yield();
    std::thread producer([&] { q.enqueue(numbered(42, message::CLASS_HIGH)); });
    producer.join();
    consumer.join();
    EXPECT_EQ(got.serial(), 42u);
    EXPECT_FALSE(terminated);
    EXPECT_FALSE(got.flags() & message::FLAG_E);
}

TEST_F(MsgQueueTest, ProducersAndConsumersExchangeEveryMessageExactlyOnce)
{
    const int producers = 3, consumers = 3, each = 400;
    msgqueue q('h', consumers, false);
    std::vector<std::vector<uint32_t>> received(consumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; c++)
        threads.emplace_back([&, c] {
            for (;;) {
                bool terminated = false;
                message m = q.dequeue(terminated, 30000);
                if (m.flags() & message::FLAG_E) break;
                received[c].push_back(m.serial());
            }
        });
    std::vector<std::thread> feeders;
    for (int p = 0; p < producers; p++)
        feeders.emplace_back([&, p] {
            for (int i = 0; i < each; i++)
                q.enqueue(numbered((uint32_t)(p * each + i), (uint32_t)(i % 4)));
        });
    for (std::thread &t : feeders)
        t.join();
    kptest::waituntil([&] { return q.count() == 0; });
    q.terminate();
    for (std::thread &t : threads)
        t.join();

    std::set<uint32_t> all;
    size_t total = 0;
    for (const std::vector<uint32_t> &r : received) {
        total += r.size();
        all.insert(r.begin(), r.end());
    }
    EXPECT_EQ(total, (size_t)(producers * each));
    EXPECT_EQ(all.size(), (size_t)(producers * each));
    EXPECT_EQ(*all.rbegin(), (uint32_t)(producers * each - 1));
    EXPECT_EQ(q.count(), 0);
}

} // namespace
