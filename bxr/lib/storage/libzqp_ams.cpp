/*
** Automated multi-streaming of one large file between two appliances: the
** checks of library, appliances and size, the split into slices (synthesised
** on the source, or ranges of the unchanged file), the join of the copied
** slices on the destination, and the removal of slices and work folders.
** The copying of the slices is the caller's.
*/
#include "bxr/lib/storage/libzqp_internal.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_vallist.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The number part of a failure's code (2 missing, 17 exists, 39 not empty). */
static int number_part(const errinfo *e)
{
    return e != nullptr ? e->code % 1000 : 0;
}

static const char *etext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

static void print_failure(errinfo *e)
{
    if (e == nullptr) return;
    msg_print(0, 10022, MSG_DEST_STDERR, "%s", STX_KIND_ERRTEXT, etext(e));
    err_free(e);
}

uint64_t zqcl_ams_slice_length(uint64_t size, int factor, int streams)
{
    // A shift by 63 or more is undefined; such a factor could not give a slice anyway.
    if (factor <= 0 || factor > 62) factor = ZQCL_AMS_DEFAULT_FACTOR;
    if (factor != ZQCL_AMS_DEFAULT_FACTOR) {
        char f[16];
        snprintf(f, sizeof f, "%d", factor);
        msg_print(143117, 10022, MSG_DEST_STDERR,
                  "Replication is using %d as the slice factor. The default slice size factor is 31.\n",
                  STX_KIND_INT, f);
    }
    if (streams <= 0) return (uint64_t)1 << factor;
    uint64_t parts = ((size >> factor) + 1) / (uint64_t)streams;
    if (parts < 1) parts = 1;
    return parts << factor;
}

int bq_zqcl_is_ams_supported_file_size(uint64_t size, int factor, int streams)
{
    uint64_t length = zqcl_ams_slice_length(size, factor, streams);
    if (size >= (3 * length) >> 1) return 1;
    if (zqcl_dbg(1, 0x1)) debugprintf("File size is too small for automated multi-streaming.\n");
    return 0;
}

/* 2 range copies, 1 basic copies, 0 none, by the appliance's OS version. */
static int zqcl_ams_source_supported(int cd)
{
    int major = 0, minor = 0, patch = 0, engineering = 0, build = 0;
    int n = bq_zqcl_get_zqos_version(cd, &major, &minor, &patch, &engineering, &build);
    if (n < 2) {
        msg_print(143099, 10022, MSG_DEST_STDERR,
                  "Unable to get the system information of the source Dovrel system to verify automated "
                  "multi-streaming support.\n");
        return 0;
    }
    if (major > 5) return 2;
    if (major == 5 && minor > 2) {
        if (zqcl_dbg(1, 0x1)) debugprintf("ZQ supports basic file copy.\n");
        return 1;
    }
    if (zqcl_dbg(1, 0x1))
        debugprintf("Source ZQ does not support the VSR feature required for automated multi-streaming.\n");
    return 0;
}

int bq_zqcl_is_ams_supported_zq_env(int src_cd, int dst_cd)
{
    if (libzqp.instance < 0) {
        msg_print(143094, 10022, MSG_DEST_STDOUT,
                  "Unable to determine if automated multi-streaming is supported (The library has not been "
                  "initialized).\n");
        return 0;
    }
    if (src_cd == -1 || dst_cd == -1) {
        msg_print(143095, 10022, MSG_DEST_STDOUT,
                  "Unable to determine if automated multi-streaming is supported (Invalid source or "
                  "destination ZQ connection descriptors).\n");
        return 0;
    }
    zqcl_version v;
    memset(&v, 0, sizeof v);
    errinfo *e = bq_zqcl_version(&v);
    if (e != nullptr) {
        msg_print(
            143096, 10022, MSG_DEST_STDOUT,
            "Unable to determine if automated multi-streaming is supported (Failed to get zqcl version: "
            "%s).\n",
            STX_KIND_ERRTEXT, etext(e));
        err_free(e);
        return 0;
    }
    if (!zqcl_version_at_least(&v, 2, 5, 0, 0)) {
        if (zqcl_dbg(1, 0x1)) debugprintf("Quoralink version does not support automated multi-streaming.\n");
        return 0;
    }
    int range = zqcl_version_at_least(&v, 3, 3, 0, 0);
    if (!range && zqcl_dbg(1, 0x1)) debugprintf("Quoralink version does not support range filecopy.\n");
    int src = zqcl_ams_source_supported(src_cd);
    int dst = zqcl_ams_source_supported(dst_cd);
    if (src == 2 && dst == 2 && range) {
        if (zqcl_dbg(1, 0x1)) debugprintf("all elements support range automated multi-streaming.\n");
        return 2;
    }
    if (src != 0 && dst != 0) {
        if (zqcl_dbg(1, 0x1)) debugprintf("setup support basic automated multi-streaming.\n");
        return 1;
    }
    if (zqcl_dbg(1, 0x1)) debugprintf("connections do not support automated multi-streaming.\n");
    return 0;
}

/* The work folder of path on one side and the slice name prefix inside it. */
static errinfo *create_work_dir_and_slice_prefix(const char *path, int cd, const char *name, char *prefix,
                                                 int source_side)
{
    const char *slash = strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    if (*base == '\0')
        return msg_create(143112, 10022, "Unable to get the basename of the source file '%s'.\n",
                          STX_KIND_TEXT, path);
    if (zqcl_dbg(7, 0x10))
        debugprintf("create_work_dir_and_slice_prefix path [%s] file_name [%s]\n", path, base);
    char work[ZQCL_AMS_PATH_MAX];
    int n;
    if (source_side) {
        const char *cut = path;
        for (int i = 0; i < 3 && cut != nullptr; i++) {
            cut = strchr(cut, '/');
            if (cut != nullptr && i < 2) cut++;
        }
        if (cut == nullptr)
            return msg_create(143174, 10022, "Invalid source file path given: '%s'", STX_KIND_TEXT, path);
        n = snprintf(work, sizeof work, "%.*sactive%c%s%s", (int)(cut + 1 - path), path, '/', base, "_ams");
    } else {
        n = snprintf(work, sizeof work, "%s_ams", path);
    }
    if (n < 0 || (size_t)n >= sizeof work)
        return msg_create(143114, 10022, "Unable to create the work directory name for file '%s'",
                          STX_KIND_TEXT, path);
    // Only a folder this call made is removed again below: others' slices may share it.
    kpstat st;
    errinfo *e = bq_zqcl_stat(cd, work, &st);
    int made = e != nullptr;
    err_free(e);
    e = bq_zqcl_mkdirpath(cd, work, 0755);
    if (e != nullptr) {
        if (number_part(e) != 17) {
            err_free(e);
            return msg_create(143115, 10022, "Unable to create the work directory on the ZQ system '%s'",
                              STX_KIND_TEXT, work);
        }
        err_free(e);
        made = 0;
    }
    n = snprintf(prefix, ZQCL_AMS_PATH_MAX, "%s%c%s.", work, '/', name != nullptr ? name : "");
    if (n < 0 || n >= ZQCL_AMS_PATH_MAX) {
        if (made) print_failure(bq_zqcl_remove_path(cd, work));
        return msg_create(143116, 10022, "Unable to create full path of source slice file");
    }
    return nullptr;
}

/* Synthesises [offset, offset + length) of from into to at target (to truncated first when asked). */
static errinfo *zqcl_synthesize_extent(int cd, const char *from, const char *to, uint64_t offset,
                                       uint64_t length, uint64_t target, int truncate)
{
    int dst = -1, src = -1;
    errinfo *e = bq_zqcl_open(cd, to, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644, &dst);
    if (e != nullptr) return e;
    e = bq_zqcl_open(cd, from, O_RDONLY, 0, &src);
    if (e == nullptr && length > 0) {
        zqcl_extent extent = {offset, length, 0};
        uint64_t written = length;
        e = bq_zqcl_synthesize_file(src, dst, target, 0, 1, &extent, 0, &written);
        if (e != nullptr && written != length) {
            err_free(e);
            char want[32], got[32];
            kp_strlcpy(want, kp_uint64str(length), sizeof want);
            kp_strlcpy(got, kp_uint64str(written), sizeof got);
            e = msg_create(143118, 10022, "Synthesize length mismatch. Expected: %d, Actual: %d",
                           STX_KIND_INT64, want, STX_KIND_INT64, got);
        }
    }
    if (src != -1) print_failure(bq_zqcl_close(src));
    print_failure(bq_zqcl_close(dst));
    return e;
}

static void list_clear(zqcl_ams_slice_list *list)
{
    list->first = list->last = nullptr;
    list->next_number = 0;
}

/* The folder part of a slice path, or null. */
static char *folder_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr || slash == path) return nullptr;
    return strndup(path, (size_t)(slash - path));
}

errinfo *bq_zqcl_split_file(int src_cd, int dst_cd, const char *src_path, const char *dst_path,
                            const char *name, int factor, int streams, zqcl_ams_slice_list *list, int level)
{
    if (src_cd == -1 || dst_cd == -1)
        return msg_create(143101, 10022, "Invalid Dovrel connection descriptors.");
    if (src_path == nullptr || dst_path == nullptr)
        return msg_create(143102, 10022, "NULL source/destination path.");
    if (list == nullptr) return msg_create(143103, 10022, "Invalid pointer to the slice list.");
    list_clear(list);
    kpstat st;
    errinfo *e = bq_zqcl_stat(src_cd, src_path, &st);
    if (e != nullptr) return e;
    uint64_t size = st.kp_st_size64;
    uint64_t length = zqcl_ams_slice_length(size, factor, streams);
    if (zqcl_dbg(3, 0x10))
        debugprintf("%s: Calculated preferred slice length=%s\n", __func__, kp_uint64str(length));

    char src_prefix[ZQCL_AMS_PATH_MAX], dst_prefix[ZQCL_AMS_PATH_MAX];
    if (level == 1) {
        e = create_work_dir_and_slice_prefix(src_path, src_cd, name, src_prefix, 1);
        if (e != nullptr) return e;
    } else {
        if (kp_strlcpy(src_prefix, src_path, sizeof src_prefix) >= sizeof src_prefix)
            return msg_create(143116, 10022, "Unable to create full path of source slice file");
        if (zqcl_dbg(3, 0x10)) debugprintf("ams file source offset support src file [%s]\n", src_path);
    }
    e = create_work_dir_and_slice_prefix(dst_path, dst_cd, name, dst_prefix, 0);
    if (e != nullptr) {
        if (level == 1) {
            char *work = folder_of(src_prefix);
            if (work != nullptr) {
                errinfo *r = bq_zqcl_rmdir(src_cd, work);
                if (number_part(r) == 39)
                    err_free(r);
                else
                    print_failure(r);
                free(work);
            }
        }
        return e;
    }

    uint64_t offset = 0;
    while (offset < size) {
        uint64_t rest = size - offset;
        // The last slice takes what is left once that is no more than one and a half slices.
        uint64_t take = rest <= (3 * length) >> 1 ? rest : length;
        zqcl_ams_slice *s = (zqcl_ams_slice *)calloc(1, sizeof *s);
        if (s == nullptr) return msg_create(0, 15000 + 12, "Out of memory for the slice list.");
        s->src_fd = s->dst_fd = -1;
        s->number = list->next_number++;
        s->offset = offset;
        s->length = take;
        s->level = level;
        const char *hex = kp_uint64xstr(s->number);
        int n1 = level == 1 ? snprintf(s->src_path, sizeof s->src_path, "%s%s", src_prefix, hex)
                            : snprintf(s->src_path, sizeof s->src_path, "%s", src_path);
        int n2 = snprintf(s->dst_path, sizeof s->dst_path, "%s%s", dst_prefix, hex);
        char num[16], off[32], len[32];
        snprintf(num, sizeof num, "%u", s->number);
        kp_strlcpy(off, kp_uint64str(offset), sizeof off);
        kp_strlcpy(len, kp_uint64str(take), sizeof len);
        if (n1 < 0 || (size_t)n1 >= sizeof s->src_path || n2 < 0 || (size_t)n2 >= sizeof s->dst_path) {
            // A cut name is not listed: the clean-up would remove whatever that name holds.
            e = msg_create(143105, 10022, "Failed to create slice %s (#%u), from offset %lu for %lu bytes",
                           STX_KIND_TEXT, s->src_path, STX_KIND_UINT, num, STX_KIND_INT64, off,
                           STX_KIND_INT64, len);
            free(s);
            return e;
        }
        s->prev = list->last;
        if (list->last != nullptr)
            list->last->next = s;
        else
            list->first = s;
        list->last = s;
        if (zqcl_dbg(5, 0x10))
            debugprintf("create slice with src name [%s] dst name [%s] offset [%lu] ams level [%d]\n",
                        s->src_path, s->dst_path, (unsigned long)offset, level);
        if (level == 1) {
            errinfo *inner = zqcl_synthesize_extent(src_cd, src_path, s->src_path, offset, take, 0, 1);
            if (inner != nullptr) {
                e = msg_create(143104, 10022,
                               "Failed to create slice %s (#%u), from offset %lu for %lu bytes: %s",
                               STX_KIND_TEXT, s->src_path, STX_KIND_UINT, num, STX_KIND_INT64, off,
                               STX_KIND_INT64, len, STX_KIND_ERRTEXT, etext(inner));
                err_free(inner);
                return e;
            }
        }
        offset += take;
    }
    return nullptr;
}

errinfo *bq_zqcl_join_file(int dst_cd, const char *dst_path, zqcl_ams_slice_list *list)
{
    if (list == nullptr) return msg_create(143106, 10022, "Invalid list of slices for joining file.\n");
    uint64_t at = 0;
    for (zqcl_ams_slice *s = list->first; s != nullptr; s = s->next) {
        if (s->offset != at) {
            char a[32], b[32];
            kp_strlcpy(a, kp_uint64str(at), sizeof a);
            kp_strlcpy(b, kp_uint64str(s->offset), sizeof b);
            return msg_create(
                143107, 10022,
                "Current offset in destination file (%s) does not equal current slice's offset (%s) "
                "being joined to that file.\n",
                STX_KIND_INT64, a, STX_KIND_INT64, b);
        }
        errinfo *e = zqcl_synthesize_extent(dst_cd, s->dst_path, dst_path, 0, s->length, at, 0);
        if (e != nullptr) return e;
        at += s->length;
    }
    return nullptr;
}

/* Removes path on cd; a failure other than a missing file is kept as a leftover. */
static bool remove_slice(int cd, const char *path, vallist *leftovers)
{
    errinfo *e = bq_zqcl_unlink(cd, path);
    if (e == nullptr || number_part(e) == 2) {
        err_free(e);
        return true;
    }
    print_failure(e);
    vallist_add(leftovers, path);
    return false;
}

/* Removes an emptied work folder; "not empty" is no leftover when every own slice went. */
static void remove_work_dir(int cd, const char *work, bool own_removed, vallist *leftovers)
{
    errinfo *e = bq_zqcl_rmdir(cd, work);
    if (e == nullptr) return;
    if (number_part(e) == 39 && own_removed) {
        err_free(e);
        return;
    }
    print_failure(e);
    vallist_add(leftovers, work);
}

errinfo *bq_zqcl_cleanup_ams_resources(zqcl_ams_slice_list *list, int src_cd, int dst_cd,
                                       const char *whole_path, int delete_whole)
{
    if (list == nullptr) return msg_create(143108, 10022, "Invalid list of slices for to clean up.\n");
    bool incomplete = false;
    vallist leftovers = nullptr;
    char *src_work = nullptr, *dst_work = nullptr;
    if (list->first != nullptr) {
        src_work = folder_of(list->first->src_path);
        dst_work = folder_of(list->first->dst_path);
        if (src_work == nullptr) {
            msg_print(143109, 10022, MSG_DEST_STDERR,
                      "Unable to retrieve name of work directories holding slices on source ZQ.\n");
            incomplete = true;
        }
        if (dst_work == nullptr) {
            msg_print(143110, 10022, MSG_DEST_STDERR,
                      "Unable to retrieve name of work directories holding slices on destination ZQ.\n");
            incomplete = true;
        }
        if (zqcl_dbg(7, 0x10))
            debugprintf("source work directory [%s] destination work directory [%s]\n",
                        src_work != nullptr ? src_work : "", dst_work != nullptr ? dst_work : "");
    }
    bool all_level1 = list->first != nullptr, src_ok = true, dst_ok = true;
    for (zqcl_ams_slice *s = list->first; s != nullptr;) {
        if (s->level == 1) {
            if (zqcl_dbg(7, 0x10)) debugprintf("delete source slice [%s]\n", s->src_path);
            if (!remove_slice(src_cd, s->src_path, &leftovers)) src_ok = false;
        } else {
            if (zqcl_dbg(7, 0x10)) debugprintf("skip deleting source slice\n");
            all_level1 = false;
        }
        if (!remove_slice(dst_cd, s->dst_path, &leftovers)) dst_ok = false;
        zqcl_ams_slice *next = s->next;
        free(s);
        s = next;
    }
    list_clear(list);
    if (all_level1 && src_work != nullptr) remove_work_dir(src_cd, src_work, src_ok, &leftovers);
    if (dst_work != nullptr) remove_work_dir(dst_cd, dst_work, dst_ok, &leftovers);
    free(src_work);
    free(dst_work);
    if (whole_path != nullptr && delete_whole) remove_slice(dst_cd, whole_path, &leftovers);
    if (leftovers == nullptr && !incomplete) return nullptr;
    char *csv = vallist_to_csv(leftovers, 0);
    errinfo *e = msg_create(
        143111, 10022, "Unable to completely cleanup files and directories created for AMS replication: %s\n",
        STX_KIND_TEXT, csv != nullptr ? csv : "");
    free(csv);
    vallist_free(leftovers);
    return e;
}
