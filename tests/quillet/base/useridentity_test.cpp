// The user identity text: privilege names in bit order, the separators, the
// dump and print forms, a name that fills its field, and the bad-name test.
#include "quillet/base/useridentity.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

TEST(UserIdentityTest, TextForms)
{
    useridentity r{};
    strcpy(r.username, "NAME");
    r.domainid = 7;
    r.privileges = 0x30; // read, backup
    EXPECT_EQ(useridentitytext(r), "username: NAME,  domainid: 7,  privilege: read,backup");
    r.privileges = 0;
    EXPECT_EQ(useridentitytext(r), "username: NAME,  domainid: 7,  privilege: ");
    r.privileges = 0x4 | 0x1 | 0x20000;
    EXPECT_EQ(useridentitytext(r), "username: NAME,  domainid: 7,  privilege: enabled,superuser,opt2");
    memset(r.username, 'x', sizeof r.username); // no terminator: read within the field only
    r.privileges = 0x1ff;
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    useridentityprint(r, f);
    fclose(f);
    EXPECT_EQ(std::string(text), "username: " + std::string(32, 'x') + ",  domainid: 7,  privlevel: 0x1ff\n");
    free(text);
}

TEST(UserIdentityTest, BadNameCharacters)
{
    for (const char *good : {"abc", "A-Z.0_9", "name~{}", ""})
        EXPECT_FALSE(badnamechar(good)) << good;
    for (const char *bad : {"a b", "a,b", "a/b", "a:b", "a@b", "a[b", "a^b", "\x01"})
        EXPECT_TRUE(badnamechar(bad)) << bad;
}

} // namespace
