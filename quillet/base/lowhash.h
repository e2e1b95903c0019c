// lowhash: the engine's one message digest. Every content hash of the engine
// (a file object's hashcode, the digest of a buffer or of a list file,
// identifiers built from several fields) goes through lowhashimpl, a thin
// layer over OpenSSL's EVP digests that always computes SHA-1, so every result
// is a 20-byte hashcode.
//
// Calling order: lowhash_new, any number of lowhash_update (bytes are hashed
// in call order), one lowhash_final, then lowhash_free (lowhashguard does the
// free on every way out of a scope).
//
// Thread safety: a context belongs to one thread. hashcode is a plain value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quillet/base/ustring.h"

#include <iosfwd>

class fileref;
typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

// A 20-byte content digest. The null hashcode (all zero) stands for "no
// content": it is the hash of an empty handle.
class hashcode {
public:
    enum { length = 20 };

    // The null hashcode.
    hashcode();
    // The 20 bytes at bytes (must not be null).
    explicit hashcode(const unsigned char *bytes);

    // Byte-wise order of a and b: negative, 0 when equal, positive.
    static int compare(const hashcode &a, const hashcode &b);
    bool operator==(const hashcode &o) const { return compare(*this, o) == 0; }
    bool operator!=(const hashcode &o) const { return compare(*this, o) != 0; }
    bool operator<(const hashcode &o) const { return compare(*this, o) < 0; }
    // True for the null hashcode.
    bool isnull() const;
    // The 40 lower-case hexadecimal digits.
    ustring hexdigest() const;
    // The first 5 bytes as 10 lower-case digits and "...".
    ustring shorthex() const;
    // The code of 40 hex digits, a pair a byte, high nibble first (either
    // case); a character that is no digit is reported and counts as 0, a
    // missing one as 0.
    static hashcode fromhex(const ustring &text);

    // Byte-wise exclusive or.
    hashcode operator^(const hashcode &o) const;
    // Index of the first set bit, bytes 0 to 19, each from bit 0 up; 160 for
    // the null code.
    int lowzerobits() const;
    // Zero bits before the first set bit, bytes 19 down to 0, each from bit 7
    // down; 160 for the null code.
    int highzerobits() const;
    // The number of zero bits in all 20 bytes.
    int zerobits() const;
    // Bytes 12 to 19 as a little-endian number: its low 52 bits / 2^52, in [0, 1).
    double fraction() const;
    // The index-th 32-bit (0 to 4) or 64-bit (0 to 1) word in host order.
    uint32_t word32(int index) const;
    uint64_t word64(int index) const;
    // Exactly 20 raw bytes to and from a binary stream.
    void write(std::ostream &out) const;
    void read(std::istream &in);

    // The process-wide null hashcode and the digest of no bytes at all.
    static const hashcode &nullhash();
    static const hashcode &emptyhash();

    unsigned char bytes[length]; // the digest, first byte first
};

// One digest context, taken from the pool as "lowhashimpl".
struct lowhashimpl {
    const EVP_MD *md; // always SHA-1
    EVP_MD_CTX *ctx;  // null after a failed creation
};

// Creates a context in *out (never null afterwards). A failure of OpenSSL is
// reported with debug::fatal ("Failed to allocate Digest context", "Unable to
// initialize Digest context") and leaves a context without ctx, which the
// other calls then refuse.
void lowhash_new(lowhashimpl **out);
// Feeds len bytes of buf (may be null when len is 0); returns OpenSSL's
// result, 1 on success, 0 with "Failed to update Digest context".
int lowhash_update(lowhashimpl *h, const void *buf, uint32_t len);
// Writes the 20-byte digest to out; 1 on success, 0 with "Failed to retrieve
// Digest value from ctx" (out is then zeroed).
int lowhash_final(lowhashimpl *h, unsigned char *out);
// Frees the OpenSSL context and returns the record to the pool; null is ignored.
void lowhash_free(lowhashimpl *h);

// Frees a context when the scope ends, also by an exception.
class lowhashguard {
public:
    lowhashguard() : h(nullptr) { lowhash_new(&h); }
    ~lowhashguard() { lowhash_free(h); }
    lowhashguard(const lowhashguard &) = delete;
    lowhashguard &operator=(const lowhashguard &) = delete;
    lowhashimpl *get() const { return h; }

private:
    lowhashimpl *h; // the context owned
};

// The digest of len bytes of buf.
hashcode lowhash_digest(const void *buf, uint32_t len);
// The digest of a file object's content, fed piece by piece (an empty
// handle has no pieces: the digest of no bytes).
hashcode lowhash_digestlist(const fileref &f);
// The digest of a record: a, b, c, then d when it is not 0, the bytes of
// text, then h when it is not the null code (numbers in host byte order).
hashcode lowhash_digestrecord(const ustring &text, uint32_t a, uint64_t b, uint8_t c, uint32_t d,
                              const hashcode &h);

// Packed little-endian integers of 3, 5, 6 and 7 bytes (low byte first); get
// gives the value zero-extended, put drops the bits above the width.
void put24(unsigned char *p, uint32_t v);
uint32_t get24(const unsigned char *p);
void put40(unsigned char *p, uint64_t v);
uint64_t get40(const unsigned char *p);
void put48(unsigned char *p, uint64_t v);
uint64_t get48(const unsigned char *p);
void put56(unsigned char *p, uint64_t v);
uint64_t get56(const unsigned char *p);
// Base-10 text of a signed or an unsigned 64-bit value.
ustring decimaltext(const int64_t *v);
ustring decimaltext(const uint64_t *v);
