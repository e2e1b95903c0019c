/*
** The client plug-in library's records with their validity cookies, its
** attribute and value lists, the text tables, the per-thread state's
** accessors and the plug-in's log.
*/
#include "bxr/libbqp/bqp_util.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/dispatcher/disp_common.h"
#include "bxr/lib/dispatcher/disp_common_intf.h"
#include "bxr/lib/dispatcher/disp_records.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/clonechoice.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/rm/rmconn.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

// Builds, checks and frees the records that the plug-in calls and session helpers pass around, and
// keeps the thread's session state and log. A constructor returns a zeroed record with its
// routines and cookie set; the validity checks test both, and a failure is logged while the caller
// decides whether to go on. Attribute lists carry the caller's values in, where the init routines
// pick out what a backup or recover type needs, and carry results out. Accessors and log share one
// state per thread, made at first use if need be. The text tables must be filled before error
// texts are wanted.
static const char Src[] = "bxr/libbqp/bqp_util";
/* stringified here, before VALID_STR expands, so that the line names the check as written */
#define CHECK(cond) ((cond) ? 1 : (bqp_check_failed(#cond, Src, __LINE__), 0))
// Evaluates its argument twice, so the argument must have no side effects.
#define VALID_STR(s) ((s) != nullptr && (s)[0] != '\0')

// The entries of all three tables are null until bqp_fill_text_tables has run. Readers allow for
// that: bqp_err falls back to an empty text, and the backup statistics leave the level out.
const char *BQP_DEVICE_TYPE_STR[BQP_DEVICE_TYPE_MAX];
const char *BQP_BACKUP_LEVEL_STR[BQP_BACKUP_LEVEL_MAX];
const char *BQP_ERR_ID_STR[BQP_ERR_ID_MAX];

// Null stays null, while an empty string becomes an empty heap copy, so the two remain distinct in
// the records.
static char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

// Copies pointers to static strings, so nothing here is ever freed and a second run writes the
// same values again.
void bqp_fill_text_tables(void)
{
    static const char *const devices[BQP_DEVICE_TYPE_MAX] = {"invalid device", "Dovrel",  "adv_file", "tape",
                                                             "cloud",          "Nimbrel", "other"};
    // The position is the level number, so entries must keep their places: 1 is "full", 6 is the
    // text "0" and 15 is "9".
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
    // The position is the error id, which bqp_err also adds to 55000: entry 13, "invalid
    // parameters", is reported as 55013. A new text has to go where its id points.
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
    // A list with fewer texts than its MAX would leave null entries at its end, since the rest of
    // a static array is zero. The CHECK in each loop reports such a gap by name.
    for (int i = 0; i < BQP_DEVICE_TYPE_MAX; i++) {
        BQP_DEVICE_TYPE_STR[i] = devices[i];
        CHECK(BQP_DEVICE_TYPE_STR[i] != NULL);
    }
    for (int i = 0; i < BQP_BACKUP_LEVEL_MAX; i++) {
        BQP_BACKUP_LEVEL_STR[i] = levels[i];
        CHECK(BQP_BACKUP_LEVEL_STR[i] != NULL);
    }
    // This table comes last because the interface takes its entry 0 as the sign that all three
    // tables are filled.
    for (int i = 0; i < BQP_ERR_ID_MAX; i++) {
        BQP_ERR_ID_STR[i] = errors[i];
        CHECK(BQP_ERR_ID_STR[i] != NULL);
    }
}

/* ---- validity ---- */

/* The part every check shares: present with its routines, then the cookie. */
static int check_cookie(int present, uint8_t cookie, uint8_t want)
{
    // An absent record returns 0 without a line from here, and the caller's own CHECK reports it.
    // A wrong cookie gives two lines, has_valid_cookie here and valid in the caller, which tells
    // the two cases apart in the log.
    int valid = present;
    if (valid) {
        int has_valid_cookie = cookie == want;
        CHECK(has_valid_cookie);
        valid = has_valid_cookie;
    }
    return valid;
}

// Here each pointer has its own CHECK, so a null record logs errinfo and then valid. The && keeps
// pfn_free and the cookie from being read through a null pointer.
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
    // All routines must be set as well as the cookie, because callers go through these pointers.
    // The cookie is read only if present holds, so a null list can be passed in.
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
    // A record counts as valid only with valid parts. The && stops at the first bad one, whose own
    // check has logged by then; an inner list with a wrong cookie therefore gives three lines, two
    // from its check and one from this.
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
    // The text is copied, so the error the caller passed can be released while this record lives
    // on.
    e->text = dup_or_null(text);
    e->pfn_free = bqp_errinfo_free;
    e->cookie = BQP_COOKIE_ERRINFO;
    // The result is dropped on purpose: the constructor's self-check can log, but the record is
    // returned either way.
    bqp_is_valid_errinfo(e);
    return e;
}

void bqp_errinfo_free(bqp_errinfo *err)
{
    if (err == nullptr) return;
    // A failed check does not stop the release; it leaves a log line and the memory is freed all
    // the same.
    bqp_is_valid_errinfo(err);
    free(err->text);
    free(err);
}

bqp_errinfo *bqp_errinfo_from_errinfo(const errinfo *err)
{
    if (err == nullptr) return nullptr;
    // Converting an error is also what logs it, at level 2, the range that may go to the backup
    // server. Converting the same error twice would log it twice.
    bqp_log(1, 2, VALID_STR(err->text) ? err->text : "?");
    return bqp_errinfo_new(ERR_CODE_NUMBER(err->code), err->text);
}

/* ---- attribute lists ---- */

bqp_attr_list *bqp_attr_list_new(void)
{
    // Zeroed memory is already an empty list, as attrs is null. The routines and the cookie must
    // all be set before the check below, or it logs a failure.
    bqp_attr_list *l = (bqp_attr_list *)xcalloc(1, sizeof *l);
    l->pfn_set = bqp_attr_list_set;
    l->pfn_free = bqp_attr_list_free;
    l->pfn_get_value = bqp_attr_list_get_value;
    l->cookie = BQP_COOKIE_ATTR_LIST;
    bqp_is_valid_attr_list(l);
    return l;
}

// Adds an entry at the front and does not look for an existing key. A second set of the same key
// therefore hides the first: after "a" and then "b" under one key, bqp_attr_list_get_value returns
// "b", while both entries stay in the list until it is freed.
void bqp_attr_list_set(bqp_attr_list *attr_list, const char *key, const char *value)
{
    CHECK(bqp_is_valid_attr_list(attr_list));
    CHECK(key);
    CHECK(value);
    // The checks above do no more than log, so this test is what keeps null from reaching xstrdup
    // or the list.
    if (attr_list == nullptr || key == nullptr || value == nullptr) return;
    bqp_attr *a = (bqp_attr *)xcalloc(1, sizeof *a);
    a->key = xstrdup(key);
    a->value = xstrdup(value);
    a->next = attr_list->attrs;
    attr_list->attrs = a;
}

// Finds the newest entry for the key, ignoring case. The result points into the list and lasts as
// long as the list does, so callers that keep it make a copy, as set_text does. Null means no such
// key, an empty key or an invalid list.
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
        // The link is read before its entry is freed; after the free it could not be followed.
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
    // Null comes back both for no list and for an invalid one, so a caller that needs a list must
    // supply an empty one itself, as bqp_backup_end does.
    if (attr_list == nullptr || !bqp_is_valid_attr_list(attr_list)) return nullptr;
    bqp_attr_list *copy = bqp_attr_list_new();
    // Walking from the front and adding at the front turns the order round: entries c, b, a become
    // a, b, c in the copy.
    for (const bqp_attr *a = attr_list->attrs; a != nullptr; a = a->next)
        bqp_attr_list_set(copy, a->key, a->value);
    return copy;
}

attrlist bqp_attr_list_to_attrlist(bqp_attr_list *attr_list, int star)
{
    if (attr_list == nullptr) return nullptr;
    attrlist out = nullptr;
    for (const bqp_attr *a = attr_list->attrs; a != nullptr; a = a->next) {
        // Entries with an empty name or value are dropped, so the result can be shorter than the
        // source, or null if nothing is left.
        if (!VALID_STR(a->key) || !VALID_STR(a->value)) continue;
        if (star) {
            // The two extra bytes are for the star and the end of the string: "pool" needs 4 + 2 =
            // 6 bytes to become "*pool".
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
    // One entry is added for each value that is not empty, under the same name. The values "x" and
    // "y" give two entries with "y" in front, so a look-up by name finds "y".
    for (const val *v = values; v != nullptr; v = v->next) {
        if (strip && name[0] == '*') name++;
        if (v->text[0] != '\0') bqp_attr_list_set(list, name, v->text);
    }
}

// Adds to the caller's list and returns that same pointer, not a new list, so there is nothing
// further to free. A null src leaves the list as it was.
bqp_attr_list *bqp_attrs_from_attrlist(attrlist src, bqp_attr_list *list, int strip)
{
    for (const attr *bxr_attr = src; bxr_attr != nullptr; bxr_attr = bxr_attr->next) {
        // The first value decides: an attribute without values, or whose first value is empty, is
        // passed over before its name is checked.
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
    // Both checks run even if the first fails, so the log names each problem; the add needs both
    // to hold. Values go in at the front and are read back newest first.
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
        // As with attributes, the link is saved before the entry that holds it is freed.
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
    // The wipe needs the terminated string and so comes before the free. explicit_bzero is used
    // because a plain memset just before a free may be optimised away.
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
    // The parts are made first because the self-check below also validates device_info and
    // out_params. The output record owns both and its free releases them.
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
    // A part that is null is skipped, so a record with a part missing can still be released
    // through here.
    if (out->device_info != nullptr && out->device_info->pfn_free != nullptr)
        out->device_info->pfn_free(out->device_info);
    if (out->out_params != nullptr && out->out_params->pfn_free != nullptr)
        out->out_params->pfn_free(out->out_params);
    free(out);
}

bqp_recover_out_st *bqp_recover_out_st_new(void)
{
    bqp_recover_out_st *o = (bqp_recover_out_st *)xcalloc(1, sizeof *o);
    // All three parts must exist before the self-check, which looks into each of them. They are
    // released with this record through their own pfn_free.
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
    // Every accessor comes through here, so a value set on one thread is not seen on another. The
    // result is used without a null test by the accessors, which relies on bqp_thread_state_new
    // not returning null.
    bxr_t *t = get_bxr_t_varp();
    /* A block made before the slot was registered gets its state at first use; its thread's end frees it. */
    if (t->bqp_state == nullptr) {
        // The slot is registered before the state is made, so its destroy callback is in place by
        // the time there is something to free.
        bqp_thread_slot_register();
        t->bqp_state = bqp_thread_state_new();
    }
    return t->bqp_state;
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

// Set by bqp_backup_st_init for standard and VMware backups, according to the type and the backup
// device.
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

// Returns the state's own text, not a copy: the next bqp_set_server frees it.
const char *bqp_get_server(void)
{
    return bqp_get_thread_state()->server;
}

void bqp_set_server(const char *server)
{
    bqp_thread_state *st = bqp_get_thread_state();
    // The copy is made before the old text is freed, so passing the result of bqp_get_server back
    // in works. Null clears the server, after which log lines are no longer sent to it.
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

// The list still belongs to the state and is replaced by the next bqp_set_session_attrs, so
// callers must neither free nor keep it.
attrlist bqp_get_session_attrs(void)
{
    return bqp_get_thread_state()->session_attrs;
}

void bqp_set_session_attrs(attrlist attrs)
{
    bqp_thread_state *st = bqp_get_thread_state();
    // Copying first keeps a call with the state's own list valid. The caller's list is left to the
    // caller.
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
    // The same order as for the session attributes: copy, free, store. The caller frees its own
    // list, as bqp_send_backup_stats does right after the call.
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

// Read together with in_backup by bqp_backup_end, which expects extra attributes from a VMware
// backup.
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
    // The new level and callback are stored before the line below is logged, so the new settings
    // decide its fate: with level 6 or higher the new callback receives it, with 3 nobody does.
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
    // A higher number means more detail. With a log level of 3, failed checks at 3 and errors at 2
    // are written, while progress lines at 6 are dropped before any memory is taken.
    if (st->log_level < level) return;
    static const char prefix[] = BQP_PROGRAM_NAME ", Thread-ID ";
    // sizeof prefix already counts the end byte. The other 40 cover the thread number, at most 20
    // characters with its sign, and the two characters after it.
    size_t size = sizeof prefix + strlen(text) + 40;
    char *line = (char *)xmalloc(size);
    snprintf(line, size, "%s%lld: %s", prefix, (long long)(int64_t)kp_thread_id(kp_thread_self()), text);
    // Just the most serious lines go to the backup server, and only once a server is set in the
    // state. The send comes on top of the local output below, which happens in any case.
    if (level <= 2 && to_server && VALID_STR(st->server)) {
        structext stx = {};
        // If the message cannot be built, the remote send is skipped and the line is still printed
        // locally.
        if (msg_structext_populate(&stx, 0, "%s", STX_KIND_TEXT, line) != nullptr) {
            bxrrm_host(st->server);
            bxrrm_message(&stx, "client");
            bxrrm_close();
            msg_structext_depopulate(&stx);
        }
    }
    // The level picks the message number and the stream. A failed check at level 3 goes to
    // standard error with 2000, a success line at level 6 to standard output with 1000.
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
    // The callback gets the line with its prefix but without the newline added for printing. The
    // buffer is freed as soon as it returns, so a callback that keeps the text must copy it.
    if (st->log_fn != nullptr) st->log_fn(line);
    free(line);
}

void bqp_log_check(const char *text)
{
    // Level 3 is above the limit of 2 for remote sending, so failed checks stay local although the
    // first argument asks for the server.
    bqp_log(1, 3, text);
}

void bqp_print_message(uint32_t level, const char *format, ...)
{
    char *msg = nullptr;
    va_list ap;
    va_start(ap, format);
    // The text is formatted in full before bqp_log tests the level, so a message that is dropped
    // costs its formatting too.
    i18n_vsprintf(nullptr, &msg, format, ap);
    va_end(ap);
    // A null or empty result is reported as a failed check instead of being logged as a blank
    // line. The free below covers both cases.
    if (CHECK(VALID_STR(msg))) bqp_log(1, level, msg);
    free(msg);
}

// Reports and returns: no process is stopped and no error is raised, so code after a failed CHECK
// still runs and must guard itself where it matters.
void bqp_check_failed(const char *cond, const char *file, int line)
{
    // A condition too long for the buffer is cut off by snprintf, not written past the end.
    char text[512];
    snprintf(text, sizeof text, "ASSERT(%s) failed in %s: %d\n", cond, file, line);
    bqp_log_check(text);
}

/* ---- the library's own errors ---- */

errinfo *bqp_err(int id, const char *detail)
{
    // An id outside the table, or a table not yet filled, gives an empty text, but the number
    // 55000 + id still tells the errors apart. With a detail the text reads like "invalid
    // attribute list, required attributes ...".
    const char *text =
        id >= 0 && id < BQP_ERR_ID_MAX && BQP_ERR_ID_STR[id] != nullptr ? BQP_ERR_ID_STR[id] : "";
    if (detail != nullptr)
        return msg_create(0, 55000 + id, "%s, %s", STX_KIND_TEXT, text, STX_KIND_TEXT, detail);
    return msg_create(0, 55000 + id, "%s", STX_KIND_TEXT, text);
}

/* ---- the records of one call ---- */

/* The check text where the code's expression reads otherwise than the line names it. */
#define CHECK_AS(cond, text) ((cond) ? 1 : (bqp_check_failed((text), Src, __LINE__), 0))
#ifndef FALSE
// Lets CHECK(FALSE) mark a branch that should not be reached: the macro logs its argument as
// written, so the line reads ASSERT(FALSE).
#define FALSE 0
#endif
// The same as the zero that a new record starts with, so a record whose jobid was not filled in
// counts as having no job.
#define INVALID_JOBID 0u

// Replaces an owned text. The copy comes before the free so that value may point into the old
// text, and a null value clears the field.
static void set_text(char **field, const char *value)
{
    char *copy = dup_or_null(value);
    free(*field);
    *field = copy;
}

// The returned string owns the text. Used as dec(x).c_str() in an argument list it lasts until
// that call is over; a pointer kept for longer would dangle.
static std::string dec(int64_t v)
{
    return std::to_string((long long)v);
}

// Log lines print these with %s, so null and empty texts are shown as "?" instead.
static const char *or_q(const char *s)
{
    return VALID_STR(s) ? s : "?";
}

static const char *err_text(const errinfo *e)
{
    return e != nullptr && VALID_STR(e->text) ? e->text : "?";
}

bqp_backup_st *bqp_backup_st_new(void)
{
    // Everything not set below starts as zero or null. The free routine counts on this, so a
    // record that is only partly filled can be released at any point.
    bqp_backup_st *b = (bqp_backup_st *)xcalloc(1, sizeof *b);
    b->pfn_free = bqp_backup_st_free;
    b->pfn_init = bqp_backup_st_init;
    b->cookie = BQP_COOKIE_BACKUP;
    bqp_is_valid_backup_st(b);
    return b;
}

// Unlike the other records of a call, this one has no cookie and no validity check; it is reached
// through the backup record that owns it.
bqp_vmware_proxy_st *bqp_vmware_proxy_new(void)
{
    bqp_vmware_proxy_st *v = (bqp_vmware_proxy_st *)xcalloc(1, sizeof *v);
    v->pfn_free = bqp_vmware_proxy_free;
    v->pfn_init = bqp_vmware_proxy_init;
    return v;
}

bqp_recover_st *bqp_recover_st_new(void)
{
    bqp_recover_st *r = (bqp_recover_st *)xcalloc(1, sizeof *r);
    r->pfn_free = bqp_recover_st_free;
    r->pfn_init = bqp_recover_st_init;
    r->cookie = BQP_COOKIE_RECOVER;
    bqp_is_valid_recover_st(r);
    return r;
}

bqp_policy_st *bqp_policy_st_new(void)
{
    bqp_policy_st *p = (bqp_policy_st *)xcalloc(1, sizeof *p);
    p->pfn_free = bqp_policy_st_free;
    // The policy record carries its own fill routine, as the backup and recover records carry
    // their init routines.
    p->pfn_fill = bqp_fill_policy_st_from_rap_db;
    p->cookie = BQP_COOKIE_POLICY;
    bqp_is_valid_policy_st(p);
    return p;
}

bqp_job_st *bqp_job_st_new(void)
{
    bqp_job_st *j = (bqp_job_st *)xcalloc(1, sizeof *j);
    j->pfn_free = bqp_job_st_free;
    j->cookie = BQP_COOKIE_JOB;
    bqp_is_valid_job_st(j);
    return j;
}

int bqp_is_valid_backup_st(const bqp_backup_st *backup)
{
    // pfn_init is required too, since bqp_backup_start calls it through the record.
    int present = backup != nullptr && backup->pfn_free != nullptr && backup->pfn_init != nullptr;
    int valid = check_cookie(present, present ? backup->cookie : 0, BQP_COOKIE_BACKUP);
    CHECK(valid);
    return valid;
}

int bqp_is_valid_recover_st(const bqp_recover_st *recover)
{
    int present = recover != nullptr && recover->pfn_free != nullptr;
    int valid = check_cookie(present, present ? recover->cookie : 0, BQP_COOKIE_RECOVER);
    CHECK(valid);
    return valid;
}

int bqp_is_valid_policy_st(const bqp_policy_st *policy)
{
    int present = policy != nullptr && policy->pfn_free != nullptr;
    int valid = check_cookie(present, present ? policy->cookie : 0, BQP_COOKIE_POLICY);
    CHECK(valid);
    return valid;
}

int bqp_is_valid_job_st(const bqp_job_st *job)
{
    int present = job != nullptr && job->pfn_free != nullptr;
    int valid = check_cookie(present, present ? job->cookie : 0, BQP_COOKIE_JOB);
    CHECK(valid);
    return valid;
}

void bqp_vmware_proxy_free(bqp_vmware_proxy_st *vp)
{
    if (vp == nullptr) return;
    // The list names the owned texts one by one, so a new heap text in the record has to be added
    // here or it leaks. Texts that were not set are null, which free accepts.
    for (char *s : {vp->vm_uuid, vp->vm_name, vp->vm_moref, vp->vcenter_hostname, vp->proxy_hostname,
                    vp->agent_id, vp->agent_client_id, vp->agent_job_id, vp->backup_device})
        free(s);
    free(vp);
}

void bqp_backup_st_free(bqp_backup_st *backup)
{
    if (backup == nullptr) return;
    bqp_is_valid_backup_st(backup);
    for (char *s : {backup->server, backup->client, backup->policy, backup->action_seq, backup->action,
                    backup->group, backup->pool, backup->forced_volume_location, backup->ssname,
                    backup->preferred_volume_id, backup->ssid_file, backup->aux_files_dir,
                    backup->zqfc_enabled_str, backup->zqfc_hostname, backup->zqip_hostname})
        free(s);
    // The list and the proxy record belong to the backup record. Both routines return at once on
    // null, so a backup without them needs no test here.
    bqp_attr_list_free(backup->bqpattrs);
    bqp_vmware_proxy_free(backup->vmware_proxy);
    free(backup);
}

void bqp_recover_st_free(bqp_recover_st *recover)
{
    if (recover == nullptr) return;
    bqp_is_valid_recover_st(recover);
    // server_attrs is left out because the record holds it by reference: it is the caller's list.
    for (char *s :
         {recover->server, recover->client, recover->ssid_str, recover->ss_name, recover->backup_device,
          recover->ss_client, recover->vm_name, recover->ss_proxy_hostname, recover->proxy_hostname,
          recover->ssid_file, recover->zqfc_enabled_str, recover->zqfc_hostname, recover->zqip_hostname})
        free(s);
    // These are nested structures, so each goes through the XDR free with its own type's routine;
    // a plain free would release the outer block alone.
    if (recover->rlist != nullptr) __krzm_xdr_free_pointer(xdr_untyped<rlist_t, xdr_rlist_t>, recover->rlist);
    if (recover->rsi != nullptr)
        __krzm_xdr_free_pointer(xdr_untyped<recstream_info, xdr_recstream_info>, recover->rsi);
    bqp_attr_list_free(recover->end_params);
    attrlist_free(recover->aux_files);
    free(recover);
}

void bqp_policy_st_free(bqp_policy_st *policy)
{
    if (policy == nullptr) return;
    bqp_is_valid_policy_st(policy);
    for (char *s : {policy->name, policy->action_seq, policy->action, policy->group, policy->pool,
                    policy->forced_volume_location})
        free(s);
    free(policy);
}

void bqp_job_st_free(bqp_job_st *job)
{
    if (job == nullptr) return;
    bqp_is_valid_job_st(job);
    for (char *s : {job->server, job->client, job->level, job->ssid_str, job->ssname, job->source_host})
        free(s);
    attrlist_free(job->attrs);
    free(job);
}

/* ---- type-specific set-up ---- */

errinfo *bqp_backup_st_init(bqp_backup_st *backup, bqp_attr_list *attrs)
{
    CHECK(bqp_is_valid_backup_st(backup));
    int list_ok = CHECK(bqp_is_valid_attr_list(attrs));
    // The checks above accept null and merely log it. This return has to come before the first
    // read of type below.
    if (backup == nullptr) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    CHECK(backup->type < BQP_BACKUP_TYPE_MAX);
    // Without a valid list no type is looked at, so even a backup type that takes nothing from the
    // list must be given one.
    if (!list_ok) {
        CHECK(FALSE);
        return bqp_err(BQP_ERR_INVALID_ATTR_LIST, nullptr);
    }
    switch (backup->type) {
    case BQP_BACKUP_VMWARE_IF: {
        // An existing proxy record is used again, and the init replaces its texts. If that init
        // fails, the record stays attached and is freed with the backup.
        if (backup->vmware_proxy == nullptr) backup->vmware_proxy = bqp_vmware_proxy_new();
        errinfo *err = backup->vmware_proxy->pfn_init(backup->vmware_proxy, attrs);
        if (err != nullptr) return err;
        const char *device = backup->vmware_proxy->backup_device;
        // Progress by save-set file is off for the device "peld", in any letter case, and on for
        // the others.
        bqp_set_ssid_file_progress(device != nullptr && strcasecmp(device, "peld") == 0 ? 0 : 1);
        return nullptr;
    }
    case BQP_BACKUP_NDMP_IF:
        return nullptr;
    case BQP_BACKUP_STANDARD_IF:
        bqp_set_ssid_file_progress(1);
        return nullptr;
    // Type 0 ends up here as well as numbers beyond the known types, so callers get an error and
    // not a half-prepared backup.
    default:
        CHECK(FALSE);
        return bqp_err(BQP_ERR_INVALID_BACKUP_TYPE, nullptr);
    }
}

errinfo *bqp_vmware_proxy_init(bqp_vmware_proxy_st *vp, bqp_attr_list *attrs)
{
    if (!CHECK(vp)) return nullptr;
    // Each row ties a field to the attribute it comes from and to the text logged if it is
    // missing. The names can differ: "mmdb-oruvel-vqd-id" fills agent_id, and its log line names
    // VALID_STR(vp->agent_id).
    struct {
        char **field;
        const char *key;
        const char *check;
    } values[] = {
        {&vp->vm_uuid, "vm_uuid", "VALID_STR(vp->vm_uuid)"},
        {&vp->vm_name, "vm_name", "VALID_STR(vp->vm_name)"},
        {&vp->vm_moref, "vm_moref", "VALID_STR(vp->vm_moref)"},
        {&vp->vcenter_hostname, "vcenter_hostname", "VALID_STR(vp->vcenter_hostname)"},
        {&vp->proxy_hostname, "proxy_hostname", "VALID_STR(vp->proxy_hostname)"},
        {&vp->agent_id, "mmdb-oruvel-vqd-id", "VALID_STR(vp->agent_id)"},
        {&vp->agent_client_id, "mmdb-oruvel-client-id", "VALID_STR(vp->agent_client_id)"},
        {&vp->agent_job_id, "mmdb-oruvel-workorder-id", "VALID_STR(vp->agent_job_id)"},
        {&vp->backup_device, "backup_device", "VALID_STR(vp->backup_device)"},
    };
    int okay = 1;
    // The loop does not stop at the first missing attribute, so the log names all of them while
    // the caller gets one error. A missing attribute also clears the field's former value.
    for (const auto &v : values) {
        set_text(v.field, bqp_attr_list_get_value(attrs, v.key));
        okay &= CHECK_AS(VALID_STR(*v.field), v.check);
    }
    if (!CHECK(okay))
        return bqp_err(BQP_ERR_INVALID_ATTR_LIST, "required attributes for \"vmware proxy backup\" missing");
    return nullptr;
}

// Joins uuid and vcenter with colons: uuid "42ab" and vcenter "vc1" give "vm:42ab:vc1". A null
// part is logged and left empty, as in "vm::vc1". The result is a heap string for the caller to
// free, and is null for a null record.
char *bqp_vm_ssname(const bqp_vmware_proxy_st *vmware)
{
    if (!CHECK(vmware != NULL)) return nullptr;
    CHECK(VALID_STR(vmware->vm_uuid));
    CHECK(VALID_STR(vmware->vcenter_hostname));
    std::string name = std::string("vm:") + (vmware->vm_uuid != nullptr ? vmware->vm_uuid : "") + ":" +
                       (vmware->vcenter_hostname != nullptr ? vmware->vcenter_hostname : "");
    return xstrdup(name.c_str());
}

errinfo *bqp_recover_st_init(bqp_recover_st *recover, bqp_attr_list *params)
{
    CHECK(bqp_is_valid_recover_st(recover));
    if (recover == nullptr) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    CHECK(recover->type < BQP_RECOVER_TYPE_MAX);
    // The list is validated for all types, although only the VMware case reads from it.
    if (!bqp_is_valid_attr_list(params)) return bqp_err(BQP_ERR_INVALID_ATTR_LIST, nullptr);
    switch (recover->type) {
    case BQP_RECOVER_STANDARD_IF:
    case BQP_RECOVER_NDMP_IF:
        return nullptr;
    case BQP_RECOVER_VMWARE_IF:
        // The proxy host is optional here: if the attribute is absent, the field becomes null and
        // the init still succeeds.
        set_text(&recover->proxy_hostname, bqp_attr_list_get_value(params, "proxy_hostname"));
        return nullptr;
    default:
        CHECK(FALSE);
        return bqp_err(BQP_ERR_INVALID_RECOVER_TYPE, nullptr);
    }
}

/* ---- the policy of a backup ---- */

errinfo *bqp_fill_policy_st_from_rap_db(bqp_backup_st *backup, bqp_policy_st *policy)
{
    CHECK(bqp_is_valid_policy_st(policy));
    CHECK(bqp_is_valid_backup_st(backup));
    if (backup == nullptr || policy == nullptr) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    // These three expect an empty policy record but do not insist: set_text further down frees
    // whatever a field held before.
    CHECK(policy->name == NULL);
    CHECK(policy->action_seq == NULL);
    CHECK(policy->action == NULL);
    errinfo *err = nullptr;
    // The server can find the policy by job id or by its names. Without a job id all three names
    // are needed, and a missing one ends the call before a request is sent; with one, gaps are let
    // through.
    if (backup->jobid == INVALID_JOBID) {
        int have = CHECK(VALID_STR(backup->policy));
        have &= CHECK(VALID_STR(backup->action_seq));
        have &= CHECK(VALID_STR(backup->action));
        if (!have) {
            err = msg_create(
                0, 55000 + BQP_ERR_POLICY_DETAILS,
                "%s, could not determine pool, retention because of insufficient data for policy %s.",
                STX_KIND_TEXT,
                BQP_ERR_ID_STR[BQP_ERR_POLICY_DETAILS] != nullptr ? BQP_ERR_ID_STR[BQP_ERR_POLICY_DETAILS]
                                                                  : "",
                STX_KIND_TEXT, or_q(backup->policy));
            CHECK(!err);
            return err;
        }
    }
    disp_op25_params *req = (disp_op25_params *)disp_common_alloc_list(1, 25);
    req->jobid = backup->jobid;
    // The request gets its own copies, so releasing it cannot touch the texts of the backup
    // record.
    req->policy = dup_or_null(backup->policy);
    req->action_seq = dup_or_null(backup->action_seq);
    req->action = dup_or_null(backup->action);
    disp_op25_ret *ret = nullptr;
    err = disp_op25_request(backup->server, 100000, req, &ret);
    // Released before the error test so that both ways out are covered.
    disp_common_free(req);
    if (err != nullptr) {
        CHECK(!err);
        disp_common_free(ret);
        return err;
    }
    if (!CHECK(ret != NULL)) return nullptr;
    // A reply for another policy name is logged, and its values are used nonetheless. The name
    // also counts as different if either side has none.
    CHECK_AS(ret->policy != nullptr && backup->policy != nullptr && strcmp(ret->policy, backup->policy) == 0,
             "STREQ(ret->policy, backup->policy)");
    // Texts are copied out of the reply because it is freed once the fields are filled.
    set_text(&policy->name, ret->policy);
    set_text(&policy->action_seq, ret->action_seq);
    set_text(&policy->action, ret->action);
    set_text(&policy->group, ret->group);
    set_text(&policy->pool, ret->pool);
    set_text(&policy->forced_volume_location, ret->m7);
    policy->browse_time = ret->browse;
    policy->retention_time = ret->retention;
    disp_common_free(ret);
    bqp_print_message(
        6,
        "%s: SUCCESS: policy = %s, action_seq = %s, action = %s, group = %s, pool = %s, retention = %s, "
        "browse = %s, jobid = %d",
        "bqp_fill_policy_st_from_rap_db", or_q(policy->name), or_q(policy->action_seq), or_q(policy->action),
        or_q(policy->group), or_q(policy->pool), dec(policy->retention_time).c_str(),
        dec(policy->browse_time).c_str(), (int)backup->jobid);
    return nullptr;
}

/* ---- worker jobs ---- */

errinfo *bqp_create_job(bqp_job_st *job)
{
    if (!bqp_is_valid_job_st(job)) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    bxr_t *bxr_t_varp = get_bxr_t_varp();
    const char *name = VALID_STR(job->ssname) ? job->ssname : BQP_PROGRAM_NAME;
    // The job is kept in the thread block, one channel and one id at a time. Both are expected to
    // be clear here, as bqp_terminate_job leaves them; a channel left from before is closed so
    // that the new job does not lose track of it.
    CHECK(bxr_t_varp->ssnchn == NULL);
    CHECK(bxr_t_varp->jobid == INVALID_JOBID);
    if (bxr_t_varp->ssnchn != nullptr) {
        bqp_print_message(2, "%s: pre-existing session channel found; Closing it.", "bqp_create_job");
        ssnchnl_destroy(bxr_t_varp->ssnchn);
        bxr_t_varp->ssnchn = nullptr;
    }
    bxr_t_varp->jobid = INVALID_JOBID;

    attrlist attrs = nullptr;
    attrlist_set(&attrs, "BQ Client name/id", job->client);
    if (VALID_STR(job->ssid_str)) attrlist_set(&attrs, "saveset name", job->ssname);
    attrlist_set(&attrs, "start time", dec(job->start_time).c_str());
    if (VALID_STR(job->level)) attrlist_set(&attrs, "level", job->level);
    // Merges the first list into the second, so the caller's extra attributes travel with the ones
    // set above while job->attrs stays with the job record.
    attrlist_merge(&job->attrs, &attrs);
    // For a recover the data flows from the source host to the client, which is why the
    // destination is the job's own client.
    if (job->type == BQP_JOB_RECOVER) {
        attrlist_set(&attrs, "source host", job->source_host);
        attrlist_set(&attrs, "destination host", job->client);
    }
    errinfo *err =
        job_worker_init_with_attrs(job->server, job->client, (int)job->type, job->parent_jobid, name, attrs);
    if (err != nullptr) {
        CHECK(err == NULL);
        bqp_print_message(2, "%s: job_worker_init_with_attrs failed with error: %s.", "bqp_create_job",
                          err_text(err));
    } else {
        // On success the worker init is expected to have stored the new channel and job id in the
        // thread block; bqp_terminate_job looks for them there.
        CHECK(bxr_t_varp->ssnchn != NULL);
        CHECK(bxr_t_varp->jobid != INVALID_JOBID);
        std::string parent = dec(job->parent_jobid), child = dec(bxr_t_varp->jobid);
        bqp_print_message(6, "%s: job created successfully. Parent jobid = %s, child jobid = %s",
                          "bqp_create_job", parent.c_str(), child.c_str());
    }
    attrlist_free(attrs);
    return err;
}

errinfo *bqp_terminate_job(bqp_job_st *job)
{
    if (!bqp_is_valid_job_st(job)) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    bxr_t *bxr_t_varp = get_bxr_t_varp();
    int have = CHECK(bxr_t_varp->ssnchn != NULL);
    have &= CHECK(bxr_t_varp->jobid != INVALID_JOBID);
    errinfo *err = nullptr;
    attrlist attrs = nullptr;
    // Without a channel and a job id there is nothing to end, so this is logged and the call goes
    // on to the reset below and returns null.
    if (!have) {
        bqp_print_message(2, "%s: session channel or jobid not found. Continuing...", "bqp_terminate_job");
    } else {
        // Any status but BQP_JOB_SUCCEEDED counts as a failure. The one test sets three values:
        // success gives "succeeded", "10" and an exit value of 0, anything else "failed", "50" and
        // 1.
        int ok = job->status == BQP_JOB_SUCCEEDED;
        attrlist_set(&attrs, "completion status", ok ? "succeeded" : "failed");
        attrlist_set(&attrs, "completion severity", ok ? "10" : "50");
        attrlist_merge(&job->attrs, &attrs);
        if (VALID_STR(job->ssid_str)) attrlist_set(&attrs, "SSID", job->ssid_str);
        attrlist_set(&attrs, "size", dec(job->size).c_str());
        attrlist_set(&attrs, "number of files", dec(job->files).c_str());
        attrlist_set(&attrs, "Session end time", dec(job->end_time).c_str());
        // The clone id is sent for backups alone.
        if (job->type == BQP_JOB_BACKUP) attrlist_set(&attrs, "clone id", dec(job->cloneid).c_str());
        err = job_worker_end(ok ? 0 : 1, attrs);
        // A failed end is logged and returned, but does not skip the clean-up below.
        if (err != nullptr)
            bqp_print_message(2, "%s: failed to end job with error: %s.", "bqp_terminate_job", err_text(err));
        else
            CHECK(bxr_t_varp->ssnchn == NULL);
    }
    // After a good end the channel should be gone already, so this closes one that is left over.
    // Clearing both fields gives the next bqp_create_job on this thread the clean start it checks
    // for.
    if (bxr_t_varp->ssnchn != nullptr) ssnchnl_destroy(bxr_t_varp->ssnchn);
    bxr_t_varp->ssnchn = nullptr;
    bxr_t_varp->jobid = INVALID_JOBID;
    attrlist_free(attrs);
    return err;
}

/* ---- backup statistics ---- */

void bqp_send_backup_stats(bqp_backup_st *backup, uint32_t status, int end)
{
    if (!bqp_is_valid_backup_st(backup)) return;
    attrlist list = nullptr;
    // Statistics are sent in two steps. The start call collects what is known and parks it in the
    // thread's state; the end call adds the outcome and sends the whole. Zero times and empty
    // texts are left out of the list.
    if (!end) {
        if (VALID_STR(backup->ssid_str)) attrlist_set(&list, "SSID", backup->ssid_str);
        if (backup->savetime != 0) attrlist_set(&list, "Savetime", dec(backup->savetime).c_str());
        if (VALID_STR(backup->ssname)) attrlist_set(&list, "Saveset name", backup->ssname);
        attrlist_set(&list, "Backup or clone", "Backup");
        if (VALID_STR(backup->client)) attrlist_set(&list, "Client name", backup->client);
        if (VALID_STR(backup->server)) attrlist_set(&list, "Brellix server name", backup->server);
        // The range test comes before the table is read, as the level may be any 32-bit number:
        // level 1 gives "full", level 16 gives no entry.
        const char *level =
            backup->level < BQP_BACKUP_LEVEL_MAX ? BQP_BACKUP_LEVEL_STR[backup->level] : nullptr;
        if (VALID_STR(level)) attrlist_set(&list, "Backup level", level);
        attrlist_set(&list, "Application name", BQP_PROGRAM_NAME);
        attrlist_set(&list, "Application version", "1.0");
        // The save time serves as the start time too, so both entries carry the same number.
        if (backup->savetime != 0) attrlist_set(&list, "Start time", dec(backup->savetime).c_str());
        if (backup->retention_time != 0)
            attrlist_set(&list, "Retention time", dec(backup->retention_time).c_str());
        if (backup->browse_time != 0) attrlist_set(&list, "Browse time", dec(backup->browse_time).c_str());
        const char *target = backup->bqpattrs != nullptr
                                 ? bqp_attr_list_get_value(backup->bqpattrs, "backup_device")
                                 : nullptr;
        if (VALID_STR(target)) attrlist_set(&list, "Backup target type", target);
        // The state keeps its own copy, hence the free that follows. Statistics parked by an
        // earlier backup on this thread are replaced.
        bqp_set_stats_attrs(list);
        attrlist_free(list);
        return;
    }
    bqp_thread_state *st = bqp_get_thread_state();
    if (backup->first_cloneid != 0) attrlist_set(&list, "Clone ID", dec(backup->first_cloneid).c_str());
    // Read once so that the "End time" entry and the time passed to the send are the same.
    int64_t now = (int64_t)kp_time(nullptr);
    attrlist_set(&list, "End time", dec(now).c_str());
    // A status that is neither of the two leaves the entry out.
    if (status == BQP_JOB_SUCCEEDED) attrlist_set(&list, "Success status", "succeeded");
    if (status == BQP_JOB_FAILED) attrlist_set(&list, "Success status", "failed");
    // Adds the end entries to the parked list in place, so the send below takes start and end
    // values from one list.
    attrlist_merge(&list, &st->stats_attrs);
    attrlist_free(list);
    if (!VALID_STR(backup->ssid_str)) return;
    kpui_t ssid = Zero_kpui;
    string_to_kpui(backup->ssid_str, &ssid, nullptr);
    // Goes out over the thread's job channel, so this has to run before bqp_terminate_job, which
    // closes the channel and sets it to null.
    errinfo *err = job_send_backup_stats(get_bxr_t_varp()->ssnchn, &ssid, now, st->stats_attrs, 0);
    // The error is logged and freed here: failing to deliver statistics does not make the backup
    // fail.
    if (err != nullptr) {
        bqp_print_message(3, "Failed to send backup statistics with error: %s.", err_text(err));
        err_free(err);
    }
    bqp_set_stats_attrs(nullptr);
}

/* ---- save sets and clones ---- */

static errinfo *ss_not_found(void)
{
    return bqp_err(BQP_ERR_FAILED, "couldn't get cloneid from ssid because ss == NULL");
}

// An unknown clone is not an error: the call returns null with *is_valid at 0. An error means a
// null is_valid or a save set that could not be fetched, so callers have to look at both results.
errinfo *bqp_check_cloneid(ss_t *ss, int64_t cloneid, int *is_valid, ssid_t ssid)
{
    if (!CHECK(is_valid != NULL)) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    CHECK_AS(!kpui_is_zeroid(&ssid), "!ISZEROID(&ssid)");
    // Stays null when the caller passes its own record, so the release at the end affects a record
    // fetched here and not the caller's.
    ss_t *fetched = nullptr;
    if (ss == nullptr) ss = fetched = fetchss_id(&ssid, 1);
    if (ss == nullptr) {
        CHECK(ss != NULL);
        CHECK(FALSE);
        *is_valid = 0;
        return ss_not_found();
    }
    *is_valid = find_clone(ss, cloneid) != nullptr;
    ss_free(fetched);
    return nullptr;
}

errinfo *bqp_get_first_cloneid_from_ssid(int64_t *cloneid, ssid_t ssid)
{
    if (cloneid == nullptr) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    *cloneid = 0;
    ss_t *ss = fetchss_id(&ssid, 1);
    if (ss == nullptr) {
        bqp_print_message(2, "%s: ss == NULL", "bqp_get_first_cloneid_from_ssid");
        return ss_not_found();
    }
    // A different id is logged and the record is still used.
    CHECK_AS(memcmp(&ss->ss_ssid, &ssid, sizeof ssid) == 0, "ISEQUALID(&ss->ss_ssid, &ssid)");
    // A save set without clones is logged and leaves 0, again with a null return. A caller
    // therefore has to treat 0 as no clone, as bqp_send_backup_stats does.
    if (CHECK(ss->ss_clones.ss_clones_len >= 1)) *cloneid = ss->ss_clones.ss_clones_val[0].ssc_cloneid;
    ss_free(ss);
    return nullptr;
}

/* ---- resources of the server ---- */

/* The first resource of the query (pairs name, value, null) asking for wanted, at most max; into *out. */
static errinfo *query_resources(resdb *db, std::initializer_list<const char *> pairs,
                                std::initializer_list<const char *> wanted, uint32_t max, reslist **out)
{
    attrlist q = nullptr, w = nullptr;
    // Takes two items at a time, so pairs must hold an even number of them; an odd one would step
    // past the end. {"type", "BXR Dovrel", "FC hostname", h} makes two conditions.
    for (auto it = pairs.begin(); it != pairs.end(); it += 2)
        attrlist_set(&q, it[0], it[1]);
    // A null value asks for the attribute by name without giving a value to match.
    for (const char *name : wanted)
        attrlist_set(&w, name, nullptr);
    errinfo *err = resdb_query(db, q, w, max, out);
    // Both lists are released whether or not the query succeeded, so a caller has just *out and
    // the error to deal with.
    attrlist_free(q);
    attrlist_free(w);
    return err;
}

errinfo *bqp_get_zqhostname_from_zqfchost(const char *zqfc_hostname, char **zqip_hostname)
{
    // A leading blank is refused like an empty name, before a connection is opened.
    if (zqfc_hostname == nullptr || zqfc_hostname[0] == '\0' || zqfc_hostname[0] == ' ')
        return msg_create(
            102594, 55001,
            "Invalid Dovrel FC hostname specified.            Unable to retrive Dovrel IP hostname");
    if (!CHECK(zqip_hostname)) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    CHECK(*zqip_hostname == NULL);
    // The server comes from the thread's state, so it must have been set there before this is
    // called.
    const char *server = bqp_get_server();
    resdb *db = nullptr;
    errinfo *err = bxr_resdb_net(server, &db);
    if (err != nullptr) {
        CHECK(err == NULL);
        bqp_print_message(2, "%s: failed to create RAP DB connection to server %s: %s",
                          "bqp_get_zqhostname_from_zqfchost", or_q(server), err_text(err));
        return err;
    }
    reslist *res_list = nullptr;
    err = query_resources(db, {"type", "BXR Dovrel", "FC hostname", zqfc_hostname}, {"name"},
                          BXR_ALL_RESOURCES, &res_list);
    if (err != nullptr) {
        // If the query works but finds nothing, this is logged and the call still returns null
        // with *zqip_hostname unchanged. Callers must start it at null and test it as well as the
        // error.
        CHECK(!err);
    } else if (CHECK_AS(res_list != nullptr && res_list->rl_attrs != nullptr,
                        "res_list && HAS_VALUE(res_list->res.attrs)")) {
        // The resource's own name is the answer: the query picked it by its FC hostname, and what
        // it is called is handed back as the IP hostname.
        attr *a = attrlist_find(res_list->rl_attrs, "name");
        const char *name = a != nullptr && a->values != nullptr ? a->values->text : nullptr;
        CHECK_AS(VALID_STR(name), "VALID_STR(*zqip_hostname)");
        // The name points into res_list, so it is copied before the list goes. The copy is the
        // caller's to free.
        if (name != nullptr) *zqip_hostname = xstrdup(name);
    }
    reslist_free(res_list);
    resdb_close(&db);
    return err;
}
