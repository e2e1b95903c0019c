// The engine's strings handed to the system: descriptor texts, the stat
// buffer rule, the printing restriction to the standard streams, the locale
// date text without its zone, and the small tests of texts.
#include "quillet/base/output.h"
#include "quillet/base/ustring.h"
#include "tests/quillet/base/tracelines.h"
#include "tests/support/fdcapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

TEST(UstringSys, DescriptorTexts)
{
    EXPECT_EQ(fdtext(0), "&0");
    EXPECT_EQ(fdtext(17), "&17");
    EXPECT_TRUE(fdtext(-1).empty());
    struct {
        const char *text;
        bool isfd;
        int fd;
        bool socket;
    } cases[] = {
        {"&0x10", true, 16, false}, {"&010", true, 8, false}, {"&12", true, 12, false},
        {"&", true, 0, false},      {"12", false, -5, false}, {"", false, -5, false},
        {":host", false, -5, true}, {";x", false, -5, true},
    };
    for (const auto &c : cases) {
        int fd = -5;
        EXPECT_EQ(ustring(c.text).isfddesc(fd), c.isfd) << c.text;
        EXPECT_EQ(fd, c.fd) << c.text;
        EXPECT_EQ(ustring(c.text).issocketdesc(), c.socket) << c.text;
    }
}

TEST(UstringSys, StatTakesOnlyAWholeRecord)
{
    kptest::tempdir dir;
    ustring path(dir.path().c_str());
    EXPECT_EQ(path.stat(nullptr, 0), 0) << "an existence test";
    struct stat st;
    EXPECT_EQ(path.stat(&st, sizeof st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    errno = 1234;
    EXPECT_EQ(ustring("/no/such/path").stat(&st, sizeof st - 1), -1);
    EXPECT_EQ(errno, 1234) << "refused before any call";
    EXPECT_EQ(ustring(dir.file("none").c_str()).stat(nullptr, 0), -1);
}

int printto(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = ustring(fmt).vprint(f, ap);
    va_end(ap);
    return n;
}

TEST(UstringSys, PrintsOnlyOnTheStandardStreams)
{
    kptest::tempdir dir;
    FILE *other = fopen(dir.file("other").c_str(), "w");
    std::string out;
    {
        kptest::fdcapture capture(1, dir.file("out"));
        EXPECT_EQ(printto(other, "refused %d", 1), -1);
        EXPECT_EQ(printto(stdout, "shown %d\n", 2), 8);
        EXPECT_EQ(output::printstream(other, "%s", "refused"), -1);
        EXPECT_EQ(output::printstdout("%s\n", "also"), 5);
        out = capture.finish();
    }
    fclose(other);
    EXPECT_EQ(out, "shown 2\nalso\n");
    struct stat st;
    ASSERT_EQ(stat(dir.file("other").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST(UstringSys, LocaleDateTextDropsTheZoneUnlessAsked)
{
    struct tm tm = {};
    tm.tm_year = 126;
    tm.tm_mon = 4;
    tm.tm_mday = 3;
    tm.tm_hour = 14;
    char with[128], without[128];
    size_t n = localtimetext(with, sizeof with, &tm, true);
    size_t m = localtimetext(without, sizeof without, &tm, false);
    EXPECT_GT(n, 0u);
    EXPECT_GT(m, 0u);
    // The C locale's form has no " %Z"; the text is the same either way.
    std::string form = nl_langinfo(D_T_FMT);
    if (form.find(" %Z") == std::string::npos) {
        EXPECT_STREQ(with, without);
    }
    char tiny[4];
    EXPECT_EQ(localtimetext(tiny, sizeof tiny, &tm, true), 0u);
}

TEST(UstringSys, SmallTextTests)
{
    EXPECT_TRUE(isdisasterrecoverypath("disaster_recovery:/etc"));
    EXPECT_TRUE(isdisasterrecoverypath("DISASTER_RECOVERY:"));
    EXPECT_FALSE(isdisasterrecoverypath("DISASTER_RECOVERY/etc"));
    EXPECT_FALSE(isdisasterrecoverypath(nullptr));
    EXPECT_FALSE(ustring::equalsamelength("Name", "name"));
    EXPECT_FALSE(ustring::equalsamelength("ab", "abc"));
    EXPECT_TRUE(ustring::equalsamelength("abc", "abc"));
    EXPECT_EQ(lowerchar('Q'), 'q');
    EXPECT_EQ(ustring("0x1f").strtoul(nullptr, 16), 31ul);
}

TEST(UstringSys, EnvironmentAndFileCalls)
{
    kptest::tempdir dir;
    EXPECT_EQ(ustring::setenv("KPTEST_USTRINGSYS", "value", true), 0);
    EXPECT_EQ(ustring("KPTEST_USTRINGSYS").getenv(), "value");
    EXPECT_EQ(ustring::setenv("KPTEST_USTRINGSYS", "other", false), 0);
    EXPECT_EQ(ustring("KPTEST_USTRINGSYS").getenv(), "value");
    unsetenv("KPTEST_USTRINGSYS");
    EXPECT_TRUE(ustring("KPTEST_USTRINGSYS").getenv().empty());

    ustring sub(dir.file("sub").c_str());
    EXPECT_EQ(sub.mkdir(0700), 0);
    EXPECT_EQ(sub.access(F_OK), 0);
    ustring file(dir.file("sub/f").c_str());
    int fd = file.open(O_CREAT | O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(file.stat(&st, sizeof st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0660u & ~(unsigned)mask);
    EXPECT_EQ(file.rename(ustring(dir.file("g").c_str())), 0);
    EXPECT_EQ(sub.rmdir(), 0);
}

TEST(UstringSys, TraceScopeLogsBeginAndEndWithTheSameTexts)
{
    kptest::tracelines trace;
    {
        ustring detail("one");
        tracescope scope("restore", detail, "two");
        detail = "changed";
    }
    EXPECT_TRUE(trace.has("restore  begin  one  two"));
    EXPECT_TRUE(trace.has("restore  end    one  two")) << trace.all();
}

} // namespace
