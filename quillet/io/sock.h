// sock, udpsock, tcpsock, sslsock and the counted handle tcpsockp: the socket
// front classes the engine's protocol code uses. A front object owns one
// implementation (tcpsockimpl, udpsockimpl or sslsockimpl) made on first open
// or handed over by accept. tcpsock also carries the version exchange every
// versioned connection starts with (the client's chkver, the server's
// acceptversion) and the server's accept loop with its filter (bouncer).
//
// Thread safety: sockets are shared through counted references; the
// implementation pointer is released with compare-and-swap so it is
// destroyed once; send and receive locks live in the implementation.
#pragma once

#include "quillet/base/atomic.h"
#include "quillet/base/countptr.h"
#include "quillet/base/ipaddr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/io/sockimpl.h"
#include "quillet/io/tcpsockimpl.h"
#include "quillet/options/tsocktype.h"
#include "quillet/protocol/message.h"

#include <atomic>
#include <stdint.h>
#include <vector>

class sock : public countptr
{
  public:
    sock(int32_t type, uint64_t bufsize);
    ~sock() override;

    // Socket library set-up: message table, socket type and verification
    // from enc, the TLS context when the type is TLS, SIGALRM and SIGPIPE
    // handlers. 0 on success.
    static int libinit(const ustring &enc, const ustring &strength, const ustring &pemdir, bool flag);
    static void libexit();
    // The socket type and verification libinit chose from enc.
    static int32_t libsocktype();
    static bool libverify();
    // Switch of the per-socket statistics (off by default).
    static bool statistics;

    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool isclosed();
    // ---- message framing ----
    // Receives one message; a failed receive gives a message with E and R
    // set, error 89 and the cause in kind.
    virtual message recv(int timeout);
    // Sends one message as a frame; true when the whole frame went out.
    virtual bool send(message &m, int timeout);
    // Sends a file's content as one length-prefixed frame.
    bool send_raw(const fileref &content, int timeout);
    // Compressing outgoing data: not available in this build (see .cpp).
    void checkcompression(message &m, fileref &data, uint32_t &datasize);
    void tracemessage(const char *name, const message &m);
    // One raw framed body (no message decoding); empty on failure.
    virtual fileref recvraw(int timeout);
    // The first socket of list (or this one) with data to read; null when none.
    virtual sock *selectreadable(const std::vector<sock *> &list, int timeout);
    virtual ustring describe();
    virtual sockimpl *getimpl() = 0;

    ustring statustext();
    ipaddress localaddress();
    ipaddress serveraddress();
    bool waitreadable(int timeout);
    bool waitwriteable(int timeout);
    void setmunge(bool on);
    bool getmunge();
    void setcrc(bool on);
    bool getcrc();
    bool isssl();
    void setnorecvlock(bool on);
    void setnosendlock(bool on);
    void keepopenonerror();

    atomicdouble *stats;        // the four counters below, or null
    atomicdouble msgsent;       // messages sent
    atomicdouble msgrecv;       // messages received
    atomicdouble bytessent;     // bytes sent
    atomicdouble bytesrecv;     // bytes received
    ipaddress address;          // peer (client, accepted) or bound address (server)
    uint64_t bufsize;           // socket buffer size, 0 implementation default
    uint64_t srvbufsize;        // buffer size a client asks the server to use
    int32_t priv;               // privilege level sent or received (0 to 5)
    uint8_t closeonerror;       // 0: a failed receive keeps the descriptor
    int32_t socktype;           // tsocktype value
    uint8_t isstream;           // every type but UDP
    uint8_t mungedetected;      // the first message decided the peer's scrambling
    uint8_t compress;           // the peer accepts compressed message data
    uint32_t compressthreshold; // data above this size is compressed; 0 maximum
};

class udpsock : public sock
{
  public:
    udpsock(int port, uint64_t bufsize, int broadcast);
    ~udpsock() override;
    bool open() override { return open(ustring()); }
    bool open(const ustring &netbind);
    void close() override;
    sockimpl *getimpl() override { return impl; }
    int getport();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int32_t broadcast; // SO_BROADCAST
    udpsockimpl *impl; // null until opened
};

// The accept filter of a server.
class bouncer
{
  public:
    virtual ~bouncer() {}
    virtual bool allowaddress(const ipaddress &address) = 0;
    virtual bool allowprivilege(int priv) = 0;
    virtual void timedout(const ipaddress &address) = 0;
};

class tcpsockp;

class tcpsock : public sock
{
  public:
    typedef tcpsocktimeout timeout;

    // Server object on port.
    tcpsock(int32_t type, int port, bool versioned, uint64_t bufsize);
    // Client object of address.
    tcpsock(int32_t type, const ipaddress &address, bool versioned, uint64_t bufsize, uint64_t srvbufsize);
    // Wraps an implementation made by accept.
    tcpsock(tcpsockimpl *impl, bool versioned);
    ~tcpsock() override;

    static tcpsock *create(int32_t type, int port, uint64_t bufsize);
    static tcpsock *createraw(int32_t type, int port, uint64_t bufsize);
    static tcpsockp createp(int32_t type, int port, uint64_t bufsize);
    static tcpsock *createclient(int32_t type, const ipaddress &address, uint64_t bufsize,
                                 uint64_t srvbufsize);
    static tcpsock *createdarirarid(int32_t type, const ipaddress &address, uint64_t bufsize);
    static tcpsockp createtlsclient(int32_t type, const ipaddress &address, uint64_t bufsize,
                                    uint64_t srvbufsize, const ustring &enctype, const ustring &encstrength,
                                    double conntimeout);
    static tcpsock *createclientinrange(int32_t type, const ustring &host, int baseport, int count);
    // The first free port of host from first to first+count-1, or -1.
    static int getserverportfromrange(const ustring &host, int64_t first, int64_t count);

    bool open() override { return open(ustring()); }
    virtual bool open(const ustring &netbind);
    bool openany(const ustring &netbind);
    void close() override;
    void reset();
    void listen(int backlog);
    sockimpl *getimpl() override { return impl.load(); }
    // The next accepted (and, unless raw, handshaken and version-checked)
    // connection; null when the listener fails.
    tcpsock *accept(ipaddress &addr, bouncer *filter, bool raw);
    tcpsockp acceptp(ipaddress &addr, bouncer *filter, bool raw);

    int sendbytes(const void *buf, int len, int timeout);
    int recvbytes(void *buf, int len, int timeout);
    int recvfileref(fileref &out, int len, int timeout);
    fileref recvraw(int timeout) override;

    // ---- version exchange ----
    bool sendversion(uint32_t word);
    int64_t recvversion();
    bool chkver(int version);
    bool acceptversion(bouncer *filter);
    // The client's version word for priv and srvbufsize.
    static uint32_t clientword(int priv, uint64_t srvbufsize);
    // Pause after a refusal, in ms (30000).
    static int bouncepausems;

    void setconnecttimeout(double seconds) { conntimeout = seconds; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint8_t loadchain, loadcert, verifypeer; // TLS options for settlsoptions
    uint8_t haspeername;                     // give peername to the TLS layer
    ustring enctype, encstrength, peername;  // TLS settings
    ustring dialled;                         // host name a client dialled
    uint8_t isclient;                        // made with a peer address
    double conntimeout;                      // connect time-out, 0 none
    std::atomic<tcpsockimpl *> impl;         // owned, null until opened
    uint8_t versioned;                       // runs the version exchange
    uint8_t accepted;                        // made by a successful accept

  protected:
    bool checkargs(const char *who, const void *buf, bool needbuf, int len, int timeout);
    void createimpl(bool wildcard);
};

class sslsock : public tcpsock
{
  public:
    sslsock(int port, uint64_t bufsize, bool versioned);
    sslsock(const ipaddress &address, uint64_t bufsize, bool versioned);
    explicit sslsock(tcpsockimpl *impl);
    bool open(const ustring &netbind) override;
    bool open() override { return open(ustring()); }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

class tcpsockp : public refcounter<tcpsock>
{
  public:
    tcpsockp() {}
    tcpsockp(tcpsock *s) : refcounter<tcpsock>(s) {}
};
