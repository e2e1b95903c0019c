// Name resolution over the system's name service, and the ICMP echo of
// pingsock. The host and protocol databases are not reentrant, hence the one
// resolver lock around every call into them.
#include "quillet/io/netsys.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/mtex.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// False sends resolve through getaddrinfo; true sends it through the host database, which yields
// IPv4 addresses only.
bool netsys::hostdbresolver = false;

static mtex &resolverlock()
{
    // Built on first use, so it is ready even for a caller that runs during static initialisation.
    static mtex m;
    return m;
}

// Takes no resolver lock, since the system's getaddrinfo is reentrant. Addresses are appended to
// out, while the name is replaced.
bool netsys::getaddrinfo(const ustring &host, const hints &h, hostent &out)
{
    struct addrinfo ah;
    memset(&ah, 0, sizeof ah);
    ah.ai_flags = h.flags;
    ah.ai_family = h.family;
    ah.ai_socktype = h.socktype;
    ah.ai_protocol = h.protocol;
    struct addrinfo *res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &ah, &res);
    if (rc != 0) {
        debug::print("%s failed for %s: %s", KP_FUNC, host.c_str(), gai_strerror(rc));
        if (rc == EAI_SYSTEM) debug::print("%s system error: %s", KP_FUNC, strerror(errno));
        return false;
    }
    // The system puts the canonical name in the first result only, and only when the hints asked
    // for it; otherwise the name ends up empty.
    out.name = res && res->ai_canonname ? ustring(res->ai_canonname) : ustring();
    for (struct addrinfo *r = res; r; r = r->ai_next) {
        if (r->ai_family == AF_INET || r->ai_family == AF_INET6)
            out.addresses.push_back(ipaddress(r->ai_addr, r->ai_addrlen));
    }
    freeaddrinfo(res);
    return true;
}

// The host database entry of host under the resolver lock: name, aliases,
// type and the IPv4 addresses (network order). False without an entry, or
// when an address is not 4 bytes long (traced by who; the addresses before
// it are kept).
static bool hostdb(const char *who, const ustring &host, ustring &name, stringlist &aliases,
                   int32_t &addrtype, std::vector<uint32_t> &addrs)
{
    // The entry returned lies in storage that the next lookup may overwrite, so the lock is held
    // until everything has been copied out.
    mtexscope g(resolverlock());
    struct ::hostent *he = ::gethostbyname(host.c_str());
    if (!he) return false;
    name = ustring(he->h_name ? he->h_name : "");
    addrtype = he->h_addrtype;
    for (char **a = he->h_aliases; a && *a; ++a)
        aliases.push_back(ustring(*a));
    for (char **p = he->h_addr_list; p && *p; ++p) {
        if (he->h_length != 4) {
            debug::print("%s weird length sin_addr=%zu h_length=%u", who, (size_t)4, (unsigned)he->h_length);
            return false;
        }
        uint32_t a;
        // Copied bytewise because the list holds char pointers, which promise no alignment for a
        // 32-bit read.
        memcpy(&a, *p, 4);
        addrs.push_back(a);
    }
    return true;
}

bool netsys::gethostbyname(const ustring &host, hostent &out)
{
    std::vector<uint32_t> addrs;
    bool ok = hostdb("netsys::gethostbyname", host, out.name, out.aliases, out.addrtype, addrs);
    for (uint32_t a : addrs) {
        ipaddress ip;
        ip.setv4addr(a);
        out.addresses.push_back(ip);
    }
    // A name without addresses counts as failure, though out may already hold the name, aliases
    // and some addresses.
    return ok && !out.addresses.empty();
}

bool netsys::resolve(const ustring &host, const hints &h, hostent &out)
{
    if (!hostdbresolver) return getaddrinfo(host, h, out);
    // The lookup fills a fresh record, so a failure leaves out untouched. On success the addresses
    // replace the old ones, the aliases and type are not passed on, and the hints play no part.
    hostent fresh;
    if (!gethostbyname(host, fresh)) return false;
    out.name = fresh.name;
    out.addresses = fresh.addresses;
    return true;
}

ustring netsys::ipv4text(uint32_t netaddr)
{
    char buf[16];
    if (!inet_ntop(AF_INET, &netaddr, buf, sizeof buf)) return ustring();
    return ustring(buf);
}

ustring netsys::ipv6text(const uint8_t addr[16])
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(addr, mapped, sizeof mapped) == 0) {
        uint32_t a;
        memcpy(&a, addr + 12, 4);
        return ipv4text(a);
    }
    char buf[46];
    if (!inet_ntop(AF_INET6, addr, buf, sizeof buf)) return ustring();
    return ustring(buf);
}

ustring netsys::addresstext(const ipaddress &a)
{
    return ipv6text(a.address);
}

uint32_t netsys::inet_aton(const ustring &text)
{
    struct in_addr a;
    if (::inet_aton(text.c_str(), &a) == 0) return 0;
    return a.s_addr;
}

bool netsys::getprotobyname(protoent &out)
{
    // Shares the lock with hostdb and keeps it while the static entry is copied.
    mtexscope g(resolverlock());
    struct ::protoent *pe = ::getprotobyname("icmp");
    if (!pe) return false;
    out.name = ustring(pe->p_name ? pe->p_name : "");
    for (char **a = pe->p_aliases; a && *a; ++a)
        out.aliases.push_back(ustring(*a));
    out.number = pe->p_proto;
    return true;
}

ustring gethostname_ustring()
{
    char buf[1024];
    if (gethostname(buf, sizeof buf) != 0) return ustring();
    // A name cut to fit the buffer may come back without its terminator.
    buf[sizeof buf - 1] = 0;
    return ustring(buf).tolower();
}

ustring gethostfqdn_ustring()
{
    netsys::hints h;
    h.canonname();
    netsys::hostent he;
    if (!netsys::resolve(gethostname_ustring(), h, he)) return ustring();
    return he.name.tolower();
}

ustring gethostaddress_ustring(int family)
{
    netsys::hints h;
    if (family == 4)
        h.ipv4();
    else if (family == 6)
        h.ipv6();
    netsys::hostent he;
    if (!netsys::resolve(gethostname_ustring(), h, he) || he.addresses.empty()) return ustring();
    return he.addresses[0].text(false);
}

// ---- netsys4 ----

bool netsys4::gethostbyname(const ustring &host, hostent &out)
{
    std::vector<uint32_t> addrs;
    bool ok = hostdb("netsys4::gethostbyname", host, out.name, out.aliases, out.addrtype, addrs);
    for (uint32_t a : addrs) {
        ipv4address ip;
        // ipv4address holds host order, unlike the network order hostdb delivers; gethostaddress
        // turns it back with htonl before formatting.
        ip.address = ntohl(a);
        out.addresses.push_back(ip);
    }
    return ok && !out.addresses.empty();
}

ustring netsys4::gethostname()
{
    return gethostname_ustring();
}

ustring netsys4::ipv4text(uint32_t netaddr)
{
    return netsys::ipv4text(netaddr);
}

uint32_t netsys4::inet_aton(const ustring &text)
{
    return netsys::inet_aton(text);
}

bool netsys4::getprotobyname(netsys::protoent &out)
{
    return netsys::getprotobyname(out);
}

ustring netsys4::gethostfqdn()
{
    // Goes to the host database directly, whatever hostdbresolver says.
    hostent he;
    if (!gethostbyname(gethostname(), he)) return ustring();
    return he.name.tolower();
}

ustring netsys4::gethostaddress()
{
    hostent he;
    if (!gethostbyname(gethostname(), he) || he.addresses.empty()) return ustring();
    return netsys::ipv4text(htonl(he.addresses[0].address));
}

// ---- pingsock ----

uint16_t pingsock::nextsequence()
{
    static mtex m;
    static uint16_t counter = 0;
    mtexscope g(m);
    // Pings of one process share the echo id, so the sequence number tells them apart. It wraps
    // from 65535 to 0.
    return ++counter;
}

uint16_t pingsock::checksum(const uint8_t *data, size_t len)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < len; i += 2) {
        // Words are summed as they lie in memory and the result is stored the same way, so the
        // checksum comes out right on either byte order.
        uint16_t w;
        memcpy(&w, data + i, 2);
        sum += w;
    }
    if (i < len) {
        uint16_t w = 0;
        memcpy(&w, data + i, 1);
        sum += w;
    }
    // Folding can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the complement
    // returned is 0xFFFE.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

void pingsock::buildrequest(uint8_t out[64], uint16_t id, uint16_t seq)
{
    memset(out, 0, 64);
    out[0] = 8;
    out[1] = 0;
    memcpy(out + 4, &id, 2);
    memcpy(out + 6, &seq, 2);
    memset(out + 28, 0x0F, 36);
    // The checksum field must still be zero while the sum is taken, and everything else must
    // already be in place.
    uint16_t c = checksum(out, 64);
    memcpy(out + 2, &c, 2);
}

// Each early return leaves fd at 0, which means not open, so ping gives up before sending. A
// timeout of 0 becomes 2 seconds.
pingsock::pingsock(const ustring &host, int t)
    : timeout(t == 0 ? 2 : t), echoid((uint16_t)(getpid() & 0xFFFF)), echoseq(nextsequence()), fd(0), start(0)
{
    memset(&dest, 0, sizeof dest);
    netsys::protoent pe;
    if (!netsys::getprotobyname(pe)) return;
    uint32_t a = netsys::inet_aton(host);
    if (a == 0) {
        netsys4::hostent he;
        if (!netsys4::gethostbyname(host, he) || he.addresses.empty()) return;
        a = htonl(he.addresses[0].address);
    }
    dest.sin_family = AF_INET;
    dest.sin_port = 0;
    dest.sin_addr.s_addr = a;
    if ((ntohl(a) & 0xFF) == 255) return;
    int s = socket(AF_INET, SOCK_RAW, pe.number);
    if (s < 0) {
        debug::print("%s socket failed (%s)", KP_FUNC, strerror(errno));
        return;
    }
    fd = s;
}

pingsock::~pingsock()
{
    if (fd > 0) close(fd);
}

int pingsock::send()
{
    // Set before sending, because ping measures its deadline from here.
    start = time(nullptr);
    uint8_t pkt[64];
    buildrequest(pkt, echoid, echoseq);
    ssize_t n = sendto(fd, pkt, sizeof pkt, 0, (struct sockaddr *)&dest, sizeof dest);
    if (n < 0) {
        ipaddress d;
        d.setv4addr(dest.sin_addr.s_addr);
        debug::print("%s sendto failed dest=%s (%s)", KP_FUNC, d.text(true).c_str(), strerror(errno));
        return -1;
    }
    if (n != 64) {
        debug::print("%s malformed packet ss=%d len=%zu", KP_FUNC, (int)n, (size_t)64);
        return -1;
    }
    return 0;
}

// Returns 1 for the answer to our request, 0 to keep waiting, -3 for a packet too short, -4 when
// our request ran out of hops and -5 for other ICMP types.
int pingsock::classify(const uint8_t *buf, size_t n, uint16_t id, uint16_t seq)
{
    // The low four bits of the first byte give the IP header length in 32-bit words: 0x45 means 20
    // bytes, so at least 28 are needed.
    size_t hl = n ? (size_t)(buf[0] & 0x0F) * 4 : 0;
    if (n < hl + 8) {
        debug::print("pingsock::recv too small bytes=%d", (int)n);
        return -3;
    }
    const uint8_t *icmp = buf + hl;
    // Id and sequence are laid out as in the packet, so one 32-bit comparison covers both.
    uint32_t mine;
    memcpy(&mine, &id, 2);
    memcpy((uint8_t *)&mine + 2, &seq, 2);
    uint32_t word;
    memcpy(&word, icmp + 4, 4);
    // On loopback a raw socket also sees echo requests, its own among them:
    // they are not an answer, so the wait goes on.
    if (icmp[0] == 8) return 0;
    if (icmp[0] == 0) {
        if (word == mine) return 1;
    } else if (icmp[0] == 11) {
        // The quoted request: its own IP header, then our echo header.
        size_t qoff = hl + 8;
        if (n > qoff) {
            size_t qhl = (size_t)(buf[qoff] & 0x0F) * 4;
            uint32_t quoted;
            // With two 20-byte IP headers the quoted echo header starts at byte 48, so 56 bytes
            // are needed before its id and sequence are read.
            if (n >= qoff + qhl + 8) {
                memcpy(&quoted, buf + qoff + qhl + 4, 4);
                if (quoted == mine) return -4;
            }
        }
    } else {
        return -5;
    }
    uint16_t wid, wseq;
    memcpy(&wid, icmp + 4, 2);
    memcpy(&wseq, icmp + 6, 2);
    debug::print("pingsock::recv wrong reply id=%d seq=%d echoid=%d echoseq=%d", wid, wseq, id, seq);
    return 0;
}

int pingsock::recv()
{
    if (fd == 0) return -1;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    int rc;
    do {
        p.revents = 0;
        // A signal restarts the wait with the full timeout. Expiry and a poll error both end in
        // -1.
        rc = poll(&p, 1, timeout * 1000);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0 || !(p.revents & POLLIN)) return -1;
    uint8_t buf[1088];
    struct sockaddr_in from;
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl);
    if (n < 0) {
        debug::print("%s failed (%s)", KP_FUNC, strerror(errno));
        return -2;
    }
    return classify(buf, (size_t)n, echoid, echoseq);
}

int pingsock::ping(const ustring &host, int t)
{
    pingsock ps(host, t);
    if (!ps.isopen()) return -1;
    if (ps.send() < 0) return -1;
    for (;;) {
        int r = ps.recv();
        if (r != 0) return r;
        // Reached only after a packet that was not ours. The deadline is tested between packets,
        // in whole seconds, and 0 means it passed without an answer.
        if (time(nullptr) >= ps.start + ps.timeout) return 0;
    }
}
