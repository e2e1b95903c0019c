// The zero file: reads give zeros, writes are dropped, its digest is that of
// as many zero bytes, and a slice of it is another zero file of the slice's length.
#include "quillet/base/fileref.h"
#include "quillet/base/filezero.h"
#include "quillet/base/lowhash.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace
{

TEST(FilezeroTest, ReadsZerosDropsWritesAndDigestsZeros)
{
    for (uint32_t n : {0u, 1u, 50u, 10000u}) {
        fileref z;
        z.create_filezero(n);
        EXPECT_TRUE(z->isfilezero());
        EXPECT_FALSE(z->isinmemory());
        std::vector<unsigned char> buf(n + 8, 0xaa);
        z->getdata(buf.data());
        for (uint32_t i = 0; i < n; i++)
            ASSERT_EQ(buf[i], 0) << n;
        EXPECT_EQ(buf[n], 0xaa) << n; // nothing beyond the length
        std::vector<unsigned char> ones(n + 1, 1);
        z->setdata(ones.data());
        z->setslice(0, n, ones.data());
        EXPECT_EQ(z.size(), n);
        z->getslice(n / 2, 3, buf.data());
        EXPECT_EQ(buf[0] | buf[1] | buf[2], 0);
        std::vector<unsigned char> plain(n, 0);
        hashcode h;
        z.hash(h);
        EXPECT_EQ(h, lowhash_digest(plain.data(), n)) << n;
    }
}

TEST(FilezeroTest, SlicesAndTexts)
{
    fileref z;
    z.create_filezero(50);
    fileref s = z.slice(100, 10);
    EXPECT_TRUE(s->isfilezero());
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(z->desc(), "filezero(50)");
    ustring label, colour;
    z->label(label);
    z->color(colour);
    EXPECT_EQ(label, "zero 50");
    EXPECT_EQ(colour, "green");
    EXPECT_EQ(*z->dataptr(49), 0);
    EXPECT_EQ(z->data(), nullptr);
}

} // namespace
