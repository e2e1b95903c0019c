// The recover program's list of paths to recover, marked in a hand-built
// browse tree once the first path has opened the browse session with the
// backup server stand-in on 127.0.0.1: the plain form with its "-t" lines,
// the tagged form with its path, time and exclusion blocks, operands with
// times, paths not in the index, a list that cannot be opened; and the
// checks that a client and a backup may be recovered.
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RecoverUtilities.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverexcl.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "liblocal/kp_kpui.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/support/errcaught.h"
#include "tests/agent/recover/madeindex.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string.h>
#include <string>

namespace
{

using kptest::no_session_key;
using kptest::unix_table;

using kptest::Made;
constexpr auto lookup = kptest::made_lookup;
constexpr auto add = kptest::made_add;

struct RecoverListMarking : ::testing::Test {
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    kptest::tempdir dir;
    int server_type = 0;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    entry *a = nullptr, *b = nullptr, *c = nullptr, *sub = nullptr;

    void SetUp() override
    {
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth_->route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        ASSERT_GT(bxrd_->port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd_->port, 0);
        Quit = 0;
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        server_type = bxr_backup_server_type_get();
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        set_client_namespace(NS_UNIX);
        reset_recover_client_settings();
        Browseops = browse_ops{};
        Browseops.bo_lookup = lookup;
        Browseops.bo_mark = mark_tree;
        Browsetime = 5000;
        Root = add(nullptr, "/", ET_DIR);
        entry *home = add(Root, "/home/", ET_DIR);
        a = add(home, "/home/a", ET_REG);
        b = add(home, "/home/b", ET_REG);
        sub = add(home, "/home/sub/", ET_DIR);
        c = add(sub, "/home/sub/c", ET_REG);
    }
    void TearDown() override
    {
        free_entries(&Root);
        Made.clear();
        Browseops = browse_ops{};
        free_recover_session();
        reset_recover_client_settings();
        bxr_backup_server_type_set(server_type);
        bxr_exit();
        set_global_auth_methods(nullptr);
        unsetenv("BXR_DIR_PATH");
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    std::string list(const std::string &text)
    {
        std::string path = dir.file("list.txt");
        std::ofstream(path) << text;
        return path;
    }
    errinfo *mark(const char *file, std::vector<const char *> operands, bool times, std::string *said)
    {
        operands.push_back(nullptr);
        kptest::fdcapture err(2, dir.file("stderr"));
        errinfo *e = kptest::caught([&] {
            mark_paths_from_list(file, const_cast<char **>(operands.data()), "clientA", "localhost", times);
        });
        *said = err.finish();
        return e;
    }
};

TEST_F(RecoverListMarking, APlainListMarksItsPathsAndTellsWhatIsNotInTheIndex)
{
    std::string said;
    errinfo *e = mark(list("/home/a\n/home/missing\n/home/sub\n").c_str(), {}, false, &said);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_TRUE(a->e_flags & E_MARKED);
    EXPECT_FALSE(b->e_flags & E_MARKED);
    EXPECT_TRUE(sub->e_flags & E_MARKED);
    EXPECT_TRUE(c->e_flags & E_MARKED) << "a folder is marked with everything below it";
    EXPECT_NE(said.find("/home/missing not in index"), std::string::npos) << said;
    ASSERT_NE(recover_client, nullptr);
    EXPECT_STREQ(recover_client, "clientA"); // the first path opened the browse session
    std::lock_guard<std::mutex> g(bxrd_->mutex);
    EXPECT_EQ(bxrd_->starts, 1);
}

TEST_F(RecoverListMarking, TheTaggedFormMarksPathsSetsTimesAndAddsExclusions)
{
    std::string said;
    errinfo *e = mark(list("<xml>\n<browsetime>\n01/02/2024\n</browsetime>\nnoise\n<recoverpath>\n/home/b\n"
                           "</recoverpath>\n<excludepath>\n/home/sub/*.tmp\n</excludepath>\n</xml>\n")
                          .c_str(),
                      {}, false, &said);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_TRUE(b->e_flags & E_MARKED);
    EXPECT_FALSE(a->e_flags & E_MARKED);
    EXPECT_FALSE(sub->e_flags & E_MARKED) << "the exclusion line is no path";
    EXPECT_TRUE(exclusion_enabled());
    // the time block set the browse time to the end of that day (the first time starts from 0)
    struct tm tm = {};
    tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
    tm.tm_isdst = -1;
    EXPECT_EQ(recover_client_settings().browse_time, (int64_t)mktime(&tm));
    EXPECT_EQ((int64_t)Browsetime, (int64_t)mktime(&tm));
}

TEST_F(RecoverListMarking, OperandsAndTimesAfterTheList)
{
    std::string said;
    errinfo *e =
        mark(list("-t\n01/02/2024\n/home/a\n").c_str(), {"01/05/24 10:00:00", "/home/sub/c"}, true, &said);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_TRUE(a->e_flags & E_MARKED);
    EXPECT_TRUE(c->e_flags & E_MARKED);
    EXPECT_FALSE(b->e_flags & E_MARKED);
    struct tm tm = {};
    tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 5, tm.tm_hour = 10, tm.tm_min = 0, tm.tm_sec = 0;
    tm.tm_isdst = -1;
    EXPECT_EQ(recover_client_settings().browse_time, (int64_t)mktime(&tm))
        << "the operand's time is the later one";
}

TEST_F(RecoverListMarking, AListThatCannotBeOpenedIsAnError)
{
    std::string said;
    errinfo *e = mark(dir.file("no-such-list").c_str(), {}, false, &said);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("Unable to open file"), std::string::npos) << e->text;
    err_free(e);
    EXPECT_FALSE(a->e_flags & E_MARKED);
}

TEST_F(RecoverListMarking, WhoMayBeRecoveredAndWhichBackups)
{
    // the current client itself; another host only when the server knows it or directed recovery is allowed
    char path[BROWSE_PATH_SIZE] = "/home";
    ASSERT_EQ(bind_recover_server("clientA", "localhost", path, 1, 0), nullptr);
    EXPECT_TRUE(may_recover_client("localhost", "clientA"));
    get_bxr_t_varp()->directed_recover_ok = 1;
    EXPECT_TRUE(may_recover_client("localhost", "otherhost"));
    get_bxr_t_varp()->directed_recover_ok = 0;

    // a backup: set up for the recover (the browse tree becomes its root entry); a continued one refused
    ss_t ss{};
    ss.ss_ssid.bytes[19] = 9;
    ss.ss_time = 2000;
    ss.ss_name = const_cast<char *>("/home");
    ss.ss_host = const_cast<char *>("clientA");
    ss.ss_size = 5000;
    ss.ss_nfiles = 3;
    Recover = recover_state{};
    try {
        check_backup_access("localhost", &ss, 0);
    } catch (const errfailure &x) {
        FAIL() << x.what();
    }
    ASSERT_NE(Root->e_child, nullptr);
    EXPECT_EQ(Root->e_child->e_savetime, 2000);
    ss.ss_prevssid.bytes[19] = 1;
    ss.ss_time = 3000;
    bool refused = false;
    try {
        check_backup_access("localhost", &ss, 0);
    } catch (const errfailure &x) {
        refused = true;
        EXPECT_NE(std::string(x.info()->text).find("Unable to setup"), std::string::npos) << x.what();
    }
    EXPECT_TRUE(refused);
    free(Recover.common_path);
    Recover = recover_state{};
}

TEST_F(RecoverListMarking, PublicArchivesFollowTheServersResource)
{
    kptest::resdb_standin agent(390113, 1);
    agent.route();
    struct {
        const char *value;
        bool on;
    } rows[] = {{"Enabled", true}, {"enabled", true}, {"Disabled", false}, {nullptr, false}};
    for (const auto &r : rows) {
        kptest::resdb_standin db;
        db.route();
        if (r.value != nullptr)
            db.add({{"type", {"BXR"}}, {"name", {"srv"}}, {"public archives", {r.value}}});
        else
            db.add({{"type", {"BXR"}}, {"name", {"srv"}}});
        EXPECT_EQ(public_archives_enabled("localhost"), r.on) << (r.value ? r.value : "none");
    }
    // no resource database to ask
    EXPECT_FALSE(public_archives_enabled("no-such-host.invalid"));
}

TEST_F(RecoverListMarking, ArchiveRecoversCheckOwnersUnlessPublicArchivesAreAllowed)
{
    kptest::resdb_standin agent(390113, 1);
    agent.route();
    struct {
        const char *value;
        bool publicAllowed;
        int mode;
    } rows[] = {{"Enabled", true, 1}, {"Enabled", false, 3}, {"Disabled", true, 3}, {nullptr, true, 3}};
    for (const auto &r : rows) {
        kptest::resdb_standin db;
        db.route();
        if (r.value != nullptr)
            db.add({{"type", {"BXR"}}, {"name", {"srv"}}, {"public archives", {r.value}}});
        EXPECT_EQ(archive_access_mode("localhost", r.publicAllowed), r.mode) << (r.value ? r.value : "none");
    }
    EXPECT_EQ(archive_access_mode("no-such-host.invalid", true), 3);
}

} // namespace
