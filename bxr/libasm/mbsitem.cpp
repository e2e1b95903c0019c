/*
** Stream form of the multiple-stream message record.
*/
#include "bxr/libasm/mbsitem.h"

#include "rpc/lib/xdr_liblocal.h"

#include <stdlib.h>
#include <string.h>

/* A string of any length; a null one goes out empty. */
static bool_t xdr_text(XDR *xdrs, char **s)
{
    char *empty = (char *)"";
    // XDR strings cannot encode a null pointer, so a local pointer to "" goes out in its place and
    // *s stays null; the reader gets a zero-length string, not null. ~0u sets no practical length
    // limit.
    if (xdrs->x_op == XDR_ENCODE && *s == nullptr) return __krzm_xdr_string(xdrs, &empty, ~0u);
    return __krzm_xdr_string(xdrs, s, ~0u);
}

static bool_t default_arm(XDR *xdrs, mbs_item *it)
{
    return xdr_text(xdrs, &it->name) && __krzm_xdr_uint32_t(xdrs, &it->value) &&
           xdr_vallist_p(xdrs, &it->list) && __krzm_xdr_uint64_t(xdrs, &it->total);
}

// The kind travels first because it selects the arm: when decoding, the switch tests the value
// just read. A failure midway can leave strings already decoded in the item, so the caller still
// has to run mbs_item_free.
bool_t xdr_mbs_item(XDR *xdrs, mbs_item *it)
{
    if (!__krzm_xdr_uint32_t(xdrs, &it->kind)) return 0;
    switch (it->kind) {
    case MBS_VERSION:
        return __krzm_xdr_uint32_t(xdrs, &it->version) &&
               __krzm_xdr_opaque(xdrs, it->ssid, sizeof it->ssid) && __krzm_xdr_int64_t(xdrs, &it->savetime);
    case MBS_KEEPALIVE:
    case MBS_CONNDIRS:
        return 1;
    case MBS_EMITTERDONE:
        return __krzm_xdr_uint32_t(xdrs, &it->seq);
    case MBS_ALLDONE:
        for (uint64_t &v : it->done) {
            if (!__krzm_xdr_uint64_t(xdrs, &v)) return 0;
        }
        return __krzm_xdr_int64_t(xdrs, &it->times[0]) && __krzm_xdr_int64_t(xdrs, &it->times[1]) &&
               xdr_text(xdrs, &it->natural_id) && xdr_text(xdrs, &it->final_text);
    case MBS_NAMELIST:
        return xdr_text(xdrs, &it->name) && xdr_vallist_p(xdrs, &it->list);
    default:
        return default_arm(xdrs, it);
    }
}

static bool_t vallist_proc(XDR *xdrs, void *p)
{
    return xdr_vallist_p(xdrs, (vallist *)p);
}

// Frees the pointers of all arms whatever the kind, so unused ones must be null and used ones
// heap-owned, never borrowed. The final zeroing makes a second call harmless.
void mbs_item_free(mbs_item *it)
{
    if (it == nullptr) return;
    free(it->name);
    free(it->natural_id);
    free(it->final_text);
    if (it->list != nullptr) __krzm_xdr_free(vallist_proc, &it->list);
    memset(it, 0, sizeof *it);
}
