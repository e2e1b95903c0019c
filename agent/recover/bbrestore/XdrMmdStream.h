// XdrMmdStream: the read-only stream over a direct-access retrieve of a
// save set through the media layer. SeekRecords names a byte range of the
// save set's data; it becomes a record list of the save set's stored
// segments, which starts the retrieve the first time and re-aims it after;
// Read then takes the range's bytes from the retrieve's XDR stream.
//
// Thread safety: the stream uses the media client state of the thread that
// made it and must stay on that thread.
#pragma once

#include "agent/backup/bbcapture/Stream.h"
#include "bxr/lib/media/mmd_recover.h"

#include <stdint.h>
#include <vector>

// One stored segment of a save set, in data order: the record source it
// lies on (the identification a record-list entry carries) and its bytes.
struct XdrMmdSegment {
    ssid_t ssid{};     // the record source
    int64_t first = 0; // carried with it
    int64_t last = 0;  // carried with it
    uint64_t length = 0;
};

// The media layer's calls the stream makes; the default is the media daemon client's own.
struct XdrMmdRetrieve {
    errinfo *(*start)(mm_handle *h, recstream_info *request, XDR **xdrs);      // starts the retrieve
    errinfo *(*next)(mm_handle *h, rlist_t **rlist, uint32_t rsid, XDR *xdrs); // re-aims it
    void (*detach)(XDR *xdrs);                                                 // ends the stream it gave
};

class XdrMmdStream : public Stream
{
  public:
    // mediaHandle: the thread's media client state; request: the retrieve request whose record
    // list SeekRecords replaces (its session id in w[1]); segments: the save set's segments. All
    // three stay the caller's and must outlive the stream. retrieve null: the media daemon client.
    XdrMmdStream(mm_handle *mediaHandle, recstream_info *request, const std::vector<XdrMmdSegment> *segments,
                 const XdrMmdRetrieve *retrieve = nullptr);
    XdrMmdStream(const XdrMmdStream &) = delete;
    XdrMmdStream &operator=(const XdrMmdStream &) = delete;
    // Detaches the retrieve's XDR stream.
    ~XdrMmdStream() override;

    // Aims the retrieve at [offset, offset + count) of the save set's data; 1. Throws
    // "XdrMmdStream::Seek mm_read_rlist encountered error.\n" when the media layer refuses, and
    // "XdrMmdStream::Seek encountered error.\n" when the range cannot be listed (memory, or a
    // range past the last segment). The request's previous list is freed either way.
    int32_t SeekRecords(int64_t offset, int64_t count);

    bool CanRead() override { return canRead; }
    void SetPosition(int64_t p) override { position = p; }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return length; }
    bool CanSeek() override { return canSeek; }
    bool CanWrite() override { return canWrite; }
    void Close() override {}
    // Control request 6 to the XDR stream, when it has a control operation.
    void Flush() override;
    // count bytes of the retrieve into buffer + offset, taken 512 KiB at a time; count. A failing
    // read posts message 42943 and throws "XdrMmdStream::getbytes encountered error.".
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // Throws "XdrMmdStream::Seek(offset, location) is not supported.\n".
    int64_t Seek(int64_t offset, int32_t origin) override;
    void SetLength(int64_t n) override { length = n; }
    // Throws "XdrMmdStream::Write operation not supported on Read only stream.\n".
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override;

  private:
    XDR *xdr = nullptr;                         // the retrieve's stream, null before the first
    bool canSeek = false;                       // capability flags
    bool canRead = true;                        //
    bool canWrite = false;                      //
    int64_t length = 0;                         // set and returned only
    int64_t position = 0;                       // set and returned only
    int32_t started = 0;                        // 1 once the retrieve runs
    mm_handle *mediaHandle;                     // the thread's media client state
    recstream_info *request;                    // the retrieve request, the caller's
    const std::vector<XdrMmdSegment> *segments; // the save set's segments, the caller's
    XdrMmdRetrieve retrieve;                    // the media layer's calls
};
