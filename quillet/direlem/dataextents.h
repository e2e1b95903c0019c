// dataextents: the map of where an object's data lies inside a file of a given
// total size: a list of extents (byte offset and length), the gaps between and
// after them being implied runs of zeros. It serves sparse and partly written
// files. Extents stay in the order they were entered: nothing here sorts,
// merges or validates them, so a map read from outside is checked with
// isinorder before it is trusted; only the values that would overflow the
// sums (negative ones, ends past the largest offset) are refused on reading.
//
// The binary image (all integers 64-bit little-endian): magic
// 0xec75219229b40454, version 1, filesize, a reserved word, then one
// (offset, length) pair per extent; the count follows from the image size.
//
// Thread safety: none; one thread at a time uses a map. The shared empty map
// is never changed.
#pragma once

#include <stdint.h>

#include <vector>

#include "quillet/base/fileref.h"
#include "quillet/base/xml_message.h"

class ustring;

// One extent: length bytes of data from offset.
struct dataextent {
    int64_t offset; // first byte of the extent
    int64_t length; // bytes in the extent
};

class dataextents {
public:
    // Magic and version of the binary image.
    static const uint64_t image_magic = 0xec75219229b40454ULL;
    static const uint64_t image_version = 1;

    // An empty map: filesize 0, lastoff 0, bit_shift 64.
    dataextents();
    // An empty map, then parse of file (xml: the XML form); the parse's
    // answer is not kept.
    dataextents(const fileref &file, bool xml);

    // Empties the list; filesize 0, lastoff 0, bit_shift 64.
    void clear();
    // Appends one extent as given (zero-length and overlapping ones too).
    void enter(int64_t offset, int64_t length);
    // The same for unsigned values, forwarded unchanged.
    void enter(uint64_t offset, uint64_t length) { enter((int64_t)offset, (int64_t)length); }
    // Sum of all lengths.
    int64_t usedbytes() const;
    // usedbytes as an unsigned count, for callers sizing an object.
    uint64_t totallength() const { return (uint64_t)usedbytes(); }
    // The file's total logical size.
    int64_t get_filesize() const { return filesize; }
    void set_filesize(int64_t size) { filesize = size; }
    // True when some extent holds byte x.
    bool contains(int64_t x) const;
    // True when each extent starts at or after the previous one's end (and the
    // first offset is not negative); always true for fewer than two extents.
    bool isinorder() const;
    // Exactly !isinorder().
    bool hasoverlapping() const { return !isinorder(); }
    // Same number of extents, each equal in offset and length; the file size
    // is not compared.
    bool operator==(const dataextents &o) const;
    bool operator!=(const dataextents &o) const { return !(*this == o); }

    // The extents, in the order entered.
    const std::vector<dataextent> &extents() const { return list; }
    // Number of extents.
    size_t count() const { return list.size(); }
    // The largest end of any extent entered since the last clear (traces only).
    int64_t getlastoff() const { return lastoff; }
    // The largest k <= 64 with every offset and length a multiple of 2^k.
    int32_t getbitshift() const { return bit_shift; }

    // Appends the binary image to out; nothing at all for an empty list.
    void image(fileref &out) const;
    // The XML form: "dataextents" with "version" and "totalfilesize", one
    // "extent" child ("off", "len") per extent.
    xml_messagep image_xml() const;
    // Reads the binary image in file, or the XML form when xml is set (label
    // and name only label the trace and warning lines). False for an empty or
    // missing file, a short header, a wrong magic or version, XML that is
    // not a "dataextents" element, or a value no sum can be trusted with (a
    // negative file size, offset or length, a number beyond the signed 64-bit
    // range, an end or a sum of lengths beyond the largest offset); the map
    // is then empty. A map out of order is kept as read and reported with the
    // <12542> and <12543> warnings.
    bool parse(const ustring &label, const ustring &name, const fileref &file, bool xml);
    // Reads the XML form in file, without the order warnings of parse.
    bool parsexml(const ustring &label, const ustring &name, const fileref &file);

    // Union (op 0) or intersection (op 1) of two maps as a new map of file
    // size 0. Inputs out of order are swept as sorted copies. For inputs
    // without overlaps the result is sorted and free of overlaps; runs that
    // touch or overlap are merged within the sweep, while what remains of
    // the longer list after the sweep is copied unmerged.
    static dataextents do_operator(const dataextents &ex1, const dataextents &ex2, int op);
    dataextents operator|(const dataextents &o) const { return do_operator(*this, o, 0); }
    dataextents operator&(const dataextents &o) const { return do_operator(*this, o, 1); }
    // Replace this map (all four fields, so the file size becomes 0) by the
    // union or intersection with o.
    dataextents &operator|=(const dataextents &o);
    dataextents &operator&=(const dataextents &o);

    // The process-wide empty map, passed where no extents apply.
    static const dataextents &empty();

private:
    // The order warnings and the closing trace line of a parse; true.
    bool finishparse(const ustring &label, const ustring &name);

    // Representation: the extents in entry order, and the bookkeeping of the traces.
    std::vector<dataextent> list; // extents, not sorted or merged
    int64_t filesize;             // total logical size of the file
    int64_t lastoff;              // largest end entered since the last clear, 0 when none
    int32_t bit_shift;            // common power-of-two alignment of all values, 64 when none
};
