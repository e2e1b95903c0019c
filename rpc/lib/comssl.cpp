/*
** The OpenSSL wrapper: one-time initialisation, cipher and digest contexts,
** HMAC, PBKDF2, AES key objects with CBC without padding (the stored format
** of the save-data and string encryption), random bytes and error conversion.
*/
#include "rpc/lib/comssl.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kpinit.h"

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{

// Wraps OpenSSL so that an operation reports success as null and failure as an errinfo.
// comssl_einval answers bad arguments, and comssl_openssl_error turns OpenSSL's error queue into
// an errinfo and empties it. Cipher, digest and HMAC contexts start zeroed and go through new,
// init, update, final and free, with comssl_hmac_ctx_init needed before an HMAC init. The one-call
// AES functions share one argument check and one cipher pass, and continue a chain through the
// caller's iv. Process-wide state is built by comssl_initialiser, which comssl_init runs once
// until comssl_set_unloaded re-arms it.
kp_once_t comssl_once = KP_ONCE_INIT;
std::atomic<int> comssl_initialised{0}; /* set by the initialiser, cleared by comssl_set_unloaded */
int comssl_rng_verbose = 0;             /* set only by the wrapper's further functions */
int comssl_fips_suppressed = 0;         /* likewise */
kp_mutex **comssl_lock_table = nullptr; /* one slot; made at initialisation, used by nothing */
int comssl_certstore_index = -1;        /* extra-data index of the certificate store */

const size_t comssl_block = 16; /* AES block and IV size */

errinfo *comssl_einval(void)
{
    // Making the errinfo touches the last error, so it is recorded afterwards.
    errinfo *e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
    return e;
}

errinfo *comssl_errno(void)
{
    // A failure that left errno at 0 is reported as out of memory, so the errinfo never carries
    // the code 0.
    return err_set(ERR_TYPE_SYSTEM, errno != 0 ? errno : ENOMEM);
}

/* 145000 plus OpenSSL's code, wrapped as the 32-bit code field holds it. */
int comssl_code(unsigned long code)
{
    // The sum is unsigned, so it wraps instead of overflowing: code 100 gives 145100, while
    // 0x80000000 gives -2147338648 once converted to int.
    return (int)(uint32_t)(145000u + (uint32_t)code);
}

// Turns on OpenSSL's FIPS default properties when the marker file exists under the application
// directory. Only its existence counts, its contents are not read. No directory, no marker, a
// purified binary or FIPS already on all count as success; an error comes only from failed memory
// or from OpenSSL refusing.
errinfo *comssl_fips_step(void)
{
    const char *dir = getenv("BXR_DIR_PATH");
    if (dir == nullptr) dir = find_appdir("bxr");
    if (dir == nullptr) return nullptr;
    // sizeof counts the closing NUL, so the directory "/opt/bxr" needs 8 + 18 = 26 bytes.
    size_t n = strlen(dir) + sizeof("/debug/fipsenable");
    char *path = (char *)malloc(n);
    if (path == nullptr) return comssl_errno();
    snprintf(path, n, "%s/debug/fipsenable", dir);
    struct stat st;
    int present = stat(path, &st) == 0;
    free(path);
    if (!present) return nullptr;
    if (kppurify_is_running()) {
        msg_print(170619, 52000, MSG_DEST_STDERR,
                  "Running as a purified binary; Bypassing fips mode set...\n");
        return nullptr;
    }
    if (EVP_default_properties_is_fips_enabled(nullptr)) {
        if (KP_DEBUG_ON(5)) debugprintf("FIPS mode is already initialized, skipping fips mode reinit\n");
        return nullptr;
    }
    if (EVP_default_properties_enable_fips(nullptr, 1) != 1) return comssl_openssl_error();
    return nullptr;
}

// Each early return on an error leaves comssl_initialised unset, which is how comssl_init learns
// of the failure, since this function returns nothing. The cause itself is printed here to
// standard error. The lock table and the extra-data index are made only when absent, so a run
// after comssl_set_unloaded reuses them.
void comssl_initialiser(void)
{
    // With the variable set, nothing below runs: no FIPS step, no seeding and no extra-data index,
    // which therefore stays -1 if no earlier run made it.
    if (getenv(COMSSL_NOOP_ENV) != nullptr) {
        comssl_initialised = 1;
        return;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    if (!comssl_fips_suppressed) {
        errinfo *e = comssl_fips_step();
        if (e != nullptr) {
            msg_print(89613, e->code, MSG_DEST_STDERR, "Unable to initialize SSL library: %s\n",
                      STX_KIND_ERRINFO, e);
            // The message above still reads e, so the release has to come after it.
            err_free(e);
            return;
        }
    }
    if (comssl_lock_table == nullptr) {
        errinfo *e = nullptr;
        kp_mutex **table = (kp_mutex **)calloc(1, sizeof(kp_mutex *));
        if (table == nullptr) {
            e = comssl_errno();
        } else if ((table[0] = kp_mutex_new()) == nullptr) {
            e = msg_create(89628, errno + 15000, "Failed to create mutex for OpenSSL lock table");
            free(table);
        }
        if (e != nullptr) {
            msg_print(89614, e->code, MSG_DEST_STDERR, "Unable to initialize SSL locking framework: %s\n",
                      STX_KIND_ERRINFO, e);
            err_free(e);
            return;
        }
        // The table is published only once its mutex exists, so comssl_cleanup can destroy slot 0
        // without checking it.
        comssl_lock_table = table;
    }
    errinfo *e = comssl_rand_init();
    if (e != nullptr) {
        msg_print(89615, e->code, MSG_DEST_STDERR, "Unable to initialize RNG framework: %s\n",
                  STX_KIND_ERRINFO, e);
        err_free(e);
        return;
    }
    // OpenSSL hands out a new index at each request, so a re-armed run keeps the old one; chains
    // already attached to connections stay reachable under it.
    if (comssl_certstore_index < 0)
        comssl_certstore_index = CRYPTO_get_ex_new_index(
            CRYPTO_EX_INDEX_SSL, 0, (void *)"app certstore index", nullptr, nullptr, nullptr);
    // Set last, so that other threads reading the flag see 1 only after the index and the
    // generator are ready.
    comssl_initialised = 1;
}

/* Shared work of the one-call AES functions: one whole pass of len bytes of in into out. */
errinfo *comssl_aes_pass(const comssl_encrypt_key *key, const unsigned char *iv, int enc,
                         const unsigned char *in, int len, unsigned char *out, int *produced)
{
    // Any size but 128 selects AES-256, which reads 32 key bytes; comssl_aes_args_ok must have
    // limited bits to 128 or 256 before.
    const EVP_CIPHER *cipher = key->bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX *cctx = EVP_CIPHER_CTX_new();
    if (cctx == nullptr) return comssl_openssl_error();
    errinfo *e = nullptr;
    int n = 0, m = 0;
    // Padding is turned off before any data goes in. The final step then adds no block, and fails
    // if the input was not a multiple of 16 bytes.
    if (EVP_CipherInit_ex(cctx, cipher, nullptr, key->key, iv, enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(cctx, 0) != 1 || EVP_CipherUpdate(cctx, out, &n, in, len) != 1 ||
        EVP_CipherFinal_ex(cctx, out + n, &m) != 1)
        e = comssl_openssl_error();
    // The error is taken from the queue before this. The count set below may be partial after a
    // failure, so callers look at the returned errinfo first.
    EVP_CIPHER_CTX_free(cctx);
    *produced = n + m;
    return e;
}

/* The checks both one-call AES functions share. */
bool comssl_aes_args_ok(const unsigned char *in, int inlen, const unsigned char *iv, const unsigned char *out,
                        const int *outlen, const comssl_encrypt_key *key)
{
    // key is tested here because the next checks read its fields.
    if (in == nullptr || inlen <= 0 || iv == nullptr || out == nullptr || outlen == nullptr || key == nullptr)
        return false;
    if (key->type != COMSSL_KEY_TYPE_256 && key->type != COMSSL_KEY_TYPE_128) return false;
    if (key->key == nullptr || (key->bits != 128 && key->bits != 256)) return false;
    // Keeping 32 bytes below INT_MAX lets the callers round the length up to a block and add one
    // more block of work space while every length still fits an int.
    return *outlen >= 0 && (size_t)inlen <= (size_t)INT_MAX - 2 * comssl_block;
}

// Checks everything and makes the new copy before touching the old key, so a failure leaves the
// object as it was. The type must be right beforehand: a new object has type 0 and accepts only
// 256 bits, and no function here changes the type, so the caller sets that field for a 128-bit
// key.
errinfo *comssl_set_key(const unsigned char *bytes, int len, int bits, comssl_encrypt_key *key)
{
    if (bytes == nullptr || len <= 0 || key == nullptr) return comssl_einval();
    if (key->type == COMSSL_KEY_TYPE_256   ? bits != 256
        : key->type == COMSSL_KEY_TYPE_128 ? bits != 128
                                           : true)
        return comssl_einval();
    /* The cipher reads bits / 8 bytes of the copy. */
    if (len < bits / 8) return comssl_einval();
    unsigned char *copy = (unsigned char *)malloc((size_t)len);
    if (copy == nullptr) return comssl_errno();
    // Copying before the old key is wiped also lets bytes point at the key the object already
    // holds.
    memcpy(copy, bytes, (size_t)len);
    if (key->key != nullptr) OPENSSL_cleanse(key->key, (size_t)(key->bits / 8));
    free(key->key);
    key->key = copy;
    key->bits = bits;
    return nullptr;
}

} // namespace

extern "C" {

/* ---- initialisation ---- */

errinfo *comssl_init(void)
{
    // The initialiser's outcome comes back only through the flag tested next. A failed run is not
    // repeated by calling again; comssl_set_unloaded has to come first.
    kp_once(&comssl_once, comssl_initialiser);
    if (!comssl_initialised)
        return msg_create(89616, 15022,
                          "An error was encountered while initializing the RoriveDOZ library\n");
    return nullptr;
}

// Only the lock table goes. The initialised flag and the once control stay, so a later comssl_init
// succeeds without rebuilding the table; that takes comssl_set_unloaded in between.
errinfo *comssl_cleanup(void)
{
    if (comssl_lock_table != nullptr) {
        kp_mutex_destroy(comssl_lock_table[0]);
        free(comssl_lock_table);
        // Clearing the pointer makes a second cleanup do nothing and lets a re-armed initialiser
        // build a new table.
        comssl_lock_table = nullptr;
    }
    return nullptr;
}

errinfo *comssl_set_unloaded(void)
{
    // Both steps are needed: without the reset the initialiser would not run again and comssl_init
    // would fail, and without clearing the flag a failed new run would still pass for a success.
    comssl_initialised = 0;
    kp_once_reset(&comssl_once);
    return nullptr;
}

int comssl_remove_err_state(void)
{
    return 0;
}

/* The process-wide flags and index that the wrapper's further functions (comssl_x509.cpp) set and read. */
void comssl_set_rng_verbose(int flag)
{
    // Read while the generator is being seeded, so it has to be set before comssl_init to affect
    // those messages.
    comssl_rng_verbose = flag;
}

void comssl_disable_fips(void)
{
    // Works only if set before the initialiser runs. It skips the step and does not switch FIPS
    // off once it has been enabled.
    comssl_fips_suppressed = 1;
}

int comssl_certstore_ex_index(void)
{
    // After comssl_set_unloaded this gives -1 although the index is still reserved; the next
    // successful comssl_init makes the same number visible again.
    return comssl_initialised ? comssl_certstore_index : -1;
}

int comssl_is_initialised(void)
{
    return comssl_initialised;
}

int comssl_print_errors_fp(FILE *fp)
{
    if (fp != nullptr) ERR_print_errors_fp(fp);
    return 0;
}

/* ---- cipher contexts ---- */

errinfo *comssl_evp_new(comssl_evp **out)
{
    if (out == nullptr) return comssl_einval();
    // Zeroed memory matters here: init and free hand these pointers to OpenSSL's free functions,
    // which accept null but not stray values.
    comssl_evp *ctx = (comssl_evp *)calloc(1, sizeof(*ctx));
    if (ctx == nullptr) return comssl_errno();
    *out = ctx;
    return nullptr;
}

errinfo *comssl_evp_free(comssl_evp *ctx)
{
    if (ctx == nullptr) return nullptr;
    EVP_PKEY_free(ctx->pkey);
    EVP_PKEY_CTX_free(ctx->pkey_ctx);
    EVP_CIPHER_CTX_free(ctx->cipher_ctx);
    free(ctx);
    return nullptr;
}

// Starts a new cipher run and drops the one in progress, even if the new start then fails. The key
// length of AES-128 is fixed, so a keylen of 16 works, while 32 passes the check below but is
// refused by OpenSSL when the length is set.
errinfo *comssl_evp_cipher_init(comssl_evp *ctx, const unsigned char *key, int keylen,
                                const unsigned char *iv, void *unused, int enc)
{
    (void)unused;
    /* The cipher reads its 16 key bytes before the key length is set. */
    if (ctx == nullptr || key == nullptr || iv == nullptr || keylen < 16) return comssl_einval();
    EVP_CIPHER_CTX_free(ctx->cipher_ctx);
    ctx->cipher = EVP_aes_128_cbc();
    ctx->cipher_ctx = EVP_CIPHER_CTX_new();
    if (ctx->cipher_ctx == nullptr) return comssl_openssl_error();
    if (EVP_CipherInit_ex(ctx->cipher_ctx, ctx->cipher, nullptr, key, iv, enc) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx->cipher_ctx, keylen) != 1) {
        errinfo *e = comssl_openssl_error();
        EVP_CIPHER_CTX_free(ctx->cipher_ctx);
        // Null tells update and final that no cipher is running, so they answer EINVAL instead of
        // using freed memory.
        ctx->cipher_ctx = nullptr;
        return e;
    }
    return nullptr;
}

errinfo *comssl_evp_cipher_update(comssl_evp *ctx, unsigned char *out, int *outlen, const unsigned char *in,
                                  int inlen)
{
    if (ctx == nullptr || out == nullptr || outlen == nullptr || ctx->cipher_ctx == nullptr || inlen < 0 ||
        (in == nullptr && inlen > 0))
        return comssl_einval();
    // Whole blocks come out and the rest is held back. Encrypting 20 bytes gives 16 here, and
    // final pads the remaining 4 into another 16.
    if (EVP_CipherUpdate(ctx->cipher_ctx, out, outlen, in, inlen) != 1) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_evp_cipher_final(comssl_evp *ctx, unsigned char *out, int *outlen)
{
    if (ctx == nullptr || out == nullptr || outlen == nullptr || ctx->cipher_ctx == nullptr)
        return comssl_einval();
    // On decryption this is where damaged padding shows, after update has already handed out plain
    // text; the caller must not rely on that text before this succeeds. A failure keeps the
    // context until the next init or the free.
    if (EVP_CipherFinal_ex(ctx->cipher_ctx, out, outlen) != 1) return comssl_openssl_error();
    EVP_CIPHER_CTX_free(ctx->cipher_ctx);
    ctx->cipher_ctx = nullptr;
    return nullptr;
}

/* ---- digests ---- */

errinfo *comssl_digest_evp_new(comssl_digest_evp **out)
{
    if (out == nullptr) return comssl_einval();
    comssl_digest_evp *ctx = (comssl_digest_evp *)calloc(1, sizeof(*ctx));
    if (ctx == nullptr) return comssl_errno();
    *out = ctx;
    return nullptr;
}

errinfo *comssl_digest_evp_free(comssl_digest_evp *ctx)
{
    if (ctx == nullptr) return nullptr;
    EVP_MD_CTX_free(ctx->md_ctx);
    free(ctx);
    return nullptr;
}

errinfo *comssl_digest_evp_init(comssl_digest_evp *ctx, const char *name)
{
    if (ctx == nullptr || name == nullptr) return comssl_einval();
    // The name is looked up before the old state is released, so an unknown name leaves a running
    // digest usable.
    const EVP_MD *md = EVP_get_digestbyname(name);
    if (md == nullptr) return comssl_openssl_error();
    EVP_MD_CTX_free(ctx->md_ctx);
    ctx->md = md;
    ctx->md_ctx = EVP_MD_CTX_new();
    if (ctx->md_ctx == nullptr) return comssl_openssl_error();
    if (EVP_DigestInit_ex(ctx->md_ctx, md, nullptr) != 1) {
        errinfo *e = comssl_openssl_error();
        EVP_MD_CTX_free(ctx->md_ctx);
        // Without this, comssl_digest_evp_free would release the same state a second time.
        ctx->md_ctx = nullptr;
        return e;
    }
    return nullptr;
}

errinfo *comssl_digest_evp_update(comssl_digest_evp *ctx, const void *data, uint32_t len)
{
    if (ctx == nullptr || ctx->md_ctx == nullptr || (data == nullptr && len > 0)) return comssl_einval();
    if (EVP_DigestUpdate(ctx->md_ctx, data, len) != 1) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_digest_evp_final(comssl_digest_evp *ctx, unsigned char *out, unsigned int *outlen)
{
    if (ctx == nullptr || ctx->md_ctx == nullptr || out == nullptr) return comssl_einval();
    // A local count keeps *outlen unchanged on failure. The digest state stays allocated, but the
    // next message needs a new comssl_digest_evp_init.
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx->md_ctx, out, &n) != 1) return comssl_openssl_error();
    if (outlen != nullptr) *outlen = n;
    return nullptr;
}

int comssl_get_evp_max_mdsize(void)
{
    return COMSSL_MAX_MDSIZE;
}

/* ---- HMAC ---- */

errinfo *comssl_hmac_new(comssl_hmac **out)
{
    if (out == nullptr) return comssl_einval();
    comssl_hmac *ctx = (comssl_hmac *)calloc(1, sizeof(*ctx));
    if (ctx == nullptr) return comssl_errno();
    *out = ctx;
    return nullptr;
}

errinfo *comssl_hmac_free(comssl_hmac *ctx)
{
    if (ctx == nullptr) return nullptr;
    EVP_MAC_CTX_free(ctx->mac_ctx);
    EVP_MAC_free(ctx->mac);
    free(ctx);
    return nullptr;
}

errinfo *comssl_hmac_ctx_init(comssl_hmac *ctx)
{
    if (ctx == nullptr) return comssl_einval();
    // A context that is already there is kept, so the call can be repeated before each
    // comssl_hmac_init.
    if (ctx->mac_ctx != nullptr) return nullptr;
    // OpenSSL need not set errno, so an old value would be reported as the cause; cleared, it
    // turns into ENOMEM in comssl_errno.
    errno = 0;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *mctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    if (mctx == nullptr) {
        errinfo *e = comssl_errno();
        // The fetch may have worked and only the context failed, so the MAC is released here; null
        // is accepted when the fetch itself failed.
        EVP_MAC_free(mac);
        return e;
    }
    EVP_MAC_free(ctx->mac);
    ctx->mac = mac;
    ctx->mac_ctx = mctx;
    return nullptr;
}

// Sets the key and the digest and starts a new message, so one context can serve many messages by
// calling this again after final.
errinfo *comssl_hmac_init(comssl_hmac *ctx, const void *key, size_t keylen)
{
    if (ctx == nullptr || key == nullptr || keylen == 0 || ctx->mac_ctx == nullptr) return comssl_einval();
    const OSSL_PARAM *settable = EVP_MAC_CTX_settable_params(ctx->mac_ctx);
    const char *name = nullptr;
    // OpenSSL's HMAC lists "digest" among its settable parameters, so that name is the one chosen.
    if (OSSL_PARAM_locate_const(settable, "digest") != nullptr)
        name = "digest";
    else if (OSSL_PARAM_locate_const(settable, "cipher") != nullptr)
        name = "cipher";
    if (name == nullptr) return comssl_einval();
    char value[] = "SHA1";
    // The size 0 makes OpenSSL measure the text itself. The parameter only points at value, which
    // therefore has to stay in scope until EVP_MAC_init returns.
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(name, value, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx->mac_ctx, (const unsigned char *)key, keylen, params) != 1) return comssl_einval();
    return nullptr;
}

errinfo *comssl_hmac_update(comssl_hmac *ctx, const void *data, size_t len)
{
    if (ctx == nullptr || ctx->mac_ctx == nullptr || (data == nullptr && len > 0)) return comssl_einval();
    if (EVP_MAC_update(ctx->mac_ctx, (const unsigned char *)data, len) != 1) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_hmac_final(comssl_hmac *ctx, unsigned char *out, unsigned int *outlen)
{
    if (ctx == nullptr || ctx->mac_ctx == nullptr || out == nullptr || outlen == nullptr)
        return comssl_einval();
    size_t size = 0;
    // With a null output this only asks for the size, 20 bytes for SHA-1, and does not finish the
    // MAC. The size is thus checked against the caller's promised room before anything is written.
    if (EVP_MAC_final(ctx->mac_ctx, nullptr, &size, 0) != 1 || size > COMSSL_MAX_MDSIZE)
        return comssl_einval();
    if (EVP_MAC_final(ctx->mac_ctx, out, &size, COMSSL_MAX_MDSIZE) != 1) return comssl_einval();
    *outlen = (unsigned int)size;
    return nullptr;
}

/* ---- PBKDF2 ---- */

errinfo *comssl_pbkdf2_hmac_sha1(const char *pass, int passlen, const unsigned char *salt, int saltlen,
                                 int iter, int keylen, unsigned char *out)
{
    if (pass == nullptr || salt == nullptr || out == nullptr || passlen <= 0 || saltlen <= 0 || iter <= 0 ||
        keylen <= 0)
        return comssl_einval();
    // SHA-1 yields 20 bytes at a time, so a 32-byte key takes two blocks and costs 2 * iter
    // rounds.
    if (PKCS5_PBKDF2_HMAC_SHA1(pass, passlen, salt, saltlen, iter, keylen, out) != 1)
        return comssl_openssl_error();
    return nullptr;
}

/* ---- key objects and one-call AES ---- */

errinfo *comssl_encrypt_key_new(comssl_encrypt_key **out)
{
    if (out == nullptr) return comssl_einval();
    comssl_encrypt_key *key = (comssl_encrypt_key *)calloc(1, sizeof(*key));
    if (key == nullptr) return comssl_errno();
    *out = key;
    return nullptr;
}

errinfo *comssl_encrypt_key_free(comssl_encrypt_key *key)
{
    if (key == nullptr) return nullptr;
    if (key->key != nullptr) OPENSSL_cleanse(key->key, (size_t)(key->bits / 8));
    free(key->key);
    free(key);
    return nullptr;
}

errinfo *comssl_set_encrypt_key(const unsigned char *bytes, int len, int bits, comssl_encrypt_key *key)
{
    return comssl_set_key(bytes, len, bits, key);
}

errinfo *comssl_set_decrypt_key(const unsigned char *bytes, int len, int bits, comssl_encrypt_key *key)
{
    return comssl_set_key(bytes, len, bits, key);
}

// Encrypts a zero-filled copy of the input into a work buffer and copies the result out only when
// the whole pass succeeded. On failure out, *outlen and iv are therefore unchanged and the call
// can be repeated. The original length is not stored in the result, so the caller must keep it to
// cut off the zeros after decryption.
errinfo *comssl_encrypt_data(const unsigned char *in, int inlen, unsigned char *iv, int ivlen,
                             unsigned char *out, int *outlen, comssl_encrypt_key *key)
{
    (void)ivlen;
    if (!comssl_aes_args_ok(in, inlen, iv, out, outlen, key)) return comssl_einval();
    // Rounds up to whole blocks: 20 bytes give (20 + 15) / 16 * 16 = 32, and 16 bytes stay 16.
    size_t padded = ((size_t)inlen + comssl_block - 1) / comssl_block * comssl_block;
    /* A cut ciphertext would be lost data reported as success. */
    if ((size_t)*outlen < padded) return comssl_einval();
    unsigned char *plain = (unsigned char *)calloc(1, padded);
    unsigned char *work = (unsigned char *)malloc(padded + comssl_block);
    if (plain == nullptr || work == nullptr) {
        errinfo *e = comssl_errno();
        free(plain);
        free(work);
        return e;
    }
    // The input is read only here, before out is written, so the two buffers may overlap.
    memcpy(plain, in, (size_t)inlen);
    int produced = 0;
    errinfo *e = comssl_aes_pass(key, iv, 1, plain, (int)padded, work, &produced);
    if (e == nullptr && (size_t)produced != padded) e = comssl_einval();
    if (e == nullptr) {
        memcpy(out, work, padded);
        *outlen = (int)padded;
        // CBC mixes each block with the previous ciphertext block, so handing back the last one
        // makes two calls equal to one long call, provided the first input was a multiple of 16
        // bytes.
        memcpy(iv, out + padded - comssl_block, comssl_block);
    }
    // This copy holds the plain text and is wiped on the failure path too; work holds only
    // ciphertext.
    OPENSSL_cleanse(plain, padded);
    free(plain);
    free(work);
    return e;
}

// Reverses comssl_encrypt_data and returns the padded length, so 20 bytes encrypted earlier come
// back as 32 with 12 zeros at the end. There is no integrity check: a wrong key or altered data of
// valid length still succeeds and gives garbage.
errinfo *comssl_decrypt_data(const unsigned char *in, int inlen, unsigned char *iv, int ivlen,
                             unsigned char *out, int *outlen, comssl_encrypt_key *key)
{
    (void)ivlen;
    if (!comssl_aes_args_ok(in, inlen, iv, out, outlen, key) || (size_t)inlen % comssl_block != 0)
        return comssl_einval();
    int capacity = *outlen;
    /* The length query changes nothing, not even the IV chain. */
    if (capacity == 0) {
        *outlen = inlen;
        // A caller can thus ask for the length, allocate and call again with the same iv.
        return nullptr;
    }
    if (capacity < inlen) return comssl_einval();
    unsigned char *work = (unsigned char *)malloc((size_t)inlen + comssl_block);
    if (work == nullptr) return comssl_errno();
    int produced = 0;
    errinfo *e = comssl_aes_pass(key, iv, 0, in, inlen, work, &produced);
    if (e == nullptr && produced != inlen) e = comssl_einval();
    if (e == nullptr) {
        memcpy(out, work, (size_t)produced);
        *outlen = produced;
        // The chain continues from the ciphertext that was read, not from the plain text produced.
        // Calls must therefore follow the order in which the data was encrypted.
        memcpy(iv, in + inlen - (int)comssl_block, comssl_block);
    }
    // The buffer may hold decrypted data even when the pass failed, so it is wiped on both paths.
    OPENSSL_cleanse(work, (size_t)inlen + comssl_block);
    free(work);
    return e;
}

/* ---- random bytes ---- */

errinfo *comssl_rand_bytes(unsigned char *buf, int count)
{
    if (buf == nullptr || count <= 0) return comssl_einval();
    // Anything but 1 means that buf may not hold random data, so the caller must not use it after
    // an error.
    if (RAND_bytes(buf, count) != 1) return comssl_openssl_error();
    return nullptr;
}

errinfo *comssl_rand_pseudo_bytes(unsigned char *buf, int count)
{
    if (buf == nullptr || count <= 0) return comssl_einval();
    if (RAND_bytes(buf, count) == -1) return comssl_openssl_error();
    return nullptr;
}

/* ---- internal ---- */

errinfo *comssl_openssl_error(void)
{
    // Peeking takes the oldest entry, usually the root cause, and leaves the queue for the debug
    // print. The code has to be fetched before that print, which empties the queue.
    unsigned long code = ERR_peek_error();
    if (code == 0) return msg_create(4753, 145000, "unknown error");
    if (Debug >= 2) ERR_print_errors_fp(stderr);
    char *text = (char *)malloc(256);
    if (text == nullptr) {
        // This path empties the queue too, so the failure is not reported again by a later call.
        ERR_clear_error();
        return msg_create(4753, comssl_code(code), "Failed to fetch OpenSSL error details");
    }
    ERR_error_string_n(code, text, 256);
    if (KP_DEBUG_ON(1)) {
        const char *lib = ERR_lib_error_string(code);
        const char *reason = ERR_reason_error_string(code);
        debugprintf("Encountered error : (%s) in library: (%s) due to: (%s)\n", text, lib ? lib : "",
                    reason ? reason : "");
    }
    errinfo *e = msg_create(34245, comssl_code(code), "%s", STX_KIND_TEXT, text);
    free(text);
    /* Reported once: a stale entry would otherwise name the cause of the next, unrelated failure. */
    ERR_clear_error();
    return e;
}

// Does nothing when the generator is already seeded, otherwise feeds it up to 50 rounds of process
// and time data and stops as soon as OpenSSL is satisfied. Running out of rounds is only a
// warning: null is returned and the initialiser carries on.
errinfo *comssl_rand_init(void)
{
    if (comssl_rand_status()) return nullptr;
    if (comssl_rng_verbose)
        msg_print(
            89619, 142000, MSG_DEST_STDERR,
            "No entropy gathering device detected (used to provide random numbers for authentication). "
            "Brellix will attempt to provide random numbers. These numbers will never be as random as the "
            "numbers that could be provided with an entropy gathering device.\n");
    for (int round = 0; round < 50; round++) {
        struct {
            int64_t now;        /* current time */
            int32_t pid;        /* process id */
            int32_t ppid;       /* parent process id */
            char host[64];      /* local host name */
            int32_t noise[256]; /* kp_ts_rand values */
        } seed;
        // The whole struct goes to the generator, so clearing it keeps uninitialised stack bytes
        // out of the seed.
        memset(&seed, 0, sizeof(seed));
        seed.now = (int64_t)time(nullptr);
        seed.pid = (int32_t)getpid();
        seed.ppid = (int32_t)getppid();
        // One byte less than the array leaves the last one zero, so a cut name still ends in a
        // NUL.
        gethostname(seed.host, sizeof(seed.host) - 1);
        for (int i = 0; i < 256; i++)
            seed.noise[i] = kp_ts_rand();
        errinfo *e = comssl_rand_seed(&seed, (int)sizeof(seed));
        if (e != nullptr) return e;
        if (comssl_rand_status()) {
            if (comssl_rng_verbose)
                msg_print(89621, 141000, MSG_DEST_STDERR, "Successfully seeded random number generator.\n");
            return nullptr;
        }
    }
    msg_print(89620, 142000, MSG_DEST_STDERR,
              "Attempt to seed the random device failed; continuing with available entropy...\n");
    return nullptr;
}

int comssl_rand_status(void)
{
    int r = RAND_status();
    if (!r && KP_DEBUG_ON(1)) debugprintf("PRNG used by OpenSSL was not seeded with enough data\n");
    return r;
}

errinfo *comssl_rand_seed(const void *buf, int len)
{
    if (buf == nullptr || len <= 0) return comssl_einval();
    RAND_seed(buf, len);
    return nullptr;
}

} // extern "C"
