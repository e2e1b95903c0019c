// The transport and test cipher that the record-marking fuzz target and its
// seed writer share: a wire held in memory, read in pieces of changing size,
// and a cipher that XORs every byte and appends a tag its decryption checks.
#pragma once

#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr_rec.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace recwire
{

// Flags of the first input byte.
enum : unsigned {
    ENCRYPT = 1,    // fragments are encrypted with the test cipher
    VECTOR = 2,     // vector transfer functions
    KIND_SHIFT = 2, // bits 2-3: 0 attribute lists, 1 value lists, 2 bytes, 3 texts
    FRAGMAX = 16,   // a fragment limit of 4096
};

struct wire {
    std::string bytes; // what was written, or what is read
    size_t at = 0;     // next byte to read
    unsigned turn = 0; // changes the size of each read
};

inline int w_read(void *h, char *buf, int len)
{
    wire *w = static_cast<wire *>(h);
    size_t piece = 1 + (w->turn++ * 37u) % 700u;
    size_t n = std::min({(size_t)len, piece, w->bytes.size() - w->at});
    if (n == 0) return -1;
    memcpy(buf, w->bytes.data() + w->at, n);
    w->at += n;
    return (int)n;
}

inline int w_write(void *h, const char *buf, int len)
{
    static_cast<wire *>(h)->bytes.append(buf, (size_t)len);
    return len;
}

inline int w_readv(void *h, char *b1, int l1, char *b2, int l2)
{
    int n = w_read(h, b1, l1);
    if (n == l1 && b2 != nullptr && l2 > 0) {
        int m = w_read(h, b2, l2);
        if (m > 0) n += m;
    }
    return n;
}

inline int w_writev(void *h, const char *b1, int l1, const char *b2, int l2)
{
    w_write(h, b1, l1);
    if (b2 != nullptr && l2 > 0) w_write(h, b2, l2);
    return l1 + l2;
}

inline errinfo *c_encrypt(void *, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    out->ptr = static_cast<char *>(malloc((size_t)in->len + 4));
    if (out->ptr == nullptr) return err_set(1, 12);
    for (int32_t i = 0; i < in->len; i++)
        out->ptr[i] = (char)(in->ptr[i] ^ 0x5A);
    memcpy(out->ptr + in->len, "TAG!", 4);
    out->len = in->len + 4;
    return nullptr;
}

inline errinfo *c_decrypt(void *, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    if (in->len < 4 || memcmp(in->ptr + in->len - 4, "TAG!", 4) != 0) return err_set(1, 74);
    out->len = in->len - 4;
    out->ptr = static_cast<char *>(malloc(out->len > 0 ? (size_t)out->len : 1));
    if (out->ptr == nullptr) return err_set(1, 12);
    for (int32_t i = 0; i < out->len; i++)
        out->ptr[i] = (char)(in->ptr[i] ^ 0x5A);
    return nullptr;
}

inline void c_release(void *, xdrrec_bufdesc *d)
{
    free(d->ptr);
    d->ptr = nullptr;
}

// The stream a control-frame handler reads from (the context points here).
struct cipher {
    XDR *stream = nullptr;
    std::string frame; // bytes of the last control frame
};

inline errinfo *c_frame(void *ctx)
{
    cipher *c = static_cast<cipher *>(ctx);
    xdrrec_bufdesc d[] = {{nullptr, -1}, {nullptr, 0}};
    if (!xdr_control(c->stream, XDRREC_CTL_GET_FRAME, d)) return err_set(1, 5);
    c->frame.assign(d[0].ptr, (size_t)d[0].len);
    free(d[0].ptr);
    return nullptr;
}

inline xdrrec_crypt params(cipher *c)
{
    return {c, c_encrypt, c_decrypt, c_release, nullptr, nullptr, c_frame};
}

// A record-marking stream over w with 1000-byte buffers.
inline bool open(XDR *x, wire *w, bool vector)
{
    return vector ? xdrrecw2_create(x, 1000, 1000, w, w_readv, w_writev)
                  : __krzm_xdrrec_create(x, 1000, 1000, w, w_read, w_write);
}

} // namespace recwire
