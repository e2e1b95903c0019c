// File slices and the zero file: class choice, forwarding to the parent,
// slices of slices, descriptions and the parent's lifetime.
#include "quillet/base/fileslice.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "quillet/base/ustring.h"
#include "quillet/base/filelist.h"
#include "quillet/base/filezero.h"
#include "quillet/base/lowhash.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

namespace {

std::string content(const fileref &f)
{
    ustring s;
    f.getdata(s);
    // Built from the length and not from the terminator, so zero bytes inside the content survive
    // the comparison.
    return std::string(s.c_str(), (size_t)s.length());
}

// A large file object that is not in memory: byte i is (i % 251), reached at
// 64-bit offsets. It records the slices announced to it and its end.
class bigfile : public filebase {
public:
    bigfile(uint64_t n, int *destroyed) : n(n), destroyed(destroyed) {}
    ~bigfile() override
    {
        if (destroyed) (*destroyed)++;
    }
    // 251 does not divide a power of two, so an offset that lost its upper half reads a different
    // byte: 2^32 leaves 123 when divided by 251.
    static unsigned char at(uint64_t i) { return (unsigned char)(i % 251); }
    ustring desc() const override { return "bigfile"; }
    // Cut to 32 bits: 6000000000 becomes 1705032704. The true length is in size64.
    uint32_t size() const override { return (uint32_t)n; }
    uint64_t size64() const override { return n; }
    // Together with the null data pointers this sends readers through the getslice calls instead
    // of a direct copy.
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    void setdata(const void *) override {}
    void getslice(uint32_t off, uint32_t len, void *dst) const override { getslice64(off, len, dst); }
    // Bytes are computed from the offset and no range is checked, so a slice that asked for the
    // wrong place would get plausible but different bytes.
    void getslice64(fileoffset off, uint32_t len, void *dst) const override
    {
        reads++;
        for (uint32_t i = 0; i < len; i++) ((unsigned char *)dst)[i] = at((uint64_t)off + i);
    }
    void setslice(uint32_t, uint32_t, const void *) override {}
    // Keeps offset and length in call order, which lets a test compare what a factory announced
    // with what it was asked for.
    void prepareslice(fileoffset off, fileoffset len) override { announced.emplace_back(off, len); }
    uint64_t n;
    int *destroyed;
    mutable int reads = 0;
    std::vector<std::pair<fileoffset, fileoffset>> announced;
};

// Compares the exact dynamic type, so an object of a derived class does not pass for its base. The
// handle must not be empty: typeid on a dereferenced null pointer throws.
bool isa(const fileref &f, const std::type_info &t)
{
    return typeid(*f.get()) == t;
}

TEST(FilesliceTest, FactoriesChooseTheClassByOffsetAndLength)
{
    int gone = 0;
    // The raw pointer is kept just to look at the recorded announcements. The handle on the next
    // line owns the object.
    bigfile *big = new bigfile(6000000000ULL, &gone);
    fileref parent(big);
    // The border lies at 2147483647: offsets and lengths below it get the 32-bit class, and from
    // there on a wider one is needed. The last case shows that the two are judged separately, as
    // their sum of 4294967292 is beyond the border but still fits 32 unsigned bits. A small length
    // at offset 3000000000 stays fileslice6464 when made by the 6464 factory.
    struct {
        int factory; // 64: create_fileslice64, 6464: create_fileslice6464
        fileoffset off, len;
        const std::type_info &type;
    } cases[] = {
        {64, 2147483646, 10, typeid(fileslice32)},    {64, 2147483647, 10, typeid(fileslice64)},
        {6464, 10, 2147483646, typeid(fileslice32)},  {6464, 10, 3000000000LL, typeid(fileslice6464)},
        {6464, 3000000000LL, 100, typeid(fileslice6464)}, {6464, 2147483646, 2147483646, typeid(fileslice32)},
    };
    for (auto &c : cases) {
        fileref s;
        if (c.factory == 64) s.create_fileslice64(parent, c.off, (uint32_t)c.len);
        else s.create_fileslice6464(parent, c.off, c.len);
        EXPECT_TRUE(isa(s, c.type)) << c.off << "+" << c.len << " " << s->desc().c_str();
        EXPECT_EQ(s->getoffset(), c.off);
        EXPECT_EQ(s.size64(), (uint64_t)c.len);
    }
    // One announcement per slice made so far. The count is asserted first because the next line
    // indexes the list.
    ASSERT_EQ(big->announced.size(), 6u);
    EXPECT_EQ(big->announced[1], std::make_pair((fileoffset)2147483647, (fileoffset)10));

    fileref s32;
    s32.create_fileslice32(parent, 5, 7);
    EXPECT_TRUE(isa(s32, typeid(fileslice32)));
}

TEST(FilesliceTest, WideSlicesCoverTheirBytesAtLargeOffsets)
{
    kptest::logcapture log;
    int gone = 0;
    fileref parent(new bigfile(6000000000ULL, &gone));
    fileref far;
    // 3000000000 fits an unsigned 32-bit number but not a signed one, so a signed 32-bit step on
    // the way would turn the offset negative.
    far.create_fileslice6464(parent, 3000000000LL, 100);
    std::string want(100, '\0');
    for (int i = 0; i < 100; i++) want[i] = (char)bigfile::at(3000000000ULL + i);
    EXPECT_EQ(content(far), want);
    EXPECT_EQ(far->hash(), lowhash_digest(want.data(), 100));
    EXPECT_FALSE(far->iszero()); // the parent's answer for a parent not in memory
    EXPECT_EQ(far->desc(), ustring("fileslice6464[bigfile,3000000000,100]"));
    EXPECT_EQ(far->getabsoffset(), 3000000000LL);
    EXPECT_FALSE(log.has("fileoffset problem")) << log.all();

    fileref long64;
    long64.create_fileslice6464(parent, 10, 3000000000LL);
    EXPECT_EQ(long64.size64(), 3000000000ULL);
    // This length still fits the unsigned 32-bit size, so both size calls agree, unlike those of
    // the parent.
    EXPECT_EQ(long64.size(), 3000000000u);
    fileref mid;
    mid.create_fileslice64(parent, 2500000000LL, 16);
    EXPECT_EQ(mid->desc(), ustring("fileslice64[bigfile,2500000000,16]"));
    unsigned char b[4];
    // The offset counts from the start of the slice: 2500000000 + 4 gives byte 2500000004 of the
    // parent.
    mid->getslice(4, 4, b);
    EXPECT_EQ(b[0], bigfile::at(2500000004ULL));
}

TEST(FilesliceTest, SlicesForwardToTheirParent)
{
    fileref mem;
    mem.create_filemem_cstr("0123456789abcdef");
    fileref s = mem.slice(4, 8); // "456789ab"
    EXPECT_TRUE(isa(s, typeid(fileslice32)));
    EXPECT_TRUE(s->isinmemory());
    EXPECT_EQ(s.data(), mem.data() + 4);
    EXPECT_EQ(s.dataptr(2), mem.data() + 6);
    EXPECT_EQ(s->desc(), ustring("fileslice32[offset=4,size=8, data=filemem(16)]"));
    ustring label, colour;
    s->label(label);
    s->color(colour);
    EXPECT_EQ(label, ustring("slice 8 4"));
    EXPECT_EQ(colour, ustring("yellow"));

    // Slice offset 1 is parent offset 5, so bytes 5 and 6 change.
    s->setslice(1, 2, "XY");
    EXPECT_EQ(content(mem), "01234XY789abcdef");
    s->zeroslice(0, 1);
    EXPECT_EQ(content(mem), std::string("0123\0XY789abcdef", 16));
    // setdata takes no length: it writes as many bytes as the slice has, so the source must supply
    // eight.
    s->setdata("ABCDEFGH");
    EXPECT_EQ(content(mem), "0123ABCDEFGHcdef");
    fileref src;
    src.create_filemem_cstr("zz");
    // The length comes from the source, two bytes, which land at 4 + 6 = 10 in the parent.
    s->setslice64(6, src);
    EXPECT_EQ(content(mem), "0123ABCDEFzzcdef");
    EXPECT_FALSE(s->iszero());
    // Clears the window and nothing else: the four bytes on either side of it stay, as the
    // comparison shows.
    s->zeroall();
    EXPECT_TRUE(s->iszero());
    EXPECT_EQ(content(mem), std::string("0123") + std::string(8, '\0') + "cdef");

    // A slice of a slice is a slice of the parent with the summed offset.
    mem->setdata("0123456789abcdef");
    // 4 + 2 = 6 in the parent. Keeping the sum rather than a chain means that reads pass through
    // one slice, however often slices are cut.
    fileref inner = s.slice(2, 3);
    fileref p;
    uint32_t off = 0;
    ASSERT_TRUE(inner->getsliceinfo(p, off));
    EXPECT_EQ(p.get(), mem.get());
    EXPECT_EQ(off, 6u);
    EXPECT_EQ(content(inner), "678");
    // A slice over the whole range is the same object, not a new one of equal content.
    EXPECT_EQ(s.slice(0, 8).get(), s.get());
    EXPECT_EQ(s.slice64(0, 8).get(), s.get());
    EXPECT_EQ(content(s.slice64(1, 2)), "56");
    EXPECT_EQ(inner->getabsoffset(), 6);

    // The object graph: the slice, a black edge, its parent.
    kptest::tempdir dir;
    FILE *graph = fopen(dir.file("g.dot").c_str(), "w");
    ASSERT_NE(graph, nullptr);
    inner.dot(graph);
    // Closing flushes the buffered text, which has to happen before the file is read back.
    fclose(graph);
    std::string dot;
    FILE *in = fopen(dir.file("g.dot").c_str(), "r");
    for (int c; (c = fgetc(in)) != EOF;) dot += (char)c;
    fclose(in);
    EXPECT_NE(dot.find("root -> G"), std::string::npos) << dot;
    // The label gives the size first and then the offset: 3 bytes at 6.
    EXPECT_NE(dot.find("[label=\"slice 3 6\",style=filled,color=yellow]"), std::string::npos) << dot;
    EXPECT_NE(dot.find("[label=\"mem 16\",style=filled,color=cyan]"), std::string::npos) << dot;
    EXPECT_NE(dot.find("[label=\"\", color=black]"), std::string::npos) << dot;

    // A copy of the bytes, not a window.
    fileref copied;
    copied.create_slicelist(mem, 2, 3);
    // Overwriting the source afterwards tells copy from window: a window would now show "xxx".
    mem->setdata("xxxxxxxxxxxxxxxx");
    EXPECT_EQ(content(copied), "234");
    EXPECT_TRUE(isa(copied, typeid(filelist)));
}

TEST(FilesliceTest, SlicesKeepTheirParentAlive)
{
    int gone = 0;
    fileref s;
    {
        fileref parent(new bigfile(100, &gone));
        s = parent.slice(10, 5);
        // A slice of a slice that ends with this block, to show that its release does not take the
        // parent away from s.
        fileref s2 = s.slice(1, 1);
    }
    // Both the handle and the inner slice are gone, so the reference held by s is what keeps the
    // parent.
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(content(s), std::string("\x0a\x0b\x0c\x0d\x0e", 5));
    s.release();
    EXPECT_EQ(gone, 1);

    // A slice holds exactly one reference on its parent, however it was made.
    {
        fileref parent;
        parent.create_filemem_copy("0123456789", 10);
        fileref a = parent.slice(2, 3), b = parent.slice64(4, 2), c = a.slice(1, 1);
        // One for the handle and one for each of the three slices. c was cut from a but counts on
        // the parent, at 2 + 1 = 3.
        EXPECT_EQ(parent->getrefcount(), 4);
        EXPECT_EQ(content(c), "3");
        fileref handed(parent);
        fileref d;
        // Moving gives the reference of handed to the slice, so the count rises once, for the copy
        // made above, and not a second time. Afterwards the five are parent, a, b, c and d.
        d.create_fileslice6464(std::move(handed), 5, 5);
        EXPECT_TRUE(handed.isnull());
        EXPECT_EQ(parent->getrefcount(), 5);
        EXPECT_EQ(content(d), "56789");
        a.release();
        b.release();
        c.release();
        d.release();
        EXPECT_EQ(parent->getrefcount(), 1);
    }

    // Over an empty parent there is nothing to show.
    fileref none;
    // The requested length of 10 is dropped to 0, since there are no bytes behind it, while the
    // 6464 slice below shows that the offset is kept.
    none.create_fileslice32(fileref(), 3, 10);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_NE(strstr(none->desc().c_str(), "<null>"), nullptr) << none->desc().c_str();
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_TRUE(none->iszero());
    // data gives null, but dataptr gives the common empty buffer, so a caller of dataptr still
    // gets a pointer it can hold.
    EXPECT_EQ(none.dataptr(0), filebase::emptybuffer());
    fileref none64;
    none64.create_fileslice6464(fileref(), 3000000000LL, 5);
    EXPECT_EQ(none64->desc(), ustring("fileslice6464[<null>,3000000000,0]"));
    EXPECT_EQ(none64->getabsoffset(), 3000000000LL);
}

TEST(FilesliceTest, ApplianceSliceKeepsItsReader)
{
    int gone = 0, readergone = 0;
    fileref parent(new bigfile(100, &gone)), reader(new bigfile(1, &readergone));
    uint32_t status = 157;
    {
        fileref s(new filezqrslice(parent, 10, 20, reader, &status, 3, 4));
        // From here on the slice alone keeps the reader, which must last until the block ends.
        reader.release();
        uint32_t got = 0;
        EXPECT_TRUE(static_cast<filezqrslice *>(s.get())->getstatus(got));
        EXPECT_EQ(got, 157u);
        int32_t a = 0, b = 0;
        EXPECT_TRUE(s->getreadinfo(a, b));
        EXPECT_EQ(a, 3);
        EXPECT_EQ(b, 4);
        EXPECT_EQ(content(s).size(), 20u);
        EXPECT_EQ(readergone, 0);
    }
    // The end of the block destroyed the slice, and its reference on the reader went with it.
    EXPECT_EQ(readergone, 1);
    fileref nostatus(new filezqrslice(parent, 0, 1, fileref(), nullptr, 0, 0));
    // A value set beforehand shows that a refused getstatus leaves the output untouched.
    uint32_t got = 9;
    EXPECT_FALSE(static_cast<filezqrslice *>(nostatus.get())->getstatus(got));
    EXPECT_EQ(got, 9u);
}

TEST(FilezeroTest, ReadsZerosAndDropsWrites)
{
    fileref z;
    z.create_filezero(50);
    EXPECT_EQ(z->desc(), ustring("filezero(50)"));
    ustring label, colour;
    z->label(label);
    z->color(colour);
    EXPECT_EQ(label, ustring("zero 50"));
    EXPECT_EQ(colour, ustring("green"));
    EXPECT_FALSE(z->isinmemory());
    EXPECT_EQ(z.data(), nullptr);
    EXPECT_TRUE(z->iszero() && z->isfilezero());
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // Offset 1000 is far past the 50 bytes, yet the whole buffer is filled: reads are not checked
    // against the size.
    z->getslice(1000, 8, buf);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
    z->setslice(0, 3, "abc");
    z->setdata("abc");
    EXPECT_EQ(content(z), std::string(50, '\0'));
    // There is no memory behind the object, so data is null, but dataptr still leads to a readable
    // zero.
    EXPECT_EQ(*z.dataptr(40), 0);

    // The range is not cut to the 50 bytes either. The result is a new zero file of the length
    // asked for, not a window with a parent.
    fileref part = z.slice(100, 10);
    EXPECT_TRUE(isa(part, typeid(filezero)));
    EXPECT_EQ(part.size(), 10u);
    // The hash must equal that of 50 real zero bytes, so a zero file and a memory file of the same
    // content have the same hash.
    EXPECT_EQ(z->hash(), lowhash_digest(std::string(50, '\0').data(), 50));
    fileref nothing;
    nothing.create_filezero(0);
    EXPECT_EQ(nothing->hash(), hashcode::emptyhash());

    // A source that is not in memory is copied in through a buffer.
    fileref target;
    target.create_filemem_cstr("abcdef");
    // The source has no data pointer, so a direct copy from it is impossible. Its three zeros
    // replace bytes 1 to 3, and "ef" stays.
    target->setslice64(1, z.slice(0, 3));
    EXPECT_EQ(content(target), std::string("a\0\0\0ef", 6));
}

} // namespace
