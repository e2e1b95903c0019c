// Extent lists cut into shares: trimming one extent, taking bytes from a
// cursor, and splitting a list into parts of equal byte counts. The
// extent-list file: a list written and read back, its bytes as od reads
// them, damaged files refused, a shorter list replacing a longer one.
#include "agent/backup/bbcapture/ExtentList.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <exception>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using extents = std::vector<DiskExtent>;

// The trimmed extent has its offset raised and its length lowered by the same count, so its end
// stays put: taking 20 from 100+50 gives 120+30. Taking the whole length succeeds and leaves a
// zero-length extent at 150, while 51 or -1 returns false.
TEST(ExtentList, trimming_takes_bytes_off_the_front_within_the_length_and_keeps_the_words)
{
    DiskExtent e(100, 50, 1, 7), out;
    struct row {
        int64_t n;
        bool ok;
        DiskExtent want;
    } rows[] = {
        {0, true, {100, 50, 1, 7}},   {20, true, {120, 30, 1, 7}},  {50, true, {150, 0, 1, 7}},
        {51, false, {100, 50, 1, 7}}, {-1, false, {100, 50, 1, 7}},
    };
    for (const row &r : rows) {
        // The 9, 9 filler shows that a refused trim still writes its output: the wanted value is
        // then the input extent unchanged, not what was there before.
        out = DiskExtent(9, 9);
        EXPECT_EQ(DiskExtent::TrimFront(e, r.n, out), r.ok) << r.n;
        EXPECT_EQ(out, r.want) << r.n;
    }
}

TEST(ExtentList, bytes_are_taken_from_the_cursor_across_extents)
{
    // The three extents hold 160 bytes. The index names the extent in progress and the offset
    // counts the bytes already taken from it, so each call resumes where the last one stopped.
    extents list{{0, 100, 1, 2}, {200, 50}, {300, 10}};
    extents out;
    size_t index = 0;
    int64_t offset = 0;
    TakeExtentBytes(list, out, 30, index, offset);
    EXPECT_EQ(out, (extents{{0, 30}}));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(offset, 30);
    TakeExtentBytes(list, out, 100, index, offset);
    // The 100 bytes are the remaining 70 of the first extent and 30 of the second. New pieces are
    // appended and not merged, even though 30 follows straight on from the first piece. The words
    // 1 and 2 are expected on the piece that reaches its extent's end, not on the one cut short.
    EXPECT_EQ(out, (extents{{0, 30}, {30, 70, 1, 2}, {200, 30}}));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(offset, 30);
    // Only 30 bytes remain, 20 at 230 and 10 at 300, so asking for more than the list holds takes
    // what is left and stops with the index at the list's size.
    TakeExtentBytes(list, out, 1000, index, offset);
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(out[3], (DiskExtent{230, 20}));
    EXPECT_EQ(index, 3u);
    TakeExtentBytes(list, out, 10, index, offset); // at the end: nothing
    TakeExtentBytes(list, out, 0, index, offset);
    EXPECT_EQ(out.size(), 5u);
}

// A share is the total divided by the parts, rounded up, so the last ones may be short or empty:
// 10 bytes in 4 parts give 3, 3, 3 and 1, and 2 bytes give 1, 1 and two empty parts. Empty parts
// still have their place in the result; a part count of 0 or below gives no parts at all.
TEST(ExtentList, a_list_splits_into_parts_of_equal_byte_counts)
{
    struct row {
        extents list;
        int parts;
        std::vector<extents> want;
    } rows[] = {
        {{{0, 100}, {200, 50}}, 2, {{{0, 75}}, {{75, 25}, {200, 50}}}},
        {{{0, 100}, {200, 50}}, 3, {{{0, 50}}, {{50, 50}}, {{200, 50}}}},
        {{{0, 10}}, 4, {{{0, 3}}, {{3, 3}}, {{6, 3}}, {{9, 1}}}},
        {{{0, 2}}, 4, {{{0, 1}}, {{1, 1}}, {}, {}}},
        {{}, 2, {{}, {}}},
        {{{0, 10}}, 0, {}},
        {{{0, 10}}, -1, {}},
    };
    for (const row &r : rows) {
        std::vector<extents> out;
        SplitExtentList(r.list, out, r.parts);
        EXPECT_EQ(out, r.want) << r.parts;
    }
}

namespace
{

std::wstring wide(const std::string &s)
{
    // Widens byte by byte without decoding, so it suits ASCII paths only.
    return std::wstring(s.begin(), s.end());
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a loader opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string le(uint64_t v, int n)
{
    // Least significant byte first: le(2, 4) is 02 00 00 00.
    std::string s;
    for (int i = 0; i < n; i++)
        s.push_back(char(v >> (8 * i)));
    return s;
}

std::string record(uint64_t offset, uint64_t length, uint32_t a, uint32_t b)
{
    // 8 + 8 + 4 + 4 makes 24 bytes a record, the figure behind the sizes and offsets checked
    // below.
    return le(offset, 8) + le(length, 8) + le(a, 4) + le(b, 4);
}

} // namespace

TEST(ExtentList, a_list_file_holds_the_count_and_the_extents_and_reads_back)
{
    kptest::tempdir dir;
    std::string path = dir.file("list");
    StreamExtentList list(3);
    list.extents = {{0, 4096, 1, 7}, {2097152, 65536}, {1ull << 40, 512, 0, 0xffffffff}};
    ASSERT_EQ(save_extent_list(&list, wide(path).c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 4 bytes of count and 3 records of 24.
    EXPECT_EQ(st.st_size, 76);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Host byte order: the count, then offset, length and the two words of each extent.
    auto od = [&](const std::string &args) {
        // od pads its columns, so runs of spaces are squeezed to one before the text is compared.
        return kptest::command_output("od -An " + args + " '" + path + "' | tr -s ' '");
    };
    EXPECT_EQ(od("-t u4 -N 4"), " 3\n");
    // Byte 28 is where the second record starts, 4 + 24; byte 68 below is 4 + 2 * 24 + 16, the two
    // words of the third.
    EXPECT_EQ(od("-t u8 -j 28 -N 16"), " 2097152 65536\n");
    EXPECT_EQ(od("-t x4 -j 68 -N 8"), " 00000000 ffffffff\n");
    std::unique_ptr<StreamExtentList> back(load_extent_list(wide(path).c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count, 3u);
    EXPECT_EQ(back->extents, list.extents);

    // A list longer than one write piece.
    StreamExtentList many(5000);
    for (uint32_t i = 0; i < 5000; i++)
        many.extents[i] = DiskExtent(uint64_t(i) * 8192, 4096, i & 1, i);
    ASSERT_EQ(save_extent_list(&many, wide(path).c_str()), 1);
    back.reset(load_extent_list(wide(path).c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->extents, many.extents);
    // Then a shorter one over it: nothing of the longer one stays.
    ASSERT_EQ(save_extent_list(&list, wide(path).c_str()), 1);
    back.reset(load_extent_list(wide(path).c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->extents, list.extents);

    // A name outside ASCII is written and read under the same name.
    std::wstring named = wide(dir.path()) + L"/liste-\u00e9";
    // The accented letter is joined on as a wide character because wide() could not produce it
    // from bytes.
    ASSERT_EQ(save_extent_list(&list, named.c_str()), 1);
    back.reset(load_extent_list(named.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->extents, list.extents);
}

TEST(ExtentList, nothing_to_write_or_nowhere_to_write_it_writes_nothing)
{
    kptest::tempdir dir;
    StreamExtentList empty(0), one(1);
    one.extents[0] = DiskExtent(0, 512);
    struct stat st;
    EXPECT_EQ(save_extent_list(&empty, wide(dir.file("empty")).c_str()), 0);
    EXPECT_NE(stat(dir.file("empty").c_str(), &st), 0);
    EXPECT_EQ(save_extent_list(nullptr, wide(dir.file("none")).c_str()), 0);
    EXPECT_EQ(save_extent_list(&one, nullptr), 0);
    EXPECT_EQ(save_extent_list(&one, wide(dir.file("no/such/folder")).c_str()), 0);
    EXPECT_EQ(load_extent_list(nullptr), nullptr);
    // A file that does not exist gives null, whereas one that exists but is too short throws, as
    // the next test shows.
    EXPECT_EQ(load_extent_list(wide(dir.file("missing")).c_str()), nullptr);
}

TEST(ExtentList, a_list_file_that_does_not_hold_what_its_count_says_is_refused)
{
    kptest::tempdir dir;
    std::string path = dir.file("list");
    const char *const shortfile = "The extent list file is missing or too short.";
    const char *const mismatch = "The extent list file's size does not match its count.";
    struct row {
        const char *name;
        std::string bytes;
        const char *text; // what() of the failure
    } rows[] = {
        {"empty", "", shortfile},
        {"part of a count", "\x02\x00", shortfile},
        {"one record of two", le(2, 4) + record(0, 512, 0, 0), mismatch},
        {"half a record", le(1, 4) + record(0, 512, 0, 0).substr(0, 12), mismatch},
        {"a count no file could hold", le(0xffffffff, 4) + record(0, 512, 0, 0), mismatch},
        {"bytes after the records", le(1, 4) + record(0, 512, 0, 0) + "x", mismatch},
    };
    // The mismatches compare the file's size with 4 + 24 * count: half a record is 16 bytes
    // against 28, and the trailing x makes 29 against 28.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_bytes(path, r.bytes);
        try {
            // The call should throw; if it returns instead, the delete frees the list before the
            // failure is recorded.
            delete load_extent_list(wide(path).c_str());
            ADD_FAILURE() << "the list was read";
        } catch (const std::exception &e) {
            EXPECT_STREQ(e.what(), r.text);
        }
    }
    // A read that fails passes on the stream's own words.
    try {
        // A folder can be opened for reading on Linux but not read, so the failure comes from the
        // read itself rather than from a missing file.
        delete load_extent_list(wide(dir.path()).c_str());
        ADD_FAILURE() << "a folder was read as a list";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "KpStream::Read error");
    }
    // A count of 0 with nothing after it is an empty list.
    write_bytes(path, le(0, 4));
    // Loading accepts a zero count, since 4 bytes is the size it calls for, although
    // save_extent_list returns 0 for an empty list and creates no file.
    std::unique_ptr<StreamExtentList> list(load_extent_list(wide(path).c_str()));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
}
