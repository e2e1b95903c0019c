// The module library's prompt answers from standard input, its lists of
// application names, the save-time conversion and the shredder.
#include "agent/controller/ModuleUtils.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "tests/support/errcaught.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(ModuleUtils, ConfirmationAnswersByFirstCharacterOfEachLine)
{
    static const char prompt[] = "Cannot recognize the character provided. Type the character 'y' or 'n':";
    struct Case {
        const char *input;
        int answer;
        int prompts; // how often the answer was asked again
    } cases[] = {
        {"y\n", 1, 0},
        {"Y\n", 1, 0},
        {"yes please\n", 1, 0},
        {"n\n", 0, 0},
        {"No\n", 0, 0},
        {" y\n", 0, 1},  // a leading blank is not an answer; end of input then says no
        {"\ny\n", 1, 1}, // an empty line is asked again
        {"x\nq\nN\n", 0, 2},
        {"a\nb\nc\ny\n", 1, 3},
        {"a\nb\nc\nd\ny\n", 0, 3}, // the fourth unrecognised
                                   // answer gives up
        {"", 0, 0},                // end of input answers no
        {"maybe", 0, 0},           // and so does end of input inside a line
        {"a\nb\n", 0, 2},
    };
    for (const Case &c : cases) {
        kptest::tempdir dir;
        {
            std::ofstream in(dir.file("in"));
            in << c.input;
        }
        ASSERT_NE(freopen(dir.file("in").c_str(), "r", stdin), nullptr);
        kptest::fdcapture out(1, dir.file("out"));
        int answer = get_user_confirmation(nullptr);
        std::string printed = out.finish();
        EXPECT_EQ(answer, c.answer) << c.input;
        EXPECT_EQ(count(printed, prompt), c.prompts) << c.input << ": " << printed;
    }
}

TEST(ModuleUtils, NameListsEndAtUnknown)
{
    const char *two[] = {"Oracle", "RMAN", "unknown"};
    const char *none[] = {"unknown"};
    const char *afterMarker[] = {"unknown", "Oracle"};
    EXPECT_EQ(zqam_name_in_list("Oracle", two), 1);
    EXPECT_EQ(zqam_name_in_list("RMAN", two), 1);
    EXPECT_EQ(zqam_name_in_list("oracle", two), 0); // case counts
    EXPECT_EQ(zqam_name_in_list("Ora", two), 0);
    EXPECT_EQ(zqam_name_in_list("unknown", two), 0);
    EXPECT_EQ(zqam_name_in_list("Oracle", none), 0);
    EXPECT_EQ(zqam_name_in_list("Oracle", afterMarker), 0);
    EXPECT_EQ(zqam_name_in_list("Oracle", nullptr), 0);

    // The comparison the comma lists share: a piece of a longer text against a whole name.
    EXPECT_EQ(zqam_names_equal("hosta,hostb", 5, "hosta"), 1);
    EXPECT_EQ(zqam_names_equal("hosta,hostb", 5, "host"), 0);
    EXPECT_EQ(zqam_names_equal("hosta,hostb", 5, "HOSTA"), 0);

    // Only the whole marker with its terminator ends the list.
    const char *longer[] = {"unknownX", "unknown"};
    EXPECT_EQ(zqam_name_in_list("unknownX", longer), 1);
}

TEST(ModuleUtils, JoinedNamesHaveOneSeparatorBetweenNeighbours)
{
    struct Case {
        std::vector<const char *> names;
        const char *joined;
    } cases[] = {
        {{"Oracle", "RMAN", "unknown"}, "Oracle, RMAN"},
        {{"Oracle", "unknown"}, "Oracle"},
        {{"unknown"}, ""},
        {{"A", "", "B", "unknown"}, "A, , B"},
    };
    for (Case &c : cases) {
        char *joined = reinterpret_cast<char *>(1);
        errinfo *e = kptest::caught([&] { zqam_join_app_names(&joined, c.names.data()); });
        ASSERT_EQ(e, nullptr);
        ASSERT_NE(joined, nullptr);
        EXPECT_STREQ(joined, c.joined);
        free(joined);
    }
}

TEST(ModuleUtils, JoinedNamesStopAtTheirLimit)
{
    // 2047 + ", " fits twice only without the second separator: 4096 > 4095.
    std::string half(2047, 'a');
    std::string fits(4093, 'b'); // 4093 + ", " = 4095
    struct Case {
        std::vector<std::string> names;
        bool ok;
    } cases[] = {
        {{fits}, true},
        {{fits + "c"}, false},
        {{half, half}, false},
        {{std::string(2046, 'a'), std::string(2045, 'b')}, true},
    };
    for (Case &c : cases) {
        std::vector<const char *> list;
        for (const std::string &s : c.names)
            list.push_back(s.c_str());
        list.push_back("unknown");
        char *joined = nullptr;
        errinfo *e = kptest::caught([&] { zqam_join_app_names(&joined, list.data()); });
        if (c.ok) {
            ASSERT_EQ(e, nullptr);
            ASSERT_NE(joined, nullptr);
            EXPECT_LE(strlen(joined), (size_t)ZQAM_APP_NAMES_MAX);
            free(joined);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, 149509);
            EXPECT_STREQ(e->text, "Have exceeded the maximum size for application names.");
            EXPECT_EQ(joined, nullptr);
            err_free(e);
        }
    }
}

TEST(ModuleUtils, SaveTimeOffsetsAboveTheLimitSaturate)
{
    time64_t base = 1700000000;
    EXPECT_EQ(zqam_savetime_offset_to_absolute(0, base), 0);
    EXPECT_EQ(zqam_savetime_offset_to_absolute(1000000000u, base),
              sstime_offset_to_absolute(1000000000u, base));
    EXPECT_NE(zqam_savetime_offset_to_absolute(1000000000u, base), 2147483647);
    EXPECT_EQ(zqam_savetime_offset_to_absolute(12345u, base), sstime_offset_to_absolute(12345u, base));
    EXPECT_EQ(zqam_savetime_offset_to_absolute(1000000001u, base), 2147483647);
    EXPECT_EQ(zqam_savetime_offset_to_absolute(0xFFFFFFFFu, base), 2147483647);
}

TEST(ModuleUtils, ShredderZeroesUpToTheTerminator)
{
    char text[] = "secret\0tail";
    zqam_shred_string(text);
    EXPECT_EQ(std::string(text, 6), std::string(6, '\0'));
    EXPECT_STREQ(text + 7, "tail");
    zqam_shred_string(nullptr);
    char empty[] = "";
    zqam_shred_string(empty);
    EXPECT_EQ(zqam_update_xml(nullptr, 1, "ignored"), 0);
}

} // namespace
