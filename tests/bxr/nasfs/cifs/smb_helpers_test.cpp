// The SMB listing's helpers on their own, without a server: the path inside
// the share and its SMB2 form, one entry parsed field by field with each of
// its refusals, the records made from it, and the handle's queue handing
// entries out in order and releasing what is left.
#include "bxr/nasfs/cifs/nasfs_smb_dir.h"
#include "tests/bxr/nasfs/cifs/smbbatch.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nasfslib;

namespace
{

// Consumes the error: it is freed here and only its text lives on. An empty result stands for no
// error in the tables below.
std::string text(errinfo *e)
{
    std::string t = e != nullptr && e->text != nullptr ? e->text : "";
    if (e != nullptr) err_free(e);
    return t;
}

// Lends the string's own buffer, so the pointer is good only while that string exists and is not
// changed.
const uint8_t *bytes(const std::string &s)
{
    return (const uint8_t *)s.data();
}

} // namespace

TEST(SmbHelpers, PathInsideTheShareNeedsTheMountPointAtAComponentBoundary)
{
    // The last component alone has NASFS_NAME_MAX characters, so the path is refused for its
    // length although it lies below the mount point.
    std::string longer = "/mnt/smb/" + std::string(NASFS_NAME_MAX, 'n');
    struct {
        // Slashes at the end of the mount point are ignored, and a mount point of "/" leaves the
        // path as it is. Only a component that is exactly ".." is refused, so "..x" passes. An
        // empty mount point matches no path.
        std::string path, mnt, inshare, error; // error: a part of the refusal, "" for none
    } cases[] = {
        {"/mnt/smb", "/mnt/smb", "", ""},
        {"/mnt/smb", "/mnt/smb/", "", ""},
        {"/mnt/smb/a/b", "/mnt/smb", "/a/b", ""},
        {"/mnt/smb/a/b", "/mnt/smb//", "/a/b", ""},
        {"/a", "/", "/a", ""},
        {"/mnt/smb/..x", "/mnt/smb", "/..x", ""},
        {"/mnt/smbX", "/mnt/smb", "", "is not below the mount point"},
        {"/mnt", "/mnt/smb", "", "is not below the mount point"},
        {"relative", "/mnt/smb", "", "is not below the mount point"},
        {"/mnt/smb/../x", "/mnt/smb", "", "is not below the mount point"},
        {"/mnt/smb/a/..", "/mnt/smb", "", "is not below the mount point"},
        {"/x", "", "", "is not below the mount point"},
        {longer, "/mnt/smb", "", "is too long"},
    };
    for (auto &c : cases) {
        // Starts with a value no case expects, so the checks show that the function writes its
        // result both ways: the path on success, an empty string on refusal.
        std::string got = "untouched";
        std::string err = text(nasfs_smb_parse_path(c.path, c.mnt, got));
        if (c.error.empty()) {
            EXPECT_EQ(err, "") << c.path;
            EXPECT_EQ(got, c.inshare) << c.path;
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << c.path << ": " << err;
            // The message must name the path; its first 40 characters are enough, so the overlong
            // one need not be repeated whole.
            EXPECT_NE(err.find(c.path.substr(0, 40)), std::string::npos) << err;
            EXPECT_EQ(got, "") << c.path;
        }
    }
}

TEST(SmbHelpers, ResolvedPathBecomesTheSmb2Form)
{
    // One leading slash is dropped, since SMB2 names start at the share's root without a
    // separator, and the remaining slashes become backslashes. "//a" therefore keeps its second
    // slash as a backslash, and a leading backslash is not removed.
    struct {
        const char *resolved, *fixed;
    } cases[] = {
        {"", ""},       {"/", ""},       {"/a", "a"},          {"/a/b/c", "a\\b\\c"},
        {"//a", "\\a"}, {"a/b", "a\\b"}, {"\\a\\b", "\\a\\b"},
    };
    for (auto &c : cases)
        EXPECT_EQ(nasfs_smb_fix_path(c.resolved), c.fixed) << c.resolved;
}

TEST(SmbHelpers, EntryFieldsAreTakenFromTheirOffsets)
{
    // The bytes of the size and of the inode all differ, so a wrong offset or a wrong byte order
    // changes the value read.
    std::string e = smbtest::entry("file.txt", 0x21, 0x1122334455667788ULL, 4096, 0xA1B2C3D4E5F60718ULL);
    // Windows file time counts units of 100 ns, so 10,000,000 of them make the second before the
    // epoch; the result has to be -1 and not a huge unsigned number.
    smbtest::put64(e, 8, 116444736000000000ULL - 10000000ULL); // creation 1 s before the epoch
    nasfs_smb_file_info fi{};
    // Each of the three extract functions fills its own fields of the same record, so fi is passed
    // on from one to the next.
    nasfs_smb_extract_other(bytes(e), fi);
    EXPECT_EQ(fi.size, 0x1122334455667788ULL);
    EXPECT_EQ(fi.alloc_size, 4096u);
    EXPECT_EQ(fi.attr, 0x21u);
    EXPECT_EQ(fi.ino, 0xA1B2C3D4E5F60718ULL);

    nasfs_smb_extract_timestamps(bytes(e), nasfs_smb_local_codec, fi);
    // The fractions are 16, 24 and 32 units of 100 ns, all different, so two swapped times would
    // be noticed.
    struct {
        const char *which;
        struct timespec got;
        time_t sec;
        long nsec;
    } times[] = {
        {"creation", fi.btime, -1, 0},
        {"access", fi.atime, 1000, 1600},
        {"write", fi.mtime, 1000, 2400},
        {"change", fi.ctime, 1000, 3200},
    };
    for (auto &t : times) {
        EXPECT_EQ(t.got.tv_sec, t.sec) << t.which;
        EXPECT_EQ(t.got.tv_nsec, t.nsec) << t.which;
    }

    ASSERT_EQ(nasfs_smb_extract_filenames(bytes(e), e.size(), nasfs_smb_local_codec, fi), nullptr);
    EXPECT_EQ(fi.name, "file.txt");
    EXPECT_EQ(fi.short_name, "");
    // A short name of 24 bytes (the field's room) is taken.
    std::string s = e;
    // Byte 68 holds the short name's length in bytes and the name starts at byte 70. Twelve UTF-16
    // characters, low byte first, fill the 24 bytes exactly; the next test shows that 25 is
    // refused.
    s[68] = 24;
    for (int i = 0; i < 12; i++)
        s[70 + 2 * i] = (char)('A' + i), s[71 + 2 * i] = 0;
    ASSERT_EQ(nasfs_smb_extract_filenames(bytes(s), s.size(), nasfs_smb_local_codec, fi), nullptr);
    EXPECT_EQ(fi.short_name, "ABCDEFGHIJKL");
}

TEST(SmbHelpers, EntryRefusalsSayWhetherTheBatchCanGoOn)
{
    std::string good = smbtest::entry("a", 0x20, 1, 1, 7);
    std::string last = smbtest::entry("z", 0x20, 1, 1, 8, 0, true);
    std::string badshort = smbtest::entry("b", 0x20, 1, 1, 7, 25);
    // Three bytes are no whole number of UTF-16 characters: the length fits the field, but the
    // conversion fails.
    std::string oddshort = smbtest::entry("b", 0x20, 1, 1, 7, 3);
    std::string longname = good;
    // The name's length is stored at byte 60 and the name starts at 104, so this claims two bytes
    // more than the entry has. In the batch those bytes exist, as the start of the next entry; the
    // limit must be the entry's end, not the data's.
    smbtest::put32(longname, 60, (uint32_t)(good.size() - 104 + 2));
    std::string surrogate = good;
    surrogate[104] = 0x00, surrogate[105] = (char)0xDC; // a lone low surrogate
    // Only the fixed part is left, without a name, and the offset 0 marks it as the last entry, so
    // the size of the data is what shows it to be too short.
    std::string small = good.substr(0, 104);
    smbtest::put32(small, 0, 0);
    std::string inside = good;
    smbtest::put32(inside, 0, 8);
    // The value of next tells the caller how to go on: a size is the distance to the next entry, 0
    // means this was the last one, and SIZE_MAX means the offset cannot be used and the batch
    // ends. A bad name still gives a usable distance, which is what lets the batch parser skip
    // that entry.
    const size_t STOP = SIZE_MAX;
    struct {
        const char *what;
        std::string data;
        size_t next;
        const char *error; // "" for none
    } cases[] = {
        {"sound entry", good + last, good.size(), ""},
        {"sound last entry", last, 0, ""},
        {"three bytes", "abc", STOP, "due to incorrect data length"},
        {"offset past the data", good.substr(0, 110), STOP, "length greater than the entire data packet"},
        {"offset inside the fixed part", inside + last, STOP, "because packet length is small"},
        {"last entry too short", small, 0, "because packet length is small"},
        {"short name of 25 bytes", badshort + last, badshort.size(), "shortfilename due to length mismatch"},
        {"short name not convertible", oddshort + last, oddshort.size(),
         "Unable to extract shortfilename from query directory"},
        {"name past the entry", longname + last, longname.size(), "full filename due to length mismatch"},
        {"name not convertible", surrogate + last, surrogate.size(),
         "Unable to extract full filename from query directory"},
    };
    for (auto &c : cases) {
        nasfs_smb_file_info fi{};
        // A value no case expects, so next has to be written on refusals as well.
        size_t next = 12345;
        std::string err = text(
            nasfs_smb_parse_directory_and_id(bytes(c.data), c.data.size(), nasfs_smb_local_codec, fi, next));
        EXPECT_EQ(next, c.next) << c.what;
        if (*c.error == '\0') {
            EXPECT_EQ(err, "") << c.what;
            // The sound entry was built with inode 7 and the last one with 8, so this shows which
            // of the two was read.
            EXPECT_EQ(fi.ino, c.next == 0 ? 8u : 7u) << c.what;
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
        }
    }
}

TEST(SmbHelpers, RecordsMadeFromAnEntry)
{
    // Blocks are the allocated bytes divided by 512 and rounded up: 513 gives 2 and 4096 gives 8.
    // The last case, 2^40 bytes, gives 2^31 blocks, one more than a signed 32-bit count can hold.
    struct {
        uint32_t attr;
        uint64_t alloc;
        uint32_t mode;
        nlink_t links;
        blkcnt_t blocks;
    } cases[] = {
        {0x1 | 0x2, 0, 0x8001, 1, 0},       // read-only hidden file, nothing allocated
        {0x10, 512, 0x4080, 2, 1},          // plain directory
        {0x20, 513, 0x80C0, 1, 2},          // part of a block counts whole
        {0x10 | 0x400, 4096, 0xA080, 2, 8}, // a junction: a link, still with a directory's link count
        {0x4, 1ULL << 40, 0x8088, 1, 1LL << 31},
    };
    for (auto &c : cases) {
        nasfs_smb_file_info fi{};
        fi.size = 12345;
        fi.alloc_size = c.alloc;
        fi.attr = c.attr;
        fi.ino = 99;
        // struct stat has no field for the creation time, so this value differs from the others
        // and must not turn up in any of the times checked below.
        fi.btime = {5, 5};
        fi.atime = {10, 1};
        fi.mtime = {20, 2};
        fi.ctime = {30, 3};
        fi.name = "entry";
        kpstat st;
        // Filled with a pattern so that a field the conversion forgets does not pass as zero, as
        // st_rdev otherwise could.
        memset(&st, 0x5A, sizeof st);
        nasfs_smb_convert_to_stat(fi, -3, st);
        EXPECT_EQ(st.st.st_mode, c.mode) << std::hex << c.attr;
        EXPECT_EQ(st.st.st_nlink, c.links) << std::hex << c.attr;
        EXPECT_EQ(st.st.st_blocks, c.blocks) << std::hex << c.attr;
        EXPECT_EQ(st.kp_st_blocks64, (uint64_t)c.blocks);
        EXPECT_EQ(st.st.st_dev, (dev_t)-3);
        EXPECT_EQ(st.st.st_ino, 99u);
        EXPECT_EQ(st.kp_st_ino64, 99u);
        EXPECT_EQ(st.st.st_size, 12345);
        EXPECT_EQ(st.kp_st_size64, 12345u);
        EXPECT_EQ(st.st.st_blksize, 512);
        EXPECT_EQ(st.st.st_uid, getuid());
        EXPECT_EQ(st.st.st_gid, getgid());
        EXPECT_EQ(st.st.st_rdev, 0u);
        EXPECT_EQ(st.st.st_atim.tv_sec, 10);
        EXPECT_EQ(st.st.st_atim.tv_nsec, 1);
        EXPECT_EQ(st.st.st_mtim.tv_sec, 20);
        EXPECT_EQ(st.st.st_mtim.tv_nsec, 2);
        EXPECT_EQ(st.st.st_ctim.tv_sec, 30);
        EXPECT_EQ(st.st.st_ctim.tv_nsec, 3);
    }

    struct {
        std::string name;
        // One byte of d_name is kept for the terminator, so an overlong name is cut to
        // NASFS_NAME_MAX - 1 characters, and d_reclen gives the length after the cut.
        size_t kept;
    } names[] = {{"entry", 5}, {std::string(NASFS_NAME_MAX + 10, 'x'), NASFS_NAME_MAX - 1}};
    for (auto &n : names) {
        nasfs_smb_file_info fi{};
        fi.ino = 42;
        fi.name = n.name;
        nasfs_dirent d;
        memset(&d, 0x5A, sizeof d);
        nasfs_smb_convert_to_dirent(fi, d);
        EXPECT_EQ(d.d_ino, 42u);
        EXPECT_EQ(d.d_off, 0);
        EXPECT_EQ(d.d_type, 0);
        EXPECT_EQ(d.d_reclen, n.kept);
        // strnlen stops at the end of the field, so a missing terminator shows as a wrong length
        // instead of a read beyond it.
        EXPECT_EQ(strnlen(d.d_name, sizeof d.d_name), n.kept);
        EXPECT_EQ(std::string(d.d_name), n.name.substr(0, n.kept));
    }
}

TEST(SmbHelpers, CopiedEntryKeepsItsFieldsAndStaysTerminated)
{
    nasfs_dirent from;
    memset(&from, 'q', sizeof from); // a name without its terminator
    from.d_ino = 5;
    from.d_off = 6;
    from.d_reclen = 7;
    from.d_type = 1;
    nasfs_dirent to;
    nasfs_smb_copy_dirent(from, to);
    EXPECT_EQ(to.d_ino, 5u);
    EXPECT_EQ(to.d_off, 6);
    EXPECT_EQ(to.d_reclen, 7);
    EXPECT_EQ(to.d_type, 1);
    // The source has no terminator, so the copy has to stop one byte before the end and add its
    // own.
    EXPECT_EQ(strnlen(to.d_name, sizeof to.d_name), (size_t)NASFS_NAME_MAX - 1);
    strcpy(from.d_name, "short");
    // Copied over the long name of before: the terminator after "short" must be written too, or
    // the old characters would follow it.
    nasfs_smb_copy_dirent(from, to);
    EXPECT_STREQ(to.d_name, "short");
}

TEST(SmbHelpers, QueueHandsEntriesOutInOrderAndTheHandleReleasesTheRest)
{
    nasfs_smb_dir_handle *h = nasfs_smb_alloc_dir_handle("/mnt/smb/a");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->dir);
    EXPECT_EQ(h->dir->path, "/mnt/smb/a");
    EXPECT_EQ(h->outbuf_len, 65536u);
    EXPECT_EQ(h->file_index, 0u);
    EXPECT_TRUE(h->queue.empty());
    std::string batch = smbtest::entry("one", 0x20, 1, 1, 1) + smbtest::entry("two", 0x10, 0, 0, 2) +
                        smbtest::entry("three", 0x20, 3, 3, 3, 0, true);
    int skipped = -1;
    // The parser appends straight to the handle's queue, which is how a batch from the server is
    // kept until the entries are asked for one by one.
    ASSERT_EQ(nasfs_smb_parse_batch(bytes(batch), batch.size(), 9, nasfs_smb_local_codec, h->queue, skipped),
              nullptr);
    EXPECT_EQ(skipped, 0);
    nasfs_dirent d;
    kpstat st;
    // Each call takes the entry at the front and removes it, so the order of the batch is kept and
    // one of the three is left afterwards.
    for (const char *want : {"one", "two"}) {
        ASSERT_TRUE(nasfs_smb_listdir_replyone(*h, d, st));
        EXPECT_STREQ(d.d_name, want);
        EXPECT_EQ(d.d_reclen, strlen(want));
        EXPECT_EQ(st.st.st_dev, (dev_t)9);
    }
    EXPECT_EQ(h->queue.size(), 1u);
    // The last one stays queued: releasing the handle releases it (the sanitizer sees no leak).
    nasfs_smb_free_dir_handle(h);
    // Releasing a null handle is allowed and does nothing.
    nasfs_smb_free_dir_handle(nullptr);

    nasfs_smb_dir_handle *e = nasfs_smb_alloc_dir_handle("");
    ASSERT_NE(e, nullptr);
    // An empty queue gives false and leaves d and st alone: they still hold "two" from the loop
    // above, which is what is queued next and comes back.
    EXPECT_FALSE(nasfs_smb_listdir_replyone(*e, d, st));
    add_direntry(e->queue, d, st);
    EXPECT_TRUE(nasfs_smb_listdir_replyone(*e, d, st));
    EXPECT_STREQ(d.d_name, "two");
    EXPECT_EQ(nasfs_smb_dir_close(nullptr), nullptr);
    nasfs_smb_free_dir_handle(e);
}
