/*
** The record each library context owns: the open store's entry map and
** settings, its protected keys, the registered callbacks and providers and the
** crypto handles, guarded by one recursive lock; the names of the entries the
** library reserves for itself, and the check of caller-chosen item names.
*/
#pragma once

#include "keycoffer/core/entry_map.h"
#include "keycoffer/core/file_callbacks.h"
#include "keycoffer/crypto/crypto_text.h"

#include <pthread.h>
#include <stdint.h>

#define KCF_STORE_PATH_MAX 4096
#define KCF_PASSPHRASE_MAX 256
#define KCF_MAC_BYTES 32
#define KCF_SALT_BYTES 64
#define KCF_PROVIDER_VERSION_MAX 32
#define KCF_INSTANCE_KEY_MAX 524

/* Reserved entries of a store's map (see internal_main_ValidateFieldName for those callers may not use). */
#define KCF_ENTRY_STORE_VERSION "____89417619"
#define KCF_ENTRY_ACCESS_MODE "____B56D7C35"
#define KCF_ENTRY_SHARE_THRESHOLD "____56C3AFE8"
#define KCF_ENTRY_SHARE_COUNT "____56E945F8"
#define KCF_ENTRY_SALT "____87A115BB"
#define KCF_ENTRY_ITERATIONS "____87A115BD"
#define KCF_ENTRY_MIN_LENGTH "____56CBC993"
#define KCF_ENTRY_MAX_LENGTH "____56B789EF"
#define KCF_ENTRY_SPECIAL_REQUIRED "____56AABBCC"
#define KCF_ENTRY_DIGIT_LETTER_REQUIRED "____56DDDEEE"
#define KCF_ENTRY_MIXED_CASE_REQUIRED "____56F1000D"
#define KCF_ENTRY_WRAPPED_KEY "____0F561e47"
#define KCF_ENTRY_KEY_MAC "____56473829"
#define KCF_ENTRY_HOST_LIST "____87A115BC"
#define KCF_ENTRY_PASSPHRASE "____B251D505"
#define KCF_ENTRY_NEW_MASTER_KEY "____55C29F15"
#define KCF_ENTRY_OLD_SHARE_BLOCK "____1F2E3D4C"
#define KCF_ENTRY_SHARES_PREFIX "_*SF*_"
#define KCF_ENTRY_STABLE_VALUES_PREFIX "_SSVS_"
#define KCF_ENTRY_STABLE_VERSION_PREFIX "_SSVVER_"
#define KCF_ENTRY_IMPORT_INSTANCE "_*SF*_____TMP"

/* The host's stable values, out as an array of count texts. */
typedef int (*kcf_stableValuesGet_fn)(void *context, const char *type, const char *version, char ***values,
                                      int *count);
typedef int (*kcf_stableValuesFree_fn)(void *context, char **values, int count);
/* The host's instance name, out as a text and its length. */
typedef int (*kcf_instanceNameGet_fn)(void *context, const char *type, const char *version, char **name,
                                      uint32_t *length);
typedef kcf_ioFree_fn kcf_instanceNameFree_fn;

typedef struct store_state {
    pthread_mutex_t *lock;                    /* recursive; held by every operation on the record */
    int32_t minPassphraseLength;              /* policy: 9 */
    int32_t maxPassphraseLength;              /* policy: 0 or less, no maximum */
    int32_t specialRequired;                  /* policy: 1 */
    int32_t digitAndLetterRequired;           /* policy: 1 */
    int32_t mixedCaseRequired;                /* policy: 1 */
    int32_t inMemory;                         /* the store has no file */
    uint8_t delayedKeys;                      /* system key held in the delayed form */
    uint8_t passphraseChange;                 /* set around the re-key of a passphrase change */
    int32_t lastError;                        /* status left by a step that returns a pointer */
    int32_t open;                             /* 1 while a store is open */
    kcf_map *entryMap;                        /* every entry of the open store (owned) */
    char storePath[KCF_STORE_PATH_MAX];       /* the open store's file */
    char passphrase[KCF_PASSPHRASE_MAX];      /* only during open or import; wiped */
    unsigned char mac[KCF_MAC_BYTES];         /* MAC of the wrapped master key */
    uint32_t macLength;                       /* its length */
    char *wrappedKey;                         /* master key sealed under the passphrase key (owned) */
    uint32_t wrappedKeyLength;                /* its length */
    hash_handle *hash;                        /* SHA-256, of the crypto registration */
    random_handle *random;                    /* of the crypto registration */
    encryption_handle *encryption;            /* of the crypto registration */
    encode_handle *encode;                    /* of the crypto registration */
    char **stableValues;                      /* the host's values as used for the shares (owned) */
    int32_t stableValuesLength;               /* how many */
    int32_t stale;                            /* forces the next cache check to reload */
    int32_t stableValueCount;                 /* values the provider supplied */
    unsigned char *shareBlock;                /* the protected shares of the master key (owned) */
    uint32_t shareBlockLength;                /* its length */
    kcf_ioCallbacks io;                       /* the store file's callbacks */
    kcf_stableValuesGet_fn getStableValues;   /* stable-value provider */
    kcf_stableValuesFree_fn freeStableValues; /* and its release */
    kcf_instanceNameGet_fn getInstanceName;   /* instance-name provider */
    kcf_instanceNameFree_fn freeInstanceName; /* and its release */
    void *fileHandle;                         /* what the init callback returned */
    char stableValueVersion[KCF_PROVIDER_VERSION_MAX];  /* handed to the stable-value provider */
    char instanceNameVersion[KCF_PROVIDER_VERSION_MAX]; /* handed to the instance-name provider */
    int32_t passphraseGiven;                            /* opened or created with a passphrase */
    int32_t accessMode;                                 /* 0, 1 or 2 */
    int32_t shareThreshold;                             /* stable values that must match: 5 */
    int32_t shareCount;                                 /* shares made: 7 */
    double storeVersion;                                /* -1.0 until known */
    char instanceKey[KCF_INSTANCE_KEY_MAX];             /* "_*SF*_" and the instance name */
    int32_t fileLock;                                   /* holds the exclusive file lock */
    int32_t stableValuesPending;                        /* share block renewed but not written */
    unsigned char salt[KCF_SALT_BYTES];                 /* first byte 0: no salt */
    uint32_t iterations;                                /* key-derivation iterations of the passphrase key */
    int32_t stableValuesChanged;                        /* fewer shares matched than were made */
    lib_handle *cryptoProvider;                         /* the module the context registered */
    void *callbackUser; /* the owning context; first argument of provider callbacks */
} store_state;

extern "C" {

/*
** A new record with its defaults, attached to the context (slot 0) when out is
** null, else handed back in *out. 0, or -24 when memory runs out.
*/
KCF_EXPORT int internal_main_createContext(void *context, store_state **out);
/* Frees what the record owns, then its lock and the record; the caller holds the lock. */
KCF_EXPORT void internal_main_deleteContext(store_state *state);
/*
** The defaults of a new record: the library's file callbacks, providers that
** answer -70 and -71, share count 7 and threshold 5, the stable-value version
** from the library version (up to its third dot; empty with fewer than two
** dots) and the instance-name version "1.0".
*/
KCF_EXPORT void internal_main_SetDefaultHandlers(store_state *state);
/* The default stable-value provider: -70. */
KCF_EXPORT int internal_kcf_cbGetStableValues(void *context, const char *type, const char *version,
                                              char ***values, int *count);
/* Called in place of the default provider by the stable-value retrieval: -70. */
KCF_EXPORT int internal_kcf_cbGetStableValuesWithKCVersion(void *context, const char *type,
                                                           const char *version, char ***values, int *count);
/* Frees a values array (internal_freeSSVS): 0. */
KCF_EXPORT int internal_kcf_cbFreeSVs(void *context, char **values, int count);
/* The default instance-name provider: -71. */
KCF_EXPORT int internal_kcf_cbGetSVInstanceName(void *context, const char *type, const char *version,
                                                char **name, uint32_t *length);
/* Frees count values (wiped) and the array; a count below 1 frees only the array. */
KCF_EXPORT void internal_freeSSVS(char **values, int count);
/* Releases the lock of the record *cell holds, if any. */
KCF_EXPORT void internal_main_unlockContext(store_state **cell);
/* Closes and unlocks the store file when the record holds its exclusive lock. */
KCF_EXPORT void internal_main_ReleaseFileLock(store_state *state);
/* The last error, cleared. */
KCF_EXPORT int internal_main_GetLastCtxError(store_state *state);
/* 0 for a name callers may use; -14 for one the library keeps to itself; -1 for none or empty. */
KCF_EXPORT int internal_main_ValidateFieldName(const char *name);
}
