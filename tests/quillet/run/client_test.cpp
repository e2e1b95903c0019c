// The engine client: the work order's attributes land in the run options as
// the backup expects them, the run entry refuses options that cannot work
// with their exit codes (152, 151) before any run starts, settles the stream
// count, starts the run through its start hook, and folds what the run
// reported into the exit code and the closing "<5314>" line.
#include "bxr/fbb/context.h"
#include "quillet/base/xslots.h"
#include "quillet/options/runstage.h"
#include "quillet/run/client.h"
#include "quillet/run/nbackmain.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

// What the run start saw, and what it answers.
struct startrecord {
    int calls = 0;
    int answer = 0;
    context *ctx = nullptr;
    utar_flags_info *flags = nullptr;
    utar_flags_info *second = nullptr;
    int64_t chunkersize = 0;
    std::vector<int> errors; // numbers of the error lines the run writes
};
startrecord started;

int recordstart(nbackmain &m)
{
    started.calls++;
    started.ctx = m.ctx;
    started.flags = m.flags;
    started.second = m.secondflags;
    started.chunkersize = m.flags->chunkersize;
    for (int e : started.errors) {
        if (e == 5139) uapp::outputprint(1, "<5139>share violation on a file");
        if (e == 5328) uapp::outputprint(1, "<5328>cannot open a file");
        if (e == 5004) uapp::outputprint(1, "<5004>another error");
    }
    return started.answer;
}

int32_t fourprocessors()
{
    return 4;
}

class clientrun : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    kptest::logcapture log;
    kptest::outputlines out;
    attrlist order = nullptr;
    std::vector<std::string> argstore{"kelsave"};
    std::vector<char *> argv;

    void SetUp() override
    {
        setenv("HOME", dir.path().c_str(), 1);
        RunStage::reset();
        started = startrecord();
        nbackmain::start = recordstart;
        client::processorcount = fourprocessors;
    }
    void TearDown() override
    {
        attrlist_free(order);
        nbackmain::start = nbackmain::startrun;
        RunStage::reset();
        for (int i = 0; i < 32; i++)
            xslots[i] = 0;
    }
    void set(const char *name, const char *value) { attrlist_set(&order, name, value); }
    // A client with the arguments given, its context prepared and the order applied.
    client *make(const std::vector<std::string> &assets, std::vector<std::string> extra = {})
    {
        for (auto &e : extra)
            argstore.push_back(e);
        for (auto &a : argstore)
            argv.push_back(a.data());
        client *c = new client((int)argv.size(), argv.data());
        c->prepare_context(order);
        c->flags.hashthreads = 0;
        stringlist paths;
        for (auto &a : assets)
            paths.push_back(ustring(a.c_str()));
        c->set_run_options(order, paths);
        return c;
    }
};

TEST_F(clientrun, work_order_attributes_become_run_options)
{
    set("hostname", "host7");
    set("hosts", "zq.example");
    set("username", "backup");
    set("password", "encoded");
    set("Server independent device path", "su1");
    set("ENCRYPT_USING_DEFAULT_VALUES", "FALSE");
    set("ENCRYPTION_STRENGTH", "HIGH");
    set("RETAIN_METAREC_FLAG", "true");
    set("CONTINUE_ON_ACCESS_DENIED", "FALSE");
    set("CONTINUE_ON_FILENAME_LIMIT_EXCEED_STR", "2");
    set("JOB_ID", "");
    set("lib_zqinstance", "12");
    set("dynamic", "TRUE");
    set("MAXPREFETCHERS", "x3");
    set("DFA_NAS_CL", "TRUE");
    client *c = make({"DISASTER_RECOVERY:\\", "/b"});
    utar_flags_info &f = c->flags;
    EXPECT_STREQ(f.zqr_tag.c_str(), "host7");
    EXPECT_STREQ(f.clientid.c_str(), "host7");
    EXPECT_STREQ(f.zqr_server.c_str(), "zq.example");
    EXPECT_STREQ(f.zqr_password.c_str(), "encoded");
    EXPECT_STREQ(f.zqr_storageunit.c_str(), "su1");
    EXPECT_STREQ(f.zqr_encrypt_strength.c_str(), "HIGH");
    EXPECT_FALSE(f.retain_metarec); // only the exact "TRUE" keeps it
    EXPECT_FALSE(f.continue_On_Access_Denied);
    EXPECT_TRUE(f.continue_On_Acl_Denied); // missing
    EXPECT_EQ(f.filenamelimit, 2);
    EXPECT_STREQ(f.job_id.c_str(), "0");
    EXPECT_EQ(f.libzq_instance, 12);
    EXPECT_TRUE(f.dynamic);
    EXPECT_EQ(f.maxprefetchers, 0); // not a number
    EXPECT_EQ(f.reparse_limit, 5);
    EXPECT_TRUE(f.naschangelist);
    EXPECT_TRUE(f.zqr);
    EXPECT_EQ(f.zqr_index, 1);
    EXPECT_STREQ(f.app_id.c_str(), "1");
    EXPECT_STREQ(f.version_number.c_str(), "2.0");
    ASSERT_EQ(f.args.size(), 2u);
    EXPECT_STREQ(f.args[1].c_str(), "/b");
    EXPECT_EQ(f.threshold_generation, 14);
    delete c;
}

TEST_F(clientrun, lower_case_switches_are_not_their_upper_case_words)
{
    set("ENCRYPT_USING_DEFAULT_VALUES", "false");
    set("ENCRYPTION_STRENGTH", "HIGH");
    set("RETAIN_METAREC_FLAG", "TRUE");
    set("JOB_ID", "j-9");
    client *c = make({"DISASTER_RECOVERY:\\\\"});
    EXPECT_STREQ(c->flags.zqr_encrypt_strength.c_str(), "NONE");
    EXPECT_TRUE(c->flags.retain_metarec);
    EXPECT_STREQ(c->flags.job_id.c_str(), "j-9");
    EXPECT_EQ(c->flags.reparse_limit, 0); // two backslashes is another path
    delete c;
}

TEST_F(clientrun, a_good_run_starts_once_and_closes_with_success)
{
    set("DFA_SI_CONTAINER_SIZE", "4");
    client *c = make({"/a"});
    EXPECT_EQ(c->run(), 0);
    EXPECT_EQ(started.calls, 1);
    EXPECT_EQ(started.ctx, c->ctx);
    EXPECT_EQ(started.flags, &c->flags);
    EXPECT_EQ(started.second, &c->second);
    EXPECT_EQ(started.chunkersize, 4294967296LL);
    EXPECT_TRUE(out.has("Initiating a file based backup."));
    EXPECT_TRUE(out.has("Using container size as 4 GB"));
    EXPECT_TRUE(out.has("<5314>: Command completed (exit code 0: success)"));
    EXPECT_TRUE(log.has("client::runex returns 0"));
    // One target: no parallel paths, whatever the processors.
    EXPECT_FALSE(c->flags.parallel);
    EXPECT_EQ(c->flags.max_host_streams, 1);
    delete c;
}

TEST_F(clientrun, options_that_cannot_work_end_before_the_run_starts)
{
    struct {
        std::vector<std::string> args;
        int code;
        const char *line;
    } cases[] = {
        {{"--no-such-option=1"}, 152, nullptr},
        {{"--retention-type=daily,hourly"}, 152, "Invalid retention type(s) specified: \"hourly\" "},
        {{"--backup-type=14"}, 152, nullptr}, // refused by the option itself
        {{"--acntver=1"}, 151, "<5075>Old accounting no longer supported"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.args[0]);
        started = startrecord();
        argstore = {"kelsave"};
        argv.clear();
        client *c = make({"/a"}, k.args);
        EXPECT_EQ(c->runex(), k.code);
        EXPECT_EQ(started.calls, 0);
        if (k.line != nullptr) EXPECT_TRUE(out.has(k.line));
        delete c;
    }
}

TEST_F(clientrun, the_stream_count_follows_targets_unless_given_explicitly)
{
    {
        client *c = make({"/a", "/b", "/c"});
        int32_t files = c->flags.maxparallelfiles;
        ASSERT_EQ(c->runex(), 0);
        EXPECT_EQ(c->flags.max_host_streams, 3); // 2 x 4 processors, then the targets
        EXPECT_EQ(c->flags.maxparallelfiles, files * 3);
        EXPECT_TRUE(c->flags.parallel);
        EXPECT_TRUE(out.has("Host process count: 4. Hence setting the maximum parallel stream count to 8."));
        delete c;
    }
    set("maxstreams", "6");
    set("set_maxstreams_explicit", "TRUE");
    argv.clear();
    client *c = make({"/a", "/b"});
    int32_t files = c->flags.maxparallelfiles;
    ASSERT_EQ(c->runex(), 0);
    EXPECT_EQ(c->flags.max_host_streams, 6);
    EXPECT_EQ(c->flags.maxparallelfiles, files);
    EXPECT_TRUE(out.has("Maximum parallel stream count has been supplied explicitly as 6"));
    delete c;
}

TEST_F(clientrun, what_the_run_reports_becomes_the_exit_code)
{
    started.answer = 0;
    client *c = make({"/a"});
    started.errors = {5139, 5328};
    EXPECT_EQ(c->runex(), 160);
    EXPECT_TRUE(out.has("<5314>: Command completed with exceptions (2 errors, exit code 10010: "
                        "completed with only open file errors)"));
    delete c;
    started = startrecord();
    started.errors = {5139, 5004};
    argv.clear();
    c = make({"/a"});
    EXPECT_EQ(c->runex(), 170);
    delete c;
}

TEST_F(clientrun, without_a_run_start_the_run_fails_as_a_miscellaneous_error)
{
    nbackmain::start = nullptr;
    client *c = make({"/a"});
    EXPECT_EQ(c->runex(), 157);
    EXPECT_TRUE(out.has("<5314>: Command failed ("));
    delete c;
}

TEST(clientclosing, results_and_counts_make_the_closing_line)
{
    struct {
        int result, errors, warnings;
        const char *line;
    } cases[] = {
        {0, 0, 0, "Command completed (exit code 0: success)"},
        {170, 1, 2,
         "Command completed with exceptions (1 error, 2 warnings, exit code 10020: "
         "completed with errors, client log should be examined)"},
        {152, 0, 1, "Command failed (1 warning, exit code 10002: invalid command line flag(s))"},
        {158, 0, 0, "Command failed (exit code 10008: "},
        {215, 0, 0, "Command failed (exit code 10007: "},
        {150, 0, 0, "Command failed (exit code 10007: "},
    };
    for (auto &k : cases) {
        std::string l = client::closingline(k.result, k.errors, k.warnings).c_str();
        EXPECT_EQ(l.rfind(k.line, 0), 0u) << l;
    }
    EXPECT_EQ(client::foldresult(0, 1, 1, false), 157);
    EXPECT_EQ(client::foldresult(0, 2, 0, true), 160);
    EXPECT_EQ(client::foldresult(0, 2, 0, false), 170);
    EXPECT_EQ(client::foldresult(158, 2, 1, true), 158);
    xslots[10] = 1; // open-file errors count as errors
    EXPECT_EQ(client::foldresult(0, 2, 0, true), 170);
    xslots[10] = 0;
}

} // namespace
