// Cluster awareness on a host that is no cluster node: the type is decided
// once on first use (0), children are told to skip the queries, a switched
// off module asks no back-end, and no name is a local virtual host.
#include "agent/common/cluster/clu.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <ctype.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{
// The node name is read at the first initialisation; let the local-host check pass anywhere.
struct Names : ::testing::Environment {
    void SetUp() override { kptest::name_v6_loopback(); }
};
const ::testing::Environment *const names = ::testing::AddGlobalTestEnvironment(new Names);
} // namespace

TEST(Clu, PlainHostHasNoVirtualHostsAndTellsItsChildrenToSkipTheQueries)
{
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
