// The level decision against the media database server (a loopback
// stand-in of the media-database program holding the previous backup) for
// an ext4 volume behind a loop device that the in-memory driver tracked in
// an earlier session: an incremental only when the previous block-based
// backup at the provided time is of the same volume, has its level and
// image attributes, matches the driver's stamp and lies on the current
// target volume (or the same appliance); every other case a full.
#include "agent/backup/bbcapture/BlockLevel.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/backup/main/ErrorAlert.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "liblocal/kp_mount.h"
#include "platform/wtdriver/wtdriver.h"
#include "quillet/base/errfailure.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

const uint8_t kDriverUuid[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
constexpr int64_t STAMP = 1700000777;

int run(const std::string &command, std::string *out = nullptr)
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

struct BlockLevelServer : ::testing::Test {
    kptest::tempdir d;
    std::string mtab = d.file("mtab"), img = d.file("vol.img"), mnt = d.file("vol.mnt"), loop;
    kp_mount_methods m = {};
    std::map<std::string, ErrorAlert> alerts;
    std::unique_ptr<WTFSVolume> volume;

    void SetUp() override
    {
        wtdriver_reset();
        wtdriver_set_version(8, 5, 268, "8.5.268\n");
        WriteTrackerDriverMethods methods = {wtdriver_open, wtdriver_request, wtdriver_close};
        writetracker_driver_config(&methods);
        set_blocksave_host({[this](const std::string &n) { return &alerts[n]; }, nullptr});
        mkdir(mnt.c_str(), 0755);
        ASSERT_EQ(run("truncate -s 16M " + img + " && mkfs.ext4 -q -F " + img), 0);
        if (run("losetup -f --show " + img, &loop) != 0) {
            loop.clear();
            GTEST_SKIP() << "no loop device here";
        }
        loop.erase(loop.find_last_not_of("\n") + 1);
        std::ofstream(mtab) << loop + " " + mnt + " ext4 rw 0 0\n";
        m.mtab_path = mtab.c_str();
        kp_mount_config(&m);
        wtdriver_track(loop.c_str(), kDriverUuid);
        // An earlier session started tracking and left the driver's stamp.
        volume = WTFSVolume::open(mnt.c_str());
        volume->BeginBackupSession(STAMP, SESSION_FS_PARSE | SESSION_TRACKING);
        volume->CommitBackupSession();
        ASSERT_EQ(volume->getLastBackupTime(), uint64_t(STAMP));
    }
    void TearDown() override
    {
        volume.reset();
        set_blocksave_host({});
        kp_mount_config(nullptr);
        writetracker_driver_config(nullptr);
        if (!loop.empty()) run("losetup -d " + loop);
    }
};

// The previous backup as the server keeps it: block-based, of this volume, on target volume 1.
ss_t *previous_backup(const std::string &name, const std::string &guid)
{
    ss_t *s = mmdbtest::mkss(41, "client-a", name.c_str(), STAMP);
    for (auto kv :
         std::vector<std::pair<const char *, std::string>>{{"*backup start time", std::to_string(STAMP)},
                                                           {"*BlockBasedBackup", "Yes"},
                                                           {"*VOLUME_GUID", guid},
                                                           {"*BBB_LEVEL", "0"},
                                                           {"*BBB_VHDX_BAT_OFFSET", "3145728"},
                                                           {"*BBB_VHDX_BAT_LENGTH", "4096"},
                                                           {"*BBB_START_VOLUME_OFFSET", "2097152"}})
        attrlist_set(&s->ss_al, kv.first, kv.second.c_str());
    s->ss_clones.ss_clones_len = 1;
    s->ss_clones.ss_clones_val = (ssclone_t *)calloc(1, sizeof(ssclone_t));
    ssclone_t &c = s->ss_clones.ss_clones_val[0];
    c.ssc_cloneid = 1700000800;
    c.ssc_frag.ssc_frag_len = 1;
    c.ssc_frag.ssc_frag_val = (ssfrag_t *)calloc(1, sizeof(ssfrag_t));
    c.ssc_frag.ssc_frag_val[0].ssf_volid = mmdbtest::vid(1);
    return s;
}

} // namespace

TEST_F(BlockLevelServer, AnIncrementalNeedsALinkablePreviousBackup)
{
    struct {
        const char *name;
        std::function<void(blocksavedata &, ss_t &, vol_t &)> change;
        const char *level; // the level decided, or null when the decision throws
        int virtualFull;   // with an incremental
        long thrown;       // the message thrown
    } cases[] = {
        {"the previous backup on the same target volume", [](blocksavedata &, ss_t &, vol_t &) {}, "incr", 0,
         0},
        {"an appliance target in the same place",
         [](blocksavedata &, ss_t &, vol_t &v) {
             v.v_volid = mmdbtest::vid(2);
             v.v_mtype = strdup("Dovrel");
         },
         "incr", 1, 0},
        {"an appliance target past the threshold",
         [](blocksavedata &, ss_t &s, vol_t &v) {
             v.v_mtype = strdup("dovrel");
             attrlist_set(&s.ss_al, "*BBB_LEVEL", "100");
         },
         "incr", 1, 0},
        {"a full asked for",
         [](blocksavedata &r, ss_t &, vol_t &) { r.levelName = "full", r.levelNumber = 0; }, "full", 0, 0},
        {"tracking ignored", [](blocksavedata &r, ss_t &, vol_t &) { r.ignoreTracking = 1; }, "full", 0, 0},
        {"no previous time", [](blocksavedata &r, ss_t &, vol_t &) { r.providedTime = 0; }, "full", 0, 0},
        {"a previous backup marked \"yes\"",
         [](blocksavedata &, ss_t &s, vol_t &) { attrlist_set(&s.ss_al, "*BlockBasedBackup", "yes"); },
         "full", 0, 0},
        {"another volume's backup",
         [](blocksavedata &, ss_t &s, vol_t &) { attrlist_set(&s.ss_al, "*VOLUME_GUID", "{other}"); }, "full",
         0, 0},
        {"no earlier level",
         [](blocksavedata &, ss_t &s, vol_t &) { attrlist_set(&s.ss_al, "*BBB_LEVEL", nullptr); }, "full", 0,
         0},
        {"an earlier level that is no number",
         [](blocksavedata &, ss_t &s, vol_t &) { attrlist_set(&s.ss_al, "*BBB_LEVEL", "1x"); }, "full", 0, 0},
        {"the threshold reached",
         [](blocksavedata &, ss_t &s, vol_t &) { attrlist_set(&s.ss_al, "*BBB_LEVEL", "38"); }, "full", 0, 0},
        {"no image table offset",
         [](blocksavedata &, ss_t &s, vol_t &) { attrlist_set(&s.ss_al, "*BBB_VHDX_BAT_OFFSET", nullptr); },
         "full", 0, 0},
        {"the driver stamped another backup",
         [](blocksavedata &r, ss_t &s, vol_t &) {
             r.providedTime = STAMP - 60;
             s.ss_time = STAMP - 60;
             attrlist_set(&s.ss_al, "*backup start time", std::to_string(STAMP - 60).c_str());
         },
         "full", 0, 0},
        {"a clone on another target volume",
         [](blocksavedata &, ss_t &, vol_t &v) { v.v_volid = mmdbtest::vid(2); }, "full", 0, 0},
        {"no previous volume identifier",
         [](blocksavedata &, ss_t &s, vol_t &) { attrlist_set(&s.ss_al, "*VOLUME_GUID", nullptr); }, nullptr,
         0, 188846},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kptest::name_v6_loopback();
        mmdbtest::standin server;
        ASSERT_TRUE(server.connect());
        server.vol.push_back(mmdbtest::mkvol(1, "pool1.001", "zq1/su1"));
        ss_t *prev = previous_backup(mnt, volume->getVolumeId());
        server.ss.push_back(prev);
        vol_t current = {};
        current.v_volid = mmdbtest::vid(1);
        current.v_name = strdup("pool1.001");
        current.v_location = strdup("zq1/su1");
        blocksavedata r;
        r.name = mnt;
        r.clientName = r.clientAddress = "client-a";
        r.levelName = "incr";
        r.levelNumber = 10;
        r.providedTime = STAMP;
        r.volume = std::move(volume);
        c.change(r, *prev, current);
        long thrown = 0;
        try {
            decide_against_media_database(&r, &current);
        } catch (const errfailure &x) {
            thrown = long(x.info()->stx.msgnum);
        }
        volume = std::move(r.volume);
        free(current.v_name);
        free(current.v_location);
        free(current.v_mtype);
        if (c.level == nullptr) {
            EXPECT_EQ(thrown, c.thrown);
            continue;
        }
        ASSERT_EQ(thrown, 0);
        EXPECT_EQ(r.levelName, c.level);
        EXPECT_EQ(r.levelNumber, std::string(c.level) == "incr" ? 10 : 0);
        EXPECT_EQ(r.virtualFull, c.virtualFull);
        // An incremental keeps the previous backup it links to; a full keeps none.
        ASSERT_EQ(r.previousBackup != nullptr, std::string(c.level) == "incr");
        if (r.previousBackup != nullptr) {
            EXPECT_EQ(r.previousBackup->ss->ss_time, STAMP);
            EXPECT_EQ(r.earlierLevel, atoi(attrlist_getvalue(prev->ss_al, "*BBB_LEVEL")));
        }
    }
}
