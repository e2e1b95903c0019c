// The wrapper's keys, certificates and requests against the openssl command:
// self-signed and CA-signed certificates read back by "x509 -text" (common
// name with and without "CN=", the fixed validity, the asked digest), "verify
// -CAfile" accepts the CA-signed one, "req -verify" reads our request, "pkey"
// reads our PKCS#8 key; key files, DSA and EC keys, refused inputs, digests as
// text, chains parsed from PEM, memory BIOs and the methods.
#include "liblocal/kp_error.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/comssl.h"
#include "tests/rpc/lib/comssl_openssl.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using namespace comssltest;

bool is_einval(errinfo *e)
{
    bool ok = e != nullptr && ERR_CODE_TYPE(e->code) == ERR_TYPE_SYSTEM && ERR_CODE_NUMBER(e->code) == EINVAL;
    err_free(e);
    return ok;
}

// One RSA key holder for many certificates: key generation is the slow part.
comssl_evp *rsa_key(int bits)
{
    comssl_evp *key = nullptr;
    EXPECT_EQ(comssl_evp_new(&key), nullptr);
    EXPECT_EQ(comssl_evp_pkey_new(key), nullptr);
    EXPECT_EQ(comssl_evp_gen_rsa(key, bits), nullptr);
    return key;
}

std::string pem_of(comssl_cert *cert)
{
    char *pem = nullptr;
    EXPECT_EQ(comssl_cert_to_pem(cert, &pem), nullptr);
    std::string s = pem != nullptr ? pem : "";
    free(pem);
    return s;
}

std::string key_pem_of(comssl_evp *key)
{
    char *pem = nullptr;
    EXPECT_EQ(comssl_key_to_pem(key, &pem), nullptr);
    std::string s = pem != nullptr ? pem : "";
    free(pem);
    return s;
}

// "openssl x509 -text -noout" of a PEM text.
std::string x509_text(const kptest::tempdir &dir, const std::string &pem)
{
    write_text(dir.file("show.pem"), pem);
    result r = run("openssl x509 -text -noout -in " + dir.file("show.pem"));
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

void expect_validity(const std::string &text)
{
    EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1971 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Jan 18 03:14:07 2038 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
}

class ComsslX509 : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(comssl_init(), nullptr); }
    kptest::tempdir dir;
};

TEST_F(ComsslX509, SelfSignedCertificatesReadByOpensslWithTheAskedDigestAndFixedValidity)
{
    comssl_evp *key = rsa_key(2048);
    struct {
        const char *subject;
        int alg;
        const char *sigalg;
    } cases[] = {
        {"CN=garrison-host", COMSSL_ALG_SHA1, "sha1WithRSAEncryption"},
        {"garrison-host", COMSSL_ALG_SHA256, "sha256WithRSAEncryption"},
        {"CN=garrison-host", COMSSL_ALG_SHA512, "sha512WithRSAEncryption"},
    };
    std::string modulus;
    {
        write_text(dir.file("key.pem"), key_pem_of(key));
        modulus = run("openssl rsa -noout -modulus -in " + dir.file("key.pem")).output;
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.subject);
        comssl_cert *cert = nullptr;
        ASSERT_EQ(comssl_make_selfsigned(c.subject, key, c.alg, &cert), nullptr);
        std::string text = x509_text(dir, pem_of(cert));
        EXPECT_NE(text.find("Subject: CN = garrison-host\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Issuer: CN = garrison-host\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("Signature Algorithm: ") + c.sigalg), std::string::npos) << text;
        EXPECT_NE(text.find("Serial Number: 0 (0x0)"), std::string::npos) << text;
        expect_validity(text);
        // The certificate carries our key.
        EXPECT_EQ(run("openssl x509 -noout -modulus -in " + dir.file("show.pem")).output, modulus);
        int alg = 0;
        EXPECT_EQ(comssl_cert_sig_alg(cert, &alg), nullptr);
        EXPECT_EQ(alg, c.alg);
        char buf[64];
        EXPECT_EQ(comssl_cert_not_before_text(cert, buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, "Jan  1 00:00:00 1971 GMT");
        // The text is cut to the room, never beyond it.
        EXPECT_EQ(comssl_cert_not_after_text(cert, buf, 4), nullptr);
        EXPECT_STREQ(buf, "Jan");
        comssl_cert_free(cert);
    }
    comssl_evp_free(key);

    // The whole generation: key as unencrypted PKCS#8 that "pkey" reads, and the pair checks out.
    char *key_pem = nullptr, *cert_pem = nullptr;
    ASSERT_EQ(comssl_gen_selfsigned("CN=garrison-gen", &key_pem, &cert_pem, 2048, COMSSL_ALG_SHA256),
              nullptr);
    EXPECT_EQ(strncmp(key_pem, "-----BEGIN PRIVATE KEY-----\n", 28), 0);
    write_text(dir.file("gen.key"), key_pem);
    result r = run("openssl pkey -in " + dir.file("gen.key") + " -noout -text");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Private-Key: (2048 bit"), std::string::npos) << r.output;
    EXPECT_NE(x509_text(dir, cert_pem).find("Subject: CN = garrison-gen\n"), std::string::npos);
    EXPECT_EQ(comssl_check_key_cert(cert_pem, key_pem), nullptr);
    int bits = 0;
    EXPECT_EQ(comssl_cert_key_bits(cert_pem, &bits), nullptr);
    EXPECT_EQ(bits, 2048);

    // Another key does not pass for this certificate's.
    char *other_key = nullptr, *other_cert = nullptr;
    ASSERT_EQ(comssl_gen_selfsigned_sha1("other", &other_key, &other_cert, 1024), nullptr);
    EXPECT_NE(x509_text(dir, other_cert).find("sha1WithRSAEncryption"), std::string::npos);
    errinfo *e = comssl_check_key_cert(cert_pem, other_key);
    EXPECT_NE(e, nullptr);
    err_free(e);
    free(key_pem);
    free(cert_pem);
    free(other_key);
    free(other_cert);
}

errinfo *fixed_serial(const comssl_cert *, uint64_t *serial)
{
    *serial = 0x1234;
    return nullptr;
}

TEST_F(ComsslX509, CaSignedCertificateVerifiesAgainstTheCaAndTheRequestReadsBack)
{
    comssl_evp *ca_key = rsa_key(2048);
    comssl_cert *ca = nullptr;
    ASSERT_EQ(comssl_make_selfsigned("CN=garrison-ca", ca_key, COMSSL_ALG_SHA256, &ca), nullptr);
    write_text(dir.file("ca.pem"), pem_of(ca));

    char *key_pem = nullptr, *req_pem = nullptr;
    ASSERT_EQ(comssl_gen_csr("garrison-client", COMSSL_ALG_SHA256, &key_pem, &req_pem, 2048, 0), nullptr);
    write_text(dir.file("req.pem"), req_pem);
    result r = run("openssl req -verify -noout -text -in " + dir.file("req.pem"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("verify OK"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Subject: CN = garrison-client\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("sha256WithRSAEncryption"), std::string::npos) << r.output;

    comssl_set_serial_callback(fixed_serial);
    comssl_cert *cert = nullptr;
    ASSERT_EQ(comssl_sign_csr(req_pem, ca_key, ca, COMSSL_ALG_SHA512, &cert), nullptr);
    comssl_set_serial_callback(nullptr);
    std::string pem = pem_of(cert);
    std::string text = x509_text(dir, pem);
    EXPECT_NE(text.find("Issuer: CN = garrison-ca\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = garrison-client\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha512WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 4660 (0x1234)"), std::string::npos) << text;
    expect_validity(text);
    write_text(dir.file("cert.pem"), pem);
    r = run("openssl verify -CAfile " + dir.file("ca.pem") + " " + dir.file("cert.pem"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(": OK"), std::string::npos) << r.output;
    comssl_cert_free(cert);

    // Without the callback the serial is random: two certificates differ.
    comssl_cert *a = nullptr, *b = nullptr;
    ASSERT_EQ(comssl_sign_csr_sha1(req_pem, ca_key, ca, &a), nullptr);
    ASSERT_EQ(comssl_sign_csr_sha1(req_pem, ca_key, ca, &b), nullptr);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a->cert), X509_get0_serialNumber(b->cert)), 0);
    comssl_cert_free(a);
    comssl_cert_free(b);

    // Refusals: a CA key that is not the CA certificate's, a request whose
    // signature was damaged, a text that is no request.
    comssl_evp *stranger = rsa_key(1024);
    comssl_cert *out = reinterpret_cast<comssl_cert *>(1);
    errinfo *e = comssl_sign_csr(req_pem, stranger, ca, COMSSL_ALG_SHA256, &out);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(out, nullptr);
    err_free(e);
    comssl_req *req = nullptr;
    ASSERT_EQ(comssl_pem_to_req(req_pem, &req), nullptr);
    const ASN1_BIT_STRING *sig = nullptr;
    X509_REQ_get0_signature(req->req, &sig, nullptr);
    const_cast<ASN1_BIT_STRING *>(sig)->data[10] ^= 0x55;
    char *damaged = nullptr;
    ASSERT_EQ(comssl_req_to_pem(req, &damaged), nullptr);
    e = comssl_sign_csr(damaged, ca_key, ca, COMSSL_ALG_SHA256, &out);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(out, nullptr);
    err_free(e);
    e = comssl_sign_csr("not a request", ca_key, ca, COMSSL_ALG_SHA256, &out);
    EXPECT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(msgnum_of(comssl_sign_csr(req_pem, ca_key, ca, 1001, &out)), 167239);
    free(damaged);
    comssl_req_free(req);
    comssl_evp_free(stranger);

    // The short form: SHA-1 and the request version 1.
    char *k1 = nullptr, *r1 = nullptr;
    ASSERT_EQ(comssl_gen_csr_sha1("CN=old", &k1, &r1, 1024), nullptr);
    write_text(dir.file("req1.pem"), r1);
    r = run("openssl req -verify -noout -text -in " + dir.file("req1.pem"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Version: 1 (0x0)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("sha1WithRSAEncryption"), std::string::npos) << r.output;
    free(k1);
    free(r1);
    free(key_pem);
    free(req_pem);
    comssl_cert_free(ca);
    comssl_evp_free(ca_key);
}

TEST_F(ComsslX509, KeyFilesOfEachTypeSignByTheirRules)
{
    // An RSA key from a file, with and without its certificate.
    ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + dir.file("rsa.pem"))
                  .status,
              0);
    char *key_pem = nullptr, *cert_pem = nullptr;
    ASSERT_EQ(comssl_read_key_file(dir.file("rsa.pem").c_str(), "CN=from-file", &key_pem, COMSSL_ALG_SHA256,
                                   &cert_pem),
              nullptr);
    EXPECT_EQ(std::string(key_pem), run("openssl pkey -in " + dir.file("rsa.pem")).output);
    EXPECT_NE(x509_text(dir, cert_pem).find("Subject: CN = from-file\n"), std::string::npos);
    EXPECT_EQ(comssl_check_key_cert(cert_pem, key_pem), nullptr);
    write_text(dir.file("cert.pem"), cert_pem);
    char *again = nullptr;
    ASSERT_EQ(comssl_read_cert_file(dir.file("cert.pem").c_str(), &again), nullptr);
    EXPECT_STREQ(again, cert_pem);
    free(again);
    free(key_pem);
    free(cert_pem);
    ASSERT_EQ(comssl_read_key_file_sha1(dir.file("rsa.pem").c_str(), nullptr, &key_pem, nullptr), nullptr);
    free(key_pem);
    // A certificate asked for without a subject.
    key_pem = reinterpret_cast<char *>(1);
    EXPECT_TRUE(
        is_einval(comssl_read_key_file(dir.file("rsa.pem").c_str(), nullptr, &key_pem, 1000, &cert_pem)));

    // DSA signs with SHA-1 whatever is asked; EC is refused; a key under a pass
    // phrase is refused without asking for one; a missing file is the errno error.
    ASSERT_EQ(run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " +
                  dir.file("dsa.param") + " && openssl genpkey -paramfile " + dir.file("dsa.param") +
                  " -out " + dir.file("dsa.pem"))
                  .status,
              0);
    ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir.file("ec.pem"))
                  .status,
              0);
    ASSERT_EQ(
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes256 -pass pass:secret -out " +
            dir.file("locked.pem"))
            .status,
        0);
    ASSERT_EQ(
        comssl_read_key_file(dir.file("dsa.pem").c_str(), "dsa-host", &key_pem, COMSSL_ALG_SHA512, &cert_pem),
        nullptr);
    EXPECT_NE(x509_text(dir, cert_pem).find("Signature Algorithm: dsaWithSHA1"), std::string::npos);
    comssl_cert *dsa_cert = nullptr;
    ASSERT_EQ(comssl_pem_to_cert(cert_pem, &dsa_cert), nullptr);
    int alg = 0;
    EXPECT_EQ(msgnum_of(comssl_cert_sig_alg(dsa_cert, &alg)), 167366);
    comssl_cert_free(dsa_cert);
    free(key_pem);
    free(cert_pem);
    cert_pem = reinterpret_cast<char *>(1);
    errinfo *e =
        comssl_read_key_file(dir.file("ec.pem").c_str(), "ec-host", &key_pem, COMSSL_ALG_SHA256, &cert_pem);
    EXPECT_EQ(std::string(e != nullptr && e->text ? e->text : ""), "Invalid private key type");
    EXPECT_EQ(msgnum_of(e), 89612);
    EXPECT_EQ(key_pem, nullptr);
    EXPECT_EQ(cert_pem, nullptr);
    e = comssl_read_key_file(dir.file("locked.pem").c_str(), nullptr, &key_pem, COMSSL_ALG_SHA256, nullptr);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(key_pem, nullptr);
    err_free(e);
    e = comssl_read_cert_file(dir.file("missing.pem").c_str(), &key_pem);
    EXPECT_TRUE(e != nullptr && ERR_CODE_NUMBER(e->code) == ENOENT);
    err_free(e);
}

TEST_F(ComsslX509, RefusedArgumentsAndUninitialisedLibrary)
{
    char *a = reinterpret_cast<char *>(1), *b = reinterpret_cast<char *>(1);
    EXPECT_TRUE(is_einval(comssl_gen_selfsigned(nullptr, &a, &b, 1024, 1000)));
    EXPECT_TRUE(is_einval(comssl_pem_to_cert(nullptr, nullptr)));
    EXPECT_TRUE(is_einval(comssl_cert_to_pem(nullptr, &a)));
    int type = 0;
    comssl_evp *empty = nullptr;
    ASSERT_EQ(comssl_evp_new(&empty), nullptr);
    EXPECT_TRUE(is_einval(comssl_evp_pkey_type(empty, &type)));
    EXPECT_EQ(msgnum_of(comssl_evp_set_digest(empty, 1015)), 167239);
    ASSERT_EQ(comssl_evp_pkey_new(empty), nullptr);
    // An empty key writes no PEM.
    EXPECT_NE(comssl_key_to_pem(empty, &a), nullptr);
    EXPECT_EQ(a, nullptr);
    comssl_evp_free(empty);
    EXPECT_TRUE(is_einval(comssl_gen_selfsigned("CN=", &a, &b, 1024, 1000)));
    EXPECT_EQ(msgnum_of(comssl_cert_key_bits("garbage", &type)), 101052);
    EXPECT_EQ(comssl_pkey_type_rsa(), 6);
    EXPECT_EQ(comssl_pkey_type_dsa(), 116);

    // Before initialisation the generating functions refuse with type 1, code 38.
    comssl_set_unloaded();
    setenv(COMSSL_NOOP_ENV, "1", 1); // so that nothing initialises behind the test's back
    errinfo *e = comssl_gen_csr_sha1("x", &a, &b, 1024);
    EXPECT_TRUE(e != nullptr && ERR_CODE_TYPE(e->code) == ERR_TYPE_SYSTEM && ERR_CODE_NUMBER(e->code) == 38);
    EXPECT_EQ(kp_error_to_errno(kp_error_get_last()), EINVAL);
    EXPECT_EQ(a, nullptr);
    err_free(e);
    e = comssl_read_cert_file("/nonexistent", &a);
    EXPECT_TRUE(e != nullptr && ERR_CODE_NUMBER(e->code) == 38);
    err_free(e);
    unsetenv(COMSSL_NOOP_ENV);
}

TEST_F(ComsslX509, DigestsAsText)
{
    const std::string sha1_abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
    char out[256];
    unsigned char md[20] = {};
    unsigned int n = sizeof md;
    ASSERT_EQ(comssl_digest_str("abc", "SHA1", md, &n), nullptr);
    ASSERT_EQ(n, 20u);
    struct {
        int form;
        int size;
        const char *want; // null: "Buffer too small"
    } cases[] = {
        {0, 40, nullptr},
        {0, 41, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {1, 44, nullptr},
        {1, 45, "a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        errinfo *e = comssl_digest_text(md, 20, nullptr, c.form, out, c.size);
        if (c.want == nullptr) {
            EXPECT_EQ(text_of(e), "Buffer too small to store digest value");
        } else {
            ASSERT_EQ(e, nullptr);
            EXPECT_STREQ(out, c.want);
        }
    }
    ASSERT_EQ(comssl_digest_str_hex("abc", "SHA1", 0, out, sizeof out), nullptr);
    EXPECT_EQ(out, sha1_abc);
    ASSERT_EQ(comssl_digest_hex("abc", 3, "SHA256", 0, out, sizeof out), nullptr);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A room smaller than the digest is refused, not cut.
    n = 19;
    EXPECT_TRUE(is_einval(comssl_digest("abc", 3, "SHA1", md, &n)));
    n = sizeof md;
    EXPECT_NE(comssl_digest("abc", 3, "NO-SUCH-DIGEST", md, &n), nullptr);

    // A list digests its texts in order; the salted form differs and is stable.
    vallist list = nullptr;
    val *tail = nullptr;
    vallist_append(&list, &tail, "a");
    vallist_append(&list, &tail, "bc");
    unsigned char lmd[64], salted1[64], salted2[64];
    unsigned int ln = sizeof lmd, s1 = sizeof salted1, s2 = sizeof salted2;
    ASSERT_EQ(comssl_digest_list(list, "SHA1", 0, lmd, &ln), nullptr);
    ASSERT_EQ(comssl_digest_text(lmd, (int)ln, nullptr, 0, out, sizeof out), nullptr);
    EXPECT_EQ(out, sha1_abc);
    ASSERT_EQ(comssl_digest_list(list, "SHA1", 1, salted1, &s1), nullptr);
    ASSERT_EQ(comssl_digest_list(list, "SHA1", 1, salted2, &s2), nullptr);
    EXPECT_NE(memcmp(lmd, salted1, 20), 0);
    EXPECT_EQ(memcmp(salted1, salted2, 20), 0);
    vallist_free(list);

    EXPECT_TRUE(comssl_digest_alg_valid(1000) && comssl_digest_alg_valid(1010) &&
                comssl_digest_alg_valid(1020));
    EXPECT_FALSE(comssl_digest_alg_valid(1001) || comssl_digest_alg_valid(0));
    char v[4];
    ASSERT_EQ(comssl_version_text(v, sizeof v), nullptr);
    EXPECT_STREQ(v, "unk");
    unsigned char rnd[8];
    EXPECT_EQ(comssl_rand_bytes_errtext(rnd, sizeof rnd, out, sizeof out), 0);
    EXPECT_EQ(comssl_rand_bytes_errtext(rnd, 0, out, sizeof out), 1);
    EXPECT_GT(strlen(out), 0u);
    EXPECT_EQ(comssl_init_errtext(out, sizeof out), 0);
    errinfo *e = comssl_unknown_error("comssl_thing", 7);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 145007);
    EXPECT_EQ(text_of(e), "Encountered unknown error (7) in function: comssl_thing");
}

TEST_F(ComsslX509, ChainParsedFromPemWithItsInformation)
{
    // Three certificates, each issued by the next; the fingerprints are openssl's.
    comssl_evp *key = rsa_key(1024);
    std::string all;
    std::vector<std::string> pems;
    for (int i = 0; i < 22; i++) {
        comssl_cert *cert = nullptr;
        ASSERT_EQ(
            comssl_make_selfsigned(("CN=link" + std::to_string(i)).c_str(), key, COMSSL_ALG_SHA256, &cert),
            nullptr);
        pems.push_back(pem_of(cert));
        comssl_cert_free(cert);
    }
    for (int i = 0; i < 3; i++)
        all += pems[i];
    comssl_chain chain;
    memset(&chain, 0, sizeof chain);
    ASSERT_EQ(comssl_chain_parse(all.c_str(), &chain), nullptr);
    ASSERT_EQ(chain.count, 3);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(chain.info[i], nullptr);
        EXPECT_EQ(std::string(chain.info[i]->subject), "/CN=link" + std::to_string(i));
        EXPECT_EQ(std::string(chain.info[i]->issuer), "/CN=link" + std::to_string(i));
        EXPECT_STREQ(chain.info[i]->not_before, "Jan  1 00:00:00 1971 GMT");
        EXPECT_STREQ(chain.info[i]->not_after, "Jan 18 03:14:07 2038 GMT");
        EXPECT_EQ(chain.info[i]->sig_alg, COMSSL_ALG_SHA256);
        ASSERT_EQ(chain.info[i]->fingerprint_len, 20);
        write_text(dir.file("c.pem"), pems[i]);
        std::string want = run("openssl x509 -noout -fingerprint -sha1 -in " + dir.file("c.pem")).output;
        char hex[64];
        ASSERT_EQ(comssl_digest_text(chain.info[i]->fingerprint, 20, nullptr, 0, hex, sizeof hex), nullptr);
        std::string got;
        for (char ch : std::string(hex))
            got += (char)toupper(ch);
        std::string plain;
        for (char ch : want.substr(want.find('=') + 1))
            if (isxdigit((unsigned char)ch)) plain += ch;
        EXPECT_EQ(got, plain);
    }
    comssl_chain_free(&chain);
    EXPECT_EQ(chain.count, 0);
    EXPECT_EQ(chain.certs[0], nullptr);

    // Only the first twenty of a longer text are read.
    all.clear();
    for (auto &p : pems)
        all += p;
    ASSERT_EQ(comssl_chain_parse(all.c_str(), &chain), nullptr);
    EXPECT_EQ(chain.count, COMSSL_CHAIN_MAX);
    EXPECT_EQ(std::string(chain.info[19]->subject), "/CN=link19");
    comssl_chain_free(&chain);

    // No certificate at all, or a damaged first one: an error and an empty store.
    for (std::string bad : {std::string("no pem here"), pems[0].substr(0, pems[0].size() / 2)}) {
        errinfo *e = comssl_chain_parse(bad.c_str(), &chain);
        EXPECT_NE(e, nullptr);
        err_free(e);
        EXPECT_EQ(chain.count, 0);
        EXPECT_EQ(chain.certs[0], nullptr);
    }
    comssl_evp_free(key);
}

TEST_F(ComsslX509, MemoryBiosAndMethods)
{
    const BIO_METHOD *mem = nullptr;
    ASSERT_EQ(comssl_bio_s_mem(&mem), nullptr);
    BIO *bio = nullptr;
    ASSERT_EQ(comssl_bio_new(mem, &bio), nullptr);
    char *data = nullptr;
    long len = 0;
    errinfo *e = comssl_bio_get_mem_data(bio, &data, &len);
    EXPECT_NE(e, nullptr); // empty is a failure
    err_free(e);
    int count = 0;
    ASSERT_EQ(comssl_bio_write(bio, "hello", 5, &count), nullptr);
    EXPECT_EQ(count, 5);
    ASSERT_EQ(comssl_bio_get_mem_data(bio, &data, &len), nullptr);
    EXPECT_EQ(std::string(data, (size_t)len), "hello");
    char buf[16];
    ASSERT_EQ(comssl_bio_read(bio, buf, sizeof buf, &count), nullptr);
    EXPECT_EQ(std::string(buf, (size_t)count), "hello");
    // An empty memory BIO that reports "retry" at its end.
    ASSERT_EQ(comssl_bio_set_mem_eof_return(bio, -1), nullptr);
    e = comssl_bio_read(bio, buf, sizeof buf, &count);
    EXPECT_NE(e, nullptr);
    err_free(e);
    int flag = 0;
    ASSERT_EQ(comssl_bio_should_retry(bio, &flag), nullptr);
    EXPECT_TRUE(flag);
    ASSERT_EQ(comssl_bio_should_read(bio, &flag), nullptr);
    EXPECT_TRUE(flag);
    ASSERT_EQ(comssl_bio_should_write(bio, &flag), nullptr);
    EXPECT_FALSE(flag);
    EXPECT_EQ(comssl_bio_free(bio), nullptr);
    EXPECT_EQ(comssl_bio_free(nullptr), nullptr);
    EXPECT_TRUE(is_einval(comssl_bio_read(nullptr, buf, 1, &count)));

    const SSL_METHOD *m = nullptr;
    struct {
        errinfo *(*fn)(int, const SSL_METHOD **);
        int version;
        const SSL_METHOD *want; // null: refused with msg
        int msg;
    } cases[] = {
        {comssl_ssl_client_method, 10, TLS_client_method(), 0},
        {comssl_ssl_client_method, 11, TLS_client_method(), 0},
        {comssl_ssl_client_method, 12, nullptr, 161820},
        {comssl_ssl_server_method, 14, TLS_server_method(), 0},
        {comssl_ssl_server_method, 11, nullptr, 141119},
        {comssl_ssl_method, 14, TLS_method(), 0},
        {comssl_ssl_method, 15, TLS_method(), 0},
        {comssl_ssl_method, 16, nullptr, 79324},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.version);
        m = reinterpret_cast<const SSL_METHOD *>(1);
        EXPECT_EQ(msgnum_of(c.fn(c.version, &m)), c.msg);
        EXPECT_EQ(m, c.want);
    }
    EXPECT_EQ(comssl_verify_none() | comssl_verify_peer() << 4 | comssl_verify_fail_if_no_peer_cert() << 8 |
                  comssl_verify_client_once() << 12,
              0x4210);
    EXPECT_EQ(comssl_op_no_sslv3(), 0x2000000u);
    EXPECT_EQ(comssl_op_no_tlsv1(), 0x4000000u);
}

} // namespace

namespace
{

TEST(ComsslVariants, DisablingFipsKeepsTheMarkerFromTheInitialiser)
{
    kptest::tempdir dir;
    std::string debug = dir.file("debug");
    mkdir(debug.c_str(), 0700);
    write_text(debug + "/fipsenable", "");
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    comssl_disable_fips();
    comssl_set_rng_verbose(1);
    char text[128] = "untouched";
    EXPECT_EQ(comssl_init_errtext(text, sizeof text), 0);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    EXPECT_EQ(comssl_cleanup_errtext(text, sizeof text), 0);
    EXPECT_EQ(comssl_noop(), 0);
}

} // namespace
