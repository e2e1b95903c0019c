// netsys: the engine's thin layer over the system's name service (host look-ups
// into engine records, this host's names and addresses, numeric address texts,
// the ICMP protocol entry); netsys4 is its IPv4-only twin. pingsock sends one
// ICMP echo request over a raw socket and waits for the matching reply.
//
// Thread safety: calls into the system's non-reentrant host and protocol
// databases hold one process-wide resolver lock; getaddrinfo runs without it.
// A pingsock belongs to the thread that made it.
#pragma once

#include "quillet/base/ipaddr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"

#include <netinet/in.h>
#include <stdint.h>
#include <vector>

class netsys
{
  public:
    // Look-up hints handed to getaddrinfo; all 0 after construction.
    class hints
    {
      public:
        hints() : flags(0), family(0), socktype(0), protocol(0) {}
        void ipv4() { family = AF_INET; }
        void ipv6() { family = AF_INET6; }
        void passive() { flags |= 0x1; }
        void canonname() { flags |= 0x2; }
        void v4mapped() { flags |= 0x8; }
        void addrconfig() { flags |= 0x20; }

        int32_t flags;
        int32_t family;
        int32_t socktype;
        int32_t protocol;
    };

    // A host record: official (or canonical) name, aliases, address family and
    // the addresses in the order the name service gave them.
    class hostent
    {
      public:
        hostent() : addrtype(0) {}
        ustring name;
        stringlist aliases;
        int32_t addrtype;
        std::vector<ipaddress> addresses;
    };

    // The ICMP protocol entry as copied under the resolver lock.
    class protoent
    {
      public:
        protoent() : number(0) {}
        ustring name;
        stringlist aliases;
        int32_t number;
    };

    // getaddrinfo of host with the hints: the first result's canonical name
    // and one address per result; false (traced) when the look-up fails.
    static bool getaddrinfo(const ustring &host, const hints &h, hostent &out);
    // gethostbyname under the resolver lock; false without an entry or when
    // an entry holds addresses that are not 4 bytes long.
    static bool gethostbyname(const ustring &host, hostent &out);
    // getaddrinfo, or the host database when hostdbresolver is set (then only
    // the name and the addresses of out are replaced).
    static bool resolve(const ustring &host, const hints &h, hostent &out);
    // Dotted text of an IPv4 address in network order; empty on failure.
    static ustring ipv4text(uint32_t netaddr);
    // Text of a 16-byte address: dotted for an IPv4-mapped one; empty on failure.
    static ustring ipv6text(const uint8_t addr[16]);
    static ustring addresstext(const ipaddress &a);
    // The IPv4 address of a dotted text in network order; 0 when not one.
    static uint32_t inet_aton(const ustring &text);
    // The system's "icmp" protocol entry; false when it has none.
    static bool getprotobyname(protoent &out);

    // Switch of the engine's options: resolve through the host database.
    static bool hostdbresolver;
};

// This host's name in lower case; empty when gethostname fails.
ustring gethostname_ustring();
// This host's canonical name in lower case; empty when it does not resolve.
ustring gethostfqdn_ustring();
// Numeric text of this host's first address of family 4 or 6 (any other
// number: any family); empty when nothing resolves.
ustring gethostaddress_ustring(int family);

class netsys4
{
  public:
    class hostent
    {
      public:
        hostent() : addrtype(0) {}
        ustring name;
        stringlist aliases;
        int32_t addrtype;
        std::vector<ipv4address> addresses;
    };

    static bool gethostbyname(const ustring &host, hostent &out);
    static ustring gethostname();
    static ustring ipv4text(uint32_t netaddr);
    static uint32_t inet_aton(const ustring &text);
    static bool getprotobyname(netsys::protoent &out);
    // Official name of this host in lower case; empty on failure.
    static ustring gethostfqdn();
    // Dotted text of this host's first IPv4 address; empty on failure.
    static ustring gethostaddress();
};

class pingsock
{
  public:
    // Sends one echo request to host (dotted text or name) and waits up to
    // timeout seconds (2 when 0): 1 reply, 0 none before the deadline, -1 no
    // socket / send failure / no datagram within a poll time-out, -2 receive
    // failure, -3 datagram too short, -4 time exceeded, -5 other ICMP type.
    static int ping(const ustring &host, int timeout);

    pingsock(const ustring &host, int timeout);
    ~pingsock();
    pingsock(const pingsock &) = delete;
    pingsock &operator=(const pingsock &) = delete;

    // Sends the echo request: 0, or -1 on failure.
    int send();
    // One wait for one datagram; see ping for the results (0: not our reply).
    int recv();
    // True when a raw socket was opened.
    bool isopen() const { return fd > 0; }

    // Builds the 64-byte echo request for id and sequence into out.
    static void buildrequest(uint8_t out[64], uint16_t id, uint16_t seq);
    // The Internet checksum (RFC 1071) of len bytes.
    static uint16_t checksum(const uint8_t *data, size_t len);
    // Takes the next value of the process-wide echo sequence.
    static uint16_t nextsequence();
    // Classifies one received datagram (IP header first) against id and seq,
    // as recv does after receiving it.
    static int classify(const uint8_t *data, size_t len, uint16_t id, uint16_t seq);

  private:
    int32_t timeout;         // seconds, 2 when 0 was asked
    uint16_t echoid;         // low 16 bits of the process id
    uint16_t echoseq;        // this request's sequence number
    int32_t fd;              // the raw socket, 0 while none
    struct sockaddr_in dest; // destination, port 0
    time_t start;            // second the request was sent
};
