// The store load's reading of settings entries (missing, unreadable, the
// version in raw form), the clipping of share count and threshold to the
// values a provider gives, items of the first store format, and the check
// that the crypto module can be loaded.
#include "keycoffer/api/kcf_open.h"
#include "keycoffer/core/map_text.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_items.h"
#include "keycoffer/core/store_keys.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace
{

std::string encoded(store_state *state, const std::string &bytes)
{
    uint32_t n = 0;
    int status = 0;
    char *text =
        internal_kcf_encode(state->encode, bytes.data(), static_cast<uint32_t>(bytes.size()), &n, &status);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// The record a store file of these entries (values encoded) loads into.
int load(kcftest::CryptoContext &c, const std::map<std::string, std::string> &entries)
{
    kcf_map *map = nullptr;
    internal_kcf_mapCreate(&map, KCF_MAP_CAPACITY);
    for (const auto &e : entries) {
        std::string value = encoded(c.state, e.second);
        internal_kcf_mapSetEntry(&map, e.first.c_str(), value.c_str(), value.size() + 1, 0, c.state->encode,
                                 c.module, c.state->hash);
    }
    char *text = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(internal_kcf_storeMapToBuffer(c.state->encode, c.module, c.state->hash, &map, &text,
                                            KCF_MAP_TEXT_LABEL, &length, 4.0),
              0);
    internal_kcf_mapDestroy(&map);
    double version = 0;
    int status = loadKeyCofferFromBuffer(c.state, text, length, &version);
    free(text);
    return status;
}

TEST(StoreFile, SettingsLoadWithTheirDefaultsWhenMissingOrUnreadable)
{
    double raw = 4.0;
    struct Case {
        const char *what;
        std::map<std::string, std::string> entries;
        double version;
        int accessMode, shareCount, threshold, minimum;
    } cases[] = {
        {"nothing but one item", {{"item", "x"}}, 1.0, 0, 7, 5, 9},
        {"letters for the access mode",
         {{KCF_ENTRY_ACCESS_MODE, "two"}, {KCF_ENTRY_STORE_VERSION, "4.000000"}},
         4.0,
         0,
         7,
         5,
         9},
        {"a share count alone",
         {{KCF_ENTRY_SHARE_COUNT, "6"}, {KCF_ENTRY_MIN_LENGTH, "12"}},
         1.0,
         0,
         6,
         4,
         12},
        {"every setting",
         {{KCF_ENTRY_ACCESS_MODE, "2"},
          {KCF_ENTRY_SHARE_COUNT, "5"},
          {KCF_ENTRY_SHARE_THRESHOLD, "3"},
          {KCF_ENTRY_STORE_VERSION, "4.000000"}},
         4.0,
         2,
         5,
         3,
         9},
        {"the version as a raw double",
         {{KCF_ENTRY_STORE_VERSION, std::string(reinterpret_cast<char *>(&raw), sizeof raw)}},
         4.0,
         0,
         7,
         5,
         9},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        kcftest::CryptoContext c;
        ASSERT_EQ(load(c, t.entries), 0);
        EXPECT_EQ(c.state->storeVersion, t.version);
        EXPECT_EQ(c.state->accessMode, t.accessMode);
        EXPECT_EQ(c.state->shareCount, t.shareCount);
        EXPECT_EQ(c.state->shareThreshold, t.threshold);
        EXPECT_EQ(c.state->minPassphraseLength, t.minimum);
        EXPECT_EQ(c.state->salt[0], 0);
    }
    // The raw form is rewritten as text in the map.
    kcftest::CryptoContext c;
    ASSERT_EQ(load(c, {{KCF_ENTRY_STORE_VERSION, std::string(reinterpret_cast<char *>(&raw), sizeof raw)}}),
              0);
    uint64_t stored = 0;
    unsigned char *value = internal_kcf_mapGetEntry(&c.state->entryMap, KCF_ENTRY_STORE_VERSION, &stored, 0,
                                                    c.state->encode, c.module, c.state->hash);
    ASSERT_NE(value, nullptr);
    uint32_t n = 0;
    int status = 0;
    unsigned char *text = internal_kcf_decode(c.state->encode, reinterpret_cast<char *>(value), &n, &status);
    free(value);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(text), n), "4.000000");
    free(text);
}

int three_values(void *, const char *, const char *, char ***values, int *count)
{
    auto **out = static_cast<char **>(calloc(4, sizeof(char *)));
    for (int i = 0; i < 3; i++)
        out[i] = strdup(("v" + std::to_string(i)).c_str());
    *values = out;
    *count = 3;
    return 0;
}

TEST(StoreFile, AProviderOfThreeValuesLowersTheShareCountAndThreshold)
{
    kcftest::CryptoContext c;
    c.state->getStableValues = three_values;
    ASSERT_EQ(internal_main_RetrieveSVs(c.state, "1.0"), 0);
    EXPECT_EQ(c.state->shareCount, 3);
    EXPECT_EQ(c.state->shareThreshold, 3);
    char *hashed = internal_hashKey(c.state->encode, c.module, c.state->hash, "v1");
    EXPECT_STREQ(c.state->stableValues[1], hashed);
    free(hashed);
    // Without a version the values are kept as they are.
    ASSERT_EQ(internal_main_RetrieveSVs(c.state, ""), 0);
    EXPECT_STREQ(c.state->stableValues[2], "v2");
    char *joined = internal_commaSeparatedSSVs(c.state, c.state->stableValues);
    EXPECT_STREQ(joined, "v0,v1,v2");
    free(joined);
    // The library's own provider answers -70.
    c.state->getStableValues = internal_kcf_cbGetStableValues;
    EXPECT_EQ(internal_main_RetrieveSVs(c.state, "1.0"), -70);
    char **sample = nullptr;
    int count = 0;
    ASSERT_EQ(internal_getSSVS("any", &sample, &count), 0);
    ASSERT_EQ(count, 7);
    EXPECT_STREQ(sample[6], "StableValue6");
    EXPECT_EQ(sample[7], nullptr);
    internal_freeSSVS(sample, count);
}

TEST(StoreFile, ItemsOfTheFirstFormatOpenWithTheirMac)
{
    kcftest::CryptoContext c;
    c.state->getStableValues = three_values;
    ASSERT_EQ(internal_main_RetrieveSVs(c.state, "1.0"), 0);
    uint32_t length = 0;
    unsigned char *key = internal_main_GenerateSecret(c.state, &length);
    ASSERT_EQ(internal_main_CreateMetaData(c.state, key, length), 0);
    const std::string plain = "old appliance password";
    char *sealed = nullptr;
    uint32_t sealedLength = 0;
    ASSERT_EQ(internal_kcf_encryptSecret(c.state->encryption, key, 32, plain.data(),
                                         static_cast<uint32_t>(plain.size()), &sealed, &sealedLength),
              0);
    uint32_t macLength = 0;
    unsigned char *mac = internal_kcf_generateHMAC(c.state, key, 32, plain.data(),
                                                   static_cast<uint32_t>(plain.size()), &macLength);
    ASSERT_NE(mac, nullptr);
    std::string body = std::string(reinterpret_cast<char *>(mac), 20) + std::string(sealed, sealedLength);
    std::string forged = body;
    forged[0] = static_cast<char>(forged[0] ^ 1);
    struct Case {
        std::string value;
        int expected;
    } cases[] = {
        {"KCF_TEXT_TYPE|" + encoded(c.state, body), 0},
        {"KCF_BINARY_TYPE|" + encoded(c.state, body), 0},
        {"KCF_TEXT_TYPE|" + encoded(c.state, forged), -15},
        {"KCF_OTHER_TYPE|" + encoded(c.state, body), -24},
        {"KCF_TEXT", -24},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.value.substr(0, 16));
        unsigned char *data = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(internal_main_Retrieve_1x(c.state, t.value.c_str(),
                                            static_cast<uint32_t>(t.value.size() + 1), &data, &n),
                  t.expected);
        if (t.expected == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(data), n), plain);
        }
        free(data);
    }
    free(mac);
    free(sealed);
    internal_kcf_shredBuffer(key, length);
    free(key);
}

TEST(StoreFile, TheCryptoModuleMountsFromItsFolder)
{
    EXPECT_EQ(
        internal_kcf_mount(nullptr, kcftest::libdir(), "libObscurel-OpenSSL.so", "OpenSSLObscurelProvider"),
        0);
    EXPECT_EQ(internal_kcf_mount(nullptr, kcftest::libdir(), "libMissing.so", "OpenSSLObscurelProvider"),
              -58);
    EXPECT_EQ(internal_kcf_dismount(nullptr), 0);
}

} // namespace

// The wrapped key and its MAC are what the file holds, never what an earlier
// load left: a store of the host path alone has neither, one alone is damage.
TEST(StoreFile, TheWrappedKeyAndItsMacAreTheFilesAndComeAsAPair)
{
    const std::string mac(KCF_MAC_BYTES, 'M');
    struct Case {
        const char *what;
        std::map<std::string, std::string> entries;
        int status;
    } cases[] = {
        {"neither", {{"item", "x"}}, 0},
        {"the wrapped key alone", {{KCF_ENTRY_WRAPPED_KEY, "wrapped-2"}}, -39},
        {"the MAC alone", {{KCF_ENTRY_KEY_MAC, std::string(KCF_MAC_BYTES, 'N')}}, -39},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        kcftest::CryptoContext c;
        ASSERT_EQ(load(c, {{KCF_ENTRY_WRAPPED_KEY, "wrapped-1"}, {KCF_ENTRY_KEY_MAC, mac}}), 0);
        ASSERT_NE(c.state->wrappedKey, nullptr);
        EXPECT_EQ(std::string(c.state->wrappedKey, c.state->wrappedKeyLength), "wrapped-1");
        EXPECT_EQ(std::string(reinterpret_cast<char *>(c.state->mac), c.state->macLength), mac);

        EXPECT_EQ(load(c, t.entries), t.status);
        EXPECT_EQ(c.state->wrappedKey, nullptr);
        EXPECT_EQ(c.state->wrappedKeyLength, 0u);
        EXPECT_EQ(c.state->macLength, 0u);
    }
}
