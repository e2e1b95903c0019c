// Save-set updates and deletions against the loopback stand-in: a record
// stored and read back, batches that fall back to single calls when the
// server lacks the batch procedure (numbers 10, and 9 for deletions) with the
// failures listed and nothing else lost, a de-duplicated save set whose
// clean-up labels reach its node resources before the record goes (and kept
// when they cannot), tier moves refused over RPC, and the checkpoint-restart
// sequence checks.
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "tests/bxr/lib/media/dedup_nodes.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

namespace
{

using mmdbtest::mkss;
using mmdbtest::sid;

struct MmdbSsUpd : mmdbtest::StandinTest {
    bool stored(uint32_t n)
    {
        std::lock_guard<std::mutex> g(d->mu);
        return d->find(sid(n)) != nullptr;
    }
};

TEST_F(MmdbSsUpd, UpdatedRecordsReadBackAndBatchesFallBack)
{
    for (uint32_t i = 1; i <= 3; i++)
        add(mkss(i, "alpha", "/data", 100 * i));
    ssid_t one = sid(1);
    ss_t *s = fetchss_id(&one, 1);
    ASSERT_NE(s, nullptr);
    s->ss_flags |= 0x1000;
    attrlist_set(&s->ss_al, "*GLR_OFFSET_MAP_FILENAME", "map1");
    EXPECT_EQ(update_ss(s), nullptr);
    ss_free(s);
    s = fetchss_id(&one, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ss_flags & 0x1000, 0x1000u);
    EXPECT_STREQ(attrlist_getvalue(s->ss_al, "*GLR_OFFSET_MAP_FILENAME"), "map1");

    // The server lacks the batch procedure: one call a record, the unknown one listed.
    d->refused = {MMDB_UPDATE_SS_LST6_PROC, MMDB_DELETE_SS_LST6_PROC};
    ss_t *ghost = mkss(99, "alpha", "/data", 999);
    ss_lst n2 = {nullptr, ghost}, n1 = {&n2, s};
    s->ss_size = 4242;
    ss_err_lst *failed = nullptr;
    EXPECT_EQ(update_ss_lst_mmdb(&n1, &failed), nullptr);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(kpui_cmp(&failed->sel_ssid, &ghost->ss_ssid), 0);
    EXPECT_EQ(failed->sel_err.code, 85004);
    EXPECT_EQ(failed->next, nullptr);
    ss_err_lst_free(failed);
    ss_free(ghost);
    ss_free(s);
    s = fetchss_id(&one, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ss_size, 4242u);
    ss_free(s);

    // Deletions: a version mismatch falls back as well; the refused one is listed and kept.
    d->refused.clear();
    d->mismatch = {MMDB_DELETE_SS_LST6_PROC};
    d->fail_proc = MMDB_DELETE_SS6_PROC;
    d->fail_on = 2;
    d->fail_code = 85002;
    ssid_lst l2 = {nullptr, sid(3)}, l1 = {&l2, sid(2)};
    EXPECT_EQ(delete_ss_lst_mmdb(&l1, &failed), nullptr);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(kpui_cmp(&failed->sel_ssid, &l2.sl_ssid), 0);
    EXPECT_EQ(failed->sel_err.code, 85002);
    EXPECT_EQ(failed->next, nullptr);
    ss_err_lst_free(failed);
    EXPECT_TRUE(stored(1));
    EXPECT_FALSE(stored(2));
    EXPECT_TRUE(stored(3));

    // A batch the server refuses as a whole is one error, no list.
    d->mismatch.clear();
    d->fail_proc = MMDB_UPDATE_SS_LST6_PROC;
    d->fail_on = 1;
    d->fail_code = 85002;
    ss_lst n3 = {nullptr, nullptr};
    errinfo *e = update_ss_lst_mmdb(&n3, &failed);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 85002);
    EXPECT_EQ(failed, nullptr);
    err_free(e);
}

TEST_F(MmdbSsUpd, DedupDeletionsQueueTheirLabelsFirst)
{
    kptest::dedup_nodes nodes;
    nodes.node("dd1.invalid", {"9=/dom:x:1:1"});
    nodes.node("rep1.invalid");
    add(mkss(1, "alpha", "/data", 100));
    for (uint32_t n : {2, 3, 4, 5}) {
        ss_t *dd = mkss(n, "alpha", "/data", 100 * n);
        kptest::make_dedup(dd, n == 3 ? "dd9.invalid" : "dd1.invalid", "rep1.invalid");
        add(dd);
    }
    ssid_t one = sid(1), two = sid(2), three = sid(3), four = sid(4), five = sid(5), none = sid(50);
    EXPECT_EQ(delete_ss_ex(&one), nullptr) << "no de-duplication labels: deleted";
    EXPECT_FALSE(stored(1));
    EXPECT_EQ(nodes.mem.queries, 0) << "a plain save set needs no resource database";

    // Deleted, and its labels read back from both nodes' scheduled lists.
    ss_t *copy = fetchss_id(&two, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(delete_ss_ex(&two), nullptr);
    EXPECT_FALSE(stored(2));
    EXPECT_EQ(nodes.scheduled("dd1.invalid"),
              (std::vector<std::string>{"9=/dom:x:1:1", kptest::label_of(copy)}));
    EXPECT_EQ(nodes.scheduled("rep1.invalid"),
              std::vector<std::string>{kptest::label_of(copy, "dd1.invalid")});
    ss_free(copy);

    // A node without a resource: refused, the record stays, nothing queued.
    errinfo *e = delete_ss_ex(&three);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 83922);
    err_free(e);
    EXPECT_TRUE(stored(3));
    EXPECT_EQ(nodes.scheduled("rep1.invalid").size(), 1u);

    // The second node refuses the append: the first one's labels come back out, the record stays.
    nodes.mem.append_codes = {0, 5};
    e = delete_ss_ex(&four);
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_TRUE(stored(4));
    EXPECT_EQ(nodes.scheduled("dd1.invalid").size(), 2u);
    EXPECT_EQ(nodes.scheduled("rep1.invalid").size(), 1u);

    // The media database refuses the deletion: the labels queued for it are taken back out.
    d->fail_proc = MMDB_DELETE_SS6_PROC;
    d->fail_on = d->count(MMDB_DELETE_SS6_PROC) + 1;
    d->fail_code = 85002;
    e = delete_ss_ex(&five);
    ASSERT_NE(e, nullptr);
    err_free(e);
    d->fail_proc = 0;
    EXPECT_TRUE(stored(5));
    EXPECT_EQ(nodes.scheduled("dd1.invalid").size(), 2u);
    EXPECT_EQ(nodes.scheduled("rep1.invalid").size(), 1u);

    e = delete_ss(&none);
    EXPECT_EQ(e, nullptr) << "nothing found is no error of the fetch";

    // Tier moves exist only on the appliance: over RPC nothing moves, and the caller is told.
    ss_t *s = mkss(3, "alpha", "/data", 300);
    for (errinfo *r : {move_sst(s), recall_sst(s)}) {
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(mmdb_is_not_in_mode(r));
        err_free(r);
    }
    ss_free(s);
}

// A fragment of sequence "77" numbered seq at time t, sound unless flags say otherwise.
ss_t *fragment(uint32_t n, int64_t t, const char *seq, uint32_t flags = SSF_CHECKPOINT | SSF_ENDED,
               const char *cid = "77")
{
    ss_t *s = mkss(n, "alpha", "/data", t, flags);
    if (cid != nullptr) attrlist_set(&s->ss_al, "*checkpoint_id", cid);
    if (seq != nullptr) attrlist_set(&s->ss_al, "*checkpoint_seq", seq);
    return s;
}

TEST_F(MmdbSsUpd, CheckpointSequences)
{
    struct {
        const char *what;
        std::vector<ss_t *> list;
        int msgnum; // 0: restartable
    } cases[] = {
        {"sound", {fragment(1, 10, "1"), fragment(2, 20, "2")}, 0},
        {"newest first", {fragment(1, 20, "1"), fragment(2, 10, "2")}, 74256},
        {"two ids", {fragment(1, 10, "1"), fragment(2, 20, "2", SSF_CHECKPOINT | SSF_ENDED, "78")}, 101966},
        {"a missing fragment", {fragment(1, 10, "1"), fragment(2, 20, "3")}, 101967},
        {"no number", {fragment(1, 10, "1"), fragment(2, 20, nullptr)}, 86878},
        {"no id", {fragment(1, 10, "1", SSF_CHECKPOINT | SSF_ENDED, nullptr)}, 86878},
        // The index of the corrupt fragment cannot be reached here: it is kept, and the check says so.
        {"a corrupt fragment not deletable",
         {fragment(1, 10, "1"), fragment(2, 20, "2", SSF_CHECKPOINT)},
         82436},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ss_lst> nodes(c.list.size());
        for (size_t i = 0; i < nodes.size(); i++) {
            nodes[i].ss = c.list[i];
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        errinfo *e = validate_cr_sequence(&nodes[0]);
        if (c.msgnum == 0) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum) << e->text;
        }
        err_free(e);
        for (ss_t *s : c.list)
            ss_free(s);
    }
    EXPECT_EQ(d->count(MMDB_DELETE_SS6_PROC), 0) << "no save set deleted while its index entries stay";
    ss_lst empty = {nullptr, nullptr};
    errinfo *e = validate_cr_sequence(&empty);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86880);
    err_free(e);

    // The first fragment of a sequence, and whether a record may be restarted from it.
    add(fragment(1, 77, "1"));
    // The interrupted backup's last fragment: ended, incomplete.
    const uint32_t partial = SSF_CHECKPOINT | SSF_ENDED | SSF_INCOMPLETE;
    add(fragment(2, 90, "2", partial));
    ss_t *last = fragment(2, 90, "2", partial);
    ss_t *first = nullptr;
    ASSERT_EQ(get_first_cr_ss(last, &first), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ss_word, 1u);
    ss_t *own = nullptr;
    EXPECT_EQ(get_first_cr_ss(first, &own), nullptr);
    EXPECT_EQ(own, nullptr) << "fragment 1 is itself the first";
    ss_free(first);

    ss_lst *seq = nullptr;
    ss_t *newest = nullptr;
    ASSERT_EQ(get_cr_sequence("alpha", "77", &seq, &newest), nullptr);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->ss_word, 2u);
    EXPECT_EQ(ss_checkpoint_restartable(last, seq), nullptr);
    struct {
        uint32_t flags;
        const char *cid;
        int msgnum;
    } refusals[] = {{SSF_INCOMPLETE, "77", 86890}, {SSF_CHECKPOINT, "77", 101971}, {partial, "78", 101970}};
    for (auto &r : refusals) {
        ss_t *x = fragment(5, 95, "3", r.flags, r.cid);
        e = ss_checkpoint_restartable(x, seq);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, r.msgnum);
        err_free(e);
        ss_free(x);
    }
    ss_lst_free(seq);
    ss_free(last);
    e = get_cr_sequence("alpha", "7x", &seq, nullptr);
    ASSERT_NE(e, nullptr) << "an id that is no number";
    err_free(e);
    ss_t *orphan = fragment(7, 500, "3", SSF_CHECKPOINT, "500");
    first = nullptr;
    e = get_first_cr_ss(orphan, &first);
    ASSERT_NE(e, nullptr) << "a later fragment without its sequence is not its own first";
    EXPECT_EQ(e->code, 85004);
    EXPECT_EQ(first, nullptr);
    err_free(e);
    ss_free(orphan);
    ss_t *noid = fragment(6, 1, "2", SSF_CHECKPOINT, "");
    first = nullptr;
    e = get_first_cr_ss(noid, &first);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86879);
    err_free(e);
    ss_free(noid);
}

} // namespace
