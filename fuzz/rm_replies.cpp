// Replies of the resource manager program 390109 as the server sends them,
// and the session records the job channel carries: the first byte picks the
// record (low bits) and whether the stream knows its size (memory) or hands
// bytes out as they come (bit 0x80). What decodes must encode, and its
// encoding must decode to the same bytes again; whatever fails is released
// through the free direction.
#include "bxr/lib/rm/rmprog.h"
#include "fuzz/xdrpeer.h"
#include "rpc/lib/xdr_liblocal.h"

#include <vector>

using kpfuzz::peerstream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::vector<char> wire(data + 1, data + size);
    XDR mem;
    __krzm_xdrmem_create(&mem, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    peerstream peer(wire.data(), (unsigned int)wire.size());
    XDR *x = data[0] & 0x80 ? &peer.x : &mem;
    switch (data[0] & 0x7f) {
    case 0:
        kpfuzz::xdr_roundtrip(xdr_rm_daemon, x);
        break;
    case 1:
        kpfuzz::xdr_roundtrip(xdr_rm_unmount, x);
        break;
    case 2:
        kpfuzz::xdr_roundtrip(xdr_rm_mount, x);
        break;
    case 3:
        kpfuzz::xdr_roundtrip(xdr_rm_mount_short, x);
        break;
    case 4:
        kpfuzz::xdr_roundtrip(xdr_rm_mount_ext, x);
        break;
    case 5:
        kpfuzz::xdr_roundtrip(xdr_errinfo, x);
        break;
    case 6:
        kpfuzz::xdr_roundtrip(xdr_mdb_op_result_t, x);
        break;
    case 7:
        kpfuzz::xdr_roundtrip(xdr_protection_info_reply, x);
        break;
    case 8:
        kpfuzz::xdr_roundtrip(xdr_rm_session_v3, x);
        break;
    case 9:
        kpfuzz::xdr_roundtrip(xdr_rm_devop_multi, x);
        break;
    case 10:
        kpfuzz::xdr_roundtrip(xdr_snmd_info_t, x);
        break;
    case 11:
        kpfuzz::xdr_roundtrip(xdr_disp_wyt_async_wyt_info_ret, x);
        break;
    default:
        break;
    }
    return 0;
}
