// The run's backup state: the check of the path list, the default excludes,
// and the entering of the pattern lists with the superfluous-pattern checks
// and the status of each list that cannot be entered.
#include "quillet/restore/backstate.h"
#include "tests/quillet/run/runfixture.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>

namespace
{

class backstates : public kptest::runfixture
{
  protected:
    kptest::tempdir dir;

    backstate *make(std::vector<ustring> paths)
    {
        return new backstate(stringlist(paths), false, 0, false, stringlist(), false);
    }
    void writefile(const std::string &name, const std::string &text)
    {
        std::ofstream(dir.file(name)) << text;
    }
};

TEST_F(backstates, default_excludes_follow_the_snapshot_type_permissions_and_log_file)
{
    struct row {
        int snaptype;
        bool permissions;
        const char *logfile;
        bool proc, dev, snapshot, log;
    };
    const row rows[] = {
        {0, false, "", true, true, true, false},
        {0, true, "", true, false, true, false},
        {3, false, "", false, false, false, false},
        {3, false, "/var/log/run.log", false, false, false, true},
    };
    for (const row &r : rows) {
        flags.permissions = r.permissions;
        flags.logfile = r.logfile;
        backstate *s = make({"/data"});
        s->snaptype = r.snaptype;
        EXPECT_TRUE(s->defaultexcludes(&flags));
        EXPECT_EQ(s->excludes.ismember(upath("/proc/")) != 0, r.proc) << r.snaptype << r.permissions;
        EXPECT_EQ(s->excludes.ismember(upath("/dev/")) != 0, r.dev) << r.snaptype << r.permissions;
        EXPECT_EQ(s->excludes.ismember(upath("/home/.snapshot/")) != 0, r.snapshot) << r.snaptype;
        EXPECT_EQ(s->excludes.ismember(upath("/var/log/run.log")) != 0, r.log) << r.logfile;
        EXPECT_EQ(s->excludes.ismember(upath("/data/file")), 0);
        delete s;
    }
}

TEST_F(backstates, the_runs_own_folders_are_left_out_by_identity_with_one_line_each)
{
    for (const char *d : {"src/app", "src/cache", "src/logs", "src/other", "elsewhere"})
        std::filesystem::create_directories(dir.file(d));
    std::filesystem::create_directory_symlink(dir.file("src/app"), dir.file("src/link"));
    const std::string app = dir.file("src/app"), cache = dir.file("src/cache"), logs = dir.file("src/logs");
    struct row {
        const char *server;  // the data target's address
        bool ignoredefaults; // the own folders stay out all the same
        bool appout;         // the appliance folder is left out
    };
    const row rows[] = {
        {"", false, false},
        {"dovrel-7.example", false, false}, // a host name is no folder
        {nullptr, false, true},             // the local folder itself
        {nullptr, true, true},
    };
    for (const row &r : rows) {
        kptest::outputlines lines;
        flags.zqr_server = r.server != nullptr ? ustring(r.server) : ustring((app + "/./").c_str());
        flags.fwdquoralinktmpdir = (cache + "/").c_str();
        flags.fwdquoralinklogsdir = logs.c_str();
        backstate *s = make({dir.file("src").c_str()});
        ASSERT_EQ(s->enterlists(&flags, r.ignoredefaults, false), 0);
        EXPECT_EQ(s->isownfolder(app.c_str()), r.appout) << flags.zqr_server.c_str();
        EXPECT_TRUE(s->isownfolder(cache.c_str()));
        EXPECT_TRUE(s->isownfolder(logs.c_str()));
        // Met again, or by another spelling: still out, and no second line.
        EXPECT_TRUE(s->isownfolder((dir.file("src/") + "./cache").c_str()));
        EXPECT_EQ(
            lines.count("Leaving out \"" + cache + "\" from the backup: it is the agent's cache folder."), 1);
        EXPECT_EQ(lines.count("from the backup: it is the agent's log folder."), 1);
        EXPECT_EQ(lines.count("from the backup: it is the data target's folder."), r.appout ? 1 : 0);
        // A link to the folder is an entry of its own (a link, not the folder); others stay in.
        EXPECT_FALSE(s->isownfolder(dir.file("src/link").c_str()));
        EXPECT_FALSE(s->isownfolder(dir.file("src/other").c_str()));
        EXPECT_FALSE(s->isownfolder(dir.file("src/missing").c_str()));
        delete s;
    }
}

TEST_F(backstates, an_exclude_pattern_outside_every_root_is_dropped_and_warned_about_only_when_checked)
{
    for (bool check : {true, false}) {
        kptest::outputlines lines;
        flags.exclude = stringlist(std::vector<ustring>{"/data/tmp", "/elsewhere/x"});
        backstate *s = make({"/data"});
        EXPECT_EQ(s->enterlists(&flags, true, check), backstate::OK);
        EXPECT_NE(s->excludes.ismember(upath("/data/tmp")), 0);
        EXPECT_EQ(s->excludes.ismember(upath("/elsewhere/x")), 0);
        EXPECT_EQ(flags.exclude[0], ustring("/data/tmp"));
        EXPECT_TRUE(flags.exclude[1].empty()) << "emptied in the option's own list";
        EXPECT_EQ(lines.count("Exclude pattern \"/elsewhere/x\" is superfluous"), check ? 1 : 0);
        EXPECT_TRUE(
            log.has("Exclude pattern \"/elsewhere/x\" ignored because it does not match any backup paths"));
        delete s;
    }
}

TEST_F(backstates, without_roots_every_exclude_pattern_is_entered)
{
    flags.exclude = stringlist(std::vector<ustring>{"/anywhere/x"});
    backstate *s = make({});
    EXPECT_EQ(s->enterlists(&flags, true, true), backstate::OK);
    EXPECT_NE(s->excludes.ismember(upath("/anywhere/x")), 0);
    EXPECT_EQ(out.count("superfluous"), 0);
    delete s;
}

TEST_F(backstates, an_include_pattern_with_no_exclude_to_undo_is_superfluous_when_checked)
{
    flags.include = stringlist(std::vector<ustring>{"/data/keep"});
    for (bool check : {true, false}) {
        kptest::outputlines lines;
        backstate *s = make({"/data"});
        EXPECT_EQ(s->enterlists(&flags, true, check), backstate::OK);
        EXPECT_EQ(s->includes.ismember(upath("/data/keep")) != 0, !check);
        EXPECT_EQ(lines.count("Include pattern \"/data/keep\" is superfluous"), check ? 1 : 0);
        delete s;
    }
    flags.exclude = stringlist(std::vector<ustring>{"/data/keep"});
    backstate *s = make({"/data"});
    EXPECT_EQ(s->enterlists(&flags, true, true), backstate::OK);
    EXPECT_NE(s->includes.ismember(upath("/data/keep")), 0);
    delete s;
}

TEST_F(backstates, pattern_files_are_read_and_an_unreadable_one_gives_its_status)
{
    writefile("excl", "# a comment\n/data/cache\n");
    writefile("blocks", "*.iso\n");
    flags.zqr_exempt = stringlist(std::vector<ustring>{"*.vmdk"});
    flags.exclude_from = dir.file("excl").c_str();
    flags.zqr_exempt_from = dir.file("blocks").c_str();
    flags.stream_out_excludes = stringlist(std::vector<ustring>{"*.tmp"});
    backstate *s = make({"/data"});
    EXPECT_EQ(s->enterlists(&flags, true, true), backstate::OK);
    EXPECT_NE(s->excludes.ismember(upath("/data/cache")), 0);
    EXPECT_NE(s->blocks.ismember(upath("/data/a.iso")), 0);
    EXPECT_NE(s->blocks.ismember(upath("/data/b.vmdk")), 0);
    EXPECT_NE(s->streamout.ismember(upath("/data/c.tmp")), 0);
    delete s;

    struct row {
        const char *exclude_from, *include_from, *block_from;
        int status;
        const char *message;
    };
    const std::string missing = dir.file("missing");
    const row rows[] = {
        {missing.c_str(), "", "", backstate::BAD_EXCLUDES, "Unable to enter exclude list"},
        {"", missing.c_str(), "", backstate::BAD_INCLUDES, "Unable to enter include list"},
        {"", "", missing.c_str(), backstate::BAD_BLOCKS, "Unable to enter zqr block list"},
    };
    for (const row &r : rows) {
        kptest::outputlines lines;
        RunStage::reset();
        flags.exclude_from = r.exclude_from;
        flags.include_from = r.include_from;
        flags.zqr_exempt_from = r.block_from;
        backstate *b = make({"/data"});
        EXPECT_EQ(b->enterlists(&flags, true, true), r.status) << r.message;
        EXPECT_EQ(lines.count(r.message), 1) << r.message;
        delete b;
    }
}

TEST_F(backstates, an_invalid_path_list_is_reported_and_checkroots_refuses_it)
{
    backstate *s = make({"/data", "relative"});
    EXPECT_FALSE(s->pathsvalid);
    EXPECT_EQ(out.count("Error in path list: "), 1);
    EXPECT_EQ(out.count("Correct path list before retrying."), 1);
    EXPECT_EQ(s->checkroots(&flags, true), backstate::BAD_PATHS);
    EXPECT_EQ(out.count("Invalid backup list: "), 1);
    delete s;

    backstate *good = make({"/data", "/srv"});
    EXPECT_TRUE(good->pathsvalid);
    EXPECT_EQ(good->checkroots(&flags, false), backstate::OK);
    EXPECT_NE(good->excludes.ismember(upath("/proc/")), 0) << "checkroots enters the defaults too";
    delete good;
}

} // namespace
