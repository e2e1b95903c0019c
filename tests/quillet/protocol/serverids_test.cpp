// Server identifiers: parsing and printing of data-centre, node and stripe
// ids, bad texts, stripe arithmetic and the identifier exceptions; hash-kind
// words, and signal scopes that survive a fault and leave the mask restored.
#include "quillet/options/uapp.h"
#include "quillet/protocol/serverids.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

class ServerIdsTest : public testing::Test
{
  protected:
    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

struct nodecase {
    const char *text;
    uint32_t value;
    const char *image;
    bool reported; // "bad image" error expected
};

TEST_F(ServerIdsTest, NodeIdParsesDottedAndPlainTextsAndRefusesBadOnes)
{
    const nodecase cases[] = {
        {"1.2A", 0x0001002A, "1.2A", false},     {"1002A", 0x0001002A, "1.2A", false},
        {"ffff.0", 0xFFFF0000, "FFFF.0", false}, {"0.0", 0, "0.0", false},
        {"", 0xFFFFFFFF, "(none)", false},       {"1.", 0xFFFFFFFF, "(none)", true},
        {".2", 0xFFFFFFFF, "(none)", true},      {"1.2.3", 0xFFFFFFFF, "(none)", true},
        {"x1", 0xFFFFFFFF, "(none)", true},
    };
    for (const nodecase &c : cases) {
        log.lines.clear();
        tnodeid id{ustring(c.text)};
        EXPECT_EQ(id.value(), c.value) << c.text;
        EXPECT_STREQ(id.image().c_str(), c.image) << c.text;
        std::string line = std::string("tnodeid::tnodeid bad image '") + c.text + "'";
        EXPECT_EQ(log.has(line), c.reported) << c.text << "\n" << log.all();
    }
}

struct stripecase {
    const char *text;
    uint64_t value;
    const char *image;
    bool reported; // "bad image" warning expected
};

TEST_F(ServerIdsTest, StripeIdParsesBothFormsAndGivesZeroForBadTexts)
{
    const stripecase cases[] = {
        {"000100020000000A", 0x000100020000000AULL, "1.2-A", false},
        {"1.2-A", 0x000100020000000AULL, "1.2-A", false},
        {"10002-3f00", 0x0001000200003F00ULL, "1.2-3F00", false},
        {"FFFFFFFF00003F00", 0xFFFFFFFF00003F00ULL, "(none)-3F00", false},
        {"", 0, "(none)", false},
        {"1.2", 0, "(none)", true},
        {"1.2-", 0, "(none)", true},
        {"1.-A", 0, "(none)", true},
        {"000100020000000", 0, "(none)", true},
    };
    for (const stripecase &c : cases) {
        log.lines.clear();
        tstripeid id{ustring(c.text)};
        EXPECT_EQ(id.value(), c.value) << c.text;
        EXPECT_STREQ(id.image().c_str(), c.image) << c.text;
        std::string line = std::string("tstripeid::tstripeid bad image '") + c.text + "'";
        EXPECT_EQ(log.has(line), c.reported) << c.text << "\n" << log.all();
        EXPECT_EQ(tstripeid::isvalidimage(ustring(c.text)), !c.reported && c.text[0] != 0) << c.text;
    }
}

TEST_F(ServerIdsTest, DataCentreTextIsHexadecimalOrNone)
{
    EXPECT_EQ(tdatacenter(ustring("1a")).value(), 0x1A);
    EXPECT_STREQ(tdatacenter(ustring("1a")).image().c_str(), "1A");
    EXPECT_STREQ(tdatacenter::none.image().c_str(), "(none)");
    EXPECT_TRUE(tdatacenter(ustring("")).isnone());
    EXPECT_TRUE(tdatacenter(ustring("1g")).isnone());
    EXPECT_TRUE(log.has("tdatacenter::tdatacenter bad image '1g'"));
}

TEST_F(ServerIdsTest, StripeArithmeticKeepsTheNodeAndWrapsTheStripeNumber)
{
    tstripeid id = tstripeid::make(1, 2, 0xFFFFFFFF);
    EXPECT_EQ(id.value(), 0x00010002FFFFFFFFULL);
    tstripeid next = id.add(1);
    EXPECT_EQ(next.stripe(), 0u);
    EXPECT_EQ(next.nodeid(), tnodeid(0x00010002));
    id.increment(3);
    EXPECT_EQ(id.value(), 0x0001000200000002ULL);
    EXPECT_EQ(tstripeid::make(0x00010002, 5), tstripeid(tnodeid(tdatacenter(1), 2), 5));

    // Words 0x0001, 0x0002, 0xFFFF (-1), 0x7FFF: 127 + 238 - 113 + 32767 * 109.
    EXPECT_EQ(tstripeid(0x7FFFFFFF00020001ULL).hash(), 127 + 238 - 113 + 32767 * 109);
}

TEST_F(ServerIdsTest, ExceptionsDescribeTheRefusedValue)
{
    try {
        tstripeid::raise(tstripeid(ustring("1.2-A")));
        FAIL() << "raise returned";
    } catch (const tstripeid::exception &e) {
        EXPECT_EQ(e.value.value(), 0x000100020000000AULL);
        EXPECT_EQ(std::string(e.text().c_str()).rfind("Bad stripeid 1.2-A\n", 0), 0u) << e.text().c_str();
    }
    EXPECT_EQ(std::string(tnodeid::exception(tnodeid::none).text().c_str()).rfind("Bad nodeid (none)\n", 0),
              0u);
    EXPECT_EQ(
        std::string(tdatacenter::exception(tdatacenter(7)).text().c_str()).rfind("Bad datacenterid 7\n", 0),
        0u);
}

} // namespace

// ---------------------------------------------------------------- hash-kind words and signal scopes

namespace
{

TEST(HashKindTest, WordsAnswerTheirTestsAndConvert)
{
    struct kindcase {
        uint8_t word;
        const char *image;
        int recipesize;
        bool isrecipe, isdiratomic, isatomicdata;
    };
    const kindcase cases[] = {
        {0x00, "empty", -1, false, false, false},
        {0x01, "atomic", -1, false, false, true},
        {0x21, "atomic(dir)", -1, false, true, false},
        {0x04, "extatomic", -1, false, false, true},
        {0x06, "recipe2", 22, true, false, false},
        {0x07, "recipe4", 24, true, false, false},
        {0x03, "recipe8", 28, true, false, false},
        {0x25, "unknown(25)(dir)", -1, false, false, false},
        {0xC1, "atomic(encrypted)(hints)", -1, false, false, true},
    };
    for (const kindcase &c : cases) {
        hashkind k(c.word);
        SCOPED_TRACE(c.image);
        EXPECT_STREQ(k.image().c_str(), c.image);
        EXPECT_EQ(k.recipesize(), c.recipesize);
        EXPECT_EQ(k.isrecipe(), c.isrecipe);
        EXPECT_EQ(k.isdiratomic(), c.isdiratomic);
        EXPECT_EQ(k.isatomicdata(), c.isatomicdata);
    }
    EXPECT_EQ(hashkind(0x04).markdir().value(), 0x04);
    EXPECT_EQ(hashkind(0x06).markdir().value(), 0x26);
    EXPECT_EQ(hashkind::fromhashtype(0).value(), 0x41);
    EXPECT_EQ(hashkind::fromhashtype(5).value(), 0x00);
    EXPECT_EQ(hashkind::fromhashtype(9).value(), 0x21);
    EXPECT_EQ(hashkind::fromhashtype(14).value(), 0x26);
    EXPECT_EQ(hashkind::frompacked(0x0701).value(), 0xE1);
    EXPECT_EQ(hashkind(0x26).tohashtype(), 14);
    EXPECT_EQ(hashkind(0x00).tohashtype(), 5);
    hashkind k(0x01);
    k.setencrypted();
    k.sethints();
    EXPECT_EQ(k.value(), 0xC1);
    k.clearencrypted();
    k.clearhints();
    EXPECT_EQ(k.value(), 0x01);
}

TEST(HashKindTest, StripeAddWrapsTheIndexAndKeepsTheNode)
{
    tstripeid id = tstripeid::make(0x00010002u, 0xFFFFFFFFu);
    tstripeid next = id.add(1);
    EXPECT_EQ(next.stripe(), 0u);
    EXPECT_EQ(next.nodeid().value(), 0x00010002u);
}

// One fault inside a scope, through the fatal-signal handler; 1 when the
// scope's return point was reached.
int faultonce()
{
    static sigscope scope;
    if (sigsetjmp(scope.jump, 1) == 0) {
        sigscope::enter(scope);
        raise(SIGSEGV);
        sigscope::leave(scope);
        return 0;
    }
    return sigscope::current() == nullptr ? 1 : 2;
}

TEST(SigScopeTest, AFaultInsideAScopeReturnsToItTwiceWithTheMaskRestored)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = uapp::handlefatal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, nullptr);
        int first = faultonce();
        sigset_t now;
        sigprocmask(SIG_SETMASK, nullptr, &now);
        int blocked = sigismember(&now, SIGSEGV);
        // With the mask left blocked, this second fault would end the child.
        int second = faultonce();
        _exit(first == 1 && blocked == 0 && second == 1 ? 0 : 10 + first * 3 + blocked);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
