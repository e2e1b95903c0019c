// The throttle decision over a test's own clock, sampler and sleep: when a
// call sleeps and how long, the lower mark after the first sleep, the check
// interval between calls, and which owners are told of throttled and resumed.
#include "agentbase/appcommon/CpuThrottle.h"

#include <gtest/gtest.h>

#include <vector>

using namespace libappcommon;

struct libappcommon::JobStatus {
    int id;
};

namespace
{

// Utilisations in turn (the last one repeats); the clock moves only by sleeps.
class FakeEnv : public ThrottleEnv
{
  public:
    FakeEnv(std::vector<double> u, double d = 0) : utils(std::move(u)), drawn(d) {}
    int64_t nowMs() override { return clock; }
    double utilization() override
    {
        double u = utils[std::min(reads, utils.size() - 1)];
        reads++;
        return u;
    }
    void sleepMs(int32_t ms) override
    {
        sleeps.push_back(ms);
        clock += ms;
    }
    double draw(ThrottlingConfig &) override { return drawn; }

    std::vector<double> utils;
    double drawn;
    size_t reads = 0;
    int64_t clock = 1000000;
    std::vector<int32_t> sleeps;
};

struct Event {
    bool throttled;
    int64_t slept;
    JobStatus *job;
    bool operator==(const Event &o) const = default;
};

class JobOwner : public ThrottleCBWithJobStatus
{
  public:
    void notifyThrottleState(bool t, int64_t s, JobStatus *j) override { events.push_back({t, s, j}); }
    std::vector<Event> events;
};

class PlainOwner : public ThrottleCB
{
  public:
    void notifyThrottleState(bool t, int64_t s) override { events.push_back({t, s, nullptr}); }
    std::vector<Event> events;
};

class OtherOwner : public CallBackInterface
{
};

} // namespace

TEST(CpuThrottle, DecisionAndSleeps)
{
    const struct {
        const char *name;
        int32_t ceiling;
        std::vector<double> utils;
        double draw;
        std::vector<int32_t> sleeps;
        double firstUtil;
        void (*tune)(ThrottlingConfig &);
    } cases[] = {
        {"no utilisation known never throttles", 90, {-1}, 0, {}, -1, nullptr},
        {"at the ceiling goes on", 90, {90}, 0, {}, 90, nullptr},
        {"below the ceiling goes on", 90, {10}, 0, {}, 10, nullptr},
        {"above: sleeps until the lower mark 85", 90, {92, 86, 85}, 0, {3000, 3000}, 92, nullptr},
        {"the lower mark drops fractions", 50, {51, 48, 47}, 0, {3000, 3000}, 51,
         [](ThrottlingConfig &c) { c.lowCPUWatermarkPercentage = 95; }},
        {"the lowest draw sleeps the lowest wait", 40, {41, 0}, 0, {3000}, 41, nullptr},
        {"the highest draw sleeps the highest wait", 40, {41, 0}, 0.9999999, {9000}, 41, nullptr},
        {"a ceiling of 0 throttles any load", 0, {0.5, 0}, 0.5, {6000}, 0.5, nullptr},
        {"a range given upside down sleeps its lower end", 40, {41, 0}, 0.5, {700}, 41,
         [](ThrottlingConfig &c) {
             c.lowRangeWaitTimeMs = 700;
             c.highRangeWaitTimeMs = 100;
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ThrottlingConfig cfg;
        if (k.tune != nullptr) k.tune(cfg);
        FakeEnv env(k.utils, k.draw);
        CpuThrottle t(k.ceiling, nullptr);
        t.throttle(nullptr, cfg, env);
        EXPECT_EQ(env.sleeps, k.sleeps);
        EXPECT_EQ(t.lastUtilization, k.firstUtil);
        EXPECT_EQ(t.lastCheck, env.clock);
        EXPECT_EQ(t.ceiling, k.ceiling); // the lower mark lasts one call only
        int64_t total = 0;
        for (int32_t s : k.sleeps) total += s;
        int64_t lc = 0;
        double lu = 0;
        FakeEnv again(k.utils, k.draw);
        EXPECT_EQ(throttleOnCpuUsage(k.ceiling, &lc, &lu, nullptr, nullptr, cfg, again), total);
    }
}

TEST(CpuThrottle, ChecksAtMostOncePerInterval)
{
    ThrottlingConfig cfg;
    FakeEnv env({10});
    CpuThrottle t(50, nullptr);
    t.throttle(nullptr, cfg, env);
    ASSERT_EQ(env.reads, 1u);
    env.clock += 2999;
    t.throttle(nullptr, cfg, env);
    EXPECT_EQ(env.reads, 1u);
    EXPECT_EQ(t.lastUtilization, -1); // the free call read nothing
    env.clock += 1;
    t.throttle(nullptr, cfg, env);
    EXPECT_EQ(env.reads, 2u);
    EXPECT_EQ(t.lastUtilization, 10);
}

TEST(CpuThrottle, LastingLoadReturnsAfterMaximumSleepAndReportsOnce)
{
    ThrottlingConfig cfg;
    FakeEnv env({99});
    JobOwner owner;
    JobStatus job{7};
    int64_t last = 0;
    double util = 0;
    int32_t slept = throttleOnCpuUsage(90, &last, &util, &job, &owner, cfg, env);
    EXPECT_EQ(slept, 60000);
    EXPECT_EQ(env.sleeps.size(), 20u);
    EXPECT_EQ(owner.events, (std::vector<Event>{{true, 21000, &job}, {false, 60000, &job}}));

    // The limit is tested before each sleep: one call may overshoot by one wait.
    FakeEnv longer({99}, 0.9999999);
    int64_t l2 = 0;
    EXPECT_EQ(throttleOnCpuUsage(90, &l2, &util, &job, &owner, cfg, longer), 63000);
}

TEST(CpuThrottle, ShortSlowdownIsNotReported)
{
    ThrottlingConfig cfg;
    FakeEnv env({99, 99, 10});
    JobOwner owner;
    JobStatus job{1};
    CpuThrottle t(90, &owner);
    t.throttle(&job, cfg, env);
    EXPECT_EQ(env.sleeps.size(), 2u);
    EXPECT_TRUE(owner.events.empty());
}

TEST(CpuThrottle, OwnersAreToldByTheirKind)
{
    ThrottlingConfig cfg;
    cfg.notificationWaitTimeSec = 0; // report at the first sleep
    JobStatus job{3};
    {
        SCOPED_TRACE("owner with a job record and a record given");
        JobOwner o;
        FakeEnv env({99, 10});
        CpuThrottle(90, &o).throttle(&job, cfg, env);
        EXPECT_EQ(o.events, (std::vector<Event>{{true, 0, &job}, {false, 3000, &job}}));
    }
    {
        SCOPED_TRACE("owner with a job record but none given hears nothing");
        JobOwner o;
        FakeEnv env({99, 10});
        CpuThrottle(90, &o).throttle(nullptr, cfg, env);
        EXPECT_TRUE(o.events.empty());
        EXPECT_EQ(env.sleeps.size(), 1u);
    }
    {
        SCOPED_TRACE("owner without a job record, with or without one given");
        for (JobStatus *j : {&job, (JobStatus *)nullptr}) {
            PlainOwner o;
            FakeEnv env({99, 10});
            CpuThrottle(90, &o).throttle(j, cfg, env);
            EXPECT_EQ(o.events, (std::vector<Event>{{true, 0, nullptr}, {false, 3000, nullptr}}));
        }
    }
    {
        SCOPED_TRACE("an owner of neither kind is still throttled");
        OtherOwner o;
        FakeEnv env({99, 10});
        CpuThrottle(90, &o).throttle(&job, cfg, env);
        EXPECT_EQ(env.sleeps.size(), 1u);
    }
}
