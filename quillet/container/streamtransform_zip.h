// The ZIP member transform for Office Open XML documents: rewrites a ZIP (or
// ZIP64) archive as it streams past.
//   direction 1 (expanding, backup): every deflate member large enough that
//     compresses well is stored inflated instead, its local header marked
//     with a private extra field (ID 0xABAC, value 0xDEF);
//   direction 0 (compacting, restore): marked members are deflated again and
//     the mark removed; sizes are known only afterwards, so this direction
//     runs twice: a first pass in drop mode measures, rewind, and the second
//     pass writes the measured sizes and every central-directory offset.
// Only the fields named in the code are read or changed; the others pass
// unchanged. Every record is checked whole against the bytes at the fence
// before a field of it is read. An expanded member is inflated only up to the
// size its header claims and its CRC is checked, since the restore deflates
// exactly that many bytes.
//
// Thread safety: as every transform, one driver at a time.
#pragma once

#include "quillet/base/lebytes.h"
#include "quillet/base/tassoc.h"
#include "quillet/container/streamtransform.h"

#include <stdint.h>

struct z_stream_s;

class StreamtransformZipCentDirFileHdr;

// What the archive learned of one member, for its central-directory entry.
struct zipmemberinfo {
    bool rewritten = false; // expanded or compacted
    bool zip64 = false;     // the local header carried ZIP64 sizes
    uint64_t newsize = 0;   // member data bytes as output
    uint64_t offset = 0;    // output offset of the local header from the archive's first byte
};
// Member names are compared exactly: a ZIP may hold names differing only in case.
typedef tassoc<csustring, zipmemberinfo> zipmembermap;
typedef refcounter<zipmembermap> zipmembermapp;

// The local file header.
class StreamtransformZipFileHdr : public Streamtransform
{
  public:
    static const uint64_t threshold = 12000; // smallest inflated size worth expanding

    StreamtransformZipFileHdr(int direction, const zipmembermapp &members);
    void init(bool active, int64_t limit) override;
    uint32_t minheader() override { return 4; }
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;

    ustring name;            // as in the header, bytes unchanged
    uint64_t compressedsize; // from the header (ZIP64 values when present)
    uint64_t uncompressedsize;
    uint16_t namelength;
    uint16_t extralength;
    uint16_t method;
    uint32_t crc;
    bool zip64;
    bool rewrite; // the member is rewritten

  private:
    int direction;
    zipmembermapp members; // sizes of the first pass (direction 0)
    int64_t headerlength;  // bytes to emit
};

// The data of a rewritten member (inflate when expanding, deflate when
// compacting), or, in scan mode, deflate data of unknown length passed
// unchanged while inflate finds its end.
class StreamtransformZipFileData : public Streamtransform
{
  public:
    explicit StreamtransformZipFileData(int direction);
    ~StreamtransformZipFileData() override;
    // One member: inputsize stored bytes to deflate (direction 0), or the
    // claimed size and CRC of the inflated data (direction 1); scan passes
    // the deflate data unchanged.
    void initmember(uint64_t inputsize, uint64_t expectedsize, uint32_t expectedcrc, bool scan);
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;
    bool finish(Streambuffer &buf) override;

  private:
    void release();
    void fail(const char *why);

    int direction;
    bool scan;
    z_stream_s *zs;     // open zlib stream, or null
    uint64_t remaining; // stored bytes still to deflate (direction 0)
    uint64_t expected;  // inflated size claimed by the header (direction 1)
    uint32_t expectedcrc;
    uint32_t crc; // of the inflated bytes so far
    uint64_t produced;
};

// The data descriptor after a member's data.
class StreamtransformZipDataDescriptor : public Streamtransform
{
  public:
    StreamtransformZipDataDescriptor() : Streamtransform(false, 0), dropit(false), zip64(false) {}
    void initmember(bool dropit, bool zip64);
    uint32_t minheader() override { return 4; }
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;

  private:
    bool dropit;
    bool zip64;
};

// One member: header, data, optional data descriptor.
class StreamtransformZipLocalFile : public Streamtransform
{
  public:
    StreamtransformZipLocalFile(int direction, const zipmembermapp &members);
    void init(bool active, int64_t limit) override;
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;
    bool finish(Streambuffer &buf) override;
    void rewind() override;
    void setdrop() override;

    StreamtransformZipFileHdr hdr;
    StreamtransformZipFileData data;
    StreamtransformZipDataDescriptor descriptor;
    Streamtransform passthrough;

  private:
    int phase; // 0 header, 1 data, 2 descriptor
};

// One central directory file header.
class StreamtransformZipCentDirFileHdr : public Streamtransform
{
  public:
    typedef zipmemberinfo _FILEINFO;
    StreamtransformZipCentDirFileHdr(int direction, const zipmembermapp &members);
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;
    ustring name;

  private:
    int direction;
    zipmembermapp members;
    int64_t headerlength;
};

// The archive's end records: a digital signature, the ZIP64 end record and
// its locator, and the end of central directory record; each recognised by
// its signature and passed (with its offsets set) when whole.
class StreamTransformDigitalSignature : public Streamtransform
{
  public:
    StreamTransformDigitalSignature() : Streamtransform(false, 0) {}
    uint32_t minheader() override { return 4; }
    bool start(Streambuffer &buf) override;
};
class StreamtransformZ64EndOfCentralDirectory : public Streamtransform
{
  public:
    StreamtransformZ64EndOfCentralDirectory() : Streamtransform(false, 0) {}
    uint32_t minheader() override { return 4; }
    bool start(Streambuffer &buf) override;
};
class StreamtransformZ64EndOfCdLocator : public Streamtransform
{
  public:
    StreamtransformZ64EndOfCdLocator() : Streamtransform(false, 0) {}
    uint32_t minheader() override { return 4; }
    bool start(Streambuffer &buf) override;
};
class StreamtransformEndOfCentralDirectory : public Streamtransform
{
  public:
    StreamtransformEndOfCentralDirectory() : Streamtransform(false, 0) {}
    uint32_t minheader() override { return 4; }
    bool start(Streambuffer &buf) override;
};

// The central directory and the end records.
class StreamtransformZipCentralDirectory : public Streamtransform
{
  public:
    StreamtransformZipCentralDirectory(int direction, const zipmembermapp &members);
    void init(bool active, int64_t limit) override;
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;
    void rewind() override;
    void setdrop() override;
    void setarchivestart(int64_t offset) { archivestart = offset; }

    StreamtransformZipCentDirFileHdr cdhdr;
    StreamTransformDigitalSignature signature;
    StreamtransformZ64EndOfCentralDirectory z64end;
    StreamtransformZ64EndOfCdLocator z64locator;
    StreamtransformEndOfCentralDirectory endrecord;

  private:
    // Runs one end-record step; false while waiting for bytes.
    bool step(Streambuffer &buf);
    int direction;
    zipmembermapp members;
    int64_t archivestart; // absolute output offset of the archive's first byte
    int64_t cdstart;      // absolute output offset of the central directory
    uint64_t cdsize;
    int64_t z64endat; // absolute output offset of the ZIP64 end record, -1 none
    int phase;        // 0 headers, 1 signature, 2 ZIP64 end, 3 locator, 4 end record
};

// The whole archive.
class StreamtransformZip : public Streamtransform
{
  public:
    // Direction 0 starts in drop mode (the measuring pass).
    explicit StreamtransformZip(int direction);
    void init(bool active, int64_t limit) override;
    uint32_t minheader() override { return 4; }
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;
    bool finish(Streambuffer &buf) override;
    void rewind() override;
    void setdrop() override;
    int direction() const { return dir; }
    const zipmembermapp &membermap() const { return members; }

  private:
    // Starts the next member, or the central-directory phase.
    void startmember(Streambuffer &buf);
    int dir;
    zipmembermapp members;
    StreamtransformZipLocalFile member;
    StreamtransformZipCentralDirectory cd;
    bool cdphase;
    bool anymember;
};
