// Where the appliance folder's file system shares no blocks (ext4 here), a
// copied range refers to the bytes where they are stored: copies from several
// files, and copies of copies, read back byte for byte through every reader
// of the library, cost no new space, keep what others refer to when a file is
// written, truncated, renamed or removed, free the bytes with the last file
// that refers to them in whatever order files go, and a kill -9 at any step of
// a change leaves no file reading wrong and no referenced bytes freed. A copy
// of the folder (cp -a: new inode numbers) reads the same, and a file whose
// record of shared bytes is lost fails its reads instead of reading zeros.
#include "tests/platform/quoralink_fixture.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <set>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using qltest::P;

namespace
{

class quoralink_shared_store : public qltest::appliance
{
  protected:
    void SetUp() override
    {
        // Where the test's folder shares blocks, copies are reflinks and the store is never used.
        if (reflinks()) GTEST_SKIP() << "the temporary folder shares blocks; see quoralink_reflink_test";
        unsetenv("ZQPSTUB_SHARE_COPIES"); // on by default
        qltest::appliance::SetUp();
    }

    bool reflinks()
    {
        std::string a = dir.file("probe-a"), b = dir.file("probe-b");
        int s = open(a.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600),
            d = open(b.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        std::string block(4096, 'x');
        bool yes = s >= 0 && d >= 0 && write(s, block.data(), block.size()) == (ssize_t)block.size() &&
                   ioctl(d, FICLONE, s) == 0;
        if (s >= 0) close(s);
        if (d >= 0) close(d);
        unlink(a.c_str());
        unlink(b.c_str());
        return yes;
    }

    void TearDown() override
    {
        qltest::appliance::TearDown();
        unsetenv("ZQPSTUB_SHARE_COPIES");
    }

    int open_rw(const char *path, int flags = 0x102)
    {
        zqp_path_t p = P(path);
        int fd = -1;
        EXPECT_EQ(zqp_open_file(cd, &p, flags, 0644, &fd), 0) << path;
        return fd;
    }

    // Synthesises dst (created) from regions of src, one after another.
    void synth(const char *src, const char *dst, const std::vector<std::pair<uint64_t, uint64_t>> &regions,
               uint64_t at = 0, int flags = 0x102)
    {
        int s = open_rw(src, 0);
        int d = open_rw(dst, flags);
        std::vector<zqp_region_t> r;
        uint64_t total = 0;
        for (auto &x : regions) {
            zqp_region_t one = {};
            one.offset = x.first;
            one.length = x.second;
            r.push_back(one);
            total += x.second;
        }
        uint64_t bytes = 0;
        EXPECT_EQ(zqp_synthesize_file(s, d, at, 0, r.size(), r.data(), 0, &bytes), 0) << last_error();
        EXPECT_EQ(bytes, total);
        EXPECT_EQ(zqp_close_file(d), 0);
        EXPECT_EQ(zqp_close_file(s), 0);
    }

    static std::string pick(const std::string &data,
                            const std::vector<std::pair<uint64_t, uint64_t>> &regions)
    {
        std::string out;
        for (auto &x : regions)
            out += data.substr(x.first, x.second);
        return out;
    }

    int remove(const char *path)
    {
        zqp_path_t p = P(path);
        return zqp_unlink(cd, &p);
    }

    // Bytes the appliance folder takes on disk, each inode once (du).
    uint64_t disk_use()
    {
        std::set<std::pair<dev_t, ino_t>> seen;
        uint64_t total = 0;
        walk(host(), &seen, &total);
        return total;
    }

    static void walk(const std::string &dir, std::set<std::pair<dev_t, ino_t>> *seen, uint64_t *total)
    {
        DIR *d = opendir(dir.c_str());
        if (!d) return;
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = dir + "/" + e->d_name;
            struct stat st;
            if (lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                walk(p, seen, total);
            } else if (seen->insert({st.st_dev, st.st_ino}).second) {
                *total += (uint64_t)st.st_blocks * 512;
            }
        }
        closedir(d);
    }

    std::vector<std::string> names_in(const std::string &sub)
    {
        std::vector<std::string> out;
        DIR *d = opendir((host() + "/.zqpstub/shared/" + sub).c_str());
        if (!d) return out;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Every donor a map refers to exists and is counted at least once per map that refers to it.
    void expect_references_hold()
    {
        std::map<std::string, int> wanted;
        for (const std::string &m : names_in("maps")) {
            FILE *f = fopen((host() + "/.zqpstub/shared/maps/" + m).c_str(), "r");
            ASSERT_NE(f, nullptr);
            char line[256];
            std::set<std::string> donors;
            ASSERT_NE(fgets(line, sizeof line, f), nullptr);
            unsigned long long off, len, boff;
            char donor[17];
            while (fscanf(f, "%llu %llu %16s %llu\n", &off, &len, donor, &boff) == 4)
                donors.insert(donor);
            fclose(f);
            for (const std::string &d : donors)
                wanted[d]++;
        }
        for (auto &w : wanted) {
            struct stat st;
            EXPECT_EQ(stat((host() + "/.zqpstub/shared/donors/" + w.first).c_str(), &st), 0)
                << "donor " << w.first << " is referenced but gone";
            FILE *f = fopen((host() + "/.zqpstub/shared/refs/" + w.first).c_str(), "r");
            int count = 0;
            if (f) {
                EXPECT_EQ(fscanf(f, "%d", &count), 1);
                fclose(f);
            }
            EXPECT_GE(count, w.second) << "donor " << w.first << " counted fewer times than it is referenced";
        }
    }

    uint32_t xor_sum(const std::string &s)
    {
        uint32_t v = 0;
        EXPECT_EQ(zqp_checksum_buf(s.data(), s.size(), ZQP_CKSUM_XOR, &v), 0);
        return v;
    }

    // The library's own checksum of a file's content.
    uint32_t file_sum(const char *path)
    {
        int fd = open_rw(path, 0);
        unsigned char b[4] = {};
        uint32_t kind = 0;
        EXPECT_EQ(zqp_checksum_file(fd, b, &kind, 4), 0) << last_error();
        zqp_close_file(fd);
        return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
};

const uint64_t MiB = 1u << 20;

} // namespace

// The store is on unless the setting is 0: a copy of a 1 MiB file made through the library adds no
// MiB to the folder's du, and with the setting 0 it does; either way the copy reads the source's bytes.
TEST_F(quoralink_shared_store, copies_are_shared_by_default_and_plain_bytes_with_the_setting_0)
{
    const struct {
        const char *setting; // null: not set
        bool shared;
    } settings[] = {{nullptr, true}, {"1", true}, {"0", false}};
    const struct {
        const char *name;
        std::function<void(const char *, const char *)> copy;
    } copies[] = {
        {"clone",
         [this](const char *from, const char *to) {
             zqp_path_t s = P(from), d = P(to);
             ASSERT_EQ(zqp_clone(cd, &s, &d, 0), 0) << last_error();
         }},
        {"file copy",
         [this](const char *from, const char *to) {
             int s = open_rw(from, 0), d = open_rw(to);
             ASSERT_EQ(zqp_filecopy_start(s, d, nullptr), 0) << last_error();
             uint64_t done = 0;
             ASSERT_EQ(zqp_filecopy_status(s, d, 0, MiB, &done), 0) << last_error();
             EXPECT_EQ(done, MiB);
             ASSERT_EQ(zqp_filecopy_stop(cd, d), 0);
             zqp_close_file(d);
             zqp_close_file(s);
         }},
        {"synthesis",
         [this](const char *from, const char *to) {
             synth(from, to, {{0, MiB}});
         }},
    };
    int n = 0;
    for (auto &k : settings) {
        if (k.setting)
            setenv("ZQPSTUB_SHARE_COPIES", k.setting, 1);
        else
            unsetenv("ZQPSTUB_SHARE_COPIES");
        zqpstub_reset();
        for (auto &c : copies) {
            SCOPED_TRACE(std::string(k.setting ? k.setting : "not set") + ", " + c.name);
            std::string from = "/su/src" + std::to_string(n), to = "/su/copy" + std::to_string(n);
            std::string data = qltest::noise(MiB, 70 + n++);
            ASSERT_EQ(put(from.c_str(), data), 0);
            uint64_t before = disk_use();
            c.copy(from.c_str(), to.c_str());
            uint64_t grown = disk_use() - before;
            if (k.shared)
                EXPECT_LT(grown, 64u * 1024) << "a shared copy took space of its own";
            else
                EXPECT_GE(grown, MiB) << "a copy with the store off took no space of its own";
            EXPECT_TRUE(get(to.c_str()) == data) << "the copy reads other bytes";
            EXPECT_TRUE(get(from.c_str()) == data) << "the source reads other bytes";
        }
    }
    unsetenv("ZQPSTUB_SHARE_COPIES");
    zqpstub_reset();
    expect_references_hold();
}

TEST_F(quoralink_shared_store, copies_from_several_files_and_copies_of_copies_read_back_byte_for_byte)
{
    std::string a = qltest::noise(3 * MiB + 517, 1), b = qltest::noise(2 * MiB + 99, 2);
    ASSERT_EQ(put("/su/a", a), 0);
    ASSERT_EQ(put("/su/b", b), 0);
    // c: whole blocks and ranges off the block grid from two files, after bytes of its own.
    ASSERT_EQ(put("/su/c", "own bytes first"), 0);
    std::vector<std::pair<uint64_t, uint64_t>> from_a = {{0, MiB}, {MiB + 13, 700000}, {3 * MiB, 517}};
    std::vector<std::pair<uint64_t, uint64_t>> from_b = {{4096, MiB}, {7, 3}};
    synth("/su/a", "/su/c", from_a, 15, 0x2);
    uint64_t at = 15 + MiB + 700000 + 517;
    synth("/su/b", "/su/c", from_b, at, 0x2);
    std::string c = "own bytes first" + pick(a, from_a) + pick(b, from_b);
    // d: a file copy of a window of c (bytes of its own, of a and of b), e: a clone of d.
    int s = open_rw("/su/c", 0), d = open_rw("/su/d");
    ASSERT_EQ(zqp_filecopy_region_start(s, 10, c.size() - 20, d, 0, nullptr), 0);
    uint64_t done = 0;
    ASSERT_EQ(zqp_filecopy_status(s, d, 0, c.size() - 20, &done), 0);
    EXPECT_EQ(done, c.size() - 20);
    ASSERT_EQ(zqp_filecopy_stop(cd, d), 0);
    zqp_close_file(d);
    zqp_close_file(s);
    std::string dd = c.substr(10, c.size() - 20);
    zqp_path_t dp = P("/su/d"), ep = P("/su/e");
    ASSERT_EQ(zqp_clone(cd, &dp, &ep, 0), 0);

    const struct {
        const char *path;
        const std::string &want;
    } cases[] = {{"/su/a", a}, {"/su/b", b}, {"/su/c", c}, {"/su/d", dd}, {"/su/e", dd}};
    for (auto &k : cases) {
        EXPECT_TRUE(get(k.path) == k.want) << k.path << " reads other bytes";
        zqp_stat_t st;
        ASSERT_EQ(stat_of(k.path, &st), 0);
        EXPECT_EQ(st.size, k.want.size()) << k.path << ": the size is the one written";
        EXPECT_EQ(file_sum(k.path), xor_sum(k.want)) << k.path;
        // Reads that start and end inside ranges of other files.
        int fd = open_rw(k.path, 0);
        for (uint64_t off : {(uint64_t)0, (uint64_t)4095, (uint64_t)MiB + 5, (uint64_t)k.want.size() - 3}) {
            char buf[9000];
            uint64_t got = 0;
            ASSERT_EQ(zqp_read(fd, buf, sizeof buf, off, &got), 0);
            EXPECT_EQ(std::string(buf, got), k.want.substr(off, sizeof buf)) << k.path << " at " << off;
        }
        zqp_close_file(fd);
    }
    // The region checksums of a synthesis are checked against the bytes as stored.
    setenv("ZQPSTUB_VERIFY_CHECKSUMS", "1", 1);
    zqpstub_reset();
    int src = open_rw("/su/d", 0), dst = open_rw("/su/f");
    zqp_region_t r = {};
    r.offset = 100;
    r.length = 2 * MiB;
    r.word = xor_sum(dd.substr(100, 2 * MiB));
    uint64_t bytes = 0;
    EXPECT_EQ(zqp_synthesize_file(src, dst, 0, 0, 1, &r, ZQP_CKSUM_XOR, &bytes), 0) << last_error();
    r.word ^= 1;
    EXPECT_EQ(zqp_synthesize_file(src, dst, 0, 0, 1, &r, ZQP_CKSUM_XOR, &bytes), ZQP_ERR_CHECKSUM);
    zqp_close_file(dst);
    zqp_close_file(src);
    unsetenv("ZQPSTUB_VERIFY_CHECKSUMS");
    EXPECT_TRUE(get("/su/f") == dd.substr(100, 2 * MiB));
    ASSERT_NO_FATAL_FAILURE(expect_references_hold());
    // With the setting off, what is stored already reads the same, and new copies are plain bytes.
    setenv("ZQPSTUB_SHARE_COPIES", "0", 1);
    zqpstub_reset();
    EXPECT_TRUE(get("/su/d") == dd);
    synth("/su/d", "/su/plain", {{0, MiB}});
    std::string raw(MiB, '\0');
    FILE *f = fopen((host() + "/su/plain").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(&raw[0], 1, raw.size(), f), raw.size());
    fclose(f);
    EXPECT_TRUE(raw == dd.substr(0, MiB)) << "a copy made without the setting is not a plain file";
}

TEST_F(quoralink_shared_store, copies_cost_no_new_space_and_the_last_file_to_go_frees_it_in_any_order)
{
    const char *files[] = {"/su/base", "/su/copy", "/su/copy2"};
    std::vector<int> order = {0, 1, 2};
    int n = 0;
    do {
        SCOPED_TRACE("deleting in order " + std::to_string(order[0]) + std::to_string(order[1]) +
                     std::to_string(order[2]));
        uint64_t empty = disk_use();
        std::string base = qltest::noise(8 * MiB, 30 + n++);
        ASSERT_EQ(put("/su/base", base), 0);
        uint64_t written = disk_use();
        // copy: nearly all of base; copy2: a copy of copy and new bytes of its own.
        synth("/su/base", "/su/copy", {{0, 8 * MiB - 100}});
        synth("/su/copy", "/su/copy2", {{50, 8 * MiB - 150}});
        int fd = open_rw("/su/copy2", 0x2);
        std::string tail = qltest::noise(MiB, 99);
        uint64_t put_bytes = 0;
        ASSERT_EQ(zqp_write(fd, tail.data(), tail.size(), 8 * MiB - 150, &put_bytes), 0);
        zqp_close_file(fd);
        uint64_t copied = disk_use();
        EXPECT_LT(copied - written, MiB + 64 * 1024) << "16 MiB copied forward cost more than the new MiB";
        std::map<std::string, std::string> want = {{"/su/base", base},
                                                   {"/su/copy", base.substr(0, 8 * MiB - 100)},
                                                   {"/su/copy2", base.substr(50, 8 * MiB - 150) + tail}};
        for (int i : order) {
            ASSERT_EQ(remove(files[i]), 0) << files[i];
            want.erase(files[i]);
            for (auto &w : want)
                EXPECT_TRUE(get(w.first.c_str()) == w.second) << w.first << " after " << files[i] << " went";
            ASSERT_NO_FATAL_FAILURE(expect_references_hold());
        }
        EXPECT_LE(disk_use(), empty + 16 * 1024) << "bytes nothing refers to are still stored";
        EXPECT_TRUE(names_in("donors").empty());
        EXPECT_TRUE(names_in("refs").empty());
        EXPECT_TRUE(names_in("maps").empty());
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(quoralink_shared_store, writes_truncation_rename_and_links_keep_what_other_files_refer_to)
{
    std::string a = qltest::noise(2 * MiB, 5);
    ASSERT_EQ(put("/su/a", a), 0);
    synth("/su/a", "/su/c", {{0, 2 * MiB}});
    std::string c = a;
    // A write into a range c refers to changes c alone.
    int fd = open_rw("/su/c", 0x2);
    uint64_t done = 0;
    ASSERT_EQ(zqp_write(fd, "XYZ", 3, MiB - 1, &done), 0);
    zqp_close_file(fd);
    c.replace(MiB - 1, 3, "XYZ");
    EXPECT_TRUE(get("/su/c") == c);
    EXPECT_TRUE(get("/su/a") == a);
    // A write into a, whose bytes c refers to, changes a alone.
    fd = open_rw("/su/a", 0x2);
    ASSERT_EQ(zqp_write(fd, "abc", 3, 10, &done), 0);
    zqp_close_file(fd);
    std::string a2 = a;
    a2.replace(10, 3, "abc");
    EXPECT_TRUE(get("/su/a") == a2);
    EXPECT_TRUE(get("/su/c") == c);
    // Cut short and grown again, c reads zeros past the cut, not the bytes it referred to.
    fd = open_rw("/su/c", 0x2);
    ASSERT_EQ(zqp_ftruncate(fd, 4096), 0);
    ASSERT_EQ(zqp_ftruncate(fd, 8192), 0);
    zqp_close_file(fd);
    EXPECT_TRUE(get("/su/c") == c.substr(0, 4096) + std::string(4096, '\0'));
    // A rewrite of a (opened to truncate) leaves the files that copied it as they were.
    synth("/su/a", "/su/g", {{0, 2 * MiB}});
    ASSERT_EQ(put("/su/a", "new"), 0);
    EXPECT_TRUE(get("/su/g") == a2);
    // Renamed and linked, g keeps its bytes; they go with its last name.
    zqp_path_t g = P("/su/g"), h = P("/su/h"), l = P("/su/l");
    ASSERT_EQ(zqp_rename(cd, &g, &h), 0);
    ASSERT_EQ(zqp_link(cd, &h, &l), 0);
    ASSERT_EQ(remove("/su/h"), 0);
    EXPECT_TRUE(get("/su/l") == a2);
    ASSERT_NO_FATAL_FAILURE(expect_references_hold());
    ASSERT_EQ(remove("/su/l"), 0);
    // A folder removed whole lets go of what its files referred to.
    zqp_path_t dir = P("/su/dir");
    ASSERT_EQ(zqp_mkdir(cd, &dir, 0755), 0);
    ASSERT_EQ(put("/su/dir/base", a), 0);
    synth("/su/dir/base", "/su/dir/copy", {{0, 2 * MiB}});
    synth("/su/dir/copy", "/su/kept", {{0, MiB}});
    ASSERT_EQ(zqp_rmdir_rf(cd, &dir), 0);
    EXPECT_TRUE(get("/su/kept") == a.substr(0, MiB));
    ASSERT_EQ(remove("/su/kept"), 0);
    ASSERT_EQ(remove("/su/c"), 0);
    ASSERT_EQ(remove("/su/a"), 0);
    EXPECT_TRUE(names_in("donors").empty());
    EXPECT_TRUE(names_in("maps").empty());
}

TEST_F(quoralink_shared_store, files_stored_before_the_shared_store_keep_reading_and_copying)
{
    // A file as an earlier stand-in left it: plain bytes in the folder, no store beside them.
    std::string old = qltest::noise(MiB + 3, 8);
    ASSERT_EQ(mkdir((host() + "/su").c_str(), 0700) == 0 || errno == EEXIST, true);
    FILE *f = fopen((host() + "/su/old").c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(old.data(), 1, old.size(), f), old.size());
    fclose(f);
    struct stat st;
    EXPECT_NE(stat((host() + "/.zqpstub/shared").c_str(), &st), 0);
    EXPECT_TRUE(get("/su/old") == old);
    EXPECT_EQ(file_sum("/su/old"), xor_sum(old));
    synth("/su/old", "/su/new", {{1, MiB}});
    EXPECT_TRUE(get("/su/new") == old.substr(1, MiB));
    EXPECT_TRUE(get("/su/old") == old);
    ASSERT_EQ(remove("/su/old"), 0);
    EXPECT_TRUE(get("/su/new") == old.substr(1, MiB));
}

TEST_F(quoralink_shared_store, the_test_helper_damages_the_stored_bytes_every_sharing_file_reads)
{
    std::string a = qltest::noise(MiB, 9);
    ASSERT_EQ(put("/su/a", a), 0);
    synth("/su/a", "/su/c", {{0, MiB}});
    ASSERT_EQ(put("/su/own", "0123456789"), 0);
    char where[4096];
    // c's bytes lie in a donor, not in c; own's in itself.
    ASSERT_EQ(zqpstub_where((host() + "/su/c").c_str(), 100, 16, where, sizeof where), 0);
    EXPECT_EQ(std::string(where).find(host() + "/.zqpstub/shared/donors/"), 0u) << where;
    EXPECT_NE(std::string(where).find(" 100 16\n"), std::string::npos) << where;
    ASSERT_EQ(zqpstub_where((host() + "/su/own").c_str(), 2, 100, where, sizeof where), 0);
    EXPECT_EQ(std::string(where), host() + "/su/own 2 8\n");
    ASSERT_EQ(zqpstub_damage((host() + "/su/c").c_str(), 100, 16, 0xff), 0);
    std::string bad = a;
    for (int i = 0; i < 16; i++)
        bad[100 + i] = (char)~bad[100 + i];
    EXPECT_TRUE(get("/su/c") == bad);
    EXPECT_TRUE(get("/su/a") == bad) << "the bytes are stored once";
    ASSERT_EQ(zqpstub_damage((host() + "/su/own").c_str(), 0, 1, 0x01), 0);
    EXPECT_EQ(get("/su/own"), "1123456789");
    EXPECT_EQ(zqpstub_damage((host() + "/su/own").c_str(), 5, 10, 0xff), ZQP_ERR_INVALID);
    EXPECT_NE(zqpstub_damage("/nowhere/x", 0, 1, 0xff), 0);
    // The tool says the same.
    std::string cmd = std::string(KP_ZQPSTUB) + " where " + host() + "/su/own 0 4 > " + dir.file("out");
    ASSERT_EQ(system(cmd.c_str()), 0);
    FILE *f = fopen(dir.file("out").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[4096] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_EQ(std::string(line), host() + "/su/own 0 4\n");
}

// A file opened for writing with ZQP_O_SUMS keeps the appliance's sums of its stored bytes: damage
// to them (the test helper's, as a failing disk's) is refused with 5011 naming the offset of the
// damaged block, in the file and in every copy that shares the bytes, while the blocks beside it
// still read; a cut and a rewrite keep the sums right. A file that never asked keeps none and reads
// the damage as before.
TEST_F(quoralink_shared_store, damage_to_the_bytes_of_a_file_that_keeps_sums_is_refused_naming_its_offset)
{
    std::string a = qltest::noise(MiB, 21);
    zqp_path_t p = P("/su/a");
    int fd = -1;
    ASSERT_EQ(zqp_open_file(cd, &p, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0644, &fd), 0);
    uint64_t done = 0;
    ASSERT_EQ(zqp_write(fd, a.data(), 5000, 0, &done), 0);
    ASSERT_EQ(zqp_write(fd, a.data() + 5000, a.size() - 5000, 5000, &done), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    synth("/su/a", "/su/c", {{0, MiB}});
    EXPECT_TRUE(get("/su/a") == a);
    EXPECT_TRUE(get("/su/c") == a);
    ASSERT_EQ(zqpstub_damage((host() + "/su/a").c_str(), 8192 + 100, 16, 0xff), 0);
    for (const char *name : {"/su/a", "/su/c"}) {
        EXPECT_EQ(get(name), "<error 5011>") << name;
        EXPECT_NE(last_error().find("the stored data at offset 8192 fails its checksum"), std::string::npos)
            << name << ": " << last_error();
    }
    std::string next(4096, '\0');
    ASSERT_EQ(zqp_open_file(cd, &p, 0, 0444, &fd), 0);
    EXPECT_EQ(zqp_read(fd, &next[0], next.size(), 4096, &done), 0);
    EXPECT_TRUE(next == a.substr(4096, 4096));
    EXPECT_EQ(zqp_read(fd, &next[0], 10, 8192 + 4000, &done), ZQP_ERR_CHECKSUM);
    ASSERT_EQ(zqp_close_file(fd), 0);
    // Rewritten, the block is good again; cut inside a block and read whole, the file is what it holds.
    ASSERT_EQ(zqp_open_file(cd, &p, 0x2, 0644, &fd), 0);
    ASSERT_EQ(zqp_write(fd, a.data() + 8192, 4096, 8192, &done), 0);
    ASSERT_EQ(zqp_ftruncate(fd, 10000), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    EXPECT_TRUE(get("/su/a") == a.substr(0, 10000));
    EXPECT_EQ(get("/su/c"), "<error 5011>") << "the copy keeps the bytes it shared";
    // Without the flag: no sums, the damage reads as before.
    ASSERT_EQ(put("/su/own", "0123456789"), 0);
    ASSERT_EQ(zqpstub_damage((host() + "/su/own").c_str(), 0, 1, 0x01), 0);
    EXPECT_EQ(get("/su/own"), "1123456789");
}

// Bytes this process has read so far (its rchar).
uint64_t bytes_read()
{
    FILE *f = fopen("/proc/self/io", "r");
    unsigned long long v = 0;
    char line[128];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "rchar: %llu", &v) == 1) break;
    if (f) fclose(f);
    return v;
}

// A file that keeps sums answers its checksum as the CRC-32 of its content, taken from the sums it
// keeps once its bytes are known to match them (closed after writing them, or checked whole once):
// the checksum of such a file, and of one that shares its bytes, reads next to nothing. Damage to
// the stored bytes, to the record of sums or to the record of shared ranges is never taken as good.
TEST_F(quoralink_shared_store, a_checked_file_is_summed_from_its_kept_sums_and_damage_is_never_taken_as_good)
{
    struct damage_case {
        const char *what;
        std::function<void()> damage;
    };
    std::string a = qltest::noise(MiB, 31), own = qltest::noise(8192, 32);
    auto record = [&](const char *name, const char *attr, const char *folder) {
        char id[17] = {};
        EXPECT_EQ(getxattr((host() + name).c_str(), attr, id, 16), 16) << name;
        return host() + "/.zqpstub/" + folder + "/" + id;
    };
    const std::vector<damage_case> cases = {
        {"the shared bytes", [&] { ASSERT_EQ(zqpstub_damage((host() + "/su/a").c_str(), 8192 + 100, 16, 0xff), 0); }},
        {"the file's own bytes", [&] { ASSERT_EQ(zqpstub_damage((host() + "/su/c").c_str(), 4000, 1, 0x01), 0); }},
        {"the record of sums",
         [&] {
             int fd = open(record("/su/c", "user.zqpstub.sums", "sums").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "\x01\x02\x03\x04", 4, 4), 4);
             close(fd);
         }},
        {"the record of shared ranges",
         [&] {
             std::ofstream(record("/su/c", "user.zqpstub.map", "shared/maps")) << "zqpstub-map 2\n8192 x\n";
         }},
    };
    auto checksum = [&](const char *name, uint32_t *kind, uint32_t *value) {
        int fd = open_rw(name, 0);
        unsigned char b[4] = {};
        int rc = zqp_checksum_file(fd, b, kind, 4);
        zqp_close_file(fd);
        *value = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
        return rc;
    };
    for (const damage_case &k : cases) {
        SCOPED_TRACE(k.what);
        remove("/su/a");
        remove("/su/c");
        // a written with sums; c of 8 KiB of its own, then all of a shared.
        zqp_path_t pa = P("/su/a"), pc = P("/su/c");
        int fa = -1, fc = -1;
        uint64_t done = 0;
        ASSERT_EQ(zqp_open_file(cd, &pa, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0644, &fa), 0);
        ASSERT_EQ(zqp_write(fa, a.data(), a.size(), 0, &done), 0);
        ASSERT_EQ(zqp_close_file(fa), 0);
        fa = open_rw("/su/a", 0);
        ASSERT_EQ(zqp_open_file(cd, &pc, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0644, &fc), 0);
        ASSERT_EQ(zqp_write(fc, own.data(), own.size(), 0, &done), 0);
        zqp_region_t r = {};
        r.length = MiB;
        ASSERT_EQ(zqp_synthesize_file(fa, fc, own.size(), 0, 1, &r, 0, &done), 0) << last_error();
        ASSERT_EQ(zqp_close_file(fc), 0);
        ASSERT_EQ(zqp_close_file(fa), 0);
        ASSERT_EQ(get("/su/c"), own + a);
        for (const auto &f : {std::make_pair("/su/a", a), std::make_pair("/su/c", own + a)}) {
            uint32_t kind = 0, value = 0, want = 0;
            uint64_t before = bytes_read();
            ASSERT_EQ(checksum(f.first, &kind, &value), 0) << f.first << ": " << last_error();
            EXPECT_LT(bytes_read() - before, 64u << 10) << f.first << " was read to be checked";
            EXPECT_EQ(kind, (uint32_t)ZQP_CKSUM_CRC32) << f.first;
            ASSERT_EQ(zqp_checksum_buf(f.second.data(), f.second.size(), ZQP_CKSUM_CRC32, &want), 0);
            EXPECT_EQ(value, want) << f.first;
        }
        k.damage();
        uint32_t kind = 0, value = 0;
        EXPECT_NE(checksum("/su/c", &kind, &value), 0) << "damage to " << k.what << " passed";
        EXPECT_EQ(get("/su/c").substr(0, 7), "<error ") << "damage to " << k.what << " was read";
    }
}

// A mark taken within the clock's granularity after the newest change it records is not trusted (a
// change in that same tick would leave the status alike): the file is read and checked, and marked
// anew, after which its checksum reads nothing again.
TEST_F(quoralink_shared_store, a_mark_taken_in_the_tick_of_a_change_is_not_trusted_and_the_file_is_read)
{
    std::string data = qltest::noise(MiB, 51);
    zqp_path_t p = P("/su/m");
    int fd = -1;
    uint64_t done = 0;
    ASSERT_EQ(zqp_open_file(cd, &p, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0644, &fd), 0);
    ASSERT_EQ(zqp_write(fd, data.data(), data.size(), 0, &done), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    char id[17] = {};
    ASSERT_EQ(getxattr((host() + "/su/m").c_str(), "user.zqpstub.sums", id, 16), 16);
    std::string mark = host() + "/.zqpstub/checked/" + id;
    struct stat f = {}, r = {};
    ASSERT_EQ(stat((host() + "/su/m").c_str(), &f), 0);
    ASSERT_EQ(stat((host() + "/.zqpstub/sums/" + id).c_str(), &r), 0);
    std::string text;
    {
        std::ifstream in(mark);
        std::getline(in, text, '\0');
    }
    size_t taken = text.find("taken ");
    ASSERT_NE(taken, std::string::npos) << "closed with its sums, the file is marked";
    // The same mark, taken 50 ms after the newest change it records.
    const struct timespec &newest =
        (f.st_ctim.tv_sec > r.st_ctim.tv_sec ||
         (f.st_ctim.tv_sec == r.st_ctim.tv_sec && f.st_ctim.tv_nsec > r.st_ctim.tv_nsec))
            ? f.st_ctim
            : r.st_ctim;
    long long at = (long long)newest.tv_sec * 1000000000 + newest.tv_nsec + 50000000;
    std::ofstream(mark + ".t") << text.substr(0, taken) << "taken " << at / 1000000000 << " " << at % 1000000000
                               << "\n";
    ASSERT_EQ(rename((mark + ".t").c_str(), mark.c_str()), 0);
    for (bool racy : {true, false}) {
        int rfd = open_rw("/su/m", 0);
        unsigned char b[4] = {};
        uint32_t kind = 0, want = 0;
        uint64_t before = bytes_read();
        ASSERT_EQ(zqp_checksum_file(rfd, b, &kind, 4), 0) << last_error();
        uint64_t read = bytes_read() - before;
        zqp_close_file(rfd);
        if (racy) EXPECT_GE(read, MiB) << "a mark of the same tick spared the reading";
        else EXPECT_LT(read, 64u << 10) << "the file checked whole was not marked anew";
        ASSERT_EQ(zqp_checksum_buf(data.data(), data.size(), ZQP_CKSUM_CRC32, &want), 0);
        EXPECT_EQ((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24, want);
    }
}

// A mark spares the reading of at most 10 checksums: damage made below the file system that leaves
// the status alone (here the bytes changed and the mark made again to the new status, as such a change
// leaves it) is taken from the kept sums by the next 10 checksums, and the one after them reads the file
// whole and refuses it.
TEST_F(quoralink_shared_store, a_mark_vouches_for_a_bounded_number_of_checksums_then_the_file_is_read_whole)
{
    std::string data = qltest::noise(MiB, 61);
    zqp_path_t p = P("/su/v");
    int fd = -1;
    uint64_t done = 0;
    ASSERT_EQ(zqp_open_file(cd, &p, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0644, &fd), 0);
    ASSERT_EQ(zqp_write(fd, data.data(), data.size(), 0, &done), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    char id[17] = {};
    ASSERT_EQ(getxattr((host() + "/su/v").c_str(), "user.zqpstub.sums", id, 16), 16);
    const std::string mark = host() + "/.zqpstub/checked/" + id;
    ASSERT_EQ(access(mark.c_str(), F_OK), 0) << "closed with its sums, the file is marked";
    ASSERT_EQ(zqpstub_damage((host() + "/su/v").c_str(), 300000, 8, 0x5a), 0);
    // The mark of the damaged file's status, taken a second after its last change.
    auto stamp = [](const std::string &path) {
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return std::to_string((unsigned long long)st.st_dev) + " " + std::to_string((unsigned long long)st.st_ino) +
               " " + std::to_string((unsigned long long)st.st_size) + " " +
               std::to_string((long long)st.st_ctim.tv_sec) + " " + std::to_string((long long)st.st_ctim.tv_nsec);
    };
    struct stat f = {};
    ASSERT_EQ(stat((host() + "/su/v").c_str(), &f), 0);
    std::string text;
    {
        std::ifstream in(mark);
        std::getline(in, text, '\0');
    }
    size_t sums = text.find("sums "), taken = text.find("taken ");
    ASSERT_TRUE(sums != std::string::npos && taken != std::string::npos) << text;
    size_t vouched = text.find("vouched ");
    std::string middle = text.substr(sums, (vouched != std::string::npos ? vouched : taken) - sums);
    std::ofstream(mark + ".t") << "zqpstub-checked 1\nfile " << stamp(host() + "/su/v") << "\n"
                               << middle << "taken " << f.st_ctim.tv_sec + 1 << " " << f.st_ctim.tv_nsec << "\n";
    ASSERT_EQ(rename((mark + ".t").c_str(), mark.c_str()), 0);
    int spared = 0;
    bool refused = false;
    for (int i = 0; i < 12 && !refused; i++) {
        int rfd = open_rw("/su/v", 0);
        unsigned char b[4] = {};
        uint32_t kind = 0;
        uint64_t before = bytes_read();
        refused = zqp_checksum_file(rfd, b, &kind, 4) != 0;
        if (!refused && bytes_read() - before < (64u << 10)) spared++;
        zqp_close_file(rfd);
    }
    EXPECT_TRUE(refused) << "the damage was never found";
    EXPECT_EQ(spared, 10) << "checksums taken from the kept sums before the file was read whole";
}

// A mark taken anew after its file became a donor (a change of its status by the store, not of its
// bytes) keeps the count of checksums it spared: the bound counts from the file's first check.
TEST_F(quoralink_shared_store, a_mark_taken_anew_after_its_file_became_a_donor_keeps_its_count)
{
    std::string a = qltest::noise(MiB, 71);
    zqp_path_t pa = P("/su/a"), pc = P("/su/c");
    int fa = -1, fc = -1;
    uint64_t done = 0;
    ASSERT_EQ(zqp_open_file(cd, &pa, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0644, &fa), 0);
    ASSERT_EQ(zqp_write(fa, a.data(), a.size(), 0, &done), 0);
    ASSERT_EQ(zqp_close_file(fa), 0);
    // One checksum of a: true when it was taken from the kept sums, not read.
    auto spared = [&] {
        int fd = open_rw("/su/a", 0);
        unsigned char b[4] = {};
        uint32_t kind = 0;
        uint64_t before = bytes_read();
        EXPECT_EQ(zqp_checksum_file(fd, b, &kind, 4), 0) << last_error();
        bool taken = bytes_read() - before < (64u << 10);
        zqp_close_file(fd);
        return taken;
    };
    int first = 0;
    for (int i = 0; i < 4; i++)
        first += spared() ? 1 : 0;
    EXPECT_EQ(first, 4) << "checksums of the marked file taken from its kept sums";
    // c shares all of a: a gets its second name, and its mark is taken anew at its close.
    fa = open_rw("/su/a", 0);
    ASSERT_EQ(zqp_open_file(cd, &pc, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0644, &fc), 0);
    zqp_region_t r = {};
    r.length = MiB;
    ASSERT_EQ(zqp_synthesize_file(fa, fc, 0, 0, 1, &r, 0, &done), 0) << last_error();
    ASSERT_EQ(zqp_close_file(fc), 0);
    ASSERT_EQ(zqp_close_file(fa), 0);
    ASSERT_EQ(get("/su/c"), a);
    int after = 0;
    while (after < 20 && spared())
        after++;
    EXPECT_EQ(first + after, 10) << "checksums spared in all before the file was read whole";
}

// A writer killed before its close vouches for nothing: a later writer that opens the file without
// cutting it (its own sums made from its own bytes) does not make the damage done meanwhile pass.
TEST_F(quoralink_shared_store, a_writer_killed_before_its_close_leaves_no_mark_a_later_writer_takes_over)
{
    std::string data = qltest::noise(64 << 10, 41);
    pid_t pid = fork();
    if (pid == 0) {
        zqp_path_t p = P("/su/k");
        int fd = -1;
        uint64_t done = 0;
        if (zqp_open_file(cd, &p, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0644, &fd) == 0)
            zqp_write(fd, data.data(), data.size(), 0, &done);
        raise(SIGKILL);
        _exit(1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st));
    ASSERT_EQ(zqpstub_damage((host() + "/su/k").c_str(), 4096 + 10, 1, 0x80), 0);
    zqp_path_t p = P("/su/k");
    int fd = -1;
    uint64_t done = 0;
    ASSERT_EQ(zqp_open_file(cd, &p, 0x2 | ZQP_O_SUMS, 0644, &fd), 0);
    ASSERT_EQ(zqp_write(fd, data.data(), 4096, 32768, &done), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    fd = open_rw("/su/k", 0);
    unsigned char b[4] = {};
    uint32_t kind = 0;
    EXPECT_EQ(zqp_checksum_file(fd, b, &kind, 4), ZQP_ERR_CHECKSUM);
    EXPECT_NE(last_error().find("the stored data at offset 4096 fails its checksum"), std::string::npos)
        << last_error();
    zqp_close_file(fd);
}

// A file's status tells a change to the stored bytes it shares as a change to it: its time is the
// newest of its own and its donors', through zqp_stat and zqp_fstat alike; a file that shares nothing,
// and the file's size, are as they were.
TEST_F(quoralink_shared_store, a_change_to_the_bytes_a_file_shares_is_a_change_to_its_status)
{
    ASSERT_EQ(put("/su/a", qltest::noise(MiB, 11)), 0);
    synth("/su/a", "/su/c", {{0, MiB}});
    ASSERT_EQ(put("/su/own", "0123456789"), 0);
    const zqp_utimes_t old = {1000000000, 1000000000};
    for (const char *name : {"/su/a", "/su/c", "/su/own"}) {
        zqp_path_t p = P(name);
        ASSERT_EQ(zqp_utime(cd, &p, &old), 0) << name;
    }
    auto times = [&](const char *name, uint64_t *size) {
        zqp_path_t p = P(name);
        zqp_stat_t st = {}, fst = {};
        EXPECT_EQ(zqp_stat(cd, &p, &st), 0) << name;
        int fd = open_rw(name, 0);
        EXPECT_EQ(zqp_fstat(fd, &fst), 0) << name;
        zqp_close_file(fd);
        EXPECT_EQ(st.mtime, fst.mtime) << name;
        if (size != nullptr) *size = st.size;
        return (uint64_t)st.mtime;
    };
    uint64_t size = 0;
    EXPECT_EQ(times("/su/c", &size), 1000000000u) << "a file is as old as it and its donors are";
    EXPECT_EQ(size, MiB);
    // Damage where c's bytes lie (a's inode, a donor): c and a have changed, own has not.
    ASSERT_EQ(zqpstub_damage((host() + "/su/c").c_str(), 100, 16, 0xff), 0);
    EXPECT_GT(times("/su/c", &size), 1000000000u);
    EXPECT_EQ(size, MiB);
    EXPECT_GT(times("/su/a", nullptr), 1000000000u);
    EXPECT_EQ(times("/su/own", nullptr), 1000000000u);
    // Its own time set again: the donor's newer one still shows.
    zqp_path_t c = P("/su/c");
    ASSERT_EQ(zqp_utime(cd, &c, &old), 0);
    EXPECT_GT(times("/su/c", nullptr), 1000000000u);
}

// A file written as an incremental's metadata file is (runs copied from its parent between blocks
// written fresh, through one open descriptor) reads back whole after close, in a fresh process and
// after writes over copied and written bytes; each copy adds its run to the end of the file's record
// of shared ranges, which is never made anew for it (its inode stays): a copy costs the same however
// many runs the file already has.
TEST_F(quoralink_shared_store, a_file_of_many_copied_runs_reads_back_whole_and_each_copy_adds_to_its_record)
{
    const uint64_t K4 = 4096;
    const int runs = 1500;
    std::string parent = qltest::noise(2 * runs * K4, 77);
    ASSERT_EQ(put("/su/parent", parent), 0);
    int s = open_rw("/su/parent", 0);
    int d = open_rw("/su/child");
    ASSERT_GE(s, 0);
    ASSERT_GE(d, 0);
    std::string want;
    std::string record;
    ino_t first = 0;
    for (int i = 0; i < runs; i++) {
        zqp_region_t r = {};
        r.offset = 2 * i * K4;
        r.length = K4;
        uint64_t bytes = 0;
        ASSERT_EQ(zqp_synthesize_file(s, d, want.size(), 0, 1, &r, 0, &bytes), 0)
            << i << ": " << last_error();
        ASSERT_EQ(bytes, K4);
        want += parent.substr(r.offset, K4);
        std::string fresh = qltest::noise(K4, 1000 + i);
        uint64_t done = 0;
        ASSERT_EQ(zqp_write(d, fresh.data(), fresh.size(), want.size(), &done), 0) << i;
        ASSERT_EQ(done, K4);
        want += fresh;
        if (i == 0) {
            char id[32] = {};
            ASSERT_GT(getxattr((host() + "/su/child").c_str(), "user.zqpstub.map", id, sizeof id - 1), 0);
            record = host() + "/.zqpstub/shared/maps/" + id;
            struct stat st;
            ASSERT_EQ(stat(record.c_str(), &st), 0);
            first = st.st_ino;
        }
    }
    ASSERT_EQ(zqp_close_file(d), 0);
    ASSERT_EQ(zqp_close_file(s), 0);
    struct stat st;
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, first) << "the record of shared ranges was made anew for a copy";
    int lines = 0;
    FILE *f = fopen(record.c_str(), "r");
    ASSERT_NE(f, nullptr);
    for (int c; (c = fgetc(f)) != EOF;)
        lines += c == '\n';
    fclose(f);
    EXPECT_EQ(lines, 1 + runs) << "one line a run, after the head";
    EXPECT_LT(disk_use(), (uint64_t)(parent.size() + want.size() / 2 + 64 * 4096))
        << "the runs are stored once";
    EXPECT_TRUE(get("/su/child") == want);
    // A fresh process reads it as the library left it on disk.
    auto read_fresh = [&]() {
        std::string out = dir.file("cat");
        std::string cmd = std::string(KP_ZQPSTUB) + " cat " + host() + "/su/child > " + out;
        EXPECT_EQ(system(cmd.c_str()), 0);
        FILE *g = fopen(out.c_str(), "r");
        std::string text;
        char buf[65536];
        size_t n;
        while (g && (n = fread(buf, 1, sizeof buf, g)) > 0)
            text.append(buf, n);
        if (g) fclose(g);
        return text;
    };
    EXPECT_TRUE(read_fresh() == want);
    // Writes over a copied run and over written bytes, then one more run at the end.
    d = open_rw("/su/child", 0x2);
    s = open_rw("/su/parent", 0);
    for (uint64_t at : {700 * 2 * K4 + 10, 3 * K4 + 100}) {
        uint64_t done = 0;
        ASSERT_EQ(zqp_write(d, "overwritten", 11, at, &done), 0) << last_error();
        want.replace(at, 11, "overwritten");
    }
    zqp_region_t r = {};
    r.offset = 5;
    r.length = 3 * K4;
    uint64_t bytes = 0;
    ASSERT_EQ(zqp_synthesize_file(s, d, want.size(), 0, 1, &r, 0, &bytes), 0) << last_error();
    want += parent.substr(5, 3 * K4);
    ASSERT_EQ(zqp_close_file(d), 0);
    ASSERT_EQ(zqp_close_file(s), 0);
    EXPECT_TRUE(get("/su/child") == want);
    EXPECT_TRUE(read_fresh() == want);
    EXPECT_TRUE(get("/su/parent") == parent);
    ASSERT_NO_FATAL_FAILURE(expect_references_hold());
    // The parent goes; the child keeps every byte it shares.
    ASSERT_EQ(remove("/su/parent"), 0);
    EXPECT_TRUE(get("/su/child") == want);
    EXPECT_TRUE(read_fresh() == want);
}

TEST_F(quoralink_shared_store, a_kill_at_any_step_of_a_change_leaves_no_file_reading_wrong)
{
    struct step {
        const char *at; // crash point
        const char *op; // what the killed process did
    };
    const step steps[] = {{"donor", "copy"},    {"counted", "copy"},      {"mapped", "copy"},
                          {"unshare", "write"}, {"counted", "overwrite"}, {"forget", "unlink"},
                          {"mapped", "unlink"}};
    int n = 0;
    for (const step &s : steps) {
        SCOPED_TRACE(std::string(s.at) + " during " + s.op);
        std::string dirname = "/su/k" + std::to_string(n++);
        zqp_path_t dp = P(dirname.c_str());
        ASSERT_EQ(zqp_mkdir(cd, &dp, 0755), 0);
        std::string base = dirname + "/base", copy = dirname + "/copy", target = dirname + "/target";
        std::string data = qltest::noise(2 * MiB, 40 + n);
        ASSERT_EQ(put(base.c_str(), data), 0);
        synth(base.c_str(), copy.c_str(), {{0, 2 * MiB}});
        // For the copy of a copy: target refers to what copy refers to.
        if (!strcmp(s.op, "overwrite")) synth(copy.c_str(), target.c_str(), {{0, MiB}});
        std::string before_target = get(target.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("ZQPSTUB_CRASH_AT", s.at, 1);
            if (!strcmp(s.op, "copy")) {
                int src = -1, dst = -1;
                zqp_path_t sp = P(base.c_str()), tp = P(target.c_str());
                zqp_open_file(cd, &sp, 0, 0, &src);
                zqp_open_file(cd, &tp, 0x102, 0644, &dst);
                zqp_region_t r = {};
                r.length = 2 * MiB;
                uint64_t bytes;
                zqp_synthesize_file(src, dst, 0, 0, 1, &r, 0, &bytes);
            } else if (!strcmp(s.op, "write") || !strcmp(s.op, "overwrite")) {
                // base is a donor: the write gives it an inode of its own; target's write leaves its map.
                const std::string &which = !strcmp(s.op, "write") ? base : target;
                zqp_path_t bp = P(which.c_str());
                int fd = -1;
                zqp_open_file(cd, &bp, 0x2, 0, &fd);
                uint64_t done;
                zqp_write(fd, "zz", 2, 5, &done);
            } else {
                zqp_path_t bp = P(copy.c_str());
                zqp_unlink(cd, &bp);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was not reached";
        // Files whose change finished read as before; the interrupted one reads as before it or as after.
        EXPECT_TRUE(
            get(base.c_str()) == data ||
            (!strcmp(s.op, "write") && get(base.c_str()) == data.substr(0, 5) + "zz" + data.substr(7)));
        std::string c = get(copy.c_str());
        if (!strcmp(s.op, "unlink"))
            EXPECT_TRUE(c == data || c.rfind("<error", 0) == 0) << c.substr(0, 40);
        else
            EXPECT_TRUE(c == data);
        std::string t = get(target.c_str());
        if (!strcmp(s.op, "copy")) {
            EXPECT_TRUE(t == data || t.find_first_not_of('\0') == std::string::npos)
                << "target reads other bytes";
        } else if (!strcmp(s.op, "overwrite")) {
            std::string after = before_target;
            after.replace(5, 2, "zz");
            EXPECT_TRUE(t == before_target || t == after);
        }
        ASSERT_NO_FATAL_FAILURE(expect_references_hold());
        // What is left still goes cleanly, and with it every byte.
        ASSERT_EQ(zqp_rmdir_rf(cd, &dp), 0);
        ASSERT_NO_FATAL_FAILURE(expect_references_hold());
    }
}

TEST_F(quoralink_shared_store, a_copy_of_the_folder_reads_the_same_and_a_lost_record_fails_reads)
{
    std::string a = qltest::noise(2 * MiB + 311, 61);
    ASSERT_EQ(put("/su/a", a), 0);
    ASSERT_EQ(put("/su/c", "own"), 0);
    synth("/su/a", "/su/c", {{0, MiB}, {MiB + 7, 900000}}, 3, 0x2);
    std::string c = "own" + pick(a, {{0, MiB}, {MiB + 7, 900000}});
    synth("/su/c", "/su/d", {{1, c.size() - 1}});
    std::string d = c.substr(1);
    auto id_of = [](const std::string &path) {
        char v[64] = {};
        ssize_t n = getxattr(path.c_str(), "user.zqpstub.map", v, sizeof v - 1);
        return n > 0 ? std::string(v, (size_t)n) : std::string();
    };
    ASSERT_FALSE(id_of(host() + "/su/c").empty()) << "a file that refers to stored bytes carries an id";
    ASSERT_FALSE(id_of(host() + "/su/a").empty()) << "a donor carries an id";
    auto read_via = [](int conn, const char *path) {
        zqp_path_t p = P(path);
        int fd = -1;
        int rc = zqp_open_file(conn, &p, 0, 0444, &fd);
        std::string out;
        char buf[65536];
        uint64_t off = 0, got = 0;
        while (rc == 0 && (rc = zqp_read(fd, buf, sizeof buf, off, &got)) == 0 && got > 0) {
            out.append(buf, got);
            off += got;
        }
        if (fd >= 0) zqp_close_file(fd);
        return rc ? "<error " + std::to_string(rc) + ">" : out;
    };
    const std::map<std::string, std::string> want = {{"/su/a", a}, {"/su/c", c}, {"/su/d", d}};
    const struct {
        const char *what;
        std::string file;            // whose record is damaged, beneath the copy ("" for none)
        std::string damage;          // "map", "donor", "id", "garbled map"
        std::set<std::string> fails; // the files whose reads must then fail
    } cases[] = {
        {"a whole copy", "", "", {}},
        {"the map removed", "/su/c", "map", {"/su/c"}},
        {"the map garbled", "/su/c", "garbled map", {"/su/c"}},
        {"the donor's name removed", "/su/a", "donor", {"/su/c", "/su/d"}},
        {"the id garbled", "/su/d", "id", {"/su/d"}},
    };
    int n = 0;
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::string copy = dir.file("copy" + std::to_string(n++));
        ASSERT_EQ(system(("cp -a '" + host() + "' '" + copy + "'").c_str()), 0);
        struct stat s1, s2;
        ASSERT_EQ(stat((host() + "/su/c").c_str(), &s1), 0);
        ASSERT_EQ(stat((copy + "/su/c").c_str(), &s2), 0);
        ASSERT_NE(s1.st_ino, s2.st_ino) << "the copy has inodes of its own";
        std::string shared = copy + "/.zqpstub/shared/";
        if (!k.file.empty()) {
            std::string id = id_of(copy + k.file);
            ASSERT_FALSE(id.empty());
            if (k.damage == "map") {
                ASSERT_EQ(unlink((shared + "maps/" + id).c_str()), 0);
            }
            if (k.damage == "donor") {
                ASSERT_EQ(unlink((shared + "donors/" + id).c_str()), 0);
            }
            if (k.damage == "garbled map") {
                FILE *f = fopen((shared + "maps/" + id).c_str(), "a");
                ASSERT_NE(f, nullptr);
                fputs("12 34 nothex 0\n", f);
                fclose(f);
            }
            if (k.damage == "id") {
                ASSERT_EQ(setxattr((copy + k.file).c_str(), "user.zqpstub.map", "zz", 2, 0), 0);
            }
        }
        int cd2 = connect(copy, "su");
        ASSERT_GE(cd2, 1);
        for (auto &w : want) {
            std::string got = read_via(cd2, w.first.c_str());
            if (k.fails.count(w.first)) {
                EXPECT_EQ(got.rfind("<error", 0), 0u) << w.first << " read without its record";
                char b[16];
                uint64_t g = 0;
                EXPECT_NE(zqpstub_read((copy + w.first).c_str(), b, sizeof b, 0, &g), 0);
            } else {
                EXPECT_TRUE(got == w.second) << w.first << " reads other bytes in the copy";
            }
        }
        if (k.fails.empty()) {
            // The copy goes its own way: its changes leave the original as it was.
            zqp_path_t ap = P("/su/a");
            ASSERT_EQ(zqp_unlink(cd2, &ap), 0);
            EXPECT_TRUE(read_via(cd2, "/su/d") == d);
        }
        zqp_disconnect(cd2);
        for (auto &w : want)
            EXPECT_TRUE(get(w.first.c_str()) == w.second) << w.first << " changed in the original";
    }
    expect_references_hold();
}

TEST_F(quoralink_shared_store, a_copy_into_another_appliance_folder_carries_the_bytes_its_source_refers_to)
{
    std::string a = qltest::noise(2 * MiB + 5, 71);
    ASSERT_EQ(put("/su/a", a), 0);
    synth("/su/a", "/su/c", {{3, 2 * MiB}});
    std::string c = a.substr(3, 2 * MiB);
    int cd2 = connect(dir.file("other"), "su");
    ASSERT_GE(cd2, 1);
    int src = open_rw("/su/c", 0), dst = -1;
    zqp_path_t tp = P("/su/remote");
    ASSERT_EQ(zqp_open_file(cd2, &tp, 0x102, 0644, &dst), 0) << last_error();
    ASSERT_EQ(zqp_filecopy_start(src, dst, nullptr), 0) << last_error();
    uint64_t done = 0;
    ASSERT_EQ(zqp_filecopy_status(src, dst, 0, c.size(), &done), 0) << last_error();
    EXPECT_EQ(done, c.size());
    zqp_filecopy_stop(cd2, dst);
    zqp_close_file(dst);
    zqp_close_file(src);
    // The other folder holds the bytes themselves: the first folder's store is no part of it.
    std::string got(c.size(), '\0');
    FILE *f = fopen(dir.file("other/su/remote").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(&got[0], 1, got.size(), f), got.size());
    fclose(f);
    EXPECT_TRUE(got == c) << "the copy in the other folder reads other bytes";
    zqp_disconnect(cd2);
}
