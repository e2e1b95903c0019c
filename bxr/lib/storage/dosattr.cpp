/*
** XDR of DOS and NT client attributes that rpcgen has no form for (the
** records of dosattr_rec.x are generated).
*/
#include "bxr/lib/storage/dosattr.h"

#include "bxr/lib/storage/vssattr.h"
#include "bxr/lib/xdrlist.h"

#include <stdlib.h>

/* The list: the walker checks each more word is 0 or 1 and does not recurse (rpcgen's does). */
bool_t xdr_dosdirentry(XDR *xdrs, dosdirentry **list)
{
    return xdr_list(xdrs, list, [](XDR *x, dosdirentry *e) { return xdr_dosfilename(x, &e->name); });
}

/* Arms side by side (path serves kinds 1 and 3), which rpcgen has no form for. */
bool_t xdr_ntextattr(XDR *xdrs, ntextattr *ext)
{
    if (xdrs->x_op == XDR_FREE) {
        /* Every member, whatever exttype says: a failed decode may have set several. */
        xdr_dosfilename(xdrs, &ext->path);
        xdr_dosdirentry(xdrs, &ext->dir);
        xdr_opt<dosvssdirentry, xdr_dosvssdirentry>(xdrs, &ext->vss1);
        xdr_opt<dosvssdirentry_v2, xdr_dosvssdirentry_v2>(xdrs, &ext->vss);
        xdr_opt<dosossrdirentry_v1, xdr_dosossrdirentry_v1>(xdrs, &ext->ossr);
        return 1;
    }
    if (!__krzm_xdr_int32_t(xdrs, &ext->exttype)) return 0;
    switch (ext->exttype) {
    case 0:
        return 1;
    case 1:
    case 3:
        return xdr_dosfilename(xdrs, &ext->path);
    case 2:
        return xdr_dosdirentry(xdrs, &ext->dir);
    case 4:
        return xdr_opt<dosvssdirentry, xdr_dosvssdirentry>(xdrs, &ext->vss1);
    case 5:
        return xdr_opt<dosvssdirentry_v2, xdr_dosvssdirentry_v2>(xdrs, &ext->vss);
    case 6:
        return xdr_opt<dosossrdirentry_v1, xdr_dosossrdirentry_v1>(xdrs, &ext->ossr);
    default:
        return 0;
    }
}

/* Not a record of its own: the DOS words converted to and from the NT record. */
bool_t xdr_odosattr(XDR *xdrs, _ntattr *nt)
{
    if (xdrs->x_op == XDR_FREE) return xdr_ntextattr(xdrs, &nt->ext);
    uint32_t word = nt->ntattr | nt->kpattr;
    int32_t mtime = (int32_t)nt->mtime;
    uint32_t size = (uint32_t)nt->size;
    if (!__krzm_xdr_uint32_t(xdrs, &word) || !__krzm_xdr_int32_t(xdrs, &mtime) ||
        !__krzm_xdr_uint32_t(xdrs, &size) || !xdr_dosdirentry(xdrs, &nt->ext.dir))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        nt->ntattr = word & 0xffffu;
        nt->kpattr = word & 0xffff0000u;
        nt->mtime = nt->atime = nt->ctime = mtime;
        nt->size = size;
        nt->value5 = 0;
        nt->ext.exttype = (word & (NTATTR_DIRECTORY | KPATTR_DIRECTORY)) ? 2 : 0;
    }
    return 1;
}

/* The xdrproc_t form of the generated routine, which callers pass untyped. */
bool_t xdr__ntattr_proc(XDR *xdrs, void *nt)
{
    return xdr__ntattr(xdrs, (_ntattr *)nt);
}
