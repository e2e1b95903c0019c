// Address records: texts of the none, loopback and zero addresses, setting
// from host texts (loopbacks without resolving, numeric pieces first, the last
// resolvable piece wins), socket-address and buffer forms with refused
// lengths, ordering and hashing, gather lists, a datagram received from the
// test's own loopback peer, and reverse lookups.
#include "quillet/base/ipaddr.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

namespace
{

// Takes the two address records, ipaddress with 16 address bytes and ipv4address with a 32-bit
// number, through their text, socket-address and buffer forms, mostly as round trips that must
// give back an equal record. Forms of a wrong length must be refused. The gather list iolist is
// tested alone first and then as the target of a real datagram, sent between two sockets of this
// process over loopback.
TEST(IpAddress, Texts)
{
    EXPECT_STREQ(ip_none.text().c_str(), "(none)");
    ipaddress a = ip_v4loopback;
    a.port = 8080;
    EXPECT_STREQ(a.text().c_str(), "127.0.0.1:8080");
    ipaddress b = ip_v6loopback;
    b.port = 8080;
    EXPECT_STREQ(b.text().c_str(), "[::1]:8080");
    EXPECT_STREQ(b.text(false).c_str(), "::1");
    // A new ipaddress is all zeros and prints as [::], which differs from ip_none; a new
    // ipv4address, further down, prints as (none).
    ipaddress z;
    z.port = 5;
    EXPECT_STREQ(z.text().c_str(), "[::]:5");
    EXPECT_TRUE(ip_v4loopback.isv4());
    EXPECT_FALSE(ip_v6loopback.isv4());
    EXPECT_FALSE(ip_none.isset());
    ipv4address v;
    EXPECT_STREQ(v.text().c_str(), "(none)");
    v.set("127.0.0.1", 22);
    EXPECT_STREQ(v.text().c_str(), "127.0.0.1:22");
    EXPECT_STREQ(v.text(false).c_str(), "127.0.0.1");
}

TEST(IpAddress, SetFromHostTexts)
{
    ipaddress a;
    a.set("127.0.0.1", 1);
    EXPECT_TRUE(a == ip_v4loopback || (a.isv4() && a.port == 1));
    EXPECT_EQ(a.toipv4().address, 0x7f000001u);
    a.set("::1");
    EXPECT_EQ(memcmp(a.address, ip_v6loopback.address, 16), 0);
    // Brackets are stripped; the last resolvable piece decides.
    a.set("[::1],127.0.0.2");
    EXPECT_STREQ(a.numerictext().c_str(), "127.0.0.2");
    a.set("no.such.host.invalid");
    EXPECT_FALSE(a.isset());
    // A numeric second piece is taken without resolving the first.
    ipv4address v;
    v.set("no.such.host.invalid,10.1.2.3", 7);
    EXPECT_EQ(v.address, 0x0a010203u);
    EXPECT_EQ(v.port, 7);
    v.set("no.such.host.invalid", 7);
    EXPECT_EQ(v.address, 0u);
    struct {
        const char *text;
        bool valid;
    } cases[] = {{"0.0.0.0", false}, {"255.255.255.255", false}, {"127.0.0.1", true}};
    for (auto &c : cases) {
        ipv4address x;
        in_addr ia;
        inet_aton(c.text, &ia);
        // inet_aton delivers network order, the address field wants host order.
        x.address = ntohl(ia.s_addr);
        EXPECT_EQ(x.isvalid(), c.valid) << c.text;
    }
}

TEST(IpAddress, ScopesOrderAndHash)
{
    ipaddress a, b;
    // Both fe80 (link-local) and fec0 (site-local) count as local scope.
    inet_pton(AF_INET6, "fe80::1", a.address);
    EXPECT_TRUE(a.islocalscope());
    inet_pton(AF_INET6, "fec0::1", a.address);
    EXPECT_TRUE(a.islocalscope());
    inet_pton(AF_INET6, "2001:db8::1", a.address);
    EXPECT_FALSE(a.islocalscope());
    inet_pton(AF_INET6, "ff0e::1", b.address);
    EXPECT_TRUE(b.isglobalmulticast());
    // Address bytes decide the order first, 0x20 against 0xff; once the addresses are equal, the
    // port does.
    EXPECT_TRUE(a.less(b));
    a = b;
    a.port = 1;
    EXPECT_TRUE(b.less(a));
    // The hash by hand for the IPv4 loopback with port 3.
    ipaddress l = ip_v4loopback;
    l.port = 3;
    int32_t h = 3;
    // Each step rotates by five bits and mixes in a byte: from 3, a zero byte gives 96. The left
    // shift is done unsigned to avoid signed overflow, while the right shift stays signed and so
    // copies the sign bit, which an all-unsigned version would not.
    for (uint8_t c : l.address) h = (int32_t)((uint32_t)h << 5) ^ (h >> 27) ^ c;
    EXPECT_EQ(l.hash(), h);
}

TEST(IpAddress, SockaddrAndBufferForms)
{
    ipaddress a = ip_v4loopback;
    a.port = 4000;
    sockaddr_in s4;
    ASSERT_TRUE(a.tosockaddr4(s4));
    EXPECT_EQ(ntohs(s4.sin_port), 4000);
    ipaddress back((const sockaddr *)&s4, sizeof s4);
    EXPECT_TRUE(back == a);
    sockaddr_in6 s6;
    ip_v6loopback.tosockaddr6(s6);
    EXPECT_FALSE(ip_v6loopback.tosockaddr4(s4));
    ipaddress wrong;
    wrong.fromsockaddr((const sockaddr *)&s6, sizeof(sockaddr_in)); // length of the other family
    EXPECT_FALSE(wrong.isset());

    fileref f = a.tobuffer();
    // Sixteen address bytes and two for the port. The 16-byte form carries no port, so each reader
    // refuses the other's length, and only the address is compared after frombuffer16.
    EXPECT_EQ(f.size(), 18u);
    ipaddress r;
    EXPECT_TRUE(r.frombuffer(f));
    EXPECT_TRUE(r == a);
    EXPECT_FALSE(r.frombuffer(a.tobuffer16()));
    ipaddress r16;
    EXPECT_TRUE(r16.frombuffer16(a.tobuffer16()));
    EXPECT_EQ(memcmp(r16.address, a.address, 16), 0);
    EXPECT_FALSE(r16.frombuffer16(f));

    // The constructor is given network order here, unlike the address field compared earlier.
    ipv4address v(htonl(0x7f000001), 99);
    fileref fv = v.tobuffer();
    EXPECT_EQ(fv.size(), 6u);
    ipv4address w;
    EXPECT_TRUE(w.frombuffer(fv));
    EXPECT_TRUE(w == v);
    EXPECT_FALSE(w.frombuffer(f));
    EXPECT_FALSE(w.frombuffer(fileref()));
    ipaddress m;
    m.setv4(v);
    EXPECT_TRUE(m.toipv4() == v);
}

TEST(IoList, ConsumeAndText)
{
    char a[] = "abcd", b[] = "efgh", c[] = "ij";
    struct {
        uint32_t n;
        size_t pieces;
        const char *first;
    } cases[] = {{4, 2, "efgh"}, {2, 3, "cd"}, {6, 2, "gh"}, {10, 0, nullptr}};
    for (auto &k : cases) {
        iolist l;
        l.add(a, 4);
        l.add(b, 4);
        l.add(c, 2);
        // Consuming 6 drops the whole first piece and two bytes of the second, leaving "gh" and
        // "ij"; consuming all 10 leaves no pieces.
        l.consume(k.n);
        EXPECT_EQ(l.total(), 10 - k.n);
        ASSERT_EQ(l.items().size(), k.pieces) << k.n;
        if (k.first) {
            EXPECT_EQ(std::string((char *)l.items()[0].data, l.items()[0].length), k.first);
        }
    }
    iolist l;
    l.add(a, 4);
    l.add(c, 2);
    EXPECT_STREQ(l.text(true).c_str(), "totallen=6 size=2 elems=[4:abcd],[2:ij]");
    EXPECT_STREQ(l.text(false).c_str(), "totallen=6 size=2 elems=4,2");
}

TEST(IpAddress, ReceivesFromLoopbackPeer)
{
    int fam = sockaddr_family_default();
    int rx = socket(fam, SOCK_DGRAM, 0), tx = socket(fam, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ipaddress lo = fam == AF_INET6 ? ip_v6loopback : ip_v4loopback;
    sockaddr_storage ss;
    socklen_t len;
    lo.tosockaddr(ss, len);
    ASSERT_EQ(bind(rx, (sockaddr *)&ss, len), 0);
    // getsockname replaces ss with the address really bound, port included, so the datagram below
    // reaches rx.
    ASSERT_EQ(getsockname(rx, (sockaddr *)&ss, &len), 0);
    ASSERT_EQ(sendto(tx, "hello", 5, 0, (sockaddr *)&ss, len), 5);
    // The five bytes split as "he" and "llo". The zeroed b2 ends its part as a string; b1 has no
    // terminator and needs its length.
    char b1[2], b2[8] = {};
    iolist l;
    l.add(b1, 2);
    l.add(b2, 8);
    ipaddress from;
    EXPECT_EQ(from.recvfrom(rx, l), 5);
    EXPECT_EQ(std::string(b1, 2) + b2, "hello");
    EXPECT_TRUE(from.isset());
    // The sender was never bound, so the system picked its port when it sent.
    EXPECT_NE(from.port, 0);
    close(rx);
    close(tx);
}

TEST(IpAddress, HostNames)
{
    // A count of 0 does not mean an empty list, while 1 below cuts it to one name.
    stringlist names = hostnames(ip_v4loopback, 0);
    ASSERT_FALSE(names.empty());
    for (unsigned i = 0; i < names.size(); i++) {
        EXPECT_EQ(names[i], names[i].tolower());
        for (unsigned j = i + 1; j < names.size(); j++) EXPECT_FALSE(names[i].equalnocase(names[j]));
    }
    EXPECT_EQ(hostnames(ip_v4loopback, 1).size(), 1u);
}

} // namespace
