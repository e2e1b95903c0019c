// Previous backup and container generations: the level and generation an
// asset gets (the clean-up generation every threshold-generation backups),
// the copy-forward of the previous backup's containers by clones on the
// appliance stand-in with its file-index rows, and the raw-format record of
// backup catalogues.
#include "bxr/fbb/context.h"
#include "bxr/fbb/savesetinfo.h"
#include "quillet/io/fileref.h"
#include "quillet/options/runstage.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/agent/backup/main/alertargs.h"
#include "tests/bxr/fbb/busrecorder.h"
#include "tests/bxr/fbb/contextfixture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"
#include "tests/bxr/fbb/appliancemanager.h"
#include "tests/zqrmgr/zqrio_fixture.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrfiles_xml.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace
{

class previous : public fbbtest::contexttest
{
  protected:
    savesetinfo *add(const char *id, const char *name, const char *prev)
    {
        savesetinfo *a = new savesetinfo();
        a->assetname = name;
        a->prevbackupid = prev;
        return ctx->add_asset(id, a);
    }
};

TEST_F(previous, level_0_reads_and_changes_nothing)
{
    savesetinfo *a = add("s2", "/data", "s1");
    a->generation = 5;
    EXPECT_EQ(ctx->init_prvs_backup_meta("/data", "s2"), ustring());
    EXPECT_EQ(a->level, 0);
    EXPECT_EQ(a->generation, 5);
}

TEST_F(previous, unknown_assets_get_no_previous_backup)
{
    flags.backup_level = 1;
    EXPECT_EQ(ctx->init_prvs_backup_meta("/", "nope"), ustring());
    EXPECT_EQ(out.count("not found"), 0);
    EXPECT_EQ(ctx->init_prvs_backup_meta("/data", "nope"), ustring());
    EXPECT_TRUE(out.has(
        "Asset '/data' not found in the original target list. Failed to get previous backup metadata. "
        "Asserting"));
    EXPECT_TRUE(out.has("Last successful backup for '/data' not found. Setting level to full."));
    EXPECT_EQ(ctx->asset("nope"), nullptr);
}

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

TEST_F(previous, generations_advance_and_every_threshold_one_is_a_clean_up)
{
    struct {
        int64_t chunkersize;
        int32_t threshold, before, after;
        bool cleanup;
    } cases[] = {
        {1 << 20, 14, 0, 1, false},    {1 << 20, 14, 12, 13, false},  {1 << 20, 14, 13, -14, true},
        {1 << 20, 14, -13, -14, true}, {1 << 20, 14, -14, 15, false}, {0, 14, 0, -1, false},
        {0, 14, -1, -2, false},        {0, 14, 13, -14, false},       {1 << 20, 0, 13, 14, false},
        {1 << 20, -3, 2, 3, false},
    };
    flags.backup_level = 2;
    for (const auto &c : cases) {
        flags.chunkersize = c.chunkersize;
        flags.threshold_generation = c.threshold;
        savesetinfo *a = add("s2", "/data", "s1");
        a->generation = c.before;
        EXPECT_EQ(ctx->init_prvs_backup_meta("/data", "s2"), ustring("s1"));
        EXPECT_EQ(a->level, 2);
        EXPECT_EQ(a->generation, c.after) << c.chunkersize << " " << c.threshold << " " << c.before;
        EXPECT_EQ(a->cleanup, c.cleanup) << c.before;
        EXPECT_EQ(ctx->uses_multiple_containers("s2"), c.chunkersize != 0 && !c.cleanup);
    }
    EXPECT_TRUE(out.has("Last successful backup for the asset '/data' : 's1'"));
}

// A catalogue document with one emd entry per stream type name.
fileref catalogue(std::initializer_list<const char *> types)
{
    std::string xml = "<zqr_files version=\"1\">";
    int i = 0;
    for (const char *t : types) {
        xml += "<emd id=\"" + std::to_string(i) + "\" type=\"" + t + "\" zqrfile=\"c" + std::to_string(i) +
               ".ss\" peldfullpath=\"/d" + std::to_string(i) + "\"/>";
        i++;
    }
    xml += "</zqr_files>";
    fileref f;
    f.create_filemem_copy(xml.data(), (uint32_t)xml.size());
    return f;
}

TEST_F(previous, raw_format_is_recorded_once_per_backup)
{
    bool known = true;
    ctx->load_zqr_files(7, fileref());
    EXPECT_FALSE(ctx->has_raw_files(7, &known));
    EXPECT_FALSE(known); // a catalogue that cannot be read is tried again later
    ctx->load_zqr_files(7, catalogue({"raw", "QMSF", "raw", "QMSF"}));
    EXPECT_TRUE(ctx->has_raw_files(7, &known));
    EXPECT_TRUE(known);
    EXPECT_EQ(
        out.count("Backup has mix of raw and QMSF format files. This may affect calculation of container "
                  "offsets."),
        1);
    ctx->load_zqr_files(7, catalogue({"QMSF"}));
    EXPECT_TRUE(ctx->has_raw_files(7, nullptr));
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
        stream_appliance::SetUp();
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
        a->fileindex = file_index_impl::create(local.file("m.rec").c_str(), 0);
        ASSERT_TRUE(a->fileindex->open_for_backup(false, 16, false, false));
    }
    void TearDown() override
    {
        delete ctx;
        fbbtest::closemanager(mgr);
        stream_appliance::TearDown();
        RunStage::reset();
    }
    void container(const char *name, const std::string &content)
    {
        put_file(std::string("prev/") + name, content);
        uint32_t id = 0;
        ASSERT_TRUE(a->fileindex->insert_container(name, (int64_t)content.size(), "/prev", 1, id));
    }
};

TEST_F(copyforward, all_but_the_newest_container_are_cloned_under_the_new_id)
{
    container("111_1.ss", "first");
    container("111_2.ss", "second!");
    container("111_3.ss", "third");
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

TEST_F(copyforward, nothing_is_copied_for_one_container_a_full_backup_or_an_unknown_asset)
{
    container("111_1.ss", "only");
    EXPECT_TRUE(ctx->fast_copy_previous_bkp(fbbtest::workfor("222").get()));
    EXPECT_FALSE(std::filesystem::exists(where("now/222_1.ss")));
    container("111_2.ss", "two");
    a->level = 0;
    EXPECT_TRUE(ctx->fast_copy_previous_bkp(fbbtest::workfor("222").get()));
    EXPECT_TRUE(ctx->fast_copy_previous_bkp(fbbtest::workfor("nope").get()));
    EXPECT_FALSE(std::filesystem::exists(where("now/222_1.ss")));
}

TEST_F(copyforward, a_failed_clone_fails_the_asset_with_its_coded_error)
{
    container("111_1.ss", "first");
    uint32_t id = 0;
    ASSERT_TRUE(a->fileindex->insert_container("111_2.ss", 5, "/missing", 1, id));
    container("111_3.ss", "third");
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
    EXPECT_EQ(kptest::alertarg(a->alert, "errString"),
              "Error occurred during fast copy of previous containers.");
    ASSERT_EQ(bus.count(), 1u);
    EXPECT_EQ(bus.record(0)["status"], "STEP_FAILED");
}

} // namespace
