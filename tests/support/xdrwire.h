// Records against the bytes captured from their hand-written XDR
// filters: a table of rows, each a record, its filter and its bytes in hex.
// A row's record encodes to those bytes, and they decode, to their end, back
// to a record that encodes to them again.
#pragma once

#include "liblocal/kp_kpui.h"
#include "rpc/lib/xdr.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace xdrwire
{

template <class T> using filter = bool_t (*)(XDR *, T *);

template <class T> bool encode(filter<T> f, T *obj, std::string *out)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) return false;
    out->assign(buf.data(), xdr_getpos(&x));
    return true;
}

// Decodes wire with dec into a zeroed record and encodes that with enc; the
// decoded record is released with dec's free direction.
template <class T> std::string reencode(filter<T> dec, filter<T> enc, const std::string &wire)
{
    std::string copy = wire, again;
    XDR x;
    __krzm_xdrmem_create(&x, copy.data(), (unsigned)copy.size(), XDR_DECODE);
    T obj;
    memset(&obj, 0, sizeof obj);
    EXPECT_TRUE(dec(&x, &obj));
    EXPECT_EQ(xdr_getpos(&x), wire.size());
    EXPECT_TRUE(encode(enc, &obj, &again));
    XDR fr;
    fr.x_op = XDR_FREE;
    dec(&fr, &obj);
    return again;
}

inline std::string hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s)
        snprintf(b, sizeof b, "%02x", c), h += b;
    return h;
}

struct row {
    const char *name;
    std::function<void()> check;
};

template <class T> row mk(const char *name, T *obj, filter<T> f, const char *want)
{
    return {name, [=] {
                std::string wire;
                ASSERT_TRUE(encode(f, obj, &wire));
                EXPECT_EQ(hex(wire), want);
                EXPECT_EQ(hex(reencode(f, f, wire)), want);
            }};
}

// A record of type T, its initializer, and its bytes in hex, added to rows.
#define ARGS(...) __VA_ARGS__
#define ROW(T, init, want)                                                                                   \
    {                                                                                                        \
        static T v = init;                                                                                   \
        rows.push_back(xdrwire::mk<T>(#T, &v, xdr_##T, want));                                               \
    }

// An identifier of counting bytes from first on.
inline kpui_t countid(uint8_t first)
{
    kpui_t k;
    for (unsigned i = 0; i < sizeof k.bytes; i++)
        k.bytes[i] = uint8_t(first + i);
    return k;
}

inline void run(const std::vector<row> &rows)
{
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        r.check();
    }
}

// A row of a record filled in place: its name, the run that encodes it, and its bytes in hex.
struct filledrow {
    const char *name;
    std::string (*run)(std::string *again, bool *ok);
    const char *hex;
};

// Encodes a record filled by Fill, decodes its bytes into a zeroed one (all of
// them consumed) and encodes that again into again; both are then released by Free.
template <class T, bool_t (*Code)(XDR *, T *), void (*Fill)(T *), bool_t (*Free)(XDR *, T *) = Code>
std::string run_row(std::string *again, bool *ok)
{
    T a;
    memset((void *)&a, 0, sizeof a);
    Fill(&a);
    std::string out;
    *ok = encode<T>(Code, &a, &out);
    *again = *ok ? reencode<T>(Code, Code, out) : std::string();
    XDR f;
    memset(&f, 0, sizeof f);
    f.x_op = XDR_FREE;
    Free(&f, &a);
    return out;
}

} // namespace xdrwire
