// Operations on 20-byte hash codes: text forms, the record digest (checked
// with sha1sum on the same bytes), comparison, XOR, bit statistics, the
// fraction, word access, the raw stream form and the packed integers.
#include "quillet/base/lowhash.h"
#include "tests/quillet/io/shell.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{
// The bytes go through a file because they may contain zero bytes, which a command line cannot
// carry. The first 40 characters of the output are the digest; the file name follows.
std::string sha1sum(const kptest::tempdir &dir, const std::string &bytes)
{
    std::string path = dir.file("bytes");
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    int rc = -1;
    std::string out = kptest::shell("sha1sum '" + path + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    return out.substr(0, 40);
}

hashcode filled(unsigned char v)
{
    unsigned char b[20];
    memset(b, v, sizeof b);
    return hashcode(b);
}

std::string hex(const hashcode &h)
{
    return std::string(h.hexdigest().c_str());
}
} // namespace

TEST(hashcode, text_forms)
{
    hashcode null;
    EXPECT_EQ(hex(null), std::string(40, '0'));
    EXPECT_EQ(null.shorthex(), "0000000000...");
    kptest::tempdir dir;
    hashcode h = lowhash_digest("abc", 3);
    EXPECT_EQ(hex(h), sha1sum(dir, "abc"));
    EXPECT_EQ(hex(h), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(h.shorthex(), "a9993e3647...");
    // Parsing undoes hexdigest, and the next check shows that upper-case digits are accepted too.
    EXPECT_EQ(hashcode::fromhex(h.hexdigest()), h);
    EXPECT_EQ(hashcode::fromhex("A9993E364706816ABA3E25717850C26C9CD0D89D"), h);
    EXPECT_EQ(hashcode::fromhex("ab"), hashcode::fromhex("ab" + std::string(38, '0'))); // short: zeros
}

TEST(hashcode, record_digest)
{
    kptest::tempdir dir;
    hashcode inner = lowhash_digest("x", 1);
    uint32_t a = 7, d = 9;
    uint64_t b = 0x0102030405060708ULL;
    uint8_t c = 3;
    // The fields are joined without padding or a terminator after the name: 4 + 8 + 1 + 4 + 4 + 20
    // = 41 bytes. Copying from the variables keeps the machine's byte order, and the distinct
    // bytes of b would expose a swapped one.
    std::string full((const char *)&a, 4);
    full.append((const char *)&b, 8).append((const char *)&c, 1);
    std::string without = full + "name";
    full.append((const char *)&d, 4).append("name").append((const char *)inner.bytes, 20);
    EXPECT_EQ(hex(lowhash_digestrecord("name", a, b, c, d, inner)), sha1sum(dir, full));
    // D of 0 and a null H are left out.
    EXPECT_EQ(hex(lowhash_digestrecord("name", a, b, c, 0, hashcode())), sha1sum(dir, without));
}

TEST(hashcode, compare_xor_and_bit_counts)
{
    hashcode low = filled(0x01), high = filled(0x02);
    EXPECT_EQ(hashcode::compare(low, low), 0);
    EXPECT_EQ(hashcode::compare(high, low), 1); // the first bytes' difference
    // This is 5 followed by zeros against 4 repeated, so every later byte argues for the opposite
    // order.
    hashcode firstbig;
    firstbig.bytes[0] = 5;
    EXPECT_GT(hashcode::compare(firstbig, filled(0x04)), 0); // the first byte decides
    EXPECT_LT(hashcode::compare(filled(0x04), firstbig), 0);
    // A difference in byte 19 alone, 1 against 9, must still be found.
    hashcode lastdiffers = low;
    lastdiffers.bytes[19] = 9;
    EXPECT_LT(hashcode::compare(low, lastdiffers), 0);

    EXPECT_EQ(low ^ high, filled(0x03));
    EXPECT_TRUE((high ^ high).isnull());

    // Bits are numbered from the lowest bit of byte 0. With only that one set, no zeros lie below
    // it and 159 lie above.
    hashcode null, one;
    one.bytes[0] = 1;
    EXPECT_EQ(null.lowzerobits(), 160);
    EXPECT_EQ(null.highzerobits(), 160);
    EXPECT_EQ(null.zerobits(), 160);
    EXPECT_EQ(one.lowzerobits(), 0);
    EXPECT_EQ(one.highzerobits(), 159);
    EXPECT_EQ(one.zerobits(), 159);
    EXPECT_EQ(filled(0xff).zerobits(), 0);
    // Bit 4 of byte 2 is bit 2 * 8 + 4 = 20, so 20 zeros lie below it; the top bit of byte 19
    // leaves none above.
    hashcode top;
    top.bytes[19] = 0x80;
    top.bytes[2] = 0x10;
    EXPECT_EQ(top.lowzerobits(), 20);
    EXPECT_EQ(top.highzerobits(), 0);
}

TEST(hashcode, fraction_words_and_stream)
{
    EXPECT_EQ(hashcode().fraction(), 0.0);
    // The fraction takes 52 bits over 2^52, so even all ones stay just below 1.
    EXPECT_LT(filled(0xff).fraction(), 1.0);
    hashcode half;
    // Byte 18 is 6 bytes past byte 12, so its bit 3 is 48 + 3 = 51, and 2^51 / 2^52 = 0.5.
    half.bytes[18] = 0x08; // bit 51 of the little-endian number at byte 12
    EXPECT_EQ(half.fraction(), 0.5);
    half.bytes[19] = 0xf0; // above bit 51: ignored
    EXPECT_EQ(half.fraction(), 0.5);

    hashcode h = lowhash_digest("abc", 3);
    // The index counts words, not bytes: word32(4) covers bytes 16 to 19 and word64(1) bytes 8 to
    // 15, both in the machine's byte order.
    uint32_t w4;
    memcpy(&w4, h.bytes + 16, 4);
    EXPECT_EQ(h.word32(4), w4);
    uint64_t w1;
    memcpy(&w1, h.bytes + 8, 8);
    EXPECT_EQ(h.word64(1), w1);

    std::stringstream io;
    h.write(io);
    EXPECT_EQ(io.str().size(), 20u);
    hashcode back;
    back.read(io);
    EXPECT_EQ(back, h);
}

TEST(hashcode, packed_integers)
{
    unsigned char buf[8];
    // Values around 2^40 show the cut at each width: 2^40 comes back as 0 from 40 bits but whole
    // from 48, and all ones are cut by each width.
    const uint64_t values[] = {0, 1, 0x0102030405ULL, (1ULL << 40) - 1, 1ULL << 40, ~0ULL};
    for (uint64_t v : values) {
        // The filler makes a write past the fifth byte visible; it is checked before put48 uses
        // the same buffer.
        memset(buf, 0xee, sizeof buf);
        put40(buf, v);
        EXPECT_EQ(get40(buf), v & ((1ULL << 40) - 1)) << v;
        EXPECT_EQ(buf[5], 0xee); // nothing beyond the width
        put48(buf, v);
        EXPECT_EQ(get48(buf), v & ((1ULL << 48) - 1));
        put56(buf, v);
        EXPECT_EQ(get56(buf), v & ((1ULL << 56) - 1));
        put24(buf, (uint32_t)v);
        EXPECT_EQ(get24(buf), (uint32_t)v & 0xffffff);
    }
    put24(buf, 0x010203);
    EXPECT_EQ(buf[0], 3); // low byte first
    // The pointer's type decides the sign: all ones must print as the largest unsigned value, not
    // as -1.
    int64_t neg = -5;
    uint64_t big = ~0ULL;
    EXPECT_EQ(decimaltext(&neg), "-5");
    EXPECT_EQ(decimaltext(&big), "18446744073709551615");
}
