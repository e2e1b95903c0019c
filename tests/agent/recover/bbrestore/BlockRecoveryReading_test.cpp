// A block-based backup chain of a real ext4 volume read back by the
// recover program: the full backup and two increments are made as the
// backup makes them (the volume inside a GPT disk, a dynamic image and two
// differencing images of the changed sectors), loaded from their files
// through the storage layer and merged; the disk assembled from the merged
// data region holds the volume after both changes (cmp), which e2fsck
// accepts and whose files debugfs reads back as they were written. The
// files of a recovery list are then copied out of that disk, attached
// read-only through a loop device with its partition mounted read-only on
// the backup's mount point, into a fresh folder: diff -r, getfacl -R,
// getfattr -d -R and stat find them as they are in the image.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VhdxImageBuilder.h"
#include "agent/recover/bbrestore/BbbFileRecover.h"
#include "agent/recover/bbrestore/BbbMount.h"
#include "agent/recover/bbrestore/VhdxSaveSetMerge.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/storage/fsys.h"
#include "liblocal/kpinit.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/agent/recover/bbrestore/bbimage.h"
#include "tests/support/envscope.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace bbimage;

namespace
{

const uint64_t VOLUME = 24 * MiB;

// The disk the recover program assembles from the merged data region of the save-set files
// (oldest first): each slot's block at its place, absent blocks zeros.
std::vector<uint8_t> merged_disk(const std::vector<std::string> &files)
{
    SaveSetFiles opened(files);
    EXPECT_TRUE(opened.allOpened);
    std::vector<uint8_t> disk;
    SaveSetChain chain;
    if (opened.allOpened &&
        LoadSaveSetChain(opened.fds.data(), int(opened.fds.size()), &opened.target, chain)) {
        VHDxMergeDynamicDiskBuilder builder(chain);
        std::unique_ptr<BuiltStream> merged(builder.BuildMergedStream());
        disk.assign(chain.virtualDiskSize, 0);
        std::vector<uint8_t> block(2 * MiB);
        for (size_t k = 0; k < builder.BlockList().size(); k++) {
            merged->SetPosition(builder.DataStart() + int64_t(k) * int64_t(2 * MiB));
            EXPECT_EQ(merged->Read(block.data(), 0, int32_t(block.size())), int32_t(block.size()));
            uint64_t at = uint64_t(builder.BlockList()[k]) * 2 * MiB;
            memcpy(disk.data() + at, block.data(), std::min<uint64_t>(block.size(), disk.size() - at));
        }
    } else {
        ADD_FAILURE() << "the chain does not load";
    }
    return disk;
}

} // namespace

TEST(BlockRecoveryReadingAcceptance, AChainOfAnExt4VolumeMergesIntoTheVolumeAfterBothChanges)
{
    kptest::tempdir dir;
    const std::string vol = dir.file("volume.raw");
    std::string out;
    ASSERT_EQ(
        run("truncate -s " + std::to_string(VOLUME) + " " + vol + " && mkfs.ext4 -q -F -b 4096 " + vol, &out),
        0)
        << out;
    write_all(dir.file("first.txt"), std::vector<uint8_t>(300000, 'a'));
    std::string second(70000, '\0');
    for (size_t i = 0; i < second.size(); i++)
        second[i] = char('A' + i % 23);
    write_all(dir.file("second.txt"), std::vector<uint8_t>(second.begin(), second.end()));
    auto debugfs = [&](const std::string &requests) {
        std::string o;
        std::ofstream(dir.file("requests")) << requests << "\n";
        EXPECT_EQ(run("debugfs -w -f " + dir.file("requests") + " " + vol, &o), 0) << o;
    };
    debugfs("mkdir docs\nwrite " + dir.file("first.txt") + " docs/first.txt\nwrite " +
            dir.file("second.txt") + " keep.txt");
    std::vector<uint8_t> v0 = read_all(vol);
    int64_t volumeOffset = backup(v0, used(v0), false, dir.file("full.vhdx"));

    // The first change: a new file, one removed.
    debugfs("write " + dir.file("second.txt") + " docs/second.txt\nrm docs/first.txt");
    std::vector<uint8_t> v1 = read_all(vol);
    ASSERT_EQ(backup(v1, changed(v0, v1), true, dir.file("inc1.vhdx")), volumeOffset);
    // The second change: the removed file's name again with other data, a folder more.
    debugfs("mkdir more\nwrite " + dir.file("second.txt") + " docs/first.txt\nwrite " +
            dir.file("first.txt") + " more/big.txt");
    std::vector<uint8_t> v2 = read_all(vol);
    ASSERT_FALSE(changed(v1, v2).empty());
    ASSERT_EQ(backup(v2, changed(v1, v2), true, dir.file("inc2.vhdx")), volumeOffset);

    // The recover side: the three save sets opened on the data target and merged.
    std::vector<uint8_t> disk =
        merged_disk({dir.file("full.vhdx"), dir.file("inc1.vhdx"), dir.file("inc2.vhdx")});
    ASSERT_FALSE(disk.empty());
    write_all(dir.file("restored.raw"), std::vector<uint8_t>(disk.begin() + volumeOffset,
                                                             disk.begin() + volumeOffset + int64_t(VOLUME)));
    out.clear();
    EXPECT_EQ(run("cmp " + dir.file("restored.raw") + " " + vol, &out), 0) << out;
    out.clear();
    EXPECT_EQ(run("e2fsck -fn " + dir.file("restored.raw"), &out), 0) << out;
    out.clear();
    EXPECT_EQ(run("debugfs -R 'cat docs/first.txt' " + dir.file("restored.raw") + " 2>/dev/null", &out), 0);
    EXPECT_EQ(out.substr(out.size() >= second.size() ? out.size() - second.size() : 0), second);
}

TEST(BlockRecoveryReadingAcceptance, ARecoveryListIsCopiedOutOfTheMergedDiskMountedReadOnly)
{
    std::string why = loop_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    kptest::tempdir dir;
    kptest::envscope keepDir{"BXR_DIR_PATH"};
    setenv("BXR_DIR_PATH", dir.file("install").c_str(), 1);
    free(recover_client);
    recover_client = strdup("client1");
    kp_putenv2((std::string("PATH=") + getenv("PATH")).c_str()); // children take the library's copy

    // The volume as the user left it at the full backup, then two changes.
    const std::string vol = dir.file("volume.raw"), rw = dir.file("rw");
    std::string out;
    why = fill_volume(vol, VOLUME, rw, [&](const std::string &m) {
        ASSERT_EQ(run("mkdir -p " + m + "/docs/deep && printf 'alpha\\n' > " + m +
                          "/docs/a.txt && head -c 300000 "
                          "/dev/urandom > " +
                          m + "/docs/deep/random.bin && chmod 0640 " + m + "/docs/a.txt && chown 1:2 " + m +
                          "/docs/deep && setfacl -m u:nobody:r " + m +
                          "/docs/a.txt && setfattr -n user.tag -v one " + m +
                          "/docs/a.txt && setfacl -d -m g:nogroup:rx " + m + "/docs/deep && ln -s a.txt " +
                          m + "/docs/link && printf keep > " + m + "/keep.txt",
                      &out),
                  0)
            << out;
    });
    ASSERT_EQ(why, "");
    std::vector<uint8_t> v0 = read_all(vol);
    int64_t volumeOffset = backup(v0, used(v0), false, dir.file("full.vhdx"));
    why = fill_volume(
        vol, VOLUME, rw,
        [&](const std::string &m) {
            ASSERT_EQ(run("truncate -s 3M " + m + "/docs/sparse.img && printf middle | dd of=" + m +
                              "/docs/sparse.img bs=1 seek=1048576 conv=notrunc && rm " + m + "/keep.txt",
                          &out),
                      0)
                << out;
        },
        false);
    ASSERT_EQ(why, "");
    std::vector<uint8_t> v1 = read_all(vol);
    ASSERT_EQ(backup(v1, changed(v0, v1), true, dir.file("inc1.vhdx")), volumeOffset);
    why = fill_volume(
        vol, VOLUME, rw,
        [&](const std::string &m) {
            ASSERT_EQ(run("printf 'beta\\n' >> " + m + "/docs/a.txt && setfattr -n user.more -v two " + m +
                              "/docs/deep/random.bin && printf again > " + m + "/keep.txt",
                          &out),
                      0)
                << out;
        },
        false);
    ASSERT_EQ(why, "");
    std::vector<uint8_t> v2 = read_all(vol);
    ASSERT_EQ(backup(v2, changed(v1, v2), true, dir.file("inc2.vhdx")), volumeOffset);

    // The merged disk holds the volume after both changes.
    std::vector<uint8_t> disk =
        merged_disk({dir.file("full.vhdx"), dir.file("inc1.vhdx"), dir.file("inc2.vhdx")});
    ASSERT_FALSE(disk.empty());
    write_all(dir.file("restored.raw"), std::vector<uint8_t>(disk.begin() + volumeOffset,
                                                             disk.begin() + volumeOffset + int64_t(VOLUME)));
    EXPECT_EQ(run("cmp " + dir.file("restored.raw") + " " + vol, &out), 0) << out;
    write_all(dir.file("disk.raw"), disk);

    // That disk mounted read-only on the backup's mount point, as the iSCSI road leaves it.
    char *mp = bbb_get_mount_point("4242");
    ASSERT_NE(mp, nullptr);
    std::string mountPoint = mp;
    free(mp);
    ASSERT_EQ(run("mkdir -p " + mountPoint), 0);
    LoopDevice loop;
    why = loop.attach(dir.file("disk.raw"), true);
    if (!why.empty()) GTEST_SKIP() << "no loop device: " << why;
    ASSERT_TRUE(loop.mount(loop.partition(), mountPoint, "ro,noload", &out)) << out;

    std::ofstream(dir.file("list")) << "/data/docs\n/data/keep.txt\n";
    bbb_recover_ctx *ctx = bbb_recover_ctx_new();
    ctx->ssName = strdup("/data");
    ctx->backupId = strdup("4242");
    ctx->listInput = strdup(dir.file("list").c_str());
    ctx->substituteFlag = 1;
    ctx->overwrite = BBB_OVERWRITE_SKIP;
    snprintf(ctx->relocation, sizeof ctx->relocation, "%s", dir.file("fresh").c_str());
    EXPECT_EQ(bbb_recover_file_list(ctx, "4242"), 1);
    EXPECT_STREQ(ctx->mountPath, mountPoint.c_str());
    bbb_recover_ctx_free(ctx);

    const std::string dest = dir.file("fresh") + "/data";
    EXPECT_EQ(run("diff -r --no-dereference " + mountPoint + "/docs " + dest + "/docs", &out), 0) << out;
    EXPECT_EQ(run("cmp " + mountPoint + "/keep.txt " + dest + "/keep.txt", &out), 0) << out;
    // The listings' entries in name order: folders list in the order the file system keeps.
    auto listing = [&](const std::string &command, const std::string &root) {
        std::string text;
        EXPECT_EQ(run("cd " + root + " && " + command + " docs keep.txt", &text), 0) << text;
        std::vector<std::string> blocks;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("\n\n", at);
            end = end == std::string::npos ? text.size() : end + 2;
            blocks.push_back(text.substr(at, end - at));
            at = end;
        }
        std::sort(blocks.begin(), blocks.end());
        std::string sorted;
        for (const std::string &b : blocks)
            sorted += b;
        return sorted;
    };
    std::string acls = listing("getfacl -R -P", mountPoint);
    EXPECT_NE(acls.find("user:nobody:r--"), std::string::npos) << acls;
    EXPECT_NE(acls.find("default:group:nogroup:r-x"), std::string::npos) << acls;
    EXPECT_EQ(listing("getfacl -R -P", dest), acls);
    std::string xattrs = listing("getfattr -d -R -P", mountPoint);
    EXPECT_NE(xattrs.find("user.tag=\"one\""), std::string::npos) << xattrs;
    EXPECT_NE(xattrs.find("user.more=\"two\""), std::string::npos) << xattrs;
    EXPECT_EQ(listing("getfattr -d -R -P", dest), xattrs);
    // Links keep no owner, mode or times of their own; folder sizes are the file system's.
    std::string statCommand = "find docs keep.txt ! -type l -exec stat -c '%n %F %a %u %g %Y' {} + | sort && "
                              "find docs keep.txt -type f -exec stat -c '%n %s' {} + | sort";
    std::string want, got;
    EXPECT_EQ(run("cd " + mountPoint + " && " + statCommand, &want), 0);
    EXPECT_EQ(run("cd " + dest + " && " + statCommand, &got), 0);
    EXPECT_EQ(got, want);
    EXPECT_NE(want.find("docs/sparse.img 3145728"), std::string::npos) << want;
    EXPECT_NE(want.find("docs/deep directory 755 1 2"), std::string::npos) << want;
    // The sparse file stays sparse.
    struct stat st;
    ASSERT_EQ(stat((dest + "/docs/sparse.img").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, st.st_size);
    loop.release();
}
