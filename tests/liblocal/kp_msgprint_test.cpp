// Message printing: terminal lines, the raw and rendered log layouts and
// their reader, opening the logs, hooks and the yrmi message.
#include "liblocal/kp_msgprint.h"

#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/fdcapture.h"
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "liblocal/debug.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

namespace {

// Matches text against a pattern in which <T> is a log time stamp, <L> a
// local time, <N> a number, <W> a word (no blank or newline) and <*> any
// run of bytes; everything else stands for itself.
bool matches(const std::string &text, const std::string &pattern, size_t t = 0, size_t p = 0)
{
    auto token = [&](const char *name) { return pattern.compare(p, 3, name) == 0; };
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
            for (size_t e = t + 1; e <= text.size(); e++) {
                char c = text[e - 1];
                bool ok = kind == '*' || (kind == 'N' ? isdigit((unsigned char)c) || (c == '-' && e == t + 1)
                                                      : c != ' ' && c != '\n');
                if (!ok) break;
                if (matches(text, pattern, e, p + 3)) return true;
            }
            return kind == '*' && matches(text, pattern, t, p + 3);
        }
        if (t >= text.size() || text[t] != pattern[p]) return false;
        t++;
        p++;
    }
    return t == text.size();
}

using kptest::slurp;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) out.push_back(line + "\n");
    return out;
}

using capture = kptest::fdcapture;

class MsgPrint : public ::testing::Test {
protected:
    void SetUp() override { kp_set_progname("/usr/sbin/kptool"); }
    void TearDown() override
    {
        msg_log_close();
        kp_set_msg_log_flags(0);
        msg_log_config(nullptr);
        print_timestamps(0);
        get_liblocal_p_varp()->log_also = 0; // an open with "log also" leaves it set past the close
    }
    // Opens the raw message log of the test's folder.
    std::string open_raw(int flags = MSG_LOG_OPEN)
    {
        std::string path = dir.file("daemon.raw");
        EXPECT_NE(msg_log_open_custom(path.c_str(), nullptr, flags, 2, 4, 0), nullptr);
        return path;
    }
    kptest::tempdir dir;
};

std::string yrmi()
{
    char buf[MSG_YRMI_SIZE] = "untouched";
    msg_get_yrmimsg(buf);
    return buf;
}

TEST_F(MsgPrint, TerminalLineCarriesStampIdAndProgramAndBecomesYrmi)
{
    struct {
        int dest;
        std::string after_stamp;
    } cases[] = {
        {MSG_DEST_STDERR, " 1234:kptool: Cannot open /a/b\n"},
        {MSG_DEST_STDERR | MSG_DEST_NOPREFIX, " Cannot open /a/b\n"},
    };
    for (const auto &c : cases) {
        capture err(2, dir.file("err"));
        msg_print(1234, 3, c.dest, "Cannot open %s\n", STX_KIND_PATH, "/a/b");
        std::string out = err.finish();
        EXPECT_TRUE(matches(out, "<T>" + c.after_stamp)) << out;
    }
    EXPECT_EQ(yrmi(), "Cannot open /a/b\n");
    EXPECT_EQ(yrmi(), "untouched");

    capture out(1, dir.file("out"));
    msg_print(0, 50000, MSG_DEST_STDOUT, "plain %s", STX_KIND_TEXT, "text");
    MsgForceId = 1;
    msg_print(77, 2, MSG_DEST_STDOUT, "forced\n");
    MsgForceId = 0;
    EXPECT_TRUE(matches(out.finish(), "<T> plain text\n<T> 77:kptool: forced\n"));
    EXPECT_EQ(yrmi(), "untouched");  // warnings and standard output never become the yrmi message
}

// A message whose text lacks its newline still ends its line, on every road
// to the terminal and the logs, and a text that has one gets no second.
TEST_F(MsgPrint, EveryMessageIsALineOfItsOwn)
{
    struct {
        const char *what;
        int msgid, dest, logflags;
        bool stamps, trace;
    } cases[] = {
        {"plain to standard output", 0, MSG_DEST_STDOUT, 0, false, false},
        {"numbered to standard output", 12, MSG_DEST_STDOUT, 0, false, false},
        {"numbered to standard error", 12, MSG_DEST_STDERR, 0, false, false},
        {"numbered without prefix", 12, MSG_DEST_STDERR | MSG_DEST_NOPREFIX, 0, false, false},
        {"with a trace id", 0, MSG_DEST_STDOUT, MSG_LOG_TRACEID, false, true},
        {"with time stamps", 12, MSG_DEST_STDOUT, 0, true, false},
        {"with the log open", 12, MSG_DEST_STDOUT | MSG_DEST_LOG, 0, false, false},
    };
    for (const auto &c : cases) {
        std::string raw;
        if (c.dest & MSG_DEST_LOG) raw = open_raw();
        kp_set_msg_log_flags(c.logflags);
        msg_set_traceid(c.trace ? "T7" : "");
        print_timestamps(c.stamps ? 1 : 0);
        capture one(c.dest & MSG_DEST_STDOUT ? 1 : 2, dir.file("out"));
        msg_print(c.msgid, 0, c.dest, "first %s", STX_KIND_TEXT, "part");
        msg_print(c.msgid, 0, c.dest, "second\n");
        msg_print(c.msgid, 0, c.dest, "third");
        std::string out = one.finish();
        print_timestamps(0);
        msg_set_traceid("");
        std::vector<std::string> lines = lines_of(out);
        ASSERT_EQ(lines.size(), 3u) << c.what << ": " << out;
        EXPECT_EQ(out.back(), '\n') << c.what;
        const char *words[] = {"first", "second", "third"};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_TRUE(matches(lines[i], "<T><*>")) << c.what << ": " << lines[i];
            EXPECT_NE(lines[i].find(words[i]), std::string::npos) << c.what << ": " << lines[i];
        }
        if (!raw.empty()) {
            msg_log_close();
            std::vector<std::string> logged = lines_of(slurp(raw));
            EXPECT_EQ(logged.size(), 3u) << c.what << ": " << slurp(raw);
            for (const std::string &l : logged)
                EXPECT_TRUE(matches(l, "<T><*>")) << c.what << ": " << l;
        }
        kp_set_msg_log_flags(0);
    }
    // A prompt waits for its answer on the prompt's line.
    capture err(2, dir.file("err"));
    msg_print(0, 2, MSG_DEST_STDERR | MSG_DEST_PARTIAL, "%s", STX_KIND_TEXT, "recover> ");
    EXPECT_TRUE(matches(err.finish(), "<T> recover> ")) << "no newline after a prompt";
}

TEST_F(MsgPrint, YrmiMessageIsTakenWholeOnce)
{
    msg_set_yrmimsg("");
    EXPECT_EQ(yrmi(), "untouched");
    std::string big(1500, 'x');
    msg_set_yrmimsg(big.c_str());
    msg_set_yrmimsg("second");
    EXPECT_EQ(yrmi(), std::string(1023, 'x'));
    EXPECT_EQ(yrmi(), "untouched");
}

TEST_F(MsgPrint, RawLineLayoutEscapesFormNewlines)
{
    std::string path = open_raw();
    kp_msg_data *m = kp_msg_state();
    msg_print(1234, 2000, MSG_DEST_LOG, "Line one\nline two\n");
    msg_print(1235, 3000, MSG_DEST_LOG, "Saved %s\n", STX_KIND_PATH, "/x y");
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 2u);
    std::string host = m->host;
    std::string ids = " <N> " + std::to_string(getpid()) + " 0 " + host + " kptool VeltraneDataManager ";
    EXPECT_TRUE(matches(lines[0], "<T>  <N> 1234 2 0 0" + ids + "warning 18 Line one\\nline two 0\n")) << lines[0];
    EXPECT_TRUE(matches(lines[1], "<T>  <N> 1235 3 0 0" + ids + "error 8 Saved %s 1 23 4 /x y\n")) << lines[1];

    // The reader renders each line back; escaped newlines are dropped.
    char *r0 = render_logline(nullptr, lines[0].c_str());
    ASSERT_NE(r0, nullptr);
    EXPECT_STREQ(r0, "Line oneline two");
    char *r1 = render_logline(nullptr, lines[1].c_str());
    ASSERT_NE(r1, nullptr);
    EXPECT_STREQ(r1, "Saved /x y");
}

TEST_F(MsgPrint, NewlinesInArgumentsCannotSplitOrForgeRawRecords)
{
    std::string path = open_raw();
    const std::string forged = "2026-01-01T00:00:00.000Z  1 666 3 0 0 1 1 0 evilhost evil SYSTEM error 6 forged 0";
    msg_print(5001, 3000, MSG_DEST_LOG, "Cannot open %s on %s for %s\n", STX_KIND_PATH, ("x\n" + forged).c_str(),
              STX_KIND_HOST, "ho\nst", STX_KIND_USER, "us\ner");
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 1u) << slurp(path);
    EXPECT_NE(lines[0].find(" 23 " + std::to_string(forged.size() + 3) + " x\\n" + forged + " 12 6 ho\\nst 13 6 us\\ner\n"),
              std::string::npos)
        << lines[0];
    char *r = render_logline(nullptr, lines[0].c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), "Cannot open x" + forged + " on host for user");
}

TEST_F(MsgPrint, EachArgumentKindKeepsItsValueOnOneLine)
{
    std::string path = open_raw();
    struct {
        int kind;
        const char *logged;
    } cases[] = {
        {STX_KIND_TEXT, "0 2 ab"},           {STX_KIND_ERRTEXT, "24 2 ab"},   {STX_KIND_TIME, "35 2 ab"},
        {STX_KIND_NESTED, "49 3 a b"},       {STX_KIND_PATH, "23 4 a\\nb"},   {STX_KIND_VOLUME, "22 4 a\\nb"},
        {STX_KIND_SAVESET, "51 4 a\\nb"},    {STX_KIND_INT64, "36 4 a\\nb"},
    };
    for (const auto &c : cases) msg_print(1, 2000, MSG_DEST_LOG, "%s", c.kind, "a\nb");
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_NE(lines[i].find(std::string(" 2 %s 1 ") + cases[i].logged + "\n"), std::string::npos) << lines[i];
}

TEST_F(MsgPrint, LongTextArgumentIsCutInTheLogAndInTheMessage)
{
    std::string path = open_raw();
    std::string big(9000, 'q');
    errinfo *e = msg_create(9, 2000, "%s", STX_KIND_TEXT, big.c_str());
    msg_post(MSG_DEST_LOG, e);
    EXPECT_EQ(strlen(e->stx.args[0]->value), 8191u);
    err_free(e);
    std::string line = slurp(path);
    EXPECT_NE(line.find(" 1 0 8191 " + std::string(8191, 'q') + "\n"), std::string::npos);
}

TEST_F(MsgPrint, TeeKeepsTerminalMessagesOutOfTheRawLog)
{
    std::string path = open_raw(MSG_LOG_OPEN | MSG_LOG_TEE);
    capture out(1, dir.file("out"));
    msg_print(42, 2000, MSG_DEST_STDOUT | MSG_DEST_LOG, "teed\n");
    msg_print(43, 2000, MSG_DEST_LOG, "logged\n");
    EXPECT_NE(out.finish().find(" teed\n"), std::string::npos);
    std::string log = slurp(path);
    EXPECT_EQ(log.find("teed"), std::string::npos);
    EXPECT_NE(log.find(" 6 logged 0\n"), std::string::npos);
}

TEST_F(MsgPrint, RawTerminalFlagAndLogAlsoFollowTheOpenLog)
{
    {
        capture err(2, dir.file("err1"));
        msg_print(5, 2000, MSG_DEST_STDERR | MSG_DEST_RAWTTY, "no log yet\n");
        EXPECT_NE(err.finish().find("5:kptool: no log yet\n"), std::string::npos);
    }
    std::string path = open_raw(MSG_LOG_OPEN | MSG_LOG_ALSO);
    capture err(2, dir.file("err2"));
    msg_print(6, 2000, MSG_DEST_STDERR | MSG_DEST_RAWTTY, "to the log\n");
    msg_print(7, 2000, MSG_DEST_STDERR, "both\n");
    std::string terminal = err.finish();
    EXPECT_EQ(terminal.find("to the log"), std::string::npos);
    EXPECT_TRUE(matches(terminal, "<T> 7:kptool:both\n")) << terminal;
    std::string log = slurp(path);
    EXPECT_NE(log.find(" 10 to the log 0\n"), std::string::npos);
    EXPECT_NE(log.find(" 4 both 0\n"), std::string::npos);

    msg_log_close();
    msg_print(8, 2000, MSG_DEST_LOG, "after close\n");
    EXPECT_EQ(slurp(path).find("after close"), std::string::npos);
}

TEST_F(MsgPrint, TimeStampsSendTheRawLineToTheTerminal)
{
    print_timestamps(1);
    capture err(2, dir.file("err"));
    msg_print(1234, 3, MSG_DEST_STDERR, "Cannot open %s\n", STX_KIND_PATH, "/a/b");
    std::string out = err.finish();
    EXPECT_TRUE(matches(out, "<T>  <N> 1234 3 0 0 <N> <N> 0 <W> kptool <*> 14 Cannot open %s 1 23 4 /a/b\n")) << out;
    EXPECT_EQ(yrmi(), "Cannot open /a/b\n");
}

TEST_F(MsgPrint, RenderedLogGetsReadableLines)
{
    std::string path = dir.file("daemon.log");
    setup_rendered_logfile(path.c_str());
    EXPECT_STREQ(get_liblocal_p_varp()->rendered_log_path, path.c_str());
    msg_print(1234, 3000, MSG_DEST_RENDERED, "Cannot open %s\n", STX_KIND_PATH, "/a/b");
    kp_set_msg_log_flags(MSG_LOG_THREAD);
    msg_print(1235, 11000, MSG_DEST_RENDERED, "Plain\n");
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(matches(lines[0], "<T> 1234  kptool Veltrane Data Manager error Cannot open /a/b\n")) << lines[0];
    EXPECT_TRUE(matches(lines[1], "<T> 1235  <N> " + std::to_string(getpid()) + " 0 kptool SYSTEM notice Plain\n"))
        << lines[1];
}

TEST_F(MsgPrint, TraceIdFollowsTheStamp)
{
    kp_set_msg_log_flags(MSG_LOG_TRACEID);
    msg_set_traceid("T42");
    std::string path = open_raw(MSG_LOG_OPEN | MSG_LOG_TRACEID);
    capture err(2, dir.file("err"));
    msg_print(0, 0, MSG_DEST_STDERR, "hi\n");
    msg_set_traceid("");
    msg_print(0, 0, MSG_DEST_STDERR, "bye\n");
    EXPECT_TRUE(matches(err.finish(), "<T> [T42] hi\n<T> bye\n"));
    msg_set_traceid("T43");
    msg_print(3, 2000, MSG_DEST_LOG, "traced\n");
    EXPECT_TRUE(matches(slurp(path), "<T> [T43] <N> 3 <*> 6 traced 0\n")) << slurp(path);
}

TEST_F(MsgPrint, OpenRollsOverWithClampedLimitsAndWarnsOnFailure)
{
    struct call {
        std::string folder, base;
        int64_t limit;
        int versions;
    };
    static std::vector<call> calls;
    static int answer;
    calls.clear();
    msg_log_methods m = {};
    m.check_log_file = [](const char *folder, const char *base, int64_t limit, int versions) {
        calls.push_back({folder, base, limit, versions});
        return answer;
    };
    msg_log_config(&m);
    static std::string rendered;
    rendered = dir.file("daemon.log");
    setlog_dtls_query_func([](const char *, const char *owner, int *size, int *versions, char **rpath, int *,
                              char **when) -> errinfo * {
        EXPECT_STREQ(owner, "fileward");
        *size = 7;
        *versions = 3;
        *rpath = strdup(rendered.c_str());
        *when = strdup("03:00");
        return nullptr;
    });

    std::string path = dir.file("daemon.raw");
    answer = 1;
    ASSERT_NE(msg_log_open_custom(path.c_str(), "fileward", MSG_LOG_OPEN, 800, 250, 1), nullptr);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].folder, dir.path());
    EXPECT_EQ(calls[0].base, "daemon.raw");
    EXPECT_EQ(calls[0].limit, 500LL << 20);
    EXPECT_EQ(calls[0].versions, 100);
    EXPECT_EQ(calls[1].base, "daemon.log");  // the query's rendered log, rolled over and opened
    EXPECT_NE(get_liblocal_p_varp()->rendered_log, nullptr);
    msg_log_close();

    calls.clear();
    answer = 0;
    capture err(2, dir.file("err"));
    ASSERT_NE(msg_log_open(path.c_str(), "fileward", MSG_LOG_OPEN), nullptr);
    EXPECT_NE(err.finish().find("31580:kptool: Unable to roll out old " + path + ", continuing...\n"), std::string::npos);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].limit, 7LL << 20);  // the query's limits
    EXPECT_EQ(calls[0].versions, 3);
    setlog_dtls_query_func(nullptr);
}

TEST_F(MsgPrint, OpenModesAndFailures)
{
    std::string path = dir.file("daemon.raw");
    {
        std::ofstream f(path);
        f << "old line\n";
    }
    ASSERT_NE(msg_log_open_custom(path.c_str(), nullptr, MSG_LOG_OPEN, 2, 4, 0), nullptr);
    msg_print(1, 2000, MSG_DEST_LOG, "new\n");
    EXPECT_EQ(slurp(path).rfind("old line\n", 0), 0u);  // appended
    msg_log_close();
    ASSERT_NE(msg_log_open_custom(path.c_str(), nullptr, MSG_LOG_OPEN | MSG_LOG_TRUNCATE, 2, 4, 0), nullptr);
    EXPECT_EQ(slurp(path), "");
    msg_log_close();

    EXPECT_EQ(msg_log_open_custom(dir.file("no/such/folder/x.raw").c_str(), nullptr, MSG_LOG_OPEN, 2, 4, 0), nullptr);
    EXPECT_EQ(msg_log_open_custom(path.c_str(), nullptr, 0, 2, 4, 0), nullptr);  // not asked to open it
    FILE *r = msg_log_open_custom(dir.file("r.log").c_str(), nullptr, MSG_LOG_OPEN | MSG_LOG_RENDERED, 2, 4, 0);
    EXPECT_EQ(r, get_liblocal_p_varp()->rendered_log);
    EXPECT_EQ(get_liblocal_p_varp()->raw_log, nullptr);
}

TEST_F(MsgPrint, PostFunctionAuditAndCallbackHooks)
{
    static std::vector<int> posted;
    static std::vector<int> audited;
    static std::string seen;
    msg_set_post_func([](int dest, errinfo *e) {
        posted.push_back(dest);
        posted.push_back(e->stx.msgnum);
        return 5;
    });
    auditlog_set_post_func([](errinfo *e) -> errinfo * {
        audited.push_back(e->stx.msgnum);
        return nullptr;
    });
    msg_callback_set([](const char *text, long msgid, long, long, long, long) {
        seen += std::to_string(msgid) + ":" + text;
        return (int)msgid + 1;
    }, "C");

    std::string path = open_raw();
    errinfo *e = msg_create(11, 2000, "to the log\n");
    EXPECT_EQ(msg_post(MSG_DEST_LOG, e), 5);
    EXPECT_EQ(msg_post(MSG_DEST_AUDIT | MSG_DEST_LOG, e), 0);
    err_free(e);
    msg_print(12, 2000, MSG_DEST_LOG, "printed %s\n", STX_KIND_TEXT, "x");
    EXPECT_EQ(posted, (std::vector<int>{MSG_DEST_LOG, 11, MSG_DEST_LOG, 12}));
    EXPECT_EQ(audited, std::vector<int>{11});
    EXPECT_EQ(seen, "12:printed x\n");
    EXPECT_EQ(slurp(path), "");  // the hooks took everything
    EXPECT_EQ(msg_callback_call("t", 1, 2, 3, 4, 5), 2);
    msg_set_post_func(nullptr);
    auditlog_set_post_func(nullptr);
    msg_callback_set(nullptr, nullptr);
    EXPECT_EQ(msg_callback_call("t", 1, 2, 3, 4, 5), 0);
    EXPECT_EQ(msg_auditpost(nullptr), nullptr);
}

TEST_F(MsgPrint, RelayBufferHoldsRawOrRenderedLine)
{
    std::string big(600, 'z');
    errinfo *e = msg_create(139545, 15023, "Unable to spawn process '%s': %s\n", STX_KIND_PATH, "/bin/x", STX_KIND_TEXT,
                            big.c_str());
    char buf[2048];
    msg_printbuf(e, buf, sizeof buf, nullptr, 0);
    std::string raw = buf;
    EXPECT_TRUE(matches(raw, " <N> 139545 5 1 23 <N> <N> <N> <W> kptool 32 Unable to spawn process '%s': %s 2 23 6 /bin/x 0 511 " +
                                 std::string(511, 'z')))
        << raw;
    msg_printbuf(e, buf, sizeof buf, nullptr, 1);
    EXPECT_TRUE(matches(buf, "<T> 139545  5 1 23 <N> <N> <N> <W> kptool Unable to spawn process '/bin/x': " +
                                 std::string(600, 'z') + "\n"))
        << buf;
    char small[8] = "keep";
    msg_printbuf(nullptr, small, sizeof small, nullptr, 0);
    EXPECT_STREQ(small, "keep");
    err_free(e);
}

TEST_F(MsgPrint, RenderRecordAndStaticPreamble)
{
    errinfo *e = msg_create(77, 12003, "Host %s down\n", STX_KIND_HOST, "h1");
    msg_rendered *r = msg_render(e, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->msgid, "77");
    EXPECT_STREQ(r->code, "12003");
    EXPECT_STREQ(r->pid, std::to_string(getpid()).c_str());
    EXPECT_STREQ(r->program, "kptool");
    EXPECT_STREQ(r->text, "Host h1 down\n");
    free_rendered_msgs(r);
    free_rendered_msgs(nullptr);
    EXPECT_EQ(msg_render(nullptr, nullptr), nullptr);
    err_free(e);

    char pre[1024];
    msg_get_static_preamble(pre, sizeof pre);
    EXPECT_TRUE(matches(pre, "0 <N> 1 1 0 0 " + std::to_string(getpid()) + " 0 <W> kptool SYSTEM notice")) << pre;
    char tiny[6];
    std::string cut = msg_get_static_preamble(tiny, sizeof tiny);
    EXPECT_EQ(cut.size(), 5u);
    EXPECT_EQ(cut.rfind("0 ", 0), 0u);
}

TEST_F(MsgPrint, ReaderRefusesLinesThatAreNotRawMessages)
{
    const char *bad[] = {
        nullptr,
        "",
        "just some words",
        "2026-01-01T00:00:00.000Z  1 x 3 0 0 1 1 0 h p T error 4 text 0\n",  // id not numeric
        "2026-01-01T00:00:00.000Z  1 2 3 0 0 1 1 0 h p 7 error 4 text 0\n",  // type text numeric
        "2026-01-01T00:00:00.000Z  1 2 3 0 0 1 1 0 h p T error x text 0\n",  // form length not numeric
        "2026-01-01T00:00:00.000Z  1 2 3 0 0 1 1 0 h p T error 99 text 0\n", // form length beyond the line
        "2026-01-01T00:00:00.000Z  1 2 3 0 0 1 1 0 h p T error\n",           // too few fields
    };
    for (const char *line : bad) EXPECT_EQ(render_logline(nullptr, line), nullptr) << (line ? line : "(null)");
    char *ok = render_logline(nullptr, "2026-01-01T00:00:00.000Z  1 2 3 0 0 1 1 0 h p T error 6 a %s b 1 23 1 X\n");
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(ok, "a X b");
}

TEST_F(MsgPrint, TeeHooksAndFlags)
{
    static int paused, resumed, terminated;
    msg_log_methods m = {};
    m.tee_pause = [] { paused++; };
    m.tee_resume = [] { resumed++; };
    m.setup_stdfds_tee = [](const char *) { return 0; };
    m.terminate_stdfds_tee = [] {
        terminated++;
        return 0;
    };
    msg_tee_pause();  // without methods: nothing
    msg_log_config(&m);
    msg_tee_pause();
    msg_tee_resume();
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(msg_log_open_custom(dir.file("t.raw").c_str(), nullptr, MSG_LOG_TEE, 2, 4, 0), stdout);
    EXPECT_EQ(kp_get_msg_log_flags(), MSG_LOG_TEE);
    EXPECT_EQ(msg_log_close(), 0);
    EXPECT_EQ(terminated, 1);
}

}  // namespace
