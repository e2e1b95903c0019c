// Seeds of the block-based capture targets: volume paths as the parsers'
// own normalizer writes them, from device-mapper and VxVM names, and file
// system images for the used-block readers.
#include "agent/backup/bbcapture/ExtentList.h"
#include "agent/backup/bbcapture/VolumePaths.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

void fsimageseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));

void bbcaptureseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    const char *paths[] = {"/dev/mapper/vg0-data", "/dev/mapper/my--vg-my--lv", "/dev/mapper/vg0-data-cow",
                           "/dev/mapper/mpatha", "/dev/vx/dsk/dg1/vol1"};
    int n = 0;
    for (const char *p : paths) {
        // Both puts share n and only the second advances it, so path-0 and normalized-0 come from
        // the same input.
        put("corpus", "volume_paths", "path-" + std::to_string(n), p);
        put("corpus", "volume_paths", "normalized-" + std::to_string(n++), normalizeLvmPath(p));
    }
    fsimageseeds(put);
    // Tool output in the forms the snapshot layer's readers are tested with.
    const char *outputs[] = {"2097152\n",   "8589934592\n", "  4194304,100\n",
                             "  4194304\n", "  Xy1-ab2 \n", ""};
    n = 0;
    for (const char *o : outputs)
        put("corpus", "volume_tool_output", "output-" + std::to_string(n++), o);
    // Extent-list files as the writer makes them.
    struct List {
        const char *name;
        // The second list carries wide values: 1ull << 40 does not fit in 32 bits, and 0xffffffff
        // fills all 32.
        std::vector<DiskExtent> extents;
    } lists[] = {
        {"one", {{0, 1048576}}},
        {"three", {{0, 4096, 1, 7}, {2097152, 2097152, 0, 0}, {1ull << 40, 512, 1, 0xffffffff}}},
    };
    for (const List &l : lists) {
        StreamExtentList list((uint32_t)l.extents.size());
        list.extents = l.extents;
        // The writer takes a path, not a descriptor, so it gets the memfd's /proc/self/fd name.
        // What it writes is then read back through fd, and nothing is left on disk.
        int fd = memfd_create("extentlist", 0);
        if (fd < 0) continue;
        std::wstring path = L"/proc/self/fd/" + std::to_wstring(fd);
        if (save_extent_list(&list, path.c_str()) == 1) {
            std::string bytes;
            char b[4096];
            ssize_t got;
            // pread takes its own offset, so the read starts at byte 0 wherever the descriptor's
            // position stands. End of file and a read error both end the loop.
            for (off_t at = 0; (got = pread(fd, b, sizeof b, at)) > 0; at += got)
                bytes.append(b, (size_t)got);
            put("corpus", "extent_list_file", l.name, bytes);
        }
        close(fd);
    }
}

// Images of the used-block readers: small file systems made by mkfs in a
// temporary file, kept as their non-zero 4 KiB pieces.
static std::string be(uint64_t v, int bytes)
{
    // Most significant byte first: be(2048, 4) gives 00 00 08 00.
    std::string s;
    for (int i = bytes - 1; i >= 0; i--)
        s.push_back((char)(v >> (8 * i)));
    return s;
}

void fsimageseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    struct Image {
        const char *name;
        int reader;
        unsigned kib;
        const char *mkfs;
    } images[] = {
        {"ext3-1k", 0, 2048, "mkfs.ext3 -q -F -b 1024"},
        {"ext4-1k-metabg-64bit", 1, 4000, "mkfs.ext4 -q -F -b 1024 -O meta_bg,^resize_inode,64bit"},
        {"ext4-4k", 1, 8192, "mkfs.ext4 -q -F -b 4096"},
        {"xfs-v5", 2, 320 * 1024, "mkfs.xfs -q -f"},
        {"xfs-v4", 2, 320 * 1024, "mkfs.xfs -q -f -m crc=0"},
    };
    char path[] = "/tmp/fsimageseed.XXXXXX";
    int fd = mkstemp(path);
    if (fd == -1) return;
    // Only the unique name is needed from here on; the shell commands and fopen reopen the file by
    // path.
    close(fd);
    for (const Image &im : images) {
        // Cutting the file to zero before growing it drops the previous image's data, so blocks
        // that mkfs leaves alone read as zeros and stay out of the seed.
        std::string cmd = "truncate -s 0 " + std::string(path) + " && truncate -s " + std::to_string(im.kib) +
                          "K " + path + " && " + im.mkfs + " " + path + " >/dev/null 2>&1";
        // A failed command, such as a mkfs that is not installed, costs only this image.
        if (system(cmd.c_str()) != 0) continue;
        FILE *f = fopen(path, "rb");
        if (f == nullptr) continue;
        // The seed starts with one reader byte and the image size in KiB as four bytes. Each kept
        // piece follows as an 8-byte offset, a 4-byte length and its data.
        std::string seed = std::string(1, (char)im.reader) + be(im.kib, 4);
        char block[4096];
        for (uint64_t at = 0;; at += sizeof block) {
            size_t n = fread(block, 1, sizeof block, f);
            if (n == 0) break;
            bool zero = true;
            for (size_t i = 0; i < n && zero; i++)
                zero = block[i] == 0;
            // Skipped pieces leave no record, but at still advances, so the offsets stay true: if
            // only the second block has data, its record says 4096.
            if (!zero) seed += be(at, 8) + be(n, 4) + std::string(block, n);
        }
        fclose(f);
        put("corpus", "fs_used_blocks", im.name, seed);
    }
    unlink(path);
}
