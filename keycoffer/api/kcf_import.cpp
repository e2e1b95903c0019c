/*
** Import of another store.
*/
#include "keycoffer/api/kcf_import.h"

#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_hosts.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_items.h"
#include "keycoffer/core/store_keys.h"
#include "keycoffer/cse/cse_platform.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Copies the hosts and items of a source store, given as text, into a destination that is already
// open. A temporary source record is built on the destination's crypto provider, set up from the
// callbacks or the passphrase, loaded from the text and stepped up to the current item form. Its
// hosts are then added through the store handle, and its items are opened under the source's key
// and sealed under the destination's. One status runs through these steps in order, so the first
// failure skips the rest, including the final write of the destination.
const char *const k_self = "internal_kcf_importData";

/* The temporary record of the source: its own crypto handles on the destination's module. */
int make_source(store_state *dest, store_state **out)
{
    store_state *source = nullptr;
    if (internal_main_createContext(nullptr, &source) != 0) return KCF_NO_MEMORY;
    *out = source;
    // From here the caller owns the record, even when a handle below cannot be made and an error
    // is returned, and must still pass it to delete_source. The creation statuses are dropped
    // because the check below looks for null handles instead.
    int ignored = 0;
    source->cryptoProvider = dest->cryptoProvider;
    source->hash = internal_kcf_createHash(dest->cryptoProvider, &ignored);
    source->random = internal_kcf_createRandom(dest->cryptoProvider, &ignored);
    source->encode = internal_kcf_createEncode(dest->cryptoProvider, &ignored);
    source->encryption = internal_kcf_createEncryption(dest->cryptoProvider, &ignored);
    if (!source->hash || !source->random || !source->encode || !source->encryption)
        return KCF_CRYPTO_NOT_INITIALISED;
    source->inMemory = 1;
    return KCF_OK;
}

// Accepts null, and a record whose handles were only partly made. The crypto provider is borrowed
// from the destination and is not closed here, since the destination goes on using it.
void delete_source(store_state *source)
{
    if (!source) return;
    if (source->hash) internal_kcf_closeHash(source->hash);
    if (source->random) internal_kcf_closeRandom(source->random);
    if (source->encode) internal_kcf_closeEncode(source->encode);
    if (source->encryption) internal_kcf_closeEncryption(source->encryption);
    kcf_wipe(source->passphrase, sizeof source->passphrase);
    internal_main_deleteContext(source);
}

/* Every entry that opens as an item, sealed again with seal; a failure to seal ends the walk. */
template <typename Reseal> int reseal_items(store_state *source, Reseal reseal)
{
    // The walk keeps a cursor into the map, so renewed values are gathered here and put back only
    // after it ends. Setting entries during the walk could disturb the cursor or the value
    // pointers it hands out.
    std::vector<std::pair<std::string, std::string>> renewed;
    int status = KCF_OK;
    uint64_t cursor = 0, length = 0;
    const unsigned char *value = nullptr;
    while (const char *name = internal_kcf_mapWalk(&source->entryMap, &value, &length, &cursor)) {
        std::string sealed;
        int step =
            reseal(name, reinterpret_cast<const char *>(value), static_cast<uint32_t>(length), &sealed);
        // A 1 from reseal means the entry did not open as an item, and it stays in the map as it
        // is. Another non-zero status ends the walk, but the entries sealed up to then are still
        // put back: if the third of three fails, the first two are renewed and the third's status
        // is returned.
        if (step == 1) continue;
        if (step != KCF_OK) {
            status = step;
            break;
        }
        renewed.emplace_back(name, std::move(sealed));
    }
    for (auto &entry : renewed) {
        internal_kcf_mapSetEntry(&source->entryMap, entry.first.c_str(), entry.second.data(),
                                 entry.second.size(), 1, nullptr, nullptr, nullptr);
        kcf_wipe(&entry.second[0], entry.second.size());
    }
    return status;
}

// Gives the sealed value as a string, so callers have no buffer to free; out is changed only on
// success. A null key is passed on as it is, which the upgrade steps rely on, while import_items
// gives the destination's key.
int seal_into(store_state *state, const char *name, const void *data, uint32_t length,
              const unsigned char *key, std::string *out)
{
    char *sealed = nullptr;
    uint32_t sealedLength = 0;
    int status = internal_main_encodeDataBuffer(state, name, data, length, &sealed, &sealedLength, key,
                                                KCF_MASTER_KEY_BYTES);
    if (status == KCF_OK) out->assign(sealed, sealedLength);
    kcf_freeWiped(sealed, sealedLength);
    return status;
}

/* Brings a source of an older version up to the current item form. */
int upgrade(store_state *source, double version)
{
    // Each step sets version to the value the next one tests, so an old source runs through all
    // that follow: 2.0 becomes 1.1, then 3.1, and its items are sealed twice. A version that
    // matches no step returns KCF_OK with nothing changed. Only this local copy moves on, not
    // source->storeVersion.
    if (version == 1.0 || version == 2.0) {
        uint64_t length = 0;
        unsigned char *block =
            internal_kcf_mapDeleteEntry(&source->entryMap, KCF_ENTRY_OLD_SHARE_BLOCK, &length, 1,
                                        source->encode, source->cryptoProvider, source->hash);
        if (!block) return -11;
        uint32_t plainLength = 0;
        int decoded = 0;
        // The decoder is given no input length, so the block must end in a zero byte before it may
        // be read as text. Without one, plain stays null and the step ends with -39.
        unsigned char *plain =
            length > 0 && block[length - 1] == '\0'
                ? internal_kcf_decode(source->encode, reinterpret_cast<char *>(block), &plainLength, &decoded)
                : nullptr;
        // The host's own entry gets the block in its encoded form, while the record below gets the
        // decoded bytes. An empty instanceKey skips this.
        if (source->instanceKey[0])
            internal_kcf_mapSetEntry(&source->entryMap, source->instanceKey, block, length, 1, nullptr,
                                     nullptr, nullptr);
        kcf_freeWiped(block, length);
        if (!plain || plainLength == 0) {
            kcf_freeWiped(plain, plainLength);
            return -39;
        }
        kcf_freeWiped(source->shareBlock, source->shareBlockLength);
        // The record takes ownership of plain, so it is not freed here.
        source->shareBlock = plain;
        source->shareBlockLength = plainLength;
        version = 1.1;
    }
    if (version == 1.1) {
        int status = reseal_items(
            source, [source](const char *name, const char *value, uint32_t length, std::string *out) -> int {
                unsigned char *data = nullptr;
                uint32_t n = 0;
                if (internal_main_Retrieve_1x(source, value, length, &data, &n) != KCF_OK) return 1;
                int encoded = 0;
                // The old form sealed the raw bytes, while the current one seals encoded text, so
                // the bytes are encoded before they are sealed again.
                char *text = internal_kcf_encode(source->encode, data, n, nullptr, &encoded);
                kcf_freeWiped(data, n + 1);
                if (!text) return KCF_NO_MEMORY;
                // The terminating zero is sealed with the text, so 8 characters become 9 bytes.
                // Item retrieval decodes the opened value as a zero-terminated string and depends
                // on it.
                const uint32_t textLength = static_cast<uint32_t>(strlen(text) + 1);
                int status = seal_into(source, name, text, textLength, nullptr, out);
                kcf_freeWiped(text, textLength);
                return status;
            });
        if (status != KCF_OK) return status;
        internal_kcf_upgradeMapToV30(&source->entryMap, source->encode, source->cryptoProvider, source->hash);
        version = 3.1;
    }
    if (version == 3.1) {
        // An item that cannot be sealed again ends this step, not the import.
        reseal_items(source,
                     [source](const char *name, const char *value, uint32_t length, std::string *out) -> int {
                         unsigned char *data = nullptr;
                         uint32_t n = 0;
                         // Items at this version already hold encoded text, so whatever opens is
                         // sealed again without an encoding step.
                         if (internal_main_decodeDataBuffer(source, value, length, &data, &n) != KCF_OK)
                             return 1;
                         int status = seal_into(source, name, data, n, nullptr, out);
                         kcf_freeWiped(data, n + 1);
                         return status;
                     });
    }
    return KCF_OK;
}

/* Adds every host of the source's access list to the destination's. */
int import_hosts(kcf_store *store, store_state *source)
{
    uint64_t length = 0;
    unsigned char *list = internal_kcf_mapGetEntry(&source->entryMap, KCF_ENTRY_HOST_LIST, &length, 0,
                                                   source->encode, source->cryptoProvider, source->hash);
    // A source without an access list has no hosts to add, which counts as success.
    if (!list) return KCF_OK;
    char *names = nullptr;
    int count = 0;
    int status = internal_separateInstanceList(source, reinterpret_cast<char *>(list),
                                               static_cast<uint32_t>(length), &names, &count);
    free(list);
    if (status != KCF_OK) return status;
    std::string all = names;
    free(names);
    size_t at = 0;
    // For "a,b" the first pass takes "a" and moves at to 2; the second takes "b" and moves it to
    // 4, past the size of 3, which ends the loop. Empty names, such as the one after a trailing
    // comma, are skipped.
    while (status == KCF_OK && !all.empty() && at <= all.size()) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        std::string host = all.substr(at, comma - at);
        at = comma + 1;
        if (host.empty()) continue;
        status = internal_kcf_addInstanceEx(store, host.c_str());
        // A host the destination already lists is no failure. Another error ends the loop, with
        // the hosts before it already added.
        if (status == -55) status = KCF_OK;
    }
    return status;
}

/* The source's items sealed under the destination's key, into the destination's map. */
int import_items(store_state *dest, store_state *source)
{
    // This must come before the source's key is fetched, because the upgrade may have changed
    // entries in the map since the load.
    internal_main_loadSystemKeysFromMap(source);
    uint32_t sourceLength = 0, destLength = 0;
    unsigned char *sourceKey = internal_kcf_GetMstrKeyEx(source, &sourceLength, 0, 0);
    unsigned char *destKey = internal_kcf_GetMstrKeyEx(dest, &destLength, 0, 0);
    // Only the destination's key is required at this point. A missing source key is judged inside
    // the loop, so a source that holds nothing besides its passphrase entry still imports.
    int status = destKey ? KCF_OK : KCF_ENCRYPT_FAILED;
    // The destination keeps its own passphrase: the source's stored one is not an item to carry over.
    char *passphraseName =
        internal_hashKey(source->encode, source->cryptoProvider, source->hash, KCF_ENTRY_PASSPHRASE);
    if (!passphraseName) status = KCF_HASH_FAILED;
    uint64_t cursor = 0, length = 0;
    const unsigned char *value = nullptr;
    while (status == KCF_OK) {
        const char *name = internal_kcf_mapWalk(&source->entryMap, &value, &length, &cursor);
        if (!name) break;
        // The map holds hashed names, so the passphrase entry is recognised by the hash of its
        // name.
        if (strcmp(name, passphraseName) == 0) continue;
        if (!sourceKey) {
            // Without the source's key no item opens: that is a failure, not an empty store.
            status = KCF_DECRYPT_FAILED;
            break;
        }
        unsigned char *data = nullptr;
        uint32_t n = 0;
        // Entries that do not open under the source's key are left behind without an error, since
        // the map holds more than items.
        if (kcf_decodeDataBufferWith(source, reinterpret_cast<const char *>(value),
                                     static_cast<uint32_t>(length), sourceKey, &data, &n) != KCF_OK)
            continue;
        std::string sealed;
        // The entry keeps the name the walk gave; only the key it is sealed under changes. A
        // failure leaves through the loop condition, not by a return, so that both keys are still
        // wiped below.
        status = seal_into(dest, name, data, n, destKey, &sealed);
        kcf_freeWiped(data, n + 1);
        if (status == KCF_OK && internal_kcf_mapSetEntry(&dest->entryMap, name, sealed.data(), sealed.size(),
                                                         1, nullptr, nullptr, nullptr) <= 0)
            status = KCF_NO_MEMORY;
        kcf_wipe(&sealed[0], sealed.size());
    }
    free(passphraseName);
    kcf_freeWiped(sourceKey, sourceLength);
    kcf_freeWiped(destKey, destLength);
    return status;
}

} // namespace

extern "C" {

int internal_kcf_importData(kcf_store *store, const char *text, uint32_t length, const char *passphrase,
                            kcf_stableValuesGet_fn getStableValues, kcf_stableValuesFree_fn freeStableValues,
                            kcf_instanceNameGet_fn getInstanceName, kcf_instanceNameFree_fn freeInstanceName,
                            const char *version)
{
    KCF_TRACE(k_self, "Entering");
    const bool hasPassphrase = passphrase && *passphrase;
    // Without a passphrase the source can only be opened through the host's values, so all four
    // callbacks must be there. With one, a callback may be null, and the record then keeps what
    // its creation set.
    if ((!getStableValues || !freeStableValues || !getInstanceName || !freeInstanceName) && !hasPassphrase)
        return KCF_INVALID_ARGS;
    void *cell = nullptr;
    if (getKeycofferData(store, 3, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    auto *dest = static_cast<store_state *>(cell);
    store_state *source = nullptr;
    cse_lockMutex(dest->lock);
    int status = dest->passphraseGiven == 1 ? make_source(dest, &source) : -53;
    if (source) cse_lockMutex(source->lock);
    if (status == KCF_OK) {
        if (getStableValues) source->getStableValues = getStableValues;
        if (freeStableValues) source->freeStableValues = freeStableValues;
        if (getInstanceName) source->getInstanceName = getInstanceName;
        if (freeInstanceName) source->freeInstanceName = freeInstanceName;
        cse_safeStrcpy(source->stableValueVersion, sizeof source->stableValueVersion, version ? version : "",
                       version ? strlen(version) : 0);
        if (hasPassphrase)
            cse_safeStrcpy(source->passphrase, sizeof source->passphrase, passphrase, strlen(passphrase));
        source->passphraseGiven = hasPassphrase ? 1 : 0;
        char *name = nullptr;
        uint32_t nameLength = 0;
        if (source->getInstanceName(nullptr, "SYSTEM", source->instanceNameVersion, &name, &nameLength) ==
                0 &&
            name) {
            // The instance name is lower-cased just as set_instance_key does at open, so "HostA"
            // leads to the entry for "hosta". The two must stay alike, or the host's shares are
            // not found.
            std::string key = KCF_ENTRY_SHARES_PREFIX;
            for (const char *c = name; *c; c++)
                key += static_cast<char>(tolower(static_cast<unsigned char>(*c)));
            cse_safeStrcpy(source->instanceKey, sizeof source->instanceKey, key.c_str(), key.size());
            source->freeInstanceName(nullptr, name, nameLength);
        }
        // The values must be in the record before the text is loaded and its key fetched. A
        // failure here is reported as -11, whatever status came back.
        status = internal_main_RetrieveSVs(source, source->stableValueVersion);
        if (status != KCF_OK) status = -11;
    }
    double found = -1.0;
    if (status == KCF_OK) status = loadKeyCofferFromBuffer(source, text, length, &found);
    if (status == KCF_OK) status = upgrade(source, source->storeVersion);
    if (status == KCF_OK) status = import_hosts(store, source);
    // Reads the destination's current content under the exclusive file lock, so that the items are
    // added to what other processes wrote last. The write further down relies on this lock.
    if (status == KCF_OK) status = internal_main_UpdateCache(dest, 1, nullptr);
    if (status == KCF_OK) status = import_items(dest, source);
    if (status == KCF_OK) {
        dest->storeVersion = KCF_STORE_VERSION;
        // The source and its passphrase are dropped before the destination is written. The null
        // pointer turns the second delete_source below into a no-op.
        delete_source(source);
        source = nullptr;
        status = internal_main_UpdateKeyCoffer(dest);
    }
    // Failed imports pass here too, so a lock taken before import_items failed does not keep other
    // processes out of the file.
    internal_main_ReleaseFileLock(dest);
    delete_source(source);
    if (status == KCF_OK)
        KCF_TRACE(k_self, "Exiting");
    else
        KCF_TRACE(k_self, "Exiting with error: %d", status);
    cse_unlockMutex(dest->lock);
    return status;
}

} // extern "C"
