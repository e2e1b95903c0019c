// The entry map: replacing in place, growth by the creation step with handles
// kept, freed slots reused first, raw and hashed names kept apart, handles,
// walks and renames; hashed names are checked against openssl's digest.
#include "keycoffer/core/entry_map.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace
{

class EntryMap : public ::testing::Test
{
  protected:
    kcftest::CryptoContext c;
    kcf_map *map = nullptr;
    void SetUp() override { ASSERT_EQ(internal_kcf_mapCreate(&map, KCF_MAP_CAPACITY), 0); }
    void TearDown() override
    {
        internal_kcf_mapDestroy(&map);
        EXPECT_EQ(map, nullptr);
    }
    int set(const std::string &name, const std::string &value, int raw = 0)
    {
        return internal_kcf_mapSetEntry(&map, name.c_str(), value.c_str(), value.size() + 1, raw,
                                        c.state->encode, c.module, c.state->hash);
    }
    // The value's text, or "<none>".
    std::string get(const std::string &name, int raw = 0)
    {
        uint64_t n = 99;
        unsigned char *v =
            internal_kcf_mapGetEntry(&map, name.c_str(), &n, raw, c.state->encode, c.module, c.state->hash);
        if (!v) {
            EXPECT_EQ(n, 0u);
            return "<none>";
        }
        std::string out(reinterpret_cast<char *>(v), n ? n - 1 : 0);
        free(v);
        return out;
    }
};

TEST_F(EntryMap, SettingANameTwiceReplacesItInItsSlot)
{
    EXPECT_EQ(set("first", "one"), 1);
    EXPECT_EQ(set("second", "two"), 2);
    EXPECT_EQ(set("first", "uno"), 1);
    EXPECT_EQ(internal_kcf_mapGetUsedEntries(&map), 2u);
    EXPECT_EQ(get("first"), "uno");
    EXPECT_EQ(get("second"), "two");
}

TEST_F(EntryMap, TheFiftyFirstEntryGrowsTheMapByItsStepAndKeepsHandles)
{
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(set("item" + std::to_string(i), "v" + std::to_string(i)), i + 1);
    EXPECT_EQ(map->capacity, 50u);
    EXPECT_EQ(set("item50", "v50"), 51);
    EXPECT_EQ(map->capacity, 100u);
    for (int i = 0; i < 51; i++)
        EXPECT_EQ(get("item" + std::to_string(i)), "v" + std::to_string(i));
    EXPECT_STREQ(reinterpret_cast<const char *>(internal_kcf_mapGetEntryByHandle(&map, 50)), "v49");
}

TEST_F(EntryMap, ADeletedSlotIsTheNextToBeFilled)
{
    set("a", "1");
    set("b", "2");
    set("c", "3");
    uint64_t n = 0;
    unsigned char *v =
        internal_kcf_mapDeleteEntry(&map, "b", &n, 0, c.state->encode, c.module, c.state->hash);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(v), "2");
    EXPECT_EQ(n, 2u);
    free(v);
    EXPECT_EQ(get("b"), "<none>");
    EXPECT_EQ(internal_kcf_mapGetUsedEntries(&map), 2u);
    EXPECT_EQ(set("d", "4"), 2);
    EXPECT_EQ(internal_kcf_mapDeleteEntry(&map, "b", &n, 0, c.state->encode, c.module, c.state->hash),
              nullptr);
}

TEST_F(EntryMap, RawAndHashedNamesNeverMeet)
{
    set("plain", "raw", 1);
    set("hidden", "hashed", 0);
    EXPECT_EQ(get("plain", 1), "raw");
    EXPECT_EQ(get("plain", 0), "<none>");
    EXPECT_EQ(get("hidden", 0), "hashed");
    EXPECT_EQ(get("hidden", 1), "<none>");
}

TEST_F(EntryMap, AHashedNameIsTheEncodedDigestOfTheNameTwice)
{
    set("appliance-password", "x");
    char *hashed = internal_hashKey(c.state->encode, c.module, c.state->hash, "appliance-password");
    ASSERT_NE(hashed, nullptr);
    std::string expected = kcftest::run("printf '%s%s' appliance-password appliance-password | openssl dgst "
                                        "-sha256 -binary | openssl base64 -A");
    EXPECT_EQ(hashed, expected);
    uint64_t cursor = 0;
    const unsigned char *value = nullptr;
    uint64_t n = 0;
    EXPECT_STREQ(internal_kcf_mapWalk(&map, &value, &n, &cursor), hashed);
    EXPECT_EQ(cursor, 1u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(internal_kcf_mapWalk(&map, &value, &n, &cursor), nullptr);
    free(hashed);
}

TEST_F(EntryMap, HandlesWalksAndRenames)
{
    set("a", "1", 1);
    set("b", "2", 1);
    set("c", "3", 1);
    // A free slot's handle is accepted and changes nothing.
    EXPECT_EQ(internal_kcf_internal_kcf_mapDeleteEntryByHandle(&map, 40), 0);
    EXPECT_EQ(internal_kcf_mapGetUsedEntries(&map), 3u);
    EXPECT_EQ(internal_kcf_internal_kcf_mapDeleteEntryByHandle(&map, 2), 0);
    EXPECT_EQ(internal_kcf_mapGetUsedEntries(&map), 2u);
    EXPECT_EQ(internal_kcf_mapGetEntryByHandle(&map, 2), nullptr);

    std::string walked;
    uint64_t cursor = 0;
    while (const char *name = internal_kcf_mapWalk(&map, nullptr, nullptr, &cursor))
        walked += name;
    EXPECT_EQ(walked, "ac");

    EXPECT_EQ(internal_kcf_mapReplaceKey(&map, "c", "z"), 0);
    EXPECT_EQ(get("z", 1), "3");
    EXPECT_EQ(internal_kcf_mapReplaceKey(&map, "c", "y"), -1);
    EXPECT_EQ(internal_kcf_mapReplaceKey(&map, "", "y"), -1);

    EXPECT_EQ(internal_kcf_upgradeMapToV30(&map, c.state->encode, c.module, c.state->hash), 0);
    EXPECT_EQ(get("a", 0), "1");
    EXPECT_EQ(get("z", 0), "3");
    EXPECT_EQ(get("a", 1), "<none>");
}

TEST_F(EntryMap, AnEmptyValueIsKept)
{
    int handle = internal_kcf_mapSetEntry(&map, "empty", nullptr, 0, 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(handle, 1);
    uint64_t n = 7;
    unsigned char *v = internal_kcf_mapGetEntry(&map, "empty", &n, 1, nullptr, nullptr, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(n, 0u);
    free(v);
}

TEST_F(EntryMap, AnInvalidMapIsRefusedUntouched)
{
    kcf_map *none = nullptr;
    EXPECT_EQ(internal_kcf_mapSetEntry(&none, "a", "1", 2, 1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(internal_kcf_mapGetUsedEntries(&none), 0u);
    EXPECT_EQ(internal_kcf_mapCreate(&map, 10), -1);
    set("a", "1", 1);
    map->magic = 152;
    EXPECT_EQ(internal_kcf_mapSetEntry(&map, "b", "2", 2, 1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(internal_kcf_internal_kcf_mapDeleteEntryByHandle(&map, 1), -1);
    EXPECT_EQ(internal_kcf_mapGetUsedEntries(&map), 0u);
    map->magic = KCF_MAP_MAGIC;
    EXPECT_EQ(internal_kcf_mapGetUsedEntries(&map), 1u);
}

} // namespace
