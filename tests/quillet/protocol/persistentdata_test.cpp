// Typed persistent datums: parsing with ranges, typed reads (64-bit reads
// take all eight bytes), equality across integer kinds, images and packed
// forms against golden bytes.
#include "quillet/protocol/persistentdata.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace
{

// The datum is returned whether or not the parse succeeded, so a caller that passes ok can also
// check what a failed parse leaves behind. Without ok, a failure shows up only in the datum.
tpersistentdata parsed(const char *text, bool *ok = nullptr)
{
    tpersistentdata d;
    bool r = d.parse(ustring(text));
    if (ok) *ok = r;
    return d;
}

tpersistentdata unpacked(const std::string &bytes)
{
    // Demanding used == bytes.size() catches a length field that disagrees with the golden bytes.
    // Both checks are non-fatal, so a datum comes back even after a mismatch.
    tpersistentdata d;
    size_t used = 0;
    EXPECT_TRUE(d.deserialise((const unsigned char *)bytes.data(), bytes.size(), used));
    EXPECT_EQ(used, bytes.size());
    return d;
}

std::string fromhex(const char *hex)
{
    std::string out;
    // Testing both characters keeps the pair read inside the string and drops an odd last digit.
    // "fbff" gives the two bytes 0xfb and 0xff.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char two[3] = {hex[i], hex[i + 1], 0};
        out += (char)strtoul(two, nullptr, 16);
    }
    return out;
}

} // namespace

TEST(tpersistentdata, parsesbykindandrange)
{
    struct {
        const char *text;
        bool ok;
        uint8_t kind;
        uint32_t size;
        const char *image;
    } cases[] = {{"short(-5)", true, 7, 4, "short(-5)"},
                 {"short(40000)", false, 0, 0, nullptr},
                 {"uchar(-1)", false, 0, 0, nullptr},
                 {"char(0x7f)", true, 5, 1, "char(127)"},
                 {"bool(YES)", true, 4, 1, "bool(true)"},
                 {"bool(2)", true, 4, 1, "bool(false)"},
                 {"raw(...)", false, 0, 0, nullptr},
                 {"string()", true, 1, 0, "string()"},
                 {"  int( 12 ) ", true, 9, 4, "int(12)"},
                 {"uint(4294967296)", false, 0, 0, nullptr},
                 {"long(4294967296)", true, 11, 8, "long(4294967296)"},
                 {"ulong(18446744073709551615)", true, 12, 8, "ulong(18446744073709551615)"},
                 {"double(2.5)", true, 16, 8, "double(2.500000)"},
                 {"nodeid(1.2A)", true, 17, 4, "nodeid(1.2A)"},
                 {"nodeid()", false, 0, 0, nullptr},
                 {"int(5", false, 0, 0, nullptr},
                 {"widget(5)", false, 0, 0, nullptr}};
    for (auto &c : cases) {
        bool ok = false;
        tpersistentdata d = parsed(c.text, &ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        // Failing rows carry a null image, so they must leave the loop before the image
        // comparison. They check instead that the refused text left kind 0.
        if (!c.ok) {
            EXPECT_EQ(d.kind, 0) << c.text;
            continue;
        }
        EXPECT_EQ(d.kind, c.kind) << c.text;
        EXPECT_EQ(d.datasize(), c.size) << c.text;
        EXPECT_EQ(d.image(), ustring(c.image)) << c.text;
    }
    EXPECT_EQ(tpersistentdata().image(), ustring("none)"));
}

TEST(tpersistentdata, readsandequality)
{
    // Golden packed forms (Python: struct.pack('<IBq', 8, 11, 4294967296) and
    // struct.pack('<IBi', 4, 7, -5)).
    tpersistentdata big = unpacked(fromhex("080000000b0000000001000000"));
    int64_t v = 0;
    ASSERT_TRUE(big.get(v));
    // The value is 2 to the power 32, so its low four bytes are zero and a four-byte read would
    // return 0.
    EXPECT_EQ(v, 4294967296LL); // every byte, not the first four
    uint64_t u = 0;
    // Kind 11 is the signed 64-bit kind; reading it into an unsigned variable is refused even
    // though this value would fit.
    EXPECT_FALSE(big.get(u));
    tpersistentdata s = unpacked(fromhex("0400000007fbffffff"));
    short sh = 0;
    ASSERT_TRUE(s.get(sh));
    EXPECT_EQ(sh, -5);
    int i = 0;
    // A two-byte kind may be read into a wider int.
    EXPECT_TRUE(s.get(i));
    // A datum whose length does not fit its kind is refused, not over-read.
    tpersistentdata wrong = unpacked(fromhex("020000000b0102"));
    EXPECT_FALSE(wrong.get(v));

    EXPECT_TRUE(tpersistentdata(5).compare(tpersistentdata(5u)));
    EXPECT_TRUE(tpersistentdata(5u).compare(tpersistentdata(5)));
    // Both sides have the same 32 bits, 0xffffffff, so this fails if integers are compared by bit
    // pattern instead of by value.
    EXPECT_FALSE(tpersistentdata(-1).compare(tpersistentdata(4294967295u)));
    EXPECT_FALSE(tpersistentdata(5).compare(tpersistentdata(5.0)));
    // 2.5 is exact in both float and double, so widening loses nothing.
    EXPECT_TRUE(tpersistentdata(2.5f).compare(tpersistentdata(2.5)));
    EXPECT_TRUE(parsed("string(a)").compare(tpersistentdata(ustring("a"))));
    EXPECT_FALSE(parsed("double(nan)").compare(parsed("float(nan)")));

    fileref packed;
    packed.create_filelist(16);
    tpersistentdata().serialise(packed);
    // An empty datum packs to four length bytes and one kind byte, with no payload.
    EXPECT_EQ(packed.size(), 5u);
}
