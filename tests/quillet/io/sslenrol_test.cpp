// Key generation, certificate signing requests and PKCS#12 files, checked
// with the openssl command.
#include "quillet/io/sslcertificate.h"
#include "quillet/io/sslcontext.h"
#include "tests/quillet/io/pki.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{

// Starts from an empty pem directory: libinit succeeds because verification is off and an own
// certificate is not required. create_csr then fills the directory with key.pem and oqclient.csr,
// which the openssl command reads back. The PKCS#12 test makes its own CA and leaf beside that
// directory, and key_types runs without the fixture because generating a key needs no files.
struct enrolfixture : ::testing::Test {
    kptest::tempdir dir;
    std::string pem = dir.file("pem");
    void SetUp() override
    {
        sslcertificate::setlockdir(dir.file("locks").c_str());
        ASSERT_EQ(mkdir(pem.c_str(), 0700), 0);
        ASSERT_EQ(sslcontext::libinit(false, "high", pem.c_str(), false), 0);
    }
    void TearDown() override { sslcontext::libterm(); }
    static int modeof(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    }
};

} // namespace

TEST(sslenrol, key_types)
{
    // Type names ignore case, so each row uses a different spelling. For the elliptic curve, bits
    // is the size of the curve, not comparable with the RSA and DSA lengths.
    struct Case {
        const char *type;
        int id, bits;
    } cases[] = {{"RSA", EVP_PKEY_RSA, 3072}, {"ecdsa", EVP_PKEY_EC, 384}, {"Dsa", EVP_PKEY_DSA, 2048}};
    for (const Case &c : cases) {
        EVP_PKEY *k = sslcertificate::generate_key(c.type);
        // ASSERT leaves the test here, before a null key reaches the calls below.
        ASSERT_NE(k, nullptr) << c.type;
        EXPECT_EQ(EVP_PKEY_get_base_id(k), c.id);
        EXPECT_EQ(EVP_PKEY_get_bits(k), c.bits);
        // generate_key hands the key over to the caller.
        EVP_PKEY_free(k);
    }
    kptest::logcapture log;
    // OpenSSL knows this type, but generate_key accepts just its own set: the answer is null and a
    // log line, not a default key.
    EXPECT_EQ(sslcertificate::generate_key("ed25519"), nullptr);
    EXPECT_TRUE(log.has("sslcertificate::generate_key unsupported key type 'ed25519'"));
}

TEST_F(enrolfixture, signing_request)
{
    sslcertificate c;
    stringlist extra;
    extra.push_back("192.0.2.10");
    extra.push_back("2001:db8::5");
    // The empty name selects the default common name, found in the text below;
    // rsa_request_and_refusals passes a name that replaces it.
    ASSERT_TRUE(c.create_csr(pem.c_str(), "ecdsa", "", extra));
    std::string csr = pem + "/oqclient.csr";
    int rc = 0;
    // -verify checks the request's signature with the public key inside it. The text is searched
    // for the result as well as the exit code.
    std::string text = kptest::shell("openssl req -in '" + csr + "' -verify -noout -text", &rc);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("verify OK"), std::string::npos);
    // The digest depends on the key type: SHA-512 for an ecdsa key here, SHA-1 for the rsa request
    // in the next test.
    EXPECT_NE(text.find("ecdsa-with-SHA512"), std::string::npos);
    // The spaces around the equals sign come from openssl's text output, so these searches depend
    // on how it prints names.
    EXPECT_NE(text.find("C = US"), std::string::npos);
    EXPECT_NE(text.find("O = Ovq Corp."), std::string::npos);
    EXPECT_NE(text.find("CN = Oruvel Backup Client"), std::string::npos);
    EXPECT_NE(text.find("IP Address:192.0.2.10"), std::string::npos);
    // openssl prints IPv6 in capitals and in full: the "::" of 2001:db8::5 stands for five zero
    // groups, making eight in all.
    EXPECT_NE(text.find("IP Address:2001:DB8:0:0:0:0:0:5"), std::string::npos);
    // The new key belongs to the request and is readable by its owner only.
    EXPECT_EQ(modeof(pem + "/key.pem"), 0600);
    std::string keypub = kptest::shell("openssl pkey -in '" + pem + "/key.pem' -pubout");
    std::string reqpub = kptest::shell("openssl req -in '" + csr + "' -noout -pubkey");
    // Equal public halves show that key.pem is the key that signed the request, not one left from
    // another run.
    EXPECT_EQ(keypub, reqpub);
}

TEST_F(enrolfixture, rsa_request_and_refusals)
{
    sslcertificate c;
    stringlist extra;
    extra.push_back("127.0.0.1");
    ASSERT_TRUE(c.create_csr(pem.c_str(), "rsa", "Named Client", extra));
    // Capturing starts after the successful request, so the messages below come from the refusals.
    kptest::logcapture log;
    EXPECT_FALSE(c.create_csr("", "rsa", "", stringlist()));
    EXPECT_TRUE(log.has("certificate path parameter is empty"));
    // A directory that does not exist is refused with a message.
    EXPECT_FALSE(c.create_csr(dir.file("missing").c_str(), "rsa", "", stringlist()));
    EXPECT_TRUE(log.has("does not exist"));
    // The request is read after the two refused calls, so finding it intact also shows that they
    // did not disturb it.
    std::string text = kptest::shell("openssl req -in '" + pem + "/oqclient.csr' -noout -text");
    EXPECT_NE(text.find("sha1WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("CN = Named Client"), std::string::npos);
    EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos);
}

TEST_F(enrolfixture, pkcs12_with_password)
{
    ASSERT_TRUE(kptest::makeca(dir.path(), "ca"));
    ASSERT_TRUE(kptest::makeleaf(dir.path(), "me", "client", "IP:127.0.0.1", "ca"));
    std::string out = dir.file("me.p12");
    // The arguments are certificate, key, chain, output and password; the first four are paths.
    ASSERT_TRUE(sslcertificate::write_pkcs12(dir.file("me.crt").c_str(), dir.file("me.key").c_str(),
                                             dir.file("ca.crt").c_str(), out.c_str(), "s3cret-from-caller"));
    // The file contains the private key, so it gets the same mode as a key file.
    EXPECT_EQ(modeof(out), 0600);
    int rc = 0;
    std::string info =
        kptest::shell("openssl pkcs12 -in '" + out + "' -info -noout -passin pass:s3cret-from-caller", &rc);
    EXPECT_EQ(rc, 0) << info;
    // Opening with a wrong password has to fail; otherwise the success above would not show that
    // the password matters.
    kptest::shell("openssl pkcs12 -in '" + out + "' -noout -passin pass:wrong", &rc);
    EXPECT_NE(rc, 0);
    std::string certs = kptest::shell("openssl pkcs12 -in '" + out +
                                      "' -nokeys -passin pass:s3cret-from-caller | grep -c 'BEGIN CERT'");
    // The client's certificate plus the one CA from the chain file.
    EXPECT_EQ(certs, "2");
    // -clcerts leaves out the CA, so the friendlyName found belongs to the client's entry. It is a
    // fixed text, not the leaf's common name "client".
    std::string name =
        kptest::shell("openssl pkcs12 -in '" + out +
                      "' -nokeys -clcerts -passin pass:s3cret-from-caller | grep friendlyName");
    EXPECT_NE(name.find("Oruvel Trusted Client"), std::string::npos);

    kptest::logcapture log;
    // No password, or a chain without certificates: nothing is written.
    std::string none = dir.file("none.p12");
    EXPECT_FALSE(sslcertificate::write_pkcs12(dir.file("me.crt").c_str(), dir.file("me.key").c_str(),
                                              dir.file("ca.crt").c_str(), none.c_str(), ""));
    // This chain file exists and can be read but has no PEM block, a different case from a missing
    // file.
    kptest::shell("echo no pem here > '" + dir.file("empty.pem") + "'");
    EXPECT_FALSE(sslcertificate::write_pkcs12(dir.file("me.crt").c_str(), dir.file("me.key").c_str(),
                                              dir.file("empty.pem").c_str(), none.c_str(), "pw"));
    EXPECT_TRUE(log.has("no certificates found"));
    // Both refused calls were given this same path, so one check covers them.
    EXPECT_EQ(modeof(none), -1);
}
