/*
** Handles, the application record, status messages and the small functions
** of the credential store's interface.
*/
#include "keycoffer/api/kcf_api.h"

#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/store_state.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdlib>
#include <cstring>

namespace
{

bool live_store(const kcf_store *store)
{
    return store && store->tag == KCF_STORE_TAG;
}

bool live_context(const kcf_context *context)
{
    return context && context->tag == KCF_CONTEXT_TAG;
}

struct message_entry {
    int status;
    const char *text;
};

const message_entry k_messages[] = {
    {0, "No error occurred."},
    {-1, "Invalid arguments provided to function."},
    {-2, "The internal encryption key could not be recovered."},
    {-3, "The passphrase was not specified or could not be retrieved from the Keycoffer."},
    {-5, "An incorrect Keycoffer passphrase was specified."},
    {-9,
     "The Keycoffer stable value threshold was not met because the system fingerprint has changed. To reset "
     "the system fingerprint, open the Keycoffer using the passphrase."},
    {-10, "The internal encryption keys are missing from the Keycoffer."},
    {-11, "The instance name key is missing from the Keycoffer."},
    {-14, "The specified item name is reserved for internal use and may not be accessed."},
    {-15, "An encrypted secret value failed signature validation."},
    {-16, "Failed to create simple hash message authentication code (HMAC)."},
    {-17, "The primary internal decryption routine failed."},
    {-18, "The primary internal encryption routine failed."},
    {-19, "The system fingerprint could not be decrypted. This occurs if no stable system values match."},
    {-20, "The system fingerprint could not be encrypted."},
    {-21, "The secondary internal encryption routine failed."},
    {-22, "The secondary internal decryption routine failed."},
    {-23, "The generation of an internal hash failed."},
    {-24, "A memory allocation error occurred."},
    {-25, "The system fingerprint values stored in the Keycoffer are corrupt."},
    {-26, "An error occurred while validating the system fingerprint."},
    {-28, "The Keycoffer file could not be opened."},
    {-31, "The requested Keycoffer entry could not be found."},
    {-34, "The requested Keycoffer entry could not be found in the internal map."},
    {-35, "The Keycoffer contains no entries."},
    {-36, "No Keycoffer filename was specified."},
    {-37, "Unimplemented function."},
    {-38, "An invalid Keycoffer handle was specified."},
    {-39, "The Keycoffer is corrupt and failed to load."},
    {-41, "A catastrophic system error occurred. Try reopening the Keycoffer."},
    {-43,
     "Access was denied to the Keycoffer because of insufficient user privileges or it is locked by another "
     "process."},
    {-44, "The Keycoffer file was not found."},
    {-45, "The Keycoffer filename contains invalid characters."},
    {-46, "Keycoffer authorization failed. This may occur if the specified passphrase is incorrect."},
    {-47, "The passphrase does not meet complexity requirements."},
    {-48, "The cryptography library was not initialized."},
    {-51, "Keycoffer already exists."},
    {-52, "An error occurred while reading Keycoffer data."},
    {-53,
     "The Keycoffer passphrase must be provided in order to use this function. Retry - open the Keycoffer "
     "with a passphrase."},
    {-54, "An error occurred while writing to the Keycoffer."},
    {-55, "The entry already exists in the Keycoffer."},
    {-57, "The specified function could not be located within the Keycoffer library."},
    {-58, "The Keycoffer or cryptography library could not be found."},
    {-59, "The Keycoffer file is newer than the active Keycoffer library. Retry with a newer version of the "
          "Keycoffer library."},
    {-60, "Keycoffer tampering was detected, so it cannot be read."},
    {-62, "Loading the Keycoffer DLLs failed."},
    {-70, "The System Stable Values has not been registered with Keycoffer."},
    {-71, "The Instance name for System Stable Values has not been registered with Keycoffer."},
};

} // namespace

extern "C" {

int getKeycofferData(kcf_store *store, int which, void **out)
{
    if (!live_store(store) || !out) return KCF_INVALID_ARGS;
    switch (which) {
    case 0:
        *out = store->io;
        break;
    case 1:
        *out = store->path;
        break;
    case 2:
        *out = store->context;
        break;
    case 3:
        if (!live_context(store->context)) return KCF_INVALID_ARGS;
        *out = store->context->state;
        break;
    default:
        break;
    }
    return KCF_OK;
}

int setKeycofferData(kcf_store *store, int which, void *value)
{
    if (!live_store(store)) return KCF_INVALID_ARGS;
    switch (which) {
    case 0:
        store->io = value;
        break;
    case 1: {
        // A cut path would name another file: refuse what does not fit.
        const char *path = static_cast<const char *>(value);
        if (!path || strlen(path) > KCF_HANDLE_PATH_MAX) return KCF_INVALID_ARGS;
        memcpy(store->path, path, strlen(path) + 1);
        break;
    }
    case 2:
        store->context = static_cast<kcf_context *>(value);
        break;
    default:
        break;
    }
    return KCF_OK;
}

int getContextData(kcf_context *context, int which, void **out)
{
    if (!live_context(context) || !out) return KCF_INVALID_ARGS;
    switch (which) {
    case 0:
        *out = context->state;
        break;
    case 1:
        *out = context->application;
        break;
    case 2:
        *out = context->crypto;
        break;
    default:
        break;
    }
    return KCF_OK;
}

int setContextData(kcf_context *context, int which, void *value)
{
    if (!live_context(context)) return KCF_INVALID_ARGS;
    switch (which) {
    case 0:
        context->state = static_cast<store_state *>(value);
        break;
    case 1:
        context->application = value;
        break;
    case 2:
        context->crypto = static_cast<lib_handle *>(value);
        break;
    default:
        break;
    }
    return KCF_OK;
}

int setInternalData(kcf_application *application, void *value)
{
    if (!application || !application->handleCell) return KCF_INVALID_ARGS;
    *application->handleCell = value;
    return KCF_OK;
}

int getInternalData(kcf_application *application, void **out)
{
    if (!application || !out || !application->handleCell) return KCF_INVALID_ARGS;
    *out = *application->handleCell;
    return KCF_OK;
}

kcf_store *createKeycofferHandle(void)
{
    auto *store = static_cast<kcf_store *>(calloc(1, sizeof(kcf_store)));
    if (store) store->tag = KCF_STORE_TAG;
    return store;
}

kcf_context *createContextHandle(void)
{
    auto *context = static_cast<kcf_context *>(calloc(1, sizeof(kcf_context)));
    if (context) context->tag = KCF_CONTEXT_TAG;
    return context;
}

void freeKeycofferHandle(kcf_store *store)
{
    if (!store) return;
    store->tag = KCF_STORE_DEAD_TAG;
    free(store);
}

void freeContextHandle(kcf_context *context)
{
    if (!context) return;
    context->tag = KCF_CONTEXT_DEAD_TAG;
    free(context);
}

int internal_kcf_createContext(kcf_application *application, kcf_context **out)
{
    if (!application || !out) return KCF_INVALID_ARGS;
    kcf_context *context = createContextHandle();
    if (!context) return KCF_NO_MEMORY;
    context->application = application;
    int status = internal_main_createContext(context, nullptr);
    if (status != KCF_OK) {
        freeContextHandle(context);
        return status;
    }
    *out = context;
    return KCF_OK;
}

int internal_kcf_unloadCryptoProvider(kcf_context *context, store_state *state)
{
    if (!live_context(context)) return KCF_INVALID_ARGS;
    if (state) {
        internal_kcf_closeEncryption(state->encryption);
        state->encryption = nullptr;
        internal_kcf_closeEncode(state->encode);
        state->encode = nullptr;
        internal_kcf_closeRandom(state->random);
        state->random = nullptr;
        internal_kcf_closeHash(state->hash);
        state->hash = nullptr;
        state->cryptoProvider = nullptr;
    }
    if (context->crypto) internal_crypto_unloadCryptoModule(context->crypto);
    context->crypto = nullptr;
    return KCF_OK;
}

int internal_kcf_freeContext(kcf_context *context)
{
    void *cell = nullptr;
    if (getContextData(context, 0, &cell) != KCF_OK) return KCF_INVALID_ARGS;
    auto *state = static_cast<store_state *>(cell);
    internal_kcf_unloadCryptoProvider(context, state);
    if (state) {
        cse_lockMutex(state->lock);
        internal_main_deleteContext(state);
    }
    freeContextHandle(context);
    return KCF_OK;
}

int internal_setHandle(kcf_application *application, void *library)
{
    if (!application) return KCF_INVALID_ARGS;
    if (!library) {
        free(application->handleCell);
        application->handleCell = nullptr;
        return KCF_OK;
    }
    if (application->handleCell) return KCF_INVALID_ARGS;
    application->handleCell = static_cast<void **>(calloc(1, sizeof(void *)));
    if (!application->handleCell) return KCF_INVALID_ARGS;
    *application->handleCell = library;
    return KCF_OK;
}

int internal_getHandle(kcf_application *application, void **out)
{
    if (!application || !out || !application->handleCell || !*application->handleCell)
        return KCF_INVALID_ARGS;
    *out = *application->handleCell;
    return KCF_OK;
}

void internal_kcf_shredString(char *text)
{
    if (!text) return;
    volatile char *p = text;
    while (*p)
        *p++ = 0;
}

void internal_kcf_shredBuffer(void *buffer, uint32_t length)
{
    if (!buffer) return;
    volatile unsigned char *p = static_cast<unsigned char *>(buffer);
    for (uint32_t i = 0; i < length; i++)
        p[i] = 0;
}

void internal_kcf_free(void *pointer)
{
    free(pointer);
}

void internal_kcf_getErrorMessage(int status, char **out)
{
    if (!out) return;
    const char *text = "Unknown error code.";
    for (const auto &entry : k_messages)
        if (entry.status == status) text = entry.text;
    *out = strdup(text);
}

} // extern "C"
