// A client handle for the stubs' tests that records each call (its procedure
// and argument bytes) and answers with canned reply bytes, decoded into the
// caller's result, and a status. It expects the time-out it was made with, and
// keeps the bytes of arguments that failed to encode unless told not to (then
// the last call's bytes that did encode stay).
#pragma once

#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr.h"

#include <functional>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace mediatest
{

struct fakeclnt {
    CLIENT clnt;
    uint32_t proc = ~0u;
    bool encoded = false;               // whether the last call's arguments encoded
    std::string args;                   // the argument bytes of the last call (so far as they encoded)
    std::string reply;                  // decoded into the results when not empty
    enum clnt_stat after = RPC_SUCCESS; // returned once the reply was decoded
    long timeout;                       // seconds every call must wait
    bool args_on_failure;               // whether arguments that fail to encode replace args

    static enum clnt_stat call(CLIENT *c, uint32_t proc, xdrproc_t xargs, void *argp, xdrproc_t xres,
                               void *resp, struct timeval tv)
    {
        fakeclnt *f = (fakeclnt *)c->cl_private;
        EXPECT_EQ(tv.tv_sec, f->timeout) << "the stubs' time-out";
        f->proc = proc;
        std::vector<char> buf(65536);
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        f->encoded = xargs(&x, argp);
        if (f->encoded || f->args_on_failure) f->args.assign(buf.data(), xdr_getpos(&x));
        if (!f->encoded) return RPC_CANTENCODEARGS;
        if (!f->reply.empty()) {
            std::string r = f->reply;
            __krzm_xdrmem_create(&x, r.data(), (unsigned)r.size(), XDR_DECODE);
            if (!xres(&x, resp)) return RPC_CANTDECODERES;
        }
        return f->after;
    }
    static void abort_(CLIENT *) {}
    static void geterr(CLIENT *, struct rpc_err *e) { e->re_status = RPC_FAILED; }
    static bool_t freeres(CLIENT *, xdrproc_t, void *) { return 1; }
    static void destroy(CLIENT *) {}
    static bool_t control(CLIENT *, int, void *) { return 0; }
    static constexpr struct clnt_ops ops = {call, abort_, geterr, freeres, destroy, control};

    explicit fakeclnt(long wait = 25, bool failed_args = true) : timeout(wait), args_on_failure(failed_args)
    {
        clnt.cl_auth = nullptr;
        clnt.cl_ops = &ops;
        clnt.cl_private = this;
    }
};

// Calls a stub with a result: true with the place on success, false with the
// place zeroed on failure (the place is filled with 0x11 first).
template <class R> bool stub_result(std::function<R *(CLIENT *, R *)> stub, CLIENT *c)
{
    R res;
    memset(&res, 0x11, sizeof res);
    R *got = stub(c, &res);
    if (got == nullptr)
        EXPECT_EQ(std::string((char *)&res, sizeof res), std::string(sizeof res, '\0'));
    else
        EXPECT_EQ(got, &res);
    return got != nullptr;
}

} // namespace mediatest
