// The throttling settings, read from the agent settings file at its real
// install path (a folder of the test laid over /opt): defaults without a
// file, values taken in their fixed order until the first key that fails.
#include "agentbase/appcommon/ThrottlingConfig.h"
#include "tests/support/installroot.h"

#include <fstream>
#include <gtest/gtest.h>

using libappcommon::ThrottlingConfig;

namespace
{

const char *const SettingsPath = "/opt/quenapps/agentsvc/AddOns/global_config.json";

class ThrottlingConfigFile : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no private /opt here: " << root.why();
        root.folder("quenapps/agentsvc/AddOns");
    }
    kptest::installroot root;
};

struct ConfigCase {
    const char *name;
    const char *json; // null: no file
    ThrottlingConfig want;
};

ThrottlingConfig with(void (*set)(ThrottlingConfig &))
{
    ThrottlingConfig c;
    set(c);
    return c;
}

void expectSame(const ThrottlingConfig &got, const ThrottlingConfig &want, const char *name)
{
    SCOPED_TRACE(name);
    EXPECT_EQ(got.cpuUsageIntervalMs, want.cpuUsageIntervalMs);
    EXPECT_EQ(got.notificationWaitTimeSec, want.notificationWaitTimeSec);
    EXPECT_EQ(got.maxSleepTimeSec, want.maxSleepTimeSec);
    EXPECT_EQ(got.lowRangeWaitTimeMs, want.lowRangeWaitTimeMs);
    EXPECT_EQ(got.highRangeWaitTimeMs, want.highRangeWaitTimeMs);
    EXPECT_EQ(got.lowCPUWatermarkPercentage, want.lowCPUWatermarkPercentage);
    EXPECT_EQ(got.intervalMs, want.intervalMs);
}

} // namespace

TEST_F(ThrottlingConfigFile, DefaultsWithoutFile)
{
    ThrottlingConfig c;
    c.intervalMs = 1; // stale values are replaced
    libappcommon::readThrottlingConfig(c);
    EXPECT_EQ(c.cpuUsageIntervalMs, 3000);
    EXPECT_EQ(c.notificationWaitTimeSec, 20);
    EXPECT_EQ(c.maxSleepTimeSec, 60);
    EXPECT_EQ(c.lowRangeWaitTimeMs, 3000);
    EXPECT_EQ(c.highRangeWaitTimeMs, 9000);
    EXPECT_EQ(c.lowCPUWatermarkPercentage, 95);
    EXPECT_EQ(c.intervalMs, 3000);
}

TEST_F(ThrottlingConfigFile, FileValuesTakenInOrderUntilFirstFailure)
{
    const ConfigCase cases[] = {
        {"only the watermark: the missing next key ends the reading",
         R"({"settings":{"throttlingConfig":{"lowCPUWatermarkPercentage":80,"maxSleepTimeSec":5}}})",
         with([](ThrottlingConfig &c) { c.lowCPUWatermarkPercentage = 80; })},
        {"all seven, intervalMs 0 keeps its default",
         R"({"settings":{"throttlingConfig":{"lowCPUWatermarkPercentage":70,"lowRangeWaitTimeMs":100,
            "highRangeWaitTimeMs":200,"intervalMs":0,"notificationWaitTimeSec":5000000000,
            "maxSleepTimeSec":7,"cpuUsageIntervalMs":500}}})",
         with([](ThrottlingConfig &c) {
             c.lowCPUWatermarkPercentage = 70;
             c.lowRangeWaitTimeMs = 100;
             c.highRangeWaitTimeMs = 200;
             c.notificationWaitTimeSec = 5000000000;
             c.maxSleepTimeSec = 7;
             c.cpuUsageIntervalMs = 500;
         })},
        {"a string value stops the reading at its key",
         R"({"settings":{"throttlingConfig":{"lowCPUWatermarkPercentage":60,"lowRangeWaitTimeMs":"10",
            "highRangeWaitTimeMs":200}}})",
         with([](ThrottlingConfig &c) { c.lowCPUWatermarkPercentage = 60; })},
        {"negative values and values too wide for 32 bits keep defaults, later keys still read",
         R"({"settings":{"throttlingConfig":{"lowCPUWatermarkPercentage":-5,"lowRangeWaitTimeMs":4294967296,
            "highRangeWaitTimeMs":200,"intervalMs":10,"notificationWaitTimeSec":1,
            "maxSleepTimeSec":2,"cpuUsageIntervalMs":3}}})",
         with([](ThrottlingConfig &c) {
             c.highRangeWaitTimeMs = 200;
             c.intervalMs = 10;
             c.notificationWaitTimeSec = 1;
             c.maxSleepTimeSec = 2;
             c.cpuUsageIntervalMs = 3;
         })},
        {"a fractional number is not an integer", R"({"settings":{"throttlingConfig":{"lowCPUWatermarkPercentage":80.5}}})",
         ThrottlingConfig()},
        {"no throttlingConfig object", R"({"settings":{"other":{}}})", ThrottlingConfig()},
        {"no settings object", R"({"throttlingConfig":{"lowCPUWatermarkPercentage":80}})", ThrottlingConfig()},
        {"malformed JSON", R"({"settings":{"throttlingConfig":{"lowCPUWatermarkPercentage":80)", ThrottlingConfig()},
        {"empty file", "", ThrottlingConfig()},
    };
    for (const auto &k : cases) {
        std::ofstream(SettingsPath) << k.json;
        ThrottlingConfig got;
        libappcommon::readThrottlingConfig(got);
        expectSame(got, k.want, k.name);
    }
}
