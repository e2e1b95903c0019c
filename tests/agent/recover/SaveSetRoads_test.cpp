// The recover client's roads of kelrecover: the status mapping of the recover
// client's results; the start-up checks (the GUI input descriptor, exclude
// files, the directed-recover checks against a resource database stand-in
// that knows the target as a client); and the save-set road with the media
// database kept on the appliance stand-in (a local folder), both in
// server-independent mode (the bxr_t flags set) and in the client-direct
// form outside it (only the recover client told): three backup identifiers
// of which the second is missing, a block-based save set with an extra
// operand, a block-based backup whose only copy is not on a disk, the usage
// refusals, and the failing status a selection keeps when its recovery fails.
#include "agent/recover/BlockRecovery.h"
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/SaveSetRoads.h"
#include "agent/recover/bbrestore/BbbImageRecover.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverexcl.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/recovershell.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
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

// ---- the status mapping ----

TEST(SaveSetRoadsStatus, TheRecoverClientsResultsAreMapped)
{
    struct {
        int32_t in, out;
    } rows[] = {{300, 127}, {128, 127}, {127, 127}, {5, 5}, {0, 0}, {-1, 254}, {-5, 254}, {INT32_MIN, 254}};
    for (const auto &r : rows)
        EXPECT_EQ(map_recover_client_status(r.in), r.out) << r.in;
}

// ---- the start-up checks ----

struct StartChecks : ::testing::Test {
    kptest::tempdir dir;
    recover_option_state options;
    recover_run_state run;
    FILE *savedStdin = nullptr;

    void SetUp() override
    {
        reset_recover_client_settings();
        recover_road_operands().clear();
        options.server = "localhost"; // no server lookup
        options.local_host = "thishost";
        savedStdin = stdin;
        get_asm_t_varp()->norecover = 0;
    }
    void TearDown() override
    {
        unsetenv("BXR_GUI_INPUT_FD");
        stdin = savedStdin;
        reset_exclude();
        reset_recover_client_settings();
        get_asm_t_varp()->norecover = 0;
        get_bxr_t_varp()->si_mode = 0;
        vallist_free(Directed_passphrases);
        Directed_passphrases = nullptr;
    }
    // Runs the checks; their standard error in *said.
    bool check(std::string *said)
    {
        kptest::fdcapture err(2, dir.file("stderr"));
        bool ok = recover_start_checks(options, run);
        *said = err.finish();
        return ok;
    }
};

TEST_F(StartChecks, TheGuiInputDescriptorIsCheckedBeforeItIsRead)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const std::string tooLarge = std::to_string(__krzm_rpc_dtablesize() + 1);
    const std::string notOpen = std::to_string(__krzm_rpc_dtablesize() - 3);
    ASSERT_EQ(fcntl(atoi(notOpen.c_str()), F_GETFD), -1) << "the test needs a descriptor that is not open";
    struct {
        const char *what;
        std::string value;
        bool ok;
        const char *said;   // in the message, or null: no message
        bool replacesStdin; // the recover client reads the descriptor
    } cases[] = {
        {"negative", "-1", false, "Failed to open GUI input file descriptor: No such file or directory",
         false},
        {"above the descriptor table", tooLarge, false,
         "Failed to open GUI input file descriptor: No such file or directory", false},
        {"not open", notOpen, false, "Failed to open GUI input file descriptor: Bad file descriptor", false},
        {"standard input", "0", true, nullptr, false},
        {"a pipe", std::to_string(pipefd[0]), true, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run = recover_run_state{};
        stdin = savedStdin;
        setenv("BXR_GUI_INPUT_FD", c.value.c_str(), 1);
        std::string said;
        EXPECT_EQ(check(&said), c.ok);
        EXPECT_EQ(run.status, c.ok ? 0 : 255);
        if (c.said != nullptr)
            EXPECT_TRUE(has(said, c.said)) << said;
        else
            EXPECT_FALSE(has(said, "GUI input")) << said;
        EXPECT_EQ(stdin != savedStdin, c.replacesStdin);
        if (c.replacesStdin) {
            ASSERT_EQ(write(pipefd[1], "/home\n", 6), 6);
            char line[64] = "";
            ASSERT_NE(fgets(line, sizeof line, stdin), nullptr);
            EXPECT_STREQ(line, "/home\n") << "the recover client reads the GUI's descriptor";
            fclose(stdin);
        }
    }
    close(pipefd[1]);
}

std::vector<std::string> audited;
errinfo *audit(errinfo *e)
{
    audited.push_back(e != nullptr && e->text != nullptr ? e->text : "");
    return nullptr;
}

TEST_F(StartChecks, ExcludeFilesThatCannotBeReadOrAreRelativeInADirectedRecoverAreUsageErrors)
{
    enable_exclusion();
    add_exclude_file(dir.file("no-such-exclude-file").c_str());
    std::string said;
    EXPECT_TRUE(check(&said));
    EXPECT_TRUE(options.usage_error) << said;

    reset_exclude();
    options.usage_error = false;
    std::string list = dir.file("exclude");
    FILE *f = fopen(list.c_str(), "w");
    fputs("/tmp/skip\n", f);
    fclose(f);
    enable_exclusion();
    add_exclude_file(list.c_str());
    EXPECT_TRUE(check(&said));
    EXPECT_FALSE(options.usage_error) << said;

    // a directed recover to this host itself: only the exclude files are checked
    reset_exclude();
    enable_exclusion();
    add_exclude_file("./relative");
    recover_client_settings().directed = true;
    recover_client_settings().directed_target = "thishost";
    audited.clear();
    auditlog_set_post_func(audit);
    EXPECT_TRUE(check(&said));
    auditlog_set_post_func(nullptr);
    EXPECT_TRUE(options.usage_error);
    ASSERT_EQ(audited.size(), 1u) << said;
    EXPECT_EQ(audited[0], "For Directed recovery, exclusion files must be full path\n");
}

TEST_F(StartChecks, PassPhrasesAndTheStorageNodeGoToTheRecoverClient)
{
    options.pass_phrases = {"one", "two"};
    recover_client_settings().storage_node = "node7";
    std::string said;
    EXPECT_TRUE(check(&said));
    ASSERT_NE(Directed_passphrases, nullptr);
    EXPECT_STREQ(Directed_passphrases->text, "one");
    ASSERT_NE(Directed_passphrases->next, nullptr);
    EXPECT_STREQ(Directed_passphrases->next->text, "two");
    EXPECT_STREQ(get_recover_attr("forced volume location"), "node7");
    set_recover_attr("forced volume location", nullptr);
}

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

TEST_F(StartChecks, ADirectedRecoverNeedsATargetTheServerKnowsAndItsOwnOptions)
{
    kptest::name_v6_loopback();
    gsskrzmv1_set_ssnkey_source(no_session_key);
    krzm_auth_set_retry_wait(10);
    rap_set_retry_unit(20);
    krzm_authinit(nullptr, nullptr, 7, nullptr);
    std::unique_ptr<kptest::resdb_standin> agent(new kptest::resdb_standin(390113, 1));
    agent->route();
    recover_client_values &settings = recover_client_settings();
    struct {
        const char *what;
        bool known;       // the server has a client resource for the target
        bool si;          // server-independent mode
        char answer;      // -i
        int norecover;    // -n count
        bool stopOnError; // -u
        bool ok;          // the run goes on
        bool usage;       // the usage-error flag
        std::vector<std::string> said;
    } cases[] = {
        {"a known target with -i Y", true, false, 'Y', 0, false, true, false, {}},
        {"the answer O", true, false, 'O', 0, false, true, false, {}},
        {"an answer in lower case",
         true,
         false,
         'y',
         0,
         false,
         true,
         true,
         {"For directed recovers, the -i flag must be supplied. Valid arguments are R, N, O or Y."}},
        {"no -i", true, false, 'E', 0, false, true, true, {"the -i flag must be supplied"}},
        {"-n",
         true,
         false,
         'Y',
         1,
         false,
         true,
         true,
         {"The -n option is not supported with the -R option."}},
        {"-u", true, false, 'Y', 0, true, true, true, {"For directed recovers, the -u flag is not valid."}},
        {"an unknown target",
         false,
         false,
         'Y',
         0,
         false,
         false,
         false,
         {"Recover target 'otherhost' is not properly configured on Brellix server 'localhost'."}},
        {"an unknown target in server-independent mode",
         false,
         true,
         'Y',
         0,
         false,
         false,
         false,
         {"Recover target 'otherhost' is not properly configured for Veltrane Data Manager. Use the option "
          "-d "
          "'otherhost'."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kptest::resdb_standin db;
        db.route();
        if (c.known) db.add({{"type", {"BXR client"}}, {"name", {"otherhost"}}});
        reset_recover_client_settings();
        settings.directed = true;
        settings.directed_target = "otherhost";
        settings.stop_on_error = c.stopOnError;
        options.answer = c.answer;
        options.usage_error = false;
        get_asm_t_varp()->norecover = c.norecover;
        run = recover_run_state{};
        run.server_independent = c.si;
        get_bxr_t_varp()->si_mode = c.si ? 1 : 0;
        std::string said;
        EXPECT_EQ(check(&said), c.ok) << said;
        EXPECT_EQ(run.status, c.ok ? 0 : 255);
        EXPECT_EQ(options.usage_error, c.usage) << said;
        for (const std::string &s : c.said)
            EXPECT_TRUE(has(said, s)) << said;
        if (c.said.empty()) {
            EXPECT_EQ(said, "");
        }
        get_bxr_t_varp()->si_mode = 0;
    }
    agent.reset();
    rpc_lib_t_clean_afteruse();
}

} // namespace
