// The change-journal interface of a platform without the journal: every entry
// point shows the not-supported text and fails the run with exit code 171;
// the error text only answers.
#include "quillet/cycles/tidewrit.h"

#include "quillet/base/runstage.h"
#include "tests/quillet/outputlines.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

const char *const text = "Tidewrit API is not supported on this platform.";

// The failures these calls record end the run stage of the whole process:
// a case puts it back to running for the cases after it.
struct stageback {
    ~stageback() { RunStage::reset(); }
};

TEST(Tidewrit, AJournalRunStopsAtItsStartWithExitCode171)
{
    stageback keep;
    RunStage::reset();
    kptest::outputlines out;
    tidewrit::open();
    EXPECT_FALSE(tidewrit::load());
    EXPECT_EQ(out.count(text), 2);
    EXPECT_EQ(RunStage::exitcode(), 171u);
    EXPECT_TRUE(RunStage::failed());
}

TEST(Tidewrit, EveryEntryPointAnswersItsFailureValue)
{
    stageback keep;
    ustring a, b;
    bool configured = true, tracked = true, mounted = true;
    uint64_t session = 9;
    std::vector<std::function<int32_t()>> calls = {
        [&] { return tidewrit::version(a, b); },
        [&] { return tidewrit::listmounts_value(); },
        [&] { return tidewrit::listmounts_init(-1); },
        [&] { return tidewrit::listmounts_next(a); },
        [&] { return tidewrit::mount_status("/mnt", configured, tracked, mounted, session, b); },
        [&] { return tidewrit::begin_full("/mnt"); },
        [&] { return tidewrit::end_full("/mnt"); },
    };
    int n = 0;
    for (auto &call : calls) {
        RunStage::reset();
        kptest::outputlines out;
        EXPECT_EQ(call(), -1) << n;
        EXPECT_EQ(out.count(text), 1) << n;
        EXPECT_EQ(RunStage::exitcode(), 171u) << n;
        n++;
    }
}

TEST(Tidewrit, ErrorTextNeitherPrintsNorFailsTheRun)
{
    RunStage::reset();
    kptest::outputlines out;
    for (int32_t code : {-1, 0, 22})
        EXPECT_STREQ(tidewrit::errortext(code).c_str(), "Tidewrit API is not supported on this platform.\n");
    EXPECT_EQ(out.count(text), 0);
    EXPECT_EQ(RunStage::exitcode(), 0u);
}

} // namespace
