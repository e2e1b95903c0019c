// Restoring elements into a private folder: entries of each type come back with
// their mode and times, planted links are never followed, an existing file is
// kept, the extended time records convert between their 32- and 64-bit forms,
// and the file cache's equality sees what changed.
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

// The text goes in as a C string, so a path ends at its first NUL byte.
upath up(const std::string &p)
{
    return upath(ustring(p.c_str()));
}

// Gives an entry whole-second times, so that later comparisons of st_mtime are exact. A failed
// ASSERT here returns from this helper alone, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void settimes(const std::string &p, time_t atime, time_t mtime)
{
    // utimensat fixes the order of the pair: access time first, then modification time.
    struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Uses lstat, so a symbolic link is reported as a link and not as its target. ASSERT cannot be
// used in a function that returns a value; when lstat fails the zeroed struct comes back, and its
// mode matches no file type, so the caller's type checks fail too.
struct stat lstatof(const std::string &p)
{
    struct stat st {
    };
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// The element of src, pointed at the same name under dst.
DIRELEMp moved(const std::string &src, const std::string &dst)
{
    // The constructor reads the entry at src, so mode, owner and times are those of src. The path
    // may be changed only after that, or there would be nothing to read.
    DIRELEMp e(new DIRELEM(up(src)));
    e->setpath(up(dst));
    return e;
}

// What the 64-bit time form holds at Unix time 0. A Unix second s becomes s * 10000000 +
// ticks1970, so one second is ten million units.
const uint64_t ticks1970 = 116444736000000000ULL;

} // namespace

TEST(direlem_restore, entries_of_each_type_come_back_with_mode_and_times)
{
    kptest::tempdir src, dst;
    int fd = ::open(src.file("f").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // chmod sets the mode exactly, while the mode handed to open is first cut by the process
    // umask.
    ASSERT_EQ(::chmod(src.file("f").c_str(), 0640), 0);
    // Access and modification times differ, so a restore that swapped them would fail the st_mtime
    // check below.
    ASSERT_NO_FATAL_FAILURE(settimes(src.file("f"), 1500000000, 1400000000));
    // mkdir and mkfifo do apply the umask. The usual 022 clears group and other write, which
    // neither 0750 nor 0604 contains, so both modes arrive whole.
    ASSERT_EQ(::mkdir(src.file("d").c_str(), 0750), 0);
    ASSERT_NO_FATAL_FAILURE(settimes(src.file("d"), 1300000000, 1300000000));
    ASSERT_EQ(::mkfifo(src.file("p").c_str(), 0604), 0);
    ASSERT_NO_FATAL_FAILURE(settimes(src.file("p"), 1200000000, 1200000000));
    // The target is relative and resolves in the folder that holds the link: src/l leads to src/f,
    // and the link made in dst below leads to dst/f.
    ASSERT_EQ(::symlink("f", src.file("l").c_str()), 0);

    bool removed, wasopen, existed;
    DIRELEMp f = moved(src.file("f"), dst.file("f"));
    // As the calls in these tests show, the first flag asks for the attributes to be applied, the
    // second stands for standard output, and the third is ignore_existing. The last three
    // arguments are results, so they need no value beforehand.
    ASSERT_TRUE(f->createforrestore(true, false, false, false, removed, wasopen, existed));
    EXPECT_FALSE(existed);
    struct stat st = lstatof(dst.file("f"));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1400000000);
    // The source was made by this process, so its owner is the effective user and the check holds
    // with or without root.
    EXPECT_EQ(st.st_uid, ::geteuid());

    DIRELEMp d = moved(src.file("d"), dst.file("d"));
    ASSERT_TRUE(d->createforrestore(true, false, false, false, removed, wasopen, existed));
    st = lstatof(dst.file("d"));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1300000000);

    // A FIFO is made by the attribute step itself.
    DIRELEMp p = moved(src.file("p"), dst.file("p"));
    ASSERT_TRUE(p->set_file_attributes(true));
    st = lstatof(dst.file("p"));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtime, 1200000000);

    // A link keeps its own times and mode; only its owner is set, on the link.
    DIRELEMp l = moved(src.file("l"), dst.file("l"));
    // The link is put in place by the test, because the attribute step is here given a link that
    // exists already. It leads to dst/f, restored above, so a step that followed it would show up
    // in the mode or time of that file.
    ASSERT_EQ(::symlink("f", dst.file("l").c_str()), 0);
    ASSERT_TRUE(l->set_file_attributes(true));
    EXPECT_TRUE(S_ISLNK(lstatof(dst.file("l")).st_mode));
    EXPECT_EQ(lstatof(dst.file("f")).st_mode & 07777, 0640u);
    EXPECT_EQ(lstatof(dst.file("f")).st_mtime, 1400000000);

    // Nothing touches the disk for standard output.
    DIRELEMp g = moved(src.file("f"), dst.file("g"));
    // With the second flag set the call still reports success, so the check that dst/g does not
    // exist is what shows that no file was made.
    EXPECT_TRUE(g->createforrestore(true, true, false, false, removed, wasopen, existed));
    EXPECT_NE(::access(dst.file("g").c_str(), F_OK), 0);
}

TEST(direlem_restore, owner_is_restored_as_root)
{
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    kptest::tempdir t;
    // This element is not read from disk, so name, path, mode, owner and time all have to be given
    // by hand.
    DIRELEMp e(new DIRELEM);
    e->setname(ustring("o"));
    e->setpath(up(t.file("o")));
    // The mode carries the file type bits along with the permissions. User and group numbers
    // differ, so an exchange of the two would be seen.
    e->set_unixattrs(S_IFREG | 0600, 1234, 4321);
    e->set_base_mtime(1000000000);
    bool removed, wasopen, existed;
    ASSERT_TRUE(e->createforrestore(true, false, false, false, removed, wasopen, existed));
    struct stat st = lstatof(t.file("o"));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
}

// A second folder plays the outside world. Links leading there wait at the destination names, and
// after each step the target is checked for changes of mode, time or size.
TEST(direlem_restore, planted_links_are_never_followed)
{
    kptest::tempdir dst, outside;
    int fd = ::open(outside.file("secret").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
    ASSERT_EQ(::symlink(outside.file("secret").c_str(), dst.file("f").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), dst.file("d").c_str()), 0);

    DIRELEMp f(new DIRELEM);
    f->setname(ustring("f"));
    f->setpath(up(dst.file("f")));
    // Mode 0777 and the time set next both differ from those of the secret file, so a change made
    // through the link would leave a visible mark.
    f->set_unixattrs(S_IFREG | 0777, ::geteuid(), ::getegid());
    f->set_base_mtime(1000000000);

    // Setting attributes through the link fails on the link, not the target.
    DIRELEM::attrfailok = false;
    EXPECT_FALSE(f->set_file_attributes(false));
    // With this switch on, the same failing call returns true. A true result therefore does not
    // prove that the attributes were applied, and the target still has to be inspected. The switch
    // is static and shared by all elements, so it goes back to false at once.
    DIRELEM::attrfailok = true;
    EXPECT_TRUE(f->set_file_attributes(false));
    DIRELEM::attrfailok = false;
    struct stat st = lstatof(outside.file("secret"));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(st.st_mtime, 1000000000);

    // An element whose kind sets no mode reaches the times step: they are
    // set on the planted link, never through it.
    DIRELEMp w(new DIRELEM);
    // The time differs from the one f carries, so the check further down speaks about this
    // element's write alone. No Unix mode is given.
    w->set_fields_nohash(0, 0, 1100000000, 0, 0, ustring("f"));
    w->setpath(up(dst.file("f")));
    w->setkind(DIRELEM::kind_fat32);
    // The result is left unchecked: what matters here is where the times land.
    w->set_file_attributes(true);
    EXPECT_TRUE(S_ISLNK(lstatof(dst.file("f")).st_mode));
    st = lstatof(outside.file("secret"));
    EXPECT_NE(st.st_mtime, 1100000000);

    // Creating replaces the link with a plain file.
    bool removed, wasopen, existed;
    ASSERT_TRUE(f->createforrestore(true, false, false, false, removed, wasopen, existed));
    EXPECT_TRUE(S_ISREG(lstatof(dst.file("f")).st_mode));
    st = lstatof(outside.file("secret"));
    // An open that followed the link and truncated would leave 0 bytes here instead of the 4
    // written at the start.
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A link where a directory should be is refused.
    DIRELEMp d(new DIRELEM);
    d->setname(ustring("d"));
    d->setpath(up(dst.file("d")));
    d->set_unixattrs(S_IFDIR | 0777, ::geteuid(), ::getegid());
    // The directory flag is set separately from the S_IFDIR bits in the mode.
    d->set_isdir(true);
    // ignore_existing is on here, the case in which a folder already in place is accepted. A check
    // that followed the link would find a real directory and agree, so both the result and existed
    // must be false.
    EXPECT_FALSE(d->createforrestore(true, false, true, false, removed, wasopen, existed));
    EXPECT_FALSE(existed);
    // The element carries 0777, so 0700 shows that the folder behind the link was not given its
    // mode.
    EXPECT_EQ(lstatof(outside.path()).st_mode & 07777, 0700u);
}

TEST(direlem_restore, unsafe_names_and_existing_directories)
{
    kptest::tempdir t;
    bool removed, wasopen, existed;
    // The path is a usable one in each round, so the refusal can come only from the name. The
    // access check then makes sure that nothing was created before the refusal.
    for (const char *name : {"", ".", ".."}) {
        DIRELEM e;
        e.setname(ustring(name));
        e.setpath(up(t.file("x")));
        EXPECT_FALSE(e.createforrestore(false, false, false, false, removed, wasopen, existed)) << name;
        EXPECT_NE(::access(t.file("x").c_str(), F_OK), 0) << name;
    }

    ASSERT_EQ(::mkdir(t.file("d").c_str(), 0755), 0);
    DIRELEM d;
    d.setname(ustring("d"));
    d.setpath(up(t.file("d")));
    // The folder on disk has 0755 and the element 0700, so the mode found afterwards tells whether
    // the attributes were applied.
    d.set_unixattrs(S_IFDIR | 0700, ::geteuid(), ::getegid());
    d.set_isdir(true);
    EXPECT_TRUE(d.createforrestore(true, false, true, false, removed, wasopen, existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(lstatof(t.file("d")).st_mode & 07777, 0755u);
    // Without ignore_existing the attributes are applied.
    EXPECT_TRUE(d.createforrestore(true, false, false, false, removed, wasopen, existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(lstatof(t.file("d")).st_mode & 07777, 0700u);
}

// The contents and identity of the existing file must survive, while its mode and times are still
// brought to those of the element.
TEST(direlem_restore, existing_file_is_kept_not_recreated)
{
    kptest::tempdir t;
    int fd = ::open(t.file("f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old", 3), 3);
    ::close(fd);
    struct stat before = lstatof(t.file("f"));
    DIRELEM e;
    e.setname(ustring("f"));
    e.setpath(up(t.file("f")));
    e.set_unixattrs(S_IFREG | 0600, ::geteuid(), ::getegid());
    e.set_base_mtime(1000000000);
    bool removed, wasopen, existed;
    ASSERT_TRUE(e.createforrestore(true, false, false, false, removed, wasopen, existed));
    struct stat after = lstatof(t.file("f"));
    // Device and inode number together name one file. A file removed and made again could be given
    // the same inode number, so the size of 3 is checked too: it shows that the old contents are
    // still there.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_size, 3);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_mtime, 1000000000);
}

TEST(direlem_restore, windows_read_only_entry_becomes_0444)
{
    kptest::tempdir t;
    int fd = ::open(t.file("w").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    DIRELEM e;
    // No Unix mode is set, so 0444 has to come from attr_readonly. The file starts with 0644, and
    // taking away its write bit leaves 0444.
    e.set_fields_nohash(0, 0, 1100000000, 0, DIRELEM::attr_readonly, ustring("w"));
    e.setpath(up(t.file("w")));
    e.setkind(DIRELEM::kind_fat32);
    EXPECT_TRUE(e.set_file_attributes(true));
    struct stat st = lstatof(t.file("w"));
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_mtime, 1100000000);
}

// Checks both directions of the conversion, which record is preferred when both exist, and the
// cases in which a value is dropped and reads as 0.
TEST(direlem_restore, extended_times_convert_between_forms)
{
    DIRELEM e;
    e.set_base_mtime(1400000000);
    uint64_t m, c, a;
    uint32_t c32, a32, third;
    // Only a kind-15 record without base_mtime: no 64-bit view.
    DIRELEM z;
    z.set_ext_times(5, 6, 7);
    EXPECT_FALSE(z.get_ext64_times(m, c, a));
    EXPECT_TRUE(z.get_ext_times32(c32, a32, third));
    EXPECT_EQ(third, 7u);

    e.set_ext_times(1300000000, 1350000000, 9);
    ASSERT_TRUE(e.get_ext64_times(m, c, a));
    // The modification time comes from base_mtime and the other two from the 32-bit record.
    // Traced: 1400000000 * 10000000 + 116444736000000000 = 130444736000000000. The ULL suffix
    // keeps the product from being computed in a narrower type.
    EXPECT_EQ(m, 1400000000ULL * 10000000 + ticks1970);
    EXPECT_EQ(c, 1300000000ULL * 10000000 + ticks1970);
    EXPECT_EQ(a, 1350000000ULL * 10000000 + ticks1970);

    // The 64-bit record wins over kind 15 and its third word reads as 0.
    e.set_ext64_times(m, 1200000000ULL * 10000000 + ticks1970 + 9999999, 0);
    ASSERT_TRUE(e.get_ext_times32(c32, a32, third));
    EXPECT_EQ(c32, 1200000000u);
    EXPECT_EQ(a32, 0u);
    EXPECT_EQ(third, 0u);

    // A directory keeps no access time.
    DIRELEM d;
    d.set_isdir(true);
    // The values are tiny on purpose: 1 and 2 come back unchanged, so the 64-bit view does no
    // conversion, and only the access time 3 is replaced by 0.
    d.set_ext64_times(1, 2, 3);
    ASSERT_TRUE(d.get_ext64_times(m, c, a));
    EXPECT_EQ(m, 1u);
    EXPECT_EQ(c, 2u);
    EXPECT_EQ(a, 0u);

    // z still holds the third word 7 that was read above. With the static switch on, the call
    // succeeds but gives 0, so the switch acts on reading. It is put back for the tests that
    // follow.
    DIRELEM::noexttimes = true;
    EXPECT_TRUE(z.get_ext_times32(c32, a32, third));
    EXPECT_EQ(third, 0u);
    DIRELEM::noexttimes = false;
}

TEST(direlem_restore, zero_access_time_restores_as_modification_time)
{
    kptest::tempdir t;
    DIRELEM e;
    e.setname(ustring("f"));
    e.setpath(up(t.file("f")));
    e.set_unixattrs(S_IFREG | 0600, ::geteuid(), ::getegid());
    e.set_base_mtime(1234567890);
    // The record's own modification time is 1, yet the file must end with 1234567890, so the
    // restored time is taken from base_mtime. The access time 0 means that none is known, and the
    // modification time takes its place.
    e.set_ext64_times(1, 1300000000ULL * 10000000 + ticks1970, 0);
    bool removed, wasopen, existed;
    ASSERT_TRUE(e.createforrestore(true, false, false, false, removed, wasopen, existed));
    struct stat st = lstatof(t.file("f"));
    EXPECT_EQ(st.st_atime, 1234567890);
    EXPECT_EQ(st.st_mtime, 1234567890);
}

// Two elements made with the same arguments compare equal, so a test can vary one argument at a
// time. The path need not exist, since nothing here reads the disk.
void cacheelem(DIRELEM &e, uint16_t mode, uint32_t mtime, uint32_t ctime, uint32_t atime)
{
    e.setname(ustring("n"));
    e.setpath(up("/x/n"));
    e.set_unixattrs(S_IFREG | mode, 1, 2);
    e.set_base_mtime(mtime);
    e.set_ext_times(ctime, atime, 0);
}

// Each of the four others differs from a in exactly one value: b in access time, c in change time,
// d in mode and f in modification time.
TEST(direlem_restore, filecache_equal_ignores_access_time_only)
{
    DIRELEM a, b, c, d, f;
    cacheelem(a, 0644, 100, 50, 60);
    cacheelem(b, 0644, 100, 50, 61);
    cacheelem(c, 0644, 100, 51, 60);
    cacheelem(d, 0600, 100, 50, 60);
    cacheelem(f, 0644, 101, 50, 60);
    EXPECT_TRUE(a.filecache_equal(DIRELEM(a)));
    EXPECT_TRUE(a.filecache_equal(b));
    EXPECT_FALSE(a.filecache_equal(c));
    EXPECT_FALSE(a.filecache_equal(d));
    EXPECT_FALSE(a.filecache_equal(f));
}

// Each difference the file cache must see, with the reason it logs.
TEST(direlem_restore, filecache_equal_sees_records_sizes_and_flags)
{
    kptest::tempdir t;
    // The folder is declared before the log, so it is destroyed after the log that writes into it.
    kptest::logcapture log(t.file("debug.log"));
    // Builds the common starting point: the same fields as before plus one text record that holds
    // the payload.
    auto withrecord = [](DIRELEM &e, const std::string &payload) {
        cacheelem(e, 0644, 100, 50, 60);
        dirrecref r = dirrec::create(dirrec::KIND_TEXT12);
        fileref p;
        p.create_filemem_copy(payload.data(), (uint32_t)payload.size());
        r->setdata(p);
        e.dirrecs()->add(r);
    };
    DIRELEM a;
    withrecord(a, "abc");
    // Each change fills a fresh element and so has to call withrecord itself. Apart from the one
    // difference under test, the result must equal a.
    struct {
        const char *what;
        std::function<void(DIRELEM &)> change;
        const char *reason;
    } cases[] = {
        {"record contents", [&](DIRELEM &e) { withrecord(e, "abd"); }, "same kind 12, different data"},
        {"record size", [&](DIRELEM &e) { withrecord(e, "abcd"); }, "] mismatch 0x"},
        {"content size",
         [&](DIRELEM &e) {
             withrecord(e, "abc");
             // 1 << 32 has 32 zero bits at its low end, so a comparison cut to 32 bits would take
             // it for a size of 0.
             e.set_nominalsize(1ull << 32);
         },
         "nominalsize"},
        {"extended flags",
         [&](DIRELEM &e) {
             withrecord(e, "abc");
             e.set_isdir(true);
         },
         "filecache_extflags() 00000000 != 00000004"},
    };
    // Built separately with an equal payload, this element must match, so records are compared by
    // their contents and not by their address.
    DIRELEM same;
    withrecord(same, "abc");
    EXPECT_TRUE(a.filecache_equal(same));
    for (const auto &c : cases) {
        DIRELEM b;
        c.change(b);
        // Clears the log so that a reason written for an earlier case cannot satisfy this one.
        log.clear();
        EXPECT_FALSE(a.filecache_equal(b)) << c.what;
        EXPECT_TRUE(log.has(c.reason)) << c.what << "\n" << log.all();
    }
}

TEST(direlem_restore, extended_attributes_come_back_unless_switched_off)
{
    kptest::tempdir src, dst;
    int fd = ::open(src.file("f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // User attributes depend on the file system, so the test is skipped where they are refused.
    // The attribute must be in place before moved() reads the entry.
    if (::setxattr(src.file("f").c_str(), "user.tag", "v1", 2, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    char value[8] = {};
    bool removed, wasopen, existed;

    DIRELEMp off = moved(src.file("f"), dst.file("off"));
    // The element was read under the name f, so its name is made to match the new destination.
    off->setname(ustring("off"));
    // Acts on restoring: the element was already read with the attribute present. The switch is
    // static and is turned off again before the second half.
    DIRELEM::norestoresecurity = true;
    ASSERT_TRUE(off->createforrestore(true, false, false, false, removed, wasopen, existed));
    DIRELEM::norestoresecurity = false;
    EXPECT_LT(::getxattr(dst.file("off").c_str(), "user.tag", value, sizeof value), 0);

    DIRELEMp f = moved(src.file("f"), dst.file("f"));
    ASSERT_TRUE(f->createforrestore(true, false, false, false, removed, wasopen, existed));
    // getxattr returns the length of the value and adds no terminator, so the text is built from
    // exactly 2 bytes.
    ASSERT_EQ(::getxattr(dst.file("f").c_str(), "user.tag", value, sizeof value), 2);
    EXPECT_EQ(std::string(value, 2), "v1");
}

// A regular file already stands where the FIFO should go, so mknod fails. The result of the
// attribute step must then equal the attrfailok switch.
TEST(direlem_restore, failed_mknod_ends_with_the_pass_switch)
{
    kptest::tempdir t;
    int fd = ::open(t.file("p").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    DIRELEM e;
    e.setname(ustring("p"));
    e.setpath(up(t.file("p")));
    e.set_unixattrs(S_IFIFO | 0666, ::geteuid(), ::getegid());
    e.set_unixsp();
    e.set_base_mtime(1000000000);
    for (bool pass : {false, true}) {
        DIRELEM::attrfailok = pass;
        EXPECT_EQ(e.set_file_attributes(true), pass);
    }
    DIRELEM::attrfailok = false;
    // The later steps did not run on what was there.
    struct stat st = lstatof(t.file("p"));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(direlem_restore, nodes_are_created_by_mknod_not_as_files)
{
    kptest::tempdir t;
    struct node {
        const char *name;
        uint16_t mode;
        uint32_t rdev;
        bool permissions;
    };
    // The last field says whether the attributes are applied on creation; the entry without them
    // is checked for its type and device number only.
    std::vector<node> nodes = {{"fifo", S_IFIFO | 0640, 0, true}, {"bare", S_IFIFO | 0604, 0, false}};
    // Device nodes need the right to make them.
    if (::geteuid() == 0) nodes.push_back({"null", S_IFCHR | 0620, (uint32_t)makedev(1, 3), true});
    for (const node &n : nodes) {
        DIRELEM e;
        e.setname(ustring(n.name));
        e.setpath(up(t.file(n.name)));
        e.set_unixattrs(n.mode, ::geteuid(), ::getegid());
        e.set_unixsp();
        e.set_rdev(n.rdev);
        e.set_base_mtime(1100000000);
        ASSERT_TRUE(e.isnullhashspecial()) << n.name;
        bool removed, wasopen, existed;
        ASSERT_TRUE(e.createforrestore(n.permissions, false, false, false, removed, wasopen, existed))
            << n.name;
        struct stat st = lstatof(t.file(n.name));
        // The 16-bit mode is promoted to a signed int by the mask, so it is cast to compare with
        // the unsigned st_mode.
        EXPECT_EQ(st.st_mode & S_IFMT, (unsigned)(n.mode & S_IFMT)) << n.name;
        EXPECT_EQ(st.st_rdev, (dev_t)n.rdev) << n.name;
        if (n.permissions) {
            EXPECT_EQ(st.st_mode & 07777, (unsigned)(n.mode & 07777)) << n.name;
            EXPECT_EQ(st.st_mtime, 1100000000) << n.name;
        }
    }
}

TEST(direlem_restore, a_node_is_made_before_its_access_list_is_applied)
{
    kptest::tempdir src, dst;
    ASSERT_EQ(::mkfifo(src.file("p").c_str(), 0640), 0);
    // The entry for a named user is what makes this more than the plain mode bits. A list that
    // says no more than the mode is not stored as an extended attribute, and there would be
    // nothing to compare.
    acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    // The result is kept so that the list is freed on both paths, before the test may be skipped.
    int set = acl_set_file(src.file("p").c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0) GTEST_SKIP() << "the file system under TMPDIR refuses POSIX ACLs";
    char want[256], got[256];
    ssize_t n = ::getxattr(src.file("p").c_str(), "system.posix_acl_access", want, sizeof want);
    ASSERT_GT(n, 0);
    for (bool permissions : {true, false}) {
        std::string at = dst.file(permissions ? "p" : "q");
        DIRELEMp e = moved(src.file("p"), at);
        bool removed, wasopen, existed;
        ASSERT_TRUE(e->createforrestore(permissions, false, false, false, removed, wasopen, existed));
        EXPECT_TRUE(S_ISFIFO(lstatof(at).st_mode));
        // The attribute step after createforrestore keeps the node it made.
        ASSERT_TRUE(e->set_file_attributes(true)) << at;
        ASSERT_EQ(::getxattr(at.c_str(), "system.posix_acl_access", got, sizeof got), n) << at;
        EXPECT_EQ(std::string(got, (size_t)n), std::string(want, (size_t)n)) << at;
    }
}

// Through a descriptor the attributes reach the file that was opened, whatever
// its name leads to by then: a file moved away and a link put at its name
// leave the link's target untouched. A folder and a regular file set by path
// reach the same attributes as through a descriptor.
TEST(direlem_restore, attributes_through_a_descriptor_reach_the_open_file_only)
{
    kptest::tempdir src, dst, outside;
    int fd = ::open(src.file("f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    if (::setxattr(src.file("f").c_str(), "user.tag", "v1", 2, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    // Comes after setxattr, because setting a user attribute needs write permission, which 0400
    // takes away from everyone but root.
    ASSERT_EQ(::chmod(src.file("f").c_str(), 0400), 0);
    ASSERT_NO_FATAL_FAILURE(settimes(src.file("f"), 1100000000, 1200000000));
    ASSERT_EQ(::mkdir(src.file("d").c_str(), 0750), 0);
    ASSERT_NO_FATAL_FAILURE(settimes(src.file("d"), 1300000000, 1400000000));
    fd = ::open(outside.file("victim").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const struct stat before = lstatof(outside.file("victim"));

    DIRELEMp f = moved(src.file("f"), dst.file("f"));
    int out = ::open(dst.file("f").c_str(), O_CREAT | O_RDWR | O_NOFOLLOW, 0600);
    ASSERT_GE(out, 0);
    // A rename keeps the inode, so the descriptor still refers to the file now called moved. The
    // element's path, in contrast, now leads to the victim through the link.
    ASSERT_EQ(::rename(dst.file("f").c_str(), dst.file("moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("victim").c_str(), dst.file("f").c_str()), 0);
    EXPECT_TRUE(f->set_file_attributes_fd(out, true));
    ::close(out);
    struct stat st = lstatof(dst.file("moved"));
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(st.st_atime, 1100000000);
    char value[8] = {};
    ASSERT_EQ(::getxattr(dst.file("moved").c_str(), "user.tag", value, sizeof value), 2);
    EXPECT_EQ(std::string(value, 2), "v1");
    st = lstatof(outside.file("victim"));
    // The whole mode and time are compared with those taken before, and the attribute must be
    // missing as well, so each kind of change that reaches moved is shown to have missed the
    // victim.
    EXPECT_EQ(st.st_mode, before.st_mode);
    EXPECT_EQ(st.st_mtime, before.st_mtime);
    EXPECT_LT(::getxattr(outside.file("victim").c_str(), "user.tag", value, sizeof value), 0);

    for (const char *name : {"f", "d"}) {
        SCOPED_TRACE(name);
        const std::string to = dst.file(std::string("bypath-") + name);
        if (std::string(name) == "d")
            ASSERT_EQ(::mkdir(to.c_str(), 0700), 0);
        else
            ASSERT_EQ(::close(::open(to.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        DIRELEMp e = moved(src.file(name), to);
        e->setname(ustring((std::string("bypath-") + name).c_str()));
        EXPECT_TRUE(e->set_file_attributes(true));
        // The source is read again, so the expected values are what the disk holds. st_mode is
        // compared whole, which covers the file type together with the permissions.
        const struct stat want = lstatof(src.file(name)), got = lstatof(to);
        EXPECT_EQ(got.st_mode, want.st_mode);
        EXPECT_EQ(got.st_mtime, want.st_mtime);
        EXPECT_EQ(got.st_uid, want.st_uid);
    }
}
