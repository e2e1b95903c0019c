// The snapshot log parsers over logs written by the tests: lines sorted to
// their file system by prefix, the status words (a failure is never hidden
// by a later success word), the reported save times, the bounded text that
// starts at a line boundary, and the unreadable log.
#include "bxr/lib/storage/snaplog.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Each test writes a log into its own temporary directory, builds a list of records with
// records(), runs one of the parsers over both and reads the outcome back through at() and text().
// The parsers change the records in place, so status, text and times are checked on the same list
// that was passed in. A test that parses twice frees the list before it calls records() again,
// because records() overwrites the head without looking at it.
struct logs : testing::Test {
    kptest::tempdir dir;
    fs_state *list = nullptr;
    std::string path;
    // Runs after a failed ASSERT too, so a test may return early without leaking its list;
    // EmptyLists gets here with a list that is still null.
    void TearDown() override { free_fs_state(&list); }
    void write(const std::string &text)
    {
        // The stream opens in truncating mode, so a second write() in one test replaces the log.
        // It is a temporary that closes at the end of the statement, so the text is on disk before
        // a parser opens the path.
        path = dir.path() + "/snap.log";
        std::ofstream(path) << text;
    }
    // Records named names (in order), each at status.
    void records(std::vector<const char *> names, int status = FS_STATE_PENDING)
    {
        // tail points at the link to fill next, starting with list itself, so the first record
        // needs no special case and the order of names is kept.
        fs_state **tail = &list;
        // calloc leaves next, text, times, used and truncated at zero, the state in which a record
        // has collected nothing yet.
        for (const char *n : names) {
            *tail = (fs_state *)calloc(1, sizeof **tail);
            (*tail)->name = strdup(n);
            (*tail)->status = status;
            tail = &(*tail)->next;
        }
    }
    fs_state *at(int i)
    {
        // There is no bounds check: i must be below the number of records, or the walk runs
        // through a null next.
        fs_state *r = list;
        while (i-- > 0)
            r = r->next;
        return r;
    }
    std::string text(int i)
    {
        // A null text reads as an empty string, so comparing with "" accepts a record that never
        // received text.
        fs_state *r = at(i);
        return r->text != nullptr ? r->text : "";
    }
};

TEST_F(logs, OneFileSystemByItsNameInAnyCase)
{
    // Only the fourth line belongs to /fs1. The others carry another name, lack the blank after
    // the colon, are empty, or have no name before the colon, so none of them may reach the text.
    write("/fs2: Failed\n/fs1:Failed no blank\n\n/FS1: Failed to snap\n: Failed\n");
    records({"/fs1"}, 0);
    EXPECT_EQ(parse_fs_logs(path.c_str(), &list), 0);
    EXPECT_EQ(at(0)->status, FS_STATE_FAILED);
    // The line is kept as the log spelled it, /FS1, not as the record is named.
    EXPECT_EQ(text(0), "/FS1: Failed to snap\n");
}

TEST_F(logs, StatusWordsOfEachParser)
{
    struct row {
        int parser; // 0 parse_fs_logs, 1 prefix mode 1, 2 prefix mode 0, 3 parse_logs
        const char *log;
        // Every row starts at 5, so an expected 5 means that the parser found no status word that
        // counts and left the status alone.
        int start, status;
    };
    // Order matters in the two-line logs. A success after a failure leaves FAILED, while in
    // parse_logs a failure after a snap or check success gives a state of its own that records
    // both, such as SNAPPED_FAILED.
    const row rows[] = {
        {0, "/fs1: completed savetime=5\n", 5, FS_STATE_COMPLETED},
        {0, "/fs1: Cannot be snap-shotted\n", 5, FS_STATE_NOT_CAPABLE},
        {0, "/fs1: Failed\n/fs1: completed savetime=5\n", 5, FS_STATE_FAILED},
        {0, "/fs1: nothing to say\n", 5, 5},
        {1, "x /fs1: completed snaptime=7\n", 5, FS_STATE_COMPLETED},
        {1, "/fs1: non-snapshot capable\n", 5, FS_STATE_NOT_CAPABLE},
        {1, "/fs1: snapshot failed\n", 5, FS_STATE_FAILED},
        {1, "/fs1: Failed\n/fs1: completed savetime=9\n", 5, FS_STATE_FAILED},
        {2, "/fs1: failed\n", 5, 5}, // without prefix matching no failure word counts
        {2, "anything completed savetime=3\n", 5, FS_STATE_COMPLETED},
        {3, "/fs1: completed snaptime=1\n", 5, FS_STATE_SNAPPED},
        {3, "/fs1: completed snaptime=1\n/fs1: Failed\n", 5, FS_STATE_SNAPPED_FAILED},
        {3, "/fs1: BXRSNAPCK::success\n/fs1: failed later\n", 5, FS_STATE_CHECKED_FAILED},
        {3, "/fs1: Failed\n/fs1: BXRSNAPCK::success\n", 5, FS_STATE_FAILED},
        {3, "/fs1: Failed\n/fs1: completed savetime=4\n", 5, FS_STATE_FAILED},
        {3, "/fs1: completed savetime=4\n", 5, FS_STATE_COMPLETED},
        {3, "/fs1: Cannot be snap-shotted\n", 5, FS_STATE_NOT_CAPABLE},
        {3, "/fs2: Failed\n", 5, 5},
    };
    for (const row &r : rows) {
        write(r.log);
        // Frees the previous row's record, since records() would otherwise drop the only pointer
        // to it; on the first row the list is null.
        free_fs_state(&list);
        records({"/fs1"}, r.start);
        // Parsers 1 and 2 are the same function and differ only in the last argument, which
        // switches prefix matching on or off.
        int rc = r.parser == 0   ? parse_fs_logs(path.c_str(), &list)
                 : r.parser == 3 ? parse_logs(path.c_str(), &list, 0, nullptr, 0)
                                 : parse_fs_logs_and_prefix(path.c_str(), &list, 0, r.parser == 1 ? 1 : 0);
        // The return value says whether the log could be parsed, not how the save went: it is 0
        // for the rows that end in FAILED too.
        EXPECT_EQ(rc, 0) << r.log;
        EXPECT_EQ(at(0)->status, r.status) << r.parser << " " << r.log;
    }
}

TEST_F(logs, ReportedSaveTimes)
{
    // The third line reports completion without a time and must leave the pair at 100 and 200.
    write("/fs1: completed savetime=100\n/fs1: completed savetime=200\n/fs1: completed\n");
    records({"/fs1"}, 0);
    parse_fs_logs(path.c_str(), &list);
    // An ASSERT, because the next lines index the array.
    ASSERT_NE(at(0)->times, nullptr);
    EXPECT_EQ(at(0)->times[0], 100u);
    EXPECT_EQ(at(0)->times[1], 200u);
    // With three reported times parse_logs keeps the first and the last: 100 stays in times[0],
    // and 300 takes the place of 200 in times[1].
    write("/fs1: completed savetime=100\n/fs1: completed savetime=200\n/fs1: completed savetime=300\n");
    free_fs_state(&list);
    records({"/fs1"}, 0);
    parse_logs(path.c_str(), &list, 0, nullptr, 0);
    EXPECT_EQ(at(0)->times[0], 100u);
    EXPECT_EQ(at(0)->times[1], 300u);
}

TEST_F(logs, BoundedTextStartsAtALineAndEndsWithANewline)
{
    std::string log;
    // A line is 23 bytes plus its digits, so the loop stops after 120 lines with 10*24 + 90*25 +
    // 20*26 = 3010 bytes, more than the 2047 a record may keep.
    for (int i = 0; log.size() < 3000; i++)
        log += "/fs1: line " + std::to_string(i) + " of the log\n";
    for (int parser : {0, 3}) {
        write(log);
        free_fs_state(&list);
        records({"/fs1"}, 0);
        if (parser == 0)
            parse_fs_logs(path.c_str(), &list);
        else
            parse_logs(path.c_str(), &list, 0, nullptr, 0);
        std::string t = text(0);
        EXPECT_LE(t.size(), 2047u) << parser;
        // used counts the bytes of text without the terminating null.
        EXPECT_EQ(at(0)->used, t.size());
        EXPECT_EQ(at(0)->truncated, 1);
        // back() on an empty string is undefined, so the test stops here if nothing was kept.
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.back(), '\n');
        // Eleven is the length of "/fs1: line ". A cut made purely by byte count could land inside
        // a line and would fail here.
        EXPECT_EQ(t.compare(0, 11, "/fs1: line "), 0) << t.substr(0, 40);
        // What is kept is the end of the log.
        EXPECT_EQ(log.compare(log.size() - t.size(), t.size(), t), 0) << parser;
    }
}

TEST_F(logs, RecordsByPrefixWithGeneralOutputAndLinePrefix)
{
    // The log mixes lines of both records with two that belong to neither, one line that already
    // carries the prefix, and a last line without a newline.
    write("/a: BXRSNAPCK::success\nsomething general\n/b: completed savetime=5\nHOST: /b: already led\n"
          "BRC_CONNDIR::FAILED here\n/a: last");
    records({"/a", "/b"}, FS_STATE_PENDING);
    // Only the first 6 characters of "HOST: xyz" form the line prefix, so lines gain "HOST: " and
    // never "xyz". The log holds a BRC_CONNDIR::FAILED line, and the call returns 1, as it does
    // for the other log with such a line in EmptyLists.
    EXPECT_EQ(parse_logs(path.c_str(), &list, 1, "HOST: xyz", 6), 1);
    EXPECT_EQ(at(0)->status, FS_STATE_CHECKED);
    EXPECT_EQ(at(1)->status, FS_STATE_COMPLETED);
    // The unterminated last line gets its newline when it is stored.
    EXPECT_EQ(text(0), "HOST: /a: BXRSNAPCK::success\nHOST: /a: last\n");
    // The line that came with "HOST: " is not prefixed twice. The general lines go without a
    // prefix to the end of the last record's text, even though one of them stood before the /b
    // lines in the log.
    EXPECT_EQ(text(1), "HOST: /b: completed savetime=5\nHOST: /b: already led\n"
                       "something general\nBRC_CONNDIR::FAILED here\n");
}

TEST_F(logs, PrefixModeKeepsOtherLinesInTheFirstRecord)
{
    std::string log = "/a: completed savetime=5\n/b: failed badly\nplain line\n";
    // These 200 lines come to 6690 bytes, far beyond the 2047 at which the other two parsers cut.
    for (int i = 0; i < 200; i++)
        log += "more output that is never cut " + std::to_string(i) + "\n";
    write(log);
    records({"/a", "/b", "/c"}, FS_STATE_PENDING);
    EXPECT_EQ(parse_fs_logs_and_prefix(path.c_str(), &list, 0, 1), 0);
    EXPECT_EQ(at(0)->status, FS_STATE_COMPLETED);
    EXPECT_EQ(at(1)->status, FS_STATE_FAILED);
    // No line names /c, so it stays pending although the log was read to its end.
    EXPECT_EQ(at(2)->status, FS_STATE_PENDING);
    EXPECT_GT(text(0).size(), 4096u);
    // The /a line set the status but was not stored: the text begins with the first line that
    // matched no record.
    EXPECT_EQ(text(0).compare(0, 11, "plain line\n"), 0);
    EXPECT_EQ(text(1), "");
}

TEST_F(logs, AnUnreadableLogFailsThePendingRecords)
{
    std::string missing = dir.path() + "/none.log";
    records({"/a", "/b"}, FS_STATE_PENDING);
    // One record is already past pending, to show that an unreadable log does not undo a known
    // result.
    at(1)->status = FS_STATE_COMPLETED;
    testing::internal::CaptureStderr();
    // All three parsers run over the same list. The first call already fails /a, so the single
    // "/a: Failed" line expected below also shows that the later calls add no second one.
    EXPECT_EQ(parse_fs_logs_and_prefix(missing.c_str(), &list, 0, 1), -1);
    EXPECT_EQ(parse_fs_logs(missing.c_str(), &list), -1);
    EXPECT_EQ(parse_logs(missing.c_str(), &list, 0, nullptr, 0), -1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Cannot open log file"), std::string::npos);
    EXPECT_EQ(at(0)->status, FS_STATE_FAILED);
    EXPECT_EQ(at(1)->status, FS_STATE_COMPLETED);
    EXPECT_EQ(text(0), "/a: Failed\n");
}

TEST_F(logs, EmptyLists)
{
    write("/a: Failed\nBRC_CONNDIR::FAILED\n");
    EXPECT_EQ(parse_fs_logs(path.c_str(), &list), -1);
    EXPECT_EQ(parse_fs_logs_and_prefix(path.c_str(), &list, 0, 1), -1);
    // With no records at all parse_logs still reads the log and reports 1, where the other two
    // refuse the empty list with -1.
    EXPECT_EQ(parse_logs(path.c_str(), &list, 0, nullptr, 0), 1);
    free_fs_state(&list);
    free_fs_state(nullptr);
}

} // namespace
