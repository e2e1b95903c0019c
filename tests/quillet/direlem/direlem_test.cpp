// Directory elements: built from real entries on disk and from records,
// copied, reset, compared, given typed records and digests, and the in-place
// readers of packed records over sound and damaged bytes.
#include "quillet/base/associd.h"
#include "quillet/base/runstage.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/direlem/reparse.h"
#include "quillet/io/linuxsecurity.h"
#include "tests/support/tempdir.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Creates or empties the file and writes the whole content. A failed ASSERT leaves only this
// helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void writefile(const std::string &p, const std::string &content)
{
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
    ::close(fd);
}

// The text ends at its first NUL byte, so a name that has to contain one is built with ustring's
// form that takes a length.
upath up(const std::string &p)
{
    return upath(ustring(p.c_str()));
}

// A hash of 20 equal bytes. The same fill gives an equal hash on each call, so tests can name a
// hash by a small number and recognise its bytes in packed data.
hashcode hashof(unsigned char fill)
{
    unsigned char b[20];
    memset(b, fill, sizeof b);
    return hashcode(b);
}

// Takes source into taken and checks taken against a copy of source made
// before: the same fields, records in the same order and flat record; source
// is left without records.
void expecttakenascopied(DIRELEM &source, DIRELEM &taken)
{
    // Must come before take, which leaves source without records.
    DIRELEM copy(source);
    taken.take(source);
    EXPECT_TRUE(taken == copy);
    // Records are compared in position as well as in content, since their order decides how the
    // element is packed.
    ASSERT_EQ(taken.dirrecs()->size(), copy.dirrecs()->size());
    for (size_t i = 0; i < copy.dirrecs()->size(); i++) {
        EXPECT_EQ(taken.dirrecs()->at(i)->kind, copy.dirrecs()->at(i)->kind) << i;
        EXPECT_TRUE(taken.dirrecs()->at(i)->payload == copy.dirrecs()->at(i)->payload) << i;
    }
    fileref viacopy, viatake;
    copy.flatten(viacopy, 0);
    taken.flatten(viatake, 0);
    // The sizes must agree before memcmp, which reads viacopy.size() bytes from both buffers.
    ASSERT_EQ(viacopy.size(), viatake.size());
    EXPECT_EQ(memcmp(viacopy.data(), viatake.data(), viacopy.size()), 0);
    EXPECT_EQ(source.dirrecs()->size(), 0u);
}

// A long record: header, name, no attribute block, then the given typed
// records (kind, payload length); payload bytes are filled with the kind.
fileref longrecord(const std::string &name, const std::vector<std::pair<uint8_t, uint16_t>> &recs,
                   unsigned char hashfill = 0xAB)
{
    std::string body;
    for (auto &r : recs) {
        // Each typed record is a 2-byte payload length, a kind byte and the payload, so it takes 3
        // bytes more than its payload: {5, 40} becomes 43 bytes.
        body.append((const char *)&r.second, 2);
        body.push_back((char)r.first);
        body.append(r.second, (char)r.first);
    }
    // The header is 38 bytes and starts with the 20-byte hash. The fields set below are the total
    // length at 20, the record count at 22, a marker at 23 and the name length at 29, a single
    // byte. The rest stays zero.
    std::string h(38, '\0');
    memset(h.data(), hashfill, 20);
    // The total includes the header. For "name" with {5, 40} and {15, 12} it is 38 + 4 + 43 + 15 =
    // 100.
    uint16_t len = (uint16_t)(38 + name.size() + body.size());
    memcpy(h.data() + 20, &len, 2);
    h[22] = (char)recs.size();
    h[23] = (char)0xFE;
    h[29] = (char)name.size();
    std::string all = h + name + body;
    fileref f;
    f.create_filemem_copy(all.data(), (uint32_t)all.size());
    return f;
}

} // namespace

// A new element and a reset one are not the same: the first has kind_unix, the second kind 0. Code
// that reuses an element after reset has to set the kind again.
TEST(direlem, NewElementHasDefaultsAndResetClearsKind)
{
    DIRELEMp e(new DIRELEM);
    EXPECT_EQ(e->getkind(), DIRELEM::kind_unix);
    EXPECT_EQ(e->get_useelemloc(), 1);
    EXPECT_EQ(e->get_aclcaptured(), 1);
    EXPECT_TRUE(e->gethash().isnull());
    EXPECT_TRUE(e->getpath().isempty());
    // One call fills the hash, times, size, flags and name. The size 100 is read back both as file
    // size and as record size, and the call leaves an extended time record that reset must remove.
    e->set_fields(hashof(1), 5, 6, 7, 100, DIRELEM::attr_dir, "x");
    EXPECT_EQ(e->file_size(), 100u);
    EXPECT_EQ(e->recordsize(), 100u);
    EXPECT_TRUE(e->hasdirrec(dirrec::KIND_EXTTIME));
    e->reset(false);
    EXPECT_EQ(e->getkind(), 0);
    EXPECT_TRUE(e->gethash().isnull());
    EXPECT_FALSE(e->hasdirrec(dirrec::KIND_EXTTIME));
    EXPECT_TRUE(e->getname().empty());
}

TEST(direlem, FromDiskEntriesOfEachType)
{
    kptest::tempdir t;
    ASSERT_NO_FATAL_FAILURE(writefile(t.file("reg"), "hello"));
    ::chmod(t.file("reg").c_str(), 0444);
    ASSERT_EQ(::mkdir(t.file("dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("reg", t.file("lnk").c_str()), 0);
    ASSERT_EQ(::mkfifo(t.file("fifo").c_str(), 0600), 0);
    // The second name raises the link count of reg to 2, which is why the table expects
    // kind_unixsp for an otherwise plain file.
    ASSERT_EQ(::link(t.file("reg").c_str(), t.file("hard").c_str()), 0);

    struct row {
        const char *name;
        uint8_t attrbits; // bits of base_attr expected set among link/dir/readonly
        uint8_t kind;
        bool nodata;
        uint64_t size;
    } rows[] = {
        {"reg", DIRELEM::attr_readonly, DIRELEM::kind_unixsp, false, 5}, // two links
        {"dir", 0, DIRELEM::kind_unixsp, false, 0},                      // "." and ".." link to it
        {"lnk", DIRELEM::attr_link, DIRELEM::kind_unix, false, 3},
        {"fifo", 0, DIRELEM::kind_unixsp, true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        DIRELEMp e(new DIRELEM(up(t.file(r.name))));
        EXPECT_FALSE(e->notfound());
        EXPECT_EQ(e->getname(), ustring(r.name));
        // The directory flag is left out of the mask, because isdir() checks it separately just
        // below.
        uint8_t mask = DIRELEM::attr_link | DIRELEM::attr_readonly;
        EXPECT_EQ(e->get_flags() & mask, r.attrbits & mask);
        EXPECT_EQ(e->isdir(), std::string(r.name) == "dir");
        EXPECT_TRUE(e->get_flags() & DIRELEM::attr_block);
        EXPECT_EQ(e->getkind(), r.kind);
        EXPECT_EQ(e->nodata(), r.nodata);
        // What stat gives as the size of a directory depends on the file system, so it is not
        // compared.
        if (!e->isdir()) {
            EXPECT_EQ(e->file_size(), r.size);
        }
        struct stat st;
        ASSERT_EQ(::lstat(t.file(r.name).c_str(), &st), 0);
        // The element keeps these values in narrower fields, so the stat values are cut to 16 or
        // 32 bits before they are compared.
        EXPECT_EQ(e->get_mode(), (uint16_t)st.st_mode);
        EXPECT_EQ(e->get_uid(), st.st_uid);
        EXPECT_EQ(e->get_inode(), (uint32_t)st.st_ino);
        EXPECT_EQ(e->base_mtime(), (uint32_t)st.st_mtime);
        upath p51;
        ASSERT_TRUE(e->getpath51(p51));
        EXPECT_EQ(p51.unix_image(), ustring(t.file(r.name).c_str()));
    }
    // A FIFO of a Windows kind carries data; the FIFO bit goes only when it does not.
    DIRELEM fifo(up(t.file("fifo")));
    // Once the FIFO bit is cleared no file type is left in the mode at all.
    fifo.clear_fifo_if_nodata();
    EXPECT_EQ(fifo.get_mode() & S_IFMT, (unsigned)0);
    DIRELEM fifo4(up(t.file("fifo")));
    // The entry on disk is the same FIFO as before; the changed kind alone turns nodata() to
    // false.
    fifo4.setkind(DIRELEM::kind_winnt);
    EXPECT_FALSE(fifo4.nodata());

    // Following the link stats its target; a socket is not to be looked up.
    DIRELEM followed(up(t.file("lnk")), false, true);
    // The link itself has size 3, the length of the text "reg". Size 5 is that of the file it
    // leads to, which shows that the target was read.
    EXPECT_FALSE(followed.islink());
    EXPECT_EQ(followed.file_size(), 5u);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::string sp = t.file("sock");
    // sun_path is a short fixed array, so with a long temporary path this part is left out instead
    // of binding a cut name. Because sa is zeroed and the length is strictly smaller, the copied
    // path stays terminated.
    if (sp.size() < sizeof sa.sun_path) {
        memcpy(sa.sun_path, sp.c_str(), sp.size());
        ASSERT_EQ(::bind(sock, (struct sockaddr *)&sa, sizeof sa), 0);
        DIRELEM so(up(sp));
        EXPECT_TRUE(so.dont_stat());
        EXPECT_EQ(so.getkind(), DIRELEM::kind_unixsp);
        EXPECT_EQ(so.file_size(), 0u);
    }
    ::close(sock);

    DIRELEM missing(up(t.file("nothing")));
    EXPECT_TRUE(missing.notfound());
    // An element whose entry was not found equals nothing, itself included, so two missing entries
    // cannot be taken for the same file.
    EXPECT_FALSE(missing == missing);
}

TEST(direlem, KnowsTheBlocksOfItsLastStatUntilReset)
{
    kptest::tempdir t;
    ASSERT_NO_FATAL_FAILURE(writefile(t.file("full"), std::string(10000, 'x')));
    int fd = ::open(t.file("holes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Grows the file to 1048576 bytes without writing data. By its size that would be 2048 blocks
    // of 512 bytes, so the count has to come from st_blocks and cannot be worked out from the
    // length.
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    ::close(fd);
    for (const char *name : {"full", "holes"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(::lstat(t.file(name).c_str(), &st), 0);
        DIRELEM e(up(t.file(name)));
        EXPECT_EQ(e.get_blocks512(), (int64_t)st.st_blocks);
        DIRELEM copy(e);
        EXPECT_EQ(copy.get_blocks512(), (int64_t)st.st_blocks);
        e.reset();
        // -1 stands for unknown. It has to differ from 0, which is a real answer for a file made
        // of holes.
        EXPECT_EQ(e.get_blocks512(), -1);
    }
    EXPECT_EQ(DIRELEM().get_blocks512(), -1);
}

TEST(direlem, CapturesExtendedAttributesOfAFile)
{
    kptest::tempdir t;
    ASSERT_NO_FATAL_FAILURE(writefile(t.file("f"), "x"));
    if (::setxattr(t.file("f").c_str(), "user.tag", "v1", 2, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    DIRELEM e(up(t.file("f")));
    // The constructor has already collected the attributes; no further call is needed before they
    // are read.
    ASSERT_GT(e.securitysize(), 0u);
    fileref sec, value;
    // The captured data is one packed object, from which linuxsecurity::getxattr picks a value by
    // name.
    e.getsecurity(sec);
    ASSERT_TRUE(linuxsecurity::getxattr(sec, ustring("user.tag"), value));
    EXPECT_EQ(value.size(), 2u);

    // A static switch that takes effect while an element is built, so it is on just for the next
    // constructor.
    DIRELEM::ignoreacls = true;
    DIRELEM noacl(up(t.file("f")));
    DIRELEM::ignoreacls = false;
    EXPECT_EQ(noacl.securitysize(), 0u);
}

TEST(direlem, CopyTakesFieldsAndSharesSecurityButNotAttrkinds)
{
    DIRELEM a;
    a.set_fields(hashof(3), 1, 2, 3, 42, DIRELEM::attr_hidden, "Name.TXT");
    a.setpath(up("/x/Name.TXT"));
    a.set_unixattrs(0100640, 10, 20);
    // The inode number is wider than 32 bits, so a copy that went through the 32-bit field would
    // lose its top bit.
    a.set_inodeinfo(7, 0x100000002ull, 3);
    a.add_attrkind(95, 1);
    a.set_prevlength(9);
    a.set_prevoffset(8);
    fileref sec;
    sec.create_filemem_cstr("secbytes");
    a.setsecurity(sec);
    location loc;
    loc.abs_offset = 77;
    a.setdataloc(loc);

    DIRELEM b(a);
    // Equality holds although b lacks the previous length and the attribute kinds of a, so neither
    // is part of the comparison.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.gethash(), hashof(3));
    EXPECT_EQ(b.get_inode64(), 0x100000002ull);
    EXPECT_EQ(b.get_links(), 3u);
    EXPECT_EQ(b.get_prevoffset(), 8u);
    EXPECT_EQ(b.get_prevlength(), 0u);
    EXPECT_TRUE(b.getattrkinds().empty());
    EXPECT_TRUE(b.hasdirrec(dirrec::KIND_EXTTIME));
    fileref bs;
    b.getsecurity(bs);
    // Both elements point at the same security object. Typed records behave differently:
    // CopyOwnsItsTypedRecords expects a copy to have its own.
    EXPECT_EQ(bs.get(), sec.get());
    EXPECT_EQ(b.getdataloc()->abs_offset, 77);

    // Case of the name does not matter; every other listed field does.
    DIRELEM c(a);
    c.setname("name.txt");
    EXPECT_TRUE(a == c);
    c.set_base_mtime(4);
    EXPECT_FALSE(a == c);
    DIRELEM d(a);
    d.set_nominalsize(43);
    EXPECT_FALSE(a == d);
    DIRELEM f(a);
    // The last name stays the same and only the parent differs, so the whole path is compared.
    f.setpath(up("/y/Name.TXT"));
    EXPECT_FALSE(a == f);
}

TEST(direlem, TakeMakesWhatACopyMakesAndEmptiesTheSource)
{
    DIRELEM a;
    a.set_fields(hashof(3), 1, 2, 3, 42, 0, "n");
    a.setpath(up("/x/n"));
    a.set_inodeinfo(7, 9, 2);
    a.add_dephash(hashof(1));
    // a stays behind as a witness: source is a copy of it, and what is later done to taken must
    // not show in a.
    DIRELEM source(a), taken;
    ASSERT_NO_FATAL_FAILURE(expecttakenascopied(source, taken));
    // The taken dependency hashes grow in a payload of their own.
    EXPECT_EQ(taken.add_dephash(hashof(2)), 1u);
    // 20 bytes are one hash. Had the payload still been shared, the hash added to taken would have
    // made it 40.
    EXPECT_EQ(a.dirrecs()->find(dirrec::KIND_DEPHASH)->payload.size(), 20u);
}

TEST(direlem, SetFromRecordRefusesNamesThatLeaveTheDestination)
{
    DIRELEM::attrrecord r{};
    r.mtime = 100;
    r.hash = hashof(9);
    r.size = 12;
    r.mode = 040755;
    r.type = 2;
    r.uid = 5;

    DIRELEM good;
    // The name is taken from the last part of the path, so that path must end in something that
    // can be created inside a folder.
    ASSERT_TRUE(good.set_from_record(up("/data/sub/leaf"), r, 0));
    EXPECT_EQ(good.getname(), ustring("leaf"));
    EXPECT_EQ(good.getkind(), DIRELEM::kind_unixsp);
    EXPECT_TRUE(good.isdir());
    EXPECT_TRUE(good.get_flags() & DIRELEM::attr_block);
    EXPECT_EQ(good.get_restoremode(), 040755);
    EXPECT_EQ(good.get_uid(), 5u);
    EXPECT_EQ(good.file_size(), 12u);

    // The cases cover special last names, the root, the empty path, a step upward in the middle,
    // and a name that itself holds a slash or a NUL. The last needs the explicit length 3, as a C
    // string would end after "a".
    std::vector<upath> bad = {
        up("/data/.."),
        up("/data/."),
        up("/"),
        up(""),
        up("/data/../etc/passwd"),
        upath(up("/data"), ustring("a/b")),
        upath(up("/data"), ustring("a\0b", 3)),
    };
    for (const upath &p : bad) {
        SCOPED_TRACE(p.unix_image().c_str());
        DIRELEM e;
        EXPECT_FALSE(e.set_from_record(p, r, 0));
        // A refusal must not leave a half-filled element: path and hash are still as in a new one.
        EXPECT_TRUE(e.getpath().isempty());
        EXPECT_TRUE(e.gethash().isnull());
    }
    EXPECT_FALSE(DIRELEM::issafename(ustring("")));
    EXPECT_TRUE(DIRELEM::issafename(ustring("...")));
}

TEST(direlem, FlagsAndKindsFollowTheirRules)
{
    DIRELEM e;
    e.setkind(DIRELEM::kind_winnt);
    // The change runs one way. Taking the data away turns kind_winnt into kind_fat32, and giving
    // it back does not restore the former kind.
    e.set_nodata(true);
    EXPECT_EQ(e.getkind(), DIRELEM::kind_fat32);
    e.set_nodata(false);
    EXPECT_EQ(e.getkind(), DIRELEM::kind_fat32);

    DIRELEM w;
    w.set_dont_stat();
    w.set_islink();
    // The four bits of 0x17 become the read-only, hidden, system and directory flags, while the
    // link and no-stat flags set before must survive. 0x100 has no flag among those, yet
    // get_winattr() still returns the full 0x117.
    w.set_winattr(0x17 | 0x100);
    EXPECT_EQ(w.get_flags(), DIRELEM::attr_readonly | DIRELEM::attr_hidden | DIRELEM::attr_system |
                                 DIRELEM::attr_dir | DIRELEM::attr_link | DIRELEM::attr_dontstat);
    EXPECT_EQ(w.get_winattr(), 0x117u);
    EXPECT_TRUE(w.get_extattr2() & 0x08);

    DIRELEM u;
    // Starting from kind 0, setting Unix attributes raises the kind to kind_unix, and a device
    // number later raises it to kind_unixsp.
    u.setkind(0);
    u.set_unixattrs(0755 | S_IFDIR, 1, 2);
    EXPECT_EQ(u.getkind(), DIRELEM::kind_unix);
    u.set_isdir(true);
    EXPECT_EQ(u.protection_image(), ustring("drwxr-xr-x"));
    u.set_rdev(3);
    EXPECT_EQ(u.getkind(), DIRELEM::kind_unixsp);

    EXPECT_EQ(DIRELEM::platformfamily(2), 1);
    EXPECT_EQ(DIRELEM::platformfamily(40), 2);
    EXPECT_EQ(DIRELEM::platformfamily(9), 3);
    EXPECT_EQ(DIRELEM::platformfamily(41), 0);
    // Each character that is not allowed becomes one underscore, so the length stays 12: a_b_c
    // followed by seven underscores.
    EXPECT_EQ(DIRELEM::safename(ustring("a:b*c?\"<>|\\/")), ustring("a_b_c_______"));
    EXPECT_TRUE(DIRELEM::recentenough(0));
    EXPECT_TRUE(DIRELEM::recentenough((uint32_t)time(nullptr)));
    // 0 counts as recent, but a time 31 days back does not, so the limit lies somewhere below 31
    // days.
    EXPECT_FALSE(DIRELEM::recentenough((uint32_t)time(nullptr) - 31 * 86400));
}

TEST(direlem, TruncatedNameKeepsExtensionAndWholeCharacters)
{
    DIRELEM e;
    // 296 + 4 makes 300 bytes. Cut to 255, the name keeps 251 letters and the 4 bytes of ".txt",
    // which is why the suffix is looked for at 251.
    e.setname(ustring((std::string(296, 'a') + ".txt").c_str()));
    ustring t = e.truncatedname(255);
    EXPECT_EQ(t.length(), 255);
    EXPECT_EQ(std::string(t.c_str()).substr(251), ".txt");

    // Here the part after the dot is itself longer than the limit and cannot be kept whole, so the
    // name is simply cut at its end: 2 + 253 = 255.
    e.setname(ustring(("x." + std::string(300, 'e')).c_str()));
    EXPECT_EQ(std::string(e.truncatedname(255).c_str()), "x." + std::string(253, 'e'));

    // Two-byte characters cut at 255 bytes keep 127 whole characters.
    std::string multi;
    for (int i = 0; i < 200; i++)
        multi += "\xc3\xa9";
    e.setname(ustring(multi.c_str()));
    // length() counts bytes: 127 characters of 2 bytes are 254, and the 255th byte would be half a
    // character.
    EXPECT_EQ(e.truncatedname(255).length(), 254);
    e.setname("short");
    EXPECT_EQ(e.truncatedname(255), ustring("short"));
}

TEST(direlem, ExtTimesDropDirectoryAccessTime)
{
    DIRELEM d;
    d.set_isdir(true);
    d.set_ext_times(10, 20, 0);
    uint32_t c, a, x;
    ASSERT_TRUE(dirrec_pack::exttime_data(dirrec_pack::recordsof(&d)).get(c, a, x));
    EXPECT_EQ(c, 10u);
    EXPECT_EQ(a, 0u);
    DIRELEM::keepatime = true;
    d.set_ext_times(10, 20, 0);
    // Turned off again before the record is read. The 20 still found there shows that the switch
    // decides when the time is stored and not when it is read.
    DIRELEM::keepatime = false;
    ASSERT_TRUE(dirrec_pack::exttime_data(d.dirrecs()).get(c, a, x));
    EXPECT_EQ(a, 20u);
}

TEST(direlem, SyncDirrecsWritesMirroredFields)
{
    DIRELEM e;
    e.set_nominalsize(10);
    // Differs from the nominal size, so the 10 read back below shows which of the two sizes goes
    // into the file size record.
    e.set_recordsize(4);
    e.set_fstype(1);
    e.set_inode_low(2);
    e.set_links(3);
    location loc;
    loc.coverage_size = 5;
    e.setdataloc(loc);
    baselocation b;
    b.media = 2;
    b.metadataid = location_types::MetadataId(hashof(4));
    e.setmetadataid(b);
    e.set_useelemloc(0);

    // The readers below look at the typed records, so each value found there must have been
    // carried over from the element's fields by this call.
    e.syncdirrecs(DIRELEM::kind_unix, false);
    uint64_t size = 0;
    EXPECT_TRUE(dirrec_pack::filesize_data(e.dirrecs()).get(size));
    EXPECT_EQ(size, 10u);
    unsigned char block[16];
    ASSERT_TRUE(dirrec_pack::inode_data(e.dirrecs()).get(block));
    uint32_t words[4];
    // The block is 16 raw bytes, copied into four 32-bit words to avoid reading them through a
    // misaligned pointer. The first three are file system type, low inode word and link count.
    memcpy(words, block, 16);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 3u);
    EXPECT_EQ(dirrec_pack::flags_data(e.dirrecs()).get(), 0);
    location back;
    ASSERT_TRUE(dirrec_pack::location_data(e.dirrecs()).get(back));
    EXPECT_EQ(back.coverage_size, 5);
    baselocation mb;
    ASSERT_TRUE(dirrec_pack::metaloc_data(e.dirrecs()).get(mb));
    EXPECT_EQ(mb, b);

    // With true the hash inside the metadata location follows the element's hash.
    // HashForAMissingMetadataIdEndsTheRun shows the same call on an element that has no such
    // location.
    e.sethash(hashof(6), true);
    EXPECT_EQ(e.getmetadataid()->metadataid.tohash(), hashof(6));
    // Clearing has to remove the typed record too, otherwise the old location would still be
    // packed with the element.
    e.clearmetadataid();
    EXPECT_FALSE(e.hasdirrec(dirrec::KIND_METALOC));
    e.cleardataloc();
    EXPECT_FALSE(e.hasdirrec(dirrec::KIND_LOCATION));
    EXPECT_EQ(e.getdataloc(), nullptr);
}

// A child adds its own totals and itself. The subfolder brings 100 bytes, 2 folders and 5 files
// and counts as one more folder, giving 3; the file counts as one more, giving 6.
TEST(direlem, DirstatsAddChildren)
{
    DIRELEM parent, subdir, file;
    parent.set_isdir(true);
    subdir.set_isdir(true);
    subdir.setdirstats(100, 2, 5);
    parent.add_dirstats(subdir);
    parent.add_dirstats(file);
    uint64_t s, d, f;
    ASSERT_TRUE(parent.getdirstats(s, d, f));
    EXPECT_EQ(s, 100u);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(f, 6u);
}

TEST(direlem, IndexHashCoversOwnerOnlyWhenAsked)
{
    DIRELEM e;
    e.set_fields(hashof(1), 0, 0, 1000, 50, 0, "f");
    e.setpath(up("a/f"));
    e.set_unixattrs(0644, 1, 2);
    hashcode h1, h2, n1, n2;
    e.indexhash(ustring("/p"), h1);
    e.indexhash_nouid(ustring("/p"), n1);
    EXPECT_NE(h1, n1);
    // Only the permissions change, the owner stays the same. The full digest still moves, so it
    // covers the mode as well, while the one without owner does not notice.
    e.set_unixattrs(0600, 1, 2);
    e.indexhash(ustring("/p"), h2);
    e.indexhash_nouid(ustring("/p"), n2);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(n1, n2);

    // The digest is over mtime, size, attr and the joined path text.
    std::string buf;
    // The types matter, because the digest runs over raw bytes: 4 for the time, 8 for the size, 1
    // for the attributes and 6 for "/p/a/f", 19 in all with no separators between them.
    uint32_t mt = 1000;
    uint64_t sz = 50;
    uint8_t at = 0;
    buf.append((const char *)&mt, 4);
    buf.append((const char *)&sz, 8);
    buf.append((const char *)&at, 1);
    buf += "/p/a/f";
    EXPECT_EQ(n1, lowhash_digest(buf.data(), (uint32_t)buf.size()));
}

TEST(direlem, IndexHashCoversInodeOnlyWhenAsked)
{
    DIRELEM e;
    e.set_fields(hashof(1), 0, 0, 1000, 50, 0, "f");
    e.setpath(up("a/f"));
    e.set_inode64(7);
    hashcode plain7, id7, plain8, id8;
    e.indexhash_nouid(ustring(), plain7);
    // The flag belongs to this one element and is read when a digest is made, so the same element
    // gives both kinds of digest within this test.
    e.compareid = 1;
    e.indexhash_nouid(ustring(), id7);
    e.set_inode64(8);
    e.indexhash_nouid(ustring(), id8);
    e.compareid = 0;
    e.indexhash_nouid(ustring(), plain8);
    // The inode number was 7 for the first digest and 8 for the second, yet both agree as long as
    // the flag is off.
    EXPECT_EQ(plain7, plain8);
    EXPECT_NE(plain7, id7);
    EXPECT_NE(id7, id8);
    // A copy keeps the flag; a reset element drops it.
    e.compareid = 1;
    DIRELEM copy(e);
    EXPECT_EQ(copy.compareid, 1);
    e.reset();
    EXPECT_EQ(e.compareid, 0);
}

TEST(direlem, DependentHashesInElementAndPackedRecord)
{
    DIRELEM e;
    e.set_ext_times(1, 2, 3);
    EXPECT_EQ(e.add_dephash(hashof(1)), 0u);
    EXPECT_EQ(e.add_dephash(hashof(2)), 1u);
    // The extended time record was added first, but the dependency hashes stand at index 0: they
    // go to the front of the list.
    ASSERT_EQ(e.dirrecs()->at(0)->kind, dirrec::KIND_DEPHASH);
    // The second hash was appended to the first one's record, 2 * 20 bytes, and add_dephash
    // returned its index.
    EXPECT_EQ(e.dirrecs()->at(0)->payload.size(), 40u);
    e.cleardephashes();
    EXPECT_FALSE(e.hasdirrec(dirrec::KIND_DEPHASH));

    fileref rec = longrecord("name", {{5, 40}, {15, 12}});
    EXPECT_EQ(DIRELEM::packed_length(rec, 0), (int64_t)rec.size());
    // The typed records begin right after header and name: 38 + 4 = 42.
    EXPECT_EQ(DIRELEM::packed_firstrec(rec, 0), 42);
    EXPECT_EQ(DIRELEM::packed_dephashcount(rec, 0), 2u);
    uint32_t count = 0;
    EXPECT_EQ(DIRELEM::packed_length_count(rec, 0, count), (int64_t)rec.size());
    // The element's own hash is counted along with the two dependencies, matching the indexes 0 to
    // 2 that get_hash_off accepts.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(DIRELEM::get_hash_off(rec, 0, 0), 0);
    // Index 0 is the hash at the start of the header. The first dependency follows the 3-byte
    // record head, 42 + 3 = 45, and the next lies 20 bytes on, at 65.
    EXPECT_EQ(DIRELEM::get_hash_off(rec, 0, 1), 45);
    EXPECT_EQ(DIRELEM::get_hash_off(rec, 0, 2), 65);
    EXPECT_EQ(DIRELEM::get_hash_off(rec, 0, 3), -1);
    EXPECT_EQ(DIRELEM::get_hash_off(rec, 0, -1), -1);
    ASSERT_NE(DIRELEM::hash_at(rec, 0, 1), nullptr);
    EXPECT_EQ(DIRELEM::hash_at(rec, 0, 1)[0], 5);
    // The key is made of hash bytes. They are all 0xAB here, so the expected value does not depend
    // on byte order.
    EXPECT_EQ(DIRELEM::record_key(rec, 0), 0xABABABABu);

    fileref other = longrecord("n", {{15, 12}});
    EXPECT_EQ(DIRELEM::get_hash_off(other, 0, 1), -1);
    EXPECT_EQ(DIRELEM::hash_at(other, 0, 1), nullptr);
    EXPECT_EQ(DIRELEM::packed_dephashcount(other, 0), 0u);

    // A null hash keys by the CRC-32 of header and name.
    fileref nullrec = longrecord("k", {}, 0);
    uint32_t k1 = DIRELEM::record_key(nullrec, 0);
    fileref nullrec2 = longrecord("j", {}, 0);
    // Both records have a zero hash and differ in the name alone, so the key has to take the name
    // in.
    EXPECT_NE(k1, DIRELEM::record_key(nullrec2, 0));

    ASSERT_TRUE(DIRELEM::patch_internal(rec, 0));
    ASSERT_TRUE(DIRELEM::patch_marker(rec, 0));
    EXPECT_EQ(rec.dataptr(28)[0] & 0x20, 0x20);
    // longrecord wrote 0xFE at this offset, so the marker was changed in place.
    EXPECT_EQ(rec.dataptr(23)[0], 0xFF);
    EXPECT_EQ(DIRELEM::patch_size(rec, 0, 1000, false), 1000);
}

TEST(direlem, DamagedPackedRecordsAreNeverReadPastTheirEnd)
{
    fileref whole = longrecord("name", {{5, 40}});
    // Every prefix of the record: no reader may touch bytes beyond it.
    for (uint32_t n = 0; n < whole.size(); n++) {
        SCOPED_TRACE(n);
        fileref cut;
        // The buffer holds exactly n bytes, so a read past the cut is a read past the buffer.
        cut.create_filemem_copy(whole.data(), n);
        uint32_t count;
        // Its result does not matter, nor does that of record_key and patch_size below. They are
        // called so that a memory checker can see whether they stay inside the cut data.
        DIRELEM::packed_length_count(cut, 0, count);
        // The last hash begins at 38 + 4 + 3 + 20 = 65 and ends at 85, the full length of the
        // record, so no shorter prefix can hold it.
        EXPECT_EQ(DIRELEM::hash_at(cut, 0, 2), nullptr);
        EXPECT_EQ(DIRELEM::packed_length(cut, 0), -1);
        // Allows -1 or an offset inside the data. For n = 0 that leaves only a negative result.
        EXPECT_LT(DIRELEM::packed_firstrec(cut, 0), (int64_t)n);
        DIRELEM::record_key(cut, 0);
        DIRELEM::patch_size(cut, 0, 1, false);
    }
    // A sound short record with the 64-bit size and a 12-byte attribute block.
    std::string sr(30, '\0');
    memset(sr.data() + 24, 0xFF, 4);
    sr[28] = (char)0x80;
    sr[29] = 1;
    // After the 30-byte header come an 8-byte size, a 1-byte name, a 2-byte block head whose
    // second byte is the length 12, and the block: 30 + 8 + 1 + 2 + 12 = 53, the length expected
    // below.
    sr += std::string(8, '\0') + "n" + "\x01\x0c" + std::string(12, 'u');
    fileref sound;
    sound.create_filemem_copy(sr.data(), (uint32_t)sr.size());
    EXPECT_EQ(DIRELEM::packed_length(sound, 0), 53);
    EXPECT_EQ(DIRELEM::packed_firstrec(sound, 0), -1);
    EXPECT_EQ(DIRELEM::patch_size(sound, 0, 7, false), 7);

    // A short record whose attribute block claims more than is there.
    std::string s(30, '\0');
    s[28] = (char)0x80;
    s[29] = 1;
    s += "n";
    s += "\x01\xff\xff\xff\xff\x7f";
    fileref shortrec;
    shortrec.create_filemem_copy(s.data(), (uint32_t)s.size());
    EXPECT_EQ(DIRELEM::packed_length(shortrec, 0), -1);

    // Extra metadata whose length reaches past the data is refused.
    std::string m("\xff\xff\x00\x00\x07xyz", 8);
    fileref meta;
    meta.create_filemem_copy(m.data(), (uint32_t)m.size());
    uint32_t off = 0;
    uint8_t kind;
    fileref res;
    EXPECT_FALSE(DIRELEM::extract_extrametadata(meta, off, kind, res));
    std::string ok("\x03\x00\x00\x00\x07xyz", 8);
    meta.create_filemem_copy(ok.data(), (uint32_t)ok.size());
    // off is still 0 after the refusal, so a failed call must not move it. Success moves it past
    // the whole item, 4 + 1 + 3 = 8, and the next call finds nothing left.
    ASSERT_TRUE(DIRELEM::extract_extrametadata(meta, off, kind, res));
    EXPECT_EQ(kind, 7);
    EXPECT_EQ(off, 8u);
    EXPECT_FALSE(DIRELEM::extract_extrametadata(meta, off, kind, res));
}

TEST(direlem, LocatesSecurityStreamAmongBackupStreams)
{
    std::string m;
    // Appends a 20-byte stream header: id, attributes, a 64-bit data size and the size of the
    // name. Name and data follow it.
    auto header = [&](uint32_t id, uint64_t size, uint32_t namesize) {
        m.append((const char *)&id, 4);
        uint32_t attrs = 0;
        m.append((const char *)&attrs, 4);
        m.append((const char *)&size, 8);
        m.append((const char *)&namesize, 4);
    };
    // A stream to be passed over: to reach the next header the reader has to skip the name as well
    // as the data, 20 + 2 + 3 = 25 bytes.
    header(4, 3, 2);
    m += "nm";
    m += "abc";
    header(3, 5, 0);
    m += "ACLxx";
    fileref f;
    f.create_filemem_copy(m.data(), (uint32_t)m.size());
    DIRELEM e;
    ASSERT_TRUE(e.locate_security_object(f));
    EXPECT_EQ(e.securitysize(), 5u);

    // Keeps just that first stream. It is complete, but no security stream follows, so the search
    // has to fail.
    std::string bad = m.substr(0, 20 + 5);
    f.create_filemem_copy(bad.data(), (uint32_t)bad.size());
    DIRELEM e2;
    EXPECT_FALSE(e2.locate_security_object(f));
}

TEST(direlem, HandlesSharedAcrossThreadsKeepTheCount)
{
    DIRELEM *a = new DIRELEM;
    DIRELEM *b = new DIRELEM;
    // These two handles hold both elements for the whole test, so the counts cannot fall to zero
    // while the threads change them.
    DIRELEMp keepa(a), keepb(b);
    DIRELEMp x(a), y(b);
    auto work = [](DIRELEMp &dst, DIRELEMp &src) {
        for (int i = 0; i < 20000; i++) {
            DIRELEMp tmp(src);
            dst = tmp;
        }
    };
    // The threads work crosswise: one moves x from a to b while the other moves y from b to a, so
    // both counts are changed from two threads. std::ref is needed because std::thread would
    // otherwise copy the handles.
    std::thread t1(work, std::ref(x), std::ref(keepb));
    std::thread t2(work, std::ref(y), std::ref(keepa));
    t1.join();
    t2.join();
    EXPECT_EQ(x.get(), b);
    EXPECT_EQ(y.get(), a);
    // One handle from the keepers and one from x or y. A lost update would leave another number,
    // or would have freed the element too early.
    EXPECT_EQ(a->getrefcount(), 2);
    EXPECT_EQ(b->getrefcount(), 2);
}

TEST(direlem, FileSystemTypeChoosesAttributeNames)
{
    kptest::tempdir t;
    struct stat st;
    ASSERT_EQ(::stat(t.path().c_str(), &st), 0);
    EXPECT_FALSE(DIRELEM::fstypename((uint32_t)st.st_dev).empty());
    EXPECT_TRUE(DIRELEM::fstypename(0xFFFFFFF0u).empty());
    fileref cifs = DIRELEM::xattrlist(ustring("cifs"));
    // The names are separated by NUL bytes and the last one is terminated too. sizeof of the
    // literal counts those bytes, while strlen would stop at the first.
    ASSERT_EQ(cifs.size(), sizeof("system.cifs_ntsd\0user.cifs.dosattrib\0user.cifs.creationtime"));
    EXPECT_EQ(cifs.data()[cifs.size() - 1], 0);
    EXPECT_EQ(DIRELEM::xattrlist(ustring("nfs4")).size(), sizeof("system.nfs4_acl"));
    EXPECT_EQ(DIRELEM::xattrlist(ustring("nfs3")).size(), 0u);
}

TEST(direlem, CopyOwnsItsTypedRecords)
{
    DIRELEM a;
    a.set_ext_times(1, 2, 3);
    a.add_dephash(hashof(1));
    a.setrecord12("original");
    a.setdirstats(1, 2, 3);

    DIRELEM b(a);
    DIRELEM c;
    c = a;
    ASSERT_EQ(b.dirrecs()->size(), a.dirrecs()->size());
    for (size_t i = 0; i < a.dirrecs()->size(); i++) {
        EXPECT_EQ(b.dirrecs()->at(i)->kind, a.dirrecs()->at(i)->kind);
        // The records must be different objects with equal contents; a shared one would let a
        // change to the copy reach the original.
        EXPECT_NE(b.dirrecs()->at(i).get(), a.dirrecs()->at(i).get());
        EXPECT_TRUE(b.dirrecs()->at(i)->getdata() == a.dirrecs()->at(i)->getdata());
    }
    // The copied record must keep its derived type, not just the kind and payload of the base.
    EXPECT_NE(dynamic_cast<dephash_dirrec *>(b.dirrecs()->at(0).get()), nullptr);

    // Changes through the copies, each through a different route.
    b.set_ext_times(7, 8, 9);
    // a, b and c start with equal hash lists. b and c each append a different hash, so a payload
    // shared between any two would show up in the counts or in the third entry below.
    b.add_dephash(hashof(2));
    c.setrecord12("changed");
    c.setdirstats(4, 5, 6);
    c.add_dephash(hashof(3));

    uint32_t ct = 0, at = 0, third = 0;
    ASSERT_TRUE(a.get_ext_times32(ct, at, third));
    EXPECT_EQ(ct, 1u);
    ustring text;
    a.getrecord12(text);
    EXPECT_STREQ(text.c_str(), "original");
    uint64_t s = 0, d = 0, n = 0;
    a.getdirstats(s, d, n);
    EXPECT_EQ(s, 1u);
    std::vector<hashcode> hashes;
    dirrec_pack::dephash_data(&a).elem(hashes);
    EXPECT_EQ(hashes.size(), 2u); // its own hash and the first dependency only
    dirrec_pack::dephash_data(&b).elem(hashes);
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(hashes[2], hashof(2));
    dirrec_pack::dephash_data(&c).elem(hashes);
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(hashes[2], hashof(3));
}

TEST(direlem, DependencyHashListStartsWithTheElementsOwnHash)
{
    // Filled beforehand to show that the reader clears the list before it adds to it, even when
    // there is no element.
    std::vector<hashcode> hashes{hashof(9), hashof(9)};
    dirrec_pack::dephash_data(nullptr).elem(hashes);
    EXPECT_TRUE(hashes.empty());

    DIRELEM e;
    e.sethash(hashof(7));
    e.setname("deps");
    dirrec_pack::dephash_data(&e).elem(hashes);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], hashof(7));

    e.add_dephash(hashof(1));
    e.add_dephash(hashof(2));
    dirrec_pack::dephash_data(&e).elem(hashes);
    EXPECT_EQ(hashes, (std::vector<hashcode>{hashof(7), hashof(1), hashof(2)}));

    // Read back from a packed record, the payload is a slice of the record.
    fileref out;
    out.create_filelist(0);
    e.dolayout(out, false);
    DIRELEM back;
    // initialize takes the position by reference and starts reading at the beginning of the packed
    // data.
    uint64_t pos = 0;
    ASSERT_TRUE(back.initialize(out, pos, upath(), false));
    dirrec_pack::dephash_data(&back).elem(hashes);
    EXPECT_EQ(hashes, (std::vector<hashcode>{hashof(7), hashof(1), hashof(2)}));
    std::vector<hashcode> viarecord;
    // The second way to read the list must give the same result, with the element's own hash
    // first.
    dephash_dirrec::elem(back, viarecord);
    EXPECT_EQ(viarecord, hashes);

    // A trailing piece shorter than a hash is not an entry.
    DIRELEM odd;
    odd.sethash(hashof(4));
    dirrecref r = dirrec::create(dirrec::KIND_DEPHASH);
    // 45 = 2 * 20 + 5: two whole hashes and 5 bytes left over, which are dropped. The two hashes
    // are equal and both are kept.
    unsigned char bytes[45];
    memset(bytes, 5, sizeof bytes);
    fileref p;
    p.create_filemem_copy(bytes, sizeof bytes);
    r->setdata(p);
    odd.dirrecs()->add(r);
    dirrec_pack::dephash_data(&odd).elem(hashes);
    EXPECT_EQ(hashes, (std::vector<hashcode>{hashof(4), hashof(5), hashof(5)}));
}

namespace
{

TEST(direlem, StatLearnsOwnerNamesAndRestoreModeFollowsTheAccessAcl)
{
    kptest::tempdir t;
    ASSERT_NO_FATAL_FAILURE(writefile(t.file("f"), "x"));
    ::chmod(t.file("f").c_str(), 0640);
    // Both tables are shared by the whole process. They are emptied first so that the counts below
    // come from this one element.
    userid::instance()->clear();
    groupid::instance()->clear();
    DIRELEM e(up(t.file("f")));
    EXPECT_EQ(userid::instance()->count(), 1);
    EXPECT_EQ(groupid::instance()->count(), 1);
    EXPECT_EQ(e.get_restoremode() & 0777, 0640);

    // An access ACL whose mask narrows the group gives the mode to restore.
    acl_t acl = acl_from_text("u::rw-,g::rwx,m::r--,o::---,u:0:rwx");
    ASSERT_NE(acl, nullptr);
    // The list is stored in its external form, whose length acl_size gives; the buffer must have
    // that size before acl_copy_ext fills it.
    std::vector<char> ext(acl_size(acl));
    ASSERT_GE(acl_copy_ext(ext.data(), acl, ext.size()), 0);
    acl_free(acl);
    fileref object;
    object.create_filelist(0);
    seclist list(object);
    list.add(LINUX_SEC_MAGIC_ACL, ustring("acl_access"), ext.data(), (uint32_t)ext.size());
    EXPECT_EQ(linuxsecurity::restoremode(object, 0100777), 0100640u);
    // Without security data the mode passes through unchanged.
    EXPECT_EQ(linuxsecurity::restoremode(fileref(), 0100755), 0100755u);
}

TEST(direlem, HashForAMissingMetadataIdEndsTheRun)
{
    kptest::tempdir t;
    ASSERT_NO_FATAL_FAILURE(writefile(t.file("f"), "x"));
    DIRELEM e(up(t.file("f")));
    // The exit code is kept for the whole process, so it is cleared before the call and again at
    // the end, or later tests would see 171.
    RunStage::reset();
    e.sethash(hashof(3), true);
    // The hash is still set although the call reports an error through the exit code.
    EXPECT_EQ(e.gethash(), hashof(3));
    EXPECT_EQ(RunStage::exitcode(), 171u);
    RunStage::reset();
}

TEST(DirelemDefaultsTest, NewElementStartsWithItsDefaultsAndResetDiffers)
{
    DIRELEM e;
    EXPECT_TRUE(e.gethash().isnull());
    EXPECT_EQ(e.getkind(), DIRELEM::kind_unix);
    EXPECT_EQ(e.get_useelemloc(), 1);
    EXPECT_EQ(e.get_aclcaptured(), 1);
    e.reset();
    EXPECT_EQ(e.getkind(), DIRELEM::kind_none); // reset clears what a new element has as 1
}

} // namespace

TEST(direlem, RecordPathsAreTheParentsTextFollowedByTheName)
{
    struct pathcase {
        std::string parent, name; // parent "" is the empty path
        bool full;
    };
    // The names include "..", "/" and one with a space, so the name is appended as plain text and
    // not interpreted. With full set, the parent is already the whole path.
    const pathcase cases[] = {
        {"", "n", false},       {"", "..", false},   {"", "/", false},      {"", "a b", false},
        {"/top/d", "n", false}, {"rel", "n", false}, {"/top/d", "n", true},
    };
    for (const pathcase &c : cases) {
        DIRELEM e;
        e.setname(ustring(c.name.c_str()));
        upath parent = c.parent.empty() ? upath() : up(c.parent);
        upath got = e.calculate_file_path(parent, c.full);
        // The expected path is parsed from the joined text: an empty parent with "n" gives "/n",
        // and "/top/d" with "n" gives "/top/d/n".
        upath want = c.full
                         ? parent
                         : upath(ustring((parent.unix_image().c_str() + std::string("/") + c.name).c_str()));
        EXPECT_EQ(got.unix_image(), want.unix_image()) << c.parent << " " << c.name;
        // The implementation pointer is used right below, so a null one has to end the test here.
        ASSERT_NE(got.getimpl(), nullptr);
        EXPECT_EQ(got.getimpl()->attributes(), want.getimpl()->attributes()) << c.parent << " " << c.name;
        EXPECT_EQ(got.numelems(), want.numelems()) << c.parent << " " << c.name;
    }
}

TEST(direlem, TakeOfRecordsOutOfTheirAddingOrderMakesWhatACopyMakes)
{
    // Two dependency-hash lists, the second added in front of the first:
    // adding them again one by one turns the order round, and take must
    // give what a copy gives.
    DIRELEM a;
    a.set_fields(hashof(3), 1, 2, 3, 42, 0, "n");
    a.setpath(up("/x/n"));
    a.set_inodeinfo(7, 9, 2);
    for (unsigned char fill : {1, 2}) {
        dirrecref d = dirrec::create(dirrec::KIND_DEPHASH);
        fileref h;
        // One hash per record, unlike add_dephash, which gathers them in a single record.
        h.create_filemem_copy(hashof(fill).bytes, hashcode::length);
        d->setdata(h);
        a.dirrecs()->add(d);
    }
    DIRELEM source(a), taken;
    ASSERT_NO_FATAL_FAILURE(expecttakenascopied(source, taken));
    EXPECT_STREQ(taken.getpath().unix_image().c_str(), "/x/n");
}

namespace
{

// An element read back from its own packed record.
void packedcopy(DIRELEM &e, DIRELEM &back)
{
    // The output starts empty and dolayout appends the record. Reading it back shows what survives
    // packing and not merely what the element holds in memory.
    fileref out;
    out.create_filelist(0);
    e.dolayout(out, false);
    uint64_t pos = 0;
    ASSERT_TRUE(back.initialize(out, pos, upath(), false));
}

} // namespace

// A link's kind comes from its reparse record, so the file cycle keeps the
// target it was given; without a record the element has none (3).
TEST(direlem, the_reparse_kind_is_the_one_its_record_holds)
{
    DIRELEM none, link, older;
    none.setname(ustring("n"));
    EXPECT_EQ(none.reparsetype(), 3);
    link.setname(ustring("l"));
    ASSERT_TRUE(ReparsePoints::SaveReparsePointDataToDirelem(link, upath(ustring("../t")), 5, 0));
    DIRELEM back;
    ASSERT_NO_FATAL_FAILURE(packedcopy(link, back));
    // back knows nothing but the packed bytes, so the 5 must have travelled in the record.
    EXPECT_EQ(back.reparsetype(), 5);
    upath target;
    uint32_t type = 0;
    ASSERT_TRUE(ReparsePoints::GetReparsePointDataFromDirelem(back, target, type, nullptr));
    EXPECT_STREQ(target.unix_image().c_str(), "../t");
    // The older form: a u32 type, then the text.
    unsigned char rec18[6] = {1, 0, 0, 0, 'x', 'y'};
    fileref p;
    p.create_filemem_copy(rec18, sizeof rec18);
    ASSERT_TRUE(dirrec_pack::packbase(older.dirrecs(), dirrec::KIND_REPARSE).set(p));
    EXPECT_EQ(older.reparsetype(), 1);
}

// The data extents of a sparse file travel in the element's packed record,
// and a map that would put data outside the file or out of order is refused.
TEST(direlem, data_extents_round_trip_and_bad_maps_are_refused)
{
    DIRELEM e;
    e.setname(ustring("sparse"));
    dataextents map, got;
    map.set_filesize(1 << 20);
    map.enter((int64_t)0, (int64_t)4096);
    map.enter((int64_t)65536, (int64_t)100);
    ASSERT_TRUE(e.set_dataextents(map));
    DIRELEM back;
    ASSERT_NO_FATAL_FAILURE(packedcopy(e, back));
    ASSERT_TRUE(back.get_dataextents(got));
    EXPECT_TRUE(got == map);
    EXPECT_EQ(got.get_filesize(), 1 << 20);
    // got still holds the map read before. A failed read must empty it, so that a caller does not
    // go on with old extents.
    EXPECT_FALSE(DIRELEM().get_dataextents(got));
    EXPECT_EQ(got.count(), 0u);
    EXPECT_FALSE(e.set_dataextents(dataextents())) << "an empty map stores nothing";

    // Each row breaks one rule. In "past the end", 995 + 10 = 1005 exceeds the file size of 1000.
    // In "huge length", 10 + INT64_MAX does not fit in 64 signed bits, so the check cannot rely on
    // that sum.
    struct {
        const char *name;
        int64_t filesize;
        std::vector<std::pair<int64_t, int64_t>> extents;
    } bad[] = {
        {"out of order", 1 << 20, {{65536, 10}, {0, 10}}},
        {"overlapping", 1 << 20, {{0, 100}, {50, 10}}},
        {"past the end", 1000, {{0, 10}, {995, 10}}},
        {"negative length", 1000, {{0, -5}}},
        {"negative file size", -1, {{0, 0}}},
        {"huge length", 1000, {{10, INT64_MAX}}},
    };
    for (auto &k : bad) {
        SCOPED_TRACE(k.name);
        dataextents m;
        m.set_filesize(k.filesize);
        for (auto &x : k.extents)
            m.enter(x.first, x.second);
        DIRELEM d;
        // Storing such a map succeeds; it is refused on reading, which is where data from a packed
        // record arrives.
        ASSERT_TRUE(d.set_dataextents(m));
        EXPECT_FALSE(d.get_dataextents(got));
        EXPECT_EQ(got.count(), 0u);
    }
    // A record cut inside its header is no map either.
    DIRELEM cut;
    fileref part;
    part.create_filemem_copy("\x54\x04\xb4\x29", 4);
    ASSERT_TRUE(dirrec_pack::packbase(cut.dirrecs(), dirrec::KIND_DATAEXTENTS).set(part));
    EXPECT_FALSE(cut.get_dataextents(got));
}

// A hard-linked file's inode number is kept whole, so that a restore does
// not join two files whose numbers share their low 32 bits; a device keeps
// its device number.
TEST(direlem, a_wide_inode_number_is_kept_whole_and_a_device_keeps_its_number)
{
    struct stat st = {};
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 2;
    // This number needs 33 bits. Cut to 32 it would be 0x23456789 and could meet another file's
    // number.
    st.st_ino = 0x123456789ull;
    st.st_dev = 42;
    DIRELEM file;
    file.setpath(upath(ustring("/x/f")));
    // Fills the element from a hand-made stat, so the test needs neither such a wide inode number
    // on disk nor the right to make a device.
    ASSERT_TRUE(file.initialize_stat(st, true));
    DIRELEM back;
    ASSERT_NO_FATAL_FAILURE(packedcopy(file, back));
    EXPECT_EQ(back.effective_inode(), 0x123456789ull);
    EXPECT_EQ(back.get_links(), 2u);
    EXPECT_EQ(back.get_fstype(), 42u);

    // The struct is reused, so the link count goes back to 1 and the type changes; inode and
    // device stay as they were.
    st.st_mode = S_IFCHR | 0600;
    st.st_nlink = 1;
    st.st_rdev = makedev(1, 3);
    DIRELEM dev;
    dev.setpath(upath(ustring("/x/d")));
    ASSERT_TRUE(dev.initialize_stat(st, true));
    DIRELEM devback;
    ASSERT_NO_FATAL_FAILURE(packedcopy(dev, devback));
    EXPECT_EQ(devback.get_rdev(), (uint32_t)makedev(1, 3));
    EXPECT_TRUE(devback.is_special_nonlink());
    EXPECT_EQ(devback.file_size(), 0u);
}
