// The choice of technology for a session, over a fixture mount table and a
// control device that exists or not: without the write-tracking driver every
// asset is file-based; with it, supported file systems go block-based unless
// any asset of the session is unsupported or has filters; the checks that
// make an asset invalid and the sessions that are refused with their alert
// in the general error file, on a Linux HA cluster faked by systemctl and
// cibadmin scripts first on PATH.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/main/InvalidJson.h"
#include "agent/backup/main/WorkOrderReader.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "agentbase/json/JSONNode.h"
#include "liblocal/kp_mount.h"
#include "quillet/base/errfailure.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/techselector.h"
#include "tests/support/filetext.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using techmap = std::map<int, std::list<std::string>>;

// A Pacemaker cluster of one online node, n1, whose cloned file systems are
// mounted on the folders given to filesystems(); below root lies a rhel
// host started by systemd.
class fakecluster
{
  public:
    explicit fakecluster(const std::string &dir) : root_(dir + "/root"), bin_(dir + "/bin")
    {
        // Each mkdir makes one level only, so a parent must stand before its children in this
        // list.
        for (const std::string &d : {dir, root_, root_ + "/etc", root_ + "/proc", root_ + "/proc/1", bin_})
            mkdir(d.c_str(), 0755);
        std::ofstream(root_ + "/etc/os-release") << "ID=\"rhel\"\n";
        std::ofstream(root_ + "/proc/1/comm") << "systemd\n";
        // The script prints active whatever arguments it is called with.
        script("systemctl", "echo active\n");
        // The third argument, the XPath query, picks the answer, and $d is the script's own
        // folder. A query that differs by one character from these patterns ends in exit 6 with no
        // output, so a changed query in the agent needs its pattern changed here too.
        script("cibadmin", "case \"$3\" in\n"
                           "\"//configuration//nodes\") cat \"$d/nodes.xml\";;\n"
                           "\"//status//node_state[@uname='n1']\") cat \"$d/node.xml\";;\n"
                           "\"//configuration/resources/clone//primitive[@type='Filesystem']\") cat "
                           "\"$d/clone.xml\";;\n"
                           "\"//status/node_state\") cat \"$d/status.xml\";;\n"
                           "*) exit 6;;\n"
                           "esac\n");
        // The node list and the state of n1 stay fixed for the life of the object; clone.xml and
        // status.xml are the two answers that filesystems() rewrites.
        std::ofstream(bin_ + "/nodes.xml") << "<nodes><node id=\"1\" uname=\"n1\"/></nodes>\n";
        std::ofstream(bin_ + "/node.xml") << state("") << "\n";
        // Writes both files with no resources, so that cat finds them even if a test sets no file
        // systems.
        filesystems({});
        // A std::string must not be built from a null pointer, so an unset PATH is kept as empty
        // text.
        oldpath_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
        // The folder goes in front so that its scripts win over installed programs of the same
        // name. The old PATH has to stay behind it, since the scripts themselves call dirname and
        // cat.
        setenv("PATH", (bin_ + ":" + oldpath_).c_str(), 1);
        libappcommon::set_linux_cluster_root(root_);
    }
    // PATH and the cluster root belong to the whole process. An object local to a test body is
    // destroyed before the fixture's TearDown runs.
    ~fakecluster()
    {
        setenv("PATH", oldpath_.c_str(), 1);
        libappcommon::set_linux_cluster_root("");
    }
    // Replaces the whole set of cloned file systems, with nothing added to the earlier ones. Each
    // folder gets an id in the sorted order of the set, and that id ties the configured primitive
    // to its started resource: for {a, c}, fs0 is mounted on a and fs1 on c. The scripts read the
    // files at each call, so the change shows at the next query.
    void filesystems(const std::set<std::string> &dirs)
    {
        std::string clone = "<xpath-query>", started;
        int i = 0;
        for (const std::string &d : dirs) {
            std::string id = "fs" + std::to_string(i++);
            clone +=
                "<primitive id=\"" + id +
                "\" class=\"ocf\" provider=\"heartbeat\" type=\"Filesystem\"><instance_attributes id=\"" +
                id + "-ia\"><nvpair id=\"a\" name=\"device\" value=\"/dev/vg/" + id +
                "\"/><nvpair id=\"b\" name=\"directory\" value=\"" + d +
                "\"/><nvpair id=\"c\" name=\"fstype\" value=\"xfs\"/></instance_attributes></primitive>";
            // A start operation with rc-code 0 is how Pacemaker records a resource as started on
            // the node; without it the file system would be configured but not running.
            started += "<lrm_resource id=\"" + id + "\" type=\"Filesystem\"><lrm_rsc_op id=\"" + id +
                       "_last_0\" operation_key=\"" + id +
                       "_start_0\" operation=\"start\" rc-code=\"0\" op-status=\"0\"/></lrm_resource>";
        }
        std::ofstream(bin_ + "/clone.xml") << clone << "</xpath-query>\n";
        std::ofstream(bin_ + "/status.xml") << "<xpath-query>" << state(started) << "</xpath-query>\n";
    }

  private:
    // One online member node holding the given resources. With empty text it is a node that runs
    // nothing, as in node.xml; status.xml wraps the same element in an xpath-query root.
    static std::string state(const std::string &resources)
    {
        return "<node_state id=\"1\" uname=\"n1\" crmd=\"online\" join=\"member\"><lrm "
               "id=\"1\"><lrm_resources>" +
               resources + "</lrm_resources></lrm></node_state>";
    }
    void script(const std::string &name, const std::string &body)
    {
        std::string path = bin_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before it is made executable. Without the execute bit the PATH search would pass it
        // over.
        std::ofstream(path) << "#!/bin/sh\nd=$(dirname \"$0\")\n" << body;
        chmod(path.c_str(), 0755);
    }
    std::string root_, bin_, oldpath_;
};

// A host with folders a, b and c, each mounted as the table says, and the
// driver's control device present or not.
class techselector : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    // These are built from dir, so dir must be declared before them. They are only paths until
    // host() creates the folders.
    std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");

    // Call this before run(). It points the mount table, the control device, the error file folder
    // and the cluster root at the temporary directory, and TearDown sets all but the control
    // device back.
    void host(bool driver, const std::vector<std::string> &mounts)
    {
        for (const std::string &f : {a, b, c})
            mkdir(f.c_str(), 0755);
        // Creates an empty fstab, so the mounts come from the mtab alone.
        std::ofstream(dir.file("fstab")).flush();
        std::ofstream mtab(dir.file("mtab"));
        for (const std::string &m : mounts)
            mtab << m << "\n";
        // Closing writes the buffered lines out before the table can be read.
        mtab.close();
        // The paths are kept in members so that the pointers placed in the mount settings stay
        // valid until TearDown has reset them.
        fstabPath = dir.file("fstab");
        mtabPath = dir.file("mtab");
        kp_mount_methods m = {};
        m.fstab_path = fstabPath.c_str();
        m.mtab_path = mtabPath.c_str();
        kp_mount_config(&m);
        donefstab();
        // An ordinary file stands in for the device. Without the driver the path is still set, but
        // nothing exists there.
        if (driver) std::ofstream(dir.file("control")).flush();
        set_bbb_control_device(dir.file("control").c_str());
        // The general error file is looked for in this folder, below the install directory set
        // next, so it must exist.
        mkdir(dir.file("tmp").c_str(), 0755);
        set_error_alert_install_dir(dir.path().c_str());
        // No cluster: the host's files are read below an empty folder.
        libappcommon::set_linux_cluster_root(dir.file("tmp"));
    }
    // Runs too when a test returns early, before host() was called; the resets then change nothing
    // that matters and records is empty.
    void TearDown() override
    {
        kp_mount_config(nullptr);
        donefstab();
        set_error_alert_install_dir(nullptr);
        libappcommon::set_linux_cluster_root("");
        // The fixture owns the records, so a test adds them with new and must not delete them.
        for (auto &r : records)
            delete r.second;
    }
    // The selection: empty, or the text of the errfailure that refused the session.
    std::string run(const std::vector<std::string> &names, int technology, techmap &map,
                    std::list<std::string> &invalid, TechSelectorHost h = {},
                    const BackupFilters &filters = BackupFilters())
    {
        bool clustered = false;
        TechSelector s(names, records, filters, technology, h);
        std::string refused;
        // Only errfailure becomes a returned text. A TechSelectException passes through to the
        // test, and lastClustered then keeps its earlier value.
        try {
            s.select(map, invalid, clustered);
        } catch (const errfailure &x) {
            // A refusal with an empty text must not look like an accepted session, which is
            // reported as an empty string.
            refused = *x.what() != 0 ? x.what() : "(refused without a text)";
        }
        lastClustered = clustered;
        return refused;
    }
    // Gives one mtab line, where the device comes before the folder: folder /t/a, device /dev/sdb1
    // and type ext4 become "/dev/sdb1 /t/a ext4 rw 0 0".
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
    // The parsed JSON lives until the end of the init_filters statement, so its value is valid
    // during that call.
    BackupFilters f;
    f.init_filters(libcpp::JSONNode(json).Value());
    return f;
}

} // namespace

TEST_F(techselector, without_the_driver_every_asset_goes_file_based)
{
    // The driver's answer is asked once per process.
    if (!kptest::in_fresh_process()) return;
    // Devices and types like those of a and b go block-based in the next test, where the control
    // device exists.
    host(false, {mount(a, "/dev/mapper/vg-a", "ext4"), mount(b, "/dev/mapper/vg-b", "xfs"),
                 mount(c, "/dev/mapper/vg-c", "ext4")});
    // A work order with three folder assets, global and asset filters: the
    // filters come to the selector, the assets all go file-based.
    std::string order = "{\"version\": \"1.0\", \"container\": [";
    // The comma goes before each entry but the first, which is recognised by its path; this works
    // because the three paths differ.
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
    // The current name is stored first, and the next asset is read only while one is left. With
    // three assets, read_asset() runs at index 1 and 2, and the loop ends at 3.
    for (w.begin_assets(); w.index < w.size;)
        if (names.push_back(w.assetName), ++w.index < w.size) w.read_asset();
    BackupFilters filters = filtersOf(R"([{"type": "EXCLUSION", "logical_operator": "OR", "conditions": [
      {"fieldName": "fileType", "operator": "IN", "values": ["*.tmp"]}]}])");
    libcpp::JSONNode own(R"([{"type": "INCLUSION", "logical_operator": "OR", "conditions": [
      {"fieldName": "filePath", "operator": "IN", "values": [")" +
                         b + R"(/keep"]}]}])");
    std::vector<filter> inc, exc;
    BackupFilters::read_filters(own.Value(), inc, exc);
    // The inclusion is filed under the path of b, so it belongs to that asset alone, while the
    // exclusion of *.tmp above is global.
    filters.inclusions.emplace(b, inc);
    techmap map;
    std::list<std::string> invalid;
    EXPECT_EQ(run(names, AUTO_TECHNOLOGY, map, invalid, {}, filters), "");
    EXPECT_EQ(map, (techmap{{FBB_TECHNOLOGY, {a, b, c}}}));
    EXPECT_TRUE(invalid.empty());

    // The version of another program is refused before any asset is looked at.
    std::ofstream(dir.file("order.json")) << "{\"version\": \"2.0\"}";
    EXPECT_THROW(WorkOrderReader(dir.file("order.json")), UnsupportedJsonVersion);
}

TEST_F(techselector,
       with_the_driver_supported_assets_go_block_based_unless_the_session_holds_an_unsupported_one)
{
    // The driver's answer is asked once per process.
    if (!kptest::in_fresh_process()) return;
    // The upper-case XFS shows that the type is matched whatever its case. The partition /dev/sdb1
    // makes c unsupported although it is ext4, and in the second row it takes a and b with it.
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
        EXPECT_EQ(run(r.names, AUTO_TECHNOLOGY, map, invalid, {}, r.filters), "");
        EXPECT_EQ(map, r.want);
    }
    // One asset with filters of its own goes file-based, the others block-based.
    BackupFilters own;
    libcpp::JSONNode list(R"({"elements": [{"path": ")" + a + R"(/x", "type": "directory", "action": "add",
      "excludeFolder": "false"}]})");
    own.add_include_list(a, list.Value());
    techmap map;
    std::list<std::string> invalid;
    EXPECT_EQ(run({a, b}, AUTO_TECHNOLOGY, map, invalid, {}, own), "");
    EXPECT_EQ(map, (techmap{{BBB_TECHNOLOGY, {b}}, {FBB_TECHNOLOGY, {a}}}));
}

TEST_F(techselector, unsupported_file_systems_and_disk_partitions_make_the_session_file_based)
{
    // The driver's answer is asked once per process.
    if (!kptest::in_fresh_process()) return;
    host(true, {mount(a, "/dev/mapper/vg-a", "btrfs"), mount(b, "/dev/hda2", "ext3"),
                mount(c, "/dev/vdb", "ext4")});
    // The first row proves that c alone qualifies, so the file-based result of the other two comes
    // from a and b. The lists keep the order of the request, as {c, b} shows.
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
        EXPECT_EQ(run(r.names, AUTO_TECHNOLOGY, map, invalid), "");
        EXPECT_EQ(map, r.want);
    }
}

TEST_F(techselector, file_based_sessions_need_no_mount_entry_and_block_based_only_is_refused)
{
    // The driver's answer is asked once per process.
    if (!kptest::in_fresh_process()) return;
    // The folder b exists but has no mount entry. An automatic selection makes such an asset
    // invalid, as the next test shows with b and a trailing slash.
    host(true, {mount(a, "/dev/mapper/vg-a", "ext4")});
    techmap map;
    std::list<std::string> invalid;
    EXPECT_EQ(run({a, b}, FBB_TECHNOLOGY, map, invalid), "");
    EXPECT_TRUE(invalid.empty());
    EXPECT_EQ(map, (techmap{{FBB_TECHNOLOGY, {a, b}}}));
    EXPECT_THROW(run({a}, BBB_TECHNOLOGY, map, invalid), TechSelectException);
    // Runs the refused selection again to read its text, because EXPECT_THROW does not hand the
    // exception over. That check above is also what fails if nothing is thrown.
    try {
        run({a}, BBB_TECHNOLOGY, map, invalid);
    } catch (const TechSelectException &e) {
        EXPECT_STREQ(e.what(), "Block based backup (BBB) is not supported as a technology selection.");
    }
    // The same map is used again on purpose: the result is {a, b} and not {a, b, a, b}, so a new
    // selection does not add to the old one.
    EXPECT_EQ(run({a, b}, FBB_TECHNOLOGY, map, invalid), "");
    EXPECT_EQ(map, (techmap{{FBB_TECHNOLOGY, {a, b}}}));
}

TEST_F(techselector, assets_that_fail_a_check_are_invalid_with_their_alerts)
{
    // The driver's answer is asked once per process.
    if (!kptest::in_fresh_process()) return;
    host(false, {mount(a, "/dev/mapper/vg-a", "ext4"), mount(b, "/dev/mapper/vg-b", "ext4")});
    // Only a has a record, and its exclusion alert is expected there. The alert for a path without
    // a record is taken from the savePathAlert hook.
    savesetinfo *rec = new savesetinfo;
    rec->assetname = a.c_str();
    records[ustring("1")] = rec;
    ErrorAlert pathAlert{};
    TechSelectorHost h;
    // One alert object serves every path, so the check at the end shows which code was written,
    // not for which path. The object must outlive the run, since the hook returns its address.
    h.savePathAlert = [&](const std::string &) { return &pathAlert; };
    BackupFilters filters = filtersOf(R"([{"type": "EXCLUSION", "logical_operator": "OR", "conditions": [
      {"fieldName": "filePath", "operator": "IN", "values": [")" +
                                      a + R"("]}]}])");
    techmap map;
    std::list<std::string> invalid;
    // a is excluded by the filters, b/ is not in the mount table as written, c is not there.
    EXPECT_EQ(run({a, b + "/", dir.file("missing"), b}, AUTO_TECHNOLOGY, map, invalid, h, filters), "");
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
    // The driver's answer is asked once per process.
    if (!kptest::in_fresh_process()) return;
    // The two spellings of the type are deliberate: a and b are accepted together below, so both
    // must count as shared volumes.
    host(false, {mount(a, "/dev/mapper/vg-a", "CSVFS"), mount(b, "/dev/mapper/vg-b", "csvfs"),
                 mount(c, "/dev/mapper/vg-c", "ext4")});
    // Must come after host(), because both set the cluster root and the last one set counts.
    fakecluster cluster(dir.file("cluster"));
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
        cluster.filesystems(r.clustered);
        // Removes the file of the row before, so that a valid row can expect no text and a refused
        // row cannot pass on an old alert.
        unlink(dir.file("tmp/yrmi_general_error.json").c_str());
        techmap map;
        std::list<std::string> invalid;
        std::string refused = run(r.names, AUTO_TECHNOLOGY, map, invalid);
        std::string file = kptest::filetext(dir.file("tmp/yrmi_general_error.json"));
        if (r.code == nullptr) {
            EXPECT_EQ(refused, "") << r.names[0];
            EXPECT_EQ(file, "");
            // For a valid session the flag follows the row: false for the disaster recovery names,
            // true for a and b on the cluster.
            EXPECT_EQ(lastClustered, !r.clustered.empty());
            continue;
        }
        ASSERT_NE(refused, "") << r.code;
        // Position 0 means that the refusal must begin with the row's text; more may follow it.
        EXPECT_EQ(refused.find(r.text), 0u) << refused;
        EXPECT_TRUE(map.empty());
        EXPECT_NE(file.find(std::string("\"errorCode\": \"") + r.code + "\""), std::string::npos) << file;
        if (strcmp(r.code, "ABF0003") == 0) {
            libcpp::JSONNode doc(file);
            // Jansson returns borrowed references here, so they are not released and are valid
            // only while doc lives.
            json_t *args = json_object_get(doc.Value(), "alertArguments");
            // Stops the test before index 1 is read. A missing array has size 0 and is caught here
            // too.
            ASSERT_EQ(json_array_size(args), 2u);
            EXPECT_STREQ(json_string_value(json_object_get(json_array_get(args, 1), "argumentName")),
                         "assetList");
            // The argument lists the rejected paths in the order of the request, joined by a comma
            // and a space.
            EXPECT_EQ(json_string_value(json_object_get(json_array_get(args, 1), "argumentValue")),
                      dir.file("x") + ", " + dir.file("y"));
        }
    }
}
