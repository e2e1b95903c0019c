// The engine's SHA-1 digest context over OpenSSL, and the 20-byte hashcode.
#include "quillet/io/lowhash.h"

#include <openssl/evp.h>
#include <string.h>

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/io/fileref.h"

hashcode::hashcode()
{
    memset(bytes, 0, sizeof bytes);
}

// Reads exactly sizeof bytes from src with no length or null check, so the caller must supply a
// full digest.
hashcode::hashcode(const unsigned char *src)
{
    memcpy(bytes, src, sizeof bytes);
}

// The order is that of memcmp, by unsigned bytes from the first one on. It serves sorting and
// equality and has no numeric meaning.
int hashcode::compare(const hashcode &a, const hashcode &b)
{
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
        // The high four bits come first, so a byte of 0xA5 becomes "a5".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return r;
}

const hashcode &hashcode::nullhash()
{
    static const hashcode none;
    return none;
}

const hashcode &hashcode::emptyhash()
{
    // The digest of no input, which differs from the all-zero nullhash. It is computed once, on
    // the first call.
    static const hashcode empty = lowhash_digest(nullptr, 0);
    return empty;
}

void lowhash_new(lowhashimpl **out)
{
    lowhashimpl *h = (lowhashimpl *)memman::getspace(sizeof(lowhashimpl), "lowhashimpl");
    h->md = EVP_sha1();
    h->ctx = EVP_MD_CTX_new();
    *out = h;
    // The caller already holds h here, so lowhash_free can release it even when a step below
    // fails.
    if (h->ctx == nullptr) {
        debug::fatal("Failed to allocate Digest context");
        return;
    }
    if (EVP_DigestInit_ex(h->ctx, h->md, nullptr) != 1) {
        debug::fatal("Unable to initialize Digest context");
        EVP_MD_CTX_free(h->ctx);
        // A null ctx marks the object as unusable: update and final then return 0, and
        // lowhash_free does not free the context again.
        h->ctx = nullptr;
    }
}

int lowhash_update(lowhashimpl *h, const void *buf, uint32_t len)
{
    // Empty input succeeds without reaching OpenSSL, which lets emptyhash pass a null buffer.
    if (len == 0 && h != nullptr && h->ctx != nullptr) return 1;
    int r = (h != nullptr && h->ctx != nullptr) ? EVP_DigestUpdate(h->ctx, buf, len) : 0;
    if (r != 1) debug::fatal("Failed to update Digest context");
    return r;
}

int lowhash_final(lowhashimpl *h, unsigned char *out)
{
    unsigned int n = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    int r = (h != nullptr && h->ctx != nullptr) ? EVP_DigestFinal_ex(h->ctx, md, &n) : 0;
    if (r != 1 || n != hashcode::length) {
        debug::fatal("Failed to retrieve Digest value from ctx");
        // On failure the output is all zeros, so a hashcode filled from it answers true to isnull.
        memset(out, 0, hashcode::length);
        return 0;
    }
    memcpy(out, md, hashcode::length);
    return 1;
}

void lowhash_free(lowhashimpl *h)
{
    if (h == nullptr) return;
    if (h->ctx != nullptr) EVP_MD_CTX_free(h->ctx);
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
    // An empty f adds nothing, so the result is then the digest of no bytes.
    if (f) f->addtohash(h.get());
    lowhash_final(h.get(), r.bytes);
    return r;
}
