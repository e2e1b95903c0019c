/*
** Reader and applier of the save-operations string, and the checkpoint-
** restart switch the applier reads.
*/
#include "bxr/lib/storage/saveops.h"

#include "bxr/lib/resdb/bxrtext.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_numtext.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

static bool trace(int above, int bit)
{
    return Debug > above || (KpTrace & bit) != 0;
}

saveops_work *get_saveops_info(const char *str, const char *keyword, const char **next, int *found,
                               saveops_work *work)
{
    if (str == nullptr || *str == '\0' || keyword == nullptr || *keyword == '\0' || work == nullptr)
        return nullptr;
    if (trace(7, 0x80))
        debugprintf("entering get_saveops_info: save_operations = %s, input_keyword = %s\n", str, keyword);
    if (found != nullptr) *found = 0;
    memset(work, 0, sizeof *work);
    if (next != nullptr) *next = nullptr;
    const char *at = strstr(str, keyword);
    if (at == nullptr) {
        if (trace(8, 0x100))
            debugprintf("input_keyword '%s' not found in save_operation = %s\n", keyword, str);
        return nullptr;
    }
    if (found != nullptr) *found = 1;
    size_t klen = strlen(keyword);
    if (klen - 1 >= sizeof work->keyword) return nullptr;
    memcpy(work->keyword, at, klen - 1);
    if (trace(7, 0x80)) debugprintf("keyword = %s\n", work->keyword);
    const char *rest = at + klen;
    if (*rest == '\0') return nullptr;
    if (next == nullptr && strstr(rest, keyword) != nullptr) return nullptr;
    if (strncasecmp(work->keyword, keyword, klen - 1) != 0) return nullptr;
    const char *eq = strchr(rest, '=');
    if (eq == nullptr) return nullptr;
    size_t tlen = (size_t)(eq - rest);
    if (tlen >= sizeof work->token) return nullptr;
    memcpy(work->token, rest, tlen);
    const char *v = eq + 1;
    if (*v == '\0') return nullptr;
    if (trace(7, 0x80)) debugprintf("token = %s\n", work->token);
    const char *semi = strchr(v, ';');
    size_t vlen = semi != nullptr ? (size_t)(semi - v) : strlen(v);
    if (vlen + 1 > SAVEOPS_PART_SIZE - 1) return nullptr;
    memcpy(work->value, v, vlen);
    if (next != nullptr && semi != nullptr) {
        *next = semi + 1;
        if (semi[1] != '\0' && trace(7, 0x80)) debugprintf("next_saveops_keyword = %s\n", semi + 1);
    }
    if (trace(7, 0x80)) debugprintf("leaving get_saveops_info: value = %s\n", work->value);
    return work;
}

/* The entry's value when keyword has a token beginning with word, else null. */
static const char *entry(const char *str, const char *keyword, const char *word, saveops_work *work)
{
    if (get_saveops_info(str, keyword, nullptr, nullptr, work) == nullptr) return nullptr;
    if (strncasecmp(work->token, word, strlen(word)) != 0) return nullptr;
    return work->value;
}

void process_other_saveops(const char *str, saveops_walk *walk)
{
    if (walk == nullptr) return;
    walk->sv_idx_lookup_ren_dir = 0;
    walk->sv_timelo = 0;
    walk->sv_timehi = 0;
    saveops_work *work = (saveops_work *)xmalloc(sizeof *work);
    const char *v = entry(str, "RENAMED_DIRECTORIES:", "index_lookup", work);
    if (v != nullptr) {
        if (strcasecmp(v, "on") == 0)
            walk->sv_idx_lookup_ren_dir = 2;
        else if (strcasecmp(v, "off") == 0)
            walk->sv_idx_lookup_ren_dir = 1;
    }
    if (walk->sv_idx_lookup_ren_dir == 2 &&
        (v = entry(str, "BACKUPTIME:", "lookup_range", work)) != nullptr) {
        const char *colon = strchr(v, ':');
        if (colon != nullptr && (size_t)(colon - v) <= 598 && strlen(colon + 1) <= 599) {
            char start[600];
            memcpy(start, v, (size_t)(colon - v));
            start[colon - v] = '\0';
            time64_t lo = bxr_getdate(start), hi = bxr_getdate(colon + 1);
            if (lo != -1 && hi != -1 && hi >= lo) {
                walk->sv_timelo = lo;
                walk->sv_timehi = hi;
            }
        }
    }
    if (trace(1, 2))
        debugprintf("%s: sv_idx_lookup_ren_dir = %d, sv_timelo = %s, sv_timehi = %s\n", __func__,
                    walk->sv_idx_lookup_ren_dir, kp_int64str(walk->sv_timelo), kp_int64str(walk->sv_timehi));
    if (sv_cr_enabled(walk->sv_options)) {
        walk->sv_checkpoint_by_file = 2;
        v = entry(str, "CHECKPOINT_BY_FILE:", "checkpoint_by_file", work);
        if (v != nullptr && strcasecmp(v, "on") == 0) walk->sv_checkpoint_by_file = 1;
    }
    walk->sv_modified_asof = 0;
    if ((v = entry(str, "MODIFIED_ASOF_TIME:", "timeval", work)) != nullptr)
        walk->sv_modified_asof = strtoll(v, nullptr, 10);
    if ((v = entry(str, "REQUESTED_LEVEL:", "level", work)) != nullptr)
        walk->sv_level = leveltoname(nametolevel(v));
    free(work);
}

int attrlist_has_checkpoint_enabled(attrlist list)
{
    attr *a = attrlist_find(list, "Checkpoint enabled");
    return a != nullptr && a->values != nullptr && strcasecmp(a->values->text, "Enabled") == 0;
}

int sv_cr_enabled(attrlist options)
{
    return options != nullptr && attrlist_has_checkpoint_enabled(options);
}
