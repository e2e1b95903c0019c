// tchunkinfolist: chunks packed into one object with their size and kind
// records; rollhash: the chunker's rolling 32-byte window hash.
#include "quillet/direlem/chunkinfo.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/hashtype.h"

#include <array>
#include <string.h>

namespace
{

// The words come from a fixed-seed generator, so the table is the same in
// every build and on every host.
constexpr std::array<uint32_t, 256> maketable()
{
    std::array<uint32_t, 256> t{};
    uint64_t x = 0x6b656c73617665ULL;
    for (int i = 0; i < 256; i++) {
        x += 0x9e3779b97f4a7c15ULL;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        t[i] = (uint32_t)(z >> 32);
    }
    return t;
}

constexpr std::array<uint32_t, 256> words = maketable();

bool isempty(uint8_t kind)
{
    return (kind & 7) == tchunkinfolist::empty_kind;
}

// Bytes of one entry of a composite chunk's hash list: the hash and a size
// as wide as the kind says; 0 for a kind that holds no hash list.
uint32_t entrybytes(uint8_t kind)
{
    if (!hashtype(kind).iscomposite() || isempty(kind)) return 0;
    return hashcode::length + ((kind & 7) == 6 ? 4 : 8);
}

} // namespace

namespace rollhash
{
const uint32_t table[256] = {
#define W(i) words[i]
#define W8(i) W(i), W(i + 1), W(i + 2), W(i + 3), W(i + 4), W(i + 5), W(i + 6), W(i + 7)
#define W64(i) W8(i), W8(i + 8), W8(i + 16), W8(i + 24), W8(i + 32), W8(i + 40), W8(i + 48), W8(i + 56)
    W64(0), W64(64), W64(128), W64(192)
#undef W64
#undef W8
#undef W
};

void fill(uint32_t &state, const unsigned char *bytes)
{
    for (int i = 0; i < window; i++)
        roll(state, bytes[i]);
}

bool fill(uint32_t &state, const fileref &file, uint32_t offset)
{
    if (file.get() == nullptr || (uint64_t)offset + window > file.size()) return false;
    if (file->inmemorylength(offset) >= (uint32_t)window) {
        fill(state, file.dataptr(offset));
        return true;
    }
    unsigned char buf[window];
    file->getslice(offset, window, buf);
    fill(state, buf);
    return true;
}
} // namespace rollhash

tchunkinfolist::tchunkinfolist(uint32_t capacity) : capacity(capacity), size(0), items(nullptr)
{
    info.create_filemem(capacity * record_bytes);
    if (capacity > 0) memset(info.dataptr(0), 0, capacity * record_bytes);
    items = info.data();
    chunks.create_filecat(capacity);
}

tchunkinfolist::tchunkinfolist(uint32_t cap, const fileref &stored) : capacity(cap), size(cap), items(nullptr)
{
    // A stored form too short for its records keeps only the whole records
    // it holds: no record is made up, and no capacity from outside decides
    // how much memory is taken.
    uint32_t have = stored.size();
    if ((uint64_t)capacity * record_bytes > have) capacity = size = have / record_bytes;
    uint32_t recbytes = capacity * record_bytes;
    info.create_filemem(recbytes);
    items = info.data();
    if (recbytes > 0) stored->getslice(0, recbytes, items);
    if (have > recbytes)
        chunks = stored.slice(recbytes, have - recbytes);
    else
        chunks.create_filemem(0);
}

tchunkinfolist::record tchunkinfolist::at(uint32_t index) const
{
    const unsigned char *p = items + (size_t)index * record_bytes;
    uint32_t s;
    memcpy(&s, p, 4);
    return record{s, p[4]};
}

uint32_t tchunkinfolist::chunkbytes() const
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < size; i++)
        total += at(i).size;
    return (uint32_t)total;
}

ustring tchunkinfolist::image() const
{
    return ustring::sprintf("[capacity=%u size=%u databytes=%u chunkbytes=%u currbytes=%u]", capacity, size,
                            databytes(), chunkbytes(), currbytes());
}

bool tchunkinfolist::push_back(const record &r)
{
    if (size >= capacity) {
        debug::error("tchunkinfolist::push_back no more space %s", image().c_str());
        return false;
    }
    unsigned char *p = items + (size_t)size * record_bytes;
    memcpy(p, &r.size, 4);
    p[4] = r.kind;
    size++;
    return true;
}

bool tchunkinfolist::add(uint32_t chunksize, uint8_t kind, const fileref &chunk)
{
    // Bytes without their record would shift every later chunk's offset.
    if (size >= capacity) {
        debug::error("tchunkinfolist::push_back no more space %s", image().c_str());
        return false;
    }
    chunks.append_fileref(chunk);
    return push_back(record{chunksize, kind});
}

tchunkinfolist::record tchunkinfolist::operator[](uint32_t index) const
{
    if (index < size) return at(index);
    debug::error("tchunkinfolist::operator[] bad index=%u %s", index, image().c_str());
    return capacity > 0 ? at(0) : record{0, 0};
}

void tchunkinfolist::setempty(uint32_t index)
{
    if (index >= size) {
        debug::warning("tchunkinfolist::setempty bad index=%u %s", index, image().c_str());
        return;
    }
    items[(size_t)index * record_bytes + 4] = empty_kind;
}

fileref tchunkinfolist::data(uint32_t index) const
{
    if (index < size) {
        uint64_t offset = 0;
        for (uint32_t i = 0; i < index; i++)
            offset += at(i).size;
        record r = at(index);
        if (r.size != 0 && !isempty(r.kind) && offset + r.size <= chunks.size())
            return chunks.slice((uint32_t)offset, r.size);
        debug::print("%s bad size index=%u offset=%u info=%s", KP_FUNC, index, (uint32_t)offset,
                     ustring::sprintf("[size=%u kind=%s]", r.size, hashtype_text(r.kind).c_str()).c_str());
    }
    debug::error("tchunkinfolist::data bad index=%u %s", index, image().c_str());
    return fileref();
}

bool tchunkinfolist::compositehashes(std::vector<hashcode> &out, uint32_t limit) const
{
    if (size == 0) return false;
    record r0 = at(0);
    uint32_t width = entrybytes(r0.kind);
    if (r0.size == 0 || width == 0 || r0.size > chunks.size()) return false;
    uint32_t n = r0.size / width;
    if (n > limit) n = limit;
    out.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        unsigned char h[hashcode::length];
        chunks->getslice(i * width, hashcode::length, h);
        out.push_back(hashcode(h));
    }
    return true;
}

hashcode tchunkinfolist::hash(uint32_t index) const
{
    if (index == 0 || index - 1 >= size) {
        debug::error("tchunkinfolist::hash bad index=%u %s", index, image().c_str());
        return hashcode::nullhash();
    }
    std::vector<hashcode> list;
    if (!compositehashes(list, index) || list.size() < index) {
        record r0 = at(0);
        debug::error("tchunkinfolist::hash bad composite index=%u info=%s %s", index,
                     ustring::sprintf("[size=%u kind=%s]", r0.size, hashtype_text(r0.kind).c_str()).c_str(),
                     image().c_str());
        return hashcode::nullhash();
    }
    return list[index - 1];
}

bool tchunkinfolist::isduplicate(uint32_t index) const
{
    if (duplicates.empty()) return false;
    if (index == 0 || index - 1 >= duplicates.size()) {
        debug::error("tchunkinfolist::isduplicate bad index=%u %s", index, image().c_str());
        return false;
    }
    return duplicates[index - 1];
}

bool tchunkinfolist::hasduplicates()
{
    if (!duplicates.empty()) return true;
    std::vector<hashcode> list;
    list.reserve(size);
    if (!compositehashes(list, UINT32_MAX)) return false;
    std::vector<bool> bits(list.size(), false);
    bool any = false;
    for (size_t p = 0; p + 1 < list.size(); p++) {
        if (bits[p]) continue;
        if (list[p] == hashcode::emptyhash() || list[p] == hashcode::nullhash()) continue;
        for (size_t q = p + 1; q < list.size(); q++) {
            if (!bits[q] && list[q] == list[p]) {
                bits[q] = true;
                any = true;
            }
        }
    }
    if (!any) return false;
    debug::print("%s %s", KP_FUNC, image().c_str());
    duplicates.swap(bits);
    return true;
}

fileref tchunkinfolist::getfile() const
{
    fileref out;
    out.create_filecat(2);
    out.append_fileref(info);
    out.append_fileref(chunks);
    return out;
}
