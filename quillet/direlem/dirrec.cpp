// dirrec: typed records of a directory element, their framing, the record
// list and the fixed layouts of the flat record.

#include "quillet/direlem/dirrec.h"

#include "quillet/base/memman.h"
#include "quillet/base/filebase.h"

#include <new>
#include <string.h>

MEMMAN_POOLED(dirrec)
MEMMAN_POOLED(unix_dirrec)
MEMMAN_POOLED(unixsp_dirrec)
MEMMAN_POOLED(fat32_dirrec)
MEMMAN_POOLED(winnt_dirrec)
MEMMAN_POOLED(mapi_dirrec)
MEMMAN_POOLED(dephash_dirrec)

dirrec::dirrec(int32_t kind) : kind(kind) {}
dirrec::~dirrec() = default;
unix_dirrec::~unix_dirrec() = default;
unixsp_dirrec::~unixsp_dirrec() = default;
fat32_dirrec::~fat32_dirrec() = default;
winnt_dirrec::~winnt_dirrec() = default;
mapi_dirrec::~mapi_dirrec() = default;
dephash_dirrec::~dephash_dirrec() = default;

void dirrec::setdata(const fileref &data)
{
    payload = data;
}

fileref dirrec::getdata() const
{
    return payload;
}

static void append_u16(fileref &out, uint32_t v)
{
    unsigned char b[2] = {(unsigned char)(v & 0xff), (unsigned char)((v >> 8) & 0xff)};
    out.append(b, 2);
}

// The frame of a record: u16 kind and u16 length, little-endian.
static void framehead(unsigned char head[4], int32_t kind, uint32_t n)
{
    head[0] = (unsigned char)(kind & 0xff);
    head[1] = (unsigned char)((kind >> 8) & 0xff);
    head[2] = (unsigned char)(n & 0xff);
    head[3] = (unsigned char)((n >> 8) & 0xff);
}

void dirrec::pack(fileref &out) const
{
    if (kind == KIND_END) {
        append_u16(out, 0xffff);
        return;
    }
    uint32_t n = payload.size();
    if (n > maxpayload) n = maxpayload;
    // Kind and length go out in one append: each append takes the list's
    // lock. A short payload, as most are, goes out with them.
    unsigned char frame[4 + 60];
    framehead(frame, kind, n);
    if (n > 0 && n <= sizeof frame - 4) {
        payload.get()->getslice(0, n, frame + 4);
        out.append(frame, 4 + n);
        return;
    }
    out.append(frame, 4);
    if (n == 0) return;
    if (n == payload.size()) {
        out.append_fileref(payload);
    } else {
        out.append_fileref(payload.slice(0, n));
    }
}

// The handle is taken first so that a failing allocation frees the record.
static dirrecref zeroed(dirrec *r, uint32_t n)
{
    dirrecref hold(r);
    r->payload.create_filemem(n);
    r->payload.get()->zeroall();
    return hold;
}

dirrecref dirrec::create(int32_t kind)
{
    switch (kind) {
    case KIND_UNIX:
    case KIND_UNIX11:
        return zeroed(new unix_dirrec(kind), 12);
    case KIND_UNIXSP:
        return zeroed(new unixsp_dirrec(kind), 16);
    case KIND_FAT32:
        return zeroed(new fat32_dirrec(kind), 9);
    case KIND_WINNT:
        return zeroed(new winnt_dirrec(kind), 5);
    case KIND_MAPI:
        return zeroed(new mapi_dirrec(kind), 5);
    case KIND_DEPHASH: {
        dirrecref r(new dephash_dirrec(kind));
        r->payload.create_filelist(40);
        return r;
    }
    default:
        return dirrecref(new dirrec(kind));
    }
}

static bool read_u16(const fileref &in, uint32_t pos, uint32_t &v)
{
    if (pos > in.size() || in.size() - pos < 2) return false;
    unsigned char b[2];
    in.get()->getslice(pos, 2, b);
    v = (uint32_t)b[0] | ((uint32_t)b[1] << 8);
    return true;
}

dirrecref dirrec::unpack(const fileref &in, uint32_t &pos)
{
    if (in.get() == nullptr) {
        // Nothing to read: a kind-0 record without payload.
        pos += 4;
        return create(0);
    }
    uint32_t kind = 0, len = 0;
    if (!read_u16(in, pos, kind)) return dirrecref();
    if (kind == KIND_END) {
        pos += 2;
        return create(KIND_END);
    }
    if (!read_u16(in, pos + 2, len)) return dirrecref();
    // A length reaching past the input marks a damaged record: refused whole.
    if (in.size() - (pos + 4) < len) return dirrecref();
    dirrecref r = create((int32_t)kind);
    fileref data;
    if (len > 0) data = in.slice(pos + 4, len);
    r->setdata(data);
    pos += 4 + len;
    return r;
}

bool dirrec::isexported(const dirrec &r)
{
    switch (r.kind) {
    case KIND_UNIX:
    case KIND_UNIXSP:
    case KIND_FAT32:
    case KIND_WINNT:
    case KIND_INODE:
    case KIND_FILESIZE:
    case KIND_PATH:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- dirreclist

dirreclist::dirreclist(const dirreclist &o)
{
    *this = o;
}

dirreclist &dirreclist::operator=(const dirreclist &o)
{
    if (&o == this) return *this;
    clear();
    for (size_t i = 0; i < o.size(); i++)
        add(o.at(i));
    return *this;
}

dirreclist::~dirreclist()
{
    clear();
}

void dirreclist::add(const dirrecref &r)
{
    if (vec == nullptr) {
        void *mem = memman::getspace(sizeof(std::vector<dirrecref>), "vector");
        vec = new (mem) std::vector<dirrecref>();
        vec->reserve(1);
    }
    if (r.get() != nullptr) kinds |= kindbit(r->kind);
    if (r.get() != nullptr && r->kind == dirrec::KIND_DEPHASH && !vec->empty()) {
        vec->insert(vec->begin(), r);
    } else {
        vec->push_back(r);
    }
}

void dirreclist::reserve(size_t n)
{
    if (vec == nullptr) {
        void *mem = memman::getspace(sizeof(std::vector<dirrecref>), "vector");
        vec = new (mem) std::vector<dirrecref>();
    }
    vec->reserve(n);
}

dirrecref dirreclist::find(int32_t kind) const
{
    if ((kinds & kindbit(kind)) == 0) return dirrecref();
    for (size_t i = 0; i < size(); i++)
        if ((*vec)[i].get() != nullptr && (*vec)[i]->kind == kind) return (*vec)[i];
    return dirrecref();
}

bool dirreclist::has(int32_t kind) const
{
    if ((kinds & kindbit(kind)) == 0) return false;
    for (size_t i = 0; i < size(); i++)
        if ((*vec)[i].get() != nullptr && (*vec)[i]->kind == kind) return true;
    return false;
}

void dirreclist::remove(int32_t kind)
{
    if ((kinds & kindbit(kind)) == 0) return;
    // The others close up in place, in their order. A dependency-hash
    // record behind the first kept one moves to the front, as it does when
    // the kept records are added again one by one.
    size_t kept = 0;
    bool hashbehind = false;
    for (size_t i = 0; i < size(); i++) {
        const dirrecref &r = (*vec)[i];
        if (r.get() != nullptr && r->kind == kind) continue;
        if (kept > 0 && r.get() != nullptr && r->kind == dirrec::KIND_DEPHASH) hashbehind = true;
        if (kept != i) (*vec)[kept] = r;
        kept++;
    }
    if (kept != size()) {
        vec->resize(kept);
        if (hashbehind) {
            std::vector<dirrecref> keep(*vec);
            clear();
            for (const dirrecref &r : keep)
                add(r);
        }
    }
    // No record of kind is left; the shared bit of the high kinds stays.
    if (kindbit(kind) != kindbit(63)) kinds &= ~kindbit(kind);
}

void dirreclist::clear()
{
    kinds = 0;
    if (vec == nullptr) return;
    vec->~vector();
    memman::freespace(vec, sizeof(std::vector<dirrecref>), "vector");
    vec = nullptr;
}

// ---------------------------------------------------------------- fixed layouts

namespace dirrec_pack
{

// The fixed layouts are a few bytes: the frame is put together here and
// appended whole, with no record object made for it.
static void packbytes(fileref &out, int32_t kind, const unsigned char *bytes, uint32_t n)
{
    unsigned char frame[4 + 16];
    if (n > sizeof frame - 4) {
        dirrec r(kind);
        r.payload.create_filemem_copy(bytes, n);
        r.pack(out);
        return;
    }
    framehead(frame, kind, n);
    memcpy(frame + 4, bytes, n);
    out.append(frame, 4 + n);
}

static bool unpackbytes(const dirrec &r, unsigned char *bytes, uint32_t n)
{
    if (r.payload.get() == nullptr || r.payload.size() != n) return false;
    r.payload.get()->getslice(0, n, bytes);
    return true;
}

void pack_block12_u32(fileref &out, int32_t kind, const unsigned char block[12], uint32_t value)
{
    unsigned char b[16];
    memcpy(b, block, 12);
    memcpy(b + 12, &value, 4);
    packbytes(out, kind, b, 16);
}

bool unpack_block12_u32(const dirrec &r, unsigned char block[12], uint32_t &value)
{
    unsigned char b[16];
    if (!unpackbytes(r, b, 16)) return false;
    memcpy(block, b, 12);
    memcpy(&value, b + 12, 4);
    return true;
}

void pack_block16(fileref &out, int32_t kind, const unsigned char block[16])
{
    packbytes(out, kind, block, 16);
}

bool unpack_block16(const dirrec &r, unsigned char block[16])
{
    return unpackbytes(r, block, 16);
}

void pack_u32_byte(fileref &out, int32_t kind, uint32_t value, uint8_t byte)
{
    unsigned char b[5];
    memcpy(b, &value, 4);
    b[4] = byte;
    packbytes(out, kind, b, 5);
}

bool unpack_u32_byte(const dirrec &r, uint32_t &value, uint8_t &byte)
{
    unsigned char b[5];
    if (!unpackbytes(r, b, 5)) return false;
    memcpy(&value, b, 4);
    byte = b[4];
    return true;
}

// ---------------------------------------------------------------- packbase

bool packbase::get(fileref &out) const
{
    if (list == nullptr) return false;
    dirrecref r = list->find(kind);
    if (r.get() == nullptr) return false;
    out = r->getdata();
    return true;
}

bool packbase::set(const fileref &payload)
{
    if (list == nullptr) return false;
    dirrecref r = list->find(kind);
    if (r.get() == nullptr) {
        r = dirrecref(new dirrec(kind));
        list->add(r);
    }
    r->setdata(payload);
    return true;
}

bool packbase::getfixed(void *dst, uint32_t n) const
{
    fileref p;
    if (!get(p) || p.get() == nullptr || p.size() != n) return false;
    p.get()->getslice(0, n, dst);
    return true;
}

bool packbase::setfixed(const void *src, uint32_t n)
{
    // Every flatten writes the records that mirror fields again; a payload
    // that already holds these bytes is left as it is, so an unchanged value
    // costs no new payload.
    fileref held;
    if (get(held) && held.get() != nullptr && held.size() == n && held.data() != nullptr &&
        memcmp(held.data(), src, n) == 0)
        return true;
    fileref p;
    p.create_filemem_copy(src, n);
    return set(p);
}

} // namespace dirrec_pack
