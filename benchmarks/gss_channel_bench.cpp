// Throughput of the gsskrzmv1 QOP 2 wrap and unwrap (8 KiB and 1 MiB
// messages) and of session-channel messages over a socketpair, in the clear
// and encrypted (a reader thread on the other end).
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/xdr_untyped.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Builds an established context directly, without a handshake. The key is the fixed sequence 0 to
// 127, so two contexts made by separate calls can wrap and unwrap for each other. The caller owns
// the result.
gsskrzmv1_ctx *qop2_ctx()
{
    auto *c = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
    c->state = GSSKRZMV1_CTX_ESTABLISHED;
    c->qop = gsskrzmv1_qop_row(2);
    c->keyid = 7;
    c->keylen = 128;
    c->key = (unsigned char *)malloc(128);
    for (int i = 0; i < 128; i++)
        c->key[i] = (unsigned char)i;
    return c;
}

void BM_Qop2Wrap(benchmark::State &state)
{
    gsskrzmv1_ctx *c = qop2_ctx();
    std::vector<char> msg((size_t)state.range(0), 'w');
    // Points into msg without copying, so msg has to stay alive and unchanged in size during the
    // loop.
    gsskrzmv1_buffer in = {msg.size(), msg.data()};
    for (auto _ : state) {
        gsskrzmv1_buffer out = {0, nullptr};
        if (gsskrzmv1_wrap(c, &in, &out) != nullptr) state.SkipWithError("wrap failed");
        // Each wrap fills a new output buffer; releasing it here keeps memory flat, and its cost
        // is part of the measured time.
        gsskrzmv1_release_buffer(&out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    gsskrzmv1_delete_sec_context(&c);
}
BENCHMARK(BM_Qop2Wrap)->Arg(8 << 10)->Arg(1 << 20);

void BM_Qop2Unwrap(benchmark::State &state)
{
    gsskrzmv1_ctx *c = qop2_ctx();
    std::vector<char> msg((size_t)state.range(0), 'u');
    gsskrzmv1_buffer in = {msg.size(), msg.data()}, tok = {0, nullptr};
    // One token is made before timing and unwrapped again in each iteration, which relies on
    // unwrap leaving tok as it was.
    gsskrzmv1_wrap(c, &in, &tok);
    for (auto _ : state) {
        gsskrzmv1_buffer out = {0, nullptr};
        if (gsskrzmv1_unwrap(c, &tok, &out) != nullptr) state.SkipWithError("unwrap failed");
        gsskrzmv1_release_buffer(&out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    gsskrzmv1_release_buffer(&tok);
    gsskrzmv1_delete_sec_context(&c);
}
BENCHMARK(BM_Qop2Unwrap)->Arg(8 << 10)->Arg(1 << 20);

int received;
errinfo *count_msg(ssnchnl *ch, void *, ssnchnl_message_header *, int32_t)
{
    ssnchnl_stdio_msg m = {0, nullptr};
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
    // Decoding into a null pointer makes XDR allocate the body, so it is freed after every
    // message.
    __krzm_xdr_free(xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>, &m);
    received++;
    return e;
}

// Messages of range(0) bytes per second; range(1) 1 encrypts.
void BM_ChannelMessages(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    bool enc = state.range(1) != 0;
    // the reader owns its channel in its own thread (registries are per thread)
    std::thread reader([&] {
        ssnchnl *r = ssnchnl_create_fd(sv[1], -1, -1);
        if (enc) {
            // Each end gets a context of its own, and the equal keys let the reader unwrap what
            // the writer wraps.
            ssnchnl_secctx s = {qop2_ctx(), ssnchnl_gss_wrap, ssnchnl_gss_unwrap, ssnchnl_gss_release};
            r->ops->control(r, SSNCHNL_CTL_SECCTX, &s);
        }
        // Type 1 is the type the writer passes to send_msg; the handler must be in place before
        // messages are processed.
        ssnchnl_set_msg_handler(r, 1, count_msg, nullptr);
        // An error from process ends the loop only when the channel is closed as well; after other
        // errors the reader goes on, so the writer is not left with a full socket.
        while (r->ops->status(r) != SSNCHNL_CLOSED)
            if (r->ops->process(r) != nullptr && r->ops->status(r) == SSNCHNL_CLOSED) break;
        r->ops->destroy(r);
    });
    ssnchnl *w = ssnchnl_create_fd(sv[0], -1, -1);
    if (enc) {
        // Installed before the first send, so every message of an encrypted run is wrapped.
        ssnchnl_secctx s = {qop2_ctx(), ssnchnl_gss_wrap, ssnchnl_gss_unwrap, ssnchnl_gss_release};
        w->ops->control(w, SSNCHNL_CTL_SECCTX, &s);
    }
    std::vector<char> body((size_t)state.range(0), 'c');
    ssnchnl_stdio_msg m = {(unsigned int)body.size(), body.data()};
    for (auto _ : state)
        if (w->ops->send_msg(w, 1, SSNCHNL_MESSAGE, &m,
                             xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>) != nullptr)
            state.SkipWithError("send failed");
    // The writer's channel is ended and destroyed before the join: the reader leaves its loop only
    // when its channel closes, so joining first would wait forever.
    w->ops->control(w, SSNCHNL_CTL_EXIT, (void *)(intptr_t)0);
    w->ops->destroy(w);
    reader.join();
    state.SetItemsProcessed(state.iterations());
    // Counts body bytes only, without message headers or the growth from wrapping.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
// The pairs are body size and encryption, so {64, 1} sends 64-byte encrypted messages. Wall time
// covers waiting for the reader when the socket is full.
BENCHMARK(BM_ChannelMessages)->Args({64, 0})->Args({64, 1})->Args({4096, 0})->Args({4096, 1})->UseRealTime();

} // namespace

BENCHMARK_MAIN();
