// The sealed text form of the entry map: its lines and digest checked with
// openssl, a round trip into a fresh map, and one table of damaged or older
// texts with the status each gives; the field splitter and the number test.
#include "keycoffer/core/map_text.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace
{

// Gives each test a crypto context and an empty map, with helpers that go through the library's
// own encode, hash, store and load calls. A test takes a stored text apart or builds one with
// seal, changes one thing and loads the result, so the status it gets belongs to that one change.
class MapText : public ::testing::Test
{
  protected:
    kcftest::CryptoContext c;
    kcf_map *map = nullptr;
    void SetUp() override { ASSERT_EQ(internal_kcf_mapCreate(&map, KCF_MAP_CAPACITY), 0); }
    // Runs before the members are destroyed, so the map goes while the context in c still stands.
    void TearDown() override { internal_kcf_mapDestroy(&map); }

    std::string encode(const std::string &bytes)
    {
        uint32_t n = 0;
        int status = 0;
        char *text = internal_kcf_encode(c.state->encode, bytes.data(), bytes.size(), &n, &status);
        std::string out = text ? text : "";
        free(text);
        return out;
    }
    std::string digest(const std::string &text)
    {
        char *h = internal_hashKey(c.state->encode, c.module, c.state->hash, text.c_str());
        std::string out = h ? h : "";
        free(h);
        return out;
    }
    // A sealed form of our own making around any plain text.
    std::string seal(const std::string &plain, const std::string &version = "4.000000")
    {
        // The digest is made from the encoded field itself, so it matches whatever the plain text
        // says. Damage inside plain therefore gets past the digest check and reaches the parser:
        // "label only" gives -39, not the -60 of a wrong digest.
        std::string e = encode(plain);
        return version + "|" + e + "|" + digest(e);
    }
    std::string store()
    {
        char *buffer = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(internal_kcf_storeMapToBuffer(c.state->encode, c.module, c.state->hash, &map, &buffer,
                                                KCF_MAP_TEXT_LABEL, &n, KCF_MAP_TEXT_VERSION),
                  0);
        std::string out = buffer ? std::string(buffer, n) : "";
        // The reported length leaves out the terminator, and the text has no zero byte inside.
        EXPECT_EQ(out.size(), buffer ? strlen(buffer) : 0u);
        free(buffer);
        return out;
    }
    // An expected version of -1.0 stands for a first load, which takes older forms; 4.0 stands for
    // a load after one. The version found goes to *version, which may be null.
    int load(kcf_map **into, const std::string &text, double expected = 4.0, double *version = nullptr)
    {
        return internal_kcf_loadMapFromBuffer(c.state->encode, c.module, c.state->hash, into, text.data(),
                                              static_cast<int64_t>(text.size()), version, expected, 4.0);
    }
    // The walk starts at cursor 0, moves the cursor itself and ends with a null name. The value
    // pointer is copied from and not freed. The length is the stored one, so a value set as "abc"
    // with length 4 comes back as four bytes, terminator included.
    std::map<std::string, std::string> entries(kcf_map **m)
    {
        std::map<std::string, std::string> out;
        uint64_t cursor = 0, n = 0;
        const unsigned char *v = nullptr;
        while (const char *name = internal_kcf_mapWalk(m, &v, &n, &cursor))
            out[name] = std::string(reinterpret_cast<const char *>(v), n);
        return out;
    }
};

TEST_F(MapText, OneEntryGivesFourLinesSealedWithTheDigestOfTheirEncoding)
{
    internal_kcf_mapSetEntry(&map, "stored", "abc", 4, 0, c.state->encode, c.module, c.state->hash);
    // The name is read back from the map, so the expected text below follows what the map holds
    // and not the argument passed in.
    std::string name = entries(&map).begin()->first;
    std::string sealed = store();
    size_t bar1 = sealed.find('|'), bar2 = sealed.rfind('|');
    // With one bar or none both searches give the same position, and the length computed for e
    // would be wrong.
    ASSERT_NE(bar1, bar2);
    EXPECT_EQ(sealed.substr(0, bar1), "4.000000");
    std::string e = sealed.substr(bar1 + 1, bar2 - bar1 - 1);

    kptest::tempdir dir;
    std::string file = dir.path() + "/field";
    kcftest::write_file(file, e);
    // Decoded by openssl, not by the library: the label, a line ending in the number of entries,
    // the lengths of name and value, then the record. The value's length is 4 although only "abc"
    // is written, as it counts the terminator.
    EXPECT_EQ(kcftest::run("openssl base64 -d -A -in " + file), std::string(KCF_MAP_TEXT_LABEL) + "\n50,1\n" +
                                                                    std::to_string(name.size()) + ",4\n" +
                                                                    name + ",abc\n");
    // The digest covers the encoded field written twice in a row, hence e + e.
    kcftest::write_file(file, e + e);
    EXPECT_EQ(sealed.substr(bar2 + 1),
              kcftest::run("openssl dgst -sha256 -binary " + file + " | openssl base64 -A"));
}

TEST_F(MapText, AStoredMapLoadsBackWithEveryEntry)
{
    for (int i = 0; i < 60; i++) {
        std::string v = encode("secret value " + std::to_string(i));
        internal_kcf_mapSetEntry(&map, ("item" + std::to_string(i)).c_str(), v.c_str(), v.size() + 1, 0,
                                 c.state->encode, c.module, c.state->hash);
    }
    std::string sealed = store();
    kcf_map *again = nullptr;
    ASSERT_EQ(internal_kcf_mapCreate(&again, KCF_MAP_CAPACITY), 0);
    double version = 0;
    EXPECT_EQ(load(&again, sealed, -1.0, &version), 0);
    EXPECT_EQ(version, 4.0);
    // Compares names and value bytes, so a lost terminator or a changed length fails as well as a
    // missing entry.
    EXPECT_EQ(entries(&again), entries(&map));
    internal_kcf_mapDestroy(&again);
}

TEST_F(MapText, AnEmptyMapIsNotStored)
{
    char *buffer = nullptr;
    uint32_t n = 0;
    // The refusal leaves the buffer null, so there is nothing to free.
    EXPECT_EQ(internal_kcf_storeMapToBuffer(c.state->encode, c.module, c.state->hash, &map, &buffer,
                                            KCF_MAP_TEXT_LABEL, &n, 4.0),
              -35);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(MapText, DamagedAndOlderTextsGiveTheirStatus)
{
    internal_kcf_mapSetEntry(&map, "n", "abc", 4, 0, c.state->encode, c.module, c.state->hash);
    const std::string good = store();
    std::string flipped = good;
    // Changes the third character of the encoded field to one that surely differs and is still a
    // base64 letter, so the text would decode and only the digest can tell.
    flipped[good.find('|') + 3] = flipped[good.find('|') + 3] == 'A' ? 'B' : 'A';
    const std::string e = good.substr(good.find('|') + 1, good.rfind('|') - good.find('|') - 1);
    // One record with a name of three letters; each case adds the value's length and the record
    // line. With "4\nabc,xyz\n" the length is the three letters of xyz and the terminator.
    const std::string body = std::string(KCF_MAP_TEXT_LABEL) + "\n50,1\n3,";

    // The digest covers the encoded field alone, which is why a case can exchange the version and
    // still load on a first load.
    struct Case {
        const char *what;
        std::string text;
        double expected;
        int status;
        // Entries in the map after the load, which a failure need not leave at 0: where two
        // records are counted and one is there, the status is -39 and the first record stays in
        // the map.
        uint64_t added;
    } cases[] = {
        {"as stored", good, 4.0, 0, 1},
        {"a changed character of the text", flipped, 4.0, -60, 0},
        {"a newer version", "5.000000" + good.substr(good.find('|')), 4.0, -59, 0},
        {"an older version after a first load", "3.100000" + good.substr(good.find('|')), 4.0, -60, 0},
        {"an older version on a first load", "3.100000" + good.substr(good.find('|')), -1.0, 0, 1},
        {"a version that is no number text", "4.0x" + good.substr(good.find('|')), -1.0, -39, 0},
        {"the single-field form on a first load", e, -1.0, 0, 1},
        {"the single-field form after a first load", e, 4.0, -60, 0},
        {"four fields", good + "|x", -1.0, -60, 0},
        {"two fields", "4.000000|" + e, -1.0, -60, 0},
        {"a leading bar and no digest", "|4.000000|" + e, 4.0, -60, 0},
        {"an empty buffer", "", -1.0, -35, 0},
        {"a text that does not decode", "4.000000|!!!!|" + digest("!!!!"), 4.0, -39, 0},
        {"no entries", seal(std::string(KCF_MAP_TEXT_LABEL) + "\n50,0\n"), 4.0, 0, 0},
        {"a label alone", seal("label only"), 4.0, -39, 0},
        {"counts that are no numbers", seal("label\nfifty,one\n"), 4.0, -39, 0},
        {"fewer records than counted", seal(std::string(KCF_MAP_TEXT_LABEL) + "\n50,2\n3,4\nabc,xyz\n"), 4.0,
         -39, 1},
        {"a value longer than its line", seal(body + "40\nabc,xyz\n1,1\n"), 4.0, -39, 0},
        {"a value length below zero", seal(body + "-2\nabc,xyz\n"), 4.0, -39, 0},
        {"a record without a name", seal(body + "4\n,xyz\n"), 4.0, -24, 0},
        {"a record line missing", seal(body + "4\n"), 4.0, -39, 0},
        {"a value of its line's length and terminator", seal(body + "4\nabc,xyz\n"), 4.0, 0, 1},
    };
    // A new map for each case, so the entry counts don't add up from one case to the next.
    for (const auto &k : cases) {
        kcf_map *m = nullptr;
        ASSERT_EQ(internal_kcf_mapCreate(&m, KCF_MAP_CAPACITY), 0);
        EXPECT_EQ(load(&m, k.text, k.expected), k.status) << k.what;
        EXPECT_EQ(internal_kcf_mapGetUsedEntries(&m), k.added) << k.what;
        internal_kcf_mapDestroy(&m);
    }
}

TEST_F(MapText, TheVersionFoundIsReported)
{
    internal_kcf_mapSetEntry(&map, "n", "abc", 4, 0, c.state->encode, c.module, c.state->hash);
    std::string good = store();
    std::string e = good.substr(good.find('|') + 1, good.rfind('|') - good.find('|') - 1);
    kcf_map *m = nullptr;
    ASSERT_EQ(internal_kcf_mapCreate(&m, KCF_MAP_CAPACITY), 0);
    double version = 0;
    EXPECT_EQ(load(&m, "3.100000" + good.substr(good.find('|')), -1.0, &version), 0);
    EXPECT_DOUBLE_EQ(version, 3.1);
    EXPECT_EQ(load(&m, e, -1.0, &version), 0);
    // The single-field form carries no version. The variable held 3.1 from the load before, so the
    // call itself must have written -1.0.
    EXPECT_EQ(version, -1.0);
    internal_kcf_mapDestroy(&m);
}

// The count is the number of delimiters plus one, whatever lies between them, while empty pieces
// are skipped and leave null cells at the end. "a||b" has two bars, so the count is 3 and the
// array holds "a", "b", null; a caller must test each cell.
TEST(KcfTokenize, PiecesFillFromTheFrontAndCountCountsDelimiters)
{
    struct Case {
        const char *text;
        int count;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a|b|c", 3, {"a", "b", "c"}},
        {"|4.000000|E", 3, {"4.000000", "E"}},
        {"a||b", 3, {"a", "b"}},
        {"alone", 1, {"alone"}},
        {"", 1, {}},
        {"|||", 4, {}},
    };
    for (const auto &k : cases) {
        // The function takes a writable buffer, so each case works on its own copy.
        std::string text = k.text;
        int count = -1;
        char **pieces = internal_kcutils_tokenize(&text[0], '|', &count);
        ASSERT_NE(pieces, nullptr) << k.text;
        EXPECT_EQ(count, k.count) << k.text;
        std::vector<std::string> got;
        for (int i = 0; i < count; i++)
            if (pieces[i]) got.push_back(pieces[i]);
        for (size_t i = got.size(); i < static_cast<size_t>(count); i++)
            EXPECT_EQ(pieces[i], nullptr) << k.text;
        EXPECT_EQ(got, k.pieces) << k.text;
        // Only the array is freed, not the pieces.
        free(pieces);
    }
    // Starts at 5 to show that a null text sets the count to 0 and doesn't leave it alone.
    int count = 5;
    EXPECT_EQ(internal_kcutils_tokenize(nullptr, '|', &count), nullptr);
    EXPECT_EQ(count, 0);
}

// A 1 means only that each character is of an allowed kind, not that the text is a number: the
// empty text and "-1,2e5E" pass. A leading blank and "nan", which strtod would take, do not.
TEST(KcfNumberText, DigitsSignsPointsCommasAndExponents)
{
    struct Case {
        const char *text;
        int result;
    } cases[] = {
        {"4.000000", 1}, {"-1,2e5E", 1}, {"", 1}, {"4.0x", 0}, {" 4", 0}, {"nan", 0},
    };
    for (const auto &k : cases)
        EXPECT_EQ(internal_kcutls_isBufferString(k.text, strlen(k.text)), k.result) << k.text;
}

} // namespace
