// tsocktype: the kind of socket a connection uses: 0 not set, 1 UDP, 2 TCP,
// 3 TLS. Made from a number or from the name of an encryption type (option
// encrypt): "proprietary", "tcp" and the empty name are TCP, names beginning
// with "ssl" or "tls" are TLS. No name gives UDP.
//
// Thread safety: a plain value.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

class tsocktype
{
  public:
    static constexpr int32_t notset = 0;
    static constexpr int32_t udp = 1;
    static constexpr int32_t tcp = 2;
    static constexpr int32_t tls = 3;

    tsocktype() : value(notset) {}
    explicit tsocktype(int32_t v) : value(v) {}
    // The kind an encryption type names; any other name is logged
    // ("tsocktype invalid socktype <%s>") and leaves the kind not set.
    explicit tsocktype(const ustring &name);

    // "sock_udp", "sock_tcp", "sock_ssl", or "sock_unknown".
    ustring text() const;

    int32_t value; // 0 not set, 1 UDP, 2 TCP, 3 TLS
};
