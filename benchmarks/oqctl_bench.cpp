// The dedup engine's control protocol on the local host: round trips of a
// state request over the control connection, and MB/s of save-stream bytes
// over the data connection, with an engine thread at the other end.
#include "bxr/oqctl/oqctl.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// The engine's half: announces itself, answers OPEN and GET_STATE, ends at CLOSE.
void engine(unsigned short ctlport, unsigned short dataport)
{
    oqctl_conn *c = oqctl_connect("localhost", ctlport, nullptr);
    int data = oqctl_connect_socket("localhost", dataport);
    if (c == nullptr || data < 0) abort();
    std::thread sink([data] {
        std::vector<char> buf(1 << 20);
        while (read(data, buf.data(), buf.size()) > 0) {
        }
        close(data);
    });
    oqctl_connect_args hello = {OQCTL_CONNECTED, OQCTL_VERSION, nullptr};
    oqctl_msg m = {};
    m.procedure = OQCTL_NOTIFY_CONNECT;
    m.sequence = 1;
    m.body = &hello;
    m.proc = oqctl_proc_lookup(OQCTL_NOTIFY_CONNECT, OQCTL_VERSION)->args;
    msg_send(c, &m);
    for (bool on = true; on && !oqctl_is_closed(c);) {
        oqctl_msg r = {};
        if (msg_recv(c, &r, 0) != 0) continue;
        oqctl_status_reply ok = {0};
        oqctl_state_reply st = {0, 0, OQCTL_STATE_ACTIVE, 0};
        oqctl_msg a = {};
        a.procedure = r.procedure;
        a.type = OQCTL_REPLY;
        a.reply_sequence = r.sequence;
        a.proc = oqctl_proc_lookup(r.procedure, OQCTL_VERSION)->reply;
        if (r.procedure == OQCTL_OPEN) a.body = &ok;
        if (r.procedure == OQCTL_GET_STATE) a.body = &st;
        if (r.procedure == OQCTL_CLOSE) on = false;
        oqctl_free_body(c, &r);
        if (on) msg_send(c, &a);
    }
    oqctl_shutdown(c);
    sink.join();
}

int accept_one(int listener)
{
    struct pollfd p = {listener, POLLIN, 0};
    for (;;) {
        if (poll(&p, 1, -1) != 1) return -1;
        int s = oqctl_accept(listener, 0);
        if (s >= 0) return s;
    }
}

struct session {
    oqctl_conn *c = nullptr;
    oqctl_data_conn *d = nullptr;
    std::thread peer;
    session()
    {
        unsigned short cp = 0, dp = 0;
        int cl = oqctl_bind("localhost", &cp), dl = oqctl_bind("localhost", &dp);
        peer = std::thread(engine, cp, dp);
        c = oqctl_open(oqctl_conn_create(accept_one(cl), nullptr));
        d = oqctl_data_conn_create(accept_one(dl), nullptr);
        close(cl);
        close(dl);
    }
    ~session()
    {
        oqctl_close(&c);
        oqctl_data_conn_close(d);
        peer.join();
    }
};

void BM_StateRoundTrip(benchmark::State &state)
{
    session s;
    if (s.c == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        oqctl_state_reply *r = nullptr;
        if (oqctl_get_state(s.c, &r) != 0) {
            state.SkipWithError("call failed");
            break;
        }
        oqctl_free_reply(s.c, OQCTL_GET_STATE, r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateRoundTrip)->UseRealTime();

void BM_DataConnection(benchmark::State &state)
{
    session s;
    std::vector<char> block((size_t)state.range(0), 'x');
    char *p = block.data();
    for (auto _ : state) {
        if (!__krzm_xdr_opaque(&s.d->out, p, (unsigned)block.size()) ||
            !s.d->out.x_ops->x_control(&s.d->out, XDR_CTL_FLUSH, nullptr)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)block.size());
}
BENCHMARK(BM_DataConnection)->Arg(65536)->Arg(1 << 20)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
