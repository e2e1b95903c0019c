// The XDR form of a unique identifier is its 20 bytes, unchanged, both ways.
#include "rpc/lib/xdr_kpui.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

TEST(XdrKpui, TwentyBytesRoundTrip)
{
    kpui_t id;
    // The values run from 1 to 248 without a repeat, so a swapped or shifted byte shows in the
    // comparison.
    for (int i = 0; i < 20; i++)
        id.bytes[i] = (uint8_t)(i * 13 + 1);
    char wire[24] = {};
    XDR enc;
    __krzm_xdrmem_create(&enc, wire, sizeof wire, XDR_ENCODE);
    ASSERT_TRUE(xdr_kpui_t(&enc, &id));
    EXPECT_EQ(memcmp(wire, id.bytes, 20), 0);

    kpui_t back = {};
    XDR dec;
    __krzm_xdrmem_create(&dec, wire, sizeof wire, XDR_DECODE);
    ASSERT_TRUE(xdr_kpui_t(&dec, &back));
    EXPECT_EQ(memcmp(back.bytes, id.bytes, 20), 0);

    // Sixteen bytes are four short of an identifier, so the decode must fail instead of reading
    // past the size it was given.
    XDR shortbuf;
    __krzm_xdrmem_create(&shortbuf, wire, 16, XDR_DECODE);
    EXPECT_FALSE(xdr_kpui_t(&shortbuf, &back));
}

} // namespace
