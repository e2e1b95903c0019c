// Passwords of the module library: the cipher's round trip and its legacy
// form, the key derived from the keys file's pass phrase (and a refused keys
// file refusing the cipher instead of falling back to the built-in phrase),
// passwords held by a parameter list, and the terminal prompt run on a
// pseudo-terminal with typed lines: confirmed, mismatched three times, empty,
// and not ASCII.
#include "agentbase/qvb/qvb_password.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/keyfile.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

int msgnum(errinfo *e)
{
    if (e == nullptr) return 0;
    int n = e->stx.msgnum;
    err_free(e);
    return n;
}

std::string roundtrip(const std::string &clear)
{
    char *enc = nullptr, *dec = nullptr;
    EXPECT_EQ(msgnum(qvb_encrypt(nullptr, clear.c_str(), &enc)), 0);
    EXPECT_EQ(msgnum(qvb_decrypt(nullptr, enc, &dec)), 0);
    std::string r = dec != nullptr ? dec : "(null)";
    free(enc);
    free(dec);
    return r;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// What a prompt on a pseudo-terminal gave: its message number, the clear
// password it yielded and everything the terminal showed.
struct prompted {
    int msgnum = -1;
    std::string password;
    std::string screen;
};

prompted prompt(const std::string &typed)
{
    int result[2];
    EXPECT_EQ(pipe(result), 0);
    int master = -1;
    fflush(stdout);
    fflush(stderr);
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        close(result[0]);
        char *enc = nullptr, *clear = nullptr;
        errinfo *e = qvb_get_pwd_from_user(nullptr, &enc);
        std::string report = std::to_string(e != nullptr ? e->stx.msgnum : 0);
        if (e == nullptr && enc != nullptr && qvb_decrypt(nullptr, enc, &clear) == nullptr)
            report += " " + std::string(clear);
        fflush(stdout);
        fflush(stderr);
        if (write(result[1], report.data(), report.size()) != (ssize_t)report.size()) _exit(2);
        _exit(0);
    }
    close(result[1]);
    prompted p;
    EXPECT_GT(child, 0);
    // The terminal keeps the lines until each read takes one.
    EXPECT_EQ(write(master, typed.data(), typed.size()), (ssize_t)typed.size());
    for (;;) {
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break; // EIO once the child's side is closed
        p.screen.append(buf, (size_t)n);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string report;
    char buf[2048];
    ssize_t n;
    while ((n = read(result[0], buf, sizeof buf)) > 0)
        report.append(buf, (size_t)n);
    close(result[0]);
    close(master);
    size_t sp = report.find(' ');
    p.msgnum = atoi(report.substr(0, sp).c_str());
    if (sp != std::string::npos) p.password = report.substr(sp + 1);
    return p;
}

} // namespace

TEST(QvbPassword, TheCipherRoundTripsAndReadsTheLegacyForm)
{
    for (const char *clear : {"s3cret", "with blanks and ; signs", "x"})
        EXPECT_EQ(roundtrip(clear), clear);
    char *enc = nullptr;
    ASSERT_EQ(msgnum(qvb_encrypt(nullptr, "s3cret", &enc)), 0);
    EXPECT_EQ(std::string(enc).find(RAP_S_PREFIX), 0u);
    EXPECT_EQ(std::string(enc).find("s3cret"), std::string::npos);
    // A previous result is replaced.
    ASSERT_EQ(msgnum(qvb_encrypt(nullptr, "again", &enc)), 0);
    free(enc);

    std::string legacy = "oldpass";
    rap_crypt_keyed(&legacy[0], rap_default_key());
    char *dec = nullptr;
    ASSERT_EQ(msgnum(qvb_decrypt(nullptr, legacy.c_str(), &dec)), 0);
    EXPECT_STREQ(dec, "oldpass");
    free(dec);

    char *r = nullptr;
    EXPECT_EQ(msgnum(qvb_encrypt(nullptr, nullptr, &r)), 101960);
    EXPECT_EQ(msgnum(qvb_encrypt(nullptr, "x", nullptr)), 101961);
    EXPECT_EQ(msgnum(qvb_decrypt(nullptr, nullptr, &r)), 101962);
    EXPECT_EQ(msgnum(qvb_decrypt(nullptr, "x", nullptr)), 101963);
}

TEST(QvbPassword, TheKeyComesFromTheKeysFilesPassPhrase)
{
    if (getuid() != 0) GTEST_SKIP() << "the keys file must be root's";
    kptest::tempdir dir;
    char *withfile = nullptr;
    {
        kptest::keyfile f(dir.path(), "STRING_CRYPT_PHRASE=" + hex("a phrase of this installation") + "\n");
        ASSERT_EQ(msgnum(qvb_encrypt(nullptr, "s3cret", &withfile)), 0);
        EXPECT_EQ(roundtrip("s3cret"), "s3cret");
    }
    // Without the file the built-in phrase gives another key, which cannot read it.
    char *dec = nullptr;
    errinfo *e = qvb_decrypt(nullptr, withfile, &dec);
    EXPECT_TRUE(e != nullptr || dec == nullptr || strcmp(dec, "s3cret") != 0);
    err_free(e);
    free(dec);
    dec = nullptr;
    {
        kptest::keyfile f(dir.path(), "STRING_CRYPT_PHRASE=" + hex("a phrase of this installation") + "\n");
        ASSERT_EQ(msgnum(qvb_decrypt(nullptr, withfile, &dec)), 0);
        EXPECT_STREQ(dec, "s3cret");
        free(dec);
    }
    free(withfile);
    // A keys file that is refused refuses the cipher too: no built-in phrase behind the admin's back.
    struct {
        const char *what, *text;
        mode_t mode;
    } refused[] = {
        {"readable by others", "RAP_CLIENT_KEY=00\n", 0644},
        {"a zero byte in the phrase", "STRING_CRYPT_PHRASE=610062\n", 0600},
        {"not hex", "STRING_CRYPT_PHRASE=phrase\n", 0600},
    };
    for (const auto &c : refused) {
        kptest::keyfile f(dir.path(), c.text, c.mode);
        char *r = nullptr;
        errinfo *re = qvb_encrypt(nullptr, "s3cret", &r);
        ASSERT_NE(re, nullptr) << c.what;
        EXPECT_NE(std::string(re->text).find("is refused"), std::string::npos) << re->text;
        EXPECT_EQ(r, nullptr);
        err_free(re);
    }
}

TEST(QvbPassword, PasswordsHeldByAParameterList)
{
    const qvb_parms_list_def pw = {"PASSWORD", QVB_PARM_STRING, nullptr, 0};
    const qvb_parms_list_def *const defs[] = {&pw, nullptr};
    qvb_parms_list_t *list = qvb_parms_list_create(nullptr, 0);
    ASSERT_EQ(qvb_parms_list_init(list, defs), nullptr);
    char *r = (char *)"untouched";
    EXPECT_EQ(qvb_get_pwd_from_parms(nullptr, list, "PASSWORD", &r), nullptr);
    EXPECT_EQ(r, nullptr); // not set: no password and no error
    char *enc = nullptr;
    ASSERT_EQ(msgnum(qvb_encrypt(nullptr, "from the list", &enc)), 0);
    ASSERT_EQ(qvb_parms_list_set_plain(list, "PASSWORD", enc), nullptr);
    free(enc);
    ASSERT_EQ(qvb_get_pwd_from_parms(nullptr, list, "PASSWORD", &r), nullptr);
    EXPECT_STREQ(r, "from the list");
    free(r);
    EXPECT_EQ(msgnum(qvb_get_pwd_from_parms(nullptr, list, "NOSUCH", &r)), 23786);
    EXPECT_EQ(qvb_get_pwd_from_parms(nullptr, nullptr, "PASSWORD", &r), nullptr);
    qvb_parms_list_free(list);
}

TEST(QvbPassword, TheTerminalPromptAsksThreeTimes)
{
    struct {
        const char *what;
        std::string typed;
        int msgnum;
        const char *password;
        int prompts, retries, invalid;
    } cases[] = {
        {"confirmed", "hunter2\nhunter2\n", 0, "hunter2", 1, 0, 0},
        {"second attempt", "one\ntwo\nhunter2\nhunter2\n", 0, "hunter2", 2, 1, 0},
        {"three mismatches", "a\nb\nc\nd\ne\nf\n", 18535, "", 3, 2, 0},
        {"empty twice", "\n\n", 18535, "", 1, 0, 0},
        {"not ASCII first", "caf\xc3\xa9\nhunter2\nhunter2\n", 0, "hunter2", 2, 0, 1},
        {"input ends", "\x04", 18535, "", 1, 0, 0}, // the end of input is an empty password
    };
    for (const auto &c : cases) {
        prompted p = prompt(c.typed);
        EXPECT_EQ(p.msgnum, c.msgnum) << c.what << "\n" << p.screen;
        EXPECT_EQ(p.password, c.password) << c.what;
        EXPECT_EQ(count(p.screen, "Enter password:  "), c.prompts) << c.what << "\n" << p.screen;
        EXPECT_EQ(count(p.screen, "Password not confirmed, please try again."), c.retries) << c.what;
        EXPECT_EQ(count(p.screen, "Invalid password parameter entered. Please try again."), c.invalid)
            << c.what;
    }
    EXPECT_EQ(msgnum(qvb_get_pwd_from_user(nullptr, nullptr)), 72464);
}
