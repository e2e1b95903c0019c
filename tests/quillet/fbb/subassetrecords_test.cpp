// The sub-asset records built from discovered chunks: with the
// system-state-only option a chunk's inclusion list goes to the run's
// filters and a disaster-recovery parent counts the chunk's bytes; without a
// context nothing is entered.
#include "quillet/cycles/discovery.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/subassets.h"
#include "tests/quillet/fbb/contextfixture.h"

namespace
{

class subassetrecords : public fbbtest::contexttest
{
  protected:
    std::string root = "/data";
};

TEST_F(subassetrecords, with_the_system_state_only_option_a_chunk_inclusion_list_goes_to_the_filters)
{
    flags.system_state_only = true;
    savesetinfo parent;
    parent.kind = 1;
    subasset_chunk c;
    c.path = root;
    c.second = {root + "/x"};
    c.size = 300;
    build_sub_assets(std::vector<subasset_chunk>{c}, parent, "DR", ctx);
    EXPECT_EQ(parent.subassets["DR_0"].usefilter, 1);
    // The list takes in root/x, what lies below it and the folders above it, nothing else.
    auto passes = [&](const std::string &path, uint32_t dir) {
        file_attributes f;
        f.assetName = root;
        f.path = path;
        f.isDirectory = dir;
        int global = 0;
        return ctx->filters.is_include_filter_applicable(f, global);
    };
    EXPECT_EQ(ctx->filters.has_filters(root), 1);
    EXPECT_EQ(passes(root + "/x", 0), 1);
    EXPECT_EQ(passes(root + "/x/y", 0), 1);
    EXPECT_EQ(passes(root + "/", 1), 1);
    EXPECT_EQ(passes(root + "/z", 0), 0);
    EXPECT_EQ(parent.stats->expectedbytes.get(), 300.0);
    EXPECT_TRUE(out.has("Adding Inclusion list for asset= " + root));
    // Without a context nothing is entered and nothing is counted.
    savesetinfo bare;
    bare.kind = 1;
    build_sub_assets(std::vector<subasset_chunk>{c}, bare, "DR", nullptr);
    EXPECT_EQ(bare.subassets["DR_0"].usefilter, 0);
    EXPECT_EQ(bare.stats->expectedbytes.get(), 0.0);
}

} // namespace
