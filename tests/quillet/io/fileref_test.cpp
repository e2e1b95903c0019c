// The file handle and the behaviour the file-object base supplies: reference
// counting, comparison, dumps, XOR, stream forms and the base's refusals.
#include "quillet/base/fileref.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "quillet/base/ustring.h"
#include "quillet/base/filemem.h"
#include "quillet/base/lowhash.h"
#include "tests/quillet/logcapture.h"

namespace {

// Goes by the length and not by the terminator, so zero bytes inside the content survive. An empty
// handle gives an empty string.
std::string content(const fileref &f)
{
    ustring s;
    f.getdata(s);
    return std::string(s.c_str(), (size_t)s.length());
}

// A file object that is not in memory: its bytes are made on demand (byte i
// is "abcdefghij"[i % 10]) and writes land in a shadow copy. It counts its
// destruction.
class probe : public filebase {
public:
    probe(uint32_t n, int *destroyed) : shadow(n, '\0'), destroyed(destroyed)
    {
        // len is the size that the base reports for the object; the probe has to set it itself, in
        // step with the length of shadow.
        len = (int32_t)n;
        for (uint32_t i = 0; i < n; i++) shadow[i] = "abcdefghij"[i % 10];
    }
    ~probe() override
    {
        if (destroyed) (*destroyed)++;
    }
    ustring desc() const override { return "probe"; }
    // Being out of memory, with null data pointers, makes callers go through getdata, getslice and
    // their writing counterparts.
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    void getdata(void *dst) const override { memcpy(dst, shadow.data(), shadow.size()); }
    void setdata(const void *src) override { memcpy(shadow.data(), src, shadow.size()); }
    // There is no range check: off + n must stay within the size given to the constructor.
    void getslice(uint32_t off, uint32_t n, void *dst) const override { memcpy(dst, shadow.data() + off, n); }
    void setslice(uint32_t off, uint32_t n, const void *src) override { memcpy(shadow.data() + off, src, n); }
    std::string shadow;
    int *destroyed;
};

TEST(FilerefTest, HandlesShareOneReferenceEach)
{
    int destroyed = 0;
    probe *p = new probe(4, &destroyed);
    {
        fileref a(p);
        EXPECT_EQ(p->getrefcount(), 1);
        fileref b(a);
        EXPECT_EQ(p->getrefcount(), 2);
        b = a; // already the same object
        a = a;
        EXPECT_EQ(p->getrefcount(), 2);
        fileref c;
        // Only the first reset adds a reference, from 2 to 3; the second finds c already holding
        // p.
        c.reset(p);
        c.reset(p);
        EXPECT_EQ(p->getrefcount(), 3);
        c = fileref();
        EXPECT_EQ(p->getrefcount(), 2);
        fileref empty;
        empty.release(); // releasing an empty handle does nothing
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);

    // Two threads releasing one handle release the object once.
    for (int round = 0; round < 200; round++) {
        int gone = 0;
        fileref shared(new probe(1, &gone));
        std::atomic<bool> go{false};
        // Both threads spin on go so that their releases start as close together as possible. gone
        // can be a plain int, since one destruction is expected and the joins come before the
        // read.
        auto drop = [&] {
            while (!go) {
            }
            shared.release();
        };
        std::thread t1(drop), t2(drop);
        go = true;
        t1.join();
        t2.join();
        ASSERT_EQ(gone, 1);
    }
}

TEST(FilerefTest, EmptyHandlesGiveDefaults)
{
    fileref e;
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(e.size64(), 0u);
    EXPECT_EQ(e.data(), nullptr);
    // Callers get the shared empty buffer here, where data() gives null.
    EXPECT_EQ(e.dataptr(5), filebase::emptybuffer());
    EXPECT_TRUE(e.slice(0, 1).isnull());
    EXPECT_TRUE(e.slice64(0, 1).isnull());
    uint32_t status = 7;
    EXPECT_TRUE(e.slice64ex(0, 1, status).isnull());
    e.append("x", 1);
    e.append_byte(1);
    e.append_u32(1);
    e.append_cstr("x");
    e.append_fileref(e);
    e.xorat(0, "x", 1);
    e.setdata_at(0, e);
    // h starts as a real digest, so the check shows that hash clears it for an empty handle.
    hashcode h = lowhash_digest("x", 1);
    e.hash(h);
    EXPECT_TRUE(h.isnull());
    ustring out("old");
    e.getdata_at(0, 3, out);
    EXPECT_EQ(out.length(), 3); // resized; nothing copied into it
    e.dumpwords(0, 0);
    e.ensure_inmemory();
    e ^= e;
    EXPECT_TRUE(e.isnull());
}

TEST(FilerefTest, EqualityAndOrderCompareBytes)
{
    int gone = 0;
    fileref empty, zerolen, abc, abd, ab, sliceabc, probed, zeros, memzeros;
    zerolen.create_filemem(0);
    abc.create_filemem_cstr("abc");
    abd.create_filemem_cstr("abd");
    ab.create_filemem_cstr("ab");
    fileref wide;
    wide.create_filemem_cstr("xabcx");
    sliceabc = wide.slice(1, 3);
    probed.reset(new probe(3, &gone)); // "abc", not in memory
    zeros.create_filezero(4);
    memzeros.create_filemem(4);
    memzeros->zeroall();

    // Comparison goes by content and not by the kind of object. An empty handle equals a
    // zero-length object, a slice or a probe equals plain memory with the same bytes, and a prefix
    // sorts first, so "ab" is less than "abc". The table holds pointers so that it adds no
    // references.
    struct {
        const fileref *a, *b;
        bool equal, less;
    } cases[] = {
        {&empty, &empty, true, false},   {&empty, &zerolen, true, false}, {&zerolen, &abc, false, true},
        {&abc, &empty, false, false},    {&abc, &sliceabc, true, false},  {&abc, &probed, true, false},
        {&abc, &abd, false, true},       {&abd, &abc, false, false},      {&ab, &abc, false, true},
        {&abc, &ab, false, false},       {&zeros, &memzeros, true, false}, {&probed, &abd, false, true},
    };
    for (auto &c : cases) {
        EXPECT_EQ(*c.a == *c.b, c.equal) << content(*c.a) << " vs " << content(*c.b);
        EXPECT_EQ(*c.a < *c.b, c.less) << content(*c.a) << " vs " << content(*c.b);
    }
}

TEST(FilerefTest, SlicingTheWholeObjectGivesItBack)
{
    fileref f;
    f.create_filemem_cstr("0123456789");
    // A slice over the full range is the same object and not a new one around it; 9 of the 10
    // bytes already need a separate object.
    EXPECT_EQ(f.slice(0, 10).get(), f.get());
    EXPECT_EQ(f.slice64(0, 10).get(), f.get());
    EXPECT_NE(f.slice(0, 9).get(), f.get());
    EXPECT_EQ(content(f.slice(3, 4)), "3456");
    EXPECT_EQ(content(f.slice64(5, 5)), "56789");
}

TEST(FilerefTest, HandleCopiesRangesInAndOut)
{
    fileref f;
    f.create_filemem_cstr("0123456789");
    ustring part;
    f.getdata_at(2, 3, part);
    EXPECT_EQ(part, ustring("234"));
    EXPECT_TRUE(ustring(f) == ustring("0123456789"));

    fileref src;
    src.create_filemem_cstr("ab");
    f.setdata_at(4, src);
    EXPECT_EQ(content(f), "0123ab6789");
    int gone = 0;
    fileref notinmemory(new probe(3, &gone));
    f.setdata_at(0, notinmemory); // copied straight into f's memory
    EXPECT_EQ(content(f), "abc3ab6789");
    // 9 + 3 = 12 exceeds the size of 10, and the write is dropped whole: even byte 9 keeps its
    // value.
    f.setdata_at(9, notinmemory); // would run past the end: nothing written
    EXPECT_EQ(content(f), "abc3ab6789");
}

TEST(FilerefTest, XorCombinesOverTheShorterLength)
{
    kptest::logcapture log;
    fileref a, b;
    a.create_filemem_copy("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10);
    b.create_filemem_copy("\xff\xff\xff\xff\xff\xff", 6);
    a ^= b;
    EXPECT_EQ(content(a), std::string("\xfe\xfd\xfc\xfb\xfa\xf9\x07\x08\x09\x0a", 10));
    EXPECT_TRUE(log.has("fileref::operator^=, fbase size 10, src size 6")) << log.all();

    // A source that is not in memory is made resident first; a zero file
    // changes nothing; the source is left alone.
    int gone = 0;
    fileref p(new probe(12, &gone)), c;
    c.create_filemem_copy("AAAAAAAAAAAA", 12);
    c ^= p;
    std::string want(12, 'A');
    // The expected bytes follow the probe's pattern, which wraps after 10, so bytes 10 and 11 meet
    // 'a' and 'b' again.
    for (int i = 0; i < 12; i++) want[i] ^= "abcdefghij"[i % 10];
    EXPECT_EQ(content(c), want);
    EXPECT_FALSE(p->isinmemory());
    fileref z;
    z.create_filezero(12);
    c ^= z;
    EXPECT_EQ(content(c), want);

    // A target that is not in memory is replaced by an in-memory copy.
    fileref q(new probe(3, &gone));
    // q0 keeps the old object alive, so the test can see it unchanged after q has moved to its
    // copy. 'a' is 0x61, and 0x61 ^ 0xff is 0x9e.
    fileref q0 = q;
    q ^= b;
    EXPECT_TRUE(q->isinmemory());
    EXPECT_EQ(content(q), "\x9e\x9d\x9c");
    EXPECT_EQ(content(q0), "abc");

    // xorat is cut at the end of the content.
    fileref small;
    small.create_filemem_copy("\0\0", 2);
    // Only byte 1 lies inside the content, so one mask byte is used and two are ignored;
    // setdata_at, by contrast, drops a write that runs over.
    small.xorat(1, "\x0f\x0f\x0f", 3);
    EXPECT_EQ(content(small), std::string("\0\x0f", 2));
}

TEST(FilerefTest, StreamFormRoundTripsAnyContent)
{
    // Content that begins with digits must not run into the size.
    for (const char *text : {"", "7", "123abc", "a\nb\0c"}) {
        // strlen would stop at the zero byte inside the last text. strcmp stops there too, so it
        // matches that text by its first three characters, and the size is given as 5.
        size_t n = strcmp(text, "a\nb\0c") == 0 ? 5 : strlen(text);
        fileref f;
        f.create_filemem_copy(text, (uint32_t)n);
        std::stringstream io;
        // The form is the size, a newline and the raw bytes, so "123abc" becomes "6\n123abc" and
        // reading the size ends before the digits of the content.
        io << f;
        fileref back;
        io >> back;
        EXPECT_TRUE(bool(io)) << text;
        EXPECT_EQ(content(back), std::string(text, n));
    }
    std::stringstream empty;
    empty << fileref();
    EXPECT_EQ(empty.str(), "0\n");

    std::stringstream shortread("10\nabc");
    fileref got;
    shortread >> got;
    EXPECT_TRUE(shortread.fail());
    // The object takes the announced size of 10 and the 7 missing bytes are zero; the failed
    // stream is the sign that the content is incomplete.
    EXPECT_EQ(content(got), std::string("abc\0\0\0\0\0\0\0", 10));

    std::stringstream huge("99999999999\nabc");
    huge >> got;
    EXPECT_TRUE(huge.fail());
    // The announced size does not fit in 32 bits, so got loses its earlier 10 bytes and reports
    // length 0.
    EXPECT_EQ(got.size(), 0u);

    std::stringstream negative("-4\n");
    negative >> got;
    EXPECT_EQ(got.size(), 0u);
    EXPECT_NE(got.get(), nullptr);
}

TEST(FilerefTest, HexDumpsAndWords)
{
    kptest::logcapture log;
    fileref zeros;
    zeros.create_filemem(1000);
    zeros->zeroall();
    zeros->hexdump(true, "z");
    std::vector<std::string> lines = log.after("filebase::hexdump");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "filebase::hexdump (z) 1000 bytes");
    // A run of zeros is folded into one line, here the 80 bytes that are shown; the other 1000 -
    // 80 = 920 are reported as left out.
    EXPECT_EQ(log.after("{80 zeros}").size(), 1u) << log.all();
    EXPECT_TRUE(log.has("hexdump truncated with 920 bytes remaining")) << log.all();
    EXPECT_FALSE(log.has("{    0}")) << log.all();

    log.clear();
    fileref text;
    // The literal is split because a hex escape takes in as many hex digits as follow, and "abc"
    // would become part of \xff. The length is 14 + 2 + 3 = 19, which makes one full row of 16 and
    // a row of 3.
    text.create_filemem_copy("Hello, world!\n\x01\xff" "abc", 19);
    text->hexdump(false, "t");
    lines = log.after("{ ");
    ASSERT_EQ(lines.size(), 2u) << log.all();
    EXPECT_EQ(lines[0], "{    0}: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 0a 01 ff   Hello, world!...");
    // The 13 missing bytes are padded with 3 columns each, plus the gap of 2 spaces, so the text
    // column stays aligned.
    EXPECT_EQ(lines[1], "{   16}: 61 62 63 " + std::string(13 * 3 + 2, ' ') + "abc");
    EXPECT_FALSE(log.has("truncated")) << log.all();

    log.clear();
    fileref z;
    z.create_filezero(30);
    z->hexdump(true, "zero");
    EXPECT_TRUE(log.has("  filezero instance with 30 zeros")) << log.all();

    EXPECT_EQ(text->hexprefix(3), ustring("48.65.6c"));
    // 100 is cut to the 19 bytes there are: two digits each and a dot between neighbours, 19 * 3 -
    // 1 = 56.
    EXPECT_EQ(text->hexprefix(100).length(), 19 * 3 - 1);
    EXPECT_EQ(text->hexrange(2, 17), ustring("(2 from 17)62.63"));
    EXPECT_EQ(text->hexrange(5, 18), ustring("(1 from 18)63"));
    // An offset past the end is pulled back to the size, 19, and the count falls to 0.
    EXPECT_EQ(text->hexrange(5, 40), ustring("(0 from 19)"));

    log.clear();
    fileref words;
    uint32_t w[20];
    for (uint32_t i = 0; i < 20; i++) w[i] = i * 0x11;
    words.create_filemem_copy(w, sizeof w);
    words.append("x", 1); // a filemem does not grow: the append is refused
    words.dumpwords(0, 0);
    lines = log.after("0000 0011");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_EQ(lines[0], "0000 0011 0022 0033 0044 0055 0066 0077 0088 0099 00aa 00bb 00cc 00dd 00ee 00ff");
    EXPECT_EQ(log.after("0110 0121").size(), 1u) << log.all();

    log.clear();
    fileref tail;
    tail.create_filemem_copy("\x01\x00\x00\x00\x02\x03\x04", 7);
    tail.dumpwords(0, 0);
    EXPECT_EQ(log.after("0001 ").size(), 1u) << log.all();
    EXPECT_EQ(log.after("0001 ")[0], "0001 302" "4") << log.all(); // "%hx" 0x302 then "%hhx" 4
    log.clear();
    tail.dumpwords(1, 0); // from an odd offset: one word, then two bytes
    // The four bytes from offset 1 are 00 00 00 02, which read as 0x2000000 on a little-endian
    // machine; then 03 04 gives 0x403.
    EXPECT_EQ(log.after("2000000 403").size(), 1u) << log.all();
}

TEST(FilerefTest, BaseOperationsReportWhatAnObjectDoesNotDo)
{
    kptest::logcapture log;
    fileref f;
    f.create_filemem_cstr("abc");
    filebase *b = f.get();
    char buf[4];
    datarange range{0, 3};
    std::vector<fileextent> extents;
    fileoffset o = 5, l = 6;
    int32_t x = 1, y = 2;
    int64_t v = 9;

    EXPECT_EQ(b->readfile(3, 0, buf), -1);
    EXPECT_EQ(b->writefile(3, 0, buf), -1);
    EXPECT_EQ(b->writefilenext(f), -1);
    EXPECT_EQ(b->getdatarange(range), 0);
    EXPECT_TRUE(b->getchild(0).isnull());
    EXPECT_FALSE(b->inmemory(true, false, false, 77));
    EXPECT_FALSE(b->commit());
    // A refused call logs its own name with the object's description and size; inmemory adds the
    // length it was asked for, 77.
    for (const char *line :
         {"filebase::readfile error desc=filemem(3) size=3", "filebase::writefile error desc=filemem(3) size=3",
          "filebase::writefilenext error desc=filemem(3) size=3", "filebase::getdatarange error desc=filemem(3) size=3",
          "filebase::getchild error desc=filemem(3) size=3", "filebase::inmemory error desc=filemem(3) size=3 len=77",
          "filebase::commit error desc=filemem(3) size=3"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
    f.append_byte('x');
    EXPECT_TRUE(log.has("filebase::append buf error desc=filemem(3) size=3 length=1")) << log.all();
    f.append_fileref(f);
    EXPECT_TRUE(log.has("filebase::append fil error desc=filemem(3) size=3")) << log.all();

    // The quiet defaults.
    EXPECT_EQ(b->readfilenext(3, buf), 0);
    EXPECT_EQ(b->numchildren(), 0u);
    EXPECT_EQ(b->numpieces(), 1u);
    EXPECT_TRUE(b->piecesinmemory());
    EXPECT_EQ(b->gettotal(), fileoffset_zero);
    EXPECT_EQ(b->seek(10), fileoffset_invalid);
    EXPECT_FALSE(b->isseekable() || b->iswriter() || b->isclosed() || b->ishole() || b->isfilezero());
    EXPECT_FALSE(b->iserror(0) || b->isshareerror() || b->isresourceerror());
    EXPECT_EQ(b->beginmarker(o), 0);
    EXPECT_EQ(b->endmarker(o, l, nullptr), 0);
    EXPECT_EQ(b->getstats(1, &v, 1), 0);
    EXPECT_FALSE(b->writetrace(1, 2, f));
    EXPECT_FALSE(b->getextentmap(extents));
    EXPECT_EQ(b->getstat(1, v), 0);
    // This default answers true although it leaves its outputs as they were: x is still 1.
    EXPECT_TRUE(b->getreadinfo(x, y));
    EXPECT_EQ(x, 1);
    fileref parent;
    uint32_t off = 0;
    EXPECT_FALSE(b->getsliceinfo(parent, off));
    fileref nothing;
    nothing.create_filemem(0);
    EXPECT_EQ(nothing->numpieces(), 0u);

    log.clear();
    b->signalNtfsSourceToNonNtfsTarget(false);
    b->signalMacOSXSourceToNonMacOSXTarget(false);
    EXPECT_EQ(log.count("filebase::signal"), 0);
    b->signalNtfsSourceToNonNtfsTarget(true);
    b->signalMacOSXSourceToNonMacOSXTarget(true);
    EXPECT_TRUE(log.has("filebase::signalNtfsSourceToNonNtfsTarget=1"));
    EXPECT_TRUE(log.has("filebase::signalMacOSXSourceToNonMacOSXTarget=1"));
}

TEST(FilerefTest, ObjectsNotInMemoryWorkThroughTheirSlices)
{
    // The base's digest, zeroing, stream copies and residency go through
    // getslice and setslice in blocks of the engine's block size.
    int gone = 0;
    probe *p = new probe(25, &gone);
    fileref f(p);
    uint32_t oldblock = filebase::blocksize();
    EXPECT_EQ(oldblock, 16384u);
    // A block size of 7 cuts the 25 bytes into 7, 7, 7 and 4, so full blocks and a short last one
    // are both run through. The setting is static and is put back below, as later tests would see
    // it.
    filebase::setblocksize(7);
    EXPECT_EQ(f->hash(), lowhash_digest(p->shadow.data(), 25));
    EXPECT_EQ(f->inmemorylength(0), 0u);
    EXPECT_EQ(f.dataptr(3), filebase::emptybuffer());

    kptest::tempdir dir;
    std::string path = dir.file("copy");
    FILE *out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    f->writetostdio(out);
    fclose(out);
    FILE *in = fopen(path.c_str(), "r");
    fileref back;
    // readfromstdio is given no length, so the object must have its full size beforehand.
    back.create_filemem(25);
    back->readfromstdio(in);
    fclose(in);
    EXPECT_TRUE(back == f);
    EXPECT_TRUE(isreadablefile(path.c_str()));
    EXPECT_FALSE(isreadablefile(dir.file("missing").c_str()));

    f->zeroslice(3, 20);
    // 20 bytes from offset 3 end before offset 23; bytes 23 and 24 of the pattern are 'd' and 'e'
    // and stay.
    EXPECT_EQ(p->shadow, std::string("abc") + std::string(20, '\0') + "de");
    f->zeroall();
    EXPECT_EQ(p->shadow, std::string(25, '\0'));
    filebase::setblocksize(oldblock);

    fileref keep = f;
    f.ensure_inmemory();
    EXPECT_NE(f.get(), keep.get());
    EXPECT_TRUE(f->isinmemory());
    EXPECT_TRUE(f == keep);
}

TEST(FilerefTest, SmallHelpers)
{
    kptest::logcapture log;
    EXPECT_EQ(check_fileoffset(4294967295LL), 4294967295LL);
    EXPECT_FALSE(log.has("fileoffset problem"));
    // 4294967295 is the largest value that passes quietly; one more is logged but still returned
    // unchanged.
    EXPECT_EQ(check_fileoffset(4294967296LL), 4294967296LL);
    EXPECT_TRUE(log.has("fileoffset problem")) << log.all();

    fileoffset_division d = fileoffset_divide(-7, 2);
    // Division truncates toward zero, so the remainder takes the sign of the dividend: -3 * 2 + -1
    // = -7.
    EXPECT_EQ(d.quot, -3);
    EXPECT_EQ(d.rem, -1);
    EXPECT_EQ(int64_image(-9000000000LL), ustring("-9000000000"));

    // allzero and zerorun against a byte loop, at every alignment.
    auto naive = [](const unsigned char *p, uint32_t n, bool fromstart) {
        uint32_t k = 0;
        while (k < n && p[fromstart ? k : n - 1 - k] == 0) k++;
        return k;
    };
    // The alignment makes start the exact offset within an 8-byte word. The furthest byte used is
    // at 7 + 39 = 46, inside the 48.
    alignas(8) unsigned char buf[48];
    for (uint32_t start = 0; start < 8; start++)
        for (uint32_t n = 0; n <= 40; n++)
            for (int nonzero = -1; nonzero < (int)n; nonzero++) {
                // With nonzero at -1 the range stays all zero, which also covers n = 0; otherwise
                // a single 0x80 visits each position in turn.
                memset(buf, 0, sizeof buf);
                if (nonzero >= 0) buf[start + nonzero] = 0x80;
                const unsigned char *p = buf + start;
                ASSERT_EQ(allzero(p, n), nonzero < 0) << start << "/" << n << "/" << nonzero;
                ASSERT_EQ(zerorun(p, n, true), naive(p, n, true)) << start << "/" << n << "/" << nonzero;
                ASSERT_EQ(zerorun(p, n, false), naive(p, n, false)) << start << "/" << n << "/" << nonzero;
            }
}

} // namespace
