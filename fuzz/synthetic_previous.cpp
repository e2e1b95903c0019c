// Fuzz target of what the synthetic full reads of the previous backup: its
// save-set attributes (the image's table offset and length and the volume's
// offset, one "name=value" a line up to the first NUL byte) and then its
// image file (in the compact form of vdfimage.h), whose allocation table
// steers which blocks are copied from it. The disk is built as the writer
// builds it and read to its end; a layout that does not fit the file is
// refused, and no read leaves the disk.
#include "agent/backup/bbcapture/BlockImageWriters.h"
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/ZeroStream.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/vdfimage.h"

#include <exception>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t VOLUME = 9 * MiB;

attrlist read_attributes(const std::string &text)
{
    attrlist l = nullptr;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            attrlist_add(&l, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
        at = end + 1;
    }
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    if (nul == nullptr) return 0;
    ss_t previous = {};
    previous.ss_al = read_attributes(std::string(reinterpret_cast<const char *>(data), size_t(nul - data)));
    ss_lst list = {nullptr, &previous};
    block_recover_info info;
    fill_previous_backup_recover_info("server", &list, &info);
    attrlist_free(previous.ss_al);

    vdffuzz::SparseFileStream file(nul + 1, size - size_t(nul + 1 - data));
    ZeroStream zeros{int64_t(VOLUME)};
    SparseWrapperStream volume(&zeros, 0, {{0, VOLUME}});
    const std::vector<DiskExtent> changed = {{4096, 4096}, {4 * MiB - 512, MiB}};
    int64_t diskSize = block_disk_size(int64_t(VOLUME));
    GptVolumeBuilder gpt(diskSize, block_disk_geometry(diskSize));
    gpt.SetVolumeStream(&volume);
    try {
        set_previous_image_layout(&gpt, info, uint64_t(file.GetLength()), &file, changed);
        std::unique_ptr<BuiltStream> disk(gpt.Build());
        std::vector<uint8_t> buffer(MiB);
        for (int64_t at = 0; at < disk->GetLength();) {
            disk->SetPosition(at);
            int32_t n = disk->Read(buffer.data(), 0, int32_t(std::min<int64_t>(disk->GetLength() - at, MiB)));
            kpfuzz::check(n > 0 && at + n <= disk->GetLength(), "reads stay inside the disk");
            at += n;
        }
    } catch (const std::exception &) {
    }
    free_previous_backup_recover_info(&info);
    return 0;
}
