// Tests of the export metadata document: documents written for backups of
// two application versions, checked by xmllint, read back and compared; the
// readers of the backup section over a table of attribute values; the
// version checks; the file-list sections; damaged documents.
#include "quillet/base/datetime.h"
#include "quillet/container/exportstream.h"
#include "quillet/direlem/backupmeta.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

using kptest::bytesof;

namespace
{

// Creation time in ticks, shared by the written record and the checks on what is read back.
const uint64_t created = 0x01DB2A8F3C000000ULL;

// Every call builds a new element, so a test can add children without changing the element of
// another section.
xml_messagep element(const char *name, std::vector<std::pair<const char *, const char *>> attrs = {})
{
    xml_messagep e(new xml_message(ustring(name)));
    for (auto &a : attrs)
        e->setattr(ustring(a.first), ustring(a.second));
    return e;
}

// The document the engine would write for a backup made by version on
// appliance index zqrindex.
exportstream_xmlp document(const char *version, uint8_t zqrindex)
{
    // The values set here are the ones the reading test expects back, so a change has to be made
    // in both places.
    roothashlistrec rec;
    rec.flags = roothashlistrec::F_USED | roothashlistrec::F_TYPEVALID;
    rec.created = created;
    rec.expires = created + 30 * datetime::ticks_per_day;
    rec.labelnum = 7;
    // The characters < > & must be escaped on writing and decoded on reading for the label to
    // survive.
    rec.label = rhlLabel("nightly <1> & more", nullptr, 3, 4);
    // Too large for 32 bits, but still exact as the double that get_totalbytes gives back.
    rec.totalbytes = 123456789012LL;
    // One word packs the format flag, 25 percent new data and the number 1012. The reader has to
    // take them apart again as newformat, percentnew and pidnum.
    rec.backupword = roothashlistrec::W_NEWFORMAT | (25u << roothashlistrec::W_PERCENTSHIFT) | 1012u;
    rec.zqrindex = zqrindex;
    rec.backuptype = 2;
    backupmeta meta(rec, backupmeta::kind_server);

    exportstream_xmlp x(new exportstream_xml());
    xml_messagep info = element("archive_info", {{"appversion", version}});
    // The version stands in the section twice, as an attribute and as an item with a name and a
    // value.
    info->children.push_back(element("item", {{"name", "host"}, {"value", "h1"}}));
    info->children.push_back(element("item", {{"name", "AppVersion"}, {"value", version}}));
    x->add_section(exportstream_xml::MS_ARCHIVE_INFO, info);
    x->add_section(exportstream_xml::MS_WORKORDER, element("workorder", {{"id", "w1"}}));
    x->add_section(exportstream_xml::MS_BACKUP, meta.xml(ustring(), true, ustring(version)));
    xml_messagep files = element("zqr_files_xml_zqr");
    // The file list is nested: the section holds a zqr_files element, and that holds one emd
    // element for each file. Readers look for the emd by its id, here 3.
    xml_messagep list = element("zqr_files", {{"version", "2"}, {"clientid", "c"}});
    list->children.push_back(element("emd", {{"id", "3"}, {"type", "QMSF"}, {"zqrfile", "c3"}}));
    files->children.push_back(list);
    x->add_section(exportstream_xml::MS_ZQR_FILES_XML_ZQR, files);
    return x;
}

// What xmllint says of the file, with its exit status when it is not 0.
std::string xmllint(const std::string &path)
{
    // The exit status is printed as the last line, so the output is exactly "0" only when xmllint
    // succeeded and said nothing. A warning, or a missing xmllint, comes back as text and fails
    // the test.
    std::string out = kptest::command_output("xmllint --noout " + path + " 2>&1; echo $?");
    return out == "0\n" ? std::string() : out;
}

TEST(exportstream, documents_of_two_versions_are_written_read_back_and_compared)
{
    kptest::tempdir dir;
    kptest::outputcapture out;
    // Both rows use appliance index 1, so the different answers about references come from the
    // version alone: build 336 of 7.0.100 is refused. The second version also carries suffixes
    // behind its build number, which must not stop it from being read.
    struct version {
        const char *text;
        uint8_t zqrindex;
        bool newer_than_7_0_100; // release index 8
        bool reference_allowed;
        bool newer_than_7_1_100;
    } versions[] = {
        {"7.0.100-336", 1, true, false, false},
        {"7.2.0-12_B3_HF2_abc", 1, true, true, true},
    };
    for (const version &v : versions) {
        SCOPED_TRACE(v.text);
        exportstream_xmlp written = document(v.text, v.zqrindex);
        std::string path = dir.file(std::string("meta-") + v.text + ".xml");
        // The temporary stream closes the file at the end of this statement, so xmllint and the
        // reader below see the complete text.
        std::ofstream(path) << written->root->simage(ustring("\n"), true).c_str();
        EXPECT_EQ(xmllint(path), "");

        std::ifstream in(path);
        // The extra brackets around the first iterator keep this from being read as a function
        // declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        exportstream_xml x(bytesof(text));
        ASSERT_TRUE(x.root->valid);
        EXPECT_EQ(x.root->name, ustring("exportstream_metainfo"));
        for (int32_t k : {exportstream_xml::MS_ARCHIVE_INFO, exportstream_xml::MS_WORKORDER,
                          exportstream_xml::MS_BACKUP, exportstream_xml::MS_ZQR_FILES_XML_ZQR})
            EXPECT_TRUE(x.has_section(k)) << k;
        // No build section was added, so this must not answer true merely because the document is
        // valid.
        EXPECT_FALSE(x.has_section(exportstream_xml::MS_BUILD));

        rhlLabel label;
        ASSERT_TRUE(x.get_label(label));
        EXPECT_EQ(label.str(), ustring("nightly <1> & more")) << "entities are decoded";
        EXPECT_EQ(label.aux1, 3);
        EXPECT_EQ(label.aux2, 4);
        uint64_t when = 0, expires = 0;
        ASSERT_TRUE(x.get_created(when));
        EXPECT_EQ(when, created);
        ASSERT_TRUE(x.get_expires(expires));
        EXPECT_EQ(expires, created + 30 * datetime::ticks_per_day);
        double total = 0;
        ASSERT_TRUE(x.get_totalbytes(total));
        EXPECT_EQ(total, 123456789012.0);
        // Starts at -1, which is not a state the reader gives, so a value left unset is noticed.
        int32_t partial = -1;
        ASSERT_TRUE(x.get_partial(partial));
        EXPECT_EQ(partial, 2) << "a complete backup";
        backupinfo info;
        ASSERT_TRUE(x.get_backupinfo(info));
        EXPECT_TRUE(info.newformat);
        EXPECT_EQ(info.pidnum, 1012u);
        EXPECT_EQ(info.percentnew, 25);
        EXPECT_EQ(info.backuptype.type(), 2u);
        EXPECT_EQ(info.zqrindex, v.zqrindex);
        pluginid pid;
        ASSERT_TRUE(x.get_pluginid(pid));
        EXPECT_EQ(pid.number(), 1012);
        ustring appversion;
        uint8_t zqrindex = 0;
        ASSERT_TRUE(x.get_appversion(appversion, zqrindex));
        EXPECT_EQ(appversion, ustring(v.text));
        EXPECT_EQ(zqrindex, v.zqrindex);

        // Release index 8 stands for 7.0.100-0, and both versions lie above it.
        EXPECT_EQ(x.is_backup_equal_or_newer_to(8), v.newer_than_7_0_100);
        EXPECT_EQ(x.is_reference_allowed(), v.reference_allowed);
        EXPECT_EQ(x.is_newer_than_7_1_100(), v.newer_than_7_1_100);

        zqrfiles_xmlp files = x.filelist(1);
        ASSERT_FALSE(files.isnull()) << "no peld list: the appliance one";
        // Selector 5 with id 3 finds the one emd element written. The document has only the
        // appliance list, which also served selector 1 above.
        emd_elementp emd = x.emd_element_for_stream(5, 3);
        ASSERT_FALSE(emd.isnull());
        EXPECT_EQ(emd->zqrFileName, ustring("c3"));
    }
    // The capture spans both passes; this line comes from the reference check of the first
    // version.
    EXPECT_TRUE(out.has("Reference to backup created with Veltrane Data Manager version '7.0.100-336'"));
}

// A document with one backup section of the given attributes.
exportstream_xmlp backupdoc(std::vector<std::pair<const char *, const char *>> attrs)
{
    // Only the backup section is present, so a version or number that a reader finds must come
    // from its attributes.
    exportstream_xmlp x(new exportstream_xml());
    x->add_section(exportstream_xml::MS_BACKUP, element("backup", attrs));
    return x;
}

// The table of times below turns at 910000000000: smaller values are seconds and are converted,
// this one and larger are taken as ticks unchanged. The prefix sets the base, so 0x10 is 16
// seconds and 010 is 8. Zero and text that is no number both give 0, without the epoch added.
TEST(exportstream, readers_of_the_backup_section)
{
    kptest::outputcapture out;
    // isencrypted: which values read as true.
    for (auto c : std::vector<std::pair<const char *, bool>>{
             {"YES", true}, {"True", true}, {"1", true}, {"on", false}, {"", false}, {"0", false}}) {
        backupinfo info;
        // Starts from the opposite of the expected value, so a reader that leaves the field alone
        // fails.
        info.isencrypted = !c.second;
        ASSERT_TRUE(backupdoc({{"isencrypted", c.first}})->get_backupinfo(info));
        EXPECT_EQ(info.isencrypted, c.second) << c.first;
    }
    // partial: 0 is the complete state 2, anything else 0, absent untouched.
    for (auto c : std::vector<std::pair<const char *, int32_t>>{{"0", 2}, {"1", 0}, {"7", 0}, {"", 2}}) {
        // An empty value reads as 0 and therefore also means complete.
        int32_t state = -1;
        ASSERT_TRUE(backupdoc({{"partial", c.first}})->get_partial(state));
        EXPECT_EQ(state, c.second) << c.first;
    }
    int32_t state = -1;
    EXPECT_FALSE(backupdoc({{"label", "x"}})->get_partial(state));
    EXPECT_EQ(state, -1);
    // Precise times: small values are Unix seconds, in any base.
    for (auto c : std::vector<std::pair<const char *, uint64_t>>{
             {"1000", 1000 * datetime::ticks_per_second + datetime::unix_epoch_ticks},
             {"0x10", 16 * datetime::ticks_per_second + datetime::unix_epoch_ticks},
             {"010", 8 * datetime::ticks_per_second + datetime::unix_epoch_ticks},
             {"909999999999", 909999999999ULL * datetime::ticks_per_second + datetime::unix_epoch_ticks},
             {"910000000000", 910000000000ULL},
             {"0", 0},
             {"junk", 0}})
        EXPECT_EQ(exportstream_xml::precisetime(ustring(c.first)), c.second) << c.first;
    // A stored tag hash wins over the stream's tag; without one the tag makes it.
    exportstream_xmlp tagged = backupdoc({{"label", "L"}, {"rhllabel_taghash", "77"}});
    // The tag belongs to the document, not to the section, and has to be set before get_label uses
    // it.
    tagged->tag = "sometag";
    rhlLabel label;
    ASSERT_TRUE(tagged->get_label(label));
    EXPECT_EQ(label.taghash, 77);
    exportstream_xmlp untagged = backupdoc({{"label", "L"}});
    untagged->tag = "sometag";
    ASSERT_TRUE(untagged->get_label(label));
    EXPECT_EQ(label.taghash, rhlLabel("L", "sometag", 0, 0).taghash);
    // Two hashes of 0 would also pass the comparison above, so this shows that the tag really went
    // into the hash.
    EXPECT_NE(label.taghash, 0);
    // An unknown backup type is reported and leaves the caller's type.
    backupinfo info;
    // A known type set beforehand shows that the failed lookup does not overwrite it. The call as
    // a whole still succeeds.
    info.backuptype = ::backuptype(3u);
    ASSERT_TRUE(backupdoc({{"backuptype_internal", "nosuchtype"}})->get_backupinfo(info));
    EXPECT_EQ(info.backuptype.type(), 3u);
    EXPECT_TRUE(out.has(
        "<12499>Received 'Invalid backup type: nosuchtype' attempting to retrieve exported backuptype"));
    // No pid: no plug-in, and no application version either.
    pluginid pid(5);
    ASSERT_TRUE(backupdoc({{"label", "x"}})->get_pluginid(pid));
    EXPECT_TRUE(pid.isempty());
    ustring version;
    uint8_t zqrindex = 9;
    // A pid of 0 counts as no plug-in: the call fails and the index stays at the 9 set before.
    EXPECT_FALSE(backupdoc({{"pid", "0"}})->get_appversion(version, zqrindex));
    EXPECT_EQ(zqrindex, 9);
}

TEST(exportstream, version_checks)
{
    kptest::outputcapture out;
    struct row {
        // Index into the table of releases. Index 8 begins at 7.0.100-0, and index 9 needs more
        // than 7.1.100-0, so build 0 fails and build 1 passes. Index 11 accepts even 5.0.0-1. The
        // last row has its HF part before its B part and is refused as invalid, whatever the
        // release.
        int release;
        const char *version;
        bool newer;
    } rows[] = {
        {8, "7.0.100-5", true},        {8, "7.0.99-900", false}, {0, "6.0.0-1", true},
        {11, "5.0.0-1", true},         {9, "7.1.100-0", false},  {9, "7.1.100-1", true},
        {1, "7.1.0-12_HF2_B3", false},
    };
    for (const row &r : rows) {
        exportstream_xml x;
        x.add_section(exportstream_xml::MS_ARCHIVE_INFO,
                      element("archive_info", {{"appversion", r.version}}));
        EXPECT_EQ(x.is_backup_equal_or_newer_to(r.release), r.newer) << r.release << " " << r.version;
    }
    EXPECT_TRUE(
        out.has("Backup created with Veltrane Data Manager version '7.0.99-900' is older than 7.0.100-0"));
    EXPECT_TRUE(out.has("Backup created by Veltrane Data Manager version \"7.1.0-12_HF2_B3\"is invalid."));
    // The backup section's version counts when archive_info has none; no version at all: false.
    exportstream_xmlp fallback = backupdoc({{"appversion", "7.2.0-1"}});
    // 7.2.0-1 passes index 9 but not index 10, which shows that the version was really read and
    // compared.
    EXPECT_TRUE(fallback->is_backup_equal_or_newer_to(10) == false &&
                fallback->is_backup_equal_or_newer_to(9));
    EXPECT_FALSE(backupdoc({{"label", "x"}})->is_backup_equal_or_newer_to(1));

    // The reference check: only 7.0.100 builds up to 336 on an appliance index.
    struct refrow {
        // Both conditions must hold for a refusal. Build 337 passes on the same index, build 336
        // passes on index 0, and an older release or an unreadable version is not held back.
        const char *version;
        const char *zqrindex;
        bool allowed;
    } refs[] = {
        {"7.0.100-336", "1", false}, {"7.0.100-337", "1", true}, {"7.0.100-336", "0", true},
        {"7.0.100-337", "0", true},  {"7.0.99-1", "1", true},    {"garbage", "1", true},
    };
    for (const refrow &r : refs) {
        exportstream_xmlp x = backupdoc({{"pid", "1012"}, {"zqrindex", r.zqrindex}});
        xml_messagep info = element("archive_info");
        // Here the version is given only as an item, without the attribute, so this also covers
        // the second place where it may stand.
        info->children.push_back(element("item", {{"name", "appversion"}, {"value", r.version}}));
        x->add_section(exportstream_xml::MS_ARCHIVE_INFO, info);
        EXPECT_EQ(x->is_reference_allowed(), r.allowed) << r.version << " " << r.zqrindex;
    }
    EXPECT_TRUE(backupdoc({{"label", "x"}})->is_reference_allowed()) << "no version: allowed";
    // Without a version the two questions have opposite defaults: a reference is allowed, but the
    // backup does not count as newer.
    EXPECT_FALSE(backupdoc({{"label", "x"}})->is_newer_than_7_1_100());
}

TEST(exportstream, sections_names_and_damaged_documents)
{
    kptest::outputcapture out;
    kptest::logcapture log;
    EXPECT_EQ(exportstream_xml::sectionname(9), ustring("zqr_files_xml_peld"));
    // Numbers outside the table, above or below, give the name "unassigned" instead of reading
    // past its ends.
    EXPECT_EQ(exportstream_xml::sectionname(12), ustring("unassigned"));
    EXPECT_EQ(exportstream_xml::sectionname(-1), ustring("unassigned"));
    EXPECT_EQ(exportstream_xml::attrname(29), ustring("end_of_attr_enum"));
    EXPECT_EQ(exportstream_xml::attrname(30), ustring("unassigned"));
    EXPECT_EQ(exportstream_xml::sectionkind(ustring("FlagSettings")), 7);
    EXPECT_EQ(exportstream_xml::attrkey(ustring("EXPIRES_PRECTIME")), 18);
    // An unknown or empty name gives 1, for attributes and sections alike, so callers cannot
    // expect 0 or a negative number.
    EXPECT_EQ(exportstream_xml::attrkey(ustring("nosuch")), 1);
    EXPECT_EQ(exportstream_xml::sectionkind(ustring("")), 1);

    // The first section of a name counts, whatever the case of later ones.
    exportstream_xml x;
    x.add_section(exportstream_xml::MS_BACKUP, element("backup", {{"label", "first"}}));
    x.add_section(exportstream_xml::MS_BACKUP, element("BACKUP", {{"label", "second"}}));
    rhlLabel label;
    ASSERT_TRUE(x.get_label(label));
    EXPECT_EQ(label.str(), ustring("first"));
    // A misnamed section is warned about and still added; nothing invalid is.
    x.add_section(exportstream_xml::MS_BUILD, element("location"));
    EXPECT_TRUE(out.has("Export metadata section build has a name of 'location'"));
    // Lookup goes by the element's own name, not by the kind passed in, so the section is found as
    // a location.
    EXPECT_TRUE(x.has_section(exportstream_xml::MS_LOCATION));
    // Neither a null pointer nor an element built without a name is added.
    x.add_section(exportstream_xml::MS_BUILD, xml_messagep());
    x.add_section(exportstream_xml::MS_BUILD, xml_messagep(new xml_message()));
    // The two backup sections and the misnamed one; a repeated section is kept although only the
    // first is read.
    EXPECT_EQ(x.root->children.size(), 3u);

    // The peld file list is taken for selectors below 2 when present.
    exportstream_xml lists;
    // Each list holds an emd with the same id, and its file name is the name of the section, so
    // the answer tells which list was used. The peld section is added last, so its choice for
    // selector 1 does not come from the order.
    for (const char *kind : {"zqr_files_xml_zqr", "zqr_files_xml_peld"}) {
        xml_messagep s = element(kind);
        xml_messagep doc = element("zqr_files");
        doc->children.push_back(element("emd", {{"id", "1"}, {"zqrfile", kind}}));
        s->children.push_back(doc);
        lists.add_section(exportstream_xml::sectionkind(ustring(kind)), s);
    }
    EXPECT_EQ(lists.emd_element_for_stream(1, 1)->zqrFileName, ustring("zqr_files_xml_peld"));
    EXPECT_EQ(lists.emd_element_for_stream(2, 1)->zqrFileName, ustring("zqr_files_xml_zqr"));
    // A list that exists but has no emd with this id gives a null element, not another file's.
    EXPECT_TRUE(lists.emd_element_for_stream(2, 4).isnull());
    // A section without a list, or with one that is not a file list.
    exportstream_xml empty;
    empty.add_section(exportstream_xml::MS_ZQR_FILES_XML_ZQR, element("zqr_files_xml_zqr"));
    // Callers must test the result for null, as a section may be there without a usable list.
    EXPECT_TRUE(empty.filelist(0).isnull());
    xml_messagep wrong = element("zqr_files_xml_zqr");
    wrong->children.push_back(element("notalist"));
    exportstream_xml bad;
    bad.add_section(exportstream_xml::MS_ZQR_FILES_XML_ZQR, wrong);
    EXPECT_TRUE(bad.filelist(0).isnull());

    // Damaged input: every reader answers false, nothing is added.
    for (const char *text : {"<exportstream_metainfo><backup label=\"x\"", "not xml", ""}) {
        SCOPED_TRACE(text);
        exportstream_xml d(bytesof(text));
        rhlLabel l;
        int32_t partial = -1;
        backupinfo info;
        EXPECT_FALSE(d.get_label(l));
        EXPECT_FALSE(d.get_partial(partial));
        EXPECT_FALSE(d.get_backupinfo(info));
        EXPECT_FALSE(d.has_section(exportstream_xml::MS_BACKUP));
        // No version can be found, and that allows the reference, just as in a sound document
        // without one.
        EXPECT_TRUE(d.is_reference_allowed());
        EXPECT_FALSE(d.is_backup_equal_or_newer_to(1));
        // The section itself is well formed, so it is the damaged document that keeps it from
        // being added.
        d.add_section(exportstream_xml::MS_BACKUP, element("backup", {{"label", "x"}}));
        EXPECT_FALSE(d.has_section(exportstream_xml::MS_BACKUP));
    }
}

} // namespace
