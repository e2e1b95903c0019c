// Remote path resolution against a mount table fixture (NFS, share-style and
// local entries): the longest mount point at a component boundary decides,
// paths that do not exist yet and paths behind a symbolic link resolve, the
// host comes back as the name cache's canonical name, and local paths or an
// unreadable table leave the path alone.
#include "bxr/lib/resdb/rpath.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_mount.h"
#include "tests/support/loopback_names.h"
#include "tests/support/privatemounts.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <limits.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Only nfs1 resolves, to a fixed numeric address that needs no name server. The canonical name is
// a heap copy because freeaddrinfo releases it with the result.
int fake_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    if (strcasecmp(name, "nfs1") == 0) {
        struct addrinfo num = {};
        num.ai_flags = AI_NUMERICHOST;
        num.ai_socktype = SOCK_STREAM;
        int rc = getaddrinfo("192.0.2.40", service, &num, res);
        if (rc == 0) (*res)->ai_canonname = strdup("nfs1.example.test");
        return rc;
    }
    // The other server names of the table fail here without reaching the real resolver, which is
    // why nfs2 and winhost are expected to give a null host.
    if (strstr(name, "nfs") != nullptr || strstr(name, "win") != nullptr) return EAI_NONAME;
    return getaddrinfo(name, service, hints, res);
}

int fake_getnameinfo(const struct sockaddr *sa, socklen_t len, char *host, socklen_t hostlen, char *serv,
                     socklen_t servlen, int flags)
{
    const struct sockaddr_in *sin = (const struct sockaddr_in *)sa;
    if (sa->sa_family == AF_INET && ntohl(sin->sin_addr.s_addr) == 0xC0000228u && host != nullptr &&
        !(flags & NI_NUMERICHOST)) {
        snprintf(host, hostlen, "nfs1.example.test");
        return 0;
    }
    return kptest::loopback_getnameinfo(sa, len, host, hostlen, serv, servlen, flags);
}

struct RemotePath : ::testing::Test {
    kptest::tempdir dir;
    std::string root, mtab;
    void SetUp() override
    {
        kp_resolver_methods rm = {fake_getaddrinfo, nullptr, fake_getnameinfo};
        kp_resolver_config(&rm);
        char real[PATH_MAX];
        // The table must hold resolved paths: if the temporary directory itself lay behind a link,
        // resolved paths would not match its mount points.
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        root = real;
        for (const char *d : {"/mnt", "/mnt/a", "/mnt/a/sub", "/mnt/a/b", "/mnt/ab", "/mnt/cifs", "/local"})
            mkdir((root + d).c_str(), 0755);
        ASSERT_EQ(symlink((root + "/mnt/a/sub").c_str(), (root + "/data").c_str()), 0);
        mtab = root + "/mtab";
        // /mnt/a/b lies inside /mnt/a and /mnt/ab merely shares its first letters, so both the
        // longest match and the component boundary get tested. The source "nfs2:/deep/" ends in a
        // slash that must not be doubled.
        std::ofstream(mtab) << "/dev/sda1 / ext4 rw 0 0\n"
                            << "nfs1:/export " << root << "/mnt/a nfs rw 0 0\n"
                            << "nfs2:/deep/ " << root << "/mnt/a/b nfs rw 0 0\n"
                            << "/dev/sdb1 " << root << "/mnt/ab xfs rw 0 0\n"
                            << "//winhost/share/top " << root << "/mnt/cifs cifs rw 0 0\n";
        kp_mount_methods m = {};
        m.mtab_path = mtab.c_str();
        kp_mount_config(&m);
    }
    void TearDown() override
    {
        kp_mount_config(nullptr);
        kp_resolver_config(nullptr);
        // Drops names cached through the fake resolver, so they do not carry over into the next
        // test.
        free_dns_hostlist_cache();
    }
};

TEST_F(RemotePath, PathsOnRemoteMountsTakeTheirRemoteForm)
{
    struct row {
        std::string path;
        int remote;
        const char *rpath, *host;
    };
    // For /mnt/a/b/c both /mnt/a and /mnt/a/b match; the longer wins and leaves "/c" to add to
    // "/deep". The link "data" leads to /mnt/a/sub, so data/file becomes /export/sub/file although
    // no such file exists.
    const row rows[] = {
        {root + "/mnt/a/x/y", 1, "/export/x/y", "nfs1.example.test"},
        {root + "/mnt/a", 1, "/export", "nfs1.example.test"},
        {root + "/mnt/a/b/c", 1, "/deep/c", nullptr},
        {root + "/mnt/ab/c", 0, nullptr, nullptr},
        {root + "/data/file", 1, "/export/sub/file", "nfs1.example.test"},
        {root + "/mnt/cifs/doc.txt", 1, "/share/top/doc.txt", nullptr},
        {root + "/local/x", 0, nullptr, nullptr},
        {"", 0, nullptr, nullptr},
    };
    // The verbosity must not change any result.
    for (int verbosity : {0, 1, 2}) {
        for (const row &r : rows) {
            char *orig = strdup(r.path.c_str());
            // The marker text shows whether a local path leaves the host pointer untouched.
            char *p = orig, *host = (char *)"unset";
            EXPECT_EQ(bxr_rpath(&p, &host, verbosity), r.remote) << r.path;
            if (r.remote) {
                // Fatal, because p and orig are both freed below and would otherwise be the same
                // block.
                ASSERT_NE(p, orig);
                EXPECT_STREQ(p, r.rpath) << r.path;
                if (r.host != nullptr) {
                    ASSERT_NE(host, nullptr) << r.path;
                    EXPECT_STREQ(host, r.host) << r.path;
                } else {
                    EXPECT_EQ(host, nullptr) << r.path;
                }
                // On success the caller owns the new path and host and still owns the original
                // string; a null host is fine for free.
                free(p);
                free(host);
            } else {
                EXPECT_EQ(p, orig);
                EXPECT_STREQ(host, "unset");
            }
            free(orig);
        }
    }
    char *none = nullptr;
    EXPECT_EQ(bxr_rpath(&none, nullptr, 0), 0);
}

TEST_F(RemotePath, RelativePathsAndAnUnreadableTable)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir((root + "/mnt/a").c_str()), 0);
    char *orig = strdup("new/file");
    char *p = orig;
    EXPECT_EQ(bxr_rpath(&p, nullptr, 0), 1);
    EXPECT_STREQ(p, "/export/new/file");
    if (p != orig) free(p);
    free(orig);
    // The working directory belongs to the whole process, so later tests need the old one back.
    ASSERT_EQ(chdir(cwd), 0);

    kp_mount_methods m = {};
    std::string missing = root + "/no-mtab";
    m.mtab_path = missing.c_str();
    kp_mount_config(&m);
    orig = strdup((root + "/mnt/a/x").c_str());
    p = orig;
    // The path lies on a remote mount, but without a readable table it counts as local.
    EXPECT_EQ(bxr_rpath(&p, nullptr, 0), 0);
    EXPECT_EQ(p, orig);
    free(orig);
    cifs_disconnect("//winhost/share");
    EXPECT_EQ(cifs_connect("//winhost/share"), 0);
}

} // namespace

// A root without /etc/mtab: a remote mount is found in the kernel's table.
TEST_F(RemotePath, WithoutEtcMtabTheKernelsTableIsRead)
{
    std::string why = kptest::hide_etc_mtab();
    if (!why.empty()) GTEST_SKIP() << why;
    // tmpfs takes any source name, so the kernel's table gets an entry that looks like an NFS
    // source without a server. Mounting needs privileges, hence the skip.
    if (mount("nfs1:/export", (root + "/mnt/a").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "tmpfs: " << strerror(errno);
    // Drops the fixture's own table, which would otherwise answer first and hide the default
    // lookup.
    kp_mount_config(nullptr);
    char *orig = strdup((root + "/mnt/a/x").c_str());
    char *p = orig, *host = nullptr;
    EXPECT_EQ(bxr_rpath(&p, &host, 0), 1);
    EXPECT_STREQ(p, "/export/x");
    EXPECT_STREQ(host, "nfs1.example.test");
    if (p != orig) free(p);
    free(host);
    free(orig);
    // The lazy unmount succeeds even while the mount is busy, so it does not stand in the way of
    // removing the directory.
    umount2((root + "/mnt/a").c_str(), MNT_DETACH);
}
