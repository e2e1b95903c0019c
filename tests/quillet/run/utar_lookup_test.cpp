// The path walk of the read-side command object over a small catalogue held
// in memory (a table: the root, joined first-level names, letter case and
// Windows entries, a path below a file, entities, errors), the dedup
// server's path lookup over a stand-in connection, the path cache of dump
// listings, and the system-info paths of dump backups.
#include "quillet/base/messagenumbers.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/hfs_info.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/acntmngr.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/restore/path2direlemp_table.h"
#include "quillet/restore/utar_commands.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace
{

location_types::MetadataId idof(int n)
{
    unsigned char b[20] = {0x5a, (unsigned char)n, 1};
    return location_types::MetadataId(hashcode(b));
}

class listcursor : public hfs_cursor
{
  public:
    size_t at = 0;
};

class listing : public hfs_metadatainterface
{
  public:
    explicit listing(const std::vector<DIRELEMp> &c) : children(c) {}
    int next(std::vector<DIRELEMp> &out, int wanted, std::shared_ptr<hfs_cursor> &cursor) override
    {
        if (!cursor) cursor = std::make_shared<listcursor>();
        auto *c = static_cast<listcursor *>(cursor.get());
        for (int n = 0; n < wanted && c->at < children.size(); n++)
            out.push_back(DIRELEMp(new DIRELEM(*children[c->at++])));
        return 0;
    }
    std::vector<DIRELEMp> children;
};

// Directories by number; 0 is the backup's top level.
class memcatalogue : public hfs_metadatastore
{
  public:
    std::map<int, std::vector<DIRELEMp>> dirs;
    int next = 1;
    std::function<void()> onget; // called at every catalogue read
    int get(const ustring &, std::shared_ptr<hfs_metadatainterface> &) override { return 1; }
    int get(const location_types::MetadataId &id, std::shared_ptr<hfs_metadatainterface> &out) override
    {
        if (onget) onget();
        for (auto &d : dirs)
            if (idof(d.first) == id) {
                out = std::make_shared<listing>(d.second);
                return 0;
            }
        return 1;
    }
    // A new directory name in directory parent; its number.
    int dir(int parent, const char *name, uint8_t kind = DIRELEM::kind_unix)
    {
        int n = next++;
        DIRELEMp e(new DIRELEM());
        e->setname(ustring(name));
        e->set_isdir(true);
        e->setkind(kind);
        baselocation b;
        b.media = ::location::media_cat;
        b.metadataid = idof(n);
        e->setmetadataid(b);
        dirs[parent].push_back(e);
        dirs[n];
        return n;
    }
    void file(int parent, const char *name, uint8_t kind = DIRELEM::kind_unix)
    {
        DIRELEMp e(new DIRELEM());
        e->setname(ustring(name));
        e->setkind(kind);
        dirs[parent].push_back(e);
    }
};

// Answers LOOKUP_PATH with a record of the path's last name, or with an error.
class lookupserver : public acntconnection
{
  public:
    uint8_t error = MSG_ERR_NONE;
    std::string asked;
    hashcode askedhash;
    message exchange(message &request, uint32_t) override
    {
        ustring path;
        hashcode h;
        msgpack_base::packbase in(request);
        msgpack_c::lookup_path(in, msgpack_base::UNPACK, path, h);
        asked = path.tostdstring();
        askedhash = h;
        message reply = message::newbody(MSGNO_LOOKUP_PATH);
        reply.seterror(error);
        if (error == MSG_ERR_NONE) {
            DIRELEM e;
            e.setname(upath(path).stripdir());
            e.set_nominalsize(11);
            fileref record;
            e.dolayout(record, false, 65000);
            msgpack_base::packbase out(reply);
            msgpack_c::lookup_path_reply(out, msgpack_base::PACK, record);
        }
        return reply;
    }
};

class walk : public ::testing::Test
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    utar_flags_info second;
    kptest::outputlines out;
    memcatalogue cat;
    hfs_info hfs;
    utar_commands::accountref ref;
    ::location top;

    void SetUp() override
    {
        int root = cat.dir(0, "/");
        int etc = cat.dir(root, "etc");
        cat.file(etc, "passwd");
        int joined3 = cat.dir(0, "vol/one/two");
        cat.file(joined3, "f.txt");
        int joined2 = cat.dir(0, "disk/two");
        cat.file(joined2, "g.txt");
        int win = cat.dir(0, "WinDir", DIRELEM::kind_winnt);
        cat.file(win, "Readme.TXT", DIRELEM::kind_winnt);
        cat.dir(0, "Abc");
        int d = cat.dir(0, "directory");
        int a = cat.dir(d, "a");
        int b = cat.dir(a, "b");
        cat.file(b, "c");
        hfs.store = &cat;
        ref.hfs = &hfs;
        top.media = ::location::media_cat;
        top.metadataid = idof(0);
    }
    void TearDown() override
    {
        xslots[10] = 0;
        ndmp_listing_active = false;
    }
    bool lookup(const char *path, DIRELEM &e, ustring &error, bool nocase = false)
    {
        utar_commands c(&flags, ref, &second);
        return c.get_direlem(top, upath(ustring(path)), e, error, upath(), nocase);
    }
};

TEST_F(walk, paths_found_and_the_errors_of_those_that_are_not)
{
    struct row {
        const char *path;
        bool casesensitive; // the option
        bool nocase;        // the caller's flag
        bool entities;      // xmlunentitifyvqdpaths
        const char *found;  // the found element's path; null: not found
        const char *error;  // the error text when not found
    } rows[] = {
        {"", true, false, false, nullptr, "Empty search path"},
        {"/", true, false, false, "/", ""},
        {"/etc/passwd", true, false, false, "/etc/passwd", ""},
        {"/etc/passwd/x", true, false, false, nullptr,
         "Element 'passwd' at position 1 in search path '/etc/passwd/x' is not a directory"},
        {"/etc/shadow", true, false, false, nullptr,
         "Element 'shadow' at position 1 in search path '/etc/shadow' not found"},
        // A first level stored as one name holding "/": two and three elements.
        {"vol/one/two/f.txt", true, false, false, "f.txt", ""},
        {"disk/two/g.txt", true, false, false, "g.txt", ""},
        {"vol/one/two/f.txt/x", true, false, false, nullptr,
         "Element 'f.txt' at position 3 in search path 'vol/one/two/f.txt/x' is not a directory"},
        {"vol/x/g.txt", true, false, false, nullptr,
         "Element 'vol' at position 0 in search path 'vol/x/g.txt' not found"},
        // Letter case: exact unless the caller asks, the option is off, or the entry is Windows'.
        {"/ETC/passwd", true, false, false, nullptr,
         "Element 'ETC' at position 0 in search path '/ETC/passwd' not found"},
        {"/ETC/PASSWD", true, true, false, "/etc/passwd", ""},
        {"/ETC/PASSWD", false, false, false, "/etc/passwd", ""},
        {"windir/readme.txt", true, false, false, "WinDir/Readme.TXT", ""},
        {"/etc/PASSWD", true, false, false, nullptr, "Element 'PASSWD' at position 1"},
        {"&#65;bc", true, false, false, nullptr, "Element '&#65;bc' at position 0"},
        {"&#65;bc", true, false, true, "Abc", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        flags.case_sensitive = r.casesensitive;
        flags.xmlunentitifyvqdpaths = r.entities;
        DIRELEM e;
        ustring error;
        bool got = lookup(r.path, e, error, r.nocase);
        EXPECT_EQ(got, r.found != nullptr) << error.c_str();
        if (r.found != nullptr) {
            EXPECT_EQ(e.getpath().image('/').tostdstring(), r.found);
        } else {
            EXPECT_NE(error.tostdstring().find(r.error), std::string::npos) << error.c_str();
        }
    }
    // x10 bit 20 keeps the element's own path.
    xslots[10] = 0x100000;
    DIRELEM e;
    e.setpath(upath(ustring("/kept")));
    ustring error;
    ASSERT_TRUE(lookup("/etc/passwd", e, error));
    EXPECT_NE(e.getpath().image('/').tostdstring(), "/etc/passwd");
}

TEST_F(walk, catalogue_failures_and_empty_directory_hashes_become_error_texts)
{
    // No catalogue at all: the iterator's failure is caught.
    ref.hfs = nullptr;
    DIRELEM e;
    ustring error;
    EXPECT_FALSE(lookup("/etc", e, error));
    EXPECT_EQ(error.tostdstring().rfind("Exception looking up '/etc': ", 0), 0u) << error.c_str();
    // A server-side location whose hash is the digest of empty data.
    top = ::location();
    top.media = ::location::media_peld;
    top.metadataid = location_types::MetadataId(hashcode::emptyhash());
    error = ustring();
    EXPECT_FALSE(lookup("/etc", e, error));
    EXPECT_EQ(error.tostdstring(), ustring::sprintf("Invalid or empty directory hash: %s",
                                                    hashcode::emptyhash().shorthex().c_str())
                                       .tostdstring());
}

TEST_F(walk, the_dedup_server_looks_the_whole_path_up_when_asked)
{
    lookupserver server;
    ref.server = &server;
    xslots[10] = 0x10000;
    unsigned char h[20] = {7, 7};
    top = ::location();
    top.media = ::location::media_peld;
    top.metadataid = location_types::MetadataId(hashcode(h));
    DIRELEM e;
    ustring error;
    ASSERT_TRUE(lookup("data/report.txt", e, error)) << error.c_str();
    EXPECT_EQ(server.asked, "/data/report.txt");
    EXPECT_TRUE(server.askedhash == hashcode(h));
    EXPECT_EQ(e.getname().tostdstring(), "report.txt");
    EXPECT_EQ(e.file_size(), 11u);

    server.error = MSG_ERR_MISC;
    EXPECT_FALSE(lookup("data/report.txt", e, error));
    EXPECT_EQ(error.tostdstring(), "MSG_ERR_MISC");
    // A reply without a record cannot fill the element.
    ref.server = nullptr;
    EXPECT_FALSE(lookup("data/report.txt", e, error));
}

TEST_F(walk, a_dump_listing_caches_the_third_level_of_four_element_paths)
{
    DIRELEM e;
    ustring error;
    ASSERT_TRUE(lookup("directory/a/b/c", e, error)) << error.c_str();
    DIRELEMp cached;
    EXPECT_FALSE(path2direlemp_table::find_table_entry(upath(ustring("directory/a/b")), cached));

    ndmp_listing_active = true;
    ASSERT_TRUE(lookup("directory/a/b/c", e, error)) << error.c_str();
    ASSERT_TRUE(path2direlemp_table::find_table_entry(upath(ustring("directory/a/b/zzz")), cached));
    EXPECT_EQ(cached->getname().tostdstring(), "b");
    // Keys differ only in letter case: one key.
    EXPECT_TRUE(path2direlemp_table::find_table_entry(upath(ustring("DIRECTORY/A/B")), cached));

    struct row {
        const char *path;
        bool keyed;
        const char *key;
    } rows[] = {{"directory/x/y/z", true, "d/x/y"},
                {"File/x/y", true, "f/x/y"},
                {"other/x/y/z", false, ""},
                {"directory/x", false, ""}};
    for (const row &r : rows) {
        upath key;
        EXPECT_EQ(path2direlemp_table::make_key(upath(ustring(r.path)), key), r.keyed) << r.path;
        if (r.keyed) {
            EXPECT_EQ(key.image('/').tostdstring(), r.key) << r.path;
        }
    }
    size_t before = path2direlemp_table::size();
    EXPECT_TRUE(path2direlemp_table::add_table_entry(upath(ustring("directory/a/b")), DIRELEMp(new DIRELEM)));
    EXPECT_EQ(path2direlemp_table::size(), before); // already there: a hard link
    EXPECT_FALSE(path2direlemp_table::add_table_entry(upath(ustring("other/a/b")), DIRELEMp(new DIRELEM)));
}

// A catalogue backup of a given plug-in id whose top level is the memory catalogue's.
class dumpbackup : public backupmeta::backupobject
{
  public:
    explicit dumpbackup(int32_t id) : plugin(id) {}
    location_types::SavesetId savesetid() const override { return location_types::SavesetId(ustring("5")); }
    uint64_t created() const override { return 1; }
    uint64_t expires() const override { return 0; }
    int64_t totalbytes() const override { return 0; }
    ustring label() const override { return ustring(); }
    bool partial() const override { return false; }
    ::backuptype backuptype() const override { return ::backuptype(); }
    ::retentiontypes retentiontypes() const override { return ::retentiontypes(); }
    ::pluginid pluginid() const override { return ::pluginid(plugin); }
    bool metadataid(location_types::MetadataId &out) const override
    {
        out = idof(0);
        return true;
    }
    int32_t plugin;
};

TEST_F(walk, system_info_paths_of_dump_backups_lie_under_the_volume)
{
    struct row {
        int32_t plugin;
        uint32_t kind;
        bool force;
        const char *option; // ndmp-prefix
        const char *expected;
    } rows[] = {
        {7003, backupmeta::kind_catalogue, false, "", "/.system_info"}, // the first top-level name is "/"
        {7049, 9, true, "vol9", "vol9/.system_info"},
        {7049, 9, true, "", ".system_info"}, // only a catalogue record is searched
        {7049, 9, false, "vol9", ".system_info"},
        {7001, backupmeta::kind_catalogue, true, "vol9", ".system_info"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.plugin);
        flags.ndmp_prefix = ustring(r.option);
        utar_commands c(&flags, ref, &second);
        backupmeta b(r.kind, std::make_shared<dumpbackup>(r.plugin));
        ustring prefix;
        EXPECT_EQ(c.get_sysinfo_path("test", b, r.force, prefix).tostdstring(), r.expected);
    }
    // A found prefix is kept in ndmp-prefix and reused.
    flags.ndmp_prefix = ustring("vol0");
    utar_commands c(&flags, ref, &second);
    backupmeta b(backupmeta::kind_catalogue, std::make_shared<dumpbackup>(7003));
    ustring prefix;
    EXPECT_EQ(c.get_sysinfo_path("test", b, false, prefix).tostdstring(), "vol0/.system_info");
    // An empty catalogue backup: no prefix, ".system_info".
    cat.dirs[0].clear();
    flags.ndmp_prefix = ustring();
    prefix = ustring();
    EXPECT_FALSE(c.get_ndmp_prefix_for_catalog_backup("test", b));
    EXPECT_EQ(c.get_sysinfo_path("test", b, false, prefix).tostdstring(), ".system_info");
    // Without a data reader nothing is read, and the caller is told so.
    fileref f;
    EXPECT_FALSE(c.get_zqrfiles_xml(b, ustring("zqr_files.xml"), f));
}

TEST_F(walk, a_system_info_read_sets_the_context_switches_and_restores_them)
{
    kptest::quietflags<utar_flags_info> runflags;
    context ctx(&runflags);
    ctx.zqrwarn = true;
    ctx.sysfileread = false;
    ctx.nolookup = false;
    ref.ctx = &ctx;
    std::vector<std::string> seen;
    cat.onget = [&] {
        seen.push_back(std::string(ctx.zqrwarn ? "warn" : "quiet") + (ctx.sysfileread ? " sysfile" : "") +
                       (ctx.nolookup ? " nolookup" : ""));
    };
    utar_commands c(&flags, ref, &second);
    backupmeta b(backupmeta::kind_catalogue, std::make_shared<dumpbackup>(7003));
    fileref f;
    EXPECT_FALSE(c.get_zqrfiles_xml(b, ustring("zqr_files.xml"), f)); // the prefix search, then the read
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "quiet sysfile nolookup");
    EXPECT_EQ(seen.back(), "quiet sysfile");
    EXPECT_TRUE(ctx.zqrwarn);
    EXPECT_FALSE(ctx.sysfileread);
    EXPECT_FALSE(ctx.nolookup);
}

} // namespace
