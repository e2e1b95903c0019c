// Replication of backup files between two appliances of the stand-in library.
// The planning tables run the replicator's planning alone (no threads): how a
// file is cut (1.5 slice lengths and one byte more, 2.5, zero length, one-
// and two-digit suffixes) and which kind it travels by under each appliance
// setting (capability without bit 8, OS texts below 5.3 and 6.0, tiers 2 and
// 3, synthesis information). The end-to-end cases replicate through the
// session layer's calls with a small slice size factor and compare every
// target with cmp; no slice file may remain. Then the faults: 5004 on the
// target open, start failing then succeeding, status failing, stalling or
// overshooting, a cancel at each callback reason, a failed chop.
#include "tests/zqrmgr/zqrrepl_fixture.h"
#include "zqrmgr/zqr_replicator.h"
#include "zqrmgr/zqrfilecopy.h"

#include <algorithm>

using zqrtest::P;
using zqrtest::twoappliances;

namespace
{

// The order given is kept. A request pairs two such lists, the source files and their target
// names, so both have to be the same length; refused_requests shows what happens when they are
// not.
stringlist names(std::initializer_list<const char *> l)
{
    stringlist s;
    for (const char *n : l)
        s.push_back(n);
    return s;
}

// The planning tests go through plan and look at the slice records. The end-to-end tests pass args
// to the session layer and judge the result by return code, log lines, progress totals and the
// files on disk.
class zqrreplication : public twoappliances
{
  protected:
    void SetUp() override
    {
        twoappliances::SetUp();
        // The progress log is shared by the whole process, and so are its totals and its cancel
        // settings. Left over from an earlier test, they would spoil exact sums or cancel a run
        // that should finish.
        zqrtest::progress().reset();
        zqr_set_filecopy_pause_ms(1);
        // Two starts are refused in the busy start case. At the 10000 ms that TearDown sets, those
        // waits would add about 20 seconds; at 20 ms they hardly show.
        zqr_replthread::setStartRetryWaitMs(20);
    }
    void TearDown() override
    {
        // Both waits are process-wide settings, not members of the fixture, so they are raised
        // again here or later tests in the same program would run with the short ones.
        zqr_set_filecopy_pause_ms(10);
        zqr_replthread::setStartRetryWaitMs(10000);
        twoappliances::TearDown();
    }

    // The working folders a replication request names exist on both appliances.
    static void workfolders(const std::string &a, const std::string &b)
    {
        // A fatal assertion in a helper ends just the helper, so callers wrap this one in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well. The quotes keep a path with spaces in
        // one piece.
        ASSERT_EQ(system(("mkdir -p '" + a + "/su/work' '" + b + "/su/out'").c_str()), 0);
    }

    // Plans one replication of the source files under "data" into "out" on the
    // primaries of s and d; the replicator is returned for its records.
    zqr_replicatorp plan(int32_t s, int32_t d, const stringlist &files, uint32_t bits, uint32_t slicingFactor,
                         uint32_t *slices)
    {
        // Planning needs session objects rather than handles, so the ones behind s and d are
        // looked up first. The same list serves as source and target names, which is why a planned
        // target is out/ plus the source name.
        SessionMgr *m = zqr_sessionmgr();
        zqr_replicatorp r(new zqr_replicator(m));
        // Fatal gtest assertions work only in functions returning void, so a failed planning is
        // recorded here without stopping. Callers that index the records check their number first.
        EXPECT_TRUE(r->initializeWork(m->FindByHandle(s), m->FindByHandle(d), P("su", "data"), P("su", "out"),
                                      P("su", "work"), P("su", "out"), "base", files, files, bits, 2, 4,
                                      slicingFactor, 0, nullptr));
        *slices = r->getSliceCount();
        return r;
    }

    // The arguments of an end-to-end replication of files from "data" to "out".
    static zqr_mreplicate_args args(const stringlist &files, uint32_t slicingFactor, uint32_t streams = 4)
    {
        zqr_mreplicate_args a;
        a.source = "data";
        a.dest = "out";
        a.sourceWork = "work";
        // The target's working folder is the final folder itself, so slices arrive next to the
        // finished file. That lets expect_replicated notice a leftover such as out/big.0 by
        // listing a single folder.
        a.destWork = "out";
        a.workPath = "base";
        a.list1 = files;
        a.list2 = files;
        // The chop table shows what this value does: 0 slices even an empty file, 12 never slices,
        // and 5 slices a file once it is longer than 1.5 slice lengths.
        a.flags = 5;
        a.streams = streams;
        // The value is a power of two: 1 << 4 is 16.
        a.option = 4; // slices are multiples of 16 bytes
        a.sliceExponent = slicingFactor;
        // With 0 no earlier replication is searched for unchanged files. The hard link test sets 1
        // to turn that search on.
        a.bidExponent = 0;
        a.progress = zqrtest::progress_callback;
        return a;
    }

    // Every source file arrived whole; nothing but the final names is left on either side.
    void expect_replicated(const stringlist &files) { expect_replicated(src(), dst(), files); }
    static void expect_replicated(const std::string &src, const std::string &dst, const stringlist &files)
    {
        std::vector<std::string> want;
        for (uint32_t i = 0; i < files.size(); i++) {
            std::string n = files[i].c_str();
            EXPECT_TRUE(same(src + "/su/data/" + n, dst + "/su/out/" + n)) << n;
            want.push_back(n);
        }
        // The listing is compared as a whole and in order, so the request's order must not matter:
        // empty, small, big, mid becomes big, empty, mid, small. One extra name in the folder
        // makes the vectors differ.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(listing(dst + "/su/out"), want);
        // When slices are cut on the source they are written to this folder, so an empty listing
        // shows that they were removed after the copy.
        EXPECT_TRUE(listing(src + "/su/work").empty());
    }
};

} // namespace

// A last slice may grow to 1.5 slice lengths instead of leaving a short rest. For 49 bytes the
// length is 32: 49 is more than 48, so 32 is cut off and 17 remain. For 40 bytes it is 16: after
// the first 16, the remaining 24 are exactly 1.5 lengths and stay together.
TEST_F(zqrreplication, files_are_cut_into_slices_of_whole_units)
{
    struct chopcase {
        const char *name;
        size_t size;
        uint32_t bits, slicingFactor;
        uint32_t kind;
        // Lengths and targets run in slice order and have one entry per expected record. A file
        // that travels whole has a single record with its full size and a target without a suffix.
        std::vector<uint64_t> lengths;
        std::vector<const char *> targets;
        uint32_t slices;
    } cases[] = {
        {"1.5 slice lengths travel whole", 48, 5, 1, ZQR_REPL_VSR, {48}, {"out/f"}, 1},
        {"one byte more is sliced", 49, 5, 1, ZQR_REPL_RANGE, {32, 17}, {"out/f.0", "out/f.1"}, 2},
        {"2.5 slice lengths make one and 1.5", 40, 5, 1, ZQR_REPL_RANGE, {16, 24}, {"out/f.0", "out/f.1"}, 2},
        {"nine units keep one-digit suffixes",
         128,
         5,
         3,
         ZQR_REPL_RANGE,
         {16, 16, 16, 16, 16, 16, 16, 16},
         {"out/f.0", "out/f.1", "out/f.2", "out/f.3", "out/f.4", "out/f.5", "out/f.6", "out/f.7"},
         8},
        {"ten units make two-digit suffixes",
         160,
         5,
         3,
         ZQR_REPL_RANGE,
         {16, 16, 16, 16, 16, 16, 16, 16, 16, 16},
         {"out/f.00", "out/f.01", "out/f.02", "out/f.03", "out/f.04", "out/f.05", "out/f.06", "out/f.07",
          "out/f.08", "out/f.09"},
         10},
        {"an empty file travels whole", 0, 5, 0, ZQR_REPL_VSR, {0}, {"out/f"}, 1},
        {"control bits 0 slice even an empty file", 0, 0, 0, ZQR_REPL_RANGE, {0}, {"out/f.0"}, 1},
        {"control bits 10 and above never slice", 49, 12, 1, ZQR_REPL_VSR, {49}, {"out/f"}, 1},
    };
    ASSERT_NO_FATAL_FAILURE(init());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a pair of appliances in a folder of its own, so the one file data/f can
        // have another size every time without meeting an earlier one.
        kptest::tempdir local;
        std::string a = local.file("a"), b = local.file("b");
        int32_t s = connect(a), d = connect(b);
        put(a, "data/f", c.size);
        uint32_t slices = 0;
        zqr_replicatorp r = plan(s, d, names({"f"}), c.bits, c.slicingFactor, &slices);
        EXPECT_EQ(slices, c.slices);
        const auto &recs = r->sliceRecords();
        // This has to be fatal, because the loop below uses the record index on the expected
        // lengths and targets too.
        ASSERT_EQ(recs.size(), c.lengths.size());
        uint64_t offset = 0;
        for (size_t i = 0; i < recs.size(); i++) {
            EXPECT_EQ(recs[i].kind, c.kind);
            EXPECT_EQ(recs[i].length, c.lengths[i]);
            // Range records carry their position in the source file, the sum of the lengths before
            // them: 0 and 16 for the 40-byte file. A whole-file record stays at 0.
            EXPECT_EQ(recs[i].offset, c.kind == ZQR_REPL_RANGE ? offset : 0u);
            EXPECT_EQ(std::string(recs[i].targetPath.c_str()), c.targets[i]);
            // The mark belongs to the slice that opens a sliced file. A file travelling whole does
            // not have it, even though its record is also number 0.
            EXPECT_EQ(recs[i].first, c.kind == ZQR_REPL_RANGE && i == 0);
            offset += recs[i].length;
        }
    }
}

TEST_F(zqrreplication, the_kind_follows_the_appliances)
{
    struct kindcase {
        const char *name;
        const char *srcFacts, *dstFacts;
        // A fault names a library call and its outcome: value:3 makes the call answer 3, while a
        // bare number such as 5009 makes it fail with that code.
        const char *faults;
        uint32_t kind;
        const char *message;
    } cases[] = {
        {"both on 6.0 or later: ranges", "", "", "", ZQR_REPL_RANGE,
         "Range-Replication selected because it is supported"},
        {"source without bit 8", "capability=0x0\n", "", "", ZQR_REPL_MFR,
         "MFR selected since source does not support VS"},
        {"target without bit 8", "", "capability=0x400000\n", "", ZQR_REPL_MFR,
         "MFR selected since target does not support VS"},
        {"source below 6.0: slices cut on the source", "os_text=Data target OS 5.9.0.0-1\n", "", "",
         ZQR_REPL_NCR, "NCR selected because all base files are not available"},
        {"target below 5.3 too", "", "os_text=Data target OS 5.2.1.0-7\n", "", ZQR_REPL_NCR, "NCR selected"},
        {"tier 3 turns ranges into whole files", "", "", "zqp_get_file_storage_tier_location=value:3",
         ZQR_REPL_MFR, "MFR selected since the source file is on archive or cloud tier"},
        {"tier 2 keeps ranges", "", "", "zqp_get_file_storage_tier_location=value:2", ZQR_REPL_RANGE,
         "Range-Replication"},
        {"tier 2 turns NCR into whole files", "os_text=Data target OS 5.9.0.0-1\n", "",
         "zqp_get_file_storage_tier_location=value:2", ZQR_REPL_MFR, "archive or cloud tier"},
        {"tier 3 keeps NCR", "os_text=Data target OS 5.9.0.0-1\n", "",
         "zqp_get_file_storage_tier_location=value:3", ZQR_REPL_NCR, "NCR selected"},
        {"an unknown tier location falls back to whole files", "", "",
         "zqp_get_file_storage_tier_location=5009", ZQR_REPL_MFR, "storage location could not be determined"},
        {"all base files usable", "synth_info=1,2,0xc000000000000000\n", "", "", ZQR_REPL_VSR,
         "VSR selected because all base files are available"},
        {"all but the newest base file usable", "synth_info=0,3,0xc000000000000000\n", "", "", ZQR_REPL_VSR,
         "VSR selected because most base files are available"},
        {"one base file never counts as most", "synth_info=0,1,0x0\n", "", "", ZQR_REPL_RANGE,
         "Range-Replication"},
    };
    ASSERT_NO_FATAL_FAILURE(init());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same text, for example the range message, so a line logged by
        // an earlier case would satisfy a later one.
        zqrtest::clear_log();
        kptest::tempdir local;
        std::string a = local.file("a"), b = local.file("b");
        // The facts are in place before connect, so the session meets the appliance as the case
        // describes it.
        ASSERT_NO_FATAL_FAILURE(facts(a, c.srcFacts));
        ASSERT_NO_FATAL_FAILURE(facts(b, c.dstFacts));
        int32_t s = connect(a), d = connect(b);
        ASSERT_NO_FATAL_FAILURE(workfolders(a, b));
        put(a, "data/f", 49);
        // Faults are set after the connections and the source file are made and cleared straight
        // after planning, so they touch nothing but the planning. Clearing comes before the fatal
        // check, which could otherwise leave the test with them still set.
        zqpstub_faults(c.faults);
        uint32_t slices = 0;
        zqr_replicatorp r = plan(s, d, names({"f"}), 5, 1, &slices);
        zqpstub_faults(nullptr);
        ASSERT_FALSE(r->sliceRecords().empty());
        // The plan holds a single file, so its first record is enough to tell the kind. At 49
        // bytes the file is long enough to be sliced where slicing is allowed.
        EXPECT_EQ(r->sliceRecords()[0].kind, c.kind);
        EXPECT_GE(zqrtest::count_lines(c.message), 1) << zqrtest::all_lines();
        // NCR cuts its source slices at once; the others leave the source alone.
        EXPECT_EQ(kptest::pathexists(a + "/su/work/f.0"), c.kind == ZQR_REPL_NCR);
    }
}

TEST_F(zqrreplication, a_switched_off_range_replication_cuts_slices_on_the_source)
{
    // The switch is part of the parameters init hands over, so it has to be set before that call.
    params.flags = ZQR_FLAG_REPLICATION_KIND;
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_TRUE(ZQR_RangeReplicationDisabled());
    int32_t s = connect(src()), d = connect(dst());
    ASSERT_NO_FATAL_FAILURE(workfolders(src(), dst()));
    put(src(), "data/f", 49);
    uint32_t slices = 0;
    zqr_replicatorp r = plan(s, d, names({"f"}), 5, 1, &slices);
    ASSERT_EQ(slices, 2u);
    EXPECT_EQ(r->sliceRecords()[0].kind, ZQR_REPL_NCR);
    // A slice cut on the source is read from the working folder, not from the data folder. The 49
    // bytes split into 32 and 17, so work/f.1 must equal the file from byte 32 on.
    EXPECT_EQ(std::string(r->sliceRecords()[1].sourcePath.c_str()), "work/f.1");
    EXPECT_EQ(stored(src() + "/su/work/f.1"), stored(src() + "/su/data/f").substr(32));
}

TEST_F(zqrreplication, a_list_of_files_arrives_whole_and_leaves_no_slices)
{
    ASSERT_NO_FATAL_FAILURE(init());
    for (bool ncr : {false, true}) {
        SCOPED_TRACE(ncr ? "slices cut on the source" : "ranges");
        kptest::tempdir local;
        std::string a = local.file("a"), b = local.file("b");
        if (ncr) {
            // An OS text below 6.0 on the source alone is enough to rule out ranges, as the kind
            // table shows, so the second pass goes through slice files on both sides.
            ASSERT_NO_FATAL_FAILURE(facts(a, "os_text=Data target OS 5.9.0.0-1\n"));
        }
        int32_t s = connect(a), d = connect(b);
        ASSERT_NO_FATAL_FAILURE(workfolders(a, b));
        put(a, "data/empty", 0);
        put(a, "data/small", 100, 2);
        put(a, "data/big", 5000, 3);
        put(a, "data/mid", 1700, 4);
        stringlist files = names({"empty", "small", "big", "mid"});
        // Without this the second pass would add to the first and report 8 files and 13600 bytes.
        zqrtest::progress().reset();
        uint32_t rc = 0;
        ASSERT_TRUE(ZQR_MReplicate(s, (uint32_t)d, args(files, 2), &rc)) << rc << zqrtest::all_lines();
        expect_replicated(a, b, files);
        zqrtest::progress_log &p = zqrtest::progress();
        EXPECT_EQ(p.counts[ZQR_STATS_FILE_COUNT].load(), 4u);
        // The total is 0 + 100 + 5000 + 1700. The empty file adds no bytes but still counts as one
        // of the four files.
        EXPECT_EQ(p.sums[ZQR_STATS_PRIMARY_BYTES].load(), 6800u);
        EXPECT_GE(zqrtest::count_lines("Backup Replication Stats: original backup size: 6,800"), 1)
            << zqrtest::all_lines();
        // The workers went back to the pool.
        for (int32_t h : {s, d})
            for (uint32_t k = 0; k < 8; k++) {
                // Instance numbers 1001 to 1008 are tried on both handles. Not all of them need to
                // exist, so a null answer is skipped, but one that was created must no longer be
                // in use.
                ZQRInstance *w = zqr_sessionmgr()->FindInstance(h, 1001 + k);
                if (w) {
                    EXPECT_FALSE(w->InUse());
                }
            }
    }
}

TEST_F(zqrreplication, an_asynchronous_replication_is_asked_about_until_done)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t s = connect(src()), d = connect(dst());
    put(src(), "data/a", 3000);
    put(src(), "data/b", 10, 5);
    stringlist files = names({"a", "b"});
    void *ctx = nullptr;
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_MReplicateAsync(s, (uint32_t)d, args(files, 2), &ctx, &rc)) << rc;
    ASSERT_NE(ctx, nullptr);
    bool finished = false;
    // The status call is the only way to learn of the end. A false answer with a nonzero code is
    // tolerated while the work is unfinished; on the last call it would fail the test.
    while (!finished)
        ASSERT_TRUE(ZQR_MReplicateStatus(&ctx, &finished, &rc) || (!finished && rc != 0)) << rc;
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(ctx, nullptr);
    expect_replicated(files);
    // The flag is cleared so that the next call has to set it. A context that is already null
    // counts as finished, whereas a null pointer in place of the context's address is refused with
    // 4904.
    finished = false;
    EXPECT_TRUE(ZQR_MReplicateStatus(&ctx, &finished, &rc));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(ZQR_MReplicateStatus(nullptr, &finished, &rc));
    EXPECT_EQ(rc, 4904u);
}

TEST_F(zqrreplication, faults_of_the_appliances_and_of_the_request)
{
    struct faultcase {
        const char *name;
        const char *srcFacts;
        // A pattern in brackets limits the fault to matching paths, and #1 or #1-2 to the first or
        // the first two calls. Without a number the fault stays on, so retrying does not get past
        // it.
        const char *faults;
        // The reason at which the progress callback asks to cancel, or -1 for never. In the
        // stalling case the copy makes no progress at all, so this cancel is what ends the run.
        int cancelAt, cancelAfter;
        // The caller sees 4911 for a cancel and 4912 for other failures. A thread's own code, such
        // as 4910, appears in the log but is not what the call returns.
        uint32_t code;
        bool arrives;
        const char *message;
    } cases[] = {
        {"5004 on the first target open makes the folder", "", "zqp_open_file(*/out/*)#1=5004", -1, 0, 0,
         true, ""},
        {"5004 twice fails the thread", "", "zqp_open_file(*/out/*)#1-2=5004", -1, 0, 4912, false,
         "a replication thread encountered error 4910"},
        {"a busy start is retried", "", "zqp_filecopy_region_start#1-2=5009", -1, 0, 0, true,
         "Data target server is busy. Retrying the operation."},
        {"status failing", "", "zqp_filecopy_status=5009", -1, 0, 4912, false, "zqp_filecopy_status failed"},
        {"status overshooting ends the copy", "", "zqp_filecopy_status=over:7", -1, 0, 0, true, ""},
        {"status stalling until the caller cancels", "", "zqp_filecopy_status=zero", ZQR_STATS_ZQSENT_BYTES,
         3, 4911, false, "Replication - canceled from"},
        {"cancel at the file count", "", "", ZQR_STATS_FILE_COUNT, 0, 4911, false,
         "Replication - canceled from"},
        {"cancel at the primary bytes", "", "", ZQR_STATS_PRIMARY_BYTES, 0, 4911, false,
         "Replication - canceled from"},
        {"cancel at the bytes sent", "", "", ZQR_STATS_ZQSENT_BYTES, 0, 4911, false,
         "Replication - canceled from"},
        {"cancel at the bytes already present", "network_percent=40\n", "", ZQR_STATS_ISPRESENT_BYTES, 0,
         4911, false, "Replication - canceled from"},
        {"cancel at the check", "", "", ZQR_STATS_CHECK_CANCEL, 0, 4911, false, ""},
        {"a failed chop fails the join", "os_text=Data target OS 5.9.0.0-1\n", "zqp_synthesize_file=5009", -1,
         0, 4912, false, "Replication - failed to create slice"},
    };
    ASSERT_NO_FATAL_FAILURE(init());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zqrtest::clear_log();
        kptest::tempdir local;
        std::string a = local.file("a"), b = local.file("b");
        ASSERT_NO_FATAL_FAILURE(facts(a, c.srcFacts));
        int32_t s = connect(a), d = connect(b);
        ASSERT_NO_FATAL_FAILURE(workfolders(a, b));
        std::string from = put(a, "data/f", 700);
        zqrtest::progress().reset();
        // The cancel settings live in the same log that reset has just cleared, so they are set
        // after it.
        zqrtest::progress().cancelAt = c.cancelAt;
        zqrtest::progress().cancelAfter = c.cancelAfter;
        zqpstub_reset();
        // Numbered faults pick calls by their order, so the stub is reset first and the faults
        // come last, after connecting and writing the source file.
        zqpstub_faults(c.faults);
        uint32_t rc = 0;
        // One stream instead of the default four keeps the numbered faults from depending on which
        // thread calls first.
        bool ok = ZQR_MReplicate(s, (uint32_t)d, args(names({"f"}), 2, 1), &rc);
        zqpstub_faults(nullptr);
        EXPECT_EQ(rc, c.code) << zqrtest::all_lines();
        EXPECT_EQ(ok, c.code == 0);
        EXPECT_EQ(same(from, b + "/su/out/f"), c.arrives);
        if (*c.message) {
            EXPECT_GE(zqrtest::count_lines(c.message), 1) << zqrtest::all_lines();
        }
    }
}

// Starting succeeds although the copy is bound to fail. The error reaches the caller through the
// status call that also reports the end, and that call takes the context back by setting it to
// null.
TEST_F(zqrreplication, a_failed_asynchronous_replication_answers_its_code_once_done)
{
    ASSERT_NO_FATAL_FAILURE(init());
    zqrtest::clear_log();
    int32_t s = connect(src()), d = connect(dst());
    put(src(), "data/f", 700);
    zqpstub_reset();
    zqpstub_faults("zqp_filecopy_status=5009");
    void *ctx = nullptr;
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_MReplicateAsync(s, (uint32_t)d, args(names({"f"}), 1), &ctx, &rc)) << rc;
    // The answer starts as true, so the false expected below must come from a status call.
    bool finished = false, answered = true;
    while (!finished)
        answered = ZQR_MReplicateStatus(&ctx, &finished, &rc);
    // The copy is still running after the start call returns, so the fault has to stay until the
    // loop has seen the end.
    zqpstub_faults(nullptr);
    EXPECT_FALSE(answered);
    EXPECT_EQ(rc, 4912u) << zqrtest::all_lines();
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(zqrtest::count_lines("Replication failed - The replicator returned an error."), 1)
        << zqrtest::all_lines();
}

TEST_F(zqrreplication, refused_requests)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t s = connect(src()), d = connect(dst());
    put(src(), "data/f", 100);
    uint32_t rc = 0;
    zqr_mreplicate_args a = args(names({"f"}), 1);
    // One source name against two target names leaves nothing planned, which is reported as a
    // slice count of zero and not as a bad argument.
    a.list2 = names({"f", "g"});
    EXPECT_FALSE(ZQR_MReplicate(s, (uint32_t)d, a, &rc));
    EXPECT_EQ(rc, 4912u);
    EXPECT_EQ(zqrtest::count_lines("Replication failed - Slice count cannot be zero."), 1);
    EXPECT_FALSE(ZQR_MReplicate(s, (uint32_t)d, args(names({"missing"}), 1), &rc));
    EXPECT_EQ(rc, 4912u);
    EXPECT_EQ(zqrtest::count_lines("Failed to locate and get stats for file data/missing on the source."), 1);
    // No session has handle 99. Unknown handles and a missing place for the context answer 4904,
    // while requests that fail in planning answer 4912.
    EXPECT_FALSE(ZQR_MReplicate(s, 99, args(names({"f"}), 1), &rc));
    EXPECT_EQ(rc, 4904u);
    void *ctx = nullptr;
    EXPECT_FALSE(ZQR_MReplicateAsync(s, (uint32_t)d, args(names({"f"}), 1), nullptr, &rc));
    EXPECT_EQ(rc, 4904u);
    EXPECT_EQ(ctx, nullptr);
}

TEST_F(zqrreplication, unchanged_files_of_an_earlier_replication_are_hard_linked)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t s = connect(src()), d = connect(dst());
    ASSERT_NO_FATAL_FAILURE(workfolders(src(), dst()));
    const char *name = "0123456789ABCDEF0123456789ABCDEF01234567";
    std::string from = put(src(), std::string("data/") + name, 900);
    // Earlier replications are looked for in folders with 15-digit names below the work path on
    // the target. This one holds a file with the same name, size and content as the source.
    std::string base = put(dst(), std::string("base/00000000000000A/") + name, 900);
    put(dst(), "base/0000000000000B/x", 1); // 14 digits: never searched
    // Written one after the other, the two files could have different times. Giving both the same
    // one lets the file pass as unchanged.
    ASSERT_EQ(system(("touch -d '2020-01-02 03:04:05' '" + from + "' '" + base + "'").c_str()), 0);
    zqr_mreplicate_args a = args(names({name}), 1);
    a.bidExponent = 1;
    uint32_t rc = 0;
    // Every file was found: no slice is left to run, which the layer reports as a failure.
    EXPECT_FALSE(ZQR_MReplicate(s, (uint32_t)d, a, &rc));
    EXPECT_EQ(rc, 4912u);
    EXPECT_TRUE(same(from, dst() + "/su/out/" + name));
    // A linked file still reports its full 900 bytes under this reason, although no slice was run
    // for it.
    EXPECT_EQ(zqrtest::progress().sums[ZQR_STATS_ZQSENT_BYTES].load(), 900u);
}
