/*
** Item operations of the interface.
*/
#include "keycoffer/api/kcf_items.h"

#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_items.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Stores, reads and removes named items in the record behind a store handle. Values are encoded to
// text before sealing and decoded after opening, so arbitrary bytes survive the trip. The
// existence check, the length query and the copy into a caller's buffer all go through
// internal_kcf_retrieveItem, so each of them opens the whole item and wipes it afterwards. Create
// and update share store_item and differ only in whether the item must be absent or present. The
// record's lock guards each access to the record's contents.
store_state *record_of(kcf_store *store)
{
    void *cell = nullptr;
    if (getKeycofferData(store, 3, &cell) != KCF_OK) return nullptr;
    return static_cast<store_state *>(cell);
}

/* The item's decoded bytes (caller wipes and frees, one zero byte past *length). */
int retrieve(store_state *state, const char *name, unsigned char **out, uint32_t *length)
{
    unsigned char *text = nullptr;
    uint32_t textLength = 0;
    int status = internal_main_Retrieve(state, name, &text, &textLength, nullptr);
    if (status != KCF_OK) return status;
    uint32_t n = 0;
    int decoded = 0;
    unsigned char *bytes = internal_kcf_decode(state->encode, reinterpret_cast<char *>(text), &n, &decoded);
    kcf_freeWiped(text, textLength);
    // A decoder that gives no bytes and no status of its own is reported as -39, so a failure
    // cannot pass as KCF_OK.
    if (!bytes) return decoded ? decoded : -39;
    // The copy exists to add one zero byte after the data: an item of 5 bytes gets 6, with 5 as
    // its length. Callers in this code wipe length + 1 bytes when they free it, so the extra byte
    // must be allocated.
    auto *copy = static_cast<unsigned char *>(calloc(static_cast<size_t>(n) + 1, 1));
    if (copy) memcpy(copy, bytes, n);
    kcf_freeWiped(bytes, n);
    if (!copy) return KCF_NO_MEMORY;
    *out = copy;
    *length = n;
    return KCF_OK;
}

int store_item(kcf_store *store, const char *name, const void *value, uint32_t length, bool create)
{
    const char *self = "storeItem";
    KCF_TRACE(self, "Entering");
    int32_t found = 0;
    // This call takes and releases the record's lock itself, so it comes before the lock below. It
    // also rejects a null name. A retrieval failure other than -31 stops both create and update,
    // so an item that exists but does not open is not overwritten here.
    int status = internal_kcf_containsItem(store, name, &found);
    if (status == KCF_OK && create && found) status = -55;
    if (status == KCF_OK && !create && !found) status = -31;
    // Existence is judged before the value: creating an item that exists gives -55 even when value
    // is null or length is 0.
    if (status == KCF_OK && (!name || !value || length == 0)) status = KCF_INVALID_ARGS;
    store_state *state = status == KCF_OK ? record_of(store) : nullptr;
    if (status == KCF_OK && !state) status = KCF_INVALID_ARGS;
    if (status == KCF_OK) {
        cse_lockMutex(state->lock);
        uint32_t textLength = 0;
        int encoded = 0;
        char *text = internal_kcf_encode(state->encode, value, length, &textLength, &encoded);
        if (!text) {
            status = encoded ? encoded : KCF_NO_MEMORY;
        } else {
            // The zero terminator is stored with the text, because retrieve hands the opened text
            // to the decoder without a length. The count therefore comes from strlen, not from the
            // encoder.
            const uint32_t n = static_cast<uint32_t>(strlen(text) + 1);
            status = internal_main_Store(state, name, text, n);
            kcf_freeWiped(text, n);
        }
        cse_unlockMutex(state->lock);
    }
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

} // namespace

extern "C" {

int internal_kcf_retrieveItem(kcf_store *store, const char *name, unsigned char **value, uint32_t *length)
{
    const char *self = "internal_kcf_retrieveItem";
    KCF_TRACE(self, "Entering");
    store_state *state = record_of(store);
    if (!state) return KCF_INVALID_ARGS;
    int status = KCF_INVALID_ARGS;
    cse_lockMutex(state->lock);
    // The outputs are written only when retrieve succeeds. A null argument is also recorded in
    // lastError, which needs the record and so is tested under the lock.
    if (name && value && length)
        status = retrieve(state, name, value, length);
    else
        state->lastError = KCF_INVALID_ARGS;
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

// Only -31 is turned into success with *found 0. Other failures come back as they are, so a caller
// must look at the status before trusting *found. A null found is allowed.
int internal_kcf_containsItem(kcf_store *store, const char *name, int32_t *found)
{
    if (found) *found = 0;
    unsigned char *value = nullptr;
    uint32_t length = 0;
    int status = internal_kcf_retrieveItem(store, name, &value, &length);
    if (status == KCF_OK) {
        kcf_freeWiped(value, length + 1);
        if (found) *found = 1;
    }
    return status == -31 ? KCF_OK : status;
}

int internal_kcf_createItem(kcf_store *store, const char *name, const void *value, uint32_t length)
{
    return store_item(store, name, value, length, true);
}

int internal_kcf_updateItem(kcf_store *store, const char *name, const void *value, uint32_t length)
{
    return store_item(store, name, value, length, false);
}

int internal_kcf_getItemLength(kcf_store *store, const char *name, uint32_t *length)
{
    const char *self = "internal_kcf_getItemLength";
    KCF_TRACE(self, "Entering");
    unsigned char *value = nullptr;
    uint32_t n = 0;
    int status = internal_kcf_retrieveItem(store, name, &value, &n);
    if (status == KCF_OK) {
        kcf_freeWiped(value, n + 1);
        // *length is set only on success and leaves out the extra zero byte.
        if (length) *length = n;
    }
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int internal_kcf_getItem(kcf_store *store, const char *name, uint32_t size, unsigned char **buffer)
{
    const char *self = "internal_kcf_getItem";
    KCF_TRACE(self, "Entering");
    unsigned char *value = nullptr;
    uint32_t n = 0;
    // *buffer must already point to memory of the caller's; nothing is allocated for it here.
    int status = buffer && *buffer ? internal_kcf_retrieveItem(store, name, &value, &n) : KCF_INVALID_ARGS;
    if (status == KCF_OK) {
        // The size must match exactly: for an item of 16 bytes, both 15 and 32 are refused.
        // Callers can get the number from internal_kcf_getItemLength first.
        if (size == n) {
            memcpy(*buffer, value, n);
        } else {
            // Nothing copied: a short buffer would cut the secret, a long one hide its length.
            KCF_TRACE(self, "The supplied buffer is insufficient: %d", status);
            status = KCF_INVALID_ARGS;
        }
        kcf_freeWiped(value, n + 1);
    }
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int internal_kcf_removeItem(kcf_store *store, const char *name)
{
    const char *self = "internal_kcf_removeItem";
    KCF_TRACE(self, "Entering");
    store_state *state = record_of(store);
    if (!state) return KCF_INVALID_ARGS;
    cse_lockMutex(state->lock);
    int status = KCF_OK;
    if (!name) {
        state->lastError = KCF_INVALID_ARGS;
        status = KCF_INVALID_ARGS;
    }
    // Reserved names are refused before the file is touched, so a caller cannot delete the store's
    // own entries through this call.
    if (status == KCF_OK) status = internal_main_ValidateFieldName(name);
    if (status == KCF_OK) status = internal_main_UpdateCache(state, 1, nullptr);
    if (status == KCF_OK) {
        uint64_t length = 0;
        unsigned char *removed = internal_kcf_mapDeleteEntry(
            &state->entryMap, name, &length, 0, state->encode, state->cryptoProvider, state->hash);
        if (!removed) {
            status = -31;
            // Nothing changed, so no write follows, and the exclusive lock taken by the cache
            // update has to be given back here.
            internal_main_ReleaseFileLock(state);
        } else {
            // The map hands the deleted value over to the caller, which must wipe and free it.
            kcf_freeWiped(removed, length);
            status = internal_main_UpdateKeyCoffer(state);
        }
    }
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

} // extern "C"
