// The TLS socket against real openssl peers on 127.0.0.1: as a verifying
// client of s_server, as a server for s_client, and with failed handshakes.
#include "quillet/io/sslcontext.h"
#include "quillet/io/sslsockimpl.h"
#include "tests/quillet/io/pki.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <memory>

namespace
{

// Two CAs are made, but just "ca" goes into the pem directory. The leaves "srv" and "stranger"
// carry the same name and address and differ in their issuer, so a refusal of "stranger" points to
// the chain. Each test calls libinit itself to choose whether the process verifies, then runs
// sslsockimpl against an openssl child process or, for the failed handshake, a bare TCP socket.
struct tlsfixture : ::testing::Test {
    kptest::tempdir dir;
    std::string pem = dir.file("pem");
    void SetUp() override
    {
        sslcertificate::setlockdir(dir.file("locks").c_str());
        ASSERT_TRUE(kptest::makeca(dir.path(), "ca"));
        ASSERT_TRUE(kptest::makeca(dir.path(), "rogue"));
        ASSERT_TRUE(kptest::makeleaf(dir.path(), "srv", "server", "IP:127.0.0.1", "ca"));
        ASSERT_TRUE(kptest::makeleaf(dir.path(), "stranger", "server", "IP:127.0.0.1", "rogue"));
        ASSERT_TRUE(kptest::makepemdir(dir.path(), "srv", "ca", pem));
    }
    void TearDown() override { sslcontext::libterm(); }

    // An s_server presenting leaf on a port the kernel chose; port is set to it.
    std::unique_ptr<kptest::opensslpeer> server(const std::string &leaf, int &port)
    {
        // Numbers the output files, s_server.1.out and so on, so that two servers in one test
        // would not share one.
        static int served = 0;
        // Port 0 leaves the choice to the kernel, and -naccept 1 ends the server after one
        // connection, so a second handshake needs another call.
        auto p = std::make_unique<kptest::opensslpeer>(
            std::vector<std::string>{"s_server", "-accept", "127.0.0.1:0", "-cert", dir.file(leaf + ".crt"),
                                     "-key", dir.file(leaf + ".key"), "-naccept", "1"},
            dir.file("s_server." + std::to_string(++served) + ".out"));
        // s_server prints ACCEPT once it is listening; the port is asked for after that. The
        // checks here are EXPECT because gtest's ASSERT cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(p->ready("ACCEPT"));
        port = p->acceptedport();
        EXPECT_NE(port, 0);
        return p;
    }
};

} // namespace

TEST_F(tlsfixture, verifying_client_of_s_server)
{
    ASSERT_EQ(sslcontext::libinit(true, "high", pem.c_str(), false), 0);
    int port = 0;
    auto srv = server("srv", port);
    ipaddress to;
    to.set("127.0.0.1", (uint16_t)port);
    sslsockimpl c(to, 0);
    EXPECT_EQ(c.protocolname(), ustring("SSLVerify"));
    ASSERT_TRUE(c.open(""));
    // rfind with position 0 tests for a prefix: opening adds the cipher to the name, and its value
    // depends on what was negotiated.
    EXPECT_EQ(c.protocolname().tostdstring().rfind("SSLVerify Cipher=", 0), 0u);
    EXPECT_FALSE(c.getcipher().empty());
    // Bytes both ways through the TLS layer.
    EXPECT_EQ(c.sendall("hello from engine\n", 18, 5), 18);
    EXPECT_TRUE(srv->ready("hello from engine"));
    srv->send("reply\n");
    char buf[6];
    ASSERT_EQ(c.recvexact(buf, 6, 10, nullptr), 6);
    EXPECT_EQ(std::string(buf, 6), "reply\n");
    c.close();
    EXPECT_TRUE(c.isclosed());
}

TEST_F(tlsfixture, client_refuses_unknown_issuer)
{
    ASSERT_EQ(sslcontext::libinit(true, "high", pem.c_str(), false), 0);
    kptest::logcapture log;
    int port = 0;
    auto srv = server("stranger", port);
    ipaddress to;
    to.set("127.0.0.1", (uint16_t)port);
    sslsockimpl c(to, 0);
    // open includes the TLS handshake, so a chain that cannot be verified makes it fail, and the
    // socket is closed rather than left half open.
    EXPECT_FALSE(c.open(""));
    EXPECT_TRUE(c.isclosed());
    EXPECT_TRUE(log.has("could not be validated"));
    EXPECT_TRUE(log.has("sslsockimpl::open  failure"));
}

TEST_F(tlsfixture, per_connection_verification_word)
{
    // The process does not verify, but "TLS-SA" on the connection does.
    ASSERT_EQ(sslcontext::libinit(false, "high", pem.c_str(), false), 0);
    int port = 0;
    auto srv = server("stranger", port);
    ipaddress to;
    to.set("127.0.0.1", (uint16_t)port);
    sslsockimpl c(to, 0);
    // Both settings go in before open, because the handshake that uses them runs inside it.
    c.setencryption("TLS-SA", "");
    c.settlsoptions(true, false, true);
    // With the process not verifying, this peer's unknown issuer is refused because of the
    // connection's own setting.
    EXPECT_FALSE(c.open(""));
}

TEST_F(tlsfixture, server_for_s_client)
{
    ASSERT_EQ(sslcontext::libinit(false, "high", pem.c_str(), false), 0);
    ipaddress any;
    sslsockimpl l(0, 0);
    l.servaddr = any;
    ASSERT_TRUE(l.open("127.0.0.1"));
    // Listening starts before the client process, so its connection waits in the backlog until
    // accept is called.
    l.listen(4);
    int port = kptest::localport(l.fd);
    kptest::opensslpeer cli({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                             dir.file("ca.crt"), "-verify_return_error", "-verify_ip", "127.0.0.1"},
                            dir.file("s_client.out"));
    ipaddress peer;
    std::unique_ptr<sslsockimpl> a((sslsockimpl *)l.accept(peer));
    ASSERT_NE(a, nullptr);
    // accept just delivers the TCP connection; TLS starts with this separate call and needs the
    // client to answer, which the child process does.
    ASSERT_TRUE(a->doprotocolhandshake());
    // The prefix is "SSL", not "SSLVerify", since this process was set up without verification.
    EXPECT_EQ(a->protocolname().tostdstring().rfind("SSL Cipher=", 0), 0u);
    cli.send("ping\n");
    char buf[5];
    ASSERT_EQ(a->recvexact(buf, 5, 10, nullptr), 5);
    EXPECT_EQ(std::string(buf, 5), "ping\n");
    EXPECT_TRUE(cli.ready("Verify return code: 0 (ok)"));
    // Nothing more comes: the allowance of one poll runs out.
    EXPECT_THROW(a->recvexact(buf, 1, 1, nullptr), tcpsocktimeout);
}

TEST_F(tlsfixture, failed_handshake_is_reported)
{
    ASSERT_EQ(sslcontext::libinit(false, "high", pem.c_str(), false), 0);
    sslsockimpl l(0, 0);
    l.servaddr = ipaddress();
    ASSERT_TRUE(l.open("127.0.0.1"));
    l.listen(4);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kptest::localport(l.fd));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection from the backlog, so one thread can connect first and
    // accept afterwards.
    ASSERT_EQ(connect(c, (struct sockaddr *)&a, sizeof a), 0);
    // These 18 bytes are not a TLS record. Sending them before the handshake lets SSL_accept fail
    // on them at once instead of waiting for input.
    ASSERT_EQ(write(c, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    ipaddress peer;
    std::unique_ptr<sslsockimpl> s((sslsockimpl *)l.accept(peer));
    ASSERT_NE(s, nullptr);
    kptest::logcapture log;
    EXPECT_FALSE(s->doprotocolhandshake());
    EXPECT_TRUE(log.has("sslsockimpl::doprotocolhandshake SSL_accept ERROR!"));
    close(c);
}
