/*
** Passing over the remainder of a saved file on the recover side.
*/
#include "bxr/libasm/asmskip.h"

#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/dmfasm.h"
#include "bxr/libasm/objstr.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"

#include <arpa/inet.h>
#include <stdlib.h>

#define SKIP_PIECE 9000u

asm_t *asm_rcv_t(const asm_rcv_ctx *c)
{
    return c != nullptr && c->t != nullptr ? c->t : get_asm_t_varp();
}

int asm_rcv_warning(const asm_rcv_ctx *c)
{
    return c != nullptr && c->stop_on_warning == 1 ? 5 : 4;
}

/* Consumes n bytes in pieces, in place when the stream lends them. */
static bool consume(XDR *xdrs, uint32_t n, char *scratch)
{
    while (n > 0) {
        uint32_t piece = n < SKIP_PIECE ? n : SKIP_PIECE;
        if (xdr_inline(xdrs, (int)piece) == nullptr && !xdr_getbytes(xdrs, scratch, piece)) {
            if (KP_DEBUG_ON(1)) debugprintf("xdr getbytes %u failed\n", piece);
            return false;
        }
        n -= piece;
    }
    return true;
}

/* Copies n bytes to the object store's duplicate stream, in pieces. */
static bool copy_through(XDR *xdrs, uint32_t n, char *scratch)
{
    while (n > 0) {
        uint32_t piece = n < SKIP_PIECE ? n : SKIP_PIECE;
        if (!xdr_getbytes(xdrs, scratch, piece) || !objstr_dup_bytes(scratch, piece)) return false;
        n -= piece;
    }
    return true;
}

static bool skip_direct(XDR *xdrs, char *scratch)
{
    bool dup = objstr_mode();
    for (;;) {
        asdf_hdr h = {};
        if (!xdr_asdf_hdr(xdrs, &h)) {
            if (KP_DEBUG_ON(1)) debugprintf("xdr asdf hdr failed\n");
            return false;
        }
        if (dup && !objstr_dup_sf_asdf_hdr(&h)) return false;
        if (h.typevers < 256) return true;
        uint32_t n = (h.length + 3u) & ~3u;
        if (!(dup ? copy_through(xdrs, n, scratch) : consume(xdrs, n, scratch))) return false;
    }
}

static bool skip_framed(XDR *xdrs, char *scratch)
{
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(xdrs, &more)) {
            if (KP_DEBUG_ON(1)) debugprintf("xdr bool failed\n");
            return false;
        }
        if (!more) {
            uint32_t no = 0;
            return !objstr_mode() || objstr_dup_bytes((const char *)&no, 4);
        }
        char *p = scratch;
        unsigned int len = 0;
        if (!__krzm_xdr_bytes(xdrs, &p, &len, SKIP_PIECE)) {
            if (KP_DEBUG_ON(1)) debugprintf("xdr bytes failed\n");
            return false;
        }
        if (objstr_mode()) {
            /* the piece as it stood: its boolean, its length word and its padded bytes */
            uint32_t words[2] = {htonl(1), htonl(len)};
            static const char zeros[4] = {0, 0, 0, 0};
            if (!objstr_dup_bytes((const char *)words, 8) || !objstr_dup_bytes(scratch, len) ||
                !objstr_dup_bytes(zeros, ((len + 3u) & ~3u) - len))
                return false;
        }
    }
}

int skip_file_data(XDR *xdrs, int read_checksum, int direct)
{
    /* what a data-migration restore holds of this file goes with it */
    dmf_reset_stream();
    if (xdrs == nullptr) return 0;
    char *scratch = (char *)malloc(SKIP_PIECE);
    if (scratch == nullptr) return 0;
    bool ended = direct ? skip_direct(xdrs, scratch) : skip_framed(xdrs, scratch);
    free(scratch);
    if (!ended) return 0;
    if (read_checksum) {
        uint32_t sum = 0;
        if (!xdr_checksum(xdrs, &sum)) {
            msg_print(87656, 15000, MSG_DEST_STDERR, "XDR checksum failed.\n");
            return 0;
        }
        if (!objstr_dup_sf_checksum(sum)) return 0;
    }
    return 1;
}
