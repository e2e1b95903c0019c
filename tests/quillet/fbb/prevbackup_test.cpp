// Previous backup and container generations: the level and generation an
// asset gets (the clean-up generation every threshold-generation backups),
// the copy-forward of the previous backup's containers by clones on the
// appliance stand-in with its file-index rows, and the raw-format record of
// backup catalogues.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "quillet/base/fileref.h"
#include "quillet/base/runstage.h"
#include "quillet/container/zqrfiles_xml.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/agent/backup/main/alertargs.h"
#include "tests/quillet/fbb/appliancemanager.h"
#include "tests/quillet/fbb/assetfixture.h"
#include "tests/quillet/fbb/busrecorder.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/tempdir.h"
#include "tests/zqrmgr/zqrio_fixture.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace
{

// Tests that need an asset register it through add() and let init_prvs_backup_meta work on it. The
// call returns the id of the backup to build on, empty for none, and writes the level, generation
// and clean-up mark into the same record, so both the return value and the record have to be
// checked.
class previous : public fbbtest::contexttest
{
  protected:
    // Returns what add_asset gives back, so a test changes and reads the registered record. The
    // generation table calls this repeatedly with one id and depends on that: it sets the
    // generation through the pointer, then asks the context by id.
    savesetinfo *add(const char *id, const char *name, const char *prev)
    {
        savesetinfo *a = new savesetinfo();
        a->assetname = name;
        a->prevbackupid = prev;
        return ctx->add_asset(id, a);
    }
};

// The backup level is left at the fixture's setting here. The record does name a previous backup,
// s1, and carries generation 5, so the empty result and the unchanged 5 show that the level alone
// ends the call early.
TEST_F(previous, level_0_reads_and_changes_nothing)
{
    savesetinfo *a = add("s2", "/data", "s1");
    a->generation = 5;
    EXPECT_EQ(ctx->init_prvs_backup_meta("/data", "s2"), ustring());
    EXPECT_EQ(a->level, 0);
    EXPECT_EQ(a->generation, 5);
}

// The asset name decides whether a missing record is reported: "/" passes silently, "/data" gives
// two messages. Both contain "not found", so the count of zero has to be taken before the second
// call. The last check shows that looking up an unknown id does not create a record for it.
TEST_F(previous, unknown_assets_get_no_previous_backup)
{
    flags.backup_level = 1;
    EXPECT_EQ(ctx->init_prvs_backup_meta("/", "nope"), ustring());
    EXPECT_EQ(out.count("not found"), 0);
    EXPECT_EQ(ctx->init_prvs_backup_meta("/data", "nope"), ustring());
    // A warning, then the level's note on the Info channel.
    EXPECT_EQ(
        out.channel_of(
            "Asset '/data' not found in the original target list. Failed to get previous backup metadata. "
            "Asserting"),
        2);
    EXPECT_EQ(out.channel_of("Last successful backup for '/data' not found. Setting level to full."), 3);
    EXPECT_EQ(ctx->asset("nope"), nullptr);
}

// An empty previous id is enough to turn a level 1 run into a full one. Generation 7 is there to
// be reset: the chain starts again at 0 instead of counting on to 8.
TEST_F(previous, no_previous_backup_means_a_full_backup_from_generation_0)
{
    flags.backup_level = 1;
    savesetinfo *a = add("s2", "/data", "");
    a->generation = 7;
    EXPECT_EQ(ctx->init_prvs_backup_meta("/data", "s2"), ustring());
    EXPECT_EQ(a->level, 0);
    EXPECT_EQ(a->generation, 0);
    EXPECT_TRUE(out.has("Last successful backup for the asset '/data' : 'Not Available'"));
}

// The generation's size grows by one from its absolute value, and the sign is chosen afterwards.
// With threshold 14, 13 becomes 14, a multiple of the threshold, so it is stored as -14 and marked
// as a clean-up; from -14 the next is 15, positive again. A chunkersize of 0 makes the number
// negative at each step without marking a clean-up (13 gives -14), and a threshold of 0 or below
// turns clean-ups off (2 gives 3 with threshold -3).
TEST_F(previous, generations_advance_and_every_threshold_one_is_a_clean_up)
{
    struct {
        int64_t chunkersize;
        int32_t threshold, before, after;
        bool cleanup;
    } cases[] = {
        {1 << 20, 14, 0, 1, false},
        {1 << 20, 14, 12, 13, false},
        {1 << 20, 14, 13, -14, true},
        {1 << 20, 14, -13, -14, true},
        {1 << 20, 14, -14, 15, false},
        {0, 14, 0, -1, false},
        {0, 14, -1, -2, false},
        {0, 14, 13, -14, false},
        {1 << 20, 0, 13, 14, false},
        {1 << 20, -3, 2, 3, false},
        // a threshold of 1: every incremental is a clean-up
        {1 << 20, 1, 0, -1, true},
        {1 << 20, 1, -1, -2, true},
        {1 << 20, 1, 5, -6, true},
    };
    flags.backup_level = 2;
    for (const auto &c : cases) {
        flags.chunkersize = c.chunkersize;
        flags.threshold_generation = c.threshold;
        // A new record for each case, because the call writes its results into the record and a
        // clean-up mark left by one row could hide a wrong answer in the next.
        savesetinfo *a = add("s2", "/data", "s1");
        a->generation = c.before;
        EXPECT_EQ(ctx->init_prvs_backup_meta("/data", "s2"), ustring("s1"));
        EXPECT_EQ(a->level, 2);
        EXPECT_EQ(a->generation, c.after) << c.chunkersize << " " << c.threshold << " " << c.before;
        EXPECT_EQ(a->cleanup, c.cleanup) << c.before;
        EXPECT_EQ(ctx->uses_multiple_containers("s2"), c.chunkersize != 0 && !c.cleanup);
        // A clean-up generation writes every entry into its one container: nothing is left to a
        // container copied forward.
        EXPECT_EQ(ctx->asset_rollover("s2"), c.chunkersize != 0 && !c.cleanup) << c.before;
    }
    EXPECT_TRUE(out.has("Last successful backup for the asset '/data' : 's1'"));
}

// A catalogue document with one emd entry per stream type name.
fileref catalogue(std::initializer_list<const char *> types)
{
    // Entries are numbered from 0 in the order of the arguments: {"raw", "QMSF"} gives c0.ss of
    // type raw for /d0 and c1.ss of type QMSF for /d1. The type is what the raw-format tests vary.
    std::string xml = "<zqr_files version=\"1\">";
    int i = 0;
    for (const char *t : types) {
        xml += "<emd id=\"" + std::to_string(i) + "\" type=\"" + t + "\" zqrfile=\"c" + std::to_string(i) +
               ".ss\" peldfullpath=\"/d" + std::to_string(i) + "\"/>";
        i++;
    }
    xml += "</zqr_files>";
    fileref f;
    // The text is a local string that ends with this function, so the returned reference must not
    // point into it.
    f.create_filemem_copy(xml.data(), (uint32_t)xml.size());
    return f;
}

// The answer has two parts: whether the backup has raw files, and through the pointer whether that
// is known at all. An unreadable catalogue leaves it unknown, so a later load can still settle it;
// after a readable one the first answer stands.
TEST_F(previous, raw_format_is_recorded_once_per_backup)
{
    bool known = true;
    ctx->load_zqr_files(7, fileref());
    EXPECT_FALSE(ctx->has_raw_files(7, &known));
    EXPECT_FALSE(known); // a catalogue that cannot be read is tried again later
    // Two raw and two QMSF entries alternate, so a warning given for each change of type, or each
    // entry, would show up as a count above 1.
    ctx->load_zqr_files(7, catalogue({"raw", "QMSF", "raw", "QMSF"}));
    EXPECT_TRUE(ctx->has_raw_files(7, &known));
    EXPECT_TRUE(known);
    EXPECT_EQ(
        out.count("Backup has mix of raw and QMSF format files. This may affect calculation of container "
                  "offsets."),
        1);
    // This catalogue has no raw entry, yet the answer for backup 7 stays true: the second load
    // does not replace the record. The null pointer shows that a caller may leave out the "known"
    // part.
    ctx->load_zqr_files(7, catalogue({"QMSF"}));
    EXPECT_TRUE(ctx->has_raw_files(7, nullptr));
    // Neither QMSF nor tar counts as raw, so backup 8 is known to have no raw files, unlike backup
    // 7 after its failed load, which was merely unknown.
    ctx->load_zqr_files(8, catalogue({"QMSF", "tar"}));
    EXPECT_FALSE(ctx->has_raw_files(8, &known));
    EXPECT_TRUE(known);
}

class copyforward : public zqrtest::stream_appliance
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    kptest::outputlines out;
    fbbtest::busrecorder bus;
    libappcommon::JobStatus job;
    kptest::tempdir local;
    zqr_target_mgr *mgr = nullptr;
    context *ctx = nullptr;
    savesetinfo *a = nullptr;

    void SetUp() override
    {
        RunStage::reset();
        ASSERT_NO_FATAL_FAILURE(stream_appliance::SetUp());
        mgr = fbbtest::openmanager(params, host());
        ASSERT_TRUE(mgr->make_dir("/prev"));
        ASSERT_TRUE(mgr->make_dir("/now"));
        flags.zqr_storageunit = "su";
        flags.backup_level = 1;
        ctx = new context(&flags);
        ctx->zqconn = mgr;
        job.bus = bus.handle;
        ctx->jobstatus = &job;
        a = new savesetinfo();
        a->assetname = "/data";
        a->backuptime = "2026-12-18";
        a->prevbackupid = "111";
        a->level = 1;
        a->datafolder = "/now";
        ctx->add_asset("222", a);
        // The index is a file in the local temporary directory, not on the appliance. It must be
        // open for backup before container() can insert a row.
        a->fileindex = file_index_impl::create(local.file("m.rec").c_str(), 0);
        ASSERT_TRUE(a->fileindex->open_for_backup(false, 16, false, false));
    }
    // The context goes first because it still holds the manager in zqconn; the manager is closed
    // next, while the appliance it talks to is still there. The asset was handed to the context
    // and is not deleted here.
    void TearDown() override
    {
        delete ctx;
        fbbtest::closemanager(mgr);
        stream_appliance::TearDown();
        RunStage::reset();
    }
    // A container row of the previous backup (in /prev), or of this run (in /now).
    void container(const char *name, const std::string &content, const char *folder = "prev",
                   int generation = 1)
    {
        // The file path is relative to the appliance's root ("prev/111_1.ss") while the row keeps
        // the folder with a leading slash ("/prev"). The row's size comes from the same content,
        // so row and file agree.
        put_file(std::string(folder) + "/" + name, content);
        uint32_t id = 0;
        ASSERT_TRUE(a->fileindex->insert_container(
            name, (int64_t)content.size(), ustring((std::string("/") + folder).c_str()), generation, id));
    }
};

// The number after the id is kept and the id replaced: 111_1.ss becomes 222_1.ss. The third
// container is left out because this run writes its own number 3, already listed, and the cloned
// names are placed before it. A cloned container's row is changed to the new name and folder and
// keeps its size, 7 for "second!", while the row of 111_3.ss still points at /prev.
TEST_F(copyforward, all_but_the_newest_container_are_cloned_under_the_new_id)
{
    ASSERT_NO_FATAL_FAILURE(container("111_1.ss", "first"));
    ASSERT_NO_FATAL_FAILURE(container("111_2.ss", "second!"));
    ASSERT_NO_FATAL_FAILURE(container("111_3.ss", "third"));
    a->containernames = {"222_3.ss"};
    ASSERT_TRUE(ctx->fast_copy_previous_bkp(fbbtest::workfor("222").get()));
    EXPECT_EQ(read_file("now/222_1.ss"), "first");
    EXPECT_EQ(read_file("now/222_2.ss"), "second!");
    EXPECT_FALSE(std::filesystem::exists(where("now/222_3.ss")));
    EXPECT_EQ(a->containernames, (std::vector<ustring>{"222_1.ss", "222_2.ss", "222_3.ss"}));
    auto rows = a->fileindex->list_containers(1);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, ustring("222_1.ss"));
    EXPECT_EQ(rows[0].path, ustring("/now"));
    EXPECT_EQ(rows[1].size, ustring("7"));
    EXPECT_EQ(rows[2].name, ustring("111_3.ss"));
    EXPECT_EQ(rows[2].path, ustring("/prev"));
}

// Here the index already holds two rows of this run, in /now with generation 2, after the two of
// the previous backup. Skipping just the last row would not be enough: 222_3.ss must be recognised
// as the run's own too. Its content is its own name, 8 bytes, so an overwritten file or a changed
// row would be noticed.
TEST_F(copyforward, containers_the_run_rolled_over_from_are_its_own_and_not_copied)
{
    ASSERT_NO_FATAL_FAILURE(container("111_1.ss", "first"));
    ASSERT_NO_FATAL_FAILURE(container("111_2.ss", "second"));
    // This run filled its first container and rolled over into a second.
    for (const char *own : {"222_3.ss", "222_4.ss"}) {
        ASSERT_NO_FATAL_FAILURE(container(own, own, "now", 2));
    }
    a->containernames = {"222_3.ss", "222_4.ss"};
    ASSERT_TRUE(ctx->fast_copy_previous_bkp(fbbtest::workfor("222").get()));
    EXPECT_EQ(read_file("now/222_1.ss"), "first");
    EXPECT_EQ(read_file("now/222_2.ss"), "second");
    EXPECT_EQ(read_file("now/222_3.ss"), "222_3.ss");
    EXPECT_EQ(a->containernames, (std::vector<ustring>{"222_1.ss", "222_2.ss", "222_3.ss", "222_4.ss"}));
    auto rows = a->fileindex->list_containers(1);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].name, ustring("222_2.ss"));
    EXPECT_EQ(rows[1].path, ustring("/now"));
    EXPECT_EQ(rows[2].name, ustring("222_3.ss"));
    EXPECT_EQ(rows[2].size, ustring("8"));
    EXPECT_FALSE(out.has("Error occurred during fast copy of previous containers."));
}

// Having nothing to copy counts as success, so all three calls return true. The second container
// is added before the level is set to 0; with two rows at level 1, 222_1.ss would have been
// cloned, so its absence is due to the level.
TEST_F(copyforward, nothing_is_copied_for_one_container_a_full_backup_or_an_unknown_asset)
{
    ASSERT_NO_FATAL_FAILURE(container("111_1.ss", "only"));
    EXPECT_TRUE(ctx->fast_copy_previous_bkp(fbbtest::workfor("222").get()));
    EXPECT_FALSE(std::filesystem::exists(where("now/222_1.ss")));
    ASSERT_NO_FATAL_FAILURE(container("111_2.ss", "two"));
    a->level = 0;
    EXPECT_TRUE(ctx->fast_copy_previous_bkp(fbbtest::workfor("222").get()));
    EXPECT_TRUE(ctx->fast_copy_previous_bkp(fbbtest::workfor("nope").get()));
    EXPECT_FALSE(std::filesystem::exists(where("now/222_1.ss")));
}

// The bad container is the middle one of three: as the last row it would be left out of the copy
// and its clone not tried. The failure stops the work after 222_1.ss, and containernames lists
// just that one, so the record still matches what was cloned.
TEST_F(copyforward, a_failed_clone_fails_the_asset_with_its_coded_error)
{
    ASSERT_NO_FATAL_FAILURE(container("111_1.ss", "first"));
    uint32_t id = 0;
    // Inserted directly, since container() would also write the file. The row names a folder that
    // was not made, which is what lets the clone fail.
    ASSERT_TRUE(a->fileindex->insert_container("111_2.ss", 5, "/missing", 1, id));
    ASSERT_NO_FATAL_FAILURE(container("111_3.ss", "third"));
    EXPECT_FALSE(ctx->fast_copy_previous_bkp(fbbtest::workfor("222").get()));
    EXPECT_EQ(read_file("now/222_1.ss"), "first"); // the clone already made stays
    EXPECT_EQ(a->containernames, std::vector<ustring>{"222_1.ss"});
    EXPECT_TRUE(out.has("Error occurred during fast copy of previous containers. Error code:"));
    EXPECT_EQ(a->status, 0);
    EXPECT_STREQ(a->alert.errorCode, "ABF0001");
    ASSERT_EQ(a->alert.count, 4u);
    EXPECT_EQ(kptest::alertarg(a->alert, "assetName"), "/data");
    EXPECT_EQ(kptest::alertarg(a->alert, "hostName"), "");
    EXPECT_EQ(kptest::alertarg(a->alert, "backupTime"), "2026-12-18");
    // The alert's text is the bare sentence; the output line checked above goes on with an error
    // code.
    EXPECT_EQ(kptest::alertarg(a->alert, "errString"),
              "Error occurred during fast copy of previous containers.");
    ASSERT_EQ(bus.count(), 1u);
    EXPECT_EQ(bus.record(0)["status"], "STEP_FAILED");
}

} // namespace

namespace
{

// The backup an incremental builds on, asked of the local catalogue and the
// data target, and the removal of what a failed asset wrote.
class complete : public fbbtest::assetcontext
{
  protected:
    // Holds the local catalogue and the metadata files while they are being built, before they are
    // put on the data target.
    kptest::tempdir cat;
    // The catalogue path is set to a file of this test's own, so rows from other tests cannot be
    // found. The device path "su" given to the context's order record is the same one row() and
    // onappliance_rec() put into their jobs.
    void SetUp() override
    {
        assetcontext::SetUp();
        fwdb_set_local_catalog_path(cat.file("fwdb.rec"));
        ctx->orderrecord.attributes["BXR_DFA_SI_DEVICE_PATH"] = "su";
    }
    // A catalogue row of the asset for id.
    void row(const std::string &id, const std::string &asset = "/data")
    {
        // This makes the catalogue entry and nothing else. A test that wants a complete backup
        // also calls onappliance_rec() for the same id, and the gap between the two is what
        // several cases are about. The id has to be a decimal number, as it is converted to the
        // saveset id.
        FwdbJob job;
        job.attributes["BXR_DFA_SI_DEVICE_PATH"] = "su";
        job.savesetId = strtoull(id.c_str(), nullptr, 10);
        ASSERT_NO_THROW(fwdb_record_backup(asset, job, "base", 1, {"/su/x"}, "full", "FBB", "n"));
    }
    // The metadata file of id on the data target: a record database with
    // the backup's row and, when given, one container row.
    void onappliance_rec(const std::string &id, const std::string &container = "", int64_t size = 0)
    {
        // The database is built locally and then uploaded as plain bytes. An older file of the
        // same id is removed first, because tests rebuild one id in a loop and creating the tables
        // again would collide with those already there.
        std::string path = cat.file("rec-" + id);
        std::filesystem::remove(path);
        sqlite3 *db = nullptr;
        ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, false));
        ASSERT_NO_THROW(create_catalog_tables(db));
        FwdbJob job;
        job.attributes["BXR_DFA_SI_DEVICE_PATH"] = "su";
        job.savesetId = strtoull(id.c_str(), nullptr, 10);
        fwdb_transaction_record r;
        ASSERT_NO_THROW(build_backup_record("/data", job, "base", 1, {"/su/x"}, "full", "FBB", "n", &r));
        ASSERT_NO_THROW(insert_backup_record(db, &r));
        std::string rows =
            "CREATE TABLE tbl_containers (id INTEGER PRIMARY KEY, name TEXT, size TEXT, path TEXT, "
            "generation INTEGER);";
        // The containers table is made even without a container. The size written is the caller's
        // claim and is not taken from a file, so a test can make row and stored container
        // disagree.
        if (!container.empty())
            rows += "INSERT INTO tbl_containers VALUES (1, '" + container + "', '" + std::to_string(size) +
                    "', '" + folder("data_ss", id) + "', 0);";
        ASSERT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // The database is closed before its file is read, so that the uploaded bytes are the
        // finished file.
        close_sqlite_database(&db);
        std::ifstream in(path, std::ios::binary);
        put_file(remotemeta(id), std::string(std::istreambuf_iterator<char>(in), {}));
    }
};

// The highest catalogued id of /data is the one without a metadata file, so the search reports it
// and moves down to the next, newer. It gets there whether the given id is killed, newer or older,
// and warns when the given id is a different one. An empty id is answered with an empty one,
// without a search.
TEST_F(complete, the_newest_catalogued_backup_with_its_metadata_file_is_built_on)
{
    const std::string older = "17343936001", newer = "17343936002", nofile = "17343936003";
    const std::string killed = "17343936004"; // the driver's newest: its run never finished
    for (const std::string &id : {older, newer}) {
        ASSERT_NO_FATAL_FAILURE(row(id));
        ASSERT_NO_FATAL_FAILURE(onappliance_rec(id));
    }
    ASSERT_NO_FATAL_FAILURE(row(nofile));                  // catalogued, but its metadata file is gone
    ASSERT_NO_FATAL_FAILURE(row("17343936005", "/other")); // another asset's
    ASSERT_NO_FATAL_FAILURE(onappliance_rec(killed)); // even a whole metadata file is not a catalogue row
    struct {
        std::string given, want;
        bool warned;
    } cases[] = {{killed, newer, true}, {newer, newer, false}, {older, newer, true}, {"", "", false}};
    for (auto &c : cases) {
        kptest::outputlines lines;
        EXPECT_EQ(std::string(ctx->newest_complete_backup(*asset(), c.given.c_str(), S.c_str()).c_str()),
                  c.want)
            << c.given;
        EXPECT_EQ(lines.has("is not its newest complete backup; the incremental builds on '" + newer + "'."),
                  c.warned)
            << c.given;
        EXPECT_EQ(
            lines.has("The metadata file of backup '" + nofile + "' of '/data' is not on the data target"),
            !c.given.empty())
            << c.given;
    }
    // Through the level set-up: the killed backup's id is replaced.
    flags.backup_level = 1;
    asset()->prevbackupid = killed.c_str();
    EXPECT_EQ(std::string(ctx->init_prvs_backup_meta("/data", S.c_str()).c_str()), newer);
    EXPECT_EQ(std::string(asset()->prevbackupid.c_str()), newer);
    EXPECT_EQ(asset()->level, 1);
}

// The id given is the older one, so choosing newer in the undamaged case shows that the search
// does not simply keep what it was handed. Each damaged case has to fall back to older and name
// the reason once.
TEST_F(complete, a_damaged_newest_backup_is_passed_over_and_named)
{
    const std::string older = "17343936001", newer = "17343936002";
    const std::string container = newer + ".ss";
    const std::string data = folder("data_ss", newer).substr(1) + "/" + container;
    struct {
        const char *damage;
        std::string want, named; // named: the warning's reason, empty for none
    } cases[] = {
        {"none", newer, ""},
        {"container missing", older, "its container '/su/" + data + "' is missing"},
        {"container cut", older,
         "its container '/su/" + data + "' holds 3 bytes, not the 9 it was written with"},
        {"metadata cut", older, "is damaged: "},
    };
    ASSERT_NO_FATAL_FAILURE(row(older));
    ASSERT_NO_FATAL_FAILURE(onappliance_rec(older));
    ASSERT_NO_FATAL_FAILURE(row(newer));
    for (auto &c : cases) {
        // Both files of newer are rebuilt in each pass, so just one damage is present at a time.
        // "container" is 9 bytes long, matching the size in the row; cut to "con" it leaves the 3
        // bytes quoted in the warning.
        ASSERT_NO_FATAL_FAILURE(onappliance_rec(newer, container, 9));
        put_file(data, "container");
        std::string damage = c.damage;
        if (damage == "container missing") std::filesystem::remove(where(data));
        if (damage == "container cut") put_file(data, "con");
        if (damage == "metadata cut") std::filesystem::resize_file(where(remotemeta(newer)), 1024);
        kptest::outputlines lines;
        EXPECT_EQ(std::string(ctx->newest_complete_backup(*asset(), older.c_str(), S.c_str()).c_str()),
                  c.want)
            << damage;
        EXPECT_EQ(lines.count("Backup '" + newer + "' of '/data' is damaged ("), c.named.empty() ? 0 : 1)
            << damage;
        if (!c.named.empty()) {
            EXPECT_TRUE(lines.has(c.named)) << damage << "\n" << lines.text();
        }
    }
}

// The metadata files the catalogue's damage check reads, by their stored path.
std::vector<std::string> damagechecks;
std::string (*realdamage)(FwdbDataTarget &, const std::string &, int64_t, const std::string &) = nullptr;
// Notes the path and passes the call on unchanged, so the verdict is still the real one. The hook
// is a plain function pointer and cannot carry state, which is why the list and the real function
// are kept outside it.
std::string counteddamage(FwdbDataTarget &t, const std::string &rec, int64_t ssid, const std::string &fetched)
{
    damagechecks.push_back(rec);
    return realdamage(t, rec, ssid, fetched);
}

// A backup whose stored path equals prevcheckedrec is not checked a second time. Handed newer, the
// list of checks stays empty; handed older, newer is still checked, as the note covers one file
// and not the asset. When newer is cut, the search falls to older and accepts it on the note
// alone, so newer is the one entry in the list.
TEST_F(complete, the_look_ups_check_of_the_parent_stands_and_every_other_backup_is_checked_and_named)
{
    const std::string older = "17343936001", newer = "17343936002";
    const std::string storedolder = "/su/" + remotemeta(older), storednewer = "/su/" + remotemeta(newer);
    ASSERT_NE(get_fbb_agent_hooks(), nullptr);
    const fbb_agent_hooks saved = *get_fbb_agent_hooks();
    fbb_agent_hooks counting = saved;
    // Has to be set before the counting hook is installed, since counteddamage calls through it.
    realdamage = saved.backup_damage;
    ASSERT_NE(realdamage, nullptr);
    counting.backup_damage = counteddamage;
    set_fbb_agent_hooks(&counting);
    struct {
        const char *step;
        std::string handed;  // what the look-up checked in this run; empty: none
        bool cut, ownedcopy; // newer's metadata file cut; a cached copy of it that differs
        std::string want;
        std::vector<std::string> checked;
        bool named; // newer named as not built on
    } cases[] = {
        {"handed the parent", storednewer, false, false, newer, {}, false},
        {"handed nothing", "", false, false, newer, {storednewer}, false},
        {"handed another file", storedolder, false, false, newer, {storednewer}, false},
        {"the newest cut, the look-up's parent the older", storedolder, true, false, older, {storednewer}, true},
        // Not the copy this host wrote: that road is taken as before, and the
        // older one, not handed here, is checked before it is built on.
        {"a cached copy that differs", storednewer, false, true, older, {storednewer, storedolder}, true},
    };
    ASSERT_NO_FATAL_FAILURE(row(older));
    ASSERT_NO_FATAL_FAILURE(onappliance_rec(older));
    ASSERT_NO_FATAL_FAILURE(row(newer));
    for (auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(onappliance_rec(newer));
        if (c.cut) std::filesystem::resize_file(where(remotemeta(newer)), 1024);
        // A cached copy left by an earlier pass would change the outcome, so it is cleared each
        // time and written again just for the case that needs a differing one.
        std::filesystem::remove(cachefile(newer));
        if (c.ownedcopy) {
            std::filesystem::create_directories(std::filesystem::path(cachefile(newer)).parent_path());
            std::ofstream(cachefile(newer)) << "not the stored file";
        }
        asset()->prevcheckedrec = c.handed.c_str();
        // Cleared right before the look-up, so that the comparison below covers this call alone,
        // including the order: newer first, then older.
        damagechecks.clear();
        kptest::outputlines lines;
        EXPECT_EQ(std::string(ctx->newest_complete_backup(*asset(), newer.c_str(), S.c_str()).c_str()), c.want)
            << c.step;
        EXPECT_EQ(damagechecks, c.checked) << c.step;
        EXPECT_EQ(lines.count("Backup '" + newer + "' of '/data' is damaged ("), c.named ? 1 : 0) << c.step;
    }
    std::filesystem::remove(cachefile(newer));
    asset()->prevcheckedrec = ustring();
    set_fbb_agent_hooks(&saved);
}

// What counts as proof of a backup depends on the catalogue mode. With the attribute absent the
// catalogue decides, and a metadata file alone is not enough; with "None" or "Remote" the metadata
// file is sufficient. Without proof the result is empty and the level drops to 0.
TEST_F(complete, without_a_complete_backup_the_incremental_becomes_a_full_one)
{
    struct {
        const char *mode; // "DFA_SI_CATALOG"
        bool catalogued, recfile;
        bool built;
    } cases[] = {
        {"", false, true, false},      // the catalogue exists and knows no backup of the asset
        {"None", false, true, true},   // no catalogue kept: the metadata file is the sign
        {"None", false, false, false}, // nor that
        {"Remote", false, true, true},
    };
    const std::string given = "17343936007";
    for (auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(row("17343936009", "/other")); // the catalogue exists
        if (*c.mode)
            ctx->orderrecord.attributes["DFA_SI_CATALOG"] = c.mode;
        else
            ctx->orderrecord.attributes.erase("DFA_SI_CATALOG");
        // The file is removed first, so that recfile alone decides whether it is there and nothing
        // stays from the pass before.
        std::filesystem::remove(where(remotemeta(given)));
        if (c.recfile) {
            ASSERT_NO_FATAL_FAILURE(onappliance_rec(given));
        }
        // Level and previous id are set again for each case because the call changes them in the
        // flags' or the asset's name: a pass that builds on a backup leaves the asset at level 1.
        flags.backup_level = 1;
        asset()->prevbackupid = given.c_str();
        asset()->level = 0;
        kptest::outputlines lines;
        ustring r = ctx->init_prvs_backup_meta("/data", S.c_str());
        EXPECT_EQ(std::string(r.c_str()), c.built ? given : std::string()) << c.mode << c.recfile;
        EXPECT_EQ(asset()->level, c.built ? 1 : 0) << c.mode << c.recfile;
        EXPECT_EQ(lines.has("Last successful backup for '/data' not found. Setting level to full."),
                  !c.built);
    }
}

// Removal is tied to the asset's status and to the id in the file name. Both assets get the same
// kinds of files, so the good one shows that status matters, and two foreign names in the failed
// one's list show that being listed is not enough.
TEST_F(complete, a_failed_asset_loses_the_files_of_its_own_id_and_a_good_one_keeps_them)
{
    const std::string failed = S, good = "17344800002", other = "17343936001";
    savesetinfo *g = addasset(good, "/good");
    struct {
        savesetinfo *a;
        std::string id;
    } assets[] = {{asset(), failed}, {g, good}};
    for (auto &e : assets) {
        e.a->datafolder = folder("data_ss", e.id).c_str();
        e.a->metafilepath = ("/" + remotemeta(e.id)).c_str();
        // The second name is listed but its file is not put on the appliance. As the test expects
        // no "Unable to remove" line, a listed container that is not there must not be reported as
        // a failed removal.
        e.a->containernames = {(e.id + ".ss").c_str(), (e.id + "_2.ss").c_str()};
        put_file(folder("data_ss", e.id).substr(1) + "/" + e.id + ".ss", "container");
        put_file(remotemeta(e.id), "records");
    }
    // A name that is not of its own id is never removed, even if listed;
    // nor one its id is only the start of.
    for (const std::string &name : {other + ".ss", failed + "0.ss"}) {
        // The second of these names is the failed id followed by "0.ss". A comparison of the
        // leading characters alone would take it for the asset's own, so what follows the id has
        // to be looked at as well.
        asset()->containernames.push_back(name.c_str());
        put_file(folder("data_ss", failed).substr(1) + "/" + name, "someone else's");
    }
    std::filesystem::create_directories(ctx->metadata_cache_folder(*asset()).c_str());
    std::ofstream(cachefile(failed)) << "local copy";
    asset()->status = savesetinfo::FAILURE;
    g->status = savesetinfo::SUCCESS;
    kptest::outputlines lines;
    ctx->discard_failed_backups();
    EXPECT_FALSE(onappliance(folder("data_ss", failed).substr(1) + "/" + failed + ".ss"));
    EXPECT_FALSE(onappliance(remotemeta(failed)));
    EXPECT_FALSE(std::filesystem::exists(cachefile(failed)));
    EXPECT_TRUE(onappliance(folder("data_ss", failed).substr(1) + "/" + other + ".ss"));
    EXPECT_TRUE(onappliance(folder("data_ss", failed).substr(1) + "/" + failed + "0.ss"));
    EXPECT_TRUE(onappliance(folder("data_ss", good).substr(1) + "/" + good + ".ss"));
    EXPECT_TRUE(onappliance(remotemeta(good)));
    EXPECT_TRUE(lines.has("The files of the failed backup '" + failed +
                          "' of '/data' are removed from the data target."));
    EXPECT_FALSE(lines.has("Unable to remove"));
    // Once per asset.
    ctx->discard_failed_backups();
    EXPECT_EQ(lines.count("The files of the failed backup"), 1);
}

} // namespace
