/*
 * Builds iSCSI text data, items of the form key=value each ended by a NUL byte, and checks how it
 * is parsed, written and judged. Parsing fills a TextKeyTable that GetTextValue then queries,
 * while writing turns a table filled by hand back into bytes. TextKeysWellFormed works on the raw
 * bytes without a table and is stricter: it rejects repeated keys and items without an equals
 * sign, which parsing tolerates.
 */
#include "iscsi/TextKeys.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(TextKeys, FirstOccurrenceWinsAndItemsWithoutEqualsAreSkipped)
{
    static const char raw[] =
        "SessionType=Discovery\0junk\0InitiatorName=iqn.x\0SessionType=Normal\0\0Empty=\0";
    // The literal's implicit final NUL is dropped, so the data ends with the NUL written after
    // "Empty=".
    const std::string data(raw, sizeof raw - 1);
    TextKeyTable t;
    ParseTextKeys(t, reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size()));
    EXPECT_EQ(GetTextValue(t, "SessionType"), "Discovery");
    EXPECT_EQ(GetTextValue(t, "InitiatorName"), "iqn.x");
    EXPECT_EQ(GetTextValue(t, "Empty"), "");
    EXPECT_EQ(GetTextValue(t, "junk"), "");
    // A missing key and an empty value both read as "", so only this count shows that Empty was
    // stored and junk was not.
    EXPECT_EQ(t.narrow.size(), 3u);
}

TEST(TextKeys, TheWholeLengthIsScannedWhateverItsLowEightBits)
{
    // A login's keys run past 256 bytes: the keys after the first 256 count as the first ones do.
    struct row {
        size_t filler;  // bytes of the first item's value
        uint32_t extra; // NUL bytes after the last item, within the length
    };
    // A filler of 250 gives 2 + 250 + 5 = 257 bytes, whose low eight bits are 1; a length cut to
    // one byte would lose B.
    for (const row &r : {row{10, 0}, row{250, 0}, row{300, 0}, row{300, 4}, row{600, 3}}) {
        const std::string data =
            "A=" + std::string(r.filler, 'a') + std::string("\0B=2\0", 5) + std::string(r.extra, '\0');
        TextKeyTable t;
        ParseTextKeys(t, reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size()));
        EXPECT_EQ(GetTextValue(t, "A"), std::string(r.filler, 'a')) << r.filler;
        EXPECT_EQ(GetTextValue(t, "B"), "2") << r.filler << " " << r.extra;
    }
    // Nothing past the length is read.
    const std::string cut = std::string("A=1\0B=2\0", 8);
    TextKeyTable t;
    // Four bytes cover just "A=1" and its NUL, so B lies beyond the length though it is in the
    // buffer.
    ParseTextKeys(t, reinterpret_cast<const uint8_t *>(cut.data()), 4);
    EXPECT_EQ(GetTextValue(t, "A"), "1");
    EXPECT_EQ(GetTextValue(t, "B"), "");
}

TEST(TextKeys, AtMostSixtyFourItemsAreTaken)
{
    // Empty items count: after 63 of them the 64th item is read, after 64 it is not.
    for (int empty : {63, 64}) {
        std::string data = std::string(size_t(empty), '\0') + std::string("K=v\0", 4);
        TextKeyTable t;
        ParseTextKeys(t, reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size()));
        EXPECT_EQ(GetTextValue(t, "K"), empty == 63 ? "v" : "") << empty;
    }
}

TEST(TextKeys, WriteInKeyOrderWithLengthOfEveryEntry)
{
    TextKeyTable t;
    t.narrow.emplace("MaxBurstLength", "262144");
    t.narrow.emplace("HeaderDigest", "None");
    uint8_t buffer[128];
    uint32_t length = 0;
    ASSERT_TRUE(WriteTextKeys(t, buffer, sizeof buffer, &length));
    // The entries take 18 and 22 bytes with their NULs, and come out sorted by key although
    // MaxBurstLength was inserted first.
    const std::string expected("HeaderDigest=None\0MaxBurstLength=262144\0", 40);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), expected);
    // Twenty bytes hold the first entry but not the second; the failed call must also reset
    // length, which still holds 40.
    uint8_t small[20];
    EXPECT_FALSE(WriteTextKeys(t, small, sizeof small, &length));
    EXPECT_EQ(length, 0u);
}

TEST(TextKeys, RepeatedAndOverlongKeysAreNotWellFormed)
{
    struct row {
        const char *name;
        std::string data;
        bool wellFormed;
    };
    // The limits are inclusive: 63 bytes for a key and 8192 for a value pass, one more fails.
    // Extra NULs at the end count as padding.
    const row rows[] = {
        {"two keys, padded", std::string("A=1\0B=2\0\0\0", 10), true},
        {"empty", "", true},
        {"a key twice", std::string("A=1\0B=2\0A=3\0", 12), false},
        {"63-byte key", std::string(63, 'K') + std::string("=v\0", 3), true},
        {"64-byte key", std::string(64, 'K') + std::string("=v\0", 3), false},
        {"8192-byte value", "V=" + std::string(8192, 'x') + std::string("\0", 1), true},
        {"8193-byte value", "V=" + std::string(8193, 'x') + std::string("\0", 1), false},
        {"no equals sign", std::string("AB\0", 3), false},
        {"empty key", std::string("=v\0", 3), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(
            TextKeysWellFormed(reinterpret_cast<const uint8_t *>(r.data.data()), uint32_t(r.data.size())),
            r.wellFormed);
    }
}

} // namespace
