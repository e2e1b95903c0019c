// The packed form of file content: what the engine stores for a chunk and
// sends for a message payload. fileref::compress turns plain content into a
// self-describing byte string (compressed with zlib or LZO when that pays,
// optionally AES-encrypted); fileref::ucompress turns any packed form back.
// All fields are little-endian; the 16-bit value at offset 0 tells the forms
// apart:
//   1  full form: 16-byte header (format, origsize u32, compressmode u8,
//      encmode u8, checksum64 u64) and the (compressed, encrypted) payload;
//   2  marked form: 02 00 DD 71 and the plain content unchanged;
//   else zlib form: origsize u16 (or 0 and origsize u32 from 65534 up) and a
//      zlib stream.
// Compression modes: 0 none (encryption only), 1 default (= 3), 2 zlib,
// 3 LZO1X-1, 4 marked form. Encryption modes: 0 none, 1 AES-128-ECB,
// 2 AES-128-CBC, 3 AES-256-ECB, 4 AES-256-CBC, with the fixed initialisation
// vector below (stored chunks depend on it) and PKCS#7 padding. The key is
// the caller's; it is never logged, and no trace shows plaintext.
//
// The reader treats packed bytes as outside input: every length is checked
// against the bytes held before a field is read, the unpacked size is
// bounded by the caller, and damaged input gives false, never a crash.
//
// Thread safety: the options are read-only during a run; each call works on
// its own handle.
#pragma once

#include <stdint.h>

struct packoptions {
    static bool exactsize;   // buffers of exact size (else rounded up to 64 KiB steps)
    static bool nochecksums; // record checksum 0 and check nothing
    static bool nofallback;  // content that does not shrink fails instead of being marked
    static bool lzotrace;    // trace every LZO compression's sizes
    static bool enctrace;    // trace sizes and digests around the cipher
    static bool datadump;    // dump the ciphertext (never the plaintext) around the cipher
    // Largest plain content ucompress unpacks when its caller names no bound
    // (a damaged header could otherwise ask for 4 GiB).
    static uint32_t maxorigsize;
};

// The initialisation vector of every packed form's cipher.
extern const unsigned char pack_iv[16];

// The key length of an encryption mode: 16 for 1 and 2, 32 for 3 and 4, else 0.
uint32_t pack_keylength(int encmode);

// The length XORed with the buffer read as little-endian 64-bit words (the
// last one zero-padded); 0 for a length of 0 or less.
uint64_t checksum64(const void *buf, int32_t len);
