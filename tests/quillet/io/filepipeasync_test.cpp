// The asynchronous writer: a producer over the MiB bound waits for the writer
// (driven by a consumer the test holds), commit stores everything before it
// returns and reports once, and a target error after commit is printed.
#include "quillet/base/ustring.h"
#include "quillet/io/filepipeasync.h"
#include "tests/quillet/io/filebytes.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace
{

using kptest::mem;

// Takes chunks only while the test has opened its gate.
class gatedconsumer : public filepipeconsumer
{
  public:
    gatedconsumer(std::string *out, std::mutex *m, std::condition_variable *cv, bool *open)
        : out(out), m(m), cv(cv), open(open)
    {
    }
    int consume(const fileref &chunk) override
    {
        std::unique_lock<std::mutex> hold(*m);
        cv->wait(hold, [this] { return *open; });
        ustring s;
        chunk.getdata(s);
        out->append(s.c_str(), (size_t)s.length());
        return 0;
    }
    std::string *out;
    std::mutex *m;
    std::condition_variable *cv;
    bool *open;
};

class failing : public filepipeconsumer
{
  public:
    int consume(const fileref &) override { return -1; }
};

} // namespace

TEST(filepipeasync, ProducerOverTheBoundWaitsForTheWriter)
{
    kptest::logcapture diag;
    kptest::outputlines log;
    std::string out;
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    fileref target, pipe;
    create_filepipedump(target, new gatedconsumer(&out, &m, &cv, &open));
    create_filepipeasync(pipe, target, 1);
    filepipeasync *p = static_cast<filepipeasync *>(pipe.get());
    std::string a(600 * 1024, 'a'), b(600 * 1024, 'b');
    std::thread producer([&] {
        pipe->setslice64(0, mem(a));          // the writer holds it in the consumer
        pipe->setslice64(600 * 1024, mem(b)); // over the bound: waits
    });
    while (p->blockedcount() == 0)
        std::this_thread::yield();
    EXPECT_EQ("", out);
    {
        std::lock_guard<std::mutex> hold(m);
        open = true;
    }
    cv.notify_all();
    producer.join();
    EXPECT_TRUE(pipe->commit());
    EXPECT_EQ(a + b, out);
    EXPECT_TRUE(log.has("Buffered output complete: Wrote 1228800 bytes, maxqueued=0.59 MB, blocked 1 times"));
    EXPECT_TRUE(pipe->commit());
    EXPECT_EQ(1, log.count("Buffered output complete"));
}

TEST(filepipeasync, LargeBoundAndTargetError)
{
    kptest::logcapture diag;
    kptest::outputlines log;
    fileref target, pipe;
    create_filepipedump(target, new failing);
    create_filepipeasync(pipe, target, 4096); // past 2 GiB in bytes: 64-bit arithmetic
    std::string s(1000, 'x');
    for (int i = 0; i < 10; i++)
        pipe->setslice64(i * 1000, mem(s));
    pipe->commit();
    EXPECT_TRUE(log.has("Output write error occurred"));
    EXPECT_TRUE(log.has("blocked 0 times"));
    EXPECT_TRUE(pipe->iserror(2));
    fileref lone;
    create_filepipeasync(lone, fileref(), 1);
    lone->setslice64(0, mem("abc"));
    EXPECT_TRUE(lone->commit());
    EXPECT_EQ(-1, lone->writefile(1, 0, "x"));
}
