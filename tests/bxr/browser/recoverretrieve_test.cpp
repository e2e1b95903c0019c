// The retrieval with a session on the backup server daemon stand-in on
// 127.0.0.1: a stream whose media daemon cannot be reached leaves its files
// unrecovered, they are named and the recover fails (never a quiet success);
// an earlier failure under stop-on-error and an interrupt send no request;
// nothing marked is nothing to recover; the signal handler and the session's
// callout follow Quit; the maximum of sessions comes from the environment;
// a recover started at the shell's prompt reaches the retrieval and reports
// its failure.
#include "agent/common/agentbus/progress.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/recovershell.h"
#include "bxr/browser/recoverstreams.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "bxr/lib/storage/clientname.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_string.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}
errinfo *unix_only(auth_methods *, const struct sockaddr *, int *mask)
{
    *mask = AUTH_METHOD_UNIX;
    return nullptr;
}
void no_destroy(auth_methods *) {}
const struct auth_methods_ops unix_ops = {unix_only, no_destroy};
auth_methods unix_table = {&unix_ops};

// Entries of a folder.
int sh_count(const std::string &d)
{
    int n = 0;
    for (DIR *dp = opendir(d.c_str()); dp != nullptr;) {
        struct dirent *de = readdir(dp);
        if (de == nullptr) {
            closedir(dp);
            break;
        }
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) n++;
    }
    return n;
}

struct Retrieve : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        ASSERT_GT(bxrd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
        Quit = 0;
        Vflag = 1;
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        server_type = bxr_backup_server_type_get();
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        free_recover_list();
        Recover = recover_state{};
        Recover.catch_signals = 1;
        // the completion event would go to a resource manager the test does not run
        set_server_independent(1);
        Dest[0] = '\0';
        set_client_namespace(NS_UNIX);
        *asm_mode_ptr() = 'r';
        char path[BROWSE_PATH_SIZE] = "/";
        errinfo *e = bind_recover_server("clientA", "localhost", path, 1, 0);
        ASSERT_EQ(e, nullptr) << e->text;
        // the client-type question finds no resource database here; its refused connection empties the
        // port-mapper cache, which is filled again once the answer is cached
        Root = newentry();
        Root->e_name = strdup("/");
        Root->e_type = ET_DIR;
        Browsetime = 2000;
        kp_strlcpy(Cwd, "/", sizeof Cwd);
        set_recover_attr("Disable recover expand entries", "Yes");
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(home), 0);
        set_recover_attr("Disable recover expand entries", nullptr);
        free_recover_list();
        free(Recover.common_path);
        Recover = recover_state{};
        Dest[0] = '\0';
        free_entries(&Root->e_child);
        freeentry(Root);
        Root = nullptr;
        free_recover_session();
        bxr_backup_server_type_set(server_type);
        bxr_exit();
        set_global_auth_methods(nullptr);
        unsetenv("BXR_DIR_PATH");
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
        Quit = 0;
        Vflag = 0;
    }
    entry *add(const char *name, uint64_t off, uint64_t len)
    {
        entry *ep = newentry();
        ep->e_name = strdup(name);
        ep->e_type = ET_REG;
        ep->e_savetime = 1000;
        ep->e_offset = off;
        ep->e_length = len;
        ep->e_size = 5;
        ep->e_flags = E_MARKED;
        Root->e_flags |= E_HASMARKS;
        return dirsortadd(Root, ep);
    }
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    char home[4096] = "";
    kptest::tempdir dir;
    int server_type = 0;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    kptest::auth_standin &auth = *auth_;
    bxrtest::bxrd_standin &bxrd = *bxrd_;
};

TEST_F(Retrieve, FilesOfAStreamThatCannotBeReadAreNamedAndTheRecoverFails)
{
    add("a", 0, 100);
    add("b", 100, 50);
    char text[RECOVER_TEXT_SIZE];
    std::string dest = dir.file("dest");
    kp_strlcpy(Dest, dest.c_str(), sizeof Dest);
    kptest::fdcapture out(1, dir.file("stdout"));
    kptest::fdcapture err(2, dir.file("stderr"));
    ASSERT_EQ(prepare_recover(text, nullptr), 1) << text;
    EXPECT_STREQ(text, ("Recovering 2 files within / into " + dest + "\n").c_str());
    Recover.n.remaining_files = Recover.n.total_files;
    // the server's answer: one stream that no direct-file reader of this session knows
    get_bxr_t_varp()->si_mode = 1;
    rstart_reply reply;
    memset(&reply, 0, sizeof reply);
    reply.rsi = (recstream_info *)calloc(1, sizeof *reply.rsi);
    reply.rsi->name = strdup("127.0.0.1");
    reply.rsi->w[0] = 7;
    reply.rsi->w[1] = 42;
    errinfo *e = recover_streams_with_retry(&reply, 0);
    get_bxr_t_varp()->si_mode = 0;
    std::string said = out.finish();
    std::string errs = err.finish();
    ASSERT_NE(e, nullptr) << said << errs;
    EXPECT_STREQ(e->text, "Recover errors with 2 file(s)\n");
    err_free(e);
    EXPECT_NE(errs.find("Requesting 1 recover session(s) from server."), std::string::npos) << errs;
    EXPECT_NE(errs.find("Recover of rsid 42 failed"), std::string::npos) << errs;
    EXPECT_NE(errs.find("Didn't recover requested file ./a"), std::string::npos) << errs;
    EXPECT_NE(errs.find("Didn't recover requested file ./b"), std::string::npos) << errs;
    EXPECT_NE(said.find("Received 0 file(s) from BXR server `localhost'"), std::string::npos) << said;
    // nothing came, so nothing was asked again; the list is gone and the tree holds no marks
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.rstarts, 0);
    }
    EXPECT_EQ(Recover.recover_list, nullptr);
    for (entry *c = Root->e_child; c != nullptr; c = c->e_next)
        EXPECT_EQ(c->e_flags & (E_MARKED | E_REQUESTED), 0u) << c->e_name;
    // the relocation folder was made and entered, nothing was written into it
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(sh_count(dest), 0);
}

TEST_F(Retrieve, EarlierFailureUnderStopOnErrorOrAnInterruptSendsNoRequest)
{
    add("a", 0, 100);
    struct {
        int stop_on_error;
        uint64_t failed;
        int quit;
    } cases[] = {{1, 1, 0}, {0, 0, 1}};
    for (auto &c : cases) {
        build_recover_list(nullptr);
        Recover.n.failed_files = c.failed;
        Quit = c.quit;
        kptest::fdcapture err(2, dir.file("stderr"));
        errinfo *e = recover_retrieve(c.stop_on_error, 0);
        err.finish();
        Quit = 0;
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->text, "An interrupt was received.\n");
        err_free(e);
        EXPECT_EQ(Recover.recover_list, nullptr);
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.rstarts, 0);
    }
}

TEST_F(Retrieve, NothingMarkedIsNothingToRecover)
{
    add("a", 0, 100)->e_flags = 0;
    kptest::fdcapture err(2, dir.file("stderr"));
    int failed = 0;
    errinfo *e = recoverfiles(0, 0, nullptr, &failed);
    err.finish();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Nothing to recover\n");
    err_free(e);
    EXPECT_EQ(failed, -1);
    std::lock_guard<std::mutex> g(bxrd.mutex);
    EXPECT_EQ(bxrd.rstarts, 0);
}

TEST(RetrieveSignals, QuitFollowsEverySignalButTheFileSizeLimit)
{
    struct {
        int sig;
        int quit;
    } cases[] = {{SIGINT, 1}, {SIGTERM, 1}, {SIGXFSZ, 0}, {SIGKILL, 1}};
    for (auto &c : cases) {
        Quit = 0;
        recover_signal_handler(c.sig);
        EXPECT_EQ(Quit, c.quit) << c.sig;
    }
    int one = 1, two = 2;
    EXPECT_TRUE(quit_callout(nullptr, &one));
    EXPECT_FALSE(quit_callout(nullptr, &two));
    EXPECT_FALSE(quit_callout(nullptr, nullptr));
    Quit = 0;
}

TEST(RetrieveJobs, EndingWithoutAJobChannelIsAnError)
{
    errinfo *e = recover_job_end(0);
    ASSERT_NE(e, nullptr);
    err_free(e);
}

// The maximum is read once per process: each value is proven in a process of its own.
void sessions_with(const char *value, int want)
{
    setenv("BXR_RECOVER_MAXRS", value, 1);
    bool child = kptest::in_fresh_process();
    if (child) EXPECT_EQ(*max_recover_sessions(), want) << value;
    unsetenv("BXR_RECOVER_MAXRS");
}

TEST(RetrieveSessions, NinetyNineReplacesTheDefault)
{
    sessions_with("99", 99);
}

TEST(RetrieveSessions, ZeroLeavesTheDefault)
{
    sessions_with("0", 100);
}

TEST(RetrieveSessions, HundredLeavesTheDefault)
{
    sessions_with("100", 100);
}

TEST(RetrieveSessions, TextLeavesTheDefault)
{
    sessions_with("many", 100);
}

} // namespace

namespace
{

// Feeds input to the shell's standard input through a pipe; what it printed on both outputs.
std::pair<std::string, std::string> run_shell(const std::string &input, const std::string &folder)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], input.data(), input.size()), (ssize_t)input.size());
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
    std::pair<std::string, std::string> o;
    {
        kptest::fdcapture out(1, folder + "/shell.out"), err(2, folder + "/shell.err");
        runcmdshell();
        o.first = out.finish();
        o.second = err.finish();
    }
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    Quit = 0;
    return o;
}

} // namespace

TEST_F(Retrieve, ARecoverFromTheShellThatGetsNothingFailsAndSaysSo)
{
    add("a", 0, 100);
    add("b", 100, 50);
    const std::string dest = dir.file("dest");
    // server-independent, as the agent runs it: no client-type question goes to a resource database
    get_bxr_t_varp()->si_mode = 1;
    auto o = run_shell("relocate " + dest + "\nrecover\nlist -c\nquit\n", dir.path());
    get_bxr_t_varp()->si_mode = 0;
    const std::string &out = o.first, &err = o.second;
    EXPECT_NE(err.find("Recovering 2 files within / into " + dest + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Didn't recover requested file ./a"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to recover files: Recover errors with 2 file(s)\n"), std::string::npos) << err;
    EXPECT_NE(out.find("Received 0 file(s) from BXR server `localhost'"), std::string::npos) << out;
    // the shell goes on after the failed recover
    EXPECT_NE(out.find("0 file(s) marked for recovery\n"), std::string::npos) << out;
}
