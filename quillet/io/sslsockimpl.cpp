// The TLS socket: the tcpsockimpl's lowest layer (one send, one receive,
// connection set-up and close) replaced by calls on an OpenSSL connection.
#include "quillet/io/sslsockimpl.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/io/sslcontext.h"

#include <errno.h>
#include <mutex>
#include <openssl/err.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
// Bit 0x400 of debug slot 19 turns on the extra TLS diagnostics: with it open prints the whole
// error stack and saves the peer's certificate to disk.
bool tlstrace()
{
    return (debugslot(19) & 0x400) != 0;
}
} // namespace

void *sslsockimpl::operator new(size_t size)
{
    return memman::getspace(size, "sslsockimpl");
}

// The destructor is virtual, so deleting through a sockimpl pointer still arrives here with the
// size of the sslsockimpl, the size operator new asked memman for.
void sslsockimpl::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "sslsockimpl");
}

// ssl stays null until open or createacceptedsocket makes the connection, which is why close,
// dumpSession and check_for_renegotiate test it. configinterval must be set before restartclock,
// which copies it into interval.
void sslsockimpl::construct()
{
    ssl = nullptr;
    pending = 0;
    renegotiations = 0;
    configinterval = 3600;
    interval = 0;
    lastnegotiation = 0;
    loadchain = loadcert = haspeername = verify = 0;
    restartclock();
}

sslsockimpl::sslsockimpl(int p, uint64_t size) : tcpsockimpl(p, size)
{
    construct();
}

sslsockimpl::sslsockimpl(const ipaddress &peer, uint64_t size) : tcpsockimpl(peer, size)
{
    construct();
}

sslsockimpl::sslsockimpl(int newfd, const tcpsockimpl &listener) : tcpsockimpl(newfd, listener)
{
    construct();
}

// close comes first because the TLS goodbye needs both the connection and the open descriptor.
// close leaves ssl allocated, so it is freed here; the base destructor's own close then finds
// closed set and returns at once.
sslsockimpl::~sslsockimpl()
{
    sslsockimpl::close();
    mtexscope g(connlock);
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
}

void sslsockimpl::restartclock()
{
    pending = 0;
    lastnegotiation = (int64_t)time(nullptr);
    interval = configinterval;
}

bool sslsockimpl::setnb(bool on)
{
    int v = on ? 1 : 0;
    if (ioctl(fd, FIONBIO, &v) != 0) {
        debug::error("sslsockimpl::setnb  Fatal error. Can not set to nonblocking I/O");
        return false;
    }
    return true;
}

// Traces every error queued in the library, one line each, emptying the queue.
static void drainerrors(const char *fmt)
{
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        debug::print(fmt, buf);
    }
}

// The table is indexed by OpenSSL's SSL_ERROR codes, so its order must follow them: 6 gives "Zero
// return", 8 falls outside and gives "Unknown Error". The library's queue is drained only for
// SSL_ERROR_SSL; with other codes it is left as it was.
void sslsockimpl::showerr(int ret, int code, const char *caller)
{
    static const char *const names[] = {
        "No Error",         "SSL Protocol Error", "Want Read (try again)",           "Want Write (try again)",
        "Want x509 lookup", "I/O Syscall error",  "Zero return (connection closed)", "Want Connect"};
    const char *name = code >= 0 && code <= 7 ? names[code] : "Unknown Error";
    debug::print("%s(ret=%d, sslerr=%d) - %s (%s)", KP_FUNC, ret, code, name, caller);
    if (code == SSL_ERROR_SSL) drainerrors("    SSL_ERROR_SSL: %s");
}

// Peeking does not remove an entry, so an empty queue prints no heading. The queue belongs to the
// calling thread: call this on the thread whose library call failed.
void sslsockimpl::dumpErrors()
{
    if (ERR_peek_error() == 0) return;
    debug::print("%s:", KP_FUNC);
    drainerrors("   %s");
}

// Bit 0x20 of debug slot 6 silences the stack, and then the errors stay queued. A caller that
// needs an empty queue has to clear it itself, as open does.
void sslsockimpl::printerrorstack()
{
    if (debugslot(6) & 0x20) return;
    if (tlstrace()) debug::print("Printing ssl error stack");
    dumpErrors();
}

// SSL_get_session only lends the session, so there is nothing to free. A socket without a
// connection or session prints the failure line.
void sslsockimpl::dumpSession()
{
    SSL_SESSION *s = ssl ? SSL_get_session(ssl) : nullptr;
    if (!s || SSL_SESSION_print_fp(stderr, s) != 1) debug::print("%s  failure", KP_FUNC);
}

// SSL_get1_peer_certificate hands over a reference of its own, which X509_free gives back. The
// file name is fixed, so all connections share one "servercert.pem" in the pem directory.
void sslsockimpl::save_server_cert(SSL *c)
{
    X509 *peer = SSL_get1_peer_certificate(c);
    if (!peer) {
        debug::print("%s server cert is null", KP_FUNC);
    } else {
        ustring path = ustring::pathjoin(sslcontext::pemdir(), ustring("servercert.pem"));
        sslcertificate::write_certificate(peer, path, "w");
        X509_free(peer);
        debug::print("%s saving cert='%s'", KP_FUNC, path.c_str());
    }
    debug::print("%s cipher='%s'", KP_FUNC, SSL_get_cipher_name(c));
}

// With lastnegotiation 1000 and interval 3600 the first call at 4600 or later makes a request.
// SSL_renegotiate only schedules the handshake; it runs inside later reads and writes. Accepted
// sockets drop out at the first test, as their handshake sets interval to 0.
void sslsockimpl::check_for_renegotiate()
{
    if (interval == 0) return;
    mtexscope g(connlock);
    if (isclosed() || !ssl) return;
    int64_t now = (int64_t)time(nullptr);
    if (now >= lastnegotiation + interval) {
        renegotiations++;
        lastnegotiation = now;
        SSL_renegotiate(ssl);
        debug::print("%s requesting renegotiation", KP_FUNC);
    }
}

// An empty type or strength leaves what the connection took over from the context. A non-empty
// type other than "tls-sa", compared without regard to case, passes verify as false.
void sslsockimpl::applysettings(SSL *c)
{
    if (!enctype.empty()) sslcontext::setverifymode(nullptr, c, enctype.equalnocase(ustring("tls-sa")));
    if (!encstrength.empty()) sslcontext::setcipherlist(nullptr, c, encstrength);
}

ustring sslsockimpl::protocolname() const
{
    ustring p(sslcontext::verifypeer() ? "SSLVerify" : "SSL");
    if (!cipher.empty()) p = ustring::concat(ustring::concat(p, " Cipher="), cipher);
    return p;
}

// The flags are only stored here. open reads them for a client and createacceptedsocket reads the
// listener's for each new connection, so set them before either runs.
void sslsockimpl::settlsoptions(bool chain, bool cert, bool v)
{
    loadchain = chain;
    loadcert = cert;
    verify = v;
}

void sslsockimpl::setencryption(const ustring &type, const ustring &strength)
{
    enctype = type;
    encstrength = strength;
}

// A name alone makes open load certificates, even with both load flags off.
void sslsockimpl::setpeername(const ustring &name)
{
    haspeername = 1;
    peername = name;
}

bool sslsockimpl::open(const ustring &netbind)
{
    int s = ::socket(sockaddr_family_default(), SOCK_STREAM, 0);
    if (s < 0) {
        closed = 1;
        return false;
    }
    closeonexec(s);
    // Cleared before the connection is tried, because close does nothing on a socket marked closed
    // and the failure path below relies on it to release the descriptor.
    closed = 0;
    if (!isclient) return initserver(s, netbind);
    int setrslt = 0, conrslt = 0;
    if (!initclient(s, servaddr, netbind, conntimeout)) {
        // close works on fd, so a descriptor that initclient did not take over is adopted here;
        // otherwise it would leak.
        if (fd < 0) fd = s;
    } else {
        debug::print("%s  initclient success", KP_FUNC);
        SSL_CTX *ctx = sslcontext::gctx();
        ssl = ctx ? SSL_new(ctx) : nullptr;
        if (!ssl) {
            if (tlstrace()) printerrorstack();
            debug::error("sslsockimpl::open  SSL_new failure");
        } else {
            mtexscope g(connlock);
            if (loadchain || loadcert || haspeername)
                certificate.load_certificates(ssl, loadchain, loadcert, verify, peername);
            applysettings(ssl);
            // servaddr is a member and lives as long as the connection, so this pointer may stay
            // attached, unlike the stack record in doprotocolhandshake.
            SSL_set_ex_data(ssl, sslcontext::exdataindex(), &servaddr);
            sslcertificate::setdialledname(ssl, dialled.empty() ? nullptr : &dialled);
            setrslt = SSL_set_fd(ssl, fd);
            if (setrslt == 1) conrslt = SSL_connect(ssl);
            // The descriptor turns non-blocking only after the handshake. SSL_connect is called
            // once with no retry, so a "want read" from a non-blocking descriptor would count as a
            // failed connection.
            if (setrslt == 1 && conrslt == 1 && setnb(true)) {
                cipher = ustring(SSL_get_cipher_name(ssl));
                debug::print("%s  initclient success, cipher: %s", KP_FUNC, cipher.c_str());
                if (tlstrace()) save_server_cert(ssl);
                return true;
            }
            debug::print("%s  connect failure  (setrslt %d)  (conrslt %d)", KP_FUNC, setrslt, conrslt);
            if (tlstrace())
                printerrorstack();
            else
                debug::print("%s  SSL_get_err: %d ", KP_FUNC, SSL_get_error(ssl, conrslt));
            // SSL_get_error consults this thread's queue, so errors left here could be blamed on
            // the next connection the thread serves.
            ERR_clear_error();
            if (tlstrace()) save_server_cert(ssl);
        }
    }
    debug::print("%s  failure", KP_FUNC);
    close();
    return false;
}

// The new connection gets its library object but no handshake yet, so accepting does not wait for
// a slow client; doprotocolhandshake does that part later. On failure, deleting the half-built
// socket also closes the accepted descriptor, and the caller gets null.
sockimpl *sslsockimpl::createacceptedsocket(int newfd)
{
    debug::print("%s", KP_FUNC);
    sslsockimpl *a = new sslsockimpl(newfd, *this);
    if (!a->setnb(true)) {
        delete a;
        return nullptr;
    }
    SSL_CTX *ctx = sslcontext::gctx();
    a->ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!a->ssl) {
        debug::print("%s SSL_new failed", KP_FUNC);
        delete a;
        return nullptr;
    }
    int r = SSL_set_fd(a->ssl, newfd);
    if (r != 1) {
        debug::print("%s SSL_set_fd failed: SSL_get_err: %d", KP_FUNC, SSL_get_error(a->ssl, r));
        delete a;
        return nullptr;
    }
    if (loadchain || loadcert)
        a->certificate.load_certificates(a->ssl, loadchain, loadcert, verify, ustring());
    return a;
}

// Alternates a one-second wait, made without the lock, with one SSL_accept step under it. The
// allowance is not refilled by progress: the thirtieth idle second in total throws, however many
// steps succeeded between. Other failures return false.
bool sslsockimpl::doprotocolhandshake()
{
    ipaddress peer;
    memcpy(peer.address, peeraddr, 16);
    SSL_set_ex_data(ssl, sslcontext::exdataindex(), &peer);
    SSL_set_accept_state(ssl);
    int allowance = 30;
    bool done = false;
    for (;;) {
        // Reset each round so that the errno printed below stems from this round's calls.
        errno = 0;
        int t = testsocket(1, true);
        if (t == 0) {
            if (--allowance <= 0) {
                debug::print("%s timed out on SSL_accept", KP_FUNC);
                SSL_set_ex_data(ssl, sslcontext::exdataindex(), nullptr);
                throw tcpsocktimeout();
            }
            continue;
        }
        if (t != 1) break;
        mtexscope g(connlock);
        int r = SSL_accept(ssl);
        int code = SSL_get_error(ssl, r);
        if (code == SSL_ERROR_NONE) {
            cipher = ustring(SSL_get_cipher_name(ssl));
            // A zero interval switches renegotiation off for accepted connections; restartclock
            // copies it into force.
            configinterval = 0;
            restartclock();
            done = true;
            break;
        }
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) continue;
        int err = errno;
        debug::print("%s SSL_accept ERROR! sslret=%d sslerr=%d errno=%d(%s)", KP_FUNC, r, code, err,
                     strerror(err));
        showerr(r, code, "doprotocolhandshake");
        ERR_clear_error();
        break;
    }
    // The peer record lives on this stack only: the verify callback has run.
    SSL_set_ex_data(ssl, sslcontext::exdataindex(), nullptr);
    return done;
}

// An allowance of -1 is never counted down, so the caller waits without limit. With 3, the third
// idle second throws.
int sslsockimpl::waitturn(bool read, int &allowance)
{
    int t = testsocket(1, read);
    if (t == 0) {
        // One more idle second; the caller's allowance (when it has one) runs out.
        if (allowance > 0 && --allowance == 0) throw tcpsocktimeout();
        return 0;
    }
    if (t == 1 || t == -1) return t;
    int err = errno;
    debug::print(read ? "sslsockimpl::recvfunc ERROR in testsocket() ret=%d errno=%d"
                      : "sslsockimpl::sendfunc ERROR in testsocket() ret=%d errno=%d",
                 t, err);
    if (closeonerror) close();
    errno = err;
    return -2;
}

// Call it under connlock straight after the failed library call, on the same thread, since
// SSL_get_error depends on that call's state. errno is put back because tracing may change it.
int sslsockimpl::finishcall(int n, const char *caller)
{
    int err = errno;
    int code = SSL_get_error(ssl, n);
    if (code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return 0;
    debug::print(caller[0] == 'r' ? "sslsockimpl::recvfunc SSL_read ERROR! ret=%d sslerr=%d errno=%d"
                                  : "sslsockimpl::sendfunc SSL_write ERROR! ret=%d sslerr=%d errno=%d",
                 n, code, err);
    showerr(n, code, caller);
    errno = err;
    return -1;
}

// A timeout below 1 means no limit. Returns the bytes read, 0 when the socket is closed or hung
// up, and a negative value on failure. A "want" result goes round again with the allowance already
// used up still counted.
int sslsockimpl::recvfunc(void *buf, int size, int timeout, ipaddress *)
{
    int allowance = timeout >= 1 ? timeout : -1;
    for (;;) {
        if (isclosed()) return 0;
        // Bytes the library has already decrypted no longer make the descriptor readable, so
        // polling for them could idle until the time-out while data is at hand.
        if (!pending) {
            int t = waitturn(true, allowance);
            if (t == 0) continue;
            if (t < 0) return t == -1 ? 0 : -1;
        }
        std::unique_lock<mtex> g(connlock);
        int n = SSL_read(ssl, buf, size);
        if (n > 0) {
            pending = SSL_pending(ssl) > 0;
            return n;
        }
        if (n == 0) return 0;
        pending = 0;
        if (finishcall(n, "recvfunc") == 0) continue;
        // close takes connlock itself and may wait several seconds for the peer, so this hold on
        // the lock ends first.
        g.unlock();
        int err = errno;
        if (closeonerror) close();
        errno = err;
        return n;
    }
}

int sslsockimpl::sendfunc(const void *buf, int len, int timeout)
{
    int allowance = timeout >= 1 ? timeout : -1;
    for (;;) {
        if (isclosed()) return 0;
        int t = waitturn(false, allowance);
        if (t == 0) continue;
        if (t < 0) return t == -1 ? 0 : -1;
        std::unique_lock<mtex> g(connlock);
        int n = SSL_write(ssl, buf, len);
        if (n >= 0) return n;
        if (finishcall(n, "sendfunc") == 0) continue;
        g.unlock();
        int err = errno;
        if (closeonerror) close();
        errno = err;
        return n;
    }
}

// The TLS goodbye is sent only while the socket is still open, so a repeated close skips it. Bit
// 0x80 of debug slot 13 leaves it out altogether. ssl is kept, since another thread may be about
// to use it.
void sslsockimpl::close()
{
    mtexscope g(connlock);
    if (ssl && !isclosed() && !(debugslot(13) & 0x80)) {
        int r = 0, attempt = 0;
        for (; attempt < 10; attempt++) {
            // 1 means both sides have said goodbye, 0 that ours is sent and the peer's is
            // outstanding, negative a failure. Up to ten tries, each 0 followed by a one-second
            // poll, bound the wait to about ten seconds.
            r = SSL_shutdown(ssl);
            if (r == 1 || r < 0) break;
            debug::print("%s  waiting for peer shutdown (retry=%d)", KP_FUNC, attempt);
            testsocket(1, true);
        }
        if (r != 1)
            debug::print("%s  SSL shutdown error rslt=%d, retry=%d, SSL_get_err=%d", KP_FUNC, r, attempt,
                         SSL_get_error(ssl, r));
        ERR_clear_error();
    }
    tcpsockimpl::close();
}
