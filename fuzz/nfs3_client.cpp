// The NFS version 3 client's operations over what a server answers: every
// call is answered by decoding its reply from the input (as the transport
// would), so the folder listing with its cookie loop, the listing with
// attributes and a read run past the decoding on any reply a server may send.
// The first byte picks the operations (bit 0 READDIR listing, bit 1 READDIRPLUS
// listing, bit 2 a read); the rest are the replies in the order of the calls.
// The input is finite, so every loop ends once the replies are used up.
#include "fuzz/nfsdrive.h"

#include <string>

namespace
{

const char *Replies;
size_t Left;

enum clnt_stat answer(nfs_conn_t *, uint32_t, xdrproc_t, void *, xdrproc_t xres, void *res)
{
    XDR x;
    __krzm_xdrmem_create(&x, (char *)Replies, (unsigned int)Left, XDR_DECODE);
    bool_t ok = xres(&x, res);
    unsigned int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok) {
        Left = 0; // a reply that does not decode ends the conversation
        return RPC_CANTDECODERES;
    }
    kpfuzz::check(used <= Left, "a reply is read within the input");
    Replies += used;
    Left -= used;
    return RPC_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kpfuzz::check(nfs_lib_init() == nullptr, "the NFS library starts");
    Nfs_call_hook = answer;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::string replies((const char *)data + 1, size - 1);
    Replies = replies.data();
    Left = replies.size();
    kpfuzz::nfsdrive(data[0]);
    return 0;
}
