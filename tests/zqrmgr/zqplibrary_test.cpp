// The engine's tables of the appliance library in a program that links it:
// the linked entries are the loader's local implementation, which a start of
// the library by the storage access layer takes (its version groups as the
// library reports them, a second file of the library refused), and the object
// variant comes from the installation's library folder through the same
// loader, or names the entry it lacks.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/libzqp.h"
#include "tests/support/freshprocess.h"
#include "zqrmgr/zqplibrary.h"
#include "zqrmgr_fixture.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

using zqrtest::appliance;

class zqplibrary : public appliance
{
};

#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

TEST_F(zqplibrary, the_storage_layer_takes_the_linked_entries_by_the_library_s_version)
{
    const zqp_methods *linked = zqp_methods_linked();
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->zqp_write, &zqp_write);
    EXPECT_EQ(linked->zqp_set_file_xattr_by_pathname, &zqp_set_file_xattr_by_pathname);
    // Linked, the later groups are there; the library's reported version still decides.
    setenv("ZQPSTUB_VERSION", "3.1.0.0", 1);
    zqpstub_reset();
    OK(bq_zqcl_init_ex(nullptr, 0, nullptr));
    EXPECT_EQ(bq_zqcl_fn("zqp_write"), reinterpret_cast<void *>(&zqp_write));
    EXPECT_EQ(bq_zqcl_fn("zqp_clone"), reinterpret_cast<void *>(&zqp_clone));
    EXPECT_EQ(bq_zqcl_fn("zqp_connect_with_config"), reinterpret_cast<void *>(&zqp_connect_with_config));
    EXPECT_EQ(bq_zqcl_fn("zqp_get_retention_info"), nullptr);
    EXPECT_EQ(bq_zqcl_fn("zqp_set_file_xattr_by_pathname"), nullptr);
    // The instance the storage layer made is the linked library's own.
    EXPECT_EQ(zqpstub_calls("zqp_instance_create"), 1);
    EXPECT_EQ(bq_zqcl_fini(), nullptr);
    EXPECT_EQ(zqpstub_calls("zqp_instance_destroy"), 1);
    EXPECT_EQ(bq_zqcl_fn("zqp_write"), nullptr);
}

TEST_F(zqplibrary, a_second_file_of_the_linked_library_is_refused)
{
    std::string copy = dir.file("libQuoralink.so");
    ASSERT_EQ(system(("cp " + std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so " + copy).c_str()), 0);
    errinfo *e = bq_zqcl_init_ex(copy.c_str(), 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 207020);
    EXPECT_NE(std::string(e->text).find(copy), std::string::npos) << e->text;
    err_free(e);
    EXPECT_EQ(zqpstub_calls("zqp_init"), 0);
    EXPECT_EQ(bq_zqcl_fn("zqp_write"), nullptr);
}

struct object_case {
    const char *file;    // stand-in build the installation's library folder holds as libQuoralinkObj.so
    const char *missing; // the entry its refusal names, or null
};

class LibzqpEngineTable : public zqplibrary, public ::testing::WithParamInterface<object_case>
{
};

TEST_P(LibzqpEngineTable, TakesTheInstallationsLibraryOrNamesTheEntryItLacks)
{
    // The object variant's table is filled once per process, from the library folder of then.
    if (!kptest::in_fresh_process()) return;
    const object_case &c = GetParam();
    kptest::tempdir libs;
    std::string file = libs.file("libQuoralinkObj.so");
    ASSERT_EQ(symlink((std::string(KP_PLATFORM_LIBDIR) + "/" + c.file).c_str(), file.c_str()), 0);
    set_zq_process_libs(libs.path().c_str());
    ::testing::internal::CaptureStderr();
    const zqp_methods &m = zqr_object_library();
    std::string said = ::testing::internal::GetCapturedStderr();
    if (c.missing != nullptr) {
        std::string line = std::string("Retrieving the address of ") + c.missing + " failed";
        EXPECT_NE(said.find(line), std::string::npos) << said;
        EXPECT_EQ(m.zqp_init, nullptr); // the cloud start then fails without calling in
        EXPECT_EQ(m.zqp_connect_with_config, nullptr);
        return;
    }
    EXPECT_EQ(said, "");
    // The variant's own connect, not the core's it stands on; what it cannot do answers as unsupported.
    ASSERT_NE(m.zqp_connect_with_config, nullptr);
    EXPECT_NE(m.zqp_connect_with_config, &zqp_connect_with_config);
    EXPECT_NE(m.zqp_get_active_read_stats, nullptr);
    ASSERT_NE(m.zqp_rename, nullptr);
    EXPECT_EQ(m.zqp_rename(0, nullptr, nullptr), ZQP_ERR_INVALID);
    // The storage access layer's table of the variant comes from the same file: one set of entries.
    OK(bq_zqcl_obj_init(zq_get_quoralinkobj_lib(), 0, nullptr, dir.path().c_str(), nullptr, nullptr));
    EXPECT_EQ(bq_zqcl_fn("zqp_connect_with_config"), reinterpret_cast<void *>(m.zqp_connect_with_config));
    EXPECT_EQ(bq_zqcl_fn("zqp_read"), reinterpret_cast<void *>(m.zqp_read));
    bq_zqcl_fini();
}

INSTANTIATE_TEST_SUITE_P(Builds, LibzqpEngineTable,
                         ::testing::Values(object_case{"libQuoralinkObj.so", nullptr},
                                           object_case{"libQuoralink_noclone.so", "zqp_clone"}));

} // namespace
