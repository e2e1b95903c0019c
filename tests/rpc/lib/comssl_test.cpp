// The OpenSSL wrapper against the openssl command: digests, HMAC-SHA1 and
// PBKDF2 give the command's bytes, one-call AES-CBC without padding matches
// "enc -nopad" over two chained calls and reads back, the padded cipher
// context matches "enc"; refused arguments and capacities, key objects, random
// bytes, error conversion and the one-time initialiser with its marker files.
#include "liblocal/kp_error.h"
#include "rpc/lib/comssl.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using bytes = std::vector<unsigned char>;

// Two lower-case digits a byte, high half first: 0xAB gives "ab". The result serves both as an
// argument for the openssl command (keys, IVs, salts) and as a readable form in failed
// comparisons, and openssl_hex lower-cases its output to match.
std::string hex(const bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Test data that is the same on every run. The seed shifts the start, so seed 8 begins 56, 187,
// 62. Since i * 131 alone repeats after 256 bytes, i >> 8 is added to make successive 256-byte
// stretches differ, so that a swapped or repeated chunk would show in the longer inputs.
bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

void write_file(const std::string &path, const bytes &b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

bytes read_file(const std::string &path)
{
    // A file that does not exist gives an empty vector, not an error, so a command that wrote
    // nothing shows up as a mismatch in the caller.
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs "openssl <args>" with input in a file named by {in} and output to {out}; the output bytes.
bytes openssl(const kptest::tempdir &dir, std::string args, const bytes &input)
{
    // The same two names are used on every call with the same folder, so each call replaces the
    // files of the one before.
    std::string in = dir.file("in"), out = dir.file("out");
    write_file(in, input);
    ::remove(out.c_str());
    // Replaces the first occurrence of each placeholder and skips one that is absent; the kdf
    // command, for instance, has no {in}.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
        size_t at = args.find(key);
        if (at != std::string::npos) args.replace(at, key.size(), value);
    }
    // Error output goes to a file of its own, which keeps it out of what a caller redirects to
    // {out}.
    std::string cmd = "openssl " + args + " 2>" + dir.file("err");
    // A failure is recorded but does not stop the helper, which still has to return a value; the
    // caller then compares whatever the command left.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return read_file(out);
}

// The text openssl printed (mac prints hex in upper case), lower-cased and without ':' and newlines.
std::string openssl_hex(const kptest::tempdir &dir, const std::string &args, const bytes &input)
{
    // The redirection is part of the arguments, so its {out} is replaced like any other and the
    // printed text is read back from that file. Every hex digit in it is kept, so this suits only
    // commands that print nothing but the digits.
    bytes out = openssl(dir, args + " > {out}", input);
    std::string s;
    for (unsigned char c : out)
        if (isxdigit(c)) s += (char)tolower(c);
    return s;
}

// True when e is the wrapper's EINVAL (type 1, number 22) and the last error says so too.
bool is_einval(errinfo *e)
{
    // The result is worked out before e is released, since the code is read from it. The
    // last-error check means something only if no earlier EINVAL is still recorded, which is why
    // the table of bad arguments resets it before each call.
    bool ok = e != nullptr && ERR_CODE_TYPE(e->code) == ERR_TYPE_SYSTEM &&
              ERR_CODE_NUMBER(e->code) == EINVAL && kp_error_to_errno(kp_error_get_last()) == EINVAL;
    err_free(e);
    return ok;
}

TEST(Comssl, DigestsMatchTheOpensslCommand)
{
    kptest::tempdir dir;
    ASSERT_EQ(comssl_init(), nullptr);
    // No data, less than one hash block, and many blocks with an odd length.
    const std::vector<bytes> inputs = {bytes{}, bytes{'a', 'b', 'c'}, pattern(100003, 1)};
    for (const char *name : {"SHA1", "SHA256", "SHA512"}) {
        std::string flag = std::string("-") + name;
        // The command is given the name in lower case, "-sha256", while the wrapper gets "SHA256"
        // as it stands.
        for (auto &c : flag)
            c = (char)tolower(c);
        for (const bytes &in : inputs) {
            bytes want = openssl(dir, "dgst " + flag + " -binary -out {out} {in}", in);
            comssl_digest_evp *ctx = nullptr;
            ASSERT_EQ(comssl_digest_evp_new(&ctx), nullptr);
            ASSERT_EQ(comssl_digest_evp_init(ctx, name), nullptr);
            // Two updates, as a stream feeds its chunks.
            size_t half = in.size() / 3;
            // With a third of the input first, 100003 bytes are split into 33334 and 66669,
            // neither of them a multiple of the hash block. For "abc" it is 1 and 2 bytes, and for
            // the empty input both updates have length 0 and must still succeed.
            ASSERT_EQ(comssl_digest_evp_update(ctx, in.data(), (uint32_t)half), nullptr);
            ASSERT_EQ(comssl_digest_evp_update(ctx, in.data() + half, (uint32_t)(in.size() - half)), nullptr);
            // The buffer has room for the largest digest; the final call reports the real size in
            // n, and the buffer is cut to that before comparing. SHA1 leaves 20 of the 64 bytes.
            bytes got(comssl_get_evp_max_mdsize());
            unsigned int n = 0;
            ASSERT_EQ(comssl_digest_evp_final(ctx, got.data(), &n), nullptr);
            got.resize(n);
            EXPECT_EQ(hex(got), hex(want)) << name << " " << in.size();
            comssl_digest_evp_free(ctx);
        }
    }
    EXPECT_EQ(comssl_get_evp_max_mdsize(), 64);
}

TEST(Comssl, HmacSha1MatchesTheOpensslCommandAndRestartsWithAKey)
{
    kptest::tempdir dir;
    ASSERT_EQ(comssl_init(), nullptr);
    struct {
        bytes key;
        bytes msg;
    } cases[] = {
        {bytes{0x42}, bytes{'a', 'b', 'c'}},
        {pattern(20, 2), bytes{}},
        {pattern(100, 3), pattern(5000, 4)}, // a key longer than the hash block
    };
    comssl_hmac *ctx = nullptr;
    ASSERT_EQ(comssl_hmac_new(&ctx), nullptr);
    // The MAC context is made in this separate step, which must come before a key is set. The
    // second call below must keep the existing context, not replace it.
    ASSERT_EQ(comssl_hmac_ctx_init(ctx), nullptr);
    EVP_MAC_CTX *first = ctx->mac_ctx;
    ASSERT_EQ(comssl_hmac_ctx_init(ctx), nullptr);
    EXPECT_EQ(ctx->mac_ctx, first);
    for (auto &c : cases) {
        std::string want =
            openssl_hex(dir, "mac -digest SHA1 -macopt hexkey:" + hex(c.key) + " -in {in} HMAC", c.msg);
        // The same object serves all three rows, so setting a key must also discard what the
        // previous message left behind.
        ASSERT_EQ(comssl_hmac_init(ctx, c.key.data(), c.key.size()), nullptr);
        ASSERT_EQ(comssl_hmac_update(ctx, c.msg.data(), c.msg.size()), nullptr);
        // The marker bytes make a write past the first 64 visible: out[64] must still be 0xEE
        // after the final call.
        bytes out(64 + 16, 0xEE);
        unsigned int n = 0;
        ASSERT_EQ(comssl_hmac_final(ctx, out.data(), &n), nullptr);
        EXPECT_EQ(n, 20u);
        EXPECT_EQ(hex(bytes(out.begin(), out.begin() + n)), want);
        EXPECT_EQ(out[64], 0xEE); // nothing beyond the limit
    }
    // A length of 0 is refused even though the key pointer is valid and the context is ready.
    EXPECT_TRUE(is_einval(comssl_hmac_init(ctx, cases[0].key.data(), 0)));
    comssl_hmac_free(ctx);

    comssl_hmac *bare = nullptr;
    ASSERT_EQ(comssl_hmac_new(&bare), nullptr);
    EXPECT_TRUE(is_einval(comssl_hmac_init(bare, "k", 1))); // no MAC context yet
    comssl_hmac_free(bare);
}

TEST(Comssl, Pbkdf2MatchesTheOpensslCommand)
{
    kptest::tempdir dir;
    ASSERT_EQ(comssl_init(), nullptr);
    // The last row asks for 61 bytes, which takes four SHA1 results of 20 bytes, the fourth giving
    // just one byte. Its password is a single zero byte, so the length passed must count and not a
    // string terminator.
    struct {
        bytes pass;
        bytes salt;
        int iter;
        int keylen;
    } cases[] = {
        {bytes{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}, bytes{'s', 'a', 'l', 't'}, 2, 20},
        {pattern(40, 5), pattern(16, 6), 1000, 32},
        {bytes{0}, bytes{0xFF}, 1, 61}, // a key longer than one hash
    };
    for (auto &c : cases) {
        bytes want = openssl(dir,
                             "kdf -binary -out {out} -keylen " + std::to_string(c.keylen) +
                                 " -kdfopt digest:SHA1 -kdfopt hexpass:" + hex(c.pass) + " -kdfopt hexsalt:" +
                                 hex(c.salt) + " -kdfopt iter:" + std::to_string(c.iter) + " PBKDF2",
                             {});
        bytes got(c.keylen);
        ASSERT_EQ(comssl_pbkdf2_hmac_sha1(reinterpret_cast<const char *>(c.pass.data()), (int)c.pass.size(),
                                          c.salt.data(), (int)c.salt.size(), c.iter, c.keylen, got.data()),
                  nullptr);
        EXPECT_EQ(hex(got), hex(want)) << c.iter;
    }
}

// Rounds the length up to whole 16-byte blocks and fills with zeros: 20 becomes 32 and 33 becomes
// 48, but 16 stays 16. A full block gets no extra one, unlike with the standard padding of "enc".
bytes zero_filled(const bytes &b)
{
    bytes p = b;
    p.resize((b.size() + 15) / 16 * 16, 0);
    return p;
}

// Returns a key object that the caller releases with comssl_encrypt_key_free. Failures are only
// recorded, because gtest's ASSERT macros cannot be used in a function that returns a value.
comssl_encrypt_key *make_key(int bits, const bytes &k)
{
    comssl_encrypt_key *key = nullptr;
    EXPECT_EQ(comssl_encrypt_key_new(&key), nullptr);
    // The type must be set before the key: a new object accepts 256-bit keys and refuses 128 bits,
    // as the table of bad arguments checks.
    key->type = bits == 128 ? COMSSL_KEY_TYPE_128 : COMSSL_KEY_TYPE_256;
    EXPECT_EQ(comssl_set_encrypt_key(k.data(), (int)k.size(), bits, key), nullptr);
    return key;
}

// Two chained one-call encryptions equal one "enc -nopad" over both zero-filled inputs; two chained
// decryptions give the zero-filled inputs back; the command's ciphertext decrypts the same.
TEST(Comssl, OneCallAesChainsAsTheOpensslCommandWithoutPadding)
{
    kptest::tempdir dir;
    ASSERT_EQ(comssl_init(), nullptr);
    // The sizes cover both sides of a block boundary. In the first row 20 and 33 bytes fill up to
    // 32 and 48, so the command sees one input of 80 bytes; 16 needs no filling, and 1 needs 15
    // zeros.
    struct {
        int bits;
        size_t first, second;
    } cases[] = {{256, 20, 33}, {256, 16, 1}, {128, 1, 4096}, {128, 31, 32}};
    for (auto &c : cases) {
        bytes keybytes = pattern((size_t)c.bits / 8, 7), iv0 = pattern(16, 8);
        bytes a = pattern(c.first, 9), b = pattern(c.second, 10);
        bytes both = zero_filled(a);
        bytes zb = zero_filled(b);
        both.insert(both.end(), zb.begin(), zb.end());
        bytes want = openssl(dir,
                             "enc -aes-" + std::to_string(c.bits) + "-cbc -nopad -K " + hex(keybytes) +
                                 " -iv " + hex(iv0) + " -in {in} -out {out}",
                             both);
        comssl_encrypt_key *key = make_key(c.bits, keybytes);

        // The calls change this copy in place, which is how the second call continues the chain;
        // iv0 must stay as it was for the decryption.
        bytes iv = iv0, got;
        for (const bytes *part : {&a, &b}) {
            bytes out(part->size() + 64);
            // Goes in as the capacity and comes back as the number of bytes written. The buffer is
            // larger than needed, so the returned length has to be the zero-filled size and not
            // the capacity.
            int outlen = (int)out.size();
            ASSERT_EQ(
                comssl_encrypt_data(part->data(), (int)part->size(), iv.data(), 16, out.data(), &outlen, key),
                nullptr);
            ASSERT_EQ((size_t)outlen, zero_filled(*part).size());
            out.resize(outlen);
            // In CBC the next block is chained to the last ciphertext block, so that block must be
            // left in the IV.
            EXPECT_EQ(hex(iv), hex(bytes(out.end() - 16, out.end())));
            got.insert(got.end(), out.begin(), out.end());
        }
        EXPECT_EQ(hex(got), hex(want)) << c.bits << " " << c.first << " " << c.second;

        // Decryption starts the chain again from the first IV, with the same key object that
        // make_key set up for encryption.
        iv = iv0;
        bytes plain;
        // The boundary between the two encrypted parts, always a whole number of blocks: for 20
        // and 33 bytes the ranges are 0 to 32 and 32 to 80.
        size_t cut = zero_filled(a).size();
        for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, want.size()}}) {
            bytes out(to - from);
            int outlen = (int)out.size();
            ASSERT_EQ(comssl_decrypt_data(want.data() + from, (int)(to - from), iv.data(), 16, out.data(),
                                          &outlen, key),
                      nullptr);
            EXPECT_EQ((size_t)outlen, to - from);
            // When decrypting, too, the IV left behind is the last block of the ciphertext read,
            // not of the plaintext written.
            EXPECT_EQ(hex(iv), hex(bytes(want.begin() + to - 16, want.begin() + to)));
            plain.insert(plain.end(), out.begin(), out.end());
        }
        // The zeros that filled the last block are still there: the call returns whole blocks and
        // cannot tell filling from data.
        EXPECT_EQ(hex(plain), hex(both));
        comssl_encrypt_key_free(key);
    }
}

TEST(Comssl, OneCallAesRefusesCapacitiesItCannotFill)
{
    ASSERT_EQ(comssl_init(), nullptr);
    comssl_encrypt_key *key = make_key(256, pattern(32, 1));
    bytes in = pattern(20, 2), iv0 = pattern(16, 3), iv = iv0;
    // Filled with a marker so that a refused call that wrote anything would show.
    bytes out(64, 0xAA);

    // 20 bytes produce 32: a capacity of 31 is refused whole, out and the IV chain untouched.
    int outlen = 31;
    EXPECT_TRUE(is_einval(comssl_encrypt_data(in.data(), 20, iv.data(), 16, out.data(), &outlen, key)));
    EXPECT_EQ(outlen, 31);
    EXPECT_EQ(out, bytes(64, 0xAA));
    EXPECT_EQ(iv, iv0);
    // The exact size is enough; no spare room is required beyond the 32 bytes.
    outlen = 32;
    ASSERT_EQ(comssl_encrypt_data(in.data(), 20, iv.data(), 16, out.data(), &outlen, key), nullptr);
    EXPECT_EQ(outlen, 32);
    bytes cipher(out.begin(), out.begin() + 32);

    // Decryption: capacity 0 asks the length only; a capacity between is refused; then it reads back.
    iv = iv0;
    bytes plain(32, 0xBB);
    int plen = 0;
    ASSERT_EQ(comssl_decrypt_data(cipher.data(), 32, iv.data(), 16, plain.data(), &plen, key), nullptr);
    // The needed length is handed back although nothing was decrypted. The buffer and the IV must
    // stay as they were, since the real call comes later with the same IV.
    EXPECT_EQ(plen, 32);
    EXPECT_EQ(plain, bytes(32, 0xBB));
    EXPECT_EQ(iv, iv0);
    plen = 16;
    EXPECT_TRUE(is_einval(comssl_decrypt_data(cipher.data(), 32, iv.data(), 16, plain.data(), &plen, key)));
    EXPECT_EQ(plain, bytes(32, 0xBB));
    plen = 32;
    // The IV was not reset after the refused call with capacity 16, so this result is right only
    // if that call left the chain alone as well.
    ASSERT_EQ(comssl_decrypt_data(cipher.data(), 32, iv.data(), 16, plain.data(), &plen, key), nullptr);
    EXPECT_EQ(hex(plain), hex(zero_filled(in)));
    comssl_encrypt_key_free(key);
}

TEST(Comssl, CipherContextMatchesPaddedEncAndInitialisesAgainAfterFinal)
{
    kptest::tempdir dir;
    ASSERT_EQ(comssl_init(), nullptr);
    bytes key = pattern(16, 11), iv = pattern(16, 12);
    comssl_evp *ctx = nullptr;
    ASSERT_EQ(comssl_evp_new(&ctx), nullptr);
    // With the standard padding these sizes give 16, 16, 32 and 1008 bytes of ciphertext: a full
    // last block gets a whole extra block, and empty input still gives one.
    for (size_t size : {0, 15, 16, 1000}) {
        bytes in = pattern(size, 13);
        bytes want =
            openssl(dir, "enc -aes-128-cbc -K " + hex(key) + " -iv " + hex(iv) + " -in {in} -out {out}", in);
        // Encrypts first, then decrypts the command's own output, so the two directions are
        // checked against the command and not just against each other. The one ctx serves all
        // eight passes.
        for (int enc : {1, 0}) {
            const bytes &src = enc ? in : want;
            ASSERT_EQ(comssl_evp_cipher_init(ctx, key.data(), 16, iv.data(), nullptr, enc), nullptr);
            bytes out(src.size() + 32);
            int n = 0, m = 0;
            ASSERT_EQ(comssl_evp_cipher_update(ctx, out.data(), &n, src.data(), (int)src.size()), nullptr);
            // The final call writes behind the n bytes of the update and reports its own count in
            // m, so the output is n + m bytes long.
            ASSERT_EQ(comssl_evp_cipher_final(ctx, out.data() + n, &m), nullptr);
            // The final call drops the inner cipher context, so another init is needed before the
            // object can be used again.
            EXPECT_EQ(ctx->cipher_ctx, nullptr);
            out.resize(n + m);
            EXPECT_EQ(hex(out), hex(enc ? want : in)) << size << " " << enc;
        }
    }
    // A key length AES-128 does not have is an OpenSSL failure, converted and taken off the queue.
    bytes longkey = pattern(32, 14);
    errinfo *e = comssl_evp_cipher_init(ctx, longkey.data(), 32, iv.data(), nullptr, 1);
    ASSERT_NE(e, nullptr);
    // OpenSSL failures are numbered from 145000 upwards, which sets them apart from the EINVAL
    // that the wrapper returns for arguments it refuses itself.
    EXPECT_GE((uint32_t)e->code, 145000u);
    EXPECT_NE(e->text, nullptr);
    // A failed init must leave no half-prepared context behind for a later update to use.
    EXPECT_EQ(ctx->cipher_ctx, nullptr);
    // An entry left on OpenSSL's queue would be picked up by the next conversion and reported for
    // an unrelated failure.
    EXPECT_EQ(ERR_peek_error(), 0ul);
    err_free(e);
    comssl_evp_free(ctx);
    comssl_evp_free(nullptr);
}

TEST(Comssl, BadArgumentsGiveEinval)
{
    ASSERT_EQ(comssl_init(), nullptr);
    // One buffer stands in for key, IV, salt, input and output alike, as each call in the table is
    // expected to be refused.
    unsigned char buf[64] = {};
    int len = 64;
    unsigned int ulen = 0;
    // The objects are kept in different states on purpose: k256 has a key set, fresh has none, and
    // dctx and ectx have not been initialised. A row must use the one that has only the fault it
    // names.
    comssl_encrypt_key *k256 = make_key(256, pattern(32, 1));
    comssl_encrypt_key *fresh = nullptr;
    ASSERT_EQ(comssl_encrypt_key_new(&fresh), nullptr);
    comssl_digest_evp *dctx = nullptr;
    ASSERT_EQ(comssl_digest_evp_new(&dctx), nullptr);
    comssl_evp *ectx = nullptr;
    ASSERT_EQ(comssl_evp_new(&ectx), nullptr);
    // The calls are stored and run later in the loop, in table order. They capture by reference,
    // so they share the objects above, and a change made by one row is seen by those after it.
    struct {
        const char *what;
        std::function<errinfo *()> call;
    } cases[] = {
        {"evp_new null", [] { return comssl_evp_new(nullptr); }},
        {"digest_new null", [] { return comssl_digest_evp_new(nullptr); }},
        {"hmac_new null", [] { return comssl_hmac_new(nullptr); }},
        {"key_new null", [] { return comssl_encrypt_key_new(nullptr); }},
        {"digest init null name", [&] { return comssl_digest_evp_init(dctx, nullptr); }},
        {"digest update before init", [&] { return comssl_digest_evp_update(dctx, buf, 1); }},
        {"digest final before init", [&] { return comssl_digest_evp_final(dctx, buf, &ulen); }},
        {"cipher update before init", [&] { return comssl_evp_cipher_update(ectx, buf, &len, buf, 1); }},
        {"cipher init short key", [&] { return comssl_evp_cipher_init(ectx, buf, 8, buf, nullptr, 1); }},
        {"cipher init null iv", [&] { return comssl_evp_cipher_init(ectx, buf, 16, nullptr, nullptr, 1); }},
        {"pbkdf2 zero pass", [&] { return comssl_pbkdf2_hmac_sha1("p", 0, buf, 1, 1, 16, buf); }},
        {"pbkdf2 zero iter", [&] { return comssl_pbkdf2_hmac_sha1("p", 1, buf, 1, 0, 16, buf); }},
        {"pbkdf2 null out", [&] { return comssl_pbkdf2_hmac_sha1("p", 1, buf, 1, 1, 16, nullptr); }},
        {"128 bits on a new key", [&] { return comssl_set_encrypt_key(buf, 16, 128, fresh); }},
        {"256 bits on a 128 key",
         [&] {
             fresh->type = COMSSL_KEY_TYPE_128;
             errinfo *e = comssl_set_decrypt_key(buf, 32, 256, fresh);
             // The type is put back before returning, because later rows and the accepted call at
             // the end need fresh to be a 256-bit object again.
             fresh->type = COMSSL_KEY_TYPE_256;
             return e;
         }},
        {"key shorter than its bits", [&] { return comssl_set_encrypt_key(buf, 31, 256, fresh); }},
        {"encrypt with no key set", [&] { return comssl_encrypt_data(buf, 16, buf, 16, buf, &len, fresh); }},
        {"encrypt with key type 2",
         [&] {
             k256->type = 2;
             errinfo *e = comssl_encrypt_data(buf, 16, buf, 16, buf, &len, k256);
             // Restored because the following rows use k256 and must fail for their own reason,
             // not for the key type.
             k256->type = COMSSL_KEY_TYPE_256;
             return e;
         }},
        {"encrypt zero length", [&] { return comssl_encrypt_data(buf, 0, buf, 16, buf, &len, k256); }},
        {"encrypt null iv", [&] { return comssl_encrypt_data(buf, 16, nullptr, 16, buf, &len, k256); }},
        {"decrypt not a multiple of 16",
         [&] { return comssl_decrypt_data(buf, 20, buf, 16, buf, &len, k256); }},
        {"decrypt null out length",
         [&] { return comssl_decrypt_data(buf, 16, buf, 16, buf, nullptr, k256); }},
        {"rand null", [] { return comssl_rand_bytes(nullptr, 4); }},
        {"rand zero", [&] { return comssl_rand_bytes(buf, 0); }},
        {"pseudo rand zero", [&] { return comssl_rand_pseudo_bytes(buf, 0); }},
        {"seed null", [] { return comssl_rand_seed(nullptr, 4); }},
    };
    for (auto &c : cases) {
        // Clears the last error first; otherwise the EINVAL recorded by the previous row would
        // satisfy the check in is_einval for a call that records nothing.
        kp_error_set_last(0, KP_ERROR_KIND_ERRNO);
        EXPECT_TRUE(is_einval(c.call())) << c.what;
    }
    // The accepted key sizes of each object type.
    EXPECT_EQ(comssl_set_encrypt_key(buf, 32, 256, fresh), nullptr);
    // The refused calls on fresh must not have spoilt it: it still takes a key that fits and
    // records its size.
    EXPECT_EQ(fresh->bits, 256);
    comssl_digest_evp_free(dctx);
    comssl_evp_free(ectx);
    comssl_encrypt_key_free(fresh);
    comssl_encrypt_key_free(k256);
}

TEST(Comssl, RandomBytesDifferAndErrorsConvert)
{
    ASSERT_EQ(comssl_init(), nullptr);
    bytes a(32), b(32);
    ASSERT_EQ(comssl_rand_bytes(a.data(), 32), nullptr);
    ASSERT_EQ(comssl_rand_pseudo_bytes(b.data(), 32), nullptr);
    EXPECT_NE(a, b);
    // Compared with 32 zero bytes to show that the buffer was written at all; two different
    // buffers alone would not prove that for both.
    EXPECT_NE(a, bytes(32));
    EXPECT_NE(comssl_rand_status(), 0);
    EXPECT_EQ(comssl_rand_init(), nullptr);

    // An empty queue converts to "unknown error"; an unknown digest name is a failure.
    ERR_clear_error();
    errinfo *e = comssl_openssl_error();
    ASSERT_NE(e, nullptr);
    // With no entry on the queue there is nothing to add to the base, so the code is 145000
    // itself. The queue is cleared first so that nothing from earlier calls is converted instead.
    EXPECT_EQ(e->code, 145000);
    EXPECT_STREQ(e->text, "unknown error");
    err_free(e);
    comssl_digest_evp *ctx = nullptr;
    ASSERT_EQ(comssl_digest_evp_new(&ctx), nullptr);
    e = comssl_digest_evp_init(ctx, "NO-SUCH-DIGEST");
    EXPECT_NE(e, nullptr);
    err_free(e);
    // The object is still released by the caller after a failed init.
    comssl_digest_evp_free(ctx);
    EXPECT_EQ(comssl_remove_err_state(), 0);
    EXPECT_EQ(comssl_print_errors_fp(stderr), 0);
}

// A folder whose debug/fipsenable marker asks the initialiser for FIPS mode.
std::string fips_marker_folder(const kptest::tempdir &dir)
{
    // The marker must lie in a debug folder below the path returned, which the tests put into
    // BXR_DIR_PATH. It is written empty, so its presence alone has to count.
    std::string debug = dir.file("debug");
    mkdir(debug.c_str(), 0700);
    write_file(debug + "/fipsenable", {});
    return dir.path();
}

TEST(ComsslInit, NoopMarksOnlyAndUnloadingRunsTheInitialiserAgain)
{
    // The initialiser does its work once per process, so an earlier comssl_init from another test
    // would leave nothing here to observe.
    if (!kptest::in_fresh_process()) return; // FIPS mode stays on for the whole process
    kptest::tempdir dir;
    // The variables must be in place before the first comssl_init, which is the call that looks at
    // them.
    setenv("BXR_DIR_PATH", fips_marker_folder(dir).c_str(), 1);
    setenv(COMSSL_NOOP_ENV, "1", 1);
    ASSERT_EQ(comssl_init(), nullptr);
    // Only the full initialiser reads the marker and switches FIPS mode on.
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    unsetenv(COMSSL_NOOP_ENV);
    // The no-op call has already marked the wrapper as initialised, so this one does nothing,
    // although the variable is gone and the marker file is there. FIPS mode therefore stays off.
    ASSERT_EQ(comssl_init(), nullptr);
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    // After cleanup and the unloaded mark, the next comssl_init runs in full, finds the marker
    // file and turns FIPS mode on.
    EXPECT_EQ(comssl_cleanup(), nullptr);
    EXPECT_EQ(comssl_set_unloaded(), nullptr);
    EXPECT_EQ(comssl_init(), nullptr);
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
    // Where FIPS mode cannot draw (no FIPS provider here), the strict form fails and the
    // pseudo form keeps reporting success for a 0 from OpenSSL.
    unsigned char buf[16];
    errinfo *e = comssl_rand_bytes(buf, sizeof buf);
    // The pseudo form is checked only where the strict form failed; with a working FIPS provider e
    // is null and there is no difference to test.
    if (e != nullptr) {
        EXPECT_EQ(comssl_rand_pseudo_bytes(buf, sizeof buf), nullptr);
    }
    err_free(e);
    EXPECT_EQ(comssl_cleanup(), nullptr);
}

TEST(ComsslInit, UnderAMemoryCheckerTheFipsMarkerIsBypassed)
{
    if (!kptest::in_fresh_process()) return; // FIPS mode stays on for the whole process
    kptest::tempdir dir;
    setenv("BXR_DIR_PATH", fips_marker_folder(dir).c_str(), 1);
    // Set before the first comssl_init. The folder is built as in the test above, where the full
    // initialiser does turn FIPS mode on, so the 0 expected below comes from this variable.
    setenv("PURIFY_IS_RUNNING", "1", 1);
    ASSERT_EQ(comssl_init(), nullptr);
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    comssl_cleanup();
}

} // namespace
