// The cover-set queries against the loopback media-database stand-in: the
// cover of a save time; the snapshot (PIT) and the first conventional member
// of a cover by its time, with the direct read of the save set of that time
// when the cover query finds nothing; the stream-metadata save set of a
// snapshot session; the kinds of save set; and every refused argument
// answered before any query.
#include "bxr/lib/media/mmdb_cover.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <string>

namespace
{

using mmdbtest::mkss;

struct MmdbCover : mmdbtest::StandinTest {
};

TEST_F(MmdbCover, CoverOfASaveTime)
{
    // At 7000 a member and its cover; at 8000 a member alone; the cover of another client at 9000.
    add(mkss(1, "alpha", "/data", 7000));
    ss_t *cover = mkss(2, "alpha", "/data", 7000);
    attrlist_set(&cover->ss_al, "*coverset", "Yes");
    add(cover);
    add(mkss(3, "alpha", "/data", 8000));
    ss_t *other = mkss(4, "beta", "/data", 9000);
    attrlist_set(&other->ss_al, "*coverset", "Yes");
    add(other);
    // The thread's connection stays on the stand-in under the name it is asked for.
    get_mif_t_varp()->server = strdup("localhost");

    struct {
        const char *client;
        time64_t time;
        uint32_t found; // ss_word of the answer, 0 none
        bool queried;
    } cases[] = {
        {"alpha", 7000, 2, true}, {"alpha", 8000, 0, true}, {"alpha", 9000, 0, true},
        {"beta", 9000, 4, true},  {"alpha", 0, 0, false},   {"alpha", -5, 0, false},
    };
    for (const auto &c : cases) {
        int before = d->count(MMDB_FETCHSS_RANGE6_PROC);
        ss_t *ss = fetchcvr_given_cvrtime("localhost", c.client, c.time, 1);
        EXPECT_EQ(ss != nullptr ? ss->ss_word : 0u, c.found) << c.client << " " << c.time;
        if (ss != nullptr) {
            EXPECT_EQ(ss->ss_time, c.time);
        }
        EXPECT_EQ(d->count(MMDB_FETCHSS_RANGE6_PROC) > before, c.queried) << c.client << " " << c.time;
        ss_free(ss);
    }
}

// One snapshot backup of alpha (cover 10 at 5000: snapshot 11, conventional 12, stream metadata 13) and
// save sets of other kinds alone: conventional 14 at 6000, snapshot 15 at 7000, a cover 16 without members
// at 8000.
struct CoverMembers : mmdbtest::StandinTest {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        char cid[KPUI_STRING_SIZE];
        kpui_t cover = mmdbtest::sid(10);
        kpui_to_string(&cover, cid, 1);
        struct {
            uint32_t n;
            int64_t time;
            const char *kind; // the attribute that reads "Yes", or null
            bool member;
            const char *session;
        } recs[] = {
            {10, 5000, "*coverset", false, nullptr}, {11, 5001, "*snapset", true, "sess-1"},
            {12, 5002, nullptr, true, nullptr},      {13, 5003, "*stream_metadata", true, "sess-1"},
            {14, 6000, nullptr, false, nullptr},     {15, 7000, "*snapset", false, nullptr},
            {16, 8000, "*coverset", false, nullptr},
        };
        for (const auto &r : recs) {
            ss_t *ss = mkss(r.n, "alpha", "/data", r.time);
            ss->ss_size = 100 * r.n;
            if (r.kind != nullptr) attrlist_set(&ss->ss_al, r.kind, "Yes");
            if (r.member) attrlist_set(&ss->ss_al, "*coverid", cid);
            if (r.session != nullptr) attrlist_set(&ss->ss_al, "*snap_sessionid", r.session);
            add(ss);
        }
        free(get_mif_t_varp()->server);
        get_mif_t_varp()->server = strdup("localhost");
    }
    int queries() { return d->count(MMDB_FETCHSS_RANGE6_PROC) + d->count(MMDB_FETCHSS_TIME6_PROC); }
};

TEST_F(CoverMembers, SnapshotAndConventionalMembersByCoverTime)
{
    struct {
        bool pit; // fetchpit_given_time, else fetchss_given_time
        time64_t time;
        uint32_t found; // ss_word of the answer, 0 none
        bool queried;
        const char *said; // part of what is printed, or null for nothing
    } cases[] = {
        {true, 5000, 11, true, nullptr},
        {true, 6000, 0, true, "did not find any snap-sets in server [localhost] for time of [6000]"},
        {true, 7000, 15, true, "did not find any snap-sets"},
        {true, 9000, 0, true, "No snap-sets found in BQ server [localhost] for time of [9000]"},
        {true, 0, 0, false, "the cover savetime is incorrect"},
        {true, 2147483647, 0, false, "the cover savetime is incorrect"},
        {false, 5000, 12, true, nullptr},
        {false, 6000, 14, true, "did not find any save-sets in server [localhost] for time of [6000]"},
        {false, 7000, 0, true, "did not find any save-sets"},
        {false, 8000, 0, true, "did not find any save-sets"}, // the direct read finds the cover: refused
        {false, 9000, 0, true, "No save-sets found in BQ server [localhost] for time of [9000]"},
        {false, 0, 0, false, "the cover savetime passed is incorrect"},
        {false, 2147483647, 0, false, "the cover savetime passed is incorrect"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pit ? "pit " : "ss ") + std::to_string(c.time));
        int before = queries();
        testing::internal::CaptureStderr();
        ss_t *ss = c.pit ? fetchpit_given_time("localhost", "alpha", c.time, 1)
                         : fetchss_given_time("localhost", "alpha", c.time, 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ss != nullptr ? ss->ss_word : 0u, c.found);
        EXPECT_EQ(queries() > before, c.queried);
        if (c.said != nullptr) {
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        ss_free(ss);
    }
}

TEST_F(CoverMembers, StreamMetadataOfASession)
{
    struct {
        const char *client;
        const char *session;
        uint32_t found;
        bool queried;
        const char *said;
    } cases[] = {
        {"alpha", "sess-1", 13, true, nullptr},
        {"alpha", "sess-2", 0, true,
         "No snap-sets found in BQ server [localhost] for snapsession of [sess-2]"},
        {"alpha", nullptr, 0, false, "the snap session pointer is missing"},
        {"", "sess-1", 0, false, "the Brellix client host name is missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said != nullptr ? c.said : "found");
        int before = queries();
        testing::internal::CaptureStderr();
        ss_t *ss = fetch_metadata_given_snapsession("localhost", c.client, c.session);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ss != nullptr ? ss->ss_word : 0u, c.found);
        EXPECT_EQ(queries() > before, c.queried);
        if (c.said != nullptr) {
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        ss_free(ss);
    }
    // a query asks for at most one record
    ASSERT_FALSE(d->ranges.empty());
    EXPECT_EQ(d->ranges.back().mr_count, 1u);
}

TEST(CoverKinds, KindsOfASnapshotBackupsSaveSets)
{
    struct {
        const char *attr;
        const char *value;
        int pit, cvr, meta, conv;
    } cases[] = {
        {"*snapset", "Yes", 1, 0, 0, 0},       {"*snapset", "No", 0, 0, 0, 1},
        {"*coverset", "Yes", 0, 1, 0, 0},      {"*stream_metadata", "Yes", 0, 0, 1, 0},
        {"*stream_metadata", "0", 0, 0, 0, 1}, {nullptr, nullptr, 0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        ss_t *ss = mkss(1, "alpha", "/data", 10);
        if (c.attr != nullptr) attrlist_set(&ss->ss_al, c.attr, c.value);
        EXPECT_EQ(is_pitss(ss), c.pit) << (c.attr ? c.attr : "none");
        EXPECT_EQ(is_cvrss(ss), c.cvr) << (c.attr ? c.attr : "none");
        EXPECT_EQ(is_metass(ss), c.meta) << (c.attr ? c.attr : "none");
        EXPECT_EQ(is_metadatass(ss), c.meta) << (c.attr ? c.attr : "none");
        EXPECT_EQ(is_savess(ss), c.conv) << (c.attr ? c.attr : "none");
        ss_free(ss);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(is_pitss(nullptr), 0);
    EXPECT_EQ(is_savess(nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is a snapshot save-set: the save-set record is missing"), std::string::npos) << err;
    EXPECT_NE(err.find("is traditional-rollover: the save-set record is missing"), std::string::npos) << err;
}

} // namespace
