/*
** The OpenSSL wrapper's asymmetric half: key holders and RSA keys, X.509
** certificate and request records, self-signed and CA-signed certificates,
** PEM forms in memory and in files, digests as text and small variants.
*/
#include "liblocal/debug.h"
#include "liblocal/kp_numtext.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/comssl_internal.h"

#include <limits.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// State shared by the whole process: comssl_set_serial_callback writes it and comssl_sign_csr
// reads it, with no lock between them. Set it before threads start signing. While it is null,
// serials come from random bytes.
comssl_serial_fn comssl_serial_callback = nullptr; /* set once, read when signing */

/* Outside PEM texts never prompt on the terminal for a pass phrase: an encrypted key is refused. */
int comssl_no_passphrase(char *, int, int, void *)
{
    return 0;
}

/* The common name in a subject text: what follows "CN=", or the whole text. */
const char *comssl_cn_of(const char *subject)
{
    // The search stops at the first "CN=" and the result runs to the end of the text, so later
    // parts stay in it: "/CN=node1" gives "node1", while "CN=node1/O=x" gives "node1/O=x". The
    // pointer returned lies inside subject and lives only as long as it does.
    const char *at = strstr(subject, "CN=");
    return at != nullptr ? at + 3 : subject;
}

// Maps the wrapper's algorithm number to an OpenSSL digest, and any other number to null, which
// comssl_evp_set_digest turns into an error. The accepted set has to stay the same as in
// comssl_digest_alg_valid and comssl_cert_sig_alg.
const EVP_MD *comssl_md_of(int alg)
{
    switch (alg) {
    case COMSSL_ALG_SHA1:
        return EVP_sha1();
    case COMSSL_ALG_SHA256:
        return EVP_sha256();
    case COMSSL_ALG_SHA512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

/* The signing digest for the holder's key type: DSA always SHA-1, RSA by alg. */
errinfo *comssl_digest_for_key(comssl_evp *key, int alg)
{
    int type = 0;
    errinfo *e = comssl_evp_pkey_type(key, &type);
    if (e != nullptr) return e;
    // The choice is stored in the holder's md field, where comssl_cert_sign picks it up, so this
    // must run before signing and it replaces any digest set earlier. For a DSA key alg is not
    // looked at, so even an unsupported number passes here.
    if (type == EVP_PKEY_DSA) return comssl_evp_set_sha1(key);
    if (type == EVP_PKEY_RSA) return comssl_evp_set_digest(key, alg);
    return msg_create(89612, 132000, "Invalid private key type");
}

/* The contents of a memory BIO as a NUL-terminated heap string. */
errinfo *comssl_bio_to_text(BIO *bio, char **out)
{
    char *data = nullptr;
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, not a copy. The text must
    // therefore be copied before the caller frees the BIO.
    long len = BIO_get_mem_data(bio, &data);
    // An empty BIO returns success and leaves *out untouched, so callers must set *out to null
    // beforehand and test it afterwards, as the three *_to_pem functions do.
    if (len <= 0 || data == nullptr) return nullptr; /* the caller decides what empty means */
    char *text = (char *)malloc((size_t)len + 1);
    if (text == nullptr) return comssl_x_errno();
    memcpy(text, data, (size_t)len);
    text[len] = '\0';
    *out = text;
    return nullptr;
}

// Gives a certificate the fixed validity window from the two constants, whatever the clock says at
// signing time. Self-signed and CA-signed certificates both go through here, so they share the
// same dates.
errinfo *comssl_validity(comssl_cert *cert)
{
    errinfo *e = comssl_cert_set_not_before(cert, (time_t)COMSSL_CERT_NOT_BEFORE);
    if (e == nullptr) e = comssl_cert_set_not_after(cert, (time_t)COMSSL_CERT_NOT_AFTER);
    return e;
}

/*
** A self-signed certificate is the root that CA-signed ones are verified
** against; without basicConstraints CA:TRUE every verifier refuses it as
** their issuer.
*/
errinfo *comssl_mark_ca(comssl_cert *cert)
{
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    if (ext == nullptr) return comssl_openssl_error();
    // X509_add_ext stores a duplicate of the extension, and position -1 appends it. The local one
    // therefore has to be freed on success and on failure alike.
    errinfo *e = X509_add_ext(cert->cert, ext, -1) == 1 ? nullptr : comssl_openssl_error();
    X509_EXTENSION_free(ext);
    return e;
}

/* A name text into buf: the one-line form, cut to size. */
errinfo *comssl_name_text(X509_NAME *name, char *buf, int size)
{
    if (name == nullptr || buf == nullptr || size <= 0) return comssl_x_einval();
    if (X509_NAME_oneline(name, buf, size) == nullptr) return comssl_openssl_error();
    return nullptr;
}

// Prints a certificate time as readable text by way of a memory BIO, because ASN1_TIME_print can
// only write to a BIO. A text longer than the buffer is cut, not refused.
errinfo *comssl_time_text(const ASN1_TIME *t, char *buf, int size)
{
    if (t == nullptr || buf == nullptr || size <= 0) return comssl_x_einval();
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return comssl_openssl_error();
    errinfo *e = nullptr;
    if (ASN1_TIME_print(bio, t) != 1) {
        e = comssl_openssl_error();
    } else {
        // One byte is held back for the terminator. With size 20 at most 19 characters are read
        // and the NUL lands at index 19 at the latest; if nothing is read, the result is an empty
        // string.
        int n = BIO_read(bio, buf, size - 1);
        buf[n > 0 ? n : 0] = '\0';
    }
    BIO_free(bio);
    return e;
}

// Wraps a key in a new holder and takes ownership of pkey in every case: on failure the key is
// freed here. Callers can return the result directly and must not free pkey themselves.
errinfo *comssl_new_holder(EVP_PKEY *pkey, comssl_evp **out)
{
    comssl_evp *key = nullptr;
    errinfo *e = comssl_evp_new(&key);
    if (e != nullptr) {
        EVP_PKEY_free(pkey);
        return e;
    }
    key->pkey = pkey;
    *out = key;
    return nullptr;
}

// Wraps an X509 in a zeroed record and owns it from the call on, so a failed allocation frees it
// here. Zeroing matters: name and store start as null, which comssl_cert_free and
// comssl_store_add_cert rely on.
errinfo *comssl_new_cert_of(X509 *x, comssl_cert **out)
{
    comssl_cert *cert = (comssl_cert *)calloc(1, sizeof(*cert));
    if (cert == nullptr) {
        X509_free(x);
        return comssl_x_errno();
    }
    cert->cert = x;
    *out = cert;
    return nullptr;
}

// The request counterpart of comssl_new_cert_of, with the same ownership rule: x belongs to the
// new record on success and is freed on failure.
errinfo *comssl_new_req_of(X509_REQ *x, comssl_req **out)
{
    comssl_req *req = (comssl_req *)calloc(1, sizeof(*req));
    if (req == nullptr) {
        X509_REQ_free(x);
        return comssl_x_errno();
    }
    req->req = x;
    *out = req;
    return nullptr;
}

/* The salt digested before a salted list: sixteen constant bytes, four at a time. */
void comssl_salt_text(char out[33])
{
    static const unsigned int bytes[16] = {0x5b, 0x0e, 0xc3, 0x71, 0x2a, 0x96, 0x04, 0xd8,
                                           0x3f, 0xb2, 0x67, 0x1c, 0xe9, 0x08, 0x4d, 0xa5};
    // Each round writes eight characters at offset 0, 8, 16 or 24, and its NUL is overwritten by
    // the next round, so the last one ends at out[32]. The format pads with a blank and not a
    // zero: 0x0e becomes " e". Those blanks are part of what is digested, so another format would
    // change every salted digest.
    for (int i = 0; i < 16; i += 4)
        snprintf(out + 2 * i, 9, "%2x%2x%2x%2x", bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]);
}

// Turns an error object into a flag and a text: 0 for no error, 1 for an error. It takes ownership
// of e and frees it, so the caller must not touch e afterwards. The text is cut to size, and a
// null or zero-sized buffer just drops it. On success the buffer is not written.
int comssl_errtext(errinfo *e, char *text, size_t size)
{
    if (e == nullptr) return 0;
    if (text != nullptr && size > 0) snprintf(text, size, "%s", e->text != nullptr ? e->text : "");
    err_free(e);
    return 1;
}

} // namespace

extern "C" {

/* ---- key holders ---- */

errinfo *comssl_evp_pkey_new(comssl_evp *ctx)
{
    if (ctx == nullptr) return comssl_x_einval();
    // The new key is made before the old one is freed, so a failed allocation leaves the holder
    // with the key it had.
    EVP_PKEY *pkey = EVP_PKEY_new();
    if (pkey == nullptr) return comssl_openssl_error();
    EVP_PKEY_free(ctx->pkey);
    ctx->pkey = pkey;
    return nullptr;
}

// Reports the base type, so keys stored under an alias of RSA or DSA compare equal to
// comssl_pkey_type_rsa or comssl_pkey_type_dsa. A holder without a key is refused.
errinfo *comssl_evp_pkey_type(comssl_evp *ctx, int *type)
{
    if (ctx == nullptr || type == nullptr || ctx->pkey == nullptr) return comssl_x_einval();
    *type = EVP_PKEY_get_base_id(ctx->pkey);
    return nullptr;
}

errinfo *comssl_evp_set_sha1(comssl_evp *ctx)
{
    if (ctx == nullptr) return comssl_x_einval();
    ctx->md = EVP_sha1();
    return nullptr;
}

// Picks the digest for later signing with this key. An unsupported number is refused before the
// field is written, so the earlier choice survives the error.
errinfo *comssl_evp_set_digest(comssl_evp *ctx, int alg)
{
    if (ctx == nullptr) return comssl_x_einval();
    const EVP_MD *md = comssl_md_of(alg);
    if (md == nullptr) return msg_create(167239, 132000, "Unsupported hashing algorithm provided.");
    ctx->md = md;
    return nullptr;
}

// Generates an RSA key pair of the given size with public exponent 65537 and puts it into the
// holder in place of the key that was there. The holder is changed only after generation has
// succeeded.
errinfo *comssl_evp_gen_rsa(comssl_evp *ctx, int bits)
{
    if (ctx == nullptr || bits <= 0) return comssl_x_einval();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (pctx == nullptr) return comssl_openssl_error();
    EVP_PKEY *pkey = nullptr;
    BIGNUM *exponent = BN_new();
    // The order in this chain matters: the context must be initialised for key generation before
    // the size and exponent can be set, and both must be set before generating. The first failing
    // step stops the rest.
    if (exponent == nullptr || BN_set_word(exponent, RSA_F4) != 1 || EVP_PKEY_keygen_init(pctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(pctx, bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(pctx, exponent) != 1 || EVP_PKEY_generate(pctx, &pkey) != 1) {
        errinfo *e = comssl_openssl_error();
        BN_free(exponent);
        EVP_PKEY_CTX_free(pctx);
        return e;
    }
    // The set1 call copied the exponent into the context, so the local number can be freed here.
    BN_free(exponent);
    EVP_PKEY_free(ctx->pkey);
    EVP_PKEY_CTX_free(ctx->pkey_ctx);
    ctx->pkey = pkey;
    // The generation context now belongs to the holder together with the key, so it is not freed
    // here. The previous pair was released just above.
    ctx->pkey_ctx = pctx;
    return nullptr;
}

int comssl_pkey_type_rsa(void)
{
    return EVP_PKEY_RSA;
}

int comssl_pkey_type_dsa(void)
{
    return EVP_PKEY_DSA;
}

// Checks that the private and public halves of the key belong together. It uses a short-lived
// context of its own and leaves the holder's stored one alone.
errinfo *comssl_key_pairwise_check(comssl_evp *ctx)
{
    if (ctx == nullptr || ctx->pkey == nullptr) return comssl_x_einval();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ctx->pkey, nullptr);
    if (pctx == nullptr) return comssl_openssl_error();
    errinfo *e = EVP_PKEY_pairwise_check(pctx) == 1 ? nullptr : comssl_openssl_error();
    EVP_PKEY_CTX_free(pctx);
    return e;
}

/* ---- keys and certificates ---- */

errinfo *comssl_make_selfsigned(const char *subject, comssl_evp *key, int alg, comssl_cert **out)
{
    if (subject == nullptr || key == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    comssl_cert *cert = nullptr;
    // From here on each step runs only while e is still null, so the first error skips all the
    // rest and reaches the single cleanup below. New steps have to keep that pattern.
    errinfo *e = comssl_cert_new(&cert);
    if (e == nullptr) e = comssl_cert_name_new(cert);
    if (e == nullptr) e = comssl_name_add_cn(cert, subject);
    // One name record serves as both subject and issuer, which is what makes the certificate
    // self-issued. Each setter stores a copy, so the record can be freed before signing.
    if (e == nullptr) e = comssl_cert_set_subject(cert);
    if (e == nullptr) e = comssl_cert_set_issuer(cert);
    // Version numbers count from zero, so 2 means X.509 version 3. The extension added by
    // comssl_mark_ca requires that version.
    if (e == nullptr) e = comssl_cert_set_version(cert, 2);
    if (e == nullptr) e = comssl_cert_set_pubkey(cert, key);
    if (e == nullptr) e = comssl_validity(cert);
    if (e == nullptr) e = comssl_mark_ca(cert);
    if (cert != nullptr) comssl_cert_name_free(cert);
    if (e == nullptr) e = comssl_digest_for_key(key, alg);
    // Signing comes last because the signature covers the names, key, dates and extension; a
    // change made after it would make the certificate fail to verify. The serial stays at the 0
    // given by comssl_cert_new.
    if (e == nullptr) e = comssl_cert_sign(cert, key);
    if (e != nullptr) {
        comssl_cert_free(cert);
        return e;
    }
    *out = cert;
    return nullptr;
}

errinfo *comssl_make_selfsigned_sha1(const char *subject, comssl_evp *key, comssl_cert **out)
{
    return comssl_make_selfsigned(subject, key, COMSSL_ALG_SHA1, out);
}

// Makes a fresh RSA key and a self-signed certificate for it, and returns both as PEM strings that
// the caller must free. The outputs are either both set or both null: the texts are built in
// locals and handed over only when every step has succeeded.
errinfo *comssl_gen_selfsigned(const char *subject, char **key_pem, char **cert_pem, int bits, int alg)
{
    if (subject == nullptr || key_pem == nullptr || cert_pem == nullptr) return comssl_x_einval();
    *key_pem = nullptr;
    *cert_pem = nullptr;
    errinfo *e = comssl_x_need_init();
    if (e != nullptr) return e;
    comssl_evp *key = nullptr;
    comssl_cert *cert = nullptr;
    char *kp = nullptr, *cp = nullptr;
    e = comssl_evp_new(&key);
    if (e == nullptr) e = comssl_evp_pkey_new(key);
    // This replaces the empty key from the step before with the generated one. It must precede the
    // certificate, which needs the public half.
    if (e == nullptr) e = comssl_evp_gen_rsa(key, bits);
    if (e == nullptr) e = comssl_make_selfsigned(subject, key, alg, &cert);
    if (e == nullptr) e = comssl_key_to_pem(key, &kp);
    if (e == nullptr) e = comssl_cert_to_pem(cert, &cp);
    comssl_cert_free(cert);
    comssl_evp_free(key);
    if (e != nullptr) {
        free(kp);
        free(cp);
        return e;
    }
    *key_pem = kp;
    *cert_pem = cp;
    return nullptr;
}

errinfo *comssl_gen_selfsigned_sha1(const char *subject, char **key_pem, char **cert_pem, int bits)
{
    return comssl_gen_selfsigned(subject, key_pem, cert_pem, bits, COMSSL_ALG_SHA1);
}

// Issues a certificate for a PEM request, signed with the CA's key. Only the request's subject and
// public key are taken over; its attributes and requested extensions are not. Unlike a self-signed
// certificate, the result gets no CA marking. The caller frees *out with comssl_cert_free.
errinfo *comssl_sign_csr(const char *req_pem, comssl_evp *ca_key, comssl_cert *ca_cert, int alg,
                         comssl_cert **out)
{
    if (req_pem == nullptr || ca_key == nullptr || ca_cert == nullptr || out == nullptr ||
        ca_cert->cert == nullptr)
        return comssl_x_einval();
    *out = nullptr;
    // This proves that the CA certificate and key belong together, by checking the certificate's
    // signature with that same key. It therefore works only for a self-signed CA: a CA certificate
    // issued by another key is refused here.
    errinfo *e = comssl_cert_verify(ca_cert, ca_key);
    if (e != nullptr) return e;
    comssl_req *req = nullptr;
    comssl_evp *reqkey = nullptr;
    comssl_cert *cert = nullptr;
    char line[1024];
    e = comssl_pem_to_req(req_pem, &req);
    if (e == nullptr) e = comssl_req_get_pubkey(req, &reqkey);
    /* A request whose signature does not verify does not prove that its sender holds the key. */
    if (e == nullptr && X509_REQ_verify(req->req, reqkey->pkey) != 1) e = comssl_openssl_error();
    if (e == nullptr) e = comssl_cert_new(&cert);
    if (e == nullptr) e = comssl_cert_name_new(cert);
    // The issuer is rebuilt from the CA's one-line subject: a CA named "/CN=root" gives the issuer
    // common name "root". The new issuer must equal the CA's subject for verifiers to link the
    // two, which holds when the CA's name is a single common name, as comssl_make_selfsigned makes
    // it.
    if (e == nullptr) e = comssl_cert_subject_text(ca_cert, line, (int)sizeof(line));
    if (e == nullptr) e = comssl_name_add_cn(cert, line);
    if (e == nullptr) e = comssl_cert_set_issuer(cert);
    // The name record has to be emptied between its two uses. Otherwise the requester's common
    // name would be appended to the issuer's and the subject would carry both.
    if (e == nullptr) e = comssl_cert_name_free(cert);
    if (e == nullptr) e = comssl_cert_name_new(cert);
    if (e == nullptr) e = comssl_req_subject_text(req, line, (int)sizeof(line));
    if (e == nullptr) e = comssl_name_add_cn(cert, line);
    if (e == nullptr) e = comssl_cert_set_subject(cert);
    // The guard is there because comssl_cert_name_free answers a null certificate with an error
    // object, and its result is dropped here. The record is already empty if an error struck
    // between the two uses, which does no harm.
    if (cert != nullptr) comssl_cert_name_free(cert);
    if (e == nullptr) e = comssl_cert_set_version(cert, 2);
    if (e == nullptr) e = comssl_cert_set_pubkey(cert, reqkey);
    if (e == nullptr) {
        uint64_t serial = 0;
        // A registered callback chooses the serial; otherwise eight random bytes are folded into
        // one number, the first byte ending up most significant. The callback sees a certificate
        // that has names, version and public key but no dates or signature yet, and an error it
        // returns stops the signing.
        if (comssl_serial_callback != nullptr) {
            e = comssl_serial_callback(cert, &serial);
        } else {
            unsigned char random[8];
            e = comssl_rand_bytes(random, (int)sizeof(random));
            for (unsigned char b : random)
                serial = serial << 8 | b;
        }
        if (e == nullptr) e = comssl_cert_set_serial(cert, serial);
    }
    if (e == nullptr) e = comssl_validity(cert);
    // The digest follows the type of the CA's key, not the requester's, since the CA's key does
    // the signing. As a side effect the caller's ca_key keeps this digest afterwards.
    if (e == nullptr) e = comssl_digest_for_key(ca_key, alg);
    if (e == nullptr) e = comssl_cert_sign(cert, ca_key);
    comssl_evp_free(reqkey);
    comssl_req_free(req);
    if (e != nullptr) {
        comssl_cert_free(cert);
        return e;
    }
    *out = cert;
    return nullptr;
}

errinfo *comssl_sign_csr_sha1(const char *req_pem, comssl_evp *ca_key, comssl_cert *ca_cert,
                              comssl_cert **out)
{
    return comssl_sign_csr(req_pem, ca_key, ca_cert, COMSSL_ALG_SHA1, out);
}

// Builds and signs a certificate request for the key. The key must already have a digest, because
// comssl_req_sign refuses one without and, unlike comssl_make_selfsigned, nothing here chooses it.
errinfo *comssl_make_csr(const char *subject, comssl_evp *key, long version, comssl_req **out)
{
    if (subject == nullptr || key == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    comssl_req *req = nullptr;
    errinfo *e = comssl_req_new(&req);
    if (e == nullptr) e = comssl_req_set_version(req, version);
    if (e == nullptr) e = comssl_req_set_cn(req, comssl_cn_of(subject));
    if (e == nullptr) e = comssl_req_set_pubkey(req, key);
    // The request is signed with the key it contains. That is what lets comssl_sign_csr check that
    // the sender holds the private half.
    if (e == nullptr) e = comssl_req_sign(req, key);
    if (e != nullptr) {
        comssl_req_free(req);
        return e;
    }
    *out = req;
    return nullptr;
}

// Makes a new RSA key and a request for it, both returned as PEM strings the caller must free. As
// in comssl_gen_selfsigned, the outputs stay null unless everything succeeded.
errinfo *comssl_gen_csr(const char *subject, int alg, char **key_pem, char **req_pem, int bits, long version)
{
    if (subject == nullptr || key_pem == nullptr || req_pem == nullptr) return comssl_x_einval();
    *key_pem = nullptr;
    *req_pem = nullptr;
    errinfo *e = comssl_x_need_init();
    if (e != nullptr) return e;
    comssl_evp *key = nullptr;
    comssl_req *req = nullptr;
    char *kp = nullptr, *rp = nullptr;
    e = comssl_evp_new(&key);
    if (e == nullptr) e = comssl_evp_pkey_new(key);
    if (e == nullptr) e = comssl_evp_gen_rsa(key, bits);
    // The digest has to be set before comssl_make_csr signs. An unsupported alg is noticed only
    // here, after the key has been generated.
    if (e == nullptr) e = comssl_evp_set_digest(key, alg);
    if (e == nullptr) e = comssl_make_csr(subject, key, version, &req);
    if (e == nullptr) e = comssl_key_to_pem(key, &kp);
    if (e == nullptr) e = comssl_req_to_pem(req, &rp);
    comssl_req_free(req);
    comssl_evp_free(key);
    if (e != nullptr) {
        free(kp);
        free(rp);
        return e;
    }
    *key_pem = kp;
    *req_pem = rp;
    return nullptr;
}

errinfo *comssl_gen_csr_sha1(const char *subject, char **key_pem, char **req_pem, int bits)
{
    /* Version 1 of a request is the value 0, the only one defined. */
    return comssl_gen_csr(subject, COMSSL_ALG_SHA1, key_pem, req_pem, bits, X509_REQ_VERSION_1);
}

// Reads the first certificate in a PEM file and returns it encoded anew. The result holds that one
// certificate only: text around it and further certificates in the file are left out. The caller
// frees *pem.
errinfo *comssl_read_cert_file(const char *path, char **pem)
{
    if (path == nullptr || pem == nullptr) return comssl_x_einval();
    *pem = nullptr;
    errinfo *e = comssl_x_need_init();
    if (e != nullptr) return e;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) return comssl_x_errno();
    comssl_cert *cert = nullptr;
    e = comssl_pem_read_cert_fp(fp, &cert);
    fclose(fp);
    // On a read error cert is still null and the encoding is skipped; comssl_cert_free accepts
    // null, so one cleanup path serves both cases.
    if (e == nullptr) e = comssl_cert_to_pem(cert, pem);
    comssl_cert_free(cert);
    return e;
}

// Reads a private key from a PEM file and, if cert_pem is given, also makes a new self-signed
// certificate for it. The subject is required only in that case, and alg is used only then. Both
// results are heap strings for the caller to free.
errinfo *comssl_read_key_file(const char *path, const char *subject, char **key_pem, int alg, char **cert_pem)
{
    if (path == nullptr || key_pem == nullptr || (cert_pem != nullptr && subject == nullptr))
        return comssl_x_einval();
    *key_pem = nullptr;
    if (cert_pem != nullptr) *cert_pem = nullptr;
    errinfo *e = comssl_x_need_init();
    if (e != nullptr) return e;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) return comssl_x_errno();
    comssl_evp *key = nullptr;
    comssl_cert *cert = nullptr;
    char *kp = nullptr, *cp = nullptr;
    e = comssl_pem_read_key_fp(fp, &key);
    fclose(fp);
    if (e == nullptr) e = comssl_key_to_pem(key, &kp);
    if (e == nullptr && cert_pem != nullptr) {
        e = comssl_make_selfsigned(subject, key, alg, &cert);
        if (e == nullptr) e = comssl_cert_to_pem(cert, &cp);
    }
    comssl_cert_free(cert);
    comssl_evp_free(key);
    if (e != nullptr) {
        free(kp);
        free(cp);
        return e;
    }
    *key_pem = kp;
    if (cert_pem != nullptr) *cert_pem = cp;
    return nullptr;
}

errinfo *comssl_read_key_file_sha1(const char *path, const char *subject, char **key_pem, char **cert_pem)
{
    return comssl_read_key_file(path, subject, key_pem, COMSSL_ALG_SHA1, cert_pem);
}

// Checks the key's two halves against each other and then the certificate's signature against the
// key. It passes only for a self-signed certificate: one issued by a CA carries the CA's signature
// and fails with its own key.
errinfo *comssl_check_key_cert(const char *cert_pem, const char *key_pem)
{
    if (cert_pem == nullptr || key_pem == nullptr) return comssl_x_einval();
    comssl_cert *cert = nullptr;
    comssl_evp *key = nullptr;
    errinfo *e = comssl_pem_to_cert(cert_pem, &cert);
    if (e == nullptr) e = comssl_pem_to_key(key_pem, &key);
    if (e == nullptr) e = comssl_key_pairwise_check(key);
    if (e == nullptr) e = comssl_cert_verify(cert, key);
    comssl_cert_free(cert);
    comssl_evp_free(key);
    return e;
}

// Reports the size of the public key in a PEM certificate, for example 2048. A decoding error is
// wrapped once and a size error twice, so the message names the failing step as well as the
// overall request.
errinfo *comssl_cert_key_bits(const char *cert_pem, int *bits)
{
    if (cert_pem == nullptr || bits == nullptr) return comssl_x_einval();
    comssl_cert *cert = nullptr;
    errinfo *e = comssl_pem_to_cert(cert_pem, &cert);
    if (e != nullptr) return comssl_x_wrap(e, 101052, "Unable to PEM decode SSL certificate: %s");
    e = comssl_cert_key_bits_of(cert, bits);
    comssl_cert_free(cert);
    if (e != nullptr) {
        e = comssl_x_wrap(e, 113337, "Unable to retrieve number of bits from SSL certificate: %s");
        return comssl_x_wrap(e, 113338, "Unable to get key strength from certificate: %s");
    }
    return nullptr;
}

// Installs the source of serial numbers for every later comssl_sign_csr in the process; null
// returns to random serials. Self-signed certificates do not use it.
void comssl_set_serial_callback(comssl_serial_fn fn)
{
    comssl_serial_callback = fn;
}

/* ---- PEM ---- */

errinfo *comssl_pem_write_key_bio(BIO *bio, comssl_evp *key)
{
    if (bio == nullptr || key == nullptr || key->pkey == nullptr) return comssl_x_einval();
    // No cipher is given, so the private key is written unencrypted in PKCS#8 form. The readers
    // below, which have no pass phrase to offer, depend on that to read it back. Whoever receives
    // the text has to protect it.
    if (PEM_write_bio_PKCS8PrivateKey(bio, key->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_pem_write_cert_bio(BIO *bio, comssl_cert *cert)
{
    if (bio == nullptr || cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    if (PEM_write_bio_X509(bio, cert->cert) != 1) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_pem_write_req_bio(BIO *bio, comssl_req *req)
{
    if (bio == nullptr || req == nullptr || req->req == nullptr) return comssl_x_einval();
    if (PEM_write_bio_X509_REQ(bio, req->req) != 1) return comssl_openssl_error();
    return nullptr;
}

// Reads the next PEM certificate from the BIO into a new record. The BIO stays with the caller and
// its position moves on, so repeated calls can walk through several certificates.
errinfo *comssl_pem_read_cert_bio(BIO *bio, comssl_cert **out)
{
    if (bio == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    X509 *x = PEM_read_bio_X509(bio, nullptr, comssl_no_passphrase, nullptr);
    if (x == nullptr) return comssl_openssl_error();
    return comssl_new_cert_of(x, out);
}

errinfo *comssl_pem_read_req_bio(BIO *bio, comssl_req **out)
{
    if (bio == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    X509_REQ *x = PEM_read_bio_X509_REQ(bio, nullptr, comssl_no_passphrase, nullptr);
    if (x == nullptr) return comssl_openssl_error();
    return comssl_new_req_of(x, out);
}

// Reads a private key from an open file into a new holder. The file is left open for the caller to
// close, and *out is null after any error.
errinfo *comssl_pem_read_key_fp(FILE *fp, comssl_evp **out)
{
    if (fp == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    EVP_PKEY *pkey = PEM_read_PrivateKey(fp, nullptr, comssl_no_passphrase, nullptr);
    if (pkey == nullptr) return comssl_openssl_error();
    return comssl_new_holder(pkey, out);
}

errinfo *comssl_pem_read_cert_fp(FILE *fp, comssl_cert **out)
{
    if (fp == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    X509 *x = PEM_read_X509(fp, nullptr, comssl_no_passphrase, nullptr);
    if (x == nullptr) return comssl_openssl_error();
    return comssl_new_cert_of(x, out);
}

errinfo *comssl_pem_read_req_fp(FILE *fp, comssl_req **out)
{
    if (fp == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    X509_REQ *x = PEM_read_X509_REQ(fp, nullptr, comssl_no_passphrase, nullptr);
    if (x == nullptr) return comssl_openssl_error();
    return comssl_new_req_of(x, out);
}

errinfo *comssl_pem_read_key_bio(BIO *bio, comssl_evp **out)
{
    if (bio == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, comssl_no_passphrase, nullptr);
    if (pkey == nullptr) return comssl_openssl_error();
    return comssl_new_holder(pkey, out);
}

// Writes the same unencrypted PKCS#8 form as comssl_pem_write_key_bio, but straight to an open
// file, which the caller closes.
errinfo *comssl_pem_write_key_fp(FILE *fp, comssl_evp *key)
{
    if (fp == nullptr || key == nullptr || key->pkey == nullptr) return comssl_x_einval();
    if (PEM_write_PKCS8PrivateKey(fp, key->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return comssl_openssl_error();
    return nullptr;
}

// Encodes the private key into a heap string that the caller frees. It writes to a memory BIO
// first and copies the text out before that BIO goes away.
errinfo *comssl_key_to_pem(comssl_evp *key, char **pem)
{
    if (key == nullptr || pem == nullptr) return comssl_x_einval();
    *pem = nullptr;
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return comssl_openssl_error();
    errinfo *e = comssl_pem_write_key_bio(bio, key);
    if (e == nullptr) e = comssl_bio_to_text(bio, pem);
    // comssl_bio_to_text reports an empty BIO as success, so the null pointer is turned into an
    // error here. Without this a caller could see success and no text.
    if (e == nullptr && *pem == nullptr)
        e = msg_create(79323, 132009, "Unable to access basic I/O data for encoded private key");
    BIO_free(bio);
    return e;
}

errinfo *comssl_cert_to_pem(comssl_cert *cert, char **pem)
{
    if (cert == nullptr || pem == nullptr) return comssl_x_einval();
    *pem = nullptr;
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return comssl_openssl_error();
    errinfo *e = comssl_pem_write_cert_bio(bio, cert);
    if (e == nullptr) e = comssl_bio_to_text(bio, pem);
    if (e == nullptr && *pem == nullptr) e = comssl_openssl_error();
    BIO_free(bio);
    return e;
}

errinfo *comssl_req_to_pem(comssl_req *req, char **pem)
{
    if (req == nullptr || pem == nullptr) return comssl_x_einval();
    *pem = nullptr;
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return comssl_openssl_error();
    errinfo *e = comssl_pem_write_req_bio(bio, req);
    if (e == nullptr) e = comssl_bio_to_text(bio, pem);
    if (e == nullptr && *pem == nullptr) e = comssl_openssl_error();
    BIO_free(bio);
    return e;
}

// Decodes the first certificate in a PEM string into a new record, which the caller releases with
// comssl_cert_free.
errinfo *comssl_pem_to_cert(const char *pem, comssl_cert **out)
{
    if (pem == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    // Length -1 makes OpenSSL measure the string itself, so pem must be NUL-terminated. The BIO
    // reads directly from the caller's memory without copying, so pem must stay valid until the
    // BIO is freed.
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr) return comssl_openssl_error();
    errinfo *e = comssl_pem_read_cert_bio(bio, out);
    BIO_free(bio);
    return e;
}

errinfo *comssl_pem_to_key(const char *pem, comssl_evp **out)
{
    if (pem == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr) return comssl_openssl_error();
    errinfo *e = comssl_pem_read_key_bio(bio, out);
    BIO_free(bio);
    return e;
}

errinfo *comssl_pem_to_req(const char *pem, comssl_req **out)
{
    if (pem == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr) return comssl_openssl_error();
    errinfo *e = comssl_pem_read_req_bio(bio, out);
    BIO_free(bio);
    return e;
}

/* ---- certificate records ---- */

errinfo *comssl_cert_new(comssl_cert **out)
{
    if (out == nullptr) return comssl_x_einval();
    *out = nullptr;
    X509 *x = X509_new();
    if (x == nullptr) return comssl_openssl_error();
    // A serial of 0 is set at the start, so certificates that never get another one, such as the
    // self-signed ones, still have a defined value. comssl_sign_csr replaces it.
    if (ASN1_INTEGER_set(X509_get_serialNumber(x), 0) != 1) {
        X509_free(x);
        return comssl_openssl_error();
    }
    return comssl_new_cert_of(x, out);
}

// Frees the record with its certificate and name parts. Null is accepted and the result is null in
// every case, so error paths can call it unconditionally and ignore the result.
errinfo *comssl_cert_free(comssl_cert *cert)
{
    if (cert == nullptr) return nullptr;
    X509_free(cert->cert);
    X509_NAME_free(cert->name);
    free(cert);
    return nullptr;
}

// Starts an empty name in the record, dropping any earlier one. The name is only a workspace:
// entries are added to it, then comssl_cert_set_subject or comssl_cert_set_issuer copies it into
// the certificate.
errinfo *comssl_cert_name_new(comssl_cert *cert)
{
    if (cert == nullptr) return comssl_x_einval();
    X509_NAME *name = X509_NAME_new();
    if (name == nullptr) return comssl_openssl_error();
    X509_NAME_free(cert->name);
    cert->name = name;
    return nullptr;
}

// Drops the workspace name and sets the field to null, so that a second call or comssl_cert_free
// cannot free it twice. Names already set in the certificate are copies and stay.
errinfo *comssl_cert_name_free(comssl_cert *cert)
{
    if (cert == nullptr) return comssl_x_einval();
    X509_NAME_free(cert->name);
    cert->name = nullptr;
    return nullptr;
}

errinfo *comssl_cert_set_from(comssl_cert *cert, X509 *src)
{
    if (cert == nullptr || src == nullptr) return comssl_x_einval();
    // The copy is made before the old certificate is released, so src may even be the record's own
    // certificate, and a failure changes nothing. The caller keeps ownership of src.
    X509 *copy = X509_dup(src);
    if (copy == nullptr) return comssl_openssl_error();
    X509_free(cert->cert);
    cert->cert = copy;
    return nullptr;
}

// Appends one field to the workspace name, which must exist already. The text is NUL-terminated,
// and OpenSSL applies its own length limit for the field type, 64 characters for a common name, so
// a longer text is an error and not cut.
errinfo *comssl_name_add_entry(comssl_cert *cert, int nid, const char *text)
{
    if (cert == nullptr || text == nullptr || cert->name == nullptr) return comssl_x_einval();
    X509_NAME_ENTRY *entry =
        X509_NAME_ENTRY_create_by_NID(nullptr, nid, MBSTRING_ASC, (const unsigned char *)text, -1);
    if (entry == nullptr) return comssl_openssl_error();
    // Position -1 appends the entry and set 0 makes it a component of its own. The name keeps a
    // duplicate, so the entry is freed whatever the outcome.
    errinfo *e = X509_NAME_add_entry(cert->name, entry, -1, 0) == 1 ? nullptr : comssl_openssl_error();
    X509_NAME_ENTRY_free(entry);
    return e;
}

errinfo *comssl_name_add_cn(comssl_cert *cert, const char *subject)
{
    if (cert == nullptr || subject == nullptr) return comssl_x_einval();
    // Accepts both "CN=node1" and plain "node1", giving "node1" for each. A bare "CN=" leaves
    // nothing and is refused below.
    const char *cn = comssl_cn_of(subject);
    /* A certificate without a name to match is no use to anyone. */
    if (*cn == '\0') return comssl_x_einval();
    return comssl_name_add_entry(cert, NID_commonName, cn);
}

errinfo *comssl_cert_set_subject(comssl_cert *cert)
{
    if (cert == nullptr || cert->cert == nullptr || cert->name == nullptr) return comssl_x_einval();
    if (X509_set_subject_name(cert->cert, cert->name) != 1) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_cert_set_issuer(comssl_cert *cert)
{
    if (cert == nullptr || cert->cert == nullptr || cert->name == nullptr) return comssl_x_einval();
    if (X509_set_issuer_name(cert->cert, cert->name) != 1) return comssl_openssl_error();
    return nullptr;
}

// Gives the subject in OpenSSL's one-line form, such as "/CN=node1", cut to fit the buffer.
// comssl_sign_csr feeds this text back through comssl_name_add_cn.
errinfo *comssl_cert_subject_text(comssl_cert *cert, char *buf, int size)
{
    if (cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    return comssl_name_text(X509_get_subject_name(cert->cert), buf, size);
}

errinfo *comssl_cert_issuer_text(comssl_cert *cert, char *buf, int size)
{
    if (cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    return comssl_name_text(X509_get_issuer_name(cert->cert), buf, size);
}

// Digests the whole encoded certificate, signature included, which is the usual fingerprint. The
// function cannot check the room in out, so the caller must provide enough for the named digest:
// 20 bytes for SHA-1, 64 for SHA-512.
errinfo *comssl_cert_digest(comssl_cert *cert, const char *mdname, unsigned char *out, unsigned int *len)
{
    if (cert == nullptr || cert->cert == nullptr || mdname == nullptr || out == nullptr || len == nullptr)
        return comssl_x_einval();
    const EVP_MD *md = EVP_get_digestbyname(mdname);
    if (md == nullptr || X509_digest(cert->cert, md, out, len) != 1) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_cert_set_version(comssl_cert *cert, long version)
{
    if (cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    if (X509_set_version(cert->cert, version) != 1) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_cert_set_serial(comssl_cert *cert, uint64_t serial)
{
    if (cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    // X509_get_serialNumber returns the certificate's own integer, so this changes it in place.
    // The unsigned 64-bit setter keeps a serial with its top bit set positive.
    if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert->cert), serial) != 1)
        return comssl_openssl_error();
    return nullptr;
}

// Signs the certificate with the key and the digest stored in its holder. The digest must have
// been chosen first, by comssl_digest_for_key or one of the digest setters; a holder without one
// is refused.
errinfo *comssl_cert_sign(comssl_cert *cert, comssl_evp *key)
{
    if (cert == nullptr || cert->cert == nullptr || key == nullptr || key->pkey == nullptr ||
        key->md == nullptr)
        return comssl_x_einval();
    // X509_sign returns the length of the signature, not 1, so success is any value above zero.
    if (X509_sign(cert->cert, key->pkey, key->md) <= 0) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_cert_set_not_after(comssl_cert *cert, time_t when)
{
    if (cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    // UTCTime has a two-digit year and covers 1950 to 2049 only. A time outside that range yields
    // null here and comes back as an error.
    ASN1_TIME *t = ASN1_UTCTIME_set(nullptr, when);
    if (t == nullptr) return comssl_openssl_error();
    // The set1 call copies the time into the certificate, so the local value is freed on both
    // paths.
    errinfo *e = X509_set1_notAfter(cert->cert, t) == 1 ? nullptr : comssl_openssl_error();
    ASN1_TIME_free(t);
    return e;
}

errinfo *comssl_cert_set_not_before(comssl_cert *cert, time_t when)
{
    if (cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    ASN1_TIME *t = ASN1_UTCTIME_set(nullptr, when);
    if (t == nullptr) return comssl_openssl_error();
    errinfo *e = X509_set1_notBefore(cert->cert, t) == 1 ? nullptr : comssl_openssl_error();
    ASN1_TIME_free(t);
    return e;
}

errinfo *comssl_cert_not_after_text(comssl_cert *cert, char *buf, int size)
{
    if (cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    return comssl_time_text(X509_get0_notAfter(cert->cert), buf, size);
}

errinfo *comssl_cert_not_before_text(comssl_cert *cert, char *buf, int size)
{
    if (cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    return comssl_time_text(X509_get0_notBefore(cert->cert), buf, size);
}

// Stores the public half of the key in the certificate. The private half stays in the holder and
// does not enter the certificate.
errinfo *comssl_cert_set_pubkey(comssl_cert *cert, comssl_evp *key)
{
    if (cert == nullptr || cert->cert == nullptr || key == nullptr || key->pkey == nullptr)
        return comssl_x_einval();
    if (X509_set_pubkey(cert->cert, key->pkey) != 1) return comssl_openssl_error();
    return nullptr;
}

// Adds the record's certificate to the X509 store in that same record. Records created in the
// functions above start with no store, so one must have been attached first.
errinfo *comssl_store_add_cert(comssl_cert *cert)
{
    if (cert == nullptr || cert->cert == nullptr || cert->store == nullptr) return comssl_x_einval();
    if (X509_STORE_add_cert(cert->store, cert->cert) != 1) return comssl_openssl_error();
    return nullptr;
}

// Checks the signature alone, against the public half of the given key. Dates, names and the chain
// of issuers are not looked at, so success means only that this key signed the certificate.
errinfo *comssl_cert_verify(comssl_cert *cert, comssl_evp *key)
{
    if (cert == nullptr || cert->cert == nullptr || key == nullptr || key->pkey == nullptr)
        return comssl_x_einval();
    if (X509_verify(cert->cert, key->pkey) != 1) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_txt2nid(const char *text, int *nid)
{
    if (text == nullptr || nid == nullptr) return comssl_x_einval();
    int n = OBJ_txt2nid(text);
    if (n == NID_undef) return comssl_openssl_error();
    *nid = n;
    return nullptr;
}

errinfo *comssl_cert_key_bits_of(comssl_cert *cert, int *bits)
{
    if (cert == nullptr || cert->cert == nullptr || bits == nullptr) return comssl_x_einval();
    // X509_get_pubkey returns a reference that the caller owns, so it is released as soon as the
    // size has been read.
    EVP_PKEY *pkey = X509_get_pubkey(cert->cert);
    if (pkey == nullptr) return comssl_openssl_error();
    int n = EVP_PKEY_get_bits(pkey);
    EVP_PKEY_free(pkey);
    if (n <= 0) return comssl_openssl_error();
    *bits = n;
    return nullptr;
}

// Translates the certificate's signature algorithm back to the wrapper's number. Only RSA with
// SHA-1, SHA-256 or SHA-512 is known; a DSA signature, for one, ends in the error.
errinfo *comssl_cert_sig_alg(comssl_cert *cert, int *alg)
{
    if (cert == nullptr || cert->cert == nullptr || alg == nullptr) return comssl_x_einval();
    switch (X509_get_signature_nid(cert->cert)) {
    case NID_sha1WithRSAEncryption:
        *alg = COMSSL_ALG_SHA1;
        return nullptr;
    case NID_sha256WithRSAEncryption:
        *alg = COMSSL_ALG_SHA256;
        return nullptr;
    case NID_sha512WithRSAEncryption:
        *alg = COMSSL_ALG_SHA512;
        return nullptr;
    default:
        return msg_create(167366, 132000, "Unsupported signing algorithm used in the certificate.");
    }
}

errinfo *comssl_store_ctx_error(X509_STORE_CTX *store_ctx, int *error)
{
    if (store_ctx == nullptr || error == nullptr) return comssl_x_einval();
    *error = X509_STORE_CTX_get_error(store_ctx);
    return nullptr;
}

// Collects the printable facts of a certificate into one zeroed heap record. It is all or nothing:
// any failing part frees the record and leaves *out null, so a certificate whose signature
// algorithm comssl_cert_sig_alg does not know yields no information at all.
errinfo *comssl_cert_info(comssl_cert *cert, comssl_certinfo **out)
{
    if (cert == nullptr || cert->cert == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    comssl_certinfo *info = (comssl_certinfo *)calloc(1, sizeof(*info));
    if (info == nullptr) return comssl_x_errno();
    unsigned int fplen = 0;
    int alg = 0;
    errinfo *e = comssl_cert_subject_text(cert, info->subject, (int)sizeof(info->subject));
    if (e == nullptr) e = comssl_cert_issuer_text(cert, info->issuer, (int)sizeof(info->issuer));
    // The fingerprint is SHA-1 whatever algorithm signed the certificate, so it must not be read
    // together with sig_alg.
    if (e == nullptr) e = comssl_cert_digest(cert, "SHA1", info->fingerprint, &fplen);
    if (e == nullptr) e = comssl_cert_not_before_text(cert, info->not_before, (int)sizeof(info->not_before));
    if (e == nullptr) e = comssl_cert_not_after_text(cert, info->not_after, (int)sizeof(info->not_after));
    if (e == nullptr) e = comssl_cert_sig_alg(cert, &alg);
    if (e != nullptr) {
        free(info);
        return e;
    }
    info->fingerprint_len = (int32_t)fplen;
    info->sig_alg = alg;
    *out = info;
    return nullptr;
}

/* ---- request records ---- */

errinfo *comssl_req_new(comssl_req **out)
{
    if (out == nullptr) return comssl_x_einval();
    *out = nullptr;
    X509_REQ *x = X509_REQ_new();
    if (x == nullptr) return comssl_openssl_error();
    return comssl_new_req_of(x, out);
}

// Frees the record and the request in it. Like comssl_cert_free it accepts null and has no error
// to report.
errinfo *comssl_req_free(comssl_req *req)
{
    if (req == nullptr) return nullptr;
    X509_REQ_free(req->req);
    free(req);
    return nullptr;
}

// Signs the request with its own key and the digest in the holder, which must be set beforehand.
// As with certificates, the return value is a signature length, hence the test for above zero.
errinfo *comssl_req_sign(comssl_req *req, comssl_evp *key)
{
    if (req == nullptr || req->req == nullptr || key == nullptr || key->pkey == nullptr || key->md == nullptr)
        return comssl_x_einval();
    if (X509_REQ_sign(req->req, key->pkey, key->md) <= 0) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_req_subject_text(comssl_req *req, char *buf, int size)
{
    if (req == nullptr || req->req == nullptr) return comssl_x_einval();
    return comssl_name_text(X509_REQ_get_subject_name(req->req), buf, size);
}

// Extracts the requester's public key into a new holder that the caller must free. It has no
// private half, so it can verify the request and go into a certificate, but cannot sign.
errinfo *comssl_req_get_pubkey(comssl_req *req, comssl_evp **out)
{
    if (req == nullptr || req->req == nullptr || out == nullptr) return comssl_x_einval();
    *out = nullptr;
    EVP_PKEY *pkey = X509_REQ_get_pubkey(req->req);
    if (pkey == nullptr) return comssl_openssl_error();
    return comssl_new_holder(pkey, out);
}

errinfo *comssl_req_set_cn(comssl_req *req, const char *text)
{
    if (req == nullptr || req->req == nullptr || text == nullptr) return comssl_x_einval();
    if (*text == '\0') return comssl_x_einval();
    int nid = 0;
    errinfo *e = comssl_txt2nid("commonName", &nid);
    if (e != nullptr) return e;
    // This is the request's own name, not a copy, so the entry lands in the request directly and
    // no workspace name is needed as for certificates. A second call would append a second common
    // name and not replace the first.
    X509_NAME *name = X509_REQ_get_subject_name(req->req);
    if (name == nullptr ||
        X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, (const unsigned char *)text, -1, -1, 0) != 1)
        return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_req_set_pubkey(comssl_req *req, comssl_evp *key)
{
    if (req == nullptr || req->req == nullptr || key == nullptr || key->pkey == nullptr)
        return comssl_x_einval();
    if (X509_REQ_set_pubkey(req->req, key->pkey) != 1) return comssl_openssl_error();
    return nullptr;
}

// The value counts from zero, as for certificates: version 1 is passed as 0. It must be set before
// signing, since the signature covers it.
errinfo *comssl_req_set_version(comssl_req *req, long version)
{
    if (req == nullptr || req->req == nullptr) return comssl_x_einval();
    if (X509_REQ_set_version(req->req, version) != 1) return comssl_openssl_error();
    return nullptr;
}

/* ---- digests as text ---- */

errinfo *comssl_digest(const void *data, size_t len, const char *name, unsigned char *out,
                       unsigned int *outlen)
{
    // Null data is allowed when len is 0; the loop below then does not run and the result is the
    // digest of empty input. On entry *outlen is the room in out, on success the length written:
    // with 64 on entry, SHA-256 leaves 32.
    if ((data == nullptr && len > 0) || name == nullptr || out == nullptr || outlen == nullptr)
        return comssl_x_einval();
    const EVP_MD *md = EVP_get_digestbyname(name);
    if (md == nullptr) return comssl_openssl_error();
    /* The caller's room must hold the whole digest: a cut one would compare wrongly. */
    if ((unsigned int)EVP_MD_get_size(md) > *outlen) return comssl_x_einval();
    comssl_digest_evp *ctx = nullptr;
    errinfo *e = comssl_digest_evp_new(&ctx);
    if (e == nullptr) e = comssl_digest_evp_init(ctx, name);
    const unsigned char *p = (const unsigned char *)data;
    while (e == nullptr && len > 0) {
        // The update call takes a 32-bit length, so larger input is fed in pieces. A len of
        // 5368709120 is handled as 4294967295 and then 1073741825 bytes, with the same digest as
        // in one go.
        uint32_t n = len > UINT32_MAX ? UINT32_MAX : (uint32_t)len;
        e = comssl_digest_evp_update(ctx, p, n);
        p += n;
        len -= n;
    }
    unsigned char md_out[COMSSL_MAX_MDSIZE];
    unsigned int n = 0;
    // The digest goes to a local buffer first, so out and *outlen stay unchanged if any step
    // fails.
    if (e == nullptr) e = comssl_digest_evp_final(ctx, md_out, &n);
    comssl_digest_evp_free(ctx);
    if (e != nullptr) return e;
    memcpy(out, md_out, n);
    *outlen = n;
    return nullptr;
}

// Digests the characters of a string without its terminating NUL.
errinfo *comssl_digest_str(const char *text, const char *name, unsigned char *out, unsigned int *outlen)
{
    if (text == nullptr) return comssl_x_einval();
    return comssl_digest(text, strlen(text), name, out, outlen);
}

errinfo *comssl_digest_text(const unsigned char *digest, int dlen, const char *name, int form, char *out,
                            int size)
{
    (void)name;
    if (digest == nullptr || dlen <= 0 || out == nullptr || size <= 0) return comssl_x_einval();
    /* The grouped form exists only for a 20-byte SHA-1 and needs its 44 characters and a NUL. */
    if (form != 0 && dlen != 20) return comssl_x_einval();
    // Plain hex takes two characters per byte and a NUL: 41 for a 20-byte digest, 65 for a 32-byte
    // one. The size is tested before anything is written, so a short buffer gives an error and not
    // a cut digest.
    long need = form != 0 ? 45 : 2L * dlen + 1;
    if (size < need) return msg_create(142530, 135022, "Buffer too small to store digest value");
    if (form != 0)
        sha1_to_krzmstr(digest, out, (size_t)size);
    else if (kp_bin2hex(digest, (size_t)dlen, out, (size_t)size) < 0)
        return comssl_x_einval();
    return nullptr;
}

errinfo *comssl_digest_hex(const void *data, size_t len, const char *name, int form, char *out, int size)
{
    unsigned char md[512];
    // The value n first carries the room in md into comssl_digest and then carries the digest's
    // real length out of it, which the text conversion needs.
    unsigned int n = sizeof(md);
    errinfo *e = comssl_digest(data, len, name, md, &n);
    if (e != nullptr) return e;
    return comssl_digest_text(md, (int)n, name, form, out, size);
}

errinfo *comssl_digest_str_hex(const char *text, const char *name, int form, char *out, int size)
{
    if (text == nullptr) return comssl_x_einval();
    return comssl_digest_hex(text, strlen(text), name, form, out, size);
}

// Digests the texts of a linked list in order, as if they were one string: nothing is put between
// them, so "ab" then "c" gives the same result as "abc". An empty list is valid and digests
// nothing, or the salt alone. As in comssl_digest, *outlen is room on entry and length on success.
errinfo *comssl_digest_list(const struct val *list, const char *name, int salted, unsigned char *out,
                            unsigned int *outlen)
{
    if (name == nullptr || out == nullptr || outlen == nullptr) return comssl_x_einval();
    const EVP_MD *md = EVP_get_digestbyname(name);
    if (md == nullptr) return comssl_openssl_error();
    if ((unsigned int)EVP_MD_get_size(md) > *outlen) return comssl_x_einval();
    comssl_digest_evp *ctx = nullptr;
    errinfo *e = comssl_digest_evp_new(&ctx);
    if (e == nullptr) e = comssl_digest_evp_init(ctx, name);
    if (e == nullptr && salted) {
        char salt[33];
        comssl_salt_text(salt);
        // The salt goes in before the first text, and only its 32 characters count, not the NUL.
        // The order and length have to stay as they are, or salted digests stop matching ones
        // computed earlier.
        e = comssl_digest_evp_update(ctx, salt, 32);
    }
    for (const val *v = list; e == nullptr && v != nullptr; v = v->next) {
        size_t n = strlen(v->text);
        if (n > UINT32_MAX) n = UINT32_MAX;
        e = comssl_digest_evp_update(ctx, v->text, (uint32_t)n);
    }
    unsigned char md_out[COMSSL_MAX_MDSIZE];
    unsigned int n = 0;
    if (e == nullptr) e = comssl_digest_evp_final(ctx, md_out, &n);
    comssl_digest_evp_free(ctx);
    if (e != nullptr) return e;
    memcpy(out, md_out, n);
    *outlen = n;
    return nullptr;
}

// Lets a caller test an algorithm number before starting costly work such as key generation. It
// must accept the same numbers as comssl_md_of.
int comssl_digest_alg_valid(int alg)
{
    return alg == COMSSL_ALG_SHA1 || alg == COMSSL_ALG_SHA256 || alg == COMSSL_ALG_SHA512;
}

/* ---- variants and setters ---- */

int comssl_init_errtext(char *text, size_t size)
{
    return comssl_errtext(comssl_init(), text, size);
}

// One of three variants that report failure as 1 with a text instead of an error object. The
// object is freed inside comssl_errtext, so the caller has nothing to release.
int comssl_cleanup_errtext(char *text, size_t size)
{
    return comssl_errtext(comssl_cleanup(), text, size);
}

int comssl_rand_bytes_errtext(unsigned char *buf, int count, char *text, size_t size)
{
    return comssl_errtext(comssl_rand_bytes(buf, count), text, size);
}

errinfo *comssl_version_text(char *buf, size_t size)
{
    if (buf == nullptr || size == 0) return comssl_x_einval();
    snprintf(buf, size, "%s", "unknown");
    return nullptr;
}

int comssl_noop(void)
{
    return 0;
}

// Prints the calling thread's OpenSSL errors to the BIO and empties the error queue while doing
// so, so a later look at the queue no longer finds them. With a null BIO the queue is left alone.
int comssl_print_errors_bio(BIO *bio)
{
    if (bio != nullptr) ERR_print_errors(bio);
    return 0;
}

// Builds an error for a code that has no message of its own. The code is added to a base of 145000
// to form the status, so code 12 gives 145012, and a null function name is shown as empty text.
errinfo *comssl_unknown_error(const char *function, unsigned int code)
{
    // Sixteen characters are enough: the largest 32-bit value, 4294967295, has ten digits and
    // needs one more byte for the NUL.
    char number[16];
    snprintf(number, sizeof number, "%u", code);
    return msg_create(80038, (int)(uint32_t)(145000u + code),
                      "Encountered unknown error (%u) in function: %s", STX_KIND_UINT, number, STX_KIND_TEXT,
                      function != nullptr ? function : "");
}

} // extern "C"
