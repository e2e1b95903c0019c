// Packed directory records: elements written as long and flat records and
// read back one after another, short records of older backups, and crafted
// records with unsafe names or lengths that reach past their bytes.
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/direlem_packers.h"
#include "quillet/direlem/dirrec_views.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace
{

hashcode hashof(unsigned char fill)
{
    unsigned char b[20];
    memset(b, fill, sizeof b);
    return hashcode(b);
}

// Callers pass temporaries such as bytes(r + r), so the object returned has to hold bytes of its
// own once the string is gone.
fileref bytes(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// The length is passed explicitly, so zero bytes inside a record survive; most packed fields
// contain some.
std::string text(const fileref &f)
{
    return std::string((const char *)f.data(), f.size());
}

// Baseline entry for the tests. It has Unix attributes and no security bytes or inode data, so its
// block is the plain kind_unix one; calling set_inodeinfo afterwards makes it kind_unixsp. The
// extended times are there so that the element also carries a typed record, and tests look for
// KIND_EXTTIME to see that the records after the block were read.
DIRELEMp sample(const std::string &name)
{
    DIRELEMp e(new DIRELEM());
    e->sethash(hashof(0x5A));
    e->set_base_mtime(1700000000);
    e->set_nominalsize(12345);
    e->setname(ustring(name.c_str(), (int)name.size()));
    e->set_unixattrs(0100640, 1001, 1002);
    e->set_hasattrblock();
    e->set_ext_times(1600000000, 1600000001, 0);
    return e;
}

// Reads every record of f; the names in order.
std::vector<std::string> readall(const fileref &f)
{
    std::vector<std::string> names;
    direlem_unpacker u(f);
    // One element is reused for all records, so what next reads for one record must not depend on
    // what the previous one left behind.
    DIRELEMp e(new DIRELEM());
    while (u.next(*e)) names.push_back(e->getname().c_str());
    return names;
}

// A long record by hand: header, name, optional raw tail (block, records).
std::string longrecord(const std::string &name, uint8_t attr, uint8_t count, const std::string &tail)
{
    // Header bytes set here: hash at 0, u16 total length at 20, typed record count at 22, the FE
    // that marks a long record at 23, attribute bits at 28 and name length at 29. The rest stays
    // zero. The name length is one byte, so name can have at most 255 bytes.
    std::string r(38, '\0');
    memset(&r[0], 0x11, 20);
    r[22] = (char)count;
    r[23] = (char)0xFE;
    r[28] = (char)attr;
    r[29] = (char)name.size();
    r += name + tail;
    // The length covers header, name and tail, so it can be filled in only after they are joined.
    // longrecord("good", 0, 0, "") gives 38 + 4 = 42.
    uint16_t len = (uint16_t)r.size();
    memcpy(&r[20], &len, 2);
    return r;
}

// Builds one typed record as it stands in the long form: u16 payload length, one kind byte,
// payload. The length leaves out the 3 framing bytes, so an 11-byte payload takes 14 bytes in the
// record.
std::string typedrec(uint8_t kind, const std::string &payload)
{
    std::string r(3, '\0');
    uint16_t n = (uint16_t)payload.size();
    memcpy(&r[0], &n, 2);
    r[2] = (char)kind;
    return r + payload;
}

} // namespace

TEST(direlem_pack, long_records_read_back_in_sequence)
{
    DIRELEMp a = sample("first.dat");
    a->set_inodeinfo(7, 0x1234, 3);
    a->setsecurity(bytes(std::string(100, 'S')));
    a->set_marker255();
    DIRELEMp b = sample("second");
    // A size above 32 bits: if only the low half were kept, it would read back as 5.
    b->set_nominalsize((1ull << 32) + 5);
    fileref out;
    EXPECT_TRUE(a->dolayout(out, false));
    // dolayout appends to out, so the size after the first call is the offset at which the second
    // record starts.
    uint64_t second = out.size64();
    EXPECT_TRUE(b->dolayout(out, false));
    // Byte 23 tells the two long variants apart: FF when set_marker255 was called, FE otherwise.
    EXPECT_EQ(out.data()[23], 0xFF);
    EXPECT_EQ(out.data()[second + 23], 0xFE);
    EXPECT_EQ(DIRELEM::packed_length(out, 0), (int64_t)second);

    direlem_unpacker u(out);
    DIRELEMp e(new DIRELEM());
    ASSERT_TRUE(u.next(*e));
    EXPECT_EQ(e->gethash(), hashof(0x5A));
    EXPECT_STREQ(e->getname().c_str(), "first.dat");
    EXPECT_EQ(e->base_mtime(), 1700000000u);
    EXPECT_EQ(e->recordsize(), 12345u);
    EXPECT_EQ(e->getkind(), DIRELEM::kind_unixsp);
    EXPECT_EQ(e->get_mode(), 0100640);
    EXPECT_EQ(e->get_uid(), 1001u);
    EXPECT_EQ(e->get_gid(), 1002u);
    EXPECT_EQ(e->get_fstype(), 7u);
    EXPECT_EQ(e->get_inode(), 0x1234u);
    EXPECT_EQ(e->get_links(), 3u);
    EXPECT_TRUE(e->ismarker255());
    fileref sec;
    e->getsecurity(sec);
    EXPECT_EQ(text(sec), std::string(100, 'S'));
    EXPECT_TRUE(e->hasdirrec(dirrec::KIND_EXTTIME));
    ASSERT_TRUE(u.next(*e));
    EXPECT_STREQ(e->getname().c_str(), "second");
    EXPECT_EQ(e->recordsize(), (1ull << 32) + 5);
    // The element still held the first record's marker before this read, so false here shows that
    // next resets it.
    EXPECT_FALSE(e->ismarker255());
    EXPECT_FALSE(u.next(*e));
}

TEST(direlem_pack, names_empty_long_and_overlong)
{
    fileref out;
    // An entry without a name is not written with a zero name length, which the reader refuses; it
    // goes out under the name "empty".
    EXPECT_TRUE(sample("")->dolayout(out, false));
    std::string n300 = std::string(296, 'n') + ".txt";
    DIRELEMp longname = sample(n300);
    uint64_t at = out.size64();
    EXPECT_TRUE(longname->dolayout(out, false));
    // The header's length byte tops out at 255, so a 300-byte name is shortened there to 251 bytes
    // plus its last four, which keeps the ".txt" ending. The full name comes back from elsewhere
    // in the record, as the read below shows.
    EXPECT_EQ(out.data()[at + 29], 255);
    EXPECT_EQ(std::string((const char *)out.data() + at + 38 + 251, 4), ".txt");
    // Names are cut to 4095 bytes, and dolayout still returns true for that.
    EXPECT_TRUE(sample(std::string(5000, 'x'))->dolayout(out, false));

    std::vector<std::string> names = readall(out);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "empty");
    EXPECT_EQ(names[1], n300);
    EXPECT_EQ(names[2], std::string(4095, 'x'));
}

TEST(direlem_pack, security_block_lengths_and_budget)
{
    // Kind 1: 12 base bytes, so 242 security bytes give L = 254 in one byte
    // and 243 give FF and a u32 255.
    for (uint32_t s : {242u, 243u}) {
        DIRELEMp e = sample("f");
        e->setsecurity(bytes(std::string(s, 'a')));
        fileref out;
        EXPECT_TRUE(e->dolayout(out, false));
        // The 38-byte header and the one-byte name "f" put the block's kind at offset 39, its
        // length byte at 40 and, after an FF, the u32 length at 41. FF is the escape value, which
        // is why 254 is the largest length that fits in the single byte.
        const unsigned char *blk = out.data() + 38 + 1;
        EXPECT_EQ(blk[0], DIRELEM::kind_unix);
        if (s == 242) {
            EXPECT_EQ(blk[1], 254);
        } else {
            uint32_t l;
            memcpy(&l, blk + 2, 4);
            EXPECT_EQ(blk[1], 0xFF);
            EXPECT_EQ(l, 255u);
        }
        DIRELEMp back(new DIRELEM());
        uint64_t pos = 0;
        ASSERT_TRUE(back->initialize(out, pos, upath(), false));
        // On success the position ends up exactly behind the record, which is what lets records be
        // read one after another.
        EXPECT_EQ(pos, out.size64());
        EXPECT_EQ(back->securitysize(), s);
    }

    DIRELEMp big = sample("big");
    big->setsecurity(bytes(std::string(70000, 'b')));
    fileref out;
    // With a budget of 65000 the 70000 security bytes are left out and the result is false, yet a
    // readable record is still appended. False therefore does not mean that nothing was written;
    // compare the refusal of an oversized record, which leaves the output as it was.
    EXPECT_FALSE(big->dolayout(out, false, 65000));
    DIRELEMp back(new DIRELEM());
    uint64_t pos = 0;
    ASSERT_TRUE(back->initialize(out, pos, upath(), false));
    EXPECT_STREQ(back->getname().c_str(), "big");
    EXPECT_EQ(back->securitysize(), 0u);
}

TEST(direlem_pack, record_over_sixteen_bit_length_is_refused)
{
    DIRELEMp e = sample("huge");
    // Each payload fits a u16 length by itself, but three of them make 90000 bytes, more than the
    // 65535 that the record's own u16 length can hold.
    for (int i = 0; i < 3; i++) {
        dirrecref r = dirrec::create(dirrec::KIND_TEXT12 + 0);
        r->setdata(bytes(std::string(30000, 'p')));
        e->dirrecs()->add(r);
    }
    fileref out = bytes("keep");
    EXPECT_FALSE(e->dolayout(out, false));
    // The refusal must leave earlier output untouched, or a failed element would spoil the records
    // already in the buffer.
    EXPECT_EQ(text(out), "keep");
}

TEST(direlem_pack, short_records)
{
    // 30-byte header; a u32 size of FFFFFFFF means a u64 follows.
    std::string r(30, '\0');
    memset(&r[0], 0x22, 20);
    // In a short record the mtime fills bytes 20 to 23, where a long one has its length, count and
    // marker. The value 0x01020304 puts 01 in byte 23, neither FE nor FF, so the record is not
    // taken for a long one.
    uint32_t mtime = 0x01020304, big = 0xFFFFFFFFu;
    memcpy(&r[20], &mtime, 4);
    memcpy(&r[24], &big, 4);
    r[28] = (char)DIRELEM::attr_block;
    r[29] = 3;
    uint64_t size = 1ull << 33;
    r += std::string((const char *)&size, 8) + "abc";
    std::string block(2, '\0');
    block[0] = DIRELEM::kind_unix;
    // 14 is the 12 fixed bytes of kind_unix (2 of mode and 10 zeros here) plus the 2 security
    // bytes "SS".
    block[1] = 14;
    uint16_t mode = 0100755;
    block += std::string((const char *)&mode, 2) + std::string(10, '\0') + "SS";
    r += block;
    // A short record has no total length field, so its end is known only by adding up its parts:
    // 30 + 8 + 3 + 16 = 57. The second copy reads correctly only if the first was measured
    // exactly.
    fileref f = bytes(r + r);
    direlem_unpacker u(f);
    DIRELEMp e(new DIRELEM());
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(u.next(*e));
        EXPECT_STREQ(e->getname().c_str(), "abc");
        EXPECT_EQ(e->recordsize(), size);
        EXPECT_EQ(e->base_mtime(), mtime);
        EXPECT_EQ(e->get_mode(), 0100755);
        EXPECT_EQ(e->securitysize(), 2u);
    }
    EXPECT_FALSE(u.next(*e));

    // A name that runs past the end of the data is refused where it starts.
    const size_t nameat = 30 + 8;
    std::string longname = r;
    // Claims 240 name bytes where only 19 remain, the 3 of the name and the 16 of the block.
    longname[29] = (char)0xF0;
    for (const std::string &cut : {r.substr(0, nameat + 2), r.substr(0, nameat), longname}) {
        SCOPED_TRACE(cut.size());
        fileref c = bytes(cut);
        DIRELEMp d(new DIRELEM());
        uint64_t pos = 0;
        EXPECT_FALSE(d->initialize(c, pos, upath(), false));
        // Without a trustworthy end there is nowhere to step to, so the position stays at the
        // start of the record.
        EXPECT_EQ(pos, 0u);
        EXPECT_STREQ(d->getname().c_str(), "");
    }
    // A name that ends with the data is whole.
    std::string bare = r.substr(0, nameat + 3);
    // The block was cut off along with the rest, so the bit announcing it has to go too; otherwise
    // the reader would look for a block after the name.
    bare[28] = 0;
    fileref whole = bytes(bare);
    uint64_t pos = 0;
    ASSERT_TRUE(e->initialize(whole, pos, upath(), false));
    EXPECT_STREQ(e->getname().c_str(), "abc");
    EXPECT_EQ(pos, bare.size());
}

TEST(direlem_pack, flat_records_round_trip)
{
    DIRELEMp a = sample("flat.bin");
    a->set_inodeinfo(9, 77, 2);
    // 70000 bytes would not fit a long record, but the flat form has a u32 length and keeps them.
    a->setsecurity(bytes(std::string(70000, 'z')));
    a->set_marker255();
    fileref out;
    a->flatten(out, 1);
    DIRELEMp b = sample("other");
    b->flatten(out, 0);

    DIRELEMp e(new DIRELEM());
    uint64_t pos = 0;
    // 5 is the result for a whole record here; the faults tested further down give 2, 4, 6 and 7,
    // so a nonzero result alone does not mean success.
    EXPECT_EQ(e->inflate(out, false, pos), 5);
    uint32_t len;
    // Offset 24 of a flat record holds its total length as a u32, counted from the record's first
    // byte.
    memcpy(&len, out.data() + 24, 4);
    EXPECT_EQ(pos, len);

    direlem_unpacker u(out);
    ASSERT_TRUE(u.next(*e));
    EXPECT_STREQ(e->getname().c_str(), "flat.bin");
    EXPECT_EQ(e->getkind(), DIRELEM::kind_unixsp);
    EXPECT_EQ(e->get_mode(), 0100640);
    EXPECT_EQ(e->base_mtime(), 1700000000u);
    EXPECT_EQ(e->get_inode(), 77u);
    EXPECT_EQ(e->securitysize(), 70000u);
    EXPECT_TRUE(e->ismarker255());
    EXPECT_TRUE(e->hasdirrec(dirrec::KIND_EXTTIME));
    ASSERT_TRUE(u.next(*e));
    EXPECT_STREQ(e->getname().c_str(), "other");
    EXPECT_FALSE(u.next(*e));
}

// A flat record may carry kinds that do not fit the long form's kind byte;
// written as a long record they must not come back as another kind (539 would
// read as 27, the long name, and rename the entry).
TEST(direlem_pack, kinds_above_a_byte_stay_out_of_the_long_record)
{
    DIRELEMp a = sample("kept.bin");
    dirrecref wide = dirrec::create(539);
    wide->payload = bytes("other-name");
    a->dirrecs()->add(wide);
    fileref flat;
    a->flatten(flat, 0);
    DIRELEMp b(new DIRELEM());
    uint64_t pos = 0;
    ASSERT_GT(b->inflate(flat, false, pos), 0);
    // Confirms that the flat form did carry kind 539; without it the checks on the long record
    // would prove nothing.
    ASSERT_TRUE(b->hasdirrec(539));

    fileref out;
    // Leaving out a kind that cannot be expressed still counts as success, unlike leaving out the
    // security bytes.
    EXPECT_TRUE(b->dolayout(out, false));
    // The stated length must match the bytes written, so the omitted record may leave neither
    // payload nor count behind.
    EXPECT_EQ(DIRELEM::packed_length(out, 0), (int64_t)out.size64());
    direlem_unpacker u(out);
    DIRELEMp e(new DIRELEM());
    ASSERT_TRUE(u.next(*e));
    EXPECT_STREQ(e->getname().c_str(), "kept.bin");
    EXPECT_FALSE(e->hasdirrec(539 & 0xFF));
    EXPECT_TRUE(e->hasdirrec(dirrec::KIND_EXTTIME));
    EXPECT_FALSE(u.next(*e));
}

TEST(direlem_pack, flat_record_faults)
{
    fileref good;
    sample("ok")->flatten(good, 0);
    std::string g = text(good);
    DIRELEMp e(new DIRELEM());

    std::string v3 = g;
    // Offset 39 holds the version. inflate reports 6 for it and does not move the position;
    // stepping over the record is the unpacker's work.
    v3[39] = 3;
    fileref f = bytes(v3 + g);
    uint64_t pos = 0;
    EXPECT_EQ(e->inflate(f, false, pos), 6);
    EXPECT_EQ(pos, 0u);
    // A stream reader steps over the other version to the next record.
    EXPECT_EQ(readall(f), std::vector<std::string>{"ok"});

    // End marker well before the declared end: the position goes to that end.
    std::string early = g + std::string(10, '\0');
    uint32_t len = (uint32_t)early.size();
    // The declared length has to grow with the ten added bytes, or they would lie outside the
    // record and the end marker would sit where it belongs.
    memcpy(&early[24], &len, 4);
    f = bytes(early);
    pos = 0;
    EXPECT_EQ(e->inflate(f, false, pos), 7);
    EXPECT_EQ(pos, len);

    std::string toolong = g;
    // One byte more than the data holds. The declared end cannot be reached, so the position stays
    // put, unlike the early end marker above.
    len = (uint32_t)g.size() + 1;
    memcpy(&toolong[24], &len, 4);
    f = bytes(toolong);
    pos = 0;
    EXPECT_EQ(e->inflate(f, false, pos), 4);
    EXPECT_EQ(pos, 0u);
    pos = 0;
    // 39 bytes stop just short of the version byte at offset 39.
    EXPECT_EQ(e->inflate(bytes(g.substr(0, 39)), false, pos), 2);
}

TEST(direlem_pack, windows_directory_gets_owner_search_bit)
{
    std::string blk(2, '\0');
    blk[0] = DIRELEM::kind_fat32;
    blk[1] = 16;
    blk += std::string(16, '\0');
    fileref f = bytes(longrecord("dir", DIRELEM::attr_block | DIRELEM::attr_dir, 0, blk));
    DIRELEMp e(new DIRELEM());
    uint64_t pos = 0;
    ASSERT_TRUE(e->initialize(f, pos, upath(), false));
    // 0x40 is octal 0100, the owner's execute bit, which on a directory means search. The block is
    // all zeros, so the bit can only have been added on reading.
    EXPECT_EQ(e->get_mode() & 0x40, 0x40);
}

TEST(direlem_pack, empty_file_has_no_records)
{
    fileref f;
    f.create_filemem(0);
    direlem_unpacker u(f);
    DIRELEMp e(new DIRELEM());
    EXPECT_FALSE(u.next(*e));
}

TEST(direlem_pack, unsafe_names_are_refused_and_skipped)
{
    // The last name needs its explicit length of 3: taken as a C string it would end at the zero
    // byte and be just "a", an acceptable name.
    const std::string bad[] = {std::string("."), std::string(".."), std::string("a/b"), std::string("../../etc"),
                               std::string("a\0b", 3)};
    for (const std::string &name : bad) {
        SCOPED_TRACE(name);
        // In the header, in a kind-27 long name, and in a flat record.
        std::string inheader = longrecord(name, 0, 0, "");
        // The header name "short" is acceptable, so the refusal has to come from the kind 27
        // record that would replace it.
        std::string inlongname = longrecord("short", 0, 1, typedrec(dirrec::KIND_LONGNAME, name + std::string(10, '/')));
        DIRELEMp flat = sample("x");
        fileref ff;
        flat->flatten(ff, 0);
        std::string inflat = text(ff);
        // A flat record frames its items as u16 kind, u16 length, payload, the reverse order of
        // the long form and with a wider kind. The five bytes searched for are kind 27, length 1
        // and "x".
        size_t at = inflat.rfind(std::string("\x1b\x00\x01\x00x", 5));
        ASSERT_NE(at, std::string::npos);
        std::string frame = std::string("\x1b\x00", 2);
        uint16_t n = (uint16_t)name.size();
        frame += std::string((const char *)&n, 2) + name;
        inflat.replace(at, 5, frame);
        // The new name changes the record's size, so the total at offset 24 must follow:
        // "../../etc" in place of "x" adds 8 bytes. With the old total the record would fail for
        // its length and not for its name.
        uint32_t len = (uint32_t)inflat.size();
        memcpy(&inflat[24], &len, 4);

        for (const std::string &rec : {inheader, inlongname, inflat}) {
            fileref f = bytes(rec + longrecord("good", 0, 0, ""));
            DIRELEMp e(new DIRELEM());
            uint64_t pos = 0;
            EXPECT_FALSE(e->initialize(f, pos, upath(), false));
            // The name is bad but the length is sound, so the position moves to the record's end
            // even though the read fails. That is how the unpacker gets on to "good".
            EXPECT_EQ(pos, rec.size());
            EXPECT_EQ(readall(f), std::vector<std::string>{"good"});
        }
    }
    // An empty name in the header is refused too (the writer never makes one).
    fileref f = bytes(longrecord("", 0, 0, ""));
    DIRELEMp e(new DIRELEM());
    uint64_t pos = 0;
    EXPECT_FALSE(e->initialize(f, pos, upath(), false));
}

TEST(direlem_pack, damaged_lengths_are_refused_inside_the_bytes)
{
    DIRELEMp src = sample("victim");
    src->set_inodeinfo(1, 2, 3);
    src->setsecurity(bytes(std::string(300, 's')));
    fileref good;
    ASSERT_TRUE(src->dolayout(good, false));
    std::string g = text(good);
    uint64_t blockat = 38 + 6;
    // Offset of the first typed record, just behind the block. Its first two bytes are the payload
    // length, so FF FF there claims 65535 bytes.
    uint64_t recat = (uint64_t)DIRELEM::packed_firstrec(good, 0);
    ASSERT_GT(recat, blockat);

    struct damage {
        const char *what;
        size_t at;
        std::string value;
    };
    // A name length of 255 still fits inside this record, as 38 + 255 = 293 and the security bytes
    // alone number 300. The refusal comes from what follows, since the block is then looked for at
    // 293 and not at 44. The u32 value is given its size of 4 because it contains zero bytes.
    const damage table[] = {
        {"name length", 29, "\xff"},
        {"record count", 22, "\xff"},
        {"u32 block length", blockat + 2, std::string("\xff\xff\x00\x00", 4)},
        {"typed record length", recat, "\xff\xff"},
    };
    for (const damage &d : table) {
        SCOPED_TRACE(d.what);
        std::string r = g;
        // Old and new value have the same size, so nothing shifts and the header's total length
        // stays right; only the one field is wrong.
        r.replace(d.at, d.value.size(), d.value);
        fileref f = bytes(r);
        DIRELEMp e(new DIRELEM());
        uint64_t pos = 0;
        EXPECT_FALSE(e->initialize(f, pos, upath(), false));
        EXPECT_EQ(pos, 0u);
    }
    // Every cut of a whole long record is refused without reading past it.
    for (size_t cut = 38; cut < g.size(); cut++) {
        fileref f = bytes(g.substr(0, cut));
        DIRELEMp e(new DIRELEM());
        uint64_t pos = 0;
        EXPECT_FALSE(e->initialize(f, pos, upath(), false)) << cut;
    }
    // A block that claims less than its kind's fixed part.
    std::string blk("\x02\x05", 2);
    // Appended separately because a hex escape takes in all hex digits that follow it: "\x0512345"
    // would be one escape. The five bytes are really present, so only the minimum for kind 2 can
    // refuse the block.
    blk += "12345";
    fileref f = bytes(longrecord("k2", DIRELEM::attr_block, 0, blk));
    DIRELEMp e(new DIRELEM());
    uint64_t pos = 0;
    EXPECT_FALSE(e->initialize(f, pos, upath(), false));
}

TEST(direlem_pack, field_packers_take_only_their_exact_size)
{
    DIRELEMp e = sample("p");
    e->set_inodeinfo(4, 5, 6);
    fileref out;
    out.create_filelist(0, true);
    dirrec_pack_storageonly::unixdirelem(*e).write(out);
    dirrec_pack_storageonly::unixspdirelem(*e).write(out);
    dirrec_pack_storageonly::windirelem(*e).write(out);
    // Each write puts 4 bytes before its payload, so the payloads start at 4, 24 and 44.
    ASSERT_EQ(out.size(), 4u + 16 + 4 + 16 + 4 + 5);

    DIRELEMp back(new DIRELEM());
    dirrec_pack_storageonly::unixdirelem u(*back);
    dirrec_pack_storageonly::unixspdirelem sp(*back);
    EXPECT_FALSE(u.read(out.slice(4, 15)));
    // The refused read, one byte short, must not have stored part of its fields.
    EXPECT_EQ(back->get_uid(), 0u);
    EXPECT_TRUE(u.read(out.slice(4, 16)));
    EXPECT_TRUE(sp.read(out.slice(24, 16)));
    EXPECT_EQ(back->get_uid(), 1001u);
    EXPECT_EQ(back->base_mtime(), 1700000000u);
    EXPECT_EQ(back->get_inode(), 5u);
    EXPECT_EQ(back->get_links(), 6u);
    dirrec_pack_storageonly::windirelem w(*back);
    EXPECT_FALSE(w.read(out.slice(44, 4)));
    EXPECT_TRUE(w.read(out.slice(44, 5)));
}

TEST(direlem_pack, container_location_records_become_the_data_location)
{
    DIRELEMp e = sample("c");
    // Neither setter touches the data location itself; both fill typed records, and initialize
    // turns these into the location when the entry is read back.
    dirrec_pack::containerloc_data(e->dirrecs()).set(17, 4096, 999);
    dirrec_pack::locchk_data(e->dirrecs()).set(3, 0xABCD);
    fileref out;
    ASSERT_TRUE(e->dolayout(out, false));
    DIRELEMp back(new DIRELEM());
    uint64_t pos = 0;
    ASSERT_TRUE(back->initialize(out, pos, upath(), false));
    ASSERT_TRUE(back->getdataloc());
    EXPECT_EQ(back->getdataloc()->media, (uint32_t)location::media_zqr);
    EXPECT_EQ(back->getdataloc()->containerid, 17u);
    EXPECT_EQ(back->getdataloc()->abs_offset, 4096);
    EXPECT_EQ(back->getdataloc()->coverage_size, 999);
    EXPECT_EQ(back->getdataloc()->chktype, 3u);
    EXPECT_EQ(back->getdataloc()->chksum, 0xABCDu);

    DIRELEMp plain = sample("d");
    fileref out2;
    ASSERT_TRUE(plain->dolayout(out2, false));
    pos = 0;
    ASSERT_TRUE(back->initialize(out2, pos, upath(), false));
    // The same element held a location from the record before, so this shows that initialize drops
    // it when the new record has none.
    EXPECT_FALSE(back->getdataloc());
    EXPECT_EQ(back->get_useelemloc(), 1);
}

TEST(direlem_pack, records_read_alike_from_a_buffer_and_from_a_slice)
{
    // A record in a buffer of its own is read from memory directly; the same
    // bytes as a window onto a larger object are read through the object.
    DIRELEMp a = sample("same.bin");
    a->set_inodeinfo(9, 77, 2);
    a->setsecurity(bytes(std::string(300, 's')));
    fileref flat;
    a->flatten(flat, 0);
    fileref longrec;
    ASSERT_TRUE(a->dolayout(longrec, true));
    for (const fileref &rec : {flat, longrec}) {
        std::string raw((const char *)rec.data(), rec.size());
        fileref own = bytes(raw);
        // The window starts behind "pad" and ends before "tail", so an offset taken from the
        // larger object, or a read past the window, would pick up foreign bytes.
        fileref window = bytes("pad" + raw + "tail").slice(3, rec.size());
        DIRELEM fromown, fromwindow;
        uint64_t p1 = 0, p2 = 0;
        ASSERT_TRUE(fromown.initialize(own, p1, upath(), false));
        ASSERT_TRUE(fromwindow.initialize(window, p2, upath(), false));
        EXPECT_EQ(p1, p2);
        EXPECT_EQ(p1, (uint64_t)rec.size());
        fileref f1, f2;
        // Flattening both elements again compares their packed contents in one step, without a
        // check for each field.
        fromown.flatten(f1, 0);
        fromwindow.flatten(f2, 0);
        EXPECT_EQ(text(f1), text(f2));
        EXPECT_STREQ(fromown.getpath().unix_image().c_str(), "/same.bin");
        EXPECT_EQ(fromown.securitysize(), 300u);
        // Cut short by a byte, neither reads.
        DIRELEM cut;
        uint64_t p3 = 0;
        fileref shortrec = bytes(raw.substr(0, raw.size() - 1));
        // The missing last byte does exist in the larger object, right behind the window, so the
        // reader has to go by the window's size.
        fileref shortwindow = bytes("pad" + raw).slice(3, rec.size() - 1);
        bool a1 = cut.initialize(shortrec, p3, upath(), false);
        uint64_t p4 = 0;
        bool a2 = cut.initialize(shortwindow, p4, upath(), false);
        // Result and position are compared between the two ways of reading, so that a truncated
        // record is handled alike in both.
        EXPECT_EQ(a1, a2);
        EXPECT_EQ(p3, p4);
    }
}
