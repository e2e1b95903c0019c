// Clone choice against a loopback media-database daemon serving the volume
// records: a table of clone sets with scores, penalties, mounted volumes,
// missing records and required pools; continued save sets judged on their
// assembled chain; the skip rules; the choice for clone requests by id and
// by source pools and volumes; the volume table; the volume-id arrays.
#include "bxr/lib/media/clonechoice.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_sss.h"
#include "tests/bxr/lib/media/memresdb.h"
#include "tests/bxr/lib/media/mmdb_recordsvc.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using recordsvc::vspec;

struct cspec {
    uint32_t flag;
    std::vector<int> vols; // indexes into the case's volumes; -1 names a volume with no record
};

class CloneChoice : public recordsvc::World
{
};

const vspec ADV = {"adv_file", "disk", 0, 0, "Default"};
const vspec TIER = {"ZQ Cloud Tier", "cloud", 0, 0, "Default"};
const vspec LTO = {"LTO", "tape", 0, 0, "Default"};
const vspec OBJ = {"objstr", "disk", 0, 0, "Default"};
const vspec LTO_ONLINE = {"LTO", "tape", 0x1, 0, "Default"};
const vspec LTO_SHELF = {"LTO", "tape", 0x4, 0, "Offsite"};
const vspec ADV_BAD = {"adv_file", "disk", 0, 0x400, "Default"};

} // namespace

TEST(CloneScores, MediaAndStateTables)
{
    struct {
        const char *mtype;
        const char *family;
        int32_t score;
    } media[] = {{"zq cloud tier", nullptr, 10}, {"ADV_FILE", nullptr, 50}, {"Dovrel", nullptr, 35},
                 {"objstr", nullptr, 25},        {"file", nullptr, 40},     {"LTO", "cloud", 10},
                 {"LTO", "Cloud", 30},           {nullptr, nullptr, 30}};
    for (auto &c : media) {
        vol_t v = {};
        v.v_mtype = (char *)c.mtype;
        v.v_family = (char *)c.family;
        EXPECT_EQ(clone_media_score(&v), c.score) << (c.mtype ? c.mtype : "none");
    }
    struct {
        uint32_t loc, flags;
        int32_t score;
    } state[] = {{0x1, 0x400, 30}, {0x2, 0, 30}, {0x4, 0x400, 20}, {0, 0x400, -60}, {0, 0, 10}};
    for (auto &c : state) {
        vol_t v = {};
        v.v_locflags = c.loc;
        v.v_flags = c.flags;
        EXPECT_EQ(clone_state_score(&v), c.score) << c.loc << "/" << c.flags;
    }
}

TEST(CloneScores, ComparisonOrder)
{
    // penalty, then all-mounted, then (unmounted) state before media, (mounted) media only; A on ties.
    struct {
        clone_candidate a, b;
        bool a_wins;
    } rows[] = {
        {{nullptr, 10, 10, 0, 1, 1}, {nullptr, 50, 30, 1, 1, 0}, false},  // smaller penalty
        {{nullptr, 10, -60, 0, 1, 0}, {nullptr, 50, 30, 2, 2, 0}, true},  // all mounted beats any score
        {{nullptr, 50, 10, 1, 1, 0}, {nullptr, 10, 30, 3, 3, 0}, false},  // unmounted: state first
        {{nullptr, 25, 30, 1, 1, 0}, {nullptr, 50, 30, 1, 1, 0}, false},  // unmounted, equal state: media
        {{nullptr, 40, 30, 1, 1, 0}, {nullptr, 40, 30, 9, 9, 0}, true},   // tie: A
        {{nullptr, 35, 30, 0, 1, 0}, {nullptr, 50, -60, 0, 1, 0}, false}, // mounted: media, state ignored
        {{nullptr, 50, -60, 0, 1, 0}, {nullptr, 50, 30, 0, 1, 0}, true},  // mounted tie on media: A
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
        EXPECT_EQ(select_best_rec_vol(&rows[i].a, &rows[i].b) == &rows[i].a, rows[i].a_wins) << "row " << i;
}

TEST_F(CloneChoice, RecoveryChoiceTable)
{
    struct row {
        const char *what;
        std::vector<vspec> vols;
        std::vector<cspec> clones;
        std::vector<int> mounted;
        int unfinished;
        uint32_t ssflags;
        const char *required; // "required pools" value, or null
        int expect;           // index of the chosen clone, -1 for none
    };
    const row rows[] = {
        {"suspect beats incomplete",
         {ADV},
         {{SSI_SUSPECT, {0}}, {SSI_INCOMPLETE, {0}}},
         {0},
         1,
         0,
         nullptr,
         0},
        {"incomplete passed over with switch 0",
         {ADV},
         {{SSI_INCOMPLETE, {0}}, {SSI_ABORTED, {0}}},
         {0},
         0,
         0,
         nullptr,
         -1},
        {"checkpoint restart: incomplete is finished",
         {ADV, LTO},
         {{0, {1}}, {SSI_INCOMPLETE, {0}}},
         {0, 1},
         0,
         0x800,
         nullptr,
         1},
        {"all mounted: higher mean media wins over state",
         {LTO_ONLINE, ADV},
         {{0, {0}}, {0, {1}}},
         {0, 1},
         0,
         0,
         nullptr,
         1},
        {"all mounted: equal media, earlier wins",
         {ADV, ADV_BAD},
         {{0, {1}}, {0, {0}}},
         {0, 1},
         0,
         0,
         nullptr,
         0},
        {"unmounted: state before media", {ADV, LTO_ONLINE}, {{0, {0}}, {0, {1}}}, {}, 0, 0, nullptr, 1},
        {"mounted clone beats better unmounted ones",
         {ADV, LTO_ONLINE, ADV_BAD},
         {{0, {0}}, {0, {1}}, {0, {2}}},
         {2},
         0,
         0,
         nullptr,
         2},
        {"mounted loses to a smaller penalty",
         {ADV, LTO},
         {{SSI_SUSPECT, {0}}, {0, {1}}},
         {0},
         0,
         0,
         nullptr,
         1},
        {"(adv_file + tier) / 2 = 30 ties with tape 30: earlier wins",
         {ADV, TIER, LTO},
         {{0, {0, 1}}, {0, {2}}},
         {0, 1, 2},
         0,
         0,
         nullptr,
         0},
        {"(adv_file + tier) / 2 = 30 beats objstr 25",
         {OBJ, ADV, TIER},
         {{0, {0}}, {0, {1, 2}}},
         {0, 1, 2},
         0,
         0,
         nullptr,
         1},
        {"a clone without fragments counts as mounted", {ADV}, {{0, {0}}, {0, {}}}, {}, 0, 0, nullptr, 1},
        {"a missing volume record removes its clone",
         {ADV, LTO},
         {{0, {0, -1}}, {0, {1}}},
         {0, 1},
         0,
         0,
         nullptr,
         1},
        {"only missing records: none", {ADV}, {{0, {-1}}}, {}, 1, 0, nullptr, -1},
        {"required pools", {ADV, LTO_SHELF}, {{0, {0}}, {0, {1}}}, {0}, 0, 0, "Offsite", 1},
        {"required pools that no volume is in", {ADV}, {{0, {0}}}, {0}, 0, 0, "Elsewhere", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<kpui_t> ids;
        for (const vspec &v : r.vols)
            ids.push_back(add_vol(v));
        kpui_t missing = add_vol(ADV, false);
        std::vector<std::pair<uint32_t, std::vector<kpui_t>>> spec;
        for (const cspec &c : r.clones) {
            std::vector<kpui_t> on;
            for (int i : c.vols)
                on.push_back(i < 0 ? missing : ids[(size_t)i]);
            spec.emplace_back(c.flag, on);
        }
        ss_t ss = make_ss(spec, r.ssflags);
        std::vector<kpui_t> mounted;
        for (int i : r.mounted)
            mounted.push_back(ids[(size_t)i]);
        attrlist al = r.required ? attrlist_build("required pools", r.required, nullptr, nullptr) : nullptr;
        EXPECT_EQ(
            index_of(ss, pick_one_clone(&ss, mounted.data(), (uint32_t)mounted.size(), r.unfinished, al)),
            r.expect);
        attrlist_free(al);
    }
    ss_t none = make_ss({});
    EXPECT_EQ(pick_one_clone(&none, nullptr, 0, 1, nullptr), nullptr);
}

TEST_F(CloneChoice, ContinuedSaveSetIsJudgedOnItsChain)
{
    // Piece 1 has both clones on the tape; piece 2 puts clone 100 on a volume without a record,
    // so the assembled chain leaves only clone 200.
    kpui_t tape = add_vol(LTO), disk = add_vol(ADV), gone = add_vol(ADV, false);
    ss_t first = make_ss({{0, {disk}}, {0, {tape}}}, SSF_CONTINUED);
    ss_t second = make_ss({{0, {gone}}, {0, {tape}}});
    second.ss_prevssid = first.ss_ssid;
    {
        std::lock_guard<std::mutex> g(recordsvc::db().m);
        recordsvc::db().sss.push_back(first);
        recordsvc::db().sss.push_back(second);
    }
    kpui_t mounted[] = {disk};
    EXPECT_EQ(index_of(first, pick_one_clone(&first, mounted, 1, 0, nullptr)), 1);

    ss_t *whole = fetchsss_id(&first.ss_ssid, 1);
    ASSERT_NE(whole, nullptr);
    ASSERT_EQ(whole->ss_clones.ss_clones_len, 2u);
    EXPECT_EQ(whole->ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_len, 2u);
    EXPECT_EQ(kpui_cmp(&whole->ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_val[1].ssf_volid, &gone), 0);
    EXPECT_FALSE(whole->ss_flags & SSF_INCOMPLETE);
    ss_free(whole);

    // Without its assembled record (the save set is unknown to the daemon) switch 0 gives none.
    ss_t orphan = make_ss({{0, {disk}}}, SSF_CONTINUED);
    EXPECT_EQ(pick_one_clone(&orphan, mounted, 1, 0, nullptr), nullptr);
    EXPECT_EQ(index_of(orphan, pick_one_clone(&orphan, mounted, 1, 1, nullptr)), 0);
}

TEST_F(CloneChoice, SkipRules)
{
    struct {
        uint32_t flag;
        uint32_t ssflags;
        int skip;
    } rows[] = {{SSI_INCOMPLETE, 0, 1},
                {SSI_INCOMPLETE, 0x800, 1}, // without 0x4 even with checkpoint restart
                {SSI_INCOMPLETE | SSI_ENDED, 0x800, 0},
                {SSI_INCOMPLETE | SSI_ENDED, 0, 1},
                {SSI_ABORTED, 0, 1},
                {SSI_SUSPECT, 0, 1},
                {SSI_MIRROR, 0, 0},
                {0, 0, 0}};
    for (auto &r : rows) {
        ss_t ss = make_ss({{r.flag, {}}}, r.ssflags);
        EXPECT_EQ(skip_clone(&ss, &ss.ss_clones.ss_clones_val[0], &ss.ss_clones.ss_clones_val[0]), r.skip)
            << std::hex << r.flag << "/" << r.ssflags;
    }
}

TEST_F(CloneChoice, ChoiceForCloneRequests)
{
    kpui_t a = add_vol({"adv_file", "disk", 0, 0, "PoolA"});
    kpui_t b = add_vol({"LTO", "tape", 0, 0, "PoolB"});
    ss_t ss = make_ss({{SSI_SUSPECT, {a}}, {0, {a}}, {0, {b}}});
    ssclone_t *out = nullptr;
    int skip = -1;
    EXPECT_NE(find_clone_in_ss(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, &out, &skip),
              nullptr);

    // No source lists: a given id, skipped when its flags say so but still returned.
    ASSERT_EQ(find_clone_in_ss(nullptr, nullptr, &ss, nullptr, nullptr, 100, nullptr, 0, &out, &skip),
              nullptr);
    EXPECT_EQ(index_of(ss, out), 0);
    EXPECT_EQ(skip, 1);
    ASSERT_EQ(find_clone_in_ss(nullptr, nullptr, &ss, nullptr, nullptr, 999, nullptr, 0, &out, &skip),
              nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(skip, 1);
    kpui_t mounted[] = {b};
    ASSERT_EQ(find_clone_in_ss(nullptr, nullptr, &ss, nullptr, nullptr, 0, mounted, 1, &out, &skip), nullptr);
    EXPECT_EQ(index_of(ss, out), 2);
    EXPECT_EQ(skip, 0);

    int fetched = calls(MMDB_FETCHVOL_ID6_PROC);
    htable *table = volume_cache_new();
    ASSERT_NE(table, nullptr);
    kp_mutex *lock = kp_mutex_new();
    vallist pools = vallist_build("poolb", nullptr);
    vallist vols = vallist_build(name_of(a).c_str(), nullptr);
    // Clone id 0 with a source pool: the first clone that is not skipped and lies in it.
    ASSERT_EQ(find_clone_in_ss(table, lock, &ss, pools, nullptr, 0, nullptr, 0, &out, &skip), nullptr);
    EXPECT_EQ(index_of(ss, out), 2);
    EXPECT_EQ(skip, 0);
    // A given clone outside the source pool is returned with the skip flag.
    ASSERT_EQ(find_clone_in_ss(table, lock, &ss, pools, nullptr, 200, nullptr, 0, &out, &skip), nullptr);
    EXPECT_EQ(index_of(ss, out), 1);
    EXPECT_EQ(skip, 1);
    // Source volumes: clone 100 lies on a but is suspect, so 200 is the first usable one.
    ASSERT_EQ(find_clone_in_ss(table, lock, &ss, nullptr, vols, 0, nullptr, 0, &out, &skip), nullptr);
    EXPECT_EQ(index_of(ss, out), 1);
    EXPECT_EQ(skip, 0);
    vallist none = vallist_build("nowhere", nullptr);
    ASSERT_EQ(find_clone_in_ss(table, lock, &ss, none, nullptr, 0, nullptr, 0, &out, &skip), nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(skip, 1);
    // The table kept both volume records: each was fetched once.
    EXPECT_EQ(calls(MMDB_FETCHVOL_ID6_PROC) - fetched, 2);
    vallist_free(none);
    vallist_free(vols);
    vallist_free(pools);
    kp_mutex_destroy(lock);
    htable_destroy(table);
}

TEST_F(CloneChoice, VolumeTableLookups)
{
    kpui_t a = add_vol(
        {"adv_file", "disk", 0, 0, "A-pool-with-a-name-longer-than-sixty-three-characters-is-cut-here"});
    kpui_t gone = add_vol(ADV, false);
    char name[VOLUME_C_BUF], pool[VOLUME_C_BUF];
    ASSERT_EQ(get_volume_c(nullptr, nullptr, &a, name, pool), 0);
    EXPECT_EQ(std::string(name), name_of(a));
    EXPECT_EQ(strlen(pool), 63u);
    EXPECT_EQ(get_volume_c(nullptr, nullptr, &gone, name, pool), -1);
    EXPECT_STREQ(name, "");
    vol_t *own = get_volume_c_ext(nullptr, nullptr, &a);
    ASSERT_NE(own, nullptr);
    vol_free(own); // without a table the caller owns it
    htable *table = volume_cache_new();
    vol_t *kept = get_volume_c_ext(table, nullptr, &a);
    ASSERT_NE(kept, nullptr);
    int before = calls(MMDB_FETCHVOL_ID6_PROC);
    EXPECT_EQ(get_volume_c_ext(table, nullptr, &a), kept);
    EXPECT_EQ(calls(MMDB_FETCHVOL_ID6_PROC), before);
    htable_destroy(table);
}

TEST_F(CloneChoice, MountedVolumesFromTheDevices)
{
    kpui_t a = add_vol(ADV), b = add_vol(LTO);
    kptest::memresdb s;
    s.add(attrlist_build("type", "BXR device", nullptr, "name", "d1", nullptr, "volume name",
                         name_of(b).c_str(), nullptr, nullptr));
    s.add(attrlist_build("type", "BXR device", nullptr, "name", "d2", nullptr, "volume name", "", nullptr,
                         nullptr));
    s.add(attrlist_build("type", "BXR device", nullptr, "name", "d3", nullptr, "volume name", "unknown",
                         nullptr, nullptr));
    kpui_t *vids = nullptr;
    uint32_t n = 9;
    get_mounted_vols(&s.db, &vids, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(kpui_cmp(&vids[0], &b), 0);
    free(vids);
    vids = nullptr;
    s.fail_queries = 1;
    get_mounted_vols(&s.db, &vids, &n);
    EXPECT_EQ(n, 0u);
    free(vids);
    (void)a;
}

TEST_F(CloneChoice, VolumesOfASaveSetsClone)
{
    kpui_t a = add_vol(ADV), b = add_vol(LTO);
    ss_t ss = make_ss({{0, {a, b, a}}, {0, {b}}});
    {
        std::lock_guard<std::mutex> g(recordsvc::db().m);
        recordsvc::db().sss.push_back(ss);
    }
    int64_t cid = 0;
    int n = 0;
    kpui_t *vols = nullptr;
    ss_t *rec = nullptr;
    kpui_t mounted[] = {b};
    ASSERT_EQ(get_ss_volid_list(&ss.ss_ssid, &cid, mounted, 1, &n, &vols, &rec), 1);
    EXPECT_EQ(cid, 200); // the clone on the mounted volume, written back
    ASSERT_EQ(n, 1);
    EXPECT_EQ(kpui_cmp(&vols[0], &b), 0);
    free(vols);
    ss_free(rec);
    cid = 100;
    ASSERT_EQ(get_ss_volid_list(&ss.ss_ssid, &cid, mounted, 1, &n, &vols, &rec), 1);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(kpui_cmp(&vols[0], &a), 0);
    EXPECT_EQ(kpui_cmp(&vols[1], &b), 0);
    free(vols);
    ss_free(rec);
    ss_t unknown = make_ss({});
    cid = 0;
    EXPECT_EQ(get_ss_volid_list(&unknown.ss_ssid, &cid, mounted, 1, &n, &vols, &rec), 0);
    EXPECT_EQ(rec, nullptr);
}

TEST(VolumeIdArrays, UniqueIdsGrowingTwoAtATime)
{
    kpui_t ids[3];
    for (int i = 0; i < 3; i++)
        ids[i] = recordsvc::id(KPUI_TYPE_VOLUME, 50 + (uint64_t)i);
    kpui_t *arr = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(add_vid(&ids[0], &arr, &n), 1);
    kpui_t *first = arr;
    ASSERT_EQ(add_vid(&ids[0], &arr, &n), 1);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(add_vid(&ids[1], &arr, &n), 1);
    EXPECT_EQ(arr, first); // the spare entry
    ASSERT_EQ(add_vid(&ids[2], &arr, &n), 1);
    EXPECT_EQ(n, 3u); // room for four now: a fourth id writes inside the array (the sanitizer would see)
    kpui_t fourth = recordsvc::id(KPUI_TYPE_VOLUME, 99);
    kpui_t *third = arr;
    ASSERT_EQ(add_vid(&fourth, &arr, &n), 1);
    EXPECT_EQ(arr, third);

    vallist texts = nullptr;
    ASSERT_EQ(vidarray_to_vallist(arr, n, &texts), 1);
    vallist_add(&texts, "not an id");
    kpui_t *back = nullptr;
    uint32_t m = 0;
    ASSERT_EQ(vallist_to_vidarray(texts, &back, &m), 1);
    ASSERT_EQ(m, 4u);
    for (uint32_t i = 0; i < m; i++)
        EXPECT_EQ(kpui_cmp(&back[i], &arr[i]), 0);
    vallist_free(texts);
    free(back);
    free(arr);
    uint32_t zero = 7;
    kpui_t *empty = nullptr;
    vallist_to_vidarray(nullptr, &empty, &zero);
    EXPECT_EQ(zero, 0u);
}
