// The descriptor-owning base of the socket implementations: set-up, binding,
// connecting, readiness waits and closing; interface queries beside it.
#include "quillet/io/sockimpl.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/platerror.h"
#include "quillet/io/netsys.h"
#include "quillet/io/socktimer.h"
#include "quillet/io/sslcontext.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

// ---- sockaddr_type ----

sockaddr_type::sockaddr_type()
{
    memset(&storage, 0, sizeof storage);
    // The family is fixed here, after the clearing that would wipe it, and setport, setany and
    // length all branch on it.
    storage.ss_family = (sa_family_t)sockaddr_family_default();
}

socklen_t sockaddr_type::length() const
{
    // These are the sizes of sockaddr_in6 and sockaddr_in. A family other than AF_INET6 is treated
    // as IPv4.
    return storage.ss_family == AF_INET6 ? 28 : 16;
}

void sockaddr_type::setport(uint16_t netport)
{
    // The value is stored without htons, so for port 80 the caller passes htons(80). bindaddress,
    // in contrast, takes a host-order port and converts it itself.
    if (storage.ss_family == AF_INET6)
        ((struct sockaddr_in6 *)&storage)->sin6_port = netport;
    else
        ((struct sockaddr_in *)&storage)->sin_port = netport;
}

void sockaddr_type::setany()
{
    if (storage.ss_family == AF_INET6)
        ((struct sockaddr_in6 *)&storage)->sin6_addr = in6addr_any;
    else
        ((struct sockaddr_in *)&storage)->sin_addr.s_addr = htonl(INADDR_ANY);
}

void sockaddr_type::toipaddress(const ipaddress &a)
{
    // sockaddrfor clears the storage it fills, family included, so the family is copied out first
    // and written back afterwards. A port stored earlier by setport is lost too, so call setport
    // after this.
    int family = storage.ss_family;
    sockaddrfor(a, storage, family);
    storage.ss_family = (sa_family_t)family;
}

socklen_t sockaddrfor(const ipaddress &a, struct sockaddr_storage &ss, int family)
{
    memset(&ss, 0, sizeof ss);
    // Any family but AF_INET gets the IPv6 form, which can also carry an IPv4 address as mapped.
    // Callers must treat a returned length of 0 as "no such address" and not hand ss to the
    // kernel.
    if (family != AF_INET) {
        a.tosockaddr6(*(struct sockaddr_in6 *)&ss);
        return sizeof(struct sockaddr_in6);
    }
    struct sockaddr_in *in = (struct sockaddr_in *)&ss;
    if (a.tosockaddr4(*in)) return sizeof *in;
    // An IPv6 address has no IPv4 form; the null address is the wildcard.
    if (a.isset()) return 0;
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    return sizeof *in;
}

int sockaddr_type::unsetipv6_v6only(int fd)
{
    int off = 0;
    int rc = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // A failure is only reported: bindaddress goes on to the bind with whatever mode the socket
    // has.
    if (rc != 0)
        debug::print("%s setsockopt to unset IPV6_V6ONLY returns %d '%s'. IPv4-mapped "
                     "mode is unavailable.",
                     KP_FUNC, rc, strerror(errno));
    return rc;
}

// ---- sockimpl ----

sockimpl::sockimpl(int p, uint64_t size)
    : closeonerror(1), fd(-1), port(p & 0xFFFF), bufsize(size), munge(1), crc(0), norecvlock(0), nosendlock(0)
{
}

// The locks, munge and crc start from the defaults, not from the listener; only closeonerror, port
// and bufsize carry over.
sockimpl::sockimpl(int newfd, const sockimpl &listener)
    : closeonerror(listener.closeonerror), fd(-1), port(listener.port), bufsize(listener.bufsize), munge(1),
      crc(0), norecvlock(0), nosendlock(0)
{
    // initsock stores the descriptor before any step that can fail, so from here on this object
    // owns it and the destructor closes it.
    initsock(newfd);
}

sockimpl::~sockimpl()
{
    // The call is qualified because the derived part is already destroyed here; a derived override
    // of close can no longer run.
    if (fd >= 0) sockimpl::close();
}

void sockimpl::close()
{
    // Swapping fd for -1 under the lock decides which caller closes: a second concurrent closer
    // reads -1 and returns. The system call itself runs after the lock is released.
    int old;
    {
        mtexscope g(fdlock);
        old = fd;
        fd = -1;
    }
    if (old < 0) return;
    if (::close(old) != 0) debug::print("%s  close(socket) error %d", KP_FUNC, errno);
}

int sockimpl::send(unsigned char *, int, int)
{
    // The base has no transport of its own, so this and the following defaults do nothing and
    // return 0 or null; an implementation overrides the operations it supports.
    return 0;
}

int sockimpl::sendto(const void *, int, const ipaddress &)
{
    return 0;
}

int sockimpl::sendmsg(std::vector<struct iovec> &, int)
{
    return 0;
}

int sockimpl::recvfrom(fileref &, int, ipaddress &)
{
    return 0;
}

void sockimpl::listen(int) {}

sockimpl *sockimpl::accept(ipaddress &)
{
    return nullptr;
}

void sockimpl::settlsoptions(bool, bool, bool) {}

void sockimpl::setencryption(const ustring &, const ustring &) {}

void sockimpl::setpeername(const ustring &) {}

sockimpl *sockimpl::createacceptedsocket(int)
{
    return nullptr;
}

bool sockimpl::initsock(int newfd)
{
    // The descriptor is kept even when a later step returns false, so it is released through close
    // or the destructor, not by the caller of initsock.
    fd = newfd;
    if (newfd < 0) {
        debug::error("sockimpl::initsock null socket");
        return false;
    }
    if (bufsize == 0) bufsize = 60000;
    // Buffer sizes are a preference, not a condition: setbuffer returns true on each of its paths
    // and only logs a shortfall.
    setbuffersizes(bufsize);
    int one = 1;
    // Address reuse has an effect only if it is set before the bind, which is why initserver and
    // initclient call initsock first.
    int res = setsockopt(newfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res != 0) {
        debug::error("sockimpl::initsocket, setsockopt got error res=%d, %s", res, strerror(errno));
        return false;
    }
    return true;
}

bool sockimpl::setbuffersizes(uint64_t size)
{
    // The size becomes signed for setbuffer, so a value with all 64 bits set arrives there as -1
    // and leaves the system defaults in place.
    bufsize = size;
    bool ok = setbuffer(SO_RCVBUF, (int64_t)size, "recv");
    if (ok) ok = setbuffer(SO_SNDBUF, (int64_t)size, "send");
    return ok;
}

bool sockimpl::setbuffer(int option, int64_t request, const char *name)
{
    int val = 0;
    socklen_t l = sizeof val;
    if (request == -1) {
        getsockopt(fd, SOL_SOCKET, option, &val, &l);
        // Linux doubles the size it is given to allow for its own bookkeeping and reports the
        // doubled figure, hence the halving.
        debug::print("System default %s socket buffer size is %u", name, (unsigned)val / 2);
        return true;
    }
    int set = (int)request;
    // The option takes an int, so larger requests are capped: 3000000000 is set as 2147483647.
    if (request >= 2147483648LL) {
        debug::print("Socket buffer size %s requested, will set to %d",
                     ustring::sprintf("%lld", (long long)request).c_str(), 2147483647);
        set = 2147483647;
    }
    if (setsockopt(fd, SOL_SOCKET, option, &set, sizeof set) != 0)
        debug::print("setsockopt %s = %d errno=%d %s", name, set, errno, strerror(errno));
    l = sizeof val;
    getsockopt(fd, SOL_SOCKET, option, &val, &l);
    unsigned actual = (unsigned)val / 2;
    // 60000 is the size initsock fills in when none was asked for, so only a different request is
    // worth a log line.
    if (request != 60000)
        debug::print("Socket buffer size (%s) requested %u, was set to %u", name, (unsigned)set, actual);
    // The kernel silently caps a request at its configured maximum. With a limit of 212992, a
    // request for 8388608 reads back as 425984, is halved to 212992 and triggers the advice below.
    if ((int64_t)actual < (int64_t)set) {
        debug::print("%s socket buffer too small, request=%d actual=%d", name, set, (int)actual);
        debug::print("add to rc.d: /sbin/sysctl -w net.core.rmem_max=8388608");
        debug::print("add to rc.d: /sbin/sysctl -w net.core.wmem_max=8388608");
    }
    return true;
}

int sockimpl::bindaddress(int s, int p, const ustring &netbind)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t l = sizeof ss;
    int family = AF_INET6;
    // The family is asked of the socket itself, since the address built below must match it; IPv6
    // is assumed if the query fails.
    if (getsockname(s, (struct sockaddr *)&ss, &l) == 0) family = ss.ss_family;
    ipaddress a;
    if (!netbind.empty()) {
        netsys::hints h;
        // Only a bind to a fixed port asks for passive resolution; initclient passes port 0 and
        // does not.
        if (p) h.passive();
        netsys::hostent he;
        if (netsys::resolve(netbind, h, he) && !he.addresses.empty()) a = he.addresses[0];
    }
    // Set after the lookup, because assigning the resolved address replaces the whole record, port
    // included.
    a.port = (uint16_t)p;
    // Before the bind: IPv4 peers and IPv4 bind names reach an IPv6 socket
    // through the mapped form.
    if (family == AF_INET6) sockaddr_type::unsetipv6_v6only(s);
    socklen_t len;
    if (a.isset()) {
        len = sockaddrfor(a, ss, family);
        if (len == 0) {
            // No system call has failed at this point, so errno is set by hand for callers such as
            // initserver that print it.
            errno = EAFNOSUPPORT;
            return -1;
        }
    } else {
        // ss still holds the getsockname answer. Once cleared, its zero address bytes are the
        // wildcard in both families, so only family and port need filling in.
        memset(&ss, 0, sizeof ss);
        ss.ss_family = (sa_family_t)family;
        if (family == AF_INET6) {
            ((struct sockaddr_in6 *)&ss)->sin6_port = htons((uint16_t)p);
            len = sizeof(struct sockaddr_in6);
        } else {
            ((struct sockaddr_in *)&ss)->sin_port = htons((uint16_t)p);
            len = sizeof(struct sockaddr_in);
        }
    }
    return ::bind(s, (struct sockaddr *)&ss, len);
}

bool sockimpl::initserver(int s, const ustring &netbind)
{
    if (!initsock(s)) return false;
    // The port is the object's own; 0 lets the kernel choose one.
    int res = bindaddress(s, port, netbind);
    if (res != 0) {
        debug::print("%s() bind returns %d '%s'", KP_FUNC, res, strerror(errno));
        return false;
    }
    return true;
}

bool sockimpl::initclient(int s, const ipaddress &server, const ustring &netbind, double timeout)
{
    if (!initsock(s)) return false;
    struct sockaddr_storage ss;
    struct sockaddr_storage own;
    socklen_t ol = sizeof own;
    int family = getsockname(s, (struct sockaddr *)&own, &ol) == 0 ? own.ss_family : AF_INET6;
    socklen_t len = sockaddrfor(server, ss, family);
    // The local address has to be fixed before the connect, which would otherwise choose one. Port
    // 0 leaves the port number to the kernel.
    bindaddress(s, 0, netbind);
    debug::print("%s connect timeout = %g ipaddr:%s netbind:%s, modified_netbind:%s", KP_FUNC, timeout,
                 server.text(true).c_str(), netbind.c_str(), netbind.c_str());
    // The server has no address in the socket's family, for example an IPv6 server on an AF_INET
    // socket, so there is nothing to connect to.
    if (len == 0) return false;
    if (timeout != 0) {
        socktimer *t = new socktimer(s, timeout);
        t->start();
        int res = ::connect(s, (struct sockaddr *)&ss, len);
        // Saved at once, because the logging, the join and the delete below may all change errno;
        // it is restored for the caller before returning.
        int err = errno;
        debug::print("back from connect");
        // stop joins the timer thread, so after this line nothing else can shut down s, even if
        // its number is reused after a close.
        bool expired = t->stop();
        debug::print("res = %d, expired = %d", res, (int)expired);
        delete t;
        errno = err;
        // The timer can expire just as the connect succeeds. The socket has then been shut down,
        // so a result of 0 with expired set still counts as a failure.
        return res == 0 && !expired;
    }
    for (;;) {
        if (::connect(s, (struct sockaddr *)&ss, len) == 0) return true;
        if (errno == EAGAIN) {
            debug::print("Waiting 15ms on connect");
            struct timeval tv = {0, 15000};
            // A select without descriptors is a plain sleep, here 15000 microseconds, which keeps
            // the retry from spinning.
            select(0, nullptr, nullptr, nullptr, &tv);
            continue;
        }
        debug::print("sockimpl::init connect returns %d errno=%d %s\n", -1, errno, strerror(errno));
        return false;
    }
}

int sockimpl::testsocket(int timeout, bool read)
{
    short want = read ? POLLIN : POLLOUT;
    for (;;) {
        // Checked again on each round, so a socket closed while the poll was being interrupted
        // ends the wait with -1.
        if (isclosed()) return -1;
        struct pollfd p;
        p.fd = fd;
        p.events = want;
        p.revents = 0;
        int rc = ::poll(&p, 1, timeout * 1000);
        if (rc < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            debug::print("%s error revents=%d errno=%d", KP_FUNC, p.revents, errno);
            return -2;
        }
        if (rc == 0) return 0;
        // Readiness is tested before hang-up: when a peer has sent data and gone, both bits are
        // set, and 1 lets the caller read what is left.
        if (p.revents & want) return 1;
        if (p.revents & (POLLNVAL | POLLHUP)) return -1;
        debug::print("%s error revents=%d", KP_FUNC, p.revents);
        return -2;
    }
}

bool sockimpl::waitforsocket(int timeout, bool read)
{
    if (timeout == 0) {
        int r;
        // The endless wait is cut into 60-second polls so that testsocket looks at isclosed again
        // between them.
        while ((r = testsocket(60, read)) == 0) {
        }
        return r > 0;
    }
    int r = testsocket(timeout, read);
    if (r < 0)
        debug::print("%s failed ret=%d timeout=%d isread=%d %s", KP_FUNC, r, timeout, (int)read,
                     describe().c_str());
    return r > 0;
}

sockimpl *sockimpl::pollfailed()
{
    // The address of this static differs from null and from every real object, so callers can tell
    // failure, time-out and a ready socket apart by comparing pointers.
    static char marker;
    return (sockimpl *)(void *)&marker;
}

sockimpl *sockimpl::testsockets(const std::vector<sockimpl *> &list, int timeout, bool read)
{
    debug::print("%s++ timeout=%d isread=%d size=%d", KP_FUNC, timeout, (int)read, (int)list.size());
    for (size_t i = 0; i < list.size(); i++) {
        debug::print("%s %d: %p", KP_FUNC, (int)i, (void *)list[i]);
        debug::print("%s %d: %s", KP_FUNC, (int)i, list[i]->describe().c_str());
    }
    short want = read ? POLLIN : POLLOUT;
    sockimpl *result = nullptr;
    for (;;) {
        std::vector<int> fds;
        // Rebuilt each round so that the current descriptors are used. A closed socket contributes
        // -1, which poll ignores. The order matches list, so an index into the entries is also an
        // index into list.
        for (sockimpl *s : list)
            fds.push_back(s->fd);
        pfdvect v(fds, want);
        int rc = v.poll(timeout * 1000);
        if (rc < 0) {
            // Uses the saved error, since errno itself may have changed since the poll.
            if (v.lasterrno == EINTR) continue;
            debug::print("%s errno=%d", KP_FUNC, v.lasterrno);
            result = pollfailed();
            break;
        }
        if (rc == 0) {
            debug::print("%s timeout=%d", KP_FUNC, timeout);
            break;
        }
        // A hung-up peer is ready (its read reports the end); an invalid
        // descriptor can never become ready, so it fails the wait instead of
        // being polled again at once.
        int ready = -1;
        bool invalid = false;
        // The scan stops at the first ready entry, so earlier sockets in the list take precedence.
        // An invalid entry only counts if none is ready: with POLLNVAL first and POLLIN second,
        // the second socket is returned.
        for (size_t i = 0; i < v.entries.size() && ready < 0; i++) {
            short r = v.entries[i].revents;
            if (r & POLLNVAL) {
                debug::print("pfdvect::poll POLLNVAL %u", (unsigned)v.entries[i].fd);
                invalid = true;
            } else if (r & POLLHUP) {
                debug::print("pfdvect::poll POLLHUP %u", (unsigned)v.entries[i].fd);
                ready = (int)i;
            } else if ((r & want) == want) {
                ready = (int)i;
            }
        }
        if (ready >= 0) {
            result = list[ready];
            debug::print("%s success %s", KP_FUNC, result->describe().c_str());
            break;
        }
        if (invalid) {
            result = pollfailed();
            break;
        }
    }
    debug::print("%s--", KP_FUNC);
    return result;
}

sockimpl *sockimpl::waitreadable(const std::vector<sockimpl *> &list, int timeout)
{
    for (size_t i = 0; i < list.size(); i++) {
        debug::print("%s %d: %p", KP_FUNC, (int)i, (void *)list[i]);
        debug::print("%s %d: %s", KP_FUNC, (int)i, list[i]->describe().c_str());
    }
    // With a positive timeout the caller gets the result of testsockets unchanged, pollfailed()
    // included. Without one, null means failure, because time-outs just start another 60-second
    // round.
    if (timeout > 0) return testsockets(list, timeout, true);
    for (;;) {
        sockimpl *r = testsockets(list, 60, true);
        if (r == pollfailed()) return nullptr;
        if (r) return r;
    }
}

int sockimpl::libinit(bool usetls, bool verify, const ustring &strength, const ustring &pemdir, bool flag)
{
    if (!usetls) return 0;
    // An empty directory name stands for the current directory.
    return sslcontext::libinit(verify, strength, pemdir.empty() ? ustring(".") : pemdir, flag);
}

void sockimpl::libexit()
{
    // Without a global context there is nothing to end, so this may be called in a process that
    // did not set up TLS.
    if (sslcontext::gctx()) sslcontext::libterm();
}

// ---- pfdvect ----

pfdvect::pfdvect(const std::vector<int> &fds, short ev) : events(ev), lasterrno(0)
{
    debug::print("%s count=%d", KP_FUNC, (int)fds.size());
    for (int f : fds) {
        struct pollfd p;
        p.fd = f;
        p.events = ev;
        p.revents = 0;
        entries.push_back(p);
    }
}

int pfdvect::poll(int timeoutms)
{
    int rc = ::poll(entries.data(), entries.size(), timeoutms);
    // Kept at once, before later calls can change errno. A successful poll leaves the previous
    // value, so read it only after a negative result.
    if (rc < 0) lasterrno = errno;
    return rc;
}

// ---- sockioctl ----

sockioctl::sockioctl(const ustring &ifname) : name(ifname), fd(-1)
{
    // The socket is never connected; it only serves as the handle that the interface ioctls need.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        int err = errno;
        debug::error("sockioctl::sockioctl can't get socket ifname=%s err=%s", ifname.c_str(), strerror(err));
        throw unix_exception(err);
    }
}

sockioctl::~sockioctl()
{
    if (fd >= 0) ::close(fd);
}

static void fillreq(struct ifreq &r, const ustring &name)
{
    memset(&r, 0, sizeof r);
    // Copying at most IFNAMSIZ - 1 bytes into the cleared structure keeps the final zero byte, so
    // a longer name is cut short but still terminated.
    strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

uint64_t sockioctl::hwaddr()
{
    struct ifreq r;
    fillreq(r, name);
    if (ioctl(fd, SIOCGIFHWADDR, &r) != 0) {
        int err = errno;
        debug::print("%s failed to read MAC ifname=%s err=%s", KP_FUNC, name.c_str(), strerror(err));
        throw unix_exception(err);
    }
    uint64_t v = 0;
    // The bytes are copied in memory order, so on a little-endian machine the first one is the
    // lowest: 02:00:00:00:00:01 gives 0x010000000002. The top two bytes stay zero.
    memcpy(&v, r.ifr_hwaddr.sa_data, 6);
    return v;
}

uint16_t sockioctl::ifflags()
{
    struct ifreq r;
    fillreq(r, name);
    if (ioctl(fd, SIOCGIFFLAGS, &r) != 0) throw unix_exception(errno);
    return (uint16_t)r.ifr_flags;
}

void localaddresses(std::vector<ipaddress> &out, const ustring &ifname)
{
    struct ifaddrs *list = nullptr;
    // On failure out is left as it was; on success addresses are appended to what it already
    // holds.
    if (getifaddrs(&list) != 0) return;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        // An interface without an address is listed with a null pointer here. An interface with
        // several addresses has one entry for each.
        if (!i->ifa_addr) continue;
        if (!ifname.empty() && !ustring(i->ifa_name).equalnocase(ifname)) continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        socklen_t l = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
        out.push_back(ipaddress(i->ifa_addr, l));
    }
    freeifaddrs(list);
}

stringlist interfacenames()
{
    struct if_nameindex *ni = if_nameindex();
    if (!ni) throw unix_exception(errno);
    stringlist out;
    // The array has no count; an entry with index 0 ends it. The names are copied before the array
    // is freed.
    for (struct if_nameindex *p = ni; p->if_index != 0; p++)
        out.push_back(ustring(p->if_name));
    if_freenameindex(ni);
    return out;
}
