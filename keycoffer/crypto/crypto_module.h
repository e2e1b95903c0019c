/*
** Loading the crypto module by path from a canonical folder, making and
** releasing its initialised providers, and finding the FIPS module's folder.
*/
#pragma once

#include "keycoffer/cse/cse_file.h"
#include "platform/obscurel/obscurel.h"

#include <stdint.h>

typedef CSE::OBSCUREL::V34::ObscurelProvider kcf_provider;
typedef CSE::OBSCUREL::V34::ObscurelCrypto kcf_service;

/* Statuses of the loader and the crypto handles. */
enum {
    KCF_CRYPTO_OK = 0,
    KCF_CRYPTO_NO_MEMORY = 7,
    KCF_CRYPTO_NO_HANDLE = 15,
    KCF_CRYPTO_DECRYPT_FAILED = 17,
    KCF_CRYPTO_ARGUMENT = 33,
    KCF_CRYPTO_NOT_FOUND = 95,
    KCF_CRYPTO_RAISED = -1, /* a failure raised inside a module call */
};

/* The opened module; owned by the library context from registration to unload. */
typedef struct lib_handle {
    void **library;          /* owned cell holding the loader's handle */
    char *providerName;      /* class the factory is asked for */
    char *fipsLocation;      /* folder handed to the provider at initialise */
    int32_t fipsMode;        /* 1 at load; FIPS when greater than 0 */
    int32_t randomGenerator; /* 2048 at load */
    int32_t initialised;     /* 1 once a provider initialised; settings are fixed then */
} lib_handle;

extern "C" {

/*
** Opens <directory>/<file> (default libObscurel-MardexKiv433.so); directory
** must be given in canonical form. Null with 95 (not found, not canonical, not
** loadable) or 7 in *status; on success *status is left alone.
*/
KCF_EXPORT lib_handle *internal_crypto_loadCryptoModule(const char *directory, const char *file,
                                                        const char *provider, int *status);
/* Closes the module and frees the record: 0, or 15 without record or library. */
KCF_EXPORT int internal_crypto_unloadCryptoModule(lib_handle *module);
/* A new initialised provider, or null; *status the module's code or 15. */
KCF_EXPORT kcf_provider *internal_crypto_createCrypto(lib_handle *module, int *status);
/* Destroys a provider through its own release function; null does nothing. */
KCF_EXPORT void internal_crypto_deleteCryptoProvider(kcf_provider *provider);
/* Destroys a crypto or key service; null does nothing. */
KCF_EXPORT void internal_crypto_deleteObscurelCrypto(kcf_service *service);
/* directory/$variable, $variable, or a copy of directory; null for none. Caller frees. */
KCF_EXPORT char *shimutil_getLibraryPath(const char *directory, const char *variable);
/* As shimutil_getLibraryPath, else the folder the loader finds libcorvcrypt.so in. Caller frees. */
KCF_EXPORT char *shimutil_getFIPS140LibraryPath(const char *directory, const char *variable);
}

/* A printable form of a pointer for the "%x" of trace lines. */
#define KCF_PTR(p) ((unsigned int)(uintptr_t)(p))
