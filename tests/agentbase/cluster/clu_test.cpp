// Cluster awareness on a host that is no cluster node: the type is decided
// once on first use (0), children are told to skip the queries, a switched
// off module asks no back-end, and no name is a local virtual host.
#include "agentbase/cluster/clu.h"
#include "liblocal/kp_socket.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_environment.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <ctype.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// The node name is read at the first initialisation; let the local-host check pass anywhere.
const ::testing::Environment *const names =
    ::testing::AddGlobalTestEnvironment(new kptest::v6_loopback_environment);
} // namespace

TEST(Clu, PlainHostHasNoVirtualHostsAndTellsItsChildrenToSkipTheQueries)
{
    // The cluster state is set up once per process: each case in a process of its own.
    if (!kptest::in_fresh_process()) return;
    unsetenv("NO_CLU_QUERY");
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_UNDEFINED);
    EXPECT_EQ(clu_is_localvirthost("anyhost.example"), 0);
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_NONE);
    ASSERT_NE(getenv("NO_CLU_QUERY"), nullptr);
    EXPECT_STREQ(getenv("NO_CLU_QUERY"), "TRUE");
    EXPECT_EQ(clu_is_localvirthost(nullptr), 0);
}

TEST(Clu, SwitchedOffQueriesKeepTheTypeAndTheEnvironment)
{
    // The cluster state is set up once per process: each case in a process of its own.
    if (!kptest::in_fresh_process()) return;
    setenv("NO_CLU_QUERY", "true", 1);
    clu_init();
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_NONE);
    EXPECT_STREQ(getenv("NO_CLU_QUERY"), "true");
    // Any other value is left alone too, and no back-end is known.
    setenv("NO_CLU_QUERY", "no", 1);
    clu_init();
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_NONE);
    EXPECT_STREQ(getenv("NO_CLU_QUERY"), "no");
    EXPECT_EQ(clu_is_localvirthost("localhost"), 0);
}

TEST(Clu, HostNamesMatchByTheirFirstLabel)
{
    // The cluster state is set up once per process: each case in a process of its own.
    if (!kptest::in_fresh_process()) return;
    struct row {
        const char *a, *b;
        int cmp, match;
    };
    const row rows[] = {
        {"alpha.example", "ALPHA", 0, 1},  {"alpha", "Alpha.example", 0, 1}, {"alpha.one", "alpha.two", 0, 0},
        {"alpha.one", "ALPHA.ONE", 0, 1},  {"alpha", "beta", 0, 0},          {"", "beta", 0, 0},
        {"localhost", "localhost.", 1, 1}, {"alpha", "beta", 1, 0},
    };
    for (const row &r : rows) {
        std::string a = r.a, b = r.b;
        EXPECT_EQ(clu_hosts_matchbyname(a.data(), b.data(), r.cmp ? clu_hostname_cmp : nullptr), r.match)
            << r.a << " " << r.b;
        EXPECT_EQ(a, r.a);
        EXPECT_EQ(b, r.b);
    }
    EXPECT_EQ(clu_hosts_matchbyname(nullptr, nullptr, nullptr), 0);
}

TEST(Clu, ClusterServerMarkerIsTestedOnceBothArgumentsCome)
{
    // The cluster state is set up once per process: each case in a process of its own.
    if (!kptest::in_fresh_process()) return;
    setenv("NO_CLU_QUERY", "TRUE", 1);
    kptest::tempdir dir;
    std::string folder = dir.path() + "/";
    std::ofstream(folder + "Brellix.clustersvr") << "";
    EXPECT_EQ(clu_is_cluster_mode(nullptr, folder.c_str()), 0);
    EXPECT_EQ(clu_is_cluster_mode("Brellix", folder.c_str()), 1);
    unlink((folder + "Brellix.clustersvr").c_str());
    EXPECT_EQ(clu_is_cluster_mode("Brellix", folder.c_str()), 1);
}

TEST(Clu, PlainHostAnswers)
{
    // The cluster state is set up once per process: each case in a process of its own.
    if (!kptest::in_fresh_process()) return;
    setenv("NO_CLU_QUERY", "TRUE", 1);
    EXPECT_EQ(clu_dflt_name(), nullptr);
    EXPECT_EQ(clu_has_cfs(), 0);
    EXPECT_EQ(clu_get_local_vhost_list(1), nullptr);
    void *handle = nullptr;
    EXPECT_EQ(clu_get_vhost_mntent(&handle), nullptr);
    EXPECT_EQ(clu_get_clustersvr_bxrdir(), nullptr);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    const char *p = u.release;
    while (*p != '\0' && !isdigit((unsigned char)*p))
        p++;
    EXPECT_EQ(os_vers_major_num(), atoi(p));
}

namespace
{
std::vector<std::pair<std::string, std::string>> listed(const char *host)
{
    std::vector<std::pair<std::string, std::string>> v;
    char **paths = nullptr;
    clu_pathl_getmounts(host, &paths);
    for (char **p = paths; p != nullptr && *p != nullptr; p++) {
        char owner[64];
        v.emplace_back(*p, clu_pathl_gethost(*p, owner, sizeof owner));
        free(*p);
    }
    free(paths);
    return v;
}

char *renamed(const char *host)
{
    static int calls;
    // The first owner keeps its name, the others become the server's name for them.
    return calls++ == 0 ? nullptr : strdup((std::string("srv-") + host).c_str());
}
} // namespace

TEST(Clu, PathListOnAPlainHost)
{
    // The cluster state is set up once per process: each case in a process of its own.
    if (!kptest::in_fresh_process()) return;
    setenv("NO_CLU_QUERY", "TRUE", 1);
    char local[64];
    kp_getlocalhost(local, sizeof local);
    clu_pathl_addpath("/a");
    clu_pathl_addpath(nullptr);
    clu_pathl_addpath("/b");
    clu_pathl_addpath("/c");
    EXPECT_EQ(clu_is_pathl_created(), 1);
    clu_pathl_addvirthosts();
    clu_pathl_finalize();
    EXPECT_EQ(listed(local), (std::vector<std::pair<std::string, std::string>>{
                                 {"/a", local}, {"/b", local}, {"/c", local}}));
    char **none = (char **)1;
    clu_pathl_getmounts("other.example.invalid", &none);
    EXPECT_EQ(none, nullptr);
    clu_pathl_getmounts(nullptr, &none);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(clu_pathl_hostpath_match(local, "/b", nullptr), 1);
    EXPECT_EQ(clu_pathl_hostpath_match("other.example.invalid", "/b", nullptr), 0);
    EXPECT_EQ(clu_pathl_hostpath_match(nullptr, "/b", nullptr), 0);
    // A normalising function that gives null leaves that owner.
    clu_pathl_normalize(renamed);
    std::string srv = std::string("srv-") + local;
    EXPECT_EQ(listed(local), (std::vector<std::pair<std::string, std::string>>{{"/a", local}}));
    char **paths = nullptr;
    clu_pathl_getmounts(srv.c_str(), &paths);
    ASSERT_NE(paths, nullptr);
    EXPECT_STREQ(paths[0], "/b");
    EXPECT_STREQ(paths[1], "/c");
    EXPECT_EQ(paths[2], nullptr);
    for (char **p = paths; *p != nullptr; p++)
        free(*p);
    free(paths);
    pathlist_add_a_clushost("/c", "given.example");
    pathlist_add_a_clushost("/nowhere", "given.example");
    EXPECT_EQ(listed("given.example"), (std::vector<std::pair<std::string, std::string>>{{"/c", local}}));
    clu_pathl_free();
    EXPECT_EQ(clu_is_pathl_created(), 0);
}

TEST(Clu, ServiceHostNames)
{
    // The cluster state is set up once per process: each case in a process of its own.
    if (!kptest::in_fresh_process()) return;
    setenv("NO_CLU_QUERY", "TRUE", 1);
    char local[64];
    kp_getlocalhost(local, sizeof local);
    struct row {
        const char *host;
        int mode;
        std::string want;
    };
    const row rows[] = {
        {nullptr, SM_STANDALONE, local},
        {"other", SM_STANDALONE, local},
        {nullptr, SM_CLUSTER, local},
        {"localhost", SM_CLUSTER, "localhost"},
        {"nosuch.invalid", SM_CLUSTER, "untouched"},
        {"localhost", 3, "untouched"},
    };
    for (const row &r : rows) {
        char buf[64] = "untouched";
        EXPECT_EQ(clus_get_service_hostname(r.host, "/x", r.mode, nullptr, buf, sizeof buf), buf);
        EXPECT_EQ(buf, r.want) << (r.host ? r.host : "null") << " " << r.mode;
    }
    char buf[64];
    EXPECT_STREQ(clus_get_hostname("given", "/x", buf, sizeof buf), "given");
    EXPECT_STREQ(clus_get_hostname(nullptr, "/x", buf, sizeof buf), local);
    EXPECT_STREQ(clu_pathl_gethost(nullptr, buf, sizeof buf), local);
}
