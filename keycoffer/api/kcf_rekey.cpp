/*
** Re-key, passphrase change and the salt of the passphrase key.
*/
#include "keycoffer/api/kcf_rekey.h"

#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_hosts.h"
#include "keycoffer/api/kcf_properties.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/passphrase_policy.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_items.h"
#include "keycoffer/core/store_keys.h"
#include "keycoffer/cse/cse_bytearray.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Replaces a store's master key and everything that depends on it, working on the store state in
// memory before any write to the file. A re-key copies the record into a Snapshot, wraps a fresh
// key under the passphrase key, seals the items again and then updates the hosts' copies; on
// failure the Snapshot goes back. A passphrase change runs the same re-key with passphraseChange
// raised, which leaves the cache update, the write and the release of the file lock to the caller.
// Both hold the state's lock throughout, one nested in the other, so that lock has to be
// re-entrant.
const char *const k_saved_passphrase = "____TMP";
// One byte more than the key: renew_key sets the extra last byte to 0 and stores it with the key,
// while the readers of the entry use the first KCF_MASTER_KEY_BYTES.
const uint32_t k_new_key_bytes = KCF_MASTER_KEY_BYTES + 1;

/* A copy of every entry as stored, to put back when a re-key fails part-way. */
kcf_map *copy_map(kcf_map **map)
{
    kcf_map *copy = nullptr;
    if (internal_kcf_mapCreate(&copy, KCF_MAP_CAPACITY) != 0) return nullptr;
    uint64_t cursor = 0, length = 0;
    const unsigned char *value = nullptr;
    // The walk yields names in their stored form, so they go into the copy with raw set to 1.
    // Hashing them again would make every later look-up by name miss.
    while (const char *name = internal_kcf_mapWalk(map, &value, &length, &cursor)) {
        // A successful set returns a handle of at least 1, so 0 or less means failure. The
        // half-filled copy is then destroyed, which also wipes the values already in it.
        if (internal_kcf_mapSetEntry(&copy, name, value, length, 1, nullptr, nullptr, nullptr) <= 0) {
            internal_kcf_mapDestroy(&copy);
            return nullptr;
        }
    }
    return copy;
}

/*
** What a re-key changes in the record. A failed re-key puts all of it back,
** so that the next write of this process stores the key its items belong to.
*/
struct Snapshot {
    // Owned by the Snapshot from take until restore hands it to the state; a map still here at the
    // end is destroyed with the Snapshot.
    kcf_map *map = nullptr;
    std::string wrapped;
    // Keeps a null pointer in the state apart from a block of length 0, which the string alone
    // could not do.
    bool hadWrapped = false;
    unsigned char mac[KCF_MAC_BYTES] = {};
    uint32_t macLength = 0;
    std::string shares;
    bool hadShares = false;
    unsigned char salt[KCF_SALT_BYTES] = {};
    uint32_t iterations = 0;

    // Changes nothing in the state. False means that the map could not be copied; map is then
    // null, and internal_kcf_reKey takes that as the sign that there is nothing to restore.
    bool take(store_state *state)
    {
        map = copy_map(&state->entryMap);
        hadWrapped = state->wrappedKey != nullptr;
        if (hadWrapped) wrapped.assign(state->wrappedKey, state->wrappedKeyLength);
        memcpy(mac, state->mac, sizeof mac);
        macLength = state->macLength;
        hadShares = state->shareBlock != nullptr;
        if (hadShares) shares.assign(reinterpret_cast<char *>(state->shareBlock), state->shareBlockLength);
        memcpy(salt, state->salt, sizeof salt);
        iterations = state->iterations;
        return map != nullptr;
    }
    void restore(store_state *state)
    {
        // Destroying the current map also wipes a new master key that is still parked in it when
        // the re-key stopped half-way.
        internal_kcf_mapDestroy(&state->entryMap);
        state->entryMap = map;
        // Ownership has moved to the state. Without this the destructor would destroy the map that
        // the state now uses.
        map = nullptr;
        kcf_freeWiped(state->wrappedKey, state->wrappedKeyLength);
        state->wrappedKey = nullptr;
        state->wrappedKeyLength = 0;
        if (hadWrapped) {
            // One byte is added for the terminator, which wrappedKeyLength does not count: a
            // wrapped text of 88 characters takes 89 bytes and is recorded as 88. The share block
            // below is binary and gets no terminator.
            state->wrappedKey = static_cast<char *>(malloc(wrapped.size() + 1));
            if (state->wrappedKey) {
                memcpy(state->wrappedKey, wrapped.data(), wrapped.size());
                state->wrappedKey[wrapped.size()] = '\0';
                state->wrappedKeyLength = static_cast<uint32_t>(wrapped.size());
            }
        }
        memcpy(state->mac, mac, sizeof mac);
        state->macLength = macLength;
        kcf_freeWiped(state->shareBlock, state->shareBlockLength);
        state->shareBlock = nullptr;
        state->shareBlockLength = 0;
        if (hadShares) {
            state->shareBlock = static_cast<unsigned char *>(malloc(shares.size()));
            if (state->shareBlock) {
                memcpy(state->shareBlock, shares.data(), shares.size());
                state->shareBlockLength = static_cast<uint32_t>(shares.size());
            }
        }
        memcpy(state->salt, salt, sizeof salt);
        state->iterations = iterations;
        // Should a copy above have failed, the file still holds the old state.
        state->stale = 1;
    }
    // Runs on every way out of the re-key, so the copies don't outlive it. After restore, or after
    // a failed take, map is null and internal_kcf_mapDestroy returns at once; an empty string has
    // length 0 and nothing to wipe.
    ~Snapshot()
    {
        internal_kcf_mapDestroy(&map);
        kcf_wipe(&wrapped[0], wrapped.size());
        kcf_wipe(&shares[0], shares.size());
        kcf_wipe(mac, sizeof mac);
    }
};

/* A re-key: the new key, its wrapping and every sealing that follows it. */
int renew_key(store_state *state)
{
    unsigned char *newKey = internal_kcf_generateRandomBytes(state->random, k_new_key_bytes);
    if (!newKey) return KCF_NO_MEMORY;
    newKey[KCF_MASTER_KEY_BYTES] = 0;

    unsigned char *passphrase = nullptr;
    uint32_t passphraseLength = 0;
    int status = internal_main_Retrieve(state, KCF_ENTRY_PASSPHRASE, &passphrase, &passphraseLength, nullptr);
    // The passphrase is stored with its terminator, which must not enter the derivation: "abc" is
    // stored as 4 bytes and gives a length of 3. strnlen keeps the search inside the entry should
    // there be no terminator.
    const uint32_t textLength =
        status == KCF_OK
            ? static_cast<uint32_t>(strnlen(reinterpret_cast<char *>(passphrase), passphraseLength))
            : 0;
    unsigned char *pkey = nullptr;
    // A passphrase that can't be retrieved and an empty one end alike, with KCF_NO_MEMORY and no
    // key derived.
    if (status != KCF_OK || textLength == 0) {
        status = KCF_NO_MEMORY;
    } else {
        int derived = 0;
        pkey = internal_kcf_deriveKey(state, passphrase, textLength, KCF_MASTER_KEY_BYTES, &derived);
        if (!pkey) status = -21;
    }
    kcf_freeWiped(passphrase, passphraseLength);

    char *wrapped = nullptr;
    uint32_t wrappedLength = 0;
    if (status == KCF_OK) {
        int sealed = internal_kcf_encryptSecret(state->encryption, pkey, KCF_MASTER_KEY_BYTES, newKey,
                                                KCF_MASTER_KEY_BYTES, &wrapped, &wrappedLength);
        if (sealed != KCF_OK || !wrapped) status = sealed == 17 ? -5 : -22;
    }
    kcf_freeWiped(pkey, KCF_MASTER_KEY_BYTES);
    if (status == KCF_OK) {
        uint32_t macLength = 0;
        // The MAC is keyed with the new master key and taken over the wrapped text, so the two are
        // replaced together: an old MAC would not match the new wrapping.
        unsigned char *mac = internal_kcf_generateHMAC(state, newKey, KCF_MASTER_KEY_BYTES, wrapped,
                                                       wrappedLength, &macLength);
        if (!mac || macLength < KCF_MAC_BYTES) {
            kcf_freeWiped(mac, macLength);
            kcf_freeWiped(wrapped, wrappedLength);
            status = KCF_HMAC_FAILED;
        } else {
            // From here the state owns the wrapped text, which is why it is freed on the failing
            // branches only.
            kcf_freeWiped(state->wrappedKey, state->wrappedKeyLength);
            state->wrappedKey = wrapped;
            state->wrappedKeyLength = wrappedLength;
            memcpy(state->mac, mac, KCF_MAC_BYTES);
            state->macLength = KCF_MAC_BYTES;
            kcf_freeWiped(mac, macLength);
        }
    } else {
        kcf_freeWiped(wrapped, wrappedLength);
    }
    // The key is parked under a name in the entry map because internal_main_ReKeyKeycoffer takes
    // only the state and looks the key up there.
    if (status == KCF_OK &&
        internal_kcf_mapSetEntry(&state->entryMap, KCF_ENTRY_NEW_MASTER_KEY, newKey, k_new_key_bytes, 0,
                                 state->encode, state->cryptoProvider, state->hash) <= 0)
        status = KCF_NO_MEMORY;
    kcf_freeWiped(newKey, k_new_key_bytes);

    if (status == KCF_OK) status = internal_main_ReKeyKeycoffer(state);
    // On failure the parked key is left in the map. The Snapshot was taken before it was put
    // there, so restoring the old map removes it.
    if (status != KCF_OK) return status;

    uint64_t parkedLength = 0;
    // Deleting returns a private copy of the entry, so the key is still at hand for the steps
    // below while the map, and with it the next write, no longer contains it.
    unsigned char *parked =
        internal_kcf_mapDeleteEntry(&state->entryMap, KCF_ENTRY_NEW_MASTER_KEY, &parkedLength, 0,
                                    state->encode, state->cryptoProvider, state->hash);
    if (!parked || parkedLength < KCF_MASTER_KEY_BYTES) {
        kcf_freeWiped(parked, parkedLength);
        return KCF_DECRYPT_FAILED;
    }
    status = internal_main_SVRecode(nullptr, state, parked, KCF_MASTER_KEY_BYTES);
    if (status != KCF_OK) KCF_TRACE("internal_kcf_reKey", "Error creating new version of key: %d", status);
    // Hosts added but not yet opened hold the key in the delayed form; it follows too.
    if (status == KCF_OK) status = kcf_resealDelayedHosts(state, parked);
    if (status == KCF_OK && state->shareBlock) {
        // This host must open what it writes: its block yields the new key, or nothing is written.
        uint32_t length = 0;
        unsigned char *check = internal_main_GetSFPProtectedMstrKey(state, &length);
        if (!check || length != KCF_MASTER_KEY_BYTES || memcmp(check, parked, KCF_MASTER_KEY_BYTES) != 0)
            status = -26;
        kcf_freeWiped(check, length);
    }
    kcf_freeWiped(parked, parkedLength);
    return status;
}

} // namespace

extern "C" {

// Without a random generator this returns KCF_OK and leaves the buffer as it came, so a caller has
// to look at the first byte to learn whether there is a salt. Setting the lowest bit turns a first
// byte of 0x00 into 0x01 and 0x40 into 0x41, and leaves 0x41 alone.
int internal_main_createRandomSalt(store_state *state, int fillOnly, unsigned char *salt)
{
    if (!state || !salt) return KCF_INVALID_ARGS;
    if (!state->random) return KCF_OK;
    unsigned char *bytes = internal_kcf_generateRandomBytes(state->random, KCF_SALT_BYTES);
    if (!bytes) {
        KCF_TRACE(__func__, "Failure to generate random bytes");
        return KCF_NO_MEMORY;
    }
    memcpy(salt, bytes, KCF_SALT_BYTES);
    kcf_freeWiped(bytes, KCF_SALT_BYTES);
    // A first byte 0 marks a store without salt: this salt must never read as none.
    salt[0] |= 1;
    // internal_kcf_reKey stops here: it needs the bytes alone, since setSaltIter would write the
    // store before the key is wrapped anew.
    if (fillOnly) return KCF_OK;
    cse_byteArray array{};
    if (cse_initializeByteArray(&array, KCF_SALT_BYTES, salt) != CSE_BA_OK) {
        KCF_TRACE(__func__, "Error initializing array to set random salt (%d)", KCF_NO_MEMORY);
        return KCF_NO_MEMORY;
    }
    int status = setSaltIter(state, array.data);
    cse_shredByteArray(&array);
    if (status != KCF_OK) KCF_TRACE(__func__, "Error setting random salt (%d)", status);
    return status;
}

// Needs a state opened with its passphrase. A store not held in memory has its cache updated
// first; the two entries are then set one after the other, and the store is written only if both
// succeeded.
int setSaltIter(store_state *state, const unsigned char *salt)
{
    const char *self = "setSaltIter";
    KCF_TRACE(self, "Entering");
    if (!state) return KCF_INVALID_ARGS;
    if (state->passphraseGiven != 1) return -53;
    if (!salt) return KCF_INVALID_ARGS;
    int status = state->inMemory ? KCF_OK : internal_main_UpdateCache(state, 1, nullptr);
    if (status != KCF_OK) return status;
    uint32_t keyLength = 0;
    // The key is not used for the entries. Fetching it shows that this host can open the store
    // before anything is changed; if it can't, the context's last error is returned, or -2 when
    // none is recorded.
    unsigned char *key = internal_main_GetSFPProtectedMstrKey(state, &keyLength);
    if (!key) {
        status = internal_main_GetLastCtxError(state);
        internal_main_ReleaseFileLock(state);
        return status ? status : -2;
    }
    cse_byteArray array{};
    status = cse_initializeByteArray(&array, KCF_SALT_BYTES, salt) == CSE_BA_OK ? KCF_OK : KCF_NO_MEMORY;
    if (status == KCF_OK) status = internal_kcf_setBAEntry(state, &array, KCF_ENTRY_SALT);
    cse_shredByteArray(&array);
    if (status == KCF_OK) {
        state->iterations = 1000000;
        status = internal_kcf_setNumericValue(state, 1000000, KCF_ENTRY_ITERATIONS);
    }
    if (status == KCF_OK) {
        status = internal_main_UpdateKeyCoffer(state);
        if (status != KCF_OK) KCF_TRACE(self, "Exiting with error: %d", status);
    }
    internal_main_ReleaseFileLock(state);
    kcf_freeWiped(key, keyLength);
    return status;
}

// Works in two passes: the first decodes each item and seals it under the parked key into a list,
// the second puts the list into the map. The parked key must be in the map beforehand, and the
// caller removes it afterwards.
int internal_main_ReKeyKeycoffer(store_state *state)
{
    const char *self = "internal_main_ReKeyKeycoffer";
    KCF_TRACE(self, "Entering");
    if (!state) return KCF_INVALID_ARGS;
    // Sealed first and put in afterwards, so that a failure leaves every item as it was.
    std::vector<std::pair<std::string, std::string>> resealed;
    int status = KCF_OK;
    uint64_t cursor = 0, length = 0;
    const unsigned char *value = nullptr;
    while (const char *name = internal_kcf_mapWalk(&state->entryMap, &value, &length, &cursor)) {
        unsigned char *data = nullptr;
        uint32_t dataLength = 0;
        // A value that doesn't decode is passed over and stays in the map as it is; it does not
        // fail the re-key.
        if (internal_main_decodeDataBuffer(state, reinterpret_cast<const char *>(value),
                                           static_cast<uint32_t>(length), &data, &dataLength) != KCF_OK)
            continue;
        KCF_TRACE("reKeyEntries", "Entering");
        uint64_t keyLength = 0;
        // Looked up once for each item that decodes, as a copy that is wiped right after use. A
        // map in which nothing decodes therefore returns KCF_OK without the key being asked for.
        unsigned char *key = internal_kcf_mapGetEntry(&state->entryMap, KCF_ENTRY_NEW_MASTER_KEY, &keyLength,
                                                      0, state->encode, state->cryptoProvider, state->hash);
        char *sealed = nullptr;
        uint32_t sealedLength = 0;
        int step = KCF_DECRYPT_FAILED;
        if (!key || keyLength < KCF_MASTER_KEY_BYTES)
            KCF_TRACE("reKeyEntries", "Exiting because could not retrieve enc key");
        else
            step = internal_main_encodeDataBuffer(state, name, data, dataLength, &sealed, &sealedLength, key,
                                                  KCF_MASTER_KEY_BYTES);
        kcf_freeWiped(key, keyLength);
        kcf_freeWiped(data, dataLength);
        if (step != KCF_OK) {
            kcf_freeWiped(sealed, sealedLength);
            status = KCF_DECRYPT_FAILED;
            break;
        }
        resealed.emplace_back(name, std::string(sealed, sealedLength));
        kcf_freeWiped(sealed, sealedLength);
    }
    // The loop goes on after a failed set, without setting any more, so that each sealed copy
    // still gets wiped. Entries set before the failure stay changed here; the Snapshot of
    // internal_kcf_reKey reverts them.
    for (auto &entry : resealed) {
        if (status == KCF_OK &&
            internal_kcf_mapSetEntry(&state->entryMap, entry.first.c_str(), entry.second.data(),
                                     entry.second.size(), 1, nullptr, nullptr, nullptr) <= 0)
            status = KCF_DECRYPT_FAILED;
        kcf_wipe(&entry.second[0], entry.second.size());
    }
    if (status != KCF_OK) state->lastError = status;
    KCF_TRACE(self, "Exiting");
    return status;
}

// Prepares the salt and cache, takes the Snapshot, lets renew_key change the state, and then
// either writes the store or restores it. With passphraseChange raised it neither updates the
// cache nor writes, because the new passphrase is so far only in the entry map.
int internal_kcf_reKey(kcf_store *store)
{
    const char *self = "internal_kcf_reKey";
    KCF_TRACE(self, "Entering");
    void *cell = nullptr;
    if (getKeycofferData(store, 3, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    int status = KCF_OK;
    // The salt changes only together with the wrapped key derived with it, in one write: a
    // store that has a salt keeps it, one without gets its first here.
    unsigned char salt[KCF_SALT_BYTES] = {};
    bool newSalt = false;
    if (!state->passphraseChange) {
        if (state->salt[0] == 0) {
            status = internal_main_createRandomSalt(state, 1, salt);
            if (status != KCF_OK) KCF_TRACE(self, "Error generating salt: %d", status);
            // Without a random generator the salt call succeeds but the buffer stays zero; the
            // test of the first byte keeps that from being taken for a salt.
            newSalt = status == KCF_OK && salt[0] != 0;
        }
        if (status == KCF_OK) status = internal_main_UpdateCache(state, 1, nullptr);
    }
    Snapshot before;
    if (status == KCF_OK && !before.take(state)) status = KCF_NO_MEMORY;
    // Tested a second time because the cache was updated after the first test: a salt found there
    // by now is kept. This follows the Snapshot, so a failed re-key also takes the new salt back.
    if (status == KCF_OK && newSalt && state->salt[0] == 0) {
        memcpy(state->salt, salt, sizeof salt);
        state->iterations = 1000000;
    }
    kcf_wipe(salt, sizeof salt);
    const bool setMemory = !state->inMemory;
    // While inMemory is 1, code such as setSaltIter skips the cache update, which suits a state
    // that is half changed. The flag is lowered again on success and failure alike, but only if it
    // was raised here.
    if (setMemory) state->inMemory = 1;
    if (status == KCF_OK) status = renew_key(state);
    if (setMemory) state->inMemory = 0;
    // A null map means that an earlier step failed or the copy did, and then renew_key has not run
    // and there is nothing to put back.
    if (status != KCF_OK && before.map) before.restore(state);
    if (status == KCF_OK && !state->passphraseChange) {
        status = internal_main_UpdateKeyCoffer(state);
        if (status != KCF_OK) KCF_TRACE(self, "Error updating KeyCoffer: %d", status);
    } else if (!state->passphraseChange) {
        internal_main_ReleaseFileLock(state);
    }
    KCF_TRACE(self, "Exiting with code: %d", status);
    cse_unlockMutex(state->lock);
    return status;
}

// Parks the old passphrase under a temporary name, stores the new one and runs the re-key, which
// derives the wrapping key from whatever passphrase the map then holds. The old one is needed only
// if that re-key fails.
int internal_kcf_changePassphrase(kcf_store *store, const char *passphrase)
{
    const char *self = "internal_kcf_changePassphrase";
    KCF_TRACE(self, "Entering");
    if (!passphrase || !*passphrase) return -3;
    void *cell = nullptr;
    if (getKeycofferData(store, 3, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    int status = KCF_OK;
    if (state->passphraseGiven != 1)
        status = -53;
    else if (internal_main_checkPassphraseWithUserPolicy(state, passphrase) < 1)
        status = -47;
    bool setMemory = false;
    if (status == KCF_OK && !state->inMemory) {
        status = internal_main_UpdateCache(state, 1, nullptr);
        if (status == KCF_OK) {
            // Raised only after the cache update succeeded, and remembered in setMemory so that
            // the end of the method knows whether to lower the flag and write the store.
            state->inMemory = 1;
            setMemory = true;
        }
    }
    unsigned char *old = nullptr;
    uint32_t oldLength = 0;
    if (status == KCF_OK &&
        internal_main_Retrieve(state, KCF_ENTRY_PASSPHRASE, &old, &oldLength, nullptr) != KCF_OK)
        status = -3;
    if (status == KCF_OK && internal_kcf_mapSetEntry(&state->entryMap, k_saved_passphrase, old, oldLength, 0,
                                                     state->encode, state->cryptoProvider, state->hash) <= 0)
        status = -3;
    if (status == KCF_OK)
        status = internal_main_Store(state, KCF_ENTRY_PASSPHRASE, passphrase,
                                     static_cast<uint32_t>(strlen(passphrase) + 1));
    if (status == KCF_OK) {
        state->passphraseChange = 1;
        status = internal_kcf_reKey(store);
        state->passphraseChange = 0;
        uint64_t savedLength = 0;
        // The entry is found after success and failure alike, since the re-key took its Snapshot
        // with the entry already in the map. It is removed before the write below, so the old
        // passphrase isn't stored under the temporary name.
        unsigned char *saved =
            internal_kcf_mapDeleteEntry(&state->entryMap, k_saved_passphrase, &savedLength, 0, state->encode,
                                        state->cryptoProvider, state->hash);
        // A failed re-key put the record back; the old passphrase item is in force again.
        if (status != KCF_OK && saved)
            internal_main_Store(state, KCF_ENTRY_PASSPHRASE, saved, static_cast<uint32_t>(savedLength));
        kcf_freeWiped(saved, savedLength);
    }
    kcf_freeWiped(old, oldLength + 1);
    if (setMemory) state->inMemory = 0;
    // A store that was already held in memory on entry is not written here; its changes stay in
    // the state.
    if (status == KCF_OK && setMemory) {
        status = internal_main_UpdateKeyCoffer(state);
        if (status != KCF_OK) KCF_TRACE(self, "Exiting with error: %d", status);
    }
    internal_main_ReleaseFileLock(state);
    if (status == KCF_OK) KCF_TRACE(self, "Exiting");
    cse_unlockMutex(state->lock);
    return status;
}

} // extern "C"
