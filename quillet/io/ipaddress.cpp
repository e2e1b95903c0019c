// The engine's address record: resolution of host texts and conversion
// between the mapped 16-byte form and system socket addresses.
#include "quillet/io/ipaddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

// Keeps addresses in one 16-byte form, with IPv4 behind the prefix below, so that comparison and
// the null test need no address family. Texts and socket addresses come in through the set
// overloads, which store them with setv4 or the 16-byte set; text and tosockaddr lead back out.
// The port is in host order inside and is swapped only at the socket address structures.
static const uint8_t mappedprefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

ipaddress::ipaddress() : port(0)
{
    memset(addr, 0, sizeof addr);
}

ipaddress::ipaddress(uint16_t p) : ipaddress()
{
    char name[1024];
    if (gethostname(name, sizeof name) == 0) {
        // gethostname may leave a truncated name without its terminating NUL.
        name[sizeof name - 1] = 0;
        set(ustring(name), p);
    }
    port = p;
}

bool ipaddress::set(const ustring &host, uint16_t p)
{
    // Clearing first means that a failed lookup leaves the null address, though port p stays.
    clear();
    port = p;
    struct in_addr a4;
    struct in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        setv4(a4.s_addr, p);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        set(a6.s6_addr, p);
        return true;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = set(res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    // getaddrinfo was given no service, so the address it returned carries port 0, and the set
    // above stored that.
    port = p;
    return ok;
}

bool ipaddress::set(const struct sockaddr *sa, socklen_t len)
{
    clear();
    if (!sa) return false;
    if (sa->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
        const struct sockaddr_in *in = (const struct sockaddr_in *)sa;
        setv4(in->sin_addr.s_addr, ntohs(in->sin_port));
        return true;
    }
    if (sa->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)sa;
        set(in6->sin6_addr.s6_addr, ntohs(in6->sin6_port));
        return true;
    }
    return false;
}

void ipaddress::set(const uint8_t bytes[16], uint16_t p)
{
    memcpy(addr, bytes, sizeof addr);
    port = p;
}

void ipaddress::setv4(uint32_t netaddr, uint16_t p)
{
    memcpy(addr, mappedprefix, sizeof mappedprefix);
    memcpy(addr + 12, &netaddr, 4);
    port = p;
}

bool ipaddress::isset() const
{
    for (uint8_t b : addr)
        if (b) return true;
    return false;
}

void ipaddress::clear()
{
    memset(addr, 0, sizeof addr);
    port = 0;
}

bool ipaddress::isv4() const
{
    return memcmp(addr, mappedprefix, sizeof mappedprefix) == 0;
}

uint32_t ipaddress::v4() const
{
    uint32_t a;
    memcpy(&a, addr + 12, 4);
    return a;
}

ustring ipaddress::text(bool brackets) const
{
    char buf[INET6_ADDRSTRLEN];
    if (isv4()) {
        uint32_t a = v4();
        if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return ustring("(error)");
        return ustring(buf);
    }
    if (!inet_ntop(AF_INET6, addr, buf, sizeof buf)) return ustring("(error)");
    return brackets ? ustring::sprintf("[%s]", buf) : ustring(buf);
}

socklen_t ipaddress::tosockaddr(struct sockaddr_storage &sa, int family) const
{
    memset(&sa, 0, sizeof sa);
    if (family == AF_INET) {
        // The null address has no mapped prefix, so it is let through here and becomes INADDR_ANY;
        // a real IPv6 address has no AF_INET form.
        if (!isv4() && isset()) return 0;
        struct sockaddr_in *in = (struct sockaddr_in *)&sa;
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = isset() ? v4() : htonl(INADDR_ANY);
        return sizeof *in;
    }
    // Any family other than AF_INET is filled as IPv6; an IPv4 address then goes out in its mapped
    // form.
    struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&sa;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    memcpy(in6->sin6_addr.s6_addr, addr, 16);
    return sizeof *in6;
}

bool ipaddress::operator==(const ipaddress &o) const
{
    return port == o.port && memcmp(addr, o.addr, sizeof addr) == 0;
}
