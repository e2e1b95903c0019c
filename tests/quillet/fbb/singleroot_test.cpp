// The single-root backup through the real directory and file cycles on the
// appliance stand-in: the chain of connecting directories from "/" down to
// the root path's parent, the walk of the root path (or the one file it
// names) read back from the asset's container, the backup prefix, and the
// change-journal conversion, whose start checks its targets and data target
// and whose pass ends the run with 171 on this platform.
#include "quillet/base/debug.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/cycleassets.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/fbb/assetfixture.h"
#include "tests/quillet/logcapture.h"

#include <fstream>
#include <sstream>

namespace
{

namespace fs = std::filesystem;

// One object read back from a container: a directory's name ("d:"), an
// ascend ("up") or a file's name and content ("f:name=content").
typedef std::vector<std::string> objects;

class singleroot : public fbbtest::assetcontext
{
  protected:
    kptest::logcapture log;
    std::string tree = dir.file("tree");
    cycleassets *views = nullptr;
    nbackroot *root = nullptr;
    backstate *state = nullptr;

    void SetUp() override
    {
        assetcontext::SetUp();
        // The cycles' own view of the run's assets.
        views = new cycleassets(ctx);
        views->get(S.c_str());
        fs::create_directories(tree + "/sub");
        std::ofstream(tree + "/a") << "alpha";
        std::ofstream(tree + "/sub/b") << "bravo!";
    }
    void TearDown() override
    {
        ctx->runstate = nullptr;
        delete state;
        delete views;
        assetcontext::TearDown();
    }
    // The root's work element for path, its asset's metadata and container
    // opened as the run's start opens them.
    workelem *rootelement(const std::string &path)
    {
        workelem *w = element(path, S);
        w->direlemp = DIRELEMp(new DIRELEM(upath(path.c_str())));
        EXPECT_TRUE(ctx->init_backup_metadata(w));
        w->container = ctx->init_backup_containers(w);
        EXPECT_TRUE((bool)w->container);
        return w;
    }
    uint8_t run(const std::string &path)
    {
        root = new nbackroot(ctx, ctx->todo_queue, rootelement(path));
        root->cycle::add(context::K_DIR, root);
        return ctx->loop();
    }
    // What the asset's first container holds, in order.
    objects readback()
    {
        std::ifstream f(where(folder("data_ss", S).substr(1) + "/" + S + ".ss"), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        fileref in(new kptest::seqfile(s.str()));
        ucontainer::basep rc(new qmsf_container(in, 0x2, 2, 1, nullptr, false));
        objects got;
        for (int guard = 0; guard < 10000; guard++) {
            udirelemp e;
            fileoffset size = 0;
            if (rc->getobj(e, size) != 0) break;
            if (e->isAscend()) {
                got.push_back("up");
                continue;
            }
            if (e->isdir()) {
                got.push_back("d:" + std::string(e->getname().c_str()));
                continue;
            }
            std::string data;
            while (rc->get_bytes_remaining() > 0) {
                fileref piece;
                if (rc->getdata(1 << 20, piece) != 0 || piece.size64() == 0) break;
                data += kptest::contentof(piece);
            }
            got.push_back("f:" + std::string(e->getname().c_str()) + "=" + data);
        }
        return got;
    }
    // The names of path's elements from the root: "/", then each name.
    static std::vector<std::string> chain(const std::string &path)
    {
        std::vector<std::string> names{"/"};
        std::stringstream s(path.substr(1));
        for (std::string n; std::getline(s, n, '/');)
            if (!n.empty()) names.push_back(n);
        return names;
    }
};

TEST_F(singleroot, the_chain_from_the_root_holds_each_directory_on_the_way)
{
    workelem *w = rootelement(tree);
    nbackroot r(ctx, ctx->todo_queue, w);
    r.setautodelete(false);
    struct row {
        std::string path;
        std::vector<std::string> names; // the entry each cycle of the chain holds, first cycle first
        std::string lands;              // the root element info ends with
    };
    const std::string missing = dir.file("nosuch/user");
    const row rows[] = {
        {"/", {"/"}, "/"},
        {tree, chain(tree), tree},
        // An entry that cannot be found does not become the root element.
        {missing, chain(missing), dir.path()},
    };
    for (const row &c : rows) {
        workelem *top = new workelem(*w);
        nbackdir *first = new nbackdir(&r, top, 0, true, false, false, true, 0, 0, false, nullptr, false,
                                       true, nullptr, nullptr, false);
        int64_t offset = -1;
        nbackdir *deepest = r.save_rootpath(first, upath(c.path.c_str()), offset, false, false);
        std::vector<nbackdir *> cycles;
        for (cycle *p = deepest; p != &r; p = p->parent)
            cycles.insert(cycles.begin(), static_cast<nbackdir *>(p));
        ASSERT_EQ(cycles.size(), c.names.size()) << c.path;
        EXPECT_EQ(cycles.front(), first) << c.path;
        // Each connecting cycle works on the path down to its entry and
        // stands on the entry made one cycle above.
        std::vector<std::string> down{"/"};
        for (size_t i = 1; i < c.names.size(); i++)
            down.push_back((i == 1 ? "" : down.back()) + "/" + c.names[i]);
        for (size_t i = 1; i < cycles.size(); i++) {
            EXPECT_EQ(std::string(cycles[i]->info->path.image('/').c_str()), down[i]) << c.path << " " << i;
            if (c.lands == c.path) {
                EXPECT_EQ(std::string(cycles[i]->info->direlemp->getpath().image('/').c_str()), down[i - 1])
                    << c.path << " " << i;
            }
        }
        EXPECT_EQ(std::string(w->direlemp->getpath().image('/').c_str()), c.lands) << c.path;
        EXPECT_EQ(offset, 0) << c.path;
        for (auto it = cycles.rbegin(); it != cycles.rend(); ++it)
            delete *it;
    }
}

TEST_F(singleroot, a_root_path_is_walked_below_its_chain_and_reads_back)
{
    EXPECT_EQ(run(tree), 0);
    EXPECT_EQ(asset()->status, savesetinfo::SUCCESS);
    // The chain's directories stand in the file index; the container holds
    // the walked root path with its entries.
    objects got = readback();
    objects want = {"d:tree", "f:a=alpha", "up", "d:sub", "f:b=bravo!", "up", "up"};
    ASSERT_GE(got.size(), want.size());
    got.resize(want.size());
    EXPECT_EQ(got, want);
}

TEST_F(singleroot, a_root_path_that_is_a_file_gets_a_file_cycle)
{
    EXPECT_EQ(run(tree + "/a"), 0);
    EXPECT_TRUE(log.has("nbackroot::DoFileSysBackupNonZDE -- backing up a single file '" + tree + "/a'"));
    objects got = readback();
    EXPECT_NE(std::find(got.begin(), got.end(), "f:a=alpha"), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), "f:b=bravo!"), got.end());
}

TEST_F(singleroot, a_backup_prefix_equal_to_the_new_root_keeps_the_earlier_root_path)
{
    flags.backup_prefix = tree.c_str();
    EXPECT_EQ(run(tree), 0);
    EXPECT_TRUE(log.has("nbackroot::DoFileSysBackupNonZDE -- original_root_path='" + tree + "'"));
    objects got = readback();
    EXPECT_NE(std::find(got.begin(), got.end(), "f:a=alpha"), got.end());
}

TEST_F(singleroot, a_conversion_needs_one_target_and_an_appliance_backup)
{
    struct row {
        const char *what;
        std::vector<std::string> targets;
        bool zqr;
        int32_t index;
        const char *fatal;
    };
    const std::string other = dir.file("other");
    fs::create_directories(other);
    const row rows[] = {
        {"two targets",
         {tree, other},
         true,
         1,
         "Tidewrit conversion with flag --tidewrit-convert must only used for a single Tidewrit mount path."},
        {"no appliance",
         {tree},
         false,
         1,
         "Tidewrit conversion with flag --backup-convert must be used with --zqr and valid --zqr-index."},
        {"no appliance index",
         {tree},
         true,
         0,
         "Tidewrit conversion with flag --backup-convert must be used with --zqr and valid --zqr-index."},
    };
    for (const row &r : rows) {
        RunStage::reset();
        stringlist paths;
        for (const std::string &t : r.targets)
            paths.push_back(t.c_str());
        delete state;
        state = new backstate(paths, false, 0, false, stringlist(), false);
        ctx->runstate = state;
        flags.tidewrit_convert = true;
        flags.zqr = r.zqr;
        flags.zqr_index = r.index;
        nbackroot *c = new nbackroot(ctx, ctx->todo_queue, element(tree, S));
        ASSERT_NO_FATAL_FAILURE(c->init());
        EXPECT_TRUE(out.has(r.fatal)) << r.what;
        EXPECT_EQ(RunStage::exitcode(), 171u) << r.what;
        EXPECT_EQ(c->conversion_stage, 0) << r.what;
        EXPECT_EQ(ctx->todo_queue->count(context::K_DIR), 0u) << r.what;
        delete c;
    }
}

TEST_F(singleroot, a_conversion_pass_ends_the_run_with_171_without_sealing)
{
    state =
        new backstate(stringlist(std::vector<ustring>{tree.c_str()}), false, 0, false, stringlist(), false);
    ctx->runstate = state;
    flags.tidewrit_convert = true;
    flags.zqr = true;
    flags.zqr_index = 1;
    run(tree);
    EXPECT_TRUE(out.has("Tidewrit begin full backup failed to load Tidewrit shared library"));
    EXPECT_EQ(RunStage::exitcode(), 171u);
    EXPECT_FALSE(out.has("Metadata committed successfully"));
    EXPECT_FALSE(out.has("nbackroot::childdone -- adding TODO_DONE"));
    EXPECT_EQ(root->conversion_stage, 1);
    EXPECT_FALSE(root->write_hidden);
    EXPECT_EQ(std::string(root->conversion_path.image('/').c_str()), tree);
    for (const char *code : {"5136", "5137", "5139", "5244", "7878"})
        EXPECT_TRUE(debug::isdowngraded(atoi(code))) << code;
    delete root;
}

} // namespace
