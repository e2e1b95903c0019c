// The debug command file applied on SIGUSR2 (a table of assignments and what
// they set and report), the roll-over of a log at open with its ".lck" file
// held by a second process, the removal of old dated versions, and the
// copy-and-truncate driven by size and by an injected clock.
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>

namespace
{

void write_file(const std::string &path, const std::string &text)
{
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

// Reads in binary mode, so sizes compare byte for byte. A file that cannot be opened reads as "",
// just like an empty one.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the handler on one command file and returns what it wrote to standard error.
std::string apply(const kptest::tempdir &dir, const std::string &text)
{
    // The handler receives nothing but the signal number, so the path of the command file has to
    // reach it through this global.
    kp_strlcpy(Dbgcmdpath, dir.file("kpdbg.tmp").c_str(), sizeof Dbgcmdpath);
    write_file(Dbgcmdpath, text);
    kptest::fdcapture err(2, dir.file("stderr"));
    // Called directly as a function, so all its effects are in place when it returns and no signal
    // delivery is involved.
    ondbgintr(SIGUSR2);
    return err.finish();
}

TEST(DebugCommandFile, AssignmentsSetAndReport)
{
    struct row {
        const char *text;
        int *target;
        // The variable is set to before, and must hold after once the file is applied. The report
        // shows the requested value, not the stored one: Debug=20 is reported as 20 but stored as
        // 15, and JukeboxThrottle=-4 is reported as -4 but stored as 0. Trace takes a list of bit
        // numbers counted from 1, so "1,3" gives 1 + 4 = 5.
        int before, after;
        const char *report; // tail of the reported change, or null for none
    } rows[] = {
        {"Debug=20\n", &Debug, 0, 15, " Changing Debug level from 0 to 20 0\n"},
        {"Debug=0x10\n", &Debug, 0, 15, "from 0 to 16 0\n"},
        {"Debug=-1\n", &Debug, 3, -1, " Changing Debug level from 3 to -1 0\n"},
        {"  debug = 0b101\n", &Debug, 0, 5, "from 0 to 5 0\n"},
        {"Debug=0o17\n", &Debug, 0, 15, "from 0 to 15 0\n"},
        {"Trace=1,3\n", &KpTrace, 0, 5, " Changing Trace level from 0 to 5 0\n"},
        {"Trace=33\n", &KpTrace, 0, 1, "to 1 0\n"},
        {"MsgID\n", &MsgForceId, 1, 0, "msgID print state from 1 to 0 0\n"},
        {"MsgID=7\n", &MsgForceId, 0, 1, "msgID print state from 0 to 7 0\n"},
        {"JukeboxThrottle=-4\n", &JukeboxThrottle, 2, 0, "Jukebox Throttle from 2 to -4 0\n"},
        {"DriveStealExclusion=-1\n", &DriveStealExclusion, 5, 30, "Drive Steal Exclusion from 5 to -1 0\n"},
        {"PatchDebug=9\n", &PatchDebug, 4, 9, "Patch Debug from 4 to 9 0\n"},
        {"FlushDnsCache=0\n", &FlushDnsCache, 0, 1, "FlushDnsCache from 0 to 1 0\n"},
        {"Vflag=3\n", &Vflag, 0, 3, "Vflag level from 0 to 3 0\n"},
        {"Nonsense=3\n", &Vflag, 0, 0, nullptr},
    };
    kptest::tempdir dir;
    for (const row &r : rows) {
        *r.target = r.before;
        std::string err = apply(dir, r.text);
        EXPECT_EQ(*r.target, r.after) << r.text;
        if (r.report == nullptr) {
            EXPECT_EQ(err, "") << r.text;
        } else {
            // Guards the subtraction below: with a shorter text the unsigned difference would wrap
            // and substr would throw.
            ASSERT_GE(err.size(), strlen(r.report)) << r.text;
            // Just the tail is compared, because other text stands in front of the change.
            EXPECT_EQ(err.substr(err.size() - strlen(r.report)), r.report) << r.text;
            // The byte count in front of the change text is its length.
            size_t changing = err.find(" Changing");
            // Searching backwards from just before " Changing" finds the blank ahead of the byte
            // count, and atoi then stops at the blank behind it.
            size_t count_at = err.rfind(' ', changing - 1);
            int count = atoi(err.c_str() + count_at + 1);
            // The count runs from the blank before "Changing" up to the closing " 0\n". For
            // Debug=20 the text from there on has 37 bytes, less 3 makes 34.
            EXPECT_EQ((size_t)count, err.size() - changing - strlen(" 0\n")) << r.text;
        }
        // Holds for the unknown name as well: a file is removed even if nothing in it was applied.
        EXPECT_NE(access(Dbgcmdpath, F_OK), 0) << "the command file is consumed";
    }
    // These are process-wide variables, so they are put back for the tests that follow;
    // DriveStealExclusion goes to 30, the value it also takes for a negative setting.
    Debug = 0;
    KpTrace = 0;
    MsgForceId = 0;
    DriveStealExclusion = 30;
    JukeboxThrottle = PatchDebug = FlushDnsCache = Vflag = 0;
}

TEST(DebugCommandFile, InvalidValuesChangeNothing)
{
    kptest::tempdir dir;
    Debug = 2;
    // Without a final newline the last byte is dropped, leaving "Debug=".
    EXPECT_EQ(apply(dir, "Debug=5"), " is an invalid value for Debug\n");
    EXPECT_EQ(Debug, 2);
    KpTrace = 4;
    // One bad element rejects the whole list: the valid 1 in front of it is not applied either,
    // and the trace level stays 4.
    EXPECT_EQ(apply(dir, "Trace=1,x\n"), "1,x is an invalid value for Trace\n");
    EXPECT_EQ(KpTrace, 4);
    EXPECT_EQ(apply(dir, "Debug=zz\n"), "zz is an invalid value for Debug\n");
    EXPECT_EQ(Debug, 2);
    Debug = 0;
    KpTrace = 0;
}

TEST(DebugCommandFile, MissingFileAndOtherSignalsAreIgnored)
{
    kptest::tempdir dir;
    kp_strlcpy(Dbgcmdpath, dir.file("absent").c_str(), sizeof Dbgcmdpath);
    // With no command file the handler must simply return.
    ondbgintr(SIGUSR2);
    kp_strlcpy(Dbgcmdpath, dir.file("kpdbg.tmp").c_str(), sizeof Dbgcmdpath);
    write_file(Dbgcmdpath, "Debug=3\n");
    // A valid file is present this time, but the signal is a different one, so the file must be
    // neither applied nor removed.
    ondbgintr(SIGUSR1);
    // Relies on the earlier tests having set Debug back to 0.
    EXPECT_EQ(Debug, 0);
    EXPECT_EQ(access(Dbgcmdpath, F_OK), 0);
}

TEST(DebugCommandFile, SignalReachesTheInstalledHandler)
{
    kptest::tempdir dir;
    regevent_setup();
    struct sigaction now;
    // A null new action makes this a pure query of what regevent_setup installed.
    sigaction(SIGUSR2, nullptr, &now);
    // Has to be an ASSERT: if no handler were installed, the raise below would end the whole test
    // process, which is the default action of SIGUSR2.
    ASSERT_EQ(now.sa_handler, ondbgintr);
    // Signals in the mask are held back while the handler runs, so a termination request cannot
    // interrupt it halfway.
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGTERM));
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGXCPU));
    kp_strlcpy(Dbgcmdpath, dir.file("kpdbg.tmp").c_str(), sizeof Dbgcmdpath);
    write_file(Dbgcmdpath, "PatchDebug=12\n");
    {
        // The inner block limits the capture to the signal, so that it is over before the checks.
        kptest::fdcapture err(2, dir.file("stderr"));
        // raise returns after the handler has run in this thread, so the result can be checked
        // without waiting.
        raise(SIGUSR2);
    }
    EXPECT_EQ(PatchDebug, 12);
    PatchDebug = 0;
}

TEST(DebugCheck, ReturnsAtOnceWhenNotAsked)
{
    Debug_me = 0;
    Force_debug = 0;
    // With both request flags at 0 the call returns 0 without waiting for anything.
    EXPECT_EQ(debug_check("/opt/bin/kelsave.exe"), 0);
}

// Names in a folder, sorted.
std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> out;
    DIR *d = opendir(folder.c_str());
    // Names starting with a dot are skipped, which drops "." and ".." so that callers can compare
    // whole lists.
    for (struct dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    // readdir gives no particular order, and callers compare the result with fixed lists.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(LogRollover, BigLogMovesToDatedNameAndOldVersionsGo)
{
    kptest::tempdir dir;
    write_file(dir.file("a.raw"), std::string(3 << 20, 'x'));
    // Six old versions and the new copy make seven. With four to keep, the three oldest must go:
    // both from 200101 and the one from 210101.
    const char *old[] = {"a_200101_000000.raw", "a_200101_000001.raw", "a_210101_120000.raw",
                         "a_220101_120000.raw", "a_230101_120000.raw", "a_240101_120000.raw"};
    for (const char *n : old)
        write_file(dir.file(n), "old\n");
    // Neither this name nor the one with another extension is a dated version of a.raw, so they
    // must survive and must not count towards the four.
    write_file(dir.file("a_x.raw"), "not a version\n");
    write_file(dir.file("a_200101_000000.log"), "other extension\n");

    // The limit is in bytes: the log has 3 MiB against 2 MiB allowed. The last argument is the
    // number of dated versions to keep, including the new one.
    EXPECT_EQ(check_log_file(dir.path().c_str(), "a.raw", 2 << 20, 4), 1);
    std::vector<std::string> names = names_in(dir.path());
    EXPECT_EQ(std::count(names.begin(), names.end(), "a.raw"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a_200101_000000.raw"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a_200101_000001.raw"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a_210101_120000.raw"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a_220101_120000.raw"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a_x.raw"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a_200101_000000.log"), 1);
    // The new dated copy holds the log and is one of the four kept.
    int dated = 0;
    for (const std::string &n : names) {
        // The digits have a fixed width, so comparing names as strings also orders them by time; a
        // copy made now sorts after the newest of the old ones.
        if (n.size() == strlen("a_YYMMDD_HHMMSS.raw") && n[0] == 'a' && n[1] == '_' &&
            n > "a_240101_120000.raw") {
            EXPECT_EQ(read_file(dir.file(n)).size(), 3u << 20);
            dated++;
        }
    }
    EXPECT_EQ(dated, 1);
    // The lock file stays for the next process.
    EXPECT_EQ(access(dir.file("a.lck").c_str(), F_OK), 0);
}

TEST(LogRollover, SmallOrMissingLogIsLeft)
{
    kptest::tempdir dir;
    write_file(dir.file("a.raw"), "small\n");
    EXPECT_EQ(check_log_file(dir.path().c_str(), "a.raw", 1024, 4), 1);
    // A log that does not exist counts as nothing to do and gives 1, even with a limit of 0. A
    // null folder, by contrast, gives 0.
    EXPECT_EQ(check_log_file(dir.path().c_str(), "b.raw", 0, 4), 1);
    EXPECT_EQ(check_log_file(nullptr, "a.raw", 0, 4), 0);
    // When nothing was rolled over no lock file is left behind, unlike after a real rollover.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.raw"});
}

TEST(LogRollover, LockHeldByAnotherProcessLeavesLogAndLockFile)
{
    kptest::tempdir dir;
    write_file(dir.file("a.raw"), std::string(4096, 'x'));
    std::string lck = dir.file("a.lck");
    // The first pipe tells the parent that the lock is held, the second tells the child that it
    // may exit.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // A second process is needed because fcntl record locks belong to a process and never conflict
    // within the same one.
    pid_t child = fork();
    if (child == 0) {
        int fd = open(lck.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        // Locks just the first byte; the zeroed l_whence and l_start place it at the start of the
        // file.
        fl.l_len = 1;
        fcntl(fd, F_SETLKW, &fl);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        // _exit skips exit handlers and destructors, so the child neither finishes the test run
        // nor removes the parent's folder. Its end also releases the lock.
        _exit(0);
    }
    char c;
    // Blocks until the child holds the lock; without this the check below could run first and roll
    // the log over.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Returns 0 when the lock cannot be had, and the log must be left untouched.
    EXPECT_EQ(check_log_file(dir.path().c_str(), "a.raw", 100, 4), 0);
    EXPECT_EQ(read_file(dir.file("a.raw")).size(), 4096u);
    EXPECT_EQ(access(lck.c_str(), F_OK), 0) << "a lock another process holds is never deleted";
    (void)!write(done[1], &c, 1);
    int status;
    // Waiting for the child makes sure its lock is gone before the second attempt, which must then
    // succeed.
    waitpid(child, &status, 0);
    EXPECT_EQ(check_log_file(dir.path().c_str(), "a.raw", 100, 4), 1);
    EXPECT_NE(access(dir.file("a.raw").c_str(), F_OK), 0);
}

TEST(LogRollover, DatedNameStepsPastExistingNames)
{
    kptest::tempdir dir;
    time_t t = 1700000039; // seconds 59 in every time zone with whole-minute offsets
    struct tm tm;
    localtime_r(&t, &tm);
    char first[64];
    // Builds the expected name as YYMMDD_HHMMSS in local time. In UTC this time is 2023-11-14
    // 22:13:59, which gives a_231114_221359.raw.
    snprintf(first, sizeof first, "a_%06d_%06d.raw",
             (tm.tm_year % 100) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday,
             tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec);
    char out[KP_PATH_BUFSIZE];
    ASSERT_EQ(kp_log_dated_name(dir.path().c_str(), "a.raw", t, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir.file(first));
    // Takes the first name, so the same call with the same time has to find another one. In UTC
    // that is a_231114_221400.raw.
    write_file(out, "");
    ASSERT_EQ(kp_log_dated_name(dir.path().c_str(), "a.raw", t, out, sizeof out), 0);
    std::string next = out;
    EXPECT_EQ(next.substr(next.size() - 6), "00.raw") << "after second 59 comes the next minute";
    EXPECT_NE(next, dir.file(first));
    // A log name without an extension has no dot to put the date in front of, so it is refused.
    EXPECT_EQ(kp_log_dated_name(dir.path().c_str(), "nodot", t, out, sizeof out), -1);
}

// Log-details query of the tests: 1 MiB limit, 2 versions, a rendered log and a time of day.
std::string query_rendered;
// Both strings are globals because the query hook is a plain function and cannot capture anything
// from a test. Empty means that the hook leaves the matching output alone.
std::string query_time;
errinfo *test_query(const char *, const char *, int *size_mb, int *versions, char **rendered, int *by_size,
                    char **when)
{
    *size_mb = 1;
    *versions = 2;
    *by_size = 1;
    // A heap copy is handed out, so the receiver does not depend on the lifetime of the global.
    if (!query_rendered.empty()) *rendered = strdup(query_rendered.c_str());
    if (!query_time.empty()) *when = strdup(query_time.c_str());
    return nullptr;
}

// The time that the injected clock reports. Tests move it by hand, so no test has to wait for a
// time of day.
time64_t fake_now = 0;
time64_t fake_clock(void)
{
    return fake_now;
}

class CopyTruncate : public ::testing::Test
{
  protected:
    void SetUp() override { setlog_dtls_query_func(test_query); }
    void TearDown() override
    {
        // The hook and the clock are process-wide, so they are removed after each test, also after
        // one that failed.
        setlog_dtls_query_func(nullptr);
        kp_rollover_set_clock(nullptr);
        query_rendered.clear();
        query_time.clear();
        kp_atexit_enable();
    }
    // googletest creates a new fixture object for each test, so every test starts with an empty
    // folder.
    kptest::tempdir dir;
};

// The dated copies of base in the test's folder.
std::vector<std::string> copies_of(const std::string &folder, const std::string &stem)
{
    std::vector<std::string> out;
    // The underscore after the stem leaves out daemon.raw and daemon.log themselves but matches
    // the dated copies of both.
    for (const std::string &n : names_in(folder))
        if (n.compare(0, stem.size() + 1, stem + "_") == 0) out.push_back(n);
    return out;
}

TEST_F(CopyTruncate, SizeOverLimitCopiesAndEmptiesKeepingThePartialLine)
{
    std::string log = dir.file("daemon.raw");
    std::string body;
    // Each line has 16 bytes, so the loop stops at exactly 259 blocks of 4096, three more than the
    // 1 MiB limit. The text added afterwards is then alone in the last block.
    while (body.size() < (1u << 20) + 3 * 4096)
        body += "line of the log\n"; // whole blocks
    body += "x\ny";                  // last block ends with a partial line
    write_file(log, body);
    kptest::fdcapture err(2, dir.file("stderr"));
    // With 0 as the last argument the work is done in this process, and 0 means that the log was
    // rolled over.
    EXPECT_EQ(monitor_daemon_raw(log.c_str(), "owner", 0), 0);
    std::string said = err.finish();
    EXPECT_NE(said.find("has been truncated"), std::string::npos) << said;

    std::vector<std::string> copies = copies_of(dir.path(), "daemon");
    ASSERT_EQ(copies.size(), 1u);
    std::string copy = read_file(dir.file(copies[0]));
    EXPECT_EQ(copy, body.substr(0, body.size() - 1)) << "the copy ends with x and its newline";
    // The unfinished last line stays in the log, so what the writer appends next still completes
    // it, and the copy does not contain it.
    EXPECT_EQ(read_file(log), "y");
}

TEST_F(CopyTruncate, WithinLimitDoesNothing)
{
    std::string log = dir.file("daemon.raw");
    write_file(log, "short\n");
    // -1 means that no rollover was due; the file has 6 bytes against a limit of 1 MiB.
    EXPECT_EQ(monitor_daemon_raw(log.c_str(), nullptr, 0), -1);
    EXPECT_EQ(read_file(log), "short\n");
}

TEST_F(CopyTruncate, RenderedLogFollowsAndSpawnedChildDoesTheWork)
{
    std::string log = dir.file("daemon.raw");
    std::string rendered = dir.file("daemon.log");
    // One byte over the limit is enough. The file consists of newlines alone, so no partial line
    // is carried over and the log ends up empty.
    write_file(log, std::string((1 << 20) + 1, '\n'));
    write_file(rendered, "rendered line\n");
    query_rendered = rendered;
    kptest::fdcapture err(2, dir.file("stderr"));
    // With 1 as the last argument a child process does the work, and its pid is returned for the
    // caller to wait on.
    pid_t pid = monitor_daemon_raw(log.c_str(), nullptr, 1);
    ASSERT_GT(pid, 0);
    int status = -1;
    // The files may be examined after the child has ended, not earlier.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    err.finish();
    EXPECT_EQ(read_file(log), "");
    // The rendered log is far below the limit itself; it is copied and emptied because the raw log
    // was.
    EXPECT_EQ(read_file(rendered), "");
    // One copy belongs to the raw log and one to the rendered log, both with the same stem.
    ASSERT_EQ(copies_of(dir.path(), "daemon").size(), 2u);
}

TEST_F(CopyTruncate, TimeOfDayRollsOverOnceTheClockPassesIt)
{
    std::string log = dir.file("daemon.raw");
    // Four bytes are far below the size limit, so any rollover here comes from the time of day.
    write_file(log, "a\nb\n");
    query_time = "03:30";
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 5;
    tm.tm_mday = 10;
    tm.tm_hour = 2;
    // -1 lets mktime work out whether daylight saving applies, so that 02:00 is local time in any
    // zone.
    tm.tm_isdst = -1;
    fake_now = mktime(&tm); // 02:00 local
    kp_rollover_set_clock(fake_clock);
    kptest::fdcapture err(2, dir.file("stderr"));
    // The first check only sets the next time (03:30 today).
    EXPECT_EQ(monitor_daemon_raw(log.c_str(), nullptr, 0), -1);
    fake_now += 3600; // 03:00: not yet
    // 03:00 is still before 03:30, so nothing happens yet.
    EXPECT_EQ(monitor_daemon_raw(log.c_str(), nullptr, 0), -1);
    fake_now += 3600; // 04:00: past the time
    // The check need not hit 03:30 exactly: the first one after that time does the rollover.
    EXPECT_EQ(monitor_daemon_raw(log.c_str(), nullptr, 0), 0);
    err.finish();
    // The last line is kept in the log although it ends with a newline, and the copy below holds
    // it as well.
    EXPECT_EQ(read_file(log), "b\n");
    ASSERT_EQ(copies_of(dir.path(), "daemon").size(), 1u);
    EXPECT_EQ(read_file(dir.file(copies_of(dir.path(), "daemon")[0])), "a\nb\n");
    fake_now += 3600; // next time is tomorrow 03:30
    // At 05:00 nothing is due: the rollover moved the next time on by a day, so it does not repeat
    // at every later check.
    EXPECT_EQ(monitor_daemon_raw(log.c_str(), nullptr, 0), -1);
}

} // namespace
