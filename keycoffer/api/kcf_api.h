/*
** The credential store's interface conventions: context and store handles
** with their tags, the caller's application record, status codes and their
** messages, and the small functions every caller needs.
*/
#pragma once

#include "keycoffer/cse/cse_file.h"

#include <stdint.h>

struct store_state;
struct lib_handle;

/* Tags: live while in use, dead just before the handle is freed. */
#define KCF_CONTEXT_TAG 0x434E5458ull      /* CNTX */
#define KCF_CONTEXT_DEAD_TAG 0x42435458ull /* BCTX */
#define KCF_STORE_TAG 0x4C4F434Bull        /* LOCK */
#define KCF_STORE_DEAD_TAG 0x424C434Bull   /* BLCK */

/* The store path a store handle keeps, without its terminator. */
#define KCF_HANDLE_PATH_MAX 263

/* Status codes the interface returns (messages in internal_kcf_getErrorMessage). */
enum {
    KCF_OK = 0,
    KCF_INVALID_ARGS = -1,
    KCF_HMAC_FAILED = -16,
    KCF_DECRYPT_FAILED = -17,
    KCF_ENCRYPT_FAILED = -18,
    KCF_HASH_FAILED = -23,
    KCF_NO_MEMORY = -24,
    KCF_UNIMPLEMENTED = -37,
    KCF_INVALID_HANDLE = -38,
    KCF_CRYPTO_NOT_INITIALISED = -48,
    KCF_FUNCTION_NOT_FOUND = -57,
    KCF_LIBRARY_NOT_FOUND = -58,
    KCF_NO_CONTEXT = -72,
};

/* One independent use of the library. */
typedef struct kcf_context {
    uint64_t tag;              /* KCF_CONTEXT_TAG while alive */
    struct store_state *state; /* owned */
    struct lib_handle *crypto; /* the registered crypto module, or null */
    void *application;         /* the caller's application record; never read */
} kcf_context;

/* One open store. */
typedef struct kcf_store {
    uint64_t tag;                       /* KCF_STORE_TAG while open */
    void *io;                           /* the IO handle current at open */
    char path[KCF_HANDLE_PATH_MAX + 1]; /* the store path */
    kcf_context *context;               /* where the store was opened */
} kcf_store;

/* Owned by the caller; the library allocates only the handle cell. */
typedef struct kcf_application {
    void *caller;      /* the caller's own pointer, never touched */
    void **handleCell; /* holds the caller's library handle, or null */
} kcf_application;

#ifdef __cplusplus
extern "C" {
#endif

/* which: 0 IO handle, 1 store path, 2 context, 3 (get only) the context's store_state. -1 for a bad handle.
 */
KCF_EXPORT int getKeycofferData(kcf_store *store, int which, void **out);
/* which 1 copies the text; a path longer than 263 bytes is refused with -1. */
KCF_EXPORT int setKeycofferData(kcf_store *store, int which, void *value);
/* which: 0 store_state, 1 application record, 2 crypto module. -1 for a bad handle. */
KCF_EXPORT int getContextData(kcf_context *context, int which, void **out);
KCF_EXPORT int setContextData(kcf_context *context, int which, void *value);
/* Read and write the application record's handle cell. */
KCF_EXPORT int setInternalData(kcf_application *application, void *value);
KCF_EXPORT int getInternalData(kcf_application *application, void **out);

/* Zeroed handles with the live tag, or null; the free functions set the dead tag first. */
KCF_EXPORT kcf_store *createKeycofferHandle(void);
KCF_EXPORT kcf_context *createContextHandle(void);
KCF_EXPORT void freeKeycofferHandle(kcf_store *store);
KCF_EXPORT void freeContextHandle(kcf_context *context);

/* A new context with its store_state for application (not null). */
KCF_EXPORT int internal_kcf_createContext(kcf_application *application, kcf_context **out);
/* Unloads the crypto module, destroys the store_state and frees the context. */
KCF_EXPORT int internal_kcf_freeContext(kcf_context *context);
/* Closes the record's crypto handles, unloads the module and clears it from the context. */
KCF_EXPORT int internal_kcf_unloadCryptoProvider(kcf_context *context, struct store_state *state);
/* Keeps the caller's library handle in a cell of the record; null frees the cell. */
KCF_EXPORT int internal_setHandle(kcf_application *application, void *library);
KCF_EXPORT int internal_getHandle(kcf_application *application, void **out);
/* Zero a text up to its terminator, or length bytes of a buffer. */
KCF_EXPORT void internal_kcf_shredString(char *text);
KCF_EXPORT void internal_kcf_shredBuffer(void *buffer, uint32_t length);
/* Frees what the library returned. */
KCF_EXPORT void internal_kcf_free(void *pointer);
/* A new copy (caller frees with internal_kcf_free) of status's message. */
KCF_EXPORT void internal_kcf_getErrorMessage(int status, char **out);

#ifdef __cplusplus
}
#endif
