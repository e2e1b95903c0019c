// XdrDfaStream: the encoding side of a save session's XDR stream as a
// stream, continuous and write-only as the block image writer builds it:
// every write is put into the XDR stream, and a counter the XDR stream keeps
// tells how many bytes it took.
#pragma once

#include "agent/backup/bbcapture/Stream.h"
#include "rpc/lib/xdr.h"

class XdrDfaStream : public Stream
{
  public:
    // xdrs: the XDR stream written into (borrowed). When it has a control
    // operation it is asked to keep the byte counter.
    explicit XdrDfaStream(XDR *xdrs);
    XdrDfaStream(const XdrDfaStream &) = delete;
    XdrDfaStream &operator=(const XdrDfaStream &) = delete;

    // The bytes the XDR stream took so far: the size of the image written.
    int64_t GetBytesWritten() const { return (int64_t)written; }

    bool CanRead() override { return canRead; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return canSeek; }
    bool CanWrite() override { return canWrite; }
    // The save file's transferred bytes through the storage layer; 0 on a failure.
    void GetWriteStats(uint64_t &out) override;
    // Pushes what the XDR stream buffers to its file.
    void Flush() override;
    // Throws "XdrDfaStream::Read operation not supported on Write only stream."
    // on this write-only stream.
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // Always throws: the stream is continuous.
    int64_t Seek(int64_t offset, int32_t origin) override;
    void SetLength(int64_t n) override { length = n; }
    // Puts count bytes; throws "xdrdfastream::putbytes encountered error."
    // when the XDR stream refuses them or, after one flush, has not taken
    // them all.
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;

  private:
    XDR *xdrs;            // borrowed
    bool canSeek = false; // continuous
    bool canRead = false; // write-only
    bool canWrite = true; //
    int64_t length = 0;   // set by SetLength
    int64_t position = 0; // set by SetPosition only
    uint64_t written = 0; // kept by the XDR stream once it has the counter
};
