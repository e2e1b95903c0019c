// libtirpc's own TCP client making null calls to the libtirpc echo server on
// loopback: the comparison figure for rpc_null_bench. Links libtirpc only.
#include "kpecho.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The echo server runs as a forked child that prints its port on standard output, which the parent
// reads through a pipe. Only the calls are timed, not the start of the server.
void BM_TirpcTcpNullCall(benchmark::State &state)
{
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe's write end, and the two spare descriptors
        // are closed before the exec.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(KP_ECHO_SERVER, KP_ECHO_SERVER, (char *)nullptr);
        // Reached only when the exec failed; _exit leaves the parent's copied stdio buffers and
        // exit handlers alone.
        _exit(127);
    }
    // With this end still open here, fscanf would never see end of file if the child died without
    // printing.
    close(fds[1]);
    FILE *in = fdopen(fds[0], "r");
    int port = 0;
    // Port 0 marks a failed start and leads to the skip below.
    if (in == nullptr || fscanf(in, "%d", &port) != 1) port = 0;
    if (in != nullptr) fclose(in);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = RPC_ANYSOCK;
    CLIENT *c = port != 0 ? clnttcp_create(&sin, KPECHO_PROG, KPECHO_VERS, &sock, 0, 0) : nullptr;
    if (c == nullptr) {
        state.SkipWithError("no client");
    } else {
        struct timeval tmo = {30, 0};
        for (auto _ : state) {
            if (clnt_call(c, KPECHO_NULL, (xdrproc_t)(void (*)(void))xdr_void, nullptr,
                          (xdrproc_t)(void (*)(void))xdr_void, nullptr, tmo) != RPC_SUCCESS) {
                state.SkipWithError("call failed");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations());
        clnt_destroy(c);
    }
    // Runs on the failure path too, so that no server or zombie is left behind.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_TirpcTcpNullCall)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
