// The catalogue record of a finished asset: its row in "fwdb.rec" read back
// with sqlite3 (files, level, technology, natural id, base path), the cases
// that write nothing, a failed insert, and the BMR details of a
// disaster-recovery asset built from its writers' files (one table of writer
// lists, the details checked with jq): an asset whose details cannot be
// built is not recorded as good.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "quillet/fbb/bmrwriter.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "tests/agent/backup/main/alertargs.h"
#include "tests/quillet/fbb/assetfixture.h"
#include "tests/quillet/fbb/busrecorder.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>

namespace
{

void write(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
}

class catalogue : public fbbtest::contexttest
{
  protected:
    kptest::tempdir dir;
    fbbtest::testclock clock;
    fbbtest::busrecorder bus;
    libappcommon::JobStatus job;
    std::string db;

    void SetUp() override
    {
        contexttest::SetUp();
        job.bus = bus.handle;
        ctx->jobstatus = &job;
        db = dir.path() + "/fwdb.rec";
        fwdb_set_local_catalog_path(db);
        ctx->orderrecord.attributes = {{"BXR_DFA_SI_DEVICE_PATH", "/su"}, {"BXR_DFA_SI_ZQ_HOST", "dt1"}};
        ctx->basepath = "client1";
        flags.fwdquoralinktmpdir = (dir.path() + "/").c_str(); // where the general error file goes
    }
    savesetinfo *add(const char *id, const char *name, int32_t status)
    {
        savesetinfo *a = new savesetinfo();
        a->assetname = name;
        a->savesetid = id;
        a->status = status;
        a->naturalid = "nid-1";
        a->metafolder = "/client1/meta";
        a->datafolder = "/client1/data";
        a->backupsize = 4096;
        return ctx->add_asset(id, a);
    }
    // The rows of the catalogue as sqlite3 prints them.
    std::string rows(const std::string &columns, const std::string &where = "")
    {
        struct stat st;
        if (stat(db.c_str(), &st) != 0) return "(no catalogue)";
        std::string sql = dir.path() + "/query.sql";
        write(sql,
              "SELECT " + columns + " FROM tbl_backups" + (where.empty() ? "" : " WHERE " + where) + ";\n");
        return kptest::command_output("sqlite3 -separator '|' '" + db + "' < '" + sql + "'");
    }
    // name:type of each entry of the files text, in order, each followed by a blank.
    std::string files(const std::string &where)
    {
        std::string sql = dir.path() + "/files.sql";
        write(sql,
              "SELECT json_extract(value, '$.file.name') || ':' || json_extract(value, '$.file.type') FROM "
              "tbl_backups, json_each(tbl_backups.files, '$.files') WHERE " +
                  where + ";\n");
        std::string out = kptest::command_output("sqlite3 '" + db + "' < '" + sql + "'");
        for (char &c : out)
            if (c == '\n') c = ' ';
        return out;
    }
    std::string laststatus() const
    {
        return bus.count() == 0 ? std::string() : bus.record(bus.count() - 1).at("status");
    }
};

TEST_F(catalogue, a_finished_asset_gets_its_row_with_its_files)
{
    savesetinfo *a = add("1700000000", "/home", savesetinfo::SUCCESS);
    a->containernames = {"1700000000_1.ss", "1700000000_2.ss"};
    a->level = 1;
    EXPECT_FALSE(ctx->record_backup_in_catalogue("1700000000"));
    EXPECT_EQ(
        rows("transactionID, savesetName, backupLevel, technology, sizeInBytes, devicePath, zqhostName, "
             "naturalId, basePath, mdataFile, jobId"),
        "1700000000|/home|incr|FBB|4096|/su|dt1|nid-1|client1||00000000-0000-0000-0000-000000000000\n");
    EXPECT_EQ(files("savesetName = '/home'"),
              "client1/1700000000:stub client1/meta/1700000000.rec:metadata "
              "client1/data/1700000000_1.ss:data client1/data/1700000000_2.ss:data ");
    EXPECT_EQ(laststatus(), "STEP_COMPLETED");
    EXPECT_TRUE(ctx->orderrecord.assetName.empty()); // cleared after the record
    EXPECT_EQ(a->status, savesetinfo::SUCCESS);

    // With a tag and no containers: the tag names the first file, two files only.
    ctx->orderrecord.attributes["BXR_DFA_SI_ZQTAG"] = "tag9";
    add("1700000100", "/var", savesetinfo::SUCCESS);
    EXPECT_FALSE(ctx->record_backup_in_catalogue("1700000100"));
    EXPECT_EQ(rows("backupLevel", "savesetName = '/var'"), "full\n");
    EXPECT_EQ(files("savesetName = '/var'"), "tag9/1700000100:stub client1/meta/1700000100.rec:metadata ");
}

TEST_F(catalogue, nothing_is_written_when_no_record_is_wanted_or_the_asset_failed)
{
    add("1700000000", "/home", savesetinfo::SUCCESS);
    ctx->orderrecord.attributes["DFA_SI_CATALOG"] = "None";
    EXPECT_FALSE(ctx->record_backup_in_catalogue("1700000000"));
    EXPECT_EQ(bus.count(), 0u);
    EXPECT_EQ(rows("*"), "(no catalogue)");

    ctx->orderrecord.attributes.erase("DFA_SI_CATALOG");
    EXPECT_FALSE(ctx->record_backup_in_catalogue("unknown"));
    add("1700000001", "/failed", savesetinfo::FAILURE);
    EXPECT_TRUE(ctx->record_backup_in_catalogue("1700000001"));
    EXPECT_EQ(laststatus(), "STEP_FAILED");
    EXPECT_EQ(rows("*"), "(no catalogue)");
}

TEST_F(catalogue, a_failed_insert_fails_the_asset_with_its_alert)
{
    savesetinfo *a = add("1700000000", "/home", savesetinfo::SUCCESS);
    fwdb_set_local_catalog_path(dir.path() + "/missing/folder/fwdb.rec");
    EXPECT_TRUE(ctx->record_backup_in_catalogue("1700000000"));
    EXPECT_EQ(a->status, 0);
    EXPECT_STREQ(a->alert.errorCode, "ABF0008");
    std::vector<std::string> names;
    for (auto &p : kptest::alertargs(a->alert))
        names.push_back(p.first);
    EXPECT_EQ(names, (std::vector<std::string>{"assetName", "cmpName", "errString"}));
    EXPECT_EQ(kptest::alertarg(a->alert, "assetName"), "/home");
    EXPECT_EQ(kptest::alertarg(a->alert, "cmpName"), "SQLITE");
    EXPECT_NE(kptest::alertarg(a->alert, "errString").find("Unable to open the local SQLite database"),
              std::string::npos);
    EXPECT_EQ(laststatus(), "STEP_FAILED");
}

TEST_F(catalogue, bmr_details_come_from_the_writers_files)
{
    std::string host = dir.path() + "/host.json", vols = dir.path() + "/vols.json";
    write(host, "{\"systemManufacturer\": \"Acme\", \"systemModel\": \"M1\", \"other\": 1}");
    write(vols, "{\"CriticalVolumesMapping\": [{\"volume\": \"/\", \"disk\": \"sda\"}]}");
    std::string garbled = dir.path() + "/garbled.json";
    write(garbled, "{not json");
    std::string folder = dir.path(); // opens, but cannot be read
    std::string missing = dir.path() + "/none.json";
    struct row {
        const char *what;
        std::vector<std::pair<const char *, std::string>> writers;
        bool recorded;
        const char *ad; // fileSystemCopyAttrs as jq prints it
        int alerts;     // ABF0027 lines written
    } rows_[] = {
        {"both present", {{"HostInfo", host}, {"CriticalVolumesMapping", vols}}, true, "none", 0},
        {"NTDS", {{"HostInfo", host}, {"CriticalVolumesMapping", vols}, {"NTDS", missing}}, true, "true", 0},
        {"ADAM name",
         {{"ADAM (inst1)", missing}, {"HostInfo", host}, {"CriticalVolumesMapping", vols}},
         true,
         "true",
         0},
        {"host file unreadable", {{"HostInfo", folder}, {"CriticalVolumesMapping", vols}}, false, "", 1},
        {"volumes file missing", {{"HostInfo", host}, {"CriticalVolumesMapping", missing}}, false, "", 1},
        {"no HostInfo writer", {{"CriticalVolumesMapping", vols}}, false, "", 1},
        {"host file not JSON", {{"HostInfo", garbled}, {"CriticalVolumesMapping", vols}}, false, "", 0},
        {"no writers", {}, false, "", 0},
    };
    int n = 0;
    for (const row &r : rows_) {
        std::string id = std::to_string(1700000000 + n++);
        remove(dir.file(ERROR_ALERT_FILE_NAME).c_str());
        savesetinfo *a = add(id.c_str(), "DISASTER_RECOVERY:\\", savesetinfo::SUCCESS);
        a->assettype = n % 2 ? "BMR" : "SSR";
        for (auto &w : r.writers)
            a->writers.emplace_back(w.first, w.second.c_str());
        bool failed = ctx->record_backup_in_catalogue(ustring(id.c_str()));
        EXPECT_EQ(failed, !r.recorded) << r.what;
        EXPECT_EQ(a->status, r.recorded ? 1 : 0) << r.what;
        EXPECT_EQ(laststatus(), r.recorded ? "STEP_COMPLETED" : "STEP_FAILED") << r.what;
        std::string alerts = kptest::slurp(dir.file(ERROR_ALERT_FILE_NAME).c_str());
        size_t count = 0;
        for (size_t at = 0; (at = alerts.find("\"ABF0027\"", at)) != std::string::npos; at++)
            count++;
        EXPECT_EQ(count, (size_t)r.alerts) << r.what << alerts;
        std::string md = rows("mdataFile", "transactionID = " + id);
        if (!r.recorded) {
            EXPECT_TRUE(md.empty() || md == "(no catalogue)") << r.what << md;
            continue;
        }
        std::string file = dir.path() + "/md.json";
        write(file, md);
        EXPECT_EQ(kptest::command_output(
                      "jq -r '.subType, .systemManufacturer, .systemModel, .backupAssetDetails[0].disk, "
                      "(.fileSystemCopyAttrs.includesActiveDirectoryData // \"none\")' '" +
                      file + "'"),
                  std::string(a->assettype.c_str()) + "\nAcme\nM1\nsda\n" + r.ad + "\n")
            << r.what;
    }
    // An ordinary asset recorded afterwards carries no BMR details.
    add("1800000000", "/plain", savesetinfo::SUCCESS);
    EXPECT_FALSE(ctx->record_backup_in_catalogue("1800000000"));
    EXPECT_EQ(rows("mdataFile", "transactionID = 1800000000"), "\n");
}

// The catalogue on the appliance stand-in, under the run's storage unit.
class appliancecatalogue : public fbbtest::assetcontext
{
  protected:
    std::string local;
    void SetUp() override
    {
        assetcontext::SetUp();
        local = dir.file("fwdb.rec").c_str();
        fwdb_set_local_catalog_path(local);
        ctx->orderrecord.attributes = {{"BXR_DFA_SI_DEVICE_PATH", "/su"}, {"BXR_DFA_SI_ZQTAG", "tag1"}};
        ctx->basepath = "client1";
        asset()->status = savesetinfo::SUCCESS;
        asset()->metafolder = "/cid/meta";
    }
    std::string names(const std::string &db)
    {
        return kptest::command_output("sqlite3 '" + db + "' 'SELECT savesetName FROM tbl_backups;'");
    }
};

TEST_F(appliancecatalogue, the_row_goes_to_the_catalogue_on_the_data_target_as_asked)
{
    const std::string remote = where("tag1/fwdb.rec");
    // kelsave names the run's unit with its slash ("/su"), as its device path.
    struct row {
        const char *mode; // null: no attribute
        const char *unit;
        const char *local, *remote;
    } rows[] = {{"Remote", "su", "", "/data\n"},
                {nullptr, "su", "/data\n", "/data\n/data\n"},
                {nullptr, "/su", "/data\n/data\n", "/data\n/data\n/data\n"}};
    for (const row &r : rows) {
        flags.zqr_storageunit = r.unit;
        if (r.mode != nullptr)
            ctx->orderrecord.attributes["DFA_SI_CATALOG"] = r.mode;
        else
            ctx->orderrecord.attributes.erase("DFA_SI_CATALOG");
        EXPECT_FALSE(ctx->record_backup_in_catalogue(S.c_str())) << r.mode;
        EXPECT_EQ(std::filesystem::exists(local) ? names(local) : "", r.local) << r.mode;
        ASSERT_TRUE(onappliance("tag1/fwdb.rec")) << r.mode;
        EXPECT_EQ(names(remote), r.remote) << r.mode;
        EXPECT_FALSE(onappliance("tag1/fwdb.rec.lck")) << r.mode;
        EXPECT_FALSE(onappliance("tag1/tempfwdb.rec")) << r.mode;
    }
}

} // namespace
