// Two small encodings kept in file objects: the data regions of a file (a
// list of region id and end offset pairs, stored flat in a directory element
// record) and the entries of composite chunks (a hash of a smaller chunk and
// that chunk's size in 2, 4 or 8 bytes), with an iterator over the entries of
// composite and directory chunks.
//
// The flat form of regions is outside input when read back: inflate checks
// the whole buffer against its count before it reads an element.
//
// Thread safety: plain values owned by their callers.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/io/hashkind.h"

#include <stdint.h>
#include <vector>

// One region: bytes from the previous element's end (0 for the first) to end.
struct endoffset {
    int32_t id;  // region id
    int64_t end; // end offset of the region
};
typedef std::vector<endoffset> endoffsets_t;

namespace data_regions
{
// The flat form: a 4-byte count, then per element the id byte and the 8-byte
// end (host order). An empty handle when an id does not fit in the byte.
fileref flatten(const endoffsets_t &regions);
// Replaces regions with the elements of a flat form; false (logged) for a
// short buffer, a negative count or a size that does not match the count.
bool inflate(const fileref &flat, endoffsets_t &regions);
// The first element with id (the last with fromend); start is the end of the
// element before it (0 for the first). False, outputs untouched, when none.
bool find(const endoffsets_t &regions, int32_t id, bool fromend, int64_t &start, int64_t &end);
// end - start of the region find gives; 0 when none.
int64_t length(const endoffsets_t &regions, int32_t id, bool fromend);
// When region 2 occurs more than once: first = 0 and start = the start of
// its last element; false otherwise or when that element is the first.
bool laststart(const endoffsets_t &regions, int64_t &first, int64_t &start);
// " id:end" for every element.
ustring image(const endoffsets_t &regions);
} // namespace data_regions

// Composite chunk kinds by their one-byte hash type.
enum : uint8_t { hashtype_recipe8 = 3, hashtype_recipe2 = 6, hashtype_recipe4 = 7 };

// The composite kind for a chunk of size bytes: recipe2 up to 65535, recipe4
// up to 4294967295, recipe8 above.
uint8_t composite_type_for(uint64_t size);

// One entry of a composite chunk: the referenced chunk's 20-byte hash and its
// size in width bytes (recipe8: the top bit marks an atom).
class compentry
{
  public:
    // An own zeroed entry for a one-byte hash type; a type that is not
    // composite is logged and gives width 0.
    explicit compentry(uint8_t type);
    // The entry at pos of recipe (a slice of it); pos moves past it.
    void read(const fileref &recipe, uint32_t &pos);
    hashcode hash() const;
    void sethash(const hashcode &h);
    // The size field (recipe8: its lower 63 bits); 0 for width 0 or no data.
    uint64_t size() const;
    // recipe8: the top bit; true for widths 2 and 4.
    bool getisatom() const;
    // Stores value (width 4: narrowed, a value that does not fit is logged;
    // width 2: the low 16 bits; width 8: with the top bit for atom).
    void setsize(uint64_t value, bool atom);
    int width() const { return width_; }
    const fileref &data() const { return data_; }

  private:
    int32_t width_; // bytes of the size field: 2, 4, 8; 0 when not composite
    fileref data_;  // the entry's 20 + width bytes
};

// A cursor over the entries of one chunk: the entries of a recipe, or the
// hashes of the packed directory records of a directory chunk (each record's
// own hash, then the hashes of its hash-list record). Call ++ before the
// first access. A malformed chunk ends the walk with a logged line.
class compiterator
{
  public:
    compiterator(hashkind kind, const fileref &chunk);
    // Moves to the next entry; false at the end or on a malformed chunk.
    bool operator++();
    // The current 20-byte hash; null when there is none.
    const unsigned char *hash();
    // Recipes: the size field read raw with its width; -1 for other kinds.
    int64_t size() const;
    // Recipes: the entry's atom flag; false for other kinds.
    bool getisatom() const;
    // "[kind=%s size=%u off=%u nextoff=%u]".
    ustring image() const;

  private:
    // The bytes at off (copied into scratch when not in memory); null past the end.
    const unsigned char *bytesat(uint32_t off, uint32_t n);

    hashkind kind_;             // the chunk's hash-kind word
    fileref data_;              // the chunk's content
    int32_t width_;             // size-field width of a recipe; 0 otherwise
    uint32_t off_;              // offset of the current entry or record
    uint32_t nextoff_;          // offset of the next one
    uint32_t per_;              // hashes of the current directory record plus one
    uint32_t count_;            // index of the current hash within the record
    unsigned char scratch_[28]; // copy of bytes not held in memory
};
