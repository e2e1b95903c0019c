// Server-independent appliance access against two stand-in appliances: the
// connection list built from run attributes (primary and secondary names,
// user kinds, switches), one table of connection tests from run attributes
// (logins, a node that is not there, fibre-channel hosts, device paths), the
// capability word and retention lock each appliance reports, its serial
// number, the device-path check, the object-storage settings' checks and an
// object-storage connect, a forked child that forgets its parent's connection
// tables, the client information text and the virtual-disk ping's checks.
// Every test leaves the appliance library unloaded.
#include "bxr/lib/storage/zq_ctable.h"
#include "bxr/lib/storage/zqsi.h"
#include "tests/ZQVDiskSDK/zqrest_standin.h"
#include "tests/bxr/lib/storage/zqsi_standin.h"

#include <functional>
#include <sys/wait.h>

namespace
{

using kptest::obscured;
using kptest::si_msgnum;

struct zqsi : kptest::sistandin {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kptest::sistandin::SetUp());
        ASSERT_NO_FATAL_FAILURE(users("zq1", "backup", "pw1"));
        set("BXR_DFA_SI_ZQ_HOST", "zq1");
        set("BXR_DFA_SI_ZQ_USER", "backup");
        set("BXR_DFA_SI_ZQ_PASSWORD", obscured("pw1"));
        set("BXR_DFA_SI_DEVICE_PATH", "/su1");
    }
};

TEST_F(zqsi, ConnectionListsTakeTheNamesOfTheSystemAndTheUserKind)
{
    set("DEVICE_HOST_SECONDARY", "zq2");
    set("QUORALINK_USER_SECONDARY", "backup2");
    set("QUORALINK_PASSWORD_SECONDARY", obscured("pw2"));
    set("DEVICE_PATH_SECONDARY", "su2");
    set("BXR_DFA_SI_ZQ_CERT_LOC", "/etc/cert.pem");
    set("BXR_ENABLE_FC", "tRUE");
    set("BXR_FC_HOSTNAME", "svc");
    set("BXR_AUTO_RECALL_DATA", "false");
    set("BXR_ZQ_FILE_TAG", "tag1");
    set("BXR_ZQ_FILE_TAG_VALUE", "True");
    set("BXR_DFA_SI_ZQ_VDISK_USER", "vuser");
    set("BXR_DFA_SI_RWL_MGMT_HOST", "rwl1");
    set("BXR_DFA_SI_RWL_USER", "ruser");
    set("TVX_HOST", "tvx1");
    set("TVX_LOG_LEVEL", "0");
    struct {
        int secondary, kind;
        const char *name, *want;
    } cases[] = {
        {0, 1, "hosts", "zq1"},
        {0, 1, "username", "backup"},
        {0, 1, "Server independent device path", "/su1"},
        {0, 1, "zq cert", "/etc/cert.pem"},
        {0, 1, "enable fibre channel", "Yes"},
        {0, 1, "fibre channel hostname", "svc"},
        {0, 1, "enable auto recall", "No"},
        {0, 1, "disable auto recall ss", "Yes"},
        {0, 1, "zq file tag", "tag1"},
        {0, 1, "zq file tag value", "True"},
        {1, 1, "hosts", "zq2"},
        {1, 1, "username", "backup2"},
        {1, 1, "Server independent device path", "su2"},
        {1, 1, "zq cert", "/etc/cert.pem"},
        {1, 1, "enable fibre channel", "No"},
        {1, 1, "fibre channel hostname", nullptr},
        {0, 2, "zq vdisk host", "zq1"},
        {0, 2, "zq vdisk username", "vuser"},
        {0, 2, "username", nullptr},
        {1, 3, "rwl management host", "rwl1"},
        {1, 3, "hosts", nullptr},
        {0, 7, "tvx host", "tvx1"},
        {0, 7, "tvx log level", nullptr},
        {0, 8, "hosts", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind) + " secondary " +
                     std::to_string(c.secondary));
        attrlist conn = attrlist_build("stale", "x", nullptr, nullptr);
        ASSERT_EQ(si_msgnum(zq_get_connect_bxrattrs(run, c.secondary, c.kind, &conn)), 0);
        const char *got = attrlist_getvalue(conn, c.name);
        EXPECT_STREQ(got, c.want);
        EXPECT_EQ(attrlist_find(conn, "stale"), nullptr) << "the list is emptied first";
        attrlist_free(conn);
    }
    // Passwords stay in their cipher form.
    attrlist conn = nullptr;
    ASSERT_EQ(si_msgnum(zq_get_connect_bxrattrs(run, 1, 1, &conn)), 0);
    EXPECT_EQ(kptest::cleared(attrlist_getvalue(conn, "password")), "pw2");
    attrlist_free(conn);
    conn = nullptr;
    set("TVX_LOG_LEVEL", "2");
    ASSERT_EQ(si_msgnum(zq_get_connect_bxrattrs(run, 0, 7, &conn)), 0);
    EXPECT_STREQ(attrlist_getvalue(conn, "tvx log level"), "2");
    attrlist_free(conn);
    conn = nullptr;
    EXPECT_EQ(si_msgnum(zq_get_connect_bxrattrs(nullptr, 0, 1, &conn)), 116366);
}

TEST_F(zqsi, ConnectionTestsFromRunAttributes)
{
    // The stand-in keeps each appliance under its name in lower case.
    ASSERT_EQ(mkdir(dir.file("zfc-svc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("zfc-svc/su1").c_str(), 0755), 0);
    struct {
        const char *name;
        std::function<void(zqsi *)> change;
        int msg; // 0: success, -1: the library's failure
    } cases[] = {
        {"the right password", [](zqsi *) {}, 0},
        {"a wrong password", [](zqsi *t) { t->set("BXR_DFA_SI_ZQ_PASSWORD", obscured("nope")); }, -1},
        {"a node that is not there", [](zqsi *t) { t->set("BXR_DFA_SI_ZQ_HOST", "zq9"); }, -1},
        {"a device path the user may not use", [](zqsi *t) { t->set("BXR_DFA_SI_DEVICE_PATH", "/su9"); }, -1},
        {"a blank host", [](zqsi *t) { t->set("BXR_DFA_SI_ZQ_HOST", " "); }, 102114},
        {"no user", [](zqsi *t) { attr_delete(&t->run, "BXR_DFA_SI_ZQ_USER"); }, 116368},
        {"no password", [](zqsi *t) { attr_delete(&t->run, "BXR_DFA_SI_ZQ_PASSWORD"); }, 116369},
        {"no device path", [](zqsi *t) { attr_delete(&t->run, "BXR_DFA_SI_DEVICE_PATH"); }, 201526},
        {"a blank password where any passes",
         [](zqsi *t) {
             t->set("BXR_DFA_SI_ZQ_HOST", "zq2");
             t->set("BXR_DFA_SI_ZQ_PASSWORD", obscured(" "));
         },
         0},
        {"the cloud switched off", [](zqsi *t) { t->set("DFA_SI_USE_CLOUD", "False"); }, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        attrlist saved = attrlist_dup(run);
        c.change(this);
        std::string text;
        int got = si_msgnum(zq_si_check_attrs(run), &text);
        if (c.msg == -1)
            EXPECT_NE(got, 0);
        else
            EXPECT_EQ(got, c.msg) << text;
        EXPECT_EQ(bq_zqcl_get_instance(), -1) << "the library is unloaded again";
        attrlist_free(run);
        run = saved;
    }
    EXPECT_EQ(si_msgnum(zq_si_check_attrs(nullptr)), 188939);

    // The attribute key is a setting: a password kept under another key is read with that key.
    setenv("RAP_CRYPT_KEY", "garrkey", 1);
    EXPECT_NE(si_msgnum(zq_si_check_attrs(run)), 0) << "kept under the built-in key";
    set("BXR_DFA_SI_ZQ_PASSWORD", obscured("pw1"));
    EXPECT_EQ(si_msgnum(zq_si_check_attrs(run)), 0);
    unsetenv("RAP_CRYPT_KEY");

    // Through the Fibre Channel the host dialled is "ZFC-" and the service name.
    attrlist conn = nullptr;
    ASSERT_EQ(si_msgnum(zq_get_connect_bxrattrs(run, 0, 1, &conn)), 0);
    attrlist_set(&conn, "enable fibre channel", "Yes");
    EXPECT_EQ(si_msgnum(zq_si_test_connection(conn)), 116370);
    attrlist_set(&conn, "fibre channel hostname", "svc");
    EXPECT_EQ(si_msgnum(zq_si_test_connection(conn)), 0) << "the appliance ZFC-svc was reached";
    attrlist_free(conn);
}

TEST_F(zqsi, AChildForgetsTheConnectionTablesItInheritedBeforeItConnects)
{
    zqinfo z;
    memset(&z, 0, sizeof z);
    z.cd = -1;
    z.host = strdup("zq1");
    z.device_path = strdup("/su1");
    z.user = strdup("backup");
    z.password = strdup("pw1");
    zq_wrapper_init(63, 1, 0);
    ASSERT_EQ(si_msgnum(zq_connection_init(&z, KP_PLATFORM_LIBDIR "/libQuoralink.so", 0, -1, 0, 0, 0)), 0);
    zq_centry *ent = nullptr;
    zq_ccount counts;
    ASSERT_EQ(si_msgnum(zq_connection_get(&z, &z, &ent)), 0);
    ASSERT_EQ(zq_ctable_count_for(&z, &counts), 1);
    attrlist conn = nullptr;
    ASSERT_EQ(si_msgnum(zq_get_connect_bxrattrs(run, 0, 1, &conn)), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's connection is not this process's to use or to close.
        int ok = si_msgnum(zq_si_test_connection(conn)) == 0 && zq_ctable_count_for(&z, &counts) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(zq_ctable_count_for(&z, &counts), 1) << "the parent keeps its connection";
    attrlist_free(conn);
    err_free(zq_connection_end(&z, &z, ent, nullptr));
    err_free(zq_connection_fini(&z));
    xfree_zqinfo(&z);
}

TEST_F(zqsi, EachApplianceReportsItsCapabilityRetentionAndSerial)
{
    ASSERT_NO_FATAL_FAILURE(users("zq2", "backup", "pw1"));
    facts("zq1", "capability=0x400008\nretention_flags=0x100000\nserial=SN-ONE\n");
    facts("zq2", "retention_flags=0x8\nserial=\n");
    struct {
        const char *host;
        uint32_t capability;
        int locked;
        const char *serial; // null: 185707
    } cases[] = {{"zq1", 0x400008, 1, "SN-ONE"}, {"zq2", 0x8, 0, nullptr}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.host);
        set("BXR_DFA_SI_ZQ_HOST", c.host);
        uint32_t cap = 0;
        ASSERT_EQ(si_msgnum(zq_si_get_capability(run, &cap)), 0);
        EXPECT_EQ(cap, c.capability);
        int locked = -1;
        ASSERT_EQ(si_msgnum(zq_si_get_retention_info(run, &locked)), 0);
        EXPECT_EQ(locked, c.locked);
        attrlist conn = nullptr;
        ASSERT_EQ(si_msgnum(zq_get_connect_bxrattrs(run, 0, 1, &conn)), 0);
        char *serial = nullptr;
        int msg = si_msgnum(zq_get_serial_number(conn, &serial, "su1"));
        if (c.serial != nullptr) {
            EXPECT_EQ(msg, 0);
            EXPECT_STREQ(serial, c.serial);
        } else {
            EXPECT_EQ(msg, 185707);
            EXPECT_EQ(serial, nullptr);
        }
        free(serial);
        EXPECT_EQ(si_msgnum(zq_verify_device_path_access(conn, "/su1")), 0);
        EXPECT_NE(si_msgnum(zq_verify_device_path_access(conn, "/su9")), 0);
        EXPECT_EQ(si_msgnum(zq_verify_device_path_access(conn, " ")), 140511);
        attrlist_free(conn);
        EXPECT_EQ(bq_zqcl_get_instance(), -1);
    }
    // A retention read that fails leaves the flag at 0.
    set("BXR_DFA_SI_ZQ_HOST", "zq1");
    set("BXR_DFA_SI_DEVICE_PATH", "/su9");
    int locked = -1;
    EXPECT_NE(si_msgnum(zq_si_get_retention_info(run, &locked)), 0);
    EXPECT_EQ(locked, 0);
}

TEST_F(zqsi, ObjectStorageRunsConnectThroughTheObjectLibrary)
{
    // The object stand-in keeps each bucket as a folder of its own.
    ASSERT_EQ(mkdir(dir.file("cloud").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("cloud/b1").c_str(), 0755), 0);
    set("DFA_SI_USE_CLOUD", "true");
    set("DFA_SI_CLOUD_PROVIDER", "OBJECT_STORAGE_PROFILE_AZURE");
    set("DFA_SI_CLOUD_BUCKET", "b1");
    set("DFA_SI_CLOUD_CONNECTION_PATH", "/su1");
    set("DFA_SI_CLOUD_STORAGE_CLASS", "hot");
    EXPECT_EQ(si_msgnum(zq_si_check_attrs(run)), 0);
    EXPECT_EQ(bq_zqcl_get_instance(), -1);
    set("DFA_SI_CLOUD_BUCKET", "b9");
    EXPECT_NE(si_msgnum(zq_si_check_attrs(run)), 0) << "a bucket that is not there";
    attr_delete(&run, "DFA_SI_CLOUD_STORAGE_CLASS");
    std::string text;
    EXPECT_EQ(si_msgnum(zq_si_check_attrs(run), &text), 102114);
    EXPECT_NE(text.find("storage class"), std::string::npos) << text;
    EXPECT_EQ(bq_zqcl_get_instance(), -1);
}

TEST_F(zqsi, ObjectStorageSettingsNeedTheirValues)
{
    struct {
        const char *provider;
        const char *drop; // the attribute left out
        const char *word; // the name in the message, null: accepted
    } cases[] = {
        {"OBJECT_STORAGE_PROFILE_AZURE", "DFA_SI_CLOUD_REGION", nullptr},
        {"OBJECT_STORAGE_PROFILE_AZURE", "DFA_SI_CLOUD_ENDPOINT", nullptr},
        {"OBJECT_STORAGE_PROFILE_AZURE", "DFA_SI_CLOUD_BUFFER", nullptr},
        {"OBJECT_STORAGE_PROFILE_S3", "DFA_SI_CLOUD_ENDPOINT", "end_point"},
        {"OBJECT_STORAGE_PROFILE_S3", "DFA_SI_CLOUD_REGION", "region"},
        {"OBJECT_STORAGE_PROFILE_S3", "DFA_SI_CLOUD_BUCKET", "bucket"},
        {"OBJECT_STORAGE_PROFILE_S3", "DFA_SI_CLOUD_STORAGE_CLASS", "storage class"},
        {nullptr, "DFA_SI_CLOUD_PROVIDER", "provider"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.drop);
        attrlist a =
            attrlist_build("DFA_SI_CLOUD_REGION", "r1", nullptr, "DFA_SI_CLOUD_ENDPOINT", "e1", nullptr,
                           "DFA_SI_CLOUD_BUFFER", "cert", nullptr, "DFA_SI_CLOUD_BUCKET", "b1", nullptr,
                           "DFA_SI_CLOUD_CONNECTION_PATH", "/p", nullptr, "DFA_SI_CLOUD_STORAGE_CLASS", "hot",
                           nullptr, "DFA_SI_CLOUD_PROXYHOST", "px", nullptr, nullptr);
        if (c.provider != nullptr) attrlist_set(&a, "DFA_SI_CLOUD_PROVIDER", c.provider);
        attr_delete(&a, c.drop);
        zqcl_object_config oc;
        zqcl_proxy proxy;
        std::string text;
        int msg = si_msgnum(zq_si_get_object_config(a, &oc, &proxy), &text);
        if (c.word == nullptr) {
            EXPECT_EQ(msg, 0) << text;
            EXPECT_STREQ(oc.bucket, "b1");
            EXPECT_STREQ(proxy.host, "px");
            EXPECT_STREQ(proxy.port, "");
        } else {
            EXPECT_EQ(msg, 102114);
            EXPECT_NE(text.find(std::string("Cloud ") + c.word + "  was not"), std::string::npos) << text;
        }
        attrlist_free(a);
    }
}

TEST_F(zqsi, ClientInformationAndTheVirtualDiskChecks)
{
    char *info = build_zq_client_info(nullptr, "pre", "19.4");
    EXPECT_STREQ(info, "6|pre database garrison 19.4 (54)");
    free(info);
    info = build_zq_client_info("agent", nullptr, "1");
    EXPECT_STREQ(info, "6|agent 1 (54)");
    free(info);
    info = build_zq_client_info(std::string(2000, 'd').c_str(), nullptr, "1");
    EXPECT_EQ(strlen(info), 1023u);
    free(info);

    attrlist conn = nullptr;
    EXPECT_EQ(si_msgnum(zqvdisk_ping_device(conn)), 134725);
    attrlist_set(&conn, "hosts", "zq1");
    EXPECT_EQ(si_msgnum(zqvdisk_ping_device(conn)), 134726);
    attrlist_set(&conn, "zq vdisk username", "vuser");
    EXPECT_EQ(si_msgnum(zqvdisk_ping_device(conn)), 134727);
    attrlist_free(conn);
}

// The ping logs in to the virtual-disk service's HTTPS stand-in with the
// deciphered password, reads the system information and logs out again.
TEST(zqsiPing, TheVirtualDiskServiceAnswersToItsUser)
{
    kptest::envscope keep("ZQVDISK_TRANSFER_TIMEOUT");
    setenv("ZQVDISK_TRANSFER_TIMEOUT", "1", 1);
    zqvtest::Standin s;
    s.configure(
        R"({"users": {"vuser": "vpw"}, "routes": {"GET /rest/v2.0/zq-systems/0/systems": [{"status": 200,
                   "body": "{\"model\":\"ZQ9800\",\"serialno\":\"SN1\",\"version\":\"7.10\"}"}]}})");
    zqvtest::SilentPort silent;
    struct Case {
        const char *password;
        int port;
        int msg;
        const char *cause;
    } cases[] = {
        {"vpw", s.port, 0, nullptr},
        {"wrong", s.port, 134730, "Authentication failed"},
        {"vpw", silent.port, 134730, "Timeout was reached"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password + std::string(" ") + std::to_string(c.port));
        s.clearRecord();
        attrlist conn = nullptr;
        // The virtual-disk host comes before the appliance's.
        attrlist_set(&conn, "hosts", "zq1.invalid");
        attrlist_set(&conn, "zq vdisk host", "127.0.0.1");
        attrlist_set(&conn, "zq vdisk username", "vuser");
        attrlist_set(&conn, "zq vdisk password", obscured(c.password).c_str());
        attrlist_set(&conn, ZQSI_VDISK_PORT_NAME, std::to_string(c.port).c_str());
        std::string text;
        EXPECT_EQ(si_msgnum(zqvdisk_ping_device(conn), &text), c.msg) << text;
        if (c.cause != nullptr) {
            EXPECT_NE(
                text.find("Unable to complete the ZQ VDISK connection to '127.0.0.1' with username 'vuser' "
                          "and port " +
                          std::to_string(c.port) + ": "),
                std::string::npos)
                << text;
            EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        }
        auto got = s.requests();
        if (c.port == s.port) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].body,
                      "{\"username\":\"vuser\",\"password\":\"" + std::string(c.password) + "\"}");
        }
        if (c.msg == 0) {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[1].path, "/rest/v2.0/zq-systems/0/systems");
            EXPECT_EQ(got[2].method, "DELETE");
        }
        attrlist_free(conn);
    }
    // A system query that fails after the login still logs out.
    s.configure(
        R"({"users": {"vuser": "vpw"}, "routes": {"GET /rest/v2.0/zq-systems/0/systems": [{"status": 200,
                   "body": "{\"code\":7,\"details\":\"no system\"}"}]}})");
    s.clearRecord();
    attrlist conn = nullptr;
    attrlist_set(&conn, "hosts", "127.0.0.1");
    attrlist_set(&conn, "zq vdisk username", "vuser");
    attrlist_set(&conn, "zq vdisk password", obscured("vpw").c_str());
    attrlist_set(&conn, ZQSI_VDISK_PORT_NAME, std::to_string(s.port).c_str());
    std::string text;
    EXPECT_EQ(si_msgnum(zqvdisk_ping_device(conn), &text), 134731);
    EXPECT_NE(text.find("no system"), std::string::npos) << text;
    auto got = s.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].method, "DELETE");
    attrlist_free(conn);
}

} // namespace
