// vhdxdemo: stores a volume file (a file with a file system on it stands in
// for a snapshot) as a VHDX image of a GPT disk around it, the way the
// block save lays its images out:
//   vhdxdemo full <volume file> <image.vhdx>
//       a dynamic image holding the volume's data ranges;
//   vhdxdemo incr <volume file> <changed-extent list> <parent.vhdx> <image.vhdx>
//       a differencing image over parent holding the ranges the list names
//       (one "offset length" in bytes a line, volume coordinates).
// The image is written to "<image>.tmp" and renamed into place once it is
// complete, so a failed run leaves no half-written image. Exit 0 on
// success, 1 with a message on standard error otherwise.

#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxImageBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/backup/vhdx/VolumeStream.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Turns a volume file into a VHDX image through a chain of streams: the volume, a view limited to
// chosen ranges, a GPT disk around it and the image format on top. The ranges come from the file's
// own data map or from a list, and they alone decide which volume data is stored. Nothing is
// copied until write_image pulls on the last stream, so the volume descriptor must stay open until
// then. Errors travel as exceptions up to main, which turns them into a message and exit code 1.
constexpr int64_t MiB = 1024 * 1024;
constexpr int32_t TRANSFER = 512 * 1024;  // bytes of one volume read
constexpr int32_t COPY = 2 * 1024 * 1024; // bytes of one image write

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads errno, so call it before any other system call, such as a close during cleanup, can
// overwrite it.
std::string why()
{
    return strerror(errno);
}

std::wstring wide(const std::string &s)
{
    std::wstring w;
    // The unsigned type keeps bytes above 127 from sign-extending into negative values; each byte
    // becomes one wide character.
    for (unsigned char c : s)
        w.push_back(wchar_t(c));
    return w;
}

// The data ranges of the volume file (its holes are never-written blocks).
std::vector<DiskExtent> data_ranges(int fd, int64_t length)
{
    std::vector<DiskExtent> out;
    int64_t at = 0;
    while (at < length) {
        off_t data = lseek(fd, at, SEEK_DATA);
        // ENXIO means no data lies at or after this offset, so a trailing hole ends the loop
        // normally and a file that is one big hole gives an empty list.
        if (data < 0 && errno == ENXIO) break;
        if (data < 0) throw failure("cannot find the data of the volume file: " + why());
        // The end of the file counts as a hole, so a last range that runs up to the end is still
        // found.
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) throw failure("cannot find the holes of the volume file: " + why());
        // A 1 MiB file with data only in its first 64 KiB gives the single range (0, 65536).
        out.emplace_back(uint64_t(data), uint64_t(std::min<int64_t>(hole, length) - data));
        at = hole;
    }
    return out;
}

// The changed ranges of a list file, sorted and merged; each inside the volume.
std::vector<DiskExtent> changed_ranges(const std::string &path, int64_t volumeLength)
{
    std::ifstream f(path);
    if (!f) throw failure("cannot open the changed-extent list " + path);
    std::vector<DiskExtent> list;
    std::string line;
    int number = 0;
    while (std::getline(f, line)) {
        number++;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream in(line);
        long long offset = -1, length = -1;
        std::string rest;
        // Subtracting instead of adding offset and length avoids overflow on huge numbers. In a
        // volume of 1048576 bytes, "1044480 4096" ends exactly at the end and passes, while
        // "1044480 8192" is refused. A third word on the line is refused too.
        if (!(in >> offset >> length) || (in >> rest) || offset < 0 || length <= 0 || offset > volumeLength ||
            length > volumeLength - offset)
            throw failure(path + ":" + std::to_string(number) +
                          ": not an \"offset length\" inside the volume: " + line);
        list.emplace_back(uint64_t(offset), uint64_t(length));
    }
    // The merge below compares each range with the last merged one only, which is enough just
    // because offsets ascend.
    std::sort(list.begin(), list.end(),
              [](const DiskExtent &a, const DiskExtent &b) { return a.offset < b.offset; });
    std::vector<DiskExtent> merged;
    for (const DiskExtent &e : list) {
        // Touching ranges join as well: (0, 4096) and (4096, 4096) become (0, 8192). The maximum
        // keeps a range nested in a longer one from shortening it.
        if (!merged.empty() && e.offset <= merged.back().offset + merged.back().length)
            merged.back().length =
                std::max(merged.back().offset + merged.back().length, e.offset + e.length) -
                merged.back().offset;
        else
            merged.push_back(e);
    }
    return merged;
}

// The image GUID of a VHDX file: the data-write GUID of its current header.
std::string image_guid(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw failure("cannot open the parent image " + path + ": " + why());
    std::vector<uint8_t> headers(2 * VHDX_SECTION_SIZE);
    // One read fetches both header copies, which sit in the second and third sections of the file.
    ssize_t n = pread(fd, headers.data(), headers.size(), off_t(VHDX_SECTION_SIZE));
    close(fd);
    if (n != ssize_t(headers.size())) throw failure("the parent image " + path + " is too short");
    const VhdxHeader *best = nullptr;
    VhdxHeader copies[2] = {VhdxHeader::Parse(headers.data(), 0),
                            VhdxHeader::Parse(headers.data(), VHDX_SECTION_SIZE)};
    // A copy counts only with its signature and checksum intact, and the higher sequence number
    // wins. An update cut short in one copy therefore still leaves the other usable.
    for (int i = 0; i < 2; i++)
        if (memcmp(headers.data() + i * VHDX_SECTION_SIZE, "head", 4) == 0 && copies[i].IsChecksumValid() &&
            (best == nullptr || copies[i].sequenceNumber > best->sequenceNumber))
            best = &copies[i];
    if (best == nullptr) throw failure("the parent image " + path + " has no valid header");
    char text[GUID_TEXT_SIZE];
    GuidToString(&best->dataWriteGuid, text);
    return text;
}

// Copies the image's allocated ranges to path, then the length; fsync'ed.
void write_image(BuiltStream &image, const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw failure("cannot create " + path + ": " + why());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[COPY]);
    try {
        for (const DiskExtent &e : image.GetAllocatedExtents()) {
            // A read may return less than asked, so the position advances by what arrived.
            for (uint64_t done = 0; done < e.length;) {
                int32_t want = int32_t(std::min<uint64_t>(e.length - done, COPY));
                image.SetPosition(int64_t(e.offset + done));
                int32_t n = image.Read(buffer.get(), 0, want);
                // Zero must fail too, or the loop would never advance.
                if (n <= 0) throw failure("the image stream ended early");
                if (pwrite(fd, buffer.get(), size_t(n), off_t(e.offset + done)) != n)
                    throw failure("cannot write " + path + ": " + why());
                done += uint64_t(n);
            }
        }
        // Gaps between extents are never written and read as zeros. Setting the length covers an
        // image that ends in such a gap, and the sync comes before the caller's rename so that the
        // final name does not appear ahead of the data.
        if (ftruncate(fd, off_t(image.GetLength())) != 0 || fsync(fd) != 0)
            throw failure("cannot finish " + path + ": " + why());
    } catch (...) {
        close(fd);
        throw;
    }
    // Kept outside the try block so that a failing close is not followed by a second one on the
    // same descriptor.
    if (close(fd) != 0) throw failure("cannot close " + path + ": " + why());
}

int run(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    bool full = mode == "full" && argc == 4;
    bool incr = mode == "incr" && argc == 6;
    if (!full && !incr) {
        fprintf(stderr,
                "usage: vhdxdemo full <volume file> <image.vhdx>\n"
                "       vhdxdemo incr <volume file> <changed-extent list> <parent.vhdx> <image.vhdx>\n");
        return 1;
    }
    const std::string volumePath = argv[2];
    // The image is the last argument in both modes.
    const std::string imagePath = argv[argc - 1];
    int fd = open(volumePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw failure("cannot open the volume " + volumePath + ": " + why());
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        throw failure("the volume " + volumePath + " is not a non-empty file");
    }
    int64_t volumeLength = st.st_size;
    std::vector<DiskExtent> ranges =
        full ? data_ranges(fd, volumeLength) : changed_ranges(argv[3], volumeLength);

    VolumeStream volume(fd, 512, TRANSFER, true, true, false);
    volume.SetLength(volumeLength);
    SparseWrapperStream sparse(&volume, 0, ranges);
    // Rounds the disk up to a multiple of 4 MiB: 9 MiB becomes 12 MiB, and 12 MiB stays as it is.
    // The result depends only on the volume length, so a full and an incremental run over equally
    // long volumes get equal disks.
    int64_t diskLength = (GptVolumeBuilder::GptDiskSize(volumeLength) + 4 * MiB - 1) / (4 * MiB) * (4 * MiB);
    // 504 MiB is exactly 1024 cylinders of 16 heads, 63 sectors and 512 bytes; larger disks use
    // 255 heads. The cylinder count below rounds down, so 12 MiB gives 24.
    int32_t heads = diskLength < 504 * MiB ? 16 : 255;
    GptVolumeBuilder gpt(diskLength, {int32_t(diskLength / (heads * 63 * 512)), heads, 63, 512});
    gpt.SetVolumeStream(&sparse);
    std::unique_ptr<BuiltStream> disk(gpt.Build());

    Guid guid;
    CreateGuid(&guid);
    VhdxImageBuilder front(disk.get(), 0, guid);
    std::map<std::string, std::string> attributes;
    std::unique_ptr<DiskImageFileSpecifcation> record;
    if (full) {
        record.reset(front.CreateDynamic(attributes));
    } else {
        const std::string parentPath = argv[4];
        // The deleter closes the parent at the end of this branch, before the image is built.
        std::unique_ptr<VdfHandle, void (*)(VdfHandle *)> parent(
            OpenVdfFile(wide(parentPath).c_str(), true, nullptr), CloseVdf);
        if (parent == nullptr) throw failure("the parent " + parentPath + " is not a VHDX image");
        // Ranges absent from a differencing image are read from the parent at the same disk
        // offsets, so both disks must have the same size.
        if (parent->virtualDiskSize != uint64_t(diskLength))
            throw failure("the parent " + parentPath + " holds a disk of " +
                          std::to_string(parent->virtualDiskSize) + " bytes, this volume's disk has " +
                          std::to_string(diskLength));
        // The linkage ties the image to the parent's present content: a parent whose data is
        // written later gets a new GUID and no longer matches.
        std::string linkage = image_guid(parentPath);
        record.reset(front.CreateDifferencing(
            {{L"parent_linkage", wide(linkage)}, {L"relative_path", wide(parentPath)}}, attributes));
    }
    std::unique_ptr<BuiltStream> image(record->builder->Build());
    // Staying in the target's directory keeps the rename within one file system, where it replaces
    // an older image in one step.
    const std::string temporary = imagePath + ".tmp";
    try {
        write_image(*image, temporary);
        if (rename(temporary.c_str(), imagePath.c_str()) != 0)
            throw failure("cannot rename " + temporary + " to " + imagePath + ": " + why());
    } catch (...) {
        // Also reached when the temporary file could not be created; the result of unlink is
        // ignored, so the first error is the one reported.
        unlink(temporary.c_str());
        close(fd);
        throw;
    }
    close(fd);
    front.GetImageAttributes(incr, attributes);
    // emplace keeps a value already stored under this key.
    attributes.emplace("BBB_START_VOLUME_OFFSET", std::to_string(gpt.GetVolumeOffset()));
    for (const auto &a : attributes)
        printf("*%s=%s\n", a.first.c_str(), a.second.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        // An exception with empty text still yields a readable message.
        fprintf(stderr, "vhdxdemo: %s\n", e.what()[0] ? e.what() : "the image could not be built");
        return 1;
    }
}
