// Appliance connections through the wrapper, against the stand-in loaded by
// name: the configuration checks (user, password, storage-unit lengths), the
// connect failures by library error, the single version-4 retry that only an
// explicit "version not supported" answer earns, the compatibility check, the
// environment's address family and encryption, and the disconnect.
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/libzqp_internal.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

struct zq_conn : ::testing::Test {
    kptest::tempdir dir;
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        load();
    }
    void load()
    {
        OK(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr));
    }
    void TearDown() override
    {
        bq_zqcl_fini();
        // The appliance settings some cases give the stand-in end with the case.
        for (const char *name : {"ZQPSTUB_COMPATIBLE", "ZQPSTUB_VERSION", "ZQPSTUB_OS_TEXT"})
            unsetenv(name);
        reset();
    }
    static void faults(const char *rules)
    {
        auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f(rules), 0) << rules;
    }
    // Reads the ZQPSTUB_* environment again (the library stays mapped between loads).
    static void reset()
    {
        auto f = (void (*)(void))dlsym(RTLD_DEFAULT, "zqpstub_reset");
        ASSERT_NE(f, nullptr);
        f();
    }
    static long calls(const char *fn)
    {
        auto f = (long (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_calls");
        return f != nullptr ? f(fn) : -1;
    }
};

using ZqConnect = zq_conn;

TEST_F(ZqConnect, ConnectsWithAStorageUnitAndDisconnects)
{
    int cd = -1;
    OK(bq_zqcl_connect_config(&cd, "zq1", "backup", "pw", "/su1/dev/path"));
    EXPECT_GE(cd, 0);
    OK(bq_zqcl_disconnect(cd));
    OK(bq_zqcl_connect(&cd, "zq1", "backup", "pw"));
    OK(bq_zqcl_disconnect(cd));
    errinfo *e = bq_zqcl_disconnect(-1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 107485);
    err_free(e);
}

TEST_F(ZqConnect, ConfigurationChecksNameTheirLimits)
{
    std::string su50(50, 's'), su51(51, 's'), u32(32, 'u'), p64(64, 'p');
    struct {
        const char *user, *password;
        std::string su;
        int msgnum; // 0: connects
    } cases[] = {{nullptr, "pw", "su", 159389},     {"u", nullptr, "su", 159390},
                 {u32.c_str(), "pw", "su", 159391}, {"u", p64.c_str(), "su", 159392},
                 {"u", "pw", su51, 201586},         {"u", "pw", "/" + su50 + "/more", 0},
                 {"u", "pw", "//su/a/b", 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.msgnum);
        int cd = 7;
        errinfo *e = bq_zqcl_connect_config(&cd, "zq1", c.user, c.password, c.su.c_str());
        if (c.msgnum == 0) {
            ASSERT_EQ(e, nullptr) << e->text;
            OK(bq_zqcl_disconnect(cd));
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum);
            EXPECT_EQ(ERR_CODE_NUMBER(e->code), 22);
            EXPECT_EQ(cd, -1);
            if (c.msgnum == 159391) {
                EXPECT_NE(strstr(e->text, "31"), nullptr) << e->text;
            }
            err_free(e);
        }
    }
    EXPECT_EQ(calls("zqp_connect_with_config"), 2); // refused records never reach the library
}

TEST_F(ZqConnect, LibraryFailuresMapToTheirMessages)
{
    struct {
        const char *rule;
        int msgnum, code;
    } cases[] = {{"zqp_connect_with_config=5094", 138837, 10022},
                 {"zqp_connect_with_config=5075", 188062, 10022},
                 {"zqp_connect_with_config=5040", 138838, 290040},
                 {"zqp_connect_with_config=5040:Can't connect to NFS server", 166407, 292040},
                 {"zqp_connect_with_config=5002", 138839, 10022}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.rule);
        faults(c.rule);
        int cd = 3;
        errinfo *e = bq_zqcl_connect_config(&cd, "zq1", "u", "pw", "su");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, c.msgnum) << e->text;
        EXPECT_EQ(ERR_CODE_TYPE(e->code), c.code / 10000);
        EXPECT_EQ(ERR_CODE_NUMBER(e->code), c.code % 1000);
        EXPECT_EQ(cd, -1);
        err_free(e);
    }
}

TEST_F(ZqConnect, CertificateConnectFallsBackOnlyWhenTheVersionIsRefused)
{
    int cd = -1;
    faults("zqp_connect_with_config#1=5094");
    errinfo *e = bq_zqcl_connect_config_with_cert(&cd, "zq1", "u", "pw", "su", "CERTIFICATE TEXT");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 138837);
    err_free(e);
    EXPECT_EQ(calls("zqp_connect_with_config"), 1); // a refused login is not retried password-only

    faults("zqp_connect_with_config#1=5075");
    e = bq_zqcl_connect_config_with_cert(&cd, "zq1", "u", "pw", "su", "CERTIFICATE TEXT");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 188062);
    err_free(e);
    EXPECT_EQ(calls("zqp_connect_with_config"), 2);

    faults("zqp_connect_with_config#1=5045");
    OK(bq_zqcl_connect_config_with_cert(&cd, "zq1", "u", "pw", "su", "CERTIFICATE TEXT"));
    EXPECT_EQ(calls("zqp_connect_with_config"), 4); // refused version 6, then version 4
    OK(bq_zqcl_disconnect(cd));
}

TEST_F(ZqConnect, IncompatibleApplianceLeavesNoConnection)
{
    setenv("ZQPSTUB_COMPATIBLE", "0", 1);
    reset();
    int cd = 4;
    errinfo *e = bq_zqcl_connect_config(&cd, "zq1", "u", "pw", "su");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 130149);
    EXPECT_NE(strstr(e->text, "incompatible"), nullptr) << e->text;
    EXPECT_EQ(cd, -1);
    EXPECT_EQ(calls("zqp_disconnect"), 1);
    err_free(e);
}

TEST_F(ZqConnect, Version25AcceptsTheOlderApplianceOs)
{
    int cd = -1;
    OK(bq_zqcl_connect_config(&cd, "zq1", "u", "pw", "su"));
    // The same connection asked again as a 2.5 library that the appliance calls incompatible.
    setenv("ZQPSTUB_COMPATIBLE", "0", 1);
    setenv("ZQPSTUB_VERSION", "2.5.0.0", 1);
    struct {
        const char *os;
        int msgnum; // 0: compatible
    } cases[] = {{"Dovrel OS 5.3.0.0-1", 0},
                 {"Dovrel OS 5.1.2.0-7", 0},
                 {"Dovrel OS 5.5.0.0-1", 101328},
                 {"Dovrel OS 7.13.0.0-1", 101328}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.os);
        setenv("ZQPSTUB_OS_TEXT", c.os, 1);
        reset();
        errinfo *e = bq_zqcl_zqos_compatible(cd);
        if (c.msgnum == 0) {
            EXPECT_EQ(e, nullptr) << e->text;
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum);
            EXPECT_EQ(ERR_CODE_NUMBER(e->code), 22);
            err_free(e);
        }
    }
    OK(bq_zqcl_disconnect(cd));
}

TEST(ZqConnectEnv, AddressFamilyAndEncryptionFromTheEnvironment)
{
    struct {
        const char *mode;
        int fam;
    } fams[] = {{nullptr, 51},      {"only_ipv6", 32}, {"ONLY_IPV4", 16}, {"prefer_ipv6", 2},
                {"PREFER_IPV4", 1}, {"other", 51},     {"", 51}};
    for (auto &f : fams) {
        if (f.mode != nullptr)
            setenv("QUORALINK_IP_FAMILY_MODE", f.mode, 1);
        else
            unsetenv("QUORALINK_IP_FAMILY_MODE");
        EXPECT_EQ(zqcl_ip_family_from_env(), f.fam) << (f.mode ? f.mode : "unset");
    }
    struct {
        const char *def, *strength;
        int flag, value;
    } encs[] = {{nullptr, nullptr, 0, 2}, {"TRUE", nullptr, 1, 2},   {"yes", "LOW", 1, 2},
                {"FALSE", "LOW", 1, 1},   {"FALSE", "MEDIUM", 1, 1}, {"FALSE", "HIGH", 1, 2},
                {"FALSE", "7", 1, 7},     {"FALSE", nullptr, 0, 2},  {"maybe", "LOW", 0, 2}};
    for (auto &c : encs) {
        c.def ? setenv("ENCRYPT_USING_DEFAULT_VALUES", c.def, 1) : unsetenv("ENCRYPT_USING_DEFAULT_VALUES");
        c.strength ? setenv("ENCRYPTION_STRENGTH", c.strength, 1) : unsetenv("ENCRYPTION_STRENGTH");
        uint8_t flag = 9;
        int strength = 9;
        zqcl_encryption_from_env(&flag, &strength);
        EXPECT_EQ(flag, c.flag) << (c.def ? c.def : "unset") << " " << (c.strength ? c.strength : "unset");
        EXPECT_EQ(strength, c.value) << (c.def ? c.def : "unset") << " "
                                     << (c.strength ? c.strength : "unset");
    }
}

TEST(ZqConnectUninit, WithoutTheLibraryConnectsAreRefused)
{
    int cd = 5;
    errinfo *e = bq_zqcl_connect_config(&cd, "zq1", "u", "pw", "su");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 108339);
    EXPECT_EQ(cd, -1);
    err_free(e);
    e = bq_zqcl_disconnect(3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 79170);
    err_free(e);
}

} // namespace
