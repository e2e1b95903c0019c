// The message catalogue's table: every text is whole (its quotes in pairs,
// no text cut at an embedded quote, newlines as newlines), each number gives
// its text back and each text its number, and texts that once were cut read
// as the messages that print them.
#include "quillet/base/debug.h"
#include "quillet/base/msgcatalogue.h"
#include "tests/quillet/base/tracelines.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace
{

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return s;
}

TEST(MessageCatalogue, EveryTextIsWholeAndRoundTrips)
{
    kptest::tracelines trace;
    std::map<std::string, int> lastnumber; // the later number wins for a repeated text
    for (const msgcatalogue_entry *e = msgcatalogue_entries; e->text != nullptr; e++)
        if (e->text[0] != '\0') lastnumber[lower(e->text)] = e->number;
    int previous = 0;
    for (const msgcatalogue_entry *e = msgcatalogue_entries; e->text != nullptr; e++) {
        SCOPED_TRACE(e->number);
        std::string text = e->text;
        EXPECT_GT(e->number, previous) << "numbers rise";
        previous = e->number;
        EXPECT_EQ(std::count(text.begin(), text.end(), '"') % 2, 0) << text;
        EXPECT_TRUE(text.empty() || text.back() != '\\') << text;
        EXPECT_EQ(text.find("\\n"), std::string::npos) << text;
        EXPECT_STREQ(debug::messagetext(e->number), e->text);
        if (!text.empty()) {
            EXPECT_EQ(debug::messagenumber(e->text, nullptr, nullptr), lastnumber[lower(text)]);
        }
    }
}

TEST(MessageCatalogue, TextsWithEmbeddedQuotesReadAsPrinted)
{
    kptest::tracelines trace;
    struct {
        int number;
        const char *text;
    } cases[] = {
        {8031, "Deletion of backup %s in \"%s\" failed during move"},
        {5186, "\"%s\" not found in backup."},
        {5113, "Not traversing mount point \"%s\""},
        {7380, "Deleted backup #%s timestamp %.888s %s label \"%s\""},
        {7838, "Adding %s exclude \"%s\"\n"},
        {6405, "Synchronous hashing processed %s bytes\n"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(debug::messagetext(c.number), c.text) << c.number;
        EXPECT_EQ(debug::messagenumber(c.text, nullptr, nullptr), c.number) << c.text;
    }
}

} // namespace
