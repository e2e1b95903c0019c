// The QMSF stream's constants put to use: the header a save file gets, the
// section classification a reader relies on, and the XDR encoder.
#include "quillet/container/qmsf_format.h"

#include <algorithm>

namespace qmsfformat {

// Translates between the stream's structures and their big-endian, four-byte-aligned bytes. xdrbuf
// collects the encoded bytes in memory and tofile hands them out as a file; xdrreader takes the
// same layouts from a source, counting what it consumes. The two sides must list fields in the
// same order, so a change to put_sfhead or put_saverec needs the same change in get_sfhead. The
// classification functions decide how a reader treats a section, and asdf_largefrom decides on
// both sides whether a length takes 4 or 8 bytes.
sfhead make_sfhead(const ustring &filename, uint64_t nominalsize, bool magic3)
{
    sfhead h;
    h.sf_more = true;
    h.sf_magic = magic3 ? SF_MAGIC3 : sf_magic4;
    h.sf_chksumtype = 0;
    h.sf_saverec.sr_id = 0;
    h.sf_saverec.sr_size = nominalsize;
    h.sf_saverec.sr_savetime = 0;
    h.sf_saverec.sr_appid = sr_appid_backup;
    h.sf_saverec.sr_filename = filename;
    h.sf_saverec.fileid_len = 0;
    h.sf_saverec.sr_catype = sr_catype_qmsf;
    h.sf_saverec.sr_cattr = ustring("1");
    return h;
}

// The type word takes 4 bytes and the length 4 or 8. put_asdf_hdr and get_asdf_hdr branch on the
// same bound and must stay in step with it.
uint32_t asdf_hdrsize(uint32_t typevers)
{
    return typevers >= asdf_largefrom ? 12 : 8;
}

uint32_t padding(int64_t n)
{
    // The outer mask turns a full 4 into 0: 5 bytes need 3 more, while 8 bytes need none.
    return (uint32_t)((4 - (n & 3)) & 3);
}

uint32_t datatype_for(uint64_t length)
{
    return length <= asdf_maxsmall ? asdf_data : asdf_largedata;
}

// The 0 for other types doubles as "not a marker", which ismarker relies on, so a marker's length
// must never be 0.
uint32_t markerlength(uint32_t typevers)
{
    switch (typevers) {
    case asdf_begindir: return markerlen_begindir;
    case asdf_enddir: return markerlen_enddir;
    case asdf_beginfile: return markerlen_beginfile;
    case asdf_endfile: return markerlen_endfile;
    default: return 0;
    }
}

// The file digest hashes only the bodies of these types, so adding one here also changes which
// bytes a recorded content hash is compared with.
bool isdatatype(uint32_t typevers)
{
    switch (typevers) {
    case asdf_data:
    case asdf_largedata:
    case 0x9100:
    case 0x9200:
    case 0x9300:
    case 0xAAAA1C00:
    case 0xAAAA9900:
    case 0xAAAA2C00:
        return true;
    default:
        return false;
    }
}

bool ismetatype(uint32_t typevers)
{
    return typevers == asdf_meta || typevers == asdf_metacont || typevers == asdf_metaend;
}

bool ismarker(uint32_t typevers)
{
    return markerlength(typevers) != 0;
}

bool isskippedtype(uint32_t typevers)
{
    return typevers == 0x8100 || typevers == 0x9500;
}

void xdrbuf::put_u32(uint32_t v)
{
    // Shifting makes the byte order independent of the host: 0x01020304 is stored as 01 02 03 04.
    const unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
                                (unsigned char)v};
    bytes.insert(bytes.end(), b, b + 4);
}

void xdrbuf::put_u64(uint64_t v)
{
    put_u32((uint32_t)(v >> 32));
    put_u32((uint32_t)v);
}

// The count gives the length without the padding, so 5 bytes take 4 + 5 + 3 = 12 in the buffer.
// With n 0 the pointer is not read and may be null.
void xdrbuf::put_opaque(const void *p, uint32_t n)
{
    put_u32(n);
    const unsigned char *b = static_cast<const unsigned char *>(p);
    if (n > 0) bytes.insert(bytes.end(), b, b + n);
    put_zeros(padding(n));
}

void xdrbuf::put_zeros(uint32_t n)
{
    bytes.insert(bytes.end(), n, 0);
}

void xdrbuf::put_sfhead(const sfhead &h)
{
    put_bool(h.sf_more);
    put_u32(h.sf_magic);
    put_u32(h.sf_chksumtype);
    put_saverec(h.sf_saverec);
}

void xdrbuf::put_saverec(const saverec &r)
{
    put_u64(r.sr_id);
    put_u64(r.sr_size);
    put_u64(r.sr_savetime);
    put_u32(r.sr_appid);
    put_string(r.sr_filename);
    put_fid(r.fileid_len, r.fileid_val);
    put_u32(r.sr_catype);
    put_string(r.sr_cattr);
}

// The length word stands in front of a string that carries its own count. Both are written even
// for an empty id, because get_sfhead reads both.
void xdrbuf::put_fid(uint32_t fileid_len, const ustring &fileid_val)
{
    put_u32(fileid_len);
    put_string(fileid_val);
}

void xdrbuf::put_asdf_hdr(uint32_t typevers, uint64_t length)
{
    put_u32(typevers);
    if (typevers >= asdf_largefrom) {
        put_u64(length);
    } else {
        // Only 32 bits are left for the length here, so it goes through check_fileoffset before it
        // is narrowed. datatype_for picks the large type for data beyond the small bound.
        put_u32((uint32_t)check_fileoffset((fileoffset)length));
    }
}

// Writes the body alone; the section header is put separately. The four bodies take 20, 28, 20 and
// 32 bytes in the order of the cases, and markerlength has to agree with them. Another type writes
// nothing.
void xdrbuf::put_marker(uint32_t typevers, uint64_t inode)
{
    switch (typevers) {
    case asdf_begindir:
        put_u64(inode);
        put_u32(marker_constant);
        put_u32(0x12964E19);
        put_u32(0);
        break;
    case asdf_enddir:
        put_u64(inode);
        put_u64(0);
        put_u32(marker_constant);
        put_u32(0x12964E18);
        put_u32(12);
        break;
    case asdf_beginfile:
        put_u64(inode);
        put_u32(marker_constant);
        put_u32(0x12964E17);
        put_u32(0);
        break;
    case asdf_endfile:
        put_u64(inode);
        put_u64(0);
        put_u32(0);
        put_u32(marker_constant);
        put_u32(0x12964E16);
        put_u32(12);
        break;
    default:
        break;
    }
}

void xdrbuf::put_metatriple(uint32_t metatype, int64_t metanumber)
{
    put_u64(1);
    put_u64(metatype);
    put_s64(metanumber);
}

fileref xdrbuf::tofile() const
{
    fileref f;
    // An empty buffer still yields a file, created with size 16 and with nothing appended.
    f.create_filelist(bytes.empty() ? 16 : (uint32_t)bytes.size());
    if (!bytes.empty()) f.append(bytes.data(), (uint32_t)bytes.size());
    return f;
}

// Succeeds only when all n bytes came, but count also takes in a short read: 5 bytes of 8 add 5
// and answer false. It thus follows what the source really gave up.
bool xdrreader::readn(void *dst, uint32_t n)
{
    if (n == 0) return true;
    if (src.get() == nullptr) return false;
    int32_t got = src->readfilenext(n, dst);
    if (got > 0) count += got;
    return got >= 0 && (uint32_t)got == n;
}

bool xdrreader::get_u32(uint32_t &v)
{
    unsigned char b[4];
    if (!readn(b, 4)) return false;
    v = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    return true;
}

bool xdrreader::get_u64(uint64_t &v)
{
    // Both halves are read before v is set, so v is unchanged when the source ends between them.
    uint32_t hi, lo;
    if (!get_u32(hi) || !get_u32(lo)) return false;
    v = (uint64_t)hi << 32 | lo;
    return true;
}

bool xdrreader::get_bool(bool &v)
{
    uint32_t w;
    if (!get_u32(w)) return false;
    // Only the low byte of the word decides: 0x100 reads as false.
    v = (w & 0xFF) != 0;
    return true;
}

bool xdrreader::get_opaque(ustring &out)
{
    uint32_t n;
    // The string constructor below takes an int, so a larger count is refused. The padded length
    // is computed in 64 bits and cannot wrap.
    if (!get_u32(n) || n > (uint32_t)INT32_MAX) return false;
    uint64_t padded = (uint64_t)n + padding(n);
    std::vector<char> buf;
    // Read the body in bounded pieces: the count comes from the stream and
    // must not size an allocation before the bytes are there.
    const uint32_t piece = 65536;
    uint64_t done = 0;
    while (done < padded) {
        // A count of 70000 is read as 65536 and then 4464 bytes. A false count costs at most one
        // piece beyond what the source delivered.
        uint32_t m = (uint32_t)std::min<uint64_t>(piece, padded - done);
        buf.resize((size_t)(done + m));
        if (!readn(buf.data() + done, m)) return false;
        done += m;
    }
    // The padding was read to keep the source aligned but is left out of the result. On a failure
    // above, out keeps its old value.
    out = n > 0 ? ustring(buf.data(), (int)n) : ustring();
    return true;
}

bool xdrreader::get_sfhead(sfhead &h)
{
    if (!get_bool(h.sf_more)) return false;
    // A false sf_more is the stream terminator, with no fields after it. The call succeeds and the
    // rest of h stays as it was, so callers must look at sf_more first.
    if (!h.sf_more) return true;
    saverec &r = h.sf_saverec;
    // The chain stops at the first field that cannot be read, leaving h partly filled.
    return get_u32(h.sf_magic) && get_u32(h.sf_chksumtype) && get_u64(r.sr_id) && get_u64(r.sr_size) &&
           get_u64(r.sr_savetime) && get_u32(r.sr_appid) && get_opaque(r.sr_filename) && get_u32(r.fileid_len) &&
           get_opaque(r.fileid_val) && get_u32(r.sr_catype) && get_opaque(r.sr_cattr);
}

bool xdrreader::get_asdf_hdr(asdf_hdr &h)
{
    // The type and the first length word come in one read; a large
    // section's second word in another.
    unsigned char b[12];
    if (!readn(b, 8)) return false;
    h.typevers = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    uint32_t first = (uint32_t)b[4] << 24 | (uint32_t)b[5] << 16 | (uint32_t)b[6] << 8 | b[7];
    if (h.typevers < asdf_largefrom) {
        h.length = first;
        return true;
    }
    if (!readn(b + 8, 4)) return false;
    // For a large section the word already read is the high half: words 1 and 0 give 4294967296.
    h.length = (uint64_t)first << 32 | ((uint32_t)b[8] << 24 | (uint32_t)b[9] << 16 | (uint32_t)b[10] << 8 | b[11]);
    return true;
}

bool xdrreader::skip(uint64_t n)
{
    // Passes bytes by reading them, so it needs no seekable source and count stays right. 10000
    // bytes go as 4096, 4096 and 1808.
    unsigned char buf[4096];
    while (n > 0) {
        uint32_t m = (uint32_t)std::min<uint64_t>(sizeof buf, n);
        if (!readn(buf, m)) return false;
        n -= m;
    }
    return true;
}

} // namespace qmsfformat
