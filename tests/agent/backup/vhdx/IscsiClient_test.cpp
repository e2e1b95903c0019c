// The iSCSI client against stand-ins of its peers: a target program that
// hands over its port (or -1, or nothing) and waits for SIGTERM, and an
// iscsiadm and a getsebool first on PATH that record their argument vectors
// and print the initiator's answers. The port's read ends when the target
// ends without writing; the info and capture files never follow a link
// planted at their names; the mount of a GPT disk's first partition through
// a read-only loop device shows its options in /proc/mounts and the files
// written into the volume, and the unmount takes it away.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/IscsiClient.h"
#include "agent/backup/vhdx/VolumeStream.h"
#include "liblocal/kp_user.h"
#include "liblocal/kpinit.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/support/envscope.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sstream>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using kptest::slurp;

// Runs a command with its error output merged into the text returned. The status is the exit code,
// or -1 when the command did not end by exiting.
std::pair<int, std::string> shell(const std::string &command)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose, so the command is not cut off by a closed pipe
    // while it still writes.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The names left in a folder, sorted.
std::vector<std::string> names(const std::string &dir)
{
    // A folder that can't be opened gives an empty list, the same as an empty folder, so an empty
    // result doesn't prove that the folder exists.
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// An installation root of its own with its temporary folder, and a bin folder first on PATH.
struct IscsiClient : ::testing::Test {
    kptest::tempdir root;
    kptest::envscope keepDir{"BXR_DIR_PATH"}, keepPath{"PATH"}, keepMode{"KP_FAKE_TARGET"},
        keepPwd{"KP_FAKE_TARGET_PWD"};
    // These paths are built from root, and members are initialized in the order of declaration, so
    // root has to stay above them.
    std::string tmp = root.path() + "/tmp", bin = root.path() + "/bin", log = root.path() + "/argv.log";

    void SetUp() override
    {
        setenv("BXR_DIR_PATH", root.path().c_str(), 1);
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        kp_putenv2(("PATH=" + bin + ":" + getenv("PATH")).c_str()); // children take the library's copy
    }
    void script(const std::string &name, const std::string &body)
    {
        std::string path = bin + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete before it is made executable and run.
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << log << "\n" << body;
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    // An initiator whose session list holds the target of pid when it says so.
    void initiator(pid_t pid, bool sessionListed)
    {
        // The session list puts another target (session 7) ahead of the wanted one (session 3),
        // and details are printed for session 3 alone, so a client that takes the first session
        // finds no disk. Discovery answers for port 3260 alone. Commands without a pattern, such
        // as login and logout, print nothing and exit 0.
        std::string name = iscsi_target_name(pid);
        script("iscsiadm",
               "case \"$*\" in\n"
               "'-m discovery -t sendtargets -p 127.0.0.1:3260') echo '127.0.0.1:3260,1 " +
                   name + "' ;;\n" +
                   (sessionListed ? "'-m session') echo 'tcp: [7] 127.0.0.1:3261,1 iqn.1.other:BBB "
                                    "(non-flash)'; echo 'tcp: [3] 127.0.0.1:3260,1 " +
                                        name + " (non-flash)' ;;\n"
                                  : "'-m session') echo 'iscsiadm: No active sessions.'; exit 21 ;;\n") +
                   "'-m session -P3 -r 3') printf '\\t\\tHost Number: 2\\tState: running\\n"
                   "\\t\\tscsi2 Channel 00 Id 0 Lun: 0\\n"
                   "\\t\\t\\tAttached scsi disk sdb\\t\\tState: running\\n' ;;\n"
                   "esac\nexit 0\n");
    }
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        std::istringstream in(slurp(log));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
};

} // namespace

// The target's port, as the stand-in hands it over: one value, -1, nothing before it ends, or
// nothing at all within a time limit of zero.
namespace
{

struct PortCase {
    const char *name;
    const char *mode;
    const char *password; // what the stand-in expects in its environment
    // -1 waits without a limit, until a port arrives or the pipe ends; 0 gives up at once if
    // nothing is there yet.
    int timeoutMs;
    // The value expected from receive_iscsi_port; -1 stands alike for a reported -1, an early end,
    // and a timeout.
    int port;
    int status; // the stand-in's exit status after SIGTERM; -1: SIGTERM may come before it waits
};

class IscsiTargetPort : public IscsiClient, public ::testing::WithParamInterface<PortCase>
{
};

} // namespace

TEST_P(IscsiTargetPort, IsReadFromThePipeOrGivesMinusOne)
{
    const PortCase &c = GetParam();
    // Both variables have to be set before the target starts, since the child gets its environment
    // at that moment.
    kp_putenv2((std::string("KP_FAKE_TARGET=") + c.mode).c_str());
    kp_putenv2((std::string("KP_FAKE_TARGET_PWD=") + c.password).c_str());
    int pipe[2] = {-1, -1};
    ASSERT_EQ(pipe_for_select(pipe), 0);
    // The target learns the number of the pipe's write end from its command line, so the child has
    // to inherit the descriptor under that same number. The string has to outlive args, which
    // points into it.
    std::string wfd = std::to_string(pipe[1]);
    char *args[] = {(char *)KP_FAKEISCSITARGET, (char *)"-h", (char *)"127.0.0.1", (char *)"-p",
                    (char *)"******",           (char *)"-P", wfd.data(),          nullptr};
    pid_t pid = start_iscsi_target(args, pipe, "c2VjcmV0");
    ASSERT_GT(pid, 0);
    // A write end left open here would keep the pipe from ending when the target exits without
    // writing, and the read with no time limit would then wait forever.
    EXPECT_EQ(pipe[1], -1) << "the parent keeps no write end";
    EXPECT_EQ(receive_iscsi_port(pipe[0], c.timeoutMs), c.port);
    // The target may have ended already, but its pid stays reserved until waitpid collects it, so
    // the signal can't reach another process.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.status == -1)
        EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                    (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM));
    else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
    close(pipe[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IscsiTargetPort,
    ::testing::Values(PortCase{"Port", "port:3260", "c2VjcmV0", -1, 3260, 0},
                      PortCase{"MinusOne", "minus", "c2VjcmV0", -1, -1, 0},
                      PortCase{"EndsWithoutWriting", "exit", "c2VjcmV0", -1, -1, 0},
                      PortCase{"WrongSecretInTheEnvironment", "port:3260", "other", -1, -1, 3},
                      PortCase{"NothingWithinTheTimeLimit", "silent", "c2VjcmV0", 0, -1, -1}),
    [](const ::testing::TestParamInfo<PortCase> &i) { return std::string(i.param.name); });

// The target gets a one-time CHAP secret on a pipe, never on its command line or in its
// environment, and the node record gets it before the login.
TEST_F(IscsiClient, TheTargetsChapSecretGoesOnAPipeAndOntoTheNodeBeforeTheLogin)
{
    kp_putenv2("KP_FAKE_TARGET=port:3260");
    kp_putenv2("KP_FAKE_TARGET_PWD=c2VjcmV0");
    int pipe[2] = {-1, -1};
    ASSERT_EQ(pipe_for_select(pipe), 0);
    std::string wfd = std::to_string(pipe[1]);
    char *args[] = {(char *)KP_FAKEISCSITARGET, (char *)"-h", (char *)"127.0.0.1", (char *)"-p",
                    (char *)"******",           (char *)"-P", wfd.data(),          nullptr};
    pid_t pid = start_iscsi_target(args, pipe, "c2VjcmV0");
    ASSERT_GT(pid, 0);
    // The stand-in checks the descriptor's two lines before it reports its port.
    EXPECT_EQ(receive_iscsi_port(pipe[0], -1), 3260);
    std::string name, secret;
    ASSERT_TRUE(iscsi_chap_credentials(pid, &name, &secret));
    EXPECT_EQ(name, ISCSI_CHAP_NAME);
    EXPECT_EQ(secret.size(), 32u);
    std::string other;
    // The second request for the same pid has to succeed too: reading the credentials doesn't use
    // them up, and the login below still needs them.
    ASSERT_TRUE(iscsi_chap_credentials(pid, &name, &other));
    // The target is still running here, waiting for SIGTERM, so /proc shows the arguments and
    // environment it was started with. This check has to come before the kill.
    for (const char *file : {"cmdline", "environ"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find(secret), std::string::npos) << file;
    }
    ASSERT_NO_FATAL_FAILURE(script("getsebool", "echo 'nis_enabled --> on'\n"));
    ASSERT_NO_FATAL_FAILURE(initiator(pid, true));
    pid_t login = -1;
    // The login runs as a process of its own, whose pid comes back through the last argument.
    // Waiting for it makes sure that its line is in the log before calls() reads it.
    ASSERT_TRUE(login_iscsi_target(3260, pid, "1/2", &login));
    ASSERT_GT(login, 0);
    ASSERT_EQ(waitpid(login, nullptr, 0), login);
    const std::string target = iscsi_target_name(pid),
                      node = "iscsiadm -m node -T " + target + " -p 127.0.0.1:3260";
    // The three node updates have to come before the login, which would otherwise go ahead without
    // the credentials. Neither getsebool nor discovery appears, because login_iscsi_target doesn't
    // run them; connect_iscsi_target does.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           node + " -o update -n node.session.auth.authmethod -v CHAP",
                           node + " -o update -n node.session.auth.username -v " + ISCSI_CHAP_NAME,
                           node + " -o update -n node.session.auth.password -v " + secret,
                           "iscsiadm --mode node --target " + target + " --portal 127.0.0.1:3260 --login",
                       }));
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    close(pipe[0]);
    // Another run's target gets another secret.
    int again[2] = {-1, -1};
    ASSERT_EQ(pipe_for_select(again), 0);
    std::string wfd2 = std::to_string(again[1]);
    // Slot 6 holds the descriptor number after "-P", the one argument that changes for the second
    // target.
    args[6] = wfd2.data();
    pid_t second = start_iscsi_target(args, again, "c2VjcmV0");
    ASSERT_GT(second, 0);
    // The credentials can be asked for as soon as start_iscsi_target returns; this target's port
    // is never read.
    ASSERT_TRUE(iscsi_chap_credentials(second, &name, &other));
    EXPECT_NE(other, secret);
    kill(second, SIGTERM);
    ASSERT_EQ(waitpid(second, nullptr, 0), second);
    close(again[0]);
}

TEST_F(IscsiClient, InfoFileReplacesALinkAtItsNameAndNamesTheBackupId)
{
    // The file names a live process: this one stands in for the target.
    pid_t self = getpid();
    // The start time tells this process from a later one that is given the same pid, so a record
    // with both can't be mistaken for another process.
    unsigned long long start = 0;
    std::string exe;
    ASSERT_TRUE(iscsi_process_identity(self, &start, &exe));
    char resolved[4096];
    ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
    EXPECT_EQ(exe, resolved);
    // The record is the port followed by this tail, as in "3260_<pid>_<start>_<exe>".
    std::string tail = "_" + std::to_string((int)self) + "_" + std::to_string(start) + "_" + exe;

    // The temporary folder doesn't exist yet: this call makes it, closed to group and others. The
    // '/' of the backup ID becomes '_' in the file name, so "1234/5678" gives iscsi_1234_5678.
    ASSERT_TRUE(write_iscsi_info_file(3260, self, "1234/5678"));
    struct stat st;
    ASSERT_EQ(stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(slurp(tmp + "/iscsi_1234_5678"), "3260" + tail);
    ASSERT_EQ(stat((tmp + "/iscsi_1234_5678").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string victim = root.path() + "/victim";
    std::ofstream(victim) << "keep";
    // A write that followed this link would overwrite the victim file. The client has to put a
    // regular file in the link's place instead.
    ASSERT_EQ(symlink(victim.c_str(), (tmp + "/iscsi_9_8").c_str()), 0);
    ASSERT_TRUE(write_iscsi_info_file(3261, self, "9/8"));
    EXPECT_EQ(slurp(victim), "keep");
    // lstat looks at the name itself; stat would follow a link that was still there and report the
    // victim as a regular file.
    ASSERT_EQ(lstat((tmp + "/iscsi_9_8").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(tmp + "/iscsi_9_8"), "3261" + tail);
    // The exact list also shows that no temporary file stays behind after either write.
    EXPECT_EQ(names(tmp), (std::vector<std::string>{"iscsi_1234_5678", "iscsi_9_8"}));
}

TEST_F(IscsiClient, InfoFileIsRefusedForAnOpenFolderAnEscapingNameOrAnEndedProcess)
{
    pid_t self = getpid();
    // A plain ID is accepted first, which also creates the folder, so the refusals below come from
    // their own causes and not from a missing folder.
    ASSERT_TRUE(write_iscsi_info_file(3260, self, "1"));
    // A backup ID whose second '/' would lead out of the folder.
    EXPECT_FALSE(write_iscsi_info_file(3260, self, "1/../../victim"));
    // A child that has ended and been reaped is no process to record.
    pid_t child = fork();
    if (child == 0) _exit(0);
    // Until it is waited for, an ended child still has an entry in /proc. Reaping it makes the pid
    // name no process at all.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(write_iscsi_info_file(3260, child, "2"));
    // A folder others may write to could hold a file planted by anyone.
    ASSERT_EQ(chmod(tmp.c_str(), 0777), 0);
    EXPECT_FALSE(write_iscsi_info_file(3260, self, "3"));
    ASSERT_EQ(chmod(tmp.c_str(), 0700), 0);
    // The one accepted record is left, so the refused calls created nothing.
    EXPECT_EQ(names(tmp), (std::vector<std::string>{"iscsi_1"}));
}

TEST_F(IscsiClient, ConnectsFindsTheDiskAndLogsOutWithTheInitiatorsArguments)
{
    ASSERT_NO_FATAL_FAILURE(script("getsebool", "echo 'nis_enabled --> on'\n"));
    ASSERT_NO_FATAL_FAILURE(initiator(4321, true));
    std::string victim = root.path() + "/victim";
    std::ofstream(victim) << "keep";
    // Made by hand with the mode the client demands, because the links have to be in place before
    // the client first runs.
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // The capture names end in the port (3260) or the target's pid (4321), so they can be
    // foreseen, and each one is planted as a link to the victim.
    for (const char *planted : {"/Check_linux_3260", "/DiscoverIscsiTarget_3260", "/IscsiDisk_4321"})
        ASSERT_EQ(symlink(victim.c_str(), (tmp + planted).c_str()), 0);

    pid_t login = -1;
    ASSERT_TRUE(connect_iscsi_target(3260, 4321, "1234/5678", &login));
    ASSERT_GT(login, 0);
    int status = 0;
    // Waiting here puts the login's line in the log before the session search adds its own, which
    // keeps the expected order below fixed.
    ASSERT_EQ(waitpid(login, &status, 0), login);
    EXPECT_EQ(get_iscsi_disk(4321, "1234/5678"), "/dev/sdb1");
    EXPECT_TRUE(logout_iscsi_target(3260, 4321, "1234/5678"));

    std::string name = iscsi_target_name(4321);
    // The name carries the target's pid, so each running target has its own and can be found again
    // in the session list.
    EXPECT_EQ(name, "iqn.4321." + std::string(ISCSI_NAMING_AUTHORITY) + ":BBB");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "getsebool nis_enabled",
                           "iscsiadm -m discovery -t sendtargets -p 127.0.0.1:3260",
                           "iscsiadm --mode node --target " + name + " --portal 127.0.0.1:3260 --login",
                           "iscsiadm -m session",
                           "iscsiadm -m session -P3 -r 3",
                           "iscsiadm --mode node --target " + name + " --portal 127.0.0.1:3260 --logout",
                       }));
    EXPECT_EQ(slurp(victim), "keep") << "no capture went through a planted link";
    EXPECT_EQ(names(tmp),
              (std::vector<std::string>{"Check_linux_3260", "DiscoverIscsiTarget_3260", "IscsiDisk_4321"}))
        << "the capture files are gone, the planted links untouched";
}

// Where the connection stops before the login, and what it has run by then.
namespace
{

struct StopCase {
    const char *name;
    const char *sebool; // getsebool's answer, or null when there is no getsebool
    int port;
    // The result expected from connect_iscsi_target.
    bool connects;
    // The complete list of commands, compared exactly.
    std::vector<std::string> calls;
    // Each of these has to appear, followed by a colon; other output is allowed.
    std::vector<const char *> messages; // ids printed on standard error
};

class IscsiConnect : public IscsiClient, public ::testing::WithParamInterface<StopCase>
{
};

} // namespace

TEST_P(IscsiConnect, StopsOrGoesOnAsTheHostAnswers)
{
    const StopCase &c = GetParam();
    if (c.sebool != nullptr) script("getsebool", std::string("echo '") + c.sebool + "'\n");
    initiator(99, true);
    pid_t login = -1;
    // Capturing starts before the call and is finished before the text is searched, so the
    // messages of this one call are what is checked.
    kptest::fdcapture err(2, root.path() + "/stderr");
    EXPECT_EQ(connect_iscsi_target(c.port, 99, "1/2", &login), c.connects);
    std::string printed = err.finish();
    // A login process exists only when the connection got that far; it is waited for so that its
    // line is in the log.
    if (login > 0) waitpid(login, nullptr, 0);
    EXPECT_EQ(calls(), c.calls);
    for (const char *id : c.messages)
        EXPECT_NE(printed.find(std::string(id) + ":"), std::string::npos) << id << " in " << printed;
}

// The cases stop at successive points. With nis_enabled off, or a port of -1, nothing runs after
// getsebool. A missing getsebool doesn't stop the connection. For port 3261 the discovery exits 0
// but lists nothing, so success of the command alone doesn't lead to a login.
INSTANTIATE_TEST_SUITE_P(
    Cases, IscsiConnect,
    ::testing::Values(StopCase{"NisEnabledOff",
                               "nis_enabled --> off",
                               3260,
                               false,
                               {"getsebool nis_enabled"},
                               {"151848", "202178"}},
                      StopCase{"TargetReportedMinusOne",
                               "nis_enabled --> on",
                               -1,
                               false,
                               {"getsebool nis_enabled"},
                               {"149109", "149097", "155662"}},
                      StopCase{"NoGetsebool",
                               nullptr,
                               3260,
                               true,
                               {"iscsiadm -m discovery -t sendtargets -p 127.0.0.1:3260",
                                "iscsiadm --mode node --target " + iscsi_target_name(99) +
                                    " --portal 127.0.0.1:3260 --login"},
                               {"151847"}},
                      StopCase{
                          "OtherTargetDiscovered",
                          "nis_enabled --> on",
                          3261,
                          false,
                          {"getsebool nis_enabled", "iscsiadm -m discovery -t sendtargets -p 127.0.0.1:3261"},
                          {"155662"}}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

TEST_F(IscsiClient, DiskSearchGivesUpAfterItsAttemptsWithoutASession)
{
    ASSERT_NO_FATAL_FAILURE(initiator(4321, false));
    IscsiWaits waits;
    // Three attempts with no pause between them: each runs "iscsiadm -m session" once, which gives
    // the three equal entries expected below. The detail query never runs, as no session matches.
    waits.diskAttempts = 3;
    waits.intervalMs = 0;
    kptest::fdcapture err(2, root.path() + "/stderr");
    EXPECT_EQ(get_iscsi_disk(4321, "1/2", waits), "");
    std::string printed = err.finish();
    EXPECT_NE(printed.find("155669:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("155670:"), std::string::npos) << printed;
    EXPECT_EQ(calls(), std::vector<std::string>(3, "iscsiadm -m session"));
    EXPECT_EQ(names(tmp), std::vector<std::string>{});
}

TEST_F(IscsiClient, LoginAndLogoutRefuseAnInvalidTarget)
{
    ASSERT_NO_FATAL_FAILURE(initiator(1, true));
    // Each pair has one bad half, port 0 or pid -1, so either one alone has to be enough for a
    // refusal.
    for (auto [port, pid] : {std::pair<int, pid_t>{0, 5}, {3260, -1}}) {
        EXPECT_FALSE(login_iscsi_target(port, pid, "1/2"));
        EXPECT_FALSE(logout_iscsi_target(port, pid, "1/2"));
    }
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(IscsiClient, MountPointThatIsNotARootOwnedFolderIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "owners other than root need root to make";
    // Three kinds of bad mount point: a regular file, a link and a folder owned by another user.
    // The link leads to a real folder, so it has to be refused for being a link and not for what
    // it points to.
    std::string file = root.path() + "/file", link = root.path() + "/link", other = root.path() + "/other";
    std::ofstream(file) << "";
    ASSERT_EQ(symlink(root.path().c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    IscsiWaits none;
    // With no waits for the device, each refusal comes back at once.
    none.deviceWaits = 0;
    for (const std::string &mp : {file, link, other}) {
        // The device never appears: only the refusal of the mount point can come first.
        kptest::fdcapture err(2, root.path() + "/stderr");
        EXPECT_FALSE(mount_iscsi_disk((root.path() + "/never").c_str(), mp.c_str(), nullptr, none)) << mp;
        std::string printed = err.finish();
        EXPECT_NE(printed.find("94787:"), std::string::npos) << mp << ": " << printed;
        EXPECT_EQ(printed.find("149106:"), std::string::npos) << mp << ": " << printed;
    }

    std::string fresh = root.path() + "/a/b/mnt";
    IscsiWaits waits;
    waits.deviceWaits = 2;
    waits.intervalMs = 0;
    // The device never appears, so the mount fails after two waits without a pause. The mount
    // point is made before that wait and stays afterwards, which the checks below rely on.
    EXPECT_FALSE(mount_iscsi_disk((root.path() + "/never").c_str(), fresh.c_str(), nullptr, waits));
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0) << "the mount point is made with its parents";
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((root.path() + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(IscsiClient, UnmountOfAMissingMountPointFails)
{
    kptest::fdcapture err(2, root.path() + "/stderr");
    // The folder was never made, so the unmount has to report failure with -1 and both messages
    // rather than treat it as already done.
    EXPECT_EQ(unmount_iscsi_disk((root.path() + "/gone").c_str()), -1);
    std::string printed = err.finish();
    EXPECT_NE(printed.find("149105:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("164796:"), std::string::npos) << printed;
}

namespace
{

// A read-only loop device over a disk file with its partitions, detached at the end.
struct LoopDisk {
    std::string device, mountPoint;
    // Undoes the setup in reverse: unmount, drop the partitions, detach the device, since a
    // mounted device is busy. An empty member means that step was never reached, so a test that
    // stops early cleans up just what it made.
    ~LoopDisk()
    {
        if (!mountPoint.empty()) shell("umount " + mountPoint);
        if (!device.empty()) {
            shell("partx -d " + device);
            shell("losetup -d " + device);
        }
    }
};

// The line of /proc/mounts for a mount point, or "".
std::string mountLine(const std::string &mountPoint)
{
    // Compares the whole second field, so a mount point whose path merely begins with the same
    // text doesn't match.
    std::istringstream in(slurp("/proc/mounts"));
    for (std::string l; std::getline(in, l);) {
        std::istringstream f(l);
        std::string dev, mp;
        f >> dev >> mp;
        if (mp == mountPoint) return l;
    }
    return "";
}

} // namespace

TEST_F(IscsiClient, DiskPartitionMountsReadOnlyWithoutSetuidDevicesOrProgramsAndUnmounts)
{
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    // "command -v" exits non-zero for a tool that is not on PATH, and the test is then skipped
    // instead of failing.
    for (const char *tool : {"mkfs.ext4", "debugfs", "losetup", "partx"})
        if (shell(std::string("command -v ") + tool).first != 0) GTEST_SKIP() << tool << " is not installed";
    std::string src = root.path() + "/src", vol = root.path() + "/volume", disk = root.path() + "/disk.raw";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    std::ofstream(src + "/notes.txt") << "a few words\n";
    // debugfs copies the file into the volume by this command list, so the source volume never has
    // to be mounted.
    std::ofstream(root.path() + "/cmds") << "write " << src << "/notes.txt notes.txt\n";
    ASSERT_EQ(shell("truncate -s 16M " + vol).first, 0);
    auto [mkfsStatus, mkfs] = shell("mkfs.ext4 -q -F " + vol);
    ASSERT_EQ(mkfsStatus, 0) << mkfs;
    auto [dbgStatus, dbg] = shell("debugfs -w -f " + root.path() + "/cmds " + vol);
    ASSERT_EQ(dbgStatus, 0) << dbg;

    struct stat st;
    ASSERT_EQ(stat(vol.c_str(), &st), 0);
    int fd = open(vol.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        // The inner scope destroys the streams before the descriptor they read from is closed
        // below.
        VolumeStream vs(fd, 512, 512 * 1024, true, true, false);
        vs.SetLength(st.st_size);
        // One extent covers the whole volume, so every byte of it is read from the file.
        SparseWrapperStream sparse(&vs, 0, {DiskExtent(0, (uint64_t)st.st_size)});
        // Rounds the disk size up to a multiple of 4 MiB: 17 MiB becomes (17 + 4) MiB - 1, which
        // holds five whole units, so 20 MiB.
        int64_t length = (GptVolumeBuilder::GptDiskSize(st.st_size) + 4 * vhdxtest::MiB - 1) /
                         (4 * vhdxtest::MiB) * (4 * vhdxtest::MiB);
        // The first geometry value counts the whole units of 16 * 63 * 512 bytes in the disk and
        // drops the rest: 20 MiB gives 40.
        GptVolumeBuilder builder(length, {(int32_t)(length / (16 * 63 * 512)), 16, 63, 512});
        builder.SetVolumeStream(&sparse);
        std::unique_ptr<BuiltStream> s(builder.Build());
        vhdxtest::write_image(*s, disk);
        // The file has to be as long as the stream, because a GPT disk keeps its backup header in
        // the last sector.
        ASSERT_EQ(truncate(disk.c_str(), s->GetLength()), 0);
    }
    close(fd);

    // Declared before the device is set up, so that its destructor cleans up on each way out of
    // the test from here on.
    LoopDisk loop;
    auto [loopStatus, device] = shell("losetup -P -r -f --show " + disk);
    if (loopStatus != 0) GTEST_SKIP() << "no loop device: " << device;
    // losetup prints the device name with a line end, which is cut off before the name is used in
    // paths and commands. It is stored at once, so the device is detached even if the next check
    // fails.
    loop.device = device.substr(0, device.find('\n'));
    std::string partition = loop.device + "p1";
    // "losetup -P" asks the kernel to scan the partitions; partx is the fallback when the
    // partition's device node has not appeared.
    if (access(partition.c_str(), F_OK) != 0) shell("partx -a " + loop.device);
    ASSERT_EQ(access(partition.c_str(), F_OK), 0) << "no first partition on " << loop.device;

    std::string mnt = root.path() + "/mnt";
    attrlist attrs = attrlist_build("*BBB_FS_TYPE", "EXT4", nullptr, nullptr);
    bool mounted = mount_iscsi_disk(partition.c_str(), mnt.c_str(), attrs);
    // Freed before the assertion, which would leave the function on a failed mount and leak the
    // list.
    attrlist_free(attrs);
    ASSERT_TRUE(mounted);
    // Set once the mount has succeeded, so the destructor doesn't try to unmount something that
    // was never mounted.
    loop.mountPoint = mnt;
    std::string line = mountLine(mnt);
    std::istringstream fields(line);
    std::string dev, mp, type, options;
    // The fourth field is the option list, joined by commas. The check below puts a comma on both
    // sides, so "ro" matches as a whole option and not as the end of "errors=remount-ro".
    fields >> dev >> mp >> type >> options;
    EXPECT_EQ(type, "ext4") << line;
    // ext4 shows "noload" as "norecovery".
    for (const char *want : {"ro", "nosuid", "nodev", "noexec", "norecovery"})
        EXPECT_NE(("," + options + ",").find(std::string(",") + want + ","), std::string::npos)
            << want << " in " << line;
    // Compares names and contents in both folders. The lost+found folder is left out because
    // mkfs.ext4 makes it in the volume and the source has none.
    auto [diffStatus, diff] = shell("diff -r -x lost+found " + src + " " + mnt);
    EXPECT_EQ(diffStatus, 0) << diff;

    EXPECT_EQ(unmount_iscsi_disk(mnt.c_str()), 0);
    EXPECT_EQ(mountLine(mnt), "");
    EXPECT_NE(access(mnt.c_str(), F_OK), 0) << "the mount point is removed";
    // Already unmounted, so the destructor is left with just the partitions and the device.
    loop.mountPoint.clear();
}
