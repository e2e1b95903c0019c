// Backup-read stream transforms: walk the byte stream of the Win32 backup
// interface, a sequence of stream records (20-byte little-endian header:
// stream id, attributes, 64-bit size, name size; then the name and the
// content). On backup they leave a breakpoint mark at every stream header and
// at the start of the main data, and hand an Office document's main data to
// the ZIP member transform; on restore to a file system that is not NTFS
// (strip-only) only the content of the main data stream comes out.
//
// A ZIP archive that ends before its data stream does is followed by its
// remaining bytes unchanged (reported with message 8741), so the backup copy
// never differs from the source by more than the ZIP rewrite.
//
// Thread safety: as every transform, one driver at a time.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/container/streamtransform.h"
#include "quillet/container/streamtransform_zip.h"

// True when ext (".docx" and so on, compared exactly) names an Office Open
// XML document whose data is a ZIP archive.
bool is_office_zip_extension(const ustring &ext);

// The 20-byte header and the name of one stream record.
class StreamtransformNtfsHdr : public Streamtransform
{
  public:
    StreamtransformNtfsHdr() : Streamtransform(false, 0), datastream(false), attribute(false), size(0) {}
    uint32_t minheader() override { return 20; }
    bool start(Streambuffer &buf) override;
    // Writes value into the size field while the header is not yet emitted.
    bool setsize(Streambuffer &buf, uint64_t value);

    bool datastream; // stream id 1, the main data
    bool attribute;  // attribute bit 1, kept only
    uint64_t size;   // content bytes after the name
};

// The content of the main data stream: an Office ZIP archive, or plain bytes.
class StreamtransformData : public Streamtransform
{
  public:
    StreamtransformData(bool office, int direction);
    // Prepares for one stream of size content bytes.
    void initstream(uint64_t size);
    uint32_t minheader() override;
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;
    bool finish(Streambuffer &buf) override;
    void rewind() override;
    void setdrop() override;

    StreamtransformZip zip;
    Streamtransform passthrough;
    Streamtransform trailing; // bytes of the stream after a complete archive

  private:
    bool office;
    int direction;
    bool ziprecognised;
    bool trailingphase;
    uint64_t size;
};

// One stream record.
class StreamtransformNtfsStream : public Streamtransform
{
  public:
    StreamtransformNtfsStream(bool office, int direction, bool striponly);
    void init(bool active, int64_t limit) override;
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;
    bool finish(Streambuffer &buf) override;
    void rewind() override;
    void setdrop() override;
    // Sets strip-only; the previous value.
    virtual bool setstriponly(bool on);
    bool isdatastream() const { return hdr.datastream; }

    StreamtransformNtfsHdr hdr;
    Streamtransform passthrough;
    StreamtransformData data;

  private:
    bool office;
    int direction;
    bool striponly;
    bool firstpassdrop; // the measuring pass of an Office document being compacted
    uint64_t size;
    uint64_t measured; // data size of the first pass
    bool headerdone;
};

// The whole backup-read stream, record after record.
class StreamtransformBackupRead : public Streamtransform
{
  public:
    // direction 1 expanding (backup), 0 compacting (restore).
    StreamtransformBackupRead(bool office, int direction, bool striponly);
    void init(bool active, int64_t limit) override;
    uint32_t minheader() override { return 20; }
    bool start(Streambuffer &buf) override;
    void process(Streambuffer &buf) override;
    bool finish(Streambuffer &buf) override;
    void rewind() override;
    void setdrop() override;
    // Sets strip-only; the previous value.
    virtual bool setstriponly(bool on);

    // Installs the pipe files' converter of backup-stream chunks: this
    // transform in strip-only mode (see filepipebase::convertersource).
    static void installpipeconverter();

  private:
    StreamtransformNtfsStream record;
    bool office;
    int direction;
};
