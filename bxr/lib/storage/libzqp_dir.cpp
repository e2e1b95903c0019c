/*
** libzqp operations on appliance folders: single folders and whole paths,
** directory streams, tree removal and disk usage built from them, and the
** file-system statistics of a connection.
*/
#include "bxr/lib/storage/libzqp_internal.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NOT_INIT(msgid, form, a1)                                                                            \
    if (libzqp.instance < 0) return zqcl_uninit(msgid, 10022, form, a1, nullptr)

static int is_dir(const zqp_stat_t *z)
{
    return (z->mode & 0xF000) == 0x4000;
}

static int lib_stat(int cd, const char *path, zqp_stat_t *z)
{
    memset(z, 0, sizeof *z);
    zqp_path_t p = zqcl_path(path);
    return libzqp.fn.zqp_stat(cd, &p, z);
}

int zqcl_skip_name(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || name[1] == '.');
}

int bq_zqcl_build_full_path(const char *dir, const char *name, char *buf, size_t size)
{
    return snprintf(buf, size, "%s%c%s", dir, '/', name);
}

/* dir + '/' + name in a 4096-byte buffer; null when it does not fit. */
static char *child_path(const char *dir, const char *name)
{
    char *buf = (char *)xmalloc(4096);
    int n = bq_zqcl_build_full_path(dir, name, buf, 4096);
    if (n < 0 || n >= 4096) {
        free(buf);
        return nullptr;
    }
    return buf;
}

static errinfo *too_long(const char *dir, const char *name)
{
    return msg_create(107486, 10022, "Creating the path '%s' failed [%d] (%s).", STX_KIND_PATH, dir,
                      STX_KIND_INT, "0", STX_KIND_ERRTEXT, name);
}

errinfo *bq_zqcl_mkdir(int cd, const char *path, mode_t mode)
{
    NOT_INIT(79204, "Creating the directory '%s' failed (ZQCL library not initialized).", path);
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_mkdir(cd, &p, (int)mode);
    if (rc != 0) return zqcl_fail(107504, "Creating the directory '%s' failed [%d] (%s).", rc, path, nullptr);
    return nullptr;
}

/* Creates prefix when missing; a prefix that is something else fails (79180 names it, or 79179 for the
 * whole). */
static errinfo *ensure_dir(int cd, const char *whole, const char *prefix, mode_t mode)
{
    zqp_stat_t z;
    int rc = lib_stat(cd, prefix, &z);
    if (rc == 0) {
        if (is_dir(&z)) return nullptr;
        if (strcmp(whole, prefix) == 0)
            return msg_create(79179, 10020,
                              "Creating the path '%s' failed (the path exists and is not a directory).",
                              STX_KIND_PATH, whole);
        return msg_create(79180, 10020,
                          "Creating the path '%s' failed (the %s exists and is not a directory).",
                          STX_KIND_PATH, whole, STX_KIND_PATH, prefix);
    }
    if (rc == ZQCL_ERR_NOENT) {
        zqp_path_t p = zqcl_path(prefix);
        rc = libzqp.fn.zqp_mkdir(cd, &p, (int)mode);
        if (rc == 0) return nullptr;
    }
    return zqcl_fail(107486, "Creating the path '%s' failed [%d] (%s).", rc, whole, nullptr);
}

errinfo *bq_zqcl_mkdirpath(int cd, const char *path, mode_t mode)
{
    NOT_INIT(79178, "Creating the path '%s' failed (ZQCL library not initialized).", path);
    if (path == nullptr || *path == '\0') return nullptr;
    zqp_stat_t z;
    int rc = lib_stat(cd, path, &z);
    if (rc == 0) {
        if (is_dir(&z)) return nullptr;
        return msg_create(79179, 10020,
                          "Creating the path '%s' failed (the path exists and is not a directory).",
                          STX_KIND_PATH, path);
    }
    if (rc != ZQCL_ERR_NOENT)
        return zqcl_fail(107486, "Creating the path '%s' failed [%d] (%s).", rc, path, nullptr);
    char *copy = xstrdup(path);
    errinfo *e = nullptr;
    for (char *s = copy + 1; *s != '\0' && e == nullptr; s++) {
        if (*s != '/') continue;
        *s = '\0';
        e = ensure_dir(cd, path, copy, mode);
        *s = '/';
    }
    free(copy);
    if (e == nullptr) e = ensure_dir(cd, path, path, mode);
    return e;
}

errinfo *bq_zqcl_rmdir(int cd, const char *path)
{
    NOT_INIT(79218, "Deleting the directory '%s' failed (ZQCL library not initialized).", path);
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_rmdir(cd, &p);
    if (rc != 0) return zqcl_fail(107487, "Deleting the directory '%s' failed [%d] (%s).", rc, path, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_rmdir_rf(int cd, const char *path, int recursive, int *not_empty)
{
    if (not_empty != nullptr) *not_empty = 0;
    NOT_INIT(79218, "Deleting the directory '%s' failed (ZQCL library not initialized).", path);
    zqp_path_t p = zqcl_path(path);
    if (recursive) {
        // Libraries before 2.6 have no removal with contents: walk the tree instead.
        if (libzqp.fn.zqp_rmdir_rf == nullptr) return bq_zqcl_remove_path(cd, path);
        int rc = libzqp.fn.zqp_rmdir_rf(cd, &p);
        if (rc != 0)
            return zqcl_fail(107488, "Deleting the contents of directory '%s' failed [%d] (%s).", rc, path,
                             nullptr);
        if (zqcl_dbg(3, 0x4)) debugprintf("Non-Empty Device was removed successfully \n");
        return nullptr;
    }
    int rc = libzqp.fn.zqp_rmdir(cd, &p);
    if (rc != 0) {
        if (rc == ZQCL_ERR_NOT_EMPTY && not_empty != nullptr) *not_empty = 1;
        return zqcl_fail(107487, "Deleting the directory '%s' failed [%d] (%s).", rc, path, nullptr);
    }
    if (zqcl_dbg(3, 0x4)) debugprintf("Empty Device was removed successfully \n");
    return nullptr;
}

errinfo *bq_zqcl_opendir(int cd, const char *path, zqcl_dir *dir)
{
    if (dir != nullptr) *dir = 0;
    NOT_INIT(79208, "Opening the directory '%s' failed (ZQCL library not initialized).", path);
    zqp_path_t p = zqcl_path(path);
    zqp_dir_t d = 0;
    int rc = libzqp.fn.zqp_open_dir(cd, &p, &d);
    if (rc != 0) return zqcl_fail(107506, "Opening the directory '%s' failed [%d] (%s).", rc, path, nullptr);
    if (dir != nullptr) *dir = d;
    return nullptr;
}

errinfo *bq_zqcl_readdir(zqcl_dir dir, zqcl_dirent *entry, int *end)
{
    memset(entry, 0, sizeof *entry);
    *end = 0;
    NOT_INIT(79212, "Reading the directory '%s' failed (ZQCL library not initialized).", entry->d_name);
    zqp_dirent_t z;
    memset(&z, 0, sizeof z);
    int rc = libzqp.fn.zqp_readdir(dir, &z);
    if (rc == ZQCL_ERR_END_OF_DIR || rc == ZQCL_ERR_NO_INFO) {
        *end = 1;
        return nullptr;
    }
    if (rc != 0)
        return zqcl_fail(107508, "Reading the directory '%s' failed [%d] (%s).", rc, entry->d_name, nullptr);
    entry->d_ino = (uint64_t)(int64_t)z.inode;
    entry->d_off = (uint64_t)(int64_t)z.position;
    entry->d_type = z.type;
    z.name[sizeof z.name - 1] = '\0';
    size_t n = kp_strlcpy(entry->d_name, z.name, sizeof entry->d_name);
    if (n >= sizeof entry->d_name) n = sizeof entry->d_name - 1;
    entry->d_namlen = (uint16_t)n;
    return nullptr;
}

errinfo *bq_zqcl_closedir(zqcl_dir dir)
{
    NOT_INIT(79190, "Closing a directory failed (ZQCL library not initialized).", nullptr);
    int rc = libzqp.fn.zqp_close_dir(dir);
    if (rc != 0) return zqcl_fail(107498, "Closing a directory failed [%d] (%s).", rc, nullptr, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_rewinddir(zqcl_dir dir)
{
    NOT_INIT(79216, "Rewinding a directory position failed (ZQCL library not initialized).", nullptr);
    int rc = libzqp.fn.zqp_rewinddir(dir);
    if (rc != 0)
        return zqcl_fail(107510, "Rewinding a directory position failed [%d] (%s).", rc, nullptr, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_seekdir(zqcl_dir dir, int64_t position)
{
    NOT_INIT(79220, "Setting a directory position failed (ZQCL library not initialized).", nullptr);
    int rc = libzqp.fn.zqp_seekdir(dir, position);
    if (rc != 0)
        return zqcl_fail(107511, "Setting a directory position failed [%d] (%s).", rc, nullptr, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_telldir(zqcl_dir dir, int64_t *position)
{
    if (position != nullptr) *position = 0;
    NOT_INIT(79226, "Retrieving a directory position failed (ZQCL library not initialized).", nullptr);
    int64_t pos = 0;
    int rc = libzqp.fn.zqp_telldir(dir, &pos);
    if (rc != 0)
        return zqcl_fail(107514, "Retrieving a directory position failed [%d] (%s).", rc, nullptr, nullptr);
    if (position != nullptr) *position = pos;
    return nullptr;
}

/* The first failure wins; a later one is traced and dropped. */
static errinfo *keep_first(errinfo *first, errinfo *later)
{
    if (later == nullptr) return first;
    if (first == nullptr) return later;
    if (zqcl_dbg(1, 0x1)) debugprintf("%s\n", later->text != nullptr ? later->text : "");
    err_free(later);
    return first;
}

errinfo *bq_zqcl_remove_path(int cd, const char *path)
{
    NOT_INIT(79182, "Removing the path '%s' failed (ZQCL library not initialized).", path);
    if (zqcl_dbg(3, 0x4)) debugprintf("%s: removing %s\n", __func__, path);
    kpstat st;
    errinfo *e = bq_zqcl_stat(cd, path, &st);
    if (e != nullptr) return e;
    if ((st.st.st_mode & 0xF000) != 0x4000) return bq_zqcl_unlink(cd, path);
    zqcl_dir d = 0;
    e = bq_zqcl_opendir(cd, path, &d);
    if (e != nullptr) return e;
    zqcl_dirent *ent = (zqcl_dirent *)xmalloc(sizeof *ent);
    for (;;) {
        int end = 0;
        e = bq_zqcl_readdir(d, ent, &end);
        if (e != nullptr || end) break;
        if (zqcl_skip_name(ent->d_name)) continue;
        char *child = child_path(path, ent->d_name);
        e = child != nullptr ? bq_zqcl_remove_path(cd, child) : too_long(path, ent->d_name);
        free(child);
        if (e != nullptr) break;
    }
    free(ent);
    e = keep_first(e, bq_zqcl_closedir(d));
    return keep_first(e, bq_zqcl_rmdir(cd, path));
}

/* Adds the sizes below the open folder path; failures of entries are dropped. */
static errinfo *usage_walk(int cd, const char *path, uint64_t *total)
{
    zqcl_dir d = 0;
    errinfo *e = bq_zqcl_opendir(cd, path, &d);
    if (e != nullptr) return e;
    zqcl_dirent *ent = (zqcl_dirent *)xmalloc(sizeof *ent);
    for (;;) {
        int end = 0;
        e = bq_zqcl_readdir(d, ent, &end);
        if (e != nullptr || end) break;
        if (zqcl_skip_name(ent->d_name)) continue;
        char *child = child_path(path, ent->d_name);
        if (child == nullptr) continue;
        zqp_stat_t z;
        if (lib_stat(cd, child, &z) == 0) {
            *total += z.size;
            if (is_dir(&z)) {
                uint64_t sub = 0;
                errinfo *se = usage_walk(cd, child, &sub);
                *total += sub;
                err_free(se);
            }
        }
        free(child);
    }
    free(ent);
    err_free(bq_zqcl_closedir(d));
    return e;
}

errinfo *bq_zqcl_diskusage(int cd, const char *path, uint64_t *total)
{
    if (total != nullptr) *total = 0;
    NOT_INIT(79176, "Determining disk usage for '%s' failed (ZQCL library not initialized).", path);
    uint64_t sum = 0;
    kpstat st;
    errinfo *e = bq_zqcl_stat(cd, path, &st);
    if (e == nullptr) {
        if ((st.st.st_mode & 0xF000) != 0x4000)
            sum = st.kp_st_size64;
        else
            e = usage_walk(cd, path, &sum);
    }
    if (total != nullptr) *total = sum;
    if (e == nullptr) return nullptr;
    char *inner = msg_structext_to_stbuf(&e->stx);
    errinfo *r = msg_create(79653, e->code, "Determining disk usage for '%s' failed (%s).", STX_KIND_PATH,
                            path, STX_KIND_NESTED, inner != nullptr ? inner : "");
    free(inner);
    err_free(e);
    return r;
}

errinfo *bq_zqcl_statfs(int cd, kpstatvfs *out)
{
    memset(out, 0, sizeof *out);
    NOT_INIT(79224, "Retrieving the file system statistics failed (ZQCL library not initialized).", nullptr);
    zqp_statfs_t s;
    memset(&s, 0, sizeof s);
    int rc = libzqp.fn.zqp_statfs(cd, &s);
    if (rc != 0)
        return zqcl_fail(107513, "Retrieving the file system statistics failed [%d] (%s).", rc, nullptr,
                         nullptr);
    out->f_bsize = s.block_size;
    out->f_frsize = s.fragment_size;
    out->f_blocks = s.blocks;
    out->f_bfree = s.blocks_free;
    out->f_bavail = s.blocks_avail;
    out->f_files = s.files;
    out->f_ffree = s.files_free;
    return nullptr;
}
