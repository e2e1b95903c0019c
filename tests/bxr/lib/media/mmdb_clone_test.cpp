// Clones and fragments of save-set records: the in-memory lists (sorted
// inserts, volume lookups, drops with their attribute entries), the
// retention and dedup-statistics values written and read back, the policy
// attributes, and the add-fragment call that stops asking a server that
// lacks the procedure.
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "tests/bxr/lib/media/mmdb_loopback.h"

#include <atomic>
#include <string>
#include <vector>

namespace
{

kpui_t vid(uint8_t n)
{
    kpui_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = KPUI_TYPE_VOLUME;
    id.bytes[19] = n;
    return id;
}

ssfrag_t frag(int64_t offset, uint8_t vol)
{
    ssfrag_t f;
    memset(&f, 0, sizeof f);
    f.ssf_offset = offset;
    f.ssf_volid = vid(vol);
    return f;
}

// A heap record with clones of the given ids, each with fragments on the given volumes.
ss_t *record(const std::vector<std::pair<int64_t, std::vector<uint8_t>>> &clones)
{
    ss_t *ss = (ss_t *)calloc(1, sizeof *ss);
    ss->ss_ssid.bytes[3] = KPUI_TYPE_SAVESET;
    ss->ss_ssid.bytes[19] = 9;
    for (auto &c : clones) {
        ssclone_t nc;
        memset(&nc, 0, sizeof nc);
        nc.ssc_cloneid = c.first;
        int64_t off = 0;
        for (uint8_t v : c.second) {
            ssfrag_t f = frag(off, v);
            off += 10;
            EXPECT_EQ(add_frag(&nc, &f, 1), 1);
        }
        EXPECT_EQ(add_clone(ss, &nc), 1);
    }
    return ss;
}

std::vector<int64_t> offsets(const ssclone_t &c)
{
    std::vector<int64_t> r;
    for (uint32_t i = 0; i < c.ssc_frag.ssc_frag_len; i++)
        r.push_back(c.ssc_frag.ssc_frag_val[i].ssf_offset);
    return r;
}

TEST(Clones, FragmentsAndClonesAreKeptSorted)
{
    ssclone_t c;
    memset(&c, 0, sizeof c);
    for (int64_t o : {10, 30, 20, 30}) {
        ssfrag_t f = frag(o, 1);
        ASSERT_EQ(add_frag(&c, &f, 1), 1);
    }
    EXPECT_EQ(offsets(c), (std::vector<int64_t>{10, 20, 30, 30}));
    ssfrag_t f = frag(5, 1);
    ASSERT_EQ(add_frag(&c, &f, 0), 1);
    EXPECT_EQ(offsets(c).back(), 5) << "unsorted appends at the end";
    free(c.ssc_frag.ssc_frag_val);

    ss_t *ss = record({{30, {1}}, {10, {2}}, {20, {3}}});
    ASSERT_EQ(ss->ss_clones.ss_clones_len, 3u);
    EXPECT_EQ(ss->ss_clones.ss_clones_val[0].ssc_cloneid, 10);
    EXPECT_EQ(ss->ss_clones.ss_clones_val[1].ssc_cloneid, 20);
    EXPECT_EQ(ss->ss_clones.ss_clones_val[2].ssc_cloneid, 30);
    kpui_t v2 = vid(2);
    EXPECT_EQ(kpui_cmp(&ss->ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_val[0].ssf_volid, &v2), 0)
        << "the fragments travel with their clone";
    ss_free(ss);
}

TEST(Clones, VolumesOfClones)
{
    ss_t *ss = record({{1, {1, 1, 2}}, {2, {3, 1}}});
    kpui_t *ids = nullptr;
    EXPECT_EQ(ss_clone_to_vols(ss, 1, &ids), 2) << "A, A, B";
    kpui_t v1 = vid(1), v2 = vid(2), v3 = vid(3), v4 = vid(4);
    EXPECT_EQ(kpui_cmp(&ids[0], &v1), 0);
    EXPECT_EQ(kpui_cmp(&ids[1], &v2), 0);
    free(ids);
    EXPECT_EQ(ss_to_vols(ss, &ids), 3);
    free(ids);
    EXPECT_EQ(ss_clone_to_vols(ss, 7, &ids), 0);
    EXPECT_EQ(ids, nullptr);

    // First fragments are looked at before later ones: volume 1 is clone 1's first, clone 2's second.
    ssclone_t *c = volid_clone_find(ss, &v1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ssc_cloneid, 1);
    c = volid_clone_find(ss, &v3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ssc_cloneid, 2);
    EXPECT_EQ(volid_clone_find(ss, &v4), nullptr);
    EXPECT_EQ(clone_has_vol(c, &v1), 1);
    EXPECT_EQ(clone_has_vol(c, &v2), 0);

    EXPECT_EQ(clone_expired(&v3, ss), 0);
    ss->ss_clones.ss_clones_val[1].ssc_flag |= SSCF_EXPIRED;
    EXPECT_EQ(clone_expired(&v3, ss), 1);
    EXPECT_EQ(clone_expired(&v2, ss), 0);
    EXPECT_EQ(other_recoverable_clones(ss, &ss->ss_clones.ss_clones_val[0]), 0) << "the other one expired";
    EXPECT_EQ(other_recoverable_clones(ss, &ss->ss_clones.ss_clones_val[1]), 1);
    ss_free(ss);
}

TEST(Clones, DropRemovesTheCloneAndItsAttributeEntries)
{
    ss_t *ss = record({{11, {1}}, {12, {2}}});
    attrlist_add(&ss->ss_al, "*policy name", "gold: 11 12");
    attrlist_add(&ss->ss_al, "*policy action name", "copy: 11");
    ASSERT_EQ(mdb_add_clone_zq_stats_to_ss(ss, 11, 1, 2, 3), 1);
    drop_clone(ss, &ss->ss_clones.ss_clones_val[0]);
    ASSERT_EQ(ss->ss_clones.ss_clones_len, 1u);
    EXPECT_EQ(ss->ss_clones.ss_clones_val[0].ssc_cloneid, 12);
    EXPECT_STREQ(attrlist_getvalue(ss->ss_al, "*policy name"), "gold: 12");
    EXPECT_EQ(attrlist_find(ss->ss_al, "*policy action name"), nullptr) << "no clone left in it";
    EXPECT_EQ(attrlist_find(ss->ss_al, SS_DEDUP_STATS_ATTR), nullptr) << "its only clone was dropped";
    ss_free(ss);
}

TEST(Clones, RetentionValuesRoundTrip)
{
    attrlist al = nullptr;
    append_clone_retention_info(&al, 5, 1700000000, 3600);
    append_clone_retention_info(&al, 6, 1700000001, 60);
    append_clone_retention_info(&al, 5, 1700000002, 7200);
    attr *a = attrlist_find(al, CLONE_RETENTION_ATTR);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(vallist_count(a->values), 2) << "one value per clone";
    EXPECT_EQ(strlen(a->values->text), 20u + 1 + 20 + 1 + 10);

    ss_t ss;
    memset(&ss, 0, sizeof ss);
    attrlist_setlist(&ss.ss_al, SS_CLONE_RETENTION_ATTR, a->values);
    int64_t t = 0;
    int32_t off = 0;
    ASSERT_EQ(get_clone_rtime_from_ss(&ss, 5, &t, &off), 1);
    EXPECT_EQ(t, 1700000002);
    EXPECT_EQ(off, 7200);
    EXPECT_EQ(get_clone_rtime_from_ss(&ss, 7, &t, &off), 0);
    ssclone_t c;
    memset(&c, 0, sizeof c);
    c.ssc_cloneid = 6;
    EXPECT_EQ(get_clone_rtime(&ss, &c), sstime_offset_to_absolute(60, 1700000001));
    c.ssc_cloneid = 8;
    ss.ss_basetime = 1600000000;
    ss.ss_retent = 100;
    EXPECT_EQ(get_clone_rtime(&ss, &c), sstime_offset_to_absolute(100, 1600000000)) << "the record's own";

    struct {
        const char *text;
        int ok;
    } cases[] = {{"  1:  2:  3", 1}, {"1:2", 0}, {"x:2:3", 0}, {"1::3", 0}, {"", 0}};
    for (auto &k : cases) {
        std::string s = k.text;
        int64_t id, tm;
        int32_t o;
        EXPECT_EQ(cloneinfo_from_val(&s[0], &id, &tm, &o), k.ok) << k.text;
        EXPECT_EQ(s, k.text) << "the colons are put back";
    }
    attrlist_free(ss.ss_al);
    attrlist_free(al);
}

TEST(Clones, DedupStatisticsPerClone)
{
    ss_t ss;
    memset(&ss, 0, sizeof ss);
    ASSERT_EQ(mdb_add_clone_zq_stats_to_ss(&ss, 3, 10, 20, 30), 1);
    ASSERT_EQ(mdb_add_clone_zq_stats_to_ss(&ss, 4, 40, 50, 60), 1);
    ASSERT_EQ(mdb_add_clone_zq_stats_to_ss(&ss, 3, 11, 21, 31), 1);
    EXPECT_EQ(vallist_count(attrlist_find(ss.ss_al, SS_DEDUP_STATS_ATTR)->values), 2);
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_EQ(mdb_get_clone_zq_stats_from_ss(&ss, 3, &a, &b, &c), 1);
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 21u);
    EXPECT_EQ(c, 31u);
    EXPECT_EQ(mdb_get_clone_zq_stats_from_ss(&ss, 5, &a, nullptr, nullptr), 0);
    EXPECT_EQ(mdb_remove_clone_zq_stats_attr(&ss.ss_al, 3), 1);
    EXPECT_EQ(mdb_get_clone_zq_stats_from_ss(&ss, 3, &a, &b, &c), 0);
    EXPECT_EQ(mdb_remove_clone_zq_stats_attr(&ss.ss_al, 4), 1);
    EXPECT_EQ(attrlist_find(ss.ss_al, SS_DEDUP_STATS_ATTR), nullptr);
    attrlist_free(ss.ss_al);

    uint64_t nums[CLONE_STATS_NUMBERS_MAX];
    int n = -1;
    struct {
        const char *text;
        int result, count;
    } cases[] = {{"1:2: 3", 1, 3}, {"1:x:3", 0, 1}, {"18446744073709551615", 1, 1}};
    for (auto &k : cases) {
        EXPECT_EQ(parse_colon_numbers(k.text, nums, &n), k.result) << k.text;
        EXPECT_EQ(n, k.count) << k.text;
    }
    EXPECT_EQ(parse_colon_numbers("", nums, &n), -1);
}

TEST(Clones, PoolSearchArguments)
{
    int64_t id = 9;
    EXPECT_EQ(get_pool_cloneid("c", "s", 1, "", nullptr, nullptr, &id), nullptr);
    EXPECT_EQ(id, 0) << "no pool: no clone, no error";
    errinfo *e = get_pool_cloneid("", "s", 1, "p", nullptr, nullptr, &id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((int)e->stx.msgnum, 83050);
    err_free(e);
    e = get_pool_cloneid("c", "s", 1, "p", nullptr, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((int)e->stx.msgnum, 77242);
    err_free(e);
}

using namespace mmdbloop;

std::atomic<int> Fragments{0};

struct AddFragment : Fixture {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
        Fragments = 0;
        handler() = [](struct svc_req *rq, SVCXPRT *xprt) {
            if (rq->rq_proc != MMDB_ADD_FRAGMENT_PROC) {
                __krzm_svcerr_noproc(xprt);
                return;
            }
            Fragments++;
            __krzm_svcerr_noproc(xprt);
        };
    }
};

TEST_F(AddFragment, AServerWithoutTheProcedureIsNotAskedAgain)
{
    kpui_t ss = vid(1);
    ssfrag_t f = frag(0, 2);
    for (int i = 0; i < 3; i++) {
        errinfo *e = mmdb_add_fragment(&ss, 1, &f);
        ASSERT_NE(e, nullptr) << "a missing procedure is never success";
        EXPECT_EQ(e->code % 1000, 10);
        err_free(e);
    }
    EXPECT_EQ(Fragments, 1);
    EXPECT_EQ(get_mif_t_varp()->fragment_proc_ok, 0);
}

} // namespace
