// The level of a save point against the media-database stand-in: a table of
// prior save sets, the stream count and the requested level, giving the
// level, the start time of the children and the reason printed for a full.
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/splevel.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <string>
#include <vector>

namespace
{

struct prior {
    uint32_t n;
    int64_t time;
    int level;
    int deps;                    // values of "*mbs dependents"
    int block;                   // "*BlockBasedBackup" "Yes"
    int64_t anchor = 0;          // "*anchor save set time", 0: none
    const char *range = nullptr; // "*ss index time range", null: none
    int64_t ckid = 0;            // "*checkpoint_id", 0: none
    const char *seq = nullptr;   // "*checkpoint_seq", null: none
    uint32_t flags = SSF_ENDED;
};

struct level_case {
    const char *what;
    std::vector<prior> priors;
    int streams;
    int block_based;
    int level;                       // decided
    int64_t start;                   // -t of the children
    const char *why;                 // part of the reason printed, or null for none
    const char *requested = nullptr; // requested level name, or null
    int idx = 0;                     // index lookup: 2 on
    int64_t lo = 0, hi = 0;          // index time range decided in index lookup mode
};

const std::vector<prior> linked = {{1, 1000, 0, 0, 0}, {2, 2000, 10, 0, 0, 1000, "1000:1000"}};

const level_case cases[] = {
    {"same stream count keeps the level", {{1, 1000, 0, 3, 0}}, 4, 0, 10, 1000, nullptr},
    {"one stream before and four now is a full",
     {{1, 1000, 0, 0, 0}},
     4,
     0,
     0,
     0,
     "previous traditional backup (save streams = 1) to currently VRNS backup (save streams = 4)"},
    {"two streams before and one now is a full",
     {{1, 1000, 0, 1, 0}},
     1,
     0,
     0,
     0,
     "previous VRNS backup (save streams = 2) to currently traditional backup (save streams = 1)"},
    {"two streams before and four now is a full",
     {{1, 1000, 0, 1, 0}},
     4,
     0,
     0,
     0,
     "previous VRNS backup save streams = 2 to current VRNS backup save streams = 4"},
    {"no prior backup is a full", {}, 1, 0, 0, 0, "as no backup is found"},
    {"a block-based full anchors no traditional incremental",
     {{1, 1000, 0, 0, 1}},
     1,
     0,
     0,
     0,
     "as last full backup is of different backup type"},
    {"an incremental chain anchors on its newest member",
     {{1, 1000, 0, 0, 0}, {2, 2000, 10, 0, 0}},
     1,
     0,
     10,
     2000,
     nullptr},
    {"a checkpointed full anchors at its first part",
     {{1, 900, 0, 0, 0, 0, nullptr, 900, "1", SSF_ENDED | SSF_CHECKPOINT | SSF_INCOMPLETE},
      {2, 1000, 0, 0, 0, 0, nullptr, 900, "2", SSF_ENDED | SSF_CHECKPOINT}},
     1,
     0,
     10,
     900,
     nullptr},
    {"an incremental synthetic full starts from the checked chain", linked, 1, 0, 10, 2000, nullptr,
     "incr_synth_full"},
    {"index lookup takes the range from the full to the newest incremental", linked, 1, 0, 10, 2000, nullptr,
     nullptr, 2, 1000, 2000},
};

struct SpLevel : mmdbtest::StandinTest, ::testing::WithParamInterface<level_case> {
    void TearDown() override
    {
        Is_VRNS = 0;
        mmdbtest::StandinTest::TearDown();
    }
};

TEST_P(SpLevel, PriorSaveSetsDecideTheLevel)
{
    const level_case &c = GetParam();
    for (const prior &p : c.priors) {
        ss_t *s = mmdbtest::mkss(p.n, "c1", "/data", p.time, p.flags);
        s->ss_level = p.level;
        attrlist_set(&s->ss_al, "*backup start time", std::to_string(p.time).c_str());
        if (p.block) attrlist_set(&s->ss_al, "*BlockBasedBackup", "Yes");
        attrlist_set(&s->ss_al, "*ss index lookup for renamed dir", "Enabled");
        if (p.anchor != 0) attrlist_set(&s->ss_al, "*anchor save set time", std::to_string(p.anchor).c_str());
        if (p.range != nullptr) attrlist_set(&s->ss_al, "*ss index time range", p.range);
        if (p.ckid != 0) attrlist_set(&s->ss_al, "*checkpoint_id", std::to_string(p.ckid).c_str());
        if (p.seq != nullptr) attrlist_set(&s->ss_al, "*checkpoint_seq", p.seq);
        for (int i = 0; i < p.deps; i++)
            attrlist_add(&s->ss_al, "*mbs dependents", std::to_string(500 + i).c_str());
        add(s);
    }
    Is_VRNS = 1;
    save_flags f;
    save_flags_init(&f);
    f.client = (char *)"c1";
    f.default_client = (char *)"c1";
    f.level = 10;
    f.emittercnt = c.streams;
    f.block_based = c.block_based;
    saveops_walk svp;
    memset(&svp, 0, sizeof svp);
    svp.sv_timelo = 7;
    svp.sv_level = c.requested;
    svp.sv_idx_lookup_ren_dir = c.idx;
    time64_t start = -1;
    testing::internal::CaptureStderr();
    determine_backup_level_for_saveset(&svp, &f, "/data", 0x7ffffffe, &start, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.level, c.level);
    EXPECT_EQ(start, c.start);
    if (c.why != nullptr) {
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_NE(err.find("'c1:/data' is being reset/promoted to level 'Full'"), std::string::npos) << err;
    } else {
        EXPECT_EQ(err.find("promoted"), std::string::npos) << err;
    }
    if (c.level == 0) {
        EXPECT_STREQ(f.level_name, "full");
        EXPECT_EQ(svp.sv_modified_asof, 0);
        // A full decided before any look-up also clears the index time range; a failed look-up leaves it.
        if (strstr(c.why, "different backup type") == nullptr) {
            EXPECT_EQ(svp.sv_timelo, 0);
        }
    } else {
        EXPECT_EQ(svp.sv_modified_asof, c.start);
        if (c.idx == 2) {
            EXPECT_EQ(svp.sv_timelo, c.lo);
            EXPECT_EQ(svp.sv_timehi, c.hi);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Priors, SpLevel, ::testing::ValuesIn(cases), [](const auto &info) {
    std::string s;
    for (const char *p = info.param.what; *p != '\0'; p++)
        s += isalnum((unsigned char)*p) ? *p : '_';
    return s;
});

// The stream count of a prior backup: its own count first, else its dependents and itself.
TEST(SpLevelStreams, PriorStreamCount)
{
    const struct {
        const char *count;
        int deps, want;
    } cases[] = {{nullptr, 0, 1}, {nullptr, 3, 4}, {"6", 3, 6}};
    for (const auto &c : cases) {
        ss_t *s = mmdbtest::mkss(1, "c1", "/data", 1000);
        if (c.count != nullptr) attrlist_set(&s->ss_al, "*mbs stream count", c.count);
        for (int i = 0; i < c.deps; i++)
            attrlist_add(&s->ss_al, "*mbs dependents", std::to_string(500 + i).c_str());
        EXPECT_EQ(get_prior_mbs_num(s), c.want);
        ss_free(s);
    }
}

} // namespace
