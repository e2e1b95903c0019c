// Server identifiers: parsing and printing of data-centre, node and stripe
// ids, bad texts, stripe arithmetic and the identifier exceptions.
#include "quillet/protocol/serverids.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>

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

TEST(vqdid, text_form)
{
    const uint8_t mac[6] = {0x00, 0x1A, 0x2b, 0xFF, 0x01, 0x80};
    EXPECT_EQ(vqdid(4000000000u, mac).text(), ustring("4000000000@00:1A:2B:FF:01:80"));
    EXPECT_EQ(vqdid().text(), ustring("0@00:00:00:00:00:00"));
}
