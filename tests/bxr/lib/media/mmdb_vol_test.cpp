// Volume queries and updates against the loopback stand-in: the update
// operations applied by the client when the server lacks them (fetch, apply,
// store, read back), the batch fall-back and its refusal of code 10, lookups
// by name with duplicates, not found told apart from errors, the cache,
// locations without the special ids, and deletions (a volume's de-duplication
// clean-up labels queued on the node resources before the record goes).
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/rm/rmclnt.h"
#include "tests/bxr/lib/media/dedup_nodes.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/rm/rm_standin.h"

namespace
{

using mmdbtest::mkss;
using mmdbtest::mkvol;
using mmdbtest::vid;

struct MmdbVol : mmdbtest::StandinTest {
    vol_t *stored(uint32_t n)
    {
        std::lock_guard<std::mutex> g(d->mu);
        return d->findvol(vid(n));
    }
};

// Runs the operations on two records in memory, with no server. dst carries over from one step to
// the next, so the expected values depend on the order of the steps.
TEST(MmdbVolOps, UpdateCodes)
{
    vol_t src{}, dst{};
    src.v_flags = 0x10;
    src.v_amount2 = 5;
    src.v_count1 = 3;
    src.v_count2 = 4;
    src.v_lasttime = 77;
    // A literal will do here because src is not passed to vol_free.
    src.v_location = const_cast<char *>("shelf 2");
    src.v_locflags = 9;
    dst.v_flags = 0x2 | 0x40;
    dst.v_amount2 = 50;
    // Taken before the call because marking a volume full stamps it with the current time, not
    // with the 77 in src.
    time64_t before = kp_time(nullptr);
    ASSERT_EQ(do_update_vol_op(VOL_OP_MARK_FULL, &src, &dst), nullptr);
    // 0x10 joined with 0x42 is 0x52; without 0x2 that leaves 0x50, and VF_FULL is added.
    EXPECT_EQ(dst.v_flags, 0x10u | 0x40u | VF_FULL) << "both records' flags, 0x2 cleared, full set";
    EXPECT_EQ(dst.v_amount2, 50u) << "the larger amount stays";
    EXPECT_EQ(dst.v_count1, 3u);
    EXPECT_GE(dst.v_lasttime, before);
    // The amounts are summed, 50 + 5, where marking full kept the larger one. The last time is
    // copied from src even though 77 is earlier than the stamp just set.
    ASSERT_EQ(do_update_vol_op(VOL_OP_ADD_AMOUNT, &src, &dst), nullptr);
    EXPECT_EQ(dst.v_amount2, 55u);
    EXPECT_EQ(dst.v_lasttime, 77);
    ASSERT_EQ(do_update_vol_op(VOL_OP_LOCATION_FLAGS, &src, &dst), nullptr);
    EXPECT_STREQ(dst.v_location, "shelf 2");
    EXPECT_EQ(dst.v_locflags, 9u);
    // A null location is a value like any other: it clears the one in dst instead of leaving it
    // alone.
    src.v_location = nullptr;
    ASSERT_EQ(do_update_vol_op(VOL_OP_LOCATION, &src, &dst), nullptr);
    EXPECT_EQ(dst.v_location, nullptr);
    // The count goes up by one whatever src holds; its own count is 0 here.
    ASSERT_EQ(do_update_vol_op(VOL_OP_USECOUNT, &src, &dst), nullptr);
    EXPECT_EQ(dst.v_usecount, 1u);
    errinfo *e = do_update_vol_op(11, &src, &dst);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 4152);
    EXPECT_STREQ(e->text, "Invalid volume update opcode:11");
    err_free(e);
    EXPECT_TRUE(is_valid_update_vol_opcode(9));
    // This check is narrower than do_update_vol_op, which applied VOL_OP_ADD_AMOUNT above; the
    // batch fall-back refuses that operation as code 10.
    EXPECT_FALSE(is_valid_update_vol_opcode(10));
}

TEST_F(MmdbVol, ClientAppliedUpdatesAreStoredWhole)
{
    addvol(mkvol(1, "V1", "rack"));
    addvol(mkvol(2, "V2"));
    vol_t *v = fetchvol_id(&mmdbtest::standin::self->vol[0]->v_volid, 0);
    ASSERT_NE(v, nullptr);
    // The old text belongs to the fetched record, so it is freed before the new heap copy takes
    // its place; vol_free releases that one later.
    free(v->v_text6);
    v->v_text6 = strdup("note");
    // The server lacks the operation procedures (the stand-in refuses them): fetch, apply, store.
    EXPECT_EQ(update_vol_op(v, VOL_OP_TEXT6, 0, 0), nullptr);
    // v still has the use count it was fetched with. The new count comes from applying the
    // operation to the stored record, which by now holds the note.
    EXPECT_EQ(update_vol_op(v, VOL_OP_USECOUNT, 0, 0), nullptr);
    vol_free(v);
    vol_t *back = nullptr;
    ASSERT_EQ(get_volume(&mmdbtest::standin::self->vol[0]->v_volid, &back, 0, 0), nullptr);
    EXPECT_STREQ(back->v_text6, "note");
    EXPECT_EQ(back->v_usecount, 1u);
    EXPECT_STREQ(back->v_location, "rack") << "the rest of the stored record is kept";
    vol_free(back);

    vol_t *ghost = mkvol(9, "V9");
    vol_lst n3 = {nullptr, ghost};
    vol_lst n2 = {&n3, stored(2)};
    volid_list *failed = nullptr;
    errinfo *e = update_volumes_op(&n2, VOL_OP_ADD_AMOUNT, 0, 0, &failed);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 4153) << "code 10 is not applied by the fall-back";
    err_free(e);
    // An error does not mean that nothing was stored: volume 2 is updated, and the failed list
    // names volume 9 alone.
    e = update_volumes_op(&n2, VOL_OP_USECOUNT, 0, 0, &failed);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86898) << "the first failure";
    err_free(e);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(kpui_cmp(&failed->vl_volid, &ghost->v_volid), 0);
    EXPECT_EQ(failed->next, nullptr);
    volid_list_free(failed);
    EXPECT_EQ(stored(2)->v_usecount, 1u);
    vol_free(ghost);
}

TEST_F(MmdbVol, LookupsCacheAndLocations)
{
    addvol(mkvol(1, "dup", "A"));
    addvol(mkvol(2, "dup", "B"));
    vol_t *special = mkvol(3, "zero", "hidden");
    // Overwrites the id mkvol gave it, which makes this the volume whose location must be left out
    // of the list further down.
    special->v_volid = Zero_kpui;
    addvol(special);
    // Eleven volumes, 10 to 20: one to put in the cache and ten more to push it out.
    for (uint32_t i = 10; i < 21; i++)
        addvol(mkvol(i, "many"));

    vol_t *v = nullptr;
    ASSERT_EQ(get_volume_byname("dup", &v, 0, 0), nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->v_location, "A") << "the first of two, with 4148 printed";
    vol_free(v);
    // Not found is final and is reported without waiting. Two busy answers are waited out when the
    // limit is 120, but with a limit of 0 they end the lookup with an error.
    struct {
        const char *name;
        int busy, limit, msgnum, code;
        bool waited;
    } cases[] = {{"none", 0, 120, 86901, 85005, false},
                 {"dup", 2, 120, 0, 0, true},
                 {"dup", 2, 0, 145349, 23013, false}};
    for (auto &c : cases) {
        // Cleared for each case, since the check below asks whether this lookup alone had to wait.
        waits = 0;
        d->busy = c.busy;
        vol_lst *l = nullptr;
        errinfo *e = get_volumes_byname(c.name, &l, 0, c.limit);
        if (c.code == 0) {
            EXPECT_EQ(e, nullptr);
            EXPECT_NE(l, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum);
            EXPECT_EQ(e->code, c.code);
        }
        EXPECT_EQ(waits > 0, c.waited);
        err_free(e);
        vol_lst_free(l);
        d->busy = 0;
    }

    volid_t first = vid(10);
    vol_t *c1 = find_vol(&first);
    ASSERT_NE(c1, nullptr);
    // The same pointer comes back because the record is the cache's own; the test neither frees it
    // nor uses it once other volumes have been looked up.
    EXPECT_EQ(find_vol(&first), c1);
    int fetched = d->count(MMDB_FETCHVOL_ID6_PROC);
    EXPECT_EQ(fetched, 1);
    for (uint32_t i = 11; i < 21; i++) {
        volid_t id = vid(i);
        ASSERT_NE(find_vol(&id), nullptr);
    }
    ASSERT_NE(find_vol(&first), nullptr);
    // Ten fetches for volumes 11 to 20 and one more for volume 10 make eleven. A cache with room
    // for eleven records would have needed only ten.
    EXPECT_EQ(d->count(MMDB_FETCHVOL_ID6_PROC), fetched + 11) << "the first was pushed out by ten others";

    char **locs = enum_all_locations();
    ASSERT_NE(locs, nullptr);
    std::vector<std::string> got;
    // The array ends with a null pointer. Each string is freed on its own and the array after
    // them.
    for (char **p = locs; *p != nullptr; p++) {
        got.push_back(*p);
        free(*p);
    }
    free(locs);
    // 2 volumes called dup and 11 called many make 13 entries.
    ASSERT_EQ(got.size(), 13u) << "every volume but the special id's";
    EXPECT_EQ(got[0], "A");
    EXPECT_EQ(got[1], "B");
    EXPECT_EQ(std::count(got.begin(), got.end(), "hidden"), 0);

    vol_lst *by = nullptr;
    attrlist a = nullptr;
    attrlist_set(&a, "pool", "nowhere");
    // No match is a success with a null list, unlike a lookup by name, which reports an error.
    EXPECT_EQ(mmdb_get_volumes_by_attrs(a, 0, &by), nullptr);
    EXPECT_EQ(by, nullptr);
    attrlist_free(a);
    EXPECT_NE(mmdb_get_volumes_by_attrs(nullptr, 0, nullptr), nullptr);
}

TEST_F(MmdbVol, CreationAndDeletion)
{
    volid_t id = vid(5);
    vol_t *v = nullptr;
    ASSERT_EQ(new_volume_with_retry(&id, &v, 0), nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(kpui_cmp(&v->v_volid, &id), 0);
    vol_free(v);
    EXPECT_NE(stored(5), nullptr);

    EXPECT_EQ(delete_volume(&id), nullptr);
    EXPECT_EQ(stored(5), nullptr);
    errinfo *e = get_volume(&id, &v, 0, 120);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86898);
    // The limit of 120 would allow retries, but a missing volume is not worth waiting for and
    // fails at once.
    EXPECT_EQ(waits, 0);
    err_free(e);
}

TEST_F(MmdbVol, RetriedUpdatesAreMediaEventsOfTheResourceManager)
{
    rmtest::rm_standin rm;
    ASSERT_GT(rm.port, 0);
    rmtest::Port = rm.port;
    // The connection maker and the control switch outlast this test, so its last lines set both
    // back.
    bxrrm_set_create(rmtest::create_local);
    bxrrm_repeat_reset();
    bxrrm_control(1);
    ASSERT_EQ(bxrrm_host(nullptr), 1);
    addvol(mkvol(3, "V"));
    vol_t *v = mkvol(3, "V");
    struct {
        const char *what;
        int busy;
        std::vector<uint32_t> sent; // message number and class of the last error event
    } cases[] = {
        {"first attempt: nothing", 0, {}},
        // The first busy answer is repeated once by the connection's own rule, the second by the timed one.
        {"second attempt: 4150", 2, {4150, 6}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        d->busy = c.busy;
        EXPECT_EQ(update_vol_op(v, 1, 0, 120), nullptr);
        ASSERT_TRUE(clntrm_null_2(bxrrm_get_handle())); // the one-way reports sent before are handled
        // Held to the end of this pass and released before the next update can send its reports.
        std::lock_guard<std::mutex> g(rm.mutex);
        EXPECT_EQ(rm.comps.empty() ? "" : rm.comps.back(), c.sent.empty() ? "" : "Media");
        EXPECT_EQ(rm.words, c.sent);
    }
    // On the heap, unlike the list in the earlier batch test, because vol_lst_free releases the
    // node and v along with it.
    vol_lst *list = (vol_lst *)calloc(1, sizeof *list);
    list->vol = v;
    volid_list *failed = nullptr;
    // A single busy answer is enough for the batch to report 4151, where the single update above
    // was given two.
    d->busy = 1;
    EXPECT_EQ(update_volumes_op(list, 1, 0, 120, &failed), nullptr);
    ASSERT_TRUE(clntrm_null_2(bxrrm_get_handle()));
    {
        std::lock_guard<std::mutex> g(rm.mutex);
        EXPECT_EQ(rm.comps.back(), "Media");
        EXPECT_EQ(rm.words, (std::vector<uint32_t>{4151, 6}));
    }
    volid_list_free(failed);
    vol_lst_free(list);
    bxrrm_close();
    bxrrm_control(0);
    bxrrm_set_create(nullptr);
}

TEST_F(MmdbVol, DedupVolumeDeletionsQueueTheirLabelsFirst)
{
    kptest::dedup_nodes nodes;
    // Only dd1.invalid gets a node resource; the nodes named in save set 3 have none, which the
    // last deletion relies on.
    nodes.node("dd1.invalid");
    ss_t *plain = mkss(1, "alpha", "/data", 10);
    ss_t *dd = mkss(2, "alpha", "/data", 20);
    kptest::make_dedup(dd, "dd1.invalid", "");
    ss_t *lost = mkss(3, "alpha", "/data", 30);
    kptest::make_dedup(lost, "dd9.invalid", "rep9.invalid");
    const std::string label = kptest::label_of(dd);
    ssid_t plain_id = plain->ss_ssid, dd_id = dd->ss_ssid, lost_id = lost->ss_ssid;
    add(plain);
    add(dd);
    add(lost);
    auto volume = [&](uint32_t n, const char *name, std::vector<ssid_t> ids, const char *mtype = nullptr) {
        vol_t *v = mkvol(n, name);
        v->v_ssids.ssids_t_len = (u_int)ids.size();
        v->v_ssids.ssids_t_val = (kpui_t *)calloc(ids.size(), sizeof(kpui_t));
        for (size_t i = 0; i < ids.size(); i++)
            v->v_ssids.ssids_t_val[i] = ids[i];
        if (mtype != nullptr) v->v_mtype = strdup(mtype);
        addvol(v);
    };
    // Save set 2, the one with a label on dd1.invalid, lies on volumes 6, 8 and 9, so each of
    // those deletions could queue the same label.
    volume(6, "D", {plain_id, dd_id});
    volume(7, "L", {lost_id});
    volume(8, "D.RO", {dd_id}, "ADV_FILE");
    volume(9, "F", {dd_id});

    // The mirror of an adv_file volume is deleted without labels of its own.
    volid_t mirror = vid(8);
    EXPECT_EQ(delete_volume_ex(&mirror), nullptr);
    EXPECT_EQ(stored(8), nullptr);
    EXPECT_TRUE(nodes.scheduled("dd1.invalid").empty());

    // The media database refuses: the labels queued for the volume come back out and it stays.
    d->fail_proc = MMDB_DELETE_VOLUME6_PROC;
    // Deleting the mirror has already used this procedure, so the failure is set for the call
    // after those counted so far.
    d->fail_on = d->count(MMDB_DELETE_VOLUME6_PROC) + 1;
    d->fail_code = 85002;
    volid_t f = vid(9);
    errinfo *e = delete_volume_ex(&f);
    ASSERT_NE(e, nullptr);
    err_free(e);
    // Switched off again, or the settings for the refusal would still be in place for the
    // deletions below.
    d->fail_proc = 0;
    EXPECT_NE(stored(9), nullptr);
    EXPECT_TRUE(nodes.scheduled("dd1.invalid").empty());

    // Deleted, with the de-duplicated save set's label read back from its node (the plain one has none).
    volid_t did = vid(6);
    EXPECT_EQ(delete_volume_ex(&did), nullptr);
    EXPECT_EQ(stored(6), nullptr);
    // Exactly one label: nothing is left over from the mirror or from the refused deletion of
    // volume 9.
    EXPECT_EQ(nodes.scheduled("dd1.invalid"), std::vector<std::string>{label});

    // A node without a resource: refused and kept, nothing queued.
    volid_t lid = vid(7);
    e = delete_volume_ex(&lid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 83922);
    err_free(e);
    EXPECT_NE(stored(7), nullptr);
    // The one label is still that of volume 6.
    EXPECT_EQ(nodes.scheduled("dd1.invalid").size(), 1u);
    EXPECT_EQ(delete_volume(&lid), nullptr)
        << "deleting without the de-duplication handling is the caller's choice";
    EXPECT_EQ(stored(7), nullptr);
}

} // namespace
