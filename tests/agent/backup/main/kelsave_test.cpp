// kelsave as a program against the appliance stand-in (usage, help, the
// data-target checks and their alerts), and its second option pass as a
// table of valid and invalid values.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/BackupRun.h"
#include "agentbase/agentbus/secret_handover.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/errfailure.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/installroot.h"
#include "tests/support/loopback_names.h"
#include "tests/support/programrun.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::slurp;

using kptest::ran;

// Runs kelsave with args and the extra environment entries; stdout and stderr together.
ran run_kelsave(const std::vector<std::string> &args, const std::vector<std::string> &env,
                const std::string &dir)
{
    std::string outPath = dir + "/kelsave.out";
    // Only what the case gives: nothing an earlier case of this program left behind.
    const std::vector<std::string> cleared = {"BXR_MAST", "BXR_DIR_PATH", "DFA_SI_ZQ_PASSWORD",
                                              "DFA_SI_ZQ_PASSWORD_FD"};
    pid_t pid = kptest::start_program(KP_KELSAVE, args, cleared, env, outPath);
    return kptest::finish_program(pid, outPath);
}

// The install folders over /opt, the host names the library's start checks,
// and the appliance stand-in with the appliance "zq1", its storage unit
// "su1" and the user "backup" of password "right".
struct kelsave : ::testing::Test {
    kptest::installroot opt;
    kptest::tempdir dir;
    std::string install, appliance;

    void SetUp() override
    {
        if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
        install = opt.folder("quenapps/fileward");
        for (const char *sub : {"lib", "tmp", "logs", "settings"})
            opt.folder(std::string("quenapps/fileward/") + sub);
        ASSERT_EQ(symlink(KP_PLATFORM_LIBDIR "/libQuoralink.so", (install + "/lib/libQuoralink.so").c_str()),
                  0);
        // The start-up check wants ::1 named; a test machine's hosts file may not name it.
        std::string hosts = dir.file("hosts");
        std::ofstream(hosts) << slurp("/etc/hosts") << "::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        appliance = dir.path() + "/appliance";
        for (const char *d : {"", "/zq1", "/zq1/su1", "/zq1/.zqpstub"})
            mkdir((appliance + d).c_str(), 0755);
        FILE *p = popen("openssl passwd -6 -salt kpsalt12 right", "r");
        ASSERT_NE(p, nullptr);
        char hash[256] = {0};
        ASSERT_NE(fgets(hash, sizeof hash, p), nullptr);
        pclose(p);
        hash[strcspn(hash, "\n")] = '\0';
        std::ofstream(appliance + "/zq1/.zqpstub/users") << "backup:" << hash << ":su1\n";
        // The assets the work orders name are folders that a run really backs up.
        for (const char *a : {"a", "b", "c", "d"}) {
            mkdir(asset(a).c_str(), 0755);
            std::ofstream(asset(a) + "/file") << "asset " << a << "\n";
        }
    }
    std::string asset(const char *name) const { return dir.path() + "/" + name; }
    void TearDown() override { umount2("/etc/hosts", MNT_DETACH); }

    std::vector<std::string> target() const
    {
        return {"-a",      "DFA_SI_ZQ_HOST=zq1",
                "-a",      "DFA_SI_ZQ_USER=backup",
                "-a",      "DFA_SI_DEVICE_PATH=su1",
                "-a",      "DFA_SI_TECHNOLOGY=fbb",
                "-H",      "x",
                // A folder of its own: the run's output and trace files, which grow while
                // it reads them, lie beside it.
                asset("a")};
    }
    std::vector<std::string> env(const std::string &password) const
    {
        return {"ZQPSTUB_ROOT=" + appliance, "ZQPSTUB_AUTOCREATE=0", "BXR_DIR_PATH=" + install,
                "DFA_SI_ZQ_PASSWORD=" + password};
    }
    std::string general_error() const { return slurp(install + "/tmp/yrmi_general_error.json"); }
};

TEST_F(kelsave, UsageAndHelpExitZero)
{
    struct {
        std::vector<std::string> args;
        const char *shown;
    } cases[] = {
        {{}, "Usage: " KP_KELSAVE " [OPTION]... STRING [backup_target]\nEnter '" KP_KELSAVE " --help'"},
        {{"--help"}, "STRING can be a file path string, key=value string, or a flag string."},
        {{"-a", "x=y", "-h"}, "DFA_SI_ZQ_KEYCOFFER_PATH=keycoffer_path"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        ran r = run_kelsave(c.args, {}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    }
    // "--help" anywhere but last is not help: the pre-pass finds no asset and fails.
    ran r = run_kelsave({"--help", "-a", "x=y"}, {}, dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
}

TEST_F(kelsave, DataTargetChecksDecideTheExitCodeAndTheAlert)
{
    struct {
        const char *name;
        const char *password;
        const char *facts; // of the stand-in
        int status;
        const char *code; // in the general error file; null: none written
    } cases[] = {
        {"the right password", "right", "", 0, nullptr},
        {"a wrong password", "wrong", "", 1, "ABF0005"},
        {"retention lock set", "right", "retention_flags=0x100000\n", 1, "ABF0001"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((install + "/tmp/yrmi_general_error.json").c_str());
        std::ofstream(appliance + "/zq1/.zqpstub/facts") << c.facts;
        ran r = run_kelsave(target(), env(c.password), dir.path());
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.code == nullptr) {
            EXPECT_EQ(general_error(), "");
            continue;
        }
        std::string alert = general_error();
        EXPECT_NE(alert.find(c.code), std::string::npos) << alert;
        if (std::string(c.code) == "ABF0005") {
            EXPECT_NE(alert.find("Data target credentials are invalid, or unable to fetch the data target "
                                 "capability."),
                      std::string::npos)
                << alert;
        }
        // The password never shows in what the run printed.
        EXPECT_EQ(r.out.find(c.password), std::string::npos);
    }
}

TEST_F(kelsave, EverySecretOnTheCommandLineIsMaskedInTheLoggedLine)
{
    std::string obscured = "right";
    rap_crypt_keyed(&obscured[0], rap_default_key());
    // Each pair's value is a secret that must show nowhere; the form it is logged in.
    struct {
        std::string pair;
        const char *secret;
        const char *shown;
    } cases[] = {
        {"DFA_SI_ZQ_PASSWORD=" + obscured, nullptr, "DFA_SI_ZQ_PASSWORD=****** "},
        {"DFA_SI_CLOUD_PROXYPASSWORD=proxy-s3cret", "proxy-s3cret", "DFA_SI_CLOUD_PROXYPASSWORD=******** "},
        {"DFA_SI_ZQ_VDISK_PASSWORD=vdisk-s3cret", "vdisk-s3cret", "DFA_SI_ZQ_VDISK_PASSWORD=******** "},
        {"DFA_SI_RWL_PASSWORD=rwl-s3cret", "rwl-s3cret", "DFA_SI_RWL_PASSWORD=******** "},
        {"Service_Credential=cred-s3cret", "cred-s3cret", "Service_Credential=******** "},
        {"api_secret_key=key-s3cret", "key-s3cret", "api_secret_key=******** "},
    };
    std::vector<std::string> args = target();
    for (auto &c : cases)
        args.insert(args.begin(), {"-a", c.pair});
    ran r = run_kelsave(
        args, {"ZQPSTUB_ROOT=" + appliance, "ZQPSTUB_AUTOCREATE=0", "BXR_DIR_PATH=" + install}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    std::string log = kptest::command_output("cat " + install + "/logs/kelsave_*.log");
    ASSERT_NE(log.find("kelsave spawned with the command as : "), std::string::npos) << log;
    for (const std::string &text : {r.out, log}) {
        EXPECT_NE(text.find("DFA_SI_ZQ_USER=*********** "), std::string::npos) << text;
        EXPECT_EQ(text.find(obscured), std::string::npos) << text;
        for (auto &c : cases) {
            SCOPED_TRACE(c.pair);
            EXPECT_NE(text.find(c.shown), std::string::npos) << text;
            if (c.secret != nullptr) {
                EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
            }
        }
    }
}

// What the appliance stand-in holds: every path with its size, so that a
// connection's lock or log and any catalogue or save set show.
std::string appliance_listing(const std::string &appliance)
{
    // The stand-in's lock, which any connection makes, aside.
    return kptest::command_output("find " + appliance +
                                  " ! -path '*/.zqpstub/lock' -printf '%p %s\\n' | sort");
}

TEST_F(kelsave, BadArgumentsAreRefusedBeforeAnyConnectionOrWarnedAbout)
{
    struct {
        const char *name;
        std::vector<std::string> before, after; // around the data-target pairs and the source
        const char *mast;                       // BXR_MAST, or null
        int status;
        std::vector<std::string> shown; // in this order in the output
        int reach; // 0: no call of the appliance library, 1: calls that write nothing, 2: a backup written
    } cases[] = {
        // First, while the appliance holds nothing of an earlier case.
        {"a source that does not exist",
         {},
         {"/no/such/source"},
         nullptr,
         1,
         {"Unable to retrieve information about the assets. Valid asset list is empty."},
         1},
        {"an unknown level",
         {"-l", "bogus"},
         {},
         "1",
         1,
         {"Usage: " KP_KELSAVE " [OPTION]... STRING [backup_target]",
          "Error occurred when running the save command: Invalid argument 'bogus' passed to -l flag."},
         0},
        {"an unknown level without BXR_MAST",
         {"-l", "fulll"},
         {},
         nullptr,
         1,
         {"Usage: " KP_KELSAVE " [OPTION]... STRING [backup_target]",
          "Invalid argument 'fulll' passed to -l flag."},
         0},
        {"an unknown letter",
         {"-Z"},
         {},
         nullptr,
         0,
         {"Warning: the option '-Z' is not recognized; it is ignored.",
          "STRING can be a file path string, key=value string, or a flag string.",
          "Command completed (1 warning, exit code 0: success)"},
         2},
        {"an unknown long option",
         {"--bogus"},
         {},
         nullptr,
         0,
         {"Warning: the option '--bogus' is not recognized; it is ignored.",
          "Command completed (1 warning, exit code 0: success)"},
         2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.before;
        for (const std::string &a : target())
            args.push_back(a);
        if (!c.after.empty() && c.after[0][0] == '/') args.pop_back(); // the source replaced
        args.insert(args.end(), c.after.begin(), c.after.end());
        std::vector<std::string> e = env("right");
        if (c.mast != nullptr) e.push_back(std::string("BXR_MAST=") + c.mast);
        // Every call of the appliance library, one line each.
        std::string trace = dir.file("trace");
        unlink(trace.c_str());
        e.push_back("ZQPSTUB_TRACE=" + trace);
        std::string before = appliance_listing(appliance);
        ran r = run_kelsave(args, e, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out;
        size_t at = 0;
        for (const std::string &text : c.shown) {
            size_t found = r.out.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n" << r.out;
            if (found != std::string::npos) at = found + text.size();
        }
        // A warning is said once, not once per letter of the option, nor again by the engine.
        for (const char *said : {"Warning: the option", "he option '-Z' is not recognized",
                                 "he option '--bogus' is not recognized"}) {
            size_t warnings = 0;
            for (size_t w = r.out.find(said); w != std::string::npos; w = r.out.find(said, w + 1))
                warnings++;
            EXPECT_LE(warnings, 1u) << said << "\n" << r.out;
        }
        std::string calls = slurp(trace);
        EXPECT_EQ(calls.empty(), c.reach == 0) << calls;
        if (c.reach == 2) {
            EXPECT_NE(appliance_listing(appliance), before) << "the run made no backup";
        } else {
            EXPECT_EQ(appliance_listing(appliance), before) << r.out;
            EXPECT_EQ(calls.find("zqp_write"), std::string::npos) << calls;
        }
    }
}

// A work order of the given entries (each an asset name and its createContainer text).
std::string write_work_order(const kptest::tempdir &dir,
                             const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string text = "{\"version\": \"1.0\", \"container\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += ", ";
        text += "{\"containerName\": \"c" + std::to_string(i) + "\", \"assetName\": \"" + entries[i].first +
                "\", \"naturalId\": \"n" + std::to_string(i) + "\", \"ssid\": \"\", \"taskId\": \"t" +
                std::to_string(i) +
                "\", \"sizeInBytes\": \"100\", \"mountedOnPath\": \"/\", \"mountType\": \"ext4\", "
                "\"mountVersion\": \"1\", \"createContainer\": \"" +
                entries[i].second + "\"}";
    }
    text += "]}";
    std::string path = dir.file("order.json");
    std::ofstream(path) << text;
    return path;
}

// The save times reserved on the appliance: the stub files, named by the
// decimal save time, below the storage unit.
std::vector<std::string> reserved_save_times(const std::string &unit)
{
    std::string listing =
        kptest::command_output("find " + unit + " -type f -regex '.*/[0-9]+' -printf '%f\\n' | sort");
    std::vector<std::string> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

TEST_F(kelsave, AWorkOrderRunChecksTheTargetThenReservesOneSaveSetIdPerAsset)
{
    std::string order = write_work_order(
        dir, {{asset("a"), "true"}, {asset("b"), "true"}, {asset("c"), "false"}, {asset("d"), "true"}});
    std::vector<std::string> args = {"-I", order};
    for (const std::string &a : target())
        args.push_back(a);
    std::string unit = appliance + "/zq1/su1";

    // A wrong password: the credentials alert, and nothing reserved on the appliance.
    ran wrong = run_kelsave(args, env("wrong"), dir.path());
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    std::string alert = general_error();
    EXPECT_NE(alert.find("ABF0005"), std::string::npos) << alert;
    EXPECT_NE(
        alert.find("Data target credentials are invalid, or unable to fetch the data target capability."),
        std::string::npos)
        << alert;
    EXPECT_EQ(reserved_save_times(unit).size(), 0u) << kptest::command_output("find " + appliance);

    // The right password: one save time per asset entry that is backed up,
    // all different although they were reserved within a second or two.
    unlink((install + "/tmp/yrmi_general_error.json").c_str());
    ran right = run_kelsave(args, env("right"), dir.path());
    EXPECT_EQ(right.status, 0) << right.out;
    EXPECT_EQ(general_error(), "");
    std::vector<std::string> times = reserved_save_times(unit);
    ASSERT_EQ(times.size(), 3u) << kptest::command_output("find " + appliance) << right.out;
    EXPECT_LT(times[0], times[1]);
    EXPECT_LT(times[1], times[2]);
    EXPECT_NE(right.out.find("No previous backup is found for the asset '" + asset("c") +
                             "'. Skipping the backup for this asset."),
              std::string::npos)
        << right.out;
    for (const char *a : {"a", "b", "d"})
        EXPECT_NE(right.out.find("Generating a unique save set ID for asset '" + asset(a) + "'."),
                  std::string::npos)
            << right.out;
    // The catalogue is prepared on the data target.
    EXPECT_EQ(kptest::command_output("find " + unit + " -name fwdb.rec | wc -l"), "1\n")
        << kptest::command_output("find " + appliance);

    // A work order that is no JSON: the run fails with the reader's error in the alert.
    std::ofstream(order) << "{not json";
    unlink((install + "/tmp/yrmi_general_error.json").c_str());
    ran bad = run_kelsave(args, env("right"), dir.path());
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_NE(bad.out.find("Error occurred when running the save command: JSON data is invalid."),
              std::string::npos)
        << bad.out;
    EXPECT_EQ(reserved_save_times(unit).size(), 3u);
}

// Modes of every file at or below folder (a shell pattern) that are not
// want (wantFolder for folders), one "mode path" line each.
std::string modes_other_than(const std::string &folder, const char *want, const char *wantFolder)
{
    return kptest::command_output("find " + folder + " \\( -type f ! -perm " + want +
                                  " \\) -o \\( -type d ! -perm " + wantFolder +
                                  " \\) -printf '%m %p\\n' 2>&1");
}

// The logs and the files of the install's tmp folder name what was backed
// up: they are made for their owner alone, in folders of their owner alone,
// whatever the umask; so is the job report beside the work order.
// A host in maintenance refuses the backup before it asks the data target:
// the reason on the terminal, status 1, no save set reserved.
TEST_F(kelsave, AHostInMaintenanceRefusesTheBackup)
{
    std::string marker = FWD_MAINTENANCE_MARKER;
    opt.folder(marker.substr(5, marker.rfind('/') - 5));
    std::ofstream(marker).flush();
    ran r = run_kelsave(target(), env("right"), dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("System is under maintenance mode, operation not allowed.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(reserved_save_times(appliance + "/zq1/su1").size(), 0u);
}

TEST_F(kelsave, ItsLogsTemporaryFilesAndJobReportAreTheOwnersAloneWhateverTheUmask)
{
    std::string order = write_work_order(dir, {{asset("a"), "true"}});
    std::vector<std::string> args = {"-I", order};
    for (const std::string &a : target())
        args.push_back(a);
    // The logs folder is made by the run; the tmp folder is the install's.
    ASSERT_EQ(rmdir((install + "/logs").c_str()), 0);
    mode_t old = umask(0);
    ran wrong = run_kelsave(args, env("wrong"), dir.path());
    ran right = run_kelsave(args, env("right"), dir.path());
    umask(old);
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_EQ(right.status, 0) << right.out;
    std::string listing = kptest::command_output("find " + install + " -printf '%m %p\\n'");
    EXPECT_NE(general_error().find("ABF0005"), std::string::npos) << listing;
    EXPECT_NE(kptest::command_output("find " + install + "/logs -name 'kelsave_*.log'"), "") << listing;
    EXPECT_NE(kptest::command_output("find " + install + "/tmp -name '*.rec'"), "") << listing;
    EXPECT_EQ(modes_other_than(install + "/logs", "0600", "0700"), "") << listing;
    EXPECT_EQ(modes_other_than(install + "/tmp/*", "0600", "0700"), "") << listing;
    struct stat st;
    ASSERT_EQ(stat(dir.file("order_response.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The capability word decides whether the run may use the feature it needs.
TEST_F(kelsave, ACapabilityWithoutTheFeatureBitMarksItUnavailable)
{
    setenv("ZQPSTUB_AUTOCREATE", "0", 1);
    kptest::standin_root(appliance);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    set_zq_process_libs((install + "/lib").c_str());
    struct {
        const char *facts;
        bool unavailable;
    } cases[] = {{"capability=0x8\n", false}, {"capability=0x400000\n", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.facts);
        std::ofstream(appliance + "/zq1/.zqpstub/facts") << c.facts;
        kptest::standin_root(appliance);
        reset_backup_front();
        backup_front().manualMode = true;
        BackupRunContext ctx;
        std::string pw = "right";
        rap_crypt_keyed(&pw[0], rap_default_key());
        for (auto &a : std::vector<std::pair<const char *, std::string>>{{"BXR_DFA_SI_ZQ_HOST", "zq1"},
                                                                         {"BXR_DFA_SI_ZQ_USER", "backup"},
                                                                         {"BXR_DFA_SI_DEVICE_PATH", "/su1"},
                                                                         {"BXR_DFA_SI_ZQ_PASSWORD", pw}})
            attrlist_set(&ctx.options, a.first, a.second.c_str());
        setup_client_attributes(ctx);
        EXPECT_NO_THROW(verify_data_target(ctx));
        EXPECT_EQ(ctx.featureUnavailable, c.unavailable);
        cleanup_run(ctx);
    }
    set_zq_process_libs(nullptr);
    unsetenv("ZQPSTUB_AUTOCREATE");
}

// Which entries of a work order are backed up, and a size that is no number.
TEST_F(kelsave, TheLevelAndTheEntryDecideWhichAssetsGetASaveSetId)
{
    struct {
        const char *name;
        std::vector<std::string> level; // options before the target
        const char *mast;               // BXR_MAST, or null
        const char *createContainer, *ssid, *size;
        int status;
        size_t reserved;
        const char *shown; // in the run's output
    } cases[] = {
        {"full, new chain",
         {},
         nullptr,
         "true",
         "",
         "100",
         0,
         1,
         "Generating a unique save set ID for asset '/a'."},
        {"full, no new chain",
         {},
         nullptr,
         "false",
         "11",
         "100",
         1,
         0,
         "No previous backup is found for the asset '/a'. Skipping the backup for this asset."},
        {"incremental on a previous backup",
         {"-l", "incr"},
         "1",
         "false",
         "full", // the first case's backup: an order's parent is built on or refused
         "100",
         0,
         1,
         "Generating a unique save set ID for asset '/a'."},
        {"incremental without one",
         {"-l", "incr"},
         "1",
         "false",
         "",
         "100",
         1,
         0,
         "No previous backup is found for the asset '/a'."},
        {"a size that is no number",
         {},
         nullptr,
         "true",
         "",
         "lots",
         1,
         0,
         "Error occurred when running the save command: the work order gives asset '/a' the size 'lots', "
         "which is no number of bytes."},
    };
    std::string full;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        kptest::tempdir here;
        std::string order = here.file("order.json");
        const std::string ssid = std::string(c.ssid) == "full" ? full : c.ssid;
        std::ofstream(order) << "{\"version\": \"1.0\", \"container\": [{\"containerName\": \"c\", "
                                "\"assetName\": \""
                             << asset("a") << "\", \"naturalId\": \"n\", \"ssid\": \"" << ssid
                             << "\", \"taskId\": \"t\", \"sizeInBytes\": \"" << c.size
                             << "\", \"mountedOnPath\": \"/\", \"mountType\": \"ext4\", \"mountVersion\": "
                                "\"1\", \"createContainer\": \""
                             << c.createContainer << "\"}]}";
        std::vector<std::string> args = c.level;
        args.insert(args.end(), {"-I", order});
        for (const std::string &a : target())
            args.push_back(a);
        std::vector<std::string> e = env("right");
        if (c.mast != nullptr) e.push_back(std::string("BXR_MAST=") + c.mast);
        std::string unit = appliance + "/zq1/su1";
        size_t before = reserved_save_times(unit).size();
        ran r = run_kelsave(args, e, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(reserved_save_times(unit).size() - before, c.reserved) << r.out;
        if (full.empty() && r.status == 0 && !reserved_save_times(unit).empty())
            full = reserved_save_times(unit).back();
        std::string shown = c.shown;
        size_t at = shown.find("'/a'");
        if (at != std::string::npos) shown.replace(at, 4, "'" + asset("a") + "'");
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
        // A run left with nothing to back up says so and fails.
        if (c.reserved == 0 && c.status == 1 && std::string(c.size) != "lots") {
            EXPECT_NE(r.out.find("Found no assets for backup."), std::string::npos) << r.out;
        }
    }
}

// A job the managing service started: its request file names the assets'
// task identifiers and the agent bus, on which a pyzmq proxy on 127.0.0.1
// receives what the run publishes.
TEST_F(kelsave, ACentralRunAnnouncesEveryAssetOnTheAgentBus)
{
    bustest::patient_publishers patience; // kelsave inherits it
    kptest::tempdir received;
    bustest::pypeer proxy({"proxy", received.path(), "15"});
    std::istringstream words(proxy.line());
    std::string tag, writePort, readPort;
    words >> tag >> writePort >> readPort;
    ASSERT_EQ(tag, "ports");
    std::string bus = "{\"ipAddress\":\"127.0.0.1\",\"writePort\":\"" + writePort + "\",\"readPort\":\"" +
                      readPort + "\",\"msgFrequency\":\"2\"}";
    std::ofstream(install + "/tmp/backup_J1.json")
        << "{\"arguments\": {\"backupArguments\": {\"backupParameters\": {}, \"agentBus\": " << bus
        << ", \"assetInfo\": [{\"assetObject\": {\"name\": \"" << asset("a")
        << "\"}, \"taskId\": \"TA\"}, "
           "{\"assetObject\": {\"name\": \""
        << asset("b") << "\"}, \"taskId\": \"TB\"}]}}}";
    std::string order = write_work_order(dir, {{asset("a"), "true"}, {asset("b"), "true"}});
    ran r = run_kelsave({"-I", order, "-a", "JOB_ID=J1", "-a", "DFA_SI_ZQ_HOST=zq1", "-a",
                         "DFA_SI_ZQ_USER=backup", "-a", "DFA_SI_DEVICE_PATH=su1", "-a",
                         "DFA_SI_TECHNOLOGY=fbb", asset("a"), asset("b")},
                        env("right"), dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    // Each asset in progress, then the option and the data-target steps
    // started and completed for each.
    std::vector<std::string> seen;
    for (int i = 0; i < 10; ++i) {
        ASSERT_NE(proxy.line(), "") << "message " << i << " never came\n" << r.out;
        std::string body = received.file(std::to_string(i));
        seen.push_back(kptest::command_output("jq -r '.activityMsgContainer.activityMsg[0] | [.assetName, "
                                              ".taskId, .sessionId, .step, .status] | "
                                              "join(\",\")' '" +
                                              body + "'"));
    }
    std::vector<std::string> expected;
    for (const char *step : {",IN_PROGRESS", "Verifying the input parameters,STEP_STARTED",
                             "Verifying the input parameters,STEP_COMPLETED",
                             "Verifying the Deridodadu Ravuzir connection,STEP_STARTED",
                             "Verifying the Deridodadu Ravuzir connection,STEP_COMPLETED"})
        for (const std::string &a : {asset("a") + ",TA,J1,", asset("b") + ",TB,J1,"})
            expected.push_back(a + step + "\n");
    EXPECT_EQ(seen, expected) << r.out;
    EXPECT_EQ(reserved_save_times(appliance + "/zq1/su1").size(), 2u);
    // Then the run's log details (its log and the vsscr log), each asset's
    // final status with the statistics of its backup, and the log details again.
    std::vector<std::string> finals, topics;
    for (int i = 10; i < 15; ++i) {
        std::string line = proxy.line();
        ASSERT_NE(line, "") << "message " << i << " never came\n" << r.out;
        std::istringstream parts(line);
        std::string n, topic;
        parts >> n >> topic;
        topics.push_back(topic);
        if (topic != "Progress") continue;
        finals.push_back(kptest::command_output(
            "jq -r '.activityMsgContainer.activityMsg[0] | [.assetName, .taskId, .operationType, .status, "
            ".level, (.dataTransferred > 0), .assetNaturalId] | join(\",\")' '" +
            received.file(std::to_string(i)) + "'"));
    }
    EXPECT_EQ(topics,
              (std::vector<std::string>{"Logdetails", "Logdetails", "Progress", "Progress", "Logdetails"}));
    std::sort(finals.begin(), finals.end());
    // The task identifiers are the work order's entries'.
    EXPECT_EQ(finals, (std::vector<std::string>{asset("a") + ",t0,BACKUP,SUCCESS,FULL,true,n0\n",
                                                asset("b") + ",t1,BACKUP,SUCCESS,FULL,true,n1\n"}))
        << r.out;
    EXPECT_NE(
        r.out.find("Summary: Total assets: 2, successful: 2, unsuccessful: 0, invalid: 0, canceled: 0."),
        std::string::npos)
        << r.out;
}

// An operand the bus message cannot carry (not UTF-8) loses its own
// messages only: the run goes on, and the other asset is announced.
TEST_F(kelsave, ANameTheBusCannotCarryDoesNotFailTheRun)
{
    bustest::patient_publishers patience;
    kptest::tempdir received;
    bustest::pypeer proxy({"proxy", received.path(), "5"});
    std::istringstream words(proxy.line());
    std::string tag, writePort, readPort;
    words >> tag >> writePort >> readPort;
    ASSERT_EQ(tag, "ports");
    std::ofstream(install + "/tmp/backup_J2.json")
        << "{\"arguments\": {\"backupArguments\": {\"backupParameters\": {}, \"agentBus\": "
           "{\"ipAddress\":\"127.0.0.1\",\"writePort\":\""
        << writePort << "\",\"readPort\":\"" << readPort
        << "\",\"msgFrequency\":\"2\"}, \"assetInfo\": [{\"assetObject\": {\"name\": \"" << asset("b")
        << "\"}, \"taskId\": "
           "\"TB\"}]}}}";
    std::string order = write_work_order(dir, {{asset("b"), "true"}});
    ran r = run_kelsave({"-I", order, "-a", "JOB_ID=J2", "-a", "DFA_SI_ZQ_HOST=zq1", "-a",
                         "DFA_SI_ZQ_USER=backup", "-a", "DFA_SI_DEVICE_PATH=su1", "-a",
                         "DFA_SI_TECHNOLOGY=fbb", "/\xff", asset("b")},
                        env("right"), dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(proxy.line(), "") << "message " << i << " never came\n" << r.out;
        EXPECT_EQ(kptest::command_output("jq -r '.activityMsgContainer.activityMsg[0].assetName' '" +
                                         received.file(std::to_string(i)) + "'"),
                  asset("b") + "\n");
    }
    EXPECT_EQ(reserved_save_times(appliance + "/zq1/su1").size(), 1u);
}

int64_t fixed_save_time = 0;
int64_t fixed_clock()
{
    return fixed_save_time;
}

// A run's data target on the appliance stand-in for reserving save-set ids:
// the stand-in's user "backup" on unit "su1" of "zq1"; undone, with the
// clock, at the end of the scope.
struct id_run {
    BackupRunContext ctx;
    id_run(const std::string &appliance, const std::string &install)
    {
        setenv("ZQPSTUB_AUTOCREATE", "0", 1);
        kptest::standin_root(appliance);
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        set_zq_process_libs((install + "/lib").c_str());
        reset_backup_front();
        backup_front().manualMode = true;
        std::string pw = "right";
        rap_crypt_keyed(&pw[0], rap_default_key());
        for (auto &a : std::vector<std::pair<const char *, std::string>>{{"BXR_DFA_SI_ZQ_HOST", "zq1"},
                                                                         {"BXR_DFA_SI_ZQ_USER", "backup"},
                                                                         {"BXR_DFA_SI_DEVICE_PATH", "/su1"},
                                                                         {"BXR_DFA_SI_ZQ_PASSWORD", pw}})
            attrlist_set(&ctx.options, a.first, a.second.c_str());
        setup_client_attributes(ctx);
    }
    ~id_run()
    {
        set_save_time_clock(nullptr);
        cleanup_run(ctx);
        set_zq_process_libs(nullptr);
        unsetenv("ZQPSTUB_AUTOCREATE");
    }
};

// The save-set identifiers reserved in this process, against the appliance
// stand-in, with the clock standing still.
TEST_F(kelsave, SaveSetIdsAreUniqueWhenTheClockStandsStill)
{
    id_run run(appliance, install);
    BackupRunContext &ctx = run.ctx;
    std::string unit = appliance + "/zq1/su1";
    const int64_t t0 = 1800000000;

    // Five assets prepared within one second: five identifiers, each with its stub.
    fixed_save_time = t0;
    set_save_time_clock(fixed_clock);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        std::string id;
        ASSERT_NO_THROW(generate_unique_ssid(ctx, id));
        ids.push_back(id);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i)
        expected.push_back(std::to_string(t0 + i));
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(reserved_save_times(unit), expected);

    // A second another process holds (its stub is there) is passed over.
    std::string stub = kptest::command_output("find " + unit + " -type f -name " + ids[0]);
    ASSERT_FALSE(stub.empty());
    stub.pop_back();
    std::string folder = stub.substr(0, stub.rfind('/'));
    const int64_t t1 = t0 + 100;
    std::ofstream(folder + "/" + std::to_string(t1));
    fixed_save_time = t1;
    set_save_time_clock(fixed_clock);
    std::string id;
    ASSERT_NO_THROW(generate_unique_ssid(ctx, id));
    EXPECT_EQ(id, std::to_string(t1 + 1));

    // The stub alone is made: no empty lock, record or data file of the
    // index layout, which the backup never uses.
    EXPECT_EQ(kptest::command_output("find " + unit + " -type f ! -regex '.*/[0-9]+' -printf '%P\\n'"), "");

    // A stub that cannot be made fails every try: the run is told so.
    setenv("ZQPSTUB_FAULTS", "zqp_open_file(*/18000001*)=5040;zqp_open_file_ext(*/18000001*)=5040", 1);
    kptest::standin_root(appliance);
    std::string none;
    try {
        generate_unique_ssid(ctx, none);
        ADD_FAILURE() << "four failed tries must end the reservation";
    } catch (const SaveException &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error occurred in generating a unique save set ID: ", 0), 0u)
            << e.what();
    }
    unsetenv("ZQPSTUB_FAULTS");
    kptest::standin_root(appliance);
    EXPECT_EQ(none, "");
}

// A fresh appliance folder has no stub of the seconds this host gave out
// before; the ones its catalogue or its cached metadata files name are
// passed over all the same, since a backup of such an id fails on the
// metadata file already there.
TEST_F(kelsave, SaveSetIdsPassOverTheSecondsThisHostGaveOutBefore)
{
    id_run run(appliance, install);
    BackupRunContext &ctx = run.ctx;
    const int64_t t0 = 1800000000;

    // t0: the cached metadata file of an asset; t0 + 1: an older one in the
    // tmp folder itself; t0 + 2: a row of the local catalogue.
    std::string cached;
    record_file_path(cached, asset("a"), std::to_string(t0));
    kptest::command_output("mkdir -p '" + cached.substr(0, cached.rfind('/')) + "'");
    std::ofstream(cached) << "x";
    std::ofstream(install + "/tmp/" + std::to_string(t0 + 1) + ".rec") << "x";
    std::string catalogue;
    ASSERT_NO_THROW(catalogue = make_local_catalog_path());
    sqlite3 *db = nullptr;
    ASSERT_NO_THROW(db = open_local_catalog(catalogue.c_str(), false));
    ASSERT_NO_THROW(create_catalog_tables(db));
    fwdb_transaction_record row;
    row.transactionID = t0 + 2;
    row.savesetName = asset("a");
    row.technology = "FBB";
    ASSERT_NO_THROW(insert_backup_record(db, &row));
    close_sqlite_database(&db);

    fixed_save_time = t0;
    set_save_time_clock(fixed_clock);
    std::string id;
    ASSERT_NO_THROW(generate_unique_ssid(ctx, id));
    EXPECT_EQ(id, std::to_string(t0 + 3));
    EXPECT_EQ(reserved_save_times(appliance + "/zq1/su1"), std::vector<std::string>{id});
}

// Ids run ahead of the clock when backups follow each other within a second,
// and a failed backup gives its id back: a later run at a clock second below
// the newest id this host gave must not take an id in such a gap (nor after
// the clock stepped back), or an incremental would be older than the backup
// it builds on and "the newest backup" would name the one before it.
TEST_F(kelsave, SaveSetIdsComeAfterTheNewestThisHostGaveOut)
{
    id_run run(appliance, install);
    BackupRunContext &ctx = run.ctx;
    const int64_t t0 = 1800000000;

    std::string catalogue;
    ASSERT_NO_THROW(catalogue = make_local_catalog_path());
    sqlite3 *db = nullptr;
    ASSERT_NO_THROW(db = open_local_catalog(catalogue.c_str(), false));
    ASSERT_NO_THROW(create_catalog_tables(db));
    for (int64_t id : {t0 - 50, t0 + 4}) {
        fwdb_transaction_record row;
        row.transactionID = id;
        row.savesetName = asset("a");
        row.technology = "FBB";
        ASSERT_NO_THROW(insert_backup_record(db, &row));
    }
    close_sqlite_database(&db);

    for (auto [clock, expected] :
         std::vector<std::pair<int64_t, int64_t>>{
             {t0, t0 + 5},          // the seconds t0 to t0 + 3 are free, below the newest
             {t0 - 3600, t0 + 6},   // the clock stepped back an hour
             {t0 + 100, t0 + 100}}) // the clock is past every id given
    {
        fixed_save_time = clock;
        set_save_time_clock(fixed_clock); // also forgets the seconds this process reserved
        std::string id;
        ASSERT_NO_THROW(generate_unique_ssid(ctx, id));
        EXPECT_EQ(id, std::to_string(expected)) << "clock " << clock;
    }
    EXPECT_EQ(
        reserved_save_times(appliance + "/zq1/su1"),
        (std::vector<std::string>{std::to_string(t0 + 5), std::to_string(t0 + 6), std::to_string(t0 + 100)}));
}

// The catalogue on the data target: prepared unless the run says "None",
// and asked for the previous backup of an asset.
TEST_F(kelsave, TheCatalogueIsPreparedUnlessTheRunWritesNone)
{
    setenv("ZQPSTUB_AUTOCREATE", "0", 1);
    kptest::standin_root(appliance);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    set_zq_process_libs((install + "/lib").c_str());
    std::string unit = appliance + "/zq1/su1";
    for (const char *catalog : {"None", "Remote"}) {
        SCOPED_TRACE(catalog);
        reset_backup_front();
        backup_front().manualMode = true;
        BackupRunContext ctx;
        std::string pw = "right";
        rap_crypt_keyed(&pw[0], rap_default_key());
        for (auto &a : std::vector<std::pair<const char *, std::string>>{{"BXR_DFA_SI_ZQ_HOST", "zq1"},
                                                                         {"BXR_DFA_SI_ZQ_USER", "backup"},
                                                                         {"BXR_DFA_SI_DEVICE_PATH", "/su1"},
                                                                         {"BXR_DFA_SI_ZQ_PASSWORD", pw},
                                                                         {"DFA_SI_CATALOG", catalog}})
            attrlist_set(&ctx.options, a.first, a.second.c_str());
        setup_client_attributes(ctx);
        std::string error = "unset";
        init_data_target_catalog(error, ctx);
        EXPECT_EQ(error, "");
        std::string found = kptest::command_output("find " + unit + " -name fwdb.rec");
        if (std::string(catalog) == "None") {
            EXPECT_EQ(found, "");
        } else {
            ASSERT_NE(found, "");
            found.pop_back();
            EXPECT_EQ(kptest::command_output("sqlite3 '" + found +
                                             "' \"SELECT name FROM sqlite_master WHERE "
                                             "name='tbl_backups'\""),
                      "tbl_backups\n");
            // No backup of the asset yet: no previous identifier.
            std::string last = "unset";
            int version = 7;
            EXPECT_NO_THROW(find_last_ssid(last, "/data", "", version, ctx.clientAttributes));
            EXPECT_EQ(last, "");
            // The synchronisation afterwards leaves the data target's catalogue readable.
            sync_catalogs(ctx);
            EXPECT_EQ(kptest::command_output("sqlite3 '" + found + "' 'SELECT COUNT(*) FROM tbl_backups'"),
                      "0\n");
        }
        // A data target that cannot be reached is the error text, not an exception.
        attrlist_set(&ctx.clientAttributes, "BXR_DFA_SI_ZQ_HOST", "nosuchappliance");
        error.clear();
        init_data_target_catalog(error, ctx);
        if (std::string(catalog) != "None") {
            EXPECT_NE(error, "");
        }
        cleanup_run(ctx);
    }
    set_zq_process_libs(nullptr);
    unsetenv("ZQPSTUB_AUTOCREATE");
}

// The second pass over one command line; the error text when it throws.
struct pass {
    BackupRunContext ctx;
    std::vector<std::string> words;
    std::vector<char *> argv;
    std::string error;
    // front, when given, fills the front state a pre-pass would have left.
    explicit pass(std::vector<std::string> args, void (*front)(BackupFrontState &) = nullptr)
    {
        reset_backup_front();
        backup_front().manualMode = true;
        if (front != nullptr) front(backup_front());
        words = std::move(args);
        words.insert(words.begin(), "kelsave");
        for (auto &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        setup_run_environment(ctx, (int)words.size(), argv.data());
        try {
            verify_input_parameters(ctx);
        } catch (const std::exception &e) {
            error = e.what();
        }
    }
    ~pass() { cleanup_run(ctx); }
    std::string attr(const char *name) const
    {
        const char *v = attrlist_getvalue(ctx.options, name);
        return v != nullptr ? v : "<none>";
    }
};

struct options : ::testing::Test {
    kptest::tempdir dir;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        mkdir((dir.path() + "/tmp").c_str(), 0755);
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        unsetenv("BXR_MAST");
        unsetenv("DFA_SI_ZQ_PASSWORD");
        unsetenv("DFA_SI_ZQ_PASSWORD_FD");
    }
    void TearDown() override { unsetenv("BXR_DIR_PATH"); }
};

TEST_F(options, ValidAndInvalidValuesOfTheSecondPass)
{
    const std::vector<std::string> target = {"-a", "DFA_SI_ZQ_HOST=zq1", "-a", "DFA_SI_ZQ_USER=u"};
    struct {
        std::vector<std::string> args; // after the host and user pairs
        const char *error;             // "" when the pass succeeds
        const char *name;              // attribute looked at, or null
        const char *value;
    } cases[] = {
        {{"-a", "DFA_SI_DEVICE_PATH=data"}, "", "BXR_DFA_SI_DEVICE_PATH", "/data"},
        {{"-a", "DFA_SI_DEVICE_PATH=/data"}, "", "BXR_DFA_SI_DEVICE_PATH", "/data"},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "DFA_SI_TECHNOLOGY=bbb"}, "", "DFA_SI_TECHNOLOGY", "bbb"},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "DFA_SI_TECHNOLOGY=fbb"}, "", "DFA_SI_TECHNOLOGY", "fbb"},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "DFA_SI_TECHNOLOGY=BBB"},
         "Invalid argument to -a DFA_SI_TECHNOLOGY flag.",
         nullptr,
         nullptr},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "DFA_SI_CONTAINER_SIZE=-1"},
         "Invalid argument passed to -a DFA_SI_CONTAINER_SIZE flag.",
         nullptr,
         nullptr},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "DFA_SI_CONTAINER_SIZE=abc"},
         "Invalid argument passed to -a DFA_SI_CONTAINER_SIZE flag.",
         nullptr,
         nullptr},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "DFA_SI_CONTAINER_SIZE=0"}, "", "DFA_SI_CONTAINER_SIZE", "0"},
        {{"-a", "DFA_SI_DEVICE_PATH=/d"}, "", "DFA_SI_CONTAINER_SIZE", "50"},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "DFA_SI_RETAIN_METAREC=maybe"},
         "Invalid argument passed to -a DFA_SI_RETAIN_METAREC flag.",
         nullptr,
         nullptr},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "DFA_SI_ZQTAG=tag"}, "", "BXR_DFA_SI_ZQTAG", "tag"},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "DFA_SI_CATALOG=None"}, "", "DFA_SI_CATALOG", "None"},
        {{"-a", "DFA_SI_DEVICE_PATH=/d", "-a", "noequals"}, "", "noequals", "<none>"},
        {{"-c", "other", "-a", "DFA_SI_DEVICE_PATH=/d"}, "", "*ACTUAL_HOST", nullptr},
        {{},
         "For a server-independent backup, you must specify the data target hostname, device path, and "
         "username",
         nullptr,
         nullptr},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = target;
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("/");
        SCOPED_TRACE(c.args.empty() ? "(no device path)" : c.args.back());
        pass p(args);
        EXPECT_EQ(p.error.substr(0, strlen(c.error)), c.error);
        if (*c.error != '\0') {
            EXPECT_FALSE(p.error.empty());
        }
        if (c.name != nullptr) {
            EXPECT_EQ(p.attr(c.name), c.value != nullptr ? c.value : backup_front().localHost);
        }
    }
}

TEST_F(options, LevelsTechnologyAndStreams)
{
    const std::vector<std::string> base = {"-a", "DFA_SI_ZQ_HOST=h",     "-a", "DFA_SI_ZQ_USER=u",
                                           "-a", "DFA_SI_DEVICE_PATH=/d"};
    struct {
        const char *mast; // BXR_MAST, or null
        std::vector<std::string> args;
        int level, technology, streams, remote, showSavetime;
    } cases[] = {
        {nullptr, {"-l", "incr"}, 0, TECHNOLOGY_AUTOMATIC, 0, 0, 0},
        {"1", {"-l", "incr"}, 10, TECHNOLOGY_AUTOMATIC, 0, 0, 0},
        {nullptr, {"-a", "DFA_SI_TECHNOLOGY=bbb", "-M", "3"}, 0, TECHNOLOGY_BLOCK, 3, 0, 0},
        {nullptr, {"-a", "DFA_SI_ZQTAG=t", "-L"}, 0, TECHNOLOGY_FILE, 0, 1, 0},
        {nullptr, {"-L", "-L"}, 0, TECHNOLOGY_AUTOMATIC, 0, 1, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back() + (c.mast ? " with BXR_MAST" : ""));
        if (c.mast != nullptr) setenv("BXR_MAST", c.mast, 1);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("/");
        pass p(args);
        unsetenv("BXR_MAST");
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(p.ctx.level, c.level);
        EXPECT_EQ(p.ctx.forcedTechnology, c.technology);
        EXPECT_EQ(p.ctx.maxHostStreams, c.streams != 0 ? c.streams : backup_front().defaultParallelism);
        EXPECT_EQ(p.ctx.remotePathsAccepted, c.remote);
        EXPECT_EQ(p.ctx.saveOptions.show_savetime, c.showSavetime);
    }
}

TEST_F(options, ThePasswordComesFromTheEnvironmentOrADescriptorInTheFormTheConnectionReads)
{
    for (const char *source : {"DFA_SI_ZQ_PASSWORD", "DFA_SI_ZQ_PASSWORD_FD"}) {
        SCOPED_TRACE(source);
        int fds[2] = {-1, -1};
        if (std::string(source) == "DFA_SI_ZQ_PASSWORD") {
            setenv(source, "s3cret", 1);
        } else {
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(write(fds[1], "s3cret\nrest", 11), 11);
            close(fds[1]);
            setenv(source, std::to_string(fds[0]).c_str(), 1);
        }
        pass p({"-a", "DFA_SI_ZQ_HOST=h", "-a", "DFA_SI_ZQ_USER=u", "-a", "DFA_SI_DEVICE_PATH=/d", "/"});
        EXPECT_EQ(p.error, "");
        // Taken out of the environment, so that children do not inherit it.
        EXPECT_EQ(getenv(source), nullptr);
        if (fds[0] >= 0) {
            EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "the descriptor is closed once read";
        }
        char *clear = rapdecrypt(p.attr("BXR_DFA_SI_ZQ_PASSWORD").c_str(), rap_default_key());
        EXPECT_STREQ(clear, "s3cret");
        free(clear);
    }
    // A descriptor that is no number refuses the run.
    setenv("DFA_SI_ZQ_PASSWORD_FD", "x", 1);
    pass bad({"-a", "DFA_SI_ZQ_HOST=h", "-a", "DFA_SI_ZQ_USER=u", "-a", "DFA_SI_DEVICE_PATH=/d", "/"});
    EXPECT_EQ(bad.error, "Invalid descriptor in DFA_SI_ZQ_PASSWORD_FD.");
}

TEST_F(options, WithTheHandOverFileThePasswordComesFromIt)
{
    auto central = [](BackupFrontState &f) {
        f.manualMode = false;
        f.traceId = "T1";
        f.jobId = "J1";
    };
    const std::vector<std::string> line = {"-a", "DFA_SI_ZQ_HOST=h",      "-a", "DFA_SI_ZQ_USER=u",
                                           "-a", "DFA_SI_DEVICE_PATH=/d", "-j", "/"};
    std::string name = std::to_string(hashstr("T1", 0));
    char *b64 = nullptr;
    ASSERT_GE(base64_enc("s3cret", &b64, 6, 0), 0);
    struct {
        const char *envKey;  // the key handed over in the environment, or null
        const char *written; // the key the parent wrote with
        const char *error;
    } cases[] = {
        {nullptr, "T1J1", ""}, // the key of the run's identifiers
        {"k-from-parent", "k-from-parent", ""},
        {nullptr, "another", "Critical error: Failed during decryption."},
    };
    setenv("BXR_MAST", "1", 1);
    for (auto &c : cases) {
        SCOPED_TRACE(c.written);
        std::vector<char> secret(SECRET_HANDOVER_BUFFER, '\0');
        strcpy(secret.data(), b64);
        ASSERT_EQ(secret_handover_tmpfile(c.written, secret.data(), name.c_str(), 1), 1);
        if (c.envKey != nullptr) setenv(SECRET_HANDOVER_KEY_ENV, c.envKey, 1);
        pass p(line, central);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(getenv(SECRET_HANDOVER_KEY_ENV), nullptr);
        if (*c.error == '\0') {
            char *clear = rapdecrypt(p.attr("BXR_DFA_SI_ZQ_PASSWORD").c_str(), rap_default_key());
            EXPECT_STREQ(clear, "s3cret");
            free(clear);
        }
        // The file is read once and removed, whatever the outcome.
        EXPECT_NE(access((std::string(find_bxrtmpdir()) + "/" + name).c_str(), F_OK), 0);
    }
    unsetenv("BXR_MAST");
    free(b64);
}

// The key=value settings file of the agent, laid under /opt of the test's own.
TEST_F(options, TheSettingsFileOverridesInItsOrder)
{
    kptest::installroot opt;
    if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
    std::string file = opt.folder("quenapps/fileward/settings") + "/.kelsave.filewardconfig";
    const std::vector<std::string> base = {"-a", "DFA_SI_ZQ_HOST=h",     "-a", "DFA_SI_ZQ_USER=u",
                                           "-a", "DFA_SI_DEVICE_PATH=/d"};
    struct {
        const char *lines;
        std::vector<std::string> args;
        const char *error; // "" when the pass succeeds
        const char *containerSize;
        int streams;     // 0: the default parallelism
        int prefetchers; // of the settings
        bool retainMetarec;
    } cases[] = {
        {"--chunkersize=7\n", {"-a", "DFA_SI_CONTAINER_SIZE=9"}, "", "7", 0, 0, true},
        {"--chunkersize=-1\n", {"-a", "DFA_SI_CONTAINER_SIZE=9"}, "", "9", 0, 0, true},
        {"--chunkersize=big\n", {}, "stoi", nullptr, 0, 0, true},
        {"--max-host-streams=5\n--maxprefetchers=3\n", {}, "", "50", 5, 3, true},
        {"--maxprefetchers=many\n--retain-metarec=false\n", {}, "", "50", 0, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.lines);
        std::ofstream(file) << c.lines;
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("/");
        pass p(args);
        EXPECT_EQ(p.error, c.error);
        if (c.containerSize == nullptr) continue;
        EXPECT_EQ(p.attr("DFA_SI_CONTAINER_SIZE"), c.containerSize);
        EXPECT_EQ(p.ctx.maxHostStreams, c.streams != 0 ? c.streams : backup_front().defaultParallelism);
        EXPECT_EQ(p.ctx.settingsPrefetchers, c.prefetchers);
        EXPECT_EQ(p.ctx.retainMetarec, c.retainMetarec);
    }
}

TEST_F(options, TheClientAttributesTheServerIndependentLayersRead)
{
    struct {
        std::vector<std::string> args;
        const char *name, *value; // of the client attribute list
    } cases[] = {
        {{}, "hostname", nullptr}, // the local host
        {{"-a", "DFA_SI_ZQTAG=tag1"}, "hostname", "tag1"},
        {{}, "Disable DFA-ZQ", "False"},
        {{}, "hosts", "zq1"},
        {{}, "username", "u"},
        {{}, "Server independent device path", "/d"},
        {{"-M", "6"}, "maxstreams", "6"},
        {{"-E"}, "EnableZQMetadataOptimization", "TRUE"},
        {{}, "EnableZQMetadataOptimization", "<none>"},
        {{"-a", "DFA_SI_ZQ_CERT_LOC=/c.pem"}, "zq cert", "/c.pem"},
        {{}, "DFA only", "True"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.args.empty() ? "" : " " + c.args.back()));
        std::vector<std::string> args = {"-a", "DFA_SI_ZQ_HOST=zq1",   "-a", "DFA_SI_ZQ_USER=u",
                                         "-a", "DFA_SI_DEVICE_PATH=/d"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("/");
        pass p(args);
        ASSERT_EQ(p.error, "");
        setup_client_attributes(p.ctx);
        EXPECT_EQ(p.ctx.options, nullptr) << "the option list moved into the client slot";
        const char *v = attrlist_getvalue(p.ctx.clientAttributes, c.name);
        EXPECT_EQ(std::string(v != nullptr ? v : "<none>"),
                  c.value != nullptr ? c.value : backup_front().localHost);
    }
    // The encryption settings the run was given go into the environment, empty ones do not.
    unsetenv("ENCRYPTION_STRENGTH");
    unsetenv("ENCRYPT_USING_DEFAULT_VALUES");
    pass p({"-a", "DFA_SI_ZQ_HOST=zq1", "-a", "DFA_SI_ZQ_USER=u", "-a", "DFA_SI_DEVICE_PATH=/d", "-a",
            "ENCRYPTION_STRENGTH=AES256", "/"});
    setup_client_attributes(p.ctx);
    attrlist_set(&p.ctx.clientAttributes, "ENCRYPT_USING_DEFAULT_VALUES", "");
    export_encryption_environment(p.ctx);
    EXPECT_STREQ(getenv("ENCRYPTION_STRENGTH"), "AES256");
    EXPECT_EQ(getenv("ENCRYPT_USING_DEFAULT_VALUES"), nullptr);
    unsetenv("ENCRYPTION_STRENGTH");
}

TEST(BackupPaths, NormalisedAssetPathsAndTraceIdentifiers)
{
    struct {
        const char *in, *out;
    } paths[] = {{"/data/", "/data"}, {"/data", "/data"}, {"/", "/"}, {"/a//", "/a"}, {"C:\\\\x", "C:\\x"}};
    for (auto &c : paths)
        EXPECT_EQ(normalize_asset_path(c.in), c.out) << c.in;
    struct {
        const char *in, *out;
    } traces[] = {{"TRACE_ID:a1b2;JOB_ID:c3d4", "TRACE_ID_a1b2_JOB_ID_c3d4"},
                  {"TRACE_ID:a1b2;", "TRACE_ID_a1b2"},
                  {"plain", "plain"}};
    for (auto &c : traces) {
        std::string out;
        trace_id_for_file_names(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(BackupPaths, TheMaintenanceMarkerStopsTheRun)
{
    kptest::tempdir dir;
    set_maintenance_marker_folder(dir.path().c_str());
    EXPECT_NO_THROW(check_maintenance_mode());
    mkdir(dir.file("3A10999E_DDFC_4A4B_A66C_DAFB1D4C3A7A").c_str(), 0755); // a folder counts too
    try {
        check_maintenance_mode();
        ADD_FAILURE() << "no failure in maintenance";
    } catch (const errfailure &x) {
        EXPECT_EQ(x.info()->stx.msgnum, 3);
        EXPECT_STREQ(x.info()->text, "System is under maintenance mode, operation not allowed.\n");
    }
    set_maintenance_marker_folder(nullptr);
}

} // namespace
