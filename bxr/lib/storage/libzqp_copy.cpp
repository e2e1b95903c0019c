/*
** libzqp operations that move data inside an appliance or between two:
** copies the appliance drives (whole file, range, remote, group), clones,
** replica records, virtual synthesis from extents and file checksums.
*/
#include "bxr/lib/storage/libzqp_internal.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NOT_INIT(msgid, form, a1)                                                                            \
    if (libzqp.instance < 0) return zqcl_uninit(msgid, 10022, form, a1, nullptr)

/* A failure without a path: form's arguments are the error number and its text. */
static errinfo *fail_plain(int msgid, int code, const char *form, int rc)
{
    char *text = bq_zqcl_get_last_error_info(rc, nullptr);
    char num[16];
    snprintf(num, sizeof num, "%d", rc);
    errinfo *e = msg_create(msgid, code, form, STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
    free(text);
    return e;
}

static errinfo *keep_first(errinfo *first, errinfo *later)
{
    if (later == nullptr) return first;
    if (first == nullptr) return later;
    err_free(later);
    return first;
}

/*
** A copy whose status stops advancing would be polled forever: after a few
** polls without progress each further one waits 100 ms, and a copy that has
** not moved for ZQCL_COPY_STALL_POLLS of those waits (a minute) fails.
*/
#define ZQCL_COPY_STALL_FREE 16
#define ZQCL_COPY_STALL_POLLS 600

typedef struct copy_progress {
    int idle; /* consecutive polls without progress */
} copy_progress;

static errinfo *after_poll(copy_progress *p, bool advanced)
{
    if (advanced) {
        p->idle = 0;
        return nullptr;
    }
    if (++p->idle <= ZQCL_COPY_STALL_FREE) return nullptr;
    if (p->idle > ZQCL_COPY_STALL_FREE + ZQCL_COPY_STALL_POLLS)
        return msg_create(107519, 10022, "Retrieving the status of a file copy operation failed [%d] (%s).",
                          STX_KIND_INT, "0", STX_KIND_ERRTEXT, "the copy makes no progress");
    zqcl_pause(100);
    return nullptr;
}

errinfo *bq_zqcl_filecopy_start(int src_fd, int dst_fd, const char *host)
{
    if (libzqp.instance < 0) {
        if (host != nullptr)
            return zqcl_uninit(79235, 10022,
                               "Starting a file copy on '%s' failed (ZQCL library not initialized)).", host,
                               nullptr);
        return zqcl_uninit(79815, 10022, "Starting a file copy failed (ZQCL library not initialized)).",
                           nullptr, nullptr);
    }
    int rc = libzqp.fn.zqp_filecopy_start(src_fd, dst_fd, host);
    if (rc == 0) return nullptr;
    if (host != nullptr)
        return zqcl_fail(107517, "Starting a file copy on '%s' failed [%d] (%s).", rc, host, nullptr);
    return fail_plain(79816, zqcl_error_code(rc), "Starting a file copy failed ([%d] %s).", rc);
}

errinfo *bq_zqcl_filecopy_region_start(int src_fd, uint64_t offset, uint64_t length, int dst_fd,
                                       uint64_t value, const char *host)
{
    NOT_INIT(157332, "Starting a file region copy failed (ZQCL library not initialized)).", nullptr);
    if (libzqp.fn.zqp_filecopy_region_start == nullptr)
        return msg_create(157333, 10022, "Starting a file region copy failed (function is not supported)).");
    int rc = libzqp.fn.zqp_filecopy_region_start(src_fd, offset, length, dst_fd, value, host);
    if (rc == 0) return nullptr;
    if (host != nullptr) {
        char *text = bq_zqcl_get_last_error_info(rc, nullptr);
        char num[16];
        snprintf(num, sizeof num, "%d", rc);
        errinfo *e = msg_create(157334, 11000, "Starting a file range copy on '%s' failed [%d] (%s).",
                                STX_KIND_HOST, host, STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
        free(text);
        return e;
    }
    return fail_plain(157335, zqcl_error_code(rc), "Starting a file range copy failed ([%d] %s).", rc);
}

errinfo *bq_zqcl_filecopy_stop(int first, int dst_fd)
{
    NOT_INIT(79237, "Stopping a file copy operation failed (ZQCL library not initialized)).", nullptr);
    int rc = libzqp.fn.zqp_filecopy_stop(first, dst_fd);
    if (rc != 0)
        return fail_plain(107518, zqcl_error_code(rc), "Stopping a file copy operation failed [%d] (%s).",
                          rc);
    return nullptr;
}

errinfo *bq_zqcl_filecopy_status(int src_fd, int dst_fd, uint64_t offset, uint64_t length, uint64_t *done)
{
    if (done != nullptr) *done = 0;
    NOT_INIT(79239, "Retrieving the status of a file copy operation failed (ZQCL library not initialized)).",
             nullptr);
    uint64_t d = 0;
    int rc = libzqp.fn.zqp_filecopy_status(src_fd, dst_fd, offset, length, &d);
    if (rc != 0)
        return fail_plain(107519, zqcl_error_code(rc),
                          "Retrieving the status of a file copy operation failed [%d] (%s).", rc);
    if (done != nullptr) *done = d;
    return nullptr;
}

errinfo *bq_zqcl_open_remote(int cd, const char *host, const char *path, int flags, mode_t, int *fd)
{
    if (fd != nullptr) *fd = -1;
    NOT_INIT(108342, "Remote opening the file '%s' failed (ZQCL library not initialized).", path);
    if (libzqp.fn.zqp_open_remote_file == nullptr)
        return msg_create(108343, 10022, "LibQuoralink does not support zqp_open_remote_file function.");
    if (zqcl_dbg(3, 0x4)) debugprintf("%s: opening %s\n", __func__, path);
    int lf = 5;
    if (flags & O_CREAT) lf |= 0x100;
    if (flags & O_TRUNC) lf |= 0x200;
    zqp_path_t p = zqcl_path(path);
    int d = -1;
    int rc = libzqp.fn.zqp_open_remote_file(cd, host, &p, lf, 0x644, &d);
    if (fd != nullptr) *fd = d;
    if (zqcl_dbg(3, 0x4)) debugprintf("%s: after opening %s\n", __func__, path);
    if (rc != 0) return zqcl_fail(79207, "Opening the file '%s' failed ([%d] %s).", rc, path, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_unlink_remote(int cd, const char *host, const char *path)
{
    NOT_INIT(108344, "Remote deleting '%s' failed (ZQCL library not initialized)).", path);
    if (libzqp.fn.zqp_unlink_remote_file == nullptr)
        return msg_create(108345, 10022, "LibQuoralink does not support zqp_unlink_remote_file function.");
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_unlink_remote_file(cd, host, &p);
    if (rc != 0) return zqcl_fail(79185, "Deleting '%s' failed ([%d] %s).", rc, path, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_clone(int cd, const char *src, const char *dst, uint8_t flag)
{
    if (libzqp.instance < 0)
        return msg_create(74926, 10022, "ZQCL Error: The library has not been initialized.");
    if (libzqp.fn.zqp_clone == nullptr) {
        if (zqcl_dbg(0, 0x1)) debugprintf("ERROR: clone_fn is NULL!\n");
        return msg_create(109247, 10022, "ZQCL Error: clone_fn function pointer is NULL");
    }
    if (cd == -1) {
        if (zqcl_dbg(0, 0x1)) debugprintf("ERROR: connection handle is invalid!\n");
        return msg_create(109247, 10022, "ZQCL Error: connection handle is invalid");
    }
    zqp_path_t a = zqcl_path(src), b = zqcl_path(dst);
    int rc = libzqp.fn.zqp_clone(cd, &a, &b, flag);
    if (rc == 0) return nullptr;
    char num[16];
    snprintf(num, sizeof num, "%d", rc);
    return msg_create(109247, zqcl_error_code(rc),
                      "The source file %s could not be cloned to the location %s [%d]", STX_KIND_PATH, src,
                      STX_KIND_PATH, dst, STX_KIND_INT, num);
}

errinfo *bq_zqcl_clone_with_flags(int cd, const char *src, const char *dst, uint32_t flags, uint64_t value)
{
    NOT_INIT(158951, "Cannot clone file '%s' with flags because the ZQCL library is not initialized.", src);
    if (libzqp.fn.zqp_clone_with_flags == nullptr)
        return msg_create(79242, 10002, "Retrieving the address of %s failed ([%d] %s)", STX_KIND_TEXT,
                          "zqp_clone_with_flags", STX_KIND_INT, "0", STX_KIND_ERRTEXT,
                          "not supported by the loaded library");
    zqp_path_t a = zqcl_path(src), b = zqcl_path(dst);
    int rc = libzqp.fn.zqp_clone_with_flags(cd, &a, &b, flags & 7, value);
    if (rc != 0) return zqcl_fail(158952, "Failed to clone %s to %s. [%d] (%s).", rc, src, dst);
    return nullptr;
}

errinfo *bq_zqcl_filecopy_record_replica(int cd, const char *src, const char *dst, const char *dest_host,
                                         uint64_t, uint64_t)
{
    if (libzqp.instance < 0)
        return msg_create(74926, 10022, "ZQCL Error: The library has not been initialized.");
    if (libzqp.fn.zqp_filecopy_record_replica == nullptr)
        return msg_create(79242, 10002, "Retrieving the address of %s failed ([%d] %s)", STX_KIND_TEXT,
                          "zqp_filecopy_record_replica", STX_KIND_INT, "0", STX_KIND_ERRTEXT,
                          "not supported by the loaded library");
    zqp_path_t a = zqcl_path(src), b = zqcl_path(dst);
    int rc = libzqp.fn.zqp_filecopy_record_replica(cd, &a, &b, dest_host);
    if (rc == 0) return nullptr;
    char num[16];
    snprintf(num, sizeof num, "%d", rc);
    return msg_create(141963, zqcl_error_code(rc),
                      "Unable to preserve file replica of source path %s and destination path %s [%d]",
                      STX_KIND_PATH, src, STX_KIND_PATH, dst, STX_KIND_INT, num);
}

errinfo *bq_zqcl_filecopy_synth_info(int cd, const char *dest_host, const char *path, uint8_t *use,
                                     uint64_t *base_count, uint64_t *usable_mask)
{
    NOT_INIT(108357, "filecopy synth info failed '%s' failed (ZQCL library not initialized)).", path);
    if (libzqp.fn.zqp_filecopy_synth_info == nullptr)
        return msg_create(108358, 10022, "LibQuoralink does not support zqp_filecopy_synth_info function.");
    if (zqcl_dbg(5, 0x10)) debugprintf("%s: path=%s\n", __func__, path);
    uint8_t u = 0;
    uint64_t n = 0, mask = 0;
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_filecopy_synth_info(cd, &p, dest_host, &u, &n, &mask);
    if (use != nullptr) *use = u;
    if (base_count != nullptr) *base_count = n;
    if (usable_mask != nullptr) *usable_mask = mask;
    if (zqcl_dbg(5, 0x10)) {
        debugprintf("synth_info: Synth repl is %s\n", u == 1 ? "USED" : "NOT-USED");
        debugprintf("Synth repl num basefiles(%s)\n", kp_uint64str(n));
        debugprintf("Synth repl bitmap for basefiles(%s)\n", kp_uint64str(mask));
    }
    if (rc != 0) return zqcl_fail(108359, "filecopy synth info '%s' failed ([%d] %s).", rc, path, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_synthesize_file(int src_fd, int dst_fd, uint64_t target_offset, int flag, int count,
                                 const zqcl_extent *extents, int checksum_type, uint64_t *total_length)
{
    if (libzqp.fn.zqp_synthesize_file == nullptr)
        return msg_create(95016, 10022, "libQuoralink version does not support synthesize file function.\n");
    if (src_fd == -1 || dst_fd == -1 || count <= 0 || count > ZQCL_SYNTH_MAX_EXTENTS || extents == nullptr ||
        total_length == nullptr || *total_length == 0)
        return msg_create(95017, 10022, "Incorrect param to synthesize file function.\n");
    if (libzqp.instance < 0)
        return msg_create(95018, 10022, "Synthesize file operation failed (ZQCL library not initialized)).");
    uint32_t sflag = flag == 1 ? 1 : 0;
    uint32_t ctype = checksum_type == 1 || checksum_type == 2 ? (uint32_t)checksum_type : 0;
    zqp_region_t regions[ZQCL_SYNTH_MAX_EXTENTS];
    memset(regions, 0, sizeof regions);
    for (int i = 0; i < count; i++) {
        regions[i].offset = extents[i].offset;
        regions[i].length = extents[i].length;
        regions[i].word = extents[i].value;
    }
    char off[32], cnt[32];
    kp_strlcpy(off, kp_uint64str(target_offset), sizeof off);
    kp_strlcpy(cnt, kp_uint64str((uint64_t)count), sizeof cnt);
    if (zqcl_dbg(5, 0x10))
        debugprintf(
            "Calling synthesize_file, src_dfd=%d, dst_dfd=%d, zqp_target_offset=%s, zqp_synthesize_flag=%x, "
            "zqp_num_source_extents=%s, zqp_checksum_type=%x\n",
            src_fd, dst_fd, off, sflag, cnt, ctype);
    uint64_t written = 0;
    int rc = libzqp.fn.zqp_synthesize_file(src_fd, dst_fd, target_offset, sflag, (uint64_t)count, regions,
                                           ctype, &written);
    if (rc == 0 && written == *total_length) {
        if (zqcl_dbg(5, 0x10))
            debugprintf(
                "synthesize_file done, src_dfd=%d, dst_dfd=%d, zqp_target_offset=%s, zqp_synthesize_flag=%x, "
                "zqp_num_source_extents=%s, zqp_checksum_type=%x, total length=%s\n",
                src_fd, dst_fd, off, sflag, cnt, ctype, kp_uint64str(written));
        return nullptr;
    }
    char s[16], d[16], w[32], x[32];
    uint64_t expected = *total_length;
    if (rc == 0) *total_length = written;
    snprintf(s, sizeof s, "%d", src_fd);
    snprintf(d, sizeof d, "%d", dst_fd);
    kp_strlcpy(w, kp_uint64str(written), sizeof w);
    kp_strlcpy(x, kp_uint64str(expected), sizeof x);
    // A success that wrote less than asked is a failure; it carries the "general failure" code.
    int code = zqcl_error_code(rc != 0 ? rc : ZQCL_ERR_BUSY);
    char *text = rc != 0 ? bq_zqcl_get_last_error_info(rc, nullptr) : nullptr;
    errinfo *e;
    if (text != nullptr && *text != '\0')
        e = msg_create(136747, code,
                       "Synthesize file failed, source fd %d, target fd %d at offset %s, %s out of %s was "
                       "written : %s\n",
                       STX_KIND_INT, s, STX_KIND_INT, d, STX_KIND_INT64, off, STX_KIND_INT64, w,
                       STX_KIND_INT64, x, STX_KIND_ERRTEXT, text);
    else
        e = msg_create(
            136748, code,
            "Synthesize file failed, source fd %d, target fd %d at offset %s, %s out of %s was written\n",
            STX_KIND_INT, s, STX_KIND_INT, d, STX_KIND_INT64, off, STX_KIND_INT64, w, STX_KIND_INT64, x);
    free(text);
    return e;
}

errinfo *bq_zqcl_checksum_file(int cd, const char *path, void *buffer, uint32_t *kind, uint64_t length)
{
    NOT_INIT(143092, "bq_zqcl_checksum_file failed (ZQCL library not initialized).", nullptr);
    int fd = -1;
    errinfo *e = bq_zqcl_open(cd, path, O_RDONLY, 0644, &fd);
    int rc = libzqp.fn.zqp_checksum_file != nullptr ? libzqp.fn.zqp_checksum_file(fd, buffer, kind, length)
                                                    : ZQCL_ERR_INVALID;
    if (rc != 0) {
        err_free(e);
        e = fail_plain(143093, zqcl_error_code(rc), "checksum_file failed [%d] (%s).", rc);
    }
    if (fd != -1) err_free(bq_zqcl_close(fd));
    return e;
}

errinfo *bq_zqcl_copyfile_region(int src_cd, const char *src, int range, uint64_t offset, uint64_t length,
                                 int dst_cd, const char *dst)
{
    if (libzqp.instance < 0)
        return msg_create(74926, 10022, "ZQCL Error: The library has not been initialized.");
    int sfd = -1, dfd = -1;
    kpstat st;
    errinfo *e = bq_zqcl_open(src_cd, src, O_RDONLY, 0644, &sfd);
    if (e == nullptr) e = bq_zqcl_open(dst_cd, dst, O_WRONLY | O_CREAT | O_TRUNC, 0644, &dfd);
    if (e == nullptr) e = bq_zqcl_fstat(sfd, &st);
    if (e == nullptr) {
        if (range) {
            if (zqcl_dbg(9, 0x100))
                debugprintf("copy file region [%s] to [%s] offset [%lu] length [%lu]\n", src, dst,
                            (unsigned long)offset, (unsigned long)length);
            e = bq_zqcl_filecopy_region_start(sfd, offset, length, dfd, 0, nullptr);
        } else {
            length = st.kp_st_size64;
            if (zqcl_dbg(9, 0x100))
                debugprintf("copy file [%s] to [%s] bytes to copy [%lu]\n", src, dst, (unsigned long)length);
            e = bq_zqcl_filecopy_start(sfd, dfd, nullptr);
        }
        if (e == nullptr) {
            uint64_t done = 0, before = 0;
            copy_progress prog = {0};
            do {
                e = bq_zqcl_filecopy_status(sfd, dfd, 0, length, &done);
                if (e == nullptr && done < length) e = after_poll(&prog, done > before);
                before = done;
            } while (e == nullptr && done < length);
            e = keep_first(e, bq_zqcl_filecopy_stop(src_cd, dfd));
            if (zqcl_dbg(9, 0x100)) debugprintf("copied [%lu] bytes\n", (unsigned long)done);
        }
    }
    if (sfd != -1) e = keep_first(e, bq_zqcl_close(sfd));
    if (dfd != -1) e = keep_first(e, bq_zqcl_close(dfd));
    return e;
}

errinfo *bq_zqcl_copyfile(int src_cd, const char *src, int dst_cd, const char *dst)
{
    return bq_zqcl_copyfile_region(src_cd, src, 0, 0, 0, dst_cd, dst);
}

/* Polls a copy in windows of 262144 bytes until size is reached or the status fails. */
static errinfo *poll_windows(int sfd, int dfd, uint64_t size)
{
    uint64_t at = 0;
    copy_progress prog = {0};
    while (at < size) {
        uint64_t done = 0;
        errinfo *e = bq_zqcl_filecopy_status(sfd, dfd, at, 262144, &done);
        if (e == nullptr) e = after_poll(&prog, done > 0);
        if (e != nullptr) return e;
        at += done;
    }
    return nullptr;
}

static errinfo *copy_remote(int src_cd, int dst_cd, const char *src, const char *host, const char *dst)
{
    int sfd = -1, dfd = -1;
    kpstat st;
    errinfo *e = bq_zqcl_open(src_cd, src, O_RDONLY, 0644, &sfd);
    if (e == nullptr) e = bq_zqcl_fstat(sfd, &st);
    if (e == nullptr) {
        if (dst_cd == -1) {
            e = bq_zqcl_open_remote(src_cd, host, dst, O_WRONLY | O_CREAT | O_TRUNC, 0644, &dfd);
        } else {
            e = bq_zqcl_open(dst_cd, dst, O_WRONLY | O_CREAT | O_TRUNC, 0644, &dfd);
            kpstat dst_st;
            if (e == nullptr) e = bq_zqcl_fstat(dfd, &dst_st);
        }
    }
    if (e == nullptr) e = bq_zqcl_filecopy_start(sfd, dfd, host);
    if (e == nullptr) {
        e = poll_windows(sfd, dfd, st.kp_st_size64);
        e = keep_first(e, bq_zqcl_filecopy_stop(src_cd, dfd));
    }
    if (sfd != -1) e = keep_first(e, bq_zqcl_close(sfd));
    if (dfd != -1) e = keep_first(e, bq_zqcl_close(dfd));
    return e;
}

errinfo *bq_zqcl_copyfile_remote(int cd, const char *src, const char *host, const char *dst)
{
    if (libzqp.instance < 0)
        return msg_create(108360, 10022, "Remote filecopy failed (The library has not been initialized).");
    return copy_remote(cd, -1, src, host, dst);
}

errinfo *bq_zqcl_copyfile_remote_ex(int src_cd, int dst_cd, const char *src, const char *host,
                                    const char *dst)
{
    if (libzqp.instance < 0)
        return msg_create(108360, 10022, "Remote filecopy failed (The library has not been initialized).");
    if (dst_cd == -1)
        return msg_create(108360, 10022, "Remote filecopy failed (connection handle is invalid).");
    return copy_remote(src_cd, dst_cd, src, host, dst);
}

static errinfo *all_fail_start(void)
{
    return msg_create(108363, 10022, "all files fail to start filecopy");
}

/* The leading run of entries without an error. */
static int leading_run(const zqcl_gcopy_entry *en, int count)
{
    int n = 0;
    while (n < count && en[n].error == nullptr)
        n++;
    return n;
}

static int open_copies(const zqcl_gcopy_entry *en, int count)
{
    for (int i = 0; i < count; i++)
        if ((en[i].flags & ZQCL_GCOPY_STARTED) && !(en[i].flags & ZQCL_GCOPY_STOPPED)) return 1;
    return 0;
}

static void close_all(zqcl_gcopy_entry *en, int count)
{
    for (int i = 0; i < count; i++) {
        if ((en[i].flags & ZQCL_GCOPY_SRC_OPEN) && en[i].src_fd != -1) err_free(bq_zqcl_close(en[i].src_fd));
        if ((en[i].flags & ZQCL_GCOPY_DST_OPEN) && en[i].dst_fd != -1) err_free(bq_zqcl_close(en[i].dst_fd));
    }
}

errinfo *bq_zqcl_gcopyfile_remote(int cd, const char *host, zqcl_gcopy_entry *en, int count)
{
    if (libzqp.instance < 0)
        return msg_create(108361, 10022,
                          "Remote group file copy failed (The library has not been initialized).");
    if (count <= 0 || en == nullptr) return msg_create(108364, 10022, "all files fail to copy");
    for (int i = 0; i < count; i++) {
        en[i].src_fd = en[i].dst_fd = -1;
        en[i].copied = 0;
        en[i].flags = 0;
        en[i].error = nullptr;
        memset(&en[i].src_stat, 0, sizeof en[i].src_stat);
        if (en[i].src_path == nullptr || en[i].dst_path == nullptr) {
            en[i].error =
                msg_create(108362, 10022, "bq_zqcl_gfilecopy_remote: one of src/dst path is invalid");
            en[i].flags |= ZQCL_GCOPY_NO_PATH;
            continue;
        }
        en[i].flags |= ZQCL_GCOPY_OPENING;
        en[i].error = bq_zqcl_open(cd, en[i].src_path, O_RDONLY, 0644, &en[i].src_fd);
        if (en[i].error != nullptr) {
            en[i].flags |= ZQCL_GCOPY_SRC_FAIL;
            continue;
        }
        en[i].flags |= ZQCL_GCOPY_SRC_OPEN;
        en[i].error =
            bq_zqcl_open_remote(cd, host, en[i].dst_path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &en[i].dst_fd);
        if (en[i].error == nullptr)
            en[i].flags |= ZQCL_GCOPY_DST_OPEN;
        else {
            // The library hands the descriptor out even on failure; it is not ours to close.
            en[i].dst_fd = -1;
            en[i].flags |= ZQCL_GCOPY_DST_FAIL;
        }
    }
    errinfo *result = nullptr;
    int run = 0;
    copy_progress *stall = nullptr;
    if (en[0].error != nullptr) {
        result = all_fail_start();
        goto done;
    }
    run = leading_run(en, count);
    for (int i = 0; i < run; i++) {
        en[i].error = bq_zqcl_fstat(en[i].src_fd, &en[i].src_stat);
        en[i].flags |= en[i].error == nullptr ? ZQCL_GCOPY_STATTED : ZQCL_GCOPY_STAT_FAIL;
        if (en[i].error != nullptr) break;
    }
    if (en[0].error != nullptr) {
        result = all_fail_start();
        goto done;
    }
    run = leading_run(en, count);
    for (int i = 0; i < run; i++) {
        en[i].error = bq_zqcl_filecopy_start(en[i].src_fd, en[i].dst_fd, host);
        en[i].flags |= en[i].error == nullptr ? ZQCL_GCOPY_STARTED : ZQCL_GCOPY_START_FAIL;
        if (en[i].error != nullptr) break;
    }
    if (en[0].error != nullptr || !open_copies(en, count)) {
        result = all_fail_start();
        goto done;
    }
    run = leading_run(en, count);
    stall = (copy_progress *)xcalloc((size_t)count, sizeof *stall);
    while (open_copies(en, run) && en[0].error == nullptr) {
        for (int i = 0; i < run; i++) {
            zqcl_gcopy_entry *x = &en[i];
            if (!(x->flags & ZQCL_GCOPY_STARTED) || (x->flags & ZQCL_GCOPY_STOPPED)) continue;
            if (x->copied < x->src_stat.kp_st_size64) {
                uint64_t done = 0;
                x->error = bq_zqcl_filecopy_status(x->src_fd, x->dst_fd, x->copied, 262144, &done);
                if (x->error == nullptr) x->error = after_poll(&stall[i], done > 0);
                if (x->error != nullptr) {
                    x->flags |= ZQCL_GCOPY_STATUS_FAIL;
                    err_free(bq_zqcl_filecopy_stop(cd, x->dst_fd));
                    x->flags |= ZQCL_GCOPY_STOPPED;
                    continue;
                }
                x->copied += done;
            }
            if (x->copied >= x->src_stat.kp_st_size64) {
                x->error = bq_zqcl_filecopy_stop(cd, x->dst_fd);
                x->flags |= ZQCL_GCOPY_STOPPED;
                if (x->error != nullptr) x->flags |= ZQCL_GCOPY_STATUS_FAIL;
            }
        }
    }
    {
        int failed = 0;
        for (int i = 0; i < run; i++)
            if (en[i].flags & 0x3f00) failed++;
        if (en[0].error != nullptr || (run > 0 && failed == run) || run == 0)
            result = msg_create(108364, 10022, "all files fail to copy");
    }
done:
    free(stall);
    close_all(en, count);
    for (int i = 0; i < count; i++) {
        if (en[i].flags & 0x3f00) {
            if (zqcl_dbg(1, 0x1)) {
                debugprintf("gfilecopy file[%s] fail!\n", en[i].src_path != nullptr ? en[i].src_path : "");
                debugprintf("gfilecopy file[%s] status(%x)!\n",
                            en[i].src_path != nullptr ? en[i].src_path : "", en[i].flags);
            }
        } else if (zqcl_dbg(7, 0x40)) {
            debugprintf("gfilecopy file[%s] Success!\n", en[i].src_path);
        }
    }
    return result;
}
