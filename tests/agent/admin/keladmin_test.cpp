// keladmin as a program in the test's own install folders, with the store
// library and its crypto stand-in and the appliance stand-in: dispatch and
// usage texts with their statuses, the maintenance check, the debug log;
// the local and the data target's record file listed after two kelsave
// backups; a credential set at the prompt, queried, used by a remote query
// and removed only on a yes; sync bringing back a lost local record file;
// clean reaching the record cache. No password reaches the log, the
// settings file, the store in the clear or the process list.
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/RecordCache.h"
#include "tests/support/installroot.h"
#include "tests/support/programrun.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pty.h>
#include <regex>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::ran;
using kptest::slurp;

// Quotes a text as one word for the shell. The text itself must hold no single quote, which is
// true of the folders and names used here.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// Runs cmd in a subshell so that the error output of every command in it, not just the last, is
// collected too. Without a status pointer an exit code other than 0 is a test failure. A command
// that may rightly fail, such as a grep without a match, therefore ends with "; true" or passes
// the pointer. A command ended by a signal gives -1.
std::string shell(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (status != nullptr)
        *status = code;
    else
        EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
}

// Variables the machine running the tests might have set. They are passed to every program start
// here, and admin_tty unsets them in its child, so that only the values a test chooses take part.
const std::vector<std::string> Cleared = {"BXR_MAST", "BXR_DIR_PATH", "DFA_SI_ZQ_PASSWORD", "ZQPSTUB_FAULTS",
                                          "KELADMIN_DEBUG_WAIT"};

// Builds a complete small world for each test: the install folder under a private /opt, the
// appliance's folder with one user, and a source tree to back up. backup fills both record files,
// admin and admin_tty run keladmin on them, and recover restores. The helpers rows, state and
// everything inspect the files left behind.
struct keladmin : ::testing::Test {
    kptest::installroot opt;
    kptest::tempdir dir;
    std::string install, appliance, source;

    void SetUp() override
    {
        if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
        install = opt.folder("quenapps/fileward");
        for (const char *sub : {"lib", "tmp", "logs", "settings", "config"})
            opt.folder(std::string("quenapps/fileward/") + sub);
        // The libraries are linked into the install's own lib folder. A test can therefore take
        // one away by removing the link, without touching the built library.
        ASSERT_EQ(symlink(KP_PLATFORM_LIBDIR "/libQuoralink.so", (install + "/lib/libQuoralink.so").c_str()),
                  0);
        ASSERT_EQ(symlink(KP_KEYCOFFER_LIBRARY, (install + "/lib/libKeycoffer.so").c_str()), 0);
        ASSERT_EQ(symlink(KP_OBSCUREL_LIBDIR "/libObscurel-OpenSSL.so",
                          (install + "/lib/libObscurel-OpenSSL.so").c_str()),
                  0);
        // The copy of the hosts file adds the IPv6 names of localhost, and the bind mount lays it
        // over /etc/hosts without changing the file beneath. TearDown takes the mount off again.
        std::string hosts = dir.file("hosts");
        std::ofstream(hosts) << slurp("/etc/hosts") << "::1 localhost ip6-localhost ip6-loopback\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        appliance = dir.file("appliance");
        shell("mkdir -p " + q(appliance + "/zq1/su1") + " " + q(appliance + "/zq1/.zqpstub"));
        // The appliance's only user is "backup" with the password "right", and any other password
        // is the wrong one in the tests. The fixed salt gives the same hash in every run, and
        // pop_back removes the newline that openssl prints, which would otherwise split the line
        // in the users file.
        std::string hash = shell("openssl passwd -6 -salt kpsalt12 right");
        hash.pop_back();
        std::ofstream(appliance + "/zq1/.zqpstub/users") << "backup:" << hash << ":su1\n";
        // Two files, one of them in a subfolder, are enough for the restore test to compare a tree
        // and not just a single file.
        source = dir.file("source");
        shell("mkdir -p " + q(source + "/sub") + " && printf 'one\\n' > " + q(source + "/a.txt") +
              " && seq 1 500 > " + q(source + "/sub/n.txt"));
    }
    void TearDown() override { umount2("/etc/hosts", MNT_DETACH); }

    // keladmin with args, input as its standard input (a file, not a terminal).
    ran admin(const std::vector<std::string> &args, const std::string &input = "",
              const std::vector<std::string> &env = {})
    {
        // Input comes from a file, so a prompt reads its answer at once, and with no input given
        // it meets the end of the file instead of waiting for a person.
        std::string in = dir.file("stdin");
        std::ofstream(in) << input;
        int fd = open(in.c_str(), O_RDONLY);
        std::vector<std::string> e = {"ZQPSTUB_ROOT=" + appliance, "BXR_DIR_PATH=" + install};
        // A test's own variables are added after the two standard ones.
        e.insert(e.end(), env.begin(), env.end());
        pid_t pid = kptest::start_program(KP_KELADMIN, args, Cleared, e, dir.file("admin.out"), fd);
        close(fd);
        return kptest::finish_program(pid, dir.file("admin.out"));
    }
    // keladmin at a terminal (a pseudo-terminal), as a user runs it: each answer is typed once the
    // program asks for it, a password only once the terminal no longer echoes.
    ran admin_tty(const std::vector<std::string> &args, const std::vector<std::string> &answers = {})
    {
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            // The environment is changed in the child only, after the fork, so the test process
            // and the later runs keep theirs.
            for (const std::string &name : Cleared)
                unsetenv(name.c_str());
            setenv("ZQPSTUB_ROOT", appliance.c_str(), 1);
            setenv("BXR_DIR_PATH", install.c_str(), 1);
            // execv wants pointers to writable characters, so the arguments are duplicated. They
            // need not be freed, as the program replaces the process.
            std::vector<char *> argv{strdup(KP_KELADMIN)};
            for (const std::string &a : args)
                argv.push_back(strdup(a.c_str()));
            argv.push_back(nullptr);
            execv(KP_KELADMIN, argv.data());
            // Reached only when keladmin could not be started. _exit leaves without running the
            // test process's exit handlers in the child, and 127 is the status a shell gives for a
            // command it cannot find.
            _exit(127);
        }
        ran r;
        if (pid < 0) return r;
        // The texts must match the program's prompts to the last blank, such as the two after
        // "confirm:". None of them is part of another, so one prompt is never counted twice.
        static const char *const prompts[] = {
            "Enter password: ", "Type again to confirm:  ", "Type again: ", "[y/n]: "};
        std::string out;
        size_t typed = 0;
        for (;;) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break; // EIO: the program has ended
            out.append(buf, (size_t)n);
            // The whole output is searched again after each read, because a prompt may arrive
            // split over two reads and is complete only with the second. asked counts all prompts
            // so far, and an answer is sent only while fewer have been typed. Surplus answers are
            // simply not sent, but a prompt without an answer would leave both sides waiting, so a
            // test must list one for each.
            size_t asked = 0, last = std::string::npos;
            const char *lastPrompt = nullptr;
            for (const char *p : prompts)
                for (size_t at = out.find(p); at != std::string::npos; at = out.find(p, at + 1)) {
                    asked++;
                    if (last == std::string::npos || at > last) last = at, lastPrompt = p;
                }
            while (typed < asked && typed < answers.size()) {
                // The yes or no question is answered with echo on, so waiting for echo to go off
                // would never end there. The other prompts ask for a password, and a line typed
                // too early would be shown or thrown away.
                if (strcmp(lastPrompt, "[y/n]: ") != 0) {
                    struct termios t;
                    while (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0)
                        usleep(1000);
                }
                std::string line = answers[typed++] + "\n";
                EXPECT_EQ(write(master, line.data(), line.size()), (ssize_t)line.size());
            }
        }
        close(master);
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // The terminal's "\r\n" is turned back into "\n", so tests can expect the same texts as
        // from admin.
        for (size_t at; (at = out.find("\r\n")) != std::string::npos;)
            out.erase(at, 1);
        r.out = out;
        return r;
    }
    // Every file the programs keep (logs aside), with its size and time: what a refusal must leave.
    std::string state()
    {
        // The lists are sorted because find gives no fixed order. The logs folder is left out
        // since a refused command may still write there. Only files are listed, so a new empty
        // folder would not show as a difference.
        return shell("cd " + q(install) +
                     " && find . -path ./logs -prune -o -type f -printf '%p %s %T@\\n' | sort; cd " +
                     q(appliance) + " && find . -type f -printf '%p %s %T@\\n' | sort");
    }
    // Backs source up with kelsave; the backup's id.
    std::string backup()
    {
        std::vector<std::string> args = {"-a",  "DFA_SI_ZQ_HOST=zq1",     "-a", "DFA_SI_ZQ_USER=backup",
                                         "-a",  "DFA_SI_DEVICE_PATH=su1", "-a", "DFA_SI_TECHNOLOGY=fbb",
                                         source};
        // kelsave gets the right password through its environment, so no credential has to be
        // stored before a backup. ZQPSTUB_AUTOCREATE is set here and in none of the other program
        // starts.
        pid_t pid = kptest::start_program(KP_KELSAVE, args, Cleared,
                                          {"ZQPSTUB_ROOT=" + appliance, "ZQPSTUB_AUTOCREATE=1",
                                           "BXR_DIR_PATH=" + install, "DFA_SI_ZQ_PASSWORD=right"},
                                          dir.file("kelsave.out"));
        ran r = kptest::finish_program(pid, dir.file("kelsave.out"));
        EXPECT_EQ(r.status, 0) << r.out;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("save set ID: ([0-9]+)"))) << r.out;
        // After a failed match the failure is already recorded and the id is empty, which a caller
        // should check before using it.
        return m.size() > 1 ? m[1].str() : "";
    }
    // kelrecover of backup id into dest, with no password but the stored one.
    ran recover(const std::string &id, const std::string &dest)
    {
        // No password is in the arguments or the environment, so a successful restore must have
        // taken it from the keycoffer.
        pid_t pid = kptest::start_program(
            KP_KELRECOVER,
            {"-h", "DFA_SI_ZQ_HOST=zq1", "-h", "DFA_SI_DEVICE_PATH=su1", "-h", "DFA_SI_ZQ_USER=backup", "-S",
             id, "-d", dest},
            Cleared, {"ZQPSTUB_ROOT=" + appliance, "BXR_DIR_PATH=" + install, "BXR_MAST=1"},
            dir.file("kelrecover.out"));
        return kptest::finish_program(pid, dir.file("kelrecover.out"));
    }
    int rows(const std::string &file)
    {
        // Asks the sqlite3 tool instead of the code under test. If the file cannot be read, shell
        // records the failure and the count is 0.
        std::string n = shell("sqlite3 " + q(file) + " 'SELECT COUNT(*) FROM tbl_backups'");
        return atoi(n.c_str());
    }
    std::string localRecordFile() const { return install + "/settings/fwdb.rec"; }
    // Every file under the install folder and the appliance, for a password search.
    std::string everything()
    {
        // Passing the status keeps shell from checking the exit code. The result is the names of
        // the files that hold the text, so an empty string means it was found nowhere.
        int st = 0;
        return shell("grep -rl --binary-files=text 'Sesame#42' " + q(install) + " " + q(appliance) +
                         " 2>/dev/null; true",
                     &st);
    }
};

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

} // namespace

TEST_F(keladmin, DispatchUsageAndRefusedCommandLinesEndWithTheirStatus)
{
    // shown need only occur somewhere in the output. The sub-command and option names are accepted
    // in capitals and options by their first letter, as in "-l" and "-m", but a value must be
    // joined with "=", so "-t" followed by "5d" is refused. The cases run one after another in the
    // same folders, and none of them stores a credential, so the missing settings file and the
    // missing password stay true to the end.
    struct {
        std::vector<std::string> args;
        int status;
        const char *shown;
    } cases[] = {
        {{}, 0, "usage: keladmin [options] \n  backup:    Perform backup related admin tasks."},
        // A word that is no sub-command did nothing: the status says so.
        {{"status"}, 255, "Unknown keladmin command 'status'.\nusage: keladmin [options]"},
        {{""}, 255, "Unknown keladmin command ''.\nusage: keladmin [options]"},
        {{"backup"},
         255,
         "Error occurred during parsing backup sub command: Insufficient parameters for a backup admin "
         "command.\nusage: keladmin backup [options] \n"},
        {{"backup", "query"}, 0, "usage: keladmin backup [options] \n  query -help: to print the help.\n"},
        {{"backup", "query-help"}, 0, "usage: keladmin backup [options]"},
        {{"backup", "LIST"}, 255, "Unexpected parameter 'LIST' encountered for a backup admin command."},
        {{"backup", "query", "-remote", "-d=zq1", "-u=backup"},
         255,
         "Invalid arguments for remote backup query"},
        {{"backup", "query", "-local", "-t=5x"},
         255,
         "Invalid duration time format for parameter time given"},
        {{"backup", "query", "-local", "-t=-1d"},
         255,
         "Invalid numerical time value for parameter time given"},
        {{"backup", "query", "-local", "-t", "5d"}, 255, "the required argument for option"},
        {{"backup", "query", "--local"}, 255, "unrecognised option '--local'"},
        {{"backup", "query", "-local", "-x"}, 255, "unrecognised option '-x'"},
        {{"backup", "query", "-local", "-local"}, 255, "cannot be specified more than once"},
        {{"BACKUP", "query", "-LOCAL"}, 0, "Listing backup details for all assets.\n\nRecord file '"},
        {{"backup", "query", "-l", "-remote"},
         255,
         "Error occurred during parsing backup sub command: The options -local and -remote cannot be given "
         "together."},
        {{"backup", "query", "-local", "-t=99999999999999999999h"},
         255,
         "Error occurred during parsing backup sub command: Invalid numerical time value for parameter time "
         "given\n"},
        {{"keycoffer"}, 255, "Invalid parameter added in keycoffer admin command"},
        {{"keycoffer", "-query", "-l=/x"}, 255, "Invalid parameter added in keycoffer admin command"},
        {{"keycoffer", "-set", "-d=a", "-u=b"}, 255, "Invalid parameter added in keycoffer admin command"},
        {{"keycoffer", "-other"}, 255, "unrecognised option '-other'"},
        {{"keycoffer", "-d=a"}, 255, "Invalid Keycoffer sub command argument"},
        {{"keycoffer", "-help", "-set"},
         0,
         "usage: keladmin keycoffer [options] \nExample: keladmin keycoffer"},
        {{"keycoffer", "-query"}, 255, ".app.settings file does not exist."},
        {{"sync", "-d=a", "-u=b"},
         255,
         "Error occured during parsing sync command: Insufficient parameters for sync command.\nusage: "
         "keladmin "
         "sync options] \n"},
        // A unit without its leading slash is the same unit.
        {{"sync", "-d=a", "-u=b", "-s=c"}, 255, "Error retrieving password from keycoffer"},
        {{"sync", "-u=b", "-s=/c", "-c=h"}, 255, "Option zqhost missing"},
        {{"sync", "-help", "anything"}, 0, "Example: keladmin sync -d=x.x.x.x -u=username -s=/dev_path\n"},
        {{"sync", "-d=zq1", "-u=backup", "-s=/su1"},
         255,
         "Error retrieving password from keycoffer\nError occurred in retrieving password from the "
         "keycoffer. "
         "Run keladmin utility to create keycoffer or use -p option\nError occured during parsing sync "
         "command"},
        {{"clean"},
         255,
         "Error occured during parsing clean command: Insufficient parameters for clean command."},
        {{"clean", "now"}, 0, "usage: keladmin clean [options] \n  clean -metarec:"},
        {{"clean", "-metarec", "-x"}, 255, "unrecognised option '-x'"},
        // The option parser's message would never end on a word with its own "%" marks.
        {{"clean", "-x%canonical_option%"}, 255, "unrecognised option '-x%canonical_option%'"},
        {{"backup", "query", "-l", "-q=%original_token%"}, 255, "unrecognised option '-q'"},
        {{"backup", "query", "-l", "-v=/data/100%"}, 0, "Querying the backup list for '/data/100%'"},
        {{"clean", "-METAREC"}, 0, ""},
        {{"clean", "-m"}, 0, ""},
    };
    for (auto &c : cases) {
        std::string name;
        for (auto &a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        // No input is given, so a case that reached a password prompt would find the end of the
        // file at once.
        ran r = admin(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has(r.out, c.shown)) << r.out;
    }
    // The general usage names clean too; no log file without the debug marker.
    EXPECT_TRUE(
        has(admin({}).out, "  clean:     Remove stale file based backup metarecs from the local cache.\n"));
    // Looked at after all the runs above, so none of them, refused or not, may have written a log.
    EXPECT_EQ(shell("ls " + q(install + "/logs")), "");
}

TEST_F(keladmin, MaintenanceModeStopsEverySubCommand)
{
    std::string marker = FWD_MAINTENANCE_MARKER;
    // opt.folder takes a path below /opt, so the five characters of "/opt/" and the file name are
    // cut off. For a marker "/opt/a/b" the last slash is at 6, and 6 - 5 = 1 character leaves "a".
    // The marker must therefore lie under /opt.
    opt.folder(marker.substr(5, marker.rfind('/') - 5));
    // The file is left empty: its presence alone switches the mode on.
    std::ofstream(marker).flush();
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"backup", "query", "-local"},
                                                                               {"keycoffer", "-query"},
                                                                               {"sync", "-help"},
                                                                               {"clean", "-metarec"}}) {
        ran r = admin(args);
        EXPECT_EQ(r.status, 255) << r.out;
        // The output is compared whole, so the refusal must come before anything else is printed.
        // Even "sync -help" shows no usage text.
        EXPECT_EQ(r.out, "System is under maintenance mode, operation not allowed.\n");
    }
    // Without a sub-command nothing is checked.
    EXPECT_EQ(admin({}).status, 0);
}

// "x9" has a digit, but not at its start, so it must count as no waiting time.
TEST_F(keladmin, DebugWaitReadsLeadingDigitsOnly)
{
    // A value beginning with a letter does not wait; the run goes on as usual.
    ran r = admin({"clean", "now"}, "", {"KELADMIN_DEBUG_WAIT=x9"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "usage: keladmin clean"));
}

TEST_F(keladmin, BackupsOfTwoRunsListFromTheLocalAndTheRemoteRecordFile)
{
    backup();
    backup();
    // Each kelsave run adds one row, and the counts of 2 further down rest on this.
    ASSERT_EQ(rows(localRecordFile()), 2);
    // The record file on the data target lies in a folder named after the client host, and the
    // remote query prints that name. pop_back removes the newline of the command's output.
    std::string host = shell("hostname");
    host.pop_back();

    ran local = admin({"backup", "query", "-local"});
    EXPECT_EQ(local.status, 0) << local.out;
    EXPECT_TRUE(has(local.out, "SSID")) << local.out;
    // Counts the lines that contain the source path, one for each listed backup. grep ends with
    // status 1 when it counts none, which shell reports as a failure too.
    EXPECT_EQ(shell("printf %s " + q(local.out) + " | grep -c " + q(source)), "2\n") << local.out;

    // The asset with a trailing slash finds the same rows; another asset none.
    ran slash = admin({"backup", "query", "-local", "-v=" + source + "/", "-t=1h"});
    EXPECT_TRUE(has(slash.out, "Querying the backup list for '" + source + "'\n\n")) << slash.out;
    // Three lines and not two: the line that announces the query names the asset as well, followed
    // by the two rows.
    EXPECT_EQ(shell("printf %s " + q(slash.out) + " | grep -c " + q(source)), "3\n") << slash.out;
    ran other = admin({"backup", "query", "-local", "-v=relative/name"});
    // A name that starts with no slash has its first letter raised before the search, as for a
    // volume name.
    EXPECT_TRUE(has(other.out, "Querying the backup list for 'Relative/name'")) << other.out;
    EXPECT_TRUE(has(other.out, "No records found for the asset.\n")) << other.out;
    // A period of 30000 days reaches past the 32-bit product and keeps both.
    ran longago = admin({"backup", "query", "-local", "-t=30000d"});
    // 30000 days are about 82 years, so the earliest start time asked for lies before 1970 and is
    // negative, and both backups must still pass.
    EXPECT_EQ(shell("printf %s " + q(longago.out) + " | grep -c " + q(source)), "2\n") << longago.out;

    // The remote copy, with the password typed at the prompt (here from a file).
    ran remote = admin({"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1", "-p"}, "right\n");
    EXPECT_EQ(remote.status, 0) << remote.out;
    EXPECT_TRUE(has(remote.out, "Querying the backup list for host: " + host + "\n\n")) << remote.out;
    EXPECT_TRUE(has(remote.out, "Enter password: ")) << remote.out;
    EXPECT_EQ(shell("printf %s " + q(remote.out) + " | grep -c " + q(source)), "2\n") << remote.out;
    // Under another client host there is no record file.
    ran none = admin({"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1", "-c=elsewhere", "-p"},
                     "right\n");
    // A missing record file on the data target is an answer and not an error, so the status stays
    // 0.
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_TRUE(has(none.out, "Record file '/su1/elsewhere/fwdb.rec' does not exist.")) << none.out;
    // A wrong password fails the connection.
    ran wrong = admin({"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1", "-p"}, "wrong\n");
    EXPECT_EQ(wrong.status, 255) << wrong.out;
    EXPECT_TRUE(
        has(wrong.out, "Error occured in backup query : Error occurred in initializing  zq connection."))
        << wrong.out;
    // Without a stored password.
    ran nokc = admin({"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1"});
    // Without -p the password can only come from the keycoffer, where none has been stored in this
    // test, so the command ends before it connects.
    EXPECT_EQ(nokc.status, 255) << nokc.out;
    EXPECT_TRUE(has(nokc.out,
                    "Error retrieving password from keycoffer\nError occurred during parsing backup "
                    "sub command: Unable to get credentials from Keycoffer\nusage:"))
        << nokc.out;
}

TEST_F(keladmin, CredentialSetQueryUseAndRemove)
{
    backup();
    // This empty file switches the debug log on. It must be there before the first keladmin run,
    // as the end of this test searches the log for the password those runs handled.
    std::ofstream(install + "/tmp/.keladmin.debug").flush();
    // A mismatch, then the same text twice.
    ran set = admin({"keycoffer", "-set", "-d=zq1", "-u=backup", "-s=/su1/"}, "right\nother\nright\nright\n");
    // The first pair, "right" and "other", is refused, and the second pair is stored.
    EXPECT_EQ(set.status, 0) << set.out;
    EXPECT_TRUE(has(set.out, "Provided values do not match.\nType again: ")) << set.out;
    EXPECT_TRUE(
        has(set.out, "Device host 'zq1' for Quoralink user 'backup' has been added in the keycoffer.\n"))
        << set.out;
    // The settings file records the target without the trailing slash.
    std::string settings = install + "/settings/.app.settings";
    // The first element under credentials is read whatever its name is. xmllint adds the newline
    // at the end of each value.
    EXPECT_EQ(shell("xmllint --xpath 'string(/settings/credentials/*[1]/devicePath)' " + q(settings)),
              "/su1\n");
    EXPECT_EQ(shell("xmllint --xpath 'string(/settings/credentials/*[1]/zqHostName)' " + q(settings)),
              "zq1\n");
    EXPECT_EQ(shell("xmllint --xpath 'string(/settings/credentials/*[1]/type)' " + q(settings)), "primary\n");

    ran query = admin({"keycoffer", "-query"});
    EXPECT_EQ(query.status, 0) << query.out;
    // Each column is 16 wide, the smallest width, since all the values are shorter. The row has to
    // match blank for blank.
    EXPECT_TRUE(has(query.out, "ZQ_IP           Storage Unit    ZQ_USERNAME     ZQ_Config_Type  \n"
                               "zq1             /su1            backup          primary         \n"))
        << query.out;

    // The stored password serves the remote query and the sync without a prompt.
    ran remote = admin({"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1"});
    EXPECT_EQ(remote.status, 0) << remote.out;
    EXPECT_FALSE(has(remote.out, "Enter password")) << remote.out;
    // A single backup was made here, so one line holds the source path. The remote copy could be
    // read only with the stored password, as no input was given.
    EXPECT_EQ(shell("printf %s " + q(remote.out) + " | grep -c " + q(source)), "1\n") << remote.out;

    // Removal needs a yes: n, four unknown answers and the end of input each keep the credential.
    for (const char *answer : {"n\n", "x\nmaybe\n\nq\n", ""}) {
        // The second answer holds four lines that mean neither yes nor no, one of them empty. The
        // last one is the end of the input, which must not count as consent.
        ran r = admin({"keycoffer", "-remove", "-d=zq1", "-u=backup", "-s=/su1"}, answer);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_TRUE(has(r.out,
                        "Continue with the removal of the device host 'zq1' for Quoralink user 'backup' "
                        "from the keycoffer? [y/n]: "))
            << r.out;
        EXPECT_TRUE(has(r.out, "Confirmation for the removal of the device host 'zq1' was not provided."))
            << r.out;
    }
    // Checked before the real removal, because otherwise a credential lost to one of the refused
    // answers would go unnoticed.
    EXPECT_TRUE(has(admin({"keycoffer", "-query"}).out, "zq1             /su1"));
    ran removed = admin({"keycoffer", "-remove", "-d=zq1", "-u=backup", "-s=/su1"}, "Y\n");
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_TRUE(has(removed.out, "has been removed from the keycoffer.\n")) << removed.out;
    ran after = admin({"keycoffer", "-query"});
    // A settings file without credentials is an empty list, with status 0 and no column titles.
    // This differs from a settings file that does not exist, which ends with 255.
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_FALSE(has(after.out, "ZQ_IP")) << after.out;
    EXPECT_EQ(shell("xmllint --xpath 'count(/settings/credentials/*)' " + q(settings)), "0\n");

    // The debug log exists, closed to others, and holds no password.
    std::string logs = shell("ls " + q(install + "/logs"));
    EXPECT_TRUE(has(logs, "keladmin")) << logs;
    struct stat st;
    // The first name that ls printed stands for the log file. Its mode is then tested for the bit
    // that lets other users write.
    std::string first = install + "/logs/" + logs.substr(0, logs.find('\n'));
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);
    // The star stays outside the quotes so that the shell expands it to all the files in the
    // folder.
    std::string log = shell("cat " + q(install + "/logs") + "/*");
    EXPECT_TRUE(has(log, "KeycofferCommandFactory::create: Entering.")) << log;
    EXPECT_TRUE(has(log, "zqam_store_keycoffer_secrets")) << log;
    // grep looks for "right" as a piece of text, so even a longer word containing it in the log or
    // the settings would fail this. Its status of 1 without a match is covered by "; true".
    EXPECT_EQ(shell("grep -rl --binary-files=text right " + q(install + "/logs") + " " + q(settings) +
                    " 2>/dev/null; true"),
              "");
}

TEST_F(keladmin, NoPasswordShowsInTheClearAnywhere)
{
    // The log is switched on as well, so the search by everything() also covers what is written
    // there while the password is handled.
    std::ofstream(install + "/tmp/.keladmin.debug").flush();
    ran set = admin({"keycoffer", "-set", "-d=zq1", "-u=backup", "-s=/su1"}, "Sesame#42\nSesame#42\n");
    EXPECT_EQ(set.status, 0) << set.out;
    EXPECT_FALSE(has(set.out, "Sesame#42")) << set.out;
    // The password must have been stored, as the command succeeded, but no file under the install
    // folder or the appliance may show it as typed.
    EXPECT_EQ(everything(), "");
    // A set into a folder of its own leaves the settings file alone.
    ran other = admin({"keycoffer", "-set", "-d=zq2", "-u=u2", "-s=/su2", "-l=" + dir.file("kc")},
                      "Sesame#42\nSesame#42\n");
    EXPECT_EQ(other.status, 0) << other.out;
    // The keycoffer file is created in the folder that -l names, while the settings keep knowing
    // nothing of zq2.
    EXPECT_TRUE(shell("ls " + q(dir.file("kc"))).find("agents.kcf") != std::string::npos);
    EXPECT_FALSE(has(slurp(install + "/settings/.app.settings"), "zq2"));
    EXPECT_EQ(everything(), "");
    // The folder kc lies beside the appliance's folder and outside the install, where everything()
    // does not look, so it is searched separately.
    EXPECT_EQ(shell("grep -rl --binary-files=text 'Sesame#42' " + q(dir.file("kc")) + " ; true"), "");
    // A refused entry stores nothing.
    ran refused = admin({"keycoffer", "-set", "-d=zq3", "-u=u3", "-s=/su3"}, "\n\n\n");
    // Three empty lines use up the three attempts, and the command must end before it writes
    // anything.
    EXPECT_EQ(refused.status, 255) << refused.out;
    EXPECT_TRUE(has(refused.out,
                    "Error occured during execution of Keycoffer set command: Invalid password was "
                    "provided.\n"))
        << refused.out;
    EXPECT_FALSE(has(slurp(install + "/settings/.app.settings"), "zq3"));
}

TEST_F(keladmin, SyncBringsBackALostLocalRecordFile)
{
    backup();
    backup();
    std::string host = shell("hostname");
    host.pop_back();
    std::string remote = appliance + "/zq1/su1/" + host + "/fwdb.rec";
    ASSERT_EQ(rows(remote), 2);
    ASSERT_EQ(unlink(localRecordFile().c_str()), 0);
    ran r = admin({"sync", "-d=zq1", "-u=backup", "-s=/su1", "-p"}, "right\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Sync successful.\n")) << r.out;
    EXPECT_EQ(rows(localRecordFile()), 2);
    // The ids are compared and not the bytes of the files, as two databases with the same rows may
    // differ in their layout.
    EXPECT_EQ(
        shell("sqlite3 " + q(localRecordFile()) + " 'SELECT transactionID FROM tbl_backups ORDER BY 1'"),
        shell("sqlite3 " + q(remote) + " 'SELECT transactionID FROM tbl_backups ORDER BY 1'"));

    // The remote copy lost: the local rows go back.
    ASSERT_EQ(unlink(remote.c_str()), 0);
    r = admin({"sync", "-d=zq1", "-u=backup", "-s=/su1", "-p"}, "right\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(rows(remote), 2);

    // Both there with different rows: the data target's copy lacks the newest backup.
    shell("cp " + q(remote) + " " + q(dir.file("older.rec")));
    backup();
    ASSERT_EQ(rows(localRecordFile()), 3);
    shell("cp " + q(dir.file("older.rec")) + " " + q(remote));
    ASSERT_EQ(rows(remote), 2);
    r = admin({"sync", "-d=zq1", "-u=backup", "-s=/su1", "-p"}, "right\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(rows(remote), 3);
    EXPECT_EQ(rows(localRecordFile()), 3);

    // A data-target copy that is no catalogue: the sync fails, says why and leaves both files as they were.
    shell("cp " + q(remote) + " " + q(dir.file("whole.rec")));
    std::ofstream(remote, std::ios::trunc) << "not a catalogue";
    r = admin({"sync", "-d=zq1", "-u=backup", "-s=/su1", "-p"}, "right\n");
    // Compare this with the lost file above: a missing copy is replaced, but one that cannot be
    // read as a catalogue is never overwritten.
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(
        has(r.out, "Sync failed due to error: Unable to get local and remote record files sync status.\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Sync successful.")) << r.out;
    EXPECT_EQ(slurp(remote), "not a catalogue");
    EXPECT_EQ(rows(localRecordFile()), 3);
    // The good copy is put back so that the refusals below can come only from the password.
    shell("cp " + q(dir.file("whole.rec")) + " " + q(remote));

    // A wrong password: the connection's message and status 255.
    r = admin({"sync", "-d=zq1", "-u=backup", "-s=/su1", "-p"}, "wrong\n");
    // The connection is refused before any record file is compared.
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(
        has(r.out, "Error creating connection to Veltrane ZQ system. Make sure device path is correct.\n"))
        << r.out;
    // An empty entry three times.
    r = admin({"sync", "-d=zq1", "-u=backup", "-s=/su1", "-p"}, "\n\n\n");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(has(r.out, "Invalid password was provided.\n")) << r.out;
}

TEST_F(keladmin, CleanMetarecRunsTheRecordCacheExpiry)
{
    std::string cache;
    record_cache_folder(cache);
    opt.folder("quenapps/fileward/tmp/cache01");
    // A folder of no kept file system goes; a plain file in the cache stays; nothing without -metarec.
    std::string gone = cache + "/0000000000000000000000000000000000000000";
    shell("mkdir -p " + q(gone) + " && touch " + q(gone + "/x.rec") + " " + q(cache + "/plain"));
    // Without -metarec only the usage is printed. The folder must still be there afterwards, which
    // proves that its removal below is the work of the option.
    EXPECT_EQ(admin({"clean", "now"}).status, 0);
    EXPECT_EQ(access(gone.c_str(), F_OK), 0);
    ran r = admin({"clean", "-metarec"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(access(gone.c_str(), F_OK), 0);
    // The expiry deals with the folders of the cache and leaves a file lying directly in it alone.
    EXPECT_EQ(access((cache + "/plain").c_str(), F_OK), 0);

    // Ages against the expiry key, on a file system this host keeps (when it has one).
    std::vector<std::string> kept = list_local_filesystem_hashes();
    // The ages can be tried only in a folder named after a file system the program recognises. On
    // a host with none, the test ends here with the checks above.
    if (kept.empty()) return;
    std::string folder = cache + "/" + kept.front();
    std::string config = install + "/settings/.kelsave.filewardconfig";
    // A record is kept while it is younger than the limit: 10 days against 15 stays and 20 goes,
    // and 3 days goes against 2 and stays against 5.
    struct {
        const char *setting; // null: no settings file (15 days)
        const char *age;
        bool stays;
    } cases[] = {
        {nullptr, "10 days ago", true},
        {nullptr, "20 days ago", false},
        {"--metarec-expiry-days=2\n", "3 days ago", false},
        {"--metarec-expiry-days=5\n", "3 days ago", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.age);
        // Removes the previous case's setting, so that a null setting really means no file.
        unlink(config.c_str());
        if (c.setting != nullptr) std::ofstream(config) << c.setting;
        // The folder may be gone after a case that expired its record, so it is made again. touch
        // sets the file's time into the past and also resets a file that an earlier case kept.
        shell("mkdir -p " + q(folder) + " && touch -d " + q(c.age) + " " + q(folder + "/s.rec"));
        EXPECT_EQ(admin({"clean", "-metarec"}).status, 0);
        EXPECT_EQ(access((folder + "/s.rec").c_str(), F_OK) == 0, c.stays);
    }
}

TEST_F(keladmin, AStoredCredentialRestoresWithoutAPassword)
{
    std::string id = backup();
    // A restore needs the id, so there is no point in going on without one.
    ASSERT_FALSE(id.empty());
    ran set = admin({"keycoffer", "-set", "-d=zq1", "-u=backup", "-s=/su1"}, "right\nright\n");
    ASSERT_EQ(set.status, 0) << set.out;
    std::string fresh = dir.file("fresh");
    ran r = recover(id, fresh);
    ASSERT_EQ(r.status, 0) << r.out;
    // The restore puts the tree somewhere below the target folder. The folder that holds a.txt is
    // its top, and find prints it without a newline.
    std::string restored = shell("find " + q(fresh) + " -name a.txt -printf '%h'");
    ASSERT_FALSE(restored.empty()) << shell("find " + q(fresh));
    // diff ends with status 1 on any difference, which shell turns into a test failure, so no
    // further check is needed.
    shell("diff -r --no-dereference " + q(source) + " " + q(restored));
    // Removed again, the credential no longer serves.
    ASSERT_EQ(admin({"keycoffer", "-remove", "-d=zq1", "-u=backup", "-s=/su1"}, "y\n").status, 0);
    // A fresh target folder is used, so files left from the first restore cannot play a part.
    r = recover(id, dir.file("other"));
    EXPECT_NE(r.status, 0) << r.out;
}

TEST_F(keladmin, EveryOptionOfEveryUsageHasItsEffectOrItsRefusal)
{
    backup();
    std::string host = shell("hostname");
    host.pop_back();
    std::string kc = dir.file("kc");
    // The cases share one install and build on each other, so their order matters. -query must
    // come while no settings file exists, and the set with -l does not create one. The removal is
    // refused with "n", done with "y", and then fails because nothing is left. shown is a string
    // here, since some of the expected texts include the source folder.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> typed; // answers at the terminal's prompts
        int status;
        std::string shown;
    } cases[] = {
        // keladmin's own usage, in every spelling of help.
        {{"--help"}, {}, 0, "usage: keladmin [options] \n  backup:"},
        {{"-help"}, {}, 0, "  clean:     Remove stale"},
        {{"-h"}, {}, 0, "  sync:      Perform record file sync"},
        {{"frobnicate"}, {}, 255, "Unknown keladmin command 'frobnicate'.\nusage: keladmin [options]"},
        // backup: query -help, -local, -v, -t; -remote with -d -u -s -p -c -f.
        {{"backup", "--help"}, {}, 0, "usage: keladmin backup [options] \n"},
        {{"backup", "query", "--help"}, {}, 0, "usage: keladmin backup [options] \n"},
        {{"backup", "query", "-local"}, {}, 0, "Listing backup details for all assets."},
        {{"backup", "query", "-local", "-v=" + source},
         {},
         0,
         "Querying the backup list for '" + source + "'"},
        {{"backup", "query", "-local", "-t=2h"},
         {},
         0,
         "Querying the backups started in the last 2 hour(s)\n"},
        {{"backup", "query", "-local", "-t=2y"}, {}, 255, "Invalid duration time format for parameter time"},
        {{"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1", "-p"}, {"right"}, 0, source},
        {{"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=/su1", "-p"}, {"right"}, 0, source},
        {{"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1", "-c=elsewhere", "-p"},
         {"right"},
         0,
         "Record file '/su1/elsewhere/fwdb.rec' does not exist."},
        {{"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1", "-p"},
         {"wrong"},
         255,
         "Error occurred in initializing  zq connection."},
        {{"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1"},
         {},
         255,
         "Error retrieving password from keycoffer"},
        // keycoffer: -help, -set, -remove, -query, -d -u -s, -l.
        {{"keycoffer", "--help"}, {}, 0, "usage: keladmin keycoffer [options] \n"},
        {{"keycoffer", "-query"}, {}, 255, ".app.settings file does not exist."},
        {{"keycoffer", "-set", "-d=zq1", "-u=backup", "-s=su1", "-l=" + kc},
         {"right", "right"},
         0,
         "Device host 'zq1' for Quoralink user 'backup' has been added in the keycoffer.\n"},
        {{"keycoffer", "-set", "-d=zq1", "-u=backup", "-s=su1"},
         {"a", "b", "a", "c", "a", "d"},
         255,
         "Invalid password was provided."},
        {{"keycoffer", "-remove", "-d=zq1", "-u=backup", "-s=/su1", "-l=" + kc},
         {"n"},
         255,
         "was not provided."},
        {{"keycoffer", "-remove", "-d=zq1", "-u=backup", "-s=/su1", "-l=" + kc},
         {"y"},
         0,
         "has been removed from the keycoffer.\n"},
        // Removed already: neither store holds it, and the command says so with its status.
        {{"keycoffer", "-remove", "-d=zq1", "-u=backup", "-s=/su1", "-l=" + kc},
         {"y"},
         255,
         "Error occured during execution of Keycoffer remove command: Unregister operation failed for the "
         "keycoffer.\n"},
        {{"keycoffer", "-set", "-d=zq1", "-u=backup"},
         {},
         255,
         "Invalid parameter added in keycoffer admin command"},
        // sync: -help, -d -u -s, -p, -c, -l, -f.
        {{"sync", "--help"}, {}, 0, "Example: keladmin sync -d=x.x.x.x -u=username -s=/dev_path\n"},
        {{"sync", "-d=zq1", "-u=backup", "-s=su1", "-p"}, {"right"}, 0, "Sync successful.\n"},
        {{"sync", "-d=zq1", "-u=backup", "-s=su1", "-p"},
         {"wrong"},
         255,
         "Error creating connection to Veltrane ZQ system."},
        {{"sync", "-d=zq1", "-u=backup", "-s=su1", "-l=" + kc},
         {},
         255,
         "Error occurred in retrieving password from the keycoffer."},
        // clean: -help, -metarec.
        {{"clean", "--help"}, {}, 0, "usage: keladmin clean [options] \n  clean -metarec:"},
        {{"clean", "-metarec"}, {}, 0, ""},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        std::string before = state();
        ran r = admin_tty(c.args, c.typed);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has(r.out, c.shown)) << r.out;
        // Holds for the refused cases too: each option the usages name must be known to the
        // parser, so a refusal has to come from its value or its context.
        EXPECT_FALSE(has(r.out, "unrecognised option")) << r.out;
        // A password typed at the terminal is never shown.
        for (const std::string &t : c.typed)
            if (t.size() > 1) {
                // Answers of one letter are passed over, because "y" and "n" are echoed and a
                // single letter could end a line by chance. The longer ones are looked for at the
                // end of a line, where an echoed entry would stand.
                EXPECT_FALSE(has(r.out, t + "\n")) << r.out;
            }
        if (c.status != 0) {
            // Sizes and times are compared too, so even rewriting a file with the same content
            // counts as a change.
            EXPECT_EQ(state(), before) << "a refusal changed files";
        }
    }
    // -l named the store that -set filled.
    EXPECT_TRUE(has(shell("ls " + q(kc)), "agents.kcf"));
}

TEST_F(keladmin, EitherSpellingOfAUnitAndASecondUserOfItAtATerminal)
{
    std::string hash = shell("openssl passwd -6 -salt kpsalt12 other");
    // The hash still has the newline from openssl, which ends this line in the users file. Unlike
    // the first user's line, it names no storage unit.
    std::ofstream(appliance + "/zq1/.zqpstub/users", std::ios::app) << "second:" << hash;
    // Puts a record file on the data target, which the remote queries further down list.
    backup();
    std::string settings = install + "/settings/.app.settings";
    // No warning may appear, as the password is right for this user. The other user gives the same
    // unit with its slash.
    ran first = admin_tty({"keycoffer", "-set", "-d=zq1", "-u=backup", "-s=su1"}, {"right", "right"});
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_FALSE(has(first.out, "Warning")) << first.out;
    ran second = admin_tty({"keycoffer", "-set", "-d=zq1", "-u=second", "-s=/su1"}, {"other", "other"});
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_FALSE(has(second.out, "Warning")) << second.out;
    // One unit, one spelling; a row per user.
    EXPECT_EQ(shell("xmllint --xpath '//credential/devicePath/text()' " + q(settings) + " | paste -sd' '"),
              "/su1 /su1\n");
    ran query = admin_tty({"keycoffer", "-query"});
    EXPECT_TRUE(has(query.out, "zq1             /su1            backup          primary")) << query.out;
    EXPECT_TRUE(has(query.out, "zq1             /su1            second          primary")) << query.out;

    // Removing the second user keeps the first user's row and secret.
    ran removed = admin_tty({"keycoffer", "-remove", "-d=zq1", "-u=second", "-s=su1"}, {"y"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_EQ(shell("xmllint --xpath '//credential/zqUser/text()' " + q(settings)), "backup\n");
    query = admin_tty({"keycoffer", "-query"});
    EXPECT_TRUE(has(query.out, "zq1             /su1            backup          primary")) << query.out;
    EXPECT_FALSE(has(query.out, "second")) << query.out;
    // The stored password serves both spellings, in every sub-command that takes -s.
    for (const char *unit : {"-s=su1", "-s=/su1"}) {
        SCOPED_TRACE(unit);
        // No answers are passed, so the password can only come from the keycoffer, whichever way
        // the unit is written.
        ran remote = admin_tty({"backup", "query", "-remote", "-d=zq1", "-u=backup", unit});
        EXPECT_EQ(remote.status, 0) << remote.out;
        EXPECT_TRUE(has(remote.out, source)) << remote.out;
        ran sync = admin_tty({"sync", "-d=zq1", "-u=backup", unit});
        EXPECT_EQ(sync.status, 0) << sync.out;
        EXPECT_TRUE(has(sync.out, "Sync successful.\n")) << sync.out;
    }
    // Removing the last credential leaves a valid settings file with no credential in it.
    ran gone = admin_tty({"keycoffer", "-remove", "-d=zq1", "-u=backup", "-s=su1"}, {"y"});
    EXPECT_EQ(gone.status, 0) << gone.out;
    EXPECT_EQ(shell("xmllint --xpath 'count(//credential)' " + q(settings)), "0\n");
}

TEST_F(keladmin, APasswordTheApplianceRefusesIsStoredWithAWarning)
{
    ran wrong = admin_tty({"keycoffer", "-set", "-d=zq1", "-u=backup", "-s=su1"}, {"wrong", "wrong"});
    // The status is 0 because storing worked. The failed login is only a warning, printed after
    // the success line.
    EXPECT_EQ(wrong.status, 0) << wrong.out;
    EXPECT_TRUE(has(wrong.out,
                    "has been added in the keycoffer.\nWarning: logging in to 'zq1' as 'backup' with "
                    "this password failed: "))
        << wrong.out;
    EXPECT_TRUE(has(wrong.out,
                    "\nThe password was stored as typed; run keladmin keycoffer -set again with the "
                    "right one.\n"))
        << wrong.out;
    EXPECT_TRUE(has(admin_tty({"keycoffer", "-query"}).out, "zq1             /su1")) << "stored regardless";
    // A second set for the same device, user and unit replaces the stored password, and the login
    // then works without a warning.
    ran right = admin_tty({"keycoffer", "-set", "-d=zq1", "-u=backup", "-s=su1"}, {"right", "right"});
    EXPECT_EQ(right.status, 0) << right.out;
    EXPECT_FALSE(has(right.out, "Warning")) << right.out;
}

TEST_F(keladmin, AKeycofferLibraryItCannotLoadIsNamedBeforeThePasswordIsAskedFor)
{
    // Only the link goes; the library it points to stays for the other tests.
    ASSERT_EQ(unlink((install + "/lib/libKeycoffer.so").c_str()), 0);
    // The answers are there in case the program does ask, so that a prompt at the wrong time shows
    // up as a failed check below and not as a run that hangs.
    ran r = admin_tty({"keycoffer", "-set", "-d=zq1", "-u=backup", "-s=su1"}, {"right", "right"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(has(r.out, "libKeycoffer.so")) << r.out;
    EXPECT_FALSE(has(r.out, "Enter password")) << r.out;
    EXPECT_FALSE(has(r.out, "has been added")) << r.out;
    // SetUp creates this folder empty and no backup has run, so any entry would come from the
    // refused command.
    EXPECT_EQ(shell("ls -A " + q(install + "/settings")), "");
}

TEST_F(keladmin, AnApplianceLibraryItCannotLoadIsNamedWithItsFolder)
{
    ASSERT_EQ(unlink((install + "/lib/libQuoralink.so").c_str()), 0);
    ran r = admin_tty({"backup", "query", "-remote", "-d=zq1", "-u=backup", "-s=su1", "-p"}, {"right"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(has(r.out, "Loading the library 'libQuoralink.so' failed")) << r.out;
    // The message has to name the folder that was searched, so that a user can tell where the
    // library is expected.
    EXPECT_TRUE(has(r.out, "and the installation's library folder '" + install + "/lib' holds none"))
        << r.out;
    EXPECT_FALSE(has(r.out, "release notes")) << r.out;
}
