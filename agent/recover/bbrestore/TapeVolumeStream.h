// TapeVolumeStream: the volume inside a block-based backup image that can
// only be read as a save set. A volume position becomes a byte offset of
// the image file through the image's block allocation table; the record
// stream is aimed at that offset and read.
//
// Thread safety: used by the one restore thread that owns the record stream.
#pragma once

#include "agent/recover/bbrestore/XdrMmdStream.h"

#include <stdint.h>
#include <vector>

class TapeVolumeStream : public SparseStream
{
  public:
    // source: the record stream; bat: the image's table of batCount entries; volumeOffset: the
    // volume's disk offset in the image. All borrowed; they must outlive the stream.
    TapeVolumeStream(XdrMmdStream *source, const uint64_t *bat, uint64_t batCount, int64_t volumeOffset);

    // The image file offset of volume position p: 0 when its block is absent. Throws
    // std::runtime_error when its table index lies past the table.
    uint64_t ImageOffset(int64_t p) const;

    bool CanRead() override { return canRead; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return canSeek; }
    bool CanWrite() override { return canWrite; }
    // Throws "Close Method is not supported in TapeVolumeStream\n".
    void Close() override;
    // Throws "Flush Method is not supported in TapeVolumeStream\n".
    void Flush() override;
    // count bytes of the volume at the position (a block the table marks absent reads as zeros);
    // count. A read that crosses a 2 MiB block is split at the block's end. Failures are thrown
    // as a plain std::exception.
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // Origin 1 only; a negative result throws "VolumeStream failure, Attempt to move before
    // beginning of disk", another origin "TapeVolumeStream:Seek from otherthan begin is not supported".
    int64_t Seek(int64_t offset, int32_t origin) override;
    void SetLength(int64_t n) override { length = n; }
    // Throws "TapeVolumeStream: Write() method not supported\n".
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;
    // The present ranges the creator stored; one range over the whole length when it stored none.
    std::vector<DiskExtent> GetAllocatedExtents() override;
    std::vector<DiskExtent> &GetExtentList() override { return extents; }

  private:
    XdrMmdStream *source;            // the record stream, borrowed
    bool canSeek = true;             // capability flags
    bool canRead = true;             //
    bool canWrite = false;           //
    int64_t length = 0;              // the volume length
    int64_t position = 0;            // volume position
    const uint64_t *bat;             // the image's table, borrowed ("_bat_buf")
    uint64_t batCount;               // its entries
    int64_t volumeOffset;            // disk offset of the volume in the image
    std::vector<DiskExtent> extents; // present ranges, filled by the creator
};
