/*
** libzqp queries about the appliance and its storage units: unit lists,
** stream counts, system information, capability bits, unit creation and
** deletion, and the version checks the feature tests are built on.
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

static errinfo *missing(int msgid, const char *text)
{
    return msg_create(msgid, 10022, text);
}

// Libraries before 2.3.1.1 lack the appliance queries: their answer is the missing entry's message.
static errinfo *no_slot(const char *name)
{
    return msg_create(79242, 10002, "Retrieving the address of %s failed ([%d] %s)", STX_KIND_TEXT, name,
                      STX_KIND_INT, "0", STX_KIND_ERRTEXT, "not supported by the loaded library");
}

/* "[%d] (%s)" failures whose form has no path argument but the unit. */
static errinfo *fail_plain(int msgid, int code, const char *form, int rc)
{
    char *text = bq_zqcl_get_last_error_info(rc, nullptr);
    char num[16];
    snprintf(num, sizeof num, "%d", rc);
    errinfo *e = msg_create(msgid, code, form, STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
    free(text);
    return e;
}

errinfo *bq_zqcl_get_storage_units(int cd, vallist *list)
{
    if (list == nullptr) return missing(83210, "Retrieving storage unit list failed (no buffer provided).");
    *list = nullptr;
    NOT_INIT(83211, "Retrieving storage unit list failed (ZQCL library not initialized).", nullptr);
    char one[ZQP_SU_NAME_SIZE];
    memset(one, 0, sizeof one);
    zqp_su_list_t req = {1, 0, one};
    int rc = libzqp.fn.zqp_get_storage_units_list(cd, &req);
    if (rc == 0) {
        if (req.count >= 1) {
            one[sizeof one - 1] = '\0';
            vallist_add(list, one);
        }
        return nullptr;
    }
    if (rc == ZQCL_ERR_MORE && req.count > 0) {
        int n = req.count;
        char *names = (char *)xcalloc((size_t)n, ZQP_SU_NAME_SIZE);
        zqp_su_list_t again = {n, 0, names};
        rc = libzqp.fn.zqp_get_storage_units_list(cd, &again);
        if (rc == 0) {
            int got = again.count < n ? again.count : n;
            for (int i = 0; i < got; i++) {
                char *nm = names + (size_t)i * ZQP_SU_NAME_SIZE;
                nm[ZQP_SU_NAME_SIZE - 1] = '\0';
                vallist_add(list, nm);
            }
            vallist_sort(list, nullptr, 0);
            free(names);
            return nullptr;
        }
        free(names);
    }
    if (rc == ZQCL_ERR_NOENT) {
        char *text = zqcl_errtext(rc);
        char num[16];
        snprintf(num, sizeof num, "%d", rc);
        errinfo *e = msg_create(
            112709, zqcl_error_code(rc),
            "There are no storage units configured for the specified username and password on Dovrel system: "
            "[%d] (%s).",
            STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
        if (zqcl_dbg(1, 0x1)) debugprintf("Retrieving storage unit list failed: %s (%s)\n", e->text, text);
        free(text);
        return e;
    }
    return fail_plain(107491, zqcl_error_code(rc), "Retrieving storage unit list failed [%d] (%s).", rc);
}

errinfo *bq_zqcl_get_stream_counts(int cd, zqcl_stream_counts *counts)
{
    if (counts == nullptr) return missing(83213, "Retrieving stream counts failed (no buffer provided).");
    memset(counts, 0, sizeof *counts);
    NOT_INIT(83214, "Retrieving stream counts failed (ZQCL library not initialized).", nullptr);
    if (libzqp.fn.zqp_get_stream_counts == nullptr) return no_slot("zqp_get_stream_counts");
    zqp_stream_counts_t z;
    memset(&z, 0, sizeof z);
    int rc = libzqp.fn.zqp_get_stream_counts(cd, &z);
    if (rc != 0)
        return fail_plain(107492, zqcl_error_code(rc), "Retrieving stream counts failed [%d] (%s).", rc);
    for (int i = 0; i < 9; i++)
        counts->v[i] = z.values[i];
    for (int i = 9; i < 18; i++)
        counts->v[i + 1] = z.values[i];
    return nullptr;
}

errinfo *bq_zqcl_get_system_info(int cd, zqcl_system_info *info)
{
    if (info == nullptr) return missing(83216, "Retrieving system information failed (no buffer provided).");
    memset(info, 0, sizeof *info);
    NOT_INIT(83217, "Retrieving system information failed (ZQCL library not initialized).", nullptr);
    if (libzqp.fn.zqp_get_system_info == nullptr) return no_slot("zqp_get_system_info");
    static_assert(sizeof(zqcl_system_info) == sizeof(zqp_system_info_t), "system information is 224 bytes");
    zqp_system_info_t z;
    memset(&z, 0, sizeof z);
    int rc = libzqp.fn.zqp_get_system_info(cd, &z);
    if (rc != 0) return fail_plain(107493, 10022, "Retrieving system information failed [%d] (%s).", rc);
    memcpy(info, &z, sizeof z);
    info->os_version[sizeof info->os_version - 1] = '\0';
    return nullptr;
}

errinfo *bq_zqcl_get_su_stream_counts(int cd, const char *su, zqcl_su_stream_counts *c)
{
    if (c == nullptr)
        return missing(108346, "Retrieving storage unit stream counts failed (no buffer provided).");
    memset(c, 0, sizeof *c);
    NOT_INIT(108347, "Retrieving stream unit counts failed (ZQCL library not initialized).", nullptr);
    if (libzqp.fn.zqp_get_storage_unit_stream_counts == nullptr)
        return missing(108348, "LibQuoralink does not support zqp_get_storage_unit_stream_counts function.");
    zqp_su_stream_counts_t z;
    memset(&z, 0, sizeof z);
    int rc = libzqp.fn.zqp_get_storage_unit_stream_counts(cd, su, &z, 0);
    if (rc != 0)
        return fail_plain(108349, zqcl_error_code(rc),
                          "Retrieving storage unit stream counts failed ([%d] %s).", rc);
    static_assert(sizeof z == sizeof *c, "twelve counters");
    memcpy(c, &z, sizeof z);
    if (zqcl_dbg(7, 0x40)) {
        debugprintf("su_active_write[:%d]/read[%d] \n", c->active_write, c->active_read);
        debugprintf("su_active_repl-dst[:%d]/src[%d] \n", c->active_repl_dst, c->active_repl_src);
        debugprintf("su_soft_limit_write[:%d]/read[%d] \n", c->soft_write, c->soft_read);
        debugprintf("su_soft_limit_repl[:%d]/combined[%d] \n", c->soft_repl, c->soft_combined);
        debugprintf("su_soft_hard_write[:%d]/read[%d] \n", c->hard_write, c->hard_read);
        debugprintf("su_soft_hard_repl[:%d]/combined[%d] \n", c->hard_repl, c->hard_combined);
    }
    return nullptr;
}

errinfo *bq_zqcl_get_su_info(int cd, const char *su, zqcl_su_info *info)
{
    if (info != nullptr) memset(info, 0, sizeof *info);
    NOT_INIT(108347, "Retrieving stream unit counts failed (ZQCL library not initialized).", nullptr);
    if (libzqp.fn.zqp_get_storage_unit_info == nullptr)
        return missing(155911, "LibQuoralink does not support zqp_get_storage_unit_info function.");
    zqp_su_info_t z;
    memset(&z, 0, sizeof z);
    int rc = libzqp.fn.zqp_get_storage_unit_info(cd, su, &z);
    if (rc != 0)
        return fail_plain(155912, zqcl_error_code(rc), "Retrieving storage unit info failed ([%d] %s).", rc);
    if (info != nullptr) {
        info->name = z.name;
        info->status = z.status;
        info->tier = z.tier;
        info->created = z.created;
    }
    return nullptr;
}

errinfo *bq_zqcl_get_zfc_name(int cd, zqcl_buffer *name)
{
    if (name != nullptr) memset(name, 0, sizeof *name);
    NOT_INIT(108350, "get zfc server name  failed (ZQCL library not initialized)).", nullptr);
    if (libzqp.fn.zqp_get_zfc_server_name == nullptr)
        return missing(108351, "LibQuoralink does not support zqp_get_zfc_server_name function.");
    const char *p = nullptr;
    uint64_t len = 0;
    int rc = libzqp.fn.zqp_get_zfc_server_name(cd, &p, &len);
    if (rc != 0) return fail_plain(108352, zqcl_error_code(rc), "get zfc server name  failed ([%d] %s).", rc);
    if (zqcl_dbg(5, 0x10)) debugprintf("zfc_srv_name_len %lu\n", (unsigned long)len);
    if (name != nullptr && p != nullptr) {
        name->data = (char *)xmalloc(len + 1);
        memcpy(name->data, p, len);
        name->data[len] = '\0';
        name->length = len;
        if (zqcl_dbg(5, 0x10)) {
            for (uint64_t i = 0; i < len; i++)
                debugprintf("%02x%s", (unsigned char)p[i], i + 1 == len ? "\n" : " ");
        }
    }
    return nullptr;
}

errinfo *bq_zqcl_get_capability(int cd, uint32_t *capability)
{
    if (capability != nullptr) *capability = 0;
    NOT_INIT(108354, "get capability  failed (ZQCL library not initialized)).", nullptr);
    if (libzqp.fn.zqp_get_capability == nullptr)
        return missing(108355, "LibQuoralink does not support zqp_get_capability function.");
    uint32_t word = 0;
    int rc = libzqp.fn.zqp_get_capability(cd, &word);
    if (rc != 0) word = 0;
    word &= 0x1600b3bu;
    if (capability != nullptr) *capability = word;
    if (zqcl_dbg(5, 0x10)) debugprintf("zqr_capability 0x%x\n", word);
    if (rc != 0) return fail_plain(108356, zqcl_error_code(rc), "get capability failed ([%d] %s).", rc);
    return nullptr;
}

errinfo *bq_zqcl_create_storage_unit(int cd, const char *name, const char *options)
{
    NOT_INIT(83076, "Creating storage unit '%s' failed (ZQCL library not initialized).", name);
    int rc = libzqp.fn.zqp_create_storage_unit(cd, name, options);
    if (rc != 0) return zqcl_fail(107494, "Creating storage unit '%s' failed [%d] (%s).", rc, name, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_delete_storage_unit(int cd, const char *name, const char *options)
{
    NOT_INIT(83078, "Deleting storage unit '%s' failed (ZQCL library not initialized).", name);
    int rc = libzqp.fn.zqp_delete_storage_unit(cd, name, options);
    if (rc != 0) return zqcl_fail(107495, "Deleting storage unit '%s' failed [%d] (%s).", rc, name, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_log_to_zqos(int cd, const char *text)
{
    NOT_INIT(108347, "Retrieving stream unit counts failed (ZQCL library not initialized).", nullptr);
    if (libzqp.fn.zqp_log_to_zqos == nullptr)
        return missing(170287, "LibQuoralink does not support zqp_log_to_zqos function.");
    int rc = libzqp.fn.zqp_log_to_zqos(cd, text);
    if (rc != 0) return fail_plain(170288, zqcl_error_code(rc), "log_to_zqos failed ([%d] %s).", rc);
    return nullptr;
}

int bq_zqcl_get_zqos_version(int cd, int *major, int *minor, int *patch, int *engineering, int *build)
{
    if (cd == -1 || major == nullptr || minor == nullptr || patch == nullptr || engineering == nullptr ||
        build == nullptr) {
        if (zqcl_dbg(1, 0x1)) debugprintf("Invalid parameters to bq_get_zqos_version.");
        return 0;
    }
    *major = *minor = *patch = *engineering = *build = 0;
    zqcl_system_info info;
    errinfo *e = bq_zqcl_get_system_info(cd, &info);
    if (e != nullptr) {
        if (zqcl_dbg(1, 0x1))
            debugprintf("Failed to get ZQ OS version [%s].\n",
                        e->text != nullptr && *e->text ? e->text : "?");
        err_free(e);
        return 0;
    }
    if (info.os_version[0] == '\0') return 0;
    if (zqcl_dbg(5, 0x10)) debugprintf("ZQ OS version [%s].\n", info.os_version);
    int n = sscanf(info.os_version, "Dovrel OS %d.%d.%d.%d-%d", major, minor, patch, engineering, build);
    return n > 0 ? n : 0;
}

/* The loaded library's version, read with a user of its own that is given back at once. */
static errinfo *library_version(zqcl_version *v)
{
    errinfo *e = bq_zqcl_init();
    if (e != nullptr) return e;
    e = bq_zqcl_version(v);
    err_free(bq_zqcl_fini_and_unload_lib(0));
    return e;
}

static errinfo *check_min_version(const char *version, int *ok)
{
    unsigned f[4] = {0, 0, 0, 0};
    if (version == nullptr || sscanf(version, "%u.%u.%u.%u", &f[0], &f[1], &f[2], &f[3]) < 1)
        return msg_create(96619, 12022, "Invalid minimum ZQCL version '%s'", STX_KIND_TEXT,
                          version != nullptr ? version : "<NULL>");
    zqcl_version v;
    memset(&v, 0, sizeof v);
    errinfo *e = library_version(&v);
    if (e != nullptr) return e;
    if (zqcl_version_at_least(&v, f[0] & 0xff, f[1] & 0xff, f[2] & 0xff, f[3] & 0xff)) {
        if (ok != nullptr) *ok = 1;
        return nullptr;
    }
    char a[8], b[8], c[8], d[8];
    snprintf(a, sizeof a, "%u", v.major);
    snprintf(b, sizeof b, "%u", v.minor);
    snprintf(c, sizeof c, "%u", v.patch);
    snprintf(d, sizeof d, "%u", v.engineering);
    e = msg_create(96620, 11000, "libQuoralink version is '%u.%u.%u.%u'; version '%s' or later is required.",
                   STX_KIND_UINT, a, STX_KIND_UINT, b, STX_KIND_UINT, c, STX_KIND_UINT, d, STX_KIND_TEXT,
                   version);
    if (ok == nullptr) return e;
    if (zqcl_dbg(1, 0x1)) debugprintf("%s\n", e->text != nullptr ? e->text : "");
    err_free(e);
    return nullptr;
}

errinfo *bq_zqcl_min_version(const char *version)
{
    return check_min_version(version, nullptr);
}

errinfo *bq_zqcl_min_version_v2(const char *version, int *ok)
{
    int flag = 0;
    errinfo *e = check_min_version(version, &flag);
    if (ok != nullptr) *ok = e == nullptr ? flag : 0;
    return e;
}

static errinfo *check_min_zqos(int cd, int major, int minor, int *ok)
{
    int f[5] = {0, 0, 0, 0, 0};
    if (bq_zqcl_get_zqos_version(cd, &f[0], &f[1], &f[2], &f[3], &f[4]) < 4)
        return msg_create(158318, 11000, "Failed to parse ZQOS version.");
    zqcl_version v;
    memset(&v, 0, sizeof v);
    v.major = (uint8_t)f[0];
    v.minor = (uint8_t)f[1];
    v.patch = (uint8_t)f[2];
    v.engineering = (uint8_t)f[3];
    if (zqcl_version_at_least(&v, major & 0xff, minor & 0xff, 0, 0)) {
        if (ok != nullptr) *ok = 1;
        return nullptr;
    }
    char n[6][8];
    int vals[6] = {v.major, v.minor, v.patch, v.engineering, major, minor};
    for (int i = 0; i < 6; i++)
        snprintf(n[i], sizeof n[i], "%u", (unsigned)vals[i]);
    errinfo *e =
        msg_create(158319, 11000, "ZQOS version is '%u.%u.%u.%u'; version '%u.%u.0.0' or later is required.",
                   STX_KIND_UINT, n[0], STX_KIND_UINT, n[1], STX_KIND_UINT, n[2], STX_KIND_UINT, n[3],
                   STX_KIND_UINT, n[4], STX_KIND_UINT, n[5]);
    if (ok == nullptr) return e;
    if (zqcl_dbg(1, 0x1)) debugprintf("%s\n", e->text != nullptr ? e->text : "");
    err_free(e);
    return nullptr;
}

errinfo *bq_zqcl_min_zqos_version(int cd, int major, int minor)
{
    return check_min_zqos(cd, major, minor, nullptr);
}

errinfo *bq_zqcl_min_zqos_version_v2(int cd, int major, int minor, int *ok)
{
    int flag = 0;
    errinfo *e = check_min_zqos(cd, major, minor, &flag);
    if (ok != nullptr) *ok = e == nullptr ? flag : 0;
    return e;
}

errinfo *bq_zqcl_is_zqct_capable(int cd, int *ok)
{
    int lib = 0, os = 0;
    if (ok != nullptr) *ok = 0;
    errinfo *e = bq_zqcl_min_version_v2("3.3.0.0", &lib);
    if (e != nullptr) return e;
    if (lib) {
        e = bq_zqcl_min_zqos_version_v2(cd, 6, 0, &os);
        if (e != nullptr) return e;
    }
    if (ok != nullptr) *ok = lib && os;
    return nullptr;
}

errinfo *bq_zqcl_is_fss_capable(int cd)
{
    errinfo *e = bq_zqcl_min_version("3.2.0.0");
    if (e != nullptr) return e;
    return bq_zqcl_min_zqos_version(cd, 5, 7);
}

errinfo *bq_zqcl_is_zqct_recall_throw_overflow_error_capable(int, int *ok)
{
    if (ok != nullptr) *ok = 0;
    return nullptr;
}

errinfo *bq_zqcl_is_smt_capable(int cd)
{
    NOT_INIT(108022, "ZQOS Secure Multi-Tenancy capability check failed (ZQCL library not initialized).",
             nullptr);
    zqcl_system_info info;
    errinfo *e = bq_zqcl_get_system_info(cd, &info);
    if (e != nullptr) {
        if (zqcl_dbg(1, 0x1))
            debugprintf("%s: get_system_info failed: %s\n", __func__, e->text != nullptr ? e->text : "");
        return e;
    }
    int major = 0, minor = 0;
    if (info.os_version[0] == '\0' || sscanf(info.os_version, "Dovrel OS %d.%d", &major, &minor) < 1)
        return msg_create(108023, 10022,
                          "Unable to get ZQOS version information to check Secure Multi-Tenancy capability.");
    if (major < 5 || (major == 5 && minor <= 4))
        return msg_create(108024, 10022, "'%s' does not support Secure Multi-Tenanacy", STX_KIND_TEXT,
                          info.os_version);
    return nullptr;
}

/* The appliance OS as a version record; the number of fields read. */
static int os_version(int cd, zqcl_version *v)
{
    int f[5] = {0, 0, 0, 0, 0};
    int n = bq_zqcl_get_zqos_version(cd, &f[0], &f[1], &f[2], &f[3], &f[4]);
    memset(v, 0, sizeof *v);
    v->major = (uint8_t)f[0];
    v->minor = (uint8_t)f[1];
    v->patch = (uint8_t)f[2];
    v->engineering = (uint8_t)f[3];
    return n;
}

int bq_zqcl_is_vsr_capable(int src, int dst)
{
    zqcl_version lib;
    memset(&lib, 0, sizeof lib);
    errinfo *e = library_version(&lib);
    if (e != nullptr) {
        if (zqcl_dbg(0, 0x1))
            debugprintf("Failed to get Quoralink version [%s].\n", e->text != nullptr ? e->text : "");
        err_free(e);
        return 0;
    }
    if (lib.major <= 2) {
        if (zqcl_dbg(1, 0x1)) debugprintf("Quoralink does not support VSR API.\n");
        return 0;
    }
    zqcl_version s, d;
    int source = 0;
    if (os_version(src, &s) >= 4)
        source =
            zqcl_version_at_least(&s, 5, 6, 0, 4) || (zqcl_version_at_least(&s, 5, 5, 2, 1) && s.minor == 5);
    if (os_version(dst, &d) < 4) return 0;
    if (zqcl_version_at_least(&d, 5, 6, 0, 3)) return source;
    if (zqcl_version_at_least(&d, 5, 5, 2, 0) && d.minor == 5) return source;
    return 0;
}
