// The process-wide TLS context: loading from a pem directory made by the
// openssl command, the strength table, refusal of unencrypted cipher lists,
// and the message trace text.
#include "quillet/base/xslots.h"
#include "quillet/io/sslcontext.h"
#include "tests/quillet/io/pki.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace
{

// Prepares a pem directory with certificate, key and chain but leaves libinit to the tests, since
// they differ in verification, strength and the files they take away or swap first. The context is
// process-wide: libterm after each test, and between two attempts inside one, makes the next
// libinit start afresh. The plain TEST cases need no directory, as they check the strength table,
// the trace text and the lock bookkeeping directly.
struct pemfixture : ::testing::Test {
    kptest::tempdir dir;
    std::string pem = dir.file("pem");
    void SetUp() override
    {
        ASSERT_TRUE(kptest::makeca(dir.path(), "ca"));
        ASSERT_TRUE(kptest::makeleaf(dir.path(), "srv", "server", "IP:127.0.0.1", "ca"));
        ASSERT_TRUE(kptest::makepemdir(dir.path(), "srv", "ca", pem));
    }
    void TearDown() override { sslcontext::libterm(); }
};

// Looks for an exact OpenSSL cipher name in the context's list. The list belongs to the context
// and is not freed.
bool hascipher(SSL_CTX *ctx, const char *name)
{
    STACK_OF(SSL_CIPHER) *s = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(s); i++)
        if (std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(s, i))) == name) return true;
    return false;
}

} // namespace

TEST(sslcontext, strength_table)
{
    // Level names ignore case, as "MEDIUM" here and "medium" below show. With false the call
    // returns the level's own list; with true, medium is preceded by the stronger high list.
    ustring high = sslcontext::getciphers("high", false), medium = sslcontext::getciphers("MEDIUM", false);
    EXPECT_EQ(sslcontext::getciphers("medium", true), ustring::concat_sep(high, medium, ':'));
    EXPECT_EQ(medium,
              ustring("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-"
                      "RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:AES128-SHA:AECDH-AES128-SHA"));
    // An unknown level falls back to high when the second argument is false, but gives an empty
    // list when it is true.
    EXPECT_EQ(sslcontext::getciphers("nosuch", false), high);
    EXPECT_TRUE(sslcontext::getciphers("nosuch", true).empty());
    EXPECT_TRUE(sslcontext::getciphers("cleartext", true).empty());
    EXPECT_EQ(sslcontext::getciphers("legacy", true),
              ustring("ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-GCM-SHA384"));
    // The value has its top bit set and does not fit a signed 32-bit integer, hence the unsigned
    // 64-bit literal.
    EXPECT_EQ(sslcontext::defaultoptionbits(), 0x96000850ull);
    EXPECT_TRUE(sslcontext::islowstrength("LOW"));
    // No context exists before libinit; this holds whatever the test order because the fixtures
    // end with libterm.
    EXPECT_EQ(sslcontext::gctx(), nullptr);
}

TEST_F(pemfixture, loads_certificate_key_and_chain)
{
    ASSERT_EQ(sslcontext::libinit(true, "high", pem.c_str(), false), 0);
    SSL_CTX *ctx = sslcontext::gctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(SSL_CTX_get0_certificate(ctx), nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE);
    EXPECT_TRUE(sslcontext::verifypeer());
    EXPECT_TRUE(hascipher(ctx, "ECDHE-RSA-AES256-GCM-SHA384"));
    // This cipher is absent under "high", which gives the check after setcipherlist its meaning:
    // it can only have come from the new list.
    EXPECT_FALSE(hascipher(ctx, "ECDHE-RSA-AES128-SHA256"));
    // A second set-up changes nothing.
    EXPECT_EQ(sslcontext::libinit(false, "legacy", "/nonexistent", false), 0);
    EXPECT_TRUE(sslcontext::verifypeer());
    EXPECT_EQ(sslcontext::gctx(), ctx);
    // The default server list is the legacy one.
    EXPECT_TRUE(sslcontext::setcipherlist(ctx, nullptr, "defaultserver"));
    EXPECT_TRUE(hascipher(ctx, "ECDHE-RSA-AES128-SHA256"));
    // A reload keeps verification on.
    EXPECT_TRUE(sslcontext::reloadcerts());
    EXPECT_TRUE(sslcontext::verifypeer());
    // The context is fetched again instead of using ctx, so the check does not depend on the
    // reload keeping the same object.
    EXPECT_EQ(SSL_CTX_get_verify_mode(sslcontext::gctx()), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE);
}

TEST_F(pemfixture, missing_files)
{
    kptest::logcapture log;
    // No own certificate: fine; no chain with verification: refused.
    ASSERT_EQ(0, remove((pem + "/chain.pem").c_str()));
    ASSERT_EQ(0, remove((pem + "/cert.pem").c_str()));
    // Verification needs a CA chain to check against, so its absence fails the set-up; the same
    // directory is accepted below with verification off.
    EXPECT_EQ(sslcontext::libinit(true, "high", pem.c_str(), false), 167);
    EXPECT_TRUE(log.has("ssl: verifypeer requested, yet CA chain file"));
    sslcontext::libterm();
    EXPECT_EQ(sslcontext::libinit(false, "high", pem.c_str(), false), 0);
    // Null here means a working context without a certificate of its own, not a failed set-up.
    EXPECT_EQ(SSL_CTX_get0_certificate(sslcontext::gctx()), nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(sslcontext::gctx()), SSL_VERIFY_NONE);
}

TEST_F(pemfixture, skip_switch_ignores_files)
{
    ASSERT_EQ(0, remove((pem + "/chain.pem").c_str()));
    // The slot is process-wide and has to be set before libinit and put back after it. An ASSERT
    // on the call between would return early on failure and leave it set for later tests.
    xslots[18] = 0x20;
    // The chain is gone and verification is requested, which missing_files shows to give 167; the
    // 0 means that the files were not consulted.
    EXPECT_EQ(sslcontext::libinit(true, "high", pem.c_str(), false), 0);
    xslots[18] = 0;
    EXPECT_EQ(SSL_CTX_get0_certificate(sslcontext::gctx()), nullptr);
}

TEST_F(pemfixture, key_not_matching_certificate)
{
    ASSERT_TRUE(kptest::makeleaf(dir.path(), "other", "other", "", "ca"));
    // The new key is well formed and from the same CA's leaf, so the one thing wrong is that it
    // does not belong to cert.pem.
    kptest::shell("cp '" + dir.file("other.key") + "' '" + pem + "/key.pem'");
    kptest::logcapture log;
    EXPECT_EQ(sslcontext::libinit(false, "high", pem.c_str(), false), 167);
    EXPECT_TRUE(log.has("SSL certificate/key not found or invalid."));
}

TEST_F(pemfixture, unencrypted_strengths_are_refused)
{
    // This level has an empty list in the strength table, so there is nothing to set up with.
    EXPECT_EQ(sslcontext::libinit(false, "cleartext", pem.c_str(), false), 167);
    sslcontext::libterm();
    ASSERT_EQ(sslcontext::libinit(false, "insecure", pem.c_str(), false), 0);
    STACK_OF(SSL_CIPHER) *s = SSL_CTX_get_ciphers(sslcontext::gctx());
    for (int i = 0; i < sk_SSL_CIPHER_num(s); i++) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(s, i);
        // OpenSSL reports NID_undef for a suite without encryption, so this finds a null cipher
        // whatever its name is.
        EXPECT_NE(SSL_CIPHER_get_cipher_nid(c), NID_undef) << SSL_CIPHER_get_name(c);
    }
}

TEST(sslcontext, trace_text)
{
    // An alert is a level and a code (2 fatal, 48 unknown_ca), a handshake message starts with its
    // type (1 ClientHello), and an SSL 2.0 error is a zero type followed by a two-byte code, here
    // 4.
    const unsigned char fatal[] = {2, 48}, hello[] = {1}, v2err[] = {0, 0, 4};
    EXPECT_EQ(sslcontext::tracetext(1, 0x0303, 21, fatal, 2), ustring("--> TLS 1.2 Alert, fatal unknown_ca"));
    EXPECT_EQ(sslcontext::tracetext(0, 0x0303, 22, hello, 1), ustring("<-- TLS 1.2 Handshake, ClientHello"));
    EXPECT_EQ(sslcontext::tracetext(0, 0x0301, 21, fatal, 1), ustring("<-- TLS 1.0 Alert, ???"));
    EXPECT_EQ(sslcontext::tracetext(1, 0x0002, 0, v2err, 3),
              ustring("--> SSL 2.0, ERROR: BAD-CERTIFICATE-ERROR"));
    // A version outside the table, here 0x0304, leaves just the direction and "SSL".
    EXPECT_EQ(sslcontext::tracetext(1, 0x0304, 22, hello, 1), ustring("--> SSL"));
}

TEST(sslcontext, lock_reports_bad_numbers_once)
{
    kptest::logcapture log;
    sslcontext::initlocks(false);
    sslcontext::lock(1, 0, "f", 1);
    // Mode 0 releases what mode 1 took, so lock 0 is free again before the bad index is tried.
    sslcontext::lock(0, 0, "f", 2);
    sslcontext::lock(1, 5, "f", 3);
    sslcontext::lock(1, 5, "f", 4);
    // The same bad index is used twice and logged once.
    EXPECT_EQ(log.count("sslcontext::lock ERROR: mode=1 lockIdx=5"), 1);
    sslcontext::lock(1, 0, "f", 5);
    sslcontext::releaselocks();
    // Lock 0 was taken again and not given back, which is the one that releaselocks reports.
    EXPECT_TRUE(log.has("sslcontext::releaselocks unlock count=1"));
    sslcontext::libterm();
}
