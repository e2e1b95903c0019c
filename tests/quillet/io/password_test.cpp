// Passwords: the rules and their messages, the digest form, and the cipher of
// encoded passwords. Golden texts made once keep the stored form readable:
// with the machine key (this host's identity injected), the cluster key and
// the secret key, for passwords of 6, 31 and 32 bytes, and one damaged block
// per integrity failure. The machine key falls back to the host's fully
// qualified name when eth0 cannot be read.
#include "quillet/base/platerror.h"
#include "quillet/io/password.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const unsigned char SECRET[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

uint64_t fixed_hwaddr(const ustring &)
{
    return 0x0000665544332211ULL;
}
uint64_t other_hwaddr(const ustring &)
{
    return 0x0000AABBCCDDEEFFULL;
}
uint64_t no_hwaddr(const ustring &)
{
    throw unix_exception(ENODEV);
}
ustring fixed_fqdn()
{
    return "Host.Example.ORG";
}

class passwords : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    password_identity before{};

    void SetUp() override
    {
        password_identity mine{fixed_hwaddr, fixed_fqdn};
        before = password_setidentity(&mine);
        password_setkeyfile(dir.file("password.key").c_str());
    }
    void TearDown() override
    {
        password_setidentity(&before);
        password_setkeyfile("");
    }
    // A secret key file with SECRET in it.
    void write_secret(mode_t mode = 0600)
    {
        int fd = open(dir.file("password.key").c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, SECRET, 20), 20);
        fchmod(fd, mode);
        close(fd);
    }
    static std::string decoded(const std::string &encoded, bool clusterfirst, int *rc = nullptr)
    {
        char out[256];
        memset(out, 0, sizeof out);
        int r = decodepassword(encoded.c_str(), out, sizeof out, clusterfirst);
        if (rc) *rc = r;
        return r == 0 ? std::string(out) : std::string("<") + std::to_string(r) + ">";
    }
};

const std::string P6 = "abc-12";
const std::string P31 = "Abcdefghij.klmnopqrst_uvwxyz-01";
const std::string P32 = "Abcdefghij.klmnopqrst_uvwxyz-012";

// Made once by this cipher; they must keep decoding.
struct golden {
    const char *key; // "machine", "cluster", "secret"
    const std::string *plain;
    const char *encoded;
};
const golden goldens[] = {
    {"machine", &P6, "a7403db8663977673bf0a61efde4bb4bc5fab8bbcb7a07850d527a6a51a7f179978ee12ca23ae2e1"},
    {"machine", &P31, "db1265ff2b4d336a3086de517fddf8f0b0d138ed8a314b51065f5b45182ef301e5f6a8ae9d23a7ad"},
    {"machine", &P32, "d72f48aa7e7ec75f1ddb8b3dace8ad25ddbdeb9add622664357008124ccdc452baa5c47bae1cfac2"},
    {"cluster", &P6, "6d69f06d65b905522ed18f448e3a1f95a85b5fae41930a904e9288df04b6e853a4104582bff305f4"},
    {"cluster", &P31, "cb0196b0be8b47e99f792d958af9dac4332a41829a4edc42f325f7aad78960dd0cb692867eeada22"},
    {"cluster", &P32, "f972e1e3e15a4996ec2e7ec37b8a951764789033cb1f8f0d8254a6fb850811ac5de7c4490fd58973"},
    {"secret", &P6, "8a5bc1c7bf3c96fb83019bceb132a89fe74bb2d7e665fff8d25199f4e920badfdb58f28ef600e88d"},
    {"secret", &P31, "648f6f0c7ec2587a7cf5690db98767d876f4b80f2fa221a255ac30572c55465d2faa2f8645192957"},
    {"secret", &P32, "559f1f7c0ed28f6a0c8519024997172866e7481f5fd231b245dc40275d93562d5fda3e7655265947"},
};
// P6 under the machine key with its block damaged for the codes 12 to 17.
const char *const damaged[6] = {
    "a6413cbf613e70603cf1a71ffee7b844cafbbfbcca7b06840c537b6b52a8fe769089e62da33ae187",
    "a6413cbf613e70603cf1a71ffee7b844cafbbfbcca7b06840c537b6c52a8fe769089e62da33ae1e2",
    "a6413cbf603e70603cf1a71ffee7b844cafbbfbcca7b06840c537b6b52a8fe769089e62da33ae1e2",
    "a6413cbe613e70603cf1a71ffee7b844cafbbfbcca7b06840c537b6b52a8fe769089e62da33ae1e2",
    "a6413cbf613e70603cf1a71ffee7b844cafbbfbcca7b06840c537c6b52a8fe769089e62da33ae1e2",
    "a6413bbf613e70603cf1a71ffee7b844cafbbfbcca7b06840c537b6b52a8fe769089e62da33ae1e2",
};

void keyof(const char *which, unsigned char key[20])
{
    if (strcmp(which, "machine") == 0)
        machineid(key, false);
    else if (strcmp(which, "cluster") == 0)
        machineid(key, true);
    else
        memcpy(key, SECRET, 20);
}

TEST_F(passwords, golden_texts_keep_decoding)
{
    ASSERT_NO_FATAL_FAILURE(write_secret());
    for (const golden &g : goldens) {
        unsigned char key[20];
        keyof(g.key, key);
        char out[64];
        ASSERT_EQ(_decodepassword(g.encoded, out, sizeof out, key), 0) << g.key << " " << g.plain->size();
        EXPECT_EQ(std::string(out), *g.plain);
        // Through the decoder's own key order as well.
        EXPECT_EQ(decoded(g.encoded, strcmp(g.key, "cluster") == 0), *g.plain) << g.key;
        // In place: at most 31 bytes replace the text, longer ones leave it.
        ustring text(g.encoded);
        password::decodeinplace(text);
        EXPECT_EQ(std::string(text.c_str()), g.plain->size() <= 31 ? *g.plain : std::string(g.encoded))
            << g.key;
    }
    unsigned char key[20];
    keyof("machine", key);
    for (int code = 12; code <= 17; code++) {
        char out[64];
        EXPECT_EQ(_decodepassword(damaged[code - 12], out, sizeof out, key), code);
    }
}

TEST_F(passwords, another_host_cannot_decode)
{
    const char *text = goldens[0].encoded; // machine key of this identity
    password_identity other{other_hwaddr, fixed_fqdn};
    password_setidentity(&other);
    int rc = 0;
    decoded(text, false, &rc);
    EXPECT_NE(rc, 0);
    ustring kept(text);
    password::decodeinplace(kept);
    EXPECT_EQ(kept, ustring(text));
}

TEST_F(passwords, the_machine_key_falls_back_to_the_host_name)
{
    kptest::logcapture log;
    unsigned char withname[20];
    password_identity noeth{no_hwaddr, fixed_fqdn};
    password_setidentity(&noeth);
    machineid(withname, false);
    EXPECT_EQ(memcmp(withname, lowhash_digest("host.example.org", 16).bytes, 20), 0);
    EXPECT_TRUE(log.has("machineid: invalid macaddr for eth0 (bad NIC?) '"));
    // The host's own name, as hostname -f gives it.
    password_setidentity(nullptr);
    password_identity host{no_hwaddr, password_setidentity(nullptr).fqdn}; // the host's own name lookup
    password_setidentity(&host);
    FILE *p = popen("hostname -f", "r");
    ASSERT_NE(p, nullptr);
    char name[256] = {0};
    ASSERT_NE(fgets(name, sizeof name, p), nullptr);
    pclose(p);
    std::string n(name);
    while (!n.empty() && (n.back() == '\n' || n.back() == ' '))
        n.pop_back();
    for (char &c : n)
        c = (char)tolower((unsigned char)c);
    machineid(withname, false);
    EXPECT_EQ(memcmp(withname, lowhash_digest(n.data(), (uint32_t)n.size()).bytes, 20), 0) << n;
}

TEST_F(passwords, new_secrets_use_a_random_key_only_the_owner_reads)
{
    char a[81], b[81];
    ASSERT_EQ(encodepassword(P6.c_str(), a, sizeof a, false), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("password.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 20);
    // A fresh random byte each time: one draw in 256 repeats the last, so a
    // few encodings must not all agree.
    bool differs = false;
    for (int i = 0; i < 8 && !differs; i++) {
        ASSERT_EQ(encodepassword(P6.c_str(), b, sizeof b, false), 0);
        differs = strcmp(a, b) != 0;
    }
    EXPECT_TRUE(differs) << "a fresh random byte each time";
    EXPECT_EQ(decoded(a, false), P6);
    // Not with the machine key: the public facts of the host do not open it.
    // (The stored form's check is short, so a wrong key may pass it; the
    // text it yields is still not the password.)
    unsigned char key[20];
    machineid(key, false);
    char out[64] = "";
    if (_decodepassword(a, out, sizeof out, key) == 0) {
        EXPECT_NE(std::string(out), P6);
    }
    // A key file that others may read is not used.
    ASSERT_EQ(chmod(dir.file("password.key").c_str(), 0644), 0);
    EXPECT_EQ(encodepassword(P6.c_str(), a, sizeof a, false), 5);
    EXPECT_NE(decoded(b, false), P6);
    // The cluster form decodes wherever the cluster key is the same.
    ASSERT_EQ(encodepassword(P31.c_str(), a, sizeof a, true), 0);
    password_identity other{other_hwaddr, fixed_fqdn};
    password_setidentity(&other);
    EXPECT_EQ(decoded(a, true), P31);
}

TEST_F(passwords, cipher_refusals)
{
    char out[81];
    std::string p39(39, 'a');
    EXPECT_EQ(encodepasswordwithhash(p39.c_str(), "k", out, sizeof out), 2);
    EXPECT_EQ(encodepasswordwithhash("abcdef", "k", out, 80), 1);
    EXPECT_EQ(encodepasswordwithhash("abcdef", "", out, sizeof out), 1);
    EXPECT_EQ(encodepasswordwithhash(std::string(38, 'b').c_str(), "k", out, sizeof out), 0);
    char plain[64];
    EXPECT_EQ(decodepasswordwithhash(out, "k", plain, sizeof plain), 0);
    EXPECT_EQ(std::string(plain), std::string(38, 'b'));
    EXPECT_EQ(decodepasswordwithhash(out, "k", plain, 38), 11);
    EXPECT_EQ(decodepasswordwithhash("", "k", plain, sizeof plain), 1);
    EXPECT_EQ(decodepasswordwithhash(out, nullptr, plain, sizeof plain), 1);
    std::string bad = out;
    bad[3] = 'x';
    EXPECT_EQ(decodepasswordwithhash(bad.c_str(), "k", plain, sizeof plain), 2);
    EXPECT_EQ(decodepasswordwithhash(std::string(out, 79).c_str(), "k", plain, sizeof plain), 1);
    // A recorded length of 39 or more.
    unsigned char key[20];
    memcpy(key, lowhash_digest("k", 1).bytes, 20);
    unsigned char block[40];
    ASSERT_EQ(password_openblock(out, key, block), 0);
    block[PASSWORD_LENGTH_BYTE] = 39;
    char sealed[81];
    password_sealblock(block, key, sealed);
    kptest::logcapture log;
    EXPECT_EQ(_decodepassword(sealed, plain, sizeof plain, key), 10);
    EXPECT_TRUE(log.has("_decodepassword plen=39"));
    // 79 and 81 characters are never decoded in place.
    for (size_t n : {79u, 81u}) {
        ustring t(std::string(n, 'a').c_str());
        password::decodeinplace(t);
        EXPECT_EQ(t.length(), (int)n);
    }
}

TEST_F(passwords, rules_and_messages)
{
    std::string digest = "enc{" + std::string(lowhash_digest("x", 1).hexdigest().c_str()) + "}";
    std::string shortdigest = "enc{" + std::string(39, 'a') + "}";
    struct {
        std::string text;
        bool acceptable;
        const char *message;
    } cases[] = {
        {"", false, "Password is undefined"},
        {"abcde", false, "Password must be at least 6 characters (or 6 bytes if UTF-8)"},
        {std::string(31, 'a'), true, "Password is valid"},
        {std::string(32, 'a'), false, "Password is too long"},
        {"123456", false, "Password must contain at least one alphabetic character [a-zA-Z]\n"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", true, "Password is valid"},
        {"abc/def", false, "Password contains an invalid character (![a-zA-Z0-9._-] or !UTF-8)\n"},
        {"abc def", false, "Password contains an invalid character (![a-zA-Z0-9._-] or !UTF-8)\n"},
        {"abc:def", false, "Password contains an invalid character (![a-zA-Z0-9._-] or !UTF-8)\n"},
        {"ab-c.d_e", true, "Password is valid"},
        {digest, true, "Password is valid"},
        {shortdigest, false,
         "Hashcode encoding of password is invalid  (Use \"enc{HASHCODE}\" where HASHCODE is 20 bytes)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(password::isacceptable(c.text.c_str()), c.acceptable) << c.text;
        EXPECT_STREQ(password::checkmessage(c.text.c_str()).c_str(), c.message) << c.text;
    }
    EXPECT_EQ(password::todigest(digest.c_str()), lowhash_digest("x", 1));
    EXPECT_TRUE(password::todigest(shortdigest.c_str()).isnull());
    EXPECT_TRUE(password::isencoded(digest.c_str()));
    EXPECT_FALSE(password::isencoded("abcdefgh"));

    kptest::logcapture log;
    EXPECT_TRUE(password::get(digest.c_str(), false).empty());
    EXPECT_TRUE(log.has("Improper use of encoded password detected - Deleted!"));
    EXPECT_EQ(std::string(password::get(digest.c_str(), true).c_str()), digest);
}

} // namespace
