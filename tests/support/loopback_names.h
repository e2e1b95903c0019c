// A stand-in reverse lookup that names ::1 when the machine's hosts file does
// not, so that the library's start-up check of the local host passes on any
// test machine. Everything else goes to the system resolver.
#pragma once

#include "liblocal/kp_inet.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

namespace kptest
{

inline int loopback_getnameinfo(const struct sockaddr *sa, socklen_t len, char *host, socklen_t hostlen,
                                char *serv, socklen_t servlen, int flags)
{
    const struct sockaddr_in6 *s6 = (const struct sockaddr_in6 *)sa;
    if (sa->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr) && host != nullptr &&
        !(flags & NI_NUMERICHOST)) {
        if (getnameinfo(sa, len, host, hostlen, serv, servlen, flags) == 0 && strcmp(host, "::1") != 0)
            return 0;
        snprintf(host, hostlen, "ip6-localhost");
        return 0;
    }
    return getnameinfo(sa, len, host, hostlen, serv, servlen, flags);
}

// Installs the stand-in (with getaddrinfo_fn, when given, as the forward lookup).
inline void name_v6_loopback(int (*getaddrinfo_fn)(const char *, const char *, const struct addrinfo *,
                                                   struct addrinfo **) = nullptr)
{
    kp_resolver_methods m = {getaddrinfo_fn, nullptr, loopback_getnameinfo};
    kp_resolver_config(&m);
}

} // namespace kptest
