// A run context over a quiet option set, with the output lines kept and the
// run stage reset around each test.
#pragma once

#include "bxr/fbb/context.h"
#include "quillet/options/runstage.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"

#include <gtest/gtest.h>

namespace fbbtest
{

class contexttest : public ::testing::Test
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    kptest::outputlines out;
    context *ctx = nullptr;

    void SetUp() override
    {
        RunStage::reset();
        ctx = new context(&flags);
    }
    void TearDown() override
    {
        delete ctx;
        RunStage::reset();
    }
};

} // namespace fbbtest
