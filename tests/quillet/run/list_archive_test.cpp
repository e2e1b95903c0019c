// The archive listing and the history command over three backups the engine
// made of one folder (a file changed between the first and the second):
// the listed tree against find, the selection table (patterns, entry limit,
// recursion), search-format and view records, the XML form read back with
// xmllint, byte totals against stat, single files and missing targets, the
// walk over several backups, and the history lines of a changed file.
#include "quillet/base/associd.h"
#include "quillet/restore/list_archive.h"
#include "tests/quillet/restore/listing_fixture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <set>
#include <sys/time.h>
#include <utime.h>

using namespace listtest;

namespace
{

// Timestamp of the first record; SetUp adds one HOUR per backup, so the three records are dated
// T0, T0 + 1 h and T0 + 2 h.
const uint64_t T0 = 133500000000000000ULL;
// 36000000000 is 3600 seconds times 10,000,000, so these times count in steps of 100 ns.
const uint64_t HOUR = 36000000000ULL;
// Each id names a backup for the engine, for its containers and for its record. The ids also serve
// as label numbers: the difference listing below passes 1700000002, and the XML history returns
// ids[0] as savesetid.
const char *const ids[3] = {"1700000001", "1700000002", "1700000003"};
const char *const labels[3] = {"first", "second", "third"};

// Writes a file with exact content and an exact modification time, creating its parent directories
// and replacing an older version. The stream is a temporary, so it is flushed and closed before
// utime runs; a later write would move the time again.
void put(const std::string &path, const std::string &bytes, time_t mtime)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    struct utimbuf t = {mtime, mtime};
    utime(path.c_str(), &t);
}

// The three backups are made once for the suite and shared by its tests, which only read them.
// What a test changes (flags, targets, records, captured output) lives in the session s, which
// SetUp replaces.
class listing : public ::testing::Test
{
  protected:
    static kptest::tempdir *dir;
    static std::string src, app;
    static multistore *store;

    static void SetUpTestSuite()
    {
        dir = new kptest::tempdir;
        src = dir->file("src");
        app = dir->file("app");
        put(src + "/a.txt", "hello", 1700000000);
        put(src + "/b.log", std::string(300, 'b'), 1700000000);
        put(src + "/sub/c.txt", std::string(10, 'c'), 1700000000);
        put(src + "/sub/deep/d.txt", std::string(70000, 'd'), 1700000000);
        put(src + "/sub2/e.txt", "eeeee", 1700000000);
        put(src + "/sub2/f.dat", "fffffff", 1700000000);
        // An empty directory must still be listed, and it adds an end-of-data record of its own to
        // the search format.
        fs::create_directories(src + "/empty");
        // The run loop writes no hidden directory: the folder carries the
        // system-info files where a run puts them.
        put(src + "/.system_info/users", "0:root\n1000:alice\n", 1700000000);
        put(src + "/.system_info/groups", "0:root\n100:staff\n", 1700000000);
        put(src + "/.system_info/zqr_files.xml", "<zqr_files version=\"1\"></zqr_files>\n", 1700000000);
        store = new multistore;
        for (int i = 0; i < 3; i++) {
            // Only the second pass rewrites a.txt: 5 bytes become 12 and the time moves on by 100
            // seconds. The third backup finds nothing changed, so the file has two versions over
            // three backups.
            if (i == 1) put(src + "/a.txt", "hello, world", 1700000100);
            ASSERT_EQ(backup(src, app, ids[i]), 0);
            store->catalogues.emplace_back(
                new container_catalogue(containers(app, ids[i]), ustring(src.c_str())));
        }
    }
    // The store goes first, because its catalogues were opened on containers that lie in the
    // temporary directory.
    static void TearDownTestSuite()
    {
        delete store;
        delete dir;
    }

    // Runs before each test, and tests also call it themselves between two listings. Without that,
    // flags, targets and captured lines of the earlier listing would carry over into the next one.
    void SetUp() override
    {
        s.reset(); // its output capture goes before the next one is published
        s.reset(new session(store));
        // Records are pushed oldest first, so the last one is the newest backup.
        for (int i = 0; i < 3; i++)
            s->list.records.push_back(
                store->catalogues[i]->record(ustring(ids[i]), T0 + i * HOUR, ustring(labels[i])));
    }
    int list()
    {
        list_archive l(&s->cmd());
        return l.do_list_archive();
    }
    // The records of a search-format listing: path relative to src -> (size, kind letter).
    std::map<std::string, std::pair<long, char>> records()
    {
        // A size or protection line is remembered until the path line, which completes the entry;
        // the parse therefore depends on path coming after the other two. Directories lose their
        // trailing slash, so a path line with src + "/sub/" is stored as "sub". A path outside src
        // keeps its full name.
        std::map<std::string, std::pair<long, char>> out;
        std::string path, protection;
        long size = -1;
        // Stream 4 carries the listing itself in all formats. The tests find the byte total on 5,
        // errors on 1 and notices on 3.
        for (const std::string &l : s->out.lines(4)) {
            if (l.rfind("protection:", 0) == 0) protection = l.substr(11);
            if (l.rfind("size:", 0) == 0) size = atol(l.c_str() + 5);
            if (l.rfind("path:", 0) == 0) {
                path = l.substr(5);
                if (!path.empty() && path.back() == '/') path.pop_back();
                if (path.rfind(src + "/", 0) == 0) path = path.substr(src.size() + 1);
                out[path] = {size, protection.empty() ? '?' : protection[0]};
            }
        }
        return out;
    }
    // Relative paths of the plain (path-only) lines, the system-info files left out.
    std::set<std::string> paths()
    {
        // Lines that do not lie below src, such as "/", are dropped too. Being a set, the result
        // says nothing of order or repeats.
        std::set<std::string> out;
        for (std::string l : s->out.lines(4)) {
            if (!l.empty() && l.back() == '/') l.pop_back();
            if (l.rfind(src + "/.system_info", 0) == 0) continue;
            if (l.rfind(src + "/", 0) == 0) out.insert(l.substr(src.size() + 1));
        }
        return out;
    }
    std::unique_ptr<session> s;
};
kptest::tempdir *listing::dir = nullptr;
std::string listing::src, listing::app;
multistore *listing::store = nullptr;

TEST_F(listing, the_tree_of_the_newest_backup_matches_find)
{
    s->args({src});
    s->flags.web_format = true;
    s->flags.search_format = true;
    ASSERT_EQ(list(), 0) << s->out.all();
    std::map<std::string, std::pair<long, char>> got = records();
    // find prints relative path, size and type, and -mindepth 1 leaves out src itself, as the
    // listing does. That makes 14 lines: nine files and five directories, .system_info included.
    // Reading them with >> works because no name contains a space.
    std::string expected = shell("cd '" + src + "' && find . -mindepth 1 -printf '%P %s %y\\n' | sort");
    std::stringstream ss(expected);
    std::string name, kind;
    long size;
    size_t n = 0;
    while (ss >> name >> size >> kind) {
        n++;
        SCOPED_TRACE(name);
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << s->out.text(4);
        // The kind is the first letter of the protection string; whatever is not 'd' counts as a
        // file.
        EXPECT_EQ(it->second.second == 'd' ? 'd' : 'f', kind[0]);
        // Sizes are compared for files only, since a directory's size belongs to the file system
        // it lies on.
        if (kind == "f") {
            EXPECT_EQ(it->second.first, size);
        }
    }
    // Each name from find was looked up above, so equal counts mean the listing holds no extra
    // entry. This must come before got["a.txt"], as operator[] would insert a missing key and
    // change the size.
    EXPECT_EQ(got.size(), n) << s->out.text(4);
    EXPECT_EQ(got["a.txt"].first, 12); // the newest backup's version
    // Each descended directory's records end with the end-of-data record;
    // the request's own level ends with none after its last record.
    const std::string text = s->out.text(4);
    size_t eods = 0;
    for (size_t at = text.find("record:EOD"); at != std::string::npos; at = text.find("record:EOD", at + 1))
        eods++;
    EXPECT_EQ(eods, 5u); // .system_info, sub, sub/deep, sub2, empty
    // The users and groups of the backup name the owners in the records.
    EXPECT_EQ(s->cmd().usermap()->nameof(1000).tostdstring(), "alice");
    EXPECT_EQ(s->cmd().groupmap()->nameof(100).tostdstring(), "staff");
}

TEST_F(listing, selection_by_patterns_limit_and_recursion)
{
    // Each row changes the flags of a fresh session and names the paths that must remain. The sets
    // are compared whole, so an entry too many fails as well as one missing.
    struct row {
        const char *name;
        std::function<void(utar_flags_info &)> set;
        std::set<std::string> shown;
    } rows[] = {
        {"exclude by suffix",
         [](utar_flags_info &f) { f.exclude = stringlist(std::vector<ustring>{"*.txt"}); },
         {"b.log", "sub", "sub/deep", "sub2", "sub2/f.dat", "empty"}},
        {"excluded directory is not entered",
         [&](utar_flags_info &f) {
             f.exclude = stringlist(std::vector<ustring>{ustring((src + "/sub").c_str())});
         },
         {"a.txt", "b.log", "sub2", "sub2/e.txt", "sub2/f.dat", "empty"}},
        {"include below an excluded directory",
         [&](utar_flags_info &f) {
             f.exclude = stringlist(std::vector<ustring>{ustring((src + "/sub").c_str())});
             // The include wins over the exclude of its parent. The plain listing shows just the
             // file, without sub or sub/deep; the XML form, tested further down, has to show both
             // as enclosing elements.
             f.include = stringlist(std::vector<ustring>{ustring((src + "/sub/deep/d.txt").c_str())});
         },
         {"a.txt", "b.log", "sub/deep/d.txt", "sub2", "sub2/e.txt", "sub2/f.dat", "empty"}},
        {"no recursion",
         [](utar_flags_info &f) { f.no_recursion = true; },
         {"a.txt", "b.log", "sub", "sub2", "empty"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        s->args({src});
        r.set(s->flags);
        ASSERT_EQ(list(), 0) << s->out.all();
        EXPECT_EQ(paths(), r.shown) << s->out.text(4);
    }
}

TEST_F(listing, an_entry_limit_truncates_the_listing)
{
    // The top directory holds six entries; three are allowed.
    s->args({src});
    s->flags.no_recursion = true;
    s->flags.max_entries = 3;
    // Reaching the limit is no error; the command still returns 0.
    ASSERT_EQ(list(), 0);
    EXPECT_EQ(s->out.lines(4).size(), 3u) << s->out.text(4);

    SetUp();
    s->args({src});
    s->flags.no_recursion = true;
    s->flags.max_entries = 3;
    // The record form is needed to see the mark, and web_format alone is enough for records() to
    // parse it.
    s->flags.web_format = true;
    ASSERT_EQ(list(), 0);
    EXPECT_EQ(records().size(), 3u);
    const std::string text = s->out.text(4);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 0, true);
    size_t first = text.find("truncated:true");
    ASSERT_NE(first, std::string::npos) << text;
    // Only one record may carry the mark, however many entries were cut off.
    EXPECT_EQ(text.find("truncated:true", first + 1), std::string::npos);
    // The mark sits in the last record.
    EXPECT_EQ(text.find("record:", text.find("truncated:true")), std::string::npos) << text;
}

TEST_F(listing, view_records_name_every_file)
{
    s->args({src + "/sub"});
    s->flags.format = "view";
    s->flags.account = "/acct";
    s->flags.sequencenumber = 0;
    ASSERT_EQ(list(), 0) << s->out.all();
    std::vector<std::string> lines = s->out.lines(4);
    std::vector<std::string> expected = {
        "<file acnt=\"/acct\" labelnum=\"0\" fullname=\"" + src + "/sub/c.txt\" />",
        "<file acnt=\"/acct\" labelnum=\"0\" fullname=\"" + src + "/sub/deep/d.txt\" />"};
    // Sorting makes the check independent of the walk's order; the expected lines are already in
    // sorted order. Directories give no line in this format, so sub/deep does not appear.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(listing, the_xml_form_reads_back_with_xmllint)
{
    s->args({src});
    s->flags.format = "xml";
    // With 0 nothing is cut off: all nine files and five directories are counted below.
    s->flags.max_entries = 0;
    ASSERT_EQ(list(), 0) << s->out.all();
    std::string doc = dir->file("browse.xml");
    std::ofstream(doc) << s->out.text(4);
    auto xpath = [&](const std::string &q) {
        // Standard error is merged in, so a document xmllint cannot parse shows its message in the
        // failed comparison. The query stands in single quotes for the shell and must use double
        // quotes inside.
        std::string r = shell("xmllint --xpath '" + q + "' '" + doc + "' 2>&1");
        if (!r.empty() && r.back() == '\n') r.pop_back();
        return r;
    };
    EXPECT_EQ(xpath("string(/browse/@path)"), src);
    EXPECT_EQ(xpath("count(//file)"), "9"); // six and the three system-info files
    EXPECT_EQ(xpath("count(//dir)"), "5");
    EXPECT_EQ(xpath("count(/browse/dir[@name=\"sub\"]/dir[@name=\"deep\"]/file[@name=\"d.txt\"])"), "1");

    // Three allowed: the third element is marked truncated.
    SetUp();
    s->args({src});
    s->flags.format = "xml";
    s->flags.no_recursion = true;
    s->flags.max_entries = 3;
    ASSERT_EQ(list(), 0);
    std::ofstream(doc, std::ios::trunc) << s->out.text(4);
    EXPECT_EQ(xpath("count(/browse/*)"), "3");
    // The [3] picks the third child whatever its kind, file or dir.
    EXPECT_EQ(xpath("count(/browse/*[3][@truncated=\"true\"])"), "1");

    // An excluded directory entered for an included file below it is listed.
    SetUp();
    s->args({src});
    s->flags.format = "xml";
    s->flags.exclude = stringlist(std::vector<ustring>{ustring((src + "/sub").c_str())});
    s->flags.include = stringlist(std::vector<ustring>{ustring((src + "/sub/deep/d.txt").c_str())});
    ASSERT_EQ(list(), 0);
    std::ofstream(doc, std::ios::trunc) << s->out.text(4);
    EXPECT_EQ(xpath("count(/browse/dir[@name=\"sub\"]/dir[@name=\"deep\"]/file[@name=\"d.txt\"])"), "1");
    // sub is present only as the way down to d.txt; its own file c.txt stays excluded.
    EXPECT_EQ(xpath("count(/browse/dir[@name=\"sub\"]/file)"), "0");
}

TEST_F(listing, totals_are_the_sum_of_the_listed_files)
{
    s->args({src});
    s->flags.totals = true;
    ASSERT_EQ(list(), 0);
    // The expected sum comes from the files on disk, system-info files included, and matches
    // because the newest backup holds their present state: 70405 bytes, with 12 for a.txt.
    // Directories add nothing.
    std::string sum = shell("cd '" + src +
                            "' && find . -type f -exec stat -c %s {} + | "
                            "awk '{s+=$1} END {print s}'");
    sum.erase(sum.find_last_not_of('\n') + 1);
    EXPECT_EQ(s->out.lines(5), std::vector<std::string>{sum + " bytes total."});

    // One file named: exactly that file, its size the total.
    SetUp();
    s->args({src + "/sub/deep/d.txt"});
    s->flags.totals = true;
    ASSERT_EQ(list(), 0);
    EXPECT_EQ(s->out.lines(4), std::vector<std::string>{src + "/sub/deep/d.txt"});
    EXPECT_EQ(s->out.lines(5), std::vector<std::string>{"70000 bytes total."});

    // With web-format the total goes to standard output as a size line.
    SetUp();
    s->args({src + "/sub"});
    s->flags.totals = true;
    s->flags.web_format = true;
    std::string captured = dir->file("stdout.txt");
    // Flushing before the switch keeps earlier output out of the captured file; the flush after
    // list() pushes the total into it before descriptor 1 is restored. The result is kept in rc
    // and checked only afterwards, as an assertion that returned in between would leave standard
    // output redirected.
    fflush(stdout);
    int saved = dup(1);
    FILE *f = fopen(captured.c_str(), "w");
    dup2(fileno(f), 1);
    int rc = list();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    EXPECT_EQ(rc, 0);
    // 10 bytes of c.txt and 70000 of d.txt. The whole text is compared, so the records themselves
    // must not go to standard output.
    EXPECT_EQ(filetext(captured), "size: 70010\n");
    EXPECT_TRUE(s->out.lines(5).empty());
}

TEST_F(listing, a_missing_target_is_reported_and_the_next_one_listed)
{
    s->args({src + "/nosuch", src + "/sub2"});
    // The missing target decides the result, even though sub2 is listed after it.
    EXPECT_EQ(list(), 157);
    EXPECT_TRUE(s->out.has(1, "<5186>\"" + src + "/nosuch\" not found in backup.")) << s->out.all();
    EXPECT_EQ(paths(), (std::set<std::string>{"sub2/e.txt", "sub2/f.dat"}));
}

TEST_F(listing, without_targets_the_whole_backup_is_listed)
{
    ASSERT_EQ(list(), 0) << s->out.all();
    const std::vector<std::string> lines = s->out.lines(4);
    EXPECT_NE(std::find(lines.begin(), lines.end(), src + "/sub/deep/d.txt"), lines.end()) << s->out.text(4);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "/"), lines.end()) << s->out.text(4);
    // Without a target the system-info directory appears under its bare name, not below src.
    EXPECT_NE(std::find(lines.begin(), lines.end(), ".system_info/"), lines.end()) << s->out.text(4);
}

TEST_F(listing, backups_are_walked_as_the_dates_and_count_ask)
{
    // a.txt has 5 bytes in the first backup, 12 in the later two.
    auto sizes = [&]() {
        std::vector<long> out;
        for (const std::string &l : s->out.lines(4))
            if (l.rfind("size:", 0) == 0) out.push_back(atol(l.c_str() + 5));
        return out;
    };
    struct row {
        const char *name;
        std::function<void(utar_flags_info &)> set;
        std::vector<long> sizes;
    } rows[] = {
        {"no count, no dates: the newest", [](utar_flags_info &) {}, {12}},
        {"within: all, oldest first", [](utar_flags_info &f) { f.within = 36500; }, {5, 12, 12}},
        {"within and count 2: the two oldest",
         [](utar_flags_info &f) {
             f.within = 36500;
             f.count = 2;
         },
         {5, 12}},
        {"count 2: the two newest", [](utar_flags_info &f) { f.count = 2; }, {12, 12}},
        {"by label", [](utar_flags_info &f) { f.label = "first"; }, {5}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        s->args({src + "/a.txt"});
        s->flags.web_format = true;
        r.set(s->flags);
        ASSERT_EQ(list(), 0) << s->out.all();
        EXPECT_EQ(sizes(), r.sizes);
    }
    // Nothing matches: 177 after the message.
    SetUp();
    s->args({src});
    s->list.records.clear();
    EXPECT_EQ(list(), 177);
    EXPECT_TRUE(s->out.has(3, "<5200>No matching backups found.")) << s->out.all();
    // A difference listing against its own number compares nothing.
    SetUp();
    s->args({src});
    s->flags.diff_sequencenumber = 0;
    s->flags.sequencenumber = 1700000002;
    s->flags.diff_sequencenumber = 1700000002;
    // Equal numbers are no error: the notice is given, 0 returned and nothing listed.
    EXPECT_EQ(list(), 0);
    EXPECT_TRUE(s->out.has(3, "<7322>Both label numbers (1700000002) are identical")) << s->out.all();
    EXPECT_TRUE(s->out.lines(4).empty());
}

// History goes through the command's run() rather than do_list_archive. Versions come newest
// first, and without allbackups an unchanged file is named once under the latest backup holding
// it: "third" stands for the second backup as well.
TEST_F(listing, history_shows_one_line_per_version)
{
    struct row {
        const char *name;
        bool all;
        std::vector<std::string> labels;
    } rows[] = {{"changes only", false, {"third", "first"}},
                {"allbackups", true, {"third", "second", "first"}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        s->args({src + "/a.txt"});
        s->flags.history = true;
        s->flags.allbackups = r.all;
        ASSERT_EQ(s->cmd().run(), 0) << s->out.all();
        std::vector<std::string> lines = s->out.lines(4);
        // Two heading lines come before the versions, so version i is at lines[i + 2].
        ASSERT_EQ(lines.size(), r.labels.size() + 2) << s->out.text(4);
        EXPECT_EQ(lines[0], "  Seq       Label          Date      Time     Size   Plugin  Create  ");
        for (size_t i = 0; i < r.labels.size(); i++)
            EXPECT_NE(lines[i + 2].find(" " + r.labels[i] + " "), std::string::npos) << lines[i + 2];
        // The padding pins the column: sizes are right-aligned to eight characters, six blanks
        // before 12 and seven before 5.
        EXPECT_NE(lines[2].find("      12 "), std::string::npos) << lines[2];
        EXPECT_NE(lines.back().find("       5 "), std::string::npos) << lines.back();
    }
    // The XML form: one "elem" a version, with the file's size and time.
    SetUp();
    s->args({src + "/a.txt"});
    s->flags.history = true;
    s->flags.format = "xml";
    ASSERT_EQ(s->cmd().run(), 0) << s->out.all();
    std::string doc = dir->file("history.xml");
    std::ofstream(doc, std::ios::trunc) << s->out.text(4);
    auto xpath = [&](const std::string &q) {
        std::string r = shell("xmllint --xpath '" + q + "' '" + doc + "' 2>&1");
        if (!r.empty() && r.back() == '\n') r.pop_back();
        return r;
    };
    EXPECT_EQ(xpath("count(/history/elem)"), "2");
    EXPECT_EQ(xpath("string(/history/elem[1]/@size)"), "12");
    // The time put() gave a.txt before the second backup, not the time of a backup.
    EXPECT_EQ(xpath("string(/history/elem[1]/@mtime)"), "1700000100");
    EXPECT_EQ(xpath("string(/history/elem[2]/@label)"), "first");
    EXPECT_EQ(xpath("string(/history/elem[2]/@savesetid)"), ids[0]);

    // A file in no backup, and no file at all.
    SetUp();
    s->args({src + "/nosuch"});
    s->flags.history = true;
    EXPECT_EQ(s->cmd().run(), 177);
    EXPECT_TRUE(s->out.has(1, "<5920>File " + src + "/nosuch not found.")) << s->out.all();
    SetUp();
    s->flags.history = true;
    // No target was set in this fresh session. That is a usage error with its own code, 152,
    // unlike the 177 for a file that no backup holds.
    EXPECT_EQ(s->cmd().run(), 152);
    EXPECT_TRUE(s->out.has(1, "<5921>You must specify a file for --history"));
}

} // namespace
