/*
** ASDF sections: writing (direct or in frames, through the wrapper chain),
** reading with unwrapping and piecewise body access, and the CRC wrapper.
*/
#include "bxr/libasm/asdf.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/savestream.h"
#include "bxr/libasm/asmcompress.h"
#include "bxr/libasm/asmcontent.h"
#include "bxr/libasm/asmcrypt.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/objstr.h"
#include "bxr/libasm/rwlcomp.h"
#include "liblocal/debug.h"
#include "liblocal/kp_cksum.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

int Try_inline = 1;
uint32_t Bxr_read_align = 8192;

static inline uint32_t round4(uint32_t n)
{
    return (n + 3u) & ~3u;
}

static asdf_unwrapper unwrap_xlate = {"xlateasm", 0, 0x1400, 1, 0, xlate_unwrap, nullptr};
static asdf_unwrapper unwrap_crc0 = {"posixcrcasm", 0, 0x1700, 1, 0, posixcrc_unwrap, &unwrap_xlate};
static asdf_unwrapper unwrap_crc1 = {"posixcrcasm", 0, 0x1701, 1, 0, posixcrc_unwrap, &unwrap_crc0};
static asdf_unwrapper unwrap_comp13 = {"compressasm", 0, 0x1300, 0, 0, compress_unwrap, &unwrap_crc1};
static asdf_unwrapper unwrap_aes = {"aes", 0, 0x1900, 0, 16, aes_unwrap, &unwrap_comp13};
static asdf_unwrapper unwrap_rwl = {"rwlcompasm", 0, 0x1601, 0, 128, rwl_unwrap, &unwrap_aes};
static asdf_unwrapper unwrap_comp16 = {"compressasm", 0, 0x1600, 0, 512, compress_unwrap, &unwrap_rwl};
static asdf_unwrapper unwrap_bz = {"compressasm", 0, 0xf100, 0, 0, compress_unwrap, &unwrap_comp16};
static asdf_unwrapper unwrap_gz = {"compressasm", 0, 0xf000, 0, 0, compress_unwrap, &unwrap_bz};
asdf_unwrapper *Asdf_unwrappers = &unwrap_gz;

const asdf_wrapper Asdf_posixcrc_wrapper = {"posixcrcasm", 1, 0, 0, 0, 100, 12, posixcrc_wrap, nullptr};

bool_t xdr_asdf_hdr(XDR *xdrs, asdf_hdr *hdr)
{
    return __krzm_xdr_u_int(xdrs, &hdr->typevers) && __krzm_xdr_u_int(xdrs, &hdr->length);
}

/* ---- writing ---- */

static uint32_t chunk_size(void)
{
    static int known;
    static uint32_t size;
    if (!known) {
        known = 1;
        const char *v = getenv("BXR_CHUNK_SIZE");
        if (v != nullptr) size = (uint32_t)strtoul(v, nullptr, 10);
        if (size != 0 && (Vflag > 1 || Debug > 0))
            msg_print(42645, 1000, MSG_DEST_STDERR, "write chunk size %u", STX_KIND_UINT, uinttostr(size));
    }
    return size;
}

/* Puts n bytes in calls of the chunk size while more than one chunk remains. */
static bool_t put_chunked(XDR *xdrs, const char *p, uint32_t n)
{
    uint32_t c = chunk_size();
    if (c != 0) {
        while (n > c) {
            if (!xdr_putbytes(xdrs, p, c)) return 0;
            p += c;
            n -= c;
        }
    }
    return n == 0 || xdr_putbytes(xdrs, p, n);
}

bool_t asdf_put_section(XDR *xdrs, char *data, uint32_t total, char *body)
{
    if (total == 0) return 1;
    if (body != nullptr) {
        uint32_t blen = total - 8;
        uint32_t whole = blen & ~3u;
        if (!put_chunked(xdrs, data, 8) || !put_chunked(xdrs, body, whole)) return 0;
        if (blen > whole) {
            char last[4] = {0, 0, 0, 0};
            memcpy(last, body + whole, blen - whole);
            if (!xdr_putbytes(xdrs, last, 4)) return 0;
        }
        return 1;
    }
    uint32_t padded = round4(total);
    memset(data + total, 0, padded - total);
    return put_chunked(xdrs, data, padded);
}

bool_t asdf_write_section(XDR *xdrs, uint32_t first_allowance, asdf_hdr *hdr, char *body)
{
    if (hdr == nullptr) return 0;
    uint32_t length = hdr->length;
    hdr->typevers = htonl(hdr->typevers);
    hdr->length = htonl(hdr->length);
    if (body == ASDF_IMMEDIATE_BODY) {
        /* The immediate-mode hand-over to the media daemon is not in this library. */
        msg_print(86522, 55000, MSG_DEST_STDERR, "Unable to send %u bytes in immediate mode.", STX_KIND_UINT,
                  uinttostr(8 + round4(length)));
        return 0;
    }
    if (!check_ss_cutoff(xdrs)) return 0;
    if (first_allowance == 0) return asdf_put_section(xdrs, (char *)hdr, length + 8, body);
    if (body != nullptr) {
        msg_print(42644, 55000, MSG_DEST_STDERR, "internal incompatibility format error");
        return 0;
    }
    char *p = (char *)hdr;
    uint32_t n = length + 8;
    uint32_t piece = first_allowance + ASDF_CHUNK_PAYLOAD < n ? first_allowance + ASDF_CHUNK_PAYLOAD : n;
    for (;;) {
        uint32_t frame[2] = {htonl(1), htonl(piece)};
        memcpy(p - 8, frame, 8);
        if (!asdf_put_section(xdrs, p - 8, piece + 8, nullptr)) return 0;
        n -= piece;
        if (n == 0) return 1;
        p += round4(piece);
        piece = n < ASDF_CHUNK_PAYLOAD ? n : ASDF_CHUNK_PAYLOAD;
    }
}

static int inside(const asdf_buffer *b, const void *p)
{
    return b->alloc != nullptr && (const char *)p >= b->aligned && (const char *)p < b->aligned + b->size;
}

static void swap_buffers(asm_t *t)
{
    asdf_buffer tmp = t->sect;
    t->sect = t->spare;
    t->spare = tmp;
}

bool_t asdf_output_section1(XDR *xdrs, char *body, uint32_t length, uint32_t typevers, asmfile *file,
                            asdf_wrapper *wrappers, char **separate)
{
    if (KP_DEBUG_ON(7)) debugprintf("%s(): ENTER\n", __func__);
    asdf_hdr *cur = (asdf_hdr *)(body - 8);
    cur->length = length;
    cur->typevers = typevers;
    bool_t rc = 1;
    uint32_t overhead = 8;
    if (length > ASDF_SECTION_MAX) rc = 0;
    if (rc && wrappers != nullptr) {
        asm_t *t = get_asm_t_varp();
        if (KP_DEBUG_ON(9))
            debugprintf(
                "\tpre-rewrap (if any wrappers):\n\tinput hdr->typevers=0x%08lx\n\tinput hdr->length=%lu\n",
                (unsigned long)cur->typevers, (unsigned long)cur->length);
        if (inside(&t->spare, cur)) swap_buffers(t);
        for (asdf_wrapper *w = wrappers; w != nullptr && rc; w = w->next) {
            if (cur->length < w->min_length) continue;
            if (w->in_place) {
                asdf_hdr *r = w->wrap(cur, nullptr, file, separate);
                if (r == nullptr) { /* a failed wrapper must not let the section out unwrapped */
                    rc = 0;
                    break;
                }
                if (r != cur) {
                    overhead += w->extra_header;
                    cur = r;
                }
                continue;
            }
            uint64_t cap = (uint64_t)cur->length * w->out_percent / 100 + w->out_addend;
            if (cap + 72 > ASDF_SECTION_MAX + 4096u || !asdf_buffer_reserve(&t->spare, (uint32_t)cap + 72)) {
                rc = 0;
                break;
            }
            asdf_hdr *out = (asdf_hdr *)(t->spare.aligned + ASDF_DATA_OFFSET);
            out->length = (uint32_t)cap - 48;
            asdf_hdr *r = w->wrap(cur, out, file, separate);
            if (r == nullptr) {
                rc = 0;
                break;
            }
            if (r != cur) {
                overhead += w->extra_header;
                cur = r;
                if (w->next != nullptr && inside(&t->spare, r)) swap_buffers(t);
            }
        }
        if (KP_DEBUG_ON(9))
            debugprintf(
                "\tpost-rewrap (if any wrappers):\n\tinput hdr->typevers=0x%08lx\n\tinput hdr->length=%lu\n",
                (unsigned long)cur->typevers, (unsigned long)cur->length);
    }
    if (rc && cur->length > ASDF_SECTION_MAX) rc = 0;
    if (rc) {
        int direct = file == nullptr || file->new_format;
        uint32_t allowance = direct ? 0 : overhead + (ASDF_TYPE(typevers) == BXR_ASDF_FILE_DATA_TYPE ? 4 : 0);
        if (Quit || !asdf_write_section(xdrs, allowance, cur, separate != nullptr ? *separate : nullptr))
            rc = 0;
    }
    if (!rc && !Quit) Quit = ASM_QUIT_SAVE_STOPPED;
    if (KP_DEBUG_ON(7)) debugprintf("returning rc=%d\nasdf_output_section1(): EXIT\n", rc);
    return rc;
}

bool_t asdf_output_section(XDR *xdrs, char *body, uint32_t length, uint32_t typevers, asmfile *file,
                           asdf_wrapper *wrappers)
{
    return asdf_output_section1(xdrs, body, length, typevers, file, wrappers, nullptr);
}

/* ---- buffers ---- */

void do_alignment(char *allocation, char **aligned)
{
    uintptr_t a = (uintptr_t)allocation + Bxr_read_align + ASDF_DATA_OFFSET;
    a &= ~(uintptr_t)(Bxr_read_align - 1);
    *aligned = (char *)(a - ASDF_DATA_OFFSET);
}

void alloc_buffer(uint32_t needed, char **allocation, char **aligned, uint32_t *size)
{
    uint32_t want = round4(needed);
    if (*allocation != nullptr && *size >= want) return;
    free(*allocation);
    *allocation = (char *)calloc(1, (size_t)want + Bxr_read_align);
    if (*allocation == nullptr) {
        *aligned = nullptr;
        *size = 0;
        errno = ENOMEM;
        msg_print(86523, 15000 + ENOMEM, MSG_DEST_STDERR, "Unable to allocate memory: %s", STX_KIND_ERRTEXT,
                  strerror(ENOMEM));
        return;
    }
    do_alignment(*allocation, aligned);
    *size = want;
}

int asdf_buffer_reserve(asdf_buffer *buf, uint32_t needed)
{
    alloc_buffer(needed, &buf->alloc, &buf->aligned, &buf->size);
    return buf->aligned != nullptr;
}

/* ---- reading ---- */

/* The bytes the stream still holds, or UINT32_MAX when it cannot tell. */
static uint32_t stream_left(XDR *xdrs)
{
    unsigned int left = 0;
    if (xdr_control(xdrs, XDR_CTL_BYTESLEFT, &left)) return left;
    return UINT32_MAX;
}

bool_t asdf_read_section_header(XDR *xdrs, int direct, uint32_t *first_fragment, asdf_hdr **hdr, asm_t *t,
                                char **data, uint32_t *size)
{
    asdf_hdr h = {0, 0};
    uint32_t frag = 0;
    if (direct) {
        if (!xdr_asdf_hdr(xdrs, &h)) return 0;
    } else {
        long more = 0, len = 0;
        if (!xdr_getlong(xdrs, &more)) return 0;
        if ((uint32_t)more != 0) {
            if (!xdr_getlong(xdrs, &len) || !xdr_asdf_hdr(xdrs, &h)) return 0;
            frag = (uint32_t)len;
            /* The first frame holds the header and at most the whole body. */
            if (frag < 8 || frag - 8 > h.length) return 0;
        }
    }
    if (h.length > ASDF_SECTION_MAX) return 0;
    uint32_t left = stream_left(xdrs);
    /* A direct body must be in the stream; frames may end early, so they get no more room than the stream
     * holds. */
    if (direct && round4(h.length) > left) return 0;
    if (!direct && frag != 0 && frag - 8 > left) return 0;
    uint32_t needed = (h.length < left ? h.length : left) + 64;
    if (t->sect.alloc != nullptr && t->sect.size >= needed) {
        do_alignment(t->sect.alloc, &t->sect.aligned);
    } else {
        uint32_t floor = Bxr_read_size + ASDF_DATA_OFFSET;
        if (!asdf_buffer_reserve(&t->sect, needed > floor ? needed : floor)) return 0;
    }
    memcpy(t->sect.aligned, &h, sizeof h);
    *hdr = (asdf_hdr *)t->sect.aligned;
    *data = t->sect.aligned + ASDF_READ_BODY;
    if (first_fragment != nullptr) *first_fragment = frag;
    if (size != nullptr) *size = t->sect.size;
    return 1;
}

/* Reads n bytes and drops the padding to 4 that follows them. */
static bool_t get_padded(XDR *xdrs, char *dest, uint32_t n)
{
    if (n != 0 && !xdr_getbytes(xdrs, dest, n)) return 0;
    uint32_t pad = round4(n) - n;
    char scratch[4];
    return pad == 0 || xdr_getbytes(xdrs, scratch, pad);
}

bool_t asdf_read_section_body(XDR *xdrs, int direct, uint32_t first_fragment, int try_inline, asdf_hdr *hdr,
                              char **data)
{
    uint32_t length = hdr->length;
    if (length == 0) return 1;
    if (direct) {
        uint32_t n = round4(length);
        if (try_inline && Try_inline) {
            int32_t *p = xdr_inline(xdrs, (int)n);
            if (p != nullptr) {
                *data = (char *)p;
                return 1;
            }
        }
        return xdr_getbytes(xdrs, *data, n);
    }
    uint32_t got = first_fragment - 8;
    if (!get_padded(xdrs, *data, got)) return 0;
    while (got < length) {
        long more = 0, len = 0;
        if (!xdr_getlong(xdrs, &more)) return 0;
        if ((uint32_t)more == 0) {
            /* The frames ended inside the section: the file ends here. */
            hdr->typevers = 0;
            hdr->length = 0;
            return 1;
        }
        if (!xdr_getlong(xdrs, &len)) return 0;
        uint32_t frag = (uint32_t)len;
        if (frag == 0 || frag > length - got) return 0;
        if (!get_padded(xdrs, *data + got, frag)) return 0;
        got += frag;
    }
    return 1;
}

bool_t asdf_read_section(XDR *xdrs, int direct, int try_inline, asdf_hdr **hdr, asm_t *t, char **data,
                         uint32_t *size)
{
    uint32_t frag = 0;
    if (!asdf_read_section_header(xdrs, direct, &frag, hdr, t, data, size)) return 0;
    if (!direct && (*hdr)->typevers == 0 && (*hdr)->length == 0 && frag == 0) return 1;
    return asdf_read_section_body(xdrs, direct, frag, try_inline, *hdr, data);
}

static asdf_unwrapper *find_unwrapper(uint32_t typevers)
{
    for (asdf_unwrapper *u = Asdf_unwrappers; u != nullptr; u = u->next)
        if (u->typevers == typevers) return u;
    return nullptr;
}

asdf_hdr *asdf_unwrap_section(asdf_hdr *hdr, asmfile *file, char **data, asm_t *t)
{
    for (asdf_unwrapper *u; (u = find_unwrapper(hdr->typevers)) != nullptr;) {
        /* the object store records every wrapper it must put back when it rebuilds the section */
        if (objstr_mode() && objstr_set_asm_wrapper(hdr->typevers) < 0) {
            asmfile_raise(file, ASMFILE_FAILED);
            return nullptr;
        }
        if ((Vflag > 1 || Debug > 0) && !u->announced && t->Name != nullptr && t->Name[0] != '\0') {
            msg_print(0, 1000, MSG_DEST_STDERR, "[%s -r %s]", STX_KIND_TEXT, u->name, STX_KIND_PATH, t->Name);
            u->announced = 1;
        }
        if (u->unwrap == nullptr) {
            msg_print(0, 55000, MSG_DEST_STDERR, "ASDF wrapper %s is not available to recover `%s'.",
                      STX_KIND_TEXT, u->name, STX_KIND_PATH, t->Name != nullptr ? t->Name : "");
            asmfile_raise(file, ASMFILE_FAILED);
            return nullptr;
        }
        /* A body lent from the stream's buffer is copied before it is rewritten. */
        if (!inside(&t->sect, *data) && !inside(&t->spare, *data)) {
            if (!asdf_buffer_reserve(&t->sect, hdr->length + 64)) {
                asmfile_raise(file, ASMFILE_FAILED);
                return nullptr;
            }
            memmove(t->sect.aligned + ASDF_READ_BODY, *data, hdr->length);
            memcpy(t->sect.aligned, hdr, sizeof *hdr);
            hdr = (asdf_hdr *)t->sect.aligned;
            *data = t->sect.aligned + ASDF_READ_BODY;
        }
        asdf_hdr *inner;
        if (u->in_place) {
            inner = u->unwrap(hdr, *data, nullptr, file);
        } else {
            if (hdr->length < 8) {
                asmfile_raise(file, ASMFILE_FAILED);
                return nullptr;
            }
            uint32_t ilen;
            memcpy(&ilen, *data + 4, 4);
            ilen = ntohl(ilen);
            uint64_t cap = (uint64_t)ilen + u->out_addend + 8;
            if (ilen > ASDF_SECTION_MAX || !asdf_buffer_reserve(&t->spare, (uint32_t)cap + 64)) {
                asmfile_raise(file, ASMFILE_FAILED);
                return nullptr;
            }
            asdf_hdr *out = (asdf_hdr *)(t->spare.aligned + ASDF_READ_BODY - 8);
            out->length = (uint32_t)cap - 8;
            inner = u->unwrap(hdr, *data, out, file);
            swap_buffers(t);
        }
        if (inner == nullptr) {
            asmfile_raise(file, ASMFILE_FAILED);
            return nullptr;
        }
        hdr = inner;
        *data = (char *)inner + 8;
    }
    return hdr;
}

/* ---- piecewise reading ---- */

void asdf_body_reset(asm_t *t)
{
    t->held_start = nullptr;
    t->held_pos = nullptr;
    t->held_taken = 0;
    t->held_length = 0;
}

int asdf_body_complete(const asm_t *t)
{
    if (t->held_length == 0) return 1;
    if (t->held_start != nullptr) return t->held_pos == t->held_start + t->held_length;
    return t->held_taken == t->held_length;
}

bool_t asdf_read_section_streamed(XDR *xdrs, asmfile *file, asm_t *t, asdf_hdr **hdr, char **data)
{
    asdf_body_reset(t);
    int direct = file == nullptr || file->new_format;
    uint32_t frag = 0;
    if (!asdf_read_section_header(xdrs, direct, &frag, hdr, t, data, nullptr)) return 0;
    if ((*hdr)->typevers < 256) {
        if (direct || frag == 0) return 1;
    }
    if (direct && find_unwrapper((*hdr)->typevers) == nullptr) {
        t->held_length = (*hdr)->length;
        *data = nullptr;
        return 1;
    }
    if (!asdf_read_section_body(xdrs, direct, frag, 1, *hdr, data)) return 0;
    asdf_hdr *inner = asdf_unwrap_section(*hdr, file, data, t);
    if (inner == nullptr) return file != nullptr && (file->status == 3 || file->status == 4);
    *hdr = inner;
    t->held_length = inner->length;
    t->held_start = *data;
    t->held_pos = *data;
    return 1;
}

uint32_t asdf_read_body_piece(XDR *xdrs, char *dest, uint32_t room, asm_t *t)
{
    uint32_t remaining = t->held_start != nullptr ? (uint32_t)(t->held_start + t->held_length - t->held_pos)
                                                  : t->held_length - t->held_taken;
    if (remaining == 0) return 0;
    uint32_t n = room < remaining ? room : remaining;
    if (t->held_start != nullptr) {
        memcpy(dest, t->held_pos, n);
        t->held_pos += n;
        return n;
    }
    if (!xdr_getbytes(xdrs, dest, n)) {
        t->held_length = 0;
        t->held_pos = nullptr;
        t->held_taken = 0;
        return 0;
    }
    t->held_taken += n;
    if (t->held_taken == t->held_length && (t->held_length & 3u) != 0) {
        char scratch[4];
        if (!xdr_getbytes(xdrs, scratch, round4(t->held_length) - t->held_length)) return 0;
    }
    return n;
}

/* ---- the CRC wrapper ---- */

static uint32_t posix_crc(const char *p, uint32_t n)
{
    uint32_t state;
    init_posix_crc(&state);
    update_posix_crc(&state, p, n);
    final_posix_crc(&state, n);
    return state;
}

asdf_hdr *posixcrc_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate)
{
    (void)out;
    (void)file;
    uint32_t length = sect->length;
    char *inner = (char *)sect;
    if (separate != nullptr && *separate != nullptr && *separate != ASDF_IMMEDIATE_BODY) {
        memcpy(inner + 8, *separate, length);
        *separate = nullptr;
    }
    sect->typevers = htonl(sect->typevers);
    sect->length = htonl(sect->length);
    uint32_t crc = htonl(posix_crc(inner, length + 8));
    asdf_hdr *w = (asdf_hdr *)(inner - 12);
    w->typevers = ASDF_TYPEVERS(ASDF_CRC_TYPE, 1);
    w->length = length + 12;
    memcpy(inner - 4, &crc, 4);
    return w;
}

asdf_hdr *posixcrc_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file)
{
    (void)out;
    if (sect->length < 12) return nullptr;
    uint32_t stored, ilen;
    memcpy(&stored, body, 4);
    memcpy(&ilen, body + 8, 4);
    stored = ntohl(stored);
    ilen = ntohl(ilen);
    /* The inner section must lie inside the wrapper's body. */
    if (ilen > sect->length - 12) return nullptr;
    uint32_t covered = ASDF_VERS(sect->typevers) == 1 ? ilen + 8 : ilen;
    uint32_t calc = posix_crc(body + 4, covered);
    if (calc != stored) {
        /* A damaged section is an error of its file, never passed on. */
        char a[24], b[24];
        snprintf(a, sizeof a, "%lu", (unsigned long)calc);
        snprintf(b, sizeof b, "%lu", (unsigned long)stored);
        msg_print(87284, 55000, MSG_DEST_STDERR, "CRC match failure: Calculated value of %lu != %lu.",
                  STX_KIND_LONG, a, STX_KIND_LONG, b);
        asmfile_raise(file, ASMFILE_FAILED);
        return nullptr;
    }
    asdf_hdr *inner = (asdf_hdr *)(body + 4);
    inner->typevers = ntohl(inner->typevers);
    inner->length = ntohl(inner->length);
    return inner;
}

uint64_t asdf_size_estimate(const asm_sv *sv, uint64_t size, uint64_t block, uint32_t overhead,
                            const asmfile *f)
{
    (void)f;
    if (size == 0) return 0;
    if (block == 0 || block > size) block = size;
    bool aes = false;
    for (const asm_wrapper *w = sv != nullptr ? sv->vec.wrappers : nullptr; w != nullptr; w = w->next)
        if (w->name != nullptr && strcmp(w->name, "aes") == 0) aes = true;
    uint64_t full = size / block, rest = size % block;
    auto one = [&](uint64_t n) -> uint64_t {
        return aes ? overhead + 32 + (n + 15) / 16 * 16 : overhead + (n + 3) / 4 * 4;
    };
    return full * one(block) + (rest != 0 ? one(rest) : 0);
}

/* ---- the end of a saved file ---- */

bool_t savefile_fini(XDR *xdrs, int direct, uint32_t checksum)
{
    bool_t ok;
    if (direct) {
        asdf_hdr end = {0, 0};
        ok = asdf_write_section(xdrs, 0, &end, nullptr);
    } else {
        bool_t no = 0;
        ok = __krzm_xdr_bool(xdrs, &no);
    }
    ok = ok && xdr_checksum(xdrs, &checksum);
    bxr_sc *sc = bxr_getsc();
    if (ok && sc->sf_end_fn != nullptr) ok = sc->sf_end_fn();
    if (!ok && KP_DEBUG_ON(1)) debugprintf("savefile_fini failed\n");
    return ok;
}
