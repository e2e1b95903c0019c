// Hash kinds in both encodings: the one-byte tests and names over every
// byte that matters, the 16-bit marks, validity, the conversions both ways
// and the XML attributes.
#include "quillet/base/hashtype.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

namespace
{

TEST(HashtypeTest, NamesAndTestsOfEveryByte)
{
    struct cas {
        uint8_t byte;
        const char *name;
        bool dir, atomic, composite, atomicdata;
        int elementsize;
    } cases[] = {
        {0, "encrypted", false, false, false, true, -1},
        {1, "atomic", false, true, false, true, -1},
        {2, "rwheader", false, false, false, false, -1},
        {3, "recipe8", false, false, true, false, 28},
        {4, "extatomic", false, false, false, true, -1},
        {5, "empty", false, false, false, false, -1},
        {6, "recipe2", false, false, true, false, 22},
        {7, "recipe4", false, false, true, false, 24},
        {8, "unknown", false, false, false, false, -1},
        {9, "atomic(dir)", true, true, false, true, -1},
        {10, "unknown", false, false, false, false, -1},
        {11, "recipe8(dir)", true, false, true, false, 28},
        {12, "unknown", false, false, false, false, -1},
        {13, "unknown", false, false, false, false, -1},
        {14, "recipe2(dir)", true, false, true, false, 22},
        {15, "recipe4(dir)", true, false, true, false, 24},
    };
    for (const cas &c : cases) {
        hashtype t(c.byte);
        EXPECT_EQ(hashtype_text(t), c.name) << (int)c.byte;
        EXPECT_EQ(t.isdir(), c.dir) << (int)c.byte;
        EXPECT_EQ(t.isatomic(), c.atomic) << (int)c.byte;
        EXPECT_EQ(t.iscomposite(), c.composite) << (int)c.byte;
        EXPECT_EQ(t.isatomicdata(), c.atomicdata) << (int)c.byte;
        EXPECT_EQ(t.elementsize(), c.elementsize) << (int)c.byte;
    }
    EXPECT_TRUE(hashtype(1).isplainatomic());
    EXPECT_FALSE(hashtype(9).isplainatomic());
    EXPECT_TRUE(hashtype::diratomic.isdiratomic());
}

TEST(HashtypeTest, DirectoryMarkOnlyWhereAFormExists)
{
    for (uint8_t k = 0; k < 8; k++) {
        hashtype t;
        t.setkind(k | 0x30); // only the low four bits count
        EXPECT_EQ(t.value(), k);
        t.setdirflag();
        bool hasform = k == 1 || k == 3 || k == 6 || k == 7;
        EXPECT_EQ(t.value(), hasform ? k | 8 : k) << (int)k;
    }
    hashtype a(3), b;
    b.copy(a);
    EXPECT_EQ(a, b);
    b.clear();
    EXPECT_NE(a, b);
}

TEST(HashtypeTest, ExtendedKindsTextValidityAndConversions)
{
    EXPECT_EQ(exthashtype_text(exthashtype(0x301)), "atomic(dir)(encrypted)");
    EXPECT_EQ(exthashtype_text(exthashtype(5)), "unknown(5)");
    EXPECT_EQ(exthashtype_text(exthashtype(0x400)), "empty(hints)");
    for (uint16_t bad : {5, 0x808, 0x800, 0x108})
        EXPECT_FALSE(exthashtype(bad).isvalid()) << bad;
    EXPECT_TRUE(exthashtype(0x707).isvalid());
    EXPECT_EQ(exthashtype::frompacked(0xE3).value(), 0x703);

    struct cas {
        uint16_t ext;
        uint8_t byte;
    } down[] = {{0x106, 14}, {0x100, 5}, {5, 0}, {2, 2}, {0x301, 9}, {0x604, 4}};
    for (const cas &c : down)
        EXPECT_EQ(exthashtype(c.ext).tohashtype().value(), c.byte) << c.ext;
    struct back {
        uint8_t byte;
        uint16_t ext;
    } up[] = {{0, 0x201}, {9, 0x101}, {5, 0}, {14, 0x106}, {4, 4}};
    for (const back &c : up)
        EXPECT_EQ(exthashtype::fromhashtype(hashtype(c.byte)).value(), c.ext) << (int)c.byte;

    exthashtype e(hashtype::RECIPE4);
    e.setdirforcomposite();
    e.setencrypted();
    e.sethints();
    EXPECT_EQ(e.value(), 0x707);
    e.clearencrypted();
    e.clearhints();
    EXPECT_EQ(e.value(), 0x107);
    exthashtype h(hashtype::RWHEADER);
    h.setdirforcomposite();
    EXPECT_FALSE(h.isdir());
}

TEST(HashtypeTest, XmlAttributesCarryNameAndMarks)
{
    xmlNodePtr n = xmlNewNode(nullptr, BAD_CAST "hash");
    exthashtype(0x503).toxml(n);
    auto prop = [n](const char *name) {
        xmlChar *v = xmlGetProp(n, BAD_CAST name);
        std::string s = v ? (const char *)v : "";
        xmlFree(v);
        return s;
    };
    EXPECT_EQ(prop("name"), "recipe8");
    EXPECT_EQ(prop("is-dir"), "true");
    EXPECT_EQ(prop("is-encrypted"), "false");
    EXPECT_EQ(prop("has-hints"), "true");
    xmlFreeNode(n);
}

} // namespace
