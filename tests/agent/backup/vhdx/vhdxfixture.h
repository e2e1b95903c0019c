// What the image tests share: a disk in memory or of zeros whose
// allocation is a given extent list, the image a built stream reads as,
// written to a file the way the pump writes it, and little-endian peeks.
#pragma once

#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/backup/vhdx/ZeroStream.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <stdint.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vhdxtest
{

constexpr uint64_t MiB = 1024 * 1024;

// A pattern byte of disk offset i that differs between neighbouring sectors and blocks.
inline uint8_t pattern(uint64_t i, uint32_t seed)
{
    return uint8_t((i * 131 + (i >> 9) * 7 + (i >> 21) + seed) | 1);
}

// A disk in memory: pattern bytes where extents say data lie, zeros elsewhere.
class MemoryDisk
{
  public:
    MemoryDisk(uint64_t size, const std::vector<DiskExtent> &extents, uint32_t seed = 0)
        : bytes(size, 0), memory(true, false, true, int64_t(size), bytes.data(), 0),
          sparse(&memory, 0, extents)
    {
        for (const DiskExtent &e : extents)
            for (uint64_t i = e.offset; i < e.offset + e.length && i < size; i++)
                bytes[i] = pattern(i, seed);
    }
    MemoryDisk(const MemoryDisk &) = delete;
    SparseStream *stream() { return &sparse; }
    std::vector<uint8_t> bytes;

  private:
    MemoryStream memory;
    SparseWrapperStream sparse;
};

// A large disk of zeros whose allocation is extents (nothing held in memory).
class ZeroDisk
{
  public:
    ZeroDisk(uint64_t size, const std::vector<DiskExtent> &extents)
        : zeros(int64_t(size)), sparse(&zeros, 0, extents)
    {
    }
    SparseStream *stream() { return &sparse; }

  private:
    ZeroStream zeros;
    SparseWrapperStream sparse;
};

// Every byte of a built stream, front to back.
inline std::vector<uint8_t> image_bytes(BuiltStream &image)
{
    std::vector<uint8_t> out(size_t(image.GetLength()));
    int64_t at = 0;
    image.SetPosition(0);
    while (at < image.GetLength()) {
        int32_t want = int32_t(std::min<int64_t>(image.GetLength() - at, 4 * int64_t(MiB)));
        int32_t n = image.Read(out.data() + at, 0, want);
        if (n <= 0) throw std::runtime_error("built stream ended early");
        at += n;
    }
    return out;
}

// Writes the built stream to path as the pump does: only its allocated
// ranges, at their offsets, in a file of the stream's length.
inline void write_image(BuiltStream &image, const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::vector<uint8_t> buffer(4 * MiB);
    for (const DiskExtent &e : image.GetAllocatedExtents()) {
        uint64_t done = 0;
        while (done < e.length) {
            image.SetPosition(int64_t(e.offset + done));
            int32_t want = int32_t(std::min<uint64_t>(e.length - done, buffer.size()));
            int32_t n = image.Read(buffer.data(), 0, want);
            if (n <= 0 || pwrite(fd, buffer.data(), size_t(n), off_t(e.offset + done)) != n) {
                close(fd);
                throw std::runtime_error("cannot write " + path);
            }
            done += uint64_t(n);
        }
    }
    if (ftruncate(fd, off_t(image.GetLength())) != 0 || close(fd) != 0)
        throw std::runtime_error("cannot finish " + path);
}

inline uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    return VhdxGet32(b.data(), at);
}
inline uint64_t get64(const std::vector<uint8_t> &b, size_t at)
{
    return VhdxGet64(b.data(), at);
}

} // namespace vhdxtest
