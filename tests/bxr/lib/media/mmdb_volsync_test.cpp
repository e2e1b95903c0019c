// Save-set id lists of volumes: sorted inserts and drops (also of unsorted
// lists), unions, the comparison of a source and a destination list in both
// modes, the cross-check against save-set records, replica clones and the
// flag filter of synchronised records.
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_volsync.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace
{

kpui_t sid(uint8_t n)
{
    kpui_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = KPUI_TYPE_SAVESET;
    id.bytes[19] = n;
    return id;
}

kpui_t vid(uint8_t n)
{
    kpui_t id = sid(n);
    id.bytes[3] = KPUI_TYPE_VOLUME;
    return id;
}

std::vector<int> ids(const ssids_t &l)
{
    std::vector<int> r;
    for (uint32_t i = 0; i < l.ssids_t_len; i++)
        r.push_back(l.ssids_t_val[i].bytes[19]);
    return r;
}

void set_ids(vol_t *v, std::vector<int> list)
{
    free(v->v_ssids.ssids_t_val);
    v->v_ssids.ssids_t_len = (uint32_t)list.size();
    v->v_ssids.ssids_t_val = (kpui_t *)calloc(list.size() + 1, sizeof(kpui_t));
    for (size_t i = 0; i < list.size(); i++)
        v->v_ssids.ssids_t_val[i] = sid((uint8_t)list[i]);
}

struct Vol {
    vol_t v;
    Vol(uint8_t id, std::vector<int> list)
    {
        memset(&v, 0, sizeof v);
        v.v_volid = vid(id);
        set_ids(&v, list);
    }
    ~Vol() { free(v.v_ssids.ssids_t_val); }
};

TEST(VolumeIds, SortedInsertsAndDrops)
{
    Vol a(1, {});
    for (int n : {5, 1, 3, 5, 9}) {
        kpui_t id = sid((uint8_t)n);
        add_ssid_sorted(&a.v, &id);
    }
    EXPECT_EQ(ids(a.v.v_ssids), (std::vector<int>{1, 3, 5, 9}));
    kpui_t three = sid(3), four = sid(4);
    EXPECT_EQ(add_ssid_sorted(&a.v, &three), 0);
    drop_ssid(&a.v, &three);
    drop_ssid(&a.v, &four);
    EXPECT_EQ(ids(a.v.v_ssids), (std::vector<int>{1, 5, 9}));

    Vol u(2, {7, 2, 5});
    kpui_t seven7 = sid(7);
    EXPECT_EQ(add_ssid(&u.v, &seven7), 0) << "found in an unsorted list by the scan";
    EXPECT_EQ(ids(u.v.v_ssids), (std::vector<int>{2, 5, 7})) << "which is sorted then";
    Vol d(3, {7, 2, 5});
    kpui_t seven = sid(7);
    drop_ssid(&d.v, &seven);
    EXPECT_EQ(ids(d.v.v_ssids), (std::vector<int>{2, 5}));
}

TEST(VolumeIds, Unions)
{
    Vol a(1, {3, 1, 5}), b(2, {5, 2});
    ssids_t out;
    ASSERT_EQ(ssids_union(&a.v.v_ssids, &b.v.v_ssids, &out), 1);
    EXPECT_EQ(ids(out), (std::vector<int>{1, 2, 3, 5}));
    free(out.ssids_t_val);
    ASSERT_EQ(merge_vol_ssids(&a.v, &b.v), 1);
    EXPECT_EQ(ids(b.v.v_ssids), (std::vector<int>{1, 2, 3, 5}));
    Vol r(5, {2, 1, 2}), t(6, {1});
    ASSERT_EQ(ssids_union(&r.v.v_ssids, &t.v.v_ssids, &out), 1);
    EXPECT_EQ(ids(out), (std::vector<int>{1, 2})) << "an id repeated in one list comes once";
    free(out.ssids_t_val);
    Vol e(3, {}), f(4, {});
    ASSERT_EQ(ssids_union(&e.v.v_ssids, &f.v.v_ssids, &out), 1);
    EXPECT_EQ(out.ssids_t_len, 0u);
}

TEST(VolumeIds, DiffInBothModes)
{
    struct {
        std::vector<int> src, dst;
        int full;
        std::vector<int> added, removed, after;
    } cases[] = {
        {{1, 2, 3}, {}, 1, {1, 2, 3}, {}, {1, 2, 3}},
        {{1, 3, 5}, {2, 3, 4}, 1, {1, 5}, {2, 4}, {1, 3, 5}},
        {{1, 3, 5}, {2, 3, 4}, 0, {1, 5}, {}, {1, 2, 3, 4, 5}},
        {{}, {2, 4}, 1, {}, {2, 4}, {}},
        {{2}, {2}, 0, {}, {}, {2}},
        // Lists as a daemon may send them: unsorted, or with an id twice. A save set still on
        // the source is never removed from the destination.
        {{12, 10, 11}, {13, 11, 10}, 1, {12}, {13}, {10, 11, 12}},
        {{10, 11}, {10, 10, 11}, 1, {}, {}, {10, 11}},
        {{11, 10, 11}, {10}, 1, {11}, {}, {10, 11, 11}},
        {{3, 1}, {2}, 0, {1, 3}, {}, {1, 2, 3}},
    };
    for (auto &c : cases) {
        Vol s(1, c.src), d(2, c.dst);
        ssids_t added, removed;
        ASSERT_EQ(diff_vol_ssids(&s.v, &d.v, &added, &removed, c.full), nullptr);
        EXPECT_EQ(ids(added), c.added);
        EXPECT_EQ(ids(removed), c.removed);
        EXPECT_EQ(ids(d.v.v_ssids), c.after);
        free(added.ssids_t_val);
        free(removed.ssids_t_val);
    }
}

ss_t *record(uint8_t id, uint8_t vol, int64_t cloneid)
{
    ss_t *ss = (ss_t *)calloc(1, sizeof *ss);
    ss->ss_ssid = sid(id);
    ss->ss_basetime = 1700000000;
    ss->ss_retent = 1000;
    ssclone_t c;
    memset(&c, 0, sizeof c);
    c.ssc_cloneid = cloneid;
    ssfrag_t f;
    memset(&f, 0, sizeof f);
    f.ssf_volid = vid(vol);
    add_frag(&c, &f, 1);
    f.ssf_offset = 10;
    f.ssf_volid = vid((uint8_t)(vol + 10));
    add_frag(&c, &f, 1);
    add_clone(ss, &c);
    return ss;
}

TEST(VolumeIds, CrossCheckDropsStaleIdsAndRaisesTheRecycleTime)
{
    // Save set 1 is on the volume, 2 lies elsewhere, 3 has no record.
    ss_lst *l2 = (ss_lst *)calloc(1, sizeof *l2);
    l2->ss = record(2, 4, 1);
    ss_lst *l1 = (ss_lst *)calloc(1, sizeof *l1);
    l1->ss = record(1, 1, 1);
    l1->next = l2;
    time64_t expect = mmdb_offset_time(1000, 1700000000);
    for (int check_only : {1, 0}) {
        Vol v(1, {1, 2, 3});
        EXPECT_EQ(crosscheckvol(&v.v, l1, check_only), 1);
        EXPECT_EQ(v.v.v_recycletime, expect);
        EXPECT_EQ(ids(v.v.v_ssids), check_only ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{1}));
        EXPECT_EQ(crosscheckvol(&v.v, l1, check_only), 0) << "nothing left to change";
    }
    ss_lst_free(l1);
}

TEST(VolumeIds, ReplicaClones)
{
    ss_t *ss = record(1, 1, 1);
    attrlist_add(&ss->ss_al, SS_CLONE_RETENTION_ATTR, "1:1700000000:500");
    kpui_t src = vid(1), dst = vid(2), other = vid(7);
    int64_t place = 0;
    ASSERT_EQ(mdb_replicate_clone_by_volid(ss, &place, &src, &dst, 0, 0), 1);
    EXPECT_EQ(place, 2);
    ssclone_t *c = volid_clone_find(ss, &dst);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ssc_cloneid, 2);
    EXPECT_EQ(c->ssc_frag.ssc_frag_len, 1u) << "only the fragments on the source volume";
    int64_t t;
    int32_t off;
    EXPECT_EQ(get_clone_expiry_offset(ss, 2, CLONE_RETENTION_ATTR, &t, &off), 1);
    EXPECT_EQ(t, 1700000000);
    EXPECT_EQ(off, 500);
    place = 5;
    EXPECT_EQ(mdb_replicate_clone_by_volid(ss, &place, &src, &dst, 0, 0), 0) << "never a second clone";
    EXPECT_EQ(place, 2);
    place = 5;
    EXPECT_EQ(mdb_replicate_clone_by_volid(ss, &place, &other, &other, 0, 0), 0);
    EXPECT_EQ(place, 0) << "no clone on the source";
    ss_free(ss);
}

TEST(VolumeIds, SyncFlagFilter)
{
    struct {
        uint32_t in, out;
    } cases[] = {
        {0xFFFFFFFFu, 0x00FFFFF4u}, {0x0Bu, 0x100u}, {0x10000000u, 0x100u}, {0x20000004u, 0x20000104u}};
    for (auto &c : cases)
        EXPECT_EQ(filter_sync_bits(c.in), c.out) << std::hex << c.in;
}

TEST(VolumeIds, IdNodeLists)
{
    ss_lst *l2 = (ss_lst *)calloc(1, sizeof *l2);
    l2->ss = record(2, 1, 1);
    ss_lst *l1 = (ss_lst *)calloc(1, sizeof *l1);
    l1->ss = record(1, 1, 1);
    l1->next = l2;
    ssid_lst *out = nullptr;
    create_ssid_lst(l1, &out, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->sl_ssid.bytes[19], 2) << "reverse order";
    ASSERT_NE(out->next, nullptr);
    EXPECT_EQ(out->next->sl_ssid.bytes[19], 1);
    EXPECT_EQ(out->next->next, nullptr);
    while (out != nullptr) {
        ssid_lst *n = out->next;
        free(out);
        out = n;
    }
    create_ssid_lst(l1, &out, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->next, nullptr);
    free(out);
    ss_lst_free(l1);
}

} // namespace
