// Tests of locations and their identifiers: ids, name tables, comparison,
// consistency, text and XML forms.

#include "quillet/direlem/location.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string>

using location_types::GenericId;
using location_types::MetadataId;
using location_types::SavesetId;

// The bytes run from a0 to b3, all different, so a shifted or shortened hash is easy to spot in
// the expected texts below.
static hashcode samplehash()
{
    unsigned char b[20];
    for (int i = 0; i < 20; i++)
        b[i] = (unsigned char)(0xa0 + i);
    return hashcode(b);
}

TEST(location_ids, text_ids_keep_a_nul_the_length_does_not_count)
{
    SavesetId s(42);
    ASSERT_EQ(s.size(), 2u);
    // Three bytes are compared although size() is 2, which takes in the NUL behind the digits.
    // Code that reads data() as a C string depends on that byte.
    EXPECT_EQ(memcmp(s.data(), "42\0", 3), 0);
    EXPECT_TRUE(s == 42);
    // The shared first digit is not enough, since the whole text has to match.
    EXPECT_FALSE(s == 4);
    // Plain text order would put "100" before "42", so this pair shows that ids made from numbers
    // sort by value. Equal ids are not less than one another, as a strict ordering for sorted
    // containers requires.
    EXPECT_TRUE(s < SavesetId(100));
    EXPECT_FALSE(SavesetId(100) < s);
    EXPECT_TRUE(SavesetId(ustring("13")) < SavesetId(ustring("31")));
    EXPECT_FALSE(SavesetId(ustring("31")) < SavesetId(ustring("31")));
    GenericId t(ustring("abc"));
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.data()[3], 0);
}

TEST(location_ids, empty_ids_are_equal_and_copies_share_bytes)
{
    // An id made from an empty string is the same as one made from nothing, so callers need a
    // single test for a missing id.
    GenericId a, b(ustring(""));
    EXPECT_TRUE(a.isempty());
    EXPECT_TRUE(b.isempty());
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a != GenericId(ustring("x")));
    GenericId c(ustring("xy"));
    GenericId d(c);
    // The pointers are equal, so copying an id does not duplicate its bytes. Equality still goes
    // by content, as the ids built separately below show with a different last byte and a
    // different length.
    EXPECT_EQ(c.data(), d.data());
    EXPECT_TRUE(c == d);
    EXPECT_TRUE(c != GenericId(ustring("xz")));
    EXPECT_TRUE(c != GenericId(ustring("xyz")));
    GenericId e;
    // A request for no bytes is refused and leaves the id empty. After a successful call size() is
    // the number of bytes asked for.
    EXPECT_FALSE(e.allocate(0));
    EXPECT_TRUE(e.isempty());
    EXPECT_TRUE(e.allocate(8));
    EXPECT_EQ(e.size(), 8u);
}

TEST(location_ids, metadata_ids_hold_the_hash)
{
    hashcode h = samplehash();
    MetadataId m(h);
    EXPECT_EQ(m.size(), 20u);
    EXPECT_TRUE(m.tohash() == h);
    EXPECT_EQ(std::string(m.hexdigest().c_str()), std::string(h.hexdigest().c_str()));
    // The short form is the first 20 of the 40 digits, which is half the hash, followed by three
    // dots.
    EXPECT_EQ(std::string(m.shortimage().c_str()), std::string(h.hexdigest().substr(0, 20).c_str()) + "...");
    MetadataId fromhex(h.hexdigest());
    EXPECT_TRUE(fromhex == m);
    // Digits in upper case are read to the same bytes, so the two ids compare equal.
    MetadataId upper(h.hexdigest().toupper());
    EXPECT_TRUE(upper == m);
    // Not exactly 40 hexadecimal digits: no id rather than a wrong one.
    for (const char *bad : {"", "abc", "zz0102030405060708090a0b0c0d0e0f10111213",
                            "000102030405060708090a0b0c0d0e0f1011121314"})
        EXPECT_TRUE(MetadataId(ustring(bad)).isempty()) << bad;
}

// An id can hold any number of bytes, but a hash has exactly 20. Converting 7 bytes yields the
// null hash and one log line, while an empty id yields it silently, because having no id is a
// normal state.
TEST(location_ids, wrong_length_converts_to_null_hash_with_a_log_line)
{
    kptest::logcapture log;
    const unsigned char seven[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_TRUE(MetadataId(seven, 7).tohash().isnull());
    EXPECT_EQ(log.count("Can't convert Metadata"), 1) << log.all();
    // Clearing the log makes the next count cover the empty id alone.
    log.clear();
    EXPECT_TRUE(MetadataId().tohash().isnull());
    EXPECT_EQ(log.count("Can't convert Metadata"), 0) << log.all();
}

// A printable byte stands for itself and others become hexadecimal without a leading zero, so 0
// prints as 0, 5 as 5 and 31 as 1f. The text cannot be turned back into bytes, because a0ff could
// also be four printable characters.
TEST(location_ids, image_prints_unprintable_bytes_as_short_hex)
{
    const unsigned char b[] = {'a', 0, 255, 5, 31, 'Z'};
    EXPECT_STREQ(GenericId(b, 3).image().c_str(), "a0ff");
    EXPECT_STREQ(GenericId(b, 6).image().c_str(), "a0ff51fZ");
    EXPECT_STREQ(GenericId().image().c_str(), "");
}

TEST(location_names, media_and_format_tables)
{
    // Media and formats are numbered separately: 2 is zqr as a medium and raw as a format. Numbers
    // beyond either table, negative ones included, give "invalid" instead of reading outside it.
    struct {
        int64_t n;
        const char *media, *format;
    } cases[] = {{0, "unknown", "unknown"}, {1, "peld", "peld"},        {2, "zqr", "raw"},
                 {3, "disk", "qmsf"},       {4, "pipe", "pax"},         {5, "socket", "vavi"},
                 {6, "cat", "invalid"},     {7, "tallowfs", "invalid"}, {8, "invalid", "invalid"},
                 {-1, "invalid", "invalid"}};
    for (auto &c : cases) {
        EXPECT_STREQ(location::medianame(c.n), c.media) << c.n;
        EXPECT_STREQ(location::formatname(c.n), c.format) << c.n;
        // The way back from name to number is tried just for numbers that have a name of their
        // own, because "invalid" stands for many.
        if (c.n >= 0 && c.n < 8) {
            EXPECT_EQ(location::medianumber(ustring(c.media)), (uint32_t)c.n);
        }
        if (c.n >= 0 && c.n < 6) {
            EXPECT_EQ(location::formatnumber(ustring(c.format)), (uint32_t)c.n);
        }
    }
    // Media names must match in case, whereas format names need not: "ZQR" gives 0 but "QMSF"
    // gives 3. The result 0 is also the number of "unknown", so a caller cannot tell an
    // unrecognised name from that one.
    EXPECT_EQ(location::medianumber(ustring("ZQR")), 0u);
    EXPECT_EQ(location::medianumber(ustring("bogus")), 0u);
    // Three further spellings lead to raw: "file" and "none" are aliases for it, and case is
    // ignored.
    for (const char *raw : {"FILE", "none", "Raw"})
        EXPECT_EQ(location::formatnumber(ustring(raw)), 2u) << raw;
    EXPECT_EQ(location::formatnumber(ustring("tar")), 0u);
    EXPECT_EQ(location::formatnumber(ustring("QMSF")), 3u);
}

// Nearly every field gets a value other than its default, so that a field lost in a copy, a
// comparison or a text shows up. The expected strings below spell these numbers out, so a change
// here must be made there too.
static location zqrsample()
{
    location l;
    l.media = location::media_zqr;
    l.metadataid = MetadataId(samplehash());
    l.format = location::format_qmsf;
    l.coverage_size = 4096;
    l.header_size = 64;
    l.footer_size = 32;
    l.abs_offset = 123456;
    l.chktype = 2;
    l.chksum = 77;
    l.hdrchksum = 1;
    l.bdychksum = 2;
    l.ftrchksum = 3;
    l.auxid = 9;
    l.clientid = "client-a";
    l.backupid = 0xabc;
    l.containerid = 4;
    l.relpath = upath(ustring("dir/file"));
    l.savesetid = SavesetId(17);
    return l;
}

TEST(location, new_location_is_empty)
{
    location l;
    EXPECT_EQ(l.media, 0u);
    EXPECT_TRUE(l.metadataid.isempty());
    // The unset value of auxid is -1, not 0, and resetdata goes back to it.
    EXPECT_EQ(l.auxid, -1);
    EXPECT_TRUE(l.relpath.isempty());
    EXPECT_EQ(l.relpath.kind(), (int)upath::unixkind);
    EXPECT_TRUE(l.savesetid.isempty());
    EXPECT_EQ(l.emd.get(), nullptr);
    EXPECT_TRUE(l.is_consistent());
    EXPECT_TRUE(l.isnull());
    EXPECT_STREQ(l.image(false).c_str(), "media:unknown fmt:0 <no details>");
    location *heap = new location(zqrsample());
    // The two samples build their ids separately and share no bytes, so this equality rests on
    // content.
    EXPECT_TRUE(*heap == zqrsample());
    delete heap;
}

TEST(location, equality_ignores_footer_checksum_type_and_catalogue_entry)
{
    // The first part changes fields that equality leaves out, all at once. The second changes one
    // field at a time and expects a difference.
    location a = zqrsample();
    location b = a;
    EXPECT_EQ(a.metadataid.data(), b.metadataid.data());
    b.footer_size = 1;
    b.chktype = 9;
    // The overall chksum counts in the comparison below, but its type and the separate header,
    // body and footer sums do not.
    b.fmtaux = 5;
    b.hdrchksum = b.bdychksum = b.ftrchksum = 0;
    b.emd = emd_elementp(new emd_element);
    EXPECT_TRUE(a == b);
    // Each of these fields makes a difference.
    void (*changes[])(location &) = {
        [](location &l) { l.media = 3; },
        [](location &l) { l.metadataid = MetadataId(); },
        [](location &l) { l.format = 2; },
        [](location &l) { l.backupid++; },
        [](location &l) { l.containerid++; },
        [](location &l) { l.coverage_size++; },
        [](location &l) { l.header_size++; },
        [](location &l) { l.abs_offset++; },
        [](location &l) { l.chksum++; },
        [](location &l) { l.clientid = "other"; },
        [](location &l) { l.auxid = -1; },
        [](location &l) { l.relpath = upath(ustring("dir/other")); },
        [](location &l) { l.savesetid = SavesetId(18); },
    };
    for (size_t i = 0; i < sizeof changes / sizeof changes[0]; i++) {
        // A fresh copy for each change keeps the changes from adding up, so a failure points at
        // one field.
        location c = a;
        changes[i](c);
        EXPECT_FALSE(a == c) << "change " << i;
    }
}

TEST(location, placed_copy_and_resetdata)
{
    location a = zqrsample();
    // The third argument replaces the offset in both cases. The second decides whether the sizes
    // and the checksum with its type are cleared or taken over.
    location keep(a, false, 99);
    EXPECT_EQ(keep.abs_offset, 99);
    EXPECT_EQ(keep.coverage_size, 4096);
    EXPECT_EQ(keep.chksum, 77u);
    location bare(a, true, 100);
    EXPECT_EQ(bare.abs_offset, 100);
    EXPECT_EQ(bare.coverage_size, 0);
    EXPECT_EQ(bare.header_size, 0);
    EXPECT_EQ(bare.footer_size, 0);
    EXPECT_EQ(bare.chksum, 0u);
    EXPECT_EQ(bare.chktype, 0u);
    // The separate header checksum survives this constructor even with clearing on, whereas
    // resetdata below sets it to 0 as well.
    EXPECT_EQ(bare.hdrchksum, 1u);

    a.resetdata();
    EXPECT_EQ(a.coverage_size + a.header_size + a.footer_size + a.abs_offset, 0);
    EXPECT_EQ(a.chktype + a.chksum + a.hdrchksum + a.bdychksum + a.ftrchksum, 0u);
    EXPECT_EQ(a.auxid, -1);
    // What says where the data belongs stays after a reset: medium, backup, container and relative
    // path. Just the measurements and checksums go.
    EXPECT_EQ(a.media, 2u);
    EXPECT_EQ(a.backupid, 0xabcu);
    EXPECT_EQ(a.containerid, 4u);
    EXPECT_FALSE(a.relpath.isempty());
}

TEST(location, consistency_by_media)
{
    // Each function starts from a new location and sets the few fields its rule looks at, so the
    // other fields hold their defaults.
    struct {
        const char *what;
        void (*set)(location &);
        bool consistent;
    } cases[] = {
        {"zqr qmsf without footer",
         [](location &l) {
             l.media = 2;
             l.format = 3;
             l.coverage_size = 10;
             l.header_size = 1;
         },
         false},
        {"zqr raw without footer",
         [](location &l) {
             l.media = 2;
             l.format = 2;
             l.coverage_size = 10;
         },
         true},
        {"zqr qmsf framed",
         [](location &l) {
             l.media = 2;
             l.format = 3;
             l.coverage_size = 10;
             l.header_size = 1;
             l.footer_size = 1;
         },
         true},
        {"zqr no coverage",
         [](location &l) {
             l.media = 2;
             l.format = 3;
         },
         true},
        {"zqr negative coverage",
         [](location &l) {
             l.media = 2;
             l.coverage_size = -1;
         },
         false},
        {"peld in a container",
         [](location &l) {
             l.media = 1;
             l.containerid = 3;
         },
         false},
        {"peld positive offset",
         [](location &l) {
             l.media = 1;
             l.abs_offset = 5;
         },
         false},
        {"peld plain",
         [](location &l) {
             l.media = 1;
             l.abs_offset = -1;
         },
         true},
        {"unknown with checksum", [](location &l) { l.bdychksum = 1; }, false},
        {"unknown with backup", [](location &l) { l.backupid = 1; }, false},
        {"unknown negative offset", [](location &l) { l.abs_offset = -1; }, true},
        {"disk with anything",
         [](location &l) {
             l.media = 3;
             l.coverage_size = -5;
             l.containerid = 9;
         },
         true},
        {"socket", [](location &l) { l.media = 5; }, true},
    };
    for (auto &c : cases) {
        location l;
        c.set(l);
        EXPECT_EQ(l.is_consistent(), c.consistent) << c.what;
    }
}

// Media 6 and 7 have names in the table, yet they are refused like 8, which has none. Each refusal
// writes one log line, hence the count of 3.
TEST(location, media_above_five_is_inconsistent_and_logged)
{
    kptest::logcapture log;
    for (uint32_t m : {6u, 7u, 8u}) {
        location l;
        l.media = m;
        EXPECT_FALSE(l.is_consistent()) << m;
    }
    EXPECT_EQ(log.count("DIRELEM::location::is_consistent returns false loc:media:"), 3) << log.all();
    // Empty ids leave their labels in the text with nothing after them.
    EXPECT_TRUE(log.has("loc:media: cat fmt:0 savesetId: metadataId:")) << log.all();
}

TEST(location, placement_nullness_and_base_equality)
{
    location l;
    // Media 2 to 5 count as placed whatever the offset, which is still 0 here.
    for (uint32_t m = 2; m <= 5; m++) {
        l.media = m;
        EXPECT_TRUE(l.hasplacement()) << m;
    }
    // The steps build on one another. Medium 1 is not placed at offset 0, becomes placed at -1,
    // and loses that again once a container is set while the offset stays at -1.
    l.media = 1;
    EXPECT_FALSE(l.hasplacement());
    l.abs_offset = -1;
    EXPECT_TRUE(l.hasplacement());
    l.containerid = 1;
    EXPECT_FALSE(l.hasplacement());

    // Media 1 and 6 are null when they have no usable hash, and an id of all zero bytes counts as
    // none. Medium 2 is not null even with an empty id.
    baselocation b;
    b.media = 1;
    EXPECT_TRUE(b.isnull());
    b.metadataid = MetadataId(hashcode::nullhash());
    EXPECT_TRUE(b.isnull());
    b.metadataid = MetadataId(samplehash());
    EXPECT_FALSE(b.isnull());
    b.media = 6;
    EXPECT_FALSE(b.isnull());
    b.metadataid = MetadataId();
    EXPECT_TRUE(b.isnull());
    b.media = 2;
    EXPECT_FALSE(b.isnull());

    baselocation c = b;
    EXPECT_TRUE(b == c);
    c.media = 3;
    EXPECT_FALSE(b == c);
    // An empty id prints as 40 zeros here, the same as a null hash would.
    EXPECT_STREQ(b.image().c_str(), "media: zqr metaId:0000000000000000000000000000000000000000");
}

TEST(location, fullpath_joins_catalogue_path_and_relpath)
{
    location l;
    EXPECT_TRUE(l.fullpath().isempty());
    l.relpath = upath(ustring("a/b"));
    EXPECT_STREQ(l.fullpath().image('/').c_str(), "a/b");
    emd_element *e = new emd_element;
    // The location's handle now owns the element and e is a plain pointer to it. The test may go
    // on writing through e while l lives, but must not delete it.
    l.emd = emd_elementp(e);
    // The element's path is still empty, so it adds neither text nor a leading slash.
    EXPECT_STREQ(l.fullpath().image('/').c_str(), "a/b");
    e->peldFullPath = "/srv/stream1";
    EXPECT_STREQ(l.fullpath().image('/').c_str(), "/srv/stream1/a/b");
    l.relpath = upath();
    // An empty relative path leaves no slash at the end.
    EXPECT_STREQ(l.fullpath().image('/').c_str(), "/srv/stream1");
    location copy = l;
    // The count is 2 for the handles in l and copy, which share one element. The pointer e is not
    // counted.
    EXPECT_EQ(e->getrefcount(), 2);
}

TEST(location, text_forms)
{
    location l = zqrsample();
    // With true the text is a short list of the placement, and with false it has fixed-width
    // columns and all checksums. The backup number 0xabc appears there in upper-case hexadecimal
    // without a prefix.
    EXPECT_STREQ(l.image(true).c_str(),
                 "media: zqr fmt:3, containerid:4, abs:123456, coverage:4096, header:64, footer:32");
    EXPECT_STREQ(
        l.image(false).c_str(),
        "media: zqr fmt:3 bid:              ABC cid:   4 cover:    4096 head:   64 foot:  32 abs:  123456 "
        "chksum:          77 chktype:  2 hdrchksum:           1 bdychksum:           2 ftrchksum:           "
        "3, "
        "enc_ctr:[null], emd_relpth:dir/file");
    emd_element *e = new emd_element;
    e->streamIndex = 1;
    e->streamType = 3;
    e->clientFilePath = "/c";
    e->clientFileName = "f";
    e->peldFullPath = "/s";
    e->zqrFileName = "z";
    e->ctime = 10;
    e->mtime = 11;
    e->atime = 12;
    // This size is above 4294967295, so it would come out wrong if it passed through 32 bits on
    // its way to the text.
    e->zqrSize = 5000000000ull;
    // The text rounds to two decimals, so 12.345 appears as 12.35. The stream type 3 is shown by
    // its format name, qmsf, and the crc in hexadecimal.
    e->percentNew = 12.345;
    e->contentHandle = "h";
    e->crc = 0xbeef;
    e->crcType = "crc32";
    e->contentOnly = true;
    l.emd = emd_elementp(e);
    std::string img = l.image(false).c_str();
    EXPECT_NE(
        img.find("enc_ctr:[streamIndex:1 streamType:qmsf clientFilePath:/c clientFileName:f peldFullPath:/s "
                 "ZQFileName:z fileCTime:10 fileMTime:11 fileATime:12 fileSize:5000000000 percentNew:12.35 "
                 "fileContentHandle:h crc:beef crc_type:crc32 content_only:1], emd_relpth:dir/file"),
        std::string::npos)
        << img;

    location p;
    p.media = 1;
    p.metadataid = MetadataId(samplehash());
    // This medium shows the first 10 digits of the hash, half of what the short image used for
    // medium 6 below shows.
    EXPECT_STREQ(p.image(false).c_str(), "media:peld fmt:0 hash=a0a1a2a3a4...");
    location c;
    c.media = 6;
    c.savesetid = SavesetId(42);
    c.metadataid = MetadataId(samplehash());
    EXPECT_STREQ(c.image(true).c_str(), "media: cat fmt:0 savesetId:42 metadataId:a0a1a2a3a4a5a6a7a8a9...");
    location d;
    d.media = 3;
    d.format = 2;
    EXPECT_STREQ(d.image(false).c_str(), "media:disk fmt:2");
    // A number without a name prints as "invalid" and does not stop the text from being made.
    d.media = 9;
    EXPECT_STREQ(d.image(false).c_str(), "media:invalid fmt:2");
}

TEST(location, xml_form)
{
    location l = zqrsample();
    // Taking the footer away from a framed format with coverage makes the location inconsistent,
    // and the XML is still produced and says so.
    l.footer_size = 0;
    xml_messagep x = l.xml();
    ASSERT_NE(x.get(), nullptr);
    EXPECT_STREQ(x->get("consistent").c_str(), "false");
    // Medium and format appear as numbers here, not as names. The backup number has a 0x prefix
    // and lower-case digits, unlike in the text form.
    EXPECT_STREQ(x->get("media").c_str(), "2");
    EXPECT_STREQ(x->get("format").c_str(), "3");
    EXPECT_STREQ(x->get("backupid").c_str(), "0xabc");
    EXPECT_STREQ(x->get("containerid").c_str(), "4");
    EXPECT_STREQ(x->get("coverage_size").c_str(), "4096");
    EXPECT_STREQ(x->get("header_size").c_str(), "64");
    EXPECT_STREQ(x->get("footer_size").c_str(), "0");
    EXPECT_STREQ(x->get("abs_offset").c_str(), "123456");
    // The checksum and its type sit together under one name and are reached with a dotted path.
    EXPECT_STREQ(x->get("checksum.value").c_str(), "77");
    EXPECT_STREQ(x->get("checksum.type").c_str(), "2");
    EXPECT_STREQ(location().xml()->get("consistent").c_str(), "true");
}
