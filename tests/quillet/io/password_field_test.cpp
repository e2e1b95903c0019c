// The credential field: texts up to 28 bytes, digests, hexadecimal input,
// the digest the server compares, and the refusals of texts that do not fit.
#include "quillet/io/password.h"
#include "quillet/io/password_field.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

TEST(password_field, texts_and_digests)
{
    password_field f;
    EXPECT_FALSE(f.isset());
    EXPECT_EQ(std::string(f.text().c_str()), std::string(40, '0'));
    EXPECT_TRUE(f.hash().isnull());

    std::string t28 = "abcdefghijklmnopqrstuvwxyz12";
    ASSERT_TRUE(f.set(t28.c_str()));
    EXPECT_EQ(f.mode, password_field::TEXT);
    EXPECT_EQ(std::string(f.text().c_str()), t28);
    EXPECT_EQ(f.data[28] | f.data[29] | f.data[30] | f.data[31], 0);
    EXPECT_EQ(std::string(f.plaintext().c_str()), t28);

    // The digest the server compares covers the first 20 bytes only.
    password_field a, b;
    a.set("abcdefghijklmnopqrstXXXXX");
    b.set("abcdefghijklmnopqrstYYYYY");
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(a.hash(), lowhash_digest("abcdefghijklmnopqrst", 20));
    EXPECT_EQ(a.texthash(), a.hash());

    hashcode d = lowhash_digest("pw", 2);
    ASSERT_TRUE(f.set(("enc{" + std::string(d.hexdigest().c_str()) + "}").c_str()));
    EXPECT_EQ(f.mode, password_field::DIGEST);
    EXPECT_EQ(f.hash(), d);
    EXPECT_TRUE(f.texthash().isnull());
    EXPECT_EQ(f.text(), d.hexdigest());
    EXPECT_TRUE(f.plaintext().empty());

    ASSERT_TRUE(f.sethex(d.hexdigest()));
    EXPECT_EQ(f.hash(), d);
    EXPECT_TRUE(f.set(""));
    EXPECT_FALSE(f.isset());
}

TEST(password_field, texts_that_do_not_fit_are_refused)
{
    kptest::logcapture log;
    password_field f;
    f.set("keep");
    std::string t30(30, 'q');
    EXPECT_FALSE(f.set(t30.c_str()));
    EXPECT_FALSE(f.isset());
    EXPECT_FALSE(log.has(t30)) << "the password itself is never written";
    f.set("keep");
    EXPECT_FALSE(f.sethex("abc"));
    EXPECT_FALSE(f.isset());
    EXPECT_EQ(f.mode, password_field::EMPTY);
    EXPECT_TRUE(log.has("Invalid hex content.  String must contain a multiple of 2 characters."));
    EXPECT_FALSE(f.sethex("zz"));
    EXPECT_FALSE(f.isset());
    // More than 32 bytes of digits: the first 32 bytes.
    std::string hex(70, 'a');
    EXPECT_TRUE(f.sethex(hex.c_str()));
    EXPECT_EQ(f.data[31], 0xaa);
}

TEST(password_field, random_passwords_differ)
{
    hashcode a, b;
    random_binary_password(a);
    random_binary_password(b);
    EXPECT_FALSE(a.isnull());
    EXPECT_NE(a, b);
}

} // namespace
