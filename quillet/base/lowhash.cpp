// The engine's SHA-1 digest context over OpenSSL, and the 20-byte hashcode.
#include "quillet/base/lowhash.h"

#include "quillet/base/hextext.h"

#include <istream>
#include <ostream>

#include <openssl/evp.h>
#include <string.h>

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/fileref.h"

hashcode::hashcode()
{
    memset(bytes, 0, sizeof bytes);
}

hashcode::hashcode(const unsigned char *src)
{
    memcpy(bytes, src, sizeof bytes);
}

int hashcode::compare(const hashcode &a, const hashcode &b)
{
    // Codes that differ in their first byte are settled without calling memcmp. The bytes are
    // unsigned, so 0x80 against 0x7f gives 1, the same sign memcmp would give.
    if (a.bytes[0] != b.bytes[0]) return (int)a.bytes[0] - (int)b.bytes[0];
    return memcmp(a.bytes, b.bytes, sizeof a.bytes);
}

bool hashcode::isnull() const
{
    return compare(*this, nullhash()) == 0;
}

ustring hashcode::hexdigest() const
{
    static const char digits[] = "0123456789abcdef";
    ustring r;
    char *out = r.newbuffer(2 * length);
    for (int i = 0; i < length; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return r;
}

const hashcode &hashcode::nullhash()
{
    // Built on the first call, so initialisers of other static objects can use it whatever their
    // order.
    static const hashcode none;
    return none;
}

const hashcode &hashcode::emptyhash()
{
    // The null buffer is fine here: lowhash_update returns before it reaches OpenSSL when the
    // length is 0.
    static const hashcode empty = lowhash_digest(nullptr, 0);
    return empty;
}

namespace {

// SHA-1 as the providers implement it, looked up once for the process: an
// initialisation with EVP_sha1() looks it up again every time, which costs
// more than hashing a small file.
const EVP_MD *sha1md()
{
    // The fetched digest is held until the process ends and never freed, as contexts on every
    // thread refer to it.
    static const EVP_MD *const md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched != nullptr ? fetched : EVP_sha1();
    }();
    return md;
}

// Contexts given back on this thread, taken again by its next digest: a
// context's own allocation and teardown cost about what a small file's
// digest does. A context is initialised afresh whenever it is taken.
struct spares {
    // Used as a stack: entries 0 to count - 1 are owned here, and the rest are uninitialised.
    EVP_MD_CTX *held[16];
    int count = 0;
    ~spares()
    {
        while (count > 0) EVP_MD_CTX_free(held[--count]);
    }
};
// One set per thread, so taking and giving back need no lock. A context joins the spares of the
// thread that frees it.
thread_local spares sparectx;

} // namespace

void lowhash_new(lowhashimpl **out)
{
    // The pool hands out raw memory, so both fields must be assigned before anything reads them.
    lowhashimpl *h = (lowhashimpl *)memman::getspace(sizeof(lowhashimpl), "lowhashimpl");
    h->md = sha1md();
    h->ctx = sparectx.count > 0 ? sparectx.held[--sparectx.count] : EVP_MD_CTX_new();
    *out = h;
    if (h->ctx == nullptr) {
        debug::fatal("Failed to allocate Digest context");
        return;
    }
    if (EVP_DigestInit_ex(h->ctx, h->md, nullptr) != 1) {
        debug::fatal("Unable to initialize Digest context");
        // A context that failed to initialise must not reach the spares. With ctx null,
        // lowhash_free skips it and still returns the record.
        EVP_MD_CTX_free(h->ctx);
        h->ctx = nullptr;
    }
}

int lowhash_update(lowhashimpl *h, const void *buf, uint32_t len)
{
    // A missing context is not let through here: it falls to the failure below even when there is
    // nothing to hash.
    if (len == 0 && h != nullptr && h->ctx != nullptr) return 1;
    int r = (h != nullptr && h->ctx != nullptr) ? EVP_DigestUpdate(h->ctx, buf, len) : 0;
    if (r != 1) debug::fatal("Failed to update Digest context");
    return r;
}

int lowhash_final(lowhashimpl *h, unsigned char *out)
{
    unsigned int n = 0;
    // OpenSSL writes into a buffer large enough for its longest digest, and out is touched only
    // after the length proves to be 20.
    unsigned char md[EVP_MAX_MD_SIZE];
    int r = (h != nullptr && h->ctx != nullptr) ? EVP_DigestFinal_ex(h->ctx, md, &n) : 0;
    if (r != 1 || n != hashcode::length) {
        debug::fatal("Failed to retrieve Digest value from ctx");
        memset(out, 0, hashcode::length);
        return 0;
    }
    memcpy(out, md, hashcode::length);
    return 1;
}

void lowhash_free(lowhashimpl *h)
{
    if (h == nullptr) return;
    if (h->ctx != nullptr) {
        // With 16 contexts already kept, the next one is freed. The context may still hold a
        // finished or abandoned digest, which the next lowhash_new resets.
        if (sparectx.count < (int)(sizeof sparectx.held / sizeof sparectx.held[0]))
            sparectx.held[sparectx.count++] = h->ctx;
        else
            EVP_MD_CTX_free(h->ctx);
    }
    // Size and name must match those given to getspace, as the pool finds the block's size class
    // from the size.
    memman::freespace(h, sizeof(lowhashimpl), "lowhashimpl");
}

hashcode lowhash_digest(const void *buf, uint32_t len)
{
    hashcode r;
    lowhashguard h;
    lowhash_update(h.get(), buf, len);
    lowhash_final(h.get(), r.bytes);
    return r;
}

hashcode lowhash_digestlist(const fileref &f)
{
    hashcode r;
    lowhashguard h;
    // An empty handle therefore yields emptyhash(), not nullhash().
    if (f) f->addtohash(h.get());
    lowhash_final(h.get(), r.bytes);
    return r;
}

ustring hashcode::shorthex() const
{
    ustring r = hexdigest().substr(0, 10);
    r += "...";
    return r;
}

hashcode hashcode::fromhex(const ustring &text)
{
    hashcode r;
    int n = text.length();
    // Positions past the end read as 0, so "abc" gives the bytes 0xab, 0xc0 and then zeros;
    // characters after the 40th are ignored.
    auto digit = [&](int i) { return i < n ? hexdigit_value((unsigned char)text.at(i)) : 0; };
    for (int i = 0; i < length; i++) r.bytes[i] = (unsigned char)(digit(2 * i) << 4 | digit(2 * i + 1));
    return r;
}

hashcode hashcode::operator^(const hashcode &o) const
{
    hashcode r;
    for (int i = 0; i < length; i++) r.bytes[i] = bytes[i] ^ o.bytes[i];
    return r;
}

int hashcode::lowzerobits() const
{
    // Bytes 0x00, 0x08 give 1 * 8 + 3 = 11. Zero bytes are skipped first because __builtin_ctz is
    // undefined for 0.
    for (int i = 0; i < length; i++)
        if (bytes[i] != 0) return i * 8 + __builtin_ctz(bytes[i]);
    return 8 * length;
}

int hashcode::highzerobits() const
{
    // The builtin counts in a 32-bit value, so 24 comes off for the widened byte: a last byte of
    // 0x01 gives 31 - 24 = 7.
    for (int i = length - 1; i >= 0; i--)
        if (bytes[i] != 0) return (length - 1 - i) * 8 + __builtin_clz(bytes[i]) - 24;
    return 8 * length;
}

int hashcode::zerobits() const
{
    int ones = 0;
    for (int i = 0; i < length; i++) ones += __builtin_popcount(bytes[i]);
    return 8 * length - ones;
}

double hashcode::fraction() const
{
    uint64_t v = 0;
    // Starting at byte 19 makes it the most significant. Byte 19 and the high half of byte 18 are
    // then masked off.
    for (int i = 19; i >= 12; i--) v = v << 8 | bytes[i];
    // 52 bits fit a double exactly, so no rounding can reach 1. Byte 18 = 0x08 with the others
    // zero gives 2^51 / 2^52 = 0.5.
    return (double)(v & ((1ULL << 52) - 1)) / (double)(1ULL << 52);
}

uint32_t hashcode::word32(int index) const
{
    uint32_t w = 0;
    // Copied with memcpy because bytes has no alignment guarantee; an index out of range gives 0.
    if (index >= 0 && index < 5) memcpy(&w, bytes + 4 * index, 4);
    return w;
}

uint64_t hashcode::word64(int index) const
{
    uint64_t w = 0;
    // Index 1 ends at byte 15, so the last four bytes are not reachable through this method.
    if (index >= 0 && index < 2) memcpy(&w, bytes + 8 * index, 8);
    return w;
}

void hashcode::write(std::ostream &out) const
{
    out.write(reinterpret_cast<const char *>(bytes), length);
}

void hashcode::read(std::istream &in)
{
    // A short read leaves the remaining bytes as they were; the stream's state tells the caller.
    in.read(reinterpret_cast<char *>(bytes), length);
}

hashcode lowhash_digestrecord(const ustring &text, uint32_t a, uint64_t b, uint8_t c, uint32_t d, const hashcode &h)
{
    hashcode r;
    lowhashguard g;
    // Order and widths define the digest, so changing either changes the result for the same
    // record. With d 0 and h null, 4 + 8 + 1 = 13 bytes precede the text and nothing follows it.
    lowhash_update(g.get(), &a, sizeof a);
    lowhash_update(g.get(), &b, sizeof b);
    lowhash_update(g.get(), &c, sizeof c);
    if (d != 0) lowhash_update(g.get(), &d, sizeof d);
    lowhash_update(g.get(), text.c_str(), (uint32_t)text.length());
    if (!h.isnull()) lowhash_update(g.get(), h.bytes, hashcode::length);
    lowhash_final(g.get(), r.bytes);
    return r;
}

namespace
{
void putle(unsigned char *p, uint64_t v, int width)
{
    // Width 3 stores 0x010203 as 03 02 01; higher bits are left in v and dropped.
    for (int i = 0; i < width; i++, v >>= 8) p[i] = (unsigned char)v;
}

uint64_t getle(const unsigned char *p, int width)
{
    uint64_t v = 0;
    // Reads from the highest byte down, so 03 02 01 becomes 0x010203 again.
    for (int i = width - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}
} // namespace

void put24(unsigned char *p, uint32_t v) { putle(p, v, 3); }
uint32_t get24(const unsigned char *p) { return (uint32_t)getle(p, 3); }
void put40(unsigned char *p, uint64_t v) { putle(p, v, 5); }
uint64_t get40(const unsigned char *p) { return getle(p, 5); }
void put48(unsigned char *p, uint64_t v) { putle(p, v, 6); }
uint64_t get48(const unsigned char *p) { return getle(p, 6); }
void put56(unsigned char *p, uint64_t v) { putle(p, v, 7); }
uint64_t get56(const unsigned char *p) { return getle(p, 7); }

ustring decimaltext(const int64_t *v)
{
    // The cast makes the argument match the format whichever type int64_t is on the platform.
    return ustring::sprintf("%lld", (long long)*v);
}

ustring decimaltext(const uint64_t *v)
{
    return ustring::sprintf("%llu", (unsigned long long)*v);
}
