// Continued save sets assembled from the pieces a loopback media-database
// daemon serves: sizes and file counts summed, the first piece's name, the
// fragments of every piece merged in time order, a missing piece marked
// incomplete, and a chain that loops back on itself ended instead of followed.
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_sss.h"
#include "tests/bxr/lib/media/mmdb_recordsvc.h"

#include <gtest/gtest.h>

namespace
{

class ContinuedSaveSets : public recordsvc::World
{
  protected:
    ss_t piece(const char *name, uint64_t size, uint64_t nfiles, uint32_t flags, const kpui_t &vol,
               uint32_t cflag = 0)
    {
        ss_t s = make_ss({{cflag, {vol}}, {0, {vol}}}, flags);
        names.push_back(name);
        s.ss_name = (char *)names.back().c_str();
        s.ss_size = size;
        s.ss_nfiles = nfiles;
        return s;
    }
    void serve(const ss_t &s)
    {
        std::lock_guard<std::mutex> g(recordsvc::db().m);
        recordsvc::db().sss.push_back(s);
    }
};

const recordsvc::vspec TAPE = {"LTO", "tape", 0, 0, "Default"};

} // namespace

TEST_F(ContinuedSaveSets, ChainAssembledIntoOneRecord)
{
    kpui_t a = add_vol(TAPE), b = add_vol(TAPE), c = add_vol(TAPE);
    ss_t p1 = piece("first", 2048, 10, SSF_CONTINUED, a);
    ss_t p2 = piece("second", 1500, 5, SSF_CONTINUED, b);
    ss_t p3 = piece("third", 1, 3, 0, c, 0x20000);
    p2.ss_prevssid = p1.ss_ssid;
    p3.ss_prevssid = p2.ss_ssid;
    serve(p1);
    serve(p2);
    serve(p3);

    ss_t *whole = fetchsss_id(&p2.ss_ssid, 0);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->ss_size, 2u + 2u + 1u); // KiB, each piece rounded up
    EXPECT_TRUE(whole->ss_flags & SSF_FOLDED_KB);
    EXPECT_EQ(whole->ss_nfiles, 10u + 4u + 2u); // a continued-file marker per later piece
    EXPECT_STREQ(whole->ss_name, "first");
    EXPECT_FALSE(whole->ss_flags & SSF_INCOMPLETE);
    EXPECT_EQ(whole->ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_len, 1u); // no merge without the option
    ss_free(whole);

    whole = fetchsss_id(&p1.ss_ssid, 1);
    ASSERT_NE(whole, nullptr);
    ASSERT_EQ(whole->ss_clones.ss_clones_len, 2u);
    const ssclone_t &c0 = whole->ss_clones.ss_clones_val[0];
    ASSERT_EQ(c0.ssc_frag.ssc_frag_len, 3u);
    EXPECT_EQ(kpui_cmp(&c0.ssc_frag.ssc_frag_val[0].ssf_volid, &a), 0);
    EXPECT_EQ(kpui_cmp(&c0.ssc_frag.ssc_frag_val[1].ssf_volid, &b), 0);
    EXPECT_EQ(kpui_cmp(&c0.ssc_frag.ssc_frag_val[2].ssf_volid, &c), 0);
    EXPECT_EQ(c0.ssc_flag & 0x20000u, 0x20000u); // a suspect piece makes the clone suspect
    EXPECT_EQ(whole->ss_clones.ss_clones_val[1].ssc_flag, 0u);
    ss_free(whole);

    // A save set outside any chain comes back as it is.
    ss_t lone = piece("lone", 4096, 7, 0, a);
    serve(lone);
    whole = fetchsss_id(&lone.ss_ssid, 1);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->ss_size, 4096u);
    EXPECT_FALSE(whole->ss_flags & SSF_FOLDED_KB);
    ss_free(whole);
    ss_t unknown = piece("unknown", 1, 1, 0, a);
    EXPECT_EQ(fetchsss_id(&unknown.ss_ssid, 1), nullptr);
}

TEST_F(ContinuedSaveSets, MissingAndLoopingPiecesEndTheWalk)
{
    kpui_t a = add_vol(TAPE);
    ss_t p1 = piece("first", 1024, 1, SSF_CONTINUED, a);
    ss_t p2 = piece("second", 1024, 1, SSF_CONTINUED, a);
    p2.ss_prevssid = p1.ss_ssid; // p1 is not served; nothing continues p2
    serve(p2);
    ss_t *whole = fetchsss_id(&p2.ss_ssid, 1);
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(whole->ss_flags & SSF_INCOMPLETE);
    EXPECT_STREQ(whole->ss_name, "second");
    ss_free(whole);

    ss_t x = piece("x", 1024, 1, SSF_CONTINUED, a);
    ss_t y = piece("y", 1024, 1, SSF_CONTINUED, a);
    x.ss_prevssid = y.ss_ssid;
    y.ss_prevssid = x.ss_ssid;
    serve(x);
    serve(y);
    whole = fetchsss_id(&x.ss_ssid, 1);
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(whole->ss_flags & SSF_INCOMPLETE);
    ss_free(whole);
}

TEST_F(ContinuedSaveSets, ListFoldsEachChainIntoItsEarliestListedPiece)
{
    kpui_t a = add_vol(TAPE), b = add_vol(TAPE), c = add_vol(TAPE);
    ss_t p1 = piece("first", 1, 10, SSF_CONTINUED, a);
    ss_t p2 = piece("second", 1025, 5, SSF_CONTINUED, b);
    ss_t p3 = piece("third", 1024, 7, 0, c);
    ss_t lone = piece("lone", 4096, 3, 0, a);
    p2.ss_prevssid = p1.ss_ssid;
    p3.ss_prevssid = p2.ss_ssid;
    p1.ss_time = 100;
    p2.ss_time = 200;
    p3.ss_time = 300;
    lone.ss_time = 150;
    for (const ss_t &s : {p1, p2, p3, lone})
        serve(s);

    // Pieces asked for together are folded into the earliest, whatever order they are asked in.
    for (bool_t flag : {0, 1}) {
        kpui_t ids[] = {p3.ss_ssid, lone.ss_ssid, p1.ss_ssid, p2.ss_ssid};
        ss_lst *l = fetchsss_ids(4, ids, flag);
        ASSERT_NE(l, nullptr);
        ASSERT_NE(l->next, nullptr);
        EXPECT_EQ(l->next->next, nullptr) << "the later pieces are folded in";
        ss_t *whole = l->ss;
        EXPECT_STREQ(whole->ss_name, "first");
        EXPECT_EQ(whole->ss_nfiles, 20u);
        EXPECT_EQ(whole->ss_size, 1u + 2u + 1u);
        EXPECT_FALSE(whole->ss_flags & SSF_INCOMPLETE);
        if (flag) {
            ASSERT_EQ(whole->ss_clones.ss_clones_len, 2u);
            const ssclone_t &c0 = whole->ss_clones.ss_clones_val[0];
            ASSERT_EQ(c0.ssc_frag.ssc_frag_len, 3u);
            EXPECT_EQ(kpui_cmp(&c0.ssc_frag.ssc_frag_val[0].ssf_volid, &a), 0);
            EXPECT_EQ(kpui_cmp(&c0.ssc_frag.ssc_frag_val[1].ssf_volid, &b), 0);
            EXPECT_EQ(kpui_cmp(&c0.ssc_frag.ssc_frag_val[2].ssf_volid, &c), 0);
        }
        EXPECT_STREQ(l->next->ss->ss_name, "lone");
        EXPECT_EQ(l->next->ss->ss_size, 4096u); // outside any chain: untouched
        ss_lst_free(l);
    }
    kpui_t unknown = piece("unknown", 1, 1, 0, a).ss_ssid;
    EXPECT_EQ(fetchsss_ids(1, &unknown, 0), nullptr);
}
