/*
** The record each library context owns: the open store's settings, protected
** keys and crypto handles, guarded by one recursive lock. The entry map, the
** share block and the registered callbacks join it with the store core.
*/
#pragma once

#include "keycoffer/crypto/crypto_text.h"

#include <pthread.h>
#include <stdint.h>

#define KCF_STORE_PATH_MAX 4096
#define KCF_PASSPHRASE_MAX 256
#define KCF_MAC_BYTES 32
#define KCF_SALT_BYTES 64
#define KCF_PROVIDER_VERSION_MAX 32
#define KCF_INSTANCE_KEY_MAX 524

typedef struct store_state {
    pthread_mutex_t *lock;               /* recursive; held by every operation on the record */
    int32_t minPassphraseLength;         /* policy: 9 */
    int32_t maxPassphraseLength;         /* policy: 0 or less, no maximum */
    int32_t specialRequired;             /* policy: 1 */
    int32_t digitAndLetterRequired;      /* policy: 1 */
    int32_t mixedCaseRequired;           /* policy: 1 */
    int32_t inMemory;                    /* the store has no file */
    uint8_t delayedKeys;                 /* system key held in the delayed form */
    uint8_t passphraseChange;            /* set around the re-key of a passphrase change */
    int32_t lastError;                   /* status left by a step that returns a pointer */
    int32_t open;                        /* 1 while a store is open */
    char storePath[KCF_STORE_PATH_MAX];  /* the open store's file */
    char passphrase[KCF_PASSPHRASE_MAX]; /* only during open or import; wiped */
    unsigned char mac[KCF_MAC_BYTES];    /* MAC of the wrapped master key */
    uint32_t macLength;                  /* its length */
    char *wrappedKey;                    /* master key sealed under the passphrase key (owned) */
    uint32_t wrappedKeyLength;           /* its length */
    hash_handle *hash;                   /* SHA-256, of the crypto registration */
    random_handle *random;               /* of the crypto registration */
    encryption_handle *encryption;       /* of the crypto registration */
    encode_handle *encode;               /* of the crypto registration */
    int32_t stale;                       /* forces the next cache check to reload */
    int32_t stableValueCount;            /* values the provider supplied */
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
    void *callbackUser;                                 /* the owning context */
} store_state;

extern "C" {

/*
** A new record with its defaults, attached to the context (slot 0) when out is
** null, else handed back in *out. 0, or -24 when memory runs out.
*/
KCF_EXPORT int internal_main_createContext(void *context, store_state **out);
/* Frees what the record owns, then its lock and the record; the caller holds the lock. */
KCF_EXPORT void internal_main_deleteContext(store_state *state);
/* The last error, cleared. */
KCF_EXPORT int internal_main_GetLastCtxError(store_state *state);
}
