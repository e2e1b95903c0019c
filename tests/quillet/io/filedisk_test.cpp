// Disk, descriptor and mapped files: sizes recorded or read, writes past the
// end leave holes, reads past it give zeros, exclusive locks, auto-delete only
// for created files, a planted link at a created file's path, a failing write
// carries its own errno; a share's file opened beneath its root through no
// link leading out, by openat2 and by the walk without it;
// the mapped forms' truncation rules and dual access.
#include "quillet/base/platerror.h"
#include "quillet/direlem/direlem.h"
#include "quillet/io/filedisk.h"
#include "quillet/io/filemap.h"
#include "tests/quillet/io/filebytes.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"
#include "quillet/io/filestream.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kptest::readfile;
using kptest::writefile;

// Size on disk, asked of the file system and not of the object under test. The value -1 means the
// path could not be examined, which the tests use to show that a file is gone.
int64_t filesize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

ustring u(const std::string &s)
{
    return ustring(s.c_str());
}

} // namespace

TEST(filedisk, SizesHolesAndReadsPastTheEnd)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    std::string path = dir.file("d");
    writefile(path, "0123456789");
    // A size of -1 has the length read from the file, while the next line's 99 is taken as given
    // although the file holds 10 bytes.
    EXPECT_EQ(10u, fileref(new filedisk(u(path), -1, 0, false, false, false)).size64());
    EXPECT_EQ(99u, fileref(new filedisk(u(path), 99, 0, false, false, false)).size64());
    // The same steps must give the same bytes whether the descriptor is kept open between calls or
    // not.
    for (bool keepopen : {true, false}) {
        SCOPED_TRACE(keepopen);
        // Puts back the ten starting bytes, since the pass before left 27.
        writefile(path, "0123456789");
        fileref d(new filedisk(u(path), -1, 1, false, keepopen, false));
        // Writing at 15 in a 10-byte file leaves bytes 10 to 14 as a hole that reads as zeros, and
        // the recorded size grows to 15 + 10 = 25.
        d->setslice64(15, 10, "ABCDEFGHIJ");
        EXPECT_EQ(25u, d.size64());
        EXPECT_EQ(std::string("0123456789\0\0\0\0\0ABCDEFGHIJ", 25), readfile(path));
        char buf[8];
        // Filled with x so that the zeros checked below can only come from the read.
        memset(buf, 'x', sizeof buf);
        // Asks for bytes 22 to 29 of a 25-byte file: three exist, and the other five are delivered
        // as zeros without an error.
        d->getslice64(22, 8, buf);
        EXPECT_EQ(std::string("HIJ\0\0\0\0\0", 8), std::string(buf, 8));
        d->zeroslice(0, 3);
        EXPECT_EQ(std::string("\0\0\0", 3) + "3456789", readfile(path).substr(0, 10));
        d->append("++", 2);
        // The append landed at the end as the earlier write had moved it: 25 + 2.
        EXPECT_EQ(27, filesize(path));
        EXPECT_FALSE(d->iserror(2));
    }
}

// A sequential read ends with 0 at the end of the file and -1 with the error
// flag on a failed read (a folder opened as a file), never 0 for a failure.
TEST(filedisk, SequentialReadsTellTheEndFromAReadError)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    std::string path = dir.file("d");
    writefile(path, "0123456789");
    fileref ok(new filedisk(u(path), true, false));
    char buf[16];
    EXPECT_EQ(6, ok->readfilenext(6, buf));
    // Sixteen bytes are asked for and four remain. A short count is not yet the end, which only
    // the next call reports with 0.
    EXPECT_EQ(4, ok->readfilenext(sizeof buf, buf));
    EXPECT_EQ("6789", std::string(buf, 4));
    EXPECT_EQ(0, ok->readfilenext(sizeof buf, buf));
    EXPECT_FALSE(ok->iserror(0));

    // A folder can be opened for reading, so the object starts without an error and the failure
    // first appears in the read.
    fileref bad(new filedisk(u(dir.path()), true, false));
    ASSERT_FALSE(bad->iserror(0));
    EXPECT_EQ(-1, bad->readfilenext(sizeof buf, buf));
    EXPECT_TRUE(bad->iserror(0));
}

TEST(filedisk, LocksAutodeleteLinksAndWriteErrors)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    std::string path = dir.file("d");
    writefile(path, "abc");
    // A flock lock belongs to the open file description, so this second open conflicts with the
    // object's own lock even inside one process.
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(0, flock(other, LOCK_EX));
    fileref locked(new filedisk(u(path), -1, 0, true, true, false));
    // The refused lock comes back at once as a share error, which a caller can tell from other
    // failures; the constructor does not wait for the holder.
    EXPECT_TRUE(locked->isshareerror());
    EXPECT_TRUE(locked->iserror(2));
    // Closing the only descriptor of that description releases the lock, so the next open gets it.
    close(other);
    fileref free(new filedisk(u(path), -1, 0, true, true, false));
    EXPECT_FALSE(free->iserror(2));

    {
        // The block ends the object's life here, so that its destructor has run before the file is
        // checked.
        fileref ro(new filedisk(u(path), -1, 0, false, false, true));
    }
    EXPECT_EQ(3, filesize(path)); // autodelete ignored when read-only
    std::string made = dir.file("made");
    {
        // Opened for writing with auto-delete, the file is created by the constructor and removed
        // by the destructor.
        fileref rw(new filedisk(u(made), -1, 1, false, false, true));
    }
    EXPECT_EQ(-1, filesize(made));

    std::string link = dir.file("link");
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    DIRELEM e;
    e.set_nominalsize(0);
    // The link points at an existing file. Following it while creating would overwrite that
    // target, so the open must fail and the target must still read abc.
    fileref planted(new filedisk(u(link), e, 1, false));
    EXPECT_TRUE(planted->iserror(2));
    EXPECT_EQ("abc", readfile(path));

    // A write that fails reports its own errno.
    fileref full(new filedisk(u("/dev/full"), 0, 1, false, true, false));
    // Writes to /dev/full fail with ENOSPC. The check is skipped where the device cannot be
    // opened.
    if (!full->iserror(2)) {
        try {
            full->setslice64(0, 4, "abcd");
            ADD_FAILURE() << "no exception";
        } catch (const unix_exception &x) {
            EXPECT_EQ(ENOSPC, x.error());
        }
    }
}

TEST(filedisk, DescriptorViewsAndInMemoryCopies)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    std::string path = dir.file("d");
    writefile(path, "0123456789");
    file h;
    // The descriptor is read-only on purpose, for the write attempted through the view.
    ASSERT_TRUE(h.open(u(path), O_RDONLY));
    fileref view(new filefiledesc(h));
    EXPECT_EQ(10u, view.size());
    // This write cannot reach the file. Had it done so, byte 2 would be z, and the read below
    // would not give 234.
    view->setslice(0, 3, "xyz");
    char buf[4] = {0};
    view->getslice(2, 3, buf);
    EXPECT_EQ("234", std::string(buf, 3));

    fileref ff(new filefile(h));
    EXPECT_FALSE(ff->isinmemory());
    // Loads the first four bytes both as a plain copy and as a mapping. The second pass asks while
    // the first copy is still held, so the call must also cope with a file already in memory.
    for (bool memmap : {false, true}) {
        ASSERT_TRUE(ff->inmemory(true, memmap, false, 4));
        EXPECT_EQ(4u, ff.size());
        EXPECT_TRUE(ff->isinmemory());
        EXPECT_EQ(0, memcmp(ff.data(), "0123", 4));
    }
    // Leaving memory brings back the size of the whole file, 10, in place of the 4 bytes loaded.
    EXPECT_TRUE(ff->inmemory(false, false, false, 0));
    EXPECT_EQ(10u, ff.size());
}

TEST(filemap, TruncationDualAccessAndFailures)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    std::string path = dir.file("m");
    // A mapping of size 0 over an absent file is an empty file and no error; with a size of 10,
    // further down, the same absence is one.
    fileref none(new filemap(upath(u(dir.file("absent"))), 0, 0, false, false, false, false));
    EXPECT_FALSE(none->iserror(2));
    EXPECT_EQ(0u, none.size());

    // Opening for writing creates the file and brings it to the 100 bytes asked for, so the whole
    // mapping is backed by it.
    fileref rw(new filemap(upath(u(path)), 100, 1, false, false, false, false));
    ASSERT_FALSE(rw->iserror(2));
    memcpy(rw.data(), "mapped", 6);
    // The bytes were stored through the pointer alone; the commit comes before they are looked for
    // in the file.
    EXPECT_TRUE(rw->commit());
    EXPECT_EQ(100, filesize(path));
    EXPECT_EQ("mapped", readfile(path).substr(0, 6));
    // Length comes first, then offset. Offset 200 lies beyond the 100 bytes mapped, and the call
    // fails without needing a buffer.
    EXPECT_EQ(-1, rw->readfile(4, 200, nullptr));
    // Releases the writable mapping before the file is opened again in other modes.
    rw = fileref();

    fileref ro(new filemap(upath(u(path)), -1, 0, false, false, false, true));
    EXPECT_EQ(100u, ro.size());
    EXPECT_EQ(0, memcmp(ro.data(), "mapped", 6));

    // Dual access never shortens; the part past the mapping by positioned calls.
    fileref dual(new filemap(upath(u(path)), 50, 1, true, true, false, false));
    ASSERT_FALSE(dual->iserror(2));
    // Only 50 bytes were asked for, yet the file keeps its 100.
    EXPECT_EQ(100, filesize(path));
    // Offset 10 is inside the 50 mapped bytes and is refused here, as that part is reached through
    // the pointer. Offset 60 lies past them and is written by a positioned call.
    EXPECT_EQ(-1, dual->writefile(2, 10, "zz"));
    EXPECT_EQ(2, dual->writefile(2, 60, "zz"));
    char b[2];
    EXPECT_EQ(2, dual->readfile(2, 60, b));
    EXPECT_EQ("zz", std::string(b, 2));

    // Dual access needs a definite mapping size to tell the two parts apart, so the -1 that other
    // mappings accept is refused and logged.
    fileref bad(new filemap(upath(u(path)), -1, 0, false, true, false, false));
    EXPECT_TRUE(bad->iserror(2));
    EXPECT_TRUE(log.has("filemap::_init file size of -1 is not supported for dual access"));
    fileref missing(new filemap(upath(u(dir.file("absent"))), 10, 0, false, false, false, false));
    EXPECT_TRUE(missing->iserror(2));
    // The absent file is an error but not one of resources, so the two causes stay
    // distinguishable.
    EXPECT_FALSE(missing->isresourceerror());

    file h;
    ASSERT_TRUE(h.open(u(path), O_RDONLY));
    fileref ffm(new filefilemap(h, 6, 0, 0, false));
    ASSERT_FALSE(ffm->iserror(2));
    EXPECT_EQ(0, memcmp(ffm.data(), "mapped", 6));
}

TEST(filedisk, FactoriesOfFileSystemFiles)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    std::string path = dir.file("f");
    writefile(path, "factory");
    // One handle is reused throughout. A factory replaces what it held, so the object made before
    // is released by the next call.
    fileref f;
    create_filedisk(f, u(path), true, false);
    EXPECT_EQ(7u, f.size());
    // The last flag asks for auto-delete, which removes g once the handle lets go of this object.
    create_filedisk_range(f, u(dir.file("g")), 3, 1, false, true, true);
    EXPECT_EQ(3u, f.size());
    create_filemap(f, u(path), -1, 0, false, false, false, false);
    EXPECT_EQ(0, memcmp(f.data(), "factory", 7));
    create_filestream(f, u(path), 7, false, false, false);
    EXPECT_FALSE(f->iserror(2));
    char b[7];
    EXPECT_EQ(7, f->readfilenext(7, b));
    EXPECT_EQ("factory", std::string(b, 7));
    file h;
    ASSERT_TRUE(h.open(u(path), O_RDONLY));
    create_filefiledesc(f, h);
    EXPECT_EQ(7u, f.size());
    create_filefilemap(f, h, 7, 0, 0, false);
    EXPECT_EQ(0, memcmp(f.data(), "factory", 7));
    f = fileref();
    EXPECT_EQ(-1, filesize(dir.file("g"))); // auto-deleted
}

// The walk's read of a listed file: the entry opened is the one listed, or the
// file fails and names what it became; a FIFO in its place never holds the open.
TEST(filedisk, AListedFileIsReadOnlyAsTheEntryListed)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    writefile(dir.file("f"), "listed");
    writefile(dir.file("other"), "another file's bytes");
    struct stat st;
    // lstat and not stat, so that the identity recorded is that of the name itself and not of
    // something it links to.
    ASSERT_EQ(0, lstat(dir.file("f").c_str(), &st));
    filedisk::identity listed;
    listed.type = S_IFREG;
    // Says that device and inode come from this host, so they can be compared with those of the
    // entry opened.
    listed.hostnumbers = true;
    listed.device = (uint32_t)st.st_dev;
    listed.inode = (uint64_t)st.st_ino;
    int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
        // The name is looked up relative to the open folder, and the full path is passed alongside
        // it.
        fileref f(new filedisk(folder, u("f"), u(dir.file("f")), 6, listed));
        ASSERT_FALSE(f->iserror(0));
        char b[6];
        EXPECT_EQ(6, f->readfilenext(6, b));
        EXPECT_EQ("listed", std::string(b, 6));
    }
    // A different regular file has the same type as the one listed, so it is tried only with the
    // host's numbers; a link and a FIFO are told by type in both settings.
    struct swapcase {
        const char *what;    // the entry put at the name
        const char *changed; // what the file says it became
        bool hostnumbers;    // the listing's numbers are the host's
    } cases[] = {
        {"link", "a symbolic link", true}, {"link", "a symbolic link", false},
        {"other", "another file", true},   {"fifo", "a FIFO", true},
        {"fifo", "a FIFO", false},
    };
    for (const swapcase &c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.hostnumbers ? " host" : " share"));
        // Clears the name, since symlink, link and mkfifo fail if an entry exists there.
        unlink(dir.file("f").c_str());
        if (strcmp(c.what, "link") == 0)
            ASSERT_EQ(0, symlink(dir.file("other").c_str(), dir.file("f").c_str()));
        else if (strcmp(c.what, "other") == 0)
            ASSERT_EQ(0, link(dir.file("other").c_str(), dir.file("f").c_str()));
        else
            ASSERT_EQ(0, mkfifo(dir.file("f").c_str(), 0600));
        filedisk::identity id = listed;
        id.hostnumbers = c.hostnumbers;
        // Tried both relative to the folder's descriptor and by full path, since either way must
        // verify the entry.
        for (int at : {folder, (int)AT_FDCWD}) {
            ustring name = at == AT_FDCWD ? u(dir.file("f")) : u("f");
            // Opening a FIFO to read normally waits for a writer. There is none here, so a
            // blocking open would hang the test at this line.
            fileref f(new filedisk(at, name, u(dir.file("f")), 6, id));
            filedisk *d = static_cast<filedisk *>(f.get());
            EXPECT_TRUE(d->iserror(0));
            // Only the beginning is compared, because the message may carry more text after it.
            EXPECT_EQ(0, strncmp(d->changed().c_str(), c.changed, strlen(c.changed))) << d->changed().c_str();
            char b[6];
            EXPECT_EQ(-1, f->readfilenext(6, b));
        }
    }
    close(folder);
}

TEST(filedisk, AShareFileIsOpenedBeneathTheRootThroughNoLinkLeadingOut)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    // The two folders are siblings, so a relative target such as ../out/d made inside root leads
    // out of it.
    const std::string root = dir.file("root"), out = dir.file("out");
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir(out.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/d").c_str(), 0755));
    ASSERT_EQ(0, mkdir((out + "/d").c_str(), 0755));
    writefile(root + "/d/f", "listed");
    writefile(out + "/d/f", "outside");
    // Follows links, and gives 0 when the path cannot be examined.
    auto inode = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (uint64_t)st.st_ino : 0;
    };
    // A case gives one path below the root, an optional link to plant and the result wanted from
    // both ways of opening. The word listed means the read succeeds; other texts are what
    // changed() reports. The ways differ for links that stay inside: with x pointing to d, x/f is
    // root/d/f with the listed inode, so openat2 reads it, while the walk refuses the link.
    struct treecase {
        const char *what;
        const char *relative; // the file's path below the root
        const char *link;     // a link made at link's path below the root, to target
        const char *target;
        const char *inodeof; // the listed inode: of this path below dir
        bool hostnumbers;
        const char *viaopenat2; // the bytes read, or what the file became
        const char *viawalk;    // the same where the kernel has no openat2
    } cases[] = {
        {"no link", "d/f", nullptr, nullptr, "root/d/f", true, "listed", "listed"},
        {"folder linked out, absolute", "x/f", "x", "OUT/d", "root/d/f", false,
         "a path through a symbolic link", "a path through a symbolic link"},
        {"folder linked out, relative", "x/f", "x", "../out/d", "out/d/f", false,
         "a path through a symbolic link", "a path through a symbolic link"},
        {"folder linked out, host's numbers", "x/f", "x", "../out/d", "out/d/f", true,
         "a path through a symbolic link", "a path through a symbolic link"},
        {"folder linked within, listed inode", "x/f", "x", "d", "root/d/f", false, "listed",
         "a path through a symbolic link"},
        {"file linked out", "d/g", "d/g", "../../out/d/f", "out/d/f", false, "a symbolic link",
         "a symbolic link"},
        {"file linked within, listed inode", "d/g", "d/g", "f", "root/d/f", false, "listed",
         "a symbolic link"},
        {"file linked within, another inode", "d/g", "d/g", "f", "out/d/f", false, "a symbolic link",
         "a symbolic link"},
    };
    // O_PATH gives a descriptor that serves as a starting point for look-ups but cannot itself be
    // read.
    int rootfd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootfd, 0);
    for (const treecase &c : cases) {
        std::string linkpath;
        if (c.link != nullptr) {
            linkpath = root + "/" + c.link;
            // OUT/d stands for the absolute path of the outside folder, which is known only at run
            // time.
            std::string target = strcmp(c.target, "OUT/d") == 0 ? out + "/d" : std::string(c.target);
            ASSERT_EQ(0, symlink(target.c_str(), linkpath.c_str())) << c.what;
        }
        for (bool walk : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (walk ? ", walk" : ", openat2"));
            // Forces the fallback walk on a kernel that has openat2, so that both ways are
            // exercised on one host. The switch is global and is turned off again after the two
            // passes.
            sysfile::noopenat2 = walk;
            filedisk::identity id;
            id.type = S_IFREG;
            id.hostnumbers = c.hostnumbers;
            // Inode and device are taken from the path named in the case, which need not be the
            // file the link leads to. That is how a link to root/d/f is tested with another file's
            // inode.
            id.inode = inode(dir.file(c.inodeof));
            struct stat st;
            ASSERT_EQ(0, stat(dir.file(c.inodeof).c_str(), &st));
            id.device = (uint32_t)st.st_dev;
            // Carries the root's descriptor and a path relative to it, so the look-up starts at
            // the root and not at the working directory.
            filedisk::beneath tree;
            tree.root = rootfd;
            tree.relative = u(c.relative);
            fileref f(new filedisk(tree, u(root + "/" + c.relative), 6, id));
            filedisk *d = static_cast<filedisk *>(f.get());
            const char *want = walk ? c.viawalk : c.viaopenat2;
            char b[8] = {0};
            // The case's text decides the branch: either the listed bytes are read, or the object
            // is in error, names the exact change and gives -1 for a read.
            if (strcmp(want, "listed") == 0) {
                ASSERT_FALSE(d->iserror(0)) << d->changed().c_str();
                EXPECT_EQ(6, f->readfilenext(6, b));
                EXPECT_EQ("listed", std::string(b, 6));
            } else {
                EXPECT_TRUE(d->iserror(0));
                EXPECT_STREQ(want, d->changed().c_str());
                EXPECT_EQ(-1, f->readfilenext(6, b));
            }
        }
        sysfile::noopenat2 = false;
        // Removes the link so that the next case can plant its own, as x and d/g are used by
        // several cases.
        if (!linkpath.empty()) unlink(linkpath.c_str());
    }
    close(rootfd);
}
