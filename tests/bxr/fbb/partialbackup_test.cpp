// Partial backups through the root cycle and the context's loop: a "begin"
// run without a root path builds an empty top directory and seals it, one
// with a root path runs as usual; "partial" runs with the hidden directory
// off; a "final" run without a partial root hash (there is no dedup server
// to ask) ends with its fatal message, as does a label that names nothing.
#include "bxr/fbb/nbackroot.h"
#include "quillet/run/cycle.h"
#include "tests/bxr/fbb/assetfixture.h"

namespace
{

// What the top directory cycle saw when it ran.
struct seen {
    bool ran = false;
    bool nohiddendir = false;
    bool saved = false;
};
seen *current = nullptr;

// The top directory of an ordinary run: records the options and reports a hash.
class topdir : public BackCycle
{
  public:
    topdir(nbackroot *root, workelem *w) : BackCycle(root, nullptr, w), root(root)
    {
        add(context::K_DIR, this);
    }
    ~topdir() override { delete info; }
    void init() override
    {
        current->ran = true;
        current->nohiddendir = flags->nohiddendir;
        current->saved = root->saved_nohiddendir;
        unsigned char bytes[20] = {7, 7, 7};
        hash = hashcode(bytes);
        notifyparent();
    }
    nbackroot *root;
};

cycle *maketopdir(nbackroot *root, workelem *w)
{
    return new topdir(root, w);
}

class partial : public fbbtest::assetcontext
{
  protected:
    seen s;
    void SetUp() override
    {
        assetcontext::SetUp();
        current = &s;
        nbackroot::dircycle = maketopdir;
    }
    void TearDown() override
    {
        nbackroot::dircycle = nullptr;
        current = nullptr;
        assetcontext::TearDown();
    }
    uint8_t run(const std::string &path)
    {
        workelem *w = element(path, S);
        w->use_container = 0;
        nbackroot *root = new nbackroot(ctx, ctx->todo_queue, w);
        root->cycle::add(context::K_DIR, root);
        return ctx->loop();
    }
};

TEST_F(partial, begin_without_a_root_path_builds_an_empty_top_directory_that_ends_the_run)
{
    flags.backupstate = -1;
    run("");
    // The engine's own directory cycle ran, not the single-root one.
    EXPECT_FALSE(s.ran);
    EXPECT_EQ(flags.backupstate, 0);
    EXPECT_FALSE(flags.nohiddendir);
    // The empty directory stores nothing here, so its root reports no hash
    // and the run ends as a backup without data; the loop still ends.
    EXPECT_TRUE(out.has("<12128>Attempted to create a backup with no data, failing."));
    EXPECT_EQ(RunStage::exitcode(), 171u);
}

TEST_F(partial, begin_with_a_root_path_runs_as_an_ordinary_backup)
{
    flags.backupstate = 0;
    EXPECT_EQ(run(assetpath), 0);
    EXPECT_TRUE(s.ran);
    EXPECT_EQ(flags.backupstate, 0);
    EXPECT_FALSE(ctx->roothash.isnull());
    EXPECT_TRUE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING));
}

TEST_F(partial, a_partial_run_writes_no_hidden_directory_and_keeps_the_earlier_value)
{
    flags.backupstate = 1;
    flags.backuptime = 133000000000000000LL;
    EXPECT_EQ(run(assetpath), 0);
    ASSERT_TRUE(s.ran);
    EXPECT_TRUE(s.nohiddendir);
    // The loop turns the option on before the root runs; that is what is saved.
    EXPECT_TRUE(s.saved);
    EXPECT_FALSE(ctx->roothash.isnull());
}

TEST_F(partial, a_final_run_without_a_partial_root_hash_ends_with_its_fatal_message)
{
    flags.backupstate = 3;
    flags.backuptime = 133000000000000000LL;
    run(assetpath);
    EXPECT_FALSE(s.ran);
    EXPECT_TRUE(out.has("Starting backup - unable to find root hash to finish partial backup (time) "
                        "133000000000000000"));
    EXPECT_FALSE(RunStage::succeeded());
    EXPECT_EQ(RunStage::exitcode(), 171u);
}

TEST_F(partial, a_label_that_names_no_backup_ends_as_a_backup_without_data)
{
    int runs = 0;
    for (int32_t state : {1, 3}) {
        RunStage::reset();
        runs++;
        flags.backupstate = state;
        flags.backuptime = 0;
        flags.label = "weekly";
        flags.account = "/acme//host";
        run(assetpath);
        EXPECT_FALSE(s.ran) << state;
        EXPECT_EQ(out.count("<5180>Failed to retrieve backup list from account '/acme/host'"), runs) << state;
        EXPECT_EQ(out.count("Can't find backup by label 'weekly' or number 0"), runs) << state;
        EXPECT_EQ(out.count("<12128>Attempted to create a backup with no data, failing."), runs) << state;
        EXPECT_EQ(flags.backuptime, 0) << state;
        EXPECT_EQ(RunStage::exitcode(), 171u) << state;
    }
}

} // namespace
