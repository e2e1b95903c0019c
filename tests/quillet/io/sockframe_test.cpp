// Message framing over loopback sockets: the frame on the wire, the three
// integrity modes, a table of crafted frames from a raw peer, and the
// refusal of ticket logins on connections without TLS.
#include "quillet/io/munge.h"
#include "quillet/io/sock.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

namespace
{

// An unversioned client and the raw accepted end of its connection.
struct rawpair {
    tcpsockp l, c, a;
    rawpair()
    {
        l = tcpsockp(tcpsock::createraw(tsocktype::tcp, 0, 0));
        EXPECT_TRUE(l->open("127.0.0.1"));
        l->listen(4);
        ipaddress to;
        to.set("127.0.0.1", l->address.port);
        c = tcpsockp(tcpsock::createdarirarid(tsocktype::tcp, to, 0));
        EXPECT_TRUE(c->open());
        ipaddress peer;
        a = l->acceptp(peer, nullptr, true);
        EXPECT_NE(a.get(), nullptr);
    }
    // Writes raw bytes from the client side.
    void raw(const std::vector<unsigned char> &b)
    {
        EXPECT_EQ(c->sendbytes(b.data(), (int)b.size(), 5), (int)b.size());
    }
};

message withdata(const char *text, uint32_t extraflags = 0)
{
    message m = message::newbody(7);
    m.setserial(0x1234);
    m.setseq(42);
    m.setallflags(m.flags() | extraflags);
    fileref d;
    d.create_filemem_copy(text, (uint32_t)strlen(text));
    m.setdata(d);
    return m;
}

std::string datatext(const message &m)
{
    fileref d = m.data();
    return d.size() ? std::string((const char *)d.data(), d.size()) : std::string();
}

// A frame body: 16-byte prefix and 40-byte header with flags and number,
// then payload; checksum 0 (no integrity mode on the receiver).
std::vector<unsigned char> frame(uint32_t flags, const std::vector<unsigned char> &payload, int lenfix = 0)
{
    std::vector<unsigned char> f(56, 0);
    memcpy(&f[20], &flags, 4);
    f[24] = 7;
    f.insert(f.end(), payload.begin(), payload.end());
    uint32_t len = (uint32_t)f.size() + lenfix;
    std::vector<unsigned char> w{(unsigned char)len, (unsigned char)(len >> 8), (unsigned char)(len >> 16),
                                 (unsigned char)(len >> 24)};
    w.reserve(w.size() + f.size());
    w.insert(w.end(), f.begin(), f.end());
    return w;
}

} // namespace

TEST(sockframe, frame_on_the_wire)
{
    rawpair p;
    p.c->setmunge(false);
    message m = withdata("hello");
    ASSERT_TRUE(p.c->send(m, 5));
    unsigned char wire[68];
    ASSERT_EQ(p.a->recvbytes(wire, 68, 5), 68);
    uint32_t len, flags;
    memcpy(&len, wire, 4);
    memcpy(&flags, wire + 4 + 20, 4);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ((flags >> 18) & 3, 3u);
    EXPECT_EQ(memcmp(wire + 4 + 56, "hello\0\0\0", 8), 0);
    // The long header without data: 94 bytes.
    message x = message::newbody(7);
    x.setallflags(x.flags() | message::FLAG_X);
    ASSERT_TRUE(p.c->send(x, 5));
    unsigned char w2[98];
    ASSERT_EQ(p.a->recvbytes(w2, 98, 5), 98);
    memcpy(&len, w2, 4);
    EXPECT_EQ(len, 94u);
}

TEST(sockframe, round_trip_in_every_mode)
{
    struct Case {
        bool munge, crc;
    } cases[] = {{true, false}, {false, true}, {false, false}};
    for (const Case &c : cases) {
        rawpair p;
        p.c->setmunge(c.munge);
        p.c->setcrc(c.crc);
        p.a->setmunge(false); // the first frame decides
        p.a->setcrc(c.crc);
        message m = withdata("some data bytes!");
        ASSERT_TRUE(p.c->send(m, 5));
        message r = p.a->recv(5);
        EXPECT_FALSE(r.flags() & message::FLAG_E) << c.munge << c.crc;
        EXPECT_EQ(datatext(r), "some data bytes!");
        EXPECT_EQ(r.serial(), 0x1234u);
        EXPECT_EQ(p.a->getmunge(), c.munge);
    }
}

TEST(sockframe, crafted_frames)
{
    kptest::logcapture log;
    struct Case {
        std::vector<unsigned char> bytes;
        uint8_t kind;
        bool badseq;
        const char *trace;
    } cases[] = {
        {{15, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         4,
         false,
         "header too short nbytes=15"},
        {frame(0, std::vector<unsigned char>(30, 1), 0), 4, false, nullptr}, // fits: see below
        {frame(3u << 18, {'a', 'b'}), 2, true, "Short packet 2 <= 3"},
        {frame(message::FLAG_X, std::vector<unsigned char>(20, 0)), 4, false, "extra too short"},
        {frame(0, {}, 0), 0, false, nullptr},
    };
    // A 30-byte body after a short prefix is a short body (16 + 30 < 56).
    cases[1].bytes = {46, 0, 0, 0};
    cases[1].bytes.resize(4 + 46, 0);
    cases[1].trace = "body too short nbytes=46";
    for (const Case &c : cases) {
        rawpair p;
        p.a->setmunge(false);
        p.a->mungedetected = 1;
        p.raw(c.bytes);
        message r = p.a->recv(5);
        if (c.kind == 0) {
            EXPECT_FALSE(r.flags() & message::FLAG_E);
            continue;
        }
        EXPECT_TRUE(r.flags() & message::FLAG_E);
        EXPECT_TRUE(r.flags() & message::FLAG_R);
        EXPECT_EQ(r.error(), 89);
        EXPECT_EQ(r.kind(), c.kind) << c.trace;
        uint32_t errnum = r.ensure_body()->hdr.args[5];
        EXPECT_EQ(errnum, 0u);
        if (c.badseq) {
            EXPECT_EQ(r.seq(), 3.456);
        }
        if (c.trace) {
            EXPECT_TRUE(log.has(c.trace)) << c.trace;
        }
    }
}

TEST(sockframe, bad_length_closes)
{
    rawpair p;
    p.raw({0xFF, 0xFF, 0xFF, 0x7F});
    message r = p.a->recv(5);
    EXPECT_EQ(r.kind(), 5);
    EXPECT_TRUE(p.a->isclosed());
    EXPECT_EQ(p.a->recv(5).kind(), 5);
}

TEST(sockframe, crc_covers_header_only_with_c)
{
    for (bool cflag : {true, false}) {
        rawpair p;
        p.a->setmunge(false);
        p.a->mungedetected = 1;
        p.a->setcrc(true);
        // A frame with a correct CRC, then one data byte changed.
        std::vector<unsigned char> f = frame(cflag ? (uint32_t)message::FLAG_C : 0u, {'d', 'a', 't', 'a'});
        uint32_t len = 4 + 52 + (cflag ? 0 : 4);
        uint32_t c = (uint32_t)crc32(0L, &f[4 + 16], cflag ? 40 : 44);
        (void)len;
        memcpy(&f[4], &c, 4);
        f[4 + 56] = 'D';
        p.raw(f);
        message r = p.a->recv(5);
        EXPECT_EQ((r.flags() & message::FLAG_E) != 0, !cflag) << cflag;
        // A header byte changed is always found.
        f[4 + 30] ^= 1;
        p.raw(f);
        EXPECT_EQ(p.a->recv(5).kind(), 2);
    }
}

TEST(sockframe, scrambling_peer_switches_receiver)
{
    rawpair p;
    p.c->setmunge(true);
    p.a->setmunge(false);
    message m = withdata("abcdefgh");
    ASSERT_TRUE(p.c->send(m, 5));
    message r = p.a->recv(5);
    EXPECT_TRUE(p.a->getmunge());
    EXPECT_EQ(datatext(r), "abcdefgh");
}

TEST(sockframe, ticket_login_needs_tls)
{
    rawpair p;
    kptest::logcapture log;
    for (uint16_t n : {208, 452}) {
        message m = message::newbody(n);
        EXPECT_FALSE(p.c->send(m, 5));
    }
    EXPECT_EQ(log.count("sock::send refusing to send"), 2);
}

TEST(sockframe, raw_frames)
{
    rawpair p;
    fileref content;
    content.create_filemem_copy("raw body", 8);
    ASSERT_TRUE(p.c->send_raw(content, 5));
    fileref got = p.a->recvraw(5);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(memcmp(got.data(), "raw body", 8), 0);
}

TEST(sockframe, udp_skips_port_unreachable)
{
    udpsock a(0, 0, 0), b(0, 0, 0);
    ASSERT_TRUE(a.open("127.0.0.1"));
    ASSERT_TRUE(b.open("127.0.0.1"));
    a.setmunge(false);
    // A datagram to a port nobody listens on leaves an ICMP report on a.
    udpsock gone(0, 0, 0);
    ASSERT_TRUE(gone.open("127.0.0.1"));
    int goneport = gone.getport();
    gone.close();
    message lost = withdata("lost");
    msgpeeraddress pa = {};
    ipaddress t;
    t.set("127.0.0.1", (uint16_t)goneport);
    memcpy(pa.address, t.address, 16);
    pa.port = t.port;
    lost.setpeer(pa);
    ASSERT_TRUE(a.send(lost, 5));
    // Then a real datagram from b to a.
    message m = withdata("arrives");
    t.set("127.0.0.1", (uint16_t)a.getport());
    memcpy(pa.address, t.address, 16);
    pa.port = t.port;
    m.setpeer(pa);
    b.setmunge(false);
    ASSERT_TRUE(b.send(m, 5));
    message r = a.recv(5);
    EXPECT_FALSE(r.flags() & message::FLAG_E);
    EXPECT_EQ(datatext(r), "arrives");
}

TEST(sockframe, compressed_data_round_trip)
{
    rawpair p;
    p.c->compress = 1;
    p.c->compressthreshold = 100;
    std::string text;
    for (int i = 0; i < 200; i++)
        text += "line " + std::to_string(i % 7) + "\n";
    message m = withdata(text.c_str());
    ASSERT_TRUE(p.c->send(m, 5));
    // The sender's message now carries the packed data and says so.
    EXPECT_TRUE(m.flags() & message::FLAG_P);
    EXPECT_LT(m.data().size(), text.size());
    message r = p.a->recv(5);
    ASSERT_FALSE(r.flags() & message::FLAG_E);
    EXPECT_FALSE(r.flags() & message::FLAG_P);
    EXPECT_EQ(datatext(r), text);

    // Data that does not shrink goes out plain; data under the threshold too.
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 400; i++) {
        x = x * 1103515245 + 12345;
        noise += (char)(x >> 16);
    }
    for (const std::string &d : {noise, std::string(50, 'a')}) {
        message n = message::newbody(7);
        fileref f;
        f.create_filemem_copy(d.data(), (uint32_t)d.size());
        n.setdata(f);
        ASSERT_TRUE(p.c->send(n, 5));
        EXPECT_FALSE(n.flags() & message::FLAG_P);
        message q = p.a->recv(5);
        ASSERT_FALSE(q.flags() & message::FLAG_E);
        EXPECT_EQ(datatext(q), d);
    }
}

TEST(sockframe, damaged_compressed_frames_are_refused)
{
    kptest::logcapture log;
    fileref good;
    std::string text(3000, 'z');
    good.create_filemem_copy(text.data(), (uint32_t)text.size());
    bool shrunk = false;
    ASSERT_TRUE(good.compress(50, 9, 2, 0, shrunk, fileref()));
    ASSERT_TRUE(shrunk);
    std::vector<unsigned char> packed(good.data(), good.data() + good.size());
    std::vector<unsigned char> cut(packed.begin(), packed.begin() + packed.size() / 2);
    std::vector<unsigned char> flipped = packed;
    flipped[flipped.size() / 2] ^= 0x5a;
    std::vector<unsigned char> bigger = packed; // claims more plain bytes than the stream holds
    bigger[0] = (unsigned char)(bigger[0] + 1);
    for (std::vector<unsigned char> *bad : {&cut, &flipped, &bigger}) {
        while (bad->size() % 4)
            bad->push_back(0xee); // no pad bits: every byte is data
        rawpair p;
        p.a->setmunge(false);
        p.a->mungedetected = 1;
        p.raw(frame(message::FLAG_P, *bad));
        message r = p.a->recv(5);
        EXPECT_TRUE(r.flags() & message::FLAG_E);
        EXPECT_EQ(r.error(), 89);
        EXPECT_EQ(r.kind(), 2);
        EXPECT_EQ(r.seq(), 3.456);
    }
    EXPECT_TRUE(log.has("RECV_UNPACK_ERROR"));
    // The intact packed data from a raw peer unpacks; P without data is only cleared.
    rawpair p;
    p.a->setmunge(false);
    p.a->mungedetected = 1;
    uint32_t pad = (4 - packed.size() % 4) % 4;
    packed.resize(packed.size() + pad, 0);
    p.raw(frame(message::FLAG_P | (pad << 18), packed));
    message r = p.a->recv(5);
    ASSERT_FALSE(r.flags() & message::FLAG_E);
    EXPECT_EQ(datatext(r), text);
    p.raw(frame(message::FLAG_P, {}));
    message e = p.a->recv(5);
    EXPECT_FALSE(e.flags() & (message::FLAG_E | message::FLAG_P));
    EXPECT_EQ(e.data().size(), 0u);
}
