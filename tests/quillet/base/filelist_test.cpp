// Memory-backed file objects: fixed files, views and growable lists, with
// their handle and sequential reading and writing.
#include "quillet/base/filelist.h"

#include <gtest/gtest.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/base/filemem.h"
#include "quillet/base/filememview.h"
#include "quillet/base/filereader.h"
#include "quillet/base/filewriter.h"
#include "tests/quillet/logcapture.h"

namespace {

std::string content(const fileref &f)
{
    ustring s;
    f.getdata(s);
    return std::string(s.c_str(), (size_t)s.length());
}

// Leaves a pool block of n bytes full of 0xA5 on the free list of its size
// class, so that the next block of that size most likely holds old bytes.
void dirtypool(size_t n)
{
    memman::init(0, nullptr); // as a program does: freed blocks are reused
    void *p = memman::getspace(n, "filelistdata");
    memset(p, 0xA5, n);
    memman::freespace(p, n, "filelistdata");
}

TEST(FilelistTest, GrowsByStepsOrGeometrically)
{
    static char block[40000];
    filelist *linear = new filelist(0, false);
    fileref hl(linear);
    EXPECT_EQ(linear->capacity(), 32768u);
    linear->append(block, sizeof(block));
    EXPECT_EQ(linear->capacity(), 65536u);
    EXPECT_EQ(hl.size(), 40000u);
    linear->append(block, 30000); // 70000: one more step
    EXPECT_EQ(linear->capacity(), 98304u);

    filelist *geo = new filelist(0, true);
    fileref hg(geo);
    geo->append(block, sizeof(block));
    EXPECT_EQ(geo->capacity(), 60000u);
    EXPECT_EQ(geo->desc(), ustring("filelist(40000 of 60000)"));

    // A write far past the end takes as many steps as it needs in one go.
    filelist *small = new filelist(100, false);
    fileref hs(small);
    small->setslice(950, 10, block);
    EXPECT_EQ(small->capacity(), 1000u);
    EXPECT_EQ(hs.size(), 960u);
}

TEST(FilelistTest, BytesTakenInWithoutDataReadAsZero)
{
    // The gap between the old end and a write past it, in the same buffer and
    // after the buffer moved, and an append without a buffer.
    dirtypool(64);
    fileref f;
    f.create_filelist(64);
    f.append("abc", 3);
    f->setslice(10, 2, "yz");
    EXPECT_EQ(content(f), std::string("abc\0\0\0\0\0\0\0yz", 12));

    dirtypool(128);
    f->setslice(100, 1, "!");
    EXPECT_EQ(f.size(), 101u);
    EXPECT_EQ(content(f).substr(12, 88), std::string(88, '\0'));
    EXPECT_EQ(f.data()[100], '!');

    f.append(nullptr, 5);
    EXPECT_EQ(f.size(), 106u);
    EXPECT_EQ(content(f).substr(101), std::string(5, '\0'));
    f->setslice(110, 3, nullptr); // a write without data extends with zeros too
    EXPECT_EQ(content(f).substr(106), std::string(7, '\0'));
}

TEST(FilelistTest, SizesBeyondTheLimitAreRefusedWithoutChange)
{
    fileref f;
    f.create_filelist(16);
    f.append("0123456789", 10);
    // Each of these would wrap the 31-bit size.
    EXPECT_THROW(f.append(nullptr, 0xFFFFFFF0u), std::length_error);
    EXPECT_THROW(f->setslice(0x7FFFFFFFu, 16, "0123456789abcdef"), std::length_error);
    EXPECT_THROW(f.append(nullptr, 0x7FFFFFFFu), std::length_error);
    EXPECT_EQ(f.size(), 10u);
    EXPECT_EQ(static_cast<filelist *>(f.get())->capacity(), 16u);
    // The lock was let go: the list still works.
    f.append("ab", 2);
    EXPECT_EQ(content(f), "0123456789ab");
}

TEST(FilelistTest, AppendsOfHandlesBytesAndWords)
{
    kptest::logcapture log;
    fileref f;
    f.create_filelist(8);
    fileref empty, zero;
    zero.create_filemem(0);
    f.append_fileref(empty);
    f.append_fileref(zero);
    EXPECT_EQ(f.size(), 0u);

    fileref other;
    other.create_filemem_cstr("tail");
    f.append_fileref(other);
    f.append_byte('!');
    f.append_u32(0x01020304);
    f.append_cstr("end");
    uint32_t word = 0x01020304;
    EXPECT_EQ(content(f), std::string("tail!") + std::string((char *)&word, 4) + "end");

    // A list appended to itself is refused: the copy would read what it writes.
    f.append_fileref(f);
    EXPECT_EQ(f.size(), 12u);
    EXPECT_TRUE(log.has("filelist::append of a list to itself refused")) << log.all();

    fileref zeros;
    zeros.create_filezero(3);
    f.append_fileref(zeros);
    EXPECT_EQ(content(f).substr(12), std::string(3, '\0'));
}

TEST(FilelistTest, ConcurrentAppendsAreSerialised)
{
    fileref f;
    f.create_filelist(16, true);
    const int threads = 4, rounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&f, t] {
            char rec[8];
            memset(rec, 'a' + t, sizeof rec);
            for (int i = 0; i < rounds; i++) f.append(rec, sizeof rec);
        });
    // A reader takes the same lock while the list moves underneath.
    for (int i = 0; i < 200; i++) {
        ustring s;
        f.getdata(s);
    }
    for (auto &w : workers) w.join();
    std::string all = content(f);
    ASSERT_EQ(all.size(), (size_t)threads * rounds * 8);
    int counts[threads] = {};
    for (size_t i = 0; i < all.size(); i += 8) {
        ASSERT_EQ(all.substr(i, 8), std::string(8, all[i])) << "torn record at " << i;
        counts[all[i] - 'a']++;
    }
    for (int t = 0; t < threads; t++) EXPECT_EQ(counts[t], rounds);
}

TEST(FilememTest, ConstructorsAndDescriptions)
{
    fileref a, b, c, d, e, v;
    a.create_filemem_copy("bytes", 5);
    b.create_filemem_cstr("bytes");
    c.create_filemem_string(ustring("bytes"));
    d.create_filemem_clone(a);
    e.create_filemem_clone(fileref());
    EXPECT_EQ(content(a), "bytes");
    EXPECT_TRUE(a == b && b == c && c == d);
    EXPECT_NE(a.data(), d.data()); // a clone is a copy
    EXPECT_EQ(e.size(), 0u);
    EXPECT_TRUE(e->iszero());
    EXPECT_EQ(a->desc(), ustring("filemem(5)"));
    ustring label, colour;
    a->label(label);
    a->color(colour);
    EXPECT_EQ(label, ustring("mem 5"));
    EXPECT_EQ(colour, ustring("cyan"));

    // A memory file holds at most 2147483647 bytes.
    EXPECT_THROW(a.create_filemem(0x80000000u), std::bad_alloc);
    EXPECT_EQ(content(a), "bytes"); // the handle still holds the old object
    fileref q;
    q.create_filemem_quiet(0x80000000u);
    EXPECT_EQ(q.size(), 0u);

    char buffer[6] = "hello";
    v.create_filememview(buffer, 5);
    v->setslice(0, 1, "j");
    EXPECT_STREQ(buffer, "jello"); // a view writes into the caller's buffer
    EXPECT_EQ(v->desc(), ustring("filememview"));
    v->label(label);
    EXPECT_EQ(label, ustring("memview 5"));
}

TEST(FilememTest, ContentOperationsStayInsideTheBuffer)
{
    kptest::logcapture log;
    fileref f;
    f.create_filemem_cstr("abcdefgh");
    f->zeroslice(2, 3);
    EXPECT_EQ(content(f), std::string("ab\0\0\0fgh", 8));
    EXPECT_FALSE(f->iszero());
    EXPECT_EQ(f->inmemorylength(6), 2u);
    EXPECT_EQ(f->inmemorylength(8), 0u);
    EXPECT_EQ(f->inmemorylength(20), 0u);
    EXPECT_EQ(f.dataptr(1), f.data() + 1);
    f->zeroall();
    EXPECT_TRUE(f->iszero());

    // A range beyond the end is cut, logged, and what lies outside reads as zero.
    f->setdata("12345678");
    char out[8];
    memset(out, 'x', sizeof out);
    f->getslice(6, 8, out);
    EXPECT_EQ(std::string(out, 8), std::string("78\0\0\0\0\0\0", 8));
    f->setslice(6, 8, "ABCDEFGH");
    f->zeroslice(7, 100);
    EXPECT_EQ(content(f), std::string("123456A\0", 8));
    EXPECT_EQ(log.count("filembase::"), 3) << log.all();
    EXPECT_TRUE(log.has("filembase::getslice range offset=6 length=8 beyond size=8")) << log.all();
}

TEST(FilelistTest, ReaderAndWriterMoveTheirCursor)
{
    filewriter w(8);
    EXPECT_EQ(w.write("abcd", 4), 4);
    EXPECT_EQ(w.write_u32(7), 8);
    EXPECT_EQ(w.write_int32(-2), 12);
    EXPECT_EQ(w.write2("xy"), 14);
    EXPECT_EQ(w.write8("01234567"), 22);
    EXPECT_EQ(w.write18("abcdefghijklmnopqr"), 40);
    EXPECT_EQ(w.write4("WXYZ"), 44);
    EXPECT_EQ(w.file().size(), 44u);

    filereader r(w.file());
    char buf[18];
    r.read(buf, 4);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    EXPECT_EQ(r.read_u32(), 7u);
    EXPECT_EQ(r.read_int32(), -2);
    r.read2(buf);
    EXPECT_EQ(memcmp(buf, "xy", 2), 0);
    r.read8(buf);
    EXPECT_EQ(memcmp(buf, "01234567", 8), 0);
    r.read18(buf);
    EXPECT_EQ(memcmp(buf, "abcdefghijklmnopqr", 18), 0);
    EXPECT_EQ(r.remaining(), 4u);
    r.read4(buf);
    EXPECT_EQ(r.read_u32(), 0u); // past the end: zeros, the cursor still moves
    EXPECT_EQ(r.position(), 48);

    filereader nothing{fileref()};
    nothing.read(buf, 4);
    EXPECT_EQ(nothing.position(), 4);
    filewriter nowhere{fileref()};
    EXPECT_EQ(nowhere.write("ab", 2), 2);
}

} // namespace
