// The driver of a block-based recovery.
#include "agent/recover/bbrestore/BbbImageRecover.h"

#include "agent/recover/MultiStreamImageRestore.h"
#include "agent/recover/bbrestore/BbbMount.h"
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/lib/bxrsvr/bxrrecover.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/clonechoice.h"
#include "bxr/lib/media/cloneflags.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmd_recover.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/resdb/runtime_ladb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/irecover.h"
#include "bxr/libasm/askoverwrite.h"
#include "bxr/mmdb/csc.h"
#include "liblocal/debug.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/xdr_untyped.h"

#include <exception>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{

// The arguments after level are evaluated only when that debug level is on, so no call with a
// needed side effect may stand in them. The do/while wrapper makes the macro one statement, which
// lets bbb_check_volume_online use it in an if/else without braces.
#define BBB_DEBUG(level, ...)                                                                                \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

// There is no pause after the last try, so 25 tries wait at most 24 times 30 seconds, which is 12
// minutes, plus the time of the calls themselves.
constexpr int RSTART_TRIES = 25;       // BBBRecover and BBBRecoverThread
// By the same count, 31 tries wait at most 30 times, 15 minutes, before the chain restore gives
// up.
constexpr int RSTART_TRIES_CHAIN = 31; // bbb_start_recover_ssets
constexpr int SESSION_TRIES = 4;
constexpr unsigned RETRY_SECONDS = 30;
constexpr size_t VHDX_PATH_ID_AT = 20; // "..\..\%02d\%02d\" of the stored path

const char *text(const char *s)
{
    // A null pointer must not reach a "%s" or a strcmp, so it becomes an empty string. The result
    // is the caller's own pointer and lives no longer than s does.
    return s != nullptr ? s : "";
}

std::string id_text(const kpui_t &id)
{
    char buffer[KPUI_STRING_SIZE];
    // The last argument picks the form of the ID by the session's mode, so the mode must be set on
    // this thread's state before an ID is turned into text. recover_task copies it in as its first
    // step for that reason.
    kpui_to_string(&id, buffer, get_bxr_t_varp()->si_mode ? 0 : 1);
    return buffer;
}

std::string dec(uint64_t n)
{
    // Message arguments are passed as text, numbers included. The temporary string lasts until the
    // end of the full expression, so dec(n).c_str() may be used inside a call but must not be
    // kept. A negative value converted to uint64_t prints as a very large number.
    return std::to_string(n);
}

bool si_mode()
{
    return get_bxr_t_varp()->si_mode != 0;
}

// ---- the built-in session calls ----

int runtime_init(const char *host)
{
    // In si mode the runtime is not initialised at all and the step counts as done. The result is
    // a truth value: open_server_session takes 0 as failure.
    return si_mode() ? 1 : bxr_runtime_init(host, 1);
}

char *find_server(const char *host)
{
    return bxr_findserver(host, nullptr, 0);
}

errinfo *bind_media(recstream_info *stream, const char *server, const char *client)
{
    return bxr_bind_recov_mm(stream, int(get_bxr_t_varp()->si_mode), server, client, get_recover_itype());
}

errinfo *retrieve_info(recstream_info *stream, XDR **xdrs)
{
    bxr_t *t = get_bxr_t_varp();
    // A null stream asks with ID 0 instead of being dereferenced. close_chain ends the media
    // session with the same element of the stream, so the two must stay in step.
    uint32_t rsid = stream != nullptr ? uint32_t(stream->w[1]) : 0;
    return mm_retrieve_rs_info(t->bxr_sc.bxr_mm_handle, rsid, stream, xdrs);
}

ss_t *fetch_save_set(const ssid_t *id)
{
    return fetchss_id(id, 0);
}

vol_t *fetch_volume(const volid_t *id)
{
    return fetchvol_id(id, 0);
}

volreq *required_volumes(entry *root)
{
    return list_required_volumes(root, nullptr);
}

void build_list()
{
    build_recover_list(nullptr);
}

void pause_seconds(unsigned seconds)
{
    // The wait is cut into one-second sleeps so that a quit request ends it within about a second
    // instead of after the whole retry interval. A return therefore does not prove that the time
    // has passed, and the retry loops test Quit themselves.
    for (unsigned i = 0; i < seconds && Quit == 0; i++)
        sleep(1);
}

errinfo *query_chain(const char *client, const char *name, int64_t until, std::vector<ss_t *> &out)
{
    // The range call takes a writable name, so it gets a private copy and the save set's own name
    // stays as it was.
    std::string copy = text(name);
    ssr_rslt *result = nullptr;
    time64_t latestFull = 0;
    char *matched = nullptr;
    errinfo *e = expand_pss_ss_range(client, &copy[0], 0, until, 1, 0, &latestFull, &matched, &result);
    // The matched name is not used here, but it is released before the error test so that both
    // roads free it.
    free(matched);
    if (e != nullptr) return e;
    if (result != nullptr) {
        for (ss_lst *n = result->ss_list; n != nullptr; n = n->next)
            if (n->ss != nullptr) {
                // Ownership of each save set moves to out. The list's pointer is cleared in the
                // same step because the release of the whole result below would otherwise free
                // save sets the caller now holds. The caller gives them back with ss_free.
                out.push_back(n->ss);
                n->ss = nullptr;
            }
        __krzm_xdr_free_pointer(xdr_untyped<ssr_rslt, xdr_ssr_rslt>, result);
    }
    return nullptr;
}

// The entries are matched to the members by position, so their order has to follow the declaration
// of the structure. A member inserted there needs its entry at the same place here.
const bbb_recover_session_calls BUILT_IN = {
    runtime_init, find_server,          bxr_init,       rebindbxr,    bxr_rstart,
    bind_media,   retrieve_info,        fetch_save_set, fetch_volume, required_volumes,
    build_list,   report_recover_event, pause_seconds,  query_chain,
};
// Server, media and pause steps of this driver go through this table, so
// bbb_recover_session_config can swap them. It is one process-wide object without a lock, so it
// has to be set before a recovery starts and left alone until it ends.
bbb_recover_session_calls calls = BUILT_IN;

// Both bbb_get_clone_device_state and bbb_check_volume_online write this, and the last writer
// wins. A backup ID that names its own clone does not change it in bbb_check_volume_online.
uint64_t currentCloneId = 0;

bool bad_clone(const ssclone_t &c)
{
    // One of the two flags is enough to rule a clone out.
    return (c.ssc_flag & (SSI_INCOMPLETE | SSI_SUSPECT)) != 0;
}

// The first volume of clone c, or null.
vol_t *clone_volume(const ssclone_t &c)
{
    // Only the first fragment is looked at, so a clone spread over several volumes is judged by
    // the volume it starts on. A clone without fragments gives null before the array is touched.
    // The caller frees the result with vol_free.
    if (c.ssc_frag.ssc_frag_len == 0 || c.ssc_frag.ssc_frag_val == nullptr) return nullptr;
    return calls.fetch_volume(&c.ssc_frag.ssc_frag_val[0].ssf_volid);
}

bool disk_type(const char *type)
{
    // The comparison is exact, case included, and a null type is no disk. "ZQ Cloud Tier" is left
    // out on purpose of the callers' own tests: the device state counts it as state 3, while the
    // online check accepts it beside these types.
    return type != nullptr &&
           (strcmp(type, "adv_file") == 0 || strcmp(type, "Dovrel") == 0 || strcmp(type, "Nimbrel") == 0);
}

// Walks the required volumes of the marked entries; matchName (may be null) narrows the
// online volumes that count. True when none is off-line and (with matchName) one matched.
bool volumes_online(const char *ssidText, const char *matchName, const char *cloneText, bool *matched)
{
    volreq *head = calls.required_volumes(Root);
    bool ok = true;
    // The walk starts at the second node, so the head itself is never tested. A null head or a
    // list of one node gives true with *matched untouched, which is why a caller that passes a
    // name must test *matched as well as the result.
    for (volreq *v = head != nullptr ? head->next : nullptr; v != nullptr; v = v->next) {
        const char *name = v->volume != nullptr ? v->volume : text(v->name);
        // The off-line test comes before the name test: one required volume that is not mounted
        // fails the check even when its name is not matchName. With a name given, matched must not
        // be null, because a hit writes through it.
        if ((v->status & VOL_MOUNTED) == 0) {
            msg_print(133766, 55000, MSG_DEST_STDERR,
                      "Required volume is in off-line state for the recovery of ssid %s.\n", STX_KIND_TEXT,
                      ssidText);
            ok = false;
            break;
        }
        if (matchName != nullptr) {
            if (strcasecmp(name, matchName) != 0) {
                BBB_DEBUG(1, "CloneID %s read is not residing on the volume %s obtained.\n", cloneText, name);
                continue;
            }
            BBB_DEBUG(1, "CloneID %s is residing on the volume %s.\n", cloneText, name);
            *matched = true;
        }
        msg_print(146805, 50000, MSG_DEST_STDOUT, "Volume %s is online for the recovery of ssid %s.\n",
                  STX_KIND_VOLUME, name, STX_KIND_TEXT, ssidText);
    }
    volreq_free(head);
    return ok;
}

// Parses a backup ID; false when it is not one.
bool parse_backup_id(const char *backupId, kpui_t *id, unsigned long *clone)
{
    // Only a return of exactly 1 counts as a parsed ID. The callers set clone to 0 first and read
    // 0 afterwards as "no clone was named".
    return backupId != nullptr && string_to_kpui_cloneid(backupId, id, clone) == 1;
}

// Posts the failure on standard error as the message library posts an error.
void post(const errfailure &x)
{
    msg_post(MSG_DEST_STDERR, const_cast<errinfo *>(x.info())); // it only reads it
}

// Posts x and throws it.
[[noreturn]] void post_and_raise(const errfailure &x)
{
    post(x);
    throw x;
}

void free_reply(rstart_reply *reply)
{
    // This releases what the reply points to, not the reply itself, which lives in the caller's
    // frame or structure. The zeroing makes a second call harmless: start_recover frees before
    // each try and after the last one, and the callers free again at their close.
    __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, reply);
    memset(reply, 0, sizeof *reply);
}

// Takes the list lock itself.
void drop_recover_list()
{
    free_recover_list();
}

// "DFA only" in the session's request attributes before a recover start.
void set_dfa_only()
{
    bxr_t *t = get_bxr_t_varp();
    // start_recover calls this before each try, so it has to stand repetition. In si mode the new
    // attribute list is a fresh copy of the recover attributes with the one value set, and the
    // list of the former try is freed before it is replaced.
    t->bbr_dfa_only = 1;
    if (t->si_mode) {
        attrlist attrs = attrlist_dup(get_recover_attrs());
        attrlist_set(&attrs, "DFA only", "Yes");
        attrlist_free(t->si_rs_attrs);
        t->si_rs_attrs = attrs;
    }
}

// The second try at the direct file goes through the appliance's client library: no native
// (CIFS or NFS) path is asked for.
void clear_share_switch()
{
    // Nothing in this driver sets the switch again, so after the first fallback later media
    // requests on this thread's state also go without a native path.
    get_bxr_t_varp()->bbr_native_path = 0;
}

// The attempts of bxr_rstart with list; *reply holds the one with a media binding. Throws the
// start's own error, 178954 when no binding came.
void start_recover(rlist_t *list, rstart_reply *reply, int tries, int retryMsgId, const char *retryText,
                   const char *ssName, bool chain)
{
    // Each try has one of four ends: a raised error leaves at once, a binding returns, an error in
    // the reply without a binding stops the loop, and a reply with neither is tried again after
    // the pause. With 25 tries the printed count of tries left runs from 24 down to 0.
    for (int attempt = 1; attempt <= tries; attempt++) {
        set_dfa_only();
        free_reply(reply);
        try {
            errfailure::raise(calls.rstart(list, 1, reply));
        } catch (const errfailure &x) {
            // The chain flag changes only what is reported: the chain's callers get a message that
            // names the save set, the others get the server's error itself. Both roads rethrow the
            // same error, without a retry.
            if (chain) {
                BBB_DEBUG(1, "bbb_start_recover_ssets: bxr_rstart failed for %s:%s: %s\n", text(ssName),
                          text(ssName), text(x.info()->text));
                msg_print(102554, 55000, MSG_DEST_STDERR,
                          "Unable to start recover session with server for save set %s.\n", STX_KIND_SAVESET,
                          text(ssName));
            } else {
                post(x);
            }
            throw;
        }
        // The server's text is printed even when a binding came with it. The binding decides: a
        // reply that holds one is handed back as a success.
        if (reply->err.code != 0 && reply->err.text != nullptr)
            msg_print(0, 55000, MSG_DEST_STDERR, "%s\n", STX_KIND_ERRTEXT, reply->err.text);
        if (reply->rsi != nullptr) return;
        msg_print(retryMsgId, 53000, MSG_DEST_STDERR, retryText, STX_KIND_INT, dec(tries - attempt).c_str());
        if (reply->err.code != 0 || Quit != 0) break;
        if (attempt < tries) calls.pause(RETRY_SECONDS);
    }
    // The reply is emptied before the throw so that the caller's close finds no remains of the
    // last try. With chain set the error is 139549 instead of 178954.
    free_reply(reply);
    if (chain)
        errfailure::raise(msg_create(139549, 55000, "Failed to get recover stream info from server.."));
    errfailure::raise(msg_create(
        178954, 215000, "Unable to start the recovery session with the server for the save set '%s'.\n",
        STX_KIND_SAVESET, text(ssName)));
}

// Up to four openings of the server session on a task's own thread.
void open_task_session(const char *server, int initMsg, const char *initText)
{
    // The last error outlives its catch block here, since it is used for the message of the try
    // and is thrown once the tries are used up.
    std::optional<errfailure> last;
    for (int attempt = 1; attempt <= SESSION_TRIES; attempt++) {
        try {
            errfailure::raise(calls.rebind());
            return;
        } catch (const errfailure &x) {
            last = x;
        }
        // The failed opening is closed before the next rebind, so each try starts from a closed
        // session. The same holds when no further try follows.
        bxr_exit();
        msg_print(initMsg, 55000, MSG_DEST_STDERR, initText, STX_KIND_HOST, text(server), STX_KIND_ERRTEXT,
                  text(last->info()->text));
        // The test stands before the waiting message, so the fourth failure or a quit request
        // leaves without announcing or making a wait. Four tries give at most three pauses, 90
        // seconds.
        if (attempt == SESSION_TRIES || Quit != 0) break;
        msg_print(5766, 55000, MSG_DEST_STDERR, "waiting %u seconds then retrying\n", STX_KIND_UINT,
                  dec(RETRY_SECONDS).c_str());
        calls.pause(RETRY_SECONDS);
    }
    const errinfo &e = *last->info();
    // Type and severity are digits of the message code: 215000 gives type 21 and severity 5, and
    // 55000 gives type 5 and severity 5.
    BBB_DEBUG(1, "BBB image recovery: bxr_init failed '%s', ERR_TYPE=%d, ERR_SEVERITY=%d\n",
              e.text != nullptr && *e.text != '\0' ? e.text : "?", e.code / 10000, (e.code / 1000) % 10);
    post(*last);
    msg_print(72706, 55000, MSG_DEST_STDERR, "Cannot open save session with %s\n", STX_KIND_HOST,
              text(server));
    throw *last;
}

void check_parameters(const bbb_recover_ctx *ctx)
{
    // A value of -1 marks a parameter that was not obtained, while 0 is accepted. One missing
    // value stops the restore here, before the image is written to the target.
    if (ctx->batOffset == -1 || ctx->batLength == -1 || ctx->ssSize == -1 || ctx->startVolumeOffset == -1 ||
        ctx->volumeLength == -1)
        errfailure::raise(msg_create(
            104253, 55000, "Unable to get the parameters to do Image recovery from file type devices\n"));
}

// The full image restore of step 15 over the bound stream.
void restore_full_image(bbb_recover_ctx *ctx, recstream_info *binding, const ss_t *ss, bool jobSteps)
{
    // BBBRecover arrives here with jobSteps set and recover_task with it clear, so job steps and
    // the success messages are published only by the single-stream run. Everything else, from the
    // parameter check to the error for a failed restore, is the same for both.
    msg_print(178959, 210000, MSG_DEST_STDOUT,
              "Performing the image recovery without mounting for the level full backup of the save set '%s' "
              "with save set ID '%s' for the client '%s'.\n",
              STX_KIND_SAVESET, text(ctx->ssName), STX_KIND_TEXT, text(ctx->backupId), STX_KIND_HOST,
              text(ss->ss_host));
    check_parameters(ctx);
    if (jobSteps) {
        // Publishing follows a fixed order: the running step is completed, the new step's text is
        // set, then the new step is started. A changed order would attach the completion or the
        // start to the wrong text.
        bbb_publish_job_step(ctx, "STEP_COMPLETED", false);
        std::string step = std::string("Moving the data of asset ") + text(ctx->ssName) +
                           " from protection storage to the file system " +
                           (ctx->target != nullptr ? ctx->target : text(ctx->ssName));
        bbb_set_restore_step(step.c_str());
        bbb_publish_job_step(ctx, "STEP_STARTED", false);
    }
    // The segments are passed by address and must live until the restore returns, so they are held
    // in a local and not built inside the call.
    std::vector<XdrMmdSegment> segments = bbb_recover_segments(binding->rlist);
    if (!bbb_image_restore_without_mount(binding, &segments, ctx, ss))
        errfailure::raise(msg_create(
            133760, 55000, "Block based recovery of save-set ID '%s' on to target '%s' was NOT successful.",
            STX_KIND_TEXT, text(ctx->backupId), STX_KIND_PATH, text(ctx->target)));
    if (jobSteps) {
        msg_print(99283, 50000, MSG_DEST_STDOUT,
                  "Block based Image recovery of save-set ID '%s' on to target '%s' was successful.\n",
                  STX_KIND_TEXT, text(ctx->backupId), STX_KIND_PATH, text(ctx->target));
        msg_print(98459, 50000, MSG_DEST_STDOUT, "Volume: %s restored successfully\n", STX_KIND_PATH,
                  text(ctx->target));
        bbb_publish_job_step(ctx, "STEP_COMPLETED", true);
        std::string step = std::string("Unmounting the ") + text(ctx->ssName) + " backup copy";
        bbb_set_restore_step(step.c_str());
        bbb_publish_job_step(ctx, "STEP_STARTED", true);
        bbb_publish_job_step(ctx, "STEP_COMPLETED", true, "RESTORE");
        // The cleanup step is started here and left open. close_recover publishes its completion
        // at the end of a run without an error.
        bbb_set_restore_step("Performing cleanup operation");
        bbb_publish_job_step(ctx, "STEP_STARTED", true);
    }
}

// Rebinds after an error or a quit, then throws the error; a failing rebind never hides the
// first error (it is posted), and without one it is the error.
void rebind_after(const std::optional<errfailure> &failure)
{
    // Without an error and without a quit the session is left alone. Otherwise it is rebound, and
    // then: an earlier error is always thrown, a failed rebind is thrown only when there was none,
    // and a quit with a good rebind returns normally.
    if (!failure && Quit == 0) return;
    try {
        errfailure::raise(calls.rebind());
    } catch (const errfailure &be) {
        errfailure re = errfailure::of(msg_create(68036, 55000, "Failed to rebind to BXR server: %s\n",
                                                  STX_KIND_ERRTEXT, text(be.info()->text)));
        if (!failure) throw re;
        post(re);
    }
    if (failure) throw *failure;
}

void install_callout()
{
    bxr_t *t = get_bxr_t_varp();
    // An existing callout is kept, so calling this from both restore roads installs it once. The
    // address of Quit is handed over as the argument and cast back to int * in the lambda, so the
    // type of Quit and that cast belong together.
    if (t->callout.fn == nullptr)
        bxr_set_callout([](void *arg) { (void)quit_callout(nullptr, static_cast<int *>(arg)); },
                        (void *)&Quit, 0, 500000);
}

} // namespace

void bbb_recover_session_config(const bbb_recover_session_calls *c)
{
    // Each call starts again from the built-in table, so replacements of an earlier call do not
    // pile up. A null argument restores all built-ins, and a null member keeps the built-in for
    // that one step.
    calls = BUILT_IN;
    if (c == nullptr) return;
#define TAKE(m)                                                                                              \
    if (c->m != nullptr) calls.m = c->m
    TAKE(runtime_init);
    TAKE(find_server);
    TAKE(open_session);
    TAKE(rebind);
    TAKE(rstart);
    TAKE(bind_media);
    TAKE(retrieve_info);
    TAKE(fetch_save_set);
    TAKE(fetch_volume);
    TAKE(required_volumes);
    TAKE(build_list);
    TAKE(report_completion);
    TAKE(pause);
    TAKE(query_chain);
#undef TAKE
}

// ---- lists ----

bbb_sslist *alloc_setup_one_sslist(bbb_sslist *head, ss_t *ss, uint64_t cloneId)
{
    // The new node goes before head and takes the save set over: bbb_sslist_free releases it with
    // the node. When null is returned, both head and the save set are still the caller's.
    if (ss == nullptr) {
        msg_print(117949, 52022, MSG_DEST_STDERR, "NULL param to alloc_setup_one_sslist\n");
        return nullptr;
    }
    bbb_sslist *node = static_cast<bbb_sslist *>(calloc(1, sizeof *node));
    if (node == nullptr) return nullptr;
    node->ss = ss;
    node->cloneId = cloneId;
    node->next = head;
    return node;
}

void bbb_sslist_free(bbb_sslist *list)
{
    while (list != nullptr) {
        // The successor is read before the node is freed. The save sets go with the list, so
        // nobody may free a member's save set separately or use it after this.
        bbb_sslist *next = list->next;
        ss_free(list->ss);
        free(list);
        list = next;
    }
}

void bbb_rlist_free(rlist_t *list)
{
    if (list == nullptr) return;
    // The XDR routine in free mode releases what the head entry points to, and the head itself,
    // allocated with calloc in savetime_entry, is freed after it. The list must be whole at this
    // point, because entries cut off from it are not reached.
    XDR fx{};
    fx.x_op = XDR_FREE;
    xdr_rlist_t(&fx, list);
    free(list);
}

namespace
{

// The entry of the save set id names (text for messages).
rlist_t *savetime_entry(const kpui_t &id, const char *idText, int64_t saveTime, uint64_t cloneId)
{
    ss_t *ss = calls.fetch_save_set(&id);
    if (ss == nullptr) {
        msg_print(189176, 55001, MSG_DEST_STDERR, "Unable to find backup '%s'.\n", STX_KIND_TEXT,
                  text(idText));
        return nullptr;
    }
    // Clone ID 0 means that no clone was asked for, so the lookup is made only for another value.
    // A clone the save set does not have ends in null with a message, like an unknown backup.
    if (cloneId != 0 && find_clone(ss, int64_t(cloneId)) == nullptr) {
        msg_print(
            189177, 55001, MSG_DEST_STDERR,
            "nonexistant cloneid '%s' for backup(ss_name) '%s' on host(ss_host) '%s' with backup ID '%s'.",
            STX_KIND_TEXT, dec(cloneId).c_str(), STX_KIND_SAVESET, text(ss->ss_name), STX_KIND_HOST,
            text(ss->ss_host), STX_KIND_TEXT, text(idText));
        ss_free(ss);
        return nullptr;
    }
    rlist_t *entry = static_cast<rlist_t *>(calloc(1, sizeof *entry));
    if (entry != nullptr) {
        // In these entries last carries the clone ID and not a time, while first carries the save
        // time. bbb_check_local_clone reads the clone of the stream back from the same field. A
        // failed allocation returns null without a message.
        entry->ssid = ss->ss_ssid;
        entry->first = saveTime;
        entry->last = int64_t(cloneId);
    }
    ss_free(ss);
    return entry;
}

} // namespace

rlist_t *bbb_savetime_entry(const char *ssid, int64_t saveTime, uint64_t cloneId)
{
    // A clone inside the ID text is parsed and then ignored: only the cloneId argument selects
    // one. For an ID with clone 7 in its text and cloneId 0 the entry asks for no clone.
    kpui_t id{};
    unsigned long ignored = 0;
    if (!parse_backup_id(ssid, &id, &ignored)) {
        msg_print(189176, 55001, MSG_DEST_STDERR, "Unable to find backup '%s'.\n", STX_KIND_TEXT, text(ssid));
        return nullptr;
    }
    return savetime_entry(id, ssid, saveTime, cloneId);
}

rlist_t *bbb_build_savetime_list(const bbb_sslist *list, int count)
{
    if (list == nullptr || count <= 0) {
        msg_print(102543, 50000, MSG_DEST_STDERR, "The save set list is empty.\n");
        return nullptr;
    }
    // The tail pointer addresses the link to fill next, so entries keep the order of the input
    // list and the first one needs no special case. The walk ends at count members or at the end
    // of the list, whichever comes first.
    rlist_t *head = nullptr, **tail = &head;
    for (const bbb_sslist *n = list; n != nullptr && count > 0; n = n->next, count--) {
        std::string ssid = id_text(n->ss->ss_ssid);
        BBB_DEBUG(1, "Savetime: %s, ssid: %s.\n", dec(uint64_t(n->ss->ss_time)).c_str(), ssid.c_str());
        rlist_t *entry = savetime_entry(n->ss->ss_ssid, ssid.c_str(), n->ss->ss_time, n->cloneId);
        // The list is all or nothing: one member that cannot be found frees the entries made so
        // far and returns null, so a caller never gets a chain with a gap.
        if (entry == nullptr) {
            bbb_rlist_free(head);
            return nullptr;
        }
        *tail = entry;
        tail = &entry->next;
    }
    return head;
}

std::vector<XdrMmdSegment> bbb_recover_segments(const rlist_t *list)
{
    std::vector<XdrMmdSegment> out;
    for (const rlist_t *e = list; e != nullptr; e = e->next) {
        XdrMmdSegment s;
        s.ssid = e->ssid;
        s.first = e->first;
        s.last = e->last;
        // An entry's chunks lie in linked blocks, each with its own array, and the end values of
        // them all are added up. Two chunks with ends 100 and 50 add 150, and an entry without
        // chunks adds nothing but still yields a segment.
        for (const rchnk_t *n = e->chunks; n != nullptr; n = n->next)
            for (uint32_t i = 0; i < n->chunks_len; i++)
                s.length += n->chunks_val[i].end;
        out.push_back(s);
    }
    return out;
}

// ---- checks ----

bool bbb_is_recoverable_ss(const ss_t *ss)
{
    // The attribute has to be exactly "Yes", while the 18 characters of the disaster recovery
    // prefix are compared without regard to case. A name holding both '<' and '>' is refused with
    // a message, since the user can name the actual backup instead. The other refusals are silent.
    if (ss == nullptr) return false;
    const char *bbb = attrlist_getvalue(ss->ss_al, "*BlockBasedBackup");
    if (bbb == nullptr || strcmp(bbb, "Yes") != 0) return false;
    const char *name = text(ss->ss_name);
    if (strncasecmp(name, "DISASTER_RECOVERY:", 18) == 0) return false;
    if (strchr(name, '<') != nullptr && strchr(name, '>') != nullptr) {
        msg_print(
            189189, 52000, MSG_DEST_STDERR,
            "BBB PSS pseudo backups cannot be recovered... Recover the actual backup without prefix \n");
        return false;
    }
    BBB_DEBUG(1, "Backup ID is valid and recoverable by BBB \n");
    return true;
}

uint64_t bbb_current_clone_id()
{
    return currentCloneId;
}

int bbb_get_clone_device_state(const ss_t *ss, uint64_t *cloneId)
{
    // The results are 1 for a disk type device, 3 for the cloud tier and 2 when neither was found
    // for the wanted clone. In si mode the answer is 1 at once, and neither *cloneId nor the
    // current clone ID is written.
    if (si_mode()) return 1;
    int state = 2;
    uint64_t wanted = cloneId != nullptr ? *cloneId : 0;
    for (uint32_t i = 0; ss != nullptr && i < ss->ss_clones.ss_clones_len; i++) {
        const ssclone_t &c = ss->ss_clones.ss_clones_val[i];
        if (bad_clone(c)) continue;
        vol_t *vol = clone_volume(c);
        if (vol == nullptr) continue;
        BBB_DEBUG(1, " SS volume is of family %s\n", text(vol->v_family));
        BBB_DEBUG(1, " SS volume is of type %s\n", text(vol->v_mtype));
        // Without a requested clone the first usable clone whose volume can be fetched becomes the
        // wanted one, before its device is looked at. With clone 5 on tape and clone 6 on
        // "adv_file", 5 is chosen, 6 no longer matches and the state stays 2.
        if (wanted == 0) wanted = uint64_t(c.ssc_cloneid);
        bool isWanted = uint64_t(c.ssc_cloneid) == wanted;
        bool disk = vol->v_family != nullptr && strcmp(vol->v_family, "disk") == 0;
        // The type is copied because the volume that holds the text is freed on the next line and
        // the type is still compared afterwards.
        std::string type = text(vol->v_mtype);
        vol_free(vol);
        if (!disk || !isWanted) continue;
        if (disk_type(type.c_str())) {
            state = 1;
            break;
        }
        if (type == "ZQ Cloud Tier") state = 3;
    }
    if (cloneId != nullptr) *cloneId = wanted;
    currentCloneId = wanted;
    return state;
}

int bbb_check_volume_online(bbb_recover_ctx *ctx)
{
    // No media database is asked in si mode, so the volume counts as online and tapeFlow keeps its
    // value.
    if (si_mode()) return 1;
    kpui_t id{};
    unsigned long clone = 0;
    if (!parse_backup_id(ctx->backupId, &id, &clone)) {
        msg_print(69918, 3, MSG_DEST_STDERR, "Failed to parse ssid `%s'\n", STX_KIND_TEXT,
                  text(ctx->backupId));
        return 0;
    }
    std::string ssidText = id_text(id);
    if (clone != 0)
        BBB_DEBUG(1, "CloneID %s is provided as part of the ssid.\n", dec(clone).c_str());
    else
        BBB_DEBUG(1, "CloneID is not provided as part of the ssid.\n");
    ss_t *ss = calls.fetch_save_set(&id);
    if (ss == nullptr) {
        msg_print(82360, 3, MSG_DEST_STDERR, "Failed to get save set for ssid %s.", STX_KIND_TEXT,
                  ssidText.c_str());
        return 0;
    }
    int result = 0;
    // The loop ends at the first clone that will do. A clone named in the backup ID is the only
    // one tried, whereas without one the clones are tried in the save set's order.
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len && result == 0; i++) {
        const ssclone_t &c = ss->ss_clones.ss_clones_val[i];
        std::string cloneText = dec(uint64_t(c.ssc_cloneid));
        if (clone != 0) {
            if (uint64_t(c.ssc_cloneid) != clone) {
                BBB_DEBUG(1, "CloneID %s did not match with the given clone id. Continuing.\n",
                          cloneText.c_str());
                continue;
            }
            // An incomplete or suspect clone that the user named is an error of its own and
            // returns at once, while an unnamed one is passed over below and the next is tried.
            if (bad_clone(c)) {
                msg_print(
                    146804, 55000, MSG_DEST_STDERR,
                    "Given Clone id  %s is marked as incomplete or suspected. \tPlease provide a completed "
                    "cloneid\n",
                    STX_KIND_TEXT, cloneText.c_str());
                ss_free(ss);
                return 0;
            }
            vol_t *vol = clone_volume(c);
            if (vol != nullptr) vol_free(vol);
            // For a named clone no volume name is given, so all required volumes have to be
            // online, whichever they are. If they are not, the break still ends the search and the
            // general message below is printed.
            if (volumes_online(ssidText.c_str(), nullptr, cloneText.c_str(), nullptr)) result = 1;
            break;
        }
        if (bad_clone(c)) {
            msg_print(146806, 50000, MSG_DEST_STDOUT,
                      "Clone id  %s is marked as incomplete or suspected.Ignoring this ID for recovery.\n",
                      STX_KIND_TEXT, cloneText.c_str());
            continue;
        }
        BBB_DEBUG(1, "Obtained Clone id %s.\n", cloneText.c_str());
        // This is stored before the clone's volume is checked. After a search without success it
        // therefore holds the last usable clone tried, and its value alone does not tell that a
        // volume was found.
        currentCloneId = uint64_t(c.ssc_cloneid);
        vol_t *vol = clone_volume(c);
        if (vol == nullptr) continue;
        std::string volName = text(vol->v_name), type = text(vol->v_mtype);
        vol_free(vol);
        bool matched = false;
        // The two conditions answer different questions: the result says that no required volume
        // is off-line, and matched says that this clone's volume is among them. Both are needed to
        // accept the clone.
        if (!volumes_online(ssidText.c_str(), volName.c_str(), cloneText.c_str(), &matched) || !matched)
            continue;
        bool diskLike = disk_type(type.c_str()) || type == "ZQ Cloud Tier";
        // The target decides between the two kinds of recovery. Without one the files are read
        // from a mounted image, so a clone on another device than a disk type or the cloud tier is
        // turned down and the search goes on to the next clone.
        if (ctx->target == nullptr || *ctx->target == '\0') {
            if (diskLike) {
                BBB_DEBUG(1, "Performing a recovery of ssid '%s' from a disk type device.\n",
                          ssidText.c_str());
                result = 1;
            } else {
                msg_print(
                    146807, 50000, MSG_DEST_STDOUT,
                    "Cannot continue performing a file level recovery of ssid '%s' from a non disk type "
                    "device.\n",
                    STX_KIND_TEXT, ssidText.c_str());
            }
        } else if (ss->ss_level == 0) {
            // A full backup can also be restored to a target from a non-disk device. tapeFlow
            // records that choice in the request, so this check has a side effect that the steps
            // after it can see. An incremental is accepted without a look at the device type.
            if (!diskLike) {
                BBB_DEBUG(1, "Enabling the tape work flow for image recovery.\n");
                msg_print(146808, 50000, MSG_DEST_STDOUT,
                          "Performing a image level recovery of ssid '%s' from a non-disk type device.\n",
                          STX_KIND_TEXT, ssidText.c_str());
                ctx->tapeFlow = 1;
            }
            result = 1;
        } else {
            result = 1;
        }
    }
    if (result == 0)
        msg_print(
            146809, 55000, MSG_DEST_STDERR,
            "Could not obtain a volume for recovering the ssid %s. Please try by providing a cloneid along "
            "with the ssid.\n",
            STX_KIND_TEXT, ssidText.c_str());
    ss_free(ss);
    return result;
}

void bbb_check_local_clone(const char *backupId, uint64_t requestedClone, const recstream_info *recoverInfo)
{
    BBB_DEBUG(1, "Trying to see if we are getting proper rstart_reply.\n");
    kpui_t id{};
    unsigned long clone = 0;
    if (!parse_backup_id(backupId, &id, &clone))
        errfailure::raise(msg_create(69918, 5, "Failed to parse ssid `%s'\n", STX_KIND_TEXT, text(backupId)));
    ss_t *ss = calls.fetch_save_set(&id);
    if (ss == nullptr)
        errfailure::raise(
            msg_create(164712, 5, "Failed to locate ssid %s.\n", STX_KIND_TEXT, text(backupId)));
    // The state function writes the clone it settled on through its pointer, so it works on a copy
    // and the comparison below still uses the clone the caller asked for.
    uint64_t cloneId = requestedClone;
    int state = bbb_get_clone_device_state(ss, &cloneId);
    ss_free(ss);
    // A stream without a list counts as clone 0. The field last holds the clone ID of the stream,
    // as set for entries in savetime_entry.
    uint64_t streamClone =
        recoverInfo != nullptr && recoverInfo->rlist != nullptr ? uint64_t(recoverInfo->rlist->last) : 0;
    BBB_DEBUG(1, "Backup state is '%d'.\n", state);
    BBB_DEBUG(1, "Requested cloneid is %s.\n", dec(requestedClone).c_str());
    BBB_DEBUG(1, "Got recstream_info for the cloneid %s.\n", dec(streamClone).c_str());
    // Only the cloud tier state can raise this. With clone 7 requested and a stream for clone 9,
    // the message names 9 as the one to try. With requestedClone 0 a stream that carries a clone
    // ID differs too and is reported.
    if (state == 3 && streamClone != requestedClone)
        errfailure::raise(msg_create(
            164713, 5,
            "Another clone (cloneid : %s) exists locally. Please try recover by giving this cloneid.\n",
            STX_KIND_TEXT, dec(streamClone).c_str()));
}

bool bbb_check_writable_target(const char *path)
{
    struct statvfs st;
    // Only a file system that reports itself read-only is refused. A null path, or one that
    // statvfs cannot examine, passes here and is left to the steps that use it.
    if (path != nullptr && statvfs(path, &st) == 0 && (st.f_flag & ST_RDONLY) != 0) {
        msg_print(197721, 55000, MSG_DEST_STDERR, "Unable to recover a backup to read-only file system.\n");
        return false;
    }
    return true;
}

char bbb_confirm_image_target(const bbb_recover_ctx *ctx)
{
    // 'E' here means that there is no target to ask about. confirm_target stops only on 'N' or
    // 'n', so a file-level recovery goes on without a question.
    if (ctx == nullptr || ctx->target == nullptr || *ctx->target == '\0') return 'E';
    msg_print(189188, 50000, MSG_DEST_STDOUT,
              "Performing block based image recovery of backup ID '%s' on '%s'.\n", STX_KIND_TEXT,
              text(ctx->backupId), STX_KIND_PATH, ctx->target);
    switch (ctx->answer) {
    case 'N':
    case 'n':
    case 'Y':
    case 'y':
        return ctx->answer;
    // Rename and overwrite have no meaning for a whole volume, so such an answer is reported and
    // then treated as if none had been given: the user is asked below.
    case 'R':
    case 'r':
    case 'O':
    case 'o':
        msg_print(145896, 50000, MSG_DEST_STDERR,
                  "Rename(r) and Overwrite(o) options are not supported with i flag in case of blocked based "
                  "image recovery\n");
        break;
    default:
        break;
    }
    msg_print(99282, 50000, MSG_DEST_STDERR, "Any existing data on '%s' will be lost.\n", STX_KIND_PATH,
              ctx->target);
    char reply = ask_overwrite(ctx->target);
    // No terminal and no answer file: the target is never overwritten unasked.
    if (reply == 'E') {
        msg_print(0, 55000, MSG_DEST_STDERR,
                  "No answer to the overwrite question could be read, so '%s' is left as it is: give -i Y to "
                  "overwrite it.\n",
                  STX_KIND_PATH, ctx->target);
        return 'N';
    }
    return reply;
}

void bbb_usage(int first)
{
    if (first)
        msg_print(20493, 50000, MSG_DEST_STDERR, "Usage:\n");
    else
        msg_print(6520, 50000, MSG_DEST_STDERR, "\tor\n");
    msg_print(
        136438, 50000, MSG_DEST_STDERR,
        "       %s -S ssid[/clone id] [-s server] [-r Image recovery volume target] [-l Disk clone pool]\n",
        STX_KIND_PROGRAM, program_invocation_short_name);
}

// ---- sessions ----

namespace
{

// Steps 4 to 6: runtime, server, session. *found gets a looked-up server (the caller frees it).
void open_server_session(const char *&server, char **found)
{
    *found = nullptr;
    // The three steps depend on each other: the runtime has to be up before a server is looked up,
    // and the name is needed to open the session. Each failure throws, and a name found before it
    // is already in *found for the caller to free.
    if (!calls.runtime_init(nullptr))
        errfailure::raise(
            msg_create(134788, 55000,
                       "Problem encounterd druing initialization steps for the calling Network program.\n"));
    if (server == nullptr) {
        *found = calls.find_server(nullptr);
        if (*found == nullptr) errfailure::raise(msg_create(134789, 55000, "Unable to find server name.\n"));
        // server is the caller's variable and now points at the looked-up string, so *found has to
        // be freed only after the last use of server.
        server = *found;
    }
    // An open session is reused as it is. Only a new one is opened and then bound.
    if (get_bxr_t_varp()->bxr_clnt == nullptr) {
        errfailure::raise(calls.open_session(server));
        errfailure::raise(calls.rebind());
    }
}

void check_online(bbb_recover_ctx *ctx, const char *client)
{
    msg_print(178949, 210000, MSG_DEST_STDOUT,
              "Checking if the volume on which the save set '%s' with save set ID '%s' resides is online or "
              "offline for the recovery on the client '%s'.\n",
              STX_KIND_SAVESET, text(ctx->ssName), STX_KIND_TEXT, text(ctx->backupId), STX_KIND_HOST,
              text(client));
    // The check also fills in tapeFlow of the request when it meets a non-disk device, so it has
    // to run before a step that depends on that field.
    if (!bbb_check_volume_online(ctx))
        errfailure::raise(msg_create(189182, 55000, "Required volume for the backup '%s' is offline.\n",
                                     STX_KIND_TEXT, text(ctx->backupId)));
}

// The save set of the request's backup ID without its clone (the caller frees it).
ss_t *request_save_set(const bbb_recover_ctx *ctx)
{
    kpui_t id{};
    unsigned long clone = 0;
    // Failures are thrown, so a returned save set is never null and the callers use it without a
    // test.
    if (!parse_backup_id(ctx->backupId, &id, &clone))
        errfailure::raise(msg_create(189183, 55000, "Unable to check backup name %s.\n", STX_KIND_SAVESET,
                                     text(ctx->ssName)));
    ss_t *ss = calls.fetch_save_set(&id);
    if (ss == nullptr)
        errfailure::raise(msg_create(189180, 55000, "No backup found with backup ID '%s'.\n", STX_KIND_TEXT,
                                     text(ctx->backupId)));
    return ss;
}

} // namespace

void bbb_recover_session_init(bbb_recover_ctx *ctx, const char *server, attrlist *outAttributes)
{
    mmdb_server(server);
    // The copy is made before the steps that can throw, so the caller has attributes to free on
    // failure too.
    if (outAttributes != nullptr) *outAttributes = attrlist_dup(get_recover_attrs());
    // The session opened here is ended and the server's name freed on every road out.
    struct Session {
        char *found = nullptr;
        // This is read when the guard is built, before open_server_session runs. It is true only
        // when there was no session yet, so a session that the caller had opened survives this
        // check.
        bool opened = get_bxr_t_varp()->bxr_clnt == nullptr;
        ~Session()
        {
            if (opened) bxr_exit();
            free(found);
        }
    } session;
    // The name goes straight into the guard, so it is freed even when the opening or one of the
    // checks after it throws.
    open_server_session(server, &session.found);
    if (!bbb_check_writable_target(ctx->target))
        errfailure::raise(msg_create(197716, 55000, "Unable to validate the restore volume.\n"));
    check_online(ctx, get_recover_client());
}

namespace
{

// The task's recover session, its media binding and its part of the image.
void recover_task(bbb_recover_ctx *ctx, const char *server, bxr_t *creatorState)
{
    bxr_t *t = get_bxr_t_varp();
    // The mode comes first because authentication is followed by steps that ask si_mode(), among
    // them the form of IDs and whether the media database is used. Without a creator state this
    // thread's own value stays.
    t->si_mode = creatorState != nullptr ? creatorState->si_mode : t->si_mode;
    krzm_authinit(server, "recover", -1, nullptr);
    open_task_session(server, 84413, "Failed to initialize recover session with BXR server %s: %s\n");
    // rebind_after always throws when it is given an error, so the code below can rely on a backup
    // ID that is neither null nor empty.
    if (ctx->backupId == nullptr || *ctx->backupId == '\0')
        rebind_after(
            errfailure::of(msg_create(178947, 215000, "No save set ID was specified for recovery.\n\n")));
    mmdb_server(server);
    if (si_mode()) {
        attrlist attrs = attrlist_dup(get_recover_attrs());
        mmdb_set_server_independent(1, attrs);
        attrlist_free(attrs);
    }
    BBB_DEBUG(1, "Image level recovery is triggered.\n");
    const char *cloud = get_recover_attr("DFA_SI_USE_CLOUD");
    if (cloud != nullptr && strcasecmp(cloud, "True") == 0)
        BBB_DEBUG(
            1, "Cloud copy detected in BBBRecoverThread, using SSID '%s' for both catalog and file access\n",
            text(ctx->backupId));
    else
        BBB_DEBUG(1, "Non-cloud copy detected in BBBRecoverThread, using SSID '%s'\n", text(ctx->backupId));

    ss_t *ss = nullptr;
    rlist_t *entry = nullptr;
    rstart_reply reply;
    // start_recover frees the reply before its first try, so it has to be zeroed before it is
    // handed over.
    memset(&reply, 0, sizeof reply);
    // The error is kept here so that there is one cleanup for success and failure. It is thrown
    // again by rebind_after, once everything is released.
    std::optional<errfailure> failure;
    try {
        ss = request_save_set(ctx);
        // The request's save time replaces the one from the database, so the save set given to the
        // restore and the entry built next name the same time.
        ss->ss_time = ctx->saveTime;
        entry = bbb_savetime_entry(ctx->backupId, ctx->saveTime, 0);
        if (entry == nullptr)
            errfailure::raise(msg_create(189180, 55000, "No backup found with backup ID '%s'.\n",
                                         STX_KIND_TEXT, text(ctx->backupId)));
        install_callout();
        msg_print(188715, 50000, MSG_DEST_STDOUT,
                  "Attempting to start recover session with server for the backup '%s'.\n", STX_KIND_TEXT,
                  text(ctx->backupId));
        start_recover(entry, &reply, RSTART_TRIES, 94556,
                      "Failed to start recover session with server. Will retry %d times to establish the "
                      "session.\n",
                      ctx->ssName, false);
        msg_print(178955, 210000, MSG_DEST_STDOUT,
                  "Started the recovery session with server for the save set '%s'.\n", STX_KIND_SAVESET,
                  text(ctx->ssName));
        errfailure::raise(calls.bind_media(reply.rsi, server, text(ss->ss_host)));
        // This is the last quit test before the target is written. A quit during the restore is
        // caught by the test after it, which turns an apparently finished restore into an error.
        if (Quit != 0) errfailure::raise(msg_create(67841, 55000, "An interrupt was received.\n"));
        restore_full_image(ctx, reply.rsi, ss, false);
        if (Quit == 1) errfailure::raise(msg_create(99288, 55000, "Recover was interrupted\n"));
    } catch (const errfailure &x) {
        failure = x;
    }
    // All three are released before rebind_after, because that call throws when there was an error
    // and nothing behind it would run.
    free_reply(&reply);
    bbb_rlist_free(entry);
    ss_free(ss);
    rebind_after(failure);
}

} // namespace

void BBBRecoverThread(bbb_recover_ctx *ctx, const char *server, bxr_t *creatorState)
{
    BBB_DEBUG(1, "Entering BBBRecoverThread()\n");
    // Errors leave this function as exceptions. A caller that runs it as the body of a thread has
    // to catch them there, since an exception that leaves a thread's function ends the process.
    recover_task(ctx, server, creatorState);
}

namespace
{

// What the steps of the restore of an incremental's chain share.
struct chain_restore {
    bbb_recover_ctx *ctx;
    const char *server;
    const char *client;
    const char *function;       // the name the debug lines give
    unsigned long clone = 0;    // of the backup ID
    // The list and the descriptors run in opposite directions: the list begins with the requested
    // backup, and the descriptors end with it.
    bbb_sslist *list = nullptr; // the chain, newest first
    int count = 0;              // its members
    rlist_t *entries = nullptr; // their save times
    // One slot per member, oldest first. A slot holds -1 until its file is open.
    std::vector<int64_t> descriptors{};
    rstart_reply reply{};
    XDR *xdrs = nullptr;
    drfile_info_t *record = nullptr; // the requested backup's direct file
    std::string devicePath{};
    fsys_handle handle{};
    // Only these slots are closed by close_chain. The requested backup's descriptor came with the
    // direct file's record, so it is not listed here.
    std::vector<int> opened{}; // slots opened here
};

// The save set of the backup ID (the caller's). These end the run as failures: nothing was
// restored.
ss_t *fetch_requested_save_set(chain_restore &c)
{
    kpui_t id{};
    if (!parse_backup_id(c.ctx->backupId, &id, &c.clone)) {
        msg_print(189179, 55000, MSG_DEST_STDERR, "Unable to check backup name '%s'.\n", STX_KIND_SAVESET,
                  text(c.ctx->ssName));
        errfailure::raise(msg_create(189179, 55000, "Unable to check backup name '%s'.\n", STX_KIND_SAVESET,
                                     text(c.ctx->ssName)));
    }
    ss_t *requested = calls.fetch_save_set(&id);
    if (requested == nullptr) {
        msg_print(189180, 55000, MSG_DEST_STDERR, "No backup found with backup ID '%s'.\n", STX_KIND_TEXT,
                  text(c.ctx->backupId));
        errfailure::raise(msg_create(189180, 55000, "No backup found with backup ID '%s'.\n", STX_KIND_TEXT,
                                     text(c.ctx->backupId)));
    }
    return requested;
}

// The chain, oldest first, put together newest first with its save times; a chain the server
// cannot tell is the requested backup alone.
void build_chain_list(chain_restore &c, ss_t *requested)
{
    std::vector<ss_t *> chain;
    // A save set of level -2 is taken alone without asking for a chain. For the others the server
    // is asked for members up to the save time of the requested backup.
    if (requested->ss_level != -2) {
        try {
            errfailure::raise(calls.query_chain(text(requested->ss_host), text(requested->ss_name),
                                                requested->ss_time, chain));
        } catch (const errfailure &x) {
            post(x);
            // The query may have added members before it failed. They are freed and the list
            // emptied, so a part of a chain is never mistaken for the whole.
            for (ss_t *s : chain)
                ss_free(s);
            chain.clear();
        }
    }
    // Exactly one owner remains for each save set. Either the requested one moves into the empty
    // chain, or the server's chain is used as it came and the separately fetched copy is freed.
    if (chain.empty())
        chain.push_back(requested);
    else
        ss_free(requested);
    // Each member is put before the former ones, which turns the order round: a full F with
    // incrementals A and B, given as F, A, B, becomes B, A, F. Later steps rely on the requested
    // backup being first.
    for (ss_t *s : chain)
        c.list = alloc_setup_one_sslist(c.list, s, 0);
    c.count = int(chain.size());
    // Null comes back when a member has no entry. start_chain_session tests for that inside the
    // guarded steps, so the close still runs.
    c.entries = bbb_build_savetime_list(c.list, c.count);
    c.descriptors.assign(size_t(c.count), -1);
}

// The recover stream of the requested backup.
void start_chain_session(chain_restore &c)
{
    if (c.entries == nullptr) errfailure::raise(msg_create(102543, 50000, "The save set list is empty.\n"));
    // The list is cut after its first entry only for the length of the start. Both ways out put
    // the rest back, since bbb_rlist_free would otherwise not reach the older entries.
    rlist_t *rest = c.entries->next;
    c.entries->next = nullptr; // only the requested backup goes in the recover request
    try {
        start_recover(c.entries, &c.reply, RSTART_TRIES_CHAIN, 139548,
                      "Failed to get recover stream info from server. Will retry %d times to get it.\n",
                      c.ctx->ssName, true);
    } catch (...) { // whatever ends the start, the list is whole again
        c.entries->next = rest;
        throw;
    }
    c.entries->next = rest;
}

void bind_chain_media(chain_restore &c)
{
    try {
        errfailure::raise(calls.bind_media(c.reply.rsi, c.server, text(c.client)));
    } catch (const errfailure &x) {
        msg_print(178942, 215000, MSG_DEST_STDERR, "Unable to bind to media. Error: %s.\n", STX_KIND_ERRTEXT,
                  text(x.info()->text));
        throw;
    }
}

// The media information of the stream, through the share and else through the appliance.
void retrieve_chain_media(chain_restore &c)
{
    try {
        errfailure::raise(calls.retrieve_info(c.reply.rsi, &c.xdrs));
        return;
    } catch (const errfailure &x) {
        BBB_DEBUG(1, "%s: mm_retrieve_rs_info failed.", c.function);
        BBB_DEBUG(1, "Unable to retreive media information, error = %s\n", text(x.info()->text));
        BBB_DEBUG(1, "Disabling CIFS and trying via Quoralink.\n");
    }
    // Whatever the failed call left in the pointer is dropped, so that close_chain does not detach
    // a stream that was never handed over.
    c.xdrs = nullptr;
    clear_share_switch();
    try {
        errfailure::raise(calls.retrieve_info(c.reply.rsi, &c.xdrs));
    } catch (const errfailure &x) {
        BBB_DEBUG(1, "Unable to access the direct file via Quoralink.\n");
        post(x);
        try {
            // This only helps to explain the failure: when another clone exists locally, its ID is
            // posted. The bare throw after the inner handler has ended raises the media error
            // again, so the explanation never replaces the cause.
            bbb_check_local_clone(c.ctx->backupId, c.clone, c.reply.rsi);
        } catch (const errfailure &le) {
            post(le);
        }
        throw;
    }
}

// The direct file's record of the media information.
void require_device_record(chain_restore &c)
{
    // The record is taken from the stream and used up to the merge, so the stream is detached only
    // in close_chain.
    c.record = c.xdrs != nullptr ? dfr_record(c.xdrs) : nullptr;
    if (c.record != nullptr) return;
    errfailure::raise(
        msg_create(134489, 55000,
                   "Device is not configured for '%s'. Recovery of block based backup enabled save sets "
                   "requires device properties to be configured for '%s'. Please ensure a CIFS / NFS "
                   "share is updated in the '%s' field along with '%s' and '%s'",
                   STX_KIND_TEXT, "Client direct", STX_KIND_TEXT, "Client direct", STX_KIND_TEXT,
                   "device access information", STX_KIND_TEXT, "remote user", STX_KIND_TEXT, "password"));
}

// The device path the chain's files lie below.
void read_device_path(chain_restore &c)
{
    std::optional<errfailure> failure;
    char *host = nullptr, *path = nullptr, *third = nullptr;
    if (si_mode()) {
        // The attribute's text is duplicated so that the common free below fits both roads. A
        // missing attribute gives an empty device path.
        path = strdup(text(get_recover_attr("Server independent device path")));
    } else {
        try {
            errfailure::raise(
                mm_get_device_and_host(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, &host, &path, &third));
        } catch (const errfailure &x) {
            BBB_DEBUG(1, "%s: mm_get_device_and_host failed.", c.function);
            msg_print(102557, 55000, MSG_DEST_STDERR,
                      "Unable to get media location information, error = %s\n", STX_KIND_ERRTEXT,
                      text(x.info()->text));
            // The error is kept until the strings that the call may have set are freed, and only
            // then thrown.
            failure = x;
        }
    }
    if (path != nullptr) c.devicePath = path;
    free(host);
    free(path);
    free(third);
    if (failure) throw *failure;
}

// The handle of the device the record names: the file device first, then the appliance, then
// the cloud gateway; the requested backup's descriptor is the last slot.
void choose_device_handle(chain_restore &c)
{
    const drfile_info_t *record = c.record;
    // Without a device entry the older members could not be opened, so the run stops here. The
    // same text is printed for the user and thrown for the caller.
    if (record->aftd == nullptr && record->zq == nullptr && record->nm == nullptr) {
        BBB_DEBUG(1, "%s: device information set to NULL", c.function);
        msg_print(102558, 55000, MSG_DEST_STDERR,
                  "Unable to retreive AFTD save set information from the device.\n");
        // Nothing can be read: a failure, not a success.
        errfailure::raise(
            msg_create(102558, 55000, "Unable to retreive AFTD save set information from the device.\n"));
    }
    if (record->aftd != nullptr)
        c.handle = {DEV_TYPE_AFTD, record->aftd};
    else if (record->zq != nullptr)
        c.handle = {DEV_TYPE_ZQ, record->zq};
    else if (record->nm != nullptr)
        c.handle = {DEV_TYPE_NM, record->nm};
    if (c.handle.info == nullptr)
        errfailure::raise(msg_create(163873, 215000, "BBB does not support recover for this device."));
    // With three members this is slot 2. There is always a slot, because build_chain_list puts the
    // requested backup into an empty chain.
    c.descriptors[size_t(c.count - 1)] = record->fd;
}

// The file of one older member of the chain into its slot.
void open_chain_member(chain_restore &c, const bbb_sslist *n, int slot)
{
    std::string ssidText = id_text(n->ss->ss_ssid);
    ss_t *member = calls.fetch_save_set(&n->ss->ss_ssid);
    if (member == nullptr)
        msg_print(3884, 85004, MSG_DEST_STDERR, "No save-set found in media database for [%s].\n",
                  STX_KIND_TEXT, ssidText.c_str());
    const char *vhdxPath = member != nullptr ? attrlist_getvalue(member->ss_al, "*VHDX_PATH") : nullptr;
    // The stored path ends in the member's save-set id: anything else (a folder, "..")
    // would open some other file as a member of the chain.
    kpui_t memberId{};
    char *idEnd = nullptr;
    // The length is tested before the offset is added, so a stored path that is too short gives
    // null instead of a pointer behind its end.
    const char *idStart =
        vhdxPath != nullptr && strlen(vhdxPath) > VHDX_PATH_ID_AT ? vhdxPath + VHDX_PATH_ID_AT : nullptr;
    // The rest of the path must be one save-set ID and nothing more: no '/', a successful parse,
    // at least one character used and none left over. Each failure leads to the one error below,
    // as does a missing member or attribute.
    if (idStart != nullptr &&
        (strchr(idStart, '/') != nullptr || string_to_kpui(idStart, &memberId, &idEnd) == -1 ||
         idEnd == nullptr || idEnd == idStart || *idEnd != '\0'))
        idStart = nullptr;
    if (idStart == nullptr) {
        ss_free(member);
        post_and_raise(errfailure::of(
            msg_create(102560, 55000,
                       "Unable to get save set path in the media from the media database for save set "
                       "%s.\n",
                       STX_KIND_TEXT, ssidText.c_str())));
    }
    // The text belongs to the member's attributes, which go away with the member on the next line,
    // so it is copied first.
    std::string idPart = idStart;
    ss_free(member);
    uint32_t h1 = 0, h2 = 0;
    // The two numbers computed from the ID name the two folder levels below the device path,
    // printed with at least two digits: 3 and 41 give "/03/41/" followed by the ID.
    mm_direct_file_compute_hashes(memberId, &h1, &h2);
    char file[BBB_PATH_SIZE];
    snprintf(file, sizeof file, "%s/%02d/%02d/%s", c.devicePath.c_str(), int(h1), int(h2), idPart.c_str());
    int fd = -1;
    bool opened = true;
    try {
        errfailure::raise(fsys_open(&c.handle, file, 0, 0600, 0, &fd));
    } catch (const errfailure &) {
        // The open's own error is not passed on. An error and a negative descriptor both end in
        // the one message that names the save set.
        opened = false;
    }
    if (!opened || fd < 0)
        post_and_raise(errfailure::of(
            msg_create(102559, 55000, "Unable to open file handle for block based backup save set %s.\n",
                       STX_KIND_TEXT, ssidText.c_str())));
    c.descriptors[size_t(slot)] = fd;
    // The slot is noted only after a successful open, so close_chain never closes a slot that
    // still holds -1.
    c.opened.push_back(slot);
}

// The files of the older members, newest first into the slots before the requested backup's.
void open_chain_members(chain_restore &c)
{
    msg_print(178945, 210000, MSG_DEST_STDOUT,
              "Opening the file handles for the block based save sets for the recovery on the client '%s'.\n",
              STX_KIND_HOST, text(c.client));
    // The requested backup has the last slot already, so the walk begins at the second list member
    // and the slot before it. For the list B, A, F the files go to A in slot 1 and F in slot 0,
    // which leaves F, A, B: oldest first, as the merge gets them.
    int slot = c.count - 2;
    for (const bbb_sslist *n = c.list != nullptr ? c.list->next : nullptr; n != nullptr && slot >= 0;
         n = n->next, slot--) {
        // A quit is honoured between two files. Those opened so far are closed by close_chain.
        if (Quit != 0) errfailure::raise(msg_create(99288, 55000, "Recover was interrupted\n"));
        open_chain_member(c, n, slot);
    }
}

// The merged chain onto the target. A chain with a member missing never comes here.
void merge_chain(chain_restore &c)
{
    msg_print(178946, 210000, MSG_DEST_STDOUT,
              "Loading the DestructiveRecover library and performing the image recovery without mounting the "
              "save set '%s' with the save set ID '%s' on to the target '%s' for the client '%s'.\n",
              STX_KIND_SAVESET, text(c.ctx->ssName), STX_KIND_TEXT, text(c.ctx->backupId), STX_KIND_PATH,
              text(c.ctx->target), STX_KIND_HOST, text(c.client));
    // The descriptors pass as a plain array with its count, so the vector must not change while
    // the merge runs. A false result is posted and thrown, and the chain is closed by the caller.
    if (bbb_restore_merged_chain(c.descriptors.data(), c.count, c.ctx, c.record)) {
        msg_print(102567, 50000, MSG_DEST_STDOUT, "Merge of block based backup chain complete.\n");
        return;
    }
    post_and_raise(errfailure::of(msg_create(127288, 55000, "Merge of block based backup chain failed.")));
}

// The files opened here, the media session and what the chain's steps held.
void close_chain(chain_restore &c)
{
    // The files are closed first, while the device handle and the media session still exist. An
    // error of a close is freed and dropped, since the outcome of the merge is already settled.
    for (int slot : c.opened)
        err_free(fsys_close(&c.handle, int(c.descriptors[size_t(slot)])));
    if (c.xdrs != nullptr) xdrimmediate_detach(c.xdrs);
    bxr_t *t = get_bxr_t_varp();
    // The session's end needs the value held in the reply, so it has to come before free_reply.
    // When the start gave no binding, or in si mode, there is no media session to end.
    if (!si_mode() && t->bxr_sc.bxr_mm_handle != nullptr && c.reply.rsi != nullptr) {
        rstatus_reply status;
        memset(&status, 0, sizeof status);
        err_free(mm_rend(&t->bxr_sc.bxr_mm_handle, uint32_t(c.reply.rsi->w[1]), &status));
        __krzm_xdr_free(xdr_untyped<rstatus_reply, xdr_rstatus_reply>, &status);
        mm_exit(&t->bxr_sc.bxr_mm_handle);
    }
    free_reply(&c.reply);
    bbb_rlist_free(c.entries);
    bbb_sslist_free(c.list);
    // The server session goes last, after the media session that was reached through its handle.
    bxr_exit();
}

} // namespace

void bbb_start_recover_ssets(bbb_recover_ctx *ctx, const char *server)
{
    krzm_authinit(server, "recover", -1, nullptr);
    open_task_session(server, 84413, "Failed to initialize save session with BXR server %s: %s\n");
    chain_restore c{ctx, server, get_recover_client(), __func__};
    msg_print(189178, 50000, MSG_DEST_STDOUT,
              "Querying the server '%s' for backup list with client '%s' and backup ID '%s'.\n",
              STX_KIND_HOST, text(server), STX_KIND_HOST, text(c.client), STX_KIND_TEXT, text(ctx->backupId));
    build_chain_list(c, fetch_requested_save_set(c));
    // From here on an error is kept until close_chain has run, so files, media session and lists
    // are released on success and on failure alike. The steps build on each other through c and
    // cannot change places.
    std::optional<errfailure> failure;
    try {
        start_chain_session(c);
        bind_chain_media(c);
        retrieve_chain_media(c);
        require_device_record(c);
        read_device_path(c);
        choose_device_handle(c);
        open_chain_members(c);
        merge_chain(c);
    } catch (const errfailure &x) {
        failure = x;
    }
    close_chain(c);
    if (failure) throw *failure;
}

namespace
{

// Where the close of a block restore starts: the recover list dropped, the session rebound,
// or only the reply and the save set freed.
enum class image_close { drop, rebind, end };

// What the steps of one block restore share.
struct image_recover {
    bbb_recover_ctx *ctx;
    const char *server; // a looked-up one when none was given
    int stopOnOtherErrors;
    const char *function;  // the name the debug lines give
    char *found = nullptr; // the looked-up server
    ss_t *ss = nullptr;    // of the backup ID
    rstart_reply reply{};
    XDR *xdrs = nullptr;
    bool sessionStarted = false;
    // The start value is end, so an error before a recovery list exists neither drops a list nor
    // rebinds. recover_steps raises it as soon as there is something to undo.
    image_close close = image_close::end;
};

// An unmount of a backup that is not mounted has nothing to do (a pending quit is the error).
bool unmount_of_unmounted(image_recover &r)
{
    // This applies in si mode only. A true result ends the run as a success before a server
    // session is opened.
    if (!si_mode() || r.ctx->mode != BBB_MODE_UNMOUNT || bbb_is_mounted(r.ctx)) return false;
    msg_print(189181, 50000, MSG_DEST_STDOUT,
              "Backup '%s' has not been mounted and unmount has been requested.\n", STX_KIND_TEXT,
              r.ctx->backupId);
    BBB_DEBUG(1, "Backup has not been mounted and unmount has been requested.\n");
    drop_recover_list();
    if (Quit != 0) errfailure::raise(msg_create(99288, 55000, "Recover was interrupted\n"));
    return true;
}

// The target volume, or else the relocation folder, must be writable.
void validate_restore_volume(const bbb_recover_ctx *ctx)
{
    // The target has precedence, and a relocation folder is looked at only when there is none.
    // When both are empty there is nothing to validate and the run goes on.
    const char *validate = ctx->target != nullptr && *ctx->target != '\0' ? ctx->target
                           : ctx->relocation[0] != '\0'                   ? ctx->relocation
                                                                          : nullptr;
    if (validate != nullptr && !bbb_check_writable_target(validate))
        errfailure::raise(msg_create(197716, 55000, "Unable to validate the restore volume.\n"));
}

// What the restore is about to do, and from which level.
void announce_recovery(const image_recover &r)
{
    const ss_t *ss = r.ss;
    if (r.ctx->target != nullptr && *r.ctx->target != '\0')
        BBB_DEBUG(1, "Image level recovery is triggered.\n");
    else
        BBB_DEBUG(1, "File level recovery is triggered.\n");
    if (ss->ss_level == 0)
        msg_print(
            178951, 210000, MSG_DEST_STDOUT,
            "Recovering from a level full backup of save set '%s' with the save set ID '%s' for the client "
            "'%s'.\n",
            STX_KIND_SAVESET, text(ss->ss_name), STX_KIND_TEXT, r.ctx->backupId, STX_KIND_HOST,
            text(ss->ss_host));
    else
        msg_print(
            178952, 210000, MSG_DEST_STDOUT,
            "Recovering from a level incremental backup of save set '%s' with the save set ID '%s' for the "
            "client '%s'.\n",
            STX_KIND_SAVESET, text(ss->ss_name), STX_KIND_TEXT, r.ctx->backupId, STX_KIND_HOST,
            text(ss->ss_host));
}

// The recovery list of the save set; a run without one, or cut short, ends here.
void build_recovery_list(const image_recover &r)
{
    const ss_t *ss = r.ss;
    msg_print(
        178953, 210000, MSG_DEST_STDOUT,
        "Building a recovery list for the save set '%s' with the save set ID '%s' for the client '%s'.\n",
        STX_KIND_SAVESET, text(ss->ss_name), STX_KIND_TEXT, r.ctx->backupId, STX_KIND_HOST,
        text(ss->ss_host));
    calls.build_list();
    if (Recover.recover_list == nullptr) errfailure::raise(msg_create(67830, 55000, "No files to recover\n"));
    // Three cases share the one error: a quit, a missing tree root, and files that failed while
    // the caller asked to stop on errors. The list is dropped here because close is still end at
    // this point and close_recover would not do it.
    if (Quit != 0 || Root == nullptr || (r.stopOnOtherErrors && Recover.n.failed_files != 0)) {
        BBB_DEBUG(1, "%s(): quitting.\n", r.function);
        drop_recover_list();
        errfailure::raise(msg_create(67841, 55000, "An interrupt was received.\n"));
    }
}

// The recover session for the list and its media binding. A start that failed is the run's
// failure, never a quiet end.
void start_list_session(image_recover &r)
{
    // The handlers are in place before the first retry loop, which may wait for minutes. They stay
    // installed when this function returns.
    signal(SIGINT, recover_signal_handler);
    signal(SIGTERM, recover_signal_handler);
    install_callout();
    // With this set, close_recover rebinds after a quit even when the steps ended without an
    // error.
    r.sessionStarted = true;
    try {
        errfailure::raise(calls.rebind());
    } catch (const errfailure &re) {
        errfailure::raise(msg_create(94554, 55000,
                                     "Failed to initialize recover session with BXR server: %s.\n",
                                     STX_KIND_ERRTEXT, text(re.info()->text)));
    }
    msg_print(188715, 50000, MSG_DEST_STDOUT,
              "Attempting to start recover session with server for the backup '%s'.\n", STX_KIND_TEXT,
              r.ctx->backupId);
    // The start reads the shared recovery list, so the lock is held over all tries and the pauses
    // between them. It has to be released on every road out, because dropping the list at the
    // close takes the same lock.
    rhead_lock();
    try {
        start_recover(Recover.recover_list, &r.reply, RSTART_TRIES, 94556,
                      "Failed to start recover session with server. Will retry %d times to establish the "
                      "session.\n",
                      r.ctx->ssName, false);
    } catch (...) { // whatever ends the start, the list lock is let go
        rhead_unlock();
        throw;
    }
    rhead_unlock();
    msg_print(178955, 210000, MSG_DEST_STDOUT,
              "Started the recovery session with server for the save set '%s'.\n", STX_KIND_SAVESET,
              text(r.ctx->ssName));
    errfailure::raise(calls.bind_media(r.reply.rsi, r.server, text(r.ss->ss_host)));
}

// The user's answer on writing over the target, and a pending quit.
void confirm_target(bbb_recover_ctx *ctx)
{
    // This runs after the session was started and before the target is touched, so a refusal costs
    // nothing but the session. The answer 'E', given for a run without a target, passes.
    char answer = bbb_confirm_image_target(ctx);
    if (answer == 'N' || answer == 'n')
        errfailure::raise(msg_create(145169, 55000,
                                     "Block based recovery of save-set ID '%s' on to target '%s' was aborted",
                                     STX_KIND_TEXT, ctx->backupId, STX_KIND_PATH, text(ctx->target)));
    if (Quit != 0) errfailure::raise(msg_create(67841, 55000, "An interrupt was received.\n"));
}

// The image onto the target volume: a full at once, an incremental through its chain.
void restore_image_to_target(image_recover &r)
{
    // A full is read from the stream that start_list_session bound. An incremental does not use
    // that binding: its chain opens a session and a recover stream of its own.
    if (r.ss->ss_level == 0) return restore_full_image(r.ctx, r.reply.rsi, r.ss, true);
    BBB_DEBUG(1, "Calling the threaded implementation for Image recovery from tape like devices.\n");
    bbb_start_recover_ssets(r.ctx, r.server);
}

// The direct file's stream, through the share and else through the appliance; when neither
// reaches it the media error stays the run's.
void retrieve_direct_file(image_recover &r)
{
    bbb_recover_ctx *ctx = r.ctx;
    msg_print(188717, 50000, MSG_DEST_STDOUT,
              "Trying to access the direct file through CIFS or NFS for the backup '%s'.\n", STX_KIND_TEXT,
              ctx->backupId);
    try {
        errfailure::raise(calls.retrieve_info(r.reply.rsi, &r.xdrs));
        return;
    } catch (const errfailure &x) {
        BBB_DEBUG(1, "Error: %s.\n", text(x.info()->text));
    }
    // The pointer is cleared so that neither the second request nor the close works with something
    // the failed first one left behind.
    r.xdrs = nullptr;
    msg_print(
        197832, 50000, MSG_DEST_STDOUT,
        "Unable to access the direct file through CIFS or NFS. Trying to access the direct file through "
        "Quoralink.\n");
    clear_share_switch();
    try {
        errfailure::raise(calls.retrieve_info(r.reply.rsi, &r.xdrs));
    } catch (const errfailure &x) {
        BBB_DEBUG(1, "Unable to access the direct file through Quoralink.\n");
        post(x);
        kpui_t id{};
        unsigned long clone = 0;
        // The result of the parse needs no test here: bbb_check_local_clone parses the same ID
        // again and raises its own error, which is only posted.
        parse_backup_id(ctx->backupId, &id, &clone);
        try {
            bbb_check_local_clone(ctx->backupId, clone, r.reply.rsi);
        } catch (const errfailure &le) {
            post(le);
        }
        // The list is dropped at once and close set to rebind, so close_recover still rebinds the
        // session but does not drop the list a second time.
        drop_recover_list();
        r.close = image_close::rebind;
        throw;
    }
}

// The direct file's record of the stream, mounted and recovered from.
void mount_direct_file(image_recover &r)
{
    bbb_recover_ctx *ctx = r.ctx;
    if (r.xdrs == nullptr)
        errfailure::raise(msg_create(94782, 55000, "Unable to get the XDR stream for the save-set ID '%s'.\n",
                                     STX_KIND_TEXT, ctx->backupId));
    drfile_info_t *record = dfr_record(r.xdrs);
    if (record == nullptr)
        errfailure::raise(
            msg_create(146810, 55000,
                       "Device is not configured for '%s'. Recovery of block based backup \t\t\tenabled save "
                       "sets requires device properties to be configured for '%s'. Please \t\t\tensure a "
                       "CIFS / NFS share is updated in the '%s' field along with '%s' and '%s'",
                       STX_KIND_TEXT, "Client direct", STX_KIND_TEXT, "Client direct", STX_KIND_TEXT,
                       "device access information", STX_KIND_TEXT, "remote user", STX_KIND_TEXT, "password"));
    if (record->pathname == nullptr || *record->pathname == '\0')
        errfailure::raise(msg_create(178961, 215000,
                                     "Unable to obtain the direct file path for the save set ID '%s'.\n",
                                     STX_KIND_TEXT, ctx->backupId));
    BBB_DEBUG(1, "Pathname is '%s' for the save set ID '%s'.\n", record->pathname, ctx->backupId);
    if (si_mode()) {
        kpui_t id{};
        unsigned long clone = 0;
        if (!parse_backup_id(ctx->backupId, &id, &clone)) {
            r.close = image_close::end;
            errfailure::raise(
                msg_create(69918, 2, "Failed to parse ssid `%s'\n", STX_KIND_TEXT, ctx->backupId));
        }
        // In si mode the record's ID is replaced by the one parsed from the request, so the mount
        // works with the backup the user asked for.
        record->ssid = id;
    }
    try {
        bbb_mount_and_recover(ctx, record, &get_bxr_t_varp()->bxr_sc, r.ss);
    } catch (const errfailure &) {
        // The mark is set after a failed attempt as well, because the mount may have succeeded
        // before the recovery from it failed. It therefore means that a mount was tried, not that
        // it worked.
        ctx->mounted = 1;
        throw;
    }
    ctx->mounted = 1;
}

// The steps of the restore up to its close; each failure says where the close starts.
void recover_steps(image_recover &r)
{
    if (unmount_of_unmounted(r)) return;
    try {
        validate_restore_volume(r.ctx);
    } catch (const errfailure &) {
        r.close = image_close::drop;
        throw;
    }
    open_server_session(r.server, &r.found);
    check_online(r.ctx, get_recover_client());
    r.ss = request_save_set(r.ctx);
    announce_recovery(r);
    build_recovery_list(r);
    // build_recovery_list cleans up after its own failures, so the drop at the close is asked for
    // only once it has returned with a list.
    r.close = image_close::drop;
    start_list_session(r);
    confirm_target(r.ctx);
    // A target means a whole image, restored without a mount. Without one the direct file is
    // looked up, mounted and read file by file.
    if (r.ctx->target != nullptr && *r.ctx->target != '\0') return restore_image_to_target(r);
    retrieve_direct_file(r);
    mount_direct_file(r);
}

// The close from where the steps ended, the completion told to the server, and what they held;
// then the error, when there is one.
void close_recover(image_recover &r, std::optional<errfailure> failure)
{
    // The three values are entry points into one sequence: drop goes through both steps, rebind
    // skips the first, and end skips both. Everything after them runs in each case.
    if (r.close == image_close::drop) {
        drop_recover_list();
        if (Quit == 1 && !failure)
            failure = errfailure::of(msg_create(99288, 55000, "Recover was interrupted\n"));
    }
    if (r.close != image_close::end && (r.sessionStarted || failure)) {
        try {
            // An error given to rebind_after always comes back as a throw. It is caught here and
            // kept, so the report and the releases below still happen.
            rebind_after(failure);
        } catch (const errfailure &x) {
            failure = x;
        }
    }
    if (r.xdrs != nullptr) xdrimmediate_detach(r.xdrs);
    try {
        // The completion is reported for good and failed runs, with a null error for a good one. A
        // failure to report is printed only and does not change the result of the recovery.
        errfailure::raise(calls.report_completion(r.server != nullptr ? r.server : "",
                                                  failure ? failure->info() : nullptr));
    } catch (const errfailure &re) {
        msg_print(100840, 55000, MSG_DEST_STDERR, "Failed to log recover completion message to server: %s\n",
                  STX_KIND_ERRTEXT, text(re.info()->text));
    }
    if (!failure) bbb_publish_job_step(r.ctx, "STEP_COMPLETED", true);
    free_reply(&r.reply);
    ss_free(r.ss);
    // The server name used in the report may point into this string, so it is freed after the last
    // use. The error is thrown last, when nothing is left to release.
    free(r.found);
    if (failure) throw *failure;
}

} // namespace

void BBBRecover(int stopOnOtherErrors, bbb_recover_ctx *ctx, const char *server)
{
    BBB_DEBUG(1, "Entering BBBRecover()\n");
    // This check stands before the guarded steps: nothing is held yet, so there is nothing to
    // close and no completion is reported.
    if (ctx->backupId == nullptr || *ctx->backupId == '\0')
        errfailure::raise(msg_create(178947, 215000, "No save set ID was specified for recovery.\n\n"));
    image_recover r{ctx, server, stopOnOtherErrors, __func__};
    std::optional<errfailure> failure;
    try {
        recover_steps(r);
    } catch (const errfailure &x) {
        failure = x;
    }
    // close_recover gets its own copy of the error, may add or replace one, and throws it. A
    // normal return from here therefore means that the run ended without an error.
    close_recover(r, failure);
}

// The table hands a stream restore the two entry points of this driver: the check of session,
// target and volume, and the task that restores with a session of its own. They are matched to the
// members by position.
const bbb_stream_restore_calls BBB_STREAM_RESTORE_CALLS = {bbb_recover_session_init, BBBRecoverThread};
