// The cloud gateway library over a local folder: loading by name, options and
// mounts, files and folders in the gateway's record layouts, statuses, and
// injected failures; on a loop-mounted XFS share (as root) a server-side copy
// shares the source's blocks.
#include "platform/tallowfs/tallowfs.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The resolution order of the cloud wrapper.
const char *const kNames[] = {"tallowfs_close", "tallowfs_fstat", "tallowfs_fsync", "tallowfs_ftruncate",
                              "tallowfs_getOption", "tallowfs_getFileInfo", "tallowfs_init",
                              "tallowfs_createDirectory", "tallowfs_mount", "tallowfs_openFile",
                              "tallowfs_openFile_ex", "tallowfs_readDirectoryByPath", "tallowfs_read",
                              "tallowfs_rename", "tallowfs_serverSideCopy", "tallowfs_setOption",
                              "tallowfs_shutdown", "tallowfs_getVolumeSizeInfo", "tallowfs_statusToString",
                              "tallowfs_unlink", "tallowfs_unmount", "tallowfs_write", "tallowfs_get_exception",
                              "tallowfs_openDir", "tallowfs_getmode", "tallowfs_chmod", "tallowfs_freeMemory",
                              "tallowfs_generateSecurityDescriptor", "tallowfs_getModeBits", "tallowfs_isPosixMode",
                              "tallowfs_setModeBits"};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 31);
static_assert(sizeof(tallowfs_open_request_t) == 2084 && offsetof(tallowfs_open_request_t, disposition) == 2048);
static_assert(offsetof(tallowfs_open_request_t, access) == 2056);
static_assert(sizeof(tallowfs_file_info_t) == 336 && offsetof(tallowfs_file_info_t, size) == 36);
static_assert(offsetof(tallowfs_file_info_t, is_directory) == 44 && offsetof(tallowfs_file_info_t, identifier) == 48);
static_assert(offsetof(tallowfs_file_info_t, mode) == 60 && offsetof(tallowfs_file_info_t, mtime) == 16);
static_assert(sizeof(tallowfs_dir_entry_t) == 316 && offsetof(tallowfs_dir_entry_t, atime) == 20);
static_assert(offsetof(tallowfs_dir_entry_t, size) == 44 && offsetof(tallowfs_dir_entry_t, name) == 56);

class tallowfs_gateway : public ::testing::Test {
protected:
    kptest::tempdir dir;
    tallowfs_mount_t m = nullptr;

    void SetUp() override
    {
        nmstub_reset();
        ASSERT_EQ(tallowfs_setOption("cacheLocation", dir.file("cache").c_str()), 0u);
        ASSERT_EQ(tallowfs_setOption("log_dir", dir.file("log").c_str()), 0u);
        ASSERT_EQ(tallowfs_setOption("serverDiscoveryHostnames", dir.file("gw").c_str()), 0u);
        ASSERT_EQ(tallowfs_init(), 0u);
        ASSERT_EQ(tallowfs_mount("default-gw", "cloud", "user", "pw", &m), 0u);
    }
    void TearDown() override
    {
        if (m) tallowfs_unmount(m);
        tallowfs_shutdown();
        unsetenv("NMSTUB_TRACE");
        nmstub_reset();
    }
    std::string share() const { return dir.file("gw/cloud"); }

    int32_t open(const char *path, uint32_t disposition, uint32_t access, uint32_t *status = nullptr)
    {
        tallowfs_open_request_t req;
        memset(&req, 0, sizeof(req));
        snprintf(req.path, sizeof(req.path), "%s", path);
        req.disposition = disposition;
        req.access = access;
        tallowfs_file_info_t *rec = nullptr;
        int32_t fd = 99;
        uint32_t st = tallowfs_openFile_ex(m, &req, &rec, &fd);
        tallowfs_freeMemory(rec);
        if (status) *status = st;
        return fd;
    }
    std::string status_text(uint32_t st)
    {
        char *t = nullptr;
        EXPECT_EQ(tallowfs_statusToString(st, &t), 0u);
        std::string s = t ? t : "";
        tallowfs_freeMemory(t);
        return s;
    }
};

} // namespace

TEST(tallowfs_loading, all_names_resolve_by_name_and_a_partial_build_lacks_one)
{
    void *h = dlopen("libtallowfswrapper.so", RTLD_GLOBAL | RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char *n : kNames) EXPECT_NE(dlsym(h, n), nullptr) << n;
    EXPECT_EQ(dlsym(h, "tallowfs_read"), (void *)&tallowfs_read);
    void *p = dlopen(KP_PLATFORM_LIBDIR "/libtallowfswrapper_partial.so", RTLD_LOCAL | RTLD_NOW);
    ASSERT_NE(p, nullptr) << dlerror();
    const char *first_missing = nullptr;
    for (const char *n : kNames)
        if (!dlsym(p, n)) {
            first_missing = n;
            break;
        }
    EXPECT_STREQ(first_missing, "tallowfs_setModeBits");
}

TEST(tallowfs_options, options_init_and_mount_rules)
{
    kptest::tempdir d;
    nmstub_reset();
    tallowfs_mount_t m = nullptr;
    // No mount before init; no init without the two folders.
    EXPECT_NE(tallowfs_mount("h", "cloud", "u", "p", &m), 0u);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(tallowfs_init(), TALLOWFS_INVALID_PARAMETER);
    EXPECT_EQ(tallowfs_setOption("noSuchOption", "1"), TALLOWFS_INVALID_PARAMETER);
    EXPECT_EQ(tallowfs_setOption("chunkTransferAttempts", "ten"), TALLOWFS_INVALID_PARAMETER);
    ASSERT_EQ(tallowfs_setOption("chunkTransferAttempts", "10"), 0u);
    ASSERT_EQ(tallowfs_setOption("cacheLocation", d.file("c").c_str()), 0u);
    ASSERT_EQ(tallowfs_setOption("log_dir", d.file("l").c_str()), 0u);
    ASSERT_EQ(tallowfs_init(), 0u);
    char *v = nullptr;
    ASSERT_EQ(tallowfs_getOption("log_dir", &v), 0u);
    EXPECT_EQ(std::string(v), d.file("l"));
    tallowfs_freeMemory(v);
    EXPECT_EQ(tallowfs_getOption("serverDiscoveryHostnames", &v), TALLOWFS_NOT_FOUND);
    EXPECT_EQ(v, nullptr);
    // Without discovery hosts the mount's host names the gateway under $NMSTUB_ROOT.
    setenv("NMSTUB_ROOT", d.file("root").c_str(), 1);
    EXPECT_EQ(tallowfs_mount("GW1", "cloud", "", "p", &m), TALLOWFS_ACCESS_DENIED);
    ASSERT_EQ(tallowfs_mount("GW1", "cloud", "u", "p", &m), 0u);
    struct stat st;
    EXPECT_EQ(stat(d.file("root/gw1/cloud").c_str(), &st), 0);
    EXPECT_EQ(tallowfs_unmount(m), 0u);
    EXPECT_EQ(tallowfs_unmount(m), TALLOWFS_INVALID_HANDLE);
    unsetenv("NMSTUB_ROOT");
    tallowfs_shutdown();
}

TEST_F(tallowfs_gateway, files_round_trip_with_their_information)
{
    uint32_t st;
    int32_t fd = open("a.txt", TALLOWFS_OPEN_EXISTING, TALLOWFS_ACCESS_WRITE, &st);
    EXPECT_EQ(st, TALLOWFS_NOT_FOUND);
    EXPECT_EQ(fd, -1);
    fd = open("a.txt", TALLOWFS_OPEN_OR_CREATE, TALLOWFS_ACCESS_WRITE, &st);
    ASSERT_EQ(st, 0u);
    uint64_t n = 11;
    ASSERT_EQ(tallowfs_write(m, fd, "hello world", &n, 0), 0u);
    EXPECT_EQ(n, 11u);
    ASSERT_EQ(tallowfs_fsync(m, fd), 0u);
    ASSERT_EQ(tallowfs_ftruncate(m, fd, 5), 0u);
    tallowfs_file_info_t info;
    ASSERT_EQ(tallowfs_getFileInfo(m, fd, &info), 0u);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.is_directory, 0u);
    struct stat sb;
    ASSERT_EQ(stat((share() + "/a.txt").c_str(), &sb), 0);
    EXPECT_EQ(info.identifier, (uint64_t)sb.st_ino);
    EXPECT_EQ(info.mtime, (uint64_t)sb.st_mtime);
    // A file descriptor has no listing.
    tallowfs_listing_t *l = nullptr;
    EXPECT_NE(tallowfs_fstat(m, fd, &l), 0u);
    ASSERT_EQ(tallowfs_close(m, fd), 0u);
    EXPECT_EQ(tallowfs_close(m, fd), TALLOWFS_INVALID_HANDLE);
    fd = open("/a.txt", TALLOWFS_OPEN_EXISTING, TALLOWFS_ACCESS_READ, &st);
    ASSERT_EQ(st, 0u);
    char buf[64];
    n = sizeof(buf);
    ASSERT_EQ(tallowfs_read(m, fd, buf, &n, 1), 0u);
    EXPECT_EQ(std::string(buf, n), "ello");
    n = sizeof(buf);
    ASSERT_EQ(tallowfs_read(m, fd, buf, &n, 5), 0u);
    EXPECT_EQ(n, 0u);
    n = 1;
    EXPECT_EQ(tallowfs_write(m, fd, "x", &n, 0), TALLOWFS_ACCESS_DENIED);
    tallowfs_close(m, fd);
}

TEST_F(tallowfs_gateway, folders_listings_and_path_operations)
{
    ASSERT_EQ(tallowfs_createDirectory(m, "a"), 0u);
    ASSERT_EQ(tallowfs_createDirectory(m, "a"), 0u); // existing: 0, so nested creation works
    ASSERT_EQ(tallowfs_createDirectory(m, "a/b"), 0u);
    EXPECT_EQ(tallowfs_createDirectory(m, "x/y"), TALLOWFS_NOT_FOUND);
    ASSERT_EQ(tallowfs_chmod(m, "/a/b", 0), 0u);
    uint32_t mode = 1;
    ASSERT_EQ(tallowfs_getmode(m, "/a/b", &mode), 0u);
    EXPECT_EQ(mode, 040000u);
    ASSERT_EQ(tallowfs_chmod(m, "/a/b", 0755), 0u);
    uint32_t st;
    int32_t fd = open("a/f", TALLOWFS_OPEN_OR_CREATE, TALLOWFS_ACCESS_WRITE, &st);
    ASSERT_EQ(st, 0u);
    uint64_t n = 10;
    ASSERT_EQ(tallowfs_write(m, fd, "0123456789", &n, 0), 0u);
    tallowfs_close(m, fd);
    EXPECT_EQ(open("a", TALLOWFS_OPEN_EXISTING, TALLOWFS_ACCESS_READ, &st), -1);
    EXPECT_EQ(st, TALLOWFS_IS_A_DIRECTORY);
    int32_t dfd = -1;
    EXPECT_EQ(tallowfs_openDir(m, "a/f", &dfd), TALLOWFS_NOT_A_DIRECTORY);
    tallowfs_listing_t *l = nullptr;
    EXPECT_EQ(tallowfs_readDirectoryByPath(m, "a/f", &l), TALLOWFS_NOT_A_DIRECTORY);
    ASSERT_EQ(tallowfs_openDir(m, "/a", &dfd), 0u);
    ASSERT_EQ(tallowfs_fstat(m, dfd, &l), 0u);
    ASSERT_EQ(l->count, 4u);
    // The first entry describes the folder itself; offsets as the wrapper reads them.
    const unsigned char *raw = (const unsigned char *)l;
    struct stat sb;
    ASSERT_EQ(stat((share() + "/a").c_str(), &sb), 0);
    uint64_t id;
    memcpy(&id, raw + 8, 8);
    EXPECT_EQ(id, (uint64_t)sb.st_ino);
    EXPECT_STREQ((const char *)raw + 8 + 56, ".");
    std::set<std::string> names;
    uint64_t fsize = 0;
    for (uint32_t i = 0; i < l->count; i++) {
        names.insert(TALLOWFS_LISTING_ENTRY(l, i)->name);
        if (std::string(TALLOWFS_LISTING_ENTRY(l, i)->name) == "f") fsize = TALLOWFS_LISTING_ENTRY(l, i)->size;
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "b", "f"}));
    EXPECT_EQ(fsize, 10u);
    tallowfs_freeMemory(l);
    tallowfs_close(m, dfd);
    EXPECT_EQ(tallowfs_unlink(m, "a"), TALLOWFS_NOT_EMPTY);
    ASSERT_EQ(tallowfs_serverSideCopy(m, "a/f", "a/g"), 0u);
    ASSERT_EQ(tallowfs_rename(m, "/a/g", "/h"), 0u);
    std::ifstream in(share() + "/h");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "0123456789");
    ASSERT_EQ(tallowfs_unlink(m, "a/f"), 0u);
    ASSERT_EQ(tallowfs_unlink(m, "a/b"), 0u);
    ASSERT_EQ(tallowfs_unlink(m, "a"), 0u);
    EXPECT_EQ(tallowfs_unlink(m, "a"), TALLOWFS_NOT_FOUND);
    tallowfs_volume_info_t vi;
    ASSERT_EQ(tallowfs_getVolumeSizeInfo(m, &vi), 0u);
    EXPECT_GT(vi.total_units, 0u);
    EXPECT_GT(vi.sectors_per_unit * vi.bytes_per_sector, 0u);
}

TEST_F(tallowfs_gateway, paths_stay_in_the_share)
{
    std::ofstream(dir.file("outside")) << "secret";
    ASSERT_EQ(symlink(dir.file("outside").c_str(), (share() + "/link").c_str()), 0);
    uint32_t st;
    EXPECT_EQ(open("../../outside", TALLOWFS_OPEN_EXISTING, TALLOWFS_ACCESS_READ, &st), -1);
    EXPECT_EQ(st, TALLOWFS_ACCESS_DENIED);
    EXPECT_EQ(open("link", TALLOWFS_OPEN_EXISTING, TALLOWFS_ACCESS_WRITE, &st), -1);
    EXPECT_NE(st, 0u);
    EXPECT_EQ(tallowfs_unlink(m, "../outside"), TALLOWFS_ACCESS_DENIED);
    EXPECT_EQ(tallowfs_chmod(m, "link", 0), TALLOWFS_ACCESS_DENIED);
    struct stat sb;
    ASSERT_EQ(stat(dir.file("outside").c_str(), &sb), 0);
    EXPECT_NE(sb.st_mode & 0777, 0u);
}

TEST_F(tallowfs_gateway, statuses_have_texts_and_faults_are_injected)
{
    EXPECT_NE(status_text(TALLOWFS_NOT_A_DIRECTORY).find("NOT_A_DIRECTORY"), std::string::npos);
    EXPECT_NE(status_text(0x12345678).find("0x12345678"), std::string::npos);
    std::string trace = dir.file("trace");
    setenv("NMSTUB_TRACE", trace.c_str(), 1);
    // The trace file is taken from the environment at a reset, which also clears the options.
    tallowfs_unmount(m);
    m = nullptr;
    nmstub_reset();
    ASSERT_EQ(tallowfs_setOption("cacheLocation", "c"), 0u);
    ASSERT_EQ(tallowfs_setOption("log_dir", "l"), 0u);
    ASSERT_EQ(tallowfs_setOption("serverDiscoveryHostnames", dir.file("gw").c_str()), 0u);
    ASSERT_EQ(tallowfs_init(), 0u);
    ASSERT_EQ(tallowfs_mount("gw", "cloud", "u", "p", &m), 0u);
    ASSERT_EQ(nmstub_faults("tallowfs_openDir=status:C0000144:gateway crashed;tallowfs_write#1=short:3;"
                            "tallowfs_read=zero;tallowfs_createDirectory(*bad*)=status:C0000022"),
              0);
    int32_t dfd;
    EXPECT_EQ(tallowfs_openDir(m, "/", &dfd), TALLOWFS_EXCEPTION);
    EXPECT_STREQ(tallowfs_get_exception(), "gateway crashed");
    EXPECT_EQ(tallowfs_createDirectory(m, "/bad"), TALLOWFS_ACCESS_DENIED);
    EXPECT_EQ(tallowfs_createDirectory(m, "/good"), 0u);
    uint32_t st;
    int32_t fd = open("f", TALLOWFS_OPEN_OR_CREATE, TALLOWFS_ACCESS_WRITE, &st);
    uint64_t n = 10;
    ASSERT_EQ(tallowfs_write(m, fd, "0123456789", &n, 0), 0u);
    EXPECT_EQ(n, 3u);
    n = 7;
    ASSERT_EQ(tallowfs_write(m, fd, "3456789", &n, 3), 0u);
    EXPECT_EQ(n, 7u);
    tallowfs_close(m, fd);
    fd = open("f", TALLOWFS_OPEN_EXISTING, TALLOWFS_ACCESS_READ, &st);
    char buf[16];
    n = sizeof(buf);
    ASSERT_EQ(tallowfs_read(m, fd, buf, &n, 0), 0u);
    EXPECT_EQ(n, 0u);
    tallowfs_close(m, fd);
    EXPECT_EQ(nmstub_calls("tallowfs_write"), 2);
    std::ifstream in(trace);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("tallowfs_openDir path=/ -> " + std::to_string(TALLOWFS_EXCEPTION)), std::string::npos) << ss.str();
    EXPECT_EQ(tallowfs_generateSecurityDescriptor(0644, nullptr), TALLOWFS_NOT_SUPPORTED);
    // A rule naming no function of this library (misspelt, or the appliance library's)
    // is refused with the whole text, and said so; the rules in force stay.
    for (const char *bad : {"tallowfs_raed=zero", "tallowfs_read=zero;zqp_read=5040"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(nmstub_faults(bad), -1) << bad;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("no such function"), std::string::npos) << bad;
    }
    EXPECT_EQ(tallowfs_createDirectory(m, "/bad2"), TALLOWFS_ACCESS_DENIED);
}

namespace
{

// The gateway's share on a loop-mounted XFS image made with reflink (as root).
class tallowfs_shared_blocks : public tallowfs_gateway
{
  protected:
    bool mounted = false;

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to loop-mount an XFS image";
        std::string image = dir.file("xfs.img"), at = share();
        std::string make = "truncate -s 512M '" + image + "' && mkfs.xfs -q -m reflink=1 '" + image +
                           "' >/dev/null 2>&1 && mkdir -p '" + at + "' && mount -o loop '" + image + "' '" + at +
                           "' 2>/dev/null";
        if (system(make.c_str()) != 0) GTEST_SKIP() << "no XFS image could be loop-mounted here";
        mounted = true;
        tallowfs_gateway::SetUp();
    }
    void TearDown() override
    {
        if (!mounted) return;
        tallowfs_gateway::TearDown();
        EXPECT_EQ(system(("umount '" + share() + "'").c_str()), 0);
    }
    uint64_t used_bytes()
    {
        sync();
        struct statvfs vs;
        return statvfs(share().c_str(), &vs) == 0 ? (uint64_t)(vs.f_blocks - vs.f_bfree) * vs.f_frsize : 0;
    }
    std::string read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

} // namespace

TEST_F(tallowfs_shared_blocks, server_side_copy_shares_blocks_and_keeps_its_bytes_when_the_source_changes)
{
    std::string data(16u << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)((i * 2654435761u) >> 13);
    std::ofstream(share() + "/a", std::ios::binary) << data;
    uint64_t before = used_bytes();
    ASSERT_EQ(tallowfs_serverSideCopy(m, "a", "b"), 0u);
    EXPECT_LT(used_bytes() - before, (uint64_t)data.size() / 16) << "the copy took space of its own";
    EXPECT_EQ(read(share() + "/b"), data);
    {
        std::fstream f(share() + "/a", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(4096);
        f << "changed";
    }
    EXPECT_EQ(read(share() + "/b"), data);
    EXPECT_NE(read(share() + "/a"), data);
}
