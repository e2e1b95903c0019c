// The recover shell over a browse tree read from the index stand-in, its
// commands fed through a pipe and, once, through a pseudo-terminal made by
// script: a table of command lines (lookup with abbreviations, quoting,
// patterns, cd, ls, add, delete, versions, changetime, relocate,
// destination, recover and its directed road, quit) with what each prints
// where, end of input ending the loop, the relocation folder removed or kept
// by quit, a folder the user may not read, the tokenizer and the pattern
// matcher in tables, and the answer check. The recover that reaches the
// retrieval is driven in the retrieval tests, over their stand-ins.
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browselist.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/direcho.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recovershell.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/askoverwrite.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmperm.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_string.h"
#include "rpc/lib/authgen.h"
#include "tests/bxr/browser/index_standin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace indexstandin;

const int64_t DAY = 86400;
const int64_t T0 = 1700000000;     // 2023-11-14 22:13:20 UTC: the first backup
const int64_t T1 = 1701000000;     // 2023-11-26 12:00:00 UTC: the backup that first has /home/sub
// The three times rise in order, T0 < T1 < BROWSE, so a browse at BROWSE sees both backups and
// /home/sub is there by default. A test that wants it missing must move the browse time to between
// T0 and T1.
const int64_t BROWSE = 1710000000; // 2024-03-09

// What the shell printed, without the message printer's time stamps.
std::string printed(const std::string &raw)
{
    // The pattern is not anchored, so a stamp is cut wherever it stands, together with the one
    // space after it: "2024-03-09T16:00:00.5Z frob: Command not found." becomes "frob: Command not
    // found.". Without this no expected text could span two lines that the message printer
    // stamped.
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z ");
    return std::regex_replace(raw, stamp, "");
}

// Counts overlapping finds too, since each search starts one character after the last hit: "aa" is
// found twice in "aaa". An empty string to look for would match at every position, so callers pass
// real text.
size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The streams are kept apart because the shell divides its text between them: prompts and the
// answer of pwd come on standard error, while the file counts, list and ls come on standard
// output. A test that looks in the wrong member finds nothing.
struct output {
    std::string out; // standard output
    std::string err; // standard error
};

// The shell keeps its state in globals of the process, so SetUp gives them known values and
// TearDown puts them back for the next test. Directed_recover is not among them: a test that sets
// it has to clear it again itself. Several calls of run() in one test share the browse tree, the
// marks, Cwd and Browsetime, and some tests depend on that.
class Shell : public ::testing::Test
{
  protected:
    index_funcs funcs{};
    index_handle h{};
    kptest::tempdir dir;
    // The working folder before the test. TearDown goes back to it, and since that happens before
    // the members are destroyed, the process does not stand inside dir when dir goes away.
    char home[4096] = "";

    void SetUp() override
    {
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        // Dates are typed and printed in local time. With the zone fixed, expected texts such as
        // "Nov 10" and the value 1700524799 hold on every machine; tzset makes the C library take
        // up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        ix = index_table{};
        // A folder's list gives each child with a number that the child's own record repeats in
        // its fourth field: f is 20 in the list of /home/ and in each record of /home/f. Names of
        // folders end in a slash. The fifth field is 1 except for the file system mounted on /mnt,
        // where it is 9. A new file needs both its record and its place in the parent's list. One
        // test reaches into the table by position, so the root as of T1 must stay second.
        ix.recs = {
            {"/", T0, true, 2, 1, {{"home/", 10}, {"mnt/", 0}}},
            {"/", T1, true, 2, 1, {{"home/", 10}, {"mnt/", 0}}},
            // a file system mounted on /mnt over a folder of the root's own
            {"/mnt//", T0, true, 0, 1, {{"covered", 50}}},
            {"/mnt//covered", T0, false, 50, 1, {}},
            {"/mnt/", T0, true, 2, 9, {{"data", 60}}},
            {"/mnt/data", T0, false, 60, 9, {}},
            {"/home/", T0, true, 10, 1, {{"f", 20}, {"g.txt", 21}, {"h.txt", 22}, {"a b", 23}}},
            {"/home/", T1, true, 10, 1, {{"f", 20}, {"g.txt", 21}, {"h.txt", 22}, {"a b", 23}, {"sub/", 24}}},
            {"/home/g.txt", T0, false, 21, 1, {}},
            {"/home/h.txt", T0, false, 22, 1, {}},
            {"/home/a b", T0, false, 23, 1, {}},
            {"/home/sub/", T1, true, 24, 1, {{"deep", 30}}},
            {"/home/sub/deep", T1, false, 30, 1, {}},
        };
        // twelve versions of f, one a day
        for (int i = 0; i < 12; i++)
            ix.recs.push_back({"/home/f", T0 - i * DAY, false, 20, 1, {}});
        Quit = 0;
        Stopexpand = 0;
        set_client_namespace(NS_UNIX);
        ASSERT_EQ(indexbr_init("recover"), nullptr);
        install_index_standin(funcs, h);
        Browsetime = BROWSE;
        strcpy(Cwd, "/");
        Recover.server_independent = 1;
        Recover.catch_signals = 1;
        Dest[0] = '\0';
        ls_reset_options();
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(home), 0);
        indexbr_entry_done();
        bxr_t *t = get_bxr_t_varp();
        // The bxr_t belongs to the process, while h is a member of the fixture and ends with it.
        // Clearing the handle keeps a later test from reaching a destroyed object before its own
        // SetUp installs a new one.
        t->bxr_sc.index_handle = nullptr;
        t->session_open = 0;
        t->si_mode = 0;
        free_recover_list();
        // This has to come before the assignment below, which overwrites the whole structure and
        // with it the only pointer to this memory.
        free(Recover.common_path);
        Recover = recover_state{};
        Dest[0] = '\0';
        Vflag = 0;
        Debug = 0;
        Quit = 0;
    }

    // Runs the shell with input on its standard input through a pipe; with a
    // step, the rest follows once the step, retried while the shell works on
    // the first part, says it has done its part.
    output run(const std::string &input, std::function<bool()> step = nullptr, const std::string &rest = "")
    {
        // the loop leaves Quit set when it ends, as the process would end, and
        // quit ended the session: the next run starts a new one
        Quit = 0;
        install_index_standin(funcs, h);
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // The input is written from a second thread because runcmdshell holds this one until the
        // input ends or a quit is read, and a step must act while the shell is working. Capturing
        // the other variables by reference is sound only because the thread is joined before run()
        // returns.
        std::thread feeder([&, wfd = p[1]] {
            EXPECT_EQ(write(wfd, input.data(), input.size()), (ssize_t)input.size());
            if (step != nullptr) {
                // The wait has no limit: a step that does not become true leaves the pipe open,
                // the shell waiting for its next line and the test hanging. A step therefore has
                // to wait for something that the first part of the input brings about.
                while (!step())
                    usleep(10000);
                EXPECT_EQ(write(wfd, rest.data(), rest.size()), (ssize_t)rest.size());
            }
            // Closing the only write end is what gives the shell its end of input. Most inputs
            // hold no quit, and their runs end through this.
            close(wfd);
        });
        int saved = dup(0);
        dup2(p[0], 0);
        // Descriptor 0 is now the read end, so the extra copy can go.
        close(p[0]);
        // Input buffered earlier and the end-of-file mark of an earlier run both live in stdin,
        // not in the descriptor, and so survive the dup2. Left there, the next shell could read
        // old lines or see the end at once.
        __fpurge(stdin);
        clearerr(stdin);
        output o;
        {
            // The captures cover just the shell's run and are finished inside this block, so
            // failure messages of the test itself go to the real streams and not into the text
            // under test.
            kptest::fdcapture out(1, dir.path() + "/out"), err(2, dir.path() + "/err");
            runcmdshell();
            o.out = printed(out.finish());
            o.err = printed(err.finish());
        }
        // The join comes before descriptor 0 is put back. After a quit there may be input nobody
        // read, as in "q\nhelp\n", and the feeder may still be writing it; dup2 closes the last
        // read end, and a write after that would raise SIGPIPE.
        feeder.join();
        dup2(saved, 0);
        close(saved);
        __fpurge(stdin);
        clearerr(stdin);
        return o;
    }
};

// Flags ep and its subtree as NDMP entries, as the index gives an NDMP save set.
void flag_ndmp(entry *ep)
{
    // The check is fatal, but it only leaves this function. That is why the callers, and the
    // recursion below, wrap the call in ASSERT_NO_FATAL_FAILURE, which carries the stop upwards.
    ASSERT_NE(ep, nullptr);
    ep->e_flags |= E_NDMP;
    // e_child is the first child and e_next links its siblings, so this loop visits one level and
    // the recursion goes down the next.
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next) {
        ASSERT_NO_FATAL_FAILURE(flag_ndmp(c));
    }
}

// ---- command lines and what they print ----

TEST_F(Shell, CommandLinesPrintTheirAnswersAndMessages)
{
    // The counts follow from the records of the fixture. "add /home/sub" gives 2, the folder and
    // deep. "add" alone in /home gives 7: /home itself, a b, f, g.txt, h.txt, sub and deep. "add f
    // "" g.txt" gives 1, because an empty word ends the line before g.txt is read. Adding a record
    // under /home changes these numbers.
    struct {
        // Input lines are read by whoever asks next, so a command that puts a question takes the
        // following line as its answer. In "ch\n\n" the second, empty line answers the question
        // for a new save time.
        const char *input;
        // Each string is searched for on its own, anywhere in the stream. A row says nothing about
        // the order of its strings, and an empty list checks nothing.
        std::vector<std::string> out;   // each found on standard output
        std::vector<std::string> err;   // each found on standard error
        std::vector<std::string> never; // on neither
    } cases[] = {
        {"help\n",
         {},
         {"Available commands are:\n\tadd [-q] [filename] - add `filename' to list of files to be recovered\n"
          "\tcd [dir] - change directory to dir\n",
          "\tvolumes [filename] - report volumes needed to recover marked files\n"
          "`filename' can be either a file or a directory\n"},
         {"\t?"}},
        {"h\n", {}, {"Available commands are:\n"}, {}},
        {"?\n", {}, {"Available commands are:\n"}, {}},
        {"c\n", {}, {"c: is ambiguous:\n\t cd changetime\n"}, {"usage"}},
        {"l /home\n", {}, {"l: is ambiguous:\n\t lf list ll ls\n"}, {"g.txt"}},
        {"frob x\n", {}, {"frob: Command not found.\n"}, {}},
        {"ch\n\n",
         {"save time not changed\n", "<return> leaves save time unchanged\n"},
         {"new save time (bxr_getdate(3) format): "},
         {}},
        {"changetime -l\n\n",
         {"locale date [and time] format supported are:\n\n", " Note that the [time] part is optional.\n\n",
          "save time not changed\n"},
         {"new save time (locale date [time] format): "},
         {}},
        {"q\nhelp\n", {}, {"recover> "}, {"Available"}},
        {"cd /home\npwd\n", {}, {"/home\n"}, {}},
        {"CD /home\nPwd\n", {}, {"/home\n"}, {}},
        {"cd /nosuch\n", {}, {"/nosuch: No such file or directory\n"}, {}},
        {"cd /home/f\n", {}, {"/home/f is not a directory\n"}, {}},
        {"cd /home/sub extra\n", {"usage: cd [dir] - change directory to dir\n"}, {}, {}},
        {"add \"a b\n", {}, {"Unmatched \".\n"}, {"marked for recovery"}},
        {"add 'a b\n", {}, {"Unmatched '.\n"}, {"marked for recovery"}},
        {"cd /home\nadd a\\ b\n", {"1 file(s) marked for recovery\n"}, {}, {"not in index"}},
        {"cd /home\nadd \"a b\" f\n", {"2 file(s) marked for recovery\n"}, {}, {}},
        {"cd /home\nadd nosuch\n", {"0 file(s) marked for recovery\n"}, {"nosuch not in index\n"}, {}},
        {"cd /home\nadd *.txt\nlist\n",
         {"2 file(s) marked for recovery\n", "/home/g.txt @ ", "/home/h.txt @ "},
         {},
         {"/home/f @"}},
        {"add /home/*.zip /home/f\n", {"/home/*.zip: No match.\n"}, {}, {"marked for recovery"}},
        {"add -z /home\n",
         {"usage: add [-q] [filename] - add `filename' to list of files to be recovered\n"},
         {},
         {"marked for recovery"}},
        {"add /home/sub\n", {"/home/sub\n", "2 file(s) marked for recovery\n"}, {}, {}},
        {"add -q /home/sub\n", {"2 file(s) marked for recovery\n"}, {}, {"/home/sub\n"}},
        {"cd /home\nadd f\nlist -c\n", {"1 file(s) marked for recovery\n"}, {}, {"@"}},
        {"cd /home\nadd g.txt\nlist -l\n",
         {"-rw-r--r--", "g.txt\n", "1 file(s) marked for recovery\n"},
         {},
         {"@"}},
        {"list -z\n", {"usage: list [-c | -l]  - list the files marked for recover\n"}, {}, {}},
        {"cd /home\ndelete f\n", {"0 file(s) marked for recovery\n"}, {"f is not on the recover list\n"}, {}},
        // without a name the current folder is deleted, and named so
        {"cd /home\ndelete\n",
         {"0 file(s) marked for recovery\n"},
         {"/home is not on the recover list\n"},
         {}},
        {"cd /home\nadd\ndelete\n",
         {"7 file(s) marked for recovery\n", "0 file(s) marked for recovery\n"},
         {},
         {"not on the recover list"}},
        {"cd /home\nadd f \"\" g.txt\n", {"1 file(s) marked for recovery\n"}, {}, {}},
        {"cd /home\nadd \\*.txt\n",
         {"0 file(s) marked for recovery\n"},
         {"*.txt not in index\n"},
         {"No match"}},
        {"add /home/*\nlist\n", {"/home/a b @ ", "/home/f @ ", "/home/sub/deep @ "}, {}, {"No match"}},
        {"cd /home\nadd [fg]*\nlist -c\n", {"2 file(s) marked for recovery\n"}, {}, {}},
        {"debug 1 2\n", {"usage: debug\n"}, {}, {"debugging"}},
        {"relocate a b\n", {"usage: relocate [dir] - specify new location for recovered files\n"}, {}, {}},
        {"list c\n", {"usage: list [-c | -l]  - list the files marked for recover\n"}, {}, {}},
        {"list -c -l\n", {"usage: list [-c | -l]  - list the files marked for recover\n"}, {}, {}},
        {"? x\n", {}, {"\thelp or `?' - print this list\n"}, {}},
        {"del\n", {"0 file(s) marked for recovery\n"}, {"/ is not on the recover list\n"}, {}},
        {"de\n", {}, {"de: is ambiguous:\n\t debug delete destination\n"}, {}},
        {"ver\n", {}, {"ver: is ambiguous:\n\t verbose versions\n"}, {}},
        {"cd /home\ndir /w\n", {"[sub]"}, {}, {}},
        {"add -q -x\n", {"file(s) marked for recovery\n"}, {}, {"usage"}},
        {"cd /home\nadd f g.txt\ndelete f\n",
         {"2 file(s) marked", "1 file(s) marked for recovery\n"},
         {},
         {"not on the recover list"}},
        {"delete /nosuch\n", {}, {"/nosuch is not on the recover list\n"}, {}},
        {"volumes /nosuch\n", {}, {"/nosuch not marked for recovery\n"}, {}},
        {"cd /home\nadd g.txt\nvolumes\nvolumes g.txt\n",
         {"Volumes needed (all on-line):\n        repository\n"},
         {},
         {"not marked"}},
        {"volumes\n", {}, {}, {"Volumes needed"}},
        {"versions /home/nosuch\n", {}, {"No versions of `/home/nosuch' found in index\n"}, {}},
        {"changetime yesterday-ish nonsense\n",
         {},
         {"`yesterday-ish nonsense' (bxr_getdate format) not valid, time not changed\n"},
         {"time changed to"}},
        {"changetime -l not a date\n",
         {},
         {"`not a date' ", " not valid, time not changed\n"},
         {"time changed to"}},
        {"force\n", {" will overwrite any existing files.\n"}, {}, {}},
        {"noforce\n", {"will not overwrite any existing files.\n"}, {}, {}},
        {"verbose\nverbose\n", {"verbose mode off\n", "verbose mode on\n"}, {}, {}},
        {"debug x\n", {"usage: debug\n"}, {}, {"debugging"}},
        {"debug 3\ndebug 0\n", {"debugging on at level 3\n", "debugging off\n"}, {}, {}},
        {"destination\n", {"recover files into their original location\n"}, {}, {}},
        {"destination x\n",
         {"usage: destination - print destination location for recovered files\n"},
         {},
         {}},
        {"recover x\n", {"usage: recover - recover requested files\n"}, {}, {}},
        {"recover\n", {}, {"Nothing to recover\n"}, {}},
        {"cd /home\nls\n", {"a b", "f", "g.txt", "sub"}, {}, {}},
        {"cd /home\ndir/w\n", {"[sub]"}, {}, {}},
        {"cd /home\nDIR/W\n", {"[sub]"}, {}, {}},
        {"cd /home\nll -z\n",
         {"usage: ll [-aAcCdfFgilLqrRsStu1] [filename...] - long list filename\n"},
         {},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        output o = run(c.input);
        for (const std::string &s : c.out)
            EXPECT_NE(o.out.find(s), std::string::npos) << "stdout: " << o.out << "\nstderr: " << o.err;
        for (const std::string &s : c.err)
            EXPECT_NE(o.err.find(s), std::string::npos) << "stderr: " << o.err << "\nstdout: " << o.out;
        for (const std::string &s : c.never)
            EXPECT_EQ((o.out + o.err).find(s), std::string::npos) << o.out << o.err;
        // each case starts from the root with nothing marked, at the browse time
        free_entries(&Root);
        // All rows share one fixture, so what a row changed is undone by hand here: a "cd /home"
        // would otherwise make the next row's relative names resolve below /home. State that is
        // not put back here carries over to the rows that follow.
        strcpy(Cwd, "/");
        Browsetime = BROWSE;
        Vflag = 1;
        Debug = 0;
    }
}

TEST_F(Shell, EndOfInputEndsTheShellAsQuitDoes)
{
    // no quit: the loop must end at the end of the input
    output o = run("cd /home\npwd");
    // The last line has no newline, so this also shows that a command cut short by the end of the
    // input is still carried out.
    EXPECT_NE(o.err.find("/home\n"), std::string::npos) << o.err;
    // the third prompt met the end of the input
    EXPECT_EQ(occurrences(o.err, "recover> "), 3u) << o.err;
    // run() clears Quit before it starts the shell and nothing typed here sets it, so the 1 comes
    // from the loop reaching the end of the input.
    EXPECT_EQ(Quit, 1);
}

TEST_F(Shell, AddCrossesIntoMountedFileSystemsOnlyWithX)
{
    output within = run("add -q /\nlist\n");
    EXPECT_EQ(within.out.find("/mnt/data @ "), std::string::npos) << within.out;
    EXPECT_NE(within.out.find("/home/g.txt @ "), std::string::npos) << within.out;
    // The tree holds the marks. Emptying it keeps the marks of the first add from making the
    // second half pass, so /home/g.txt below must have been marked by the add with -x.
    free_entries(&Root);
    output across = run("add -q -x /\nlist\n");
    EXPECT_NE(across.out.find("/mnt/data @ "), std::string::npos) << across.out;
    EXPECT_NE(across.out.find("/home/g.txt @ "), std::string::npos) << across.out;
}

TEST_F(Shell, CdWithoutAnArgumentGoesToTheStartingFolder)
{
    // The target of a bare cd is taken from this buffer and not from Cwd, which SetUp left at "/".
    kp_strlcpy(asm_cwd_buf(), "/home/sub", 64);
    output o = run("cd\npwd\n");
    EXPECT_NE(o.err.find("/home/sub\n"), std::string::npos) << o.err;
    EXPECT_STREQ(Cwd, "/home/sub");
}

TEST_F(Shell, AFolderTheUserMayNotReadIsRefusedByCdAndVersions)
{
    // a folder only its owner (not this user) may read
    ix.recs[1].list.push_back({"locked/", 70});
    // The root as of T1 has just been given locked/ with the same number, 70, so that the lookup
    // finds the folder. Mode 0700 leaves group and others without access.
    ix.recs.push_back({"/locked/", T1, true, 70, 1, {{"inner", 71}}, 10, "", 0700});
    ASSERT_EQ(recover_permission_check(0, 0, 0, 0), 0); // the access parameters are made
    kp_access_parms *ap = get_access_parms();
    ASSERT_NE(ap, nullptr);
    // The access parameters are shared by the whole process, so a full copy is kept and written
    // back right after the run, ahead of the checks.
    const kp_access_parms saved = *ap;
    // Whoever runs the tests, root included, the check now sees user and group 4343, who can reach
    // the folder neither as owner nor through a group.
    ap->uid = 4343;
    ap->gid = 4343;
    ap->count = 0;
    asm_t *t = get_asm_t_varp();
    const int mode = t->access_mode;
    t->access_mode = 1; // the saved owner and mode bits are checked
    output o = run("cd /home\ncd /locked\npwd\nversions /locked\n");
    t->access_mode = mode;
    *ap = saved;
    // The text runs from the refusal across the next prompt to the answer of pwd, which proves
    // that the refused cd left the current folder at /home. The second refusal counted below is
    // the one from versions.
    EXPECT_NE(o.err.find("/locked: Permission denied\nrecover> /home\n"), std::string::npos) << o.err;
    EXPECT_EQ(occurrences(o.err, "/locked: Permission denied\n"), 2u) << o.err;
    EXPECT_STREQ(Cwd, "/home");
    EXPECT_EQ(o.out.find("Versions of"), std::string::npos) << o.out;
}

TEST_F(Shell, ForceAndNoforceSetTheConflictAnswer)
{
    run("force\n");
    EXPECT_EQ(asm_t_current()->overwrite_answer, 'Y');
    run("noforce\n");
    EXPECT_EQ(asm_t_current()->overwrite_answer, 'r');
    Directed_recover = 1;
    output o = run("noforce\nforce\n");
    Directed_recover = 0;
    EXPECT_NE(o.err.find("noforce is not allowed for directed recovers.\n"), std::string::npos);
    // The answer was 'r' before this run, so finding 'Y' shows two things: a directed recover
    // refuses only noforce, and the shell goes on to the next command after the refusal.
    EXPECT_EQ(asm_t_current()->overwrite_answer, 'Y');
}

TEST_F(Shell, VersionsComeInBatchesWithAQuestionAfterEveryFifth)
{
    // twelve versions: the first batch holds ten; questions after the fifth and the tenth, then the last two
    output all = run("cd /home\nversions f\n\n\n\n");
    EXPECT_NE(all.out.find("\nVersions of `/home/f':\n\n"), std::string::npos) << all.out;
    EXPECT_EQ(occurrences(all.out, "     save time:  "), 12u) << all.out;
    EXPECT_EQ(occurrences(all.out, "      location:  "), 12u);
    EXPECT_EQ(occurrences(all.err, "Display more versions of `/home/f' [y]? "), 3u) << all.err;
    // each further run has its header, with the save time of the version shown last
    EXPECT_EQ(occurrences(all.out, "\nVersions of `/home/f' earlier than "), 2u) << all.out;
    // Only the rest of the header line is examined, because the dates of the versions stand
    // elsewhere in the output too. The fifth version is T0 less four days, which is November 10th,
    // so the header of the second run must carry that date.
    const size_t first_run = all.out.find("earlier than ");
    ASSERT_NE(first_run, std::string::npos);
    EXPECT_NE(all.out.substr(first_run, all.out.find('\n', first_run) - first_run).find("Nov 10"),
              std::string::npos)
        << all.out;
    // newest first
    EXPECT_LT(all.out.find("Nov 14"), all.out.find("Nov  3"));

    // A new tree and the root as current folder make the second round independent of the first.
    // This time the question after the fifth version is answered with n, so five versions are
    // shown and no further header appears.
    free_entries(&Root);
    strcpy(Cwd, "/");
    output some = run("cd /home\nversions f\nn\n");
    EXPECT_EQ(occurrences(some.out, "     save time:  "), 5u) << some.out;
    EXPECT_EQ(occurrences(some.err, "Display more versions"), 1u);
    EXPECT_EQ(some.out.find("earlier than"), std::string::npos);
}

TEST_F(Shell, ChangetimeMovesTheBrowseTimeOrKeepsItWhereTheFolderWasMissing)
{
    // /home/sub first appears in the backup of November 26th
    output o = run("cd /home/sub\nchangetime 11/20/2023\npwd\n");
    EXPECT_NE(o.err.find("cannot browse /home/sub as of `"), std::string::npos) << o.err;
    // The folder is looked up at the new time before anything is taken over. When that fails, both
    // the browse time and the current folder stay as they were.
    EXPECT_EQ(Browsetime, BROWSE);
    EXPECT_STREQ(Cwd, "/home/sub");

    // The refused change left the shell in /home/sub, so this run first goes to /home, a folder
    // that the backup at T0 already has.
    o = run("cd /home\nadd g.txt\nchangetime 11/20/2023\nls\nlist\n");
    EXPECT_NE(o.out.find("time changed to "), std::string::npos) << o.out << o.err;
    // A date without a time means its last second: 1700524799 is 2023-11-20 23:59:59 UTC. It lies
    // after T0 and before T1, so /home is read from the first backup, whose list has no sub/.
    EXPECT_EQ(Browsetime, 1700524799); // the end of that day
    EXPECT_STREQ(Cwd, "/home");
    // the mark survives the new time; the folder that was not there yet is not listed
    EXPECT_NE(o.out.find("/home/g.txt @ "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("sub"), std::string::npos) << o.out;
}

TEST_F(Shell, QuitRemovesTheRelocationFolderItMadeUnlessARecoverSucceeded)
{
    // Neither of the two levels exists yet, so relocate has to make the folder itself, which is
    // the condition for quit to remove it.
    const std::string made = dir.path() + "/made/below";
    output o = run("relocate " + made + "\ndestination\nquit\n");
    EXPECT_NE(o.out.find("recover files into " + made + "\n"), std::string::npos) << o.out << o.err;
    struct stat st;
    EXPECT_NE(stat(made.c_str(), &st), 0) << "the empty relocation folder stays after quit";
    // a folder that got something in it while the shell ran stays, with a warning
    o = run(
        "relocate " + made + "\n",
        [&] {
            // The step runs on the feeder thread and is repeated until relocate has made the
            // folder. The temporary stream is closed at the end of its statement, so the file is
            // in place before "exit" is sent and the shell tries to remove the folder.
            struct stat made_st;
            if (stat(made.c_str(), &made_st) != 0) return false;
            std::ofstream(made + "/kept") << "x";
            return true;
        },
        "exit\n");
    EXPECT_NE(o.err.find("Cannot remove relocate directory '" + made + "'"), std::string::npos) << o.err;
    EXPECT_EQ(stat((made + "/kept").c_str(), &st), 0);
}

TEST_F(Shell, RelocateWithoutAnArgumentAsksAndAnEmptyAnswerIsTheOriginalPlace)
{
    const std::string there = dir.path() + "/there";
    ASSERT_EQ(mkdir(there.c_str(), 0755), 0);
    // The lines read as: relocate, the folder as its answer, destination, relocate again, an empty
    // answer, destination. The two destination commands therefore print first the folder and then
    // the original location.
    output o = run("relocate\n" + there + "\ndestination\nrelocate\n\ndestination\n");
    EXPECT_NE(o.out.find("<return> will recover files into their original location\n"), std::string::npos);
    EXPECT_NE(o.err.find("New destination directory: "), std::string::npos);
    EXPECT_NE(o.out.find("recover files into " + there + "\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("recover files into their original location\n"), std::string::npos) << o.out;
    // An empty Dest stands for the original location; the fixture starts from the same value.
    EXPECT_STREQ(Dest, "");
    // a folder that exists before is never removed
    struct stat st;
    EXPECT_EQ(stat(there.c_str(), &st), 0);
}

TEST_F(Shell, RelocateAsksAgainUntilTheFolderCanBeUsed)
{
    // a file where the folder should be cannot be entered
    const std::string file = dir.path() + "/plain";
    std::ofstream(file) << "x";
    // The empty second line is not a command. The refused folder makes relocate ask again, and
    // this line answers that question, which ends the asking with the original location.
    output o = run("relocate " + file + "\n\ndestination\n");
    EXPECT_NE(o.err.find("Unable to relocate to " + file + ": "), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("recover files into their original location\n"), std::string::npos) << o.out;
}

TEST_F(Shell, RecoverRefusesNdmpMarksOutsideADirectedRecover)
{
    // the whole of an NDMP save set carries the flag
    run("add -q -x /mnt/data\n");
    // run() leaves the browse tree standing, so the entry marked in the run above can be flagged
    // here and is still marked when the next run recovers.
    ASSERT_NE(Root, nullptr);
    ASSERT_NO_FATAL_FAILURE(flag_ndmp(find_entry((char *)"/mnt", 0, 0)));
    output o = run("recover\n");
    EXPECT_NE(o.err.find("One or more NDMP directories/files are selected for recovery.\n"
                         "These files can only be recovered via directed file recovery\n"),
              std::string::npos)
        << o.err;
    // With a mark present the NDMP refusal is the whole answer; the message for an empty list
    // would mean that the add had marked nothing.
    EXPECT_EQ(o.err.find("Nothing to recover"), std::string::npos);
}

TEST_F(Shell, ADirectedRecoverHandsTheMarksToTheDestinationHost)
{
    Directed_recover = 1;
    kp_strlcpy(Recover.dest_host, "beta", sizeof Recover.dest_host);
    // Nothing is marked yet, and the wording differs from the "Nothing to recover" of a recover
    // that is not directed.
    output none = run("recover\n");
    EXPECT_NE(none.err.find("No files marked for recovery.\n"), std::string::npos) << none.err;

    // NDMP marks alone go to the destination host as the others do; with others they are refused
    run("add -q -x /mnt/data\n");
    ASSERT_NE(Root, nullptr);
    ASSERT_NO_FATAL_FAILURE(flag_ndmp(find_entry((char *)"/mnt", 0, 0)));
    run("cd /home\nadd f g.txt\n");
    output mixed = run("recover\n");
    EXPECT_NE(mixed.err.find("Selecting both NDMP and non NDMP files in a recovery is not supported.\n"),
              std::string::npos)
        << mixed.err;
    // Taking the NDMP file off again leaves f and g.txt, which is the count of 2 expected after
    // the refused recover.
    run("delete /mnt/data\n");

    // no server answers the privilege question: the refusal is printed, no remote program starts and
    // nothing is taken as recovered
    const std::string bin = dir.path() + "/bin", started = dir.path() + "/started";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // This script takes the place of the remote program by being first in PATH. All it does is
    // create the file "started", so the absence of that file afterwards shows that it was not run.
    std::ofstream(bin + "/bxrexec") << "#!/bin/sh\n/bin/touch " << started << "\n";
    ASSERT_EQ(chmod((bin + "/bxrexec").c_str(), 0755), 0);
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    output refused = run("recover\nlist -c\n");
    setenv("PATH", path.c_str(), 1);
    Directed_recover = 0;
    EXPECT_NE(access(started.c_str(), F_OK), 0) << "bxrexec was started";
    // The count comes from the "list -c" after the recover: both marks are still there, so the
    // refusal did not use them up.
    EXPECT_NE(refused.out.find("2 file(s) marked for recovery\n"), std::string::npos)
        << refused.out << refused.err;
    EXPECT_NE(refused.err.find("does not have the privilege to perform the directed recoveries"),
              std::string::npos)
        << refused.err;
}

TEST_F(Shell, TheShellRunsOnAPseudoTerminal)
{
    // The test body runs in two processes that tell themselves apart by this variable. The outer
    // one prepares the wrapper and the typed input, then starts the test afresh under script; the
    // inner one finds the variable set and drives the shell on the terminal.
    const bool on_tty = getenv("RECOVERSHELL_ON_TTY") != nullptr;
    const std::string wrapper = dir.path() + "/onatty";
    int saved = -1;
    if (!on_tty) {
        // script takes its command as a single string, so "$*" joins all the arguments with
        // spaces. With -e it passes on the exit status of the command, and the record of the
        // session goes to /dev/null.
        std::ofstream(wrapper) << "#!/bin/sh\nexec script -qec \"$*\" /dev/null\n";
        ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
        // the commands, then the end-of-file character at the start of a line
        const std::string input = dir.path() + "/typed";
        std::ofstream(input) << "cd home\npwd\nadd g.txt\nlist\n\x04";
        saved = dup(0);
        int in = open(input.c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        dup2(in, 0);
        close(in);
        setenv("RECOVERSHELL_ON_TTY", "1", 1);
    }
    const bool here = kptest::in_fresh_process(wrapper.c_str());
    if (!on_tty) {
        unsetenv("RECOVERSHELL_ON_TTY");
        // Only the outer process comes here. Its standard input was the file of typed commands and
        // has to be given back to the tests that follow.
        dup2(saved, 0);
        close(saved);
        return;
    }
    ASSERT_TRUE(here);
    // started under script: standard input is the terminal it made
    ASSERT_TRUE(isatty(0));
    output o;
    {
        // Only output and errors are captured. Descriptor 0 must stay the terminal, since reading
        // commands from it is the point of the test.
        kptest::fdcapture out(1, dir.path() + "/out"), err(2, dir.path() + "/err");
        runcmdshell();
        o.out = printed(out.finish());
        o.err = printed(err.finish());
    }
    EXPECT_NE(o.out.find("1 file(s) marked for recovery\n"), std::string::npos) << o.out << o.err;
    EXPECT_NE(o.out.find("/home/g.txt @ "), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("/home\n"), std::string::npos) << o.err;
    // Four commands and the end of input after them make five prompts.
    EXPECT_EQ(occurrences(o.err, "recover> "), 5u) << o.err;
    EXPECT_EQ(Quit, 1);
}

// ---- the pieces in tables ----

TEST(ShellWords, TheTokenizerSplitsQuotesAndEscapes)
{
    struct {
        const char *line;
        // Quotes may open in the middle of a word and do not split it: x"y z"w is the one word "xy
        // zw". Inside double quotes a backslash before a quote keeps that quote from closing the
        // word, and both characters stay in the result. A backslash at the very end of the line is
        // kept as well.
        std::vector<std::string> words; // then no more words
        // A word counts as a pattern only when its wildcard is bare. A quoted or escaped star
        // gives the same text "*" with 0 here, which is how the shell can look for a file of that
        // name.
        std::vector<int> patterns;
        bool bad; // ends with an open quote
    } cases[] = {
        {"add  a\tb\n", {"add", "a", "b"}, {0, 0, 0}, false},
        {"add a\\ b", {"add", "a b"}, {0, 0}, false},
        {"add \"a b\" 'c d'", {"add", "a b", "c d"}, {0, 0, 0}, false},
        {"add x\"y z\"w", {"add", "xy zw"}, {0, 0}, false},
        {"add \"a\\\"b\"", {"add", "a\\\"b"}, {0, 0}, false},
        {"add * a? [ab] \"*\" \\*", {"add", "*", "a?", "[ab]", "*", "*"}, {0, 1, 1, 1, 0, 0}, false},
        // an empty word ends the line
        {"add \"\" '' x", {"add"}, {0}, false},
        {"add x '' y", {"add", "x"}, {0, 0}, false},
        {"add \"open", {"add"}, {0}, true},
        {"add 'open\nls", {"add"}, {0}, true},
        {"   ", {}, {}, false},
        {"a\nb", {"a"}, {0}, false},
        {"trailing\\", {"trailing\\"}, {0}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const char *cur = c.line;
        char word[64];
        int pattern = 0;
        for (size_t i = 0; i < c.words.size(); i++) {
            // The tokenizer keeps its place in cur alone, so repeated calls walk along the line.
            ASSERT_EQ(shell_next_word(&cur, word, sizeof word, &pattern), SHELL_WORD);
            EXPECT_EQ(word, c.words[i]);
            // pattern is not reset between the calls. The row with the quoted star after [ab]
            // expects 0 following 1, so each call has to set it anew.
            EXPECT_EQ(pattern, c.patterns[i]) << word;
        }
        kptest::fdcapture err(2, "/dev/null");
        // One call beyond the listed words must report the end or the open quote; the capture
        // swallows the message printed for the latter.
        EXPECT_EQ(shell_next_word(&cur, word, sizeof word, &pattern), c.bad ? SHELL_BAD_WORD : SHELL_NO_WORD);
    }
    // a word longer than the buffer is cut, never overrun
    const char *cur = "abcdefghij";
    char small[4];
    // Four bytes hold three characters and the closing null, so "abcdefghij" comes back as "abc".
    // The pattern result may be left out by passing null.
    EXPECT_EQ(shell_next_word(&cur, small, sizeof small, nullptr), SHELL_WORD);
    EXPECT_STREQ(small, "abc");
}

TEST(ShellWords, CommandLookupByPrefixInTableOrder)
{
    struct {
        const char *word;
        // Null covers both an unknown word, such as x, and an ambiguous one, such as c for cd and
        // changetime. A word matches when a name begins with it, in either case of letters, but
        // not when it is longer than the name, as dir/wide is. "di" gives dir although dir/w
        // begins the same way.
        const char *name; // null: none
    } cases[] = {
        {"a", "add"},       {"ch", "changetime"}, {"c", nullptr},        {"l", nullptr},
        {"li", "list"},     {"q", "quit"},        {"h", "help"},         {"?", "?"},
        {"dir/w", "dir/w"}, {"DiR/W", "dir/w"},   {"di", "dir"},         {"de", nullptr},
        {"del", "delete"},  {"ver", nullptr},     {"vers", "versions"},  {"VOL", "volumes"},
        {"x", nullptr},     {"exit", "exit"},     {"dir/wide", nullptr},
    };
    kptest::fdcapture err(2, "/dev/null");
    for (const auto &c : cases) {
        const shell_command *row = find_command(c.word);
        if (c.name == nullptr)
            EXPECT_EQ(row, nullptr) << c.word;
        else if (row == nullptr)
            ADD_FAILURE() << c.word << " found nothing";
        else
            EXPECT_STREQ(row->name, c.name) << c.word;
    }
}

TEST(ShellWords, PatternsMatchComponentByComponent)
{
    struct {
        const char *path;
        const char *pattern;
        int want;
    } cases[] = {
        {"/", "/home/*", PMATCH_PARTIAL},
        {"/home", "/home/*", PMATCH_PARTIAL},
        {"/home/f", "/home/*", PMATCH_WHOLE},
        {"/home/f/", "/home/*", PMATCH_WHOLE},
        {"/home/f/x", "/home/*", PMATCH_NONE},
        {"/etc", "/home/*", PMATCH_NONE},
        {"/home/.hidden", "/home/*", PMATCH_NONE},
        {"/a/b.txt", "/?/*.txt", PMATCH_WHOLE},
        {"/a/b.txt", "/[ab]/b.t[!y]t", PMATCH_WHOLE},
        {"relative", "/x", PMATCH_NONE},
        {"/x", "relative", PMATCH_NONE},
    };
    kptest::fdcapture err(2, "/dev/null");
    for (const auto &c : cases)
        EXPECT_EQ(pmatch(c.path, c.pattern), c.want) << c.path << " against " << c.pattern;
}

TEST(ShellWords, AnswerCheckTakesTheKnownLettersOnly)
{
    struct {
        const char *line;
        int ok;
        // The first character of the buffer after the call, which the check may change: a bare
        // newline is accepted and turned into 'r', while a wholly empty string is refused and left
        // alone.
        char first;
    } cases[] = {
        {"y", 1, 'y'}, {"Y\n", 1, 'Y'}, {"no", 1, 'n'}, {"rename", 1, 'r'}, {"o", 1, 'o'},
        {"x", 0, 'x'}, {"", 0, '\0'},   {"1", 0, '1'},  {"\n", 1, 'r'},
    };
    kptest::fdcapture err(2, "/dev/null");
    // The force command leaves its answer here for the rest of the process, so it is cleared to
    // keep an earlier test from influencing the check.
    asm_t_current()->overwrite_answer = 0;
    for (const auto &c : cases) {
        char line[16];
        // The check can write into its argument, so each line is copied out of the read-only
        // literal into a buffer; entries in the table must fit in 16 bytes with their null.
        strcpy(line, c.line);
        EXPECT_EQ(asm_check_answer(line), c.ok) << c.line;
        EXPECT_EQ(line[0], c.first) << c.line;
    }
    EXPECT_EQ(asm_check_answer(nullptr), 0);
}

} // namespace
