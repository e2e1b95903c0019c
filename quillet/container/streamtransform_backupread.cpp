// Backup-read stream transforms: the record walk, the main data's ZIP or
// plain content, strip-only restore, and the pipe files' converter.
#include "quillet/container/streamtransform_backupread.h"

#include "quillet/base/debug.h"
#include "quillet/io/filepipe.h"
#include "quillet/options/uapp.h"

#include <memory>

namespace
{

ustring num(int64_t v)
{
    return ustring::sprintf("%lld", (long long)v);
}

} // namespace

bool is_office_zip_extension(const ustring &ext)
{
    static const char *const names[] = {".docx", ".docm", ".dotx", ".dotm", ".xlsx",
                                        ".xlsm", ".xltx", ".xltm", ".xlsb"};
    for (const char *n : names)
        if (ext == ustring(n)) return true;
    return false;
}

// ---- header ----

bool StreamtransformNtfsHdr::start(Streambuffer &buf)
{
    if (started || done) return started;
    // The header is read only when all 20 bytes are here; until then nothing changes and a later
    // call tries again.
    if (available(buf) < 20) return false;
    const unsigned char *p = buf.contiguous(buf.fenceOffset, 20);
    if (!p) return false;
    datastream = getle32(p) == 1;
    attribute = (getle32(p + 4) & 0x2) != 0;
    size = getle64(p + 8);
    // Header and name pass as one bounded run: a 14-byte name gives a limit of 34. active is not
    // set here, so after an inactive init nothing is emitted until complete is called, which
    // leaves room for setsize.
    limit = 20 + (int64_t)getle32(p + 16);
    bounded = true;
    started = true;
    startoffset = buf.bufferOffset + buf.fenceOffset;
    return true;
}

// Rewrites a private copy of the header, so the caller's block keeps the old size. It must run
// between start and complete: it refuses once a byte was emitted, and also on a fixed buffer,
// where writable gives null.
bool StreamtransformNtfsHdr::setsize(Streambuffer &buf, uint64_t value)
{
    if (!started || noutput != 0 || available(buf) < 20) return false;
    unsigned char *p = buf.writable(buf.fenceOffset, 20);
    if (!p) return false;
    putle64(p + 8, value);
    size = value;
    return true;
}

// ---- main data content ----

StreamtransformData::StreamtransformData(bool office, int direction)
    : Streamtransform(false, 0), zip(direction), passthrough(true, 0), trailing(true, 0), office(office),
      direction(direction), ziprecognised(false), trailingphase(false), size(0)
{
}

void StreamtransformData::initstream(uint64_t n)
{
    Streamtransform::init(!office, (int64_t)n);
    size = n;
    ziprecognised = trailingphase = false;
    zip.init(false, 0);
    passthrough.init(true, (int64_t)n);
    trailing.init(true, 0);
}

uint32_t StreamtransformData::minheader()
{
    return office ? 4 : 0;
}

bool StreamtransformData::start(Streambuffer &buf)
{
    if (started || done) return started;
    int64_t at = buf.bufferOffset + buf.fenceOffset;
    if (office) {
        // Content shorter than 4 bytes is judged on what it has: with size 3, a fourth byte would
        // belong to the next record or never come.
        int64_t need = size < 4 ? (int64_t)size : 4;
        if (available(buf) < need) return false;
        zip.start(buf);
        // Three outcomes: started means an archive, done without starting means plain content, and
        // neither means that more input is needed and start must be called again.
        if (zip.isstarted()) {
            ziprecognised = true;
        } else if (!zip.isdone()) {
            return false;
        }
    }
    // Not a ZIP archive (or no Office flag): the content passes unchanged.
    if (!ziprecognised) passthrough.start(buf);
    started = active = true;
    startoffset = at;
    buf.pushmark(at, Streambuffer::mark_data);
    return true;
}

// Runs either passthrough over the whole content, or zip and then trailing over the rest. A part's
// counters are added only once it is done, so this transform's own counters stay at 0 until then.
void StreamtransformData::process(Streambuffer &buf)
{
    if (!started || done) return;
    if (!ziprecognised) {
        passthrough.process(buf);
        if (!passthrough.isdone()) return;
        addcounters(passthrough);
        return end(passthrough.isok());
    }
    if (!trailingphase) {
        zip.process(buf);
        if (!zip.isdone()) return;
        addcounters(zip);
        debug::print("Zip Data transform completed %s bytes output @offset %s, %s consumed",
                     num(zip.output()).c_str(), num(zip.getstartoffset()).c_str(),
                     num(zip.consumed()).c_str());
        // With size 1000, an archive that ends after 900 consumed bytes leaves a trailing limit of
        // 100. This test also keeps that limit from being 0, which would mean no limit at all.
        if (!zip.isok() || (uint64_t)zip.consumed() >= size) return end(zip.isok());
        // Bytes after a complete archive are kept as they are.
        if (direction == 1)
            uapp::outputprint(
                2, "<8741>A corrupted Open Office XML file was detected, its post-zip appendage was "
                   "kept unchanged in the backup copy and the original source file was not modified");
        trailingphase = true;
        trailing.init(true, (int64_t)(size - (uint64_t)zip.consumed()));
        // init does not touch drop, so the flag has to be copied from this transform.
        trailing.keepdrop(drop);
        trailing.start(buf);
    }
    trailing.process(buf);
    if (!trailing.isdone()) return;
    addcounters(trailing);
    end(trailing.isok());
}

bool StreamtransformData::finish(Streambuffer &buf)
{
    if (!done) process(buf);
    if (!done) end(false);
    return ok;
}

void StreamtransformData::rewind()
{
    Streamtransform::rewind();
    ziprecognised = trailingphase = false;
    zip.rewind();
    passthrough.rewind();
    trailing.rewind();
}

void StreamtransformData::setdrop()
{
    Streamtransform::setdrop();
    zip.setdrop();
    passthrough.setdrop();
    trailing.setdrop();
}

// ---- one record ----

StreamtransformNtfsStream::StreamtransformNtfsStream(bool office, int direction, bool striponly)
    : Streamtransform(false, 0), passthrough(true, 0), data(office, direction), office(office),
      direction(direction), striponly(striponly), firstpassdrop(office && direction == 0), size(0),
      measured(0), headerdone(false)
{
}

// data is left out, as initstream prepares it once the size is known. measured is kept as well:
// rewind ends with this call, and the second pass needs the value.
void StreamtransformNtfsStream::init(bool activeflag, int64_t lim)
{
    Streamtransform::init(activeflag, lim);
    hdr.init(false, 0);
    passthrough.init(true, 0);
    size = 0;
    headerdone = false;
}

// Takes effect at the next start, where the drop flags are set; a record already started keeps its
// treatment.
bool StreamtransformNtfsStream::setstriponly(bool on)
{
    bool was = striponly;
    striponly = on;
    return was;
}

bool StreamtransformNtfsStream::start(Streambuffer &buf)
{
    if (started || done) return started;
    hdr.start(buf);
    if (!hdr.isstarted()) {
        if (hdr.isdone()) end(false);
        return false;
    }
    started = active = true;
    startoffset = hdr.getstartoffset();
    if (startoffset != 0) buf.pushmark(startoffset, Streambuffer::mark_header);
    size = hdr.size;
    if (streamtransform_tracing())
        debug::print("Ntfs stream header indicates %s bytes", num((int64_t)size).c_str());
    // The measuring pass drops header and content alike. Strip-only drops headers and the other
    // streams, but data is given only the dropping flag, so the main content still comes out.
    bool dropping = firstpassdrop && !secondpass;
    hdr.keepdrop(striponly || dropping);
    if (hdr.datastream) {
        // The header goes out before the content, yet the compacted size is known only after it.
        // So the first pass measures, and the second writes the result into the header before
        // complete emits those bytes.
        if (office && direction == 0 && secondpass) {
            size = measured;
            hdr.setsize(buf, size);
            debug::print("Ntfs stream header changed to %s bytes (including stream header)",
                         num((int64_t)size + hdr.getlimit()).c_str());
        }
        hdr.complete(buf);
        data.initstream(size);
        data.keepdrop(dropping);
    } else {
        passthrough.keepdrop(striponly || dropping);
        hdr.complete(buf);
        passthrough.init(true, (int64_t)size);
    }
    return true;
}

// Handles the header, then the content, and returns whenever a part needs more input; headerdone
// lets the next call resume at the same part.
void StreamtransformNtfsStream::process(Streambuffer &buf)
{
    while (started && !done) {
        if (!headerdone) {
            hdr.process(buf);
            if (!hdr.isdone()) return;
            addcounters(hdr);
            if (!hdr.isok()) return end(false);
            headerdone = true;
            // Empty content must end here: a limit of 0 means no limit, so passthrough would take
            // the following records for its own bytes.
            if (size == 0) return end(true);
            continue;
        }
        Streamtransform &part = hdr.datastream ? (Streamtransform &)data : passthrough;
        if (!part.isstarted()) {
            part.start(buf);
            if (part.isdone() && !part.isstarted()) return end(false);
            if (!part.isstarted()) return;
        }
        part.process(buf);
        if (!part.isdone()) return;
        addcounters(part);
        // Kept for the second pass's header; later inits of this record do not clear it.
        if (hdr.datastream && !secondpass) measured = (uint64_t)data.output();
        end(part.isok());
    }
}

bool StreamtransformNtfsStream::finish(Streambuffer &buf)
{
    if (!done) process(buf);
    if (!done) end(false);
    return ok;
}

// Only an Office document being compacted has a second pass; otherwise nothing happens. The
// closing init clears the progress but keeps secondpass.
void StreamtransformNtfsStream::rewind()
{
    if (!(office && direction == 0)) return;
    Streamtransform::rewind();
    hdr.rewind();
    data.rewind();
    passthrough.rewind();
    init(false, 0);
}

void StreamtransformNtfsStream::setdrop()
{
    Streamtransform::setdrop();
    hdr.setdrop();
    passthrough.setdrop();
    data.setdrop();
}

// ---- the whole stream ----

StreamtransformBackupRead::StreamtransformBackupRead(bool office, int direction, bool striponly)
    : Streamtransform(false, 0), record(office, direction, striponly), office(office), direction(direction)
{
    // The first pass only measures, so its bytes are dropped until rewind clears the flag.
    if (office && direction == 0) setdrop();
}

void StreamtransformBackupRead::init(bool activeflag, int64_t lim)
{
    Streamtransform::init(activeflag, lim);
    record.init(false, 0);
}

bool StreamtransformBackupRead::setstriponly(bool on)
{
    return record.setstriponly(on);
}

bool StreamtransformBackupRead::start(Streambuffer &buf)
{
    if (started || done) return started;
    record.start(buf);
    if (!record.isstarted()) {
        if (record.isdone()) end(false);
        return false;
    }
    started = active = true;
    startoffset = record.getstartoffset();
    return true;
}

// One record object serves the stream's records in turn. The loop goes on while complete records
// are here and returns when a header or a record needs more input.
void StreamtransformBackupRead::process(Streambuffer &buf)
{
    while (started && !done) {
        if (!record.isstarted()) {
            // The next header may have arrived only now.
            record.start(buf);
            if (record.isdone() && !record.isstarted()) return end(false);
            if (!record.isstarted()) return;
        }
        record.process(buf);
        if (!record.isdone()) return;
        if (!record.isok()) return end(false);
        // Must precede the init below, which sets the record's counters to 0. A failed record is
        // not counted.
        nconsumed += record.consumed();
        noutput += record.output();
        if (streamtransform_tracing())
            debug::print(
                record.isdatastream()
                    ? "Ntfs data stream transform completed %s bytes output @abs offset %s, %s consumed"
                    : "Ntfs nondata stream transform completed %s bytes output @abs offset %s, %s consumed",
                num(record.output()).c_str(), num(record.getstartoffset()).c_str(),
                num(record.consumed()).c_str());
        record.init(false, 0);
    }
}

bool StreamtransformBackupRead::finish(Streambuffer &buf)
{
    if (done) return ok;
    if (!started) start(buf);
    process(buf);
    if (!done) {
        // Input that ends inside a header or inside a record is a failure.
        bool clean = available(buf) == 0 && !record.isstarted();
        // Twelve stray bytes after the last record, or a record still open, give false; input
        // without a single byte ends ok.
        end(clean);
    }
    if (streamtransform_tracing())
        debug::print("BackupReadStream transform completed %s bytes output, %s consumed",
                     num(noutput).c_str(), num(nconsumed).c_str());
    return ok;
}

// init clears started, so the next start reads a header from the beginning again, while secondpass
// survives it.
void StreamtransformBackupRead::rewind()
{
    if (!(office && direction == 0)) return;
    Streamtransform::rewind();
    init(false, 0);
    record.rewind();
}

void StreamtransformBackupRead::setdrop()
{
    Streamtransform::setdrop();
    record.setdrop();
}

// ---- the pipe files' converter ----

namespace
{

// Adapts the transform to the pipe's feed and take calls: a chunk is transformed as it is fed, and
// the result waits in the buffer until it is taken.
class backupreadconverter : public pipeconverter
{
  public:
    // Office is false here, so there is no measuring pass and no ZIP handling; the argument goes
    // straight to strip-only.
    explicit backupreadconverter(bool ntfs) : buffer(new Streambuffer()), transform(false, 0, ntfs) {}
    void feed(const fileref &chunk) override { transform.feed(*buffer, chunk); }
    int available() override { return (int)transform.ready(*buffer); }
    fileref take(int n) override { return transform.takeready(*buffer, (uint32_t)n); }
    void setntfs(bool on) override { transform.setstriponly(on); }

  private:
    pStreambuffer buffer;
    StreamtransformBackupRead transform;
};

struct backupreadconverters final : filepipebase::convertersource {
    // Each converter gets a buffer and a transform of its own, so two pipes share no state.
    pipeconverter *makeconverter(bool ntfs) override { return new backupreadconverter(ntfs); }
} pipeconverters;

} // namespace

void StreamtransformBackupRead::installpipeconverter()
{
    // The source object has static storage, so the pointer stays valid until the program ends.
    filepipebase::setconvertersource(&pipeconverters);
}
