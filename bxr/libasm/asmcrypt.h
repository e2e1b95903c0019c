/*
** Save-data encryption: AES sections (type 0x19) with key digests, the
** default keys, the key hooks of the encrypting and the decrypting program,
** the decrypting program's key list, and the offset-map helpers of the
** file-level recover.
*/
#pragma once

#include "bxr/libasm/asdf.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

#define AES_KEY_LEN 32
#define AES_DIGEST_LEN 20
#define AES_IV_LEN 16
#define AES_SECTION_VERSION 1
#define AES_DIGEST_BLOCK_LEN 4321
#define ASDF_AES_TYPE 0x19

struct comssl_encrypt_key;

/* The fields of the ASDF context that encryption uses; one per thread and stream. */
typedef struct asdf_aes_ctx {
    struct comssl_encrypt_key *key;       /* key of the stream's sections, or null before the first */
    unsigned char iv[AES_IV_LEN];         /* the one initialisation vector of every section */
    int keep_digest;                      /* keep the key's digest in digest */
    unsigned char digest[AES_DIGEST_LEN]; /* the key's digest */
    int have_digest;                      /* digest holds the key's digest */
    int result;                           /* raised to 4 on a refused section */
    int told_default;                     /* the fall-back to the default key was logged */
} asdf_aes_ctx;

/* The calling thread's context. */
asdf_aes_ctx *asdf_aes_ctx_current(void);
/* Frees ctx's key and clears it for a new stream (the IV stays). */
void asdf_aes_ctx_reset(asdf_aes_ctx *ctx);

/* Key hook: (context, out key, mode or version, digest, direction flag) -> 1 when it supplies a key. */
typedef int (*aes_key_hook_fn)(asdf_aes_ctx *ctx, unsigned char *key, int mode, unsigned char *digest,
                               int flag);
/* Installs the process's key hook (null: none); returns the previous one. */
aes_key_hook_fn set_encrypt_hook(aes_key_hook_fn hook);

/*
** Source of the data-zone key: by default the backup server's query
** (bxr_datazone_key; none in server-independent mode, which has no server);
** a program or test may install another; null restores the default.
*/
typedef errinfo *(*datazone_key_source_fn)(unsigned char key[AES_KEY_LEN]);
void set_datazone_key_source(datazone_key_source_fn fn);
/* The default source: the data-zone key of the thread's backup server. */
errinfo *datazone_key_from_server(unsigned char key[AES_KEY_LEN]);

/* The default pass phrase (33 characters unless set); a run-time setting to set before threads start. */
const char *get_aes_default_phrase(void);
void set_aes_default_phrase(const char *phrase);
/* The fixed block that follows a key in its digest. */
const unsigned char *aes_digest_block(void);

/* SHA-1 over the 32 key bytes and the fixed block; error 142534 for a null output. */
errinfo *aes_key_digest(const unsigned char *key, unsigned char *digest);

/*
** Encrypts inner (host-order header, body behind it or in *slot when that
** holds a real pointer) into the AES section at out (room for the padded
** body + 40 bytes). The section, or null (message 87271 or 89629).
*/
asdf_hdr *aes_encrypt_section(asdf_hdr *inner, asdf_hdr *out, asdf_aes_ctx *ctx, char **slot);
/*
** Decrypts the AES section sect (host-order header) with body into out,
** whose length gives the room of its data area. The inner section (host
** order, body behind it), or null with ctx->result raised as the section rules say.
*/
asdf_hdr *aes_decrypt_section(asdf_hdr *sect, char *body, asdf_hdr *out, asdf_aes_ctx *ctx);

/* Wrapper and unwrapper of the module "aes" for the ASDF chains; failures raise file's status. */
asdf_hdr *aes_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate);
asdf_hdr *aes_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file);

/* Hooks (see the module text). */
int datazone_key_for_encrypt(asdf_aes_ctx *ctx, unsigned char *key, int mode, unsigned char *digest,
                             int flag);
int datazone_key_fetch(asdf_aes_ctx *ctx, unsigned char *key, int mode, unsigned char *digest, int flag);
int aes_key_list_lookup(asdf_aes_ctx *ctx, unsigned char *key, int version, unsigned char *digest, int flag);
int aes_key_list_refresh_lookup(asdf_aes_ctx *ctx, unsigned char *key, int version, unsigned char *digest,
                                int flag);
int aes_key_hook(asdf_aes_ctx *ctx, unsigned char *key, int mode, unsigned char *digest, int flag);

/* The decrypting program's key list. */
void aes_key_list_lock_init(void);
void aes_key_list_add(const unsigned char *key);
void aes_key_list_add_phrase(const char *text);
int aes_key_list_find(unsigned char *key, const unsigned char *digest);
/* Empties the list and lets the next lookup fill it again (process end, tests). */
void aes_key_list_clear(void);
/* Forgets the kept data-zone key of the encrypting program. */
void datazone_key_forget(void);

/* Offset-map type entry: kind 1 for AES maps, 0 for plain ones, owning a 16-byte sub-record. */
typedef struct glr_om_type_entry {
    int kind;
    uint32_t *sub; /* four words: 1, 0, 0, 0 */
} glr_om_type_entry;
glr_om_type_entry *glr_om_type_entry_new(int aes);
void glr_om_type_entry_free(glr_om_type_entry *e);

/* Writer of the offset-map file stream: a descriptor and its buffer area. */
typedef struct glr_om_writer {
    int fd;
    char area[32768];
} glr_om_writer;
/* Without buffer: offers the writer's area (*length its size); with one: writes *length bytes to the fd. */
char *glr_om_write_hook(glr_om_writer *w, char *buffer, uint32_t *length);
