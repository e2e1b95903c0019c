// The block image writers over an ext4 image volume made by mkfs, with the
// in-memory driver: the VHDX stream written into the save session is an image
// qemu-img checks clean and converts back to the very GPT disk the builder
// lays around the volume (cmp, sgdisk -v), with its virtual-disk attributes;
// a volume that cannot be opened or a stream that takes nothing fails the
// save; the synthetic full written on the appliance stand-in over that image,
// read only or into a fast copy, reads back as the GPT disk of the changed
// volume; the disk geometry by size and the previous backup's recover
// information.
#include "agent/backup/bbcapture/BlockImageWriters.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/VolumeStream.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "platform/wtdriver/wtdriver.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/agent/backup/bbcapture/blockvolume_fixture.h"
#include "tests/support/errcaught.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The fixture lays a 24 MiB volume on a loop device and registers a save record for it, and the
// tests run the writers against both. write_stream() produces a full image through the session's
// XDR stream and collects its attributes in attrs; the synthetic full later takes the previous
// image's layout from that same list. gpt_disk() builds the expected raw disk independently of the
// VHDX format, and expect_image_of() compares a stored image with it using outside tools. Much of
// the state is global to the process or session, so tests and TearDown put it back.
constexpr uint64_t MiB = 1024 * 1024;
const uint8_t kDriverUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

using blockvol::run;

// Gives a missing attribute a visible text, since a std::string must not be built from a null
// pointer.
std::string value(attrlist l, const char *name)
{
    const char *v = attrlist_getvalue(l, name);
    return v != nullptr ? v : "<none>";
}

struct BlockImageWriters : ::testing::Test {
    kptest::tempdir d;
    // Declared after d because members are initialised in order and these paths are made from it.
    std::string mtab = d.file("mtab"), img = d.file("vol.img"), mnt = d.file("vol.mnt"), loop;
    kp_mount_methods m = {};
    std::map<std::string, ErrorAlert> alerts;
    blocksavedata *record = nullptr;
    attrlist attrs = nullptr;

    void SetUp() override
    {
        setenv("BXR_BBB_NO_SHADOW", "1", 1);
        // The callback hands out addresses inside the map, which stay valid as further entries are
        // added. An entry appears when a name is first asked for, so its presence shows that the
        // save wanted an alert.
        set_blocksave_host({[this](const std::string &n) { return &alerts[n]; }, nullptr});
        get_bxr_t_varp()->si_mode = 1;
        const blockvol::Laid laid =
            blockvol::lay_volume(d.file("tree"), img, mnt, mtab, kDriverUuid, m, loop);
        // A broken setup fails the test, while a machine without loop devices only skips it.
        // TearDown runs in both cases and must cope with a half-made fixture.
        ASSERT_NE(laid, blockvol::Laid::failed);
        if (laid == blockvol::Laid::no_loop_device) GTEST_SKIP() << "no loop device here";
        blocksave_options o;
        o.clientName = "client1";
        o.levelName = "full";
        ASSERT_NO_THROW(init_blocksavevars(o, mnt.c_str(), 0));
        // The record belongs to the global list that init_blocksavevars fills, keyed by the mount
        // path. The pointer is only borrowed and ends with free_all_blocksavevars in TearDown.
        record = find_blocksavevars(mnt.c_str());
        ASSERT_NE(record, nullptr);
        // This path comes back as the image's *VHDX_PATH attribute.
        record->imageRelativePath = "client1/vol.vhdx";
    }
    void TearDown() override
    {
        attrlist_free(attrs);
        free_all_blocksavevars();
        set_blocksave_host({});
        unsetenv("BXR_BBB_NO_SHADOW");
        get_bxr_t_varp()->si_mode = 0;
        kp_mount_config(nullptr);
        writetracker_driver_config(nullptr);
        // The loop device is detached last, and only if one was attached.
        if (!loop.empty()) run("losetup -d " + loop);
    }
    // Runs the stream writer into file through an XDR stream over it opened with flags.
    errinfo *write_stream(const std::string &file, int flags, const char *shadow)
    {
        int fd = open(file.c_str(), flags, 0644);
        EXPECT_GE(fd, 0);
        // The writer takes its output stream from the session state and not from an argument, so
        // the XDR stream is set up in place there.
        XDR &x = get_bxr_t_varp()->bxr_sc.sc_xdrs;
        EXPECT_TRUE(xdrfd_create(&x, fd, XDR_ENCODE));
        // One extent covers the whole volume. The result is null when nothing was thrown;
        // otherwise the caller frees the error.
        errinfo *e = kptest::caught([&] { OutputVHDxBackupStream(shadow, {{0, 24 * MiB}}, &attrs, record); });
        xdr_destroy(&x);
        // The session's stream outlives this call, so nothing pointing at the destroyed stream may
        // stay behind for the next writer.
        memset(&x, 0, sizeof x);
        close(fd);
        return e;
    }
    // The GPT disk the builder lays around the volume file at path, written to raw.
    void gpt_disk(const std::string &path, const std::string &raw)
    {
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        VolumeStream volume(fd, 512, 524288, true, true, false);
        volume.SetLength(int64_t(24 * MiB));
        // The builder reads through sparse, which reads through volume and the descriptor. They
        // must all last until the bytes have been fetched, which is why the file is closed at the
        // end.
        SparseWrapperStream sparse(&volume, 0, {{0, 24 * MiB}});
        int64_t size = block_disk_size(int64_t(24 * MiB));
        GptVolumeBuilder gpt(size, block_disk_geometry(size));
        gpt.SetVolumeStream(&sparse);
        std::unique_ptr<BuiltStream> disk(gpt.Build());
        std::vector<uint8_t> bytes = vhdxtest::image_bytes(*disk);
        std::ofstream(raw, std::ios::binary).write((const char *)bytes.data(), std::streamsize(bytes.size()));
        close(fd);
    }
    // qemu-img finds the image clean and converts it to a disk laid out as want around volume.
    void expect_image_of(const std::string &stored, const std::string &want, const std::string &volume)
    {
        // The image as the appliance reads it, in a plain file for the tools: ranges a
        // synthetic full copied may lie in the earlier image.
        const std::string vhdx = kptest::stored_copy(stored, stored + ".plain");
        std::string out;
        EXPECT_EQ(run("qemu-img check -f vhdx " + vhdx, &out), 0) << out;
        out.clear();
        EXPECT_EQ(run("qemu-img info --output=json " + vhdx, &out), 0) << out;
        EXPECT_NE(out.find("\"format\": \"vhdx\""), std::string::npos) << out;
        // The virtual size is that of the whole disk, with partition tables and rounding, and so
        // more than the 24 MiB of the volume.
        EXPECT_NE(out.find("\"virtual-size\": " + std::to_string(block_disk_size(int64_t(24 * MiB)))),
                  std::string::npos)
            << out;
        std::string back = stored + ".raw";
        ASSERT_EQ(run("qemu-img convert -f vhdx -O raw " + vhdx + " " + back), 0);
        // The disk and partition GUIDs are new in every build: the protective MBR, the
        // partition table and the volume's bytes must agree.
        EXPECT_EQ(run("cmp -n 512 " + want + " " + back), 0);
        // Skips 2097152 bytes of the disk and none of the volume: the partition starts 2 MiB in,
        // the same number the *BBB_START_VOLUME_OFFSET attribute carries.
        EXPECT_EQ(run("cmp -n " + std::to_string(24 * MiB) + " -i 2097152:0 " + back + " " + volume), 0);
        std::string mine, theirs;
        // The first line of the listing names the file, which differs between the two disks, so it
        // is dropped along with the GUID lines.
        EXPECT_EQ(run("sgdisk -p " + back + " | grep -v GUID | tail -n +2", &mine), 0);
        EXPECT_EQ(run("sgdisk -p " + want + " | grep -v GUID | tail -n +2", &theirs), 0);
        EXPECT_EQ(mine, theirs);
        // Two empty listings would be equal as well, so the partition's name must really be there.
        EXPECT_NE(mine.find("primary"), std::string::npos) << mine;
        out.clear();
        EXPECT_EQ(run("sgdisk -v " + back, &out), 0) << out;
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    }
};

} // namespace

TEST(BlockDiskGeometry, HeadsFollowTheDiskSize)
{
    struct {
        int64_t size;
        int32_t heads;
    } cases[] = {{504 * int64_t(MiB), 16},  {508 * int64_t(MiB), 32},   {1008 * int64_t(MiB), 32},
                 {2016 * int64_t(MiB), 64}, {4032 * int64_t(MiB), 128}, {4036 * int64_t(MiB), 255}};
    // The head count doubles where 1024 cylinders would be exceeded. 504 MiB is exactly 1024
    // cylinders of 16 heads, 63 sectors and 512 bytes; 508 MiB moves to 32 heads and 516
    // cylinders, the remainder being dropped. Above 4032 MiB the count is 255 instead of 256.
    for (const auto &c : cases) {
        DiskGeometry g = block_disk_geometry(c.size);
        EXPECT_EQ(g.heads, c.heads) << c.size;
        EXPECT_EQ(g.cylinders, int32_t(c.size / (int64_t(c.heads) * 63 * 512))) << c.size;
        EXPECT_EQ(g.sectorsPerTrack, 63);
        EXPECT_EQ(g.bytesPerSector, 512);
    }
    // The disk is rounded to whole 4 MiB units, and never below what the builder needs for the
    // volume and its tables.
    EXPECT_EQ(block_disk_size(int64_t(24 * MiB)) % int64_t(4 * MiB), 0);
    EXPECT_GE(block_disk_size(int64_t(24 * MiB)), GptVolumeBuilder::GptDiskSize(int64_t(24 * MiB)));
}

TEST_F(BlockImageWriters, TheStreamIsTheGptDiskOfTheVolume)
{
    std::string vhdx = d.file("full.vhdx"), raw = d.file("gpt.raw");
    errinfo *e = write_stream(vhdx, O_WRONLY | O_CREAT | O_TRUNC, loop.c_str());
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NO_FATAL_FAILURE(gpt_disk(img, raw));
    // The writer read the loop device, while the comparison uses the file behind it.
    ASSERT_NO_FATAL_FAILURE(expect_image_of(vhdx, raw, img));
    struct stat st;
    ASSERT_EQ(stat(vhdx.c_str(), &st), 0);
    // The recorded size counts the bytes of the image file, not those of the volume or the virtual
    // disk.
    EXPECT_EQ(record->imageSize, uint64_t(st.st_size));
    EXPECT_EQ(value(attrs, "*VHDX_PATH"), "client1/vol.vhdx");
    EXPECT_EQ(value(attrs, "*BBB_START_VOLUME_OFFSET"), "2097152");
    EXPECT_EQ(value(attrs, "*BBB_BACKUP_VOLUME_LENGTH"), std::to_string(24 * MiB));
    EXPECT_EQ(value(attrs, "*VOLUME_GUID"), record->volume->getVolumeId());
    // These values are checked for presence only; the GUID is new for every image.
    EXPECT_NE(value(attrs, "*VHDX_GUID"), "<none>");
    EXPECT_NE(value(attrs, "*BBB_VHDX_BAT_OFFSET"), "<none>");
    EXPECT_NE(value(attrs, "*BBB_VHDX_BAT_LENGTH"), "<none>");
}

TEST_F(BlockImageWriters, AFailureIsTheSavesResult)
{
    struct {
        const char *name;
        std::string shadow;
        int flags; // of the stream's file
        long msgnum;
        bool alert;
    } cases[] = {
        {"a volume that cannot be opened", d.file("missing"), O_WRONLY | O_CREAT, 117684, true},
        {"a stream that takes nothing", loop, O_RDONLY | O_CREAT, 117686, false},
    };
    // Opening read only with O_CREAT gives a valid descriptor on which writing fails, so the
    // second case gets past the set-up and breaks in the output. Only the volume that cannot be
    // opened also raises an alert.
    for (const auto &c : cases) {
        // Emptied so that the first case's alert is not counted for the second.
        alerts.clear();
        errinfo *e = write_stream(d.file("out.vhdx"), c.flags, c.shadow.c_str());
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->stx.msgnum, c.msgnum) << c.name;
        // The count is tested first, because indexing the map would create the missing entry.
        EXPECT_EQ(alerts.count(mnt) == 1 && std::string(alerts[mnt].errorCode) == "ABF0011", c.alert)
            << c.name;
        err_free(e);
        // A failed save must not leave attributes that describe an image.
        EXPECT_EQ(attrlist_getvalue(attrs, "*VOLUME_GUID"), nullptr) << c.name;
    }
}

namespace
{

// The save session's client-direct save into su/new.vhdx on the stand-in appliance zq1.
void direct_save_session()
{
    bxr_t *t = get_bxr_t_varp();
    // Allocated in the C manner because the session's clean-up releases it. The appliance writer
    // leaves x_public null when it is done, whether it succeeded or not, so a new record is needed
    // for each run.
    auto *r = (dfile_info_t *)calloc(1, sizeof(dfile_info_t));
    r->use_zq = 1;
    r->fd = -1;
    r->pathname = strdup("su/new.vhdx");
    r->zq = (zqinfo *)calloc(1, sizeof(zqinfo));
    r->zq->host = strdup("zq1");
    r->zq->user = strdup("u");
    r->zq->password = strdup("pw");
    r->zq->storage_unit = strdup("su");
    t->dfa = 1;
    // The writer finds the target of a client-direct save through this pointer in the session's
    // XDR stream.
    t->bxr_sc.sc_xdrs.x_public = (char *)r;
}

} // namespace

TEST_F(BlockImageWriters, TheSyntheticFullIsTheGptDiskOfTheChangedVolume)
{
    std::string full = d.file("full.vhdx"), su = d.path() + "/zq1/su/";
    errinfo *e = write_stream(full, O_WRONLY | O_CREAT | O_TRUNC, loop.c_str());
    ASSERT_EQ(e, nullptr) << e->text;
    kptest::standin_root(d.path());
    // The synthetic full works from a copy of the image, and the untouched original serves to
    // prove at the end that prev.vhdx was not modified.
    ASSERT_EQ(run("mkdir -p " + su + " && cp " + full + " " + su + "prev.vhdx"), 0);
    ASSERT_EQ(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr),
              nullptr);
    // Changed: a run inside the first block, one across a block edge, the volume's last sector.
    const std::vector<DiskExtent> changed = {{65536, 4096}, {4 * MiB - 512, MiB}, {24 * MiB - 512, 512}};
    struct {
        const char *name;
        uint32_t fastcopy;
    } cases[] = {{"the previous image only read", 0}, {"into a fast copy", 1}};
    unsigned seed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The offsets are in bytes, which is what seek_bytes tells dd; without it they would count
        // blocks of 512. The second run goes from 4193792 to 5242368 and so crosses the 4 MiB mark
        // at 4194304.
        for (const DiskExtent &x : changed)
            ASSERT_EQ(
                run("openssl rand " + std::to_string(x.length) + " | dd of=" + loop +
                    " bs=512 oflag=seek_bytes conv=notrunc status=none seek=" + std::to_string(x.offset)),
                0);
        // The sync brings what was written through the loop device to the file behind it, which is
        // compared later. The target starts out as an existing empty file in both cases.
        ASSERT_EQ(run("sync && rm -f " + su + "new.vhdx && touch " + su + "new.vhdx"), 0);
        direct_save_session();
        get_bxr_t_varp()->fastcopy = c.fastcopy;
        ss_t prev = {};
        prev.ss_time = 1700000000 + seed++;
        prev.ss_size = 5000;
        // The attributes of the full written above tell the writer where the previous image keeps
        // its block table. The list is still the fixture's, which frees it.
        prev.ss_al = attrs;
        ss_lst previous = {nullptr, &prev};
        block_recover_info info;
        fill_previous_backup_recover_info("server1", &previous, &info);
        dfa_file_desc recover = {};
        recover.path = (char *)"su/prev.vhdx";
        // The recover record is set by hand here. It lives on the stack with a literal path, so
        // info merely borrows it and freeing info must leave it alone.
        info.recoverRecord = &recover;

        int fd = open(loop.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        VolumeStream volume(fd, 512, 524288, true, true, false);
        volume.SetLength(int64_t(24 * MiB));
        // The volume lists its used blocks; the writer is told which changed.
        SparseWrapperStream sparse(&volume, 0, {{0, 24 * MiB}});
        int64_t size = block_disk_size(int64_t(24 * MiB));
        GptVolumeBuilder gpt(size, block_disk_geometry(size));
        // The volume stream has to be set before the builder is asked for a disk.
        gpt.SetVolumeStream(&sparse);
        image_parameters params;
        e = kptest::caught([&] { write_synthetic_backup_image(record, &info, &gpt, changed, params); });
        EXPECT_EQ(e, nullptr) << c.name << ": " << (e != nullptr ? e->text : "");
        err_free(e);
        close(fd);
        free_previous_backup_recover_info(&info);
        // The writer must have finished with the client-direct save and detached its record from
        // the session.
        EXPECT_EQ(get_bxr_t_varp()->bxr_sc.sc_xdrs.x_public, nullptr) << c.name;
        struct stat st;
        ASSERT_EQ(stat((su + "new.vhdx").c_str(), &st), 0);
        EXPECT_EQ(record->imageSize, uint64_t(st.st_size)) << c.name;
        EXPECT_NE(params.text.count("VHDX_GUID"), 0u) << c.name;
        std::string raw = d.file("changed.raw");
        // Built again for each case, since the volume has just been given new random data.
        ASSERT_NO_FATAL_FAILURE(gpt_disk(loop, raw));
        ASSERT_NO_FATAL_FAILURE(expect_image_of(su + "new.vhdx", raw, img));
        // Holds with a fast copy too: the copy may share data with the previous image but must not
        // alter it.
        EXPECT_EQ(run("cmp " + su + "prev.vhdx " + full), 0) << c.name << ": the previous image changed";
    }

    // A previous image that is gone or whose layout attributes are unusable fails the save.
    struct {
        const char *name;
        const char *previousPath;
        const char *batLength;
        uint32_t fastcopy;
    } failures[] = {{"a previous image that is gone", "su/gone.vhdx", nullptr, 0},
                    {"a fast copy of a previous image that is gone", "su/gone.vhdx", nullptr, 1},
                    {"a table length that is no number", "su/prev.vhdx", "1M", 0},
                    {"a table past the previous file's end", "su/prev.vhdx", "1073741824", 0}};
    // The two bad table lengths fail differently: "1M" is not accepted as a number at all, while
    // 1073741824 is a valid number, 1 GiB, that reaches beyond the previous file.
    for (const auto &c : failures) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("rm -f " + su + "new.vhdx && touch " + su + "new.vhdx"), 0);
        direct_save_session();
        get_bxr_t_varp()->fastcopy = c.fastcopy;
        ss_t prev = {};
        // A copy, so that the bad length set for one case stays out of the fixture's list and the
        // other cases.
        prev.ss_al = attrlist_dup(attrs);
        if (c.batLength != nullptr) attrlist_set(&prev.ss_al, "*BBB_VHDX_BAT_LENGTH", c.batLength);
        ss_lst previous = {nullptr, &prev};
        block_recover_info info;
        fill_previous_backup_recover_info("server1", &previous, &info);
        // Freed before the write, so info has to hold the values already parsed out of the list.
        attrlist_free(prev.ss_al);
        dfa_file_desc recover = {};
        recover.path = (char *)c.previousPath;
        info.recoverRecord = &recover;
        int fd = open(loop.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        VolumeStream volume(fd, 512, 524288, true, true, false);
        volume.SetLength(int64_t(24 * MiB));
        SparseWrapperStream sparse(&volume, 0, {{0, 24 * MiB}});
        int64_t size = block_disk_size(int64_t(24 * MiB));
        GptVolumeBuilder gpt(size, block_disk_geometry(size));
        gpt.SetVolumeStream(&sparse);
        image_parameters params;
        // The successful runs above left a size here. Set to 0, it shows that a failed save
        // records none.
        record->imageSize = 0;
        e = kptest::caught([&] { write_synthetic_backup_image(record, &info, &gpt, changed, params); });
        EXPECT_NE(e, nullptr);
        err_free(e);
        close(fd);
        free_previous_backup_recover_info(&info);
        EXPECT_EQ(get_bxr_t_varp()->bxr_sc.sc_xdrs.x_public, nullptr);
        EXPECT_EQ(record->imageSize, 0u);
        EXPECT_EQ(run("cmp " + su + "prev.vhdx " + full), 0) << "the previous image changed";
    }
    // These settings are global to the session and TearDown does not touch them, so they are put
    // back for the tests that follow.
    get_bxr_t_varp()->dfa = 0;
    get_bxr_t_varp()->fastcopy = 0;
    bq_zqcl_fini();
}

namespace
{

// Whether the file holds text as UTF-16LE.
bool holds_wide(const std::string &file, const std::string &text)
{
    std::ifstream f(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string wide;
    // Puts a zero byte after each character, which is UTF-16LE for ASCII text only: "p" becomes 70
    // 00 in hex.
    for (char c : text)
        wide += std::string{c, '\0'};
    return bytes.find(wide) != std::string::npos;
}

} // namespace

TEST_F(BlockImageWriters, AnIncrementalLinksOnlyTheParentNamesThePreviousBackupHas)
{
    // The previous backup carries a GUID and a relative path but no volume path or absolute path,
    // so those two keys of the VHDX parent locator must be left out and not written empty.
    ss_t prev = {};
    attrlist_set(&prev.ss_al, "*VHDX_GUID", "{0b6e9ac5-1d2a-4c1e-9f00-6a1b2c3d4e5f}");
    attrlist_set(&prev.ss_al, "*VHDX_PATH", "client1/prev.vhdx");
    ss_lst previous = {nullptr, &prev};
    record->previousBackup = &previous;
    record->levelNumber = 10;
    std::string vhdx = d.file("incr.vhdx");
    errinfo *e = write_stream(vhdx, O_WRONLY | O_CREAT | O_TRUNC, loop.c_str());
    // previous and prev are locals, so the record must not keep pointing at them once the writer
    // is done. This comes before the assertion, which could leave the test early.
    record->previousBackup = nullptr;
    attrlist_free(prev.ss_al);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_TRUE(holds_wide(vhdx, "parent_linkage"));
    EXPECT_TRUE(holds_wide(vhdx, "{0b6e9ac5-1d2a-4c1e-9f00-6a1b2c3d4e5f}"));
    EXPECT_TRUE(holds_wide(vhdx, "relative_path"));
    EXPECT_TRUE(holds_wide(vhdx, "client1/prev.vhdx"));
    EXPECT_FALSE(holds_wide(vhdx, "volume_path"));
    EXPECT_FALSE(holds_wide(vhdx, "absolute_win32_path"));
    EXPECT_NE(value(attrs, "*BBB_VHDX_BAT_OFFSET"), "<none>");
}

TEST(BlockRecoverInfo, ThePreviousListGivesSizesTimesAndLayout)
{
    ss_t first = {}, second = {};
    first.ss_time = 1700000100;
    first.ss_size = 3000;
    first.ss_host = (char *)"client1";
    first.ss_name = (char *)"/vol";
    first.ss_ssid.bytes[19] = 7;
    attrlist_set(&first.ss_al, "*BBB_VHDX_BAT_OFFSET", "2097152");
    attrlist_set(&first.ss_al, "*BBB_VHDX_BAT_LENGTH", "12x");
    second.ss_time = 1700000000;
    second.ss_size = 5000;
    // The head of the list supplies the names, the save time and the identifier, while both
    // entries count towards the total size: 3000 and 5000 give 8000.
    ss_lst tail = {nullptr, &second}, head = {&tail, &first};
    block_recover_info info;
    fill_previous_backup_recover_info("server1", &head, &info);
    EXPECT_EQ(info.serverName, "server1");
    EXPECT_EQ(info.clientName, "client1");
    EXPECT_EQ(info.saveSetName, "/vol");
    EXPECT_EQ(info.saveTime, 1700000100);
    EXPECT_EQ(info.ssid.bytes[19], 7);
    EXPECT_EQ(info.totalSize, 8000u);
    // A number is taken only if the whole text is one: "2097152" is, "12x" is not. An attribute
    // that is absent, like the volume's start offset, also gives -1.
    EXPECT_EQ(info.batOffset, 2097152);
    EXPECT_EQ(info.batLength, -1); // not a number
    EXPECT_EQ(info.volumeStartOffset, -1);
    ASSERT_NE(info.recoverList, nullptr);
    ASSERT_NE(info.recoverList->next, nullptr);
    EXPECT_EQ(info.recoverList->next->next, nullptr);
    // Each save set becomes one entry of the recover list, in the given order and known by its
    // save time.
    EXPECT_EQ(info.recoverList->first, 1700000100);
    EXPECT_EQ(info.recoverList->next->first, 1700000000);
    ASSERT_EQ(info.recoverList->next->chunks->chunks_len, 1u);
    EXPECT_EQ(info.recoverList->next->chunks->chunks_val[0].start, 0u);
    // An entry has a single chunk from 0 to the save set's size, so the whole save set is asked
    // for.
    EXPECT_EQ(info.recoverList->next->chunks->chunks_val[0].end, 5000u);
    free_previous_backup_recover_info(&info);
    // Freeing also resets the members, so the structure holds no stale pointers or names.
    EXPECT_EQ(info.recoverList, nullptr);
    EXPECT_TRUE(info.serverName.empty());
    attrlist_free(first.ss_al);
}

TEST_F(BlockImageWriters, ASyntheticFullNeedsAnApplianceSave)
{
    struct {
        const char *name;
        bool session;
    } cases[] = {{"no client-direct save", false}, {"a save to a file device", true}};
    for (const auto &c : cases) {
        bxr_t *t = get_bxr_t_varp();
        if (c.session) {
            // Zeroed memory leaves use_zq at 0 and no appliance details, which makes this a save
            // to a file.
            auto *r = (dfile_info_t *)calloc(1, sizeof(dfile_info_t));
            r->fd = -1;
            r->pathname = strdup("/backups/new.vhdx");
            t->dfa = 1;
            t->bxr_sc.sc_xdrs.x_public = (char *)r;
        }
        block_recover_info info;
        info.serverName = "server1";
        image_parameters params;
        int64_t size = block_disk_size(int64_t(24 * MiB));
        // The builder gets no volume stream: the refusal must come before anything is read from
        // the disk.
        GptVolumeBuilder gpt(size, block_disk_geometry(size));
        errinfo *e = kptest::caught([&] { write_synthetic_backup_image(record, &info, &gpt, {}, params); });
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->stx.msgnum, 189243) << c.name;
        err_free(e);
        // Unlike the appliance runs, a refused file save leaves its record with the session, so
        // the test frees it here.
        if (c.session) free_dfile_info_t(&t->bxr_sc, (dfile_info_t *)t->bxr_sc.sc_xdrs.x_public);
        t->dfa = 0;
    }
}
