// Data regions in their flat form, composite chunk entries and the iterator
// over composite and directory chunks.
#include "quillet/io/dataregions.h"

#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/filebase.h"
#include "quillet/base/hashtype.h"

#include <string.h>

namespace
{

// Converts region lists to and from their flat bytes, reads and writes the entries of composite
// chunks, and walks the entries of composite and directory chunks. Regions store only their ends,
// so find and laststart take a start from the element before. compentry and compiterator share
// widthof and readwidth for the size field that follows the 20-byte hash. The iterator stands
// before the first entry until operator++ is called; hash, size and getisatom then read at the
// position it left.
void errorline(const char *text)
{
    if (output *o = output::global())
        o->print(1, "%s", text);
    else
        debug::error("%s", text);
}

const uint32_t elementsize = 9; // id byte and 8-byte end

} // namespace

// ---------------------------------------------------------------- data regions

fileref data_regions::flatten(const endoffsets_t &regions)
{
    for (const endoffset &r : regions)
        if (r.id < 0 || r.id > 255) {
            // The flat form has one byte for the id; a wrong id must not be stored.
            errorline("data_regions::flatten(const endoffsets_t &) region id does not fit in the flat form");
            return fileref();
        }
    // Computed in 64 bits so that a huge list is refused and does not wrap; two regions take 2 * 9
    // + 4 = 22 bytes.
    uint64_t total = (uint64_t)regions.size() * elementsize + 4;
    if (total > UINT32_MAX || regions.size() > INT32_MAX) return fileref();
    fileref out;
    out.create_filemem((uint32_t)total);
    int32_t count = (int32_t)regions.size();
    uint32_t off = 0;
    out->setslice(off, 4, &count);
    off += 4;
    for (const endoffset &r : regions) {
        uint8_t id = (uint8_t)r.id;
        out->setslice(off, 1, &id);
        out->setslice(off + 1, 8, &r.end);
        off += elementsize;
    }
    if (off != out.size())
        errorline("data_regions::flatten(const endoffsets_t &) offset error after generation of buffer");
    return out;
}

bool data_regions::inflate(const fileref &flat, endoffsets_t &regions)
{
    if (flat.get() == nullptr || flat.size() < 4) {
        errorline("data_regions::inflate called with insufficient data");
        return false;
    }
    int32_t count = 0;
    flat->getslice(0, 4, &count);
    if (count < 0) {
        errorline("data_regions::inflate called with data indicating a negative count");
        return false;
    }
    // The product is taken in 64 bits, so a large count cannot wrap to match a small buffer; a
    // count of 2 needs exactly 22 bytes. After this test each slice read in the loop lies inside
    // flat.
    if ((uint64_t)count * elementsize + 4 != flat.size()) {
        errorline("data_regions::inflate called with wrong sized data buffer");
        return false;
    }
    // Cleared only after the checks, so a refused buffer leaves the caller's list as it was.
    regions.clear();
    regions.reserve((size_t)count);
    for (int32_t k = 0; k < count; k++) {
        unsigned char e[elementsize];
        flat->getslice(4 + (uint32_t)k * elementsize, elementsize, e);
        endoffset r;
        r.id = e[0];
        // The end follows the single id byte and need not be aligned, so it is copied and not read
        // through a pointer.
        memcpy(&r.end, e + 1, 8);
        regions.push_back(r);
    }
    return true;
}

bool data_regions::find(const endoffsets_t &regions, int32_t id, bool fromend, int64_t &start, int64_t &end)
{
    int n = (int)regions.size();
    for (int k = 0; k < n; k++) {
        int i = fromend ? n - 1 - k : k;
        if (regions[(size_t)i].id != id) continue;
        // With (1, 100), (2, 250), (2, 400), id 2 gives 100 to 250 from the front and 250 to 400
        // from the end.
        start = i > 0 ? regions[(size_t)i - 1].end : 0;
        end = regions[(size_t)i].end;
        return true;
    }
    return false;
}

int64_t data_regions::length(const endoffsets_t &regions, int32_t id, bool fromend)
{
    int64_t start = 0, end = 0;
    if (!find(regions, id, fromend, start, end)) return 0;
    return end - start;
}

bool data_regions::laststart(const endoffsets_t &regions, int64_t &first, int64_t &start)
{
    int occurrences = 0;
    int last = -1;
    for (size_t i = 0; i < regions.size(); i++)
        if (regions[i].id == 2) {
            occurrences++;
            last = (int)i;
        }
    // Two occurrences put the last one at index 1 or later, so the element before it exists. The
    // list (1, 100), (2, 250), (2, 400) gives start 250.
    if (occurrences < 2 || last <= 0) return false;
    first = 0;
    start = regions[(size_t)last - 1].end;
    return true;
}

ustring data_regions::image(const endoffsets_t &regions)
{
    ustring out;
    for (const endoffset &r : regions)
        out += ustring::sprintf(" %d:%s", (int)r.id, ustring::fromlong((long)r.end).c_str());
    return out;
}

// ---------------------------------------------------------------- composite entries

uint8_t composite_type_for(uint64_t size)
{
    if (size <= 65535) return hashtype_recipe2;
    if (size <= 4294967295ull) return hashtype_recipe4;
    return hashtype_recipe8;
}

namespace
{
int widthof(uint8_t type)
{
    // Just the low three bits choose the width; a value that matches no case gives 0, which stands
    // for not composite.
    switch (type & 7) {
    case hashtype_recipe2:
        return 2;
    case hashtype_recipe4:
        return 4;
    case hashtype_recipe8:
        return 8;
    default:
        return 0;
    }
}

uint64_t readwidth(const unsigned char *p, int width)
{
    if (width == 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    if (width == 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    // Widths other than 2 and 4 land here and read 8 bytes, so callers must sort out width 0
    // before calling.
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

const uint64_t atombit = 1ull << 63;
} // namespace

compentry::compentry(uint8_t type) : width_(widthof(type))
{
    if (width_ == 0)
        debug::print("ctype is not a recognized composite type: %s", hashtype_text(type).c_str());
    data_.create_filemem((uint32_t)(20 + width_));
    data_->zeroall();
}

void compentry::read(const fileref &recipe, uint32_t &pos)
{
    data_.create_fileslice32(recipe, pos, (uint32_t)(20 + width_));
    // Moves by 22, 24 or 28 bytes for widths 2, 4 and 8, so repeated calls step through a recipe
    // of one width.
    pos += (uint32_t)(20 + width_);
}

hashcode compentry::hash() const
{
    if (data_.get() == nullptr || data_.size() < 20) return hashcode();
    unsigned char b[20];
    data_->getslice(0, 20, b);
    return hashcode(b);
}

void compentry::sethash(const hashcode &h)
{
    if (data_.get() != nullptr && data_.size() >= 20) data_->setslice(0, 20, h.bytes);
}

uint64_t compentry::size() const
{
    if (width_ == 0 || data_.get() == nullptr || data_.size() < (uint32_t)(20 + width_)) return 0;
    unsigned char b[8];
    data_->getslice(20, (uint32_t)width_, b);
    uint64_t v = readwidth(b, width_);
    return width_ == 8 ? v & ~atombit : v;
}

bool compentry::getisatom() const
{
    if (width_ != 8) return true;
    if (data_.get() == nullptr || data_.size() < 28) return false;
    unsigned char b[8];
    data_->getslice(20, 8, b);
    return (readwidth(b, 8) & atombit) != 0;
}

void compentry::setsize(uint64_t value, bool atom)
{
    if (data_.get() == nullptr || data_.size() < (uint32_t)(20 + width_)) return;
    if (width_ == 4) {
        uint32_t v = (uint32_t)check_fileoffset((fileoffset)value);
        data_->setslice(20, 4, &v);
    } else if (width_ == 8) {
        uint64_t v = atom ? value | atombit : value;
        data_->setslice(20, 8, &v);
    } else if (width_ == 2) {
        uint16_t v = (uint16_t)value;
        data_->setslice(20, 2, &v);
    }
}

// ---------------------------------------------------------------- iterator

compiterator::compiterator(hashkind kind, const fileref &chunk)
    : kind_(kind), data_(chunk), width_(kind.isrecipe() ? widthof(kind.tohashtype()) : 0), off_(0),
      nextoff_(0), per_(1), count_(0)
{
}

const unsigned char *compiterator::bytesat(uint32_t off, uint32_t n)
{
    if (data_.get() == nullptr || (uint64_t)off + n > data_.size()) return nullptr;
    // A pointer into the chunk is given only when n bytes from off are in memory; otherwise the
    // result points to scratch_, which the next such call overwrites. n must not exceed the 28
    // bytes of scratch_; hash asks for 20.
    if (data_->inmemorylength(off) >= n) return data_.dataptr(off);
    data_->getslice(off, n, scratch_);
    return scratch_;
}

bool compiterator::operator++()
{
    // The first call finds nextoff_ 0 and per_ 1, so it starts at offset 0. Recipes keep per_ at 1
    // and move on at each call; a directory record with per_ 3 is left only after count_ 0, 1 and
    // 2.
    if (count_ + 1 >= per_) off_ = nextoff_;
    uint32_t chunksize = data_.size();
    if (data_.get() == nullptr || off_ >= chunksize) return false;
    int64_t elemsize;
    if (kind_.isdiratomic()) {
        if (count_ + 1 < per_) {
            count_++;
            if (per_ != 0 && chunksize >= nextoff_) return true;
        }
        uint32_t hashes = 0;
        elemsize = DIRELEM::packed_length_count(data_, off_, hashes);
        if (elemsize > 0) {
            per_ = hashes;
            count_ = 0;
            // The sum is taken in 64 bits, so a large element size cannot wrap below the chunk
            // size; a record that runs past the chunk's end stops the walk.
            uint64_t next = (uint64_t)nextoff_ + (uint64_t)elemsize;
            if (next <= chunksize) {
                nextoff_ = (uint32_t)next;
                if (per_ != 0) return true;
            }
        }
    } else {
        elemsize = kind_.recipesize();
        if (elemsize > 0) {
            uint64_t next = (uint64_t)nextoff_ + (uint64_t)elemsize;
            if (next <= chunksize) {
                nextoff_ = (uint32_t)next;
                return true;
            }
        }
    }
    debug::print("compiterator::operator++ bad elemsize=%u in chunk %s", (unsigned)elemsize, image().c_str());
    return false;
}

const unsigned char *compiterator::hash()
{
    if (kind_.isdiratomic()) {
        // The record's own hash is its first 20 bytes; the later ones are located by their index
        // in the packed record.
        if (count_ == 0) return bytesat(off_, 20);
        int64_t at = DIRELEM::get_hash_off(data_, off_, (int)count_);
        if (at < 0 || (uint64_t)at > UINT32_MAX) return nullptr;
        return bytesat((uint32_t)at, 20);
    }
    return bytesat(off_, 20);
}

int64_t compiterator::size() const
{
    if (width_ == 0) return -1;
    if (data_.get() == nullptr || (uint64_t)off_ + 20 + (uint64_t)width_ > data_.size()) return 0;
    unsigned char b[8];
    data_->getslice(off_ + 20, (uint32_t)width_, b);
    // The atom bit is left in, so the size of an 8-byte atom entry comes back negative, where
    // compentry::size masks the bit.
    return (int64_t)readwidth(b, width_);
}

bool compiterator::getisatom() const
{
    if (width_ == 0) return false;
    if (width_ != 8) return true;
    return ((uint64_t)size() & atombit) != 0;
}

ustring compiterator::image() const
{
    return ustring::sprintf("[kind=%s size=%u off=%u nextoff=%u]", kind_.image().c_str(),
                            (unsigned)data_.size(), (unsigned)off_, (unsigned)nextoff_);
}
