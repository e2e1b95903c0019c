// The random-data test cycle driven through the context's loop: it starts
// one atom per chunk the random source yields, every atom goes through the
// chunk path with its local answers, and the cycle reports to its parent
// only when forking has stopped and every atom it started has reported.
#include "quillet/base/debug.h"
#include "quillet/cycles/backrand.h"
#include "quillet/options/uapp.h"
#include "tests/quillet/run/runfixture.h"

#include <vector>

namespace
{

// The parent: keeps the counts of the random cycle when it reports, then
// ends the loop.
class randparent : public kptest::recordcycle
{
  public:
    using recordcycle::recordcycle;
    void childdone(cycle *child) override
    {
        reports++;
        forked = child->nforked;
        collected = child->ncollected;
        add(context::K_DONE, nullptr);
    }
    int reports = 0, forked = -1, collected = -1;
};

class randcycle : public kptest::runfixture
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(runfixture::SetUp());
        debug::resetaids();
        flags.minchunksize = 64;
        flags.threshold = 4096;
    }
};

TEST_F(randcycle, each_chunk_the_source_yields_goes_through_one_atom)
{
    struct row {
        int randchunk;
        bool validate;
        int atoms; // atoms started
    };
    const row rows[] = {
        {1, false, 1}, {4, false, 4}, {3, true, 0}, // validating: chunks are drawn, no atom is started
    };
    for (const row &r : rows) {
        debug::resetaids();
        kptest::logcapture lines;
        flags.randchunk = r.randchunk;
        flags.validate = r.validate;
        randparent parent(nullptr, ctx);
        (new backrand(&parent))->onqueued();
        EXPECT_EQ(ctx->loop(), 0) << r.randchunk;
        EXPECT_EQ(parent.reports, 1) << r.randchunk;
        EXPECT_EQ(parent.forked, r.atoms) << r.randchunk;
        EXPECT_EQ(parent.collected, r.atoms) << r.randchunk;
        EXPECT_EQ(lines.count("good add_hash_data succeeded"), r.atoms) << r.randchunk;
        EXPECT_EQ(parent.error, 0) << r.randchunk;
        // The source is used up: no chunk is left for anyone else.
        fileref data;
        hashcode h;
        EXPECT_FALSE(debug::randchunk(data, h, r.randchunk, 64, 4096, false)) << r.randchunk;
    }
}

TEST_F(randcycle, a_stopped_run_finishes_only_after_the_last_outstanding_atom)
{
    flags.randchunk = 10;
    randparent parent(nullptr, ctx);
    backrand *b = new backrand(&parent);
    // Step the cycle by hand twice so that two atoms are out at once.
    delete static_cast<todoelem *>(ctx->todo_queue->dequeue());
    b->init();
    b->init();
    // Keep the atoms' steps; drop the cycle's own, which the stop makes moot.
    std::vector<todoelem *> atoms;
    while (todoelem *e = static_cast<todoelem *>(ctx->todo_queue->dequeue())) {
        if (e->cycle == b)
            delete e;
        else
            atoms.push_back(e);
    }
    ASSERT_EQ(atoms.size(), 2u);
    uapp::cancel(163);
    b->init();
    EXPECT_EQ(parent.reports, 0);
    EXPECT_EQ(b->nforked, 2);
    for (todoelem *e : atoms)
        ctx->todo_queue->add(e->kind, e);
    ctx->loop();
    EXPECT_EQ(parent.reports, 1);
    EXPECT_EQ(parent.forked, 2);
    EXPECT_EQ(parent.collected, 2);
}

} // namespace
