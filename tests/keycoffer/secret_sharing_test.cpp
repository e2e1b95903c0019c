// Secret sharing over GF(2^8): the field's tables, every subset of at least
// the threshold of seven shares rebuilding random 32-byte secrets, one share
// fewer not, repeated x-coordinates refused, and the limits of a split.
#include "keycoffer/crypto/secret_sharing.h"
#include "tests/keycoffer/keycoffer_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Multiplies by adding logarithms. The antilog table runs on past index 254, so the sum needs no
// reduction modulo 255. Zero has no logarithm and is handled apart.
unsigned char mul(unsigned char a, unsigned char b)
{
    return a && b ? GF_ALOGT[GF_LOGT[a] + GF_LOGT[b]] : 0;
}

std::string bytes(const unsigned char *p, size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

TEST(SecretSharing, FieldTables)
{
    EXPECT_EQ(GF_ALOGT[0], 1);
    // 2 to the eighth power no longer fits a byte and is reduced by the field polynomial 0x11D:
    // 0x100 ^ 0x11D = 0x1D.
    EXPECT_EQ(GF_ALOGT[8], 0x1D);
    EXPECT_EQ(GF_ALOGT[255], 1);
    // The powers repeat after 255 steps, and 509 is 254 + 255. The two cells after it are zero.
    EXPECT_EQ(GF_ALOGT[509], GF_ALOGT[254]);
    EXPECT_EQ(GF_ALOGT[510], 0);
    EXPECT_EQ(GF_ALOGT[511], 0);
    EXPECT_EQ(mul(0x80, 2), 0x1D);
    // Zero has no inverse; its cell merely holds 0, so a caller must keep zero out of a division.
    EXPECT_EQ(GF_INVT[0], 0);
    for (int v = 1; v < 256; v++) {
        EXPECT_EQ(GF_ALOGT[GF_LOGT[v]], v);
        EXPECT_EQ(mul(static_cast<unsigned char>(v), GF_INVT[v]), 1) << v;
    }
}

class Shares : public ::testing::Test
{
  protected:
    kcftest::CryptoContext c;
    std::string secret(uint32_t n)
    {
        unsigned char *r = internal_kcf_generateRandomBytes(c.state->random, n);
        std::string out = bytes(r, n);
        free(r);
        return out;
    }
};

TEST_F(Shares, EveryThresholdSubsetRebuildsTheSecretAndOneShareFewerDoesNot)
{
    const uint32_t n = 7, L = 32;
    for (int t = 1; t <= 7; t++)
        for (int round = 0; round < 3; round++) {
            std::string s = secret(L);
            uint32_t total = 0;
            unsigned char *shares = internal_split(
                c.state->random, reinterpret_cast<const unsigned char *>(s.data()), L, n, t, &total);
            ASSERT_NE(shares, nullptr);
            // A share is the secret's length plus one byte for its x-coordinate: 7 * 33 = 231
            // bytes.
            ASSERT_EQ(total, n * (L + 1));
            for (uint32_t j = 0; j < n; j++)
                EXPECT_EQ(shares[j * (L + 1) + L], j + 1);
            // Bit j of the mask picks the share with x-coordinate j + 1. The mask starts at 1, so
            // no empty subset is tried, and threshold 1 has no case with one share fewer.
            for (unsigned mask = 1; mask < (1u << n); mask++) {
                int k = __builtin_popcount(mask);
                if (k < t - 1) continue;
                // The chosen shares, last first, so the order differs from the split's.
                std::string chosen;
                // j is signed because the loop ends by going below zero.
                for (int j = n - 1; j >= 0; j--)
                    if (mask & (1u << j)) chosen += bytes(shares + j * (L + 1), L + 1);
                unsigned char out[L];
                ASSERT_EQ(internal_kcf_ShareJoinShares(
                              out, k, L + 1, reinterpret_cast<const unsigned char *>(chosen.data())),
                          0);
                if (k >= t) {
                    EXPECT_EQ(bytes(out, L), s) << "t=" << t << " mask=" << mask;
                } else {
                    // A single byte can come out right by chance; all 32 together practically
                    // never do.
                    EXPECT_NE(bytes(out, L), s) << "t=" << t << " mask=" << mask;
                }
            }
            // At threshold 1 the polynomial is a constant, so each share carries the secret
            // itself.
            if (t == 1) {
                for (uint32_t j = 0; j < n; j++)
                    EXPECT_EQ(bytes(shares + j * (L + 1), L), s);
            }
            free(shares);
        }
}

TEST_F(Shares, RepeatedXCoordinatesAreRefused)
{
    const uint32_t L = 32;
    std::string s = secret(L);
    uint32_t total = 0;
    unsigned char *shares =
        internal_split(c.state->random, reinterpret_cast<const unsigned char *>(s.data()), L, 7, 5, &total);
    ASSERT_NE(shares, nullptr);
    std::string five = bytes(shares, 5 * (L + 1));
    std::string twice = bytes(shares, L + 1) + bytes(shares, L + 1);
    // The first four shares and then the third again: five in number, but only four different
    // points. Interpolation divides by the differences of the x-coordinates, and equal ones would
    // make that zero.
    std::string repeated = bytes(shares, 4 * (L + 1)) + bytes(shares + 2 * (L + 1), L + 1);
    unsigned char out[L];
    EXPECT_EQ(
        internal_kcf_ShareJoinShares(out, 2, L + 1, reinterpret_cast<const unsigned char *>(twice.data())),
        -1);
    EXPECT_EQ(
        internal_kcf_ShareJoinShares(out, 5, L + 1, reinterpret_cast<const unsigned char *>(repeated.data())),
        -1);
    uint32_t n = 0;
    EXPECT_EQ(internal_join(reinterpret_cast<const unsigned char *>(repeated.data()), L, 5, &n), nullptr);
    // Same length and count as the refused input, so the refusal came from the repeated share
    // alone.
    unsigned char *back = internal_join(reinterpret_cast<const unsigned char *>(five.data()), L, 5, &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(n, L);
    EXPECT_EQ(bytes(back, L), s);
    free(back);
    free(shares);
}

TEST_F(Shares, LimitsOfASplit)
{
    EXPECT_EQ(internal_split(c.state->random, reinterpret_cast<const unsigned char *>("s"), 1, 3, 0, nullptr),
              nullptr);
    EXPECT_EQ(
        internal_split(c.state->random, reinterpret_cast<const unsigned char *>("s"), 1, 3, 256, nullptr),
        nullptr);

    kcf_shareSplit split;
    EXPECT_EQ(internal_kcf_ShareSplitInit(&split, 0, nullptr), -1);
    EXPECT_EQ(internal_kcf_ShareSplitInit(&split, 256, nullptr), -1);
    // Threshold 3 takes two coefficients for each byte of the secret, and the secret here is one
    // byte.
    std::vector<unsigned char> coefficients(2, 0x42);
    ASSERT_EQ(internal_kcf_ShareSplitInit(&split, 3, coefficients.data()), 0);
    const unsigned char s = 0x17;
    unsigned char share[2];
    // The field has 255 x-coordinates other than zero, which is the place of the secret itself.
    // The next update has none left and gives -9.
    for (int x = 1; x <= 255; x++) {
        ASSERT_EQ(internal_kcf_ShareSplitUpdate(&split, share, &s, 1), 0);
        EXPECT_EQ(share[1], x);
    }
    EXPECT_EQ(internal_kcf_ShareSplitUpdate(&split, share, &s, 1), -9);
    // A share of an empty secret is its x-coordinate alone.
    ASSERT_EQ(internal_kcf_ShareSplitInit(&split, 3, coefficients.data()), 0);
    // The new init starts the x-coordinates at 1 again. With no secret bytes before it, the
    // x-coordinate is at index 0.
    ASSERT_EQ(internal_kcf_ShareSplitUpdate(&split, share, nullptr, 0), 0);
    EXPECT_EQ(share[0], 1);

    // Filled with 9 so that the zeros written by a join of no shares can be seen; a share length
    // of 5 means four bytes of output.
    unsigned char zeros[4] = {9, 9, 9, 9};
    EXPECT_EQ(internal_kcf_ShareJoinShares(zeros, 0, 5, nullptr), 0);
    EXPECT_EQ(bytes(zeros, 4), std::string(4, '\0'));
}

TEST_F(Shares, FewerSharesThanTheThresholdStillDrawEveryCoefficient)
{
    // One share of a 32-byte secret at threshold 5 uses 4 coefficients a byte:
    // more than the threshold and the shares' bytes together.
    std::string s = secret(32);
    uint32_t total = 0;
    // The split draws 32 * 4 = 128 coefficients, while the result is only 33 bytes long, so the
    // room for coefficients can't be derived from the size of the output.
    unsigned char *shares =
        internal_split(c.state->random, reinterpret_cast<const unsigned char *>(s.data()), 32, 1, 5, &total);
    ASSERT_NE(shares, nullptr);
    EXPECT_EQ(total, 33u);
    EXPECT_EQ(shares[32], 1);
    free(shares);
}

} // namespace
