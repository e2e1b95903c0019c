/*
** XDR routines of the NFS version 3 and MOUNT version 3 records (RFC 1813)
** that have optional arms or lists; the plain ones are generated from
** nfs3_rec.x.
** Reply lists are walked in a loop, never by recursion, so that a server's
** long list cannot exhaust the stack.
*/
#include "libbqnfs/nfs_librpc/nfs3_prot.h"

#include <stdlib.h>
#include <string.h>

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

static bool_t xdr_pre_op_attr(XDR *xdrs, pre_op_attr *objp)
{
    if (!BOOL(objp->attributes_follow)) return 0;
    return !objp->attributes_follow || xdr_wcc_attr(xdrs, &objp->attributes);
}

bool_t xdr_wcc_data(XDR *xdrs, wcc_data *objp)
{
    return xdr_pre_op_attr(xdrs, &objp->before) && xdr_post_op_attr(xdrs, &objp->after);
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

/*
** Free runs every arm: the records are zeroed before a decode, so arms the
** status did not select hold nothing.
*/
#define STATUS(s)                                                                                            \
    do {                                                                                                     \
        if (xdrs->x_op != XDR_FREE && !U32(s)) return 0;                                                     \
    } while (0)
#define OK(s) ((s) == 0 || xdrs->x_op == XDR_FREE)

bool_t xdr_GETATTR3res(XDR *xdrs, GETATTR3res *objp)
{
    STATUS(objp->status);
    return !OK(objp->status) || xdr_fattr3(xdrs, &objp->obj_attributes);
}

bool_t xdr_SETATTR3res(XDR *xdrs, SETATTR3res *objp)
{
    STATUS(objp->status);
    return xdr_wcc_data(xdrs, &objp->obj_wcc);
}

bool_t xdr_LOOKUP3res(XDR *xdrs, LOOKUP3res *objp)
{
    STATUS(objp->status);
    if (OK(objp->status) &&
        (!xdr_nfs_fh3(xdrs, &objp->object) || !xdr_post_op_attr(xdrs, &objp->obj_attributes)))
        return 0;
    return xdr_post_op_attr(xdrs, &objp->dir_attributes);
}

bool_t xdr_ACCESS3res(XDR *xdrs, ACCESS3res *objp)
{
    STATUS(objp->status);
    if (!xdr_post_op_attr(xdrs, &objp->obj_attributes)) return 0;
    return !OK(objp->status) || U32(objp->access);
}

bool_t xdr_READ3res(XDR *xdrs, READ3res *objp)
{
    STATUS(objp->status);
    if (!xdr_post_op_attr(xdrs, &objp->file_attributes)) return 0;
    if (!OK(objp->status)) return 1;
    return U32(objp->count) && BOOL(objp->eof) &&
           __krzm_xdr_bytes(xdrs, &objp->data_val, &objp->data_len, XDR_MAX_COUNTED);
}

bool_t xdr_WRITE3res(XDR *xdrs, WRITE3res *objp)
{
    STATUS(objp->status);
    if (!xdr_wcc_data(xdrs, &objp->file_wcc)) return 0;
    if (!OK(objp->status)) return 1;
    return U32(objp->count) && U32(objp->committed) &&
           __krzm_xdr_opaque(xdrs, objp->verf, NFS3_WRITEVERFSIZE);
}

bool_t xdr_CREATE3res(XDR *xdrs, CREATE3res *objp)
{
    STATUS(objp->status);
    if (OK(objp->status) &&
        (!xdr_post_op_fh3(xdrs, &objp->obj) || !xdr_post_op_attr(xdrs, &objp->obj_attributes)))
        return 0;
    return xdr_wcc_data(xdrs, &objp->dir_wcc);
}

bool_t xdr_MKDIR3res(XDR *xdrs, MKDIR3res *objp)
{
    return xdr_CREATE3res(xdrs, objp);
}

bool_t xdr_REMOVE3res(XDR *xdrs, REMOVE3res *objp)
{
    STATUS(objp->status);
    return xdr_wcc_data(xdrs, &objp->dir_wcc);
}

bool_t xdr_RMDIR3res(XDR *xdrs, RMDIR3res *objp)
{
    return xdr_REMOVE3res(xdrs, objp);
}

bool_t xdr_RENAME3res(XDR *xdrs, RENAME3res *objp)
{
    STATUS(objp->status);
    return xdr_wcc_data(xdrs, &objp->fromdir_wcc) && xdr_wcc_data(xdrs, &objp->todir_wcc);
}

/*
** A list of directory entries: a presence word before each entry and a zero
** word at its end. Decoding appends to a tail pointer; free walks the list.
*/
static bool_t xdr_entry3_list(XDR *xdrs, entry3 **head)
{
    if (xdrs->x_op == XDR_FREE) {
        entry3 *e = *head;
        while (e != nullptr) {
            entry3 *next = e->nextentry;
            free(e->name);
            free(e);
            e = next;
        }
        *head = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        for (entry3 *e = *head;; e = e->nextentry) {
            bool_t more = e != nullptr;
            if (!BOOL(more)) return 0;
            if (!more) return 1;
            if (!U64(e->fileid) || !__krzm_xdr_string(xdrs, &e->name, XDR_MAX_COUNTED) || !U64(e->cookie))
                return 0;
        }
    }
    entry3 **tail = head;
    *head = nullptr;
    for (;;) {
        bool_t more = 0;
        if (!BOOL(more)) return 0;
        if (!more) return 1;
        entry3 *e = (entry3 *)calloc(1, sizeof *e);
        if (e == nullptr) return 0;
        *tail = e;
        tail = &e->nextentry;
        if (!U64(e->fileid) || !__krzm_xdr_string(xdrs, &e->name, XDR_MAX_COUNTED) || !U64(e->cookie))
            return 0;
    }
}

bool_t xdr_READDIR3res(XDR *xdrs, READDIR3res *objp)
{
    STATUS(objp->status);
    if (!xdr_post_op_attr(xdrs, &objp->dir_attributes)) return 0;
    if (!OK(objp->status)) return 1;
    return __krzm_xdr_opaque(xdrs, objp->cookieverf, NFS3_COOKIEVERFSIZE) &&
           xdr_entry3_list(xdrs, &objp->entries) && (xdrs->x_op == XDR_FREE || BOOL(objp->eof));
}

static bool_t xdr_entryplus3_body(XDR *xdrs, entryplus3 *e)
{
    return U64(e->fileid) && __krzm_xdr_string(xdrs, &e->name, XDR_MAX_COUNTED) && U64(e->cookie) &&
           xdr_post_op_attr(xdrs, &e->name_attributes) && xdr_post_op_fh3(xdrs, &e->name_handle);
}

static bool_t xdr_entryplus3_list(XDR *xdrs, entryplus3 **head)
{
    if (xdrs->x_op == XDR_FREE) {
        entryplus3 *e = *head;
        while (e != nullptr) {
            entryplus3 *next = e->nextentry;
            free(e->name);
            free(e->name_handle.handle.data_val);
            free(e);
            e = next;
        }
        *head = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        for (entryplus3 *e = *head;; e = e->nextentry) {
            bool_t more = e != nullptr;
            if (!BOOL(more)) return 0;
            if (!more) return 1;
            if (!xdr_entryplus3_body(xdrs, e)) return 0;
        }
    }
    entryplus3 **tail = head;
    *head = nullptr;
    for (;;) {
        bool_t more = 0;
        if (!BOOL(more)) return 0;
        if (!more) return 1;
        entryplus3 *e = (entryplus3 *)calloc(1, sizeof *e);
        if (e == nullptr) return 0;
        *tail = e;
        tail = &e->nextentry;
        if (!xdr_entryplus3_body(xdrs, e)) return 0;
    }
}

bool_t xdr_READDIRPLUS3res(XDR *xdrs, READDIRPLUS3res *objp)
{
    STATUS(objp->status);
    if (!xdr_post_op_attr(xdrs, &objp->dir_attributes)) return 0;
    if (!OK(objp->status)) return 1;
    return __krzm_xdr_opaque(xdrs, objp->cookieverf, NFS3_COOKIEVERFSIZE) &&
           xdr_entryplus3_list(xdrs, &objp->entries) && (xdrs->x_op == XDR_FREE || BOOL(objp->eof));
}

bool_t xdr_FSSTAT3res(XDR *xdrs, FSSTAT3res *objp)
{
    STATUS(objp->status);
    if (!xdr_post_op_attr(xdrs, &objp->obj_attributes)) return 0;
    if (!OK(objp->status)) return 1;
    return U64(objp->tbytes) && U64(objp->fbytes) && U64(objp->abytes) && U64(objp->tfiles) &&
           U64(objp->ffiles) && U64(objp->afiles) && U32(objp->invarsec);
}

bool_t xdr_FSINFO3res(XDR *xdrs, FSINFO3res *objp)
{
    STATUS(objp->status);
    if (!xdr_post_op_attr(xdrs, &objp->obj_attributes)) return 0;
    if (!OK(objp->status)) return 1;
    return U32(objp->rtmax) && U32(objp->rtpref) && U32(objp->rtmult) && U32(objp->wtmax) &&
           U32(objp->wtpref) && U32(objp->wtmult) && U32(objp->dtpref) && U64(objp->maxfilesize) &&
           xdr_nfstime3(xdrs, &objp->time_delta) && U32(objp->properties);
}

bool_t xdr_COMMIT3res(XDR *xdrs, COMMIT3res *objp)
{
    STATUS(objp->status);
    if (!xdr_wcc_data(xdrs, &objp->file_wcc)) return 0;
    return !OK(objp->status) || __krzm_xdr_opaque(xdrs, objp->verf, NFS3_WRITEVERFSIZE);
}

/* ---- MOUNT ---- */

bool_t xdr_dirpath(XDR *xdrs, char **objp)
{
    return __krzm_xdr_string(xdrs, objp, MNTPATHLEN);
}

static bool_t xdr_flavour_proc(XDR *xdrs, void *objp)
{
    return __krzm_xdr_int32_t(xdrs, (int32_t *)objp);
}

bool_t xdr_mountres3(XDR *xdrs, mountres3 *objp)
{
    STATUS(objp->fhs_status);
    if (!OK(objp->fhs_status)) return 1;
    return __krzm_xdr_bytes(xdrs, &objp->fhandle.data_val, &objp->fhandle.data_len, FHSIZE3) &&
           __krzm_xdr_array(xdrs, (char **)&objp->auth_flavors_val, &objp->auth_flavors_len, XDR_MAX_COUNTED,
                            sizeof(int32_t), xdr_flavour_proc);
}

static void free_groups(groupnode *g)
{
    while (g != nullptr) {
        groupnode *next = g->gr_next;
        free(g->gr_name);
        free(g);
        g = next;
    }
}

static bool_t xdr_groups(XDR *xdrs, groupnode **head)
{
    if (xdrs->x_op == XDR_FREE) {
        free_groups(*head);
        *head = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        for (groupnode *g = *head;; g = g->gr_next) {
            bool_t more = g != nullptr;
            if (!BOOL(more)) return 0;
            if (!more) return 1;
            if (!__krzm_xdr_string(xdrs, &g->gr_name, MNTNAMLEN)) return 0;
        }
    }
    groupnode **tail = head;
    *head = nullptr;
    for (;;) {
        bool_t more = 0;
        if (!BOOL(more)) return 0;
        if (!more) return 1;
        groupnode *g = (groupnode *)calloc(1, sizeof *g);
        if (g == nullptr) return 0;
        *tail = g;
        tail = &g->gr_next;
        if (!__krzm_xdr_string(xdrs, &g->gr_name, MNTNAMLEN)) return 0;
    }
}

bool_t xdr_exports(XDR *xdrs, exports *objp)
{
    if (xdrs->x_op == XDR_FREE) {
        exportnode *e = *objp;
        while (e != nullptr) {
            exportnode *next = e->ex_next;
            free(e->ex_dir);
            free_groups(e->ex_groups);
            free(e);
            e = next;
        }
        *objp = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        for (exportnode *e = *objp;; e = e->ex_next) {
            bool_t more = e != nullptr;
            if (!BOOL(more)) return 0;
            if (!more) return 1;
            if (!xdr_dirpath(xdrs, &e->ex_dir) || !xdr_groups(xdrs, &e->ex_groups)) return 0;
        }
    }
    exportnode **tail = objp;
    *objp = nullptr;
    for (;;) {
        bool_t more = 0;
        if (!BOOL(more)) return 0;
        if (!more) return 1;
        exportnode *e = (exportnode *)calloc(1, sizeof *e);
        if (e == nullptr) return 0;
        *tail = e;
        tail = &e->ex_next;
        if (!xdr_dirpath(xdrs, &e->ex_dir) || !xdr_groups(xdrs, &e->ex_groups)) return 0;
    }
}

/* ---- xdrproc_t forms ---- */

bool_t xdr_GETATTR3args_proc(XDR *xdrs, void *objp)
{
    return xdr_GETATTR3args(xdrs, (GETATTR3args *)objp);
}
bool_t xdr_SETATTR3args_proc(XDR *xdrs, void *objp)
{
    return xdr_SETATTR3args(xdrs, (SETATTR3args *)objp);
}
bool_t xdr_LOOKUP3args_proc(XDR *xdrs, void *objp)
{
    return xdr_LOOKUP3args(xdrs, (LOOKUP3args *)objp);
}
bool_t xdr_ACCESS3args_proc(XDR *xdrs, void *objp)
{
    return xdr_ACCESS3args(xdrs, (ACCESS3args *)objp);
}
bool_t xdr_READ3args_proc(XDR *xdrs, void *objp)
{
    return xdr_READ3args(xdrs, (READ3args *)objp);
}
bool_t xdr_WRITE3args_proc(XDR *xdrs, void *objp)
{
    return xdr_WRITE3args(xdrs, (WRITE3args *)objp);
}
bool_t xdr_CREATE3args_proc(XDR *xdrs, void *objp)
{
    return xdr_CREATE3args(xdrs, (CREATE3args *)objp);
}
bool_t xdr_MKDIR3args_proc(XDR *xdrs, void *objp)
{
    return xdr_MKDIR3args(xdrs, (MKDIR3args *)objp);
}
bool_t xdr_REMOVE3args_proc(XDR *xdrs, void *objp)
{
    return xdr_REMOVE3args(xdrs, (REMOVE3args *)objp);
}
bool_t xdr_RENAME3args_proc(XDR *xdrs, void *objp)
{
    return xdr_RENAME3args(xdrs, (RENAME3args *)objp);
}
bool_t xdr_READDIR3args_proc(XDR *xdrs, void *objp)
{
    return xdr_READDIR3args(xdrs, (READDIR3args *)objp);
}
bool_t xdr_READDIRPLUS3args_proc(XDR *xdrs, void *objp)
{
    return xdr_READDIRPLUS3args(xdrs, (READDIRPLUS3args *)objp);
}
bool_t xdr_FSSTAT3args_proc(XDR *xdrs, void *objp)
{
    return xdr_FSSTAT3args(xdrs, (FSSTAT3args *)objp);
}
bool_t xdr_FSINFO3args_proc(XDR *xdrs, void *objp)
{
    return xdr_FSINFO3args(xdrs, (FSINFO3args *)objp);
}
bool_t xdr_COMMIT3args_proc(XDR *xdrs, void *objp)
{
    return xdr_COMMIT3args(xdrs, (COMMIT3args *)objp);
}
bool_t xdr_GETATTR3res_proc(XDR *xdrs, void *objp)
{
    return xdr_GETATTR3res(xdrs, (GETATTR3res *)objp);
}
bool_t xdr_SETATTR3res_proc(XDR *xdrs, void *objp)
{
    return xdr_SETATTR3res(xdrs, (SETATTR3res *)objp);
}
bool_t xdr_LOOKUP3res_proc(XDR *xdrs, void *objp)
{
    return xdr_LOOKUP3res(xdrs, (LOOKUP3res *)objp);
}
bool_t xdr_ACCESS3res_proc(XDR *xdrs, void *objp)
{
    return xdr_ACCESS3res(xdrs, (ACCESS3res *)objp);
}
bool_t xdr_READ3res_proc(XDR *xdrs, void *objp)
{
    return xdr_READ3res(xdrs, (READ3res *)objp);
}
bool_t xdr_WRITE3res_proc(XDR *xdrs, void *objp)
{
    return xdr_WRITE3res(xdrs, (WRITE3res *)objp);
}
bool_t xdr_CREATE3res_proc(XDR *xdrs, void *objp)
{
    return xdr_CREATE3res(xdrs, (CREATE3res *)objp);
}
bool_t xdr_MKDIR3res_proc(XDR *xdrs, void *objp)
{
    return xdr_MKDIR3res(xdrs, (MKDIR3res *)objp);
}
bool_t xdr_REMOVE3res_proc(XDR *xdrs, void *objp)
{
    return xdr_REMOVE3res(xdrs, (REMOVE3res *)objp);
}
bool_t xdr_RMDIR3res_proc(XDR *xdrs, void *objp)
{
    return xdr_RMDIR3res(xdrs, (RMDIR3res *)objp);
}
bool_t xdr_RENAME3res_proc(XDR *xdrs, void *objp)
{
    return xdr_RENAME3res(xdrs, (RENAME3res *)objp);
}
bool_t xdr_READDIR3res_proc(XDR *xdrs, void *objp)
{
    return xdr_READDIR3res(xdrs, (READDIR3res *)objp);
}
bool_t xdr_READDIRPLUS3res_proc(XDR *xdrs, void *objp)
{
    return xdr_READDIRPLUS3res(xdrs, (READDIRPLUS3res *)objp);
}
bool_t xdr_FSSTAT3res_proc(XDR *xdrs, void *objp)
{
    return xdr_FSSTAT3res(xdrs, (FSSTAT3res *)objp);
}
bool_t xdr_FSINFO3res_proc(XDR *xdrs, void *objp)
{
    return xdr_FSINFO3res(xdrs, (FSINFO3res *)objp);
}
bool_t xdr_COMMIT3res_proc(XDR *xdrs, void *objp)
{
    return xdr_COMMIT3res(xdrs, (COMMIT3res *)objp);
}
bool_t xdr_dirpath_proc(XDR *xdrs, void *objp)
{
    return xdr_dirpath(xdrs, (char **)objp);
}
bool_t xdr_mountres3_proc(XDR *xdrs, void *objp)
{
    return xdr_mountres3(xdrs, (mountres3 *)objp);
}
bool_t xdr_exports_proc(XDR *xdrs, void *objp)
{
    return xdr_exports(xdrs, (exports *)objp);
}
