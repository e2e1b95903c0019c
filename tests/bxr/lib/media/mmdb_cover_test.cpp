// The cover save set of a save time against the loopback media-database
// stand-in: the cover of that time is found among the client's records, a
// time without a cover finds nothing, and a time that is not positive is
// refused before any query.
#include "bxr/lib/media/mmdb_cover.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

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

} // namespace
