// File-record streams: what the sinks are handed (direct writes with the
// chunk, copies below the threshold), positions across chunk exchanges, a
// flushed chunk given up and asked for afresh, and the descriptor streams
// over pipes and socketpairs: round trips, end of file, reads interrupted by
// a signal, large direct writes and the digest.
#include "rpc/lib/comssl.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// A sink that records every call and hands out chunks of a fixed capacity.
struct recorder {
    std::vector<char> chunk = std::vector<char>(16384);
    unsigned int cap = 16384;
    std::string wire;                                 // every byte written, in order
    std::vector<std::pair<unsigned, unsigned>> calls; // (chunk count, data length)
    std::vector<std::string> in;                      // input chunks, handed out in order
    size_t next_in = 0;
    int null_chunks = 0; // calls handed no chunk (a first write)
};

recorder *rec_of(XDR *x)
{
    return static_cast<recorder *>(x->x_public);
}

char *sink(XDR *x, char *chunk, unsigned int *countp, const char *data, unsigned int datalen)
{
    recorder *r = rec_of(x);
    unsigned int count = chunk == nullptr ? 0 : *countp;
    if (chunk == nullptr) r->null_chunks++;
    r->calls.push_back({count, data == nullptr ? 0 : datalen});
    r->wire.append(chunk == nullptr ? "" : chunk, count);
    if (data != nullptr) r->wire.append(data, datalen);
    *countp = r->cap;
    return r->chunk.data();
}

char *refill(XDR *x, char *, unsigned int *lenp)
{
    recorder *r = rec_of(x);
    if (r->next_in == r->in.size()) return nullptr;
    std::string &c = r->in[r->next_in++];
    *lenp = (unsigned int)c.size();
    return c.data();
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + 1);
    return s;
}

TEST(XdrFr, LargeWritesBypassTheChunkWithEachSinkForm)
{
    struct row {
        unsigned int len;
        bool second_form;
        std::vector<std::pair<unsigned, unsigned>> calls_after_flush;
    } rows[] = {
        // One call with the empty chunk and all 9000 bytes, then the flush of nothing.
        {9000, true, {{0, 9000}, {0, 0}}},
        // First form: the chunk, then the data handed over as a chunk of its own.
        {9000, false, {{0, 0}, {9000, 0}, {0, 0}}},
        // 8000 bytes are copied: the first write only fetches a chunk.
        {8000, true, {{0, 0}, {8000, 0}}},
        // 9002 bytes: 9000 go direct, the last 2 through the chunk.
        {9002, true, {{0, 9000}, {2, 0}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.len);
        recorder rc;
        XDR x;
        ASSERT_EQ(r.second_form ? xdrfrw2_create(&x, refill, sink) : xdrfr_create(&x, refill, sink, 1), 1);
        x.x_public = &rc;
        std::string data = pattern(r.len);
        uint64_t counted = 0;
        ASSERT_EQ(xdr_control(&x, XDR_CTL_BYTECOUNTER, &counted), 1);
        ASSERT_EQ(xdr_putbytes(&x, data.data(), r.len), 1);
        ASSERT_EQ(xdr_control(&x, XDR_CTL_FLUSH, nullptr), 1);
        EXPECT_EQ(rc.calls, r.calls_after_flush);
        EXPECT_TRUE(rc.wire == data);
        EXPECT_EQ(counted, r.len);
        xdr_destroy(&x);
    }
}

TEST(XdrFr, ValuesCrossChunksBothWaysAndDestroyDoesNotFlush)
{
    recorder rc;
    rc.cap = 12; // forces words and strings across chunk ends
    XDR x;
    ASSERT_EQ(xdrfr_create(&x, refill, sink, 0), 1);
    x.x_public = &rc;
    int32_t a = -5;
    int64_t b = 0x0102030405060708LL;
    char *text = const_cast<char *>("seventeen letters");
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &a), 1);
    ASSERT_EQ(__krzm_xdr_int64_t(&x, &b), 1);
    ASSERT_EQ(__krzm_xdr_string(&x, &text, 100), 1);
    ASSERT_EQ(xdr_control(&x, XDR_CTL_FLUSH, nullptr), 1);
    std::string wire = rc.wire;
    EXPECT_EQ(wire.size(), 4u + 8u + 4u + 20u);
    // Bytes written after the last flush stay unsent: the owner flushes plain chunk streams.
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &a), 1);
    xdr_destroy(&x);
    EXPECT_EQ(rc.wire, wire);

    // Read back from chunks of 5, 1 and the rest.
    recorder in;
    in.in = {wire.substr(0, 5), wire.substr(5, 1), wire.substr(6)};
    ASSERT_EQ(xdrfr_create(&x, refill, sink, 0), 1);
    x.x_public = &in;
    x.x_op = XDR_DECODE;
    int32_t a2 = 0;
    int64_t b2 = 0;
    char *t2 = nullptr;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &a2), 1);
    ASSERT_EQ(__krzm_xdr_int64_t(&x, &b2), 1);
    ASSERT_EQ(__krzm_xdr_string(&x, &t2, 100), 1);
    EXPECT_EQ(a2, a);
    EXPECT_EQ(b2, b);
    EXPECT_STREQ(t2, text);
    free(t2);
    // Input ends: a further read fails and the stream cannot tell how much is left.
    EXPECT_EQ(__krzm_xdr_int32_t(&x, &a2), 0);
    EXPECT_EQ(xdr_remaining(&x), 0u);
    unsigned int left = 0;
    EXPECT_EQ(xdr_control(&x, XDR_CTL_BYTESLEFT, &left), 0);
    xdr_destroy(&x);
}

// A flushed stream gives its chunk up and asks the sink afresh; one with unwritten bytes keeps them.
TEST(XdrFr, DroppedChunkIsAskedForAgainAndWaitingBytesAreKept)
{
    recorder rc;
    XDR x;
    ASSERT_EQ(xdrfr_create(&x, nullptr, sink, 0), 1);
    x.x_public = &rc;
    std::string a = pattern(100), b = pattern(40);
    ASSERT_EQ(xdr_putbytes(&x, a.data(), (unsigned int)a.size()), 1);
    EXPECT_EQ(xdrfr_drop_out(&x), 0); // bytes are waiting
    ASSERT_EQ(xdr_control(&x, XDR_CTL_FLUSH, nullptr), 1);
    EXPECT_TRUE(rc.wire == a);
    EXPECT_EQ(rc.null_chunks, 1);
    EXPECT_EQ(xdrfr_drop_out(&x), 1);
    EXPECT_EQ(xdr_getpos(&x), 0u);
    ASSERT_EQ(xdr_putbytes(&x, b.data(), (unsigned int)b.size()), 1);
    EXPECT_EQ(rc.null_chunks, 2); // the write after the drop began as a first write
    ASSERT_EQ(xdr_control(&x, XDR_CTL_FLUSH, nullptr), 1);
    EXPECT_TRUE(rc.wire == a + b);
    xdr_destroy(&x);

    // Neither a decoding stream nor a descriptor stream has a chunk to give up.
    ASSERT_EQ(xdrfr_create(&x, refill, sink, 0), 1);
    x.x_public = &rc;
    x.x_op = XDR_DECODE;
    EXPECT_EQ(xdrfr_drop_out(&x), 0);
    xdr_destroy(&x);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(xdrfd_create(&x, fds[1], XDR_ENCODE), 1);
    EXPECT_EQ(xdrfr_drop_out(&x), 0);
    xdr_destroy(&x);
    close(fds[0]);
    close(fds[1]);
}

TEST(XdrFr, SetposNeedsAGetposSinceTheLastRefill)
{
    recorder in;
    in.in = {std::string(8, 'a'), std::string(8, 'b')};
    XDR x;
    ASSERT_EQ(xdrfr_create(&x, refill, sink, 0), 1);
    x.x_public = &in;
    x.x_op = XDR_DECODE;
    ASSERT_EQ(xdrfr_refill(&x), 8u);
    EXPECT_EQ(xdr_setpos(&x, 4), 0);
    EXPECT_EQ(xdr_getpos(&x), 0u);
    EXPECT_EQ(xdr_setpos(&x, 4), 1);
    EXPECT_EQ(xdr_remaining(&x), 4u);
    EXPECT_EQ(xdr_setpos(&x, 9), 0); // beyond the chunk
    EXPECT_EQ(xdr_setpos(&x, 0xFFFFFFFFu), 0);
    EXPECT_EQ(xdrfr_refill(&x), 8u);
    EXPECT_EQ(xdr_setpos(&x, 0), 0);
    EXPECT_EQ(xdrfr_refill(&x), 0xFFFFFFFFu); // no further chunk
    XDR mem;
    char buf[4];
    __krzm_xdrmem_create(&mem, buf, 4, XDR_DECODE);
    EXPECT_EQ(xdrfr_refill(&mem), 0xFFFFFFFFu);
    xdr_destroy(&x);
}

// A direct reader that serves wanted bytes from one string and hands out no chunk of its own.
struct direct_src {
    std::string data;
    size_t at = 0;
    std::vector<unsigned int> asked;
};

char empty_chunk[1];

char *direct_read(XDR *x, char *dst, unsigned int wanted, char *, unsigned int *lenp)
{
    direct_src *d = static_cast<direct_src *>(x->x_public);
    d->asked.push_back(wanted);
    if (d->at + wanted > d->data.size()) return nullptr;
    memcpy(dst, d->data.data() + d->at, wanted);
    d->at += wanted;
    *lenp = 0;
    return empty_chunk;
}

TEST(XdrFr, DirectReaderIsAskedForEveryMissingByteAtOnce)
{
    direct_src d;
    d.data = pattern(20000);
    XDR x;
    ASSERT_EQ(xdrfrr2_create(&x, direct_read, sink, 0), 1);
    x.x_public = &d;
    std::string got(20000, '\0');
    ASSERT_EQ(xdr_getbytes(&x, got.data(), 20000), 1);
    EXPECT_TRUE(got == d.data);
    EXPECT_EQ(d.asked, std::vector<unsigned int>{20000});
    EXPECT_EQ(xdr_getbytes(&x, got.data(), 1), 0);
    xdr_destroy(&x);
}

// ---- descriptor streams ----

struct fdpair {
    int r = -1, w = -1;
    ~fdpair()
    {
        if (r >= 0) close(r);
        if (w >= 0 && w != r) close(w);
    }
};

fdpair make_pair(bool sock)
{
    fdpair p;
    int fds[2];
    if (sock) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
        EXPECT_EQ(pipe(fds), 0);
    }
    p.r = fds[0];
    p.w = fds[1];
    return p;
}

std::string read_all(int fd)
{
    std::string s;
    char b[65536];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0)
        s.append(b, (size_t)n);
    return s;
}

TEST(XdrFd, RoundTripOverPipesAndSocketpairsThenEndOfFile)
{
    for (bool sock : {false, true}) {
        SCOPED_TRACE(sock ? "socketpair" : "pipe");
        fdpair p = make_pair(sock);
        std::string big = pattern(9000);
        std::string small = "a short text";
        std::thread writer([&] {
            XDR x;
            char bufsmall[4096];
            ASSERT_EQ(
                sock ? xdrsockfdbuf_create2(&x, p.w, bufsmall, sizeof bufsmall, nullptr, nullptr, XDR_ENCODE)
                     : xdrfd_create(&x, p.w, XDR_ENCODE),
                1);
            char *b = big.data();
            unsigned int blen = (unsigned int)big.size();
            char *s = small.data();
            for (int i = 0; i < 3; i++) {
                ASSERT_EQ(__krzm_xdr_bytes(&x, &b, &blen, 100000), 1);
                ASSERT_EQ(__krzm_xdr_string(&x, &s, 100), 1);
            }
            xdr_destroy(&x); // flushes what is buffered
            close(p.w);
            p.w = -1;
        });
        XDR x;
        ASSERT_EQ(sock ? xdrsockfdbuf_create2(&x, p.r, nullptr, 1000, nullptr, nullptr, XDR_DECODE)
                       : xdrfd_create(&x, p.r, XDR_DECODE),
                  1);
        for (int i = 0; i < 3; i++) {
            char *b = nullptr;
            unsigned int blen = 0;
            char *s = nullptr;
            ASSERT_EQ(__krzm_xdr_bytes(&x, &b, &blen, 100000), 1);
            ASSERT_EQ(__krzm_xdr_string(&x, &s, 100), 1);
            EXPECT_TRUE(std::string(b, blen) == big);
            EXPECT_STREQ(s, small.c_str());
            free(b);
            free(s);
        }
        writer.join();
        // End of file: the first read that needs data fails, and so do later writes.
        int32_t v = 0;
        EXPECT_EQ(__krzm_xdr_int32_t(&x, &v), 0);
        EXPECT_EQ(__krzm_xdr_int32_t(&x, &v), 0);
        x.x_op = XDR_ENCODE;
        EXPECT_EQ(__krzm_xdr_int32_t(&x, &v), 0);
        x.x_op = XDR_DECODE;
        xdr_destroy(&x);
    }
}

TEST(XdrFd, NineThousandBytesGoOutInOneWritevWithTheChunk)
{
    fdpair p = make_pair(true);
    XDR x;
    xdrfr_state *state = nullptr;
    ASSERT_EQ(xdrfdbuf_create(&x, p.w, nullptr, 0, &state, nullptr, XDR_ENCODE), 1);
    ASSERT_NE(state, nullptr);
    int32_t head = 7;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &head), 1);
    std::string big = pattern(9000);
    ASSERT_EQ(xdr_putbytes(&x, big.data(), 9000), 1);
    // The chunk's 4 bytes and the 9000 direct ones left together; nothing stays buffered.
    EXPECT_EQ(state->out_pos, state->out_base);
    EXPECT_EQ(xdrfd_getfd(&x), p.w);
    xdr_destroy(&x);
    free(state); // the caller's block when it was stored through the pointer
    close(p.w);
    p.w = -1;
    std::string wire = read_all(p.r);
    ASSERT_EQ(wire.size(), 9004u);
    EXPECT_EQ(wire.substr(0, 4), std::string("\0\0\0\7", 4));
    EXPECT_TRUE(wire.substr(4) == big);
}

std::atomic<int> interruptions{0};
void on_alarm(int)
{
    interruptions++;
}

TEST(XdrFd, ReadInterruptedBySignalIsRetried)
{
    struct sigaction sa = {};
    sa.sa_handler = on_alarm; // no SA_RESTART: read returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    fdpair p = make_pair(false);
    int32_t got = 0;
    int ok = -1;
    std::atomic<pid_t> readertid{0};
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        readertid = (pid_t)syscall(SYS_gettid);
        XDR x;
        xdrfd_create(&x, p.r, XDR_DECODE);
        ok = __krzm_xdr_int32_t(&x, &got);
        xdr_destroy(&x);
        returned = true;
    });
    kptest::waituntil([&] { return readertid.load() != 0; });
    // In read, or back from the decode (a fault when no word was written yet).
    auto inread = [&] {
        kptest::waituntil([&] { return returned || kptest::blockedcall(readertid) == SYS_read; });
        return !returned;
    };
    // Signal the reader while it is blocked in read, and once more after it
    // went back into it; it must not give up on EINTR.
    pthread_t h = reader.native_handle();
    bool stillreading = inread();
    for (int i = 1; i <= 2 && stillreading; i++) {
        pthread_kill(h, SIGUSR1);
        kptest::waituntil([&] { return interruptions.load() == i; });
        stillreading = inread();
    }
    const char word[4] = {0, 0, 1, 2};
    ASSERT_EQ(write(p.w, word, 4), 4);
    reader.join();
    EXPECT_TRUE(stillreading) << "the decode gave up on an interrupted read";
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(got, 0x102);
    signal(SIGUSR1, SIG_DFL);
}

TEST(XdrFd, DigestSeesEveryByteWritten)
{
    fdpair p = make_pair(true);
    comssl_digest_evp *d = nullptr;
    ASSERT_EQ(comssl_digest_evp_new(&d), nullptr);
    ASSERT_EQ(comssl_digest_evp_init(d, "SHA256"), nullptr);
    XDR x;
    char buf[512];
    ASSERT_EQ(xdrfdbuf_create(&x, p.w, buf, sizeof buf, nullptr, d, XDR_ENCODE), 1);
    std::string data = pattern(20000);
    char *b = data.data();
    unsigned int len = (unsigned int)data.size();
    ASSERT_EQ(__krzm_xdr_bytes(&x, &b, &len, 100000), 1);
    xdr_destroy(&x);
    close(p.w);
    p.w = -1;
    std::string wire = read_all(p.r);
    ASSERT_EQ(wire.size(), 20004u);
    unsigned char got[64], want[64];
    unsigned int gl = sizeof got, wl = sizeof want;
    ASSERT_EQ(comssl_digest_evp_final(d, got, &gl), nullptr);
    comssl_digest_evp *d2 = nullptr;
    ASSERT_EQ(comssl_digest_evp_new(&d2), nullptr);
    ASSERT_EQ(comssl_digest_evp_init(d2, "SHA256"), nullptr);
    ASSERT_EQ(comssl_digest_evp_update(d2, wire.data(), (uint32_t)wire.size()), nullptr);
    ASSERT_EQ(comssl_digest_evp_final(d2, want, &wl), nullptr);
    ASSERT_EQ(gl, 32u);
    EXPECT_EQ(std::string((char *)got, gl), std::string((char *)want, wl));
    comssl_digest_evp_free(d);
    comssl_digest_evp_free(d2);
}

TEST(XdrFd, CallerStateBlockIsClearedAndKept)
{
    fdpair p = make_pair(true);
    xdrfr_state block;
    memset(&block, 0x5a, sizeof block);
    xdrfr_state *bp = &block;
    XDR x;
    ASSERT_EQ(xdrfdbuf_create(&x, p.w, nullptr, 64, &bp, nullptr, XDR_ENCODE), 1);
    EXPECT_EQ(x.x_private, &block);
    EXPECT_EQ(block.owned, (unsigned)XDRFR_OWN_BUFFER);
    int32_t v = 1;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    xdr_destroy(&x); // frees only the buffer; the block is ours
    EXPECT_EQ(x.x_ops, nullptr);
    close(p.w);
    p.w = -1;
    EXPECT_EQ(read_all(p.r).size(), 4u);
}

} // namespace
