// Message numbers: prefixes and catalogue look-ups, catalogue texts by
// number range, count texts, the downgrade list's ignore forms, and
// source-file exceptions of failed consistency checks.
#include "quillet/base/debug.h"
#include "quillet/base/server_exception.h"
#include "tests/quillet/base/tracelines.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Each row gives a text with the number, the start of the rest and the bracket kind the look-up
// must report. A prefix is a whole decimal number in closed brackets, leading zeros allowed, so
// "<0042>" reads as 42. Both "<0>zero" and "<>empty" report 0, and just the rest tells them apart:
// it moves on by 3 for the first and stays at the start for the second.
TEST(MessageNumber, PrefixesAndCatalogueLookups)
{
    kptest::tracelines trace;
    struct {
        const char *text;
        int number;
        int restoffset; // -1: the rest is the whole text
        bool brace;
    } cases[] = {
        {"<0042>rest", 42, 6, false},
        {"{7}x", 7, 3, true},
        {"<0>zero", 0, 3, false},
        {"<>empty", 0, -1, false},
        {"<12 no close", 0, -1, false},
        {"<ab>letters", 0, -1, false},
        {"Old accounting no longer supported", 5075, -1, false},
        {"Old accounting \nno longer supported", 5075, -1, false},
        {"OLD ACCOUNTING NO LONGER SUPPORTED", 5075, -1, false},
        {"not in the catalogue", 0, -1, false},
    };
    for (const auto &c : cases) {
        const char *rest = nullptr;
        // Starts as the opposite of the expected value, so a look-up that leaves the flag
        // unwritten fails the row.
        bool brace = !c.brace;
        EXPECT_EQ(debug::messagenumber(c.text, &rest, &brace), c.number) << c.text;
        // Two char pointers are compared by address here, not by content: the rest must point into
        // the caller's own text, for "{7}x" at its offset 3.
        EXPECT_EQ(rest, c.restoffset < 0 ? c.text : c.text + c.restoffset) << c.text;
        EXPECT_EQ(brace, c.brace) << c.text;
    }
}

TEST(MessageNumber, TextsByNumberRange)
{
    // Must run before the trace object exists: with no log object the look-up gives this fixed
    // text, even for a number the catalogue has.
    EXPECT_STREQ(debug::messagetext(5075), "(No Error Message - this == NULL)");
    kptest::tracelines trace;
    EXPECT_STREQ(debug::messagetext(5075), "Old accounting no longer supported");
    // The numbers sit in two ranges, one that ends at 19999 and one from 40000 to 43961. Zero,
    // negatives, the space between the ranges and numbers past the end get the fixed text, while
    // an unused number inside a range gives an empty one.
    EXPECT_STREQ(debug::messagetext(0), "(No Error Message)");
    EXPECT_STREQ(debug::messagetext(-3), "(No Error Message)");
    EXPECT_STREQ(debug::messagetext(20000), "(No Error Message)");
    EXPECT_STREQ(debug::messagetext(39999), "(No Error Message)");
    EXPECT_STREQ(debug::messagetext(43962), "(No Error Message)");
    EXPECT_STREQ(debug::messagetext(19999), "") << "a gap keeps its number";
    EXPECT_STREQ(debug::messagetext(40000), "Received the following message from data source: %s");
    EXPECT_STREQ(debug::messagetext(43961), "Skipping file %s hard linked hashcode %s isatomic=%d")
        << "the last entry of the second array";
}

TEST(MessageNumber, CountTextAndCounting)
{
    kptest::tracelines trace;
    // Leaves no count behind: 5139 is counted again once counting is on, and the count text below
    // still shows it without a "(2)".
    EXPECT_EQ(debug::counterror(5139), 0) << "counting is off";
    trace.log()->setrepeatcounting(true, 0);
    debug::counterror(5139);
    for (int i = 0; i < 4; i++)
        debug::counterror(5328);
    EXPECT_EQ(debug::countwarning(5139), 1) << "warnings count apart";
    EXPECT_EQ(debug::errorcountof(5328), 4);
    EXPECT_EQ(debug::errorcountof(1), 0);
    // A number counted once stands bare; a repeated one carries its count in brackets, as 5328
    // does after four calls.
    EXPECT_EQ(debug::errorcounttext(), "5139, 5328(4)");
    // Errors without a number are no code 0.
    debug::counterror(0);
    debug::counterror(0);
    EXPECT_EQ(debug::errorcounttext(), "5139, 5328(4), 2 without a number");
    // Switching counting off also makes the earlier counts read as none, both by number and as
    // text.
    trace.log()->setrepeatcounting(false, 0);
    EXPECT_EQ(debug::errorcountof(5328), 0);
    EXPECT_EQ(debug::errorcounttext(), "");
}

TEST(MessageNumber, IgnoreListsAddOnceAndRemoveEveryOccurrence)
{
    kptest::tracelines trace;
    debug *d = trace.log();
    // The result is 4 for four entries given, so the repeats of 10 and the non-decimal x1 are in
    // that figure too.
    EXPECT_EQ(d->setdowngrades({ustring("10"), ustring("10"), ustring("x1"), ustring("10")}), 4);
    EXPECT_TRUE(trace.has("<7792>"));
    // Returns just the codes it newly added: 10 is on the list already and 1a is not decimal,
    // which leaves 11.
    std::vector<ustring> added =
        d->enter_ignore_code_not_exist({ustring("10"), ustring("11"), ustring("1a")});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], "11");
    EXPECT_TRUE(
        trace.has("debug::enter_ignore_code_not_exist downgrade error-code list must be in decimal value"));
    EXPECT_TRUE(debug::isdowngraded(10));
    // The bad entry "?" is traced and passed over; it does not stop the removal of 10 in the same
    // call.
    d->remove_ignerr_code({ustring("10"), ustring("?")});
    EXPECT_FALSE(debug::isdowngraded(10)) << "all three removed";
    EXPECT_TRUE(debug::isdowngraded(11));
    EXPECT_TRUE(trace.has("debug::remove_ignerr_code downgrade error-code list must be in decimal value"));
    // An empty list removes nothing, so 11 stays downgraded.
    d->remove_ignerr_code({});
    EXPECT_TRUE(debug::isdowngraded(11));
}

TEST(MessageNumber, SourceFileExceptionsTurnFailedChecksIntoServerExceptions)
{
    kptest::tracelines trace;
    debug *d = trace.log();
    // 1 is the answer for a source file that has no exception registered.
    EXPECT_EQ(d->srcfileexception("/src/a/reader.cpp"), 1);
    // Entries go by the file name after the last slash. The second add, under another directory,
    // therefore meets the same entry, is refused and leaves 42 in place.
    EXPECT_TRUE(d->addsrcfileexception("/src/a/reader.cpp", 42));
    EXPECT_FALSE(d->addsrcfileexception("other/reader.cpp", 43));
    EXPECT_TRUE(trace.has("debug::addsrcfileexception added file=reader.cpp msgerr=42"));
    EXPECT_TRUE(trace.has("debug::addsrcfileexception already present file=reader.cpp msgerr=43"));
    EXPECT_EQ(d->srcfileexception("x/reader.cpp"), 42);

    // A check that holds must pass quietly even for a registered file; an exception here would end
    // the test.
    debug::checkassertion(true, "n > 0", "/src/a/reader.cpp", 10);
    try {
        debug::checkassertion(false, "n > 0", "/src/a/reader.cpp", 10);
        ADD_FAILURE() << "no exception";
    } catch (const server_exception &e) {
        EXPECT_EQ(e.code(), 42);
    }
    EXPECT_TRUE(trace.has("assert exception (n > 0), /src/a/reader.cpp line 10"));

    // This file has no entry, so its failed check is traced and control comes back to the caller.
    debug::checkassertion(false, "p != 0", "/src/writer.cpp", 7);
    EXPECT_TRUE(trace.has("assert error (p != 0), /src/writer.cpp line 7")) << trace.all();

    EXPECT_TRUE(d->delsrcfileexception("reader.cpp"));
    EXPECT_FALSE(d->delsrcfileexception("reader.cpp"));
    EXPECT_TRUE(trace.has("debug::delsrcfileexception removed file=reader.cpp"));
    EXPECT_TRUE(trace.has("debug::delsrcfileexception not present file=reader.cpp"));
}

} // namespace
