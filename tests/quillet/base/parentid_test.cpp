// Parent ids: the record's layout, text forms both ways, the digest checked
// against sha1sum of the text, validity and the descriptions of branch types.
#include "quillet/base/parentid.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>

namespace
{

// Bytes run from 0xa0 to 0xb3, all different and none zero, so a lost or swapped byte shows up in
// the hex digits.
hashcode somehash()
{
    unsigned char b[20];
    for (int i = 0; i < 20; i++)
        b[i] = (unsigned char)(0xa0 + i);
    return hashcode(b);
}

TEST(ParentIdTest, TextFormsAndTheirReading)
{
    ParentId p;
    p.hash = somehash();
    std::string digits = somehash().hexdigest().c_str();
    // Without a timestamp the text has three fields and the zeros carry no 0x. Once set, type and
    // index are hexadecimal and the timestamp is a decimal fourth field: 26 becomes 0x1a, 7 stays
    // 7.
    EXPECT_EQ(p.text(), (digits + ",0,0").c_str());
    p.branchtype = 2;
    p.dirindex = 26;
    p.timestamp = 7;
    EXPECT_EQ(p.text(), (digits + ",0x2,0x1a,7").c_str());
    ParentId back = ParentId::fromtext(p.text());
    EXPECT_EQ(back.hash, p.hash);
    EXPECT_EQ((uint64_t)back.branchtype, 2u);
    EXPECT_EQ((uint64_t)back.dirindex, 26u);
    EXPECT_EQ((uint64_t)back.timestamp, 7u);
    ParentId partial = ParentId::fromtext(ustring(digits.c_str()));
    EXPECT_EQ(partial.hash, p.hash);
    EXPECT_EQ((uint64_t)partial.dirindex, 0u);
    // The index is wider than 32 bits: forty one-bits must come back uncut.
    EXPECT_EQ((uint64_t)ParentId::fromtext(ustring((digits + ",0x3,0xffffffffff").c_str())).dirindex,
              0xffffffffffu);
}

TEST(ParentIdTest, DigestIsTheSha1OfTheText)
{
    kptest::tempdir dir;
    ParentId p;
    p.hash = somehash();
    p.branchtype = 1;
    p.dirindex = 99;
    p.timestamp = 1234;
    std::string file = dir.file("text");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // sha1sum reads it. No newline is added, as it would change the digest.
    std::ofstream(file) << p.text().c_str();
    FILE *f = popen(("sha1sum " + file).c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[128] = "";
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    pclose(f);
    EXPECT_EQ(std::string(line, 40), p.digest().hexdigest().c_str());
    // A child is tied to its parent by the digest of the parent's text, and it gets a timestamp of
    // its own.
    ParentId child(p, 5);
    EXPECT_EQ(child.hash, p.digest());
    EXPECT_EQ((uint64_t)child.branchtype, 0u);
    EXPECT_NE((uint64_t)child.timestamp, 0u);
}

TEST(ParentIdTest, ValidityAndDescriptions)
{
    ParentId p;
    EXPECT_FALSE(p.isvalid()); // all-zero hash
    p.hash = somehash();
    EXPECT_TRUE(p.isvalid());
    // A good hash is not enough: type 4 makes the id invalid. The description still works for an
    // unknown type such as 9.
    p.branchtype = 4;
    EXPECT_FALSE(p.isvalid());
    p.branchtype = 9;
    p.dirindex = 0x1f;
    p.timestamp = 3;
    EXPECT_EQ(p.describe(),
              ustring::sprintf("ParentId: %s  branchType: unknown type(9)  dirIndex: 1f  timestamp: 3",
                               somehash().hexdigest().c_str()));
    EXPECT_EQ(ParentId::branchname(3), "access split");
    EXPECT_EQ(offsetof(ParentId, dirindex), 20u);
    EXPECT_EQ(offsetof(ParentId, timestamp), 32u);
}

} // namespace
