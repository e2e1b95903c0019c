// Storage units, snapshots, file-system statistics and stream counters of a
// session: the default unit is set once, units and snapshots go through the
// appliance and back, library codes pass through unchanged, refusals on the
// manager thread answer the caller, and the counter queries keep their last
// refresh.
#include "zqrmgr_fixture.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

namespace
{

using zqrtest::appliance;

// Fixture for tests that reach commands in two ways: through the ZQR_ calls, and through run(),
// which builds the record itself and so gets past checks made in the API layer.
class zqrunits : public appliance
{
  protected:
    // A record for command on handle h, carried by the manager; returns its result.
    uint32_t run(uint32_t command, int32_t h, const std::function<void(APICALLS &)> &fill,
                 const std::function<void(APICALLS &)> &read = nullptr)
    {
        apicallsp rec(new APICALLS());
        rec->command = command;
        rec->handle = h;
        fill(*rec);
        // The result is read straight after this call, so run() depends on Invoke returning once
        // the command has been carried out.
        zqr_sessionmgr()->Invoke(rec);
        // read sees the record before rec goes out of scope, so a caller must copy whatever it
        // wants to keep. An empty function is skipped.
        if (read) read(*rec);
        return rec->result;
    }
};

TEST_F(zqrunits, default_unit_is_set_once)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = -1;
    uint32_t code = 0;
    ASSERT_TRUE(ZQR_Open(host().c_str(), &h, &code)) << code; // no credentials, no default unit
    ASSERT_EQ(h, 1);
    auto set = [&](const char *unit) {
        return run(ZQR_SET_DEFAULT_STORAGE_UNIT, h, [&](APICALLS &r) { r.storageUnit = unit; });
    };
    // Empty on a session without a default: refused on the instance, not by the API's check.
    EXPECT_EQ(set(""), (uint32_t)ZQR_RC_INVALID_ARG);
    EXPECT_EQ(set("Alpha"), 0u);
    EXPECT_EQ(zqrtest::count_lines("Setting default storage unit to 'Alpha' for handle 1"), 1);
    // Names compare without regard to case: "ALPHA" matches the stored "Alpha" and succeeds, while
    // "beta" is a different unit and is refused. The first spelling stays in place, as the later
    // DefaultStorageUnit check shows.
    EXPECT_EQ(set("ALPHA"), 0u);
    EXPECT_EQ(set("beta"), (uint32_t)ZQR_RC_INVALID_ARG);
    EXPECT_EQ(zqrtest::count_lines("The default storage unit has already been set"), 1);
    EXPECT_EQ(zqr_sessionmgr()->FindByHandle(h)->DefaultStorageUnit(), ustring("Alpha"));
    // No primary for the handle: 4904 and nothing else.
    EXPECT_EQ(set("x"), (uint32_t)ZQR_RC_INVALID_ARG);
    // Starts at 0 so that the expected code can come from nowhere but the call. The one session
    // opened here has handle 1, which leaves 9 without an owner.
    uint32_t rc = 0;
    EXPECT_FALSE(ZQR_CreateLSU(9, "x", &rc));
    EXPECT_EQ(rc, (uint32_t)ZQR_RC_INVALID_ARG);
}

TEST_F(zqrunits, units_are_made_listed_renamed_and_removed)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = open();
    ASSERT_EQ(h, 1);
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_CreateLSU(h, "u1", &rc)) << rc;
    // An existing unit: the library's code comes back unchanged.
    EXPECT_FALSE(ZQR_CreateLSU(h, "u1", &rc));
    EXPECT_EQ(rc, (uint32_t)ZQP_ERR_EXISTS);
    ASSERT_TRUE(ZQR_RenameLSU(h, "u1", "u2", &rc)) << rc;
    stringlist names;
    // Placed in the list beforehand to tell replacing from appending: with the two units "su" and
    // "u2", appending would give three names instead of two.
    names.push_back("kept");
    uint32_t count = 0;
    ASSERT_TRUE(ZQR_GetStorageUnitList(h, names, &count, &rc)) << rc;
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(names.size(), 2u); // the API hands back the instance's list
    EXPECT_EQ(names[0], ustring("su"));
    EXPECT_EQ(names[1], ustring("u2"));
    ASSERT_TRUE(ZQR_DeleteLSU(h, "u2", &rc)) << rc;
    // Deleting the same unit again shows that the first delete took effect, since the library now
    // answers that there is no such entry.
    EXPECT_FALSE(ZQR_DeleteLSU(h, "u2", &rc));
    EXPECT_EQ(rc, (uint32_t)ZQP_ERR_NOENT);
    ASSERT_TRUE(ZQR_GetStorageUnitCount(h, &count, &rc));
    EXPECT_EQ(count, 1u);
}

TEST_F(zqrunits, a_list_of_a_hundred_units_is_whole)
{
    ASSERT_NO_FATAL_FAILURE(init());
    // Opening with "u000" provides the first unit, so the loop runs from 1 to 99 and the total is
    // 100.
    int32_t h = open("u000");
    ASSERT_EQ(h, 1);
    uint32_t rc = 0;
    for (int i = 1; i < 100; i++)
        ASSERT_TRUE(ZQR_CreateLSU(h, ustring::sprintf("u%03d", i), &rc)) << i << " " << rc;
    stringlist names;
    uint32_t count = 0;
    ASSERT_TRUE(ZQR_GetStorageUnitList(h, names, &count, &rc)) << rc;
    EXPECT_EQ(count, 100u);
    ASSERT_EQ(names.size(), 100u);
    // The three-digit names sort in the order they were created, so index 99 must hold "u099" in
    // either order. A list cut short or shuffled at the end fails here.
    EXPECT_EQ(names[99], ustring("u099"));
}

TEST_F(zqrunits, library_failures_carry_their_codes_and_messages)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = open();
    ASSERT_EQ(h, 1);
    uint64_t fs[7] = {0};
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_GetFsStats(h, fs, &rc)) << rc;
    EXPECT_NE(fs[1], 0u); // the appliance folder's file system has blocks
    // From here the stub makes the two named library calls fail with the given codes. The
    // successful ZQR_GetFsStats above shows that the later failure comes from the fault and not
    // from the session.
    ASSERT_EQ(zqpstub_faults("zqp_statfs=5040;zqp_get_storage_units_list=5028"), 0);
    EXPECT_FALSE(ZQR_GetFsStats(h, fs, &rc));
    EXPECT_EQ(rc, 5040u);
    uint32_t count = 7;
    EXPECT_FALSE(ZQR_GetStorageUnitCount(h, &count, &rc));
    EXPECT_EQ(rc, 5028u);
}

TEST_F(zqrunits, stream_counters_keep_their_last_refresh)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = open();
    ASSERT_EQ(h, 1);
    uint32_t rc = 0;
    uint64_t counts[9];
    // The 0xEE fill makes stale bytes visible: a query without refresh, on a session that has not
    // refreshed yet, must write zeros itself.
    memset(counts, 0xEE, sizeof(counts));
    ASSERT_TRUE(ZQR_GetStreamCount(h, counts, 0, &rc));
    for (uint64_t v : counts)
        EXPECT_EQ(v, 0u);
    ASSERT_TRUE(ZQR_GetStreamCount(h, counts, 1, &rc)) << rc;
    zqp_stream_counts_t seen;
    // Copies sizeof(seen) bytes out of nine 64-bit counters, so the structure must not grow beyond
    // 72 bytes without enlarging the array.
    memcpy(&seen, counts, sizeof(seen));
    EXPECT_EQ(seen.values[4], 90u); // passed through as the library wrote it
    // Cleared so that the next query, which asks for no refresh, has to fill the array again from
    // the values the session kept.
    memset(counts, 0, sizeof(counts));
    ASSERT_TRUE(ZQR_GetStreamCount(h, counts, 0, &rc));
    EXPECT_EQ(memcmp(counts, &seen, sizeof(seen)), 0);

    ASSERT_EQ(zqpstub_faults("zqp_get_stream_counts=5008"), 0);
    // A refresh that fails must overwrite the caller's array with zeros, leaving neither the 0xEE
    // fill nor the counters of the earlier refresh.
    memset(counts, 0xEE, sizeof(counts));
    EXPECT_FALSE(ZQR_GetStreamCount(h, counts, 1, &rc));
    EXPECT_EQ(rc, 5008u);
    for (uint64_t v : counts)
        EXPECT_EQ(v, 0u);
}

TEST_F(zqrunits, unit_stream_counters)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = open();
    ASSERT_EQ(h, 1);
    uint32_t rc = 0;
    uint64_t counts[6];
    // An empty unit is refused even without refresh.
    EXPECT_FALSE(ZQR_GetStorageUnitStreamCounts(h, "", counts, 0, &rc));
    EXPECT_EQ(rc, (uint32_t)ZQR_RC_NO_STORAGE_UNIT);
    ASSERT_TRUE(ZQR_GetStorageUnitStreamCounts(h, "su", counts, 1, &rc)) << rc;
    zqp_su_stream_counts_t seen;
    memcpy(&seen, counts, sizeof(seen));
    EXPECT_EQ(seen.hard_combined, 200);
    EXPECT_FALSE(ZQR_GetStorageUnitStreamCounts(h, "absent", counts, 1, &rc));
    EXPECT_EQ(rc, (uint32_t)ZQP_ERR_NOENT);

    ASSERT_EQ(zqpstub_faults("zqp_get_storage_unit_stream_counts=5045"), 0);
    EXPECT_FALSE(ZQR_GetStorageUnitStreamCounts(h, "su", counts, 1, &rc));
    EXPECT_EQ(rc, 5045u);
    // Code 5045 still reaches the caller as it is, and in addition one line is logged at level 3.
    EXPECT_EQ(zqrtest::count_lines("Storage Unit Stream counts is not supported on this ZQOS."), 1);
    EXPECT_EQ(zqrtest::level_of("Storage Unit Stream counts is not supported on this ZQOS."), 3);
}

TEST_F(zqrunits, snapshots_are_made_renamed_expired_and_listed)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = open();
    ASSERT_EQ(h, 1);
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_CreateSnapshot(h, "su", "daily", 0, 0, &rc)) << rc;
    ASSERT_TRUE(ZQR_CreateSnapshot(h, "su", "weekly", 0, 0, &rc)) << rc;
    ASSERT_TRUE(ZQR_RenameSnapshot(h, "su", "daily", "hourly", 0, &rc)) << rc;
    ASSERT_TRUE(ZQR_ExpireSnapshot(h, "su", "weekly", 0, 0, &rc)) << rc;
    stringlist names;
    // Two snapshots were made; one was renamed and the other expired, so a single entry under the
    // new name must remain.
    ASSERT_TRUE(ZQR_EnumerateSnapshots(h, "su", "", names, 1, &rc)) << rc;
    ASSERT_EQ(names.size(), 1u);
    // Position 0 means the entry starts with the name and a comma. What follows the comma is not
    // checked.
    EXPECT_EQ(names[0].find("hourly,"), 0);
    EXPECT_FALSE(ZQR_CreateSnapshot(h, "nounit", "x", 0, 0, &rc));
    EXPECT_EQ(rc, (uint32_t)ZQP_ERR_NOENT);
}

TEST_F(zqrunits, a_refused_snapshot_list_is_not_reported_as_success)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = open();
    ASSERT_EQ(h, 1);
    uint32_t rc = 0;
    EXPECT_FALSE(ZQR_ListSnapshots(h, "su", nullptr, 0, &rc));
    EXPECT_EQ(rc, (uint32_t)ZQR_RC_INVALID_ARG);
    zqp_snapshot_list_t list;
    memset(&list, 0, sizeof(list));
    EXPECT_FALSE(ZQR_ListSnapshots(h, "su", &list, 0, &rc));
    EXPECT_EQ(rc, (uint32_t)ZQR_RC_INVALID_ARG);
    // Both refusals, for the null list and for the zeroed one, must happen before the library is
    // reached.
    EXPECT_EQ(zqpstub_calls("zqp_snapshot_list"), 0);
}

} // namespace
