/*
** Registration of a server's programs with the product's port mapper on
** this host, and their withdrawal.
*/
#include "rpc/lib/svc_pmap.h"

#include "liblocal/debug.h"
#include "liblocal/kp_inet.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/pmap_clnt.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

static bool_t pmap_arg(XDR *xdrs, void *map)
{
    return __krzm_xdr_pmap(xdrs, (struct pmap *)map);
}

static bool_t bool_res(XDR *xdrs, void *value)
{
    return __krzm_xdr_bool(xdrs, (bool_t *)value);
}

/* Copies a resolved entry into addr with the port mapper's port; 0 for a family other than IPv4 or IPv6. */
static int entry_address(const struct addrinfo *a, int port, kp_inet_addr *addr)
{
    if (a->ai_addr == nullptr || a->ai_addrlen > sizeof *addr) return 0;
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) return 0;
    memset(addr, 0, sizeof *addr);
    memcpy(addr, a->ai_addr, a->ai_addrlen);
    kp_inet_setport(addr, htons((uint16_t)port));
    return 1;
}

/* Whether an address of another IPv4 or IPv6 entry follows a: a port mapper that refuses on
   this address may be reached on that one, so the refusal is not told. */
static int more_addresses(const struct addrinfo *a)
{
    for (const struct addrinfo *n = a->ai_next; n != nullptr; n = n->ai_next)
        if (n->ai_family == AF_INET || n->ai_family == AF_INET6) return 1;
    return 0;
}

/* The text of the client's last error after its first colon (the whole text when it has none). */
static const char *error_tail(CLIENT *clnt)
{
    const char *text = __krzm_clnt_sperror(clnt, nullptr);
    const char *colon = strchr(text, ':');
    if (colon == nullptr) return text;
    colon++;
    while (*colon == ' ')
        colon++;
    return colon;
}

int __krzm_pmap_set(uint64_t program, uint64_t version, int protocol, unsigned short port)
{
    int system_port = 0, pmap_port = PMAP_PRODUCT_PORT;
    pmap_get_portmapper_ports(&system_port, &pmap_port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    struct addrinfo *list = nullptr;
    int rc = kp_getaddrinfo("localhost", nullptr, &hints, &list);
    if (rc != 0) {
        if (KP_DEBUG_ON(1)) debugprintf("Cannot resolve portmapper on local host: %s\n", gai_strerror(rc));
        return 0;
    }
    int result = 0;
    for (struct addrinfo *a = list; a != nullptr && result != 1; a = a->ai_next) {
        kp_inet_addr addr;
        if (!entry_address(a, pmap_port, &addr)) continue;
        int sock = -1;
        clnttcp_more_addresses(more_addresses(a));
        CLIENT *clnt = __krzm_clnttcp_create(&addr.sa, PMAPPROG, PMAPVERS, &sock, 400, 400);
        clnttcp_more_addresses(0);
        if (clnt == nullptr) continue;
        if (KP_DEBUG_ON(3))
            debugprintf("Attempting to register %lu (vers %lu) service with portmapper (%d)\n",
                        (unsigned long)program, (unsigned long)version, pmap_port);
        struct pmap map = {(uint32_t)program, (uint32_t)version, (uint32_t)protocol, port};
        bool_t accepted = 0;
        struct timeval tmo = {60, 0};
        enum clnt_stat st = CLNT_CALL(clnt, PMAPPROC_SET, pmap_arg, &map, bool_res, &accepted, tmo);
        if (st != RPC_SUCCESS) {
            if (KP_DEBUG_ON(1))
                debugprintf("Cannot register service with portmapper: %s\n", error_tail(clnt));
            result = 0;
        } else {
            /* A port mapper that refuses the mapping has not registered it. */
            result = accepted ? 1 : 0;
            if (!accepted && KP_DEBUG_ON(1))
                debugprintf("Cannot register service with portmapper: %s\n",
                            "the port mapper refused the mapping");
        }
        CLNT_DESTROY(clnt);
    }
    if (result == 1) {
        if (KP_DEBUG_ON(3))
            debugprintf("Successfully registered service %lu with portmapper (%d)\n", (unsigned long)program,
                        pmap_port);
        populate_pmaps((uint32_t)program, (uint32_t)version, (unsigned int)protocol, port, 1);
    }
    kp_freeaddrinfo(list);
    return result;
}

void __krzm_pmap_unset(uint64_t program, uint64_t version)
{
    int system_port = 0, pmap_port = PMAP_PRODUCT_PORT;
    pmap_get_portmapper_ports(&system_port, &pmap_port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    int rc = kp_getaddrinfo("localhost", nullptr, &hints, &list);
    if (rc != 0) {
        if (KP_DEBUG_ON(1)) debugprintf("Cannot register service: %s\n", gai_strerror(rc));
        return;
    }
    for (struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        kp_inet_addr addr;
        if (!entry_address(a, pmap_port, &addr)) continue;
        int sock = -1;
        clnttcp_more_addresses(more_addresses(a));
        CLIENT *clnt = __krzm_clnttcp_create(&addr.sa, PMAPPROG, PMAPVERS, &sock, 400, 400);
        clnttcp_more_addresses(0);
        if (clnt == nullptr) continue;
        struct pmap map = {(uint32_t)program, (uint32_t)version, 0, 0};
        bool_t done = 0;
        struct timeval tmo = {5, 0};
        enum clnt_stat st = CLNT_CALL(clnt, PMAPPROC_UNSET, pmap_arg, &map, bool_res, &done, tmo);
        CLNT_DESTROY(clnt);
        if (st == RPC_SUCCESS) break;
    }
    kp_freeaddrinfo(list);
}
