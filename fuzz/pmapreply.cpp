// Port-mapper replies as a peer sends them. First byte 0: a dump's mapping
// list; 1: the results of an indirect call carrying counted bytes; 2: a get
// port answer; 3: a whole broadcast reply datagram decoded as the broadcast
// does. What decodes encodes again to as many bytes as were read (the list,
// the results: a peer's true may be any non-zero word and its padding any
// bytes) and everything decoded is released.
#include "fuzz/fuzzinput.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_msg.h"

#include <string.h>
#include <vector>

namespace
{

struct blob {
    unsigned int len;
    char *val;
};

bool_t blob_proc(XDR *x, void *p)
{
    auto *b = static_cast<blob *>(p);
    return __krzm_xdr_bytes(x, &b->val, &b->len, 1u << 16);
}

bool_t list_proc(XDR *x, void *p)
{
    return __krzm_xdr_pmaplist(x, (struct pmaplist **)p);
}

bool_t res_proc(XDR *x, void *p)
{
    return __krzm_xdr_rmtcallres(x, (struct rmtcallres *)p);
}

bool_t reply_proc(XDR *x, void *p)
{
    return __krzm_xdr_replymsg(x, (struct rpc_msg *)p);
}

// Encodes value with proc and checks that it takes the used bytes again.
void same_again(xdrproc_t proc, void *value, unsigned int used)
{
    std::vector<char> again(used + 8);
    XDR out;
    __krzm_xdrmem_create(&out, again.data(), (unsigned int)again.size(), XDR_ENCODE);
    kpfuzz::check(proc(&out, value) != 0, "a decoded value encodes");
    kpfuzz::check(xdr_getpos(&out) == used, "it encodes to as many bytes as were read");
    xdr_destroy(&out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t kind = in.byte();
    std::string rest = in.rest();
    std::vector<char> wire(rest.begin(), rest.end());
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    if (kind == 0) {
        struct pmaplist *list = nullptr;
        if (__krzm_xdr_pmaplist(&x, &list)) {
            unsigned int n = 0;
            for (struct pmaplist *p = list; p != nullptr; p = p->pml_next)
                n++;
            kpfuzz::check(n <= PMAP_LIST_MAX, "a list keeps its limit");
            same_again(list_proc, &list, xdr_getpos(&x));
        } else {
            kpfuzz::check(list == nullptr, "a refused list leaves nothing");
        }
        __krzm_xdr_free(list_proc, &list);
    } else if (kind == 1) {
        uint32_t port = 0;
        blob b = {0, nullptr};
        struct rmtcallres r = {&port, 0, &b, blob_proc};
        if (__krzm_xdr_rmtcallres(&x, &r)) same_again(res_proc, &r, xdr_getpos(&x));
        __krzm_xdr_free(blob_proc, &b);
    } else if (kind == 2) {
        unsigned short port = 0;
        __krzm_xdr_u_short(&x, &port);
    } else {
        uint32_t port = 0;
        blob b = {0, nullptr};
        struct rmtcallres r = {&port, 0, &b, blob_proc};
        struct rpc_msg reply;
        memset(&reply, 0, sizeof reply);
        reply.acpted_rply.ar_results.where = &r;
        reply.acpted_rply.ar_results.proc = res_proc;
        __krzm_xdr_replymsg(&x, &reply);
        __krzm_xdr_free(reply_proc, &reply);
    }
    xdr_destroy(&x);
    return 0;
}
