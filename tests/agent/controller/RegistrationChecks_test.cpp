// The virtual-disk and replication-appliance login checks of a registration
// passing with the right credentials and failing with wrong ones: the first
// against the HTTPS stand-in of the virtual-disk service, the second through
// the snapshot service provider and the test snapshot module.
#include "agent/controller/RegistrationParms.h"
#include "bxr/lib/storage/zqsi.h"
#include "tests/ZQVDiskSDK/zqrest_standin.h"
#include "tests/bxr/lib/storage/zqsi_standin.h"
#include "tests/support/errcaught.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>

namespace
{

bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The check passes no port, so the library's default port must reach the
// stand-in: the case runs in a network namespace of its own, where the
// stand-in's free port is made to be that one port.
TEST(RegistrationVirtualDisk, TheCheckPassesOnlyWithTheRightPassword)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_EQ(system("ip link set lo up"), 0);
    const std::string range = "/proc/sys/net/ipv4/ip_local_port_range";
    std::string saved = kptest::slurp(range);
    ASSERT_TRUE(writeFile(range, std::to_string(ZQSI_VDISK_PORT) + " " + std::to_string(ZQSI_VDISK_PORT)));
    std::unique_ptr<zqvtest::Standin> s(new zqvtest::Standin);
    ASSERT_TRUE(writeFile(range, saved));
    ASSERT_EQ(s->port, ZQSI_VDISK_PORT);
    s->configure(
        R"({"users": {"vuser": "Pw-Vdisk-5520"}, "routes": {"GET /rest/v2.0/zq-systems/0/systems": [{"status": 200,
                   "body": "{\"model\":\"ZQ9800\",\"serialno\":\"SN1\",\"version\":\"7.10\"}"}]}})");

    kptest::tempdir dir;
    qvb_logger_t *logger = qvb_logger_create(dir.file("module.log").c_str(), 0, 9);
    struct {
        const char *password;
        int msgnum;
        const char *cause;
    } cases[] = {
        {"Pw-Vdisk-5520", 0, nullptr},
        {"Pw-Wrong-0000", 177965, "Authentication failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        s->clearRecord();
        std::string text;
        EXPECT_EQ(kptest::si_msgnum(kptest::caught([&] {
                                        ping_zqvdisk_host(logger, "127.0.0.1", nullptr, "vuser", c.password);
                                    }),
                                    &text),
                  c.msgnum)
            << text;
        bool asked = false;
        for (const auto &r : s->requests())
            if (r.method == "GET" && r.path == "/rest/v2.0/zq-systems/0/systems") asked = true;
        if (c.cause == nullptr) {
            // The login was made and the system information read through it.
            EXPECT_TRUE(asked);
        } else {
            EXPECT_FALSE(asked);
            EXPECT_EQ(
                text.find("Error occurred in verifying the ZQ vdisk credentials for access to the device "
                          "host '127.0.0.1': "),
                0u)
                << text;
            EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        }
    }
    qvb_logger_free(logger);
    std::string log = kptest::slurp(dir.file("module.log"));
    EXPECT_EQ(log.find("Pw-Vdisk-5520"), std::string::npos);
    EXPECT_EQ(log.find("Pw-Wrong-0000"), std::string::npos);
}

// The replication check finds the server-independent snapshot module in the
// database agent's library folder; the test module records what it was given.
// (Its failure without a module is in RegistrationLogins.)
TEST(RegistrationReplication, TheCheckPassesWhenTheModuleTakesTheLogin)
{
    kptest::installroot root;
    if (!root.ok()) GTEST_SKIP() << "no mount namespace: " << root.why();
    std::string module = root.folder("quenapps/dbgarrison/lib/lib64") + "/libzqbambrisol_rwl.so";
    {
        std::ifstream in(SSTEST_MODULE_GOOD, std::ios::binary);
        std::ofstream out(module, std::ios::binary);
        out << in.rdbuf();
    }
    chmod(module.c_str(), 0755);
    kptest::tempdir dir;
    kptest::envscope keepRecord("SSTEST_RECORD");
    setenv("SSTEST_RECORD", dir.file("record").c_str(), 1);
    qvb_logger_t *logger = qvb_logger_create(dir.file("module.log").c_str(), 0, 9);
    std::string text;
    EXPECT_EQ(
        kptest::si_msgnum(kptest::caught([&] { ping_rwl_host(logger, "rwl1", "ru", "Pw-Rwl-3391"); }), &text),
        0)
        << text;
    // The module was given the management host and the user of the request, and was let go.
    std::string record = kptest::slurp(dir.file("record"));
    EXPECT_NE(record.find("instance-init COW BXR_SNAP_TYPE=ambrisol BXR_SNAP_TECH=RWL_CDP "
                          "AMBRISOLRWL_APPLIANCE_NAME=rwl1@ru@"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("instance-deleted COW"), std::string::npos) << record;
    qvb_logger_free(logger);
    EXPECT_EQ(kptest::slurp(dir.file("module.log")).find("Pw-Rwl-3391"), std::string::npos);
}

} // namespace
