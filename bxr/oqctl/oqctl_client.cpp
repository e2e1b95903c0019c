/*
** The requests the dedup session makes of the engine over an open control
** connection, the handlers of the engine's notifications, and the client
** data (task, job status, reported attributes) a connection carries.
*/
#include "bxr/lib/sfhead.h"
#include "bxr/oqctl/oqctl.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// Sends each request to the engine through oqctl_call, judges the reply and frees it, and applies
// the engine's own notifications to the connection. Job state lives in the oqctl_data behind
// c->data: requests and handlers write the status there, and a caller waiting for the job reads
// it. The job's outcome arrives in two ways, polled with a state request or pushed as a halted
// message, and both end in the same status values. data_of is the common way to that state; it
// gives null for a null connection or one without data, and its callers then answer a neutral
// value or do nothing.
static oqctl_data *data_of(const oqctl_conn *c, int level = 4)
{
    oqctl_data *d = c != nullptr ? (oqctl_data *)c->data : nullptr;
    if (d == nullptr && KP_DEBUG_ON(level)) debugprintf("no oqctl_data is defined.");
    return d;
}

// Starts a new job on data: the attributes of the previous job are freed and the counter goes back
// to 0. Lists obtained from oqctl_attrs before this call are dead afterwards. attrs must be null
// or a valid list on entry, because it is freed unseen.
int oqctl_set_task(oqctl_data *data, int task)
{
    if (data == nullptr) return -1;
    attrlist_free(data->attrs);
    data->task = task;
    data->status = OQCTL_JOB_SETUP;
    data->attrs = nullptr;
    data->newfiles = 0;
    if (KP_DEBUG_ON(4)) debugprintf("task = %d", task);
    return 0;
}

// Gives 0 when the connection carries no data.
int oqctl_task(const oqctl_conn *c)
{
    oqctl_data *d = data_of(c);
    return d != nullptr ? d->task : 0;
}

// The result is a string literal in each case, so it can go straight into a message and must not
// be freed.
const char *oqctl_task_name(const oqctl_conn *c)
{
    oqctl_data *d = data_of(c, 2);
    if (d == nullptr) return "(null)";
    switch (d->task) {
    case OQCTL_TASK_BACKUP:
        return "backup";
    case OQCTL_TASK_NONE:
        return "none";
    case OQCTL_TASK_RESTORE:
        return "restore";
    default:
        if (KP_DEBUG_ON(2)) debugprintf("task = %d", d->task);
        return "unknown";
    }
}

// Without data the status is dropped silently, so a handler may call this on a connection that has
// no job yet.
void oqctl_set_status(oqctl_conn *c, int status)
{
    oqctl_data *d = data_of(c);
    if (d != nullptr) d->status = status;
}

int oqctl_status(const oqctl_conn *c)
{
    oqctl_data *d = data_of(c);
    return d != nullptr ? d->status : 0;
}

// Stores a copy, so the caller keeps its own list. The old list is freed before the copy is made;
// attrs must therefore not be the list this connection already holds.
void oqctl_set_attrs(oqctl_conn *c, attrlist attrs)
{
    oqctl_data *d = data_of(c);
    if (d == nullptr) return;
    attrlist_free(d->attrs);
    d->attrs = attrlist_dup(attrs);
}

// The list still belongs to the connection. It lives until the next oqctl_set_attrs,
// oqctl_set_task or oqctl_data_free, so a caller that needs it longer must copy it.
attrlist oqctl_attrs(const oqctl_conn *c)
{
    oqctl_data *d = data_of(c);
    return d != nullptr ? d->attrs : nullptr;
}

void oqctl_add_attr(oqctl_conn *c, const char *name, const char *value)
{
    oqctl_data *d = data_of(c);
    if (d != nullptr && name != nullptr) attrlist_add(&d->attrs, name, value);
}

uint64_t oqctl_newfiles(const oqctl_conn *c)
{
    oqctl_data *d = data_of(c);
    return d != nullptr ? d->newfiles : 0;
}

void oqctl_set_newfiles(oqctl_conn *c, uint64_t count)
{
    oqctl_data *d = data_of(c);
    if (d != nullptr) d->newfiles = count;
}

void oqctl_count_newfile(oqctl_conn *c)
{
    oqctl_data *d = data_of(c);
    if (d != nullptr) d->newfiles++;
}

// Releases what data owns but not data itself. Clearing the pointer lets the same data be given to
// oqctl_set_task or freed again without a second free of the list.
void oqctl_data_free(oqctl_data *data)
{
    if (data == nullptr) return;
    attrlist_free(data->attrs);
    data->attrs = nullptr;
}

// Frees the strings, then the array, and leaves l empty and ready for new pairs. l itself stays
// with the caller and must not be null.
void oqctl_envlist_free(oqctl_envlist *l)
{
    for (uint32_t i = 0; i < l->count && l->pairs != nullptr; i++) {
        free(l->pairs[i].name);
        free(l->pairs[i].value);
    }
    free(l->pairs);
    l->pairs = nullptr;
    l->count = 0;
}

// Appends a copy of the pair, with null stored as an empty string. The list must start zeroed,
// since realloc is handed its array. With 2 pairs held, the array grows to 3, index 2 is filled
// and the count becomes 3.
int oqctl_envlist_add(oqctl_envlist *l, const char *name, const char *value)
{
    if (l->count >= OQCTL_ENV_MAX) return -1;
    // The result goes into a separate pointer because a failed realloc leaves the old array valid;
    // l then still holds its earlier pairs.
    oqctl_env *grown = (oqctl_env *)realloc(l->pairs, (l->count + 1) * sizeof *grown);
    if (grown == nullptr) return -1;
    l->pairs = grown;
    grown[l->count].name = strdup(name != nullptr ? name : "");
    grown[l->count].value = strdup(value != nullptr ? value : "");
    l->count++;
    return 0;
}

void oqctl_envlist_print(const oqctl_envlist *l)
{
    if (!KP_DEBUG_ON(2)) return;
    debugprintf("OQCTL env list");
    for (uint32_t i = 0; l != nullptr && i < l->count && l->pairs != nullptr; i++)
        debugprintf("Name = %s, Value = %s", l->pairs[i].name, l->pairs[i].value);
}

// Builds a new list that the caller owns, each name marked with a leading star: "LEVEL" becomes
// "*LEVEL". A null or empty l gives null.
attrlist oqctl_envlist_to_attrs(const oqctl_envlist *l)
{
    attrlist out = nullptr;
    for (uint32_t i = 0; l != nullptr && i < l->count && l->pairs != nullptr; i++) {
        std::string name = std::string("*") + (l->pairs[i].name != nullptr ? l->pairs[i].name : "");
        attrlist_add(&out, name.c_str(), l->pairs[i].value);
        if (KP_DEBUG_ON(2)) debugprintf("Name = %s, Value = %s", name.c_str(), l->pairs[i].value);
    }
    return out;
}

/* The folder setting; set before the dedup sessions start, read by them afterwards. */
static std::string Libdir = OQCTL_LIBDIR;

// Null or an empty string brings the default back. Other values get a closing slash when they lack
// one, "/opt/x" becoming "/opt/x/", because oqctl_libpath appends the file name directly.
void oqctl_set_libdir(const char *dir)
{
    if (dir == nullptr || *dir == '\0') {
        Libdir = OQCTL_LIBDIR;
        return;
    }
    Libdir = dir;
    if (Libdir.back() != '/') Libdir += '/';
}

// Returns a copy the caller must free, so a later change of the setting does not touch it.
char *oqctl_libdir(void)
{
    return strdup(Libdir.c_str());
}

char *oqctl_libpath(void)
{
    // The two macros are joined as adjacent string literals before the addition, so both must stay
    // literals. The folder has to end in a slash already, the default one included.
    return strdup((Libdir + OQCTL_LIBNAME OQCTL_LIBSUFFIX).c_str());
}

// *done is cleared before the first exit, so a caller that ignores the result still reads 0 after
// a failure.
int oqctl_check_backup(oqctl_conn *c, const char *path, int *done)
{
    *done = 0;
    if (c == nullptr) return -1;
    oqctl_check_backup_args a = {(char *)path};
    oqctl_check_backup_reply *r = nullptr;
    int rc = oqctl_call(c, OQCTL_CHECK_BACKUP, &a, (void **)&r);
    // A call that succeeds without a reply is passed on as a failure, because the code below reads
    // r without another test once result is 0.
    int result =
        oqctl_check_reply("oqctl check backup", rc != 0 || r == nullptr, r != nullptr ? r->status : 0);
    if (result == 0) *done = r->done ? 1 : 0;
    oqctl_free_reply(c, OQCTL_CHECK_BACKUP, r);
    return result;
}

// A result of 0 with *found at 0 means that the request worked but brought no usable hash id. The
// id handed back is a copy, since the reply is freed before the return, and the caller must free
// it. If that copy cannot be made, the file counts as not found.
int oqctl_checkfile(oqctl_conn *c, int *found, char **hashid, saverec *rec)
{
    *found = 0;
    *hashid = nullptr;
    if (c == nullptr || rec == nullptr) return -1;
    oqctl_checkfile_args a = {rec};
    oqctl_checkfile_reply *r = nullptr;
    int rc = oqctl_call(c, OQCTL_CHECKFILE, &a, (void **)&r);
    int result = oqctl_check_reply("oqctl checkfile", rc != 0 || r == nullptr, r != nullptr ? r->status : 0);
    /* the flag alone is not enough: only a hash id names the engine's copy */
    if (result == 0 && r->hashid != nullptr && r->hashid[0] != '\0') {
        *hashid = strdup(r->hashid);
        *found = *hashid != nullptr;
    }
    oqctl_free_reply(c, OQCTL_CHECKFILE, r);
    return result;
}

int oqctl_abort(oqctl_conn *c)
{
    if (c == nullptr) return -1;
    oqctl_status_reply *r = nullptr;
    int rc = oqctl_call(c, OQCTL_ABORT, nullptr, (void **)&r);
    // Success here needs no reply body: a missing one counts as status 0. The requests that read
    // data from the reply treat the same case as a failure.
    int result = oqctl_check_reply_quiet("oqctl abort", rc != 0, r != nullptr ? r->status : 0);
    oqctl_free_reply(c, OQCTL_ABORT, r);
    /* a caller waiting for the engine must stop */
    if (result == 0) oqctl_set_status(c, OQCTL_JOB_ABORTED);
    return result;
}

int oqctl_getfile(oqctl_conn *c, uint32_t number, const char *name)
{
    if (c == nullptr) return -1;
    oqctl_getfile_args a = {(char *)name, number};
    oqctl_status_reply *r = nullptr;
    int rc = oqctl_call(c, OQCTL_GETFILE, &a, (void **)&r);
    int result = oqctl_check_reply("oqctl getfile", rc != 0, r != nullptr ? r->status : 0);
    oqctl_free_reply(c, OQCTL_GETFILE, r);
    return result;
}

// Appends the engine's pairs to env, which must be initialised and is not emptied first. When a
// pair cannot be added the loop ends with -1, and the pairs copied so far stay in env for the
// caller to free.
int oqctl_getenv(oqctl_conn *c, oqctl_envlist *env)
{
    if (c == nullptr || env == nullptr) return -1;
    oqctl_getenv_reply *r = nullptr;
    int rc = oqctl_call(c, OQCTL_GETENV, nullptr, (void **)&r);
    int result = oqctl_check_reply("oqctl getenv", rc != 0 || r == nullptr, r != nullptr ? r->status : 0);
    for (uint32_t i = 0; result == 0 && i < r->env.count && r->env.pairs != nullptr; i++)
        if (oqctl_envlist_add(env, r->env.pairs[i].name, r->env.pairs[i].value) != 0) result = -1;
    oqctl_free_reply(c, OQCTL_GETENV, r);
    return result;
}

int oqctl_init(oqctl_conn *c, const oqctl_envlist *env)
{
    // An empty environment is refused here, before anything is sent.
    if (c == nullptr || env == nullptr || env->count == 0) return -1;
    oqctl_status_reply *r = nullptr;
    int rc = oqctl_call(c, OQCTL_INIT, (void *)env, (void **)&r);
    int result = oqctl_check_reply("oqctl init", rc != 0, r != nullptr ? r->status : 0);
    oqctl_free_reply(c, OQCTL_INIT, r);
    return result;
}

// On success the reply passes to the caller, who releases it with oqctl_free_reply under
// OQCTL_GET_STATE, as oqctl_query_status does.
int oqctl_get_state(oqctl_conn *c, oqctl_state_reply **reply)
{
    *reply = nullptr;
    if (c == nullptr) return -1;
    int rc = oqctl_call(c, OQCTL_GET_STATE, nullptr, (void **)reply);
    return rc == 0 && *reply != nullptr ? 0 : -1;
}

// Polls the engine once and turns its state into the job status. Idle, ready and unknown states
// leave the status as it was, so a caller polling in a loop goes on waiting.
void oqctl_query_status(oqctl_conn *c)
{
    // Cleared so that a non-zero value after the call can be taken as a system error of this
    // request. Only then is the connection marked as failed; other failures keep the old status
    // and the caller may ask again.
    errno = 0;
    oqctl_state_reply *r = nullptr;
    if (oqctl_get_state(c, &r) != 0) {
        if (KP_DEBUG_ON(4)) debugprintf("Failed to query the current %s status.", oqctl_task_name(c));
        if (errno != 0) oqctl_set_status(c, OQCTL_JOB_CONNECT_FAIL);
        return;
    }
    const char *task = oqctl_task_name(c);
    if (KP_DEBUG_ON(4)) debugprintf(" Job type : %s", task);
    if (KP_DEBUG_ON(2)) {
        static const char *const states[] = {" State : Idle", " State : Ready", " State : Active",
                                             " State : Halted"};
        // The range test guards the table index: state 2 prints the active text, while 4 or -1
        // prints the unknown one.
        debugprintf("%s", r->state >= 0 && r->state <= 3 ? states[r->state] : " State : Unknown");
    }
    if (r->state == OQCTL_STATE_ACTIVE) {
        oqctl_set_status(c, OQCTL_JOB_ACTIVE);
    } else if (r->state == OQCTL_STATE_HALTED) {
        switch (r->reason) {
        case OQCTL_HALT_SUCCESSFUL:
            msg_print(56076, 2, MSG_DEST_STDERR, "OQCTL %s: successful\n", STX_KIND_TEXT, task);
            oqctl_set_status(c, OQCTL_JOB_SUCCESSFUL);
            break;
        case OQCTL_HALT_CONNECT_FAIL:
            msg_print(56077, 2, MSG_DEST_STDERR, "OQCTL %s: connection failure\n", STX_KIND_TEXT, task);
            oqctl_set_status(c, OQCTL_JOB_CONNECT_FAIL);
            break;
        case OQCTL_HALT_ABORTED:
            msg_print(56488, 2, MSG_DEST_STDERR, "OQCTL %s operation is aborted.\n", STX_KIND_TEXT, task);
            oqctl_set_status(c, OQCTL_JOB_ABORTED);
            break;
        case OQCTL_HALT_INTERNAL_ERROR:
            msg_print(56079, 2, MSG_DEST_STDERR, "OQCTL %s: internal error\n", STX_KIND_TEXT, task);
            oqctl_set_status(c, OQCTL_JOB_INTERNAL_ERROR);
            break;
        // An unknown reason still means the job has halted, so it gets a final status; otherwise a
        // waiting caller would see the earlier one for ever.
        default:
            if (KP_DEBUG_ON(4)) debugprintf("The process has errors: unknown halted reason (%d)", r->reason);
            oqctl_set_status(c, OQCTL_JOB_ABORTED);
        }
    }
    oqctl_free_reply(c, OQCTL_GET_STATE, r);
}

// Says goodbye to the engine only while the socket is open, ignoring the outcome because the
// connection ends either way, and shuts down in both cases. The caller's pointer is cleared, which
// makes a second call do nothing.
void oqctl_close(oqctl_conn **c)
{
    if (c == nullptr || *c == nullptr) return;
    if (KP_DEBUG_ON(2)) debugprintf("%s", __func__);
    if (!(*c)->closed && (*c)->socket >= 0)
        (void)oqctl_call(*c, OQCTL_CLOSE, nullptr, nullptr);
    else if (KP_DEBUG_ON(2))
        debugprintf("OQCTL socket has been closed, No OQCTL_CLOSE message is sent.");
    oqctl_shutdown(*c);
    *c = nullptr;
}

// Only the connected reason keeps the connection; a message without a body and the other reasons
// end in oqctl_disconnect. The result is 0 throughout, so the outcome shows in the connection and
// not in the return value.
int oqctl_handle_connect(oqctl_conn *c, oqctl_msg *, void *body, const oqctl_handler *)
{
    oqctl_connect_args *a = (oqctl_connect_args *)body;
    if (a == nullptr) {
        msg_print(42611, 2, MSG_DEST_STDERR, "Receive zero size of NOTIFY_CONNECT request.\n");
        msg_print(42612, 2, MSG_DEST_STDERR, "Assume the remote server is shutdown.\n");
        oqctl_disconnect(c);
        return 0;
    }
    switch (a->reason) {
    case OQCTL_CONNECTED:
        if (KP_DEBUG_ON(2)) debugprintf("Receive successful OQCTL connection.");
        // Only the low 16 bits are kept as the version: 0x00020004 gives 4.
        c->version = (int)(a->version & 0xffffu);
        c->connected = 1;
        return 0;
    case OQCTL_SHUTDOWN:
        if (KP_DEBUG_ON(2)) debugprintf("Receive OQCTL shutdown message.");
        break;
    case OQCTL_REFUSED:
        if (KP_DEBUG_ON(2)) debugprintf("OQCTL connection is refused by server.");
        break;
    default:
        msg_print(56454, 2, MSG_DEST_STDERR, "OQCTL connection got unknown reason(%d).\n", STX_KIND_INT,
                  std::to_string(a->reason).c_str());
    }
    oqctl_disconnect(c);
    return 0;
}

int oqctl_handle_logmsg(oqctl_conn *, oqctl_msg *, void *body, const oqctl_handler *)
{
    oqctl_logmsg_args *a = (oqctl_logmsg_args *)body;
    if (a == nullptr) {
        msg_print(42616, 2, MSG_DEST_STDERR, "Receive zero size of LOG_MESSAGE request.\n");
        return 0;
    }
    // Indexed by the message type, so the order must follow the log constants from OQCTL_LOG_LOG
    // to OQCTL_LOG_WARNING, and the first of them must be 0. The test below keeps other types away
    // from the table.
    static const char *const forms[] = {"OQCTL Service Log: %s", "OQCTL Service Debug: %s",
                                        "OQCTL Service Error: %s", "OQCTL Service Warning: %s"};
    if (a->type < OQCTL_LOG_LOG || a->type > OQCTL_LOG_WARNING) {
        msg_print(42618, 2, MSG_DEST_STDERR, "Illegal log_type [%d] in the LOG_MESSAGE request.\n",
                  STX_KIND_INT, std::to_string(a->type).c_str());
        return 0;
    }
    char line[4304];
    // Longer text is cut to what fits, 4303 bytes with the prefix plus the terminating zero. The
    // engine's text is an argument and not the format, so percent signs in it print as they are.
    snprintf(line, sizeof line, forms[a->type], a->text != nullptr ? a->text : "(null)");
    msg_print(42923, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, line);
    return 0;
}

// Pushed counterpart of oqctl_query_status, with the same reasons mapped to the same statuses. On
// success it also takes over the values the engine reports, which the polled reply does not
// deliver to the attributes.
int oqctl_handle_halted(oqctl_conn *c, oqctl_msg *, void *body, const oqctl_handler *)
{
    oqctl_halted_args *a = (oqctl_halted_args *)body;
    if (a == nullptr) {
        msg_print(56075, 2, MSG_DEST_STDERR, "Receive zero size of NOTIFY_HALTED_STATUS_MESSAGE request.\n");
        return 0;
    }
    const char *task = oqctl_task_name(c);
    switch (a->reason) {
    case OQCTL_HALT_SUCCESSFUL: {
        msg_print(56076, 2, MSG_DEST_STDERR, "OQCTL %s: successful\n", STX_KIND_TEXT, task);
        oqctl_set_status(c, OQCTL_JOB_SUCCESSFUL);
        if (KP_DEBUG_ON(1)) debugprintf("Notify status env list");
        oqctl_data *d = data_of(c);
        // The pairs are added to the attributes already there, so values set earlier for the job
        // remain.
        for (uint32_t i = 0; d != nullptr && i < a->env.count; i++) {
            char name[1544];
            // The star, up to 1542 bytes of name and the terminating zero fill the 1544 bytes
            // exactly. Changing the buffer size means changing the precision with it.
            snprintf(name, sizeof name, "*%.1542s", a->env.pairs[i].name);
            attrlist_add(&d->attrs, name, a->env.pairs[i].value);
            if (KP_DEBUG_ON(2)) debugprintf("Name = %s, Value = %s", name, a->env.pairs[i].value);
        }
        break;
    }
    case OQCTL_HALT_CONNECT_FAIL:
        msg_print(56077, 2, MSG_DEST_STDERR, "OQCTL %s: connection failure\n", STX_KIND_TEXT, task);
        oqctl_set_status(c, OQCTL_JOB_CONNECT_FAIL);
        break;
    case OQCTL_HALT_ABORTED:
        msg_print(56078, 2, MSG_DEST_STDERR, "OQCTL %s operation is aborted by operator.\n", STX_KIND_TEXT,
                  task);
        oqctl_set_status(c, OQCTL_JOB_ABORTED);
        break;
    case OQCTL_HALT_INTERNAL_ERROR:
        msg_print(56079, 2, MSG_DEST_STDERR, "OQCTL %s: internal error\n", STX_KIND_TEXT, task);
        oqctl_set_status(c, OQCTL_JOB_INTERNAL_ERROR);
        break;
    default:
        msg_print(56080, 2, MSG_DEST_STDERR, "The process has errors: unknown reason (%d)\n", STX_KIND_INT,
                  std::to_string(a->reason).c_str());
        oqctl_set_status(c, OQCTL_JOB_ABORTED);
    }
    return 0;
}
