// MemoryStream: a stream over a memory buffer. Reads and writes do not move
// the position: callers set it before each one.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

class MemoryStream : public Stream
{
  public:
    // With owned 1 the stream deletes data (as an array) when destroyed.
    MemoryStream(bool canRead, bool canWrite, bool canSeek, int64_t length, uint8_t *data, int32_t owned);
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;
    ~MemoryStream() override;

    bool CanRead() override { return canRead; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return canSeek; }
    bool CanWrite() override { return canWrite; }
    // Throws "Operation not implemented".
    void Close() override;
    // Throws "Operation not implemented".
    void Flush() override;
    // Copies min(count, length - position) bytes from the position.
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // A negative result throws "Attempt to move before start of stream" and keeps the position.
    int64_t Seek(int64_t offset, int32_t origin) override;
    // Sets the length; the buffer is not resized.
    void SetLength(int64_t n) override { length = n; }
    // Copies count bytes to the position; callers keep writes inside the buffer.
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;

  private:
    bool canRead;         // capability flags
    bool canWrite;        //
    bool canSeek;         //
    int64_t length;       // bytes of data in use
    int64_t position = 0; // where the next read or write starts
    uint8_t *data;        // the buffer
    int32_t owned;        // 1: deleted by the stream
};
