/*
** XDR of DOS and NT client attributes.
*/
#include "bxr/lib/storage/dosattr.h"

#include "bxr/lib/storage/vssattr.h"
#include "bxr/libasm/xdrlist.h"

#include <stdlib.h>

bool_t xdr_dosfilename(XDR *xdrs, char **name)
{
    return __krzm_xdr_string(xdrs, name, CA_DOSNAME_MAX);
}

bool_t xdr_dosfilename20(XDR *xdrs, char name[CA_DOSNAME20_SIZE])
{
    return __krzm_xdr_opaque(xdrs, name, CA_DOSNAME20_SIZE);
}

bool_t xdr_dosdirentry(XDR *xdrs, dosdirentry **list)
{
    return xdr_list(xdrs, list, [](XDR *x, dosdirentry *e) { return xdr_dosfilename(x, &e->name); });
}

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

bool_t xdr__ntattr(XDR *xdrs, _ntattr *nt)
{
    if (xdrs->x_op == XDR_FREE) return xdr_ntextattr(xdrs, &nt->ext);
    return __krzm_xdr_uint64_t(xdrs, &nt->size) && __krzm_xdr_int64_t(xdrs, &nt->mtime) &&
           __krzm_xdr_int64_t(xdrs, &nt->ctime) && __krzm_xdr_int64_t(xdrs, &nt->atime) &&
           __krzm_xdr_uint64_t(xdrs, &nt->value5) && __krzm_xdr_uint32_t(xdrs, &nt->nlink) &&
           __krzm_xdr_uint32_t(xdrs, &nt->ntattr) && __krzm_xdr_uint32_t(xdrs, &nt->kpattr) &&
           xdr_ntextattr(xdrs, &nt->ext);
}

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

bool_t xdr__ntattr_proc(XDR *xdrs, void *nt)
{
    return xdr__ntattr(xdrs, (_ntattr *)nt);
}
