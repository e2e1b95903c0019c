// The wire tests' fixtures: a file of "name hex" lines, one record each, as
// an older coder sent it; and the decode, encode and release of a record of
// a given size through a routine.
#pragma once

#include "rpc/lib/xdr.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

namespace kpwire
{

typedef std::vector<unsigned char> bytes;

// The (name, bytes) of every line of path; a test failure when it cannot be read.
inline std::vector<std::pair<std::string, bytes>> read_wire_file(const std::string &path)
{
    std::vector<std::pair<std::string, bytes>> out;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string name, hex;
    while (in >> name >> hex) {
        bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
        out.emplace_back(name, b);
    }
    return out;
}

// The bytes of line i of w, whose name must be name (a test failure, and no bytes, when it is not there).
inline const bytes &wire_at(const std::vector<std::pair<std::string, bytes>> &w, size_t i, const char *name)
{
    static const bytes none;
    if (i >= w.size()) {
        ADD_FAILURE() << "no line " << i << " for " << name;
        return none;
    }
    EXPECT_EQ(w[i].first, name);
    return w[i].second;
}

// wire decoded through proc into a new zeroed record of size bytes; the record, or null (released) when that fails.
inline void *decode(xdrproc_t proc, size_t size, const bytes &wire, unsigned int *read = nullptr)
{
    bytes copy = wire;
    XDR x;
    __krzm_xdrmem_create(&x, copy.data(), (unsigned int)copy.size(), XDR_DECODE);
    void *rec = calloc(1, size);
    bool_t ok = proc(&x, rec);
    if (read != nullptr) *read = xdr_getpos(&x);
    if (ok) return rec;
    __krzm_xdr_free(proc, rec);
    free(rec);
    return nullptr;
}

inline bytes encode(xdrproc_t proc, void *rec)
{
    bytes buf(1 << 18);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(proc(&x, rec));
    buf.resize(xdr_getpos(&x));
    return buf;
}

// What a decode allocated, then the record itself.
inline void release(xdrproc_t proc, void *rec)
{
    __krzm_xdr_free(proc, rec);
    free(rec);
}

} // namespace kpwire
