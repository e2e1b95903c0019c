/*
** The dispatcher records' XDR engine: fields by kind, optional records and
** lists with strict presence words, lists walked without recursion.
*/
#include "bxr/lib/dispatcher/disp_xdr.h"

#include "liblocal/kp_alloc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdlib.h>
#include <string.h>

namespace
{

char *at(void *rec, size_t off)
{
    return static_cast<char *>(rec) + off;
}

void **next_of(void *rec, const disp_desc *d)
{
    return reinterpret_cast<void **>(at(rec, d->next_off));
}

// A presence or continuation word: only 0 and 1 are taken from a peer.
bool_t flag(XDR *xdrs, bool present, bool *out)
{
    unsigned int w = present ? 1 : 0;
    if (!__krzm_xdr_u_int(xdrs, &w)) return 0;
    if (xdrs->x_op == XDR_DECODE && w > 1) return 0;
    *out = w == 1;
    return 1;
}

// An optional object of sub's type at *slot.
bool_t optional_record(XDR *xdrs, void **slot, const disp_desc *sub, bool list)
{
    if (xdrs->x_op == XDR_FREE) {
        if (*slot == nullptr) return 1;
        if (list)
            disp_free_list(*slot, sub);
        else {
            disp_xdr_record(xdrs, *slot, sub);
            free(*slot);
        }
        *slot = nullptr;
        return 1;
    }
    bool present = false;
    if (!flag(xdrs, *slot != nullptr, &present)) return 0;
    if (!present) return 1;
    if (*slot == nullptr) *slot = xcalloc(1, sub->size);
    return list ? disp_xdr_list(xdrs, *slot, sub) : disp_xdr_record(xdrs, *slot, sub);
}

bool_t field(XDR *xdrs, void *rec, const disp_field *f)
{
    char *p = at(rec, f->off);
    switch (f->kind) {
    case DF_NONE:
        return 1;
    case DF_HYPER:
        return __krzm_xdr_int64_t(xdrs, reinterpret_cast<int64_t *>(p));
    case DF_UHYPER:
        return __krzm_xdr_uint64_t(xdrs, reinterpret_cast<uint64_t *>(p));
    case DF_INT:
        return __krzm_xdr_int(xdrs, reinterpret_cast<int *>(p));
    case DF_UINT:
        return __krzm_xdr_u_int(xdrs, reinterpret_cast<unsigned int *>(p));
    case DF_ULONG:
        return __krzm_xdr_u_long(xdrs, reinterpret_cast<unsigned long *>(p));
    case DF_ENUM:
        return __krzm_xdr_enum(xdrs, reinterpret_cast<enum_t *>(p));
    case DF_BOOL:
        return __krzm_xdr_bool(xdrs, reinterpret_cast<bool_t *>(p));
    case DF_DOUBLE:
        return __krzm_xdr_double(xdrs, reinterpret_cast<double *>(p));
    case DF_STRING:
        return __krzm_xdr_wrapstring(xdrs, reinterpret_cast<char **>(p));
    case DF_ATTRS:
        return xdr_attrlist_p(xdrs, reinterpret_cast<attrlist *>(p));
    case DF_ERR:
        return disp_xdr_optional(xdrs, reinterpret_cast<void **>(p), sizeof(errinfo),
                                 xdr_untyped<errinfo, xdr_errinfo>);
    case DF_VALS:
        return xdr_vallist_p(xdrs, reinterpret_cast<vallist *>(p));
    case DF_REC:
        return optional_record(xdrs, reinterpret_cast<void **>(p), f->sub, false);
    case DF_LIST:
        return optional_record(xdrs, reinterpret_cast<void **>(p), f->sub, true);
    case DF_INLINE:
        return disp_xdr_record(xdrs, p, f->sub);
    case DF_PROC:
        return f->proc(xdrs, p);
    case DF_EXT:
        return disp_xdr_optional(xdrs, reinterpret_cast<void **>(p), f->size, f->proc);
    }
    return 0;
}

} // namespace

bool_t disp_xdr_record(XDR *xdrs, void *rec, const disp_desc *desc)
{
    if (rec == nullptr || desc == nullptr) return 0;
    bool_t ok = 1;
    // Free goes through every field even after one fails, so nothing is left behind.
    for (int i = 0; i < desc->nfields; i++)
        if (!field(xdrs, rec, &desc->fields[i])) {
            ok = 0;
            if (xdrs->x_op != XDR_FREE) break;
        }
    if (ok && xdrs->x_op == XDR_DECODE && desc->st_type != 0)
        disp_set_header(rec, desc->opcode, desc->st_type);
    return ok;
}

bool_t disp_xdr_list(XDR *xdrs, void *first, const disp_desc *desc)
{
    if (first == nullptr || desc == nullptr) return 0;
    if (desc->next_off == DISP_NO_NEXT || !desc->own_next) return disp_xdr_record(xdrs, first, desc);
    if (xdrs->x_op == XDR_FREE) {
        void *rec = first;
        while (rec != nullptr) {
            void *next = *next_of(rec, desc);
            disp_xdr_record(xdrs, rec, desc);
            if (rec != first) free(rec);
            rec = next;
        }
        *next_of(first, desc) = nullptr;
        return 1;
    }
    void *rec = first;
    for (;;) {
        if (!disp_xdr_record(xdrs, rec, desc)) return 0;
        void **next = next_of(rec, desc);
        bool more = false;
        if (!flag(xdrs, *next != nullptr, &more)) return 0;
        if (!more) {
            // A decoded list ends here even if the record held a chain before.
            if (xdrs->x_op == XDR_DECODE) *next = nullptr;
            return 1;
        }
        if (xdrs->x_op == XDR_DECODE && *next == nullptr) *next = xcalloc(1, desc->size);
        rec = *next;
    }
}

bool_t disp_xdr_optional(XDR *xdrs, void **slot, unsigned int size, xdrproc_t proc)
{
    if (xdrs->x_op == XDR_FREE) {
        if (*slot != nullptr) {
            proc(xdrs, *slot);
            free(*slot);
            *slot = nullptr;
        }
        return 1;
    }
    bool present = false;
    if (!flag(xdrs, *slot != nullptr, &present)) return 0;
    if (!present) return 1;
    if (*slot == nullptr) *slot = xcalloc(1, size);
    return proc(xdrs, *slot);
}

void disp_free_list(void *first, const disp_desc *desc)
{
    if (first == nullptr || desc == nullptr) return;
    XDR x;
    memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    disp_xdr_list(&x, first, desc);
    free(first);
}
