// ZeroStream: a read-only stream of zeros of a given length, holding no
// data; the built stream serves the gaps of an image from it.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

class ZeroStream : public MappedStream
{
  public:
    explicit ZeroStream(int64_t length_) : length(length_) {}

    bool CanRead() override { return true; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return false; }
    void Close() override {}
    void Flush() override {}
    // Zeros up to the length; the first read at the length returns 0, every later one (and any
    // read past the length) throws "Attempt to read beyond end of stream".
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // A negative result throws "Attempt to move before beginning of disk" and keeps the position.
    int64_t Seek(int64_t offset, int32_t origin) override;
    // Throws "Operation Notsupported".
    void SetLength(int64_t n) override;
    // Throws "Operation Notsupported".
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;
    std::vector<DiskExtent> GetAllocatedExtents() override { return extents; }
    std::vector<DiskExtent> &GetExtentList() override { return extents; }
    std::vector<DiskExtent> MapRange(int64_t, int64_t) override { return {}; }

  private:
    int64_t length;                  // bytes of zeros
    int64_t position = 0;            // the current position
    bool endReached = false;         // a read at the length happened; never cleared
    std::vector<DiskExtent> extents; // always empty
};
