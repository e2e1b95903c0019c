// Tests of the tar-family and ovqtar header parsers: archives made here by
// GNU tar in ustar and pax form compared with tar's own listing, ovqtar
// streams of the engine's writer read back, the engine's pax attributes,
// damaged headers, the field readers and the client-id conversion.
#include "quillet/container/ovqtarpipe.h"
#include "quillet/container/parsestream.h"
#include "quillet/container/paxrec.h"
#include "quillet/container/tarfields.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/runstage.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/container/ovqtarfixture.h"
#include "tests/quillet/container/tarstreams.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

using kptest::bytesof;
using kptest::contentof;
using kptest::padded;
using kptest::paxline;
using kptest::ustarheader;

namespace
{

// One shape for both sides of the comparison: listing fills it from the parser and tarlisting from
// tar's own text. Hard and symbolic links are both 'l'. listing also uses 's' for a special file
// whose exact type the tar header's mode does not carry.
struct entry {
    std::string path;
    char type = '-'; // '-' file, 'd' directory, 'l' link, 'c'/'b'/'p' special
    uint32_t mode = 0;
    uint64_t size = 0;
    std::string target;
    uint32_t rdev = 0;
    std::string data;
};

// Every entry of a parser over bytes; data of files and ovqtar links is read.
std::vector<entry> listing(const std::string &bytes, int32_t format, std::vector<fileref> *alts = nullptr,
                           std::vector<fileref> *stubs = nullptr)
{
    parsestream p(ustring("&-1"), format, 512, 0, 0, ustring());
    EXPECT_TRUE(p.setmemorysource(bytesof(bytes)));
    std::vector<entry> out;
    DIRELEMp e;
    fileref alt, stub;
    // The limit of 100 entries ends the test instead of hanging if a parser does not stop.
    for (int guard = 0; guard < 100 && p.getentry(e, alt, stub); guard++) {
        entry x;
        x.path = e->getpath().unix_image().c_str();
        // For a path without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the
        // name.
        EXPECT_EQ(std::string(e->getname().c_str()), x.path.substr(x.path.rfind('/') + 1)) << x.path;
        x.mode = e->get_mode();
        x.size = e->file_size();
        x.type = e->isdir() ? 'd' : e->islink() ? 'l' : '-';
        // A tar mode field holds no file type: a special file shows by its
        // kind with no inode of its own (an engine inode attribute also
        // raises the kind of a plain file).
        if (x.type == '-' && format != streamformat::OVQTAR && e->getkind() == DIRELEM::kind_unixsp &&
            e->get_inode() == 0)
            x.type = 's';
        // An ovqtar mode does hold the file type, so here the exact letter is known; the device
        // numbers are then one packed word.
        if (S_ISCHR(x.mode)) x.type = 'c';
        if (S_ISBLK(x.mode)) x.type = 'b';
        if (S_ISFIFO(x.mode)) x.type = 'p';
        if (x.type == 'c' || x.type == 'b') x.rdev = e->get_rdev();
        // Tar carries the target in the header and the parser hands it over apart; in ovqtar it is
        // the entry's data and is read like a file's below.
        if (e->islink() && format != streamformat::OVQTAR) {
            fileref t = p.takelinktarget();
            x.target = contentof(t);
        }
        if (x.type == '-' || (x.type == 'l' && format == streamformat::OVQTAR)) {
            std::string d(x.size, '\0');
            int64_t got = x.size ? p.readdata(d.data(), (int64_t)x.size) : 0;
            EXPECT_EQ(got, (int64_t)x.size) << x.path;
            (x.type == 'l' ? x.target : x.data) = d;
        }
        if (alts) alts->push_back(alt);
        if (stubs) stubs->push_back(stub);
        out.push_back(x);
    }
    return out;
}

class TarHeader : public ::testing::Test
{
  protected:
    // RunStage is shared by the tests and a damaged stream leaves an exit code in it, so it is
    // reset for the next one.
    void TearDown() override { RunStage::reset(); }
    kptest::tempdir dir;
    kptest::outputcapture out;
};

// The tree archived by GNU tar: a long name below deep folders (the ustar
// prefix field, a pax path record), links and, as root, special files.
std::vector<std::string> maketree(const kptest::tempdir &dir)
{
    // The folders make 133 characters and the 90-character file name brings the path to 224. In
    // ustar that still fits, 133 in the 155-byte prefix and 90 in the 100-byte name, while the
    // 120-character name further down does not.
    std::string deep = "t/" + std::string(60, 'd') + "/" + std::string(70, 'e');
    EXPECT_EQ(system(("mkdir -p " + dir.file(deep)).c_str()), 0);
    std::ofstream(dir.file("t/small")) << "hello";
    // 1500 bytes fill two blocks and part of a third, so the parser has to skip 36 bytes of
    // padding to reach the next header.
    std::ofstream(dir.file(deep + "/" + std::string(90, 'f'))) << std::string(1500, 'q');
    std::ofstream(dir.file("t/" + std::string(120, 'n'))) << "long";
    EXPECT_EQ(symlink("small", dir.file("t/sym").c_str()), 0);
    EXPECT_EQ(link(dir.file("t/small").c_str(), dir.file("t/hard").c_str()), 0);
    chmod(dir.file("t/small").c_str(), 0640);
    if (geteuid() == 0) {
        EXPECT_EQ(mknod(dir.file("t/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        EXPECT_EQ(mknod(dir.file("t/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
        EXPECT_EQ(mkfifo(dir.file("t/fifo").c_str(), 0644), 0);
    }
    return {};
}

// tar -tvf as entries: type, mode bits, size (or device), name, link target.
std::map<std::string, entry> tarlisting(const std::string &archive)
{
    std::map<std::string, entry> out;
    // Numeric owners hold no spaces, which keeps the split on blanks below in step with the
    // columns.
    std::istringstream in(kptest::command_output("tar --numeric-owner -tvf " + archive));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string perms, owner, size, date, time;
        f >> perms >> owner >> size;
        entry x;
        // For a device the size column holds major,minor. If a blank follows the comma, the minor
        // number is in the next word and is read from there.
        if (perms[0] == 'c' || perms[0] == 'b') {
            size_t comma = size.find(',');
            std::string minor = size.substr(comma + 1);
            if (minor.empty()) f >> minor;
            x.rdev = (uint32_t)makedev(std::stoul(size.substr(0, comma)), std::stoul(minor));
        } else {
            x.size = std::stoull(size);
        }
        f >> date >> time;
        std::string rest;
        std::getline(f, rest);
        rest = rest.substr(1);
        x.type = perms[0] == 'h' ? 'l' : perms[0];
        // The nine letters map from 0400 down to 0001, so rw-r----- gives 0640.
        for (int i = 1; i <= 9; i++)
            if (perms[i] != '-') x.mode |= 1u << (9 - i);
        size_t arrow = rest.find(perms[0] == 'h' ? " link to " : " -> ");
        if (perms[0] == 'l' || perms[0] == 'h') {
            x.target = rest.substr(arrow + (perms[0] == 'h' ? 9 : 4));
            rest = rest.substr(0, arrow);
        }
        // tar prints a slash after a folder; the parser's path has none.
        if (x.type == 'd' && rest.back() == '/') rest.pop_back();
        x.path = rest;
        out[rest] = x;
    }
    return out;
}

TEST_F(TarHeader, GnuTarArchivesListLikeTar)
{
    maketree(dir);
    for (const char *fmt : {"ustar", "pax"}) {
        SCOPED_TRACE(fmt);
        std::string archive = dir.file(std::string("a.") + fmt);
        // The option makes tar open the archive with a global header, which the parser must pass
        // over without returning an entry.
        std::string extra = std::string(fmt) == "pax" ? " --pax-option=comment=made-by-test" : "";
        // ustar cannot hold the 120-character name: tar leaves it out and exits 2.
        int rc = system(("tar --format=" + std::string(fmt) + extra + " -C " + dir.path() + " -cf " +
                         archive + " t 2>/dev/null")
                            .c_str());
        ASSERT_EQ(WEXITSTATUS(rc), std::string(fmt) == "pax" ? 0 : 2);
        std::string bytes = kptest::filetext(archive);
        std::map<std::string, entry> want = tarlisting(archive);
        std::vector<entry> got =
            listing(bytes, std::string(fmt) == "pax" ? streamformat::PAX : streamformat::TAR);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_GE(got.size(), std::string(fmt) == "pax" ? 9u : 8u);
        for (const entry &g : got) {
            SCOPED_TRACE(g.path);
            ASSERT_EQ(want.count(g.path), 1u);
            const entry &w = want[g.path];
            // Tar's mode lacks the file type, so character, block and FIFO entries of the listing
            // are matched by 's'.
            EXPECT_EQ(g.type, strchr("cbp", w.type) ? 's' : w.type);
            EXPECT_EQ(g.mode & 0777, w.mode);
            EXPECT_EQ(g.target, w.target);
            if (g.type == '-') {
                EXPECT_EQ(g.size, w.size);
                EXPECT_EQ(g.data, kptest::filetext(dir.file(g.path)));
            }
        }
        if (std::string(fmt) == "pax") {
            EXPECT_EQ(bytes[156], 'g') << "the archive starts with a global header";
            EXPECT_TRUE(out.has("<6996>NOT-IMPLEMENTED: Hard link (t/hard) not implemented yet"));
        }
    }
}

TEST_F(TarHeader, GnuTarSpecialFilesAsRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "devices and FIFOs need root";
    maketree(dir);
    std::string archive = dir.file("s.tar");
    // Naming the three files keeps the rest of the tree out, so the count of 3 at the end is
    // exact; without that count a parser that returned nothing would pass.
    ASSERT_EQ(
        system(("tar --format=pax -C " + dir.path() + " -cf " + archive + " t/chr t/blk t/fifo").c_str()), 0);
    std::map<std::string, entry> want = tarlisting(archive);
    parsestream p(ustring("&-1"), streamformat::PAX, 512, 0, 0, ustring());
    ASSERT_TRUE(p.setmemorysource(bytesof(kptest::filetext(archive))));
    DIRELEMp e;
    fileref alt, stub;
    int n = 0;
    while (p.getentry(e, alt, stub)) {
        std::string path = e->getpath().unix_image().c_str();
        // The listing's rdev is packed with makedev, while the parser gives major and minor apart:
        // for t/blk get_fstype is 7 and get_rdev is 200.
        ASSERT_EQ(want.count(path), 1u) << path;
        // The device numbers sit in the device and rdev words.
        if (want[path].type != 'p')
            EXPECT_EQ((uint32_t)makedev(e->get_fstype(), e->get_rdev()), want[path].rdev) << path;
        else
            EXPECT_EQ(e->get_fstype() | e->get_rdev(), 0u) << "a FIFO has no device numbers";
        EXPECT_EQ(e->getkind(), DIRELEM::kind_unixsp) << path;
        EXPECT_EQ(e->get_mode() & 07777, want[path].mode) << path;
        EXPECT_EQ(e->get_links(), 1u);
        n++;
    }
    EXPECT_EQ(n, 3);
}

TEST_F(TarHeader, UstarPrefixLinksAndEngineAttributes)
{
    // The path record replaces the name orig of the header that follows. The inode value does not
    // fit 32 bits, so it is read back through get_inode64.
    std::string pax = paxline("path=top/renamed.txt") + paxline("ORUVEL.inode=81985529216486895") +
                      paxline("ORUVEL.devno=77") + paxline("ORUVEL.sort_directories=1");
    // Three entries: a file whose prefix usr and name bin/ls join to usr/bin/ls, a hard link with
    // its target in the header, and a file renamed by the extended header before it. That header
    // is no entry itself, so the count stays 3.
    std::string s = ustarheader("bin/ls", '0', 3, "usr") + padded("abc") +
                    ustarheader("l1", '1', 0, "", "usr/bin/ls") +
                    ustarheader("PaxHeaders/x", 'x', pax.size()) + padded(pax) + ustarheader("orig", '0', 2) +
                    padded("zz") + std::string(1024, '\0');
    std::vector<entry> got = listing(s, streamformat::PAX);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].path, "usr/bin/ls");
    EXPECT_EQ(got[0].data, "abc");
    EXPECT_EQ(got[1].type, 'l');
    EXPECT_EQ(got[1].target, "usr/bin/ls");
    EXPECT_TRUE(
        out.has("<6996>NOT-IMPLEMENTED: Hard link (l1) not implemented yet; treated as symbolic link"));
    EXPECT_EQ(got[2].path, "top/renamed.txt");
    EXPECT_EQ(got[2].data, "zz");
    EXPECT_TRUE(out.has("<8648>Directory elements will be sorted: Yes"));

    // The attributes land on the element that follows the extended header.
    parsestream p(ustring("&-1"), streamformat::PAX, 512, 0, 0, ustring());
    // The same header is parsed again by hand because listing keeps neither the inode nor the
    // device number. The raw records are handed out as alt as well.
    ASSERT_TRUE(p.setmemorysource(
        bytesof(ustarheader("PaxHeaders/x", 'x', pax.size()) + padded(pax) + ustarheader("orig", '0', 0))));
    DIRELEMp e;
    fileref alt, stub;
    ASSERT_TRUE(p.getentry(e, alt, stub));
    EXPECT_EQ(e->get_inode64(), 81985529216486895ull);
    EXPECT_EQ(e->get_fstype(), 77u);
    EXPECT_EQ(e->getname(), ustring("renamed.txt"));
    EXPECT_EQ(contentof(alt), pax);
}

TEST_F(TarHeader, DamagedTarInput)
{
    std::string good = ustarheader("f", '0', 5) + padded("12345");
    std::string badsum = ustarheader("f", '0', 5);
    // Byte 150 lies inside the checksum field, 148 to 155, so the other fields stay right.
    badsum[150] ^= 1;
    // Extended headers with no entry after them: followed only so far.
    std::string xrun;
    // Each header carries one well-formed 6-byte record, and a good file follows the run. The
    // expected count of 0 therefore shows that the parser gives up before the file, not that there
    // was none to find.
    for (int i = 0; i < 40; i++)
        xrun += ustarheader("x", 'x', 6) + padded("6 a=b\n");
    xrun += good;
    // entries is how many getentry calls succeed; a null message means none is checked. A file
    // whose header claims 100000 bytes still comes as an entry, since the shortage shows when its
    // data is read. In the huge case the size field is eleven octal sevens, 8589934591 bytes.
    struct kase {
        const char *what;
        std::string bytes;
        size_t entries;
        const char *message;
    } cases[] = {
        {"truncated header", good.substr(0, 300), 0, "<7672>Invalid header in readandparseheader"},
        {"size past the end", ustarheader("f", '0', 100000) + "short", 1, nullptr},
        {"pax size past the end", ustarheader("p", 'x', 4000) + "9 a=b\n", 0,
         "<7345>Unable to read paxrec data"},
        {"huge pax size", ustarheader("p", 'x', 077777777777ull) + std::string(512, '\0'), 0,
         "<7345>Unable to read paxrec data"},
        {"run of extended headers", xrun, 0, "<7345>Unable to read paxrec data"},
        {"unknown typeflag", ustarheader("f", 'Q', 0), 0,
         "<6997>Stream error: Invalid file type: 81, path \"f\""},
        // The checksum is not read: the entry still comes.
        {"bad checksum", badsum + padded("12345"), 1, nullptr},
    };
    for (kase &k : cases) {
        SCOPED_TRACE(k.what);
        out.lines().clear();
        RunStage::reset();
        parsestream p(ustring("&-1"), streamformat::TAR, 512, 0, 0, ustring());
        ASSERT_TRUE(p.setmemorysource(bytesof(k.bytes)));
        DIRELEMp e;
        fileref alt, stub;
        size_t n = 0;
        char buf[512];
        for (int guard = 0; guard < 20 && p.getentry(e, alt, stub); guard++) {
            n++;
            // Reads until no bytes come or the end is hit, so a claimed size beyond the stream
            // does not keep the loop going.
            while (p.readdata(buf, sizeof buf) > 0 && !p.hitend()) {
            }
        }
        EXPECT_EQ(n, k.entries);
        EXPECT_TRUE(p.hitend());
        if (k.message) {
            EXPECT_TRUE(out.has(k.message)) << out.all();
        }
    }
}

// The folder flag comes from the type bits of mode, so a caller passes one value and the two
// cannot disagree. An rdev of 0 leaves the field alone.
DIRELEM velement(uint16_t mode, uint64_t size, uint32_t rdev = 0)
{
    DIRELEM e;
    e.set_isdir((mode & S_IFMT) == S_IFDIR);
    e.set_unixattrs(mode, 1000, 100);
    e.set_nominalsize(size);
    e.set_base_mtime(0x5f000000);
    if (rdev) e.set_rdev(rdev);
    return e;
}

TEST_F(TarHeader, OvqtarWriterAndParserRoundTrip)
{
    fileref mem(new kptest::reservingfile());
    // 1000 and 513 are not multiples of 512, so the next entry is found only if writer and parser
    // agree on the padding. makedev(4, 300) has a minor above 255, whose upper bits sit apart in
    // the packed word. The link has ftype 2 and gets its target through link.
    struct item {
        const char *path;
        DIRELEM e;
        int ftype;
        const char *link;
        std::string data;
    } items[] = {
        {"a", velement(0100644, 1000), 0, "", std::string(1000, 'x')},
        {"d", velement(040755, 0), 0, "", ""},
        {"d/empty", velement(0100600, 0), 0, "", ""},
        {"d/l", velement(0120777, 3), 2, "tgt", "tgt"},
        {"d/c", velement(020600, 0, (uint32_t)makedev(4, 300)), 0, "", ""},
        {"d/b", velement(060600, 0, (uint32_t)makedev(8, 1)), 0, "", ""},
        {"z", velement(0100644, 513), 0, "", std::string(513, 'z')},
    };
    {
        ovqtarpipe p(mem, 0, 0, ustring("/"), false, false, ustring());
        for (item &i : items) {
            fileref data, alt, stub, spare;
            ASSERT_TRUE(p.addfile(i.e, ustring(i.path), data, alt, stub, spare, i.ftype, ustring(i.link), 0));
            // The link's target was already passed to addfile, so only file data is written here.
            if (i.ftype == 0 && !i.data.empty()) data.get()->setslice64(0, bytesof(i.data));
        }
        fileoffset end = 0;
        p.padd_end(end);
    }
    std::string bytes = contentof(mem);
    std::vector<entry> got = listing(bytes, streamformat::OVQTAR);
    ASSERT_EQ(got.size(), sizeof items / sizeof items[0]);
    for (size_t k = 0; k < got.size(); k++) {
        SCOPED_TRACE(items[k].path);
        EXPECT_EQ(got[k].path, std::string("/") + items[k].path);
        EXPECT_EQ(got[k].mode, items[k].e.get_mode());
        if (got[k].type == '-') {
            EXPECT_EQ(got[k].data, items[k].data);
        }
        if (got[k].type == 'l') {
            EXPECT_EQ(got[k].target, "tgt");
        }
        if (got[k].type == 'c' || got[k].type == 'b') {
            EXPECT_EQ(got[k].rdev, items[k].e.get_rdev());
        }
    }
    EXPECT_TRUE(out.has("<7320>Reached end of byte stream"));

    // The hand-checked header of the writer's own test, read field by field.
    std::string fixture = kptest::fixture_block() + std::string(303, '\0') + std::string("/a\0", 3) +
                          std::string(1000, 'x') + std::string(24, '\0') + std::string(1024, '\0');
    // The fixture is used only if the writer's first 209 bytes equal it; a changed layout stops
    // the test here rather than in the fields below.
    ASSERT_EQ(bytes.substr(0, 209), fixture.substr(0, 209)) << "the writer still writes the fixture";
    parsestream p(ustring("&-1"), streamformat::OVQTAR, 512, 0, 0, ustring());
    ASSERT_TRUE(p.setmemorysource(bytesof(fixture)));
    DIRELEMp e;
    fileref alt, stub;
    ASSERT_TRUE(p.getentry(e, alt, stub));
    EXPECT_EQ(e->get_uid(), 1000u);
    EXPECT_EQ(e->get_gid(), 100u);
    EXPECT_EQ(e->base_mtime(), 0x5f000000u);
    EXPECT_EQ(e->file_size(), 1000u);
    EXPECT_EQ(e->get_links(), 1u) << "an inode field of 0 gives one link";
    EXPECT_EQ(e->get_inode(), 0u);
    EXPECT_EQ(e->get_mode(), 0100644);
    EXPECT_EQ(e->getpath().unix_image(), ustring("/a"));
    std::string d(1000, '\0');
    EXPECT_EQ(p.readdata(d.data(), 1000), 1000);
    EXPECT_EQ(d, std::string(1000, 'x'));
    EXPECT_FALSE(p.getentry(e, alt, stub)) << "padding, then the end marker";
    EXPECT_TRUE(p.hitend());
    // Of the two zero blocks at the end one has been read, so the position is 512 short of the
    // size.
    EXPECT_EQ(p.position(), (fileoffset)fixture.size() - 512);
}

// A raw ovqtar header block: the writer's layout with chosen fields.
std::string ovqblock(char type, const std::string &name, uint64_t size, const std::string &version = "41",
                     const std::string &magic = "ovq", uint32_t mode = 0100644)
{
    // Mode, size, name length and inode are octal text, right-aligned with blanks, at fixed
    // offsets. The byte at 68 is the typeflag, followed by the magic at 69 and the version at 73.
    // A value longer than its slot would overwrite its neighbour.
    std::string b(512, '\0');
    auto put = [&](size_t off, const std::string &s) { b.replace(off, s.size(), s); };
    char t[32];
    snprintf(t, sizeof t, "%7o", mode);
    put(0, t);
    put(8, "000003e8");
    snprintf(t, sizeof t, "%23llo", (unsigned long long)size);
    put(24, t);
    put(48, "13700000000");
    b[68] = type;
    put(69, magic);
    put(73, version);
    // The name length counts the closing NUL: /f is written as 3.
    snprintf(t, sizeof t, "%5o", (unsigned)name.size() + 1);
    put(155, t);
    put(161, "          0");
    put(173, "                     144"); // inode 100
    put(197, "          2");
    return b + name + std::string(1, '\0');
}

TEST_F(TarHeader, OvqtarStubsAltDataAndDamage)
{
    // A stub entry of 100 bytes is handed to the entry after it.
    std::string stubname = "@ovqtar-offattrs";
    std::string s = ovqblock('0', stubname, 100, "43") + std::string(100, 's') + std::string(412, '\0') +
                    ovqblock('8', "/f", 0) + ovqblock('5', "/dir", 0) + std::string(1024, '\0');
    std::vector<fileref> alts, stubs;
    std::vector<entry> got = listing(s, streamformat::OVQTAR, &alts, &stubs);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "/f");
    // The stub is handed over whole: 512 header bytes, 17 for the name and its NUL, 100 of data
    // and 412 of padding, 1041 in total. The data therefore starts at 529.
    ASSERT_EQ(stubs[0].size(), 512u + stubname.size() + 1 + 100 + 412);
    EXPECT_EQ(contentof(stubs[0]).substr(512 + stubname.size() + 1, 100), std::string(100, 's'));
    EXPECT_EQ(alts[0].size(), 1u) << "typeflag 8: alternate-data records follow";
    EXPECT_EQ(got[1].type, 'd');
    // /dir has no stub: the one given to /f is not carried on to the next entry.
    EXPECT_EQ(stubs[1].get(), nullptr);

    // Inode and link count come from their fields when the inode is set.
    parsestream p(ustring("&-1"), streamformat::OVQTAR, 512, 0, 0, ustring());
    ASSERT_TRUE(p.setmemorysource(bytesof(ovqblock('5', "/d", 0, "41"))));
    DIRELEMp e;
    fileref alt, stub;
    ASSERT_TRUE(p.getentry(e, alt, stub));
    EXPECT_TRUE(e->isdir());
    EXPECT_EQ(e->get_inode(), 100u);
    EXPECT_EQ(e->get_links(), 2u);

    // Cut at 513 bytes, /f keeps one of its 3 name bytes; the stub promises 5000 bytes and brings
    // one; the short header has 100 of 512 bytes.
    struct kase {
        const char *what;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"bad magic", ovqblock('0', "/f", 0, "41", "xyz"),
         "<6999>Stream error: Invalid OVQTAR entry at stream offset 0 /f"},
        {"unknown typeflag", ovqblock('Q', "/f", 0), "<7321>Stream error: Invalid file type: 81 name:/f"},
        {"name past the end", ovqblock('0', "/f", 0).substr(0, 513),
         "<7410>parseheader_ovqtar: read of namesize failed"},
        {"stub data past the end", ovqblock('0', "stub", 5000) + "x",
         "<7676>parseheader_ovqtar: read of 5000 bytes"},
        {"huge attribute size", ovqblock('0', "/f", 0).replace(161, 11, "77777777777"),
         "<7675>parseheader_ovqtar: read of eattr failed"},
        {"short header", std::string(100, 'x'), "<7672>Invalid header in readandparseheader"},
    };
    for (kase &k : cases) {
        SCOPED_TRACE(k.what);
        out.lines().clear();
        // The exit code checked for bad magic must come from this case alone.
        RunStage::reset();
        parsestream q(ustring("&-1"), streamformat::OVQTAR, 512, 0, 0, ustring());
        ASSERT_TRUE(q.setmemorysource(bytesof(k.bytes)));
        for (int guard = 0; guard < 5 && q.getentry(e, alt, stub); guard++) {
        }
        EXPECT_TRUE(out.has(k.message)) << out.all();
        if (std::string(k.what) == "bad magic") {
            EXPECT_EQ(RunStage::exitcode(), 174u) << "the run records the stream fault";
        }
    }
}

TEST_F(TarHeader, FieldReadersAndClientIds)
{
    // The number text is at 24, a little-endian word at 30, abc at 34, a NUL at 37, def at 38 and
    // eight bytes at 41, 49 bytes in total. abc is a literal of its own because the hex escape
    // before it would swallow its letters as digits.
    std::string b = std::string(24, ' ') + std::string(" 0017 ") + "\x04\x03\x02\x01" + "abc" +
                    std::string(1, '\0') + "def" + "\x08\x07\x06\x05\x04\x03\x02\x01";
    fileref f = bytesof(b);
    EXPECT_EQ(tarfield::number64(f, 0, 24, 8), 0u) << "a field of spaces";
    // The same digits 0017 give 15 in base 8 and 23 in base 16, and the blanks around them are
    // skipped.
    EXPECT_EQ(tarfield::number(f, 24, 6, 8), 15u);
    EXPECT_EQ(tarfield::number(f, 24, 6, 16), 0x17u);
    EXPECT_EQ(tarfield::le32(f, 30), 0x01020304u);
    EXPECT_EQ(tarfield::text(f, 34, 3), ustring("abc"));
    // The width of 7 reaches over the NUL into def, but the text ends at the NUL.
    EXPECT_EQ(tarfield::text(f, 34, 7), ustring("abc"));
    EXPECT_EQ(tarfield::textz(f, 34), ustring("abc"));
    EXPECT_EQ(tarfield::le64(f, 41), 0x0102030405060708ull);
    // Two bytes remain, 02 and 01, and the missing six count as 0.
    EXPECT_EQ(tarfield::le64(f, (uint32_t)b.size() - 2), 0x0102u) << "a field past the end stops there";
    EXPECT_EQ(tarfield::byte(f, 10000), 0);

    // Of the 40 hex digits the first 32 make the id, in lower case, and the last 8 are dropped.
    EXPECT_EQ(uuidcvt::touuidstr(ustring("0123456789ABCDEF0123456789abcdef01234567")),
              ustring("01234567-89ab-cdef-0123-456789abcdef"));
    // 39 digits are one short, and the answer is an empty string rather than an id cut from the
    // first 32.
    EXPECT_EQ(uuidcvt::touuidstr(ustring("0123456789ABCDEF0123456789abcdef0123456")), ustring());
    // The g stands among the 8 digits that are dropped, yet the id is refused: the check covers
    // the full 40.
    EXPECT_EQ(uuidcvt::touuidstr(ustring("0123456789ABCDEF0123456789abcdef0123456g")), ustring());
    // A number fills the low half and leaves the rest zero; its digits come in upper case, unlike
    // the text form.
    EXPECT_EQ(uuidcvt::touuidstr((uint64_t)0x1234ABCD00C0FFEEull),
              ustring("00000000-0000-0000-1234-ABCD00C0FFEE"));
}

} // namespace
