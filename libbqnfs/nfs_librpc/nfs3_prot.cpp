/*
** XDR routines of the NFS version 3 and MOUNT version 3 records (RFC 1813)
** that rpcgen does not write as they are laid out: the handle, the flat
** optional arms, the arguments with a choice or sent in one run, the results
** over their arms' generated routines, the MOUNT reply and the lists.
** Reply lists are walked in a loop, never by recursion, so that a server's
** long list cannot exhaust the stack.
*/
#include "libbqnfs/nfs_librpc/nfs3_prot.h"

#include <stdlib.h>
#include <string.h>
#include <utility>

#define U32(x) __krzm_xdr_uint32_t(xdrs, &(x))
#define U64(x) __krzm_xdr_uint64_t(xdrs, &(x))
#define BOOL(x) __krzm_xdr_bool(xdrs, &(x))

bool_t xdr_nfs_fh3(XDR *xdrs, nfs_fh3 *objp)
{
    return __krzm_xdr_bytes(xdrs, &objp->data_val, &objp->data_len, NFS3_FHSIZE);
}

bool_t xdr_post_op_attr(XDR *xdrs, post_op_attr *objp)
{
    if (!BOOL(objp->attributes_follow)) return 0;
    return !objp->attributes_follow || xdr_fattr3(xdrs, &objp->attributes);
}

bool_t xdr_pre_op_attr(XDR *xdrs, pre_op_attr *objp)
{
    if (!BOOL(objp->attributes_follow)) return 0;
    return !objp->attributes_follow || xdr_wcc_attr(xdrs, &objp->attributes);
}

bool_t xdr_post_op_fh3(XDR *xdrs, post_op_fh3 *objp)
{
    if (xdrs->x_op == XDR_FREE) return xdr_nfs_fh3(xdrs, &objp->handle);
    if (!BOOL(objp->handle_follows)) return 0;
    return !objp->handle_follows || xdr_nfs_fh3(xdrs, &objp->handle);
}

static bool_t xdr_set_u32(XDR *xdrs, bool_t *set, uint32_t *v)
{
    if (!BOOL(*set)) return 0;
    return !*set || U32(*v);
}

static bool_t xdr_set_time(XDR *xdrs, uint32_t *how, nfstime3 *t)
{
    if (!U32(*how)) return 0;
    return *how != SET_TO_CLIENT_TIME || xdr_nfstime3(xdrs, t);
}

bool_t xdr_sattr3(XDR *xdrs, sattr3 *objp)
{
    if (!xdr_set_u32(xdrs, &objp->set_mode, &objp->mode) || !xdr_set_u32(xdrs, &objp->set_uid, &objp->uid) ||
        !xdr_set_u32(xdrs, &objp->set_gid, &objp->gid))
        return 0;
    if (!BOOL(objp->set_size)) return 0;
    if (objp->set_size && !U64(objp->size)) return 0;
    return xdr_set_time(xdrs, &objp->set_atime, &objp->atime) &&
           xdr_set_time(xdrs, &objp->set_mtime, &objp->mtime);
}

/* ---- arguments ---- */

bool_t xdr_SETATTR3args(XDR *xdrs, SETATTR3args *objp)
{
    if (!xdr_nfs_fh3(xdrs, &objp->object) || !xdr_sattr3(xdrs, &objp->new_attributes) || !BOOL(objp->check))
        return 0;
    return !objp->check || xdr_nfstime3(xdrs, &objp->obj_ctime);
}

/*
** The data are the last item of the call. An unfragmented record stream sends
** a long run of bytes straight out as the end of the record, so data and
** padding go out in one run: a short tail after it would start a new record.
*/
static bool_t put_padded(XDR *xdrs, const char *data, unsigned int len)
{
    unsigned int pad = (4 - (len & 3)) & 3;
    if (pad == 0) return len == 0 || xdr_putbytes(xdrs, data, len);
    char *tmp = (char *)malloc((size_t)len + pad);
    if (tmp == nullptr) return 0;
    memcpy(tmp, data, len);
    memset(tmp + len, 0, pad);
    bool_t ok = xdr_putbytes(xdrs, tmp, len + pad);
    free(tmp);
    return ok;
}

bool_t xdr_WRITE3args(XDR *xdrs, WRITE3args *objp)
{
    if (!xdr_nfs_fh3(xdrs, &objp->file) || !U64(objp->offset) || !U32(objp->count) || !U32(objp->stable))
        return 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (objp->data_len > 0 && objp->data_val == nullptr) return 0;
        return U32(objp->data_len) && put_padded(xdrs, objp->data_val, objp->data_len);
    }
    return __krzm_xdr_bytes(xdrs, &objp->data_val, &objp->data_len, XDR_MAX_COUNTED);
}

bool_t xdr_CREATE3args(XDR *xdrs, CREATE3args *objp)
{
    if (!xdr_diropargs3(xdrs, &objp->where) || !U32(objp->mode)) return 0;
    if (objp->mode == EXCLUSIVE) return __krzm_xdr_opaque(xdrs, objp->verf, NFS3_CREATEVERFSIZE);
    return xdr_sattr3(xdrs, &objp->obj_attributes);
}

bool_t xdr_MKDIR3args(XDR *xdrs, MKDIR3args *objp)
{
    return xdr_diropargs3(xdrs, &objp->where) && xdr_sattr3(xdrs, &objp->attributes);
}

/* ---- results ---- */

namespace
{

/*
** A result: its status, then the parts of its arms in the order they are
** sent, a part of status 0 only when the status is 0. Free runs every part:
** the records are zeroed before a decode, so arms the status did not select
** hold nothing.
*/
template <class... Part> bool_t result(XDR *xdrs, nfsstat3 *status, Part... parts)
{
    if (xdrs->x_op != XDR_FREE && !U32(*status)) return 0;
    bool selected = *status == 0 || xdrs->x_op == XDR_FREE;
    return ((!parts.first || selected ? parts.second() : 1) && ...);
}

// A part of every arm, and one of status 0.
template <class F> std::pair<bool, F> any(F f)
{
    return {false, f};
}
template <class F> std::pair<bool, F> ok(F f)
{
    return {true, f};
}

} // namespace

#define ARM(routine) [=] { return routine(xdrs, objp); }

bool_t xdr_GETATTR3res(XDR *xdrs, GETATTR3res *objp)
{
    return result(xdrs, &objp->status, ok(ARM(xdr_GETATTR3resok)));
}

bool_t xdr_SETATTR3res(XDR *xdrs, SETATTR3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_SETATTR3resany)));
}

bool_t xdr_LOOKUP3res(XDR *xdrs, LOOKUP3res *objp)
{
    return result(xdrs, &objp->status, ok(ARM(xdr_LOOKUP3resok)), any(ARM(xdr_LOOKUP3resany)));
}

bool_t xdr_ACCESS3res(XDR *xdrs, ACCESS3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_ACCESS3resany)), ok(ARM(xdr_ACCESS3resok)));
}

bool_t xdr_READ3res(XDR *xdrs, READ3res *objp)
{
    auto data = [=] { return __krzm_xdr_bytes(xdrs, &objp->data_val, &objp->data_len, XDR_MAX_COUNTED); };
    return result(xdrs, &objp->status, any(ARM(xdr_READ3resany)), ok(ARM(xdr_READ3resok)), ok(data));
}

bool_t xdr_WRITE3res(XDR *xdrs, WRITE3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_WRITE3resany)), ok(ARM(xdr_WRITE3resok)));
}

bool_t xdr_CREATE3res(XDR *xdrs, CREATE3res *objp)
{
    return result(xdrs, &objp->status, ok(ARM(xdr_CREATE3resok)), any(ARM(xdr_CREATE3resany)));
}

bool_t xdr_MKDIR3res(XDR *xdrs, MKDIR3res *objp)
{
    return xdr_CREATE3res(xdrs, objp);
}

bool_t xdr_REMOVE3res(XDR *xdrs, REMOVE3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_REMOVE3resany)));
}

bool_t xdr_RMDIR3res(XDR *xdrs, RMDIR3res *objp)
{
    return xdr_REMOVE3res(xdrs, objp);
}

bool_t xdr_RENAME3res(XDR *xdrs, RENAME3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_RENAME3resany)));
}

bool_t xdr_READDIR3res(XDR *xdrs, READDIR3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_READDIR3resany)), ok(ARM(xdr_READDIR3resok)));
}

bool_t xdr_READDIRPLUS3res(XDR *xdrs, READDIRPLUS3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_READDIRPLUS3resany)), ok(ARM(xdr_READDIRPLUS3resok)));
}

bool_t xdr_FSSTAT3res(XDR *xdrs, FSSTAT3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_FSSTAT3resany)), ok(ARM(xdr_FSSTAT3resok)));
}

bool_t xdr_FSINFO3res(XDR *xdrs, FSINFO3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_FSINFO3resany)), ok(ARM(xdr_FSINFO3resok)));
}

bool_t xdr_COMMIT3res(XDR *xdrs, COMMIT3res *objp)
{
    return result(xdrs, &objp->status, any(ARM(xdr_COMMIT3resany)), ok(ARM(xdr_COMMIT3resok)));
}

namespace
{

/*
** A list as RFC 1813 sends it: a presence word before each node (its
** generated routine, next not on the wire) and a zero word at its end.
** Decoding appends at a tail pointer; free walks the list.
*/
template <class N, N *N::*next, bool_t (*node)(XDR *, N *)> bool_t walk(XDR *xdrs, N **head)
{
    if (xdrs->x_op == XDR_FREE) {
        for (N *e = *head; e != nullptr;) {
            N *after = e->*next;
            node(xdrs, e);
            free(e);
            e = after;
        }
        *head = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        for (N *e = *head;; e = e->*next) {
            bool_t more = e != nullptr;
            if (!BOOL(more)) return 0;
            if (!more) return 1;
            if (!node(xdrs, e)) return 0;
        }
    }
    N **tail = head;
    *head = nullptr;
    for (;;) {
        bool_t more = 0;
        if (!BOOL(more)) return 0;
        if (!more) return 1;
        N *e = (N *)calloc(1, sizeof *e);
        if (e == nullptr) return 0;
        *tail = e;
        tail = &(e->*next);
        if (!node(xdrs, e)) return 0;
    }
}

} // namespace

bool_t xdr_entry3_list(XDR *xdrs, entry3_list *head)
{
    return walk<entry3, &entry3::nextentry, xdr_entry3>(xdrs, head);
}

bool_t xdr_entryplus3_list(XDR *xdrs, entryplus3_list *head)
{
    return walk<entryplus3, &entryplus3::nextentry, xdr_entryplus3>(xdrs, head);
}

bool_t xdr_groupnode_list(XDR *xdrs, groupnode_list *head)
{
    return walk<groupnode, &groupnode::gr_next, xdr_groupnode>(xdrs, head);
}

bool_t xdr_exports(XDR *xdrs, exports *objp)
{
    return walk<exportnode, &exportnode::ex_next, xdr_exportnode>(xdrs, objp);
}

/* ---- MOUNT ---- */

static bool_t xdr_flavour_proc(XDR *xdrs, void *objp)
{
    return __krzm_xdr_int32_t(xdrs, (int32_t *)objp);
}

bool_t xdr_mountres3(XDR *xdrs, mountres3 *objp)
{
    auto flavours = [=] {
        return __krzm_xdr_array(xdrs, (char **)&objp->auth_flavors_val, &objp->auth_flavors_len, XDR_MAX_COUNTED,
                                sizeof(int32_t), xdr_flavour_proc);
    };
    auto handle = [=] { return xdr_nfs_fh3(xdrs, &objp->fhandle); }; // FHSIZE3 bytes at most
    return result(xdrs, &objp->fhs_status, ok(handle), ok(flavours));
}
