// ipaddress: the engine's address record, a 16-byte address (IPv4 kept in its
// IPv4-mapped form) and a 16-bit port in host order, with its numeric text and
// its conversion to and from system socket addresses.
//
// Thread safety: a plain value; copies may be used on any thread.
#pragma once

#include "quillet/base/ustring.h"

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

class ipaddress
{
  public:
    // The null address with port 0.
    ipaddress();
    // This host's first resolved address with port (the null address when the
    // host name does not resolve).
    explicit ipaddress(uint16_t port);

    // Resolves host ("127.0.0.1" and other numeric texts directly) and takes
    // its first address with port. False, leaving the record null, when the
    // host does not resolve.
    bool set(const ustring &host, uint16_t port);
    // Takes a system socket address of len bytes (IPv4 or IPv6; port from
    // network order). False for another family or a short length.
    bool set(const struct sockaddr *sa, socklen_t len);
    // Takes 16 address bytes and a port.
    void set(const uint8_t bytes[16], uint16_t port);
    // Takes an IPv4 address in network order into its mapped form.
    void setv4(uint32_t netaddr, uint16_t port);
    // True when the address is not the null address.
    bool isset() const;
    // Back to the null address and port 0.
    void clear();
    // True when the address is in the IPv4-mapped form.
    bool isv4() const;
    // The IPv4 address in network order (meaningful when isv4).
    uint32_t v4() const;

    // Numeric text of the address; IPv6 texts in brackets when brackets is
    // set. "(error)" when the address cannot be converted.
    ustring text(bool brackets = true) const;
    // Fills sa for family (AF_INET6, or AF_INET for a mapped address) and
    // returns its length; 0 when an IPv6 address is asked as AF_INET.
    socklen_t tosockaddr(struct sockaddr_storage &sa, int family) const;

    bool operator==(const ipaddress &o) const;

    uint8_t addr[16]; // the address, IPv4 in mapped form
    uint16_t port;    // port, host order
};
