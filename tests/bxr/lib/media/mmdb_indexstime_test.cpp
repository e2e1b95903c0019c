// The start time of a client's index backups at a level, against the
// media-database stand-in: the newest qualifying index save set below the
// time gives the as-of time once a full anchors it, under the client-id name
// first and the older folder name after, and nothing anchored gives 0.
#include "bxr/lib/media/mmdb_client.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <string>

namespace
{

using mmdbtest::mkss;

struct IndexStime : mmdbtest::StandinTest {
    std::string idname; // "index:<client id>"
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StandinTest::SetUp());
        cc_t *cc = get_cc_t_varp();
        cc_t_clear(cc, 0);
        cc->cc_client = strdup("c");
        cc->cc_index_path = strdup("/idx/c");
        cc->cc_client_id = mmdbtest::mkid(4, 77);
        char buf[CC_TEXT_SIZE];
        ASSERT_NE(get_index_ss_name("c", buf), nullptr);
        idname = buf;
    }
    void TearDown() override
    {
        cc_t_clear(get_cc_t_varp(), 0); // the thread's cache outlives the case
        StandinTest::TearDown();
    }
    void add(uint32_t n, const char *name, int64_t time, int level, const char *start = nullptr)
    {
        ss_t *s = mkss(n, "c", name, time);
        s->ss_level = level;
        if (start != nullptr) attrlist_set(&s->ss_al, "*backup start time", start);
        std::lock_guard<std::mutex> g(d->mu);
        d->ss.push_back(s);
    }
};

TEST_F(IndexStime, AFullAnchorsTheNewestQualifyingIndex)
{
    add(1, idname.c_str(), 900, 9, "850");
    add(2, idname.c_str(), 800, 1);
    add(3, idname.c_str(), 700, 0);
    time64_t second = -1;
    EXPECT_EQ(get_index_stime("c", "c", 5, 1000, &second), 900);
    EXPECT_EQ(second, 850);
    EXPECT_EQ(get_index_stime("c", "c", 0, 1000, nullptr), 0);
    time64_t now = kp_time(nullptr);
    EXPECT_GE(get_index_stime("c", "c", -1, 1000, nullptr), now);
}

TEST_F(IndexStime, TheOlderFolderNameContinuesTheSearch)
{
    add(1, idname.c_str(), 900, 9);
    add(2, "/idx/c", 600, 0);
    time64_t second = -1;
    EXPECT_EQ(get_index_stime("c", "c", 5, 1000, &second), 900);
}

TEST_F(IndexStime, NothingAnchoredGivesZero)
{
    add(1, idname.c_str(), 900, 9);
    ss_t *unfinished = mkss(2, "c", idname.c_str(), 500, 0);
    {
        std::lock_guard<std::mutex> g(d->mu);
        d->ss.push_back(unfinished);
    }
    time64_t second = -1;
    EXPECT_EQ(get_index_stime("c", "c", 5, 1000, &second), 0);
    EXPECT_EQ(second, 0);
}

} // namespace
