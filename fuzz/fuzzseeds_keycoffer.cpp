// Seeds of the credential store's readers, made by the store itself: for the
// encrypted-text reader GCM texts with and without ciphertext, one with a
// 16-byte vector sealed under its first 12 bytes, and a text of the older
// two-field form; for the entry-map reader sealed maps of one and of sixty
// entries, an older version, the older single-field form and no entries;
// for the store-file reader files the store write made for one host, with and
// without an item, and one whose host key is in the delayed form.
#include "keycoffer/api/kcf_api.h"
#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/core/file_callbacks.h"
#include "keycoffer/core/map_text.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_items.h"
#include "keycoffer/core/store_keys.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>

namespace
{

// Seals the GCM texts as well as the CBC text of the older form. It must stay 32 bytes long, since
// EVP_aes_256_cbc reads that many from the pointer without being told a length.
const std::string kKey(32, '\x5a');

// A failed encryption shows as an empty string; status is not passed on.
std::string sealed(encryption_handle *e, const std::string &plain)
{
    uint32_t n = 0;
    int status = 0;
    const char *text = internal_kcf_encrypt(e, kKey.data(), kKey.size(), nullptr, 0, plain.data(),
                                            plain.size(), &n, &status);
    return text ? text : "";
}

// Copies the encoder's text into a string and gives the buffer back through internal_kcf_free. A
// null result becomes an empty string.
std::string encoded(encode_handle *e, const std::string &bytes)
{
    uint32_t n = 0;
    int status = 0;
    char *text = internal_kcf_encode(e, bytes.data(), bytes.size(), &n, &status);
    std::string out = text ? text : "";
    internal_kcf_free(text);
    return out;
}

/* The sealed form of a map with count entries of encoded values under hashed names. */
std::string sealed_map(lib_handle *module, hash_handle *hash, encode_handle *encode, int count,
                       double version)
{
    kcf_map *map = nullptr;
    if (internal_kcf_mapCreate(&map, KCF_MAP_CAPACITY) != 0) return "";
    for (int i = 0; i < count; i++) {
        // With count 3 this stores item0 to item2, holding the encoded forms of "secret 0" to
        // "secret 2". The length passed includes the terminating NUL.
        std::string value = encoded(encode, "secret " + std::to_string(i));
        internal_kcf_mapSetEntry(&map, ("item" + std::to_string(i)).c_str(), value.c_str(), value.size() + 1,
                                 0, encode, module, hash);
    }
    char *buffer = nullptr;
    uint32_t length = 0;
    std::string out;
    // out is filled only on success, so a failure returns an empty string. The buffer is released
    // with free, unlike the encoder's texts.
    if (internal_kcf_storeMapToBuffer(encode, module, hash, &map, &buffer, KCF_MAP_TEXT_LABEL, &length,
                                      version) == 0)
        out.assign(buffer, length);
    free(buffer);
    internal_kcf_mapDestroy(&map);
    return out;
}

void entrymapseeds(lib_handle *module,
                   void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    int status = 0;
    hash_handle *hash = internal_kcf_createHash(module, &status);
    encode_handle *encode = internal_kcf_createEncode(module, &status);
    if (hash && encode) {
        put("corpus", "entrymaptext", "one-entry", sealed_map(module, hash, encode, 1, 4.0));
        put("corpus", "entrymaptext", "sixty-entries", sealed_map(module, hash, encode, 60, 4.0));
        put("corpus", "entrymaptext", "older-version", sealed_map(module, hash, encode, 3, 3.1));
        // The older form: the encoded text alone, without version or digest.
        std::string three = sealed_map(module, hash, encode, 3, 4.0);
        // The sealed form is version|encoded text|digest, and the part between the first and last
        // bar is wanted. For "4.000000|abc|d" the bars are at 8 and 12, so substr(9, 3) gives
        // "abc". With a single bar both searches find the same place and bar2 > bar1 fails.
        size_t bar1 = three.find('|'), bar2 = three.rfind('|');
        if (bar1 != std::string::npos && bar2 > bar1)
            put("corpus", "entrymaptext", "single-field", three.substr(bar1 + 1, bar2 - bar1 - 1));
        // Built by hand in the same three-field layout; the digest is taken over the encoded text,
        // not over the plain one.
        std::string none = encoded(encode, std::string(KCF_MAP_TEXT_LABEL) + "\n50,0\n");
        char *digest = internal_hashKey(encode, module, hash, none.c_str());
        if (digest) put("corpus", "entrymaptext", "no-entries", "4.000000|" + none + "|" + digest);
        free(digest);
    }
    internal_kcf_closeEncode(encode);
    internal_kcf_closeHash(hash);
}

// Fits internal_getSSVS to the signature of the state's getStableValues callback, which has two
// more leading arguments; they are ignored.
int seed_values(void *, const char *, const char *version, char ***values, int *count)
{
    return internal_getSSVS(version, values, count);
}

// Reads the whole file in binary mode, so NUL bytes and line ends are kept. A file that can't be
// opened gives an empty string.
std::string file_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

/* Store files the store write makes for host "fuzzhost" (as a load and as an import read them), with few
** iterations so that replays stay quick. */
void storefileseeds(lib_handle *module,
                    void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    const char *base = getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and path can be put together only after it has run. An empty TMPDIR counts as unset.
    std::string folder = std::string(base && *base ? base : "/tmp") + "/kcfseeds.XXXXXX";
    if (!mkdtemp(&folder[0])) return;
    std::string path = folder + "/store.kcf";
    store_state *state = nullptr;
    int status = 0;
    if (internal_main_createContext(nullptr, &state) != 0) return;
    state->cryptoProvider = module;
    state->hash = internal_kcf_createHash(module, &status);
    state->random = internal_kcf_createRandom(module, &status);
    state->encode = internal_kcf_createEncode(module, &status);
    state->encryption = internal_kcf_createEncryption(module, &status);
    state->getStableValues = seed_values;
    // This name is used again below, both as the input of the host key's derivation and as the
    // name of the entry that holds the delayed key.
    strcpy(state->instanceKey, "_*SF*_fuzzhost");
    strcpy(state->storePath, path.c_str());
    strcpy(state->passphrase, "Seed!Pass9");
    state->storeVersion = 4.0;
    state->iterations = 1000;
    memset(state->salt, 0x41, sizeof state->salt);
    uint32_t length = 0;
    unsigned char *key = nullptr;
    // The order matters: the stable values are fetched and the file opened before the secret is
    // made, and the metadata needs that secret before the store can be written. The first failure
    // stops the chain, so no seed is written, but the clean-up below still runs.
    if (state->hash && state->random && state->encode && state->encryption &&
        internal_main_RetrieveSVs(state, "1.0") == 0 &&
        internal_kcf_cbIOInit(path.c_str(), nullptr, 2, &state->fileHandle) == 0 &&
        (key = internal_main_GenerateSecret(state, &length)) != nullptr &&
        internal_main_CreateMetaData(state, key, length) == 0 && internal_main_UpdateKeyCoffer(state) == 0) {
        put("corpus", "storefile", "one-host", file_text(path));
        put("corpus", "importdata", "one-host", file_text(path));
        // 6 is the length of "secret" without its NUL. The file is read afresh for these seeds,
        // after the store call has succeeded.
        if (internal_main_Store(state, "appliance", "secret", 6) == 0) {
            put("corpus", "storefile", "one-item", file_text(path));
            put("corpus", "importdata", "one-item", file_text(path));
        }
        // The host's key sealed under its entry name, in place of its share block.
        unsigned char *hostKey = internal_kcf_deriveKey(
            state, state->instanceKey, static_cast<uint32_t>(strlen(state->instanceKey)), 32, &status);
        char *sealedKey = nullptr;
        uint32_t sealedLength = 0;
        // Encrypts the store's key under the key derived from the host's name. The result is
        // binary, so it is encoded before it goes behind the mark as the text of a map entry.
        if (hostKey && internal_kcf_encryptSecret(state->encryption, hostKey, 32, key, length, &sealedKey,
                                                  &sealedLength) == 0) {
            std::string delayed =
                KCF_DELAYED_MARK + encoded(state->encode, std::string(sealedKey, sealedLength));
            internal_kcf_mapSetEntry(&state->entryMap, state->instanceKey, delayed.c_str(),
                                     delayed.size() + 1, 0, state->encode, module, state->hash);
            // The block is wiped while its pointer and length are still known, then freed.
            // Clearing both fields keeps the update below and the context's deletion from using
            // freed memory.
            internal_kcf_shredBuffer(state->shareBlock, state->shareBlockLength);
            free(state->shareBlock);
            state->shareBlock = nullptr;
            state->shareBlockLength = 0;
            // The change so far is in memory only; the file has to be written again before it is
            // read for the delayed seeds.
            if (internal_main_UpdateKeyCoffer(state) == 0) {
                put("corpus", "storefile", "delayed-host", file_text(path));
                put("corpus", "importdata", "delayed-host", file_text(path));
            }
        }
        // hostKey is plain key material and is wiped before its memory goes back. sealedKey holds
        // only ciphertext, so freeing it is enough.
        internal_kcf_shredBuffer(hostKey, 32);
        free(hostKey);
        free(sealedKey);
    }
    internal_kcf_shredBuffer(key, length);
    free(key);
    // rmdir removes only an empty directory, so the store file has to go first, and its removal
    // needs the handle before that is released. The handle is null if the chain stopped before the
    // file was opened.
    if (state->fileHandle) {
        internal_kcf_cbRemove(state->fileHandle, nullptr);
        internal_kcf_cbIORelease(state->fileHandle);
    }
    rmdir(folder.c_str());
    // These handles are reached through state, so they are closed before the context is deleted.
    // The module stays loaded, since the caller still owns it and unloads it.
    internal_kcf_closeEncryption(state->encryption);
    internal_kcf_closeEncode(state->encode);
    internal_kcf_closeRandom(state->random);
    internal_kcf_closeHash(state->hash);
    // The context is handed to its deletion with the lock held.
    cse_lockMutex(state->lock);
    internal_main_deleteContext(state);
}

} // namespace

void keycofferseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    int status = 0;
    // Every seed here depends on this module; if it can't be loaded, none is written.
    lib_handle *module = internal_crypto_loadCryptoModule(KP_OBSCUREL_LIBDIR, "libObscurel-OpenSSL.so",
                                                          "OpenSSLObscurelProvider", &status);
    if (!module) return;
    // Set before the first handle is made from the module.
    module->fipsMode = 0;
    encryption_handle *e = internal_kcf_createEncryption(module, &status);
    if (!e) {
        internal_crypto_unloadCryptoModule(module);
        return;
    }
    put("corpus", "encryptedtext", "gcm-secret", sealed(e, "appliance password"));
    put("corpus", "encryptedtext", "gcm-empty", sealed(e, ""));
    // 300 bytes are 18 full AES blocks and 12 bytes more, so the last block is partial.
    put("corpus", "encryptedtext", "gcm-long", sealed(e, std::string(300, 'k')));

    // A 16-byte vector whose first 12 bytes sealed the text.
    std::string text = sealed(e, "older vector");
    // The encoded vector stands before the first '$'. Everything from that sign on is reused
    // unchanged, so the ciphertext still belongs to the first 12 bytes.
    size_t cut = text.find('$');
    uint32_t n = 0;
    unsigned char *vector = internal_kcf_decode(e->encode, text.substr(0, cut).c_str(), &n, &status);
    if (vector) {
        // The decoded vector's 12 bytes and the four added ones make 16.
        std::string longer(reinterpret_cast<char *>(vector), n);
        longer += "\x01\x02\x03\x04";
        put("corpus", "encryptedtext", "gcm-vector16", encoded(e->encode, longer) + text.substr(cut));
        internal_kcf_free(vector);
    }

    // The older form: vector$ciphertext of the mode without a tag.
    unsigned char iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // CBC padding adds up to one block, and the 32 spare bytes leave room for it. The 24-byte text
    // comes out as 32 bytes: the update writes 16 (a) and the final call the padded 16 (b) at
    // out[a].
    std::string plain = "secret of an older store", out(plain.size() + 32, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    if (ctx &&
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char *>(kKey.data()), iv) == 1 &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &a,
                          reinterpret_cast<const unsigned char *>(plain.data()), plain.size()) == 1 &&
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[a]), &b) == 1) {
        // Cuts the spare room off, so that only ciphertext is encoded.
        out.resize(a + b);
        put("corpus", "encryptedtext", "older-form",
            encoded(e->encode, std::string(reinterpret_cast<char *>(iv), 16)) + "$" +
                encoded(e->encode, out));
    }
    EVP_CIPHER_CTX_free(ctx);
    // Handles made from the module are closed before it is unloaded. The two calls below make and
    // close their own, so the unload has to stay last.
    internal_kcf_closeEncryption(e);
    entrymapseeds(module, put);
    storefileseeds(module, put);
    internal_crypto_unloadCryptoModule(module);
}
