// The certificate and key files of the pem directory: loading (into
// connections with their own trust store), writing with the right modes,
// the lock folder, and removal. Results are checked with the openssl command.
#include "quillet/io/sslcertificate.h"
#include "quillet/io/sslcontext.h"
#include "tests/quillet/io/pki.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{

// Each test gets a temporary tree holding a CA, a leaf "srv" issued by it and a pem directory
// built from both. The process-wide TLS context is then loaded from that directory, so the files
// have to exist before libinit runs. The tests work on these files through sslcertificate and
// judge the outcome by openssl output, file modes and captured log lines.
struct filesfixture : ::testing::Test {
    kptest::tempdir dir;
    // dir has to stay declared above pem: members are initialised in declaration order, and this
    // initialiser calls into dir.
    std::string pem = dir.file("pem");
    void SetUp() override
    {
        // The lock folder is a static setting that outlives a test, so setting it here again also
        // undoes the folder chosen in shared_lock_folder_is_refused_for_writes.
        sslcertificate::setlockdir(dir.file("locks").c_str());
        ASSERT_TRUE(kptest::makeca(dir.path(), "ca"));
        ASSERT_TRUE(kptest::makeleaf(dir.path(), "srv", "Oruvel Backup Client", "IP:127.0.0.1", "ca"));
        ASSERT_TRUE(kptest::makepemdir(dir.path(), "srv", "ca", pem));
        ASSERT_EQ(sslcontext::libinit(false, "high", pem.c_str(), false), 0);
    }
    // A second libinit keeps the context that is already there, so without this call the next test
    // would run on this test's settings.
    void TearDown() override { sslcontext::libterm(); }
    std::string slurp(const std::string &p) { return kptest::shell("cat '" + p + "'"); }
    // Gives the permission bits without the file type, or -1 when stat fails; the tests use -1 to
    // show that a file was not created.
    static int modeof(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    }
};

} // namespace

TEST(sslcertificate, lock_names)
{
    // Slashes become underscores behind the fixed prefix: "/opt/x/pem" turns into "_opt_x_pem" and
    // is appended to ".certlock_". The current directory adds nothing.
    EXPECT_EQ(sslcertificate::lockname("/opt/x/pem"), ustring(".certlock__opt_x_pem"));
    EXPECT_EQ(sslcertificate::lockname("."), ustring(".certlock"));
}

TEST_F(filesfixture, write_certificates_from_text)
{
    // shell returns output without its final newline, as the comparison with "3" below shows. The
    // newline is put back after each file, or an END line would run into the next BEGIN line.
    std::string three = slurp(dir.file("srv.crt")) + "\n" + slurp(dir.file("ca.crt")) + "\n" +
                        slurp(dir.file("srv.crt")) + "\n";
    std::string out = dir.file("out.pem");
    ASSERT_TRUE(sslcertificate::write_certificate(ustring(three.c_str()), out.c_str()));
    // The srv certificate is in the text twice and both copies are written: duplicates are not
    // merged.
    EXPECT_EQ(kptest::shell("grep -c 'BEGIN CERTIFICATE' '" + out + "'"), "3");
    EXPECT_EQ(modeof(out), 0644);
    int rc = 0;
    // openssl verify checks the first certificate of the file, here the srv leaf; the count above
    // covers the other two.
    kptest::shell("openssl verify -CAfile '" + dir.file("ca.crt") + "' '" + out + "'", &rc);
    EXPECT_EQ(rc, 0);
    // Replaced, not appended, on the next write.
    ASSERT_TRUE(sslcertificate::write_certificate(ustring(slurp(dir.file("ca.crt")).c_str()), out.c_str()));
    EXPECT_EQ(kptest::shell("grep -c 'BEGIN CERTIFICATE' '" + out + "'"), "1");
    // Text without certificates writes nothing; empty text is refused.
    std::string none = dir.file("none.pem");
    EXPECT_TRUE(sslcertificate::write_certificate("no certificates here", none.c_str()));
    // The true result above does not mean that a file exists; the missing file is seen here.
    EXPECT_EQ(modeof(none), -1);
    EXPECT_FALSE(sslcertificate::write_certificate(ustring(), none.c_str()));
}

TEST_F(filesfixture, keys_and_their_modes)
{
    EVP_PKEY *k = sslcertificate::load_key(dir.file("srv.key").c_str(), false);
    ASSERT_NE(k, nullptr);
    std::string priv = dir.file("k.pem"), pub = dir.file("pub.pem");
    ASSERT_TRUE(sslcertificate::write_key(k, priv.c_str()));
    ASSERT_TRUE(sslcertificate::write_public_key(k, pub.c_str()));
    // The key belongs to the caller and is still needed by the second write, so it is freed once,
    // after both.
    EVP_PKEY_free(k);
    EXPECT_EQ(modeof(priv), 0600);
    EXPECT_EQ(modeof(pub), 0644);
    int rc = 0;
    kptest::shell("openssl pkey -in '" + priv + "' -noout", &rc);
    EXPECT_EQ(rc, 0);
    // openssl derives the public half from the written private key, which ties the two files to
    // the same key pair.
    EXPECT_EQ(kptest::shell("openssl pkey -in '" + priv + "' -pubout"), slurp(pub));
    EXPECT_EQ(sslcertificate::get_certificate_key_type(priv.c_str()), ustring("ecdsa"));
    // The text form of a public key.
    std::string pub2 = dir.file("pub2.pem");
    EXPECT_TRUE(sslcertificate::write_public_key(ustring(slurp(pub).c_str()), pub2.c_str()));
    EXPECT_EQ(slurp(pub2), slurp(pub));
}

TEST_F(filesfixture, presence_serials_and_removal)
{
    sslcertificate c;
    EXPECT_TRUE(c.has_certificates(false));
    EXPECT_FALSE(c.has_certificates(true));
    EXPECT_TRUE(c.is_oq_certificate());
    ustring chainserial, certserial;
    c.get_serials(chainserial, certserial);
    // openssl prints a line such as serial=1A2B and cut keeps 1A2B, so certserial must be the same
    // upper-case hex text without a prefix.
    std::string want = kptest::shell("openssl x509 -in '" + pem + "/cert.pem' -noout -serial | cut -d= -f2");
    EXPECT_EQ(certserial.tostdstring(), want);
    EXPECT_FALSE(chainserial.empty());
    kptest::logcapture log;
    c.remove_certificates();
    EXPECT_FALSE(c.has_certificates(false));
    c.remove_certificates();
    // The capture began before the first removal, so 3 is the total over both calls. Removing
    // files that are already gone is logged and does not throw.
    EXPECT_EQ(log.count("sslcertificate::remove_certificates failed to remove"), 3);
}

TEST_F(filesfixture, peer_chain_stays_on_its_connection)
{
    // A peer's own folder with its chain (a different CA) and certificate.
    ASSERT_TRUE(kptest::makeca(dir.path(), "peerca"));
    ASSERT_TRUE(kptest::makeleaf(dir.path(), "peer", "peer", "", "peerca"));
    // The peer's files sit in a subfolder of the pem directory named after the peer;
    // load_certificates is given that name, not a path.
    ASSERT_TRUE(kptest::makepemdir(dir.path(), "peer", "peerca", pem + "/peerhost"));
    X509_STORE *shared = SSL_CTX_get_cert_store(sslcontext::gctx());
    // The number of objects in the shared store serves as the measure: a peer CA added there by
    // mistake would raise it.
    int before = sk_X509_OBJECT_num(X509_STORE_get0_objects(shared));
    SSL *ssl = SSL_new(sslcontext::gctx());
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    sslcertificate c;
    c.load_certificates(ssl, true, true, true, "peerhost");
    EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_NONE); // a peer name leaves it
    // This pointer is borrowed from ssl, so it is not freed here and must be read before SSL_free.
    X509 *mine = SSL_get_certificate(ssl);
    ASSERT_NE(mine, nullptr);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(mine), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=peer");
    // The process context does not trust the peer's CA.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(shared)), before);
    SSL_free(ssl);
    // Without a peer name the verify setting is applied.
    SSL *plain = SSL_new(sslcontext::gctx());
    // The context was set up without verification, so the mode checked next can come only from
    // this call.
    c.load_certificates(plain, false, false, true, "");
    EXPECT_EQ(SSL_get_verify_mode(plain), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE);
    SSL_free(plain);
}

TEST_F(filesfixture, shared_lock_folder_is_refused_for_writes)
{
    std::string locks = dir.file("open-locks");
    ASSERT_EQ(mkdir(locks.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask (0777 becomes 0755 under 022) but chmod's is not, so this
    // call is what really opens the folder to everyone.
    ASSERT_EQ(chmod(locks.c_str(), 0777), 0);
    sslcertificate::setlockdir(locks.c_str());
    X509 *x = sslcertificate::load_certificate(dir.file("srv.crt").c_str()); // reading goes on
    ASSERT_NE(x, nullptr);
    // The refusal comes before the target is created, and x stays with the caller, who frees it
    // below.
    EXPECT_FALSE(sslcertificate::write_certificate(x, dir.file("w.pem").c_str(), "w"));
    EXPECT_EQ(modeof(dir.file("w.pem")), -1);
    X509_free(x);
}
