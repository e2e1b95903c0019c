// The run's assets as the cycles find them: the answer of of() and find() that a
// thread remembers names the same run and asset as the locked tables, also after
// a run's assets went and others came for the same context, and on another thread.
#include "quillet/base/memman.h"
#include "quillet/run/cycleassets.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{

class cycleassets_lookup : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { memman::init(0, nullptr); }
    // Only the address of a context is used as the key of its run's assets.
    alignas(16) char place[2][16] = {};
    context *ctx(int i) { return reinterpret_cast<context *>(place[i]); }
};

TEST_F(cycleassets_lookup, remembered_answers_follow_assets_that_go_and_come)
{
    cycleassets *a = new cycleassets(ctx(0));
    cycleasset *x = a->get(ustring("Asset"));
    EXPECT_EQ(cycleassets::of(ctx(0)), a);
    EXPECT_EQ(cycleassets::of(ctx(0)), a);
    EXPECT_EQ(cycleassets::of(ctx(1)), nullptr);
    EXPECT_EQ(a->find(ustring("Asset")), x);
    EXPECT_EQ(a->find(ustring("Asset")), x);
    EXPECT_EQ(a->find(ustring("asset")), x); // names are case-folded
    EXPECT_EQ(a->find(ustring("other")), nullptr);
    EXPECT_EQ(a->find(ustring("Asset")), x);
    delete a;
    EXPECT_EQ(cycleassets::of(ctx(0)), nullptr);

    // New assets for the same context: the old answers are not given again.
    cycleassets *b = new cycleassets(ctx(0));
    EXPECT_EQ(cycleassets::of(ctx(0)), b);
    EXPECT_EQ(b->find(ustring("Asset")), nullptr);
    cycleasset *y = b->get(ustring("Asset"));
    EXPECT_EQ(b->find(ustring("Asset")), y);
    cycleassets *c = new cycleassets(ctx(1));
    EXPECT_EQ(cycleassets::of(ctx(1)), c);
    EXPECT_EQ(cycleassets::of(ctx(0)), b);

    // Another thread gets the same answers, and sees a run's assets go.
    std::thread([&] {
        EXPECT_EQ(cycleassets::of(ctx(0)), b);
        EXPECT_EQ(b->find(ustring("Asset")), y);
        EXPECT_EQ(c->find(ustring("Asset")), nullptr);
    }).join();
    delete c;
    std::thread([&] { EXPECT_EQ(cycleassets::of(ctx(1)), nullptr); }).join();
    EXPECT_EQ(cycleassets::of(ctx(1)), nullptr);
    delete b;
    EXPECT_EQ(cycleassets::of(ctx(0)), nullptr);
}

} // namespace
