// Time services: time-stamp texts in UTC and in real zones (with and without
// daylight saving), elapsed-time text, CPU counter steps, kernel probes,
// the timer tree's counts and nesting, and the clock thread's switch-on of
// the lock time-out.
#include "quillet/base/countptr.h"
#include "quillet/base/lockclock.h"
#include "quillet/options/clockthread.h"
#include "quillet/base/timer.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/envscope.h"

#include <gtest/gtest.h>
#include <set>
#include <stdlib.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace
{

std::string ft(int style, int local, double s)
{
    char buf[64];
    return formattime(buf, sizeof buf, style, local, s);
}

TEST(TimerTest, TimeStampTexts)
{
    kptest::envscope keep("TZ", tzset);
    EXPECT_STREQ(hoursminutesseconds(3725.9).c_str(), "0001h:02m:05s");
    EXPECT_STREQ(timestamp::text(0.5).c_str(), "1970/01/01-00:00:00.50000");
    EXPECT_EQ(ft(1, 0, 1.0), "1970-01-01T00:00:01.000Z");
    EXPECT_EQ(ft(1, 0, 1.9999), "1970-01-01T00:00:01.999Z");
    EXPECT_EQ(ft(0, 0, 86400.25), "1970/01/02-00:00:00.25000");

    struct row {
        const char *tz;
        double seconds;
        const char *text;
    } rows[] = {
        {"Asia/Kolkata", 1.0, "1970-01-01T05:30:01.000+05:30"},
        {"America/New_York", 1720000000.0, "2024-07-03T05:46:40.000-04:00"},
        {"America/New_York", 1704067200.0, "2023-12-31T19:00:00.000-05:00"},
        {"UTC", 1.0, "1970-01-01T00:00:01.000Z"},
    };
    for (const row &r : rows) {
        setenv("TZ", r.tz, 1);
        tzset();
        EXPECT_EQ(ft(1, 1, r.seconds), r.text) << r.tz;
    }
}

TEST(TimerTest, CpuStepsAndKernelProbe)
{
    EXPECT_DOUBLE_EQ(timer::cpuincrement(100, 1100, 10), 0.001);
    EXPECT_DOUBLE_EQ(timer::cpuincrement(2000000000, 5, 10000), (5.0 - 2000000000 + 2147483648.0) / 1e6);
    EXPECT_EQ(timer::cpuincrement(0, 20000000, 10), 0); // more than the process's age
    EXPECT_EQ(timer::cpuincrement(5, 5, 10), 0);

    struct row {
        const char *text;
        bool per;
    } rows[] = {
        {"Linux version 2.6.5-7 (x)", false},
        {"Linux version 2.6.16-60 (x)", true},
        {"Linux version 3.0.101-63 (x)", true},
        {"Linux version 2.4.21-4 (x)", false},
        {"Linux", false},
        {"garbage text that is long", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(probekernelcpu(ustring(r.text)), r.per) << r.text;
    probekernelcpu();
    EXPECT_EQ(kernelprobed, 1);
    EXPECT_EQ(perprocesscpu, 1); // any kernel this runs on
    EXPECT_GE(timer::processcpu(), 0.0);
}

TEST(TimerTest, TreeCountsCallsAndNests)
{
    timer t(nullptr, true);
    t.select("a");
    {
        timer::scope s(t, "b");
        EXPECT_EQ(t.calls("a.b"), 1);
    }
    t.select("c");
    t.select("c"); // the same timer: no new call
    EXPECT_EQ(t.calls("a"), 1);
    EXPECT_EQ(t.calls("c"), 1);
    EXPECT_EQ(t.index("a"), 1);
    EXPECT_EQ(t.index("a.b"), 2);
    ustring r = t.report("T", true);
    std::string s = r.c_str();
    EXPECT_EQ(s.rfind("T\n % time", 0), 0u) << s;
    EXPECT_NE(s.find(" a.b\n"), std::string::npos) << s;
    EXPECT_NE(s.find("totals"), std::string::npos);
    // a's self+desc column counts a.b: it is at least the sum of both selves.
    double pa, sa, msa, msda;
    int ca;
    size_t at = s.find("\n", s.find("-----  ---"));
    ASSERT_EQ(sscanf(s.c_str() + at, "\n%lf %lf %lf %lf %d", &pa, &sa, &msa, &msda, &ca), 5) << s;
    EXPECT_GE(msda + 1e-9, (sa + t.seconds("a.b")) * 1000 / ca);

    timer other(nullptr, true);
    other.select("a");
    other.select("z");
    t.merge(other);
    EXPECT_EQ(t.calls("a"), 2);
    EXPECT_EQ(t.calls("z"), 1);
    std::string shortform = t.report("S", false).c_str();
    EXPECT_NE(shortform.find(" z:1="), std::string::npos) << shortform;

    timer off(nullptr, false);
    off.select("a");
    EXPECT_EQ(off.seconds("a"), 1);
    EXPECT_EQ(off.calls("a"), 1);
    EXPECT_STREQ(off.report("x", true).c_str(), "");
}

TEST(TimerTest, SharedMapNamesTheIndexes)
{
    tassoc<ustring, int> map(32, true);
    map.set("x", 1);
    map.set("y", 2);
    timer t(&map, true);
    EXPECT_EQ(t.index("y"), 2);
    EXPECT_EQ(t.index("new"), 3);
}

// Old kernels count CPU time per thread: each thread adds its share to the
// process total once per collection and keeps what it added, and the
// collection it added for, in its own diagnostic record.
// Works until the process's CPU clock has moved on by at least 10 ms.
void burncpu()
{
    clock_t start = clock();
    volatile uint64_t sink = 0;
    while (clock() - start < CLOCKS_PER_SEC / 100)
        for (int i = 0; i < 10000; i++)
            sink = sink + (uint64_t)i;
}

TEST(TimerTest, ThreadCpuSharesAreKeptInTheThreadsRecord)
{
    kptest::logcapture log;
    kernelprobed = 1;
    perprocesscpu = 0;
    threaddata *td = debug::registeredthread();
    ASSERT_NE(td, nullptr);
    int32_t epoch = cpuepoch;
    timer::addthreadcpu(); // the first reading may exceed the process's age and add nothing
    double before = cputotal.get(), added = td->cpuseconds;
    burncpu();
    timer::addthreadcpu();
    EXPECT_GT(td->cpuseconds, added);
    EXPECT_DOUBLE_EQ(cputotal.get() - before, td->cpuseconds - added);
    EXPECT_EQ(td->cpuepoch, epoch);

    EXPECT_DOUBLE_EQ(timer::processcpu(), cputotal.get());
    EXPECT_EQ(cpuepoch, epoch + 1);
    double mine = td->cpuseconds;
    std::thread unregistered([] {
        timer::addthreadcpu();
        EXPECT_EQ(debug::currentthread()->cpuseconds, 0.0) << "the log's spare record is left alone";
    });
    unregistered.join();
    threaddata *other = nullptr;
    std::thread worker([&other] {
        debug::registerthread(nullptr, "worker", 1, true);
        timer::addthreadcpu();
        other = debug::registeredthread();
        EXPECT_EQ(other->cpuepoch, cpuepoch);
        double first = other->cpuseconds;
        burncpu();
        timer::addthreadcpu();
        EXPECT_GT(other->cpuseconds, first);
        debug::releasethread();
    });
    worker.join();
    EXPECT_NE(other, td);
    EXPECT_DOUBLE_EQ(td->cpuseconds, mine);
    EXPECT_EQ(td->cpuepoch, epoch);
    timer::addthreadcpu();
    EXPECT_EQ(td->cpuepoch, epoch + 1);
    EXPECT_GE(td->cpuseconds, mine);
    perprocesscpu = 1;
}

// Threads adding names to one timer at once: every name gets its own index.
TEST(TimerTest, ConcurrentNamesGetDistinctIndexes)
{
    timer t(nullptr, true);
    const int threads = 4, each = 40;
    int got[threads][each];
    std::vector<std::thread> workers;
    for (int k = 0; k < threads; k++)
        workers.emplace_back([&t, &got, k] {
            for (int i = 0; i < each; i++)
                got[k][i] = t.index(ustring::sprintf("t%d.n%d", k, i));
        });
    for (std::thread &w : workers)
        w.join();
    std::set<int> seen;
    for (int k = 0; k < threads; k++)
        for (int i = 0; i < each; i++) {
            EXPECT_GE(got[k][i], 1);
            EXPECT_LE(got[k][i], threads * each);
            seen.insert(got[k][i]);
            EXPECT_EQ(t.index(ustring::sprintf("t%d.n%d", k, i)), got[k][i]);
        }
    EXPECT_EQ((int)seen.size(), threads * each);
    EXPECT_EQ(t.index("new"), threads * each + 1);
}

TEST(ClockThreadTest, CachedClockRoundsAndTheThreadSwitchesTheTimeOutOn)
{
    EXPECT_EQ(nearestsecond(100.49), 100);
    EXPECT_EQ(nearestsecond(100.5), 101);
    EXPECT_EQ(locktimeout, 0);
    int64_t before = cachedclock.load();
    {
        clockthread c(30);
        EXPECT_EQ(locktimeout, 30);
        EXPECT_EQ(requestedtimeout.load(), 30);
        EXPECT_GE(cachedclock.load(), before);
        struct timespec d = lockdeadline();
        EXPECT_EQ(d.tv_sec, cachedclock.load() + 30);
        EXPECT_EQ(d.tv_nsec, 0);
        c.start();
        c.stop();
        c.join();
    }
    EXPECT_EQ(locktimeout, 30); // not switched off again
    locktimeout = 0;
    requestedtimeout.store(0);
}

} // namespace
