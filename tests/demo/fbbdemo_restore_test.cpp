// The demo's restore driven by crafted backups: every kind of entry comes
// back (data at offsets with holes, folders' attributes last, links, FIFOs,
// hard links), and a backup that names unsafe paths, reaches through a link
// or breaks off is refused without writing outside the destination.
#include "demo/fbbdemo_restore.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/reparse.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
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

// A source walking the entries; breaking after n entries throws as a reader
// does on a cut backup, and a piece at offset brokenpiece throws as it does
// at the end of a file's damaged data.
const uint64_t brokenpiece = UINT64_MAX;

fbbdemo::backupsource source(std::vector<crafted> entries, size_t breakafter = SIZE_MAX)
{
    return [entries, breakafter](const fbbdemo::entryvisitor &visit) {
        for (size_t i = 0; i < entries.size(); i++) {
            if (i == breakafter) throw std::runtime_error("the backup breaks off");
            const crafted &c = entries[i];
            size_t next = 0;
            fbbdemo::nextdata data = [&c, &next](fileref &piece, uint64_t &offset) {
                if (next == c.pieces.size()) return false;
                const auto &p = c.pieces[next++];
                if (p.first == brokenpiece) throw std::runtime_error("the data do not match their hash");
                piece.create_filemem_copy(p.second.data(), (uint32_t)p.second.size());
                offset = p.first;
                return true;
            };
            DIRELEM copy(*c.element);
            visit(c.names, copy, data);
        }
    };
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
    entries.push_back({{"dir"}, element("dir", S_IFDIR | 0550), {}});
    entries.push_back({{"dir", "sub"}, element("sub", S_IFDIR | 0700), {}});
    // Data in two pieces with a gap between them and zeros to the end.
    entries.push_back({{"dir", "sub", "sparse"},
                       element("sparse", S_IFREG | 0640, big),
                       {{0, "head"}, {2 << 20, std::string(4096, 'x')}}});
    entries.push_back({{"empty"}, element("empty", S_IFREG | 0600), {}});
    entries.push_back({{"line\nfeed"}, element("line\nfeed", S_IFREG | 0644, 3), {{0, "abc"}}});
    entries.push_back({{"dir", "link"}, linkto("link", "../empty"), {}});
    entries.push_back({{"dangling"}, linkto("dangling", "/no/such/entry"), {}});
    entries.push_back({{"fifo"}, element("fifo", S_IFIFO | 0620), {}});
    entries.back().element->set_unixsp();
    // Two names of one inode: the second carries no data of its own.
    DIRELEMp first = element("first", S_IFREG | 0604, 6);
    first->set_inodeinfo(7, 4242, 2);
    entries.push_back({{"first"}, first, {{0, "shared"}}});
    DIRELEMp second = element("second", S_IFREG | 0604, 6);
    second->set_inodeinfo(7, 4242, 2);
    entries.push_back({{"dir", "sub", "second"}, second, {}});

    fbbdemo::restorecounts c = fbbdemo::restore(source(entries), dest, {});
    EXPECT_EQ(c.entries, entries.size());
    EXPECT_EQ(c.bytes, 4u + 4096u + 3u + 6u);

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
    auto hash = [](unsigned char fill) {
        unsigned char raw[hashcode::length];
        memset(raw, fill, sizeof raw);
        return hashcode(raw);
    };
    struct naming {
        const char *label;
        hashcode second;  // the second name's hash
        std::string data; // its data
        bool linked;
    };
    const std::vector<naming> cases = {
        {"same hash", hash(7), "aaa", true},
        {"no data of its own", hashcode::nullhash(), "", true},
        {"other hash", hash(8), "bbb", false},
        {"data without a hash", hashcode::nullhash(), "ccc", false},
        // Stored once per name: the same bytes make it a link again.
        {"the same data without a hash", hashcode::nullhash(), "aaa", true},
    };
    kptest::tempdir t;
    int i = 0;
    for (const naming &c : cases) {
        DIRELEMp one = element("one", S_IFREG | 0600, 3), two = element("two", S_IFREG | 0600, 3);
        one->sethash(hash(7));
        two->sethash(c.second);
        one->set_inodeinfo(1, 99, 2);
        two->set_inodeinfo(1, 99, 2);
        std::vector<crafted> entries = {top(), {{"one"}, one, {{0, "aaa"}}}, {{"two"}, two, {}}};
        if (!c.data.empty()) entries.back().pieces.push_back({0, c.data});
        std::string d = t.file("d" + std::to_string(i++));
        fbbdemo::restore(source(entries), d, {});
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
    std::vector<refusal> cases = {
        {"dot-dot", {top(), file({".."}, "..")}, whole, "cannot restore '..': a name is unsafe"},
        {"dot-dot on the way",
         {top(), file({"..", "outside", "x"}, "x")},
         whole,
         "its folder is not a folder of the backup"},
        {"slash in a name", {top(), file({"a"}, "a/b")}, whole, "its name differs"},
        {"NUL in a name", {top(), file({nul}, nul)}, whole, "cannot restore 'a\\x00b': a name is unsafe"},
        {"empty name", {top(), file({""}, "")}, whole, "a name is unsafe"},
        // A link in the backup and then an entry below it: written through the link.
        {"below a link",
         {top(), {{"esc"}, linkto("esc", outside), {}}, file({"esc", "x"}, "x")},
         whole,
         "cannot restore 'esc/x': its folder is not a folder"},
        {"below a file", {top(), file({"f"}, "f"), file({"f", "x"}, "x")}, whole, "cannot restore 'f/x'"},
        {"folder not in the backup", {top(), file({"nodir", "x"}, "x")}, whole, "cannot restore 'nodir/x'"},
        {"data past the size",
         {top(), {{"f"}, element("f", S_IFREG | 0644, 2), {{0, "abc"}}}},
         whole,
         "reach past its size"},
        {"pieces out of order",
         {top(), {{"f"}, element("f", S_IFREG | 0644, 8), {{4, "abcd"}, {0, "abcd"}}}},
         whole,
         "overlap"},
        {"link without target", {top(), {{"l"}, bare, {}}}, whole, "no target for the link"},
        {"no top folder", {file({"f"}, "f")}, whole, "cannot restore 'f'"},
        {"backup breaks off", {top(), file({"f"}, "f"), file({"g"}, "g")}, 2, "the backup breaks off"},
    };
    int i = 0;
    for (const refusal &c : cases) {
        std::string dest = t.file("dest" + std::to_string(i++));
        try {
            fbbdemo::restore(source(c.entries, c.breakafter), dest, {});
            ADD_FAILURE() << c.label << ": restored";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.label << ": " << e.what();
        }
        EXPECT_TRUE(namesin(outside).empty()) << c.label;
        EXPECT_EQ(namesin(t.path()).size(), (size_t)i + 1)
            << c.label << ": something was made beside the destination";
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
    std::string why;
    try {
        fbbdemo::restore(source(entries), dest, {});
    } catch (const std::runtime_error &e) {
        why = e.what();
    }
    EXPECT_NE(why.find("the data do not match their hash"), std::string::npos) << why;
    EXPECT_EQ(namesin(dest), std::vector<std::string>{"kept"});
    EXPECT_EQ(contents(dest + "/kept"), "kept");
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
    EXPECT_THROW(fbbdemo::restore(source(entries), dest, {}), fbbdemo::restorerefused);
    EXPECT_EQ(namesin(dest), std::vector<std::string>{"mine"});
    fbbdemo::restoresettings into;
    into.intoexisting = true;
    fbbdemo::restore(source(entries), dest, into);
    EXPECT_EQ(contents(dest + "/f"), "ok");
    EXPECT_EQ(lstatof(dest + "/mine").st_size, 0);
    // A destination that is a file is never restored into.
    EXPECT_THROW(fbbdemo::restore(source(entries), dest + "/mine", into), fbbdemo::restorerefused);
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
        fbbdemo::restoresettings into;
        into.intoexisting = true;
        fbbdemo::restore(source(entries), dest, into);
        struct stat st = lstatof(dest + "/f");
        EXPECT_EQ((uint64_t)st.st_size, c.size) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
        EXPECT_EQ(st.st_mtime, 1300000000) << c.what;
        EXPECT_TRUE(contents(dest + "/f") == c.after) << c.what;
    }
}
