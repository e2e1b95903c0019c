// Tests of the QMSF stream format and generator: generated streams compared
// byte for byte with hand-built expected bytes, and the failure paths of the
// transport boundary.
#include "quillet/container/qmsf.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillet/base/platerror.h"
#include "quillet/base/ustring.h"
#include "quillet/base/xslots.h"
#include "quillet/base/filelist.h"
#include "quillet/base/filemem.h"
#include "quillet/options/uapp.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputcapture.h"
#include "tests/quillet/container/containertest.h"

using namespace qmsfformat;

namespace {

using kptest::reservingfile;
using kptest::seqfile;

// The value 0x1 selects generation. The parsing tests pass 0x2 instead, and the construction test
// expects both bits together, or neither, to be refused.
const uint64_t gen_flags = 0x1;

// Expected bytes, built by hand field by field.
struct expect {
    // Every builder below appends here and returns the object, so a case chains calls in stream
    // order and takes the string with a final .b.
    std::string b;
    // Emits the most significant byte first: the shifts run 24, 16, 8, 0, so 0x100 becomes 00 00
    // 01 00.
    expect &u32(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back((char)(v >> s));
        return *this;
    }
    // The high word goes first, so 4294967296 is written as the words 1 and 0.
    expect &u64(uint64_t v) { return u32((uint32_t)(v >> 32)).u32((uint32_t)v); }
    expect &raw(const std::string &s)
    {
        b += s;
        return *this;
    }
    // The count must not be negative, because the cast to size_t would turn it into a huge length.
    expect &zeros(int n)
    {
        b.append((size_t)n, '\0');
        return *this;
    }
    // Builds the 8-byte header form with a 32-bit length. The length covers the body without its
    // padding: "hello" is announced as 5 although 8 bytes follow. Sections with a 64-bit length
    // are spelled out with u32 and u64 in their cases.
    expect &hdr(uint32_t t, uint32_t len) { return u32(t).u32(len); }
    // A save-file header with a name of up to 4 bytes.
    expect &sfh(const std::string &name, uint64_t size, uint32_t magic = 0x4175804)
    {
        // These fixed fields take 40 bytes: three words, three 64-bit values and one more word.
        u32(1).u32(magic).u32(0).u64(0).u64(size).u64(0).u32(1);
        // The outer modulo turns a padding of 4 into 0: a one-letter name gets three zeros, a
        // four-letter name none. Any name of 1 to 4 letters therefore takes 4 bytes after its
        // length word.
        u32((uint32_t)name.size()).raw(name).zeros((int)((4 - name.size() % 4) % 4));
        // The closing 20 bytes bring the total to 40 + 4 + 4 + 20 = 68 for a name of 1 to 4
        // letters.
        return u32(0).u32(0).u32(0xA5A5).u32(1).raw("1").zeros(3);
    }
    // Twelve bytes that close each of the four marker bodies below. The begin markers pass 0 as
    // the third word, the end markers 12.
    expect &tag(uint32_t kind, uint32_t third) { return u32(0x6C1CBDC9).u32(kind).u32(third); }
    // The announced 20 is the 8-byte inode plus the 12-byte tag, so the marker occupies 28 bytes
    // with its header.
    expect &begindir(uint64_t ino) { return hdr(0x9B00, 20).u64(ino).tag(0x12964E19, 0); }
    // A second 64-bit value makes this body 8 + 8 + 12 = 28 bytes.
    expect &enddir(uint64_t ino) { return hdr(0x9C00, 28).u64(ino).u64(0).tag(0x12964E18, 12); }
    expect &beginfile(uint64_t ino) { return hdr(0x9D00, 20).u64(ino).tag(0x12964E17, 0); }
    // One word more than the directory's end marker: 8 + 8 + 4 + 12 = 32 bytes of body, 40 with
    // the header.
    expect &endfile(uint64_t ino) { return hdr(0x9E00, 32).u64(ino).u64(0).u32(0).tag(0x12964E16, 12); }
    // An element record section of the 5-byte record "RECxy".
    expect &record() { return hdr(0xA000, 5).raw("RECxy").zeros(3); }
    // Closes a save file with 12 bytes: a header of type 0 and length 0, then a checksum word that
    // is expected to be 0.
    expect &end() { return hdr(0, 0).u32(0); }
    // The 24 bytes that start a metadata body. A number of -1 converts to eight 0xFF bytes, which
    // is what an object without a number is expected to carry.
    expect &triple(uint64_t type, int64_t number) { return u64(1).u64(type).u64((uint64_t)number); }
};

using kptest::bytesof;
using kptest::contentof;

// The record is fixed to the bytes that expect::record() writes, so the two must change together.
// Metadata cases set metatype and metanumber on the returned element afterwards.
qmsf::genelement element(const char *name, bool isdir, uint64_t size, uint64_t inode)
{
    qmsf::genelement e;
    e.name = ustring(name);
    e.isdir = isdir;
    e.nominalsize = size;
    e.inode64 = inode;
    e.record = bytesof("RECxy");
    return e;
}


// An in-memory transport that fails once more than limit bytes are appended:
// by throwing (a standard exception or a full disk's system error), or by
// entering its error state and dropping the bytes.
class failingfile : public filelist {
public:
    enum mode { throwstd, throwsys, errorstate };
    // The limit applies to the total size of the file, not to a single append.
    failingfile(uint32_t limit, mode how) : filelist(0, true), limit(limit), how(how), broken(false) {}
    void append(const void *buf, uint32_t n) override
    {
        // In the errorstate mode the bytes vanish without a sign to the caller, who can learn of
        // the loss only through iserror().
        if (check(n)) filelist::append(buf, n);
    }
    void append(const fileref &src) override
    {
        if (check(src.size())) filelist::append(src);
    }
    bool iserror(uint32_t) const override { return broken; }

private:
    // Decides whether an append may go through. An append is taken whole or not at all, and one
    // that ends exactly at the limit still passes.
    bool check(uint32_t n)
    {
        // Once broken, the file refuses even an append that would fit, and it does so without
        // throwing a second time.
        if (broken) return false;
        if (size() + n <= limit) return true;
        // Set before the throws, so that iserror() also answers true after an exception and later
        // appends are dropped.
        broken = true;
        if (how == throwstd) throw std::runtime_error("appliance write failed");
        if (how == throwsys) throw unix_exception(ENOSPC);
        return false;
    }
    uint32_t limit;
    mode how;
    bool broken;
};


// The same, seekable: a seek past the end lands at the end.
class seekfile : public filemem {
public:
    explicit seekfile(const std::string &s) : filemem(s.data(), (uint32_t)s.size()), pos(0), seeks(0) {}
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        // Both reading and seeking keep pos at or below size(), so this unsigned subtraction
        // cannot wrap. At the end m is 0 and the read returns 0.
        uint32_t m = std::min<uint32_t>(n, size() - pos);
        getslice(pos, m, dst);
        pos += m;
        return (int32_t)m;
    }
    bool isseekable() const override { return true; }
    fileoffset seek(fileoffset position) override
    {
        // Counted so that a test can tell a skip done by seeking from one done by reading.
        seeks++;
        // The comparison is made at fileoffset width before narrowing to 32 bits, so a very large
        // offset lands at the end instead of wrapping to a small one.
        pos = (uint32_t)std::min<fileoffset>(position, size());
        return pos;
    }
    uint32_t pos;
    int seeks;
};

using kptest::outputcapture;

// The caller keeps its own handle beside the generator's, which is how the tests read back what
// was written.
fileref memtransport()
{
    return fileref(new reservingfile());
}

} // namespace

TEST(qmsf_format, save_file_header_of_a_one_letter_name_is_68_bytes)
{
    // Spelled out as plain bytes rather than through expect, so the header layout is checked
    // independently of the helper that the other tests rely on.
    const unsigned char fixture[68] = {
        0, 0, 0, 1,          0x04, 0x17, 0x58, 0x04, 0, 0, 0, 0,       // sf_more, sf_magic, sf_chksumtype
        0, 0, 0, 0, 0, 0, 0, 0,                                       // sr_id
        0, 0, 0, 0, 0, 0, 0, 5,                                       // sr_size
        0, 0, 0, 0, 0, 0, 0, 0,                                       // sr_savetime
        0, 0, 0, 1,                                                   // sr_appid
        0, 0, 0, 1,          'a', 0, 0, 0,                            // sr_filename
        0, 0, 0, 0,          0, 0, 0, 0,                              // fileid_len, fileid_val
        0, 0, 0xA5, 0xA5,                                             // sr_catype
        0, 0, 0, 1,          '1', 0, 0, 0,                            // sr_cattr
    };
    xdrbuf b;
    b.put_sfhead(make_sfhead(ustring("a"), 5, false));
    // Must be an ASSERT: the next line reads 68 bytes from the buffer and would run past its end
    // if the header were shorter.
    ASSERT_EQ(b.size(), 68u);
    EXPECT_EQ(std::string((const char *)b.data(), 68), std::string((const char *)fixture, 68));
}

// Tests both sides of the limit: 4294967295 still fits the 32-bit length, while one more byte
// changes the type to 0xAAAA0100 and the length field to 64 bits.
TEST(qmsf_format, section_header_widens_to_u64_only_for_large_types)
{
    struct {
        uint64_t length;
        uint32_t type;
        std::string bytes;
    } cases[] = {
        {4294967295ull, 0x100, expect().u32(0x100).u32(0xFFFFFFFF).b},
        {4294967296ull, 0xAAAA0100, expect().u32(0xAAAA0100).u64(4294967296ull).b},
        {0, 0x100, expect().u32(0x100).u32(0).b},
    };
    for (const auto &c : cases) {
        uint32_t t = datatype_for(c.length);
        EXPECT_EQ(t, c.type) << c.length;
        xdrbuf b;
        b.put_asdf_hdr(t, c.length);
        EXPECT_EQ(b.size(), asdf_hdrsize(t));
        EXPECT_EQ(std::string((const char *)b.data(), b.size()), c.bytes) << c.length;
    }
    // The boundary value itself counts as small: 4 + 4 bytes. Types above it take 4 + 8.
    EXPECT_EQ(asdf_hdrsize(0xAAAA0000), 8u);
    EXPECT_EQ(asdf_hdrsize(0xAAAA0001), 12u);
}

TEST(qmsf_format, reader_classification_of_section_types)
{
    // Data types count in their small form and in the large 0xAAAA form alike, so a reader has to
    // recognise both.
    for (uint32_t t : {0x100u, 0xAAAA0100u, 0x9100u, 0x9200u, 0x9300u, 0xAAAA1C00u, 0xAAAA9900u, 0xAAAA2C00u})
        EXPECT_TRUE(isdatatype(t)) << std::hex << t;
    // Type 0 ends a save file. Taking it for data would carry a reader past the end of the object.
    for (uint32_t t : {0u, 0x9B00u, 0x9F00u, 0xA000u, 0x8100u})
        EXPECT_FALSE(isdatatype(t)) << std::hex << t;
    EXPECT_TRUE(ismetatype(0x9F01));
    EXPECT_FALSE(ismetatype(0x9F03));
    EXPECT_TRUE(ismarker(0x9E00));
    EXPECT_FALSE(ismarker(0xA000));
    EXPECT_TRUE(isskippedtype(0x8100));
    EXPECT_TRUE(isskippedtype(0x9500));
    EXPECT_EQ(padding(5), 3u);
    EXPECT_EQ(padding(8), 0u);
}

TEST(qmsf_generator, generated_streams_match_hand_built_bytes)
{
    struct genops {
        const char *name;
        uint64_t flags;
        std::function<void(qmsf &)> run;
        std::string expected;
    };
    // One variable serves all cases because the lambdas capture it by reference. The offsets
    // stored in it are not checked here; objects_get_the_offsets_where_they_start does that.
    int64_t at = 0;
    const std::vector<genops> cases = {
        {"a file of five bytes", gen_flags,
         [&](qmsf &q) {
             auto f = element("a", false, 5, 7);
             // The three flags are ascend, meta and continue, in the order the trace message
             // prints them. With ascend false the call opens the object, and the same call with
             // ascend true closes it.
             q.gen(&f, 5, false, false, false, at);
             q.gen_data(0, 5, bytesof("hello"));
             q.gen(&f, 5, true, false, false, at);
         },
         expect().sfh("a", 5).beginfile(7).record().hdr(0x100, 5).raw("hello").zeros(3).endfile(7).end().b},
        {"a directory holding one empty file", gen_flags,
         [&](qmsf &q) {
             auto d = element("d", true, 4096, 2);
             auto f = element("e", false, 0, 3);
             q.gen(&d, 0, false, false, false, at);
             // Opening the child first ends the directory's save file, which is why the expected
             // bytes have an end() between the record of "d" and the header of "e".
             q.gen(&f, 0, false, false, false, at);
             q.gen(&f, 0, true, false, false, at);
             // The child has ended the directory's first save file, so closing the directory
             // writes a second one with the same name, holding the end marker and the record.
             q.gen(&d, 0, true, false, false, at);
         },
         expect()
             .sfh("d", 4096).begindir(2).record().end()
             .sfh("e", 0).beginfile(3).record().endfile(3).end()
             .sfh("d", 4096).enddir(2).record().end()
             .b},
        {"an empty directory", gen_flags,
         [&](qmsf &q) {
             auto d = element("dd", true, 0, 9);
             q.gen(&d, 0, false, false, false, at);
             q.gen(&d, 0, true, false, false, at);
         },
         expect().sfh("dd", 0).begindir(9).record().end().sfh("dd", 0).enddir(9).record().end().b},
        {"known total in two pieces is one section", gen_flags,
         [&](qmsf &q) {
             auto f = element("a", false, 10, 1);
             q.gen(&f, 10, false, false, false, at);
             q.gen_data(0, 10, bytesof("abcd"));
             // The first piece already announced all 10 bytes, so this one adds only its content.
             // The two padding bytes come once, after the tenth byte.
             q.gen_data(4, 10, bytesof("efghij"));
         },
         expect().sfh("a", 10).beginfile(1).record().hdr(0x100, 10).raw("abcdefghij").zeros(2).b},
        {"unknown total gives a section per piece", gen_flags,
         [&](qmsf &q) {
             auto f = element("a", false, 10, 1);
             q.gen(&f, -1, false, false, false, at);
             q.gen_data(0, -1, bytesof("abcd"));
             // With a total of -1 each piece is a section of its own, padded by itself: 4 bytes
             // need none, 6 bytes need 2.
             q.gen_data(4, -1, bytesof("efghij"));
         },
         expect().sfh("a", 10).beginfile(1).record().hdr(0x100, 4).raw("abcd").hdr(0x100, 6).raw("efghij").zeros(2).b},
        {"metadata object inside an opened directory", gen_flags,
         [&](qmsf &q) {
             auto d = element("d", true, 0, 2);
             q.gen(&d, 0, false, false, false, at);
             auto m = element("m", false, 3, 0);
             m.metatype = 2;
             m.metanumber = 5;
             q.gen(&m, 3, false, true, false, at);
             EXPECT_EQ(q.getstate(), 3u);
             // Inside a metadata object the bytes follow the triple directly and no data header is
             // written, even with a total of -1. The object's own header announced 24 + 3 = 27.
             q.gen_data(0, -1, bytesof("xyz"));
             q.gen(&m, 3, true, true, false, at);
             // The metadata object lies inside the directory's save file without ending it, so
             // that save file is still open here and has to be ended explicitly.
             EXPECT_TRUE(q.endsavefile());
         },
         expect()
             .sfh("d", 0).begindir(2).record()
             .hdr(0x9F00, 27).triple(2, 5).raw("xyz").zeros(1)
             .hdr(0x9F02, 24).triple(2, 5)
             .end()
             .b},
        {"file continued after a metadata object opens a new data section", gen_flags,
         [&](qmsf &q) {
             auto f = element("a", false, 6, 4);
             q.gen(&f, -1, false, false, false, at);
             q.gen_data(0, -1, bytesof("abcd"));
             auto m = element("m", false, 2, 0);
             m.metatype = 1; // "error" names no type for the triple
             // With the continue flag set the section type is 0x9F01, where the case above gets
             // 0x9F00. The length is 24 + 2 = 26.
             q.gen(&m, 2, false, true, true, at);
             q.gen_data(0, -1, bytesof("zz"));
             q.gen(&m, 2, true, true, false, at);
             // Returning to the file writes nothing by itself. It only changes the state, so that
             // the next data starts a new section instead of a new save file.
             q.gen(&f, -1, false, false, true, at);
             EXPECT_EQ(q.getstate(), 5u);
             q.gen_data(4, -1, bytesof("ef"));
         },
         expect()
             .sfh("a", 6).beginfile(4).record()
             .hdr(0x100, 4).raw("abcd")
             .hdr(0x9F01, 26).triple(0, -1).raw("zz").zeros(2)
             .hdr(0x9F02, 24).triple(0, -1)
             .hdr(0x100, 2).raw("ef").zeros(2)
             .b},
        {"a reserved range of length 0 is a bare header", gen_flags,
         [&](qmsf &q) {
             auto f = element("a", false, 0, 1);
             q.gen(&f, 0, false, false, false, at);
             // Starts out non-null, so the check below proves that the call clears the handle and
             // does not merely leave it alone.
             fileref out = bytesof("stale");
             q.reserveasdfdata(out, 0, 0);
             EXPECT_TRUE(out.isnull());
         },
         expect().sfh("a", 0).beginfile(1).record().hdr(0x100, 0).b},
        {"a closed empty container holds only the terminator", gen_flags, [&](qmsf &q) { q.terminate(); },
         expect().u32(0).b},
        {"a total above 32 bits takes the large data header", gen_flags,
         [&](qmsf &q) {
             auto f = element("a", false, 4294967296ull, 1);
             q.gen(&f, -1, false, false, false, at);
             // Only 2 of the 4294967296 announced bytes are delivered. The section is still open,
             // so no padding is expected after them.
             q.gen_data(0, 4294967296ll, bytesof("ab"));
         },
         expect().sfh("a", 4294967296ull).beginfile(1).record().u32(0xAAAA0100).u64(4294967296ull).raw("ab").b},
        {"full-path form writes paths and the third magic, no markers", gen_flags | 0x1000,
         [&](qmsf &q) {
             auto d = element("x", true, 0, 1);
             // The expected name is "/x/": in this form the path replaces the element name and a
             // directory gains a trailing slash.
             d.pathimage = ustring("/x");
             q.gen(&d, 0, false, false, false, at);
         },
         expect().sfh("/x/", 0, 0x3175803).b},
    };
    for (const genops &c : cases) {
        fileref t = memtransport();
        qmsf q(t, c.flags, 2, false);
        ASSERT_FALSE(q.isfailed()) << c.name;
        c.run(q);
        EXPECT_EQ(contentof(t), c.expected) << c.name;
        // The generator's own count has to agree with the bytes that arrived, since object
        // positions are taken from it.
        EXPECT_EQ(q.getstreamoffset(), (int64_t)c.expected.size()) << c.name;
        EXPECT_FALSE(q.streamerror()) << c.name;
    }
}

TEST(qmsf_generator, five_byte_file_occupies_the_documented_sizes)
{
    fileref t = memtransport();
    qmsf q(t, gen_flags, 2, false);
    auto f = element("a", false, 5, 7);
    int64_t at = -1;
    q.gen(&f, 5, false, false, false, at);
    q.gen_data(0, 5, bytesof("hello"));
    q.gen(&f, 5, true, false, false, at);
    const int r = 5;
    // In stream order: header 68, begin marker 28, record 16, data header 8, data 5 rounded up to
    // 8, end marker 40, terminator 12, which makes 180.
    EXPECT_EQ((int)t.size(), 68 + 28 + 8 + (r + 3) / 4 * 4 + 16 + 40 + 12);
    EXPECT_EQ(q.getstate(), 8u);
}

TEST(qmsf_generator, objects_get_the_offsets_where_they_start)
{
    fileref t = memtransport();
    qmsf q(t, gen_flags, 2, false);
    auto d = element("d", true, 0, 2);
    auto f = element("f", false, 1, 3);
    int64_t dirat = -1, fileat = -1, closeat = -1, enddirat = -1;
    q.gen(&d, 0, false, false, false, dirat);
    EXPECT_EQ(q.getstate(), 2u);
    q.gen(&f, 1, false, false, false, fileat);
    q.gen_data(0, 1, bytesof("z"));
    q.gen(&f, 1, true, false, false, closeat);
    q.gen(&d, 0, true, false, false, enddirat);
    EXPECT_EQ(q.getstate(), 10u);
    // The opened directory takes 68 + 28 + 16 = 112 bytes. The 12-byte terminator is written
    // before the file starts and counts towards the directory, so the file is at 124.
    const int64_t dirhead = 68 + 28 + 16 + 12;
    EXPECT_EQ(dirat, 0);
    EXPECT_EQ(fileat, dirhead);
    // The last 12 here are not a terminator but the data section: an 8-byte header, one byte and 3
    // of padding. The end marker therefore starts at 248.
    EXPECT_EQ(closeat, dirhead + 68 + 28 + 16 + 12);
    EXPECT_EQ(enddirat, closeat + 40 + 12);
}

TEST(qmsf_generator, endsavefile_only_ends_an_open_directory)
{
    fileref t = memtransport();
    qmsf q(t, gen_flags, 2, false);
    auto f = element("a", false, 0, 1);
    int64_t at;
    q.gen(&f, 0, false, false, false, at);
    uint32_t before = t.size();
    // For a file the call is refused, and the unchanged size shows that nothing was written before
    // the refusal.
    EXPECT_FALSE(q.endsavefile());
    EXPECT_EQ(t.size(), before);
}

TEST(qmsf_generator, reserved_range_is_filled_through_the_slice)
{
    fileref t = memtransport();
    qmsf q(t, gen_flags, 2, false);
    auto f = element("a", false, 6, 1);
    int64_t at;
    q.gen(&f, 6, false, false, false, at);
    fileref region;
    ASSERT_TRUE(q.reserveasdfdata(region, 6, 6));
    ASSERT_EQ(region.size(), 6u);
    // The object is closed before its data exists. This works because the reservation has already
    // put the 6 bytes and their padding into the stream.
    q.gen(&f, 6, true, false, false, at);
    // The slice shares its bytes with the transport, so filling it now changes the stream in
    // place, between the header and the end marker written earlier.
    region.setdata_at(0, bytesof("filled"));
    EXPECT_EQ(contentof(t),
              expect().sfh("a", 6).beginfile(1).record().hdr(0x100, 6).raw("filled").zeros(2).endfile(1).end().b);
}

TEST(qmsf_generator, construction_refuses_inconsistent_flags_and_broken_transports)
{
    EXPECT_TRUE(qmsf(memtransport(), 0x3, 2, false).isfailed());
    EXPECT_TRUE(qmsf(memtransport(), 0x0, 2, false).isfailed());
    EXPECT_FALSE(qmsf(0x1, 2, false).isfailed());
    EXPECT_TRUE(qmsf(0x0, 2, false).isfailed());

    fileref broken(new failingfile(0, failingfile::errorstate));
    // With a limit of 0 this single byte puts the file into its error state before the generator
    // is built on it.
    broken.append("x", 1);
    qmsf q(broken, gen_flags, 2, false);
    EXPECT_TRUE(q.isfailed());
    // A failed stream writes nothing and leaves the report to the container.
    auto f = element("a", false, 0, 1);
    int64_t at = -1;
    // The result is true although nothing is written. This differs from a stream that breaks
    // during generation, where gen returns false.
    EXPECT_TRUE(q.gen(&f, 0, false, false, false, at));
    EXPECT_EQ(q.getstreamoffset(), 0);
}

TEST(qmsf_generator, body_append_failure_is_reported_and_sticky)
{
    // The transport fails inside the begin-file marker's body, after its
    // header went through: gen must not report success.
    const struct {
        failingfile::mode how;
        const char *cause;
    } cases[] = {{failingfile::throwstd, "appliance write failed"},
                 {failingfile::throwsys, strerror(ENOSPC)},
                 {failingfile::errorstate, "the transport reports an error"}};
    for (const auto &c : cases) {
        const int throws = (int)c.how;
        kptest::logcapture log;
        // The save-file header takes 68 bytes and the marker header 8, which leaves room for 4
        // bytes of a 20-byte body. The body is refused whole, so 76 bytes stay.
        fileref t(new failingfile(68 + 8 + 4, c.how));
        qmsf q(t, gen_flags, 2, false);
        auto f = element("a", false, 5, 7);
        int64_t at = -1;
        EXPECT_FALSE(q.gen(&f, 5, false, false, false, at)) << throws;
        EXPECT_TRUE(q.streamerror());
        EXPECT_TRUE(log.has("qmsf::append stream error")) << throws;
        EXPECT_TRUE(log.has(c.cause)) << throws;
        uint32_t kept = t.size();
        EXPECT_EQ(kept, 68u + 8u);
        // Nothing further reaches the transport, and every result says so.
        EXPECT_FALSE(q.gen_data(0, 5, bytesof("hello")));
        EXPECT_FALSE(q.append(bytesof("abcd")));
        int64_t objat = -1;
        EXPECT_FALSE(q.appendobj(bytesof("abcd"), objat));
        // Returns nothing to check, so the unchanged size below is the proof that even the
        // terminator is held back.
        q.terminate();
        EXPECT_EQ(t.size(), kept);
        // The cause is logged at the first failure only; the refused calls after it add no further
        // message.
        EXPECT_EQ(log.count("qmsf::append stream error"), 1);
    }
}

TEST(qmsf_generator, data_beyond_the_announced_length_breaks_the_stream)
{
    kptest::logcapture log;
    fileref t = memtransport();
    qmsf q(t, gen_flags, 2, false);
    auto f = element("a", false, 4, 1);
    int64_t at;
    q.gen(&f, 4, false, false, false, at);
    EXPECT_TRUE(q.gen_data(0, 4, bytesof("ab")));
    // Two of the four announced bytes are already written, so three more would exceed the length
    // in the header, which can no longer be changed. The whole piece is refused.
    EXPECT_FALSE(q.gen_data(2, 4, bytesof("cde")));
    EXPECT_TRUE(q.streamerror());
    EXPECT_TRUE(log.has("qmsf::gen_data 3 bytes given, only 2 announced"));
}

TEST(qmsf_generator, metadata_end_section_can_be_switched_off)
{
    // The slots are global, so the old value has to be put back. The checks in between are
    // EXPECTs, which let the test go on to the restoring line after a failure.
    int32_t saved = xslots[13];
    xslots[13] |= 0x2000000;
    fileref t = memtransport();
    qmsf q(t, gen_flags, 2, false);
    auto m = element("m", false, 0, 0);
    int64_t at = -1;
    EXPECT_TRUE(q.gen(&m, 0, true, true, false, at));
    EXPECT_EQ(t.size(), 0u);
    // The section kind is still recorded although no bytes are written for it.
    EXPECT_EQ(q.getmetasect(), asdf_metaend);
    xslots[13] = saved;
}

TEST(qmsf_format, reader_walks_a_generated_stream_back)
{
    fileref t = memtransport();
    {
        qmsf q(t, gen_flags, 2, false);
        auto d = element("dir", true, 0, 2);
        auto f = element("file5", false, 5, 3);
        int64_t at;
        q.gen(&d, 0, false, false, false, at);
        q.gen(&f, 5, false, false, false, at);
        q.gen_data(0, 5, bytesof("hello"));
        q.gen(&f, 5, true, false, false, at);
        q.gen(&d, 0, true, false, false, at);
        // Writes the single zero word that the loop below reads as a header with sf_more 0, which
        // is its normal way out.
        q.terminate();
    }
    // Reads from a copy of the content through a sequential file, so the walk cannot rely on
    // seeking.
    xdrreader r(fileref(new seqfile(contentof(t))));
    struct sf {
        std::string name;
        uint64_t size;
        std::vector<uint32_t> types;
    };
    std::vector<sf> got;
    std::string data;
    sfhead h;
    while (r.get_sfhead(h) && h.sf_more) {
        EXPECT_EQ(h.sf_magic, sf_magic4);
        EXPECT_EQ(h.sf_saverec.sr_catype, 0xA5A5u);
        EXPECT_EQ(std::string(h.sf_saverec.sr_cattr.c_str()), "1");
        sf one{h.sf_saverec.sr_filename.c_str(), h.sf_saverec.sr_size, {}};
        asdf_hdr a;
        // Save files are read exactly when every header length is true.
        ASSERT_TRUE(r.get_asdf_hdr(a));
        while (a.typevers != ASDF_END) {
            one.types.push_back(a.typevers);
            if (a.typevers == asdf_data) {
                std::string body(a.length, '\0');
                ASSERT_TRUE(r.readn(body.data(), (uint32_t)a.length));
                data += body;
                // Skipped apart from the body, so that the padding does not end up in the
                // collected data. The next header starts only after it.
                ASSERT_TRUE(r.skip(padding((int64_t)a.length)));
            } else {
                ASSERT_TRUE(r.skip(a.length + padding((int64_t)a.length)));
            }
            ASSERT_TRUE(r.get_asdf_hdr(a));
        }
        EXPECT_EQ(a.length, 0u);
        uint32_t checksum;
        // The checksum word follows the end header and is not covered by its length. Left unread,
        // it would be taken for the start of the next save file.
        ASSERT_TRUE(r.get_u32(checksum));
        got.push_back(one);
    }
    EXPECT_FALSE(h.sf_more);
    // Proves that the walk used every byte. A wrong length in any header would have shifted the
    // reading position.
    EXPECT_EQ(r.consumed(), (int64_t)t.size());
    // Two objects give three save files, since the directory has one for its opening and another
    // for its closing.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "dir");
    EXPECT_EQ(got[0].types, (std::vector<uint32_t>{asdf_begindir, asdf_record}));
    EXPECT_EQ(got[1].name, "file5");
    EXPECT_EQ(got[1].size, 5u);
    EXPECT_EQ(got[1].types, (std::vector<uint32_t>{asdf_beginfile, asdf_record, asdf_data, asdf_endfile}));
    EXPECT_EQ(got[2].types, (std::vector<uint32_t>{asdf_enddir, asdf_record}));
    EXPECT_EQ(data, "hello");
}

TEST(qmsf_format, reader_fails_on_a_truncated_header)
{
    std::string whole = expect().sfh("name", 9).b;
    // The cuts fall inside the first word, between two fields (20 = 4 + 4 + 4 + 8), and before the
    // last padding byte. The last one shows that padding must be present too.
    for (size_t cut : {size_t(2), size_t(20), whole.size() - 1}) {
        xdrreader r(fileref(new seqfile(whole.substr(0, cut))));
        sfhead h;
        EXPECT_FALSE(r.get_sfhead(h)) << cut;
    }
    // The large type promises a 64-bit length, but only its upper 4 bytes are there.
    xdrreader big(fileref(new seqfile(expect().u32(0xAAAA0100).u32(1).b)));
    asdf_hdr a;
    EXPECT_FALSE(big.get_asdf_hdr(a));
    // A count far beyond the stream fails at the stream's end.
    xdrreader huge(fileref(new seqfile(expect().u32(0x7FFFFFF0).raw("abc").b)));
    ustring s;
    EXPECT_FALSE(huge.get_opaque(s));
}

TEST(qmsf_generator, tracing_names_each_step)
{
    int32_t saved = xslots[11];
    xslots[11] |= 0x800000 | 0x1000000;
    kptest::logcapture log;
    {
        fileref t = memtransport();
        qmsf q(t, gen_flags, 2, false);
        auto f = element("traced", false, 3, 1);
        int64_t at;
        q.gen(&f, 3, false, false, false, at);
        q.gen_data(0, -1, bytesof("abc"));
        fileref region;
        q.reserveasdfdata(region, 0, 0);
        q.gen(&f, 3, true, false, false, at);
    }
    // Restored before the checks, as the messages have already been captured.
    xslots[11] = saved;
    EXPECT_TRUE(log.has("qmsf::gen(traced, 3) ascend 0, meta 0, continue 0, state 1"));
    // The type is printed in decimal: 40192 is 0x9D00, the begin-file marker.
    EXPECT_TRUE(log.has("qmsf::gen_asdfhdr typevers=40192, len=20"));
    EXPECT_TRUE(log.has("qmsf::gen_data new asdfhdr data section size = 3"));
    EXPECT_TRUE(log.has("qmsf::gen_data(0, -1, 3, 3), state 6"));
    EXPECT_TRUE(log.has("qmsf::reserveasdfdata(0, 0), state 6"));
    EXPECT_TRUE(log.has("qmsf::gen_endsavefile(8), state 8"));
}

TEST(qmsf_parse_sections, skip_to_end_passes_unknown_sections_and_the_checksum)
{
    const std::string stream =
        expect().hdr(0x8100, 5).raw("skip!").zeros(3).hdr(0x9500, 0).end().hdr(0xDEAD, 0).b;
    for (bool canseek : {false, true}) {
        outputcapture out;
        // The casts are needed because the two arms of the conditional have unrelated pointer
        // types.
        fileref t(canseek ? (filebase *)new seekfile(stream) : (filebase *)new seqfile(stream));
        qmsf q(t, 0x2, 2, false);
        // Passes 16 bytes of the first section, the 8-byte empty one and the 12-byte end, which is
        // 36 of the 44 bytes in the stream.
        q.skip_to_end();
        // The checksum word is consumed, the word after it is not.
        EXPECT_EQ(q.getstreamoffset(), (int64_t)stream.size() - 8) << canseek;
        if (canseek) {
            // Seeking is required where the transport allows it; the cast is valid only in this
            // branch.
            EXPECT_GE(((seekfile *)t.get())->seeks, 1);
        }
        // The reported offset is that of the body, just after the 8-byte header.
        EXPECT_TRUE(out.has("2 Skipping asdf section 0x8100, size 5, offset 8"));
        uint32_t ty;
        int64_t len;
        EXPECT_TRUE(q.readhdr(ty, len));
        EXPECT_EQ(ty, 0xDEADu);
    }
}

TEST(qmsf_parse_sections, skip_to_end_stops_before_an_end_file_marker)
{
    const std::string stream = expect().hdr(0x100, 2).raw("ab").zeros(2).endfile(1).end().b;
    fileref t(new seqfile(stream));
    qmsf q(t, 0x2, 2, false);
    q.skip_to_end();
    // The data section takes 8 + 4 bytes. The last 8 are the marker's header, which had to be read
    // to be recognised and is then kept for nexthdr.
    EXPECT_EQ(q.getstreamoffset(), 8 + 4 + 8);
    uint32_t ty;
    int64_t len;
    ASSERT_TRUE(q.nexthdr(ty, len));
    EXPECT_EQ(ty, asdf_endfile);
    EXPECT_EQ(len, 32);
}

TEST(qmsf_parse_sections, skip_section_reports_mismatch_and_short_body)
{
    struct {
        std::string stream;
        uint32_t expected;
        bool ok;
        const char *warning;
    } cases[] = {
        {expect().hdr(0x9B00, 20).zeros(20).b, 0x9B00, true, nullptr},
        {expect().hdr(0x9C00, 28).zeros(28).b, 0x9B00, true,
         "Skipping ASDF section type (0x9c00) doesn't match expected type (0x9b00)"},
        {expect().hdr(0xA000, 9).zeros(9).b, 0xA000, false, "Unable to skip ASDF data for section type (0xa000)"},
        {expect().u32(0xA000).b, 0xA000, false, nullptr},
    };
    for (const auto &c : cases) {
        outputcapture out;
        qmsf q(fileref(new seqfile(c.stream)), 0x2, 2, false);
        // A type other than the expected one only warns: the section is skipped and the result
        // stays true. Failure means missing bytes, and padding counts: a 9-byte body without its 3
        // padding bytes fails. A cut-off header fails without a warning from the table.
        EXPECT_EQ(q.skip_section(c.expected), c.ok) << c.stream.size();
        if (c.warning != nullptr) {
            EXPECT_TRUE(out.has(std::string("2 ") + c.warning)) << c.warning;
        }
    }
}

TEST(qmsf_parse_sections, peek_keeps_the_header_for_next)
{
    qmsf q(fileref(new seqfile(expect().hdr(0xAAAA0100, 0).u32(0).hdr(0x100, 1).b)), 0x2, 2, false);
    uint32_t ty;
    int64_t len;
    ASSERT_TRUE(q.peekhdr(ty, len));
    // The second peek must return the same header without reading on, so the offset stays at 12,
    // the size of one large header.
    ASSERT_TRUE(q.peekhdr(ty, len));
    EXPECT_EQ(q.getstreamoffset(), 12);
    ASSERT_TRUE(q.nexthdr(ty, len));
    EXPECT_EQ(ty, asdf_largedata);
    ASSERT_TRUE(q.nexthdr(ty, len));
    EXPECT_EQ(ty, asdf_data);
    EXPECT_EQ(len, 1);
    // The kept header has been handed out and the stream is at its end, so nothing is left to
    // return.
    EXPECT_FALSE(q.nexthdr(ty, len));
}

TEST(qmsf_parse_sections, seek_only_in_parse_direction_on_a_seekable_stream)
{
    const std::string stream(40, 'x');
    qmsf gen(fileref(new seekfile(stream)), 0x1, 2, false);
    EXPECT_EQ(gen.seek(8, 0), -1);
    qmsf seq(fileref(new seqfile(stream)), 0x2, 2, false);
    EXPECT_EQ(seq.seek(8, 0), -1);

    qmsf q(fileref(new seekfile(stream)), 0x2, 2, false);
    EXPECT_EQ(q.seek(8, 0), 8);
    EXPECT_EQ(q.getstate(), 8u);
    // The second argument works like the whence of lseek: 0 counts from the start, 1 from the
    // current position, so 8 + 4 gives 12.
    EXPECT_EQ(q.seek(4, 1), 12);
    EXPECT_EQ(q.getstreamoffset(), 12);
    // Counting from the end is refused, and so is the next call, whose target would be 12 - 20 =
    // -8.
    EXPECT_EQ(q.seek(0, 2), -1);
    EXPECT_EQ(q.seek(-20, 1), -1);
}

TEST(qmsf_parse_sections, closing_reports_the_cache_counters_only_with_a_seekable_cache)
{
    outputcapture out;
    { qmsf q(fileref(new seqfile("")), 0x2, 2, true); }
    { qmsf q(fileref(new seekfile("")), 0x2, 2, false); }
    // The report is written when the container is destroyed, hence the inner scopes. A cache
    // without seeking, or seeking without a cache, stays silent.
    EXPECT_FALSE(out.has("Closing container"));
    { qmsf q(fileref(new seekfile("")), 0x2, 2, true); }
    EXPECT_TRUE(out.has("3 Closing container: opened 0 file(s) (0 cache hit(s), saving 0 bytes read) and seeked 0 "
                        "time(s) (0 cache hit(s))"));
}

// A pipe-like transport that has committed its data up to a set offset.
class tailfile : public kptest::reservingfile {
public:
    // Zero stands for nothing committed yet, for which the test expects 0 pending bytes rather
    // than the whole stream.
    fileoffset tail = 0;
    fileoffset tailoffset() const override { return tail; }
};

TEST(qmsf_generator, reserved_bytes_pending_counts_beyond_the_committed_tail)
{
    kptest::logcapture log;
    kptest::slotbits tracing(11, 0x800000);
    // The raw pointer lets the test move the tail later. The fileref owns the object, so the
    // pointer is valid only while that lives.
    tailfile *tf = new tailfile();
    fileref t(tf);
    qmsf q(t, gen_flags, 2, false);
    auto f = element("a", false, 5, 7);
    int64_t at = -1;
    ASSERT_TRUE(q.gen(&f, 5, false, false, false, at));
    ASSERT_TRUE(q.gen_data(0, 5, bytesof("hello")));
    const int64_t written = q.getstreamoffset();
    EXPECT_EQ(q.reserved_bytes_pending(), 0) << "nothing committed: no tail to count from";
    tf->tail = 40;
    EXPECT_EQ(q.reserved_bytes_pending(), written - 40);
    tf->tail = written + 8;
    // A tail beyond the written offset is logged but not clamped, so the caller sees the negative
    // difference.
    EXPECT_EQ(q.reserved_bytes_pending(), -8);
    EXPECT_TRUE(log.has("qmsf::reserved_bytes_pending !(streamoffset:"));
    // A generator built without a transport has no tail to ask for and answers 0.
    qmsf none(0x1, 2, false);
    EXPECT_EQ(none.reserved_bytes_pending(), 0);
}
