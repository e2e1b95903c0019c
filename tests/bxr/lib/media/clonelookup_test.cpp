// Clone and volume record lookups against the loopback record daemon: clone
// existence with mirrors, status texts, companion clones on V and V.RO,
// clones on a volume, scan skips (continued pieces included), new clones
// after a clone operation, retention values, clones in a pool, and the
// volume-id and volume-record lists.
#include "bxr/lib/media/clonechoice.h"
#include "bxr/lib/media/clonelookup.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "tests/bxr/lib/media/mmdb_recordsvc.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

using recordsvc::vspec;

const vspec ADV = {"adv_file", "disk", 0, 0, "Default"};
const vspec LTO = {"LTO", "tape", 0, 0, "Tapes"};

class CloneLookup : public recordsvc::World
{
  protected:
    // A volume with the given name (the daemon's names are generated otherwise).
    kpui_t named_vol(const vspec &v, const char *name)
    {
        kpui_t id = add_vol(v);
        std::lock_guard<std::mutex> g(recordsvc::db().m);
        names.push_back(name);
        recordsvc::db().vols.back().v_name = (char *)names.back().c_str();
        return id;
    }
    void serve(const ss_t &ss)
    {
        std::lock_guard<std::mutex> g(recordsvc::db().m);
        recordsvc::db().sss.push_back(ss);
    }
};

} // namespace

TEST_F(CloneLookup, ClonesExistOnlyBesidesMirrors)
{
    kpui_t v = add_vol(ADV);
    ss_t one = make_ss({{0, {v}}, {SSI_MIRROR, {v}}});
    EXPECT_FALSE(clone_exists(&one));
    ss_t two = make_ss({{0, {v}}, {0, {v}}, {SSI_MIRROR, {v}}});
    EXPECT_TRUE(clone_exists(&two));
    EXPECT_FALSE(clone_exists(nullptr));
}

TEST_F(CloneLookup, StatusTexts)
{
    kpui_t v = add_vol(ADV), t = add_vol(LTO);
    ss_t ss = make_ss({{0, {v}}, {0, {t}}, {SSI_MIRROR, {v}}});
    char buf[256];
    // On an adv_file volume with listing count 1: the short form; count 2: the date.
    get_clone_status(buf, sizeof buf, &ss, &ss.ss_clones.ss_clones_val[0], 1, nullptr);
    EXPECT_NE(std::string(buf).find(" has clones"), std::string::npos) << buf;
    get_clone_status(buf, sizeof buf, &ss, &ss.ss_clones.ss_clones_val[0], 2, nullptr);
    EXPECT_NE(std::string(buf).find("  cloned on "), std::string::npos) << buf;
    // The tape clone gets the long form even with count 1; count 0 is always short.
    get_clone_status(buf, sizeof buf, &ss, &ss.ss_clones.ss_clones_val[1], 1, nullptr);
    EXPECT_NE(std::string(buf).find("cloned on"), std::string::npos) << buf;
    get_clone_status(buf, sizeof buf, &ss, &ss.ss_clones.ss_clones_val[1], 0, nullptr);
    EXPECT_NE(std::string(buf).find(" has clones"), std::string::npos) << buf;
    get_clone_status(buf, sizeof buf, &ss, &ss.ss_clones.ss_clones_val[2], 0, nullptr);
    EXPECT_NE(std::string(buf).find(" RO has clones"), std::string::npos) << buf;
    get_clone_status(buf, 4, &ss, &ss.ss_clones.ss_clones_val[2], 2, nullptr);
    EXPECT_EQ(strlen(buf), 3u); // cut to the buffer
    ss_t single = make_ss({{0, {v}}});
    strcpy(buf, "stale");
    get_clone_status(buf, sizeof buf, &single, &single.ss_clones.ss_clones_val[0], 2, nullptr);
    EXPECT_STREQ(buf, "");
}

TEST_F(CloneLookup, CompanionClonesOnTheMirrorVolume)
{
    std::string base = "AF" + std::to_string(recordsvc::Next_id);
    kpui_t v = named_vol(ADV, base.c_str());
    kpui_t ro = named_vol(ADV, (base + ".RO").c_str());
    kpui_t t = add_vol(LTO);
    ss_t ss = make_ss({{0, {t}}, {0, {v}}, {SSI_MIRROR, {ro}}});
    int64_t other = 0;
    int mirror = -1;
    ASSERT_TRUE(find_companion_clone(&ss, 200, &other, &mirror));
    EXPECT_EQ(other, 300);
    EXPECT_EQ(mirror, 1);
    ASSERT_TRUE(find_companion_clone(&ss, 300, &other, &mirror));
    EXPECT_EQ(other, 200);
    EXPECT_EQ(mirror, 0);
    EXPECT_FALSE(find_companion_clone(&ss, 100, &other, &mirror)); // a tape has no companion
    EXPECT_FALSE(find_companion_clone(&ss, 999, &other, &mirror));
    ss_t alone = make_ss({{0, {v}}});
    EXPECT_FALSE(find_companion_clone(&alone, 100, &other, &mirror)); // no clone on V.RO
}

TEST_F(CloneLookup, ClonesOnAVolume)
{
    kpui_t a = add_vol(ADV), b = add_vol(LTO), c = add_vol(LTO);
    ss_t ss = make_ss({{0, {c}}, {0, {a, b, a}}});
    int earlier = -1, elsewhere = -1;
    EXPECT_EQ(cloneid_for_volid(&ss, 0, &earlier, &elsewhere, &a), 200);
    EXPECT_EQ(earlier, 0);
    EXPECT_EQ(elsewhere, 1);
    EXPECT_EQ(cloneid_for_volid(&ss, 0, &earlier, &elsewhere, &b), 200);
    EXPECT_EQ(earlier, 1);
    EXPECT_EQ(elsewhere, 1);
    EXPECT_EQ(cloneid_for_volid(&ss, 100, &earlier, &elsewhere, &a), 0);
    EXPECT_EQ(cloneid_for_volid(&ss, 100, &earlier, &elsewhere, &c), 100);
    EXPECT_EQ(earlier + elsewhere, 0);
}

TEST_F(CloneLookup, SkipsWhileScanningAVolume)
{
    kpui_t v = add_vol(LTO), gone = add_vol(LTO);
    ss_t plain = make_ss({{0, {v}}, {SSI_SUSPECT, {v}}});
    const ssclone_t *ok = &plain.ss_clones.ss_clones_val[0], *suspect = &plain.ss_clones.ss_clones_val[1];
    EXPECT_EQ(check_ss_to_skip_cloneid(&plain, ok, 100, 0, 0, 0), 0);
    EXPECT_EQ(check_ss_to_skip_cloneid(&plain, ok, 100, 1, 0, 0), 1); // begun on a previous volume
    EXPECT_EQ(check_ss_to_skip_cloneid(&plain, ok, 100, 0, 1, 2), 0); // crossing volumes is no reason
    EXPECT_EQ(check_ss_to_skip_cloneid(&plain, suspect, 200, 0, 0, 0), 1);
    ss_t cont = make_ss({{0, {v}}});
    cont.ss_prevssid = plain.ss_ssid;
    EXPECT_EQ(check_ss_to_skip_cloneid(&cont, &cont.ss_clones.ss_clones_val[0], 100, 0, 0, 0), 1);

    // A piece continued by one whose clone is incomplete is skipped for that clone.
    ss_t first = make_ss({{0, {v}}, {0, {v}}}, SSF_CONTINUED);
    ss_t second = make_ss({{SSI_INCOMPLETE, {gone}}, {0, {v}}});
    second.ss_prevssid = first.ss_ssid;
    serve(first);
    serve(second);
    EXPECT_EQ(check_ss_to_skip_cloneid(&first, &first.ss_clones.ss_clones_val[0], 100, 0, 0, 0), 1);
    EXPECT_EQ(check_ss_to_skip_cloneid(&first, &first.ss_clones.ss_clones_val[1], 200, 0, 0, 0), 0);
    // A piece the daemon does not know is not skipped for it.
    ss_t unknown = make_ss({{0, {v}}}, SSF_CONTINUED);
    EXPECT_EQ(check_ss_to_skip_cloneid(&unknown, &unknown.ss_clones.ss_clones_val[0], 100, 0, 0, 0), 0);
}

TEST_F(CloneLookup, NewClonesAfterACloneOperation)
{
    kpui_t v = add_vol(LTO);
    ss_t older = make_ss({{0, {v}}, {0, {v}}});                                                  // 100, 200
    ss_t newer = make_ss({{0, {v}}, {0, {v}}, {0, {v}}, {SSI_EXPIRED, {v}}, {SSI_MIRROR, {v}}}); // ... 500
    ss_lst on = {nullptr, &newer}, oo = {nullptr, &older};
    ssclone_t **arr = nullptr;
    ASSERT_EQ(get_new_cloneids(&on, &oo, &arr, 4), 1);
    EXPECT_EQ(arr[0]->ssc_cloneid, 300);
    free(arr);
    ss_t empty = make_ss({});
    ss_lst oe = {nullptr, &empty};
    EXPECT_EQ(get_new_cloneids(&on, &oe, &arr, 0), 0);
    EXPECT_EQ(arr, nullptr);
}

TEST_F(CloneLookup, LatestCloneRetention)
{
    kpui_t v = add_vol(LTO);
    ss_t ss = make_ss({{0, {v}}});
    EXPECT_EQ(max_clone_retent_time(&ss), 0);
    ss.ss_al = attrlist_build("clone retention policy", "100:1000000:50", nullptr, nullptr);
    time64_t policy = max_clone_retent_time(&ss);
    EXPECT_GT(policy, 0);
    // "*ss clone retention" wins over the policy; values without two colons and offset 0 count for nothing.
    attrlist_set(&ss.ss_al, "*ss clone retention", " 100: 1000000: 90");
    attrlist_add(&ss.ss_al, "*ss clone retention", "200:2000000");
    attrlist_add(&ss.ss_al, "*ss clone retention", "300:3000000:0");
    attrlist_add(&ss.ss_al, "*ss clone retention", "");
    time64_t latest = max_clone_retent_time(&ss);
    EXPECT_GT(latest, policy);
    attr_delete(&ss.ss_al, "*ss clone retention");
    attrlist_setlist(&ss.ss_al, "*ss clone retention", nullptr);
    EXPECT_EQ(max_clone_retent_time(&ss), policy); // no values: the policy again
    attrlist_free(ss.ss_al);
    EXPECT_EQ(max_clone_retent_time(nullptr), 0);
}

TEST_F(CloneLookup, UsableClonesInAPool)
{
    kpui_t d = add_vol(ADV), t = add_vol(LTO), gone = add_vol(ADV, false);
    ss_t ss =
        make_ss({{0, {d}}, {SSI_MIRROR, {d}}, {SSI_SUSPECT, {d}}, {0, {t}}, {0, {}}, {0, {gone}}, {0, {d}}});
    EXPECT_EQ(ss_clone_pool_count(nullptr, nullptr, &ss, "default"), 2); // pool names without regard to case
    EXPECT_EQ(ss_clone_pool_count(nullptr, nullptr, &ss, "Tapes"), 1);
    EXPECT_EQ(ss_clone_pool_count(nullptr, nullptr, &ss, "None"), 0);
    ss_t none = make_ss({});
    EXPECT_EQ(ss_clone_pool_count(nullptr, nullptr, &none, "Default"), -1);
}

TEST_F(CloneLookup, VolumeListsAndRecords)
{
    kpui_t a = add_vol(ADV), b = add_vol(LTO);
    ss_t ss = make_ss({{0, {a, b, a}}});
    volid_list *list = nullptr;
    ASSERT_EQ(list_volids(&list, &ss.ss_clones.ss_clones_val[0]), 1);
    ASSERT_EQ(list_volids(&list, &ss.ss_clones.ss_clones_val[0]), 1);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(kpui_cmp(&list->vl_volid, &a), 0);
    EXPECT_EQ(kpui_cmp(&list->next->vl_volid, &b), 0);
    EXPECT_EQ(list_volids(&list, nullptr), 1);
    volid_list_free(list);

    vol_t va = {}, vb = {};
    va.v_volid = a;
    vb.v_volid = b;
    vol_lst n2 = {nullptr, &vb}, n1 = {&n2, &va};
    vol_t *found = nullptr;
    int count = 0;
    vol_lst *prev = &n1;
    ASSERT_TRUE(find_vid_in_vol_lst(&b, &n1, &found, &count, &prev));
    EXPECT_EQ(found, &vb);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(prev, &n1);
    ASSERT_TRUE(find_vid_in_vol_lst(&a, &n1, &found, &count, &prev));
    EXPECT_EQ(prev, nullptr);
    kpui_t c = recordsvc::id(KPUI_TYPE_VOLUME, 7);
    EXPECT_FALSE(find_vid_in_vol_lst(&c, &n1, &found, &count, nullptr));
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(find_vid_in_vol_lst(&a, &n1, nullptr, nullptr, nullptr));

    kpui_t ids[] = {ss.ss_ssid};
    va.v_ssids.ssids_t_len = 1;
    va.v_ssids.ssids_t_val = ids;
    EXPECT_TRUE(ssid_in_vol(&ss.ss_ssid, &va));
    EXPECT_FALSE(ssid_in_vol(&ss.ss_ssid, &vb));
    EXPECT_FALSE(ssid_in_vol(nullptr, &va));
}
