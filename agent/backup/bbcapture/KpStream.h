// KpStream: the stream over a local file descriptor, which it owns. Reads
// and writes go to the descriptor's own file offset; the position field is
// set only by SetPosition, and the length field by nobody (SetLength
// truncates or extends the file alone).
#pragma once

#include "agent/backup/bbcapture/Stream.h"

#include <sys/types.h>

class KpStream : public Stream
{
  public:
    KpStream() = default;
    KpStream(const KpStream &) = delete;
    KpStream &operator=(const KpStream &) = delete;
    // Closes the descriptor unless it is -1.
    ~KpStream() override;

    // Opens path (kp_open); true when a descriptor was got.
    bool Open(const char *path, int flags, mode_t mode);
    // Creates path (kp_creat); true when a descriptor was got.
    bool Create(const char *path, mode_t mode);
    // Attaches an open descriptor, which the stream then owns.
    void SetDescriptor(int descriptor) { fd = descriptor; }

    bool CanRead() override { return canRead; }
    // Sets the position field, then seeks the descriptor there.
    void SetPosition(int64_t p) override;
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return canSeek; }
    bool CanWrite() override { return canWrite; }
    // Closes the descriptor unless it is -1, then forgets it.
    void Close() override;
    void Flush() override;
    // One read of count bytes; anything less than count throws "KpStream::Read error".
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // Seeks the descriptor; throws "kp_stream seek failed.\n" when it lands elsewhere than offset.
    int64_t Seek(int64_t offset, int32_t origin) override;
    // Truncates or extends the file; the length field stays.
    void SetLength(int64_t n) override;
    // One write of count bytes; anything less than count throws "KpStream::Write error.".
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;

  private:
    int fd = -1;          // the owned descriptor, -1 when none
    bool canSeek = true;  // capability flags, all true
    bool canRead = true;  //
    bool canWrite = true; //
    int64_t length = 0;   // never set: the file's size is not tracked
    int64_t position = 0; // the last SetPosition
};
