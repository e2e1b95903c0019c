// The plain TCP and UDP implementations: framing on the wire, exact reads
// through a read-ahead buffer, accept, the stuck-socket monitor and the
// error-insertion test facility.
#include "quillet/io/tcpsockimpl.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/options/client_config_flags.h"
#include "quillet/protocol/message.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

named_exception::~named_exception() {}

ustring named_exception::text() const
{
    return ustring::concat(ustring::concat(name, " exception\n"), backtrace());
}

tcpsocktimeout::~tcpsocktimeout() {}

namespace
{
// Guards the three variables below. A socket is listed only if it was constructed while monitoring
// was on, and its destructor takes it out again.
mtex monitorlock;
bool monitor = false;
std::vector<tcpsockimpl *> monitored;
unsigned maxsockets = 0;
} // namespace

void *tcpsockimpl::operator new(size_t size)
{
    return memman::getspace(size, "tcpsockimpl");
}

void tcpsockimpl::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "tcpsockimpl");
}

// Runs after servaddr is set and resets the flags to those of a closed, non-client socket.
// Constructors that need isclient, shutdownonclose or an open state must set them after this call,
// or they would be overwritten.
void tcpsockimpl::construct()
{
    closed = 1;
    isclient = 0;
    shutdownonclose = 0;
    memset(peeraddr, 0, sizeof peeraddr);
    conntimeout = 0;
    insend = 0;
    insendmsg = 0;
    inrecv = 0;
    sendwaitstart = 0;
    recvwaitstart = 0;
    recvoffset = recvpending = 0;
    errorcountdown = 0;
    // Draws the number of transfers before test errors begin. With slot 7 at 50 and slot 8 at 10
    // the result lies between 110 and 159; slot 7 at 0 keeps the facility off.
    if (debugslot(7) != 0) errorcountdown = rand() % debugslot(7) + debugslot(8) + 100;
    mtexscope g(monitorlock);
    if (monitor) monitored.push_back(this);
}

tcpsockimpl::tcpsockimpl(int p, uint64_t size) : sockimpl(p, size)
{
    servaddr.setlocal((uint16_t)p);
    construct();
}

tcpsockimpl::tcpsockimpl(const ipaddress &address, int p, uint64_t size)
    : sockimpl(p, size), servaddr(address)
{
    servaddr.port = (uint16_t)p;
    construct();
}

// A client is marked as such only here; open uses the mark to connect to servaddr instead of
// listening on the port.
tcpsockimpl::tcpsockimpl(const ipaddress &peer, uint64_t size) : sockimpl(peer.port, size), servaddr(peer)
{
    construct();
    isclient = 1;
    shutdownonclose = 1;
}

// Wraps a descriptor that is already connected, hence closed is 0 without an open. The peer
// address comes from the listener, where accept stored it just before.
tcpsockimpl::tcpsockimpl(int newfd, const tcpsockimpl &listener)
    : sockimpl(newfd, listener), servaddr(listener.servaddr)
{
    construct();
    closed = 0;
    shutdownonclose = 1;
    memcpy(peeraddr, listener.peeraddr, sizeof peeraddr);
}

tcpsockimpl::~tcpsockimpl()
{
    {
        // Holding monitorlock keeps checkmonitors from walking the list while this socket leaves
        // it. A socket made before monitoring began is not in the list, and the erase then removes
        // nothing.
        mtexscope g(monitorlock);
        if (monitor) {
            // An open socket may still have a receiver inside.
            std::unique_lock<mtex> r(recvlock, std::defer_lock);
            if (!isclosed() && !norecvlock) r.lock();
            monitored.erase(std::remove(monitored.begin(), monitored.end(), this), monitored.end());
        }
    }
    // Does nothing if a derived destructor has already closed the socket, because closed is then
    // set.
    tcpsockimpl::close();
}

// Keeps the descriptor from being inherited by programs the process executes. The old flags are
// read first so that others survive; a failure is only logged and the socket stays usable.
void tcpsockimpl::closeonexec(int s)
{
    int flags = fcntl(s, F_GETFD);
    if (flags < 0) {
        debug::error("tcpsockimpl::closeonexec failed to get bits for socket %d, %s", s, strerror(errno));
        return;
    }
    if (fcntl(s, F_SETFD, flags | FD_CLOEXEC) < 0)
        debug::error("tcpsockimpl::closeonexec failed to set close-on-exec bit for socket %d, %s", s,
                     strerror(errno));
}

bool tcpsockimpl::open(const ustring &netbind)
{
    if (!isclosed()) {
        debug::error("tcpsockimpl::open socket already open");
        return false;
    }
    int s = ::socket(sockaddr_family_default(), SOCK_STREAM, 0);
    if (s < 0) {
        debug::error("tcpsockimpl::open failed to allocate socket, %s", strerror(errno));
        return false;
    }
    closeonexec(s);
    // Nagle's algorithm would hold back small writes while earlier data is unacknowledged. Failing
    // to turn it off costs only latency, so open carries on.
    if (!client_config_flags::socketnagling) {
        int one = 1;
        int ret = setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (ret != 0)
            debug::error("tcpsockimpl::open failed to turn off nagle'ing, ret=%d, %s", ret, strerror(errno));
    }
    bool ok = isclient ? initclient(s, servaddr, netbind, conntimeout) : initserver(s, netbind);
    if (ok) {
        closed = 0;
        return true;
    }
    // The descriptor is adopted so that it gets released. sockimpl::close is called directly
    // because closed is still 1 here, and tcpsockimpl::close would return without closing
    // anything.
    if (fd < 0) fd = s;
    sockimpl::close();
    closed = 1;
    return false;
}

// The exchange lets exactly one caller do the work when several threads close at once. The
// shutdown wakes a thread blocked in a receive, which closing the descriptor alone does not do.
// ENOTCONN just means the peer has already gone.
void tcpsockimpl::close()
{
    if (closed.exchange(1) != 0 || fd < 0) return;
    if (shutdownonclose && ::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
        debug::print("tcpsockimpl::shutdown error %d errno %d %s", -1, errno, strerror(errno));
    sockimpl::close();
}

void tcpsockimpl::reset()
{
    debug::print("%s++ s=%d", KP_FUNC, fd);
    if (closed.exchange(1) == 0 && fd >= 0) {
        // Lingering for zero seconds makes the close drop unsent data and send a reset instead of
        // an orderly end. For that reason no shutdown comes first, as it would begin the orderly
        // end.
        struct linger l = {1, 0};
        int ret = setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        if (ret != 0) debug::warning("tcpsockimpl::reset SO_LINGER ret=%d errobj=%s", ret, strerror(errno));
        sockimpl::close();
    }
    debug::print("%s--", KP_FUNC);
}

ustring tcpsockimpl::describe() const
{
    return ustring::sprintf("tcp servaddr=%s fd=%u bufsize=%d isclosed=%d", servaddr.text(true).c_str(),
                            (unsigned)fd, (int)bufsize, (int)isclosed());
}

void tcpsockimpl::listen(int backlog)
{
    if (::listen(fd, backlog) != 0) debug::error("tcpsockimpl::listen error = %s", strerror(errno));
}

// Returns the new socket, or null on failure or when the listener was closed by another thread.
// createacceptedsocket is virtual, so a TLS listener yields TLS sockets here, and its null is
// passed on.
sockimpl *tcpsockimpl::accept(ipaddress &addr)
{
    for (;;) {
        struct sockaddr_storage ss;
        socklen_t l = sizeof ss;
        int s = ::accept(fd, (struct sockaddr *)&ss, &l);
        if (s >= 0) {
            addr.clear();
            addr.fromsockaddr((struct sockaddr *)&ss, l);
            // Must precede createacceptedsocket: the new socket's constructor copies the peer
            // address out of this listener's field.
            memcpy(peeraddr, addr.address, 16);
            closeonexec(s);
            return createacceptedsocket(s);
        }
        int err = errno;
        if (err == EBADF) {
            if (isclosed()) {
                debug::print(
                    "tcpsockimpl::genAccept ::accept returned EBADF, someone closed us while we were "
                    "blocked in call");
            } else {
                if (RunStage::notbeyond(0))
                    debug::error(
                        "tcpsockimpl::genAccept ::accept returned EBADF, but we are not in closed state!");
                else
                    debug::print(
                        "tcpsockimpl::genAccept ::accept returned EBADF, but we are not in closed state!");
                // The descriptor is unusable although nobody marked the socket closed, so the mark
                // is set now and later calls see a closed listener.
                close();
            }
            return nullptr;
        }
        if (err == EPERM) {
            debug::error("Firewall rules forbid permission");
            return nullptr;
        }
        // The client gave up while its connection was still queued; the listener itself is fine,
        // so wait for the next one.
        if (err == ECONNABORTED) continue;
        debug::print("tcpsockimpl::genAccept ::accept returned -1 signal=%d error=%s", 0, strerror(err));
        return nullptr;
    }
}

sockimpl *tcpsockimpl::createacceptedsocket(int s)
{
    return new tcpsockimpl(s, *this);
}

// Starting from 5, three calls return false while the count falls to 2, and the fourth returns
// true. The count then stays at 1, so every later call on this socket reports an error too. Zero
// or less means the facility is off.
bool tcpsockimpl::inserterror()
{
    if (errorcountdown <= 0) return false;
    if (errorcountdown > 2) {
        errorcountdown--;
        return false;
    }
    errorcountdown = 1;
    return true;
}

// With a positive timeout it waits for room and then sends without blocking, so the call may take
// only part of the data; sendall loops for the rest. Otherwise the send itself blocks.
int tcpsockimpl::sendfunc(const void *buf, int len, int timeout)
{
    // A peer that has gone then gives EPIPE instead of a SIGPIPE, which would by default end the
    // process.
    int flags = MSG_NOSIGNAL;
    if (timeout > 0) {
        if (!waitforsocket(timeout, false)) {
            if (!isclosed()) debug::warning("tcpsockimpl::sendfunc waitwriteable timed out");
            return -1;
        }
        flags |= MSG_DONTWAIT;
    }
    // checkmonitors looks at this flag from another thread to find sends that hang. Clearing
    // sendwaitstart afterwards makes the next slow send start its own count.
    insend = 1;
    ssize_t n = ::send(fd, buf, (size_t)len, flags);
    insend = 0;
    sendwaitstart = 0;
    if (n <= 0) return (int)n;
    if (inserterror()) {
        printf("*** tcpsockimpl::sendfunc inserting error (type=2)\n");
        return -1;
    }
    return (int)n;
}

// Holding sendlock until all bytes are out keeps frames of different threads from mixing. The
// timeout applies to each sendfunc call, not to the whole. After a failure part of the data may
// already be on the wire, and the result does not tell how much.
int tcpsockimpl::sendall(const void *buf, int len, int timeout)
{
    std::unique_lock<mtex> g(sendlock, std::defer_lock);
    if (!nosendlock) g.lock();
    const unsigned char *p = (const unsigned char *)buf;
    int done = 0;
    while (done < len) {
        int n = sendfunc(p + done, len - done, timeout);
        if (n <= 0) return n;
        done += n;
    }
    return len;
}

// The four bytes in front of buf must belong to the caller's buffer, as the length is written
// there, lowest byte first, to let header and data go out in one piece. A len of 300 becomes 2C 01
// 00 00, 304 bytes are sent and 300 is returned.
int tcpsockimpl::send(unsigned char *buf, int len, int timeout)
{
    if (isclosed()) {
        debug::print("%s sending 0 bytes, socket CLOSED", KP_FUNC);
        return 0;
    }
    uint32_t w = (uint32_t)len;
    unsigned char *frame = buf - 4;
    frame[0] = (unsigned char)w;
    frame[1] = (unsigned char)(w >> 8);
    frame[2] = (unsigned char)(w >> 16);
    frame[3] = (unsigned char)(w >> 24);
    int res = sendall(frame, len + 4, timeout);
    if (res > 0) {
        if (inserterror()) {
            printf("*** tcpsockimpl::send inserting error (type=3)\n");
            res = -1;
        } else {
            res -= 4;
        }
    }
    if (res != len) debug::print("%s mismatch %d %d %s\n", KP_FUNC, len, res, strerror(errno));
    return res;
}

static ustring piecetext(const std::vector<struct iovec> &p)
{
    ustring t;
    for (const struct iovec &v : p)
        t = ustring::concat(t, ustring::sprintf("[%p,%zu]", v.iov_base, v.iov_len));
    return t;
}

// Sends the pieces as they are, with no length word added, and returns the total. The vector is
// altered when the kernel takes only part, so the caller must not reuse it. The time-out covers
// only the first wait; the sends themselves may block.
int tcpsockimpl::sendmsg(std::vector<struct iovec> &pieces, int timeout)
{
    std::unique_lock<mtex> g(sendlock, std::defer_lock);
    if (!nosendlock) g.lock();
    if (timeout > 0 && !waitforsocket(timeout, false)) {
        debug::warning("tcpsockimpl::sendmsg waitwriteable timed out");
        return -1;
    }
    size_t first = 0;
    int total = 0;
    while (first < pieces.size()) {
        size_t remaining = 0;
        for (size_t i = first; i < pieces.size(); i++)
            remaining += pieces[i].iov_len;
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = &pieces[first];
        m.msg_iovlen = pieces.size() - first;
        insendmsg = 1;
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        insendmsg = 0;
        sendwaitstart = 0;
        if (n < 0) return (int)n;
        total += (int)n;
        if ((size_t)n == remaining) return total;
        debug::print("%s shorten++ n=%d errno=%d %s", KP_FUNC, (int)n, errno, piecetext(pieces).c_str());
        size_t left = (size_t)n;
        // Skips the pieces that went out whole and trims the next. With pieces of 4, 100 and 50
        // bytes and n = 60, the first is passed, 56 are left, and the second shrinks to its last
        // 44 bytes; 94 remain for the next round.
        while (first < pieces.size() && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            first++;
        }
        if (first < pieces.size()) {
            pieces[first].iov_base = (char *)pieces[first].iov_base + left;
            pieces[first].iov_len -= left;
        }
        debug::print("%s shorten-- n=%d errno=%d %s", KP_FUNC, (int)n, errno, piecetext(pieces).c_str());
    }
    return total;
}

int tcpsockimpl::recvfunc(void *buf, int size, int timeout, ipaddress *from)
{
    if (timeout > 0 && !waitforsocket(timeout, true)) {
        // A closed socket reports its end, not a time-out.
        if (isclosed()) return 0;
        throw tcpsocktimeout();
    }
    unsigned char *p = (unsigned char *)buf;
    // Writes one byte in every 4096 and the last one, so the buffer's pages are mapped before the
    // kernel fills them. For 10000 bytes that is 0, 4096, 8192 and 9999. Whatever buf held is
    // damaged, so it must not overlap bytes still wanted.
    for (int i = 0; i < size; i += 4096)
        p[i] = 0;
    if (size > 0) p[size - 1] = 0;
    struct sockaddr_storage ss;
    socklen_t l = sizeof ss;
    inrecv = 1;
    ssize_t n = ::recvfrom(fd, buf, (size_t)size, 0, (struct sockaddr *)&ss, &l);
    inrecv = 0;
    recvwaitstart = 0;
    // A connected TCP socket normally reports no source address, leaving l at 0; from then keeps
    // the caller's value.
    if (n > 0 && from && l > 0) {
        if (l > (socklen_t)sizeof ss)
            debug::error("tcpsockimpl::recvfunc bad address addrsize=%d addrbase=%d", (int)l, (int)sizeof ss);
        else {
            from->clear();
            from->fromsockaddr((struct sockaddr *)&ss, l);
        }
    }
    if (n <= 0) return (int)n;
    if (inserterror()) {
        debug::print("*** tcpsockimpl::recvfunc inserting error (type=1)\n");
        return -1;
    }
    return (int)n;
}

// Reads until at least want bytes are pending behind offset, taking as many as fit into size. With
// size 1000, offset 100 and pending 4 it may read 896 bytes at position 104. Returns the pending
// count, 0 at the end of the stream, or negative with errno set. A time-out thrown by recvfunc
// leaves offset and pending valid, so a partial read can be continued.
int tcpsockimpl::exactloop(unsigned char *buf, uint32_t size, uint32_t want, int timeout, ipaddress *from,
                           uint32_t &offset, uint32_t &pending)
{
    while (pending < want) {
        // recvfunc can fail without a system error, for instance with an inserted one; the test
        // for errno 0 below works only if no older value is left over.
        errno = 0;
        int n = recvfunc(buf + offset + pending, (int)(size - offset - pending), timeout, from);
        if (n > 0 && inserterror()) {
            printf("*** TCPRECV inserting error (type=1)\n");
            // EINTR matches none of the end-of-stream cases below, so on an open socket the
            // inserted error reaches the caller as a real failure.
            errno = EINTR;
            n = -1;
        }
        if (n == 0 || (n < 0 && (errno == EPIPE || errno == ETIMEDOUT))) {
            if (closeonerror) close();
            return 0;
        }
        if (n < 0) {
            offset = pending = 0;
            if (errno == 0 || isclosed()) return 0;
            int err = errno;
            debug::print("tcpsockimpl::rawrecv %p recvfrom=%d errno=%s", (void *)this, n, strerror(err));
            errno = err;
            return n;
        }
        pending += (uint32_t)n;
    }
    return (int)pending;
}

// Size and want are equal, so nothing beyond len is taken from the stream. It bypasses recvbuffer:
// bytes rawrecv has already read ahead are not delivered here. A time-out loses the partial count,
// which is local.
int tcpsockimpl::recvexact(void *buf, int len, int timeout, ipaddress *from)
{
    uint32_t off = 0, pend = 0;
    return exactloop((unsigned char *)buf, (uint32_t)len, (uint32_t)len, timeout, from, off, pend);
}

uint32_t tcpsockimpl::recvbuffersize()
{
    return message::maxmessagedatasize() + 124;
}

// Hands out len bytes as a slice of the shared read-ahead buffer instead of copying them. Unread
// bytes occupy recvpending bytes from recvoffset on, and both fields change only under recvlock
// unless norecvlock is set. A len larger than the buffer is refused.
int tcpsockimpl::rawrecv(fileref &out, int len, int timeout, ipaddress *from)
{
    std::unique_lock<mtex> g(recvlock, std::defer_lock);
    if (!norecvlock) g.lock();
    uint32_t size = recvbuffersize();
    if (len < 0 || (uint32_t)len > size) {
        debug::error("tcpsockimpl::rawrecv bad message length max=%d len=%d", (int)size, len);
        return -1;
    }
    if (!recvbuffer.get()) {
        recvbuffer.create_filemem(size);
        recvoffset = recvpending = 0;
    }
    // With size 1000, recvoffset 900, 50 bytes pending and len 200, the frame would end at 1100.
    // The 50 bytes move to the front of the new buffer and 950 are free behind them.
    if (recvoffset + (uint32_t)len > size) {
        // Frames handed out earlier still hold the old buffer: move the
        // pending bytes to a fresh one.
        fileref fresh;
        fresh.create_filemem(size);
        memcpy(fresh.data(), recvbuffer.data() + recvoffset, recvpending);
        recvbuffer = fresh;
        recvoffset = 0;
    }
    int r = exactloop(recvbuffer.data(), size, (uint32_t)len, timeout, from, recvoffset, recvpending);
    // exactloop has already set offset and pending to 0, so the buffer holds nothing of use; the
    // next call makes a new one.
    if (r < 0) {
        recvbuffer = fileref();
        return r;
    }
    if (r == 0) return 0;
    if (recvoffset + (uint32_t)len > size) {
        debug::error("tcpsockimpl::rawrecv bufoff + len > buffer.size()");
        return -1;
    }
    out.create_fileslice32(recvbuffer, recvoffset, (uint32_t)len);
    // Steps past the slice just handed out. Later reads land behind it, so they do not disturb the
    // frame.
    recvoffset += (uint32_t)len;
    recvpending -= (uint32_t)len;
    return len;
}

// Reads one frame as send writes it: the length word, then that many bytes. Each rawrecv takes
// recvlock and applies the timeout separately, so the two halves belong together only while a
// single thread receives.
int tcpsockimpl::recvfrom(fileref &out, int timeout, ipaddress &from)
{
    fileref word;
    int n = rawrecv(word, 4, timeout, &from);
    if (n <= 0) return n;
    if (n != 4) {
        int err = errno;
        debug::warning("tcpsockimpl::recvfrom wrong size nbytes=%d addr=%s", n, servaddr.text(true).c_str());
        if (closeonerror) close();
        errno = err;
        return -1;
    }
    const unsigned char *w = word.data();
    int32_t len =
        (int32_t)((uint32_t)w[0] | (uint32_t)w[1] << 8 | (uint32_t)w[2] << 16 | (uint32_t)w[3] << 24);
    // A word with its top bit set turns negative and is refused before it can be used as a size.
    // The stream's frame boundaries are lost at this point, so the socket is closed when
    // closeonerror is set.
    if (len < 0 || !message::checkmsgsize((uint32_t)len)) {
        debug::warning("tcpsockimpl::recvfrom bad length len=%d maxmessagesize=%u addr=%s", len,
                       message::maxmessagedatasize() + 94, servaddr.text(true).c_str());
        if (closeonerror) close();
        return -1;
    }
    n = rawrecv(out, len, timeout, &from);
    if (n == 0 && len != 0)
        debug::print("%s wrong length len=%d nbytes=%d addr=%s", KP_FUNC, len, n,
                     servaddr.text(true).c_str());
    return n == 0 && len == 0 ? 0 : n;
}

// Switching off empties the list. Switching on later watches only sockets constructed from then
// on, not those already open.
void tcpsockimpl::setmonitor(bool enable)
{
    debug::print("%s monitor=%d enable=%d", KP_FUNC, (int)monitor, (int)enable);
    mtexscope g(monitorlock);
    if (monitor && !enable) monitored.clear();
    monitor = enable;
}

// Meant to be called repeatedly. The pass that first finds a socket inside a call notes the time,
// so elapsed counts from that pass, not from the call's start. With limit 60 and a start at 1000,
// the pass at 1060 is silent and one at 1061 reports.
void tcpsockimpl::checkmonitors(unsigned limit)
{
    mtexscope g(monitorlock);
    if (!monitor) return;
    uint32_t now = (uint32_t)time(nullptr);
    for (tcpsockimpl *t : monitored) {
        if (t->insend || t->insendmsg) {
            if (t->sendwaitstart == 0) t->sendwaitstart = now;
            if (now - t->sendwaitstart > limit) {
                int q = 0;
                // Asks how many sent bytes still sit in the kernel's queue, which shows whether
                // the peer has stopped taking data.
                int resp = ioctl(t->fd, TIOCOUTQ, &q);
                if (resp != 0)
                    debug::print("%s send ioctl error resp%d socket=[%s]", KP_FUNC, resp,
                                 t->describe().c_str());
                else
                    debug::print("%s send waiting sendmsg=%d elapsed=%u pendingdata=%d "
                                 "tp=%p socket=[%s]",
                                 KP_FUNC, (int)t->insendmsg, now - t->sendwaitstart, q, (void *)t,
                                 t->describe().c_str());
            }
        }
        if (t->inrecv) {
            if (t->recvwaitstart == 0) t->recvwaitstart = now;
            if (now - t->recvwaitstart > limit) {
                int q = 0;
                int resp = ioctl(t->fd, FIONREAD, &q);
                if (resp != 0)
                    debug::print("%s recv ioctl error resp=%d socket=[%s]", KP_FUNC, resp,
                                 t->describe().c_str());
                else if (q == 0)
                    t->recvwaitstart = now;
                else
                    debug::print("%s recv waiting elapsed=%u pendingdata=%d tp=%p "
                                 "socket=[%s]",
                                 KP_FUNC, now - t->recvwaitstart, q, (void *)t, t->describe().c_str());
            }
        }
    }
    if (monitored.size() > maxsockets) {
        maxsockets = (unsigned)monitored.size();
        debug::print("%s maxsockets=%u", KP_FUNC, maxsockets);
    }
}

// ---- udpsockimpl ----

void *udpsockimpl::operator new(size_t size)
{
    return memman::getspace(size, "udpsockimpl");
}

void udpsockimpl::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "udpsockimpl");
}

udpsockimpl::udpsockimpl(int p, uint64_t size, int b) : sockimpl(p, size), broadcast(b) {}

// The socket is bound through initserver even if it will only send. On failure the descriptor is
// adopted first, so that close can release it.
bool udpsockimpl::open(const ustring &netbind)
{
    debug::print("%s UDP socket requested", KP_FUNC);
    int s = ::socket(sockaddr_family_default(), SOCK_DGRAM, 0);
    if (s < 0) return false;
    if (broadcast) {
        debug::print("%s broadcast option requested s=%d", KP_FUNC, s);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    int flags = fcntl(s, F_GETFD);
    if (flags < 0)
        debug::warning("udpsockimpl::open failed to get old flags s=%d %s", s, strerror(errno));
    else if (fcntl(s, F_SETFD, flags | FD_CLOEXEC) < 0)
        debug::warning("udpsockimpl::open failed to set close-on-exec s=%d %s", s, strerror(errno));
    if (initserver(s, netbind)) return true;
    if (fd < 0) fd = s;
    close();
    return false;
}

ustring udpsockimpl::describe() const
{
    return ustring::sprintf("udp port=%d fd=%u bufsize=%d isclosed=%d", port, (unsigned)fd, (int)bufsize,
                            (int)isclosed());
}

// Returns the bytes sent or -1. A zero port and a short send are logged but do not stop the call.
int udpsockimpl::sendto(const void *buf, int len, const ipaddress &to)
{
    if (to.port == 0) debug::error("port is zero in sendto %s", to.text(true).c_str());
    waitforsocket(0, false);
    struct sockaddr_storage own;
    socklen_t ol = sizeof own;
    // The destination must be in the socket's own address family: an IPv6 socket accepts an IPv4
    // peer only in mapped form. If the family cannot be read, IPv6 is assumed.
    int family = getsockname(fd, (struct sockaddr *)&own, &ol) == 0 ? own.ss_family : AF_INET6;
    struct sockaddr_storage ss;
    socklen_t l = sockaddrfor(to, ss, family);
    ssize_t n = ::sendto(fd, buf, (size_t)len, MSG_NOSIGNAL, (struct sockaddr *)&ss, l);
    if (n < 0) {
        debug::error("udpsockimpl::sendto, ::sendto returned -1, size=%d %s, errno = %d, %s", len,
                     to.text(true).c_str(), errno, strerror(errno));
        return -1;
    }
    if (n != len)
        debug::error("udpsockimpl::sendto, ::sendto mismatch %s (req: %d  sent: %d)", to.text(true).c_str(),
                     len, (int)n);
    return (int)n;
}

// Unlike the TCP version, a time-out returns 0 instead of throwing, and so does an empty datagram;
// out and from are then unchanged. One call delivers one datagram.
int udpsockimpl::recvfrom(fileref &out, int timeout, ipaddress &from)
{
    if (!waitforsocket(timeout, true)) return 0;
    fileref buf;
    buf.create_filemem(65506);
    struct sockaddr_storage ss;
    socklen_t l = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf.data(), 65506, 0, (struct sockaddr *)&ss, &l);
    if (n == 0) return 0;
    if (n < 0) {
        int err = errno;
        if (isclosed()) {
            debug::print("%s, someone closed us during a recv (errno=%d, errstr=%s)!", KP_FUNC, err,
                         strerror(err));
            return 0;
        }
        // Typically a sign that an earlier datagram met a port nobody listens on, which is
        // ordinary with UDP, so it is traced and not logged as an error.
        if (err == ECONNREFUSED)
            debug::print("%s, size=%d %s, returned %d, errno=%d %s", KP_FUNC, 65506, from.text(true).c_str(),
                         (int)n, err, strerror(err));
        else
            debug::error("udpsockimpl::recvfrom, size=%d %s, returned %d, errno=%d %s", 65506,
                         from.text(true).c_str(), (int)n, err, strerror(err));
        errno = err;
        return (int)n;
    }
    from.clear();
    from.fromsockaddr((struct sockaddr *)&ss, l);
    // Copies just the n received bytes, so a small datagram does not keep the whole 65506-byte
    // buffer alive for as long as the caller holds it.
    out.create_filemem_copy(buf.data(), (uint32_t)n);
    return (int)n;
}
