/*
** Address lookups through the level I name cache (kp_getaddrinfo,
** kp_getnameinfo), the kp_inet_* helpers that read, build, compare and print
** socket addresses of either IP family, and this host's network interfaces.
*/
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

/* A socket address of any family in 128 bytes, read by its family field; ports in network order. */
typedef union kp_inet_addr {
    struct sockaddr sa;         /* family field */
    struct sockaddr_in sin;     /* AF_INET, length 16 */
    struct sockaddr_in6 sin6;   /* AF_INET6, length 28 */
    struct sockaddr_un sun;     /* AF_UNIX, path length + 2 */
    struct sockaddr_storage ss; /* 128 bytes */
} kp_inet_addr;

#define KP_INET_HOST_SIZE 1025    /* host name texts of the caches */
#define KP_INET_SERV_SIZE 32      /* service name texts of the caches */
#define KP_INET_ADDRSTR_SIZE 46   /* one address as text (kp_get_ipaddresses) */
#define KP_INET_UNIX_PATH_MAX 107 /* longest AF_UNIX path */
#define KP_INET_TABLE_BUCKETS 491 /* buckets of each lookup table */
#define KP_INET_TTL_DEFAULT 1800  /* positive and negative time-to-live, seconds */
#define KP_IFADDRS_TTL 600        /* life of the cached interface list, seconds */
#define KP_ALIAS_SIZE 64          /* one alias of kp_getaliasinfo, with its terminator */

/* One network interface address; a list is one block linked through next. */
typedef struct kp_ifaddress {
    char name[64];             /* interface name */
    uint32_t index;            /* interface index of name */
    kp_inet_addr addr;         /* the address */
    kp_inet_addr broadaddr;    /* IPv4 broadcast or peer (zero when none); IPv6: ff02::202 */
    kp_inet_addr netmask;      /* mask; all zero of the address's family when none */
    uint32_t prefixlen;        /* prefix length of netmask */
    unsigned char hwaddr[6];   /* hardware address; zero for loopback or unknown */
    struct kp_ifaddress *next; /* next entry */
} kp_ifaddress;

/* 1 (default): the two lookup tables are used. */
extern int Kp_inet_cache_addrs;
/* 1 (default): the interface list is cached for KP_IFADDRS_TTL seconds. */
extern int Kp_ifaddrs_cache_nics;

/*
** The system calls behind the lookups, so tests can stand in for the
** resolver; a null member (or a null table) means the system's own.
*/
typedef struct kp_resolver_methods {
    int (*getaddrinfo_fn)(const char *, const char *, const struct addrinfo *,
                          struct addrinfo **);  /* resolver */
    void (*freeaddrinfo_fn)(struct addrinfo *); /* its release */
    int (*getnameinfo_fn)(const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t,
                          int); /* reverse */
} kp_resolver_methods;

/* Installs methods (copied), or the system's when null. */
void kp_resolver_config(const kp_resolver_methods *methods);

/* ---- lookups ---- */

/*
** getaddrinfo through the address-lookup table. A numeric host is looked up
** as a number (its reverse name, when there is one, becomes the canonical
** name); "0.0.0.0" and "::" give one wildcard node. Without a service every
** port is 0. *res gets a list the caller frees with kp_freeaddrinfo. Returns
** 0 or the EAI_* value (recorded as the last error, kind 2).
*/
int kp_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                   struct addrinfo **res);

/*
** getnameinfo through the name table; host and serv (either may be null)
** receive the texts. IPv6 link-local addresses give "fe80::%x:%x:%x:%x"
** (EAI_NONAME with NI_NAMEREQD). Returns 0 or the EAI_* value (recorded).
*/
int kp_getnameinfo(const struct sockaddr *addr, socklen_t len, char *host, socklen_t hostlen, char *serv,
                   socklen_t servlen, int flags);

/* Frees a list of kp_getaddrinfo; null and the negative marker are ignored. */
void kp_freeaddrinfo(struct addrinfo *list);

/* Aliases of name into a new vector (kp_strvalloc, 64 bytes each; free with kp_strvfree). Count or -1. */
int kp_getaliasinfo(const char *name, char ***aliases);

/* Empties both tables; 0, or -1 when a removal failed. */
int kp_inet_cache_flush(void);
/* Prints both tables (msg_print, standard output). */
void kp_inet_cache_dump(void);
/* Sets the time-to-live values; a negative argument leaves that one. */
void kp_inet_cache_set_ttls(int positive, int negative);
/* Reads the time-to-live values; either pointer may be null. */
void kp_inet_cache_get_ttls(int *positive, int *negative);

/* ---- address helpers ---- */

/* Numeric text (IPv6 with ':', IPv4 with '.') into addr (port 0). 0, or -1 with the error recorded and errno
 * set. */
int kp_inet_pton(const char *text, kp_inet_addr *addr);
/* Numeric text of an IPv4 or IPv6 address ("::ffff:" dropped before IPv4) into buf; buf or null. */
char *kp_inet_ntop(const kp_inet_addr *addr, char *buf, size_t size);
/* Text of the first usable address of name into buf; null (name copied, errno set) on failure. */
char *kp_inet_htop(const char *name, char *buf, size_t size);
/* Canonical name of name into buf (name itself when the lookup fails); returns buf. */
char *kp_inet_ptoh(const char *name, char *buf, size_t size);
/* 1 when name resolves, else 0. */
int kp_inet_isvalidhost(const char *name);
/* 0 when a and b name the same host (same text or same canonical name), else -1. */
int kp_inet_hostcmp(const char *a, const char *b);
/* 1 for 127.x.x.x, ::1 and ::ffff:127.x.x.x. */
int kp_inet_isloopback(const kp_inet_addr *addr);
/* 1 for the loopback names (localhost, localhost6, loopback, ...); null gives 0. */
int kp_inet_isloopback_name(const char *name);
/* 1 for 0.0.0.0 and ::. */
int kp_inet_isanyaddr(const kp_inet_addr *addr);
/* 1 for an AF_INET address. */
int kp_inet_isafinet(const kp_inet_addr *addr);
/* 1 when kp_inet_pton accepts text. */
int kp_inet_isvalidaddr(const char *text);
/* 1 when addr is this host's (remembered once found); null gives 0. */
int kp_inet_islocaladdr(const kp_inet_addr *addr);
/* AF_INET6 for a text with ':', AF_INET for one with '.', else 0. */
int kp_inet_getaf(const char *text);
/* Port (network order) of an IPv4 or IPv6 address; 0 with EINVAL recorded otherwise. */
in_port_t kp_inet_getport(const kp_inet_addr *addr);
/* Sets the port (network order) of an IPv4 or IPv6 address; EINVAL recorded otherwise. */
void kp_inet_setport(kp_inet_addr *addr, in_port_t port);
/* Length of addr by family (16, 28, path + 2, 12); 16 with EINVAL recorded for others. */
socklen_t kp_inet_getlen(const kp_inet_addr *addr);
/* Raw address bytes (4 or 16, fewer when size is smaller) into buf; 0 or -1 (EINVAL). */
int kp_inet_getaddr(const kp_inet_addr *addr, void *buf, size_t size);
/* 127.0.0.1 / ::1 (family kept; an unset family becomes IPv6 when usable, else IPv4). */
void kp_inet_setloopback(kp_inet_addr *addr);
/* 0.0.0.0 / :: as kp_inet_setloopback. */
void kp_inet_setanyaddr(kp_inet_addr *addr);
/* AF_UNIX address of path; -1 with EOVERFLOW recorded for a path over 107 bytes. */
int kp_inet_setunixaddr(kp_inet_addr *addr, const char *path);
/* 0 when a and b hold the same address (IPv4-mapped equals IPv4; port and scope ignored), else -1. */
int kp_inet_addrcmp(const kp_inet_addr *a, const kp_inet_addr *b);
/* memcmp-like comparison of a and b under mask, both taken as 128-bit values; 0 when equal. */
int kp_inet_addrcmp_netmask(const kp_inet_addr *a, const kp_inet_addr *b, const kp_inet_addr *mask);
/* kp_inet_addrcmp_netmask with an IPv4 mask of prefix bits. */
int kp_inet_addrcmp_prefix(const kp_inet_addr *a, const kp_inet_addr *b, int prefix);
/* Mask of prefix leading ones for family into mask; -1 with EINVAL for prefix above 128. */
int kp_inet_netmask_from_prefix(int family, int prefix, kp_inet_addr *mask);
/* Leading one bits of an IPv4 or IPv6 mask; 0 for other families. */
int kp_inet_prefix_from_netmask(const kp_inet_addr *mask);
/* Hex text of the address into buf ("%.8x" or four "%x"); returns buf. */
char *kp_inet_addrtohex(const kp_inet_addr *addr, char *buf, size_t size);

/* ---- interfaces ---- */

/* This host's up interfaces with IPv4 or IPv6 addresses into *list (free with kp_free_ifaddresses). 0 or -1.
 */
int kp_get_ifaddresses(kp_ifaddress **list);
/* Frees a list of kp_get_ifaddresses; null is ignored. */
void kp_free_ifaddresses(kp_ifaddress *list);
/* First non-loopback address (IPv4, else a global IPv6 before a link-local one) into addr; 0 or -1. */
int kp_get_ifaddress(kp_inet_addr *addr);
/* Every interface address as text in a new vector (free with kp_strvfree); 0 or -1. */
int kp_get_ipaddresses(char ***texts);
/* 1 when addr is a loopback address or one of the interfaces' addresses, else 0. */
int kp_is_myaddress(const kp_inet_addr *addr);
