// Name resolution against the system resolver (checked with getent) and the
// ICMP echo: request layout, reply classification, and a real ping of
// 127.0.0.1 where raw sockets are permitted.
#include "quillet/io/netsys.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(netsys, address_texts)
{
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
    EXPECT_STREQ(netsys::ipv6text(mapped).c_str(), "10.1.2.3");
    uint8_t loop6[16] = {0};
    loop6[15] = 1;
    EXPECT_STREQ(netsys::ipv6text(loop6).c_str(), "::1");
    EXPECT_EQ(netsys::inet_aton("127.0.0.1"), htonl(0x7F000001));
    EXPECT_EQ(netsys::inet_aton("not an address"), 0u);
    EXPECT_STREQ(netsys::ipv4text(htonl(0xC0A80001)).c_str(), "192.168.0.1");
    ipaddress a;
    memcpy(a.address, loop6, 16);
    a.port = 80;
    EXPECT_STREQ(a.text(true).c_str(), "[::1]:80");
    EXPECT_STREQ(netsys::addresstext(a).c_str(), "::1");
}

TEST(netsys, resolve_matches_getent)
{
    int rc = 0;
    std::string out = kptest::shell("getent ahostsv4 localhost | head -1 | cut -d' ' -f1", &rc);
    ASSERT_EQ(rc, 0);
    netsys::hints h;
    h.ipv4();
    netsys::hostent he;
    ASSERT_TRUE(netsys::resolve("localhost", h, he));
    ASSERT_FALSE(he.addresses.empty());
    EXPECT_EQ(he.addresses[0].text(false).tostdstring(), out);

    // The host database gives the same IPv4 address.
    netsys::hostent db;
    ASSERT_TRUE(netsys::gethostbyname("localhost", db));
    EXPECT_EQ(db.addresses[0].text(false).tostdstring(), out);
    netsys4::hostent db4;
    ASSERT_TRUE(netsys4::gethostbyname("localhost", db4));
    EXPECT_EQ(netsys4::ipv4text(htonl(db4.addresses[0].address)).tostdstring(), out);
}

TEST(netsys, unresolvable_name_is_traced_and_leaves_record_empty)
{
    kptest::logcapture log;
    netsys::hints h;
    netsys::hostent he;
    EXPECT_FALSE(netsys::resolve("no-such-host.invalid", h, he));
    EXPECT_TRUE(he.addresses.empty());
    EXPECT_TRUE(he.name.empty());
    EXPECT_TRUE(log.has("netsys::getaddrinfo failed for no-such-host.invalid"));
}

TEST(netsys, own_names)
{
    char buf[1024];
    ASSERT_EQ(gethostname(buf, sizeof buf), 0);
    std::string lower(buf);
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    EXPECT_EQ(gethostname_ustring().tostdstring(), lower);
    // Family 5 asks for any family: it finds what an unrestricted look-up finds.
    netsys::hints any;
    netsys::hostent he;
    if (netsys::resolve(gethostname_ustring(), any, he) && !he.addresses.empty())
        EXPECT_EQ(gethostaddress_ustring(5).tostdstring(), he.addresses[0].text(false).tostdstring());
    else
        EXPECT_TRUE(gethostaddress_ustring(5).empty());
    netsys::protoent pe;
    ASSERT_TRUE(netsys::getprotobyname(pe));
    EXPECT_EQ(pe.number, 1);
}

TEST(pingsock, request_layout_and_checksum)
{
    uint8_t pkt[64];
    pingsock::buildrequest(pkt, 0x1234, 0x0102);
    EXPECT_EQ(pkt[0], 8);
    EXPECT_EQ(pkt[1], 0);
    uint16_t id, seq;
    memcpy(&id, pkt + 4, 2);
    memcpy(&seq, pkt + 6, 2);
    EXPECT_EQ(id, 0x1234);
    EXPECT_EQ(seq, 0x0102);
    for (int i = 8; i < 28; i++)
        EXPECT_EQ(pkt[i], 0) << i;
    for (int i = 28; i < 64; i++)
        EXPECT_EQ(pkt[i], 0x0F) << i;
    EXPECT_EQ(pingsock::checksum(pkt, 64), 0);
}

TEST(pingsock, sequence_is_consecutive_and_wraps)
{
    uint16_t a = pingsock::nextsequence();
    uint16_t b = pingsock::nextsequence();
    EXPECT_EQ((uint16_t)(a + 1), b);
    for (int i = 0; i < 65535; i++)
        pingsock::nextsequence();
    EXPECT_EQ(pingsock::nextsequence(), b); // 65536 steps later
}

// A datagram: 20-byte IP header, then an ICMP header of type with id/seq.
static std::vector<uint8_t> datagram(uint8_t type, uint16_t id, uint16_t seq, bool quote = false)
{
    // Time exceeded: ICMP header, then the quoted IP header and echo header.
    std::vector<uint8_t> d(quote ? 20 + 8 + 20 + 8 : 20 + 8, 0);
    d[0] = 0x45;
    d[20] = type;
    if (quote) {
        d[28] = 0x45;
        memcpy(&d[28 + 20 + 4], &id, 2);
        memcpy(&d[28 + 20 + 6], &seq, 2);
    } else {
        memcpy(&d[24], &id, 2);
        memcpy(&d[26], &seq, 2);
    }
    return d;
}

TEST(pingsock, classify_replies)
{
    kptest::logcapture log;
    struct Case {
        std::vector<uint8_t> d;
        int want;
    } cases[] = {
        {datagram(0, 7, 9), 1},
        {datagram(0, 8, 9), 0},         // another process's reply
        {datagram(11, 7, 9, true), -4}, // time exceeded for our request
        {datagram(11, 7, 10, true), 0},
        {datagram(3, 7, 9), -5},
        {datagram(8, 7, 9), 0}, // our own request seen on loopback
        {std::vector<uint8_t>{0x45, 0, 0, 0}, -3},
    };
    for (auto &c : cases)
        EXPECT_EQ(pingsock::classify(c.d.data(), c.d.size(), 7, 9), c.want);
    EXPECT_TRUE(log.has("pingsock::recv wrong reply id=8 seq=9 echoid=7 echoseq=9"));
    EXPECT_TRUE(log.has("pingsock::recv too small bytes=4"));
}

TEST(pingsock, broadcast_destination_is_refused)
{
    EXPECT_EQ(pingsock::ping("127.0.0.255", 1), -1);
}

TEST(pingsock, loopback_echo)
{
    int s = socket(AF_INET, SOCK_RAW, 1);
    if (s < 0) GTEST_SKIP() << "raw sockets not permitted here (no CAP_NET_RAW)";
    close(s);
    EXPECT_EQ(pingsock::ping("127.0.0.1", 2), 1);
}
