// The save of one file through the file-operation table: reads, writes and
// seeks on the file-save context, the access-time flag, and the client
// attributes that fill_unix_attrs makes from the status of files of every type.
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmholes.h"
#include "bxr/libasm/asmstat.h"
#include "bxr/libasm/asmsv.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Smallest context the file operations accept. It borrows the descriptor and has no destructor, so
// each test closes what it opened.
struct file_ctx : asmfile {
    explicit file_ctx(int d)
    {
        // The clear has to come first, since it resets the context and would undo a status or
        // descriptor set before it.
        asm_clear_context(this);
        status = ASMFILE_GOOD;
        fd = d;
    }
};

TEST(AsmFileOps, WriteSeekAndReadGoThroughTheContextsDescriptor)
{
    kptest::tempdir dir;
    int fd = open(dir.file("f").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    file_ctx f(fd);
    const std::string text = "the quick brown fox";
    EXPECT_EQ(asm_write(&f, text.data(), text.size()), (ssize_t)text.size());
    // Seeking to 4 steps over "the ", so 15 of the 19 bytes remain and the next read returns
    // "quick brown fox" although its buffer has room for 64.
    EXPECT_EQ(asm_lseek(&f, 4, SEEK_SET), 4);
    char buf[64];
    EXPECT_EQ(asm_read(&f, buf, sizeof buf), (ssize_t)text.size() - 4);
    EXPECT_EQ(std::string(buf, text.size() - 4), text.substr(4));
    EXPECT_EQ(asm_read(&f, buf, sizeof buf), 0); // the end
    EXPECT_EQ(f.offset, 0u);                     // the data writer advances the offset, not the read
    close(fd);

    file_ctx closed(-1);
    // errno is zeroed so that the EBADF checked below can only come from this read and not from an
    // earlier call.
    errno = 0;
    EXPECT_EQ(asm_read(&closed, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(asm_write(&closed, buf, 1), -1);
    EXPECT_EQ(asm_lseek(&closed, 0, SEEK_SET), -1);
}

TEST(AsmFileOps, AReadFillsItsBufferAcrossShortReads)
{
    // A pipe answers piece by piece; a short count would end a regular file's data early.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string all;
    // The pieces are 1000, 1001 and 1002 bytes long, 3003 in all, each filled with its own letter
    // so that a lost or reordered piece shows in the comparison. They are all written before
    // anything reads, which works because they fit in the pipe's buffer.
    for (int i = 0; i < 3; i++) {
        std::string piece(1000 + i, (char)('a' + i));
        ASSERT_EQ(write(p[1], piece.data(), piece.size()), (ssize_t)piece.size());
        all += piece;
    }
    // With the write end still open, a read that loops to fill its 8192 bytes would block after
    // the third piece. Closing it turns that wait into an end of file.
    close(p[1]);
    file_ctx f(p[0]);
    std::string buf(8192, '\0');
    EXPECT_EQ(file_read(&f, &buf[0], buf.size()), (ssize_t)all.size());
    EXPECT_EQ(buf.substr(0, all.size()), all);
    close(p[0]);
}

TEST(AsmFileOps, AccessTimeFlagComesFromTheWalkState)
{
    asm_sv sv;
    asm_sv_init(&sv);
    EXPECT_EQ(asm_keep_atime(&sv), 0);
    sv.vec.keep_atime = 1;
    EXPECT_NE(asm_keep_atime(&sv), 0);
    // A null walk state is accepted and counts as the flag being off.
    EXPECT_EQ(asm_keep_atime(nullptr), 0);
}

TEST(AsmFileOps, HoleSkippingIsOffForFilesOutsideXfs)
{
    // The test folder is not on XFS (the XFS case runs in its own process on a mounted image).
    kptest::tempdir dir;
    std::string path = dir.file("sparse");
    // The file is 1 MiB with a single 4096-byte block of data at offset 409600. Offset 0 therefore
    // lies in a hole, and the unchanged length below shows that the hole was not skipped.
    ASSERT_EQ(system(("truncate -s 1M " + path + " && dd if=/dev/urandom of=" + path +
                      " bs=4096 count=1 seek=100 conv=notrunc status=none")
                         .c_str()),
              0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    file_ctx f(fd);
    off_t len = 65536;
    EXPECT_EQ(asm_skip_holes(&f, nullptr, 0, &len), 0);
    EXPECT_EQ(len, 65536);
    EXPECT_EQ(f.offset, 0u);
    EXPECT_EQ(asm_skip_holes(&f, nullptr, 0, &len), 0); // decided once for the process
    // The check must also leave the descriptor's position alone, or the data read after it would
    // start at the wrong place.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
}

// ---- fill_unix_attrs ----

struct walk {
    // Joins a save context, a walk state and the current asm_t for one case. The asm_t is fetched,
    // not created here, and outlives the struct.
    asm_save_ctx ctx = {};
    asm_sv sv;
    asm_t *t = get_asm_t_varp();
    walk()
    {
        asm_sv_init(&sv);
        sv.ctx = &ctx;
        ctx.asmt = t;
    }
    ~walk()
    {
        asm_sv_free_entries(&sv);
        // These two settings live in the shared asm_t, so a case that sets them would change the
        // results of later cases if they were not put back.
        t->estimate = 0;
        t->first_layout = 0;
    }
};

/* Fills u for path (lstat) and returns fill_unix_attrs's result. */
int fill(walk &w, const std::string &path, uca *u, asm_dflt_stat *st)
{
    memset(st, 0, sizeof *st);
    EXPECT_EQ(asm_lstat(path.c_str(), st), 0) << path;
    // The state holds bare pointers into path, so the caller's string must live for as long as the
    // names are used.
    w.sv.sv_name = w.sv.sv_fname = const_cast<char *>(path.c_str());
    return asm_fill_attrs(&w.sv, st, u);
}

TEST(FillUnixAttrs, EveryFileTypeMatchesItsStatus)
{
    kptest::tempdir dir;
    const std::string reg = dir.file("reg"), fold = dir.file("dir"), lnk = dir.file("lnk"),
                      fifo = dir.file("fifo"), sock = dir.file("sock"), chr = dir.file("chr"),
                      blk = dir.file("blk");
    ASSERT_EQ(system(("printf 'hello' > " + reg + " && mkdir " + fold + " && ln -s reg " + lnk +
                      " && mkfifo " + fifo)
                         .c_str()),
              0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating null that strcpy writes.
    ASSERT_LT(sock.size(), sizeof sa.sun_path);
    strcpy(sa.sun_path, sock.c_str());
    ASSERT_EQ(bind(s, (sockaddr *)&sa, sizeof sa), 0);
    // Creating device nodes usually needs privilege. If either call fails, both device rows are
    // left out and the other types are still checked.
    bool devices = mknod(chr.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                   mknod(blk.c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;

    struct row {
        std::string path;
        uint32_t type;
        int exttype;
    };
    std::vector<row> rows = {{reg, 1, 0}, {fold, 2, 4}, {lnk, 5, 2}, {fifo, 8, 0}, {sock, 6, 0}};
    if (devices) {
        rows.push_back({chr, 4, 0});
        rows.push_back({blk, 3, 0});
    }
    for (int keep : {0, 1}) {
        for (const row &r : rows) {
            // Each row gets a new walk and a new record, so nothing set for one file type can
            // reach the next.
            walk w;
            w.sv.vec.asdf = 1;
            w.sv.vec.keep_atime = keep;
            uca *u = uca_alloc();
            asm_dflt_stat st;
            ASSERT_EQ(fill(w, r.path, u, &st), 3) << r.path;
            struct stat want;
            // lstat describes the link itself, whereas stat would follow it to reg and compare the
            // wrong file.
            ASSERT_EQ(lstat(r.path.c_str(), &want), 0);
            const unixattr &ua = u->u.ux.ua;
            SCOPED_TRACE(r.path);
            EXPECT_EQ(u->catype, UCA_UNIX);
            // The low eight bits hold the file type and the bits above them hold flags. The flags
            // are compared as a whole, so an unexpected extra one fails too.
            EXPECT_EQ(ua.type & 0xff, r.type);
            EXPECT_EQ(ua.type & ~0xffu, UCA_TYPE_ASDF | UCA_TYPE_UTF8MBT);
            EXPECT_EQ(ua.mode, want.st_mode);
            EXPECT_EQ(ua.nlink, want.st_nlink);
            EXPECT_EQ(ua.uid, want.st_uid);
            EXPECT_EQ(ua.gid, want.st_gid);
            EXPECT_EQ(ua.size, (uint32_t)want.st_size);
            EXPECT_EQ(ua.rdev, want.st_rdev);
            EXPECT_EQ(ua.blocks, (unsigned long)want.st_blocks);
            EXPECT_EQ(ua.fsid, (uint32_t)want.st_dev);
            EXPECT_EQ(ua.fileid, (unsigned long)want.st_ino);
            EXPECT_EQ(ua.mtime, (int32_t)want.st_mtime);
            EXPECT_EQ(ua.ctime, (int32_t)want.st_ctime);
            // The access time is filled in only when keep_atime is set, and for a link (type 5) it
            // stays 0 even then.
            EXPECT_EQ(ua.atime, keep && r.type != 5 ? (int32_t)want.st_atime : 0);
            EXPECT_EQ(ua.ext.exttype, r.exttype);
            if (r.type == 5) {
                ASSERT_NE(ua.ext.path, nullptr);
                EXPECT_STREQ(ua.ext.path, "reg");
            }
            uca_free(u);
        }
    }
    close(s);
}

TEST(FillUnixAttrs, AFolderTakesTheWalkStatesEntryList)
{
    kptest::tempdir dir;
    walk w;
    ASSERT_EQ(asm_sv_add_entry(&w.sv, "a", 11), 1);
    ASSERT_EQ(asm_sv_add_entry(&w.sv, "b", 12), 1);
    uca *u = uca_alloc();
    asm_dflt_stat st;
    ASSERT_EQ(fill(w, dir.path(), u, &st), 3);
    const ndirentry *e = u->u.ux.ua.ext.ndir;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "a");
    EXPECT_EQ(e->fileno, 11u);
    ASSERT_NE(e->next, nullptr);
    EXPECT_STREQ(e->next->name, "b");
    EXPECT_EQ(e->next->next, nullptr);
    // The list has moved into the attributes, and the walk state is back to empty with its tail at
    // its own head. If it still pointed at the nodes, they would be released by uca_free and again
    // by the walk's destructor.
    EXPECT_EQ(w.sv.entries, nullptr);
    EXPECT_EQ(w.sv.entries_tail, &w.sv.entries);
    EXPECT_EQ(u->u.ux.ua.type & UCA_TYPE_ASDF, 0u); // the ASM writes no ASDF sections
    uca_free(u);
}

TEST(FillUnixAttrs, LinksInEstimatesAndFailedLinkReads)
{
    kptest::tempdir dir;
    std::string lnk = dir.file("l");
    const std::string target = "some/longer/target";
    ASSERT_EQ(symlink(target.c_str(), lnk.c_str()), 0);
    {
        walk w;
        w.t->estimate = 1;
        uca *u = uca_alloc();
        asm_dflt_stat st;
        ASSERT_EQ(fill(w, lnk, u, &st), 3);
        // In an estimate the path is blanks of the target's length, 18 here, so the record keeps
        // its size without the real target.
        EXPECT_EQ(std::string(u->u.ux.ua.ext.path), std::string(target.size(), ' '));
        uca_free(u);
    }
    {
        // The link is gone between status and read: the file's error, nothing left allocated.
        walk w;
        uca *u = uca_alloc();
        asm_dflt_stat st;
        memset(&st, 0, sizeof st);
        ASSERT_EQ(asm_lstat(lnk.c_str(), &st), 0);
        ASSERT_EQ(unlink(lnk.c_str()), 0);
        w.sv.sv_fname = const_cast<char *>(lnk.c_str());
        // The fill helper cannot be used here because its own lstat would fail on the removed
        // link. The status taken earlier still says link, so the failure comes from reading the
        // target.
        EXPECT_EQ(asm_fill_attrs(&w.sv, &st, u), 4);
        EXPECT_EQ(u->u.ux.ua.ext.path, nullptr);
        uca_free(u);
    }
}

TEST(FillUnixAttrs, LargeFilesCarryTheirSizeInTheExtension)
{
    kptest::tempdir dir;
    std::string big = dir.file("big");
    ASSERT_EQ(system(("truncate -s 5G " + big).c_str()), 0);
    struct row {
        int asdf, first_layout;
        bool ext;
    };
    // The extension appears only with ASDF on and first_layout off; turning either one the other
    // way leaves exttype at 0.
    for (row r : {row{1, 0, true}, row{0, 0, false}, row{1, 1, false}}) {
        walk w;
        w.sv.vec.asdf = r.asdf;
        w.t->first_layout = r.first_layout;
        uca *u = uca_alloc();
        asm_dflt_stat st;
        ASSERT_EQ(fill(w, big, u, &st), 3);
        const unixattr &ua = u->u.ux.ua;
        if (r.ext) {
            EXPECT_EQ(ua.ext.exttype, 6);
            EXPECT_EQ(ua.ext.size64, 5ull << 30);
            // 5 GiB does not fit in 32 bits, so the old field holds its largest value rather than
            // the low bits, which would read as a plausible 1 GiB.
            EXPECT_EQ(ua.size, 0xffffffffu);
        } else {
            EXPECT_EQ(ua.ext.exttype, 0);
        }
        uca_free(u);
    }
}

TEST(FillUnixAttrs, AnUnknownTypeIsDroppedFromTheEntryList)
{
    walk w;
    ASSERT_EQ(asm_sv_add_entry(&w.sv, "keep", 1), 1);
    ASSERT_EQ(asm_sv_add_entry(&w.sv, "odd", 2), 1);
    asm_dflt_stat st;
    memset(&st, 0, sizeof st); // no type bits
    w.sv.sv_fname = const_cast<char *>("odd");
    uca *u = uca_alloc();
    // A mode of 0 matches no file type. The result is 0, not the 4 of a failed link read, and the
    // entry named by sv_fname leaves the list so that the folder does not name a file that was not
    // saved.
    EXPECT_EQ(asm_fill_attrs(&w.sv, &st, u), 0);
    ASSERT_NE(w.sv.entries, nullptr);
    EXPECT_STREQ(w.sv.entries->name, "keep");
    EXPECT_EQ(w.sv.entries->next, nullptr);
    // The dropped entry was the last one, so the tail must step back to the next field of "keep".
    // Otherwise the following append would write through the removed node.
    EXPECT_EQ(w.sv.entries_tail, &w.sv.entries->next);
    ASSERT_EQ(asm_sv_add_entry(&w.sv, "next", 3), 1); // the tail still appends
    EXPECT_STREQ(w.sv.entries->next->name, "next");
    uca_free(u);
}

TEST(FillUnixAttrs, TheAesWrapperMarksTheAttributes)
{
    kptest::tempdir dir;
    walk w;
    asm_wrapper comp = {"compressasm", nullptr, nullptr};
    // The chain is aes followed by compressasm, and an aes entry in it is enough to set the flag,
    // here on a folder's attributes.
    asm_wrapper aes = {"aes", nullptr, &comp};
    w.sv.vec.wrappers = &aes;
    uca *u = uca_alloc();
    asm_dflt_stat st;
    ASSERT_EQ(fill(w, dir.path(), u, &st), 3);
    EXPECT_NE(u->u.ux.ua.type & UCA_TYPE_AES, 0u);
    uca_free(u);
}

} // namespace
