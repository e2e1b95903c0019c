// Cluster awareness on a host that is no cluster node: the type is decided
// once on first use (0), children are told to skip the queries, a switched
// off module asks no back-end, and no name is a local virtual host.
#include "agent/common/cluster/clu.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
