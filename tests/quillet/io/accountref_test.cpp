// Account reference texts: both forms round trip, and the readers give the
// null hash code for every text that is not exactly one of them.
#include "quillet/io/accountref.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

hashcode sample()
{
    return lowhash_digest("account", 7);
}

TEST(accountref, both_forms_round_trip)
{
    hashcode h = sample();
    ustring plain = accountref(h);
    EXPECT_EQ(plain.length(), 45);
    EXPECT_TRUE(isaccountref(plain));
    EXPECT_EQ(accountref_hash(plain), h);
    ustring checked = accountref_checked(h);
    EXPECT_EQ(checked.length(), 53);
    EXPECT_TRUE(isaccountref(checked));
    EXPECT_EQ(accountref_hash_checked(checked), h);
    // Upper case digits and prefix are accepted in the checked form.
    EXPECT_EQ(
        accountref_hash_checked(ustring(("REF{" + std::string(checked.c_str()).substr(4)).c_str()).toupper()),
        h);
}

TEST(accountref, wrong_texts_give_the_null_code)
{
    hashcode h = sample();
    std::string plain = accountref(h).c_str();
    std::string checked = accountref_checked(h).c_str();
    std::string onedigit = checked;
    onedigit[10] = onedigit[10] == '0' ? '1' : '0';
    std::string onecheck = checked;
    onecheck[47] = onecheck[47] == '0' ? '1' : '0';
    std::string nonhex = plain;
    nonhex[5] = 'g';
    const std::string plains[] = {"",     "ref{}", plain.substr(0, 44), plain + "}", "REF" + plain.substr(3),
                                  nonhex, checked};
    for (const std::string &t : plains)
        EXPECT_TRUE(accountref_hash(ustring(t.c_str())).isnull()) << t;
    const std::string checkeds[] = {"",       plain,    checked.substr(0, 52),
                                    onedigit, onecheck, checked.substr(0, 52) + "x"};
    for (const std::string &t : checkeds)
        EXPECT_TRUE(accountref_hash_checked(ustring(t.c_str())).isnull()) << t;
    EXPECT_FALSE(isaccountref("ref{"));
    EXPECT_FALSE(isaccountref("ref{x"));
    EXPECT_TRUE(isaccountref("ref{x}"));
}

} // namespace
