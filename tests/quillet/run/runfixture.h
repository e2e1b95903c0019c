// A per-run context for the tests of the run machinery: opened, with the
// run's options, the debug log and the output lines captured, and small test
// cycles that record what the loop and their children do to them.
#pragma once

#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/cycle.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kptest
{

// Counts the test cycles alive, so a test sees which ones were deleted.
inline std::atomic<int> &livecycles()
{
    static std::atomic<int> n{0};
    return n;
}

// A cycle that records its steps and children; its childdone can be told to
// ignore the child (the parent then does not finish).
class recordcycle : public BackCycle
{
  public:
    recordcycle(cycle *parent, context *c, workelem *w = nullptr) : BackCycle(parent, c, w)
    {
        livecycles()++;
    }
    ~recordcycle() override { livecycles()--; }
    void init() override { steps++; }
    void childdone(cycle *child) override
    {
        children.push_back(child->serial);
        if (!ignorechildren) notifyparent();
    }

    int steps = 0;
    std::vector<int32_t> children;
    bool ignorechildren = false;
};

class runfixture : public ::testing::Test
{
  protected:
    quietflags<utar_flags_info> flags;
    logcapture log;
    outputlines out;
    context *ctx = nullptr;

    void SetUp() override
    {
        RunStage::reset();
        flags.hashthreads = 0;
        ctx = new context(&flags);
        ASSERT_TRUE(ctx->open("1", "0", "", ""));
    }
    void TearDown() override
    {
        delete ctx;
        RunStage::reset();
        for (int i = 0; i < 32; i++)
            xslots[i] = 0;
    }
};

} // namespace kptest
