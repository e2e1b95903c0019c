// The socket front classes: library set-up, creation, opening as client or
// server, raw byte operations, port search, the version exchange and the
// server's accept loop.
#include "quillet/io/sock.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/threadbase.h"
#include "quillet/io/sslcontext.h"
#include "quillet/io/sslsockimpl.h"
#include "quillet/protocol/messagetable.h"

#include <algorithm>
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Wraps socket implementations in front objects that hold the settings, create the implementation
// on the first open and forward the byte operations to it. libinit comes first and sets up the
// message tables, the encryption library and the signal handlers. A versioned client sends a
// 4-byte word in chkver as the last step of open; the server answers it in acceptversion, called
// from accept, and the two words settle privilege, munging, compression and buffer size. Settings
// made on a front before open are copied to the implementation there.
bool sock::statistics = false;
// In milliseconds; chkver sleeps this long after a bounced connection and reports it divided by
// 1000, so the default shows as 30 seconds.
int tcpsock::bouncepausems = 30000;

namespace
{
// The choice of the last libinit, kept for libsocktype and libverify. The create functions do not
// consult it; they take the type as an argument.
int32_t chosentype = tsocktype::tcp;
bool chosenverify = false;

// An empty handler differs from ignoring the signal: SIGALRM then neither ends the process nor
// passes unnoticed, but interrupts a blocking system call.
void nothing(int) {}

// The descriptor's own address into a; false when it cannot be read.
bool readlocal(int fd, ipaddress &a)
{
    struct sockaddr_storage ss;
    socklen_t l = sizeof ss;
    if (getsockname(fd, (struct sockaddr *)&ss, &l) != 0) return false;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return false;
    // Reached only after both checks, so a failed read leaves the caller's address as it was.
    a.clear();
    a.fromsockaddr((struct sockaddr *)&ss, l);
    return true;
}

// True for a host name (not a numeric address): a TLS peer's CN is checked
// against names only.
bool ishostname(const ustring &host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1;
}

void pipehandler(int)
{
    // Some systems reset a handler set by signal() to the default once it has run, and the default
    // for SIGPIPE ends the process. Installing it again keeps a write to a closed connection an
    // ordinary error.
    signal(SIGPIPE, pipehandler);
}

void catchSIGALRM()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = nothing;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART an interrupted call returns with EINTR instead of being restarted by the
    // system.
    sa.sa_flags = 0;
    if (sigaction(SIGALRM, &sa, nullptr) != 0) debug::error("sock::catchSIGALRM, sigaction failed!");
}
} // namespace

// ---- sock ----

sock::sock(int32_t type, uint64_t size)
    : stats(nullptr), bufsize(size), srvbufsize(0), priv(0), closeonerror(1), socktype(type),
      isstream(type != tsocktype::udp), mungedetected(0), compress(0), compressthreshold(0)
{
    // From here on stats serves as the switch for counting and for the closing report. It is
    // decided at construction, so changing statistics later does not affect existing sockets.
    if (statistics) stats = &msgsent;
}

sock::~sock()
{
    if (stats) {
        ipaddress own;
        own.setlocal(0);
        debug::print("SOCKSTATS from=%s to=%s sent=%.0f recv=%.0f", own.text(true).c_str(),
                     address.text(true).c_str(), bytessent.get(), bytesrecv.get());
    }
}

// Splits enc at the first colon, maps the left part to a socket type and hands the result to the
// implementation's own set-up, whose code it returns. "TLS:abc", for example, drops "abc" with a
// warning and becomes type "ssl" with verification on, while plain "ssl" gives the same type with
// verification off. Words not listed here go to tsocktype unchanged.
int sock::libinit(const ustring &enc, const ustring &strength, const ustring &pemdir, bool flag)
{
    staticmessageinfo::build();
    std::string e = enc.tostdstring();
    size_t colon = e.find(':');
    std::string left = colon == std::string::npos ? e : e.substr(0, colon);
    if (colon != std::string::npos && colon + 1 < e.size())
        debug::print("Warning: Discarding old-style cipher option (%s), using '%s' instead",
                     e.substr(colon + 1).c_str(), strength.c_str());
    ustring type(left.c_str());
    bool verify = false;
    if (type.equalnocase(ustring("tls-sa")) || type.equalnocase(ustring("sslverify")) ||
        type.equalnocase(ustring("tls"))) {
        // Peers are verified against the pem directory's CA by default.
        type = ustring("ssl");
        verify = true;
    } else if (type.equalnocase(ustring("ssl"))) {
        // The explicit word for an encrypted connection to an unchecked peer.
        debug::warning("sock::libinit TLS peer verification is off (encryption \"%s\")", enc.c_str());
    }
    tsocktype st(type);
    // Recorded before the set-up below runs, so libsocktype and libverify report this choice even
    // when that set-up fails.
    chosentype = st.value;
    chosenverify = verify;
    debug::print("%s(enc=\"%s\", encrypt_strength=\"%s\", verify=%d) socktype=\"%s\"", KP_FUNC, enc.c_str(),
                 strength.c_str(), (int)verify, st.text().c_str());
    int rc = sockimpl::libinit(st.value == tsocktype::tls, verify, strength, pemdir, flag);
    catchSIGALRM();
    signal(SIGPIPE, pipehandler);
    return rc;
}

void sock::libexit()
{
    // Undone in the reverse order of libinit: the message tables were built first and go last.
    sockimpl::libexit();
    staticmessageinfo::free();
}

int32_t sock::libsocktype()
{
    return chosentype;
}

bool sock::libverify()
{
    return chosenverify;
}

bool sock::isclosed()
{
    sockimpl *i = getimpl();
    // A socket that was never opened has no implementation and counts as closed.
    return !i || i->isclosed();
}

fileref sock::recvraw(int timeout)
{
    fileref out;
    sockimpl *i = getimpl();
    ipaddress from;
    // A result of zero or less yields an empty reference, so the caller cannot tell a closed
    // connection from other outcomes that deliver no data.
    if (i && i->recvfrom(out, timeout, from) <= 0) out = fileref();
    return out;
}

// Waits on this socket together with those in the list and returns one that is ready. Null
// entries, closed sockets and duplicates are left out. Null is returned when no open socket
// remains, when nothing became ready and when the poll failed.
sock *sock::selectreadable(const std::vector<sock *> &list, int timeout)
{
    std::vector<sockimpl *> impls;
    auto add = [&](sock *s) {
        sockimpl *i = s ? s->getimpl() : nullptr;
        if (i && !i->isclosed() && std::find(impls.begin(), impls.end(), i) == impls.end())
            impls.push_back(i);
    };
    for (sock *s : list)
        add(s);
    if (std::find(list.begin(), list.end(), this) == list.end()) add(this);
    if (impls.empty()) return nullptr;
    sockimpl *ready = sockimpl::waitreadable(impls, timeout);
    // pollfailed() is a marker to compare with, not a socket, so it has to be sorted out before
    // ready is matched to a front object.
    if (!ready || ready == sockimpl::pollfailed()) return nullptr;
    if (ready == getimpl()) return this;
    for (sock *s : list)
        if (s && s->getimpl() == ready) return s;
    return nullptr;
}

ustring sock::describe()
{
    sockimpl *i = getimpl();
    if (i) return i->describe();
    return ustring::sprintf("unopened %s", isstream ? "tcp" : "udp");
}

ustring sock::statustext()
{
    sockimpl *i = getimpl();
    if (!i) return ustring("Not open");
    // Only TCP implementations carry a server address; for a UDP socket the cast gives null and an
    // empty address is shown.
    tcpsockimpl *t = dynamic_cast<tcpsockimpl *>(i);
    ipaddress srv = t ? t->servaddr : ipaddress();
    return ustring::sprintf("%s, Priv=%d, %s", srv.text(true).c_str(), priv, i->protocolname().c_str());
}

ipaddress sock::localaddress()
{
    ipaddress a;
    sockimpl *i = getimpl();
    if (!i || i->fd < 0) return a;
    struct sockaddr_storage ss;
    socklen_t l = sizeof ss;
    if (getsockname(i->fd, (struct sockaddr *)&ss, &l) == 0) a.fromsockaddr((struct sockaddr *)&ss, l);
    return a;
}

ipaddress sock::serveraddress()
{
    tcpsockimpl *t = dynamic_cast<tcpsockimpl *>(getimpl());
    return t ? t->servaddr : ipaddress();
}

bool sock::waitreadable(int timeout)
{
    sockimpl *i = getimpl();
    return i && i->waitforsocket(timeout, true);
}

bool sock::waitwriteable(int timeout)
{
    sockimpl *i = getimpl();
    return i && i->waitforsocket(timeout, false);
}

void sock::setmunge(bool on)
{
    // Before the first open there is no implementation and the call has no effect. A versioned
    // client's setting is also replaced in chkver by what the server's reply says. The crc and
    // lock setters below likewise need an existing implementation.
    if (sockimpl *i = getimpl()) i->munge = on;
}

bool sock::getmunge()
{
    sockimpl *i = getimpl();
    return i && i->munge;
}

void sock::setcrc(bool on)
{
    if (sockimpl *i = getimpl()) i->crc = on;
}

bool sock::getcrc()
{
    sockimpl *i = getimpl();
    return i && i->crc;
}

bool sock::isssl()
{
    sockimpl *i = getimpl();
    return i && i->isssl();
}

void sock::setnorecvlock(bool on)
{
    if (sockimpl *i = getimpl()) i->norecvlock = on;
}

void sock::setnosendlock(bool on)
{
    if (sockimpl *i = getimpl()) i->nosendlock = on;
}

void sock::keepopenonerror()
{
    // Kept in the front as well, so that the open functions of tcpsock and sslsock can pass it to
    // an implementation created later.
    closeonerror = 0;
    if (sockimpl *i = getimpl()) i->closeonerror = 0;
}

// ---- udpsock ----

void *udpsock::operator new(size_t size)
{
    return memman::getspace(size, "udpsock");
}

void udpsock::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "udpsock");
}

udpsock::udpsock(int port, uint64_t size, int b) : sock(tsocktype::udp, size), broadcast(b), impl(nullptr)
{
    address.port = (uint16_t)port;
}

udpsock::~udpsock()
{
    if (impl) {
        impl->close();
        delete impl;
    }
}

bool udpsock::open(const ustring &netbind)
{
    // Made once and kept across close, so port, buffer size and broadcast mode are those of the
    // first open.
    if (!impl) impl = new udpsockimpl(address.port, bufsize, broadcast);
    return impl->open(netbind);
}

void udpsock::close()
{
    if (impl) impl->close();
}

// Asks the system for the bound port, because with port 0 the system picks one during open. Falls
// back to the implementation's port when the query yields none, and gives 0 for a socket that is
// not open.
int udpsock::getport()
{
    if (!impl || impl->fd < 0) return 0;
    struct sockaddr_storage ss;
    socklen_t l = sizeof ss;
    ipaddress a;
    if (getsockname(impl->fd, (struct sockaddr *)&ss, &l) == 0) a.fromsockaddr((struct sockaddr *)&ss, l);
    return a.port ? a.port : impl->port;
}

// ---- tcpsock ----

void *tcpsock::operator new(size_t size)
{
    return memman::getspace(size, "tcpsock");
}

void tcpsock::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "tcpsock");
}

tcpsock::tcpsock(int32_t type, int port, bool v, uint64_t size)
    : sock(type, size), loadchain(0), loadcert(0), verifypeer(0), haspeername(0), isclient(0), conntimeout(0),
      impl(nullptr), versioned(v), accepted(0)
{
    address.port = (uint16_t)port;
}

tcpsock::tcpsock(int32_t type, const ipaddress &a, bool v, uint64_t size, uint64_t srvsize)
    : sock(type, size), loadchain(0), loadcert(0), verifypeer(0), haspeername(0), isclient(1), conntimeout(0),
      impl(nullptr), versioned(v), accepted(0)
{
    address = a;
    srvbufsize = srvsize;
}

// Wraps a connection produced by accept and takes ownership of its implementation, which the
// destructor closes and deletes. The port 0xFFFF is a placeholder until accept stores the peer's
// address.
tcpsock::tcpsock(tcpsockimpl *i, bool v)
    : sock(i && i->isssl() ? tsocktype::tls : tsocktype::tcp, i ? i->bufsize : 0), loadchain(0), loadcert(0),
      verifypeer(0), haspeername(0), isclient(0), conntimeout(0), impl(i), versioned(v), accepted(0)
{
    address.port = 0xFFFF;
}

tcpsock::~tcpsock()
{
    tcpsockimpl *i = impl.load();
    // Swaps the pointer for null in one atomic step, so no reader picks it up from impl once the
    // closing has begun. A failed exchange reloads i, hence the empty loop body.
    while (!impl.compare_exchange_weak(i, nullptr)) {
    }
    if (i) {
        i->close();
        delete i;
    }
}

// The fronts made here take part in the version exchange. A type other than tcp or tls, udp
// included, gives null, which the caller has to check.
tcpsock *tcpsock::create(int32_t type, int port, uint64_t size)
{
    if (type == tsocktype::tcp) return new tcpsock(type, port, true, size);
    if (type == tsocktype::tls) return new sslsock(port, size, true);
    return nullptr;
}

tcpsock *tcpsock::createraw(int32_t type, int port, uint64_t size)
{
    // The false marks the socket as unversioned: sendversion, recvversion and chkver then succeed
    // without touching the connection.
    if (type == tsocktype::tcp) return new tcpsock(type, port, false, size);
    if (type == tsocktype::tls) return new sslsock(port, size, false);
    return nullptr;
}

tcpsockp tcpsock::createp(int32_t type, int port, uint64_t size)
{
    return tcpsockp(create(type, port, size));
}

tcpsock *tcpsock::createclient(int32_t type, const ipaddress &a, uint64_t size, uint64_t srvsize)
{
    debug::print("%s ipaddr:%s", KP_FUNC, a.text(true).c_str());
    // No new client is made once the run stage has passed 0; callers get null just as for an
    // unknown type.
    if (!RunStage::notbeyond(0)) return nullptr;
    if (type == tsocktype::tcp) return new tcpsock(type, a, true, size, srvsize);
    if (type == tsocktype::tls) return new sslsock(a, size, true);
    return nullptr;
}

tcpsock *tcpsock::createdarirarid(int32_t type, const ipaddress &a, uint64_t size)
{
    debug::print("%s ipaddr:%s", KP_FUNC, a.text(true).c_str());
    if (!RunStage::notbeyond(0)) return nullptr;
    if (type == tsocktype::tcp) return new tcpsock(type, a, false, size, 0);
    if (type == tsocktype::tls) return new sslsock(a, size, false);
    return nullptr;
}

tcpsockp tcpsock::createtlsclient(int32_t type, const ipaddress &a, uint64_t size, uint64_t srvsize,
                                  const ustring &etype, const ustring &estrength, double timeout)
{
    tcpsockp p(createclient(type, a, size, srvsize));
    if (!p.get()) return p;
    // These values only rest in the front until open copies them to the implementation, so they
    // must be set before it. The timeout applies to both types, the rest to TLS alone.
    p->conntimeout = timeout;
    if (type == tsocktype::tls) {
        p->enctype = etype;
        p->encstrength = estrength;
        p->peername = a.text(false);
        p->haspeername = 1;
    }
    return p;
}

tcpsock *tcpsock::createclientinrange(int32_t type, const ustring &host, int baseport, int count)
{
    if (count <= 0) return nullptr;
    // Starting at a random port spreads clients over the range, and the remainder below wraps
    // around. With base port 5000, count 4 and a first offset of 2, failed opens lead through
    // 5002, 5003, 5000 and 5001.
    int offset = rand() % count;
    for (int attempt = 0; attempt < count; attempt++) {
        int port = baseport + offset;
        debug::print("trying port %d", port);
        ipaddress a;
        a.set(host, (uint16_t)port);
        tcpsock *s = createclient(type, a, 0, 0);
        if (!s) continue;
        // Has to be stored before open, which passes the name on for a TLS connection. Numeric
        // addresses are left out.
        if (!host.empty() && ishostname(host)) s->dialled = host;
        if (s->open()) {
            debug::print("connected to %s", a.text(true).c_str());
            return s;
        }
        // The object has no holder yet, so one reference is taken and dropped to let the count
        // dispose of it.
        s->addref();
        s->delref();
        offset = (offset + 1) % count;
    }
    return nullptr;
}

// Looks for an unused port by connecting to each in turn: a connection that succeeds means someone
// is listening, and the first port where it fails is returned. The port is not reserved, so
// another process may take it before the caller does. Returns -1 for an empty range or when no
// port is left.
int tcpsock::getserverportfromrange(const ustring &host, int64_t first, int64_t count)
{
    if (count <= 0 || first + count - 1 > 0xFFFFFFFFLL) return -1;
    for (int64_t port = first; port < first + count; port++) {
        ipaddress a;
        // A port above 65535 leaves the address unset and is passed over below rather than cut to
        // 16 bits; 65536 would otherwise turn into 0.
        if (port <= 0xFFFF) a.set(host, (uint16_t)port);
        if (!a.isset()) {
            debug::error("tcpsock::getserverportfromrange() can't resolve address '%s' %d", host.c_str(),
                         (int)port);
            continue;
        }
        int family = sockaddr_family_default();
        int s = ::socket(family, SOCK_STREAM, 0);
        if (s < 0) {
            if (output *o = output::global())
                o->print(1, "tcpsock::getserverportfromrange(), failed to allocate socket, '%s'",
                         strerror(errno));
            return -1;
        }
        struct sockaddr_storage ss;
        socklen_t l = sockaddrfor(a, ss, family);
        int rc = l ? ::connect(s, (struct sockaddr *)&ss, l) : -1;
        // Saved at once, because the close that follows may change errno.
        int err = errno;
        ::close(s);
        if (rc == 0) continue;
        if (output *o = output::global()) {
            if (err != ECONNREFUSED && err != 0)
                o->print(1, "tcpsock::getserverportfromrange() connect returns '%s'", strerror(err));
            o->print(6, "tcpsock::getserverportfromrange() found unused port %d", (int)port);
        }
        return (int)port;
    }
    return -1;
}

void tcpsock::createimpl(bool wildcard)
{
    // An existing implementation is kept, whatever wildcard says. openany depends on this: it
    // creates the wildcard form first, and the call in open then leaves it alone.
    if (impl.load()) return;
    tcpsockimpl *i;
    if (isclient) {
        i = new tcpsockimpl(address, bufsize);
        i->setconnecttimeout(conntimeout);
    } else if (wildcard) {
        i = new tcpsockimpl(ipaddress(), address.port, bufsize);
    } else {
        i = new tcpsockimpl(address.port, bufsize);
    }
    impl = i;
}

bool tcpsock::open(const ustring &netbind)
{
    createimpl(false);
    tcpsockimpl *i = impl.load();
    if (!closeonerror) i->closeonerror = 0;
    if (!i->open(netbind)) return false;
    // With port 0 or a bind address the real local address is known only after the open. Failing
    // to read it is merely traced here, whereas sslsock::open gives up.
    if ((address.port == 0 || !netbind.empty()) && !readlocal(i->fd, address))
        debug::print("%s() getlocalipaddr failed", KP_FUNC);
    // chkver returns true at once for a listening socket, so only clients send a word here;
    // servers answer in acceptversion.
    return versioned ? chkver(13) : true;
}

bool tcpsock::openany(const ustring &netbind)
{
    if (!isclient) createimpl(true);
    return open(netbind);
}

void tcpsock::close()
{
    if (tcpsockimpl *i = impl.load()) i->close();
}

void tcpsock::reset()
{
    if (tcpsockimpl *i = impl.load()) i->reset();
}

void tcpsock::listen(int backlog)
{
    if (tcpsockimpl *i = impl.load()) i->listen(backlog);
}

// Finds the first rule the call breaks, traces it under the caller's name and returns false, upon
// which the callers return -1. A length of 0 counts as an error, not as an empty transfer. The
// test for a missing implementation must precede the one for a closed socket, which dereferences
// it.
bool tcpsock::checkargs(const char *who, const void *buf, bool needbuf, int len, int timeout)
{
    const char *rule = nullptr;
    if (needbuf && !buf)
        rule = "%s: Nul data pointer";
    else if (len < 0)
        rule = "%s: Negative len";
    else if (len == 0)
        rule = "%s: No data";
    else if (timeout < 0)
        rule = "%s: Negative timeoutsecs";
    else if (!impl.load())
        rule = "%s: No impl";
    else if (impl.load()->isclosed())
        rule = "%s: Closed";
    if (!rule) return true;
    debug::print(rule, who);
    return false;
}

int tcpsock::sendbytes(const void *buf, int len, int timeout)
{
    if (!checkargs("tcpsock::sendbytes()", buf, true, len, timeout)) return -1;
    int n = impl.load()->sendall(buf, len, timeout);
    // Failed sends return zero or less and must not lower the total.
    if (n > 0 && stats) {
        bytessent.add(n);
    }
    return n;
}

int tcpsock::recvbytes(void *buf, int len, int timeout)
{
    if (!checkargs("tcpsock::recvbytes()", buf, true, len, timeout)) return -1;
    return impl.load()->recvexact(buf, len, timeout, nullptr);
}

int tcpsock::recvfileref(fileref &out, int len, int timeout)
{
    if (!checkargs("tcpsock::recvfileref()", nullptr, false, len, timeout)) return -1;
    return impl.load()->rawrecv(out, len, timeout, nullptr);
}

fileref tcpsock::recvraw(int timeout)
{
    fileref out;
    tcpsockimpl *i = impl.load();
    ipaddress from;
    if (i && i->recvfrom(out, timeout, from) <= 0) out = fileref();
    return out;
}

// ---- version exchange ----

uint32_t tcpsock::clientword(int p, uint64_t srvsize)
{
    // The low 4 bits carry the privilege and the top byte the wanted server buffer in units of
    // 16384 bytes, rounded to the nearest. A size of 65536 gives (65536 + 8192) / 16384 = 4, so
    // privilege 0 yields 0x04800000. Sizes under 8192 round to 0, which the server takes as no
    // request.
    uint32_t w = ((uint32_t)p & 0xF) | 0x800000u;
    if (srvsize) w |= (uint32_t)(((srvsize + 8192) / 16384) & 0xFF) << 24;
    return w;
}

bool tcpsock::sendversion(uint32_t word)
{
    if (!versioned) return true;
    // Sent lowest byte first whatever the host's byte order; 0x7000000D travels as 0D 00 00 70.
    // recvversion puts the bytes together the same way.
    unsigned char b[4] = {(unsigned char)word, (unsigned char)(word >> 8), (unsigned char)(word >> 16),
                          (unsigned char)(word >> 24)};
    tcpsockimpl *i = impl.load();
    int n = i ? i->sendall(b, 4, 0) : -1;
    if (n != 4) {
        int err = errno;
        debug::print("%s  invalid msg format %d %d %s", KP_FUNC, n, err, strerror(err));
        return false;
    }
    return true;
}

// Returns the peer's word, 0 on an unversioned socket, or -1 for a closed connection or a short
// read. The 64-bit result keeps all 32-bit words non-negative, so even 0xFFFFFFFF stays distinct
// from -1. A timeout can also arrive as a tcpsocktimeout exception, which the callers handle.
int64_t tcpsock::recvversion()
{
    if (!versioned) return 0;
    tcpsockimpl *i = impl.load();
    if (!i) return -1;
    fileref w;
    int n = i->rawrecv(w, 4, 30, nullptr);
    if (n == 0) {
        debug::print("%s socket is closed", KP_FUNC);
        return -1;
    }
    if (n != 4) {
        debug::print("%s invalid msg format", KP_FUNC);
        return -1;
    }
    const unsigned char *b = w.data();
    return (int64_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
}

// The client's half of the exchange: sends its word, waits up to 120 seconds for the reply and
// takes the settings from it. The server's 0x7000000D reads as munging off (bit 30 set),
// compression on (bit 28) and version 13 (low byte); 0x3000000D differs only in leaving munging
// on.
bool tcpsock::chkver(int version)
{
    if (!versioned || !isclient) return true;
    if (!sendversion(clientword(priv, srvbufsize))) return false;
    tcpsockimpl *i = impl.load();
    if (!i || !i->waitforsocket(120, true)) {
        debug::warning("tcpsock::chkver timed-out reading message version number (waited %d secs) pid=%d",
                       120, (int)getpid());
        close();
        return false;
    }
    int64_t w;
    try {
        w = recvversion();
    } catch (tcpsocktimeout &) {
        w = -1;
    }
    if (w < 0) return false;
    uint32_t word = (uint32_t)w;
    i->munge = !(word & (1u << 30));
    if (!(word & (1u << 29)) && word != 0)
        debug::warning("tcpsock::chkver MSG_ACCEPT_NEW_CHKSUM was not set");
    if (word & (1u << 27)) debug::print("%s message multipart set", KP_FUNC);
    compress = (word >> 28) & 1;
    int srv = (int)(word & 0xFF);
    if (srv == version) return true;
    // A version of 0 is not a mismatch but a refusal: acceptversion sends a zero word when its
    // filter rejects the privilege.
    if (srv != 0) {
        debug::print("%s message version mismatch, srv=%d, cli=%d", KP_FUNC, srv, version);
        if (output *o = output::global())
            o->print(1, "Message version mismatch, srv=%d, cli=%d", srv, version);
        return false;
    }
    debug::print("tcpsock::chver message connection refused from bouncer");
    if (output *o = output::global())
        o->printlevel(3, 2, "Connection bounced by server, pausing %d seconds before retrying",
                      bouncepausems / 1000);
    // Blocks the calling thread before failing, so a caller that retries at once still leaves the
    // server this pause.
    threadbase::sleep(bouncepausems);
    return false;
}

bool tcpsock::acceptversion(bouncer *filter)
{
    int64_t w = recvversion();
    if (w < 0) {
        debug::print("tcpsock:accept bad version addr=%s ver=%d", address.text(true).c_str(), (int)w);
        return false;
    }
    uint32_t word = (uint32_t)w;
    int p = (int)(word & 0xF);
    // The field could hold up to 15, but only 0 to 5 are accepted. No reply is sent here, unlike
    // the refusal by the filter below.
    if (p > 5) {
        debug::print("tcpsock:accept bad privilege addr=%s priv=%d", address.text(true).c_str(), p);
        return false;
    }
    priv = p;
    // On an unversioned socket the word is 0, so the filter is still asked, about privilege 0, and
    // the zero reply is not sent.
    if (filter && !filter->allowprivilege(p)) {
        debug::print("tcpsock:accept bounced addr=%s priv=%d", address.text(true).c_str(), p);
        sendversion(0);
        return false;
    }
    tcpsockimpl *i = impl.load();
    // The reverse of clientword: a top byte of 4 asks for 65536 bytes. Zero keeps the present
    // sizes.
    if (word >> 24) i->setbuffersizes((uint64_t)(word >> 24) * 16384);
    // Both replies carry version 13 in the low byte; bit 30 tells the client that munging is off.
    // The munge flag must therefore be settled before this point, which accept does.
    uint32_t reply = i->munge ? 0x3000000Du : 0x7000000Du;
    if (!sendversion(reply)) {
        debug::print("tcpsock::accept sendversion error");
        return false;
    }
    if (word & (1u << 22)) debug::print("tcpsock::accept message multipart set");
    compress = (word >> 23) & 1;
    return true;
}

// Takes connections until one completes the handshake and version exchange, then returns it as a
// new socket for the caller to own. A failed handshake only drops that connection and the loop
// goes on, but an address refused by the filter ends the call with null. With raw set, the socket
// is returned before either step and the caller has to do them.
tcpsock *tcpsock::accept(ipaddress &addr, bouncer *filter, bool raw)
{
    for (;;) {
        tcpsockimpl *l = impl.load();
        if (!l) return nullptr;
        tcpsockimpl *ni = (tcpsockimpl *)l->accept(addr);
        if (!ni) return nullptr;
        if (filter && !filter->allowaddress(addr)) {
            debug::print("tcpsock:accept bounced addr=%s", addr.text(true).c_str());
            ni->close();
            // No front object owns the implementation yet, so it is deleted by hand.
            delete ni;
            return nullptr;
        }
        tcpsock *s = ni->isssl() ? (tcpsock *)new sslsock(ni) : new tcpsock(ni, versioned);
        // The sslsock constructor sets versioned to true, so the listener's own setting is copied
        // for both types.
        s->versioned = versioned;
        ni->munge = l->munge;
        s->address = addr;
        if (raw) return s;
        try {
            // The handshake has to finish before the version word is read, since that word travels
            // over the connection it sets up.
            if (ni->doprotocolhandshake()) {
                s->accepted = 1;
                if (s->acceptversion(filter)) return s;
            }
        } catch (tcpsocktimeout &) {
            debug::print("%s tcpsock::timeout exception caught", KP_FUNC);
            if (filter) filter->timedout(addr);
        } catch (...) { // any failure of the handshake refuses the connection
            debug::print("%s unknown exception caught", KP_FUNC);
        }
        s->addref();
        s->delref();
    }
}

tcpsockp tcpsock::acceptp(ipaddress &addr, bouncer *filter, bool raw)
{
    return tcpsockp(accept(addr, filter, raw));
}

// ---- sslsock ----

void *sslsock::operator new(size_t size)
{
    return memman::getspace(size, "sslsock");
}

void sslsock::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "sslsock");
}

sslsock::sslsock(int port, uint64_t size, bool v) : tcpsock(tsocktype::tls, port, v, size) {}

sslsock::sslsock(const ipaddress &a, uint64_t size, bool v) : tcpsock(tsocktype::tls, a, v, size, 0) {}

sslsock::sslsock(tcpsockimpl *i) : tcpsock(i, true) {}

bool sslsock::open(const ustring &netbind)
{
    // A TLS implementation is created here instead of the plain one from createimpl; the cast
    // below relies on it.
    if (!impl.load()) {
        sslsockimpl *i =
            isclient ? new sslsockimpl(address, bufsize) : new sslsockimpl(address.port, bufsize);
        i->setconnecttimeout(conntimeout);
        impl = i;
    }
    sslsockimpl *i = (sslsockimpl *)impl.load();
    // These settings are handed over before i->open, which makes the connection. On a later open
    // they are passed again, so changes made to the front in between reach the existing
    // implementation.
    i->settlsoptions(loadchain, loadcert, verifypeer);
    i->setencryption(enctype, encstrength);
    if (haspeername) i->setpeername(peername);
    if (!dialled.empty()) i->setdialledname(dialled);
    if (!closeonerror) i->closeonerror = 0;
    if (!i->open(netbind)) return false;
    if ((address.port == 0 || !netbind.empty()) && !readlocal(i->fd, address)) return false;
    // No test of versioned is needed, as chkver returns true by itself for unversioned and
    // listening sockets.
    return chkver(13);
}
