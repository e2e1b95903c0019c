/*
** Socket wrappers with family adaptation, the process's local host name and
** its one-time check, domain names, and small system lookups.
*/
#include "liblocal/kp_socket.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_string.h"
#include "liblocal/kpinit.h"

#include <cstddef>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <rpc/netdb.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

static char local_host[KP_LOCALHOST_SIZE] = "";
static kp_ifaddress *startup_ifaddrs = nullptr;
static kp_once_t localhost_once = KP_ONCE_INIT;

static void record_errno(void)
{
    kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
}

/* ---- local host ---- */

static void localhost_cleanup(void)
{
    kp_free_ifaddresses(startup_ifaddrs);
    startup_ifaddrs = nullptr;
    kp_once_reset(&localhost_once);
}

/* Writes a start-up failure to standard error and the debug output, then ends the process. */
static void localhost_fatal(const char *text)
{
    kp_fprintf(stderr, "%s", text);
    if (KP_DEBUG_ON(1)) debugprintf("%s", text);
    exit(1);
}

static void localhost_init(void)
{
    char prog[256];
    kp_get_progname(prog, sizeof prog);
    char line[1024];
    if (gethostname(local_host, sizeof local_host) != 0) {
        kp_strlcpy(local_host, "localhost", sizeof local_host);
    } else {
        local_host[sizeof local_host - 1] = '\0';
        kp_strlower(local_host);
        struct addrinfo hints, *res = nullptr;
        memset(&hints, 0, sizeof hints);
        hints.ai_flags = AI_CANONNAME;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        if (kp_getaddrinfo(local_host, nullptr, &hints, &res) != 0) {
            snprintf(
                line, sizeof line,
                "%s: Failed to resolve hostname %s to an internet address. Please verify a mapping for %s "
                "exists in the %s file or DNS.\n",
                prog, local_host, local_host, KP_HOSTS_FILE);
            localhost_fatal(line);
        }
        if (res->ai_canonname != nullptr) {
            kp_strlcpy(local_host, res->ai_canonname, sizeof local_host);
            kp_strlower(local_host);
        }
        kp_freeaddrinfo(res);
    }
    kp_get_ifaddresses(&startup_ifaddrs);
    int has_v6_loopback = 0;
    for (kp_ifaddress *i = startup_ifaddrs; i != nullptr; i = i->next)
        if (i->addr.sa.sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&i->addr.sin6.sin6_addr))
            has_v6_loopback = 1;
    if (has_v6_loopback) {
        int probe = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        if (probe >= 0) {
            kp_inet_addr lo;
            memset(&lo, 0, sizeof lo);
            lo.sin6.sin6_family = AF_INET6;
            lo.sin6.sin6_addr = in6addr_loopback;
            char name[KP_INET_HOST_SIZE];
            if (kp_getnameinfo(&lo.sa, sizeof lo.sin6, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0 ||
                strcmp(name, "::1") == 0) {
                close(probe);
                snprintf(line, sizeof line,
                         "%s: Failed to resolve the IPv6 localhost address ::1. Please verify an entry for "
                         "the IPv6 "
                         "localhost address exists in your %s file.\n",
                         prog, KP_HOSTS_FILE);
                localhost_fatal(line);
            }
            close(probe);
        }
    }
    kp_atexit(localhost_cleanup);
}

static void localhost_ready(void)
{
    kp_once(&localhost_once, localhost_init);
}

int kp_gethostname(char *buf, size_t size)
{
    localhost_ready();
    if (gethostname(buf, size) != 0) {
        record_errno();
        return -1;
    }
    return 0;
}

char *kp_getlocalhost(char *buf, size_t size)
{
    localhost_ready();
    kp_strlcpy(buf, local_host, size);
    return buf;
}

int kp_getdomainname(char *buf, size_t size)
{
    char name[64];
    if (getdomainname(name, sizeof name) != 0) {
        record_errno();
        return -1;
    }
    name[sizeof name - 1] = '\0';
    if (size < strlen(name) + 1) {
        kp_error_set_last(ERANGE, KP_ERROR_KIND_ERRNO);
        errno = ERANGE;
        return -1;
    }
    kp_strlcpy(buf, name, size);
    kp_strlower(buf);
    return 0;
}

int kp_getdnsdomain(char *buf, size_t size)
{
    localhost_ready();
    if (size > 0) buf[0] = '\0';
    const char *dot = strchr(local_host, '.');
    if (dot == nullptr) return 0;
    if (size < strlen(dot + 1) + 1) {
        kp_error_set_last(ERANGE, KP_ERROR_KIND_ERRNO);
        errno = ERANGE;
        return -1;
    }
    kp_strlcpy(buf, dot + 1, size);
    return 0;
}

/* ---- sockets ---- */

int kp_socket(int family, int type, int protocol)
{
    localhost_ready();
    int fd = socket(family, type, protocol);
    if (fd < 0) record_errno();
    return fd;
}

int kp_socket_unspec(int *family, int type, int protocol)
{
    *family = AF_INET6;
    int fd = kp_socket(AF_INET6, type, protocol);
    if (fd >= 0) return fd;
    *family = AF_INET;
    fd = kp_socket(AF_INET, type, protocol);
    if (fd >= 0) return fd;
    *family = 0;
    record_errno();
    return -1;
}

int kp_socketpair(int family, int type, int protocol, int fds[2])
{
    int rc = socketpair(family, type, protocol, fds);
    if (rc != 0) record_errno();
    return rc;
}

/* addr as the socket fd can use it, with its length (0 when it cannot). */
static socklen_t adapt(int fd, const kp_inet_addr *addr, kp_inet_addr *out)
{
    int af = addr->sa.sa_family;
    if (af != AF_INET && af != AF_INET6) {
        *out = *addr;
        return kp_inet_getlen(addr);
    }
    int sf = kp_getsockfamily(fd);
    if (sf == af) {
        *out = *addr;
        return kp_inet_getlen(addr);
    }
    memset(out, 0, sizeof *out);
    if (sf == AF_INET6) {
        out->sin6.sin6_family = AF_INET6;
        out->sin6.sin6_port = addr->sin.sin_port;
        out->sin6.sin6_addr.s6_addr[10] = 0xff;
        out->sin6.sin6_addr.s6_addr[11] = 0xff;
        memcpy(&out->sin6.sin6_addr.s6_addr[12], &addr->sin.sin_addr, 4);
        return sizeof(struct sockaddr_in6);
    }
    out->sin.sin_family = AF_INET;
    out->sin.sin_port = kp_inet_getport(addr);
    if (kp_inet_isloopback(addr)) {
        out->sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof(struct sockaddr_in);
    }
    if (kp_inet_isanyaddr(addr)) {
        out->sin.sin_addr.s_addr = htonl(INADDR_ANY);
        return sizeof(struct sockaddr_in);
    }
    return 0;
}

int kp_bind(int fd, const kp_inet_addr *addr, socklen_t)
{
    kp_inet_addr use;
    socklen_t len = adapt(fd, addr, &use);
    int rc = bind(fd, &use.sa, len);
    if (rc != 0) record_errno();
    return rc;
}

int kp_connect(int fd, kp_inet_addr *addr, socklen_t len)
{
    if (addr->sa.sa_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&addr->sin6.sin6_addr)) {
        /* Without an interface to try, nothing connected: say so rather than succeed. */
        int err = ENETUNREACH;
        for (kp_ifaddress *i = startup_ifaddrs; i != nullptr; i = i->next) {
            addr->sin6.sin6_scope_id = i->index;
            if (connect(fd, &addr->sa, len) == 0) return 0;
            err = errno;
            record_errno();
        }
        errno = err;
        kp_error_set_last(err, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    kp_inet_addr use;
    socklen_t ulen = adapt(fd, addr, &use);
    int rc = connect(fd, &use.sa, ulen);
    if (rc != 0) record_errno();
    return rc;
}

int kp_listen(int fd, int backlog)
{
    int rc = listen(fd, backlog);
    if (rc != 0) record_errno();
    return rc;
}

int kp_accept(int fd, kp_inet_addr *addr, socklen_t *len)
{
    if (addr != nullptr && len != nullptr) memset(addr, 0, *len < sizeof *addr ? *len : sizeof *addr);
    int rc = accept(fd, addr != nullptr ? &addr->sa : nullptr, len);
    if (rc < 0) record_errno();
    return rc;
}

ssize_t kp_recv(int fd, void *buf, size_t size, int flags)
{
    ssize_t rc = recv(fd, buf, size, flags);
    if (rc < 0) record_errno();
    return rc;
}

ssize_t kp_send(int fd, const void *buf, size_t size, int flags)
{
    ssize_t rc = send(fd, buf, size, flags);
    if (rc < 0) record_errno();
    return rc;
}

ssize_t kp_recvfrom(int fd, void *buf, size_t size, int flags, kp_inet_addr *from, socklen_t *len)
{
    ssize_t rc = recvfrom(fd, buf, size, flags, from != nullptr ? &from->sa : nullptr, len);
    if (rc < 0) record_errno();
    return rc;
}

ssize_t kp_sendto(int fd, const void *buf, size_t size, int flags, const kp_inet_addr *to)
{
    kp_inet_addr use;
    socklen_t len = adapt(fd, to, &use);
    ssize_t rc = sendto(fd, buf, size, flags, &use.sa, len);
    if (rc < 0) record_errno();
    return rc;
}

ssize_t kp_recvv(int fd, const struct iovec *iov, int count)
{
    return kp_readv(fd, iov, count);
}

ssize_t kp_sendv(int fd, const struct iovec *iov, int count)
{
    return kp_writev(fd, iov, count);
}

int kp_shutdown(int fd, int how)
{
    int rc = shutdown(fd, how);
    if (rc != 0) record_errno();
    return rc;
}

int kp_closesocket(int fd)
{
    if (fd == -1) {
        kp_error_set_last(EBADF, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    int rc = close(fd);
    if (rc != 0) record_errno();
    return rc;
}

int kp_getsockname(int fd, kp_inet_addr *addr, socklen_t *len)
{
    if (addr == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    addr->sa.sa_family = 0;
    int rc = getsockname(fd, &addr->sa, len);
    if (rc != 0) record_errno();
    return rc;
}

int kp_getpeername(int fd, kp_inet_addr *addr, socklen_t *len)
{
    int rc = getpeername(fd, addr != nullptr ? &addr->sa : nullptr, len);
    if (rc != 0) record_errno();
    return rc;
}

int kp_getsockfamily(int fd)
{
    kp_inet_addr a;
    socklen_t len = sizeof a;
    if (kp_getsockname(fd, &a, &len) != 0) return 0;
    return a.sa.sa_family;
}

int kp_getsockopt(int fd, int level, int option, void *value, socklen_t *len)
{
    int rc = getsockopt(fd, level, option, value, len);
    if (rc != 0) record_errno();
    return rc;
}

int kp_setsockopt(int fd, int level, int option, const void *value, socklen_t len)
{
    int rc = setsockopt(fd, level, option, value, len);
    if (rc != 0) record_errno();
    return rc;
}

int kp_ioctlsocket(int fd, unsigned long request, void *arg)
{
    int rc = ioctl(fd, request, arg);
    if (rc < 0) record_errno();
    return rc;
}

int kp_select(int count, kp_fd_set *rd, kp_fd_set *wr, kp_fd_set *ex, const struct timeval *timeout)
{
    static_assert(sizeof(kp_fd_set) == sizeof(fd_set), "the sets share their layout");
    struct timeval copy, *use = nullptr;
    if (timeout != nullptr) {
        copy = *timeout;
        use = &copy;
    }
    int rc = select(count, (fd_set *)rd, (fd_set *)wr, (fd_set *)ex, use);
    if (rc < 0) record_errno();
    return rc;
}

void kp_select_interrupt(void) {}

int kp_poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    int rc = poll(fds, count, timeout_ms);
    if (rc < 0) record_errno();
    return rc;
}

void KP_FD_SET(int fd, kp_fd_set *set)
{
    if (fd >= 0 && fd < KP_FD_SETSIZE) set->bits[fd / 64] |= (uint64_t)1 << (fd % 64);
}

void KP_FD_CLR(int fd, kp_fd_set *set)
{
    if (fd >= 0 && fd < KP_FD_SETSIZE) set->bits[fd / 64] &= ~((uint64_t)1 << (fd % 64));
}

int KP_FD_ISSET(int fd, const kp_fd_set *set)
{
    if (fd < 0 || fd >= KP_FD_SETSIZE) return 0;
    return (set->bits[fd / 64] >> (fd % 64)) & 1;
}

int KP_FD_ZERO(kp_fd_set *set)
{
    memset(set, 0, sizeof *set);
    return 0;
}

struct protoent *kp_getprotobyname(const char *name)
{
    struct protoent *p = getprotobyname(name);
    if (p == nullptr) record_errno();
    return p;
}

int kpsononblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int kpsoblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

/* ---- disk usage and directories ---- */

typedef std::set<std::pair<dev_t, ino_t>> seen_dirs;

/* Adds the sizes below the folder at path; folders already seen (a link loop) are not entered again. */
static int usage_of_dir(const char *path, uint64_t *total, seen_dirs &seen)
{
    DIR *dir = kp_opendir(path);
    if (dir == nullptr) return -1;
    char *name = (char *)xmalloc(KP_PATH_BUFSIZE);
    kp_strlcpy(name, path, KP_PATH_BUFSIZE);
    kp_strlcat(name, "/", KP_PATH_BUFSIZE);
    size_t base = strlen(name);
    struct dirent entry;
    while (kp_readdir(dir, &entry) != nullptr) {
        if (strcmp(entry.d_name, ".") == 0 || strcmp(entry.d_name, "..") == 0) continue;
        name[base] = '\0';
        kp_strlcat(name, entry.d_name, KP_PATH_BUFSIZE);
        kpstat st;
        if (kp_stat(name, &st) != 0) continue;
        *total += st.kp_st_size64;
        if (S_ISDIR(st.st.st_mode) && seen.insert({st.st.st_dev, st.st.st_ino}).second)
            usage_of_dir(name, total, seen);
    }
    closedir(dir);
    free(name);
    return 0;
}

int kp_diskusage(const char *path, uint64_t *total)
{
    *total = 0;
    kpstat st;
    int rc = kp_stat(path, &st);
    if (rc < 0) return rc;
    if (!S_ISDIR(st.st.st_mode)) {
        *total = st.kp_st_size64;
        return 0;
    }
    seen_dirs seen;
    seen.insert({st.st.st_dev, st.st.st_ino});
    if (usage_of_dir(path, total, seen) != 0) {
        *total = 0;
        return -1;
    }
    return 0;
}

struct dirent *kp_readdir(DIR *dir, struct dirent *entry)
{
    errno = 0;
    struct dirent *e = readdir(dir);
    if (e == nullptr) return nullptr;
    // readdir's record ends after its name (d_reclen), not at sizeof(struct dirent)
    const size_t head = offsetof(struct dirent, d_name);
    memcpy(entry, e, head);
    kp_strlcpy(entry->d_name, e->d_name, sizeof entry->d_name);
    char *work = (char *)xmalloc(KP_PATH_BUFSIZE);
    if (kp_mbs_to_mbts(work, entry->d_name, KP_PATH_BUFSIZE, nullptr) == 0)
        kp_strlcpy(entry->d_name, work, sizeof entry->d_name);
    free(work);
    return entry;
}

/* ---- RPC programs and protocol names ---- */

/* One built-in RPC program. */
typedef struct rpc_row {
    const char *name;  /* program name */
    const char *alias; /* its descriptive alias */
    int number;        /* program number */
} rpc_row;

static const rpc_row rpc_rows[] = {
    {"portmapper", "portmap", 100000},      {"bxrd", "backup_server", 390103},
    {"bxrmmd", "media_daemon", 390104},     {"bxrindexd", "client_file_index", 390105},
    {"bxrmmdbd", "media_database", 390107}, {"bxrresd", "resource_manager", 390109},
    {"bxrresd", "resource_admin", 390110},  {"bxrexecd", "client_execution", 390113},
    {"bxrdispd", "dispatcher", 390114},     {"bxrjobd", "jobs_daemon", 390433},
    {"bxrjobd", "job_sessions", 390435},    {"bxrauthd", "authentication", 390436},
};

#define RPC_ROW_COUNT (sizeof rpc_rows / sizeof rpc_rows[0])

static struct rpcent rpc_entries[RPC_ROW_COUNT];
static char *rpc_aliases[RPC_ROW_COUNT][2];

/* The row's record, its alias list attached (every writer stores the same values). */
static struct rpcent *rpc_entry(size_t i)
{
    rpc_aliases[i][0] = (char *)rpc_rows[i].alias;
    rpc_aliases[i][1] = nullptr;
    rpc_entries[i].r_name = (char *)rpc_rows[i].name;
    rpc_entries[i].r_aliases = rpc_aliases[i];
    rpc_entries[i].r_number = rpc_rows[i].number;
    return &rpc_entries[i];
}

struct rpcent *kp_getrpcbyname(const char *name)
{
    if (name == nullptr) return nullptr;
    for (size_t i = 0; i < RPC_ROW_COUNT; i++)
        if (strcasecmp(rpc_rows[i].name, name) == 0) return rpc_entry(i);
    return getrpcbyname(name);
}

struct rpcent *kp_getrpcbynumber(int number)
{
    for (size_t i = 0; i < RPC_ROW_COUNT; i++)
        if (rpc_rows[i].number == number) return rpc_entry(i);
    return getrpcbynumber(number);
}

const char *kp_ipproto_description(int protocol)
{
    switch (protocol) {
    case 0:
        return "IP";
    case 1:
        return "ICMP";
    case 2:
        return "IGMP";
    case 6:
        return "TCP";
    case 8:
        return "EGP";
    case 12:
        return "PUP";
    case 17:
        return "UDP";
    case 22:
        return "IDP";
    case 41:
        return "IPV6";
    case 43:
        return "ROUTING";
    case 44:
        return "FRAGMENT";
    case 46:
        return "RSVP";
    case 50:
        return "ESP";
    case 51:
        return "AH";
    case 58:
        return "ICMPV6";
    case 59:
        return "NONE";
    case 60:
        return "DSTOPTS";
    case 98:
        return "ENCAP";
    case 103:
        return "PIM";
    case 132:
        return "SCTP";
    case 255:
        return "RAW";
    default:
        return "OTHER";
    }
}
