// The appliance library wrapper's loading, against the stand-in opened by
// name: the instance counted over two users, the version groups a library
// reaches (by build and by the stand-in's version setting), a build missing a
// required entry, a missing library, the object variant, the client
// information string, instance faults and the error-code mapping.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/libzqp.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

std::string lib(const char *name)
{
    return std::string(KP_PLATFORM_LIBDIR) + "/" + name;
}

#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

// The stand-in's settings a case sets are read again by every later case's stand-in.
void drop_standin_settings()
{
    unsetenv("ZQPSTUB_FAULTS");
    unsetenv("ZQPSTUB_VERSION");
    if (auto reset = (void (*)(void))dlsym(RTLD_DEFAULT, "zqpstub_reset")) reset();
}

// Every stand-in keeps its appliance in a folder of the test's own.
struct zq_env : ::testing::Test {
    kptest::tempdir dir;
    void SetUp() override { kptest::standin_root(dir.path()); }
    void TearDown() override { drop_standin_settings(); }
};

using LibzqpLoad = zq_env;

TEST_F(LibzqpLoad, InstanceIsCountedOverItsUsersAndUnloadedByTheLast)
{
    set_zq_process_libs(KP_PLATFORM_LIBDIR);
    EXPECT_EQ(std::string(zq_get_quoralink_lib()), lib("libQuoralink.so"));
    EXPECT_EQ(bq_zqcl_get_instance(), -1);
    OK(bq_zqcl_init_ex(zq_get_quoralink_lib(), 0, nullptr));
    int inst = bq_zqcl_get_instance();
    EXPECT_GE(inst, 0);
    EXPECT_EQ(bq_zqcl_get_instance_pid(), getpid());
    OK(bq_zqcl_init_ex(zq_get_quoralink_lib(), 0, "7|second user"));
    EXPECT_EQ(bq_zqcl_get_instance(), inst);
    zqcl_version v;
    OK(bq_zqcl_version(&v));
    EXPECT_EQ(v.major * 1000 + v.minor * 100 + v.patch * 10 + v.engineering, 3430);
    EXPECT_EQ(bq_zqcl_is_mtsafe(), 1);
    EXPECT_NE(bq_zqcl_fn("zqp_get_file_xattr_by_pathname"), nullptr);
    EXPECT_EQ(bq_zqcl_fini(), nullptr);
    EXPECT_EQ(bq_zqcl_get_instance(), inst);
    EXPECT_EQ(bq_zqcl_fini(), nullptr);
    EXPECT_EQ(bq_zqcl_get_instance(), -1);
    EXPECT_EQ(bq_zqcl_fn("zqp_read"), nullptr); // unloaded: every slot cleared
    errinfo *e = bq_zqcl_version(&v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 79162);
    err_free(e);
}

TEST_F(LibzqpLoad, FinishWithoutUnloadKeepsTheLibraryForTheNextUser)
{
    OK(bq_zqcl_init_ex(lib("libQuoralink.so").c_str(), 0, nullptr));
    bq_zqcl_fini_and_unload_lib(0);
    EXPECT_EQ(bq_zqcl_get_instance(), -1);
    EXPECT_NE(bq_zqcl_fn("zqp_read"), nullptr);
    OK(bq_zqcl_init_ex(nullptr, 0, nullptr)); // the held library is reused
    EXPECT_GE(bq_zqcl_get_instance(), 0);
    bq_zqcl_fini();
}

TEST(LibzqpPath, LibraryFolderWithoutTheLibraryFallsBackToTheBareName)
{
    // The path is fixed at its first use in the process.
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    set_zq_process_libs(dir.path().c_str());
    EXPECT_STREQ(zq_get_quoralink_lib(), "libQuoralink.so");
}

struct version_case {
    const char *file;    // stand-in build
    const char *setting; // ZQPSTUB_VERSION, or null
    int mtsafe;
    bool g2500, g2600, g3000, g3200, g3430;
};

class LibzqpVersions : public ::testing::TestWithParam<version_case>
{
  protected:
    void TearDown() override { drop_standin_settings(); }
};

TEST_P(LibzqpVersions, GroupsFollowTheLibraryVersion)
{
    // Each build stays mapped with the version it read when first loaded, and the stand-in's
    // helpers found by name belong to whichever build came first.
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    kptest::standin_root(dir.path());
    const version_case &c = GetParam();
    if (c.setting != nullptr) setenv("ZQPSTUB_VERSION", c.setting, 1);
    OK(bq_zqcl_init_ex(lib(c.file).c_str(), 0, nullptr));
    EXPECT_EQ(bq_zqcl_is_mtsafe(), c.mtsafe);
    EXPECT_NE(bq_zqcl_fn("zqp_exception_init"), nullptr);
    EXPECT_NE(bq_zqcl_fn("zqp_get_system_info"), nullptr);
    EXPECT_EQ(bq_zqcl_fn("zqp_zqos_compatible") != nullptr, c.g2500);
    EXPECT_EQ(bq_zqcl_fn("zqp_get_error_info") != nullptr, c.g2600);
    EXPECT_EQ(bq_zqcl_fn("zqp_connect_with_config") != nullptr, c.g3000);
    EXPECT_EQ(bq_zqcl_fn("zqp_get_retention_info") != nullptr, c.g3200);
    EXPECT_EQ(bq_zqcl_fn("zqp_clone_with_flags") != nullptr, c.g3200);
    EXPECT_EQ(bq_zqcl_fn("zqp_set_file_xattr_by_pathname") != nullptr, c.g3430);
    bq_zqcl_fini();
}

INSTANTIATE_TEST_SUITE_P(
    Builds, LibzqpVersions,
    ::testing::Values(version_case{"libQuoralink_v2401.so", nullptr, 0, false, false, false, false, false},
                      version_case{"libQuoralink.so", "2.4.0.1", 0, false, false, false, false, false},
                      version_case{"libQuoralink.so", "2.4.0.2", 1, false, false, false, false, false},
                      version_case{"libQuoralink.so", "2.5", 1, true, false, false, false, false},
                      version_case{"libQuoralink_v31.so", nullptr, 1, true, true, true, false, false},
                      version_case{"libQuoralink.so", "3.3.0.0", 1, true, true, true, true, false},
                      version_case{"libQuoralink.so", "3.4.3.0", 1, true, true, true, true, true}));

TEST_F(LibzqpLoad, MissingEntryOrLibraryIsRefusedAndLeavesNothingLoaded)
{
    errinfo *e = bq_zqcl_init_ex(lib("libQuoralink_noclone.so").c_str(), 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 79242);
    EXPECT_EQ(ERR_CODE_TYPE(e->code), 1);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), 2);
    EXPECT_NE(strstr(e->text, "zqp_clone"), nullptr) << e->text;
    err_free(e);
    EXPECT_EQ(bq_zqcl_get_instance(), -1);
    EXPECT_EQ(bq_zqcl_fn("zqp_read"), nullptr);

    e = bq_zqcl_init_ex(dir.file("libQuoralink.so").c_str(), 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 103062);
    EXPECT_EQ(ERR_CODE_TYPE(e->code), 1);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), 2);
    err_free(e);
    EXPECT_EQ(bq_zqcl_is_mtsafe_ex(dir.file("none.so").c_str(), 0, nullptr), 0);

    // A good library loads afterwards.
    OK(bq_zqcl_init_ex(lib("libQuoralink.so").c_str(), 0, nullptr));
    bq_zqcl_fini();
}

TEST_F(LibzqpLoad, ObjectVariantLoadsTheRequiredSetAndRefusesRename)
{
    char *logname = nullptr;
    OK(bq_zqcl_obj_init(lib("libQuoralinkObj.so").c_str(), 0, "6|object", dir.path().c_str(), "trace-1",
                        &logname));
    EXPECT_EQ(bq_zqcl_is_obj(), 1);
    free(logname);
    EXPECT_NE(bq_zqcl_fn("zqp_connect_with_config"), nullptr);
    EXPECT_EQ(bq_zqcl_fn("zqp_fsync"), nullptr);
    EXPECT_EQ(bq_zqcl_fn("zqp_comp_stat"), nullptr);
    auto rn = (int (*)(int, const void *, const void *))bq_zqcl_fn("zqp_rename");
    ASSERT_NE(rn, nullptr);
    EXPECT_EQ(rn(0, nullptr, nullptr), ZQCL_ERR_INVALID);
    bq_zqcl_fini();
}

TEST_F(LibzqpLoad, ClientInformationStringIsChecked)
{
    struct {
        const char *text;
        int msgnum;
    } cases[] = {{"abc", 103666}, {"7|", 102677}, {"-3|x", 103667}, {"7|backup client", 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        errinfo *e = bq_zqcl_init_ex(lib("libQuoralink.so").c_str(), 0, c.text);
        if (c.msgnum == 0) {
            EXPECT_EQ(e, nullptr);
            EXPECT_GE(bq_zqcl_get_instance(), 0);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum);
            EXPECT_EQ(ERR_CODE_TYPE(e->code), 1);
            EXPECT_EQ(ERR_CODE_NUMBER(e->code), 22);
            EXPECT_EQ(bq_zqcl_get_instance(), -1);
            err_free(e);
        }
        bq_zqcl_fini();
    }
}

TEST_F(LibzqpLoad, AFailedStartLeavesNoUserBehind)
{
    errinfo *e = bq_zqcl_init_ex(lib("libQuoralink.so").c_str(), 0, "abc");
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(bq_zqcl_fn("zqp_read"), nullptr) << "nothing stays loaded";
    OK(bq_zqcl_init_ex(lib("libQuoralink.so").c_str(), 0, nullptr));
    EXPECT_NE(bq_zqcl_fn("zqp_connect_with_config"), nullptr) << "a fresh load with its version groups";
    bq_zqcl_fini();
    EXPECT_EQ(bq_zqcl_get_instance(), -1);
    EXPECT_EQ(bq_zqcl_fn("zqp_read"), nullptr) << "the one user's finish unloads";
}

TEST_F(LibzqpLoad, FailedInstanceCreationIsReported)
{
    // The stand-in reads its fault rules when it is first mapped.
    if (!kptest::in_fresh_process()) return;
    setenv("ZQPSTUB_FAULTS", "zqp_instance_create=5040", 1);
    errinfo *e = bq_zqcl_init_ex(lib("libQuoralink.so").c_str(), 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 107481);
    EXPECT_EQ(e->code, 290040);
    err_free(e);
    EXPECT_EQ(bq_zqcl_get_instance(), -1);
    bq_zqcl_fini();
}

TEST(LibzqpCodes, LibraryErrorsMapToClassAndNumber)
{
    struct {
        int err, code;
    } cases[] = {{5040, 290040}, {5034, 290034}, {5913, 290913}, {5004, 10002}, {5049, 10002}, {5009, 10005},
                 {5028, 10103},  {5043, 10039},  {5056, 10017},  {5005, 10022}, {5100, 10022}, {0, 10022}};
    for (auto &c : cases)
        EXPECT_EQ(zqcl_error_code(c.err), c.code) << c.err;
    zqcl_version v = {2, 4, 0, 1, ""};
    EXPECT_FALSE(zqcl_version_at_least(&v, 2, 4, 0, 2));
    EXPECT_TRUE(zqcl_version_at_least(&v, 2, 4, 0, 1));
    EXPECT_TRUE(zqcl_version_at_least(&v, 2, 3, 9, 9));
}

} // namespace
