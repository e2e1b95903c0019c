// The fixed stream records: their bytes against the format's fixtures, a save
// record read back by the QMSF parser's decoder, a stream that may not write,
// and the dump ACL record put, replaced and read back, with short payloads
// that must answer "not found".
#include "quillet/cycles/streamrecords.h"

#include "quillet/container/qmsf.h"
#include "tests/quillet/container/containertest.h"

#include <gtest/gtest.h>

#include <string>

using kptest::bytesof;
using kptest::contentof;

namespace {

fileref listfile()
{
    fileref f;
    f.create_filelist(0, true);
    return f;
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(StreamRecords, FixedRecordsEncodeAsTheFormatLaysThemOut)
{
    struct row {
        const char *what;
        void (*encode)(fileref &);
        const char *bytes;
    } rows[] = {
        {"fid abc", [](fileref &f) { streamrecords::encode_fid(f, 3, "abc"); }, "00000003" "00000003" "61626300"},
        {"fid empty", [](fileref &f) { streamrecords::encode_fid(f, 0, ""); }, "00000000" "00000000"},
        {"words", [](fileref &f) { streamrecords::encode_words(f, 1, 0x9b00, 0xffffffff); },
         "00000001" "00009b00" "ffffffff"},
        {"longs", [](fileref &f) { streamrecords::encode_longs(f, 1, 0x0102030405060708ull, ~0ull); },
         "0000000000000001" "0102030405060708" "ffffffffffffffff"},
    };
    for (const row &r : rows) {
        fileref f = listfile();
        r.encode(f);
        EXPECT_EQ(hex(contentof(f)), r.bytes) << r.what;
    }
}

TEST(StreamRecords, SectionHeaderTakesALongLengthFromTheLargeTypesOn)
{
    fileref stream = listfile();
    qmsf q(stream, 0x1, 0, false);
    ASSERT_TRUE(q.gen_asdfhdr(0x9b00, 5));
    ASSERT_TRUE(q.gen_asdfhdr(0xaaaa0001, 5));
    EXPECT_EQ(hex(contentof(stream)), "00009b00" "00000005" "aaaa0001" "0000000000000005");
}

TEST(StreamRecords, AStreamOfBothDirectionsWritesNothing)
{
    fileref stream = listfile();
    qmsf q(stream, 0x3, 0, false);
    EXPECT_FALSE(q.gen_asdfhdr(0x9b00, 5));
    EXPECT_EQ(stream.size(), 0u);
}

TEST(StreamRecords, SaveRecordReadsBackThroughTheParser)
{
    qmsfformat::saverec r{7, 1234567890123ull, 99, 1, "abc", 0, "", 0xA5A5, "12345"};
    fileref f = listfile();
    streamrecords::encode_saverec(f, r);
    std::string bytes = contentof(f);
    // sr_filename "abc" with one byte of padding, the 5-byte attributes with three.
    EXPECT_NE(hex(bytes).find("00000003" "61626300"), std::string::npos);
    EXPECT_EQ(hex(bytes.substr(bytes.size() - 12)), "00000005" "3132333435000000");
    EXPECT_EQ(bytes.size() % 4, 0u);

    // A whole save-file header around it, as the parser meets it.
    qmsfformat::xdrbuf head;
    head.put_bool(true);
    head.put_u32(qmsfformat::sf_magic4);
    head.put_u32(0);
    qmsfformat::xdrreader in(fileref(new kptest::seqfile(std::string((const char *)head.data(), head.size()) + bytes)));
    qmsfformat::sfhead h;
    ASSERT_TRUE(in.get_sfhead(h));
    EXPECT_EQ(h.sf_saverec.sr_id, 7u);
    EXPECT_EQ(h.sf_saverec.sr_size, 1234567890123ull);
    EXPECT_EQ(h.sf_saverec.sr_savetime, 99u);
    EXPECT_STREQ(h.sf_saverec.sr_filename.c_str(), "abc");
    EXPECT_EQ(h.sf_saverec.sr_catype, 0xA5A5u);
    EXPECT_STREQ(h.sf_saverec.sr_cattr.c_str(), "12345");
    EXPECT_EQ(in.consumed(), (int64_t)(head.size() + bytes.size()));
}

TEST(StreamRecords, PositionInitialisers)
{
    streamrecords::position p = streamrecords::position::current(5, 4096);
    EXPECT_EQ(p.set, 1u);
    EXPECT_EQ(p.number, 5u);
    EXPECT_EQ(p.offset, 4096);
    p = streamrecords::position::none();
    EXPECT_EQ(p.set, 0u);
    EXPECT_EQ(p.number, 0u);
    EXPECT_EQ(p.offset, -1);
}

TEST(StreamRecords, AclRecordIsPutReplacedAndReadBack)
{
    DIRELEM e;
    fileref data = bytesof("0123456789");
    streamrecords::put_acl(e, 7, &data);
    fileref payload;
    ASSERT_TRUE(dirrec_pack::packbase(e.dirrecs(), 10).get(payload));
    EXPECT_EQ(hex(contentof(payload)), "07000000" + hex("0123456789"));

    uint32_t inode = 0;
    fileref back;
    ASSERT_TRUE(streamrecords::get_acl(e, inode, back));
    EXPECT_EQ(inode, 7u);
    EXPECT_EQ(contentof(back), "0123456789");

    streamrecords::put_acl(e, 0x01020304, nullptr);
    int kind10 = 0;
    for (size_t i = 0; i < e.dirrecs()->size(); i++)
        kind10 += e.dirrecs()->at(i)->kind == 10;
    EXPECT_EQ(kind10, 1);
    ASSERT_TRUE(streamrecords::get_acl(e, inode, back));
    EXPECT_EQ(inode, 0x01020304u);
    EXPECT_EQ(back.size(), 0u);
}

TEST(StreamRecords, AclGetWithoutAWholeNumberFindsNothing)
{
    for (const std::string &bytes : {std::string(), std::string("\x07", 1), std::string("\x07\x00\x00", 3)}) {
        DIRELEM e;
        dirrec_pack::packbase(e.dirrecs(), 10).set(bytesof(bytes));
        uint32_t inode = 42;
        fileref data = bytesof("keep");
        EXPECT_FALSE(streamrecords::get_acl(e, inode, data)) << bytes.size();
        EXPECT_EQ(inode, 42u);
        EXPECT_EQ(contentof(data), "keep");
    }
    DIRELEM none;
    uint32_t inode = 42;
    fileref data;
    EXPECT_FALSE(streamrecords::get_acl(none, inode, data));
    EXPECT_EQ(inode, 42u);
}

} // namespace
