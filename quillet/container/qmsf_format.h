// qmsf_format: the bytes of a QMSF container stream. A container file is a
// run of save files (an XDR save-file header, ASDF sections, the end section
// and a checksum word) closed by a u32 0. Everything is big-endian and every
// record and section starts 4-byte aligned from the start of the file.
//
// This file holds the constants of the stream, the save-file and section
// header records, and xdrbuf, the small encoder the generator assembles each
// header, marker and record in before it goes to the transport in one append.
//
// Thread safety: plain values and functions; an xdrbuf belongs to one thread.
#pragma once

#include <stdint.h>

#include <vector>

#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

namespace qmsfformat {

// ---- section types, as typevers (type << 8 | version 0) ----
const uint32_t ASDF_END = 0x00000000;        // end of a save file's sections
const uint32_t asdf_data = 0x00000100;       // a piece of the object's data
const uint32_t asdf_largedata = 0xAAAA0100;  // the same with a u64 length
const uint32_t asdf_begindir = 0x00009B00;   // begin-directory marker
const uint32_t asdf_enddir = 0x00009C00;     // end-directory marker
const uint32_t asdf_beginfile = 0x00009D00;  // begin-file marker
const uint32_t asdf_endfile = 0x00009E00;    // end-file marker
const uint32_t asdf_meta = 0x00009F00;       // metadata object, first piece
const uint32_t asdf_metacont = 0x00009F01;   // metadata object, continued piece
const uint32_t asdf_metaend = 0x00009F02;    // metadata object end (triple only)
const uint32_t asdf_record = 0x0000A000;     // the element's flattened packed record
// Types from this one up carry a u64 length.
const uint32_t asdf_largefrom = 0xAAAA0001;
// The largest length the 32-bit data section carries.
const uint64_t asdf_maxsmall = 0xFFFFFFFFull;

// ---- save-file header values ----
const uint32_t sf_magic4 = 0x4175804; // the magic this generator writes
const uint32_t SF_MAGIC3 = 0x3175803; // the magic of the full-path form
const uint32_t sr_appid_backup = 1;   // sr_appid written
const uint32_t sr_catype_qmsf = 0xA5A5; // sr_catype written

// ---- marker bodies ----
const uint32_t marker_constant = 0x6C1CBDC9; // first word of every marker tag
const uint32_t markerlen_begindir = 20;
const uint32_t markerlen_enddir = 28;
const uint32_t markerlen_beginfile = 20;
const uint32_t markerlen_endfile = 32;
// Bytes of the meta triple that opens every metadata section body.
const uint32_t metatriple_len = 24;

// The save record inside a save-file header.
struct saverec {
    uint64_t sr_id;          // 0
    uint64_t sr_size;        // the element's nominal size
    uint64_t sr_savetime;    // 0
    uint32_t sr_appid;       // 1
    ustring sr_filename;     // the element's name (or full path in that form)
    uint32_t fileid_len;     // sr_fid.fileid_len, 0
    ustring fileid_val;      // sr_fid.fileid_val, empty
    uint32_t sr_catype;      // 0xA5A5
    ustring sr_cattr;        // the one byte "1"
};

// The save-file header.
struct sfhead {
    bool sf_more;            // true for a save file, false for the terminator
    uint32_t sf_magic;       // sf_magic4, or SF_MAGIC3
    uint32_t sf_chksumtype;  // 0: no checksum
    saverec sf_saverec;      // the save record
};

// A section header.
struct asdf_hdr {
    uint32_t typevers; // section type and version
    uint64_t length;   // body bytes, padding not counted
};

// The header of a save file this generator writes for an element of the given
// name and nominal size (magic3: SF_MAGIC3 in place of the usual magic).
sfhead make_sfhead(const ustring &filename, uint64_t nominalsize, bool magic3);

// Bytes of the section header of typevers: 8, or 12 for the large types.
uint32_t asdf_hdrsize(uint32_t typevers);
// Zero bytes that follow n bytes so the next field is 4-byte aligned.
uint32_t padding(int64_t n);
// The data section type for a body of length bytes.
uint32_t datatype_for(uint64_t length);
// The body length of a marker type; 0 for a type that is not a marker.
uint32_t markerlength(uint32_t typevers);

// Section kinds as a reader sees them.
bool isdatatype(uint32_t typevers);   // the data sections and the foreign data-bearing types
bool ismetatype(uint32_t typevers);   // 0x9F00, 0x9F01, 0x9F02
bool ismarker(uint32_t typevers);     // 0x9B00 to 0x9E00
bool isskippedtype(uint32_t typevers); // 0x8100 and 0x9500, skipped among the records

// An XDR encoder into memory: integers most significant byte first, strings
// and opaques with their count and zero padding to 4 bytes.
class xdrbuf {
public:
    // Room for a typical header and record, so that building one does not
    // grow the buffer step by step.
    xdrbuf() { bytes.reserve(256); }
    void put_u32(uint32_t v);
    void put_u64(uint64_t v);
    // A signed value as its two's-complement u64.
    void put_s64(int64_t v) { put_u64((uint64_t)v); }
    void put_bool(bool v) { put_u32(v ? 1 : 0); }
    // A u32 count n, the n bytes, then zeros up to a multiple of 4.
    void put_opaque(const void *p, uint32_t n);
    void put_string(const ustring &s) { put_opaque(s.c_str(), (uint32_t)s.length()); }
    // n zero bytes.
    void put_zeros(uint32_t n);

    // The save-file header, field by field.
    void put_sfhead(const sfhead &h);
    // The save record alone, and the file identifier inside it.
    void put_saverec(const saverec &r);
    void put_fid(uint32_t fileid_len, const ustring &fileid_val);
    // A section header; a 32-bit length that does not fit is reported
    // ("fileoffset problem") and cut to its low 32 bits.
    void put_asdf_hdr(uint32_t typevers, uint64_t length);
    // The body of a marker: inode number, then the marker's other fields and tag.
    // Nothing for a type that is not a marker.
    void put_marker(uint32_t typevers, uint64_t inode);
    // The meta triple {1, meta type, meta number}.
    void put_metatriple(uint32_t metatype, int64_t metanumber);

    uint32_t size() const { return (uint32_t)bytes.size(); }
    const unsigned char *data() const { return bytes.data(); }
    // A new list file holding the bytes.
    fileref tofile() const;

private:
    std::vector<unsigned char> bytes; // encoded so far
};

// An XDR decoder over a transport read in sequence (readfilenext): the read
// side of the same fields. Every get answers false on a short read, leaving
// the value unspecified; consumed counts every byte taken from the transport.
class xdrreader {
public:
    // Reads from src's own read position; src may be empty (every get fails).
    explicit xdrreader(const fileref &src) : src(src), count(0) {}
    bool get_u32(uint32_t &v);
    bool get_u64(uint64_t &v);
    // Only the last of the four bytes is the value.
    bool get_bool(bool &v);
    // A u32 count n, then n bytes rounded up to 4, of which the n are kept.
    bool get_opaque(ustring &out);
    // A save-file header. A header whose sf_more is false (the terminator)
    // has no further fields: true with sf_more false and nothing more read.
    bool get_sfhead(sfhead &h);
    // A section header: a u32 length below the large types, a u64 from them up.
    bool get_asdf_hdr(asdf_hdr &h);
    // Reads and drops n bytes.
    bool skip(uint64_t n);
    // Reads exactly n bytes into dst.
    bool readn(void *dst, uint32_t n);
    // Bytes taken from the transport so far.
    int64_t consumed() const { return count; }

private:
    fileref src;   // the transport
    int64_t count; // bytes read
};

} // namespace qmsfformat
