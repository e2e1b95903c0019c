// TCP and UDP implementations over loopback: the framing on the wire, exact
// reads through the read-ahead buffer, bad length words, peer close, reset,
// time-outs and the error-insertion facility.
#include "quillet/base/xslots.h"
#include "quillet/io/tcpsockimpl.h"
#include "quillet/protocol/message.h"
#include "tests/quillet/io/pki.h"
#include "tests/quillet/logcapture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <memory>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A listening implementation on 127.0.0.1 and one connected pair through it.
struct pair {
    // Owns the listener and both ends of one connection, so a test can write at one end and read
    // at the other in a single thread. Some tests use the descriptors directly, to put chosen
    // bytes on the wire or to see what the kernel reports.
    std::unique_ptr<tcpsockimpl> server, client, accepted;
    // The order is fixed: the listener must be open before its port can be asked for, and
    // listening before the client connects. The connection then waits in the backlog until accept
    // takes it.
    pair()
    {
        ipaddress any;
        server.reset(new tcpsockimpl(any, 0, 0));
        EXPECT_TRUE(server->open("127.0.0.1"));
        server->listen(8);
        ipaddress to;
        to.set("127.0.0.1", kptest::localport(server->fd));
        client.reset(new tcpsockimpl(to, 0));
        EXPECT_TRUE(client->open(""));
        ipaddress peer;
        // accept returns a base pointer to a new object, which accepted takes over.
        accepted.reset((tcpsockimpl *)server->accept(peer));
        EXPECT_NE(accepted.get(), nullptr);
        EXPECT_EQ(peer.text(false), ustring("127.0.0.1"));
    }
};

} // namespace

TEST(tcpsockimpl, frame_on_the_wire)
{
    pair p;
    unsigned char buf[4 + 56];
    for (int i = 0; i < 56; i++)
        buf[4 + i] = (unsigned char)i;
    // The result counts the payload alone, although 60 bytes go out.
    EXPECT_EQ(p.client->send(buf + 4, 56, 0), 56);
    unsigned char wire[60];
    ASSERT_EQ(p.accepted->recvexact(wire, 60, 5, nullptr), 60);
    // The length word comes first, low byte first, and does not count itself: 56 is sent as 56, 0,
    // 0, 0.
    EXPECT_EQ(wire[0], 56);
    EXPECT_EQ(wire[1] | wire[2] | wire[3], 0);
    EXPECT_EQ(memcmp(wire + 4, buf + 4, 56), 0);
}

TEST(tcpsockimpl, frames_come_from_one_read_ahead)
{
    pair p;
    // Two 100-byte frames written in one piece.
    unsigned char wire[208];
    for (int f = 0; f < 2; f++) {
        // A frame takes 4 + 100 = 104 bytes, so the second begins at offset 104 and the two fill
        // all 208.
        unsigned char *w = wire + f * 104;
        w[0] = 100;
        w[1] = w[2] = w[3] = 0;
        memset(w + 4, 'a' + f, 100);
    }
    ASSERT_EQ(send(p.client->fd, wire, sizeof wire, 0), (ssize_t)sizeof wire);
    // Wait until both frames are there, so one receive takes both.
    int avail = 0;
    // testsocket reports readiness as soon as some bytes are there, so the loop asks the kernel
    // how many have arrived.
    while (avail < 208) {
        ASSERT_EQ(p.accepted->testsocket(5, true), 1);
        ioctl(p.accepted->fd, FIONREAD, &avail);
    }
    fileref a, b;
    ipaddress from;
    ASSERT_EQ(p.accepted->recvfrom(a, 5, from), 100);
    // The first receive took all 208 bytes; 208 less the 104 of the first frame leaves 104 in the
    // buffer.
    EXPECT_EQ(p.accepted->recvpending, 104u); // the second frame is already here
    ASSERT_EQ(p.accepted->recvfrom(b, 5, from), 100);
    EXPECT_EQ(a.data()[0], 'a');
    EXPECT_EQ(b.data()[99], 'b');
}

TEST(tcpsockimpl, bad_length_words_close)
{
    kptest::logcapture log;
    // One word has all bits set and the other is above the largest message size. A bad length
    // closes the connection, so each word gets a new pair.
    for (uint32_t word : {0xFFFFFFFFu, message::maxmessagedatasize() + 95}) {
        pair p;
        unsigned char w[4] = {(unsigned char)word, (unsigned char)(word >> 8), (unsigned char)(word >> 16),
                              (unsigned char)(word >> 24)};
        ASSERT_EQ(send(p.client->fd, w, 4, 0), 4);
        fileref out;
        ipaddress from;
        // A bad length gives -1, unlike the 0 returned for a peer that has closed.
        EXPECT_EQ(p.accepted->recvfrom(out, 5, from), -1) << word;
        EXPECT_TRUE(p.accepted->isclosed());
    }
    EXPECT_EQ(log.count("tcpsockimpl::recvfrom bad length"), 2);
}

TEST(tcpsockimpl, peer_close_during_exact_read)
{
    pair p;
    ASSERT_EQ(send(p.client->fd, "abc", 3, 0), 3);
    // An orderly close still delivers "abc" and then the end of the stream, so the reader gets 3
    // of the 10 bytes it wants.
    p.client->close();
    unsigned char buf[10];
    // The result is 0, not 3: a read that cannot be completed does not report its partial bytes.
    EXPECT_EQ(p.accepted->recvexact(buf, 10, 5, nullptr), 0);
    EXPECT_TRUE(p.accepted->isclosed());
    fileref out;
    ipaddress from;
    EXPECT_EQ(p.accepted->recvfrom(out, 5, from), 0); // stays closed
}

TEST(tcpsockimpl, reset_is_seen_by_peer)
{
    pair p;
    p.client->reset();
    char c;
    // A plain recv shows the kernel's own answer: a reset gives an error, where an ordinary close
    // would give 0.
    ssize_t n = recv(p.accepted->fd, &c, 1, 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(tcpsockimpl, receive_wait_times_out)
{
    pair p;
    unsigned char buf[4];
    EXPECT_THROW(p.accepted->recvexact(buf, 4, 1, nullptr), tcpsocktimeout);
    try {
        // Caught through its base class. The 22 characters compared include the newline, and text
        // after them is not checked.
        throw tcpsocktimeout();
    } catch (named_exception &e) {
        EXPECT_EQ(strncmp(e.text().c_str(), "tcp timeout exception\n", 22), 0);
    }
}

TEST(tcpsockimpl, inserted_errors_start_after_countdown)
{
    // The slots are read while the pair is being built, so they are set before it, and slot 7 is
    // cleared straight after to spare other sockets.
    xslots[7] = 1;
    xslots[8] = 0;
    pair p;
    xslots[7] = 0;
    EXPECT_EQ(p.client->errorcountdown, 100);
    int ok = 0;
    // With a countdown of 100, 98 sends pass; the two after them fail, so the error persists once
    // it has begun.
    for (int i = 0; i < 98; i++)
        ok += p.client->sendall("x", 1, 0) == 1;
    EXPECT_EQ(ok, 98);
    EXPECT_EQ(p.client->sendall("x", 1, 0), -1);
    EXPECT_EQ(p.client->sendall("x", 1, 0), -1);
}

TEST(tcpsockimpl, sendmsg_pieces)
{
    pair p;
    char a[3] = {'a', 'b', 'c'}, b[2] = {'d', 'e'};
    std::vector<struct iovec> pieces{{a, 3}, {b, 2}};
    // The result is the sum of the pieces, 3 + 2. The receiver sees one run of five bytes, with no
    // length word in front.
    EXPECT_EQ(p.client->sendmsg(pieces, 5), 5);
    char got[5];
    ASSERT_EQ(p.accepted->recvexact(got, 5, 5, nullptr), 5);
    EXPECT_EQ(memcmp(got, "abcde", 5), 0);
}

TEST(udpsockimpl, datagrams_and_timeout)
{
    udpsockimpl a(0, 0, 0), b(0, 0, 0);
    ASSERT_TRUE(a.open("127.0.0.1"));
    ASSERT_TRUE(b.open("127.0.0.1"));
    ipaddress to;
    to.set("127.0.0.1", kptest::localport(b.fd));
    EXPECT_EQ(a.sendto("hello", 5, to), 5);
    fileref out;
    ipaddress from;
    // The result is the datagram's own size; unlike the TCP frames, it has no length word.
    ASSERT_EQ(b.recvfrom(out, 5, from), 5);
    EXPECT_EQ(memcmp(out.data(), "hello", 5), 0);
    // The sender's address is filled in by the receive, and its port is the one the kernel gave to
    // a.
    EXPECT_EQ(from.port, kptest::localport(a.fd));
    EXPECT_EQ(b.recvfrom(out, 1, from), 0); // nothing more: 0, no throw
    EXPECT_EQ(b.protocolname(), ustring("UDP"));
}
