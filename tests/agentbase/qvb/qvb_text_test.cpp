// The module library's text routines: files of lines, command texts split
// into arguments, search and replace, the NAME=VALUE parser with its quotes
// and errors, attribute lists from texts and files and back to comma text.
#include "agentbase/qvb/qvb_text.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Copies each text, so the result outlives the list; a null list gives an empty vector, which the
// tables below write as {}.
std::vector<std::string> texts(vallist list)
{
    std::vector<std::string> out;
    for (val *v = list; v != nullptr; v = v->next)
        out.emplace_back(v->text);
    return out;
}

// The message number of a record (0 for success), which is freed.
int number(qvb_err_t *err)
{
    if (err == nullptr) return 0;
    // A record without a message becomes -1, which matches none of the numbers expected here, so
    // it can't pass for success or for a known error.
    int n = err->message != nullptr ? err->message->stx.msgnum : -1;
    // Checked here for every failing call, so the tests compare message numbers alone. The record
    // is freed next, so a result can go through this function only once.
    EXPECT_EQ(err->component, (uint64_t)QVB_COMP_UTIL);
    qvb_err_free(err);
    return n;
}

std::vector<std::string> values(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    // The "(none)" marker keeps a missing attribute apart from one that is present with no values,
    // which would give an empty vector.
    return a != nullptr ? texts(a->values) : std::vector<std::string>{"(none)"};
}

} // namespace

TEST(QvbText, LinesComeBackWithTheirEndsAndAnEmptyFileIsRefused)
{
    kptest::tempdir dir;
    vallist lines = nullptr;
    vallist_add(&lines, "one\n");
    vallist_add(&lines, "two");
    // Elements are written back to back with no newline added: this one's first newline ends "two"
    // and its second makes an empty line, so three elements are read back as four.
    vallist_add(&lines, "\n\nthree");
    EXPECT_EQ(number(qvb_write_lines_to_file(dir.file("l.txt").c_str(), lines)), 0);
    EXPECT_EQ(kptest::filetext(dir.file("l.txt")), "one\ntwo\n\nthree");
    vallist_free(lines);

    vallist got = nullptr;
    EXPECT_EQ(number(qvb_read_lines_from_file(dir.file("l.txt").c_str(), &got, 1)), 0);
    EXPECT_EQ(texts(got), (std::vector<std::string>{"one\n", "two\n", "\n", "three"}));
    vallist_free(got);

    got = nullptr;
    std::ofstream(dir.file("empty")).flush();
    // The two readers differ on an empty file: this one reports an error, while the tagging one on
    // the next line succeeds with no lines.
    EXPECT_EQ(number(qvb_read_lines_from_file(dir.file("empty").c_str(), &got, 0)), 90552);
    EXPECT_EQ(number(qvb_read_lines_from_file_fp_tagging(dir.file("empty").c_str(), &got, 0)), 0);
    EXPECT_EQ(number(qvb_read_lines_from_file(dir.file("missing").c_str(), &got, 0)), 75462);
    EXPECT_EQ(number(qvb_read_lines_from_file("", &got, 0)), 23859);
    EXPECT_EQ(number(qvb_write_lines_to_file(dir.file("no/such").c_str(), nullptr)), 72463);
    // One check for all the reads since the reset: neither the refused ones nor the successful
    // read of the empty file put anything in the list.
    EXPECT_EQ(got, nullptr);

    std::ofstream(dir.file("long")) << std::string(3000, 'x') << "\n";
    EXPECT_EQ(number(qvb_read_lines_from_file_fp_tagging(dir.file("long").c_str(), &got, 1)), 0);
    std::vector<std::string> pieces = texts(got);
    // The line is 3001 bytes with its newline, returned as 1023 + 1023 + 955. An element is
    // therefore not always a whole line; only the last piece carries the newline.
    ASSERT_EQ(pieces.size(), 3u) << "1023-byte pieces";
    EXPECT_EQ(pieces[0].size(), 1023u);
    EXPECT_EQ(pieces[2], std::string(3000 - 2046, 'x') + "\n");
    vallist_free(got);
}

TEST(QvbText, CommandTextsSplitAtBlanksKeepingQuotedArgumentsWhole)
{
    // A quote counts only where an argument starts, so a"b keeps its quote. The closing quote ends
    // the argument even with no blank after it, an unclosed one takes the rest of the text, and a
    // lone one at the end gives an empty argument.
    struct {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"cmd \"a b\" 'c'", {"cmd", "a b", "c"}},
        {"  x   y\t", {"x", "y"}},
        {"x \"unterminated rest", {"x", "unterminated rest"}},
        {"a\"b c", {"a\"b", "c"}},
        {"\"a\"b", {"a", "b"}},
        {"`q w`e", {"q w", "e"}},
        {"a \"", {"a", ""}},
    };
    for (const auto &c : cases) {
        int argc = -1;
        char **argv = nullptr;
        ASSERT_EQ(number(qvb_string_to_argv(c.text, &argc, &argv)), 0) << c.text;
        std::vector<std::string> got;
        for (int i = 0; i < argc; i++)
            got.emplace_back(argv[i]);
        EXPECT_EQ(got, c.want) << c.text;
        // The array has one slot more than argc for this null. The strings and the array are
        // separate allocations, all freed by the caller.
        EXPECT_EQ(argv[argc], nullptr);
        for (int i = 0; i < argc; i++)
            free(argv[i]);
        free(argv);
    }
    int argc = -1;
    char **argv = nullptr;
    EXPECT_EQ(number(qvb_string_to_argv("   ", &argc, &argv)), 0);
    // A blank text succeeds without writing the count, so the -1 set above survives; a caller has
    // to initialise its outputs before the call.
    EXPECT_EQ(argc, -1);
    EXPECT_EQ(number(qvb_string_to_argv("a", nullptr, &argv)), 72869);
    EXPECT_EQ(number(qvb_string_to_argv("a", &argc, nullptr)), 72870);

    vallist list = nullptr;
    // An empty list is an error here, unlike the blank text above.
    EXPECT_EQ(number(qvb_turn_vallist_into_array(list, &argc, &argv)), 23861);
    EXPECT_EQ(argv, nullptr);
    vallist_add(&list, "p");
    vallist_add(&list, "q r");
    EXPECT_EQ(number(qvb_turn_vallist_into_array(list, nullptr, &argv)), 23862);
    ASSERT_EQ(number(qvb_turn_vallist_into_array(list, &argc, &argv)), 0);
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[1], "q r");
    EXPECT_EQ(argv[2], nullptr);
    // The strings are freed here and the list after them, so the array must hold its own copies;
    // shared strings would be freed twice.
    free(argv[0]);
    free(argv[1]);
    free(argv);
    vallist_free(list);
}

TEST(QvbText, SubstituteReplacesEveryOccurrenceWithinItsBuffer)
{
    char *out = nullptr;
    EXPECT_EQ(number(qvb_str_substitute(&out, "aabab", "ab", "x")), 0);
    EXPECT_STREQ(out, "axx");
    free(out);
    out = nullptr;
    EXPECT_EQ(number(qvb_str_substitute(&out, "plain", "zz", "y")), 0);
    EXPECT_STREQ(out, "plain");
    free(out);
    out = nullptr;
    EXPECT_EQ(number(qvb_str_substitute(&out, "", "a", "b")), 0);
    // Empty input succeeds but yields no string, so success alone doesn't mean there is a result
    // to read.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(number(qvb_str_substitute(nullptr, "a", "a", "b")), 72871);
    EXPECT_EQ(number(qvb_str_substitute(&out, "a", "a", nullptr)), 72872);

    // Both inputs below are QVB_SUBSTITUTE_SIZE - 2 long, so it is the result that is measured:
    // replacing b with c keeps that length and passes, while cc makes it one longer and is refused
    // with no output.
    std::string fits(QVB_SUBSTITUTE_SIZE - 3, 'a');
    EXPECT_EQ(number(qvb_str_substitute(&out, (fits + "b").c_str(), "b", "c")), 0);
    EXPECT_EQ(strlen(out), (size_t)QVB_SUBSTITUTE_SIZE - 2);
    free(out);
    out = nullptr;
    EXPECT_EQ(number(qvb_str_substitute(&out, (fits + "b").c_str(), "b", "cc")), 72873);
    EXPECT_EQ(out, nullptr);
}

TEST(QvbText, NameValueTokensEndOutsideQuotesAndSplitAtCommas)
{
    struct {
        const char *text;
        // Ends the token only outside quotes. It also changes how a quoted comma is read: with ','
        // as the end, "x,y" splits into x and y; with '\n', a quoted value followed by ,z stays
        // whole as x,y.
        char end;
        // The three refusals are distinct: no name before the separator, no value after it, and no
        // separator at all. Empty text is not an error.
        int error;
        std::string name;
        // Blanks at the outer ends are dropped but those around an inner comma stay, hence "x "
        // and " y". A value whose quote never closes is left out without an error.
        std::vector<std::string> values;
        // Stops before the end character: A=1,B=2 gives 3, so a caller must step over the comma
        // itself. It is 0 on refusal and for empty text, where a loop would make no progress.
        int consumed;
    } cases[] = {
        {"A=1,B=2", ',', 0, "A", {"1"}, 3},
        {" A = x , y ", '\n', 0, "A", {"x ", " y"}, 11},
        {"B=\"x,y\"", ',', 0, "B", {"x", "y"}, 7},
        {"B=\"x,y\",z\n", '\n', 0, "B", {"x,y", "z"}, 9},
        {"C=`a b`", ',', 0, "C", {"a b"}, 7},
        {"D=\"open,rest", ',', 0, "D", {}, 12},
        {"E=\"odd\",\"x", '\n', 0, "E", {"odd"}, 10},
        {"=1", ',', 31530, "", {}, 0},
        {"A=", ',', 34342, "", {}, 0},
        {"A", ',', 80014, "", {}, 0},
        {"", ',', 0, "", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char *name = nullptr;
        vallist got = nullptr;
        int consumed = -1;
        EXPECT_EQ(number(qvb_parse_name_val_token(nullptr, c.text, &name, &got, &consumed, '=', c.end, 1)),
                  c.error);
        // Refused rows leave the name null; it is compared as an empty string.
        EXPECT_EQ(name != nullptr ? name : "", c.name);
        EXPECT_EQ(texts(got), c.values);
        EXPECT_EQ(consumed, c.consumed);
        free(name);
        vallist_free(got);
    }
    // A NUL separator is never in a text.
    char *name = nullptr;
    vallist got = nullptr;
    int consumed = -1;
    EXPECT_EQ(number(qvb_parse_name_val_token(nullptr, "A=1", &name, &got, &consumed, '\0', ',', 1)), 80014);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(consumed, 0);
}

TEST(QvbText, AttributeListsFromTextsAndFiles)
{
    attrlist list = nullptr;
    EXPECT_EQ(number(qvb_comma_str_to_attrlist(&list, "A=1, B=\"x,y\",C=z")), 0);
    EXPECT_EQ(values(list, "A"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(values(list, "B"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(values(list, "C"), (std::vector<std::string>{"z"}));
    // The trailing comma calls for another token, which fails after D was stored. Entries parsed
    // before an error stay in the list, next to those it already held.
    EXPECT_EQ(number(qvb_comma_str_to_attrlist(&list, "D=1,")), 80014);
    EXPECT_EQ(values(list, "D"), (std::vector<std::string>{"1"}));

    char *text = nullptr;
    EXPECT_EQ(number(qvb_attrlist_to_comma_str(list, &text)), 0);
    // B holds x and y but only x is written, so this text can't rebuild the same list.
    EXPECT_STREQ(text, "A=1, B=x, C=z, D=1");
    free(text);
    EXPECT_EQ(number(qvb_attrlist_to_comma_str(list, nullptr)), 65659);
    attrlist_free(list);

    kptest::tempdir dir;
    // Comments, blank lines, the line without an equals sign and the nameless one are skipped
    // without failing the read. The last line counts although no newline ends it.
    std::ofstream(dir.file("attrs"))
        << "# a comment\n\n   \nB=\"x,y\"\nC=\"x,y\",z\nno equals sign\nA=1\nA=2\n =nameless\nE='q'";
    attrlist replaced = nullptr, added = nullptr;
    EXPECT_EQ(number(qvb_read_attrlist_from_file(dir.file("attrs").c_str(), &replaced, 1, 1)), 0);
    EXPECT_EQ(number(qvb_add_attrlist_from_file(dir.file("attrs").c_str(), &added, 1)), 0);
    // The readers part ways on a repeated name: here the later A=2 replaces A=1, while the adding
    // reader keeps both in file order.
    EXPECT_EQ(values(replaced, "A"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(values(added, "A"), (std::vector<std::string>{"1", "2"}));
    for (attrlist l : {replaced, added}) {
        EXPECT_EQ(values(l, "B"), (std::vector<std::string>{"x", "y"}));
        EXPECT_EQ(values(l, "C"), (std::vector<std::string>{"x,y", "z"}));
        EXPECT_EQ(values(l, "E"), (std::vector<std::string>{"q"}));
        EXPECT_EQ(values(l, "no equals sign"), (std::vector<std::string>{"(none)"}));
    }
    attrlist_free(replaced);
    attrlist_free(added);
    EXPECT_EQ(number(qvb_read_attrlist_from_file(dir.file("missing").c_str(), &list, 0, 1)), 75462);
}

TEST(QvbText, SmallStringAndBufferRoutines)
{
    EXPECT_EQ(qvb_first_nonspace(" \t x"), 3);
    EXPECT_EQ(qvb_first_nonspace(" \n"), -1);
    EXPECT_EQ(qvb_first_nonspace(nullptr), -1);
    EXPECT_EQ(qvb_has_space("a b"), 1);
    EXPECT_EQ(qvb_has_space("ab"), 0);
    char *squeezed = qvb_squeeze_spaces("  a \t b\n  c");
    // Each run of blanks and tabs shrinks to one space, even at the start. The newline is kept,
    // and the run after it shrinks separately.
    EXPECT_STREQ(squeezed, " a b\n c");
    free(squeezed);
    EXPECT_STREQ(qvb_yes_to_bool_text("YeS"), "TRUE");
    // Only the whole word counts, in either case; the short form is false.
    EXPECT_STREQ(qvb_yes_to_bool_text("y"), "FALSE");

    char buf[4];
    EXPECT_EQ(number(qvb_snprintf(buf, sizeof buf, "%s", "abc")), 0);
    // "abc" and its NUL fill the four bytes exactly; one character more is reported as an error
    // instead of being cut silently.
    EXPECT_EQ(number(qvb_snprintf(buf, sizeof buf, "%s", "abcd")), 68654);
    void *mem = nullptr;
    EXPECT_EQ(number(qvb_alloc(&mem, 16)), 0);
    ASSERT_NE(mem, nullptr);
    // The last byte is tested to show that zeroing, and the fill below, reach the full 16 bytes.
    EXPECT_EQ(((char *)mem)[15], 0);
    EXPECT_EQ(number(qvb_memset(mem, 'z', 16)), 0);
    EXPECT_EQ(((char *)mem)[15], 'z');
    free(mem);
    EXPECT_EQ(number(qvb_alloc(nullptr, 16)), 23857);
}
