// Directed recover against stand-ins: the backup server's resource database
// for the privilege, a fake bxrexec first on PATH that records its arguments,
// environment and standard input (the file list) and ends with a chosen
// status, and a jobs-daemon stand-in on an inherited job channel that answers
// the command job and sends the remote job's output, states and exit. What is
// checked is only what this code sends and reads back: the remote command
// line (pass phrases carried, masked wherever shown), the file-list stream,
// the ends of the job wait (completed, cancelled, silent, interrupted, the
// channel gone) and that no failed remote recover reports success.
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/directedrecover.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverexcl.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_time.h"
#include "liblocal/kp_user.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/jobs/jobd_standin.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/envscope.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kptest::job_seen;
using kptest::jobd_standin;
using kptest::resdb_standin;

namespace
{

// The two save times lie 3600 seconds apart, so their formatted dates differ and each needs its
// own "-t" line in the file list.
const int64_t T1 = 1700000000, T2 = 1700003600;

// Installed in SetUp as the source of session keys. It refuses each request with an error, so the
// tests do not depend on a key daemon on the machine.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Formats through the library's own gmt_ctime, so an expected list follows that function's form of
// a date instead of a form written out here.
std::string date(int64_t t)
{
    char buf[64];
    gmt_ctime(t, buf, sizeof buf);
    return buf;
}

// Starts from a null list, so an empty initializer gives nullptr. The caller owns the result and
// releases it with vallist_free.
vallist values(std::initializer_list<const char *> l)
{
    vallist v = nullptr;
    for (const char *s : l)
        vallist_add(&v, s);
    return v;
}

// Gives -1 for no error, because 0 is a real expected number here: the "cancelled" row expects an
// error whose message number is 0, and success must not match it.
int msgnum(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : -1;
}

// Gives an empty string for a null error or an error without text, so the result can be searched
// or streamed into a failure message without a check first.
std::string text(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

// "/" with "/d/a" and "/d/b" saved at T1 and "/z" at T2, all three marked; the folder is not.
struct marked_tree {
    // Owned by the tree and also published through the global Root while the tree lives.
    entry *root;
    explicit marked_tree(int files = 0, size_t namelen = 0)
    {
        set_client_namespace(NS_UNIX);
        // The root has no parent, so add links it nowhere. It goes into Root as well as being
        // passed to the recover by the tests.
        root = add(nullptr, "/", 0, E_HASMARKS);
        Root = root;
        entry *d = add(root, "d", 0, E_HASMARKS);
        add(d, "a", T1, E_MARKED);
        add(d, "b", T1, E_MARKED);
        add(root, "z", T2, E_MARKED);
        // Extra files under "/many" for a list larger than a pipe holds.
        if (files > 0) {
            entry *m = add(root, "many", 0, E_HASMARKS);
            // Counting from 100000 keeps each suffix six digits long, so the names are distinct
            // and of equal length: with namelen 300, file 0 is 300 times "f" followed by "100000".
            for (int i = 0; i < files; i++)
                add(m, (std::string(namelen, 'f') + std::to_string(100000 + i)).c_str(), T1, E_MARKED);
        }
    }
    // The children go first, because the pointer to them lies inside the root entry. Root is
    // cleared so that the global does not keep pointing at a freed entry after the test.
    ~marked_tree()
    {
        free_entries(&root->e_child);
        freeentry(root);
        Root = nullptr;
    }
    // A time of 0 makes the entry a directory, any other time a regular file. The entry is
    // returned so that the caller can hang children under it.
    static entry *add(entry *parent, const char *name, int64_t t, uint32_t flags)
    {
        entry *ep = newentry();
        ep->e_name = strdup(name);
        ep->e_flags = flags;
        ep->e_type = t == 0 ? ET_DIR : ET_REG;
        ep->e_savetime = t;
        if (parent != nullptr) {
            ep->e_parent = parent;
            // Walks the links themselves and not the entries, so one assignment serves both the
            // first child and a later sibling. Appending keeps the order of creation, on which the
            // order of the lines in list() rests.
            entry **l = &parent->e_child;
            while (*l != nullptr)
                l = &(*l)->e_next;
            *l = ep;
        }
        return ep;
    }
    // The stream the remote program is to read.
    static std::string list() { return "-t " + date(T1) + "\n/d/a\n/d/b\n-t " + date(T2) + "\n/z\n"; }
};

struct DirectedRecover : ::testing::Test {
    std::unique_ptr<resdb_standin> agent;
    std::unique_ptr<resdb_standin> db;
    kptest::tempdir dir;
    // Brings the process-wide state to a known point before each test. Derived fixtures call this
    // first, since grant needs db and their directories lie under dir.
    void SetUp() override
    {
        kptest::name_v6_loopback();
        unsetenv("BXR_STD_MSG_FD");
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new resdb_standin(390113, 1));
        agent->route();
        db.reset(new resdb_standin());
        db->route();
        // These are globals that tests and interrupts change, so a value left by an earlier test
        // must not reach the next one. A leftover Quit would end a recover before it starts.
        Quit = 0;
        Debug = 0;
        Vflag = 0;
        // directed_recover takes no overwrite answer as an argument. This setting goes with the
        // "-in" in the command lines expected from it.
        get_asm_t_varp()->overwrite_answer = 'n';
        set_dr_job_idle_limit(DR_JOB_IDLE_LIMIT_DEFAULT);
    }
    void TearDown() override
    {
        Quit = 0;
        Svcdb_cleanup();
        db.reset();
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
    // Must run before directed_recover in a test that is to get past the privilege check. Without
    // it, or with a different privilege in the resource, the recover is refused.
    void grant()
    {
        db->add({{"type", {"BXR"}}, {"name", {"srv"}}, {"privileges", {"Remote Access All Clients"}}});
    }
};

// ---- the command line ----

struct command_case {
    const char *name;
    // Chooses between the two ways of starting the remote program: false puts "RCMD= " before the
    // command, true gives the bare command.
    bool jobbased;
    const char *destdir;
    // The value 0 leaves "-D" out of the line altogether; 3 gives "-D 3".
    int debug;
    bool noexec;
    // The letter is joined to the option, so 'n' gives "-in" and 'r' gives "-ir". With '\0' the
    // option is left out.
    char answer;
    std::vector<const char *> phrases;
    // With save set ids the expected line carries "-S" for each and then the paths. It has no
    // client, no "-a -I -" for a list on standard input and no "-x", although that row does give
    // an index type.
    std::vector<const char *> ssids;
    std::vector<const char *> paths;
    const char *itype;
    const char *expect;
    // The form fit for display, with each pass phrase replaced by "******". Null means that it
    // equals expect, which holds for the rows without pass phrases.
    const char *shown;
};

// Each row becomes a request from which both the real and the displayed command are built. Only
// arguments that need it are quoted: "two" stays bare, "/rest ore" is put in double quotes for its
// space, and the dollar sign of "top$ecret" is escaped inside the quotes so that the shell does
// not expand it.
TEST_F(DirectedRecover, TheRemoteCommandLineHoldsItsArgumentsInOrderQuotedForTheRemoteShell)
{
    const command_case cases[] = {
        {"job, tree, nothing optional",
         true,
         "",
         0,
         false,
         'n',
         {},
         {},
         {},
         nullptr,
         "recover -s srv -in -c alpha -a -I -",
         nullptr},
        {"bxrexec prefix, index type",
         false,
         "",
         0,
         false,
         'r',
         {},
         {},
         {},
         "unix",
         "RCMD= recover -s srv -ir -c alpha -a -I - -x unix",
         nullptr},
        {"relocation, debug, no-execute",
         true,
         "/rest ore",
         3,
         true,
         'n',
         {},
         {},
         {},
         nullptr,
         "recover -d \"/rest ore\" -s srv -in -D 3 \"-n \" -c alpha -a -I -",
         nullptr},
        {"pass phrases carried, shown masked",
         true,
         "",
         0,
         false,
         'n',
         {"top$ecret", "two"},
         {},
         {},
         nullptr,
         "recover -s srv -p \"top\\$ecret\" -p two -in -c alpha -a -I -",
         "recover -s srv -p \"******\" -p \"******\" -in -c alpha -a -I -"},
        {"save sets with paths",
         true,
         "",
         0,
         false,
         'n',
         {},
         {"123", "456"},
         {"/etc", "/a b"},
         "unix",
         "recover -s srv -in -S 123 -S 456 /etc \"/a b\"",
         nullptr},
        {"no answer set: no -i that would take the next argument",
         true,
         "",
         2,
         false,
         '\0',
         {},
         {},
         {},
         nullptr,
         "recover -s srv -D 2 -c alpha -a -I -",
         nullptr},
    };
    for (const command_case &c : cases) {
        SCOPED_TRACE(c.name);
        dr_request req;
        // Zeroes the whole request, so the fields a row does not set, such as the lists of pass
        // phrases and save sets, start out null.
        memset(&req, 0, sizeof req);
        req.dr_server = (char *)"srv";
        req.dr_client = (char *)"alpha";
        req.dr_destdir = (char *)c.destdir;
        req.dr_itype = (char *)c.itype;
        req.dr_debug = c.debug;
        req.dr_noexec = c.noexec;
        req.dr_overwrite = c.answer;
        req.dr_jobbased = c.jobbased;
        for (const char *p : c.phrases)
            vallist_add(&req.dr_passphrases, p);
        for (const char *s : c.ssids)
            vallist_add(&req.dr_ssids, s);
        std::vector<char *> paths;
        for (const char *p : c.paths)
            paths.push_back((char *)p);
        // The path array ends with a null pointer. The request only points into this vector, so
        // the vector has to live until both commands are built.
        paths.push_back(nullptr);
        if (!c.paths.empty()) req.dr_paths = paths.data();
        char *cmd = build_remote_command(&req);
        char *shown = build_shown_command(&req);
        ASSERT_NE(cmd, nullptr);
        ASSERT_NE(shown, nullptr);
        EXPECT_STREQ(cmd, c.expect);
        EXPECT_STREQ(shown, c.shown != nullptr ? c.shown : c.expect);
        // Both builders hand over allocated strings that the caller frees.
        free(cmd);
        free(shown);
        vallist_free(req.dr_passphrases);
        vallist_free(req.dr_ssids);
    }
}

// The volume and the nodes are set as recover attributes and reach the command without a field in
// the request, while the exclude files are passed in it. The forced volume location becomes "-J",
// the other attributes become "-X name=value".
TEST_F(DirectedRecover, ExcludeFilesTheForcedVolumeAndTheNodesComeFromTheRecoverSettings)
{
    enable_exclusion();
    add_exclude_file("/tmp/ex one");
    set_recover_attr("forced volume location", "node7");
    set_recover_attr("Deduplication Node", "dd1");
    // An attribute with an empty value is left out: the expected line has no "-X" for this one.
    set_recover_attr("Replication Node", "");
    set_recover_attr("Replication Domain", "dom");
    dr_request req;
    memset(&req, 0, sizeof req);
    req.dr_server = (char *)"srv";
    req.dr_client = (char *)"alpha";
    req.dr_overwrite = 'n';
    req.dr_jobbased = 1;
    req.dr_excludes = exclude_files();
    char *cmd = build_remote_command(&req);
    ASSERT_NE(cmd, nullptr);
    EXPECT_STREQ(cmd, "recover -s srv -J node7 -e \"/tmp/ex one\" -in -c alpha -a -I - -X \"Deduplication "
                      "Node=dd1\" -X \"Replication Domain=dom\"");
    free(cmd);
    // Exclude files and attributes are held outside the request, so they are dropped here to keep
    // them out of the commands that later tests build.
    reset_exclude();
    set_recover_attrs(nullptr);
}

// ---- privilege and the checks before anything starts ----

TEST_F(DirectedRecover, AUserWithoutThePrivilegeIsRefusedAndNothingStarts)
{
    // The server resource does exist and grants a privilege, only not the one asked for, so the
    // refusal comes from the missing privilege and not from a missing resource.
    db->add({{"type", {"BXR"}}, {"name", {"srv"}}, {"privileges", {"Cross Platform Recovery"}}});
    std::string bin = dir.path() + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string mark = dir.path() + "/started";
    {
        // The temporary stream is closed at the end of the statement, so the script is complete
        // before it is made executable. Running it would leave the mark file, whose absence is
        // checked below.
        std::ofstream(bin + "/bxrexec") << "#!/bin/sh\n/bin/touch " << mark << "\n";
    }
    chmod((bin + "/bxrexec").c_str(), 0755);
    kptest::envscope keep("PATH");
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
    marked_tree tree;
    kptest::fdcapture out(1, dir.path() + "/out");
    kptest::fdcapture err(2, dir.path() + "/err");
    errinfo *e = directed_recover("localhost", "alpha", "beta", "", nullptr, NS_UNIX, tree.root, nullptr,
                                  nullptr, nullptr, 0, 0);
    std::string printed = err.finish();
    std::string shown = out.finish();
    EXPECT_EQ(msgnum(e), 179708);
    EXPECT_TRUE(has(text(e), "does not have the privilege to perform the directed recoveries on the server"));
    EXPECT_TRUE(has(printed, "Permission denied.")) << printed;
    EXPECT_TRUE(has(shown, "has the privilege to perform directed recovery on server 'localhost'")) << shown;
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "bxrexec was started";
    err_free(e);
}

TEST_F(DirectedRecover, UnsupportedNamespacesAndAnInterruptEndBeforeAnythingStarts)
{
    // With the privilege granted, the errors below can only come from the later checks on the name
    // space and on the interrupt.
    grant();
    // NS_WIN2 and the unknown value 99 share message 16197, so for 99 the text is checked too. The
    // other name spaces each have a number of their own.
    const struct {
        int ns;
        int msg;
    } cases[] = {{NS_MSSQL, 16193},    {NS_MSEXCH, 16194}, {NS_NOTES, 16195}, {NS_SYBASE, 16196},
                 {NS_MEDITECH, 63241}, {NS_WIN2, 16197},   {99, 16197}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ns);
        errinfo *e = directed_recover("localhost", "alpha", "beta", "", nullptr, c.ns, nullptr, nullptr,
                                      nullptr, nullptr, 0, 0);
        EXPECT_EQ(msgnum(e), c.msg);
        if (c.ns == 99) {
            EXPECT_TRUE(has(text(e), "Unknown name space 99"));
        }
        err_free(e);
    }
    // A supported name space with Quit already set: the recover ends with a message of its own,
    // different from the one for an interrupt that arrives while the remote side runs.
    Quit = 1;
    errinfo *e = directed_recover("localhost", "alpha", "beta", "", nullptr, NS_UNIX, nullptr, nullptr,
                                  nullptr, nullptr, 0, 0);
    EXPECT_EQ(msgnum(e), 67078);
    err_free(e);
}

// ---- the bxrexec path ----

struct Bxrexec : DirectedRecover {
    // bin holds the fake program and goes first on PATH; rec receives what the fake records in the
    // files argv, env and stdin.
    std::string bin, rec;
    std::unique_ptr<kptest::envscope> keep;
    // Unlike the job fixture, this one sets no session channel and no job id, and the recover then
    // goes through bxrexec.
    void SetUp() override
    {
        DirectedRecover::SetUp();
        grant();
        bin = dir.path() + "/bin";
        rec = dir.path() + "/rec";
        mkdir(bin.c_str(), 0755);
        mkdir(rec.c_str(), 0755);
        // Made before PATH is changed, so that it covers the change, and dropped first in
        // TearDown.
        keep.reset(new kptest::envscope("PATH"));
        setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
    }
    void TearDown() override
    {
        keep.reset();
        DirectedRecover::TearDown();
    }
    // A bxrexec that records its arguments, environment and input, prints two lines and runs tail.
    void fake(const std::string &tail)
    {
        // Opening truncates the file, and so do the script's own redirections, so a loop can call
        // this again for each case. The script uses full paths for its tools because it gets no
        // PATH from the recover. It reads its input to the end before it prints or runs tail, so
        // the whole list is recorded even when tail fails.
        std::ofstream f(bin + "/bxrexec");
        f << "#!/bin/sh\n"
          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << rec << "/argv\n"
          << "/usr/bin/env > " << rec << "/env\n"
          << "/bin/cat > " << rec << "/stdin\n"
          << "echo 'remote: one'\necho 'remote: two'\n"
          << tail << "\n";
        // Closing writes out the buffered text, so the script is whole before a recover can start
        // it.
        f.close();
        chmod((bin + "/bxrexec").c_str(), 0755);
    }
    // One argument to a line, in the order given, so an expected value such as "-c\nbeta\n" also
    // checks how the arguments were split.
    std::string argv() { return slurp(rec + "/argv"); }
};

TEST_F(Bxrexec, TheFileListArgumentsAndEnvironmentReachBxrexecAndItsOutputIsShown)
{
    fake("exit 0");
    marked_tree tree;
    kptest::fdcapture out(1, dir.path() + "/out");
    vallist phrases = values({"s3cret"});
    // The last argument, 2, shows up twice: as "-D 2" among the arguments of bxrexec itself and
    // again inside the remote command. The directory "/r" and the type "unix" appear only in the
    // remote command.
    errinfo *e = directed_recover("localhost", "alpha", "beta", "/r", "unix", NS_UNIX, tree.root, nullptr,
                                  nullptr, phrases, 0, 2);
    std::string shown = out.finish();
    EXPECT_EQ(e, nullptr) << text(e);
    EXPECT_EQ(slurp(rec + "/stdin"), marked_tree::list());
    EXPECT_EQ(argv(), "-c\nbeta\n-f\n-\n-D\n2\n");
    std::string env = slurp(rec + "/env");
    // The remote command travels in the environment and not in the arguments. The newline at the
    // end of the searched text checks that nothing follows "-x unix".
    EXPECT_TRUE(has(env, "RCMD= recover -d /r -s localhost -p s3cret -in -D 2 -c alpha -a -I - -x unix\n"))
        << env;
    char user[600];
    getusername(user, sizeof user);
    EXPECT_TRUE(has(env, std::string("RUSER=") + user + "\n")) << env;
    EXPECT_TRUE(has(env, "BXR_CATCH_CHILD_STDOUT=ON\n")) << env;
    EXPECT_FALSE(has(env, "\nPATH=")) << "only the given environment";
    EXPECT_TRUE(has(shown, "remote: one\n") && has(shown, "remote: two\n")) << shown;
    EXPECT_EQ(tree.root->e_child, nullptr) << "the recovered entries are unmarked and pruned";
    vallist_free(phrases);
    err_free(e);
}

TEST_F(Bxrexec, PassPhrasesAreMaskedInTheDebugLog)
{
    fake("exit 0");
    kptest::fdcapture err(2, dir.path() + "/err");
    kptest::fdcapture out(1, dir.path() + "/out");
    // Raises the log level of this process only. The debug argument of the call stays 0, which is
    // why the expected command has no "-D". It is lowered again before the checks.
    Debug = 2;
    vallist phrases = values({"s3cret"});
    vallist ssids = values({"4711"});
    errinfo *e = directed_recover("localhost", "alpha", "beta", "", nullptr, NS_UNIX, nullptr, ssids, nullptr,
                                  phrases, 0, 0);
    Debug = 0;
    std::string log = err.finish() + out.finish();
    EXPECT_EQ(e, nullptr) << text(e);
    EXPECT_TRUE(has(log, "Remotely executing the following command line:\nRCMD= recover -s localhost -p "
                         "\"******\" -in -S 4711\n"))
        << log;
    EXPECT_FALSE(has(log, "s3cret")) << log;
    EXPECT_TRUE(has(slurp(rec + "/env"), "-p s3cret")) << "the remote program still gets it";
    EXPECT_EQ(slurp(rec + "/stdin"), "") << "a save-set request sends no list";
    vallist_free(phrases);
    vallist_free(ssids);
    err_free(e);
}

// The exit status decides what the user sees printed: 76 is reported as a failed start, another
// non-zero code by its number and a death by signal with the signal, 15 for TERM. The caller gets
// the same error, 16210, in all three cases.
TEST_F(Bxrexec, AFailedBxrexecIsReportedAndNeverASuccess)
{
    const struct {
        const char *tail;
        const char *printed;
    } cases[] = {{"exit 76", "Failed to start remote recover"},
                 {"exit 3", "bxrexec exited with code 3"},
                 {"kill -TERM $$", "bxrexec exited with signal 15"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tail);
        fake(c.tail);
        // A new tree for each case, so that every run starts with all its marks set.
        marked_tree tree;
        kptest::fdcapture err(2, dir.path() + "/err");
        kptest::fdcapture out(1, dir.path() + "/out");
        errinfo *e = directed_recover("localhost", "alpha", "beta", "", nullptr, NS_UNIX, tree.root, nullptr,
                                      nullptr, nullptr, 0, 0);
        std::string printed = err.finish();
        std::string shown = out.finish();
        EXPECT_EQ(msgnum(e), 16210);
        EXPECT_TRUE(has(text(e), "Remote recover to \"beta\" failed")) << text(e);
        EXPECT_TRUE(has(printed, c.printed)) << printed;
        EXPECT_TRUE(has(shown, "remote: two")) << "its output is still shown";
        EXPECT_EQ(slurp(rec + "/stdin"), marked_tree::list());
        err_free(e);
    }
}

TEST_F(Bxrexec, ABxrexecThatStopsReadingNeitherKillsTheRecoverNorReportsSuccess)
{
    // Ends at once; the list is more than a pipe holds, so writing meets the closed pipe.
    std::ofstream(bin + "/bxrexec") << "#!/bin/sh\nexit 5\n";
    chmod((bin + "/bxrexec").c_str(), 0755);
    // Each extra line is "/many/", a name of 306 characters and a newline, 313 bytes in all. 400
    // of them make 125200 bytes, more than the 65536 a Linux pipe holds by default.
    marked_tree tree(400, 300);
    kptest::fdcapture err(2, dir.path() + "/err");
    errinfo *e = directed_recover("localhost", "alpha", "beta", "", nullptr, NS_UNIX, tree.root, nullptr,
                                  nullptr, nullptr, 0, 0);
    std::string printed = err.finish();
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // Getting here at all shows that the recover survived it.
    ASSERT_NE(e, nullptr) << "a remote recover that did not happen is not a success";
    // Either number is accepted: what matters is that the call fails, not at which point the early
    // end is noticed.
    EXPECT_TRUE(msgnum(e) == 16210 || msgnum(e) == 80315) << text(e);
    err_free(e);
}

TEST_F(Bxrexec, AnInterruptStopsBxrexecAndCancelsTheRecover)
{
    std::string ready = rec + "/ready";
    // The ready file appears only after the list has been read to its end, so the interrupts
    // cannot cut the list short. With exec, sleep takes over the script's own process, so the
    // reported end is its death by the signal, and no child is left behind holding the output
    // open.
    fake("echo > " + ready + "\nexec /bin/sleep 600");
    marked_tree tree;
    pthread_t self = pthread_self();
    std::atomic<bool> finished{false};
    // Interrupts come until the call returns: one that lands just before a blocking read is not lost.
    std::thread interrupter([&] {
        while (access(ready.c_str(), F_OK) != 0)
            usleep(1000);
        while (!finished) {
            // Aimed at the thread that runs the recover. A signal sent to the process as a whole
            // could be delivered to this helper thread and leave the blocking read undisturbed.
            pthread_kill(self, SIGINT);
            usleep(10000);
        }
    });
    kptest::fdcapture out(1, dir.path() + "/out");
    kptest::fdcapture err(2, dir.path() + "/err");
    errinfo *e = directed_recover("localhost", "alpha", "beta", "", nullptr, NS_UNIX, tree.root, nullptr,
                                  nullptr, nullptr, 0, 0);
    // Has to be set before the join, since the helper thread sends interrupts until it sees this.
    finished = true;
    interrupter.join();
    std::string shown = out.finish();
    std::string printed = err.finish();
    EXPECT_EQ(msgnum(e), 80313) << text(e);
    EXPECT_TRUE(has(shown, "Directed recover request cancelled.")) << shown;
    EXPECT_TRUE(has(printed, "bxrexec exited with signal 2")) << printed;
    EXPECT_EQ(slurp(rec + "/stdin"), marked_tree::list());
    err_free(e);
}

// ---- the job path ----

void state(ssnchnl *ch, uint32_t job, int s, int prev)
{
    // s is the new state and prev the one before it. The tests here use 40 for an active job, 70
    // for a completed one and 60 for a cancelled one.
    kptest::send_job_state(ch, job, s, prev);
}

void job_exit(ssnchnl *ch, uint32_t job, int status)
{
    kptest::send_job_exit(ch, job, status);
}

void output(ssnchnl *ch, uint32_t job, uint32_t type, const char *text)
{
    // The support function takes the type before the job, the reverse of the order used by this
    // wrapper.
    kptest::send_job_output(ch, type, job, text);
}

// A body of 32-bit words, to put forms on the wire that no encoder writes.
bool_t xdr_words(XDR *x, void *p)
{
    // Writes the words with no count in front, so the length of the vector is the length of the
    // body. Stops at the first word that cannot be coded.
    for (uint32_t &w : *(std::vector<uint32_t> *)p)
        if (!__krzm_xdr_u_int(x, &w)) return 0;
    return 1;
}

// The state change is the jobs daemon's four words (job, new state, previous state, value); a body
// short of the value word is refused and leaves the recorded state as it was.
TEST(DirectedRecoverMessages, TheStateChangeIsReadInTheJobsDaemonsFourWordForm)
{
    // Only the first body has all four words. The second lacks the value and the third the
    // previous state as well, yet both already hold the new state 60, so a handler that stored it
    // too early would be caught.
    const struct {
        std::vector<uint32_t> words;
        bool taken;
    } cases[] = {{{5001, 60, 40, 7}, true}, {{5001, 60, 40}, false}, {{5001, 60}, false}};
    for (auto &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The two ends of one socket pair become two channels, so what tx sends arrives at rx
        // within the same thread.
        ssnchnl *tx = ssnchnl_create_fd(sv[0], -1, -1);
        ssnchnl *rx = ssnchnl_create_fd(sv[1], -1, -1);
        ASSERT_NE(tx, nullptr);
        ASSERT_NE(rx, nullptr);
        dr_watch w;
        memset(&w, 0, sizeof w);
        // Starts at 40, a value different from the 60 in the messages, so that a refused message
        // can be told from an accepted one.
        w.dw_state = 40;
        w.dw_listsent = 1;
        errinfo *e = ssnchnl_set_msg_handler(rx, 50, dr_job_state, &w);
        ASSERT_EQ(e, nullptr);
        // A copy, because the coder takes a pointer to non-const data and the rows are const.
        std::vector<uint32_t> body = c.words;
        e = tx->ops->send_msg(tx, 50, SSNCHNL_MESSAGE, &body, xdr_words);
        ASSERT_EQ(e, nullptr);
        e = rx->ops->process(rx);
        EXPECT_EQ(e == nullptr, c.taken) << c.words.size() << " words";
        EXPECT_EQ(w.dw_state, c.taken ? 60 : 40) << c.words.size() << " words";
        err_free(e);
        tx->ops->destroy(tx);
        rx->ops->destroy(rx);
    }
}

struct JobPath : DirectedRecover {
    std::unique_ptr<jobd_standin> jobd;
    void SetUp() override
    {
        // A fatal assertion returns only from the function it stands in, so a failure inside the
        // base SetUp has to be passed on here to stop this one too.
        ASSERT_NO_FATAL_FAILURE(DirectedRecover::SetUp());
        grant();
        jobd.reset(new jobd_standin());
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        bxr_t *t = get_bxr_t_varp();
        t->ssnchn = ssnchnl_create_fd(sv[1], -1, -1);
        ASSERT_NE(t->ssnchn, nullptr);
        t->jobid = 4242;
        jobd->serve_channel(sv[0]);
    }
    void TearDown() override
    {
        job_channel_close(0);
        jobd.reset();
        DirectedRecover::TearDown();
    }
    // The fixed directory "/r" is why the commands expected in these tests hold "-d /r". The
    // defaults give a recover by file list without pass phrases.
    errinfo *run(entry *root, vallist ssids = nullptr, vallist phrases = nullptr)
    {
        return directed_recover("localhost", "alpha", "beta", "/r", nullptr, NS_UNIX, root, ssids, nullptr,
                                phrases, 0, 0);
    }
    // A job-based request for "beta" over the session's channel.
    static dr_request job_request()
    {
        dr_request req;
        memset(&req, 0, sizeof req);
        req.dr_desthost = (char *)"beta";
        req.dr_jobbased = 1;
        // Takes the channel from the session, so it is valid only after SetUp has put one there.
        req.dr_channel = get_bxr_t_varp()->ssnchn;
        return req;
    }
    // The watch of req's remote job 5001.
    static dr_watch watch(dr_request &req)
    {
        dr_watch w;
        memset(&w, 0, sizeof w);
        // The watch keeps a pointer to the request, so the caller's request must outlive it.
        w.dw_req = &req;
        w.dw_rjobid = 5001;
        return w;
    }
    // The file list as the 23 messages carried it.
    std::string list()
    {
        // Joins the pieces in the order of arrival, so the tests do not depend on how the list was
        // divided into messages.
        std::string s;
        for (auto &m : jobd->of(23))
            s += m.f[1];
        return s;
    }
};

// The stand-in's script: after the job is created it goes active; once the input has ended it prints,
// exits with exit_status and goes to final.
struct script {
    // The defaults describe a success: status 0 and the completed state 70. The tests of failures
    // change one or both.
    int exit_status = 0;
    int final = 70;
    void operator()(ssnchnl *ch, const job_seen &s) const
    {
        // Message 270 creates the job and 24 ends its input. Reporting the job active in answer to
        // the first is what lets the recover go on to send its list.
        if (s.type == 270) state(ch, 5001, 40, 30);
        if (s.type == 24) {
            output(ch, 5001, 21, "remote recovered 3 files\n");
            // The output and the exit status go out before the final state, so both are already on
            // the channel when the state that ends the job arrives.
            job_exit(ch, 5001, exit_status);
            state(ch, 5001, final, 40);
        }
    }
};

TEST_F(JobPath, TheRemoteJobGetsTheCommandAndTheListAndItsCompletionEndsTheWait)
{
    jobd->on_request = script{};
    marked_tree tree;
    vallist phrases = values({"s3cret"});
    kptest::fdcapture out(1, dir.path() + "/out");
    kptest::fdcapture err(2, dir.path() + "/err");
    Debug = 2;
    errinfo *e = run(tree.root, nullptr, phrases);
    Debug = 0;
    std::string shown = out.finish();
    std::string log = err.finish();
    EXPECT_EQ(e, nullptr) << text(e);
    auto create = jobd->of(270);
    ASSERT_EQ(create.size(), 1u);
    // The fields of the create message in wire order: field 4 is the command, the one place where
    // the real pass phrase may appear, and field 9 is the session's own job id from SetUp.
    const std::vector<std::string> &f = create[0].f;
    EXPECT_EQ(f[0], "3");
    EXPECT_EQ(f[1], "beta");
    EXPECT_EQ(f[2], "recover");
    EXPECT_EQ(f[4], "recover -d /r -s localhost -p s3cret -in -c alpha -a -I -")
        << "the remote program needs it";
    char user[600];
    getusername(user, sizeof user);
    EXPECT_EQ(f[6], user);
    EXPECT_EQ(f[9], "4242");
    EXPECT_EQ(f[12], "BQ Client name/id=alpha;destination host=beta;source host=alpha");
    for (size_t i = 0; i < f.size(); i++)
        if (i != 4) {
            EXPECT_FALSE(has(f[i], "s3cret")) << "field " << i;
        }
    EXPECT_EQ(list(), marked_tree::list());
    EXPECT_EQ(jobd->of(24).size(), 1u);
    EXPECT_TRUE(has(shown, "Creating the recovery job with the command 'recover -d /r -s localhost -p "
                           "\"******\" -in -c alpha -a -I -'"))
        << shown;
    EXPECT_TRUE(has(shown, "remote recovered 3 files\n")) << shown;
    EXPECT_TRUE(has(log, "Remotely executing the following command line:\nrecover -d /r -s localhost -p "
                         "\"******\""))
        << log;
    EXPECT_FALSE(has(shown + log, "s3cret"));
    EXPECT_TRUE(jobd->of(40).empty()) << "a completed job is not terminated";
    // The channel belongs to the session and outlives the recover. A handler is registered
    // together with a pointer to its watch, so one left behind could be called after that watch is
    // gone.
    EXPECT_EQ(get_bxr_t_varp()->ssnchn->handlers, nullptr)
        << "the handlers leave the channel with the recover";
    EXPECT_NE(get_bxr_t_varp()->ssnchn->exit_cb, dr_channel_end);
    vallist_free(phrases);
    err_free(e);
}

TEST_F(JobPath, EachEndOfTheRemoteJobGivesItsResult)
{
    // A non-zero exit status decides over the state: status 9 with state 60 gives the exit error,
    // not the cancellation. A cancelled job with status 0 is still an error, with message number
    // 0.
    const struct {
        const char *name;
        int exit_status, final;
        int msg;
        const char *text;
    } cases[] = {{"non-zero exit", 3, 70, 67080, "Remote process exited with errors"},
                 {"cancelled", 0, 60, 0, "The remote recover job was cancelled"},
                 {"cancelled with an exit code", 9, 60, 67080, "Remote process exited with errors"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script s;
        s.exit_status = c.exit_status;
        s.final = c.final;
        jobd->on_request = s;
        marked_tree tree;
        size_t before = jobd->of(24).size();
        kptest::fdcapture out(1, dir.path() + "/out");
        errinfo *e = run(tree.root);
        out.finish();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(msgnum(e), c.msg);
        EXPECT_TRUE(has(text(e), c.text)) << text(e);
        EXPECT_EQ(jobd->of(24).size(), before + 1);
        err_free(e);
    }
}

TEST_F(JobPath, AJobTheDaemonRefusesGivesItsErrorAndNothingIsSent)
{
    jobd->error_code = 10;
    marked_tree tree;
    kptest::fdcapture out(1, dir.path() + "/out");
    errinfo *e = run(tree.root);
    out.finish();
    EXPECT_TRUE(has(text(e), "stand-in job daemon refuses the job")) << text(e);
    job_channel_close(0);
    ASSERT_TRUE(jobd->wait_closed(1));
    EXPECT_TRUE(jobd->of(23).empty());
    EXPECT_TRUE(jobd->of(24).empty());
    err_free(e);
}

TEST_F(JobPath, ASaveSetRequestSendsNoListAndWaitsForTheRemoteEnd)
{
    jobd->on_request = script{};
    vallist ssids = values({"4711", "4712"});
    kptest::fdcapture out(1, dir.path() + "/out");
    errinfo *e = run(nullptr, ssids);
    out.finish();
    EXPECT_EQ(e, nullptr) << text(e);
    auto create = jobd->of(270);
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].f[4], "recover -d /r -s localhost -in -S 4711 -S 4712");
    EXPECT_TRUE(jobd->of(23).empty());
    // The remote job gets the end of its input even without a list. The script also relies on
    // this, since message 24 is what makes it finish.
    EXPECT_EQ(jobd->of(24).size(), 1u) << "the remote input still ends";
    vallist_free(ssids);
    err_free(e);
}

TEST_F(JobPath, ASilentRemoteJobIsGivenUpAfterTheIdleLimitAndTerminated)
{
    // the setting, over the built-in hour: the first quiet poll is past the limit, no real waiting
    setenv("BXR_DR_JOB_IDLE_LIMIT", "later", 1);
    EXPECT_EQ(dr_job_idle_limit(), DR_JOB_IDLE_LIMIT_DEFAULT) << "a setting that is no number is not taken";
    setenv("BXR_DR_JOB_IDLE_LIMIT", "0", 1);
    EXPECT_EQ(dr_job_idle_limit(), 0u);
    // No script is set, so the job is created but never reports a state. The list is therefore
    // never sent, although the tree has marked files.
    marked_tree tree;
    kptest::fdcapture out(1, dir.path() + "/out");
    errinfo *e = run(tree.root);
    out.finish();
    // Unset before the first fatal assertion, so that a failure there cannot leave the setting to
    // later tests.
    unsetenv("BXR_DR_JOB_IDLE_LIMIT");
    ASSERT_NE(e, nullptr) << "a job that never reported is not a success";
    EXPECT_TRUE(has(text(e), "No update from the remote recover job for 0 seconds")) << text(e);
    job_channel_close(0);
    ASSERT_TRUE(jobd->wait_closed(1));
    auto term = jobd->of(40);
    // One terminate message, naming the remote job 5001 and carrying the reason for giving it up.
    ASSERT_EQ(term.size(), 1u);
    EXPECT_EQ(term[0].f[0], "5001");
    EXPECT_EQ(term[0].f[1], "60");
    EXPECT_EQ(term[0].f[2], "No update from the recover job");
    EXPECT_TRUE(jobd->of(23).empty());
    err_free(e);
}

TEST_F(JobPath, AnInterruptDuringTheWaitTerminatesTheRemoteJob)
{
    // The job becomes active and then says nothing more, so only the interrupt can end the wait.
    jobd->on_request = [](ssnchnl *ch, const job_seen &s) {
        if (s.type == 270) state(ch, 5001, 40, 30);
    };
    marked_tree tree;
    pthread_t self = pthread_self();
    // Once the input has ended the recover only waits; interrupts come until one has been taken.
    std::thread interrupter([&] {
        while (jobd->of(24).empty())
            usleep(1000);
        // Repeats because a single signal could arrive just before the recover blocks. The loop
        // ends once the interrupt has been recorded in Quit.
        while (!Quit) {
            pthread_kill(self, SIGINT);
            usleep(10000);
        }
    });
    kptest::fdcapture out(1, dir.path() + "/out");
    errinfo *e = run(tree.root);
    interrupter.join();
    out.finish();
    EXPECT_EQ(msgnum(e), 80313) << text(e);
    job_channel_close(0);
    ASSERT_TRUE(jobd->wait_closed(1));
    auto term = jobd->of(40);
    ASSERT_EQ(term.size(), 1u);
    EXPECT_EQ(term[0].f[0], "5001");
    EXPECT_EQ(term[0].f[2], "Received interrupt signal");
    EXPECT_EQ(list(), marked_tree::list());
    err_free(e);
}

TEST_F(JobPath, AnInterruptWhileTheListIsSentCancelsTheRemoteJob)
{
    marked_tree tree;
    dr_request req = job_request();
    dr_watch w = watch(req);
    // Set before the call, so the interrupt is found before the first line goes out: no message 23
    // is sent at all.
    Quit = 1;
    errinfo *e = send_file_list(&w, tree.root);
    EXPECT_EQ(msgnum(e), 80313) << text(e);
    // Counts as sent even though the sending was cut off.
    EXPECT_EQ(w.dw_listsent, 1);
    job_channel_close(0);
    ASSERT_TRUE(jobd->wait_closed(1));
    EXPECT_TRUE(jobd->of(23).empty());
    auto control = jobd->of(110);
    // Here the remote job is stopped with a control message, 110, and not with the terminate
    // message 40 that an interrupt during the wait sends.
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].f, (std::vector<std::string>{"5001", "2"}));
    err_free(e);
}

TEST_F(JobPath, OneSaveTimeLinePrecedesTheFilesSavedAtThatTime)
{
    marked_tree tree;
    dr_request req = job_request();
    dr_watch w = watch(req);
    EXPECT_EQ(send_file_list(&w, tree.root), nullptr);
    // The watch remembers the time of the last "-t" line. "/d/a" and "/d/b" share the line for T1,
    // and "/z" then needs a new one and leaves T2 here.
    EXPECT_EQ(w.dw_lasttime, T2);
    // Nothing is sent once the remote side is done, nor for no tree.
    w.dw_done = 1;
    marked_tree again;
    EXPECT_EQ(send_file_list(&w, again.root), nullptr);
    EXPECT_EQ(send_file_list(&w, nullptr), nullptr);
    job_channel_close(0);
    ASSERT_TRUE(jobd->wait_closed(1));
    EXPECT_EQ(list(), marked_tree::list());
    // This entry is "/d/a" of the second tree. Its mark remains, so a file that was not sent is
    // not taken for recovered.
    EXPECT_EQ(again.root->e_child->e_child->e_flags & E_MARKED, (uint32_t)E_MARKED) << "left marked";
}

TEST_F(JobPath, TheEndOfTheJobChannelEndsTheWaitWithItsExitCode)
{
    jobd->on_request = [](ssnchnl *ch, const job_seen &s) {
        if (s.type == 270) state(ch, 5001, 40, 30);
        if (s.type == 24) {
            // The job reaches its completed state, but no exit message is sent for it. The status
            // comes with the end of the channel instead.
            state(ch, 5001, 70, 40);
            // The control call takes a pointer argument, which here carries the number 3 itself
            // and not an address.
            errinfo *e = ch->ops->control(ch, SSNCHNL_CTL_EXIT, (void *)(intptr_t)3);
            if (e != nullptr) err_free(e);
        }
    };
    marked_tree tree;
    kptest::fdcapture out(1, dir.path() + "/out");
    errinfo *e = run(tree.root);
    out.finish();
    // The channel's exit code 3 counts as the remote status, so the result is the same error as
    // for a job that reports a non-zero exit, in spite of state 70.
    EXPECT_EQ(msgnum(e), 67080) << text(e);
    EXPECT_EQ(get_bxr_t_varp()->ssnchn, nullptr) << "the destroyed channel is not kept";
    err_free(e);
}

} // namespace
