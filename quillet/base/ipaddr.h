// Network address records: ipv4address (an IPv4 address and a port, host
// order) and ipaddress (16 bytes, IPv4 held as ::ffff:a.b.c.d, and a port),
// with their texts, socket-address and buffer forms and setting from host
// texts; iolist, the gather list the socket layer sends in one call; and the
// reverse lookup of a host's names.
//
// Thread safety: plain values. hostnames and the random choices of set use
// process-wide C library state; callers serialise them.
#pragma once
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/fileref.h"

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <vector>

class iolist;

class ipv4address {
public:
    ipv4address() : address(0), port(0) {}
    // From an address in network byte order and a port.
    ipv4address(uint32_t netaddr, uint16_t port);
    void clear() { address = 0, port = 0; }
    void fromsockaddr(const sockaddr_in &sa);
    uint32_t read_be32() const { return htonl(address); }
    bool isvalid() const { return address != 0 && address != 0xFFFFFFFFu; }
    bool less(const ipv4address &o) const { return address != o.address ? address < o.address : port < o.port; }
    uint32_t hash() const { return address ^ port; }
    void setlocal(uint16_t port);
    // The first numeric piece of the comma list, else a random resolution.
    void set(const ustring &host, uint16_t port);
    ustring text(bool withport = true) const;
    fileref tobuffer() const;
    bool frombuffer(const fileref &f);
    bool operator==(const ipv4address &o) const { return address == o.address && port == o.port; }

    uint32_t address; // host order; 0: none
    uint16_t port;    // host order; 0: none
};

class ipaddress {
public:
    ipaddress();
    ipaddress(const sockaddr *sa, socklen_t len);
    void clear();
    void setv4(const ipv4address &a);
    void setv4addr(uint32_t netaddr);
    bool isv4() const;
    bool getv4(uint32_t &netaddr) const;
    ipv4address toipv4() const;
    bool isset() const;
    bool isglobalmulticast() const { return address[0] == 0xFF && (address[1] & 0x0F) == 0x0E; }
    bool islocalscope() const { return address[0] == 0xFE && (address[1] & 0x80) == 0x80; }
    bool less(const ipaddress &o) const;
    int32_t hash() const;
    ustring numerictext() const;
    // "(none)", the numeric text ("[...]" for IPv6 with brackets), ":port".
    ustring text(bool bracketsandport = true) const;
    void set(const ustring &host);
    void set(const ustring &host, uint16_t port);
    void setlocal(uint16_t port);
    void fromsockaddr(const sockaddr *sa, socklen_t len);
    bool tosockaddr4(sockaddr_in &out) const;
    void tosockaddr6(sockaddr_in6 &out) const;
    // The default family's form; the length through len.
    void tosockaddr(sockaddr_storage &out, socklen_t &len) const;
    fileref tobuffer() const;
    bool frombuffer(const fileref &f);
    fileref tobuffer16() const;
    bool frombuffer16(const fileref &f);
    // One datagram of fd into list; the sender's address is stored here.
    ssize_t recvfrom(int fd, iolist &list, int flags = 0);
    bool operator==(const ipaddress &o) const;

    uint8_t address[16]; // network order; all zero: none
    uint16_t port;       // host order
};

// Process-wide constants.
extern const ipv4address ipv4_none, ipv4_loopback;
extern const ipaddress ip_none, ip_v4loopback, ip_v6loopback;

// Every address host resolves to (family AF_UNSPEC: any; passive for a
// listening socket); empty when resolution fails (traced).
std::vector<ipaddress> resolveaddresses(const ustring &host, int family, bool passive = false);

// The process's default socket family: AF_INET6 when IPv6 sockets can be made.
int sockaddr_family_default();

class iolist {
public:
    struct piece {
        void *data;
        uint64_t length;
    };
    iolist() : totallen(0) { pieces.reserve(8); }
    void add(void *data, uint64_t length);
    // Drops the first n bytes.
    void consume(uint32_t n);
    uint32_t total() const { return totallen; }
    ustring text(bool withdata) const;
    const std::vector<piece> &items() const { return pieces; }

private:
    std::vector<piece> pieces;
    uint32_t totallen;
};

// The lower-case names of the host at a (official name first), at most limit
// (0: no limit; the official name always); empty when the lookup fails.
stringlist hostnames(const ipaddress &a, int limit);
