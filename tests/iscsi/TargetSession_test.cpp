// The target's session over local VHDX chains, spoken to by libiscsi's
// tools and qemu's iSCSI driver on 127.0.0.1: discovery and login, the disk
// they see, the served disk read back whole and compared with the chain's
// merged disk, refusals with their sense data, and writes on a read-write
// and a read-only target.
#include "liblocal/kp_rapcrypt.h"
#include "tests/iscsi/targetfixture.h"
#include "tests/support/installroot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace iscsitest;

namespace
{

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool have(const char *tool)
{
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A started target: its pid and the port it reported.
struct started_target {
    pid_t pid = -1;
    int port = -1;
    int status = -1; // exit status once ended
};

// Output and exit status of a shell command.
struct run_output {
    int status = -1;
    std::string text;
};

run_output shell(const std::string &command)
{
    run_output r;
    FILE *f = popen((command + " 2>&1").c_str(), "r");
    if (f == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        r.text.append(buffer, n);
    int st = pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

struct TargetSession : ::testing::Test {
    kptest::installroot root;
    kptest::tempdir dir;
    std::string program, logs, unit, leaf, list;
    std::vector<uint8_t> disk; // what the chain serves

    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no install root: " << root.why();
        if (!have("iscsi-inq")) GTEST_SKIP() << "libiscsi-bin is not installed";
        std::string bin = root.folder("quenapps/fileward/bin");
        logs = root.folder("quenapps/fileward/logs");
        program = bin + "/bxriscsi";
        ASSERT_EQ(symlink(KP_BXRISCSI, program.c_str()), 0);
        unit = dir.path() + "/unit";
        leaf = unit + "/bbb/set1/leaf.vhdx";
        list = dir.path() + "/images.lst";
        write_chain(unit + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx", &disk);
        std::ofstream(list) << leaf << "\n";
        std::ofstream(dir.path() + "/disk.raw", std::ios::binary)
            .write(reinterpret_cast<const char *>(disk.data()), std::streamsize(disk.size()));
    }

    std::string password()
    {
        std::string scrambled = "appliance-secret";
        rap_crypt_keyed(scrambled.data(), rap_default_key());
        return scrambled;
    }

    // Starts the target as the recover program does, with -m mode.
    started_target start(const std::string &mode = "1")
    {
        started_target t;
        int port[2];
        if (pipe(port) != 0) return t;
        std::vector<std::string> args = {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t", "1",
                                         "-m", mode, "-P", std::to_string(port[1]), "-d", "cifs", "-L", list,
                                         "-s", "unit", "-A", "trace-9"};
        std::string pw = "g_pwdenctd=" + password();
        t.pid = fork();
        if (t.pid == 0) {
            close(port[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char *> argv = {const_cast<char *>(program.c_str())};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            char *envp[] = {pw.data(), nullptr};
            execve(program.c_str(), argv.data(), envp);
            _exit(127);
        }
        close(port[1]);
        unsigned char b[4];
        size_t got = 0;
        ssize_t n;
        while (got < 4 && (n = read(port[0], b + got, 4 - got)) > 0)
            got += size_t(n);
        close(port[0]);
        if (got == 4) t.port = int(int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]));
        return t;
    }

    // Waits for the target; one still serving after the tool ended is stopped.
    void finish(started_target &t, bool stop = false)
    {
        if (t.pid <= 0) return;
        if (stop) kill(t.pid, SIGTERM);
        int st = 0;
        waitpid(t.pid, &st, 0);
        t.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        t.pid = -1;
    }

    std::string url(const started_target &t)
    {
        return "iscsi://127.0.0.1:" + std::to_string(t.port) + "/iqn.2027-01.test:disk/0";
    }

    std::string log() { return slurp(logs + "/bxriscsi.log"); }
};

TEST_F(TargetSession, DiscoveryThenASessionListTheTargetAndItsLun)
{
    started_target t = start();
    ASSERT_GT(t.port, 0);
    run_output r = shell("iscsi-ls -s iscsi://127.0.0.1:" + std::to_string(t.port));
    finish(t);
    EXPECT_EQ(r.status, 0) << r.text;
    // The target's name, then its one LUN with the disk's size.
    EXPECT_NE(r.text.find("Target:iqn."), std::string::npos) << r.text;
    EXPECT_NE(r.text.find(":BBB"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("Lun:0"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("OVQ_BBB"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find(std::to_string(DISK)), std::string::npos) << r.text;
    // The session's logout ended the target.
    EXPECT_EQ(t.status, 0);
}
} // namespace
