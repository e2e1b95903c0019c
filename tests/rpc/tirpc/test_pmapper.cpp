// The test port mapper: version 2 of RFC 1833 (set, unset, get port, dump and
// the indirect call) over TCP and UDP, made with rpcgen from tpm.x and linked
// with libtirpc only. The indirect call forwards over UDP to the program's
// registered port on 127.0.0.1 and answers nothing when that fails, as a port
// mapper does for broadcasts.
//   test_pmapper [-4] [-p PORT] [-m PROG,VERS,PROT,PORT]... [-w PROG,PROT,PORT]...
// -p binds PORT (default 7938); -m preloads a mapping; -w maps every version
// of a program (for servers that claim any); -4 binds IPv4 sockets only, for
// broadcasts (a dual-stack socket answers from the address a call was sent
// to, which for a broadcast is no source). The port is printed on stdout
// once both transports are registered.
#include "tpm.h"

#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" void tpm_prog_2(struct svc_req *rqstp, SVCXPRT *transp);

namespace
{

std::vector<tpm_mapping> table;
std::vector<tpm_mapping> any_version; // vers unused

// Raw bytes of an indirect call's results: whatever the reply holds after its header.
struct raw_bytes {
    char buf[8192];
    unsigned int len;
};

bool_t put_raw(XDR *xdrs, void *p)
{
    auto *a = static_cast<tpm_call_args *>(p);
    return xdr_opaque(xdrs, a->args.args_val, a->args.args_len);
}

bool_t get_raw(XDR *xdrs, void *p)
{
    auto *r = static_cast<raw_bytes *>(p);
    r->len = 0;
    while (r->len + 4 <= sizeof r->buf && xdr_opaque(xdrs, r->buf + r->len, 4))
        r->len += 4;
    return 1;
}

// A socket on port of every address, IPv6 and IPv4 alike where the host has IPv6.
bool ipv4_only = false;

int bound_socket(int type, int port)
{
    int one = 1, zero = 0;
    int s = ipv4_only ? -1 : socket(AF_INET6, type, 0);
    if (s >= 0) {
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        struct sockaddr_in6 sin6;
        memset(&sin6, 0, sizeof sin6);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons((uint16_t)port);
        if (bind(s, (struct sockaddr *)&sin6, sizeof sin6) == 0) return s;
        close(s);
    }
    s = socket(AF_INET, type, 0);
    if (s < 0) return -1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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

tpm_mapping *find(unsigned int prog, unsigned int vers, unsigned int prot)
{
    for (auto &m : table)
        if (m.prog == prog && m.vers == vers && m.prot == prot) return &m;
    for (auto &m : any_version)
        if (m.prog == prog && m.prot == prot) return &m;
    return nullptr;
}

} // namespace

extern "C" void *tpmproc_null_2_svc(void *, struct svc_req *)
{
    static char dummy;
    return &dummy;
}

extern "C" bool_t *tpmproc_set_2_svc(tpm_mapping *m, struct svc_req *)
{
    static bool_t ok;
    ok = find(m->prog, m->vers, m->prot) == nullptr;
    if (ok) table.push_back(*m);
    return &ok;
}

extern "C" bool_t *tpmproc_unset_2_svc(tpm_mapping *m, struct svc_req *)
{
    static bool_t ok;
    ok = 0;
    for (size_t i = 0; i < table.size();) {
        if (table[i].prog == m->prog && table[i].vers == m->vers) {
            table.erase(table.begin() + (long)i);
            ok = 1;
        } else {
            i++;
        }
    }
    return &ok;
}

extern "C" u_int *tpmproc_getport_2_svc(tpm_mapping *m, struct svc_req *)
{
    static u_int port;
    tpm_mapping *found = find(m->prog, m->vers, m->prot);
    port = found != nullptr ? found->port : 0;
    return &port;
}

extern "C" tpm_listp *tpmproc_dump_2_svc(void *, struct svc_req *)
{
    static std::vector<tpm_list> nodes;
    static tpm_listp head;
    nodes.assign(table.size(), tpm_list{});
    for (size_t i = 0; i < table.size(); i++) {
        nodes[i].map = table[i];
        nodes[i].next = i + 1 < table.size() ? &nodes[i + 1] : nullptr;
    }
    head = nodes.empty() ? nullptr : &nodes[0];
    return &head;
}

extern "C" tpm_call_result *tpmproc_callit_2_svc(tpm_call_args *a, struct svc_req *)
{
    static tpm_call_result result;
    static raw_bytes raw;
    tpm_mapping *m = find(a->prog, a->vers, IPPROTO_UDP);
    if (m == nullptr) return nullptr;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)m->port);
    int sock = RPC_ANYSOCK;
    struct timeval wait = {1, 0}, total = {10, 0};
    CLIENT *c = clntudp_create(&sin, a->prog, a->vers, wait, &sock);
    if (c == nullptr) return nullptr;
    enum clnt_stat st =
        clnt_call(c, a->proc, (xdrproc_t)put_raw, (char *)a, (xdrproc_t)get_raw, (char *)&raw, total);
    clnt_destroy(c);
    if (st != RPC_SUCCESS) return nullptr;
    result.port = m->port;
    result.res.res_len = raw.len;
    result.res.res_val = raw.buf;
    return &result;
}

int main(int argc, char **argv)
{
    int port = 7938, opt;
    while ((opt = getopt(argc, argv, "4p:m:w:")) != -1) {
        tpm_mapping m;
        switch (opt) {
        case '4':
            ipv4_only = true;
            break;
        case 'p':
            port = atoi(optarg);
            break;
        case 'm':
            if (sscanf(optarg, "%u,%u,%u,%u", &m.prog, &m.vers, &m.prot, &m.port) != 4) {
                fprintf(stderr, "test_pmapper: bad mapping %s\n", optarg);
                return 2;
            }
            table.push_back(m);
            break;
        case 'w':
            m.vers = 0;
            if (sscanf(optarg, "%u,%u,%u", &m.prog, &m.prot, &m.port) != 3) {
                fprintf(stderr, "test_pmapper: bad mapping %s\n", optarg);
                return 2;
            }
            any_version.push_back(m);
            break;
        default:
            fprintf(stderr, "usage: %s [-4] [-p PORT] [-m PROG,VERS,PROT,PORT]... [-w PROG,PROT,PORT]...\n",
                    argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    int ts = bound_socket(SOCK_STREAM, port), us = bound_socket(SOCK_DGRAM, port);
    if (ts < 0 || us < 0) {
        perror("test_pmapper: bind");
        return 1;
    }
    listen(ts, 64);
    SVCXPRT *tcp = svctcp_create(ts, 0, 0), *udp = svcudp_create(us);
    if (tcp == nullptr || udp == nullptr || !svc_register(tcp, TPM_PROG, TPM_VERS, tpm_prog_2, 0) ||
        !svc_register(udp, TPM_PROG, TPM_VERS, tpm_prog_2, 0)) {
        fprintf(stderr, "test_pmapper: cannot serve\n");
        return 1;
    }
    printf("%d\n", port);
    fflush(stdout);
    svc_run();
    return 1;
}
