// The roads of kelrecover's recover client without a selection, with the
// browse session on the backup server stand-in on 127.0.0.1 and a
// hand-built browse tree that stands for the client's index: index browsing
// (the starting folder found, a file, a folder the index does not hold, an
// answer that is not absolute, the empty answer that ends the run, the
// shell run at the end on standard input) and the recovery of path
// operands, whose failure to come from the server ends 254, never as a success.
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/SaveSetRoads.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_string.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/agent/recover/madeindex.h"
#include "tests/agent/recover/savesetroad.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

// Defined by the roads: the operands getopt left on the command line.
std::vector<std::string> &recover_road_operands();

namespace
{

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

using kptest::no_session_key;
using kptest::unix_table;

using kptest::Made;
constexpr auto lookup = kptest::made_lookup;
constexpr auto add = kptest::made_add;

struct Roads : ::testing::Test {
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    kptest::tempdir dir;
    int server_type = 0;
    char home[4096] = "";
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    entry *a = nullptr;
    recover_option_state options;
    recover_run_state run;
    FILE *savedStdin = nullptr;

    void SetUp() override
    {
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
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
        recover_road_operands().clear();
        Browseops = browse_ops{};
        Browseops.bo_lookup = lookup;
        Browseops.bo_mark = mark_tree;
        Browsetime = 5000;
        Root = add(nullptr, "/", ET_DIR);
        entry *h = add(Root, "/home/", ET_DIR);
        a = add(h, "/home/a", ET_REG);
        entry *sub = add(h, "/home/sub/", ET_DIR);
        add(sub, "/home/sub/c", ET_REG);
        Recover = recover_state{};
        Recover.catch_signals = 1;
        Dest[0] = '\0';
        options.server = "localhost";
        options.client = "clientA";
        options.local_host = "clientA";
        run.client_independent = true; // no recover job with a jobs daemon
        savedStdin = stdin;
    }
    void TearDown() override
    {
        if (stdin != savedStdin) fclose(stdin);
        stdin = savedStdin;
        EXPECT_EQ(chdir(home), 0);
        free_entries(&Root);
        Made.clear();
        Browseops = browse_ops{};
        free_recover_list();
        free(Recover.common_path);
        Recover = recover_state{};
        Dest[0] = '\0';
        free_recover_session();
        reset_recover_client_settings();
        recover_road_operands().clear();
        bxr_backup_server_type_set(server_type);
        bxr_exit();
        set_global_auth_methods(nullptr);
        unsetenv("BXR_DIR_PATH");
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
        Quit = 0; // the shell's end set it
        kp_strlcpy(Cwd, "/", sizeof Cwd);
    }
    // The recover client's input: these lines, then its end.
    void input(const std::string &lines)
    {
        std::string path = dir.file("input");
        FILE *f = fopen(path.c_str(), "w");
        fputs(lines.c_str(), f);
        fclose(f);
        stdin = fopen(path.c_str(), "r");
        ASSERT_NE(stdin, nullptr);
    }
    std::string road() { return kptest::save_set_road_said(dir, options, run); }
};

TEST_F(Roads, BrowsingStartsInTheFolderTheIndexHoldsOrAsksAgain)
{
    struct {
        const char *what;
        std::vector<std::string> operands;
        std::string answers; // the recover client's input
        std::vector<std::string> said;
        std::string cwd; // the browse folder the shell starts in; empty: the shell does not run
    } cases[] = {
        {"a folder of the index",
         {"/home/sub"},
         "",
         {"Current working directory is /home/sub\n"},
         "/home/sub"},
        {"a file, then a folder",
         {"/home/a"},
         "/home/sub\n",
         {"/home/a is not a directory\n", "<return> will exit.\n",
          "Enter directory to browse: ", "Current working directory is /home/sub\n"},
         "/home/sub"},
        {"a folder the index does not hold",
         {"/home/gone"},
         "",
         {"No index was found for /home/gone. The current working directory is /.\n"},
         "/"},
        {"a file, a relative answer, the empty answer",
         {"/home/a"},
         "relative\n\n",
         {"/home/a is not a directory\n", "Starting directory path relative must be an absolute path\n"},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run = recover_run_state{};
        run.client_independent = true;
        Quit = 0; // the shell's end sets it
        recover_road_operands() = c.operands;
        if (stdin != savedStdin) fclose(stdin);
        ASSERT_NO_FATAL_FAILURE(input(c.answers));
        kp_strlcpy(Cwd, "/unset", sizeof Cwd);
        std::string said = road();
        for (const std::string &s : c.said)
            EXPECT_TRUE(has(said, s)) << said;
        EXPECT_EQ(run.status, 0) << said;
        if (!c.cwd.empty()) {
            EXPECT_EQ(std::string(Cwd), c.cwd);
            EXPECT_TRUE(has(said, "recover> ")) << "the shell ran: " << said;
        } else {
            EXPECT_FALSE(has(said, "recover> ")) << said;
        }
        EXPECT_EQ(get_asm_t_varp()->browsing, 0);
        ASSERT_EQ(chdir(home), 0);
    }
}

TEST_F(Roads, PathOperandsAreMarkedAndAFailedRecoveryEnds254)
{
    std::string dest = dir.file("dest");
    options.browse_mode = false; // -a
    options.destination_given = true;
    options.destination = options.destination_raw = dest;
    recover_road_operands() = {"/home/a"};
    // the client-type question of the relocation: a resource database that knows clientA as no NDMP client
    std::unique_ptr<kptest::resdb_standin> agent(new kptest::resdb_standin(390113, 1));
    std::unique_ptr<kptest::resdb_standin> db(new kptest::resdb_standin());
    agent->route();
    db->route();
    db->add({{"type", {"BXR client"}}, {"name", {"clientA"}}});
    auth_->route();
    populate_pmaps(BXRPROG, BXRVERS, 6, bxrd_->port, 0);
    char mode = *asm_mode_ptr();
    *asm_mode_ptr() = 'r';
    std::string said = road();
    *asm_mode_ptr() = mode;
    // the operand was marked and asked for; the stream the server named cannot be read
    EXPECT_TRUE(has(said, "Requesting 1 recover session(s) from server.")) << said;
    EXPECT_TRUE(has(said, "Didn't recover requested file ./a")) << said;
    EXPECT_TRUE(has(said, "Failed to recover files: Recover errors with 1 file(s)")) << said;
    EXPECT_EQ(run.status, 254);
    EXPECT_STREQ(Dest, dest.c_str()) << "relocated to the destination";
    free_recover_session();
    db.reset();
    agent.reset();
}

TEST_F(Roads, APathListThatCannotBeOpenedEndsTheRoad)
{
    options.browse_mode = false;
    options.input_path = dir.file("no-such-list");
    std::string said = road();
    EXPECT_TRUE(has(said, "Unable to open file")) << said;
    EXPECT_FALSE(has(said, "Failed to recover files")) << said;
}

} // namespace
