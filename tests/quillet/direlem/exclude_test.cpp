// Tests of the exclude and include lists: one table of globs whose converted
// expressions and match sets are checked against pcre2grep, quoting, case,
// exact mode, pattern files with their counts, and the relevance test.
#include "quillet/base/xslots.h"
#include "quillet/direlem/exclude.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// One row of the conversion table. The regex and anchored fields hold what glob_to_regex must
// return and write for the glob. With dirmatch the expression ends in "/?$", so "lib" also accepts
// "/lib/"; a glob that already ends in a slash, such as "dir/", gets no such option.
struct globcase {
    const char *glob;
    bool dirmatch;
    const char *regex;
    bool anchored;
};

// Subjects for each glob in the table. They go to pcre2grep one per line, so an entry must not
// contain a newline. Near misses sit beside the hits, such as "/src/a.ok" beside "/src/a.o", and
// each glob needs at least one hit here because the table test rejects an empty match set.
const std::vector<std::string> paths = {
    "/src/a.o",   "/src/a.o/",  "/src/a.ok",     "/a.o",     "/abc",
    "/a/c",       "/usr/x/lib", "/usr/x/y/lib",  "/usr/lib", "/t/a+b(c).$^\\",
    "/t/a+b(c)x", "/t/ax",      "/t/cx",         "/t/[ab]x", "/x/a",
    "/x/abc",     "/b",         "/q/xx",         "/q/x{2}",  "/home/Data",
    "/home/data", "/x/a.txt",   "/x/b.txt/more", "/x/dir/",  "/proc/",
    "/proc",      "/x/proc/",   "/proc/x/",      "/.snapshot/", "/x/.snapshot/",
    "/x/a.snapshot/", "/usr/lib/", "/usr/xlib",  "/lib",
};

// Conversion and matching of one glob each; pcre2grep gives the expected
// match set for the expression we produce.
const std::vector<globcase> globs = {
    {"*.o", true, "(^|/)(?:[^/]*\\.o)/?$", false},
    {"a?c", true, "(^|/)(?:a[^/]c)/?$", false},
    {"/usr/**/lib", false, "^(?:/usr/.*/lib)$", true},
    {"a+b(c).$^\\", false, "(^|/)(?:a\\+b\\(c\\)\\.\\$\\^\\\\)$", false},
    {"[ab]x", false, "(^|/)(?:[ab]x)$", false},
    {"a|b", true, "(^|/)(?:a|b)/?$", false},
    {"x{2}", false, "(^|/)(?:x{2})$", false},
    {"  /home/Data ", true, "^(?:/home/Data)/?$", true},
    {"\"*.txt\"", true, "(^|/)(?:[^/]*\\.txt)/?$", false},
    {"dir/", true, "(^|/)(?:dir/)$", false},
    {"/proc/", false, "^(?:/proc/)$", true},
    {".snapshot/", false, "(^|/)(?:\\.snapshot/)$", false},
    {"lib", true, "(^|/)(?:lib)/?$", false},
    {"/usr/lib", true, "^(?:/usr/lib)/?$", true},
};

// Returns the lines of the path list that pcre2grep selects for the expression, which gives the
// tests an answer computed outside the exclude class.
std::set<std::string> pcre2_matches(const kptest::tempdir &tmp, const std::string &regex)
{
    std::string list = tmp.file("paths.txt");
    {
        // The inner block closes the stream, so the whole list is on disk before the command reads
        // it.
        std::ofstream out(list);
        for (const std::string &p : paths)
            out << p << "\n";
    }
    std::string quoted = "'";
    // Inside single quotes the shell takes every character literally except the quote itself. That
    // one is written as close, escaped quote, reopen: a'b becomes 'a'\''b'. Without this the "$",
    // "|" and "\" of the expressions would be open to the shell.
    for (char c : regex)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::string out = kptest::command_output("pcre2grep -u -e " + quoted + " " + list);
    std::set<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        found.insert(line);
    return found;
}

TEST(exclude, glob_table_agrees_with_pcre2grep)
{
    ASSERT_EQ(system("pcre2grep --version >/dev/null 2>&1"), 0) << "pcre2grep (pcre2-utils) is needed";
    kptest::tempdir tmp;
    kptest::logcapture log(tmp);
    for (const globcase &g : globs) {
        SCOPED_TRACE(g.glob);
        // Starts as the opposite of the expected value, so the later check passes only if
        // glob_to_regex really writes its output argument.
        bool anchored = !g.anchored;
        // Blanks are stripped before the quotes are removed: "  /home/Data " becomes /home/Data,
        // and the quoted "*.txt" loses its quotes before conversion.
        ustring regex =
            exclude::glob_to_regex(exclude::unquote(ustring(g.glob).strip(2, ' ')), g.dirmatch, anchored);
        EXPECT_STREQ(regex.c_str(), g.regex);
        EXPECT_EQ(anchored, g.anchored);

        exclude list(true, false);
        // The list receives the raw glob, blanks and quotes included, so its own cleaning must
        // lead to the same matches as the explicit strip and unquote above.
        list.enter_single(g.glob, 1, g.dirmatch);
        ASSERT_EQ(list.size(), 1);
        std::set<std::string> ours;
        for (const std::string &p : paths)
            if (list.ismember(upath(ustring(p.c_str()))) == 1)
                ours.insert(upath(ustring(p.c_str())).image('/').c_str());
        std::set<std::string> peer;
        // Both sets are built from upath images, so a difference between them is a difference in
        // matching and not in how a path is spelled.
        for (const std::string &p : pcre2_matches(tmp, regex.c_str()))
            peer.insert(upath(ustring(p.c_str())).image('/').c_str());
        EXPECT_EQ(ours, peer);
        // Two empty sets would compare equal, for instance when the command prints nothing, and
        // the comparison would then prove nothing.
        EXPECT_FALSE(ours.empty());
    }
}

TEST(exclude, glob_meanings)
{
    kptest::logcapture log;
    // "?" stands for one character other than a slash, so "a?c" rejects "/a/c", while "**" crosses
    // slashes. Quotes around text are removed, but a glob of just two quotes stays as it is and
    // matches a file of that name.
    struct {
        const char *glob;
        const char *path;
        bool member;
    } cases[] = {
        {"*.o", "/src/a.o", true},
        {"*.o", "/src/a.ok", false},
        {"a?c", "/a/c", false},
        {"a?c", "/x/abc", true},
        {"/usr/**/lib", "/usr/x/y/lib", true},
        {"a|b", "/x/abc", false},
        {"a|b", "/x/b", true},
        {"a+b", "/t/a+b", true},
        {"a+b", "/t/aab", false},
        {"''", "/t/''", true},
        {"'a b'", "/t/a b", true},
        {"/home/Data", "/home/data", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.glob) + " " + c.path);
        exclude list(true, false);
        list.enter_single(c.glob, 0, true);
        EXPECT_EQ(list.ismember(upath(ustring(c.path))), c.member ? 1 : 0);
    }

    // Brackets match themselves with --x31 bit 32768.
    xslots[31] = 32768;
    bool anchored;
    // The table test expects "[ab]x" to become a character class. With the bit set the brackets
    // are escaped instead, so "/t/[ab]x" matches and "/t/ax" does not.
    EXPECT_STREQ(exclude::glob_to_regex("[ab]x", false, anchored).c_str(), "(^|/)(?:\\[ab\\]x)$");
    exclude literal(true, false);
    literal.enter_single("[ab]x", 0, false);
    EXPECT_EQ(literal.ismember(upath(ustring("/t/[ab]x"))), 1);
    EXPECT_EQ(literal.ismember(upath(ustring("/t/ax"))), 0);
    // xslots outlives this test, and the other tests need brackets to form a class. Only EXPECT
    // checks stand between the two assignments, so a failed check cannot skip the reset.
    xslots[31] = 0;
}

// Globs without wildcards are matched as text: every answer is the
// expression's, also where its "$" meets a closing newline, a closing "/" or
// a text that is not UTF-8, and each match is counted.
TEST(exclude, plain_globs_answer_as_their_expressions)
{
    kptest::logcapture log;
    const char *plain[] = {"/proc/", ".snapshot/", "lib", "/usr/lib", "dir/", "a+b(c).$^\\", " /home/Data "};
    // Variants around each plain glob: one and two closing newlines, doubled slashes, a prefix
    // glued to the name as in "/x/xlib", the byte 0xff, which is never valid in UTF-8, and a valid
    // two-byte character.
    const char *texts[] = {"/proc/", "/proc/\n", "/proc", "/x/proc/", "/proc/\n\n", "/.snapshot/",
                           "/x/.snapshot/", "/x/.snapshot/\n", "/xa.snapshot/", "/x/a.snapshot/", "/x/\xff/.snapshot/",
                           "/x/\xc3\xa9/.snapshot/", "/lib", "/lib/", "/lib//", "/lib/\n", "/lib\n/", "/x/lib",
                           "/x/xlib", "/usr/lib", "/usr/lib/", "/usr/lib/\n", "/a/usr/lib", "/x/dir/", "/x/dir",
                           "/x/dir/\n", "/t/a+b(c).$^\\", "/t/aab(c).$^\\", "/home/Data", "/home/Data/", "/home/data"};
    for (bool dirmatch : {false, true}) {
        for (const char *g : plain) {
            exclude list(true, false);
            list.enter_single(g, 1, dirmatch);
            ASSERT_EQ(list.size(), 1);
            // The reference is the list's own expression for entry 0, run through the regex
            // engine, so the test compares two ways of matching and not two conversions.
            regexpattern re(list.expression(0), regexpattern::nosub);
            ASSERT_TRUE(re.isvalid());
            int hits = 0;
            for (const char *t : texts) {
                SCOPED_TRACE(std::string(g) + " " + (dirmatch ? "dirmatch " : "") + t);
                upath p{ustring(t)};
                bool expected = re.match(p.image('/').strip(2, ' '));
                EXPECT_EQ(list.ismember(p), expected ? 1 : 0);
                hits += expected ? 1 : 0;
            }
            // The count must equal the number of expected hits, so ismember may be called only
            // once per text on this list; a further call that matches would raise the count.
            EXPECT_EQ(list.matchcount(0), hits) << g;
        }
    }
}

TEST(exclude, case_and_exact_names)
{
    kptest::logcapture log;
    exclude nocase(true, false);
    // The first argument selects exact mode and the second selects matching with case. Here both
    // are off, so "/HOME/data" accepts "/home/DATA".
    nocase.setup(false, false);
    nocase.enter_single("/HOME/data", 0, true);
    EXPECT_EQ(nocase.ismember(upath(ustring("/home/DATA"))), 1);

    exclude exact(true, false);
    exact.setup(true, false);
    // In exact mode a glob is not taken in, and the list stays empty.
    exact.enter_single("*.o", 1, true);
    EXPECT_TRUE(exact.isempty());
    // The flag given to enter_exact picks the answer of ismember: 1 for a name entered with false,
    // 2 for one entered with true.
    exact.enter_exact("/A/b", false);
    exact.enter_exact("/c", true);
    EXPECT_EQ(exact.ismember(upath(ustring("/a/B"))), 1);
    EXPECT_EQ(exact.ismember(upath(ustring("/C"))), 2);
    EXPECT_FALSE(exact.enter_file("/nonexistent"));
    // Removal ignores case here as well, since the entry was made as "/A/b". The second call finds
    // nothing left to remove and returns false.
    EXPECT_TRUE(exact.remove_exact("/a/b"));
    EXPECT_FALSE(exact.remove_exact("/a/b"));

    exact.setup(true, true);
    exact.enter_exact("/Mixed", false);
    EXPECT_EQ(exact.ismember(upath(ustring("/Mixed"))), 1);
    EXPECT_EQ(exact.ismember(upath(ustring("/mixed"))), 0);
    // check_case belongs to the class and not to one object, so a value left behind would reach
    // tests that rely on case, such as "/home/Data" against "/home/data".
    exclude::check_case = true;
}

TEST(exclude, pattern_file_and_counts)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp);
    kptest::outputlines out;
    std::string file = tmp.file("excl");
    {
        std::ofstream f(file);
        // Five lines yield three patterns: the comment and the empty line are skipped, and the
        // blanks around *.tmp are dropped.
        f << "# a comment\n\n   *.tmp   \n/var/cache\n\"unused\"\n";
    }
    exclude list(true, true);
    // An empty file name counts as success and adds nothing, as the size of 3 after the next call
    // shows.
    EXPECT_TRUE(list.enter_file(""));
    EXPECT_TRUE(list.enter_file(ustring(file.c_str())));
    EXPECT_EQ(list.size(), 3);
    EXPECT_EQ(list.usercount(), 3);
    EXPECT_EQ(list.ismember(upath(ustring("/x/a.tmp"))), 1);
    EXPECT_EQ(list.ismember(upath(ustring("/y/b.tmp"))), 1);
    // The entry was written without a closing slash, so this match shows that patterns from a file
    // also accept the directory form.
    EXPECT_EQ(list.ismember(upath(ustring("/var/cache/"))), 1);
    EXPECT_EQ(list.matchcount(0), 2);
    // Only patterns that matched get a count line, so "unused" must have none. The wording follows
    // the number: "1 match" but "2 matches".
    list.print_counts();
    list.print_members();
    EXPECT_TRUE(out.has("3 user exclude patterns entered."));
    EXPECT_TRUE(out.has("  2 matches for exclude pattern \"*.tmp\"."));
    EXPECT_TRUE(out.has("  1 match for exclude pattern \"/var/cache\"."));
    EXPECT_FALSE(out.has("\"unused\"."));

    EXPECT_FALSE(list.enter_file(ustring(tmp.file("missing").c_str())));
    EXPECT_TRUE(out.has("Unable to open exclude file"));

    exclude include(false, true);
    // enter_list splits its text at the blank, which makes two patterns out of "a b".
    include.enter_list("a b");
    include.print_counts();
    EXPECT_TRUE(out.has("2 user include patterns entered."));
    include.clear();
    EXPECT_TRUE(include.isempty());
    EXPECT_EQ(include.ismember(upath(ustring("/a"))), 0);
}

TEST(exclude, relevance_to_source_paths)
{
    kptest::logcapture log;
    // The sources are what each pattern is weighed against. A pattern is relevant when it lies
    // under a source, leads to one, or is not anchored.
    stringlist sources(std::vector<ustring>{ustring("/home/user"), ustring("/srv")});
    struct {
        const char *pattern;
        bool relevant;
    } cases[] = {
        {"*.o", true},              // not anchored: anywhere
        {"/home/user/cache", true}, // under a source
        {"/home", true},            // on the way to a source
        {"/var/log", false},        // elsewhere
        {"/Home/user", false},      // elements compared with case
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(exclude::matchespaths(c.pattern, sources), c.relevant);
    }
    EXPECT_FALSE(exclude::matchespaths("", sources));
    // An unanchored entry: a pattern containing it is relevant.
    stringlist globs(std::vector<ustring>{ustring("cache/tmp")});
    EXPECT_TRUE(exclude::matchespaths("/x/cache/tmp/y", globs));
    // An anchored glob entry decides by its expression.
    stringlist anchoredglob(std::vector<ustring>{ustring("/data/*/old")});
    // The "*" stands for the single element "a". "/other/a/old" differs in its first element, so
    // the same expression rejects it.
    EXPECT_TRUE(exclude::matchespaths("/data/a/old", anchoredglob));
    EXPECT_FALSE(exclude::matchespaths("/other/a/old", anchoredglob));
    // With this value even "/var/log", which the table above calls irrelevant to the same sources,
    // is reported as relevant. The slot is set back afterwards because it is shared with the other
    // tests.
    xslots[20] = 2;
    EXPECT_TRUE(exclude::matchespaths("/var/log", sources));
    xslots[20] = 0;
}

} // namespace
