// VolumeStream: the sparse stream over an open block device or volume
// snapshot. All device I/O goes through one sector-aligned transfer buffer:
// every transfer starts on a sector boundary and moves at most one transfer
// buffer per system call. The descriptor belongs to the creator.
//
// Thread safety: none; one thread uses a stream at a time.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

#include <memory>

class VolumeStream : public SparseStream
{
  public:
    // Over descriptor fd (not owned), with sectorSize (512) and transferSize bytes per call;
    // length and position 0, an empty extent list.
    VolumeStream(int fd, int32_t sectorSize, int32_t transferSize, bool canSeek, bool canRead, bool canWrite);
    VolumeStream(const VolumeStream &) = delete;
    VolumeStream &operator=(const VolumeStream &) = delete;

    bool CanRead() override { return canRead; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return canSeek; }
    bool CanWrite() override { return canWrite; }
    // Closes the descriptor unless it is -1, then forgets it.
    void Close() override;
    void Flush() override;
    // count bytes from the position, each transfer from a sector boundary. Bytes at or past the
    // volume's end read as zeros; a device that delivers less anywhere before its end throws
    // "KpStream::Read error", so a read never returns bytes it did not fill.
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // A negative result throws "VolumeStream failure, Attempt to move before beginning of disk".
    int64_t Seek(int64_t offset, int32_t origin) override;
    // Sets the volume length; the device is not touched.
    void SetLength(int64_t n) override { length = n; }
    // Writes count bytes at the position in transfers; position and count must be whole sectors
    // ("VolumeStream::Write: Misaligned write position or count").
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;
    // The list, made {0, length} first when it is empty.
    std::vector<DiskExtent> GetAllocatedExtents() override;
    std::vector<DiskExtent> &GetExtentList() override { return extents; }

  private:
    // Seeks the device to at; throws "VolumeStream:kp_stream seek failed.\n" when it lands elsewhere.
    void SeekDevice(int64_t at);

    int32_t sectorSize;                        // 512 in every use
    int32_t transferSize;                      // bytes per read or write call
    int fd;                                    // the device, -1 after Close
    bool canSeek, canRead, canWrite;           // capability flags
    int64_t length = 0;                        // the volume length
    int64_t position = 0;                      // the current position
    std::unique_ptr<uint8_t[]> transferBuffer; // transferSize + sectorSize bytes
    uint8_t *aligned;                          // its first sector-aligned byte
    std::vector<DiskExtent> extents;           // the allocation list
};
