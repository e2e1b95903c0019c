// Peer verification against a real openssl s_server on 127.0.0.1: the chain,
// the dates and the names (CN against the dialled name, or a subject
// alternative IP address against the peer's address).
#include "quillet/io/sslcertificate.h"
#include "quillet/io/sslcontext.h"
#include "tests/quillet/io/pki.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace
{

// Each leaf is built to pass or fail one check: "good" and "named" match by address and by name,
// "wrongip" has another address, "expired" is past its date and "stranger" comes from a CA outside
// the pem directory. handshake dials an s_server showing one of them, with the verifying context
// from SetUp, and the tests compare its result with the log or the user's output. The last two
// tests call the name and text helpers directly, without a connection.
struct verifyfixture : ::testing::Test {
    kptest::tempdir dir;
    std::string pem = dir.file("pem");
    void SetUp() override
    {
        ASSERT_TRUE(kptest::makeca(dir.path(), "ca"));
        ASSERT_TRUE(kptest::makeca(dir.path(), "rogue"));
        ASSERT_TRUE(kptest::makeleaf(dir.path(), "good", "server", "IP:127.0.0.1", "ca"));
        ASSERT_TRUE(kptest::makeleaf(dir.path(), "named", "host.example.com", "", "ca"));
        ASSERT_TRUE(kptest::makeleaf(dir.path(), "wrongip", "server", "IP:10.9.8.7", "ca"));
        // The final -1 sets the end of validity before today; everything else equals the "good"
        // leaf.
        ASSERT_TRUE(kptest::makeleaf(dir.path(), "expired", "server", "IP:127.0.0.1", "ca", -1));
        ASSERT_TRUE(kptest::makeleaf(dir.path(), "stranger", "server", "IP:127.0.0.1", "rogue"));
        ASSERT_TRUE(kptest::makepemdir(dir.path(), "good", "ca", pem));
        ASSERT_EQ(sslcontext::libinit(true, "high", pem.c_str(), false), 0);
    }
    void TearDown() override { sslcontext::libterm(); }

    // Handshakes with an s_server presenting leaf; the client's result.
    bool handshake(const std::string &leaf, const std::string &dialled)
    {
        static int served = 0;
        // One server per handshake: it takes a kernel-chosen port and ends after a single
        // connection.
        kptest::opensslpeer srv({"s_server", "-accept", "127.0.0.1:0", "-cert", dir.file(leaf + ".crt"),
                                 "-key", dir.file(leaf + ".key"), "-naccept", "1"},
                                dir.file("s_server." + std::to_string(++served) + ".out"));
        if (!srv.ready("ACCEPT")) return false;
        int port = srv.acceptedport();
        if (port == 0) return false;
        ipaddress peer;
        // The address is kept in two forms: peer is what the verification compares with the
        // certificate, and the sockaddr below is for connect.
        peer.set("127.0.0.1", (uint16_t)port);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) return false;
        SSL *ssl = SSL_new(sslcontext::gctx());
        // The SSL object stores this pointer, not a copy, so peer must outlive the handshake. It
        // is set before SSL_connect because verification runs inside that call.
        SSL_set_ex_data(ssl, sslcontext::exdataindex(), &peer);
        ustring name(dialled.c_str());
        // An empty dialled name is passed as null, which leaves the address as the sole thing to
        // match.
        sslcertificate::setdialledname(ssl, dialled.empty() ? nullptr : &name);
        SSL_set_fd(ssl, fd);
        // Only 1 is success; 0 and negative results both count as a refusal here.
        bool ok = SSL_connect(ssl) == 1;
        // A failed handshake leaves entries in the thread's OpenSSL error queue, which could be
        // taken for errors of the next connection.
        ERR_clear_error();
        SSL_free(ssl);
        // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is
        // closed here.
        close(fd);
        return ok;
    }
};

} // namespace

TEST_F(verifyfixture, chain_dates_and_names)
{
    // "named" has no address in its certificate, so it passes by name alone, and without regard to
    // case: HOST.EXAMPLE.COM matches host.example.com.
    struct Case {
        const char *leaf, *dialled;
        bool ok;
        const char *message;
    } cases[] = {
        {"good", "", true, "Certificate successfully verified"},
        {"named", "HOST.EXAMPLE.COM", true, "Verified Certificate based on CN Name"},
        {"named", "", false, "Certificate could not be verified."},
        {"named", "other.example.com", false, "Certificate could not be verified."},
        {"wrongip", "", false, "Comparing 10.9.8.7 with 127.0.0.1"},
        {"expired", "", false, "Certificate usage date is not valid."},
        {"stranger", "", false, "Certificate issuer '/CN=rogue test CA' could not be validated."},
    };
    kptest::logcapture log;
    for (const Case &c : cases) {
        // The capture collects lines over all rows and some rows share a message, so a row has to
        // raise the count; mere presence could come from an earlier row.
        int before = log.count(c.message);
        EXPECT_EQ(handshake(c.leaf, c.dialled), c.ok) << c.leaf << " " << c.dialled;
        EXPECT_GT(log.count(c.message), before) << c.leaf << ": " << c.message;
    }
}

// What explains a refused peer reaches the user on the Error channel, and
// counts as an error there; an accepted peer adds none.
TEST_F(verifyfixture, refusals_are_errors_for_the_user)
{
    // "expired" is listed twice because its refusal gives two lines, the reason and the dates, and
    // a row checks one of them.
    struct Case {
        const char *leaf, *dialled;
        const char *message; // null: accepted
    } cases[] = {
        {"good", "", nullptr},
        {"named", "", "Certificate could not be verified."},
        {"wrongip", "", "Certificate could not be verified."},
        {"expired", "", "Certificate usage date is not valid."},
        {"expired", "", "Certificate is valid from '"},
        {"stranger", "", "Certificate issuer '/CN=rogue test CA' could not be validated."},
    };
    kptest::outputlines out;
    for (const Case &c : cases) {
        // The channel's count is global and grows from row to row, so it is compared with its
        // value before the handshake.
        int errors = output::global()->count(1);
        int before = c.message ? out.count(c.message) : 0;
        EXPECT_EQ(handshake(c.leaf, c.dialled), c.message == nullptr) << c.leaf;
        if (c.message) {
            EXPECT_GT(out.count(c.message), before) << c.leaf << ": " << c.message << "\n" << out.text();
            EXPECT_GT(output::global()->count(1), errors) << c.leaf;
        } else {
            // An accepted peer must leave the count exactly as it was, so details of a good
            // certificate may not go out as errors.
            EXPECT_EQ(output::global()->count(1), errors) << c.leaf << "\n" << out.text();
        }
    }
}

TEST_F(verifyfixture, expired_shows_validity)
{
    kptest::logcapture log;
    EXPECT_FALSE(handshake("expired", ""));
    // The search stops at the opening quote because the dates that follow change with the day of
    // the run.
    EXPECT_TRUE(log.has("Certificate is valid from '"));
}

TEST(sslcertificate, cn_wild_cards)
{
    ipaddress a;
    a.set("192.0.2.7", 0);
    // A star stands for part of one label and may be empty: "web*" accepts both "web01" and "web",
    // while "*" does not reach across the dot in "a.host". The address a stays the same
    // throughout, so the names decide.
    struct Case {
        const char *cn, *name;
        bool match;
    } cases[] = {
        {"*.example.com", "host.example.com", true},
        {"*.example.com", "a.host.example.com", false},
        {"*.example.com", "example.com", false},
        {"web*.example.com", "web01.example.com", true},
        {"web*.example.com", "web.example.com", true},
        {"web*.example.com", "mail.example.com", false},
        {"*.com", "host.com", false},                // one dot only
        {"host.*.com", "host.x.com", false},         // star in the second label
        {"*x.example.com", "ax.example.com", false}, // star not followed by a dot
        {"*.example.com", "hostname", false},        // no FQDN
        {"HOST.EXAMPLE.COM", "host.example.com", true},
        {"host.example.com", "", false}, // nothing dialled: no name match
    };
    for (const Case &c : cases)
        EXPECT_EQ(sslcertificate::verify_cnname(a, c.cn, c.name), c.match) << c.cn << " " << c.name;
}

TEST(sslcertificate, serial_and_time_texts)
{
    ASN1_INTEGER *i = ASN1_INTEGER_new();
    // A new integer without a value gives an empty text.
    EXPECT_TRUE(sslcertificate::serialtext(i).empty());
    ASN1_INTEGER_set(i, 0x1234);
    // The text is hexadecimal: 0x1234 is "1234", not the decimal 4660.
    EXPECT_EQ(sslcertificate::serialtext(i), ustring("1234"));
    ASN1_INTEGER_free(i);
    EXPECT_TRUE(sslcertificate::timetext(nullptr).empty());
    // With a null first argument OpenSSL allocates the time object, which is freed below; 0 is the
    // start of 1970.
    ASN1_TIME *t = ASN1_TIME_set(nullptr, 0);
    // The day is padded to two places, hence the two spaces before the 1.
    EXPECT_EQ(sslcertificate::timetext(t), ustring("Jan  1 00:00:00 1970 GMT"));
    ASN1_TIME_free(t);
}
