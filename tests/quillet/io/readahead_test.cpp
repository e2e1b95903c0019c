// The read-ahead buffer in front of a file: sequential reads across the
// buffer's edge and past its size give the file's bytes with few reads of the
// source, seeks inside and outside the buffer land where asked, positioned
// reads leave the position alone, the end reads as 0 and a failed read of the
// source is reported, never taken for the end.
#include "quillet/io/filedisk.h"
#include "quillet/io/readahead.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 251);
    return s;
}

// A file source that counts its sequential reads and fails them from failat on.
class countingsource : public filedisk
{
  public:
    countingsource(const std::string &path, int64_t failat)
        : filedisk(ustring(path.c_str()), true, false), failat(failat)
    {
    }
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        reads++;
        asked.emplace_back(at, n);
        if (failat >= 0 && at + (int64_t)n > failat) return -1;
        int32_t got = filedisk::readfilenext(n, dst);
        if (got > 0) at += got;
        return got;
    }
    fileoffset seek(fileoffset position) override
    {
        fileoffset landed = filedisk::seek(position);
        if (landed >= 0) at = landed;
        return landed;
    }
    int reads = 0;
    std::vector<std::pair<int64_t, uint32_t>> asked; // where each read began, and its size

  private:
    int64_t failat;
    int64_t at = 0;
};

struct fixture {
    kptest::tempdir dir;
    std::string content;
    countingsource *source = nullptr; // owned by file
    fileref file;

    explicit fixture(size_t size, uint32_t buffersize, int64_t failat = -1, uint32_t grain = 0)
        : content(pattern(size))
    {
        std::ofstream(dir.file("f"), std::ios::binary) << content;
        source = new countingsource(dir.file("f"), failat);
        file = fileref(new readahead(fileref(source), buffersize, grain));
    }
    // n bytes read at the position, as many as came.
    std::string next(uint32_t n)
    {
        std::string s(n, '\0');
        int32_t got = file->readfilenext(n, &s[0]);
        s.resize(got > 0 ? (size_t)got : 0);
        return s;
    }
};

} // namespace

TEST(readaheadbuffer, sequential_reads_across_the_buffer_edge_give_the_file_with_few_source_reads)
{
    fixture f(1000, 64);
    std::string got;
    // Odd sizes so that reads straddle the edge; 70 passes a whole buffer at once.
    const uint32_t sizes[] = {4, 8, 3, 61, 1, 70, 5, 64, 9};
    for (size_t i = 0; got.size() < f.content.size(); i++)
        got += f.next(sizes[i % (sizeof sizes / sizeof sizes[0])]);
    EXPECT_EQ(got, f.content);
    EXPECT_EQ(f.next(4), "");
    EXPECT_FALSE(f.file->iserror(0));
    EXPECT_LE(f.source->reads, 1000 / 64 + 3);
    EXPECT_EQ(f.file->size64(), 1000u);
    EXPECT_TRUE(f.file->isseekable());
}

TEST(readaheadbuffer, seeks_back_and_forward_inside_and_outside_the_buffer_land_where_asked)
{
    fixture f(1000, 64);
    ASSERT_EQ(f.next(10), f.content.substr(0, 10));
    struct {
        fileoffset to;
        uint32_t n;
    } cases[] = {
        {2, 5},     // back inside the buffer
        {60, 10},   // forward across its edge
        {900, 20},  // far forward
        {100, 30},  // far back
        {129, 200}, // into the buffer, on past it
        {990, 20},  // up to the end
        {0, 1000},  // back to the start, all at once
    };
    for (auto &c : cases) {
        ASSERT_EQ(f.file->seek(c.to), c.to);
        EXPECT_EQ(f.next(c.n), f.content.substr((size_t)c.to, c.n)) << "at " << c.to;
    }
    // Past the end: nothing to read there, and reads go on after a seek back.
    EXPECT_EQ(f.file->seek(5000), 5000);
    EXPECT_EQ(f.next(8), "");
    EXPECT_EQ(f.file->seek(998), 998);
    EXPECT_EQ(f.next(8), f.content.substr(998));
    // A seek the source refuses leaves the position as it was.
    ASSERT_EQ(f.file->seek(500), 500);
    EXPECT_EQ(f.file->seek(-5), fileoffset_invalid);
    EXPECT_EQ(f.next(6), f.content.substr(500, 6));
    EXPECT_FALSE(f.file->iserror(0));
}

TEST(readaheadbuffer, a_positioned_read_leaves_the_position_alone)
{
    fixture f(1000, 64);
    ASSERT_EQ(f.next(20), f.content.substr(0, 20));
    std::string at(50, '\0');
    ASSERT_EQ(f.file->readfile(50, 700, &at[0]), 50);
    EXPECT_EQ(at, f.content.substr(700, 50));
    std::string slice(16, '\0');
    f.file->getslice64(300, 16, &slice[0]);
    EXPECT_EQ(slice, f.content.substr(300, 16));
    // Short at the end of the file.
    std::string tail(50, '\0');
    EXPECT_EQ(f.file->readfile(50, 980, &tail[0]), 20);
    EXPECT_EQ(tail.substr(0, 20), f.content.substr(980));
    EXPECT_EQ(f.next(100), f.content.substr(20, 100));
}

TEST(readaheadbuffer, a_failed_source_read_is_an_error_not_the_end)
{
    // The source fails its reads that would reach past byte 150.
    fixture f(1000, 64, 150);
    std::string got;
    for (int i = 0; i < 100; i++) {
        std::string s = f.next(10);
        if (s.empty()) break;
        got += s;
    }
    EXPECT_EQ(got, f.content.substr(0, got.size()));
    EXPECT_LE(got.size(), 150u);
    EXPECT_TRUE(f.file->iserror(0));
    char b[4];
    EXPECT_EQ(f.file->readfilenext(4, b), -1);
    // It stays failed after a seek.
    EXPECT_EQ(f.file->seek(0), 0);
    EXPECT_EQ(f.file->readfilenext(4, b), -1);
}

TEST(readaheadbuffer, writes_are_refused)
{
    fixture f(100, 64);
    f.file->setslice(0, 4, "abcd");
    EXPECT_TRUE(f.file->iserror(0));
    std::ifstream in(f.dir.file("f"), std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, f.content);
}

TEST(readaheadbuffer, with_a_grain_the_fills_after_a_seek_begin_on_its_multiples)
{
    fixture f(1000, 64, -1, 16);
    ASSERT_EQ(f.file->seek(100), 100);
    std::string got;
    for (int i = 0; i < 10; i++)
        got += f.next(20);
    EXPECT_EQ(got, f.content.substr(100, 200));
    // The first fill stops at 64 past the multiple below 100; the next ones begin on multiples.
    ASSERT_GE(f.source->asked.size(), 3u);
    EXPECT_EQ(f.source->asked[0], std::make_pair((int64_t)100, (uint32_t)60));
    EXPECT_EQ(f.source->asked[1], std::make_pair((int64_t)160, (uint32_t)64));
    EXPECT_EQ(f.source->asked[2], std::make_pair((int64_t)224, (uint32_t)64));
    // A seek back inside the buffer reads nothing more.
    size_t before = f.source->asked.size();
    ASSERT_EQ(f.file->seek(290), 290);
    EXPECT_EQ(f.next(10), f.content.substr(290, 10));
    EXPECT_EQ(f.source->asked.size(), before);
}
