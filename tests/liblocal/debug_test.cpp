// Debug output: the level guard, debug lines in the process and thread
// debug files or on standard error, the printing helpers and preflen.
#include "liblocal/debug.h"

#include <ctype.h>
#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>

#include "tests/support/fdcapture.h"
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kpinit.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

namespace {

using kptest::slurp;

// Matches text against a pattern in which <T> is a log time stamp, <L> a
// local time, <N> a number, <W> a word (no blank or newline) and <*> any
// run of bytes; everything else stands for itself.
bool matches(const std::string &text, const std::string &pattern, size_t t = 0, size_t p = 0)
{
    // compare stops at the end of the pattern, so a lone "<" near the end is simply no token. Both
    // lambdas capture t and p by reference and so see the positions the loop has reached.
    auto token = [&](const char *name) { return pattern.compare(p, 3, name) == 0; };
    // Checks a fixed-width form at t, then leaves everything after it to a recursive call. Its
    // result therefore answers for the whole remainder, and the callers return it directly.
    auto shape = [&](const char *form) {  // 'd' stands for a digit
        size_t n = strlen(form);
        if (t + n > text.size()) return false;
        for (size_t i = 0; i < n; i++)
            if (form[i] == 'd' ? !isdigit((unsigned char)text[t + i]) : text[t + i] != form[i]) return false;
        return matches(text, pattern, t + n, p + 3);
    };
    while (p < pattern.size()) {
        if (token("<T>")) return shape("dddd-dd-ddTdd:dd:dd.dddZ");
        if (token("<L>")) return shape("dd/dd/dd dd:dd:dd");
        if (token("<N>") || token("<W>") || token("<*>")) {
            char kind = pattern[p + 1];
            // Tries runs of one byte and up, shortest first, and goes on whenever the rest does
            // not match. For "<N>5" against "125", the run "1" leaves "25" and fails, then "12"
            // leaves "5" and matches.
            for (size_t e = t + 1; e <= text.size(); e++) {
                char c = text[e - 1];
                // A minus sign counts as part of a number only as its first character.
                bool ok = kind == '*' || (kind == 'N' ? isdigit((unsigned char)c) || (c == '-' && e == t + 1)
                                                      : c != ' ' && c != '\n');
                if (!ok) break;
                if (matches(text, pattern, e, p + 3)) return true;
            }
            // Only <*> may stand for nothing; a number or word needs at least one byte.
            return kind == '*' && matches(text, pattern, t, p + 3);
        }
        if (t >= text.size() || text[t] != pattern[p]) return false;
        t++;
        p++;
    }
    // The text must be used up as well, so an extra line at its end is a mismatch.
    return t == text.size();
}

using capture = kptest::fdcapture;

class DebugOutput : public ::testing::Test {
protected:
    // The expected lines show only "kptool": the directory part is dropped from the name.
    void SetUp() override { kp_set_progname("/usr/sbin/kptool"); }
    // Files, levels and stamp switches outlive a test, so each is put back for the next one. This
    // runs before the dir member is destroyed, so the debug files are closed before their
    // directory goes.
    void TearDown() override
    {
        dfclose();
        dfclose_at_thread_level();
        Debug = 0;
        KpTrace = 0;
        set_timestamps_dprintf(1);
        print_timestamps(0);
    }
    kptest::tempdir dir;
};

TEST_F(DebugOutput, GuardTakesLevelOrTraceBit)
{
    // Debug is a threshold: 5 lets level 5 through but not 6. KpTrace is a bit set in which level
    // n owns the bit 1 << (n - 1): 4 turns on level 3 alone, and 0x100 level 9. Either one is
    // enough.
    struct {
        int debug, trace, level;
        bool on;
    } cases[] = {
        {0, 4, 3, true},  {0, 4, 2, false}, {0, 4, 4, false}, {0, 0x100, 9, true},
        {5, 0, 5, true},  {5, 0, 6, false}, {-1, 1, 1, true}, {0, 0, 1, false},
    };
    for (const auto &c : cases) {
        Debug = c.debug;
        KpTrace = c.trace;
        EXPECT_EQ(KP_DEBUG_ON(c.level), c.on) << c.debug << " " << c.trace << " " << c.level;
    }
    EXPECT_EQ(*liblvars_set_debug(7), 7);
    EXPECT_EQ(Debug, 7);
}

TEST_F(DebugOutput, LineWithoutDebugFileGoesToStandardErrorWithTheMessageStamp)
{
    capture err(2, dir.file("err"));
    debugprintf("hello %1$s %1$s\n", "x");
    // A null format must write nothing, since the match below allows for exactly one line. That
    // line also carries no program name, unlike lines in a debug file.
    debugprintf(nullptr);
    EXPECT_TRUE(matches(err.finish(), "<T> hello x x\n"));
}

TEST_F(DebugOutput, TheDebugFileIsItsOwnersAloneWhateverTheUmask)
{
    // With the umask cleared, the file shows the mode the library itself asked for. A umask of 077
    // would make a file created with 0644 look private too.
    mode_t was = umask(0);
    struct {
        const char *name;
        void (*open)(const char *);
        void (*close)();
    } rows[] = {{"process.log", dfopen, dfclose},
                {"thread.log", dfopen_at_thread_level, dfclose_at_thread_level}};
    for (const auto &r : rows) {
        std::string path = dir.file(r.name);
        r.open(path.c_str());
        debugprintf("a line\n");
        r.close();
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << r.name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << r.name;
    }
    umask(was);
}

TEST_F(DebugOutput, LineLayoutFollowsTheSwitchesAndTraceId)
{
    std::string path = dir.file("debug.log");
    dfopen(path.c_str());
    ASSERT_NE(dfopen_filehndl(), nullptr);
    debugprintf("plain\n");
    msg_set_traceid("T9");
    debugprintf("traced %d\n", 5);
    set_timestamps_dprintf(0);
    EXPECT_EQ(get_timestamps_dprintf(), 0);
    debugprintf("unstamped\n");
    print_timestamps(1);
    EXPECT_EQ(need_timestamps(), 1);
    debugprintf("local\n");
    msg_set_traceid(nullptr);
    debugprintf("bare\n");
    // The file is read while still open, so each line must have been written through by then. With
    // a time stamp the trace id stands between blanks; without one it is joined to whatever
    // follows.
    EXPECT_TRUE(matches(slurp(path), "<T> kptool: plain\n"
                                     "<T> [T9] kptool: traced 5\n"
                                     "[T9]kptool: unstamped\n"
                                     "[T9]<L> kptool: local\n"
                                     "<L> kptool: bare\n"))
        << slurp(path);
}

TEST_F(DebugOutput, LeveledPrintsMarkDiagnosticsAndRespectTheLevel)
{
    std::string path = dir.file("debug.log");
    dfopen(path.c_str());
    // kp_vdprintf takes a va_list, so this wrapper collects the arguments for it.
    auto vd = [](int level, const char *form, ...) {
        va_list ap;
        va_start(ap, form);
        kp_vdprintf(level, form, ap);
        va_end(ap);
    };
    // At this setting levels 0 and 1 are written while 2 and 3 are dropped. Only level 0 gets the
    // "Diagnostic:" mark.
    Debug = 1;
    vd(0, "zero %d\n", 0);
    vd(1, "one\n");
    vd(2, "two\n");
    dfprintf(1, "df %s\n", "one");
    dfprintf(3, "df three\n");
    EXPECT_EQ(slurp(path), "kptool: Diagnostic: zero 0\nkptool: one\nkptool: df one\n");

    // Without a file the same call goes to standard error, where a time stamp comes between the
    // program name and the mark.
    dfclose();
    capture err(2, dir.file("err"));
    vd(0, "lost\n");
    EXPECT_TRUE(matches(err.finish(), "kptool: <T> Diagnostic: lost\n"));
}

TEST_F(DebugOutput, PrinterrAccruesErrorsButNotWarnings)
{
    // Nothing is collected yet, so this returns null and opens the collection. The later
    // blow_err(1) hands over what was gathered, and the caller frees it.
    EXPECT_EQ(blow_err(0), nullptr);  // start accruing
    capture err(2, dir.file("err"));
    EXPECT_EQ(printerr("disk %s failed\n", "sda"), nullptr);
    EXPECT_EQ(printerr("warning: almost full\n"), nullptr);
    std::string out = err.finish();
    EXPECT_TRUE(matches(out, "<T> kptool: disk sda failed\n<T> kptool: warning: almost full\n")) << out;
    errinfo *e = blow_err(1);
    ASSERT_NE(e, nullptr);
    // The warning was printed but not collected, and the kept text has no time stamp, unlike the
    // printed line.
    EXPECT_STREQ(e->text, "kptool: disk sda failed\n");
    err_free(e);
    char buf[MSG_YRMI_SIZE] = "";
    msg_get_yrmimsg(buf);
    EXPECT_STREQ(buf, "kptool: disk sda failed\n");
}

TEST_F(DebugOutput, PrintinfoAndVerbprint)
{
    capture out(1, dir.file("out"));
    EXPECT_EQ(printinfo("info %d\n", 3), nullptr);
    EXPECT_EQ(out.finish(), "kptool: info 3\n");

    // A strict level of 3 drops level 2 even though Debug is 5, but lets 0 and 3 through. A value
    // that is not a number acts as if the variable were unset.
    struct {
        const char *strict;
        int debug, level;
        bool writes;
    } cases[] = {
        {"3", 5, 2, false}, {nullptr, 5, 2, true}, {"3", 5, 3, true}, {"3", 5, 0, true},
        {nullptr, 1, 2, false}, {"junk", 5, 2, true},
    };
    for (const auto &c : cases) {
        if (c.strict)
            kp_putenv2((std::string("BXR_STRICT_LEVEL=") + c.strict).c_str());
        else
            unsetenv("BXR_STRICT_LEVEL");
        Debug = c.debug;
        capture err(2, dir.file("err"));
        int n = verbprint(c.level, "verbose\n");
        std::string text = err.finish();
        EXPECT_EQ(text, c.writes ? "verbose\n" : "") << (c.strict ? c.strict : "unset") << " " << c.level;
        // The return value is the number of bytes written, 8 for the text with its newline, and 0
        // when the level is held back.
        EXPECT_EQ(n, c.writes ? 8 : 0);
    }
}

TEST_F(DebugOutput, HandedInFilesAreNeverClosedByTheLibrary)
{
    std::string mine_path = dir.file("mine.log");
    FILE *mine = fopen(mine_path.c_str(), "w");
    ASSERT_NE(mine, nullptr);
    dfopen_use_existing_filehndl(nullptr);
    EXPECT_EQ(dfopen_filehndl(), nullptr);
    dfopen_use_existing_filehndl(mine);
    EXPECT_EQ(dfopen_filehndl(), mine);

    // An own file opened over a handed-in one is the library's to close.
    dfopen(dir.file("own.log").c_str());
    FILE *own = dfopen_filehndl();
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own, mine);
    // Taken while the stream is open, because fileno may not be used on a closed one.
    int own_fd = fileno(own);
    debugprintf("to own\n");
    dfclose();
    EXPECT_EQ(dfopen_filehndl(), nullptr);
    // Checked before any other file is opened: a new one could be given the same number and make
    // it look open.
    EXPECT_EQ(fcntl(own_fd, F_GETFD), -1);
    EXPECT_NE(slurp(dir.file("own.log")).find("kptool: to own\n"), std::string::npos);

    dfopen_use_existing_filehndl(mine);
    debugprintf("to mine\n");
    // For a handed-in stream this only lets go of it. The fputs and fclose that follow succeed
    // only because the stream is still open.
    dfclose();
    EXPECT_EQ(fputs("still mine\n", mine) >= 0, true);
    EXPECT_EQ(fclose(mine), 0);
    std::string text = slurp(mine_path);
    EXPECT_NE(text.find("kptool: to mine\n"), std::string::npos);
    EXPECT_NE(text.find("still mine\n"), std::string::npos);

    // A null or empty name opens nothing, and neither does a path whose directory does not exist.
    dfopen(nullptr);
    dfopen("");
    EXPECT_EQ(dfopen_filehndl(), nullptr);
    dfopen(dir.file("no/such/dir/x.log").c_str());
    EXPECT_EQ(dfopen_filehndl(), nullptr);
}

// Passed to thread_body: path goes in and had_own comes back. It is read only after the join, so
// it needs no lock.
struct thread_run {
    std::string path;
    bool had_own;
};

void *thread_body(void *arg)
{
    thread_run *r = (thread_run *)arg;
    dfopen_at_thread_level(r->path.c_str());
    // Has to be noted before the thread closes its file, after which the handle is gone.
    r->had_own = dfopen_thread_filehndl() != nullptr;
    debugprintf("from the thread\n");
    dfclose_at_thread_level();
    return nullptr;
}

TEST_F(DebugOutput, ThreadFileTakesOnlyItsThreadsLines)
{
    std::string proc = dir.file("process.log");
    dfopen(proc.c_str());
    thread_run r = {dir.file("thread.log"), false};
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, thread_body, &r), 0);
    // The join also fixes the order in the process file: the thread's line comes before the one
    // from main.
    pthread_join(th, nullptr);
    debugprintf("from main\n");
    EXPECT_TRUE(r.had_own);
    EXPECT_EQ(dfopen_thread_filehndl(), nullptr);
    EXPECT_TRUE(matches(slurp(r.path), "<T> kptool: from the thread\n"));
    // A thread file adds to the process file and does not replace it: the thread's line is in
    // both, the main thread's only here.
    EXPECT_TRUE(matches(slurp(proc), "<T> kptool: from the thread\n<T> kptool: from main\n"));

    // A handed-in thread file is forgotten, not closed, by dfopen_varp_reset.
    FILE *mine = fopen(dir.file("mine.log").c_str(), "w");
    ASSERT_NE(mine, nullptr);
    dfopen_use_existing_thread_filehndl(mine);
    EXPECT_EQ(dfopen_thread_filehndl(), mine);
    // Detaches the stream from the thread block and returns that block. The test still owns the
    // file and closes it below.
    liblocal_t *t = dfopen_varp_reset();
    EXPECT_EQ(t->dbg_stream, nullptr);
    EXPECT_EQ(dfopen_thread_filehndl(), nullptr);
    EXPECT_EQ(fclose(mine), 0);
}

void *fresh_thread(void *)
{
    // The thread block's own start-up writes a debug line: it must not make a second block.
    msg_set_traceid("fresh");
    debugprintf("after start-up\n");
    return nullptr;
}

TEST_F(DebugOutput, ThreadBlockStartUpLinesDoNotRecurse)
{
    // Read while a thread's block starts up, hence the new thread below. The value makes that
    // start-up write a line of its own.
    setenv("MSG_STRUCTURED_TEXT_POOL_SIZE", "100", 1);
    std::string path = dir.file("debug.log");
    dfopen(path.c_str());
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, fresh_thread, nullptr), 0);
    pthread_join(th, nullptr);
    unsetenv("MSG_STRUCTURED_TEXT_POOL_SIZE"); // every later thread would report it again
    std::string text = slurp(path);
    // The whole file must match, so the start-up line may appear only once; a second block would
    // write it again.
    EXPECT_TRUE(matches(text, "<T> kptool: Env MSG_STRUCTURED_TEXT_POOL_SIZE set to 100, setting poolsize to 64\n"
                              "<T> [fresh] kptool: after start-up\n"))
        << text;
}

TEST_F(DebugOutput, PrefixLength)
{
    // A prefix counts only if it ends where a path component ends: "/usr" fits "/usr/lib" but not
    // "/usrx". The root "/" gives 1 for any path starting with it, and a null on either side gives
    // 0.
    struct {
        const char *path, *prefix;
        size_t len;
    } cases[] = {
        {"/usr/lib", "/usr", 4}, {"/usrx", "/usr", 0}, {"/x", "/", 1},     {"x", "/", 0},
        {"/usr", "/usr", 4},     {"/us", "/usr", 0},   {nullptr, "/", 0}, {"/a", nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(preflen(c.path, c.prefix), c.len) << (c.path ? c.path : "(null)") << " " << (c.prefix ? c.prefix : "(null)");
}

}  // namespace

TEST_F(DebugOutput, ALinkAtTheDebugFileNameIsNotFollowed)
{
    struct Case {
        const char *what;
        void (*open)(const char *);
        FILE *(*stream)(void);
    } cases[] = {
        {"process file", dfopen, dfopen_filehndl},
        {"thread file", dfopen_at_thread_level, dfopen_thread_filehndl},
    };
    for (const Case &c : cases) {
        std::string target = dir.file(std::string(c.what) + ".target");
        std::string link = dir.file(std::string(c.what) + ".log");
        {
            // The temporary stream closes here, so the text is in the target before the link to it
            // is opened.
            std::ofstream(target) << "kept\n";
        }
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        c.open(link.c_str());
        // The open must fail outright and leave no stream behind.
        EXPECT_EQ(c.stream(), nullptr) << c.what;
        debugprintf("must not reach the target\n");
        // The old text being intact shows both that the target was not emptied by the open and
        // that the line did not reach it.
        EXPECT_EQ(slurp(target), "kept\n") << c.what;
        dfclose();
        dfclose_at_thread_level();
    }
}
