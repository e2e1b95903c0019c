// Packing and unpacking of file content: zlib, LZO1X-1 and AES around the
// self-describing packed form (see filepack.h).
#include "quillet/base/filepack.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/filecat.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lebytes.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"

#include <algorithm>
#include <lzo/lzo1x.h>
#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <string.h>
#include <zlib.h>

// Packs content into a form that tells its own layout, and unpacks it again. The first
// little-endian 16-bit word decides: 1 is the full 16-byte header for LZO or encrypted content, 2
// a four-byte mark before content stored as it is, and other values open the zlib form.
// fileref::compress tries a compressor, falls back to storing, and then encrypts what follows the
// full header; fileref::ucompress undoes these steps in reverse. Both sides share the header
// offsets and key lengths, so a change to one must be made in the other.
bool packoptions::exactsize = false;
// Acts on both sides: packing records 0 and unpacking skips the comparison. Content packed while
// it is set stays unchecked for later readers too.
bool packoptions::nochecksums = false;
bool packoptions::nofallback = false;
bool packoptions::lzotrace = false;
bool packoptions::enctrace = false;
bool packoptions::datadump = false;
// 256 MiB; the bound ucompress uses when its caller passes 0.
uint32_t packoptions::maxorigsize = 256u << 20;

const unsigned char pack_iv[16] = {0x4b, 0x19, 0xe0, 0x7a, 0x53, 0xc2, 0xf8, 0x6d,
                                   0x1e, 0x94, 0xa7, 0x30, 0x5b, 0xd8, 0xc2, 0x61};

namespace
{

const uint32_t fullheader = 16;
const uint32_t markheader = 4;
const unsigned char markbytes[markheader] = {0x02, 0x00, 0xDD, 0x71};
const uint32_t lzoworkmem = LZO1X_1_MEM_COMPRESS > 131072 ? LZO1X_1_MEM_COMPRESS : 131072;

// Capacity of a buffer for n bytes: exact, or rounded up to the next 64 KiB step.
uint32_t roundedcap(uint64_t n)
{
    if (packoptions::exactsize) return (uint32_t)n;
    // An exact multiple still gains a step: 100 gives 65536, and 65536 gives 131072. In exact mode
    // n is cast as it is, so the caller must cut larger values itself.
    uint64_t r = (n / 65536) * 65536 + 65536;
    return (uint32_t)std::min<uint64_t>(r, 2147483647);
}

uint64_t contentchecksum(const fileref &f)
{
    if (packoptions::nochecksums) return 0;
    return checksum64(f.data(), (int32_t)f.size());
}

// Bytes 0-1 hold the format, 2-5 the unpacked size, 6 and 7 the compress and encryption modes,
// 8-15 the checksum of the unpacked content. unpackfull and is_encrypted read by these offsets.
void writefullheader(unsigned char *h, uint32_t origsize, int compressmode, int encmode, uint64_t checksum)
{
    putle16(h, 1);
    putle32(h + 2, origsize);
    h[6] = (unsigned char)compressmode;
    h[7] = (unsigned char)encmode;
    putle64(h + 8, checksum);
}

// The content after the first n header bytes: a concatenation's second
// member when its first one is exactly the header, else a slice.
fileref withoutheader(const fileref &f, uint32_t n)
{
    if (f->numchildren() == 2 && f->getchild(0).size() == n) return f->getchild(1);
    return f.slice(n, f.size() - n);
}

void prependmark(fileref &f)
{
    fileref head, cat(new filecat(2));
    head.create_filemem_copy(markbytes, markheader);
    cat->append(head);
    cat->append(f);
    f = cat;
}

ustring digest(const fileref &f)
{
    hashcode h;
    f.hash(h);
    return h.hexdigest();
}

// LZO1X-1 into a new full form; 1 done, 0 not worth it, negative failed.
int lzo_compress(fileref &f, int percent, int encmode)
{
    static std::once_flag once;
    std::call_once(once, [] { lzo_init(); });
    uint64_t n = f.size();
    // The result has to fit in percent of the input, header included: 1000 bytes at 90 allow 900,
    // so at most 884 of LZO data. Below 17 there is no room for a byte after the header.
    uint64_t limit = (uint64_t)percent * n / 100;
    if (percent <= 0 || limit < 17) return 0;
    // LZO1X-1 can expand data by n / 16 + 67 bytes and takes no output limit, so the buffer is
    // sized for that worst case plus the 16 header bytes: 1145 for an n of 1000.
    uint64_t cap64 = n + n / 16 + 83;
    uint32_t cap =
        packoptions::exactsize ? (uint32_t)std::min<uint64_t>(cap64, 2147483647) : roundedcap(cap64);
    fileref dst;
    dst.create_filemem_quiet(cap);
    const unsigned char *src = f.data();
    if (dst.data() == nullptr || src == nullptr) {
        debug::print("%s: allocate failed: srcp %p, dstp %p", __func__, (const void *)src,
                     (void *)dst.data());
        return -4;
    }
    void *work = memman::getspace(lzoworkmem, "lzo_context");
    if (work == nullptr) throw std::bad_alloc();
    memset(work, 0, lzoworkmem);
    lzo_uint outlen = cap - fullheader;
    int rc = lzo1x_1_compress(src, (lzo_uint)n, dst.data() + fullheader, &outlen, work);
    memman::freespace(work, lzoworkmem, "lzo_context");
    if (packoptions::lzotrace)
        debug::print("%s srcsize=%ld, dstsize=%ld, headersize=%d, maxdstsize=%lu", KP_FUNC, (long)n,
                     (long)outlen, (int)fullheader, (unsigned long)limit);
    if (rc != LZO_E_OK) {
        debug::print("%s: compress failed: %d", __func__, rc);
        return -1;
    }
    if (outlen + fullheader > cap) {
        debug::print("%s: compress overran dst buffer!", __func__);
        return -2;
    }
    if (outlen + fullheader > limit) return 0;
    // The checksum covers the uncompressed content and so must be taken before f is replaced.
    writefullheader(dst.data(), (uint32_t)n, 3, encmode, contentchecksum(f));
    f = dst.slice(0, (uint32_t)(outlen + fullheader));
    return 1;
}

// zlib into the zlib form; 1 done, 0 not worth it, -1 refused.
int zlib_compress(fileref &f, int percent, int level, int encmode)
{
    // The zlib form has no place for an encryption mode.
    if (encmode != 0) return -1;
    uint64_t n = f.size();
    // Shorter sizes go into a 2-byte field; larger ones write 0 there and the size in the next 4
    // bytes, and unpackzlib tells the two apart by that 0.
    uint32_t w = n < 65534 ? 2 : 6;
    uint64_t limit = (n + w) * (uint64_t)(percent > 0 ? percent : 0) / 100;
    if (limit <= w) return 0;
    limit = std::min<uint64_t>(limit, 2147483647);
    fileref dst;
    // The buffer itself enforces the limit: 1000 bytes at 90 percent give 1002 * 90 / 100 = 901,
    // which leaves zlib 899. A result that does not fit fails in compress2 and counts as not worth
    // it.
    dst.create_filemem((uint32_t)limit);
    unsigned char *d = dst.data();
    if (w == 2) {
        putle16(d, (uint16_t)n);
    } else {
        putle16(d, 0);
        putle32(d + 2, (uint32_t)n);
    }
    uLongf outlen = (uLongf)(limit - w);
    int rc = compress2(d + w, &outlen, f.data(), (uLong)n, level == 0 ? Z_DEFAULT_COMPRESSION : level);
    if (rc != Z_OK) return 0;
    if (n < 21) {
        debug::print("%s: srcsize=%ld, dstsize=%ld, srcwidth=%d", __func__, (long)n, (long)outlen, (int)w);
        // A stored size of 1 or 2 would be read back as format 1 or 2, so such small content must
        // not get this form.
        if (n < 11) return -1;
    }
    f = dst.slice(0, (uint32_t)(w + outlen));
    return 1;
}

const EVP_CIPHER *cipherof(int encmode)
{
    switch (encmode) {
    case 1:
        return EVP_aes_128_ecb();
    case 2:
        return EVP_aes_128_cbc();
    case 3:
        return EVP_aes_256_ecb();
    case 4:
        return EVP_aes_256_cbc();
    default:
        return nullptr; // no silent fallback to a weaker mode
    }
}

// Runs one cipher pass in either direction. A given dst is written in place and must be in memory
// with 16 bytes more than the source; an empty one is allocated here. Afterwards dst is cut to the
// bytes produced, while the return value is the room dst had before, so callers take the length
// from dst.size().
int32_t cipherrun(const fileref &srcin, fileref &dst, int encmode, const fileref &key, bool enc)
{
    uint32_t srcsize = srcin.size();
    // Padding adds 1 to 16 bytes on encryption: 1000 bytes become 1008, and 1008 become 1024.
    uint64_t min = (uint64_t)srcsize + 16;
    if (!dst) {
        if (min > 2147483647) return -1;
        dst.create_filemem((uint32_t)min);
    }
    uint32_t dstsize = dst.size();
    if (dstsize < min || !dst->isinmemory() || dst.data() == nullptr) return -1;
    const EVP_CIPHER *cipher = cipherof(encmode);
    uint32_t keylen = pack_keylength(encmode);
    if (cipher == nullptr || key.size() < keylen) return -2;
    unsigned char keybytes[32];
    key->getslice(0, keylen, keybytes);
    fileref src(srcin);
    src.ensure_inmemory();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        OPENSSL_cleanse(keybytes, sizeof(keybytes));
        return -2;
    }
    int32_t res = 0;
    int outl = 0, finl = 0;
    // With an empty source, keybytes merely serves as a non-null pointer, since the length is 0.
    // On decryption the final call fails when the padding is wrong, as it mostly is with a wrong
    // key.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, keybytes, pack_iv, enc ? 1 : 0) != 1)
        res = -2;
    else if (EVP_CipherUpdate(ctx, dst.data(), &outl, srcsize ? src.data() : keybytes, (int)srcsize) != 1)
        res = -3;
    else if (EVP_CipherFinal_ex(ctx, dst.data() + outl, &finl) != 1)
        res = -4;
    EVP_CIPHER_CTX_free(ctx);
    // Wiped before res is tested, so the failure returns below leave no key bytes behind in the
    // array either.
    OPENSSL_cleanse(keybytes, sizeof(keybytes));
    if (res < 0) return res;
    uint64_t total = (uint64_t)outl + (uint64_t)finl;
    if (total > min) {
        debug::print(enc ? "fileref::encrypt TOT too large: SRC=%d bytes, DST=%d bytes, TOT=%d, MIN=%d"
                         : "fileref::decrypt TOT too large: SRC=%d bytes, DST=%d bytes, TOT=%d, MIN=%d",
                     (int)srcsize, (int)dstsize, (int)total, (int)min);
        return -6;
    }
    dst = dst.slice(0, (uint32_t)total);
    return (int32_t)dstsize;
}

} // namespace

// 0 means an unknown mode, which unpackfull relies on. The lengths must match the ciphers that
// cipherof picks.
uint32_t pack_keylength(int encmode)
{
    switch (encmode) {
    case 1:
    case 2:
        return 16;
    case 3:
    case 4:
        return 32;
    default:
        return 0;
    }
}

uint64_t checksum64(const void *buf, int32_t len)
{
    if (len <= 0) return 0;
    const unsigned char *p = (const unsigned char *)buf;
    // Starts from the length and folds the bytes into eight lanes by position: the bytes 01 02
    // give 2 ^ 0x01 ^ 0x0200 = 0x0203.
    uint64_t r = (uint64_t)(uint32_t)len;
    for (int32_t i = 0; i < len; i++)
        r ^= (uint64_t)p[i] << (8 * (i % 8));
    return r;
}

int32_t fileref::encrypt(const fileref &src, fileref &dst, int encmode, const fileref &key)
{
    return cipherrun(src, dst, encmode, key, true);
}

int32_t fileref::decrypt(const fileref &src, fileref &dst, int encmode, const fileref &key)
{
    return cipherrun(src, dst, encmode, key, false);
}

// Replaces the handle's content by its packed form. compressed becomes true for a compressor's
// result or the mode 4 mark, and stays false for content that was merely stored, encrypted or not,
// although the call returns true. After false the handle may already hold a header or compressed
// data, so the caller needs its own handle to the original.
bool fileref::compress(int percent, int level, int compressmode, int encmode, bool &compressed,
                       const fileref &key)
{
    compressed = false;
    // The compressors and the checksum read through data(), so the content must lie in one memory
    // buffer.
    if (packoptions::exactsize) {
        ensure_inmemory();
    } else if (get() && !get()->isinmemory()) {
        fileref copy;
        copy.create_filelist(roundedcap(size()));
        copy->append(*this);
        *this = copy;
    }
    if (!get()) create_filemem(0);
    if (compressmode == 1) compressmode = 3;
    if (compressmode < 0 || compressmode > 4) {
        debug::print("%s: unknown compressmode: %d", __func__, compressmode);
        return false;
    }
    if (encmode != 0 && (encmode < 0 || encmode > 4 || key.size() != pack_keylength(encmode))) {
        // The reader refuses any other key length; refusing here keeps
        // unreadable chunks from being stored.
        debug::print("%s: encryption mode=%d needs a key of %d bytes", KP_FUNC, encmode,
                     (int)pack_keylength(encmode));
        return false;
    }
    // No header is added here, so ucompress would take the content's own first bytes for a format;
    // the caller has to know that it was not packed.
    if (compressmode == 0 && encmode == 0) return true;
    if (compressmode == 4 && encmode == 0) {
        prependmark(*this);
        compressed = true;
        return true;
    }
    // Modes 0 and 4 with encryption run no compressor: res stays 0 and the content goes on under a
    // full header with compress mode 0. Mode 2 with encryption is refused by zlib_compress.
    int res = 0;
    uint32_t n = size();
    if (compressmode == 3)
        res = lzo_compress(*this, percent, encmode);
    else if (compressmode == 2)
        res = zlib_compress(*this, percent, level, encmode);
    if (res < 0) {
        debug::print("%s(%d,%d,%d,%d) on %d bytes failed with code %d", KP_FUNC, percent, level, compressmode,
                     encmode, (int)n, res);
        return false;
    }
    if (res == 1) {
        compressed = true;
        if (encmode == 0) return true;
    } else {
        if (packoptions::nofallback) return false;
        if (encmode == 0) {
            prependmark(*this);
            return true;
        }
        fileref head, cat(new filecat(2));
        head.create_filemem(fullheader);
        // Size and checksum are taken while the handle still holds the bare content.
        writefullheader(head.data(), size(), 0, encmode, contentchecksum(*this));
        cat->append(head);
        cat->append(*this);
        *this = cat;
    }

    // Encrypt everything after the 16-byte header.
    fileref header, payload;
    // The header stays unencrypted, because the reader must learn the encryption mode before it
    // can decrypt.
    if (get()->numchildren() == 2 && get()->getchild(0).size() == fullheader) {
        header = get()->getchild(0);
        payload = get()->getchild(1);
    } else {
        header = slice(0, fullheader);
        payload = slice(fullheader, size() - fullheader);
    }
    // dst is a window into out, so the cipher writes straight behind the header: a payload of 1000
    // bytes gets an out of 1048 and a window of 1032, fills 1008 of it, and the result is cut to
    // 1024.
    uint64_t outsize = (uint64_t)fullheader + 32 + payload.size();
    if (outsize > 2147483647) return false;
    fileref out, dst;
    out.create_filemem((uint32_t)outsize);
    header->getslice(0, fullheader, out.data());
    dst.create_fileslice32(out, fullheader, payload.size() + 32);
    if (packoptions::enctrace)
        debug::print("encrypt IN, mode=%d, size=%d, h=%s", encmode, (int)payload.size(),
                     digest(payload).c_str());
    int32_t r = encrypt(payload, dst, encmode, key);
    if (r < 0) {
        debug::print("%s failed encryption with res=%d", KP_FUNC, (int)r);
        return false;
    }
    if (packoptions::enctrace) {
        debug::print("encrypt OUT, size=%d, h=%s", (int)dst.size(), digest(dst).c_str());
        if (packoptions::datadump) dst->hexdump(false, "encrypt OUT");
    }
    *this = out.slice(0, fullheader + dst.size());
    return true;
}

// The steps of ucompress report through these codes; a negative one is
// logged with the modes once more by the caller.
namespace
{

// A recorded checksum (0: none) against the unpacked content.
bool checksumholds(const fileref &f, uint64_t recorded, const char *who)
{
    // 0 stands for not recorded. Content whose checksum happens to be 0, such as the single byte
    // 01, is likewise not compared.
    if (recorded == 0 || packoptions::nochecksums) return true;
    uint64_t computed = checksum64(f.data(), (int32_t)f.size());
    if (computed == recorded) return true;
    debug::print("%s: CHECKSUM mismatch! (%016lx != %016lx)", who, (unsigned long)computed,
                 (unsigned long)recorded);
    return false;
}

// Returns 1 when f holds the unpacked content. -100 makes ucompress stop at once; the other
// negative codes it logs again with the modes, which is why both modes are handed back.
int unpackfull(fileref &f, const fileref &key, uint32_t maxsize, int &encmode, int &compressmode)
{
    uint32_t n = f.size();
    if (n < fullheader) {
        debug::print("uncompress error: src size too small: %d < %d", (int)n, (int)fullheader);
        return -100;
    }
    const unsigned char *h = f.data();
    compressmode = h[6];
    encmode = h[7];
    if (compressmode == 2) {
        debug::print("uncompress error: new format cannot be zlib");
        return -100;
    }
    if (encmode != 0) {
        uint32_t want = pack_keylength(encmode);
        if (want == 0) {
            debug::print("fileref::ucompress: unknown encryption mode=%d", encmode);
            return -100;
        }
        if (!key || key.size() == 0) {
            debug::print("fileref::ucompress: encryption mode=%d, yet no decrypt key provided", encmode);
            return -100;
        }
        if (key.size() != want) {
            debug::print("fileref::ucompress: encryption mode=%d, decryption key length = %d bytes, not %d",
                         encmode, (int)key.size(), (int)want);
            return -100;
        }
        if ((uint64_t)n + 48 > 2147483647) return -100;
        fileref out, dst;
        out.create_filemem(n + 48);
        // The output gets the header too, so decrypted content has the layout of an unencrypted
        // full form and the code below serves both.
        memcpy(out.data(), h, fullheader);
        fileref src = f.slice(fullheader, n - fullheader);
        dst.create_fileslice32(out, fullheader, n + 32);
        if (packoptions::enctrace)
            debug::print("decrypt IN, mode=%d, size=%d, h=%s", encmode, (int)src.size(), digest(src).c_str());
        if (packoptions::datadump) src->hexdump(false, "decrypt IN");
        int32_t r = fileref::decrypt(src, dst, encmode, key);
        if (r < 0) {
            debug::print("fileref::uncompress(format=%d, encmode=%d, size=%d, headersize=%d) failed "
                         "decryption with res=%d",
                         1, encmode, (int)n, (int)fullheader, (int)r);
            return -100;
        }
        if (packoptions::enctrace)
            debug::print("Decrypt OUT, size=%d, h=%s", (int)dst.size(), digest(dst).c_str());
        f = out.slice(0, fullheader + dst.size());
        // n and h still describe the encrypted buffer and must follow f.
        n = f.size();
        h = f.data();
    }
    uint32_t origsize = getle32(h + 2);
    uint64_t recorded = getle64(h + 8);
    if (compressmode == 0) {
        f = withoutheader(f, fullheader);
        f.ensure_inmemory();
        if (!checksumholds(f, recorded, "decrypt_only")) return -1;
        return 1;
    }
    if (compressmode == 3) {
        // The size comes from the input, so it is bounded before anything is allocated.
        // lzo_compress does not pack empty content, hence 0 is refused.
        if (origsize == 0 || origsize > maxsize || origsize > 2147483647) {
            debug::print("lzo_uncompress: origsize %u beyond the bound %u", origsize, maxsize);
            return -2;
        }
        fileref dst;
        dst.create_filemem(origsize);
        lzo_uint outlen = origsize;
        // The safe variant stops at outlen instead of writing past dst. A shorter result is
        // refused as well, since the rest of dst would be unset.
        int rc = lzo1x_decompress_safe(h + fullheader, n - fullheader, dst.data(), &outlen, nullptr);
        if (rc != LZO_E_OK || outlen != origsize) {
            debug::print(
                "lzo_uncompress: uncompress failed! code=%d, srcsize=%ld, dstsize=%ld, lzo_dstsize=%ld", rc,
                (long)(n - fullheader), (long)origsize, (long)outlen);
            return -2;
        }
        f = dst;
        if (!checksumholds(f, recorded, "lzo_uncompress")) return -3;
        return 1;
    }
    if (compressmode == 4) {
        f = withoutheader(f, markheader);
        return 1;
    }
    debug::print("uncompress: unknown compressmode: %d", compressmode);
    return -100;
}

int unpackzlib(fileref &f, uint32_t maxsize)
{
    uint32_t n = f.size();
    const unsigned char *p = f.data();
    uint32_t w = 2, origsize = getle16(p);
    if (origsize == 0) {
        w = 6;
        // 100000 bytes are recorded as 0 in the first two bytes and 100000 in the next four. The
        // size test keeps getle32 within a short input.
        origsize = n >= 6 ? getle32(p + 2) : 0;
        // The writer uses the wide header only from 65534 bytes up.
        if (n < 6 || origsize < 65534) {
            debug::print("zlib_uncompress: damaged size header (%d bytes)", (int)n);
            return -1;
        }
    }
    if (origsize > maxsize || origsize > 2147483647) {
        debug::print("zlib_uncompress: origsize %u beyond the bound %u", origsize, maxsize);
        return -1;
    }
    fileref dst;
    dst.create_filemem(origsize);
    uLongf outlen = origsize;
    int rc = uncompress(dst.data(), &outlen, p + w, n - w);
    if (rc != Z_OK || outlen != origsize) {
        debug::print("zlib_uncompress: uncompress failed: %d, dstsize=%ld, savesize=%ld", rc, (long)outlen,
                     (long)origsize);
        return -1;
    }
    f = dst;
    return 1;
}

} // namespace

bool fileref::ucompress(const fileref &key, uint32_t maxsize)
{
    if (maxsize == 0) maxsize = packoptions::maxorigsize;
    if (!get() || size() == 0) return true; // nothing was packed
    ensure_inmemory();
    uint32_t n = size();
    if (n < 2 || data() == nullptr) {
        debug::print("uncompress error: src size too small: %d < %d", (int)n, 2);
        return false;
    }
    uint16_t format = getle16(data());
    // The starting modes are those of the zlib form, whose header names none; unpackfull
    // overwrites them for the log line below.
    int encmode = 0, compressmode = 2, res = 0;
    if (format == 1) {
        res = unpackfull(*this, key, maxsize, encmode, compressmode);
        if (res == -100) return false;
    } else if (format == 2) {
        if (n < markheader) {
            debug::print("uncompress error: src size too small: %d < %d", (int)n, (int)markheader);
            return false;
        }
        *this = withoutheader(*this, markheader);
    } else {
        res = unpackzlib(*this, maxsize);
    }
    if (res < 0) {
        debug::print("fileref::uncompress(%d,%d) failed with %d", encmode, compressmode, res);
        return false;
    }
    // The caller's bound holds for every form, also those stored uncompressed.
    if (size() > maxsize) {
        debug::print("uncompress error: origsize %u above the bound %u", size(), maxsize);
        return false;
    }
    return true;
}

// Reads the encryption mode from the header, 0 for none, without loading or unpacking anything. -1
// means no content in memory, -2 a header cut short, -3 a form that names no mode and -4 a mode
// above 4. The zlib form gives -3, so a negative value does not by itself mean damaged content.
int32_t fileref::is_encrypted() const
{
    if (!get() || !get()->isinmemory() || data() == nullptr) return -1;
    uint32_t n = size();
    if (n < 2) {
        debug::print("Unknown format in is_encrypted: %lu", (unsigned long)n);
        return -3;
    }
    const unsigned char *p = data();
    uint16_t format = getle16(p);
    int32_t r;
    if (format == 2) return 0;
    if (format == 3) {
        if (n < 4) return -2;
        r = p[3];
    } else if (format == 1) {
        if (n < fullheader) return -2;
        r = p[7];
    } else {
        debug::print("Unknown format in is_encrypted: %lu", (unsigned long)format);
        return -3;
    }
    return r > 4 ? -4 : r;
}
