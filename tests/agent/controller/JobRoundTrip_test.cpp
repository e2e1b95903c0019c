// kelcon's backup and recovery requests with the real kelsave and kelrecover
// on the appliance stand-in: a folder backed up and recovered into a fresh
// folder through requests alone, and a wrong password answered as a failure
// with the child's lines.
#include "agentbase/keycoffer/kcbinding.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/support/kelstandin.h"

#include <fstream>
#include <gtest/gtest.h>
#include <libgen.h>
#include <sys/stat.h>

namespace
{

using kptest::command_output;
using kptest::slurp;

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

std::string folderOf(const char *path)
{
    std::string copy = path;
    return dirname(&copy[0]);
}

// A user of the stand-in whose password no other text holds.
const char *const User = "keeper";
const char *const Password = "Qv7-unique-Pw";

// Reads every file closed or moved into folder (and below) as it appears,
// into one file, until the watch ends: what the children's files ever held.
class folderWatch
{
  public:
    folderWatch(const std::string &folder, const std::string &log) : folder_(folder), log_(log)
    {
        std::string ready = log + ".ready";
        std::string script = "inotifywait -m -r -e close_write,moved_to --format '%w%f' " + q(folder) +
                             " 2> " + q(ready) + " | while IFS= read -r f; do echo \"== $f\" >> " + q(log) +
                             "; cat \"$f\" >> " + q(log) + " 2>/dev/null; done";
        pid_ = kptest::command_output("setsid bash -c " + q(script) + " > /dev/null 2>&1 & echo $!");
        while (!pid_.empty() && pid_.back() == '\n')
            pid_.pop_back();
        // Until the watch is set up nothing may be written; a watcher that ended (no
        // inotifywait: scripts/setup installs it) is not waited for.
        std::string wait = "until grep -q 'Watches established' " + q(ready) + " 2>/dev/null; do kill -0 " +
                           pid_ + " 2>/dev/null || exit 1; sleep 0.01; done";
        ready_ = kptest::command_result(wait).first == 0 &&
                 kptest::command_result("pgrep -s " + pid_ + " inotifywait").first == 0;
    }
    // A watch a failed case did not finish ends with it.
    ~folderWatch()
    {
        if (!pid_.empty() && !finished_) kptest::command_result("kill -- -" + pid_ + " 2>/dev/null");
    }
    folderWatch(const folderWatch &) = delete;
    folderWatch &operator=(const folderWatch &) = delete;
    bool ready() const { return ready_; }
    // Ends the watch once a last file has been read: everything before it has been too.
    std::string finish()
    {
        std::string mark = folder_ + "/.watch-end";
        kptest::command_output(": > " + q(mark) + " && until grep -qF " + q("== " + mark) + " " + q(log_) +
                               "; do sleep 0.01; done; rm -f " + q(mark) + "; kill -- -" + pid_);
        finished_ = true;
        return slurp(log_);
    }

  private:
    std::string folder_, log_, pid_;
    bool ready_ = false;
    bool finished_ = false;
};

const char *const JobA = "1a2b3c4d-0000-4000-8000-00000000000a";
const char *const JobB = "1a2b3c4d-0000-4000-8000-00000000000b";

struct jobRoundTrip : ::testing::Test {
    kptest::kelstandin standin;
    std::string source, out;

    void SetUp() override
    {
        if (!standin.why().empty()) GTEST_SKIP() << standin.why();
        source = standin.dir.file("source tree");
        shell("mkdir -p " + q(source + "/sub/deeper") + " && cd " + q(source) +
              " && printf 'first\\n' > a.txt && : > empty && head -c 150000 /dev/urandom > sub/b.bin"
              " && seq 1 3000 > 'sub/deeper/n m.txt' && ln -s a.txt link && chmod 0640 sub/b.bin"
              " && setfacl -m u:nobody:r-- a.txt && setfattr -n user.seed -v one sub/b.bin");
        out = standin.dir.file("answer.json");
        std::string hash = command_output("openssl passwd -6 -salt kpsalt34 " + q(Password));
        hash.pop_back();
        std::ofstream(standin.appliance + "/zq1/.zqpstub/users", std::ios::app)
            << User << ":" << hash << ":su1\n";
    }
    std::string shell(const std::string &cmd)
    {
        auto [code, text] = kptest::command_result(cmd + " 2>&1");
        EXPECT_EQ(code, 0) << cmd << "\n" << text;
        return text;
    }
    // The request jq makes from its arguments, through kelcon; the answer's text.
    std::string kelcon(const std::string &jqArgs, const std::string &program)
    {
        std::string in = standin.dir.file("request.json");
        shell("jq -n " + jqArgs + " " + q(program) + " > " + q(in));
        std::string path = folderOf(KP_KELSAVE) + ":" + folderOf(KP_KELRECOVER) + ":/usr/bin:/bin";
        kptest::command_result("env -i PATH=" + q(path) + " BXR_DIR_PATH=" + q(standin.install) +
                               " ZQPSTUB_ROOT=" + q(standin.appliance) + " ZQPSTUB_AUTOCREATE=1 " +
                               q(KP_KELCON) + " < " + q(in) + " > " + q(out) + " 2>&1");
        return slurp(out);
    }
    std::string jq(const std::string &filter)
    {
        std::string text = command_output("jq -r " + q(filter) + " " + q(out));
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // The password AES-256-CBC enciphered as the agent service does: the key the
    // SHA-256 digest of the trace context written twice, the vector in front, Base64.
    std::string enciphered(const std::string &password, const std::string &traceContext)
    {
        std::string key =
            command_output("printf %s " + q(traceContext + traceContext) + " | sha256sum | cut -c1-64");
        key.pop_back();
        const std::string iv = "0f0e0d0c0b0a09080706050403020100";
        size_t pad = 16 - password.size() % 16;
        std::string cipher = standin.dir.file("cipher.bin");
        shell("{ printf %s " + q(password) + "; head -c " + std::to_string(pad) +
              " /dev/zero; } | openssl enc -aes-256-cbc -nopad -K " + key + " -iv " + iv + " > " + q(cipher));
        return command_output("{ printf %s " + iv + " | xxd -r -p; cat " + q(cipher) + "; } | base64 -w0");
    }
    std::string backup(const std::string &password, bool aes = false)
    {
        std::string pw =
            aes ? enciphered(password, "tc:1") : command_output("printf %s " + q(password) + " | base64 -w0");
        return kelcon("--arg job " + std::string(JobA) + " --arg src " + q(source) + " --arg pw " + q(pw) +
                          " --argjson aes " + (aes ? "true" : "false") + " --arg user " + User,
                      R"({command: "backup", arguments: {backupArguments: {
                           parentSessionId: $job,
                           backupTargets: [{zqHost: {value: "zq1"}, devicePath: "su1", username: $user,
                                            password: $pw, aesEncrypted: $aes}],
                           assetInfo: [{taskId: "task-1", assetObject: {name: $src}}],
                           backupParameters: {backupLevel: "full", backupLevelType: "FULL",
                                              retentionLock: false, traceContext: "tc:1",
                                              subTechnology: "fbb"}}}})");
    }
    // What the tmp folder holds besides kelsave's own folders.
    std::string tmpLeft()
    {
        // The lock of the catalogue copies stays, empty, as a lock file others may open must.
        return command_output("ls -A " + q(standin.install + "/tmp") +
                              " | grep -vx -e Images -e cache01 -e .fwdb.lock");
    }
};

TEST_F(jobRoundTrip, AFolderBackedUpAndRecoveredThroughRequestsComesBackWhole)
{
    folderWatch watch(standin.install + "/tmp", standin.dir.file("watched"));
    ASSERT_TRUE(watch.ready()) << "no inotifywait";
    std::string answer = backup(Password);
    ASSERT_EQ(jq(".response.status"), "SUCCESS") << answer;
    EXPECT_EQ(jq(".response.jobId"), JobA);
    EXPECT_EQ(jq(".response.applicationInstances | length"), "1");
    EXPECT_EQ(jq(".errors | length"), "0") << answer;
    std::string id = jq(".response.applicationInstances[0].successfulSources[0].transactionId");
    ASSERT_FALSE(id.empty()) << answer;
    EXPECT_NE(shell("find " + q(standin.appliance) + " -name fwdb.rec"), "");

    std::string fresh = standin.dir.file("fresh");
    std::string encoded = command_output("printf %s " + q(Password) + " | base64 -w0");
    answer = kelcon("--arg job " + std::string(JobB) + " --arg src " + q(source) + " --arg dst " + q(fresh) +
                        " --arg id " + id + " --arg user " + User + " --arg pw " + q(encoded),
                    R"({command: "recovery", arguments: {type: "FS", restoreArguments: {
                         parentSessionId: $job, restoreType: "IMAGE_LEVEL",
                         sourceLocationInfo: [{zqHost: {value: "zq1"}, devicePath: "su1", username: $user,
                                               password: $pw}],
                         sourceDestinationInfo: [{sourceInfo: {taskId: "t1", transactionId: $id,
                                                               assetName: $src, clientName: ""},
                                                  destinationInfo: {assetName: $dst}}]}}})");
    ASSERT_EQ(jq(".response.status"), "SUCCESS") << answer;
    EXPECT_EQ(jq(".response.applicationInstances | length"), "1");
    std::string restored = command_output("find " + q(fresh) + " -name a.txt -printf '%h'");
    ASSERT_FALSE(restored.empty()) << shell("find " + q(fresh));
    shell("diff -r --no-dereference " + q(source) + " " + q(restored));
    auto metadata = [&](const std::string &tree) {
        return shell("cd " + q(tree) +
                     " && getfacl -R -p . && getfattr -d -h -R . && "
                     "find . -printf '%p %M %s %l\\n' | sort");
    };
    EXPECT_EQ(metadata(source), metadata(restored));
    // The statistics were read into the answers and removed.
    EXPECT_EQ(tmpLeft(), "");
    // The work order and the request copy were there, and no file there ever held the password.
    std::string seen = watch.finish();
    EXPECT_NE(seen.find(std::string("/backup_") + JobA + ".json"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string("/recovery_") + JobB + ".json"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(Password), std::string::npos);
    EXPECT_EQ(seen.find(encoded), std::string::npos);
    EXPECT_EQ(seen.find("\"password\""), std::string::npos);
}

// The controller makes the folder of a whole-backup recovery itself, owner-only, with the folders
// missing above it (kelrecover takes only an existing one), and refuses a destination that is
// there but no folder, which is kept as it was.
TEST_F(jobRoundTrip, AWholeBackupRecoveryGoesIntoAFolderTheControllerMakesAndNeverOntoAFile)
{
    std::string answer = backup(Password);
    ASSERT_EQ(jq(".response.status"), "SUCCESS") << answer;
    std::string id = jq(".response.applicationInstances[0].successfulSources[0].transactionId");
    ASSERT_FALSE(id.empty()) << answer;
    std::string encoded = command_output("printf %s " + q(Password) + " | base64 -w0");
    auto recover = [&](const std::string &destination) {
        return kelcon("--arg job " + std::string(JobB) + " --arg src " + q(source) + " --arg dst " +
                          q(destination) + " --arg id " + id + " --arg user " + User + " --arg pw " +
                          q(encoded),
                      R"({command: "recovery", arguments: {type: "FS", restoreArguments: {
                           parentSessionId: $job, restoreType: "IMAGE_LEVEL",
                           sourceLocationInfo: [{zqHost: {value: "zq1"}, devicePath: "su1", username: $user,
                                                 password: $pw}],
                           sourceDestinationInfo: [{sourceInfo: {taskId: "t1", transactionId: $id,
                                                                 assetName: $src, clientName: ""},
                                                    destinationInfo: {assetName: $dst}}]}}})");
    };
    std::string deep = standin.dir.file("made") + "/above/fresh";
    // Whatever the umask: the controller sets the mode itself.
    mode_t before = umask(0);
    answer = recover(deep);
    umask(before);
    ASSERT_EQ(jq(".response.status"), "SUCCESS") << answer;
    EXPECT_EQ(command_output("stat -c '%a %n' " + q(standin.dir.file("made")) + " " +
                             q(standin.dir.file("made") + "/above")),
              "700 " + standin.dir.file("made") + "\n700 " + standin.dir.file("made") + "/above\n");
    std::string restored = command_output("find " + q(deep) + " -name a.txt -printf '%h'");
    ASSERT_FALSE(restored.empty()) << shell("find " + q(deep));
    EXPECT_EQ(shell("diff -r --no-dereference " + q(source) + " " + q(restored) + " && echo same"), "same\n");

    std::string file = standin.dir.file("a file");
    shell("printf 'kept\\n' > " + q(file));
    answer = recover(file);
    EXPECT_EQ(jq(".response.status"), "FAILURE") << answer;
    EXPECT_EQ(jq(".errors[].text"),
              "The recovery destination '" + file + "' cannot be made: '" + file + "' is no folder.")
        << answer;
    EXPECT_EQ(command_output("cat " + q(file)), "kept\n");
    EXPECT_EQ(tmpLeft(), "");
}

// A file-level recovery of one file answers the bytes of that file, not of the containers read
// past to reach it.
TEST_F(jobRoundTrip, AFileLevelRecoveryAnswersTheBytesOfWhatItRestored)
{
    std::string answer = backup(Password);
    ASSERT_EQ(jq(".response.status"), "SUCCESS") << answer;
    std::string id = jq(".response.applicationInstances[0].successfulSources[0].transactionId");
    ASSERT_FALSE(id.empty()) << answer;
    std::string fresh = standin.dir.file("fresh");
    std::string encoded = command_output("printf %s " + q(Password) + " | base64 -w0");
    answer = kelcon("--arg job " + std::string(JobB) + " --arg src " + q(source) + " --arg dst " + q(fresh) +
                        " --arg id " + id + " --arg user " + User + " --arg pw " + q(encoded) +
                        " --arg item " + q(source + "/a.txt"),
                    R"({command: "recovery", arguments: {type: "FS", restoreArguments: {
                         parentSessionId: $job, restoreType: "FLR", restoreItems: [$item],
                         sourceLocationInfo: [{zqHost: {value: "zq1"}, devicePath: "su1", username: $user,
                                               password: $pw}],
                         sourceDestinationInfo: [{sourceInfo: {taskId: "t1", transactionId: $id,
                                                               assetName: $src, clientName: ""},
                                                  destinationInfo: {assetName: $dst}}]}}})");
    ASSERT_EQ(jq(".response.status"), "SUCCESS") << answer;
    EXPECT_EQ(command_output("find " + q(fresh) + " -type f -exec cat {} +"), "first\n");
    EXPECT_EQ(jq("[.response.applicationInstances[].successfulSources[] | \"\\(.sizeInBytes) "
                 "\\(.dataTransferred)\"] | join(\",\")"),
              "6 6")
        << answer;
    EXPECT_EQ(tmpLeft(), "");
}

// kelsave logs in with the deciphered password: the backup lands in the catalogue.
TEST_F(jobRoundTrip, AnEncipheredPasswordBacksUp)
{
    std::string answer = backup(Password, true);
    EXPECT_EQ(jq(".response.status"), "SUCCESS") << answer;
    EXPECT_NE(jq(".response.applicationInstances[0].successfulSources[0].transactionId"), "null") << answer;
    EXPECT_EQ(tmpLeft(), "");
}

TEST_F(jobRoundTrip, AWrongPasswordAnswersFailureWithTheChildsLines)
{
    std::string answer = backup("wrong");
    EXPECT_EQ(jq(".response.status"), "FAILURE") << answer;
    EXPECT_NE(jq(".errors | length"), "0") << answer;
    EXPECT_EQ(jq("[.errors[] | select(.type != \"systemErr\")] | length"), "0") << answer;
    EXPECT_EQ(tmpLeft(), "");
}

// A target configured through kelcon is used without a password again:
// the credential store holds it, ".app.settings" the registration, and
// kelrecover run by hand restores the backup from it.
TEST_F(jobRoundTrip, AConfiguredTargetRecoversWithoutAPassword)
{
    // kelcon and kelrecover bind the credential store from the appliance library's folder.
    for (const std::string &lib :
         {std::string(KP_KEYCOFFER_LIBRARY), std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY}) {
        std::string name = lib.substr(lib.rfind('/') + 1);
        ASSERT_EQ(symlink(lib.c_str(), (standin.install + "/lib/" + name).c_str()), 0);
    }
    std::string obscured = Password;
    rap_crypt_keyed(&obscured[0], rap_default_key());
    std::ofstream(standin.dir.file("obscured"), std::ios::binary) << obscured;
    std::string pw = command_output("base64 -w0 " + q(standin.dir.file("obscured")));
    std::string answer = kelcon("--arg pw " + q(pw) + " --arg user " + User,
                                R"({command: "configure", arguments: {configArguments: {
                                     protectionTargets: [{type: "PROTECTION", protocol: "quoralink", username: $user,
                                                          password: $pw, zqHost: {value: "zq1", type: "DNS"},
                                                          devicePath: "/su1"}],
                                     sourceEntity: [{assetObject: {taskId: "t-9", name: "/src"}}],
                                     configParams: {traceContext: ""}}}})");
    ASSERT_EQ(jq(".status"), "SUCCESS") << answer;
    EXPECT_EQ(jq(".stats[0].id + \":\" + .stats[0].status"), "t-9:SUCCESS");
    EXPECT_EQ(shell("xmllint --xpath 'concat(//credential/zqHostName, \"|\", //credential/devicePath, \"|\", "
                    "//credential/zqUser)' " +
                    q(standin.install + "/settings/.app.settings")),
              std::string("zq1|su1|") + User + "\n");
    // One store, private to root.
    EXPECT_EQ(command_output("find /opt -name agents.kcf -printf '%m\\n'"), "600\n");

    answer = backup(Password);
    ASSERT_EQ(jq(".response.status"), "SUCCESS") << answer;
    std::string id = jq(".response.applicationInstances[0].successfulSources[0].transactionId");
    ASSERT_FALSE(id.empty()) << answer;

    std::string fresh = standin.dir.file("fresh");
    std::string out = standin.dir.file("kelrecover.out");
    kptest::ran r = kptest::finish_program(
        kptest::start_program(
            KP_KELRECOVER,
            {"-h", "DFA_SI_ZQ_HOST=zq1", "-h", "DFA_SI_DEVICE_PATH=su1", "-h",
             std::string("DFA_SI_ZQ_USER=") + User, "-S", id, "-d", fresh},
            {"DFA_SI_ZQ_PASSWORD"},
            {"ZQPSTUB_ROOT=" + standin.appliance, "BXR_DIR_PATH=" + standin.install, "BXR_MAST=1"}, out),
        out);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string restored = command_output("find " + q(fresh) + " -name a.txt -printf '%h'");
    ASSERT_FALSE(restored.empty()) << shell("find " + q(fresh));
    shell("diff -r --no-dereference " + q(source) + " " + q(restored));
    auto metadata = [&](const std::string &tree) {
        return shell("cd " + q(tree) +
                     " && getfacl -R -p . && getfattr -d -h -R . && "
                     "find . -printf '%p %M %s %l\\n' | sort");
    };
    EXPECT_EQ(metadata(source), metadata(restored));
    // The password came from the store: without it the same run cannot log in.
    shell("find /opt -name agents.kcf -delete");
    std::string other = standin.dir.file("other");
    r = kptest::finish_program(
        kptest::start_program(
            KP_KELRECOVER,
            {"-h", "DFA_SI_ZQ_HOST=zq1", "-h", "DFA_SI_DEVICE_PATH=su1", "-h",
             std::string("DFA_SI_ZQ_USER=") + User, "-S", id, "-d", other},
            {"DFA_SI_ZQ_PASSWORD"},
            {"ZQPSTUB_ROOT=" + standin.appliance, "BXR_DIR_PATH=" + standin.install, "BXR_MAST=1"}, out),
        out);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(command_output("find " + q(other) + " -name a.txt 2>/dev/null"), "");
    // Neither the logs nor the tmp folder hold the password in any form.
    for (const std::string &text : {std::string(Password), pw})
        EXPECT_EQ(kptest::command_result("grep -r -F -q -- " + q(text) + " " + q(standin.install + "/logs") +
                                         " " + q(standin.install + "/tmp") + " " +
                                         q(standin.install + "/settings"))
                      .first,
                  1)
            << text;
}

} // namespace
