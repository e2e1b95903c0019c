/*
** Save-data encryption: AES sections with key digests.
*/
#include "bxr/libasm/asmcrypt.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrquery.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/storage/bxrcrypt.h"
#include "liblocal/debug.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/comssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace
{

const char Default_aes_phrase[] = "Kelwick, Dunmore, October 4, 1997";
// The AES key takes the first 32 bytes of this phrase, so the 33rd character never reaches the
// key.
static_assert(sizeof Default_aes_phrase == 34, "the default pass phrase has 33 characters");
// Owned copy made by strdup in set_aes_default_phrase; null means the built-in phrase is in force.
char *Aes_phrase_setting = nullptr;

// When set, it is asked first for both directions; the default key is used only if the hook is
// null or does not return 1.
aes_key_hook_fn Key_hook = nullptr;
// Never null: set_datazone_key_source puts the server routine back when it is given null, so
// fetch_datazone can call it unchecked.
datazone_key_source_fn Dz_source = datazone_key_from_server;

/* Default keys, made once per process. */
kp_once_t Default_once = KP_ONCE_INIT;
comssl_encrypt_key *Default_enc = nullptr;
comssl_encrypt_key *Default_dec = nullptr;
unsigned char Default_digest[AES_DIGEST_LEN];
// Set only when the digest was computed. Encryption with the default key is refused without it,
// because a reader picks its key by that digest.
int Default_digest_ok = 0;

/* Kept data-zone key of the encrypting program (written once, unlocked). */
int Dz_kept = 0;
unsigned char Dz_key[AES_KEY_LEN];
unsigned char Dz_digest[AES_DIGEST_LEN];

// A key together with the digest that sections carry to name it; lookups compare the digest and
// hand back the key.
struct key_entry {
    unsigned char key[AES_KEY_LEN];
    unsigned char digest[AES_DIGEST_LEN];
};
kp_mutex *List_lock = nullptr;
std::vector<key_entry> *Key_list = nullptr; /* newest first */
// Tells whether fill_list_locked has run, which is not the same as the list being non-empty: keys
// added beforehand do not stop the first lookup from filling it.
int List_filled = 0;

const char *etext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "unknown error";
}

errinfo *einval()
{
    errno = EINVAL;
    return err_set(ERR_TYPE_SYSTEM, EINVAL);
}

// True at debug level 1 or higher, or when the lowest bit of KpTrace is set.
bool traced(void)
{
    return Debug >= 1 || (KpTrace & 1) != 0;
}

/* The default key's 32 bytes: the phrase, zero-filled when a shorter one was set. */
void default_key_bytes(unsigned char out[AES_KEY_LEN])
{
    const char *p = get_aes_default_phrase();
    size_t n = strlen(p);
    memset(out, 0, AES_KEY_LEN);
    // Copies at most the key size and no terminator: a 10-character phrase gives 10 bytes followed
    // by 22 zeros, a 33-character one loses its last character.
    memcpy(out, p, n < AES_KEY_LEN ? n : AES_KEY_LEN);
}

// Builds the encryption key, the decryption key and the digest independently. Failures are
// reported only when tracing; the callers notice them later through a null key or a cleared
// Default_digest_ok.
void make_default_keys(void)
{
    unsigned char k[AES_KEY_LEN];
    default_key_bytes(k);
    errinfo *e = comssl_init();
    if (e == nullptr) e = comssl_encrypt_key_new(&Default_enc);
    if (e == nullptr) e = comssl_set_encrypt_key(k, AES_KEY_LEN, 256, Default_enc);
    if (e != nullptr && traced()) debugprintf("Unable to set default AES encryption key: %s\n", etext(e));
    if (e != nullptr) {
        comssl_encrypt_key_free(Default_enc);
        // Null marks the key as unavailable; copy_key passes that on as a null result.
        Default_enc = nullptr;
    }
    e = comssl_encrypt_key_new(&Default_dec);
    if (e == nullptr) e = comssl_set_decrypt_key(k, AES_KEY_LEN, 256, Default_dec);
    if (e != nullptr && traced()) debugprintf("Unable to set default AES decryption key: %s\n", etext(e));
    if (e != nullptr) {
        comssl_encrypt_key_free(Default_dec);
        Default_dec = nullptr;
    }
    e = aes_key_digest(k, Default_digest);
    if (e != nullptr && traced())
        debugprintf("Unable to calculate digest of AES encryption key: %s\n", etext(e));
    Default_digest_ok = e == nullptr;
}

// Call before reading any of the Default_ variables. The work is done once, and again after
// set_aes_default_phrase has reset the once control.
void default_keys_ready(void)
{
    kp_once(&Default_once, make_default_keys);
}

// Makes an independent key object from the raw key bytes kept in k, or returns null. The caller
// owns the result, so a context can free its key without touching the process-wide default.
comssl_encrypt_key *copy_key(const comssl_encrypt_key *k)
{
    comssl_encrypt_key *c = nullptr;
    if (k == nullptr || comssl_encrypt_key_new(&c) != nullptr) return nullptr;
    if (comssl_set_encrypt_key(k->key, AES_KEY_LEN, 256, c) != nullptr) {
        comssl_encrypt_key_free(c);
        return nullptr;
    }
    return c;
}

// Reads a network-order word through memcpy, so p needs no 4-byte alignment.
uint32_t get32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

void put32(char *p, uint32_t v)
{
    v = htonl(v);
    memcpy(p, &v, 4);
}

/* Fetches the data-zone key and its digest; messages 101638 and 142535 on failure. */
bool fetch_datazone(unsigned char key[AES_KEY_LEN], unsigned char digest[AES_DIGEST_LEN])
{
    errinfo *e = Dz_source(key);
    if (e != nullptr) {
        msg_print(101638, 12000, MSG_DEST_STDERR, "Cannot retrieve the datazone encryption key: %s\n",
                  STX_KIND_TEXT, etext(e));
        return false;
    }
    e = aes_key_digest(key, digest);
    if (e != nullptr) {
        msg_print(142535, 52000, MSG_DEST_STDERR,
                  "Cannot calculate digest of the datazone encryption key: %s\n", STX_KIND_TEXT, etext(e));
        return false;
    }
    return true;
}

void fill_list_locked(void)
{
    // The caller holds List_lock. Each add goes to the front, so the order of the steps below
    // decides the search order: data-zone key first, then the current phrase, then the built-in
    // phrase, then whatever was there before.
    if (Key_list == nullptr) Key_list = new std::vector<key_entry>();
    const char *phrase = get_string_crypt_phrase();
    unsigned char k[AES_KEY_LEN];
    // Data stored before the keys file set another phrase stays readable.
    const char *builtin = get_string_crypt_builtin_phrase();
    if (strcmp(builtin, phrase) != 0) aes_key_list_add_phrase(builtin);
    if (*phrase != '\0') {
        string_crypt_key_digest(phrase, (int)strlen(phrase), 1000, k);
        aes_key_list_add(k);
    }
    unsigned char d[AES_DIGEST_LEN];
    // A failed fetch leaves this key out but still marks the list as filled, so ordinary lookups
    // do not ask again; aes_key_list_refresh_lookup does.
    if (fetch_datazone(k, d)) aes_key_list_add(k);
    List_filled = 1;
}

// The caller holds List_lock if it exists. The first match wins, and a null key turns the call
// into a mere test for presence.
bool find_locked(unsigned char *key, const unsigned char *digest)
{
    if (Key_list == nullptr || digest == nullptr) return false;
    for (const key_entry &e : *Key_list)
        if (memcmp(e.digest, digest, AES_DIGEST_LEN) == 0) {
            if (key != nullptr) memcpy(key, e.key, AES_KEY_LEN);
            return true;
        }
    return false;
}

struct ctx_holder {
    asdf_aes_ctx ctx = {};
    ~ctx_holder() { asdf_aes_ctx_reset(&ctx); }
};
// One context per thread, so the wrap and unwrap routines share a key without locking; the
// holder's destructor frees the key when the thread ends.
thread_local ctx_holder Thread_ctx;

} // namespace

asdf_aes_ctx *asdf_aes_ctx_current(void)
{
    return &Thread_ctx.ctx;
}

// Drops the key and everything tied to it, so the next section selects a key afresh and the
// default-key notice can appear again. The IV is left as it is.
void asdf_aes_ctx_reset(asdf_aes_ctx *ctx)
{
    if (ctx == nullptr) return;
    comssl_encrypt_key_free(ctx->key);
    ctx->key = nullptr;
    ctx->have_digest = 0;
    memset(ctx->digest, 0, sizeof ctx->digest);
    ctx->result = 0;
    ctx->told_default = 0;
}

// Returns the previous hook so that a caller can put it back later.
aes_key_hook_fn set_encrypt_hook(aes_key_hook_fn hook)
{
    aes_key_hook_fn old = Key_hook;
    Key_hook = hook;
    return old;
}

void set_datazone_key_source(datazone_key_source_fn fn)
{
    Dz_source = fn != nullptr ? fn : datazone_key_from_server;
}

static_assert(BXR_DZKEY_LEN == AES_KEY_LEN, "the server's data-zone key is an AES-256 key");

errinfo *datazone_key_from_server(unsigned char key[AES_KEY_LEN])
{
    /* the query answers success without a key when there is no server: never encrypt with that */
    if (get_bxr_t_varp()->si_mode) return msg_create(0, 12000, "no backup server in server-independent mode");
    return bxr_datazone_key((char *)key);
}

// The pointer stays valid until the next set_aes_default_phrase, which frees a phrase set earlier.
const char *get_aes_default_phrase(void)
{
    return Aes_phrase_setting != nullptr ? Aes_phrase_setting : Default_aes_phrase;
}

// Null or an empty phrase returns to the built-in one. Contexts hold their own copies of the
// default key, so they keep the old key until they are reset.
void set_aes_default_phrase(const char *phrase)
{
    free(Aes_phrase_setting);
    Aes_phrase_setting = phrase != nullptr && *phrase != '\0' ? strdup(phrase) : nullptr;
    /* Keys made from the old phrase must not outlive it. */
    comssl_encrypt_key_free(Default_enc);
    comssl_encrypt_key_free(Default_dec);
    Default_enc = Default_dec = nullptr;
    Default_digest_ok = 0;
    // Without this, default_keys_ready would skip the work and the keys just freed would stay
    // null.
    kp_once_reset(&Default_once);
}

// A fixed pattern with two uses: it is hashed behind each key in aes_key_digest, and its first
// AES_DIGEST_LEN bytes stand in the digest field of a section that names no key. Entry 0 is 41 and
// entry 1 is 167 + 41 = 208. Changing the pattern would change every key digest, and stored
// sections would no longer find their keys.
const unsigned char *aes_digest_block(void)
{
    static unsigned char block[AES_DIGEST_BLOCK_LEN];
    static kp_once_t once = KP_ONCE_INIT;
    kp_once(&once, [] {
        for (unsigned i = 0; i < AES_DIGEST_BLOCK_LEN; i++)
            block[i] = (unsigned char)((i * 167u + 41u) ^ (i >> 8));
    });
    return block;
}

// The digest is SHA-1 over the key followed by the fixed block. The caller's buffer is written
// only on success; the result is null then and an error otherwise.
errinfo *aes_key_digest(const unsigned char *key, unsigned char *digest)
{
    if (digest == nullptr) return msg_create(142534, 55022, "digest buffer is null");
    if (key == nullptr) return einval();
    comssl_digest_evp *d = nullptr;
    // Larger than the 20 bytes of SHA-1; the length is checked before anything is copied to the
    // caller.
    unsigned char md[64];
    unsigned int n = 0;
    errinfo *e = comssl_init();
    if (e == nullptr) e = comssl_digest_evp_new(&d);
    if (e == nullptr) e = comssl_digest_evp_init(d, "SHA1");
    if (e == nullptr) e = comssl_digest_evp_update(d, key, AES_KEY_LEN);
    if (e == nullptr) e = comssl_digest_evp_update(d, aes_digest_block(), AES_DIGEST_BLOCK_LEN);
    if (e == nullptr) e = comssl_digest_evp_final(d, md, &n);
    comssl_digest_evp_free(d);
    if (e == nullptr && n != AES_DIGEST_LEN) e = einval();
    if (e == nullptr) memcpy(digest, md, AES_DIGEST_LEN);
    return e;
}

// Builds an AES section in out from a host-order inner header and its body, and returns out, or
// null after a message. The key is chosen on the context's first section and reused until a reset.
// Out needs room for its own 8-byte header, 32 bytes of prefix and the padded data.
asdf_hdr *aes_encrypt_section(asdf_hdr *inner, asdf_hdr *out, asdf_aes_ctx *ctx, char **slot)
{
    if (inner == nullptr || out == nullptr || ctx == nullptr) return nullptr;
    uint32_t len = inner->length;
    // Rounds up to whole 16-byte AES blocks: 100 gives 115 / 16 = 7 blocks, so 112 bytes, while 16
    // stays 16 and 0 stays 0.
    uint32_t padded = (len + 15) / 16 * 16;
    if (ctx->key == nullptr) {
        default_keys_ready();
        unsigned char key[AES_KEY_LEN], digest[AES_DIGEST_LEN];
        // Mode 1 with flag 1 asks for an encryption key; the hook fills in both the key and the
        // digest that readers will look it up by.
        if (Key_hook != nullptr && Key_hook(ctx, key, 1, digest, 1) == 1) {
            comssl_encrypt_key *k = nullptr;
            errinfo *e = comssl_encrypt_key_new(&k);
            if (e == nullptr) e = comssl_set_encrypt_key(key, AES_KEY_LEN, 256, k);
            // The key object has been set up by now, so the stack copy is wiped; unlike memset,
            // this call is not optimized away.
            explicit_bzero(key, sizeof key);
            if (e != nullptr) {
                comssl_encrypt_key_free(k);
                msg_print(89629, e->code, MSG_DEST_STDERR, "Failed to set AES key for file encryption: %s\n",
                          STX_KIND_TEXT, etext(e));
                return nullptr;
            }
            ctx->key = k;
            memcpy(ctx->digest, digest, AES_DIGEST_LEN);
        } else {
            ctx->key = copy_key(Default_enc);
            // Both parts are required: data encrypted without a valid digest could not be matched
            // to its key when it is read back.
            if (ctx->key == nullptr || !Default_digest_ok) {
                comssl_encrypt_key_free(ctx->key);
                ctx->key = nullptr;
                msg_print(87271, 145000, MSG_DEST_STDERR, "Unable to encrypt data.\n");
                return nullptr;
            }
            memcpy(ctx->digest, Default_digest, AES_DIGEST_LEN);
            if (!ctx->told_default) {
                /* The data is readable with the default key only: the operator must know. */
                msg_print(0, 1000, MSG_DEST_STDERR,
                          "No data-zone encryption key is available: save data is encrypted with the default "
                          "key.\n");
                ctx->told_default = 1;
            }
        }
        /*
        ** Every section carries its key's digest, whatever the keep-digest flag
        ** says: a reader that starts in the middle of the stream (file-level
        ** recover through the offset map) has no earlier section to learn it from.
        */
        ctx->have_digest = 1;
    }
    const char *plain = (const char *)inner + 8;
    // The body normally follows the inner header; a real pointer in the slot means it lies
    // elsewhere, while ASDF_IMMEDIATE_BODY is a marker and must not be read through.
    if (slot != nullptr && *slot != nullptr && *slot != ASDF_IMMEDIATE_BODY) plain = *slot;
    char *body = (char *)out + 8;
    // The prefix is inner type word at 0, unpadded length at 4, version at 8 and the 20-byte
    // digest at 12, with the ciphertext from 32. The words are in network order, as
    // aes_decrypt_section reads them.
    put32(body, inner->typevers);
    put32(body + 4, len);
    put32(body + 8, AES_SECTION_VERSION);
    memcpy(body + 12, ctx->have_digest ? ctx->digest : aes_digest_block(), AES_DIGEST_LEN);
    /* The chain restarts from the context's IV for every section (each section decrypts alone). */
    unsigned char iv[AES_IV_LEN];
    // Works on a copy, so the context's IV stays the same for the next section whatever the cipher
    // call does to its argument.
    memcpy(iv, ctx->iv, AES_IV_LEN);
    int outlen = (int)padded;
    errinfo *e = nullptr;
    if (padded > 0)
        e = comssl_encrypt_data((const unsigned char *)plain, (int)len, iv, AES_IV_LEN,
                                (unsigned char *)body + 32, &outlen, ctx->key);
    if (e != nullptr || (uint32_t)outlen != padded) {
        msg_print(87271, 145000, MSG_DEST_STDERR, "Unable to encrypt data.\n");
        return nullptr;
    }
    out->typevers = ASDF_TYPEVERS(ASDF_AES_TYPE, 0);
    // Counts the prefix but not the 8-byte header: 100 plain bytes give 112 + 32 = 144.
    out->length = padded + 32;
    // The separate body is now inside out, so the slot is cleared to keep it from being used a
    // second time. On failure the slot is left alone.
    if (slot != nullptr && *slot != nullptr && *slot != ASDF_IMMEDIATE_BODY) *slot = nullptr;
    return out;
}

/* Sets ctx's key for a section with digest and version; false when none fits (message 74913 given). */
static bool decrypt_key_for(asdf_aes_ctx *ctx, unsigned char *digest, int version)
{
    // The default key and its digest must exist before the comparison further down.
    default_keys_ready();
    unsigned char key[AES_KEY_LEN];
    // Flag 0 asks for a decryption key by the digest found in the section. If the hook has none,
    // the default key is tried, but only when its digest matches.
    if (Key_hook != nullptr && Key_hook(ctx, key, version, digest, 0) == 1) {
        comssl_encrypt_key *k = nullptr;
        errinfo *e = comssl_encrypt_key_new(&k);
        if (e == nullptr) e = comssl_set_decrypt_key(key, AES_KEY_LEN, 256, k);
        explicit_bzero(key, sizeof key);
        if (e != nullptr) {
            comssl_encrypt_key_free(k);
            msg_print(89630, e->code, MSG_DEST_STDERR, "Failed to set AES key for file decryption: %s\n",
                      STX_KIND_TEXT, etext(e));
            return false;
        }
        // The old key is released only once its replacement is ready, so a failure to set up the
        // new one leaves the context as it was.
        comssl_encrypt_key_free(ctx->key);
        ctx->key = k;
    } else if (Default_digest_ok && Default_dec != nullptr &&
               memcmp(digest, Default_digest, AES_DIGEST_LEN) == 0) {
        comssl_encrypt_key_free(ctx->key);
        ctx->key = copy_key(Default_dec);
        if (ctx->key == nullptr) return false;
    } else {
        msg_print(74913, 145000, MSG_DEST_STDERR, "Invalid decryption key specified.\n");
        err_accrue("Invalid decryption key specified.\n");
        comssl_encrypt_key_free(ctx->key);
        ctx->key = nullptr;
        ctx->have_digest = 0;
        // Raises the result to at least 4 and never lowers it; aes_unwrap reads it to choose
        // between a warning and a failure.
        if (ctx->result < 4) ctx->result = 4;
        return false;
    }
    memcpy(ctx->digest, digest, AES_DIGEST_LEN);
    ctx->have_digest = 1;
    return true;
}

// Reverses aes_encrypt_section: checks the lengths, selects the key, decrypts and restores the
// inner header in out. On entry out->length is the room for the body; on success it becomes the
// inner length. Returns null on any failure.
asdf_hdr *aes_decrypt_section(asdf_hdr *sect, char *body, asdf_hdr *out, asdf_aes_ctx *ctx)
{
    if (sect == nullptr || body == nullptr || out == nullptr || ctx == nullptr) return nullptr;
    uint32_t blen = sect->length;
    // A body shorter than the prefix has no complete fields to read, and the subtractions of 32
    // below rely on this check.
    if (blen < 32) {
        char a[24], b[24];
        snprintf(a, sizeof a, "%ld", (long)blen - 32);
        snprintf(b, sizeof b, "%ld", 0L);
        msg_print(87272, 145000, MSG_DEST_STDERR, "AES decryption expected %ld bytes, but got %ld.\n",
                  STX_KIND_LONG, a, STX_KIND_LONG, b);
        if (ctx->result < 4) ctx->result = 4;
        return nullptr;
    }
    uint32_t itv = get32(body), ilen = get32(body + 4);
    int version = (int)get32(body + 8);
    // Computed in 64 bits because the length comes from the data: 0xffffffff + 15 would wrap to 14
    // in 32 bits and round to 0, matching a section without ciphertext.
    uint64_t padded = ((uint64_t)ilen + 15) / 16 * 16;
    // The ciphertext must be exactly the padded inner length: a body of 144 leaves 112, which fits
    // an inner length of 97 to 112.
    if (padded != blen - 32) {
        char a[24], b[24];
        snprintf(a, sizeof a, "%ld", (long)blen - 32);
        snprintf(b, sizeof b, "%ld", (long)padded);
        msg_print(87272, 145000, MSG_DEST_STDERR, "AES decryption expected %ld bytes, but got %ld.\n",
                  STX_KIND_LONG, a, STX_KIND_LONG, b);
        if (ctx->result < 4) ctx->result = 4;
        return nullptr;
    }
    // An unexpected version is reported but does not end the call; the version is also passed to
    // the key hook, which may refuse it.
    if (version != AES_SECTION_VERSION) {
        char v[24];
        snprintf(v, sizeof v, "%d", version);
        msg_print(87273, 142000, MSG_DEST_STDERR, "AES decryption version number %d is unknown.\n",
                  STX_KIND_INT, v);
    }
    unsigned char digest[AES_DIGEST_LEN];
    memcpy(digest, body + 12, AES_DIGEST_LEN);
    /*
    ** A context with a key keeps it for sections that name it (or name no key,
    ** as older writers did); a section under another key selects that key.
    */
    bool keep =
        ctx->key != nullptr && ((ctx->have_digest && memcmp(digest, ctx->digest, AES_DIGEST_LEN) == 0) ||
                                memcmp(digest, aes_digest_block(), AES_DIGEST_LEN) == 0);
    if (!keep && !decrypt_key_for(ctx, digest, version)) return nullptr;
    // Must come before decryption, which writes the whole padded length, and before out->length is
    // overwritten with the result.
    if (padded > out->length) {
        msg_print(87274, 145000, MSG_DEST_STDERR, "Unable to decrypt data.\n");
        return nullptr;
    }
    unsigned char iv[AES_IV_LEN];
    memcpy(iv, ctx->iv, AES_IV_LEN);
    int outlen = (int)padded;
    errinfo *e = nullptr;
    if (padded > 0)
        e = comssl_decrypt_data((const unsigned char *)body + 32, (int)padded, iv, AES_IV_LEN,
                                (unsigned char *)out + 8, &outlen, ctx->key);
    if (e != nullptr || (uint64_t)outlen != padded) {
        msg_print(87274, 145000, MSG_DEST_STDERR, "Unable to decrypt data.\n");
        return nullptr;
    }
    out->typevers = itv;
    // The unpadded length cuts off the fill bytes: of 112 decrypted bytes, 100 count when the
    // prefix says 100.
    out->length = ilen;
    return out;
}

// Runs the encryption with the calling thread's context and marks the file as failed when no
// section could be made.
asdf_hdr *aes_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate)
{
    asdf_hdr *r = aes_encrypt_section(sect, out, asdf_aes_ctx_current(), separate);
    if (r == nullptr) asmfile_raise(file, ASMFILE_FAILED);
    return r;
}

asdf_hdr *aes_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file)
{
    asdf_aes_ctx *ctx = asdf_aes_ctx_current();
    asdf_hdr *r = aes_decrypt_section(sect, body, out, ctx);
    // The result persists in the context until a reset, so this looks at the highest value
    // recorded so far, not just at the current section.
    if (r == nullptr) asmfile_raise(file, ctx->result >= 4 ? ASMFILE_WARNING : ASMFILE_FAILED);
    return r;
}

int datazone_key_for_encrypt(asdf_aes_ctx *ctx, unsigned char *key, int mode, unsigned char *digest, int flag)
{
    (void)ctx;
    if (mode != 1 || flag != 1 || key == nullptr || digest == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Only a successful fetch is kept; after a failure the next call asks the source again.
    if (!Dz_kept) {
        if (!fetch_datazone(Dz_key, Dz_digest)) return 0;
        Dz_kept = 1;
    }
    memcpy(key, Dz_key, AES_KEY_LEN);
    memcpy(digest, Dz_digest, AES_DIGEST_LEN);
    return 1;
}

// Takes the same arguments as datazone_key_for_encrypt but asks the source on every call and
// neither uses nor changes the kept key.
int datazone_key_fetch(asdf_aes_ctx *ctx, unsigned char *key, int mode, unsigned char *digest, int flag)
{
    (void)ctx;
    if (mode != 1 || flag != 1 || key == nullptr || digest == nullptr) {
        errno = EINVAL;
        return 0;
    }
    return fetch_datazone(key, digest) ? 1 : 0;
}

void datazone_key_forget(void)
{
    // Clearing the flag makes the next encryption fetch both key and digest again, so the old
    // digest left behind is never handed out.
    Dz_kept = 0;
    explicit_bzero(Dz_key, sizeof Dz_key);
}

// Must run before the two lookup routines, which fail with EINVAL while the lock is null. A
// repeated call keeps the existing mutex.
void aes_key_list_lock_init(void)
{
    if (List_lock == nullptr) List_lock = kp_mutex_new();
}

// Finds a decryption key by digest, filling the list on first use. Returns 1 with the key copied,
// or 0 when the digest is unknown or the arguments are not those of a version 1 decryption.
int aes_key_list_lookup(asdf_aes_ctx *ctx, unsigned char *key, int version, unsigned char *digest, int flag)
{
    (void)ctx;
    if (List_lock == nullptr || version != 1 || flag != 0 || digest == nullptr) {
        errno = EINVAL;
        return 0;
    }
    kp_mutex_lock(List_lock);
    if (!List_filled) fill_list_locked();
    bool found = find_locked(key, digest);
    kp_mutex_unlock(List_lock);
    return found ? 1 : 0;
}

int aes_key_list_refresh_lookup(asdf_aes_ctx *ctx, unsigned char *key, int version, unsigned char *digest,
                                int flag)
{
    (void)ctx;
    if (List_lock == nullptr || version != 1 || flag != 0 || digest == nullptr) {
        errno = EINVAL;
        return 0;
    }
    kp_mutex_lock(List_lock);
    // Starts over so that a changed data-zone key or phrase is picked up; keys added by hand are
    // dropped too and have to be added again.
    if (Key_list != nullptr) Key_list->clear();
    fill_list_locked();
    bool found = find_locked(key, digest);
    kp_mutex_unlock(List_lock);
    return found ? 1 : 0;
}

// One hook for both directions: flag 1 takes the kept data-zone key, anything else searches the
// list. The third argument is the mode when encrypting and the section version when decrypting.
int aes_key_hook(asdf_aes_ctx *ctx, unsigned char *key, int mode, unsigned char *digest, int flag)
{
    return flag == 1 ? datazone_key_for_encrypt(ctx, key, mode, digest, flag)
                     : aes_key_list_lookup(ctx, key, mode, digest, flag);
}

// Takes no lock itself, because fill_list_locked calls it with List_lock already held.
void aes_key_list_add(const unsigned char *key)
{
    if (key == nullptr) return;
    key_entry ent;
    memcpy(ent.key, key, AES_KEY_LEN);
    memset(ent.digest, 0, sizeof ent.digest);
    errinfo *e = aes_key_digest(key, ent.digest);
    if (e != nullptr) {
        printf("error=%s\n", etext(e));
        if (traced()) debugprintf("\nCannot calculate digest of a key: %s", etext(e));
    }
    if (Key_list == nullptr) Key_list = new std::vector<key_entry>();
    Key_list->insert(Key_list->begin(), ent);
}

void aes_key_list_add_phrase(const char *text)
{
    if (text == nullptr || *text == '\0') return;
    unsigned char k[AES_KEY_LEN];
    string_crypt_key_digest(text, (int)strlen(text), 1000, k);
    aes_key_list_add(k);
}

// Searches the list as it stands and never fills it, so before the first lookup it sees only keys
// added by hand. It also works before the lock has been created.
int aes_key_list_find(unsigned char *key, const unsigned char *digest)
{
    if (List_lock != nullptr) kp_mutex_lock(List_lock);
    bool found = find_locked(key, digest);
    if (List_lock != nullptr) kp_mutex_unlock(List_lock);
    return found ? 1 : 0;
}

void aes_key_list_clear(void)
{
    if (List_lock != nullptr) kp_mutex_lock(List_lock);
    delete Key_list;
    Key_list = nullptr;
    // Lets the next aes_key_list_lookup build the list again.
    List_filled = 0;
    if (List_lock != nullptr) kp_mutex_unlock(List_lock);
}

// Returns a zeroed entry with four words in sub, the first set to 1, or null after a message. The
// caller releases it with glr_om_type_entry_free.
glr_om_type_entry *glr_om_type_entry_new(int aes)
{
    glr_om_type_entry *e = (glr_om_type_entry *)calloc(1, sizeof *e);
    if (e == nullptr) {
        msg_print(0, 4, MSG_DEST_STDERR,
                  "Failed to allocate memory for GLR savefile asdf section type entry.\n");
        return nullptr;
    }
    e->kind = aes ? 1 : 0;
    e->sub = (uint32_t *)calloc(4, sizeof(uint32_t));
    if (e->sub == nullptr) {
        msg_print(0, 4, MSG_DEST_STDERR,
                  aes ? "Failed to allocate memory for GLR savefile aes asdf offset map type entry.\n"
                      : "Failed to allocate memory for GLR savefile asdf offset map type entry.\n");
        // Nothing half-built is returned: the entry itself goes when its array cannot be
        // allocated.
        free(e);
        return nullptr;
    }
    e->sub[0] = 1;
    return e;
}

void glr_om_type_entry_free(glr_om_type_entry *e)
{
    if (e == nullptr) return;
    free(e->sub);
    free(e);
}

// Works in two steps: a null buffer asks for the writer's own area and its size, and a later call
// with a buffer writes *length bytes to the descriptor. Failure gives null, with the length set to
// 0 in the write step.
char *glr_om_write_hook(glr_om_writer *w, char *buffer, uint32_t *length)
{
    if (w == nullptr || length == nullptr) return nullptr;
    if (buffer == nullptr) {
        *length = sizeof w->area;
        return w->area;
    }
    uint32_t done = 0;
    // A write may take fewer bytes than asked: if 5000 of 8192 are taken, the next round sends the
    // remaining 3192. A length of 0 writes nothing and succeeds.
    while (done < *length) {
        ssize_t n = write(w->fd, buffer + done, *length - done);
        // An interrupted call has written nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too; carrying on without progress could loop forever.
        if (n <= 0) {
            *length = 0;
            return nullptr;
        }
        done += (uint32_t)n;
    }
    *length = done;
    return buffer;
}
