// The small backtracking matcher: compiling, refusing bad patterns, matching.
#include "liblocal/kp_regex.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

// Offset of the first match of pattern in text, -1 for none, -2 when the pattern was refused.
long find(const char *pattern, const char *text, bool icase = false)
{
    regex_prog *re = icase ? regex_icmp(pattern) : regex_cmp(pattern);
    if (re == nullptr) return -2;
    const char *at = regex_exec(re, text);
    long off = at != nullptr ? at - text : -1;
    regex_done(re);
    return off;
}

TEST(KpRegex, MatchesWhereTheFirstMatchStarts)
{
    struct {
        const char *pattern;
        const char *text;
        bool icase;
        long want;
    } cases[] = {
        {"a*b", "b", false, 0},               // zero repeats
        {"a*b", "xaab", false, 1},            // the run starts the match
        {"a*ab", "aaab", false, 0},           // the run gives back one step
        {"*a", "x*a", false, 1},              // leading star is literal
        {"^*a", "*a", false, 0},              // star right after the anchor is literal too
        {"a**", "aa", false, 0},              // a second star changes nothing
        {"\\(*\\)", "*", false, 0},           // star behind a group start is literal
        {"[]x]", "a]", false, 1},             // closing bracket first in a class
        {"[a-c]", "xb", false, 1},            // range member
        {"[-a]", "-", false, 0},              // leading dash literal
        {"[a-]", "b-", false, 1},             // dash before ']' literal
        {"[^0-9]", "5", false, -1},           // negated range refuses a digit
        {"[^0-9]", "5x", false, 1},
        {"[0-9]*x", "12x", false, 0},         // repeated class
        {"[^]]*", "", false, 0},              // repeated negated class on empty text
        {"ab$", "abab", false, 2},            // end anchor
        {"ab$", "abx", false, -1},
        {"a$b", "xa$b", false, 1},            // '$' inside is a dollar sign
        {"$", "abc", false, 3},               // tried at the end of the text too
        {".*", "", false, 0},
        {"a.c", "zabc", false, 1},
        {"^ab", "cab", false, -1},            // anchored: the start only
        {"^ab", "abc", false, 0},
        {"\\.", "a.b", false, 1},             // escaped special character
        {"ABC", "xabc", false, -1},
        {"abc", "xABC", true, 1},             // case-insensitive
        {"ABC", "abc", true, 0},              // the pattern is lowered too
        {"[A-C]x", "bX", true, 0},            // classes follow the case mode
        {"\\(ab\\)\\1", "xabab", false, 1},   // back reference
        {"\\(ab\\)\\1", "abAB", true, 0},     // back reference ignoring case
        {"\\(ab\\)\\1*c", "abababc", false, 0},
        {"\\(a\\)\\(b\\)\\2\\1", "abba", false, 0},
        {"\\1a", "aa", false, -1},            // back reference to a group never matched
        {"\\(a\\1\\)", "aa", false, -1},      // back reference inside its own open group
        {"\\(x*\\)\\1*y", "y", false, 0},     // repeated empty group ends
    };
    for (const auto &c : cases)
        EXPECT_EQ(find(c.pattern, c.text, c.icase), c.want) << c.pattern << " on " << c.text;
}

TEST(KpRegex, RefusesInvalidPatterns)
{
    const char *bad[] = {
        "",                                                              // empty
        "\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(a\\)\\)\\)\\)\\)\\)\\)\\)\\)\\)", // ten groups
        "\\(a",                                                          // unclosed group
        "a\\)",                                                          // close without open
        "ab\\",                                                          // lone backslash
        "[abc",                                                          // unterminated class
        "[]",                                                            // ']' is a member, class never ends
        "[\x01-\xff]",                                                   // 255 members do not fit the count byte
    };
    for (const char *p : bad) EXPECT_EQ(regex_cmp(p), nullptr) << p;
    EXPECT_EQ(regex_cmp(nullptr), nullptr);
    EXPECT_EQ(regex_icmp(nullptr), nullptr);

    // Nine groups are the most; 254 class members still fit.
    EXPECT_EQ(find("\\(\\(\\(\\(\\(\\(\\(\\(\\(a\\)\\)\\)\\)\\)\\)\\)\\)\\)\\9", "aa"), 0);
    EXPECT_EQ(find("[\x01-\xfe]", "\xfe"), 0);
}

TEST(KpRegex, LongPatternsGetAProgramOfTheirSize)
{
    // 400 literals need 800 bytes of program, more than the smallest buffer.
    std::string text(400, 'q');
    std::string hay = "zz" + text;
    EXPECT_EQ(find(text.c_str(), hay.c_str()), 2);
    // A wide range in every byte of a long pattern overflows its buffer.
    std::string wide;
    for (int i = 0; i < 40; i++) wide += "[a-z]";
    EXPECT_EQ(regex_cmp(wide.c_str()), nullptr);
}

TEST(KpRegex, RepeatedOperationsCostPatternTimesTextNotExponential)
{
    // Eight '.*' before a missing 'X' once tried every split of the text: seconds for 30 letters,
    // minutes for 40. Each (repeat, position) is now tried once; the step count shows the work.
    struct {
        const char *pattern;
        std::string text;
        long want;
    } cases[] = {
        {".*.*.*.*.*.*.*.*X", std::string(40, 'a'), -1},
        {".*.*.*.*.*.*.*.*X", std::string(40, 'a') + "X", 0},
        {"a*a*a*a*a*a*a*a*a*a*b", std::string(60, 'a'), -1},
        {"[a-c]*[^x]*b*a*.*c*X", std::string(60, 'a') + "bX", 0},
        {"^.*.*.*.*.*.*.*.*.*.*$", std::string(4000, 'q'), 0},
    };
    for (const auto &c : cases) {
        regex_prog *re = regex_cmp(c.pattern);
        ASSERT_NE(re, nullptr) << c.pattern;
        const char *at = regex_exec(re, c.text.c_str());
        EXPECT_EQ(at != nullptr ? at - c.text.c_str() : -1, c.want) << c.pattern;
        // Pattern length times text length times a small factor, far below the budget.
        EXPECT_LT(re->steps, 8 * strlen(c.pattern) * (c.text.size() + 1)) << c.pattern;
        regex_done(re);
    }
}

TEST(KpRegex, BackReferencesGiveUpAtTheStepBudget)
{
    // Group marks decide what a back reference matches, so nothing is remembered between tries;
    // the smaller budget ends this search (which could not succeed: there is no 'X').
    regex_prog *re = regex_cmp("\\(a\\)\\1*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*X");
    ASSERT_NE(re, nullptr);
    std::string text(60, 'a');
    EXPECT_EQ(regex_exec(re, text.c_str()), nullptr);
    EXPECT_EQ(re->steps, REGEX_NOMEMO_STEP_BUDGET);
    // A short text matches as before, well within the budget.
    const char *shortText = "baaaaX";
    EXPECT_EQ(regex_exec(re, shortText), shortText + 1);
    EXPECT_LT(re->steps, REGEX_NOMEMO_STEP_BUDGET);
    regex_done(re);
}

TEST(KpRegex, BackReferenceSearchesStopAtTheSmallBudget)
{
    // Found by fuzzing: '.*' runs before a back reference (here to a group that never opens, or
    // behind a character the text lacks) were tried in every split up to the large budget, a
    // second per pattern. Both case modes stop at the small one; scanning counts per byte.
    struct {
        const char *pattern;
        std::string text;
    } cases[] = {
        {".*.*.*.*.*.*Y*\x05)\\3", "z9" + std::string(41, '!') + "\\~3"},
        {".*.*.*.*Y*\x05)\\33", "z9" + std::string(77, '\x89')},
        {"\\(q\\).*.*.*.*.*.*.*.*.*Z\\1", "q" + std::string(200, 'q')},
        {"]*]**]*\xaa*]*]**]**]*]*]*]**.*Y)bc*\\3*.", "03*]**]*\xaa*Y" + std::string(90, ']')},
    };
    for (const auto &c : cases) {
        for (int icase = 0; icase < 2; icase++) {
            regex_prog *re = icase ? regex_icmp(c.pattern) : regex_cmp(c.pattern);
            ASSERT_NE(re, nullptr) << c.pattern;
            EXPECT_EQ(regex_exec(re, c.text.c_str()), nullptr) << c.pattern;
            EXPECT_EQ(re->steps, REGEX_NOMEMO_STEP_BUDGET) << c.pattern;
            regex_done(re);
        }
    }
    // A long back reference run costs its bytes once and still matches.
    regex_prog *re = regex_cmp("^\\(abc\\)\\1*$");
    ASSERT_NE(re, nullptr);
    std::string text;
    for (int i = 0; i < 20000; i++) text += "abc";
    EXPECT_EQ(regex_exec(re, text.c_str()), text.c_str());
    EXPECT_GE(re->steps, text.size());
    EXPECT_LT(re->steps, 2 * text.size());
    regex_done(re);
}

TEST(KpRegex, DeeplyNestedRepeatsCountAsNoMatch)
{
    // Every repeat waits on the stack for the rest of the pattern; past the limit the match ends.
    std::string nested;
    for (int i = 0; i < REGEX_DEPTH_MAX + 1; i++) nested += "a*";
    EXPECT_EQ(find(nested.c_str(), "aaa"), -1);
    std::string shallow;
    for (int i = 0; i < REGEX_DEPTH_MAX - 1; i++) shallow += "a*";
    EXPECT_EQ(find((shallow + "b").c_str(), "aab"), 0);
}

TEST(KpRegex, NullArgumentsAreNoMatch)
{
    regex_prog *re = regex_cmp("a");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(regex_exec(re, nullptr), nullptr);
    EXPECT_EQ(regex_exec(nullptr, "a"), nullptr);
    regex_done(re);
    regex_done(nullptr);
}

} // namespace
