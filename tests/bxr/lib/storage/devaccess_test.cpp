// Remote-device names split into host and path and built back, the access
// text of a device, and the device checks against the server's storage
// nodes and devices in a directory resource database: the rewritten device
// name, the NDMP flag, the device's host and jukeboxes spread over hosts.
#include "bxr/lib/resdb/serverhost.h"
#include "bxr/lib/storage/devaccess.h"
#include "liblocal/kp_socket.h"
#include "tests/bxr/lib/media/dirresdb.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace
{

std::string own(char *s)
{
    std::string r = s != nullptr ? s : "<null>";
    free(s);
    return r;
}

TEST(DeviceNames, SplitAndBuiltBack)
{
    struct {
        const char *name, *host, *path;
    } rows[] = {
        {"rd=node1:/dev/nst0", "node1", "/dev/nst0"},
        {"RD=node1:/dev/nst0", "node1", "/dev/nst0"},
        {"rd=[fe80::1]:/dev/nst0", "fe80::1", "/dev/nst0"},
        {"rd=node1:c:\\tape", "node1", "c:\\tape"},
        {"rd=[fe80::1]/dev/nst0", nullptr, "rd=[fe80::1]/dev/nst0"}, // ']' but no ':' after it
        {"rd=[fe80", "<null>", "rd=[fe80"},                          // no ']'
        {"rd=node1", "<null>", "rd=node1"},
        {"/dev/nst0", "<null>", "/dev/nst0"},
        {"node1:/dev/nst0", "<null>", "node1:/dev/nst0"},
    };
    for (const auto &r : rows) {
        std::string host = own(device_host(r.name));
        if (r.host != nullptr) {
            EXPECT_EQ(host, r.host) << r.name;
        }
        EXPECT_STREQ(device_path(r.name), r.path) << r.name;
        if (r.host != nullptr && std::string(r.host) != "<null>") {
            std::string built = own(device_full(r.path, r.host));
            EXPECT_EQ(own(device_host(built.c_str())), r.host) << built;
            EXPECT_STREQ(device_path(built.c_str()), r.path) << built;
        }
    }
    // Without brackets after "rd=[" the host runs to the first ':'.
    EXPECT_EQ(own(device_host("rd=[fe80::1]/dev/nst0")), "[fe80");
    EXPECT_EQ(own(device_full("/dev/nst0", "fe80::1")), "rd=[fe80::1]:/dev/nst0");
    EXPECT_EQ(own(device_full("/dev/nst0", nullptr)), "/dev/nst0");
}

TEST(DeviceNames, AccessTextOfAPath)
{
    kptest::name_v6_loopback();
    char local[64];
    kp_getlocalhost(local, sizeof local);
    char *out = nullptr;
    ASSERT_EQ(access_info_val(nullptr, "/export/aftd", &out), nullptr);
    EXPECT_EQ(own(out), std::string("/export/aftd:") + local);
    for (const char *path : {"", (const char *)nullptr}) {
        errinfo *e = access_info_val("node1", path, &out);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, 86773);
        EXPECT_EQ(out, nullptr);
        err_free(e);
    }
    kp_resolver_config(nullptr);
}

struct DeviceHosts : ::testing::Test {
    kptest::dirresdb s;
    void SetUp() override
    {
        s.add("BXR Storage Node", "node1");
        s.add("BXR device", "rd=node2:/dev/a", {{"ndmp", {"Yes"}}});
        s.add("BXR device", "rd=node1:/dev/nst0", {{"ndmp", {"No"}}});
    }
};

TEST_F(DeviceHosts, DeviceNamesTakeTheServersStorageNodeName)
{
    struct {
        const char *device, *host, *server;
        bool with_db;
        const char *full;
        int ndmp;
    } rows[] = {
        {"/dev/nst0", "node1.example", "bxsrv", true, "rd=node1:/dev/nst0", 0}, // a storage node's name
        {"/dev/a", "node2.example", "bxsrv", true, "rd=node2:/dev/a", 1},       // a device's host part
        {"/dev/nst0", "bxsrv.example", "bxsrv", true, "/dev/nst0", 0},          // on the server itself
        {"/dev/nst0", nullptr, "bxsrv", true, "/dev/nst0", 0},                  // no host: the server
        {"/dev/x", "node3", "bxsrv", true, "rd=node3:/dev/x", 0},               // unknown: as given
        {"/dev/x", "node3", "bxsrv", false, "/dev/x", 0},                       // no database
        {"rd=node1.example:/dev/nst0", nullptr, "bxsrv", true, "rd=node1:/dev/nst0", 0},
    };
    for (const auto &r : rows) {
        char *full = nullptr;
        int ndmp = -1;
        EXPECT_EQ(check_addhost(r.device, &full, r.host, r.server, r.with_db ? s.db : nullptr, &ndmp), 1);
        EXPECT_EQ(own(full), r.full) << r.device << " " << (r.host ? r.host : "-");
        EXPECT_EQ(ndmp, r.ndmp) << r.device;
    }
    // The name last found is kept: the same host again needs no database.
    EXPECT_EQ(own(check_devhost_consistency(nullptr, "node1")), "<null>");
    EXPECT_EQ(own(check_devhost_consistency(s.db, "rd=node1.example:/dev/b")), "node1");
    EXPECT_EQ(own(check_devhost_consistency(nullptr, "node1.example")), "node1");
    EXPECT_EQ(own(check_devhost_consistency(s.db, nullptr)), "<null>");
    EXPECT_EQ(own(check_devhost_consistency(nullptr, "node3")), "<null>"); // nothing to ask
}

TEST_F(DeviceHosts, DevicesOnThisHostAndJukeboxesOverSeveralHosts)
{
    char local[64];
    kp_getlocalhost(local, sizeof local);
    std::string mine = std::string("rd=") + local + ":/dev/a";
    EXPECT_EQ(is_on_host(mine.c_str(), "node1"), 1);
    EXPECT_EQ(is_on_host("rd=node1:/dev/a", local), 0);
    EXPECT_EQ(is_on_host("/dev/a", local), 1);
    EXPECT_EQ(is_on_host("/dev/a", bxr_getserverhost()), 1);
    EXPECT_EQ(is_on_host("/dev/a", "node1"), 0);

    struct {
        std::vector<const char *> jukebox; // name, value pairs
        std::vector<const char *> devices;
        const char *device;
        int multi;
    } rows[] = {
        {{}, {"rd=node1:/dev/a", "rd=node1.example:/dev/b"}, "rd=node1:/dev/j", 0},
        {{}, {"rd=node1:/dev/a", "rd=node2:/dev/b"}, "rd=node1:/dev/j", 1},
        {{}, {"/dev/a"}, "/dev/j", 0}, // both on the default host
        {{}, {"/dev/a"}, "rd=node1:/dev/j", 1},
        {{}, {}, "rd=node1:/dev/j", 0},
        {{"NDMP jukebox", "Yes", "NDMP hostname", "node2"}, {"rd=node2:/dev/a"}, "rd=node1:/dev/j", 0},
        {{"NDMP jukebox", "Yes"}, {"rd=node2:/dev/a", "rd=node3:/dev/b"}, "rd=node1:/dev/j", 0}, // 86782
        {{"NDMP jukebox", "yes", "NDMP hostname", "node2"}, {"rd=node2:/dev/a"}, "rd=node1:/dev/j", 1},
    };
    for (const auto &r : rows) {
        attrlist jb = nullptr;
        for (size_t i = 0; i + 1 < r.jukebox.size(); i += 2)
            attrlist_add(&jb, r.jukebox[i], r.jukebox[i + 1]);
        vallist devs = nullptr;
        for (const char *d : r.devices)
            vallist_add(&devs, d);
        EXPECT_EQ(devs_on_multi_hosts(jb, devs, r.device, "bxsrv"), r.multi)
            << r.device << " " << r.devices.size();
        attrlist_free(jb);
        vallist_free(devs);
    }
}

} // namespace
