// The browse mount through a stand-in mount service: a "RestServer" script
// in the installation's bin folder records its arguments and, by mode,
// writes its output file, exits 2 (port in use), hangs until SIGTERM (and
// then runs its unmount line) or ignores SIGTERM. kelrecover, which the
// mount lines name by its full path, is a recording script laid over
// /usr/bin in a mount namespace of the test.
#include "tests/support/hostsfile.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace
{

using kptest::command_output;
using kptest::slurp;

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

const char *const FakeService = R"sh(#!/bin/bash
rec="$FAKE_RECORD"
printf '%s\n' "$@" > "$rec/service.args"
echo $$ >> "$rec/service.pids"
for a in "$@"; do
  case "$a" in
    -tmppath=*) tmp="${a#-tmppath=}" ;;
    -resname=*) res="${a#-resname=}" ;;
    -onexit=*) onexit="${a#-onexit=}" ;;
    -oninit=*) oninit="${a#-oninit=}" ;;
  esac
done
unmount() { IFS=$'\t' read -r -a line <<< "$onexit"; FROM_SERVICE=1 "${line[@]}"; echo service >> "$rec/unmounted.by"; exit 0; }
case "$FAKE_MODE" in
  url) IFS=$'\t' read -r -a line <<< "${oninit}"; "${line[@]}"
       printf '{"url": "http://localhost:7001/b/%s", "mountexist": true}' "$res" > "$tmp$res.part"
       mv "$tmp$res.part" "$tmp$res"; exec sleep 1000 ;;
  urlonly) printf '{"url": "http://x"}' > "$tmp$res"; exec sleep 1000 ;;
  port) exit 2 ;;
  term) trap unmount TERM; while :; do sleep 0.1; done ;;
  stubborn) trap '' TERM; while :; do sleep 0.1; done ;;
esac
)sh";

const char *const FakeRecover = R"sh(#!/bin/bash
printf '%s\n' "$@" > "$FAKE_RECORD/kelrecover.$$"
[ -z "$FROM_SERVICE" ] && echo "$*" | grep -q -- '-k unmount' && echo controller >> "$FAKE_RECORD/unmounted.by"
exit 0
)sh";

const char *const MountRequest = R"({
  "command": "recovery",
  "arguments": {
    "type": "FILE_SYSTEM_ORUVEL",
    "restoreArguments": {
      "parentSessionId": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
      "restoreType": "MOUNT",
      "sourceLocationInfo": [{"zqHost": {"value": "zq1"}, "devicePath": "su1", "username": "backup",
                              "password": "UGE1NS13MHJkLVhZWg=="}],
      "sourceDestinationInfo": [
        {"sourceInfo": {"taskId": "t1", "transactionId": "1a", "assetName": "/data", "clientName": "host1"}}],
      "restoreParameters": {"allowOverwrite": false, "traceContext": "tc"}
    }
  }
})";

struct mountService : ::testing::Test {
    kptest::hostsfile hosts{kptest::hostsfile::both_loopbacks};
    kptest::tempdir dir;
    std::string bin = dir.file("bin"), tmp = dir.file("tmp"), record = dir.file("record");
    std::string settings = "/opt/quenapps/fileward/settings";

    void SetUp() override
    {
        if (!hosts.ok()) GTEST_SKIP() << "no hosts file of the test's own: " << hosts.why();
        for (const std::string &d :
             {bin, tmp, dir.file("logs"), dir.file("settings"), record, dir.file("upper"), dir.file("work")})
            mkdir(d.c_str(), 0755);
        // kelrecover of the mount lines is /usr/bin/kelrecover: a layer of the test's own over /usr/bin.
        // The settings folder is the installation's fixed one: a private /opt holds it.
        KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
        std::string opts = "lowerdir=/usr/bin,upperdir=" + dir.file("upper") + ",workdir=" + dir.file("work");
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("overlay", "/usr/bin", "overlay", 0, opts.c_str()) != 0 ||
            mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0)
            GTEST_SKIP() << "needs root for a layer over /usr/bin and a private /opt";
        for (const char *d : {"/opt/quenapps", "/opt/quenapps/fileward", "/opt/quenapps/fileward/settings"})
            mkdir(d, 0755);
        std::ofstream("/usr/bin/kelrecover") << FakeRecover;
        chmod("/usr/bin/kelrecover", 0755);
        command_output("cp " + q(KP_KELCON) + " " + q(bin + "/kelcon"));
        // The copy finds libzqvdisk one folder above its own, as in an installation.
        ASSERT_EQ(symlink(KP_ZQVDISK_LIBRARY, dir.file("libzqvdisk.so").c_str()), 0);
        std::ofstream(bin + "/RestServer") << FakeService;
        chmod((bin + "/RestServer").c_str(), 0755);
        // One poll of a second: the answer never waits on a clock.
        std::ofstream(settings + "/browsersvc.cmd") << R"({"-resexpiry": "0"})";
    }
    // A service left running after success is ended by its own process id.
    void TearDown() override
    {
        std::ifstream in(record + "/service.pids");
        for (pid_t pid; in >> pid;)
            kill(pid, SIGKILL);
    }
    std::string run(const std::string &mode, const std::string &filter = ".")
    {
        std::ofstream(dir.file("base.json")) << MountRequest;
        std::string in = dir.file("in.json");
        command_output("jq " + q(filter) + " " + q(dir.file("base.json")) + " > " + q(in));
        std::string cmd = "env -i PATH=/usr/bin:/bin BXR_DIR_PATH=" + q(dir.path()) +
                          " FAKE_RECORD=" + q(record) + " FAKE_MODE=" + mode + " " + q(bin + "/kelcon") +
                          " < " + q(in) + " > " + q(dir.file("out")) + " 2> " + q(dir.file("err"));
        kptest::command_result(cmd);
        return slurp(dir.file("out"));
    }
    std::string jq(const std::string &filter) const
    {
        std::string out = command_output("jq -r " + q(filter) + " " + q(dir.file("out")));
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::vector<std::string> serviceArgs() const
    {
        std::vector<std::string> out;
        std::ifstream in(record + "/service.args");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
};

TEST_F(mountService, TheAddressAndARandomTokenReachTheAnswer)
{
    std::string out = run("url");
    std::string token = jq(".response.authToken");
    EXPECT_EQ(token.size(), 32u) << out;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(jq(".response.mountUrl"), "http://localhost:7001/b/" + token);
    std::vector<std::string> a = serviceArgs();
    ASSERT_EQ(a.size(), 15u);
    std::vector<std::string> fixed = {"-scheme=http",          "-ip=localhost", "-port=7001",
                                      "-product=Fileward/FLR", "-reqver=v1",    "-resname=" + token};
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 6), fixed);
    EXPECT_EQ(a[6].rfind("-oninit=/usr/bin/kelrecover\t-h\t", 0), 0u) << a[6];
    EXPECT_NE(a[6].find("\t-k\tmount\t"), std::string::npos);
    EXPECT_EQ(a[6].substr(a[6].size() - 5), "-S\t1a");
    EXPECT_EQ(a[7].rfind("-onexit=/usr/bin/kelrecover\t-h\t", 0), 0u);
    EXPECT_NE(a[7].find("\t-k\tunmount\t"), std::string::npos);
    EXPECT_EQ(a[8], "-authToken=" + token);
    EXPECT_EQ(a[9], "-tmppath=" + tmp + "/");
    EXPECT_EQ(a[10], "-idletimeout=30");
    EXPECT_EQ(a[11], "-resexpiry=30");
    EXPECT_EQ(a[12].rfind("-secretfile=" + tmp + "/", 0), 0u);
    // The type FILE_SYSTEM_ORUVEL turns the hexadecimal identifier 1a into 26; no debug, no log file.
    EXPECT_EQ(a[13], "-source=26");
    EXPECT_EQ(a[14], "-cmdfile=" + settings + "/browsersvc.cmd");
    // The service keeps its hand-over; no password on its command line.
    EXPECT_EQ(access(a[12].substr(12).c_str(), F_OK), 0);
    EXPECT_EQ(slurp(record + "/service.args").find("Pa55-w0rd"), std::string::npos);
    // The service ran the mount line; the four mount steps were reported as it said the mount exists.
    EXPECT_EQ(command_output("cat " + q(record) + "/kelrecover.* | grep -c -x mount"), "1\n");
}

TEST_F(mountService, AServiceWithoutAnAddressIsStoppedAndReported)
{
    struct {
        const char *mode;
        const char *status;    // of the answer
        const char *unmounted; // who ran the unmount line
    } cases[] = {
        {"port", "FAILURE", ""},
        {"term", "FAILURE", "service\n"},
        {"stubborn", "FAILURE", "controller\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        unlink((record + "/unmounted.by").c_str());
        std::string out = run(c.mode);
        EXPECT_EQ(jq(".response.status"), c.status) << out;
        EXPECT_EQ(jq(".response.mountUrl"), "");
        EXPECT_NE(jq(".errors[0].text").find("Failed to start RestServer, Please refer logs on the host."),
                  std::string::npos)
            << out;
        EXPECT_EQ(jq(".errors[0].type"), "systemErr");
        EXPECT_EQ(kptest::command_output("cat " + q(record + "/unmounted.by") + " 2>/dev/null"), c.unmounted);
        // No output file and no hand-over are left behind.
        EXPECT_EQ(command_output("ls -A " + q(tmp) + " | grep -vx yrmi_general_error.json"), "");
    }
}

TEST_F(mountService, AMissingServiceIsARunError)
{
    unlink((bin + "/RestServer").c_str());
    std::string out = run("url");
    EXPECT_EQ(jq(".response.status"), "FAILURE") << out;
    EXPECT_NE(jq(".errors[0].text").find("occurred while executing the binary " + bin + "/RestServer"),
              std::string::npos)
        << out;
}

} // namespace
