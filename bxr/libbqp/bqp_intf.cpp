/*
** The client plug-in library's interface over its session helpers: argument
** checks, the call records and the output records.
*/
#include "bxr/libbqp/bqp_intf.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/libbqp/bqp_helper.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

// Turns plug-in calls into records for the session helpers and the helpers' results into output
// for the caller. A start or end call checks its arguments, copies them into a fresh backup or
// recover record, runs the helper and takes the results out of the record before freeing it.
// Errors leave through hand_back, which logs and converts them. The open session lives in the
// calling thread's state, so the end, abort and progress calls belong on the thread that made the
// start call.
static const char Src[] = "bxr/libbqp/bqp_intf";
// Gives 1 or 0 and logs the condition's text on 0, so a caller can both report and branch. Nothing
// stops by itself: a CHECK whose result is dropped is a log line and no more.
#define CHECK(cond) ((cond) ? 1 : (bqp_check_failed(#cond, Src, __LINE__), 0))
#define VALID_STR(s) ((s) != nullptr && (s)[0] != '\0')

/* Every error handed back: the plug-in form, the library error released. */
static bqp_errinfo *hand_back(errinfo *err)
{
    // Null passes through as null, so a call can return its result through here on success as
    // well. The conversion copies and logs the text, so it has to run before the release below.
    bqp_errinfo *b = bqp_errinfo_from_errinfo(err);
    err_free(err);
    return b;
}

static char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

/* The error texts are read from the tables: they are there before any call needs them. */
static void enter(void)
{
    // One entry stands for all three tables, since the fill writes them together and this one
    // last.
    if (BQP_ERR_ID_STR[0] == nullptr) bqp_fill_text_tables();
}

bqp_errinfo *bqp_backup_start(bqp_backup_in_st *in, bqp_backup_out_st **pp_out)
{
    enter();
    int okay = in != nullptr && pp_out != nullptr;
    if (!CHECK(okay)) return hand_back(bqp_err(BQP_ERR_INVALID_PARAMS, nullptr));
    *pp_out = nullptr;
    // The range tests keep type within 1 to BQP_BACKUP_TYPE_MAX - 1 and level below the size of
    // its text table. The log shows a failure as okay, without the field at fault.
    okay = VALID_STR(in->server) && VALID_STR(in->client) && in->type >= 1 &&
           in->type < BQP_BACKUP_TYPE_MAX && in->level < BQP_BACKUP_LEVEL_MAX && in->params != nullptr &&
           bqp_is_valid_attr_list(in->params);
    if (in->use_policy) {
        okay = okay && VALID_STR(in->policy);
    } else {
        // Without a policy the pool is required. Another type than NDMP is logged here but not
        // refused, and standard and VMware backups then take their times from the input further
        // down.
        okay = okay && VALID_STR(in->pool);
        CHECK(in->type == BQP_BACKUP_NDMP_IF);
    }
    if (!CHECK(okay)) return hand_back(bqp_err(BQP_ERR_INVALID_PARAMS, nullptr));

    bqp_backup_st *backup = bqp_backup_st_new();
    backup->server = xstrdup(in->server);
    backup->client = xstrdup(in->client);
    backup->ssname = dup_or_null(in->ssname);
    backup->type = in->type;
    backup->level = in->level;
    backup->savetime = (int64_t)kp_time(nullptr);
    backup->bqpattrs = bqp_attr_list_dup(in->params);
    backup->preferred_volume_id = dup_or_null(in->preferred_volume_id);
    bqp_backup_out_st *out = bqp_backup_out_st_new();
    // pfn_init is bqp_backup_st_init: it picks the type's own fields out of the attributes and may
    // set the thread's progress flag, so it runs after type is set and before the session opens.
    errinfo *err = backup->pfn_init(backup, in->params);
    if (err == nullptr) {
        if (in->use_policy) {
            backup->policy = xstrdup(in->policy);
            // An empty jobid leaves the field at 0, which the policy look-up takes as no job and
            // then needs the policy's names instead; "4711" gives 4711.
            if (VALID_STR(in->jobid)) backup->jobid = (uint32_t)strtoul(in->jobid, nullptr, 10);
        } else {
            backup->pool = xstrdup(in->pool);
            if (in->type == BQP_BACKUP_STANDARD_IF || in->type == BQP_BACKUP_VMWARE_IF) {
                backup->browse_time = in->browse_time;
                backup->retention_time = in->retention_time;
            }
        }
        err = bqp_start_backup_session_helper(backup, out->device_info);
        CHECK(!err);
    }
    if (err == nullptr) {
        out->savetime = xstrdup(std::to_string((long long)backup->savetime).c_str());
        bqp_attr_list *p = out->out_params;
        // A missing save-set file is an error for NDMP alone; the other types go without the
        // entry.
        if (backup->ssid_file != nullptr)
            p->pfn_set(p, "ssid_file", backup->ssid_file);
        else if (backup->type == BQP_BACKUP_NDMP_IF)
            err = bqp_err(BQP_ERR_INVALID_PARAMS, nullptr); /* the session it opened stays open */
        if (err == nullptr && backup->aux_files_dir != nullptr)
            p->pfn_set(p, "SSID auxiliary files directory", backup->aux_files_dir);
        const char *device = backup->vmware_proxy != nullptr ? backup->vmware_proxy->backup_device : nullptr;
        if (err == nullptr && backup->type == BQP_BACKUP_VMWARE_IF && device != nullptr &&
            strcasecmp(device, "Dovrel") == 0 && backup->zqfc_enabled_str != nullptr &&
            backup->zqfc_hostname != nullptr) {
            p->pfn_set(p, "use_fibre_channel", backup->zqfc_enabled_str);
            p->pfn_set(p, "zqfc_hostname", backup->zqfc_hostname);
            if (backup->zqip_hostname != nullptr) p->pfn_set(p, "zqip_hostname", backup->zqip_hostname);
        }
    }
    // The record can go now because pfn_set copied each value into the output list. Freed any
    // earlier, the strings read above would be gone.
    backup->pfn_free(backup);
    if (err != nullptr) {
        out->pfn_free(out);
        return hand_back(err);
    }
    *pp_out = out;
    return nullptr;
}

bqp_errinfo *bqp_backup_end(bqp_attr_list *ss_attrs, int64_t total_bytes, int64_t total_files,
                            bqp_attr_list *out_params)
{
    enter();
    if (ss_attrs != nullptr) CHECK(bqp_is_valid_attr_list(ss_attrs));
    if (out_params != nullptr) CHECK(bqp_is_valid_attr_list(out_params));
    // For a VMware backup these attributes are expected, but a missing one is just logged under
    // its key, as in VALID_STR(wyt_backup), and the end goes on.
    if (bqp_is_backup_session() && bqp_get_backup_type() == BQP_BACKUP_VMWARE_IF) {
        for (const char *key : {"wyt_backup", "mmdb-oruvel-backup-time", "mmdb-oruvel-fullpath",
                                "mmdb-oruvel-sid", "mmdb-oruvel-version", "mmdb-oruvel-plugin-id"}) {
            const char *v = ss_attrs != nullptr ? bqp_attr_list_get_value(ss_attrs, key) : nullptr;
            if (!VALID_STR(v))
                bqp_check_failed((std::string("VALID_STR(") + key + ")").c_str(), Src, __LINE__);
        }
    }
    bqp_backup_st *backup = bqp_backup_st_new();
    backup->bqpattrs = ss_attrs != nullptr ? bqp_attr_list_dup(ss_attrs) : bqp_attr_list_new();
    // bqp_attr_list_dup gives null for an invalid list; the helper then gets an empty list
    // instead.
    if (backup->bqpattrs == nullptr) backup->bqpattrs = bqp_attr_list_new();
    backup->size = total_bytes;
    backup->files = total_files;
    backup->is_end_backup = 1;
    errinfo *err = bqp_end_backup_session_helper(backup);
    // Both ids are read from the record once the helper has succeeded, and before the record is
    // freed. On error out_params gets no entry.
    if (err == nullptr && out_params != nullptr) {
        out_params->pfn_set(out_params, "first_clone_id_for_ssid",
                            std::to_string((long long)backup->first_cloneid).c_str());
        char id[KPUI_STRING_SIZE];
        kpui_to_string(&backup->ssid, id, 1);
        out_params->pfn_set(out_params, "saveset_id", id);
    }
    backup->pfn_free(backup);
    return hand_back(err);
}

bqp_errinfo *bqp_backup_abort(const char *reason)
{
    enter();
    int okay = VALID_STR(reason);
    if (!CHECK(okay)) reason = "reason - unspecified";
    char *copy = xstrdup(reason);
    errinfo *err = bqp_abort_session_helper(copy);
    free(copy);
    CHECK(!err);
    return hand_back(err);
}

bqp_errinfo *bqp_recover_start(bqp_recover_in_st *in, bqp_recover_out_st **pp_out)
{
    enter();
    if (!CHECK((in != NULL) && (pp_out != NULL))) return hand_back(bqp_err(BQP_ERR_INVALID_PARAMS, nullptr));
    *pp_out = nullptr;
    // Each test has its own CHECK and &= does not short-circuit, so every bad field gets its own
    // log line.
    int okay = CHECK(VALID_STR(in->server));
    okay &= CHECK(VALID_STR(in->client));
    okay &= CHECK(VALID_STR(in->ssid_str));
    okay &= CHECK((in->type < BQP_RECOVER_TYPE_MAX));
    okay &= CHECK((in->type > BQP_RECOVER_TYPE_INVALID));
    if (in->params != nullptr) okay &= CHECK(bqp_is_valid_attr_list(in->params));
    if (!CHECK(okay)) return hand_back(bqp_err(BQP_ERR_INVALID_PARAMS, nullptr));

    bqp_recover_st *recover = bqp_recover_st_new();
    recover->server = xstrdup(in->server);
    recover->client = xstrdup(in->client);
    recover->start_time = (int64_t)kp_time(nullptr);
    recover->type = in->type;
    recover->ssid_str = xstrdup(in->ssid_str);
    // The id has two forms: with server_attrs the text is a plain number, so "12345" becomes a
    // 64-bit id of 12345; otherwise it is a save-set id text to be parsed.
    if (in->server_attrs != nullptr) {
        kpui_create64(&recover->ssid, KPUI_TYPE_64, strtoull(in->ssid_str, nullptr, 10));
        // Stored by reference. Freeing the recover record leaves this list alone, so it stays the
        // caller's.
        recover->server_attrs = in->server_attrs;
    } else {
        string_to_kpui(in->ssid_str, &recover->ssid, nullptr);
        // The first four bytes, high byte first, hold the id's type: 00 00 00 06 reads as 6.
        // Another type than a save set is logged and the recover goes on.
        uint32_t ssid_type = ((uint32_t)recover->ssid.bytes[0] << 24) |
                             ((uint32_t)recover->ssid.bytes[1] << 16) |
                             ((uint32_t)recover->ssid.bytes[2] << 8) | recover->ssid.bytes[3];
        if (ssid_type != KPUI_TYPE_SAVESET) bqp_check_failed("ssid_type == KPUI_SAVESET", Src, __LINE__);
    }
    recover->cloneid = VALID_STR(in->cloneid) ? strtoll(in->cloneid, nullptr, 10) : 0;
    bqp_recover_out_st *out = bqp_recover_out_st_new();
    // Null params are allowed and skip the init, which would refuse a null list as invalid.
    errinfo *err = in->params != nullptr ? recover->pfn_init(recover, in->params) : nullptr;
    if (err == nullptr) err = bqp_start_recover_session_helper(recover, out);
    if (err == nullptr) {
        bqp_attr_list *p = out->out_params;
        if (recover->ssid_file != nullptr)
            p->pfn_set(p, "ssid_file", recover->ssid_file);
        else if (recover->type == BQP_RECOVER_NDMP_IF)
            err = bqp_err(BQP_ERR_INVALID_PARAMS, nullptr); /* the session it opened stays open */
        if (err == nullptr && recover->type == BQP_RECOVER_VMWARE_IF &&
            recover->zqfc_enabled_str != nullptr && recover->zqfc_hostname != nullptr) {
            p->pfn_set(p, "use_fibre_channel", recover->zqfc_enabled_str);
            p->pfn_set(p, "zqfc_hostname", recover->zqfc_hostname);
            if (recover->zqip_hostname != nullptr) p->pfn_set(p, "zqip_hostname", recover->zqip_hostname);
        }
        attr *aux = attrlist_find(recover->aux_files, "SSID auxiliary files");
        if (aux == nullptr) aux = attrlist_find(recover->aux_files, "SSID auxiliary files directory");
        // pfn_set puts each entry at the front of the list, so the number in the key is what keeps
        // the files' order: ssid_aux_file_1, ssid_aux_file_2. The longest key takes 14 characters,
        // 10 digits and the end byte, 25 of the 32.
        int n = 1;
        for (const val *v = aux != nullptr && err == nullptr ? aux->values : nullptr; v != nullptr;
             v = v->next) {
            char key[32];
            snprintf(key, sizeof key, "ssid_aux_file_%d", n++);
            p->pfn_set(p, key, v->text);
        }
    }
    recover->pfn_free(recover);
    if (err != nullptr) {
        out->pfn_free(out);
        return hand_back(err);
    }
    *pp_out = out;
    return nullptr;
}

bqp_errinfo *bqp_recover_end(bqp_attr_list *params, int64_t total_bytes, int64_t total_files)
{
    enter();
    bqp_recover_st *recover = bqp_recover_st_new();
    recover->bytes = total_bytes;
    recover->files = total_files;
    if (params != nullptr) recover->end_params = bqp_attr_list_dup(params);
    errinfo *err = bqp_end_recover_session_helper(recover);
    CHECK(!err);
    recover->pfn_free(recover);
    return hand_back(err);
}

bqp_errinfo *bqp_update_progress(int64_t bytes_so_far, int64_t bytes_total, int64_t files_so_far,
                                 int64_t files_total, bqp_attr_list *params)
{
    enter();
    if (params != nullptr) CHECK(bqp_is_valid_attr_list(params));
    // Negative byte counts are refused here, while the file counts are passed on as they come.
    // 55000 plus the id is the numbering bqp_err uses too.
    if (bytes_so_far < 0 || bytes_total < 0)
        return hand_back(msg_create(0, 55000 + BQP_ERR_INVALID_PARAMS,
                                    "wrong byte count passed in. bytes so far: '%ld', bytes in total: '%ld'",
                                    STX_KIND_INT, std::to_string((long long)bytes_so_far).c_str(),
                                    STX_KIND_INT, std::to_string((long long)bytes_total).c_str()));
    return hand_back(
        bqp_update_session_progress_helper(bytes_so_far, bytes_total, files_so_far, files_total, nullptr, 0));
}

bqp_errinfo *bqp_set_logging(uint32_t level, bqp_log_fn fn)
{
    return bqp_set_log_options(level, fn);
}

bqp_errinfo *bqp_log_message(int to_server, uint32_t level, const char *text)
{
    int okay = VALID_STR(text);
    if (!CHECK(okay)) text = "message - unspecified";
    bqp_log(to_server, level, text);
    return nullptr;
}

bqp_errinfo *bqp_get_ndmp_app_info(bqp_ndmp_query_st *query, void **pp, bqp_value_list *values)
{
    enter();
    int okay = query != nullptr && pp != nullptr && values != nullptr && VALID_STR(query->server) &&
               VALID_STR(query->client) && VALID_STR(query->app) && *pp == nullptr &&
               values->values == nullptr;
    if (!CHECK(okay)) return hand_back(bqp_err(BQP_ERR_INVALID_PARAMS, nullptr));
    return hand_back(bqp_get_ndmp_app_info_helper(query, values));
}
