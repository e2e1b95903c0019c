/*
** The client-direct recover reader: a fill stream over the save-set file that
** reads the media daemon's chunks in order with vectored reads and a
** read-ahead buffer, and reports the bytes delivered now and then.
*/
#include "bxr/lib/storage/dfread.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/resdb/rpath.h"
#include "bxr/lib/storage/dfa_nm.h"
#include "bxr/lib/storage/dfa_zq.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/nm_ctable.h"
#include "bxr/lib/storage/timeprint.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

uint64_t Dfr_buf_sz = DFR_BUF_SZ_DEFAULT;
uint64_t Dfr_num_reads; /* the stream threads of a recover count at once: changed atomically */
uint64_t Dfr_read_usec;

namespace
{

bool trace_on(int level, int bit)
{
    return Debug > level || (KpTrace & bit) != 0;
}

const char *u64text(uint64_t v, char *buf, size_t size)
{
    snprintf(buf, size, "%" PRIu64, v);
    return buf;
}

uint64_t now_usec(void)
{
    struct timeval tv;
    kp_gettimeofday_perf(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

/* The current chunk, or null. */
const clist_t *cur_chunk(const drfile_info_t *r)
{
    if (r->node == nullptr || r->idx >= r->node->chunks_len) return nullptr;
    return &r->node->chunks_val[r->idx];
}

/* Chunk offsets and lengths come from the daemon: an end past 2^64 is clamped, never wrapped. */
uint64_t chunk_end(const clist_t *c)
{
    return c->end > UINT64_MAX - c->start ? UINT64_MAX : c->start + c->end;
}

bool seeks(const drfile_info_t *r)
{
    return !r->noseek && !r->use_zq && !r->use_nm;
}

bool seek_to(drfile_info_t *r, uint64_t pos)
{
    fsys_handle h = dfr_target(r);
    return fsys_lseek(&h, (int64_t)r->pos, (int)r->fd, (int64_t)pos, SEEK_SET) == (int64_t)pos;
}

void report_bytes(drfile_info_t *r)
{
    if (r->mmd != nullptr && get_bxr_t_varp()->si_mode == 0)
        mm_direct_file_retrieve_bcnt(r->mmd, r->rsid, r->delivered);
}

/* The first chunk of the list, skipping empty nodes. */
rchnk_t *first_node(rlist_t *list)
{
    rchnk_t *n = list != nullptr ? list->chunks : nullptr;
    while (n != nullptr && n->chunks_len == 0)
        n = n->next;
    return n;
}

/* Moves to the next chunk; false at the end of the data. */
bool next_chunk(drfile_info_t *r)
{
    if (r->idx + 1 < r->node->chunks_len) {
        r->idx++;
        return true;
    }
    rchnk_t *n = r->node->next;
    while (n != nullptr && n->chunks_len == 0)
        n = n->next;
    if (n == nullptr) return false;
    r->node = n;
    r->idx = 0;
    return true;
}

} // namespace

fsys_handle dfr_target(const drfile_info_t *rec)
{
    fsys_handle h;
    if (rec->use_zq) {
        h.kind = DEV_TYPE_ZQ;
        h.info = rec->zq;
    } else if (rec->use_nm) {
        h.kind = DEV_TYPE_NM;
        h.info = rec->nm;
    } else {
        h.kind = DEV_TYPE_AFTD;
        h.info = rec->aftd;
    }
    return h;
}

drfile_info_t *dfr_record(XDR *xdrs)
{
    if (xdrs == nullptr || xdrs->x_public == nullptr) return nullptr;
    drfile_info_t *r = (drfile_info_t *)xdrs->x_public;
    return &r->xdr == xdrs ? r : nullptr;
}

XDR *initial_buf(int64_t fd, dirct_file_rlist_t *reply, mm_handle *mmd, int kind, void *target, int proxy,
                 int noseek)
{
    if (reply == nullptr || target == nullptr) return nullptr;
    uint64_t bufsz = Dfr_buf_sz < DFR_BUF_SZ_DEFAULT ? Dfr_buf_sz : DFR_BUF_SZ_DEFAULT;
    if (kind == DEV_TYPE_ZQ) {
        bufsz &= ~(uint64_t)(BQ_ZQCL_PAGE_SIZE - 1);
        if (bufsz <= BQ_ZQCL_PAGE_SIZE - 1) {
            char a[32], b[32];
            msg_print(86690, 55000, MSG_DEST_STDERR,
                      "Cannot support DFA recover from Dovrel device: buffer size '%lu' is too small for "
                      "BQ_ZQCL_PAGE_SIZE '%lu'.\n",
                      STX_KIND_LONG, u64text(Dfr_buf_sz, a, sizeof a), STX_KIND_LONG,
                      u64text(BQ_ZQCL_PAGE_SIZE, b, sizeof b));
            return nullptr;
        }
    } else if (bufsz == 0) {
        return nullptr;
    }
    drfile_info_t *r = (drfile_info_t *)calloc(1, sizeof *r);
    if (r == nullptr) return nullptr;
    if (kind == DEV_TYPE_ZQ) {
        r->use_zq = 1;
        r->zq = (zqinfo *)target;
    } else if (kind == DEV_TYPE_NM) {
        r->use_nm = 1;
        r->nm = (nminfo *)target;
    } else {
        r->aftd = (aftdinfo *)target;
    }
    if (!xdrfrr2_create(&r->xdr, get_dfr_buffer, nullptr, 0)) {
        free(r);
        return nullptr;
    }
    r->xdr.x_public = r;
    r->mmd = mmd;
    r->rsid = reply->rsid;
    r->ssid = reply->ssid;
    r->rlist = reply->rlist;
    r->node = first_node(r->rlist);
    r->fd = fd;
    r->proxy = proxy != 0;
    r->noseek = noseek != 0;
    const clist_t *c = cur_chunk(r);
    r->pos = c != nullptr ? c->start : 0;
    if (c != nullptr && seeks(r) && r->fd >= 0 && !seek_to(r, r->pos)) {
        xdr_destroy(&r->xdr);
        free(r);
        return nullptr;
    }
    // Placed so that the data after the 12-byte lead starts on an appliance page.
    uintptr_t a = (uintptr_t)r->area + DFR_BUF_LEAD + BQ_ZQCL_PAGE_SIZE - 1;
    r->buf = (unsigned char *)((a & ~(uintptr_t)(BQ_ZQCL_PAGE_SIZE - 1)) - DFR_BUF_LEAD);
    r->bufsz = bufsz;
    r->pathname = reply->name;
    reply->name = nullptr;
    reply->rlist = nullptr;
    if (trace_on(2, 4)) {
        char b[32];
        debugprintf("%s: p=%s, a=%s, Dfr_buf_sz=%s\n", __func__, r->pathname != nullptr ? r->pathname : "",
                    fsys_kind_name(kind), u64text(r->bufsz, b, sizeof b));
    }
    return &r->xdr;
}

char *get_dfr_buffer(XDR *xdrs, char *usrbuf, unsigned int usrlen, char *prev, unsigned int *lp)
{
    (void)prev;
    *lp = 0;
    drfile_info_t *r = dfr_record(xdrs);
    if (r == nullptr) return nullptr;
    uint64_t L = usrlen;
    char *ubuf = usrbuf;
    if (++r->ncalls % DFR_REPORT_CALLS == 0 && r->mmd != nullptr) {
        time_t now = time(nullptr);
        if (now - r->lastreport > DFR_REPORT_SECS) {
            report_bytes(r);
            if (r->delivered > 0) r->lastreport = now;
        }
    }
    const clist_t *c;
    for (;;) {
        c = cur_chunk(r);
        if (c == nullptr) {
            if (trace_on(2, 4)) debugprintf("get_dfr_buffer returns NULL - no chnk.\n");
            return nullptr;
        }
        if (kp_atexit_is_executing()) return nullptr;
        if (r->pos < chunk_end(c)) break;
        if (!next_chunk(r)) {
            if (L == 0) {
                *lp = sizeof r->marker;
                return (char *)r->marker;
            }
            if (L <= sizeof r->marker) {
                memcpy(ubuf, r->marker, L);
                if (trace_on(2, 4)) debugprintf("get_dfr_buffer returns fdr_buf\n");
                return (char *)r->marker;
            }
            if (trace_on(2, 4)) debugprintf("get_dfr_buffer returns NULL - end of data.\n");
            return nullptr;
        }
        c = cur_chunk(r);
        r->pos = c->start;
        if (seeks(r) && !seek_to(r, r->pos)) {
            if (trace_on(2, 4)) debugprintf("%s - bad lseek.\n", __func__);
            return nullptr;
        }
    }
    uint64_t end = chunk_end(c);
    uint64_t R = end - r->pos;
    if (R < L) {
        if (trace_on(2, 4)) {
            char b[32];
            debugprintf("get_dfr_buffer returns NULL - (cl_len=%s < usrlen=%lu)!\n", u64text(R, b, sizeof b),
                        (unsigned long)L);
        }
        return nullptr;
    }
    if (r->buflen > 0 && r->pos >= r->bufstart && r->pos - r->bufstart < r->buflen) {
        uint64_t off = r->pos - r->bufstart;
        uint64_t avail = r->buflen - off;
        uint64_t n = L < R ? L : R;
        if (avail < n) n = avail;
        memcpy(ubuf, r->buf + off, n);
        r->pos += n;
        r->delivered += n;
        if (n == L) {
            uint64_t left = avail - n;
            if (R - n < left) left = R - n;
            // The bytes handed out beyond the request count as delivered, as after a read.
            r->pos += left;
            r->delivered += left;
            *lp = (unsigned int)left;
            return (char *)r->buf + off + n;
        }
        L -= n;
        R -= n;
        ubuf += n;
    }
    fsys_handle h = dfr_target(r);
    if (r->use_zq && L > r->bufsz) {
        uint64_t n = L & ~(uint64_t)(BQ_ZQCL_PAGE_SIZE - 1);
        struct iovec v = {ubuf, (size_t)n};
        int64_t got = -1;
        errinfo *e = fsys_readv(&h, (int)r->fd, &v, 1, (int64_t)n, (int64_t)r->pos, &got);
        if (e != nullptr) {
            dfr_report_read_error(e, &h, r);
            return nullptr;
        }
        __atomic_add_fetch(&Dfr_num_reads, 1, __ATOMIC_RELAXED);
        if (got != (int64_t)n) {
            char a[32], b[32];
            msg_print(86691, 55000, MSG_DEST_STDERR,
                      "DFA read from ZQ failed for read size %lu bytes, got %lu bytes.\n", STX_KIND_LONG,
                      u64text(n, a, sizeof a), STX_KIND_LONG,
                      u64text(got < 0 ? 0 : (uint64_t)got, b, sizeof b));
            return nullptr;
        }
        r->pos += n;
        r->delivered += n;
        L -= n;
        R -= n;
        ubuf += n;
        if (L == 0 || R == 0) return usrbuf;
    }
    uint64_t P;
    if (r->use_zq) {
        P = R < r->bufsz ? R : r->bufsz;
    } else {
        P = R - L;
        if (L > 523264 && P > 12) P = 12;
        if (P > r->bufsz) P = r->bufsz;
        if (seeks(r) && !seek_to(r, r->pos)) {
            if (trace_on(2, 4)) debugprintf("%s - bad lseek.\n", __func__);
            return nullptr;
        }
    }
    uint64_t A = P;
    for (uint32_t i = r->idx + 1; i < r->node->chunks_len; i++) {
        const clist_t *f = &r->node->chunks_val[i];
        if (f->start > r->pos && f->start - r->pos >= r->bufsz) break;
        A += f->end < r->bufsz ? f->end : r->bufsz;
        if (A >= r->bufsz) break;
    }
    if (r->use_zq) A = (A & ~(uint64_t)(BQ_ZQCL_PAGE_SIZE - 1)) + BQ_ZQCL_PAGE_SIZE;
    if (A > r->bufsz) A = r->bufsz;
    struct iovec v[2];
    int iovcnt = 0;
    uint64_t total = 0;
    if (!r->use_zq && L > 0) {
        v[iovcnt].iov_base = ubuf;
        v[iovcnt++].iov_len = (size_t)L;
        total += L;
    }
    if (A > 0) {
        v[iovcnt].iov_base = r->buf;
        v[iovcnt++].iov_len = (size_t)A;
        total += A;
    }
    bool timed = Debug > 0 || Vflag > 1;
    uint64_t t0 = timed ? now_usec() : 0;
    int64_t got = -1;
    errinfo *e =
        iovcnt > 0 ? fsys_readv(&h, (int)r->fd, v, iovcnt, (int64_t)total, (int64_t)r->pos, &got) : nullptr;
    if (iovcnt == 0) got = 0;
    if (timed) __atomic_add_fetch(&Dfr_read_usec, now_usec() - t0, __ATOMIC_RELAXED);
    if (e != nullptr) {
        dfr_report_read_error(e, &h, r);
        return nullptr;
    }
    __atomic_add_fetch(&Dfr_num_reads, 1, __ATOMIC_RELAXED);
    if (trace_on(2, 4)) {
        char b1[32], b2[32];
        debugprintf("get_dfr_buffer reading: ZQ=%d, usrlen_readahead=%lu, usrlen=%lu, cl_len=%s, iovcnt=%d, "
                    "dfr_cur_sf_pos=%s\n",
                    r->use_zq, (unsigned long)A, (unsigned long)L, u64text(R, b1, sizeof b1), iovcnt,
                    u64text(r->pos, b2, sizeof b2));
        debugprintf("bytes_read=%lu\n", (unsigned long)(got < 0 ? 0 : got));
    }
    uint64_t need = r->use_zq ? P : P + L;
    if (got < 0 || (uint64_t)got < need) {
        int eno = errno;
        char t[6][32];
        snprintf(t[4], sizeof t[4], "%d", iovcnt);
        snprintf(t[5], sizeof t[5], "%d", eno);
        msg_print(
            97988, 55000, MSG_DEST_STDERR,
            "read failed: i=%lu, readahead_sz=%lu, usrlen=%lu, usrlen_readahead=%lu, iovcnt=%d, errno=%d!\n",
            STX_KIND_LONG, u64text(got < 0 ? 0 : (uint64_t)got, t[0], 32), STX_KIND_LONG,
            u64text(A, t[1], 32), STX_KIND_LONG, u64text(L, t[2], 32), STX_KIND_LONG, u64text(P, t[3], 32),
            STX_KIND_INT, t[4], STX_KIND_INT, t[5]);
        return nullptr;
    }
    if (r->use_zq) {
        r->bufstart = r->pos;
        r->buflen = (uint64_t)got;
        memcpy(ubuf, r->buf, L);
        r->pos += P;
        r->delivered += P;
        *lp = (unsigned int)(P - L);
        if (trace_on(2, 4))
            debugprintf("ZQ: exiting get_dfr_buffer: my_usrlen=%lu, *lp=%lu\n", (unsigned long)L,
                        (unsigned long)*lp);
        return (char *)r->buf + L;
    }
    r->bufstart = r->pos + L;
    r->buflen = (uint64_t)got - L;
    r->pos += L + P;
    r->delivered += L + P;
    *lp = (unsigned int)P;
    if (trace_on(2, 4))
        debugprintf("AFTD: exiting get_dfr_buffer: usrlen=%lu, *lp=%lu\n", (unsigned long)L,
                    (unsigned long)*lp);
    return (char *)r->buf;
}

errinfo *df_read(XDR *xdrs, const rlist_t *rlist)
{
    drfile_info_t *r = dfr_record(xdrs);
    if (r == nullptr)
        return msg_create(86694, 55000, "Cannot seek offset in the DFR stream: %s", STX_KIND_TEXT,
                          strerror(EINVAL));
    rlist_t *copy = rlist != nullptr
                        ? (rlist_t *)__krzm_xdr_dup(xdr_untyped<rlist_t, xdr_rlist_t>,
                                                    const_cast<rlist_t *>(rlist), sizeof(rlist_t))
                        : nullptr;
    if (r->rlist != nullptr) __krzm_xdr_free_pointer(xdr_untyped<rlist_t, xdr_rlist_t>, r->rlist);
    r->rlist = copy;
    r->idx = 0;
    r->node = first_node(copy);
    const clist_t *c = cur_chunk(r);
    if (c != nullptr && c->start != r->pos) {
        if (seeks(r) && r->fd >= 0 && !seek_to(r, c->start)) {
            int err = errno;
            return msg_create(86694, 55000, "Cannot seek offset in the DFR stream: %s", STX_KIND_TEXT,
                              strerror(err));
        }
        r->pos = c->start;
    }
    return nullptr;
}

void dfr_report_read_error(const errinfo *err, fsys_handle *h, drfile_info_t *rec)
{
    if (err == nullptr) return;
    int code = err->code;
    if (rec != nullptr && rec->use_zq && code >= 290000 && code <= 299999 && code % 1000 == 34) {
        char when[32];
        const zqinfo *z = rec->zq;
        snprintf(when, sizeof when, "%" PRId64, get_bxr_t_varp()->bxr_sc.savetime);
        msg_print(
            183940, code, MSG_DEST_STDERR,
            "Unable to recover data with save time '%s'. Recall the file '%s:%s' from Dovrel Cloud Tier, "
            "and restart the recovery.\n",
            STX_KIND_TEXT, when, STX_KIND_TEXT, z != nullptr && z->host != nullptr ? z->host : "",
            STX_KIND_TEXT, rec->pathname != nullptr ? rec->pathname : "");
        if (trace_on(0, 1))
            debugprintf("Recovery of file '%s' with save time '%s' failed, with error '%s'.\n",
                        rec->pathname != nullptr ? rec->pathname : "", when,
                        err->text != nullptr ? err->text : "");
        return;
    }
    (void)h;
    err_print(err);
}

void xdrdfr_detach(XDR *xdrs, dfa_ssdf_opener *opener)
{
    drfile_info_t *r = dfr_record(xdrs);
    if (r == nullptr) return;
    report_bytes(r);
    fsys_handle h = dfr_target(r);
    if (opener != nullptr) {
        if (opener->close != nullptr && opener->fd >= 0) opener->close(opener, opener->fd);
        opener->fd = -1;
        if (opener->target.info != nullptr) {
            if (opener->target.kind == DEV_TYPE_AFTD) {
                if (trace_on(6, 0x40)) debugprintf("Clean DFA AFTD after SSDF.\n");
            } else if (trace_on(6, 0x40)) {
                debugprintf("Clean DFA ZQ SSDF.\n");
            }
            // The record was lent to the opener; it comes back here to be freed with the stream.
            opener->target.info = nullptr;
        }
        r->fd = -1;
    } else if (r->fd >= 0) {
        if (trace_on(2, 4))
            debugprintf(r->use_nm ? "Entering nmcl detach routine.\n" : "Entering zqcl detach routine.\n");
        // A close-upon-handle-close record gives its mount back with the close.
        if (r->use_nm && r->nm != nullptr && r->nm->close_on_close) r->nm_mounted = 0;
        errinfo *e = fsys_close(&h, (int)r->fd);
        if (e != nullptr) {
            char sbuf[KPUI_STRING_SIZE];
            msg_print(189215, e->code, MSG_DEST_STDERR,
                      "Unable to close the file for backup ID '%s': '%s'.\n", STX_KIND_TEXT,
                      kpui_to_string(&r->ssid, sbuf, 0), STX_KIND_TEXT, e->text != nullptr ? e->text : "");
        }
        r->fd = -1;
    }
    if (Debug > 0 || (Vflag > 1 && (KpTrace & 1) != 0)) {
        char sbuf[KPUI_STRING_SIZE], b1[32], b2[32];
        debugprintf("\nBackup ID='%s': Num_read='%s', Total bytes read='%s'.\n",
                    kpui_to_string(&r->ssid, sbuf, 0), u64text(Dfr_num_reads, b1, sizeof b1),
                    u64text(r->delivered, b2, sizeof b2));
        if (Dfr_read_usec > 1000000u) {
            uint64_t secs = Dfr_read_usec / 1000000u;
            uint64_t avg = ((r->delivered + 1023) / 1024) / secs;
            debugprintf("\tTotal read time='%s'usec, Avg='%s'KB/sec.\n",
                        u64text(Dfr_read_usec, b1, sizeof b1), u64text(avg, b2, sizeof b2));
        }
        print_time_hh_mm_ss_usec((int64_t)Dfr_read_usec);
    }
    free_drfile_info_t(xdrs, &h, r);
}

void free_drfile_info_t(XDR *xdrs, fsys_handle *h, drfile_info_t *rec)
{
    if (xdrs == nullptr || rec == nullptr) return;
    fsys_handle own = dfr_target(rec);
    if (h == nullptr) h = &own;
    // The recover lock covers the connection until it is closed.
    int locked = rec->holds_lock ? rec->use_zq ? DEV_TYPE_ZQ : rec->use_nm ? DEV_TYPE_NM : DEV_TYPE_AFTD : 0;
    if (rec->aftd != nullptr) {
        if (rec->aftd->access_mode == AFTD_ACCESS_NFS) {
            if (rec->aftd->nfs_cd >= 0) {
                errinfo *e = fsys_disconnect(h);
                (void)e;
            }
        } else {
            cifs_disconnect(rec->pathname);
        }
    }
    if (rec->zq != nullptr) {
        if (rec->zq->cd != -1) {
            dfa_zq_done();
            if (trace_on(6, 0x40)) debugprintf("close DFA ZQ connection\n");
            zq_connection_fini(rec->zq);
        }
        free_cloud_information(rec->zq);
        xfree_zqinfo(rec->zq);
        free(rec->zq);
    } else if (rec->nm != nullptr) {
        if (rec->nm_mounted) {
            errinfo *e = nm_connection_fini(rec->nm);
            (void)e; // always null
            if (trace_on(6, 0x40)) debugprintf("close DFA NM connection\n");
        }
        xfree_nminfo(rec->nm);
        free(rec->nm);
    }
    if (locked != 0) dfr_unlock(locked);
    if (rec->nm_counted) dfa_nm_done();
    if (rec->aftd != nullptr) {
        xfree_aftdinfo(rec->aftd);
        free(rec->aftd);
    }
    free(rec->pathname);
    if (rec->rlist != nullptr) __krzm_xdr_free_pointer(xdr_untyped<rlist_t, xdr_rlist_t>, rec->rlist);
    xdr_destroy(&rec->xdr);
    memset(rec, 0, sizeof *rec);
    free(rec);
}
