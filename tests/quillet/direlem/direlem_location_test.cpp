// Element locations (built from the fields, attached, carried through packed
// records and placed at running offsets), the extra metadata after a packed
// record, the listing forms of an element and the path checks.
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/options/uapp.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <map>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// All twenty bytes are the same, which makes a hash easy to recognise in hex: 0xAB shows up as
// abababab.
hashcode hashof(unsigned char fill)
{
    unsigned char b[20];
    memset(b, fill, sizeof b);
    return hashcode(b);
}

// The fixed values come back in the expected listings: size 1234, user 1000, group 100, mode
// 0100644 as -rw-r--r-- and the time 1700000000 as 2023-11-14 22:13:20. The path is /data/ plus
// the name unless a test replaces it.
DIRELEMp element(const std::string &name, const hashcode &h = hashof(0x5A))
{
    DIRELEMp e(new DIRELEM());
    e->sethash(h);
    e->set_base_mtime(1700000000);
    e->set_nominalsize(1234);
    e->set_unixattrs(0100644, 1000, 100);
    e->setname(ustring(name.c_str()));
    e->setpath(upath(ustring(("/data/" + name).c_str())));
    return e;
}

::location diskloc(int64_t offset, int64_t coverage)
{
    ::location l;
    l.media = ::location::media_disk;
    l.format = ::location::format_raw;
    l.abs_offset = offset;
    l.coverage_size = coverage;
    // A location built from the hash alone has container 0, so 9 tells a held location from a
    // built one.
    l.containerid = 9;
    return l;
}

// One extra-metadata section: u32 length, kind byte, payload.
void addsection(std::string &out, uint8_t kind, const std::string &payload)
{
    // The length counts the payload only, not itself or the kind byte, so a payload of "xx" makes
    // a section of 4 + 1 + 2 = 7 bytes.
    uint32_t n = (uint32_t)payload.size();
    out.append((const char *)&n, 4);
    out.push_back((char)kind);
    out += payload;
}

// A backup-stream header of the security stream followed by its bytes.
std::string securitystream(const std::string &acl)
{
    std::string s;
    // The four fields take 4 + 4 + 8 + 4 = 20 bytes. With a name size of 0 no name follows, and
    // the security data starts directly after them.
    uint32_t id = 3, attrs = 0, namesize = 0;
    uint64_t size = acl.size();
    s.append((const char *)&id, 4);
    s.append((const char *)&attrs, 4);
    s.append((const char *)&size, 8);
    s.append((const char *)&namesize, 4);
    return s + acl;
}

// Puts the given bytes directly behind the packed record, which is where the extra metadata is
// looked for. An empty string gives the bare record.
fileref packed(DIRELEM &e, const std::string &after)
{
    fileref out;
    EXPECT_TRUE(e.dolayout(out, false));
    std::string all((const char *)out.data(), out.size());
    all += after;
    fileref f;
    f.create_filemem_copy(all.data(), (uint32_t)all.size());
    return f;
}

// The listing element's text parsed back, with its attributes in order.
struct parsedxml {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    // Stays false when the text is not well-formed, which lets a test expect a listing that no
    // parser accepts.
    bool ok = false;

    explicit parsedxml(const ustring &text)
    {
        xmlDocPtr doc = xmlReadMemory(text.c_str(), text.length(), "listing.xml", nullptr, XML_PARSE_NONET);
        if (!doc) return;
        xmlNodePtr root = xmlDocGetRootElement(doc);
        name = (const char *)root->name;
        for (xmlAttrPtr a = root->properties; a; a = a->next) {
            // The string is allocated by libxml2 and may be null for an empty value, so it is
            // copied, with null taken as empty, and then released with xmlFree.
            xmlChar *v = xmlNodeListGetString(doc, a->children, 1);
            attrs.emplace_back((const char *)a->name, v ? (const char *)v : "");
            xmlFree(v);
        }
        // The name and the attributes have been copied into strings by now, so nothing points into
        // the document when it goes.
        xmlFreeDoc(doc);
        ok = true;
    }
    std::string get(const std::string &key) const
    {
        for (auto &a : attrs)
            if (a.first == key) return a.second;
        // A marker instead of an empty string, so a test can tell a missing attribute from one
        // with an empty value.
        return "<absent>";
    }
};

TEST(direlem_location, location_value_from_the_element_fields)
{
    // Without a held location the hash decides: a real one gives a content-addressed location and
    // a null one gives unknown. A held location wins in both cases.
    struct {
        const char *what;
        hashcode hash;
        bool withdataloc;
        uint32_t media;
        uint32_t format;
        int64_t offset;
    } cases[] = {
        {"hash, no location", hashof(0x11), false, ::location::media_peld, ::location::format_peld, 0},
        {"null hash, no location", hashcode(), false, ::location::media_unknown, ::location::format_unknown,
         0},
        {"held location wins", hashof(0x22), true, ::location::media_disk, ::location::format_raw, 4096},
        {"held location, null hash", hashcode(), true, ::location::media_disk, ::location::format_raw, 4096},
    };
    for (auto &c : cases) {
        DIRELEMp e = element("f", c.hash);
        if (c.withdataloc) e->setdataloc(diskloc(4096, 10));
        ::location l = e->location();
        EXPECT_EQ(l.media, c.media) << c.what;
        EXPECT_EQ(l.format, c.format) << c.what;
        EXPECT_EQ(l.abs_offset, c.offset) << c.what;
        // The held location was made without an identifier, so the hash seen here was filled in
        // from the element.
        EXPECT_EQ(l.metadataid.tohash(), c.hash) << c.what;
        EXPECT_EQ(l.containerid, c.withdataloc ? 9u : 0u) << c.what;

        std::string img = e->datalocation_image().c_str();
        EXPECT_EQ(img.rfind("dataloc:(", 0), 0u) << img;
        EXPECT_EQ(img.back(), ')') << img;
        EXPECT_NE(img.find(::location::medianame(c.media)), std::string::npos) << img;
    }

    // The metadata location is built the same way from its own field.
    DIRELEMp e = element("m", hashof(0x33));
    e->setdataloc(diskloc(1, 1));
    // The data location set just before must not show through here: the metadata location is still
    // built from the hash until its own field is set.
    EXPECT_EQ(e->metalocation().media, (uint32_t)::location::media_peld);
    e->setmetaloc(diskloc(7, 3));
    EXPECT_EQ(e->metalocation().abs_offset, 7);
    EXPECT_EQ(e->metalocation().metadataid.tohash(), hashof(0x33));
}

TEST(direlem_location, set_location_replaces_records_and_survives_a_packed_record)
{
    DIRELEMp e = element("r");
    // These two records describe a different place, container 17 at offset 4096. Left behind, they
    // would contradict the new location once the element is packed and read again.
    dirrec_pack::containerloc_data(e->dirrecs()).set(17, 4096, 999);
    dirrec_pack::locchk_data(e->dirrecs()).set(3, 0xABCD);
    e->setdataloc(diskloc(1, 1));
    // This handle is kept across the replacement to show that the old location object is not
    // overwritten.
    std::shared_ptr<::location> old = e->getdataloc();

    ::location fresh = diskloc(8192, 555);
    fresh.chktype = 2;
    fresh.chksum = 0x1234;
    e->set_location(fresh, true);
    EXPECT_FALSE(e->hasdirrec(dirrec::KIND_CONTAINERLOC));
    EXPECT_FALSE(e->hasdirrec(dirrec::KIND_LOCCHK));
    EXPECT_FALSE(e->hasdirrec(dirrec::KIND_LOCATION));
    // The element holds its own copy; an earlier holder keeps the old one.
    EXPECT_EQ(old->abs_offset, 1);
    fresh.abs_offset = 1;
    EXPECT_EQ(e->getdataloc()->abs_offset, 8192);

    fileref f = packed(*e, "");
    DIRELEM back;
    uint64_t pos = 0;
    // Reading the packed bytes into a fresh element proves that the new location, with its
    // checksum type and value, travels in the record and not just in memory.
    ASSERT_TRUE(back.initialize(f, pos, upath(), false));
    ::location got = back.location();
    EXPECT_EQ(got.media, (uint32_t)::location::media_disk);
    EXPECT_EQ(got.format, (uint32_t)::location::format_raw);
    EXPECT_EQ(got.coverage_size, 555);
    EXPECT_EQ(got.chktype, 2u);
    EXPECT_EQ(got.chksum, 0x1234u);
}

// The print hook takes no argument of the caller's own, so the list it fills has to be reachable
// from here. While this is null, messages are dropped.
std::vector<std::string> *warnings = nullptr;

void keepwarning(int channel, const char *fmt, va_list args)
{
    char line[512];
    // The text is cut to 511 characters plus the closing null, which is ample for the one message
    // compared in full.
    vsnprintf(line, sizeof line, fmt, args);
    // Only channel 2 is kept, so output on other channels cannot disturb the count of warnings.
    if (warnings && channel == 2) warnings->push_back(line);
}

TEST(direlem_location, location_records_after_a_read)
{
    std::vector<std::string> seen;
    warnings = &seen;
    uapp::outputops ops = {};
    ops.print = keepwarning;
    uapp::setoutputops(&ops);

    ::location zqr;
    zqr.media = ::location::media_zqr;
    zqr.format = 2;
    zqr.coverage_size = 999;
    // The switches choose which records are crafted: full location, container, checksum and
    // metadata location. If container record and full location agree, only container id 17 is
    // taken over and the offset stays 0. If they disagree, the full location wins with container 0
    // and a warning is given, while checksum type 3 still applies.
    struct {
        const char *what;
        bool with45;
        ::location loc45;
        bool with26;
        bool with36;
        bool with48;
        bool hasloc;
        uint32_t media;
        uint32_t containerid;
        int64_t offset;
        uint32_t chktype;
        bool warned;
    } cases[] = {
        {"nothing", false, {}, false, false, false, false, 0, 0, 0, 0, false},
        {"container record alone",
         false,
         {},
         true,
         true,
         false,
         true,
         ::location::media_zqr,
         17,
         4096,
         3,
         false},
        {"container record, no checksum record",
         false,
         {},
         true,
         false,
         true,
         true,
         ::location::media_zqr,
         17,
         4096,
         0,
         false},
        {"agreeing full location takes the container", true, zqr, true, false, false, true,
         ::location::media_zqr, 17, 0, 0, false},
        {"disagreeing full location wins", true, diskloc(0, 999), true, true, false, true,
         ::location::media_disk, 0, 0, 3, true},
        {"full location alone", true, diskloc(0, 5), false, false, true, true, ::location::media_disk, 0, 0,
         0, false},
    };
    for (auto &c : cases) {
        // The list is shared by all cases, so it is emptied to count the warnings of this case
        // alone.
        seen.clear();
        DIRELEMp e = element("z");
        if (c.with45) dirrec_pack::location_data(e->dirrecs()).set(c.loc45);
        if (c.with26) dirrec_pack::containerloc_data(e->dirrecs()).set(17, 4096, 999);
        if (c.with36) dirrec_pack::locchk_data(e->dirrecs()).set(3, 0xABCD);
        if (c.with48) {
            baselocation b;
            b.media = ::location::media_peld;
            b.metadataid = location_types::MetadataId(hashof(0x77));
            // This record feeds only the metadata identifier. Whether the element gets a data
            // location depends on the other records.
            dirrec_pack::metaloc_data(e->dirrecs()).set(b);
        }
        // Packing writes the held fields' records; keep the crafted ones.
        fileref out;
        ASSERT_TRUE(e->dolayout(out, false)) << c.what;
        DIRELEM back;
        uint64_t pos = 0;
        ASSERT_TRUE(back.initialize(out, pos, upath(), false)) << c.what;
        ASSERT_EQ((bool)back.getdataloc(), c.hasloc) << c.what;
        EXPECT_EQ((bool)back.getmetadataid(), c.with48) << c.what;
        EXPECT_EQ(seen.size(), c.warned ? 1u : 0u) << c.what;
        // The count check above does not stop the test, so the list is tested again before its
        // first entry is read.
        if (c.warned && !seen.empty()) {
            EXPECT_EQ(seen[0],
                      "Location info and ZQR altdata info are inconsistent for 'z', ignoring altdata "
                      "container id 17");
        }
        if (!c.hasloc) continue;
        ::location l = back.location();
        EXPECT_EQ(l.media, c.media) << c.what;
        EXPECT_EQ(l.containerid, c.containerid) << c.what;
        EXPECT_EQ(l.abs_offset, c.offset) << c.what;
        EXPECT_EQ(l.chktype, c.chktype) << c.what;
    }
    // The table and the list are locals of this test, so the hook and the pointer must be cleared
    // before they go out of scope.
    uapp::setoutputops(nullptr);
    warnings = nullptr;
}

TEST(direlem_location, consistency_check_reports_but_still_attaches)
{
    ::location bad;
    bad.media = ::location::media_peld;
    bad.containerid = 5; // a content-addressed location has no container
    struct {
        const char *what;
        ::location loc;
        bool check;
        bool logged;
    } cases[] = {
        {"inconsistent, checked", bad, true, true},
        {"inconsistent, unchecked", bad, false, false},
        {"consistent, checked", diskloc(3, 4), true, false},
    };
    for (auto &c : cases) {
        // Each case opens its own log, so a message from the case before cannot satisfy the
        // search.
        kptest::logcapture log;
        DIRELEMp e = element("c");
        e->set_location(c.loc, c.check);
        EXPECT_EQ(log.has("DIRELEM::set_location not consistent '/data/c' loc:"), c.logged) << c.what;
        ASSERT_TRUE(e->getdataloc()) << c.what;
        // The check only reports. The inconsistent location is attached as given, container 5
        // included.
        EXPECT_EQ(e->getdataloc()->containerid, c.loc.containerid) << c.what;
    }

    kptest::logcapture log;
    DIRELEMp e = element("m");
    dirrec_pack::containerloc_data(e->dirrecs()).set(17, 4096, 999);
    // The metadata location goes into its own field, so the container record stays and the data
    // location remains unset, as the checks below show.
    e->set_metalocation(bad, true);
    EXPECT_TRUE(e->hasdirrec(dirrec::KIND_CONTAINERLOC)); // the data's records stay
    EXPECT_TRUE(log.has("DIRELEM::set_location not consistent"));
    EXPECT_TRUE(log.has("DIRELEM::set_location loc:media:peld"));
    EXPECT_TRUE(log.has(" new loc "));
    EXPECT_EQ(e->getmetaloc()->containerid, 5u);
    EXPECT_FALSE(e->getdataloc());
}

TEST(direlem_location, metalocation_image_shows_the_metadata_identifier)
{
    DIRELEMp e = element("i");
    // With no identifier set the brackets are empty, whereas the data location image always has a
    // value to show because one is built from the hash.
    EXPECT_EQ(std::string(e->metalocation_image().c_str()), "metaloc:()");
    baselocation b;
    b.media = ::location::media_peld;
    b.metadataid = location_types::MetadataId(hashof(0xAB));
    e->setmetadataid(b);
    std::string img = e->metalocation_image().c_str();
    EXPECT_EQ(img, "metaloc:(" + std::string(b.image().c_str()) + ")");
    EXPECT_NE(img.find("abababab"), std::string::npos) << img;
}

TEST(direlem_location, initialize_placed_lays_elements_at_a_running_offset)
{
    DIRELEMp a = element("a"), b = element("b"), nodata = element("n", hashcode());
    // Both elements are packed with offset 0, so the offsets seen later can only come from the
    // running one.
    a->setdataloc(diskloc(0, 100));
    b->setdataloc(diskloc(0, 50));
    fileref all;
    ASSERT_TRUE(a->dolayout(all, false));
    ASSERT_TRUE(b->dolayout(all, false));
    ASSERT_TRUE(nodata->dolayout(all, false));

    int64_t offset = 1000;
    uint64_t pos = 0;
    std::vector<int64_t> at;
    DIRELEM e;
    // Each call reads one record, places it at offset and then adds its coverage size: 1000, then
    // 1000 + 100 = 1100, then 1100 + 50 = 1150. The loop ends when the bytes run out.
    while (e.initialize_placed(all, pos, upath(), offset))
        at.push_back(e.getdataloc()->abs_offset);
    EXPECT_EQ(at, (std::vector<int64_t>{1000, 1100, 1150}));
    EXPECT_EQ(offset, 1150); // the element without data covers nothing
    // The position has to reach the very end, since a loop that stopped early at a bad record
    // would also have returned false.
    EXPECT_EQ(pos, (uint64_t)all.size());
}

TEST(direlem_location, extra_metadata_search_finds_the_security_stream)
{
    std::string acl = "ACL-BYTES";
    // The two results are separate: ok is false only when the sections are broken, while a missing
    // security stream is still a success with found false. An empty section of kind 0 ends the
    // search before the stream behind it. Cutting three bytes leaves 26 of the 29 that the section
    // announces, which matters only if the element's kind is searched.
    struct {
        const char *what;
        uint8_t kind;
        std::string sections;
        bool ok;
        bool found;
    } cases[] = {
        {"kind 4, acl in section 1", DIRELEM::kind_winnt,
         [&] {
             std::string s;
             addsection(s, 2, "xx");
             addsection(s, 1, securitystream(acl));
             return s;
         }(),
         true, true},
        {"kind 4, empty presection stops the search", DIRELEM::kind_winnt,
         [&] {
             std::string s;
             addsection(s, 0, "");
             addsection(s, 0, securitystream(acl));
             return s;
         }(),
         true, false},
        {"kind 4, acl only in a section of another kind", DIRELEM::kind_winnt,
         [&] {
             std::string s;
             addsection(s, 5, securitystream(acl));
             return s;
         }(),
         true, false},
        {"kind 4, section longer than the data", DIRELEM::kind_winnt,
         [&] {
             std::string s;
             addsection(s, 1, securitystream(acl));
             s.resize(s.size() - 3);
             return s;
         }(),
         false, false},
        {"kind 4, no sections", DIRELEM::kind_winnt, "", true, false},
        {"unix element is not searched", DIRELEM::kind_unix,
         [&] {
             std::string s;
             addsection(s, 1, securitystream(acl));
             s.resize(s.size() - 3);
             return s;
         }(),
         true, false},
    };
    for (auto &c : cases) {
        DIRELEMp src = element("w");
        // The kind is packed into the record. The element that reads it starts out fresh, so it
        // learns from the bytes alone whether the sections are to be searched.
        src->setkind(c.kind);
        src->set_hasattrblock();
        fileref f = packed(*src, c.sections);
        DIRELEM e;
        // It starts as true, so a false result must have been written by the call.
        bool found = true;
        EXPECT_EQ(e.initialize_oruvelmetadata(f, found, upath(ustring("/r")), false), c.ok) << c.what;
        EXPECT_EQ(found, c.found) << c.what;
        if (c.found) {
            fileref sec;
            ASSERT_TRUE(e.getsecurity(sec));
            // What comes back is the bare security data, without the 20-byte stream header in
            // front of it.
            EXPECT_EQ(std::string((const char *)sec.data(), sec.size()), acl) << c.what;
        }
    }

    // A record that cannot be read fails before any section is looked at.
    fileref junk;
    junk.create_filemem_copy("nonsense", 8);
    DIRELEM e;
    bool found = true;
    EXPECT_FALSE(e.initialize_oruvelmetadata(junk, found, upath(), false));
    EXPECT_FALSE(found);
}

TEST(direlem_location, prepost_metadata_sizes)
{
    std::string s;
    // Kind 0 counts as pre and kind 1 as post, while kind 2 goes into neither sum. The sections
    // are in mixed order, so pre collects 10 + 4 = 14 from the first and the last, and post gets
    // 7. The five bytes in front of each payload are not counted.
    addsection(s, 0, std::string(10, 'p'));
    addsection(s, 2, "abc");
    addsection(s, 1, std::string(7, 'q'));
    addsection(s, 0, std::string(4, 'p'));
    DIRELEMp src = element("pp");
    fileref f = packed(*src, s);
    DIRELEM e;
    // Starting at 99 shows that the sums are reset, not added to whatever the caller passed in.
    uint64_t pre = 99, post = 99;
    ASSERT_TRUE(e.get_prepost_metadata(f, upath(), false, pre, post));
    EXPECT_EQ(pre, 14u);
    EXPECT_EQ(post, 7u);
    EXPECT_EQ(e.getname(), ustring("pp"));

    // The last section announces four bytes and only two are left, so the call fails although the
    // sections before it are whole.
    std::string cut = s.substr(0, s.size() - 2);
    fileref g = packed(*src, cut);
    EXPECT_FALSE(e.get_prepost_metadata(g, upath(), false, pre, post));
}

TEST(direlem_location, backup_tag_and_name_order)
{
    DIRELEMp e = element("t");
    EXPECT_TRUE(e->set_backuptag(ustring("weekly-7")));
    fileref f = packed(*e, "");
    DIRELEM back;
    uint64_t pos = 0;
    ASSERT_TRUE(back.initialize(f, pos, upath(), false));
    ustring tag;
    // The tag is read back from the element made out of the packed bytes, so this checks that it
    // is stored in the record.
    ASSERT_TRUE(back.getrecord20(tag));
    EXPECT_EQ(tag, ustring("weekly-7"));

    // Byte-wise: capitals before small letters, a prefix first, empty handles last.
    std::vector<DIRELEMp> v = {element("b"), DIRELEMp(),    element("a"),
                               element("B"), element("ab"), element("\xc3\xa9")};
    // The bytes have to be compared as unsigned. The last name begins with 0xC3, which would be
    // negative as a signed char and would sort before the capitals. Null handles need a fixed
    // place too, because std::sort requires a consistent order.
    std::sort(v.begin(), v.end(),
              [](const DIRELEMp &x, const DIRELEMp &y) { return DIRELEM::compare_by_name(x, y); });
    std::vector<std::string> names;
    for (auto &x : v)
        names.push_back(x.isnull() ? "(null)" : x->getname().c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9", "(null)"}));
}

TEST(direlem_location, listing_xml_attributes)
{
    DIRELEMp f = element("report.txt");
    // The first number is the key into the file system map below, where 0x802 leads to "ext4".
    f->set_inodeinfo(0x802, 4242, 3);
    DIRELEM::idnames users = {{1000, ustring("alice")}}, groups = {{100, ustring("staff")}},
                     fstypes = {{0x802, ustring("ext4")}};

    parsedxml full(f->listing_xml(ustring("/backup"), true, &users, &groups, &fstypes)->simage("\n", false));
    ASSERT_TRUE(full.ok);
    EXPECT_EQ(full.name, "file");
    EXPECT_EQ(full.get("name"), "/backup/report.txt");
    EXPECT_EQ(full.get("internal"), "0");
    EXPECT_EQ(full.get("protection"), "-rw-r--r--");
    EXPECT_EQ(full.get("user"), "alice");
    EXPECT_EQ(full.get("group"), "staff");
    EXPECT_EQ(full.get("size"), "1234");
    EXPECT_EQ(full.get("date"), "2023-11-14 22:13:20");
    EXPECT_EQ(full.get("inode"), "4242");
    EXPECT_EQ(full.get("links"), "3");
    EXPECT_EQ(full.get("fstype"), "ext4");
    // The hex form of the name appears only when listhexnames is on, and it is off by default.
    EXPECT_EQ(full.get("bname"), "<absent>");

    // Without maps the numbers stand in; without detail only name and internal.
    DIRELEMp d = element("docs");
    d->set_isdir(true);
    d->set_internal();
    parsedxml bare(d->listing_xml(ustring(), true, nullptr, nullptr, nullptr)->simage("\n", false));
    ASSERT_TRUE(bare.ok);
    EXPECT_EQ(bare.name, "dir");
    // An empty parent adds no separator, so the bare name is listed.
    EXPECT_EQ(bare.get("name"), "docs");
    EXPECT_EQ(bare.get("internal"), "1");
    EXPECT_EQ(bare.get("user"), "1000");
    EXPECT_EQ(bare.get("group"), "100");
    EXPECT_EQ(bare.get("inode"), "<absent>");
    EXPECT_EQ(bare.get("fstype"), "<absent>");
    parsedxml brief(d->listing_xml(ustring("/"), false, &users, &groups, &fstypes)->simage("\n", false));
    ASSERT_TRUE(brief.ok);
    // The parent already ends in a slash and no second one is added.
    EXPECT_EQ(brief.get("name"), "/docs");
    // Even with all three maps given, the short form has just name and internal.
    EXPECT_EQ(brief.attrs.size(), 2u);

    // Directory statistics only with the switch.
    d->setdirstats(5000, 4, 30);
    EXPECT_EQ(parsedxml(d->listing_xml(ustring(), false, nullptr, nullptr, nullptr)->simage("\n", false))
                  .get("dircount"),
              "<absent>");
    // The switch is static and affects every element in the process, so it is put back right after
    // the call to keep it out of other tests.
    DIRELEM::liststatistics = true;
    parsedxml stats(d->listing_xml(ustring(), false, nullptr, nullptr, nullptr)->simage("\n", false));
    DIRELEM::liststatistics = false;
    EXPECT_EQ(stats.get("layedoutsize"), "5000");
    EXPECT_EQ(stats.get("dircount"), "4");
    EXPECT_EQ(stats.get("nondircount"), "30");
}

TEST(direlem_location, listing_xml_special_names)
{
    // A mail item's record id travels in its own attribute.
    DIRELEMp m = element("Inbox<00A1F>");
    // The mark decides how the name is read: with it, "<00A1F>" is split off as the record id and
    // the rest is listed as the name.
    m->set_mapi();
    parsedxml mapi(m->listing_xml(ustring("/mail"), true, nullptr, nullptr, nullptr)->simage("\n", false));
    ASSERT_TRUE(mapi.ok);
    EXPECT_EQ(mapi.get("name"), "/mail/Inbox");
    EXPECT_EQ(mapi.get("recordid"), "00A1F");
    EXPECT_EQ(mapi.get("fstype"), "mapi");

    // Names XML cannot carry: escaped unless raw names are asked for, with
    // the hex form (when on) giving the bytes back exactly.
    std::string raw = std::string("bad\x01name\xff");
    // Byte 0x01 is a control character that XML 1.0 forbids and 0xFF never occurs in UTF-8. Both
    // must survive in the hex form, which ends in 65ff for "e" and the last byte.
    DIRELEMp b = element(raw);
    struct {
        bool hex, rawnames;
        bool wellformed;
        const char *bname;
    } modes[] = {
        {false, false, true, "<absent>"},
        {true, false, true, "626164016e616d65ff"},
        {true, true, false, "626164016e616d65ff"},
    };
    for (auto &m : modes) {
        DIRELEM::listhexnames = m.hex;
        DIRELEM::listrawnames = m.rawnames;
        ustring text = b->listing_xml(ustring(), false, nullptr, nullptr, nullptr)->simage("\n", false);
        std::string t(text.c_str(), text.length());
        parsedxml x(text);
        EXPECT_EQ(x.ok, m.wellformed) << t;
        // The original bytes may appear in the text only when raw names are on, which is also the
        // one mode whose text does not parse.
        EXPECT_EQ(t.find(raw) != std::string::npos, m.rawnames) << t;
        if (x.ok) {
            EXPECT_EQ(x.get("bname"), m.bname) << t;
        } else {
            // A text that does not parse has no attribute list, so the hex form is searched for in
            // the plain text.
            EXPECT_NE(t.find(std::string("bname=\"") + m.bname + "\""), std::string::npos) << t;
        }
    }
    // Both switches are static, so they are cleared for the tests that follow.
    DIRELEM::listhexnames = DIRELEM::listrawnames = false;

    // Markup characters in a name are escaped, not taken as markup.
    DIRELEMp q = element("a<b>&\"c'");
    parsedxml esc(q->listing_xml(ustring(), false, nullptr, nullptr, nullptr)->simage("\n", false));
    ASSERT_TRUE(esc.ok);
    // The parser turns the escapes back into characters, so getting the same name shows that each
    // was escaped and none was lost.
    EXPECT_EQ(esc.get("name"), "a<b>&\"c'");
}

TEST(direlem_location, record_text_marks_and_privilege)
{
    // Codes 1, 2 and 3 have their own marks and other codes give none. The old hash is printed for
    // code 3 only, and only if it is not empty: code 2 with "0123" has no omhash line.
    struct {
        int code;
        const char *oldmhash;
        const char *tail;
    } cases[] = {
        {1, "", "mark:deleted\n"},  {2, "", "mark:new\n"},
        {3, "", "mark:modified\n"}, {3, "0123", "omhash:0123\nmark:modified\n"},
        {2, "0123", "mark:new\n"},  {0, "", "mark:none\n"},
        {7, "", "mark:none\n"},
    };
    DIRELEMp e = element("r");
    DIRELEM::idnames users = {{1000, ustring("alice")}};
    for (auto &c : cases) {
        // Only the user map is given, so the user appears as a name and the group as its number,
        // 100.
        std::string t = e->record_text(ustring("/p/r"), &users, nullptr, c.code, ustring(c.oldmhash)).c_str();
        std::string head = "record:\nprotection:-rw-r--r--\nuser:alice\ngroup:100\nsize:1234\n"
                           "date:2023-11-14 22:13:20\npath:/p/r\nhash:" +
                           std::string(hashof(0x5A).hexdigest().c_str()) + "\nmhash:";
        EXPECT_EQ(t.rfind(head, 0), 0u) << t;
        // The test stops here if the text is too short, because the subtraction on the next line
        // would wrap around in an unsigned type.
        ASSERT_GE(t.size(), strlen(c.tail));
        EXPECT_EQ(t.substr(t.size() - strlen(c.tail)), c.tail) << c.code;
    }

    // Content that could not be read: a null hash stored as content-addressed.
    DIRELEMp n = element("n", hashcode());
    n->set_internal();
    // A null hash alone still shows the normal protection. The privilege text takes the null hash
    // and a content-addressed data location together, which is the state set up next.
    EXPECT_NE(std::string(n->record_text(ustring("n"), nullptr, nullptr, 0, ustring()).c_str())
                  .find("protection:-rw-r--r--"),
              std::string::npos);
    ::location peld;
    peld.media = ::location::media_peld;
    n->setdataloc(peld);
    std::string t = n->record_text(ustring("n"), nullptr, nullptr, 0, ustring()).c_str();
    EXPECT_NE(t.find("protection:Insufficient Privilege\n"), std::string::npos) << t;
    // The internal line is there because the element was marked internal, and it comes just before
    // the mark.
    EXPECT_NE(t.find("internal:\nmark:none\n"), std::string::npos) << t;
}

TEST(direlem_location, listing_line_columns)
{
    DIRELEMp e = element("notes");
    DIRELEM::listingcolumns cols;
    // This path is printed instead of the element's own /data/notes. When it is left empty, the
    // element's path is used, as the directory below shows.
    cols.path = ustring("/p/notes");
    std::string plain = e->listing_line(cols).c_str();
    EXPECT_EQ(plain, "-rw-r--r--     1000/100            1234 2023-11-14 22:13:20 /p/notes");

    cols.statistics = cols.dependency = cols.sizecolumn = cols.percentage = true;
    cols.depnumber = 2;
    cols.depindex = 3;
    cols.depcount = 4;
    cols.depnote = ustring("*");
    cols.sizevalue = 77;
    cols.percent = 42;
    std::string full = e->listing_line(cols).c_str();
    // The optional columns come first: statistics, dependency number, index and count with the
    // note, and the extra size. The percentage is different, as it sits between the file size and
    // the date. A plain file has no statistics and shows dashes.
    EXPECT_EQ(full, "[       --                 ]     2 [   3     4*]         77 "
                    "-rw-r--r--     1000/100            1234  42% 2023-11-14 22:13:20 /p/notes");

    // A directory with statistics fills the column to the same width.
    DIRELEMp d = element("dir");
    d->set_isdir(true);
    d->setdirstats(10, 2, 3);
    DIRELEM::listingcolumns dc;
    dc.statistics = true;
    std::string dl = d->listing_line(dc).c_str();
    // The brackets and the blank after them take 29 characters, the same as the dashes of a plain
    // file, so the columns behind them stay aligned.
    EXPECT_EQ(dl.substr(0, 29), "[l:   10 d:    2 nd:      3] ");
    EXPECT_NE(dl.find("/data/dir"), std::string::npos);

    // Links show their target; the privilege rule only when asked.
    DIRELEMp l = element("ln", hashcode());
    l->set_islink();
    ::location peld;
    peld.media = ::location::media_peld;
    l->setdataloc(peld);
    DIRELEM::listingcolumns lc;
    lc.linktarget = ustring("../target");
    std::string ll = l->listing_line(lc).c_str();
    EXPECT_NE(ll.find("/data/ln -> ../target"), std::string::npos) << ll;
    // The link has a null hash and a content-addressed location, so the privilege rule would
    // apply, but without privilegecheck the normal protection is shown.
    EXPECT_EQ(ll.find("Insufficient Privilege"), std::string::npos) << ll;
    lc.privilegecheck = true;
    EXPECT_EQ(std::string(l->listing_line(lc).c_str()).rfind("Insufficient Privilege", 0), 0u);

    DIRELEM::listingcolumns rc;
    rc.recordform = true;
    // The record form made here ends with the path and has no hash or mark lines, unlike the text
    // from record_text.
    EXPECT_EQ(std::string(e->listing_line(rc).c_str()),
              "record:\nprotection:-rw-r--r--\nuser:1000\ngroup:100\nsize:1234\ndate:2023-11-14 22:13:20\n"
              "path:/data/notes\n");

    e->set_ext_times(1700000100, 1700000200, 0);
    DIRELEM::listingcolumns tc;
    tc.exttimes = true;
    std::string tl = e->listing_line(tc).c_str();
    // The first extended time is 100 seconds after the modification time, so 22:13:20 is followed
    // by 22:15:00.
    EXPECT_NE(tl.find("2023-11-14 22:13:20 2023-11-14 22:15:00"), std::string::npos) << tl;
}

TEST(direlem_location, path_checks)
{
    kptest::tempdir dir;
    std::string d = dir.path();
    std::string file = d + "/f", sub = d + "/sub", linkdir = d + "/ld", dangling = d + "/dl";
    // If the file cannot be created, open returns -1 and close(-1) fails as well, so one assertion
    // covers both calls.
    ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(symlink(sub.c_str(), linkdir.c_str()), 0);
    ASSERT_EQ(symlink((d + "/none").c_str(), dangling.c_str()), 0);
    auto p = [](const std::string &s) { return upath(ustring(s.c_str())); };

    // The results are file type bits: 0x8000 regular, 0x4000 directory, 0xA000 symbolic link, and
    // 0 when nothing is found. lstat_path adds 1 for a directory and stat_isregular adds 1 for a
    // regular file. A dangling link gives 0 when followed, yet it exists, because the link itself
    // is there.
    struct {
        std::string path;
        uint32_t lnofollow, lfollow, regular;
        bool exists;
    } cases[] = {
        {file, 0x8000, 0x8000, 0x8001, true},    {sub, 0x4001, 0x4001, 0x4000, true},
        {linkdir, 0xA000, 0x4001, 0x4000, true}, {dangling, 0xA000, 0, 0, true},
        {d + "/missing", 0, 0, 0, false},        {"", 0, 0, 0, false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(lstat_path(p(c.path), false), c.lnofollow) << c.path;
        EXPECT_EQ(lstat_path(p(c.path), true), c.lfollow) << c.path;
        EXPECT_EQ(stat_isregular(p(c.path)), c.regular) << c.path;
        EXPECT_EQ(path_exists(p(c.path)), c.exists) << c.path;
    }
    DIRELEMp e = element("f");
    e->setpath(p(file));
    EXPECT_TRUE(e->exists());
    // The name stays "f" and only the path changes, so the answer depends on the path.
    e->setpath(p(d + "/missing"));
    EXPECT_FALSE(e->exists());
}

TEST(direlem_location, uniquename_picks_the_first_free_number)
{
    kptest::tempdir dir;
    std::string d = dir.path();
    for (const char *n : {"a.txt", "a(1).txt", "notes", "x.tar.gz"})
        ASSERT_EQ(close(open((d + "/" + n).c_str(), O_CREAT | O_WRONLY, 0600)), 0);

    // The number goes before the last dot, so x.tar.gz becomes x.tar(1).gz, and a name without a
    // dot gets it at the end. With a.txt and a(1).txt both present the next free one is 2. A name
    // that is not in use, such as fresh.c, is numbered all the same.
    struct {
        const char *name;
        const char *expect;
    } cases[] = {
        {"a.txt", "a(2).txt"},
        {"notes", "notes(1)"},
        {"x.tar.gz", "x.tar(1).gz"},
        {"fresh.c", "fresh(1).c"},
    };
    for (auto &c : cases) {
        DIRELEMp e = element(c.name);
        e->setpath(upath(ustring((d + "/" + c.name).c_str())));
        upath got = e->uniquename();
        EXPECT_EQ(std::string(got.unix_image().c_str()), d + "/" + c.expect) << c.name;
        // The call does more than return a path: the element itself takes over the new name and
        // path.
        EXPECT_EQ(std::string(e->getname().c_str()), c.expect);
        EXPECT_EQ(e->getpath(), got);
        // Picking a name creates no file, so the name is free only until somebody takes it, and
        // the cases do not influence each other.
        EXPECT_FALSE(e->exists());
    }
}

} // namespace

TEST(direlem_location, placing_an_element_changes_no_location_another_holds)
{
    DIRELEMp e = element("p", hashof(0x21));
    dirrec_pack::containerloc_data(e->dirrecs()).set(17, 4096, 999);
    e->setdataloc(diskloc(1, 1));
    // The location object now has several holders, so changing it in place would also move the
    // copy. Placing the element has to give it an object of its own.
    DIRELEM copy(*e); // shares the held location
    std::shared_ptr<::location> old = e->getdataloc();

    // What set_location of the element's own location value would hold.
    auto expected = [](const DIRELEM &from, uint32_t media, int64_t offset) {
        ::location l = from.location();
        l.media = media;
        l.abs_offset = offset;
        return l;
    };
    ::location want = expected(*e, ::location::media_socket, 77);
    // The expected value was worked out before this call, because it is derived from the location
    // the element holds at that moment.
    e->set_location_at(::location::media_socket, 77);
    EXPECT_FALSE(e->hasdirrec(dirrec::KIND_CONTAINERLOC));
    EXPECT_TRUE(*e->getdataloc() == want);
    EXPECT_NE(e->getdataloc().get(), old.get());
    EXPECT_EQ(old->abs_offset, 1);
    EXPECT_EQ(copy.getdataloc()->abs_offset, 1);
    EXPECT_EQ(copy.getdataloc()->media, (uint32_t)::location::media_disk);

    // Held by the element alone, the location is placed where it is.
    old.reset();
    // Apart from media and offset, everything in the expected value comes from the current
    // location, so this checks that placing in place leaves the other fields alone. An offset of
    // -1 is stored as it is.
    want = expected(*e, ::location::media_pipe, -1);
    e->set_location_at(::location::media_pipe, -1);
    EXPECT_TRUE(*e->getdataloc() == want);

    // Without a location: the value location() gives for the hash.
    DIRELEMp bare = element("b", hashof(0x22));
    want = expected(*bare, ::location::media_disk, 5);
    bare->set_location_at(::location::media_disk, 5);
    EXPECT_TRUE(*bare->getdataloc() == want);
    // Only media and offset are replaced. The format and the identifier are still those of the
    // location built from the hash.
    EXPECT_EQ(bare->getdataloc()->format, (uint32_t)::location::format_peld);
    EXPECT_EQ(bare->getdataloc()->metadataid.tohash(), hashof(0x22));
}

TEST(direlem_location, a_held_location_is_taken_only_when_nothing_else_holds_it)
{
    DIRELEMp from = element("f");
    from->setdataloc(diskloc(3, 4));
    // The second handle keeps the object shared, so the element receiving it below may not simply
    // take it over.
    std::shared_ptr<::location> shared = from->getdataloc();
    DIRELEMp to = element("t");
    std::shared_ptr<::location> given = shared;
    to->setdataloc(std::move(given));
    // The passed handle is emptied in either case, even though the shared object had to be copied
    // and the element ends up with an equal but separate one.
    EXPECT_EQ(given, nullptr);
    EXPECT_NE(to->getdataloc().get(), shared.get());
    EXPECT_TRUE(*to->getdataloc() == *shared);

    std::shared_ptr<::location> alone(new ::location(diskloc(5, 6)));
    ::location *object = alone.get();
    to->setdataloc(std::move(alone));
    // No other handle existed, so the very same object is taken over without a copy, which the
    // plain pointer saved beforehand proves.
    EXPECT_EQ(to->getdataloc().get(), object);
    std::shared_ptr<::location> none;
    // Passing an empty handle clears the location the element held before.
    to->setdataloc(std::move(none));
    EXPECT_EQ(to->getdataloc(), nullptr);
}
