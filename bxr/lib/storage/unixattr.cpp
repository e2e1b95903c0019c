/*
** XDR of UNIX client attributes that rpcgen has no form for (the records of
** unixattr_rec.x are generated): the entry lists, the extension unions whose
** arms are members side by side, and the xdrproc_t forms.
*/
#include "bxr/lib/storage/unixattr.h"

#include "bxr/lib/sfhead.h"
#include "bxr/lib/xdrlist.h"

#include <stdlib.h>
#include <string.h>

/* The generated routine as an untyped element routine (callers pass it to __krzm_xdr_pointer). */
bool_t xdr_nunixfileentry(XDR *xdrs, void *id)
{
    return xdr_nunixfileid(xdrs, (nunixfileid *)id);
}

/* Lists: the walker checks each more word is 0 or 1 and does not recurse (rpcgen's does). */
bool_t xdr_odirentry(XDR *xdrs, odirentry **list)
{
    return xdr_list(xdrs, list, [](XDR *x, odirentry *e) {
        return __krzm_xdr_string(x, &e->name, CA_NAME_MAX) && xdr_ounixfileid(x, &e->fid);
    });
}

bool_t xdr_ndirentry(XDR *xdrs, ndirentry **list)
{
    return xdr_list(xdrs, list, [](XDR *x, ndirentry *e) {
        return __krzm_xdr_string(x, &e->name, CA_NAME_MAX) && __krzm_xdr_u_long(x, &e->fileno);
    });
}

/* Arms side by side (path serves kinds 2, 3 and 7); free releases every member. */
bool_t xdr_extattr(XDR *xdrs, extattr *ext)
{
    if (xdrs->x_op == XDR_FREE) {
        xdr_odirentry(xdrs, &ext->odir);
        xdr_ndirentry(xdrs, &ext->ndir);
        free(ext->path);
        free(ext->nfe);
        free(ext->bytes_val);
        ext->path = nullptr;
        ext->nfe = nullptr;
        ext->bytes_val = nullptr;
        return 1;
    }
    if (!__krzm_xdr_int32_t(xdrs, &ext->exttype)) return 0;
    switch (ext->exttype) {
    case 0:
        return 1;
    case 1:
        return xdr_odirentry(xdrs, &ext->odir);
    case 2:
    case 3:
        return __krzm_xdr_string(xdrs, &ext->path, CA_PATH_MAX);
    case 4:
        return xdr_ndirentry(xdrs, &ext->ndir);
    case 5:
        return __krzm_xdr_pointer(xdrs, (char **)&ext->nfe, sizeof(nunixfileid), xdr_nunixfileentry);
    case 6:
        return __krzm_xdr_uint64_t(xdrs, &ext->size64);
    case 7:
        return __krzm_xdr_string(xdrs, &ext->path, CA_PATH_MAX) && __krzm_xdr_uint64_t(xdrs, &ext->size64);
    case 8:
        return __krzm_xdr_uint64_t(xdrs, &ext->size64) && __krzm_xdr_uint64_t(xdrs, &ext->value) &&
               __krzm_xdr_bytes(xdrs, &ext->bytes_val, &ext->bytes_len, XDR_MAX_COUNTED);
    case 9:
        return __krzm_xdr_u_long(xdrs, &ext->word);
    default:
        return 0;
    }
}

/* Arms side by side: kind 3 extends kind 2's words. */
bool_t xdr_fsextensions(XDR *xdrs, fsextensions *fs)
{
    if (xdrs->x_op == XDR_FREE) return 1;
    if (!__krzm_xdr_int32_t(xdrs, &fs->fstype)) return 0;
    switch (fs->fstype) {
    case 0:
    case 1:
        return 1;
    case 2:
        return __krzm_xdr_uint32_t(xdrs, &fs->w[0]) && __krzm_xdr_uint32_t(xdrs, &fs->w[1]);
    case 3:
        if (!__krzm_xdr_uint32_t(xdrs, &fs->w[0]) || !__krzm_xdr_uint32_t(xdrs, &fs->w[1]) ||
            !__krzm_xdr_u_long(xdrs, &fs->l))
            return 0;
        for (int i = 0; i < CA_FSARRAY; i++)
            if (!__krzm_xdr_u_long(xdrs, &fs->a[i])) return 0;
        for (int i = 0; i < CA_FSARRAY; i++)
            if (!__krzm_xdr_u_long(xdrs, &fs->b[i])) return 0;
        return 1;
    default:
        return 0;
    }
}

/* xdrproc_t forms of the generated routines, which callers pass untyped. */
bool_t xdr_unixattr_proc(XDR *xdrs, void *ua)
{
    return xdr_unixattr(xdrs, (unixattr *)ua);
}

bool_t xdr_fsattr_proc(XDR *xdrs, void *fa)
{
    return xdr_fsattr(xdrs, (fsattr *)fa);
}
