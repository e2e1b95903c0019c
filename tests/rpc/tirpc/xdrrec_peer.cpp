// The other end of the libtirpc interoperability test: reads records (a
// number and a counted byte string) from descriptor argv[1] through our
// record-marking stream and sends each back through it, until end of input.
// argv[2] chooses the transfer functions: "plain" or "vector".
#include "rpc/lib/xdr_rec.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

int fd_of(void *h)
{
    return *static_cast<int *>(h);
}

int p_read(void *h, char *buf, int len)
{
    ssize_t n = read(fd_of(h), buf, (size_t)len);
    return n <= 0 ? -1 : (int)n;
}

int p_write(void *h, const char *buf, int len)
{
    ssize_t n = write(fd_of(h), buf, (size_t)len);
    return (int)n;
}

int v_read(void *h, char *b1, int l1, char *b2, int l2)
{
    struct iovec iov[2] = {{b1, (size_t)l1}, {b2, (size_t)l2}};
    ssize_t n = readv(fd_of(h), iov, b2 != nullptr && l2 > 0 ? 2 : 1);
    return n <= 0 ? -1 : (int)n;
}

int v_write(void *h, const char *b1, int l1, const char *b2, int l2)
{
    struct iovec iov[2] = {{const_cast<char *>(b1), (size_t)l1}, {const_cast<char *>(b2), (size_t)l2}};
    int cnt = b2 != nullptr && l2 > 0 ? 2 : 1;
    size_t total = 0, want = (size_t)l1 + (cnt == 2 ? (size_t)l2 : 0);
    struct iovec *v = iov;
    while (total < want) {
        ssize_t n = writev(fd_of(h), v, cnt);
        if (n <= 0) return -1;
        total += (size_t)n;
        size_t done = (size_t)n;
        while (cnt > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            v++;
            cnt--;
        }
        if (cnt > 0) {
            v->iov_base = static_cast<char *>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return (int)total;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    int fd = atoi(argv[1]);
    bool vector = strcmp(argv[2], "vector") == 0;
    XDR x;
    // A small send buffer: what goes back is cut into several fragments, large runs go direct.
    if (!(vector ? xdrrecw2_create(&x, 1000, 3000, &fd, v_read, v_write)
                 : __krzm_xdrrec_create(&x, 1000, 3000, &fd, p_read, p_write)))
        return 3;
    for (;;) {
        x.x_op = XDR_DECODE;
        if (!__krzm_xdrrec_skiprecord(&x, 0)) return 4;
        int32_t n;
        if (!__krzm_xdr_int32_t(&x, &n)) break; // end of input
        char *data = nullptr;
        unsigned int len = 0;
        if (!__krzm_xdr_bytes(&x, &data, &len, 1u << 24)) {
            fprintf(stderr, "peer: record %d unreadable\n", n);
            return 5;
        }
        x.x_op = XDR_ENCODE;
        n = -n;
        bool ok = __krzm_xdr_int32_t(&x, &n) && __krzm_xdr_bytes(&x, &data, &len, 1u << 24) &&
                  __krzm_xdrrec_endofrecord(&x, 1);
        free(data);
        if (!ok) return 6;
    }
    xdr_destroy(&x);
    return 0;
}
