// Network address records, gather lists and reverse lookups.
#include "quillet/base/ipaddr.h"

#include "quillet/base/debug.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Holds IPv4 and IPv6 addresses, converts them to and from text, socket structures and byte
// buffers, and describes scattered memory for receiving. ipaddress keeps 16 bytes in network
// order, with IPv4 in the mapped form, so one compare, order and hash serve both families;
// ipv4address keeps a number in host order, where 0 means unset. Host names go through
// resolveaddresses, whose results come back as ipaddress values. tosockaddr and recvfrom both
// follow the one family that sockaddr_family_default settles on at its first call.
ipaddress fromtext(const char *text)
{
    ipaddress a;
    a.set(text);
    return a;
}

ipv4address v4fromtext(const char *text)
{
    ipv4address a;
    a.set(text, 0);
    return a;
}

// The numeric text of the first address of the local host name.
ustring localaddresstext()
{
    char name[1024];
    if (gethostname(name, sizeof name) != 0) return ustring();
    name[sizeof name - 1] = 0;
    std::vector<ipaddress> all = resolveaddresses(name, AF_UNSPEC);
    return all.empty() ? ustring() : all[0].numerictext();
}

} // namespace

std::vector<ipaddress> resolveaddresses(const ustring &host, int family, bool passive)
{
    std::vector<ipaddress> out;
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        debug::print("netsys::getaddrinfo failed for %s: %s", host.c_str(), gai_strerror(rc));
        return out;
    }
    for (addrinfo *a = res; a; a = a->ai_next) out.emplace_back(a->ai_addr, a->ai_addrlen);
    freeaddrinfo(res);
    return out;
}

const ipv4address ipv4_none;
// Both set functions take these numeric loopback texts without a resolver call, so static
// initialisation does no lookup.
const ipv4address ipv4_loopback = v4fromtext("127.0.0.1");
const ipaddress ip_none;
const ipaddress ip_v4loopback = fromtext("127.0.0.1");
const ipaddress ip_v6loopback = fromtext("::1");

int sockaddr_family_default()
{
    // The probe runs once, on first use, and its answer holds for the life of the process; the
    // socket is opened just to see whether that works.
    static int family = [] {
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd < 0) {
            debug::print("sockaddr_type::sockaddr_type Creating AF_INET6 socket failed with error: '%s'. "
                         "Setting family to IPv4.",
                         strerror(errno));
            return AF_INET;
        }
        close(fd);
        return AF_INET6;
    }();
    return family;
}

// ---------------------------------------------------------------- ipv4address

ipv4address::ipv4address(uint32_t netaddr, uint16_t port) : address(ntohl(netaddr)), port(port) {}

void ipv4address::fromsockaddr(const sockaddr_in &sa)
{
    address = ntohl(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
}

void ipv4address::setlocal(uint16_t p)
{
    in_addr a = {};
    address = inet_aton(localaddresstext().c_str(), &a) ? ntohl(a.s_addr) : 0;
    port = p;
}

void ipv4address::set(const ustring &host, uint16_t p)
{
    address = 0;
    port = p;
    if (host.empty()) return;
    std::vector<ustring> pieces = host.split(",").tovector();
    for (const ustring &piece : pieces) {
        in_addr a = {};
        if (inet_aton(piece.c_str(), &a) && a.s_addr != 0) {
            address = ntohl(a.s_addr);
            return;
        }
    }
    if (pieces.empty()) return;
    // One name is picked at random, then one of its addresses; when that name fails, the others
    // are not tried.
    std::vector<ipaddress> all = resolveaddresses(pieces[rand() % pieces.size()], AF_INET);
    if (all.empty()) return;
    uint32_t a;
    all[rand() % all.size()].getv4(a);
    address = ntohl(a);
}

ustring ipv4address::text(bool withport) const
{
    if (address == 0) return "(none)";
    char buf[INET_ADDRSTRLEN];
    in_addr a = {htonl(address)};
    ustring t = inet_ntop(AF_INET, &a, buf, sizeof buf) ? ustring(buf) : ustring("(error)");
    if (withport && port != 0) t = ustring::sprintf("%s:%d", t.c_str(), port);
    return t;
}

fileref ipv4address::tobuffer() const
{
    unsigned char b[6];
    // Both fields are copied in the machine's own byte order, so frombuffer gets the values back
    // only on a machine of the same order.
    memcpy(b, &address, 4);
    memcpy(b + 4, &port, 2);
    fileref f;
    f.create_filemem_copy(b, 6);
    return f;
}

bool ipv4address::frombuffer(const fileref &f)
{
    if (!f.get() || f.size64() != 6) return false;
    unsigned char b[6];
    f.get()->getdata(b);
    memcpy(&address, b, 4);
    memcpy(&port, b + 4, 2);
    return true;
}

// ---------------------------------------------------------------- ipaddress

ipaddress::ipaddress() : address{}, port(0) {}

// The fields are zeroed first because fromsockaddr leaves them alone for a null or unsuited
// structure.
ipaddress::ipaddress(const sockaddr *sa, socklen_t len) : ipaddress()
{
    fromsockaddr(sa, len);
}

void ipaddress::clear()
{
    memset(address, 0, sizeof address);
    port = 0;
}

void ipaddress::setv4addr(uint32_t netaddr)
{
    memset(address, 0, 10);
    address[10] = address[11] = 0xFF;
    memcpy(address + 12, &netaddr, 4);
}

void ipaddress::setv4(const ipv4address &a)
{
    setv4addr(a.read_be32());
    port = a.port;
}

bool ipaddress::isv4() const
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(address, prefix, 12) == 0;
}

bool ipaddress::getv4(uint32_t &netaddr) const
{
    // Cleared before the test, so a caller that ignores the result reads 0.
    netaddr = 0;
    if (!isv4()) return false;
    memcpy(&netaddr, address + 12, 4);
    return true;
}

ipv4address ipaddress::toipv4() const
{
    uint32_t a;
    if (!getv4(a)) return ipv4_none;
    return ipv4address(a, port);
}

bool ipaddress::isset() const
{
    return memcmp(address, ip_none.address, 16) != 0;
}

bool ipaddress::less(const ipaddress &o) const
{
    int c = memcmp(address, o.address, 16);
    return c != 0 ? c < 0 : port < o.port;
}

bool ipaddress::operator==(const ipaddress &o) const
{
    return memcmp(address, o.address, 16) == 0 && port == o.port;
}

int32_t ipaddress::hash() const
{
    int32_t h = port;
    // The left shift is done unsigned to avoid signed overflow. From port 1 and a first byte of 0
    // the value becomes 32. Hashing the same fields that operator== compares gives equal addresses
    // equal hashes.
    for (uint8_t b : address) h = (int32_t)((uint32_t)h << 5) ^ (h >> 27) ^ b;
    return h;
}

ustring ipaddress::numerictext() const
{
    char buf[INET6_ADDRSTRLEN];
    if (isv4()) return inet_ntop(AF_INET, address + 12, buf, sizeof buf) ? ustring(buf) : ustring();
    return inet_ntop(AF_INET6, address, buf, sizeof buf) ? ustring(buf) : ustring();
}

ustring ipaddress::text(bool bracketsandport) const
{
    // The port takes part in this compare, unlike in isset, so a zero address with port 80 gives
    // [::]:80 rather than (none) when brackets and port are asked for.
    if (*this == ip_none) return "(none)";
    ustring n = numerictext();
    ustring t;
    if (n.empty())
        t = "(error)";
    else if (isv4() || !bracketsandport)
        t = n;
    else
        t = ustring::sprintf("[%s]", n.c_str());
    if (bracketsandport && port != 0) t = ustring::sprintf("%s:%d", t.c_str(), port);
    return t;
}

void ipaddress::set(const ustring &host)
{
    // A host that cannot be resolved leaves all zeros; the port is not touched.
    memset(address, 0, sizeof address);
    if (host.empty()) return;
    if (host.equalnocase("127.0.0.1")) {
        setv4addr(htonl(INADDR_LOOPBACK));
        return;
    }
    if (host.equalnocase("::1")) {
        memset(address, 0, 16);
        address[15] = 1;
        return;
    }
    for (const ustring &piece : host.split(",").tovector()) {
        const char *s = piece.c_str();
        ustring name = piece;
        // The resolver takes IPv6 text without brackets, so [::1] is passed as ::1.
        if (*s == '[') {
            while (*s == '[') s++;
            size_t n = strlen(s);
            while (n > 0 && s[n - 1] == ']') n--;
            name = ustring(s, (int)n);
        }
        std::vector<ipaddress> all = resolveaddresses(name, AF_UNSPEC);
        if (all.empty()) continue;
        memcpy(address, all[rand() % all.size()].address, 16);
    }
}

void ipaddress::set(const ustring &host, uint16_t p)
{
    set(host);
    port = p;
}

void ipaddress::setlocal(uint16_t p)
{
    memset(address, 0, sizeof address);
    ustring text = localaddresstext();
    if (!text.empty()) set(text);
    port = p;
}

void ipaddress::fromsockaddr(const sockaddr *sa, socklen_t len)
{
    if (!sa) return;
    // Family and length must both fit; otherwise address and port stay as they were.
    if (sa->sa_family == AF_INET && len == sizeof(sockaddr_in)) {
        const sockaddr_in *s4 = (const sockaddr_in *)sa;
        setv4addr(s4->sin_addr.s_addr);
        port = ntohs(s4->sin_port);
    } else if (sa->sa_family == AF_INET6 && len == sizeof(sockaddr_in6)) {
        const sockaddr_in6 *s6 = (const sockaddr_in6 *)sa;
        memcpy(address, &s6->sin6_addr, 16);
        port = ntohs(s6->sin6_port);
    }
}

bool ipaddress::tosockaddr4(sockaddr_in &out) const
{
    memset(&out, 0, sizeof out);
    uint32_t a;
    if (!getv4(a)) return false;
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = a;
    return true;
}

void ipaddress::tosockaddr6(sockaddr_in6 &out) const
{
    memset(&out, 0, sizeof out);
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port);
    // An IPv4 address goes out in its mapped form, through which an IPv6 socket not limited to
    // IPv6 can reach IPv4 hosts.
    memcpy(&out.sin6_addr, address, 16);
}

void ipaddress::tosockaddr(sockaddr_storage &out, socklen_t &len) const
{
    memset(&out, 0, sizeof out);
    if (sockaddr_family_default() == AF_INET6) {
        tosockaddr6(*(sockaddr_in6 *)&out);
        len = sizeof(sockaddr_in6);
    } else {
        // A length of 0 tells the caller that an IPv6 address has no form on an IPv4-only host.
        len = tosockaddr4(*(sockaddr_in *)&out) ? sizeof(sockaddr_in) : 0;
    }
}

fileref ipaddress::tobuffer() const
{
    unsigned char b[18];
    memcpy(b, address, 16);
    memcpy(b + 16, &port, 2);
    fileref f;
    f.create_filemem_copy(b, 18);
    return f;
}

bool ipaddress::frombuffer(const fileref &f)
{
    if (!f.get() || f.size64() != 18) return false;
    unsigned char b[18];
    f.get()->getdata(b);
    memcpy(address, b, 16);
    memcpy(&port, b + 16, 2);
    return true;
}

fileref ipaddress::tobuffer16() const
{
    fileref f;
    f.create_filemem_copy(address, 16);
    return f;
}

bool ipaddress::frombuffer16(const fileref &f)
{
    if (!f.get() || f.size64() != 16) return false;
    // Only the address is replaced; the port keeps its value.
    f.get()->getdata(address);
    return true;
}

ssize_t ipaddress::recvfrom(int fd, iolist &list, int flags)
{
    std::vector<iovec> iov;
    // The vectors point at the list's own pieces, so the data lands there in piece order. The list
    // itself is not shortened; consume does that.
    for (const iolist::piece &p : list.items()) iov.push_back({p.data, (size_t)p.length});
    sockaddr_storage from = {};
    msghdr m = {};
    m.msg_name = &from;
    // This is the room offered on entry; recvmsg overwrites it with the true length, which
    // fromsockaddr then tests.
    m.msg_namelen = sockaddr_family_default() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    m.msg_iov = iov.data();
    m.msg_iovlen = iov.size();
    ssize_t n = recvmsg(fd, &m, flags);
    if (n >= 0) {
        // Old fields go first, so a call that yields no sender address leaves this record unset; a
        // failed call keeps the old one.
        clear();
        fromsockaddr((const sockaddr *)&from, m.msg_namelen);
    }
    return n;
}

// ---------------------------------------------------------------- iolist

void iolist::add(void *data, uint64_t length)
{
    // Only the pointer is stored, so the memory must outlive the list's use of it.
    pieces.push_back({data, length});
    totallen += (uint32_t)length;
}

void iolist::consume(uint32_t n)
{
    // With pieces of 10 and 20 bytes, consuming 15 drops the first and leaves 5, which moves the
    // second on by 5 and cuts it to 15. The clamp keeps totallen from wrapping below 0.
    if (n > totallen) n = totallen;
    totallen -= n;
    size_t drop = 0;
    while (drop < pieces.size() && n >= pieces[drop].length) {
        n -= (uint32_t)pieces[drop].length;
        drop++;
    }
    pieces.erase(pieces.begin(), pieces.begin() + drop);
    if (n > 0 && !pieces.empty()) {
        pieces[0].data = (char *)pieces[0].data + n;
        pieces[0].length -= n;
    }
}

ustring iolist::text(bool withdata) const
{
    ustring t = ustring::sprintf("totallen=%d size=%d elems=", (int)totallen, (int)pieces.size());
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i) t.append(",");
        if (withdata)
            t.append(ustring::sprintf("[%d:%.*s]", (int)pieces[i].length, (int)pieces[i].length,
                                      (const char *)pieces[i].data)
                         .c_str());
        else
            t.append(ustring::sprintf("%d", (int)pieces[i].length).c_str());
    }
    return t;
}

// ---------------------------------------------------------------- hostnames

stringlist hostnames(const ipaddress &a, int limit)
{
    stringlist out(std::vector<ustring>{});
    hostent *h;
    uint32_t v4;
    if (a.getv4(v4))
        h = gethostbyaddr(&v4, 4, AF_INET);
    else
        h = gethostbyaddr(a.address, 16, AF_INET6);
    if (!h || !h->h_name) return out;
    out.push_back(ustring(h->h_name).tolower());
    for (char **al = h->h_aliases; al && *al; al++) {
        // The main name counts towards the limit: 2 allows one alias, and 0 or less sets no limit.
        if (limit > 0 && (int)out.size() >= limit) break;
        ustring name = ustring(*al).tolower();
        // Compared after lowering the case, so names that differ in case alone appear once.
        if (!out.contains(name)) out.push_back(name);
    }
    return out;
}
