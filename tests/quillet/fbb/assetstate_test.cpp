// Per-asset state of a run: the counters and their readers, the asset count,
// the progress line and its 300-second spacing, the progress record on the
// agent bus (rate, forcing, counts, sub-status), the status of an asset by
// element path and by text with the steps they publish, the CPU-throttling
// notification, and the clean-up of a NAS asset's change-list copy.
#include "agent/backup/main/ErrorAlert.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/fbb/busrecorder.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

using fbbtest::busrecorder;
using fbbtest::testclock;

// Exercises the state a context keeps for its assets, watching it through captured log text,
// printed output and records received from the agent bus. SetUp points the context at a job that
// carries the recorder's handle, so a status change made through the context ends as a record the
// test can read back. Time comes from a clock that stands still until a test moves it, which makes
// the publication intervals exact. The tests add assets under a save set id, change them, and then
// compare fields, text and records in the order of the calls.
class assetstate : public fbbtest::contexttest
{
  protected:
    kptest::logcapture log;
    // While this member lives, savesetinfo::clock answers testclock::now, which starts at 1000000;
    // its destructor puts the previous clock back.
    testclock clock;
    busrecorder bus;
    libappcommon::JobStatus job;

    void SetUp() override
    {
        contexttest::SetUp();
        job.bus = bus.handle;
        // The context gets a pointer to a fixture member. TearDown runs before the members are
        // destroyed, so the job and its bus handle outlast the base class's clean-up.
        ctx->jobstatus = &job;
    }
    void TearDown() override
    {
        contexttest::TearDown();
        // Both variables are global and outlive the fixture. Tests raise them and leave the reset
        // to this place, otherwise the setting would carry over into the next test.
        xslots[1] = 0;
        Nfs_trace = 0;
    }
    // Returns the record that the context gave back, and the tests go on changing it through that
    // pointer. None of them deletes it.
    savesetinfo *add(const char *id, const char *name)
    {
        savesetinfo *a = new savesetinfo();
        a->assetname = name;
        a->backuptime = "2026-12-18 05:00:00";
        return ctx->add_asset(id, a);
    }
};

// The prefix must start at the first character and include the colon; case does not matter and the
// trailing backslash is optional. A leading slash or a missing colon gives kind 6, as the empty
// path does.
TEST(savesetinfo, a_record_for_a_path_starts_in_progress_and_only_the_recovery_prefix_makes_kind_1)
{
    struct row {
        const char *path;
        int32_t kind;
    } rows[] = {{"DISASTER_RECOVERY:\\", 1},
                {"disaster_recovery:", 1},
                {"/DISASTER_RECOVERY:", 6},
                {"DISASTER_RECOVERY", 6},
                {"/data", 6},
                {"", 6}};
    for (auto &r : rows) {
        savesetinfo a{ustring(r.path)};
        EXPECT_EQ(a.kind, r.kind) << r.path;
        EXPECT_EQ(a.assetname, r.path);
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.active, 1);
        EXPECT_EQ(a.level, 0);
        EXPECT_EQ(a.bytes_processed(), 0);
    }
}

// The skip counts 2, 3, 5 and 7 all differ, so a value that lands in the wrong counter shows up,
// and their sum must be 17.
TEST_F(assetstate, counters_add_and_read_and_bytes_written_is_set)
{
    savesetinfo *a = add("s1", "/data");
    // Set before the counter calls because their trace lines are checked at the end of the test.
    xslots[1] = 8;
    a->add_data_skip_files_count(1, 2);
    a->add_data_skip_folders_count(1, 3);
    a->add_acls_skip_files_count(1, 5);
    a->add_acls_skip_folders_count(1, 7);
    a->addfilebytes(4, 100);
    a->addfilebytes(4, 50);
    a->addprogbytes(4, 10);
    a->adddatatransferbytes(4, 70);
    // This counter takes the latest value instead of adding: after 70 and then 60 it reads 60, not
    // 130. Callers therefore have to pass a running total.
    a->adddatatransferbytes(4, 60);
    EXPECT_EQ(a->data_skip_files(), 2);
    EXPECT_EQ(a->data_skip_folders(), 3);
    EXPECT_EQ(a->acls_skip_files(), 5);
    EXPECT_EQ(a->acls_skip_folders(), 7);
    EXPECT_EQ(a->total_skip_count(), 17);
    EXPECT_EQ(a->bytes_processed(), 150);
    EXPECT_EQ(a->stats->bytesread.get(), 10);
    EXPECT_EQ(a->stats->byteswritten.get(), 60);
    // After adding 100 and then 50, the trace may name either the new total, 150, or the amount of
    // the second call, 50.
    EXPECT_TRUE(log.has("context::addfilebytes type 4 bytes 150") ||
                log.has("context::addfilebytes type 4 bytes 50"));
    EXPECT_TRUE(log.has("context::add_acls_skip_folders_count type 1 value 7"));
}

// Four threads add 1 byte 10000 times each to one counter, so the result must be 4 x 10000 =
// 40000. An unprotected read, add and store would lose some of the additions.
TEST_F(assetstate, counters_from_many_threads_lose_nothing)
{
    savesetinfo *a = add("s1", "/data");
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([a] {
            for (int i = 0; i < 10000; i++)
                a->addfilebytes(0, 1);
        });
    // Joining first makes the total final before it is read.
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(a->bytes_processed(), 40000);
}

TEST_F(assetstate, count_assets_leaves_out_status_13_and_counts_sub_assets)
{
    add("s1", "/a");
    add("s2", "/b")->status = 13;
    add("s3", "/c")->subassetcount = 4;
    // The sum is 1 for s1, 0 for s2 and 4 for s3. The sub-assets count in place of their parent,
    // not on top of it, which would give 6.
    EXPECT_EQ(ctx->count_assets(), 5u);
    // The result is also stored in the context, not just returned.
    EXPECT_EQ(ctx->assetcount, 5u);
}

// A unit begins exactly at its power: 1023 is still bytes and 1024 is 1 KB. TB is the largest
// unit, so the biggest input gives 2^64 / 2^40 = 16777216 TB instead of moving on to another name.
TEST_F(assetstate, size_with_unit_scales_by_powers_of_1024)
{
    struct {
        uint64_t bytes;
        double value;
        const char *unit;
    } cases[] = {
        {0, 0, "bytes"},       {1023, 1023, "bytes"}, {1024, 1, "KB"},         {3ull << 20, 3, "MB"},
        {5ull << 30, 5, "GB"}, {1ull << 40, 1, "TB"}, {~0ull, 16777216, "TB"}, // 2^64 stays positive
    };
    for (const auto &c : cases) {
        // Starts as null in each round, so a unit left over from the previous case cannot satisfy
        // the check.
        const char *unit = nullptr;
        EXPECT_DOUBLE_EQ(context::size_with_unit(c.bytes, &unit), c.value) << c.bytes;
        EXPECT_STREQ(unit, c.unit) << c.bytes;
    }
}

TEST_F(assetstate, progress_line_is_written_at_most_every_300_seconds)
{
    // Static because the callback is a plain function pointer and its lambda can capture nothing.
    // A static vector also survives a repeated run of the test, hence the clear() that follows.
    static std::vector<std::string> lines;
    lines.clear();
    msg_callback_set(
        [](const char *text, long, long, long, long, long) {
            lines.push_back(text);
            return 0;
        },
        "C");
    savesetinfo *a = add("s1", "/data");
    a->savesetid = "s1";
    a->stats->foldersprocessed.set(3);
    a->stats->filesprocessed.set(12);
    a->stats->bytesprocessed.set(4096);
    a->stats->bytesread.set(5000);
    a->stats->byteswritten.set(2000);
    ctx->log_progress_update(*a);
    // At 299 seconds the second call is still too early and writes nothing. One more second makes
    // exactly 300 since the first line, which is enough, so the suppressed call did not restart
    // the spacing.
    testclock::now += 299;
    ctx->log_progress_update(*a);
    testclock::now += 1;
    ctx->log_progress_update(*a);
    // Removed before the assertions, because a failing ASSERT_EQ leaves the test at once and would
    // keep the callback installed for later tests.
    msg_callback_set(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Saveset Id: s1, Asset Name: /data, Progress Update: Processed(3 folders, 12 files, 4096 "
              "bytes), Total bytes read: 5000, Total bytes written: 2000.\n");
}

// Every counter gets its own value so that a mixed-up source is visible: sizeBytes comes from
// expectedbytes, progressedBytes from progressbytes and dataTransferred from byteswritten. The
// creation time is the start value of the test clock.
TEST_F(assetstate, progress_record_carries_the_asset_and_its_counters)
{
    savesetinfo *a = add("s1", "/data");
    a->naturalid = "nat";
    a->sessionid = "sess";
    a->taskid = "task";
    a->level = 1;
    a->preCompressedBytes = 900;
    a->postCompressedBytes = 300;
    a->duration = 42;
    a->stats->expectedbytes.set(10000);
    a->stats->progressbytes.set(2500);
    a->stats->byteswritten.set(1200);
    // The doubled slash is deliberate input: the published name has a single one.
    a->metafilepath = "/meta//s1.rec";
    a->datafolder = "/data_ss";
    // Each container name is joined to datafolder with a slash and becomes one data entry, after
    // the metadata entry and in the order given here.
    a->containernames = {"s1_1.ss", "s1_2.ss"};
    set_error_alert_code("ABF0001", &a->alert);
    // Only this argument is set. The published list still carries hostName, backupTime and
    // errString, with empty values.
    set_error_alert_argument("assetName", "/data", &a->alert);
    // The last text holds files before folders, so "12,3" becomes 12 files and 3 folders. Status 2
    // is published as IN_PROGRESS, and the code 3 gives an empty sub-status.
    a->publish_progress(&job, "the step", 2, true, 3, "what", "12,3");
    ASSERT_EQ(bus.count(), 1u);
    EXPECT_EQ(bus.topic(0), "Progress");
    auto r = bus.record(0);
    std::map<std::string, std::string> want = {
        {"filesProcessed", "12"},
        {"foldersProcessed", "3"},
        {"files", R"([{"file":{"type":"metadata","name":"/meta/s1.rec"}},)"
                  R"({"file":{"type":"data","name":"/data_ss/s1_1.ss"}},)"
                  R"({"file":{"type":"data","name":"/data_ss/s1_2.ss"}}])"},
        {"alertArguments", R"([{"argumentName":"assetName","argumentValue":"/data"},)"
                           R"({"argumentName":"hostName","argumentValue":""},)"
                           R"({"argumentName":"backupTime","argumentValue":""},)"
                           R"({"argumentName":"errString","argumentValue":""}])"},
        {"errorCode", "ABF0001"},
        {"sizeBytes", "10000"},
        {"description", "what"},
        {"progressedBytes", "2500"},
        {"subStatus", ""},
        {"status", "IN_PROGRESS"},
        {"dataTransferred", "1200"},
        {"preCompressedBytes", "900"},
        {"postCompressedBytes", "300"},
        {"duration", "42"},
        {"level", "CUMULATIVE_INCR"},
        {"assetNaturalId", "nat"},
        {"assetName", "/data"},
        {"sessionId", "sess"},
        {"taskId", "task"},
        {"messageCreationTime", "1000000"},
        {"step", "the step"},
        {"operationType", "BACKUP"},
        {"agentName", "FILE_SYSTEM"},
        {"startTime", ""},
        {"endTime", ""},
        {"@ver", "1.0"},
        {"@activityMsgVer", "1.0"},
    };
    // Indexing the map yields an empty text for a key the record lacks, so the rows that want ""
    // accept an absent key too.
    for (const auto &w : want)
        EXPECT_EQ(r[w.first], w.second) << w.first;
}

// Without a comma the one number fills both fields, so "7" gives 7 files and 7 folders. With a
// comma, an empty side becomes 0: ",9" gives 0 and 9, "5," gives 5 and 0.
TEST_F(assetstate, counts_text_splits_at_its_first_comma)
{
    savesetinfo *a = add("s1", "/data");
    struct {
        const char *counts, *files, *folders;
    } cases[] = {{"", "0", "0"}, {"7", "7", "7"}, {"5,9", "5", "9"}, {",9", "0", "9"}, {"5,", "5", "0"}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        // Forced, so that every case publishes at once and record i belongs to case i although the
        // clock stands still.
        a->publish_progress(&job, "", 2, true, 3, "", cases[i].counts);
        auto r = bus.record(i);
        EXPECT_EQ(r["filesProcessed"], cases[i].files) << cases[i].counts;
        EXPECT_EQ(r["foldersProcessed"], cases[i].folders) << cases[i].counts;
    }
}

TEST_F(assetstate, unforced_publications_keep_the_bus_rate_and_forced_ones_always_go)
{
    savesetinfo *a = add("s1", "/data");
    a->msgrate = 2; // one every 30 seconds
    a->publish_progress(&job, "", 2, false, 3, "", "");
    testclock::now += 29;
    a->publish_progress(&job, "", 2, false, 3, "", "");
    EXPECT_EQ(bus.count(), 1u);
    a->publish_progress(&job, "", 2, true, 3, "", "");
    EXPECT_EQ(bus.count(), 2u);
    // This is 58 seconds after the first record but only 29 after the forced one, so the next
    // unforced call is held back. One second later the 30 are complete and it goes out.
    testclock::now += 29; // the forced one restarted the interval
    a->publish_progress(&job, "", 2, false, 3, "", "");
    EXPECT_EQ(bus.count(), 2u);
    testclock::now += 1;
    a->publish_progress(&job, "", 2, false, 3, "", "");
    EXPECT_EQ(bus.count(), 3u);
    // Without a job there is no bus to publish on, so even a forced call does nothing.
    a->publish_progress(nullptr, "", 2, true, 3, "", "");
    EXPECT_EQ(bus.count(), 3u);
}

TEST_F(assetstate, sub_status_prefers_cancel_then_throttling_then_the_callers_code)
{
    savesetinfo *a = add("s1", "/data");
    a->throttled = true;
    // The asset is throttled in the first two calls. Status 3 outranks that flag; status 5 does
    // not, so the flag then hides the caller's code 0. Only after the flag is cleared does code 1
    // come through, as CANCEL_DENIED.
    a->publish_progress(&job, "", 3, true, 0, "", "");
    a->publish_progress(&job, "", 5, true, 0, "", "");
    a->throttled = false;
    a->publish_progress(&job, "", 5, true, 1, "", "");
    EXPECT_EQ(bus.record(0)["subStatus"], "CANCEL_COMPLETED");
    EXPECT_EQ(bus.record(0)["status"], "CANCELED");
    EXPECT_EQ(bus.record(1)["subStatus"], "INPROGRESS_THROTTLED");
    EXPECT_EQ(bus.record(2)["subStatus"], "CANCEL_DENIED");
    EXPECT_EQ(bus.record(2)["level"], "FULL");
}

TEST_F(assetstate, a_refused_publication_is_only_traced)
{
    savesetinfo *a = add("s1", "/data");
    // Closes the handle's socket and shuts down its context, so the publication below meets a
    // terminated context.
    bus.refuse();
    xslots[1] = 8;
    a->publish_progress(&job, "", 2, true, 3, "", "");
    // After refuse() the recorder counts without sending its marker first, since a marker could
    // not be published either.
    EXPECT_EQ(bus.count(), 0u);
    EXPECT_TRUE(log.has("Unable to publish progress, Error: Context was terminated"));
    // A job without a bus is refused the same way.
    job.bus = nullptr;
    a->publish_progress(&job, "", 2, true, 3, "", "");
    EXPECT_TRUE(log.has("Unable to publish progress, Error: Invalid handle"));
}

// Both calls fall in the same second of the test clock. The second is no longer forced, so the bus
// interval holds it back and one record remains.
TEST_F(assetstate, moving_data_is_forced_only_the_first_time)
{
    savesetinfo *a = add("s1", "/data");
    a->files_traversed = 77;
    a->publish_moving_data(&job, "");
    a->publish_moving_data(&job, "");
    ASSERT_EQ(bus.count(), 1u);
    auto r = bus.record(0);
    EXPECT_EQ(r["step"], "Moving the data of asset /data to Deridodadu Ravuzir");
    EXPECT_EQ(r["status"], "STEP_STARTED");
    EXPECT_EQ(r["description"], "Traversed through 77 files");
}

TEST_F(assetstate, an_asset_without_metadata_or_data_folder_has_no_file_entries)
{
    savesetinfo *a = add("s1", "/data");
    // A container name alone is not enough: with datafolder empty it produces no entry. The key is
    // still published, as an empty array.
    a->containernames = {"x.ss"};
    a->publish_progress(&job, "", 2, true, 3, "", "");
    EXPECT_EQ(bus.record(0)["files"], "[]");
}

// A known save set id wins over the type number. With an empty or unknown id the type picks a
// built-in block, and a number above 2, such as 7 or the 4294967295 that -1 converts to, ends at
// block 2 instead of indexing past it.
TEST_F(assetstate, getstats_falls_back_to_the_built_in_blocks)
{
    savesetinfo *a = add("s1", "/data");
    EXPECT_EQ(ctx->getstats(0, "s1"), a->stats);
    EXPECT_EQ(ctx->getstats(1, ""), &ctx->statsblocks[1]);
    EXPECT_EQ(ctx->getstats(7, ""), &ctx->statsblocks[2]);
    EXPECT_EQ(ctx->getstats((uint32_t)-1, "unknown"), &ctx->statsblocks[2]);
    EXPECT_EQ(ctx->getstats(0, "unknown"), &ctx->statsblocks[0]);
}

// Success (1) can give way to cancellation (3), and that to failure (0), but success replaces
// neither of them. Each of the four calls publishes one step, so records 0 to 3 follow the calls.
TEST_F(assetstate, status_by_path_publishes_its_step_and_a_failure_is_never_undone)
{
    savesetinfo *a = add("s1", "/data");
    ctx->set_asset_backup_status(upath("/data/sub/f"), "s1", 1);
    EXPECT_EQ(a->status, 1);
    // Success leaves the asset active; the cancellation that follows makes it inactive.
    EXPECT_TRUE(ctx->asset_active("s1"));
    ctx->set_asset_backup_status(upath("/data"), "s1", 3);
    EXPECT_EQ(a->status, 3);
    EXPECT_FALSE(ctx->asset_active("s1"));
    EXPECT_TRUE(out.has("Setting backup status for '/data' to 'cancelled'."));
    ctx->set_asset_backup_status(upath("/data/x"), "s1", 1);
    // The cancellation stands; the later success only publishes a failed step.
    EXPECT_EQ(a->status, 3);
    EXPECT_TRUE(log.has(
        "Setting backup status for '/data/x' to 'successful', as one of the sub-assets is unsuccessful."));
    // A failure still overwrites the standing cancellation, so the status moves from 3 to 0.
    ctx->set_asset_backup_status(upath("/data/x"), "s1", 0);
    EXPECT_EQ(a->status, 0);
    ASSERT_EQ(bus.count(), 4u);
    EXPECT_EQ(bus.record(0)["status"], "STEP_COMPLETED");
    EXPECT_EQ(bus.record(1)["status"], "STEP_CANCELED");
    EXPECT_EQ(bus.record(2)["status"], "STEP_FAILED");
    EXPECT_EQ(bus.record(3)["status"], "STEP_FAILED");
    EXPECT_EQ(RunStage::exitcode(), 0u);
}

// The element must be the asset's path or lie below it at a slash: "/database" begins with "/data"
// but is outside. A recovery asset whose name ends in one backslash accepts any of these paths, in
// either case; with two backslashes it gets the ordinary check and fails it.
TEST_F(assetstate, status_by_path_outside_the_asset_ends_the_run)
{
    struct {
        const char *asset, *path;
        bool ends;
    } cases[] = {
        {"/data", "/data", false},
        {"/data", "/data/a/b", false},
        {"/data", "/database", true},
        {"/data", "/other/x", true},
        {"DISASTER_RECOVERY:\\", "/anything", false},
        {"disaster_recovery:\\", "/anything", false},
        {"DISASTER_RECOVERY:\\\\", "/anything", true},
    };
    for (const auto &c : cases) {
        // Clears the exit code of the previous case, which would otherwise count for this one.
        RunStage::reset();
        add("s1", c.asset);
        ctx->set_asset_backup_status(upath(c.path), "s1", 1);
        EXPECT_EQ(RunStage::exitcode() == 171, c.ends) << c.asset << " " << c.path;
        // A refused path must not change the status either: the record does not become successful
        // when the run is ended.
        EXPECT_EQ(ctx->asset("s1")->status == 1, !c.ends) << c.asset << " " << c.path;
    }
    EXPECT_TRUE(
        out.has("Terminating the backup: Invalid asset path: for asset '/data' elementName '/database' while "
                "setting to status 'successful'."));
}

// The argument's type selects the overload. For an unknown id the upath form only prints a
// message, while the ustring form also ends the run with 171. Neither publishes a step.
TEST_F(assetstate, status_of_an_unknown_asset)
{
    ctx->set_asset_backup_status(upath("/data"), "nope", 0);
    EXPECT_TRUE(out.has("Asset with save set ID 'nope' is not found in the original target list."));
    EXPECT_EQ(RunStage::exitcode(), 0u);
    ctx->set_asset_backup_status(ustring("/data"), "nope", 0);
    EXPECT_TRUE(
        out.has("Asset '/data' is not found in the original target list. Unable to set the backup status."));
    EXPECT_EQ(RunStage::exitcode(), 171u);
    EXPECT_EQ(bus.count(), 0u);
}

TEST_F(assetstate, status_by_text_records_and_publishes)
{
    savesetinfo *a = add("s1", "/data");
    // Setting "in progress" is recorded but publishes nothing, so the first record below belongs
    // to status 13.
    ctx->set_asset_backup_status(ustring("/data"), "s1", 2);
    EXPECT_EQ(a->status, 2);
    EXPECT_EQ(bus.count(), 0u);
    ctx->set_asset_backup_status(ustring("/data"), "s1", 13);
    EXPECT_EQ(a->status, 13);
    EXPECT_FALSE(ctx->asset_active("s1"));
    EXPECT_TRUE(out.has("Backup status of asset '/data' is set to 'unsuccessful'."));
    // Success does not replace 13. The call still publishes, and its step is a failed one, as in
    // the form that takes a path.
    ctx->set_asset_backup_status(ustring("/data"), "s1", 1);
    EXPECT_EQ(a->status, 13);
    ASSERT_EQ(bus.count(), 2u);
    EXPECT_EQ(bus.record(0)["status"], "STEP_FAILED");
    EXPECT_EQ(bus.record(1)["status"], "STEP_FAILED");
}

// Pauses are counted: two pauses and a resume leave one sleeper, so the asset stays throttled. The
// second resume brings the count to 0, clears the flag and publishes the second record.
TEST_F(assetstate, throttling_publishes_once_on_pause_and_once_on_resume)
{
    savesetinfo *a = add("s1", "/data");
    a->files_traversed = 9;
    libappcommon::JobStatus j;
    // The asset is found through the job's save set id, so this test needs a job of its own that
    // carries one.
    j.savesetid = "s1";
    j.bus = bus.handle;
    Nfs_trace = 0x11;
    ctx->throttle_notify(true, 0, &j);
    ctx->throttle_notify(true, 0, &j);
    ctx->throttle_notify(false, 0, &j);
    EXPECT_EQ(a->sleeping, 1);
    EXPECT_TRUE(a->throttled);
    ASSERT_EQ(bus.count(), 1u);
    auto r = bus.record(0);
    EXPECT_EQ(r["status"], "STEP_RUNNING");
    EXPECT_EQ(r["subStatus"], "INPROGRESS_THROTTLED");
    EXPECT_EQ(r["step"], "Moving the data of asset /data to Deridodadu Ravuzir");
    // The clock has not moved since the pause was published, yet this record goes out, so it does
    // not wait for the bus interval.
    ctx->throttle_notify(false, 0, &j);
    EXPECT_EQ(a->sleeping, 0);
    EXPECT_FALSE(a->throttled);
    ASSERT_EQ(bus.count(), 2u);
    r = bus.record(1);
    EXPECT_EQ(r["subStatus"], "");
    EXPECT_EQ(r["description"], "Traversed through 9 files");
}

TEST_F(assetstate, throttling_is_ignored_for_cancelled_skipped_and_unknown_assets)
{
    savesetinfo *a = add("s1", "/data");
    savesetinfo *b = add("s2", "/b");
    savesetinfo *c = add("s3", "/c");
    a->status = 3;
    b->skipthrottle = true;
    c->status = 1;
    libappcommon::JobStatus j;
    j.bus = bus.handle;
    for (const char *id : {"s1", "s2", "nope"}) {
        j.savesetid = id;
        ctx->throttle_notify(true, 0, &j);
    }
    // A null job is accepted and changes nothing.
    ctx->throttle_notify(true, 0, nullptr);
    EXPECT_EQ(a->sleeping + b->sleeping, 0);
    // A successful asset counts its sleepers but publishes nothing.
    j.savesetid = "s3";
    ctx->throttle_notify(true, 0, &j);
    EXPECT_EQ(c->sleeping, 1);
    EXPECT_TRUE(c->throttled);
    EXPECT_EQ(bus.count(), 0u);
}

TEST_F(assetstate, change_list_cleanup_removes_only_the_local_copy_inside_the_temporary_folder)
{
    kptest::tempdir dir;
    flags.fwdquoralinktmpdir = (dir.path() + "/").c_str();
    savesetinfo *a = add("s1", "/share");
    a->level = 1;
    std::string local = dir.file("cl.db");
    a->changelistdb = std::make_shared<sqlitedb>(local.c_str());
    a->subassets["sub"].changelistpath = "zq/cl.db";
    // Everything else is already in place, so the switch alone makes this call return false.
    EXPECT_FALSE(ctx->cleanup_changelist_data(fbbtest::workfor("s1", "sub").get())); // switch off
    EXPECT_TRUE(out.has("[NAS-Changelist]: No changelist data to cleanup for 's1'."));
    ctx->changelistcleanup = true;
    EXPECT_FALSE(ctx->cleanup_changelist_data(fbbtest::workfor("s1", "other").get())); // no such sub-asset
    EXPECT_FALSE(ctx->cleanup_changelist_data(fbbtest::workfor("nope", "sub").get()));
    EXPECT_TRUE(ctx->cleanup_changelist_data(fbbtest::workfor("s1", "sub").get()));
    // Success also releases the record's database object, so the second half of the test has to
    // create a new one.
    EXPECT_FALSE(a->changelistdb);
    EXPECT_NE(access(local.c_str(), F_OK), 0);
    EXPECT_TRUE(out.has("[NAS-Changelist]: Successfully cleaned up local changelist data for 's1'."));

    // A change-list path that climbs out of the temporary folder removes nothing.
    kptest::tempdir outside;
    std::string victim = outside.file("keep.db");
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // clean-up runs.
    std::ofstream(victim) << "x";
    a->changelistdb = std::make_shared<sqlitedb>(dir.file("again.db").c_str());
    // The + 1 drops the leading slash of the absolute path so that it joins on after "zq/../".
    a->subassets["sub"].changelistpath = ustring::sprintf("zq/../%s", victim.c_str() + 1);
    EXPECT_FALSE(ctx->cleanup_changelist_data(fbbtest::workfor("s1", "sub").get()));
    EXPECT_EQ(access(victim.c_str(), F_OK), 0);
    EXPECT_TRUE(out.has("[NAS-Changelist]: Failed to clean up local changelist data for 's1'."));
}

TEST_F(assetstate, a_context_that_never_opened_reports_its_synchronous_hashing)
{
    ctx->statsblocks[0].synchashbytes.set(1234567);
    // The message is printed by the destructor, so the context has to be deleted inside the test.
    // The pointer is then cleared so that the fixture does not touch the deleted object.
    delete ctx;
    ctx = nullptr;
    EXPECT_TRUE(out.has("<6405>: Synchronous hashing processed 1,234,567 bytes"));
}

} // namespace
