// One backup run from the client's call to its exit code on the appliance
// stand-in: a finished run commits its asset and says so in its summary, a
// commit the appliance refuses fails the asset and the run, a run cancelled
// before it starts marks its assets cancelled and answers 163, and the
// preparation refuses bad chunker options and a missing root with their codes.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackmain.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/uapp.h"
#include "quillet/run/client.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/fbb/clientrun.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/changetimes.h"
#include "tests/zqrmgr/zqrio_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// The top directory cycle of the run: opens the asset's metadata file and
// container and reports a root hash, as the directory walk would.
class topdir : public BackCycle
{
  public:
    topdir(cycle *parent, workelem *w) : BackCycle(parent, nullptr, w) { add(context::K_DIR, this); }
    ~topdir() override { delete info; }
    void init() override
    {
        if (cancelwalk) uapp::cancel(163);
        if (!ctx->init_backup_metadata(info)) {
            seterror(this, 1, "no metadata");
        } else {
            info->container = ctx->init_backup_containers(info);
            unsigned char bytes[20] = {7, 7, 7};
            hash = hashcode(bytes);
        }
        notifyparent();
    }
    static bool cancelwalk;
};
bool topdir::cancelwalk = false;

cycle *maketopdir(nbackroot *root, workelem *w)
{
    return new topdir(root, w);
}

class runstart : public zqrtest::stream_appliance
{
  protected:
    kptest::logcapture log;
    kptest::outputlines out;
    attrlist order = nullptr;
    std::vector<std::string> argstore{"kelsave"};
    std::vector<char *> argv;
    const std::string S = "17344800001";
    std::string tree;

    void SetUp() override
    {
        stream_appliance::SetUp();
        RunStage::reset();
        setenv("HOME", dir.path().c_str(), 1);
        nbackroot::dircycle = maketopdir;
        // The single-root path, where the test's top cycle stands in for the walk.
        xslots[31] = 2048;
        topdir::cancelwalk = false;
        tree = dir.file("tree");
        std::filesystem::create_directories(tree + "/sub");
        std::ofstream(tree + "/a.txt") << "alpha";
        std::ofstream(tree + "/sub/b.txt") << "beta";
        for (const char *kind : {"data_ss", "meta_rec"})
            std::filesystem::create_directories(
                where("cid/1/2.0/" + std::string(kind) + "/_ts10k_" + S.substr(0, 6)));
        attrlist_set(&order, "hostname", "cid");
        attrlist_set(&order, "hosts", host().c_str());
        attrlist_set(&order, "username", "backup");
        attrlist_set(&order, "Server independent device path", "su");
        // The work order carries the password in its resource-attribute form.
        std::string password = "Sec-ret9";
        rap_crypt_keyed(password.data(), rap_default_key());
        attrlist_set(&order, "password", password.c_str());
    }
    void TearDown() override
    {
        attrlist_free(order);
        nbackroot::dircycle = nullptr;
        RunStage::reset();
        for (int i = 0; i < 32; i++)
            xslots[i] = 0;
        stream_appliance::TearDown();
    }
    // A client over the tree with one asset for it, as the backup program's
    // driver prepares it.
    client *make(std::vector<std::string> extra = {}, std::string ssid = "", const std::string &previous = "")
    {
        if (ssid.empty()) ssid = S;
        for (auto &e : extra)
            argstore.push_back(e);
        for (auto &a : argstore)
            argv.push_back(a.data());
        client *c = kptest::backupclient(argv, order, tree, dir.file("tmp"), ssid, previous);
        return c;
    }
    // Whether the output said text; a numbered "<n>rest" may be written as
    // the number and the rest apart.
    static bool said(kptest::outputlines &o, const std::string &text)
    {
        size_t close = text.find('>');
        if (o.has(text)) return true;
        return text.rfind("<", 0) == 0 && close != std::string::npos &&
               o.has(text.substr(0, close + 1) + ": " + text.substr(close + 1));
    }
    bool said(const std::string &text) { return said(out, text); }
    // The run walks the tree for real, its catalogue in the test's folder;
    // gives the catalogue path to put back.
    std::string realwalk()
    {
        nbackroot::dircycle = nullptr;
        xslots[31] = 0;
        std::string kept = fwdb_local_catalog_path();
        fwdb_set_local_catalog_path(dir.file("fwdb.rec"));
        attrlist_set(&order, "BXR_DFA_SI_DEVICE_PATH", "su");
        return kept;
    }
    std::string remotemeta() const
    {
        return "cid/1/2.0/meta_rec/_ts10k_" + S.substr(0, 6) + "/" + S + ".rec";
    }
};

TEST_F(runstart, a_run_commits_its_asset_and_ends_with_a_clean_summary)
{
    client *c = make();
    int rc = c->runex();
    EXPECT_EQ(rc, 0) << out.text();
    savesetinfo *a = c->ctx->asset(S.c_str());
    EXPECT_EQ(a->status, savesetinfo::SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(where(remotemeta())));
    for (const std::string &line :
         std::vector<std::string>{"<8940>Starting back up at", "<5730>Entering include/exclude rules.",
                                  "Data target connection initialized successfully.",
                                  "Metadata committed successfully for '" + tree + "'.",
                                  "Data target connection closed successfully.", "<7883>Finished at",
                                  "<5314>Command completed (exit code 0: "})
        EXPECT_TRUE(said(line)) << line << "\n" << out.text();
    EXPECT_EQ(c->ctx->zqconn, nullptr);
    delete c;
}

// A run whose work-order id is the default one is labelled with it; a
// given id or label is left alone.
TEST_F(runstart, a_default_work_order_id_becomes_the_label)
{
    struct {
        std::vector<std::string> args;
        const char *label;
    } cases[] = {
        {{}, "NAH"},
        {{"--workorderid=job#5"}, ""},
        {{"--label=mine"}, "mine"},
    };
    for (auto &k : cases) {
        RunStage::reset();
        argstore = {"kelsave"};
        argv.clear();
        client *c = make(k.args);
        c->runex();
        EXPECT_STREQ(c->flags.label.c_str(), k.label) << (k.args.empty() ? "" : k.args[0]);
        delete c;
        std::filesystem::remove(where(remotemeta()));
        std::filesystem::remove_all(dir.file("tmp/cache01"));
    }
}

TEST_F(runstart, a_refused_metadata_upload_fails_the_asset_and_the_run)
{
    ASSERT_EQ(zqpstub_faults("zqp_open_file(*.rec)=5040;zqp_open_file_ext(*.rec)=5040"), 0);
    client *c = make();
    int rc = c->runex();
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, 160);
    EXPECT_NE(rc, 170);
    EXPECT_EQ(c->ctx->asset(S.c_str())->status, savesetinfo::FAILURE);
    EXPECT_FALSE(std::filesystem::exists(where(remotemeta())));
    EXPECT_TRUE(said("Unable to commit the metadata for '" + tree + "'."));
    EXPECT_TRUE(said("<5155>Backup aborted due to earlier errors.  No backup created on the server."))
        << out.text();
    EXPECT_TRUE(said("<5314>Command failed")) << out.text();
    delete c;
}

TEST_F(runstart, a_run_cancelled_before_it_starts_marks_its_assets_cancelled)
{
    client *c = make();
    uapp::cancel(163);
    int rc = c->runex();
    EXPECT_EQ(rc, 163);
    EXPECT_TRUE(said("<7560>Canceled"));
    EXPECT_EQ(c->ctx->asset(S.c_str())->status, savesetinfo::CANCELED);
    EXPECT_FALSE(said("Initializing the data target connection."));
    EXPECT_FALSE(std::filesystem::exists(where(remotemeta())));
    delete c;
}

TEST_F(runstart, a_cancel_at_the_roots_start_aborts_with_163)
{
    // The root throws the cancel when the stage has left running by the time
    // the loop starts it; the run answers as for a user interrupt.
    client *c = make();
    nbackmain::splitassets = [](nbackmain &) {
        uapp::cancel(163);
        return 0;
    };
    int rc = c->runex();
    nbackmain::splitassets = nullptr;
    EXPECT_EQ(rc, 163);
    EXPECT_TRUE(said("<5726>Aborting backup due to error (0:NotImplemented)")) << out.text();
    EXPECT_NE(c->ctx->asset(S.c_str())->status, savesetinfo::SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(where(remotemeta())));
    delete c;
}

TEST_F(runstart, preparation_refuses_what_cannot_be_backed_up)
{
    struct {
        std::vector<std::string> args;
        bool missingroot;
        int code;
        const char *line;
    } cases[] = {
        {{"--minchunksize=2000", "--threshold=1000", "--maxchunksize=65378"},
         false,
         152,
         "<5446>Invalid chunker options: minchunksize=2000 <= threshold=1000 <= maxchunksize=65378"},
        {{"--minchunksize=3000", "--threshold=3000", "--maxchunksize=3000"}, false, 0, nullptr},
        {{}, true, 162, nullptr},
    };
    for (auto &k : cases) {
        // Each run counts its own error lines.
        kptest::outputlines lines;
        RunStage::reset();
        argstore = {"kelsave"};
        argv.clear();
        if (k.missingroot) std::filesystem::remove_all(tree);
        client *c = make(k.args);
        int rc = c->runex();
        EXPECT_EQ(rc, k.code) << lines.text();
        if (k.line != nullptr) {
            EXPECT_TRUE(said(lines, k.line)) << k.line;
        }
        if (k.code != 0) {
            EXPECT_TRUE(said(lines, "<8939>Errors occurred preparing for backup (exitcode=" +
                                        std::to_string(k.code) + ")"))
                << lines.text();
            EXPECT_NE(c->ctx->asset(S.c_str())->status, savesetinfo::SUCCESS);
        }
        delete c;
    }
}

} // namespace

// A real walk under the root: the cycles reach the asset's record through the
// run's views, so the run opens the asset's metadata file and container,
// counts the walk into the asset's statistics and commits; the root and its
// paths' pool outlive every directory cycle still posting to them, with one
// path or several.
TEST_F(runstart, a_real_walk_reaches_its_asset_through_the_run_views)
{
    std::string kept = realwalk();
    for (const char *opt : {"", "--parallel"}) {
        SCOPED_TRACE(opt);
        client *c = make(*opt ? std::vector<std::string>{opt} : std::vector<std::string>{});
        int rc = c->runex();
        savesetinfo *a = c->ctx->asset(S.c_str());
        EXPECT_EQ(rc, 0) << out.text();
        EXPECT_FALSE(a->containernames.empty()) << out.text();
        EXPECT_GE(a->files_traversed, 2.0);
        EXPECT_EQ(a->status, savesetinfo::SUCCESS);
        EXPECT_TRUE(std::filesystem::exists(where(remotemeta())));
        for (const ustring &n : a->containernames)
            EXPECT_TRUE(std::filesystem::exists(
                where("cid/1/2.0/data_ss/_ts10k_" + S.substr(0, 6) + "/" + n.c_str())))
                << n.c_str();
        delete c;
        std::filesystem::remove(where(remotemeta()));
        std::filesystem::remove_all(dir.file("tmp/cache01"));
        argstore.resize(1);
        argv.clear();
        RunStage::reset();
    }
    fwdb_set_local_catalog_path(kept);
}

// An unchanged incremental of a real walk takes its directories and files from
// the previous backup's container in the asset's data folder, not from the
// disk, with one path or several: the new container holds their bytes and
// the asset's counters show that none was read. (A file rewritten with its
// time put back moves its change time, and is read again: see
// tests/quillet/fbb/incremental_test.cpp.)
TEST_F(runstart, an_unchanged_incremental_copies_from_the_previous_container)
{
    std::string kept = realwalk();
    const std::string data = "cid/1/2.0/data_ss/_ts10k_" + S.substr(0, 6) + "/";
    // A container as the appliance reads it: copied ranges may lie in the previous one.
    auto contents = [&](const std::string &name) { return read_file(data + name); };
    for (const char *opt : {"", "--parallel"}) {
        SCOPED_TRACE(opt);
        std::ofstream(tree + "/a.txt") << "alpha";
        std::ofstream(tree + "/sub/b.txt") << "beta";
        // The full in seconds of its own, after every change and before the
        // incremental (times are kept to the second).
        std::string full = S, incr = std::to_string(std::stoull(S) + 1);
        std::vector<std::string> extra;
        if (*opt) extra.push_back(opt);
        client *c = nullptr;
        {
            kptest::backupseconds own(tree);
            c = make(extra);
            ASSERT_EQ(c->runex(), 0) << out.text();
            delete c;
        }
        argstore.resize(1);
        argv.clear();
        RunStage::reset();
        ASSERT_NE(contents(full + ".ss").find("alpha"), std::string::npos);

        attrlist_set(&order, "BackupLevel", "1");
        c = make(extra, incr, full);
        savesetinfo *a = c->ctx->asset(incr.c_str());
        int rc = c->runex();
        EXPECT_EQ(rc, 0) << out.text();
        EXPECT_EQ(a->status, savesetinfo::SUCCESS) << out.text();
        EXPECT_FALSE(said("Problem calling")) << out.text();
        std::string made = contents(incr + ".ss");
        EXPECT_NE(made.find("alpha"), std::string::npos);
        EXPECT_NE(made.find("beta"), std::string::npos);
        EXPECT_EQ(a->files_read(), 0.0) << "an unchanged file was read again";
        EXPECT_EQ(a->files_reused(), 2.0);
        EXPECT_EQ(a->files_failed(), 0.0);
        delete c;
        attrlist_set(&order, "BackupLevel", "0");
        std::filesystem::remove_all(where("cid/1/2.0"));
        for (const char *kind : {"data_ss", "meta_rec"})
            std::filesystem::create_directories(
                where("cid/1/2.0/" + std::string(kind) + "/_ts10k_" + S.substr(0, 6)));
        std::filesystem::remove_all(dir.file("tmp/cache01"));
        std::filesystem::remove(dir.file("fwdb.rec"));
        argstore.resize(1);
        argv.clear();
        RunStage::reset();
    }
    fwdb_set_local_catalog_path(kept);
}
