/*
** The master key, its wrap under the passphrase key and its share block.
** The key is made, used and wiped within one call: the record keeps only its
** protected forms.
*/
#include "keycoffer/core/store_keys.h"

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/map_text.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_items.h"
#include "keycoffer/crypto/secret_sharing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

/* A = H(v), B = H(A v): 0, or the hash's status. */
int digest_pair(store_state *state, const char *value, unsigned char a[32], unsigned char b[32])
{
    int status = 0;
    uint32_t n = 0;
    const uint32_t length = static_cast<uint32_t>(strlen(value));
    const unsigned char *d = internal_kcf_finalizeHash(state->hash, value, length, &n, &status);
    if (!d || n < 32) return status ? status : KCF_HASH_FAILED;
    // Copied out at once, because the second digest is made through the same hash handle.
    memcpy(a, d, 32);
    // Feeding A first and finishing with the value is what makes the second digest H(A v).
    status = internal_kcf_updateHash(state->hash, a, 32);
    if (status != 0) return status;
    d = internal_kcf_finalizeHash(state->hash, value, length, &n, &status);
    if (!d || n < 32) return status ? status : KCF_HASH_FAILED;
    memcpy(b, d, 32);
    return KCF_OK;
}

/* Protected share out (41 bytes) of plain share in (33 bytes) under value. */
int protect_share(store_state *state, const char *value, const unsigned char *in, unsigned char *out)
{
    // A protected share is 41 bytes: 0-19 masked with A[0..19], 20-31 masked with B[0..11], 32
    // copied as it is, and 33-40 the check bytes B[12..19]. internal_main_DecodeSFPShares reads
    // the same layout, so the two must change together.
    unsigned char a[32], b[32];
    int status = digest_pair(state, value, a, b);
    if (status == KCF_OK) {
        for (int i = 0; i < 20; i++)
            out[i] = in[i] ^ a[i];
        for (int i = 0; i < 12; i++)
            out[20 + i] = in[20 + i] ^ b[i];
        out[32] = in[32];
        // These bytes of B are not used as mask. They let the decoder see whether a value still
        // matches before it unmasks anything.
        memcpy(out + 33, b + 12, 8);
    }
    kcf_wipe(a, sizeof a);
    kcf_wipe(b, sizeof b);
    return status;
}

/* n plain shares of key with threshold k (caller wipes and frees), or null. */
unsigned char *split_key(store_state *state, const unsigned char *key, uint32_t length)
{
    uint32_t total = 0;
    unsigned char *shares = internal_split(
        state->random, key, length, static_cast<uint32_t>(state->shareCount), state->shareThreshold, &total);
    // Callers address share i at i * 33 and wipe 33 * shareCount bytes, so any other total is
    // refused. Seven shares must come to 231 bytes.
    if (shares && total != static_cast<uint32_t>(KCF_PLAIN_SHARE_BYTES * state->shareCount)) {
        kcf_freeWiped(shares, total);
        return nullptr;
    }
    return shares;
}

/* The share block of plain shares under values (n of them; a missing value counts as empty). */
unsigned char *protect_all(store_state *state, const unsigned char *plain, char **values, int available,
                           int *status)
{
    const uint32_t size = static_cast<uint32_t>(KCF_PROTECTED_SHARE_BYTES * state->shareCount);
    // At least one byte is asked for, so that a share count of 0 is not mistaken for a failed
    // allocation.
    auto *block = static_cast<unsigned char *>(calloc(size ? size : 1, 1));
    if (!block) {
        *status = KCF_NO_MEMORY;
        return nullptr;
    }
    for (int i = 0; i < state->shareCount; i++) {
        // Share i is bound to value i. The decoder pairs them by the same index, so the order of
        // the values is part of the stored format.
        const char *value = i < available && values[i] ? values[i] : "";
        int protectedStatus = protect_share(state, value, plain + i * KCF_PLAIN_SHARE_BYTES,
                                            block + i * KCF_PROTECTED_SHARE_BYTES);
        if (protectedStatus != KCF_OK) {
            kcf_freeWiped(block, size);
            *status = protectedStatus;
            return nullptr;
        }
    }
    *status = KCF_OK;
    return block;
}

/* The host's value list, sealed under the master key, beside its share block. */
int seal_value_list(store_state *state, const unsigned char *key, uint32_t length)
{
    // Without an instance key there is no entry name to store the list under, and that is not an
    // error.
    if (!state->instanceKey[0]) return KCF_OK;
    char *joined = internal_commaSeparatedSSVs(state, state->stableValues);
    if (!joined) return KCF_NO_MEMORY;
    // The terminator is sealed with the text, since internal_main_SVRecode reads the opened list
    // as a C string.
    const uint32_t joinedLength = static_cast<uint32_t>(strlen(joined) + 1);
    char *value = nullptr;
    uint32_t valueLength = 0;
    // internal_main_SVRecode builds this name from the list prefix, KCF_ENTRY_SHARES_PREFIX and
    // the host, so it finds the list only if instanceKey is the shares prefix followed by the host
    // name.
    std::string name = std::string(KCF_ENTRY_STABLE_VALUES_PREFIX) + state->instanceKey;
    // The key is passed explicitly. With null, the encoder would fetch the master key itself and
    // could come back here through the share block renewal.
    int status = internal_main_encodeDataBuffer(state, name.c_str(), joined, joinedLength, &value,
                                                &valueLength, key, length);
    kcf_freeWiped(joined, joinedLength);
    if (status != KCF_OK) return -11;
    if (internal_kcf_mapSetEntry(&state->entryMap, name.c_str(), value, valueLength, 0, state->encode,
                                 state->cryptoProvider, state->hash) <= 0)
        status = KCF_NO_MEMORY;
    kcf_freeWiped(value, valueLength);
    return status;
}

// Splits key and replaces the record's share block. Only the record changes: putting the block
// into the map is left to the callers or to the write of the store.
int build_share_block(store_state *state, const unsigned char *key, uint32_t length)
{
    const char *self = "encodeSFPShares";
    KCF_TRACE(self, "Entering");
    unsigned char *plain = split_key(state, key, length);
    if (!plain) {
        KCF_TRACE(self, "Exiting with error: %d", -26);
        return -26;
    }
    // The old block goes only after the split has worked, so a failed split leaves it usable. If
    // protecting the new shares fails, the record has no share block.
    kcf_freeWiped(state->shareBlock, state->shareBlockLength);
    state->shareBlock = nullptr;
    state->shareBlockLength = 0;
    int status = KCF_OK;
    unsigned char *block = protect_all(state, plain, state->stableValues, state->stableValuesLength, &status);
    kcf_freeWiped(plain, static_cast<size_t>(KCF_PLAIN_SHARE_BYTES) * state->shareCount);
    if (!block) {
        state->lastError = status;
        KCF_TRACE(self, "Exiting with error: %d", -20);
        return -20;
    }
    state->shareBlock = block;
    state->shareBlockLength = static_cast<uint32_t>(KCF_PROTECTED_SHARE_BYTES * state->shareCount);
    KCF_TRACE(self, "Exiting");
    return KCF_OK;
}

/* The passphrase key (caller wipes and frees), or null with -5 or -22 in *status. */
unsigned char *passphrase_key(store_state *state, int *status)
{
    int derived = 0;
    unsigned char *key = internal_kcf_deriveKey(
        state, state->passphrase, static_cast<uint32_t>(strnlen(state->passphrase, KCF_PASSPHRASE_MAX)),
        KCF_MASTER_KEY_BYTES, &derived);
    // Status 17 becomes -5, another non-zero status is passed on, and a null key with status 0
    // becomes -22.
    if (!key) *status = derived == 17 ? -5 : (derived ? derived : -22);
    return key;
}

/* The master key through the passphrase: wrapped key opened and proven by its MAC. */
unsigned char *passphrase_master_key(store_state *state)
{
    const char *self = "getPPProtectedMstrKey";
    KCF_TRACE(self, "Entering");
    // Missing key material gives -3 and a missing passphrase -5. internal_kcf_GetMstrKeyEx turns
    // only the latter into -46, so the two have to stay apart.
    if (!state->wrappedKey || state->macLength == 0) {
        state->lastError = -3;
        return nullptr;
    }
    if (!state->passphrase[0]) {
        state->lastError = -5;
        return nullptr;
    }
    int derived = 0;
    unsigned char *pkey = internal_kcf_deriveKey(
        state, state->passphrase, static_cast<uint32_t>(strnlen(state->passphrase, KCF_PASSPHRASE_MAX)),
        KCF_MASTER_KEY_BYTES, &derived);
    if (!pkey) {
        state->lastError = derived ? derived : -22;
        return nullptr;
    }
    unsigned char *key = nullptr;
    uint32_t keyLength = 0;
    int opened = internal_kcf_decryptSecret(state->encryption, pkey, KCF_MASTER_KEY_BYTES, state->wrappedKey,
                                            0, &key, &keyLength);
    kcf_freeWiped(pkey, KCF_MASTER_KEY_BYTES);
    if (opened != KCF_OK || keyLength != KCF_MASTER_KEY_BYTES) {
        kcf_freeWiped(key, keyLength);
        // Text that opens to the wrong length is reported like status 17, as a passphrase error.
        state->lastError = opened == 17 || opened == KCF_OK ? -5 : -22;
        return nullptr;
    }
    uint32_t macLength = 0;
    // The MAC is keyed with the master key just recovered and covers the wrapped text, exactly as
    // internal_main_CreateMetaData made it. A key that differs from the one wrapped therefore
    // fails here even if decryption reported success.
    unsigned char *mac = internal_kcf_generateHMAC(state, key, keyLength, state->wrappedKey,
                                                   state->wrappedKeyLength, &macLength);
    bool proven = mac && macLength >= KCF_MAC_BYTES && state->macLength == KCF_MAC_BYTES &&
                  memcmp(mac, state->mac, KCF_MAC_BYTES) == 0;
    kcf_freeWiped(mac, macLength);
    if (!proven) {
        kcf_freeWiped(key, keyLength);
        state->lastError = KCF_HMAC_FAILED;
        return nullptr;
    }
    KCF_TRACE(self, "Exiting");
    return key;
}

/* The comma-separated pieces of text. */
std::vector<std::string> split_commas(const std::string &text)
{
    std::vector<std::string> pieces;
    size_t at = 0;
    // The bound includes size() so that the last piece, even an empty one, is kept. "a,b" gives
    // "a" and "b"; "a,,b" gives three pieces; an empty text gives one empty piece. Keeping empties
    // preserves the index that ties a value to its share.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        pieces.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return pieces;
}

} // namespace

extern "C" {

char **internal_main_hashSSVs(store_state *state, char **values, int count, int *status)
{
    // The extra slot stays null and ends the list; it also makes the allocation non-empty for a
    // count of 0.
    auto *hashed = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    for (int i = 0; hashed && i < count; i++) {
        hashed[i] =
            internal_hashKey(state->encode, state->cryptoProvider, state->hash, values[i] ? values[i] : "");
        if (!hashed[i]) {
            // Only the i entries made so far are released. *status is written on failure alone, so
            // it must hold a good value before the call.
            internal_freeSSVS(hashed, i);
            hashed = nullptr;
        }
    }
    if (!hashed && status) *status = KCF_NO_MEMORY;
    return hashed;
}

// Replaces the record's stable values with the ones the provider gives now. A version selects the
// form kept: hashed with one, plain copies with null or "". Shares open only with values in the
// form they were protected under, so the caller has to pass the version that belongs to the share
// block.
int internal_main_RetrieveSVs(store_state *state, const char *version)
{
    const char *self = "internal_main_RetrieveSVs";
    KCF_TRACE(self, "Entering");
    if (!state) return KCF_INVALID_ARGS;
    // The old values go first, so after any failure the record holds none rather than outdated
    // ones.
    internal_freeSSVS(state->stableValues, state->stableValuesLength);
    state->stableValues = nullptr;
    state->stableValuesLength = 0;
    // The library's own default provider is swapped for its variant that takes the version; a
    // provider set by the host program is called as it is.
    kcf_stableValuesGet_fn get = state->getStableValues == internal_kcf_cbGetStableValues
                                     ? internal_kcf_cbGetStableValuesWithKCVersion
                                     : state->getStableValues;
    char **values = nullptr;
    int count = 0;
    int status = get(state->callbackUser, "SYSTEM", version ? version : "", &values, &count);
    if (status != KCF_OK) return status;
    if (count < 0) count = 0;
    state->stableValueCount = count;
    // The share settings shrink to what the host can supply and are not raised again here. With 4
    // values, a count of 7 and a threshold of 5 both become 4.
    if (state->shareCount > count) state->shareCount = count;
    if (state->shareThreshold > state->shareCount) state->shareThreshold = state->shareCount;
    if (!values || count == 0) {
        KCF_TRACE(self, "Exiting with error: %d", -11);
        if (values) state->freeStableValues(state->callbackUser, values, count);
        return -11;
    }
    char **kept = nullptr;
    if (version && *version) {
        kept = internal_main_hashSSVs(state, values, count, &status);
    } else {
        kept = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
        for (int i = 0; kept && i < count; i++) {
            kept[i] = strdup(values[i] ? values[i] : "");
            if (!kept[i]) {
                internal_freeSSVS(kept, i);
                kept = nullptr;
            }
        }
        if (!kept) status = KCF_NO_MEMORY;
    }
    // Every value the provider gave is handed back, also those beyond the share count.
    state->freeStableValues(state->callbackUser, values, count);
    if (!kept) return status;
    state->stableValues = kept;
    // This is the provider's full count and may exceed shareCount; the share code uses only the
    // first shareCount values.
    state->stableValuesLength = count;
    KCF_TRACE(self, "Exiting");
    return KCF_OK;
}

// Opens the shares whose values still match and packs them at the front of the result. *length
// counts only those, while the allocation has room for shareCount shares, so the caller must wipe
// by shareCount and not by *length.
unsigned char *internal_main_DecodeSFPShares(store_state *state, const unsigned char *block, uint32_t *length)
{
    if (length) *length = 0;
    if (!state || !block) return nullptr;
    const int n = state->shareCount;
    auto *out =
        static_cast<unsigned char *>(calloc(static_cast<size_t>(n > 0 ? n : 1), KCF_PLAIN_SHARE_BYTES));
    if (!out) {
        state->lastError = KCF_NO_MEMORY;
        return nullptr;
    }
    int matched = 0;
    for (int i = 0; i < n; i++) {
        // Each share needs a value at its own index and must lie wholly inside the block. With 7
        // shares the block has to hold 287 bytes; one of 246 ends with -19 at the seventh, even if
        // six have matched.
        if (i >= state->stableValuesLength || !state->stableValues || !state->stableValues[i] ||
            static_cast<uint64_t>(i + 1) * KCF_PROTECTED_SHARE_BYTES > state->shareBlockLength) {
            state->lastError = -19;
            kcf_freeWiped(out, static_cast<size_t>(n) * KCF_PLAIN_SHARE_BYTES);
            return nullptr;
        }
        unsigned char a[32], b[32];
        int status = digest_pair(state, state->stableValues[i], a, b);
        if (status != KCF_OK) {
            state->lastError = status;
            kcf_freeWiped(out, static_cast<size_t>(n) * KCF_PLAIN_SHARE_BYTES);
            return nullptr;
        }
        const unsigned char *share = block + i * KCF_PROTECTED_SHARE_BYTES;
        // The check bytes decide. A value that has changed since protection just drops its share,
        // and the loop goes on.
        if (memcmp(share + 33, b + 12, 8) == 0) {
            // Indexed by matched, not by i: if shares 0 and 2 match, they land in slots 0 and 1,
            // with no gap for the join.
            unsigned char *plain = out + matched * KCF_PLAIN_SHARE_BYTES;
            for (int j = 0; j < 20; j++)
                plain[j] = share[j] ^ a[j];
            for (int j = 0; j < 12; j++)
                plain[20 + j] = share[20 + j] ^ b[j];
            plain[32] = share[32];
            matched++;
        }
        kcf_wipe(a, sizeof a);
        kcf_wipe(b, sizeof b);
    }
    if (matched == 0) {
        state->lastError = -19;
        kcf_freeWiped(out, static_cast<size_t>(n) * KCF_PLAIN_SHARE_BYTES);
        return nullptr;
    }
    if (length) *length = static_cast<uint32_t>(matched * KCF_PLAIN_SHARE_BYTES);
    return out;
}

// Rebuilds the master key from the shares this host can still open. state->stableValues must have
// been filled by internal_main_RetrieveSVs before. The caller wipes and frees the key.
unsigned char *internal_main_GetSFPProtectedMstrKey(store_state *state, uint32_t *length)
{
    const char *self = "internal_main_GetSFPProtectedMstrKey";
    KCF_TRACE(self, "Entering");
    if (!state) return nullptr;
    if (!state->shareBlock) {
        KCF_TRACE(self, "Exiting with error: %d", -11);
        state->lastError = -11;
        return nullptr;
    }
    uint32_t plainLength = 0;
    unsigned char *plain = internal_main_DecodeSFPShares(state, state->shareBlock, &plainLength);
    if (!plain) {
        if (!state->lastError) state->lastError = -19;
        return nullptr;
    }
    const int matched = static_cast<int>(plainLength / KCF_PLAIN_SHARE_BYTES);
    // The size comes from shareCount because the matched length may be smaller than the
    // allocation.
    const size_t allocated = static_cast<size_t>(state->shareCount) * KCF_PLAIN_SHARE_BYTES;
    // With a threshold of 5 out of 7, two changed values are tolerated and a third gives -9.
    if (matched < state->shareThreshold) {
        kcf_freeWiped(plain, allocated);
        state->lastError = -9;
        return nullptr;
    }
    if (matched < state->shareCount) state->stableValuesChanged = 1;
    uint32_t keyLength = 0;
    // Takes just the first shareThreshold shares; further matches are not needed for the result.
    unsigned char *key =
        internal_join(plain, KCF_MASTER_KEY_BYTES, static_cast<uint32_t>(state->shareThreshold), &keyLength);
    kcf_freeWiped(plain, allocated);
    if (!key) {
        state->lastError = -25;
        return nullptr;
    }
    // The host drifts slowly: protect the key anew with the values it has now.
    if (matched < state->stableValueCount) internal_main_CreateMetaData(state, key, keyLength);
    // Also reached when the renewal failed: the key itself is good and is returned all the same. A
    // renewal changes only the record and the map, so it lasts once a later write stores it.
    if (length) *length = keyLength;
    KCF_TRACE(self, "Exiting");
    return key;
}

// Protects a new master key for each listed host whose value list can be found, without those
// hosts taking part. The sealed lists supply their values. One split serves them all: each host
// gets the same plain shares, masked with its own values.
int internal_main_SVRecode(void *, store_state *state, const unsigned char *key, uint32_t length)
{
    const char *self = "internal_main_SVRecode";
    KCF_TRACE(self, "Entering");
    if (!state || !key) return KCF_INVALID_ARGS;
    unsigned char *plain = split_key(state, key, length);
    if (!plain) return -26;
    const size_t plainSize = static_cast<size_t>(KCF_PLAIN_SHARE_BYTES) * state->shareCount;
    uint64_t stored = 0;
    unsigned char *list = internal_kcf_mapGetEntry(&state->entryMap, KCF_ENTRY_HOST_LIST, &stored, 0,
                                                   state->encode, state->cryptoProvider, state->hash);
    if (!list) {
        kcf_freeWiped(plain, plainSize);
        return -41;
    }
    std::string hosts(reinterpret_cast<char *>(list), stored);
    // Cuts the string at its first zero byte, because the stored length can count a terminator.
    hosts = hosts.c_str();
    free(list);
    // The value lists are sealed under the key the store has now; open them with it.
    uint32_t oldLength = 0;
    // Fetched on first need and then kept. That has to happen before this host's turn, since the
    // old key comes out of state->shareBlock, which is replaced below.
    unsigned char *oldKey = nullptr;
    int status = KCF_OK;
    for (const std::string &encodedHost : split_commas(hosts)) {
        if (encodedHost.empty()) continue;
        uint32_t hostLength = 0;
        int decoded = 0;
        unsigned char *hostBytes =
            internal_kcf_decode(state->encode, encodedHost.c_str(), &hostLength, &decoded);
        if (!hostBytes) continue;
        std::string host(reinterpret_cast<char *>(hostBytes), hostLength);
        free(hostBytes);
        char *own = nullptr;
        uint32_t ownLength = 0;
        // Asked anew for each listed host; a failing callback ends the whole run with its status.
        status = state->getInstanceName(state->callbackUser, "SYSTEM", state->instanceNameVersion, &own,
                                        &ownLength);
        if (status != KCF_OK) {
            KCF_TRACE(self, "Exiting with error: %d", status);
            break;
        }
        // Whole names, without regard to case: "db1" is not "db10".
        bool thisHost = own && strcasecmp(own, host.c_str()) == 0;
        if (own) state->freeInstanceName(state->callbackUser, own, ownLength);
        std::string listName = std::string(KCF_ENTRY_STABLE_VALUES_PREFIX) + KCF_ENTRY_SHARES_PREFIX + host;
        uint64_t sealedLength = 0;
        unsigned char *sealed = internal_kcf_mapGetEntry(&state->entryMap, listName.c_str(), &sealedLength, 0,
                                                         state->encode, state->cryptoProvider, state->hash);
        // A host without a value list cannot be converted, so its entries stay as they are.
        if (!sealed) continue;
        if (!oldKey) oldKey = internal_main_GetSFPProtectedMstrKey(state, &oldLength);
        unsigned char *joined = nullptr;
        uint32_t joinedLength = 0;
        int opened = oldKey ? kcf_decodeDataBufferWith(state, reinterpret_cast<char *>(sealed),
                                                       static_cast<uint32_t>(sealedLength), oldKey, &joined,
                                                       &joinedLength)
                            : -39;
        // The re-key of the items may have sealed the list under the new key already.
        if (opened != KCF_OK)
            opened =
                kcf_decodeDataBufferWith(state, reinterpret_cast<char *>(sealed),
                                         static_cast<uint32_t>(sealedLength), key, &joined, &joinedLength);
        kcf_freeWiped(sealed, sealedLength);
        if (opened != KCF_OK || joinedLength == 0) {
            kcf_freeWiped(joined, joinedLength);
            status = -39;
            break;
        }
        // split_commas undoes internal_commaSeparatedSSVs, so value i is again the one that
        // belongs to share i.
        std::vector<std::string> values = split_commas(std::string(reinterpret_cast<char *>(joined)));
        kcf_freeWiped(joined, joinedLength);
        std::vector<char *> pointers;
        // The pointers refer into the strings in values, which must not be resized before
        // protect_all is done with them.
        for (auto &v : values)
            pointers.push_back(&v[0]);
        unsigned char *block =
            protect_all(state, plain, pointers.data(), static_cast<int>(pointers.size()), &status);
        if (block) {
            const uint32_t size = static_cast<uint32_t>(KCF_PROTECTED_SHARE_BYTES * state->shareCount);
            std::string shareName = std::string(KCF_ENTRY_SHARES_PREFIX) + host;
            // This host's block belongs in the record, and the write of the store puts it into the
            // map. Another host's block has no place there and goes into the map directly.
            if (thisHost) {
                kcf_freeWiped(state->shareBlock, state->shareBlockLength);
                state->shareBlock = block;
                state->shareBlockLength = size;
            } else {
                status = kcf_putEncoded(state, shareName.c_str(), block, size, -11);
                kcf_freeWiped(block, size);
            }
            // The list follows the key, so that the next re-key opens it too.
            char *resealed = nullptr;
            uint32_t resealedLength = 0;
            std::string text;
            // Same form as internal_commaSeparatedSSVs makes: commas between values, then the
            // terminator sealed along.
            for (size_t i = 0; i < values.size(); i++)
                text += (i ? "," : "") + values[i];
            if (status == KCF_OK)
                status = internal_main_encodeDataBuffer(state, listName.c_str(), text.c_str(),
                                                        static_cast<uint32_t>(text.size() + 1), &resealed,
                                                        &resealedLength, key, length);
            if (status == KCF_OK &&
                internal_kcf_mapSetEntry(&state->entryMap, listName.c_str(), resealed, resealedLength, 0,
                                         state->encode, state->cryptoProvider, state->hash) <= 0)
                status = KCF_NO_MEMORY;
            kcf_freeWiped(resealed, resealedLength);
            kcf_wipe(&text[0], text.size());
        }
        for (auto &v : values)
            kcf_wipe(&v[0], v.size());
        // The first failure ends the run; hosts handled earlier keep their new entries in the map.
        if (status != KCF_OK) break;
    }
    kcf_freeWiped(oldKey, oldLength);
    kcf_freeWiped(plain, plainSize);
    if (status == KCF_OK) KCF_TRACE(self, "Exiting");
    return status;
}

char *internal_commaSeparatedSSVs(store_state *state, char **values)
{
    std::string joined;
    const int n = state ? state->shareCount : 0;
    // Stops at shareCount or at the first null, whichever comes first. With no values the result
    // is an empty string, not null.
    for (int i = 0; values && i < n && values[i]; i++) {
        if (i) joined += ',';
        joined += values[i];
    }
    char *out = strdup(joined.c_str());
    kcf_wipe(&joined[0], joined.size());
    return out;
}

int internal_getSSVS(const char *, char ***values, int *count)
{
    if (!values || !count) return KCF_INVALID_ARGS;
    // Eight slots for seven values: the last one stays null as the end of the list.
    auto *out = static_cast<char **>(calloc(8, sizeof(char *)));
    if (!out) return KCF_NO_MEMORY;
    for (int i = 0; i < 7; i++) {
        char text[32];
        // Yields "StableValue0" to "StableValue6"; the first argument plays no part.
        snprintf(text, sizeof text, "StableValue%d", i);
        out[i] = strdup(text);
        if (!out[i]) {
            internal_freeSSVS(out, i);
            return KCF_NO_MEMORY;
        }
    }
    *values = out;
    *count = 7;
    return KCF_OK;
}

unsigned char *internal_main_GenerateSecret(store_state *state, uint32_t *length)
{
    const char *self = "internal_main_GenerateSecret";
    KCF_TRACE(self, "Entering");
    if (!state) return nullptr;
    unsigned char *key = internal_kcf_generateRandomBytes(state->random, KCF_MASTER_KEY_BYTES);
    if (!key) {
        state->lastError = KCF_NO_MEMORY;
        return nullptr;
    }
    // Clears the lowest bit, so each key byte is even: 0x7B becomes 0x7A and 0xFF becomes 0xFE.
    for (int i = 0; i < KCF_MASTER_KEY_BYTES; i++)
        key[i] &= 0xFE;
    if (length) *length = KCF_MASTER_KEY_BYTES;
    KCF_TRACE(self, "Exiting");
    return key;
}

// Makes the protected forms of key in a fixed order: share block, sealed value list, then the
// passphrase wrap, each only if the one before succeeded. It writes no file, and key stays with
// the caller.
int internal_main_CreateMetaData(store_state *state, const unsigned char *key, uint32_t length)
{
    const char *self = "internal_main_CreateMetaData";
    KCF_TRACE(self, "Entering");
    if (!state || !key) return KCF_INVALID_ARGS;
    int status = build_share_block(state, key, length);
    if (status == KCF_OK) status = seal_value_list(state, key, length);
    // Without a passphrase the wrapped key and its MAC stay untouched. In a share block renewal
    // they still fit, because the key is the same.
    if (status == KCF_OK && state->passphrase[0]) {
        unsigned char *pkey = passphrase_key(state, &status);
        if (pkey) {
            char *wrapped = nullptr;
            uint32_t wrappedLength = 0;
            int sealed = internal_kcf_encryptSecret(state->encryption, pkey, KCF_MASTER_KEY_BYTES, key,
                                                    length, &wrapped, &wrappedLength);
            kcf_freeWiped(pkey, KCF_MASTER_KEY_BYTES);
            if (sealed != KCF_OK) {
                status = sealed == 17 ? -5 : -22;
            } else {
                uint32_t macLength = 0;
                // Covers the wrapped text, keyed with the master key; passphrase_master_key
                // repeats this calculation to prove what it opened.
                unsigned char *mac =
                    internal_kcf_generateHMAC(state, key, length, wrapped, wrappedLength, &macLength);
                if (!mac || macLength < KCF_MAC_BYTES) {
                    kcf_freeWiped(mac, macLength);
                    kcf_freeWiped(wrapped, wrappedLength);
                    status = KCF_HMAC_FAILED;
                } else {
                    // The old wrap is dropped only once the new one and its MAC are both ready, so
                    // the two change together and a failure before this leaves the old pair
                    // working.
                    kcf_freeWiped(state->wrappedKey, state->wrappedKeyLength);
                    state->wrappedKey = wrapped;
                    state->wrappedKeyLength = wrappedLength;
                    memcpy(state->mac, mac, KCF_MAC_BYTES);
                    state->macLength = KCF_MAC_BYTES;
                    kcf_freeWiped(mac, macLength);
                }
            }
        }
    }
    KCF_TRACE(self, "Exiting");
    return status;
}

unsigned char *createSPF(store_state *state, uint32_t *length)
{
    const char *self = "createSPF";
    KCF_TRACE(self, "Entering");
    if (!state) return nullptr;
    // A new key is not made without a passphrase; -3 is left in lastError.
    if (!state->passphrase[0]) {
        state->lastError = -3;
        return nullptr;
    }
    uint32_t keyLength = 0;
    unsigned char *key = internal_main_GenerateSecret(state, &keyLength);
    if (!key) return nullptr;
    char text[64];
    const struct {
        const char *name;
        int value;
    } numbers[] = {{KCF_ENTRY_ACCESS_MODE, state->accessMode},
                   {KCF_ENTRY_SHARE_THRESHOLD, state->shareThreshold},
                   {KCF_ENTRY_SHARE_COUNT, state->shareCount}};
    int status = KCF_OK;
    // The first failure sticks: later numbers are still formatted but no longer stored.
    for (const auto &n : numbers) {
        int written = snprintf(text, sizeof text, "%d", n.value);
        if (status == KCF_OK)
            status = kcf_putEncoded(state, n.name, text, static_cast<uint32_t>(written), KCF_NO_MEMORY);
    }
    kcf_formatVersion(state->storeVersion, text, sizeof text);
    if (status == KCF_OK)
        status = kcf_putEncoded(state, KCF_ENTRY_STORE_VERSION, text, static_cast<uint32_t>(strlen(text)),
                                KCF_NO_MEMORY);
    if (status == KCF_OK) status = internal_main_CreateMetaData(state, key, keyLength);
    if (status == KCF_OK && state->instanceKey[0]) {
        // The sealed value list went into the map with the share block.
        status = kcf_putEncoded(state, state->instanceKey, state->shareBlock, state->shareBlockLength, -11);
        if (status == KCF_OK) {
            int listed = internal_main_addInstanceToList(state, state->instanceKey, 0);
            // -55 means the host is already in the access list, which is just as good as adding
            // it.
            if (listed != KCF_OK && listed != -55) status = listed;
        }
        if (status != KCF_OK) KCF_TRACE(self, "Exiting with error: %d", status);
    }
    // On failure the key is wiped and null returned, while entries already put into the map remain
    // there.
    if (status != KCF_OK) {
        state->lastError = status;
        kcf_freeWiped(key, keyLength);
        return nullptr;
    }
    if (length) *length = keyLength;
    KCF_TRACE(self, "Exiting");
    return key;
}

// Chooses the way to the key. create 1 makes a new one whatever the mode; mode 1 insists on the
// passphrase; mode 2 needs passphrase and share block; another mode uses the share block, or the
// passphrase if one is set. The caller wipes and frees the result.
unsigned char *internal_kcf_GetMstrKeyEx(store_state *state, uint32_t *length, int mode, int create)
{
    if (!state) return nullptr;
    if (create == 1) return createSPF(state, length);
    if (mode != 1 && mode != 2 && !state->passphrase[0])
        return internal_main_GetSFPProtectedMstrKey(state, length);
    unsigned char *key = passphrase_master_key(state);
    if (!key) {
        // A failed passphrase path is an error: a new key here would leave
        // every item sealed under the old one unreadable.
        int error = internal_main_GetLastCtxError(state);
        // A wrong passphrase and a failed MAC are merged into -46. Other causes, such as -3 for
        // missing key material, keep their code.
        state->lastError = error == -5 || error == KCF_HMAC_FAILED ? -46 : error;
        return nullptr;
    }
    if (mode == 2) {
        // In mode 2 this key served only to prove the passphrase. The one returned comes from the
        // share block, so the call fails if either protection does.
        kcf_freeWiped(key, KCF_MASTER_KEY_BYTES);
        return internal_main_GetSFPProtectedMstrKey(state, length);
    }
    if (length) *length = KCF_MASTER_KEY_BYTES;
    return key;
}

} // extern "C"
