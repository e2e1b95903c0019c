// The block save of an ext4 volume (mkfs on an image file behind a loop
// device, the in-memory write-tracking driver) through the save command's
// entry points, in server-independent sessions on the appliance stand-in:
// a full whose image qemu-img checks clean and converts back to the GPT disk
// of the volume, then files changed on the volume and an incremental whose
// level comes from the appliance-kept catalogue and whose image, read back
// through the project's own VHDX reader, is the changed volume; the volume
// restored from it passes e2fsck and holds the changed files. Then the
// refusals of the level decision, each a full with its message, and a full
// asked for as several streams, which a server-independent session writes as one.
#include "agent/backup/bbcapture/BlockLevel.h"
#include "agent/backup/bbcapture/BlockSave.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/glrom.h"
#include "bxr/save/blocksave.h"
#include "bxr/save/savesessrun.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_numtext.h"
#include "platform/wtdriver/wtdriver.h"
#include "tests/agent/backup/bbcapture/blockvolume_fixture.h"
#include "tests/support/errcaught.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/bxr/lib/support/storedfiles.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint64_t MiB = 1024 * 1024;
using blockvol::run;
using blockvol::VOLUME;

std::vector<char> read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string value(attrlist l, const char *name)
{
    const char *v = attrlist_getvalue(l, name);
    return v != nullptr ? v : "<none>";
}

struct BlockSaveRun : blockvol::Fixture {

    // One save session of the volume at level (full or incr) and save time when; the save's result.
    errinfo *save(const char *level, int64_t when, const std::string &checksumTool = "", int emitters = 0)
    {
        errinfo *e = bxr_init("backup.example");
        if (e != nullptr) return e;
        int64_t savetime = when;
        uint64_t esize = VOLUME;
        uint32_t isdirect = 0;
        int number = strcmp(level, "incr") == 0 ? 10 : 0;
        e = bxr_start("client-a", mnt.c_str(), 1, CTX_SAVE, 0, 0, &savetime, &esize, uint32_t(number), attrs,
                      0, 0, &isdirect);
        if (e != nullptr) return e;
        EXPECT_EQ(savetime, when);
        save_flags flags;
        save_flags_init(&flags);
        flags.client = const_cast<char *>("client-a");
        flags.level_name = const_cast<char *>(level);
        flags.level = number;
        flags.emittercnt = emitters;
        if (checksumTool.empty()) {
            e = init_blocksave_vars(&flags, nullptr, mnt.c_str(), 0, 0, 0);
        } else {
            // The backup program prepares with its own arguments and checksum tool.
            blocksave_options o;
            o.clientName = "client-a";
            o.levelName = level;
            o.levelNumber = number;
            o.checksumProgram = checksumTool;
            o.arguments = {"-a", "DFA_SI_ZQ_PASSWORD=s3cret", "-l", level, mnt};
            e = bbcapture::prepare_block_save(o, mnt.c_str(), 0);
        }
        if (e == nullptr) e = BlockSave(mnt.c_str(), attrs, savetime);
        ctxstatus_v2 st;
        errinfo *end = bxr_end(&st);
        if (e == nullptr) return end;
        err_free(end);
        return e;
    }

    // The save set of when as the appliance-kept catalogue holds it (caller frees).
    ss_lst *catalogued(int64_t when)
    {
        index_handle *h = session(0);
        if (h == nullptr) return nullptr;
        ss_lst *l = zq_fetchss_times(h->clnt, "client-a", 1, &when);
        index_end(h, 1);
        return l;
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

    // Tells the driver of every 4 KiB block in which the device differs from before.
    void record_changes(const std::vector<char> &before)
    {
        std::vector<char> after = read_all(loop);
        ASSERT_EQ(after.size(), before.size());
        for (size_t at = 0; at < after.size(); at += 4096)
            if (memcmp(&after[at], &before[at], 4096) != 0)
                wtdriver_add_change(loop.c_str(), at / 512, 4096 / 512);
    }

    // The image's virtual disk read through the project's VHDX reader into raw.
    void read_image(const std::string &vhdx, const std::string &raw)
    {
        std::wstring path(vhdx.begin(), vhdx.end());
        VdfHandle *h = OpenVdfFile(path.c_str(), true, nullptr);
        ASSERT_NE(h, nullptr) << vhdx;
        MergeGeometry g;
        g.virtualDiskSize = h->virtualDiskSize;
        g.blockSize = h->blockSize;
        g.chunkRatio = h->chunkRatio;
        g.logicalSectorSize = h->logicalSectorSize;
        {
            VhdxMergeStream merged({&h->bat}, {h->stream}, {h}, g, 1, 0);
            std::ofstream out(raw, std::ios::binary);
            std::vector<uint8_t> buffer(MiB);
            int64_t at = 0;
            while (at < merged.GetLength()) {
                merged.SetPosition(at);
                int32_t n =
                    merged.Read(buffer.data(), 0, int32_t(std::min<int64_t>(MiB, merged.GetLength() - at)));
                ASSERT_GT(n, 0) << "at " << at;
                out.write((const char *)buffer.data(), n);
                at += n;
            }
        }
        CloseVdf(h);
    }

    // qemu-img finds the image clean; its raw form is a GPT disk (sgdisk -v) around the volume bytes of
    // device.
    void expect_disk_of(const std::string &stored, const std::string &device)
    {
        // The image as the appliance reads it, in a plain file for the tools: ranges an
        // incremental copied may lie in the earlier image.
        const std::string vhdx = kptest::stored_copy(stored, stored + ".plain");
        std::string out;
        EXPECT_EQ(run("qemu-img check -f vhdx " + vhdx, &out), 0) << out;
        out.clear();
        EXPECT_EQ(run("qemu-img info --output=json " + vhdx, &out), 0) << out;
        EXPECT_NE(out.find("\"format\": \"vhdx\""), std::string::npos) << out;
        std::string raw = stored + ".raw";
        ASSERT_EQ(run("qemu-img convert -f vhdx -O raw " + vhdx + " " + raw), 0);
        EXPECT_EQ(run("cmp -n " + std::to_string(VOLUME) + " -i 2097152:0 " + raw + " " + device), 0);
        out.clear();
        EXPECT_EQ(run("sgdisk -v " + raw, &out), 0) << out;
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
        // The project's reader sees the same disk as qemu-img.
        std::string mine = stored + ".mine";
        ASSERT_NO_FATAL_FAILURE(read_image(vhdx, mine));
        EXPECT_EQ(run("cmp " + raw + " " + mine), 0);
    }
};

} // namespace

TEST_F(BlockSaveRun, AFullThenAnIncrementalRestoreTheChangedVolume)
{
    const int64_t first = 1700000123, second = 1700000456;
    errinfo *e = save("full", first);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(is_block_incremental(mnt.c_str()), 0);
    std::string full = image_of(first);
    ASSERT_FALSE(full.empty()) << zqfix::sh("find " + dir.path() + "/zq1 -type f");
    ASSERT_NO_FATAL_FAILURE(expect_disk_of(full, loop));
    uint64_t kb = 0;
    ASSERT_EQ(get_block_image_kbytes(mnt.c_str(), &kb), nullptr);
    struct stat st;
    ASSERT_EQ(stat(full.c_str(), &st), 0);
    // The image, then the save stream's 4-byte end word.
    int64_t size = get_block_image_size(mnt.c_str());
    EXPECT_EQ(size + 4, int64_t(st.st_size));
    // The session's direct-file save size is the image's, and marked valid.
    EXPECT_EQ(get_bxr_t_varp()->dfa_save_size_valid, 1u);
    EXPECT_EQ(int64_t(get_bxr_t_varp()->dfa_save_size), size);
    EXPECT_EQ(kb, (uint64_t(size) + 1023) / 1024);
    std::vector<char> bytes = read_all(full);
    EXPECT_EQ(std::string(bytes.end() - 4, bytes.end()), std::string(4, '\0'));
    ss_lst *l = catalogued(first);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->ss, nullptr);
    EXPECT_EQ(value(l->ss->ss_al, "*BBB_LEVEL"), "0");
    EXPECT_NE(value(l->ss->ss_al, "*VOLUME_GUID"), "<none>");
    EXPECT_NE(value(l->ss->ss_al, "*BBB_VHDX_BAT_OFFSET"), "<none>");
    EXPECT_EQ(value(l->ss->ss_al, "*BBB_FS_TYPE"), "ext4");
    zq_free_ss_list(l);
    free_blocksave_vars();

    // Files change on the volume; the driver sees the blocks written.
    std::vector<char> before = read_all(loop);
    std::string changed = dir.file("changed");
    ASSERT_EQ(run("cp -a " + tree + " " + changed + " && seq 5 30000 > " + changed +
                  "/sub/numbers && head -c 300000 "
                  "/dev/urandom > " +
                  changed + "/new && debugfs -w -R 'rm /sub/numbers' " + loop + " && debugfs -w -R 'write " +
                  changed + "/sub/numbers /sub/numbers' " + loop + " && debugfs -w -R 'write " + changed +
                  "/new /new' " + loop + " && sync"),
              0);
    ASSERT_NO_FATAL_FAILURE(record_changes(before));

    e = save("incr", second);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(is_block_incremental(mnt.c_str()), 1);
    l = catalogued(second);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->ss, nullptr);
    // Linked to the full the catalogue holds, and kept as a synthetic full on the appliance.
    EXPECT_EQ(value(l->ss->ss_al, "*anchor save set time"), std::to_string(first));
    EXPECT_EQ(value(l->ss->ss_al, "*BlockBased Virtual Full"), "Yes");
    EXPECT_EQ(value(l->ss->ss_al, "auth level"), "incr");
    zq_free_ss_list(l);
    std::string incr = image_of(second);
    ASSERT_FALSE(incr.empty());
    ASSERT_NO_FATAL_FAILURE(expect_disk_of(incr, loop));
    EXPECT_EQ(run("cmp " + full + ".raw " + incr + ".raw"), 1) << "the incremental holds the change";

    // The volume restored from the incremental's image is sound and holds the changed files.
    std::string restored = dir.file("restored.img"), out = dir.file("out");
    ASSERT_EQ(run("dd if=" + incr + ".mine of=" + restored + " bs=1M skip=2 count=24 status=none"), 0);
    std::string fsck;
    EXPECT_EQ(run("e2fsck -fn " + restored, &fsck), 0) << fsck;
    ASSERT_EQ(run("mkdir " + out + " && debugfs -R 'rdump / " + out + "' " + restored), 0);
    std::string diff;
    EXPECT_EQ(run("diff -r -x lost+found " + out + " " + changed, &diff), 0) << diff;
}

// A full asked for as several parallel streams: in a server-independent
// session, the mode the agent runs in, the block save does not split it into
// plexes (their sessions and the synthesis want the media daemon), so the
// save set is the one image of the volume, which reads back as the volume.
TEST_F(BlockSaveRun, AFullAskedForSeveralStreamsIsOneImageInAServerIndependentSession)
{
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    mkdir(dir.file("tmp").c_str(), 0700);
    attrlist_set_mbs_enabled(&attrs);
    const int64_t when = 1700000789;
    errinfo *e = save("full", when, "", 4);
    unsetenv("BXR_DIR_PATH");
    ASSERT_EQ(e, nullptr) << e->text;
    std::string image = image_of(when);
    ASSERT_FALSE(image.empty());
    ASSERT_NO_FATAL_FAILURE(expect_disk_of(image, loop));
    std::string plexes;
    run("find " + dir.path() + " -name 'plex_*'", &plexes);
    EXPECT_EQ(plexes, "") << "no plex files were made";
    ss_lst *l = catalogued(when);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->ss, nullptr);
    EXPECT_EQ(value(l->ss->ss_al, "*BBB_MBS_PLEX_COUNT"), "<none>");
    EXPECT_NE(value(l->ss->ss_al, "*BBB_VHDX_BAT_OFFSET"), "<none>");
    EXPECT_EQ(value(l->ss->ss_al, "*BBB_LEVEL"), "0");
    zq_free_ss_list(l);
}

// Every refusal of an incremental is a full with the image of the whole
// volume; a data-target node that is down fails the save instead.
TEST_F(BlockSaveRun, AnIncrementalThatCannotBeLinkedIsAFull)
{
    struct {
        const char *name;
        std::function<void(int64_t previous)> change, undo;
        bool fails;
    } cases[] = {
        {"tracking switched off", [](int64_t) { setenv("BXR_BBB_NO_WRITETRACKING", "1", 1); },
         [](int64_t) { unsetenv("BXR_BBB_NO_WRITETRACKING"); }, false},
        {"another file system on the device",
         [this](int64_t) { ASSERT_EQ(run("tune2fs -U random " + loop), 0); }, [](int64_t) {}, false},
        {"the previous image gone",
         [this](int64_t previous) { ASSERT_EQ(unlink(image_of(previous).c_str()), 0); }, [](int64_t) {},
         false},
        {"another data-size segmentation", [](int64_t) { get_bxr_t_varp()->ds_segmentation = 2; },
         [](int64_t) { get_bxr_t_varp()->ds_segmentation = 0; }, false},
        {"the data-target node down", [](int64_t) { zqfix::faults("zqp_get_file_segment_type=5913"); },
         [](int64_t) { zqfix::faults(""); }, true},
    };
    int64_t when = 1700100000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        alerts.clear();
        int64_t previous = when;
        errinfo *e = save("full", previous);
        ASSERT_EQ(e, nullptr) << e->text;
        free_blocksave_vars();
        c.change(previous);
        when += 1000;
        e = save("incr", when);
        c.undo(previous);
        if (c.fails) {
            ASSERT_NE(e, nullptr);
            EXPECT_NE(std::string(e->text).find("Data target node is unavailable for backup"),
                      std::string::npos)
                << e->text;
            EXPECT_STREQ(alerts[mnt].errorCode, "ABF0005");
            err_free(e);
        } else {
            ASSERT_EQ(e, nullptr) << e->text;
            blocksavedata *r = find_blocksavevars(mnt.c_str());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->levelName, "full");
            EXPECT_EQ(r->levelNumber, 0);
            EXPECT_EQ(is_block_incremental(mnt.c_str()), 0);
            ss_lst *l = catalogued(when);
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(value(l->ss->ss_al, "auth level"), "full");
            EXPECT_EQ(value(l->ss->ss_al, "*BlockBased Virtual Full"), "<none>");
            zq_free_ss_list(l);
            ASSERT_NO_FATAL_FAILURE(expect_disk_of(image_of(when), loop));
        }
        free_blocksave_vars();
        when += 1000;
    }
}

TEST(BlockSaveParts, SessionTypeFollowsTheSwitchesAndTheLevel)
{
    struct {
        int noShadow, noParser, ignore, level, type;
    } cases[] = {{0, 0, 0, 0, 11}, {0, 0, 0, 10, 7}, {1, 0, 0, 10, 6}, {0, 1, 0, 0, 9},
                 {0, 0, 1, 10, 3}, {1, 1, 0, 0, 8},  {1, 1, 1, 10, 0}};
    for (const auto &c : cases) {
        blocksavedata r;
        r.noShadow = c.noShadow;
        r.noFsParser = c.noParser;
        r.ignoreTracking = c.ignore;
        r.levelNumber = c.level;
        EXPECT_EQ(block_session_type(r), c.type) << c.noShadow << c.noParser << c.ignore << " " << c.level;
    }
}

TEST(BlockSaveParts, TheImagePathBucketsAreTheIdentifiersHash)
{
    for (const char *id : {"1700000123", "4294967296", "7"}) {
        int first = -1, second = -1;
        block_image_buckets(id, &first, &second);
        uint32_t h = hashstr(id, 0);
        EXPECT_EQ(first, int(h % 100)) << id;
        EXPECT_EQ(second, int(h / 100 % 100)) << id;
    }
    ss_t previous = {};
    char path[BLOCK_SAVE_PATH_SIZE];
    errinfo *e = kptest::caught([&] { get_previous_backup_path(&previous, path); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 188795);
    EXPECT_EQ(e->code, 15001);
    err_free(e);
    attrlist_set(&previous.ss_al, "*SAVESET_ZQ_PATH", "su1/dev/12/34/1700000123");
    ASSERT_NO_THROW(get_previous_backup_path(&previous, path));
    EXPECT_STREQ(path, "su1/dev/12/34/1700000123");
    // A path that does not fit is refused whole: a cut one would name another image.
    for (size_t length : {BLOCK_SAVE_PATH_SIZE - 1, BLOCK_SAVE_PATH_SIZE}) {
        attrlist_set(&previous.ss_al, "*SAVESET_ZQ_PATH", std::string(length, 'p').c_str());
        e = kptest::caught([&] { get_previous_backup_path(&previous, path); });
        EXPECT_EQ(e != nullptr, length == BLOCK_SAVE_PATH_SIZE) << length;
        EXPECT_EQ(strlen(path), length == BLOCK_SAVE_PATH_SIZE ? 0 : length);
        if (e != nullptr) {
            EXPECT_NE(std::string(e->text).find("is too long"), std::string::npos) << e->text;
            err_free(e);
        }
    }
    attrlist_free(previous.ss_al);
}

// With backup validation the checksum tool reads the snapshot right after it
// was taken; a failing tool fails the save and no image is kept as good.
TEST_F(BlockSaveRun, TheChecksumToolReadsTheSnapshot)
{
    std::string tool = dir.file("checksum"), argv = dir.file("argv"), status = dir.file("status");
    std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << argv << "'\ns=$(cat '" << status
                        << "' 2>/dev/null || echo 0)\nexit $s\n";
    chmod(tool.c_str(), 0755);
    errinfo *e = save("full", 1700200000, tool);
    ASSERT_EQ(e, nullptr) << e->text;
    std::vector<char> args = read_all(argv);
    std::string got(args.begin(), args.end());
    EXPECT_EQ(got, "-a\nDFA_SI_SNAPVOL=" + loop +
                       "\n-a\nDFA_SI_TECHNOLOGY=BBB\n-a\nDFA_SI_OPERATION=generate\n-S\n" +
                       "1700200000\n-c\nclient-a\n" + mnt + "\n");
    EXPECT_EQ(got.find("s3cret"), std::string::npos);
    free_blocksave_vars();

    std::ofstream(status) << "3\n";
    e = save("full", 1700200500, tool);
    ASSERT_NE(e, nullptr);
    err_free(e);
    blocksavedata *r = find_blocksavevars(mnt.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->imageSize, 0u) << "no image was written";
    EXPECT_EQ(get_bxr_t_varp()->dfa_save_size_valid, 0u) << "a failed save marks no size valid";
}

// The save session of a block-based save set takes the block road without a
// server: the volume's image on the appliance is its GPT disk, the session's
// totals are the image's size and one file, and the catalogue kept on the
// appliance and the agent's record database both hold the backup.
TEST_F(BlockSaveRun, TheSaveSessionSavesAVolumeBlockByBlock)
{
    fwdb_set_local_catalog_path(dir.file("fwdb.rec"));
    save_flags flags;
    save_flags_init(&flags);
    flags.client = const_cast<char *>("client-a");
    flags.server_independent = 1;
    flags.max_streams = 1;
    flags.level = 0;
    flags.level_name = const_cast<char *>("full");
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    sv.ctx = &ctx;
    glr_om_state om;
    glr_om_init(&om);
    sv.sv_glr_om = &om;
    save_walk_ctx walk{};
    walk.sv = &sv;
    walk.block_based = 1;
    save_t *st = get_save_t_varp();
    st->svp = &sv;
    st->flags = &flags;
    st->walk_complete = 1;
    savelist_node *list = nullptr;
    ASSERT_EQ(save_list_add(&list, mnt.c_str(), 0, 0), nullptr);
    saveset_state state{};
    state.attrs = attrlist_dup(attrs);
    attrlist_set(&state.attrs, "TASK_ID", "task-1");
    attrlist_set(&state.attrs, "JOB_ID", "job-1");
    attrlist_set(&state.attrs, "BXR_DFA_SI_DEVICE_PATH", "su1/dev");
    attrlist_set(&state.attrs, "BXR_DFA_SI_ZQ_HOST", "zq1");
    attrlist_set(&state.attrs, "BXR_DFA_SI_ZQ_USER", "backup");
    attrlist_set(&state.attrs, "Server independent track files for tamrik", "Yes");
    session_files = session_kbytes = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = run_save_session("client-a", &state, list, 1, &walk, &flags);
    std::string out = testing::internal::GetCapturedStdout();
    out += testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << out;
    EXPECT_NE(out.find("Performing a block based backup for '" + mnt + "'"), std::string::npos) << out;
    EXPECT_EQ(out.find("A file system backup will be performed"), std::string::npos) << out;
    EXPECT_EQ(value(state.attrs, "*BlockBasedBackup"), "Yes");
    EXPECT_EQ(session_files, 1u);

    std::string image = image_of(state.savetime);
    ASSERT_FALSE(image.empty()) << out;
    struct stat sb;
    ASSERT_EQ(stat(image.c_str(), &sb), 0);
    EXPECT_EQ(session_kbytes, (uint64_t(sb.st_size) - 4 + 1023) / 1024) << "the image without its end word";
    ASSERT_NO_FATAL_FAILURE(expect_disk_of(image, loop));
    ss_lst *l = catalogued(state.savetime);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->ss, nullptr);
    EXPECT_EQ(value(l->ss->ss_al, "*BBB_LEVEL"), "0");
    zq_free_ss_list(l);
    std::string rows;
    EXPECT_EQ(run("sqlite3 " + dir.file("fwdb.rec") + " 'select count(*) from tbl_backups'", &rows), 0)
        << rows;
    EXPECT_EQ(rows, "1\n");

    free_save_list(list);
    free(state.name);
    attrlist_free(state.attrs);
    st->savelist = nullptr;
    st->svp = nullptr;
    st->flags = nullptr;
}
