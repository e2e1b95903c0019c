// Hash kind words: images, conversion to the engine's hash type, the XML
// form and the raw chunk attribute.
#include "quillet/io/hashkind.h"

#include <gtest/gtest.h>

#include <string>

TEST(hashkind, imagesandconversion)
{
    EXPECT_EQ(hashkind::image(0x61), ustring("atomic(dir)(encrypted)"));
    EXPECT_EQ(hashkind::image(0xE5), ustring("unknown(e5)(dir)(encrypted)(hints)"));
    EXPECT_EQ(hashkind::tohashtype(0x61).value(), hashtype::diratomic.value());
    EXPECT_EQ(hashkind::tohashtype(0x22).value(), (uint8_t)hashtype::RWHEADER); // flags ignored
    EXPECT_EQ(hashkind::tohashtype(0x20).value(), (uint8_t)hashtype::EMPTY);
    EXPECT_TRUE(hashkind::tohashtype(0x26).isdir());
    EXPECT_FALSE(hashkind::tohashtype(0x24).isdir());
    EXPECT_EQ(hashkind::tohashtype(5).value(), 0);
    for (int k = 0; k < 32; k++)
        EXPECT_EQ(hashkind::isvalidrawchunktype((uint8_t)k), k <= 4 || k == 6 || k == 7) << k;
}

TEST(hashkind, xmlforms)
{
    xmlNodePtr node = xmlNewNode(nullptr, (const xmlChar *)"chunk");
    hashkind::toxml(node, 0x45);
    xmlChar *name = xmlGetProp(node, (const xmlChar *)"name");
    xmlChar *enc = xmlGetProp(node, (const xmlChar *)"is-encrypted");
    EXPECT_STREQ((const char *)name, "unknown(69)");
    EXPECT_STREQ((const char *)enc, "true");
    xmlFree(name);
    xmlFree(enc);
    uint8_t word = 0;
    EXPECT_FALSE(hashkind::readrawchunktype(node, word));
    hashkind::writerawchunktype(node, 0x27);
    ASSERT_TRUE(hashkind::readrawchunktype(node, word));
    EXPECT_EQ(word, 0x27);
    xmlSetProp(node, (const xmlChar *)"rawchunktype", (const xmlChar *)"300");
    EXPECT_FALSE(hashkind::readrawchunktype(node, word));
    xmlFreeNode(node);
}
