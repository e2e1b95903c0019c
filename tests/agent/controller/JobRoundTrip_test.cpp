// kelcon's backup and recovery requests with the real kelsave and kelrecover
// on the appliance stand-in: a folder backed up and recovered into a fresh
// folder through requests alone, and a wrong password answered as a failure
// with the child's lines.
#include "tests/support/kelstandin.h"

#include <gtest/gtest.h>
#include <libgen.h>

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
                          " --argjson aes " + (aes ? "true" : "false"),
                      R"({command: "backup", arguments: {backupArguments: {
                           parentSessionId: $job,
                           backupTargets: [{zqHost: {value: "zq1"}, devicePath: "su1", username: "backup",
                                            password: $pw, aesEncrypted: $aes}],
                           assetInfo: [{taskId: "task-1", assetObject: {name: $src}}],
                           backupParameters: {backupLevel: "full", backupLevelType: "FULL",
                                              retentionLock: false, traceContext: "tc:1",
                                              subTechnology: "fbb", containerSize: 0}}}})");
    }
    // What the tmp folder holds besides kelsave's own folders.
    std::string tmpLeft()
    {
        return command_output("ls -A " + q(standin.install + "/tmp") + " | grep -vx -e Images -e cache01");
    }
};

TEST_F(jobRoundTrip, AFolderBackedUpAndRecoveredThroughRequestsComesBackWhole)
{
    std::string answer = backup("right");
    ASSERT_EQ(jq(".response.status"), "SUCCESS") << answer;
    EXPECT_EQ(jq(".response.jobId"), JobA);
    EXPECT_EQ(jq(".response.applicationInstances | length"), "1");
    EXPECT_EQ(jq(".errors | length"), "0") << answer;
    std::string id = jq(".response.applicationInstances[0].successfulSources[0].transactionId");
    ASSERT_FALSE(id.empty()) << answer;
    EXPECT_NE(shell("find " + q(standin.appliance) + " -name fwdb.rec"), "");

    std::string fresh = standin.dir.file("fresh");
    answer = kelcon("--arg job " + std::string(JobB) + " --arg src " + q(source) + " --arg dst " + q(fresh) +
                        " --arg id " + id,
                    R"({command: "recovery", arguments: {type: "FS", restoreArguments: {
                         parentSessionId: $job, restoreType: "IMAGE_LEVEL",
                         sourceLocationInfo: [{zqHost: {value: "zq1"}, devicePath: "su1", username: "backup",
                                               password: "cmlnaHQ="}],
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
}

// kelsave logs in with the deciphered password: the backup lands in the catalogue.
TEST_F(jobRoundTrip, AnEncipheredPasswordBacksUp)
{
    std::string answer = backup("right", true);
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

} // namespace
