// Tests of the container element: its constructors, the attribute
// vocabulary with the head flags and meta info, and the element operations
// the containers use.
#include "quillet/container/udirelem.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/quillet/logcapture.h"

namespace {

// Gives an attribute's text, with a marker for a missing attribute so that a failed comparison
// tells it apart from an empty one. The string is built from pointer and length, not up to the
// first zero byte.
std::string text(const udirelem &e, const char *name)
{
    ustring s;
    if (!e.attrs.gettext(name, s)) return "<absent>";
    return std::string(s.c_str(), (size_t)s.length());
}

udirelemp fileelement(const char *name, int64_t size)
{
    return udirelemp(new udirelem(ustring(name), false, size));
}

// getsize() prefers the "size" attribute and falls back to the nominal size that file_size()
// returns. The steps pull the two apart to show which one answers.
TEST(udirelem, size_attribute_and_nominal_size)
{
    udirelemp e = fileelement("f", 10);
    EXPECT_EQ(text(*e, "size"), "10");
    EXPECT_EQ(e->getsize(), 10);

    // The unknown size is the all-ones unsigned text and reads back as -1.
    e->setsize(-1);
    // This is 2^64 - 1, the value -1 takes when converted to an unsigned 64-bit number; reading it
    // back as signed restores -1.
    EXPECT_EQ(text(*e, "size"), "18446744073709551615");
    EXPECT_EQ(e->getsize(), -1);

    // Attribute only: the nominal size stays where it was.
    e->setsize(7);
    // With true as second argument only the attribute becomes 3, so getsize() gives 3 while
    // file_size() still gives the 7 set just before.
    e->setsize(3, true);
    EXPECT_EQ(e->getsize(), 3);
    EXPECT_EQ(e->file_size(), 7u);

    // Without the attribute the nominal size answers.
    e->attrs.remove("size");
    EXPECT_EQ(e->getsize(), 7);
    // An empty attribute counts as absent rather than as size 0, so the nominal 7 answers again.
    e->attrs.setbytes("size", "");
    EXPECT_EQ(e->getsize(), 7);
}

TEST(udirelem, constructors_set_size_kind_and_mode)
{
    udirelem dir(ustring("d"), true, 4096);
    EXPECT_TRUE(dir.isdir());
    // The 4096 passed in is dropped for a directory, while the file below keeps its 12.
    EXPECT_EQ(dir.getsize(), 0);
    EXPECT_EQ(dir.get_mode(), 0755);
    EXPECT_EQ(dir.getname(), ustring("d"));
    EXPECT_EQ(dir.gettag(), 0);
    EXPECT_NE(dir.base_mtime(), 0u);

    udirelem file(ustring("f"), false, 12);
    EXPECT_FALSE(file.isdir());
    EXPECT_EQ(file.getsize(), 12);
    EXPECT_EQ(file.get_mode(), 0644);

    // From a plain element: a directory's size attribute is 0 whatever its
    // nominal size says.
    DIRELEM plain;
    plain.setname("p");
    plain.set_nominalsize(99);
    plain.set_isdir(true);
    udirelem fromdir(plain);
    EXPECT_EQ(text(fromdir, "size"), "0");
    plain.set_isdir(false);
    // The same plain element, now marked as a file, goes in through a handle; its nominal 99 then
    // becomes the size.
    DIRELEMp held(new DIRELEM(plain));
    udirelem fromheld(held);
    EXPECT_EQ(fromheld.getsize(), 99);
    EXPECT_EQ(fromheld.getname(), ustring("p"));
    // A null handle is accepted and gives an element of size 0. The braces matter: with
    // parentheses the line would declare a function instead of a variable.
    udirelem fromempty{DIRELEMp()};
    EXPECT_EQ(fromempty.getsize(), 0);
}

// A copy takes the name and the attributes, which hold the head flags, the meta info and the end
// result, but starts with tag 0. Later changes to either element must not reach the other.
TEST(udirelem, copy_carries_attributes_independently)
{
    udirelemp e = fileelement("f", 5);
    // 0x801 is bit 0 plus bit 11. Without bit 11 getmetadata() on the copy would return false even
    // though the type and number were copied.
    e->setheadflags(0x801);
    e->setmetadata(3, 42);
    e->setendobjresult(17);
    e->settag(9);
    udirelemp c(new udirelem(*e));
    EXPECT_EQ(c->getname(), ustring("f"));
    EXPECT_EQ(c->getheadflags(), 0x801u);
    EXPECT_EQ(c->getendobjresult(), 17);
    EXPECT_EQ(c->gettag(), 0);
    ucontainer::metainfo info{0, 0};
    ASSERT_TRUE(c->getmetadata(info));
    EXPECT_EQ(info.type, 3);
    EXPECT_EQ(info.number, 42);

    // Changing the copy leaves the original alone.
    c->setheadflags(2);
    c->setsize(1);
    EXPECT_EQ(e->getheadflags(), 0x801u);
    EXPECT_EQ(e->getsize(), 5);
}

// Each test looks at one bit: descend at bit 0, ascend at bit 1, continue at bit 10 and meta at
// bit 11. The row 0xC03 sets exactly these four, and the last row sets every bit but these four,
// so a test that looked at a wrong bit would fail there.
TEST(udirelem, head_flag_tests)
{
    struct {
        uint64_t flags;
        bool descend, ascend, cont, meta;
    } cases[] = {
        {0, false, false, false, false},          {1, true, false, false, false},
        {2, false, true, false, false},           {0x400, false, false, true, false},
        {0x800, false, false, false, true},       {0xC03, true, true, true, true},
        {0xFFFFFFFFFFFFF3FCull, false, false, false, false},
    };
    for (const auto &c : cases) {
        udirelemp e = fileelement("f", 0);
        e->setheadflags(c.flags);
        // The wide last row also checks that all 64 bits survive being written as text and parsed
        // back.
        EXPECT_EQ(e->getheadflags(), c.flags);
        EXPECT_EQ(e->isDescend(), c.descend) << c.flags;
        EXPECT_EQ(e->isAscend(), c.ascend) << c.flags;
        EXPECT_EQ(e->isContinue(), c.cont) << c.flags;
        EXPECT_EQ(e->isMetadata(), c.meta) << c.flags;
    }
    // Absent or empty flags read as 0.
    udirelemp e = fileelement("f", 0);
    EXPECT_EQ(e->getheadflags(), 0u);
    // An empty value is different from a missing one in the attribute table, but both must parse
    // to 0.
    e->attrs.setbytes("ORUVEL.headflags", "");
    EXPECT_EQ(e->getheadflags(), 0u);
}

TEST(udirelem, head_flags_follow_every_way_the_attribute_changes)
{
    // The flags are kept parsed between queries; whatever replaces or drops
    // the attribute must show at the next query.
    udirelemp e = fileelement("f", 0);
    e->setheadflags(1);
    EXPECT_TRUE(e->isDescend());
    // Written past setheadflags(), directly into the attributes, so the parsed value 1 from the
    // query above is out of date. 0x402 is bit 10 plus bit 1, hence isAscend().
    e->attrs.setulong("ORUVEL.headflags", 0x402);
    EXPECT_EQ(e->getheadflags(), 0x402u);
    EXPECT_TRUE(e->isAscend());
    // The text is decimal: 2049 is 2048 + 1, which is 0x801.
    e->attrs.setbytes("ORUVEL.headflags", "2049");
    EXPECT_EQ(e->getheadflags(), 0x801u);
    e->attrs.remove(ustring("ORUVEL.headflags"));
    EXPECT_EQ(e->getheadflags(), 0u);
    fileref records;
    // A pax record starts with its own total length in decimal: two digits, a space, 16 characters
    // of name, "=3" and the newline make 22. If the name or value changes, this number must change
    // too, or the record no longer parses.
    records.create_filemem_cstr("22 ORUVEL.headflags=3\n");
    EXPECT_TRUE(e->attrs.readpax(records));
    EXPECT_EQ(e->getheadflags(), 3u);
    e->setheadflags(3); // the same number in a new value
    EXPECT_EQ(e->getheadflags(), 3u);
    e->setheadflags(0);
    EXPECT_EQ(e->getheadflags(), 0u);
    EXPECT_FALSE(e->isAscend());
}

TEST(udirelem, attribute_setters_write_their_names)
{
    udirelemp e = fileelement("f", 0);
    e->setenableextents(true);
    e->setsortdirectories(false);
    e->setpath("a/b");
    e->setobjectpath("obj/path");
    // An empty object path is ignored, not stored: the check below still finds "obj/path".
    e->setobjectpath("");
    EXPECT_EQ(text(*e, "ORUVEL.enable_extents"), "1");
    EXPECT_EQ(text(*e, "ORUVEL.sort_directories"), "0");
    EXPECT_EQ(text(*e, "path"), "a/b");
    EXPECT_EQ(text(*e, "ORUVEL.objectpath"), "obj/path");

    EXPECT_EQ(e->getendobjresult(), 0);
    e->setendobjresult(34);
    // Zero does not overwrite an earlier result, so 34 stays. As a missing result also reads as 0,
    // zero cannot be told apart from never having been set.
    e->setendobjresult(0);
    EXPECT_EQ(e->getendobjresult(), 34);

    fileref ext, got;
    ext.create_filemem_cstr("extents");
    // Without the attribute the getter returns false; the same holds for the restored extents
    // below, which have a separate attribute and are not affected by setextents().
    EXPECT_FALSE(e->getextents(got));
    e->setextents(ext);
    ASSERT_TRUE(e->getextents(got));
    EXPECT_EQ(got.get(), ext.get()); // shared, not copied
    EXPECT_FALSE(e->getrestoredextents(got));
    e->attrs.setfile("ORUVEL.restoredextents", ext);
    EXPECT_TRUE(e->getrestoredextents(got));
}

// Runs the same element with and without global flags and looks at the written records: exactly
// one of the two groups may appear, either the object name and path or the global flags.
TEST(udirelem, globalflags_suppress_object_path_and_name)
{
    for (bool global : {false, true}) {
        udirelemp e = fileelement("name.txt", 0);
        if (global) e->setglobalflags(6);
        e->setobjectpath("p");
        fileref out;
        EXPECT_TRUE(e->writeattributes(out));
        ustring bytes;
        out.getdata(bytes);
        std::string s(bytes.c_str(), (size_t)bytes.length());
        // The newline in the searched text ends the record, so a longer value that merely begins
        // with the expected one does not match.
        EXPECT_EQ(s.find("ORUVEL.objectname=name.txt\n") != std::string::npos, !global);
        EXPECT_EQ(s.find("ORUVEL.objectpath=p\n") != std::string::npos, !global);
        EXPECT_EQ(s.find("ORUVEL.globalflags=6\n") != std::string::npos, global);
    }
}

TEST(udirelem, metadata_name_and_number)
{
    // Names and indexes must map back and forth without loss, because the attribute stores the
    // name and the reader turns it into an index again.
    for (int i = 0; i < udirelem::metatypecount; i++) {
        const char *name = udirelem::metatypename(i);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(udirelem::metatypeindex(name), i);
    }
    EXPECT_STREQ(udirelem::metatypename(4), "directory_streamslice");
    // Index 6 is the first one past the last name, "pmt_afterlast_value" at 5. Outside the range
    // the answer is a null pointer, so callers must check before using it.
    EXPECT_EQ(udirelem::metatypename(6), nullptr);
    EXPECT_EQ(udirelem::metatypename(-1), nullptr);
    // The lookup is case sensitive: "dephash" is a known name, its upper-case form is not.
    EXPECT_EQ(udirelem::metatypeindex("DEPHASH"), -1);

    struct {
        int type;
        int64_t number;
        bool metabit;
        // The result tells whether head flag bit 11 is set, not whether the out value was filled:
        // types 1 and 9 return true and still leave it alone.
        bool result;
        int outtype;
        int64_t outnumber;
    } cases[] = {
        {2, 5, true, true, 2, 5},    // a named type copies type and number
        {4, -1, true, true, 4, -1},  // no number: -1
        {0, -9, true, true, 0, -9},  // "nul" is a known type
        {1, 5, true, true, 77, 77},  // "error" leaves the out value alone
        {9, 5, true, true, 77, 77},  // an unknown index names nothing
        {2, 5, false, false, 77, 77}, // without head flag bit 11: false
    };
    for (const auto &c : cases) {
        udirelemp e = fileelement("m", 0);
        e->setmetadata(c.type, c.number);
        if (c.metabit) e->setheadflags(0x800);
        // 77 is neither a type nor a number used in the rows, so finding it afterwards proves that
        // the call wrote nothing.
        ucontainer::metainfo info{77, 77};
        EXPECT_EQ(e->getmetadata(info), c.result) << c.type;
        EXPECT_EQ(info.type, c.outtype) << c.type;
        EXPECT_EQ(info.number, c.outnumber) << c.type;
    }

    udirelemp e = fileelement("m", 0);
    // The number -1 means none and writes no number attribute; another negative such as the -9
    // above is kept.
    e->setmetadata(3, -1);
    EXPECT_EQ(text(*e, "ORUVEL.metadata"), "backupexport_metainfo");
    EXPECT_EQ(text(*e, "ORUVEL.metadatanum"), "<absent>");
    // The number is larger than 32 bits can hold, so a narrowing anywhere on the way to the text
    // would show.
    e->setmetadata(5, 123456789012LL);
    EXPECT_EQ(text(*e, "ORUVEL.metadata"), "pmt_afterlast_value");
    EXPECT_EQ(text(*e, "ORUVEL.metadatanum"), "123456789012");
}

// Carries an element through its written records and back. The name and nominal size return
// through the flattened record that setflatten() stores among the attributes, the head flags
// through their own attribute.
TEST(udirelem, rebuilt_from_pax_records)
{
    udirelemp e(new udirelem(ustring("report.doc"), false, 321));
    e->setflatten();
    e->setheadflags(1);
    fileref records;
    e->writeattributes(records);

    // The null handle supplies no base element, so whatever name and size the result has must come
    // from the records.
    udirelem back(DIRELEMp(), records, upath());
    EXPECT_EQ(back.getname(), ustring("report.doc"));
    EXPECT_EQ(back.file_size(), 321u);
    EXPECT_EQ(back.getsize(), 321);
    EXPECT_EQ(back.getheadflags(), 1u);

    // With globalflags the element is not rebuilt from the record.
    e->setglobalflags(1);
    e->writeattributes(records);
    udirelem global(DIRELEMp(), records, upath());
    EXPECT_EQ(global.getname(), ustring(""));
    EXPECT_EQ(global.file_size(), 0u);
}

// The constructor has no result to return, so a failure shows only in the log. Two stages can
// fail: splitting the data into pax records, and unpacking the flattened element held in one of
// them.
TEST(udirelem, unreadable_records_are_reported)
{
    kptest::logcapture log;
    fileref bad;
    // The first record is well formed, "10 size=1" and its newline being 10 bytes, and the text
    // after it has no length. Parsing stops there, with the size already taken.
    bad.create_filemem_cstr("10 size=1\nthis is not a record");
    udirelem a(DIRELEMp(), bad, upath());
    EXPECT_TRUE(log.has("udirelem::udirelem() Unable to parse fileref into pax records"));
    EXPECT_EQ(a.getsize(), 1); // the record before the damage is kept

    paxrec p;
    fileref junk;
    junk.create_filemem_cstr("not a packed record");
    // Here the pax records themselves are valid and only the content of the flattened record is
    // not, which leads to the second message.
    p.setfile("ORUVEL.de_flatten", junk);
    fileref records;
    p.writepax(records);
    udirelem b(DIRELEMp(), records, upath());
    EXPECT_TRUE(log.has("udirelem::udirelem() Unable to initial udirelem from flattened data"));
}

TEST(udirelem, file_test_and_images)
{
    struct {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*setup)(udirelem &);
        bool isfile;
    } cases[] = {
        {"plain file", [](udirelem &) {}, true},
        {"directory", [](udirelem &e) { e.set_isdir(true); }, false},
        {"link", [](udirelem &e) { e.set_islink(); }, false},
        {"extflag5", [](udirelem &e) { e.set_extflag5(); }, false},
        {"mapi", [](udirelem &e) { e.set_mapi(); }, false},
    };
    for (const auto &c : cases) {
        // A new element for each row, so that a kind set by one row cannot make the next one fail
        // the file test.
        udirelem e(ustring("x"), false, 1);
        c.setup(e);
        EXPECT_EQ(e.isFile(), c.isfile) << c.what;
    }

    udirelem d(ustring("docs"), true, 0);
    // The text is copied into a std::string at once, since the pointer from c_str() must not
    // outlive the temporary it came from.
    std::string image = d.xmlimage().c_str();
    EXPECT_NE(image.find("<dir"), std::string::npos) << image;
    EXPECT_NE(image.find("docs"), std::string::npos) << image;
    udirelem f(ustring("a.txt"), false, 3);
    image = f.xmlimage().c_str();
    EXPECT_NE(image.find("<file"), std::string::npos) << image;

    // The full form carries the name, the export form leaves it out.
    fileref full, exported;
    EXPECT_TRUE(f.flatten(full, true));
    EXPECT_TRUE(f.flatten(exported, false));
    EXPECT_GT(full.size(), exported.size());
    DIRELEM back;
    uint64_t pos = 0;
    // Only the full form is read back, as the export form has no name to compare. Reading starts
    // at offset pos.
    ASSERT_TRUE(back.initialize(full, pos, upath(), false));
    EXPECT_EQ(back.getname(), ustring("a.txt"));
}

} // namespace

TEST(udirelem, head_flags_stay_known_across_other_attributes_only)
{
    // Setting the size or the flattened record keeps the parsed flags; a
    // change of the flags' own attribute in between must still show.
    udirelemp e = fileelement("f", 0);
    e->setheadflags(0x801);
    e->setsize(5, true);
    e->setflatten();
    EXPECT_EQ(e->getheadflags(), 0x801u);
    // The parsed value is 0x801 at this point. If setsize() below simply marked the parsed flags
    // as current, that old value would be returned instead of 2.
    e->attrs.setulong("ORUVEL.headflags", 2);
    e->setsize(6, true);
    EXPECT_EQ(e->getheadflags(), 2u);
    e->attrs.remove(ustring("ORUVEL.headflags"));
    // The same trap with a removed attribute: setflatten() must not bring the dropped flags back,
    // so the result is 0.
    e->setflatten();
    EXPECT_EQ(e->getheadflags(), 0u);
    EXPECT_EQ(text(*e, "size"), "6");
}
