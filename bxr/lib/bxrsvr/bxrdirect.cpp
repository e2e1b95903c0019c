/*
** The flush of a direct save session's stream.
*/
#include "bxr/lib/bxrsvr/bxrdirect.h"

#include "bxr/lib/bxr_varp.h"
#include "rpc/lib/xdr.h"

errinfo *bxr_mm_xdr_flush(void)
{
    bxr_t *t = get_bxr_t_varp();
    if (t == nullptr) return err_set(1, 22);
    XDR *x = &t->bxr_sc.sc_xdrs;
    if (x->x_ops != nullptr && x->x_ops->x_control != nullptr && xdr_control(x, XDR_CTL_FLUSH, nullptr))
        return nullptr;
    t->bxr_sc.sc_error = 1;
    return msg_create(71484, 25012, "xdr flush for mm session failed");
}
