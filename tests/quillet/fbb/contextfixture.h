// A run context over a quiet option set, with the output lines kept and the
// run stage reset around each test.
#pragma once

#include "quillet/base/runstage.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"

#include <gtest/gtest.h>

#include <memory>

namespace fbbtest
{

// A work element of the asset with save set ID s (and sub-asset sub).
inline std::unique_ptr<workelem> workfor(const char *s, const char *sub = "")
{
    std::unique_ptr<workelem> w(new workelem(nullptr, upath(), nullptr));
    w->assetname = s;
    w->subasset = sub;
    return w;
}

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
