// Tests of typed directory records: the factory, framing, damaged frames,
// the record list's order, the fixed layouts and the typed views.

#include "quillet/direlem/dirrec.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/base/filebase.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

using namespace dirrec_pack;

// Copies with the explicit length, since the frames compared below hold zero bytes and a copy made
// from c_str() alone would stop at the first one.
static std::string bytes(const fileref &f)
{
    ustring s;
    f.getdata(s);
    return std::string(s.c_str(), (size_t)s.length());
}

// Builds the object from a copy because callers pass temporaries such as memfile("x"), whose
// storage is gone once the full expression ends.
static fileref memfile(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// Walks the list with at(), so a comparison against the result checks the order and the
// duplicates, not just which kinds are present. It dereferences each record and so needs a list
// without null entries.
static std::vector<int> kinds(const dirreclist &l)
{
    std::vector<int> k;
    for (size_t i = 0; i < l.size(); i++)
        k.push_back(l.at(i)->kind);
    return k;
}

TEST(dirrec, create_makes_the_kind_class_and_initial_payload)
{
    // The size column is the payload length straight after create(). Kind 5 has a class of its own
    // but starts without payload, and kind 45 has neither, so it gets the plain dirrec.
    struct {
        int kind;
        const std::type_info &type;
        uint32_t size;
    } cases[] = {{1, typeid(unix_dirrec), 12},   {11, typeid(unix_dirrec), 12},
                 {2, typeid(unixsp_dirrec), 16}, {3, typeid(fat32_dirrec), 9},
                 {4, typeid(winnt_dirrec), 5},   {9, typeid(mapi_dirrec), 5},
                 {5, typeid(dephash_dirrec), 0}, {45, typeid(dirrec), 0}};
    for (auto &c : cases) {
        dirrecref r = dirrec::create(c.kind);
        EXPECT_EQ(r->kind, c.kind);
        // typeid on the dereferenced pointer compares the exact dynamic type. For kind 45 a
        // derived class would therefore fail, although it could be used as a dirrec.
        EXPECT_TRUE(typeid(*r.get()) == c.type) << c.kind;
        EXPECT_EQ(r->payload.size(), c.size) << c.kind;
        EXPECT_EQ(bytes(r->payload), std::string(c.size, '\0'));
    }
    // A kind without initial payload has a null payload reference, not an empty object. The size
    // check above relies on size() giving 0 for such a reference.
    EXPECT_EQ(dirrec::create(45)->payload.get(), nullptr);
}

TEST(dirrec, isexported_only_for_flat_export_kinds)
{
    // The range also runs over kinds that are not in the wanted set, so a newly exported kind
    // below 70 must be added to the condition here too.
    for (int k = 0; k < 70; k++) {
        bool want = k == 1 || k == 2 || k == 3 || k == 4 || k == 25 || k == 39 || k == 51;
        EXPECT_EQ(dirrec::isexported(*dirrec::create(k)), want) << k;
    }
}

TEST(dirrec, framed_list_round_trip_shares_input)
{
    fileref out;
    out.create_filelist(0);
    dirrec a(27);
    a.setdata(memfile("longname"));
    a.pack(out);
    dirrec b(33);
    b.pack(out);
    dirrec(dirrec::KIND_END).pack(out);
    // A frame is a little-endian 16-bit kind, a 16-bit length and the payload. Kind 27 gives 1b 00
    // 08 00 and eight bytes, kind 33 keeps its length field even at zero, and the end record is
    // the bare kind ff ff. That makes 12 + 4 + 2 = 18 bytes. The count is passed because the
    // literal contains zeros.
    EXPECT_EQ(bytes(out), std::string("\x1b\x00\x08\x00longname\x21\x00\x00\x00\xff\xff", 18));

    // unpack moves pos past the frame it has read, here from 0 to 12, 16 and 18, so one variable
    // is enough to walk the list.
    uint32_t pos = 0;
    dirrecref r1 = dirrec::unpack(out, pos);
    ASSERT_NE(r1.get(), nullptr);
    EXPECT_EQ(r1->kind, 27);
    EXPECT_EQ(bytes(r1->getdata()), "longname");
    EXPECT_EQ(pos, 12u);
    dirrecref r2 = dirrec::unpack(out, pos);
    ASSERT_NE(r2.get(), nullptr);
    EXPECT_EQ(r2->kind, 33);
    EXPECT_EQ(r2->payload.size(), 0u);
    dirrecref end = dirrec::unpack(out, pos);
    // The end mark comes back as a record with its own kind, not as null. A reading loop has to
    // test the kind to stop, and null is left to mean a damaged frame.
    ASSERT_NE(end.get(), nullptr);
    EXPECT_EQ(end->kind, 0xffff);
    EXPECT_EQ(pos, 18u);
}

TEST(dirrec, long_payload_is_cut_to_the_frame_limit)
{
    std::string big(70000, 'x');
    // The two marks sit on either side of the cut: index 65533 is the last byte kept, and index
    // 65534 the first one dropped. The limit is 65534, one less than a 16-bit length could
    // express.
    big[65533] = 'L';
    big[65534] = 'Z';
    dirrec r(21);
    r.setdata(memfile(big));
    fileref out;
    out.create_filelist(0);
    r.pack(out);
    ASSERT_EQ(out.size(), 4u + 65534u);
    std::string b = bytes(out);
    // The casts matter where char is signed: the low length byte is fe, which would otherwise
    // widen to a negative number and spoil the result.
    EXPECT_EQ((unsigned char)b[2] | ((unsigned char)b[3] << 8), 65534);
    EXPECT_EQ(b.back(), 'L');
}

TEST(dirrec, damaged_frames_are_refused_without_reading_past_the_end)
{
    // Lengths are given because the strings hold zeros. The literals are split before "abcd"
    // because a hex escape takes in as many hex digits as follow, and a to d are such digits.
    const std::string cases[] = {
        std::string("", 0),
        std::string("\x1b", 1),         // half a kind
        std::string("\x1b\x00", 2),     // no length
        std::string("\x1b\x00\x05", 3), // half a length
        std::string("\x1b\x00\x05\x00"
                    "abcd",
                    8), // one byte short
        std::string("\x1b\x00\xff\xff"
                    "abcd",
                    8), // far past the end
    };
    for (const std::string &c : cases) {
        fileref in = memfile(c);
        uint32_t pos = 0;
        EXPECT_EQ(dirrec::unpack(in, pos).get(), nullptr) << c.size();
        // A refused frame leaves pos where it was, so the caller still knows where the bad data
        // starts.
        EXPECT_EQ(pos, 0u);
    }
    fileref in = memfile(std::string("\x1b\x00\x01\x00"
                                     "a",
                                     5));
    // The frame itself is complete, but the start lies one past its 5 bytes. A check based on size
    // minus pos would wrap in unsigned arithmetic, 5 - 6 giving 4294967295, and appear to leave
    // plenty of room.
    uint32_t pos = 6;
    EXPECT_EQ(dirrec::unpack(in, pos).get(), nullptr);
}

TEST(dirreclist, dephash_goes_first_and_remove_keeps_order)
{
    dirreclist l;
    EXPECT_EQ(l.size(), 0u);
    l.add(dirrec::create(5));
    EXPECT_EQ(kinds(l), (std::vector<int>{5}));
    l.clear();
    l.add(dirrec::create(47));
    l.add(dirrec::create(45));
    l.add(dirrec::create(5));
    EXPECT_EQ(kinds(l), (std::vector<int>{5, 47, 45}));
    l.add(dirrec::create(47));
    // Removing an absent kind changes nothing, while remove(47) below takes out both records of
    // that kind and keeps the order of the rest.
    l.remove(12);
    EXPECT_EQ(kinds(l), (std::vector<int>{5, 47, 45, 47}));
    l.remove(47);
    EXPECT_EQ(kinds(l), (std::vector<int>{5, 45}));
    EXPECT_EQ(l.find(47).get(), nullptr);
    EXPECT_EQ(l.find(45)->kind, 45);

    // A copied list holds the same record objects, so changing a record through one list shows in
    // the other. Emptying the copy affects only its own list and leaves the two entries of l in
    // place.
    dirreclist copy(l);
    EXPECT_EQ(copy.at(1).get(), l.at(1).get());
    copy = dirreclist();
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(l.size(), 2u);

    // Removing keeps the very records, and what adding them again would make
    // of them: a second dependency-hash record (as damaged data may carry)
    // goes to the front once more.
    dirreclist h;
    h.add(dirrec::create(15));
    dirrecref first = dirrec::create(5), second = dirrec::create(5);
    h.add(first);
    h.add(second);
    h.add(dirrec::create(47));
    EXPECT_EQ(kinds(h), (std::vector<int>{5, 5, 15, 47}));
    EXPECT_EQ(h.at(0).get(), second.get());
    h.remove(15);
    EXPECT_EQ(kinds(h), (std::vector<int>{5, 5, 47}));
    // The two kind 5 records have changed places. Before the removal the order was second, first,
    // 15, 47; adding the remaining ones again in that order puts second in, then first ahead of
    // it, then 47 at the end.
    EXPECT_EQ(h.at(0).get(), first.get());
    EXPECT_EQ(h.at(1).get(), second.get());
    h.remove(5);
    h.remove(47);
    EXPECT_EQ(h.size(), 0u);
    // A list emptied by remove() must still accept records and report their kinds.
    h.add(dirrec::create(45));
    EXPECT_EQ(kinds(h), (std::vector<int>{45}));
}

TEST(dirrec_pack, fixed_layouts_round_trip_and_refuse_other_sizes)
{
    unsigned char block[16], back[16] = {};
    for (int i = 0; i < 16; i++)
        block[i] = (unsigned char)(i + 1);
    fileref out;
    out.create_filelist(0);
    pack_block12_u32(out, 1, block, 0x01020304);
    pack_block16(out, 2, block);
    pack_u32_byte(out, 4, 0xdeadbeef, 7);
    uint32_t pos = 0, v = 0;
    uint8_t byte = 0;
    // Declarators in one declaration are initialised from left to right, so the three calls
    // advance pos in frame order. As arguments of a single call their order would not be fixed.
    dirrecref a = dirrec::unpack(out, pos), b = dirrec::unpack(out, pos), c = dirrec::unpack(out, pos);
    ASSERT_TRUE(a.get() && b.get() && c.get());
    EXPECT_TRUE(unpack_block12_u32(*a, back, v));
    // Only 12 bytes are compared, as this layout carries no more of the block; the other four
    // bytes of back are checked after the 16-byte layout is read.
    EXPECT_EQ(memcmp(back, block, 12), 0);
    EXPECT_EQ(v, 0x01020304u);
    EXPECT_TRUE(unpack_block16(*b, back));
    EXPECT_EQ(memcmp(back, block, 16), 0);
    EXPECT_TRUE(unpack_u32_byte(*c, v, byte));
    EXPECT_EQ(v, 0xdeadbeefu);
    EXPECT_EQ(byte, 7);
    // A fat32 record as made has 9 bytes: not the 5-byte layout.
    v = 1;
    EXPECT_FALSE(unpack_u32_byte(*dirrec::create(3), v, byte));
    // The fixed-layout readers leave their outputs alone when they refuse a size, unlike several
    // of the typed views, which reset them.
    EXPECT_EQ(v, 1u);
    EXPECT_FALSE(unpack_block16(*c, back));
}

TEST(dirrec_views, no_list_or_no_record_reads_as_default)
{
    EXPECT_FALSE(packbase(nullptr, 21).set(memfile("x")));
    fileref f;
    EXPECT_FALSE(packbase(nullptr, 21).get(f));
    dirreclist l;
    // An absent flags record reads as 1, not 0, and the same holds for a null list. Code that
    // needs to know whether the record exists can't learn it from this value.
    EXPECT_EQ(flags_data(&l).get(), 1);
    EXPECT_EQ(inode64_data(&l).get(), 0);
    EXPECT_EQ(flags_data(nullptr).get(), 1);
    uint64_t size = 77;
    EXPECT_FALSE(filesize_data(&l).get(size));
    // With no record the size keeps the caller's value, whereas exttime_data below sets its
    // outputs to zero. Callers of filesize_data should preset the variable.
    EXPECT_EQ(size, 77u);
    EXPECT_FALSE(tarhardlink_data(&l).get());
    uint32_t a = 5, b = 5, c = 5;
    EXPECT_FALSE(exttime_data(&l).get(a, b, c));
    EXPECT_EQ(a + b + c, 0u);
    ustring t("x");
    EXPECT_FALSE(text12_data(&l).get(t));
    EXPECT_TRUE(t.empty());
    // Reading through a view, even one that supplies a default, must not add a record to the list.
    EXPECT_EQ(l.size(), 0u);
}

TEST(dirrec_views, writers_and_readers_agree)
{
    // The views share one list, and reading starts only after the last write, so a view that used
    // another's kind would overwrite its record and fail below.
    dirreclist l;
    ASSERT_TRUE(exttime_data(&l).set(1, 2, 3));
    ASSERT_TRUE(u32_data(&l, dirrec::KIND_ACLINODE).set(99));
    // A value of 2 to the 40th has no bits in its lower half, so it would read back as 0 if the
    // size were narrowed to 32 bits.
    ASSERT_TRUE(ovqtar_altdata(&l).set(1ull << 40, 3));
    ASSERT_TRUE(tarhardlink_data(&l).set(0x101));
    ASSERT_TRUE(entrytype_data(&l).set(7, 10, 20));
    ASSERT_TRUE(containerloc_data(&l).set(4, 5, 6));
    ASSERT_TRUE(locchk_data(&l).set(2, 0x1122334455667788ull));
    ASSERT_TRUE(dirstats_data(&l).set(100, 2, 3));
    ASSERT_TRUE(filesize_data(&l).set(12345));
    ASSERT_TRUE(winrec_data(&l).set(9, true, false));
    ASSERT_TRUE(exttime64_data(&l).set(11, 12, 13));
    ASSERT_TRUE(flags_data(&l).set(0x40));
    ASSERT_TRUE(text12_data(&l).set(ustring("note")));
    ASSERT_TRUE(dumpdir_data(&l).set(8, memfile("dirdata")));

    uint32_t a, b, c;
    EXPECT_TRUE(exttime_data(&l).get(a, b, c));
    // Giving each value its own decimal place catches swapped fields: 1, 2 and 3 make 123, while
    // 2, 1 and 3 would make 213.
    EXPECT_EQ(a * 100 + b * 10 + c, 123u);
    EXPECT_TRUE(u32_data(&l, dirrec::KIND_ACLINODE).get(a));
    EXPECT_EQ(a, 99u);
    uint64_t s, x, y;
    uint8_t i;
    EXPECT_TRUE(ovqtar_altdata(&l).get(s, i));
    EXPECT_EQ(s, 1ull << 40);
    EXPECT_EQ(i, 3);
    // No stub record has been written, so the alternate-data record must not answer for it. The
    // failed read also clears s, which still held 2 to the 40th.
    EXPECT_FALSE(ovqtar_stubdata(&l).get(s, i));
    EXPECT_EQ(s, 0u);
    EXPECT_TRUE(tarhardlink_data(&l).get());
    EXPECT_TRUE(entrytype_data(&l).get(i, s, x));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(s + x, 30u);
    EXPECT_TRUE(containerloc_data(&l).get(a, s, x));
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(s * 10 + x, 56u);
    EXPECT_TRUE(locchk_data(&l).get(a, b));
    EXPECT_EQ(a, 2u);
    // The reader returns just the low 32 bits of the 64-bit value written: 0x1122334455667788
    // comes back as 0x55667788.
    EXPECT_EQ(b, 0x55667788u);
    EXPECT_TRUE(dirstats_data(&l).get(s, x, y));
    EXPECT_EQ(s + x + y, 105u);
    EXPECT_TRUE(filesize_data(&l).get(s));
    EXPECT_EQ(s, 12345u);
    bool b0, b1;
    EXPECT_TRUE(winrec_data(&l).get(i, b0, b1));
    EXPECT_EQ(i, 9);
    EXPECT_TRUE(b0);
    EXPECT_FALSE(b1);
    EXPECT_TRUE(exttime64_data(&l).get(s, x, y));
    EXPECT_EQ(s * 100 + x * 10 + y, 11u * 100 + 120 + 13);
    EXPECT_EQ(flags_data(&l).get(), 0x40);
    ustring t;
    EXPECT_TRUE(text12_data(&l).get(t));
    EXPECT_STREQ(t.c_str(), "note");
    fileref rest;
    // The number is taken off the front, and rest receives only the bytes that follow it.
    EXPECT_TRUE(dumpdir_data(&l).get(a, rest));
    EXPECT_EQ(a, 8u);
    EXPECT_EQ(bytes(rest), "dirdata");

    // Writing again replaces the first record's payload, no second record.
    size_t n = l.size();
    // The new value equals the default for an absent record, so reading 1 alone would not show
    // that the record survived; the size check does.
    ASSERT_TRUE(flags_data(&l).set(1));
    EXPECT_EQ(l.size(), n);
    EXPECT_EQ(flags_data(&l).get(), 1);
}

TEST(dirrec_views, wrong_payload_sizes_read_as_failure)
{
    dirreclist l;
    // packbase stores raw bytes without the typed view's layout, which is how payloads of a wrong
    // length get into the list here.
    packbase(&l, dirrec::KIND_FILESIZE).set(memfile("1234"));
    uint64_t s = 9;
    EXPECT_FALSE(filesize_data(&l).get(s));
    // A record of the wrong size sets the output to zero, while a missing record leaves it
    // untouched, as the test of defaults shows with 77.
    EXPECT_EQ(s, 0u);
    // Eleven bytes, one short of three 32-bit values.
    packbase(&l, dirrec::KIND_EXTTIME).set(memfile("12345678901"));
    uint32_t a = 1, b = 1, c = 1;
    EXPECT_FALSE(exttime_data(&l).get(a, b, c));
    EXPECT_EQ(a + b + c, 0u);
    packbase(&l, dirrec::KIND_DEDUPLEADING).set(memfile("short"));
    EXPECT_FALSE(ovqtar_dedup_leading(&l).update(1, 2));
    // A refused update must leave the stored payload as it was.
    EXPECT_EQ(bytes(l.find(dirrec::KIND_DEDUPLEADING)->payload), "short");
    // 25 bytes hold three 64-bit values and one index byte.
    packbase(&l, dirrec::KIND_DEDUPLEADING).set(memfile(std::string(25, '\x01')));
    EXPECT_TRUE(ovqtar_dedup_leading(&l).update(0, 9));
    uint64_t ss, un, v;
    uint8_t idx;
    EXPECT_TRUE(ovqtar_dedup_leading(&l).get(ss, un, v, idx));
    // The payload was filled with 01 bytes, so this value shows that update() left the first field
    // alone and changed only the last number and the index.
    EXPECT_EQ(ss, 0x0101010101010101ull);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(idx, 9);
}

TEST(dirrec_views, location_record_lengths)
{
    dirreclist l;
    location loc;
    loc.media = 2;
    loc.fmtaux = 6;
    loc.coverage_size = 100;
    loc.header_size = 10;
    loc.footer_size = 5;
    loc.chktype = 3;
    loc.chksum = 44;
    loc.format = 3;
    loc.auxid = 123;
    loc.hdrchksum = 7;
    ASSERT_TRUE(location_data(&l).set(loc));
    EXPECT_EQ(l.find(45)->payload.size(), 52u);
    location back;
    // The header checksum is not part of the record: 7 was set in loc, but this preset 8 must
    // survive the read.
    back.hdrchksum = 8;
    EXPECT_TRUE(location_data(&l).get(back));
    EXPECT_EQ(back.media, 2u);
    EXPECT_EQ(back.fmtaux, 6u);
    EXPECT_EQ(back.coverage_size + back.header_size + back.footer_size, 115);
    EXPECT_EQ(back.chktype * 100 + back.chksum, 344u);
    EXPECT_EQ(back.format, 3u);
    EXPECT_EQ(back.auxid, 123);
    EXPECT_EQ(back.hdrchksum, 8u);

    std::string full = bytes(l.find(45)->payload);
    // The last 8 of the 52 bytes hold auxid. A 44-byte record without them is still accepted and
    // reads as auxid -1, with the other fields intact.
    packbase(&l, 45).set(memfile(full.substr(0, 44)));
    EXPECT_TRUE(location_data(&l).get(back));
    EXPECT_EQ(back.auxid, -1);
    EXPECT_EQ(back.format, 3u);
    // One byte below the shortest accepted length. back is still filled from the previous read, so
    // the checks below show that a failure resets it: numbers to 0, sizes and auxid to -1.
    packbase(&l, 45).set(memfile(full.substr(0, 43)));
    EXPECT_FALSE(location_data(&l).get(back));
    EXPECT_EQ(back.media + back.format + back.fmtaux + back.chktype + back.chksum, 0u);
    EXPECT_EQ(back.coverage_size, -1);
    EXPECT_EQ(back.header_size, -1);
    EXPECT_EQ(back.footer_size, -1);
    EXPECT_EQ(back.auxid, -1);
}

TEST(dirrec_views, metadata_location_and_path)
{
    dirreclist l;
    unsigned char h[20];
    for (int i = 0; i < 20; i++)
        h[i] = (unsigned char)(i + 1);
    baselocation m;
    m.media = 1;
    m.metadataid = location_types::MetadataId(hashcode(h));
    ASSERT_TRUE(metaloc_data(&l).set(m));
    // Four bytes of media, two of id length and the 20-byte hash make 26. The three-byte id
    // further down gives 4 + 2 + 3 = 9.
    EXPECT_EQ(l.find(48)->payload.size(), 26u);
    baselocation back;
    EXPECT_TRUE(metaloc_data(&l).get(back));
    EXPECT_TRUE(back == m);
    m.media = 6;
    m.metadataid = location_types::MetadataId((const unsigned char *)"abc", 3);
    ASSERT_TRUE(metaloc_data(&l).set(m));
    EXPECT_EQ(l.find(48)->payload.size(), 9u);
    EXPECT_TRUE(metaloc_data(&l).get(back));
    EXPECT_TRUE(back == m);
    // Stored lengths past the payload are refused.
    for (const std::string &bad : {std::string("\x06\x00\x00\x00\x09\x00"
                                               "abc",
                                               9),
                                   std::string("\x01\x00\x00\x00\x14\x00"
                                               "short",
                                               11),
                                   std::string("\x06\x00", 2)}) {
        // The first string claims 9 id bytes and has 3, the second claims 20 and has 5, and the
        // third ends inside the media number.
        packbase(&l, 48).set(memfile(bad));
        EXPECT_FALSE(metaloc_data(&l).get(back));
        EXPECT_EQ(back.media, 0u);
    }

    ASSERT_TRUE(path_data(&l).set(upath(ustring("/data/dir/file"))));
    upath p;
    EXPECT_TRUE(path_data(&l).get(p));
    EXPECT_STREQ(p.unix_image().c_str(), "/data/dir/file");
    // The stored length says 16, but only the 6 bytes of "/short" follow. p still holds the
    // earlier path, so it must be cleared and not left looking like a result.
    packbase(&l, 51).set(memfile(std::string("\x10\x00/short", 8)));
    EXPECT_FALSE(path_data(&l).get(p));
    EXPECT_TRUE(p.isempty());
}

TEST(dirrec_views, backup_tag_limit_and_entry_sequence)
{
    // The capture has to exist before the refused set() below, whose message it looks for.
    kptest::logcapture log;
    dirreclist l;
    EXPECT_TRUE(backuptag_data(&l).set(ustring(std::string(4096, 't'))));
    EXPECT_FALSE(backuptag_data(&l).set(ustring(std::string(4097, 'u'))));
    EXPECT_TRUE(log.has("dirrec_pack::backuptag_data::set size to big")) << log.all();
    ustring tag;
    EXPECT_TRUE(backuptag_data(&l).get(tag));
    EXPECT_EQ(tag.length(), 4096);
    // The refused 4097-byte tag was made of 'u', so a 't' here shows that the earlier tag stayed
    // in place.
    EXPECT_EQ(tag.at(0), 't');

    lara_data lara(&l);
    EXPECT_TRUE(lara.reset(2));
    EXPECT_TRUE(lara.add(memfile("one")));
    // An empty entry counts as an entry and keeps its position between the other two.
    EXPECT_TRUE(lara.add(memfile("")));
    EXPECT_TRUE(lara.add(memfile("three")));
    // Each entry is preceded by a one-byte length, so 255 is the longest that fits. A refused
    // entry must not disturb the three already stored.
    EXPECT_FALSE(lara.add(memfile(std::string(256, 'x'))));
    std::vector<fileref> entries;
    EXPECT_TRUE(lara.get(entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(bytes(entries[0]), "one");
    EXPECT_EQ(entries[1].size(), 0u);
    EXPECT_EQ(bytes(entries[2]), "three");
    // The first length, 2, yields "ab"; the next asks for 9 bytes where only "x" is left. The read
    // fails, yet the entry found before the damage stays in the vector, so callers must check the
    // result before using it.
    packbase(&l, 13).set(memfile(std::string("\x02"
                                             "ab\x09"
                                             "x",
                                             5)));
    // Cleared so that the count below belongs to this read alone.
    entries.clear();
    EXPECT_FALSE(lara.get(entries));
    EXPECT_EQ(entries.size(), 1u);
}

TEST(dirrec, frames_of_short_and_long_payloads_held_in_any_object)
{
    // Short payloads go out with their frame head in one piece; every length
    // and every kind of payload object must give the same frame bytes.
    for (uint32_t n : {1u, 59u, 60u, 61u, 300u}) {
        std::string body;
        // Changing letters make a shifted or repeated piece visible, which a run of one character
        // would hide.
        for (uint32_t i = 0; i < n; i++) body += (char)('a' + i % 26);
        fileref whole = memfile("::" + body + "::");
        // The same bytes are held once as a whole object and once as a slice from the middle of a
        // larger one. A wrong offset or length in the slice would bring a colon into the frame.
        fileref payloads[] = {memfile(body), whole.slice(2, n)};
        for (fileref &p : payloads) {
            dirrec r(44);
            r.setdata(p);
            fileref out;
            out.create_filelist(0);
            r.pack(out);
            // The expected head is built by hand. For n = 300, or 0x012c, the length bytes are 2c
            // 01, the one case here with a high byte that isn't zero.
            std::string want = std::string("\x2c\x00", 2) + (char)(n & 0xFF) + (char)(n >> 8) + body;
            EXPECT_EQ(bytes(out), want) << n;
        }
    }
}

TEST(dirrec, a_list_with_room_made_adds_as_an_empty_one)
{
    dirreclist plain, roomy;
    roomy.reserve(8);
    EXPECT_EQ(roomy.size(), 0u);
    // Reserved room must not be searched as if it held records.
    EXPECT_EQ(roomy.find(dirrec::KIND_DEPHASH).get(), nullptr);
    // The second dependency-hash record goes in front of what is already there, so the final order
    // is second hash, first hash, 33, 27. The casts give the braced list the single element type
    // it needs.
    for (int32_t kind : {(int32_t)dirrec::KIND_DEPHASH, 33, (int32_t)dirrec::KIND_DEPHASH, 27}) {
        // One record goes into both lists, which lets the loop below compare pointers.
        dirrecref r = dirrec::create(kind);
        plain.add(r);
        roomy.add(r);
    }
    ASSERT_EQ(roomy.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(roomy.at(i).get(), plain.at(i).get()) << i;
}

// The list keeps which kinds it may hold, to answer for absent ones without
// reading its records: after any mix of changes, its answers are those of a
// look through the records. Kinds from 63 up and below 0 share one mark.
TEST(dirreclist, answers_for_each_kind_as_its_records_say_through_every_change)
{
    // 62 and 63 lie on either side of the shared mark. With 63 in the list and 64 absent, the mark
    // alone can't answer for 64, so the records must be read. 0xFFFF and -1 agree in their low 16
    // bits but are different kinds. The name hides the helper function kinds() within this test.
    const std::vector<int32_t> kinds = {0, 1, 5, 15, 26, 36, 45, 47, 53, 62, 63, 64, 100, 0xFFFF, -1};
    // The plain search that the list is measured against. It returns the first match, so with
    // duplicates find() has to give the first one too.
    auto scan = [](const dirreclist &l, int32_t kind) -> dirrec * {
        for (size_t i = 0; i < l.size(); i++)
            if (l.at(i).get() != nullptr && l.at(i)->kind == kind) return l.at(i).get();
        return nullptr;
    };
    dirreclist lists[2];
    // A fixed seed makes the sequence the same in each run, so the step number in a failure
    // message can be reached again.
    std::mt19937 pick(20270105);
    for (int step = 0; step < 4000; step++) {
        dirreclist &l = lists[pick() % 2];
        const int32_t kind = kinds[pick() % kinds.size()];
        switch (pick() % 8) {
        case 0:
        case 1:
        case 2:
            l.add(dirrec::create(kind));
            break;
        case 3:
        case 4:
            l.remove(kind);
            break;
        case 5:
            // Clearing happens in about one step of 64, which leaves the lists time to collect
            // duplicates and kinds sharing a mark.
            if (pick() % 8 == 0) l.clear();
            break;
        case 6:
            lists[0].swap(lists[1]);
            break;
        default:
            // The target may be l itself, so this covers assigning a list a copy of its own
            // contents as well as overwriting the other one.
            lists[pick() % 2] = dirreclist(l);
            break;
        }
        // Both lists are checked after each step, since a swap or a copy can change the one that
        // wasn't picked.
        for (const dirreclist &each : lists)
            for (int32_t k : kinds) {
                dirrec *there = scan(each, k);
                ASSERT_EQ(each.has(k), there != nullptr) << "step " << step << ", kind " << k;
                ASSERT_EQ(each.find(k).get(), there) << "step " << step << ", kind " << k;
            }
    }
}
