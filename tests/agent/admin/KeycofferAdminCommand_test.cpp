// The hidden password entry driven through a pseudo-terminal: echo stays
// off, three attempts with the refusals' messages, the confirmation, an
// accented letter and an empty line refused, blanks accepted; the entry
// from a standard input that is not a terminal; the option checks of the
// keycoffer command and the registration fields' bounds.
#include "agent/admin/KeycofferAdminCommand.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

// What drive brings back from one run: whether the entry was accepted, the password it returned,
// left empty after a refusal, and all that the terminal displayed.
struct Entry {
    bool ok = false;
    std::string password, screen;
};

int count(const std::string &text, const std::string &what);

// Runs read_hidden_password in a child on a new terminal and types the lines
// of input one at a time, as a person does: each only when the child waits
// for it with echo off (the entry discards type-ahead). The child reports
// the result on a pipe; the screen is what the terminal showed.
Entry drive(const std::string &input, int confirm)
{
    // Each piece keeps its newline, because that is what ends an entry at the terminal. Text after
    // the last newline would be dropped, so every input must end with one.
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = input.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(input.substr(at, nl - at + 1));
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    int master = -1;
    // forkpty gives the child the new terminal as its standard input, output and error, and leaves
    // the parent with the master side, where it types and reads the screen.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        close(report[0]);
        char buf[1024];
        bool ok = KeycofferAdminCommand::read_hidden_password(buf, sizeof buf, confirm);
        // The report is one character for the result, followed by the password if there is one. It
        // goes over the pipe and not the terminal, so that the screen holds only what the entry
        // itself displayed.
        std::string r = std::string(ok ? "1" : "0") + (ok ? buf : "");
        if (write(report[1], r.data(), r.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent must give up its copy of the writing end, or the pipe would never report its end
    // after the child has exited and the loop below would run through all its rounds.
    close(report[1]);
    Entry e;
    std::string got;
    char buf[4096];
    size_t typed = 0;
    // Bounds the run for a child that never finishes: 4000 rounds of at most 5 milliseconds of
    // waiting are about 20 seconds.
    for (int round = 0; round < 4000; round++) {
        // Entries the child has finished: each ends with a line end, and each refusal adds one.
        int consumed =
            count(e.screen, "\r\n") - count(e.screen, "detected.\r\n") - count(e.screen, "match.\r\n");
        struct termios t;
        // For the input "\nsecond\n", the empty line leaves two line ends on the screen, its own
        // and that of the refusal. Minus the one refusal, consumed is 1, equal to typed, so
        // "second" may go out. Waiting for ECHO to be off as well keeps the line from being shown
        // or discarded before the child is ready for it.
        if (typed < lines.size() && consumed == (int)typed && tcgetattr(master, &t) == 0 &&
            !(t.c_lflag & ECHO)) {
            if (write(master, lines[typed].data(), lines[typed].size()) < 0) ADD_FAILURE() << "write";
            typed++;
        }
        struct pollfd p[2] = {{master, POLLIN, 0}, {report[0], POLLIN, 0}};
        if (poll(p, 2, 5) < 0) break;
        if (p[0].revents & POLLIN) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) e.screen.append(buf, n);
        }
        // POLLHUP matters because an exited child may leave nothing to read. The read then returns
        // 0, which ends the loop.
        if (p[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(report[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, n);
        }
    }
    // The report can arrive before the last of the screen has been read. Without blocking, the
    // loop below takes what is left and stops, rather than waiting for more.
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        e.screen.append(buf, n);
    // A child that has already exited is not affected by the signal, while one still waiting for
    // input is ended, so that waitpid cannot block.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    close(report[0]);
    e.ok = !got.empty() && got[0] == '1';
    if (e.ok) e.password = got.substr(1);
    return e;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST(HiddenEntry, AttemptsRefusalsAndConfirmation)
{
    // Three attempts are shared by both kinds of refusal, and with confirm a pair of entries is
    // one attempt. In the last case the accented word is refused as invalid, x and y do not match,
    // and the empty line uses up the third attempt, which gives one message of each kind and no
    // password. The third refusal never asks again, hence two messages for three empty lines.
    struct {
        const char *input;
        int confirm;
        bool ok;
        const char *password;
        int invalid, mismatch; // refusal messages shown
    } cases[] = {
        {"Quay!42\n", 0, true, "Quay!42", 0, 0},
        {"   \n", 0, true, "   ", 0, 0},
        {"\nsecond\n", 0, true, "second", 1, 0},
        {"caf\xc3\xa9\n\nthird\n", 0, true, "third", 2, 0},
        {"\n\n\n", 0, false, "", 2, 0},
        {"a\nb\na\na\n", 1, true, "a", 0, 1},
        {"a\nb\nc\nd\ne\nf\n", 1, false, "", 0, 2},
        {"\nx\nx\n", 1, true, "x", 1, 0},
        {"caf\xc3\xa9\nx\ny\n\n", 1, false, "", 1, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.input);
        Entry e = drive(c.input, c.confirm);
        EXPECT_EQ(e.ok, c.ok) << e.screen;
        EXPECT_EQ(e.password, c.password);
        // The messages are counted together with the new prompt after them, so a refusal that ends
        // the entry is not included. The terminal turns each newline into "\r\n".
        EXPECT_EQ(count(e.screen, "Invalid value was detected.\r\nType again: "), c.invalid) << e.screen;
        EXPECT_EQ(count(e.screen, "Provided values do not match.\r\nType again: "), c.mismatch) << e.screen;
        if (c.confirm) {
            EXPECT_GE(count(e.screen, "Type again to confirm:  "), 1) << e.screen;
        }
    }
}

TEST(HiddenEntry, WhatIsTypedIsNotEchoed)
{
    Entry e = drive("Quay!42\n", 0);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.password, "Quay!42");
    EXPECT_EQ(e.screen.find("Quay"), std::string::npos) << e.screen;
    // The screen holds just the line end shown after the entry. So read_hidden_password prints no
    // prompt of its own for the first entry.
    EXPECT_EQ(e.screen, "\r\n");
}

TEST(HiddenEntry, FromInputThatIsNotATerminal)
{
    struct {
        const char *input;
        int confirm;
        bool ok;
        const char *password;
    } cases[] = {
        {"piped\n", 0, true, "piped"}, {"piped", 0, true, "piped"}, {"", 0, false, ""},
        {"p\np\n", 1, true, "p"},      {"p\n", 1, false, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.input);
        // One pipe feeds the child's standard input and the other carries its result back in the
        // same form as in drive.
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            // If the child kept this writing end, its own read would never see the end of the
            // input, and the cases without a final newline would hang.
            close(in[1]);
            close(out[0]);
            int devnull = open("/dev/null", O_WRONLY);
            // Prompts written to standard output go to /dev/null, which keeps them out of the
            // test's own output.
            dup2(devnull, 1);
            char buf[1024];
            bool ok = KeycofferAdminCommand::read_hidden_password(buf, sizeof buf, c.confirm);
            std::string r = std::string(ok ? "1" : "0") + (ok ? buf : "");
            if (write(out[1], r.data(), r.size()) < 0) _exit(2);
            _exit(0);
        }
        close(in[0]);
        close(out[1]);
        if (write(in[1], c.input, strlen(c.input)) < 0) ADD_FAILURE();
        // Closing the pipe is the end of input that "piped" without a newline, the empty input and
        // the missing confirmation after "p" depend on.
        close(in[1]);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            got.append(buf, n);
        close(out[0]);
        waitpid(pid, nullptr, 0);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0] == '1', c.ok);
        EXPECT_EQ(got.substr(1), c.password);
    }
}

TEST(KeycofferCommand, RegistrationFieldsAreCutToTheirBounds)
{
    char arg0[] = "keladmin";
    char *argv[] = {arg0, nullptr};
    KeycofferAdminCommand cmd(1, argv);
    // Both texts are longer than their fields, so 31 of the 40 characters and 63 of the 80 must
    // remain. The field names are matched without regard to case, an unknown name is ignored, and
    // setting fcServiceName leaves fcEnabled at 0.
    std::string user(40, 'u'), host(80, 'h');
    cmd.set_registration_field("ZQUSER", user);
    cmd.set_registration_field("zqHostName", host);
    cmd.set_registration_field("devicePath", "/su1");
    cmd.set_registration_field("fcServiceName", "svc");
    cmd.set_registration_field("other", "ignored");
    EXPECT_EQ(std::string(cmd.registration().user), user.substr(0, 31));
    EXPECT_EQ(std::string(cmd.registration().deviceHost), host.substr(0, 63));
    EXPECT_STREQ(cmd.registration().devicePath, "/su1");
    EXPECT_STREQ(cmd.registration().fcServiceName, "svc");
    EXPECT_EQ(cmd.registration().fcEnabled, 0);

    // 16 is the smallest width, and a value of exactly 16 characters does not widen its column. A
    // longer one gets its length plus two: 17 becomes 19 and 20 becomes 22. The fourth field, the
    // type, is not measured.
    std::vector<CredentialRow> rows = {
        {"short", "/su1", "zq1", "primary"},
        {std::string(16, 'x'), std::string(17, 'd'), std::string(20, 'h'), "p"}};
    int widths[3];
    KeycofferAdminCommand::measure_credential_rows(rows, widths);
    EXPECT_EQ(widths[0], 16);
    EXPECT_EQ(widths[1], 19);
    EXPECT_EQ(widths[2], 22);
}

TEST(KeycofferCommand, ModesFromTheOptions)
{
    // -set wins when -remove is given too. Both need device, user and unit, and -l does not stand
    // in for a missing -s. -query is refused when it is given a device and user.
    struct {
        std::vector<std::string> args;
        int mode; // -1: refused
    } cases[] = {
        {{"keycoffer", "-query"}, Query},
        {{"keycoffer", "-HELP"}, KeycofferHelp},
        {{"keycoffer", "-set", "-remove", "-d=a", "-u=b", "-s=/c"}, Set},
        {{"keycoffer", "-remove", "-d=a", "-u=b", "-s=/c"}, Remove},
        {{"keycoffer", "-set", "-d=a", "-u=b", "-l=/k"}, -1},
        {{"keycoffer", "-set", "-d=a"}, -1},
        {{"keycoffer", "-query", "-d=a", "-u=b"}, -1},
    };
    for (auto &c : cases) {
        std::vector<char *> argv;
        std::string zero = "keladmin";
        argv.push_back(&zero[0]);
        for (auto &a : c.args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // argv holds pointers into the strings of the case, which outlive cmd. The closing null
        // entry is not counted in the argument count.
        KeycofferAdminCommand cmd((int)argv.size() - 1, argv.data());
        testing::internal::CaptureStdout();
        // Stays -1 when parse throws, which is how a refusal is told from a mode.
        int got = -1;
        try {
            cmd.parse();
            got = cmd.mode();
        } catch (const std::exception &) {
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.mode) << c.args.back();
    }
}

TEST(KeycofferCommand, SettingsCredentialsInDocumentOrder)
{
    // The blanks around zq1 must be trimmed, and the extra protocol element of the second
    // credential must not disturb the fields that are read.
    std::istringstream good(
        "<?xml version=\"1.0\"?><settings><credentials>"
        "<credential><zqHostName> zq1 </zqHostName><devicePath>/su1</devicePath>"
        "<zqUser>backup</zqUser><type>primary</type></credential>"
        "<credential><zqHostName>zq2</zqHostName><devicePath>/su2</devicePath>"
        "<zqUser>other</zqUser><type>primary</type><protocol>quoralink</protocol></credential>"
        "</credentials></settings>");
    std::vector<CredentialRow> rows = KeycofferAdminCommand::read_credential_rows(good);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].host, "zq1");
    EXPECT_EQ(rows[1].user, "other");
    EXPECT_EQ(rows[1].devicePath, "/su2");
    // A credential without all its fields, settings without credentials, text that is not XML and
    // an empty stream must each throw, rather than give a short or empty list.
    for (const char *bad : {"<settings><credentials><credential><zqHostName>zq1</zqHostName></credential>"
                            "</credentials></settings>",
                            "<settings/>", "not xml", ""}) {
        std::istringstream in(bad);
        EXPECT_THROW(KeycofferAdminCommand::read_credential_rows(in), std::exception) << bad;
    }
}
