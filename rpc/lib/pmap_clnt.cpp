/*
** The port mapper client: look-ups at the product's and the system's port
** mappers with the per-thread cache and its environment form, the naming of
** a port, the indirect call, ping and broadcast, and the protocol's records.
*/
#include "rpc/lib/pmap_clnt.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clnt_udp.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/rpc_state.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* ---- records ---- */

static void free_pmaplist(struct pmaplist *list)
{
    while (list != nullptr) {
        struct pmaplist *next = list->pml_next;
        free(list);
        list = next;
    }
}

/*
** Walks the list over the node routine without recursion, so that a long list
** from a peer cannot exhaust the stack.
*/
bool_t __krzm_xdr_pmaplist(XDR *xdrs, struct pmaplist **list)
{
    if (list == nullptr) return 0;
    if (xdrs->x_op == XDR_FREE) {
        free_pmaplist(*list);
        *list = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        for (struct pmaplist *p = *list;; p = p->pml_next) {
            bool_t more = p != nullptr;
            if (!__krzm_xdr_bool(xdrs, &more)) return 0;
            if (!more) return 1;
            if (!__krzm_xdr_pmaplist_node(xdrs, p)) return 0;
        }
    }
    if (xdrs->x_op != XDR_DECODE) return 0;
    *list = nullptr;
    struct pmaplist **tail = list;
    for (unsigned int n = 0;; n++) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(xdrs, &more)) break;
        if (!more) return 1;
        if (n >= PMAP_LIST_MAX) break;
        struct pmaplist *node = (struct pmaplist *)calloc(1, sizeof *node);
        if (node == nullptr) break;
        *tail = node;
        tail = &node->pml_next;
        if (!__krzm_xdr_pmaplist_node(xdrs, node)) break;
    }
    free_pmaplist(*list);
    *list = nullptr;
    return 0;
}

static bool_t pmaplist_proc(XDR *xdrs, void *list)
{
    return __krzm_xdr_pmaplist(xdrs, (struct pmaplist **)list);
}

static bool_t pmap_proc(XDR *xdrs, void *map)
{
    return __krzm_xdr_pmap(xdrs, (struct pmap *)map);
}

static bool_t u_short_proc(XDR *xdrs, void *value)
{
    return __krzm_xdr_u_short(xdrs, (unsigned short *)value);
}

/* By hand: the arguments' length is written after them, when it is known. */
bool_t __krzm_xdr_rmtcall_args(XDR *xdrs, struct rmtcallargs *args)
{
    if (args == nullptr) return 0;
    if (!__krzm_xdr_uint32_t(xdrs, &args->prog) || !__krzm_xdr_uint32_t(xdrs, &args->vers) ||
        !__krzm_xdr_uint32_t(xdrs, &args->proc))
        return 0;
    if (xdrs->x_op != XDR_ENCODE) {
        if (!__krzm_xdr_uint32_t(xdrs, &args->arglen)) return 0;
        return args->xdr_args == nullptr || args->xdr_args(xdrs, args->args_ptr);
    }
    unsigned int lenpos = xdr_getpos(xdrs);
    uint32_t zero = 0;
    if (!__krzm_xdr_uint32_t(xdrs, &zero)) return 0;
    unsigned int argpos = xdr_getpos(xdrs);
    if (args->xdr_args != nullptr && !args->xdr_args(xdrs, args->args_ptr)) return 0;
    unsigned int endpos = xdr_getpos(xdrs);
    if (endpos < argpos) return 0;
    args->arglen = endpos - argpos;
    if (!xdr_setpos(xdrs, lenpos)) return 0;
    if (!__krzm_xdr_uint32_t(xdrs, &args->arglen)) return 0;
    return xdr_setpos(xdrs, endpos);
}

/* By hand: the results go through the caller's routine, the port into the caller's word. */
bool_t __krzm_xdr_rmtcallres(XDR *xdrs, struct rmtcallres *res)
{
    if (res == nullptr || res->xdr_results == nullptr) return 0;
    uint32_t port = res->port_ptr != nullptr ? *res->port_ptr : 0;
    if (!__krzm_xdr_uint32_t(xdrs, &port)) return 0;
    if (res->port_ptr != nullptr) *res->port_ptr = port;
    if (!__krzm_xdr_uint32_t(xdrs, &res->resultslen)) return 0;
    return res->xdr_results(xdrs, res->results_ptr);
}

static bool_t rmtcall_args_proc(XDR *xdrs, void *args)
{
    return __krzm_xdr_rmtcall_args(xdrs, (struct rmtcallargs *)args);
}

static bool_t rmtcallres_proc(XDR *xdrs, void *res)
{
    return __krzm_xdr_rmtcallres(xdrs, (struct rmtcallres *)res);
}

/* ---- the port mappers' ports ---- */

static kp_once_t ports_once = KP_ONCE_INIT;
static int system_pmap_port = PMAP_NO_SYSTEM_PORT;

static void find_system_port(void)
{
    if (KP_DEBUG_ON(4)) debugprintf("Default to using the system portmapper for garrison workflow.\n");
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = nullptr;
    int port = 0;
    if (kp_getaddrinfo(nullptr, "sunrpc", &hints, &res) == 0 && res != nullptr) {
        port = ntohs(kp_inet_getport((const kp_inet_addr *)res->ai_addr));
        kp_freeaddrinfo(res);
    }
    if (port > 0) {
        system_pmap_port = port;
        if (KP_DEBUG_ON(4)) debugprintf("Found system portmapper port, setting to %d.\n", port);
    } else {
        system_pmap_port = PMAP_NO_SYSTEM_PORT;
        if (KP_DEBUG_ON(1)) debugprintf("Did not find system portmapper port, setting to -1.\n");
    }
}

int pmap_get_portmapper_ports(int *system_port, int *product_port)
{
    kp_once(&ports_once, find_system_port);
    if (system_port != nullptr) *system_port = system_pmap_port;
    if (product_port != nullptr) {
        *product_port = PMAP_PRODUCT_PORT;
        return PMAP_PRODUCT_PORT;
    }
    return system_pmap_port;
}

/* ---- the cache ---- */

/* The programs that may be cached, all over TCP; version and port hold the last values stored. */
static struct {
    uint32_t prog, vers, prot;
    int port;
} cacheable[] = {{390113, 0, 6, 0}, {390435, 0, 6, 0}, {390436, 0, 6, 0}, {390103, 0, 6, 0},
                 {390109, 0, 6, 0}, {390110, 0, 6, 0}, {390107, 0, 6, 0}, {390105, 0, 6, 0},
                 {390433, 0, 6, 0}, {390114, 0, 6, 0}};

static pmap_fallback_fn fallback_fn = nullptr;

static int cacheable_row(uint32_t prog, unsigned int prot)
{
    for (size_t i = 0; i < sizeof cacheable / sizeof cacheable[0]; i++)
        if (cacheable[i].prog == prog && cacheable[i].prot == prot) return (int)i;
    return -1;
}

static int cache_disabled(void)
{
    return __atomic_load_n(&get_rpc_p_varp()->pmap_cache_disabled, __ATOMIC_RELAXED);
}

static struct pmap_cache_entry *find_entry(rpc_t *t, uint32_t prog, uint32_t vers, uint32_t prot)
{
    for (struct pmap_cache_entry *e = t->pmap_cache; e != nullptr; e = e->next)
        if (e->prog == prog && e->vers == vers && e->prot == prot) return e;
    return nullptr;
}

/* Writes the whole cache into BXRENV_PMAPS. */
static void export_cache(rpc_t *t)
{
    char text[PMAP_ENV_BUFSIZE];
    size_t n = 0;
    text[0] = '\0';
    for (struct pmap_cache_entry *e = t->pmap_cache; e != nullptr && n <= PMAP_ENV_TEXT_LIMIT; e = e->next) {
        int w = snprintf(text + n, sizeof text - n, "{%lu,%lu,%lu,%lu}", (unsigned long)e->prog,
                         (unsigned long)e->vers, (unsigned long)e->prot, (unsigned long)e->port);
        if (w < 0 || (size_t)w >= sizeof text - n) break;
        n += (size_t)w;
    }
    text[n] = '\0';
    add_to_environment(PMAP_ENV_NAME, text, 0);
}

/* Adds or updates a mapping; new ones go to the front, or to the back while the environment is read. */
static void cache_add(rpc_t *t, uint32_t prog, uint32_t vers, uint32_t prot, int port, int at_back)
{
    struct pmap_cache_entry *e = find_entry(t, prog, vers, prot);
    if (e != nullptr) {
        e->port = port;
        return;
    }
    e = (struct pmap_cache_entry *)calloc(1, sizeof *e);
    if (e == nullptr) return;
    e->prog = prog;
    e->vers = vers;
    e->prot = prot;
    e->port = port;
    if (!at_back) {
        e->next = t->pmap_cache;
        t->pmap_cache = e;
        return;
    }
    struct pmap_cache_entry **tail = &t->pmap_cache;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = e;
}

/* A decimal number of the text from p up to end, cut to a signed 32-bit value. */
static int32_t number_between(const char *p, const char *end)
{
    char buf[32];
    size_t n = (size_t)(end - p);
    if (n >= sizeof buf) n = sizeof buf - 1;
    memcpy(buf, p, n);
    buf[n] = '\0';
    return (int32_t)strtoll(buf, nullptr, 10);
}

/* Reads BXRENV_PMAPS into the thread's cache once; the value itself is left as it is. */
static void load_env(rpc_t *t)
{
    if (t->pmap_cache_loaded) return;
    t->pmap_cache_loaded = 1;
    const char *text = getenv(PMAP_ENV_NAME);
    if (text == nullptr) return;
    const char *p = text;
    while (*p == '{') {
        const char *c1 = strchr(p + 1, ',');
        const char *c2 = c1 != nullptr ? strchr(c1 + 1, ',') : nullptr;
        const char *c3 = c2 != nullptr ? strchr(c2 + 1, ',') : nullptr;
        const char *end = c3 != nullptr ? strchr(c3 + 1, '}') : nullptr;
        if (end == nullptr) break;
        int32_t prog = number_between(p + 1, c1), vers = number_between(c1 + 1, c2);
        int32_t prot = number_between(c2 + 1, c3), port = number_between(c3 + 1, end);
        /* A port outside 1 to 65535 would wrap in the 16-bit field and send the call elsewhere. */
        if (port >= 1 && port <= 65535) cache_add(t, (uint32_t)prog, (uint32_t)vers, (uint32_t)prot, port, 1);
        p = end + 1;
    }
}

/* The cached port of program, version and protocol, or 0. */
static int cache_lookup(uint32_t prog, uint32_t vers, uint32_t prot)
{
    if (cache_disabled()) return 0;
    rpc_t *t = get_rpc_t_varp();
    load_env(t);
    struct pmap_cache_entry *e = find_entry(t, prog, vers, prot);
    return e != nullptr ? e->port : 0;
}

int populate_pmaps(uint32_t program, uint32_t version, unsigned int protocol, int port, int export_env)
{
    int row = cacheable_row(program, protocol);
    if (row < 0) return 0;
    __atomic_store_n(&cacheable[row].vers, version, __ATOMIC_RELAXED);
    __atomic_store_n(&cacheable[row].port, port, __ATOMIC_RELAXED);
    rpc_t *t = get_rpc_t_varp();
    load_env(t);
    cache_add(t, program, version, protocol, port, 0);
    if (export_env) export_cache(t);
    return 1;
}

void add_pamp_to_env(uint32_t program, uint32_t version)
{
    int port = cache_lookup(program, version, IPPROTO_TCP);
    if (port != 0) populate_pmaps(program, version, IPPROTO_TCP, port, 1);
}

void pmap_unset_cache(uint32_t program, uint32_t version)
{
    rpc_t *t = get_rpc_t_varp();
    for (struct pmap_cache_entry **pp = &t->pmap_cache; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->prog == program && (*pp)->vers == version) {
            struct pmap_cache_entry *gone = *pp;
            *pp = gone->next;
            free(gone);
            break;
        }
    }
    export_cache(t);
}

void pmap_cache_release(rpc_t *t)
{
    struct pmap_cache_entry *e = t->pmap_cache;
    while (e != nullptr) {
        struct pmap_cache_entry *next = e->next;
        free(e);
        e = next;
    }
    t->pmap_cache = nullptr;
}

/*
** The loaded flag stays set: reading the environment again would bring back
** the stale port that made a connection fail.
*/
void pmap_cache_clear(void)
{
    rpc_t *t = get_rpc_t_varp();
    pmap_cache_release(t);
    t->pmap_cache_loaded = 1;
}

void disable_cacheable_pmap(void)
{
    __atomic_store_n(&get_rpc_p_varp()->pmap_cache_disabled, 1, __ATOMIC_RELAXED);
}

void pmap_fallback(pmap_fallback_fn function)
{
    fallback_fn = function;
}

/* ---- look-ups ---- */

static void set_port(struct sockaddr *address, int port)
{
    kp_inet_setport((kp_inet_addr *)address, htons((uint16_t)port));
}

static int is_local(const struct sockaddr *address)
{
    kp_inet_addr a;
    memset(&a, 0, sizeof a);
    size_t len = address->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    memcpy(&a, address, len);
    return kp_inet_islocaladdr(&a);
}

static char *address_text(const struct sockaddr *address, char *buf, size_t size)
{
    kp_inet_addr a;
    memset(&a, 0, sizeof a);
    size_t len = address->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    memcpy(&a, address, len);
    if (kp_inet_ntop(&a, buf, size) == nullptr) snprintf(buf, size, "?");
    return buf;
}

/* Sets the thread's creation error to 14 with the error record err embedded. */
static void set_pmapfailure(const struct rpc_err *err)
{
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    ce->cf_stat = RPC_PMAPFAILURE;
    ce->cf_error = *err;
}

/* Asks the port mapper on pmap_port at address for the port of program, version and protocol. */
static unsigned short ask_portmapper(struct sockaddr *address, uint32_t program, uint32_t version,
                                     unsigned int protocol, int pmap_port, int fallback_allowed)
{
    set_port(address, pmap_port);
    int sock = -1;
    CLIENT *clnt;
    if (protocol == IPPROTO_UDP)
        clnt = __krzm_clntudp_bufcreate(address, PMAPPROG, PMAPVERS, {25, 0}, &sock, 400, 400);
    else
        clnt = __krzm_clnttcp_create(address, PMAPPROG, PMAPVERS, &sock, 400, 400);
    unsigned short port = 0;
    if (clnt == nullptr) {
        /* The port mapper itself was not reached: say so, with why. */
        struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
        struct rpc_err inner = ce->cf_error;
        inner.re_status = ce->cf_stat;
        set_pmapfailure(&inner);
    } else {
        struct pmap query = {program, version, protocol, 0};
        struct timeval tmo = {25, 0};
        enum clnt_stat st = CLNT_CALL(clnt, PMAPPROC_GETPORT, pmap_proc, &query, u_short_proc, &port, tmo);
        if (st != RPC_SUCCESS) {
            struct rpc_err err;
            CLNT_GETERR(clnt, &err);
            set_pmapfailure(&err);
            port = 0;
        } else if (port == 0) {
            char buf[INET6_ADDRSTRLEN + 1];
            if (KP_DEBUG_ON(1))
                debugprintf("RPC service %lu (vers %lu) not registered on %s\n", (unsigned long)program,
                            (unsigned long)version, address_text(address, buf, sizeof buf));
            get_rpc_t_varp()->createerr.cf_stat = RPC_PROGNOTREGISTERED;
        }
        clnt_destroy_with_auth(&clnt);
    }
    if (port == 0 && fallback_allowed && fallback_fn != nullptr)
        port = fallback_fn(program, version, protocol);
    set_port(address, 0);
    return port;
}

unsigned short pmap_service_getport(struct sockaddr *address, uint32_t program, uint32_t version,
                                    unsigned int protocol, int flags)
{
    int system_port = 0, product_port = 0;
    pmap_get_portmapper_ports(&system_port, &product_port);
    int cached = cache_lookup(program, version, protocol);
    int local = is_local(address);
    if (cached != 0 && local) return (unsigned short)cached;
    unsigned short result = (unsigned short)cached;
    if (flags & PMAP_ASK_PRODUCT)
        result = ask_portmapper(address, program, version, protocol, product_port, 0);
    if (result != 0) {
        if (!cache_disabled() && local) populate_pmaps(program, version, protocol, result, 0);
        return result;
    }
    if ((flags & PMAP_ASK_SYSTEM) && system_port != PMAP_NO_SYSTEM_PORT)
        return ask_portmapper(address, program, version, protocol, system_port, 1);
    return 0;
}

unsigned short __krzm_pmap_getport(struct sockaddr *address, uint32_t program, uint32_t version,
                                   unsigned int protocol)
{
    return pmap_service_getport(address, program, version, protocol, PMAP_ASK_PRODUCT);
}

/* ---- naming a port ---- */

static const char client_services[] = "client services";

const char *pmap_port_getservice(const char *host, int port, char *buffer)
{
    if (port == PMAP_PRODUCT_PORT) return "portmapper";
    if (host == nullptr || host[0] == '\0') return client_services;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    int rc = kp_getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        msg_print(172081, rc + 13000, MSG_DEST_STDERR,
                  "Unable to retrieve the DNS information for host '%s': %s.\n", STX_KIND_HOST, host,
                  STX_KIND_ERRTEXT, gai_strerror(rc));
        return client_services;
    }
    const char *result = client_services;
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        kp_inet_addr a;
        memset(&a, 0, sizeof a);
        memcpy(&a, ai->ai_addr, ai->ai_addrlen <= sizeof a ? ai->ai_addrlen : sizeof a);
        set_port(&a.sa, PMAP_PRODUCT_PORT);
        int sock = -1;
        CLIENT *clnt = __krzm_clnttcp_create(&a.sa, PMAPPROG, PMAPVERS, &sock, 50, 500);
        if (clnt == nullptr) {
            char buf[INET6_ADDRSTRLEN + 1];
            msg_print(172082, 23012, MSG_DEST_STDERR,
                      "Unable to access the BXR port mapper on host '%s': %s.\n", STX_KIND_ADDRESS,
                      address_text(&a.sa, buf, sizeof buf), STX_KIND_ERRTEXT,
                      __krzm_clnt_spcreateerror(nullptr));
            continue;
        }
        struct pmaplist *maps = nullptr;
        struct timeval tmo = {20, 0};
        enum clnt_stat st =
            CLNT_CALL(clnt, PMAPPROC_DUMP, __krzm_xdr_void, nullptr, pmaplist_proc, &maps, tmo);
        if (st != RPC_SUCCESS) {
            msg_print(172083, 23012, MSG_DEST_STDERR, "Unable to access the BXR port mapper: %s.\n",
                      STX_KIND_ERRTEXT, __krzm_clnt_sperror(clnt, nullptr));
            clnt_destroy_with_auth(&clnt);
            break;
        }
        if (maps == nullptr) {
            msg_print(172084, 12000, MSG_DEST_STDOUT, "No remote programs are registered.\n");
            memcpy(buffer, client_services, 7); /* cut to 7 characters, as every name here */
            buffer[7] = '\0';
            clnt_destroy_with_auth(&clnt);
            result = buffer;
            break;
        }
        int named = 0;
        for (struct pmaplist *m = maps; m != nullptr; m = m->pml_next) {
            if ((int)m->pml_map.pm_port != port) continue;
            struct rpcent *rpc = kp_getrpcbynumber((int)m->pml_map.pm_prog);
            if (rpc == nullptr || rpc->r_name == nullptr) continue;
            snprintf(buffer, 8, "%s", rpc->r_name);
            named = 1;
        }
        __krzm_xdr_free(pmaplist_proc, &maps);
        clnt_destroy_with_auth(&clnt);
        if (named) result = buffer;
        break;
    }
    kp_freeaddrinfo(list);
    return result;
}

/* ---- indirect call and ping ---- */

/* One indirect call through the port mapper at address (its port already set), retrying every wait. */
static enum clnt_stat rmtcall(struct sockaddr *address, uint32_t program, uint32_t version,
                              uint32_t procedure, xdrproc_t encode, void *args, xdrproc_t decode,
                              void *results, struct timeval wait, struct timeval timeout, uint32_t *port)
{
    int sock = -1;
    CLIENT *clnt = __krzm_clntudp_create(address, PMAPPROG, PMAPVERS, wait, &sock);
    if (clnt == nullptr) return RPC_FAILED;
    uint32_t got = 0;
    struct rmtcallargs a = {program, version, procedure,
                            0,       args,    encode != nullptr ? encode : __krzm_xdr_void};
    struct rmtcallres r = {&got, 0, results, decode != nullptr ? decode : __krzm_xdr_void};
    enum clnt_stat st = CLNT_CALL(clnt, PMAPPROC_CALLIT, rmtcall_args_proc, &a, rmtcallres_proc, &r, timeout);
    if (st == RPC_SUCCESS && port != nullptr) *port = got;
    clnt_destroy_with_auth(&clnt);
    return st;
}

enum clnt_stat __krzm_pmap_rmtcall(struct sockaddr *address, uint32_t program, uint32_t version,
                                   uint32_t procedure, xdrproc_t encode, void *args, xdrproc_t decode,
                                   void *results, struct timeval timeout, uint32_t *port)
{
    int system_port = 0, product_port = 0;
    pmap_get_portmapper_ports(&system_port, &product_port);
    set_port(address, product_port != 0 ? product_port : system_port);
    enum clnt_stat st =
        rmtcall(address, program, version, procedure, encode, args, decode, results, {3, 0}, timeout, port);
    set_port(address, 0);
    return st;
}

enum clnt_stat do_pmap_rpc_ping(const char *host, int pmap_port, uint32_t program, uint32_t version,
                                long seconds, long microseconds, struct timeval *rtt)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *list = nullptr;
    if (host == nullptr || kp_getaddrinfo(host, nullptr, &hints, &list) != 0) return RPC_FAILED;
    struct timeval tmo = {seconds, microseconds};
    if (seconds == 0 && microseconds == 0) tmo.tv_usec = 1;
    enum clnt_stat st = RPC_FAILED;
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        kp_inet_addr a;
        memset(&a, 0, sizeof a);
        memcpy(&a, ai->ai_addr, ai->ai_addrlen <= sizeof a ? ai->ai_addrlen : sizeof a);
        set_port(&a.sa, pmap_port);
        struct timeval start, end;
        if (gettimeofday(&start, nullptr) != 0) {
            st = RPC_FAILED;
            break;
        }
        st = rmtcall(&a.sa, program, version, 0, nullptr, nullptr, nullptr, nullptr, tmo, tmo, nullptr);
        if (st == RPC_SUCCESS && rtt != nullptr) {
            if (gettimeofday(&end, nullptr) != 0) {
                st = RPC_FAILED;
                break;
            }
            timersub(&end, &start, rtt);
            break;
        }
    }
    kp_freeaddrinfo(list);
    return st;
}

enum clnt_stat pmap_rpc_ping(const char *host, uint32_t program, uint32_t version, long seconds,
                             long microseconds, struct timeval *rtt)
{
    int system_port = 0, product_port = 0;
    pmap_get_portmapper_ports(&system_port, &product_port);
    return do_pmap_rpc_ping(host, product_port != 0 ? product_port : system_port, program, version, seconds,
                            microseconds, rtt);
}

/* ---- broadcast ---- */

#define BROADCAST_MSG_SIZE 1400
#define BROADCAST_RECV_SIZE 8800

static int broadcast_socket(int family)
{
    int s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        if (family == AF_INET)
            msg_print(0, 52000, MSG_DEST_STDERR, "Cannot create socket for IPv4 broadcast rpc: %s\n",
                      STX_KIND_ERRTEXT, strerror(errno));
        else if (KP_DEBUG_ON(1))
            debugprintf("Cannot create socket for IPv6 broadcast rpc: %s\n", strerror(errno));
        return -1;
    }
    if (family == AF_INET) {
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            msg_print(0, 52000, MSG_DEST_STDERR, "Failed to set IPv4 socket option SO_BROADCAST: %s\n",
                      STX_KIND_ERRTEXT, strerror(errno));
            close(s);
            return -1;
        }
    }
    return s;
}

enum clnt_stat __krzm_clnt_broadcast(uint32_t program, uint32_t version, uint32_t procedure, xdrproc_t encode,
                                     void *args, xdrproc_t decode, void *results,
                                     pmap_eachresult_fn eachresult)
{
    AUTH *auth = __krzm_authnone_create();
    int s4 = broadcast_socket(AF_INET), s6 = broadcast_socket(AF_INET6);
    if (s4 < 0 && s6 < 0) return RPC_CANTSEND;
    kp_ifaddress *ifs = nullptr;
    enum clnt_stat st = RPC_SUCCESS;
    char *outbuf = (char *)calloc(1, BROADCAST_MSG_SIZE);
    char *inbuf = (char *)malloc(BROADCAST_RECV_SIZE);
    unsigned int outlen = 0;
    uint32_t xid = 0;
    int product_port = 0;
    pmap_get_portmapper_ports(nullptr, &product_port);
    if (kp_get_ifaddresses(&ifs) != 0) {
        msg_print(0, 52000, MSG_DEST_STDERR, "Failed to get list of interface addresses: %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
        st = RPC_CANTSEND;
        goto done;
    }
    if (outbuf == nullptr || inbuf == nullptr) {
        st = RPC_CANTENCODEARGS;
        goto done;
    }
    {
        struct timeval now;
        gettimeofday(&now, nullptr);
        xid = (uint32_t)(now.tv_sec ^ now.tv_usec ^ getpid());
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        msg.rm_xid = xid;
        msg.rm_direction = CALL;
        msg.rm_call.cb_rpcvers = 2;
        msg.rm_call.cb_prog = PMAPPROG;
        msg.rm_call.cb_vers = PMAPVERS;
        msg.rm_call.cb_proc = PMAPPROC_CALLIT;
        msg.rm_call.cb_cred = auth->ah_cred;
        msg.rm_call.cb_verf = auth->ah_verf;
        struct rmtcallargs a = {program, version, procedure,
                                0,       args,    encode != nullptr ? encode : __krzm_xdr_void};
        XDR xdrs;
        __krzm_xdrmem_create(&xdrs, outbuf, BROADCAST_MSG_SIZE, XDR_ENCODE);
        bool_t ok = __krzm_xdr_callmsg(&xdrs, &msg) && __krzm_xdr_rmtcall_args(&xdrs, &a);
        outlen = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        if (!ok) {
            st = RPC_CANTENCODEARGS;
            goto done;
        }
    }
    for (int round = 0; round < 2; round++) {
        for (kp_ifaddress *ifa = ifs; ifa != nullptr; ifa = ifa->next) {
            if (kp_inet_isloopback(&ifa->addr)) continue;
            int fam = ifa->broadaddr.sa.sa_family;
            int s = fam == AF_INET ? s4 : fam == AF_INET6 ? s6 : -1;
            if (s < 0) continue;
            kp_inet_addr to = ifa->broadaddr;
            set_port(&to.sa, product_port);
            if (fam == AF_INET6) to.sin6.sin6_scope_id = ifa->index;
            if (sendto(s, outbuf, outlen, 0, &to.sa, kp_inet_getlen(&to)) < 0 && KP_DEBUG_ON(1))
                debugprintf("Failed to send clnt_broadcast packet: %s\n", strerror(errno));
        }
        if (eachresult == nullptr) goto done;
        int wait_ms = round == 0 ? 3000 : 6000;
        for (;;) {
            struct pollfd fds[2];
            int nfds = 0;
            if (s4 >= 0) fds[nfds++] = {s4, POLLIN, 0};
            if (s6 >= 0) fds[nfds++] = {s6, POLLIN, 0};
            int rc = poll(fds, (nfds_t)nfds, wait_ms);
            if (rc == 0) break;
            if (rc < 0) {
                if (errno == EINTR) continue;
                msg_print(0, 52000, MSG_DEST_STDERR, "Broadcast poll() problem: %s", STX_KIND_ERRTEXT,
                          strerror(errno));
                st = RPC_CANTRECV;
                goto done;
            }
            for (int i = 0; i < nfds; i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                kp_inet_addr from;
                socklen_t fromlen = sizeof from;
                memset(&from, 0, sizeof from);
                ssize_t n = recvfrom(fds[i].fd, inbuf, BROADCAST_RECV_SIZE, 0, &from.sa, &fromlen);
                if (n < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    msg_print(0, 52000, MSG_DEST_STDERR, "Cannot receive reply to broadcast: %s",
                              STX_KIND_ERRTEXT, strerror(errno));
                    st = RPC_CANTRECV;
                    goto done;
                }
                if (n < 8) continue;
                uint32_t port = 0;
                struct rmtcallres r = {&port, 0, results, decode != nullptr ? decode : __krzm_xdr_void};
                struct rpc_msg reply;
                memset(&reply, 0, sizeof reply);
                reply.acpted_rply.ar_results.where = &r;
                reply.acpted_rply.ar_results.proc = rmtcallres_proc;
                XDR xdrs;
                __krzm_xdrmem_create(&xdrs, inbuf, (unsigned int)n, XDR_DECODE);
                bool_t ok = __krzm_xdr_replymsg(&xdrs, &reply);
                xdr_destroy(&xdrs);
                bool_t taken = ok && reply.rm_xid == xid && reply.rm_reply.rp_stat == MSG_ACCEPTED &&
                               reply.acpted_rply.ar_stat == SUCCESS;
                bool_t stop = 0;
                if (taken) {
                    set_port(&from.sa, (int)port);
                    stop = eachresult(results, &from.sa);
                }
                /* Whatever was decoded, verifier and results alike, is released. */
                __krzm_xdr_free([](XDR *x, void *m) { return __krzm_xdr_replymsg(x, (struct rpc_msg *)m); },
                                &reply);
                if (stop) {
                    st = RPC_SUCCESS;
                    goto done;
                }
            }
        }
        if (round == 1) st = RPC_TIMEDOUT;
    }
done:
    if (s4 >= 0) close(s4);
    if (s6 >= 0) close(s6);
    kp_free_ifaddresses(ifs);
    free(outbuf);
    free(inbuf);
    AUTH_DESTROY(auth);
    return st;
}
