/*
** Settings of a multi-stream save taken from the save operations and the
** backup server, and the save command's per-thread and argument helpers.
*/
#include "bxr/save/mbsconfig.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/clientattrs.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/saveops.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Turns the -o value of the calling thread's save command into process-wide settings and reads a
// few client and server attributes from the resource database. save_operations finds the -o value
// and pss_value picks one entry from it, both for the inactivity limit, read at each start-up
// call, and for the stream patterns, parsed once on first use.
// check_user_config_max_streams_for_path and client_reset_ss_parallism do their work only while
// Is_VRNS is set, so it must be set before they are called.
int Is_VRNS = 0;
int VRNS_client_parallelism = 0;
int vrns_free_streams = 0;
int PSS_timeout = 1;
int Macro_timeout_mins = 25;
vallist max_per_sp_vl = nullptr;
int mbsndmbseto_detected = 0;

// Raised before the parse is tried, so an -o value without a usable entry is not parsed again for
// the next path.
static int max_per_sp_parsed = 0;
// -1 stands for not known and makes the next lookup ask the server.
static int cached_parallelism = -1;

static const char PSS_KEY[] = "PSS:";
static const char TIMEOUT_TOKEN[] = "timeout_mins=";
static const char STREAMS_TOKEN[] = "streams_per_ss=";

static int debug_file_exists(const char *name)
{
    const char *dir = find_bxrdebugdir();
    if (dir == nullptr) return 0;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    struct stat st;
    return stat(path, &st) == 0;
}

/* The -o value of the calling thread's save command, or null. */
static const char *save_operations(void)
{
    save_t *s = get_save_t_varp();
    if (s == nullptr || s->argv == nullptr) return nullptr;
    for (int i = 0; s->argv[i] != nullptr; i++) {
        // When -o is the last argument this returns the closing null, which the callers treat as
        // no operations.
        if (strncmp(s->argv[i], "-o", 2) == 0) return s->argv[i + 1];
    }
    return nullptr;
}

/*
** The value of the first "PSS:" entry of ops whose token matches the first
** n characters of token, copied into work; null when none has a value.
*/
static const char *pss_value(const char *ops, const char *token, size_t n, saveops_work *work)
{
    const char *at = ops;
    while (at != nullptr && *at != '\0') {
        // Reset on each round, so the walk ends unless the call reports a further entry.
        const char *next = nullptr;
        if (get_saveops_info(at, PSS_KEY, &next, nullptr, work) == nullptr) return nullptr;
        // The callers' counts, 12 for "timeout_mins=" and 14 for "streams_per_ss=", leave out the
        // equals sign, so it takes no part in the match. The result points into work, which must
        // outlive its use.
        if (strncasecmp(work->token, token, n) == 0 && work->value[0] != '\0') return work->value;
        at = next;
    }
    return nullptr;
}

static int in_child_kind(int *scout)
{
    // A thread without a save_t or without flags counts as neither scout nor emitter, so both
    // results are 0.
    save_t *s = get_save_t_varp();
    save_flags *f = s != nullptr ? s->flags : nullptr;
    *scout = f != nullptr && f->scout;
    return f != nullptr && f->emit_only;
}

void check_user_config_timeout(void)
{
    int scout = 0;
    int emitter = in_child_kind(&scout);
    if (debug_file_exists("mbsdfopen")) {
        char path[4096];
        // The letter tells the kinds of process apart, the scout flag being tested before the
        // emitter's; the process id keeps children of the same kind in separate files.
        snprintf(path, sizeof path, "%s%csave-mbs-%c-%lu.log", find_bxrtmpdir(), '/',
                 scout     ? 'C'
                 : emitter ? 'A'
                           : 'M',
                 (unsigned long)getpid());
        dfopen(path);
        debugprintf("Logging mbs to process-specific logfile %s\n", path);
    }
    if (debug_file_exists("mbsndmbseto")) {
        mbsndmbseto_detected = 1;
        debugprintf("mbsndmbseto detected ...\n");
    }
    asm_t *t = get_asm_t_varp();
    // Both stay zero unless the end of the routine finds an emitter with a limit in force.
    t->psstimeout_last_ka = 0;
    t->psstimeout_ka_secs = 0;
    PSS_timeout = 1;

    saveops_work *work = (saveops_work *)calloc(1, sizeof *work);
    const char *ops = save_operations();
    const char *value = work != nullptr && ops != nullptr ? pss_value(ops, TIMEOUT_TOKEN, 12, work) : nullptr;
    if (value != nullptr) {
        int mins = atoi(value);
        // Accepts 0 and anything from 2 up. For example, 1 and -5 are refused and leave
        // Macro_timeout_mins as it was, while 0 passes here and switches the limit off below.
        if (mins != 0 && mins <= 1) {
            msg_print(133072, 2, MSG_DEST_STDERR,
                      "The '%s%s' option contains an invalid integer value '%s' and is being ignored. Valid "
                      "values are integers %d or greater, or 0 to disable client-side inactivity timeouts.\n",
                      STX_KIND_TEXT, PSS_KEY, STX_KIND_TEXT, TIMEOUT_TOKEN, STX_KIND_TEXT, value,
                      STX_KIND_INT, "2");
        } else {
            msg_print(
                133073, 1, MSG_DEST_STDERR,
                "The '%s%s' option valid value %d has been detected and will override the default value "
                "%d.\n",
                STX_KIND_TEXT, PSS_KEY, STX_KIND_TEXT, TIMEOUT_TOKEN, STX_KIND_INT,
                std::to_string(mins).c_str(), STX_KIND_INT, std::to_string(Macro_timeout_mins).c_str());
            Macro_timeout_mins = mins;
        }
    }
    // value points into work, so this must follow the last message that prints it.
    free(work);
    if (Macro_timeout_mins == 0) {
        msg_print(133074, 1, MSG_DEST_STDERR,
                  "The '%s%s' option zero value has disabled client-side inactivity timeout monitoring.\n",
                  STX_KIND_TEXT, PSS_KEY, STX_KIND_TEXT, TIMEOUT_TOKEN);
        PSS_timeout = 0;
    } else if (emitter) {
        t->psstimeout_last_ka = (int64_t)time(nullptr);
        // 45 seconds for each minute is three quarters of the limit: 25 minutes give 1125 of 1500
        // seconds, so the period is over before the limit is.
        t->psstimeout_ka_secs = Macro_timeout_mins * 45;
    }
}

void mbs_init(void)
{
    check_user_config_timeout();
}

static void parse_max_per_sp(void)
{
    max_per_sp_parsed = 1;
    const char *ops = save_operations();
    if (ops == nullptr) return;
    saveops_work *work = (saveops_work *)calloc(1, sizeof *work);
    if (work == nullptr) return;
    const char *value = pss_value(ops, STREAMS_TOKEN, 14, work);
    if (value != nullptr) {
        max_per_sp_vl = vallist_new_from_csv(value);
        if (max_per_sp_vl == nullptr)
            msg_print(125799, 2, MSG_DEST_STDERR,
                      "The '%s%s' option is incorrectly configured and is being ignored.\n", STX_KIND_TEXT,
                      PSS_KEY, STX_KIND_TEXT, STREAMS_TOKEN);
    }
    free(work);
}

// The list is read from left to right: a number sets the count for the patterns that follow it,
// and a later match replaces an earlier one. With the items 4, /data, 2, All, the path /data is
// first given 4 and then 2, so 2 is returned.
int check_user_config_max_streams_for_path(const char *path)
{
    if (!Is_VRNS || path == nullptr) return -1;
    if (!max_per_sp_parsed) parse_max_per_sp();
    int count = -1, result = -1;
    for (val *v = max_per_sp_vl; v != nullptr; v = v->next) {
        const char *item = v->text;
        if (isdigit((unsigned char)item[0])) {
            count = atoi(item);
            // A bad number cancels a match already made. The numbers are checked on each call, not
            // at the parse, so the message can appear again for the next path.
            if (count == 0 || count > 8) {
                msg_print(
                    125800, 2, MSG_DEST_STDERR,
                    "The '%s%s' option contains an invalid value %s. The entire option has been ignored.\n",
                    STX_KIND_TEXT, PSS_KEY, STX_KIND_TEXT, STREAMS_TOKEN, STX_KIND_TEXT, item);
                return -1;
            }
        } else if (strcasecmp(item, "All") == 0 || strcmp(item, "*") == 0) {
            result = count;
        } else if (fmatch(item, path) == 1) {
            result = count;
        }
    }
    // A pattern that stands before the first number takes the starting count of -1 and so comes
    // out as no setting.
    return result >= 1 && result <= 8 ? result : -1;
}

int client_parallelism_from_resdb(const char *server, const char *client)
{
    // The cached number carries no record of its server or client, so it answers for whichever
    // pair is passed, even null ones. Call client_parallelism_reset_cache before asking about
    // another client.
    if (cached_parallelism != -1) return cached_parallelism;
    if (server == nullptr || client == nullptr) return -1;
    resdb *db = nullptr;
    errinfo *e = bxr_resdb_net(server, &db);
    if (e != nullptr) {
        dfprintf(1, "%s: %s\n", __func__, e->text != nullptr ? e->text : "");
        err_free(e);
        return -1;
    }
    attrlist query = nullptr, wanted = nullptr;
    attrlist_add(&query, "type", "BXR client");
    attrlist_add(&query, "name", client);
    attrlist_add(&wanted, "parallelism", nullptr);
    reslist *found = nullptr;
    e = resdb_query(db, query, wanted, 1, &found);
    int result = -1;
    if (e != nullptr) {
        dfprintf(1, "%s: %s\n", __func__, e->text != nullptr ? e->text : "");
        err_free(e);
    } else if (found != nullptr) {
        const char *v = attrlist_getvalue(found->rl_attrs, "parallelism");
        // Text that does not begin with a digit, a negative number for instance, leaves the result
        // at -1.
        if (v != nullptr && isdigit((unsigned char)v[0])) result = atoi(v);
    }
    reslist_free(found);
    attrlist_free(query);
    attrlist_free(wanted);
    resdb_close(&db);
    // Storing -1 is the same as storing nothing, so a failed query is tried again at the next
    // call.
    cached_parallelism = result;
    return result;
}

void client_parallelism_reset_cache(void)
{
    cached_parallelism = -1;
}

int client_reset_ss_parallism(const char *server, const save_flags *flags)
{
    if (!Is_VRNS) return 1;
    if (server == nullptr) return 0;
    // Null flags pass on a null client, which gives -1 unless a value is cached.
    VRNS_client_parallelism =
        client_parallelism_from_resdb(server, flags != nullptr ? flags->client : nullptr);
    return 1;
}

attrlist get_server_save_attrs(const char *server)
{
    resdb *db = nullptr;
    errinfo *e = reget_Svcdb(server, &db);
    if (e != nullptr) {
        dfprintf(1, "%s: %s\n", __func__, e->text != nullptr ? e->text : "");
        err_free(e);
        return nullptr;
    }
    attrlist query = nullptr, wanted = nullptr;
    attrlist_add(&query, "type", "BXR");
    attrlist_add(&wanted, "SS cutoff size", nullptr);
    reslist *found = nullptr;
    e = resdb_query(db, query, wanted, 1, &found);
    attrlist result = nullptr;
    if (e != nullptr) {
        dfprintf(1, "%s: %s\n", __func__, e->text != nullptr ? e->text : "");
        err_free(e);
    } else if (found != nullptr) {
        // found is freed below, so the caller must get a copy of its own.
        result = attrlist_dup(found->rl_attrs);
    }
    reslist_free(found);
    attrlist_free(query);
    attrlist_free(wanted);
    return result;
}

attrlist mbs_get_client_attrs(void)
{
    return get_client_attrs();
}

int copy_save_args(char ***out)
{
    if (out == nullptr) return -1;
    *out = nullptr;
    save_t *s = get_save_t_varp();
    if (s == nullptr || s->argv == nullptr || s->argv[0] == nullptr) return -1;
    int n = 0;
    while (s->argv[n] != nullptr)
        n++;
    // Room for the n arguments, 20 more and the closing null, which calloc supplies: 5 arguments
    // give 26 slots. The count returned leaves out the null.
    char **v = (char **)calloc((size_t)n + 21, sizeof *v);
    if (v == nullptr) return -1;
    for (int i = 0; i < n; i++) {
        v[i] = strdup(i == 0 ? "kelsave" : s->argv[i]);
        if (v[i] == nullptr) {
            // Slots 0 to i - 1 hold the copies made so far. *out is still null, so the caller has
            // nothing to free.
            for (int j = 0; j < i; j++)
                free(v[j]);
            free(v);
            return -1;
        }
    }
    *out = v;
    return n;
}
