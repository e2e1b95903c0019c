// The store file's content as the store load reads it: a sealed entry map
// ("%f|%s|%s": version, encoded text, its encoded digest, or the older single
// field) read into a fresh map on a first load and on a later one. A text
// that loads seals again and loads back to the same entries.
#include "fuzz/fuzzinput.h"
#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/core/map_text.h"

#include <cstdlib>
#include <map>
#include <string>

namespace
{

// Has no destructor: the module and both handles, once made, are kept until the process ends.
struct Handles {
    lib_handle *module = nullptr;
    hash_handle *hash = nullptr;
    encode_handle *encode = nullptr;
    Handles()
    {
        int status = 0;
        module = internal_crypto_loadCryptoModule(KP_OBSCUREL_LIBDIR, "libObscurel-OpenSSL.so",
                                                  "OpenSSLObscurelProvider", &status);
        kpfuzz::check(module != nullptr, "the crypto module loads");
        module->fipsMode = 0;
        hash = internal_kcf_createHash(module, &status);
        encode = internal_kcf_createEncode(module, &status);
        kpfuzz::check(hash && encode, "the hash and encode handles are made");
    }
};

// Copies the entries into an ordered std::map, so two maps compare equal whatever order their
// walks give. Each value is taken by its length, so a zero byte inside it counts in the
// comparison.
std::map<std::string, std::string> entries(kcf_map **map)
{
    std::map<std::string, std::string> out;
    uint64_t cursor = 0, length = 0;
    const unsigned char *value = nullptr;
    // The cursor starts at 0 and carries the position from call to call; a null name ends the
    // walk.
    while (const char *name = internal_kcf_mapWalk(map, &value, &length, &cursor))
        out[name] = std::string(reinterpret_cast<const char *>(value), length);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built on the first input and shared by all later ones, so the module is loaded once per
    // process.
    static Handles h;
    if (size > 65536) return 0;
    // -1.0 stands for the first load, 4.0 for a later one that expects that version. Each pass
    // makes its own map, so the second starts without the first one's entries.
    for (double expected : {-1.0, 4.0}) {
        kcf_map *map = nullptr;
        kpfuzz::check(internal_kcf_mapCreate(&map, KCF_MAP_CAPACITY) == 0, "a map is made");
        double version = 0;
        // The input has no terminating zero, so its size is the reader's only bound.
        int status = internal_kcf_loadMapFromBuffer(h.encode, h.module, h.hash, &map,
                                                    reinterpret_cast<const char *>(data),
                                                    static_cast<int64_t>(size), &version, expected, 4.0);
        // A refused text is a valid outcome, and a map without entries skips the round trip.
        if (status == 0 && internal_kcf_mapGetUsedEntries(&map) > 0) {
            kpfuzz::check(version <= 4.0, "no version above the highest is read");
            char *buffer = nullptr;
            uint32_t length = 0;
            kpfuzz::check(internal_kcf_storeMapToBuffer(h.encode, h.module, h.hash, &map, &buffer,
                                                        KCF_MAP_TEXT_LABEL, &length,
                                                        KCF_MAP_TEXT_VERSION) == 0,
                          "a loaded map seals again");
            kcf_map *again = nullptr;
            internal_kcf_mapCreate(&again, KCF_MAP_CAPACITY);
            kpfuzz::check(internal_kcf_loadMapFromBuffer(h.encode, h.module, h.hash, &again, buffer, length,
                                                         nullptr, 4.0, 4.0) == 0,
                          "the sealed map loads back");
            // Must come before either map is destroyed, since both are walked here.
            kpfuzz::check(entries(&again) == entries(&map), "with the same entries");
            internal_kcf_mapDestroy(&again);
            // The sealing call allocated this text and the caller owns it.
            free(buffer);
        }
        // Reached after a refused load too, so every pass releases its map.
        internal_kcf_mapDestroy(&map);
    }
    return 0;
}
