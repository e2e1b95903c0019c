// Bytes a file-record stream reads, as the save stream and the session
// channels read them: in chunks of any size a refill callback hands over, or
// from a descriptor through a small buffer. Each value (attribute list, value
// list, counted bytes or text) either decodes into something that encodes
// again or is refused; nothing longer than what arrived comes out.
#include "rpc/lib/xdr_fr.h"

#include "fuzz/fuzzinput.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr_liblocal.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

// The input the refill callback hands out, in chunks of chunk bytes (the
// stream has no handle of its own for it; the fuzzer runs one input at a time).
struct feed {
    std::string bytes;
    size_t at = 0;
    unsigned int chunk = 1;
} in;

char *refill(XDR *, char *, unsigned int *lenp)
{
    if (in.at >= in.bytes.size()) return nullptr;
    size_t n = std::min<size_t>(in.chunk, in.bytes.size() - in.at);
    char *p = &in.bytes[in.at];
    in.at += n;
    *lenp = (unsigned int)n;
    return p;
}

template <class F> uint64_t encoded_size(F encode)
{
    uint64_t n = 0;
    XDR c;
    xdrcount_create(&c, &n);
    bool ok = encode(&c);
    xdr_destroy(&c);
    return ok ? n : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    unsigned flags = data[0];
    unsigned int chunk = 1u + data[1] * 4u; // 1 to 1021 bytes a chunk or a buffer
    in.bytes.assign(reinterpret_cast<const char *>(data + 2), size - 2);
    in.at = 0;
    in.chunk = chunk;
    XDR x;
    int fd = -1;
    xdrfr_state *state = nullptr;
    std::string buf;
    if (flags & 1u) {
        fd = memfd_create("xdr_fr", MFD_CLOEXEC);
        if (fd < 0) return 0;
        kpfuzz::check(write(fd, in.bytes.data(), in.bytes.size()) == (ssize_t)in.bytes.size(),
                      "input written");
        lseek(fd, 0, SEEK_SET);
        buf.resize(chunk < 8 ? 8 : chunk);
        if (!xdrfdbuf_create(&x, fd, &buf[0], (unsigned int)buf.size(), &state, nullptr, XDR_DECODE)) {
            close(fd);
            return 0;
        }
    } else if (!xdrfr_create(&x, refill, nullptr, 0)) {
        return 0;
    }
    x.x_op = XDR_DECODE;
    unsigned kind = (flags >> 1) & 3u;
    for (int value = 0; value < 64; value++) {
        bool_t ok;
        switch (kind) {
        case 0: {
            attrlist list = nullptr;
            ok = xdr_attrlist_p(&x, &list);
            if (ok && list != nullptr)
                kpfuzz::check(encoded_size([&](XDR *c) { return xdr_attrlist_ref(c, &list); }) > 0,
                              "attributes encode");
            attrlist_free(list);
            break;
        }
        case 1: {
            vallist list = nullptr;
            ok = xdr_vallist_p(&x, &list);
            if (ok && list != nullptr)
                kpfuzz::check(encoded_size([&](XDR *c) { return xdr_vallist(c, list); }) > 0,
                              "values encode");
            vallist_free(list);
            break;
        }
        case 2: {
            char *b = nullptr;
            unsigned int len = 0;
            ok = __krzm_xdr_bytes(&x, &b, &len, XDR_MAX_COUNTED);
            kpfuzz::check(!ok || len <= size, "no more bytes than were sent");
            free(b);
            break;
        }
        default: {
            char *s = nullptr;
            ok = __krzm_xdr_wrapstring(&x, &s);
            kpfuzz::check(!ok || strlen(s) <= size, "no longer text than was sent");
            free(s);
            break;
        }
        }
        if (!ok) break;
    }
    xdr_destroy(&x);
    free(state);
    if (fd >= 0) close(fd);
    return 0;
}
