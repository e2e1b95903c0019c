// The run controls: the chunker decision with its start-up lines, the close
// of the data-target connection, and the texts of step and cancel states.
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/fbb/appliancemanager.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"
#include "tests/zqrmgr/zqrio_fixture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

typedef kptest::quietflags<utar_flags_info> runflags;

TEST(engageZDE, decides_the_chunker_from_command_plugin_kind_and_given_options)
{
    struct row {
        std::vector<std::string> args;
        int32_t plugin;
        bool before;     // zdechunker before the call (set without marking it given)
        bool after;
        const char *line; // expected decision line, or null for none
    };
    const row rows[] = {
        {{"--create"}, -1, true, true, nullptr},                               // zqr off: unchanged
        {{"--zqr", "--create"}, 1020, true, false, "EngageZDE disabling ZDEChunker, create:1"},
        {{"--zqr", "--create", "--zdechunker"}, 1020, true, true, nullptr}, // given: kept
        {{"--zqr", "--create"}, 1048, false, true, "EngageZDE enabling ZDEChunker, create:1"},
        {{"--zqr", "--create", "--streamformat-out=raw"}, 1032, false, true,
         "EngageZDE enabling ZDEChunker for "},
        {{"--zqr", "--create"}, 1032, true, false, "EngageZDE disabling"},
        {{"--zqr", "--extract"}, 1016, false, true, "EngageZDE enabling ZDEChunker, create:0"},
        {{"--zqr", "--create", "--makeview"}, 1048, true, false, "EngageZDE disabling"},
    };
    for (const row &r : rows) {
        kptest::outputlines out;
        runflags flags;
        for (const std::string &a : r.args)
            if (a == "--zqr")
                flags.zqr = true; // the name is also a prefix of other options
            else
                flags.give(a);
        ASSERT_EQ(flags.errors, 0) << (flags.messages.empty() ? "" : flags.messages[0]);
        flags.pluginid = pluginid(r.plugin);
        if (!flags.wasgiven("zdechunker")) flags.zdechunker = r.before;
        context ctx(&flags);
        EXPECT_TRUE(ctx.engageZDE(nullptr));
        std::string what = r.args.back() + " " + std::to_string(r.plugin);
        EXPECT_EQ(flags.zdechunker, r.after) << what;
        if (r.line != nullptr) {
            EXPECT_TRUE(out.has(r.line)) << what;
        }
        if (r.line == nullptr) {
            EXPECT_FALSE(out.has("EngageZDE")) << what;
        }
        EXPECT_EQ(out.count("<8475>Initializing connections with chunker"), r.after ? 1 : 0) << what;
        EXPECT_EQ(out.count("<6555>Initializing connection"), r.after ? 0 : 1) << what;
    }
}

TEST(engageZDE, an_extract_enable_also_sets_the_input_format_and_the_secondary_set_is_kept)
{
    kptest::outputlines out;
    runflags flags, secondary;
    flags.zqr = true;
    flags.give("--extract");
    flags.pluginid = pluginid(1048);
    flags.give("--logfile=/tmp/run.log");
    secondary.progname = "second";
    context ctx(&flags);
    ctx.engageZDE(&secondary);
    EXPECT_EQ(flags.streamformat_in, 12);
    EXPECT_EQ(ctx.secondaryflags, &secondary);
    EXPECT_TRUE(out.has("<9931>Secondary flags: second"));
    EXPECT_TRUE(out.has("<8474>Log file path: /tmp/run.log"));
}

TEST(engageZDE, enabling_the_chunker_again_falls_back_to_the_default_rule)
{
    kptest::outputlines out;
    kptest::logcapture log;
    runflags flags;
    flags.zqr = true;
    flags.give("--create");
    flags.pluginid = pluginid(1020);
    context ctx(&flags);
    EXPECT_TRUE(ctx.enableZDEChunker());
    EXPECT_TRUE(log.has("context::enableZDEChunker: Restarting ZDE with Chunker enabled"));
    EXPECT_FALSE(flags.zdechunker) << "setting the option does not mark it given";
    EXPECT_FALSE(ctx.zde_enabled());
}

TEST(runcontrols, destination_flags_configuration_hash_and_closing_without_a_connection)
{
    kptest::logcapture log;
    runflags flags, dest;
    dest.progname = "dest";
    context ctx(&flags);
    ctx.set_destination_flags(&dest);
    ctx.set_destination_flags(nullptr);
    EXPECT_TRUE(log.has("Adding destination flags of dest"));
    EXPECT_TRUE(log.has("Adding destination flags of nul"));
    EXPECT_EQ(ctx.destflags, nullptr);
    ctx.confighash[1][3] = 9;
    ctx.set_backup_config_hash();
    EXPECT_EQ(ctx.confighash[1][3], 0);
    EXPECT_TRUE(ctx.close_zq_connection());
    EXPECT_FALSE(log.has("Attempting to close"));
}

class closing : public zqrtest::stream_appliance
{
};

TEST_F(closing, the_connection_is_closed_and_shut_down_once_and_a_second_close_reports_both_failures)
{
    runflags flags;
    zqr_target_mgr *mgr = fbbtest::openmanager(params, host());
    context ctx(&flags);
    ctx.zqconn = mgr;
    {
        kptest::logcapture log;
        EXPECT_TRUE(ctx.close_zq_connection());
        EXPECT_TRUE(log.has("Data target connection closed successfully."));
        EXPECT_TRUE(log.has("Shutdown of data target connection completed successfully."));
    }
    kptest::logcapture log;
    EXPECT_FALSE(ctx.close_zq_connection());
    EXPECT_TRUE(log.has("context::close_zq_connection - zqr handle already closed. ZQR result code: "));
    EXPECT_TRUE(log.has("Attempting to shut down the data target connection."));
    delete mgr; // the context closed it
}

TEST(runcontrols, step_and_cancel_status_texts)
{
    struct row {
        uint32_t code;
        const char *first, *second;
    };
    const row rows[] = {{0, "FAILURE", "unsuccessful"},   {1, "SUCCESS", "successful"},
                        {2, "IN_PROGRESS", "running"},    {3, "CANCELED", "cancelled"},
                        {5, "STEP_RUNNING", "STEP_RUNNING"}, {12, "STEP_NA", "STEP_NA"},
                        {13, "FAILURE", "unsuccessful"},  {14, "", ""}};
    for (const row &r : rows) {
        EXPECT_EQ(context::step_status_to_string(r.code, false), ustring(r.first)) << r.code;
        EXPECT_EQ(context::step_status_to_string(r.code, true), ustring(r.second)) << r.code;
    }
    const char *cancels[] = {"CANCEL_COMPLETED", "CANCEL_DENIED", "INPROGRESS_THROTTLED", "", ""};
    for (uint32_t c = 0; c < 5; c++)
        EXPECT_EQ(context::cancel_status_to_string(c), ustring(cancels[c])) << c;
}

} // namespace
