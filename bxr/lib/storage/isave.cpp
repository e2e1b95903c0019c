/*
** Immediate-mode save: slot claims in the media daemon's chunk file, the
** chunk records of each filled slot, buffers lent to the modules and marks.
*/
#include "bxr/lib/storage/isave.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/savestream.h"
#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/xdr_fr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Writes a save stream straight into slots of a chunk file shared with the media daemon.
// isave_setup maps the file and checks its layout. bxr_ichunk claims the first slot, then for each
// filled buffer sends the slot's records and claims the next. In between, modules fill the slot in
// place through get_immediate_buf and set_immediate_buf, and immediate_mark adds file marks. They
// share the thread block's isave_state: cp is the start of the current buffer, table describes the
// slot. A flush may replace that state, so it must be fetched again afterwards.
int Iss_established;

namespace
{

/* Whether a marker file exists in the debug folder. */
bool marker(const char *name)
{
    const char *dir = find_bxrdebugdir();
    if (dir == nullptr) return false;
    struct stat st;
    return stat((std::string(dir) + "/" + name).c_str(), &st) == 0;
}

int use_immediate()
{
    // The marker is looked up once per process, so creating or removing it later has no effect.
    static const int on = marker("noimmediate") ? 0 : 1;
    return on;
}

bool limitread()
{
    static const bool on = marker("limitread");
    return on;
}

/* The waiting steps of a slot or lock wait. */
struct snoozer {
    uint64_t tries = 0;     /* steps taken */
    uint64_t waited_us = 0; /* time counted, microseconds */
};

uint32_t Snooze_ms = ISAVE_SNOOZE_MS;
uint64_t Max_mswait = ISAVE_MAX_MSWAIT;

void snooze_settings()
{
    // The environment is read at the first wait and then kept. Text in BXR_ISNOOZE_MS that is not
    // a number gives 0, which makes snooze count time without sleeping.
    static const bool read = [] {
        const char *s = getenv("BXR_ISNOOZE_MS");
        if (s != nullptr) {
            unsigned long v = strtoul(s, nullptr, 10);
            Snooze_ms = v > ISAVE_SNOOZE_MS_MAX ? ISAVE_SNOOZE_MS_MAX : (uint32_t)v;
        }
        const char *w = getenv("BXR_MAX_MSWAIT");
        if (w != nullptr) Max_mswait = strtoull(w, nullptr, 10);
        if (KP_DEBUG_ON(3)) {
            debugprintf("snoozing starts at %u ms per try\n", Snooze_ms);
            debugprintf("going %lu milliseconds before blocking\n", (unsigned long)Max_mswait);
        }
        return true;
    }();
    (void)read;
}

/* One waiting step; true when the wait reached the time before blocking (and starts again). */
bool snooze(snoozer *w)
{
    snooze_settings();
    if (Snooze_ms == 0) {
        // Nothing is slept here; the steps are charged as 1 ms, 2 ms, 3 ms and so on. With a
        // Max_mswait of 100 the fourteenth step reaches the limit, at 105 ms.
        w->waited_us += (w->tries + 1) * 1000;
    } else {
        // The random part keeps waiting sessions from waking in step. A Snooze_ms of 20 gives a
        // sleep of 0 to 29999 microseconds.
        uint64_t us = (w->tries + (uint64_t)random()) % ((uint64_t)Snooze_ms * 1000 + 10000);
        usleep((useconds_t)us);
        w->waited_us += us;
    }
    w->tries++;
    // Reaching the limit resets the count, so a caller that goes on waiting gets true once per
    // Max_mswait milliseconds and not on every later step.
    if (w->waited_us / 1000 < Max_mswait) return false;
    *w = snoozer();
    return true;
}

/* The daemon still answers; else message 3996. */
bool daemon_answers(bxr_t *t)
{
    // A thread block without a daemon handle counts as a lost connection.
    errinfo *e = t->bxr_sc.bxr_mm_handle != nullptr ? mm_null(t->bxr_sc.bxr_mm_handle) : err_set(1, ENOTCONN);
    if (e != nullptr) {
        err_free(e);
        msg_print(3996, 55000, MSG_DEST_STDERR, "lost connection to server\n");
        return false;
    }
    // Finishes the waiting message that the caller printed without a newline.
    if (Debug > 0) msg_print(0, 1000, MSG_DEST_STDERR, "[DONE]\n");
    return true;
}

uint32_t slot_of(const isave_state *st, const char *p)
{
    // p must not lie before slot_area. With slots of 65536 bytes, an offset of 200000 falls in
    // slot 3.
    return (uint32_t)((uint64_t)(p - st->slot_area) / st->slot_size);
}

char *slot_start(const isave_state *st, uint32_t idx)
{
    return st->slot_area + (uint64_t)idx * st->slot_size;
}

/* Hands the slot of the current buffer back when this session still owns it. */
void give_back(isave_state *st)
{
    if (st->cp == nullptr || st->header == nullptr) return;
    uint32_t idx = slot_of(st, st->cp);
    // The word is cleared only if it still carries this session's id, so a slot that has since
    // passed to another session is left alone. An id of 0 would match a free slot and is excluded.
    if (idx < st->nslots && st->header[ICHDR_OWNER + idx] == st->sessid && st->sessid != 0)
        st->header[ICHDR_OWNER + idx] = 0;
    // Cleared even when the slot was not ours any more, so that no later call writes through the
    // old buffer.
    st->cp = nullptr;
}

void trace_records(const isave_state *st)
{
    for (uint32_t i = 0; i < st->nrecords; i++) {
        const ichunk_t *r = &st->table[i];
        if (r->nfiles == ICHUNK_DATA)
            debugprintf("Immediate chunk <record number index %u, offset %u, data length %u>\n", r->recidx,
                        r->off, r->len);
        else
            debugprintf("Immediate chunk <record number index %u, offset %u, data length %u> NFILES %lu\n",
                        r->recidx, r->off, r->len, (unsigned long)r->nfiles);
    }
}

/*
** Checks the chunk file's geometry against the mapping and keeps a copy:
** the daemon's words are read once, so a later change cannot move a slot
** outside the mapping.
*/
bool take_geometry(isave_state *st, const ichunk_setup_results *r)
{
    uint64_t size = r->size;
    if (r->hdr_off % 4 != 0 || (uint64_t)r->hdr_off + 4ull * (ICHDR_OWNER + 1) > size) return false;
    volatile uint32_t *h = (volatile uint32_t *)((char *)st->chunkfile->addr + r->hdr_off);
    // The words have 32 bits and are widened to 64 here, so the sums and products in the checks
    // below cannot wrap.
    uint64_t slots_off = h[ICHDR_SLOTS_OFF], slot_size = h[ICHDR_SLOT_SIZE], nslots = h[ICHDR_NSLOTS];
    uint64_t data_off = h[ICHDR_DATA_OFF], hdrsz = h[ICHDR_HDRSZ];
    if (slot_size == 0 || nslots == 0 || (uint64_t)r->hdr_off + 4 * (ICHDR_OWNER + nslots) > size)
        return false;
    if (slots_off + nslots * slot_size > size) return false;
    // Room for a note mark and a mark after the first data offset, so every record stays in its slot.
    if (data_off + 3 * hdrsz + r->kept > slot_size || slot_size > 0x7FFFFFFFu) return false;
    // The state is filled in only after all checks have passed; elsewhere a null header means that
    // there is no usable chunk file.
    st->header = h;
    st->slot_area = (char *)st->chunkfile->addr + slots_off;
    st->slot_size = (uint32_t)slot_size;
    st->nslots = (uint32_t)nslots;
    st->slot_area_size = nslots * slot_size;
    st->data_off = (uint32_t)data_off;
    st->hdrsz = (uint32_t)hdrsz;
    st->mark_size = r->kept;
    return true;
}

bool push(isave_state *st, uint32_t nfiles, uint32_t idx, uint32_t off, uint32_t len)
{
    // A full table is left as it is and the caller is told.
    if (st->nrecords >= ISAVE_MAX_RECORDS) return false;
    st->table[st->nrecords++] = {nfiles, idx, off, len};
    return true;
}

void failed(bxr_t *t)
{
    // No method here clears this flag again, and while it is set bxr_ichunk sends no more records.
    t->bxr_sc.sc_error = 1;
}

/* Claims a free slot and starts its records; the buffer with *lenp its room, or null. */
char *alloc_irec(bxr_t *t, XDR *xdrs, unsigned int *lenp)
{
    *lenp = 0;
    for (;;) {
        // Fetched anew on each turn, because the isave_setup at the bottom of the loop frees the
        // old state and its mapping.
        isave_state *st = t->bxr_sc.isave;
        if (st == nullptr || st->header == nullptr) return nullptr;
        uint32_t sid = ssid_to_sessionid(&t->bxr_sc.bxr_ssid);
        st->sessid = sid;
        st->nrecords = 0;
        memset(st->table, 0, sizeof st->table);
        shmem_handle *cf = st->chunkfile;
        volatile uint32_t *h = st->header;

        snoozer w;
        // The daemon is asked only when the wait reaches its limit: one that no longer answers
        // ends the claim, one that is merely busy does not.
        while (!cf->ops->take(cf)) {
            if (snooze(&w)) {
                if (KP_DEBUG_ON(1)) debugprintf("waiting on bxrmmd to get lock... ");
                if (!daemon_answers(t)) return nullptr;
            }
        }
        // Names this session as the one scanning while it holds the lock. Each way out below sets
        // the word back to 0 before releasing the lock.
        h[ICHDR_SCANNER] = sid;
        w = snoozer();
        // Read again on every pass, so a chunk file that is switched off during the wait ends the
        // scan and leads to the rebind below.
        while (h[ICHDR_ACTIVE] != 0) {
            uint32_t last = h[ICHDR_LASTIDX];
            // The index comes from shared memory, so it is brought into range before the scan
            // starts from it.
            if (last >= st->nslots) {
                msg_print(42660, 1000, MSG_DEST_STDERR,
                          "bogus lastidx value of %u is larger than expected max of %u, resetting\n",
                          STX_KIND_UINT, uinttostr(last), STX_KIND_UINT, uinttostr(st->nslots));
                h[ICHDR_LASTIDX] = 0;
                last = 0;
            }
            for (uint32_t i = 1; i <= st->nslots; i++) {
                // The scan starts after the slot claimed last and tries that one at the very end:
                // with 4 slots and last 2 the order is 3, 0, 1, 2.
                uint32_t idx = (uint32_t)(((uint64_t)last + i) % st->nslots);
                if (h[ICHDR_OWNER + idx] != 0) continue;
                // The free test and this write both happen under the lock, so two sessions
                // claiming at once cannot take the same slot.
                h[ICHDR_OWNER + idx] = sid;
                h[ICHDR_LASTIDX] = idx;
                h[ICHDR_SCANNER] = 0;
                cf->ops->release(cf);
                uint32_t v = st->data_off + st->hdrsz;
                // At stream position 0 a note mark comes before the data. With data_off 32, hdrsz
                // 16 and mark_size 100, the mark's record starts at 48, v moves on to 164, and the
                // caller gets slot_size - 164 bytes.
                if (xdrs == nullptr || xdr_getpos(xdrs) == 0) {
                    push(st, 0, idx, v, st->mark_size);
                    if (KP_DEBUG_ON(6))
                        debugprintf("ichunk[%u] recidx %u <NOTE MARK> off %u, len %u\n", 0u, idx, v,
                                    st->mark_size);
                    v += st->hdrsz + st->mark_size;
                }
                // The data record is opened with length 0. Its real length is known only when a
                // mark or gap cuts it off or the buffer comes back to bxr_ichunk.
                push(st, ICHUNK_DATA, idx, v, 0);
                st->cp = slot_start(st, idx) + v;
                *lenp = st->slot_size - v;
                if (KP_DEBUG_ON(4)) debugprintf("%s() %u bytes at %s\n", __func__, *lenp, ptrtostr(st->cp));
                return st->cp;
            }
            // All slots are taken. The lock stays held during this wait; a slot shows up as free
            // when its owner word is zeroed, which give_back does without taking the lock.
            if (snooze(&w)) {
                if (KP_DEBUG_ON(1)) debugprintf("waiting on bxrmmd buffers... ");
                if (!daemon_answers(t)) {
                    h[ICHDR_SCANNER] = 0;
                    cf->ops->release(cf);
                    return nullptr;
                }
            }
        }
        h[ICHDR_SCANNER] = 0;
        cf->ops->release(cf);
        if (KP_DEBUG_ON(1)) debugprintf("shared buffers inactive, rebinding...\n");
        kpui_t ssid = t->bxr_sc.bxr_ssid;
        // Success leaves a new state in the thread block for the next turn of the loop; cf, h and
        // st of this turn are dead from here on.
        if (!isave_setup(&ssid)) {
            msg_print(42659, 55000, MSG_DEST_STDERR, "failed to reestablish immediate save context\n");
            failed(t);
            return nullptr;
        }
    }
}

/* The slot offset of the stream's current byte, or -1 when the stream is not inside a slot. */
int64_t slot_fill(const isave_state *st, XDR *x)
{
    if (st->cp == nullptr) return -1;
    // For a buffer that starts 164 bytes into its slot with 1000 bytes used, the result is 1164.
    return (int64_t)((uint64_t)(st->cp - st->slot_area) % st->slot_size) + (int64_t)xdr_getpos(x);
}

} // namespace

int isave_setup(const kpui_t *ssid)
{
    bxr_t *t = get_bxr_t_varp();
    mm_handle *mh = t->bxr_sc.bxr_mm_handle;
    int ok = 0;
    isave_state *st = nullptr;
    ichunk_setup_results res;
    memset(&res, 0, sizeof res);
    errinfo *e = nullptr;
    int on = use_immediate();
    // An existing state means a rebind: it is dropped first, and the marker is not consulted,
    // since it only decides whether a first set-up is tried.
    if (t->bxr_sc.isave != nullptr) {
        isave_cleanup(t);
    } else if (!on) {
        if (KP_DEBUG_ON(3)) debugprintf("skipping attempt to use immediate saves\n");
        goto out;
    }
    st = (isave_state *)calloc(1, sizeof *st);
    if (st == nullptr) {
        int err = errno;
        msg_print(86797, 15000 + err, MSG_DEST_STDERR,
                  "Unable to allocate memory for immediate save setup: %s\n", STX_KIND_ERRTEXT,
                  strerror(err));
        goto out;
    }
    e = mm_ichunk_setup(mh, *ssid, &res);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("mm_ichunk_setup failed: %s\n", e->text != nullptr ? e->text : "");
        err_free(e);
        goto out;
    }
    // The lock word must lie inside the mapping as well.
    if ((uint64_t)res.map_flag > res.size || ((uint64_t)res.map_flag + 15) / 16 * 16 + 4 > res.size) {
        if (KP_DEBUG_ON(1))
            debugprintf("failed to map `%s' for ichunk file: %s\n", res.shm_name, strerror(EINVAL));
        goto out;
    }
    e = shmem_map(res.shm_name, res.size, res.map_flag, &st->chunkfile);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("failed to map `%s' for ichunk file: %s\n", res.shm_name,
                        e->text != nullptr ? e->text : "");
        err_free(e);
        goto out;
    }
    if (!take_geometry(st, &res)) {
        if (KP_DEBUG_ON(1))
            debugprintf("failed to map `%s' for ichunk file: %s\n", res.shm_name, "bad chunk file header");
        goto out;
    }
    Bxr_ichunk_headersz = st->hdrsz;
    // Only a smaller interval is changed, so afterwards it is at least one slot.
    if (Mark_interval < st->slot_size) {
        if (KP_DEBUG_ON(3))
            debugprintf("changing file mark interval from %lu to %u\n", (unsigned long)Mark_interval,
                        st->slot_size);
        Mark_interval = st->slot_size;
    }
    t->bxr_sc.isave = st;
    // The thread block owns the state now, so the clean-up below must not find it.
    st = nullptr;
    ok = 1;
out:
    if (st != nullptr) {
        if (st->chunkfile != nullptr) st->chunkfile->ops->close(st->chunkfile);
        free(st);
    }
    // Runs on every path. res was zeroed at the start, so freeing it is valid even when the daemon
    // was never asked.
    __krzm_xdr_free(mmdbxdr::thunk<ichunk_setup_results, xdr_ichunk_setup_results>, &res);
    Iss_established = ok;
    if (mh != nullptr && mh->clnt != nullptr)
        (void)CLNT_CONTROL(mh->clnt, CLSET_NODELAY, ok ? (void *)&ok : nullptr);
    return ok;
}

char *bxr_ichunk(XDR *xdrs, char *buf, unsigned int *lenp, const char *data, unsigned int datalen)
{
    (void)data;
    (void)datalen;
    bxr_t *t = get_bxr_t_varp();
    isave_state *st = t->bxr_sc.isave;
    if (st == nullptr || st->header == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("bxr_ichunk not set for immediate saves!\n");
        *lenp = 0;
        return nullptr;
    }
    // A null buffer asks for the first slot: there is nothing to describe or send yet.
    if (buf == nullptr) return alloc_irec(t, xdrs, lenp);

    // The buffer is the one handed out last; anything else is not ours to describe.
    if (buf != st->cp || *lenp > st->slot_size) {
        failed(t);
    } else {
        uint32_t idx = slot_of(st, st->cp);
        // The end of the used bytes, counted from the start of the slot: a buffer at 164 with
        // *lenp 1000 gives 1164. A last record opened at 164 then gets length 1000; one opened at
        // 1164 or later stayed empty and is dropped.
        uint64_t doff = (uint64_t)(st->cp + *lenp - slot_start(st, idx));
        if (st->nrecords > 0) {
            ichunk_t *last = &st->table[st->nrecords - 1];
            if (doff > last->off)
                last->len = (uint32_t)(doff - last->off);
            else
                st->nrecords--;
        }
        if (KP_DEBUG_ON(6)) {
            trace_records(st);
            debugprintf("%s() doff %lu, ic_off %u ic_len %u, buf %s, cp %s\n", __func__, (unsigned long)doff,
                        st->nrecords ? st->table[st->nrecords - 1].off : 0,
                        st->nrecords ? st->table[st->nrecords - 1].len : 0, ptrtostr(buf), ptrtostr(st->cp));
        }
        if (!t->bxr_sc.sc_error) {
            // A slot filled no further than the room for its first header holds nothing to send.
            if (st->nrecords > 0 && doff > (uint64_t)st->data_off + st->hdrsz) {
                errinfo *e = mm_ichunk(t->bxr_sc.bxr_mm_handle, t->bxr_sc.bxr_ssid, st->nrecords, st->table);
                if (e != nullptr) {
                    if (KP_DEBUG_ON(1))
                        debugprintf("mm_ichunk failed: %s\n", e->text != nullptr ? e->text : "");
                    err_free(e);
                    failed(t);
                } else {
                    st->cp = nullptr; // the slot is the daemon's now
                }
            }
            // After a successful send cp is null, so give_back leaves the slot to the daemon; it
            // acts only on a slot that was not sent.
            if (!t->bxr_sc.sc_error) {
                // A slot with nothing in it is handed back rather than left owned for good.
                give_back(st);
                return alloc_irec(t, xdrs, lenp);
            }
        }
    }
    // Reached only on failure. A slot this session still owns is freed, and the null result tells
    // the stream that there is no further buffer.
    give_back(st);
    *lenp = 0;
    return nullptr;
}

errinfo *bxr_mm_xdr_flush(void)
{
    bxr_t *t = get_bxr_t_varp();
    if (t == nullptr) return err_set(1, 22);
    XDR *x = &t->bxr_sc.sc_xdrs;
    // On an immediate save the flush passes the filled slot on and moves the stream to a new one,
    // so buffer addresses and state pointers taken before it must not be used after it.
    if (x->x_ops != nullptr && x->x_ops->x_control != nullptr && xdr_control(x, XDR_CTL_FLUSH, nullptr))
        return nullptr;
    t->bxr_sc.sc_error = 1;
    return msg_create(71484, 25012, "xdr flush for mm session failed");
}

int get_immediate_buf(char **p, uint32_t *lenp, uint32_t hdr_room, uint32_t align)
{
    bxr_t *t = get_bxr_t_varp();
    isave_state *st = t->bxr_sc.isave;
    if (st == nullptr) {
        msg_print(87120, 15022, MSG_DEST_STDERR,
                  "Unable to get immediate buffer: the immediate save state pointer is missing.\n");
        failed(t);
        return 0;
    }
    XDR *x = &t->bxr_sc.sc_xdrs;
    // Lengths are lent in multiples of the alignment, and of at least 512 bytes.
    int64_t unit = align > 512 ? align : 512;
    int64_t f = slot_fill(st, x);
    // Moves to a new slot when there is no current one, when less than two units and the header
    // room are left, or when the record table is filling up.
    if (f < 0 || (int64_t)st->slot_size - f < 2 * unit + hdr_room || st->nrecords > ISAVE_FLUSH_RECORDS) {
        errinfo *e = bxr_mm_xdr_flush();
        if (e != nullptr) {
            msg_print(86798, e->code, MSG_DEST_STDERR, "Unable to get a new shared memory segment: %s\n",
                      STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
            err_free(e);
            return 0;
        }
        // The flush may have rebound the chunk file, so both the state and the fill position are
        // taken again.
        st = t->bxr_sc.isave;
        if (st == nullptr || (f = slot_fill(st, x)) < 0) return 0;
    }
    int64_t room = (int64_t)st->slot_size - f;
    char *pos = st->cp + xdr_getpos(x);
    int64_t g = 0;
    if (align != 0) {
        // The gap that puts the data, not the header room, on the boundary. The mask needs align
        // to be a power of two. With align 4096, hdr_room 100 and pos on a boundary, g is 3996 and
        // the data start at pos + 4096; a result of 4096 means already aligned and becomes 0.
        g = (int64_t)align - (int64_t)((align - 1) & ((uintptr_t)pos + hdr_room));
        if (g == (int64_t)align) g = 0;
        // A gap too small for two record headers is widened by one whole alignment, which keeps
        // the data aligned.
        if (g != 0 && g < 2 * (int64_t)st->hdrsz) g += align;
    }
    int64_t len = room - hdr_room - g;
    if (limitread()) {
        // With the marker present a module gets no more than the larger of its own request and the
        // thread's read size.
        int64_t cap = *lenp > t->read_size ? *lenp : t->read_size;
        if (len > cap) len = cap;
    }
    // With 10000 bytes of room, hdr_room 100, a gap of 3996 and a unit of 4096, 5904 bytes are
    // left and 4096 are lent.
    len -= len % unit;
    // Nothing is reserved in the stream by this method; the position moves only when
    // set_immediate_buf is called for the bytes.
    if (len <= 0) return 0;
    *p = pos + hdr_room + g;
    *lenp = (uint32_t)len;
    if (KP_DEBUG_ON(8))
        debugprintf("%s() %u bytes at %s doff %lu\n", __func__, *lenp, ptrtostr(*p),
                    (unsigned long)(*p - slot_start(st, slot_of(st, st->cp))));
    return 1;
}

// Takes len bytes already written at p into the stream and keeps the record table in step. p may
// be the stream's current byte or lie after it in the same slot; anything else fails and sets
// sc_error.
int set_immediate_buf(char *p, uint32_t len)
{
    bxr_t *t = get_bxr_t_varp();
    isave_state *st = t->bxr_sc.isave;
    if (st == nullptr || st->cp == nullptr || p < st->slot_area ||
        (uint64_t)(p - st->slot_area) + len > st->slot_area_size) {
        failed(t);
        return 0;
    }
    XDR *x = &t->bxr_sc.sc_xdrs;
    uint32_t idx = slot_of(st, st->cp);
    char *slot = slot_start(st, idx);
    unsigned int pos0 = xdr_getpos(x);
    char *c = st->cp + pos0;
    bool gap = p > c;
    // The gap is handled only when the data end within the current slot and there is an open
    // record to adjust.
    if (gap && (uint64_t)(p - slot) + len <= st->slot_size && st->nrecords > 0) {
        uint32_t n = (uint32_t)(p - c);
        if (KP_DEBUG_ON(5)) debugprintf("got a gap of %u bytes to handle\n", n);
        // Moves the stream over the gap, whose bytes belong to no record.
        if (xdr_inline(x, (int)n) == nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("couldn't inline gap of %u bytes\n", n);
            failed(t);
            return 0;
        }
        ichunk_t *last = &st->table[st->nrecords - 1];
        uint32_t coff = (uint32_t)(c - slot);
        if (pos0 != 0) {
            // The open record is cut off where the gap starts and a new one begins behind it. With
            // the record at 164, the stream at 1000 and p at 4096, the gap is 3096, the old record
            // gets length 836 and the new one starts at 4096.
            last->len = coff - last->off;
            if (KP_DEBUG_ON(5))
                debugprintf("cut off ichunk[%u] recidx %u off %u, len %u\n", st->nrecords - 1, last->recidx,
                            last->off, last->len);
            if (!push(st, ICHUNK_DATA, idx, coff + n, len)) {
                failed(t);
                return 0;
            }
        } else {
            if (KP_DEBUG_ON(5))
                debugprintf("change starting offset of ichunk[%u] recidx %u from %u to %u\n",
                            st->nrecords - 1, last->recidx, last->off, last->off + n);
            // Nothing has been written to this buffer yet, so the open record is moved behind the
            // gap; cutting it off would leave an empty one.
            last->off += n;
        }
        // Gap bytes are not saved data and must not count towards the size.
        t->bxr_sc.ss_size -= n;
    } else if (p != c || (uint64_t)(p - slot) + len > st->slot_size) {
        msg_print(86799, 55000, MSG_DEST_STDERR,
                  "Unable to set immediate buffer: bad sizes cp %s, bp %s, len %u.\n", STX_KIND_TEXT,
                  ptrtostr(c), STX_KIND_TEXT, ptrtostr(p), STX_KIND_UINT, uinttostr(len));
        failed(t);
        return 0;
    }
    if (KP_DEBUG_ON(5))
        debugprintf("%s():  cp %s, bp %s, len %u, doff %lu\n", __func__, ptrtostr(c), ptrtostr(p), len,
                    (unsigned long)(p - slot));
    // The bytes are already in the slot, so the stream is only moved past them and nothing is
    // copied.
    if (xdr_inline(x, (int)len) == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("failed immediate inline of %u bytes\n", len);
        failed(t);
        return 0;
    }
    return 1;
}

int is_immediate_buf(const char *p)
{
    isave_state *st = get_bxr_t_varp()->bxr_sc.isave;
    // Tests against the whole slot area, so a pointer into a slot other than the current one
    // counts too.
    return st != nullptr && p >= st->slot_area && (uint64_t)(p - st->slot_area) < st->slot_area_size ? 1 : 0;
}

void immediate_mark(struct bxr_t *t)
{
    isave_state *st = t->bxr_sc.isave;
    if (st == nullptr) {
        msg_print(86800, 15022, MSG_DEST_STDERR,
                  "Unable to do immediate mark: the immediate save state pointer is missing.\n");
        failed(t);
        return;
    }
    XDR *x = &t->bxr_sc.sc_xdrs;
    // Room for the mark's header, the mark itself and the header of the data that follow.
    uint32_t b = st->mark_size + 2 * st->hdrsz;
    int64_t f = slot_fill(st, x);
    // A mark must not cross the end of a slot, and up to two records are added below, so both
    // kinds of room are checked before anything is reserved.
    if (f < 0 || (int64_t)st->slot_size - f < (int64_t)b || st->nrecords > ISAVE_FLUSH_RECORDS) {
        if (KP_DEBUG_ON(4))
            debugprintf("immediate_mark flush, %u bytes left, %u ichunks\n",
                        f < 0 ? 0u : (uint32_t)((int64_t)st->slot_size - f), st->nrecords);
        errinfo *e = bxr_mm_xdr_flush();
        if (e != nullptr) {
            msg_print(87121, e->code, MSG_DEST_STDERR, "XDR flush for immediate mark failed: %s\n",
                      STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
            err_free(e);
            return;
        }
        st = t->bxr_sc.isave;
        if (st == nullptr || st->cp == nullptr) {
            failed(t);
            return;
        }
    }
    // Taken before the reservation, which moves the position; the offsets below are counted from
    // here.
    unsigned int pos0 = xdr_getpos(x);
    if (st->nrecords == 0 || xdr_inline(x, (int)b) == nullptr) {
        msg_print(42665, 25012, MSG_DEST_STDERR, "failed to reserve %u bytes for immediate mark\n",
                  STX_KIND_UINT, uinttostr(b));
        failed(t);
        return;
    }
    // The reserved bytes are not file data, so they are taken out of the saved size.
    t->bxr_sc.ss_size -= b;
    uint32_t idx = slot_of(st, st->cp);
    uint32_t markoff = (uint32_t)(st->cp + pos0 - slot_start(st, idx));
    ichunk_t *mark = &st->table[st->nrecords - 1];
    if (pos0 != 0) {
        // With hdrsz 16, mark_size 100 and the stream at 1000, the data record ends at 1000, the
        // mark takes 1016 to 1116, and the next data start at 1132.
        mark->len = markoff - mark->off;
        if (KP_DEBUG_ON(4))
            debugprintf("ichunk[%u] recidx %u off %u, len %u\n", st->nrecords - 1, mark->recidx, mark->off,
                        mark->len);
        push(st, ICHUNK_DATA, idx, markoff + st->hdrsz, 0);
        mark = &st->table[st->nrecords - 1];
    }
    // A count here in place of ICHUNK_DATA is what makes the record a mark. When the buffer was
    // still empty, the open data record itself is turned into the mark.
    mark->nfiles = (uint32_t)t->bxr_sc.ss_files;
    mark->len = st->mark_size;
    if (KP_DEBUG_ON(4))
        debugprintf("ichunk[%u] recidx %u off %u, len %u NFILES %lu\n", st->nrecords - 1, mark->recidx,
                    mark->off, mark->len, (unsigned long)mark->nfiles);
    // Opens the data record for whatever follows the mark; it is dropped in bxr_ichunk if nothing
    // does.
    push(st, ICHUNK_DATA, idx, markoff + b, 0);
    if (KP_DEBUG_ON(4))
        debugprintf("ichunk[%u] recidx %u starting off %u\n", st->nrecords - 1, idx, markoff + b);
}

int isave_continue(struct bxr_t *t)
{
    isave_state *st = t->bxr_sc.isave;
    if (st == nullptr) return 0;
    // The stream lets go of its buffer before the mapping it lies in goes away; a buffer still holding
    // bytes is never dropped.
    if (!xdrfr_drop_out(&t->bxr_sc.sc_xdrs)) return 0;
    // Must come while the old header is still mapped. isave_setup then finds the old state, drops
    // it and maps the file again.
    give_back(st);
    kpui_t ssid = t->bxr_sc.bxr_ssid;
    return isave_setup(&ssid);
}

void isave_cleanup(struct bxr_t *t)
{
    if (t == nullptr || t->bxr_sc.isave == nullptr) return;
    isave_state *st = t->bxr_sc.isave;
    // Taken out of the thread block before it is freed, so later calls find no immediate save
    // instead of a dead pointer.
    t->bxr_sc.isave = nullptr;
    // The current slot's table never went out: the daemon would not free it.
    give_back(st);
    // Closed only after give_back, which writes the owner word inside this mapping.
    if (st->chunkfile != nullptr) st->chunkfile->ops->close(st->chunkfile);
    free(st);
}

namespace
{
// The thread block's immediate-save state is released here when its thread ends.
void isave_slot_destroy(bxr_t *t)
{
    if (t->bxr_sc.isave != nullptr) isave_cleanup(t);
}
// The comma expression makes the registration run during static initialisation; the constant
// itself only gives the call a place.
const bool isave_slot_registered = (bxr_register_slot(BXR_SLOT_ISAVE, {nullptr, isave_slot_destroy}), true);
} // namespace
