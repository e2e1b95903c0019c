// What the seed writers of the XDR record targets share: the writer's
// output callback, a record encoded by its own filter (a failed encode ends
// the seed run, so a corpus is never written short), and a big-endian word.
#pragma once

#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace kpseed
{

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

template <class T> std::string enc(bool_t (*f)(XDR *, T *), T *obj)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) {
        fprintf(stderr, "fuzzseeds: a seed record failed to encode\n");
        exit(1);
    }
    return std::string(buf.data(), xdr_getpos(&x));
}

inline std::string w(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

} // namespace kpseed
