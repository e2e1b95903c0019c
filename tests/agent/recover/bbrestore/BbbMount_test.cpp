// The mount of a block-based backup. The mount point of a backup and its
// clone, and the server-independent store; the information file's line by a
// table, and its reading, which refuses files others could have planted;
// an unmount whose information file names a process that is not (or no
// longer) the installation's iSCSI server leaves that process alone. Then,
// with the stand-in target installed as the installation's bxriscsi, an
// iscsiadm stand-in first on PATH and a loop device in place of the
// initiator's disk (the image's raw disk attached read-only): a mount run
// leaves the image mounted and a second mount starts no second server; a
// later run in another process unmounts it through the information file and
// stops the server; the interactive session ends at the end of its input,
// or at "quit", and unmounts as after "quit"; a pyzmq subscriber on
// 127.0.0.1 takes the job steps of a mount and of a file-list run in order.
#include "agent/recover/bbrestore/BbbMount.h"
#include "agentbase/agentbus/agentbus.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kpinit.h"
#include "tests/agent/recover/bbrestore/bbimage.h"
#include "tests/agent/recover/bbrestore/mountroad.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/support/envscope.h"
#include "tests/support/fdcapture.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bbimage;
using kptest::slurp;

namespace
{

// An installation root of its own with the stand-in target as its bxriscsi and a bin folder first on PATH.
struct Installation {
    // Members are built in the order written, so the folder exists before tmp, bin and log take
    // their paths from it. It is also destroyed last.
    kptest::tempdir root;
    kptest::envscope keepDir{"BXR_DIR_PATH"}, keepPath{"PATH"}, keepMode{"KP_FAKE_TARGET"},
        keepPwd{"KP_FAKE_TARGET_PWD"};
    std::string tmp = root.path() + "/tmp", bin = root.path() + "/bin", log = root.path() + "/argv.log";

    Installation()
    {
        setenv("BXR_DIR_PATH", root.path().c_str(), 1);
        mkdir(bin.c_str(), 0755);
        // The mode matters: read_iscsi_info_file refuses a file whose folder others may write to,
        // so with 0777 here a mount's own information file would be turned down.
        mkdir(tmp.c_str(), 0700);
        EXPECT_EQ(symlink(KP_FAKEISCSITARGET, (bin + "/bxriscsi").c_str()), 0);
        kp_putenv2(("PATH=" + bin + ":" + getenv("PATH")).c_str()); // children take the library's copy
        kp_putenv2("KP_FAKE_TARGET=port:3260");
        kp_putenv2("KP_FAKE_TARGET_PWD=pw-enc");
        // recover_client is a heap string shared by the whole process, so the old value is freed
        // and the new one is a strdup that the next change can free. It becomes the "client1"
        // component of the mount point.
        free(recover_client);
        recover_client = strdup("client1");
        script("getsebool", "echo 'nis_enabled --> on'\n");
        // The initiator: its answers name the target recorded in the backup's information file.
        initiator("7", "sdq");
    }
    // Puts an executable into bin that first logs its name and arguments, then runs body. Writing
    // the same name again replaces the earlier script. The unnamed stream is destroyed at the end
    // of its statement, so the text is on file and the file closed before chmod lets anything run
    // it.
    void script(const std::string &name, const std::string &body)
    {
        std::string path = bin + "/" + name;
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << log << "\n" << body;
        chmod(path.c_str(), 0755);
    }
    // Writes an iscsiadm whose answers fit the server of one backup. Discovery and the session
    // list name the target, and the details of session 3, the number given in that list, name the
    // disk. Other calls, login and logout among them, print nothing and succeed, so they show only
    // in the log.
    void initiator(const std::string &backupId, const std::string &disk)
    {
        // $pid stays unexpanded here and is filled in by the shell at each call, because the
        // server's pid is not known when the script is written. With an information file of
        // "3260_4242_987654_/opt/x/bin/bxriscsi", cut takes the second field and the name begins
        // "iqn.4242.".
        std::string name = std::string("iqn.$pid.") + ISCSI_NAMING_AUTHORITY + ":BBB";
        script("iscsiadm", "pid=$(cut -d_ -f2 " + tmp + "/iscsi_" + backupId +
                               " 2>/dev/null)\n"
                               "case \"$*\" in\n"
                               "'-m discovery -t sendtargets -p 127.0.0.1:3260') echo \"127.0.0.1:3260,1 " +
                               name +
                               "\" ;;\n"
                               "'-m session') echo \"tcp: [3] 127.0.0.1:3260,1 " +
                               name +
                               " (non-flash)\" ;;\n"
                               "'-m session -P3 -r 3') printf '\\t\\tAttached scsi disk " +
                               disk +
                               "\\t\\tState: running\\n' ;;\n"
                               "esac\nexit 0\n");
    }
    // Returns the logged command lines that begin with prefix, in the order they were run. A line
    // is the script's name, a space and its arguments, so "iscsiadm" counts every call while
    // "iscsiadm -m discovery" counts discoveries alone.
    std::vector<std::string> calls(const std::string &prefix) const
    {
        std::vector<std::string> out;
        std::istringstream in(slurp(log));
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

// Gives the text of the id alone: the clone number is parsed but dropped, so a caller that expects
// a clone's path appends "-3" itself. The form depends on si_mode, which must be set before the
// call.
std::string idText(const char *backupId)
{
    kpui_t id;
    unsigned long clone = 0;
    EXPECT_TRUE(string_to_kpui_cloneid(backupId, &id, &clone));
    char b[KPUI_STRING_SIZE];
    return kpui_to_string(&id, b, get_bxr_t_varp()->si_mode ? 0 : 1);
}

// Builds the line port_pid_start_program from what the system says of a live process, so it must
// be called while pid still runs. A startShift of 1 keeps the pid but moves the start time, which
// is how a reused pid looks.
std::string infoLine(pid_t pid, int port = 3260, long long startShift = 0)
{
    unsigned long long start = 0;
    std::string exe;
    EXPECT_TRUE(iscsi_process_identity(pid, &start, &exe));
    return std::to_string(port) + "_" + std::to_string((int)pid) + "_" + std::to_string(start + startShift) +
           "_" + exe;
}

// It returns void because the ASSERT macros need that. A failure ends only this function, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void writeFile(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    // open applies the mode only to a new file and takes the umask off it. Setting it again makes
    // the 0644 and 0600 the cases depend on exact.
    fchmod(fd, mode);
    close(fd);
}

// Works for children of this process only. waitpid gives 0 while the child runs; for one that has
// ended it reaps it and gives its pid, and after that -1, so both count as not running.
bool running(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

} // namespace

TEST(BbbMountPoint, IsTheTemporaryFolderTheClientAndTheIdWithItsClone)
{
    Installation inst;
    // Set explicitly because the flag is shared by the process and decides the form of the id, in
    // the mount point as in idText.
    get_bxr_t_varp()->si_mode = 0;
    char *plain = bbb_get_mount_point("7");
    char *clone = bbb_get_mount_point("7/3");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(std::string(plain), inst.tmp + "/BBB/client1/" + idText("7"));
    EXPECT_EQ(std::string(clone), inst.tmp + "/BBB/client1/" + idText("7") + "-3");
    // The mount point comes back as a heap string that the caller frees.
    free(plain);
    free(clone);
    EXPECT_EQ(bbb_get_mount_point(""), nullptr);
    EXPECT_EQ(bbb_get_mount_point("not an id"), nullptr);
    // A client name that is more than one path component would move the mount point.
    free(recover_client);
    recover_client = strdup("../elsewhere");
    EXPECT_EQ(bbb_get_mount_point("7"), nullptr);
}

TEST(BbbMountPoint, TheServerIndependentStoreKeepsTheMountPointOfAMount)
{
    Installation inst;
    // With the flag set, idText passes 0 instead of 1 to kpui_to_string, so the expected folder
    // name is built from the other form of the id. The rest of the path follows the same scheme as
    // without it.
    get_bxr_t_varp()->si_mode = 1;
    bbb_recover_ctx *ctx = bbb_recover_ctx_new();
    char *computed = bbb_get_mount_point("7");
    ASSERT_NE(computed, nullptr);
    EXPECT_EQ(std::string(computed), inst.tmp + "/BBB/client1/" + idText("7"));
    free(computed);
    bbb_recover_ctx_free(ctx);
    // Put back because the flag outlives this test and would change the mount points of later ones
    // in the same process.
    get_bxr_t_varp()->si_mode = 0;
}

namespace
{

// One row of the table. The fields after parsed are compared only when the line is accepted, so
// refused rows leave them zero or empty.
struct InfoCase {
    const char *name;
    const char *line;
    bool parsed;
    int port;
    int pid;
    unsigned long long start;
    const char *exe;
};

class IscsiInfoLine : public ::testing::TestWithParam<InfoCase>
{
};

} // namespace

TEST_P(IscsiInfoLine, IsTakenOnlyWhole)
{
    const InfoCase &c = GetParam();
    IscsiInfo info;
    // A port that no row uses, so a parser that wrote to info before it refused the line would be
    // noticed.
    info.port = 99;
    EXPECT_EQ(parse_iscsi_info_line(c.line, strlen(c.line), info), c.parsed);
    if (c.parsed) {
        EXPECT_EQ(info.port, c.port);
        EXPECT_EQ(info.pid, c.pid);
        EXPECT_EQ(info.startTime, c.start);
        EXPECT_EQ(info.executable, c.exe);
    } else {
        EXPECT_EQ(info.port, 99) << "a refused line changes nothing";
    }
}

// The rows mark the edges of each field. The first three underscores separate the fields and the
// rest is the program, so "/opt/my_install/bin/bxriscsi" keeps its underscore, while a newline at
// the end is dropped. Ports 0 and 65536 are refused, as are pid 1, negative pids and those too
// large, and a program must be an absolute path.
INSTANTIATE_TEST_SUITE_P(
    Lines, IscsiInfoLine,
    ::testing::Values(InfoCase{"Whole", "3260_4242_987654_/opt/x/bin/bxriscsi", true, 3260, 4242, 987654,
                               "/opt/x/bin/bxriscsi"},
                      InfoCase{"UnderscoresInTheProgram", "3260_42_1_/opt/my_install/bin/bxriscsi\n", true,
                               3260, 42, 1, "/opt/my_install/bin/bxriscsi"},
                      InfoCase{"OnlyPortAndPid", "3260_4242", false, 0, 0, 0, ""},
                      InfoCase{"PortZero", "0_4242_1_/bin/x", false, 0, 0, 0, ""},
                      InfoCase{"PortTooLarge", "65536_4242_1_/bin/x", false, 0, 0, 0, ""},
                      InfoCase{"PidOfInit", "3260_1_1_/bin/x", false, 0, 0, 0, ""},
                      InfoCase{"NegativePid", "3260_-5_1_/bin/x", false, 0, 0, 0, ""},
                      InfoCase{"PidTooLarge", "3260_99999999999_1_/bin/x", false, 0, 0, 0, ""},
                      InfoCase{"LettersInTheStart", "3260_42_12a_/bin/x", false, 0, 0, 0, ""},
                      InfoCase{"RelativeProgram", "3260_42_1_bin/x", false, 0, 0, 0, ""},
                      InfoCase{"NoProgram", "3260_42_1_", false, 0, 0, 0, ""},
                      InfoCase{"Empty", "", false, 0, 0, 0, ""}),
    [](const ::testing::TestParamInfo<InfoCase> &i) { return std::string(i.param.name); });

TEST(IscsiInfoFile, IsReadAndRemovedOnlyWhenNoOneElseCouldHaveWrittenIt)
{
    Installation inst;
    // The slash of backup ID "7/3" becomes an underscore in the file name. The line names the
    // test's own process, so its content is right in every case below and only the file or its
    // folder can be the ground for a refusal.
    std::string path = inst.tmp + "/iscsi_7_3", line = infoLine(getpid());
    int port = 0;
    pid_t pid = 0;
    IscsiInfo info;
    // Readable by others: not made by the mount, left alone.
    ASSERT_NO_FATAL_FAILURE(writeFile(path, line, 0644));
    EXPECT_EQ(read_iscsi_info_file("7/3", &port, &pid, &info), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // A link at the name.
    unlink(path.c_str());
    // The file behind the link has the right mode and a valid line, so the refusal can only come
    // from the link itself.
    ASSERT_NO_FATAL_FAILURE(writeFile(inst.root.path() + "/elsewhere", line, 0600));
    ASSERT_EQ(symlink((inst.root.path() + "/elsewhere").c_str(), path.c_str()), 0);
    EXPECT_EQ(read_iscsi_info_file("7/3", &port, &pid, &info), 0);
    unlink(path.c_str());
    // A folder others may write to.
    ASSERT_NO_FATAL_FAILURE(writeFile(path, line, 0600));
    // Here the file is as the mount would make it and only the folder's mode is wrong. The mode is
    // set back afterwards, or the last read, which must succeed, would fail too.
    chmod(inst.tmp.c_str(), 0777);
    EXPECT_EQ(read_iscsi_info_file("7/3", &port, &pid, &info), 0);
    chmod(inst.tmp.c_str(), 0700);
    // A backup ID that would lead out of the folder.
    EXPECT_EQ(read_iscsi_info_file("7/../../elsewhere", &port, &pid, &info), 0);
    // The mount's own file.
    EXPECT_EQ(read_iscsi_info_file("7/3", &port, &pid, &info), 1);
    EXPECT_EQ(port, 3260);
    EXPECT_EQ(pid, getpid());
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "read once, then removed";
    EXPECT_EQ(read_iscsi_info_file("7/3", &port, &pid, &info), 0);
}

TEST(IscsiInfoFile, AnUnmountSignalsOnlyTheServerTheFileStillNames)
{
    Installation inst;
    get_bxr_t_varp()->si_mode = 0;
    // A process that took over the pid: another program.
    pid_t other = fork();
    if (other == 0) {
        execl("/bin/sleep", "sleep", "60", (char *)nullptr);
        // If the exec fails, the child must end here. Returning would let a second copy of the
        // test program carry on with the tests.
        _exit(127);
    }
    ASSERT_GT(other, 0);
    // The installation's server, started as the mount starts it.
    std::string list = inst.root.path() + "/list";
    ASSERT_NO_FATAL_FAILURE(writeFile(list, "/images/7.vhdx\n", 0600));
    int portPipe[2];
    ASSERT_EQ(pipe(portPipe), 0);
    std::string fd = std::to_string(portPipe[1]), program = inst.bin + "/bxriscsi";
    // The entries point into program, fd and list, so those strings must outlive the start. The
    // argument after -p is only asterisks; the password is handed to start_iscsi_target separately
    // and stays out of the argument list. The null pointer ends the list.
    char *args[] = {program.data(), (char *)"-p", (char *)"******", (char *)"-P",
                    fd.data(),      (char *)"-L", list.data(),      nullptr};
    pid_t server = start_iscsi_target(args, portPipe, "pw-enc");
    ASSERT_GT(server, 0);
    ASSERT_EQ(receive_iscsi_port(portPipe[0], -1), 3260);
    close(portPipe[0]);

    // All lines are built here while both processes still run, since infoLine needs them alive.
    // The row that stops the server comes last because the one before it has to find the server
    // running.
    struct Case {
        const char *why;
        std::string line;
        pid_t pid;
        bool stopped;
    } cases[] = {
        {"another program", infoLine(other), other, false},
        {"the server's pid with another start time", infoLine(server, 3260, 1), server, false},
        {"the server itself", infoLine(server), server, true},
    };
    for (const Case &c : cases) {
        // Written anew in each round because reading the information file removes it.
        ASSERT_NO_FATAL_FAILURE(writeFile(inst.tmp + "/iscsi_7", c.line, 0600));
        kptest::fdcapture err(2, inst.root.path() + "/stderr");
        // The result is 1 in all three rounds: leaving a foreign process alone is not a failed
        // unmount.
        EXPECT_EQ(bbb_iscsi_unmount("7"), 1) << c.why;
        std::string messages = err.finish();
        EXPECT_EQ(running(c.pid), !c.stopped) << c.why << ": " << messages;
        EXPECT_EQ(messages.find("is no longer that server") != std::string::npos, !c.stopped) << messages;
    }
    // One call for each round, so the logout does not depend on whether the process named in the
    // file could be confirmed.
    EXPECT_EQ(inst.calls("iscsiadm").size(), 3u) << "each unmount logs out";
    // The unmount must have spared this process, so the test ends and reaps it itself.
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST(IscsiInfoFile, AServerThatEndedBeforeTheUnmountIsReapedOrLeftWithoutAWordOfAnotherProcess)
{
    Installation inst;
    get_bxr_t_varp()->si_mode = 0;
    std::string list = inst.root.path() + "/list";
    ASSERT_NO_FATAL_FAILURE(writeFile(list, "/images/7.vhdx\n", 0600));
    // The real target ends when its session logs out: before the unmount's stop, waiting to be
    // reaped by this process, or reaped already (as by init, when the mount was another run's).
    for (bool reapedBefore : {false, true}) {
        SCOPED_TRACE(reapedBefore ? "reaped before" : "waiting to be reaped");
        int portPipe[2];
        ASSERT_EQ(pipe(portPipe), 0);
        std::string fd = std::to_string(portPipe[1]), program = inst.bin + "/bxriscsi";
        char *args[] = {program.data(), (char *)"-p", (char *)"******", (char *)"-P",
                        fd.data(),      (char *)"-L", list.data(),      nullptr};
        pid_t server = start_iscsi_target(args, portPipe, "pw-enc");
        ASSERT_GT(server, 0);
        ASSERT_EQ(receive_iscsi_port(portPipe[0], -1), 3260);
        close(portPipe[0]);
        // Must come before the signal, because the start time and program of the server are read
        // from the live process.
        ASSERT_NO_FATAL_FAILURE(writeFile(inst.tmp + "/iscsi_7", infoLine(server), 0600));
        kill(server, SIGTERM);
        siginfo_t ended = {};
        // Both forms wait until the server has ended, so the unmount cannot meet it half alive.
        // WNOWAIT leaves the ended child to be reaped by the unmount; without it, the child is
        // reaped here and its pid no longer belongs to a child.
        ASSERT_EQ(waitid(P_PID, server, &ended, WEXITED | (reapedBefore ? 0 : WNOWAIT)), 0);
        kptest::fdcapture err(2, inst.root.path() + "/stderr");
        EXPECT_EQ(bbb_iscsi_unmount("7"), 1);
        std::string messages = err.finish();
        EXPECT_EQ(messages.find("is no longer that server"), std::string::npos) << messages;
        // -1 with ECHILD means that no such child is left. In the first round this shows that the
        // unmount did the reaping.
        EXPECT_EQ(waitpid(server, nullptr, WNOHANG), -1) << "reaped";
        EXPECT_EQ(errno, ECHILD);
    }
}

namespace
{

// The stand-in media database with save set 7, the recover session of a server-independent
// recover, and a raw disk of an ext4 volume attached read-only as the initiator's disk.
struct BbbMountRoad : MountRoadSession {
    // Stays null when SetUp skips for want of loop devices, and TearDown takes that as the sign
    // that there is nothing to undo.
    std::unique_ptr<Installation> inst;
    LoopDevice loop;

    void SetUp() override
    {
        std::string why = loop_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        inst.reset(new Installation);
        enter_session("/data/dd1", "/data/si", "..\\..\\01\\02\\7");

        // The image's disk in place of the one the initiator would attach.
        std::string vol = inst->root.path() + "/volume.raw", out;
        // The volume is 16 MiB, or 16777216 bytes, and its one file of interest is docs/a.txt with
        // the five bytes "alpha", which the tests look for on the mount and in the restored copy.
        why = fill_volume(vol, 16 * MiB, inst->root.path() + "/rw", [&](const std::string &m) {
            ASSERT_EQ(run("mkdir " + m + "/docs && printf alpha > " + m + "/docs/a.txt", &out), 0) << out;
        });
        ASSERT_EQ(why, "");
        std::vector<uint8_t> v = read_all(vol);
        std::string image = inst->root.path() + "/full.vhdx", disk = inst->root.path() + "/disk.raw";
        backup(v, used(v), false, image);
        // A loop device shows the bytes of its file as they are, so the vhdx container has to be
        // unpacked to a raw disk first.
        ASSERT_EQ(run("qemu-img convert -f vhdx -O raw " + image + " " + disk, &out), 0) << out;
        why = loop.attach(disk, true);
        if (!why.empty()) GTEST_SKIP() << "no loop device: " << why;
        // "/dev/" + disk + "1" is the partition the client mounts.
        inst->initiator("7", loop.device.substr(5) + "p");
        open_context();
    }
    // The order matters: the mount goes first because it keeps the loop device in use, then the
    // device, whose disk file lies in the installation's folder, and that folder only after the
    // session.
    void TearDown() override
    {
        if (!inst) return;
        leave_mount();
        loop.release();
        leave_session();
        inst.reset();
        mmdbtest::StandinTest::TearDown();
    }
    // Reads the file directly rather than through read_iscsi_info_file, which would remove it and
    // leave the later unmount without a server to stop.
    IscsiInfo info()
    {
        IscsiInfo i;
        std::string line = slurp(inst->tmp + "/iscsi_7");
        EXPECT_TRUE(parse_iscsi_info_line(line.data(), line.size(), i)) << line;
        return i;
    }
};

} // namespace

TEST_F(BbbMountRoad, AMountRunLeavesItMountedAndALaterRunUnmountsItAndStopsTheServer)
{
    ctx->mode = BBB_MODE_MOUNT;
    MountRoadResult e = road(ctx);
    ASSERT_FALSE(e.failed) << e.text << slurp(inst->log);
    EXPECT_EQ(slurp(mountPoint + "/docs/a.txt"), "alpha");
    EXPECT_EQ(bbb_is_mounted(ctx), 1);
    IscsiInfo server = info();
    EXPECT_TRUE(is_iscsi_server_process(server));
    struct stat st;
    ASSERT_EQ(stat((inst->tmp + "/iscsi_7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Mounted already: no second server.
    e = road(ctx);
    EXPECT_FALSE(e.failed) << e.text;
    // Still one discovery after two runs, so the second run found the mount and did not go to the
    // initiator again.
    EXPECT_EQ(inst->calls("iscsiadm -m discovery").size(), 1u);

    // The unmount run is another process: the server is not its child.
    pid_t run2 = fork();
    if (run2 == 0) {
        // The child makes a new context with just the save set, the backup ID and the mode. The
        // port and pid of the server can reach it only through the information file.
        bbb_recover_ctx *later = bbb_recover_ctx_new();
        later->ssName = strdup("/data");
        later->backupId = strdup("7");
        later->mode = BBB_MODE_UNMOUNT;
        // Expectations that fail in a child do not count in the parent, so the result travels as
        // the exit status. _exit also keeps the child from running the fixture's TearDown on the
        // parent's loop device and folder.
        _exit(road(later).failed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(run2, &status, 0), run2);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The server was started by this process and is still its child, so it can be reaped only
    // here. An exit status of 0 shows that it ended by itself and was not killed outright.
    ASSERT_EQ(waitpid(server.pid, &status, 0), server.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server ended on SIGTERM";
    EXPECT_EQ(access((inst->tmp + "/iscsi_7").c_str(), F_OK), -1);
    EXPECT_EQ(access(mountPoint.c_str(), F_OK), -1) << "unmounted and removed";
    EXPECT_EQ(inst->calls("iscsiadm --mode node").size(), 2u) << "one login, one logout";
    // Unmounted already: the information file is gone and nothing is touched.
    pid_t run3 = fork();
    // Without an information file the unmount returns 0, where a logout gives 1.
    if (run3 == 0) _exit(bbb_iscsi_unmount("7") == 0 ? 0 : 1);
    ASSERT_EQ(waitpid(run3, &status, 0), run3);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

namespace
{

struct SessionCase {
    const char *name;
    const char *input;
    size_t prompts;
};

class BbbInteractive : public BbbMountRoad, public ::testing::WithParamInterface<SessionCase>
{
};

} // namespace

TEST_P(BbbInteractive, TheSessionEndsAndUnmounts)
{
    const SessionCase &c = GetParam();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The few bytes fit into the pipe's buffer, so the write does not block although nobody reads
    // yet.
    ASSERT_EQ(write(p[1], c.input, strlen(c.input)), (ssize_t)strlen(c.input));
    close(p[1]); // the pipe closes after the input
    int savedIn = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    // Replacing descriptor 0 does not touch what stdio holds. Left-over text would be taken as
    // input, and an end-of-file mark kept from an earlier case could end the session too early.
    __fpurge(stdin); // nothing buffered from before
    clearerr(stdin);
    ctx->mode = BBB_MODE_INTERACTIVE;
    std::string messages;
    MountRoadResult e;
    {
        kptest::fdcapture err(2, inst->root.path() + "/stderr");
        e = road(ctx);
        messages = err.finish();
    }
    dup2(savedIn, 0);
    close(savedIn);
    // Needed again after the run: in the "quit" case the line "not read" may still be in stdio's
    // buffer and must not reach a later reader.
    __fpurge(stdin);
    clearerr(stdin);
    EXPECT_FALSE(e.failed) << e.text;
    size_t prompts = 0;
    for (size_t at = messages.find("BBrecover>"); at != std::string::npos;
         at = messages.find("BBrecover>", at + 1))
        prompts++;
    EXPECT_EQ(prompts, c.prompts) << messages;
    EXPECT_EQ(access(mountPoint.c_str(), F_OK), -1) << "unmounted and removed";
    EXPECT_EQ(access((inst->tmp + "/iscsi_7").c_str(), F_OK), -1);
    // Waiting for any child gives 0 if one still runs and its pid if one has ended, so -1 shows
    // that none is left in either state.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the server was stopped and reaped";
}

// Each prompt takes one line. "\n\n" answers two prompts with empty lines and the third meets the
// end of input, so 3. In the second case the empty line takes the first prompt and "QuIt now" the
// second, so 2, with case and further words ignored. Empty input ends at the first prompt.
INSTANTIATE_TEST_SUITE_P(Inputs, BbbInteractive,
                         ::testing::Values(SessionCase{"EndOfInput", "\n\n", 3},
                                           SessionCase{"QuitInAnyCase", "\nQuIt now\nnot read\n", 2},
                                           SessionCase{"NoInputAtAll", "", 1}),
                         [](const ::testing::TestParamInfo<SessionCase> &i) {
                             return std::string(i.param.name);
                         });

namespace
{

struct AnswerCase {
    const char *name;
    char answer;       // the thread's overwrite answer; 0: not set ('n')
    const char *error; // text of the road's error, null when it succeeds
    const char *kept;  // what the destination's a.txt holds afterwards
};

class BbbFileLevel : public BbbMountRoad, public ::testing::WithParamInterface<AnswerCase>
{
};

} // namespace

TEST_P(BbbFileLevel, TheAnswerDecidesTheCopyAndTheImageIsUnmountedAfterIt)
{
    const AnswerCase &c = GetParam();
    std::string dest = inst->root.path() + "/dest";
    // The restore keeps the save set's path below the relocation folder, so /data/docs/a.txt lands
    // on this file. Its "old" shows afterwards whether it was overwritten.
    ASSERT_EQ(run("mkdir -p " + dest + "/data/docs && printf old > " + dest + "/data/docs/a.txt"), 0);
    std::ofstream(inst->root.path() + "/list") << "/data/docs\n";
    ctx->mode = BBB_MODE_FILE_LIST;
    ctx->listInput = strdup((inst->root.path() + "/list").c_str());
    ctx->substituteFlag = 1;
    snprintf(ctx->relocation, sizeof ctx->relocation, "%s", dest.c_str());
    // The answer belongs to the thread and not to ctx, so it is set back to 0 after the run to
    // keep it from later tests.
    asm_t_current()->overwrite_answer = c.answer;
    MountRoadResult e = road(ctx);
    asm_t_current()->overwrite_answer = 0;
    EXPECT_EQ(e.failed, c.error != nullptr) << e.text;
    EXPECT_EQ(e.text, c.error != nullptr ? c.error : "");
    EXPECT_EQ(slurp(dest + "/data/docs/a.txt"), c.kept);
    // Checked for each answer, so a copy that is refused with an error must unmount the image and
    // remove the information file too.
    EXPECT_EQ(access(mountPoint.c_str(), F_OK), -1) << "unmounted and removed";
    EXPECT_EQ(access((inst->tmp + "/iscsi_7").c_str(), F_OK), -1);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the server was stopped and reaped";
}

// 'y' replaces "old" by "alpha". An answer not set keeps the file and still counts as success,
// while 'O' is refused with an error and the file is kept.
INSTANTIATE_TEST_SUITE_P(
    Answers, BbbFileLevel,
    ::testing::Values(AnswerCase{"OverwriteByYes", 'y', nullptr, "alpha"},
                      AnswerCase{"SkipWhenNotSet", 0, nullptr, "old"},
                      AnswerCase{
                          "OverwriteIsNoAnswerHere", 'O',
                          "Invalid recovery options have been specified for the file level recovery of the "
                          "block based backup.\n",
                          "old"}),
    [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

namespace
{

// The step, status and sizes of one job-step message; progress messages
// between the steps are checked and left out.
std::vector<std::string> takeSteps(bustest::pypeer &peer, const std::string &out, const std::string &last)
{
    std::vector<std::string> steps;
    // Reads until the step text equals last, which is included in the result. The caller must give
    // that text exactly, size included, because otherwise the loop goes on waiting for further
    // messages.
    for (;;) {
        std::istringstream in(peer.message_line());
        // The peer prints a number and a topic for each message. The number is the name of the
        // file in out that holds the message's JSON text.
        std::string n, topic;
        in >> n >> topic;
        EXPECT_EQ(topic, "Progress");
        if (topic != "Progress") break;
        json_t *root = json_loads(kptest::filetext(out + "/" + n).c_str(), 0, nullptr);
        json_t *a =
            json_array_get(json_object_get(json_object_get(root, "activityMsgContainer"), "activityMsg"), 0);
        auto m = [&](const char *key) {
            const char *v = json_string_value(json_object_get(a, key));
            return std::string(v != nullptr ? v : "<none>");
        };
        EXPECT_EQ(m("assetName"), "/data");
        EXPECT_EQ(m("sessionId"), "job-3");
        EXPECT_EQ(m("taskId"), "task-3");
        std::string status = m("status");
        if (status == "IN_PROGRESS") {
            EXPECT_EQ(m("operationType"), "RESTORE");
            EXPECT_EQ(m("step"), "");
        } else {
            EXPECT_EQ(m("operationType"), "RESTORE");
            EXPECT_EQ(m("sizeBytes"), m("progressedBytes"));
            // Gives texts such as "STEP_STARTED Performing cleanup operation 16777216".
            steps.push_back(status + " " + m("step") + " " + m("sizeBytes"));
        }
        json_decref(root);
        if (!steps.empty() && steps.back() == last) break;
    }
    return steps;
}

} // namespace

TEST_F(BbbMountRoad, TheMountAndTheFileListRoadPublishTheirJobStepsInOrder)
{
    kptest::tempdir busDir;
    std::string out = busDir.file("out");
    mkdir(out.c_str(), 0700);
    bustest::patient_publishers patience;
    bustest::pypeer peer({"bus", out});
    // The first line of the peer is the word "ports" and the two ports of the bus. The publisher
    // below connects to the write port.
    std::istringstream ports(peer.line());
    std::string word, write, read;
    ports >> word >> write >> read;
    ASSERT_EQ(word, "ports");
    AgentBusHandle *pub = nullptr;
    ASSERT_NO_THROW(agentbus_init_write_endpoint(&pub, bustest::local_config(write).c_str()));
    // A publisher drops what it sends before a subscription has reached it, so the first steps
    // could be lost if the run began without this wait.
    bustest::await_proxy(pub, peer);
    get_bxr_t_varp()->progress = pub;
    set_recover_attr("JOB_ID", "job-3");
    set_recover_attr("TASK_ID", "task-3");
    set_recover_attr("JOB_TYPE", "RESTORE");
    set_recover_attr("SIZE_BYTE", "16777216");
    // Names the step that counts as open when the run begins. That is why the first message
    // expected below is its completion and not a start.
    set_recover_attr("RESTORE_STEP", "Verifying the input parameters");

    ctx->mode = BBB_MODE_MOUNT;
    MountRoadResult e = road(ctx);
    EXPECT_FALSE(e.failed) << e.text;
    EXPECT_EQ(takeSteps(peer, out, "STEP_STARTED Performing cleanup operation 16777216"),
              (std::vector<std::string>{"STEP_COMPLETED Verifying the input parameters 16777216",
                                        "STEP_STARTED Performing cleanup operation 16777216"}));

    // The file list of the image mounted already: copied, unmounted, closed.
    std::string dest = inst->root.path() + "/dest";
    std::ofstream(inst->root.path() + "/list") << "/data/docs\n";
    ctx->mode = BBB_MODE_FILE_LIST;
    ctx->listInput = strdup((inst->root.path() + "/list").c_str());
    ctx->substituteFlag = 1;
    snprintf(ctx->relocation, sizeof ctx->relocation, "%s", dest.c_str());
    asm_t_current()->overwrite_answer = 'y';
    e = road(ctx);
    asm_t_current()->overwrite_answer = 0;
    EXPECT_FALSE(e.failed) << e.text;
    EXPECT_EQ(slurp(dest + "/data/docs/a.txt"), "alpha");
    // The list's size sum (du -cb: the folder and its five bytes) is the size of the steps after the copy.
    const char *sum = get_recover_attr("SIZE_BYTE");
    ASSERT_NE(sum, nullptr);
    const std::string size = sum;
    EXPECT_GT(std::stoull(size), 5u);
    EXPECT_NE(size, "16777216");
    const std::string moving =
        "Moving the data of asset /data from protection storage to the file system " + dest;
    // The first message closes the cleanup step that the mount run left open. The size is 0 until
    // the copy is done, and from the completion of the move on it is the sum.
    EXPECT_EQ(
        takeSteps(peer, out, "STEP_COMPLETED Performing cleanup operation " + size),
        (std::vector<std::string>{"STEP_COMPLETED Performing cleanup operation 0",
                                  "STEP_STARTED " + moving + " 0", "STEP_COMPLETED " + moving + " " + size,
                                  "STEP_STARTED Unmounting the /data backup copy " + size,
                                  "STEP_COMPLETED Unmounting the /data backup copy " + size,
                                  "STEP_COMPLETED Performing cleanup operation " + size}));
    EXPECT_EQ(access(mountPoint.c_str(), F_OK), -1) << "unmounted and removed";
    // Cleared before the disconnect, so that nothing can publish through the handle once it is
    // gone.
    get_bxr_t_varp()->progress = nullptr;
    EXPECT_NO_THROW(agentbus_disconnect(pub));
}
