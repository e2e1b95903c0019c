// The helpers around a run: the catalogue path and the maintenance marker in
// the product's install folders (laid over /opt for the case), the
// identifiers of a run, the record-cache paths, and the log details and
// self-service activity published on the agent bus, read by a pyzmq proxy on
// 127.0.0.1 and jq.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/main/AgentUtilities.h"
#include "bxr/lib/bxrdirs.h"
#include "quillet/base/errfailure.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

using namespace bustest;

namespace
{

TEST(AgentUtilities, the_maintenance_marker_stops_a_run_whatever_it_is)
{
    kptest::installroot opt;
    if (!opt.ok()) GTEST_SKIP() << opt.why();
    std::string folder = opt.folder("quenapps/agentsvc/tmp");
    struct {
        const char *what;
        std::function<void(const std::string &)> make;
        bool stops;
    } cases[] = {
        {"no marker", [](const std::string &) {}, false},
        {"an empty file", [](const std::string &p) { std::ofstream{p}; }, true},
        {"a file with text", [](const std::string &p) { std::ofstream{p} << "x"; }, true},
        {"a folder", [](const std::string &p) { std::filesystem::create_directory(p); }, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string marker = folder + "/3A10999E_DDFC_4A4B_A66C_DAFB1D4C3A7A";
        std::filesystem::remove_all(marker);
        c.make(marker);
        bool stopped = false;
        try {
            check_maintenance_mode();
        } catch (const errfailure &x) {
            stopped = true;
            EXPECT_EQ(x.info()->stx.msgnum, 3);
            EXPECT_STREQ(x.info()->text, "System is under maintenance mode, operation not allowed.\n");
        }
        EXPECT_EQ(stopped, c.stops);
    }
}

TEST(AgentUtilities, the_local_catalogue_lies_in_the_settings_folder_made_for_its_owner)
{
    kptest::installroot opt;
    if (!opt.ok()) GTEST_SKIP() << opt.why();
    opt.folder("quenapps/fileward");
    std::string path;
    ASSERT_NO_THROW(path = make_local_catalog_path());
    std::string settings = find_bxrsettingsdir();
    EXPECT_EQ(path, settings + "/fwdb.rec");
    struct stat st;
    ASSERT_EQ(stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    sqlite3 *db = nullptr;
    try {
        db = open_local_catalog(nullptr, false);
        ADD_FAILURE() << "a catalogue without a path";
    } catch (const errfailure &x) {
        EXPECT_EQ(x.info()->stx.msgnum, 187789);
        EXPECT_STREQ(x.info()->text, "local sqlite DB path under setting folder is empty.\n");
    }
    EXPECT_EQ(db, nullptr);
    ASSERT_NO_THROW(db = open_local_catalog(path.c_str(), false));
    ASSERT_NE(db, nullptr);
    close_sqlite_database(&db);
    std::string info = "kept";
    // No credential store here: nothing the user must act on, so nothing on the terminal
    // (the log file says it once), however often the bus is looked for.
    set_agent_bus_unconfigured(false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(read_self_service_agent_bus_info(info));
    EXPECT_FALSE(read_self_service_agent_bus_info(info));
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(info, "kept");
    EXPECT_TRUE(agent_bus_unconfigured());
    size_t notes = 0;
    for (size_t at = 0; (at = said.find("No credential store is configured", at)) != std::string::npos; at++)
        notes++;
    EXPECT_EQ(notes, 0u) << said;
    EXPECT_EQ(said.find("Unable to access keycoffer file"), std::string::npos) << said;
    set_agent_bus_unconfigured(false);
}

TEST(AgentUtilities, identifiers_and_record_paths_of_a_run)
{
    struct {
        const char *context, *file;
    } traces[] = {{"TRACE_ID:a1b2;JOB_ID:c3d4", "TRACE_ID_a1b2_JOB_ID_c3d4"},
                  {"TRACE_ID:a1b2;", "TRACE_ID_a1b2"},
                  {"plain", "plain"}};
    for (auto &t : traces) {
        std::string out;
        trace_id_for_file_names(out, t.context);
        EXPECT_EQ(out, t.file);
    }
    std::string context;
    make_trace_context("11111111-2222-3333-4444-555555555555", "", context);
    EXPECT_EQ(context.rfind("TRACE_ID:", 0), 0u);
    EXPECT_EQ(context.find(";JOB_ID:"), std::string::npos);
    make_trace_context("11111111-2222-3333-4444-555555555555", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
                       context);
    EXPECT_NE(context.find(";JOB_ID:"), std::string::npos);

    std::map<std::string, std::string> ids = {{"/kept", "old"}};
    assign_asset_task_ids({"/a", "/b", "/kept", "/c"}, ids);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids["/kept"], "old");
    std::set<std::string> distinct;
    for (auto &i : ids)
        distinct.insert(i.second);
    EXPECT_EQ(distinct.size(), 4u);
    std::string job;
    make_job_id(job);
    EXPECT_EQ(job.size(), 36u);
    // Ids made in the same second are ids of their own, and so are the task
    // ids of a second run's assets.
    std::set<std::string> jobs{job};
    for (int i = 0; i < 50; i++) {
        make_job_id(job);
        jobs.insert(job);
    }
    EXPECT_EQ(jobs.size(), 51u);
    std::map<std::string, std::string> again;
    assign_asset_task_ids({"/a", "/b", "/kept", "/c"}, again);
    for (auto &i : again)
        EXPECT_NE(i.second, ids[i.first]) << i.first;

    std::string folder, path;
    record_cache_folder(folder);
    EXPECT_EQ(folder, std::string(find_fwdquoralinktmpdir()) + "/cache01");
    record_file_path(path, "/data", "r1");
    std::string digest = kptest::command_output("printf %s /data | sha1sum | cut -d' ' -f1");
    digest.pop_back();
    EXPECT_EQ(path, folder + "/" + digest + "/r1.rec");
}

TEST(AgentUtilities, log_details_and_the_activity_of_a_self_service_task_reach_the_bus)
{
    EXPECT_FALSE(publish_log_details(nullptr, "/logs", "kelsave.log", {"t1"}, "s1"));
    kptest::tempdir dir;
    patient_publishers wait;
    pypeer proxy({"proxy", dir.path(), "2"});
    std::vector<std::string> ports = proxy.words();
    ASSERT_EQ(ports.size(), 3u);
    AgentBusHandle *h = nullptr;
    ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, local_config(ports[1]).c_str()));
    EXPECT_FALSE(publish_self_service_activity(h, "BACKUP", nullptr, {{"/a", "t1"}}, {}, "FULL", ""));
    EXPECT_FALSE(publish_self_service_activity(h, "BACKUP", "s1", {}, {}, "FULL", ""));
    ASSERT_TRUE(publish_log_details(h, "/logs", "kelsave.log", {"t1", "t2"}, "s1"));
    ASSERT_TRUE(
        publish_self_service_activity(h, "BACKUP", "s1", {{"/a", "t1"}}, {{"/a", "R01a"}}, "FULL", "/r"));
    EXPECT_EQ(proxy.message_line(), "0 Logdetails 2");
    EXPECT_EQ(proxy.message_line(), "1 Progress 2");
    auto jq = [&](const std::string &filter, const char *file) {
        return kptest::command_output("jq -r '" + filter + "' " + dir.path() + "/" + file);
    };
    EXPECT_EQ(jq(".logMsgContainer.logMsg[0] | [.agentName, .logPath, .logName, (.taskIds | join(\"+\")), "
                 ".sessionId, .IsTemporaryLog] | map(tostring) | join(\",\")",
                 "0"),
              "FWD,/logs,kelsave.log,t1+t2,s1,false\n");
    EXPECT_EQ(jq(".activityMsgContainer.activityMsg[0] | [.assetName, .taskId, .assetNaturalId, .status] | "
                 "join(\",\")",
                 "1"),
              "/a,t1,R01a,QUEUED\n");
    EXPECT_NO_THROW(agentbus_disconnect(h));
}

} // namespace
