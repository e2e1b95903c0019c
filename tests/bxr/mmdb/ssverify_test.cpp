// Save-set verification and dependent marking against the media-database
// stand-in: the verification of fulls, synthetic fulls, incrementals with
// their anchors, checkpoint-restart sequences and index time ranges (a
// table of save-set chains); the marking of a save set and of each later
// save set that depends on it, on clones and with the index purge list; and
// save-set ids typed as text.
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/mmdb/ssverify.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <algorithm>
#include <ctype.h>
#include <string>
#include <vector>

namespace
{

using mmdbtest::mkss;

// No field has a default here, so each row spells out all eight values.
struct rec {
    uint32_t n;
    int64_t time;
    int level;
    uint32_t flags;
    // Any value other than 0 is written out as it stands, which lets a row store the corrupted
    // anchor -5.
    int64_t anchor;        // 0: none
    const char *synthetic; // "*Synthetic full", or null
    const char *cid;       // "*checkpoint_id", or null
    // Three cases: null leaves the lookup off, "" turns it on without storing a range, and any
    // other text stores that range. The "" row is the one that expects 86448.
    const char *range;     // "*ss index time range" (with renamed-dir lookup enabled), or null
};

ss_t *build(const rec &r)
{
    ss_t *s = mkss(r.n, "c1", "/data", r.time, r.flags);
    s->ss_level = r.level;
    attrlist_set(&s->ss_al, "*backup start time", std::to_string(r.time).c_str());
    if (r.anchor) attrlist_set(&s->ss_al, "*anchor save set time", std::to_string(r.anchor).c_str());
    if (r.synthetic) {
        attrlist_set(&s->ss_al, "*Synthetic full", r.synthetic);
        // Fixed text, whatever the row's chain holds. The synthetic row that verifies has save
        // sets at both 1000 and 2000.
        attrlist_set(&s->ss_al, "*source saveset times", "1000 2000");
    }
    if (r.cid) attrlist_set(&s->ss_al, "*checkpoint_id", r.cid);
    if (r.range) {
        attrlist_set(&s->ss_al, "*ss index lookup for renamed dir", "Enabled");
        if (*r.range) attrlist_set(&s->ss_al, "*ss index time range", r.range);
    }
    return s;
}

const uint32_t E = SSF_ENDED;

struct verify_case {
    const char *what;
    // Must not be empty, since the test verifies the last record built from it.
    std::vector<rec> chain; // the last one is verified
    // Tells whether the anchor is looked up. The same lone incremental with anchor 1000 fails with
    // 84366 when this is 1 and verifies when it is 0.
    int follow;
    int msgnum; // 0: verifies
};

// An index range must end before the save time: for a save set at 2000, "1000:1999" verifies and
// "1000:2000" fails with 84362. Parts that share the checkpoint id 1800 must have one level: 10
// and 10 verify, 5 and 10 fail with 84355. The row with the negative level has flags 0, as the one
// in progress does, yet it verifies, so the level has to be tested before the flags.
const verify_case cases[] = {
    {"a full", {{1, 1000, 0, E, 0, nullptr, nullptr, nullptr}}, 1, 0},
    {"a negative level passes at once", {{1, 1000, -3, 0, 0, nullptr, nullptr, nullptr}}, 1, 0},
    {"in progress", {{1, 1000, 0, 0, 0, nullptr, nullptr, nullptr}}, 1, 84357},
    {"aborted", {{1, 1000, 0, E | SSF_INCOMPLETE, 0, nullptr, nullptr, nullptr}}, 1, 84358},
    {"a full with an anchor", {{1, 1000, 0, E, 500, nullptr, nullptr, nullptr}}, 1, 84352},
    {"an incremental on its full",
     {{1, 1000, 0, E, 0, nullptr, nullptr, nullptr}, {2, 2000, 10, E, 1000, nullptr, nullptr, nullptr}},
     1,
     0},
    {"an incremental whose anchor is gone", {{2, 2000, 10, E, 1000, nullptr, nullptr, nullptr}}, 1, 84366},
    {"without following the anchor is not asked", {{2, 2000, 10, E, 1000, nullptr, nullptr, nullptr}}, 0, 0},
    {"a corrupted anchor", {{2, 2000, 10, E, -5, nullptr, nullptr, nullptr}}, 1, 84364},
    {"a synthetic full over its chain",
     {{1, 1000, 0, E, 0, nullptr, nullptr, nullptr},
      {2, 2000, 10, E, 1000, nullptr, nullptr, nullptr},
      {3, 3000, 0, E, 2000, "Yes", nullptr, nullptr}},
     1,
     0},
    {"a synthetic full no longer browsable",
     {{1, 1000, 0, E, 0, nullptr, nullptr, nullptr},
      {3, 3000, 0, E | SSF_NOBROWSE, 1000, "Yes", nullptr, nullptr}},
     1,
     84360},
    {"an index time range inside",
     {{1, 1000, 0, E, 0, nullptr, nullptr, nullptr}, {2, 2000, 10, E, 1000, nullptr, nullptr, "1000:1999"}},
     1,
     0},
    {"an index time range past the save time",
     {{1, 1000, 0, E, 0, nullptr, nullptr, nullptr}, {2, 2000, 10, E, 1000, nullptr, nullptr, "1000:2000"}},
     1,
     84362},
    {"an index time range missing",
     {{1, 1000, 0, E, 0, nullptr, nullptr, nullptr}, {2, 2000, 10, E, 1000, nullptr, nullptr, ""}},
     1,
     86448},
    {"a checkpoint sequence of equal levels",
     {{1, 1000, 0, E, 0, nullptr, nullptr, nullptr},
      {2, 1800, 10, E | SSF_CHECKPOINT | SSF_INCOMPLETE, 1000, nullptr, "1800", nullptr},
      {3, 1900, 10, E | SSF_CHECKPOINT, 1000, nullptr, "1800", nullptr}},
     1,
     0},
    {"a checkpoint sequence of different levels",
     {{1, 1000, 0, E, 0, nullptr, nullptr, nullptr},
      {2, 1800, 5, E | SSF_CHECKPOINT | SSF_INCOMPLETE, 1000, nullptr, "1800", nullptr},
      {3, 1900, 10, E | SSF_CHECKPOINT, 1000, nullptr, "1800", nullptr}},
     1,
     84355},
    {"checkpointed without its id",
     {{1, 1000, 0, E | SSF_CHECKPOINT, 0, nullptr, nullptr, nullptr}},
     1,
     84354},
};

struct Verify : mmdbtest::StandinTest, ::testing::WithParamInterface<verify_case> {
};

// Stores the whole chain first, then verifies its last save set. Both the returned error and the
// text printed on standard output are checked.
TEST_P(Verify, ChainsOfSaveSets)
{
    const verify_case &c = GetParam();
    ss_t *last = nullptr;
    for (const rec &r : c.chain) {
        last = build(r);
        add(last);
    }
    testing::internal::CaptureStdout();
    errinfo *e = verify_ss(last, c.follow, 1);
    // Ends the capture before any assertion can leave the test, so the next row can start its own.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("is being verified"), std::string::npos);
    if (c.msgnum == 0) {
        EXPECT_EQ(e, nullptr) << e->text;
        // A negative level returns no error, but the success message is not required of it; only
        // the opening message is.
        if (last->ss_level >= 0) {
            EXPECT_NE(out.find("has been verified successfully"), std::string::npos) << out;
        }
    } else {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, c.msgnum) << e->text;
        EXPECT_NE(out.find("has failed verification. Error : "), std::string::npos) << out;
        // This error has to name the checkpoint id that the parts share, 1800 in the row that
        // expects it.
        if (c.msgnum == 84355) {
            EXPECT_NE(std::string(e->text).find("using id 1800"), std::string::npos) << e->text;
        }
        err_free(e);
    }
}

// Other characters become underscores, as GoogleTest requires of parameter names, so the texts
// must still differ after that.
INSTANTIATE_TEST_SUITE_P(Chains, Verify, ::testing::ValuesIn(cases), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.what; *p; p++)
        n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

struct Mark : mmdbtest::StandinTest {
    uint32_t flags_of(uint32_t n)
    {
        std::lock_guard<std::mutex> g(d->mu);
        for (ss_t *s : d->ss)
            if (kpui_cmp(&s->ss_ssid, &(const kpui_t &)mmdbtest::sid(n)) == 0) return s->ss_flags;
        // All bits set: a save set that is not found fails the checks that expect a bit to be
        // clear.
        return 0xffffffff;
    }
    uint32_t clone_flag(uint32_t n, int64_t clone)
    {
        std::lock_guard<std::mutex> g(d->mu);
        for (ss_t *s : d->ss)
            if (kpui_cmp(&s->ss_ssid, &(const kpui_t &)mmdbtest::sid(n)) == 0)
                for (uint32_t i = 0; i < s->ss_clones.ss_clones_len; i++)
                    if (s->ss_clones.ss_clones_val[i].ssc_cloneid == clone)
                        return s->ss_clones.ss_clones_val[i].ssc_flag;
        // The same value stands for a missing save set and for a missing clone.
        return 0xffffffff;
    }
    void chain(const std::vector<std::pair<int64_t, int>> &levels)
    {
        // Numbers follow the order of the pairs, starting at 1, so sid(1) is the first pair. No
        // anchor is stored, which leaves only time and level to tell what depends on what.
        uint32_t n = 1;
        for (auto &l : levels) {
            ss_t *s = mkss(n++, "c1", "/data", l.first, E);
            s->ss_level = l.second;
            add(s);
        }
    }
    // Gives save set n the listed clones as pairs of clone id and flag. The array is zeroed, so
    // the other fields of each clone are 0. If n is not stored, nothing happens.
    void clones(uint32_t n, std::vector<std::pair<int64_t, uint32_t>> list)
    {
        std::lock_guard<std::mutex> g(d->mu);
        for (ss_t *s : d->ss)
            if (kpui_cmp(&s->ss_ssid, &(const kpui_t &)mmdbtest::sid(n)) == 0) {
                s->ss_clones.ss_clones_len = (uint32_t)list.size();
                s->ss_clones.ss_clones_val = (ssclone_t *)calloc(list.size(), sizeof(ssclone_t));
                for (size_t i = 0; i < list.size(); i++) {
                    s->ss_clones.ss_clones_val[i].ssc_cloneid = list[i].first;
                    s->ss_clones.ss_clones_val[i].ssc_flag = list[i].second;
                }
            }
    }
};

TEST_F(Mark, AFullAndEachLaterDependantUntilTheNextFull)
{
    // full, incr, incr, level 5, full, incr
    chain({{1000, 0}, {2000, 10}, {3000, 10}, {4000, 5}, {5000, 0}, {6000, 10}});
    kpui_t id = mmdbtest::sid(1);
    purgelist_node *purge = nullptr;
    // The fifth argument holds the bits to set and the sixth the bits to clear. The third is a
    // clone id, where 0 means the save set itself.
    mark_ssids_dependents_purge(1, &id, 0, 0, SSF_NOBROWSE, 0, &purge);
    std::vector<uint32_t> marked;
    for (uint32_t n = 1; n <= 6; n++)
        marked.push_back(flags_of(n) & SSF_NOBROWSE);
    // The level 5 at 4000 ends the run and stays unmarked, and the incremental at 6000 belongs to
    // the full at 5000.
    EXPECT_EQ(marked, (std::vector<uint32_t>{SSF_NOBROWSE, SSF_NOBROWSE, SSF_NOBROWSE, 0, 0, 0}));
    std::vector<uint64_t> times;
    // Each node holds a batch of times, so both loops are needed. The times are sorted afterwards
    // so that the test does not depend on their order in the list.
    for (purgelist_node *p = purge; p != nullptr; p = p->next)
        for (uint32_t i = 0; i < p->count; i++)
            times.push_back(p->items[i]);
    std::sort(times.begin(), times.end());
    // The marked full at 1000 is not in the list, only its two dependants are.
    EXPECT_EQ(times, (std::vector<uint64_t>{2000, 3000}));
    // The list belongs to the caller, who has to release it.
    index_purgelist_free(purge);

    // Clearing the bit on the middle incremental clears it on its dependant too, not on the full.
    id = mmdbtest::sid(2);
    mark_ssids_dependents(1, &id, 0, 0, 0, SSF_NOBROWSE);
    EXPECT_EQ(flags_of(1) & SSF_NOBROWSE, SSF_NOBROWSE);
    EXPECT_EQ(flags_of(2) & SSF_NOBROWSE, 0u);
    EXPECT_EQ(flags_of(3) & SSF_NOBROWSE, 0u);
}

TEST_F(Mark, ANumericLevelMarksOnlyHigherLevels)
{
    chain({{1000, 0}, {2000, 3}, {3000, 5}, {4000, 2}, {5000, 7}});
    kpui_t id = mmdbtest::sid(2);
    mark_ssids_dependents(1, &id, 0, 0, SSF_NOBROWSE, 0);
    std::vector<uint32_t> marked;
    for (uint32_t n = 1; n <= 5; n++)
        marked.push_back(flags_of(n) & SSF_NOBROWSE ? 1 : 0);
    // Save set 2 has level 3. The level 5 at 3000 is higher and is marked. The level 2 at 4000 is
    // not, and it ends the run, so the level 7 at 5000 stays clear although it is higher than 3.
    EXPECT_EQ(marked, (std::vector<uint32_t>{0, 1, 1, 0, 0}));
}

// The calls build on each other: each starts from the flags the one before left behind, so their
// order matters.
TEST_F(Mark, ExpiringAClone)
{
    chain({{1000, 0}, {2000, 10}});
    // The full has two clones, so expiring 100 still leaves 200; only expiring 200 as well uses up
    // the last copy.
    clones(1, {{100, 0}, {200, 0}});
    clones(2, {{300, 0}});
    kpui_t id = mmdbtest::sid(1);
    // Another clone is still recoverable: only this clone changes.
    mark_ssids_dependents(1, &id, 100, 0, SSF_EXPIRING, 0);
    // The call passes the save-set bit SSF_EXPIRING, but on a clone it shows up as SSCF_EXPIRED.
    EXPECT_EQ(clone_flag(1, 100) & SSCF_EXPIRED, SSCF_EXPIRED);
    EXPECT_EQ(clone_flag(1, 200) & SSCF_EXPIRED, 0u);
    EXPECT_EQ(flags_of(1) & SSF_EXPIRING, 0u);
    EXPECT_EQ(flags_of(2) & SSF_EXPIRING, 0u);
    // The last clone too: the save set and its dependant are marked.
    mark_ssids_dependents(1, &id, 200, 0, SSF_EXPIRING, 0);
    EXPECT_EQ(clone_flag(1, 200) & SSCF_EXPIRED, SSCF_EXPIRED);
    EXPECT_EQ(flags_of(1) & SSF_EXPIRING, SSF_EXPIRING);
    EXPECT_EQ(flags_of(2) & SSF_EXPIRING, SSF_EXPIRING);
    // Unmarking a clone clears its bit and touches no dependant.
    mark_ssids_dependents(1, &id, 200, 0, 0, SSF_EXPIRING);
    EXPECT_EQ(clone_flag(1, 200) & SSCF_EXPIRED, 0u);
    // The mark on save set 2 dates from the call before; clearing a clone does not undo it.
    EXPECT_EQ(flags_of(2) & SSF_EXPIRING, SSF_EXPIRING);
    // An absent clone id leaves the save set alone.
    mark_ssids_dependents(1, &id, 999, 0, 0, SSF_EXPIRING);
    // Clone 100 has been expired since the first call. A clear that ignored the unknown id 999 and
    // went through all clones would have removed that bit.
    EXPECT_EQ(clone_flag(1, 100) & SSCF_EXPIRED, SSCF_EXPIRED);
}

TEST(SsidText, Parsing)
{
    kpui_t id = mmdbtest::mkid(KPUI_TYPE_VOLUME, 77); // one of the accepted id types
    char buf[KPUI_STRING_SIZE];
    std::string text = kpui_to_string(&id, buf, 1);
    // Blanks after the id are accepted, any other trailing character is not. A plain number such
    // as "12" is accepted, while "0" and the empty text are refused.
    struct {
        std::string text;
        int ok;
    } cases[] = {{text, 1}, {text + "   ", 1}, {text + " x", 0}, {text + "x", 0},
                 {"", 0},   {"0", 0},          {"12", 1},        {"garbage", 0}};
    for (const auto &c : cases) {
        kpui_t out;
        memset(&out, 0, sizeof out);
        EXPECT_EQ(parse_ssid_string(c.text.c_str(), &out), c.ok) << c.text;
        if (!c.ok) {
            // A refused text must also leave the "not an id" value in out, so a caller that
            // ignores the result does not go on with half an id.
            EXPECT_TRUE(kpui_is_notid(&out)) << c.text;
        }
    }
    kpui_t out;
    // out has not been given a value yet, so the next check shows that the parser writes it even
    // for a null text.
    EXPECT_EQ(parse_ssid_string(nullptr, &out), 0);
    EXPECT_TRUE(kpui_is_notid(&out));
    // Parsing the printed form has to give back an id equal to the one it was printed from.
    EXPECT_EQ(parse_ssid_string(text.c_str(), &out), 1);
    EXPECT_EQ(kpui_cmp(&out, &id), 0);
}

} // namespace
