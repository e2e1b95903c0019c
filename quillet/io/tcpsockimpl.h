// tcpsockimpl and udpsockimpl: the plain stream and datagram implementations
// under the socket front classes. A TCP connection has separate send and
// receive locks, a read-ahead receive buffer that serves exact-length reads
// (frames come out as slices of it, without a copy), the 4-byte little-endian
// length framing, half-close and abortive close, accept, a monitor of sockets
// stuck in a send or receive, and a test facility that makes socket
// operations fail after a number of calls (debug slots 7 and 8).
//
// Thread safety: one sender and one receiver thread per connection (their
// locks serialise more); close and reset act once (atomic exchange).
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/platerror.h"
#include "quillet/io/sockimpl.h"

#include <atomic>

// A uexception carrying a name; text: the name, " exception\n", the backtrace.
class named_exception : public uexception
{
  public:
    explicit named_exception(const ustring &n) : uexception(0, n.tostdstring()), name(n) {}
    ~named_exception() override;
    virtual ustring text() const;
    ustring name;
};

// A receive that timed out ("tcp timeout"); the front class names it tcpsock::timeout.
class tcpsocktimeout : public named_exception
{
  public:
    tcpsocktimeout() : named_exception(ustring("tcp timeout")) {}
    ~tcpsocktimeout() override;
};

class tcpsockimpl : public sockimpl
{
  public:
    // Server on this host's address with port.
    tcpsockimpl(int port, uint64_t bufsize);
    // Server on address (the wildcard for openany) with port.
    tcpsockimpl(const ipaddress &address, int port, uint64_t bufsize);
    // Client of peer.
    tcpsockimpl(const ipaddress &peer, uint64_t bufsize);
    // An accepted descriptor of listener.
    tcpsockimpl(int fd, const tcpsockimpl &listener);
    ~tcpsockimpl() override;

    bool open(const ustring &netbind) override;
    void close() override;
    bool isclosed() const override { return closed.load() != 0; }
    ustring describe() const override;
    int send(unsigned char *buf, int len, int timeout) override;
    int sendmsg(std::vector<struct iovec> &pieces, int timeout) override;
    int recvfrom(fileref &out, int timeout, ipaddress &from) override;
    void listen(int backlog) override;
    sockimpl *accept(ipaddress &addr) override;
    ustring protocolname() const override { return ustring("TCP"); }
    sockimpl *createacceptedsocket(int fd) override;

    // Abortive close: the peer sees a connection reset.
    virtual void reset();
    // One system send (waiting for writability first when timeout > 0).
    virtual int sendfunc(const void *buf, int len, int timeout);
    // One system receive; throws tcpsock::timeout when the wait for data times out.
    virtual int recvfunc(void *buf, int size, int timeout, ipaddress *from);

    int sendall(const void *buf, int len, int timeout);
    // Exactly len bytes into buf (no read-ahead); len, 0 or negative.
    int recvexact(void *buf, int len, int timeout, ipaddress *from);
    // Exactly len bytes as a slice of the receive buffer; len, 0 or -1.
    int rawrecv(fileref &out, int len, int timeout, ipaddress *from);
    void setconnecttimeout(double seconds) { conntimeout = seconds; }

    static void closeonexec(int fd);
    static void setmonitor(bool enable);
    static void checkmonitors(unsigned limit);
    // Size of the receive buffer: the maximum message data size + 124.
    static uint32_t recvbuffersize();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    std::atomic<int32_t> closed;     // 1 at construction and after close
    uint8_t isclient;                // made for a peer address: connects on open
    uint8_t shutdownonclose;         // close shuts both directions down first
    ipaddress servaddr;              // peer of a client; own address of a server
    uint8_t peeraddr[16];            // the peer last accepted
    mtex sendlock;                   // serialises senders
    mtex recvlock;                   // serialises receivers
    double conntimeout;              // connect time-out in seconds, 0 none
    volatile uint8_t insend;         // in one system send
    volatile uint8_t insendmsg;      // in one vectored send
    volatile uint32_t sendwaitstart; // when the monitor first saw it sending
    volatile uint8_t inrecv;         // in one system receive
    volatile uint32_t recvwaitstart; // when the monitor first saw it receiving
    fileref recvbuffer;              // the read-ahead buffer
    uint32_t recvoffset;             // first unconsumed byte
    uint32_t recvpending;            // received bytes not yet consumed
    int32_t errorcountdown;          // error insertion counter, 0 off

  protected:
    // True when the checked operation is to fail now (error insertion).
    bool inserterror();
    int exactloop(unsigned char *buf, uint32_t size, uint32_t want, int timeout, ipaddress *from,
                  uint32_t &offset, uint32_t &pending);

  private:
    void construct();
};

class udpsockimpl : public sockimpl
{
  public:
    udpsockimpl(int port, uint64_t bufsize, int broadcast);

    bool open(const ustring &netbind) override;
    bool isclosed() const override { return fd < 0; }
    ustring describe() const override;
    int sendto(const void *buf, int len, const ipaddress &to) override;
    int recvfrom(fileref &out, int timeout, ipaddress &from) override;
    ustring protocolname() const override { return ustring("UDP"); }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int32_t broadcast; // SO_BROADCAST wanted
};
