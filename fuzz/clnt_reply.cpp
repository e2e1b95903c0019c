// What a server sends back to the TCP and UDP client transports: the first
// byte picks the transport; the rest is the byte stream of the connection
// (TCP) or datagrams of a 2-byte length each (UDP), with every "XIDX" made
// the transaction id of the call. The peer's bytes are queued on a loopback
// socket before the call, then the call reads them: a reply of its id is
// decoded as the echo procedure's result, anything else is passed over, and
// the call ends with a status (the end of the connection or the time-out).
#include "fuzz/fuzzinput.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clnt_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const uint32_t PROG = 0x2004e901, VERS = 1;
const size_t MAX_BYTES = 32768; // what the socket buffers hold before the call reads

struct echo_bytes {
    unsigned int len = 0;
    char *val = nullptr;
};

bool_t xdr_echo_bytes(XDR *xdrs, void *p)
{
    echo_bytes *b = static_cast<echo_bytes *>(p);
    return __krzm_xdr_bytes(xdrs, &b->val, &b->len, ~0u);
}

struct sockaddr_in loopback(int port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

int bound(int type)
{
    int s = socket(AF_INET, type, 0);
    struct sockaddr_in sin = loopback(0);
    bind(s, (struct sockaddr *)&sin, sizeof sin);
    return s;
}

int port_of(int s)
{
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    getsockname(s, (struct sockaddr *)&sin, &len);
    return ntohs(sin.sin_port);
}

void patch_xid(std::string &bytes, const unsigned char xid[4])
{
    for (size_t at = bytes.find("XIDX"); at != std::string::npos; at = bytes.find("XIDX", at + 4))
        memcpy(&bytes[at], xid, 4);
}

void check_status(enum clnt_stat st, CLIENT *c, echo_bytes *res)
{
    kpfuzz::check(st == RPC_SUCCESS || (st >= RPC_CANTDECODERES && st <= RPC_FAILED),
                  "a status a reply can give");
    if (st == RPC_SUCCESS) {
        kpfuzz::check(res->len == 0 || res->val != nullptr, "decoded bytes are there");
        CLNT_FREERES(c, xdr_echo_bytes, res);
    }
}

void run_tcp(const std::string &stream)
{
    static int listener = -1;
    if (listener < 0) {
        listener = bound(SOCK_STREAM);
        listen(listener, 8);
    }
    struct sockaddr_in sin = loopback(port_of(listener));
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, PROG, VERS, &sock, 0, 0);
    kpfuzz::check(c != nullptr, "a client of the loopback listener");
    int peer = accept(listener, nullptr, nullptr);
    // A one-way call shows the id; the next call's is one less (the header word taken little-endian).
    struct timeval zero = {0, 0};
    echo_bytes arg, res;
    CLNT_CALL(c, 0, nullptr, nullptr, xdr_echo_bytes, &res, zero);
    unsigned char rec[64];
    size_t got = 0;
    while (got < 8) {
        ssize_t n = recv(peer, rec + got, sizeof rec - got, 0);
        if (n <= 0) break;
        got += (size_t)n;
    }
    kpfuzz::check(got >= 8, "the one-way call arrived");
    uint32_t le =
        (uint32_t)rec[4] | ((uint32_t)rec[5] << 8) | ((uint32_t)rec[6] << 16) | ((uint32_t)rec[7] << 24);
    le--;
    unsigned char xid[4] = {(unsigned char)le, (unsigned char)(le >> 8), (unsigned char)(le >> 16),
                            (unsigned char)(le >> 24)};
    std::string bytes = stream;
    patch_xid(bytes, xid);
    if (!bytes.empty()) (void)!write(peer, bytes.data(), bytes.size());
    shutdown(peer, SHUT_WR);
    struct timeval tmo = {10, 0};
    check_status(CLNT_CALL(c, 1, xdr_echo_bytes, &arg, xdr_echo_bytes, &res, tmo), c, &res);
    CLNT_DESTROY(c);
    close(peer);
}

void run_udp(kpfuzz::input &in)
{
    static int peer = -1;
    if (peer < 0) {
        peer = bound(SOCK_DGRAM);
        fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    char drain[9000];
    while (recv(peer, drain, sizeof drain, 0) > 0) {
    }
    struct sockaddr_in sin = loopback(port_of(peer));
    int sock = -1;
    struct timeval wait = {0, 1000};
    CLIENT *c = __krzm_clntudp_create((struct sockaddr *)&sin, PROG, VERS, wait, &sock);
    kpfuzz::check(c != nullptr, "a UDP client");
    struct timeval zero = {0, 0};
    CLNT_CONTROL(c, CLSET_TIMEOUT, &zero);
    echo_bytes arg, res;
    CLNT_CALL(c, 0, nullptr, nullptr, nullptr, nullptr, zero);
    unsigned char dg[64];
    struct sockaddr_storage from;
    socklen_t fromlen = sizeof from;
    struct pollfd pfd = {peer, POLLIN, 0};
    poll(&pfd, 1, 10000);
    ssize_t n = recvfrom(peer, dg, sizeof dg, 0, (struct sockaddr *)&from, &fromlen);
    kpfuzz::check(n >= 4, "the one-way datagram arrived");
    // The next attempt moves the high half of the id as a little-endian 16-bit counter.
    unsigned int hi = (unsigned int)(dg[0] | (dg[1] << 8)) + 1;
    unsigned char xid[4] = {(unsigned char)hi, (unsigned char)(hi >> 8), dg[2], dg[3]};
    std::string rest = in.rest();
    for (size_t pos = 0; pos + 2 <= rest.size();) {
        size_t len = ((size_t)(unsigned char)rest[pos] << 8) | (unsigned char)rest[pos + 1];
        pos += 2;
        std::string d = rest.substr(pos, len);
        pos += d.size();
        patch_xid(d, xid);
        sendto(peer, d.data(), d.size(), 0, (struct sockaddr *)&from, fromlen);
    }
    struct timeval total = {0, 5000};
    CLNT_CONTROL(c, CLSET_TIMEOUT, &total);
    check_status(CLNT_CALL(c, 1, xdr_echo_bytes, &arg, xdr_echo_bytes, &res, total), c, &res);
    CLNT_DESTROY(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    signal(SIGPIPE, SIG_IGN);
    if (size == 0 || size > MAX_BYTES) return 0;
    kpfuzz::input in(data + 1, size - 1);
    if (data[0] % 2 == 0)
        run_tcp(in.rest());
    else
        run_udp(in);
    return 0;
}
