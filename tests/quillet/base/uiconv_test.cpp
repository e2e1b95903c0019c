// Code-set conversion against the C library's iconv: UTF-8 into ISO-8859-1,
// an unknown code set, text that does not convert, and the shared table
// made anew after the last converter closed.
#include "quillet/base/encodings.h"
#include "quillet/base/uiconv.h"
#include "quillet/base/ustring.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>

namespace
{

TEST(UiconvTest, ConvertsIntoAnotherCodeSet)
{
    uiconv conv("UTF-8", "ISO-8859-1");
    ASSERT_TRUE(conv.isopen());
    char out[8];
    size_t size = sizeof out;
    EXPECT_EQ(conv.convert("\xc3\xa9", 2, out, size), 0u);
    ASSERT_EQ(size, 1u);
    EXPECT_EQ((unsigned char)out[0], 0xE9);
}

TEST(UiconvTest, UnknownCodeSetAndUnconvertibleTextAreReported)
{
    kptest::logcapture log;
    {
        uiconv conv("UTF-8", "NO-SUCH-CODESET");
        EXPECT_FALSE(conv.isopen());
        char out[8];
        size_t size = sizeof out;
        EXPECT_EQ(conv.convert("a", 1, out, size), (size_t)-1);
    }
    EXPECT_TRUE(log.has("uiconv::uiconv(): iconv_open() failed with")) << log.all();
    uiconv latin("UTF-8", "ISO-8859-1");
    char out[8];
    size_t size = sizeof out;
    EXPECT_EQ(latin.convert("\xe2\x82\xac", 3, out, size), (size_t)-1); // the euro sign has no Latin-1 byte
    EXPECT_TRUE(log.has("uiconv::convert(): iconv() failed with")) << log.all();
}

TEST(UiconvTest, StringConstructorConvertsCopiesOrEmpties)
{
    encodings::reset();
    encodings::init("<encodings fs-paths=\"ISO-8859-1\" names=\"NO-SUCH-CODESET\"/>");
    ustring latin(encodings::FSPATHS, "caf\xc3\xa9", -1);
    EXPECT_EQ(latin, "caf\xe9");
    EXPECT_EQ(ustring(encodings::NAMES, "caf\xc3\xa9", -1), "caf\xc3\xa9"); // no converter: unchanged
    EXPECT_EQ(ustring(encodings::FSPATHS, "\xe2\x82\xac", -1), "");         // does not convert: empty
    EXPECT_EQ(ustring(ustring::utf8codeset, "abc", 2), "ab");
    EXPECT_EQ(ustring(encodings::FSPATHS, nullptr, 3), "");
    EXPECT_EQ(ustring(encodings::FSPATHS, "abc", 0), "");
    encodings::reset();
}

TEST(UiconvTest, TableIsMadeAgainAfterTheLastConverterCloses)
{
    {
        uiconv a("UTF-8", "ISO-8859-1");
        EXPECT_TRUE(a.isopen());
    }
    uiconv b("UTF-8", "ISO-8859-1");
    EXPECT_TRUE(b.isopen());
    char out[4];
    size_t size = sizeof out;
    EXPECT_EQ(b.convert("x", 1, out, size), 0u);
    EXPECT_EQ(size, 1u);
}

} // namespace
