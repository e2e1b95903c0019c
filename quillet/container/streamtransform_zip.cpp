// The ZIP member transform: local headers, member data through zlib, data
// descriptors, the central directory and the end records.
#include "quillet/container/streamtransform_zip.h"

#include "quillet/base/debug.h"

#include <string.h>
#include <zlib.h>

namespace
{

// The signatures are little-endian values: 0x04034b50 lies in the stream as the bytes 50 4B 03 04,
// so getle32 at the fence compares with them directly.
const uint32_t sig_local = 0x04034b50;
const uint32_t sig_descriptor = 0x08074b50;
const uint32_t sig_cdhdr = 0x02014b50;
const uint32_t sig_signature = 0x05054b50;
const uint32_t sig_z64end = 0x06064b50;
const uint32_t sig_z64locator = 0x07064b50;
const uint32_t sig_end = 0x06054b50;
// A 32-bit size or offset field holding this value says that the real value is in the ZIP64 extra
// field. It therefore can't stand for itself, and the largest value stored plainly is 0xFFFFFFFE.
const uint32_t big32 = 0xFFFFFFFFu;
const uint16_t zip64id = 0x0001;
// ID of the 8-byte extra field (4 bytes of ID and size, 4 of markervalue) that direction 1 puts
// into a header it rewrites. The other direction rewrites a member only if it finds this field.
const uint16_t markerid = 0xABAC;
const uint32_t markervalue = 0x00000DEF;
const uint32_t outstep = 16384;

ustring num(uint64_t v)
{
    return ustring::sprintf("%llu", (unsigned long long)v);
}

// n bytes at the fence as one block, or null while fewer are there.
unsigned char *atfence(Streamtransform &t, Streambuffer &buf, int64_t n)
{
    // A null result means "wait for more input" to the start methods, which return false without
    // ending, so they can be called again with the same bytes at the fence.
    if (n <= 0 || t.available(buf) < n) return nullptr;
    return buf.contiguous(buf.fenceOffset, (uint32_t)n);
}

// An extra field inside [from, to) of a record: its offset and data size.
struct extrafield {
    int64_t at = -1;   // offset of the field's ID in the record, -1 none
    uint16_t size = 0; // data size
};
// Walks the ID and size pairs. A field with 16 data bytes takes 20, so the next one starts 20
// further on.
extrafield findextra(const unsigned char *rec, int64_t from, int64_t to, uint16_t id)
{
    extrafield f;
    for (int64_t p = from; p + 4 <= to;) {
        uint16_t fid = getle16(rec + p), fsize = getle16(rec + p + 2);
        // A field that claims more data than the area holds ends the search, so a returned field
        // lies wholly inside [from, to) and callers may read all of its size bytes.
        if (p + 4 + fsize > to) break;
        if (fid == id) {
            f.at = p;
            f.size = fsize;
            return f;
        }
        p += 4 + fsize;
    }
    return f;
}

// A ZIP64 extended information field of data size 8 * count holding values.
void z64field(unsigned char *out, const uint64_t *values, int count)
{
    putle16(out, zip64id);
    putle16(out + 2, (uint16_t)(8 * count));
    for (int i = 0; i < count; i++)
        putle64(out + 4 + 8 * i, values[i]);
}

uint32_t cap32(uint64_t v)
{
    // 0x1234 stays as it is, while 5 GiB (0x140000000) becomes 0xFFFFFFFF, which refers the reader
    // to the ZIP64 record.
    return v >= big32 ? big32 : (uint32_t)v;
}

} // namespace

// ---- local file header ----

StreamtransformZipFileHdr::StreamtransformZipFileHdr(int direction, const zipmembermapp &members)
    : Streamtransform(false, 0), direction(direction), members(members)
{
    StreamtransformZipFileHdr::init(false, 0);
}

void StreamtransformZipFileHdr::init(bool activeflag, int64_t lim)
{
    Streamtransform::init(activeflag, lim);
    name = ustring();
    compressedsize = uncompressedsize = 0;
    namelength = extralength = method = 0;
    crc = 0;
    zip64 = rewrite = false;
    headerlength = 0;
}

// Has three outcomes. False without done means more bytes are needed, false with done means there
// is no usable local header here, and true means the header was taken. A failure after started is
// set still returns true and shows through isdone and isok.
bool StreamtransformZipFileHdr::start(Streambuffer &buf)
{
    if (started || done) return started;
    unsigned char *p = atfence(*this, buf, 4);
    if (!p) return false;
    if (getle32(p) != sig_local) {
        end(false);
        return false;
    }
    if (!(p = atfence(*this, buf, 30))) return false;
    namelength = getle16(p + 26);
    extralength = getle16(p + 28);
    // The fixed part is 30 bytes. A 9-byte name and 20 bytes of extra fields give 59, and nothing
    // is decoded until all of them are there.
    int64_t hl = 30 + (int64_t)namelength + extralength;
    if (!(p = atfence(*this, buf, hl))) return false;
    compressedsize = getle32(p + 18);
    uncompressedsize = getle32(p + 22);
    uint16_t version = getle16(p + 4), flags = getle16(p + 6);
    method = getle16(p + 8);
    crc = getle32(p + 14);
    int64_t extrafrom = 30 + namelength;
    extrafield z = findextra(p, extrafrom, hl, zip64id);
    if (compressedsize == big32 || uncompressedsize == big32) {
        // The ZIP64 field must hold exactly one 8-byte value for each size that is 0xFFFFFFFF: 8
        // bytes of data for one, 16 for both. Any other size makes the header unusable.
        int count = (compressedsize == big32) + (uncompressedsize == big32);
        if (z.at < 0 || z.size != 8 * count) {
            end(false);
            return false;
        }
        int64_t v = z.at + 4;
        // The uncompressed size comes first in the field. If only the compressed size was moved
        // there, v has not advanced and that size is read from the first slot.
        if (uncompressedsize == big32) {
            uncompressedsize = getle64(p + v);
            v += 8;
        }
        if (compressedsize == big32) compressedsize = getle64(p + v);
        zip64 = true;
    }
    name = ustring((const char *)p + 30, namelength);
    started = active = true;
    startoffset = buf.bufferOffset + buf.fenceOffset;
    headerlength = hl;
    nconsumed = 0;

    extrafield mark = findextra(p, extrafrom, hl, markerid);
    // Both the ID and the value must match, so a foreign field that happens to use the same ID
    // does not mark the member.
    bool marked = mark.at >= 0 && mark.size == 4 && getle32(p + mark.at + 4) == markervalue;
    // Expanding needs a plain deflated member without a data descriptor (flag 0x8) that saves more
    // than about a tenth. With an uncompressed size of 100000 that exceeds threshold, a compressed
    // size of 80000 passes (40000 < 45000) and 95000 does not (47500).
    if (direction == 1)
        rewrite = version == 20 && !(flags & 0x8) && method == 8 && uncompressedsize > threshold &&
                  (double)(compressedsize >> 1) < 0.9 * (double)(uncompressedsize >> 1);
    else
        rewrite = marked && version == 10 && !(flags & 0x8) && method == 0 && extralength > 7;
    // Other headers go through byte for byte, and headerlength stays the length that was read.
    if (!rewrite) return true;

    // The caller's block is never written: the header gets a private copy.
    if (!(p = buf.writable(buf.fenceOffset, (uint32_t)hl))) {
        // started is already set, so the enclosing member goes on to its process, finds this
        // header done but not ok, and fails there.
        end(false);
        return true;
    }
    if (direction == 1) {
        putle16(p + 4, 10);
        putle16(p + 8, 0);
        // Stored data has equal sizes, so the compressed size field takes the uncompressed one.
        // The compressedsize member keeps the old value, which is the number of input bytes in the
        // member.
        putle32(p + 18, getle32(p + 22));
        putle16(p + 28, (uint16_t)(extralength + 8));
        unsigned char marker[8];
        putle16(marker, markerid);
        putle16(marker + 2, 4);
        putle32(marker + 4, markervalue);
        // The marker becomes the first extra field. extrafrom counts from the start of the header,
        // which is at the fence, as the offsets for insert and remove do.
        if (!buf.insert(extrafrom, marker, 8)) end(false);
        headerlength = hl + 8;
        return true;
    }

    // Compacting: the compressed size is the one measured in the first pass.
    uint64_t csize = 0;
    // The first pass can't know the deflated length, since the header comes before the data, so it
    // works with 0. The second pass finds the length that StreamtransformZip::process recorded in
    // members under this name.
    if (secondpass) {
        zipmemberinfo info;
        if (members->lookup(csustring(name), info)) csize = info.newsize;
        debug::print("Local file %s compressed size set to %s bytes", name.c_str(), num(csize).c_str());
    }
    putle16(p + 8, 8);
    // 0xFFFFFFFF itself already counts as too big, because in the header it would be read as a
    // reference to the ZIP64 field.
    bool big = uncompressedsize > 0xFFFFFFFEull || csize > 0xFFFFFFFEull;
    uint64_t values[2] = {uncompressedsize, csize};
    unsigned char field[20];
    z64field(field, values, 2);
    // The marker always goes, which takes 8 bytes off. The branches below adjust this for a ZIP64
    // field that is added, resized or dropped.
    int64_t newlength = hl - 8;
    // Rewrites from the back so the earlier offsets stay valid.
    bool fine = true;
    if (big) {
        // Version 45 is the one that ZIP64 needs. Both 32-bit sizes become 0xFFFFFFFF, so the
        // field must hold both values, 16 bytes of data.
        putle16(p + 4, 45);
        putle32(p + 18, big32);
        putle32(p + 22, big32);
        // A field of the right size is overwritten in place, and the marker is the only thing that
        // has to be cut out.
        if (z.at >= 0 && z.size == 16) {
            memcpy(p + z.at + 4, field + 4, 16);
            putle16(p + 28, (uint16_t)(extralength - 8));
            fine = buf.remove(mark.at, 8);
        } else if (z.at >= 0) {
            // With z.size 8 the old field takes 12 bytes. An extra area of 30 then stays at 30: 8
            // go with the marker, 12 with the old field, and 20 come in.
            int64_t zl = 4 + z.size;
            putle16(p + 28, (uint16_t)(extralength - 8 - zl + 20));
            // With the marker at 40 and the ZIP64 field at 48, cutting the marker first would move
            // the field to 40 and make z.at point into the wrong bytes.
            if (z.at > mark.at)
                fine = buf.remove(z.at, zl) && buf.insert(z.at, field, 20) && buf.remove(mark.at, 8);
            else
                fine = buf.remove(mark.at, 8) && buf.remove(z.at, zl) && buf.insert(z.at, field, 20);
            newlength += 20 - zl;
        } else {
            putle16(p + 28, (uint16_t)(extralength - 8 + 20));
            // With no ZIP64 field to replace, the new one takes the place the marker had.
            fine = buf.remove(mark.at, 8) && buf.insert(mark.at, field, 20);
            newlength += 20;
        }
    } else {
        putle16(p + 4, 20);
        putle32(p + 18, (uint32_t)csize);
        putle32(p + 22, (uint32_t)uncompressedsize);
        // Both sizes fit in 32 bits here, so a ZIP64 field has nothing left to say and is removed
        // together with the marker.
        if (z.at >= 0) {
            int64_t zl = 4 + z.size;
            putle16(p + 28, (uint16_t)(extralength - 8 - zl));
            if (z.at > mark.at)
                fine = buf.remove(z.at, zl) && buf.remove(mark.at, 8);
            else
                fine = buf.remove(mark.at, 8) && buf.remove(z.at, zl);
            newlength -= zl;
        } else {
            putle16(p + 28, (uint16_t)(extralength - 8));
            fine = buf.remove(mark.at, 8);
        }
    }
    if (!fine) end(false);
    headerlength = newlength;
    return true;
}

void StreamtransformZipFileHdr::process(Streambuffer &buf)
{
    if (!started || done) return;
    // The whole header was at the fence when it started.
    emit(buf, headerlength);
    // Input and output lengths differ after a rewrite. An expanded header with a 9-byte name and
    // no extra fields consumes 39 bytes and sends 47, so the consumed count comes from the lengths
    // that were read.
    nconsumed = 30 + (int64_t)namelength + extralength;
    end(true);
}

// ---- member data ----

StreamtransformZipFileData::StreamtransformZipFileData(int direction)
    : Streamtransform(false, 0), direction(direction), scan(false), zs(nullptr), remaining(0), expected(0),
      expectedcrc(0), crc(0), produced(0)
{
}

StreamtransformZipFileData::~StreamtransformZipFileData()
{
    release();
}

// The matching zlib end call follows from direction and scan, the same test that start uses to
// choose the init call. scan must therefore not change while zs is set.
void StreamtransformZipFileData::release()
{
    if (!zs) return;
    if (direction == 0 && !scan)
        deflateEnd(zs);
    else
        inflateEnd(zs);
    delete zs;
    zs = nullptr;
}

void StreamtransformZipFileData::initmember(uint64_t inputsize, uint64_t expectedsize, uint32_t expectedcrc_,
                                            bool scanonly)
{
    // Must come before scan is assigned below, or a stream left over from the last member could be
    // closed with the wrong zlib call.
    release();
    init(false, 0);
    scan = scanonly;
    remaining = inputsize;
    expected = expectedsize;
    expectedcrc = expectedcrc_;
    // With a null buffer crc32 returns its starting value.
    crc = (uint32_t)crc32(0L, Z_NULL, 0);
    produced = 0;
}

// Frees the zlib state before ending. As it returns void, process can leave with it in one
// statement.
void StreamtransformZipFileData::fail(const char *why)
{
    debug::print("Local file data transform failed: %s", why);
    release();
    end(false);
}

bool StreamtransformZipFileData::start(Streambuffer &buf)
{
    if (started || done) return started;
    started = active = true;
    startoffset = buf.bufferOffset + buf.fenceOffset;
    zs = new z_stream_s;
    // Zeroed allocator pointers make zlib use its own allocation functions, and inflateInit2 also
    // looks at next_in and avail_in.
    memset(zs, 0, sizeof *zs);
    // The window bits of -15 select raw deflate data with a 32 KiB window and no zlib header or
    // checksum, which is how ZIP members are stored.
    int rc = (direction == 0 && !scan)
                 ? deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY)
                 : inflateInit2(zs, -15);
    if (rc != Z_OK) {
        // release is not used here, since the init call failed and there is no stream to close.
        delete zs;
        zs = nullptr;
        end(false);
    }
    // Still true after a zlib failure. process then does nothing, and the member sees a part that
    // is done but not ok.
    return started;
}

// Works in one of three modes: deflating stored data, inflating deflated data, or scanning, where
// the data is inflated just to find its end. Each turn handles one piece of input and at most
// outstep bytes of output, and returning without done means waiting for more input.
void StreamtransformZipFileData::process(Streambuffer &buf)
{
    unsigned char out[outstep];
    while (started && !done && zs) {
        uint32_t n = 0;
        unsigned char *in = buf.inputpiece(n);
        bool deflating = direction == 0 && !scan;
        // Stored data has no end mark of its own, so the count must keep deflate from taking the
        // record that follows. An inflating stream finds its own end.
        if (deflating && n > remaining) n = (uint32_t)remaining;
        // Deflating goes on with no input once remaining is 0, because zlib may still hold output
        // that has to be drained with Z_FINISH.
        if (n == 0 && !(deflating && remaining == 0)) return; // wait for input
        zs->next_in = in;
        zs->avail_in = n;
        zs->next_out = out;
        uint32_t room = outstep;
        // Leaves room for one byte more than is expected, so an overlong member shows itself. With
        // expected 20000 the first turn has room for 16384 and the next for 3617, and a surplus
        // byte gives 20001. At the exact size, room is 1, so inflate can still reach its end mark.
        if (direction == 1 && !scan && expected - produced < room) room = (uint32_t)(expected - produced) + 1;
        // The buffer's offsets are 32-bit.
        if (!scan && (uint64_t)buf.length() + room > 0x7fffffffULL) room = 0x7fffffffu - buf.length();
        // Without output room zlib could not move on and the loop would wait for input that does
        // not help.
        if (room == 0) return fail("stream buffer full");
        zs->avail_out = room;
        int rc;
        if (deflating) {
            // Z_FINISH goes with the piece that holds the last bytes. With 50000 remaining and a
            // piece of 32768 the first call uses Z_NO_FLUSH, and a piece with the other 17232
            // finishes the stream.
            rc = deflate(zs, n == remaining ? Z_FINISH : Z_NO_FLUSH);
            if (rc < -1) return fail("deflate error");
        } else {
            rc = inflate(zs, Z_NO_FLUSH);
            // Z_BUF_ERROR is not in this list, because it just means that no progress was
            // possible. The check at the end of the loop then returns to wait.
            if (rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR)
                return fail("inflate error");
        }
        uint32_t used = n - zs->avail_in;
        uint32_t made = room - zs->avail_out;
        if (scan) {
            // Scanning passes on the compressed bytes as they came. The inflated bytes in out are
            // overwritten on the next turn.
            nconsumed += emit(buf, used);
        } else {
            if (direction == 1) {
                produced += made;
                // Checked before the bytes enter the buffer. It also keeps expected - produced
                // from wrapping below zero on the next turn.
                if (produced > expected) return fail("member inflates beyond its stated size");
                crc = (uint32_t)crc32(crc, out, made);
            } else {
                remaining -= used;
            }
            // The used input is cut at the fence and the new bytes take its place. In the other
            // order, remove(0, used) would cut the output just inserted.
            if ((used && !buf.remove(0, used)) || (made && !buf.insert(0, out, made)))
                return fail("stream buffer refused the data");
            emit(buf, made);
            nconsumed += used;
        }
        // The calls above may have ended the transform, so the zlib state is freed here as well.
        if (done) return release();
        if (rc == Z_STREAM_END) {
            // Size and CRC can be judged only when the stream ends. A member that is too short
            // passes the check for surplus bytes and is caught here.
            if (direction == 1 && !scan && (produced != expected || crc != expectedcrc))
                return fail("member does not match its stated size and CRC");
            if (direction == 1 && !scan)
                debug::print(
                    "Local file data transform completed %s bytes output @abs offset %s, %s consumed",
                    num((uint64_t)noutput).c_str(), num((uint64_t)startoffset).c_str(),
                    num((uint64_t)nconsumed).c_str());
            release();
            end(true);
            return;
        }
        // No input taken and no output made means that another turn with the same bytes would do
        // the same, so this prevents an endless loop.
        if (used == 0 && made == 0) return;
    }
}

// Gives the data one last turn. A stream that has not reached its end by then counts as cut off
// and fails.
bool StreamtransformZipFileData::finish(Streambuffer &buf)
{
    if (!done) process(buf);
    if (!done) {
        release();
        end(false);
    }
    return ok;
}

// ---- data descriptor ----

void StreamtransformZipDataDescriptor::initmember(bool dropflag, bool zip64flag)
{
    init(false, 0);
    dropit = dropflag;
    // Chooses the width of the two sizes in the descriptor, 8 bytes instead of 4.
    zip64 = zip64flag;
}

// Does the whole job at once, which is why process is empty. It returns false both while bytes are
// missing and when there is no descriptor, and isdone tells the two apart.
bool StreamtransformZipDataDescriptor::start(Streambuffer &buf)
{
    if (started || done) return started;
    unsigned char *p = atfence(*this, buf, 4);
    if (!p) return false;
    if (getle32(p) != sig_descriptor) {
        // Ends with ok, as a descriptor is optional. The four bytes stay at the fence for the next
        // local header or the central directory.
        end(true); // no descriptor: the member ends here
        return false;
    }
    // Signature and CRC take 8 bytes, and the two sizes add 8 or, for ZIP64, 16.
    int64_t len = zip64 ? 24 : 16;
    if (available(buf) < len) return false;
    started = active = true;
    startoffset = buf.bufferOffset + buf.fenceOffset;
    // The sizes of a rewritten member no longer hold.
    if (dropit) drop = true;
    nconsumed = emit(buf, len);
    end(nconsumed == len);
    return true;
}

void StreamtransformZipDataDescriptor::process(Streambuffer &) {}

// ---- one member ----

StreamtransformZipLocalFile::StreamtransformZipLocalFile(int direction, const zipmembermapp &members)
    : Streamtransform(false, 0), hdr(direction, members), data(direction), passthrough(true, 0), phase(0)
{
}

void StreamtransformZipLocalFile::init(bool activeflag, int64_t lim)
{
    Streamtransform::init(activeflag, lim);
    hdr.init(false, 0);
    data.initmember(0, 0, 0, false);
    descriptor.initmember(false, false);
    passthrough.init(true, 0);
    phase = 0;
}

// Starts as soon as the header does. Done without started tells StreamtransformZip that no further
// member follows, while neither flag means that bytes are missing.
bool StreamtransformZipLocalFile::start(Streambuffer &buf)
{
    if (started || done) return started;
    hdr.start(buf);
    if (hdr.isdone() && !hdr.isok() && !hdr.isstarted()) {
        end(false);
        return false;
    }
    if (!hdr.isstarted()) return false;
    started = active = true;
    startoffset = hdr.getstartoffset();
    return true;
}

// Runs through phase 0 (header), 1 (data) and 2 (descriptor). Every return without end keeps the
// phase, so the next call goes on where the input ran out.
void StreamtransformZipLocalFile::process(Streambuffer &buf)
{
    while (started && !done) {
        if (phase == 0) {
            hdr.process(buf);
            if (!hdr.isdone()) return;
            addcounters(hdr);
            if (!hdr.isok()) return end(false);
            // Even an empty deflate stream takes 2 bytes, so a compressed size of 0 with method 8
            // can't be a real length.
            bool unknownlength = hdr.compressedsize == 0 && hdr.method == 8;
            if (hdr.rewrite) {
                // The compressed size read from the header is the input length in both directions,
                // since a stored member has its data length there too.
                data.initmember(hdr.compressedsize, hdr.uncompressedsize, hdr.crc, false);
                data.keepdrop(drop);
                data.start(buf);
            } else if (unknownlength) {
                // Sizes follow in a data descriptor: inflate only finds where the data ends.
                data.initmember(0, 0, 0, true);
                data.keepdrop(drop);
                data.start(buf);
            } else if (hdr.compressedsize > 0) {
                passthrough.init(true, (int64_t)hdr.compressedsize);
                passthrough.keepdrop(drop);
                passthrough.start(buf);
            } else {
                // A stored member of length 0 has no data part to run, and continue skips the
                // assignment of phase 1 below.
                phase = 2;
                descriptor.initmember(false, hdr.zip64);
                descriptor.keepdrop(drop);
                continue;
            }
            phase = 1;
        } else if (phase == 1) {
            // Must give the same answer as the choice made in phase 0, or a part that was never
            // started would be polled.
            bool viadata = hdr.rewrite || (hdr.compressedsize == 0 && hdr.method == 8);
            Streamtransform &part = viadata ? (Streamtransform &)data : passthrough;
            part.process(buf);
            if (!part.isdone()) return;
            addcounters(part);
            if (!part.isok()) return end(false);
            // A rewritten member has its descriptor dropped. zip64 decides how long the descriptor
            // is expected to be.
            descriptor.initmember(hdr.rewrite, hdr.zip64);
            descriptor.keepdrop(drop);
            phase = 2;
        } else {
            descriptor.start(buf);
            // Four bytes beyond the data are needed to tell whether a descriptor follows, so a
            // member does not finish with its last data byte.
            if (!descriptor.isdone()) return;
            addcounters(descriptor);
            end(descriptor.isok());
        }
    }
}

bool StreamtransformZipLocalFile::finish(Streambuffer &buf)
{
    if (!started) start(buf);
    process(buf);
    if (!done) end(false);
    return ok;
}

void StreamtransformZipLocalFile::rewind()
{
    Streamtransform::rewind();
    hdr.rewind();
    data.rewind();
    descriptor.rewind();
    passthrough.rewind();
}

// The parts send their bytes themselves, so dropping has to be set in each of them and not just in
// the enclosing transform.
void StreamtransformZipLocalFile::setdrop()
{
    Streamtransform::setdrop();
    hdr.setdrop();
    data.setdrop();
    descriptor.setdrop();
    passthrough.setdrop();
}

// ---- central directory file header ----

StreamtransformZipCentDirFileHdr::StreamtransformZipCentDirFileHdr(int direction,
                                                                   const zipmembermapp &members)
    : Streamtransform(false, 0), direction(direction), members(members), headerlength(0)
{
}

// Corrects one central directory header from what was recorded for the local member of the same
// name, so the members must have been processed first. Done without started means that the run of
// headers has ended.
bool StreamtransformZipCentDirFileHdr::start(Streambuffer &buf)
{
    if (started || done) return started;
    unsigned char *p = atfence(*this, buf, 4);
    if (!p) return false;
    if (getle32(p) != sig_cdhdr) {
        end(false);
        return false;
    }
    if (!(p = atfence(*this, buf, 46))) return false;
    int64_t nl = getle16(p + 28), el = getle16(p + 30), cl = getle16(p + 32);
    // Name, extra fields and comment follow the 46 fixed bytes. A 9-byte name alone gives 55.
    int64_t hl = 46 + nl + el + cl;
    if (!atfence(*this, buf, hl) || !(p = buf.writable(buf.fenceOffset, (uint32_t)hl))) return false;
    uint64_t csize = getle32(p + 20), usize = getle32(p + 24);
    int64_t extrafrom = 46 + nl, extrato = 46 + nl + el;
    extrafield z = findextra(p, extrafrom, extrato, zip64id);
    // Which 32-bit fields stand for a value of the ZIP64 field, in its order.
    int64_t zu = -1, zc = -1, zo = -1;
    // The ZIP64 field holds values only for the 32-bit fields that are 0xFFFFFFFF, in the order
    // uncompressed size, compressed size, offset. If just the last two are, the compressed size is
    // at z.at + 4 and the offset at z.at + 12.
    if (z.at >= 0) {
        int64_t v = z.at + 4, zend = z.at + 4 + z.size;
        // If the field is too short for the value, the size stays 0xFFFFFFFF and counts as needing
        // ZIP64 below.
        if (usize == big32 && v + 8 <= zend) {
            usize = getle64(p + v);
            zu = v;
            v += 8;
            debug::print("Z64 uncompressed size found in cdhdr");
        }
        if (csize == big32 && v + 8 <= zend) {
            csize = getle64(p + v);
            zc = v;
            v += 8;
            debug::print("Z64 compressed size found in cdhdr");
        }
        // Just the position is kept. The old offset is not read, because info.offset replaces it.
        if (getle32(p + 42) == big32 && v + 8 <= zend) zo = v;
    }
    name = ustring((const char *)p + 46, (uint32_t)nl);
    zipmemberinfo info;
    if (!members->lookup(csustring(name), info)) {
        debug::error(
            "Central Directory Hdr transform detected a corrupted zip file, (%s) was in central directory "
            "but not present in data stream",
            name.c_str());
        started = true; // a corrupted archive, not the end of the headers
        end(false);
        return false;
    }
    // The size and method must agree with the rewritten local header: stored after expanding,
    // deflated after compacting.
    if (info.rewritten) {
        csize = info.newsize;
        putle16(p + 10, direction == 1 ? 0 : 8);
    }
    uint64_t offset = info.offset;
    bool need = usize >= big32 || csize >= big32 || offset >= big32;
    bool fine = true;
    headerlength = hl;
    // One value that doesn't fit moves all three into the ZIP64 field, which gives the field a
    // fixed layout of 24 data bytes.
    if (need) {
        putle32(p + 20, big32);
        putle32(p + 24, big32);
        putle32(p + 42, big32);
        uint64_t values[3] = {usize, csize, offset};
        unsigned char field[28];
        z64field(field, values, 3);
        if (z.at >= 0 && z.size == 24) {
            memcpy(p + z.at + 4, field + 4, 24);
        } else if (z.at >= 0) {
            // An old field with 16 data bytes takes 20, so replacing it with the 28-byte one makes
            // the header 8 bytes longer.
            int64_t zl = 4 + z.size;
            putle16(p + 30, (uint16_t)(el - zl + 28));
            fine = buf.remove(z.at, zl) && buf.insert(z.at, field, 28);
            headerlength += 28 - zl;
            debug::print("removed Z64 extra field in CD Hdr because size is wrong");
            debug::print("inserted Z64 extra field in CD Hdr");
        } else {
            putle16(p + 30, (uint16_t)(el + 28));
            fine = buf.insert(extrafrom, field, 28);
            headerlength += 28;
            debug::print("inserted Z64 extra field in CD Hdr");
        }
    } else if (z.at >= 0 && info.rewritten && direction == 0) {
        // All three values fit in 32 bits, so they go back into the fixed fields and the ZIP64
        // field is cut out.
        putle32(p + 20, (uint32_t)csize);
        putle32(p + 24, (uint32_t)usize);
        putle32(p + 42, (uint32_t)offset);
        int64_t zl = 4 + z.size;
        putle16(p + 30, (uint16_t)(el - zl));
        fine = buf.remove(z.at, zl);
        headerlength -= zl;
        debug::print("removed Z64 extra field in CD Hdr because Z64 not needed");
    } else {
        // Values that live in the ZIP64 field are updated there, so its layout holds.
        if (zo >= 0)
            putle64(p + zo, offset);
        else
            putle32(p + 42, (uint32_t)offset);
        // Rewriting changes just the compressed form, so the uncompressed size is left as it was
        // read.
        if (info.rewritten) {
            if (zc >= 0)
                putle64(p + zc, csize);
            else
                putle32(p + 20, (uint32_t)csize);
        }
        (void)zu;
    }
    // 0xFFFF refers the disk number to the ZIP64 field. The field built above has no place for
    // one, so the header names disk 0 instead.
    if (getle16(p + 34) == 0xFFFF) putle16(p + 34, 0);
    if (!fine) {
        end(false);
        return false;
    }
    started = active = true;
    startoffset = buf.bufferOffset + buf.fenceOffset;
    // Counts the header as it was read, while process sends headerlength bytes, which may be more
    // or fewer.
    nconsumed = hl;
    debug::print("CD Hdr %s bytes compressed to %s", num(usize).c_str(), num(csize).c_str());
    debug::print("CD Hdr offset of local hdr %s", num(offset).c_str());
    debug::print("CD Hdr offset set to %s", num(offset).c_str());
    return true;
}

void StreamtransformZipCentDirFileHdr::process(Streambuffer &buf)
{
    if (!started || done) return;
    emit(buf, headerlength);
    debug::print("Central Directory Hdr transform %s completed %s bytes output @offset %s, %s consumed",
                 name.c_str(), num((uint64_t)noutput).c_str(), num((uint64_t)startoffset).c_str(),
                 num((uint64_t)nconsumed).c_str());
    end(true);
}

// ---- end records ----

namespace
{

// Passes a whole record of len bytes at the fence through part.
bool passrecord(Streamtransform &part, Streambuffer &buf, int64_t len, int64_t consumed, int64_t &outc,
                int64_t &outo)
{
    // The caller gives the consumed count separately, because a record that was inserted here was
    // never input: an added ZIP64 end record counts 0 consumed and 56 sent.
    part.init(true, 0);
    int64_t n = part.emit(buf, len);
    outc = consumed;
    outo = n;
    return n == len;
}

} // namespace

// The four end record types only report their state here. step finds their records and sends them
// through passrecord.
bool StreamTransformDigitalSignature::start(Streambuffer &)
{
    return started;
}
bool StreamtransformZ64EndOfCentralDirectory::start(Streambuffer &)
{
    return started;
}
bool StreamtransformZ64EndOfCdLocator::start(Streambuffer &)
{
    return started;
}
bool StreamtransformEndOfCentralDirectory::start(Streambuffer &)
{
    return started;
}

// ---- central directory ----

StreamtransformZipCentralDirectory::StreamtransformZipCentralDirectory(int direction,
                                                                       const zipmembermapp &members)
    : Streamtransform(false, 0), cdhdr(direction, members), direction(direction), members(members),
      archivestart(0), cdstart(0), cdsize(0), z64endat(-1), phase(0)
{
}

// archivestart is left alone. StreamtransformZip sets it once the start of the archive is known.
void StreamtransformZipCentralDirectory::init(bool activeflag, int64_t lim)
{
    Streamtransform::init(activeflag, lim);
    cdhdr.init(false, 0);
    cdstart = 0;
    cdsize = 0;
    z64endat = -1;
    phase = 0;
}

bool StreamtransformZipCentralDirectory::start(Streambuffer &buf)
{
    if (started || done) return started;
    unsigned char *p = atfence(*this, buf, 4);
    if (!p) return false;
    uint32_t s = getle32(p);
    // A directory without file headers is accepted too, so one of the end records may come first.
    if (s != sig_cdhdr && s != sig_signature && s != sig_z64end && s != sig_end) {
        debug::error("Zip archive Central Directory is missing mandatory End record");
        end(false);
        return false;
    }
    started = active = true;
    startoffset = cdstart = buf.bufferOffset + buf.fenceOffset;
    return true;
}

// Handles one end record or moves past an absent one. False means that bytes are missing and the
// phase is unchanged, so the call can be repeated. True means progress or the end of the
// transform.
bool StreamtransformZipCentralDirectory::step(Streambuffer &buf)
{
    int64_t c = 0, o = 0;
    unsigned char *p = atfence(*this, buf, 4);
    if (!p) return false;
    uint32_t s = getle32(p);
    // Offsets in the end records count from the first byte of the archive. With the archive at 100
    // and the directory at 5100, relcd is 5000.
    uint64_t relcd = (uint64_t)(cdstart - archivestart);
    if (phase == 1) {
        if (s == sig_signature) {
            if (!(p = atfence(*this, buf, 6))) return false;
            int64_t len = 6 + (int64_t)getle16(p + 4);
            if (!atfence(*this, buf, len)) return false;
            passrecord(signature, buf, len, len, c, o);
        }
        // The signature is optional, and without it the same bytes are looked at again in phase 2.
        phase = 2;
    } else if (phase == 2) {
        if (s == sig_z64end) {
            if (!(p = atfence(*this, buf, 56))) return false;
            // The record's size field leaves out the signature and itself, 12 bytes, so the
            // smallest record states 44 and is 56 long.
            uint64_t len = getle64(p + 4) + 12;
            // The lower bound also catches a sum that wraps: a stated size of 2^64 - 1 plus 12
            // gives 11. The upper bound of 1 MiB limits how much input is awaited.
            if (len < 56 || len > 0x100000) {
                end(false);
                return true;
            }
            if (!atfence(*this, buf, (int64_t)len) || !(p = buf.writable(buf.fenceOffset, (uint32_t)len)))
                return false;
            debug::print("Zip64 End cd ptr %s, %s files, %s cd bytes disk %d of %d",
                         num(getle64(p + 48)).c_str(), num(getle64(p + 32)).c_str(),
                         num(getle64(p + 40)).c_str(), (int)getle32(p + 16), (int)getle32(p + 20));
            putle64(p + 40, cdsize);
            putle64(p + 48, relcd);
            // Noted before the record is sent and the fence moves on, because the locator in phase
            // 3 has to point at the record's first byte.
            z64endat = buf.bufferOffset + buf.fenceOffset;
            debug::print("Zip64 End set at %s @offset (zip relative)",
                         num((uint64_t)(z64endat - archivestart)).c_str());
            passrecord(z64end, buf, (int64_t)len, (int64_t)len, c, o);
        } else if (!(direction == 1 || (relcd <= 0xFFFFFFFEull && cdsize < big32))) {
            // Reached when compacting leaves a directory offset or size that 32 bits can't hold,
            // and the input brought no ZIP64 end record.
            debug::print("Zip archive Central Directory is missing mandatory Zip64 end record, adding one");
            unsigned char rec[56];
            memset(rec, 0, sizeof rec);
            // The entry count comes from the members recorded while the local files went by.
            uint64_t count = members->keys().size();
            putle32(rec, sig_z64end);
            putle64(rec + 4, 44);
            putle16(rec + 12, 45);
            putle16(rec + 14, 45);
            putle64(rec + 24, count);
            putle64(rec + 32, count);
            putle64(rec + 40, cdsize);
            putle64(rec + 48, relcd);
            z64endat = buf.bufferOffset + buf.fenceOffset;
            if (!buf.insert(0, rec, 56)) {
                end(false);
                return true;
            }
            passrecord(z64end, buf, 56, 0, c, o);
        }
        phase = 3;
    } else if (phase == 3) {
        // A locator makes sense only together with a ZIP64 end record, either read or added.
        // Without one this phase goes straight on to the end record.
        if (z64endat >= 0) {
            uint64_t rel = (uint64_t)(z64endat - archivestart);
            if (s == sig_z64locator) {
                if (!atfence(*this, buf, 20) || !(p = buf.writable(buf.fenceOffset, 20))) return false;
                debug::print("Zip64 EndLocator ptr is %s disk %d of %d", num(getle64(p + 8)).c_str(),
                             (int)getle32(p + 4), (int)getle32(p + 16));
                putle64(p + 8, rel);
                debug::print("Zip64 EndLocator set at %s (zip relative)", num(rel).c_str());
                passrecord(z64locator, buf, 20, 20, c, o);
            } else {
                debug::print("Zip archive Central Directory is missing mandatory Zip64 end locator record, "
                             "adding one");
                unsigned char rec[20];
                memset(rec, 0, sizeof rec);
                putle32(rec, sig_z64locator);
                putle64(rec + 8, rel);
                // The total number of disks, 1 for an archive in one piece.
                putle32(rec + 16, 1);
                if (!buf.insert(0, rec, 20)) {
                    end(false);
                    return true;
                }
                passrecord(z64locator, buf, 20, 0, c, o);
            }
        }
        phase = 4;
    } else {
        if (s != sig_end) {
            debug::error("Zip archive Central Directory is missing mandatory End record");
            end(false);
            return true;
        }
        if (!(p = atfence(*this, buf, 22))) return false;
        // The archive comment follows the 22 fixed bytes, and its length is in the last two of
        // them.
        int64_t len = 22 + (int64_t)getle16(p + 20);
        if (!atfence(*this, buf, len) || !(p = buf.writable(buf.fenceOffset, (uint32_t)len))) return false;
        debug::print("endofcd ptr %u, %d files, %d cd bytes, disk %d of %d", getle32(p + 16),
                     (int)getle16(p + 10), (int)getle32(p + 12), (int)getle16(p + 4), (int)getle16(p + 6));
        // A value too big for 32 bits is written as 0xFFFFFFFF, and the ZIP64 end record patched
        // or added in phase 2 holds the real one.
        putle32(p + 12, cap32(cdsize));
        putle32(p + 16, cap32(relcd));
        debug::print("central directory start offset (zip relative) set to %u", cap32(relcd));
        debug::print("central directory size set to %u", cap32(cdsize));
        int64_t at = buf.bufferOffset + buf.fenceOffset;
        passrecord(endrecord, buf, len, len, c, o);
        nconsumed += c;
        noutput += o;
        debug::print("End of Central Directory transform completed %s bytes output @offset %s, %s consumed",
                     num((uint64_t)o).c_str(), num((uint64_t)at).c_str(), num((uint64_t)c).c_str());
        // The counters were added just above because this return skips the shared additions below.
        end(o == len);
        return true;
    }
    nconsumed += c;
    noutput += o;
    return true;
}

void StreamtransformZipCentralDirectory::process(Streambuffer &buf)
{
    while (started && !done) {
        if (phase == 0) {
            cdhdr.start(buf);
            if (cdhdr.isdone() && !cdhdr.isok()) {
                // started tells a damaged header from the normal end of the headers, which ends
                // cdhdr before it starts.
                if (cdhdr.isstarted()) return end(false); // a corrupted header
                // Taken at the fence after the last header was sent, so it covers the headers with
                // their new lengths. Two of 55 and 83 bytes give 138. The end records need it, so
                // it is set before phase 1.
                cdsize = (uint64_t)(buf.bufferOffset + buf.fenceOffset - cdstart);
                phase = 1;
                continue;
            }
            if (!cdhdr.isstarted()) return;
            cdhdr.process(buf);
            // One cdhdr object serves all headers, so its counters are added up before init
            // prepares it for the next.
            addcounters(cdhdr);
            cdhdr.init(false, 0);
            continue;
        }
        if (!step(buf)) return;
    }
}

void StreamtransformZipCentralDirectory::rewind()
{
    Streamtransform::rewind();
    cdhdr.rewind();
    signature.rewind();
    z64end.rewind();
    z64locator.rewind();
    endrecord.rewind();
}

void StreamtransformZipCentralDirectory::setdrop()
{
    Streamtransform::setdrop();
    cdhdr.setdrop();
    signature.setdrop();
    z64end.setdrop();
    z64locator.setdrop();
    endrecord.setdrop();
}

// ---- archive ----

StreamtransformZip::StreamtransformZip(int direction)
    : Streamtransform(false, 0), dir(direction), members(new zipmembermap(32, true)),
      member(direction, members), cd(direction, members), cdphase(false), anymember(false)
{
    // Direction 0 begins with a pass whose output is dropped and which measures the deflated
    // sizes. The members map is shared with member and cd, which is how these sizes reach the
    // headers.
    if (direction == 0) setdrop();
}

// The members map is not cleared, so the sizes recorded in the first pass are still there in the
// second.
void StreamtransformZip::init(bool activeflag, int64_t lim)
{
    Streamtransform::init(activeflag, lim);
    member.init(false, 0);
    cd.init(false, 0);
    cdphase = anymember = false;
}

bool StreamtransformZip::start(Streambuffer &buf)
{
    if (started || done) return started;
    member.start(buf);
    if (member.isstarted()) {
        started = active = anymember = true;
        startoffset = member.getstartoffset();
        // Must be set before cd processes anything, as its offsets are counted from here.
        cd.setarchivestart(startoffset);
        return true;
    }
    // The member is still waiting for bytes, so nothing can be decided yet.
    if (!member.isdone()) return false;
    unsigned char *p = atfence(*this, buf, 4);
    // Data without local files is accepted if it begins with a central directory header. Any other
    // beginning ends the transform as failed.
    if (p && getle32(p) == sig_cdhdr && cd.start(buf)) {
        started = active = cdphase = true;
        startoffset = cd.getstartoffset();
        cd.setarchivestart(startoffset);
        return true;
    }
    end(false);
    return false;
}

void StreamtransformZip::startmember(Streambuffer &buf)
{
    member.init(false, 0);
    member.start(buf);
    // The bytes at the fence are not a local header, so the members are over. If neither flag is
    // set, more input is needed and process calls this again.
    if (member.isdone() && !member.isstarted()) cdphase = true;
}

void StreamtransformZip::process(Streambuffer &buf)
{
    while (started && !done) {
        if (!cdphase) {
            if (!member.isstarted()) {
                startmember(buf);
                if (!member.isstarted() && !cdphase) return;
                continue;
            }
            member.process(buf);
            if (!member.isdone()) return;
            nconsumed += member.consumed();
            noutput += member.output();
            // Nothing is recorded for a failed member. The bytes now at the fence are tried as a
            // central directory, and if cd.start rejects them the transform fails.
            if (!member.isok()) {
                cdphase = true;
                continue;
            }
            zipmemberinfo info;
            StreamtransformZipFileHdr &h = member.hdr;
            bool viadata = h.rewrite || (h.compressedsize == 0 && h.method == 8);
            info.rewritten = h.rewrite;
            info.zip64 = h.zip64;
            // Data that went through zlib has a measured length, which is what a later compacting
            // pass and the central directory need. Data passed through unchanged keeps the size
            // from its header.
            info.newsize = viadata ? (uint64_t)member.data.output() : h.compressedsize;
            // Taken from where the member now begins, after earlier members have grown or shrunk,
            // and counted from the start of the archive.
            info.offset = (uint64_t)(member.getstartoffset() - startoffset);
            members->set(csustring(h.name), info);
            debug::print("Local file transform completed %s bytes output @zip offset %s, %s consumed",
                         num((uint64_t)member.output()).c_str(), num(info.offset).c_str(),
                         num((uint64_t)member.consumed()).c_str());
            debug::print("Local file %s data %s bytes compressed to %s", h.name.c_str(),
                         num(h.uncompressedsize).c_str(), num(info.newsize).c_str());
            // Resets member for the next file, so everything needed from its header has to be
            // recorded before this.
            startmember(buf);
            if (!member.isstarted() && !cdphase) return;
            continue;
        }
        if (!cd.isstarted()) {
            cd.start(buf);
            // cd.start ends the transform only on failure, so done at this point means that there
            // is no central directory.
            if (cd.isdone()) return end(false);
            if (!cd.isstarted()) return;
        }
        cd.process(buf);
        if (!cd.isdone()) return;
        nconsumed += cd.consumed();
        noutput += cd.output();
        debug::print("Central Directory transform completed %s bytes output @offset %s, %s consumed",
                     num((uint64_t)cd.output()).c_str(), num((uint64_t)cd.getstartoffset()).c_str(),
                     num((uint64_t)cd.consumed()).c_str());
        end(cd.isok());
    }
}

// Lets the remaining input run through once more. An archive that still lacks its end record after
// that counts as failed.
bool StreamtransformZip::finish(Streambuffer &buf)
{
    if (done) return ok;
    if (!started) start(buf);
    process(buf);
    if (!done) end(false);
    return ok;
}

// Only direction 0 makes two passes. init comes last and returns to the member phase, while the
// members map keeps the measured sizes for the headers of the second pass.
void StreamtransformZip::rewind()
{
    if (dir != 0) return;
    Streamtransform::rewind();
    member.rewind();
    cd.rewind();
    init(false, 0);
}

void StreamtransformZip::setdrop()
{
    Streamtransform::setdrop();
    member.setdrop();
    cd.setdrop();
}
