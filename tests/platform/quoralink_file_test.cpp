// Files and folders on the local-folder appliance: opens and their flags, data,
// status records, path operations, directory streams, and the appliance folder
// as the limit no path can leave.
#include "tests/platform/quoralink_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

using qltest::P;

namespace {

class quoralink_files : public qltest::appliance {};

std::string slurp(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

} // namespace

TEST_F(quoralink_files, both_path_forms_name_the_same_file)
{
    ASSERT_EQ(put("/su/dir0", ""), 0);
    zqp_path_t wrapper = P("//su//a.txt"), engine = {"su", "/a.txt"}, engine2 = {"/su", "a.txt"};
    int fd = -1;
    ASSERT_EQ(zqp_open_file(cd, &wrapper, 0x2 | ZQP_O_CREAT, 0644, &fd), 0);
    uint64_t done;
    ASSERT_EQ(zqp_write(fd, "hello", 5, 0, &done), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    zqp_stat_t a, b;
    ASSERT_EQ(zqp_stat(cd, &engine, &a), 0);
    ASSERT_EQ(zqp_stat(cd, &engine2, &b), 0);
    EXPECT_EQ(a.ino, b.ino);
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(slurp(host() + "/su/a.txt"), "hello");
}

TEST_F(quoralink_files, open_flags_create_truncate_exclusive_and_missing_parents)
{
    zqp_path_t p = P("/su/f");
    int fd = 5;
    // Without create a missing file is 5004 and the descriptor is -1.
    EXPECT_EQ(zqp_open_file(cd, &p, 0, 0444, &fd), ZQP_ERR_NOENT);
    EXPECT_EQ(fd, -1);
    zqp_path_t deep = P("/su/no/such/f");
    EXPECT_EQ(zqp_open_file(cd, &deep, 0x102, 0666, &fd), ZQP_ERR_NOENT);
    ASSERT_EQ(put("/su/f", "0123456789"), 0);
    // Exclusive create of an existing file: 5056 and -1 (also through the extension form).
    EXPECT_EQ(zqp_open_file(cd, &p, 0x2 | ZQP_O_CREAT | ZQP_O_EXCL, 0644, &fd), ZQP_ERR_EXISTS);
    EXPECT_EQ(fd, -1);
    zqp_open_ext_t ext = {};
    EXPECT_EQ(zqp_open_file_ext(cd, &p, ZQP_O_CREAT | ZQP_O_EXCL, ZQP_ACCESS_WRITE, -2, 1, &ext, &fd), ZQP_ERR_EXISTS);
    EXPECT_EQ(fd, -1);
    // The engine's write open of an existing file keeps the data; a truncating open drops it.
    ASSERT_EQ(zqp_open_file(cd, &p, 0x102 | 0x80000 | 0x8000, 0666, &fd), 0);
    zqp_stat_t st;
    ASSERT_EQ(zqp_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 10u);
    ASSERT_EQ(zqp_close_file(fd), 0);
    ASSERT_EQ(zqp_open_file_ext(cd, &p, ZQP_O_CREAT | ZQP_O_TRUNC, ZQP_ACCESS_WRITE, -2, 1, &ext, &fd), 0);
    ASSERT_EQ(zqp_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 0u);
    // A write-only descriptor cannot read, a read-only one cannot write.
    char c;
    uint64_t n;
    EXPECT_EQ(zqp_read(fd, &c, 1, 0, &n), ZQP_ERR_ACCESS);
    ASSERT_EQ(zqp_close_file(fd), 0);
    ASSERT_EQ(zqp_open_file(cd, &p, 0, 0444, &fd), 0);
    EXPECT_EQ(zqp_write(fd, "x", 1, 0, &n), ZQP_ERR_ACCESS);
    ASSERT_EQ(zqp_close_file(fd), 0);
    // New files get the mode asked for.
    zqp_path_t m = P("/su/mode");
    ASSERT_EQ(zqp_open_file(cd, &m, 0x102, 0600, &fd), 0);
    ASSERT_EQ(zqp_fstat(fd, &st), 0);
    EXPECT_EQ(st.mode, 0100600u);
    zqp_close_file(fd);
}

TEST_F(quoralink_files, reads_are_positioned_and_short_at_the_end)
{
    std::string data = qltest::noise(100000, 7);
    ASSERT_EQ(put("/su/data", data), 0);
    zqp_path_t p = P("/su/data");
    int fd;
    ASSERT_EQ(zqp_open_file(cd, &p, 0x1000 | 0x8, 0444, &fd), 0);
    char buf[32768];
    uint64_t got = 0;
    // A 32 KiB window that runs past the end gives the bytes that exist.
    ASSERT_EQ(zqp_read(fd, buf, sizeof(buf), 98304, &got), 0);
    EXPECT_EQ(got, 100000u - 98304u);
    EXPECT_EQ(std::string(buf, got), data.substr(98304));
    ASSERT_EQ(zqp_read(fd, buf, 10, 100000, &got), 0);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(zqp_read(fd, buf, 100, 500, &got), 0);
    EXPECT_EQ(std::string(buf, got), data.substr(500, 100));
    zqp_read_stats_t rs;
    ASSERT_EQ(zqp_get_active_read_stats(fd, &rs), 0);
    EXPECT_EQ(rs.words[0], 1796u);
    EXPECT_EQ(rs.words[1], 3u);
    EXPECT_NE(((unsigned char *)&rs)[32], 0);
    EXPECT_EQ(zqp_close_file(fd), 0);
    // A closed descriptor is unknown.
    EXPECT_EQ(zqp_read(fd, buf, 1, 0, &got), ZQP_ERR_SYSCALL);
    EXPECT_EQ(zqp_close_file(fd), ZQP_ERR_SYSCALL);
}

TEST_F(quoralink_files, writes_at_offsets_and_their_statistics)
{
    zqp_path_t p = P("/su/w");
    int fd;
    ASSERT_EQ(zqp_open_file(cd, &p, 0x102, 0666, &fd), 0);
    uint64_t done;
    ASSERT_EQ(zqp_write(fd, "world", 5, 6, &done), 0);
    EXPECT_EQ(done, 5u);
    ASSERT_EQ(zqp_write(fd, "hello ", 6, 0, &done), 0);
    ASSERT_EQ(zqp_fsync(fd), 0);
    zqp_write_stats_t ws;
    ASSERT_EQ(zqp_get_active_write_stats(fd, &ws), 0);
    EXPECT_EQ(ws.words[0], 11u);
    EXPECT_EQ(ws.words[2], 11u);
    EXPECT_EQ(ws.words[3], 11u);
    EXPECT_EQ(ws.words[5], 11u);
    zqp_comp_stats_t cs;
    ASSERT_EQ(zqp_comp_stat(fd, &cs), 0);
    EXPECT_EQ(cs.words[0], 11u);
    EXPECT_EQ(cs.words[1], 1u);
    ASSERT_EQ(zqp_ftruncate(fd, 5), 0);
    ASSERT_EQ(zqp_fchmod(fd, 0640), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    EXPECT_EQ(get("/su/w"), "hello");
    // The local file keeps the owner's bits alone: other users of the host reach no appliance file.
    struct stat st;
    ASSERT_EQ(::stat((host() + "/su/w").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(quoralink_files, folders_open_read_only_and_refuse_file_calls)
{
    zqp_path_t d = P("/su/dir");
    ASSERT_EQ(zqp_mkdir(cd, &d, 0777), 0);
    int fd;
    EXPECT_EQ(zqp_open_file(cd, &d, 0x102, 0666, &fd), ZQP_ERR_NOT_FILE);
    ASSERT_EQ(zqp_open_file(cd, &d, 0, 0444, &fd), 0);
    zqp_comp_stats_t cs;
    EXPECT_EQ(zqp_comp_stat(fd, &cs), ZQP_ERR_NOT_FILE);
    zqp_stat_t st;
    ASSERT_EQ(zqp_fstat(fd, &st), 0);
    EXPECT_EQ(st.mode & 0xF000, 0x4000u);
    EXPECT_EQ(zqp_close_file(fd), 0);
    EXPECT_EQ(zqp_unlink(cd, &d), ZQP_ERR_NOT_FILE);
}

TEST_F(quoralink_files, status_record_and_existence)
{
    ASSERT_EQ(put("/su/s", "12345"), 0);
    zqp_path_t times = P("/su/s");
    zqp_utimes_t t = {1000000000, 1200000000};
    ASSERT_EQ(zqp_utime(cd, &times, &t), 0);
    zqp_stat_t st;
    ASSERT_EQ(stat_of("/su/s", &st), 0);
    const unsigned char *raw = (const unsigned char *)&st;
    uint64_t size;
    uint32_t mtime, mode;
    memcpy(&size, raw + 40, 8);
    memcpy(&mtime, raw + 68, 4);
    memcpy(&mode, raw + 20, 4);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(mtime, 1200000000u);
    EXPECT_EQ(mode & 0xF000, 0x8000u);
    EXPECT_EQ(st.atime, 1000000000u);
    EXPECT_EQ(stat_of("/su/nope", &st), ZQP_ERR_NOENT);
    EXPECT_EQ(stat_of("/su/s/below", &st), ZQP_ERR_NOENT);
    zqp_path_t a = P("/su/s"), missing = P("/su/nope");
    EXPECT_EQ(zqp_access(cd, &a, 0), 0);
    EXPECT_EQ(zqp_access(cd, &a, 6), 0);
    EXPECT_EQ(zqp_access(cd, &missing, 0), ZQP_ERR_NOENT);
    EXPECT_EQ(zqp_stat64(cd, &a, &st), 0);
    EXPECT_EQ(st.size, 5u);
}

TEST_F(quoralink_files, paths_never_leave_the_appliance)
{
    // Outside files the tests could otherwise reach.
    FILE *f = fopen(dir.file("secret").c_str(), "w");
    fputs("outside", f);
    fclose(f);
    ASSERT_EQ(symlink(dir.file("secret").c_str(), (host() + "/su/link").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), (host() + "/su/dirlink").c_str()), 0);
    zqp_stat_t st;
    int fd = 0;
    struct {
        const char *path;
        int code;
    } cases[] = {
        {"/su/../secret", ZQP_ERR_ACCESS},
        {"/su/./x", ZQP_ERR_ACCESS},
        {"/../app/su/x", ZQP_ERR_ACCESS},
        {"/.zqpstub/lock", ZQP_ERR_ACCESS},
        {"/su/link", ZQP_ERR_ACCESS},
        {"/su/dirlink/secret", ZQP_ERR_ACCESS},
    };
    for (auto &c : cases) {
        zqp_path_t p = P(c.path);
        EXPECT_EQ(zqp_stat(cd, &p, &st), c.code) << c.path;
        EXPECT_NE(zqp_open_file(cd, &p, 0x102, 0666, &fd), 0) << c.path;
        EXPECT_EQ(fd, -1);
    }
    zqp_path_t through = P("/su/dirlink/new");
    EXPECT_NE(zqp_open_file(cd, &through, 0x302, 0666, &fd), 0);
    EXPECT_EQ(slurp(dir.file("secret")), "outside");
    EXPECT_EQ(slurp(dir.file("new")), "<missing>");
    // A unit name with a leading dot is never a storage unit.
    zqp_path_t hidden = {".zqpstub", "lock"};
    EXPECT_EQ(zqp_stat(cd, &hidden, &st), ZQP_ERR_ACCESS);
    // A null path is no path, never the unit's root (a null unit is allowed: the path names it).
    ASSERT_EQ(put("/su/kept", "k"), 0);
    zqp_path_t null_path = {"su", nullptr}, null_unit = {nullptr, "/su/kept"}, kept = P("/su/kept");
    EXPECT_EQ(zqp_stat(cd, &null_unit, &st), 0);
    EXPECT_EQ(zqp_stat(cd, &null_path, &st), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_stat(cd, nullptr, &st), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_open_file(cd, &null_path, 0, 0, &fd), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_access(cd, &null_path, 0), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_rmdir_rf(cd, &null_path), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_rename(cd, &kept, &null_path), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_rename(cd, &kept, nullptr), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_link(cd, &kept, &null_path), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_clone(cd, &kept, &null_path, 1), ZQP_ERR_INVALID);
    EXPECT_EQ(get("/su/kept"), "k");
}

TEST_F(quoralink_files, files_and_folders_made_are_the_owners_alone_whatever_the_umask)
{
    mode_t before = umask(0);
    zqp_path_t d = P("/su/open"), f = P("/su/open/marker");
    ASSERT_EQ(zqp_mkdir(cd, &d, 0755), 0);
    int fd = -1;
    ASSERT_EQ(zqp_open_file(cd, &f, 0x2 | ZQP_O_CREAT, 0644, &fd), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    umask(before);
    struct stat st;
    ASSERT_EQ(::stat((host() + "/su/open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((host() + "/su/open/marker").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(quoralink_files, mkdir_rmdir_unlink_link_rename)
{
    zqp_path_t d = P("/su/d"), dd = P("/su/d/e"), orphan = P("/su/x/y");
    EXPECT_EQ(zqp_mkdir(cd, &orphan, 0777), ZQP_ERR_NOENT);
    ASSERT_EQ(zqp_mkdir(cd, &d, 0777), 0);
    EXPECT_EQ(zqp_mkdir(cd, &d, 0777), ZQP_ERR_EXISTS);
    ASSERT_EQ(zqp_mkdir(cd, &dd, 0777), 0);
    EXPECT_EQ(zqp_rmdir(cd, &d), ZQP_ERR_NOT_EMPTY);
    ASSERT_EQ(put("/su/d/e/f", "data"), 0);
    zqp_path_t f = P("/su/d/e/f"), g = P("/su/g"), h = P("/su/new/h");
    ASSERT_EQ(zqp_link(cd, &f, &g), 0);
    EXPECT_EQ(zqp_link(cd, &f, &g), ZQP_ERR_EXISTS);
    zqp_stat_t st;
    ASSERT_EQ(stat_of("/su/g", &st), 0);
    EXPECT_EQ(st.nlink, 2u);
    // A rename into a missing folder is 5004 (the engine then makes the path and retries).
    EXPECT_EQ(zqp_rename(cd, &g, &h), ZQP_ERR_NOENT);
    zqp_path_t nd = P("/su/new");
    ASSERT_EQ(zqp_mkdir(cd, &nd, 0777), 0);
    ASSERT_EQ(zqp_rename(cd, &g, &h), 0);
    EXPECT_EQ(get("/su/new/h"), "data");
    EXPECT_EQ(zqp_unlink(cd, &g), ZQP_ERR_NOENT);
    ASSERT_EQ(zqp_unlink(cd, &f), 0);
    ASSERT_EQ(zqp_rmdir(cd, &dd), 0);
    ASSERT_EQ(zqp_rmdir(cd, &d), 0);
    // Folders rename whole; the unit itself is not renamed here.
    zqp_path_t renamed = P("/su/moved");
    ASSERT_EQ(zqp_rename(cd, &nd, &renamed), 0);
    EXPECT_EQ(get("/su/moved/h"), "data");
    zqp_path_t unit = P("/su"), other = P("/su2");
    EXPECT_EQ(zqp_rename(cd, &unit, &other), ZQP_ERR_ACCESS);
    // A whole tree goes at once, also as a job that reports done.
    ASSERT_EQ(zqp_rmdir_rf(cd, &renamed), 0);
    EXPECT_EQ(stat_of("/su/moved", &st), ZQP_ERR_NOENT);
    ASSERT_EQ(zqp_mkdir(cd, &d, 0777), 0);
    ASSERT_EQ(put("/su/d/f", "x"), 0);
    uint64_t job = 0;
    uint8_t state = 0;
    ASSERT_EQ(zqp_rmdir_rf_start(cd, &d, &job), 0);
    ASSERT_EQ(zqp_rmdir_rf_status(cd, &d, job, 10, &state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(stat_of("/su/d", &st), ZQP_ERR_NOENT);
}

TEST_F(quoralink_files, directory_streams_list_entries_then_end_with_5006)
{
    zqp_path_t d = P("/su/list");
    ASSERT_EQ(zqp_mkdir(cd, &d, 0777), 0);
    ASSERT_EQ(put("/su/list/a", "1"), 0);
    ASSERT_EQ(put("/su/list/..b", "2"), 0);
    zqp_path_t sub = P("/su/list/sub");
    ASSERT_EQ(zqp_mkdir(cd, &sub, 0777), 0);
    zqp_dir_t h = 0;
    ASSERT_EQ(zqp_open_dir(cd, &d, &h), 0);
    EXPECT_NE(h, 0u);
    std::set<std::string> names;
    zqp_dirent_t e;
    int rc;
    int64_t pos_before_last = -1;
    while ((rc = zqp_readdir(h, &e)) == 0) {
        names.insert(e.name);
        EXPECT_EQ(e.namelen, strlen(e.name));
        if (std::string(e.name) == "sub") {
            EXPECT_EQ(e.type, 4);
        }
        if (std::string(e.name) == "a") {
            EXPECT_EQ(e.type, 8);
        }
        zqp_telldir(h, &pos_before_last);
    }
    EXPECT_EQ(rc, ZQP_ERR_NO_INFO);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "..b", "sub"}));
    EXPECT_EQ(pos_before_last, 5);
    // Positions come back with seek and rewind.
    ASSERT_EQ(zqp_seekdir(h, 4), 0);
    ASSERT_EQ(zqp_readdir(h, &e), 0);
    EXPECT_EQ(zqp_readdir(h, &e), ZQP_ERR_NO_INFO);
    ASSERT_EQ(zqp_rewinddir(h), 0);
    ASSERT_EQ(zqp_readdir(h, &e), 0);
    EXPECT_STREQ(e.name, ".");
    EXPECT_EQ(zqp_seekdir(h, 99), ZQP_ERR_INVALID);
    ASSERT_EQ(zqp_close_dir(h), 0);
    EXPECT_EQ(zqp_readdir(h, &e), ZQP_ERR_SYSCALL);
    zqp_path_t file = P("/su/list/a");
    EXPECT_EQ(zqp_open_dir(cd, &file, &h), ZQP_ERR_INVALID);
    // The appliance folder lists its storage units, never its own private folder.
    zqp_path_t root = P("/");
    ASSERT_EQ(zqp_open_dir(cd, &root, &h), 0);
    names.clear();
    while (zqp_readdir(h, &e) == 0) names.insert(e.name);
    zqp_close_dir(h);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "su"}));
}

TEST_F(quoralink_files, remote_files_open_on_another_appliance)
{
    std::string other = dir.file("other");
    zqp_path_t p = P("/su2/copy");
    int fd;
    ASSERT_EQ(zqp_open_remote_file(cd, other.c_str(), &p, 5 | 0x100 | 0x200, 0x644, &fd), ZQP_ERR_NOENT);
    ASSERT_EQ(::mkdir((other + "/su2").c_str(), 0755), 0);
    ASSERT_EQ(zqp_open_remote_file(cd, other.c_str(), &p, 5 | 0x100 | 0x200, 0x644, &fd), 0);
    uint64_t done;
    ASSERT_EQ(zqp_write(fd, "far", 3, 0, &done), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    EXPECT_EQ(slurp(other + "/su2/copy"), "far");
    ASSERT_EQ(zqp_unlink_remote_file(cd, other.c_str(), &p), 0);
    EXPECT_EQ(slurp(other + "/su2/copy"), "<missing>");
}

TEST_F(quoralink_files, a_folder_rename_reaches_open_files_below_it_and_no_sibling)
{
    // An open file follows a rename of a folder above it, so that a lock set on its
    // new path holds for the open descriptor; "/su/a/bc" shares the prefix of
    // "/su/a/b" but lies outside it, and keeps its path.
    zqp_path_t a = P("/su/a"), b = P("/su/a/b"), bc = P("/su/a/bc"), x = P("/su/a/x");
    ASSERT_EQ(zqp_mkdir(cd, &a, 0755), 0);
    ASSERT_EQ(zqp_mkdir(cd, &b, 0755), 0);
    ASSERT_EQ(zqp_mkdir(cd, &bc, 0755), 0);
    ASSERT_EQ(put("/su/a/b/f", "1"), 0);
    ASSERT_EQ(put("/su/a/bc/f", "2"), 0);
    zqp_path_t in_b = P("/su/a/b/f"), in_bc = P("/su/a/bc/f"), moved = P("/su/a/x/f");
    int below = -1, sibling = -1;
    ASSERT_EQ(zqp_open_file(cd, &in_b, 0x2, 0, &below), 0);
    ASSERT_EQ(zqp_open_file(cd, &in_bc, 0x2, 0, &sibling), 0);
    ASSERT_EQ(zqp_rename(cd, &b, &x), 0);
    uint64_t until = (uint64_t)time(nullptr) + 3600, done = 0;
    ASSERT_EQ(zqp_set_retention_time(cd, &moved, until), 0);
    EXPECT_EQ(zqp_write(below, "z", 1, 0, &done), ZQP_ERR_ACCESS);
    EXPECT_EQ(zqp_write(sibling, "z", 1, 0, &done), 0);
    ASSERT_EQ(zqp_set_retention_time(cd, &in_bc, until), 0);
    EXPECT_EQ(zqp_write(sibling, "z", 1, 0, &done), ZQP_ERR_ACCESS);
    // A tier mark of a file reaches its open descriptors and not those of a longer name.
    ASSERT_EQ(put("/su/a/t", "t"), 0);
    ASSERT_EQ(put("/su/a/tt", "tt"), 0);
    zqp_path_t t = P("/su/a/t"), tt = P("/su/a/tt");
    int on_t = -1, on_tt = -1;
    ASSERT_EQ(zqp_open_file(cd, &t, 0, 0, &on_t), 0);
    ASSERT_EQ(zqp_open_file(cd, &tt, 0, 0, &on_tt), 0);
    setenv("ZQPSTUB_TIER_ON_MARK", "1", 1);
    ASSERT_EQ(zqp_mark_for_tier_movement(cd, &t, 0), 0);
    unsetenv("ZQPSTUB_TIER_ON_MARK");
    char buf[4];
    EXPECT_EQ(zqp_read(on_t, buf, sizeof(buf), 0, &done), ZQP_ERR_ACCESS);
    EXPECT_EQ(zqp_read(on_tt, buf, sizeof(buf), 0, &done), 0);
    for (int fd : {below, sibling, on_t, on_tt}) zqp_close_file(fd);
}
