// The switch of an asset to its next container on the appliance stand-in:
// when it happens (the limit itself switches, one byte less does not, no
// rollover without the option, an unknown asset or a forbidding asset), the
// open directories ended in the old container and begun outermost first in
// the new one (both read back with the container reader), the closed
// container's row in the file index, and the failures.
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/cycles/containerchunker.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/savesetinfo.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/fbb/assetfixture.h"

#include <stdio.h>
#include <string>
#include <vector>

namespace
{

// A directory cycle of the chain above the one about to be walked.
class opendir : public BackCycle
{
  public:
    opendir(cycle *parent, context *ctx, workelem *w, int depth) : BackCycle(parent, ctx, w), depth(depth)
    {
        setautodelete(false);
    }
    ~opendir() override { delete info; }
    int get_traverse_depth() override { return depth; }
    int depth;
};

// The routines of the backup program the cases reach: the asset's cache
// folder is new to each case, so no killed run left anything to clear; and
// an alert takes the code it is given (the cases give codes only) unless it
// has one, as the agent's table codes it.
bool no_killed_runs(const std::string &, const std::string &, const std::string &, bool, const KilledRunsRoad &)
{
    return true;
}

void code_alert(const char *key, ErrorAlert *alert)
{
    if (key == nullptr || alert == nullptr || alert->errorCode[0] != '\0') return;
    snprintf(alert->errorCode, sizeof alert->errorCode, "%s", key);
}

class containerchunker : public fbbtest::assetcontext
{
  protected:
    std::vector<opendir *> chain; // root first
    nbackdir *directory = nullptr;
    ucontainer::basep first;

    void SetUp() override
    {
        fbb_agent_hooks h{};
        h.clear_killed_runs = no_killed_runs;
        h.set_alert_code = code_alert;
        set_fbb_agent_hooks(&h);
        assetcontext::SetUp();
    }

    void TearDown() override
    {
        if (directory != nullptr) directory->deleteonce();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            delete *it;
        chain.clear();
        directory = nullptr;
        first.release();
        assetcontext::TearDown();
        set_fbb_agent_hooks(nullptr);
    }

    // A new run over an empty folder for the next case of a table.
    void fresh()
    {
        TearDown();
        for (const auto &e : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove_all(e.path());
        SetUp();
    }

    workelem *dirinfo(const std::string &path)
    {
        workelem *w = element(path, S);
        w->isdir = 1;
        w->direlemp->set_isdir(true);
        w->direlemp->set_unixattrs(0755, 0, 0);
        w->direlemp->setname(ustring(path.substr(path.rfind('/') + 1).c_str()));
        return w;
    }

    // The root (depth 0), then one open directory per path at depths 1, 3,
    // ..., each begun in the asset's first container; then the directory
    // cycle of walkpath below the last.
    void build(const std::vector<std::string> &open, const std::string &walkpath)
    {
        workelem *rootinfo = element(assetpath, S);
        ASSERT_TRUE(ctx->init_backup_metadata(rootinfo));
        first = ctx->init_backup_containers(rootinfo);
        ASSERT_TRUE((bool)first);
        chain.push_back(new opendir(nullptr, ctx, rootinfo, 0));
        int depth = 1;
        for (const std::string &p : open) {
            workelem *w = dirinfo(p);
            ASSERT_EQ(first->begindir(*w->direlemp), 0);
            ASSERT_EQ(first->begindircontent(*w->direlemp), 0);
            chain.push_back(new opendir(chain.back(), nullptr, w, depth));
            depth += 2;
        }
        workelem *w = dirinfo(walkpath);
        w->container = first;
        directory = new nbackdir(chain.back(), w, 0, true, false, false, false, depth, 0, false, nullptr,
                                 true, false, nullptr, nullptr, false);
    }

    workelem *info() { return directory->info; }

    // The objects of a container file on the appliance: "d:<name>" for a
    // directory, "up" for the end of one, "f:<name>" for anything else.
    std::vector<std::string> objects(uint32_t id)
    {
        std::string name = folder("data_ss", S).substr(1) + "/" + S + "_" + std::to_string(id) + ".ss";
        std::string bytes = read_file(name);
        fileref in(new kptest::seqfile(bytes));
        ucontainer::basep rc(new qmsf_container(in, 0x2, 2, id, nullptr, false));
        std::vector<std::string> seen;
        for (int guard = 0; guard < 100; guard++) {
            udirelemp e;
            fileoffset size = 0;
            if (rc->getobj(e, size) != 0) break;
            if (e->isAscend())
                seen.push_back("up");
            else
                seen.push_back((e->isdir() ? "d:" : "f:") + std::string(e->getname().c_str()));
        }
        return seen;
    }
};

TEST_F(containerchunker, the_switch_happens_at_the_limit_only_when_the_asset_rolls_over)
{
    // The limit is the container's size plus delta, or 0 with nooption.
    struct {
        const char *what;
        int64_t delta;
        bool nooption, unknown, forbidden, switches;
    } cases[] = {
        {"exactly at the limit", 0, false, false, false, true},
        {"one byte below", 1, false, false, false, false},
        {"well over the limit", -10, false, false, false, true},
        {"no chunkersize", 0, true, false, false, false},
        {"an unknown asset", 0, false, true, false, false},
        {"an asset that forbids it", 0, false, false, true, false},
    };
    for (auto &k : cases) {
        fresh();
        flags.chunkersize = 1; // numbered container names from the start
        ASSERT_NO_FATAL_FAILURE(build({"/data"}, "/data/sub"));
        uint64_t size = (uint64_t)first->get_curroffset();
        flags.chunkersize = k.nooption ? 0 : (int64_t)size + k.delta;
        if (k.unknown) info()->assetname = "17340000000";
        asset()->norollover = k.forbidden;
        ContainerChunker chunker(ctx, info(), directory);
        EXPECT_TRUE(chunker.createChunk()) << k.what;
        EXPECT_EQ(info()->container.get() != first.get(), k.switches) << k.what;
        EXPECT_EQ(first->finalized, k.switches) << k.what;
        if (k.switches) {
            EXPECT_EQ(info()->container->getcontainerid(), 2u) << k.what;
            EXPECT_EQ(asset()->container.get(), info()->container.get()) << k.what;
            EXPECT_EQ(info()->direlemp->location().containerid, 2u) << k.what;
            ctx->finalizeucontainer(info()->container, false);
        } else {
            ctx->finalizeucontainer(first, false);
        }
    }
}

TEST_F(containerchunker, open_directories_end_in_the_old_container_and_begin_outermost_first_in_the_new)
{
    struct {
        std::vector<std::string> open;
        std::string walk;
        std::vector<std::string> oldobjects, newobjects;
    } cases[] = {
        // Directly below a top-level directory only that one moves.
        {{"/data"}, "/data/sub", {"d:data", "up"}, {"d:data", "up"}},
        {{"/data", "/data/a", "/data/a/b"},
         "/data/a/b/c",
         {"d:data", "d:a", "d:b", "up", "up", "up"},
         {"d:data", "d:a", "d:b", "up", "up", "up"}},
    };
    for (auto &k : cases) {
        fresh();
        flags.chunkersize = 1;
        ASSERT_NO_FATAL_FAILURE(build(k.open, k.walk));
        std::vector<::location> before;
        for (size_t i = 1; i < chain.size(); i++)
            before.push_back(chain[i]->info->direlemp->location());
        ASSERT_TRUE(ContainerChunker(ctx, info(), directory).createChunk()) << k.walk;
        ucontainer::basep next = info()->container;
        ASSERT_EQ(next->getcontainerid(), 2u);
        // Each directory keeps the location its record was first written at.
        for (size_t i = 1; i < chain.size(); i++)
            EXPECT_EQ(chain[i]->info->direlemp->location().image(), before[i - 1].image()) << i;
        for (size_t i = chain.size() - 1; i >= 1; i--)
            ASSERT_EQ(next->enddir(*chain[i]->info->direlemp, 0), 0);
        ctx->finalizeucontainer(next, false);
        EXPECT_EQ(objects(1), k.oldobjects) << k.walk;
        EXPECT_EQ(objects(2), k.newobjects) << k.walk;
        // The closed container's row has its name, folder and final size.
        std::vector<file_index_container> rows = asset()->fileindex->list_containers(1);
        ASSERT_GE(rows.size(), 1u);
        EXPECT_EQ(std::string(rows[0].name.c_str()), S + "_1.ss");
        EXPECT_EQ(std::string(rows[0].path.c_str()), std::string(asset()->datafolder.c_str()));
        EXPECT_EQ(std::string(rows[0].size.c_str()), std::to_string(first->get_curroffset()));
    }
}

TEST_F(containerchunker, a_failed_end_of_a_directory_stops_the_run_and_leaves_the_container)
{
    flags.chunkersize = 1;
    ASSERT_NO_FATAL_FAILURE(build({"/data"}, "/data/sub"));
    // A closed container refuses the end of the directory.
    first->close_container();
    EXPECT_FALSE(ContainerChunker(ctx, info(), directory).createChunk());
    EXPECT_TRUE(out.has("ContainerChunker::createChunk: Problem calling end_dir for /data ("));
    EXPECT_EQ(RunStage::exitcode(), 171);
    EXPECT_EQ(info()->container.get(), first.get());
    EXPECT_FALSE(first->finalized);
}

TEST_F(containerchunker, a_failed_file_index_update_fails_the_asset_and_throws)
{
    flags.chunkersize = 1;
    ASSERT_NO_FATAL_FAILURE(build({"/data"}, "/data/sub"));
    asset()->fileindex = velmo::shared_ptr<file_index_impl>();
    EXPECT_THROW(ContainerChunker(ctx, info(), directory).createChunk(), FbbException);
    EXPECT_TRUE(out.has("Error occurred during SQLite update with the container information."));
    EXPECT_EQ(asset()->status, savesetinfo::FAILURE);
    EXPECT_STREQ(asset()->alert.errorCode, "ABF0001");
}

TEST_F(containerchunker, without_a_next_container_the_walk_stops_and_the_asset_keeps_its_container)
{
    flags.chunkersize = 1;
    ASSERT_NO_FATAL_FAILURE(build({"/data"}, "/data/sub"));
    // A split asset whose sub-asset is unknown gets no next container.
    asset()->subassetcount = 2;
    asset()->subassets["part1"].name = "/data/a";
    info()->subasset = "part9";
    EXPECT_FALSE(ContainerChunker(ctx, info(), directory).createChunk());
    EXPECT_FALSE((bool)info()->container);
    EXPECT_EQ(asset()->container.get(), first.get());
    EXPECT_EQ(asset()->status, savesetinfo::FAILURE);
}

} // namespace
