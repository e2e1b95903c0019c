/*
** The client plug-in library's records with their validity cookies, its
** attribute and value lists, the text tables, the per-thread state's
** accessors and the plug-in's log.
*/
#include "bxr/libbqp/bqp_util.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rm/rmconn.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static const char Src[] = "bxr/libbqp/bqp_util";
/* stringified here, before VALID_STR expands, so that the line names the check as written */
#define CHECK(cond) ((cond) ? 1 : (bqp_check_failed(#cond, Src, __LINE__), 0))
#define VALID_STR(s) ((s) != nullptr && (s)[0] != '\0')

const char *BQP_DEVICE_TYPE_STR[BQP_DEVICE_TYPE_MAX];
const char *BQP_BACKUP_LEVEL_STR[BQP_BACKUP_LEVEL_MAX];
const char *BQP_ERR_ID_STR[BQP_ERR_ID_MAX];

static char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

void bqp_fill_text_tables(void)
{
    static const char *const devices[BQP_DEVICE_TYPE_MAX] = {"invalid device", "Dovrel",  "adv_file", "tape",
                                                             "cloud",          "Nimbrel", "other"};
    static const char *const levels[BQP_BACKUP_LEVEL_MAX] = {"invalid backup level",
                                                             "full",
                                                             "incr",
                                                             "consolidate",
                                                             "synth_full",
                                                             "incr_synth_full",
                                                             "0",
                                                             "1",
                                                             "2",
                                                             "3",
                                                             "4",
                                                             "5",
                                                             "6",
                                                             "7",
                                                             "8",
                                                             "9"};
    static const char *const errors[BQP_ERR_ID_MAX] = {"success",
                                                       "failed",
                                                       "connected to brellix server",
                                                       "not connected to brellix server",
                                                       "backup session is open",
                                                       "backup session is not open",
                                                       "recover session is open",
                                                       "recover session is not open",
                                                       "backup/recover session is open",
                                                       "backup/recover session is not open",
                                                       "invalid attribute list",
                                                       "invalid backup type",
                                                       "invalid recover type",
                                                       "invalid parameters",
                                                       "invalid saveset ID",
                                                       "invalid saveset name",
                                                       "invalid clone ID",
                                                       "cannot start recover session",
                                                       "cannot start backup session",
                                                       "cannot update session progress",
                                                       "cannot create job",
                                                       "cannot get job details",
                                                       "cannot get policy details"};
    for (int i = 0; i < BQP_DEVICE_TYPE_MAX; i++) {
        BQP_DEVICE_TYPE_STR[i] = devices[i];
        CHECK(BQP_DEVICE_TYPE_STR[i] != NULL);
    }
    for (int i = 0; i < BQP_BACKUP_LEVEL_MAX; i++) {
        BQP_BACKUP_LEVEL_STR[i] = levels[i];
        CHECK(BQP_BACKUP_LEVEL_STR[i] != NULL);
    }
    for (int i = 0; i < BQP_ERR_ID_MAX; i++) {
        BQP_ERR_ID_STR[i] = errors[i];
        CHECK(BQP_ERR_ID_STR[i] != NULL);
    }
}

/* ---- validity ---- */

/* The part every check shares: present with its routines, then the cookie. */
static int check_cookie(int present, uint8_t cookie, uint8_t want)
{
    int valid = present;
    if (valid) {
        int has_valid_cookie = cookie == want;
        CHECK(has_valid_cookie);
        valid = has_valid_cookie;
    }
    return valid;
}

int bqp_is_valid_errinfo(const bqp_errinfo *errinfo)
{
    int valid = 0;
    if (CHECK(errinfo) && CHECK(errinfo->pfn_free))
        valid = check_cookie(1, errinfo->cookie, BQP_COOKIE_ERRINFO);
    CHECK(valid);
    return valid;
}

int bqp_is_valid_attr_list(const bqp_attr_list *list)
{
    int present = list != nullptr && list->pfn_free != nullptr && list->pfn_set != nullptr &&
                  list->pfn_get_value != nullptr;
    int valid = check_cookie(present, present ? list->cookie : 0, BQP_COOKIE_ATTR_LIST);
    CHECK(valid);
    return valid;
}

int bqp_is_valid_value_list(const bqp_value_list *list)
{
    int present = list != nullptr && list->pfn_free != nullptr && list->pfn_add != nullptr;
    int valid = check_cookie(present, present ? list->cookie : 0, BQP_COOKIE_VALUE_LIST);
    CHECK(valid);
    return valid;
}

int bqp_is_valid_device_info(const bqp_device_info *info)
{
    int present = info != nullptr && info->pfn_free != nullptr;
    int valid = check_cookie(present, present ? info->cookie : 0, BQP_COOKIE_DEVICE_INFO);
    CHECK(valid);
    return valid;
}

int bqp_is_valid_backup_out_st(const bqp_backup_out_st *out)
{
    int present = out != nullptr && out->pfn_free != nullptr;
    int valid = check_cookie(present, present ? out->cookie : 0, BQP_COOKIE_BACKUP_OUT) &&
                bqp_is_valid_device_info(out->device_info) && bqp_is_valid_attr_list(out->out_params);
    CHECK(valid);
    return valid;
}

int bqp_is_valid_recover_out_st(const bqp_recover_out_st *out)
{
    int present = out != nullptr && out->pfn_free != nullptr;
    int valid = check_cookie(present, present ? out->cookie : 0, BQP_COOKIE_RECOVER_OUT) &&
                bqp_is_valid_attr_list(out->ss_attrs) && bqp_is_valid_device_info(out->device_info) &&
                bqp_is_valid_attr_list(out->out_params);
    CHECK(valid);
    return valid;
}

/* ---- error info ---- */

bqp_errinfo *bqp_errinfo_new(int32_t code, const char *text)
{
    bqp_errinfo *e = (bqp_errinfo *)xcalloc(1, sizeof *e);
    e->code = code;
    e->text = dup_or_null(text);
    e->pfn_free = bqp_errinfo_free;
    e->cookie = BQP_COOKIE_ERRINFO;
    bqp_is_valid_errinfo(e);
    return e;
}

void bqp_errinfo_free(bqp_errinfo *err)
{
    if (err == nullptr) return;
    bqp_is_valid_errinfo(err);
    free(err->text);
    free(err);
}

bqp_errinfo *bqp_errinfo_from_errinfo(const errinfo *err)
{
    if (err == nullptr) return nullptr;
    bqp_log(1, 2, VALID_STR(err->text) ? err->text : "?");
    return bqp_errinfo_new(ERR_CODE_NUMBER(err->code), err->text);
}

/* ---- attribute lists ---- */

bqp_attr_list *bqp_attr_list_new(void)
{
    bqp_attr_list *l = (bqp_attr_list *)xcalloc(1, sizeof *l);
    l->pfn_set = bqp_attr_list_set;
    l->pfn_free = bqp_attr_list_free;
    l->pfn_get_value = bqp_attr_list_get_value;
    l->cookie = BQP_COOKIE_ATTR_LIST;
    bqp_is_valid_attr_list(l);
    return l;
}

void bqp_attr_list_set(bqp_attr_list *attr_list, const char *key, const char *value)
{
    CHECK(bqp_is_valid_attr_list(attr_list));
    CHECK(key);
    CHECK(value);
    if (attr_list == nullptr || key == nullptr || value == nullptr) return;
    bqp_attr *a = (bqp_attr *)xcalloc(1, sizeof *a);
    a->key = xstrdup(key);
    a->value = xstrdup(value);
    a->next = attr_list->attrs;
    attr_list->attrs = a;
}

const char *bqp_attr_list_get_value(bqp_attr_list *attr_list, const char *key)
{
    if (!bqp_is_valid_attr_list(attr_list)) return nullptr;
    if (!CHECK(VALID_STR(key))) return nullptr;
    for (const bqp_attr *a = attr_list->attrs; a != nullptr; a = a->next)
        if (a->key != nullptr && strcasecmp(a->key, key) == 0) return a->value;
    return nullptr;
}

void bqp_attr_list_free(bqp_attr_list *attr_list)
{
    if (attr_list == nullptr) return;
    bqp_is_valid_attr_list(attr_list);
    for (bqp_attr *attr = attr_list->attrs; attr != nullptr;) {
        bqp_attr *next = attr->next;
        CHECK(attr->key);
        CHECK(attr->value);
        free(attr->key);
        free(attr->value);
        free(attr);
        attr = next;
    }
    free(attr_list);
}

bqp_attr_list *bqp_attr_list_dup(bqp_attr_list *attr_list)
{
    if (attr_list == nullptr || !bqp_is_valid_attr_list(attr_list)) return nullptr;
    bqp_attr_list *copy = bqp_attr_list_new();
    for (const bqp_attr *a = attr_list->attrs; a != nullptr; a = a->next)
        bqp_attr_list_set(copy, a->key, a->value);
    return copy;
}

attrlist bqp_attr_list_to_attrlist(bqp_attr_list *attr_list, int star)
{
    if (attr_list == nullptr) return nullptr;
    attrlist out = nullptr;
    for (const bqp_attr *a = attr_list->attrs; a != nullptr; a = a->next) {
        if (!VALID_STR(a->key) || !VALID_STR(a->value)) continue;
        if (star) {
            size_t n = strlen(a->key) + 2;
            char *name = (char *)xmalloc(n);
            snprintf(name, n, "*%s", a->key);
            attrlist_set(&out, name, a->value);
            free(name);
        } else {
            attrlist_set(&out, a->key, a->value);
        }
    }
    return out;
}

void bqp_attr_list_add_values(bqp_attr_list *list, const char *name, vallist values, int strip)
{
    for (const val *v = values; v != nullptr; v = v->next) {
        if (strip && name[0] == '*') name++;
        if (v->text[0] != '\0') bqp_attr_list_set(list, name, v->text);
    }
}

bqp_attr_list *bqp_attrs_from_attrlist(attrlist src, bqp_attr_list *list, int strip)
{
    for (const attr *bxr_attr = src; bxr_attr != nullptr; bxr_attr = bxr_attr->next) {
        if (bxr_attr->values == nullptr || bxr_attr->values->text[0] == '\0') continue;
        CHECK(VALID_STR(bxr_attr->name));
        bqp_attr_list_add_values(list, bxr_attr->name, bxr_attr->values, strip);
    }
    return list;
}

/* ---- value lists ---- */

bqp_value_list *bqp_value_list_new(void)
{
    bqp_value_list *l = (bqp_value_list *)xcalloc(1, sizeof *l);
    l->pfn_add = bqp_value_list_add;
    l->pfn_free = bqp_value_list_free;
    l->cookie = BQP_COOKIE_VALUE_LIST;
    bqp_is_valid_value_list(l);
    return l;
}

void bqp_value_list_add(bqp_value_list *value_list, const char *value)
{
    int ok = CHECK(bqp_is_valid_value_list(value_list));
    ok &= CHECK(value);
    if (!ok) return;
    bqp_value *v = (bqp_value *)xcalloc(1, sizeof *v);
    v->value = xstrdup(value);
    v->next = value_list->values;
    value_list->values = v;
}

void bqp_value_list_free(bqp_value_list *value_list)
{
    if (value_list == nullptr) return;
    bqp_is_valid_value_list(value_list);
    for (bqp_value *value = value_list->values; value != nullptr;) {
        bqp_value *next = value->next;
        CHECK(value->value);
        free(value->value);
        free(value);
        value = next;
    }
    free(value_list);
}

/* ---- device info and the output records ---- */

bqp_device_info *bqp_device_info_new(void)
{
    bqp_device_info *d = (bqp_device_info *)xcalloc(1, sizeof *d);
    d->pfn_free = bqp_device_info_free;
    d->cookie = BQP_COOKIE_DEVICE_INFO;
    bqp_is_valid_device_info(d);
    return d;
}

void bqp_device_info_free(bqp_device_info *info)
{
    if (info == nullptr) return;
    bqp_is_valid_device_info(info);
    free(info->host);
    free(info->path);
    free(info->user);
    if (info->password != nullptr) {
        /* the appliance password is not left behind in freed memory */
        explicit_bzero(info->password, strlen(info->password));
        free(info->password);
    }
    free(info);
}

bqp_backup_out_st *bqp_backup_out_st_new(void)
{
    bqp_backup_out_st *o = (bqp_backup_out_st *)xcalloc(1, sizeof *o);
    o->device_info = bqp_device_info_new();
    o->out_params = bqp_attr_list_new();
    o->pfn_free = bqp_backup_out_st_free;
    o->cookie = BQP_COOKIE_BACKUP_OUT;
    bqp_is_valid_backup_out_st(o);
    return o;
}

void bqp_backup_out_st_free(bqp_backup_out_st *out)
{
    if (out == nullptr) return;
    bqp_is_valid_backup_out_st(out);
    free(out->savetime);
    if (out->device_info != nullptr && out->device_info->pfn_free != nullptr)
        out->device_info->pfn_free(out->device_info);
    if (out->out_params != nullptr && out->out_params->pfn_free != nullptr)
        out->out_params->pfn_free(out->out_params);
    free(out);
}

bqp_recover_out_st *bqp_recover_out_st_new(void)
{
    bqp_recover_out_st *o = (bqp_recover_out_st *)xcalloc(1, sizeof *o);
    o->ss_attrs = bqp_attr_list_new();
    o->device_info = bqp_device_info_new();
    o->out_params = bqp_attr_list_new();
    o->pfn_free = bqp_recover_out_st_free;
    o->cookie = BQP_COOKIE_RECOVER_OUT;
    bqp_is_valid_recover_out_st(o);
    return o;
}

void bqp_recover_out_st_free(bqp_recover_out_st *out)
{
    if (out == nullptr) return;
    bqp_is_valid_recover_out_st(out);
    if (out->ss_attrs != nullptr && out->ss_attrs->pfn_free != nullptr)
        out->ss_attrs->pfn_free(out->ss_attrs);
    if (out->device_info != nullptr && out->device_info->pfn_free != nullptr)
        out->device_info->pfn_free(out->device_info);
    if (out->out_params != nullptr && out->out_params->pfn_free != nullptr)
        out->out_params->pfn_free(out->out_params);
    free(out->ssid_str);
    free(out->ss_name);
    free(out->ss_client);
    free(out);
}

/* ---- the thread's state ---- */

bqp_thread_state *bqp_get_thread_state(void)
{
    return get_bxr_t_varp()->bqp_state;
}

uint32_t bqp_is_backup_session(void)
{
    return bqp_get_thread_state()->in_backup;
}

void bqp_set_backup_session(uint32_t on)
{
    bqp_get_thread_state()->in_backup = on;
}

uint32_t bqp_is_recover_session(void)
{
    return bqp_get_thread_state()->in_recover;
}

void bqp_set_recover_session(uint32_t on)
{
    bqp_get_thread_state()->in_recover = on;
}

uint32_t bqp_get_ssid_file_progress(void)
{
    return bqp_get_thread_state()->ssid_file_progress;
}

void bqp_set_ssid_file_progress(uint32_t on)
{
    bqp_get_thread_state()->ssid_file_progress = on;
}

uint32_t bqp_is_initialised(void)
{
    return bqp_get_thread_state()->initialised;
}

void bqp_set_initialised(uint32_t on)
{
    bqp_get_thread_state()->initialised = on;
}

const char *bqp_get_server(void)
{
    return bqp_get_thread_state()->server;
}

void bqp_set_server(const char *server)
{
    bqp_thread_state *st = bqp_get_thread_state();
    char *copy = dup_or_null(server);
    free(st->server);
    st->server = copy;
}

uint32_t bqp_get_log_level(void)
{
    return bqp_get_thread_state()->log_level;
}

void bqp_set_log_level(uint32_t level)
{
    bqp_get_thread_state()->log_level = level;
}

bqp_log_fn bqp_get_log_fn(void)
{
    return bqp_get_thread_state()->log_fn;
}

void bqp_set_log_fn(bqp_log_fn fn)
{
    bqp_get_thread_state()->log_fn = fn;
}

attrlist bqp_get_session_attrs(void)
{
    return bqp_get_thread_state()->session_attrs;
}

void bqp_set_session_attrs(attrlist attrs)
{
    bqp_thread_state *st = bqp_get_thread_state();
    attrlist copy = attrlist_dup(attrs);
    attrlist_free(st->session_attrs);
    st->session_attrs = copy;
}

attrlist bqp_get_stats_attrs(void)
{
    return bqp_get_thread_state()->stats_attrs;
}

void bqp_set_stats_attrs(attrlist attrs)
{
    bqp_thread_state *st = bqp_get_thread_state();
    attrlist copy = attrlist_dup(attrs);
    attrlist_free(st->stats_attrs);
    st->stats_attrs = copy;
}

uint64_t bqp_get_recover_session_id(void)
{
    return bqp_get_thread_state()->recover_session_id;
}

void bqp_set_recover_session_id(uint64_t id)
{
    bqp_get_thread_state()->recover_session_id = id;
}

uint64_t bqp_get_recover_clone_id(void)
{
    return bqp_get_thread_state()->recover_clone_id;
}

void bqp_set_recover_clone_id(uint64_t id)
{
    bqp_get_thread_state()->recover_clone_id = id;
}

int32_t bqp_get_target_kind(void)
{
    return bqp_get_thread_state()->target_kind;
}

void bqp_set_target_kind(int32_t kind)
{
    bqp_get_thread_state()->target_kind = kind;
}

uint32_t bqp_get_backup_type(void)
{
    return bqp_get_thread_state()->backup_type;
}

void bqp_set_backup_type(uint32_t type)
{
    bqp_get_thread_state()->backup_type = type;
}

/* ---- logging ---- */

bqp_errinfo *bqp_set_log_options(uint32_t level, bqp_log_fn fn)
{
    bqp_thread_state *st = bqp_get_thread_state();
    st->log_level = level;
    st->log_fn = fn;
    char line[128];
    snprintf(line, sizeof line, "bqp_set_log_options: log level set to %d, func set to %#x", (int)level,
             (unsigned)(uintptr_t)fn);
    bqp_log(1, 6, line);
    return nullptr;
}

void bqp_log(int to_server, uint32_t level, const char *text)
{
    if (!VALID_STR(text)) return;
    bqp_thread_state *st = bqp_get_thread_state();
    if (st->log_level < level) return;
    static const char prefix[] = BQP_PROGRAM_NAME ", Thread-ID ";
    size_t size = sizeof prefix + strlen(text) + 40;
    char *line = (char *)xmalloc(size);
    snprintf(line, size, "%s%lld: %s", prefix, (long long)(int64_t)kp_thread_id(kp_thread_self()), text);
    if (level <= 2 && to_server && VALID_STR(st->server)) {
        structext stx = {};
        if (msg_structext_populate(&stx, 0, "%s", STX_KIND_TEXT, line) != nullptr) {
            bxrrm_host(st->server);
            bxrrm_message(&stx, "client");
            bxrrm_close();
            msg_structext_depopulate(&stx);
        }
    }
    int code, dest;
    if (level <= 2) {
        code = 5000;
        dest = MSG_DEST_STDERR;
    } else if (level == 3) {
        code = 2000;
        dest = MSG_DEST_STDERR;
    } else if (level <= 8) {
        code = 1000;
        dest = MSG_DEST_STDOUT;
    } else {
        code = 0;
        dest = MSG_DEST_STDOUT;
    }
    msg_print(0, code, dest, "%s\n", STX_KIND_TEXT, line);
    if (st->log_fn != nullptr) st->log_fn(line);
    free(line);
}

void bqp_log_check(const char *text)
{
    bqp_log(1, 3, text);
}

void bqp_print_message(uint32_t level, const char *format, ...)
{
    char *msg = nullptr;
    va_list ap;
    va_start(ap, format);
    i18n_vsprintf(nullptr, &msg, format, ap);
    va_end(ap);
    if (CHECK(VALID_STR(msg))) bqp_log(1, level, msg);
    free(msg);
}

void bqp_check_failed(const char *cond, const char *file, int line)
{
    char text[512];
    snprintf(text, sizeof text, "ASSERT(%s) failed in %s: %d\n", cond, file, line);
    bqp_log_check(text);
}
