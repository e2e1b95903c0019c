// Client identities over a resource database held in memory: the client
// cache (names, aliases, "localhost"), default index folders (long names kept
// apart), the index-folder map of the environment, the retention offsets
// that client policies give a save set (match kinds, prefix lengths,
// weighing by policy date, the server's own client), the cached answers and
// pool offsets, the offset arithmetic, and the server choice that resets the
// cache's database.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_client.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_socket.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <vector>

namespace
{

struct memdb {
    std::vector<resource *> res;
    int queries = 0;
};

errinfo *m_retlist(resdb *db, residlist *ids, attrlist wanted, reslist **out)
{
    memdb *m = (memdb *)db->priv;
    reslist **tail = out;
    for (residlist *i = ids; i != nullptr; i = i->next)
        for (resource *r : m->res)
            if (resnum_cmp(&r->res_id, &i->ril_id) == 0) {
                *tail = reslist_new(&r->res_id, wanted ? attrlist_copy(wanted, r->res_attrs)
                                                       : attrlist_dup(r->res_attrs));
                tail = &(*tail)->next;
            }
    return nullptr;
}

errinfo *m_getids(resdb *db, attrlist query, uint32_t max, residlist **out)
{
    memdb *m = (memdb *)db->priv;
    m->queries++;
    residlist **tail = out;
    uint32_t n = 0;
    for (resource *r : m->res) {
        if (max != 0 && n >= max) break;
        if (!attrlist_match(query, r->res_attrs)) continue;
        *tail = resid_new(&r->res_id);
        tail = &(*tail)->next;
        n++;
    }
    return nullptr;
}

const resdb_ops Mem_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, m_retlist, m_getids,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr};

struct Client : ::testing::Test {
    memdb m;
    resdb db = {&m, &Mem_ops};
    time64_t t = 1750000000;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        set_indexpath_db(&db);
    }
    void TearDown() override
    {
        set_indexpath_db(nullptr);
        for (resource *r : m.res)
            res_free(r);
    }
    // Adds a resource of type with (name, value) pairs; a value with '|' holds several values.
    void add(const char *type, std::vector<std::pair<const char *, std::string>> attrs)
    {
        attrlist al = nullptr;
        attrlist_set(&al, "type", type);
        for (auto &a : attrs) {
            std::string v = a.second;
            size_t at;
            bool first = true;
            do {
                at = v.find('|');
                std::string one = v.substr(0, at);
                if (first)
                    attrlist_set(&al, a.first, one.c_str());
                else
                    attrlist_add(&al, a.first, one.c_str());
                first = false;
                v = at == std::string::npos ? "" : v.substr(at + 1);
            } while (at != std::string::npos);
        }
        resource *r = res_new(nullptr, al);
        resid_set(&r->res_id);
        m.res.push_back(r);
    }
    void policies()
    {
        add("BXR policy", {{"name", "Day"}, {"number of periods", "5"}, {"period", "Hours"}});
        add("BXR policy", {{"name", "Week"}, {"number of periods", "7"}, {"period", "Days"}});
        add("BXR policy", {{"name", "Month"}, {"number of periods", "30"}, {"period", "Days"}});
    }
    // The offset from t to 23:59:59 local time of the day n days later, computed by the C library.
    uint32_t end_of_day(int days)
    {
        time_t then = (time_t)(t + 86400LL * days);
        struct tm lt;
        localtime_r(&then, &lt);
        lt.tm_hour = 23;
        lt.tm_min = 59;
        lt.tm_sec = 59;
        lt.tm_isdst = -1;
        return (uint32_t)(mktime(&lt) - t);
    }
    uint32_t retention(const char *client, const char *ssname, const char *group = nullptr)
    {
        uint32_t b = 0, r = 0;
        bxr_get_client_policies(client, nullptr, ssname, group, t, nullptr, &b, &r);
        EXPECT_EQ(b, r) << "the browse offset follows the retention";
        return r;
    }
};

TEST_F(Client, OffsetsEndTheirDayAndStopAtTheLastTime)
{
    EXPECT_EQ(bxr_time_to_offset(t - 3600, t), 3600u) << "under a day as it is";
    EXPECT_EQ(bxr_time_to_offset(t - 7 * 86400, t), end_of_day(7));
    time64_t late = 2147483646 - 1000;
    EXPECT_EQ(bxr_time_to_offset(late - 7 * 86400, late), 1000u) << "capped at the last time";
}

TEST_F(Client, PolicyMatchKindsDecide)
{
    policies();
    // Group g: a wildcard and the exact name, wildcard first; the exact one wins.
    add("BXR client",
        {{"name", "alpha"}, {"group", "g"}, {"save set", "/da*"}, {"retention policy", "Week"}});
    add("BXR client",
        {{"name", "alpha"}, {"group", "g"}, {"save set", "/data"}, {"retention policy", "Day"}});
    add("BXR client",
        {{"name", "alpha"}, {"group", "h"}, {"save set", "/data"}, {"retention policy", "Month"}});
    // Prefixes of lengths 3 and 4: the longer wins without weighing.
    add("BXR client", {{"name", "beta"}, {"save set", "/ho"}, {"retention policy", "Month"}});
    add("BXR client", {{"name", "beta"}, {"save set", "/hom"}, {"retention policy", "Week"}});
    // Two "All": the policy with the earlier date wins, in either order.
    add("BXR client", {{"name", "gamma"}, {"save set", "All"}, {"retention policy", "Week"}});
    add("BXR client", {{"name", "gamma"}, {"save set", "All"}, {"retention policy", "Month"}});
    add("BXR client", {{"name", "delta"}, {"save set", "All"}, {"retention policy", "Month"}});
    add("BXR client", {{"name", "delta"}, {"save set", "All"}, {"retention policy", "Week"}});
    add("BXR client", {{"name", "eps"}, {"save set", "/x|/y"}, {"retention policy", "Nope"}});
    struct {
        const char *client, *ssname, *group;
        uint32_t want;
    } cases[] = {
        {"alpha", "/data", "g", 5 * 3600u},
        {"alpha", "/data", "h", end_of_day(30)},
        {"alpha", "/data", "nogroup", end_of_day(30)}, // an unknown group is dropped: both exact ones weighed
        {"beta", "/home/u", nullptr, end_of_day(7)},
        {"gamma", "/any", nullptr, end_of_day(30)},
        {"delta", "/any", nullptr, end_of_day(30)},
        {"eps", "/x", nullptr, (uint32_t)kp_indefinite_timeoffset()}, // no such policy
    };
    for (auto &c : cases)
        EXPECT_EQ(retention(c.client, c.ssname, c.group), c.want) << c.client << " " << c.ssname;
    EXPECT_EQ(retention("alpha", "<2>/data", "g"), 5 * 3600u) << "the level prefix is not part of the name";
}

TEST_F(Client, AnUnknownClientUsesTheServersOwn)
{
    policies();
    char host[256];
    ASSERT_EQ(kp_gethostname(host, sizeof host), 0);
    add("BXR client", {{"name", host}, {"save set", "All"}, {"retention policy", "Week"}});
    EXPECT_EQ(retention("ghost", "/etc"), end_of_day(7));
}

TEST_F(Client, AnswersAndPoolOffsetsAreCachedUntilTheCacheIsSwitchedOff)
{
    policies();
    add("BXR client", {{"name", "alpha"}, {"save set", "All"}, {"retention policy", "Week"}});
    add("BXR pool", {{"name", "Gold"}, {"retention policy", "Month"}});
    add("BXR pool", {{"name", "Bare"}});
    set_policy_cache(1);
    EXPECT_EQ(retention("alpha", "/a"), end_of_day(7));
    int after_first = m.queries;
    EXPECT_EQ(retention("ALPHA", "/b"), end_of_day(7));
    EXPECT_EQ(m.queries, after_first) << "answered from the cache";

    uint32_t off = 9;
    ASSERT_EQ(get_pool_retention_offset("gold", t, &off), nullptr);
    EXPECT_EQ(off, end_of_day(30));
    ASSERT_EQ(get_pool_retention_offset("Bare", t, &off), nullptr);
    EXPECT_EQ(off, 0u) << "a pool without a policy";
    ASSERT_EQ(get_pool_retention_offset("none", t, &off), nullptr);
    EXPECT_EQ(off, 0u);
    int after_pools = m.queries;
    ASSERT_EQ(get_pool_retention_offset("GOLD", t, &off), nullptr);
    EXPECT_EQ(m.queries, after_pools);

    set_policy_cache(0);
    cc_t *cc = get_cc_t_varp();
    EXPECT_EQ(cc->cc_policy_results, nullptr);
    EXPECT_EQ(cc->cc_pool_offsets, nullptr);
    EXPECT_EQ(cc->cc_policies, nullptr);
    ASSERT_EQ(get_pool_retention_offset("gold", t, &off), nullptr);
    EXPECT_GT(m.queries, after_pools) << "the queries are made again";
}

TEST_F(Client, LongClientNamesGetTheirOwnIndexFolders)
{
    std::string common(63, 'a');
    std::string one = common + "-ONE.example", two = common + "-two.example";
    char a[CC_TEXT_SIZE], b[CC_TEXT_SIZE], c[CC_TEXT_SIZE];
    ASSERT_NE(get_index_path_from_dbdir(one.c_str(), "/idx", a, sizeof a), nullptr);
    ASSERT_NE(get_index_path_from_dbdir(two.c_str(), "/idx", b, sizeof b), nullptr);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(strlen(a), strlen("/idx/") + 63);
    EXPECT_EQ(strlen(b), strlen("/idx/") + 63);
    for (const char *p = a; *p != '\0'; p++)
        EXPECT_FALSE(isupper((unsigned char)*p));
    std::string upper = common + "-one.EXAMPLE";
    ASSERT_NE(get_index_path_from_dbdir(upper.c_str(), "/idx", c, sizeof c), nullptr);
    EXPECT_STREQ(a, c) << "names differing in case only share a folder, as before";
    std::string exact(63, 'B');
    ASSERT_NE(get_index_path_from_dbdir(exact.c_str(), "/idx", c, sizeof c), nullptr);
    EXPECT_EQ(std::string(c), "/idx/" + std::string(63, 'b')) << "63 characters are kept as they are";

    // A client without an "index path" gets the default folder, with the same rule.
    add("BXR client", {{"name", one}});
    add("BXR client", {{"name", two}});
    std::string p1, p2;
    ASSERT_NE(get_index_path(one.c_str(), a, 0), nullptr);
    p1 = a;
    ASSERT_NE(get_index_path(two.c_str(), a, 0), nullptr);
    p2 = a;
    EXPECT_NE(p1, p2);
    char d[CC_TEXT_SIZE];
    ASSERT_NE(get_dflt_index_path(one.c_str(), d, sizeof d), nullptr);
    EXPECT_EQ(p1, d);
}

TEST_F(Client, CacheFindsClientsByNameAliasAndLocalhost)
{
    char host[256];
    ASSERT_EQ(kp_gethostname(host, sizeof host), 0);
    add("BXR client", {{"name", host}, {"client OS type", "Linux"}, {"index path", "/idx/self"}});
    add("BXR client", {{"name", "alpha"},
                       {"aliases", "a1|a2"},
                       {"client OS type", "Solaris"},
                       {"index path", "/idx/alpha"}});
    add("BXR client", {{"name", "alpha"}, {"index path", "/idx/dup"}});
    char out[CC_TEXT_SIZE];
    ASSERT_NE(get_client_ostype("localhost", out), nullptr);
    EXPECT_STREQ(out, "Linux");
    ASSERT_NE(get_client_ostype("A2", out), nullptr) << "found by alias";
    EXPECT_STREQ(out, "Solaris");
    int before = m.queries;
    ASSERT_NE(get_index_path("a1", out, 0), nullptr);
    EXPECT_STREQ(out, "/idx/alpha");
    EXPECT_EQ(m.queries, before) << "an alias of the cached client is a hit";
    EXPECT_EQ(get_client_ostype("nobody", out), nullptr);

    char **names = nullptr;
    EXPECT_EQ(enum_hosts(&names), 2) << "distinct names";
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names[2], nullptr);
    for (int i = 0; names[i] != nullptr; i++)
        free(names[i]);
    free(names);
}

TEST_F(Client, IndexFoldersMapToTheirClients)
{
    add("BXR client", {{"name", "beta"}, {"index path", "/idx/beta"}});
    setenv("BXR_INDEX_PATH_MAP", "xray:/idx/A", 1);
    char out[CC_TEXT_SIZE];
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(index_path_to_host("/idx/A", out, sizeof out), nullptr);
        EXPECT_STREQ(out, "xray");
    }
    ASSERT_NE(index_path_to_host("/idx/beta", out, sizeof out), nullptr);
    EXPECT_STREQ(out, "beta");
    EXPECT_EQ(index_path_to_host("/idx/unknown", out, sizeof out), nullptr);
    EXPECT_STREQ(getenv("BXR_INDEX_PATH_MAP"), "xray:/idx/A") << "the environment is left alone";
    unsetenv("BXR_INDEX_PATH_MAP");
    EXPECT_STREQ(get_index_ss_name_readable("beta", out), "index:beta");
}

TEST_F(Client, ChoosingAServerResetsTheCachesDatabaseUnlessBorrowed)
{
    cc_t *cc = get_cc_t_varp();
    mmdb_server("server-one");
    EXPECT_EQ(cc->cc_indexpath_server, nullptr) << "a borrowed database stays";
    EXPECT_EQ(cc->cc_indexpath_db, &db);
    set_indexpath_db(nullptr);
    mmdb_server("server-two");
    ASSERT_NE(cc->cc_indexpath_server, nullptr);
    EXPECT_STREQ(cc->cc_indexpath_server, "server-two");
    mmdb_server(nullptr);
    EXPECT_EQ(cc->cc_indexpath_server, nullptr);
}

} // namespace
