/*
** XDR of save-file headers and save records in their four layouts, the
** opaque-record converters, the module-record lists and the end of a saved file.
*/
#include "bxr/lib/sfhead.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/idlist.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Default_ar and this node are static and the name is a literal, so none of them may reach free;
// ar_free stops at Default_ar by its address. xdr_asmrec encodes the list as 1 (info present), the
// string uasm, 0 (no further id), 0 (no ar_name), 0 (no further node).
static idlist uasm_id = {(char *)"uasm", nullptr};
asmrec Default_ar = {&uasm_id, nullptr, nullptr};

/*
** rpcgen writes the names, paths and words (bxr/lib/sfhead_records.x); each
** routine kept here says why it has no rpcgen form.
*/

/* ---- bounded fields ---- */

/* Kept: the length and bytes are two members of saverec, where rpcgen nests them in one. */
bool_t xdr_fileid(XDR *xdrs, saverec *sr)
{
    // A length above SR_FILEID_MAX fails when encoding as well as when decoding, so a record built
    // in memory can be refused too.
    return __krzm_xdr_bytes(xdrs, &sr->fileid_val, &sr->fileid_len, SR_FILEID_MAX);
}

/* Kept: as xdr_fileid. */
bool_t xdr_clientattr(XDR *xdrs, saverec *sr)
{
    return __krzm_xdr_bytes(xdrs, &sr->clientattr_val, &sr->clientattr_len, SR_CATTR_MAX);
}

/* Kept: the length and bytes are handed in as two arguments. */
bool_t xdr_wrapclntrec(XDR *xdrs, char **val, uint32_t *len)
{
    return __krzm_xdr_bytes(xdrs, val, len, SR_OPAQUE_MAX);
}

/* Kept: a .x typedef named dev_t would redeclare the system's type. */
bool_t xdr_dev_t(XDR *xdrs, unsigned long *dev)
{
    // The word is coded through a local, so *dev is written on decode only.
    unsigned long v = *dev;
    if (!__krzm_xdr_u_long(xdrs, &v)) return 0;
    if (xdrs->x_op == XDR_DECODE) *dev = v;
    return 1;
}

/* ---- lists ---- */

static bool_t more_word(XDR *xdrs, int *more)
{
    // Any nonzero int goes out as 1, and a decoded word comes back as 0 or 1.
    bool_t b = *more ? 1 : 0;
    if (!__krzm_xdr_bool(xdrs, &b)) return 0;
    *more = b != 0;
    return 1;
}

/* Kept: the list is decoded node by node, so a long one from a backup does not recurse. */
bool_t xdr_idasm(XDR *xdrs, idlist **list)
{
    if (xdrs->x_op == XDR_FREE) {
        idlistfree(*list);
        *list = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        // The wire form starts with a string and has no way to say "empty". The callers here send
        // a presence word first and call this only for a list that exists.
        if (*list == nullptr) return 0;
        for (idlist *e = *list; e != nullptr; e = e->next) {
            // Each string is followed by a word telling whether another comes: the ids a and b
            // travel as a, 1, b, 0.
            int more = e->next != nullptr;
            if (!__krzm_xdr_wrapstring(xdrs, &e->id_str) || !more_word(xdrs, &more)) return 0;
        }
        return 1;
    }
    /* Decoding element by element keeps a long list off the stack; each costs its bytes first. */
    idlist *head = nullptr;
    idlist **tail = &head;
    for (int more = 1; more;) {
        // calloc leaves next null and the node is linked before it is read, so after a failure
        // idlistfree(head) reaches the half-read node as well.
        idlist *e = (idlist *)calloc(1, sizeof *e);
        if (e == nullptr) break;
        *tail = e;
        tail = &e->next;
        more = 0;
        if (!__krzm_xdr_wrapstring(xdrs, &e->id_str) || !more_word(xdrs, &more)) {
            idlistfree(head);
            *list = nullptr;
            return 0;
        }
        if (!more) {
            *list = head;
            return 1;
        }
    }
    idlistfree(head);
    *list = nullptr;
    return 0;
}

static bool_t xdr_present(XDR *xdrs, int *present)
{
    return more_word(xdrs, present);
}

void ar_free(asmrec *list)
{
    // The walk ends at the shared default node, so a list may be Default_ar itself or end in it.
    // Nodes in front of it are freed; next is read before its node goes.
    while (list != nullptr && list != &Default_ar) {
        asmrec *next = list->next;
        idlistfree(list->ar_info);
        free(list->ar_name);
        free(list);
        list = next;
    }
}

/* Kept: its name is an optional string and its free stops at the static Default_ar. */
bool_t xdr_asmrec(XDR *xdrs, asmrec **list)
{
    if (xdrs->x_op == XDR_FREE) {
        ar_free(*list);
        *list = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (*list == nullptr) return 0;
        for (asmrec *a = *list; a != nullptr; a = a->next) {
            // One node on the wire is a presence word and the id list, a presence word and the
            // name, then the more word. The decoder below reads the same order.
            int info = a->ar_info != nullptr, name = a->ar_name != nullptr, more = a->next != nullptr;
            if (!xdr_present(xdrs, &info) || (info && !xdr_idasm(xdrs, &a->ar_info))) return 0;
            if (!xdr_present(xdrs, &name) || (name && !xdr_bxrname(xdrs, &a->ar_name))) return 0;
            if (!more_word(xdrs, &more)) return 0;
        }
        return 1;
    }
    asmrec *head = nullptr;
    asmrec **tail = &head;
    for (;;) {
        asmrec *a = (asmrec *)calloc(1, sizeof *a);
        if (a == nullptr) break;
        *tail = a;
        tail = &a->next;
        int info = 0, name = 0, more = 0;
        // The chain stops at the first failed read and leaves the loop for the common cleanup. The
        // node is already linked, so ar_free(head) releases what it had received.
        if (!xdr_present(xdrs, &info) || (info && !xdr_idasm(xdrs, &a->ar_info)) ||
            !xdr_present(xdrs, &name) || (name && !xdr_bxrname(xdrs, &a->ar_name)) || !more_word(xdrs, &more))
            break;
        if (!more) {
            *list = head;
            return 1;
        }
    }
    ar_free(head);
    *list = nullptr;
    return 0;
}

// The copy is entirely on the heap, even for Default_ar, whose copy ar_free releases like any
// other list. Null is the answer both for an empty list and for lack of memory, so a caller that
// must tell them apart tests list first.
asmrec *ar_dup(const asmrec *list)
{
    asmrec *head = nullptr;
    asmrec **tail = &head;
    for (const asmrec *a = list; a != nullptr; a = a->next) {
        asmrec *c = (asmrec *)calloc(1, sizeof *c);
        if (c == nullptr) goto fail;
        *tail = c;
        tail = &c->next;
        // Every node is linked and zeroed before its members are copied, so fail can hand the
        // partial list to ar_free.
        if (a->ar_info != nullptr && (c->ar_info = iddup(a->ar_info)) == nullptr) goto fail;
        if (a->ar_name != nullptr && (c->ar_name = strdup(a->ar_name)) == nullptr) goto fail;
    }
    return head;
fail:
    ar_free(head);
    return nullptr;
}

/* ---- records ---- */

/* Kept: the file id and client attributes are flat length and bytes members of saverec. */
bool_t xdr_osaverec(XDR *xdrs, saverec *sr)
{
    if (!xdr_bxrpath(xdrs, &sr->sr_filename) || !xdr_fileid(xdrs, sr)) return 0;
    if (xdrs->x_op == XDR_FREE) {
        // Freeing bypasses the presence word and goes through ar_free, so a record pointing at
        // Default_ar leaves the static node alone.
        ar_free(sr->sr_ar);
        sr->sr_ar = nullptr;
    } else {
        int present = sr->sr_ar != nullptr;
        if (!xdr_present(xdrs, &present)) return 0;
        // On decode the old pointer is dropped, not freed, so an absent list reads as null. A
        // record that still owns a list must be freed before it is decoded into.
        if (xdrs->x_op == XDR_DECODE) sr->sr_ar = nullptr;
        if (present && !xdr_asmrec(xdrs, &sr->sr_ar)) return 0;
    }
    return __krzm_xdr_u_long(xdrs, &sr->sr_catype) && xdr_clientattr(xdrs, sr);
}

/* Kept: the numbers and the clear tail are members of one record. */
bool_t xdr_saverec(XDR *xdrs, saverec *sr)
{
    // decode_sfhead reads these four numbers itself before it calls xdr_osaverec, so a change of
    // their order or width here has to be made there too.
    return __krzm_xdr_uint64_t(xdrs, &sr->sr_id) && __krzm_xdr_uint64_t(xdrs, &sr->sr_size) &&
           __krzm_xdr_int64_t(xdrs, &sr->sr_savetime) && __krzm_xdr_uint32_t(xdrs, &sr->sr_appid) &&
           xdr_osaverec(xdrs, sr);
}

// This adapter and the next give the record routines the void pointer form that __krzm_xdr_free
// and __krzm_xdr_dup take.
bool_t xdr_osaverec_proc(XDR *xdrs, void *sr)
{
    return xdr_osaverec(xdrs, (saverec *)sr);
}

bool_t xdr_saverec_proc(XDR *xdrs, void *sr)
{
    return xdr_saverec(xdrs, (saverec *)sr);
}

bool_t xdr_saverec3(XDR *xdrs, saverec *sr)
{
    return xdr_saverec(xdrs, sr);
}

/* Three numbers as 32-bit words: the low halves out, widened without sign in. */
static bool_t short_numbers(XDR *xdrs, uint64_t *id, uint64_t *size, int64_t *savetime)
{
    // A size of 0x100000005 goes out as 5. A savetime of -1 goes out as 0xFFFFFFFF and comes back
    // as 4294967295, because c is unsigned when it is widened.
    uint32_t a = (uint32_t)*id, b = (uint32_t)*size, c = (uint32_t)*savetime;
    if (!__krzm_xdr_uint32_t(xdrs, &a) || !__krzm_xdr_uint32_t(xdrs, &b) || !__krzm_xdr_uint32_t(xdrs, &c))
        return 0;
    // Written back on decode only, so encoding does not cut the caller's 64-bit numbers.
    if (xdrs->x_op == XDR_DECODE) {
        *id = a;
        *size = b;
        *savetime = (int64_t)(uint64_t)c;
    }
    return 1;
}

/* Kept: the 32-bit words widen into saverec's 64-bit members. */
bool_t xdr_saverec2(XDR *xdrs, saverec *sr)
{
    return short_numbers(xdrs, &sr->sr_id, &sr->sr_size, &sr->sr_savetime) &&
           __krzm_xdr_uint32_t(xdrs, &sr->sr_appid) && xdr_osaverec(xdrs, sr);
}

/* Kept (with xdr_saverec4): sr_len and sr_val are members of their own, where rpcgen nests them. */
bool_t xdr_ssaverec(XDR *xdrs, ssaverec *sr)
{
    return __krzm_xdr_uint32_t(xdrs, &sr->sr_id) && __krzm_xdr_uint32_t(xdrs, &sr->sr_size) &&
           __krzm_xdr_uint32_t(xdrs, &sr->sr_savetime) && xdr_wrapclntrec(xdrs, &sr->sr_val, &sr->sr_len);
}

bool_t xdr_saverec4(XDR *xdrs, saverec4 *sr)
{
    return __krzm_xdr_uint64_t(xdrs, &sr->sr_id) && __krzm_xdr_uint64_t(xdrs, &sr->sr_size) &&
           __krzm_xdr_int64_t(xdrs, &sr->sr_savetime) && xdr_wrapclntrec(xdrs, &sr->sr_val, &sr->sr_len);
}

/* ---- converters ---- */

/* The clear tail of clr coded into a new SR_OPAQUE_MAX buffer; 1 with *val and *len set. */
static bool_t encode_tail(const saverec *clr, char **val, uint32_t *len)
{
    // The buffer has the same size as the bound in xdr_wrapclntrec, so a tail that fits here also
    // passes there. A longer one makes xdr_osaverec fail.
    char *buf = (char *)malloc(SR_OPAQUE_MAX);
    if (buf == nullptr) {
        // errno is saved before the calls below can change it; the message number and the text
        // both use the saved value.
        int e = errno;
        msg_print(87014, 15000 + e, MSG_DEST_STDERR,
                  "Unable to allocate memory while converting the clear saverec: %s", STX_KIND_ERRTEXT,
                  strerror(e));
        return 0;
    }
    XDR x;
    __krzm_xdrmem_create(&x, buf, SR_OPAQUE_MAX, XDR_ENCODE);
    // The cast drops const only for the XDR signature, since encoding reads the record. On failure
    // *val and *len are left as they were.
    if (!xdr_osaverec(&x, (saverec *)clr)) {
        free(buf);
        return 0;
    }
    *len = xdr_getpos(&x);
    *val = buf;
    return 1;
}

static bool_t decode_tail(const char *val, uint32_t len, saverec *clr)
{
    // The pointers must be null before decoding, because XDR allocates for a null pointer and
    // would otherwise write through an old one. Whatever clr owned before is lost, so it must own
    // nothing.
    memset(clr, 0, sizeof *clr);
    XDR x;
    __krzm_xdrmem_create(&x, (void *)val, len, XDR_DECODE);
    if (!xdr_osaverec(&x, clr)) {
        // A decode that fails halfway may have allocated some members; they are released before
        // the record is zeroed.
        __krzm_xdr_free(xdr_osaverec_proc, clr);
        memset(clr, 0, sizeof *clr);
        return 0;
    }
    // The opaque layouts carry no sr_appid, neither beside the tail nor in it, so the decoded
    // record gets 1.
    clr->sr_appid = 1;
    return 1;
}

// On success opq->sr_val is a heap buffer the caller frees. The three numbers are cut to their low
// 32 bits; sr4_clr_to_opq keeps them whole.
bool_t sr_clr_to_opq(const saverec *clr, ssaverec *opq)
{
    if (!encode_tail(clr, &opq->sr_val, &opq->sr_len)) return 0;
    opq->sr_id = (uint32_t)clr->sr_id;
    opq->sr_size = (uint32_t)clr->sr_size;
    opq->sr_savetime = (uint32_t)clr->sr_savetime;
    return 1;
}

bool_t sr4_clr_to_opq(const saverec *clr, saverec4 *opq)
{
    if (!encode_tail(clr, &opq->sr_val, &opq->sr_len)) return 0;
    opq->sr_id = clr->sr_id;
    opq->sr_size = clr->sr_size;
    opq->sr_savetime = clr->sr_savetime;
    return 1;
}

bool_t sr_opq_to_clr(const ssaverec *opq, saverec *clr)
{
    if (!decode_tail(opq->sr_val, opq->sr_len, clr)) return 0;
    // The numbers are set after decode_tail because it zeroes the whole record. Savetime widens
    // without sign, as in short_numbers.
    clr->sr_id = opq->sr_id;
    clr->sr_size = opq->sr_size;
    clr->sr_savetime = (int64_t)(uint64_t)opq->sr_savetime;
    return 1;
}

bool_t sr4_opq_to_clr(const saverec4 *opq, saverec *clr)
{
    if (!decode_tail(opq->sr_val, opq->sr_len, clr)) return 0;
    clr->sr_id = opq->sr_id;
    clr->sr_size = opq->sr_size;
    clr->sr_savetime = opq->sr_savetime;
    return 1;
}

/* ---- the header ---- */

static int known_magic(unsigned long m)
{
    // The four values combine two choices. SF_MAGIC1 and SF_MAGIC2 have 32-bit numbers, SF_MAGIC3
    // and SF_MAGIC4 64-bit ones; SF_MAGIC2 and SF_MAGIC3 carry sr_appid and a clear tail,
    // SF_MAGIC1 and SF_MAGIC4 an opaque tail without sr_appid.
    return m == SF_MAGIC1 || m == SF_MAGIC2 || m == SF_MAGIC3 || m == SF_MAGIC4;
}

static bool_t encode_sfhead(XDR *xdrs, sfhead *hdr)
{
    if (!known_magic(hdr->sf_magic)) {
        if (KP_DEBUG_ON(1)) debugprintf("unknown magic number 0x%lx\n", hdr->sf_magic);
        return 0;
    }
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    saverec *sr = &hdr->sf_saverec;
    // With a savetime in the save context, the header's own appid, id, size and savetime are
    // overwritten for good, and the current stream size is noted as the start of this file. With 0
    // the caller's numbers go out as given.
    if (sc->savetime != 0) {
        sr->sr_appid = (uint32_t)t->appid;
        sr->sr_id = 0;
        sr->sr_size = 0;
        sr->sr_savetime = sc->savetime;
        sc->sf_file_start = sc->ss_size;
    }
    // From here on a failure clears ok instead of returning, so the steps that free a buffer or
    // restore the savetime still run.
    int ok = 1;
    // The hook runs after the numbers are filled in and before the layout is settled and anything
    // is written, so its changes to the header reach the stream.
    if (sc->sf_header_fn != nullptr && !sc->sf_header_fn(hdr)) ok = 0;
    // A continued record uses the 32-bit layout with the same kind of tail: SF_MAGIC3 becomes
    // SF_MAGIC2 and SF_MAGIC4 becomes SF_MAGIC1. This must precede the writing of the magic, which
    // tells the reader the layout; the caller's header keeps the new value.
    if (sr->sr_catype == SR_CATYPE_CONTINUED) {
        if (hdr->sf_magic == SF_MAGIC3) {
            hdr->sf_magic = SF_MAGIC2;
            if (KP_DEBUG_ON(2)) debugprintf("Encoding \"continued\" saverec, forcing SF_MAGIC2 format\n");
        } else if (hdr->sf_magic == SF_MAGIC4) {
            hdr->sf_magic = SF_MAGIC1;
            if (KP_DEBUG_ON(2)) debugprintf("Encoding \"continued\" saverec, forcing SF_MAGIC1 format\n");
        }
    }
    hdr->sf_more = 1;
    if (!__krzm_xdr_int32_t(xdrs, &hdr->sf_more) || !__krzm_xdr_u_long(xdrs, &hdr->sf_magic) ||
        !__krzm_xdr_u_long(xdrs, &hdr->sf_chksumtype)) {
        if (KP_DEBUG_ON(1)) debugprintf("cannot encode numbers\n");
        ok = 0;
    }
    switch (hdr->sf_magic) {
    case SF_MAGIC1: {
        // sr_val starts null, so the free below is harmless when the conversion fails before it
        // has set a buffer.
        ssaverec o = {0, 0, 0, 0, nullptr};
        if (!sr_clr_to_opq(sr, &o) || !xdr_ssaverec(xdrs, &o)) ok = 0;
        free(o.sr_val);
        break;
    }
    case SF_MAGIC4: {
        saverec4 o = {0, 0, 0, 0, nullptr};
        if (!sr4_clr_to_opq(sr, &o) || !xdr_saverec4(xdrs, &o)) ok = 0;
        free(o.sr_val);
        break;
    }
    case SF_MAGIC2:
        if (!xdr_saverec2(xdrs, sr)) ok = 0;
        break;
    default: {
        // SF_MAGIC3 arrives here. The savetime is zeroed for the wire only and put back
        // afterwards, so the caller's record still holds the real one.
        int64_t keep = sr->sr_savetime;
        if (t->zero_savetimes) sr->sr_savetime = 0;
        if (!xdr_saverec3(xdrs, sr)) ok = 0;
        sr->sr_savetime = keep;
        break;
    }
    }
    if (!ok && KP_DEBUG_ON(1)) debugprintf("xdr_sfhead encode failed\n");
    return ok;
}

static bool_t decode_fail(const char *why)
{
    // The constant 0 lets a caller print the reason and return in one statement.
    if (KP_DEBUG_ON(1)) debugprintf("%s\nxdr_sfhead decode failed\n", why);
    return 0;
}

static bool_t decode_sfhead(XDR *xdrs, sfhead *hdr)
{
    // Old contents are overwritten without being freed, so a header used before goes through
    // sfhead_free first.
    memset(hdr, 0, sizeof *hdr);
    saverec *sr = &hdr->sf_saverec;
    if (!__krzm_xdr_int32_t(xdrs, &hdr->sf_more)) return decode_fail("cannot decode more");
    // A zero more word stands alone. This is a success with the rest of the header zero, so
    // callers test sf_more before using the record.
    if (!hdr->sf_more) return 1;
    if (!__krzm_xdr_u_long(xdrs, &hdr->sf_magic) || !__krzm_xdr_u_long(xdrs, &hdr->sf_chksumtype))
        return decode_fail("cannot decode numbers");
    unsigned long m = hdr->sf_magic;
    if (!known_magic(m)) {
        if (KP_DEBUG_ON(1)) debugprintf("unknown magic number 0x%lx\n", m);
        return decode_fail("");
    }
    if (KP_DEBUG_ON(5))
        debugprintf("Decoding SF_MAGIC%d saverec.\n", m == SF_MAGIC1   ? 1
                                                      : m == SF_MAGIC2 ? 2
                                                      : m == SF_MAGIC3 ? 3
                                                                       : 4);
    // The numbers precede the tail in all four layouts; only their width depends on the magic.
    if (m == SF_MAGIC1 || m == SF_MAGIC2) {
        if (!short_numbers(xdrs, &sr->sr_id, &sr->sr_size, &sr->sr_savetime))
            return decode_fail("cannot decode sr_id");
    } else if (!__krzm_xdr_uint64_t(xdrs, &sr->sr_id) || !__krzm_xdr_uint64_t(xdrs, &sr->sr_size) ||
               !__krzm_xdr_int64_t(xdrs, &sr->sr_savetime)) {
        return decode_fail("cannot decode numbers");
    }
    bool_t ok;
    if (m == SF_MAGIC2 || m == SF_MAGIC3) {
        if (!__krzm_xdr_uint32_t(xdrs, &sr->sr_appid)) return decode_fail("cannot decode appid");
        ok = xdr_osaverec(xdrs, sr);
        // Members decoded before the failure are released here. In the opaque branch decode_tail
        // does this itself.
        if (!ok) __krzm_xdr_free(xdr_osaverec_proc, sr);
    } else {
        char *val = nullptr;
        uint32_t len = 0;
        ok = xdr_wrapclntrec(xdrs, &val, &len);
        if (ok && m == SF_MAGIC1) {
            // The numbers are copied into o first because sr is also the target: the conversion
            // zeroes it and then sets the numbers again from o. The casts lose nothing, as
            // short_numbers read 32-bit words.
            ssaverec o = {(uint32_t)sr->sr_id, (uint32_t)sr->sr_size, (uint32_t)sr->sr_savetime, len, val};
            ok = sr_opq_to_clr(&o, sr);
        } else if (ok) {
            saverec4 o = {sr->sr_id, sr->sr_size, sr->sr_savetime, len, val};
            ok = sr4_opq_to_clr(&o, sr);
        }
        // The clear record has its own copies of the decoded members, so the raw bytes can go
        // whether or not the conversion worked.
        free(val);
    }
    if (!ok) return decode_fail("cannot decode saverec");
    if (KP_DEBUG_ON(5)) debugprintf("sr_filename = %s\n", sr->sr_filename != nullptr ? sr->sr_filename : "");
    return 1;
}

/* Kept: the magic selects the record's layout, and encoding runs the save context's hooks. */
bool_t xdr_sfhead(XDR *xdrs, sfhead *hdr)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return encode_sfhead(xdrs, hdr);
    case XDR_DECODE:
        return decode_sfhead(xdrs, hdr);
    default:
        // For XDR_FREE only the record's tail matters, since the other header members are plain
        // numbers.
        return xdr_osaverec(xdrs, &hdr->sf_saverec);
    }
}

void sfhead_free(sfhead *hdr)
{
    __krzm_xdr_free(xdr_osaverec_proc, &hdr->sf_saverec);
    // Zeroing makes a second call harmless and leaves the header fit for decoding again.
    memset(hdr, 0, sizeof *hdr);
}

// dst is overwritten without being freed, so it must not own a record. Afterwards it shares no
// memory with src and is released with sfhead_free.
void sfhead_copy(sfhead *dst, const sfhead *src)
{
    *dst = *src;
    saverec *copy = (saverec *)__krzm_xdr_dup(xdr_saverec_proc, (void *)&src->sf_saverec, sizeof(saverec));
    if (copy != nullptr) {
        dst->sf_saverec = *copy;
        // Only the outer block goes; the strings and lists it pointed to now belong to dst.
        free(copy);
        return;
    }
    /* A record beyond the bounds keeps its numbers only. */
    saverec *d = &dst->sf_saverec;
    // The assignment at the top left dst with the pointers of src. They are cleared so that
    // freeing both headers does not release the same memory twice.
    d->sr_filename = nullptr;
    d->fileid_len = 0;
    d->fileid_val = nullptr;
    d->sr_ar = nullptr;
    d->clientattr_len = 0;
    d->clientattr_val = nullptr;
}
