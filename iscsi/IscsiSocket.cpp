// The listening socket of the target: loopback first on a port of the
// service port range, the host's addresses only when that fails, the one
// port report after the socket listens, and the accept of one connection.
#include "iscsi/IscsiTarget.h"
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/rpcport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Opens the TCP socket that initiators connect to and hands out connected descriptors.
// start_server calls bxriscsi_listen, which first tries bxriscsi_loopback and resolves the host
// name only if that returns -1. Both paths bind through __krzm_bindresvport, set the socket
// options, ask the kernel for the port, listen and then report it. The listening descriptor comes
// back as the return value, while bxriscsi_accept reads it from c->listen_sock, so that field must
// be set between the two calls. Failures here are reported by a message or trace and -1, and the
// descriptor concerned is closed first.
#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

namespace
{

// Keep-alive on and the receive buffer of 65536 bytes.
void tune(int sd)
{
    // On Linux an accepted socket inherits both options from the listening one. The receive buffer
    // must be set before listen, because it bears on the window scale TCP agrees on at connect;
    // both callers keep that order. Neither failure stops the target.
    int on = 1, rcv = 65536;
    if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        msg_print(42570, 55000 + errno, MSG_DEST_LOG, "Failed to set the socket option.\n");
    (void)setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
}

// The bound port of sd in host order, or -1 after message 134360.
int bound_port(int sd)
{
    // Large enough for an address of either family, so getsockname cannot cut it short.
    struct sockaddr_storage a;
    socklen_t n = sizeof a;
    if (getsockname(sd, (struct sockaddr *)&a, &n) != 0) {
        msg_print(134360, 55000 + errno, MSG_DEST_LOG, "Failed to get the socket name: %s \n",
                  STX_KIND_ERRTEXT, strerror(errno));
        return -1;
    }
    // The port is stored in network order: bytes 1F 90 read as they stand on a little-endian host
    // give 36895, and ntohs turns them into 8080.
    if (a.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6 *)&a)->sin6_port);
    return ntohs(((struct sockaddr_in *)&a)->sin_port);
}

} // namespace

// Returns the listening descriptor, which the caller then owns, or -1, which sends bxriscsi_listen
// on to the host's addresses.
int bxriscsi_loopback(iscsi_connection *c)
{
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sd < 0) {
        msg_print(139556, 55000 + errno, MSG_DEST_LOG, "Failed to get socket descriptor for loopback: %s\n ",
                  STX_KIND_ERRTEXT, strerror(errno));
        return -1;
    }
    struct sockaddr_in a;
    // This also leaves sin_port 0: the port is picked during the bind, which is why bound_port has
    // to ask for it afterwards.
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (__krzm_bindresvport(sd, (struct sockaddr *)&a, RPCPORT_SERVICE) < 0) {
        // The message is built before close, which could overwrite errno.
        msg_print(139557, 55000 + errno, MSG_DEST_LOG,
                  "Cannot bind iscsi socket to service port in configured port range on system: %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
        close(sd);
        return -1;
    }
    TRACE(2, "socket (%d) is opened for iSCSI connection.\n", sd);
    tune(sd);
    int port = bound_port(sd);
    // Once listen succeeds the kernel queues connections, so an initiator that reads the reported
    // port can connect before the first accept.
    if (port < 0 || listen(sd, SOMAXCONN) != 0) {
        close(sd);
        return -1;
    }
    iscsi_report_port(c, port);
    msg_print(187006, 50000 + errno, MSG_DEST_STDOUT, "Socket bind on port '%d'.\n", STX_KIND_INT,
              std::to_string(port).c_str());
    TRACE(1, "Exiting: bxriscsi_loopback.\n");
    return sd;
}

int bxriscsi_listen(iscsi_connection *c, const char *host, uint16_t *port)
{
    TRACE(1, "Entering: bxriscsi_listen.\n");
    int sd = bxriscsi_loopback(c);
    if (sd >= 0) {
        TRACE(1, "Exiting: bxriscsi_listen.\n");
        return sd;
    }
    struct addrinfo hints, *list = nullptr;
    // Unset fields must be zero for getaddrinfo. The hints keep the results to IPv4 stream
    // sockets, and the null service leaves the port in each address 0.
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    // getaddrinfo returns its own codes, hence gai_strerror instead of strerror. No list was
    // allocated on this path, so there is nothing to free.
    if (rc != 0) {
        msg_print(61239, 55000, MSG_DEST_LOG, "Failed to get DNS information for host '%s': %s\n",
                  STX_KIND_HOST, host, STX_KIND_ERRTEXT, gai_strerror(rc));
        TRACE(3, "Failure in bxriscsi_listen. Failed to get DNS information for host '%s': %s\n", host,
              gai_strerror(rc));
        return -1;
    }
    sd = -1;
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            msg_print(42569, 55000 + errno, MSG_DEST_LOG, "Failed to open a socket: %s\n ", STX_KIND_ERRTEXT,
                      strerror(errno));
            continue;
        }
        if (__krzm_bindresvport(s, ai->ai_addr, RPCPORT_SERVICE) < 0) {
            msg_print(
                139468, 55000 + errno, MSG_DEST_LOG,
                "Cannot bind iscsi socket to service port in configured port range on system '%s': %s\n",
                STX_KIND_HOST, host, STX_KIND_ERRTEXT, strerror(errno));
            close(s);
            break;
        }
        tune(s);
        int p = bound_port(s);
        if (p < 0 || listen(s, SOMAXCONN) != 0) {
            close(s);
            break;
        }
        *port = uint16_t(p);
        iscsi_report_port(c, p);
        msg_print(187006, 50000 + errno, MSG_DEST_STDERR, "Socket bind on port '%d'.\n", STX_KIND_INT,
                  std::to_string(p).c_str());
        // Set only once the socket listens, so every other way out of the loop leaves -1.
        sd = s;
        break;
    }
    // The loop is left by break, never by return, so that the list is freed on success and failure
    // alike.
    freeaddrinfo(list);
    TRACE(1, "Exiting: bxriscsi_listen.\n");
    return sd;
}

int start_server(iscsi_connection *c)
{
    uint16_t port = c->port;
    int sd = bxriscsi_listen(c, c->host.c_str(), &port);
    c->port = port;
    if (sd < 0) {
        msg_print(139246, 55000 + errno, MSG_DEST_LOG, "Couldn't start server..\n");
        return -1;
    }
    TRACE(1, "bxriscsi socket started listening on the server socket id: %d.\n", sd);
    return sd;
}

int bxriscsi_accept(iscsi_connection *c)
{
    TRACE(1, "Entering: bxriscsi_accpet_n.\n");
    TRACE(1, "Waiting to accept connection on port : %d.\n", (int)c->port);
    int l = c->listen_sock;
    // Close-on-exec is not inherited from the listening socket, so accept4 sets it anew, with no
    // gap in which another thread's fork and exec could leak the descriptor.
    int sd = l >= 0 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (sd < 0) {
        TRACE(3, "Unable to accpet the connection.\n");
        // Once c->closed is set, a failing accept is not printed as an error.
        if (!c->closed) perror("accept");
        return -1;
    }
    // Each PDU is flushed whole: a PDU that takes two writes must not wait for the
    // initiator's delayed acknowledgement of the first.
    int one = 1;
    // A failure costs only delay, so the connection is still returned.
    if (setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        TRACE(3, "TCP_NODELAY not set: %s.\n", strerror(errno));
    TRACE(1, "Exiting: bxriscsi_accpet_n.\n");
    return sd;
}

// Gives the numeric address without the port, or an empty string when the peer is no longer
// connected or its family is neither IPv4 nor IPv6.
std::string iscsi_peer_address(int sd)
{
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    char address[INET6_ADDRSTRLEN] = "";
    if (getpeername(sd, reinterpret_cast<sockaddr *>(&peer), &size) == 0) {
        if (peer.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, address, sizeof address);
        else if (peer.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, address, sizeof address);
    }
    return address;
}
