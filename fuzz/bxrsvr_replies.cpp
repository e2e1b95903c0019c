// Replies of the backup server program as the daemon sends them: the first
// byte picks the record (low bits) and whether the stream knows its size
// (memory) or hands bytes out as they come (bit 0x80). What decodes must
// encode, and its encoding must decode to the same bytes again; whatever
// fails is released through the free direction.
#include "bxr/lib/media/bxrprog.h"
#include "fuzz/xdrpeer.h"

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
        kpfuzz::xdr_roundtrip(xdr_ctxinfo_v2, x);
        break;
    case 1:
        kpfuzz::xdr_roundtrip(xdr_ctxstatus_v2, x);
        break;
    case 2:
        kpfuzz::xdr_roundtrip(xdr_volumes_reply, x);
        break;
    case 3:
        kpfuzz::xdr_roundtrip(xdr_rstart_reply, x);
        break;
    case 4:
        kpfuzz::xdr_roundtrip(xdr_versions_reply, x);
        break;
    case 5:
        kpfuzz::xdr_roundtrip(xdr_save_reply, x);
        break;
    case 6:
        kpfuzz::xdr_roundtrip(xdr_lookup_reply, x);
        break;
    case 7:
        kpfuzz::xdr_roundtrip(xdr_rstatus_reply, x);
        break;
    case 8:
        kpfuzz::xdr_roundtrip(xdr_rdzinfo_reply, x);
        break;
    case 9:
        kpfuzz::xdr_roundtrip(xdr_deviceless_ret, x);
        break;
    case 10:
        kpfuzz::xdr_roundtrip(xdr_ctxinfo, x);
        break;
    case 11:
        kpfuzz::xdr_roundtrip(xdr_ctxstatus, x);
        break;
    case 12:
        kpfuzz::xdr_roundtrip(xdr_bxr_res_stat_result_t, x);
        break;
    case 13:
        kpfuzz::xdr_roundtrip(xdr_datazone_key_reply, x);
        break;
    case 14:
        kpfuzz::xdr_roundtrip(xdr_bxr_string_reply, x);
        break;
    case 15:
        kpfuzz::xdr_roundtrip(xdr_secret_qop_reply, x);
        break;
    case 16:
        kpfuzz::xdr_roundtrip(xdr_snode_capabilities_list, x);
        break;
    case 17:
        kpfuzz::xdr_roundtrip(xdr_req_result_t, x);
        break;
    case 18:
        kpfuzz::xdr_roundtrip(xdr_vmbackup_reply, x);
        break;
    case 19:
        kpfuzz::xdr_roundtrip(xdr_vmbackup_errors, x);
        break;
    default:
        break;
    }
    return 0;
}
