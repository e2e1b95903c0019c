// The pieces a builder lays an image out of: BuilderExtent, one piece at a
// fixed disk offset that produces its bytes on demand, with the generic
// members over a memory buffer, a whole stream and a sparse stream (such as
// a volume), and SearchExtent, the key of an extent lookup.
//
// Thread safety: an extent is read by the one thread that reads its built
// stream. The streams an extent reads from are borrowed and must outlive it.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

#include <stdint.h>
#include <vector>

class BuilderExtent
{
  public:
    int64_t diskOffset; // offset of the piece's first byte in the image
    int64_t length;     // bytes of the piece

    BuilderExtent(int64_t diskOffset_, int64_t length_) : diskOffset(diskOffset_), length(length_) {}
    virtual ~BuilderExtent();
    // The parts of the piece that hold data, in image coordinates; the base: the whole piece.
    virtual std::vector<DiskExtent> GetAllocatedRanges();
    // Called when a read of the built stream enters the piece.
    virtual void Open() = 0;
    // Writes the piece's bytes from image offset position (inside the piece) at buffer + offset;
    // count may reach past the piece, which then produces at most the bytes up to its end.
    // Returns how many it produced.
    virtual int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) = 0;
    // Called when a read of the built stream leaves the piece.
    virtual void Close() = 0;
};

// The key of a lookup: the position searched, length 1. Produces nothing.
class SearchExtent : public BuilderExtent
{
  public:
    explicit SearchExtent(int64_t position) : BuilderExtent(position, 1) {}
    void Open() override {}
    int32_t Read(int64_t, uint8_t *, int32_t, int32_t) override { return 0; }
    void Close() override {}
};

// Bytes from a memory buffer. With owned 1 the extent deletes the buffer (as an array) when it is
// closed or destroyed; with 0 it never does.
class BuilderBufferExtent : public BuilderExtent
{
  public:
    BuilderBufferExtent(int64_t diskOffset, int64_t length, uint8_t *buffer, int32_t owned);
    BuilderBufferExtent(const BuilderBufferExtent &) = delete;
    BuilderBufferExtent &operator=(const BuilderBufferExtent &) = delete;
    ~BuilderBufferExtent() override;
    void Open() override {}
    // Throws std::runtime_error once Close has released an owned buffer.
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override;
    void Close() override;

  private:
    uint8_t *buffer; // the bytes; null once released
    int32_t owned;   // 1: deleted by the extent
};

// The bytes of a whole stream (borrowed); the piece's length is the stream's length at construction.
class BuilderStreamExtent : public BuilderExtent
{
  public:
    BuilderStreamExtent(int64_t diskOffset, Stream *stream);
    void Open() override {}
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override;
    void Close() override {}

  private:
    Stream *stream; // borrowed
};

// The bytes of a sparse stream (borrowed, a volume); its allocated ranges moved into the image.
class BuilderSparseStreamExtent : public BuilderExtent
{
  public:
    BuilderSparseStreamExtent(int64_t diskOffset, SparseStream *stream);
    std::vector<DiskExtent> GetAllocatedRanges() override;
    void Open() override {}
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override;
    void Close() override {}

  private:
    SparseStream *stream; // borrowed
};
