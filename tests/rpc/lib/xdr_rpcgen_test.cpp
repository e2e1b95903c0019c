// rpcgen's coders over this runtime (kp_rpcgen): every kind of field a .x can
// hold encodes to the XDR wire, decodes back and is released again.
#include "tests/rpc/lib/rpcgen_kinds.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace
{

using bytes = std::vector<unsigned char>;

// The buffer is cut to the stream position, so the result is exactly what was written and can be
// compared whole. EXPECT does not stop the helper, so a failed encode still returns the bytes
// written before the failure.
bytes encode(rg_all *rec)
{
    bytes buf(1024);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_EQ(xdr_rg_all(&x, rec), 1);
    buf.resize(xdr_getpos(&x));
    return buf;
}

TEST(XdrRpcgen, EveryKindOnTheWireAndBack)
{
    char blob[] = {'a', 'b', 'c', 'd', 'e'};
    int counts[] = {7, -7};
    rg_node second = {9, nullptr};
    // The list is built from its tail. On the wire a presence word of 1 precedes each node and a 0
    // ends the chain, giving 1, 8, 1, 9, 0.
    rg_node first = {8, &second};
    char name[] = "name";
    rg_all rec{};
    rec.i = -2;
    rec.u = 0x01020304u;
    rec.h = -3;
    rec.uh = 0x0102030405060708ull;
    rec.b = 1;
    rec.k = RG_TWO;
    rec.l = -1;
    rec.ul = 5;
    rec.s = -4;
    rec.us = 0xFFFE;
    rec.d = 1.0;
    rec.f = 1.0f;
    rec.name = name;
    rec.blob.blob_len = sizeof blob;
    rec.blob.blob_val = blob;
    // Three bytes without a terminator: the field has a fixed size, so no length is sent and one
    // zero pads it to a full word.
    memcpy(rec.fixed, "xyz", 3);
    rec.counts.counts_len = 2;
    rec.counts.counts_val = counts;
    rec.pair[0] = 1;
    rec.pair[1] = 2;
    // The kind goes out first and selects the arm that follows, so it must agree with the member
    // set on the next line.
    rec.choice.kind = RG_ONE;
    rec.choice.rg_choice_u.number = 6;
    rec.list = &first;
    const bytes wire = {
        0xFF, 0xFF, 0xFF, 0xFE,                         // i
        0x01, 0x02, 0x03, 0x04,                         // u
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, // h
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, // uh
        0, 0, 0, 1,                                     // b
        0, 0, 0, 2,                                     // k
        0xFF, 0xFF, 0xFF, 0xFF,                         // l
        0, 0, 0, 5,                                     // ul
        0xFF, 0xFF, 0xFF, 0xFC,                         // s
        0, 0, 0xFF, 0xFE,                               // us
        0x3F, 0xF0, 0, 0, 0, 0, 0, 0,                   // d
        0x3F, 0x80, 0, 0,                               // f
        0, 0, 0, 4, 'n', 'a', 'm', 'e',                 // name
        0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0,   // blob
        'x', 'y', 'z', 0,                               // fixed
        0, 0, 0, 2, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xF9, // counts
        0, 0, 0, 1, 0, 0, 0, 2,                         // pair
        0, 0, 0, 1, 0, 0, 0, 6,                         // choice
        0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, // list
    };
    EXPECT_EQ(encode(&rec), wire);

    bytes in = wire;
    XDR x;
    __krzm_xdrmem_create(&x, in.data(), (unsigned int)in.size(), XDR_DECODE);
    // The pointers must start null: a decoder allocates for a null pointer and would treat a stray
    // value as a buffer to fill.
    rg_all back{};
    ASSERT_EQ(xdr_rg_all(&x, &back), 1);
    EXPECT_EQ(xdr_getpos(&x), wire.size());
    EXPECT_EQ(back.i, -2);
    EXPECT_EQ(back.h, -3);
    EXPECT_EQ(back.uh, rec.uh);
    EXPECT_EQ(back.k, RG_TWO);
    EXPECT_EQ(back.s, -4);
    EXPECT_EQ(back.us, 0xFFFE);
    EXPECT_STREQ(back.name, "name");
    ASSERT_EQ(back.blob.blob_len, 5u);
    EXPECT_EQ(memcmp(back.blob.blob_val, blob, 5), 0);
    ASSERT_EQ(back.counts.counts_len, 2u);
    EXPECT_EQ(back.counts.counts_val[1], -7);
    EXPECT_EQ(back.choice.rg_choice_u.number, 6);
    ASSERT_NE(back.list, nullptr);
    ASSERT_NE(back.list->next, nullptr);
    EXPECT_EQ(back.list->next->value, 9u);
    EXPECT_EQ(back.list->next->next, nullptr);
    // Encoding the decoded record again also covers fields without a check of their own above,
    // such as u, d, fixed and pair.
    EXPECT_EQ(encode(&back), wire);
    // The same routine walks the record in the free direction. It releases what decoding allocated
    // and clears the pointers, while back itself stays on the stack.
    __krzm_xdr_free(xdr_rpcgen_proc<xdr_rg_all>, &back);
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(back.list, nullptr);
}

// Bounds written in the .x hold on decode.
TEST(XdrRpcgen, DeclaredBoundsRefuseLongerInput)
{
    rg_all rec{};
    // Seventeen characters before the terminator. The encoder is expected to return 0 for the
    // record that carries them.
    char name[] = "seventeen chars!!";
    rec.name = name;
    bytes buf(1024);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_EQ(xdr_rg_all(&x, &rec), 0);
}

} // namespace
