/*
** Appliance-side copies of our appliance client library (clones, synthesis,
** file copies between descriptors) and the data-management features kept in
** side files: tiering, retention lock, extended attributes, replica records.
*/
#include "platform/quoralink/ql_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>



namespace {

/* A file copy in progress, keyed by its destination descriptor. */
struct copy_job {
    // Taken from the start call. Status and statistics calls naming another source are refused
    // even when the destination matches.
    int src_fd;           /* source descriptor */
    uint64_t offset;      /* start of the region in the source */
    uint64_t length;      /* region length */
    // Grows only when a status window starts at or before it, so everything below it is known to
    // be in the destination. Windows copied further ahead don't move it.
    uint64_t done_to;     /* end of the copied prefix, relative to the region */
    uint64_t copied;      /* bytes moved */
    uint64_t by_copy;     /* of which not shared by reflink */
};

// Guards g_jobs and the jobs in it. It is held for map access only, not while data is being
// copied.
pthread_mutex_t g_jobs_lock = PTHREAD_MUTEX_INITIALIZER;
// Created by the first file copy that starts and kept from then on, so readers test for null
// first. With the destination descriptor as key there is one job per destination.
std::map<int, copy_job> *g_jobs;

/* Looks up both descriptors of a two-file call; releases nothing on failure. */
int two_files(ql_call *call, stub_fn *fn, int src_fd, int dst_fd, ql_file **s, ql_file **d, const char *extra)
{
    *s = ql_file_get(src_fd);
    // Both out pointers are filled before the checks below, and a failed check leaves them set.
    // Callers therefore release whichever is non-null whatever the result. The checks are chained
    // on rc, so the first failure is the one reported and later checks can dereference what
    // earlier ones proved.
    int rc = ql_file_call(call, fn, dst_fd, d, extra);
    if (rc == 0 && !*s) rc = ql_fail(ZQP_ERR_SYSCALL, "invalid source descriptor %d", src_fd);
    if (rc == 0 && ((*s)->is_dir || (*d)->is_dir)) rc = ql_fail(ZQP_ERR_NOT_FILE, "a folder cannot be copied into");
    if (rc == 0 && !(*s)->can_read) rc = ql_fail(ZQP_ERR_ACCESS, "source descriptor %d is not open for reading", src_fd);
    if (rc == 0 && !(*d)->can_write)
        rc = ql_fail(ZQP_ERR_ACCESS, "destination descriptor %d is not open for writing", dst_fd);
    // The comparison is strict: a lock until 2000 blocks writes at 1999 and no longer at 2000. The
    // value is the copy kept in the open file, which zqp_set_retention_time refreshes.
    if (rc == 0 && (*d)->retain_until.load() > ql_now())
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' is retention-locked", ql_file_rel(*d).c_str());
    // Tier 2 is the cloud tier. This reads the cached tier that change_tier stores into open
    // files, so a recall takes effect here without reopening the source.
    if (rc == 0 && (*s)->tier.load() == 2)
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' is in the cloud tier; recall it first", ql_file_rel(*s).c_str());
    return rc;
}

// Shared body of the clone calls. The clone runs to completion inside the call, even for
// zqp_clone_start; a non-null job only asks for a number to be issued afterwards.
int clone_common(stub_fn *fn, int cd, const zqp_path_t *source, const zqp_path_t *target, bool overwrite,
                 uint64_t *job)
{
    ql_call call;
    ql_conn *c;
    ql_rpath from, to;
    std::string tt = ql_path_text(target);
    char extra[300];
    QL_ARGS(extra, "to=%s overwrite=%d", tt.c_str(), overwrite ? 1 : 0);
    int rc = ql_conn_call(&call, fn, cd, source, &c, &from, extra);
    if (rc == 0) rc = ql_resolve(target, &to);
    // A path with a single part names a storage unit itself, so both ends need at least two parts:
    // "unit/file" passes, "unit" is refused.
    if (rc == 0 && (from.parts.size() < 2 || to.parts.size() < 2))
        rc = ql_fail(ZQP_ERR_ACCESS, "clones are made inside storage units");
    // Here "not found" is the good outcome. A successful lstat (0) becomes ZQP_ERR_EXISTS, and
    // another error is returned as it is rather than being taken for a free name.
    if (rc == 0 && !overwrite) {
        struct stat st;
        int e = ql_lstat(c->app, to.rel, &st);
        if (e != ZQP_ERR_NOENT) rc = e ? e : ql_fail(ZQP_ERR_EXISTS, "'%s' exists", to.rel.c_str());
    }
    if (rc == 0) rc = ql_clone_tree(c->app, from.rel, to.rel, overwrite);
    // Issued only after the tree is cloned, so a job number never refers to a clone that failed or
    // is unfinished.
    if (rc == 0 && job) *job = ql_new_job();
    // Runs on failure paths too, so ql_conn_call must have set c by this point.
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

// Argument block for edit_tier: two inputs from change_tier and the resulting tier handed back.
struct tier_edit {
    int mark;     /* 1 mark, 0 unmark, -1 recall */
    bool to_cloud; /* move at once on mark */
    int tier;     /* out */
};

// Callback for ql_meta_update. The only refusal comes before any field is changed, so a rejected
// mark leaves the record as it was.
int edit_tier(ql_meta *m, void *arg)
{
    tier_edit *e = (tier_edit *)arg;
    if (e->mark == 1) {
        // A file already in tier 2 is refused even when its mark has been cleared, because
        // unmarking does not bring it back.
        if (m->tier_marked || m->tier == 2) return ql_fail(ZQP_ERR_BUSY, "already marked for the cloud tier");
        m->tier_marked = 1;
        if (e->to_cloud) m->tier = 2;
    } else if (e->mark == 0) {
        // Only the mark goes. A file that was moved at once on marking stays in tier 2 until a
        // recall.
        m->tier_marked = 0;
    } else {
        // Recall is the one edit that returns a file to tier 1, and it drops the mark as well, so
        // the file can be marked again.
        m->tier = 1;
        m->tier_marked = 0;
    }
    // Reported back so that change_tier can give open files the same value as the stored record.
    e->tier = m->tier;
    return 0;
}

// Callback for ql_files_under. It refreshes the cached tier that two_files tests; the store is
// atomic because other threads may be reading it.
void set_cached_tier(ql_file *f, void *arg)
{
    f->tier.store(*(int *)arg);
}

// Callback for ql_meta_update. With a lock until 2000 and the clock at 1000, a request for 1500 is
// refused, while 2000 or 3000 is accepted. Once the clock reaches 2000 the lock has lapsed and any
// time may be set, including an earlier one.
int edit_retention(ql_meta *m, void *arg)
{
    int64_t t = *(int64_t *)arg;
    /* A lock can be extended but not shortened while it holds. */
    if (m->retain_until > ql_now() && t < m->retain_until)
        return ql_fail(ZQP_ERR_ACCESS, "the retention lock cannot be shortened");
    m->retain_until = t;
    return 0;
}

// Borrows the caller's array; edit_xattrs makes its own strings from it.
struct xattr_edit {
    const zqp_xattr_t *attrs;
    int count;
};

// Replaces attributes that exist and appends the others; those not named in the call are kept. If
// one call names an attribute twice, the later value wins, since the second pass finds what the
// first appended. Names and lengths must have been checked before, as
// zqp_set_file_xattr_by_pathname does.
int edit_xattrs(ql_meta *m, void *arg)
{
    xattr_edit *e = (xattr_edit *)arg;
    for (int i = 0; i < e->count; i++) {
        std::string name = e->attrs[i].name;
        // Built from pointer and length, so a value may contain zero bytes.
        std::string value((const char *)e->attrs[i].value, (size_t)e->attrs[i].length);
        bool found = false;
        for (auto &x : m->xattrs)
            if (x.first == name) {
                x.second = value;
                found = true;
            }
        if (!found) m->xattrs.push_back({name, value});
    }
    return 0;
}

// Overwrites any earlier source, so a file remembers only the last one recorded.
int edit_replica(ql_meta *m, void *arg)
{
    m->replica_of = *(const std::string *)arg;
    return 0;
}

/* A path call that needs the path to exist; the stat goes to *st. */
int existing_path_call(ql_call *call, stub_fn *fn, int cd, const zqp_path_t *path, ql_conn **c, ql_rpath *rp,
                       const char *extra, struct stat *st)
{
    // On failure the connection is still the caller's to release; the functions using this do so
    // on every path.
    int rc = ql_conn_call(call, fn, cd, path, c, rp, extra);
    if (rc == 0) rc = ql_lstat((*c)->app, rp->rel, st);
    return rc;
}

} // namespace

// Takes g_jobs_lock through the phases of a fork. A mutex held by another thread at the moment of
// the fork would otherwise stay locked in the child for good.
void ql_jobs_fork(int phase)
{
    stub_fork_lock(&g_jobs_lock, phase);
}

// Forgetting a descriptor that has no job is harmless. A job left in place would be found under
// the same number if the descriptor is reused for another file.
void ql_copy_jobs_forget(int dst_fd)
{
    pthread_mutex_lock(&g_jobs_lock);
    if (g_jobs) g_jobs->erase(dst_fd);
    pthread_mutex_unlock(&g_jobs_lock);
}

extern "C" {

/* ---- Clones ---- */

int zqp_clone(int cd, const zqp_path_t *source, const zqp_path_t *target, uint8_t flag)
{
    STUB_FN(fn, "zqp_clone");
    // Only the exact value 1 overwrites; 2 or 3 behaves like 0. This differs from
    // zqp_clone_with_flags, which tests the lowest bit, so 3 does overwrite there.
    return clone_common(&fn, cd, source, target, flag == 1, nullptr);
}

int zqp_clone_with_flags(int cd, const zqp_path_t *source, const zqp_path_t *target, uint32_t flags,
                         uint64_t value)
{
    STUB_FN(fn, "zqp_clone_with_flags");
    (void)value;
    return clone_common(&fn, cd, source, target, flags & 1, nullptr);
}

int zqp_clone_start(int cd, const zqp_path_t *source, const zqp_path_t *target, int overwrite, uint64_t *job)
{
    STUB_FN(fn, "zqp_clone_start");
    // Has to be caught here, because clone_common takes a null job to mean that no number is
    // wanted and would make the clone anyway. The call is still started and finished so that the
    // refusal is reported like other failures.
    if (!job) {
        ql_call call;
        ql_start(&call, &fn, 0, "", "cd=%d", cd);
        return ql_finish(&call, ql_fail(ZQP_ERR_INVALID, "no job address"));
    }
    return clone_common(&fn, cd, source, target, overwrite != 0, job);
}

int zqp_clone_status(int cd, const zqp_path_t *source, const zqp_path_t *target, uint64_t job, uint32_t timeout,
                     uint8_t *state)
{
    STUB_FN(fn, "zqp_clone_status");
    (void)target;
    ql_call call;
    ql_conn *c;
    char extra[64];
    QL_ARGS(extra, "job=%llu timeout=%u", (unsigned long long)job, timeout);
    // The source path only serves to start the call on the connection. The job is identified by
    // its number alone, and neither path is compared with it.
    int rc = ql_conn_call(&call, &fn, cd, source, &c, nullptr, extra);
    if (rc == 0 && !state) rc = ql_fail(ZQP_ERR_INVALID, "no state address");
    if (rc == 0 && !ql_job_known(job)) rc = ql_fail(ZQP_ERR_INVALID, "unknown job %llu", (unsigned long long)job);
    // clone_common issues a number after the work is done, so a known job has just this one state.
    if (rc == 0) *state = 1;
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

/* ---- Synthesis ---- */

int zqp_synthesize_file(int src_fd, int dst_fd, uint64_t target_offset, uint32_t flags, uint64_t count,
                        const zqp_region_t *regions, uint32_t option, uint64_t *bytes)
{
    // Works in two passes: the loop checks the regions and turns them into spans, then a single
    // ql_share_copy call moves all of them.
    STUB_FN(fn, "zqp_synthesize_file");
    ql_call call;
    ql_file *s, *d;
    char extra[128];
    QL_ARGS(extra, "src=%d offset=%llu flags=0x%x regions=%llu option=%u", src_fd, (unsigned long long)target_offset,
            flags, (unsigned long long)count, option);
    // Cleared before any check, so a failing call leaves 0 rather than an old value.
    if (bytes) *bytes = 0;
    int rc = two_files(&call, &fn, src_fd, dst_fd, &s, &d, extra);
    if (rc == 0 && (!bytes || (count && !regions))) rc = ql_fail(ZQP_ERR_INVALID, "missing argument");
    if (rc == 0 && count > ZQP_SYNTH_MAX_REGIONS)
        rc = ql_fail(ZQP_ERR_INVALID, "%llu regions, at most %d", (unsigned long long)count, ZQP_SYNTH_MAX_REGIONS);
    // An injected short result lowers the limit to that many bytes. An injected zero keeps the
    // loop from running, and the call then succeeds with 0 bytes.
    uint64_t cap = UINT64_MAX;
    if (call.act.kind == STUB_ACT_SHORT) cap = call.act.short_bytes;
    if (call.act.kind == STUB_ACT_ZERO) cap = 0;
    uint64_t total = 0, planned = 0;
    std::vector<ql_span> spans;
    int bad = 0;
    for (uint64_t i = 0; rc == 0 && i < count && planned < cap; i++) {
        const zqp_region_t &r = regions[i];
        // Cuts the last region to what the limit still allows. With a limit of 100 and two regions
        // of 60, the lengths become 60 and 40, and the loop ends with planned at 100. Comparing
        // with cap - planned avoids a sum that could overflow.
        uint64_t len = r.length < cap - planned ? r.length : cap - planned;
        // A region whose word is 0 is not checked, nor is one under an option other than these
        // two.
        if (ql_cfg().verify_checksums && r.word && (option == ZQP_CKSUM_XOR || option == ZQP_CKSUM_CRC32)) {
            /* The region's checksum is checked against the source before anything of it is copied. */
            uint32_t sum = 0;
            // Covers the full r.length even if len was cut, because the expected checksum
            // describes the whole region.
            bad = ql_cksum_range(option, s->app, s->osfd, r.offset, r.length, &sum);
            if (bad == 0 && sum != r.word)
                bad = ql_fail(ZQP_ERR_CHECKSUM, "region %llu: checksum 0x%08x, expected 0x%08x",
                              (unsigned long long)i, sum, r.word);
            // The failure is kept in bad while rc stays 0, which lets the regions gathered so far
            // be copied below.
            if (bad) break;
        }
        // Regions are laid end to end in the destination, wherever they lie in the source. For
        // target offset 1000 and lengths 60 and 40 they land at 1000 and 1060.
        spans.push_back({r.offset, target_offset + planned, len});
        planned += len;
    }
    /* The regions before a bad one are copied at once; a range past the source's end copies
       what exists, and the short total tells the caller. */
    if (rc == 0 && !spans.empty())
        rc = ql_share_copy(d->app, s->app, s->osfd, d->osfd, ql_file_rel(d), spans.data(), spans.size(), &total,
                           nullptr);
    // An error from the copy itself takes precedence over a bad region. With a bad region, *bytes
    // stays 0 although the earlier regions have been written.
    if (rc == 0) rc = bad;
    if (rc == 0) {
        *bytes = total;
        d->synthesised.fetch_add(total);
    }
    if (s) ql_file_release(s);
    if (d) ql_file_release(d);
    return ql_finish(&call, rc);
}

/* ---- File copies ---- */

static int filecopy_begin(stub_fn *fn, int src_fd, int dst_fd, bool whole, uint64_t offset, uint64_t length,
                          const char *host)
{
    // Only registers the job; no data moves here. The copying is done by later zqp_filecopy_status
    // calls.
    ql_call call;
    ql_file *s, *d;
    char extra[160];
    QL_ARGS(extra, "src=%d offset=%llu length=%llu host=%s", src_fd, (unsigned long long)offset,
            (unsigned long long)length, host ? host : "-");
    int rc = two_files(&call, fn, src_fd, dst_fd, &s, &d, extra);
    struct stat st;
    // The size is fixed at this moment, so data appended to the source afterwards is not part of
    // the job.
    if (rc == 0 && whole) {
        if (fstat(s->osfd, &st) != 0) rc = ql_fail(ql_errno_code(errno), "fstat: %s", strerror(errno));
        else length = (uint64_t)st.st_size;
    }
    if (rc == 0) {
        // Progress starts from zero. Storing this under a destination that already has a job
        // replaces it, along with its prefix and counters.
        copy_job j = {src_fd, whole ? 0 : offset, length, 0, 0, 0};
        pthread_mutex_lock(&g_jobs_lock);
        if (!g_jobs) g_jobs = new std::map<int, copy_job>;
        (*g_jobs)[dst_fd] = j;
        pthread_mutex_unlock(&g_jobs_lock);
    }
    if (s) ql_file_release(s);
    if (d) ql_file_release(d);
    return ql_finish(&call, rc);
}

int zqp_filecopy_start(int src_fd, int dst_fd, const char *remote_host)
{
    STUB_FN(fn, "zqp_filecopy_start");
    return filecopy_begin(&fn, src_fd, dst_fd, true, 0, 0, remote_host);
}

int zqp_filecopy_region_start(int src_fd, uint64_t offset, uint64_t length, int dst_fd, uint64_t value,
                              const char *remote_host)
{
    STUB_FN(fn, "zqp_filecopy_region_start");
    (void)value;
    // The region is not compared with the source's size here. If it reaches past the end, the
    // status call that gets there reports it.
    return filecopy_begin(&fn, src_fd, dst_fd, false, offset, length, remote_host);
}

// This call does the copying as well as reporting it. The window given by offset and length is
// relative to the job's region, and the caller advances it from call to call until the region is
// covered.
int zqp_filecopy_status(int src_fd, int dst_fd, uint64_t offset, uint64_t length, uint64_t *done)
{
    STUB_FN(fn, "zqp_filecopy_status");
    ql_call call;
    ql_file *s, *d;
    char extra[96];
    QL_ARGS(extra, "src=%d offset=%llu length=%llu", src_fd, (unsigned long long)offset, (unsigned long long)length);
    if (done) *done = 0;
    int rc = two_files(&call, &fn, src_fd, dst_fd, &s, &d, extra);
    if (rc == 0 && !done) rc = ql_fail(ZQP_ERR_INVALID, "no count address");
    copy_job j = {};
    if (rc == 0) {
        pthread_mutex_lock(&g_jobs_lock);
        // The default iterator only gives the expression a type when there is no map. The next
        // line tests g_jobs first, so that iterator is never compared.
        auto it = g_jobs ? g_jobs->find(dst_fd) : decltype(g_jobs->begin())();
        bool found = g_jobs && it != g_jobs->end();
        // Copied by value so the lock can be dropped before the slow data copy.
        if (found) j = it->second;
        pthread_mutex_unlock(&g_jobs_lock);
        if (!found) rc = ql_fail(ZQP_ERR_INVALID, "no file copy into descriptor %d", dst_fd);
        else if (j.src_fd != src_fd) rc = ql_fail(ZQP_ERR_INVALID, "the copy into %d comes from %d", dst_fd, j.src_fd);
    }
    if (rc == 0) {
        // Clips the window to the region. With a region of 1000, offset 900 and length 200 give
        // end 1000 and 100 bytes; an offset of 1000 or more gives an empty window. Comparing
        // length with j.length - offset keeps offset + length from overflowing.
        uint64_t end = offset >= j.length ? offset : (length < j.length - offset ? offset + length : j.length);
        uint64_t want = end - offset;
        if (call.act.kind == STUB_ACT_SHORT && call.act.short_bytes < want) want = call.act.short_bytes;
        if (call.act.kind == STUB_ACT_ZERO) want = 0;
        /* The part already copied is not copied twice; the window's count is still reported whole. */
        uint64_t from = offset > j.done_to ? offset : (j.done_to < offset + want ? j.done_to : offset + want);
        // Suppose 300 bytes are done. A window of 200 bytes at 200 starts copying at 300 and moves
        // 100, yet reports 200. With 500 done, from becomes 400 and nothing is copied. A window at
        // 600 lies beyond the prefix and is copied in full.
        uint64_t copied = 0, reflinked = 0;
        if (offset + want > from) {
            // The region's start is added on the source side only. For a region at 4096, byte 300
            // is read from 4396 and written at 300 in the destination.
            ql_span sp = {j.offset + from, from, offset + want - from};
            rc = ql_share_copy(d->app, s->app, s->osfd, d->osfd, ql_file_rel(d), &sp, 1, &copied, &reflinked);
        }
        // A short copy fails the whole call: *done stays 0 and neither prefix nor counters move,
        // so calling again repeats the same range.
        if (rc == 0 && copied < offset + want - from)
            rc = ql_fail(ZQP_ERR_BUSY, "the source of the copy ended early (%llu of %llu bytes)",
                         (unsigned long long)copied, (unsigned long long)(offset + want - from));
        if (rc == 0) {
            /* An injected overshoot reports more than the window moved. */
            *done = call.act.kind == STUB_ACT_OVER ? want + call.act.short_bytes : want;
            pthread_mutex_lock(&g_jobs_lock);
            // Looked up again because the lock was released during the copy and another thread may
            // have stopped the job. The map itself is never freed, so g_jobs needs no null test
            // here.
            auto it = g_jobs->find(dst_fd);
            if (it != g_jobs->end()) {
                // The prefix must stay free of gaps. With 300 done, a window from 600 to 700
                // leaves it at 300; a later one from 300 to 600 raises it to 600, and bytes 600 to
                // 700 are copied again if asked for.
                if (offset <= it->second.done_to && offset + want > it->second.done_to) it->second.done_to = offset + want;
                it->second.copied += copied;
                it->second.by_copy += copied - reflinked;
            }
            pthread_mutex_unlock(&g_jobs_lock);
            d->written.fetch_add(copied);
            // Passes the number of bytes just written and the destination offset at which they
            // end.
            ql_write_behind(d, copied, from + copied);
        }
    }
    if (s) ql_file_release(s);
    if (d) ql_file_release(d);
    return ql_finish(&call, rc);
}

// Drops the job but leaves the data already copied in place. Stopping a destination without a job
// succeeds, and the first argument is only recorded with the call.
int zqp_filecopy_stop(int src_cd, int dst_fd)
{
    STUB_FN(fn, "zqp_filecopy_stop");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "cd=%d dst=%d", src_cd, dst_fd);
    if (rc == 0) ql_copy_jobs_forget(dst_fd);
    return ql_finish(&call, rc);
}

int zqp_get_filecopy_stats(int src_fd, int dst_fd, zqp_filecopy_stats_t *stats)
{
    STUB_FN(fn, "zqp_get_filecopy_stats");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "src=%d dst=%d", src_fd, dst_fd);
    if (rc == 0 && !stats) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    if (rc == 0) {
        pthread_mutex_lock(&g_jobs_lock);
        auto it = g_jobs ? g_jobs->find(dst_fd) : decltype(g_jobs->begin())();
        if (!g_jobs || it == g_jobs->end() || it->second.src_fd != src_fd) {
            rc = ql_fail(ZQP_ERR_INVALID, "no file copy from %d into %d", src_fd, dst_fd);
        } else {
            // The first two words both hold the region's length, whatever the progress so far.
            // Only the third follows the copying, and it leaves out bytes shared by reflink.
            stats->words[0] = it->second.length;
            stats->words[1] = it->second.length;
            stats->words[2] = it->second.by_copy;
        }
        pthread_mutex_unlock(&g_jobs_lock);
    }
    // Despite its name, d is the source's file here, so the fact is read from the source's
    // appliance. If the descriptor no longer resolves, the figures stay unscaled and the call
    // still succeeds.
    ql_file *d = rc == 0 ? ql_file_get(src_fd) : nullptr;
    if (d) {
        /* The fact network_percent scales the bytes sent, as if the target held the rest already. */
        unsigned long pct = strtoul(ql_fact(d->app, "network_percent", "ZQPSTUB_NETWORK_PERCENT", "100").c_str(),
                                    nullptr, 10);
        // With 5000 bytes and a fact of 40 the result is 2000. Values of 100 and above change
        // nothing. The job's own counter is untouched, so repeated calls do not scale twice.
        if (pct < 100) stats->words[2] = stats->words[2] * pct / 100;
        ql_file_release(d);
    }
    return ql_finish(&call, rc);
}

int zqp_filecopy_synth_info(int cd, const zqp_path_t *path, const char *dest_host, uint8_t *use, uint64_t *base_count,
                            uint64_t *usable_mask)
{
    STUB_FN(fn, "zqp_filecopy_synth_info");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    char extra[128];
    QL_ARGS(extra, "host=%s", dest_host ? dest_host : "(null)");
    if (use) *use = 0;
    if (base_count) *base_count = 0;
    if (usable_mask) *usable_mask = 0;
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, extra);
    if (rc == 0 && (!use || !base_count || !usable_mask)) rc = ql_fail(ZQP_ERR_INVALID, "missing argument");
    struct stat st;
    // The answer comes from the fact and not from the file, but the path still has to exist.
    if (rc == 0) rc = ql_lstat(c->app, rp.rel, &st);
    if (rc == 0) {
        /* The fact "synth_info" is "use,base count,usable mask" (default: not used). */
        std::string f = ql_fact(c->app, "synth_info", "ZQPSTUB_SYNTH_INFO", "0,0,0");
        char *end = nullptr;
        unsigned long long u = strtoull(f.c_str(), &end, 0);
        // Each further number is read only if a comma ends the previous one, so missing fields
        // become 0: "1,3,0x7" gives 1, 3 and 7, while "1" gives 1, 0 and 0. Base 0 accepts
        // hexadecimal.
        unsigned long long n = (*end == ',') ? strtoull(end + 1, &end, 0) : 0;
        unsigned long long m = (*end == ',') ? strtoull(end + 1, &end, 0) : 0;
        *use = (uint8_t)u;
        *base_count = n;
        *usable_mask = m;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

// The record is written to the target's metadata and names the source, so it is found from the
// replica's side.
int zqp_filecopy_record_replica(int cd, const zqp_path_t *source, const zqp_path_t *target, const char *dest_host)
{
    STUB_FN(fn, "zqp_filecopy_record_replica");
    ql_call call;
    ql_conn *c;
    ql_rpath from, to;
    std::string tt = ql_path_text(target);
    char extra[300];
    QL_ARGS(extra, "to=%s host=%s", tt.c_str(), dest_host ? dest_host : "-");
    int rc = ql_conn_call(&call, &fn, cd, source, &c, &from, extra);
    if (rc == 0) rc = ql_resolve(target, &to);
    // Stays null if an earlier step fails, which is what the release at the end tests.
    ql_appliance *a = nullptr;
    if (rc == 0) {
        if (dest_host && *dest_host) {
            a = ql_app_open(dest_host, ql_cfg().autocreate, &rc);
        } else {
            a = c->app;
            // The extra hold matches the release below, which runs whether the appliance was
            // opened here or borrowed from the connection.
            ql_app_hold(a);
        }
    }
    struct stat st;
    // The replica must already exist on the target appliance; this call does not create it.
    if (rc == 0) rc = ql_lstat(a, to.rel, &st);
    if (rc == 0) {
        // The appliance folder is put in front because source and target may be on different
        // appliances, where the relative path alone would be ambiguous.
        std::string src = c->app->folder + "/" + from.rel;
        rc = ql_meta_update(a, to.rel, edit_replica, &src);
    }
    if (a) ql_app_release(a);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

/* ---- Tiering ---- */

int zqp_get_file_storage_tier_location(int cd, const zqp_path_t *path, int *tier)
{
    STUB_FN(fn, "zqp_get_file_storage_tier_location");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    struct stat st;
    int rc = existing_path_call(&call, &fn, cd, path, &c, &rp, nullptr, &st);
    if (rc == 0 && !tier) rc = ql_fail(ZQP_ERR_INVALID, "no tier address");
    if (rc == 0) {
        // Read from the stored metadata rather than from an open file's cached tier, so it works
        // for files nobody has open.
        ql_meta m;
        ql_meta_read(c->app, rp.rel, &m);
        /* An injected value stands for tiers this appliance does not keep (archive, other clouds). */
        *tier = call.act.kind == STUB_ACT_VALUE ? (int)call.act.code : m.tier;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

// Common path for marking (1), unmarking (0) and recalling (-1); edit_tier interprets the number.
static int change_tier(stub_fn *fn, int cd, const zqp_path_t *path, int mark, const char *extra)
{
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    struct stat st;
    int rc = existing_path_call(&call, fn, cd, path, &c, &rp, extra, &st);
    if (rc == 0 && !S_ISREG(st.st_mode)) rc = ql_fail(ZQP_ERR_NOT_FILE, "'%s' is not a file", rp.rel.c_str());
    if (rc == 0) {
        // A fact of "1" makes a mark move the file at once; otherwise marking leaves the tier
        // alone. The final 1 is a placeholder that edit_tier overwrites on success.
        tier_edit e = {mark, ql_fact(c->app, "tier_on_mark", "ZQPSTUB_TIER_ON_MARK", "0") == "1", 1};
        rc = ql_meta_update(c->app, rp.rel, edit_tier, &e);
        // Done only after the stored record has changed, so open files never take on a tier from a
        // refused edit. From here on two_files sees the new tier.
        if (rc == 0) ql_files_under(c->app, rp.rel, set_cached_tier, &e.tier);
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_mark_for_tier_movement(int cd, const zqp_path_t *path, int flag)
{
    STUB_FN(fn, "zqp_mark_for_tier_movement");
    char extra[32];
    QL_ARGS(extra, "flag=%d", flag);
    // The flag is inverted: 0 marks the file and any other value unmarks it.
    return change_tier(&fn, cd, path, flag == 0 ? 1 : 0, extra);
}

int zqp_move_to_tier_start(int cd, const zqp_path_t *path, int tier, int flags)
{
    STUB_FN(fn, "zqp_move_to_tier_start");
    char extra[48];
    QL_ARGS(extra, "tier=%d flags=%d", tier, flags);
    // Whatever tier is passed, this is a recall to tier 1. The tier and flags arguments are only
    // recorded with the call.
    return change_tier(&fn, cd, path, -1, extra);
}

// Movements finish inside the start call, so nothing is left to stop; this checks that the path
// exists and changes nothing.
int zqp_move_to_tier_stop(int cd, const zqp_path_t *path, int tier, int flags)
{
    STUB_FN(fn, "zqp_move_to_tier_stop");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    struct stat st;
    char extra[48];
    QL_ARGS(extra, "tier=%d flags=%d", tier, flags);
    int rc = existing_path_call(&call, &fn, cd, path, &c, &rp, extra, &st);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_move_to_tier_status(int cd, const zqp_path_t *path, int tier, int flags, uint64_t *value, uint8_t *state)
{
    STUB_FN(fn, "zqp_move_to_tier_status");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    struct stat st;
    char extra[48];
    QL_ARGS(extra, "tier=%d flags=%d", tier, flags);
    int rc = existing_path_call(&call, &fn, cd, path, &c, &rp, extra, &st);
    if (rc == 0 && (!value || !state)) rc = ql_fail(ZQP_ERR_INVALID, "missing argument");
    // The byte count is the file's full size. The stored tier is not consulted, so a file that was
    // never moved gets the same answer.
    if (rc == 0) {
        /* Movements complete at once: the status is always "completed" (1). */
        *value = (uint64_t)st.st_size;
        *state = 1;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

/* ---- Retention lock ---- */

int zqp_set_retention_time(int cd, const zqp_path_t *path, uint64_t time)
{
    STUB_FN(fn, "zqp_set_retention_time");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    struct stat st;
    char extra[48];
    QL_ARGS(extra, "time=%llu", (unsigned long long)time);
    int rc = existing_path_call(&call, &fn, cd, path, &c, &rp, extra, &st);
    if (rc == 0 && !S_ISREG(st.st_mode)) rc = ql_fail(ZQP_ERR_NOT_FILE, "'%s' is not a file", rp.rel.c_str());
    // Clamped because the stored time is signed. A larger value converted directly would turn
    // negative and look like a lock long expired.
    int64_t t = (int64_t)(time > (uint64_t)INT64_MAX ? INT64_MAX : time);
    if (rc == 0) rc = ql_meta_update(c->app, rp.rel, edit_retention, &t);
    // Updates the copies that two_files checks in files already open. A refused edit skips this,
    // so they keep the lock in force.
    if (rc == 0) ql_files_set_retention(c->app, rp.rel, t);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_retention_info(int cd, zqp_retention_info_t *info)
{
    STUB_FN(fn, "zqp_get_retention_info");
    ql_call call;
    ql_conn *c;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, nullptr);
    if (rc == 0 && !info) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    // The kind is filled in by the caller and says which record layout it expects; it is read
    // before anything is written to the record.
    if (rc == 0 && info->kind != 2) rc = ql_fail(ZQP_ERR_VERSION, "retention information kind %d", info->kind);
    std::string unit;
    if (rc == 0) {
        // The length is bounded by the field's size, so a name filling the whole array without a
        // terminator is handled.
        unit = std::string(info->storage_unit, strnlen(info->storage_unit, sizeof(info->storage_unit)));
        size_t s = unit.find_first_not_of('/');
        // Keeps the first path component: "/unit1/dir" gives "unit1", and so does plain "unit1",
        // where the missing slash makes the count run to the end. A name made only of slashes
        // becomes empty and is refused below.
        unit = s == std::string::npos ? "" : unit.substr(s, unit.find('/', s) - s);
        struct stat st;
        // Refusing a leading dot also rules out "." and "..", which would otherwise be looked up
        // outside any storage unit.
        if (unit.empty() || unit[0] == '.') rc = ql_fail(ZQP_ERR_INVALID, "no storage unit named");
        else rc = ql_lstat(c->app, unit, &st);
    }
    if (rc == 0) {
        uint32_t flags = (uint32_t)strtoul(ql_fact(c->app, "retention_flags", "ZQPSTUB_RETENTION_FLAGS", "0").c_str(),
                                           nullptr, 0);
        info->flags = flags;
        // Both alr and mode derive from this one flag bit, so they cannot disagree with the flags
        // returned.
        info->alr = (flags & ZQP_RETENTION_AUTO_LOCK) ? 1 : 0;
        info->ald = strtoull(ql_fact(c->app, "retention_delay", "ZQPSTUB_RETENTION_DELAY", "0").c_str(), nullptr, 10);
        info->min_period = strtoull(ql_fact(c->app, "retention_min", "ZQPSTUB_RETENTION_MIN", "43200").c_str(), nullptr, 10);
        info->max_period =
            strtoull(ql_fact(c->app, "retention_max", "ZQPSTUB_RETENTION_MAX", "1576800000").c_str(), nullptr, 10);
        info->mode = info->alr ? 1 : 0;
        info->reserved0 = 0;
        info->reserved1 = info->reserved2 = info->reserved4 = 0;
        info->reserved3 = 0;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

/* ---- Extended attributes ---- */

int zqp_get_file_xattr_by_pathname(int cd, const zqp_path_t *path, zqp_xattr_t *attr)
{
    STUB_FN(fn, "zqp_get_file_xattr_by_pathname");
    // Owns the bytes handed back through attr. They stay valid until the same thread next reads an
    // attribute successfully, so a caller must copy what it wants to keep and must not free it.
    static thread_local std::string value;
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    struct stat st;
    char extra[160];
    QL_ARGS(extra, "name=%s", attr && attr->name ? attr->name : "(null)");
    int rc = existing_path_call(&call, &fn, cd, path, &c, &rp, extra, &st);
    if (rc == 0 && (!attr || !attr->name)) rc = ql_fail(ZQP_ERR_INVALID, "no attribute name");
    if (rc == 0) {
        ql_meta m;
        ql_meta_read(c->app, rp.rel, &m);
        // Starts out as "not found" and is cleared by a match, which also covers a file without
        // attributes. In that case attr's value and length are left as the caller set them.
        rc = ql_fail(ZQP_ERR_NO_XATTR, "no attribute '%s' on '%s'", attr->name, rp.rel.c_str());
        for (auto &x : m.xattrs)
            if (x.first == attr->name) {
                value = x.second;
                attr->value = value.data();
                attr->length = value.size();
                rc = 0;
            }
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_set_file_xattr_by_pathname(int cd, const zqp_path_t *path, const zqp_xattr_t *attrs, int count)
{
    STUB_FN(fn, "zqp_set_file_xattr_by_pathname");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    struct stat st;
    char extra[32];
    QL_ARGS(extra, "count=%d", count);
    int rc = existing_path_call(&call, &fn, cd, path, &c, &rp, extra, &st);
    if (rc == 0 && (count < 1 || !attrs)) rc = ql_fail(ZQP_ERR_INVALID, "no attributes");
    // The whole array is checked before anything is stored, so one malformed entry means none of
    // them is written. A value of exactly 65536 bytes is still accepted.
    for (int i = 0; rc == 0 && i < count; i++)
        if (!attrs[i].name || !*attrs[i].name || (attrs[i].length && !attrs[i].value) || attrs[i].length > 65536)
            rc = ql_fail(ZQP_ERR_INVALID, "attribute %d is malformed", i);
    if (rc == 0) {
        xattr_edit e = {attrs, count};
        // All attributes go through a single metadata update instead of one per attribute.
        rc = ql_meta_update(c->app, rp.rel, edit_xattrs, &e);
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

} // extern "C"
