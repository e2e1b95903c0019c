// De-duplication node commands against stand-in programs in a test bin
// folder ("bxrpondcli", "bxroruvel", "bxrquillet_local", "bxrexec"): each
// records its arguments and environment, prints the lines it is given and
// exits with a chosen code. Proves the command lines here and through the
// remote execution client, the environment entries, the refusals before
// anything starts, how exit codes and output lines become results in each
// parse mode, the traced command line without its password, the deletion of
// many labels in runs into one output file, and the deletion child's wait.
#include "bxr/lib/media/dedup_cmd.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "liblocal/debug.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kpinit.h"
#include "tests/bxr/lib/media/dedup_bin.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class DedupCmd : public kptest::DedupBin
{
};

// Runs each operation for this host and checks which program it picks and with which arguments.
// The "console remote" row is the exception and shows that the same call with a node name goes to
// "bxrexec" instead.
TEST_F(DedupCmd, CommandLinesHereAndOnTheNode)
{
    const char *R = "node.invalid";
    // The expected enciphered password. In these rows "bxrpondcli" and "bxrquillet_local" are
    // given this form, while "bxroruvel" is given the password as passed in.
    std::string e = enc("pw");
    struct {
        const char *what;
        // Each row holds its call as a function, so that nothing runs while the table is built and
        // the loop can reset the records just before it.
        std::function<errinfo *()> run;
        const char *program;
        // Arguments joined with '|'. The first row has two spaces after "snapup" and still expects
        // three arguments, so runs of spaces must not produce empty ones. A null client domain
        // becomes "/" in the user check but drops "-O" altogether in the node update. An empty
        // string here means the arguments are checked after the loop.
        std::string argv;
    } cases[] = {
        {"console here", [] { return run_oruvel_pondcli(nullptr, "snapup  list --all", -1, 2); },
         "bxrpondcli", "snapup|list|--all"},
        {"console remote", [R] { return run_oruvel_pondcli(R, "snapup list", -1, 2); }, "bxrexec",
         "-c|node.invalid"},
        {"delete here",
         [] { return delete_oruvel_ss("cl", nullptr, "1700000000", "42", "/domain/path", nullptr, nullptr); },
         "bxrpondcli", "snapup|delete|--name=cl|--created=1700000000|--labelNum=42|--domain=/domain/path"},
        {"user here", [] { return verify_oruvel_user(nullptr, "u", "pw", nullptr); }, "bxrpondcli",
         "user|authenticate|--name=u|--password=" + e + "|--client-domain=/"},
        {"user here with domain", [] { return verify_oruvel_user(nullptr, "u", "pw", "/d"); }, "bxrpondcli",
         "user|authenticate|--name=u|--password=" + e + "|--client-domain=/d"},
        {"client here", [] { return create_oruvel_client("cl", nullptr, "/d"); }, "bxrpondcli",
         "client|add|--name=cl|--domain=/d"},
        {"domain here", [] { return create_oruvel_domain(nullptr, "/d"); }, "bxrpondcli",
         "domain|add|--name=/d"},
        {"node here", [] { return create_oruvel_node("localhost", "u", "pw", "/d"); }, "bxroruvel",
         "-C|-u|u|-p|pw|-O|/d"},
        {"update here", [] { return update_oruvel_node("localhost", "u", "pw", nullptr); }, "bxroruvel",
         "-M|-u|u|-p|pw"},
        {"replica here",
         [] { return delete_oruvel_ss("cl", nullptr, "2024-03-02", "42", "/REPLICATE/dd1/dom", "u", "pw"); },
         "bxrquillet_local", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Wipes the previous row's records, so that the count of 1 below belongs to this row
        // alone.
        reset();
        errinfo *err = c.run();
        EXPECT_EQ(err, nullptr) << (err ? err->text : "");
        EXPECT_EQ(calls(c.program), 1);
        // Skipped for the replica row, whose arguments contain this host's name and so cannot be
        // written as a constant.
        if (!c.argv.empty()) {
            EXPECT_EQ(argv_of(c.program), c.argv);
        }
        // "bxrpondcli" alone gets HOME=/root; nothing else changes the environment here.
        if (strcmp(c.program, "bxrpondcli") == 0) {
            EXPECT_EQ(env_of(c.program, "HOME"), "/root");
        }
        if (strcmp(c.program, "bxroruvel") == 0 || strcmp(c.program, "bxrquillet_local") == 0) {
            // The home folder is left as the test set it, and RCMD is empty because that entry is
            // filled for the remote client.
            EXPECT_EQ(env_of(c.program, "HOME"), "/nonexistent-home");
            EXPECT_EQ(env_of(c.program, "RCMD"), "");
        }
    }
    // The replica row is the last in the table, so its record is still there to read; a row added
    // behind it would reset that record. The date moves back two days, from 2024-03-02 over March
    // 1 to February 29, as 2024 is a leap year. The client name "cl" is appended to the domain
    // path.
    char me[256] = "";
    kp_getlocalhost(me, sizeof me);
    EXPECT_EQ(argv_of("bxrquillet_local"), std::string("--delete|--force|--server=") + me +
                                               "|--id=u|--after=2024-02-29|--password=" + e +
                                               "|--label=42|--path=/REPLICATE/dd1/dom/cl");
}

// On another host the operation travels as one command line in the RCMD entry, while the client's
// own arguments carry just the host. The row with "snapup list" needs quotes around its command
// because of the space, and the row with "x" does not. Mode 8 adds "-P".
TEST_F(DedupCmd, ElsewhereThroughTheRemoteExecutionClient)
{
    struct {
        const char *what;
        std::function<errinfo *()> run;
        std::string rcmd;
    } cases[] = {
        {"console", [] { return run_oruvel_pondcli("node.invalid", "snapup list", -1, 2); },
         "bxroruvel -A \"snapup list\""},
        {"console plain", [] { return run_oruvel_pondcli("node.invalid", "x", -1, 8); }, "bxroruvel -A x -P"},
        {"delete",
         [] { return delete_oruvel_ss("cl", "node.invalid", "17", "42", "/domain/path", nullptr, nullptr); },
         "bxroruvel -d -c cl -t 17 -i 42 -O /domain/path"},
        {"user", [] { return verify_oruvel_user("node.invalid", "u", "pw", "/d"); },
         "bxroruvel -U -u u -p pw -O /d"},
        {"client", [] { return create_oruvel_client("cl", "node.invalid", "/d"); },
         "bxroruvel -a -c cl -O /d"},
        {"domain", [] { return create_oruvel_domain("node.invalid", "/d"); }, "bxroruvel -o -O /d"},
        {"node", [] { return create_oruvel_node("node.invalid", "u", "pw", "/d"); },
         "bxroruvel -C -u u -p pw -O /d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        errinfo *err = c.run();
        EXPECT_EQ(err, nullptr) << (err ? err->text : "");
        EXPECT_EQ(calls("bxrexec"), 1);
        // The tools for this host must not be started as well, or the operation would run in two
        // places.
        EXPECT_EQ(calls("bxroruvel") + calls("bxrpondcli"), 0);
        EXPECT_EQ(argv_of("bxrexec"), "-c|node.invalid");
        EXPECT_EQ(env_of("bxrexec", "RCMD"), c.rcmd);
        // Without an explicit user the remote command runs as root with an empty password. The
        // user and password of the "user" and "node" rows belong to the command itself and stay
        // inside RCMD.
        EXPECT_EQ(env_of("bxrexec", "RUSER"), "root");
        EXPECT_EQ(env_of("bxrexec", "RPASSWD"), "");
    }

    // With the debug level the remote client gets "-D<n>" and the node tool "-D <n>".
    reset();
    // Debug is a global that changes the command lines built afterwards, so it has to be set back
    // before the next check. The checks in between are EXPECTs, which do not leave the function
    // early.
    Debug = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_oruvel_domain("node.invalid", "/d"), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(argv_of("bxrexec"), "-D1|-c|node.invalid");
    // "-D 1" is a single argument with a space in it and is therefore quoted as a whole.
    EXPECT_EQ(env_of("bxrexec", "RCMD"), "bxroruvel -o -O /d \"-D 1\"");
    Debug = 0;

    // An explicit user sends even a command for this host through the client, with the enciphered password.
    reset();
    char *argv[] = {(char *)"bxroruvel", (char *)"-V", nullptr};
    // The host is this one, and "bxroruvel" would normally be started directly; the user "alice"
    // is what turns the call towards the remote client.
    EXPECT_EQ(run_spawn_cmd(argv, "localhost", "alice", "pw", 1, 0, -1, 0), nullptr);
    EXPECT_EQ(argv_of("bxrexec"), "-v|-c|localhost");
    EXPECT_EQ(env_of("bxrexec", "RUSER"), "alice");
    EXPECT_EQ(env_of("bxrexec", "RPASSWD"), enc("pw"));
    EXPECT_EQ(calls("bxroruvel"), 0);
}

// Bad arguments must be caught before a program is started, and each kind has its own message
// number, so that a caller can tell which argument was wrong.
TEST_F(DedupCmd, RefusalsStartNothing)
{
    struct {
        // Most rows leave out one argument, null or empty, and keep the others valid. The rest are
        // bad values: a command with a ';' in it, a parse mode of 10, and the domain "/short". The
        // two replica rows differ in the missing credential, user or password, and in the case of
        // "/REPLICATE": the lower-case path is treated as a replica path too, otherwise it would
        // not ask for a password.
        std::function<errinfo *()> run;
        int msgnum;
    } cases[] = {
        {[] { return run_oruvel_pondcli(nullptr, nullptr, -1, 2); }, 86529},
        {[] { return run_oruvel_pondcli(nullptr, "snapup list; rm -rf /", -1, 2); }, 86530},
        {[] { return run_oruvel_pondcli(nullptr, "snapup", -1, 10); }, 86531},
        {[] { return delete_oruvel_ss(nullptr, nullptr, "1", "2", "/domain/path", nullptr, nullptr); },
         86532},
        {[] { return delete_oruvel_ss("c", nullptr, "", "2", "/domain/path", nullptr, nullptr); }, 86533},
        {[] { return delete_oruvel_ss("c", nullptr, "1", nullptr, "/domain/path", nullptr, nullptr); },
         86534},
        {[] { return delete_oruvel_ss("c", nullptr, "1", "2", nullptr, nullptr, nullptr); }, 86535},
        {[] { return delete_oruvel_ss("c", nullptr, "1", "2", "/short", nullptr, nullptr); }, 86536},
        {[] { return delete_oruvel_ss("c", nullptr, "2024-01-01", "2", "/REPLICATE/x/y", nullptr, "p"); },
         107920},
        {[] { return delete_oruvel_ss("c", nullptr, "2024-01-01", "2", "/replicate/x/y", "u", nullptr); },
         107898},
        {[] { return verify_oruvel_user(nullptr, "u", nullptr, nullptr); }, 86539},
        {[] { return create_oruvel_client(nullptr, nullptr, "/d"); }, 86540},
        {[] { return create_oruvel_client("c", nullptr, ""); }, 86541},
        {[] { return create_oruvel_domain(nullptr, nullptr); }, 86542},
        {[] { return create_oruvel_node("h", "u", "", "/d"); }, 86549},
        {[] { return create_oruvel_node("h", "u", "p", nullptr); }, 86550},
        {[] { return create_oruvel_node(nullptr, "u", "p", "/d"); }, 86551},
        {[] { return update_oruvel_node("h", nullptr, "p", nullptr); }, 86552},
        {[] { return update_oruvel_node(nullptr, "u", "p", nullptr); }, 86553},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msgnum);
        errinfo *e = c.run();
        // Has to be an ASSERT, since the next lines read through the pointer.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, c.msgnum);
        // The message numbers differ but the error code is the same for each refusal in the table.
        EXPECT_EQ(e->code, 55000);
        err_free(e);
    }
    // Nothing was reset in the loop, so these counts cover the whole table at once.
    for (const char *p : {"bxrpondcli", "bxroruvel", "bxrquillet_local", "bxrexec"})
        EXPECT_EQ(calls(p), 0) << p;
}

// The exit code is looked at first, and output matters once it is not 0. From then on the parse
// mode decides which event codes count as success and which message a failure gets.
TEST_F(DedupCmd, ExitCodesAndOutputBecomeResults)
{
    // The first row exits with 0 and succeeds in spite of its event 23001. The second exits with 1
    // and succeeds through event 22552; the noise and the blank line before it are skipped, and
    // the later 23001 does not override it.
    struct {
        const char *what;
        // For a node elsewhere the output is searched for a "bxroruvel_error" line, whose text
        // becomes the message (6211). An event line does not help there: "remote without line"
        // prints the success event 22552 and still fails with 80678.
        const char *host; // null: here (bxrpondcli), else through bxrexec
        // The same event means different things by mode. 22552 is a success in mode 2, but in mode
        // 4, the user check, a failing exit code can never become a success and it ends as 60851.
        // Modes 0 and 8 do not interpret the output: both rows get the general 4238, even with an
        // event or an error line present.
        int mode, rc;
        // An event line has three fields split by commas. Spaces around them are dropped, so "1 ,
        // 999 , it broke" gives code 999 and the text "it broke". A line that starts with 2 is
        // passed over: in "user no server" the result is 60848 from the second line, not the 60847
        // that 22601 gives in the row before it.
        const char *out;
        int msgnum; // 0: success
        // Null where the message number is enough. The full texts are compared where code or
        // message is copied from the output into the error.
        const char *text;
    } cases[] = {
        {"exit 0 wins", nullptr, 2, 0, "1,23001,nothing\n", 0, nullptr},
        {"deletion success event", nullptr, 2, 1, "noise\n\n1,22552,Deleted\n1,23001,later\n", 0, nullptr},
        {"deletion missing info", nullptr, 2, 1, "1,23001,x\n", 60841,
         "bxroruvel_error: Insufficient information to delete a backup from the de-duplication node, pondcli "
         "event "
         "code 23001.\n"},
        {"deletion other", nullptr, 2, 1, "1 , 999 , it broke\n", 60843,
         "bxroruvel_error: The de-duplication node failed to delete a backup, pondcli event code 999, "
         "message: it "
         "broke.\n"},
        {"client registered", nullptr, 3, 1, "1,22238,ok\n", 0, nullptr},
        {"client failed", nullptr, 3, 1, "1,22263,x\n", 60844, nullptr},
        {"user check never succeeds on failure", nullptr, 4, 1, "1,22552,ok\n", 60851, nullptr},
        {"user inactive", nullptr, 4, 1, "1,22601,x\n", 60847, nullptr},
        {"user no server", nullptr, 4, 1, "2,22601,x\n1,23996,x\n", 60848, nullptr},
        {"domain added", nullptr, 6, 1, "1,22541,ok\n", 0, nullptr},
        {"domain bad name", nullptr, 6, 1, "1,22540,x\n", 60853, nullptr},
        {"query mode", nullptr, 7, 1, "1,22540,x\n", 86559,
         "bxroruvel_error: De-duplication node received an error code 22540 from pondcli with error message "
         "x."},
        {"no event line", nullptr, 2, 1, "nothing useful\n", 60840,
         "bxroruvel_error: De-duplication node internal error.\n"},
        {"plain", nullptr, 0, 3, "1,22552,ok\n", 4238, nullptr},
        {"remote error line", "node.invalid", 2, 1, "x\nbxroruvel_error   the node said no\n", 6211,
         "the node said no"},
        {"remote without line", "node.invalid", 4, 1, "1,22552,ok\n", 80678, nullptr},
        {"remote plain", "node.invalid", 8, 2, "bxroruvel_error x\n", 4238, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const char *program = c.host ? "bxrexec" : "bxrpondcli";
        // Both files are written for each row, including the empty-handed cases, so no output or
        // exit code of an earlier row carries over.
        put(std::string("out.") + program, c.out);
        put(std::string("rc.") + program, std::to_string(c.rc));
        // The command is the same throughout, so the differences in result come from host, mode,
        // exit code and output alone.
        errinfo *e = run_oruvel_pondcli(c.host, "snapup delete", -1, c.mode);
        if (c.msgnum == 0) {
            EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum) << e->text;
            if (c.text) {
                EXPECT_STREQ(e->text, c.text);
            }
            err_free(e);
        }
        // Every output file is removed after its evaluation.
        EXPECT_EQ(tmpfiles(), 0);
    }
}

// Replica deletion goes through "bxrquillet_local", whose output is read by other rules: not
// comma-separated events but an "(exit code N: text)" line, plus an optional "quillet Error:"
// line.
TEST_F(DedupCmd, ReplicaDeletionExitCodeLines)
{
    struct {
        const char *out;
        // The program exits with 1 in each row, so the outcome rests on the printed line.
        int rc;
        // Code 10027 is a success. Another code alone gives 69532; with an error line as well it
        // gives 69533, and that line is appended after "-----". An error line without an exit code
        // line gives 74281, and output with neither falls back to 60840.
        int msgnum;
        const char *text;
    } cases[] = {
        {"a\n(exit code 10027: all done)\n", 1, 0, nullptr},
        {"(exit code 5: no such label)\n", 1, 69532,
         "bxroruvel_error: De-duplication node receive an error code 5 from quillet with error message no "
         "such "
         "label. \n"},
        {"quillet Error: disk\n(exit code 7: failed)\n", 1, 69533,
         "bxroruvel_error: De-duplication node receive an error code 7 from quillet with error message "
         "failed. "
         "----- quillet Error: disk \n"},
        {"quillet Error: lost\n", 1, 74281,
         "bxroruvel_error: De-duplication node internal error. ----- quillet Error: lost \n"},
        {"nothing\n", 1, 60840, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        reset();
        put("out.bxrquillet_local", c.out);
        put("rc.bxrquillet_local", std::to_string(c.rc));
        // The "/REPLICATE" domain selects the replica program, which needs both user and password;
        // without them the call would be refused before the output could matter.
        errinfo *e = delete_oruvel_ss("cl", nullptr, "2024-03-02", "42", "/REPLICATE/dd1/dom", "u", "pw");
        if (c.msgnum == 0) {
            EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum) << e->text;
            if (c.text) {
                EXPECT_STREQ(e->text, c.text);
            }
            err_free(e);
        }
    }
}

TEST_F(DedupCmd, TheTracedCommandLineHidesThePassword)
{
    // At this level the command line is traced on stderr, where the test can search it. The level
    // is global and is set back right after the capture.
    Debug = 2;
    testing::internal::CaptureStderr();
    // Two calls are needed: one whose command line holds the password as it is, and one that holds
    // it enciphered.
    EXPECT_EQ(create_oruvel_node("localhost", "u", "s3cret-pw", "/d"), nullptr);
    EXPECT_EQ(verify_oruvel_user(nullptr, "u", "s3cret-pw", nullptr), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    Debug = 0;
    EXPECT_EQ(err.find("s3cret-pw"), std::string::npos) << err;
    // The enciphered form must not show up either.
    EXPECT_EQ(err.find(enc("s3cret-pw")), std::string::npos) << err;
    // The password's place is taken by "x". This also proves that a trace was written at all; with
    // empty output the two searches above would pass for nothing.
    EXPECT_NE(err.find("bxroruvel -C -u u -p x"), std::string::npos) << err;
    // The node tool's command line is fixed: it takes the password there.
    EXPECT_EQ(argv_of("bxroruvel"), "-C|-u|u|-p|s3cret-pw|-O|/d|-D 2");
}

// One call covers 45 labels with several runs of the tool, and their status lines are collected in
// one result. The test then breaks this in different ways: a missing status line, a failing run,
// and missing arguments.
TEST_F(DedupCmd, ManyLabelsAreDeletedInRunsIntoOneOutputFile)
{
    put("deletions.bxroruvel", "");
    put("st.7", "3");
    put("st.30", "1");
    vallist labels = nullptr;
    // The list is passed to the calls below again and again and stays the test's own; it is freed
    // once at the end.
    for (int i = 1; i <= 45; i++)
        vallist_add(&labels, (std::to_string(i) + "=/dom:leaf:1:2").c_str());
    oruvel_ssl *r = delete_oruvel_ssl("localhost", "u", "pw", labels);
    ASSERT_NE(r, nullptr);
    // The third run starts with label 41, so the first two take 40 between them and the last one
    // takes 5.
    EXPECT_EQ(calls("bxroruvel"), 3);
    EXPECT_EQ(r->nsubmitted, 45);
    EXPECT_EQ(r->nentries, 45);
    // This flag is about the runs, not about single labels: 7 and 30 fail and it still stays 0. A
    // caller has to look at the status of each entry to find them.
    EXPECT_EQ(r->failed, 0u);
    EXPECT_EQ(r->msg, nullptr);
    std::string first = argv_of("bxroruvel", 1), last = argv_of("bxroruvel", 3);
    // rfind with position 0 tests for a prefix. The first run is too long to write out, so its
    // start is enough.
    EXPECT_EQ(first.rfind("-u|u|-p|pw|-N|1=/dom:leaf:1:2|-N|2=", 0), 0u) << first;
    EXPECT_EQ(last,
              "-u|u|-p|pw|-N|41=/dom:leaf:1:2|-N|42=/dom:leaf:1:2|-N|43=/dom:leaf:1:2|-N|44=/dom:leaf:1:2|-N|"
              "45=/dom:leaf:1:2");
    int failed = 0;
    for (int i = 0; i < r->nentries; i++) {
        if (r->entries[i].status != 0) failed++;
        // Statuses must land on the right id: 3 for "7", 1 for "30" and 0 for the others, although
        // 30 belongs to a later run than 7.
        EXPECT_EQ(r->entries[i].status, strcmp(r->entries[i].ssid, "7") == 0    ? 3
                                        : strcmp(r->entries[i].ssid, "30") == 0 ? 1
                                                                                : 0);
    }
    EXPECT_EQ(failed, 2);
    EXPECT_STREQ(r->entries[0].msg, "msg of 1");
    free_oruvel_ssl(r);
    EXPECT_EQ(tmpfiles(), 0);

    // Status lines missing: the count check fails the result.
    reset();
    put("drop.12", "");
    // With neither user nor password, the "-u" and "-p" options are left out and the arguments
    // start directly with the labels.
    r = delete_oruvel_ssl("localhost", nullptr, nullptr, labels);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nentries, 44);
    // One status line is missing, so 44 entries stand against 45 submitted labels. The outcome of
    // label 12 is then unknown, and the whole result is marked as failed.
    EXPECT_EQ(r->failed, 1u);
    EXPECT_STREQ(r->msg, "Could not get the full saveset list. Received 44, but expected 45.\n");
    EXPECT_EQ(argv_of("bxroruvel", 3).rfind("-N|41=", 0), 0u); // no credentials without both
    free_oruvel_ssl(r);

    // A failing run: the failed flag and the general summary.
    reset();
    // Removed so that 45 status lines come back again and the failure below rests on the exit code
    // alone.
    unlink((bin + "/drop.12").c_str());
    put("rc.bxroruvel", "1");
    r = delete_oruvel_ssl("localhost", nullptr, nullptr, labels);
    ASSERT_NE(r, nullptr);
    // A failing exit code does not discard what was printed: the entries are still there to be
    // checked one by one.
    EXPECT_EQ(r->nentries, 45);
    EXPECT_EQ(r->failed, 1u);
    EXPECT_STREQ(r->msg,
                 "De-duplication node failed to delete all backup successfully, status of each saveset "
                 "must be checked.\n");
    free_oruvel_ssl(r);

    // Even a refused call returns a result rather than null. It carries the reason in msg and is
    // freed like the others.
    r = delete_oruvel_ssl(nullptr, nullptr, nullptr, labels);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->msg, "Unable to delete Oruvel save-sets: the De-duplication node name is missing.");
    free_oruvel_ssl(r);
    r = delete_oruvel_ssl("localhost", nullptr, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->msg, "Unable to delete Oruvel save-sets: the De-duplication backup list is missing.");
    free_oruvel_ssl(r);
    vallist_free(labels);
}

// A query prints many lines, and the replication node's name has to be picked out of them.
TEST_F(DedupCmd, ReplicationNodeOfAQuery)
{
    struct {
        // The name must be a single word after the colon. In the second row the "Destination
        // Address" line has no colon and several words, so the search goes on to "Destination:
        // rep1". In the third row "one two" is refused and nothing follows.
        const char *out;
        // The fourth row has a perfectly good address line but mode 2, and finds no node: the name
        // is looked for in mode 7.
        int mode;
        const char *node; // null: 60832
    } cases[] = {
        {"x\nDestination Address: node2.corp\n", 7, "node2.corp"},
        {"Destination Address  a b c\nDestination: rep1\n", 7, "rep1"},
        {"Destination: one two\n", 7, nullptr},
        {"Destination Address: node2.corp\n", 2, nullptr},
        {"", 7, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        std::string f = dir.path() + "/query.out";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before it is parsed. Opening it also truncates the previous row's text.
        std::ofstream(f) << c.out;
        // Filled in advance, so that a call which forgets to write the name fails the comparison.
        char node[64] = "stale";
        errinfo *e = parse_pondcli_server_call_result(f.c_str(), c.mode, node);
        if (c.node) {
            EXPECT_EQ(e, nullptr);
            EXPECT_STREQ(node, c.node);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, 60832);
            err_free(e);
        }
    }
    char node[64];
    // A file that cannot be opened has its own number, 86548, apart from the 60832 of a file that
    // holds no node.
    errinfo *e = parse_pondcli_server_call_result((dir.path() + "/missing").c_str(), 7, node);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86548);
    err_free(e);
}

TEST_F(DedupCmd, WaitStatusesAndTheDeletionChild)
{
    // Raw wait statuses as Linux encodes them: the exit code sits in the second byte, so 3 << 8 is
    // an exit with 3. A bare 9 is death by signal 9, and 0x7f in the low byte means stopped, here
    // by signal 19.
    struct {
        int status;
        int msgnum;
    } cases[] = {{0, 0}, {3 << 8, 4238}, {9, 86558}, {0x7f | (19 << 8), 86557}};
    for (const auto &c : cases) {
        // The status is handed in ready-made, so no process with this id has to exist.
        errinfo *e = dedup_waitchild_handle(1234, c.status, nullptr, 0, 0);
        if (c.msgnum == 0) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum);
            err_free(e);
        }
    }

    // A deletion child reaped by the host program's reaper: its recorded status is used.
    pid_t pid = fork();
    // _exit leaves at once, without running the test program's exit handlers or flushing its
    // buffered output a second time.
    if (pid == 0) _exit(5);
    ASSERT_GT(pid, 0);
    int status = 0;
    // Collects the child here, as a host program's reaper would. After this the system no longer
    // knows its status, and a later wait for it cannot succeed.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Names the child whose status is to be kept; the reaper's hook compares against this id.
    Dedup_delete_child.pid = pid;
    // Another process id is not taken: the hook returns 0 and the caller treats that child as its
    // own.
    EXPECT_EQ(check_for_dedup_child(pid + 1, status), 0);
    EXPECT_EQ(check_for_dedup_child(pid, status), 1);
    // Without the record this would fail as it does further down. With it, the exit code 5 from
    // the child reaches the message.
    errinfo *e = dedup_waitchild_for_delete(pid, nullptr, 0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 4238);
    EXPECT_NE(std::string(e->text).find("return code [5]"), std::string::npos);
    err_free(e);
    // The record is used once and cleared, so that a later child which happens to get the same id
    // is not given an old status.
    EXPECT_EQ(Dedup_delete_child.pid, 0);
    EXPECT_EQ(Dedup_delete_child.exited, 0);
    // Reaped elsewhere without a record: 86556.
    e = dedup_waitchild_for_delete(pid, nullptr, 0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86556);
    err_free(e);
}

} // namespace
