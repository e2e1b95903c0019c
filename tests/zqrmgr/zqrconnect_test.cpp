// Connection and authentication of a session: what goes into the connect
// record (storage unit, truncation, encryption and certificates), the
// refusal to drop a requested secure connection, the password kept out of
// every log line, the appliance facts and versions learnt at connect time,
// tokens, clones and cloud units.
#include "zqrmgr_fixture.h"

#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace
{

using zqrtest::appliance;

class zqrconnect : public appliance
{
  protected:
    // An unstarted instance of the running manager, with its own parameters.
    std::unique_ptr<ZQRInstance> instance(const zqr_params &p)
    {
        SessionMgr *m = zqr_sessionmgr();
        return std::unique_ptr<ZQRInstance>(new ZQRInstance(99, (uint32_t)m->ZqpInstance(), p, m));
    }

    // Connects inst to the test's appliance; the result code (0 on success).
    uint32_t connect(ZQRInstance &inst, const char *user, const char *password, const char *unit,
                     const fileref &token = fileref())
    {
        try {
            inst.Connect(host().c_str(), user, zqr_make_secret(password), unit, token);
            return 0;
        } catch (const ZQRMgrException &e) {
            return e.code();
        }
    }

    bool exists(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
};

TEST_F(zqrconnect, the_first_component_of_the_unit_argument_is_sent)
{
    ASSERT_NO_FATAL_FAILURE(init());
    for (const char *arg : {"/unitA/sub/dir", "//unitB", "unitC"}) {
        auto inst = instance(params);
        EXPECT_EQ(connect(*inst, "backup", "pw", arg), 0u) << arg;
        EXPECT_EQ(inst->DefaultStorageUnit(), ustring(arg));
        inst->Disconnect();
    }
    EXPECT_TRUE(exists(host() + "/unitA"));
    EXPECT_TRUE(exists(host() + "/unitB"));
    EXPECT_TRUE(exists(host() + "/unitC"));
    EXPECT_FALSE(exists(host() + "/sub"));
}

TEST_F(zqrconnect, user_password_and_token_together)
{
    ASSERT_NO_FATAL_FAILURE(init());
    fileref bogus;
    bogus.create_filemem_copy("not a token", 11);
    auto inst = instance(params);
    EXPECT_EQ(connect(*inst, "backup", "pw", "", bogus), 4904u);
    EXPECT_EQ(zqpstub_calls("zqp_connect_with_config"), 0);
    // With a unit as well the user and password are sent, not the token
    // (the library would refuse a token of this length).
    auto inst2 = instance(params);
    EXPECT_EQ(connect(*inst2, "backup", "pw", "su", bogus), 0u);
    inst2->Disconnect();
    // Neither credentials nor a token: refused before the library.
    auto inst3 = instance(params);
    EXPECT_EQ(connect(*inst3, "backup", "", "su"), 4904u);
}

TEST_F(zqrconnect, long_texts_are_cut_with_one_line_each)
{
    ASSERT_NO_FATAL_FAILURE(init());
    auto inst = instance(params);
    std::string user(40, 'u'), password(63, 'p');
    EXPECT_EQ(connect(*inst, user.c_str(), password.c_str(), "su"), 0u);
    EXPECT_EQ(zqrtest::count_lines("User string is truncated"), 1);
    inst->Disconnect();
}

TEST_F(zqrconnect, encryption_strength_texts)
{
    ASSERT_NO_FATAL_FAILURE(init());
    struct strengthcase {
        const char *text;
        const char *line;
    } cases[] = {
        {"high", "with encryption (connection mode: A:3 E:2)"},
        {"HIGH", "with encryption (connection mode: A:3 E:2)"},
        {"bogus", "with encryption (connection mode: A:3 E:2)"},
        {"Low", "with encryption (connection mode: A:3 E:1)"},
        {"medium", "with encryption (connection mode: A:3 E:1)"},
        {"none", "with basic authentication (connection mode: A:0 E:0)"},
    };
    for (const auto &c : cases) {
        zqr_params p = params;
        p.secureConnection = 1;
        p.encryptionStrength = c.text;
        auto inst = instance(p);
        int before = zqrtest::count_lines(c.line);
        EXPECT_EQ(connect(*inst, "backup", "pw", "su"), 0u) << c.text;
        EXPECT_EQ(zqrtest::count_lines(c.line), before + 1) << c.text;
        inst->Disconnect();
    }
    // Without the secure switch nothing is encrypted, whatever the strength.
    zqr_params p = params;
    p.encryptionStrength = "HIGH";
    auto inst = instance(p);
    int before = zqrtest::count_lines("with basic authentication (connection mode: A:0 E:0)");
    EXPECT_EQ(connect(*inst, "backup", "pw", "su"), 0u);
    EXPECT_EQ(zqrtest::count_lines("with basic authentication (connection mode: A:0 E:0)"), before + 1);
    inst->Disconnect();
}

TEST_F(zqrconnect, certificate_authentication)
{
    ASSERT_NO_FATAL_FAILURE(init());
    zqr_params p = params;
    p.secureConnection = 1;
    p.authMode = 1;
    p.encryptionStrength = "NONE";
    p.clientCertPath = "/certs/client.pem";
    p.clientKeyPath = "/certs/client.key";
    p.serverCertPath = "/certs/server.pem";
    auto inst = instance(p);
    // No chain certificate is needed; certificates raise strength 0 to 1.
    EXPECT_EQ(connect(*inst, "backup", "pw", "su"), 0u);
    EXPECT_EQ(zqrtest::count_lines("with certificate authentication (connection mode: A:1 E:1)"), 1);
    inst->Disconnect();

    p.clientKeyPath = "";
    auto inst2 = instance(p);
    long calls = zqpstub_calls("zqp_connect_with_config");
    EXPECT_EQ(connect(*inst2, "backup", "pw", "su"), 5008u);
    EXPECT_EQ(zqpstub_calls("zqp_connect_with_config"), calls);
    EXPECT_EQ(zqrtest::level_of(
                  "certificate authentication requested but at least one certificate parameter is missing"),
              1);
}

TEST_F(zqrconnect, a_debug_flag_never_drops_a_requested_secure_connection)
{
    ASSERT_NO_FATAL_FAILURE(init());
    zqr_params p = params;
    p.flags |= ZQR_FLAG_SKIP_SECURITY;
    p.secureConnection = 1;
    p.encryptionStrength = "HIGH";
    auto inst = instance(p);
    EXPECT_EQ(connect(*inst, "backup", "pw", "su"), 5008u);
    EXPECT_EQ(zqpstub_calls("zqp_connect_with_config"), 0);
    EXPECT_EQ(zqrtest::level_of("a secure connection was requested; the x27=2 setting"), 1);
    // The same flag without a secure request changes nothing.
    p.secureConnection = 0;
    auto inst2 = instance(p);
    EXPECT_EQ(connect(*inst2, "backup", "pw", "su"), 0u);
    inst2->Disconnect();
}

TEST_F(zqrconnect, the_password_is_never_logged)
{
    params.flags = ZQR_FLAG_MANAGER_DETAIL | ZQR_FLAG_INSTANCE_DETAIL;
    params.secureConnection = 1;
    ASSERT_NO_FATAL_FAILURE(init());
    uint32_t rc = 0;
    EXPECT_EQ(open("su", &rc, "backup", "Sec-ret9"), 1) << rc;
    EXPECT_EQ(zqrtest::count_lines("ZQRPassword:********"), 1);
    EXPECT_EQ(zqrtest::all_lines().find("Sec-ret9"), std::string::npos);
    // A refused login neither.
    zqpstub_faults("zqp_connect_with_config=5094");
    EXPECT_EQ(open("su", &rc, "backup", "Sec-ret9"), -1);
    EXPECT_EQ(zqrtest::all_lines().find("Sec-ret9"), std::string::npos);
}

TEST_F(zqrconnect, appliance_facts_and_version)
{
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    zqp_system_info_t si;
    uint32_t rc = 0;
    EXPECT_TRUE(ZQR_GetSystemInfo(1, &si, 0, &rc)) << rc;
    EXPECT_STREQ(si.os_version, "Dovrel OS 7.13.0.0-1");
    ZQRInstance *inst = zqr_sessionmgr()->FindByHandle(1);
    EXPECT_EQ(inst->ZqosVersion().major, 7);
    EXPECT_EQ(inst->ZqosVersion().minor, 13);
    EXPECT_STREQ(inst->ZqosVersion().build, "1");
    EXPECT_EQ(inst->SystemVersionText(), ustring("Dovrel OS 7.13.0.0-1"));
    EXPECT_EQ(zqrtest::count_lines("ZQOS:               Dovrel OS 7.13.0.0-1"), 1);
    EXPECT_EQ(zqrtest::count_lines("Data target is configured in stand-alone mode."), 1);
    EXPECT_EQ(inst->Capability(), 0x8u);
    zqp_ha_info_t ha;
    EXPECT_TRUE(ZQR_GetHaInfo(1, 0, &ha, &rc)) << rc;
    EXPECT_EQ(ha.version, 3);
    EXPECT_TRUE(ZQR_ZqosCompatible(1, &rc));
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(ZQR_LogToZQOS(1, "Close and Logoff"));
    EXPECT_FALSE(ZQR_LogToZQOS(5, "x"));
}

TEST_F(zqrconnect, feature_support_follows_the_appliance_version)
{
    ASSERT_NO_FATAL_FAILURE(init());
    struct supportcase {
        const char *os;
        bool k1, k2;
    } cases[] = {
        {"Dovrel OS 5.6.0.0-1", false, false},
        {"Dovrel OS 5.7.0.0-1", true, false},
        {"Dovrel OS 5.9.3.0-1", true, false},
        {"Dovrel OS 6.0.0.0-1", true, true},
    };
    for (const auto &c : cases) {
        setenv("ZQPSTUB_OS_TEXT", c.os, 1);
        auto inst = instance(params);
        ASSERT_EQ(connect(*inst, "backup", "pw", "su"), 0u);
        EXPECT_EQ(inst->ZqosSupports(1), c.k1) << c.os;
        EXPECT_EQ(inst->ZqosSupports(2), c.k2) << c.os;
        EXPECT_EQ(inst->ZqosSupports(3), c.k2) << c.os;
        EXPECT_FALSE(inst->ZqosSupports(4));
        inst->Disconnect();
    }
    unsetenv("ZQPSTUB_OS_TEXT");
}

TEST_F(zqrconnect, failed_fact_queries_do_not_fail_the_connect)
{
    ASSERT_NO_FATAL_FAILURE(init());
    zqpstub_faults("zqp_get_system_info=5009;zqp_get_ha_info=5007");
    uint32_t rc = 0;
    ASSERT_EQ(open("su", &rc), 1) << rc;
    ZQRInstance *inst = zqr_sessionmgr()->FindByHandle(1);
    EXPECT_EQ(inst->ZqosVersion().major, 5);
    EXPECT_EQ(inst->ZqosVersion().minor, 5);
    EXPECT_FALSE(inst->ZqosSupports(1));
    EXPECT_FALSE(inst->ZqosSupports(2));
    EXPECT_EQ(zqrtest::count_lines("Data target system information is not available because of an error"), 1);
    EXPECT_EQ(zqrtest::count_lines("Data target HA mode could not be determined"), 1);
    zqpstub_faults(nullptr);
    // The HA facts were never read: the first query asks even without refresh.
    long calls = zqpstub_calls("zqp_get_ha_info");
    zqp_ha_info_t ha;
    EXPECT_TRUE(ZQR_GetHaInfo(1, 0, &ha, &rc)) << rc;
    EXPECT_EQ(zqpstub_calls("zqp_get_ha_info"), calls + 1);
    EXPECT_TRUE(ZQR_GetHaInfo(1, 0, &ha, &rc));
    EXPECT_EQ(zqpstub_calls("zqp_get_ha_info"), calls + 1);
    // A query the appliance does not support names itself.
    zqpstub_faults("zqp_get_system_info=5008");
    zqp_system_info_t si;
    EXPECT_FALSE(ZQR_GetSystemInfo(1, &si, 1, &rc));
    EXPECT_EQ(rc, 5008u);
    EXPECT_EQ(zqrtest::level_of("Calling ZQR_GET_SYSTEM_INFO returned result code:5008"), 2);
}

TEST_F(zqrconnect, tokens_are_issued_used_and_extended)
{
    params.flags = ZQR_FLAG_INSTANCE_DETAIL;
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    stringlist hosts;
    for (int i = 0; i < 16; i++)
        hosts.push_back(ustring::sprintf("client%d", i));
    std::vector<zqr_token_entry> entries(4, zqr_token_entry{7, "", "/"});
    fileref token;
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_GetAuthToken(1, hosts, entries, 600, 0, token, &rc)) << rc;
    EXPECT_EQ(token.size(), (uint32_t)ZQP_TOKEN_LENGTH);
    EXPECT_EQ(zqrtest::count_lines("ZQRInstance::GetAuthToken: [3] Perm:0x7 Path:su/"), 1);

    stringlist many = hosts;
    many.push_back("one-more");
    fileref t2;
    EXPECT_FALSE(ZQR_GetAuthToken(1, many, entries, 600, 0, t2, &rc));
    EXPECT_EQ(rc, 4904u);
    entries.push_back(zqr_token_entry{1, "", "/"});
    EXPECT_FALSE(ZQR_GetAuthToken(1, hosts, entries, 600, 0, t2, &rc));
    EXPECT_EQ(rc, 4904u);

    int32_t h = -1;
    EXPECT_TRUE(ZQR_OpenViaToken(host().c_str(), token, &h, &rc)) << rc;
    EXPECT_EQ(h, 2);
    EXPECT_TRUE(ZQR_ExtendAuthToken(1, token, 1200, &rc)) << rc;
}

TEST_F(zqrconnect, clones_copy_the_connection_of_a_primary_only)
{
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    ZQRInstance *primary = zqr_sessionmgr()->FindByHandle(1);
    auto worker = instance(params);
    int32_t before = zqr_clone_counter();
    primary->CloneZQRInstance(worker.get());
    EXPECT_TRUE(worker->IsClone());
    EXPECT_EQ(worker->CloneNumber(), before + 1);
    EXPECT_EQ(worker->HostName(), primary->HostName());
    EXPECT_EQ(worker->DefaultStorageUnit(), ustring("su"));
    EXPECT_EQ(worker->Capability(), primary->Capability());
    EXPECT_EQ(worker->ZqosVersion().major, 7);
    // The clone connects with what it was given (the shared password holder).
    APICALLS rec;
    EXPECT_TRUE(worker->ConnectWorker(rec));
    worker->Disconnect();

    auto other = instance(params);
    worker->CloneZQRInstance(other.get());   // a clone cannot clone
    primary->CloneZQRInstance(worker.get()); // an existing clone cannot be a target
    EXPECT_FALSE(other->IsClone());
    EXPECT_EQ(other->HostName(), ustring());
    EXPECT_EQ(worker->CloneNumber(), before + 1);
    EXPECT_EQ(zqrtest::count_lines(
                  "ZQRInstance::CloneZQRInstance: Cloning a primary or an existing clone is not allowed."),
              2);
}

TEST_F(zqrconnect, paths_take_the_default_storage_unit)
{
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open("su/dir"), 1);
    ZQRInstance *inst = zqr_sessionmgr()->FindByHandle(1);
    zqrpath p{"", "/a/b"};
    zqp_path_t out;
    inst->create_zqp_path_t(p, out, true);
    EXPECT_STREQ(out.storage_unit, "su/dir");
    EXPECT_STREQ(out.path, "a/b");
    zqrpath q{"", "x"};
    EXPECT_THROW(inst->create_zqp_path_t(q, out, false), ZQRMgrException);
    auto empty = instance(params);
    ustring unit;
    try {
        empty->fill_storage_unit(unit);
        FAIL();
    } catch (const ZQRMgrException &e) {
        EXPECT_EQ(e.code(), 4913u);
    }
}

TEST_F(zqrconnect, a_slow_connect_is_warned_about_once)
{
    params.slowConnectSeconds = 1;
    ASSERT_NO_FATAL_FAILURE(init());
    zqpstub_faults("zqp_connect_with_config=delay:1100");
    uint32_t rc = 0;
    ASSERT_EQ(open("su", &rc), 1) << rc;
    ASSERT_EQ(open("su", &rc), 2) << rc;
    EXPECT_EQ(zqrtest::count_lines("Connection to the data target system took"), 1);
    EXPECT_TRUE(ZQR_GetSlowConnectWarned());
}

TEST_F(zqrconnect, cloud_units_connect_through_the_object_library)
{
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_InitCloud(&params, zqrtest::capture, &rc)) << rc;
    zqr_cloud_config c;
    const char *texts[10] = {
        "region",   "bucket1",         "user", "secret", "buf", "base", "/tmp", "OBJECT_STORAGE_PROFILE_S3",
        "STANDARD", "https://endpoint"};
    for (int i = 0; i < 10; i++)
        c.text[i] = texts[i];
    int32_t h = -1;
    EXPECT_TRUE(ZQR_CloudOpen(c, &h, &rc)) << rc;
    EXPECT_EQ(h, 1);
    EXPECT_EQ(zqrtest::count_lines("Connection to the cloud system took"), 1);
    EXPECT_TRUE(ZQR_Close(h, &rc)) << rc;
}

} // namespace
