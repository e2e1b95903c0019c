// The legacy resource-attribute transform: its own inverse, no zero bytes
// made, keys cut to seven bytes, null and empty arguments, and the key
// setting with its built-in default.
#include "liblocal/kp_rapcrypt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

TEST(rapcrypt, the_transform_undoes_itself_and_keeps_every_byte_non_zero)
{
    const char *key = "k3yAbcD";
    std::string texts[] = {"Sec-ret9", "kkkkkkkk", "k3yAbcDk3yAbcD", "a", "", "\x01\xff pass \x7f"};
    for (const std::string &t : texts) {
        std::string s = t;
        rap_crypt_keyed(s.data(), key);
        EXPECT_EQ(s.size(), t.size());
        EXPECT_EQ(s.find('\0'), std::string::npos);
        char *back = rapdecrypt(s.c_str(), key);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(back), t);
        free(back);
    }
    // A byte equal to its key byte stays as it is.
    std::string same = "k3y";
    rap_crypt_keyed(same.data(), key);
    EXPECT_EQ(same, "k3y");
}

TEST(rapcrypt, keys_use_seven_bytes_and_missing_arguments_do_nothing)
{
    std::string a = "password-text", b = a;
    rap_crypt_keyed(a.data(), "1234567");
    rap_crypt_keyed(b.data(), "1234567-ignored");
    EXPECT_EQ(a, b);
    std::string c = "clear";
    rap_crypt_keyed(c.data(), "");
    EXPECT_EQ(c, "clear");
    rap_crypt_keyed(nullptr, "k");
    EXPECT_EQ(rapdecrypt(nullptr, "k"), nullptr);
    EXPECT_EQ(rapdecrypt("x", nullptr), nullptr);
}

TEST(rapcrypt, the_key_is_a_setting_with_the_built_in_default)
{
    unsetenv("RAP_CRYPT_KEY");
    std::string builtin = rap_default_key();
    EXPECT_EQ(builtin.size(), 7u);
    setenv("RAP_CRYPT_KEY", "", 1);
    EXPECT_EQ(std::string(rap_default_key()), builtin);
    setenv("RAP_CRYPT_KEY", "abcdefghij", 1);
    EXPECT_STREQ(rap_default_key(), "abcdefg");
    unsetenv("RAP_CRYPT_KEY");
    EXPECT_EQ(std::string(rap_default_key()), builtin);
}
