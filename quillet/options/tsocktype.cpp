// The socket kind of a connection and its texts.
#include "quillet/options/tsocktype.h"

#include "quillet/base/debug.h"

#include <string.h>
#include <strings.h>

tsocktype::tsocktype(const ustring &name) : value(notset)
{
    const char *n = name.c_str();
    if (strcasecmp(n, "proprietary") == 0 || strcasecmp(n, "tcp") == 0 || *n == '\0') {
        value = tcp;
        return;
    }
    if (strncmp(n, "ssl", 3) == 0 || strncmp(n, "tls", 3) == 0) {
        value = tls;
        return;
    }
    debug::error("tsocktype invalid socktype <%s>", n);
}

ustring tsocktype::text() const
{
    switch (value) {
    case udp:
        return "sock_udp";
    case tcp:
        return "sock_tcp";
    case tls:
        return "sock_ssl";
    default:
        return "sock_unknown";
    }
}
