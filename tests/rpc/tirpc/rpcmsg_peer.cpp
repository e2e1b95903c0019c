// The other end of the libtirpc message test: reads framed requests from
// descriptor argv[1], each an op byte ('C' call, 'R' reply), a length word and
// the message as libtirpc encoded it; decodes it with our routines, through
// the memory stream's window and field by field, encodes it again both ways
// and answers an ok byte, the length and our bytes, and for a reply the call
// status our reply mapping gives with its two detail values.
#include "rpc/lib/rpc_msg.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace
{

int fd;

bool readn(void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

bool writen(const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t r = write(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

bool put_word(uint32_t v)
{
    unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
                          (unsigned char)v};
    return writen(b, 4);
}

int32_t *no_window(XDR *, int)
{
    return nullptr;
}

// One decode and encode of the message in buf, with or without the window; the bytes, empty on failure.
std::vector<char> through_ours(char op, std::vector<char> &in, bool window, rpc_msg *m, int *result)
{
    XDR x;
    xdr_ops ops;
    __krzm_xdrmem_create(&x, in.data(), (unsigned int)in.size(), XDR_DECODE);
    if (!window) {
        ops = *x.x_ops;
        ops.x_inline = no_window;
        x.x_ops = &ops;
    }
    *m = rpc_msg{};
    if (op == 'R') { // the results slot shares its place with the call's verifier
        m->acpted_rply.ar_results.where = result;
        m->acpted_rply.ar_results.proc = (xdrproc_t)__krzm_xdr_int;
    }
    bool_t ok = op == 'C' ? __krzm_xdr_callmsg(&x, m) : __krzm_xdr_replymsg(&x, m);
    if (!ok || xdr_getpos(&x) != in.size()) return {};
    std::vector<char> out(in.size() + 64);
    XDR y;
    __krzm_xdrmem_create(&y, out.data(), (unsigned int)out.size(), XDR_ENCODE);
    if (!window) {
        ops = *y.x_ops;
        ops.x_inline = no_window;
        y.x_ops = &ops;
    }
    ok = op == 'C' ? __krzm_xdr_callmsg(&y, m) : __krzm_xdr_replymsg(&y, m);
    if (!ok) return {};
    out.resize(xdr_getpos(&y));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    fd = atoi(argv[1]);
    for (;;) {
        char op;
        unsigned char lw[4];
        if (!readn(&op, 1)) return 0; // end of requests
        if (!readn(lw, 4)) return 3;
        uint32_t len = (uint32_t)lw[0] << 24 | (uint32_t)lw[1] << 16 | (uint32_t)lw[2] << 8 | lw[3];
        std::vector<char> in(len);
        if (!readn(in.data(), len)) return 4;
        rpc_msg m, m2;
        int result = 0, result2 = 0;
        std::vector<char> a = through_ours(op, in, true, &m, &result);
        std::vector<char> b = through_ours(op, in, false, &m2, &result2);
        char ok = !a.empty() && a == b;
        if (!writen(&ok, 1) || !put_word((uint32_t)a.size()) || !writen(a.data(), a.size())) return 5;
        if (op == 'R') {
            rpc_err e{};
            __krzm_seterr_reply(&m, &e);
            uint32_t d1 = 0, d2 = 0;
            if (e.re_status == RPC_VERSMISMATCH || e.re_status == RPC_PROGVERSMISMATCH) {
                d1 = (uint32_t)e.re_vers.low;
                d2 = (uint32_t)e.re_vers.high;
            } else if (e.re_status == RPC_AUTHERROR) {
                d1 = (uint32_t)e.re_why;
            } else if (e.re_status == RPC_FAILED) {
                d1 = (uint32_t)e.re_lb.s1;
                d2 = (uint32_t)e.re_lb.s2;
            }
            if (!put_word(e.re_status) || !put_word(d1) || !put_word(d2)) return 6;
        }
        __krzm_xdr_free(op == 'C' ? (xdrproc_t)__krzm_xdr_callmsg : (xdrproc_t)__krzm_xdr_replymsg, &m);
        __krzm_xdr_free(op == 'C' ? (xdrproc_t)__krzm_xdr_callmsg : (xdrproc_t)__krzm_xdr_replymsg, &m2);
    }
}
