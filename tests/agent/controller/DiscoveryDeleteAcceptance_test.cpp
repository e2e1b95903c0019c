// kelcon run as a program, as the agent service does: a "discovery" of
// "ASSETS" lists a loop-mounted ext4 file system with its natural
// identifier, capacity and UUID, publishes its steps on the agent bus and
// starts the metadata clean-up; after two kelsave backups of a folder, a
// "delete" of the older one, with the appliance password in the
// installation's credential store alone, takes its row out of both
// catalogues while the newer row and every backup file stay; beside a
// running backup of the folder, it is refused and changes nothing.
#include "agent/controller/Command.h"
#include "agentbase/keycoffer/kcbinding.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/support/kelstandin.h"
#include "tests/support/waiting.h"

#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>

namespace
{

using kptest::command_output;
using kptest::ran;
using kptest::slurp;

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

struct KelconDiscoveryDeleteAcceptance : ::testing::Test {
    kptest::kelstandin standin;
    std::string out;
    std::vector<std::string> mounts;                   // unmounted at the end, last first
    std::string source, local, remote, tagFolder, tag; // of twoBackups

    void SetUp() override
    {
        if (!standin.why().empty()) GTEST_SKIP() << standin.why();
        out = standin.dir.file("answer.json");
    }
    void TearDown() override
    {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    std::string shell(const std::string &cmd)
    {
        auto [code, text] = kptest::command_result(cmd + " 2>&1");
        EXPECT_EQ(code, 0) << cmd << "\n" << text;
        return text;
    }
    // The request file through kelcon; the answer's text.
    std::string kelcon(const std::string &request)
    {
        std::string in = standin.dir.file("request.json");
        std::ofstream(in) << request;
        kptest::command_result("(env -i PATH=/usr/bin:/bin BXR_DIR_PATH=" + q(standin.install) +
                               " ZQPSTUB_ROOT=" + q(standin.appliance) + " ZQPSTUB_AUTOCREATE=1 " +
                               q(KP_KELCON) + " < " + q(in) + " > " + q(out) + " 2> " + q(out + ".err") +
                               ")");
        return slurp(out);
    }
    std::string jq(const std::string &filter)
    {
        return trimmed(command_output("jq -r " + q(filter) + " " + q(out)));
    }
    // The start times of the catalogue's rows, in order, one space apart.
    std::string rows(const std::string &path)
    {
        return trimmed(command_output("sqlite3 " + q(path) +
                                      " 'SELECT startTime FROM tbl_backups ORDER BY 1;' | tr '\\n' ' '"));
    }
    // Every column of the catalogue's rows of the asset.
    std::string assetRows(const std::string &path, const std::string &asset)
    {
        return command_output("sqlite3 " + q(path) + " \"SELECT * FROM tbl_backups WHERE savesetName = '" +
                              asset + "' ORDER BY startTime;\"");
    }
    std::string applianceFiles()
    {
        return command_output("cd " + q(standin.appliance + "/zq1/su1") +
                              " && find . -type f ! -name 'fwdb.rec*' | sort");
    }
    // Waits for the clock's next second, so that the next backup has its own start time.
    void nextSecond() { shell("t=$(date +%s); while [ \"$(date +%s)\" = \"$t\" ]; do sleep 0.1; done"); }
    // Two backups of the folder "source", in seconds of their own; both
    // catalogues hold their start times, older first. Sets local, remote,
    // tagFolder and tag.
    void twoBackups(std::string &older, std::string &newer)
    {
        source = standin.dir.file("source");
        shell("mkdir -p " + q(source) + " && seq 1 2000 > " + q(source + "/a.txt"));
        ran first = standin.kelsave(source);
        ASSERT_EQ(first.status, 0) << first.out;
        shell("seq 1 100 > " + q(source + "/b.txt"));
        nextSecond();
        ran second = standin.kelsave(source);
        ASSERT_EQ(second.status, 0) << second.out;
        local = standin.install + "/settings/fwdb.rec";
        remote = trimmed(command_output("find " + q(standin.appliance + "/zq1/su1") + " -name fwdb.rec"));
        ASSERT_FALSE(remote.empty());
        std::string before = rows(local);
        ASSERT_EQ(before, rows(remote));
        std::istringstream times(before);
        times >> older >> newer;
        ASSERT_FALSE(newer.empty()) << before;
        tagFolder = remote.substr(0, remote.rfind('/'));
        tag = tagFolder.substr(tagFolder.rfind('/') + 1);
    }
    // The appliance password goes into the installation's credential store with the store library alone.
    void storePassword()
    {
        std::string lib = standin.install + "/lib";
        ASSERT_EQ(symlink(KP_KEYCOFFER_LIBRARY, (lib + "/" KC_LIBRARY_NAME).c_str()), 0);
        std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
        ASSERT_EQ(symlink(module.c_str(), (lib + "/" KC_CRYPTO_LIBRARY).c_str()), 0);
        std::string store = standin.install + "/keycoffer";
        mkdir(store.c_str(), 0700);
        char *error = zq_store_keycoffer_secrets(lib.c_str(), store.c_str(), "backup@zq1", "right");
        ASSERT_EQ(error, nullptr) << error;
    }
    // One copy of a delete request: the backup of start time tx, of the client tag.
    std::string copy(const std::string &asset, const std::string &tx, const std::string &id)
    {
        return "{\"assetIds\":[\"" + asset + "\"],\"naturalIds\":[\"" + id + "\"],\"transactionId\":\"" + tx +
               "\",\"clientName\":\"" + tag +
               "\",\"backupTargets\":[{\"ddHostInfo\":{\"value\":\"zq1\"},\"username\":\"backup\","
               "\"devicePath\":\"su1\"}]}";
    }
    std::string kelconDelete(const std::vector<std::string> &copies)
    {
        std::string list;
        for (const std::string &c : copies)
            list += (list.empty() ? "" : ",") + c;
        return kelcon("{\"command\":\"delete\",\"arguments\":{\"deleteArguments\":{\"parentSessionId\":"
                      "\"s1\",\"copyDeletionInfo\":[{\"copies\":[" +
                      list + "]}]}}}");
    }
    // kelsave of folder started as the stand-in's kelsave runs it, without waiting; its output into out.
    pid_t startKelsave(const std::string &folder, const std::vector<std::string> &extra,
                       const std::vector<std::string> &env, const std::string &outPath)
    {
        std::vector<std::string> args = {"-a", "DFA_SI_ZQ_HOST=zq1",     "-a", "DFA_SI_ZQ_USER=backup",
                                         "-a", "DFA_SI_DEVICE_PATH=su1", "-a", "DFA_SI_TECHNOLOGY=fbb"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(folder);
        std::vector<std::string> e = {"ZQPSTUB_ROOT=" + standin.appliance, "ZQPSTUB_AUTOCREATE=1",
                                      "BXR_DIR_PATH=" + standin.install, "DFA_SI_ZQ_PASSWORD=right"};
        e.insert(e.end(), env.begin(), env.end());
        return kptest::start_program(KP_KELSAVE, args,
                                     {"BXR_MAST", "BXR_DIR_PATH", "DFA_SI_ZQ_PASSWORD",
                                      "DFA_SI_ZQ_PASSWORD_FD", "ZQPSTUB_FAULTS", "LC_ALL", "LANG",
                                      "LC_CTYPE"},
                                     e, outPath);
    }
    std::string natural(const std::string &identity)
    {
        std::string file = standin.dir.file("identity");
        std::ofstream(file) << "FILE_SYSTEM" << identity;
        return "R01" +
               trimmed(command_output("openssl dgst -sha256 -binary " + q(file) + " | basenc --base64url"));
    }
};

TEST_F(KelconDiscoveryDeleteAcceptance, DiscoveryListsALoopMountedFileSystemWithItsIdentity)
{
    // A file system of its own, and a fake keladmin laid over /usr/bin for this namespace.
    std::string mnt = standin.dir.file("asset fs"), image = standin.dir.file("fs.img");
    // blkid trusts its cache for a loop device probed in the last seconds, as
    // another test's image on the same device may have been: a cache of this
    // namespace's own, empty, so each probe here reads the device.
    shell("mkdir -p /run/blkid && mount -t tmpfs -o size=1m tmpfs /run/blkid");
    mounts.push_back("/run/blkid");
    shell("mkdir -p " + q(mnt) + " && truncate -s 8M " + q(image) + " && mkfs.ext4 -q -F " + q(image) +
          " && mount -o loop " + q(image) + " " + q(mnt));
    mounts.push_back(mnt);
    std::string over = standin.dir.file("over");
    shell("mkdir -p " + q(over) + " && mount -t tmpfs tmpfs " + q(over) + " && mkdir " + q(over + "/u") +
          " " + q(over + "/w"));
    mounts.push_back(over);
    shell("mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=" + over + "/u,workdir=" + over +
          "/w /usr/bin");
    mounts.push_back("/usr/bin");
    std::string argv = standin.dir.file("keladmin.argv");
    std::ofstream("/usr/bin/keladmin")
        << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > " << q(argv + ".part")
        << " && mv " << q(argv + ".part") << " " << q(argv) << "\n";
    chmod("/usr/bin/keladmin", 0755);

    bustest::patient_publishers patience;
    kptest::tempdir received;
    std::string cmd = std::string("exec timeout 120 /usr/bin/python3 '") + KP_ZMQPEER + "' proxy '" +
                      received.path() + "' 5";
    FILE *proxy = popen(cmd.c_str(), "r");
    ASSERT_NE(proxy, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof line, proxy), nullptr);
    std::istringstream words(line);
    std::string tag, write, read;
    words >> tag >> write >> read;
    ASSERT_EQ(tag, "ports");

    std::list<std::string> ids;
    DiscoverCommand::computeNaturalId(ids, "App One", false);
    std::string request = "{\"command\":\"discovery\",\"arguments\":{\"discoveryType\":\"ASSETS\","
                          "\"parentSessionId\":\"sess-9\",\"taskId\":\"task-9\",\"agentBus\":{\"ipAddress\":"
                          "\"127.0.0.1\",\"writePort\":\"" +
                          write + "\",\"readPort\":\"" + read +
                          "\",\"msgFrequency\":\"2\"},\"applicationSystems\":{\"name\":\"App One\","
                          "\"applicationClusterDetail\":{\"type\":\"STANDALONE\"},\"naturalIds\":[\"" +
                          ids.front() + "\"]}}}";
    std::string answer = kelcon(request);
    // A proxy left waiting for steps that never came ends on its own.
    std::string device = trimmed(command_output("findmnt -n -o SOURCE --target " + q(mnt)));
    std::string uuid = trimmed(command_output("blkid -c /dev/null -o value -s UUID " + q(device)));
    ASSERT_FALSE(uuid.empty());
    std::string host = trimmed(command_output("hostname"));
    std::string identity = host.substr(0, host.find('.')) + uuid + mnt;
    for (char &c : identity)
        c = (char)tolower((unsigned char)c);
    std::string select = ".response.ASSETS[] | select(.name == \"" + mnt + "\")";
    EXPECT_EQ(jq("[" + select + "] | length"), "1") << answer;
    EXPECT_EQ(jq(select + " | .naturalIds[0]"), natural(identity)) << answer;
    EXPECT_EQ(jq(select + " | .applicationExternalAttrs.volumeGuid"), uuid);
    EXPECT_EQ(jq(select + " | .storageCapacity.totalSize"),
              trimmed(command_output("df -B1 --output=size " + q(mnt) + " | tail -n 1 | tr -d ' '")));
    EXPECT_EQ(jq(".errors | length"), "0") << answer;

    // The steps: gathering and building, started and completed, and the status.
    std::vector<std::string> steps;
    int seen = 0;
    while (seen < 5 && fgets(line, sizeof line, proxy) != nullptr)
        seen++;
    pclose(proxy);
    ASSERT_EQ(seen, 5);
    for (int i = 0; i < 5; i++) {
        std::string f = received.file(std::to_string(i));
        steps.push_back(trimmed(command_output("jq -r '.. | objects | select(has(\"status\")) | [.step, "
                                               ".status, .taskId, .sessionId] | join(\"|\")' " +
                                               q(f) + " | head -n 1")));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "File System - Gathering information for assets|STEP_STARTED|task-9|sess-9",
                         "File System - Gathering information for assets|STEP_COMPLETED|task-9|sess-9",
                         "File System - Building asset discovery response|STEP_STARTED|task-9|sess-9",
                         "File System - Building asset discovery response|STEP_COMPLETED|task-9|sess-9",
                         "|SUCCESS|task-9|sess-9"}));
    // The clean-up was started with its arguments; it runs on after kelcon.
    shell("for i in $(seq 1 600); do [ -f " + q(argv) + " ] && break; sleep 0.1; done");
    EXPECT_EQ(slurp(argv), "/usr/bin/keladmin\nclean\n-metarec\n");
}

TEST_F(KelconDiscoveryDeleteAcceptance, DeleteTakesTheOlderBackupOutOfBothCatalogues)
{
    std::string older, newer;
    ASSERT_NO_FATAL_FAILURE(twoBackups(older, newer));
    std::string filesBefore = applianceFiles();
    ASSERT_NO_FATAL_FAILURE(storePassword());
    std::string answer = kelconDelete({copy("asset-1", older, "copy-old")});
    EXPECT_EQ(jq(".response.status"), "SUCCESS") << answer;
    EXPECT_EQ(jq(".response.copiesInfo[0].successfulCopyNaturalIds | join(\",\")"), "copy-old") << answer;
    EXPECT_EQ(jq(".response.copiesInfo[0].failedCopyNaturalIds | length"), "0");
    EXPECT_EQ(rows(local), newer);
    EXPECT_EQ(rows(remote), newer);
    EXPECT_EQ(applianceFiles(), filesBefore);
    EXPECT_NE(access((tagFolder + "/fwdb.rec.lck").c_str(), F_OK), 0);
}

// A delete beside a running incremental of the asset (held inside the
// appliance stand-in at its first data write, holding the asset's run lock)
// changes nothing of that asset and names the running backup, while another
// asset's copy in the same request goes; released, the incremental completes
// and restores, and the same delete then succeeds.
TEST_F(KelconDiscoveryDeleteAcceptance, DeleteBesideARunningBackupOfTheAssetIsRefused)
{
    std::string older, newer;
    ASSERT_NO_FATAL_FAILURE(twoBackups(older, newer));
    std::string other = standin.dir.file("other");
    shell("mkdir -p " + q(other) + " && seq 1 300 > " + q(other + "/o.txt"));
    nextSecond();
    ran otherRun = standin.kelsave(other);
    ASSERT_EQ(otherRun.status, 0) << otherRun.out;
    std::string otherTime = kptest::kelstandin::saveset_id(otherRun);
    ASSERT_EQ(rows(local), older + " " + newer + " " + otherTime);
    ASSERT_NO_FATAL_FAILURE(storePassword());

    shell("seq 1 50 > " + q(source + "/c.txt") + " && echo changed >> " + q(source + "/a.txt"));
    nextSecond();
    const std::string gate = standin.dir.file("gate");
    kptest::holdmark mark(gate);
    const std::string incrOut = standin.dir.file("incr.out");
    pid_t pid =
        startKelsave(source, {"-l", "incr"}, {"ZQPSTUB_FAULTS=zqp_write(*.ss)#1=hold:" + gate}, incrOut);
    ASSERT_GT(pid, 0);
    // The held run ends however the case ends.
    struct reaper {
        pid_t pid;
        ~reaper()
        {
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    ASSERT_TRUE(mark.reached(pid)) << slurp(incrOut);

    const std::string localBefore = assetRows(local, source), remoteBefore = assetRows(remote, source);
    ASSERT_NE(localBefore, "");
    std::string answer =
        kelconDelete({copy("asset-1", older, "copy-old"), copy("asset-2", otherTime, "copy-other")});
    EXPECT_EQ(jq(".response.status"), "PARTIAL_SUCCESS") << answer;
    const std::string one = ".response.copiesInfo[] | select(.assetNaturalId == \"asset-1\")";
    const std::string two = ".response.copiesInfo[] | select(.assetNaturalId == \"asset-2\")";
    EXPECT_EQ(jq(one + " | .failedCopyNaturalIds | join(\",\")"), "copy-old") << answer;
    EXPECT_EQ(jq(one + " | .successfulCopyNaturalIds | length"), "0") << answer;
    EXPECT_EQ(jq(two + " | .successfulCopyNaturalIds | join(\",\")"), "copy-other") << answer;
    EXPECT_EQ(jq(two + " | .failedCopyNaturalIds | length"), "0") << answer;
    // The one error names the copy, its asset and the running backup.
    EXPECT_EQ(jq(".response.errorMessage"), "\nThe backup copy copy-old (transaction id " + older + ") of '" +
                                                source + "' is not deleted: a backup of it is running.")
        << answer;
    // Nothing of the running backup's asset changed; the other asset's row went from both.
    EXPECT_EQ(assetRows(local, source), localBefore);
    EXPECT_EQ(assetRows(remote, source), remoteBefore);
    EXPECT_EQ(assetRows(local, other), "");
    EXPECT_EQ(assetRows(remote, other), "");

    // Released, the incremental completes and restores the folder as it is now.
    std::ofstream(gate) << "go";
    ran incr = kptest::finish_program(pid, incrOut);
    reap.pid = 0;
    ASSERT_EQ(incr.status, 0) << incr.out;
    std::string incrId = kptest::kelstandin::saveset_id(incr);
    ASSERT_FALSE(incrId.empty()) << incr.out;
    std::string into = standin.dir.file("restored");
    ran back = standin.kelrecover({"-S", incrId, "-d", into});
    ASSERT_EQ(back.status, 0) << back.out;
    shell("diff -r --no-dereference " + q(source) + " " + q(into + source));

    // With no backup of it running, the same delete goes through.
    answer = kelconDelete({copy("asset-1", older, "copy-old")});
    EXPECT_EQ(jq(".response.status"), "SUCCESS") << answer;
    EXPECT_EQ(jq(".response.copiesInfo[0].successfulCopyNaturalIds | join(\",\")"), "copy-old") << answer;
    EXPECT_EQ(rows(local), newer + " " + incrId);
    EXPECT_EQ(rows(remote), newer + " " + incrId);
}

} // namespace
