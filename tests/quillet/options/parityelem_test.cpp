// The parity element record: its byte image, construction, equality over the
// members in use only, element access and the empty test.
#include "quillet/options/parityelem.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

TEST(ParityElemTest, ByteImageIsPackedLittleEndian)
{
    PARITYELEM e(5, 3, 9);
    e[0] = 0x0102030405060708ull;
    e.pcount = 0x0201;
    unsigned char b[70];
    memcpy(b, &e, sizeof b);
    EXPECT_EQ(b[0], 0x08);
    EXPECT_EQ(b[7], 0x01);
    EXPECT_EQ(b[64], 3);    // placemode
    EXPECT_EQ(b[65], 9);    // skind
    EXPECT_EQ(b[66], 0x01); // pcount, low byte first
    EXPECT_EQ(b[67], 0x02);
    EXPECT_EQ(b[68], 5); // pmax
    EXPECT_EQ(b[69], 0);
}

TEST(ParityElemTest, ConstructionEqualityAndEmptiness)
{
    PARITYELEM a, b;
    EXPECT_TRUE(a.isempty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(+a.pmax, 8);
    EXPECT_TRUE(PARITYELEM(8, 0, 0).isempty());
    EXPECT_FALSE(PARITYELEM(8, 0, 2).isempty()); // a kind, though no members
    PARITYELEM odd(3, 6, 0);
    odd[5] = 77;
    EXPECT_TRUE(odd.isempty()); // placemode, pmax and unused ids are not looked at

    PARITYELEM x(8, 1, 2), y(4, 1, 2);
    x[0] = y[0] = 10;
    x[1] = y[1] = 11;
    x[2] = 99; // beyond pcount
    x.pcount = y.pcount = 2;
    EXPECT_EQ(x, y); // pmax and ids beyond pcount differ
    y[1] = 12;
    EXPECT_NE(x, y);
    y[0] = 11;
    y[1] = 10;
    EXPECT_NE(x, y); // the same ids in another order
    y = x;
    y.placemode = 2;
    EXPECT_NE(x, y);
    const PARITYELEM &cx = x;
    EXPECT_EQ(cx[1], 11u);
    EXPECT_EQ(cx[9], 11u); // indexes stay inside the record
}

} // namespace
