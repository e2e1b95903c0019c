// The resource text format: the grammar's accepting and failing cases in one
// table, the list readers over text, streams and descriptors (tolerant mode
// included), and round trips of both written forms back through the parser.
#include "bxr/lib/resdb/restext.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/typereg.h"
#include "liblocal/kp_attrtext.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

// "name=v1|v2;name2=;" of a resource's attributes (list order).
std::string flat(const attrlist list)
{
    // An attribute with no values and one with a single empty value both come out as "name=;", so
    // a comparison of two flat() strings cannot tell them apart. A null list gives the empty
    // string.
    std::string out;
    for (const attr *a = list; a != nullptr; a = a->next) {
        out += a->name;
        out += "=";
        for (const val *v = a->values; v != nullptr; v = v->next) {
            if (v != a->values) out += "|";
            out += v->text;
        }
        out += ";";
    }
    return out;
}

// A null error counts as message 0, which lets the table below use 0 for success.
int msgnum(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a text
// mismatch in the caller.
std::string file_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

} // namespace

TEST(ResParsebuf, GrammarTable)
{
    // Either a semicolon or a newline completes an attribute, so "a: 1;" and "a: 1\n" pass while
    // "a: 1" ends too early with 85102. A newline after a comma or a backslash does not end the
    // list: "a: 1,\n    2;" gives two values. The first row stops at its blank line, which is why
    // c is missing from the wanted text.
    struct row {
        const char *text; // input
        int msg;          // expected message number, 0 for success
        const char *want; // flat() of the attributes on success
    } rows[] = {
        {"a: 1;\nb: 2, 3;\n\nc: 4;\n", 0, "a=1;b=2|3;"},
        {"a: 1", 85102, ""},
        {"a: 1;", 0, "a=1;"},
        {"a: 1\n", 0, "a=1;"},
        {"a: \"x, y\", z\\,w;\n", 0, "a=x, y|z,w;"},
        {"a: 1,\n    2;\n", 0, "a=1|2;"},
        {"a: \\\n1;\n", 0, "a=1;"},
        {"a: 1 # note\n;\n", 0, "a=1;"},
        {"a: \"\", \" lead\";\n", 0, "a=| lead;"},
        {"name with blank other\n", 0, "name with blank other=;"},
        {"a;b:;\n", 0, "a=;b=;"},
        {": 1;\n", 85104, ""},
        {"a b, c\n", 85106, ""},
        {"a: 1: 2\n", 85107, ""},
        {"a: :\n", 85107, ""},
        {"a: 1 2\n", 0, "a=1 2;"},
        {"a: , 1\n", 85108, ""},
        {"a: 1 \"q\" 2\n", 0, "a=1 q 2;"},
        {"a: 1, \"x\"y\n", 0, "a=1|xy;"},
        {"\n", 0, ""},
        {"a: \"open\n", 85102, ""},
    };
    for (const row &c : rows) {
        // Each row starts from an empty resource, so attributes of an earlier row cannot satisfy a
        // later one.
        resource r = {};
        const char *cursor = c.text;
        int line = 0, column = 0;
        errinfo *err = res_parsebuf(&cursor, &line, &column, &r);
        EXPECT_EQ(msgnum(err), c.msg) << c.text;
        if (err != nullptr) {
            // Type and number are folded into one value for a single comparison: type 3 and number
            // 21 give 3 * 10000 + 21 = 30021. Every failing row shares this code and differs only
            // in its message number.
            EXPECT_EQ(ERR_CODE_TYPE(err->code) * 10000 + ERR_CODE_NUMBER(err->code), 30021) << c.text;
            err_free(err);
        } else {
            EXPECT_EQ(flat(r.res_attrs), c.want) << c.text;
        }
        // Runs after failures too, and with a null list for the row that is just a newline.
        attrlist_free(r.res_attrs);
    }
}

TEST(ResParsebuf, NameLengthLimitAndIdentifier)
{
    // 63 characters is the longest name accepted; 64 is refused with 85105. The same resource r is
    // used for all parses of this test, so each step also shows what a parse does to contents
    // already there.
    std::string ok = std::string(63, 'n') + ": v;\n";
    std::string bad = std::string(64, 'n') + ": v;\n";
    resource r = {};
    int line = 0, column = 0;
    const char *cursor = ok.c_str();
    EXPECT_EQ(res_parsebuf(&cursor, &line, &column, &r), nullptr);
    ASSERT_NE(r.res_attrs, nullptr);
    EXPECT_EQ(strlen(r.res_attrs->name), 63u);
    cursor = bad.c_str();
    errinfo *err = res_parsebuf(&cursor, &line, &column, &r);
    EXPECT_EQ(msgnum(err), 85105);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(err->text, "[64 characters]"), nullptr) << err->text;
    err_free(err);
    // The failed parse left the attributes of the previous success in place, so r still owns a
    // list after an error.
    ASSERT_NE(r.res_attrs, nullptr);
    EXPECT_EQ(strlen(r.res_attrs->name), 63u);

    resid id;
    resid_set(&id);
    // The label is written with capitals on purpose: it is matched without regard to case. Its
    // value goes to res_id and does not appear among the attributes, so flat() shows only the
    // type.
    std::string text = std::string("type: x;\nResource Identifier: ") + resid_string(&id) + "\n";
    cursor = text.c_str();
    EXPECT_EQ(res_parsebuf(&cursor, &line, &column, &r), nullptr);
    EXPECT_EQ(flat(r.res_attrs), "type=x;");
    EXPECT_EQ(resid_cmp(&r.res_id, &id), 0);

    // A mangled identifier is refused rather than read as a new resource.
    cursor = "type: x;\nresource identifier: nonsense\n";
    err = res_parsebuf(&cursor, &line, &column, &r);
    EXPECT_NE(err, nullptr);
    err_free(err);
    attrlist_free(r.res_attrs);

    // The line counter and the target resource are both required; a null for either yields an
    // error.
    EXPECT_NE(res_parsebuf(&cursor, nullptr, &column, &r), nullptr);
    EXPECT_NE(res_parsebuf(&cursor, &line, &column, nullptr), nullptr);
}

TEST(ReslistParsebuf, ListsInOrderAndFreesOnError)
{
    // Extra blank lines before, between and after resources make no empty entries: only a and the
    // pair b, c are listed.
    const char *cursor = "\n\na: 1;\n\nb: 2;\nc: 3;\n\n\n";
    int line = 0, column = 0;
    reslist *list = nullptr;
    EXPECT_EQ(reslist_parsebuf(&cursor, &line, &column, &list), nullptr);
    ASSERT_EQ(reslist_count(list), 2);
    EXPECT_EQ(flat(list->rl_attrs), "a=1;");
    EXPECT_EQ(flat(list->next->rl_attrs), "b=2;c=3;");
    // The counter starts at 0 and ends at the number of newlines consumed, and the text holds
    // eight.
    EXPECT_EQ(line, 8);

    cursor = "a: 1;\n\nb: 2: 3;\n\n";
    line = column = 0;
    errinfo *err = reslist_parsebuf(&cursor, &line, &column, &list);
    EXPECT_EQ(msgnum(err), 85107);
    // The first resource, a, had parsed well before the error, yet the caller gets no partial
    // list.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(line, 2);
    err_free(err);
}

TEST(ResStore, FileFormAndOneLineFormReadBack)
{
    resource r = {};
    resid_set(&r.res_id);
    // 76 characters fit a line of their own but not one that also holds the name: "long: " adds 6
    // and makes 82, over the limit of 79 checked below. The writer has to break the line.
    std::string longv(76, 'x');
    // A null ends each value list and a further null ends the attributes. The values cover what
    // the writer must quote or escape: an empty value, a comma, a leading blank, quote and
    // backslash, a newline, and the grammar's own ; : and # characters. "empty" has no values at
    // all.
    r.res_attrs = attrlist_build("name", "plain", "", "with, comma", " lead", "quote\"back\\slash", nullptr,
                                 "empty", nullptr, "long", longv.c_str(), longv.c_str(), nullptr,
                                 "multi\nline", "a;b:c#d", nullptr, nullptr);
    kptest::tempdir dir;
    std::string path = dir.file("res");
    FILE *f = fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(res_store(f, &r), 0);
    EXPECT_EQ(res_store(f, nullptr), -1);
    EXPECT_EQ(res_store(nullptr, &r), -1);
    // Closing flushes the stream; file_text opens the path anew and would otherwise miss buffered
    // text.
    fclose(f);
    std::string text = file_text(path);
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        EXPECT_LT(nl - start, 80u) << text;
    // The break comes right after the colon, as a backslash before the newline, which the parser
    // reads as a continuation.
    EXPECT_NE(text.find("long:\\\n"), std::string::npos) << text;

    const char *cursor = text.c_str();
    int line = 0, column = 0;
    resource back = {};
    EXPECT_EQ(res_parsebuf(&cursor, &line, &column, &back), nullptr) << text;
    EXPECT_EQ(flat(back.res_attrs), flat(r.res_attrs)) << text;
    EXPECT_EQ(resid_cmp(&back.res_id, &r.res_id), 0);

    // The same file through the stream and descriptor readers.
    char buf[16];
    f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    reslist *list = nullptr;
    line = column = 0;
    // The buffer holds 16 bytes and the long values 76, so single values are spread over several
    // reads and must be joined again.
    EXPECT_EQ(reslist_parsefp(f, buf, sizeof buf, &line, &column, &list), nullptr);
    fclose(f);
    ASSERT_EQ(reslist_count(list), 1);
    EXPECT_EQ(flat(list->rl_attrs), flat(r.res_attrs));
    EXPECT_EQ(resid_cmp(&list->rl_id, &r.res_id), 0);
    reslist_free(list);
    list = nullptr;
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The 0 selects strict reading; a 1 would skip faulty resources instead of failing.
    EXPECT_EQ(reslist_parsefd(fd, 0, &list), nullptr);
    close(fd);
    ASSERT_EQ(reslist_count(list), 1);
    EXPECT_EQ(flat(list->rl_attrs), flat(r.res_attrs));
    reslist_free(list);

    // With no buffer the call only measures. The length excludes the terminating null, hence the
    // extra byte in the string and the resize that drops it afterwards.
    size_t need = res_storebuf(nullptr, 0, &r);
    std::string one(need + 1, '\0');
    EXPECT_EQ(res_storebuf(&one[0], one.size(), &r), need);
    one.resize(need);
    // The one-line form leaves out the identifier, so only the attributes can be compared after
    // reading it back.
    EXPECT_EQ(one.find("resource identifier"), std::string::npos);
    EXPECT_EQ(one.back(), '\n') << one;
    cursor = one.c_str();
    EXPECT_EQ(res_parsebuf(&cursor, &line, &column, &back), nullptr) << one;
    EXPECT_EQ(flat(back.res_attrs), flat(r.res_attrs));
    char small[8];
    // A short buffer still returns the full length, so a result not below the buffer size tells
    // the caller of truncation. The 8 bytes hold 7 characters and the null.
    EXPECT_EQ(res_storebuf(small, sizeof small, &r), need);
    EXPECT_EQ(strlen(small), 7u);
    EXPECT_EQ(res_storebuf(small, sizeof small, nullptr), 0u);

    attrlist_free(back.res_attrs);
    attrlist_free(r.res_attrs);
}

TEST(ResStore, AttributesHiddenByTheirTypeAreNotWritten)
{
    type_desc *t = type_init("restext hidden", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    attrhand_set(t, "kept", 0, nullptr, nullptr, hand_string, nullptr);
    attrhand_set(t, "computed", ATTRF_NOSTORE, nullptr, nullptr, hand_string, nullptr);
    resource r = {};
    // The type attribute ties the resource to the type declared above, whose flags then decide
    // what is written.
    r.res_attrs = attrlist_build("type", "restext hidden", nullptr, "kept", "1", nullptr, "computed", "2",
                                 nullptr, nullptr);
    char buf[256];
    res_storebuf(buf, sizeof buf, &r);
    // "computed" is dropped for its ATTRF_NOSTORE flag, and "kept" comes before "type" although
    // the list was given in the other order.
    EXPECT_STREQ(buf, "kept: 1;type: restext hidden;\n");
    attrlist_free(r.res_attrs);
}

TEST(ReslistParsefd, TolerantSkipsAndStrictMarks)
{
    kptest::tempdir dir;
    std::string path = dir.file("db");
    // The error sits in the middle resource, with a good attribute c after it, so the tolerant
    // pass has to skip up to the next blank line and not just the bad line.
    const std::string text = "a: 1;\n\nb: 2: 3;\nc: 4;\n\nd: 5;\n\n";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);

    // Opened for writing as well, because strict reading appends its error message to the file.
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    reslist *list = nullptr;
    EXPECT_EQ(reslist_parsefd(fd, 1, &list), nullptr);
    ASSERT_EQ(reslist_count(list), 2);
    EXPECT_EQ(flat(list->rl_attrs), "a=1;");
    EXPECT_EQ(flat(list->next->rl_attrs), "d=5;");
    reslist_free(list);
    list = nullptr;

    // The tolerant pass moved the descriptor's offset to the end, so the strict pass needs it set
    // back.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    errinfo *err = reslist_parsefd(fd, 0, &list);
    EXPECT_EQ(msgnum(err), 85107);
    EXPECT_EQ(list, nullptr);
    err_free(err);
    close(fd);
    std::string after = file_text(path);
    EXPECT_EQ(after.substr(0, text.size()), text);
    // Exactly one message follows the original text, so the tolerant pass added none. Its line
    // number counts from 0, like the counter.
    EXPECT_EQ(after.substr(text.size()), "# Parse error on line 2: Unterminated resource value list\n");

    // Ending inside a resource: 85102, nothing returned, file untouched.
    std::string cut = dir.file("cut");
    f = fopen(cut.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("a: 1;\n\nb: \"open", f);
    fclose(f);
    // Writable again, so the unchanged file below shows that no mark was attempted, not that a
    // write failed.
    fd = open(cut.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    err = reslist_parsefd(fd, 0, &list);
    EXPECT_EQ(msgnum(err), 85102);
    EXPECT_EQ(list, nullptr);
    err_free(err);
    close(fd);
    EXPECT_EQ(file_text(cut), "a: 1;\n\nb: \"open");

    // A descriptor that cannot be read.
    err = reslist_parsefd(-1, 0, &list);
    EXPECT_EQ(msgnum(err), 82365);
    err_free(err);
}

TEST(ResParsefp, MarkErrorAndParseLine)
{
    kptest::tempdir dir;
    std::string path = dir.file("db");
    FILE *f = fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    fputs("a: 1;\nb: , 2;\n\n", f);
    // A stream open for both must be repositioned between writing and reading.
    rewind(f);
    char buf[64];
    int line = 0, column = 0;
    reslist *list = nullptr;
    errinfo *err = reslist_parsefp(f, buf, sizeof buf, &line, &column, &list);
    EXPECT_EQ(msgnum(err), 85108);
    EXPECT_EQ(list, nullptr);
    resfp_markerror(f, &line, nullptr, err);
    // Marking the error resets the caller's counter to 0, after its old value 1 has gone into the
    // message.
    EXPECT_EQ(line, 0);
    err_free(err);
    fclose(f);
    EXPECT_EQ(file_text(path), "a: 1;\nb: , 2;\n\n# Parse error on line 1: Missing separator between values "
                               "while parsing resource\n");

    resource r = {};
    EXPECT_EQ(res_parseline("a: 1, 2;\n", &r), 0);
    EXPECT_EQ(flat(r.res_attrs), "a=1|2;");
    EXPECT_EQ(res_parseline("a: 1: 2\n", &r), -1);
    // Unlike res_parsebuf on a name that is too long, a failing res_parseline leaves no attributes
    // behind, so nothing remains to be freed.
    EXPECT_EQ(r.res_attrs, nullptr);
}
