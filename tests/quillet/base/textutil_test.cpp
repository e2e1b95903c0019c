// Path and text operations of ustring: paths, replacement, trimming, quoting,
// encodings, numbers for people, configuration lines and the binary form.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>
#include <string>

#include "quillet/base/ustring.h"
#include "quillet/base/xslots.h"
#include "quillet/base/filereader.h"
#include "quillet/base/filewriter.h"
#include "tests/support/tempdir.h"

namespace {

TEST(TextutilTest, PathPieces)
{
    // Exactly one slash ends up at the seam, whether both sides, one side or neither brings it. An
    // empty side adds no slash, so "a" and "" give "a".
    struct {
        const char *a, *b, *out;
    } joins[] = {{"/a/", "/b", "/a/b"}, {"/", "b", "/b"}, {"a", "b", "a/b"},
                 {"", "b", "b"},        {"a", "", "a"},   {"a/", "b", "a/b"}};
    for (auto &j : joins) EXPECT_EQ(ustring::pathjoin(j.a, j.b), ustring(j.out)) << j.a << " + " << j.b;

    // A path that ends in a slash has an empty base name, except "/" itself. dirname of "/a" is
    // empty, not "/", so joining dirname and basename again gives "a" without the root.
    struct {
        const char *path, *base, *dir, *ext, *stripped;
    } cases[] = {
        {"/", "/", "", "", "/"},
        {"a/", "", "a", "", "a/"},
        {"a", "a", "", "", "a"},
        {"a/b/c", "c", "a/b", "", "a/b/c"},
        {"/a", "a", "", "", "/a"},
        {"dir.d/file", "file", "dir.d", "", "dir"},
        {"dir/file.tar.gz", "file.tar.gz", "dir", ".gz", "dir/file.tar"},
        {".bashrc", ".bashrc", "", ".bashrc", ".bashrc"},
    };
    for (auto &c : cases) {
        ustring p(c.path);
        EXPECT_EQ(p.basename(), ustring(c.base)) << c.path;
        EXPECT_EQ(p.dirname(), ustring(c.dir)) << c.path;
        EXPECT_EQ(p.extension(), ustring(c.ext)) << c.path;
        EXPECT_EQ(p.stripextension(), ustring(c.stripped)) << c.path;
    }
}

TEST(TextutilTest, SlashesAndSplits)
{
    // With false each backslash turns into one slash and runs keep their length; with true a run
    // shrinks to a single slash, whichever kind it was made of.
    EXPECT_EQ(ustring("a\\\\b//c").normalizeslashes(false), ustring("a//b//c"));
    EXPECT_EQ(ustring("a\\\\b//c").normalizeslashes(true), ustring("a/b/c"));
    EXPECT_EQ(ustring("C:\\dir\\\\x").unixpath(), ustring("C:/dir/x"));
    EXPECT_TRUE(ustring("a\\b").hasslash());
    EXPECT_FALSE(ustring("ab").hasslash());

    ustring shared("C:\\x"), sharer(shared);
    // The change is made in the body that both strings share, so the copy shows it too. The colon
    // is replaced as well as the backslash, one character for one, so the length stays at four.
    shared.toslashes();
    EXPECT_EQ(sharer, ustring("C//x"));

    ustring l, r;
    // The third argument picks the separator: false splits at the first one, true at the last one.
    ustring("k=v=w").splitatchar(l, r, false, '=');
    EXPECT_EQ(l, ustring("k"));
    EXPECT_EQ(r, ustring("v=w"));
    ustring("k=v=w").splitatchar(l, r, true, '=');
    EXPECT_EQ(l, ustring("k=v"));
    EXPECT_EQ(r, ustring("w"));
    // Without a separator the whole text goes left. r still holds "w" from the call before, so
    // this also shows that it is emptied.
    ustring("kv").splitatchar(l, r, false, '=');
    EXPECT_EQ(l, ustring("kv"));
    EXPECT_TRUE(r.empty());
    // A separator behind a backslash is passed over, and the backslash stays in the left part;
    // removing it is up to the caller.
    ustring("a\\:b:c").splitunescaped(l, r, ':');
    EXPECT_EQ(l, ustring("a\\:b"));
    EXPECT_EQ(r, ustring("c"));
    ustring(":x").splitunescaped(l, r, ':');
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(r, ustring("x"));
}

TEST(TextutilTest, PathNamesEncodeAndDecode)
{
    ustring enc, dec;
    EXPECT_TRUE(ustring("/usr/lib").encodepathname(enc));
    EXPECT_EQ(enc, ustring("((slash))usr((slash))lib"));
    // The result says whether anything was decoded and is not a count: two slashes come back here
    // and it is still 1. With nothing to decode it is 0 and the text is copied unchanged.
    EXPECT_EQ(enc.decodepathname(dec), 1);
    EXPECT_EQ(dec, ustring("/usr/lib"));
    EXPECT_TRUE(ustring("a\\b").encodepathname(enc));
    EXPECT_EQ(enc, ustring("a((backslash))b"));
    ustring("/").encodepathname(enc);
    EXPECT_EQ(enc, ustring("root"));
    // The output is written even when the result is false, so "curr" has to be checked apart from
    // the return value.
    EXPECT_FALSE(ustring(".").encodepathname(enc));
    EXPECT_EQ(enc, ustring("curr"));
    ustring("root").decodepathname(dec);
    EXPECT_EQ(dec, ustring("/"));
    EXPECT_EQ(ustring("plain").decodepathname(dec), 0);
    EXPECT_EQ(dec, ustring("plain"));
}

TEST(TextutilTest, ReplacementAndTrimming)
{
    // One pass from the left without overlaps: the first two letters become "b" and the third is
    // left over.
    EXPECT_EQ(ustring("aaa").replace("aa", "b"), ustring("ba"));
    // replaceall repeats its pass until the pattern is gone: "aaaa" becomes "aa" and then "a".
    EXPECT_EQ(ustring("aaaa").replaceall("aa", "a"), ustring("a"));
    EXPECT_EQ(ustring("///").replaceall("//", "/"), ustring("/"));
    EXPECT_EQ(ustring("abc").replace("", "x"), ustring("abc"));
    EXPECT_TRUE(ustring().replace("a", "b").empty());
    EXPECT_EQ(ustring("abab").replaceall("ab", ""), ustring());
    // A replacement that brings the pattern back gets one pass, not an endless loop.
    EXPECT_EQ(ustring("xax").replaceall("a", "aa"), ustring("xaax"));
    EXPECT_EQ(ustring("a.b.c").replacechar('.', '/'), ustring("a/b/c"));
    EXPECT_EQ(ustring("a b").replacecharwithtext(' ', "%20"), ustring("a%20b"));

    // Mode 0 strips the front, 1 the end and 2 both. Text made only of the stripped character
    // stays whole in mode 1, as it does with striptrailing, but becomes empty in modes 0 and 2.
    struct {
        const char *text;
        int mode;
        const char *out;
    } strips[] = {{"//a//", 0, "a//"}, {"//a//", 1, "//a"}, {"//a//", 2, "a"},
                  {"///", 2, ""},      {"///", 0, ""},      {"///", 1, "///"}};
    for (auto &s : strips) EXPECT_EQ(ustring(s.text).strip(s.mode, '/'), ustring(s.out)) << s.text << s.mode;
    EXPECT_EQ(ustring("a//").striptrailing('/'), ustring("a"));
    EXPECT_EQ(ustring("//").striptrailing('/'), ustring("//"));
    EXPECT_EQ(ustring("a").striptrailing('/'), ustring("a"));
}

TEST(TextutilTest, QuotingEscapingAndEncodings)
{
    EXPECT_EQ(ustring("plain").quoteifblank(), ustring("plain"));
    EXPECT_EQ(ustring("a b").quoteifblank(), ustring("\"a b\""));
    // Double quotes inside the text switch the outer quotes to single ones. When both kinds occur,
    // as in the next check, the text comes back unquoted, so a blank in the result does not imply
    // quotes around it.
    EXPECT_EQ(ustring("a \"b\"").quoteifblank(), ustring("'a \"b\"'"));
    EXPECT_EQ(ustring("a 'b' \"c\"").quoteifblank(), ustring("a 'b' \"c\""));

    EXPECT_EQ(ustring("\t").escapenonprintable(), ustring("%09"));
    // A percent sign in the text is not escaped itself: the first % of the result is the text's
    // own and the second begins %C3.
    EXPECT_EQ(ustring("100%\xc3\xa9").escapenonprintable(), ustring("100%%C3%A9"));
    ustring clean("nothing to do");
    // Comparing two char pointers compares addresses: text without anything to escape must come
    // back as the same body, not as an equal copy.
    EXPECT_EQ(clean.escapenonprintable().c_str(), clean.c_str());
    EXPECT_EQ(ustring("\x01\xff").tohex(), ustring("01ff"));

    EXPECT_TRUE(ustring().isbase64());
    EXPECT_TRUE(ustring("YWI=").isbase64());
    // Padding counts only at the very end, and the length must be a multiple of four, which the
    // five characters of the next check are not.
    EXPECT_FALSE(ustring("YW=I").isbase64());
    EXPECT_FALSE(ustring("YWJj=").isbase64());
    EXPECT_EQ(ustring("YWJj").frombase64(), ustring("abc"));
    // Invalid input decodes to empty text, which looks the same as decoding an empty string;
    // isbase64 tells them apart.
    EXPECT_TRUE(ustring("YWJj=").frombase64().empty());
    // The lengths 1, 2, 3, 4 and 15 cover results with two, one and no padding characters.
    for (const char *t : {"a", "ab", "abc", "abcd", "any text at all"})
        EXPECT_EQ(ustring(t).tobase64().frombase64(), ustring(t)) << t;
    EXPECT_EQ(ustring("ab").tobase64(), ustring("YWI="));
}

TEST(TextutilTest, NumbersForPeople)
{
    EXPECT_EQ(ustring::fromdouble(1, 1234.5), ustring("1,234.5"));
    EXPECT_EQ(ustring::fromdouble(0, -1234567), ustring("-1,234,567"));
    EXPECT_EQ(ustring::fromdouble(0, 123), ustring("123"));
    EXPECT_EQ(ustring::fromdouble(2, -0.5), ustring("-0.50"));
    EXPECT_EQ(ustring::fromdouble(0, 1.0 / 0.0), ustring("inf"));
    EXPECT_EQ(ustring::fromsize(3, 5, 500), ustring("500 bytes"));
    EXPECT_EQ(ustring::fromsize(3, 5, 1536), ustring("1.50 KB"));
    // The second argument caps the unit: 1 stops at KB and 0 at bytes, so the number grows
    // instead. The 3 gives three digits in 1.50 and 5.00, while 1,024 keeps its four.
    EXPECT_EQ(ustring::fromsize(3, 1, 1048576), ustring("1,024 KB"));
    EXPECT_EQ(ustring::fromsize(3, 5, 5.0 * 1024 * 1024 * 1024), ustring("5.00 GB"));
    EXPECT_EQ(ustring::fromsize(3, 0, 2048), ustring("2,048 bytes"));
    // This setting takes the thousands separators away. It is global, so it has to be 0 again
    // before other cases format numbers.
    xslots[10] = 0x4000;
    EXPECT_EQ(ustring::fromdouble(0, 1234567), ustring("1234567"));
    EXPECT_EQ(ustring::fromsize(3, 1, 1048576), ustring("1024 KB"));
    xslots[10] = 0;
}

TEST(TextutilTest, ConfigurationLinesLoseCommentsOutsideQuotes)
{
    kptest::tempdir dir;
    std::string path = dir.file("config");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("# a comment line\n", f);
    fputs("\n", f);
    fputs("  \t \r\n", f);
    fputs("  key=\"a#b\" # the note\r\n", f);
    fputs("odd=\"x#y # z\n", f);
    fputs("last line without end", f);
    fclose(f);

    f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The first three lines hold only a comment or blanks and are skipped. From the fourth, the
    // indentation, the trailing comment and the CR LF are removed, while the # between closed
    // quotes stays.
    EXPECT_EQ(ustring::readconfigline(f, true), ustring("key=\"a#b\""));
    // The quote is never closed, so it protects nothing and the line is cut at its first #.
    EXPECT_EQ(ustring::readconfigline(f, true), ustring("odd=\"x"));
    EXPECT_EQ(ustring::readconfigline(f, true), ustring("last line without end"));
    // Blank lines are skipped in this mode, so an empty result means the end of the file.
    EXPECT_TRUE(ustring::readconfigline(f, true).empty());
    rewind(f);
    EXPECT_EQ(ustring::readconfigline(f, false), ustring("# a comment line"));
    fclose(f);
}

TEST(TextutilTest, BinaryAndStreamForms)
{
    filewriter w(0);
    ustring("hello").writeto(w);
    ustring().writeto(w);
    ustring("x").writeto(w);
    // Each string takes its bytes plus four for the length, with no terminator: 9 + 4 + 5 = 18.
    EXPECT_EQ(w.position(), 5 + 4 + 4 + 1 + 4);
    EXPECT_EQ(ustring("hello").binarysize(), 9);

    filereader r(w.file());
    // a and b start with text so that reading the stored empty string has to replace the old
    // content, not just leave it.
    ustring a("old"), b("old"), c;
    a.readfrom(r);
    b.readfrom(r);
    c.readfrom(r);
    EXPECT_EQ(a, ustring("hello"));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c, ustring("x"));

    // A damaged length must not turn into a huge read.
    filewriter bad(0);
    // Positive even as a signed number and close to 2 GB, with only three bytes behind it. The
    // result must be empty, not the partial "abc".
    uint32_t huge = 0x7fffff00;
    bad.write(&huge, 4);
    bad.write("abc", 3);
    filereader rb(bad.file());
    ustring d("old");
    d.readfrom(rb);
    EXPECT_TRUE(d.empty());

    std::stringstream ss;
    ustring("two words").writetostream(ss);
    EXPECT_EQ(ss.str(), "9\ntwo words");
    std::istringstream in("first line\nsecond\n");
    ustring line;
    // Reads up to the first newline and drops it; no length line is expected here, unlike in the
    // form written above.
    line.readfromstream(in);
    EXPECT_EQ(line, ustring("first line"));
}

TEST(TextutilTest, WipeOverwritesTheSharedBody)
{
    ustring secret("hunter2"), sharer(secret);
    // The body is overwritten in place, one asterisk for each of the seven bytes, before this
    // string lets go of it. Every copy that shares the body loses its text too.
    secret.wipe();
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(sharer, ustring("*******"));
}

} // namespace
