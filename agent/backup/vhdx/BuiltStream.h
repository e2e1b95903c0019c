// BuiltStream: the read-only sparse stream over an image that a builder laid
// out as extents sorted by disk offset. Every byte that no extent covers
// reads as zero. At most one extent is open at a time: the one the last read
// was served from.
//
// Thread safety: none; one thread reads a built stream at a time. Failures
// inside a read are logged and thrown as a plain std::exception.
#pragma once

#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/ZeroStream.h"

#include <memory>
#include <vector>

class BuiltStream : public SparseStream
{
  public:
    // Takes ownership of the extents, which it sorts by disk offset (equal offsets keep their order).
    BuiltStream(int64_t length, const std::vector<BuilderExtent *> &extents);
    BuiltStream(const BuiltStream &) = delete;
    BuiltStream &operator=(const BuiltStream &) = delete;
    // Deletes the zero stream and every extent (an open one without Close).
    ~BuiltStream() override;

    bool CanRead() override { return true; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return false; }
    void Close() override {}
    void Flush() override {}
    // Bytes of the extents and zeros of the gaps, up to count or the length. A read at or past the
    // length throws "BuiltStream reading beyond the length".
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // Origin 1 adds the position, 2 the length; no range check.
    int64_t Seek(int64_t offset, int32_t origin) override;
    void SetLength(int64_t) override {}
    // Throws "Operation Notsupported".
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;
    // Every extent's allocated ranges, in list order, not merged.
    std::vector<DiskExtent> GetAllocatedExtents() override;
    // GetAllocatedExtents of the first call, kept.
    std::vector<DiskExtent> &GetExtentList() override;

    // The extents in their sorted order.
    const std::vector<BuilderExtent *> &Extents() const { return extents; }

  private:
    // The first extent starting at or after position, or null.
    BuilderExtent *FindNext(int64_t position);
    // The extent containing position, or null.
    BuilderExtent *Find(int64_t position);
    int32_t ReadLoop(uint8_t *buffer, int32_t offset, int32_t count);

    std::unique_ptr<ZeroStream> zeroStream;  // serves the gaps
    int64_t length;                          // the image length
    std::vector<BuilderExtent *> extents;    // owned, sorted by diskOffset
    BuilderExtent *current = nullptr;        // the open extent, or null
    int64_t position = 0;                    // the current position
    std::vector<DiskExtent> extentListCache; // the first GetExtentList
    bool cached = false;                     // extentListCache is filled
};
