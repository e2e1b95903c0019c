// Replies of the media daemon as a daemon sends them: the first byte picks
// the reply filter (low bits) and whether the stream knows its size (memory)
// or hands bytes out as they come (bit 0x80). What decodes must encode, and
// its encoding must decode to the same bytes again; whatever fails is
// released through the free direction.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_rec.h"
#include "fuzz/xdrpeer.h"

#include <vector>

using kpfuzz::peerstream;
using kpfuzz::xdr_roundtrip;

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
        xdr_roundtrip(xdr_mm_device_info_reply, x);
        break;
    case 1:
        xdr_roundtrip(xdr_mm_device_info_reply_v2, x);
        break;
    case 2:
        xdr_roundtrip(xdr_mm_device_info_reply_v3, x);
        break;
    case 3:
        xdr_roundtrip(xdr_mm_vol_info_reply, x);
        break;
    case 4:
        xdr_roundtrip(xdr_sstart_reply, x);
        break;
    case 5:
        xdr_roundtrip(xdr_sstart5_reply, x);
        break;
    case 6:
        xdr_roundtrip(xdr_sstart_ext_reply, x);
        break;
    case 7:
        xdr_roundtrip(xdr_send_reply, x);
        break;
    case 8:
        xdr_roundtrip(xdr_activesession_reply, x);
        break;
    case 9:
        xdr_roundtrip(xdr_mm_handoff_reply, x);
        break;
    case 10:
        xdr_roundtrip(xdr_mm_host_device_reply, x);
        break;
    case 11:
        xdr_roundtrip(xdr_ichunk_setup_results, x);
        break;
    case 12:
        xdr_roundtrip(xdr_dfa_setup_reply, x);
        break;
    case 13:
        xdr_roundtrip(xdr_dirct_file_rlist_t, x);
        break;
    case 14:
        xdr_roundtrip(xdr_crstart_reply, x);
        break;
    case 15:
        xdr_roundtrip(xdr_rstart_reply, x);
        break;
    case 16:
        xdr_roundtrip(xdr_rstatus_reply, x);
        break;
    case 17:
        xdr_roundtrip(xdr_mm_reply, x);
        break;
    case 18:
        xdr_roundtrip(xdr_ichunk_recitem, x);
        break;
    case 19:
        xdr_roundtrip(xdr_ssid_dev_info, x);
        break;
    default:
        break;
    }
    // The clone-read reply records the stream it decoded from, which ends here.
    get_bxr_t_varp()->clone_xdrs = nullptr;
    return 0;
}
