// VolumeStream: sector-aligned transfers of a volume through one buffer.
#include "agent/backup/vhdx/VolumeStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_numtext.h"

#include <algorithm>
#include <errno.h>
#include <stdexcept>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

VolumeStream::VolumeStream(int fd_, int32_t sectorSize_, int32_t transferSize_, bool canSeek_, bool canRead_,
                           bool canWrite_)
    : sectorSize(sectorSize_), transferSize(transferSize_), fd(fd_), canSeek(canSeek_), canRead(canRead_),
      canWrite(canWrite_), transferBuffer(new uint8_t[(size_t)transferSize_ + (size_t)sectorSize_])
{
    uintptr_t at = (uintptr_t)transferBuffer.get();
    aligned = transferBuffer.get() + (sectorSize - at % (uintptr_t)sectorSize) % (uintptr_t)sectorSize;
}

void VolumeStream::Close()
{
    if (fd != -1) kp_close(fd);
    fd = -1;
}

void VolumeStream::Flush()
{
    kp_fsync(fd);
}

void VolumeStream::SeekDevice(int64_t at)
{
    if (kp_lseek(fd, at, SEEK_SET) != at) throw std::runtime_error("VolumeStream:kp_stream seek failed.\n");
}

int32_t VolumeStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    int64_t L = GetLength();
    if (count <= 0) return 0;
    int32_t delivered = 0;
    while (delivered < count) {
        int64_t start = sectorSize * (position / sectorSize);
        int64_t skip = position - start;
        if (position >= L) {
            BB_TRACE(1, "VolumeStream End of Volume Reached\n");
            memset(buffer + offset + delivered, 0, (size_t)(count - delivered));
            return count;
        }
        SeekDevice(start);
        int64_t want = std::min<int64_t>(transferSize, L - start);
        ssize_t got = ::read(fd, aligned, (size_t)want);
        if (got < 0) {
            BB_TRACE(3, "KpStream::Read error %d, count = %d, bytes read = %d, handle = %d\n", errno, count,
                     (int)got, fd);
            throw std::runtime_error("KpStream::Read error");
        }
        if (got != want)
            BB_TRACE(3, "KpStream::Read incomplete error return code = %d, count = %d, bytes read = %d\n",
                     errno, count, (int)got);
        // A short transfer goes on from where it stopped; one that gives nothing past the skipped
        // head of the sector (the device ended before the volume did) would otherwise be
        // backed up as zeros.
        if (got <= skip) throw std::runtime_error("KpStream::Read error");
        int32_t n = (int32_t)std::min<int64_t>(count - delivered, got - skip);
        memcpy(buffer + offset + delivered, aligned + skip, (size_t)n);
        position += n;
        delivered += n;
    }
    return delivered;
}

int64_t VolumeStream::Seek(int64_t offset, int32_t origin)
{
    int64_t to = origin == 1 ? position + offset : origin == 2 ? GetLength() + offset : offset;
    if (to < 0) throw std::runtime_error("VolumeStream failure, Attempt to move before beginning of disk");
    position = to;
    return to;
}

int32_t VolumeStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    if (position % sectorSize != 0 || count % sectorSize != 0)
        throw std::runtime_error("VolumeStream::Write: Misaligned write position or count");
    int32_t written = 0;
    while (written < count) {
        SeekDevice(position);
        int32_t piece = std::min(transferSize, count - written);
        memcpy(aligned, buffer + offset + written, (size_t)piece);
        ssize_t n = ::write(fd, aligned, (size_t)piece);
        if (n <= 0) {
            int saved = errno;
            perror("Write error");
            BB_TRACE(3, "KpStream::Write error %d, count = %d, bytes read = %d\n", saved, count, (int)n);
            throw std::runtime_error("KpStream::Write error.");
        }
        if (n < piece) {
            int saved = errno;
            perror("Incomplete write");
            BB_TRACE(3, "KpStream::Write incomplete error return code = %d, count = %d, bytes read = %d\n",
                     saved, count, (int)n);
        }
        BB_TRACE(3, "VolumeStream :: offset = %s, length = %d.\n", kp_int64str(position), (int)n);
        position += n;
        written += (int32_t)n;
        if (written < count && position % sectorSize != 0)
            throw std::runtime_error("VolumeStream::Write: Misaligned write position or count");
    }
    return written;
}

std::vector<DiskExtent> VolumeStream::GetAllocatedExtents()
{
    if (extents.empty()) extents.push_back(DiskExtent(0, (uint64_t)GetLength(), 0, 0));
    return extents;
}
