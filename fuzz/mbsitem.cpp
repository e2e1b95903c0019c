// The stream items a scouting external module writes on its standard output:
// messages (a boolean, then one item) until a false or the end of the bytes.
// Every item is freed; nothing may crash, leak or hang.
#include "bxr/libasm/mbsitem.h"

#include "rpc/lib/xdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    XDR x;
    __krzm_xdrmem_create(&x, (char *)data, (unsigned)size, XDR_DECODE);
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(&x, &more) || !more) break;
        mbs_item it = {};
        bool_t ok = xdr_mbs_item(&x, &it);
        mbs_item_free(&it);
        if (!ok) break;
    }
    xdr_destroy(&x);
    return 0;
}
