/*
** Host access list of a store.
*/
#include "keycoffer/api/kcf_hosts.h"

#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_keys.h"
#include "keycoffer/core/store_state.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Adds, removes and lists the hosts of a store and renews the key copies kept for them. A host
// appears twice in the state's entry map: as an entry named by prefix and host, holding its sealed
// key, and as an encoded name in the comma-separated host list. Adding and removing take the
// state's mutex through owner_record, refresh the cache, change the map and call
// internal_main_UpdateKeyCoffer only if all went well. They then release the file lock before the
// mutex.
const size_t k_hostMax = 511;

/* The record of a store opened with its passphrase, locked; null with the reason in *status. */
store_state *owner_record(kcf_store *store, const char *host, int *status)
{
    void *cell = nullptr;
    if (getKeycofferData(store, 3, &cell) != KCF_OK || !cell) {
        *status = KCF_INVALID_ARGS;
        return nullptr;
    }
    auto *state = static_cast<store_state *>(cell);
    // Taken before passphraseGiven is read, so that the check and the work that follows see the
    // same state.
    cse_lockMutex(state->lock);
    if (!host)
        *status = KCF_INVALID_ARGS;
    else if (state->passphraseGiven != 1)
        *status = -53;
    else if (strlen(host) < 1 || strlen(host) > k_hostMax)
        *status = KCF_INVALID_ARGS;
    else
        return state;
    // Only refusals get here. On success the mutex stays held and the caller must unlock it. A
    // host name of 511 bytes is accepted, one of 512 or an empty one is not.
    cse_unlockMutex(state->lock);
    return nullptr;
}

/* The host's copy of key sealed under a key from its entry name, as stored. */
int delayed_value(store_state *state, const std::string &entry, const unsigned char *key, std::string *value)
{
    const uint32_t keyLength = KCF_MASTER_KEY_BYTES;
    int status = 0;
    // The whole entry name, prefix included, goes into the derivation, so adding and resealing
    // must build it in the same way.
    unsigned char *hostKey = internal_kcf_deriveKey(state, entry.c_str(), static_cast<uint32_t>(entry.size()),
                                                    KCF_MASTER_KEY_BYTES, &status);
    if (!hostKey) return -21;
    char *sealed = nullptr;
    uint32_t sealedLength = 0;
    status = internal_kcf_encryptSecret(state->encryption, hostKey, KCF_MASTER_KEY_BYTES, key, keyLength,
                                        &sealed, &sealedLength);
    // Wiped before the status is looked at, so the host key goes on both paths.
    kcf_freeWiped(hostKey, KCF_MASTER_KEY_BYTES);
    if (status != KCF_OK) return status == 17 ? -5 : -22;
    int encodedStatus = 0;
    // sealedLength counts the terminator, so the encoded form includes it.
    char *encoded = internal_kcf_encode(state->encode, sealed, sealedLength, nullptr, &encodedStatus);
    kcf_freeWiped(sealed, sealedLength);
    // An encoder that returns null with status 0 still yields an error, so success always comes
    // with a value.
    if (!encoded) return encodedStatus ? encodedStatus : KCF_NO_MEMORY;
    *value = std::string(KCF_DELAYED_MARK) + encoded;
    free(encoded);
    return KCF_OK;
}

} // namespace

// Replaces the key copy of each listed host whose entry carries the delayed mark; other entries
// stay as they are. It takes no lock and writes no file, so both are left to the caller. key must
// hold KCF_MASTER_KEY_BYTES bytes.
int kcf_resealDelayedHosts(store_state *state, const unsigned char *key)
{
    uint64_t length = 0;
    unsigned char *list = internal_kcf_mapGetEntry(&state->entryMap, KCF_ENTRY_HOST_LIST, &length, 0,
                                                   state->encode, state->cryptoProvider, state->hash);
    // A store without a host list has nothing to renew, which counts as success.
    if (!list) return KCF_OK;
    char *names = nullptr;
    int count = 0;
    int status = internal_separateInstanceList(state, reinterpret_cast<char *>(list),
                                               static_cast<uint32_t>(length), &names, &count);
    free(list);
    if (status != KCF_OK) return status;
    std::string all = names;
    free(names);
    const size_t mark = strlen(KCF_DELAYED_MARK);
    size_t at = 0;
    // For "a,bc" the rounds take "a" with at 0 and "bc" with at 2, then at is 5, past the size of
    // 4. The empty test keeps an empty list from naming an entry by the bare prefix. A failure
    // ends the loop, and entries renewed before it stay renewed in the map.
    while (status == KCF_OK && !all.empty() && at <= all.size()) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        std::string entry = std::string(KCF_ENTRY_SHARES_PREFIX) + all.substr(at, comma - at);
        at = comma + 1;
        uint64_t stored = 0;
        unsigned char *value = internal_kcf_mapGetEntry(&state->entryMap, entry.c_str(), &stored, 0,
                                                        state->encode, state->cryptoProvider, state->hash);
        // The value must be longer than the mark, which also keeps memcmp within the stored bytes.
        const bool delayed = value && stored > mark && memcmp(value, KCF_DELAYED_MARK, mark) == 0;
        kcf_freeWiped(value, stored);
        if (!delayed) continue;
        std::string renewed;
        status = delayed_value(state, entry, key, &renewed);
        // The stored size includes the terminator, as in internal_kcf_addInstance. A result of 0
        // or less counts as failure.
        if (status == KCF_OK &&
            internal_kcf_mapSetEntry(&state->entryMap, entry.c_str(), renewed.c_str(), renewed.size() + 1, 0,
                                     state->encode, state->cryptoProvider, state->hash) <= 0)
            status = KCF_NO_MEMORY;
        kcf_wipe(&renewed[0], renewed.size());
    }
    return status;
}

extern "C" {

int internal_kcf_addInstance(kcf_store *store, const char *host)
{
    const char *self = "internal_kcf_addInstance";
    KCF_TRACE(self, "Entering");
    int status = KCF_OK;
    store_state *state = owner_record(store, host, &status);
    if (!state) {
        KCF_TRACE(self, "Exiting with code: %d", status);
        return status;
    }
    std::string entry = std::string(KCF_ENTRY_SHARES_PREFIX) + host;
    // The 1 goes with the ReleaseFileLock below, which runs whatever the outcome; listInstances
    // passes 0 and releases nothing.
    status = internal_main_UpdateCache(state, 1, nullptr);
    if (status == KCF_OK) {
        uint64_t length = 0;
        unsigned char *existing = internal_kcf_mapGetEntry(&state->entryMap, entry.c_str(), &length, 0,
                                                           state->encode, state->cryptoProvider, state->hash);
        // A host that already has an entry is refused with -55 and its key copy is left as it was.
        if (existing) {
            kcf_freeWiped(existing, length);
            status = -55;
        }
    }
    std::string value;
    if (status == KCF_OK) {
        uint32_t keyLength = 0;
        unsigned char *key = internal_main_GetSFPProtectedMstrKey(state, &keyLength);
        // delayed_value reads exactly KCF_MASTER_KEY_BYTES from key, so a missing key or another
        // length must stop here.
        status = key && keyLength == KCF_MASTER_KEY_BYTES ? delayed_value(state, entry, key, &value) : -46;
        kcf_freeWiped(key, keyLength);
    }
    if (status == KCF_OK &&
        internal_kcf_mapSetEntry(&state->entryMap, entry.c_str(), value.c_str(), value.size() + 1, 0,
                                 state->encode, state->cryptoProvider, state->hash) <= 0)
        status = KCF_NO_MEMORY;
    if (status == KCF_OK) {
        // Listed already or not, the host's copy is what opens the store for it.
        internal_main_addInstanceToList(state, entry.c_str(), 0);
        status = internal_main_UpdateKeyCoffer(state);
    }
    internal_main_ReleaseFileLock(state);
    // Both strings are wiped on every path, including those where value was never filled.
    kcf_wipe(&value[0], value.size());
    kcf_wipe(&entry[0], entry.size());
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int internal_kcf_addInstanceEx(kcf_store *store, const char *host)
{
    return internal_kcf_addInstance(store, host);
}

int internal_kcf_removeInstance(kcf_store *store, const char *host)
{
    const char *self = "internal_kcf_removeInstance";
    KCF_TRACE(self, "Entering");
    int status = KCF_OK;
    store_state *state = owner_record(store, host, &status);
    if (!state) {
        KCF_TRACE(self, "Exiting with code: %d", status);
        return status;
    }
    std::string entry = std::string(KCF_ENTRY_SHARES_PREFIX) + host;
    status = internal_main_UpdateCache(state, 1, nullptr);
    // The name leaves the list before the entry is deleted. If either step fails,
    // internal_main_UpdateKeyCoffer is not called.
    if (status == KCF_OK) status = internal_main_removeInstanceFromList(state, entry.c_str());
    if (status == KCF_OK) {
        uint64_t length = 0;
        unsigned char *removed = internal_kcf_mapDeleteEntry(
            &state->entryMap, entry.c_str(), &length, 0, state->encode, state->cryptoProvider, state->hash);
        if (!removed) {
            status = -31;
        } else {
            // The deleted value is the host's sealed key copy, so it is wiped and not just freed.
            kcf_freeWiped(removed, length);
            status = internal_main_UpdateKeyCoffer(state);
        }
    }
    internal_main_ReleaseFileLock(state);
    kcf_wipe(&entry[0], entry.size());
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int internal_kcf_listInstances(kcf_store *store, char **list)
{
    const char *self = "internal_kcf_listInstances";
    KCF_TRACE(self, "Entering");
    void *cell = nullptr;
    // Returns before the mutex is taken, so nothing has to be unlocked. owner_record can't serve
    // here because it demands a host name.
    if (!list || getKeycofferData(store, 3, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    int status = KCF_OK;
    if (state->passphraseGiven != 1) {
        status = -53;
        KCF_TRACE(self, "Exiting with error: %d", status);
    }
    // A store held in memory is listed from its map without a refresh.
    if (status == KCF_OK && !state->inMemory) status = internal_main_UpdateCache(state, 0, nullptr);
    if (status == KCF_OK) {
        uint64_t length = 0;
        unsigned char *value = internal_kcf_mapGetEntry(&state->entryMap, KCF_ENTRY_HOST_LIST, &length, 0,
                                                        state->encode, state->cryptoProvider, state->hash);
        if (!value) {
            // A missing host list gives -31, not an empty text.
            status = -31;
        } else {
            int count = 0;
            // *list receives a newly allocated text of decoded names, which the caller frees.
            status = internal_separateInstanceList(state, reinterpret_cast<char *>(value),
                                                   static_cast<uint32_t>(length), list, &count);
            free(value);
        }
    }
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

// Turns the stored list of separately encoded names into one text of plain names joined by commas.
// *names is set only on success, and a list that yields no name still succeeds with an empty text
// and a count of 0.
int internal_separateInstanceList(store_state *state, const char *value, uint32_t length, char **names,
                                  int *count)
{
    if (!state || !value || !names) return KCF_INVALID_ARGS;
    // value need not be terminated: exactly length bytes are taken, and the next line cuts them at
    // the first zero.
    std::string text(value, length);
    text = text.c_str();
    std::string joined;
    int n = 0;
    size_t at = 0;
    while (!text.empty() && at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = text.substr(at, comma - at);
        at = comma + 1;
        uint32_t hostLength = 0;
        int decoded = 0;
        unsigned char *host = piece.empty()
                                  ? nullptr
                                  : internal_kcf_decode(state->encode, piece.c_str(), &hostLength, &decoded);
        // Empty pieces and names that don't decode are skipped without an error. Three pieces with
        // a bad middle one give two names and a count of 2.
        if (!host) continue;
        // The comma goes in front of each name but the first, so skipped pieces leave no stray
        // commas.
        if (n++) joined += ",";
        joined.append(reinterpret_cast<char *>(host), hostLength);
        free(host);
    }
    // One zeroed byte beyond length, with the copy below capped at length, keeps the text
    // terminated.
    auto *out = static_cast<char *>(calloc(static_cast<size_t>(length) + 1, 1));
    if (!out) return KCF_NO_MEMORY;
    memcpy(out, joined.c_str(), joined.size() < length ? joined.size() : length);
    *names = out;
    if (count) *count = n;
    return KCF_OK;
}

} // extern "C"
