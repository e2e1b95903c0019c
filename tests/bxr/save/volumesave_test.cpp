// A volume child of a block-based save point saves its volume block by block:
// an ext4 volume (mkfs on an image file behind a loop device) tracked by the
// in-memory write-tracking driver, the block capture installed, and the save
// run server-independently on the appliance stand-in through run_save_session
// with several streams and the volume-emitter option. The image on the
// appliance converts back (qemu-img) to the volume's disk, byte for byte; the
// totals, the summary, the catalogues and the volume's per-path state are the
// image's.
#include "agent/backup/bbcapture/BlockSave.h"
#include "agent/backup/bbcapture/BlockSaveVars.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/main/ErrorAlert.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/glrom.h"
#include "bxr/save/blocksave.h"
#include "bxr/save/savesessrun.h"
#include "liblocal/kp_mount.h"
#include "platform/wtdriver/wtdriver.h"
#include "tests/agent/backup/bbcapture/blockvolume_fixture.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using blockvol::run;
using blockvol::VOLUME;

struct VolumeChildBlockSave : blockvol::Fixture {
    void SetUp() override
    {
        const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        memcpy(driverUuid, uuid, sizeof uuid);
        ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
        if (IsSkipped() || HasFatalFailure()) return;
        fwdb_set_local_catalog_path(dir.file("fwdb.rec"));
    }
    // The image file of the save set of when on the appliance.
    std::string image_of(int64_t when)
    {
        std::string found;
        run("find " + dir.path() + "/zq1 -path '*/.zqpstub' -prune -o -name '" + std::to_string(when) +
                ".ss' -type f -print | head -1",
            &found);
        found.erase(found.find_last_not_of("\n") + 1);
        return found;
    }
};

// One volume child's session of the volume, as the save point's parent starts it.
struct VolumeChildRun {
    save_flags flags;
    asm_sv sv;
    asm_save_ctx ctx{};
    glr_om_state om;
    save_walk_ctx walk{};
    savelist_node *list = nullptr;
    saveset_state state{};
    std::string out;
    int result = -1;

    VolumeChildRun(const std::string &mnt, attrlist attrs)
    {
        save_flags_init(&flags);
        flags.client = const_cast<char *>("client-a");
        flags.server_independent = 1;
        flags.max_streams = 2;
        flags.vss_emitter = 1;
        flags.level = 0;
        flags.level_name = const_cast<char *>("full");
        asm_sv_init(&sv);
        sv.ctx = &ctx;
        glr_om_init(&om);
        sv.sv_glr_om = &om;
        walk.sv = &sv;
        walk.block_based = 1;
        save_t *st = get_save_t_varp();
        st->svp = &sv;
        st->flags = &flags;
        st->walk_complete = 1;
        EXPECT_EQ(save_list_add(&list, mnt.c_str(), 0, 0), nullptr);
        char *argv[] = {const_cast<char *>("kelsave"), const_cast<char *>(mnt.c_str()), nullptr};
        Savepath_states = make_savepath_states(1, 2, argv);
        state.attrs = attrlist_dup(attrs);
        attrlist_set(&state.attrs, "TASK_ID", "task-1");
        attrlist_set(&state.attrs, "JOB_ID", "job-1");
        attrlist_set(&state.attrs, "BXR_DFA_SI_DEVICE_PATH", "su1/dev");
        attrlist_set(&state.attrs, "BXR_DFA_SI_ZQ_HOST", "zq1");
        attrlist_set(&state.attrs, "BXR_DFA_SI_ZQ_USER", "backup");
        attrlist_set(&state.attrs, "Server independent track files for tamrik", "Yes");
    }
    void go()
    {
        session_files = session_kbytes = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        result = run_save_session("client-a", &state, list, 1, &walk, &flags);
        out = testing::internal::GetCapturedStdout();
        out += testing::internal::GetCapturedStderr();
    }
    ~VolumeChildRun()
    {
        free_savepath_states(Savepath_states);
        Savepath_states = nullptr;
        free_save_list(list);
        free(state.name);
        attrlist_free(state.attrs);
        save_t *st = get_save_t_varp();
        st->savelist = nullptr;
        st->svp = nullptr;
        st->flags = nullptr;
    }
};

} // namespace

TEST_F(VolumeChildBlockSave, TheVolumeIsSavedBlockByBlockAndItsImageIsTheVolume)
{
    VolumeChildRun c(mnt, attrs);
    c.go();
    const std::string &out = c.out;
    saveset_state &state = c.state;
    EXPECT_EQ(c.result, 0) << out;
    EXPECT_NE(out.find("The emit backup '" + mnt + "' succeeded."), std::string::npos) << out;
    EXPECT_NE(out.find("Performing a block based backup for '" + mnt + "' on the client 'client-a'."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("A file system backup will be performed"), std::string::npos) << out;
    EXPECT_NE(out.find("Successfully inserted the backup record in the meta_rec file."), std::string::npos)
        << out;
    EXPECT_NE(out.find("Successfully inserted the backup record in the record database."), std::string::npos)
        << out;
    EXPECT_STREQ(attrlist_getvalue(state.attrs, "SS_NAME_VAR"), mnt.c_str());

    // the image on the appliance is the volume's disk
    std::string image = image_of(state.savetime);
    ASSERT_FALSE(image.empty()) << out;
    std::string info;
    EXPECT_EQ(run("qemu-img check -f vhdx " + image, &info), 0) << info;
    const std::string raw = dir.file("image.raw");
    ASSERT_EQ(run("qemu-img convert -f vhdx -O raw " + image + " " + raw), 0);
    // the volume's partition starts 2 MiB into the disk
    EXPECT_EQ(run("cmp -n " + std::to_string(VOLUME) + " -i 2097152:0 " + raw + " " + loop), 0);
    EXPECT_EQ(run("cmp -n " + std::to_string(VOLUME) + " -i 2097152:0 " + raw + " " + img), 0);

    // the totals are the image's: its size without the stream's end word, and one file
    struct stat sb;
    ASSERT_EQ(stat(image.c_str(), &sb), 0);
    EXPECT_EQ(session_files, 1u) << out;
    EXPECT_EQ(session_kbytes, (uint64_t(sb.st_size) - 4 + 1023) / 1024) << out;
    EXPECT_NE(out.find(" 1 file\n"), std::string::npos) << out;
    ASSERT_NE(Savepath_states, nullptr);
    EXPECT_EQ(Savepath_states->status, 1);
    EXPECT_EQ(Savepath_states->savetime, state.savetime);
    EXPECT_EQ(Savepath_states->size, session_kbytes * 1024);
    EXPECT_EQ(Savepath_states->incremental, 0);
    ASSERT_NE(Savepath_states->task_id, nullptr);
    EXPECT_STREQ(Savepath_states->task_id, "task-1");
    ASSERT_NE(Savepath_states->natural_id, nullptr);

    // both catalogues hold it
    index_handle *h = session(0);
    ASSERT_NE(h, nullptr);
    int64_t when = state.savetime;
    ss_lst *l = zq_fetchss_times(h->clnt, "client-a", 1, &when);
    index_end(h, 1);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->ss, nullptr);
    zq_free_ss_list(l);
    std::vector<uint64_t> ids;
    std::string error;
    ASSERT_TRUE(fwdb_backups_of(mnt, "su1/dev", "BBB", ids, error)) << error;
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], (uint64_t)state.savetime);
}

// Checkpoint restart on the client rules out a block-based save: the volume fails before anything is
// written, with zero totals, no image and no catalogue row, and its path stays pending.
TEST_F(VolumeChildBlockSave, CheckpointModeFailsTheVolumeBeforeAnythingIsSaved)
{
    VolumeChildRun c(mnt, attrs);
    c.walk.checkpoint_mode = 1;
    c.go();
    EXPECT_EQ(c.result, 5) << c.out;
    EXPECT_NE(c.out.find("The Checkpoint Enabled attribute is enabled for client 'client-a'. Block based "
                         "backups are not possible when this attribute is enabled."),
              std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("The emit backup '" + mnt + "' failed."), std::string::npos) << c.out;
    EXPECT_EQ(session_files, 0u);
    EXPECT_EQ(session_kbytes, 0u);
    EXPECT_TRUE(image_of(c.state.savetime).empty());
    ASSERT_NE(Savepath_states, nullptr);
    EXPECT_EQ(Savepath_states->status, 0);
    ASSERT_NE(Savepath_states->task_id, nullptr);
    EXPECT_STREQ(Savepath_states->task_id, "task-1");
    std::vector<uint64_t> ids;
    std::string error;
    EXPECT_TRUE(fwdb_backups_of(mnt, "su1/dev", "BBB", ids, error)) << error;
    EXPECT_TRUE(ids.empty());
}
