// The test echo server: a libtirpc program (made from kpecho.x) over TCP and
// UDP on one port number, serving a null procedure, an echo of opaque bytes,
// a call that sleeps, and a switch that rejects the credential of the next
// calls. It links libtirpc only, never our runtime.
//   echo_server [-p PORT] [-r] [-d N]
// -p binds PORT (default: a free port); -r registers with rpcbind; -d drops
// the first N UDP requests without a reply. The port is printed on stdout.
#include "kpecho.h"

#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" void kpecho_prog_1(struct svc_req *rqstp, SVCXPRT *transp);

// A source file linked in beside this one may register more (for example an
// authentication flavour with svc_auth_reg) before the server starts.
extern "C" void echo_server_extra_init(void) __attribute__((weak));

namespace
{

unsigned int reject_next = 0; // calls still to be answered AUTH_REJECTEDCRED
unsigned int udp_drops = 0;   // UDP requests still to be dropped
kpecho_bytes echo_result;     // the last echo's result, freed by the next

SVCXPRT *udp_xprt; // the UDP transport

// One dispatcher for both transports: libtirpc keeps one per program and version.
void dispatch(struct svc_req *rqstp, SVCXPRT *transp)
{
    if (transp == udp_xprt && udp_drops > 0) {
        udp_drops--;
        return;
    }
    if (reject_next > 0 && rqstp->rq_proc != KPECHO_REJECT_NEXT) {
        reject_next--;
        svcerr_auth(transp, AUTH_REJECTEDCRED);
        return;
    }
    kpecho_prog_1(rqstp, transp);
}

int bound_socket(int type, int port)
{
    int s = socket(AF_INET, type, 0);
    if (s < 0) return -1;
    int one = 1;
    if (type == SOCK_STREAM) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    if (bind(s, (struct sockaddr *)&sin, sizeof sin) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int local_port(int s)
{
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    if (getsockname(s, (struct sockaddr *)&sin, &len) != 0) return -1;
    return ntohs(sin.sin_port);
}

} // namespace

extern "C" void *kpecho_null_1_svc(void *, struct svc_req *)
{
    static char dummy;
    return &dummy;
}

extern "C" kpecho_bytes *kpecho_echo_1_svc(kpecho_bytes *arg, struct svc_req *)
{
    free(echo_result.kpecho_bytes_val);
    echo_result.kpecho_bytes_len = arg->kpecho_bytes_len;
    echo_result.kpecho_bytes_val = (char *)malloc(arg->kpecho_bytes_len + 1);
    if (echo_result.kpecho_bytes_val == nullptr) return nullptr;
    if (arg->kpecho_bytes_len > 0)
        memcpy(echo_result.kpecho_bytes_val, arg->kpecho_bytes_val, arg->kpecho_bytes_len);
    return &echo_result;
}

extern "C" u_int *kpecho_sleep_1_svc(u_int *ms, struct svc_req *)
{
    static u_int slept;
    poll(nullptr, 0, (int)*ms);
    slept = *ms;
    return &slept;
}

extern "C" void *kpecho_reject_next_1_svc(u_int *count, struct svc_req *)
{
    static char dummy;
    reject_next = *count;
    return &dummy;
}

int main(int argc, char **argv)
{
    int port = 0, reg = 0, opt;
    while ((opt = getopt(argc, argv, "p:rd:")) != -1) {
        switch (opt) {
        case 'p':
            port = atoi(optarg);
            break;
        case 'r':
            reg = 1;
            break;
        case 'd':
            udp_drops = (unsigned int)atoi(optarg);
            break;
        default:
            fprintf(stderr, "usage: %s [-p PORT] [-r] [-d N]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    int ts = -1, us = -1;
    for (int attempt = 0; attempt < 100 && us < 0; attempt++) {
        if (ts >= 0) close(ts);
        ts = bound_socket(SOCK_STREAM, port);
        if (ts < 0) break;
        us = bound_socket(SOCK_DGRAM, local_port(ts));
        if (port != 0) break;
    }
    if (ts < 0 || us < 0) {
        perror("echo_server: bind");
        return 1;
    }
    listen(ts, 64);
    SVCXPRT *tcp = svctcp_create(ts, 0, 0);
    SVCXPRT *udp = udp_xprt = svcudp_create(us);
    if (tcp == nullptr || udp == nullptr) {
        fprintf(stderr, "echo_server: cannot create the transports\n");
        return 1;
    }
    if (reg) pmap_unset(KPECHO_PROG, KPECHO_VERS);
    if (!svc_register(tcp, KPECHO_PROG, KPECHO_VERS, dispatch, reg ? IPPROTO_TCP : 0) ||
        !svc_register(udp, KPECHO_PROG, KPECHO_VERS, dispatch, reg ? IPPROTO_UDP : 0)) {
        fprintf(stderr, "echo_server: cannot register\n");
        return 1;
    }
    if (echo_server_extra_init) echo_server_extra_init();
    printf("%d\n", local_port(ts));
    fflush(stdout);
    svc_run();
    return 1;
}
