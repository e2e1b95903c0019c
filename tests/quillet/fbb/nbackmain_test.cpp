// The run-start object and the discovery progress of an asset: the texts a
// new object holds, the start hook, the size wording of the progress text
// at each unit edge (no unit above "TB", no negative amounts), and the
// publication that goes to the asset's moving-data progress.
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackmain.h"
#include "quillet/fbb/savesetinfo.h"
#include "tests/quillet/fbb/busrecorder.h"
#include "tests/quillet/run/runfixture.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{

TEST(discoveryprogress, sizes_are_worded_in_the_largest_unit_that_fits)
{
    struct {
        uint64_t files, bytes;
        const char *text;
    } cases[] = {
        {0, 0, "Discovered 0.00 bytes (0 files) of the total used space"},
        {1, 1023, "Discovered 1023.00 bytes (1 files) of the total used space"},
        {1, 1024, "Discovered 1.00 KB (1 files) of the total used space"},
        {12, 1610612736, "Discovered 1.50 GB (12 files) of the total used space"},
        {3, 1ull << 50, "Discovered 1024.00 TB (3 files) of the total used space"},
        {7, 1ull << 63, "Discovered 8388608.00 TB (7 files) of the total used space"},
    };
    for (auto &k : cases)
        EXPECT_STREQ(discovery_progress::text(k.files, k.bytes).c_str(), k.text);
}

class nbackmaintest : public kptest::runfixture
{
};

int answer42(nbackmain &m)
{
    return m.label == ustring("L") ? 42 : 1;
}

TEST_F(nbackmaintest, a_new_object_holds_its_pointers_and_unset_texts)
{
    utar_flags_info *second = &flags;
    {
        nbackmain m(ctx, &flags, second);
        EXPECT_EQ(m.ctx, ctx);
        EXPECT_EQ(m.flags, &flags);
        EXPECT_STREQ(m.label.c_str(), "--not set--");
        EXPECT_STREQ(m.root.c_str(), "--not set--");
        EXPECT_TRUE(m.message.isnull());
        EXPECT_EQ(nbackmain::start, &nbackmain::startrun);
        nbackmain::start = nullptr;
        EXPECT_EQ(m.run(), 157); // nothing installed to start the run
        nbackmain::start = answer42;
        m.label = "L";
        EXPECT_EQ(m.run(), 42);
        nbackmain::start = nbackmain::startrun;
    }
}

TEST_F(nbackmaintest, discovery_progress_publishes_the_assets_moving_data)
{
    fbbtest::testclock clock;
    fbbtest::busrecorder bus;
    libappcommon::JobStatus job;
    job.savesetid = "ss1";
    job.bus = bus.handle;
    savesetinfo *a = ctx->add_asset("ss1", new savesetinfo());
    a->assetname = "/data";
    discovery_progress p{a, ctx};
    p(12, 1610612736, ustring("/data/x")); // no message-bus client: nothing to publish
    EXPECT_EQ(bus.count(), 0u);
    ctx->jobstatus = &job;
    // Walker threads report together; the first publication of the asset is
    // always sent, the others wait for the publication interval.
    std::vector<std::thread> walkers;
    for (int i = 0; i < 4; i++)
        walkers.emplace_back([&p] { p(12, 1610612736, ustring("/data/x")); });
    for (auto &w : walkers)
        w.join();
    ASSERT_GE(bus.count(), 1u);
    EXPECT_NE(bus.text(0).find("Discovered 1.50 GB (12 files) of the total used space"), std::string::npos)
        << bus.text(0);
    EXPECT_NE(bus.text(0).find("Moving the data of asset /data"), std::string::npos) << bus.text(0);
    ctx->jobstatus = nullptr;
}

} // namespace
