// dirrec_views: the typed views that read and write one kind of record of an
// element's record list with its payload layout. Numbers in payloads are in
// host byte order (little-endian), unaligned. A reader that fails (no list,
// no record, payload of the wrong size) returns false with its outputs zero
// unless its comment says otherwise.
//
// Thread safety: as the record list: one thread at a time.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/direlem/location.h"
#include "quillet/base/upath.h"
#include "quillet/base/lowhash.h"

#include <stdint.h>
#include <vector>

class DIRELEM;

namespace dirrec_pack
{

// The record list of an element, for building a view on it (null for a
// null element): exttime_data(recordsof(element)).
dirreclist *recordsof(DIRELEM *element);

// Kind 10: a value and the raw directory data of a dump entry.
class dumpdir_data : public packbase
{
  public:
    explicit dumpdir_data(dirreclist *l) : packbase(l, dirrec::KIND_DUMPDIR) {}
    bool get(uint32_t &value, fileref &data) const;
    bool set(uint32_t value, const fileref &data);
};

// Kind 12: a text of the element; absent reads as the empty text.
class text12_data : public packbase
{
  public:
    explicit text12_data(dirreclist *l) : packbase(l, dirrec::KIND_TEXT12) {}
    bool get(ustring &text) const;
    bool set(const ustring &text);
};

// Kind 13: a sequence of entries, each a length byte and that many bytes.
class lara_data : public packbase
{
  public:
    explicit lara_data(dirreclist *l) : packbase(l, dirrec::KIND_LARA) {}
    // Appends the entries to out; an entry reaching past the payload ends
    // the reading and the result is false.
    bool get(std::vector<fileref> &out) const;
    // Appends one entry (at most 255 bytes; a longer one is refused).
    bool add(const fileref &entry);
    // Starts an empty sequence with room for n entries of typical size.
    bool reset(uint32_t n);
};

// Kind 15: three 32-bit times: ctime, atime and a third word.
class exttime_data : public packbase
{
  public:
    explicit exttime_data(dirreclist *l) : packbase(l, dirrec::KIND_EXTTIME) {}
    bool get(uint32_t &ctime, uint32_t &atime, uint32_t &third) const;
    bool set(uint32_t ctime, uint32_t atime, uint32_t third);
};

// Kinds with one 32-bit value: 16 (ACL inode) and 37 (alternative hash index).
class u32_data : public packbase
{
  public:
    u32_data(dirreclist *l, int32_t k) : packbase(l, k) {}
    bool get(uint32_t &value) const;
    bool set(uint32_t value);
};

// Kinds 17, 22 and 35: a size and the index of a dependency hash.
class sizeindex_data : public packbase
{
  public:
    sizeindex_data(dirreclist *l, int32_t k) : packbase(l, k) {}
    bool get(uint64_t &size, uint8_t &index) const;
    bool set(uint64_t size, uint8_t index);
};
// Alternate data of an archive entry (kind 17).
class ovqtar_altdata : public sizeindex_data
{
  public:
    explicit ovqtar_altdata(dirreclist *l) : sizeindex_data(l, dirrec::KIND_ALTDATA) {}
};
// Stub data of an archive entry (kind 22).
class ovqtar_stubdata : public sizeindex_data
{
  public:
    explicit ovqtar_stubdata(dirreclist *l) : sizeindex_data(l, dirrec::KIND_STUBDATA) {}
};
// Stream slice of a directory (kind 35).
class streamslice_data : public sizeindex_data
{
  public:
    explicit streamslice_data(dirreclist *l) : sizeindex_data(l, dirrec::KIND_STREAMSLICE) {}
};

// Kind 19: the element is a hard link of a tar-type archive (byte 1).
class tarhardlink_data : public packbase
{
  public:
    explicit tarhardlink_data(dirreclist *l) : packbase(l, dirrec::KIND_TARHARDLINK) {}
    bool get() const;
    bool set(uint32_t value);
};

// Kind 20: the backup tag, at most 4096 bytes.
class backuptag_data : public packbase
{
  public:
    enum { maxsize = 4096 };
    explicit backuptag_data(dirreclist *l) : packbase(l, dirrec::KIND_BACKUPTAG) {}
    bool get(ustring &text) const;
    // A longer text is refused with a debug line and changes nothing.
    bool set(const ustring &text);
};

// Kind 23: a typed entry: a type byte and two 64-bit values.
class entrytype_data : public packbase
{
  public:
    explicit entrytype_data(dirreclist *l) : packbase(l, dirrec::KIND_ENTRYTYPE) {}
    bool get(uint8_t &type, uint64_t &a, uint64_t &b) const;
    bool set(uint8_t type, uint64_t a, uint64_t b);
};

// Kind 25: the 16-byte inode block.
class inode_data : public packbase
{
  public:
    explicit inode_data(dirreclist *l) : packbase(l, dirrec::KIND_INODE) {}
    bool get(unsigned char block[16]) const;
    bool set(const unsigned char block[16]);
};

// Kind 26: compact location in a raw container.
class containerloc_data : public packbase
{
  public:
    explicit containerloc_data(dirreclist *l) : packbase(l, dirrec::KIND_CONTAINERLOC) {}
    bool get(uint32_t &containerid, uint64_t &abs_offset, uint64_t &coverage) const;
    bool set(uint32_t containerid, uint64_t abs_offset, uint64_t coverage);
};

// Kind 30: leading data of a compressed archive entry.
class ovqtar_dedup_leading : public packbase
{
  public:
    explicit ovqtar_dedup_leading(dirreclist *l) : packbase(l, dirrec::KIND_DEDUPLEADING) {}
    bool get(uint64_t &streamsize, uint64_t &uncompressed, uint64_t &value, uint8_t &index) const;
    // Rewrites the value and index of an existing 25-byte record; false otherwise.
    bool update(uint64_t value, uint8_t index);
};

// Kind 36: the checksum words of the element's location.
class locchk_data : public packbase
{
  public:
    explicit locchk_data(dirreclist *l) : packbase(l, dirrec::KIND_LOCCHK) {}
    // chksum gets the low 32 bits of the stored 64-bit checksum.
    bool get(uint32_t &chktype, uint32_t &chksum) const;
    bool set(uint32_t chktype, uint64_t chksum);
};

// Kind 38: laid-out size, directory count and non-directory count.
class dirstats_data : public packbase
{
  public:
    explicit dirstats_data(dirreclist *l) : packbase(l, dirrec::KIND_DIRSTATS) {}
    bool get(uint64_t &size, uint64_t &dirs, uint64_t &files) const;
    bool set(uint64_t size, uint64_t dirs, uint64_t files);
};

// Kind 39: the file size when it differs from the nominal one.
class filesize_data : public packbase
{
  public:
    explicit filesize_data(dirreclist *l) : packbase(l, dirrec::KIND_FILESIZE) {}
    // No record: false and size unchanged; a record of another length: 0 and false.
    bool get(uint64_t &size) const;
    bool set(uint64_t size);
};

// Kind 40: a directory's record of a completed child.
class childdep_data : public packbase
{
  public:
    explicit childdep_data(dirreclist *l) : packbase(l, dirrec::KIND_CHILDDEP) {}
    bool set(uint32_t index, uint64_t value);
};

// Kind 44: the Windows record byte and two further attribute bits.
class winrec_data : public packbase
{
  public:
    explicit winrec_data(dirreclist *l) : packbase(l, dirrec::KIND_WINREC) {}
    // A payload shorter than 3 bytes reads as absent.
    bool get(uint8_t &winrecbyte, bool &bit0, bool &bit1) const;
    bool set(uint8_t winrecbyte, bool bit0, bool bit1);
};

// Kind 45: the element's location (52 bytes; 44 accepted, auxid then -1).
class location_data : public packbase
{
  public:
    explicit location_data(dirreclist *l) : packbase(l, dirrec::KIND_LOCATION) {}
    bool get(location &loc) const;
    bool set(const location &loc);
};

// Kind 47: 64-bit Windows file times: mtime, ctime, atime.
class exttime64_data : public packbase
{
  public:
    explicit exttime64_data(dirreclist *l) : packbase(l, dirrec::KIND_EXTTIME64) {}
    bool get(uint64_t &mtime, uint64_t &ctime, uint64_t &atime) const;
    bool set(uint64_t mtime, uint64_t ctime, uint64_t atime);
};

// Kind 48: the element's metadata location.
class metaloc_data : public packbase
{
  public:
    explicit metaloc_data(dirreclist *l) : packbase(l, dirrec::KIND_METALOC) {}
    // A stored length reaching past the payload is refused.
    bool get(baselocation &loc) const;
    bool set(const baselocation &loc);
};

// Kind 50: set when the inode number has a high word; absent reads as 0.
class inode64_data : public packbase
{
  public:
    explicit inode64_data(dirreclist *l) : packbase(l, dirrec::KIND_INODE64) {}
    uint8_t get() const;
};

// Kind 51: the element's path as walked.
class path_data : public packbase
{
  public:
    explicit path_data(dirreclist *l) : packbase(l, dirrec::KIND_PATH) {}
    // A stored length reaching past the payload is refused.
    bool get(upath &path) const;
    // A path whose image does not fit a 16-bit length is refused.
    bool set(const upath &path);
};

// Kind 52: the element's first flag byte; absent reads as 1.
class flags_data : public packbase
{
  public:
    explicit flags_data(dirreclist *l) : packbase(l, dirrec::KIND_FLAGS) {}
    uint8_t get() const;
    bool set(uint8_t flags);
};

// Kind 5 seen together with its element: the hashes the element depends on.
class dephash_data : public packbase
{
  public:
    // element may be null (then there are no hashes at all).
    explicit dephash_data(const DIRELEM *element);
    // hashes becomes the element's own hash followed by each 20-byte entry
    // of its kind-5 record, in record order (empty for a null element).
    void elem(std::vector<hashcode> &hashes) const;

  private:
    const DIRELEM *element; // the element viewed; not owned
};

} // namespace dirrec_pack
