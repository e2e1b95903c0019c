// The choice of technology for a session, over a fixture mount table and a
// control device that exists or not: without the write-tracking driver every
// asset is file-based; with it, supported file systems go block-based unless
// any asset of the session is unsupported or has filters; the checks that
// make an asset invalid and the sessions that are refused with their alert
// in the general error file.
#include "agent/backup/main/InvalidJson.h"
#include "agent/backup/main/WorkOrderReader.h"
#include "agent/common/json/JSONNode.h"
#include "bxr/fbb/savesetinfo.h"
#include "bxr/fbb/techselector.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_mount.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using techmap = std::map<int, std::list<std::string>>;

// A host with folders a, b and c, each mounted as the table says, and the
// driver's control device present or not.
class techselector : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");

    void host(bool driver, const std::vector<std::string> &mounts)
    {
        for (const std::string &f : {a, b, c})
            mkdir(f.c_str(), 0755);
        std::ofstream(dir.file("fstab")).flush();
        std::ofstream mtab(dir.file("mtab"));
        for (const std::string &m : mounts)
            mtab << m << "\n";
        mtab.close();
        fstabPath = dir.file("fstab");
        mtabPath = dir.file("mtab");
        kp_mount_methods m = {};
        m.fstab_path = fstabPath.c_str();
        m.mtab_path = mtabPath.c_str();
        kp_mount_config(&m);
        donefstab();
        if (driver) std::ofstream(dir.file("control")).flush();
        set_bbb_control_device(dir.file("control").c_str());
        mkdir(dir.file("tmp").c_str(), 0755);
        set_error_alert_install_dir(dir.path().c_str());
    }
    void TearDown() override
    {
        kp_mount_config(nullptr);
        donefstab();
        set_error_alert_install_dir(nullptr);
        for (auto &r : records)
            delete r.second;
    }
    errinfo *run(const std::vector<std::string> &names, int technology, techmap &map,
                 std::list<std::string> &invalid, TechSelectorHost h = {},
                 const BackupFilters &filters = BackupFilters())
    {
        bool clustered = false;
        TechSelector s(names, records, filters, technology, h);
        errinfo *e = s.select(map, invalid, clustered);
        lastClustered = clustered;
        return e;
    }
    std::string mount(const std::string &folder, const char *device, const char *type)
    {
        return std::string(device) + " " + folder + " " + type + " rw 0 0";
    }

    std::map<ustring, savesetinfo *> records;
    std::string fstabPath, mtabPath;
    bool lastClustered = false;
};

BackupFilters filtersOf(const std::string &json)
{
    BackupFilters f;
    f.init_filters(libcpp::JSONNode(json).Value());
    return f;
}

} // namespace

TEST_F(techselector, without_the_driver_every_asset_goes_file_based)
{
    host(false, {mount(a, "/dev/mapper/vg-a", "ext4"), mount(b, "/dev/mapper/vg-b", "xfs"),
                 mount(c, "/dev/mapper/vg-c", "ext4")});
    // A work order with three folder assets, global and asset filters: the
    // filters come to the selector, the assets all go file-based.
    std::string order = "{\"version\": \"1.0\", \"container\": [";
    for (const std::string &f : {a, b, c})
        order += std::string(f == a ? "" : ", ") + "{\"containerName\": \"c\", \"assetName\": \"" + f +
                 "\", \"naturalId\": \"n\", \"ssid\": \"1\", \"taskId\": \"t\", \"sizeInBytes\": \"1\", "
                 "\"mountedOnPath\": \"/\", \"mountType\": \"ext4\", \"mountVersion\": \"1\", "
                 "\"createContainer\": "
                 "\"true\"}";
    order += "]}";
    std::ofstream(dir.file("order.json")) << order;
    WorkOrderReader w(dir.file("order.json"));
    std::vector<std::string> names;
    for (w.begin_assets(); w.index < w.size;)
        if (names.push_back(w.assetName), ++w.index < w.size) w.read_asset();
    BackupFilters filters = filtersOf(R"([{"type": "EXCLUSION", "logical_operator": "OR", "conditions": [
      {"fieldName": "fileType", "operator": "IN", "values": ["*.tmp"]}]}])");
    libcpp::JSONNode own(R"([{"type": "INCLUSION", "logical_operator": "OR", "conditions": [
      {"fieldName": "filePath", "operator": "IN", "values": [")" +
                         b + R"(/keep"]}]}])");
    std::vector<filter> inc, exc;
    BackupFilters::read_filters(own.Value(), inc, exc);
    filters.inclusions.emplace(b, inc);
    techmap map;
    std::list<std::string> invalid;
    EXPECT_EQ(run(names, AUTO_TECHNOLOGY, map, invalid, {}, filters), nullptr);
    EXPECT_EQ(map, (techmap{{FBB_TECHNOLOGY, {a, b, c}}}));
    EXPECT_TRUE(invalid.empty());

    // The version of another program is refused before any asset is looked at.
    std::ofstream(dir.file("order.json")) << "{\"version\": \"2.0\"}";
    EXPECT_THROW(WorkOrderReader(dir.file("order.json")), UnsupportedJsonVersion);
}

TEST_F(techselector,
       with_the_driver_supported_assets_go_block_based_unless_the_session_holds_an_unsupported_one)
{
    host(true, {mount(a, "/dev/mapper/vg-a", "ext4"), mount(b, "/dev/mapper/vg-b", "XFS"),
                mount(c, "/dev/sdb1", "ext4")});
    struct row {
        std::vector<std::string> names;
        BackupFilters filters;
        techmap want;
    } rows[] = {
        {{a, b}, BackupFilters(), {{BBB_TECHNOLOGY, {a, b}}}},
        {{a, b, c}, BackupFilters(), {{FBB_TECHNOLOGY, {a, b, c}}}},
    };
    for (row &r : rows) {
        techmap map;
        std::list<std::string> invalid;
        EXPECT_EQ(run(r.names, AUTO_TECHNOLOGY, map, invalid, {}, r.filters), nullptr);
        EXPECT_EQ(map, r.want);
    }
    // One asset with filters of its own goes file-based, the others block-based.
    BackupFilters own;
    libcpp::JSONNode list(R"({"elements": [{"path": ")" + a + R"(/x", "type": "directory", "action": "add",
      "excludeFolder": "false"}]})");
    own.add_include_list(a, list.Value());
    techmap map;
    std::list<std::string> invalid;
    EXPECT_EQ(run({a, b}, AUTO_TECHNOLOGY, map, invalid, {}, own), nullptr);
    EXPECT_EQ(map, (techmap{{BBB_TECHNOLOGY, {b}}, {FBB_TECHNOLOGY, {a}}}));
}

TEST_F(techselector, unsupported_file_systems_and_disk_partitions_make_the_session_file_based)
{
    host(true, {mount(a, "/dev/mapper/vg-a", "btrfs"), mount(b, "/dev/hda2", "ext3"),
                mount(c, "/dev/vdb", "ext4")});
    struct row {
        std::vector<std::string> names;
        techmap want;
    } rows[] = {
        {{c}, {{BBB_TECHNOLOGY, {c}}}},
        {{a, c}, {{FBB_TECHNOLOGY, {a, c}}}},
        {{c, b}, {{FBB_TECHNOLOGY, {c, b}}}},
    };
    for (const row &r : rows) {
        techmap map;
        std::list<std::string> invalid;
        EXPECT_EQ(run(r.names, AUTO_TECHNOLOGY, map, invalid), nullptr);
        EXPECT_EQ(map, r.want);
    }
}

TEST_F(techselector, file_based_sessions_need_no_mount_entry_and_block_based_only_is_refused)
{
    host(true, {mount(a, "/dev/mapper/vg-a", "ext4")});
    techmap map;
    std::list<std::string> invalid;
    EXPECT_EQ(run({a, b}, FBB_TECHNOLOGY, map, invalid), nullptr);
    EXPECT_TRUE(invalid.empty());
    EXPECT_EQ(map, (techmap{{FBB_TECHNOLOGY, {a, b}}}));
    EXPECT_THROW(run({a}, BBB_TECHNOLOGY, map, invalid), TechSelectException);
    try {
        run({a}, BBB_TECHNOLOGY, map, invalid);
    } catch (const TechSelectException &e) {
        EXPECT_STREQ(e.what(), "Block based backup (BBB) is not supported as a technology selection.");
    }
    EXPECT_EQ(run({a, b}, FBB_TECHNOLOGY, map, invalid), nullptr);
    EXPECT_EQ(map, (techmap{{FBB_TECHNOLOGY, {a, b}}}));
}

TEST_F(techselector, assets_that_fail_a_check_are_invalid_with_their_alerts)
{
    host(false, {mount(a, "/dev/mapper/vg-a", "ext4"), mount(b, "/dev/mapper/vg-b", "ext4")});
    savesetinfo *rec = new savesetinfo;
    rec->assetname = a.c_str();
    records[ustring("1")] = rec;
    ErrorAlert pathAlert{};
    TechSelectorHost h;
    h.savePathAlert = [&](const std::string &) { return &pathAlert; };
    BackupFilters filters = filtersOf(R"([{"type": "EXCLUSION", "logical_operator": "OR", "conditions": [
      {"fieldName": "filePath", "operator": "IN", "values": [")" +
                                      a + R"("]}]}])");
    techmap map;
    std::list<std::string> invalid;
    // a is excluded by the filters, b/ is not in the mount table as written, c is not there.
    EXPECT_EQ(run({a, b + "/", dir.file("missing"), b}, AUTO_TECHNOLOGY, map, invalid, h, filters), nullptr);
    EXPECT_EQ(invalid, (std::list<std::string>{a, b + "/", dir.file("missing")}));
    EXPECT_EQ(map, (techmap{{FBB_TECHNOLOGY, {b}}}));
    EXPECT_STREQ(rec->alert.errorCode, "ABF0025");
    EXPECT_STREQ(rec->alert.errorMessage,
                 "Skipping the backup for the asset because the asset has been excluded.");
    EXPECT_EQ(rec->excludedfolders, 1u);
    EXPECT_STREQ(pathAlert.errorCode, "ABF0004");
}

TEST_F(techselector, invalid_sessions_are_refused_with_their_alert_in_the_general_error_file)
{
    host(false, {mount(a, "/dev/mapper/vg-a", "CSVFS"), mount(b, "/dev/mapper/vg-b", "csvfs"),
                 mount(c, "/dev/mapper/vg-c", "ext4")});
    std::set<std::string> clusteredNames{a, b, c};
    TechSelectorHost h;
    h.clusterEnabled = [] { return true; };
    h.clusteredFilesystem = [&](const std::string &n) { return clusteredNames.count(n) > 0; };
    struct row {
        std::vector<std::string> names;
        std::set<std::string> clustered;
        const char *code; // null: valid
        const char *text;
    } rows[] = {
        {{"DISASTER_RECOVERY:\\", "disaster_recovery:\\"}, {}, nullptr, ""},
        {{"DISASTER_RECOVERY:\\", c},
         {},
         "ABF0025",
         "Unable to back up the DISASTER_RECOVERY:\\ asset with other assets in a single command."},
        {{a, b, c},
         {a, b, c},
         "ABF0002",
         "Unable to use a single command to backup the cluster shared volumes"},
        {{a, b}, {a, b}, nullptr, ""},
        {{a, c}, {a}, "ABF0028", "Unable to use a single command to backup clustered and non-clustered"},
        {{dir.file("x"), dir.file("y")},
         {},
         "ABF0003",
         "Unable to retrieve information about the assets. Valid asset list is empty."},
    };
    for (const row &r : rows) {
        clusteredNames = r.clustered;
        unlink(dir.file("tmp/yrmi_general_error.json").c_str());
        techmap map;
        std::list<std::string> invalid;
        errinfo *e = run(r.names, AUTO_TECHNOLOGY, map, invalid, h);
        std::string file = kptest::filetext(dir.file("tmp/yrmi_general_error.json"));
        if (r.code == nullptr) {
            EXPECT_EQ(e, nullptr) << r.names[0];
            EXPECT_EQ(file, "");
            EXPECT_EQ(lastClustered, !r.clustered.empty());
            continue;
        }
        ASSERT_NE(e, nullptr) << r.code;
        EXPECT_EQ(std::string(e->text).find(r.text), 0u) << e->text;
        err_free(e);
        EXPECT_TRUE(map.empty());
        EXPECT_NE(file.find(std::string("\"errorCode\": \"") + r.code + "\""), std::string::npos) << file;
        if (strcmp(r.code, "ABF0003") == 0) {
            libcpp::JSONNode doc(file);
            json_t *args = json_object_get(doc.Value(), "alertArguments");
            ASSERT_EQ(json_array_size(args), 2u);
            EXPECT_STREQ(json_string_value(json_object_get(json_array_get(args, 1), "argumentName")),
                         "assetList");
            EXPECT_EQ(json_string_value(json_object_get(json_array_get(args, 1), "argumentValue")),
                      dir.file("x") + ", " + dir.file("y"));
        }
    }
}
