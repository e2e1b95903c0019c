// The backup and recovery commands against stand-in children: kelcon runs
// from a folder of its own beside scripts named kelsave and kelrecover that
// record their arguments, environment and the tmp folder as they found it,
// take the password hand-over, print bracketed error lines and exit with a
// chosen status. Requests are made with jq from one good request per command.
#include "agentbase/agentbus/secret_handover.h"
#include "tests/support/hostsfile.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using kptest::command_output;
using kptest::slurp;

// Wraps the text in single quotes, so the shell hands on spaces, $, * and a jq filter's double
// quotes as one untouched word. The text itself must hold no single quote, which would end the
// word early.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// The clear password, and the Base64 form a request carries.
const char *const Clear = "Pa55-w0rd-XYZ";
// The 13 bytes of Clear make 20 characters, the last two being padding. The same text stands
// written out in both requests below, so the three have to change together.
const char *const Encoded = "UGI5LI38SCTqGVlKGq==";
// Equal to parentSessionId in both requests. The tests expect it in the JOB_ID argument, in the
// work order's file name and in the answer.
const char *const JobId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// One script serves both names: basename "$0" picks the record folder, which is made before
// anything else, so a missing folder means the child never ran. Globs that match nothing stay
// literal and fail the -f test. The first loop copies the hand-over too, before the second moves
// it, so searches of the copies also cover the hand-over file. FAKE_STDERR goes through %b, which
// turns a written \n or \xff into the real byte.
const char *const FakeChild = R"sh(#!/bin/bash
rec="$FAKE_RECORD/$(basename "$0")"
mkdir -p "$rec/tmp"
printf '%s\n' "$@" > "$rec/args"
env > "$rec/env"
tmp="$BXR_DIR_PATH/tmp"
for f in "$tmp"/* "$tmp"/.[!.]*; do
  [ -f "$f" ] || continue
  cp "$f" "$rec/tmp/"
  echo "$(basename "$f") $(stat -c %a "$f")" >> "$rec/modes"
done
# The hand-over is the file of a decimal name: taken and removed, as the real child does.
for f in "$tmp"/*; do
  case "$(basename "$f")" in *[!0-9]*) ;; *) mv "$f" "$rec/handover" ;; esac
done
[ -n "$FAKE_STDERR" ] && printf '%b\n' "$FAKE_STDERR" >&2
exit "${FAKE_STATUS:-0}"
)sh";

// Each member that shapes the command line has a value that can be recognised there: options gives
// -E, backupLevelType gives -l FULL, sessionParallelism gives -M 4 and containerSize gives
// DFA_SI_CONTAINER_SIZE=0. The traceContext is also what the deciphering test derives its key
// from.
const char *const BackupRequest = R"({
  "command": "backup",
  "arguments": {
    "backupArguments": {
      "parentSessionId": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
      "backupTargets": [{"zqHost": {"value": "zq1"}, "devicePath": "su1", "username": "backup",
                         "password": "UGI5LI38SCTqGVlKGq==", "zqTag": "tag1"}],
      "assetInfo": [{"taskId": "task-1", "assetObject": {"name": "/data/one"}}],
      "backupParameters": {"backupLevel": "full", "backupLevelType": "FULL", "retentionLock": false,
                           "traceContext": "trace:ctx;", "sessionParallelism": 4,
                           "subTechnology": "AUTO", "containerSize": 0},
      "options": [{"key": "commandLineOpt", "value": "-E"}]
    }
  }
})";

// The two sources share a client and an asset name but differ in transactionId, and only the first
// names a destination. One item has a blank in its path, to show that items travel a line each and
// are not split into words.
const char *const RecoveryRequest = R"({
  "command": "recovery",
  "arguments": {
    "type": "FS",
    "restoreArguments": {
      "parentSessionId": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
      "restoreType": "FLR",
      "sourceLocationInfo": [{"zqHost": {"value": "zq1"}, "devicePath": "su1", "username": "backup",
                              "password": "UGI5LI38SCTqGVlKGq=="}],
      "sourceDestinationInfo": [
        {"sourceInfo": {"taskId": "t1", "transactionId": "1700000001", "assetName": "/data",
                        "clientName": "host1"},
         "destinationInfo": {"assetName": "/restore/here"}},
        {"sourceInfo": {"taskId": "t2", "transactionId": "1700000002", "assetName": "/data",
                        "clientName": "host1"}}],
      "restoreParameters": {"allowOverwrite": false, "traceContext": "tc"},
      "restoreOptions": {"restoreLocation": "ALTERNATE", "retainFolderHierarchy": false},
      "restoreItems": ["/data/a.txt", "/data/sub dir/b.bin"]
    }
  }
})";

// GoogleTest builds a new object for each test, so every test starts with empty folders. Runs
// within one test share them: in.json, out and err are overwritten, while what the children
// recorded stays until the test removes it.
struct jobCommands : ::testing::Test {
    // The children's command lines name the local host, which needs ::1 named.
    kptest::hostsfile hosts{kptest::hostsfile::both_loopbacks};
    // Has to stand before the three paths, since members are initialised in the order of
    // declaration and their initialisers call it.
    kptest::tempdir dir;
    // The folder tmp is the one the script reaches as $BXR_DIR_PATH/tmp, because run() sets
    // BXR_DIR_PATH to the folder above it.
    std::string bin = dir.file("bin"), tmp = dir.file("tmp"), record = dir.file("record");

    void SetUp() override
    {
        // The skip returns from SetUp, and GoogleTest then leaves out the test body, so no test
        // runs against half-made folders.
        if (!hosts.ok()) GTEST_SKIP() << "no hosts file of the test's own: " << hosts.why();
        for (const std::string &d : {bin, tmp, dir.file("logs"), record})
            mkdir(d.c_str(), 0755);
        command_output("cp " + q(KP_KELCON) + " " + q(bin + "/kelcon"));
        // The copy finds libzqvdisk one folder above its own, as in an installation.
        ASSERT_EQ(symlink(KP_ZQVDISK_LIBRARY, dir.file("libzqvdisk.so").c_str()), 0);
        for (const char *name : {"kelsave", "kelrecover"}) {
            std::string path = bin + "/" + name;
            // The unnamed stream is destroyed at the end of the statement, which flushes and
            // closes the script before it can be started.
            std::ofstream(path) << FakeChild;
            // A file made by ofstream has no execute permission, and without it the child could
            // not be started.
            chmod(path.c_str(), 0755);
        }
    }

    // kelcon with the request filter made of base (jq) on standard input and
    // extra NAME=VALUE words in its environment; its answer.
    std::string run(const char *base, const std::string &filter, const std::string &env = "")
    {
        // Closed at the end of this statement as well, so jq on the next lines reads the whole
        // text.
        std::ofstream(dir.file("base.json")) << base;
        std::string in = dir.file("in.json");
        // A filter of "." passes the good request on unchanged; any other changes just the members
        // it names, so an error in the answer can be traced to that change.
        command_output("jq " + q(filter) + " " + q(dir.file("base.json")) + " > " + q(in));
        // With env -i nothing of the tester's own environment reaches kelcon or its child. The env
        // words are pasted in unquoted, so that several can be given; a caller must quote a word
        // that holds blanks itself. Standard error goes to a file of its own to keep the answer
        // parseable.
        std::string cmd = "env -i PATH=/usr/bin:/bin BXR_DIR_PATH=" + q(dir.path()) +
                          " FAKE_RECORD=" + q(record) + " " + env + " " + q(bin + "/kelcon") + " < " + q(in) +
                          " > " + q(dir.file("out")) + " 2> " + q(dir.file("err"));
        // The exit status is not looked at: the tests judge a run by its answer and by what the
        // child recorded.
        kptest::command_result(cmd);
        return slurp(dir.file("out"));
    }
    // Reads the answer of the latest run. With -r a string comes out without its quotes, so an
    // empty string gives "", whereas a missing member gives "null".
    std::string jq(const std::string &filter) const
    {
        // Newlines at the end go, the text's own as well as the one jq adds. That is why an
        // expected text that ends in an error line lacks the newline which the entries joined
        // before it still show.
        std::string out = command_output("jq -r " + q(filter) + " " + q(dir.file("out")));
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // One entry for each line. The script writes one argument a line, so entry n is argument n as
    // long as no argument holds a newline.
    std::vector<std::string> lines(const std::string &path) const
    {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Whatever the tmp folder still holds.
    std::string leftovers() const
    {
        // ls -A lists dot files too, and grep -x drops a name only if the whole line matches, so a
        // file with a longer name around the excepted one still counts. An empty result means that
        // nothing else is left.
        return command_output("ls -A " + q(tmp) + " | grep -vx yrmi_general_error.json");
    }
    // The text of every file the child found in the tmp folder.
    std::string seenByChild(const char *child) const
    {
        return command_output("cat " + q(record + "/" + child + "/tmp") + "/* 2>/dev/null");
    }
    // The hand-over the child took, opened with the key of its environment.
    std::string handedOver(const char *child) const
    {
        // Both failures return words that cannot equal a password, so a failed comparison shows
        // which step went wrong.
        std::string env = slurp(record + "/" + child + "/env");
        std::string marker = std::string(SECRET_HANDOVER_KEY_ENV) + "=";
        size_t at = env.find(marker);
        if (at == std::string::npos) return "<no key>";
        // Takes what lies between the marker and the end of its line. With the marker at 100 and
        // 10 long, and the newline at 150, that is 150 - 100 - 10 = 40 characters from 110 on.
        std::string key = env.substr(at + marker.size(), env.find('\n', at) - at - marker.size());
        std::string folder = record + "/" + child;
        // Filled with zeros, because the result is read below as a C string that ends at the first
        // zero byte.
        std::vector<char> secret(SECRET_HANDOVER_BUFFER, '\0');
        // "handover" is the name the script gave the file when it moved it out of tmp, so the file
        // is looked for in the record folder.
        if (secret_handover_file(key.c_str(), secret.data(), "handover", 0, folder.c_str()) != 1)
            return "<unreadable>";
        return secret.data();
    }
};

TEST_F(jobCommands, ABackupRunsKelsaveWithItsCommandLineAndThePasswordOnlyInTheHandOver)
{
    // The doubled backslashes leave \n and \xff as plain characters for the script's printf to
    // expand. The four lines cover a tag, a tag with nothing after it, a byte that is not UTF-8
    // and a line without a tag.
    run(BackupRequest, ".",
        "FAKE_STATUS=3 'FAKE_STDERR=[E1] first problem\\n[only a tag]\\n[E2] bad \\xff byte\\nplain line'");
    std::vector<std::string> args = lines(record + "/kelsave/args");
    // The whole list is compared, so a missing, added or moved argument fails the test.
    std::vector<std::string> expected = {"-E",
                                         "-z",
                                         "-j",
                                         "-l",
                                         "FULL",
                                         "-a",
                                         "DFA_SI=TRUE",
                                         "-a",
                                         "DFA_SI_USE_ZQ=TRUE",
                                         "-a",
                                         "DFA_SI_ZQ_HOST=zq1",
                                         "-a",
                                         "DFA_SI_ZQ_USER=backup",
                                         "-a",
                                         "DFA_SI_DEVICE_PATH=su1",
                                         "-a",
                                         std::string("JOB_ID=") + JobId,
                                         "-a",
                                         "DFA_SI_ZQTAG=tag1",
                                         "-a",
                                         "DFA_SI_CONTAINER_SIZE=0",
                                         "-M",
                                         "4",
                                         "/data/one"};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(handedOver("kelsave"), Encoded);
    // The work order was there, its owner's alone, without the password.
    std::string modes = slurp(record + "/kelsave/modes");
    // Each line of modes is a name, a blank and the octal mode from stat, taken while the child
    // was running.
    EXPECT_NE(modes.find(std::string("backup_") + JobId + ".json 600"), std::string::npos) << modes;
    std::string seen = seenByChild("kelsave");
    // Shows that the copies were really read; with an empty text the searches for absent words
    // below would pass and prove nothing.
    EXPECT_NE(seen.find("traceContext"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("password"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(Encoded), std::string::npos);
    EXPECT_EQ(seen.find(Clear), std::string::npos);
    EXPECT_EQ(slurp(record + "/kelsave/args").find(Encoded), std::string::npos);
    // The script takes away only the hand-over, so the work order must have been removed by
    // kelcon, and that after a child that failed with status 3.
    EXPECT_EQ(leftovers(), "");
    // The child's bracketed lines become systemErr entries, newest first; a bare tag adds none.
    EXPECT_EQ(jq(".response.jobId"), JobId);
    EXPECT_EQ(jq(".response.status"), "FAILURE");
    // Only the last three systemErr entries are compared, so entries of other types do not disturb
    // the check. "[E1] first problem" becomes " first problem" with its blank kept, and the byte
    // \xff comes out as "?".
    EXPECT_EQ(jq("[.errors[] | select(.type == \"systemErr\") | .text] | .[-3:] | join(\"|\")"),
              "plain line\n| bad ? byte\n| first problem");
    EXPECT_EQ(slurp(dir.file("out")).find(Encoded), std::string::npos);
}

// An enciphered password reaches the child as the Base64 form of its clear text.
TEST_F(jobCommands, AnEncipheredPasswordIsDecipheredUnderTheTraceContext)
{
    // The key is the SHA-256 of the request's trace context written twice, as 64 hex digits. A
    // change to traceContext in BackupRequest has to be made here as well.
    std::string key = command_output("printf %s 'trace:ctx;trace:ctx;' | sha256sum | cut -c1-64");
    // Drops the newline that cut leaves, which would otherwise break the openssl command in two.
    key.pop_back();
    const std::string iv = "00112233445566778899aabbccddeeff";
    // With -nopad the input must fill whole 16-byte blocks, so three zero bytes follow the 13 of
    // the password. The 16 raw bytes of the iv go in front of the cipher block, and the 32 bytes
    // are encoded on one line by -w0 to fit in a JSON string.
    std::string cipher =
        command_output("{ printf '%s' 'Pa55-w0rd-XYZ'; head -c 3 /dev/zero; } | openssl enc "
                       "-aes-256-cbc -nopad -K " +
                       key + " -iv " + iv + " > " + q(dir.file("c.bin")) + " && { printf " + "'%s' " + iv +
                       " | xxd -r -p; cat " + q(dir.file("c.bin")) + "; } | base64 -w0");
    // An empty text here means the command line tools failed, and the checks that follow would say
    // nothing about kelcon.
    ASSERT_FALSE(cipher.empty());
    // jq's += replaces password and adds aesEncrypted, leaving the target's other members alone.
    // Base64 has no quotes or backslashes, so the cipher can be pasted in as it is.
    run(BackupRequest,
        ".arguments.backupArguments.backupTargets[0] += {\"aesEncrypted\": true, \"password\": \"" + cipher +
            "\"}");
    // Equality with Encoded also shows that the three filling zeros were taken off before the text
    // was encoded again.
    EXPECT_EQ(handedOver("kelsave"), Encoded);
    EXPECT_EQ(seenByChild("kelsave").find(cipher), std::string::npos);
    EXPECT_EQ(leftovers(), "");

    // One that does not decipher is refused before anything runs.
    command_output("rm -rf " + q(record) + " && mkdir " + q(record));
    // The password is still the plain Base64 one: it decodes to 13 bytes, less than the 16 of an
    // iv alone.
    run(BackupRequest, ".arguments.backupArguments.backupTargets[0] += {\"aesEncrypted\": true}");
    EXPECT_EQ(jq(".errors[0].text"), "The password could not be decrypted.");
    // The record folder was emptied after the first run, so a kelsave folder could only come from
    // a child started by this one.
    EXPECT_NE(access((record + "/kelsave").c_str(), F_OK), 0);
    EXPECT_EQ(leftovers(), "");
}

TEST_F(jobCommands, AFileLevelRecoveryRunsKelrecoverWithItsItemsFile)
{
    run(RecoveryRequest, ".");
    std::vector<std::string> args = lines(record + "/kelrecover/args");
    // Fatal, because the iterator arithmetic and indexes below need all 26 arguments.
    ASSERT_EQ(args.size(), 26u);
    // The cut at 12 falls between the last -h and its value, so the tail opens with the JOB_ID
    // text.
    std::vector<std::string> head(args.begin(), args.begin() + 12);
    std::vector<std::string> expectedHead = {"-h",
                                             "DFA_SI=TRUE",
                                             "-h",
                                             "DFA_SI_USE_ZQ=TRUE",
                                             "-h",
                                             "DFA_SI_ZQ_HOST=zq1",
                                             "-h",
                                             "DFA_SI_ZQ_USER=backup",
                                             "-C",
                                             "-h",
                                             "DFA_SI_DEVICE_PATH=su1",
                                             "-h"};
    EXPECT_EQ(head, expectedHead);
    std::vector<std::string> tail(args.begin() + 12, args.end());
    ASSERT_EQ(tail.size(), 14u);
    EXPECT_EQ(tail[0], std::string("JOB_ID=") + JobId);
    std::vector<std::string> mode(tail.begin() + 1, tail.begin() + 5);
    // The destination is the one given by the first source; the second has none.
    EXPECT_EQ(mode, (std::vector<std::string>{"-i", "r", "-d", "/restore/here"}));
    EXPECT_EQ(tail[5], "-g");
    EXPECT_EQ(tail[6], "-I");
    // Starts at 8 because tail[7] is the path of the items file, whose name is not fixed and is
    // checked on its own below.
    std::vector<std::string> end(tail.begin() + 8, tail.end());
    // The client shared by both sources appears once, while each transactionId gets its own -S.
    EXPECT_EQ(end, (std::vector<std::string>{"-c", "host1", "-S", "1700000001", "-S", "1700000002"}));
    // The items file held the items, one a line, and was the owner's alone.
    std::string items = tail[7];
    // Only the name is used, to find the copy the child made; the file itself is gone from tmp
    // once kelcon has finished.
    std::string name = items.substr(items.rfind('/') + 1);
    EXPECT_EQ(slurp(record + "/kelrecover/tmp/" + name), "/data/a.txt\n/data/sub dir/b.bin\n");
    std::string modes = slurp(record + "/kelrecover/modes");
    EXPECT_NE(modes.find(name + " 600"), std::string::npos) << modes;
    EXPECT_NE(modes.find(std::string("recovery_") + JobId + ".json 600"), std::string::npos) << modes;
    EXPECT_EQ(seenByChild("kelrecover").find("password"), std::string::npos);
    EXPECT_EQ(seenByChild("kelrecover").find(Encoded), std::string::npos);
    EXPECT_EQ(handedOver("kelrecover"), Encoded);
    EXPECT_EQ(leftovers(), "");
    EXPECT_EQ(jq(".response.status"), "SUCCESS");
    EXPECT_EQ(jq(".response.applicationInstances | length"), "1");
    // Two sources of the same client and asset name are reported as one instance with two entries.
    EXPECT_EQ(jq(".response.applicationInstances[0].successfulSources | length"), "2");
    EXPECT_EQ(jq(".errors | length"), "0");
}

TEST_F(jobCommands, ARecoveryThatFailsAnswersFailureWithTheChildsLines)
{
    // An image level recovery takes the same request, but the destination follows -r instead of
    // -d. In "[a] b ] c" the tag reaches to the last bracket, which leaves " c".
    run(RecoveryRequest, ".arguments.restoreArguments.restoreType = \"IMAGE_LEVEL\"",
        "FAKE_STATUS=2 'FAKE_STDERR=[KR] wrong password for backup\\n[a] b ] c'");
    std::vector<std::string> args = lines(record + "/kelrecover/args");
    std::string all;
    // A blank after every argument lets one search check a run of neighbours in order, with the
    // final blank proving that the last one is complete.
    for (const std::string &a : args)
        all += a + " ";
    EXPECT_NE(all.find("-i y -r /restore/here -c host1 -S 1700000001 -S 1700000002 "), std::string::npos)
        << all;
    EXPECT_EQ(jq(".response.status"), "FAILURE");
    // No select here, so these two must be the only errors, and they stand in the order the child
    // wrote them.
    EXPECT_EQ(jq("[.errors[] | .type + \":\" + .text] | join(\"|\")"),
              "systemErr: wrong password for backup\n|systemErr: c");
    EXPECT_EQ(leftovers(), "");
}

// A child that cannot be started: one systemErr entry and "FAILURE", never a report read.
TEST_F(jobCommands, AChildThatCannotStartAnswersFailure)
{
    // Only the scripts go; kelcon stays, so it gets as far as starting the child.
    for (const char *name : {"kelsave", "kelrecover"})
        unlink((bin + "/" + name).c_str());
    struct {
        const char *request;
        const char *program;
    } cases[] = {{BackupRequest, "kelsave"}, {RecoveryRequest, "kelrecover"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        run(c.request, ".");
        EXPECT_EQ(jq(".response.status"), "FAILURE");
        // Exactly one entry: the failed start is not followed by a second complaint about missing
        // results.
        EXPECT_EQ(jq(".errors | length"), "1");
        EXPECT_EQ(jq(".errors[0].type"), "systemErr");
        EXPECT_NE(jq(".errors[0].text").find(std::string("occurred while executing the binary ") + c.program),
                  std::string::npos)
            << slurp(dir.file("out"));
        EXPECT_EQ(leftovers(), "");
    }
}

// Requests refused before any child runs, each with its message, and nothing left behind.
TEST_F(jobCommands, RefusedRequestsRunNoChildAndLeaveNothing)
{
    // Each filter spoils one thing in a good request. The long asset name is "/" and 5000 letters,
    // 5001 bytes against the limit of 4095, and the escapes of the DISASTER_RECOVERY name come
    // down to a single backslash once C++ and jq have read them.
    struct {
        const char *request;
        const char *filter;
        const char *text; // a part of the one error's text
    } cases[] = {
        {BackupRequest, "del(.arguments.backupArguments)", "A 'backupArguments' node is missing"},
        {BackupRequest, ".arguments.backupArguments.backupTargets[0].zqHost.value = \"\"",
         "mandatory parameter: zqHost"},
        {BackupRequest, ".arguments.backupArguments.backupTargets[0].username = \"\"",
         "mandatory parameter: zqUser"},
        {BackupRequest, ".arguments.backupArguments.backupTargets = []", "mandatory parameter: zqHost"},
        {BackupRequest, ".arguments.backupArguments.backupTargets[0].password = \"\"",
         "mandatory parameter: password"},
        {BackupRequest, ".arguments.backupArguments.backupTargets[0].aesEncrypted = \"yes\"",
         "not the appropriate JSON type"},
        {BackupRequest, ".arguments.backupArguments.assetInfo = {}", "assetInfo cannot be empty"},
        {BackupRequest,
         ".arguments.backupArguments.assetInfo += [{\"taskId\": \"t\", \"assetObject\": {\"name\": "
         "\"DISASTER_RECOVERY:\\\\\"}}]",
         "Unable to back up the DISASTER_RECOVERY:\\ asset with other assets in a single command"},
        {BackupRequest, "del(.arguments.backupArguments.backupParameters.backupLevelType)",
         "arguments.backupArguments.backupParameters.backupLevelType is missing"},
        {BackupRequest, ".arguments.backupArguments.backupParameters.backupLevel = \"INCR\"",
         "The backup level 'INCR' is not supported."},
        {BackupRequest, ".arguments.backupArguments.backupParameters.containerSize = \"1\"",
         "not the appropriate JSON type"},
        {BackupRequest, ".arguments.backupArguments.backupParameters.containerSize = -5",
         "The container size -5 in arguments.backupArguments.backupParameters is negative."},
        {BackupRequest, ".arguments.backupArguments.assetInfo[0].assetObject.name = (\"/\" + \"a\" * 5000)",
         "The asset name in arguments.backupArguments.assetInfo[0] is longer than 4095 bytes."},
        {BackupRequest, ".arguments.backupArguments.parentSessionId = \"\"",
         "mandatory parameter: parentSessionId"},
        {BackupRequest, ".arguments.backupArguments.parentSessionId = \"../../settings/x\"",
         "The job identifier '../../settings/x' is not valid."},
        {RecoveryRequest, "del(.arguments.restoreArguments)", "A 'restoreArguments' node is missing"},
        {RecoveryRequest, ".arguments.restoreArguments.sourceLocationInfo = {}",
         "arguments.restoreArguments.sourceLocationInfo is not a JSON array"},
        {RecoveryRequest, "del(.arguments.restoreArguments.sourceLocationInfo)",
         "arguments.restoreArguments.sourceLocationInfo is missing"},
        {RecoveryRequest, ".arguments.restoreArguments.restoreType = \"BOGUS\"",
         "The restore type BOGUS is not valid: it is one of IMAGE_LEVEL, FLR, MOUNT or UNMOUNT."},
        {RecoveryRequest, ".arguments.restoreArguments.sourceLocationInfo[0].devicePath = \"\"",
         "mandatory parameter: devicePath"},
        {RecoveryRequest, "del(.arguments.type)", "arguments.type is missing"},
        {RecoveryRequest, "del(.arguments.restoreArguments.sourceDestinationInfo)",
         "assetInfo cannot be empty"},
        {RecoveryRequest, ".arguments.restoreArguments.sourceDestinationInfo[1].sourceInfo = \"x\"",
         "not a JSON object"},
        {RecoveryRequest, ".arguments.restoreArguments.restoreItems = [1]", "not the appropriate JSON type"},
        {RecoveryRequest, "del(.arguments.restoreArguments.restoreItems)", "needs its 'restoreItems'"},
        {RecoveryRequest, ".arguments.restoreArguments.parentSessionId = \"\"", "mandatory parameter: jobId"},
        {RecoveryRequest, ".arguments.restoreArguments.parentSessionId = \"a/b\"",
         "The job identifier 'a/b' is not valid."},
    };
    // The rounds share one folder, so the checks for an empty record and tmp at the end of each
    // also keep the next from starting with old files.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filter);
        run(c.request, c.filter);
        // The request stage before the command may have noted the same gap, in words of its own.
        EXPECT_EQ(jq(".response"), "") << slurp(dir.file("out"));
        // The last entry is the command's own, after whatever an earlier stage noted.
        EXPECT_NE(jq(".errors[-1].text").find(c.text), std::string::npos) << slurp(dir.file("out"));
        // Named once.
        std::string texts = jq(".errors[].text");
        size_t first = texts.find(c.text);
        // If the text was not found at all, first + 1 wraps round to 0 and this search finds
        // nothing either, so only the check above fails.
        EXPECT_EQ(texts.find(c.text, first + 1), std::string::npos) << texts;
        // The script makes its folder as its first act, so an empty record means that neither
        // child was started.
        EXPECT_EQ(command_output("ls -A " + q(record)), "");
        EXPECT_EQ(leftovers(), "");
    }
}

} // namespace
