// The image-file streams of the appliance, an NFS export and the cloud
// gateway, and the appliance's checksums of a local image file: the VHDX image
// layer and the merge stream read an image through them like any other stream.
//
// Thread safety: a stream is used by the target's single thread.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

#include <stdint.h>
#include <string>
#include <vector>

struct fsys_handle;

// The backup an image file holds: the file's name without ".ss".
std::string image_backup_id(const std::string &path);

// The appliance's checksums of a local file's stored bytes, which the appliance folder above the file
// keeps for it (a CRC-32 of each 4 KiB block, 0 for a block it keeps none of).
class ApplianceSums
{
  public:
    // Reads the checksums of the file of length bytes open on fd at path (none for a file that keeps
    // none); throws errfailure, the refusal naming the file, when it keeps some that cannot be read.
    void Load(int fd, const std::string &path, uint64_t length);
    // The offset of the first 4 KiB block of [at, at + n) whose checksum fails, data the bytes read
    // there (a block only partly in them is read from fd whole); -1 when every one is sound.
    int64_t FirstFailing(int fd, int64_t at, const uint8_t *data, int32_t n) const;

  private:
    std::vector<uint32_t> sums; // by block; empty when the file keeps none
};

// An open image file of the appliance through the storage access layer, read at the stream's
// position; a read that fails throws the failure naming the image, its backup, the offset and the
// appliance's own words. The backup's images are never written.
class BQApplianceStream : public Stream
{
  public:
    // access: the connection's handle (borrowed); file: its descriptor, which the stream closes.
    BQApplianceStream(fsys_handle *access, int file, int64_t length, const std::string &path)
        : access(access), file(file), length(length), path(path)
    {
    }
    BQApplianceStream(const BQApplianceStream &) = delete;
    BQApplianceStream &operator=(const BQApplianceStream &) = delete;
    ~BQApplianceStream() override { Close(); }
    bool CanRead() override { return true; }
    bool CanWrite() override { return false; }
    bool CanSeek() override { return true; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    void SetLength(int64_t l) override { length = l; }
    int64_t Seek(int64_t offset, int32_t origin) override;
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;
    void Flush() override {}
    void Close() override;

  private:
    fsys_handle *access;
    int file; // -1 once closed
    int64_t length;
    int64_t position = 0;
    std::string path; // the image as named on the data target
};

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
    // The gateway's fsync; a failure is posted to standard error and thrown.
    void Flush() override;
    // A failure of the gateway's close is posted to standard error: the stream is gone either way.
    void Close() override;

  private:
    void *mount;   // gateway mount of the data-target connection
    int file = -1; // gateway file descriptor
    int64_t length = 0;
    int64_t position = 0;
};
