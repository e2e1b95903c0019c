// DfaFsysStream: the stream over a file of the storage access layer (an
// appliance, cloud gateway or file-device file), every call going through
// the access handle it is given. It closes the file when destroyed only
// when it owns it.
#pragma once

#include "agent/backup/bbcapture/Stream.h"
#include "bxr/lib/storage/fsys.h"

class DfaFsysStream : public Stream
{
  public:
    // handle: the access handle (borrowed); file: its descriptor, -1 for
    // none; owned: 1 when the stream closes the file at its end.
    DfaFsysStream(fsys_handle *handle, int64_t file, int32_t owned)
        : access(handle), fd(file), ownership(owned)
    {
    }
    DfaFsysStream(const DfaFsysStream &) = delete;
    DfaFsysStream &operator=(const DfaFsysStream &) = delete;
    // Closes an owned file.
    ~DfaFsysStream() override;

    // The file's size from the storage layer; throws
    // "DfaFsysStream::Could not find the size of fsystream. \n" when it cannot tell.
    int64_t GetFileSize();

    bool CanRead() override { return canRead; }
    // Sets the position and positions the file there.
    void SetPosition(int64_t p) override;
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return canSeek; }
    bool CanWrite() override { return canWrite; }
    void Close() override;
    void Flush() override;
    // Reads count bytes at the position and moves it by count; fewer throws
    // "DfaFsysStream::Read Incomplete read".
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // The position offset and origin give; the stream's position stays, and a
    // result other than it throws "DfaFsysStream::Seek failed".
    int64_t Seek(int64_t offset, int32_t origin) override;
    // Positions the file at the image offset translated through region; the result is the position.
    int64_t SeekInRegion(const StreamRegion &region, int64_t offset, int32_t origin) override;
    void SetLength(int64_t n) override { length = n; }
    // Writes count bytes at the position (which stays: callers position each
    // write); fewer throws "DfaFsysStream::WriteFile Incomplete write.".
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;

  private:
    bool canSeek = true;  // capability flags, all true
    bool canRead = true;  //
    bool canWrite = true; //
    int64_t length = 0;   // set by SetLength
    int64_t position = 0; // where the next read or write goes
    fsys_handle *access;  // every call goes through it; borrowed
    int64_t fd;           // the file, -1 when none
    int32_t ownership;    // 1: closed by the destructor
};
