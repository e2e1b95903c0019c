/*
** Data buffers of NFS files: finding, recycling and releasing them, reads and
** writes through them, COMMIT with verifier checks, and the consistency check
** of the attributes each reply carries.
*/
#include "libbqnfs/nfs_cache.h"

#include "libbqnfs/nfs_fh.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "liblocal/debug.h"
#include "liblocal/kp_time.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

// The connection's read size capped by the server's preferred size; a preference of 0 counts as
// none. With read_size 65536 and rtpref 32768 the result is 32768, with rtpref 0 it is 65536. A
// connection size of 0 ends at 32768 whatever the preference, so the result is never 0.
static uint64_t read_bufsize(nfs_fh_elem_t *fh)
{
    uint64_t s = fh->conn->read_size;
    uint32_t pref = fh->mount_root != nullptr ? fh->mount_root->fsinfo.rtpref : 0;
    if (pref != 0 && pref < s) s = pref;
    return s != 0 ? s : 32768;
}

static uint64_t write_bufsize(nfs_fh_elem_t *fh)
{
    uint64_t s = fh->conn->write_size;
    uint32_t pref = fh->mount_root != nullptr ? fh->mount_root->fsinfo.wtpref : 0;
    if (pref != 0 && pref < s) s = pref;
    return s != 0 ? s : 32768;
}

// Strictly later: two equal times give 0, so a buffer stamped with the file's current mtime does
// not count as outdated.
static int time_later(const nfstime3 &a, const nfstime3 &b)
{
    return a.seconds > b.seconds || (a.seconds == b.seconds && a.nseconds > b.nseconds);
}

// Walks the buffer list without taking the list lock; the calls in this file are made with it
// held.
void nfs_cache_dump(nfs_fh_elem_t *fh)
{
    if (!(Nfs_trace & NFS_TR_USE)) return;
    debugprintf("%s cache buffers for '%s' (%d buffers, %d dirty):\n", NFS_LIB_TAG, fh->path, fh->buf_count,
                fh->dirty_count);
    for (nfs_buf_t *b = fh->bufs; b != nullptr; b = b->next)
        debugprintf("    %llu:%lu size=%lu age=%d dirty=%s\n", (unsigned long long)b->offset,
                    (unsigned long)b->length, (unsigned long)b->capacity, b->age,
                    b->dirty ? "<TRUE>" : "<FALSE>");
}

static void buf_free(nfs_buf_t *b)
{
    free(b->data);
    if (b->last_error != nullptr) {
        err_free(b->last_error);
        free(b->last_error);
    }
    kp_mutex_destroy(b->lock);
    free(b);
}

/* Takes b out of the list (the caller holds the list lock and b's lock, which is released). */
static void nfs_buf_unlink(nfs_fh_elem_t *fh, nfs_buf_t *b, int do_free)
{
    b->state = NFS_BUF_RELEASED;
    kp_mutex_unlock(b->lock);
    if (b->linked) {
        fh->buf_count--;
        if (b->dirty) fh->dirty_count--;
        if (b->prev != nullptr)
            b->prev->next = b->next;
        else
            fh->bufs = b->next;
        if (b->next != nullptr) b->next->prev = b->prev;
        b->next = b->prev = nullptr;
        b->linked = 0;
    }
    if (do_free) buf_free(b);
}

/* Drops b (locked by the caller): freed at once when the list lock is free, else marked for the next walker.
 */
static void nfs_buf_release(nfs_fh_elem_t *fh, nfs_buf_t *b)
{
    if (kp_mutex_trylock(fh->buf_lock) == 0) {
        nfs_buf_unlink(fh, b, 1);
        nfs_cache_dump(fh);
        kp_mutex_unlock(fh->buf_lock);
    } else {
        // The buffer stays linked and counted for now. nfs_cache_find frees it on its next pass,
        // or nfs_cache_consistency does when it finds the file changed.
        b->state = NFS_BUF_RELEASED;
        kp_mutex_unlock(b->lock);
    }
}

// Takes neither the list lock nor the buffers' locks, so no other thread may be using fh's buffers
// at this time.
void nfs_buf_free_all(nfs_fh_elem_t *fh)
{
    nfs_buf_t *b = fh->bufs;
    while (b != nullptr) {
        nfs_buf_t *next = b->next;
        NFS_TRACE(NFS_TR_FHCACHE, "%s free buffer %s:%llu\n", NFS_LIB_TAG, fh->path,
                  (unsigned long long)b->offset);
        buf_free(b);
        b = next;
    }
    fh->bufs = nullptr;
    fh->buf_count = 0;
    fh->dirty_count = 0;
}

// Keeps a copy of e, which stays with the caller; null just clears the old error. When the
// allocation fails the buffer simply remembers no error.
static void set_last_error(nfs_buf_t *b, const errinfo *e)
{
    if (b->last_error != nullptr) {
        err_free(b->last_error);
        free(b->last_error);
        b->last_error = nullptr;
    }
    if (e == nullptr) return;
    b->last_error = (errinfo *)calloc(1, sizeof(errinfo));
    if (b->last_error != nullptr) err_dup2(e, b->last_error);
}

// A buffer of length 0 has not been filled yet or its read failed. It is treated as size bytes
// long so that a search still finds it: offset 65536 with size 32768 ends at 98304.
static uint64_t buf_end(const nfs_buf_t *b, uint64_t size)
{
    return b->offset + (b->length != 0 ? b->length : size);
}

/* A recycled or new buffer for offset, locked; the caller holds the list lock. */
static errinfo *nfs_buf_get(nfs_fh_elem_t *fh, uint64_t offset, nfs_buf_t *neighbour, nfs_buf_t **out)
{
    *out = nullptr;
    nfs_buf_t *cand = nullptr;
    if (neighbour != nullptr) {
        int run = 1;
        nfs_buf_t *b = neighbour;
        // Walks back over buffers that touch each other, which is the trail sequential access
        // leaves. With 32768-byte buffers at 0, 32768 and 65536 and the last as neighbour, run
        // becomes 3 and b ends at offset 0, the start of the run and the first to be given up.
        while (b->prev != nullptr && b->prev->offset + b->prev->length == b->offset &&
               run < NFS_RUN_RECYCLE) {
            b = b->prev;
            run++;
        }
        if (run >= NFS_RUN_MIN) cand = b;
    }
    nfs_buf_t *taken = nullptr;
    if (cand != nullptr && cand->state != NFS_BUF_RELEASED && kp_mutex_trylock(cand->lock) == 0) {
        // The state is tested again under the lock, as it may have changed before the lock was
        // taken. Dirty buffers are not recycled: their data may have to be sent again after a
        // COMMIT.
        if (cand->state == NFS_BUF_VALID && !cand->dirty)
            taken = cand;
        else
            kp_mutex_unlock(cand->lock);
    }
    // At the limit the clean buffer with the lowest age goes, the one whose last transfer is
    // furthest back; a read served from the cache does not renew the age. The limit is soft: when
    // no clean buffer can be locked, a new one is allocated all the same.
    if (taken == nullptr && fh->buf_count >= NFS_BUFS_PER_FILE) {
        cand = nullptr;
        for (nfs_buf_t *b = fh->bufs; b != nullptr; b = b->next)
            if (b->state == NFS_BUF_VALID && !b->dirty && (cand == nullptr || b->age < cand->age)) cand = b;
        if (cand != nullptr && kp_mutex_trylock(cand->lock) == 0) {
            if (cand->state == NFS_BUF_VALID && !cand->dirty)
                taken = cand;
            else
                kp_mutex_unlock(cand->lock);
        }
    }
    if (taken != nullptr) {
        NFS_TRACE(NFS_TR_FHCACHE, "%s recycle buffer %s:%llu\n", NFS_LIB_TAG, fh->path,
                  (unsigned long long)taken->offset);
        nfs_buf_unlink(fh, taken, 0);
        kp_mutex_lock(taken->lock); // unlinked: no other thread can reach it
        // Must come before the memset, which would wipe the only pointer to the stored error.
        // Lock, data and capacity are carried across it so the allocation can be used again.
        set_last_error(taken, nullptr);
        kp_mutex *lock = taken->lock;
        char *data = taken->data;
        uint64_t cap = taken->capacity;
        memset(taken, 0, sizeof *taken);
        taken->lock = lock;
        taken->data = data;
        taken->capacity = cap;
        taken->offset = offset;
        *out = taken;
        return nullptr;
    }
    nfs_buf_t *b = (nfs_buf_t *)calloc(1, sizeof *b);
    if (b == nullptr) return nfs_syserr(ENOMEM);
    // Cleared so that an old errno is not reported as the reason; if the call sets none, ENOMEM is
    // used.
    errno = 0;
    b->lock = kp_mutex_new();
    if (b->lock == nullptr) {
        int er = errno != 0 ? errno : ENOMEM;
        free(b);
        errinfo *e = msg_create(96135, 15000 + er, "Unable to create mutex for %s: %s", STX_KIND_TEXT,
                                "NFS data buffer", STX_KIND_ERRTEXT, strerror(er));
        NFS_TRACE(NFS_TR_ERROR, "%s\n", e->text != nullptr ? e->text : "");
        return e;
    }
    kp_mutex_lock(b->lock);
    b->offset = offset;
    *out = b;
    return nullptr;
}

// Keeps the list sorted by offset, which the search in nfs_cache_find and the run test in
// nfs_buf_get depend on. The caller holds the list lock.
static void insert_ordered(nfs_fh_elem_t *fh, nfs_buf_t *nb)
{
    nfs_buf_t *prev = nullptr, *b = fh->bufs;
    while (b != nullptr && b->offset < nb->offset) {
        prev = b;
        b = b->next;
    }
    nb->prev = prev;
    nb->next = b;
    if (prev != nullptr)
        prev->next = nb;
    else
        fh->bufs = nb;
    if (b != nullptr) b->prev = nb;
    nb->linked = 1;
    fh->buf_count++;
}

/* The buffer covering offset, locked, or a new one in its place. */
static errinfo *nfs_cache_find(nfs_fh_elem_t *fh, uint64_t offset, uint64_t size, nfs_buf_t **out)
{
    *out = nullptr;
    for (;;) {
        // Expired attributes are renewed before the list lock is taken, a lock
        // nfs_cache_consistency takes itself. The test is repeated after every wait.
        if (nfs_fh_expired(fh)) {
            kp_mutex_lock(fh->conn->conn_lock);
            errinfo *e = nfs_refresh_attr(fh);
            kp_mutex_unlock(fh->conn->conn_lock);
            if (e != nullptr) return e;
        }
        kp_mutex_lock(fh->buf_lock);
        nfs_buf_t *b = fh->bufs, *last = nullptr;
        while (b != nullptr) {
            nfs_buf_t *next = b->next;
            if (b->state == NFS_BUF_RELEASED) {
                // While the list lock is held, locks of linked buffers are only tried, never
                // waited for. This lets io_write wait for the list lock with a buffer locked
                // without a deadlock.
                if (kp_mutex_trylock(b->lock) == 0) {
                    nfs_buf_unlink(fh, b, 1);
                    b = next;
                    continue;
                }
            } else if (buf_end(b, size) > offset) {
                break;
            }
            last = b;
            b = next;
        }
        if (b != nullptr && b->offset <= offset) {
            // Another thread is using the buffer. The list lock is dropped during the wait so that
            // thread can finish, and the search starts afresh because the list may have changed
            // meanwhile.
            if (b->state == NFS_BUF_CLAIMED || b->state == NFS_BUF_IO || kp_mutex_trylock(b->lock) != 0) {
                kp_mutex_unlock(fh->buf_lock);
                usleep(NFS_BUSY_WAIT_MS * 1000);
                continue;
            }
            kp_mutex_unlock(fh->buf_lock);
            *out = b;
            return nullptr;
        }
        nfs_buf_t *nb = nullptr;
        // Past the end of the list the last buffer serves as neighbour, so a file read or written
        // in sequence recycles the start of its own run.
        errinfo *e = nfs_buf_get(fh, offset, b != nullptr ? b : last, &nb);
        if (e != nullptr) {
            kp_mutex_unlock(fh->buf_lock);
            return e;
        }
        // b may have been recycled; the next buffer is found again for the gap.
        insert_ordered(fh, nb);
        // Limits the new buffer to the gap before its successor, so the two do not overlap. For
        // offset 32768 and size 32768 with the next buffer at 49152, the length is 16384;
        // otherwise it stays 0 and the reader or writer picks it.
        if (nb->next != nullptr && nb->next->offset < offset + size) nb->length = nb->next->offset - offset;
        nfs_cache_dump(fh);
        kp_mutex_unlock(fh->buf_lock);
        *out = nb;
        return nullptr;
    }
}

/* Fills b (claimed) with READs; 0 bytes from a server twice without end of file is error 5. */
static errinfo *fill_buffer(nfs_fh_elem_t *fh, nfs_buf_t *b, int *short_read)
{
    uint64_t want = b->length;
    uint64_t filled = 0;
    int zero_replies = 0;
    *short_read = 0;
    while (filled < want) {
        char *data = nullptr;
        uint32_t got = 0, st = 0;
        int eof = 0;
        uint32_t ask = (uint32_t)(want - filled);
        // Held for one request at a time, so other requests on the file can run between the parts
        // of a long fill.
        kp_mutex_lock(fh->lock);
        errinfo *e = nfs_rpc_read(fh, b->offset + filled, ask, &data, &got, &eof, &st);
        kp_mutex_unlock(fh->lock);
        if (e == nullptr && got == 0 && !eof && ++zero_replies > 1) e = nfs_syserr(EIO);
        if (e != nullptr) {
            free(data);
            b->length = filled;
            return e;
        }
        if (got > 0) {
            zero_replies = 0;
            // One reply that brings everything is taken over as the buffer's memory without a
            // copy. Smaller replies are gathered in a block of want bytes: with want 32768,
            // replies of 8192 and 24576 bytes are copied to positions 0 and 8192.
            if (filled == 0 && got == want) {
                free(b->data);
                b->data = data;
                b->capacity = want;
                data = nullptr;
            } else {
                if (b->data == nullptr || b->capacity < want) {
                    char *nd = (char *)realloc(b->data, want);
                    if (nd == nullptr) {
                        free(data);
                        return nfs_syserr(ENOMEM);
                    }
                    b->data = nd;
                    b->capacity = want;
                }
                memcpy(b->data + filled, data, got);
            }
            filled += got;
        }
        free(data);
        if (eof) break;
    }
    if (filled < want) *short_read = 1;
    b->length = filled;
    return nullptr;
}

// Serves at most one buffer per call, so *got can be less than count without end of file, and the
// caller goes on from offset + *got. A buffer not yet filled is read from the server first, in
// full rather than just count bytes.
errinfo *nfs_cache_read(nfs_fh_elem_t *fh, char *dst, uint64_t count, uint64_t offset, uint64_t *got,
                        int *eof)
{
    NFS_TRACE(NFS_TR_CACHEIO, "%s nfs_cache_read '%s' %llu:%lu\n", NFS_LIB_TAG, fh->path,
              (unsigned long long)offset, (unsigned long)count);
    *got = 0;
    *eof = 0;
    uint64_t rsize = read_bufsize(fh);
    nfs_buf_t *b = nullptr;
    errinfo *e = nfs_cache_find(fh, offset, rsize, &b);
    if (e != nullptr) return e;
    // Tested after nfs_cache_find, because that call may have renewed the attributes the size
    // comes from.
    if (offset >= fh->attrs.size) {
        nfs_buf_release(fh, b);
        *eof = 1;
        return nullptr;
    }
    if (b->state == NFS_BUF_EMPTY) {
        // The last transfer of this buffer failed, and its error is reported again without a new
        // request. The caller gets a copy to free while the buffer keeps its own.
        if (b->last_error != nullptr) {
            errinfo *copy = err_dup(b->last_error);
            kp_mutex_unlock(b->lock);
            return copy != nullptr ? copy : nfs_syserr(EIO);
        }
        // A shorter length set by nfs_cache_find is the gap before the next buffer and must not be
        // exceeded.
        b->length = (b->length != 0 && b->length < rsize) ? b->length : rsize;
        b->state = NFS_BUF_CLAIMED;
        NFS_TRACE(NFS_TR_CACHEIO, "%s nfs_io_read '%s' %llu:%lu\n", NFS_LIB_TAG, fh->path,
                  (unsigned long long)b->offset, (unsigned long)b->length);
        b->state = NFS_BUF_IO;
        int short_read = 0;
        e = fill_buffer(fh, b, &short_read);
        if (e != nullptr) {
            // The buffer stays in the list holding the error. Length 0 makes buf_end count it as a
            // full buffer again, so later reads of this range come back to it.
            set_last_error(b, e);
            b->state = NFS_BUF_EMPTY;
            b->length = 0;
            kp_mutex_unlock(b->lock);
            return e;
        }
        kp_mutex_lock(fh->lock);
        b->mtime = fh->attrs.mtime;
        b->age = ++fh->buf_age;
        kp_mutex_unlock(fh->lock);
        b->state = NFS_BUF_VALID;
        if (short_read) *eof = 1;
        // The server had no data here. Since the fill was short, *eof is already 1, and the empty
        // buffer is not worth keeping.
        if (b->length == 0) {
            nfs_buf_release(fh, b);
            return nullptr;
        }
    }
    if (b->state == NFS_BUF_VALID) {
        uint64_t within = offset - b->offset;
        // For offset 40000 in a buffer at 32768 with 20000 bytes, within is 7232 and 12768 bytes
        // are left. The test guards the unsigned subtraction when a short fill ended before
        // offset.
        uint64_t n = within < b->length ? b->length - within : 0;
        if (n > count) n = count;
        if (n > 0) memcpy(dst, b->data + within, n);
        NFS_TRACE(NFS_TR_USE, "%s read cache for '%s' at %llu:%lu count=%lu\n", NFS_LIB_TAG, fh->path,
                  (unsigned long long)b->offset, (unsigned long)b->length, (unsigned long)n);
        *got = n;
        if (offset + n >= fh->attrs.size || n == 0) *eof = 1;
    }
    kp_mutex_unlock(b->lock);
    return nullptr;
}

// Sends the whole of b, which the caller passes locked and in state NFS_BUF_CLAIMED; the lock is
// released on every return. in_flush is 1 when nfs_io_flush is the caller and keeps a flush from
// starting another.
static errinfo *io_write(nfs_fh_elem_t *fh, nfs_buf_t *b, int stable, int in_flush)
{
    if (b->state != NFS_BUF_CLAIMED) {
        kp_mutex_unlock(b->lock);
        return nullptr;
    }
    NFS_TRACE(NFS_TR_CACHEIO, "%s nfs_io_write '%s' %llu:%lu\n", NFS_LIB_TAG, fh->path,
              (unsigned long long)b->offset, (unsigned long)b->length);
    b->state = NFS_BUF_IO;
    uint64_t sent = 0;
    int zero_replies = 0;
    while (sent < b->length) {
        uint32_t written = 0, st = 0;
        int committed = 0;
        char verf[NFS3_WRITEVERFSIZE];
        kp_mutex_lock(fh->lock);
        errinfo *e = nfs_rpc_write(fh, b->offset + sent, (uint32_t)(b->length - sent), b->data + sent, stable,
                                   &written, &committed, verf, &st);
        kp_mutex_unlock(fh->lock);
        if (e == nullptr && written == 0 && ++zero_replies > 1) e = nfs_syserr(EIO);
        if (e != nullptr) {
            set_last_error(b, e);
            b->state = NFS_BUF_EMPTY;
            kp_mutex_unlock(b->lock);
            return e;
        }
        if (written > 0) zero_replies = 0;
        // Kept for nfs_io_flush, which compares it with the verifier of a later COMMIT.
        memcpy(b->verf, verf, sizeof verf);
        // dirty and dirty_count change together under the list lock, and only a linked buffer is
        // counted.
        kp_mutex_lock(fh->buf_lock);
        if (committed && b->dirty) {
            b->dirty = 0;
            if (b->linked) fh->dirty_count--;
        } else if (!committed && !b->dirty) {
            b->dirty = 1;
            if (b->linked) fh->dirty_count++;
        }
        kp_mutex_unlock(fh->buf_lock);
        stable = committed;
        sent += written;
    }
    kp_mutex_lock(fh->lock);
    // The write itself moves the file's mtime. Without following it, nfs_io_flush would take the
    // buffer for outdated and drop it.
    if (time_later(fh->attrs.mtime, b->mtime)) b->mtime = fh->attrs.mtime;
    b->age = ++fh->buf_age;
    kp_mutex_unlock(fh->lock);
    set_last_error(b, nullptr);
    b->state = NFS_BUF_VALID;
    kp_mutex_unlock(b->lock);
    // Only after b's lock is released, since the flush has to lock this buffer too. b must not be
    // touched from here on; another thread may already have recycled or freed it.
    if (!in_flush && fh->dirty_count >= NFS_DIRTY_COMMIT) return nfs_io_flush(fh);
    return nullptr;
}

errinfo *nfs_io_write(nfs_fh_elem_t *fh, nfs_buf_t *b, int stable)
{
    return io_write(fh, b, stable, 0);
}

// Data goes to the server at once; the buffer keeps it so that it can be sent again until a COMMIT
// confirms it. A call handles one buffer at most, so *used may be below length and the caller
// continues with the rest.
errinfo *nfs_cache_write(nfs_fh_elem_t *fh, const char *data, uint64_t length, uint64_t offset, int stable,
                         uint64_t *used)
{
    NFS_TRACE(NFS_TR_CACHEIO, "%s nfs_cache_write '%s' %llu:%lu\n", NFS_LIB_TAG, fh->path,
              (unsigned long long)offset, (unsigned long)length);
    *used = 0;
    uint64_t wsize = write_bufsize(fh);
    nfs_buf_t *b = nullptr;
    errinfo *e = nfs_cache_find(fh, offset, wsize, &b);
    if (e != nullptr) return e;
    uint64_t n = 0;
    if (b->state == NFS_BUF_VALID && b->dirty) {
        uint64_t end = b->offset + b->length;
        // The buffer holds uncommitted bytes that must survive, so new data is laid over them only
        // up to its end, and the whole buffer is sent again. Writing 5000 bytes at 30000 into a
        // dirty buffer covering 0 to 32768 takes 2768.
        n = length < end - offset ? length : end - offset;
        memcpy(b->data + (offset - b->offset), data, n);
        b->state = NFS_BUF_CLAIMED;
    } else if (b->state == NFS_BUF_EMPTY || (b->state == NFS_BUF_VALID && !b->dirty)) {
        n = length < wsize ? length : wsize;
        // A reused buffer keeps to its old end, so buffers never overlap.
        if (b->length != 0 && b->offset + b->length - offset < n) n = b->offset + b->length - offset;
        if (b->data == nullptr || b->capacity < n) {
            char *nd = (char *)malloc(wsize);
            if (nd == nullptr) {
                nfs_buf_release(fh, b);
                return nfs_syserr(ENOMEM);
            }
            free(b->data);
            b->data = nd;
            b->capacity = wsize;
        }
        // A zero mtime makes io_write adopt whatever mtime the file has after the write.
        memset(&b->mtime, 0, sizeof b->mtime);
        memset(b->verf, 0, sizeof b->verf);
        set_last_error(b, nullptr);
        b->age = 0;
        // A dirty buffer gets here only in state NFS_BUF_EMPTY, after a failed write. Its old
        // content is being replaced, so it leaves the count until io_write marks it anew.
        if (b->dirty) {
            kp_mutex_lock(fh->buf_lock);
            b->dirty = 0;
            if (b->linked) fh->dirty_count--;
            kp_mutex_unlock(fh->buf_lock);
        }
        memcpy(b->data, data, n);
        // A clean buffer now starts at the written offset and gives up what lay before it. A
        // buffer covering 0 to 32768 written at 30000 shrinks to 30000 to 32768, and its place in
        // the sorted list stays right.
        b->offset = offset;
        b->length = n;
        b->state = NFS_BUF_CLAIMED;
    } else {
        kp_mutex_unlock(b->lock);
        return nullptr;
    }
    e = nfs_io_write(fh, b, stable);
    if (e != nullptr) return e;
    *used = n;
    return nullptr;
}

// Repeats COMMIT until no buffer is dirty. A buffer whose verifier matches is on stable storage; a
// different verifier means the server may have lost unstable data, for instance by restarting, so
// the buffer is sent again as a stable write. Running out of rounds gives EIO.
errinfo *nfs_io_flush(nfs_fh_elem_t *fh)
{
    errinfo *failed = nullptr;
    for (int round = 0; fh->dirty_count > 0; round++) {
        if (round >= NFS_FLUSH_ROUNDS) return nfs_syserr(EIO);
        char verf[NFS3_WRITEVERFSIZE];
        uint32_t st = 0;
        kp_mutex_lock(fh->lock);
        errinfo *e = nfs_rpc_commit(fh, verf, &st);
        kp_mutex_unlock(fh->lock);
        if (e != nullptr) return e;
        std::vector<nfs_buf_t *> resend;
        int busy = 0;
        kp_mutex_lock(fh->buf_lock);
        nfs_buf_t *b = fh->bufs;
        while (b != nullptr) {
            nfs_buf_t *next = b->next;
            if (b->state == NFS_BUF_VALID && b->dirty) {
                if (kp_mutex_trylock(b->lock) != 0) {
                    busy = 1;
                } else if (memcmp(b->verf, verf, sizeof verf) == 0) {
                    // Cleared and counted here first, so that nfs_buf_unlink does not lower
                    // dirty_count a second time.
                    b->dirty = 0;
                    fh->dirty_count--;
                    // The file changed after this buffer was last stamped, so its content cannot
                    // serve further reads.
                    if (time_later(fh->attrs.mtime, b->mtime))
                        nfs_buf_unlink(fh, b, 1);
                    else
                        kp_mutex_unlock(b->lock);
                } else {
                    // Only collected here, because io_write takes the list lock itself. The
                    // buffers stay locked and claimed meanwhile, so nfs_cache_find waits for them.
                    b->state = NFS_BUF_CLAIMED;
                    resend.push_back(b);
                }
            }
            b = next;
        }
        kp_mutex_unlock(fh->buf_lock);
        for (nfs_buf_t *r : resend) {
            e = io_write(fh, r, 1, 1);
            if (e != nullptr) {
                // The remaining buffers are still sent after a failure; the first error is
                // returned and later ones are freed.
                if (failed == nullptr)
                    failed = e;
                else
                    err_free(e);
                // io_write has released the lock, and nfs_buf_release expects it held.
                kp_mutex_lock(r->lock);
                nfs_buf_release(fh, r);
            }
        }
        if (failed != nullptr) return failed;
        if (busy) usleep(NFS_BUSY_WAIT_MS * 1000);
    }
    return nullptr;
}

void nfs_cache_consistency(nfs_fh_elem_t *fh, const fattr3 *after, const wcc_attr *before)
{
    if (fh == nullptr || (after == nullptr && before == nullptr)) return;
    // The attributes from before the operation are preferred, as they tell a foreign change from
    // one's own. If the cached size is 1000 and our write extends the file to 1500, before still
    // says 1000 and the buffers stay. With only after to go by, any difference counts as a change.
    uint64_t size = before != nullptr ? before->size : after->size;
    nfstime3 mtime = before != nullptr ? before->mtime : after->mtime;
    // An entry that never had attributes has nothing to compare.
    if (fh->attr_time != 0 && (size != fh->attrs.size || mtime.seconds != fh->attrs.mtime.seconds ||
                               mtime.nseconds != fh->attrs.mtime.nseconds)) {
        NFS_TRACE(NFS_TR_FHCACHE, "%s '%s' has been modified\n", NFS_LIB_TAG, fh->path);
        kp_mutex_lock(fh->buf_lock);
        nfs_buf_t *b = fh->bufs;
        while (b != nullptr) {
            nfs_buf_t *next = b->next;
            // Dirty buffers stay because their data may have to be sent again, and a buffer locked
            // by another thread is passed over.
            if ((b->state == NFS_BUF_RELEASED || (b->state == NFS_BUF_VALID && !b->dirty)) &&
                kp_mutex_trylock(b->lock) == 0)
                nfs_buf_unlink(fh, b, 1);
            b = next;
        }
        kp_mutex_unlock(fh->buf_lock);
        for (nfs_fh_elem_t *c = fh->child; c != nullptr; c = c->next)
            c->valid = 0;
    }
    // Last, because the comparison above needs the old attributes.
    if (after != nullptr) nfs_fh_set_attrs(fh, after);
}
