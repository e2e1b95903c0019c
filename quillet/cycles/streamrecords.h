// The small fixed records of the stream formats that the QMSF generator and
// the dump readers build: the save record and file identifier of a save-file
// header, the three-word and three-long records, the three-word position
// value, and the ACL record an NDMP dump keeps on an element (record kind 10).
//
// The encoders append big-endian XDR to a fileref and read nothing back. The
// ACL record's payload is outside bytes once an element has been read from a
// stream: its get checks the payload's length before it touches a field.
//
// Thread safety: plain functions; an element or fileref is used by one
// thread at a time.
#pragma once

#include "quillet/container/qmsf_format.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/fileref.h"

#include <stdint.h>

namespace streamrecords {

// Appends the save record (ids, sizes, name, file identifier, catalogue
// attributes) as the save-file header carries it.
void encode_saverec(fileref &out, const qmsfformat::saverec &r);
// Appends the file identifier: its length word, then its value as an XDR string.
void encode_fid(fileref &out, uint32_t fileid_len, const ustring &fileid_val);
// Appends three 32-bit words.
void encode_words(fileref &out, uint32_t a, uint32_t b, uint32_t c);
// Appends three 64-bit words.
void encode_longs(fileref &out, uint64_t a, uint64_t b, uint64_t c);

// A position in a stream as three words: whether it is set, the stream's
// 32-bit number and its 64-bit offset.
struct position {
    uint32_t set;    // 1 for a position taken from a stream, 0 for none
    uint32_t number; // the stream's current number
    int64_t offset;  // the stream's current offset; -1 for none

    // The position a stream is at now.
    static position current(uint32_t number, int64_t offset) { return position{1, number, offset}; }
    // No position.
    static position none() { return position{0, 0, -1}; }
};

// The dump ACL record kind.
const int32_t acl_record_kind = dirrec::KIND_DUMPDIR;

// Stores the ACL inode number (little-endian) and the ACL bytes (data may be
// null: none) as the element's kind-10 record, replacing one it has.
void put_acl(DIRELEM &element, uint32_t acl_inode, const fileref *data);
// The ACL inode number and a slice over the ACL bytes of the element's
// kind-10 record. False, with both outputs untouched, when the element has no
// such record or its payload is shorter than the 4-byte number.
bool get_acl(const DIRELEM &element, uint32_t &acl_inode, fileref &data);

} // namespace streamrecords
