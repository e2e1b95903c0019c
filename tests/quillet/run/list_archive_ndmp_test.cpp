// The listing of NDMP and dump-format backups over a real dump: an ext2
// image made from a folder, dumped with dump -0, cut into its items by the
// dump-stream reader and stored item by item (their inode paths) as a
// backup the engine made onto the local-folder appliance. The engine's
// listing of the dump's folders is compared with restore -t of the same
// stream; a missing name, the threshold of fully described entries, the
// fast browse, the XML tree, totals, the start points of an NDMP backup and
// the container read of a directory (whole and damaged) are covered too,
// and the start points of a filer backup over an in-memory catalogue.
#include "quillet/container/dumpformat.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/fbb/dumpstream.h"
#include "quillet/io/filedisk.h"
#include "quillet/restore/list_archive.h"
#include "tests/quillet/container/dumptools.h"
#include "tests/quillet/restore/listing_fixture.h"
#include "tests/support/tempdir.h"

#include <set>
#include <sys/stat.h>

using namespace listtest;

namespace
{

const char *const dumpid = "1700000071";
const char *const pointsid = "1700000072";
const uint64_t T0 = 133500000000000000ULL;

void put(const std::string &path, const std::string &bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// name -> inode of the entries directly in folder (restore's "." form) of a
// restore -t listing.
std::map<std::string, int> childrenof(const std::map<std::string, int> &listed, const std::string &folder)
{
    std::map<std::string, int> out;
    const std::string prefix = folder + "/";
    for (const auto &l : listed) {
        if (l.first.rfind(prefix, 0) != 0) continue;
        std::string rest = l.first.substr(prefix.size());
        if (!rest.empty() && rest.find('/') == std::string::npos) out[rest] = l.second;
    }
    return out;
}

class dumplisting : public ::testing::Test
{
  protected:
    static kptest::tempdir *dir;
    static std::string src, tree, points, app, stream;
    static multistore *store;
    static std::map<std::string, int> listed; // restore -t of the stream
    static std::string rootrecord;            // the stored bytes of inode 2

    static void SetUpTestSuite()
    {
        if (!kptest::havedumptools()) return;
        dir = new kptest::tempdir;
        src = dir->file("fs");
        tree = dir->file("dumptree");
        points = dir->file("points");
        app = dir->file("app");
        stream = dir->file("dump0");
        put(src + "/a.txt", "hello\n");
        // Five entries in sub: four files and a folder.
        put(src + "/sub/one", "1");
        put(src + "/sub/two", "22");
        put(src + "/sub/three", "333");
        put(src + "/sub/four", "4444");
        put(src + "/sub/deep/x", "deep file");
        ASSERT_EQ(kptest::realdump(src, dir->file("img"), stream), "");
        listed = kptest::restorelisting(stream);
        ASSERT_GE(listed.size(), 9u);

        // The items of the stream, each stored under its inode path.
        dumpstream::parser p(nullptr, ustring(stream.c_str()), 0);
        DIRELEMp e;
        fileref alt, stub;
        int items = 0;
        while (p.getentry(e, alt, stub)) {
            std::string bytes;
            char buf[4096];
            int64_t n;
            while ((n = p.readdata(buf, sizeof buf)) > 0)
                bytes.append(buf, (size_t)n);
            ASSERT_EQ(n, 0);
            std::string path = e->getpath().unix_image().c_str();
            if (path == "directory/2") rootrecord = bytes;
            put(tree + "/" + path, bytes);
            items++;
        }
        ASSERT_GT(items, 9);
        ASSERT_FALSE(rootrecord.empty());
        // The type map: 2 bits per inode, directories of the dumped folder as 1.
        int highest = 2;
        for (const auto &l : listed)
            highest = std::max(highest, l.second);
        fileref map;
        uint32_t bytes = (uint32_t)((highest / 8 + 1) * 2);
        map.create_filemem(bytes);
        memset(map.data(), 0, bytes);
        inodetypemap types(map);
        for (const auto &l : listed) {
            struct stat st;
            std::string at = l.first == "." ? src : src + l.first.substr(1);
            bool isdir = lstat(at.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : l.first == "./lost+found";
            types.setkind((uint32_t)l.second, isdir ? dumpformat::KIND_DIRECTORY : dumpformat::KIND_FILE);
        }
        put(tree + "/.system_info/inode.type.map", std::string((const char *)map.data(), bytes));

        // An NDMP backup of two filer paths, one below the other.
        put(points + "/.system_info/workresults.xml", "<workresults/>\n");
        for (const char *filer : {"/vol/P", "/vol/P/b"})
            put(points + "/" + ustring::escapepath(ustring(filer)).tostdstring() + "/f", filer);

        store = new multistore;
        ASSERT_EQ(backup(tree, app, dumpid), 0);
        store->catalogues.emplace_back(
            new container_catalogue(containers(app, dumpid), ustring(tree.c_str())));
        ASSERT_EQ(backup(points, app, pointsid), 0);
        store->catalogues.emplace_back(
            new container_catalogue(containers(app, pointsid), ustring(points.c_str())));
    }
    static void TearDownTestSuite()
    {
        delete store;
        delete dir;
        store = nullptr;
        dir = nullptr;
    }

    void SetUp() override
    {
        if (!kptest::havedumptools()) GTEST_SKIP() << "dump, restore or mke2fs missing";
        RunStage::reset();
        s.reset();
        s.reset(new session(store));
        record = store->catalogues[0]->record(ustring(dumpid), T0, ustring("dump"));
        s->list.records.push_back(record);
        lister.reset(new list_archive(&s->cmd()));
        lister->pluginid = ::pluginid(7003);
        s->cmd().setplugin(lister->pluginid);
        ASSERT_TRUE(folder(record, tree, dumproot));
        ASSERT_TRUE(lister->get_inode2_de(dumproot, inode2));
    }
    void TearDown() override { RunStage::reset(); }

    // The element of the backed-up folder top in backup b.
    bool folder(const backupmeta &b, const std::string &top, DIRELEM &out)
    {
        DIRELEMp root = b.todirelem();
        out = *root;
        ustring error;
        return s->cmd().get_direlem(b.location(), upath(ustring(top.c_str())), out, error, upath(), false);
    }
    // The dump listing of request as the NDMP route hands it over.
    bool ls(const std::string &request)
    {
        upath full(ustring(request.c_str()), upath::unixkind);
        upath find(full);
        if (!full.isempty()) find.setabsolute(true);
        DIRELEM e(inode2);
        return lister->ls_dumpformat(record, dumproot, e, find, full);
    }
    // name -> inode of the text lines on the listing channel.
    std::map<std::string, int> lines()
    {
        std::map<std::string, int> out;
        for (const std::string &l : s->out.lines(4))
            if (l.size() > 11) out[l.substr(11)] = atoi(l.c_str());
        return out;
    }

    std::unique_ptr<session> s;
    std::unique_ptr<list_archive> lister;
    backupmeta record;
    DIRELEM dumproot, inode2;
};
kptest::tempdir *dumplisting::dir = nullptr;
std::string dumplisting::src, dumplisting::tree, dumplisting::points, dumplisting::app, dumplisting::stream;
multistore *dumplisting::store = nullptr;
std::map<std::string, int> dumplisting::listed;
std::string dumplisting::rootrecord;

TEST_F(dumplisting, folders_list_as_restore_lists_the_dump)
{
    const struct {
        const char *request, *restorefolder;
    } cases[] = {{"/", "."}, {"/sub", "./sub"}, {"/sub/deep", "./sub/deep"}, {"sub", "./sub"}};
    for (const auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(SetUp());
        ASSERT_TRUE(ls(c.request)) << c.request << "\n" << s->out.all();
        std::map<std::string, int> want = childrenof(listed, c.restorefolder);
        ASSERT_FALSE(want.empty()) << c.restorefolder;
        EXPECT_EQ(lines(), want) << c.request << "\n" << s->out.all();
        EXPECT_TRUE(s->out.has(3, std::string("<8510>Processing NetApp listing '") + c.request + "'"));
        EXPECT_TRUE(s->out.has(3, "<8516>Typemap file \".system_info/inode.type.map\" read successfully."));
        EXPECT_EQ(s->out.text(1), "") << c.request;
    }
}

TEST_F(dumplisting, a_missing_name_lists_nothing)
{
    const struct {
        const char *request, *message;
    } cases[] = {{"/nothere", "<8511>Unable to find path \"/nothere\"."},
                 {"/sub/nothere", "<8511>Unable to find path \"/sub/nothere\"."},
                 {"/SUB", "<8511>Unable to find path \"/SUB\"."},
                 // A file has no directory element to descend into.
                 {"/a.txt/below", "<5186>\"directory/"}};
    for (const auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(SetUp());
        EXPECT_FALSE(ls(c.request)) << c.request;
        EXPECT_TRUE(s->out.has(1, c.message)) << s->out.all();
        EXPECT_EQ(s->out.text(4), "") << c.request;
    }
}

TEST_F(dumplisting, the_empty_request_is_one_directory_named_by_a_slash)
{
    ASSERT_TRUE(ls(""));
    std::vector<std::string> l = s->out.lines(4);
    ASSERT_EQ(l.size(), 1u) << s->out.all();
    EXPECT_EQ(l[0].substr(10), " /");
}

TEST_F(dumplisting, past_the_threshold_entries_come_with_name_and_kind_only)
{
    // threshold -> entries looked up in the backup (the rest: name and kind only).
    const struct {
        int threshold;
        size_t described;
    } cases[] = {{-1, 5}, {2, 2}, {0, 0}};
    for (const auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(SetUp());
        if (c.threshold >= 0) s->flags.netapp_browse_threshold = c.threshold;
        s->flags.format = "xml";
        s->cmd().setxml(true);
        ASSERT_TRUE(ls("/sub")) << s->out.all();
        // The XML tree is printed on the listing channel at the end of the request.
        std::string xml = s->out.text(4);
        ASSERT_NE(xml.find("<browse path=\"/sub\""), std::string::npos) << xml;
        std::map<std::string, int> want = childrenof(listed, "./sub");
        ASSERT_EQ(want.size(), 5u);
        size_t described = 0;
        for (const auto &w : want) {
            size_t at = xml.find("name=\"" + w.first + "\"");
            ASSERT_NE(at, std::string::npos) << w.first << "\n" << xml;
            size_t begin = xml.rfind('<', at), end = xml.find('>', at);
            std::string element = xml.substr(begin, end - begin);
            if (element.find("size=\"0\"") == std::string::npos) described++;
            EXPECT_EQ(element.rfind(w.first == "deep" ? "<dir" : "<file", 0), 0u) << element;
        }
        EXPECT_EQ(described, c.described) << c.threshold << "\n" << xml;
    }
}

TEST_F(dumplisting, the_redirect_view_names_entries_by_their_full_path)
{
    s->flags.format = "xml";
    s->flags.view = utar_flags_info::view_redirect;
    s->cmd().setxml(true);
    ASSERT_TRUE(ls("/sub/deep")) << s->out.all();
    const std::string xml = s->out.text(4);
    EXPECT_NE(xml.find("name=\"/sub/deep/x\""), std::string::npos) << xml;
    EXPECT_EQ(xml.find("name=\"x\""), std::string::npos) << xml;
}

TEST_F(dumplisting, the_fast_browse_and_totals)
{
    s->flags.fast_netapp_browse = true;
    s->flags.totals = true;
    ASSERT_TRUE(ls("/sub")) << s->out.all();
    EXPECT_EQ(lines(), childrenof(listed, "./sub")) << s->out.all();
    EXPECT_FALSE(s->out.has(1, "Could not traverse PELD")) << s->out.all();
    // The display adds nothing to the byte total.
    EXPECT_EQ(s->out.text(5), "0 bytes total.\n");
}

TEST_F(dumplisting, the_route_takes_server_records_only)
{
    DIRELEM root(dumproot);
    upath path(ustring("/sub"), upath::unixkind);
    bool result = true;
    ASSERT_TRUE(lister->ndmp_route(record, root, path, result));
    EXPECT_FALSE(result);
    EXPECT_TRUE(s->out.has(1, "Listing catalog-based Netapp backups is currently not supported"))
        << s->out.all();
    // Another family has no inode-2 route: the catalogue listing goes on.
    lister->pluginid = ::pluginid(8003);
    DIRELEM e;
    EXPECT_FALSE(lister->get_inode2_de(dumproot, e));
    EXPECT_FALSE(lister->ndmp_route(record, root, path, result));
    // A root without inode 2 (the whole backup's top) is listed from its catalogue.
    lister->pluginid = ::pluginid(7003);
    ASSERT_TRUE(lister->list_path_within_backup(record, upath(ustring((tree + "/directory").c_str()))))
        << s->out.all();
    EXPECT_TRUE(s->out.has(4, tree + "/directory/2\n")) << s->out.all();
    EXPECT_FALSE(s->out.has(3, "<8510>")) << s->out.all();
}

TEST_F(dumplisting, start_points_are_the_longest_filer_path_holding_the_request)
{
    lister->pluginid = ::pluginid(7049);
    backupmeta b = store->catalogues[1]->record(ustring(pointsid), T0, ustring("points"));
    DIRELEM top;
    ASSERT_TRUE(folder(b, points, top));
    const struct {
        const char *request, *winner, *rest;
    } cases[] = {{"/vol/P/b/c", "/vol/P/b", "c"},
                 {"/vol/P/x/y", "/vol/P", "x/y"},
                 {"/vol/P/b", "/vol/P/b", ""},
                 {"/", "", ""},
                 {"/other", "", "/other"}};
    for (const auto &c : cases) {
        lister->startpath = upath();
        DIRELEM root(top);
        upath path(ustring(c.request), upath::unixkind);
        lister->get_ndmp_startpoint_and_path(root, path);
        EXPECT_EQ(path.image('/').tostdstring(), c.rest) << c.request;
        if (*c.winner) {
            EXPECT_EQ(root.getname().tostdstring(), ustring::escapepath(ustring(c.winner)).tostdstring());
            EXPECT_EQ(lister->startpath.numelems(), 1) << c.request;
            EXPECT_EQ(lister->startpath.image('/').tostdstring(),
                      ustring::escapepath(ustring(c.winner)).tostdstring());
        } else {
            EXPECT_TRUE(lister->startpath.isempty()) << c.request;
            EXPECT_EQ(root.getname(), top.getname()) << c.request;
        }
    }
    // Without the work-results file nothing changes.
    DIRELEM root(dumproot);
    upath path(ustring("/vol/P/b/c"), upath::unixkind);
    lister->get_ndmp_startpoint_and_path(root, path);
    EXPECT_EQ(path.image('/').tostdstring(), "/vol/P/b/c");
}

// A directory read back from the backup's container by its offset, whole;
// the same read over a damaged container fails and ends the run with 161.
TEST_F(dumplisting, a_directory_is_read_from_the_container)
{
    std::vector<ustring> files = containers(app, dumpid);
    ASSERT_EQ(files.size(), 1u);
    auto open = [&](const std::string &file) {
        fileref in(new filedisk(ustring(file.c_str()), true, false));
        lister->container = ucontainer::basep(new qmsf_container(in, 0x2, 2, 1, nullptr, false));
    };
    open(files[0].tostdstring());
    ASSERT_GT(inode2.location().abs_offset, 0) << inode2.location().image(true).c_str();
    fileref data;
    data.create_filelist(10240);
    ASSERT_TRUE(lister->read_file_from_ucontainer(inode2, data)) << s->out.all();
    ustring bytes;
    data.getdata(bytes);
    EXPECT_EQ(std::string(bytes.c_str(), bytes.length()), rootrecord);
    uint32_t inode = 2;
    ASSERT_TRUE(lister->find_in_directory(hashcode::nullhash(), inode2, ustring("sub"), inode));
    EXPECT_EQ((int)inode, listed["./sub"]);
    EXPECT_TRUE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING));
    // The whole walk and listing with every directory read from the container.
    ASSERT_TRUE(ls("/sub/deep")) << s->out.all();
    EXPECT_EQ(lines(), childrenof(listed, "./sub/deep")) << s->out.all();

    // The bytes at the element's offset overwritten.
    std::string damaged = dir->file("damaged.ss");
    std::string copy = filetext(files[0].tostdstring());
    ASSERT_LT((size_t)inode2.location().abs_offset + 64, copy.size());
    memset(&copy[(size_t)inode2.location().abs_offset], 0x5a, 64);
    std::ofstream(damaged, std::ios::binary) << copy;
    open(damaged);
    fileref none;
    none.create_filelist(10240);
    EXPECT_FALSE(lister->read_file_from_ucontainer(inode2, none));
    EXPECT_TRUE(s->out.has(0, "Failed to restore file")) << s->out.all();
    EXPECT_EQ(RunStage::exitcode(), 161u);
    EXPECT_FALSE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING));
    // A listing over the damaged container fails and lists nothing.
    ASSERT_NO_FATAL_FAILURE(SetUp());
    open(damaged);
    EXPECT_FALSE(ls("/sub"));
    EXPECT_TRUE(s->out.has(1, "Reading file from ucontainer failed for 2.")) << s->out.all();
    EXPECT_EQ(s->out.text(4), "");
}

// Without appliance access no container is opened: the backup is chosen and
// the listing reads the directories through the account's data reader.
TEST_F(dumplisting, the_container_set_up_selects_the_backup)
{
    DIRELEM e(inode2);
    lister->init_container(e, record, dumproot);
    EXPECT_TRUE(s->flags.extract);
    EXPECT_FALSE(lister->container);
    EXPECT_EQ(s->ctx->prevbackup.savesetid().image(), record.savesetid().image());
    ASSERT_TRUE(ls("/sub")) << s->out.all();
    EXPECT_EQ(lines(), childrenof(listed, "./sub"));
    // No backup to choose: nothing is opened either.
    ASSERT_NO_FATAL_FAILURE(SetUp());
    s->list.records.clear();
    DIRELEM again(inode2);
    lister->init_container(again, record, dumproot);
    EXPECT_TRUE(s->out.has(1, "<5184>No matching backups found.")) << s->out.all();
    EXPECT_FALSE(lister->container);
}

} // namespace

namespace
{

location_types::MetadataId idof(int n)
{
    unsigned char b[20] = {0x6b, (unsigned char)n, 2};
    return location_types::MetadataId(hashcode(b));
}

class memcursor : public hfs_cursor
{
  public:
    size_t at = 0;
};

class memlisting : public hfs_metadatainterface
{
  public:
    explicit memlisting(const std::vector<DIRELEMp> &c) : children(c) {}
    int next(std::vector<DIRELEMp> &out, int wanted, std::shared_ptr<hfs_cursor> &cursor) override
    {
        if (!cursor) cursor = std::make_shared<memcursor>();
        auto *c = static_cast<memcursor *>(cursor.get());
        for (int n = 0; n < wanted && c->at < children.size(); n++)
            out.push_back(DIRELEMp(new DIRELEM(*children[c->at++])));
        return 0;
    }
    std::vector<DIRELEMp> children;
};

// Directories by number (0: the backup's root), each child a directory with
// the filer path of its type-33 record, if any.
class memstore : public hfs_metadatastore
{
  public:
    std::map<int, std::vector<DIRELEMp>> dirs;
    int count = 1;
    int get(const ustring &, std::shared_ptr<hfs_metadatainterface> &) override { return 1; }
    int get(const location_types::MetadataId &id, std::shared_ptr<hfs_metadatainterface> &out) override
    {
        for (auto &d : dirs)
            if (idof(d.first) == id) {
                out = std::make_shared<memlisting>(d.second);
                return 0;
            }
        return 1;
    }
    int dir(int parent, const char *name, const char *filer = nullptr, bool internal = false)
    {
        int n = count++;
        DIRELEMp e(new DIRELEM());
        e->setname(ustring(name));
        e->set_isdir(true);
        e->set_internal(internal);
        baselocation b;
        b.media = ::location::media_cat;
        b.metadataid = idof(n);
        e->setmetadataid(b);
        if (filer != nullptr) {
            dirrecref r = dirrec::create(33);
            fileref text;
            text.create_filemem_cstr(filer);
            r->setdata(text);
            e->dirrecs()->add(r);
        }
        dirs[parent].push_back(e);
        dirs[n];
        return n;
    }
    void file(int parent, const char *name)
    {
        DIRELEMp e(new DIRELEM());
        e->setname(ustring(name));
        dirs[parent].push_back(e);
    }
};

// Filer paths from the directories' type-33 records; directories without one
// and the internal ".system_info" are passed over.
TEST(ndmpstartpoints, filer_paths_come_from_the_directory_records)
{
    memstore store;
    int info = store.dir(0, ".system_info", "/vol", true);
    store.file(info, "workresults.xml");
    store.dir(0, "plain");
    store.dir(0, "first", "/vol/P");
    store.dir(0, "second", "/vol/P/b");
    store.dir(0, "again", "/vol/P/b");
    hfs_info hfs;
    hfs.store = &store;
    kptest::quietflags<utar_flags_info> flags;
    utar_flags_info second;
    utar_commands::accountref ref;
    ref.hfs = &hfs;
    utar_commands commands(&flags, ref, &second);
    list_archive lister(&commands);
    lister.pluginid = ::pluginid(7003);
    DIRELEM top;
    top.set_isdir(true);
    baselocation b;
    b.media = ::location::media_cat;
    b.metadataid = idof(0);
    top.setmetadataid(b);
    const struct {
        const char *request, *winner, *rest;
    } cases[] = {{"/vol/P/b/c", "second", "c"},
                 {"/vol/P/q", "first", "q"},
                 {"/vol/x", "", "/vol/x"},
                 {"/plain/x", "", "/plain/x"}};
    for (const auto &c : cases) {
        lister.startpath = upath();
        DIRELEM root(top);
        upath path(ustring(c.request), upath::unixkind);
        lister.get_ndmp_startpoint_and_path(root, path);
        EXPECT_EQ(path.image('/').tostdstring(), c.rest) << c.request;
        EXPECT_EQ(root.getname().tostdstring(), c.winner) << c.request;
        if (*c.winner)
            EXPECT_EQ(lister.startpath.numelems(), 1) << c.request;
        else
            EXPECT_TRUE(lister.startpath.isempty()) << c.request;
    }
    // The start point's name is the filer path in one element.
    DIRELEM root(top);
    upath path(ustring("/vol/P/b/c"), upath::unixkind);
    lister.get_ndmp_startpoint_and_path(root, path);
    EXPECT_EQ(lister.startpath.image('/'), ustring::escapepath(ustring("/vol/P/b")));
}

} // namespace
