/*
** The configured port ranges of the three types and the bind loop over
** them. All state is process-wide and guarded by one lock, held across the
** bind itself so that two threads never try the same cursor port.
*/
#include "rpc/lib/rpcport.h"

#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One range of ports, both ends inclusive. */
struct rpcport_range {
    int32_t low;                /* first port */
    int32_t high;               /* last port */
    int32_t cursor;             /* next port of the sequential walk */
    struct rpcport_range *next; /* the next older range */
};

/* The ranges of one type. */
struct rpcport_type {
    const char *name;             /* the name printed in messages */
    int32_t count;                /* ports in all ranges (distinct: ranges never overlap) */
    struct rpcport_range *ranges; /* newest first */
};

static kp_once_t rpcport_once = KP_ONCE_INIT;
static kp_mutex *rpcport_lock;                      /* guards everything below */
static struct rpcport_range rpcport_reserved_range; /* the fixed 600-1023 range */
static struct rpcport_type rpcport_types[3] = {
    {"service", 0, nullptr}, {"connection", 0, nullptr}, {"reserved", 0, nullptr}};
static uint16_t *rpcport_excluded;  /* excluded ports */
static size_t rpcport_nexcluded;    /* ports in rpcport_excluded */
static size_t rpcport_excluded_cap; /* its capacity */

static void free_ranges(struct rpcport_type *t)
{
    struct rpcport_range *r = t->ranges;
    while (r != nullptr) {
        struct rpcport_range *next = r->next;
        free(r);
        r = next;
    }
    t->ranges = nullptr;
    t->count = 0;
}

static void rpcport_atexit(void)
{
    if (rpcport_lock != nullptr) {
        kp_mutex_lock(rpcport_lock);
        free_ranges(&rpcport_types[RPCPORT_SERVICE]);
        free_ranges(&rpcport_types[RPCPORT_CONNECTION]);
        free(rpcport_excluded);
        rpcport_excluded = nullptr;
        rpcport_nexcluded = rpcport_excluded_cap = 0;
        kp_mutex_unlock(rpcport_lock);
        kp_mutex_destroy(rpcport_lock);
        rpcport_lock = nullptr;
    }
    kp_once_reset(&rpcport_once);
}

static void rpcport_once_init(void)
{
    rpcport_lock = kp_mutex_new();
    if (rpcport_lock == nullptr) {
        int e = errno;
        char text[256];
        msg_print(0, e + 15000, MSG_DEST_STDERR, "Failed to create RPC port range lock: %s.\n",
                  STX_KIND_ERRTEXT, strerror_r(e, text, sizeof text));
        raise(SIGTERM);
        return;
    }
    rpcport_reserved_range.low = RPCPORT_RESERVED_LOW;
    rpcport_reserved_range.high = RPCPORT_RESERVED_HIGH;
    rpcport_reserved_range.cursor = RPCPORT_RESERVED_LOW;
    rpcport_reserved_range.next = nullptr;
    rpcport_types[RPCPORT_RESERVED].ranges = &rpcport_reserved_range;
    rpcport_types[RPCPORT_RESERVED].count = RPCPORT_RESERVED_HIGH - RPCPORT_RESERVED_LOW + 1;
    kp_atexit(rpcport_atexit);
}

/* Creates the lock on first use; 1 when it exists. */
static int rpcport_ready(void)
{
    kp_once(&rpcport_once, rpcport_once_init);
    return rpcport_lock != nullptr;
}

static int valid_type(int type)
{
    return type >= RPCPORT_SERVICE && type <= RPCPORT_RESERVED;
}

static int32_t random_below(int32_t n)
{
    return n <= 0 ? 0 : (int32_t)((unsigned int)kp_ts_rand() % (unsigned int)n);
}

/* An errinfo for a refused range. */
static errinfo *range_error(int low, int high, int type, const char *why)
{
    return msg_create(0, ERR_TYPE_SYSTEM * 10000 + EINVAL,
                      "Cannot add port range %d-%d to port type %d: %s.\n", STX_KIND_INT, inttostr(low),
                      STX_KIND_INT, inttostr(high), STX_KIND_INT, inttostr(type), STX_KIND_TEXT, why);
}

errinfo *rpcport_add_range(int low, int high, int type)
{
    if (type == RPCPORT_RESERVED || (low == 0 && high == 0)) return nullptr;
    if (!valid_type(type)) return range_error(low, high, type, "unknown port type");
    /* Ports are 16 bits on the wire: a bigger end would wrap onto other ports. */
    if (low < 0 || high < 0) return range_error(low, high, type, "a port cannot be negative");
    if (high > 65535) return range_error(low, high, type, "the high port is above 65535");
    if (low > high) return range_error(low, high, type, "the low port is above the high port");
    if (type == RPCPORT_CONNECTION && low <= RPCPORT_RESERVED_HIGH) {
        low = RPCPORT_RESERVED_HIGH + 1;
        if (high < low) return nullptr;
    }
    if (!rpcport_ready()) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    struct rpcport_type *t = &rpcport_types[type];
    if (KP_DEBUG_ON(8)) debugprintf("Adding range %d-%d to \"%s\" port type.\n", low, high, t->name);

    /* Allocated before the lock so that a failure changes nothing. */
    struct rpcport_range *fresh = (struct rpcport_range *)malloc(sizeof *fresh);
    if (fresh == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);

    kp_mutex_lock(rpcport_lock);
    /*
    ** The newest range that touches the new one takes it in, and every other
    ** range it touches (one it bridges) is merged into that one, so ranges
    ** never overlap and the count is the number of distinct ports.
    */
    struct rpcport_range *keep = nullptr;
    for (struct rpcport_range **pp = &t->ranges; *pp != nullptr;) {
        struct rpcport_range *r = *pp;
        if (r->low > high + 1 || r->high + 1 < low) {
            pp = &r->next;
            continue;
        }
        if (keep == nullptr) {
            keep = r;
            pp = &r->next;
            continue;
        }
        if (r->low < low) low = r->low;
        if (r->high > high) high = r->high;
        *pp = r->next;
        free(r);
    }
    if (keep != nullptr) {
        if (low < keep->low) keep->low = low;
        if (high > keep->high) keep->high = high;
        if (keep->cursor < keep->low) keep->cursor = keep->low;
        free(fresh);
    } else {
        fresh->low = low;
        fresh->high = high;
        fresh->cursor = low + random_below(high - low + 1);
        fresh->next = t->ranges;
        t->ranges = fresh;
    }
    int32_t count = 0;
    for (struct rpcport_range *r = t->ranges; r != nullptr; r = r->next)
        count += r->high - r->low + 1;
    t->count = count;
    kp_mutex_unlock(rpcport_lock);
    return nullptr;
}

static int is_excluded(int port)
{
    if (port == RPCPORT_SKIP_1 || port == RPCPORT_SKIP_2) return 1;
    for (size_t i = 0; i < rpcport_nexcluded; i++)
        if (rpcport_excluded[i] == port) return 1;
    return 0;
}

errinfo *rpcport_exclude_port(uint16_t port)
{
    if (!rpcport_ready()) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    errinfo *e = nullptr;
    kp_mutex_lock(rpcport_lock);
    if (!is_excluded(port)) {
        if (rpcport_nexcluded == rpcport_excluded_cap) {
            size_t cap = rpcport_excluded_cap == 0 ? 8 : rpcport_excluded_cap * 2;
            if (cap < rpcport_excluded_cap || cap > SIZE_MAX / sizeof(uint16_t)) {
                e = err_set(ERR_TYPE_SYSTEM, EOVERFLOW);
            } else {
                uint16_t *grown = (uint16_t *)realloc(rpcport_excluded, cap * sizeof(uint16_t));
                if (grown == nullptr) {
                    e = err_set(ERR_TYPE_SYSTEM, errno != 0 ? errno : ENOMEM);
                } else {
                    rpcport_excluded = grown;
                    rpcport_excluded_cap = cap;
                }
            }
        }
        if (e == nullptr) rpcport_excluded[rpcport_nexcluded++] = port;
    }
    kp_mutex_unlock(rpcport_lock);
    return e;
}

static socklen_t address_length(const struct sockaddr *address)
{
    return address->sa_family == AF_INET6 ? (socklen_t)sizeof(struct sockaddr_in6)
                                          : (socklen_t)sizeof(struct sockaddr_in);
}

static void set_port(struct sockaddr *address, int port)
{
    if (address->sa_family == AF_INET6)
        ((struct sockaddr_in6 *)address)->sin6_port = htons((uint16_t)port);
    else
        ((struct sockaddr_in *)address)->sin_port = htons((uint16_t)port);
}

/* The port at index of the type's ranges, newest first; -1 beyond them. */
static int port_at(const struct rpcport_type *t, int32_t index)
{
    for (const struct rpcport_range *r = t->ranges; r != nullptr; r = r->next) {
        int32_t n = r->high - r->low + 1;
        if (index < n) return r->low + index;
        index -= n;
    }
    return -1;
}

/* The next port of the sequential walk, rewinding every cursor when all have passed their ranges. */
static int next_sequential(struct rpcport_type *t)
{
    for (int pass = 0; pass < 2; pass++) {
        for (struct rpcport_range *r = t->ranges; r != nullptr; r = r->next)
            if (r->cursor <= r->high) return r->cursor++;
        for (struct rpcport_range *r = t->ranges; r != nullptr; r = r->next)
            r->cursor = r->low;
    }
    return -1;
}

int rpcport_get_unused(int sock, struct sockaddr *address, int type)
{
    if (address == nullptr || !valid_type(type) || !rpcport_ready()) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    socklen_t len = address_length(address);
    struct rpcport_type *t = &rpcport_types[type];
    kp_mutex_lock(rpcport_lock);
    if (t->ranges == nullptr) {
        set_port(address, 0);
        if (bind(sock, address, len) == 0) {
            kp_mutex_unlock(rpcport_lock);
            if (KP_DEBUG_ON(9)) debugprintf("Socket bound to OS determined port\n");
            return 0;
        }
        int e = errno;
        kp_mutex_unlock(rpcport_lock);
        if (KP_DEBUG_ON(1)) {
            char text[256], addr[INET6_ADDRSTRLEN] = "";
            const void *in = address->sa_family == AF_INET6
                                 ? (const void *)&((struct sockaddr_in6 *)address)->sin6_addr
                                 : (const void *)&((struct sockaddr_in *)address)->sin_addr;
            inet_ntop(address->sa_family, in, addr, sizeof addr);
            debugprintf("Failed to bind socket to arbitrary port: %s\n", strerror_r(e, text, sizeof text));
            debugprintf("family: %d socket: %d socklen: %d port: %d ip addr: %s\n", address->sa_family, sock,
                        (int)len, 0, addr);
        }
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int32_t n = t->count;
    int32_t randoms = n <= 500 ? 7 : n <= 2855 ? n / 4 : 713;
    int64_t attempts = (int64_t)randoms + n;
    for (int64_t attempt = 0; attempt < attempts; attempt++) {
        int port = attempt < randoms ? port_at(t, random_below(n)) : next_sequential(t);
        if (port < 0 || is_excluded(port)) continue;
        set_port(address, port);
        if (bind(sock, address, len) == 0) {
            kp_mutex_unlock(rpcport_lock);
            if (KP_DEBUG_ON(9)) debugprintf("Socket bound to port %d\n", port);
            return 0;
        }
        int e = errno;
        char text[256];
        if (e == EADDRINUSE) {
            if (KP_DEBUG_ON(2)) {
                debugprintf("Failed to bind socket to port %d: %s\n", port, strerror_r(e, text, sizeof text));
                debugprintf("Bind attempt %d failed, retrying...\n", (int)attempt + 1);
            }
            continue;
        }
        if (KP_DEBUG_ON(1))
            debugprintf("%s:%d Failed to bind socket to port %d: %s\n", __FILE__, __LINE__, port,
                        strerror_r(e, text, sizeof text));
        break;
    }
    kp_mutex_unlock(rpcport_lock);
    errno = EADDRNOTAVAIL;
    return -1;
}

int __krzm_bindresvport(int sock, struct sockaddr *address, int type)
{
    struct sockaddr_storage wildcard;
    if (address == nullptr) {
        memset(&wildcard, 0, sizeof wildcard);
        wildcard.ss_family = (sa_family_t)kp_getsockfamily(sock);
        address = (struct sockaddr *)&wildcard;
    }
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) {
        errno = EPFNOSUPPORT;
        return -1;
    }
    if (KP_DEBUG_ON(9))
        debugprintf("Attempting to bind %s socket descriptor %d\n",
                    address->sa_family == AF_INET ? "IPv4" : "IPv6", sock);
    return rpcport_get_unused(sock, address, type);
}

int rpcport_validate_port(int sock, int type, int *port)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(sock, (struct sockaddr *)&ss, &len) != 0) {
        char text[256];
        if (KP_DEBUG_ON(1))
            debugprintf("Failed to get socket name: %s", strerror_r(errno, text, sizeof text));
        return 1;
    }
    int p = ss.ss_family == AF_INET6 ? ntohs(((struct sockaddr_in6 *)&ss)->sin6_port)
                                     : ntohs(((struct sockaddr_in *)&ss)->sin_port);
    if (port != nullptr) *port = p;
    if (!valid_type(type) || !rpcport_ready()) return 0;
    int found = 0;
    kp_mutex_lock(rpcport_lock);
    for (const struct rpcport_range *r = rpcport_types[type].ranges; r != nullptr && !found; r = r->next)
        found = p >= r->low && p <= r->high;
    kp_mutex_unlock(rpcport_lock);
    return found;
}

int rpcport_get_range_total(int type)
{
    if (!valid_type(type) || !rpcport_ready()) return 65535;
    kp_mutex_lock(rpcport_lock);
    int32_t count = rpcport_types[type].count;
    kp_mutex_unlock(rpcport_lock);
    return count > 0 ? count : 65535;
}

char *rpcport_get_range_string(int type, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0) return nullptr;
    snprintf(buffer, size, "0-0");
    if (!valid_type(type) || !rpcport_ready()) return buffer;
    kp_mutex_lock(rpcport_lock);
    size_t used = 0;
    for (const struct rpcport_range *r = rpcport_types[type].ranges; r != nullptr; r = r->next) {
        int n =
            snprintf(buffer + used, size - used, "%d-%d%c ", r->low, r->high, r->next != nullptr ? ',' : ' ');
        if (n < 0 || (size_t)n >= size - used) break;
        used += (size_t)n;
    }
    kp_mutex_unlock(rpcport_lock);
    return buffer;
}

void rpcport_cleanup(void)
{
    if (!rpcport_ready()) return;
    kp_mutex_lock(rpcport_lock);
    free_ranges(&rpcport_types[RPCPORT_SERVICE]);
    free_ranges(&rpcport_types[RPCPORT_CONNECTION]);
    free(rpcport_excluded);
    rpcport_excluded = nullptr;
    rpcport_nexcluded = rpcport_excluded_cap = 0;
    kp_mutex_unlock(rpcport_lock);
}

void rpcport_init(void)
{
    rpcport_cleanup();
}
