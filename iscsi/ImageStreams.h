// The image-file streams of an NFS export and of the cloud gateway: the
// VHDX image layer and the merge stream read an image through them like any
// other stream.
//
// Thread safety: a stream is used by the target's single thread.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

#include <stdint.h>

// An open file of the NFS client; reads and writes at the file's own offset.
class BQNFSStream : public Stream
{
  public:
    explicit BQNFSStream(int connection) : connection(connection) {}
    ~BQNFSStream() override { Close(); }
    void SetFile(int fd) { file = fd; }
    bool CanRead() override { return true; }
    bool CanWrite() override { return true; }
    bool CanSeek() override { return true; }
    void SetPosition(int64_t position) override;
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    void SetLength(int64_t l) override { length = l; }
    int64_t Seek(int64_t offset, int32_t origin) override;
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;
    void Flush() override;
    void Close() override;

  private:
    int connection; // NFS connection descriptor (the file calls do not need it)
    int file = -1;  // NFS file descriptor
    int64_t length = 0;
    int64_t position = 0;
};

// An open file of the cloud gateway; reads and writes at the stream's position.
class BQCloudStream : public Stream
{
  public:
    explicit BQCloudStream(void *mount) : mount(mount) {}
    ~BQCloudStream() override { Close(); }
    void SetFile(int fd) { file = fd; }
    bool CanRead() override { return true; }
    bool CanWrite() override { return true; }
    bool CanSeek() override { return true; }
    void SetPosition(int64_t p) override;
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    void SetLength(int64_t l) override { length = l; }
    int64_t Seek(int64_t offset, int32_t origin) override;
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;
    // The gateway's fsync; a failure is logged, as the stream interface has no error result.
    void Flush() override;
    void Close() override;
    // The fsync of Flush as an error object (null on success).
    struct errinfo *FlushResult();
    // The close of Close as an error object (null on success).
    struct errinfo *CloseResult();

  private:
    void *mount;   // gateway mount of the data-target connection
    int file = -1; // gateway file descriptor
    int64_t length = 0;
    int64_t position = 0;
};
