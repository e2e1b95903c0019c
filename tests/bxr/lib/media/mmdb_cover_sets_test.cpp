// The cover-set walks against the media-database stand-in: from a
// snapshot id or session to its covers, from a save set to its cover, from
// a cover (by time or id) to its members, and the members of a snapshot
// session within its seven-day window.
#include "bxr/lib/media/mmdb_cover.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using mmdbtest::mkss;
using W = std::vector<uint32_t>;

// One snapshot backup of alpha: cover 10 at 5000 (session sess-1) with snapshot 11 (snapid snap-A),
// conventional 12 and stream metadata 13; conventional 14 alone at 6000; snapshot 15 (snap-B) without
// cover at 7000.
struct CoverSets : mmdbtest::StandinTest {
    // Every case starts from these six records, so a record added or changed here shifts the
    // expected lists in the three tests built on CoverSets.
    void SetUp() override
    {
        // A fatal failure in the base set-up would only return from that function; the macro makes
        // this one return too, so the code below never runs on a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        char cid[KPUI_STRING_SIZE];
        kpui_t cover = mmdbtest::sid(10);
        kpui_to_string(&cover, cid, 1);
        // Each row becomes one save set: kind names the attribute that is set to "Yes", member
        // says whether the record carries the id of cover 10, and a null column leaves its
        // attribute unset. Rows 12 and 14 have no kind at all, which is what makes them
        // conventional.
        struct {
            uint32_t n;
            int64_t time;
            const char *kind;
            bool member;
            const char *session, *snapid;
        } recs[] = {
            {10, 5000, "*coverset", false, "sess-1", nullptr},
            {11, 5001, "*snapset", true, "sess-1", "snap-A"},
            {12, 5002, nullptr, true, nullptr, nullptr},
            {13, 5003, "*stream_metadata", true, "sess-1", nullptr},
            {14, 6000, nullptr, false, nullptr, nullptr},
            {15, 7000, "*snapset", false, nullptr, "snap-B"},
        };
        for (const auto &r : recs) {
            ss_t *ss = mkss(r.n, "alpha", "/data", r.time);
            if (r.kind != nullptr) attrlist_set(&ss->ss_al, r.kind, "Yes");
            if (r.member) attrlist_set(&ss->ss_al, "*coverid", cid);
            if (r.session != nullptr) attrlist_set(&ss->ss_al, "*snap_sessionid", r.session);
            if (r.snapid != nullptr) attrlist_set(&ss->ss_al, "*snapid", r.snapid);
            add(ss);
        }
        free(get_mif_t_varp()->server);
        get_mif_t_varp()->server = strdup("localhost");
    }
};

// Keeps the order of the list, so the expectations below check order as well as membership. A node
// without a record shows up as 0 instead of being skipped.
W words(const ss_lst *l)
{
    W v;
    for (; l != nullptr; l = l->next)
        v.push_back(l->ss != nullptr ? l->ss->ss_word : 0);
    return v;
}

// The take overloads turn an answer into plain numbers and release it, chosen by the type of the
// pointer returned. The words are copied out first because the list is gone after the free.
W take(ss_lst *l)
{
    W v = words(l);
    ss_lst_free(l);
    return v;
}

// A null reply and a reply with an empty list both read as {}, so the tests tell the cases apart
// by the printed message.
W take(ssr_rslt *r)
{
    if (r == nullptr) return {};
    W v = words(r->ss_list);
    __krzm_xdr_free_pointer(xdr_untyped<ssr_rslt, xdr_ssr_rslt>, r);
    return v;
}

// Gives 0 when there is no record, which no fixture record uses as its number. ss_free is reached
// with null in that case too.
uint32_t take(ss_t *s)
{
    uint32_t w = s != nullptr ? s->ss_word : 0;
    ss_free(s);
    return w;
}

// Runs f with the standard error captured; what was printed goes to *said.
template <class F> auto said(std::string *out, F f)
{
    // GoogleTest allows one stderr capture at a time, so f must not start its own. The result is
    // held in r until the capture has ended, and *out is overwritten on each call, so a later find
    // sees the text of the latest call only.
    testing::internal::CaptureStderr();
    auto r = f();
    *out = testing::internal::GetCapturedStderr();
    return r;
}

TEST_F(CoverSets, MembersOfACoverByTimeAndById)
{
    std::string out;
    // Cover 10 itself and stream metadata 13 are left out although 13 also names the cover. The
    // extra parentheses around W{11, 12} keep the preprocessor from splitting the macro argument
    // at the comma.
    EXPECT_EQ(take(fetchall_given_cvrtime("localhost", "alpha", 5000, 1)), (W{11, 12}));
    EXPECT_EQ(take(said(&out, [] { return fetchall_given_cvrtime("localhost", "alpha", 9000, 1); })), W{});
    EXPECT_NE(out.find("No save-sets found in BQ server [localhost] for time of [9000]"), std::string::npos);
    // The counter has already risen through the queries above, so it is compared with its value
    // just before the call: an unchanged count shows that time 0 is refused without a range query.
    int before = d->count(MMDB_FETCHSS_RANGE6_PROC);
    EXPECT_EQ(take(said(&out, [] { return fetchall_given_cvrtime("localhost", "alpha", 0, 1); })), W{});
    EXPECT_NE(out.find("the cover savetime passed is incorrect"), std::string::npos);
    EXPECT_EQ(d->count(MMDB_FETCHSS_RANGE6_PROC), before);

    // Id 99 belongs to no record and z is the zero id; the first is looked up and not found, the
    // second is refused as an argument.
    kpui_t c10 = mmdbtest::sid(10), c99 = mmdbtest::sid(99), c14 = mmdbtest::sid(14), z = Zero_kpui;
    EXPECT_EQ(take(fetchall_given_cvrssid("localhost", "alpha", 1, &c10)), (W{11, 12}));
    EXPECT_EQ(take(fetchpit_given_cvrssid("localhost", "alpha", 1, &c10)), 11u);
    EXPECT_EQ(take(fetchss_given_cvrssid("localhost", "alpha", 1, &c10)), 12u);
    EXPECT_EQ(take(said(&out, [&] { return fetchall_given_cvrssid("localhost", "alpha", 1, &z); })), W{});
    EXPECT_NE(out.find("the save-set's SSID is incorrect"), std::string::npos);
    EXPECT_EQ(take(said(&out, [&] { return fetchall_given_cvrssid("localhost", "alpha", 1, &c99); })), W{});
    EXPECT_NE(out.find("No cover save-set found in media database"), std::string::npos);
    // Both messages must come from this one call: the query by cover finds no snapshot, then the
    // direct read of id 99 finds no save set either.
    EXPECT_EQ(said(&out, [&] { return take(fetchpit_given_cvrssid("localhost", "alpha", 1, &c99)); }), 0u);
    EXPECT_NE(out.find("Cover-ssid based query did not find any snap-sets"), std::string::npos);
    EXPECT_NE(out.find("No save-set found in media database"), std::string::npos);
    // The zero id is reported as "missing" here but as "incorrect" by fetchall_given_cvrssid
    // above, so the two texts are not interchangeable.
    EXPECT_EQ(said(&out, [&] { return take(fetchss_given_cvrssid("localhost", "alpha", 1, &z)); }), 0u);
    EXPECT_NE(out.find("the save-set's SSID is missing"), std::string::npos);
    // A conventional save set read as its own "cover" has no members of its time but itself.
    EXPECT_EQ(said(&out, [&] { return take(fetchss_given_cvrssid("localhost", "alpha", 1, &c14)); }), 14u);
}

TEST_F(CoverSets, CoversOfASnapshot)
{
    std::string out;
    // Only 11 carries snap-A, and its "*coverid" leads to cover 10.
    EXPECT_EQ(take(fetchcvrs_given_snapid("localhost", "alpha", nullptr, "snap-A")), (W{10}));
    // Records 11 and 13 of the session both name cover 10, yet it is expected once.
    EXPECT_EQ(take(fetchcvrs_given_snapsession("localhost", "alpha", nullptr, "sess-1")), (W{10}));
    // Every save set of the session counts, the cover itself too, and that one has no cover.
    EXPECT_EQ(
        take(said(&out, [] { return fetchss_given_snapsession("localhost", "alpha", nullptr, "sess-1"); })),
        W{});
    EXPECT_NE(out.find("Found a snap-set without cover."), std::string::npos);
    // A snap-set without cover spoils the answer.
    EXPECT_EQ(
        take(said(&out, [] { return fetchcvrs_given_snapid("localhost", "alpha", nullptr, "snap-B"); })),
        W{});
    EXPECT_NE(out.find("Found a snap-set without cover. This should not happen."), std::string::npos);
    // An id that no record carries gives the same empty answer as snap-B, but with the message for
    // nothing found instead of the one for a snapshot without cover.
    EXPECT_EQ(
        take(said(&out, [] { return fetchcvrs_given_snapid("localhost", "alpha", nullptr, "snap-Z"); })),
        W{});
    EXPECT_NE(out.find("No snap-sets found in BQ server [localhost] for snapid of [snap-Z]"),
              std::string::npos);
    EXPECT_EQ(take(said(&out, [] { return fetchcvrs_given_snapid("localhost", "alpha", nullptr, nullptr); })),
              W{});
    EXPECT_NE(out.find("the snapshot ID is missing"), std::string::npos);
    EXPECT_EQ(
        take(said(&out, [] { return fetchcvrs_given_snapsession("localhost", "alpha", nullptr, nullptr); })),
        W{});
    EXPECT_NE(out.find("the snapshot session pointer is missing"), std::string::npos);

    kpui_t s11 = mmdbtest::sid(11), s14 = mmdbtest::sid(14), z = Zero_kpui;
    // This walk takes no client name: it goes from the id of 11 to the record and from its cover
    // reference to 10. Record 14 has no such reference, so the next call ends with 0.
    EXPECT_EQ(take(fetchcvr_for_ssid("localhost", &s11)), 10u);
    EXPECT_EQ(said(&out, [&] { return take(fetchcvr_for_ssid("localhost", &s14)); }), 0u);
    EXPECT_NE(out.find("does not contain any cover set reference"), std::string::npos);
    EXPECT_EQ(said(&out, [&] { return take(fetchcvr_for_ssid("localhost", &z)); }), 0u);
    EXPECT_NE(out.find("the snap-set or save-set ID is incorrect"), std::string::npos);
}

TEST_F(CoverSets, MembersOfASnapshotSession)
{
    std::string out;
    // Membership goes by "*snap_sessionid", not by cover: the cover 10 is included, while 12 is
    // absent because it carries no session although it belongs to cover 10. Time 0 is accepted
    // here, whereas the two walks that start from a savetime refuse it.
    EXPECT_EQ(take(fetchall_for_session_given_snapsession("localhost", "alpha", 0, "sess-1")),
              (W{10, 11, 13}));
    // From 5001 on: the cover at 5000 lies outside the window, its members inside.
    EXPECT_EQ(take(fetchall_for_session_given_snapsession("localhost", "alpha", 5001 + 604800, "sess-1")),
              (W{11, 13}));
    // Beyond the seven days either side nothing of the session is asked for.
    EXPECT_EQ(take(said(&out,
                        [] {
                            // The window starts at 5003 + 604801 - 604800 = 5004, one second after
                            // 13, the latest record of the session.
                            return fetchall_for_session_given_snapsession("localhost", "alpha", 5003 + 604801,
                                                                          "sess-1");
                        })),
              W{});
    EXPECT_NE(out.find("for snapsession of [sess-1]"), std::string::npos);
    // The savetime picks one record, 11 at 5001, whose session id then selects the members; the
    // next line does the same from cover 10 at 5000.
    EXPECT_EQ(take(fetchall_for_session_given_sstime("localhost", "alpha", 5001)), (W{10, 11, 13}));
    EXPECT_EQ(take(fetchall_for_session_given_cvrtime("localhost", "alpha", 5000)), (W{10, 11, 13}));
    // The record at 5002 is 12, which exists but has no session to follow, so the message differs
    // from that for an empty session.
    EXPECT_EQ(take(said(&out, [] { return fetchall_for_session_given_sstime("localhost", "alpha", 5002); })),
              W{});
    EXPECT_NE(out.find("No snap attribute set for saveset time [5002]"), std::string::npos);
    EXPECT_EQ(take(said(&out, [] { return fetchall_for_session_given_sstime("localhost", "alpha", 0); })),
              W{});
    EXPECT_NE(out.find("the save-set savetime is zero"), std::string::npos);
    EXPECT_EQ(take(said(&out, [] { return fetchall_for_session_given_cvrtime("localhost", "alpha", 0); })),
              W{});
    EXPECT_NE(out.find("the cover save-set savetime is zero"), std::string::npos);
    // No record carries session "s", so an empty answer alone would prove little; the message
    // shows that the missing server name was the reason. The empty client name below is checked in
    // the same way.
    EXPECT_EQ(
        take(said(&out, [] { return fetchall_for_session_given_snapsession(nullptr, "alpha", 0, "s"); })),
        W{});
    EXPECT_NE(out.find("the Brellix server host name is missing"), std::string::npos);
    EXPECT_EQ(
        take(said(&out, [] { return fetchall_for_session_given_snapsession("localhost", "", 0, "s"); })),
        W{});
    EXPECT_NE(out.find("the Brellix client host name is missing"), std::string::npos);
}

TEST_F(CoverSets, CoverIdOfASaveSet)
{
    ss_t *with = mkss(1, "alpha", "/a", 1);
    char cid[KPUI_STRING_SIZE];
    kpui_t c = mmdbtest::sid(10);
    // The id is stored in its text form, so the comparison below also checks that it survives the
    // conversion to text and back.
    attrlist_set(&with->ss_al, "*coverid", kpui_to_string(&c, cid, 1));
    kpui_t got = fetchcvr_id_given_ss(with);
    EXPECT_EQ(kpui_cmp(&got, &c), 0);
    ss_t *without = mkss(2, "alpha", "/a", 1);
    // A record without "*coverid" yields the zero id, as does a null record; the null case also
    // prints a message.
    got = fetchcvr_id_given_ss(without);
    EXPECT_TRUE(kpui_is_zeroid(&got));
    testing::internal::CaptureStderr();
    got = fetchcvr_id_given_ss(nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the save-set record is missing"),
              std::string::npos);
    EXPECT_TRUE(kpui_is_zeroid(&got));
    ss_free(with);
    ss_free(without);
}

} // namespace
