// The command object's support operations: the path cache and starting
// locations, the target path form, entified names outside NDMP backups,
// the metadata backup of a replication, the choice of the backup to read,
// and, from two backups the engine made (one with good system-info files,
// one with damaged ones), the user and group tables, the inode table staged
// in a work file of its own, and the appliance catalogue preload.
#include "quillet/base/associd.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/inodetable.h"
#include "quillet/restore/path2direlemp_table.h"
#include "tests/quillet/restore/listing_fixture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "quillet/container/zqrfiles_xml.h"

#include <algorithm>
#include <sys/stat.h>

using namespace listtest;

namespace
{

const uint64_t T0 = 133500000000000000ULL;

backupmeta server(uint32_t number, uint8_t type)
{
    roothashlistrec r;
    r.flags = (uint32_t)roothashlistrec::F_USED;
    r.created = T0 + number;
    r.labelnum = number;
    r.label = rhlLabel("x", nullptr, 0, 0);
    unsigned char h[20] = {(unsigned char)number, 1};
    r.roothash = hashcode(h);
    if (type != 0) {
        r.flags |= roothashlistrec::F_TYPEVALID;
        r.backupword = roothashlistrec::W_NEWFORMAT;
        r.backuptype = type;
    }
    return backupmeta(r, backupmeta::kind_server);
}

fileref bytes(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

TEST(support, the_path_cache_keys_and_starting_locations)
{
    // The cache lives as long as its process: another case's entries would count.
    if (!kptest::in_fresh_process()) return;
    multistore store;
    session s(&store);
    utar_commands &c = s.cmd();
    DIRELEMp e(new DIRELEM());
    e->setname(ustring("vol"));
    ::location at;
    at.media = ::location::media_zqr;
    at.abs_offset = 4096;
    e->set_location(at, false);
    struct row {
        const char *path;
        bool added;
    } rows[] = {{"directory/2/100/7", true},
                {"file/9/8", true},
                {"File/9/8/more", true},
                {"dir/2/100", false},
                {"directory/2", false}};
    for (const row &r : rows)
        EXPECT_EQ(c.add_table_entry(upath(ustring(r.path)), e), r.added) << r.path;
    EXPECT_EQ(path2direlemp_table::size(), 2u);

    ::location loc;
    DIRELEMp got;
    unsigned char h[20] = {9, 9, 9};
    const hashcode dirhash(h);
    // Letter case does not matter to the key.
    ASSERT_TRUE(c.get_starting_location(upath(ustring("DIRECTORY/2/100/elsewhere")), loc, got, dirhash));
    EXPECT_EQ(got->getname().tostdstring(), "vol");
    EXPECT_EQ(loc.media, (uint32_t)::location::media_zqr);
    EXPECT_NE(got.get(), e.get()); // a copy
    // Not cached: a server-side location holding the directory hash, an empty element.
    EXPECT_FALSE(c.get_starting_location(upath(ustring("directory/3/100/x")), loc, got, dirhash));
    EXPECT_EQ(loc.media, (uint32_t)::location::media_peld);
    EXPECT_EQ(loc.metadataid.tohash(), dirhash);
    EXPECT_TRUE(got->getname().empty());
}

TEST(support, target_paths_and_entified_names)
{
    multistore store;
    session s(&store);
    utar_commands &c = s.cmd();
    struct row {
        const char *in, *out;
    } rows[] = {{"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"rel/x/", "rel/x"}};
    for (const row &r : rows) {
        ustring t(r.in);
        EXPECT_TRUE(c.get_frompath(t));
        EXPECT_EQ(t.tostdstring(), r.out) << r.in;
    }
    // An empty plug-in id is no NDMP backup: false without reading anything.
    ustring result("untouched");
    EXPECT_FALSE(c.find_entified_name(hashcode(), upath(ustring("/vol/a")), result, false));
    EXPECT_EQ(result.tostdstring(), "untouched");
    EXPECT_FALSE(s.out.has(1, "<12481>"));
}

TEST(support, appliance_login_and_dump_checks)
{
    multistore store;
    struct row {
        const char *name;
        uint32_t index;
        int32_t plugin;
        bool result;
        bool relogged;
    } rows[] = {{"not on the appliance", 0, -1, true, false},
                {"on the appliance", 2, -1, false, false},
                {"a plug-in that chunks on the appliance", 2, 1016, false, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session s(&store);
        s.flags.pluginid = ::pluginid(r.plugin);
        EXPECT_EQ(s.cmd().login_to_zqr(r.index), r.result);
        EXPECT_EQ(s.flags.zqr, r.index != 0);
        EXPECT_EQ(s.out.has(3, "<9936>Relogging into Server to support ZQR restore"), r.relogged);
        EXPECT_EQ(s.flags.streamformat_in == 12, r.relogged);
    }
    // Dump checks: turned off by x22, refused for a plug-in of another kind.
    session s(&store);
    xslots[22] |= 0x100;
    EXPECT_FALSE(s.cmd().is_inode_dumpformat(hashcode(), ::pluginid(7003)));
    xslots[22] &= ~0x100;
    EXPECT_FALSE(s.cmd().is_inode_dumpformat(hashcode(), ::pluginid(3001)));
}

TEST(support, the_metadata_backup_of_a_replication)
{
    struct row {
        const char *name;
        std::vector<backupmeta> list, account;
        std::vector<uint32_t> after;
    } rows[] = {
        {"one backup, no metadata backup", {server(5, 0)}, {server(5, 0)}, {5}},
        {"two backups, no metadata backup", {server(5, 0), server(4, 0)}, {server(5, 0), server(4, 0)}, {5}},
        {"the list holds one", {server(5, 0), server(4, 8)}, {server(7, 8)}, {5, 4}},
        {"the account holds one",
         {server(5, 0), server(4, 0)},
         {server(5, 0), server(7, 8), server(6, 8)},
         {5, 7}},
    };
    multistore store;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session s(&store);
        s.list.records = r.account;
        backupmetalist list;
        for (const backupmeta &b : r.list)
            list.push_back(b);
        s.cmd().add_metadata_backup(list);
        std::vector<uint32_t> numbers;
        for (const backupmeta &b : list.records)
            numbers.push_back(b.record.labelnum);
        EXPECT_EQ(numbers, r.after);
        // The account is asked for metadata backups only.
        if (s.list.calls > 0) {
            EXPECT_EQ(s.list.lasttype, 8u);
        }
    }
}

TEST(support, id_tables_refuse_lines_that_do_not_parse)
{
    struct row {
        const char *text;
        bool ok;
        int count;
    } rows[] = {{"0:root\n1000:alice\n", true, 2},
                {"", true, 0},
                {"7:seven", true, 1},
                {"-2:nobody\n", true, 1},
                {"\n\n5:five\n", true, 1},
                {"root:0\n", false, 0},
                {"12\n", false, 0},
                {"12x:y\n", false, 0},
                {"0:root\nbroken\n", false, 0},
                {"123456789012:big\n", false, 0},
                {"2147483648:over\n", false, 0},
                {"-2147483648:least\n2147483647:most\n", true, 2},
                {":empty\n", false, 0}};
    for (const row &r : rows) {
        userid map;
        map.setresolve(false);
        map.add(42, ustring("before"));
        EXPECT_EQ(utar_commands::parse_id_table(bytes(r.text), map), r.ok) << r.text;
        EXPECT_EQ(map.count(), r.count) << r.text;
    }
    userid map;
    EXPECT_FALSE(utar_commands::parse_id_table(fileref(), map));
}

// Two backups: good system-info files, and damaged or missing ones.
class madebackups : public ::testing::Test
{
  protected:
    static kptest::tempdir *dir;
    static std::string good, bad, app;
    static multistore *store;
    static std::string image; // the inode table image stored in the good backup

    static void SetUpTestSuite()
    {
        dir = new kptest::tempdir;
        good = dir->file("good");
        bad = dir->file("bad");
        app = dir->file("app");
        inode_table t;
        for (uint64_t i = 1; i <= 3; i++) {
            unsigned char h[20] = {(unsigned char)i};
            t.add(100 + i, location_types::MetadataId(hashcode(h)), (int64_t)(10 * i), true, i == 1);
        }
        fileref out;
        out.create_filelist(0);
        t.image(out, t.currentversion(), true);
        image.assign(out.size(), '\0');
        out->getslice(0, out.size(), &image[0]);
        for (const std::string &d : {good, bad})
            fs::create_directories(d + "/.system_info");
        std::ofstream(good + "/.system_info/users") << "0:root\n1000:alice\n";
        std::ofstream(good + "/.system_info/groups") << "0:root\n100:staff\n";
        std::ofstream(good + "/.system_info/inode2hash", std::ios::binary) << image;
        std::ofstream(good + "/.system_info/zqr_files.xml") << "<zqr_files version=\"2\"></zqr_files>\n";
        std::ofstream(good + "/f") << "data";
        std::ofstream(bad + "/.system_info/users") << "0:root\nnot a table line\n";
        std::ofstream(bad + "/.system_info/inode2hash", std::ios::binary)
            << image.substr(0, image.size() - 9);
        std::ofstream(bad + "/f") << "data";
        store = new multistore;
        ASSERT_EQ(backup(good, app, "1700000011"), 0);
        store->catalogues.emplace_back(
            new container_catalogue(containers(app, "1700000011"), ustring(good.c_str())));
        ASSERT_EQ(backup(bad, app, "1700000012"), 0);
        store->catalogues.emplace_back(
            new container_catalogue(containers(app, "1700000012"), ustring(bad.c_str())));
    }
    static void TearDownTestSuite()
    {
        delete store;
        delete dir;
    }
    backupmeta goodone() const
    {
        return store->catalogues[0]->record(ustring("1700000011"), T0, ustring("good"));
    }
    backupmeta badone() const
    {
        return store->catalogues[1]->record(ustring("1700000012"), T0 + 1, ustring("bad"));
    }
};
kptest::tempdir *madebackups::dir = nullptr;
std::string madebackups::good, madebackups::bad, madebackups::app, madebackups::image;
multistore *madebackups::store = nullptr;

TEST_F(madebackups, user_and_group_tables_are_read_from_the_backup)
{
    session s(store);
    utar_commands &c = s.cmd();
    ASSERT_TRUE(c.load_id_tables(goodone()));
    EXPECT_EQ(c.usermap()->nameof(1000).tostdstring(), "alice");
    EXPECT_EQ(c.groupmap()->nameof(100).tostdstring(), "staff");
    // A table that does not parse, and one that is missing: false, the maps empty.
    EXPECT_FALSE(c.load_id_tables(badone()));
    EXPECT_EQ(c.usermap()->count(), 0);
    EXPECT_EQ(c.groupmap()->count(), 0);
    // Without arguments the context's current backup is read.
    s.ctx->prevbackup = goodone();
    EXPECT_TRUE(c.load_id_tables());
    EXPECT_EQ(c.usermap()->count(), 2);
}

TEST_F(madebackups, the_inode_table_is_staged_in_a_private_work_file)
{
    const std::string var = dir->file("var");
    fs::create_directories(var);
    struct row {
        const char *name;
        const char *prefix;
    } rows[] = {{"plain", ""}, {"a prefix with separators", "../../escape/x"}, {"dots", ".."}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session s(store);
        s.flags.vardir = var.c_str();
        s.flags.ndmp_prefix = r.prefix;
        utar_commands &c = s.cmd();
        const std::string work = c.inode_work_file(ustring(r.prefix)).tostdstring();
        EXPECT_EQ(fs::path(work).parent_path(), fs::path(var));
        ASSERT_TRUE(c.get_inode_table(goodone())) << s.out.all();
        EXPECT_EQ(s.ctx->inodetab.size(), 3u);
        int64_t size = 0;
        bool isdir = false;
        uint64_t offset = 0;
        location_types::MetadataId id;
        ASSERT_TRUE(s.ctx->inodetab.lookup(102, id, size, isdir, offset));
        EXPECT_EQ(size, 20);
        // The work file is gone and nothing was written outside vardir.
        EXPECT_TRUE(fs::is_empty(var));
        EXPECT_FALSE(fs::exists(dir->file("escape")));
        EXPECT_FALSE(fs::exists(fs::path(var).parent_path().parent_path() / "escape"));
    }
    // A file planted at the work file's name is neither followed nor replaced.
    {
        session s(store);
        s.flags.vardir = var.c_str();
        utar_commands &c = s.cmd();
        const std::string work = c.inode_work_file(ustring()).tostdstring();
        const std::string target = dir->file("target");
        std::ofstream(target) << "keep";
        fs::create_symlink(target, work);
        EXPECT_FALSE(c.get_inode_table(goodone()));
        EXPECT_EQ(filetext(target), "keep");
        fs::remove(work);
    }
    // A cut table does not parse; its work file is removed all the same.
    {
        session s(store);
        s.flags.vardir = var.c_str();
        EXPECT_FALSE(s.cmd().get_inode_table(badone()));
        EXPECT_TRUE(fs::is_empty(var));
    }
}

TEST_F(madebackups, the_appliance_catalogue_is_preloaded_from_the_backup)
{
    session s(store);
    utar_commands &c = s.cmd();
    EXPECT_TRUE(c.preload_zqrfiles_from_peld(goodone())) << s.out.all();
    EXPECT_FALSE(s.out.has(1, "<17872>"));
    EXPECT_FALSE(c.preload_zqrfiles_from_peld(badone()));
    EXPECT_TRUE(s.out.has(1, "<17872>Failed to pre-load zqr_files.xml from peld system_info directory"));
    // A backup not on the appliance needs nothing.
    EXPECT_TRUE(c.preload_zqrfiles_from_peld(server(3, 0)));

    EXPECT_FALSE(c.zqrfiles_from_file(bytes("<zqr_files version=\"1\"/>")).isnull());
    EXPECT_TRUE(c.zqrfiles_from_file(bytes("<other/>")).isnull());
    EXPECT_TRUE(s.out.has(0, "failed to parse '.system_info/zqr_files.xml'"));
}

TEST_F(madebackups, top_level_entries_of_a_location)
{
    session s(store);
    std::vector<ustring> names;
    ustring error;
    ASSERT_TRUE(s.cmd().list_location_entries(goodone().location(), names, error)) << error.c_str();
    std::vector<std::string> got;
    for (const ustring &n : names)
        got.push_back(n.tostdstring());
    EXPECT_NE(std::find(got.begin(), got.end(), ".system_info"), got.end());
    // A directory of no entries.
    session t(store);
    names.clear();
    ::location empty = goodone().location();
    empty.metadataid = location_types::MetadataId(hashcode());
    EXPECT_FALSE(t.cmd().list_location_entries(empty, names, error));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(error.empty());
}

TEST_F(madebackups, the_backup_to_read_is_chosen_once)
{
    session s(store);
    s.list.records = {goodone()};
    utar_commands &c = s.cmd();
    ASSERT_EQ(c.init_container_backup(), 0);
    EXPECT_EQ(s.ctx->prevbackup.savesetid().image().tostdstring(), "1700000011");
    EXPECT_TRUE(s.flags.zqr); // a catalogued backup lies on the appliance

    session none(store);
    EXPECT_EQ(none.cmd().init_container_backup(), 177);
    EXPECT_TRUE(none.out.has(1, "<5184>No matching backups found."));
    EXPECT_TRUE(none.ctx->prevbackup.isnull());
}

} // namespace
