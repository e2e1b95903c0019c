/*
** The binding of the credential-store library: libKeycoffer.so opened by
** name from a folder, its 41 functions resolved into one table, a library
** context with the crypto provider and the host's stable-value providers.
** A binding lives for one piece of work and belongs to the thread that made it.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KC_ERROR_CODE 53000 /* code of every binding error */
#define KC_PATH_SIZE 12288  /* folder and path buffers, terminator included */
#define KC_LIBRARY_NAME "libKeycoffer.so"
#define KC_CRYPTO_LIBRARY "libObscurel-OpenSSL.so"
#define KC_CRYPTO_PROVIDER "OpenSSLObscurelProvider"
#define KC_TRACE_LOG "keycoffer_trace.log"
#define KC_FUNCTION_COUNT 41

typedef void (*kcf_fn)(void); /* an entry the wrapper resolves but never calls */

/* The library's functions, in their fixed order. */
typedef struct KeycofferApplication {
    int (*internal_setHandle)(void *app, void *handle);
    int (*internal_getHandle)(void *app, void **handle);
    int (*internal_kcf_getErrorMessage)(int status, char **text);
    void (*internal_kcf_shredString)(char *text);
    void (*internal_kcf_shredBuffer)(void *buffer, uint32_t length);
    void (*internal_kcf_free)(void *memory);
    int (*internal_kcf_containsItem)(void *store, const char *name, int *flag);
    int (*internal_kcf_createItem)(void *store, const char *name, const void *value, uint32_t length);
    int (*internal_kcf_retrieveItem)(void *store, const char *name, unsigned char **value, uint32_t *length);
    kcf_fn internal_kcf_getItemLength;
    kcf_fn internal_kcf_getItem;
    int (*internal_kcf_updateItem)(void *store, const char *name, const void *value, uint32_t length);
    int (*internal_kcf_removeItem)(void *store, const char *name);
    kcf_fn internal_kcf_getLibraryVersion;
    int (*internal_kcf_create)(void *context, const char *path, const char *passphrase, uint8_t flag,
                               void **store);
    int (*internal_kcf_open)(void *context, const char *path, const char *passphrase, void **store);
    int (*internal_kcf_close)(void *store);
    kcf_fn internal_kcf_getKeycofferId;
    kcf_fn internal_kcf_getKeycofferMode;
    kcf_fn internal_kcf_setKeycofferPassphrasePolicy;
    kcf_fn internal_kcf_getKeycofferPassphrasePolicy;
    kcf_fn internal_kcf_getKeycofferProperty;
    int (*internal_kcf_addInstance)(void *store, const char *host);
    int (*internal_kcf_removeInstance)(void *store, const char *host);
    int (*internal_kcf_listInstances)(void *store, char **list);
    int (*internal_kcf_registerStableValueProvider)(void *context, const char *kind, const char *name,
                                                    void *get, void *release);
    int (*internal_kcf_registerSVInstanceNameProvider)(void *context, const char *kind, const char *name,
                                                       void *get, void *release);
    int (*internal_kcf_registerCryptoProvider)(void *context, const char *folder, const char *file,
                                               const char *name, int fips, int rng);
    int (*internal_kcf_getSSVMinThreshold)(void *store, int32_t *value);
    kcf_fn internal_kcf_getSSVMaxThreshold;
    int (*internal_kcf_setSSVThreshold)(void *store, int32_t threshold);
    kcf_fn internal_kcf_setSSVThresholds;
    int (*internal_kcf_changePassphrase)(void *store, const char *passphrase);
    int (*internal_kcf_setKeycofferMode)(void *store, int mode);
    kcf_fn internal_kcf_reKey;
    kcf_fn internal_kcf_registerIOHandlers;
    kcf_fn internal_kcf_changeKeycofferPassphrasePolicy;
    void *(*internal_kcf_setTraceCallback)(void *callback);
    int (*internal_kcf_createContext)(void *app, void **context);
    int (*internal_kcf_freeContext)(void *context);
    kcf_fn internal_kcf_importData;
} KeycofferApplication;

/* The application record the library hands back to every callback. */
typedef struct keycoffer_application {
    KeycofferApplication *table; /* function table, owned */
    void **handle_cell;          /* library handle cell, the library's own */
} keycoffer_application;

/* One binding: allocate it zero-filled, bind with libzq_keycoffer_initialize. */
typedef struct keycoffer_init_param {
    keycoffer_application *app; /* application record, owned */
    void *context;              /* library context, owned */
} keycoffer_init_param;

/* Opens folder/libKeycoffer.so (global, lazy); null for no folder or a path too long. */
void *LoadKCLibrary(const char *folder);

/*
** Loads the library from folder and resolves the 41 functions into a new
** table hung on *app. On failure the library is closed and the record
** (with its table) released: *app is null then. Null or an error.
*/
errinfo *create_keycoffer_application(const char *folder, keycoffer_application **app);

/* Frees the table, the handle cell and the record and closes the library. 0, -62 or getHandle's status. */
int release_keycoffer_application(keycoffer_application *app);

/*
** Binds the library of folder (null or empty: the appliance library's
** folder) into *param, which the caller allocated zero-filled. trace 1
** installs the trace hook. Null or an error; on error *param holds nothing.
*/
errinfo *libzq_keycoffer_initialize(const char *folder, keycoffer_init_param **param, int trace);

/* Frees the context, releases the application and frees param itself (null: nothing). */
void libzq_keycoffer_destroy(keycoffer_init_param *param);

/*
** *version gets a new copy of what function of folder/file returns; stays
** unset when the library has no such function. Null or an error.
*/
errinfo *libzq_keycoffer_get_library_version(const char *folder, const char *file, const char *function,
                                             char **version);

/* Probes the version of folder/file and traces how it compares to prefix; only a probe error is returned. */
errinfo *get_libcsp_version(const char *folder, const char *file, const char *function, const char *prefix,
                            int mount);

/* Nothing to mount on this platform: traces that. */
void libzq_keycoffer_mount(const char *folder);

/* The library's trace callback: appends one line to the credential-store trace file. */
int keycoffer4_trace_to_log(uint64_t thread, const char *time, const char *function, const char *message);

/* Puts folder in front of LD_LIBRARY_PATH unless it is there already. */
void libzq_append_to_system_path(const char *folder);

#ifdef __cplusplus
}

#include "quillet/base/errfailure.h"

/*
** A failure of the binding or of a store step (KC_ERROR_CODE): message msgid
** with its form's (kind, value) pairs as msg_create takes them, made where it
** is thrown or kept.
*/
template <class... Pairs> errfailure kc_failure(int msgid, const char *form, Pairs... pairs)
{
    errinfo *e = msg_create(msgid, KC_ERROR_CODE, form, pairs...);
    errfailure made(e);
    err_free(e);
    return made;
}

template <class... Pairs> [[noreturn]] void kc_fail(int msgid, const char *form, Pairs... pairs)
{
    throw kc_failure(msgid, form, pairs...);
}
#endif
