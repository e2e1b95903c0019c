// Dump-stream numbers in either byte order, and the order kept per stream: a
// foreign-order stream read first does not change how a native one is read.
#include "quillet/base/dumporder.h"

#include <gtest/gtest.h>
#include <string.h>

TEST(dumporder, both_orders_round_trip)
{
    const dumporder native, foreign{false};
    unsigned char b[8];
    put32_dumporder(b, 0x01020304u, native);
    const unsigned char little[] = {4, 3, 2, 1};
    EXPECT_EQ(memcmp(b, little, 4), 0);
    EXPECT_EQ(get32_dumporder(b, native), 0x01020304u);
    put32_dumporder(b, 0x01020304u, foreign);
    const unsigned char big[] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(b, big, 4), 0);
    EXPECT_EQ(get32_dumporder(b, foreign), 0x01020304u);

    put16_dumporder(b, 0x0102, foreign);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(get16_dumporder(b, foreign), 0x0102);
    put16_dumporder(b, 0x0102);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(get16_dumporder(b), 0x0102);

    put64_dumporder(b, 0x0102030405060708ULL, foreign);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[7], 8);
    EXPECT_EQ(read_be64(b, foreign), 0x0102030405060708ULL);
    put64_dumporder(b, 0x0102030405060708ULL);
    EXPECT_EQ(b[0], 8);
    EXPECT_EQ(read_be64(b), 0x0102030405060708ULL);

    // Unaligned bytes.
    unsigned char u[9] = {0};
    put32_dumporder(u + 1, 0xdeadbeef, foreign);
    EXPECT_EQ(get32_dumporder(u + 1, foreign), 0xdeadbeefu);
}

TEST(dumporder, a_foreign_stream_leaves_the_next_stream_native)
{
    const unsigned char header[] = {0, 0, 0, 1};
    dumporder first{false};
    EXPECT_EQ(get32_dumporder(header, first), 1u);
    dumporder second; // the next stream's reader starts native
    EXPECT_EQ(get32_dumporder(header, second), 0x01000000u);
    EXPECT_EQ(get32_dumporder(header), 0x01000000u);
}

TEST(dumporder, hex_text)
{
    EXPECT_EQ(hextext(0), "0");
    EXPECT_EQ(hextext(0xdeadBEEF), "deadbeef");
}
