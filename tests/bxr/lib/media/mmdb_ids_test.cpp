// Media-database ids, short forms, stored times and list orderings: new ids
// never share a private number and at most 256 share a second, the short
// forms and their special values, old-form ids, offsets of 0, and the
// comparators, sorted arrays and the oddity filter by tables.
#include "bxr/lib/media/mmdb_ids.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

TEST(MmdbIds, NewIdsAreDistinctAndPaced)
{
    std::set<uint32_t> seen;
    std::map<uint32_t, int> per_second;
    uint32_t prev_top = 0;
    for (int i = 0; i < 257; i++) {
        ssid_t id;
        ASSERT_EQ(ssid_create(&id), nullptr);
        EXPECT_EQ(kpui_get_idtype(&id), (uint32_t)KPUI_TYPE_SAVESET);
        uint32_t p = ssid_to_sessionid(&id);
        EXPECT_TRUE(seen.insert(p).second) << "private number repeated";
        per_second[p & 0xFFFFFF]++;
        if (i > 0) EXPECT_EQ(p >> 24, (prev_top - 1) & 0xFF) << "the top byte counts down";
        prev_top = p >> 24;
    }
    for (const auto &s : per_second)
        EXPECT_LE(s.second, 256);
    EXPECT_GE(per_second.size(), 2u) << "the 257th id is in a later second";
    volid_t v;
    ASSERT_EQ(volid_create(&v), nullptr);
    EXPECT_EQ(kpui_get_idtype(&v), (uint32_t)KPUI_TYPE_VOLUME);
}

TEST(MmdbIds, ShortFormsAndOldForms)
{
    ssid_t id;
    ssid5_to_ssid(&id, 0);
    EXPECT_TRUE(kpui_is_zeroid(&id));
    ssid5_to_ssid(&id, 0xFFFFFFFF);
    EXPECT_EQ(memcmp(&id, &Not_kpui, sizeof id), 0);
    volid5_to_volid(&id, 1234);
    EXPECT_EQ(kpui_get_idtype(&id), (uint32_t)KPUI_TYPE_NUMBER);
    EXPECT_EQ(volid_to_volid5(&id), 1234u);
    EXPECT_EQ(ssid_to_ssid5(&id), 1234u);

    ssid_t old, old2;
    vol5info_to_volid(&old, &id, 77, "vol.001");
    EXPECT_EQ(kpui_get_idtype(&old), (uint32_t)KPUI_TYPE_OLD_VOLUME);
    EXPECT_EQ(kpui_get_private(&old), 1234u);
    vol5info_to_volid(&old2, &id, 77, "vol.002");
    EXPECT_NE(memcmp(&old, &old2, sizeof old), 0) << "the name is part of the id";
    ss5info_to_ssid(&old, &id, 5, "client", "/data");
    EXPECT_EQ(kpui_get_idtype(&old), (uint32_t)KPUI_TYPE_OLD_SAVESET);
    ss5info_to_ssid(&old2, &id, 5, "client", "/other");
    EXPECT_NE(memcmp(&old, &old2, sizeof old), 0) << "the second text counts";
    ss5info_to_ssid(&old2, &id, 5, "other", "/data");
    EXPECT_NE(memcmp(&old, &old2, sizeof old), 0) << "the first text seeds the hash";
}

TEST(MmdbIds, TimesAndTexts)
{
    EXPECT_EQ(sstime_offset_to_absolute(0, 1700000000), 0);
    EXPECT_EQ(sstime_offset_to_absolute(3600, 1700000000), 1700003600);
    EXPECT_EQ(sstime_absolute_to_offset(0, 1700000000), 0u);
    EXPECT_EQ(sstime_absolute_to_offset(1700003600, 1700000000), 3600u);
    char buf[700];
    EXPECT_STREQ(prntime(buf, sizeof buf, 0), "undef");
    EXPECT_STREQ(prntime(buf, 64, -5), "undef");
    EXPECT_STRNE(prntime(buf, 64, 1700000000), "undef");
    ssid_t id;
    ssid5_to_ssid(&id, 42);
    char name[100];
    EXPECT_STREQ(format_contfilename(name, 1700000000, &id),
                 "<continued save file from ssid        42, savetime 1700000000>");
}

ss_t *rec(const char *name, int64_t t, const char *host = "h")
{
    ss_t *s = (ss_t *)calloc(1, sizeof(ss_t));
    s->ss_name = strdup(name);
    s->ss_host = strdup(host);
    s->ss_time = t;
    return s;
}

void drop(ss_lst *l)
{
    while (l != nullptr) {
        ss_lst *n = l->next;
        if (l->ss) {
            free(l->ss->ss_name);
            free(l->ss->ss_host);
            free(l->ss);
        }
        free(l);
        l = n;
    }
}

ss_lst *node(ss_t *s, ss_lst *next)
{
    ss_lst *n = (ss_lst *)calloc(1, sizeof(ss_lst));
    n->ss = s;
    n->next = next;
    return n;
}

TEST(MmdbIds, ComparatorsAndSorting)
{
    ss_lst *l = node(rec("b", 30, "Zeta"), node(rec("a", 10, "alpha"), node(rec("c", 20, "beta"), nullptr)));
    ss_t **arr = nullptr;
    ASSERT_EQ(ss_sortbydate(l, &arr), 3);
    EXPECT_EQ(arr[0]->ss_time, 10);
    EXPECT_EQ(arr[2]->ss_time, 30);
    free(arr);
    ASSERT_EQ(ss_sortbyhostname(l, &arr), 3);
    EXPECT_STREQ(arr[0]->ss_host, "alpha");
    EXPECT_STREQ(arr[2]->ss_host, "Zeta");
    free(arr);
    EXPECT_EQ(ss_sortbydate(nullptr, &arr), 0);
    EXPECT_EQ(arr, nullptr);

    ss_lst empty = {nullptr, nullptr};
    EXPECT_LT(mdb_cmp_sl_time_asc(&empty, l), 0);
    EXPECT_GT(mdb_cmp_sl_time_desc(&empty, l), 0);
    EXPECT_LT(mdb_cmp_sl_time_desc(l, l->next), 0); // 30 before 10 when newest first
    EXPECT_GT(mdb_cmp_sl_time(l, l->next), 0);
    ss_lst same = *l->next;
    same.ss = rec("z", 10);
    EXPECT_LT(mdb_cmp_sl_time_name(l->next, &same), 0);
    same.ss->ss_clientid = Not_kpui;
    EXPECT_LT(mdb_cmp_sl_series(l->next, &same), 0) << "client id first";
    free(same.ss->ss_name);
    free(same.ss->ss_host);
    free(same.ss);
    drop(l);

    vol_t va = {}, vb = {};
    va.v_name = (char *)"a", vb.v_name = (char *)"b";
    va.v_location = (char *)"Shelf", vb.v_location = (char *)"shelf";
    va.v_time4 = 5, vb.v_time4 = 5;
    vol_lst na = {nullptr, &va}, nb = {nullptr, &vb};
    EXPECT_LT(mdb_cmp_vol_name(&na, &nb), 0);
    EXPECT_EQ(mdb_cmp_vol_location(&na, &nb), 0);
    EXPECT_EQ(mdb_cmp_vol_cmedia(&na, &nb), 1);
    vb.v_time4 = 6;
    EXPECT_EQ(mdb_cmp_vol_cmedia(&na, &nb), 0);
    EXPECT_EQ(mdb_cmp_vol_name(nullptr, &nb), 0);
}

TEST(MmdbIds, FilterOddities)
{
    struct {
        const char *name;
        int mask;
        void (*set)(ss_t *);
    } cases[] = {
        {"cont", MDB_ODD_CONTINUATION, [](ss_t *s) { s->ss_prevssid = Not_kpui; }},
        {"lvl", MDB_ODD_LEVEL_M2, [](ss_t *s) { s->ss_level = -2; }},
        {"forever", MDB_ODD_FOREVER, [](ss_t *s) { s->ss_retent = (uint32_t)kp_forever_timeoffset(); }},
        {"aborted", MDB_ODD_ABORTED, [](ss_t *s) { s->ss_flags = SSF_INCOMPLETE | SSF_ENDED; }},
        {"cover", MDB_ODD_COVERSET, [](ss_t *s) { s->ss_flags = SSF_COVERSET; }},
        {"running", MDB_ODD_INPROGRESS, [](ss_t *s) { s->ss_flags = SSF_INCOMPLETE; }},
    };
    for (const auto &c : cases) {
        ss_t *odd = rec(c.name, 1);
        c.set(odd);
        ss_lst *l = node(rec("keep1", 2), node(odd, node(nullptr, node(rec("keep2", 3), nullptr))));
        // No other bit rejects it; its own bit takes exactly it and keeps the rest in order.
        EXPECT_EQ(filteroddities(&l, 0x3f & ~c.mask), nullptr) << c.name;
        ss_lst *out = filteroddities(&l, c.mask);
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_STREQ(out->ss->ss_name, c.name);
        EXPECT_EQ(out->next, nullptr);
        ASSERT_NE(l, nullptr);
        EXPECT_STREQ(l->ss->ss_name, "keep1");
        ASSERT_NE(l->next, nullptr);
        EXPECT_EQ(l->next->ss, nullptr);
        ASSERT_NE(l->next->next, nullptr);
        EXPECT_STREQ(l->next->next->ss->ss_name, "keep2");
        drop(out);
        drop(l);
    }
    // The last rejected comes first.
    ss_t *a = rec("a", 1), *b = rec("b", 2);
    a->ss_level = b->ss_level = -2;
    ss_lst *l = node(a, node(rec("k", 3), node(b, nullptr)));
    ss_lst *out = filteroddities(&l, MDB_ODD_LEVEL_M2);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->ss->ss_name, "b");
    EXPECT_STREQ(out->next->ss->ss_name, "a");
    EXPECT_STREQ(l->ss->ss_name, "k");
    EXPECT_EQ(l->next, nullptr);
    drop(out);
    drop(l);
}

} // namespace
