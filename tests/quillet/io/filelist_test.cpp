// In-memory file objects, their handle, and sequential reading and writing.
#include "quillet/io/filelist.h"

#include <gtest/gtest.h>
#include <string.h>

#include "quillet/base/ustring.h"
#include "quillet/io/filemem.h"
#include "quillet/io/filereader.h"
#include "quillet/io/filewriter.h"

namespace {

TEST(FilelistTest, GrowsByStepsOrGeometrically)
{
    static char block[40000];
    filelist *linear = new filelist(0, false);
    fileref hl(linear);
    EXPECT_EQ(linear->capacity(), 32768u);
    linear->append(block, sizeof(block));
    // 40000 bytes do not fit in 32768, so the capacity grows by one more step of 32768, to 65536.
    EXPECT_EQ(linear->capacity(), 65536u);
    EXPECT_EQ(hl.size(), 40000u);

    filelist *geo = new filelist(0, true);
    fileref hg(geo);
    geo->append(block, sizeof(block));
    // With the second argument true the capacity becomes one and a half times the content, 40000 *
    // 3 / 2 = 60000, and not a multiple of the fixed step.
    EXPECT_EQ(geo->capacity(), 60000u);
    EXPECT_EQ(geo->desc(), ustring("filelist(40000 of 60000)"));
}

TEST(FilelistTest, AppendsAndWritesPastTheEnd)
{
    fileref f;
    f.create_filelist(16);
    f.append("abc", 3);
    f.append(nullptr, 2); // still counts
    EXPECT_EQ(f.size(), 5u);
    // The write starts at offset 10 while the size is 5, so the size jumps to 10 + 2 = 12 and
    // bytes 5 to 9 become part of the content.
    f->setslice(10, 2, "yz");
    EXPECT_EQ(f.size(), 12u);
    EXPECT_EQ(memcmp(f.data(), "abc", 3), 0);
    EXPECT_EQ(memcmp(f.data() + 10, "yz", 2), 0);

    // An empty handle and a zero-length object are different things, yet appending either one
    // leaves the size at 12.
    fileref empty, zero;
    zero.create_filemem(0);
    f->append(empty);
    f->append(zero);
    EXPECT_EQ(f.size(), 12u);
    fileref other;
    other.create_filelist(0);
    other.append_ustring("tail");
    f->append(other);
    EXPECT_EQ(f.size(), 16u);
    EXPECT_EQ(memcmp(f.data() + 12, "tail", 4), 0);
}

TEST(FilelistTest, FixedFilesRefuseAppends)
{
    fileref m;
    m.create_filemem(4);
    m->setdata("wxyz");
    EXPECT_EQ(m->desc(), ustring("filemem(4)"));
    testing::internal::CaptureStderr();
    m.append("more", 4);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("filebase::append buf error desc=filemem(4) size=4 length=4"), std::string::npos) << log;
    EXPECT_EQ(m.size(), 4u);
}

TEST(FilelistTest, HandleCopiesContentIntoStrings)
{
    fileref f;
    EXPECT_EQ(f.size(), 0u);
    EXPECT_EQ(f.data(), nullptr);
    ustring out("old");
    f.getdata(out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(ustring(f).empty());

    f.create_filelist(0);
    f.append("ab\0cd", 5);
    f.getdata(out);
    EXPECT_EQ(out.length(), 5);
    ustring text(f); // filled like strncpy: stops at the zero byte
    EXPECT_EQ(text.length(), 5);
    EXPECT_STREQ(text.c_str(), "ab");
}

TEST(FilelistTest, ReaderAndWriterMoveTheirCursor)
{
    filewriter w(8);
    EXPECT_EQ(w.write("abcd", 4), 4);
    // The return value is the cursor after the write and not the count: 4 bytes, then 4 more, give
    // 8.
    EXPECT_EQ(w.write_u32(7), 8);
    filereader r(w.file());
    char buf[4];
    r.read(buf, 4);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    EXPECT_EQ(r.remaining(), 4u);
    EXPECT_EQ(r.read_u32(), 7u);
    EXPECT_EQ(r.read_u32(), 0u); // past the end: zeros, cursor still moves
    EXPECT_EQ(r.position(), 12);

    // Braces are needed here, since with parentheses the line would declare a function. A reader
    // on an empty handle still moves its cursor.
    filereader nothing{fileref()};
    nothing.read(buf, 4);
    EXPECT_EQ(nothing.position(), 4);
}

} // namespace
