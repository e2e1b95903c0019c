// The pool, group, device and volume predicates against a resource list in
// memory (queries, case rules, disabled and missing resources, busy
// instances, the label check as a volume operation) and the name rules of
// mirror devices, companion volumes, temporary volumes and NFS paths.
#include "bxr/lib/media/mmpred.h"
#include "bxr/lib/restype/typeinfo.h"
#include "tests/bxr/lib/media/memresdb.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

std::string text(errinfo *e)
{
    std::string t = e != nullptr && e->text != nullptr ? e->text : "";
    if (e != nullptr) err_free(e);
    return t;
}

int code_of(errinfo *e)
{
    int c = e != nullptr ? e->code : 0;
    if (e != nullptr) err_free(e);
    return c;
}

struct server : kptest::memresdb {
    server()
    {
        add(attrlist_build("type", "BXR pool", nullptr, "name", "Default", nullptr, "enabled", "Yes", nullptr,
                           "devices", "/d/adv1", "/d/tape0", nullptr, "auto media verify", "Yes", nullptr,
                           "Recycle to other pools", "Yes", nullptr, "Recycle from other pools", "yes",
                           nullptr, "pool type", "Backup", nullptr, "media type required", "Dovrel", nullptr,
                           nullptr));
        add(attrlist_build("type", "BXR pool", nullptr, "name", "Off", nullptr, "enabled", "No", nullptr,
                           nullptr));
        add(attrlist_build("type", "BXR pool", nullptr, "name", "Open", nullptr, nullptr));
        add(attrlist_build("type", "BXR group", nullptr, "name", "Nightly", nullptr, "enabled", "No", nullptr,
                           nullptr));
        add(attrlist_build("type", "BXR device", nullptr, "name", "/d/adv1", nullptr, "media type",
                           "adv_file", nullptr, "enabled", "Yes", nullptr, "read only", "No", nullptr,
                           "media family", "disk", nullptr, nullptr));
        add(attrlist_build("type", "BXR device", nullptr, "name", "/d/tape0", nullptr, "media type", "LTO",
                           nullptr, "enabled", "yes", nullptr, "read only", "Yes", nullptr, "media family",
                           "Cloud", nullptr, "volume label", "T0001", nullptr, nullptr));
        add(attrlist_build("type", "BXR device", nullptr, "name", "/d/off", nullptr, "enabled", "No", nullptr,
                           nullptr));
        add(attrlist_build("type", "BXR jukebox", nullptr, "name", "jb", nullptr, "devices", "/d/tape0",
                           "/d/tape1", nullptr, "loaded volumes", "", "V7", nullptr, nullptr));
    }
};

} // namespace

TEST(MmPred, NameRules)
{
    EXPECT_TRUE(islike("ad", "ADV_file"));
    EXPECT_FALSE(islike("adv_filex", "adv_file"));
    EXPECT_TRUE(is_disk_mtype("DOVREL"));
    EXPECT_FALSE(is_disk_mtype("file"));
    EXPECT_TRUE(is_disk_or_file_mtype("File"));

    struct {
        const char *path;
        bool mirror;
        const char *stripped;
    } dev[] = {{"/d/adv1/_AF_readonly", true, "/d/adv1"},
               {"C:\\x\\_OS_readonly", true, "C:\\x"},
               {"/d/_AF_readonly/more", false, "/d/_AF_readonly/more"},
               {"_AF_readonly", false, "_AF_readonly"},
               {"/d/x_AF_readonly", false, "/d/x_AF_readonly"}};
    for (auto &c : dev) {
        EXPECT_EQ(is_mirror_device(c.path), c.mirror) << c.path;
        std::string s = c.path;
        char *cut = strip_mirrordevice_suffix(&s[0]);
        EXPECT_EQ(cut != nullptr, c.mirror) << c.path;
        EXPECT_STREQ(s.c_str(), c.stripped);
    }
    EXPECT_TRUE(is_mirror_volume("V1.RO"));
    EXPECT_FALSE(is_mirror_volume("V1.ROX"));
    EXPECT_FALSE(is_mirror_volume("V1"));
    EXPECT_TRUE(is_cloud_backup("Velmora COS"));
    EXPECT_FALSE(is_cloud_backup("velmora cos"));

    struct {
        const char *name;
        int yes;
        int64_t n;
    } tmp[] = {
        {"~12~rest", 1, 12}, {"~0~", 0, 0}, {"~12", 0, 0}, {"x~12~", 0, 0}, {"~99999999999999999999~", 0, 0}};
    for (auto &c : tmp) {
        int64_t n = -1;
        EXPECT_EQ(is_temporary_volume(c.name, &n), c.yes) << c.name;
        EXPECT_EQ(n, c.n) << c.name;
    }
    EXPECT_TRUE(is_nfs_path("host:/export/a"));
    EXPECT_FALSE(is_nfs_path("host://export"));
    EXPECT_FALSE(is_nfs_path("/a/host:/b"));
    EXPECT_FALSE(is_nfs_path("/plain"));

    EXPECT_EQ(text(valid_zq_disk_path(nullptr)), "`<NULL>' is not a valid path");
    EXPECT_EQ(text(valid_zq_disk_path(" x")), "` x' is not a valid path");
    EXPECT_EQ(text(valid_zq_disk_path("a\\b")), "Character `\\' is invalid in Dovrel path `a\\b'");
    EXPECT_EQ(valid_zq_disk_path("/ok"), nullptr);
}

TEST(MmPred, CompanionVolumeNames)
{
    vol_t v = {};
    v.v_mtype = (char *)"adv_file";
    v.v_name = (char *)"V1";
    char buf[16];
    int mirror = -1;
    ASSERT_TRUE(get_companion_volname(&v, nullptr, buf, sizeof buf, &mirror));
    EXPECT_STREQ(buf, "V1.RO");
    EXPECT_EQ(mirror, 0);
    EXPECT_FALSE(get_companion_volname(&v, nullptr, buf, 5, &mirror)); // "V1.RO" and its terminator need 6
    EXPECT_TRUE(get_companion_volname(&v, nullptr, buf, 6, &mirror));
    ssclone_t mc = {};
    mc.ssc_flag = SSI_MIRROR;
    EXPECT_FALSE(
        get_companion_volname(&v, &mc, buf, sizeof buf, &mirror)); // a mirror clone needs a .RO volume
    v.v_name = (char *)"V1.RO";
    ASSERT_TRUE(get_companion_volname(&v, &mc, buf, sizeof buf, &mirror));
    EXPECT_STREQ(buf, "V1");
    EXPECT_EQ(mirror, 1);
    v.v_mtype = (char *)"LTO";
    EXPECT_FALSE(get_companion_volname(&v, nullptr, buf, sizeof buf, &mirror));
    v.v_mtype = (char *)"objstr";
    v.v_name = (char *)"";
    EXPECT_FALSE(get_companion_volname(&v, nullptr, buf, sizeof buf, &mirror));
}

TEST(MmPred, BlockBasedSaveSetsAndLoadedDevices)
{
    int vhdx = 7;
    EXPECT_FALSE(is_bbb_saveset(nullptr, &vhdx));
    attrlist al =
        attrlist_build("*BlockBasedBackup", "Yes", nullptr, "*VHD_PATH", "/x.vhd", nullptr, nullptr);
    EXPECT_TRUE(is_bbb_saveset(al, &vhdx));
    EXPECT_EQ(vhdx, 0);
    attrlist_set(&al, "*VHDX_PATH", "/x.vhdx");
    EXPECT_TRUE(is_bbb_saveset(al, &vhdx));
    EXPECT_EQ(vhdx, 1);
    attrlist_set(&al, "*WIN_BMR", "Yes");
    EXPECT_FALSE(is_bbb_saveset(al, &vhdx));
    attrlist_free(al);

    attrlist jb = attrlist_build("devices", "/d/a", "/d/b", "/d/c", nullptr, "loaded volumes", "", "V2",
                                 nullptr, nullptr);
    const char *vol = nullptr;
    EXPECT_FALSE(is_device_loaded(jb, "/d/a", &vol));
    EXPECT_TRUE(is_device_loaded(jb, "/d/b", &vol));
    EXPECT_STREQ(vol, "V2");
    EXPECT_FALSE(is_device_loaded(jb, "/d/c", nullptr)); // past the shorter list
    vol = nullptr;
    EXPECT_TRUE(is_device_loaded(jb, nullptr, &vol));
    EXPECT_STREQ(vol, "V2");
    attrlist_free(jb);
}

TEST(MmPred, PoolsAndGroups)
{
    server s;
    EXPECT_EQ(is_valid_pool(&s.db, "Default", 1), nullptr);
    EXPECT_EQ(text(is_valid_pool(&s.db, "default", 1)), "There is no pool named `default'.");
    errinfo *e = is_valid_pool(&s.db, "Off", 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 35005);
    EXPECT_EQ(text(e), "Cannot use disabled pool 'Off'.");
    EXPECT_EQ(is_valid_pool(&s.db, "Off", 0), nullptr);
    char *name = nullptr;
    ASSERT_EQ(get_valid_pool(&s.db, "DEFAULT", &name), nullptr);
    EXPECT_STREQ(name, "Default");
    free(name);
    EXPECT_EQ(code_of(get_valid_pool(&s.db, "none", &name)), 35012);

    EXPECT_EQ(text(is_valid_group(&s.db, "Nightly", 1)), "Cannot use disabled group.");
    EXPECT_EQ(code_of(is_valid_group(&s.db, "Weekly", 1)), 32012);
    EXPECT_EQ(code_of(get_valid_group(&s.db, "Weekly", &name)), 35012);
    s.fail_queries = 1;
    EXPECT_NE(code_of(is_valid_pool(&s.db, "Default", 1)), 0); // the query error is returned

    EXPECT_TRUE(is_pool_auto_verify(&s.db, "Default"));
    EXPECT_FALSE(is_pool_auto_verify(&s.db, "Open"));
    EXPECT_TRUE(is_recycle_to_other_pools(&s.db, "Default"));
    EXPECT_FALSE(is_recycle_from_other_pools(&s.db, "Default")); // "yes" is not "Yes"

    char *type = nullptr;
    ASSERT_EQ(get_pool_type(&s.db, "Default", nullptr, &type), nullptr);
    EXPECT_STREQ(type, "Backup");
    free(type);
    EXPECT_EQ(text(get_pool_type(&s.db, "Nope", nullptr, &type)), "volume pool Nope not found.\n");
    EXPECT_EQ(text(get_pool_type(nullptr, "Default", nullptr, &type)), "Invalid input parameters.");
}

TEST(MmPred, DevicesAllowedInPools)
{
    server s;
    EXPECT_FALSE(is_not_allowed(&s.db, "/d/adv1", "Default"));
    EXPECT_TRUE(is_not_allowed(&s.db, "/d/other", "Default"));
    EXPECT_FALSE(is_not_allowed(&s.db, "/d/other", "Open")); // a pool without devices takes any
    EXPECT_FALSE(is_not_allowed(&s.db, "/d/other", "Missing"));
    // The mirror of a listed disk device is allowed, that of a listed tape is not.
    EXPECT_FALSE(is_not_allowed(&s.db, "/d/adv1/_AF_readonly", "Default"));
    EXPECT_TRUE(is_not_allowed(&s.db, "/d/tape0/_AF_readonly", "Default"));
}

TEST(MmPred, DeviceQuestions)
{
    server s;
    EXPECT_EQ(get_device_enabled(&s.db, "/d/adv1"), 1);
    EXPECT_EQ(get_device_enabled(&s.db, "/d/tape0"), 2); // "yes"
    EXPECT_EQ(get_device_enabled(&s.db, "/d/off"), 0);
    EXPECT_EQ(get_device_enabled(&s.db, "/d/none"), 1);
    s.fail_queries = 1;
    EXPECT_EQ(get_device_enabled(&s.db, "/d/off"), 1);
    EXPECT_STREQ(device_enabled_to_str(1), " ");
    EXPECT_STREQ(device_enabled_to_str(0), "disabled");
    EXPECT_STREQ(device_enabled_to_str(2), "service mode");

    EXPECT_TRUE(is_device_readonly(&s.db, "/d/tape0"));
    EXPECT_FALSE(is_device_readonly(&s.db, "/d/adv1"));
    vallist l = vallist_build("/d/adv1", "/d/tape0", nullptr);
    EXPECT_TRUE(is_anydev_readonly(&s.db, l));
    vallist_free(l);
    l = vallist_build("/d/adv1", nullptr);
    EXPECT_FALSE(is_anydev_readonly(&s.db, l));
    vallist_free(l);
    char mt[MMPRED_MTYPE_MAX] = "";
    EXPECT_TRUE(is_device_defined(&s.db, "/d/adv1", mt));
    EXPECT_STREQ(mt, "adv_file");
    EXPECT_FALSE(is_device_defined(&s.db, "/d/none", mt));
    EXPECT_TRUE(is_cloud_device(&s.db, "/d/tape0"));
    EXPECT_FALSE(is_cloud_device(&s.db, "/d/adv1"));
    EXPECT_TRUE(is_jb_device(&s.db, "/d/tape1"));
    EXPECT_FALSE(is_jb_device(&s.db, "/d/adv1"));
}

TEST(MmPred, AmbrisolPools)
{
    server s;
    EXPECT_EQ(code_of(is_valid_pool_for_ambrisol_ops(nullptr, nullptr, "P")), 5);
    EXPECT_EQ(text(is_valid_pool_for_ambrisol_ops(&s.db, nullptr, "P")),
              "No Ambrisol devices were found in media pool \"P\"");
    s.add(attrlist_build("type", "BXR device", nullptr, "name", "a1", nullptr, "volume pool", "P", nullptr,
                         "media type", "ambrisol", nullptr, "volume name", nullptr, nullptr));
    EXPECT_EQ(code_of(is_valid_pool_for_ambrisol_ops(&s.db, nullptr, "P")), 2);
    attrlist_set(&s.res.back()->res_attrs, "volume name", "AV1");
    EXPECT_EQ(is_valid_pool_for_ambrisol_ops(&s.db, nullptr, "P"), nullptr);
    attrlist_add(&s.res.back()->res_attrs, "volume name", "AV2");
    EXPECT_EQ(text(is_valid_pool_for_ambrisol_ops(&s.db, nullptr, "P")),
              "Media pool \"P\" is not valid for Ambrisol operations, it has more than one Ambrisol device");
}

TEST(MmPred, InstanceBusy)
{
    kptest::memresdb s;
    s.add(attrlist_build("type", "BXR device", nullptr, "name", "d1", nullptr, "hardware id", "HW", nullptr,
                         "BXR operation", nullptr, "volume operation", nullptr, "volume id", "0", nullptr,
                         "jukebox device", "Yes", nullptr, nullptr));
    s.add(attrlist_build("type", "BXR device", nullptr, "name", "d2", nullptr, "hardware id", "HW", nullptr,
                         "BXR operation", nullptr, "volume operation", nullptr, "volume id", nullptr,
                         "jukebox device", "Yes", nullptr, nullptr));
    s.add(attrlist_build("type", "BXR jukebox", nullptr, "name", "jb", nullptr, "devices", "d1", "d2",
                         nullptr, "loaded volumes", "", "", nullptr, nullptr));
    EXPECT_EQ(is_instance_busy(&s.db, "d1", nullptr), 0);
    // A volume loaded in the other path of the same drive makes the instance busy.
    attrlist_setlist(&s.res[2]->res_attrs, "loaded volumes", nullptr);
    attrlist_add(&s.res[2]->res_attrs, "loaded volumes", "");
    attrlist_add(&s.res[2]->res_attrs, "loaded volumes", "V9");
    EXPECT_EQ(is_instance_busy(&s.db, "d1", nullptr), 1);
    EXPECT_EQ(is_instance_busy(&s.db, "d1", ""), 0); // by name only: d1 itself is idle
    attrlist_set(&s.res[0]->res_attrs, "volume operation", "Mount");
    EXPECT_EQ(is_instance_busy(&s.db, "d1", ""), 1);
    EXPECT_EQ(is_instance_busy(&s.db, "none", nullptr), 1);
    s.fail_queries = 1;
    EXPECT_EQ(is_instance_busy(&s.db, "d2", ""), 1);
}

TEST(MmPred, LabelCheckRunsAsAVolumeOperation)
{
    server s;
    std::string seen_op, seen_arg;
    s.on_update = [&](attrlist *a) {
        seen_op = attrlist_getvalue(*a, "volume operation");
        seen_arg = attrlist_getvalue(*a, "operation arg");
        attrlist_set(a, "volume operation", "");
        attrlist_set(a, "volume label", "T0002");
    };
    char *label = nullptr;
    ASSERT_EQ(text(is_bq_tape(&s.db, "/d/tape0", &label)), "");
    EXPECT_EQ(seen_op, "Verify label");
    EXPECT_EQ(seen_arg, "yes");
    EXPECT_STREQ(label, "T0002");
    free(label);
    // An outcome error with a tape-label code is returned, any other one is not.
    s.on_update = [&](attrlist *a) {
        attrlist_set(a, "volume operation", "");
        attrlist_set(a, "volume message", "no label");
        attrlist_set(a, "volume error number", "52130");
    };
    label = nullptr;
    errinfo *e = is_bq_tape(&s.db, "/d/tape0", &label);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 52130);
    EXPECT_EQ(text(e), "no label");
    s.on_update = [&](attrlist *a) {
        attrlist_set(a, "volume operation", "");
        attrlist_set(a, "volume message", "other");
        attr_delete(a, "volume error number");
    };
    EXPECT_EQ(is_bq_tape(&s.db, "/d/tape0", &label), nullptr);
    free(label);
    EXPECT_EQ(text(is_bq_tape(&s.db, "/d/none", &label)), "no device named /d/none");
}

TEST(MmPred, MediaTypesFromTheDeviceTypeInformation)
{
    kptest::memresdb s;
    EXPECT_EQ(text(is_valid_media_type(&s.db, "LTO")), "Cannot get information for BXR device resource.");
    s.add(attrlist_build("type", "type", nullptr, "type name", "BXR device", nullptr, "type attributes",
                         "name", "media type", nullptr, "name", "string", "rw single", "The name.", nullptr,
                         "media type", "choice 'adv_file' 'LTO'", "rw single", "The media.", nullptr,
                         nullptr));
    refresh_type_info_cache();
    EXPECT_EQ(is_valid_media_type(&s.db, "LTO"), nullptr);
    errinfo *e = is_valid_media_type(&s.db, "8mm");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 32012);
    EXPECT_EQ(text(e), "'8mm' is an incorrect 'media type'.");
}

TEST(MmPred, ZqPoolIsDecidedOncePerProcess)
{
    server s;
    EXPECT_FALSE(is_zq_pool(nullptr, "Default", nullptr)); // neither handle nor server: not decided
    EXPECT_TRUE(is_zq_pool(&s.db, "Default", nullptr));
    EXPECT_TRUE(is_zq_pool(&s.db, "Open", nullptr)); // remembered, whatever pool
    EXPECT_TRUE(is_zq_pool(nullptr, "Open", nullptr));
}

TEST(MmPred, SyntheticFullSwitchFileIsReadOncePerProcess)
{
    // The switch file is looked at once per process.
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    std::string debug = dir.path() + "/debug";
    ASSERT_EQ(mkdir(debug.c_str(), 0755), 0);
    std::string flag = debug + "/.disable_synthetic_full";
    FILE *f = fopen(flag.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(is_synthetic_full_disabled());
    unlink(flag.c_str());
    EXPECT_TRUE(is_synthetic_full_disabled()); // the first answer stays
    unsetenv("BXR_DIR_PATH");
}
