// The shared cloud gateway mounts over the gateway stand-in: records of one
// gateway share a mount, the last to leave unmounts it, the mount options
// keep their order, a failed mount leaves the list as it was; and the fsys_*
// operations on a cloud-gateway handle move a file there and back.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/nm_ctable.h"
#include "liblocal/kp_alloc.h"
#include "tests/bxr/lib/storage/nmstub_fixture.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kptest::nm_msgnum;

namespace
{

struct NmTable : kptest::nmstub {
    std::vector<nminfo *> records;
    void SetUp() override
    {
        kptest::nmstub::SetUp();
        setenv("BXR_DIR_PATH", dir.file("inst").c_str(), 1);
        setenv("NMSTUB_ROOT", dir.file("gateways").c_str(), 1);
        reset(); // the stand-in reads its root again
    }
    void TearDown() override
    {
        nm_wrapper_fini();
        for (nminfo *r : records) {
            xfree_nminfo(r);
            free(r);
        }
        kptest::nmstub::TearDown();
    }
    nminfo *record(const char *host, const char *options = nullptr)
    {
        nminfo *r = (nminfo *)xcalloc(1, sizeof *r);
        r->host = xstrdup(host);
        r->path = xstrdup("/");
        r->user = xstrdup("user");
        r->password = xstrdup("pw");
        if (options != nullptr) vallist_add(&r->options, options);
        records.push_back(r);
        return r;
    }
};

// Host names are compared through the resolver: each case runs under
// tests/support/netns-run with a hosts file of its own naming the gateway.
struct NmTableNetns : NmTable {
    bool hosts_mounted = false;
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        ASSERT_NO_FATAL_FAILURE(NmTable::SetUp());
        std::string hosts = dir.file("hosts");
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host
                             << "\n127.0.0.2 gw1.example gw1\n::1 localhost ip6-localhost\n";
        ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        hosts_mounted = true;
    }
    void TearDown() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) return;
        NmTable::TearDown();
        if (hosts_mounted) ::umount("/etc/hosts");
    }
};

} // namespace

TEST_F(NmTableNetns, ShortAndFullNamesOfOneGatewayShareOneMount)
{
    nminfo *a = record("gw1");
    nminfo *b = record("gw1.example");
    NM_OK(nm_connection_init(a));
    NM_OK(nm_connection_init(b));
    EXPECT_NE(a->mount, nullptr);
    EXPECT_EQ(a->mount, b->mount);
    EXPECT_EQ(nm_connection_count(), 1);
    EXPECT_EQ(calls("tallowfs_mount"), 1);

    // The first to leave keeps the mount for the other.
    b->close_on_close = 1;
    NM_OK(nm_connection_fini(b));
    EXPECT_EQ(calls("tallowfs_unmount"), 0);
    EXPECT_EQ(b->close_on_close, 1);
    NM_OK(nm_connection_fini(a));
    EXPECT_EQ(calls("tallowfs_unmount"), 1);
    EXPECT_EQ(nm_connection_count(), 0);
}

TEST_F(NmTable, LeavingTwiceAfterOneJoinUnmountsOnce)
{
    nminfo *a = record("gw1");
    NM_OK(nm_connection_init(a));
    void *m = a->mount;
    a->close_on_close = 1;
    NM_OK(nm_connection_fini(a));
    EXPECT_EQ(a->close_on_close, 0);
    EXPECT_EQ(a->mount, m); // the record keeps the value
    NM_OK(nm_connection_fini(a));
    EXPECT_EQ(calls("tallowfs_unmount"), 1);
    EXPECT_EQ(nm_connection_count(), 0);
}

TEST_F(NmTable, MountOptionsAreTheFoldersThenTheRecordsItemsInOrder)
{
    nminfo *a = record("gw1", "uploadThreads=4,logLevel=2,uploadThreads=5");
    NM_OK(nm_connection_init(a));
    std::string suffix;
    if (getuid() != 0) {
        char buf[16];
        snprintf(buf, sizeof buf, "/%010u", (unsigned)getuid());
        suffix = buf;
    }
    EXPECT_EQ(option("cacheLocation"), std::string(find_bxrnmcachelocation()) + suffix);
    EXPECT_EQ(option("log_dir"), std::string(find_bxrnmlogdir()) + suffix);
    EXPECT_EQ(option("logLevel"), "2");
    EXPECT_EQ(option("uploadThreads"), "5"); // the later item wins
    // The record's own text is left whole for a later mount.
    EXPECT_STREQ(a->options->text, "uploadThreads=4,logLevel=2,uploadThreads=5");
}

TEST_F(NmTable, FailedMountLeavesTheListUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(faults("tallowfs_mount=status:C0000022"));
    nminfo *b = record("gw1");
    EXPECT_EQ(nm_msgnum(nm_connection_init(b)), 153844);
    EXPECT_EQ(b->mount, nullptr);
    EXPECT_EQ(nm_connection_count(), 0);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    // The next record of that gateway mounts afresh; the tear-down unmounts it.
    NM_OK(nm_connection_init(record("gw1")));
    EXPECT_EQ(nm_connection_count(), 1);
    nm_wrapper_fini();
    EXPECT_EQ(nm_connection_count(), 0);
    EXPECT_EQ(calls("tallowfs_unmount"), 1);
}

TEST_F(NmTable, FsysOnACloudHandleWritesReadsListsAndEndsTheMountWithTheHandle)
{
    nminfo *r = record("gw1");
    fsys_handle h = {DEV_TYPE_NM, r};
    NM_OK(fsys_connect(&h, "/"));
    int fd = -1;
    NM_OK(fsys_open(&h, "/save", O_WRONLY | O_CREAT | O_TRUNC, 0600, 0, &fd));
    ASSERT_GE(fd, 0);
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + i / 251);
    struct iovec iov[2] = {{&data[0], 1000}, {&data[1000], data.size() - 1000}};
    EXPECT_EQ(fsys_writev(&h, fd, iov, 2, 0), (int)data.size());
    EXPECT_EQ(fsys_write(&h, fd, "tail", 4, (int64_t)data.size()), 4);
    NM_OK(fsys_fsync(&h, fd));
    kpstat st;
    NM_OK(fsys_fstat(&h, fd, &st));
    EXPECT_EQ(st.kp_st_size64, data.size() + 4);
    NM_OK(fsys_close(&h, fd));
    EXPECT_EQ(fsys_lseek(&h, 10, fd, 5, SEEK_CUR), 15);

    NM_OK(fsys_open(&h, "save", O_RDONLY, 0, 0, &fd));
    std::string back(data.size() + 4, '\0');
    int64_t got = 0;
    NM_OK(fsys_read(&h, fd, &back[0], 1000, 0, &got));
    EXPECT_EQ(got, 1000);
    struct iovec riov = {&back[1000], back.size() - 1000};
    NM_OK(fsys_readv(&h, fd, &riov, 1, (int64_t)riov.iov_len, 1000, &got));
    EXPECT_EQ(got, (int64_t)riov.iov_len);
    EXPECT_EQ(back, data + "tail");
    NM_OK(fsys_close(&h, fd));

    intptr_t d = 0;
    NM_OK(fsys_opendir(&h, "/", &d));
    std::vector<std::string> names;
    fsys_dirent ent;
    int eof = 0;
    while (fsys_readdir(&h, d, &ent, &eof, nullptr) != nullptr)
        names.push_back(ent.d_name);
    EXPECT_EQ(eof, 1);
    NM_OK(fsys_closedir(&h, d));
    EXPECT_NE(std::find(names.begin(), names.end(), "save"), names.end());

    // A record that asks for it ends the mount with the close of its file.
    r->close_on_close = 1;
    NM_OK(fsys_open(&h, "save", O_RDONLY, 0, 0, &fd));
    NM_OK(fsys_close(&h, fd));
    EXPECT_EQ(nm_connection_count(), 0);
    EXPECT_EQ(r->close_on_close, 0);
}

TEST_F(NmTable, FsysCloseFailureIsReportedEvenWhenTheMountEnds)
{
    nminfo *r = record("gw1");
    fsys_handle h = {DEV_TYPE_NM, r};
    NM_OK(fsys_connect(&h, "/"));
    int fd = -1;
    NM_OK(fsys_open(&h, "f", O_WRONLY | O_CREAT, 0600, 0, &fd));
    r->close_on_close = 1;
    ASSERT_NO_FATAL_FAILURE(faults("tallowfs_close=status:C0000001"));
    EXPECT_EQ(nm_msgnum(fsys_close(&h, fd)), 153818);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    EXPECT_EQ(nm_connection_count(), 0);
}
