// The socket front classes and the version exchange over loopback: library
// set-up words, client and server words both ways (our own classes on both
// ends, and python peers sending crafted words), TLS accept with a failed
// handshake first, the port search and the raw argument checks.
#include "quillet/io/sock.h"
#include "quillet/io/sslcertificate.h"
#include "quillet/io/sslcontext.h"
#include "tests/quillet/io/pki.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace
{

// Stands in for the server's own filter in the accept calls. addressok is atomic because a helper
// thread clears it while accept is reading it on the test's thread; privok is plain because it is
// set before accept starts and not changed after that.
struct filter : bouncer {
    std::atomic<bool> addressok{true};
    bool privok = true;
    int timeouts = 0;
    bool allowaddress(const ipaddress &) override { return addressok; }
    bool allowprivilege(int) override { return privok; }
    void timedout(const ipaddress &) override { timeouts++; }
};

// Callers read the chosen port from l->address.port afterwards. A failed open is recorded but does
// not end the test here, because the ASSERT macros only work in functions that return void.
tcpsockp listener(int32_t type)
{
    tcpsockp l(tcpsock::create(type, 0, 0));
    EXPECT_TRUE(l->open("127.0.0.1"));
    l->listen(8);
    return l;
}

// A python server on a port of its own choosing: it prints "READY <port>",
// reads the 4-byte client word, prints it (hex), answers reply and waits for
// the client to close. Binding port 0 leaves no window in which another test
// can take the port.
std::string pyserver(uint32_t reply)
{
    // The flushes matter: python's output is a pipe here, so an unflushed READY line would sit in
    // its buffer while both sides wait for each other. The last recv(1) keeps the connection up
    // until the client closes it. Standard error is merged in so that a traceback reaches the
    // test's failure message.
    return "python3 -c \"import "
           "socket,struct\ns=socket.socket();s.bind(('127.0.0.1',0));s.listen(1);"
           "print('READY',s.getsockname()[1],flush=True)\nc,_=s.accept();w=c.recv(4);"
           "print('WORD %08x'%struct.unpack('<I',w)[0] if len(w)==4 else 'SHORT',flush=True);"
           "c.sendall(struct.pack('<I'," +
           std::to_string(reply) + "));c.recv(1)\" 2>&1";
}

// The next line the peer prints, or "" once it has ended.
std::string peerline(FILE *p)
{
    // fgets keeps the line feed, so callers compare against text that ends in one.
    char buf[256];
    if (!fgets(buf, sizeof buf, p)) return "";
    return buf;
}

} // namespace

TEST(sock, library_words)
{
    kptest::tempdir dir;
    ASSERT_TRUE(kptest::makeca(dir.path(), "ca"));
    ASSERT_TRUE(kptest::makeleaf(dir.path(), "srv", "server", "IP:127.0.0.1", "ca"));
    std::string pem = dir.file("pem");
    ASSERT_TRUE(kptest::makepemdir(dir.path(), "srv", "ca", pem));
    kptest::logcapture log;
    struct Case {
        const char *enc;
        int32_t type;
        bool verify;
    } cases[] = {
        {"tls-sa:RC4-MD5", tsocktype::tls, true}, {"tls", tsocktype::tls, true},
        {"SSLVERIFY", tsocktype::tls, true},      {"ssl", tsocktype::tls, false},
        {"tcp", tsocktype::tcp, false},           {"", tsocktype::tcp, false},
        {"proprietary", tsocktype::tcp, false},
    };
    // Each case sets the library up and takes it down again, so no context or verify flag carries
    // over into the next one.
    for (const Case &c : cases) {
        EXPECT_EQ(sock::libinit(c.enc, "high", pem.c_str(), false), 0) << c.enc;
        EXPECT_EQ(sock::libsocktype(), c.type) << c.enc;
        EXPECT_EQ(sock::libverify(), c.verify) << c.enc;
        EXPECT_EQ(sslcontext::gctx() != nullptr, c.type == tsocktype::tls) << c.enc;
        if (c.type == tsocktype::tls) {
            EXPECT_EQ(sslcontext::verifypeer(), c.verify) << c.enc;
        }
        sock::libexit();
    }
    // The capture covers the whole loop. This line belongs to the first case, whose old cipher
    // after the colon gives way to the "high" passed to libinit.
    EXPECT_TRUE(log.has("Warning: Discarding old-style cipher option (RC4-MD5), using 'high' instead"));
    EXPECT_TRUE(log.has("sock::libinit TLS peer verification is off"));
}

TEST(sock, client_word)
{
    // The buffer size travels in the top byte in units of 16384, rounded down: 100000 / 16384
    // gives 6. With bit 23 and privilege 3 the word is 0x06800003.
    EXPECT_EQ(tcpsock::clientword(3, 100000), (6u << 24) | 0x800000u | 3u);
    EXPECT_EQ(tcpsock::clientword(0, 0), 0x800000u);
}

TEST(sock, versioned_tcp_both_ends)
{
    tcpsockp l = listener(tsocktype::tcp);
    ipaddress to;
    to.set("127.0.0.1", l->address.port);
    tcpsockp c(tcpsock::createclient(tsocktype::tcp, to, 0, 100000));
    c->priv = 2;
    bool opened = false;
    // open() waits for the server's word and acceptp() for the client's, so the two must run at
    // the same time.
    std::thread t([&] { opened = c->open(); });
    ipaddress peer;
    filter f;
    tcpsockp a = l->acceptp(peer, &f, false);
    // Joined before the ASSERT below: a return with the thread still joinable would terminate the
    // process. It also makes opened readable without a race.
    t.join();
    ASSERT_NE(a.get(), nullptr);
    EXPECT_TRUE(opened);
    EXPECT_EQ(a->priv, 2);
    EXPECT_TRUE(a->compress);
    EXPECT_TRUE(a->accepted);
    // The size comes back from the client's word as whole units: 100000 was asked for, 6 * 16384 =
    // 98304 arrives.
    EXPECT_EQ(a->getimpl()->bufsize, 6u * 16384);
    EXPECT_TRUE(c->getmunge()); // the server scrambles: 0x3000000D
    EXPECT_TRUE(c->compress);
    EXPECT_EQ(peer.text(false), ustring("127.0.0.1"));
    // Raw bytes after the exchange.
    EXPECT_EQ(c->sendbytes("abcd", 4, 5), 4);
    char buf[4];
    EXPECT_EQ(a->recvbytes(buf, 4, 5), 4);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    kptest::logcapture log;
    EXPECT_EQ(c->sendbytes("x", 0, 5), -1);
    EXPECT_TRUE(log.has("tcpsock::sendbytes(): No data"));
    EXPECT_EQ(c->recvbytes(nullptr, 1, 5), -1);
    EXPECT_TRUE(log.has("tcpsock::recvbytes(): Nul data pointer"));
}

TEST(sock, client_reads_server_words)
{
    tcpsock::bouncepausems = 0;
    // The low byte of the reply is the server's version: 0x0D is the 13 this client speaks, 0x0C
    // gives the mismatch line. Bit 30 tells the accepted replies apart: set in 0x7000000D for no
    // scrambling, clear in 0x3000000D for scrambling. The munge value is only checked where ok is
    // true.
    struct Case {
        uint32_t reply;
        bool ok, munge;
        const char *line;
    } cases[] = {
        {0x7000000D, true, false, nullptr},
        {0x3000000D, true, true, nullptr},
        {0x7000000C, false, false, "Message version mismatch, srv=12, cli=13"},
        {0, false, true, "Connection bounced by server, pausing"},
    };
    for (const Case &c : cases) {
        kptest::logcapture diag;
        kptest::outputlines log;
        FILE *p = popen(pyserver(c.reply).c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string ready = peerline(p);
        int port = 0;
        if (sscanf(ready.c_str(), "READY %d", &port) != 1) {
            ADD_FAILURE() << "the python server did not start: " << ready << peerline(p);
            pclose(p);
            continue;
        }
        ipaddress to;
        to.set("127.0.0.1", (uint16_t)port);
        tcpsockp s(tcpsock::createclient(tsocktype::tcp, to, 0, 0));
        s->priv = 1;
        EXPECT_EQ(s->open(), c.ok) << std::hex << c.reply;
        if (c.ok) {
            EXPECT_EQ(s->getmunge(), c.munge);
        }
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.line;
        }
        // Must come before pclose: the python server sits in its last recv until the client
        // closes, and pclose waits for it to exit.
        s->close();
        std::string word = peerline(p);
        // Privilege 1 and buffer size 0 leave just bit 23 and the 1.
        EXPECT_EQ(word, "WORD 00800001\n");
        EXPECT_EQ(pclose(p), 0) << word;
    }
}

TEST(sock, server_refuses_privileges)
{
    struct Case {
        uint32_t word;
        bool privok;
        const char *want; // what the client reads back
    } cases[] = {
        {6 | 0x800000, true, "EOF"},       // no such privilege: no reply
        {2 | 0x800000, false, "00000000"}, // the filter says no: the word 0
        {5 | 0x800000, true, "3000000d"},  // accepted
    };
    for (const Case &c : cases) {
        tcpsockp l = listener(tsocktype::tcp);
        std::string cmd = "python3 -c \"import socket,struct\nc=socket.create_connection(('127.0.0.1'," +
                          std::to_string(l->address.port) + "));c.sendall(struct.pack('<I'," +
                          std::to_string(c.word) +
                          "));r=c.recv(4)\nprint('%08x'%struct.unpack('<I',r)[0] if "
                          "len(r)==4 else 'EOF')\"";
        std::string got;
        // Tells the stopper thread that the client under test has finished. Clearing addressok
        // earlier could turn that client away by its address, and the privilege check would never
        // be reached.
        std::promise<void> clientended;
        std::future<void> clientend = clientended.get_future();
        std::thread t([&] {
            got = kptest::shell(cmd);
            clientended.set_value();
        });
        filter f;
        f.privok = c.privok;
        ipaddress peer;
        tcpsock *a = nullptr;
        if (std::string(c.want) == "3000000d") {
            a = l->accept(peer, &f, false);
            EXPECT_NE(a, nullptr);
        } else {
            // The refused connection is dropped and the loop waits for the
            // next one: end it with a connection the filter turns away.
            std::thread stopper([&] {
                clientend.wait(); // the refused client has its answer
                // Cleared before connecting, so that the stopper's own connection is sure to meet
                // a filter that says no; that refusal is what makes accept return null.
                f.addressok = false;
                int s = socket(AF_INET, SOCK_STREAM, 0);
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons(l->address.port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                connect(s, (struct sockaddr *)&a, sizeof a);
                close(s);
            });
            a = l->accept(peer, &f, false);
            stopper.join();
            EXPECT_EQ(a, nullptr);
        }
        // got is written by the client thread, so it is read only after the join.
        t.join();
        EXPECT_EQ(got, c.want) << std::hex << c.word;
        if (a) {
            // accept hands back a bare pointer with no tcpsockp around it, so one reference is
            // taken and given back by hand.
            a->addref();
            a->delref();
        }
    }
}

TEST(sock, tls_accept_drops_failed_handshake)
{
    kptest::tempdir dir;
    sslcertificate::setlockdir(dir.file("locks").c_str());
    ASSERT_TRUE(kptest::makeca(dir.path(), "ca"));
    ASSERT_TRUE(kptest::makeleaf(dir.path(), "srv", "server", "IP:127.0.0.1", "ca"));
    std::string pem = dir.file("pem");
    ASSERT_TRUE(kptest::makepemdir(dir.path(), "srv", "ca", pem));
    ASSERT_EQ(sock::libinit("tls", "high", pem.c_str(), false), 0);
    {
        tcpsockp l = listener(tsocktype::tls);
        // First a peer that speaks no TLS, then a verifying engine client.
        int bad = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(l->address.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes this connection from the listen backlog, before any accept runs. It
        // is therefore ahead of the TLS client in the queue, and accept has to get past it first.
        ASSERT_EQ(connect(bad, (struct sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(write(bad, "not tls at all\r\n\r\n", 18), 18);
        ipaddress to;
        to.set("127.0.0.1", l->address.port);
        tcpsockp c = tcpsock::createtlsclient(tsocktype::tls, to, 0, 0, "", "", 10);
        c->loadcert = 1;
        c->verifypeer = 1;
        bool opened = false;
        std::thread t([&] { opened = c->open(); });
        // Starting the capture after the client thread is early enough, since the failed handshake
        // is logged from within acceptp below.
        kptest::logcapture log;
        ipaddress peer;
        // One call covers both peers: it drops the first and returns the second.
        tcpsockp s = l->acceptp(peer, nullptr, false);
        t.join();
        close(bad);
        ASSERT_NE(s.get(), nullptr);
        EXPECT_TRUE(opened);
        EXPECT_TRUE(s->isssl());
        EXPECT_TRUE(c->isssl());
        EXPECT_TRUE(log.has("SSL_accept ERROR!"));
        EXPECT_EQ(c->sendbytes("tls!", 4, 5), 4);
        char buf[4];
        EXPECT_EQ(s->recvbytes(buf, 4, 5), 4);
        EXPECT_EQ(memcmp(buf, "tls!", 4), 0);
        // Only the start of the text is matched, as the cipher that follows depends on what the
        // two ends negotiate.
        EXPECT_NE(c->statustext().tostdstring().find("Priv=0, SSLVerify Cipher="), std::string::npos);
    }
    // The block above has already released the listener and both ends, so no TLS socket outlives
    // the library's context.
    sock::libexit();
}

TEST(sock, free_port_search)
{
    // An empty range gives -1.
    EXPECT_EQ(tcpsock::getserverportfromrange("127.0.0.1", 1000, 0), -1);
    tcpsockp l = listener(tsocktype::tcp);
    int used = l->address.port;
    int found = tcpsock::getserverportfromrange("127.0.0.1", used, 2);
    // The range holds used and used + 1. Another program may hold the second, so -1 is as good an
    // answer here as used + 1; only the port the listener still holds is wrong.
    EXPECT_NE(found, used);
    kptest::logcapture log;
    EXPECT_EQ(tcpsock::getserverportfromrange("no-such-host.invalid", 5000, 2), -1);
    // The address is resolved anew for each port tried, hence two messages for a range of 2. Names
    // under .invalid are reserved and never resolve.
    EXPECT_EQ(log.count("can't resolve address 'no-such-host.invalid'"), 2);
}
