// Null-call round trips over TCP on loopback: our client against the libtirpc
// echo server (a child process). libtirpc's own client against the same
// server is rpc_null_tirpc_bench, a separate program so that this one links
// our runtime only.
#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_tcp.h"
#include "tests/rpc/lib/echo_peer.h"

#include <benchmark/benchmark.h>

namespace
{

void BM_OurTcpNullCall(benchmark::State &state)
{
    kptest::echo_server srv;
    struct sockaddr_in sin = srv.address();
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, kptest::KPECHO_PROG, kptest::KPECHO_VERS, &sock, 0, 0);
    if (c == nullptr) {
        state.SkipWithError("no client");
        return;
    }
    struct timeval tmo = {30, 0};
    for (auto _ : state) {
        if (CLNT_CALL(c, kptest::KPECHO_NULL, nullptr, nullptr, nullptr, nullptr, tmo) != RPC_SUCCESS) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    CLNT_DESTROY(c);
}
BENCHMARK(BM_OurTcpNullCall)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
