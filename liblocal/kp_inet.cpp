/*
** Address lookups with the level I name cache (two kp_tables with positive
** and negative time-to-live), socket-address helpers of both IP families, and
** the host's interface list (cached for ten minutes).
*/
#include "liblocal/kp_inet.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

int Kp_inet_cache_addrs = 1;
int Kp_ifaddrs_cache_nics = 1;

static kp_resolver_methods resolver = {getaddrinfo, freeaddrinfo, getnameinfo};

void kp_resolver_config(const kp_resolver_methods *methods)
{
    resolver = {getaddrinfo, freeaddrinfo, getnameinfo};
    if (methods == nullptr) return;
    if (methods->getaddrinfo_fn != nullptr) resolver.getaddrinfo_fn = methods->getaddrinfo_fn;
    if (methods->freeaddrinfo_fn != nullptr) resolver.freeaddrinfo_fn = methods->freeaddrinfo_fn;
    if (methods->getnameinfo_fn != nullptr) resolver.getnameinfo_fn = methods->getnameinfo_fn;
}

/* Lookup key of both tables; the name table keeps its answer in host and serv. */
typedef struct lookup_key {
    char host[KP_INET_HOST_SIZE]; /* host name asked for, or found */
    char serv[KP_INET_SERV_SIZE]; /* service asked for, or found */
    int32_t hints[4];             /* flags, family, socket type, protocol */
    kp_inet_addr addr;            /* address asked for (name table) */
    socklen_t addrlen;            /* its length as given */
    uint32_t flags;               /* lookup flags (name table) */
} lookup_key;

static struct addrinfo negative_marker; /* stored for names that do not resolve */
static kp_table *addr_table = nullptr;  /* name, service, hints -> system list */
static kp_table *name_table = nullptr;  /* address, flags -> host and service */
static kp_list *local_addrs = nullptr;  /* addresses found to be this host's */
static int ipv6_usable = 0;
static int ttl_positive = KP_INET_TTL_DEFAULT;
static int ttl_negative = KP_INET_TTL_DEFAULT;
static kp_once_t inet_once = KP_ONCE_INIT;

static void record_gai(int rc)
{
    kp_error_set_last(rc, KP_ERROR_KIND_GAI);
}

static void set_errno_from_last(void)
{
    errno = kp_error_to_errno(kp_error_get_last());
}

/* ---- list copies ---- */

static struct addrinfo *copy_list(const struct addrinfo *src)
{
    struct addrinfo *head = nullptr, **tail = &head;
    for (; src != nullptr; src = src->ai_next) {
        struct addrinfo *n = (struct addrinfo *)xcalloc(1, sizeof *n);
        n->ai_flags = src->ai_flags;
        n->ai_family = src->ai_family;
        n->ai_socktype = src->ai_socktype;
        n->ai_protocol = src->ai_protocol;
        n->ai_addrlen = src->ai_addrlen;
        if (src->ai_addr != nullptr) {
            n->ai_addr = (struct sockaddr *)xmalloc(src->ai_addrlen);
            memcpy(n->ai_addr, src->ai_addr, src->ai_addrlen);
        }
        if (src->ai_canonname != nullptr) n->ai_canonname = xstrdup(src->ai_canonname);
        *tail = n;
        tail = &n->ai_next;
    }
    return head;
}

void kp_freeaddrinfo(struct addrinfo *list)
{
    if (list == &negative_marker) return;
    while (list != nullptr) {
        struct addrinfo *next = list->ai_next;
        free(list->ai_addr);
        free(list->ai_canonname);
        free(list);
        list = next;
    }
}

/* ---- the two tables ---- */

static void addr_value_release(void *v)
{
    if (v != nullptr && v != &negative_marker) resolver.freeaddrinfo_fn((struct addrinfo *)v);
}

static void *addr_value_copy(const void *v)
{
    if (v == &negative_marker) return (void *)&negative_marker;
    return copy_list((const struct addrinfo *)v);
}

static int addr_key_compare(const void *a, const void *b)
{
    const lookup_key *x = (const lookup_key *)a, *y = (const lookup_key *)b;
    if (x->host[0] == '\0' || y->host[0] == '\0' || kp_straicmp(x->host, y->host) != 0) return 1;
    if (memcmp(x->hints, y->hints, sizeof x->hints) != 0) return 1;
    if (x->serv[0] == '\0' && y->serv[0] == '\0') return 0;
    if (x->serv[0] == '\0' || y->serv[0] == '\0') return 1;
    return kp_straicmp(x->serv, y->serv) != 0;
}

/* Names compare without regard to case, so they hash lower-cased. */
static unsigned int djb_hash(const char *s, unsigned int h)
{
    for (; *s != '\0'; s++)
        h = h * 33 + (unsigned char)tolower((unsigned char)*s);
    return h;
}

static unsigned int addr_key_hash(const void *k)
{
    const lookup_key *key = (const lookup_key *)k;
    return djb_hash(key->serv, djb_hash(key->host, 5381));
}

static void *name_value_copy(const void *v)
{
    lookup_key *copy = (lookup_key *)xmalloc(sizeof(lookup_key));
    memcpy(copy, v, sizeof(lookup_key));
    return copy;
}

static int name_key_compare(const void *a, const void *b)
{
    const lookup_key *x = (const lookup_key *)a, *y = (const lookup_key *)b;
    if (x->flags != y->flags) return 1;
    return kp_inet_addrcmp(&x->addr, &y->addr) != 0;
}

static unsigned int name_key_hash(const void *k)
{
    const kp_inet_addr *a = &((const lookup_key *)k)->addr;
    if (a->sa.sa_family == AF_INET) return ntohl(a->sin.sin_addr.s_addr);
    if (a->sa.sa_family == AF_INET6) {
        uint32_t last;
        memcpy(&last, &a->sin6.sin6_addr.s6_addr[12], 4);
        return ntohl(last);
    }
    return 0;
}

static int local_addr_compare(const void *entry, const void *key)
{
    return kp_inet_addrcmp((const kp_inet_addr *)entry, (const kp_inet_addr *)key) != 0;
}

static void inet_cleanup(void)
{
    kp_table_destroy(addr_table);
    kp_table_destroy(name_table);
    kp_list_destroy(local_addrs);
    addr_table = nullptr;
    name_table = nullptr;
    local_addrs = nullptr;
    kp_once_reset(&inet_once);
}

/* 1 when an interface has ::1 and an IPv6 stream socket can be made. */
static int probe_ipv6(void)
{
    kp_ifaddress *list = nullptr;
    int has = 0;
    if (kp_get_ifaddresses(&list) == 0) {
        for (kp_ifaddress *i = list; i != nullptr; i = i->next)
            if (i->addr.sa.sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&i->addr.sin6.sin6_addr)) has = 1;
        kp_free_ifaddresses(list);
    }
    if (!has) return 0;
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

static void inet_init(void)
{
    memset(&negative_marker, 0, sizeof negative_marker);
    local_addrs = kp_list_new(free, nullptr, local_addr_compare, nullptr, KP_CONTAINER_OWNS_VALUES);
    addr_table = kp_table_new(addr_value_release, addr_value_copy, addr_key_compare, free, addr_key_hash,
                              KP_INET_TABLE_BUCKETS, 1);
    name_table = kp_table_new(free, name_value_copy, name_key_compare, nullptr, name_key_hash,
                              KP_INET_TABLE_BUCKETS, 1);
    if (local_addrs == nullptr || addr_table == nullptr || name_table == nullptr) raise(SIGTERM);
    ipv6_usable = probe_ipv6();
    kp_atexit(inet_cleanup);
}

static void inet_ready(void)
{
    kp_once(&inet_once, inet_init);
}

/* ---- kp_getaddrinfo ---- */

/* One wildcard node for "0.0.0.0" or "::". */
static struct addrinfo *wildcard_node(int family, const char *canon)
{
    struct addrinfo *n = (struct addrinfo *)xcalloc(1, sizeof *n);
    n->ai_flags = AI_CANONNAME;
    n->ai_family = family;
    n->ai_socktype = SOCK_STREAM;
    n->ai_protocol = IPPROTO_TCP;
    kp_inet_addr *a = (kp_inet_addr *)xcalloc(1, sizeof *a);
    a->sa.sa_family = (sa_family_t)family;
    n->ai_addrlen = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    n->ai_addr = &a->sa;
    n->ai_canonname = xstrdup(canon);
    return n;
}

/* 1 when name is written as a number kp_inet_pton accepts. */
static int is_numeric_host(const char *name)
{
    if (strchr(name, ':') == nullptr && (strchr(name, '.') == nullptr || inet_addr(name) == INADDR_NONE))
        return 0;
    kp_inet_addr a;
    return kp_inet_pton(name, &a) == 0;
}

/* Gives the caller's copy its canonical name: the reverse name of a numeric host, else the name. */
static void fill_canonname(struct addrinfo *copy, const char *name, const struct addrinfo *hints, int numeric)
{
    if (copy == nullptr || name == nullptr || hints == nullptr || !(hints->ai_flags & AI_CANONNAME)) return;
    if (numeric) {
        char host[KP_INET_HOST_SIZE];
        if (resolver.getnameinfo_fn(copy->ai_addr, copy->ai_addrlen, host, sizeof host, nullptr, 0,
                                    NI_NAMEREQD) == 0) {
            free(copy->ai_canonname);
            copy->ai_canonname = xstrdup(host);
        }
    }
    if (copy->ai_canonname == nullptr) copy->ai_canonname = xstrdup(name);
}

int kp_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    inet_ready();
    *res = nullptr;
    int caching = Kp_inet_cache_addrs == 1 && name != nullptr && name[0] != '\0';
    lookup_key *key = nullptr;
    int numeric = name != nullptr && is_numeric_host(name);
    if (caching) {
        key = (lookup_key *)xcalloc(1, sizeof *key);
        kp_strlcpy(key->host, name, sizeof key->host);
        if (service != nullptr) kp_strlcpy(key->serv, service, sizeof key->serv);
        if (hints != nullptr) {
            key->hints[0] = hints->ai_flags;
            key->hints[1] = hints->ai_family;
            key->hints[2] = hints->ai_socktype;
            key->hints[3] = hints->ai_protocol;
        }
        void *hit = nullptr;
        if (kp_table_get(addr_table, key, &hit) == 0 && hit != nullptr) {
            free(key);
            if (hit == &negative_marker) {
                record_gai(EAI_NONAME);
                return EAI_NONAME;
            }
            *res = (struct addrinfo *)hit;
            fill_canonname(*res, name, hints, numeric);
            return 0;
        }
    }
    if (name != nullptr && kp_straicmp(name, "0.0.0.0") == 0) {
        free(key);
        *res = wildcard_node(AF_INET, "0.0.0.0");
        return 0;
    }
    if (name != nullptr && kp_straicmp(name, "::") == 0) {
        free(key);
        *res = wildcard_node(AF_INET6, "::");
        return 0;
    }

    /* A number is looked up as a number: resolving its reverse name instead
       would send the connection wherever that name points. */
    struct addrinfo numeric_hints;
    const struct addrinfo *use_hints = hints;
    if (numeric) {
        memset(&numeric_hints, 0, sizeof numeric_hints);
        if (hints != nullptr) numeric_hints = *hints;
        numeric_hints.ai_flags |= AI_NUMERICHOST;
        numeric_hints.ai_canonname = nullptr;
        numeric_hints.ai_addr = nullptr;
        numeric_hints.ai_next = nullptr;
        use_hints = &numeric_hints;
    }
    struct addrinfo *list = nullptr;
    int rc = resolver.getaddrinfo_fn(name, service, use_hints, &list);
    if (rc == 0) {
        for (struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
            if (service == nullptr && a->ai_addr != nullptr) {
                if (a->ai_family == AF_INET) ((struct sockaddr_in *)a->ai_addr)->sin_port = 0;
                if (a->ai_family == AF_INET6) ((struct sockaddr_in6 *)a->ai_addr)->sin6_port = 0;
            }
            if (hints != nullptr && hints->ai_socktype != 0 && a->ai_socktype == 0)
                a->ai_socktype = hints->ai_socktype;
        }
        if (name != nullptr && kp_straicmp(name, "localhost") == 0 && !ipv6_usable) {
            struct addrinfo **at = &list;
            while (*at != nullptr) {
                struct addrinfo *a = *at;
                if (a->ai_family == AF_INET6 && kp_inet_isloopback((const kp_inet_addr *)a->ai_addr)) {
                    *at = a->ai_next;
                    a->ai_next = nullptr;
                    resolver.freeaddrinfo_fn(a);
                } else {
                    at = &a->ai_next;
                }
            }
            if (list == nullptr) rc = EAI_NONAME;
        }
    }
    if (rc == 0) {
        *res = copy_list(list);
        fill_canonname(*res, name, hints, numeric);
        if (caching && kp_table_add_with_ttl(addr_table, key, list, ttl_positive, 0) == 0) return 0;
        free(key);
        resolver.freeaddrinfo_fn(list);
        return 0;
    }
    if (caching && rc == EAI_NONAME &&
        kp_table_add_with_ttl(addr_table, key, &negative_marker, ttl_negative, 0) == 0)
        key = nullptr;
    free(key);
    record_gai(rc);
    return rc;
}

/* ---- kp_getnameinfo ---- */

static void copy_text(char *dest, socklen_t size, const char *src)
{
    if (dest != nullptr && size > 0) kp_strlcpy(dest, src, size);
}

int kp_getnameinfo(const struct sockaddr *addr, socklen_t len, char *host, socklen_t hostlen, char *serv,
                   socklen_t servlen, int flags)
{
    inet_ready();
    if (addr == nullptr || len > sizeof(kp_inet_addr)) {
        record_gai(EAI_FAMILY);
        return EAI_FAMILY;
    }
    int caching = Kp_inet_cache_addrs == 1;
    lookup_key key;
    memset(&key, 0, sizeof key);
    memcpy(&key.addr, addr, len);
    key.addrlen = len;
    key.flags = (uint32_t)flags;
    if (caching) {
        void *hit = nullptr;
        if (kp_table_get(name_table, &key, &hit) == 0 && hit != nullptr) {
            lookup_key *rec = (lookup_key *)hit;
            int rc = 0;
            if (rec->host[0] == '\0' && rec->serv[0] == '\0')
                rc = EAI_NONAME;
            else {
                if (rec->host[0] != '\0') copy_text(host, hostlen, rec->host);
                if (rec->serv[0] != '\0') copy_text(serv, servlen, rec->serv);
            }
            free(rec);
            if (rc != 0) record_gai(rc);
            return rc;
        }
    }
    kp_inet_addr use;
    memcpy(&use, addr, len);
    socklen_t use_len = len;
    if (host != nullptr && use.sa.sa_family == AF_INET6) {
        const uint8_t *b = use.sin6.sin6_addr.s6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&use.sin6.sin6_addr)) {
            if (flags & NI_NAMEREQD) {
                record_gai(EAI_NONAME);
                return EAI_NONAME;
            }
            snprintf(host, hostlen, "fe80::%x:%x:%x:%x", (b[8] << 8) | b[9], (b[10] << 8) | b[11],
                     (b[12] << 8) | b[13], (b[14] << 8) | b[15]);
            return 0;
        }
        if (IN6_IS_ADDR_V4MAPPED(&use.sin6.sin6_addr)) {
            in_port_t port = use.sin6.sin6_port;
            uint8_t v4[4];
            memcpy(v4, b + 12, 4);
            memset(&use, 0, sizeof use);
            use.sin.sin_family = AF_INET;
            use.sin.sin_port = port;
            memcpy(&use.sin.sin_addr, v4, 4);
            use_len = sizeof(struct sockaddr_in);
        }
    }
    char h[KP_INET_HOST_SIZE] = "", s[KP_INET_SERV_SIZE] = "";
    int rc = resolver.getnameinfo_fn(&use.sa, use_len, host != nullptr ? h : nullptr,
                                     host != nullptr ? sizeof h : 0, serv != nullptr ? s : nullptr,
                                     serv != nullptr ? sizeof s : 0, flags);
    if (rc == 0) {
        if (host != nullptr) copy_text(host, hostlen, h);
        if (serv != nullptr) copy_text(serv, servlen, s);
    }
    if (caching && (rc == 0 || rc == EAI_NONAME)) {
        lookup_key *rec = (lookup_key *)name_value_copy(&key);
        if (rc == 0) {
            kp_strlcpy(rec->host, h, sizeof rec->host);
            kp_strlcpy(rec->serv, s, sizeof rec->serv);
        }
        if (kp_table_add_with_ttl(name_table, rec, rec, rc == 0 ? ttl_positive : ttl_negative, 0) != 0)
            free(rec);
    }
    if (rc != 0) record_gai(rc);
    return rc;
}

/* ---- aliases, flush, dump, time-to-live ---- */

int kp_getaliasinfo(const char *name, char ***aliases)
{
    *aliases = nullptr;
    struct hostent he, *found = nullptr;
    size_t size = 2048;
    char *buf = nullptr;
    int herr = 0, rc;
    for (;;) {
        char *grown = (char *)realloc(buf, size);
        if (grown == nullptr) {
            free(buf);
            return -1;
        }
        buf = grown;
        rc = gethostbyname_r(name, &he, buf, size, &found, &herr);
        if (rc != ERANGE) break;
        size *= 2;
    }
    if (rc != 0 || found == nullptr) {
        free(buf);
        record_gai(EAI_NONAME);
        return -1;
    }
    int count = 0;
    while (found->h_aliases != nullptr && found->h_aliases[count] != nullptr)
        count++;
    *aliases = kp_strvalloc(count, KP_ALIAS_SIZE);
    for (int i = 0; i < count; i++)
        kp_strlcpy((*aliases)[i], found->h_aliases[i], KP_ALIAS_SIZE);
    free(buf);
    return count;
}

int kp_inet_cache_flush(void)
{
    inet_ready();
    int rc = 0;
    if (kp_table_remove_all(addr_table) != 0) rc = -1;
    if (kp_table_remove_all(name_table) != 0) rc = -1;
    return rc;
}

static const char *family_text(int family)
{
    return family == AF_INET ? "inet" : family == AF_INET6 ? "inet6" : "unspec";
}

static const char *protocol_text(int protocol)
{
    return protocol == IPPROTO_TCP ? "tcp" : protocol == IPPROTO_UDP ? "udp" : "unspec";
}

static void dump_addr_entry(void *value, void *)
{
    const struct addrinfo *list = (const struct addrinfo *)value;
    if (list == &negative_marker) return;
    for (const struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        if (a->ai_addr != nullptr) kp_inet_ntop((const kp_inet_addr *)a->ai_addr, text, sizeof text);
        msg_print(0, 50000, MSG_DEST_STDOUT,
                  "hostname: %s, address: %s, ai_flags: 0x%04x, family: %s, protocol: %s\n", STX_KIND_HOST,
                  list->ai_canonname != nullptr ? list->ai_canonname : "null", STX_KIND_ADDRESS, text,
                  STX_KIND_INT, inttostr(list->ai_flags), 25, family_text(a->ai_family), 25,
                  protocol_text(a->ai_protocol));
    }
}

static void dump_name_entry(void *value, void *)
{
    const lookup_key *rec = (const lookup_key *)value;
    char text[INET6_ADDRSTRLEN] = "";
    kp_inet_ntop(&rec->addr, text, sizeof text);
    msg_print(0, 50000, MSG_DEST_STDOUT, "hostname: %s, service: %s, address: %s, ni_flags 0x%04x\n",
              STX_KIND_HOST, rec->host[0] != '\0' ? rec->host : "null", STX_KIND_HOST,
              rec->serv[0] != '\0' ? rec->serv : "null", STX_KIND_ADDRESS, text, STX_KIND_INT,
              inttostr((int)rec->flags));
}

void kp_inet_cache_dump(void)
{
    inet_ready();
    /* The walks hold the tables' locks; the address texts are looked up outside them. */
    std::vector<struct addrinfo *> lists;
    std::vector<lookup_key> names;
    kp_table_foreach(
        addr_table,
        [](void *v, void *d) {
            ((std::vector<struct addrinfo *> *)d)->push_back((struct addrinfo *)addr_value_copy(v));
        },
        &lists);
    kp_table_foreach(
        name_table, [](void *v, void *d) { ((std::vector<lookup_key> *)d)->push_back(*(lookup_key *)v); },
        &names);
    for (struct addrinfo *l : lists) {
        dump_addr_entry(l, nullptr);
        kp_freeaddrinfo(l);
    }
    for (lookup_key &k : names)
        dump_name_entry(&k, nullptr);
}

void kp_inet_cache_set_ttls(int positive, int negative)
{
    if (positive >= 0) ttl_positive = positive;
    if (negative >= 0) ttl_negative = negative;
}

void kp_inet_cache_get_ttls(int *positive, int *negative)
{
    if (positive != nullptr) *positive = ttl_positive;
    if (negative != nullptr) *negative = ttl_negative;
}

/* ---- address helpers ---- */

int kp_inet_pton(const char *text, kp_inet_addr *addr)
{
    if (text == nullptr || addr == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        errno = EINVAL;
        return -1;
    }
    int family = kp_inet_getaf(text);
    if (family == 0) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        errno = EINVAL;
        return -1;
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = family;
    int saved = errno;
    int rc = getaddrinfo(text, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        record_gai(rc != 0 ? rc : EAI_NONAME);
        set_errno_from_last();
        return -1;
    }
    memset(addr, 0, sizeof *addr);
    memcpy(addr, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    errno = saved;
    return 0;
}

char *kp_inet_ntop(const kp_inet_addr *addr, char *buf, size_t size)
{
    if (addr == nullptr || (addr->sa.sa_family != AF_INET && addr->sa.sa_family != AF_INET6)) {
        record_gai(EAI_FAMILY);
        set_errno_from_last();
        return nullptr;
    }
    char text[KP_INET_HOST_SIZE];
    int rc = kp_getnameinfo(&addr->sa, kp_inet_getlen(addr), text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        set_errno_from_last();
        return nullptr;
    }
    const char *shown = text;
    if (strncasecmp(text, "::ffff:", 7) == 0 && strchr(text, '.') != nullptr) shown = text + 7;
    kp_strlcpy(buf, shown, size);
    return buf;
}

/* Hints of the name helpers: canonical name, stream sockets, TCP, any family. */
static struct addrinfo name_hints(void)
{
    struct addrinfo h;
    memset(&h, 0, sizeof h);
    h.ai_flags = AI_CANONNAME;
    h.ai_socktype = SOCK_STREAM;
    h.ai_protocol = IPPROTO_TCP;
    return h;
}

char *kp_inet_htop(const char *name, char *buf, size_t size)
{
    if (buf == nullptr || size == 0) return nullptr;
    buf[0] = '\0';
    struct addrinfo h = name_hints(), *res = nullptr;
    if (name == nullptr || kp_getaddrinfo(name, nullptr, &h, &res) != 0) {
        if (name != nullptr) kp_strlcpy(buf, name, size);
        set_errno_from_last();
        return nullptr;
    }
    for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
        const kp_inet_addr *ad = (const kp_inet_addr *)a->ai_addr;
        if (a->ai_family == AF_INET6 && ad->sin6.sin6_addr.s6_addr[0] == 0x20 &&
            ad->sin6.sin6_addr.s6_addr[1] == 0x02)
            continue;
        kp_inet_ntop(ad, buf, size);
        break;
    }
    kp_freeaddrinfo(res);
    return buf;
}

char *kp_inet_ptoh(const char *name, char *buf, size_t size)
{
    struct addrinfo h = name_hints(), *res = nullptr;
    if (name != nullptr && kp_getaddrinfo(name, nullptr, &h, &res) == 0 && res->ai_canonname != nullptr)
        kp_strlcpy(buf, res->ai_canonname, size);
    else if (name != nullptr)
        kp_strlcpy(buf, name, size);
    kp_freeaddrinfo(res);
    return buf;
}

int kp_inet_isvalidhost(const char *name)
{
    if (name == nullptr) return 0;
    struct addrinfo h = name_hints(), *res = nullptr;
    if (kp_getaddrinfo(name, nullptr, &h, &res) == 0) {
        kp_freeaddrinfo(res);
        return 1;
    }
    kp_error_set_last(0, KP_ERROR_KIND_ERRNO);
    return 0;
}

int kp_inet_hostcmp(const char *a, const char *b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return -1;
    if (kp_straicmp(a, b) == 0) return 0;
    struct addrinfo h = name_hints(), *ra = nullptr, *rb = nullptr;
    int rc = -1;
    if (kp_getaddrinfo(a, nullptr, &h, &ra) == 0 && kp_getaddrinfo(b, nullptr, &h, &rb) == 0 &&
        ra->ai_canonname != nullptr && rb->ai_canonname != nullptr &&
        strcasecmp(ra->ai_canonname, rb->ai_canonname) == 0)
        rc = 0;
    kp_freeaddrinfo(ra);
    kp_freeaddrinfo(rb);
    return rc;
}

int kp_inet_isloopback(const kp_inet_addr *addr)
{
    if (addr == nullptr) return 0;
    if (addr->sa.sa_family == AF_INET) return (ntohl(addr->sin.sin_addr.s_addr) >> 24) == 127;
    if (addr->sa.sa_family == AF_INET6) {
        if (IN6_IS_ADDR_LOOPBACK(&addr->sin6.sin6_addr)) return 1;
        return IN6_IS_ADDR_V4MAPPED(&addr->sin6.sin6_addr) && addr->sin6.sin6_addr.s6_addr[12] == 127;
    }
    return 0;
}

int kp_inet_isloopback_name(const char *name)
{
    if (name == nullptr) return 0;
    for (const char *n : {"localhost", "localhost6", "loopback", "localhost.localdomain",
                          "localhost6.localdomain6", "ip6-localhost", "ip6-loopback"})
        if (strcasecmp(name, n) == 0) return 1;
    return 0;
}

int kp_inet_isanyaddr(const kp_inet_addr *addr)
{
    if (addr == nullptr) return 0;
    if (addr->sa.sa_family == AF_INET) return addr->sin.sin_addr.s_addr == INADDR_ANY;
    if (addr->sa.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&addr->sin6.sin6_addr);
    return 0;
}

int kp_inet_isafinet(const kp_inet_addr *addr)
{
    return addr != nullptr && addr->sa.sa_family == AF_INET;
}

int kp_inet_isvalidaddr(const char *text)
{
    kp_inet_addr a;
    return kp_inet_pton(text, &a) == 0;
}

int kp_inet_islocaladdr(const kp_inet_addr *addr)
{
    if (addr == nullptr) return 0;
    inet_ready();
    void *found = nullptr;
    if (kp_list_find(local_addrs, addr, &found) == 0 && found != nullptr) return 1;
    if (!kp_inet_isloopback(addr) && !kp_is_myaddress(addr)) return 0;
    kp_inet_addr *copy = (kp_inet_addr *)xmalloc(sizeof *copy);
    memcpy(copy, addr, sizeof *copy);
    kp_list_append(local_addrs, copy, copy);
    return 1;
}

int kp_inet_getaf(const char *text)
{
    if (text == nullptr) return 0;
    if (strchr(text, ':') != nullptr) return AF_INET6;
    if (strchr(text, '.') != nullptr) return AF_INET;
    return 0;
}

in_port_t kp_inet_getport(const kp_inet_addr *addr)
{
    if (addr != nullptr && addr->sa.sa_family == AF_INET) return addr->sin.sin_port;
    if (addr != nullptr && addr->sa.sa_family == AF_INET6) return addr->sin6.sin6_port;
    kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
    return 0;
}

void kp_inet_setport(kp_inet_addr *addr, in_port_t port)
{
    if (addr != nullptr && addr->sa.sa_family == AF_INET)
        addr->sin.sin_port = port;
    else if (addr != nullptr && addr->sa.sa_family == AF_INET6)
        addr->sin6.sin6_port = port;
    else
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
}

socklen_t kp_inet_getlen(const kp_inet_addr *addr)
{
    switch (addr != nullptr ? addr->sa.sa_family : -1) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    case AF_UNIX:
        return (socklen_t)(strnlen(addr->sun.sun_path, sizeof addr->sun.sun_path) + 2);
    case AF_NETLINK:
        return 12;
    default:
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return 16;
    }
}

int kp_inet_getaddr(const kp_inet_addr *addr, void *buf, size_t size)
{
    const void *from = nullptr;
    size_t n = 0;
    if (addr != nullptr && addr->sa.sa_family == AF_INET) {
        from = &addr->sin.sin_addr;
        n = 4;
    } else if (addr != nullptr && addr->sa.sa_family == AF_INET6) {
        from = &addr->sin6.sin6_addr;
        n = 16;
    } else {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        errno = EINVAL;
        return -1;
    }
    memcpy(buf, from, n < size ? n : size);
    return 0;
}

/* An address of no IP family becomes IPv6 when usable, else IPv4. */
static void default_family(kp_inet_addr *addr)
{
    if (addr->sa.sa_family == AF_INET || addr->sa.sa_family == AF_INET6) return;
    inet_ready();
    addr->sa.sa_family = ipv6_usable ? AF_INET6 : AF_INET;
}

void kp_inet_setloopback(kp_inet_addr *addr)
{
    default_family(addr);
    if (addr->sa.sa_family == AF_INET)
        addr->sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
        addr->sin6.sin6_addr = in6addr_loopback;
}

void kp_inet_setanyaddr(kp_inet_addr *addr)
{
    default_family(addr);
    if (addr->sa.sa_family == AF_INET)
        addr->sin.sin_addr.s_addr = htonl(INADDR_ANY);
    else
        addr->sin6.sin6_addr = in6addr_any;
}

int kp_inet_setunixaddr(kp_inet_addr *addr, const char *path)
{
    if (path == nullptr || strlen(path) > KP_INET_UNIX_PATH_MAX) {
        kp_error_set_last(path == nullptr ? EINVAL : EOVERFLOW, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    memset(addr, 0, sizeof *addr);
    addr->sun.sun_family = AF_UNIX;
    memcpy(addr->sun.sun_path, path, strlen(path) + 1);
    return 0;
}

/* An IPv4-mapped IPv6 address as plain IPv4; others unchanged. */
static kp_inet_addr unmapped(const kp_inet_addr *a)
{
    kp_inet_addr out = *a;
    if (a->sa.sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a->sin6.sin6_addr)) {
        memset(&out, 0, sizeof out);
        out.sin.sin_family = AF_INET;
        out.sin.sin_port = a->sin6.sin6_port;
        memcpy(&out.sin.sin_addr, &a->sin6.sin6_addr.s6_addr[12], 4);
    }
    return out;
}

int kp_inet_addrcmp(const kp_inet_addr *a, const kp_inet_addr *b)
{
    if (a == nullptr || b == nullptr || a->sa.sa_family == 0 || b->sa.sa_family == 0) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    kp_inet_addr x = unmapped(a), y = unmapped(b);
    if (x.sa.sa_family != y.sa.sa_family) return -1;
    if (x.sa.sa_family == AF_INET) return x.sin.sin_addr.s_addr == y.sin.sin_addr.s_addr ? 0 : -1;
    if (x.sa.sa_family == AF_INET6) return memcmp(&x.sin6.sin6_addr, &y.sin6.sin6_addr, 16) == 0 ? 0 : -1;
    return -1;
}

/* The address as 16 bytes; IPv4 (address or mask) in the low four with mapped_prefix before. */
static void as_128(const kp_inet_addr *a, uint8_t out[16], int mask)
{
    memset(out, 0, 16);
    if (a->sa.sa_family == AF_INET) {
        if (!mask) out[10] = out[11] = 0xff;
        memcpy(out + 12, &a->sin.sin_addr, 4);
    } else if (a->sa.sa_family == AF_INET6) {
        memcpy(out, &a->sin6.sin6_addr, 16);
    }
}

int kp_inet_addrcmp_netmask(const kp_inet_addr *a, const kp_inet_addr *b, const kp_inet_addr *mask)
{
    if (a == nullptr || b == nullptr || mask == nullptr || a->sa.sa_family == 0 || b->sa.sa_family == 0 ||
        mask->sa.sa_family == 0) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    if (kp_inet_isanyaddr(mask)) return 0;
    uint8_t x[16], y[16], m[16];
    as_128(a, x, 0);
    as_128(b, y, 0);
    as_128(mask, m, 1);
    for (int i = 0; i < 16; i++) {
        x[i] &= m[i];
        y[i] &= m[i];
    }
    return memcmp(x, y, 16);
}

int kp_inet_addrcmp_prefix(const kp_inet_addr *a, const kp_inet_addr *b, int prefix)
{
    kp_inet_addr mask;
    memset(&mask, 0, sizeof mask);
    if (kp_inet_netmask_from_prefix(AF_INET, prefix > 32 ? 32 : prefix, &mask) != 0) return -1;
    return kp_inet_addrcmp_netmask(a, b, &mask);
}

int kp_inet_netmask_from_prefix(int family, int prefix, kp_inet_addr *mask)
{
    if (prefix < 0 || prefix > 128) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    if (family == AF_INET) {
        memset(mask, 0, sizeof *mask);
        mask->sin.sin_family = AF_INET;
        int bits = prefix > 32 ? 32 : prefix;
        mask->sin.sin_addr.s_addr = bits == 0 ? 0 : htonl(0xffffffffu << (32 - bits));
    } else if (family == AF_INET6) {
        memset(mask, 0, sizeof *mask);
        mask->sin6.sin6_family = AF_INET6;
        uint8_t *m = mask->sin6.sin6_addr.s6_addr;
        for (int i = 0; i < 16; i++) {
            int bits = prefix - i * 8;
            m[i] = bits >= 8 ? 0xff : bits <= 0 ? 0 : (uint8_t)(0xff << (8 - bits));
        }
    }
    return 0;
}

/* Leading one bits of n bytes. */
static int leading_ones(const uint8_t *b, int n)
{
    int count = 0;
    for (int i = 0; i < n; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            if (!(b[i] & (1 << bit))) return count;
            count++;
        }
    }
    return count;
}

int kp_inet_prefix_from_netmask(const kp_inet_addr *mask)
{
    if (mask == nullptr) return 0;
    if (mask->sa.sa_family == AF_INET) return leading_ones((const uint8_t *)&mask->sin.sin_addr, 4);
    if (mask->sa.sa_family == AF_INET6) return leading_ones(mask->sin6.sin6_addr.s6_addr, 16);
    return 0;
}

char *kp_inet_addrtohex(const kp_inet_addr *addr, char *buf, size_t size)
{
    if (addr->sa.sa_family == AF_INET) {
        snprintf(buf, size, "%.8x", ntohl(addr->sin.sin_addr.s_addr));
    } else if (addr->sa.sa_family == AF_INET6) {
        uint32_t w[4];
        memcpy(w, addr->sin6.sin6_addr.s6_addr, 16);
        snprintf(buf, size, "%x%x%x%x", ntohl(w[0]), ntohl(w[1]), ntohl(w[2]), ntohl(w[3]));
    }
    return buf;
}

/* ---- interfaces ---- */

static kp_list *ifaddrs_cache = nullptr;
static kp_once_t ifaddrs_once = KP_ONCE_INIT;
static const char ifaddrs_key[] = "interfaces"; /* the single key of the cache */

/* Packs a chain into one block, linked in order; null for an empty chain. */
static kp_ifaddress *pack_list(const kp_ifaddress *src)
{
    size_t n = 0;
    for (const kp_ifaddress *i = src; i != nullptr; i = i->next)
        n++;
    if (n == 0) return nullptr;
    kp_ifaddress *block = (kp_ifaddress *)xcalloc(n, sizeof *block);
    size_t k = 0;
    for (const kp_ifaddress *i = src; i != nullptr; i = i->next, k++) {
        block[k] = *i;
        block[k].next = k + 1 < n ? &block[k + 1] : nullptr;
    }
    return block;
}

static void *ifaddrs_copy(const void *v)
{
    return pack_list((const kp_ifaddress *)v);
}

static int ifaddrs_compare(const void *, const void *)
{
    return 0;
}

static void ifaddrs_cleanup(void)
{
    kp_list_destroy(ifaddrs_cache);
    ifaddrs_cache = nullptr;
    kp_once_reset(&ifaddrs_once);
}

static void ifaddrs_init(void)
{
    ifaddrs_cache = kp_list_new(free, ifaddrs_copy, ifaddrs_compare, nullptr, KP_CONTAINER_OWNS_VALUES);
    if (ifaddrs_cache == nullptr) raise(SIGTERM);
    kp_atexit(ifaddrs_cleanup);
}

static void read_hwaddr(kp_ifaddress *e)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        if (KP_DEBUG_ON(1))
            debugprintf("Failed to create socket to get MAC address for %s : %s\n", e->name, strerror(errno));
        return;
    }
    struct ifreq req;
    memset(&req, 0, sizeof req);
    kp_strlcpy(req.ifr_name, e->name, sizeof req.ifr_name);
    int rc = -1;
    for (int attempt = 0; attempt < 5; attempt++) {
        rc = ioctl(fd, SIOCGIFHWADDR, &req);
        if (rc == 0 || errno != EINTR) break;
    }
    if (rc == 0)
        memcpy(e->hwaddr, req.ifr_hwaddr.sa_data, 6);
    else if (KP_DEBUG_ON(1))
        debugprintf("Failed to get MAC address for %s : %s\n", e->name, strerror(errno));
    close(fd);
}

/* Reads the system's interfaces into a packed list; null (with a debug line) when none. */
static kp_ifaddress *read_interfaces(void)
{
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    std::vector<kp_ifaddress> found;
    for (struct ifaddrs *i = all; i != nullptr; i = i->ifa_next) {
        if (!(i->ifa_flags & IFF_UP) || i->ifa_addr == nullptr) continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        kp_ifaddress e;
        memset(&e, 0, sizeof e);
        kp_strlcpy(e.name, i->ifa_name, sizeof e.name);
        e.index = if_nametoindex(i->ifa_name);
        size_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        memcpy(&e.addr, i->ifa_addr, len);
        if (family == AF_INET) {
            if (i->ifa_broadaddr != nullptr) memcpy(&e.broadaddr, i->ifa_broadaddr, len);
        } else {
            e.broadaddr.sin6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "ff02::202", &e.broadaddr.sin6.sin6_addr);
        }
        if (i->ifa_netmask != nullptr) {
            memcpy(&e.netmask, i->ifa_netmask, len);
            e.netmask.sa.sa_family = (sa_family_t)family;
            e.prefixlen = (uint32_t)kp_inet_prefix_from_netmask(&e.netmask);
        } else {
            e.netmask.sa.sa_family = (sa_family_t)family;
        }
        if (!kp_inet_isloopback(&e.addr)) read_hwaddr(&e);
        found.push_back(e);
    }
    freeifaddrs(all);
    if (found.empty()) {
        if (KP_DEBUG_ON(1)) debugprintf("Failed to find any active network interfaces\n");
        return nullptr;
    }
    for (size_t k = 0; k + 1 < found.size(); k++)
        found[k].next = &found[k + 1];
    return pack_list(&found[0]);
}

int kp_get_ifaddresses(kp_ifaddress **list)
{
    *list = nullptr;
    kp_once(&ifaddrs_once, ifaddrs_init);
    void *copy = nullptr;
    if (Kp_ifaddrs_cache_nics && kp_list_get(ifaddrs_cache, ifaddrs_key, &copy) == 0 && copy != nullptr) {
        *list = (kp_ifaddress *)copy;
        return 0;
    }
    kp_ifaddress *fresh = read_interfaces();
    if (fresh == nullptr) return -1;
    if (!Kp_ifaddrs_cache_nics) {
        *list = fresh;
        return 0;
    }
    if (kp_list_append_with_ttl(ifaddrs_cache, (void *)ifaddrs_key, fresh, KP_IFADDRS_TTL) != 0) free(fresh);
    if (kp_list_get(ifaddrs_cache, ifaddrs_key, &copy) != 0 || copy == nullptr) return -1;
    *list = (kp_ifaddress *)copy;
    return 0;
}

void kp_free_ifaddresses(kp_ifaddress *list)
{
    free(list);
}

int kp_get_ifaddress(kp_inet_addr *addr)
{
    memset(addr, 0, sizeof *addr);
    kp_ifaddress *list = nullptr;
    if (kp_get_ifaddresses(&list) != 0) return -1;
    int copied = 0;
    for (kp_ifaddress *i = list; i != nullptr; i = i->next) {
        if (kp_inet_isloopback(&i->addr)) continue;
        *addr = i->addr;
        copied = 1;
        if (i->addr.sa.sa_family == AF_INET || !IN6_IS_ADDR_LINKLOCAL(&i->addr.sin6.sin6_addr)) break;
    }
    kp_free_ifaddresses(list);
    if (!copied) {
        kp_error_set_last(EADDRNOTAVAIL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    return 0;
}

int kp_get_ipaddresses(char ***texts)
{
    *texts = nullptr;
    kp_ifaddress *list = nullptr;
    if (kp_get_ifaddresses(&list) != 0) return -1;
    int n = 0;
    for (kp_ifaddress *i = list; i != nullptr; i = i->next)
        n++;
    char **v = kp_strvalloc(n, KP_INET_ADDRSTR_SIZE);
    if (v == nullptr) {
        kp_free_ifaddresses(list);
        return -1;
    }
    int k = 0;
    for (kp_ifaddress *i = list; i != nullptr; i = i->next, k++)
        if (kp_inet_ntop(&i->addr, v[k], KP_INET_ADDRSTR_SIZE) == nullptr) v[k][0] = '\0';
    kp_free_ifaddresses(list);
    *texts = v;
    return 0;
}

int kp_is_myaddress(const kp_inet_addr *addr)
{
    if (addr == nullptr) return 0;
    if (kp_inet_isloopback(addr)) return 1;
    kp_ifaddress *list = nullptr;
    if (kp_get_ifaddresses(&list) != 0) return 0;
    int mine = 0;
    for (kp_ifaddress *i = list; i != nullptr && !mine; i = i->next)
        mine = kp_inet_addrcmp(&i->addr, addr) == 0;
    kp_free_ifaddresses(list);
    return mine;
}
