// The demo's restore driven by crafted backups on an appliance folder: every
// kind of entry comes back (data at offsets with holes, folders' attributes
// last, links, FIFOs, hard links), and a backup that names unsafe paths,
// reaches through a link or breaks off is refused without writing outside
// the destination.
#include "demo/fbbdemo_restore.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/reparse.h"
#include "quillet/base/lowhash.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// One crafted entry: its names, its element and its data pieces at offsets.
struct crafted {
    std::vector<std::string> names;
    DIRELEMp element;
    std::vector<std::pair<uint64_t, std::string>> pieces;
};

DIRELEMp element(const std::string &name, uint16_t mode, uint64_t size = 0)
{
    DIRELEMp e(new DIRELEM);
    e->setname(ustring(name.c_str(), (int)name.size()));
    e->set_unixattrs(mode, ::geteuid(), ::getegid());
    e->set_base_mtime(1300000000);
    e->set_nominalsize(size);
    if ((mode & S_IFMT) == S_IFDIR) e->set_isdir(true);
    return e;
}

DIRELEMp linkto(const std::string &name, const std::string &target)
{
    DIRELEMp e = element(name, S_IFLNK | 0777, target.size());
    e->set_islink();
    ReparsePoints::SaveReparsePointDataToDirelem(*e, upath(ustring(target.c_str())),
                                                 ReparsePoints::REPARSE_USER_SYMLINK_FILE, 0);
    return e;
}

// The backed-up folder; a root's name is "/", which must not stop its attributes.
crafted top()
{
    return {{}, element("/", S_IFDIR | 0751), {}};
}

// A backup written as fbbdemo leaves it on its appliance folder: the
// container of the entries in their order, its metadata file and the
// catalogue row. A folder an entry names that no entry before it opened is
// opened as a plain folder of that name; breaking after n entries cuts the
// container there, as a backup that broke off; a piece at offset
// brokenpiece makes the file's recorded hash one its data do not give.
const uint64_t brokenpiece = UINT64_MAX;
const std::string backupid = "17600000001";

void writefile(const std::string &p, const std::string &bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

void exec(const std::string &db, const std::string &sql)
{
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
    sqlite3_free(err);
    sqlite3_close(h);
}

fileref mem(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// A name the container writer does not take ("/" in it) is stored with "#"
// in its place and put back in the container's bytes after: the stand-in
// and the name it stands for.
using renames = std::vector<std::pair<std::string, std::string>>;

// Writes one entry; the element as written.
DIRELEM putentry(ucontainer::base &c, const crafted &e, bool &broken, renames &later)
{
    DIRELEM el(*e.element);
    // Device, inode and link count travel in the element's inode record, as the backup stores them.
    el.set_inodedata(DIRELEM::kind_unix);
    const std::string given(el.getname().c_str(), (size_t)el.getname().length());
    if (!e.names.empty() && given.find('/') != std::string::npos) {
        std::string name = given;
        std::replace(name.begin(), name.end(), '/', '#');
        el.setname(ustring(name.c_str(), (int)name.size()));
        later.push_back({name, given});
    }
    if (el.isdir()) {
        c.begindir(el);
        c.begindircontent(el);
        return el;
    }
    uint64_t bytes = 0;
    bool whole =
        e.pieces.size() == 1 && e.pieces[0].first == 0 && e.pieces[0].second.size() == el.file_size();
    for (const auto &p : e.pieces) {
        if (p.first == brokenpiece) {
            broken = true;
            continue;
        }
        bytes += p.second.size();
    }
    if (!whole && !e.pieces.empty()) {
        dataextents map;
        map.set_filesize((int64_t)el.file_size());
        for (const auto &p : e.pieces)
            if (p.first != brokenpiece) map.enter((int64_t)p.first, (int64_t)p.second.size());
        el.set_dataextents(map);
    }
    c.beginfile(el, (fileoffset)bytes, !whole && !e.pieces.empty());
    // The hash is known once the data are stored; a broken file's is another's.
    if (broken) el.sethash(lowhash_digest("other", 5));
    for (const auto &p : e.pieces) {
        if (p.first == brokenpiece) continue;
        c.appenddata(mem(p.second), whole ? (fileoffset)-1 : (fileoffset)p.first);
    }
    c.endfile(el, 0, 0);
    return el;
}

struct applianceof {
    std::string root;
};

applianceof source(const std::string &root, const std::vector<crafted> &entries, size_t breakafter = SIZE_MAX)
{
    const std::string asset = root + "/demo/fbbdemo/1/2.0";
    const std::string data = asset + "/data_ss/_ts10k_176000", meta = asset + "/meta_rec/_ts10k_176000";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(meta);
    std::filesystem::create_directories(root + "/.agent/settings");
    fileref t;
    t.create_filelist(0, true);
    uint64_t cut = 0;
    renames later;
    {
        ucontainer::basep c(new qmsf_container(t, 0x201, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        std::vector<const crafted *> open; // the folders open, outermost first
        std::vector<DIRELEM> made;         // the same, as written
        std::deque<crafted> padding;       // folders no entry opened
        auto closeone = [&] {
            c->enddir(made.back(), 0);
            made.pop_back();
            open.pop_back();
        };
        for (size_t i = 0; i < entries.size(); i++) {
            if (i == breakafter) {
                ustring bytes;
                t.getdata(bytes);
                cut = (uint64_t)bytes.length();
            }
            const crafted &e = entries[i];
            std::vector<std::string> parent = e.names;
            if (!parent.empty()) parent.pop_back();
            // The top folder is open below everything else.
            size_t depth = open.empty() ? 0 : 1;
            while (open.size() > depth) {
                const std::vector<std::string> &n = open.back()->names;
                if (n.size() <= parent.size() && std::equal(n.begin(), n.end(), parent.begin())) break;
                closeone();
            }
            std::vector<std::string> have =
                open.size() > depth ? open.back()->names : std::vector<std::string>();
            while (have.size() < parent.size()) {
                have.push_back(parent[have.size()]);
                padding.push_back({have, element(have.back(), S_IFDIR | 0755), {}});
                bool unused = false;
                made.push_back(putentry(*c, padding.back(), unused, later));
                open.push_back(&padding.back());
            }
            bool broken = false;
            DIRELEM written = putentry(*c, e, broken, later);
            if (e.element->isdir()) {
                made.push_back(written);
                open.push_back(&e);
            }
        }
        while (!open.empty())
            closeone();
        c->close_container();
    }
    ustring bytes;
    t.getdata(bytes);
    std::string raw(bytes.c_str(), (size_t)bytes.length());
    for (const auto &r : later)
        for (size_t at; (at = raw.find(r.first)) != std::string::npos;)
            raw.replace(at, r.first.size(), r.second);
    if (cut > 0) raw.resize(cut);
    const std::string container = data + "/" + backupid + ".ss";
    writefile(container, raw);
    exec(meta + "/" + backupid + ".rec",
         "CREATE TABLE tbl_backups(transactionID INTEGER);"
         "INSERT INTO tbl_backups VALUES(" +
             backupid +
             ");"
             "CREATE TABLE tbl_containers(id INTEGER, name TEXT, size INTEGER, path TEXT, generation "
             "INTEGER);"
             "INSERT INTO tbl_containers VALUES(1, '" +
             backupid + ".ss', " + std::to_string(raw.size()) +
             ", '/fbbdemo/1/2.0/data_ss/_ts10k_176000', 0);"
             "CREATE TABLE tbl_file_idx_records(rec_index INTEGER, file_name TEXT, id TEXT, parent_id TEXT);"
             "CREATE TABLE tbl_file_idx_offsets(rec_index INTEGER, offset INTEGER);"
             "CREATE TABLE tbl_file_idx_stats(rec_index INTEGER, coverage_size INTEGER, checksum "
             "INTEGER, container_id INTEGER);");
    exec(root + "/.agent/settings/fwdb.rec",
         "CREATE TABLE IF NOT EXISTS tbl_backups(transactionID INTEGER, isbackupdeleted INTEGER);"
         "INSERT INTO tbl_backups VALUES(" +
             backupid + ", 0);");
    return {root};
}

// "fbbdemo restore <appliance> <dest> [words]" in this process: the check of
// the whole backup, then the recovery task.
int restore(const applianceof &a, const std::string &dest, const std::vector<std::string> &words = {})
{
    std::vector<std::string> args = {a.root, dest};
    args.insert(args.end(), words.begin(), words.end());
    return fbbdemo::restorecommand(args);
}

struct stat lstatof(const std::string &p)
{
    struct stat st {
    };
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

std::string contents(const std::string &p)
{
    std::string r;
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return "<none>";
    char b[65536];
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;)
        r.append(b, (size_t)n);
    ::close(fd);
    return r;
}

std::vector<std::string> namesin(const std::string &dir)
{
    std::vector<std::string> r;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return r;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) r.push_back(e->d_name);
    closedir(d);
    return r;
}

} // namespace

TEST(fbbdemo_restore, every_kind_of_entry_comes_back)
{
    kptest::tempdir t;
    const std::string dest = t.file("dest");
    const uint64_t big = 3 << 20;
    std::vector<crafted> entries = {top()};
    // Two names of one inode: the second carries no data of its own.
    DIRELEMp first = element("first", S_IFREG | 0604, 6);
    first->set_inodeinfo(7, 4242, 2);
    entries.push_back({{"first"}, first, {{0, "shared"}}});
    entries.push_back({{"empty"}, element("empty", S_IFREG | 0600), {}});
    entries.push_back({{"line\nfeed"}, element("line\nfeed", S_IFREG | 0644, 3), {{0, "abc"}}});
    entries.push_back({{"dangling"}, linkto("dangling", "/no/such/entry"), {}});
    entries.push_back({{"fifo"}, element("fifo", S_IFIFO | 0620), {}});
    entries.back().element->set_unixsp();
    entries.push_back({{"dir"}, element("dir", S_IFDIR | 0550), {}});
    entries.push_back({{"dir", "link"}, linkto("link", "../empty"), {}});
    entries.push_back({{"dir", "sub"}, element("sub", S_IFDIR | 0700), {}});
    // Data in two pieces with a gap between them and zeros to the end.
    entries.push_back({{"dir", "sub", "sparse"},
                       element("sparse", S_IFREG | 0640, big),
                       {{0, "head"}, {2 << 20, std::string(4096, 'x')}}});
    DIRELEMp second = element("second", S_IFREG | 0604, 6);
    second->set_inodeinfo(7, 4242, 2);
    entries.push_back({{"dir", "sub", "second"}, second, {}});

    testing::internal::CaptureStdout();
    int code = -1;
    std::string failed;
    try {
        code = restore(source(t.file("app"), entries), dest);
    } catch (const std::exception &e) {
        failed = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout() + failed;
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("restored " + std::to_string(entries.size()) + " entries (" +
                       std::to_string(4u + 4096u + 3u + 6u) + " bytes of data) into " + dest),
              std::string::npos)
        << out;

    std::string sparse = contents(dest + "/dir/sub/sparse");
    ASSERT_EQ(sparse.size(), big);
    EXPECT_EQ(sparse.substr(0, 4), "head");
    EXPECT_EQ(sparse.substr(4, (2 << 20) - 4), std::string((2 << 20) - 4, '\0'));
    EXPECT_EQ(sparse.substr(2 << 20, 4096), std::string(4096, 'x'));
    EXPECT_EQ(sparse.substr((2 << 20) + 4096), std::string(big - (2 << 20) - 4096, '\0'));
    struct stat st = lstatof(dest + "/dir/sub/sparse");
    EXPECT_LT((uint64_t)st.st_blocks * 512, big / 4) << "the gaps were written as data";
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1300000000);

    EXPECT_EQ(contents(dest + "/line\nfeed"), "abc");
    EXPECT_EQ(lstatof(dest + "/empty").st_size, 0);
    char b[PATH_MAX];
    ssize_t n = readlink((dest + "/dir/link").c_str(), b, sizeof b);
    EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0), "../empty");
    n = readlink((dest + "/dangling").c_str(), b, sizeof b);
    EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0), "/no/such/entry");
    st = lstatof(dest + "/fifo");
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    struct stat a = lstatof(dest + "/first"), h = lstatof(dest + "/dir/sub/second");
    EXPECT_EQ(a.st_ino, h.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(contents(dest + "/dir/sub/second"), "shared");

    // Folders got their own modes and times after what they hold.
    st = lstatof(dest + "/dir");
    EXPECT_EQ(st.st_mode & 07777, 0550u);
    EXPECT_EQ(st.st_mtime, 1300000000);
    st = lstatof(dest);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtime, 1300000000);
}

TEST(fbbdemo_restore, a_second_name_is_linked_only_when_it_holds_the_same_content)
{
    // A recorded hash is the one of the data the name holds: the backup is checked whole.
    auto sha1 = [](const std::string &bytes) { return lowhash_digest(bytes.data(), (uint32_t)bytes.size()); };
    struct naming {
        const char *label;
        hashcode second;  // the second name's hash
        std::string data; // its data
        bool linked;
    };
    const std::vector<naming> cases = {
        {"same hash", sha1("aaa"), "aaa", true},
        {"no data of its own", hashcode::nullhash(), "", true},
        {"other hash", sha1("bbb"), "bbb", false},
        {"data without a hash", hashcode::nullhash(), "ccc", false},
        // Stored once per name: the same bytes make it a link again.
        {"the same data without a hash", hashcode::nullhash(), "aaa", true},
    };
    kptest::tempdir t;
    int i = 0;
    for (const naming &c : cases) {
        DIRELEMp one = element("one", S_IFREG | 0600, 3), two = element("two", S_IFREG | 0600, 3);
        one->sethash(sha1("aaa"));
        two->sethash(c.second);
        one->set_inodeinfo(1, 99, 2);
        two->set_inodeinfo(1, 99, 2);
        std::vector<crafted> entries = {top(), {{"one"}, one, {{0, "aaa"}}}, {{"two"}, two, {}}};
        if (!c.data.empty()) entries.back().pieces.push_back({0, c.data});
        std::string d = t.file("d" + std::to_string(i));
        EXPECT_EQ(restore(source(t.file("app" + std::to_string(i)), entries), d), 0) << c.label;
        i++;
        EXPECT_EQ(contents(d + "/one"), "aaa") << c.label;
        EXPECT_EQ(contents(d + "/two"), c.linked ? "aaa" : c.data) << c.label;
        EXPECT_EQ(lstatof(d + "/one").st_ino == lstatof(d + "/two").st_ino, c.linked) << c.label;
    }
}

TEST(fbbdemo_restore, unsafe_or_broken_backups_are_refused_and_nothing_leaves_the_destination)
{
    struct refusal {
        const char *label;
        std::vector<crafted> entries;
        size_t breakafter;
        const char *why; // in the error's text
    };
    kptest::tempdir t;
    const std::string outside = t.file("outside");
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    DIRELEMp bare = element("l", S_IFLNK | 0777);
    bare->set_islink();
    const size_t whole = SIZE_MAX;
    auto file = [](std::vector<std::string> names, const std::string &name, const std::string &data = "x") {
        return crafted{names, element(name, S_IFREG | 0644, data.size()), {{0, data}}};
    };
    const std::string nul("a\0b", 3);
    // Each is refused by the check of the whole backup, or by the recovery
    // as it reaches the entry; a folder is what the container opens, so an
    // entry's folder is always one of the backup.
    std::vector<refusal> cases = {
        {"dot-dot", {top(), file({".."}, "..")}, whole, "unsafe name \"..\""},
        {"dot-dot on the way", {top(), file({"..", "outside", "x"}, "x")}, whole, "unsafe name \"..\""},
        {"slash in a name", {top(), file({"a"}, "a/b")}, whole, "unsafe name \"a/b\""},
        {"NUL in a name", {top(), file({nul}, nul)}, whole, "unsafe name"},
        // The container writer takes no empty name: what it leaves is cut short.
        {"empty name", {top(), file({""}, "")}, whole, "ends before its top directory's footer"},
        // A link in the backup and then an entry below it: written through the link.
        {"below a link",
         {top(), {{"esc"}, linkto("esc", outside), {}}, file({"esc", "x"}, "x")},
         whole,
         "esc' is a symbolic link owned by uid 0: not followed; the entry is not restored."},
        {"below a file",
         {top(), file({"f"}, "f"), file({"f", "x"}, "x")},
         whole,
         "f/', errString 'Not a directory'"},
        {"data past the size",
         {top(), {{"f"}, element("f", S_IFREG | 0644, 2), {{0, "abc"}}}},
         whole,
         "errString 'the data lie outside the file'"},
        {"pieces out of order",
         {top(), {{"f"}, element("f", S_IFREG | 0644, 8), {{4, "abcd"}, {0, "abcd"}}}},
         whole,
         "is damaged near offset"},
        {"link without target", {top(), {{"l"}, bare, {}}}, whole, "the link 'l' holds no target"},
        {"no top folder", {file({"f"}, "f")}, whole, "does not begin with its top directory"},
        {"backup breaks off",
         {top(), file({"f"}, "f"), file({"g"}, "g")},
         2,
         "ends before its top directory's footer"},
    };
    kptest::tempdir apps;
    int i = 0;
    for (const refusal &c : cases) {
        const applianceof a = source(apps.file("app" + std::to_string(i)), c.entries, c.breakafter);
        std::string dest = t.file("dest" + std::to_string(i++));
        try {
            restore(a, dest);
            ADD_FAILURE() << c.label << ": restored";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.label << ": " << e.what();
        }
        EXPECT_TRUE(namesin(outside).empty()) << c.label;
        for (const std::string &n : namesin(t.path()))
            EXPECT_TRUE(n == "outside" || (n.rfind("dest", 0) == 0 && std::stoi(n.substr(4)) < i))
                << c.label << ": something was made beside the destination: " << n;
    }
}

// Below the demo's check, the recovery task itself: a backup whose top folder
// has a name ends cleanly right after one of its subfolders closed, before the
// top folder's own footer. That is a cut backup, never a whole restore.
TEST(fbbdemo_restore, the_task_refuses_a_named_top_folder_that_never_closes)
{
    kptest::tempdir t;
    auto file = [](std::vector<std::string> names, const std::string &name) {
        return crafted{names, element(name, S_IFREG | 0644, 1), {{0, "x"}}};
    };
    const crafted named = {{}, element("data", S_IFDIR | 0751), {}};
    struct shape {
        const char *label;
        size_t breakafter;
        bool whole;
    } shapes[] = {
        {"whole", SIZE_MAX, true},
        {"cut after the subfolder closed", 3, false},
    };
    int i = 0;
    for (const shape &c : shapes) {
        std::vector<crafted> entries = {named, file({"s", "x"}, "x"), file({"g"}, "g"), file({"h"}, "h")};
        const applianceof a = source(t.file("app" + std::to_string(i)), entries, c.breakafter);
        const std::string dest = t.file("dest" + std::to_string(i++));
        const fbbdemo::place at = fbbdemo::findplace(a.root, fbbdemo::placeoptions());
        bool restored = true;
        std::string why;
        try {
            fbbdemo::taskrestore(at, backupid, dest, fbbdemo::restoresettings());
        } catch (const std::runtime_error &e) {
            restored = false;
            why = e.what();
        }
        EXPECT_EQ(restored, c.whole) << c.label << ": " << why;
        if (c.whole) {
            EXPECT_EQ(contents(dest + "/s/x"), "x");
            EXPECT_EQ(contents(dest + "/h"), "x");
        }
    }
}

// Data found damaged part way (a file's hash is known only at its end): what
// was written of the file goes, never left at its name; entries restored
// before it stay.
TEST(fbbdemo_restore, a_file_whose_data_fail_part_way_is_not_left_at_its_name)
{
    kptest::tempdir t;
    const std::string dest = t.file("dest");
    std::vector<crafted> entries = {
        top(),
        {{"kept"}, element("kept", S_IFREG | 0644, 4), {{0, "kept"}}},
        {{"f"}, element("f", S_IFREG | 0644, 8), {{0, "abcd"}, {brokenpiece, ""}}}};
    const applianceof a = source(t.file("app"), entries);
    std::string why;
    try {
        restore(a, dest);
    } catch (const std::runtime_error &e) {
        why = e.what();
    }
    // The whole backup is checked first: the damaged file is named and nothing is written.
    EXPECT_NE(why.find("holds 1 damaged file(s); nothing restored"), std::string::npos) << why;
    EXPECT_TRUE(namesin(dest).empty());
    // Left out on request: what was written of the file goes, the entries restored beside it stay.
    EXPECT_EQ(restore(a, dest, {"--skip-damaged"}), 1);
    EXPECT_EQ(namesin(dest), std::vector<std::string>{"kept"});
    EXPECT_EQ(contents(dest + "/kept"), "kept");
}

// A damaged file whose further name holds no data of its own: that name is
// its hard link, so it is left out with it, named, and no name keeps the
// damaged data; a further name with data of its own stays.
TEST(fbbdemo_restore, the_further_names_of_a_damaged_file_are_left_out_with_it)
{
    kptest::tempdir t;
    const std::string dest = t.file("dest");
    auto named = [](const std::string &name, uint64_t inode) {
        DIRELEMp e = element(name, S_IFREG | 0644, 4);
        e->set_inodeinfo(1, inode, 2);
        return e;
    };
    std::vector<crafted> entries = {top(),
                                    {{"kept"}, element("kept", S_IFREG | 0644, 4), {{0, "kept"}}},
                                    {{"bad"}, named("bad", 5), {{0, "abcd"}, {brokenpiece, ""}}},
                                    {{"d"}, element("d", S_IFDIR | 0755), {}},
                                    {{"d", "alias"}, named("alias", 5), {}},
                                    {{"own"}, named("own", 6), {{0, "mine"}}},
                                    {{"d", "ownalias"}, named("ownalias", 6), {}}};
    const applianceof a = source(t.file("app"), entries);
    testing::internal::CaptureStderr();
    int code = -1;
    std::string failed;
    try {
        code = restore(a, dest, {"--skip-damaged"});
    } catch (const std::exception &e) {
        failed = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << failed << err;
    EXPECT_NE(err.find("'d/alias' is a further name of damaged 'bad': not restored"), std::string::npos)
        << err;
    std::vector<std::string> top = namesin(dest);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"d", "kept", "own"}));
    EXPECT_EQ(namesin(dest + "/d"), std::vector<std::string>{"ownalias"});
    EXPECT_EQ(contents(dest + "/kept"), "kept");
    EXPECT_EQ(contents(dest + "/d/ownalias"), "mine");
    EXPECT_EQ(lstatof(dest + "/own").st_ino, lstatof(dest + "/d/ownalias").st_ino);
    // Its folder keeps the backup's mode and times.
    EXPECT_EQ(lstatof(dest + "/d").st_mtime, 1300000000);
    EXPECT_EQ(lstatof(dest + "/d").st_mode & 07777, 0755u);
}

TEST(fbbdemo_restore, a_destination_that_is_not_empty_is_refused_unless_asked)
{
    kptest::tempdir t;
    const std::string dest = t.file("dest");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    int fd = ::open((dest + "/mine").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::vector<crafted> entries = {top(), {{"f"}, element("f", S_IFREG | 0644, 2), {{0, "ok"}}}};
    const applianceof a = source(t.file("app"), entries);
    EXPECT_THROW(restore(a, dest), fbbdemo::restorerefused);
    EXPECT_EQ(namesin(dest), std::vector<std::string>{"mine"});
    EXPECT_EQ(restore(a, dest, {"--into-existing"}), 0);
    EXPECT_EQ(contents(dest + "/f"), "ok");
    EXPECT_EQ(lstatof(dest + "/mine").st_size, 0);
    // A destination that is a file is never restored into.
    EXPECT_THROW(restore(a, dest + "/mine", {"--into-existing"}), fbbdemo::restorerefused);
}

TEST(fbbdemo_restore, a_file_already_at_the_name_ends_as_the_backup_holds_it)
{
    const uint64_t big = 3 << 20;
    const std::string hole(big - (2 << 20) - 4096, '\0');
    // The restored file has a hole where a longer file at the name held data.
    const std::string sparse = "head" + std::string((2 << 20) - 4, '\0') + std::string(4096, 'x') + hole;
    struct {
        const char *what;
        int64_t before; // bytes of the file already at the name; -1 for none
        uint64_t size;
        std::vector<std::pair<uint64_t, std::string>> pieces;
        std::string after;
    } cases[] = {
        {"new", -1, 3, {{0, "abc"}}, "abc"},
        {"new empty", -1, 0, {}, ""},
        {"longer cut", 5 << 20, 3, {{0, "abc"}}, "abc"},
        {"longer with holes", 4 << 20, big, {{0, "head"}, {2 << 20, std::string(4096, 'x')}}, sparse},
        {"longer to empty", 100, 0, {}, ""},
        {"shorter", 2, 6, {{0, "abcdef"}}, "abcdef"},
        {"empty", 0, 6, {{0, "abcdef"}}, "abcdef"},
    };
    for (auto &c : cases) {
        kptest::tempdir t;
        const std::string dest = t.file("dest");
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        if (c.before >= 0) {
            int fd = ::open((dest + "/f").c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            std::string old((size_t)c.before, 'o');
            EXPECT_EQ(::write(fd, old.data(), old.size()), (ssize_t)old.size()) << c.what;
            ::close(fd);
        }
        std::vector<crafted> entries = {top(), {{"f"}, element("f", S_IFREG | 0640, c.size), c.pieces}};
        EXPECT_EQ(restore(source(t.file("app"), entries), dest, {"--into-existing"}), 0) << c.what;
        struct stat st = lstatof(dest + "/f");
        EXPECT_EQ((uint64_t)st.st_size, c.size) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
        EXPECT_EQ(st.st_mtime, 1300000000) << c.what;
        EXPECT_TRUE(contents(dest + "/f") == c.after) << c.what;
    }
}
