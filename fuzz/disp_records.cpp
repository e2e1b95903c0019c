// Dispatcher replies and arguments as the daemon and a client send them: the
// first byte picks the record (low bits: 0 reply envelope, 1 opcode
// argument, 2 service reply, 3 end-of-request reply, 4 service request) and
// whether the stream knows its size (bit 0x80); the second byte is the
// opcode the envelope or argument is stamped with (invalid ones must be
// refused). What decodes must encode, decode again and keep its bytes; what
// fails is released through the free direction.
#include "bxr/lib/dispatcher/disp_proto.h"
#include "fuzz/xdrpeer.h"
#include "rpc/lib/xdr_untyped.h"

#include <vector>

using kpfuzz::check;
using kpfuzz::peerstream;

namespace
{

int op_of = 0; // the opcode of the current input

bool_t stamped_envelope(XDR *x, disp_ret_rpc *env)
{
    if (x->x_op == XDR_DECODE) disp_set_header(env, op_of, DISP_ST_RET_RPC);
    return xdr_disp_ret_rpc(x, env);
}

bool_t stamped_args(XDR *x, disp_op_args *a)
{
    if (x->x_op != XDR_ENCODE) a->opcode = op_of;
    return xdr_disp_op_args(x, a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    op_of = data[1];
    std::vector<char> wire(data + 2, data + size);
    XDR mem;
    __krzm_xdrmem_create(&mem, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    peerstream peer(wire.data(), (unsigned int)wire.size());
    XDR *x = data[0] & 0x80 ? &peer.x : &mem;
    switch (data[0] & 0x7f) {
    case 0: {
        std::string once;
        bool ok = kpfuzz::xdr_decoded(stamped_envelope, x, &once);
        check(!ok || disp_is_valid_opcode(op_of), "an envelope of an invalid opcode is refused");
        if (ok) kpfuzz::xdr_roundtrip(stamped_envelope, &mem);
        break;
    }
    case 1: {
        std::string once;
        bool ok = kpfuzz::xdr_decoded(stamped_args, x, &once);
        check(!ok || disp_is_valid_opcode(op_of), "arguments of an invalid opcode are refused");
        if (ok) kpfuzz::xdr_roundtrip(stamped_args, &mem);
        break;
    }
    case 2:
        kpfuzz::xdr_roundtrip(xdr_disp_service_ret, x);
        break;
    case 3:
        kpfuzz::xdr_roundtrip(xdr_disp_err_ret, x);
        break;
    case 4:
        kpfuzz::xdr_roundtrip(xdr_disp_service_req, x);
        break;
    default:
        break;
    }
    return 0;
}
