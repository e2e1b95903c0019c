// sockimpl: the base of the objects that own a socket descriptor under the
// engine's socket front classes (tcpsockimpl, udpsockimpl, sslsockimpl). It
// holds the descriptor and the framing switches, fixes the virtual interface
// of every implementation and does the shared work: descriptor set-up with
// buffer sizes and address reuse, binding, connecting (optionally bounded by
// a socktimer), readiness waits on one or many sockets, and closing.
// sockaddr_type is the socket address of the process's default family;
// sockioctl queries network interfaces.
//
// Thread safety: close takes the descriptor under fdlock so concurrent
// closers close it once; other reads of fd are unlocked. The switches are
// written by one thread during connection set-up.
#pragma once

#include "quillet/base/ipaddr.h"
#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/fileref.h"

#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

// Fills ss with a's socket address of family (AF_INET6, or AF_INET for an
// IPv4-mapped or null address) and returns its length; 0 when an IPv6 address
// is asked as AF_INET.
socklen_t sockaddrfor(const ipaddress &a, struct sockaddr_storage &ss, int family);

// A zeroed socket address of the default family.
class sockaddr_type
{
  public:
    sockaddr_type();
    // 28 for IPv6, else 16.
    socklen_t length() const;
    // Stores a port already in network order.
    void setport(uint16_t netport);
    // The wildcard address of the family.
    void setany();
    // The address of a record (IPv4 as mapped when the family is IPv6).
    void toipaddress(const ipaddress &a);
    struct sockaddr *sa() { return (struct sockaddr *)&storage; }
    // Clears IPV6_V6ONLY on fd; the non-zero setsockopt result on failure.
    static int unsetipv6_v6only(int fd);

    struct sockaddr_storage storage;
};

class sockimpl
{
  public:
    sockimpl(int port, uint64_t bufsize);
    // For a descriptor returned by accept: settings copied from the listener.
    sockimpl(int fd, const sockimpl &listener);
    virtual ~sockimpl();
    sockimpl(const sockimpl &) = delete;
    sockimpl &operator=(const sockimpl &) = delete;

    virtual bool isssl() const { return false; }
    // Opens the descriptor, binding to netbind (empty: any).
    virtual bool open(const ustring &netbind) = 0;
    // Takes the descriptor under fdlock and closes it (once).
    virtual void close();
    virtual bool isclosed() const = 0;
    virtual ustring describe() const = 0;
    // One length-prefixed frame; len bytes follow 4 free bytes in front of buf.
    virtual int send(unsigned char *buf, int len, int timeout);
    virtual int sendto(const void *buf, int len, const ipaddress &to);
    virtual int sendmsg(std::vector<struct iovec> &pieces, int timeout);
    // One frame into out; the sender's address into from.
    virtual int recvfrom(fileref &out, int timeout, ipaddress &from);
    virtual void listen(int backlog);
    // The next connection's implementation (the peer into addr), or null.
    virtual sockimpl *accept(ipaddress &addr);
    virtual bool doprotocolhandshake() { return true; }
    virtual ustring protocolname() const { return ustring(); }
    virtual void settlsoptions(bool loadchain, bool loadcert, bool verify);
    virtual void setencryption(const ustring &type, const ustring &strength);
    virtual void setpeername(const ustring &name);
    virtual sockimpl *createacceptedsocket(int fd);

    // Stores fd and sets buffers and address reuse; false for no descriptor.
    bool initsock(int fd);
    bool setbuffersizes(uint64_t size);
    bool setbuffer(int option, int64_t request, const char *name);
    // Binds fd to netbind (or the wildcard) and port; 0 on success.
    int bindaddress(int fd, int port, const ustring &netbind);
    bool initserver(int fd, const ustring &netbind);
    // Binds, then connects to server, bounded by a socktimer when timeout > 0.
    bool initclient(int fd, const ipaddress &server, const ustring &netbind, double timeout);
    // 1 ready, 0 timed out, -1 closed or hung up, -2 any other failure.
    int testsocket(int timeout, bool read);
    // True when ready; timeout 0 waits without end.
    bool waitforsocket(int timeout, bool read);
    // The first ready implementation, null on time-out, pollfailed() on failure.
    static sockimpl *testsockets(const std::vector<sockimpl *> &list, int timeout, bool read);
    static sockimpl *waitreadable(const std::vector<sockimpl *> &list, int timeout);
    // The value testsockets gives for a failed poll; never dereferenced.
    static sockimpl *pollfailed();

    // TLS set-up of the process when it uses TLS; 0 when it does not.
    static int libinit(bool usetls, bool verify, const ustring &strength, const ustring &pemdir, bool flag);
    static void libexit();

    int getfd() const { return fd; }

    uint8_t closeonerror; // a failed receive closes the descriptor
    int32_t fd;           // the descriptor, -1 while none
    int32_t port;         // 16-bit port of the object
    uint64_t bufsize;     // socket buffer size; 60000 when none was asked
    uint8_t munge;        // frames are scrambled
    uint8_t crc;          // frames carry a CRC-32
    uint8_t norecvlock;   // receivers skip the receive lock
    uint8_t nosendlock;   // senders skip the send lock

  private:
    mtex fdlock; // guards taking fd away in close
};

// The poll vector of a many-socket wait.
class pfdvect
{
  public:
    pfdvect(const std::vector<int> &fds, short events);
    // poll for timeoutms; the poll result (errno kept in lasterrno).
    int poll(int timeoutms);

    std::vector<struct pollfd> entries; // descriptor, requested and returned events
    short events;                       // the requested events of every entry
    int lasterrno;                      // errno of the last failed poll
};

// Queries of one network interface.
class sockioctl
{
  public:
    // Throws unix_exception when the query socket cannot be made.
    explicit sockioctl(const ustring &ifname);
    ~sockioctl();
    sockioctl(const sockioctl &) = delete;
    sockioctl &operator=(const sockioctl &) = delete;

    // The 6-byte hardware address in the low bytes of an 8-byte value.
    uint64_t hwaddr();
    uint16_t ifflags();

  private:
    ustring name; // interface name
    int fd;       // IPv4 query socket, -1 until made
};

// The host's interface addresses (only of ifname when not empty).
void localaddresses(std::vector<ipaddress> &out, const ustring &ifname = ustring());
// The names of the host's interfaces; throws unix_exception on failure.
stringlist interfacenames();
