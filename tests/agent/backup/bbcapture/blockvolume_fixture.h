// An ext4 volume for block saves: mkfs on an image file behind a loop device,
// tracked by the in-memory write-tracking driver, the block capture installed,
// on the appliance stand-in in server-independent mode. Skips where no loop
// device can be had.
#pragma once

#include "agent/backup/bbcapture/BlockSave.h"
#include "agent/backup/bbcapture/BlockSaveVars.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/main/SaveHooks.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/save/agenthooks.h"
#include "bxr/save/blocksave.h"
#include "liblocal/kp_mount.h"
#include "platform/wtdriver/wtdriver.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace blockvol
{

constexpr uint64_t VOLUME = 24 * 1024 * 1024;

// Runs a shell command, its output into out; its exit status (-1 when it did not exit).
inline int run(const std::string &command, std::string *out = nullptr)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        if (out != nullptr) out->append(buffer, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How laying a volume went.
enum class Laid { yes, no_loop_device, failed };

// Installs the in-memory driver and lays the volume: an ext4 image at img
// holding a small tree, behind a loop device, in the mount table mtab at mnt
// and tracked under uuid.
inline Laid lay_volume(const std::string &tree, const std::string &img, const std::string &mnt,
                       const std::string &mtab, const uint8_t uuid[16], kp_mount_methods &m,
                       std::string &loop)
{
    wtdriver_reset();
    wtdriver_set_version(8, 5, 268, "8.5.268\n");
    WriteTrackerDriverMethods methods = {wtdriver_open, wtdriver_request, wtdriver_close};
    writetracker_driver_config(&methods);
    mkdir(mnt.c_str(), 0755);
    if (run("mkdir -p " + tree + "/sub && seq 1 20000 > " + tree + "/sub/numbers && echo hello > " + tree +
            "/a && truncate -s 24M " + img + " && mkfs.ext4 -q -F -d " + tree + " " + img) != 0)
        return Laid::failed;
    // The volume's size is asked of a block device.
    if (run("losetup -f --show " + img, &loop) != 0) {
        loop.clear();
        return Laid::no_loop_device;
    }
    loop.erase(loop.find_last_not_of("\n") + 1);
    std::ofstream(mtab) << loop + " " + mnt + " ext4 rw 0 0\n";
    m.mtab_path = mtab.c_str();
    kp_mount_config(&m);
    wtdriver_track(loop.c_str(), uuid);
    return Laid::yes;
}

struct Fixture : zqfix::Appliance {
    std::string mtab, img, mnt, tree, loop;
    kp_mount_methods m = {};
    std::map<std::string, ErrorAlert> alerts;
    uint8_t driverUuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

    void SetUp() override
    {
        appid = 1;
        ASSERT_NO_FATAL_FAILURE(Appliance::SetUp());
        if (HasFatalFailure()) return;
        mtab = dir.file("mtab");
        img = dir.file("vol.img");
        mnt = dir.file("vol.mnt");
        tree = dir.file("tree");
        get_bxr_t_varp()->si_mode = 1;
        Use_direct = 1;
        setenv("BXR_BBB_NO_SHADOW", "1", 1);
        set_blocksave_host({[this](const std::string &n) { return &alerts[n]; }, nullptr});
        bbcapture::register_block_save();
        register_save_agent_hooks();
        const Laid laid = lay_volume(tree, img, mnt, mtab, driverUuid, m, loop);
        ASSERT_NE(laid, Laid::failed);
        if (laid == Laid::no_loop_device) GTEST_SKIP() << "no loop device here";
        attrlist_set(&attrs, "*BlockBasedBackup", "Yes");
        // The appliance library the writers load is the stand-in.
        ASSERT_EQ(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr),
                  nullptr);
    }
    void TearDown() override
    {
        free_blocksave_vars();
        set_blocksave_hooks(nullptr);
        set_save_agent_hooks(nullptr);
        set_blocksave_host({});
        bxr_exit();
        // The connection pools hold the appliance library too: dropped first,
        // the library is shut down and unloaded as later cases expect to find it.
        idx_cleanup_rec_cache();
        zq_cleanup();
        bq_zqcl_fini();
        Use_direct = 0;
        unsetenv("BXR_BBB_NO_SHADOW");
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 0;
        t->appid = 0;
        t->dfa = 0;
        t->block_incremental = 0;
        t->dfa_save_size = 0;
        t->dfa_save_size_valid = 0;
        kp_mount_config(nullptr);
        writetracker_driver_config(nullptr);
        if (!loop.empty()) run("losetup -d " + loop);
        Appliance::TearDown();
    }
};

} // namespace blockvol
