// The host this installation runs as and the owner host of a path on a
// cluster node, against a fake cluster-map command under a root prefix: a
// path list of virtual hosts whose paths inside, on the boundary of and
// outside each entry get their owner (or the ambiguity messages), and the
// query switch that skips the path list.
#include "agentbase/cluster/clu.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_socket.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <limits.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace
{

int fake_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    static const char *const hosts[] = {"vhost1", "vhost2", "vhost3", "vhost4", "vhost5", "vhost6"};
    for (int i = 0; i < 6; i++) {
        std::string full = std::string(hosts[i]) + ".example.test";
        if (strcasecmp(name, hosts[i]) != 0 && strcasecmp(name, full.c_str()) != 0) continue;
        struct addrinfo num = {};
        num.ai_flags = AI_NUMERICHOST;
        num.ai_socktype = SOCK_STREAM;
        std::string addr = "192.0.2." + std::to_string(11 + i);
        int rc = getaddrinfo(addr.c_str(), service, &num, res);
        if (rc == 0) (*res)->ai_canonname = strdup(full.c_str());
        return rc;
    }
    if (strstr(name, "vhost") != nullptr || strstr(name, "example") != nullptr) return EAI_NONAME;
    return getaddrinfo(name, service, hints, res);
}

struct ServerHost : ::testing::Test {
    bool fresh = false;
    kptest::tempdir dir;
    std::string root, data;

    void SetUp() override
    {
        // The cluster state, the query switch and the host name are fixed once per process.
        fresh = kptest::in_fresh_process();
        if (!fresh) return;
        unsetenv("NO_CLU_QUERY");
        kptest::name_v6_loopback(fake_getaddrinfo);
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        root = std::string(real) + "/root";
        data = std::string(real) + "/data";
        for (const char *d : {"/root", "/root/usr", "/root/usr/sbin", "/root/cache", "/data", "/data/vol1",
                              "/data/vol1/res", "/data/vol1/x", "/data/vol11", "/data/vol2", "/data/vol2/x",
                              "/data/vol3", "/data/vol4", "/data/vol4/y"})
            ASSERT_EQ(mkdir((std::string(real) + d).c_str(), 0755), 0) << d;
        static std::string mtab;
        mtab = root + "/mtab";
        std::ofstream(mtab) << "/dev/sda1 " << data << "/vol1 ext4 rw 0 0\n"
                            << "/dev/sda2 " << data << "/vol2 ext4 rw 0 0\n"
                            << "/dev/sda3 " << data << "/vol3 ext4 rw 0 0\n"
                            << "/dev/sda4 " << data << "/vol4 ext4 rw 0 0\n";
        kp_mount_methods m = {};
        m.mtab_path = mtab.c_str();
        kp_mount_config(&m);
        clu_set_root(root.c_str());
        clu_set_lc_cache_dir((root + "/cache/").c_str());
        setenv("BXR_DIR_PATH", (data + "/vol1").c_str(), 1);
        // vhost1 owns vol1; vhost2 and vhost3 vol2; vhost4 and vhost5 vol3; vhost1, vhost2, vhost6 vol4.
        std::string map = "clu_type: BXR_LC_TYPE;\nnodename: node7;\n";
        auto host = [&](const char *h, const std::string &paths) {
            map += std::string("hostname: ") + h + ";\nlocal: TRUE;\nowned paths: " + paths + ";\n";
        };
        host("vhost1", data + "/vol1, " + data + "/vol4");
        host("vhost2", data + "/vol2, " + data + "/vol4");
        host("vhost3", data + "/vol2");
        host("vhost4", data + "/vol3");
        host("vhost5", data + "/vol3");
        host("vhost6", data + "/vol4");
        std::ofstream(root + "/usr/sbin/map.txt") << map;
        std::string script = root + "/usr/sbin/lcmap";
        std::ofstream(script) << "#!/bin/sh\ncat \"$(dirname \"$0\")/map.txt\"\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        for (const char *c : {"vhost1", "vhost2", "vhost6"}) {
            vallist aliases = nullptr;
            vallist_add(&aliases, (std::string(c) + ".example.test").c_str());
            ASSERT_EQ(update_clients_list_cache(c, aliases), nullptr);
            vallist_free(aliases);
        }
    }
    void TearDown() override
    {
        if (!fresh) return;
        kp_mount_config(nullptr);
        kp_resolver_config(nullptr);
        unsetenv("BXR_DIR_PATH");
    }
};

TEST_F(ServerHost, OwnerOfPathsInsideOnAndOutsideEachEntry)
{
    if (!fresh) return;
    char local[64];
    kp_getlocalhost(local, sizeof local);
    struct row {
        std::string path;
        std::string owner; // the owner written, or the message number of an ambiguous path
    };
    const row rows[] = {
        {data + "/vol1/x", "vhost1.example.test"},
        {data + "/vol1", "vhost1.example.test"},
        {data + "/vol11", local},     // a longer name is no path below the entry
        {data + "/vol2/x", "vhost2"}, // of vhost2 and vhost3 only vhost2 is a client
        {data + "/vol3", "80486"},    // neither owner is a client
        {data + "/vol4/y", "80485"},  // three owners, all clients
        {"/elsewhere", local},
    };
    for (const row &r : rows) {
        char buf[64] = "unchanged";
        errinfo *e = determine_host_by_path(r.path.c_str(), buf, sizeof buf);
        if (e == nullptr) {
            EXPECT_EQ(std::string(buf), r.owner) << r.path;
            continue;
        }
        EXPECT_EQ(std::to_string(e->stx.msgnum), r.owner) << r.path << ": " << e->text;
        EXPECT_STREQ(buf, "unchanged") << r.path;
        if (e->stx.msgnum == 80485) {
            EXPECT_NE(strstr(e->text, "`vhost1, vhost2, vhost6'"), nullptr) << e->text;
        }
        if (e->stx.msgnum == 80486) {
            EXPECT_NE(strstr(e->text, "`vhost4.example.test, vhost5.example.test'"), nullptr) << e->text;
        }
        err_free(e);
    }
    char buf[64];
    EXPECT_EQ(determine_host_by_path(nullptr, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "node7");
}

struct ServerHostSwitch : ServerHost, ::testing::WithParamInterface<const char *> {
};

TEST_P(ServerHostSwitch, ServerHostIsTheOwnerOfTheResourceFolder)
{
    if (!fresh) return;
    const char *value = GetParam();
    if (value != nullptr) setenv("NO_CLU_QUERY", value, 1);
    bool on = value == nullptr || strcmp(value, "TRUE") != 0;
    EXPECT_EQ(clu_query_enabled(), on ? 1 : 0);
    const char *name = bxr_getserverhost();
    EXPECT_EQ(bxr_getserverhost(), name);
    EXPECT_EQ(clu_is_pathl_created(), on ? 1 : 0);
    char local[64];
    kp_getlocalhost(local, sizeof local);
    // The cluster back-ends take the switch in any case: set at all, the owner is this host.
    EXPECT_STREQ(name, value == nullptr ? "vhost1.example.test" : local);
}

INSTANTIATE_TEST_SUITE_P(Values, ServerHostSwitch, ::testing::Values(nullptr, "TRUE", "true"));

} // namespace

namespace
{

struct ServerHostStartMode : ServerHost, ::testing::WithParamInterface<bool> {
};

TEST_P(ServerHostStartMode, OutsideAClusterServerInstallationTheClusterNameDecides)
{
    if (!fresh) return;
    if (GetParam()) {
        std::string map = "clu_type: BXR_LC_TYPE;\nclu_name: clu1;\nhostname: vhost1;\nlocal: TRUE;\n";
        std::ofstream(root + "/usr/sbin/map.txt") << map;
    }
    EXPECT_EQ(clus_startmode(), GetParam() ? 3 : 1);
    EXPECT_EQ(clus_startmode(), GetParam() ? 3 : 1);
}

INSTANTIATE_TEST_SUITE_P(ClusterName, ServerHostStartMode, ::testing::Bool());

} // namespace
