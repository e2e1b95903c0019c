/*
** libzqp operations on the appliance's data-management features: moves
** between the active and the cloud tier, retention lock of files and folder
** trees, a storage unit's retention information, extended attributes by path
** and the segment type of a file.
*/
#include "bxr/lib/storage/libzqp_internal.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define NOT_INIT(msgid, form, a1)                                                                            \
    if (libzqp.instance < 0) return zqcl_uninit(msgid, 10022, form, a1, nullptr)

#define NEED(slot)                                                                                           \
    if (libzqp.fn.slot == nullptr)                                                                           \
    return msg_create(79242, 10002, "Retrieving the address of %s failed ([%d] %s)", STX_KIND_TEXT, #slot,   \
                      STX_KIND_INT, "0", STX_KIND_ERRTEXT, "not supported by the loaded library")

static unsigned int (*pause_ms)(unsigned int) = kp_thread_sleep;

void bq_zqcl_set_sleep_hook(unsigned int (*sleep_ms)(unsigned int))
{
    pause_ms = sleep_ms != nullptr ? sleep_ms : kp_thread_sleep;
}

unsigned int zqcl_pause(unsigned int ms)
{
    return pause_ms(ms);
}

/* Failure "'%s' ... [%d] (%s)" of form with the path. */
static errinfo *fail_path(int msgid, const char *form, int rc, const char *path)
{
    return zqcl_fail(msgid, form, rc, path, nullptr);
}

errinfo *bq_zqcl_mark_for_tier_movement(int cd, const char *path, int flag)
{
    NOT_INIT(158943, "Cannot mark file '%s' for tier movement because the ZQCL library is not initialized.",
             path);
    NEED(zqp_mark_for_tier_movement);
    int lib_flag = flag == 0 ? 1 : 0;
    if (zqcl_dbg(3, 0x4))
        debugprintf("%s: making '%s' for movement to a cloud with movement flag = %s\n", __func__, path,
                    flag == 0 ? "unset" : "none");
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_mark_for_tier_movement(cd, &p, lib_flag);
    if (rc != 0) {
        char *text = bq_zqcl_get_last_error_info(rc, nullptr);
        char num[16];
        snprintf(num, sizeof num, "%d", rc);
        errinfo *e = msg_create(164396, 290000 + rc % 1000,
                                "Unable to mark the file '%s' for moving to the Dovrel Cloud Tier: %s (%d).",
                                STX_KIND_PATH, path, STX_KIND_ERRTEXT, text, STX_KIND_INT, num);
        free(text);
        return e;
    }
    if (zqcl_dbg(3, 0x4)) debugprintf("%s: file '%s' marked for movement\n", __func__, path);
    return nullptr;
}

errinfo *bq_zqcl_move_to_tier_start(int cd, const char *path)
{
    NOT_INIT(158945, "Cannot move file '%s' to tier start because the ZQCL library is not initialized.",
             path);
    NEED(zqp_move_to_tier_start);
    NEED(zqp_get_file_storage_tier_location);
    int overflow = 0;
    err_free(bq_zqcl_is_zqct_recall_throw_overflow_error_capable(cd, &overflow));
    zqp_path_t p = zqcl_path(path);
    int rc = ZQCL_ERR_MORE;
    for (int attempt = 0; attempt < 10; attempt++) {
        int tier = 0;
        if (libzqp.fn.zqp_get_file_storage_tier_location(cd, &p, &tier) == ZQCL_ERR_BUSY) {
            rc = ZQCL_ERR_BUSY;
            break;
        }
        rc = libzqp.fn.zqp_move_to_tier_start(cd, &p, 0, 1);
        if (rc == 0) {
            if (zqcl_dbg(3, 0x4))
                debugprintf("%s: started moving file '%s' to the active tier\n", __func__, path);
            return nullptr;
        }
        if (rc != ZQCL_ERR_BUSY && rc != ZQCL_ERR_MORE) break;
        pause_ms(60000);
        rc = ZQCL_ERR_MORE;
    }
    return fail_path(158946, "Cannot start the movement of file %s to the Active Tier. [%d] (%s).", rc, path);
}

errinfo *bq_zqcl_move_to_tier_stop(int cd, const char *path)
{
    NOT_INIT(158947, "Cannot move file %s to tier stop because the ZQCL library is not initialized.", path);
    NEED(zqp_move_to_tier_stop);
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_move_to_tier_stop(cd, &p, 0, 1);
    if (rc != 0)
        return fail_path(158948, "Cannot stop the movement of file '%s' to the Active Tier. [%d] (%s).", rc,
                         path);
    return nullptr;
}

errinfo *bq_zqcl_move_to_tier_status(int cd, const char *path, uint64_t *value, int *state)
{
    if (value != nullptr) *value = 0;
    if (state != nullptr) *state = 0;
    NOT_INIT(158949, "Cannot move file '%s' to tier status because the ZQCL library is not initialized.",
             path);
    NEED(zqp_move_to_tier_status);
    zqp_path_t p = zqcl_path(path);
    uint64_t v = 0;
    uint8_t st = 0;
    int rc = libzqp.fn.zqp_move_to_tier_status(cd, &p, 0, 1, &v, &st);
    if (rc != 0)
        return fail_path(
            158950,
            "Cannot determine the status of the request to move file '%s' to the Active Tier. [%d] (%s).", rc,
            path);
    if (value != nullptr) *value = v;
    if (state != nullptr) *state = st;
    if (zqcl_dbg(5, 0x10))
        debugprintf("%s: File '%s' movement to the active tier status is %s\n", __func__, path, "completed");
    return nullptr;
}

errinfo *bq_zqcl_get_file_storage_tier_location(int cd, const char *path, int *tier)
{
    if (tier != nullptr) *tier = 0;
    NOT_INIT(158953,
             "Cannot determine the file storage tier location for file '%s' because the ZQCL library is not "
             "initialized.",
             path);
    NEED(zqp_get_file_storage_tier_location);
    zqp_path_t p = zqcl_path(path);
    int t = 0;
    int rc = libzqp.fn.zqp_get_file_storage_tier_location(cd, &p, &t);
    if (rc != 0)
        return fail_path(158954, "Cannot determine the file storage tier location for file %s. [%d] (%s).",
                         rc, path);
    if (tier != nullptr) *tier = t == 1 || t == 2 ? t : 0;
    return nullptr;
}

errinfo *bq_zqcl_set_retention_time(int cd, const char *path, uint64_t time)
{
    NOT_INIT(169683, "Setting of retention lock for file '%s' failed (ZQCL library not initialized).", path);
    NEED(zqp_set_retention_time);
    zqp_path_t p = zqcl_path(path);
    zqp_stat_t z;
    memset(&z, 0, sizeof z);
    int rc = libzqp.fn.zqp_stat(cd, &p, &z);
    if (rc != 0) return fail_path(107512, "Retrieving statistics for '%s' failed [%d] (%s).", rc, path);
    if ((z.mode & 0xF000) != 0x4000) {
        rc = libzqp.fn.zqp_set_retention_time(cd, &p, time);
        if (rc != 0)
            return fail_path(169684, "Setting of retention lock for file '%s' failed [%d] (%s).", rc, path);
        return nullptr;
    }
    if (zqcl_dbg(3, 0x4))
        debugprintf(
            "The path \"%s\" is a directory. Recursively setting Dovrel Retention Lock on all files in the "
            "directory.\n",
            path);
    zqcl_dir d = 0;
    errinfo *e = bq_zqcl_opendir(cd, path, &d);
    if (e != nullptr || d == 0) return e;
    zqcl_dirent *ent = (zqcl_dirent *)xmalloc(sizeof *ent);
    char *child = (char *)xmalloc(4096);
    for (;;) {
        int end = 0;
        e = bq_zqcl_readdir(d, ent, &end);
        if (e != nullptr || end) break;
        if (zqcl_skip_name(ent->d_name)) continue;
        int n = bq_zqcl_build_full_path(path, ent->d_name, child, 4096);
        if (n < 0 || n >= 4096) {
            // A cut path would lock the wrong file: refuse it.
            e = msg_create(169684, 10022, "Setting of retention lock for file '%s' failed [%d] (%s).",
                           STX_KIND_PATH, ent->d_name, STX_KIND_INT, "0", STX_KIND_ERRTEXT, "path too long");
            break;
        }
        e = bq_zqcl_set_retention_time(cd, child, time);
        if (e != nullptr) break;
    }
    free(child);
    free(ent);
    err_free(bq_zqcl_closedir(d));
    return e;
}

errinfo *bq_zqcl_get_retention_info(int cd, const char *su_path, zqcl_retention_info *info)
{
    if (info != nullptr) memset(info, 0, sizeof *info);
    NOT_INIT(108347, "Retrieving retention info counts failed (ZQCL library not initialized).", nullptr);
    if (libzqp.fn.zqp_get_retention_info == nullptr)
        return msg_create(155911, 10022, "LibQuoralink does not support zqp_get_retention_info function.");
    zqp_retention_info_t z;
    memset(&z, 0, sizeof z);
    z.kind = 2;
    if (su_path != nullptr && *su_path != '\0') {
        const char *s = su_path + 1;
        const char *slash = strchr(s, '/');
        size_t n = slash != nullptr ? (size_t)(slash - s) : strlen(s);
        if (n >= sizeof z.storage_unit) n = sizeof z.storage_unit - 1;
        memcpy(z.storage_unit, s, n);
    }
    int rc = libzqp.fn.zqp_get_retention_info(cd, &z);
    if (rc != 0) {
        char *text = bq_zqcl_get_last_error_info(rc, nullptr);
        char num[16];
        snprintf(num, sizeof num, "%d", rc);
        errinfo *e = msg_create(155912, zqcl_error_code(rc), "Retrieving retention info failed ([%d] %s).",
                                STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
        free(text);
        return e;
    }
    if (info != nullptr) {
        info->kind = z.kind;
        z.storage_unit[1024] = '\0';
        kp_strlcpy(info->storage_unit, z.storage_unit, sizeof info->storage_unit);
        info->flags = z.flags;
        info->alr = z.alr;
        info->ald = z.ald;
        info->min_period = z.min_period;
        info->mode = z.mode;
        info->max_period = z.max_period;
        info->reserved0 = z.reserved0;
        info->reserved1 = z.reserved1;
        info->reserved2 = z.reserved2;
        info->reserved3 = z.reserved3;
        info->reserved4 = z.reserved4;
    }
    return nullptr;
}

errinfo *bq_zqcl_get_file_xattr_by_pathname(int cd, const char *path, const char *name, char *buf,
                                            size_t size)
{
    NOT_INIT(183094, "Cannot get xattr for file %s because the ZQCL library is not initialized.", path);
    NEED(zqp_get_file_xattr_by_pathname);
    if (zqcl_dbg(5, 0x10)) debugprintf("%s: Retrieving extended attribute for path '%s'.\n", __func__, path);
    zqp_xattr_t a = {name, nullptr, 0};
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_get_file_xattr_by_pathname(cd, &p, &a);
    if (rc == ZQP_ERR_NO_XATTR && name != nullptr && strcasecmp(name, "TVX_ZQP_VSO_TAG") == 0) return nullptr;
    if (rc != 0) {
        char *text = bq_zqcl_get_last_error_info(rc, nullptr);
        char num[16];
        snprintf(num, sizeof num, "%d", rc);
        errinfo *e = msg_create(185750, zqcl_error_code(rc),
                                "Unable to retrieve the extended attribute value for file '%s' and attribute "
                                "'%s': %s. Error code: %d.",
                                STX_KIND_PATH, path, STX_KIND_TEXT, name != nullptr ? name : "",
                                STX_KIND_ERRTEXT, text, STX_KIND_INT, num);
        free(text);
        return e;
    }
    errinfo *e = nullptr;
    if (buf != nullptr && size > 0) {
        size_t n = a.length < size - 1 ? (size_t)a.length : size - 1;
        if (a.value != nullptr) memcpy(buf, a.value, n);
        buf[a.value != nullptr ? n : 0] = '\0';
    }
    if (a.length > size) {
        char want[32], got[32];
        snprintf(want, sizeof want, "%lu", (unsigned long)size);
        snprintf(got, sizeof got, "%lu", (unsigned long)a.length);
        e = msg_create(
            185751, 10022,
            "Unable to retrieve the extended attribute value for file '%s' and attribute '%s'. Expected "
            "value size %lu is smaller than retrieved value size %lu.",
            STX_KIND_PATH, path, STX_KIND_TEXT, name != nullptr ? name : "", STX_KIND_LONG, want,
            STX_KIND_LONG, got);
    }
    if (zqcl_dbg(5, 0x10)) debugprintf("%s: Retrieved extended attribute for path '%s'.\n", __func__, path);
    return e;
}

errinfo *bq_zqcl_set_file_xattr_by_pathname(int cd, const char *path, const char *name, const void *value,
                                            uint64_t length)
{
    NOT_INIT(183097, "Cannot set xattr for file %s because the ZQCL library is not initialized.", path);
    NEED(zqp_set_file_xattr_by_pathname);
    zqp_xattr_t a = {name, value, length};
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_set_file_xattr_by_pathname(cd, &p, &a, 1);
    if (rc != 0)
        return zqcl_fail(183098, "Cannot set xattr for file '%s' and attribute '%s'. [%d] (%s).", rc, path,
                         name);
    return nullptr;
}

errinfo *bq_zqcl_get_file_segment_type(int cd, const char *path, int *flag)
{
    if (flag != nullptr) *flag = 0;
    NOT_INIT(160984, "Get file segment type for the file '%s' failed (ZQCL library not initialized).", path);
    NEED(zqp_get_file_segment_type);
    zqp_path_t p = zqcl_path(path);
    uint32_t type = 0;
    int rc = libzqp.fn.zqp_get_file_segment_type(cd, &p, &type);
    if (rc != 0)
        return fail_path(160985, "Cannot determine the file [%s] segment type. Error [%d] [%s].", rc, path);
    if (flag != nullptr && (type == 1 || type == 2)) *flag = 1;
    return nullptr;
}
