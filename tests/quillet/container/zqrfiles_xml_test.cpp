// The backup catalogue read from its XML text: entries by stream index, the
// entry covering a path, the all-raw answer and documents that are not catalogues.
#include "quillet/container/zqrfiles_xml.h"

#include <gtest/gtest.h>

namespace
{

// Returns the catalogue whether or not loading worked, so that tests can look at what a failed
// load leaves behind. Pass ok to learn the result; null ignores it.
zqrfiles_xmlp load(const char *text, bool *ok = nullptr)
{
    fileref f;
    f.create_filemem_cstr(text);
    zqrfiles_xmlp x(new zqrfiles_xml());
    bool r = x->loadXmlBackupFileList(f);
    if (ok) *ok = r;
    return x;
}

// One catalogue with many special cases: a size above 32 bits (2^32 + 1), an escaped ampersand, a
// repeated id 3, an element of another name and an entry without an id. Several tests below build
// smaller texts of their own, so changes here affect only the first test.
const char *doc = "<?xml version=\"1.0\"?>\n<zqr_files version=\"2\" clientid=\"c\">"
                  "<emd id=\"3\" type=\"QMSF\" peldfullpath=\"/a\" zqrfile=\"c3\" zqrsize=\"4294967297\""
                  " crc=\"0000ABCD\" contentonly=\"TRUE\" clientfile=\"x&amp;y\"/>"
                  "<emd id=\"5\" type=\"None\" peldfullpath=\"/a/b\" zqrfile=\"c5\" contentonly=\"2\"/>"
                  "<emd id=\"3\" type=\"raw\" zqrfile=\"dup\"/>"
                  "<other id=\"9\"/>"
                  "<emd type=\"tar\" clientpath=\"C:\\dir\" clientfile=\"f\" zqrfile=\"c0\"/>"
                  "</zqr_files>";

TEST(zqrfiles_xml, entries_by_stream_and_their_values)
{
    bool ok = false;
    zqrfiles_xmlp x = load(doc, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(x->version, 2u);
    // Four entries are in the text, but the second with id 3 is dropped, and the element named
    // "other" is not an entry. Streams 0, 3 and 5 remain.
    EXPECT_EQ(x->emdCount(), 3);
    ustring name;
    ASSERT_TRUE(x->GetZQRFileNameForStream(3, name));
    EXPECT_EQ(name, "c3"); // the first of two entries with one id wins
    name = "kept";
    // On a miss the out value is left as it was, so callers must go by the result and not by the
    // name.
    EXPECT_FALSE(x->GetZQRFileNameForStream(7, name));
    EXPECT_EQ(name, "kept");
    emd_elementp e = x->getEmdElementForStream(3);
    ASSERT_FALSE(e.isnull());
    EXPECT_EQ(e->streamType, 3);
    EXPECT_EQ(e->zqrSize, 4294967297ull);
    // The checksum text is hexadecimal: ABCD is 43981.
    EXPECT_EQ(e->crc, 43981);
    EXPECT_TRUE(e->contentOnly);
    EXPECT_EQ(e->clientFileName, "x&y");
    EXPECT_EQ(x->getEmdElementForStream(5)->streamType, 2); // "None" reads as raw
    // The value "2" does not count as true, although it is a nonzero number.
    EXPECT_FALSE(x->getEmdElementForStream(5)->contentOnly);
    EXPECT_EQ(x->getEmdElementForStream(0)->streamType, 0); // no id: stream 0; "tar" unknown
    // Without a full path the entry's path is joined from the client path and the client file, and
    // backslashes separate parts as slashes do.
    EXPECT_EQ(x->getEmdElementForStream(0)->path().image('/'), "C:/dir/f");
    EXPECT_TRUE(x->getEmdElementForStream(9).isnull());
    std::vector<uint32_t> order;
    emd_elementp it;
    for (bool more = x->getFirstEmdElement(it); more; more = x->getNextEmdElement(it))
        order.push_back(it->streamIndex);
    // The walk goes in rising stream order, not in document order, which would be 3, 5, 0.
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 3, 5}));
    EXPECT_GE(x->simage().find("dup", 0), 0); // both duplicates stay in the text
}

// An entry covers a path when its own path is equal to it or a parent of it. For "/a/b/c" both
// streams 1 and 2 qualify and the deeper "/a/b" wins; exact is true only when the paths are equal.
TEST(zqrfiles_xml, the_deepest_covering_entry_answers_a_path)
{
    // Once the C++ escapes are resolved the last path has two leading backslashes and one at the
    // end; it must still equal "/srv/x".
    zqrfiles_xmlp x = load("<zqr_files><emd id=\"1\" peldfullpath=\"/a\"/><emd id=\"2\" peldfullpath=\"/a/b\"/>"
                           "<emd id=\"4\" peldfullpath=\"\\\\srv\\x\\\"/></zqr_files>");
    struct row {
        const char *path;
        bool nocase;
        int stream; // -1: none
        bool exact;
    } rows[] = {{"/a/b/c", false, 2, false}, {"/a/b", false, 2, true}, {"/A/B", true, 2, true},
                {"/A/B", false, -1, false},  {"/a/z", false, 1, false}, {"/srv/x", false, 4, true},
                {"/", false, -1, false}};
    for (auto &r : rows) {
        bool exact = false;
        emd_elementp e = x->getEmdElementForPath(upath(r.path), r.nocase, exact);
        if (r.stream < 0) {
            EXPECT_TRUE(e.isnull()) << r.path;
            continue;
        }
        ASSERT_FALSE(e.isnull()) << r.path;
        EXPECT_EQ((int)e->streamIndex, r.stream) << r.path;
        EXPECT_EQ(exact, r.exact) << r.path;
    }
}

TEST(zqrfiles_xml, equally_deep_entries_keep_the_lowest_stream_and_empty_paths_match_anything)
{
    // Streams 1 and 7 cover no path (a client file name alone gives none).
    zqrfiles_xmlp x =
        load("<zqr_files><emd id=\"7\"/><emd id=\"5\" peldfullpath=\"/a\"/>"
             "<emd id=\"1\" clientfile=\"only\"/><emd id=\"3\" clientpath=\"/a\"/></zqr_files>");
    // A client file needs a client path beside it to form a path.
    EXPECT_TRUE(x->getEmdElementForStream(1)->path().isempty());
    struct row {
        const char *path;
        int stream;
        bool exact;
    } rows[] = {{"/a/x", 3, false}, {"/a", 3, true}, {"/b", 7, false}};
    for (auto &r : rows) {
        // Starts as the opposite of the expected value, so the row passes only if the call really
        // writes it.
        bool exact = !r.exact;
        emd_elementp e = x->getEmdElementForPath(upath(r.path), false, exact);
        ASSERT_FALSE(e.isnull()) << r.path;
        EXPECT_EQ((int)e->streamIndex, r.stream) << r.path;
        EXPECT_EQ(exact, r.exact) << r.path;
    }
}

TEST(zqrfiles_xml, attribute_forms_of_an_entry)
{
    struct row {
        const char *attrs;
        bool contentonly;
        // The checksum is a signed 32-bit value: eight hex digits f give -1 and 7FFFFFFF the
        // largest positive number. Text that is not hexadecimal gives 0, the same as a missing
        // attribute.
        int32_t crc;
    } rows[] = {{"contentonly=\"yes\" crc=\"ffffffff\"", true, -1},
                {"contentonly=\"1\" crc=\"7FFFFFFF\"", true, 0x7fffffff},
                {"contentonly=\"0\" crc=\"zz\"", false, 0},
                {"contentonly=\"no\"", false, 0},
                {"", false, 0}};
    for (auto &r : rows) {
        std::string doc = std::string("<zqr_files><emd id=\"2\" ") + r.attrs + "/></zqr_files>";
        // The catalogue is a temporary that is gone after this statement; the entry's handle keeps
        // the entry usable for the checks below.
        emd_elementp e = load(doc.c_str())->getEmdElementForStream(2);
        ASSERT_FALSE(e.isnull()) << r.attrs;
        EXPECT_EQ(e->contentOnly, r.contentonly) << r.attrs;
        EXPECT_EQ(e->crc, r.crc) << r.attrs;
    }
    // The container name is handed out as the document holds it; the entry decodes it.
    zqrfiles_xmlp x = load("<zqr_files><emd id=\"4\" zqrfile=\"a&amp;b\"/></zqr_files>");
    ustring name;
    ASSERT_TRUE(x->GetZQRFileNameForStream(4, name));
    EXPECT_EQ(name, "a&amp;b");
    EXPECT_EQ(x->getEmdElementForStream(4)->zqrFileName, "a&b");
}

TEST(zqrfiles_xml, all_raw_is_answered_from_the_entries_on_every_call)
{
    zqrfiles_xmlp mixed = load("<zqr_files><emd id=\"1\" type=\"raw\"/><emd id=\"2\" type=\"qmsf\"/></zqr_files>");
    EXPECT_FALSE(mixed->isAllRawContainer(upath("/"))); // an empty path still looks
    EXPECT_FALSE(mixed->isAllRawContainer(upath("/a")));
    zqrfiles_xmlp raw = load("<zqr_files><emd id=\"1\" type=\"RAW\"/><emd id=\"2\" type=\"file\"/></zqr_files>");
    EXPECT_FALSE(raw->isAllRawContainer(upath("/a"))); // only the text "raw" counts
    // With no entries nothing contradicts the answer, so an empty catalogue counts as all raw.
    EXPECT_TRUE(load("<zqr_files/>")->isAllRawContainer(upath("/a")));
    // The comparison ignores case, so in the catalogue before it is "file" and not the spelling
    // "RAW" that makes the answer false.
    EXPECT_TRUE(load("<zqr_files><emd id=\"1\" type=\"Raw\"/></zqr_files>")->isAllRawContainer(upath("/a")));
}

TEST(zqrfiles_xml, documents_that_are_not_catalogues_load_nothing)
{
    // A wrong root element, a text cut off inside a tag, an empty text and plain text. Although
    // the first one holds a version and an entry, neither may be taken over.
    const char *bad[] = {"<other version=\"2\"><emd id=\"1\"/></other>", "<zqr_files><emd", "", "not xml"};
    for (const char *t : bad) {
        // Starts as true so that a load that fails to report its error is noticed.
        bool ok = true;
        zqrfiles_xmlp x = load(t, &ok);
        EXPECT_FALSE(ok) << t;
        EXPECT_EQ(x->version, 0u) << t;
        EXPECT_EQ(x->emdCount(), 0) << t;
    }
    bool ok = false;
    zqrfiles_xmlp empty = load("<zqr_files version=\"2\"/>", &ok);
    EXPECT_TRUE(ok);
    bool exact = true;
    EXPECT_TRUE(empty->getEmdElementForPath(upath("/a"), false, exact).isnull());
    // With no entry to compare, exact keeps the true it was given, so it means something only when
    // an entry is returned.
    EXPECT_TRUE(exact);
    emd_elementp none;
    // The result must be checked to detect the end: the handle is not null even when there is no
    // entry, and its stream 0 could also be a real one.
    EXPECT_FALSE(empty->getFirstEmdElement(none));
    ASSERT_FALSE(none.isnull()); // an empty entry, not a null handle
    EXPECT_EQ(none->streamIndex, 0u);
    EXPECT_FALSE(empty->loadXmlEMDs(xml_messagep()));
    EXPECT_TRUE(zqrfiles_xmlp(new zqrfiles_xml())->simage().empty()); // nothing loaded
}

} // namespace
