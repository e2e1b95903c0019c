// kelrecover as a program against the appliance stand-in: backups made by
// kelsave are restored from the command line (whole, after damage, from an
// incremental, from a container cut short with and without a path list),
// mounted and unmounted, and recovered from a JSON request;
// refused command lines end with their statuses and messages; the password
// given on the command line leaves the process list.
#include "tests/support/installroot.h"
#include "tests/support/programrun.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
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

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

using kptest::ran;

const std::vector<std::string> Cleared = {"BXR_MAST", "BXR_DIR_PATH", "DFA_SI_ZQ_PASSWORD", "ZQPSTUB_FAULTS"};

// Starts program with args and env (stdout and stderr to outPath); stdinFd, when not -1, becomes its input.
pid_t start(const char *program, const std::vector<std::string> &args, const std::vector<std::string> &env,
            const std::string &outPath, int stdinFd = -1)
{
    return kptest::start_program(program, args, Cleared, env, outPath, stdinFd);
}

ran finish(pid_t pid, const std::string &outPath)
{
    return kptest::finish_program(pid, outPath);
}

ran run(const char *program, const std::vector<std::string> &args, const std::vector<std::string> &env,
        const std::string &outPath)
{
    return finish(start(program, args, env, outPath), outPath);
}

std::string shell(const std::string &cmd, int *status = nullptr)
{
    auto [code, out] = kptest::command_result(cmd + " 2>&1");
    if (status != nullptr)
        *status = code;
    else
        EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
}

// What the tools say of a tree, relative to it: ACLs, extended attributes, modes, links.
std::string metadataOf(const std::string &tree)
{
    return shell("cd " + q(tree) +
                 " && getfacl -R -p . && getfattr -d -h -R . && "
                 "find . -printf '%p %M %s %Ts %l\\n' | sort");
}

// The install folders over /opt, ::1 named for the library's start-up check,
// the appliance "zq1" with the unit "su1" and the user "backup" of password
// "right", and a source tree with an ACL, extended attributes, a link, an
// empty file and a nested folder.
struct kelrecover : ::testing::Test {
    kptest::installroot opt;
    kptest::tempdir dir;
    std::string install, appliance, source;

    void SetUp() override
    {
        if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
        install = opt.folder("quenapps/fileward");
        for (const char *sub : {"lib", "tmp", "logs", "settings", "config"})
            opt.folder(std::string("quenapps/fileward/") + sub);
        ASSERT_EQ(symlink(KP_PLATFORM_LIBDIR "/libQuoralink.so", (install + "/lib/libQuoralink.so").c_str()),
                  0);
        std::string hosts = dir.file("hosts");
        std::ofstream(hosts) << slurp("/etc/hosts") << "::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        appliance = dir.file("appliance");
        shell("mkdir -p " + q(appliance + "/zq1/su1") + " " + q(appliance + "/zq1/.zqpstub"));
        std::string hash = shell("openssl passwd -6 -salt kpsalt12 right");
        hash.pop_back();
        std::ofstream(appliance + "/zq1/.zqpstub/users") << "backup:" << hash << ":su1\n";
        source = dir.file("source tree");
        shell("mkdir -p " + q(source + "/sub/deeper") + " && cd " + q(source) +
              " && printf 'first\\n' > a.txt && : > empty && head -c 150000 /dev/urandom > sub/b.bin"
              " && seq 1 3000 > 'sub/deeper/n m.txt' && ln -s a.txt link && chmod 0640 sub/b.bin"
              " && setfacl -m u:nobody:r-- a.txt && setfattr -n user.seed -v one sub/b.bin"
              " && setfattr -n user.other -v two 'sub/deeper/n m.txt'");
    }
    void TearDown() override { umount2("/etc/hosts", MNT_DETACH); }

    std::vector<std::string> env() const
    {
        return {"ZQPSTUB_ROOT=" + appliance, "BXR_DIR_PATH=" + install, "BXR_MAST=1"};
    }
    // The data-target pairs, the password as a Base64 pair, and the job's
    // identifier: the run is started as the managing service starts it,
    // which reads the statistics it leaves.
    std::vector<std::string> target(const std::string &password = "right") const
    {
        std::string encoded = shell("printf %s " + q(password) + " | base64");
        encoded.pop_back();
        return {"-h", "DFA_SI_ZQ_HOST=zq1",    "-h", "DFA_SI_DEVICE_PATH=su1",
                "-h", "DFA_SI_ZQ_USER=backup", "-h", "DFA_SI_ZQ_PASSWORD=" + encoded,
                "-h", "JOB_ID=kelrecovertest"};
    }
    // Backs source up with kelsave; the backup's id.
    std::string backup(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"-a", "DFA_SI_ZQ_HOST=zq1",     "-a", "DFA_SI_ZQ_USER=backup",
                                         "-a", "DFA_SI_DEVICE_PATH=su1", "-a", "DFA_SI_TECHNOLOGY=fbb"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(source);
        ran r = run(KP_KELSAVE, args,
                    {"ZQPSTUB_ROOT=" + appliance, "ZQPSTUB_AUTOCREATE=1", "BXR_DIR_PATH=" + install,
                     "DFA_SI_ZQ_PASSWORD=right"},
                    dir.file("kelsave.out"));
        EXPECT_EQ(r.status, 0) << r.out;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("save set ID: ([0-9]+)"))) << r.out;
        return m.size() > 1 ? m[1].str() : "";
    }
    ran recover(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv = {})
    {
        std::vector<std::string> e = env();
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        return run(KP_KELRECOVER, args, e, dir.file("kelrecover.out"));
    }
    std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) const
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    std::string statistics() const { return shell("cat " + q(install) + "/tmp/recovery_stats_*.json"); }
    // The client folder on the unit that kelsave's backups were kept in.
    std::string clientFolder() const
    {
        std::string client = shell("ls " + q(appliance + "/zq1/su1") + " | grep -v '^fwdb' | head -n 1");
        if (!client.empty()) client.pop_back();
        return client;
    }
};

// One container of a recovery request: a backup, its asset, its client and
// the paths it asks for.
struct container {
    std::string id, asset, client;
    std::vector<std::string> files;
};

std::string json(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes a recovery request of level ("Flr" or "Image") to path.
void writeRequest(const std::string &path, const std::string &level, const std::string &sourcePath,
                  const std::string &recoveryPath, const std::vector<container> &containers)
{
    std::ofstream out(path);
    out << "{\"version\": \"1.0\", \"recoveryLevel\": " << json(level)
        << ", \"assetSourcePath\": " << json(sourcePath) << ", \"assetRecoveryPath\": " << json(recoveryPath)
        << ", \"flrTimestamp\": \"1700000000\", \"traceContext\": \"trace-0\", \"agentBus\": {}, "
           "\"container\": [";
    int n = 0;
    for (const container &c : containers) {
        if (n++ > 0) out << ", ";
        out << "{\"taskId\": \"task-" << n << "\", \"naturalId\": \"nat-" << n
            << "\", \"ssid\": " << json(c.id) << ", \"size\": \"1\", \"assetName\": " << json(c.asset)
            << ", \"clientName\": " << json(c.client) << ", \"assetTraceContext\": \"trace-" << n
            << "\", \"fileList\": [";
        for (size_t f = 0; f < c.files.size(); f++)
            out << (f > 0 ? ", " : "") << "{\"fileName\": " << json(c.files[f]) << ", \"fileSize\": \"1\"}";
        out << "]}";
    }
    out << "]}\n";
}

bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The last line a run printed.
std::string lastLine(const std::string &out)
{
    std::string text = out;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

TEST_F(kelrecover, UsageHelpAndRefusedCommandLinesEndWithTheirStatus)
{
    backup();
    struct {
        std::vector<std::string> args;
        int status;
        const char *shown;
        const char *alert; // code of the alert file, or null
    } cases[] = {
        {{}, 0, "Usage: " KP_KELRECOVER " [OPTION]... STRING\nEnter '" KP_KELRECOVER " --help'", nullptr},
        {{"-S", "1234", "-h"}, 0, "STRING can be a file path string", nullptr},
        {{"-h", "DFA_SI_ZQ_HOST=zq1", "-h", "DFA_SI_ZQ_USER=backup", "-S", "1"},
         1,
         "Data target's hostname, device path and user must be specified",
         "ARF0017"},
        {{"-hDFA_SI_ZQ_HOST=zq1", "-h", "DFA_SI_DEVICE_PATH=su1", "-h", "DFA_SI_ZQ_USER=backup", "-S", "1"},
         1,
         "Data target's hostname, device path and user must be specified",
         "ARF0017"},
        {{"-h", "=nameless", "-S", "1"}, 1, "Attribute name is invalid or missing.", "ARF0016"},
        {with(target("wrong"), {"-S", "1", "-d", dir.file("x")}), 1, "", "ARF0036"},
        {with(target(), {"-S", "1", "-r", "/mnt/v", "-d", dir.file("x")}), 255,
         "Unable to determine the recovery type. Either image or file-level recovery can be specified.",
         "ARF0020"},
        {with(target(), {"-S", "9999999999", "-d", dir.file("x")}), 255, "", nullptr},
        {with(target(), {"-S", "1", "-k", "sideways"}), 255, "", "ARF0022"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front() + " ... " + c.args.back());
        shell("rm -f " + q(install) + "/tmp/yrmi_general_error.json " + q(install) +
              "/tmp/recovery_stats_*.json");
        ran r = recover(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        if (c.alert != nullptr) {
            std::string alert = slurp(install + "/tmp/yrmi_general_error.json");
            std::string stats;
            int st = 0;
            stats = shell("cat " + q(install) + "/tmp/recovery_stats_*.json 2>/dev/null", &st);
            EXPECT_TRUE(alert.find(c.alert) != std::string::npos || stats.find(c.alert) != std::string::npos)
                << alert << stats;
        }
    }
    // The backup's own identifier without a target: "-r or -I".
    std::string id = backup();
    ran r = recover(with(target(), {"-S", id}));
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("Use -r or -I option to specify the restore target or restore files."),
              std::string::npos);
}

// Command lines refused before anything is connected: no call of the
// appliance library, no media database asked, one line that says why, and
// the destination left as it was.
TEST_F(kelrecover, BadArgumentsEndBeforeAnyConnectionIsTried)
{
    std::string id = backup();
    std::string file = dir.file("a file");
    std::ofstream(file) << "mine\n";
    std::string fresh = dir.file("fresh");
    struct {
        const char *name;
        std::vector<std::string> args;
        const char *shown;
    } cases[] = {
        {"an unknown option first", with({"-Z"}, with(target(), {"-S", id, "-d", fresh})),
         "STRING can be a file path string, key=value string, or a flag string."},
        {"an unknown option after the pairs", with(target(), {"-Z", "-S", id, "-d", fresh}),
         "STRING can be a file path string, key=value string, or a flag string."},
        {"a missing argument", with(target(), {"-S", id, "-d"}),
         "STRING can be a file path string, key=value string, or a flag string."},
        {"a file as the destination", with(target(), {"-S", id, "-d", file}),
         "Cannot relocate to directory "},
        {"a destination below a file", with(target(), {"-S", id, "-d", file + "/sub"}),
         "Cannot relocate to directory "},
        {"a backup id that is no number", with(target(), {"-S", "abc", "-d", fresh}),
         "Backup ID 'abc' is not valid."},
        {"a clone id that is no number", with(target(), {"-S", id + "/x", "-d", fresh}), "is not valid."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string trace = dir.file("trace");
        unlink(trace.c_str());
        ran r = recover(c.args, {"ZQPSTUB_TRACE=" + trace});
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        EXPECT_EQ(slurp(trace), "") << "the appliance library was called";
        EXPECT_EQ(r.out.find("Cannot contact media database"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Unable to create the directory"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Not a directory"), r.out.rfind("Not a directory")) << "said once: " << r.out;
        EXPECT_EQ(slurp(file), "mine\n");
        EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "the refused run made its destination";
    }
}

// The folders a run writes itself (the install's logs, tmp and settings
// folders and the appliance stand-in's root) lie below the source: the
// backup leaves each out with one line, and the restore equals the source
// without them.
TEST_F(kelrecover, TheFoldersTheRunWritesAreLeftOutOfABackupOfTheirParent)
{
    std::string outer = dir.file("outer");
    shell("mkdir -p " + q(outer + "/opt") + " " + q(outer + "/standin/zq1/su1") + " " +
          q(outer + "/standin/zq1/.zqpstub") + " && cp -a " + q(source) + " " + q(outer + "/data") +
          " && cp " + q(appliance + "/zq1/.zqpstub/users") + " " + q(outer + "/standin/zq1/.zqpstub/"));
    // The install folders, as they are, below the source.
    ASSERT_EQ(mount("/opt", (outer + "/opt").c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{outer + "/opt"};
    const std::string fw = outer + "/opt/quenapps/fileward";
    std::ofstream(fw + "/settings/kept-before") << "settings\n";
    const std::vector<std::string> standin = {"ZQPSTUB_ROOT=" + outer + "/standin",
                                              "BXR_DIR_PATH=" + install};
    ran saved =
        run(KP_KELSAVE,
            {"-a", "DFA_SI_ZQ_HOST=zq1", "-a", "DFA_SI_ZQ_USER=backup", "-a", "DFA_SI_DEVICE_PATH=su1", "-a",
             "DFA_SI_TECHNOLOGY=fbb", outer},
            with(standin, {"ZQPSTUB_AUTOCREATE=1", "DFA_SI_ZQ_PASSWORD=right"}), dir.file("kelsave.out"));
    ASSERT_EQ(saved.status, 0) << saved.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(saved.out, m, std::regex("save set ID: ([0-9]+)"))) << saved.out;
    for (const std::string &line :
         {"Leaving out \"" + fw + "/logs\" from the backup: it is the agent's log folder.",
          "Leaving out \"" + fw + "/tmp\" from the backup: it is the agent's cache folder.",
          "Leaving out \"" + fw + "/settings\" from the backup: it is the agent's settings folder.",
          "Leaving out \"" + outer + "/standin\" from the backup: it is the data target's folder."}) {
        size_t at = saved.out.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << saved.out;
        EXPECT_EQ(saved.out.find(line, at + 1), std::string::npos) << "said twice: " << line;
    }

    std::string fresh = dir.file("fresh");
    std::vector<std::string> e = with(standin, {"BXR_MAST=1"});
    ran r =
        run(KP_KELRECOVER, with(target(), {"-S", m[1].str(), "-d", fresh}), e, dir.file("kelrecover.out"));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string restored = fresh + outer;
    const std::string left =
        " -path ./opt/quenapps/fileward/logs -o -path ./opt/quenapps/fileward/tmp -o -path "
        "./opt/quenapps/fileward/settings -o -path ./standin ";
    auto listing = [&](const std::string &tree) {
        return shell("cd " + q(tree) + " && find . \\(" + left +
                     "\\) -prune -o -printf '%p %M %s %Ts %l\\n' | sort");
    };
    EXPECT_EQ(listing(restored), listing(outer));
    for (const char *gone : {"opt/quenapps/fileward/logs", "opt/quenapps/fileward/tmp",
                             "opt/quenapps/fileward/settings", "standin"})
        EXPECT_NE(access((restored + "/" + gone).c_str(), F_OK), 0) << gone;
    shell("diff -r --no-dereference " + q(outer + "/data") + " " + q(restored + "/data"));
    EXPECT_EQ(metadataOf(outer + "/data"), metadataOf(restored + "/data"));
    EXPECT_EQ(shell("readlink " + q(restored + "/opt/quenapps/fileward/lib/libQuoralink.so")),
              shell("readlink " + q(fw + "/lib/libQuoralink.so")));
}

TEST_F(kelrecover, ABackupComesBackWholeAndAnIncrementalHoldsTheChange)
{
    std::string full = backup();
    std::string fresh = dir.file("fresh");
    ran r = recover(with(target(), {"-S", full, "-d", fresh}));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string restored = fresh + source;
    shell("diff -r --no-dereference " + q(source) + " " + q(restored));
    EXPECT_EQ(metadataOf(source), metadataOf(restored));
    EXPECT_EQ(shell("readlink " + q(restored + "/link")), "a.txt\n");
    std::string stats = statistics();
    EXPECT_NE(stats.find("\"SUCCESS\""), std::string::npos) << stats;

    // An incremental after a change, a new file and a removal.
    shell("cd " + q(source) + " && printf 'second\\n' >> a.txt && printf new > sub/new.txt && rm empty");
    std::string incr = backup({"-l", "incr"});
    ASSERT_NE(incr, full);
    std::string second = dir.file("second");
    r = recover(with(target(), {"-S", incr, "-d", second, "-g"}));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string where = shell("find " + q(second) + " -name a.txt -printf '%h'");
    ASSERT_FALSE(where.empty()) << shell("find " + q(second));
    shell("diff -r --no-dereference " + q(source) + " " + q(where));
    EXPECT_EQ(metadataOf(source), metadataOf(where));
}

// A destination whose folder passes a default ACL on: every restored entry
// carries its own ACL as backed up, with nothing of the destination's.
TEST_F(kelrecover, ADestinationsDefaultAclPassesNothingOnToWhatIsRestored)
{
    std::string full = backup();
    std::string inheriting = dir.file("inheriting");
    shell("mkdir " + q(inheriting) + " && setfacl -d -m u:nobody:rwx,g:daemon:r-x " + q(inheriting));
    ran r = recover(with(target(), {"-S", full, "-d", inheriting}));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string restored = inheriting + source;
    shell("diff -r --no-dereference " + q(source) + " " + q(restored));
    EXPECT_EQ(metadataOf(source), metadataOf(restored));
}

// A file made in a folder that passes no ACL on is not cleared of one; every
// other folder's default ACL is cleared from what is made in it: one already
// in the destination, one left by an earlier restore (the backup's own: made
// after its files, which carry none), and one over files that carry ACLs of
// their own and are replaced. Each restore equals the source, ACLs included.
TEST_F(kelrecover, AFolderThatPassesAnAclOnGivesNothingToWhatIsRestoredInIt)
{
    shell("cd " + q(source) + " && setfacl -d -m u:nobody:r-x,g:daemon:rwx sub");
    std::string full = backup();
    struct {
        const char *what;
        std::string before; // run in the destination's copy of the source before the restore
        std::vector<std::string> extra;
    } cases[] = {
        {"nothing there", "", {}},
        {"folders there pass ACLs on, overwritten",
         "mkdir -p sub/deeper && setfacl -d -m u:nobody:rwx . sub sub/deeper",
         {"-i", "o"}},
        {"an earlier restore there, overwritten", "", {"-i", "o"}},
        {"files there with ACLs of their own, in folders that pass ACLs on, overwritten",
         "setfacl -R -m u:daemon:rwx . && find . -type d -exec setfacl -d -m u:nobody:rwx {} +",
         {"-i", "o"}},
    };
    std::string fresh = dir.file("again");
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases after the first two restore over what the one before left.
        std::string destination = n < 2 ? dir.file("fresh" + std::to_string(n)) : fresh;
        n++;
        std::string restored = destination + source;
        if (!c.before.empty()) shell("mkdir -p " + q(restored) + " && cd " + q(restored) + " && " + c.before);
        ran r = recover(with(with(target(), {"-S", full, "-d", destination}), c.extra));
        ASSERT_EQ(r.status, 0) << r.out;
        shell("diff -r --no-dereference " + q(source) + " " + q(restored));
        EXPECT_EQ(metadataOf(source), metadataOf(restored));
        if (n == 1) shell("cp -a " + q(destination) + " " + q(fresh));
    }
}

TEST_F(kelrecover, ADamagedContainerFailsTheRecovery)
{
    std::string id = backup();
    // The unit's data file of the backup, "<id>_1.ss" at the default container size (the stand-in's
    // own records and empty placeholders aside).
    std::string container = shell("find " + q(appliance + "/zq1/su1") + " -name " + q(id + "_1.ss") +
                                  " -type f -size +0 | head -n 1");
    ASSERT_FALSE(container.empty());
    container.pop_back();
    // The middle byte inverted: whatever it held, the container is changed.
    shell("python3 -c 'import sys; p=sys.argv[1]; b=bytearray(open(p,\"rb\").read()); "
          "b[len(b)//2]^=0xff; open(p,\"wb\").write(b)' " +
          q(container));
    std::string fresh = dir.file("fresh");
    ran r = recover(with(target(), {"-S", id, "-d", fresh}));
    EXPECT_NE(r.status, 0) << r.out;
    std::string stats = statistics();
    EXPECT_NE(stats.find("\"FAILURE\""), std::string::npos) << stats;
    EXPECT_EQ(stats.find("\"SUCCESS\""), std::string::npos) << stats;
    // The file whose data were damaged is not left behind as if it were whole.
    EXPECT_EQ(shell("find " + q(fresh) + " -name b.bin"), "");
}

TEST_F(kelrecover, ACutContainerFailsTheRecoveryNamingWhatIsNotRestored)
{
    std::string id = backup();
    std::string container = shell("find " + q(appliance + "/zq1/su1") + " -name " + q(id + "_1.ss") +
                                  " -type f -size +0 | head -n 1");
    ASSERT_FALSE(container.empty());
    container.pop_back();
    const std::string whole = dir.file("whole.ss");
    shell("cp " + q(container) + " " + q(whole));
    const long size = std::stol(shell("stat -c %s " + q(whole)));
    const std::string list = dir.file("list");
    std::ofstream(list) << source << "/a.txt\n" << source << "/sub\n";
    struct {
        const char *what;
        long keep;     // bytes of the container left
        bool selected; // -I with a.txt and sub
        bool ok;
        std::vector<std::string> lost; // entries named as not restored
    } cases[] = {
        // The last bytes hold the top folder's close and the stream's end.
        {"the last 100 bytes cut", size - 100, false, false, {source}},
        {"the middle cut", size / 2, false, false, {source}},
        {"one byte left", 1, false, false, {source}},
        // What -I asks for lies before a cut at the end: it comes back whole.
        {"-I, the last 100 bytes cut", size - 100, true, true, {}},
        {"-I, the middle cut", size / 2, true, false, {source + "/sub"}},
        {"-I, one byte left", 1, true, false, {source + "/a.txt", source + "/sub"}},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        shell("cp " + q(whole) + " " + q(container) + " && truncate -s " + std::to_string(c.keep) + " " +
              q(container));
        std::string fresh = dir.file("fresh" + std::to_string(n++));
        std::vector<std::string> args = with(target(), {"-S", id, "-d", fresh});
        if (c.selected) args = with(args, {"-I", list});
        ran r = recover(args);
        if (c.ok) {
            EXPECT_EQ(r.status, 0) << r.out;
            shell("cmp " + q(source + "/a.txt") + " " + q(fresh + source + "/a.txt") +
                  " && diff -r --no-dereference " + q(source + "/sub") + " " + q(fresh + source + "/sub"));
            continue;
        }
        EXPECT_NE(r.status, 0) << r.out;
        // The backup and its damaged container are named, and each entry that did not come back.
        EXPECT_NE(r.out.find("The container '" + id + "_1.ss' (id 1) of backup '" + id + "' is damaged"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Unable to perform recovery of file-based backup '" + id + "'"),
                  std::string::npos)
            << r.out;
        for (const std::string &lost : c.lost)
            EXPECT_NE(r.out.find("The entry '" + lost + "' of backup '" + id + "' is not restored."),
                      std::string::npos)
                << lost << "\n"
                << r.out;
        // No half file at any name: every file written is its source file whole.
        std::string files =
            shell("cd " + q(fresh) + " 2>/dev/null && find . -type f -printf '%P\\n' || true");
        size_t at = 0;
        while (at < files.size()) {
            size_t end = files.find('\n', at);
            std::string rel = files.substr(at, end - at);
            at = end + 1;
            ASSERT_EQ(rel.compare(0, source.size() - 1, source.substr(1)), 0) << rel;
            shell("cmp " + q(fresh + "/" + rel) + " " + q("/" + rel));
        }
    }
    shell("cp " + q(whole) + " " + q(container));
}

TEST_F(kelrecover, ASelectionNamesEachPathItDoesNotFind)
{
    std::string id = backup();
    const std::string list = dir.file("selection");
    struct {
        const char *what;
        std::vector<std::string> lines;   // the -I list
        std::vector<std::string> missing; // named as not found, in list order
        std::vector<std::string> back;    // restored below the destination, equal to the source
    } cases[] = {
        {"one file and one folder, as backed up", {source + "/a.txt", source + "/sub"}, {}, {"a.txt", "sub"}},
        {"a relative path", {"a.txt", source + "/sub"}, {"a.txt"}, {"sub"}},
        {"two paths not in the backup",
         {source + "/nothing.txt", source + "/a.txt", source + "/sub/none"},
         {source + "/nothing.txt", source + "/sub/none"},
         {"a.txt"}},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(list);
            for (const std::string &l : c.lines)
                out << l << "\n";
        }
        const std::string fresh = dir.file("sel" + std::to_string(n++));
        ran r = recover(with(target(), {"-S", id, "-d", fresh, "-I", list}));
        for (const std::string &b : c.back)
            shell("diff -r --no-dereference " + q(source + "/" + b) + " " + q(fresh + source + "/" + b));
        if (c.missing.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_NE(r.status, 0) << r.out;
        const std::string count = "Some of the files are not found, number of files not restored = " +
                                  std::to_string(c.missing.size()) + ".";
        size_t at = r.out.find(count);
        ASSERT_NE(at, std::string::npos) << r.out;
        // One line each, after the count, in the list's order.
        for (const std::string &m : c.missing) {
            size_t line = r.out.find("The entry '" + m + "' is not found in backup '" + id + "'.", at);
            EXPECT_NE(line, std::string::npos) << m << "\n" << r.out;
            if (line != std::string::npos) at = line;
        }
    }
}

TEST_F(kelrecover, AMountLeavesAReadOnlyFileThatAnUnmountRemoves)
{
    std::string id = backup();
    ran r = recover(with(target(), {"-S", id, "-k", "mount"}));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string mounted = shell("find " + q(install + "/tmp/FBB") + " -type f -name " + q(id));
    ASSERT_FALSE(mounted.empty()) << shell("find " + q(install + "/tmp"));
    mounted.pop_back();
    struct stat st;
    ASSERT_EQ(stat(mounted.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_NE(shell("sqlite3 " + q(mounted) + " 'select count(*) from sqlite_master'"), "0\n");

    r = recover(with(target(), {"-S", id, "-k", "unmount"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(access(mounted.c_str(), F_OK), 0) << "the unmount leaves the mount file";
}

TEST_F(kelrecover, ARequestRecoversTwoSelectedFilesAndAnswersSuccess)
{
    std::string id = backup();
    std::string dest = dir.file("selected");
    std::string request = dir.file("request.json");
    // The request names the backup's client, whose folder on the unit holds it.
    std::string client = shell("ls " + q(appliance + "/zq1/su1") + " | grep -v '^fwdb' | head -n 1");
    ASSERT_FALSE(client.empty());
    client.pop_back();
    shell("jq -n --arg src " + q(source) + " --arg dst " + q(dest) + " --arg id " + q(id) + " --arg c " +
          q(client) +
          " '{version: \"1.0\", recoveryLevel: \"Flr\", assetSourcePath: $src, assetRecoveryPath: $dst,"
          " flrTimestamp: \"1700000000\", traceContext: \"trace-0\", agentBus: {},"
          " container: [{taskId: \"task-1\", naturalId: \"nat-1\", ssid: $id, size: \"1\", assetName: $src,"
          " clientName: $c, assetTraceContext: \"trace-1\", fileList: ["
          " {fileName: ($src + \"/a.txt\"), fileSize: \"1\"},"
          " {fileName: ($src + \"/sub/deeper/n m.txt\"), fileSize: \"1\"}]}]}' > " +
          q(request));
    ran r = recover(with(target(), {"-h", "DFA_SI_ZQTAG=" + client, "-j", request}));
    EXPECT_EQ(r.status, 0) << r.out;
    std::string response = dir.file("request_response.json");
    EXPECT_EQ(shell("jq -r .response.status " + q(response)), "SUCCESS\n") << slurp(response);
    std::string a = shell("find " + q(dest) + " -name a.txt");
    std::string n = shell("find " + q(dest) + " -name 'n m.txt'");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(n.empty());
    a.pop_back();
    n.pop_back();
    shell("cmp " + q(a) + " " + q(source + "/a.txt") + " && cmp " + q(n) + " " +
          q(source + "/sub/deeper/n m.txt"));
    EXPECT_EQ(shell("getfattr -d --absolute-names " + q(n) + " | tail -n +2"),
              shell("getfattr -d --absolute-names " + q(source + "/sub/deeper/n m.txt") + " | tail -n +2"));
    EXPECT_EQ(shell("find " + q(dest) + " -name b.bin"), "") << "only the selected files come back";
}

// The logs, the statistics file and the response name what was restored
// and where: made for their owner alone, in folders of their owner alone,
// whatever the umask.
TEST_F(kelrecover, ItsLogsStatisticsAndResponseAreTheOwnersAloneWhateverTheUmask)
{
    for (const char *sub : {"/logs", "/tmp"})
        ASSERT_EQ(rmdir((install + sub).c_str()), 0);
    mode_t old = umask(0);
    std::string id = backup();
    ran r = recover(with(target(), {"-S", id, "-d", dir.file("fresh")}));
    std::string client = shell("ls " + q(appliance + "/zq1/su1") + " | grep -v '^fwdb' | head -n 1");
    client.pop_back();
    std::string request = dir.file("request.json");
    shell("jq -n --arg src " + q(source) + " --arg dst " + q(dir.file("selected")) + " --arg id " + q(id) +
          " --arg c " + q(client) +
          " '{version: \"1.0\", recoveryLevel: \"Flr\", assetSourcePath: $src, assetRecoveryPath: $dst,"
          " flrTimestamp: \"1700000000\", traceContext: \"trace-0\", agentBus: {},"
          " container: [{taskId: \"task-1\", naturalId: \"nat-1\", ssid: $id, size: \"1\", assetName: $src,"
          " clientName: $c, assetTraceContext: \"trace-1\", fileList: ["
          " {fileName: ($src + \"/a.txt\"), fileSize: \"1\"}]}]}' > " +
          q(request));
    ran j = recover(with(target(), {"-h", "DFA_SI_ZQTAG=" + client, "-j", request}));
    umask(old);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(j.status, 0) << j.out;
    std::string listing = shell("find " + q(install) + " -printf '%m %p\\n'");
    EXPECT_NE(shell("find " + q(install + "/logs") + " -name 'kelrecover_*.log'"), "") << listing;
    EXPECT_NE(shell("find " + q(install + "/tmp") + " -name 'recovery_stats_*.json'"), "") << listing;
    for (const char *sub : {"/logs", "/tmp"})
        EXPECT_EQ(shell("find " + q(install + sub) +
                        " \\( -type f ! -perm 0600 \\) -o \\( -type d ! -perm 0700 \\) " +
                        "-printf '%m %p\\n'"),
                  "")
            << listing;
    EXPECT_EQ(shell("stat -c %a " + q(dir.file("request_response.json"))), "600\n");
}

TEST_F(kelrecover, ThePasswordPairLeavesTheProcessList)
{
    std::string id = backup();
    // The path list comes from a pipe the test holds open: the program waits there,
    // after its entry has read the password.
    int pipefd[2];
    // Neither end may stay open in the child beyond its standard input, or it never sees the end.
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    std::string out = dir.file("waiting.out");
    pid_t pid = start(KP_KELRECOVER, with(target("right"), {"-S", id, "-d", dir.file("w"), "-I", "-"}), env(),
                      out, pipefd[0]);
    close(pipefd[0]);
    // Wait (without a clock) until the run has opened its connection, which follows the entry.
    // The main thread then sleeps in a read of the pipe.
    std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    bool waiting = false;
    for (int round = 0; round < 30000 && !waiting; round++) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) FAIL() << "kelrecover ended early: " << slurp(out);
        waiting = slurp(wchan).find("pipe") != std::string::npos ||
                  slurp(out).find("Opening a Veltrane ZQ System connection.") != std::string::npos;
        if (!waiting) usleep(10000);
    }
    ASSERT_TRUE(waiting) << "kelrecover never waited for its path list: " << slurp(out);
    std::string args = shell("ps -o args= -p " + std::to_string(pid));
    std::string encoded = shell("printf right | base64");
    encoded.pop_back();
    EXPECT_EQ(args.find(encoded), std::string::npos) << args;
    EXPECT_NE(args.find("DFA_SI_ZQ_PASSWORD=****"), std::string::npos) << args;
    std::string line = source + "/a.txt\n";
    ASSERT_EQ(write(pipefd[1], line.data(), line.size()), (ssize_t)line.size());
    close(pipefd[1]);
    ran r = finish(pid, out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(encoded), std::string::npos) << "the password shows in the output";
}

// A request that cannot be carried out, wholly or in part, ends with the
// status its response gives (0 SUCCESS, 170 PARTIAL_SUCCESS, 255 FAILURE),
// says the same on its last line, and restores only what it reports.
TEST_F(kelrecover, ARequestEndsWithTheStatusAndLastLineItsResponseGives)
{
    const std::string full = backup();
    const std::string client = clientFolder();
    ASSERT_FALSE(client.empty());
    const std::string asFull = dir.file("as full");
    shell("cp -a " + q(source) + " " + q(asFull));
    // An incremental in which a.txt is rewritten, sub/b.bin is deleted and new.txt is added.
    shell("cd " + q(source) + " && printf 'rewritten\\n' > a.txt && rm sub/b.bin && printf new > new.txt");
    const std::string incr = backup({"-l", "incr"});
    const std::string parent = source.substr(0, source.rfind('/'));
    const std::string afile = dir.file("afile");
    std::ofstream(afile) << "kept\n";
    const std::string list = dir.file("list");
    std::ofstream(list) << source << "/a.txt\n";
    // Backups the catalogue of the client does not hold.
    auto unknown = [&](int count) {
        std::vector<container> all;
        for (int n = 1; n <= count; n++)
            all.push_back({std::to_string(1700000000 + n), "/gone/" + std::to_string(n), client, {}});
        return all;
    };
    const container whole{full, source, client, {}};
    std::vector<container> goodAndUnknown = unknown(256);
    goodAndUnknown.insert(goodAndUnknown.begin(), whole);
    auto failed = [](int n) {
        return "The recovery request failed: none of its " + std::to_string(n) + " backups is recovered.";
    };
    auto partial = [](int done, int all) {
        return "The recovery request is completed with errors: " + std::to_string(done) + " of its " +
               std::to_string(all) + " backups are recovered, and the response names the others.";
    };
    struct {
        const char *what;
        std::string level, sourcePath, recoveryPath;
        std::vector<container> containers;
        std::vector<std::string> extra; // beside -j
        int status;
        const char *outcome;
        std::string last; // the end of the last line
        std::string said; // a line before it
        bool restored;    // the full backup's tree is at recoveryPath + source
    } cases[] = {
        {"a source path that is not a prefix of the asset",
         "Image",
         "/elsewhere",
         dir.file("d1"),
         {whole},
         {"-i", "y"},
         255,
         "FAILURE",
         failed(1),
         "Unable to build the recovery pathname.",
         false},
        {"a relative source path",
         "Image",
         "src",
         dir.file("d2"),
         {whole},
         {"-i", "y"},
         255,
         "FAILURE",
         failed(1),
         "Unable to build the recovery pathname.",
         false},
        {"a recovery path that is a file",
         "Flr",
         source,
         afile,
         {whole},
         {},
         255,
         "FAILURE",
         failed(1),
         "Not a directory",
         false},
        {"one unknown backup",
         "Flr",
         source,
         dir.file("d3"),
         unknown(1),
         {},
         255,
         "FAILURE",
         failed(1),
         "is not in the catalogue",
         false},
        {"256 unknown backups",
         "Flr",
         source,
         dir.file("d4"),
         unknown(256),
         {},
         255,
         "FAILURE",
         failed(256),
         "is not in the catalogue",
         false},
        {"a good backup and 256 unknown ones",
         "Flr",
         source,
         dir.file("d5"),
         goodAndUnknown,
         {},
         170,
         "PARTIAL_SUCCESS",
         partial(1, 257),
         "is not in the catalogue",
         true},
        {"a full and its incremental into one place",
         "Flr",
         source,
         dir.file("d6"),
         {whole, {incr, source, client, {}}},
         {},
         255,
         "FAILURE",
         failed(2),
         "The containers of backup '" + full + "' of '" + source + "' and of backup '" + incr + "' of '" +
             source + "' would be recovered into one place",
         false},
        {"one backup twice, once named as another asset",
         "Flr",
         source,
         dir.file("d10"),
         {whole, {full, "/not/its/asset", client, {}}},
         {},
         170,
         "PARTIAL_SUCCESS",
         partial(1, 2),
         "The containers of backup '" + full + "' of '" + source + "' and of backup '" + full + "' of '" +
             source + "' would be recovered into one place",
         true},
        {"a client name that names no folder",
         "Flr",
         source,
         dir.file("d11"),
         {{full, source, "../" + client, {}}},
         {},
         255,
         "FAILURE",
         failed(1),
         "The client name '../" + client + "' of the container of backup '" + full +
             "' names no folder of backups",
         false},
        {"-d beside -j",
         "Flr",
         source,
         dir.file("d7"),
         {whole},
         {"-d", dir.file("d7")},
         255,
         "FAILURE",
         "-d is not taken beside it.",
         "",
         false},
        {"-S beside -j",
         "Flr",
         source,
         dir.file("d8"),
         {whole},
         {"-S", incr},
         255,
         "FAILURE",
         "-S is not taken beside it.",
         "",
         false},
        {"-I beside -j",
         "Flr",
         source,
         dir.file("d9"),
         {whole},
         {"-I", list},
         255,
         "FAILURE",
         "-I is not taken beside it.",
         "",
         false},
        {"a relative recovery path",
         "Flr",
         source,
         "relative-destination",
         {whole},
         {},
         255,
         "FAILURE",
         failed(1),
         "is not absolute",
         false},
    };
    // A relative path would be taken below the program's working folder: one of the test's own.
    const std::string cwd = dir.file("cwd");
    shell("mkdir -p " + q(cwd));
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string request = dir.file("request" + std::to_string(++n) + ".json");
        writeRequest(request, c.level, c.sourcePath, c.recoveryPath, c.containers);
        // The run's pair names the backups' client, as the managing service gives it.
        ran r = recover(with(with(target(), {"-h", "DFA_SI_ZQTAG=" + client, "-j", request}), c.extra));
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::string response = dir.file("request" + std::to_string(n) + "_response.json");
        EXPECT_EQ(shell("jq -r .response.status " + q(response)), std::string(c.outcome) + "\n")
            << slurp(response);
        EXPECT_TRUE(endsWith(lastLine(r.out), c.last)) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        if (c.restored) {
            shell("diff -r --no-dereference " + q(asFull) + " " + q(c.recoveryPath + source));
        } else {
            EXPECT_EQ(shell("cd " + q(cwd) + " && find . -mindepth 1; find " + q(c.recoveryPath) +
                            " -type f 2>/dev/null | grep -v '^" + afile + "$' || true"),
                      "")
                << "nothing is restored";
        }
        EXPECT_EQ(slurp(afile), "kept\n");
    }
    EXPECT_EQ(chdir(here), 0);
}

// Requests that succeed: each container's backup is looked for in its own
// client's folder (without -h DFA_SI_ZQTAG, and with it for another
// client's), several streams print no error, and an image-level request
// into a folder that does not exist asks nobody.
TEST_F(kelrecover, ARequestRecoversEachContainerFromItsOwnClientAndSaysNoErrorOnSuccess)
{
    const std::string first = backup();
    const std::string client = clientFolder();
    ASSERT_FALSE(client.empty());
    // A second asset, backed up as another client.
    const std::string other = dir.file("other tree");
    shell("mkdir -p " + q(other + "/in") + " && seq 1 500 > " + q(other + "/in/numbers") +
          " && printf two > " + q(other + "/two.txt"));
    std::string saved = source;
    source = other;
    const std::string second = backup({"-a", "DFA_SI_ZQTAG=elsewhere"});
    const std::string third = backup();
    source = saved;
    ASSERT_EQ(shell("ls " + q(appliance + "/zq1/su1") + " | grep -c -x elsewhere"), "1\n");
    const std::string parent = source.substr(0, source.rfind('/'));
    struct {
        const char *what;
        std::string level;
        std::vector<container> containers;
        std::vector<std::string> extra;
        std::vector<std::string> trees; // restored below the recovery path: their own path (Flr), the
                                        // part below the source path (Image)
    } cases[] = {
        {"no DFA_SI_ZQTAG", "Flr", {{first, source, client, {}}}, {}, {source}},
        {"an empty client name: the catalogue row of a backup made as another client",
         "Flr",
         {{second, other, "", {}}},
         {},
         {other}},
        {"two clients, DFA_SI_ZQTAG of one",
         "Flr",
         {{first, source, client, {}}, {second, other, "elsewhere", {}}},
         {"-h", "DFA_SI_ZQTAG=" + client},
         {source, other}},
        {"two streams",
         "Flr",
         {{first, source, client, {}}, {third, other, client, {}}},
         {"-M", "2", "-h", "DFA_SI_ZQTAG=" + client},
         {source, other}},
        {"an image-level request without -i into a folder that does not exist",
         "Image",
         {{first, source, client, {}}},
         {"-h", "DFA_SI_ZQTAG=" + client},
         {source}},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string request = dir.file("ok" + std::to_string(++n) + ".json");
        const std::string dest = dir.file("ok" + std::to_string(n)) + "/out";
        writeRequest(request, c.level, parent, dest, c.containers);
        // setsid: no terminal to ask a question on.
        ran r = run("/usr/bin/setsid", with({KP_KELRECOVER}, with(with(target(), {"-j", request}), c.extra)),
                    env(), dir.file("kelrecover.out"));
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string response = dir.file("ok" + std::to_string(n) + "_response.json");
        EXPECT_EQ(shell("jq -r .response.status " + q(response)), "SUCCESS\n") << slurp(response);
        const std::string all = std::to_string(c.containers.size());
        EXPECT_TRUE(endsWith(lastLine(r.out), "The recovery request is completed: all " + all +
                                                  " of its backups are recovered."))
            << r.out;
        EXPECT_EQ(r.out.find("kelrecover Error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Any existing data"), std::string::npos) << r.out;
        for (const std::string &tree : c.trees) {
            const std::string restored = dest + (c.level == "Flr" ? tree : tree.substr(parent.size()));
            shell("diff -r --no-dereference " + q(tree) + " " + q(restored));
            EXPECT_EQ(metadataOf(tree), metadataOf(restored));
        }
    }
}

} // namespace
