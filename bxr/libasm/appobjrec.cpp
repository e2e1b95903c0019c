/*
** XDR of the application records kept with browse entries: the Exchange
** folder properties and opaque record, and the three MEDITECH object layouts.
*/
#include "bxr/libasm/appobjrec.h"

#include <string.h>

/* By hand: its member version is a word rpcgen reserves. */
bool_t xdr_MSEXCH_Opaque(XDR *xdrs, MSEXCH_Opaque *o)
{
    if (xdrs->x_op == XDR_FREE) {
        __krzm_xdr_string(xdrs, &o->display_name, MSEXCH_TEXT_MAX);
        __krzm_xdr_string(xdrs, &o->message_class, MSEXCH_TEXT_MAX);
        return 1;
    }
    return __krzm_xdr_uint32_t(xdrs, &o->version) &&
           __krzm_xdr_string(xdrs, &o->display_name, MSEXCH_TEXT_MAX) &&
           __krzm_xdr_string(xdrs, &o->message_class, MSEXCH_TEXT_MAX) &&
           __krzm_xdr_uint64_t(xdrs, &o->size) && __krzm_xdr_int64_t(xdrs, &o->received) &&
           __krzm_xdr_uint32_t(xdrs, &o->flags);
}

/* The three layouts share one record, each adding to the one before: side by side, by hand. */
static bool_t free_medi(XDR *xdrs, medi_object *o)
{
    __krzm_xdr_string(xdrs, &o->name, MEDI_NAME_MAX);
    if (o->group != nullptr) __krzm_xdr_string(xdrs, &o->group, MEDI_GROUP_MAX);
    return 1;
}

bool_t xdr_medi_object_v1(XDR *xdrs, medi_object *o)
{
    if (xdrs->x_op == XDR_FREE) return free_medi(xdrs, o);
    return __krzm_xdr_string(xdrs, &o->name, MEDI_NAME_MAX) && __krzm_xdr_uint64_t(xdrs, &o->size);
}

bool_t xdr_medi_object_v2(XDR *xdrs, medi_object *o)
{
    if (xdrs->x_op == XDR_FREE) return free_medi(xdrs, o);
    return xdr_medi_object_v1(xdrs, o) && __krzm_xdr_string(xdrs, &o->group, MEDI_GROUP_MAX);
}

bool_t xdr_medi_object_v3(XDR *xdrs, medi_object *o)
{
    if (xdrs->x_op == XDR_FREE) return free_medi(xdrs, o);
    return xdr_medi_object_v2(xdrs, o) && __krzm_xdr_int64_t(xdrs, &o->created);
}

typedef bool_t (*medi_proc)(XDR *, medi_object *);

static medi_proc medi_decoder(unsigned long magic)
{
    switch (magic) {
    case CATYPE_MEDI_OBJ1:
        return xdr_medi_object_v1;
    case CATYPE_MEDI_OBJ2:
        return xdr_medi_object_v2;
    case CATYPE_MEDI_OBJ3:
        return xdr_medi_object_v3;
    default:
        return nullptr;
    }
}

void medi_object_clear(medi_object *o)
{
    if (o == nullptr) return;
    XDR f;
    f.x_op = XDR_FREE;
    free_medi(&f, o);
    memset(o, 0, sizeof *o);
}

void exch_opaque_clear(MSEXCH_Opaque *o)
{
    if (o == nullptr) return;
    XDR f;
    f.x_op = XDR_FREE;
    xdr_MSEXCH_Opaque(&f, o);
    memset(o, 0, sizeof *o);
}

int decode_magic_data(unsigned long magic, const char *bytes, uint32_t len, medi_object *o)
{
    memset(o, 0, sizeof *o);
    medi_proc proc = medi_decoder(magic);
    if (proc == nullptr || (bytes == nullptr && len != 0)) return 0;
    XDR x;
    __krzm_xdrmem_create(&x, (char *)(bytes != nullptr ? bytes : ""), len, XDR_DECODE);
    int ok = proc(&x, o);
    xdr_destroy(&x);
    if (!ok) {
        medi_object_clear(o);
        return 0;
    }
    o->magic = (uint32_t)magic;
    return 1;
}

int decode_exch_opaque(const char *bytes, uint32_t len, MSEXCH_Opaque *o)
{
    memset(o, 0, sizeof *o);
    if (bytes == nullptr && len != 0) return 0;
    XDR x;
    __krzm_xdrmem_create(&x, (char *)(bytes != nullptr ? bytes : ""), len, XDR_DECODE);
    int ok = xdr_MSEXCH_Opaque(&x, o);
    xdr_destroy(&x);
    if (!ok) exch_opaque_clear(o);
    return ok;
}

uint32_t encode_magic_data(unsigned long magic, medi_object *o, char *buf, uint32_t size)
{
    medi_proc proc = medi_decoder(magic);
    if (proc == nullptr) return 0;
    XDR x;
    __krzm_xdrmem_create(&x, buf, size, XDR_ENCODE);
    uint32_t n = proc(&x, o) ? xdr_getpos(&x) : 0;
    xdr_destroy(&x);
    return n;
}

uint32_t encode_exch_opaque(MSEXCH_Opaque *o, char *buf, uint32_t size)
{
    XDR x;
    __krzm_xdrmem_create(&x, buf, size, XDR_ENCODE);
    uint32_t n = xdr_MSEXCH_Opaque(&x, o) ? xdr_getpos(&x) : 0;
    xdr_destroy(&x);
    return n;
}
