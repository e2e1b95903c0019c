// The run identity of kelrecover: the job, task and trace identifiers settled
// from the command line and the request, the log file named after them inside
// the logs folder whatever the trace identifier holds, and the refusal of a
// request file that cannot be read.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RunIdentity.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "tests/support/filetext.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <ctype.h>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Two of the three assets share the name a1 under different tasks, t1 and t3, which tells whether
// the first or the last one wins. The trace context holds path steps and separators, so it would
// lead out of the logs folder if it entered a file name unchanged.
const char *const RequestText = R"({
  "version": "1.0", "recoveryLevel": "Flr", "assetSourcePath": "/src", "assetRecoveryPath": "/dst",
  "flrTimestamp": "1700000000", "traceContext": "../../up/x;y:",
  "container": [
    {"taskId": "t1", "naturalId": "n1", "ssid": "1", "size": "1", "assetName": "a1", "clientName": "c", "fileList": []},
    {"taskId": "t2", "naturalId": "n2", "ssid": "2", "size": "1", "assetName": "a2", "clientName": "c", "fileList": []},
    {"taskId": "t3", "naturalId": "n3", "ssid": "3", "size": "1", "assetName": "a1", "clientName": "c", "fileList": []}
  ],
  "agentBus": {"ipAddress": "127.0.0.1"}
})";

// An attribute that is not set reads as an empty text, because a std::string may not be built from
// a null pointer. The tests therefore cannot tell an unset attribute from an empty one.
std::string attr_of(const char *name)
{
    const char *v = get_recover_attr(name);
    return v != nullptr ? v : "";
}

// A folder that cannot be opened gives an empty set. The set also makes comparisons independent of
// the order in which readdir returns the entries.
std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

} // namespace

TEST(RunIdentity, TraceIdentifiersEnterFileNamesOnlyAsSafeBytes)
{
    // Letters, digits, dots, underscores and hyphens stay, and each other byte becomes an
    // underscore, so the two bytes of an accented letter give two. A closing ':' or ';' is
    // dropped: "TRACE_ID:a1b2:" ends in a1b2, while a closing newline does become an underscore.
    // Two dots may stay, since without a slash they lead nowhere inside a longer file name.
    struct {
        const char *trace, *suffix;
    } cases[] = {
        {"TRACE_ID:a1b2;JOB_ID:c3d4;", "TRACE_ID_a1b2_JOB_ID_c3d4"},
        {"TRACE_ID:a1b2:", "TRACE_ID_a1b2"},
        {"", ""},
        {"../../etc/cron.d/x", ".._.._etc_cron.d_x"},
        {"/abs", "_abs"},
        {"..", ".."},
        {"a b\t*?\\\n", "a_b_____"},
        {"\xc3\xa9-\x01", "__-_"},
        {"ok-1_2.3", "ok-1_2.3"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log_name_trace_suffix(c.trace), c.suffix) << c.trace;
}

TEST(RunIdentity, RunsAreNamedFromTheCommandLineAndTheRequest)
{
    kptest::tempdir dir;
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    bxr_backup_server_type_set(6);
    set_error_alert_install_dir(dir.path().c_str());
    std::string logs = dir.file("logs"), tmp = dir.file("tmp");
    // Both folders exist before the first run: logs receives the log files and tmp the error file
    // of the refused request.
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::ofstream(dir.file("req.json")) << RequestText;
    std::string noTrace = dir.file("notrace.json");
    // The second request differs only in its empty trace context, which makes the run put together
    // a trace identifier of its own. It goes to another file because the shell would empty
    // req.json before jq had read it.
    std::string cmd = "jq '.traceContext = \"\"' '" + dir.file("req.json") + "' > '" + noTrace + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string req = dir.file("req.json"), missing = dir.file("missing.json");

    struct {
        std::vector<std::string> args;
        bool ok;
        const char *jobType;
        // Stays -1 without -k. MOUNT gives 0, unmount 1 and mount-UI 3, in either letter case, and
        // mount-UI keeps the job type RESTORE.
        int mountMode;
        const char *jobId;   // "*": a made one
        const char *traceId; // a pattern
        // For a request this is the task of its last asset, t3; runs without a request get a made
        // one.
        const char *taskId;  // "*": a made one
        // The name is built from "cent" when a JOB_ID was given or "self" when not, a time of 14
        // digits, and the trace identifier in its file-name form.
        const char *logName; // a pattern; "" when none is made
    } cases[] = {
        {{"-h", "JOB_ID=j1", "-j", req},
         true,
         "RESTORE",
         -1,
         "j1",
         "\\.\\./\\.\\./up/x;y:",
         "t3",
         "kelrecover_cent_[0-9]{14}_\\.\\._\\.\\._up_x_y\\.log"},
        {{"-h", "JOB_ID=j1", "-j", noTrace},
         true,
         "RESTORE",
         -1,
         "j1",
         "TRACE_ID:.+;JOB_ID:.+",
         "t3",
         "kelrecover_cent_[0-9]{14}_TRACE_ID_[-0-9a-zA-Z]+_JOB_ID_[-0-9a-zA-Z]+\\.log"},
        {{"-S", "12", "-h", "JOB_ID=j2"},
         true,
         "RESTORE",
         -1,
         "j2",
         "TRACE_ID:[-0-9a-zA-Z]+",
         "*",
         "kelrecover_cent_[0-9]{14}_TRACE_ID_[-0-9a-zA-Z]+\\.log"},
        {{"-S", "12"},
         true,
         "RESTORE",
         -1,
         "*",
         "TRACE_ID:[-0-9a-f]+",
         "*",
         "kelrecover_self_[0-9]{14}_TRACE_ID_[-0-9a-f]+\\.log"},
        {{"-k", "MOUNT", "-h", "JOB_ID=j3"},
         true,
         "MOUNT",
         0,
         "j3",
         "TRACE_ID:[-0-9a-zA-Z]+",
         "*",
         "kelrecover_cent_[0-9]{14}_TRACE_ID_[-0-9a-zA-Z]+\\.log"},
        {{"-k", "unmount", "-h", "JOB_ID=j3"},
         true,
         "UNMOUNT",
         1,
         "j3",
         "TRACE_ID:[-0-9a-zA-Z]+",
         "*",
         "kelrecover_cent_[0-9]{14}_TRACE_ID_[-0-9a-zA-Z]+\\.log"},
        {{"-k", "mount-UI", "-h", "JOB_ID=j3"},
         true,
         "RESTORE",
         3,
         "j3",
         "TRACE_ID:[-0-9a-zA-Z]+",
         "*",
         "kelrecover_cent_[0-9]{14}_TRACE_ID_[-0-9a-zA-Z]+\\.log"},
        {{"-h", "JOB_ID=j4", "-j", missing}, false, "RESTORE", -1, "j4", "", "", ""},
    };
    for (const auto &c : cases) {
        std::string label = c.args[0] + " " + c.args[1] + " " + c.args.back();
        // The identity and the attributes belong to the process and would carry over. The row
        // without a JOB_ID, for one, could find j2 from the row before it instead of making its
        // own.
        run_identity() = RunIdentity();
        set_recover_attrs(nullptr);
        std::vector<std::string> args = c.args;
        // The program name goes in before any pointer is taken, since an insertion can move the
        // strings and leave argv pointing at nothing valid.
        args.insert(args.begin(), "kelrecover");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        // Ends the list as main's argv is ended; the count passed on does not include this null.
        argv.push_back(nullptr);

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ok = prepare_run((int)args.size(), argv.data());
        msg_log_close();
        std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        // Stops the whole test at the first row with the wrong outcome, as the checks below depend
        // on it.
        ASSERT_EQ(ok, c.ok) << label << ": " << said;

        const RunIdentity &id = run_identity();
        EXPECT_EQ(attr_of("JOB_TYPE"), c.jobType) << label;
        EXPECT_EQ(id.mountMode, c.mountMode) << label;
        // A made identifier is 36 characters of lowercase hexadecimal digits and hyphens, the
        // length of a UUID written as text.
        if (std::string(c.jobId) == "*")
            EXPECT_TRUE(std::regex_match(id.jobId, std::regex("[-0-9a-f]{36}"))) << id.jobId;
        else
            EXPECT_EQ(id.jobId, c.jobId) << label;
        // The job identifier, job type and mount mode are settled before the request is read, so
        // they are checked for the refused run too. What follows from the request or the log is
        // not, and the row ends here after its message, its error file and its missing request.
        if (!c.ok) {
            EXPECT_NE(said.find("Unable to parse recovery request JSON file."), std::string::npos) << said;
            EXPECT_NE(kptest::filetext(dir.file("tmp/yrmi_general_error.json")).find("ABF0001"),
                      std::string::npos);
            EXPECT_EQ(id.request, nullptr);
            continue;
        }
        // The job identifier is kept in three places, the attribute, the identity and the cancel
        // key, and they must agree whether it was given or made.
        EXPECT_EQ(attr_of("JOB_ID"), id.jobId) << label;
        EXPECT_EQ(id.cancelKey, id.jobId) << label;
        // The attribute keeps the trace identifier as it came, "../../up/x;y:" included; only the
        // log's name uses the changed form. regex_match demands that the pattern cover the whole
        // text.
        EXPECT_TRUE(std::regex_match(attr_of("TRACE_ID"), std::regex(c.traceId)))
            << label << ": " << attr_of("TRACE_ID");
        if (std::string(c.taskId) == "*")
            EXPECT_TRUE(std::regex_match(attr_of("TASK_ID"), std::regex("[-0-9a-f]{36}"))) << label;
        else
            EXPECT_EQ(attr_of("TASK_ID"), c.taskId) << label;
        EXPECT_TRUE(std::regex_match(id.logFileName, std::regex(c.logName)))
            << label << ": " << id.logFileName;
        // logIdentifier is the name without its "kelrecover_" and ".log" ends.
        EXPECT_EQ(id.logFileName, "kelrecover_" + id.logIdentifier + ".log");
        // The name alone is not enough: the file itself must be in the logs folder once the run is
        // prepared.
        EXPECT_EQ(names_in(logs).count(id.logFileName), 1u) << label << ": " << id.logFileName;
        // Only the rows with -j hold a request; without one there are no assets to map.
        if (id.request != nullptr) {
            // Two assets of one name: the map keeps the first task, the attributes the last asset.
            EXPECT_EQ(id.assets, (std::map<std::string, std::string>{{"a1", "t1"}, {"a2", "t2"}}));
            EXPECT_EQ(attr_of("SS_NAME_VAR"), "a1");
        } else {
            EXPECT_TRUE(id.assets.empty());
        }
    }
    // Nothing was written outside the logs folder by the trace identifier.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"logs", "tmp", "req.json", "notrace.json"}));
}

TEST(RunIdentity, EngineLogLinesOfARunCarryItsTraceIdentifier)
{
    kptest::tempdir dir;
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    bxr_backup_server_type_set(6);
    set_error_alert_install_dir(dir.path().c_str());
    std::string logs = dir.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    std::ofstream(dir.file("req.json")) << RequestText;
    // Only this bit is switched on, and the end of the test clears it alone, so the other trace
    // bits keep their values.
    KpTrace |= 0x40; // the diagnostic log's trace lines are on

    struct {
        std::vector<std::string> args;
        const char *mark; // in front of each engine line after its time
    } cases[] = {
        {{"-h", "JOB_ID=j1", "-j", dir.file("req.json")}, "[../../up/x;y:] "},
        // No trace id given: the job's own stands for it (shortened as every trace id is).
        {{"-h", "JOB_ID=j2"}, "[TRACE_ID:j2j2] "},
    };
    for (const auto &c : cases) {
        run_identity() = RunIdentity();
        set_recover_attrs(nullptr);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "kelrecover");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(prepare_run((int)args.size(), argv.data()));
        // The message log is closed first because the engine's logging is then set up on the same
        // file.
        msg_log_close();
        setup_engine_logging();
        // One line is sent through each of the engine's two channels, the debug trace and the
        // error output, since each has to add the mark by itself.
        debug::print("probe %d", 7);
        output::global()->print(1, "<0042>broken");
        // setglobal hands back the object it replaces, and the caller deletes it. Both loggers
        // must be gone before the file is read, and the next row has to start without them.
        delete output::setglobal(nullptr);
        delete debug::takeglobal();
        // The captured text is not needed, but the capture must be ended: GoogleTest allows one
        // per stream at a time and the next row starts another.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();

        std::string path = logs + "/" + run_identity().logFileName;
        std::string text = kptest::filetext(path);
        std::string mark = c.mark;
        // The engine's lines: a time, a blank, the mark, then the line as it was.
        std::set<std::string> rests;
        // Lines that do not begin with a digit or hold no blank are passed over. From the others,
        // everything after the first blank is kept, so the changing time drops out and the rest
        // can be compared exactly. The cast is needed because isdigit is undefined for negative
        // values.
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (!l.empty() && isdigit((unsigned char)l[0]) && l.find(' ') != std::string::npos)
                rests.insert(l.substr(l.find(' ') + 1));
        // A set holds a text at most once, so 1 here means that the line is present with exactly
        // this mark and wording, not that it was written only once.
        EXPECT_EQ(rests.count(mark + "kelrecover Info <0000>: Logging to file '" + path + "'."), 1u) << text;
        EXPECT_EQ(rests.count(mark + "kelrecover Error <0042>: broken"), 1u) << text;
        // The trace line has its own form after the mark: a further blank, the program in brackets
        // and two blanks before the text.
        EXPECT_EQ(rests.count(mark + " [kelrecover]  probe 7"), 1u) << text;
        if (mark.empty()) {
            EXPECT_EQ(text.find("[../"), std::string::npos) << text;
        }
    }
    KpTrace &= ~0x40;
}

TEST(RunIdentity, ARunFolderThatCannotBeMadeEndsTheRunNamingIt)
{
    // The folders are found once per process.
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    std::string blocker = dir.file("plain");
    std::ofstream(blocker) << "a file where the root would go\n";
    // The root is placed below a plain file, so making it fails with "Not a directory" for every
    // user. A folder without write permission would not stop a test run by root.
    std::string root = blocker + "/agent";
    setenv("BXR_DIR_PATH", root.c_str(), 1);
    bxr_backup_server_type_set(6);
    run_identity() = RunIdentity();
    set_recover_attrs(nullptr);
    std::vector<std::string> args = {"kelrecover", "-h", "JOB_ID=j1"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool ok = prepare_run((int)args.size(), argv.data());
    std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << said;
    // The message must carry the whole path of the folder and the system's reason, so that the
    // user can tell which part of the path is in the way.
    EXPECT_NE(said.find("The folder '" + root + "' could not be made: Not a directory."), std::string::npos)
        << said;
    // The failed attempt must leave the plain file as the only entry, with no folder made in some
    // other place beside it.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"plain"}));
}
