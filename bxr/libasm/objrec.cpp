/*
** XDR of the object, list and offset-map records, and the decoders of the
** backup-API descriptor and application metadata in a save record.
*/
#include "bxr/libasm/objrec.h"

#include "bxr/libasm/clientattr.h"
#include "bxr/libasm/sfhead.h"
#include "bxr/libasm/xdrlist.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_kpui.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Encodes, decodes and frees the backup-API object descriptor and the application metadata wrapped
// around it, and extracts either from a save record's client attributes. The stream's x_op chooses
// the direction, so one routine serves all three, and the && chains stop at the first field that
// fails. get_app_meta and get_bsaattr run these routines over bytes in memory through
// decode_bytes, which releases a partial decode. get_app_meta replaces the record's attributes by
// the inner ones, whereas get_bsaattr leaves the record unchanged.
bool_t xdr_bqbsa_uint32_t(XDR *xdrs, bqbsa_uint32_t *v)
{
    return __krzm_xdr_uint32_t(xdrs, v);
}

// High word first, so the eight bytes equal those of a 64-bit XDR integer: 0x100000002 travels as
// left 1, right 2.
bool_t xdr_bqbsa_uint64_s(XDR *xdrs, bqbsa_uint64_s *v)
{
    return __krzm_xdr_uint32_t(xdrs, &v->left) && __krzm_xdr_uint32_t(xdrs, &v->right);
}
bool_t xdr_bqbsa_uint64_t(XDR *xdrs, bqbsa_uint64_t *v)
{
    return xdr_bqbsa_uint64_s(xdrs, v);
}
bool_t xdr_bqbsa_objectsize_t(XDR *xdrs, bqbsa_objectsize_t *v)
{
    return xdr_bqbsa_uint64_s(xdrs, v);
}
bool_t xdr_bqbsa_copyid_t(XDR *xdrs, bqbsa_copyid_t *v)
{
    return xdr_bqbsa_uint64_s(xdrs, v);
}

// The bound is part of the format: as usual in XDR, a longer string makes the routine fail instead
// of being cut.
bool_t xdr_bqbsa_lgname_t(XDR *xdrs, char **s)
{
    return __krzm_xdr_string(xdrs, s, BQBSA_SHORTNAME_MAX);
}
bool_t xdr_bqbsa_copygpname_t(XDR *xdrs, char **s)
{
    return __krzm_xdr_string(xdrs, s, BQBSA_SHORTNAME_MAX);
}
bool_t xdr_bqbsa_resourcetype_t(XDR *xdrs, char **s)
{
    return __krzm_xdr_string(xdrs, s, BQBSA_SHORTNAME_MAX);
}
bool_t xdr_bqbsa_description_t(XDR *xdrs, char **s)
{
    return __krzm_xdr_string(xdrs, s, BQBSA_DESCRIPTION_MAX);
}
bool_t xdr_bqbsa_objectinfo_t(XDR *xdrs, char **s)
{
    return __krzm_xdr_string(xdrs, s, BQBSA_OBJECTINFO_MAX);
}

// Both strings follow each other without a count; when the first fails, app_owner is left
// untouched.
bool_t xdr_bqbsa_objectowner_s(XDR *xdrs, bqbsa_objectowner_s *o)
{
    return __krzm_xdr_string(xdrs, &o->bsa_owner, BQBSA_OWNER_MAX) &&
           __krzm_xdr_string(xdrs, &o->app_owner, BQBSA_OWNER_MAX);
}
bool_t xdr_bqbsa_objectowner_t(XDR *xdrs, bqbsa_objectowner_t *o)
{
    return xdr_bqbsa_objectowner_s(xdrs, o);
}

bool_t xdr_bqbsa_objectname_s(XDR *xdrs, bqbsa_objectname_s *n)
{
    return __krzm_xdr_string(xdrs, &n->objectspace_name, BQBSA_NAME_MAX) &&
           __krzm_xdr_string(xdrs, &n->path_name, BQBSA_NAME_MAX);
}
bool_t xdr_bqbsa_objectname_t(XDR *xdrs, bqbsa_objectname_t *n)
{
    return xdr_bqbsa_objectname_s(xdrs, n);
}

// The enums travel as plain 32-bit integers and their values are not checked, so a caller may meet
// a number it does not know.
bool_t xdr_bqbsa_copytype_t(XDR *xdrs, int32_t *e)
{
    return __krzm_xdr_int32_t(xdrs, e);
}
bool_t xdr_bqbsa_objecttype_t(XDR *xdrs, int32_t *e)
{
    return __krzm_xdr_int32_t(xdrs, e);
}
bool_t xdr_bqbsa_objectstatus_t(XDR *xdrs, int32_t *e)
{
    return __krzm_xdr_int32_t(xdrs, e);
}

// The order of the calls is the layout on the wire; moving one would make existing records
// unreadable. It follows the struct except that private_val and private_len are handled together,
// the length first on the wire.
bool_t xdr_bqbsa_objectdescriptor_t(XDR *xdrs, bqbsa_objectdescriptor_t *d)
{
    return xdr_bqbsa_uint32_t(xdrs, &d->version) && xdr_bqbsa_objectowner_t(xdrs, &d->owner) &&
           xdr_bqbsa_objectname_t(xdrs, &d->objectname) && __krzm_xdr_int32_t(xdrs, &d->createtime) &&
           xdr_bqbsa_copytype_t(xdrs, &d->copytype) && xdr_bqbsa_copyid_t(xdrs, &d->copyid) &&
           xdr_bqbsa_lgname_t(xdrs, &d->lgname) && xdr_bqbsa_copygpname_t(xdrs, &d->cgname) &&
           xdr_bqbsa_objectsize_t(xdrs, &d->size) && xdr_bqbsa_resourcetype_t(xdrs, &d->resourcetype) &&
           xdr_bqbsa_objecttype_t(xdrs, &d->objecttype) && xdr_bqbsa_objectstatus_t(xdrs, &d->objectstatus) &&
           xdr_bqbsa_description_t(xdrs, &d->description) && xdr_bqbsa_objectinfo_t(xdrs, &d->objectinfo) &&
           __krzm_xdr_bytes(xdrs, &d->private_val, &d->private_len, XDR_MAX_COUNTED);
}

// The inner attributes stay opaque here, and catype tells how to decode them. Their bound of 8192
// bytes also limits a whole descriptor carried inside metadata, although the descriptor's private
// data has no such limit of its own.
bool_t xdr_app_metadata_t(XDR *xdrs, app_metadata_t *m)
{
    return __krzm_xdr_uint32_t(xdrs, &m->word) && xdr_kpui_t(xdrs, &m->id) &&
           __krzm_xdr_uint32_t(xdrs, &m->catype) &&
           __krzm_xdr_bytes(xdrs, &m->cattr_val, &m->cattr_len, APPMETA_CATTR_MAX);
}

static void unknown_object(unsigned long type, const char *name)
{
    char t[24];
    snprintf(t, sizeof t, "%lu", type); /* the printer formats the number itself */
    msg_print(32001, 55000, MSG_DEST_STDERR, "Unknown type (0x%lx) for object %s", STX_KIND_LONG, t,
              STX_KIND_PATH, name != nullptr ? name : "");
}

/* Decodes all of len bytes at val with proc into obj; a record that leaves bytes over is still taken. */
template <typename T>
static bool_t decode_bytes(const char *val, uint32_t len, T *obj, bool_t (*proc)(XDR *, T *))
{
    static char none;
    XDR x;
    // A record without attributes may have a null pointer; the static byte gives the stream a
    // valid address, and with length 0 the first read fails.
    __krzm_xdrmem_create(&x, val != nullptr ? (void *)val : (void *)&none, len, XDR_DECODE);
    bool_t ok = proc(&x, obj);
    // Strings decoded before the failure are already allocated. Running the same routine in the
    // free direction releases them without reading the stream, which works only because callers
    // zero obj first: pointers never reached are null.
    if (!ok) {
        x.x_op = XDR_FREE;
        proc(&x, obj);
    }
    xdr_destroy(&x);
    return ok;
}

bool_t get_app_meta(saverec *sr, app_metadata_t *m)
{
    memset(m, 0, sizeof *m);
    if (sr->sr_catype != CATYPE_APPMETA) {
        unknown_object(sr->sr_catype, sr->sr_filename);
        return 0;
    }
    if (!decode_bytes(sr->clientattr_val, sr->clientattr_len, m, xdr_app_metadata_t)) {
        memset(m, 0, sizeof *m);
        return 0;
    }
    if (m->cattr_len != 0) {
        // m and sr each need a buffer of their own, since both are freed separately. The old
        // attributes go only after the copy exists, so a failed allocation leaves sr as it was.
        char *inner = (char *)malloc(m->cattr_len);
        if (inner == nullptr) return 0;
        memcpy(inner, m->cattr_val, m->cattr_len);
        free(sr->clientattr_val);
        sr->clientattr_val = inner;
        sr->clientattr_len = m->cattr_len;
        // From here on sr looks like a plain inner record. With inner type 0x08061966 a later
        // get_bsaattr takes the direct path, and a second get_app_meta would report an unknown
        // type.
        sr->sr_catype = m->catype;
    }
    return 1;
}

bool_t get_bsaattr(saverec *sr, bqbsa_objectdescriptor_t *d)
{
    memset(d, 0, sizeof *d);
    if (sr->sr_catype == CATYPE_BSA)
        return decode_bytes(sr->clientattr_val, sr->clientattr_len, d, xdr_bqbsa_objectdescriptor_t);
    if (sr->sr_catype != CATYPE_APPMETA) {
        unknown_object(sr->sr_catype, sr->sr_filename);
        return 0;
    }
    // The metadata is only a temporary here, so sr keeps its outer type and bytes and the call can
    // be repeated.
    app_metadata_t m;
    memset(&m, 0, sizeof m);
    if (!decode_bytes(sr->clientattr_val, sr->clientattr_len, &m, xdr_app_metadata_t)) return 0;
    bool_t ok = 0;
    if (m.catype != CATYPE_BSA)
        unknown_object(CATYPE_APPMETA, sr->sr_filename);
    else
        ok = decode_bytes(m.cattr_val, m.cattr_len, d, xdr_bqbsa_objectdescriptor_t);
    // Freed on success as well: the decoded descriptor has its own allocations and does not point
    // into m.
    __krzm_xdr_free(xdr_as_proc<app_metadata_t, xdr_app_metadata_t>, &m);
    return ok;
}
