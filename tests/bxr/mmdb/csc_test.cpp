// The save-set dependency check against the media-database stand-in: a
// table of save-set chains of one client and name, each giving the status,
// level, anchor time, index time range and stream count of the backup that
// builds on it, or the error that refuses it. A broken anchor moves the
// search below the incremental that carries it and lowers the level.
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/mmdb/csc.h"
#include "tests/bxr/lib/replayclnt.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <string>
#include <vector>

namespace
{

using mmdbtest::mkss;

// A row gives its values by position. The last three have defaults, so a row of six values is a
// save set that has ended and belongs to no checkpoint group; to set flags, a row must also spell
// out ckid and seq.
struct rec {
    uint32_t n;
    int64_t time;
    int level;
    int64_t anchor;            // "*anchor save set time", 0: none
    const char *range;         // "*ss index time range", null: none
    int deps;                  // values of "*mbs dependents"
    int64_t ckid = 0;          // "*checkpoint_id", 0: none
    const char *seq = nullptr; // "*checkpoint_seq", null: none
    uint32_t flags = SSF_ENDED;
};

// One row: the records to store, the input of the check and the output expected of it. A refused
// row has only msgnum and status compared; its level, time, range and streams are fillers.
struct chain_case {
    const char *what;
    std::vector<rec> recs;
    // Passed on as csc_input.flags. It decides what finding no save set means: CSC_OP_CATCHUP
    // succeeds with level 0 and no attributes, CSC_OP_LEVEL is refused with 87811.
    uint32_t op;
    const char *name;
    int64_t start, end;
    int msgnum; // 0: success
    int status, level;
    int64_t time;
    // Null means that out.attrs itself must be null, and time is then not compared.
    const char *range;
    // The master counts as one stream: a full with two "*mbs dependents" values expects 3.
    int streams;
    // Becomes csc_input.name_fallback. The two "/DATA" rows differ in op as well as in this value,
    // so a miss in the one without fallback shows as 87811.
    int fallback = 0;
};

// Makes a "/data" save set of client c1 on the heap. The caller must pass it on to add() or
// release it with ss_free, as range_reply does.
ss_t *build(const rec &r)
{
    ss_t *s = mkss(r.n, "c1", "/data", r.time, r.flags);
    s->ss_level = r.level;
    char t[32];
    snprintf(t, sizeof t, "%lld", (long long)r.time);
    attrlist_set(&s->ss_al, "*backup start time", t);
    // Set on each record, the fulls included, so a record with a null range differs from the
    // others only in lacking the range itself.
    attrlist_set(&s->ss_al, "*ss index lookup for renamed dir", "Enabled");
    if (r.anchor != 0) {
        snprintf(t, sizeof t, "%lld", (long long)r.anchor);
        attrlist_set(&s->ss_al, "*anchor save set time", t);
    }
    if (r.range != nullptr) attrlist_set(&s->ss_al, "*ss index time range", r.range);
    if (r.ckid != 0) {
        snprintf(t, sizeof t, "%lld", (long long)r.ckid);
        attrlist_set(&s->ss_al, "*checkpoint_id", t);
    }
    if (r.seq != nullptr) attrlist_set(&s->ss_al, "*checkpoint_seq", r.seq);
    // The ids start at 900, clear of the record numbers in the tables. Only the values are added
    // here, no save sets with those ids, so the expected stream count comes from the attribute
    // alone.
    for (int i = 0; i < r.deps; i++) {
        kpui_t id = mmdbtest::sid(900 + i);
        char b[KPUI_STRING_SIZE];
        attrlist_add(&s->ss_al, "*mbs dependents", kpui_to_string(&id, b, 1));
    }
    return s;
}

// Each anchor is the time of the record before it, and each range ends at that anchor. The next
// backup continues the pattern: anchor 3000, range "1000:3000". The reply test keeps pointers to
// these elements, so the vector has to outlive it.
const std::vector<rec> intact = {
    {1, 1000, 0, 0, nullptr, 0}, {2, 2000, 10, 1000, "1000:1000", 0}, {3, 3000, 10, 2000, "1000:2000", 0}};

// Flags of a part that was cut off: it has ended but is incomplete. The part that finishes a group
// has SSF_CHECKPOINT without SSF_INCOMPLETE.
const uint32_t partial = SSF_ENDED | SSF_CHECKPOINT | SSF_INCOMPLETE;

// In the broken-anchor rows the incremental at 3000 names 2500, where nothing was saved. With a
// level 3 at 1500 below it, the next backup is level 4 on 1500 with range "1000:1500"; with only
// the full at 1000 left, it is level 9 on 1000 with status CSC_NO_CHAIN. In the restart rows,
// parts at 1800, 1900 and 2000 share the id 1800, so the anchor is 1800 and not the newest time.
// One part without its sequence number refuses the whole group.
const chain_case cases[] = {
    {"a checkpoint restart group anchors on its first part",
     {{1, 1000, 0, 0, nullptr, 0},
      {2, 1800, 10, 1000, "1000:1000", 0, 1800, "1", partial},
      {3, 1900, 10, 1000, "1000:1000", 0, 1800, "2", partial},
      {4, 2000, 10, 1000, "1000:1000", 0, 1800, "3", SSF_ENDED | SSF_CHECKPOINT}},
     CSC_OP_CATCHUP,
     "/data",
     0,
     0,
     0,
     CSC_CHAIN,
     10,
     1800,
     "1000:1800",
     0},
    {"a checkpoint restart group with a part unnumbered",
     {{1, 1000, 0, 0, nullptr, 0},
      {2, 1800, 10, 1000, "1000:1000", 0, 1800, "1", partial},
      {3, 1900, 10, 1000, "1000:1000", 0, 1800, nullptr, partial},
      {4, 2000, 10, 1000, "1000:1000", 0, 1800, "3", SSF_ENDED | SSF_CHECKPOINT}},
     CSC_OP_CATCHUP,
     "/data",
     0,
     0,
     84540,
     CSC_NO_CHAIN,
     0,
     0,
     nullptr,
     0},
    {"no save set: a full is needed", {}, CSC_OP_CATCHUP, "/data", 0, 0, 0, CSC_CHAIN, 0, 0, nullptr, 0},
    {"newest is a full with two more streams",
     {{1, 1000, 0, 0, nullptr, 2}},
     CSC_OP_CATCHUP,
     "/data",
     0,
     0,
     0,
     CSC_NO_CHAIN,
     10,
     1000,
     "1000:1000",
     3},
    {"full and two linked incrementals", intact, CSC_OP_CATCHUP, "/data", 0, 0, 0, CSC_CHAIN, 10, 3000,
     "1000:3000", 0},
    {"a trailing slash finds the shorter name", intact, CSC_OP_CATCHUP, "/data/", 0, 0, 0, CSC_CHAIN, 10,
     3000, "1000:3000", 0},
    {"a name in other case without fallback", intact, CSC_OP_LEVEL, "/DATA", 0, 0, 87811, CSC_NO_CHAIN, 0, 0,
     nullptr, 0},
    {"a name in other case with fallback", intact, CSC_OP_CATCHUP, "/DATA", 0, 0, 0, CSC_CHAIN, 10, 3000,
     "1000:3000", 0, 1},
    {"end time 0 is the far end", intact, CSC_OP_CATCHUP, "/data", 0, 0, 0, CSC_CHAIN, 10, 3000, "1000:3000",
     0},
    {"an anchor naming nothing, a level 3 below",
     {{1, 1000, 0, 0, nullptr, 0}, {2, 1500, 3, 1000, "1000:1000", 0}, {3, 3000, 10, 2500, "1000:2500", 0}},
     CSC_OP_CATCHUP,
     "/data",
     0,
     0,
     0,
     CSC_CHAIN,
     4,
     1500,
     "1000:1500",
     0},
    {"an anchor naming nothing, the full below",
     {{1, 1000, 0, 0, nullptr, 0}, {3, 3000, 10, 2500, "1000:2500", 0}},
     CSC_OP_CATCHUP,
     "/data",
     0,
     0,
     0,
     CSC_NO_CHAIN,
     9,
     1000,
     "1000:1000",
     1},
    {"end before start", intact, CSC_OP_CATCHUP, "/data", 5000, 4000, 73915, CSC_NO_CHAIN, 0, 0, nullptr, 0},
    {"one second left below a later save set",
     {{1, 1000, 0, 0, nullptr, 0}, {2, 1001, 10, 1000, "1000:1000", 0}},
     CSC_OP_CATCHUP,
     "/data",
     0,
     1000,
     84544,
     CSC_NO_CHAIN,
     0,
     0,
     nullptr,
     0},
    {"a level backup with no save set fails",
     {},
     CSC_OP_LEVEL,
     "/data",
     0,
     0,
     87811,
     CSC_NO_CHAIN,
     0,
     0,
     nullptr,
     0},
};

// StandinTest already brings in the GoogleTest base class, so only the parameter interface is
// added. Deriving from TestWithParam instead would bring that base in twice.
struct Csc : mmdbtest::StandinTest, ::testing::WithParamInterface<chain_case> {
};

TEST_P(Csc, ChainGivesLevelAnchorAndRange)
{
    const chain_case &c = GetParam();
    for (const rec &r : c.recs)
        add(build(r));
    csc_input in;
    // Fields not assigned below stay zero or null, so a field added to csc_input later is zero
    // here too.
    memset(&in, 0, sizeof in);
    in.client = "c1";
    in.ss_name = c.name;
    in.start_time = c.start;
    in.end_time = c.end;
    in.flags = c.op;
    in.name_fallback = c.fallback;
    csc_output out;
    errinfo *e = expand_pss_ss(&in, &out);
    if (c.msgnum != 0) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, c.msgnum);
        err_free(e);
    } else {
        // The message after the assertion is evaluated only when it fails, that is, when e is not
        // null, so reading e->text is valid here.
        ASSERT_EQ(e, nullptr) << e->text;
    }
    // Compared after a refusal as well, so expand_pss_ss has to set the status on its error paths;
    // the refused rows expect CSC_NO_CHAIN.
    EXPECT_EQ(out.status, c.status);
    if (c.msgnum == 0) {
        EXPECT_EQ(out.level, c.level);
        EXPECT_EQ(out.stream_count, c.streams);
        if (c.range == nullptr) {
            EXPECT_EQ(out.attrs, nullptr);
        } else {
            char t[32];
            snprintf(t, sizeof t, "%lld", (long long)c.time);
            // The anchor and the start time must be the same moment. For the restart group both
            // are 1800, the time of its first part.
            EXPECT_STREQ(attrlist_getvalue(out.attrs, "*anchor save set time"), t);
            EXPECT_STREQ(attrlist_getvalue(out.attrs, "*backup start time"), t);
            EXPECT_STREQ(attrlist_getvalue(out.attrs, "*ss index time range"), c.range);
            // The name must come back as stored, also in the rows that ask for "/data/" or
            // "/DATA".
            EXPECT_STREQ(out.ss_name, "/data");
        }
    }
    // Runs after a refusal too, so out must be in a state that can be released whatever the
    // result.
    free_pss_ss_list(&out);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and names must be
// unique. Two texts that differ only in punctuation would therefore clash.
INSTANTIATE_TEST_SUITE_P(Chains, Csc, ::testing::ValuesIn(cases), [](const auto &info) {
    std::string s;
    for (const char *p = info.param.what; *p != '\0'; p++)
        s += isalnum((unsigned char)*p) ? *p : '_';
    return s;
});

} // namespace

namespace
{

struct CscSynth : mmdbtest::StandinTest {
    // A full and an incremental of the save point, each the master of deps streams kept as "<k>/data".
    void chain(int deps)
    {
        const rec members[] = {{1, 1000, 0, 0, nullptr, 0}, {2, 2000, 10, 1000, "1000:1000", 0}};
        for (const rec &r : members) {
            ss_t *s = build(r);
            for (int k = 1; k <= deps; k++) {
                // Stream k of record n gets number n * 100 + k, so the streams of record 2 are
                // 201, 202 and so on, and no number is used twice.
                uint32_t n = r.n * 100 + (uint32_t)k;
                char name[32], b[KPUI_STRING_SIZE];
                snprintf(name, sizeof name, "<%d>/data", k);
                kpui_t id = mmdbtest::sid(n);
                attrlist_add(&s->ss_al, "*mbs dependents", kpui_to_string(&id, b, 1));
                // Stream k is k seconds older than its master. For the master at 2000 the streams
                // lie at 1999, 1998 and down, which gives the newest-first order the expansion
                // test expects.
                add(mkss(n, "c1", name, r.time - k));
            }
            add(s);
        }
    }
};

// Two aborted synthetic fulls are passed over with a warning naming both; the full below them is the base.
TEST_F(CscSynth, AbortedSyntheticFullsArePassedOverWithAWarning)
{
    add(build({1, 1000, 0, 0, nullptr, 0}));
    // Each aborted full carries its own time as its anchor. The flags make it ended but
    // incomplete, and the attribute set below makes it synthetic.
    for (uint32_t n : {2u, 3u}) {
        ss_t *s = build(
            {n, 1000 * (int64_t)n, 0, 1000 * (int64_t)n, nullptr, 0, 0, nullptr, SSF_ENDED | SSF_INCOMPLETE});
        attrlist_set(&s->ss_al, "*Synthetic full", "Yes");
        add(s);
    }
    csc_input in;
    memset(&in, 0, sizeof in);
    in.client = "c1";
    in.ss_name = "/data";
    in.flags = CSC_OP_CATCHUP;
    csc_output out;
    testing::internal::CaptureStderr();
    errinfo *e = expand_pss_ss(&in, &out);
    // Taken before the first assertion, because a failed ASSERT returns from the test and would
    // leave the capture running, and GoogleTest allows only one at a time.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(e, nullptr) << e->text;
    // One warning has to name both times, the older first.
    EXPECT_NE(err.find("Savesets at savetimes 2000 and 3000 for saveset c1:/data represent aborted"),
              std::string::npos)
        << err;
    // The same answer as for a full at 1000 that is the newest save set: the next backup is level
    // 10 and anchors on it.
    EXPECT_EQ(out.status, CSC_NO_CHAIN);
    EXPECT_EQ(out.level, 10);
    EXPECT_STREQ(attrlist_getvalue(out.attrs, "*anchor save set time"), "1000");
    free_pss_ss_list(&out);
}

// A synthetic full takes the chain members with their streams, each master followed by its dependents newest
// first; a master with more dependents than streams can exist is refused.
TEST_F(CscSynth, MastersAreExpandedIntoTheirStreams)
{
    // With 7 dependents each of the two masters gives 8 save sets, 16 in all. An eighth dependent
    // is one too many and is refused with 103799.
    const struct {
        int deps, msgnum, count;
    } cases[] = {{7, 0, 16}, {8, 103799, 0}};
    for (const auto &c : cases) {
        // Both rounds run in one fixture, so the save sets of the first are released and dropped
        // by hand. Otherwise chain() would add the same numbers a second time.
        for (ss_t *s : d->ss)
            ss_free(s);
        d->ss.clear();
        chain(c.deps);
        csc_input in;
        memset(&in, 0, sizeof in);
        in.client = "c1";
        in.ss_name = "/data";
        in.flags = CSC_OP_SYNTH_FULL;
        csc_output out;
        errinfo *e = expand_pss_ss(&in, &out);
        if (c.msgnum != 0) {
            ASSERT_NE(e, nullptr) << c.deps;
            EXPECT_EQ(e->stx.msgnum, c.msgnum);
            EXPECT_EQ(out.valid_ss_list, nullptr);
            err_free(e);
            continue;
        }
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_EQ(out.status, CSC_CHAIN);
        EXPECT_EQ(out.level, 0);
        EXPECT_EQ(out.valid_ss_cnt, c.count);
        std::vector<int64_t> times;
        for (csc_node *n = out.valid_ss_list; n != nullptr; n = n->next)
            times.push_back(n->ss->ss_time);
        // For 7 dependents this gives 2000, 1999 down to 1993, then 1000, 999 down to 993.
        std::vector<int64_t> want;
        for (int64_t master : {2000, 1000})
            for (int k = 0; k <= c.deps; k++)
                want.push_back(master - k);
        EXPECT_EQ(times, want);
        EXPECT_STREQ(attrlist_getvalue(out.attrs, "*Synthetic full"), "Yes");
        EXPECT_STREQ(attrlist_getvalue(out.attrs, "*anchor save set time"), "2000");
        // The range starts one second after the newest master, at 2001 for the anchor 2000.
        EXPECT_STREQ(attrlist_getvalue(out.attrs, "time range sstime"), "2001:2147483646");
        attr *a = attrlist_find(out.attrs, "*mbs dependents");
        ASSERT_NE(a, nullptr);
        // Only one master's dependents are carried over: 7 values, not the 14 of both masters.
        EXPECT_EQ(vallist_count(a->values), c.deps);
        free_pss_ss_list(&out);
    }
}

} // namespace

namespace
{

// The reply of one range query holding recs, a node without a record where empty is true.
std::string range_reply(const std::vector<std::pair<const rec *, bool>> &nodes)
{
    // Sized once and never grown, so the next pointers set in the loop stay valid while the list
    // is encoded.
    std::vector<ss_lst> list(nodes.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        // The record pointer is not read when the flag is true, so an empty node may pass null for
        // it.
        list[i].ss = nodes[i].second ? nullptr : build(*nodes[i].first);
        list[i].next = i + 1 < nodes.size() ? &list[i + 1] : nullptr;
    }
    ssr_rslt r;
    memset(&r, 0, sizeof r);
    r.status = MMDB_STATUS_OK;
    r.ss_list = list.empty() ? nullptr : &list[0];
    r.more = 0;
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    // A reply that does not fit into the 65536 bytes of the buffer makes the encoder return false,
    // which fails the test here.
    EXPECT_TRUE(xdr_ssr_rslt(&x, &r));
    // The bytes are copied by length, since XDR data contains zero bytes, and the position is read
    // before the stream is destroyed.
    std::string s(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    // Only the records are released; the nodes belong to the vector.
    for (ss_lst &n : list)
        ss_free(n.ss);
    return s;
}

// A range reply may hold nodes without a record anywhere in its list; the
// check answers as for the same reply without them, and a list of empty
// nodes only is no save set at all.
TEST(CscReply, NodesWithoutARecordAreSkippedWherever)
{
    const rec &f = intact[0], &i1 = intact[1], &i2 = intact[2];
    // The nodes stand newest first. Level 0 marks the row that holds no save set, and the checks
    // below branch on it.
    const struct {
        const char *what;
        std::vector<std::pair<const rec *, bool>> nodes;
        int level;
    } cases[] = {
        {"second node empty", {{&i2, false}, {nullptr, true}, {&i1, false}, {&f, false}}, 10},
        {"first node empty", {{nullptr, true}, {&i2, false}, {&i1, false}, {&f, false}}, 10},
        {"last nodes empty", {{&i2, false}, {&i1, false}, {&f, false}, {nullptr, true}, {nullptr, true}}, 10},
        {"empty nodes only", {{nullptr, true}, {nullptr, true}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kptest::replayclnt clnt({range_reply(c.nodes)});
        csc_input in;
        memset(&in, 0, sizeof in);
        in.client = "c1";
        in.ss_name = "/data";
        in.flags = CSC_OP_CATCHUP;
        csc_output out;
        errinfo *e = expand_pss_ss(&in, &out);
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_EQ(out.status, CSC_CHAIN);
        EXPECT_EQ(out.level, c.level);
        if (c.level != 0) {
            EXPECT_STREQ(attrlist_getvalue(out.attrs, "*anchor save set time"), "3000");
            EXPECT_STREQ(attrlist_getvalue(out.attrs, "*ss index time range"), "1000:3000");
        } else {
            EXPECT_EQ(out.attrs, nullptr);
        }
        free_pss_ss_list(&out);
    }
}

} // namespace
