/*
** Socket wrappers that record failures as the thread's last error and adapt
** IPv4 and IPv6 addresses to the socket's family, the process's local host
** name (checked once before the first socket), domain names, and small
** neighbours: descriptor sets, non-blocking switches, disk usage, directory
** reading, RPC program names and IP protocol names.
*/
#pragma once

#include "liblocal/kp_inet.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>

#define KP_LOCALHOST_SIZE 65 /* buffer of the local host name (64 characters) */
#define KP_FD_SETSIZE 1024   /* descriptors a kp_fd_set holds */
#define KP_HOSTS_FILE "/etc/hosts"

/* 1024 descriptor bits in sixteen 64-bit words; descriptor n is bit n % 64 of word n / 64. */
typedef struct kp_fd_set {
    uint64_t bits[KP_FD_SETSIZE / 64]; /* the bits */
} kp_fd_set;

/* socket(2); runs the local-host check first (once per process). */
int kp_socket(int family, int type, int protocol);
/* An IPv6 socket, else an IPv4 one; *family gets the family (0 on failure). */
int kp_socket_unspec(int *family, int type, int protocol);
/* socketpair(2). */
int kp_socketpair(int family, int type, int protocol, int fds[2]);
/* bind(2) of addr adapted to the socket's family; len is not used. */
int kp_bind(int fd, const kp_inet_addr *addr, socklen_t len);
/*
** connect(2) of addr adapted to the socket's family. An IPv6 link-local
** address is tried on each interface in turn (its scope written into addr);
** without interfaces the call fails with ENETUNREACH.
*/
int kp_connect(int fd, kp_inet_addr *addr, socklen_t len);
/* listen(2). */
int kp_listen(int fd, int backlog);
/* accept(2); a given address buffer is cleared first. */
int kp_accept(int fd, kp_inet_addr *addr, socklen_t *len);
/* recv(2). */
ssize_t kp_recv(int fd, void *buf, size_t size, int flags);
/* send(2). */
ssize_t kp_send(int fd, const void *buf, size_t size, int flags);
/* recvfrom(2). */
ssize_t kp_recvfrom(int fd, void *buf, size_t size, int flags, kp_inet_addr *from, socklen_t *len);
/* sendto(2) of to adapted to the socket's family. */
ssize_t kp_sendto(int fd, const void *buf, size_t size, int flags, const kp_inet_addr *to);
/* readv(2). */
ssize_t kp_recvv(int fd, const struct iovec *iov, int count);
/* writev(2). */
ssize_t kp_sendv(int fd, const struct iovec *iov, int count);
/* shutdown(2). */
int kp_shutdown(int fd, int how);
/* close(2); -1 records EBADF without closing. */
int kp_closesocket(int fd);
/* getsockname(2); a null buffer records EINVAL. */
int kp_getsockname(int fd, kp_inet_addr *addr, socklen_t *len);
/* getpeername(2). */
int kp_getpeername(int fd, kp_inet_addr *addr, socklen_t *len);
/* The socket's family, or 0. */
int kp_getsockfamily(int fd);
/* getsockopt(2). */
int kp_getsockopt(int fd, int level, int option, void *value, socklen_t *len);
/* setsockopt(2). */
int kp_setsockopt(int fd, int level, int option, const void *value, socklen_t len);
/* ioctl(2). */
int kp_ioctlsocket(int fd, unsigned long request, void *arg);
/* select(2) on kp_fd_sets (any may be null); the caller's time-out is not changed. */
int kp_select(int count, kp_fd_set *rd, kp_fd_set *wr, kp_fd_set *ex, const struct timeval *timeout);
/* Does nothing. */
void kp_select_interrupt(void);
/* poll(2); any negative result records the error. */
int kp_poll(struct pollfd *fds, nfds_t count, int timeout_ms);

/* Sets fd in set (descriptors above 1023 are ignored). */
void KP_FD_SET(int fd, kp_fd_set *set);
/* Clears fd in set. */
void KP_FD_CLR(int fd, kp_fd_set *set);
/* 1 when fd is in set; 0 for descriptors above 1023. */
int KP_FD_ISSET(int fd, const kp_fd_set *set);
/* Clears the set; returns 0. */
int KP_FD_ZERO(kp_fd_set *set);

/* getprotobyname(3); null records errno. */
struct protoent *kp_getprotobyname(const char *name);
/* The system's host name (as it is) into buf; 0 or -1. Runs the local-host check. */
int kp_gethostname(char *buf, size_t size);
/* The local host name (canonical, lower case) into buf, cut and terminated; returns buf. */
char *kp_getlocalhost(char *buf, size_t size);
/* The system's domain name, lower-cased, into buf; -1 (ERANGE) when it does not fit. */
int kp_getdomainname(char *buf, size_t size);
/* The part of the local host name after its first dot ("" without one) into buf; -1 (ERANGE) when it does not
 * fit. */
int kp_getdnsdomain(char *buf, size_t size);

/* Sets O_NONBLOCK on fd; 1 on success, 0 otherwise. */
int kpsononblock(int fd);
/* Clears O_NONBLOCK on fd; 1 on success, 0 otherwise. */
int kpsoblock(int fd);

/*
** Bytes under path into *total: a file's size, or the sizes of everything
** below a folder (links followed; a folder reached twice is counted once).
** 0, the negative kp_stat result, or -1 when the top folder cannot be opened.
*/
int kp_diskusage(const char *path, uint64_t *total);

/* The next entry of dir into entry, its name in the marked form; null at the end or on error. */
struct dirent *kp_readdir(DIR *dir, struct dirent *entry);

/* RPC program by name (case-insensitive): the built-in table, then the system's database. */
struct rpcent *kp_getrpcbyname(const char *name);
/* RPC program by number, as kp_getrpcbyname. */
struct rpcent *kp_getrpcbynumber(int number);

/* Name of an IP protocol number ("TCP", "UDP", ...; "OTHER" for unknown ones). */
const char *kp_ipproto_description(int protocol);
