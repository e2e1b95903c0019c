// sslsockimpl: the TLS implementation: a tcpsockimpl whose bytes pass through
// one OpenSSL connection made from the process-wide context. A client runs
// its handshake inside open; a listener opens as plain TCP and each accepted
// connection runs its server handshake in doprotocolhandshake. Underneath,
// the descriptor is non-blocking and every read and write waits for
// readiness in one-second polls, counted against the caller's time-out.
//
// Thread safety: one sender and one receiver may use a socket at once; the
// connection lock serialises every library call on the connection, and
// readiness waits happen outside it.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/io/sslcertificate.h"
#include "quillet/io/tcpsockimpl.h"

#include <openssl/ssl.h>
#include <time.h>

class sslsockimpl : public tcpsockimpl
{
  public:
    sslsockimpl(int port, uint64_t bufsize);
    sslsockimpl(const ipaddress &peer, uint64_t bufsize);
    sslsockimpl(int fd, const tcpsockimpl &listener);
    ~sslsockimpl() override;

    bool isssl() const override { return true; }
    bool open(const ustring &netbind) override;
    void close() override;
    bool doprotocolhandshake() override;
    // "SSLVerify" or "SSL", then " Cipher=<name>" once negotiated.
    ustring protocolname() const override;
    void settlsoptions(bool loadchain, bool loadcert, bool verify) override;
    void setencryption(const ustring &type, const ustring &strength) override;
    void setpeername(const ustring &name) override;
    sockimpl *createacceptedsocket(int fd) override;
    int sendfunc(const void *buf, int len, int timeout) override;
    int recvfunc(void *buf, int size, int timeout, ipaddress *from) override;

    // The host name the client dialled: the peer's certificate CN must match
    // it (an address alone is checked against the certificate's IP entries).
    void setdialledname(const ustring &name) { dialled = name; }
    bool setnb(bool on);
    static void showerr(int ret, int code, const char *caller);
    static void dumpErrors();
    static void printerrorstack();
    void dumpSession();
    void save_server_cert(SSL *ssl);
    void check_for_renegotiate();
    void applysettings(SSL *ssl);
    void restartclock();
    const ustring &getcipher() const { return cipher; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    void construct();
    // One readiness poll of a second: 1 ready, 0 idle (counted against
    // allowance; throws tcpsock::timeout when it runs out), -1 closed or hung
    // up, -2 failed (closed when closeonerror is set).
    int waitturn(bool read, int &allowance);
    // After a failed library read or write: 0 to try again (want read or
    // write), -1 a real failure (traced, errno kept).
    int finishcall(int n, const char *caller);

    mtex connlock{true};        // held around every library call on the connection
    SSL *ssl;                   // the library connection, owned
    uint8_t pending;            // the library holds decrypted bytes
    int32_t renegotiations;     // renegotiations requested so far
    ustring cipher;             // negotiated cipher name
    int64_t interval;           // renegotiation interval in force, 0 never
    int64_t configinterval;     // 3600; copied in when the clock restarts
    int64_t lastnegotiation;    // time of the last (re)negotiation
    sslcertificate certificate; // own certificate files
    uint8_t loadchain;          // load "chain.pem" for this connection
    uint8_t loadcert;           // load "cert.pem" and "key.pem"
    uint8_t haspeername;        // setpeername was called
    uint8_t verify;             // verify the peer when certificates are loaded
    ustring enctype;            // "tls-sa" verifies this connection's peer
    ustring encstrength;        // this connection's strength name
    ustring peername;           // the peer's sub-folder of the pem directory
    ustring dialled;            // host name the client dialled, or empty
};
