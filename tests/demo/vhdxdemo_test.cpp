// vhdxdemo end to end on a small ext4 volume: the full image is a VHDX
// qemu-img accepts and reads back as the GPT disk around the volume, whose
// partition mounts read-only and holds the files written into it; the
// incremental, a differencing image over it, read back through the reader
// together with its parent, is the changed volume; lists and parents it
// cannot use leave no image behind.
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Each test builds a volume file with shell tools, hands it to the demo program through run, and
// judges the outcome by exit status, printed text and the bytes of the image. Whole files are
// moved between disk and memory, so disks are compared as plain byte vectors. A failed assertion
// or a skip inside a helper returns from that helper only, which is why make_volume is wrapped in
// ASSERT_NO_FATAL_FAILURE and expect_partition_holds is called last.
const uint64_t MiB = 1024 * 1024;
// Must be a multiple of 4096 for changed_list: 40 MiB is 10240 blocks.
const uint64_t VOLUME = 40 * MiB;

// Exit status and output (standard output and error) of a shell command line.
int run(const std::string &command, std::string *out = nullptr)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[4096];
    size_t n;
    // The pipe is drained even when the caller wants no output, so a command that prints a lot
    // cannot block on a full pipe. Text is appended to out: a caller that searches it has to clear
    // what an earlier command left there.
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        if (out != nullptr) out->append(buffer, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string demo()
{
    return KP_VHDXDEMO;
}

std::vector<uint8_t> read_all(const std::string &path)
{
    // A file that cannot be opened gives an empty vector rather than an error.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // Truncation matters where a name is reused, as the refusal test does with its list: a shorter
    // text must not keep the tail of a longer one.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

void write_text(const std::string &path, const std::string &text)
{
    // The braces pick the vector's iterator-range constructor, so each char becomes one byte.
    write_all(path, {text.begin(), text.end()});
}

// An ext4 volume file holding the files of tree, written with debugfs.
void make_volume(const std::string &volume, const std::string &tree, const std::vector<std::string> &commands)
{
    // The file starts as one hole that reads as zeros. mkfs.ext4 needs -F because the target is a
    // regular file, not a block device.
    ASSERT_EQ(run("truncate -s " + std::to_string(VOLUME) + " " + volume + " && mkfs.ext4 -q -F " + volume),
              0);
    std::string script;
    for (const std::string &c : commands)
        script += c + "\n";
    write_text(volume + ".debugfs", script);
    std::string out;
    // The source names in the write commands are relative, so debugfs has to run inside tree; -w
    // is needed because it opens a file system read-only by default.
    ASSERT_EQ(run("cd " + tree + " && debugfs -w -f " + volume + ".debugfs " + volume, &out), 0) << out;
}

// The byte ranges of 4 KiB in which two volume files differ, as list lines.
std::string changed_list(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    std::string list;
    // Both volumes must have the same size, a multiple of 4096, or memcmp would read past an end.
    // Neighbouring blocks are not merged: changes at bytes 5000 and 9000 give the lines "4096
    // 4096" and "8192 4096". Equal volumes give an empty list.
    for (size_t at = 0; at < a.size(); at += 4096)
        if (memcmp(a.data() + at, b.data() + at, 4096) != 0) list += std::to_string(at) + " 4096\n";
    return list;
}

// unique_ptr calls its deleter only for a non-null handle, so a failed open never reaches
// CloseVdf.
struct closer {
    void operator()(VdfHandle *h) const { CloseVdf(h); }
};

std::unique_ptr<VdfHandle, closer> open_image(const std::string &path)
{
    // The path is widened byte by byte, which is exact for ASCII paths only.
    return std::unique_ptr<VdfHandle, closer>(
        OpenVdfFile(std::wstring(path.begin(), path.end()).c_str(), true, nullptr));
}

// The disk a differencing image and its dynamic parent hold together: each
// sector whose bit the child's bitmap sets from the child, the rest from
// the parent (zeros where neither holds the block).
std::vector<uint8_t> chain_disk(VdfHandle *child, const std::vector<uint8_t> &childFile, VdfHandle *parent,
                                const std::vector<uint8_t> &parentFile)
{
    // Zero-filled at the start, so a sector that neither file holds needs no further work.
    std::vector<uint8_t> disk(child->virtualDiskSize, 0);
    for (uint64_t v = 0; v < child->virtualDiskSize; v += 512) {
        uint64_t bit = SectorBitmapByteOffset(child, v);
        // An offset of 0 means that the child has no bitmap for this address. Otherwise the lowest
        // bit stands for the first of eight sectors: v = 5120 is sector 10, bit 10 % 8 = 2, mask
        // 4.
        bool mine = bit != 0 && (childFile.at(bit) & (1u << ((v / 512) % 8)));
        // The address is passed to the parent unchanged, so both disks must have the same virtual
        // size. The offset is valid only in the file whose handle gave it, hence the matching
        // choice of file below.
        uint64_t at = mine ? VirtualToFileOffset(child, v) : VirtualToFileOffset(parent, v);
        const std::vector<uint8_t> &file = mine ? childFile : parentFile;
        if (at != 0) memcpy(disk.data() + v, file.data() + at, 512);
    }
    return disk;
}

// Mounts the first partition of a raw GPT disk read-only through a loop
// device and compares it with tree; skips when no loop device can be had.
void expect_partition_holds(const std::string &raw, const std::string &tree, const std::string &dir)
{
    std::string loop;
    // The first partition is expected as the loop device's name with "p1" added, which -P asks the
    // kernel to create; --show prints the device name that every later step needs.
    if (run("losetup -f --show -P -r " + raw, &loop) != 0) GTEST_SKIP() << "no loop device: " << loop;
    loop = loop.substr(0, loop.find('\n'));
    std::string partition = loop + "p1", second;
    struct stat st;
    if (stat(partition.c_str(), &st) != 0) {
        // No partition scan here: a loop device over the partition's byte range instead.
        std::vector<uint8_t> disk = read_all(raw);
        // With 512-byte sectors the GPT entry array starts at byte 1024, and an entry keeps its
        // first sector at offset 32 and its last at 40. The last one is inclusive, hence the + 1:
        // sectors 4096 to 86015 give offset 2097152 and a limit of 41943040 bytes, which is 40
        // MiB.
        uint64_t first = VhdxGet64(disk.data(), 1024 + 32), last = VhdxGet64(disk.data(), 1024 + 40);
        if (run("losetup -f --show -r -o " + std::to_string(first * 512) + " --sizelimit " +
                    std::to_string((last - first + 1) * 512) + " " + raw,
                &second) != 0) {
            // A loop device outlives the process that attached it, so each early return detaches
            // what was attached so far.
            run("losetup -d " + loop);
            GTEST_SKIP() << "no loop device over the partition: " << second;
        }
        partition = second.substr(0, second.find('\n'));
    }
    const std::string mnt = dir + "/mnt";
    mkdir(mnt.c_str(), 0755);
    std::string out;
    if (run("mount -o ro " + partition + " " + mnt, &out) != 0) {
        run("losetup -d " + loop);
        // A non-empty second means that partition is itself a loop device and needs its own
        // detach; otherwise it is a node of loop and goes with it.
        if (!second.empty()) run("losetup -d " + partition);
        GTEST_SKIP() << "cannot mount a loop device: " << out;
    }
    std::string diff;
    // mkfs.ext4 creates lost+found, which tree does not have. The status is only stored here and
    // checked after the clean-up, so a difference leaves no mount or loop device behind; the
    // unmount comes first because a mounted device is busy.
    int status = run("diff -r -x lost+found " + mnt + " " + tree, &diff);
    run("umount " + mnt);
    run("losetup -d " + loop);
    if (!second.empty()) run("losetup -d " + partition);
    EXPECT_EQ(status, 0) << diff;
}

} // namespace

TEST(vhdxdemo, a_full_and_an_incremental_image_of_an_ext4_volume_read_back_as_its_files)
{
    kptest::tempdir dir;
    const std::string tree = dir.file("tree"), volume = dir.file("volume.ext4");
    // The tree mixes the cases a copy can get wrong: a nested folder, random data whose length is
    // no multiple of 4096, a file of zeros and an empty file.
    ASSERT_EQ(run("mkdir -p " + tree + "/d/e && printf 'hello\\n' > " + tree +
                  "/a.txt && head -c 3000000 /dev/urandom > " + tree +
                  "/d/b.bin && head -c 1048576 /dev/zero > " + tree + "/d/e/zero.bin && : > " + tree +
                  "/empty"),
              0);
    ASSERT_NO_FATAL_FAILURE(make_volume(volume, tree,
                                        {"mkdir d", "mkdir d/e", "write a.txt a.txt", "write d/b.bin d/b.bin",
                                         "write d/e/zero.bin d/e/zero.bin", "write empty empty"}));

    const std::string full = dir.file("full.vhdx"), raw = dir.file("full.raw");
    std::string out;
    ASSERT_EQ(run(demo() + " full " + volume + " " + full, &out), 0) << out;
    EXPECT_NE(out.find("*BBB_VHDX_BAT_OFFSET=2097152\n"), std::string::npos) << out;
    // 2097152 is 2 * MiB, the offset at which the raw disk is compared with the volume below.
    EXPECT_NE(out.find("*BBB_START_VOLUME_OFFSET=2097152\n"), std::string::npos) << out;
    std::string info, check, verify;
    ASSERT_EQ(run("qemu-img info --output=json " + full, &info), 0) << info;
    EXPECT_NE(info.find("\"format\": \"vhdx\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"cluster-size\": 2097152"), std::string::npos) << info;
    EXPECT_EQ(run("qemu-img check " + full, &check), 0) << check;
    ASSERT_EQ(run("qemu-img convert -O raw " + full + " " + raw, &out), 0) << out;
    EXPECT_EQ(run("sgdisk -v " + raw, &verify), 0) << verify;
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    std::vector<uint8_t> disk = read_all(raw), volumeBytes = read_all(volume);
    // Guards the memcmp, which reads up to byte 44040192 (2 MiB + 40 MiB).
    ASSERT_GE(disk.size(), 2 * MiB + VOLUME);
    EXPECT_EQ(memcmp(disk.data() + 2 * MiB, volumeBytes.data(), VOLUME), 0);

    // Change the volume: a new file, one rewritten, one removed.
    const std::string changedVolume = dir.file("volume2.ext4");
    // The changes go to a copy, since the list is made by comparing the volume before and after.
    ASSERT_EQ(run("cp --sparse=always " + volume + " " + changedVolume), 0);
    ASSERT_EQ(run("printf 'changed\\n' > " + tree + "/c.txt && head -c 700000 /dev/urandom > " + tree +
                  "/d/b.bin && rm " + tree + "/empty"),
              0);
    // These commands repeat on the volume what was just done to tree, so tree describes the
    // changed volume at the end. b.bin is removed first because debugfs does not write over an
    // existing name.
    std::string script = "write c.txt c.txt\nrm d/b.bin\nwrite d/b.bin d/b.bin\nrm empty\n";
    write_text(changedVolume + ".debugfs", script);
    ASSERT_EQ(run("cd " + tree + " && debugfs -w -f " + changedVolume + ".debugfs " + changedVolume, &out), 0)
        << out;
    std::vector<uint8_t> changedBytes = read_all(changedVolume);
    const std::string list = dir.file("changed.txt"), incr = dir.file("incr.vhdx");
    // The comparison also picks up changed ext4 metadata such as inodes and bitmaps, without which
    // the new file data could not be reached.
    write_text(list, changed_list(volumeBytes, changedBytes));
    ASSERT_EQ(run(demo() + " incr " + changedVolume + " " + list + " " + full + " " + incr, &out), 0) << out;

    auto child = open_image(incr), parent = open_image(full);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(child->diskType, 2);
    EXPECT_EQ(child->parentPath, std::wstring(full.begin(), full.end()));
    // chain_disk walks the child's size and looks up the same addresses in the parent.
    EXPECT_EQ(child->virtualDiskSize, parent->virtualDiskSize);
    std::vector<uint8_t> chained = chain_disk(child.get(), read_all(incr), parent.get(), read_all(full));
    EXPECT_EQ(memcmp(chained.data() + 2 * MiB, changedBytes.data(), VOLUME), 0);
    const std::string chainedRaw = dir.file("chained.raw");
    write_all(chainedRaw, chained);
    // Only the status counts here: verify still holds the text of the first sgdisk run.
    EXPECT_EQ(run("sgdisk -v " + chainedRaw, &verify), 0) << verify;

    expect_partition_holds(chainedRaw, tree, dir.path());
}

TEST(vhdxdemo, the_full_image_mounts_as_the_volume_it_was_made_of)
{
    kptest::tempdir dir;
    const std::string tree = dir.file("tree"), volume = dir.file("volume.ext4");
    // The 5000000 random bytes cannot fit in two 2 MiB blocks, so the file spans several blocks of
    // the image.
    ASSERT_EQ(run("mkdir -p " + tree + "/sub && printf 'one\\n' > " + tree +
                  "/one && head -c 5000000 /dev/urandom > " + tree + "/sub/big"),
              0);
    ASSERT_NO_FATAL_FAILURE(
        make_volume(volume, tree, {"mkdir sub", "write one one", "write sub/big sub/big"}));
    const std::string full = dir.file("full.vhdx"), raw = dir.file("full.raw");
    std::string out;
    ASSERT_EQ(run(demo() + " full " + volume + " " + full, &out), 0) << out;
    ASSERT_EQ(run("qemu-img convert -O raw " + full + " " + raw, &out), 0) << out;
    EXPECT_EQ(run("qemu-img compare " + full + " " + raw, &out), 0) << out;
    expect_partition_holds(raw, tree, dir.path());
}

TEST(vhdxdemo, what_it_cannot_use_is_refused_and_no_image_is_left_behind)
{
    kptest::tempdir dir;
    const std::string volume = dir.file("volume"), small = dir.file("small"), image = dir.file("image.vhdx");
    // Raw random bytes do here, as nothing is mounted. The two sizes, 8 MiB and 1 MiB, make the
    // parent's disk differ from the volume's.
    ASSERT_EQ(run("head -c 8388608 /dev/urandom > " + volume + " && head -c 1048576 /dev/urandom > " + small),
              0);
    const std::string parent = dir.file("parent.vhdx");
    std::string out;
    ASSERT_EQ(run(demo() + " full " + small + " " + parent, &out), 0) << out;
    // The range past the end starts inside the volume: 8388000 + 4096 = 8392096, beyond 8388608.
    const struct {
        const char *name;
        std::string list;
        std::string parent;
    } cases[] = {
        {"a line that is no pair of numbers", "0 4096\nsome text\n", parent},
        {"a range past the volume's end", "8388000 4096\n", parent},
        {"a negative offset", "-512 512\n", parent},
        {"an empty range", "4096 0\n", parent},
        {"a parent of another disk size", "0 4096\n", parent},
        {"a parent that is no image", "0 4096\n", small},
        {"a missing parent", "0 4096\n", dir.file("none.vhdx")},
    };
    for (const auto &c : cases) {
        const std::string list = dir.file("list");
        write_text(list, c.list);
        // Without this, the "vhdxdemo: " of an earlier row would satisfy the search below.
        out.clear();
        EXPECT_EQ(run(demo() + " incr " + volume + " " + list + " " + c.parent + " " + image, &out), 2)
            << c.name << out;
        EXPECT_NE(out.find("vhdxdemo: "), std::string::npos) << c.name << out;
        struct stat st;
        EXPECT_NE(stat(image.c_str(), &st), 0) << c.name;
        // Neither the finished name nor the temporary one may exist. All rows share the image
        // name, so a leftover would fail the following rows too.
        EXPECT_NE(stat((image + ".tmp").c_str(), &st), 0) << c.name;
    }
    EXPECT_EQ(run(demo() + " full " + dir.file("missing") + " " + image, &out), 2);
    // An image that cannot be written: its folder does not exist.
    out.clear();
    // Status 1 marks output that cannot be created, as opposed to 2 for input that is refused.
    EXPECT_EQ(run(demo() + " full " + volume + " " + dir.file("no/such/folder/image.vhdx"), &out), 1) << out;
    EXPECT_NE(out.find("cannot create"), std::string::npos) << out;
}
