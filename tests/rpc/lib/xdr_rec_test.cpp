// Record-marking streams: the fragments peers see on the wire (sizes, direct
// writes, delayed and single-fragment ends of record), what a reader
// refuses (fragments above the limit, frames announcing more than may be
// held, unaligned records), control frames, and round trips with a test
// cipher over plain and vector transfer functions.
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr_debug.h"
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_rec.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// An in-memory transport: writes append to wire, reads take from in.
struct pipe_t {
    std::string wire;
    std::string in;
    size_t at = 0;
    size_t maxread = 1u << 30; // most bytes one read returns
    int reads = 0;
    int writes = 0;
};

int t_read(void *h, char *buf, int len)
{
    pipe_t *p = static_cast<pipe_t *>(h);
    p->reads++;
    size_t n = std::min({(size_t)len, p->maxread, p->in.size() - p->at});
    if (n == 0) return -1;
    memcpy(buf, p->in.data() + p->at, n);
    p->at += n;
    return (int)n;
}

int t_write(void *h, const char *buf, int len)
{
    pipe_t *p = static_cast<pipe_t *>(h);
    p->writes++;
    p->wire.append(buf, (size_t)len);
    return len;
}

int t_readv(void *h, char *b1, int l1, char *b2, int l2)
{
    pipe_t *p = static_cast<pipe_t *>(h);
    int n = t_read(h, b1, l1);
    if (n == l1 && b2 != nullptr && l2 > 0 && p->at < p->in.size()) {
        p->reads--;
        n += t_read(h, b2, l2);
    }
    return n;
}

int t_writev(void *h, const char *b1, int l1, const char *b2, int l2)
{
    pipe_t *p = static_cast<pipe_t *>(h);
    p->writes++;
    p->wire.append(b1, (size_t)l1);
    if (b2 != nullptr) p->wire.append(b2, (size_t)l2);
    return l1 + l2;
}

void make(XDR *x, pipe_t *p, unsigned int send = 4000, unsigned int recv = 4000, bool vector = false)
{
    ASSERT_EQ(vector ? xdrrecw2_create(x, send, recv, p, t_readv, t_writev)
                     : __krzm_xdrrec_create(x, send, recv, p, t_read, t_write),
              1);
}

std::string be32(uint32_t v)
{
    char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    return std::string(b, 4);
}

uint32_t word_at(const std::string &s, size_t at)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s.data() + at);
    return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 13 + 5);
    return s;
}

// ---- writing ----

TEST(XdrRec, BufferSizesAreRoundedAndReserveOneSixteenth)
{
    struct row {
        unsigned int asked, space;
    } rows[] = {{50, 4000 - 4 - 250}, {4097, 4100 - 4 - 256}, {0, 4000 - 4 - 250}};
    for (const row &r : rows) {
        pipe_t p;
        XDR x;
        ASSERT_NO_FATAL_FAILURE(make(&x, &p, r.asked, r.asked));
        EXPECT_EQ(xdrrec_buffer_space(&x), r.space) << r.asked;
        EXPECT_EQ(xdrrec_outputbufempty(&x), 1);
        xdr_destroy(&x);
    }
}

TEST(XdrRec, WritesOnTheWireTable)
{
    // Each case writes through a fresh stream (4000-byte buffers) and checks what left it.
    struct row {
        const char *name;
        unsigned int len;   // one xdr_putbytes of this many bytes
        int nofrag;         // one fragment per record
        int eor;            // end of record (send now 0) afterwards
        std::string expect; // the wire, as fragments
    };
    std::string d100 = pattern(100), d3800 = pattern(3800), d10000 = pattern(10000), d10001 = pattern(10001);
    std::vector<row> rows = {
        // A short record waits in the buffer.
        {"short record waits", 100, 0, 1, ""},
        // Fewer than 250 bytes would remain: the record is flushed as its last fragment.
        {"long record flushes", 3800, 0, 1, be32(0x80000000u | 3800) + d3800},
        // A direct write: one non-last fragment of all 10000 bytes, nothing copied; the end of
        // record after it is delayed into the buffer.
        {"direct write", 10000, 0, 1, be32(10000) + d10000},
        // 10001 bytes: 10000 go direct, one stays buffered.
        {"direct write and one", 10001, 0, 0, be32(10000) + d10000.substr(0, 10000)},
        // nofrag: the direct write is the whole record, marked last.
        {"nofrag direct", 10000, 1, 1, be32(0x80000000u | 10000) + d10000},
        // nofrag: every end of record is one last fragment, never delayed.
        {"nofrag short", 100, 1, 1, be32(0x80000000u | 100) + d100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pipe_t p;
        XDR x;
        ASSERT_NO_FATAL_FAILURE(make(&x, &p));
        xdrrec_set_nofrag(&x, r.nofrag);
        std::string data = pattern(r.len);
        unsigned long delayed = _Delayed_flushes.load();
        ASSERT_EQ(xdr_putbytes(&x, data.data(), r.len), 1);
        if (r.eor) {
            ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 0), 1);
        }
        EXPECT_EQ(p.wire.size(), r.expect.size());
        EXPECT_TRUE(p.wire == r.expect);
        EXPECT_EQ(_Delayed_flushes.load() - delayed, r.eor && !r.nofrag && r.len == 10000 ? 1u : 0u);
        xdr_destroy(&x);
    }
}

TEST(XdrRec, DelayedEndOfRecordGoesOutWithTheNextFlush)
{
    pipe_t p;
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    x.x_op = XDR_ENCODE;
    std::string big = pattern(10000);
    ASSERT_EQ(xdr_putbytes(&x, big.data(), 10000), 1);
    ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 0), 1);
    EXPECT_EQ(xdrrec_outputbufempty(&x), 0);
    int32_t v = 9;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 1), 1);
    EXPECT_TRUE(p.wire == be32(10000) + big + be32(0x80000000u) + be32(0x80000000u | 4) + be32(9));

    // The reader sees two records: the 10000 bytes, then the word.
    XDR r;
    pipe_t in;
    in.in = p.wire;
    in.maxread = 777;
    ASSERT_NO_FATAL_FAILURE(make(&r, &in));
    r.x_op = XDR_DECODE;
    ASSERT_EQ(__krzm_xdrrec_skiprecord(&r, 0), 1);
    std::string got(10000, '\0');
    ASSERT_EQ(xdr_getbytes(&r, got.data(), 10000), 1);
    EXPECT_TRUE(got == big);
    EXPECT_EQ(__krzm_xdr_int32_t(&r, &v), 0); // the record has ended
    ASSERT_EQ(__krzm_xdrrec_skiprecord(&r, 0), 1);
    v = 0;
    ASSERT_EQ(__krzm_xdr_int32_t(&r, &v), 1);
    EXPECT_EQ(v, 9);
    xdr_destroy(&x);
    xdr_destroy(&r);
}

TEST(XdrRec, NodelayeorMarkerSendsTheEndAtOnce)
{
    if (!kptest::in_fresh_process()) return; // the debug folder is fixed once per process
    kptest::tempdir dir;
    std::string marker = dir.path() + "/nodelayeor";
    fclose(fopen(marker.c_str(), "w"));
    setenv("BXR_DEBUG_DIR", dir.path().c_str(), 1);
    x_debug_init_vars();
    ASSERT_EQ(X_nodelayeor, 1);
    pipe_t p;
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    std::string big = pattern(10000);
    unsigned long delayed = _Delayed_flushes.load();
    ASSERT_EQ(xdr_putbytes(&x, big.data(), 10000), 1);
    ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 0), 1);
    EXPECT_TRUE(p.wire == be32(10000) + big + be32(0x80000000u));
    EXPECT_EQ(_Delayed_flushes.load(), delayed);
    xdr_destroy(&x);
}

TEST(XdrRec, NofragRefusesAPartialFlush)
{
    pipe_t p;
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    xdrrec_set_nofrag(&x, 1);
    int32_t v = 1;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    EXPECT_EQ(xdr_control(&x, XDR_CTL_FLUSH, nullptr), 0);
    ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 0), 1);
    EXPECT_EQ(p.wire, be32(0x80000000u | 4) + be32(1));
    // An empty record writes nothing in nofrag mode.
    ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 1), 1);
    EXPECT_EQ(p.wire.size(), 8u);
    xdr_destroy(&x);
}

TEST(XdrRec, NofragRefusesBytesAfterTheDirectWriteThatEndedTheRecord)
{
    pipe_t p;
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    xdrrec_set_nofrag(&x, 1);
    // 10001 opaque bytes go out directly as the whole record; their padding
    // would start another record on the wire, so the encoding fails.
    std::string big(10001, 'q');
    EXPECT_EQ(__krzm_xdr_opaque(&x, &big[0], 10001), 0);
    int32_t v = 7;
    EXPECT_EQ(__krzm_xdr_int32_t(&x, &v), 0);
    EXPECT_EQ(p.wire, be32(0x80000000u | 10001) + big);
    // The end of the record clears the state: the next record is whole.
    ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 1), 1);
    p.wire.clear();
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 1), 1);
    EXPECT_EQ(p.wire, be32(0x80000000u | 4) + be32(7));
    xdr_destroy(&x);
}

// ---- reading ----

struct limit_seen {
    void *arg = nullptr;
    unsigned long len = 0;
};

void exceeded(void *arg, unsigned long len)
{
    limit_seen *s = static_cast<limit_seen *>(arg);
    if (s->len == 0) { // the first refusal; later reads of a broken stream are not of interest
        s->arg = arg;
        s->len = len;
    }
}

TEST(XdrRec, ReadRefusalsTable)
{
    struct row {
        const char *name;
        std::string in;      // bytes on the wire
        unsigned long limit; // fragment limit, 0 for none
        unsigned long told;  // length the limit's callback hears, 0 for no call
    };
    std::string word = be32(1);
    std::vector<row> rows = {
        {"fragment above the limit", be32(0x80000000u | 1001) + std::string(1001, 'x'), 1000, 1001},
        {"fragment at the limit", be32(0x80000000u | 1000) + std::string(1000, 'x'), 1000, 0},
        {"unaligned record cannot be skipped", be32(0x80000000u | 5) + "abcde" + word, 0, 0},
        {"truncated fragment", be32(0x80000000u | 16) + word, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pipe_t p;
        p.in = r.in;
        XDR x;
        ASSERT_NO_FATAL_FAILURE(make(&x, &p));
        x.x_op = XDR_DECODE;
        limit_seen seen;
        xdrrec_set_fragmax(&x, r.limit, exceeded, &seen);
        ASSERT_EQ(__krzm_xdrrec_skiprecord(&x, 0), 1);
        std::string buf(r.in.size(), '\0');
        bool_t read = xdr_getbytes(&x, buf.data(), 4);
        bool_t skip = __krzm_xdrrec_skiprecord(&x, 0);
        if (r.told != 0) {
            EXPECT_EQ(read, 0);
            EXPECT_EQ(seen.len, r.told);
            EXPECT_EQ(seen.arg, &seen);
        } else if (strcmp(r.name, "fragment at the limit") == 0) {
            EXPECT_EQ(read, 1);
            EXPECT_EQ(skip, 1);
            EXPECT_EQ(seen.len, 0u);
        } else {
            EXPECT_EQ(skip, 0);
        }
        xdr_destroy(&x);
    }
}

TEST(XdrRec, NoabortconnMarkerAcceptsAFragmentAboveTheLimit)
{
    if (!kptest::in_fresh_process()) return; // the debug folder is fixed once per process
    kptest::tempdir dir;
    std::string marker = dir.path() + "/noabortconn";
    fclose(fopen(marker.c_str(), "w"));
    setenv("BXR_DEBUG_DIR", dir.path().c_str(), 1);
    pipe_t p;
    p.in = be32(0x80000000u | 1004) + std::string(1004, 'y');
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    x.x_op = XDR_DECODE;
    limit_seen seen;
    xdrrec_set_fragmax(&x, 1000, exceeded, &seen);
    ASSERT_EQ(__krzm_xdrrec_skiprecord(&x, 0), 1);
    std::string buf(1004, '\0');
    EXPECT_EQ(xdr_getbytes(&x, buf.data(), 1004), 1);
    EXPECT_TRUE(buf == std::string(1004, 'y'));
    EXPECT_EQ(seen.len, 0u);
    xdr_destroy(&x);
}

TEST(XdrRec, EofAnswersWithoutReadingWhenNothingIsBuffered)
{
    pipe_t p;
    p.in = be32(0x80000000u | 4) + be32(7);
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    x.x_op = XDR_DECODE;
    EXPECT_EQ(__krzm_xdrrec_eof(&x), 1);
    EXPECT_EQ(p.reads, 0);
    // Once the record is buffered, eof sees it complete.
    ASSERT_EQ(__krzm_xdrrec_skiprecord(&x, 1), 1);
    EXPECT_EQ(xdr_remaining(&x), 4u);
    EXPECT_EQ(p.reads, 1);
    xdr_destroy(&x);
}

TEST(XdrRec, RemainingTellsWhatTheFragmentReallyHolds)
{
    // A string announcing 0xFFFFFFFB bytes in a 12-byte record is refused without a block that big.
    pipe_t p;
    p.in = be32(0x80000000u | 8) + be32(0xFFFFFFFBu) + "abcd";
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    x.x_op = XDR_DECODE;
    ASSERT_EQ(__krzm_xdrrec_skiprecord(&x, 0), 1);
    unsigned int left = 0;
    EXPECT_EQ(xdr_control(&x, XDR_CTL_BYTESLEFT, &left), 0);
    char *s = nullptr;
    EXPECT_EQ(__krzm_xdr_wrapstring(&x, &s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(xdr_remaining(&x), 0u);
    xdr_destroy(&x);
}

// ---- control frames ----

TEST(XdrRec, ControlFrameRoundTripWithTheRestInANewBlock)
{
    pipe_t p;
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    char a[] = "head", b[] = "payload of the frame";
    xdrrec_bufdesc out[] = {{a, 4}, {b, (int32_t)strlen(b)}, {nullptr, 0}};
    ASSERT_EQ(xdr_control(&x, XDRREC_CTL_PUT_FRAME, out), 1);
    EXPECT_EQ(p.wire, be32(0x40000000u) + be32(24) + "head" + b);
    EXPECT_EQ(xdr_control(&x, XDRREC_CTL_PUT_FRAME, nullptr), 0);

    pipe_t in;
    in.in = p.wire + be32(0x80000000u | 4) + be32(3);
    XDR r;
    ASSERT_NO_FATAL_FAILURE(make(&r, &in));
    r.x_op = XDR_DECODE;
    char h[4];
    xdrrec_bufdesc got[] = {{h, 4}, {nullptr, -1}, {nullptr, 0}};
    ASSERT_EQ(xdr_control(&r, XDRREC_CTL_GET_FRAME, got), 1);
    EXPECT_EQ(std::string(h, 4), "head");
    ASSERT_NE(got[1].ptr, nullptr);
    EXPECT_EQ(std::string(got[1].ptr, (size_t)got[1].len), b);
    free(got[1].ptr);
    // The record behind the frame is read as usual.
    ASSERT_EQ(__krzm_xdrrec_skiprecord(&r, 0), 1);
    int32_t v = 0;
    ASSERT_EQ(__krzm_xdr_int32_t(&r, &v), 1);
    EXPECT_EQ(v, 3);
    xdr_destroy(&x);
    xdr_destroy(&r);
}

// ---- encryption ----

// A test cipher: every byte XOR 0x5A, then a 4-byte tag the decryption checks.
struct cipher_ctx {
    int encrypts = 0, decrypts = 0, refreshes = 0, frames = 0;
    int fail_next_encrypt = 0;
    XDR *stream = nullptr;
    std::string frame; // control frame bytes read by the handler
};

errinfo *t_encrypt(void *c, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    cipher_ctx *x = static_cast<cipher_ctx *>(c);
    x->encrypts++;
    if (x->fail_next_encrypt) {
        x->fail_next_encrypt = 0;
        return err_set(1, 22);
    }
    out->ptr = static_cast<char *>(malloc((size_t)in->len + 4));
    for (int32_t i = 0; i < in->len; i++)
        out->ptr[i] = (char)(in->ptr[i] ^ 0x5A);
    memcpy(out->ptr + in->len, "TAG!", 4);
    out->len = in->len + 4;
    return nullptr;
}

errinfo *t_decrypt(void *c, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    cipher_ctx *x = static_cast<cipher_ctx *>(c);
    x->decrypts++;
    if (in->len < 4 || memcmp(in->ptr + in->len - 4, "TAG!", 4) != 0) return err_set(1, 74);
    out->len = in->len - 4;
    out->ptr = static_cast<char *>(malloc(out->len > 0 ? (size_t)out->len : 1));
    for (int32_t i = 0; i < out->len; i++)
        out->ptr[i] = (char)(in->ptr[i] ^ 0x5A);
    return nullptr;
}

void t_release(void *, xdrrec_bufdesc *d)
{
    free(d->ptr);
    d->ptr = nullptr;
}

errinfo *t_refresh(void *c)
{
    static_cast<cipher_ctx *>(c)->refreshes++;
    return nullptr;
}

errinfo *t_ctlframe(void *c)
{
    cipher_ctx *x = static_cast<cipher_ctx *>(c);
    x->frames++;
    xdrrec_bufdesc d[] = {{nullptr, -1}, {nullptr, 0}};
    if (!xdr_control(x->stream, XDRREC_CTL_GET_FRAME, d)) return err_set(1, 5);
    x->frame.assign(d[0].ptr, (size_t)d[0].len);
    free(d[0].ptr);
    return nullptr;
}

xdrrec_crypt crypt_of(cipher_ctx *c)
{
    return {c, t_encrypt, t_decrypt, t_release, nullptr, t_refresh, t_ctlframe};
}

TEST(XdrRec, EncryptedRecordsRoundTripOverBothTransferKinds)
{
    for (bool vector : {false, true}) {
        SCOPED_TRACE(vector ? "vector" : "plain");
        pipe_t p;
        XDR x;
        ASSERT_NO_FATAL_FAILURE(make(&x, &p, 1000, 1000, vector));
        cipher_ctx wc;
        xdrrec_crypt on = crypt_of(&wc);
        // A plain record first, then encryption on for the rest.
        int32_t v = 42;
        ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
        ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 1), 1);
        ASSERT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_ON, &on), 1);
        EXPECT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_ON, &on), 0); // already on
        int enc = 0;
        ASSERT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_GET, &enc), 1);
        EXPECT_EQ(enc, 1);
        std::string big = pattern(30000), mid = pattern(2500);
        char *b = big.data(), *m = mid.data();
        unsigned int bl = (unsigned int)big.size(), ml = (unsigned int)mid.size();
        ASSERT_EQ(__krzm_xdr_bytes(&x, &b, &bl, 100000), 1); // direct write
        ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 0), 1);      // delayed
        // The first encrypt fails once: the stream refreshes and encrypts again.
        wc.fail_next_encrypt = 1;
        ASSERT_EQ(__krzm_xdr_bytes(&x, &m, &ml, 100000), 1); // fragments through the buffer
        ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 1), 1);
        EXPECT_EQ(wc.refreshes, 1);
        // A control frame between records, then a last record.
        char fb[] = "frame!";
        xdrrec_bufdesc frame[] = {{fb, 6}, {nullptr, 0}};
        ASSERT_EQ(xdr_control(&x, XDRREC_CTL_PUT_FRAME, frame), 1);
        v = -1;
        ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
        ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 1), 1);
        xdrrec_crypt back;
        ASSERT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_OFF, &back), 1);
        EXPECT_EQ(back.context, &wc);
        EXPECT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_OFF, nullptr), 0);
        // No plaintext of the big record crosses the wire.
        EXPECT_EQ(p.wire.find(big.substr(100, 64)), std::string::npos);

        pipe_t in;
        in.in = p.wire;
        in.maxread = 333; // headers and fragments arrive in pieces
        XDR r;
        ASSERT_NO_FATAL_FAILURE(make(&r, &in, 1000, 1000, vector));
        r.x_op = XDR_DECODE;
        cipher_ctx rc;
        rc.stream = &r;
        xdrrec_crypt ron = crypt_of(&rc);
        ASSERT_EQ(__krzm_xdrrec_skiprecord(&r, 0), 1);
        int32_t got = 0;
        ASSERT_EQ(__krzm_xdr_int32_t(&r, &got), 1);
        EXPECT_EQ(got, 42);
        ASSERT_EQ(xdr_control(&r, XDRREC_CTL_CRYPT_ON, &ron), 1);
        for (const std::string *want : {&big, &mid}) {
            ASSERT_EQ(__krzm_xdrrec_skiprecord(&r, 0), 1);
            char *gb = nullptr;
            unsigned int gl = 0;
            ASSERT_EQ(__krzm_xdr_bytes(&r, &gb, &gl, 100000), 1);
            EXPECT_EQ(gl, want->size());
            EXPECT_TRUE(std::string(gb, gl) == *want);
            free(gb);
        }
        ASSERT_EQ(__krzm_xdrrec_skiprecord(&r, 0), 1);
        ASSERT_EQ(__krzm_xdr_int32_t(&r, &got), 1);
        EXPECT_EQ(got, -1);
        EXPECT_EQ(rc.frames, 1);
        EXPECT_EQ(rc.frame, "frame!");
        ASSERT_EQ(xdr_control(&r, XDRREC_CTL_CRYPT_OFF, nullptr), 1);
        xdr_destroy(&x);
        xdr_destroy(&r);
    }
}

TEST(XdrRec, AnnouncedTwoGibibytesAreRefusedBeforeAllocating)
{
    // 12 bytes each: a header (and for the frame its length word) announcing about 2 GiB.
    struct row {
        const char *name;
        std::string in;
        bool encrypted;
        unsigned long limit;
    } rows[] = {
        {"encrypted fragment, no limit", be32(0xFFFFFFFFu) + "12345678", true, 0},
        {"encrypted fragment above the limit", be32(0xFFFFFFFFu) + "12345678", true, 1u << 20},
        {"control frame, no limit", be32(0x40000000u) + be32(0x80000000u) + "1234", false, 0},
        {"control frame while encrypting", be32(0x40000000u) + be32(0x80000000u) + "1234", true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pipe_t p;
        p.in = r.in;
        XDR x;
        ASSERT_NO_FATAL_FAILURE(make(&x, &p));
        x.x_op = XDR_DECODE;
        limit_seen seen;
        xdrrec_set_fragmax(&x, r.limit, exceeded, &seen);
        cipher_ctx c;
        c.stream = &x;
        xdrrec_crypt on = crypt_of(&c);
        if (r.encrypted) {
            ASSERT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_ON, &on), 1);
        }
        if (word_at(r.in, 0) == 0x40000000u && !r.encrypted) {
            xdrrec_bufdesc d[] = {{nullptr, -1}, {nullptr, 0}};
            EXPECT_EQ(xdr_control(&x, XDRREC_CTL_GET_FRAME, d), 0);
            EXPECT_EQ(d[0].ptr, nullptr);
        } else {
            ASSERT_EQ(__krzm_xdrrec_skiprecord(&x, 0), 1);
            int32_t v;
            EXPECT_EQ(__krzm_xdr_int32_t(&x, &v), 0);
        }
        EXPECT_EQ(c.decrypts, 0);
        EXPECT_EQ(seen.len, r.in[0] == '\x40' ? 0x80000000ul : 0x7FFFFFFFul);
        xdr_destroy(&x);
    }
}

TEST(XdrRec, PositionsFollowTheBufferedBytes)
{
    pipe_t p;
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    int32_t v = 1;
    unsigned int at = xdr_getpos(&x);
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    ASSERT_EQ(xdr_setpos(&x, at), 1);
    v = 5;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    EXPECT_EQ(xdr_setpos(&x, 0), 0); // inside the header slot
    ASSERT_EQ(__krzm_xdrrec_endofrecord(&x, 1), 1);
    // The position is the end of what is sent: the word behind it is dropped.
    EXPECT_EQ(p.wire, be32(0x80000000u | 4) + be32(5));
    EXPECT_EQ(xdr_setpos(&x, at), 0); // a flush since the getpos
    EXPECT_EQ(xdrrec_get_handle(&x), &p);
    XDR mem;
    char buf[4];
    __krzm_xdrmem_create(&mem, buf, 4, XDR_ENCODE);
    EXPECT_EQ(xdrrec_get_handle(&mem), nullptr);
    xdr_destroy(&x);
}

} // namespace

namespace
{

// ---- splicing and look-ahead ----

struct chunk_sink {
    std::string wire;
    std::vector<char> chunk = std::vector<char>(5000);
};

char *splice_sink(XDR *x, char *chunk, unsigned int *countp, const char *data, unsigned int datalen)
{
    chunk_sink *s = static_cast<chunk_sink *>(x->x_public);
    if (chunk != nullptr) s->wire.append(chunk, *countp);
    if (data != nullptr) s->wire.append(data, datalen);
    *countp = (unsigned int)s->chunk.size();
    return s->chunk.data();
}

TEST(XdrRec, SpliceCopiesTheRecordAndPadsAShortOneWithZeros)
{
    for (bool vector : {false, true}) {
        SCOPED_TRACE(vector ? "vector" : "plain");
        std::string body = pattern(12000);
        pipe_t p;
        p.in = be32(7000) + body.substr(0, 7000) + be32(0x80000000u | 5000) + body.substr(7000);
        p.maxread = 3001;
        XDR in;
        ASSERT_NO_FATAL_FAILURE(make(&in, &p, 4000, 4000, vector));
        in.x_op = XDR_DECODE;
        ASSERT_EQ(__krzm_xdrrec_skiprecord(&in, 0), 1);
        chunk_sink cs;
        XDR out;
        ASSERT_EQ(xdrfrw2_create(&out, nullptr, splice_sink), 1);
        out.x_public = &cs;
        unsigned int n = 11999; // rounded up to 12000
        ASSERT_EQ(xdrrec_splice2(&in, &out, &n), 1);
        EXPECT_EQ(n, 12000u);
        ASSERT_EQ(xdr_control(&out, XDR_CTL_FLUSH, nullptr), 1);
        EXPECT_TRUE(cs.wire == body);

        // A record shorter than asked: the rest goes out as zeros and the splice fails.
        pipe_t q;
        q.in = be32(0x80000000u | 8) + "12345678";
        XDR in2;
        ASSERT_NO_FATAL_FAILURE(make(&in2, &q, 4000, 4000, vector));
        in2.x_op = XDR_DECODE;
        ASSERT_EQ(__krzm_xdrrec_skiprecord(&in2, 0), 1);
        cs.wire.clear();
        n = 16;
        EXPECT_EQ(xdrrec_splice2(&in2, &out, &n), 0);
        EXPECT_EQ(n, 8u);
        ASSERT_EQ(xdr_control(&out, XDR_CTL_FLUSH, nullptr), 1);
        EXPECT_EQ(cs.wire, std::string("12345678") + std::string(8, '\0'));
        xdr_destroy(&in);
        xdr_destroy(&in2);
        xdr_destroy(&out);
    }
}

TEST(XdrRec, EofAndPendingDataSeeWhatIsBuffered)
{
    pipe_t p;
    // Two complete records and the header of a third, all in the first read.
    p.in = be32(0x80000000u | 4) + be32(1) + be32(0x80000000u | 4) + be32(2) + be32(0x80000000u | 4);
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    x.x_op = XDR_DECODE;
    ASSERT_EQ(__krzm_xdrrec_skiprecord(&x, 1), 1);
    int32_t v = 0;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(__krzm_xdrrec_eof(&x), 0); // the second record is complete in the buffer
    int pending = -1;
    ASSERT_EQ(xdrrec_skiprecord_pendingdata(&x, &pending), 1);
    EXPECT_EQ(pending, 1);
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(__krzm_xdrrec_eof(&x), 1); // only a header of the third is there
    xdr_destroy(&x);
}

} // namespace

namespace
{

TEST(XdrRec, ShuffleLendsTheReceiveBufferToAChunkStream)
{
    // 100000 bytes of one record move into a chunk stream; large runs are lent in place.
    std::string body = pattern(100000);
    pipe_t p;
    p.in = be32(60000) + body.substr(0, 60000) + be32(0x80000000u | 40000) + body.substr(60000);
    XDR in;
    ASSERT_NO_FATAL_FAILURE(make(&in, &p, 4000, 32768));
    in.x_op = XDR_DECODE;
    ASSERT_EQ(__krzm_xdrrec_skiprecord(&in, 1), 1);
    chunk_sink cs;
    XDR out;
    ASSERT_EQ(xdrfrw2_create(&out, nullptr, splice_sink), 1);
    out.x_public = &cs;
    ASSERT_EQ(xdr_data_shuffle(100000, &in, &out, &in), 1);
    EXPECT_EQ(cs.wire.size(), body.size());
    EXPECT_TRUE(cs.wire == body);
    // Nothing is left of the record.
    EXPECT_EQ(xdr_remaining(&in), 0u);
    xdr_destroy(&in);
    xdr_destroy(&out);
}

} // namespace

namespace
{

// ---- refusals of the record stream's edges ----

int short_writev(void *h, const char *b1, int l1, const char *b2, int l2)
{
    t_writev(h, b1, l1, b2, l2);
    return l1 + l2 - 1;
}

int failing_write(void *h, const char *, int)
{
    static_cast<pipe_t *>(h)->writes++;
    return -1;
}

TEST(XdrRec, AVectorWriteOneByteShortFailsTheEndOfRecord)
{
    pipe_t p;
    XDR x;
    ASSERT_EQ(xdrrecw2_create(&x, 4000, 4000, &p, t_readv, short_writev), 1);
    int32_t v = 3;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    EXPECT_EQ(__krzm_xdrrec_endofrecord(&x, 1), 0);
    EXPECT_EQ(p.writes, 1);
    xdr_destroy(&x);
}

TEST(XdrRec, EncryptionOffReportsAFailedTransportWrite)
{
    pipe_t p;
    XDR x;
    ASSERT_EQ(__krzm_xdrrec_create(&x, 4000, 4000, &p, t_read, failing_write), 1);
    cipher_ctx c;
    xdrrec_crypt on = crypt_of(&c);
    ASSERT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_ON, &on), 1);
    int32_t v = 11;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    // The buffered record cannot be written: switching off says so instead of dropping it silently.
    EXPECT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_OFF, nullptr), 0);
    EXPECT_EQ(p.writes, 1);
    int enc = 1;
    ASSERT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_GET, &enc), 1);
    EXPECT_EQ(enc, 0);
    xdr_destroy(&x);
}

TEST(XdrRec, SetposStaysInsideTheBufferedFragment)
{
    pipe_t p;
    // One record of two fragments (8 and 4 bytes), all of it buffered by the first read.
    p.in = be32(8) + be32(1) + be32(2) + be32(0x80000000u | 4) + be32(3);
    XDR x;
    ASSERT_NO_FATAL_FAILURE(make(&x, &p));
    x.x_op = XDR_DECODE;
    ASSERT_EQ(__krzm_xdrrec_skiprecord(&x, 1), 1);
    unsigned int at = xdr_getpos(&x);
    int32_t v = 0;
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    EXPECT_EQ(v, 1);
    // The end of the first fragment is the farthest a reader may move; its next header is not data.
    EXPECT_EQ(xdr_setpos(&x, at + 12), 0);
    EXPECT_EQ(xdr_setpos(&x, at + 9), 0);
    ASSERT_EQ(xdr_setpos(&x, at + 8), 1);
    ASSERT_EQ(__krzm_xdr_int32_t(&x, &v), 1);
    EXPECT_EQ(v, 3); // the header was read as a header, the word behind it as data
    ASSERT_EQ(xdr_setpos(&x, xdr_getpos(&x)), 1);
    EXPECT_EQ(xdr_setpos(&x, 0xFFFFFFFFu), 0);
    xdr_destroy(&x);
}

TEST(XdrRec, InlineNeverLendsBytesAcrossAFragmentHeader)
{
    for (bool vector : {false, true}) {
        SCOPED_TRACE(vector ? "vector" : "plain");
        pipe_t p;
        p.in = be32(4) + be32(21) + be32(0x80000000u | 8) + be32(22) + be32(23);
        XDR x;
        ASSERT_NO_FATAL_FAILURE(make(&x, &p, 4000, 4000, vector));
        x.x_op = XDR_DECODE;
        ASSERT_EQ(__krzm_xdrrec_skiprecord(&x, 1), 1);
        // Eight bytes would take the second fragment's header as data.
        EXPECT_EQ(xdr_inline(&x, 8), nullptr);
        int32_t *w = xdr_inline(&x, 4);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(ntohl((uint32_t)*w), 21u);
        EXPECT_EQ(xdr_inline(&x, 12), nullptr);
        w = xdr_inline(&x, 8);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(ntohl((uint32_t)w[0]), 22u);
        EXPECT_EQ(ntohl((uint32_t)w[1]), 23u);
        EXPECT_EQ(xdr_inline(&x, 4), nullptr); // the record has ended
        xdr_destroy(&x);
    }
}

TEST(XdrRec, ControlFrameShorterThanTheDescriptorFailsAndLeavesTheNextRecord)
{
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypting" : "plain");
        pipe_t p;
        std::string next = be32(0x80000000u | 4) + be32(5);
        p.in = be32(0x40000000u) + be32(8) + "12345678" + next;
        XDR x;
        ASSERT_NO_FATAL_FAILURE(make(&x, &p));
        x.x_op = XDR_DECODE;
        cipher_ctx c;
        xdrrec_crypt on = crypt_of(&c);
        if (encrypted) {
            ASSERT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_ON, &on), 1);
        }
        char buf[16];
        memset(buf, 0, sizeof buf);
        xdrrec_bufdesc d[] = {{buf, 16}, {nullptr, 0}};
        EXPECT_EQ(xdr_control(&x, XDRREC_CTL_GET_FRAME, d), 0);
        // Only the frame's header and length were taken: its bytes and the record behind it wait.
        EXPECT_EQ(p.at, 8u);
        EXPECT_EQ(std::string(buf, 16), std::string(16, '\0'));
        if (encrypted) {
            ASSERT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_OFF, nullptr), 1);
        }
        xdr_destroy(&x);
    }
}

// A fragment the stream must hold whole (encrypted, or a control frame) is never let past the
// limit, whatever the "noabortconn" marker says: it would be allocated at the length the peer names.
TEST(XdrRec, NoabortconnMarkerNeverPassesAHeldFragmentAboveTheLimit)
{
    if (!kptest::in_fresh_process()) return; // the debug folder is fixed once per process
    kptest::tempdir dir;
    fclose(fopen((dir.path() + "/noabortconn").c_str(), "w"));
    setenv("BXR_DEBUG_DIR", dir.path().c_str(), 1);
    ASSERT_EQ(x_noabortconn(), 1);
    struct row {
        const char *name;
        std::string in;
        bool frame; // read by control request 4, else as a record's fragment
    } rows[] = {
        {"encrypted fragment", be32(0x80000000u | 1001) + std::string(1001, 'z'), false},
        {"control frame", be32(0x40000000u) + be32(1001) + std::string(1001, 'z'), true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pipe_t p;
        p.in = r.in;
        XDR x;
        ASSERT_NO_FATAL_FAILURE(make(&x, &p));
        x.x_op = XDR_DECODE;
        limit_seen seen;
        xdrrec_set_fragmax(&x, 1000, exceeded, &seen);
        cipher_ctx c;
        xdrrec_crypt on = crypt_of(&c);
        ASSERT_EQ(xdr_control(&x, XDRREC_CTL_CRYPT_ON, &on), 1);
        if (r.frame) {
            xdrrec_bufdesc d[] = {{nullptr, -1}, {nullptr, 0}};
            EXPECT_EQ(xdr_control(&x, XDRREC_CTL_GET_FRAME, d), 0);
            EXPECT_EQ(d[0].ptr, nullptr);
            EXPECT_EQ(p.at, 8u);
        } else {
            ASSERT_EQ(__krzm_xdrrec_skiprecord(&x, 0), 1);
            int32_t v;
            EXPECT_EQ(__krzm_xdr_int32_t(&x, &v), 0);
            EXPECT_EQ(p.at, 4u);
        }
        EXPECT_EQ(c.decrypts, 0);
        EXPECT_EQ(seen.len, 1001u);
        xdr_destroy(&x);
    }
}

} // namespace
