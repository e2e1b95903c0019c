// The ONC RPC call and reply messages: calls with bodies up to the 32744-byte
// limit round trip with the same bytes through the stream's window and field
// by field, the limit and bad versions or directions are refused both ways,
// cut messages fail and release what they took, the call header, replies of
// every state, and the mapping of replies to call statuses.
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/xdr_streams.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

using namespace kptest;

namespace
{

// Multiplying by 7, which is odd, makes the pattern repeat only after 256 bytes, so a shifted or
// truncated copy shows up. The seed moves the start: seed 1 gives 1, 8, 15 and seed 2 gives 2, 9,
// 16, which tells a credential from a verifier.
std::string body(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + (size_t)seed);
    return s;
}

// The message points into the two strings beside it, so those strings must outlive it and must not
// be resized. A copy of this struct would still point at the source's buffers; build each one in
// place.
struct call {
    std::string cred, verf;
    rpc_msg m{};
    call(size_t ncred, size_t nverf) : cred(body(ncred, 1)), verf(body(nverf, 2))
    {
        m.rm_xid = 0x89abcdefu;
        m.rm_direction = CALL;
        m.rm_call = {RPC_MSG_VERSION,
                     390436,
                     1,
                     4,
                     {AUTH_UNIX, cred.data(), (unsigned int)ncred},
                     {AUTH_KRZM, verf.data(), (unsigned int)nverf}};
    }
};

// The expected bytes are put together by hand, so the encoder is not checked against itself. Eight
// words (32 bytes) come first, then the padded credential, two words for the verifier and its
// padded body: sizes 3 and 5 give 32 + 4 + 8 + 8 = 52 bytes.
bytes call_wire(size_t ncred, size_t nverf)
{
    call c(ncred, nverf);
    bytes w = words({0x89abcdefu, 0, 2, 390436, 1, 4, AUTH_UNIX, (uint32_t)ncred});
    w.insert(w.end(), c.cred.begin(), c.cred.end());
    // XDR pads opaque data with zeros to a multiple of four. Rounding the total works because all
    // that precedes the body is already aligned: 32 + 3 = 35 becomes 36.
    w.resize((w.size() + 3) & ~size_t(3));
    w = cat(w, words({AUTH_KRZM, (uint32_t)nverf}));
    w.insert(w.end(), c.verf.begin(), c.verf.end());
    w.resize((w.size() + 3) & ~size_t(3));
    return w;
}

TEST(RpcMsg, CallsRoundTripWithTheSameBytesOnBothPaths)
{
    // Sizes 1, 3 and 5 need padding, 0 has no body at all, and 32744 is the largest allowed for
    // each body on its own, so the last pair makes a valid call of 65528 bytes.
    const size_t sizes[][2] = {{0, 0}, {1, 0}, {3, 5}, {400, 400}, {32744, 8}, {8, 32744}, {32744, 32744}};
    for (auto &sz : sizes) {
        SCOPED_TRACE(std::to_string(sz[0]) + "/" + std::to_string(sz[1]));
        bytes expect = call_wire(sz[0], sz[1]);
        for (bool window : {true, false}) {
            SCOPED_TRACE(window ? "window" : "no window");
            call c(sz[0], sz[1]);
            EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_callmsg(x, &c.m); }, window), expect);
            // Into null buffers (allocated) and into the caller's own.
            rpc_msg back{};
            memstream in(expect, XDR_DECODE, window);
            ASSERT_TRUE(__krzm_xdr_callmsg(&in.x, &back));
            // The position must reach the end, which shows that the padding after the last body
            // was consumed too.
            EXPECT_EQ(in.pos(), expect.size());
            EXPECT_EQ(back.rm_xid, 0x89abcdefu);
            EXPECT_EQ(back.rm_call.cb_prog, 390436u);
            EXPECT_EQ(back.rm_call.cb_vers, 1u);
            EXPECT_EQ(back.rm_call.cb_proc, 4u);
            EXPECT_EQ(back.rm_call.cb_cred.oa_flavor, AUTH_UNIX);
            // An empty body may come back without a buffer, so a null base is compared as the
            // empty string.
            EXPECT_EQ(std::string(back.rm_call.cb_cred.oa_base ? back.rm_call.cb_cred.oa_base : "",
                                  back.rm_call.cb_cred.oa_length),
                      c.cred);
            EXPECT_EQ(back.rm_call.cb_verf.oa_flavor, AUTH_KRZM);
            EXPECT_EQ(std::string(back.rm_call.cb_verf.oa_base ? back.rm_call.cb_verf.oa_base : "",
                                  back.rm_call.cb_verf.oa_length),
                      c.verf);
            // The same routine that decoded the message also releases it, run in the stream's free
            // mode. The pointer must be null afterwards, so that the structure holds no stale
            // buffer.
            __krzm_xdr_free(xdr_untyped<rpc_msg, __krzm_xdr_callmsg>, &back);
            EXPECT_EQ(back.rm_call.cb_cred.oa_base, nullptr);
            // The structure carries a pointer but no capacity, so a caller's buffer has to be big
            // enough for the largest body the decoder accepts, whatever this message holds.
            std::string cb(MAX_AUTH_BYTES, 'x'), vb(MAX_AUTH_BYTES, 'x');
            rpc_msg own{};
            own.rm_call.cb_cred.oa_base = cb.data();
            own.rm_call.cb_verf.oa_base = vb.data();
            memstream in2(expect, XDR_DECODE, window);
            ASSERT_TRUE(__krzm_xdr_callmsg(&in2.x, &own));
            // An unchanged pointer shows the body was written in place. This message is not passed
            // to the free routine, because its buffers belong to the two strings.
            EXPECT_EQ(own.rm_call.cb_cred.oa_base, cb.data());
            EXPECT_EQ(cb.substr(0, sz[0]), c.cred);
            EXPECT_EQ(vb.substr(0, sz[1]), c.verf);
        }
    }
}

TEST(RpcMsg, CallsOutsideTheLimitsOrTheProtocolAreRefusedBothWays)
{
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "no window");
        // One byte over the limit, first in the credential and then in the verifier. An empty
        // result from the encoder helper counts as a refusal here.
        for (auto sz : {std::pair<size_t, size_t>{32745, 0}, {0, 32745}}) {
            call c(sz.first, sz.second);
            EXPECT_TRUE(encode_with([&](XDR *x) { return __krzm_xdr_callmsg(x, &c.m); }, window).empty());
        }
        call v3(4, 4);
        v3.m.rm_call.cb_rpcvers = 3;
        EXPECT_TRUE(encode_with([&](XDR *x) { return __krzm_xdr_callmsg(x, &v3.m); }, window).empty());
        // A length of 4 with no bytes behind it has to be refused rather than read through the
        // null pointer.
        call nobytes(4, 4);
        nobytes.m.rm_call.cb_verf.oa_base = nullptr;
        EXPECT_TRUE(encode_with([&](XDR *x) { return __krzm_xdr_callmsg(x, &nobytes.m); }, window).empty());
        call reply(4, 4);
        reply.m.rm_direction = REPLY;
        EXPECT_TRUE(encode_with([&](XDR *x) { return __krzm_xdr_callmsg(x, &reply.m); }, window).empty());

        // Decoding: a body of 32745 (credential or verifier), version 3, direction REPLY.
        bytes good = call_wire(4, 4);
        // The 32745 bytes are really there, padded to 32748, so the decoder can't fail for lack of
        // data: only the limit can stop it.
        bytes big_cred = cat(words({1, 0, 2, 3, 4, 5, 1, 32745}), bytes(32748));
        big_cred = cat(big_cred, words({0, 0}));
        // The zero flavor and zero length after the procedure are an empty credential, which lets
        // decoding reach the oversized verifier.
        bytes big_verf = cat(words({1, 0, 2, 3, 4, 5, 0, 0, 0, 32745}), bytes(32748));
        bytes vers3 = good, dir1 = good;
        // Words are big-endian, so byte 11 is the low byte of the third word, the RPC version (2
        // becomes 3), and byte 7 is the low byte of the direction (0 becomes 1).
        vers3[11] = 3;
        dir1[7] = 1;
        for (const bytes *w : {&big_cred, &big_verf, &vers3, &dir1}) {
            // The message starts zeroed because it is freed even after a failed decode: fields
            // never reached must hold null pointers, not garbage.
            rpc_msg m{};
            memstream in(*w, XDR_DECODE, window);
            EXPECT_FALSE(__krzm_xdr_callmsg(&in.x, &m));
            __krzm_xdr_free(xdr_untyped<rpc_msg, __krzm_xdr_callmsg>, &m);
        }
        // Every cut piece of a call fails and releases what it allocated.
        for (size_t n = 0; n < good.size(); n++) {
            // The whole call is 48 bytes and its credential ends at byte 36, so cuts from there on
            // fail with a credential already allocated, which the free below must release.
            rpc_msg m{};
            memstream in(bytes(good.begin(), good.begin() + (long)n), XDR_DECODE, window);
            EXPECT_FALSE(__krzm_xdr_callmsg(&in.x, &m)) << n;
            __krzm_xdr_free(xdr_untyped<rpc_msg, __krzm_xdr_callmsg>, &m);
        }
    }
}

TEST(RpcMsg, CallHeaderIsWrittenOnlyWhenEncoding)
{
    rpc_msg m{};
    m.rm_xid = 7;
    // The direction is wrong and the version is left at zero on purpose: the header routine sets
    // both itself, as the 0 and 2 in the expected words show. Five words make 20 bytes and stop
    // before the procedure number.
    m.rm_direction = REPLY;
    m.rm_call.cb_prog = 100000;
    m.rm_call.cb_vers = 2;
    bytes hdr = encode_with([&](XDR *x) { return __krzm_xdr_callhdr(x, &m); });
    EXPECT_EQ(hdr, words({7, 0, 2, 100000, 2}));
    EXPECT_EQ(hdr.size(), (size_t)RPC_CALLHDR_SIZE);
    memstream in(hdr, XDR_DECODE);
    rpc_msg d{};
    d.rm_direction = REPLY;
    // Decoding is refused without consuming any input, yet the direction and version in the
    // structure are still overwritten.
    EXPECT_FALSE(__krzm_xdr_callhdr(&in.x, &d));
    EXPECT_EQ(in.pos(), 0u);
    EXPECT_EQ(d.rm_direction, CALL);
    EXPECT_EQ(d.rm_call.cb_rpcvers, 2u);
    EXPECT_FALSE(__krzm_xdr_callhdr(&__xdr, &d));
}

// Fits the generic result-routine signature; the pointer must be to an int, as set in the reply's
// results below.
bool_t int_results(XDR *x, void *p)
{
    return __krzm_xdr_int(x, static_cast<int *>(p));
}

// One table: the wire of each reply, what it decodes to, and the status it gives.
TEST(RpcMsg, RepliesOfEveryStateDecodeAndMapToTheirStatus)
{
    // Each wire starts with xid 9 and direction 1, then 0 for accepted or 1 for denied. An
    // accepted reply goes on with the verifier's flavor and length and the accept state: in "prog
    // mismatch" that state is 2, followed by the versions 2 and 5.
    struct {
        const char *what;
        bytes wire;
        enum clnt_stat status;
        long a, b; // the detail: versions, the reason (a), or s1 and s2
    } cases[] = {
        {"success", words({9, 1, 0, AUTH_NONE, 0, 0, 42}), RPC_SUCCESS, 0, 0},
        {"prog unavail", words({9, 1, 0, 0, 0, 1}), RPC_PROGUNAVAIL, 0, 0},
        {"prog mismatch", words({9, 1, 0, 0, 0, 2, 2, 5}), RPC_PROGVERSMISMATCH, 2, 5},
        {"proc unavail", words({9, 1, 0, 0, 0, 3}), RPC_PROCUNAVAIL, 0, 0},
        {"garbage args", words({9, 1, 0, 0, 0, 4}), RPC_CANTDECODEARGS, 0, 0},
        {"system err", words({9, 1, 0, 0, 0, 5}), RPC_SYSTEMERROR, 0, 0},
        {"accept state 7", words({9, 1, 0, 0, 0, 7}), RPC_FAILED, 0, 7},
        {"rpc mismatch", words({9, 1, 1, 0, 2, 2}), RPC_VERSMISMATCH, 2, 2},
        {"auth error", words({9, 1, 1, 1, AUTH_REJECTEDCRED}), RPC_AUTHERROR, AUTH_REJECTEDCRED, 0},
        {"gss ctx problem", words({9, 1, 1, 1, RPCSEC_GSS_CTXPROBLEM}), RPC_AUTHERROR, RPCSEC_GSS_CTXPROBLEM,
         0},
        {"verifier body",
         cat(words({9, 1, 0, AUTH_SHORT, 5}), cat(bytes{'s', 'h', 'o', 'r', 't', 0, 0, 0}, words({0, 43}))),
         RPC_SUCCESS, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool window : {true, false}) {
            int result = 0;
            rpc_msg m{};
            // The wire does not say what type the results are, so the target and its routine must
            // be set before decoding. Encoding below reads the same int back.
            m.acpted_rply.ar_results.where = &result;
            m.acpted_rply.ar_results.proc = int_results;
            memstream in(c.wire, XDR_DECODE, window);
            ASSERT_TRUE(__krzm_xdr_replymsg(&in.x, &m));
            EXPECT_EQ(in.pos(), c.wire.size());
            EXPECT_EQ(m.rm_xid, 9u);
            // Encoding what was decoded gives the same bytes.
            EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_replymsg(x, &m); }, window), c.wire);
            rpc_err e{};
            // Starting from -1 proves the fields are written: accept state 7 expects s1 to be 0,
            // which a zeroed structure would show anyway.
            e.re_lb.s1 = e.re_lb.s2 = -1;
            __krzm_seterr_reply(&m, &e);
            EXPECT_EQ(e.re_status, c.status);
            if (c.status == RPC_PROGVERSMISMATCH || c.status == RPC_VERSMISMATCH) {
                EXPECT_EQ(e.re_vers.low, (uint64_t)c.a);
                EXPECT_EQ(e.re_vers.high, (uint64_t)c.b);
            } else if (c.status == RPC_AUTHERROR) {
                EXPECT_EQ(e.re_why, c.a);
            } else if (c.status == RPC_FAILED) {
                EXPECT_EQ(e.re_lb.s1, c.a);
                EXPECT_EQ(e.re_lb.s2, c.b);
            } else if (c.status == RPC_SUCCESS) {
                // The last wire byte is the low byte of the big-endian result, so this comparison
                // holds only for results below 256, such as 42 and 43.
                EXPECT_EQ(result, c.wire.back());
            }
            __krzm_xdr_free(xdr_untyped<rpc_msg, __krzm_xdr_replymsg>, &m);
            // Only an accepted reply has a verifier, so the pointer is looked at for those alone.
            if (m.rm_reply.rp_stat == MSG_ACCEPTED) {
                EXPECT_EQ(m.acpted_rply.ar_verf.oa_base, nullptr);
            }
        }
    }
}

TEST(RpcMsg, MalformedRepliesFailAndUnknownStatesMapToFailed)
{
    // Each entry breaks one rule. The oversized verifier has its full padded body, so only its
    // length is at fault, and the cut mismatch has a low version but no high one.
    struct {
        const char *what;
        bytes wire;
    } bad[] = {
        {"reply state 2", words({9, 1, 2, 0})},
        {"reject state 2", words({9, 1, 1, 2, 0})},
        {"direction CALL", words({9, 0, 0, 0, 0, 0})},
        {"verifier of 32745", cat(words({9, 1, 0, 0, 32745}), bytes(32748))},
        {"cut mismatch", words({9, 1, 0, 0, 0, 2, 2})},
    };
    for (auto &c : bad) {
        SCOPED_TRACE(c.what);
        rpc_msg m{};
        memstream in(c.wire, XDR_DECODE);
        EXPECT_FALSE(__krzm_xdr_replymsg(&in.x, &m));
        __krzm_xdr_free(xdr_untyped<rpc_msg, __krzm_xdr_replymsg>, &m);
    }
    rpc_msg m{};
    rpc_err e{};
    // The decoder refuses such states, so they are set by hand to reach the fallback. An unknown
    // reply state is reported in s1; an unknown reject state gives s1 = 1 for denied and s2 = 2.
    m.rm_reply.rp_stat = (reply_stat)2;
    __krzm_seterr_reply(&m, &e);
    EXPECT_EQ(e.re_status, RPC_FAILED);
    EXPECT_EQ(e.re_lb.s1, 2);
    m.rm_reply.rp_stat = MSG_DENIED;
    m.rjcted_rply.rj_stat = (reject_stat)2;
    __krzm_seterr_reply(&m, &e);
    EXPECT_EQ(e.re_status, RPC_FAILED);
    EXPECT_EQ(e.re_lb.s1, 1);
    EXPECT_EQ(e.re_lb.s2, 2);
}

TEST(RpcMsg, AuthenticatorsAndBlocks)
{
    std::string b(32744, 'v');
    opaque_auth a{RPCSEC_GSS, b.data(), 32744};
    bytes w = encode_with([&](XDR *x) { return __krzm_xdr_opaque_auth(x, &a); });
    // Flavor and length take 8 bytes, and 32744 is a multiple of four, so no padding follows.
    EXPECT_EQ(w.size(), 8u + 32744u);
    opaque_auth back{};
    memstream in(w, XDR_DECODE);
    ASSERT_TRUE(__krzm_xdr_opaque_auth(&in.x, &back));
    EXPECT_EQ(back.oa_flavor, RPCSEC_GSS);
    EXPECT_EQ(std::string(back.oa_base, back.oa_length), b);
    __krzm_xdr_free(xdr_untyped<opaque_auth, __krzm_xdr_opaque_auth>, &back);
    // The string really grows to 32745 bytes, and growing may move it, so the base pointer is
    // taken again below.
    b.push_back('v');
    a.oa_length = 32745;
    a.oa_base = b.data();
    EXPECT_TRUE(encode_with([&](XDR *x) { return __krzm_xdr_opaque_auth(x, &a); }).empty());

    // A block is eight fixed bytes on the wire, with no length word and no padding.
    des_block d;
    memcpy(d.c, "8 bytes!", 8);
    bytes dw = encode_with([&](XDR *x) { return __krzm_xdr_des_block(x, &d); });
    EXPECT_EQ(dw, (bytes{'8', ' ', 'b', 'y', 't', 'e', 's', '!'}));
    des_block db{};
    memstream din(dw, XDR_DECODE);
    ASSERT_TRUE(__krzm_xdr_des_block(&din.x, &db));
    EXPECT_EQ(memcmp(db.c, d.c, 8), 0);
}

} // namespace
