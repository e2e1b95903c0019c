// Partial backups through the root cycle and the context's loop: a "begin"
// run without a root path builds an empty top directory whose hidden
// directory goes into the asset's container, where every entry it reports
// sent is read back (without a container its data is refused and the run
// fails, never counted as stored); one with a root path runs as usual; "partial" runs with the hidden
// directory off; a "final" run without a partial root hash (there is no dedup server to ask) ends with its
// fatal message, as does a label that names nothing.
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/run/cycle.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/fbb/assetfixture.h"
#include "tests/quillet/fbb/hiddenstored.h"

#include <fstream>
#include <map>
#include <sstream>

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
    uint8_t run(const std::string &path, bool use_container = false)
    {
        workelem *w = element(path, S);
        w->use_container = use_container ? 1 : 0;
        nbackroot *root = new nbackroot(ctx, ctx->todo_queue, w);
        root->cycle::add(context::K_DIR, root);
        return ctx->loop();
    }
    // Name to content of every file in the asset's container.
    std::map<std::string, std::string> readback()
    {
        return kptest::containerfiles(where(folder("data_ss", S).substr(1) + "/" + S + ".ss"));
    }
};

TEST_F(partial, begin_without_a_root_path_stores_its_hidden_directory_in_the_container)
{
    flags.backupstate = -1;
    // The hidden directory's "Sending" lines are written at level 3.
    for (int c = 0; c < output::CHANNELS; c++)
        output::global()->setlevel(c, 3);
    EXPECT_EQ(run("", true), 0);
    // The engine's own directory cycle ran, not the single-root one.
    EXPECT_FALSE(s.ran);
    EXPECT_EQ(flags.backupstate, 0);
    EXPECT_FALSE(flags.nohiddendir);
    EXPECT_FALSE(out.has("<12128>"));
    EXPECT_FALSE(out.has("No dedup server"));
    EXPECT_TRUE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING));
    EXPECT_TRUE(out.has("Metadata committed successfully for '"));
    // Every entry the hidden directory reports sent is in the container, with
    // as many bytes as it reported.
    std::map<std::string, std::string> stored = readback();
    kptest::expect_reported_are_stored(out.text(), stored);
}

TEST_F(partial, begin_without_a_container_refuses_the_hidden_data_and_fails_the_run)
{
    flags.backupstate = -1;
    // No dedup server takes the hidden directory's data: the run ends with
    // an error instead of as a stored backup.
    run("", false);
    EXPECT_FALSE(RunStage::succeeded());
    EXPECT_EQ(RunStage::exitcode(), 171u);
    EXPECT_TRUE(out.has("No dedup server to store data outside a container"));
    EXPECT_FALSE(out.has("Metadata committed successfully"));
    EXPECT_NE(asset()->status, savesetinfo::SUCCESS);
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
