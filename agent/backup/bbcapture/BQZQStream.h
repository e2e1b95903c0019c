// BQZQStream: the stream over an appliance file descriptor, opened by the
// stream or by whoever attaches it (the descriptor then stays theirs: the
// stream never closes it on its own). Every read and write carries the
// position, so the appliance file itself is never positioned.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

#include <sys/types.h>

class BQZQStream : public Stream
{
  public:
    // connection: the appliance wrapper's connection index for Open.
    explicit BQZQStream(int connection = 0) : cd(connection) {}
    BQZQStream(const BQZQStream &) = delete;
    BQZQStream &operator=(const BQZQStream &) = delete;
    // Leaves the descriptor open: it belongs to whoever opened it.
    ~BQZQStream() override = default;

    // Opens path through the wrapper on the connection; true when it worked.
    bool Open(const char *path, int flags, mode_t mode);
    // Open with the open flag 0x100 added.
    bool OpenEx(const char *path, int flags, mode_t mode);
    // Attaches a descriptor opened elsewhere.
    void SetDescriptor(int descriptor) { fd = descriptor; }
    // The sixth counter of the descriptor's active-write statistics in out
    // (0 first); false after a debug line when the wrapper fails.
    bool GetApplianceWriteStats(uint64_t &out);

    bool CanRead() override { return canRead; }
    // Sets the position, then Seek there.
    void SetPosition(int64_t p) override;
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return canSeek; }
    bool CanWrite() override { return canWrite; }
    // Closes the descriptor through the wrapper unless it is -1.
    void Close() override;
    // The transferred bytes of the descriptor through the storage layer; 0 on a failure.
    void GetWriteStats(uint64_t &out) override;
    void Flush() override;
    // Reads up to count bytes at the position and moves it by what was
    // delivered; throws "BQZQStream::Read error." when the wrapper fails.
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // Moves the position only; a result before the start throws "Attempt to
    // move before start of stream" and leaves it.
    int64_t Seek(int64_t offset, int32_t origin) override;
    // Sets the length field.
    void SetLength(int64_t n) override { length = n; }
    // Writes count bytes at the position and moves it by count; throws
    // "BQZQStream::WriteFile error" when the wrapper fails or takes fewer.
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;

  private:
    int cd;               // connection index of the appliance wrapper
    int fd = -1;          // the appliance descriptor, -1 when none; not owned
    bool canSeek = true;  // capability flags, all true
    bool canRead = true;  //
    bool canWrite = true; //
    int64_t length = 0;   // set by SetLength
    int64_t position = 0; // where the next read or write goes
};
