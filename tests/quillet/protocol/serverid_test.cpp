// Server identities and hash references: text forms both ways, refused
// texts, equality rules and the buffer form.
#include "quillet/protocol/hashref.h"
#include "quillet/base/serverid.h"
#include "quillet/base/server_exception.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
const char *const hex40 = "00112233445566778899aabbccddeeff00112233";
}

TEST(tvqdid, textandequality)
{
    kptest::logcapture log;
    tvqdid id(ustring("123@00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(id.createtime, 123u);
    EXPECT_EQ(id.image(), ustring("123@00:1A:2B:3C:4D:5E"));
    EXPECT_TRUE(id.isvalid());
    EXPECT_EQ(tvqdid(ustring("123@0001:1A:2B:3C:4D:5E")).image(), ustring("123@01:1A:2B:3C:4D:5E"));
    for (const char *bad : {"123@00:1A:2B:3C:4D", "123@00:1A:2B:3C:4D:5E:6F", "123@00::2B:3C:4D:5E",
                            "123@100:1A:2B:3C:4D:5E", "123@zz:1A:2B:3C:4D:5E"})
        EXPECT_THROW(tvqdid(ustring(bad)), server_exception) << bad;
    tvqdid quiet(ustring("x1@00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(quiet.createtime, 0u);
    tvqdid noaddress(ustring("123@"));
    EXPECT_FALSE(noaddress.isvalid());
    EXPECT_TRUE(noaddress == id);
    EXPECT_TRUE(log.has("tvqdid::operator== using createtime only"));
    EXPECT_FALSE(tvqdid(ustring("123@00:1A:2B:3C:4D:5F")) == id);
    EXPECT_FALSE(tvqdid(ustring("124@00:1A:2B:3C:4D:5E")) == id);
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    EXPECT_EQ(hwaddr::hash(a), 1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 6);
    uint8_t none[8];
    EXPECT_FALSE(hwaddr::ofinterface(4000, none));
    EXPECT_TRUE(hwaddr::iszero(none));
}

TEST(thashreference, textforms)
{
    kptest::logcapture log;
    thashreference r(ustring(std::string("R") + hex40));
    EXPECT_EQ(r.kind, thashreference::PERSISTENT);
    EXPECT_EQ(r.image(), ustring(std::string("persistent ") + hex40));
    EXPECT_EQ(r.image(false), ustring(std::string("R") + hex40));
    EXPECT_EQ(r.indexkind(), 4);
    EXPECT_EQ(thashreference(ustring(std::string("USER ") + hex40)).kind, thashreference::USER);
    EXPECT_EQ(thashreference(ustring(std::string("hfs ") + hex40)).indexkind(), 1);
    thashreference other(ustring(std::string("x ") + hex40));
    EXPECT_EQ(other.kind, 0);
    EXPECT_EQ(other.hash.hexdigest(), ustring(hex40));
    EXPECT_EQ(other.image(), ustring("none"));
    EXPECT_EQ(other.indexkind(), 0);
    EXPECT_TRUE(log.has("thashreference::indexkind unknown hash kind"));
    EXPECT_TRUE(thashreference(ustring("hfs notahash")) == thashreference::none);
    EXPECT_TRUE(thashreference(ustring(std::string("h") + hex40)).kind == 0); // lower case letter

    fileref f = r.tofileref();
    EXPECT_EQ(f.size(), 21u);
    thashreference back;
    ASSERT_TRUE(back.fromfileref(f));
    EXPECT_TRUE(back == r);
    fileref shortone;
    shortone.create_filemem_copy("abc", 3);
    EXPECT_FALSE(back.fromfileref(shortone));
}
