/*
 * Checks the typed command-line options: a test binds an option to a local variable, feeds text to
 * parse and then reads the variable, the texts the option renders and what it reported. An option
 * writes through the pointer it was given, and its constructor may already store an initial value
 * there, so the variable must outlive the option. Rejected values are reported through the option
 * set passed to parse, which keeps them in a list here, while notices such as truncation go to the
 * output log. Enum names are registered by a static object before the tests run.
 */
#include "quillet/options/baseflag.h"
#include "quillet/options/uflags.h"
#include "tests/quillet/options/capture.h"
#include "tests/support/envscope.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

// An option set that keeps its error reports instead of printing them.
class recordingflags : public uflags
{
  public:
    void printerror(const ustring &text) override { reports.push_back(text.c_str()); }
    std::vector<std::string> reports;
};

// Owns one option through a counted handle, as the option set would.
template <class F> struct held {
    // f must come from new, because the handle becomes its owner. Tests declare held after the
    // bound variable, so the option is destroyed first.
    explicit held(F *f) : handle(f) {}
    F *operator->() const { return handle.get(); }
    refcounter<F> handle;
};

std::vector<std::string> listof(const stringlist &l)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l.size(); i++)
        out.push_back(l[i].c_str());
    return out;
}

TEST(boolflag, AcceptsSwitchWordsInAnyCaseAndRejectsOthers)
{
    struct row {
        const char *text;
        bool ok;
        bool value;
    } rows[] = {{"", true, true},     {"on", true, true},     {"TRUE", true, true},
                {"Off", true, false}, {"false", true, false}, {"yes", false, false}};
    for (const row &r : rows) {
        recordingflags set;
        bool v = false;
        // The variable starts at the opposite of the expected value, so a parse that stores
        // nothing is noticed. For the rejected word yes it starts true and must still be true
        // afterwards.
        held<boolflag> f(new boolflag(&v, "sw", "a switch", 0, !r.value));
        EXPECT_EQ(f->parse(r.text, set), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
            EXPECT_TRUE(set.reports.empty());
        } else {
            EXPECT_EQ(v, !r.value) << "a rejected value leaves the variable alone";
            ASSERT_EQ(set.reports.size(), 1u);
            EXPECT_EQ(set.reports[0], "Invalid boolean value 'yes' for 'sw' flag");
        }
    }
    bool on = true;
    held<boolflag> f(new boolflag(&on, "sw", "", 0));
    EXPECT_TRUE(on) << "without an initial value the variable keeps its value";
    // The texts are worked out from the variable at each call, not stored: setting on to false
    // below changes both of them. False counts as nothing to show, so the default text is then
    // empty.
    EXPECT_EQ(std::string(f->defaulttext()), "[True]");
    EXPECT_EQ(std::string(f->valuetext()), "true");
    EXPECT_EQ(std::string(f->uitype()), "checkbox");
    EXPECT_FALSE(f->requiresvalue());
    EXPECT_TRUE(f->getvaluename().empty());
    on = false;
    EXPECT_TRUE(f->defaulttext().empty());
    EXPECT_EQ(std::string(f->valuetext()), "false");
}

TEST(intflag, ConvertsWithBasePrefixesAndChecksRangeBeforeWidth)
{
    // low and high both 0 mean no limit, since 16 and -7 pass. The base follows the prefix, so 010
    // is octal 8, and characters after the number are ignored, so 12abc gives 12. With limits
    // 1..5, 3000000000 gets the range message; without limits the same number fails because it
    // exceeds 2147483647. The twenty nines do not fit 64 bits either, yet the message quotes them
    // as typed.
    struct row {
        const char *text;
        int32_t low, high;
        bool ok;
        int32_t value;
        const char *message;
    } rows[] = {
        {"0x10", 0, 0, true, 16, nullptr},
        {"010", 0, 0, true, 8, nullptr},
        {"12abc", 0, 0, true, 12, nullptr},
        {" -7", 0, 0, true, -7, nullptr},
        {"2147483647", 0, 0, true, 2147483647, nullptr},
        {"-2147483648", 0, 0, true, INT32_MIN, nullptr},
        {"abc", 0, 0, false, 0, "Value 'abc' is not a valid number for 'n' flag."},
        {"", 0, 0, false, 0, "Value '' is not a valid number for 'n' flag."},
        {"9", 1, 5, false, 0, "Value 9 is out of range (1..5) for 'n' flag."},
        {"3", 1, 5, true, 3, nullptr},
        {"3000000000", 0, 0, false, 0,
         "Value 3000000000 for 'n' flag can't be represented on this computer (-2147483648..2147483647)."},
        {"99999999999999999999", 0, 0, false, 0,
         "Value 99999999999999999999 for 'n' flag can't be represented on this computer "
         "(-2147483648..2147483647)."},
        {"3000000000", 1, 5, false, 0, "Value 3000000000 is out of range (1..5) for 'n' flag."},
    };
    for (const row &r : rows) {
        recordingflags set;
        int32_t v = 0;
        held<intflag> f(new intflag(&v, "n", "a number", 0, 0, r.low, r.high));
        EXPECT_EQ(f->parse(r.text, set), r.ok) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
        if (r.message) {
            ASSERT_EQ(set.reports.size(), 1u) << r.text;
            EXPECT_EQ(set.reports[0], r.message);
        } else {
            EXPECT_TRUE(set.reports.empty()) << r.text;
        }
    }
    int32_t v = 0;
    held<intflag> f(new intflag(&v, "n", "", 0, 42));
    EXPECT_EQ(v, 42);
    EXPECT_EQ(std::string(f->defaulttext()), "[42]");
    EXPECT_EQ(std::string(f->valuetext()), "42");
    EXPECT_EQ(std::string(f->getvaluename()), "N");
    EXPECT_EQ(std::string(f->uitype()), "integer");
    EXPECT_TRUE(f->requiresvalue());
    // 0 counts as nothing to show for the default text, while the value text still prints it.
    v = 0;
    EXPECT_TRUE(f->defaulttext().empty());
    EXPECT_EQ(std::string(f->valuetext()), "0");
}

TEST(levelflag, CountsUsesWithoutValue)
{
    recordingflags set;
    int32_t v = 7;
    // The initial value 0 overwrites the 7, so two uses without a value count up to 2. A number
    // sets the level instead of adding to it, and a bad value keeps the level and is reported.
    held<levelflag> f(new levelflag(&v, "verbose", "", 0, 0));
    EXPECT_FALSE(f->requiresvalue());
    EXPECT_TRUE(f->getvaluename().empty());
    EXPECT_TRUE(f->parse("", set));
    EXPECT_TRUE(f->parse("", set));
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(f->parse("3", set));
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(f->parse("x", set));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(set.reports.size(), 1u);
}

TEST(debugflag, ReplacesOrOrsNumbersJoinedByPlus)
{
    // Without a leading plus the numbers replace the old value: 0x40 with 1+4 becomes 5. With one
    // they are combined with it: 1 with +8+0x10 becomes 1|8|16, which is 0x19. 0x80000000 is taken
    // as a bit pattern and reads as INT32_MIN.
    struct row {
        int32_t before;
        const char *text;
        int32_t after;
    } rows[] = {
        {0x40, "1+4", 5},
        {1, "+8", 9},
        {1, "+8+0x10", 0x19},
        {3, "0x80000000", INT32_MIN},
        {3, "", 0},
        {3, "1+x+2", 3},
        // An overflowing number is dropped with everything after it.
        {0, "1+99999999999999999999+4", 1},
        {6, "99999999999999999999", 6},
    };
    for (const row &r : rows) {
        recordingflags set;
        int32_t v = r.before;
        held<debugflag> f(new debugflag(&v, "x05", "", 30));
        // parse succeeds and reports nothing even when it drops part of the text, unlike the
        // number options above.
        EXPECT_TRUE(f->parse(r.text, set)) << r.text;
        EXPECT_EQ(v, r.after) << r.text;
        EXPECT_TRUE(set.reports.empty());
    }
}

TEST(longflags, RequireAValueAndANumber)
{
    recordingflags set;
    int64_t a = 0, b = 0;
    held<longlongflag> ll(new longlongflag(&a, "big", "", 0, 0));
    held<biglongflag> bl(new biglongflag(&b, "bigger", "", 0, 0));

    EXPECT_FALSE(ll->parse("", set));
    EXPECT_FALSE(bl->parse("", set));
    // The whole text must be a number, so 1.5 fails instead of being cut to 1, as intflag cuts
    // 12abc to 12.
    EXPECT_FALSE(ll->parse("1.5", set));
    EXPECT_FALSE(bl->parse("x1", set));
    std::vector<std::string> expected = {"Value required for 'big' flag.",
                                         "Value required for 'bigger' flag.",
                                         "Value '1.5' is not a valid number for 'big' flag.",
                                         "Value 'x1' is not a valid number for 'bigger' flag."};
    EXPECT_EQ(set.reports, expected);

    EXPECT_TRUE(ll->parse("0x100000000", set));
    EXPECT_EQ(a, 0x100000000LL);
    EXPECT_EQ(std::string(ll->defaulttext()), "[4294967296]");
    // -1 has all 64 bits set, which read unsigned is 18446744073709551615; biglongflag below
    // prints its negative number with the sign.
    EXPECT_TRUE(ll->parse("-1", set));
    EXPECT_EQ(std::string(ll->valuetext()), "18446744073709551615") << "shown unsigned";

    EXPECT_TRUE(bl->parse("-5000000000", set));
    EXPECT_EQ(b, -5000000000LL);
    EXPECT_EQ(std::string(bl->defaulttext()), "-5000000000") << "no brackets";
    EXPECT_EQ(std::string(bl->uitype()), "integer64");
    b = 0;
    EXPECT_TRUE(bl->defaulttext().empty());
}

TEST(floatingflags, WholeTextMustBeOneNumber)
{
    recordingflags set;
    double d = 0;
    float f = 0;
    held<doubleflag> df(new doubleflag(&d, "ratio", "", 0, 0));
    held<floatflag> ff(new floatflag(&f, "scale", "", 0, 0));

    EXPECT_FALSE(df->parse("1.5x", set));
    EXPECT_FALSE(ff->parse("", set));
    ASSERT_EQ(set.reports.size(), 2u);
    EXPECT_EQ(set.reports[0], "Invalid floating point value '1.5x' for 'ratio' flag");
    EXPECT_EQ(set.reports[1], "Invalid floating point value '' for 'scale' flag");
    EXPECT_EQ(d, 0);

    EXPECT_TRUE(df->parse("2.0", set));
    EXPECT_EQ(std::string(df->valuetext()), "2");
    EXPECT_TRUE(df->parse("2.5", set));
    EXPECT_EQ(std::string(df->valuetext()), "2.500");
    EXPECT_EQ(std::string(df->defaulttext()), "[2.500]");
    EXPECT_TRUE(df->parse("5e9", set));
    EXPECT_EQ(std::string(df->valuetext()), "5000000000") << "outside the 32-bit range: no decimals";
    // The default text is left out when the value equals 0; NaN compares unequal to every number,
    // so it is shown.
    d = NAN;
    EXPECT_FALSE(df->defaulttext().empty()) << "NaN counts as not 0";
    d = 0;
    EXPECT_TRUE(df->defaulttext().empty());

    EXPECT_TRUE(ff->parse("2.6", set));
    EXPECT_EQ(std::string(ff->valuetext()), "3");
    EXPECT_EQ(std::string(ff->defaulttext()), "[3]");
    EXPECT_EQ(std::string(ff->uitype()), "float");
}

TEST(stringflags, StoreNormaliseAndTruncate)
{
    // Must be alive before the overlong value is parsed: the truncation notice goes to the log,
    // not to set, whose reports stay empty to the end.
    kptest::recordinglog log;
    recordingflags set;
    ustring s, p, n;
    held<stringflag> sf(new stringflag(&s, "name", "", 0, "start"));
    held<pathflag> pf(new pathflag(&p, "dir", "", 0, ustring()));
    held<stringnflag> nf(new stringnflag(&n, "short", "", 48, 0, ustring()));

    EXPECT_EQ(std::string(s), "start");
    EXPECT_EQ(std::string(sf->defaulttext()), "[start]");
    s = "\x0A\x0C\x03\x04";
    EXPECT_TRUE(sf->defaulttext().empty()) << "the unset marker shows nothing";
    EXPECT_TRUE(sf->parse("a b", set));
    EXPECT_EQ(std::string(sf->valuetext()), "a b");

    // Backslashes become slashes and runs shrink to one: C:, two backslashes, data, two slashes,
    // x, one backslash, y comes out as C:/data/x/y.
    EXPECT_TRUE(pf->parse("C:\\\\data//x\\y", set));
    EXPECT_EQ(std::string(p), "C:/data/x/y");

    std::string fifty(50, 'z');
    // Too long is not an error: parse returns true and stores 48 of the 50 characters, while the
    // notice quotes all 50. A value of exactly 48 fits.
    EXPECT_TRUE(nf->parse(fifty.c_str(), set));
    EXPECT_EQ(n.length(), 48);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "2:1:Flag --short=\"" + fifty + "\" (50 characters) exceeds maximum length of 48, truncated.");
    EXPECT_TRUE(nf->parse(std::string(48, 'y').c_str(), set));
    EXPECT_EQ(log.lines().size(), 1u) << "a value that fits is not reported";
    EXPECT_TRUE(set.reports.empty());
}

TEST(hiddenstringflag, MasksItsValueEverywhereButPlainValueText)
{
    recordingflags set;
    ustring secret;
    held<hiddenstringflag> f(new hiddenstringflag(&secret, "password", "", 0, ustring()));
    EXPECT_TRUE(f->defaulttext().empty());
    EXPECT_TRUE(f->valuetext().empty());
    EXPECT_TRUE(f->parse("s3cret", set));
    EXPECT_EQ(std::string(secret), "s3cret");
    // The default text shows one star per character, 6 for this value and 16 at the most, whereas
    // the value text shows 16 stars and so hides the length.
    EXPECT_EQ(std::string(f->defaulttext()), "[******]");
    EXPECT_EQ(std::string(f->valuetext()), "****************");
    EXPECT_EQ(std::string(f->plainvaluetext()), "s3cret");
    EXPECT_TRUE(f->ishidden());
    EXPECT_EQ(std::string(f->uitype()), "password");
    EXPECT_TRUE(f->parse(std::string(40, 'k').c_str(), set));
    EXPECT_EQ(std::string(f->defaulttext()), "[****************]") << "at most 16";
}

TEST(listflag, SplitsAtCommasOutsideQuotesAndAccumulates)
{
    recordingflags set;
    stringlist l, whole;
    held<listflag> f(new listflag(&l, "items", "", true, 0, "first,one"));
    held<listflag> g(new listflag(&whole, "lines", "", false, 0, ustring()));
    EXPECT_EQ(listof(l), (std::vector<std::string>{"first,one"})) << "the initial text is not split";

    // Blanks around an item and the enclosing quotes are removed. The comma inside the quotes does
    // not split, so this adds three items: a, then b,c, then d.
    EXPECT_TRUE(f->parse(" a , \"b,c\",'d'", set));
    EXPECT_EQ(listof(l), (std::vector<std::string>{"first,one", "a", "b,c", "d"}));
    EXPECT_TRUE(f->parse("e", set));
    EXPECT_EQ(listof(l).size(), 5u);
    // Joined with plain commas and no quotes, so the 5 items look like 7: the text cannot be
    // parsed back into the same list.
    EXPECT_EQ(std::string(f->valuetext()), "first,one,a,b,c,d,e");
    EXPECT_EQ(std::string(f->defaulttext()), "[first,one,a,b,c,d,e]");

    EXPECT_TRUE(g->parse("x,y", set));
    EXPECT_EQ(listof(whole), (std::vector<std::string>{"x,y"}));
    EXPECT_EQ(std::string(g->uitype()), "stringlist");
    EXPECT_EQ(std::string(g->getvaluename()), "STRING");
}

TEST(singlelistflag, KeepsTheDefaultAndTheLastValue)
{
    recordingflags set;
    stringlist l;
    held<singlelistflag> f(new singlelistflag(&l, "only", "", false, 0, "x"));
    EXPECT_EQ(listof(l), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(f->parse("y", set));
    // y is replaced by z, while the constructor's x stays in front.
    EXPECT_TRUE(f->parse("z", set));
    EXPECT_EQ(listof(l), (std::vector<std::string>{"x", "z"}));

    stringlist m;
    // Here the initial text is split as well, unlike in listflag, and all pieces of the one parsed
    // value are kept.
    held<singlelistflag> g(new singlelistflag(&m, "split", "", true, 0, "d1,d2"));
    EXPECT_TRUE(g->parse("a,b", set));
    EXPECT_EQ(listof(m), (std::vector<std::string>{"d1", "d2", "a", "b"}));
}

enum class colour : int32_t { red = 1, green = 2, blue = 3, none = 0 };
enum class nothing : int32_t { zero = 0 };

// The name tables belong to the enum type, not to an option, so this static object's constructor
// fills them once before the tests run. colour::none is registered under the empty name, which the
// list of legal values leaves out.
struct colournames {
    colournames()
    {
        enumflag<colour>::addname("Red", colour::red);
        enumflag<colour>::addname("green", colour::green);
        enumflag<colour>::addname("BLUE", colour::blue);
        enumflag<colour>::addname("", colour::none);
        enumflag<nothing>::addname("", nothing::zero);
    }
} registercolournames;

TEST(enumflag, LooksNamesUpInAnyCaseAndListsTheLegalOnes)
{
    recordingflags set;
    colour c = colour::none;
    held<enumflag<colour>> f(new enumflag<colour>(&c, "colour", "", 0, colour::green));
    EXPECT_EQ(c, colour::green);
    EXPECT_EQ(std::string(f->valuetext()), "green");
    EXPECT_EQ(std::string(f->defaulttext()), "green");
    EXPECT_TRUE(f->parse("blue", set));
    EXPECT_EQ(c, colour::blue);
    // The text comes from the table, in the spelling registered there, not from what was typed.
    EXPECT_EQ(std::string(f->valuetext()), "BLUE");
    EXPECT_TRUE(f->parse("rED", set));
    EXPECT_EQ(c, colour::red);
    EXPECT_FALSE(f->parse("mauve", set));
    EXPECT_EQ(c, colour::red);
    ASSERT_EQ(set.reports.size(), 1u);
    // The names are sorted without regard to case, not in the order of registration, which began
    // with Red.
    EXPECT_EQ(set.reports[0],
              "\"mauve\" is not a valid colour value, legal values are \"BLUE\", \"green\", \"Red\"");
    EXPECT_EQ(std::string(f->uitype()), "enum");

    nothing n = nothing::zero;
    held<enumflag<nothing>> g(new enumflag<nothing>(&n, "nil", "", 0));
    EXPECT_FALSE(g->parse("x", set));
    EXPECT_EQ(set.reports.back(), "\"nil\" flag does not accept any values");
}

TEST(obsoleteflag, PrintsANoticeOnlyWithAnOutputLog)
{
    recordingflags set;
    held<obsoleteflag> f(new obsoleteflag("oldway", "", 0));
    EXPECT_TRUE(f->parse("anything", set)) << "without a log nothing is printed and nothing fails";
    {
        kptest::recordinglog log;
        // With a log alive the same call leaves one line; set still gets no report, since using an
        // obsolete option is not an error.
        EXPECT_TRUE(f->parse("anything", set));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], "3:1:The flag --oldway is no longer supported and will be ignored.");
    }
    EXPECT_TRUE(set.reports.empty());
    EXPECT_FALSE(f->requiresvalue());
    EXPECT_TRUE(f->valuetext().empty());
    EXPECT_EQ(std::string(f->uitype()), "");
}

TEST(baseflag, ParseEnvTakesANonEmptyVariableWithoutMarkingGiven)
{
    kptest::envscope keep("KPTEST_OPTION_N");
    recordingflags set;
    int32_t v = 1;
    held<intflag> f(new intflag(&v, "n", "", 0));
    setenv("KPTEST_OPTION_N", "", 1);
    f->parseenv("KPTEST_OPTION_N", set);
    EXPECT_EQ(v, 1) << "an empty variable is ignored";
    setenv("KPTEST_OPTION_N", "12", 1);
    f->parseenv("", set);
    EXPECT_EQ(v, 1) << "no variable name, nothing read";
    f->parseenv("KPTEST_OPTION_N", set);
    EXPECT_EQ(v, 12);
    EXPECT_FALSE(f->isgiven());
    setenv("KPTEST_OPTION_N", "twelve", 1);
    f->parseenv("KPTEST_OPTION_N", set);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(set.reports.size(), 1u) << "a bad value is reported like any other";
}

} // namespace
