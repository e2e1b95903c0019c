// The resource text form: value quoting cases, attribute layout (measured and
// written lengths agree, continuation lines, masked passwords), and the lexer
// reading back what the layout wrote, also when the text arrives in pieces.
#include "liblocal/kp_attrtext.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

TEST(ValStr, QuotingCases)
{
    struct {
        const char *in;
        int force;
        const char *out;
    } rows[] = {
        {"", 0, "\"\""},
        {"plain", 0, "plain"},
        {"plain", 1, "\"plain\""},
        {"trailing ", 0, "\"trailing \""},
        {"\tlead", 0, "\"\tlead\""},
        {"say \"hi\"", 0, "\"say \\\"hi\\\"\""},
        {"a,b", 0, "\"a,b\""},
        {"back\\slash", 0, "\"back\\\\slash\""},
        {"line\n", 0, "\"line\""},
        {"x#y", 0, "\"x#y\""},
    };
    // The input is printed on a mismatch, because the loop gives no other hint which row failed.
    for (auto &r : rows)
        EXPECT_STREQ(val_str_nowrap(r.in, r.force), r.out) << r.in;
}

TEST(ValStr, LongValuesWrapOnlyInTheWrappingForm)
{
    std::string big(3000, 'a');
    std::string wrapped = val_str(big.c_str(), 0);
    // Quoted (3 x length + 4 exceeds the limit) with one continuation after 2044 characters.
    EXPECT_EQ(wrapped, "\"" + big.substr(0, 2044) + "\\\n" + big.substr(2044) + "\"");
    // The same 3000 characters come back with neither quotes nor a break, so length alone leads to
    // quoting in val_str but not here.
    EXPECT_EQ(std::string(val_str_nowrap(big.c_str(), 0)), big);
}

// An attribute list built from name/value pairs.
struct list_holder {
    // Must start as null: attrlist_add takes the address of this head and fills it on the first
    // add.
    attrlist list = nullptr;
    // Runs also when an ASSERT leaves the test early, so the list is released on every path.
    ~list_holder() { attrlist_free(list); }
};

// Lays out one attribute in two passes, first measuring with no buffer and then writing into one
// of exactly that size. Every test that calls it therefore also checks that both passes agree.
std::string layout(const attr *a, int flags, int width = ATTR_LINE_WIDTH)
{
    int need = attr_sprintf(nullptr, 0, width, a, 0, 1, flags);
    // The measured length leaves out the terminating NUL, hence the extra byte.
    std::string buf(need + 1, '\0');
    int wrote = attr_sprintf(buf.data(), buf.size(), width, a, 0, 0, flags);
    EXPECT_EQ(need, wrote);
    // Cutting at the first NUL gives the length of the text really written, so the next check
    // catches a return value that counts too much or too little.
    buf.resize(strlen(buf.c_str()));
    EXPECT_EQ((int)buf.size(), wrote);
    return buf;
}

TEST(AttrSprintf, ShortValuesPaddingAndMasking)
{
    list_holder h;
    attr *a = attrlist_add(&h.list, "name", "value");
    // The name is right-aligned to end at column 28: 24 spaces plus the 4 letters of "name". The
    // one-letter names further down get 27 spaces for the same reason.
    EXPECT_EQ(layout(a, 0), std::string(24, ' ') + "name: value;\n");
    EXPECT_EQ(layout(a, ATTR_NO_PADDING), "name: value;\n");
    // The mask is seven asterisks for any value here, whether it has five characters or six, so it
    // does not give away the length.
    EXPECT_EQ(layout(a, ATTR_HIDE_VALUES), std::string(24, ' ') + "name: *******;\n");

    attr *pw = attrlist_add(&h.list, "db password", "s3cret");
    // Adding a name that is already there appends a value to the same attribute, so pw, taken
    // before this call, shows both.
    attrlist_add(&h.list, "db password", "other");
    EXPECT_EQ(layout(pw, ATTR_NO_PADDING), "db password: *******, *******;\n");
    // Masking of password attributes is a process-wide switch that is on by default. It has to be
    // turned on again below, or later tests would see plain values.
    attr_passwords(0);
    EXPECT_EQ(layout(pw, ATTR_NO_PADDING), "db password: s3cret, other;\n");
    attr_passwords(1);

    // A null value creates the attribute without any value, and the layout still writes the name,
    // colon and semicolon.
    attr *empty = attrlist_add(&h.list, "nothing", nullptr);
    EXPECT_EQ(layout(empty, ATTR_NO_PADDING), "nothing: ;\n");
    EXPECT_EQ(attr_sprintf(nullptr, 0, 80, nullptr, 0, 1, 0), 0);
}

TEST(AttrSprintf, ValuesThatDoNotFitStartNewLines)
{
    list_holder h;
    attr *a = nullptr;
    // The four values have 14, 14, 15 and 14 characters. With 30 columns of margin and three
    // separators of two they would need 93 columns, so at least one break is forced.
    for (const char *v : {"alpha-value-01", "bravo-value-02", "charlie-value-3", "delta-value-04"})
        a = attrlist_add(&h.list, "list", v);
    std::string text = layout(a, 0);
    // Continuation lines are indented by 30: the 28 columns of the name field plus the colon and
    // the blank. The separator's blank stays in front of the newline.
    EXPECT_NE(text.find(", \n" + std::string(30, ' ')), std::string::npos) << text;
    // The text ends with a newline, so this loop sees the last line too; the length compared
    // leaves the newline out.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        EXPECT_LT(nl - start, 80u) << text;
}

// Every token of text, read in pieces of chunk bytes.
std::vector<std::pair<int, std::string>> lex(const std::string &text, size_t chunk)
{
    std::vector<std::pair<int, std::string>> out;
    // Lexer state and token live outside the loop over pieces, which is what lets a word cut at a
    // piece boundary go on in the next one.
    rap_lexer lx = {};
    rap_token tok = {};
    int line = 0, column = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t n = std::min(chunk, text.size() - at);
        const char *cursor = text.data() + at;
        int left = (int)n;
        // gettoken_rap moves cursor and lowers left itself. It returns 0 when a token is complete
        // and 1 when the piece ran out first, in which case nothing is stored yet.
        while (left > 0) {
            if (gettoken_rap(&cursor, &left, &line, &column, &tok, &lx) == 0)
                out.push_back({tok.kind, tok.text});
        }
        // No closing call with a null cursor follows the last piece, so a word still open at the
        // end would not be reported. The inputs here end in a semicolon and newline.
        at += n;
    }
    // One token buffer serves all calls and belongs to the caller, so it is freed once, after its
    // texts have been copied into out.
    free(tok.text);
    return out;
}

TEST(GettokenRap, LineWithQuotedValueAndComment)
{
    std::string line = "name: \"a, b\" , second;\n";
    std::vector<std::pair<int, std::string>> want = {{RAP_TOKEN_WORD, "name"},   {RAP_TOKEN_COLON, ""},
                                                     {RAP_TOKEN_WORD, "a, b"},   {RAP_TOKEN_COMMA, ""},
                                                     {RAP_TOKEN_WORD, "second"}, {RAP_TOKEN_SEMICOLON, ""}};
    auto got = lex(line, line.size());
    // Six tokens are wanted although the line ends with a newline: after the semicolon that
    // newline yields no token.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].first, want[i].first) << i;
        // For punctuation just the kind is compared; the text of such a token is not checked.
        if (want[i].first == RAP_TOKEN_WORD) {
            EXPECT_EQ(got[i].second, want[i].second) << i;
        }
    }
    // Cut in the middle of the quoted value: the word completes on the next piece.
    auto pieces = lex(line, 9);
    // Nine bytes reach up to the comma inside the quotes, so this also shows that a cut there does
    // not turn the comma into a separator.
    ASSERT_EQ(pieces.size(), want.size());
    EXPECT_EQ(pieces[2].second, "a, b");

    auto commented = lex("\n# a comment\nkey: v1 # trailing\n;\n", 1000);
    ASSERT_GE(commented.size(), 4u);
    // The leading newline gives an end-of-line token, while the comment line after it gives none:
    // "key" follows directly, then the colon, then "v1".
    EXPECT_EQ(commented[0].first, RAP_TOKEN_EOL);
    EXPECT_EQ(commented[1].second, "key");
    EXPECT_EQ(commented[3].second, "v1");
}

TEST(GettokenRap, ReadsBackWhatTheLayoutWrote)
{
    list_holder h;
    attr *a = nullptr;
    // The mix covers what the writer has to escape, quote or break: a comma, 120 characters in one
    // value, outer blanks, a quote and a backslash.
    std::vector<std::string> values = {"short",          "with, comma",    std::string(120, 'L'),
                                       "  padded  ",     "q\"uote",        "back\\slash",
                                       "alpha-value-01", "bravo-value-02", "charlie-value-03"};
    for (const std::string &v : values)
        a = attrlist_add(&h.list, "mixed", v.c_str());
    std::string text = layout(a, 0);
    // Makes sure the long value really was split by backslash and newline; without that the
    // comparison below would not test joining it again.
    EXPECT_NE(text.find("\\\n"), std::string::npos) << "the long value is broken";

    auto tokens = lex(text, text.size());
    std::vector<std::string> words;
    for (auto &t : tokens)
        if (t.first == RAP_TOKEN_WORD) words.push_back(t.second);
    // Stops here on an empty result, since words[0] and begin() + 1 need at least one element.
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], "mixed");
    // The first word is the attribute name; the rest must be the values in list order.
    std::vector<std::string> back(words.begin() + 1, words.end());
    std::vector<std::string> expect;
    for (const val *v = a->values; v != nullptr; v = v->next)
        expect.push_back(v->text);
    EXPECT_EQ(back, expect);
    EXPECT_EQ(tokens.back().first, RAP_TOKEN_SEMICOLON);
}

TEST(GettokenRap, NullCursorEndsTheTokenInProgress)
{
    rap_lexer lx = {};
    rap_token tok = {};
    int line = 0, column = 0, left = 3;
    const char *cursor = "\"ab";
    // All three bytes are used up inside an open quote, so the call reports an unfinished token
    // and keeps it in lx.
    EXPECT_EQ(gettoken_rap(&cursor, &left, &line, &column, &tok, &lx), 1);
    EXPECT_EQ(lx.in_progress, 1);
    const char *none = nullptr;
    // A null cursor stands for the end of input: the open word is completed even without its
    // closing quote, and the state is ready for a new token.
    EXPECT_EQ(gettoken_rap(&none, &left, &line, &column, &tok, &lx), 0);
    EXPECT_EQ(lx.in_progress, 0);
    free(tok.text);
}

TEST(AttrlistText, BuildStrTwoCallsAndPrint)
{
    list_holder h;
    attrlist_add(&h.list, "a", "1");
    attrlist_add(&h.list, "b", "2");
    size_t size = 0;
    // With a null buffer and size 0 the call measures, and reports the length both as its result
    // and through size.
    size_t need = attrlist_build_str(h.list, nullptr, &size);
    EXPECT_EQ(size, need);
    std::string buf(need + 1, '\0');
    // Now size is the room on entry and what is left on return. Each line takes 33 characters, so
    // 66 plus the NUL use up all 67 bytes and leave 0.
    size = buf.size();
    EXPECT_EQ(attrlist_build_str(h.list, buf.data(), &size), need);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(std::string(buf.c_str()), std::string(27, ' ') + "a: 1;\n" + std::string(27, ' ') + "b: 2;\n");
    // A null buffer together with a nonzero size is refused with 0.
    size = 5;
    EXPECT_EQ(attrlist_build_str(h.list, nullptr, &size), 0u);

    kptest::tempdir dir;
    list_holder np;
    // An attribute of this name acts as a switch: the list prints without padding, and the first
    // line read back is already "zz", so the switch itself is not printed.
    attrlist_add(&np.list, "nopadding", nullptr);
    attrlist_add(&np.list, "zz", "v");
    FILE *f = fopen(dir.file("out").c_str(), "w");
    attrlist_print(f, np.list);
    // Closing flushes the text, so it is in the file before it is opened again for reading.
    fclose(f);
    FILE *r = fopen(dir.file("out").c_str(), "r");
    char line[100] = "";
    ASSERT_NE(fgets(line, sizeof line, r), nullptr);
    fclose(r);
    EXPECT_STREQ(line, "zz: v;\n");

    // To standard error the lines go through the message layer, one text each.
    testing::internal::CaptureStderr();
    attrlist_print(stderr, np.list);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("zz: v;"), std::string::npos);
}

} // namespace
