/*
** XDR of the object, list and offset-map records rpcgen has no form for (the
** others come from objrec_records.x), the list walkers, and the decoders of
** the backup-API descriptor and application metadata in a save record.
*/
#include "bxr/lib/media/objrec.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/lib/xdrlist.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Flat counted private data (private_len, private_val) after the generated parts: rpcgen nests a counted
 * member. */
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

/* The inner attributes are a flat counted member (cattr_len, cattr_val), which rpcgen nests. */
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
    __krzm_xdrmem_create(&x, val != nullptr ? (void *)val : (void *)&none, len, XDR_DECODE);
    bool_t ok = proc(&x, obj);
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
        char *inner = (char *)malloc(m->cattr_len);
        if (inner == nullptr) return 0;
        memcpy(inner, m->cattr_val, m->cattr_len);
        free(sr->clientattr_val);
        sr->clientattr_val = inner;
        sr->clientattr_len = m->cattr_len;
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
    app_metadata_t m;
    memset(&m, 0, sizeof m);
    if (!decode_bytes(sr->clientattr_val, sr->clientattr_len, &m, xdr_app_metadata_t)) return 0;
    bool_t ok = 0;
    if (m.catype != CATYPE_BSA)
        unknown_object(CATYPE_APPMETA, sr->sr_filename);
    else
        ok = decode_bytes(m.cattr_val, m.cattr_len, d, xdr_bqbsa_objectdescriptor_t);
    __krzm_xdr_free(xdr_as_proc<app_metadata_t, xdr_app_metadata_t>, &m);
    return ok;
}

/*
** ---- recover lists ----
** By hand: the thread's 32-bit flag chooses each record's form, a 64-bit id
** is widened from its short form, and a chunk node is a flat counted array.
*/

/* The thread's flag that the recover server speaks the 32-bit form. */
static uint32_t &form32(void)
{
    return get_bxr_t_varp()->server_is_32bit;
}

void set_recover_server_is_32bit(int on)
{
    form32() = on != 0;
}

bool_t xdr_clist_t(XDR *xdrs, clist_t *c)
{
    if (xdrs->x_op == XDR_FREE) return 1;
    if (form32()) {
        unsigned long s = (uint32_t)c->start, e = (uint32_t)c->end;
        if (!__krzm_xdr_u_long(xdrs, &s) || !__krzm_xdr_u_long(xdrs, &e)) return 0;
        c->start = s;
        c->end = e;
    } else if (!__krzm_xdr_uint64_t(xdrs, &c->start) || !__krzm_xdr_uint64_t(xdrs, &c->end)) {
        return 0;
    }
    return __krzm_xdr_long(xdrs, &c->l);
}

static bool_t rchnk_body(XDR *xdrs, rchnk_t *n)
{
    return xdr_arr<clist_t, xdr_clist_t>(xdrs, &n->chunks_val, &n->chunks_len, XDR_MAX_COUNTED);
}

bool_t xdr_rchnk_t(XDR *xdrs, rchnk_t *node)
{
    /* The chain behind the node is coded in a loop: a long list is outside input. */
    return rchnk_body(xdrs, node) && xdr_list(xdrs, &node->next, rchnk_body);
}

/* The short id in the first word of a 64-bit id whose other 16 bytes are zero. */
static void widen_short(ssid_t *id)
{
    for (int i = 4; i < 20; i++)
        if (id->bytes[i] != 0) return;
    uint32_t s = (uint32_t)id->bytes[0] << 24 | (uint32_t)id->bytes[1] << 16 | (uint32_t)id->bytes[2] << 8 |
                 id->bytes[3];
    ssid5_to_ssid(id, s);
}

static bool_t rlist_numbers(XDR *xdrs, rlist_t *e, int by_ssid)
{
    if (!form32()) {
        if (!__krzm_xdr_int64_t(xdrs, &e->first) || !xdr_ssid_t(xdrs, &e->ssid) ||
            !__krzm_xdr_int64_t(xdrs, &e->last))
            return 0;
        if (xdrs->x_op == XDR_DECODE) widen_short(&e->ssid);
        return 1;
    }
    uint32_t a, b;
    if (!by_ssid) {
        a = (uint32_t)e->first;
        b = (uint32_t)e->last;
        if (!__krzm_xdr_uint32_t(xdrs, &a) || !__krzm_xdr_uint32_t(xdrs, &b)) return 0;
        if (xdrs->x_op == XDR_DECODE) {
            e->first = a;
            e->last = b;
            e->ssid = Zero_kpui;
        }
        return 1;
    }
    a = (uint32_t)e->last;
    b = ssid_to_ssid5(&e->ssid);
    if (!__krzm_xdr_uint32_t(xdrs, &a) || !__krzm_xdr_uint32_t(xdrs, &b)) return 0;
    if (xdrs->x_op == XDR_DECODE) {
        e->last = a;
        e->first = 0;
        ssid5_to_ssid(&e->ssid, b);
    }
    return 1;
}

static bool_t rlist_body(XDR *xdrs, rlist_t *e, int by_ssid)
{
    if (xdrs->x_op == XDR_FREE) return xdr_list(xdrs, &e->chunks, rchnk_body), 1;
    auto chunks = [](XDR *x, rchnk_t **c) { return xdr_list(x, c, rchnk_body); };
    return chunks(xdrs, &e->chunks) && rlist_numbers(xdrs, e, by_ssid);
}

static bool_t rlist_plain(XDR *xdrs, rlist_t *e)
{
    return rlist_body(xdrs, e, 0);
}

static bool_t rlist_ssid(XDR *xdrs, rlist_t *e)
{
    return rlist_body(xdrs, e, 1);
}

bool_t xdr_rlist_t(XDR *xdrs, rlist_t *entry)
{
    return rlist_plain(xdrs, entry) && xdr_list(xdrs, &entry->next, rlist_plain);
}

bool_t xdr_rlistssid_t(XDR *xdrs, rlistssid_t *entry)
{
    return rlist_ssid(xdrs, entry) && xdr_list(xdrs, &entry->next, rlist_ssid);
}

bool_t xdr_rlist32_t(XDR *xdrs, rlist32_t *entry)
{
    uint32_t keep = form32();
    form32() = 1;
    bool_t ok = xdr_rlist_t(xdrs, entry);
    form32() = keep;
    return ok;
}

bool_t xdr_rlistssid32_t(XDR *xdrs, rlistssid32_t *entry)
{
    uint32_t keep = form32();
    form32() = 1;
    bool_t ok = xdr_rlistssid_t(xdrs, entry);
    form32() = keep;
    return ok;
}

/* ---- the list walkers over the generated node routines: a long list takes no stack ---- */

bool_t xdr_recstream_info(XDR *xdrs, recstream_info *first)
{
    return xdr_recstream_node(xdrs, first) && xdr_list(xdrs, &first->next, xdr_recstream_node);
}

bool_t xdr_fileList_t(XDR *xdrs, fileList_t *first)
{
    return xdr_fileList_node(xdrs, first) && xdr_list(xdrs, &first->next, xdr_fileList_node);
}

/*
** ---- the GLR offset map ----
** By hand: the plain and encrypted records share one record, the versioned
** maps and the section hold their arms side by side (no nested union), and
** the lists are walked without recursion.
*/

static bool_t om_body(XDR *xdrs, asdf_offset_map_v1 *r)
{
    return __krzm_xdr_uint64_t(xdrs, &r->save_stream_offset) && __krzm_xdr_uint32_t(xdrs, &r->w) &&
           __krzm_xdr_uint64_t(xdrs, &r->v[0]) && __krzm_xdr_uint64_t(xdrs, &r->v[1]) &&
           __krzm_xdr_uint64_t(xdrs, &r->v[2]);
}

static bool_t aes_om_body(XDR *xdrs, asdf_offset_map_v1 *r)
{
    if (!om_body(xdrs, r)) return 0;
    /* Each byte travels as a sign-extended word: 64 bytes on the wire. */
    for (int i = 0; i < AES_OM_BYTES; i++)
        if (!__krzm_xdr_char(xdrs, &r->aes[i])) return 0;
    return 1;
}

bool_t xdr_asdf_offset_map_v1(XDR *xdrs, asdf_offset_map_v1 *entry)
{
    return om_body(xdrs, entry) && xdr_list(xdrs, &entry->next, om_body);
}

bool_t xdr_aes_asdf_offset_map_v1(XDR *xdrs, aes_asdf_offset_map_v1 *entry)
{
    return aes_om_body(xdrs, entry) && xdr_list(xdrs, &entry->next, aes_om_body);
}

static bool_t offset_map(XDR *xdrs, asdf_offset_map *m, bool_t (*body)(XDR *, asdf_offset_map_v1 *))
{
    if (xdrs->x_op == XDR_FREE) return xdr_list(xdrs, &m->recs, body);
    if (!xdr_asdf_version(xdrs, &m->version)) return 0;
    if (m->version == 0) return 1;
    if (m->version == 1) return xdr_list(xdrs, &m->recs, body);
    return 0;
}

bool_t xdr_asdf_offset_map(XDR *xdrs, asdf_offset_map *m)
{
    return offset_map(xdrs, m, om_body);
}

bool_t xdr_aes_asdf_offset_map(XDR *xdrs, aes_asdf_offset_map *m)
{
    return offset_map(xdrs, m, aes_om_body);
}

bool_t xdr_asdf_section(XDR *xdrs, asdf_section *s)
{
    if (!xdr_asdf_section_type(xdrs, &s->type)) return 0;
    /* Both maps have one record type; the free direction releases either list. */
    if (s->type == 0 || (xdrs->x_op == XDR_FREE && s->type != 1))
        return xdr_opt<asdf_offset_map, xdr_asdf_offset_map>(xdrs, &s->map);
    if (s->type == 1) return xdr_opt<asdf_offset_map, xdr_aes_asdf_offset_map>(xdrs, &s->map);
    return 0;
}

static bool_t sf_om_body(XDR *xdrs, savefile_offset_map_v1 *f)
{
    if (xdrs->x_op == XDR_FREE) {
        __krzm_xdr_string(xdrs, &f->name, OFFSETMAP_NAME_MAX);
        return xdr_opt<asdf_section, xdr_asdf_section>(xdrs, &f->section);
    }
    return __krzm_xdr_string(xdrs, &f->name, OFFSETMAP_NAME_MAX) && __krzm_xdr_bool(xdrs, &f->encrypted) &&
           xdr_opt<asdf_section, xdr_asdf_section>(xdrs, &f->section);
}

bool_t xdr_savefile_offset_map_v1(XDR *xdrs, savefile_offset_map_v1 *entry)
{
    return sf_om_body(xdrs, entry) && xdr_list(xdrs, &entry->next, sf_om_body);
}

bool_t xdr_savefile_offset_map(XDR *xdrs, savefile_offset_map *m)
{
    if (xdrs->x_op == XDR_FREE) return xdr_list(xdrs, &m->files, sf_om_body);
    if (!xdr_ss_om_version(xdrs, &m->version)) return 0;
    if (m->version == 0) return 1;
    if (m->version == 1) return xdr_list(xdrs, &m->files, sf_om_body);
    return 0;
}
