// The gsskrzmv1 message protection against independent references: a
// bitwise POSIX CRC for QOP 1, and the openssl command's HMAC-SHA1 and
// AES-256-CBC for QOP 2; malformed wrapped tokens, and context transfer.
#include "rpc/lib/gssglue.h"
#include "rpc/lib/gsskrzmv1.h"
#include "tests/rpc/lib/opensslcli.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

using kptest::bytes;
using kptest::hex;

namespace
{

// A context as establishment leaves it; freed with gsskrzmv1_delete_sec_context.
gsskrzmv1_ctx *make_ctx(uint32_t qop, const bytes &key, uint64_t keyid)
{
    // calloc leaves the members not set here zero or null. A test that needs a peer name or the
    // mutual flag sets it afterwards.
    auto *c = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
    c->state = GSSKRZMV1_CTX_ESTABLISHED;
    c->qop = gsskrzmv1_qop_row(qop);
    c->keyid = keyid;
    // An empty key leaves the pointer null and the length 0, which is how the QOP 1 tests build
    // their contexts.
    if (!key.empty()) {
        // The context gets a malloc'ed copy, so it does not depend on the caller's vector, which
        // may be a temporary.
        c->key = (unsigned char *)malloc(key.size());
        memcpy(c->key, key.data(), key.size());
        c->keylen = key.size();
    }
    return c;
}

// Deletes the context when the scope ends, also when a failed ASSERT returns early from the test.
// One context belongs in one guard only, since the destructor of a copy would delete it again.
struct ctx_guard {
    gsskrzmv1_ctx *c;
    ~ctx_guard() { gsskrzmv1_delete_sec_context(&c); }
};

// Owns a buffer filled by the library. It starts empty so that a refused call leaves a null value,
// which the malformed token test checks.
struct buf_guard {
    gsskrzmv1_buffer b = {0, nullptr};
    ~buf_guard() { gsskrzmv1_release_buffer(&b); }
    // Copies the bytes out, so the result outlives the buffer. An untouched buffer gives an empty
    // vector, as null plus 0 is a valid range.
    bytes data() const { return bytes((unsigned char *)b.value, (unsigned char *)b.value + b.length); }
};

// Lends a vector's memory as an input buffer without copying. The vector must outlive the view and
// keep its size, and the view must not go to gsskrzmv1_release_buffer because the vector still
// owns the memory.
gsskrzmv1_buffer view(const bytes &b)
{
    return gsskrzmv1_buffer{b.size(), (void *)b.data()};
}

int msgnum(const errinfo *e)
{
    // Success maps to -1, so a check for a message number fails with a readable value instead of
    // reading through null.
    return e == nullptr ? -1 : e->stx.msgnum;
}

bool is_errno(const errinfo *e, int err)
{
    // The code carries a type and a number, and both must match: an RPC error with the same number
    // as an errno does not count.
    return e != nullptr && ERR_CODE_TYPE(e->code) == ERR_TYPE_SYSTEM && ERR_CODE_NUMBER(e->code) == err;
}

// POSIX cksum, bit by bit: the data, then the length's bytes low first, then inverted.
uint32_t ref_cksum(const bytes &data, uint64_t length)
{
    uint32_t crc = 0;
    auto feed = [&](unsigned char c) {
        // Each byte enters at the top of the register, so bits are taken high first and the
        // polynomial is in its unreflected form.
        crc ^= (uint32_t)c << 24;
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    };
    for (unsigned char c : data)
        feed(c);
    // Stops once no set bits remain, so leading zero bytes are not fed: 1000 (0x3e8) feeds e8 then
    // 03, and 0 feeds nothing. Four zero bytes with length 0 therefore leave the register at 0 and
    // return 0xffffffff.
    for (; length != 0; length >>= 8)
        feed((unsigned char)(length & 0xff));
    return ~crc;
}

bytes be32(uint32_t v)
{
    return bytes{(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
                 (unsigned char)v};
}

// The first argument is taken by value, so appending does not change the caller's vector.
bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(GssMsg, Qop1MicIsTheCrcOfMessageAndSequenceFinishedWithTheMessageLength)
{
    ctx_guard g{make_ctx(1, {}, 9)};
    struct {
        bytes msg;
        uint32_t seq;
    } cases[] = {
        {{}, 0}, {{}, 1}, {{'a'}, 0}, {kptest::pattern(1000, 3), 0xffffffffu}, {kptest::pattern(5, 1), 7}};
    for (const auto &c : cases) {
        buf_guard tok;
        gsskrzmv1_buffer m = view(c.msg);
        ASSERT_EQ(gsskrzmv1_get_mic(g.c, c.seq, &m, &tok.b), nullptr);
        // The CRC runs over the message and the four sequence bytes, but the length fed at the end
        // counts the message alone. For the 5-byte case nine bytes go in, followed by 05.
        uint32_t want = ref_cksum(cat(c.msg, be32(c.seq)), c.msg.size());
        EXPECT_EQ(hex(tok.data()), hex(be32(want))) << c.msg.size() << " " << c.seq;
        // Starts at 0 so that the 1 checked below must have been written by the verify call.
        uint32_t qop = 0;
        EXPECT_EQ(gsskrzmv1_verify_mic(g.c, &m, &tok.b, &qop, c.seq), nullptr);
        EXPECT_EQ(qop, 1u);
        // only the sequence number changes: the MIC changes and no longer verifies
        buf_guard other;
        // For the case with sequence 0xffffffff the unsigned addition wraps, and the other MIC is
        // made with sequence 0.
        ASSERT_EQ(gsskrzmv1_get_mic(g.c, c.seq + 1, &m, &other.b), nullptr);
        EXPECT_NE(hex(other.data()), hex(tok.data()));
        EXPECT_EQ(msgnum(gsskrzmv1_verify_mic(g.c, &m, &tok.b, nullptr, c.seq + 1)), 1001);
    }
    // a token of another length fails like a wrong one
    bytes msg = {'x'}, shortok = {1, 2, 3};
    // The token has three bytes where a QOP 1 MIC has four.
    gsskrzmv1_buffer m = view(msg), t = view(shortok);
    errinfo *e = gsskrzmv1_verify_mic(g.c, &m, &t, nullptr, 0);
    EXPECT_EQ(msgnum(e), 1001);
    EXPECT_EQ(e->code, 23007);
}

TEST(GssMsg, Qop2MicIsOpensslHmacSha1OverSequenceAndMessage)
{
    kptest::tempdir dir;
    bytes key = kptest::pattern(128, 5);
    ctx_guard g{make_ctx(2, key, 0x1122334455667788ull)};
    // 64 bytes is one SHA-1 block. The other sizes cover no message, a single byte and many
    // blocks.
    for (size_t n : {0u, 1u, 64u, 3000u}) {
        bytes msg = kptest::pattern(n, (unsigned)n);
        // The four bytes differ from each other, so a wrong byte order would change the MAC: n =
        // 3000 gives a0 b0 cc 88.
        uint32_t seq = 0xa0b0c0d0u + (uint32_t)n;
        buf_guard tok;
        gsskrzmv1_buffer m = view(msg);
        ASSERT_EQ(gsskrzmv1_get_mic(g.c, seq, &m, &tok.b), nullptr);
        // Here the sequence number comes before the message, whereas the QOP 1 checksum takes it
        // after.
        EXPECT_EQ(hex(tok.data()), kptest::openssl_hmac_sha1(dir, key, cat(be32(seq), msg))) << n;
        EXPECT_EQ(gsskrzmv1_verify_mic(g.c, &m, &tok.b, nullptr, seq), nullptr);
        bytes bad = tok.data();
        bad[bad.size() - 1] ^= 1;
        gsskrzmv1_buffer b = view(bad);
        EXPECT_EQ(msgnum(gsskrzmv1_verify_mic(g.c, &m, &b, nullptr, seq)), 1001);
        // Cutting the last byte also removes the flipped bit, so the 19 bytes left are a true
        // prefix of the MAC. A comparison limited to the token's own length would accept them.
        bytes cut(bad.begin(), bad.end() - 1);
        b = view(cut);
        EXPECT_EQ(msgnum(gsskrzmv1_verify_mic(g.c, &m, &b, nullptr, seq)), 1001);
    }
}

TEST(GssMsg, Qop2WrapDecryptsWithOpensslAndUnwrapsToTheInput)
{
    kptest::tempdir dir;
    bytes key = kptest::pattern(128, 11);
    // The two halves differ, so a MAC made with the high word of the key id would not match the
    // reference below.
    uint64_t keyid = 0xdeadbeef00000000ull | 0x01020304u;
    ctx_guard g{make_ctx(2, key, keyid)};
    // The sizes lie on and around the 16-byte AES block, with two larger messages.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 8192u, 10000u}) {
        bytes in = kptest::pattern(n, 2);
        gsskrzmv1_buffer ib = view(in);
        buf_guard w;
        ASSERT_EQ(gsskrzmv1_wrap(g.c, &ib, &w.b), nullptr);
        bytes tok = w.data();
        // Rounds up to whole blocks: 0 stays 0, 1 and 16 give 16, 17 gives 32. An exact multiple
        // gets no extra block.
        size_t filled = (n + 15) / 16 * 16;
        // Length word, initialisation vector, ciphertext, HMAC and the HMAC's length. For n = 17
        // that is 4 + 16 + 32 + 20 + 4 = 76 bytes.
        ASSERT_EQ(tok.size(), 4 + 16 + filled + 20 + 4) << n;
        // The header holds the length before filling, which is what lets unwrap drop the zero
        // bytes at the end.
        EXPECT_EQ(hex(bytes(tok.begin(), tok.begin() + 4)), hex(be32((uint32_t)n)));
        EXPECT_EQ(hex(bytes(tok.end() - 4, tok.end())), hex(be32(20)));
        // the HMAC over parts 1 to 3 with the key id's low word as sequence
        bytes signed_part(tok.begin(), tok.begin() + 20 + filled);
        EXPECT_EQ(hex(bytes(tok.begin() + 20 + filled, tok.end() - 4)),
                  kptest::openssl_hmac_sha1(dir, key, cat(be32(0x01020304u), signed_part)));
        // An empty message has no ciphertext to hand to openssl.
        if (n > 0) {
            bytes cipher(tok.begin() + 20, tok.begin() + 20 + filled);
            bytes iv(tok.begin() + 4, tok.begin() + 20);
            // The fill is zero bytes and not the padding openssl expects, so -nopad is needed to
            // get whole blocks back. AES-256 takes the first 32 bytes of the key, while the HMAC
            // above takes all 128.
            bytes plain =
                kptest::openssl(dir,
                                "enc -d -aes-256-cbc -nopad -K " + hex(bytes(key.begin(), key.begin() + 32)) +
                                    " -iv " + hex(iv) + " -in {in} -out {out}",
                                cipher);
            bytes want = in;
            want.resize(filled, 0);
            EXPECT_EQ(hex(plain), hex(want)) << n;
        }
        buf_guard u;
        gsskrzmv1_buffer tb = view(tok);
        ASSERT_EQ(gsskrzmv1_unwrap(g.c, &tb, &u.b), nullptr) << n;
        EXPECT_EQ(hex(u.data()), hex(in)) << n;
    }
    // two wraps of one message differ (fresh initialisation vectors)
    bytes in = kptest::pattern(40, 9);
    gsskrzmv1_buffer ib = view(in);
    buf_guard a, b;
    ASSERT_EQ(gsskrzmv1_wrap(g.c, &ib, &a.b), nullptr);
    ASSERT_EQ(gsskrzmv1_wrap(g.c, &ib, &b.b), nullptr);
    EXPECT_NE(hex(a.data()), hex(b.data()));
}

// A token whose HMAC is right but whose layout is not: header word, iv, cipher, then signed.
bytes signed_token(const bytes &key, uint64_t keyid, uint32_t plainlen, const bytes &cipher)
{
    // The plain length is written as given, so a caller can make it disagree with the ciphertext
    // while the HMAC still matches.
    bytes body = cat(cat(be32(plainlen), bytes(16, 7)), cipher);
    unsigned char *mac = nullptr;
    unsigned int n = 0;
    // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and this
    // function returns one. The cast keeps the low word of the key id, as wrap does.
    EXPECT_EQ(
        cryptoiface_get_hmac(key.data(), key.size(), (uint32_t)keyid, body.data(), body.size(), &mac, &n),
        nullptr);
    bytes tok = cat(body, bytes(mac, mac + n));
    free(mac);
    return cat(tok, be32(n));
}

TEST(GssMsg, MalformedWrappedTokensAreRefusedBeforeAnythingIsCopied)
{
    bytes key = kptest::pattern(128, 4);
    uint64_t keyid = 77;
    ctx_guard g{make_ctx(2, key, keyid)};
    bytes good;
    {
        bytes in = kptest::pattern(100, 1);
        gsskrzmv1_buffer ib = view(in);
        buf_guard w;
        ASSERT_EQ(gsskrzmv1_wrap(g.c, &ib, &w.b), nullptr);
        good = w.data();
    }
    // The token is 4 + 16 + 112 + 20 + 4 = 156 bytes long. A trailing length of 156 leaves no room
    // for the trailer itself.
    bytes huge_len = good;
    memcpy(&huge_len[huge_len.size() - 4], be32((uint32_t)good.size()).data(), 4);
    bytes flipped = good;
    // Byte 30 lies in the ciphertext, which starts at 20. The layout stays valid, so the refusal
    // comes from the HMAC and has the other message number.
    flipped[30] ^= 0x40;
    // Layout errors give 91656 and a wrong HMAC gives 1001. The hand-signed rows carry a correct
    // HMAC, so only their layout can be the reason: 17 is not a multiple of 16, and 33 plain bytes
    // cannot come from 32. For the length 0xffffffff, adding the trailer's 4 in 32 bits would wrap
    // to 3.
    struct {
        const char *name;
        bytes tok;
        int msg;
    } cases[] = {
        {"empty", {}, 91656},
        {"three bytes", {0, 0, 0}, 91656},
        {"trailing length claims the whole token", huge_len, 91656},
        {"trailing length 0xffffffff", cat(bytes(good.begin(), good.end() - 4), be32(0xffffffffu)), 91656},
        {"a ciphertext byte changed", flipped, 1001},
        {"ciphertext of 17 bytes", signed_token(key, keyid, 17, bytes(17, 1)), 91656},
        {"plain length above the ciphertext", signed_token(key, keyid, 33, bytes(32, 1)), 91656},
        {"no room for the initialisation vector",
         [&] {
             // Two bytes follow the length word where the initialisation vector needs 16.
             bytes body = {0, 0, 0, 0, 1, 2};
             unsigned char *mac = nullptr;
             unsigned int n = 0;
             cryptoiface_get_hmac(key.data(), key.size(), (uint32_t)keyid, body.data(), body.size(), &mac,
                                  &n);
             bytes t = cat(body, bytes(mac, mac + n));
             free(mac);
             return cat(t, be32(n));
         }(),
         91656},
    };
    for (const auto &c : cases) {
        gsskrzmv1_buffer tb = view(c.tok);
        buf_guard u;
        errinfo *e = gsskrzmv1_unwrap(g.c, &tb, &u.b);
        EXPECT_EQ(msgnum(e), c.msg) << c.name;
        if (c.msg == 91656) {
            EXPECT_EQ(e->code, 939504) << c.name;
        }
        EXPECT_EQ(u.b.value, nullptr) << c.name;
    }
    // a well-formed zero-length message signed by hand unwraps to nothing
    bytes keep = signed_token(key, keyid, 0, {});
    // This token has 44 bytes: the vector is present, but no ciphertext follows it.
    gsskrzmv1_buffer ok = view(keep);
    buf_guard u;
    EXPECT_EQ(gsskrzmv1_unwrap(g.c, &ok, &u.b), nullptr);
    EXPECT_EQ(u.b.length, 0u);
}

TEST(GssMsg, RowsCheckTheirContextAndQop1CopiesTheMessage)
{
    bytes in = {'h', 'i'};
    gsskrzmv1_buffer ib = view(in);
    buf_guard out;
    EXPECT_TRUE(is_errno(gsskrzmv1_wrap(nullptr, &ib, &out.b), EINVAL));
    // QOP 3 stands for a number without a usable row.
    ctx_guard none{make_ctx(3, {}, 0)};
    EXPECT_TRUE(is_errno(gsskrzmv1_get_mic(none.c, 0, &ib, &out.b), EINVAL));
    ctx_guard g{make_ctx(1, {}, 0)};
    ASSERT_EQ(gsskrzmv1_wrap(g.c, &ib, &out.b), nullptr);
    EXPECT_EQ(out.data(), in);
    buf_guard back;
    // Copies only the length and pointer. The memory still belongs to out, which releases it.
    gsskrzmv1_buffer wb = out.b;
    ASSERT_EQ(gsskrzmv1_unwrap(g.c, &wb, &back.b), nullptr);
    EXPECT_EQ(back.data(), in);
    // a row's function called with a context of the other row refuses it
    const gsskrzmv1_qop *row2 = gsskrzmv1_qop_row(2);
    buf_guard tok;
    // Goes through the row directly, since the public function would pick the row from the context
    // and never reach this check.
    errinfo *e = row2->get_mic(g.c, 0, &ib, &tok.b);
    ASSERT_TRUE(is_errno(e, EINVAL));
    EXPECT_STREQ(e->text, "Incorrect get_mic function");
    // QOP 2 without a usable key is refused instead of reading past it
    ctx_guard shortkey{make_ctx(2, bytes(8, 1), 0)};
    buf_guard refused;
    EXPECT_TRUE(is_errno(gsskrzmv1_wrap(shortkey.c, &ib, &refused.b), EINVAL));
}

TEST(GssMsg, ExportAndImportCarryAnEstablishedContext)
{
    bytes key = kptest::pattern(128, 8);
    ctx_guard g{make_ctx(2, key, 0x0102030405060708ull)};
    // The flag and the peer name are set so that the import can be seen to carry them. The own
    // name stays null to cover an absent one.
    g.c->mutual = 1;
    g.c->peer_name = (gsskrzmv1_internal_name *)calloc(1, sizeof(gsskrzmv1_internal_name));
    g.c->peer_name->type = GSSKRZMV1_NAME_NONE;
    buf_guard exp;
    // Export leaves the context usable: it is compared and wraps a message below.
    ASSERT_EQ(gsskrzmv1_export_sec_context(&g.c, &exp.b), nullptr);
    gsskrzmv1_ctx *imp = nullptr;
    ASSERT_EQ(gsskrzmv1_import_sec_context(&exp.b, &imp), nullptr);
    ctx_guard ig{imp};
    EXPECT_EQ(imp->state, GSSKRZMV1_CTX_ESTABLISHED);
    EXPECT_EQ(imp->keyid, g.c->keyid);
    EXPECT_EQ(bytes(imp->key, imp->key + imp->keylen), key);
    EXPECT_EQ(imp->qop, gsskrzmv1_qop_row(2));
    EXPECT_EQ(imp->mutual, 1);
    ASSERT_NE(imp->peer_name, nullptr);
    EXPECT_EQ(imp->own_name, nullptr);
    // what one wraps the other unwraps
    bytes in = kptest::pattern(300, 1);
    gsskrzmv1_buffer ib = view(in);
    buf_guard w, u;
    ASSERT_EQ(gsskrzmv1_wrap(g.c, &ib, &w.b), nullptr);
    ASSERT_EQ(gsskrzmv1_unwrap(imp, &w.b, &u.b), nullptr);
    EXPECT_EQ(u.data(), in);
    int t = 0;
    EXPECT_EQ(gsskrzmv1_context_time(imp, &t), nullptr);
    EXPECT_EQ(t, INT_MAX);
    EXPECT_TRUE(is_errno(gsskrzmv1_context_time(nullptr, &t), EINVAL));

    // a context still waiting for a proof cannot be exported
    g.c->state = GSSKRZMV1_CTX_WAIT_PROOF;
    buf_guard none;
    EXPECT_TRUE(is_errno(gsskrzmv1_export_sec_context(&g.c, &none.b), EINVAL));
    // an unknown QOP number and a cut export do not import
    bytes raw = exp.data();
    // The QOP is the first big-endian word of the export, so byte 3 is its low byte and the number
    // turns from 2 into 9.
    raw[3] = 9;
    gsskrzmv1_buffer rb = view(raw);
    gsskrzmv1_ctx *bad = nullptr;
    errinfo *e = gsskrzmv1_import_sec_context(&rb, &bad);
    EXPECT_EQ(ERR_CODE_TYPE(e->code), ERR_TYPE_RPC);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), 11);
    EXPECT_EQ(bad, nullptr);
    bytes whole = exp.data();
    // Twenty bytes cannot hold the 128-byte key, so decoding runs out of data.
    bytes cut(whole.begin(), whole.begin() + 20);
    rb = view(cut);
    EXPECT_NE(gsskrzmv1_import_sec_context(&rb, &bad), nullptr);
    EXPECT_EQ(bad, nullptr);
}

TEST(GssMsg, HmacOfAnEmptyMessageIsThatOfTheSequenceBytes)
{
    kptest::tempdir dir;
    bytes key = kptest::pattern(20, 1);
    unsigned char *mac = nullptr;
    unsigned int n = 0;
    // A null message pointer is valid together with length 0.
    ASSERT_EQ(cryptoiface_get_hmac(key.data(), key.size(), 0x01020304u, nullptr, 0, &mac, &n), nullptr);
    EXPECT_EQ(hex(bytes(mac, mac + n)), kptest::openssl_hmac_sha1(dir, key, be32(0x01020304u)));
    free(mac);
}

TEST(GssMsg, ApplicationTokenIsItsXdrFormOrEmpty)
{
    gsskrzmv1_credential cred;
    memset(&cred, 0, sizeof cred);
    buf_guard b;
    ASSERT_EQ(gsskrzmv1_get_apptoken(&cred, &b.b), nullptr);
    EXPECT_EQ(b.b.length, 0u);
    application_token tok;
    memset(&tok, 0, sizeof tok);
    tok.type = APPLICATION_TOKEN_NUMBER;
    tok.u.number = 0x42;
    // The credential borrows a token on the stack, so it must not be passed to
    // gsskrzmv1_release_cred.
    cred.apptoken = &tok;
    ASSERT_EQ(gsskrzmv1_get_apptoken(&cred, &b.b), nullptr);
    // Two big-endian words: the type, then 0x42.
    EXPECT_EQ(hex(b.data()), "0000000100000042");
}

TEST(GssGlue, ServerCredentialMustBeAcquiredFirst)
{
    gsskrzmv1_credential *c = nullptr;
    EXPECT_TRUE(is_errno(get_gss_server_cred(nullptr, nullptr, &c), EINVAL));
    EXPECT_EQ(c, nullptr);
    gssglue_destroy();
}
