// SubStream: a window [start, start + length) onto a parent stream, read and
// written in window coordinates; over a sparse parent it reports the
// parent's allocation inside the window.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

class SubStream : public MappedStream
{
  public:
    // parent is borrowed. Throws "Substream extends beyond end of parent stream" when the window
    // ends past the parent's length.
    SubStream(Stream *parent, int64_t start, int64_t length);

    bool CanRead() override { return parent->CanRead(); }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return parent->CanSeek(); }
    bool CanWrite() override { return parent->CanWrite(); }
    void Close() override {}
    void Flush() override { parent->Flush(); }
    // The parent's bytes up to the window's end; 0 past it. A negative count throws.
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // A negative result throws "Attempt to move before start of stream" and keeps the position.
    int64_t Seek(int64_t offset, int32_t origin) override;
    // Throws "Attempt to change length of a substream".
    void SetLength(int64_t n) override;
    // Writes inside the window only: a negative count or one reaching past the window throws
    // before anything is written.
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;
    // The parent's allocation clipped to the window (window coordinates), or the whole window.
    std::vector<DiskExtent> GetAllocatedExtents() override;
    // The parent's sector bitmap at the window's start, when the parent is sparse.
    bool GetSectorBitmap(uint8_t *buffer, uint32_t size) override;
    std::vector<DiskExtent> MapRange(int64_t offset, int64_t count) override;

  private:
    int64_t position = 0; // in window coordinates
    int64_t start;        // the window's offset in the parent
    int64_t length;       // the window's length
    Stream *parent;       // borrowed
};
