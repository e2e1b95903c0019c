// The stream interface that all data of a block-based backup or restore
// moves through: a byte stream with a position, a length, capability flags,
// read, write and seek (Stream); one that also says which of its ranges hold
// data (SparseStream); and one that maps its ranges into its parent's
// coordinates (MappedStream). The operations keep one order for every stream
// class of the capture and the image builders.
//
// Thread safety: a stream is used by one thread at a time; none locks.
// Failures of Read, Write and Seek are thrown as std::runtime_error with a
// fixed text; no stream returns an error code.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"

#include <stdint.h>
#include <vector>

// Where SeekInRegion finds a region of an image in a file.
struct StreamRegion {
    int64_t imageStart = 0;  // start of the region in image coordinates
    int64_t sourceStart = 0; // the matching start in the stream's file
};

class Stream
{
  public:
    // True when Read is allowed.
    virtual bool CanRead() = 0;
    // The next Read or Write starts at this byte.
    virtual void SetPosition(int64_t position) = 0;
    // The current position.
    virtual int64_t GetPosition() = 0;
    // The stream's length in bytes.
    virtual int64_t GetLength() = 0;
    // True when Seek is allowed.
    virtual bool CanSeek() = 0;
    // True when Write is allowed.
    virtual bool CanWrite() = 0;
    // Releases the underlying file; the base does nothing.
    virtual void Close();
    // Stores the target's transferred-bytes statistic in out; the base stores 0.
    virtual void GetWriteStats(uint64_t &out);
    // Pushes written data to the target.
    virtual void Flush() = 0;
    // Reads up to count bytes into buffer + offset at the position; returns how many it produced.
    virtual int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) = 0;
    // Moves the position: origin 0 from the start, 1 from the position, 2 from the end. Returns it.
    virtual int64_t Seek(int64_t offset, int32_t origin) = 0;
    // Positions the underlying file at an image offset translated through region; the base returns 0.
    virtual int64_t SeekInRegion(const StreamRegion &region, int64_t offset, int32_t origin);
    // Sets the length.
    virtual void SetLength(int64_t length) = 0;
    // Writes count bytes from buffer + offset at the position; returns how many were taken.
    virtual int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) = 0;
    virtual ~Stream();
};

class SparseStream : public Stream
{
  public:
    // The ranges that hold data, ascending and not overlapping, as a new vector.
    virtual std::vector<DiskExtent> GetAllocatedExtents() = 0;
    // The stream's own extent list, not copied; the base answers one shared empty list,
    // which no caller may change.
    virtual std::vector<DiskExtent> &GetExtentList();
    // Copies the sector bitmap of the data just read into buffer (size bytes); true when one was
    // supplied. The base leaves the buffer alone and returns false.
    virtual bool GetSectorBitmap(uint8_t *buffer, uint32_t size);
};

class MappedStream : public SparseStream
{
  public:
    // The ranges of the parent that hold bytes [offset, offset + count) of this stream.
    virtual std::vector<DiskExtent> MapRange(int64_t offset, int64_t count) = 0;
};
