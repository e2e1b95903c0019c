/*
** Per-message protection of the gsskrzmv1 mechanism (the two QOP rows: CRC
** and plain copy, HMAC-SHA1 and AES-256-CBC), its application token and the
** export and import of established contexts.
*/
#include "liblocal/kp_cksum.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/gssglue.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/xdr_be32.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

namespace
{

errinfo *mac_mismatch(void)
{
    return msg_create(1001, 23007, "The data did not pass an integrity check: the MAC did not match");
}

// The rows' own functions call this when the context holds a different row from the one they
// serve. It reports EINVAL and leaves every buffer alone.
errinfo *bad_row(const char *what)
{
    return err_setstr(ERR_TYPE_SYSTEM, EINVAL, what);
}

// Empty input succeeds with a null value and zero length, so nothing is allocated and the caller
// has nothing to release. Otherwise out gets its own malloc copy, independent of in.
errinfo *copy_bytes(const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out)
{
    out->length = 0;
    out->value = nullptr;
    if (in->length == 0) return nullptr;
    out->value = malloc(in->length);
    if (out->value == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    memcpy(out->value, in->value, in->length);
    out->length = in->length;
    return nullptr;
}

/* ---- QOP 1 ---- */

uint32_t crc_mic(uint32_t seq, const gsskrzmv1_buffer *msg)
{
    uint32_t st;
    char seqb[4];
    // The sequence number enters the checksum in big-endian order, so peers of different byte
    // order compute the same value. Because it is mixed in, the same message under another number
    // gives another code.
    store_be32(seqb, seq);
    init_posix_crc(&st);
    update_posix_crc(&st, msg->value, msg->length);
    update_posix_crc(&st, seqb, 4);
    // The length folded in at the end is that of the message alone, without the 4 sequence bytes.
    // Both sides must do the same or their codes differ.
    final_posix_crc(&st, msg->length);
    return st;
}

// These eight are declared ahead because the table below needs their addresses, while their bodies
// compare the context's row with addresses inside that table.
errinfo *qop1_get_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg, gsskrzmv1_buffer *tok);
errinfo *qop1_verify_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg,
                         const gsskrzmv1_buffer *tok);
errinfo *qop1_wrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out);
errinfo *qop1_unwrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out);
errinfo *qop2_get_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg, gsskrzmv1_buffer *tok);
errinfo *qop2_verify_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg,
                         const gsskrzmv1_buffer *tok);
errinfo *qop2_wrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out);
errinfo *qop2_unwrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out);

// The position of a row matters: the qop1 functions test for &qop_rows[0], the qop2 functions for
// &qop_rows[1], and gsskrzmv1_qop_row returns the same addresses. Reordering the rows or copying
// one into a context would make these tests refuse.
const gsskrzmv1_qop qop_rows[2] = {
    {GSSKRZMV1_QOP_CRC, 0, qop1_get_mic, qop1_verify_mic, qop1_wrap, qop1_unwrap},
    {GSSKRZMV1_QOP_HMAC_AES, 128, qop2_get_mic, qop2_verify_mic, qop2_wrap, qop2_unwrap},
};

errinfo *qop1_get_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg, gsskrzmv1_buffer *tok)
{
    if (ctx->qop != &qop_rows[0]) return bad_row("Incorrect get_mic function");
    tok->value = malloc(4);
    if (tok->value == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    store_be32((char *)tok->value, crc_mic(seq, msg));
    tok->length = 4;
    return nullptr;
}

errinfo *qop1_verify_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg,
                         const gsskrzmv1_buffer *tok)
{
    if (ctx->qop != &qop_rows[0]) return bad_row("Incorrect verify_mic function");
    // The length must be exactly 4 before the comparison reads 4 bytes from the token. A token of
    // another size counts as a failed integrity check, not as a bad argument.
    if (tok->length != 4 || tok->value == nullptr) return mac_mismatch();
    char want[4];
    store_be32(want, crc_mic(seq, msg));
    if (CRYPTO_memcmp(want, tok->value, 4) != 0) return mac_mismatch();
    return nullptr;
}

errinfo *qop1_wrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out)
{
    if (ctx->qop != &qop_rows[0]) return bad_row("Incorrect wrap function");
    return copy_bytes(in, out);
}

errinfo *qop1_unwrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out)
{
    if (ctx->qop != &qop_rows[0]) return bad_row("Incorrect unwrap function");
    return copy_bytes(in, out);
}

/* ---- QOP 2 ---- */

errinfo *qop2_key_check(gsskrzmv1_ctx *ctx)
{
    // AES-256 takes the first 32 key bytes; a shorter key cannot be used.
    if (ctx->key == nullptr || ctx->keylen < 32) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    return nullptr;
}

errinfo *qop2_get_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg, gsskrzmv1_buffer *tok)
{
    if (ctx->qop != &qop_rows[1]) return bad_row("Incorrect get_mic function");
    // The HMAC accepts a key of any nonzero length, unlike wrap and unwrap, which go through
    // qop2_key_check and need at least 32 bytes.
    if (ctx->key == nullptr || ctx->keylen == 0) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    unsigned char *mac = nullptr;
    unsigned int n = 0;
    // The MAC arrives in a buffer allocated by the callee. It is handed on through tok without
    // copying, and gsskrzmv1_release_buffer later gives it to free.
    errinfo *e = cryptoiface_get_hmac(ctx->key, ctx->keylen, seq, msg->value, msg->length, &mac, &n);
    if (e != nullptr) return e;
    tok->value = mac;
    tok->length = n;
    return nullptr;
}

// Recomputes the MAC over the same sequence number and message, then compares. The lengths are
// compared first, so CRYPTO_memcmp never reads past the end of a shorter token. The recomputed MAC
// is released whether or not it matches.
errinfo *qop2_verify_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg,
                         const gsskrzmv1_buffer *tok)
{
    if (ctx->qop != &qop_rows[1]) return bad_row("Incorrect verify_mic function");
    gsskrzmv1_buffer want = {0, nullptr};
    errinfo *e = qop2_get_mic(ctx, seq, msg, &want);
    if (e != nullptr) return e;
    bool same = want.length == tok->length && tok->value != nullptr &&
                CRYPTO_memcmp(want.value, tok->value, want.length) == 0;
    gsskrzmv1_release_buffer(&want);
    return same ? nullptr : mac_mismatch();
}

// Builds one message: plain length (4 bytes, big-endian), IV (16), ciphertext, MAC, MAC length
// (4). qop2_unwrap reads the same offsets, so a change of layout has to be made in both.
errinfo *qop2_wrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out)
{
    if (ctx->qop != &qop_rows[1]) return bad_row("Incorrect wrap function");
    errinfo *e = qop2_key_check(ctx);
    if (e != nullptr) return e;
    // The lengths are passed on as int further down. The margin of 64 keeps the value within int
    // after it is rounded up to a whole block.
    if (in->length > (size_t)INT_MAX - 64) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    // Rounds up to whole 16-byte blocks: 20 bytes give 35 / 16 * 16 = 32, 16 stay 16 and 0 stays
    // 0. No extra block is added for a full one, so the stored plain length is what tells the
    // receiver where the data ends.
    size_t filled = (in->length + 15) / 16 * 16;
    size_t total = 4 + 16 + filled + GSSKRZMV1_HMAC_LEN + 4;
    char *buf = (char *)malloc(total);
    if (buf == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    store_be32(buf, (uint32_t)in->length);
    unsigned char iv[16];
    comssl_encrypt_key *k = nullptr;
    int outlen = (int)filled;
    // The chain stops at the first failure and keeps its error in e. The steps after it test e, so
    // the key is released and buf is freed on one common path.
    if ((e = comssl_rand_pseudo_bytes((unsigned char *)buf + 4, 16)) == nullptr &&
        (e = comssl_encrypt_key_new(&k)) == nullptr &&
        (e = comssl_set_encrypt_key(ctx->key, (int)ctx->keylen, 256, k)) == nullptr) {
        // The cipher call works on a copy of the IV, so the 16 bytes in the message stay as they
        // were generated; the receiver needs them to decrypt.
        memcpy(iv, buf + 4, 16);
        if (filled > 0)
            e = comssl_encrypt_data((const unsigned char *)in->value, (int)in->length, iv, 16,
                                    (unsigned char *)buf + 20, &outlen, k);
    }
    comssl_encrypt_key_free(k);
    if (e == nullptr) {
        // The MAC covers the length, the IV and the ciphertext, which lets unwrap reject a changed
        // message before decrypting it. The context's keyid takes the place of the sequence
        // number, and unwrap has to pass the same value.
        gsskrzmv1_buffer body = {20 + filled, buf};
        gsskrzmv1_buffer mac = {0, nullptr};
        e = qop2_get_mic(ctx, (uint32_t)ctx->keyid, &body, &mac);
        if (e == nullptr) {
            memcpy(buf + 20 + filled, mac.value, GSSKRZMV1_HMAC_LEN);
            store_be32(buf + 20 + filled + GSSKRZMV1_HMAC_LEN, (uint32_t)mac.length);
            gsskrzmv1_release_buffer(&mac);
        }
    }
    if (e != nullptr) {
        free(buf);
        return e;
    }
    out->value = buf;
    out->length = total;
    return nullptr;
}

errinfo *malformed(void)
{
    return msg_create(91656, 939504, "The HMAC data did not pass an integrity check.");
}

// Works from the end of the message: the last 4 bytes give the MAC length, which separates the
// signed part from the MAC. With 20 plain bytes and a 20-byte MAC the message is 76 bytes long,
// the signed part 52 and the ciphertext 32.
errinfo *qop2_unwrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out)
{
    if (ctx->qop != &qop_rows[1]) return bad_row("Incorrect unwrap function");
    errinfo *e = qop2_key_check(ctx);
    if (e != nullptr) return e;
    const char *p = (const char *)in->value;
    if (p == nullptr || in->length < 4) return malformed();
    uint32_t maclen = load_be32(p + in->length - 4);
    // The sum is taken in 64 bits because a MAC length of 0xFFFFFFFF plus 4 would wrap to 3 in 32
    // bits and pass. The test also guarantees at least one signed byte.
    if ((uint64_t)maclen + 4 >= in->length) return malformed();
    size_t signed_len = in->length - 4 - maclen;
    gsskrzmv1_buffer body = {signed_len, (void *)p};
    gsskrzmv1_buffer mac = {maclen, (void *)(p + signed_len)};
    if ((e = qop2_verify_mic(ctx, (uint32_t)ctx->keyid, &body, &mac)) != nullptr) return e;
    // The lengths come from the peer: the ciphertext must be whole AES blocks
    // holding at least the plain length, before anything is copied.
    if (signed_len < 20) return malformed();
    size_t clen = signed_len - 20;
    uint32_t plain = load_be32(p);
    // With 32 bytes of ciphertext a plain length of 20 passes, while 40 is refused because it
    // would make out->length exceed the decrypted buffer.
    if (clen % 16 != 0 || plain > clen || clen > (size_t)INT_MAX) return malformed();
    out->value = nullptr;
    out->length = 0;
    if (clen == 0) return nullptr;
    unsigned char *dec = (unsigned char *)malloc(clen);
    if (dec == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    unsigned char iv[16];
    memcpy(iv, p + 4, 16);
    comssl_encrypt_key *k = nullptr;
    int outlen = (int)clen;
    if ((e = comssl_encrypt_key_new(&k)) == nullptr &&
        (e = comssl_set_decrypt_key(ctx->key, (int)ctx->keylen, 256, k)) == nullptr)
        e = comssl_decrypt_data((const unsigned char *)p + 20, (int)clen, iv, 16, dec, &outlen, k);
    comssl_encrypt_key_free(k);
    // A zero plain length can come with whole blocks of ciphertext. The block is freed here and
    // out stays empty, since gsskrzmv1_release_buffer does not free a value whose length is 0; e
    // is then null and the call succeeds.
    if (e != nullptr || plain == 0) {
        free(dec);
        return e;
    }
    out->value = dec;
    // The buffer holds all the decrypted blocks, but the length reported is the sender's plain
    // length, which leaves out the fill of the last block.
    out->length = plain;
    return nullptr;
}

errinfo *check_ctx(gsskrzmv1_ctx *ctx)
{
    if (ctx == nullptr || ctx->qop == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    return nullptr;
}

} // namespace

// Returns the address of a static row, or null for an unknown number. The row is shared by all
// contexts and must not be freed.
const gsskrzmv1_qop *gsskrzmv1_qop_row(uint32_t number)
{
    if (number == GSSKRZMV1_QOP_CRC) return &qop_rows[0];
    if (number == GSSKRZMV1_QOP_HMAC_AES) return &qop_rows[1];
    return nullptr;
}

errinfo *gsskrzmv1_get_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg,
                           gsskrzmv1_buffer *tok)
{
    if (errinfo *e = check_ctx(ctx)) return e;
    tok->length = 0;
    tok->value = nullptr;
    return ctx->qop->get_mic(ctx, seq, msg, tok);
}

// The number of the context's QOP is stored before the check runs, so it is set even when the MAC
// does not match. The result tells whether the message was accepted.
errinfo *gsskrzmv1_verify_mic(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *msg, const gsskrzmv1_buffer *tok,
                              uint32_t *qop, uint32_t seq)
{
    if (errinfo *e = check_ctx(ctx)) return e;
    if (qop != nullptr) *qop = ctx->qop->number;
    return ctx->qop->verify_mic(ctx, seq, msg, tok);
}

errinfo *gsskrzmv1_wrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out)
{
    if (errinfo *e = check_ctx(ctx)) return e;
    out->length = 0;
    out->value = nullptr;
    return ctx->qop->wrap(ctx, in, out);
}

errinfo *gsskrzmv1_unwrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out)
{
    if (errinfo *e = check_ctx(ctx)) return e;
    out->length = 0;
    out->value = nullptr;
    return ctx->qop->unwrap(ctx, in, out);
}

// Clears both fields after freeing, so a second call on the same buffer does nothing.
void gsskrzmv1_release_buffer(gsskrzmv1_buffer *buf)
{
    if (buf == nullptr) return;
    if (buf->value != nullptr && buf->length != 0) {
        free(buf->value);
        buf->value = nullptr;
        buf->length = 0;
    }
}

// Runs the XDR routine twice, once to measure and once to write into a block of exactly that size.
// The object must not change between the two passes. On failure out is left untouched, so callers
// clear it beforehand.
errinfo *gsskrzmv1_encode(xdrproc_t proc, void *obj, gsskrzmv1_buffer *out)
{
    uint64_t size = __krzm_xdr_sizeof(proc, obj);
    if (size == 0 || size > UINT_MAX) return err_set(ERR_TYPE_RPC, 1);
    void *buf = malloc((size_t)size);
    if (buf == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    XDR x;
    __krzm_xdrmem_create(&x, buf, (unsigned int)size, XDR_ENCODE);
    bool_t ok = proc(&x, obj);
    xdr_destroy(&x);
    if (!ok) {
        free(buf);
        return err_set(ERR_TYPE_RPC, 1);
    }
    out->value = buf;
    out->length = (size_t)size;
    return nullptr;
}

// A missing credential or token is no error: the call succeeds with an empty buffer, and callers
// have to look at the length.
errinfo *gsskrzmv1_get_apptoken(const gsskrzmv1_credential *cred, gsskrzmv1_buffer *out)
{
    out->length = 0;
    out->value = nullptr;
    if (cred == nullptr || cred->apptoken == nullptr) return nullptr;
    return gsskrzmv1_encode(xdr_untyped<application_token, xdr_application_token>, cred->apptoken, out);
}

errinfo *gsskrzmv1_export_sec_context(gsskrzmv1_ctx *const *handle, gsskrzmv1_buffer *out)
{
    out->length = 0;
    out->value = nullptr;
    gsskrzmv1_ctx *ctx = handle != nullptr ? *handle : nullptr;
    if (ctx == nullptr || ctx->state != GSSKRZMV1_CTX_ESTABLISHED || ctx->qop == nullptr)
        return err_setstr(ERR_TYPE_SYSTEM, EINVAL, "Invalid input");
    gsskrzmv1_export_context x;
    memset(&x, 0, sizeof x);
    x.qop = ctx->qop->number;
    // The names and the key are borrowed from the context for the encoding, not copied. For that
    // reason x is not passed to the XDR free routine here, and the context remains usable and with
    // its caller.
    x.own_name = ctx->own_name;
    x.peer_name = ctx->peer_name;
    x.keyid = ctx->keyid;
    x.mutual = ctx->mutual;
    x.key.len = (unsigned int)ctx->keylen;
    x.key.val = (char *)ctx->key;
    return gsskrzmv1_encode(xdr_untyped<gsskrzmv1_export_context, xdr_gsskrzmv1_export_context>, &x, out);
}

errinfo *gsskrzmv1_import_sec_context(const gsskrzmv1_buffer *in, gsskrzmv1_ctx **handle)
{
    *handle = nullptr;
    if (in == nullptr || in->value == nullptr || in->length > UINT_MAX) return err_set(ERR_TYPE_RPC, 11);
    gsskrzmv1_export_context x;
    // Zeroing matters for the failure path: when decoding stops halfway, the free routine below
    // finds null in the pointers that were not reached.
    memset(&x, 0, sizeof x);
    XDR xd;
    __krzm_xdrmem_create(&xd, in->value, (unsigned int)in->length, XDR_DECODE);
    bool_t ok = xdr_gsskrzmv1_export_context(&xd, &x);
    xdr_destroy(&xd);
    const gsskrzmv1_qop *row = ok ? gsskrzmv1_qop_row(x.qop) : nullptr;
    gsskrzmv1_ctx *ctx = row != nullptr ? (gsskrzmv1_ctx *)calloc(1, sizeof *ctx) : nullptr;
    if (ctx == nullptr) {
        __krzm_xdr_free(xdr_untyped<gsskrzmv1_export_context, xdr_gsskrzmv1_export_context>, &x);
        // One exit serves three failures: undecodable input and an unknown QOP number give RPC
        // error 11, and a failed allocation gives ENOMEM.
        return ok && row != nullptr ? err_set(ERR_TYPE_SYSTEM, ENOMEM) : err_set(ERR_TYPE_RPC, 11);
    }
    ctx->state = GSSKRZMV1_CTX_ESTABLISHED;
    ctx->qop = row;
    ctx->keyid = x.keyid;
    ctx->mutual = x.mutual != 0;
    ctx->own_name = x.own_name;
    ctx->peer_name = x.peer_name;
    // The decoded names now belong to the context. Clearing them in x keeps the later free of x
    // from releasing strings the context still points to.
    x.own_name = x.peer_name = nullptr;
    if (x.key.len > 0) {
        ctx->key = (unsigned char *)malloc(x.key.len);
        if (ctx->key == nullptr) {
            __krzm_xdr_free(xdr_untyped<gsskrzmv1_export_context, xdr_gsskrzmv1_export_context>, &x);
            // By now the context owns the names, so it is released through its own delete routine,
            // after x has given back the decoded key.
            gsskrzmv1_delete_sec_context(&ctx);
            return err_set(ERR_TYPE_SYSTEM, ENOMEM);
        }
        memcpy(ctx->key, x.key.val, x.key.len);
        ctx->keylen = x.key.len;
    }
    __krzm_xdr_free(xdr_untyped<gsskrzmv1_export_context, xdr_gsskrzmv1_export_context>, &x);
    *handle = ctx;
    return nullptr;
}

// Reports INT_MAX for every non-null context, whatever its state, so no lifetime is tracked here.
errinfo *gsskrzmv1_context_time(const gsskrzmv1_ctx *ctx, int *time)
{
    if (ctx == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *time = INT_MAX;
    return nullptr;
}
