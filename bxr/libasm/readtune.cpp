/*
** Read-size tuning: times steps of growing reads of the first large file of a
** save session and keeps the largest read size that still paid.
*/
#include "bxr/libasm/readtune.h"

#include "liblocal/debug.h"
#include "liblocal/kp_time.h"

#include <errno.h>

static read_tune_clock Clock = kp_gettimeofday_perf;

void read_tune_set_clock(read_tune_clock clock)
{
    Clock = clock != nullptr ? clock : kp_gettimeofday_perf;
}

int read_tuning_due(const uint32_t *read_size, const bxr_read_tune *rt, uint64_t file_size, size_t len)
{
    if (read_size == nullptr || rt == nullptr) return 0;
    return file_size > READ_TUNE_MIN_LENGTH && !rt->done && len > READ_TUNE_MIN_LENGTH &&
           *read_size <= READ_TUNE_MAX_SIZE;
}

/* The smallest power of two at least n (1 for 0). */
static uint32_t pow2_at_least(uint32_t n)
{
    uint32_t p = 1;
    while (p < n && p <= (UINT32_MAX >> 1))
        p <<= 1;
    return p;
}

static void note_total(bxr_read_tune *rt, size_t total)
{
    rt->bytes_read = total > INT32_MAX ? INT32_MAX : (int32_t)total;
}

ssize_t readFileAndTuneBRS(void *file, char *buf, size_t len, uint32_t *read_size, bxr_read_tune *rt,
                           read_tune_reader rd)
{
    if (KP_DEBUG_ON(3))
        debugprintf("%s: Bxr_read_size: before tuning = %ld bytes.\n", __func__, (long)*read_size);
    size_t total = 0;
    note_total(rt, 0);

    if (!rt->first_round_done) {
        rt->prev_round_usec = READ_TUNE_NO_TIME;
        uint32_t chunk = pow2_at_least(*read_size);
        rt->current_size = (int32_t)chunk;
        rt->initial_size = (int32_t)chunk;
        rt->reads_per_round = READ_TUNE_READS_PER_STEP;
        size_t first = (size_t)chunk * READ_TUNE_READS_PER_STEP;
        /* A buffer too small for the run is read plainly; the run waits for a larger request. */
        if (first <= len) {
            ssize_t n = rd(file, buf, first);
            if (n < 0) return -1;
            total = (size_t)n;
            note_total(rt, total);
            /* The file is shorter than the first read: the next large file starts the run again. */
            if (total < first) return (ssize_t)total;
            rt->first_round_done = 1;
        }
    }

    while (rt->first_round_done && !rt->done) {
        size_t chunk = (size_t)rt->current_size;
        /* Never past the caller's buffer: the run goes on with the next request that has room. */
        if (chunk == 0 || total + chunk * (size_t)rt->reads_per_round > len) break;
        Clock(&rt->round_start, nullptr);
        for (int i = 0; i < rt->reads_per_round; ++i) {
            ssize_t n = rd(file, buf + total, chunk);
            if (n < 0) {
                /* A failing file measures nothing; its error reaches the caller. */
                rt->done = 1;
                if (total == 0) return -1;
                note_total(rt, total);
                return (ssize_t)total;
            }
            total += (size_t)n;
            note_total(rt, total);
            if ((size_t)n < chunk) {
                rt->done = 1;
                return (ssize_t)total;
            }
        }
        Clock(&rt->round_end, nullptr);
        int64_t elapsed = gettimediff_usec(&rt->round_start, &rt->round_end);
        rt->last_round_usec = elapsed > 0 ? (uint64_t)elapsed : 0; /* a clock stepped back timed nothing */
        rt->rounds++;
        if (KP_DEBUG_ON(5))
            debugprintf(
                "Bxr_read_size: readTime = %ld micro sec for %ld x %ld [ = %ld] bytes.  prev read time "
                "for half this data size = %lu [x 2 = %lu]\n",
                (long)rt->last_round_usec, (long)chunk, (long)rt->reads_per_round,
                (long)(chunk * (size_t)rt->reads_per_round), (unsigned long)rt->prev_round_usec,
                (unsigned long)(rt->prev_round_usec * 2));
        if (rt->last_round_usec > rt->prev_round_usec * 2) {
            rt->done = 1; /* the larger reads did not pay */
        } else {
            if (chunk > *read_size) {
                *read_size = (uint32_t)chunk;
                if (KP_DEBUG_ON(5))
                    debugprintf("Bxr_read_size: setting it to %ld bytes.\n", (long)*read_size);
            }
            if (chunk > READ_TUNE_MAX_SIZE) {
                rt->done = 1;
            } else {
                rt->current_size = (int32_t)(chunk * 2);
                rt->prev_round_usec = rt->last_round_usec;
            }
        }
        if (KP_DEBUG_ON(5)) debugprintf("Bxr_read_size: during tuning = %ld bytes.\n", (long)*read_size);
    }
    if (KP_DEBUG_ON(3)) debugprintf("Bxr_read_size: after tuning = %ld bytes.\n", (long)*read_size);

    if (len > total) {
        ssize_t n = rd(file, buf + total, len - total);
        if (n < 0) {
            if (total == 0) return -1;
        } else {
            total += (size_t)n;
        }
    }
    note_total(rt, total);
    return (ssize_t)total;
}
