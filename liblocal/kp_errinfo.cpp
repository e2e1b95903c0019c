/*
** Error objects: making, stamping, copying and freeing errinfos, the
** error-type tables with their texts and severities, the legacy error value,
** the saved and accrued errors and the RPC status texts.
*/
#include "liblocal/kp_errinfo.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

/* Longest accrued error chain. */
#define ERR_ACCRUE_MAX 18432

/* ---- error-type tables ---- */

/* One registered error type. */
typedef struct err_type_entry {
    int count;                 /* numbers 0..count have texts and severities; 0: not registered */
    char name[128];            /* type name */
    const char *const *texts;  /* count + 1 texts (literals "msgid:text" or plain) */
    const int *severities;     /* count + 1 severities, or null (type 1: the errno map) */
} err_type_entry;

// Indexed by type number; a zeroed entry has count 0 and so reads as not registered. Slot 0 can be
// filled through err_settype, but err_setsev, err_setall and err_typedesc look only at types from
// 1 up.
static err_type_entry err_types[ERR_TYPE_MAX + 1];
// Guards the one-time filling of err_types; err_unsetall resets it so that the filling runs again.
static kp_once_t err_types_once = KP_ONCE_INIT;

// Shared by the types registered with count 1. For ERR_TYPE_SYSTEM err_setall takes the text from
// kp_strerror instead of this array.
static const char *const system_texts[] = {"Success", "Unknown error"};
// Covers numbers 0 and 1 alone. A higher number falls outside the table: err_setall(27, 0, 7,
// nullptr) gives "Unknown error" with severity 0, so code 270007.
static const int system_sevs[] = {1, 5};

// The index is the status itself, so the order must not change. err_setall parses the number
// before ':' into legacy_msgnum and keeps the whole literal, number included, as the legacy text.
static const char *const rpc_texts[] = {
    "340:Success",
    "80301:Can't encode arguments",
    "342:Can't decode result",
    "80795:RPC send operation failed",
    "80796:RPC receive operation failed",
    "345:Timed out",
    "346:Incompatible versions of RPC",
    "347:Authentication error",
    "348:Program unavailable",
    "349:RPC program or version mismatch",
    "350:RPC server is unavailable",
    "351:Server can't decode arguments",
    "352:Remote system error",
    "353:Unknown host",
    "354:Port mapper failure",
    "355:Program not registered",
    "356:Failed (unspecified error)",
    "357:Unknown protocol",
    "358:Call interrupted",
    "359:Remote address unknown",
    "360:TLI error",
    "361:Broadcasting not supported",
    "362:Name to address translation failed",
    "363:Recv got uderr indication",
    "80304:Asynchronous RPC in progress",
    "80305:Stale asynchronous RPC handle",
    "80306:Couldn't make connection",
    "80307:Received disconnect from remote host",
    "80308:Can't push RPC module",
    "80309:Can't store request",
};
// Runs parallel to rpc_texts. Status 5 (timed out) and status 24 (asynchronous call in progress)
// rank as 3, success as 1, the others as 4 or 5.
static const int rpc_sevs[] = {1, 5, 5, 4, 4, 3, 4, 4, 4, 5, 5, 5, 4, 5, 4,
                               4, 5, 5, 4, 5, 5, 5, 5, 5, 3, 5, 5, 5, 5, 4};
// An entry added to one array alone stops the build here. The count 29 in err_types_make and the
// upper bound in rpc_errstr must be changed along with it.
static_assert(sizeof rpc_texts / sizeof rpc_texts[0] == 30, "RPC statuses 0..29");
static_assert(sizeof rpc_sevs / sizeof rpc_sevs[0] == 30, "RPC statuses 0..29");

static const char *const rap_texts[] = {
    "307:",
    "308:Operation not supported",
    "309:Bad getids arguments",
    "310:Bad create arguments",
    "311:Bad delete arguments",
    "312:Bad update arguments",
    "313:Bad retrieve arguments",
    "314:Bad or missing hostname",
    "315:Bad or missing version number",
    "316:Bad or missing program number",
    "317:Bad or missing attribute name",
    "318:No such type",
    "319:Resource does not exist",
    "320:Permission denied",
    "321:Create permission denied",
    "322:Unknown area",
    "323:Unknown master",
    "324:system error",
    "325:sequence number mismatch",
    "326:Resource already exists",
    "327:Resource database failure",
    "328:Resource parse error",
    "329:Illegal values selection",
    "330:Illegal numeric value",
    "331:Too many values",
    "332:Read-only attribute",
    "333:No such attribute in this type",
    "334:No type attribute specified",
    "335:No such host",
    "336:No such netgroup",
    "337:No such attribute",
    "338:Bad resource database pointer",
    "339:Resource database busy",
    "84560:Application ID is not recognized",
};
static const int rap_sevs[] = {1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                               5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 2};
// The count registered for this table is 33, the last valid index, not the 34 elements.
static_assert(sizeof rap_texts / sizeof rap_texts[0] == 34, "RAP numbers 0..33");
static_assert(sizeof rap_sevs / sizeof rap_sevs[0] == 34, "RAP numbers 0..33");

static const char *const jobs_texts[] = {
    "307:", "368:Invalid arguments", "369:Unable to find job record", "370:Invalid or NULL session channel",
    "81353:System error",
};
// No assertion ties this array to jobs_texts; both need five entries for the registered count of
// 4, because number 4 is read directly from each.
static const int jobs_sevs[] = {1, 4, 5, 4, 5};

static const char *const gss_texts[] = {
    "307:",
    "77500:An unsupported mechanism was requested",
    "77501:An invalid name was supplied",
    "77502:A supplied name was of an unsupported type",
    "77503:Incorrect channel bindings were supplied",
    "77504:An invalid status code was supplied",
    "77505:A token had an invalid MIC",
    "77506:No credentials were supplied, or the credentials were unavailable or inaccessible",
    "77507:No context has been established",
    "77508:A token was invalid",
    "77509:A credential was invalid",
    "77510:The referenced credentials have expired",
    "77511:The context has expired",
    "77512:Miscellaneous failure",
    "77513:The quality-of-protection requested could not be provided",
    "77514:The operation is forbidden by local security policy",
    "77515:The operation or option is unavailable",
    "77516:The requested credential element already exists",
    "77517:The provided name was not a mechanism name",
};
// The two expiry numbers, 11 and 12, are errors (3); the other failures are critical (5).
static const int gss_sevs[] = {1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 3, 3, 5, 5, 5, 5, 5, 5};
static_assert(sizeof gss_texts / sizeof gss_texts[0] == 19, "GSS numbers 0..18");
static_assert(sizeof gss_sevs / sizeof gss_sevs[0] == 19, "GSS numbers 0..18");

static const char *const ssl_texts[] = {
    "79335:The operation completed successfully",
    "79335:The operation completed successfully",
    "79336:The SSL connection has been closed.",
    "79337:The SSL read operation did not complete",
    "79338:The SSL write operation did not complete",
    "79339:The SSL connect operation did not complete",
    "79340:The SSL accept operation did not complete",
    "79341:The SSL X509 lookup operation did not complete",
    "79342:An I/O error occured",
    "79343:An error occurred as a result of an SSL protocol failure",
};
// Numbers 0 and 1 both mean success, hence two leading 1s. The incomplete operations 3..7 are 3,
// while a closed connection, an I/O error and a protocol failure are 5.
static const int ssl_sevs[] = {1, 1, 5, 3, 3, 3, 3, 3, 5, 5};

static const char *const authc_texts[] = {
    "307:",
    "33720:Unknown error.",
    "142692:The security context is invalid.",
    "142693:The security token had an invalid signature",
    "142694:The security token is invalid",
    "142695:Unable to determine the security token status",
    "142696:The security token had an invalid stauts",
    "142697:The security token is outside validity window",
    "142698:The security token has expired",
    "142699:The security token is not yet valid",
};
// A token that is not yet valid (9) ranks as 3, whereas an expired one (8) ranks as 5.
static const int authc_sevs[] = {1, 5, 4, 5, 5, 5, 5, 5, 5, 3};

static const char *const msgbus_texts[] = {
    "307:", "1435:Unknown error", "8120:Out of memory", "144518:Decode error", "144519:Encode error",
    "144520:Database query error",
};
static const int msgbus_sevs[] = {1, 5, 3, 5, 5, 3};

// Runs inside the once guard, so err_settype must not call err_types_ready itself. A table
// registered for one of these types before the first lookup is overwritten here; other types keep
// theirs.
static void err_types_make(void)
{
    // Null severities are deliberate for this type: err_setsev and err_setall compute them from
    // the errno value.
    err_settype(ERR_TYPE_SYSTEM, 1, "SYSTEM", system_texts, nullptr);
    err_settype(ERR_TYPE_RPC, 29, "RPC", rpc_texts, rpc_sevs);
    err_settype(ERR_TYPE_RAP, 33, "RAP", rap_texts, rap_sevs);
    err_settype(ERR_TYPE_VDM, 1, "Veltrane Data Manager", system_texts, system_sevs);
    err_settype(ERR_TYPE_MDB, 1, "MDB", system_texts, system_sevs);
    err_settype(ERR_TYPE_JOBS, 4, "JOBS", jobs_texts, jobs_sevs);
    err_settype(ERR_TYPE_GSS, 18, "GSS", gss_texts, gss_sevs);
    err_settype(ERR_TYPE_SSL, 9, "SSL", ssl_texts, ssl_sevs);
    err_settype(ERR_TYPE_OPENSSL, 1, "OpenSSL", system_texts, system_sevs);
    err_settype(ERR_TYPE_MARDEX, 1, "Mardex", system_texts, system_sevs);
    // Uses the RPC arrays by reference, so a change to an RPC text or severity shows up under this
    // type too.
    err_settype(ERR_TYPE_SSNCHNL, 29, "SSNCHNL", rpc_texts, rpc_sevs);
    err_settype(ERR_TYPE_SYSTEM2, 1, "SYSTEM", system_texts, system_sevs);
    err_settype(ERR_TYPE_VSS, 1, "SYSTEM_VSS", system_texts, system_sevs);
    err_settype(ERR_TYPE_AUTHC, 9, "AUTHC", authc_texts, authc_sevs);
    err_settype(ERR_TYPE_MSGBUS, 5, "MSGBUS", msgbus_texts, msgbus_sevs);
    err_settype(ERR_TYPE_SQLITE, 1, "SQLITE", system_texts, system_sevs);
}

// Must run before a lookup reads err_types, or the built-in types would still appear unregistered.
static void err_types_ready(void)
{
    kp_once(&err_types_once, err_types_make);
}

void err_settype(int type, int count, const char *name, const char *const *texts, const int *severities)
{
    if (type < 0 || type > ERR_TYPE_MAX) return;
    err_type_entry *t = &err_types[type];
    // A negative count becomes 0, which leaves the type unregistered and keeps the range checks
    // against count meaningful.
    t->count = count < 0 ? 0 : count;
    kp_strlcpy(t->name, name ? name : "", sizeof t->name);
    t->texts = texts;
    t->severities = severities;
}

void err_unsetall(void)
{
    memset(err_types, 0, sizeof err_types);
    // Without this reset the built-in tables would stay empty after the memset, since the guard
    // would count as already run. Tables registered by callers are not brought back.
    kp_once_reset(&err_types_once);
}

/* Severity of an errno value for err_setall (interrupted, busy and network hiccups are errors). */
static int errno_sev_setall(int number)
{
    switch (number) {
    case 0: return 1;
    case 4: case 16: case 100: case 102: case 104: case 110: return 3;
    default: return 5;
    }
}

/* Severity of an errno value for err_setsev; here a busy resource counts as severe. */
static int errno_sev_setsev(int number)
{
    // Value 16 is missing from the list on purpose: err_setsev(1, 0, 16) gives 15016, while
    // err_setall(1, 0, 16, nullptr) stores 13016.
    switch (number) {
    case 0: return 1;
    case 4: case 100: case 102: case 104: case 110: return 3;
    default: return 5;
    }
}

// A nonzero severity wins over the table. For example err_setsev(2, 0, 5) finds rpc_sevs[5] = 3
// and returns 3000 + 20000 + 5 = 23005. An unknown type or number leaves severity 0.
int err_setsev(int type, int severity, int number)
{
    int tsev = 0;
    // Types below 1 skip the tables, which also lets the negative type of ERR_ACCRUED_CODE through
    // without indexing the array.
    if (type >= 1 && type <= ERR_TYPE_MAX) {
        err_types_ready();
        const err_type_entry *t = &err_types[type];
        if (type == ERR_TYPE_SYSTEM)
            tsev = errno_sev_setsev(number);
        else if (t->count > 0 && t->severities != nullptr && number >= 0 && number <= t->count)
            tsev = t->severities[number];
    }
    // number is added as it comes; it must stay below 1000 or it would spill into the severity
    // digit. make_errinfo ensures that by passing ERR_CODE_NUMBER.
    return (severity != 0 ? severity : tsev) * 1000 + type * 10000 + number;
}

// Example: type 2, severity 0, number 5 and null text give the text "345:Timed out", legacy_msgnum
// 345 and code 5 + 20000 + 3000 = 23005.
olderrinfo *err_setall(int type, int severity, int number, const char *text)
{
    liblocal_t *lt = get_liblocal_t_varp();
    // Cleared first, so that a text without a number is not paired with the message number of an
    // earlier call.
    lt->legacy_msgnum = 0;
    err_types_ready();
    const char *chosen = "Unknown error";
    int tsev = 0;
    if (type >= 1 && type <= ERR_TYPE_MAX && err_types[type].count > 0) {
        const err_type_entry *t = &err_types[type];
        if (type == ERR_TYPE_SYSTEM) {
            chosen = kp_strerror(number);
            tsev = errno_sev_setall(number);
        } else if (number >= 0 && number <= t->count) {
            if (t->texts != nullptr && t->texts[number] != nullptr) {
                chosen = t->texts[number];
                // atoi stops at the ':', so "345:Timed out" yields 345. This is set even when the
                // caller's own text replaces the table's.
                if (strchr(chosen, ':') != nullptr) lt->legacy_msgnum = atoi(chosen);
            }
            if (t->severities != nullptr) tsev = t->severities[number];
        }
    }
    /* Copy before freeing: text may be the old legacy text itself. */
    char *copy = xstrdup(text != nullptr ? text : chosen);
    // The legacy value owns its text, and this frees the previous one; a pointer kept from an
    // earlier call is dangling from here on.
    free(lt->legacy_err.text);
    lt->legacy_err.text = copy;
    lt->legacy_err.code = number + type * 10000 + (severity != 0 ? severity : tsev) * 1000;
    return &lt->legacy_err;
}

const char *err_sevdesc(int severity)
{
    static const char *const names[] = {"info", "notice", "warning", "error", "severe", "critical"};
    if (severity < 0 || severity > 5) return "info";
    return names[severity];
}

const char *err_typedesc(int type)
{
    if (type >= 1 && type <= 33) {
        err_types_ready();
        // A type registered with a null name holds an empty string and falls through to the
        // default name.
        if (err_types[type].count > 0 && err_types[type].name[0] != '\0') return err_types[type].name;
    }
    return "Veltrane Data Manager";
}

/* ---- the ring and stamping ---- */

errinfo *msg_get_next_errinfo(void)
{
    liblocal_t *lt = get_liblocal_t_varp();
    // Advances before use and wraps to 0 at err_ring_count, so slots are reused oldest first.
    lt->err_ring_index = lt->err_ring_index + 1 >= lt->err_ring_count ? 0 : lt->err_ring_index + 1;
    errinfo *e = lt->err_ring[lt->err_ring_index];
    /* Freed by what it holds: a message number is no proof that the slot is empty. */
    msg_free(e);
    // Has to follow msg_free: zeroing first would lose the heap pointers and leak them. It also
    // replaces the free mark in the message number with 0.
    memset(e, 0, sizeof *e);
    return e;
}

// Frees what the record holds, not the record, so it suits ring slots, the saved errinfo and other
// storage alike. Code, time, thread and host keep their values.
void msg_free(errinfo *e)
{
    if (e == nullptr) return;
    free(e->text);
    free(e->program);
    // Nulling both pointers lets the record be freed again, as happens when the ring reaches a
    // slot that err_free already emptied.
    e->text = nullptr;
    e->program = nullptr;
    msg_structext_free(&e->stx);
}

int err_free(errinfo *e)
{
    msg_free(e);
    return 0;
}

const char *err_text_of(const errinfo *e)
{
    // The string still belongs to e and dies with its contents; copy it to keep it longer.
    return e != nullptr && e->text != nullptr ? e->text : "";
}

/* Stamps e with the time, thread and the facts of the process message state. */
static void stamp(errinfo *e)
{
    // Pid, activity id, host and program come from process-wide state, while time and thread are
    // those of the call.
    kp_msg_data *m = kp_msg_state();
    e->time = (int64_t)kp_time(nullptr);
    e->thread = (uint32_t)(uintptr_t)pthread_self();
    e->pid = m->pid;
    e->activity_id = m->activity_id;
    kp_strlcpy(e->host, m->host, sizeof e->host);
    // The copy belongs to e and is released by msg_free. The slot must arrive emptied, or the
    // previous program name would leak.
    e->program = xstrdup(m->progname);
}

/* Moves the structext stx (whose contents the errinfo takes over) into a new stamped ring errinfo. */
static errinfo *make_errinfo(int code, structext *stx)
{
    errinfo *e = msg_get_next_errinfo();
    stamp(e);
    // Taking the code apart and rebuilding it fills in a missing severity: 20005 becomes 23005. A
    // code that already has one is unchanged, so 25111 stays 25111 although 111 lies outside the
    // RPC table.
    e->code = err_setsev(ERR_CODE_TYPE(code), ERR_CODE_SEVERITY(code), ERR_CODE_NUMBER(code));
    // A shallow assignment: the slot now owns the pointers that stx held.
    e->stx = *stx;
    const char *r = render_structext(nullptr, &e->stx);
    // Duplicated because msg_free later frees text. A failed rendering leaves it null, which
    // err_text_of reports as "".
    e->text = r != nullptr ? xstrdup(r) : nullptr;
    return e;
}

errinfo *msg_vcreate(int msgid, int code, const char *form, va_list ap)
{
    // Returns before a slot is taken, so a null form does not push an older errinfo out of the
    // ring.
    if (form == nullptr) return nullptr;
    /* Arguments first: an errinfo argument may sit in the slot about to be reused. */
    structext stx = {};
    msg_vstructext_populate(&stx, msgid, form, ap);
    return make_errinfo(code, &stx);
}

// The parentheses around the name keep the function-like macro msg_create from expanding, so this
// defines the real function.
errinfo *(msg_create)(int msgid, int code, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    errinfo *e = msg_vcreate(msgid, code, form, ap);
    va_end(ap);
    return e;
}

errinfo *msg_create_from_structext(int code, const structext *stx)
{
    if (stx == nullptr) return nullptr;
    structext copy = {};
    // A deep copy taken before the ring moves: stx may lie inside the slot about to be emptied,
    // and the caller keeps its own contents.
    msg_structext_copy(stx, &copy);
    return make_errinfo(code, &copy);
}

errinfo *msg_create_from_stbuf(int code, const char *stbuf)
{
    structext *s = msg_stbuf_to_structext(stbuf);
    if (s == nullptr) return nullptr;
    errinfo *e = make_errinfo(code, s);
    // Frees the outer record alone, since its contents now belong to the ring slot.
    free(s);
    return e;
}

errinfo *msg_create_from_mlit(int code, const char *mlit)
{
    if (mlit == nullptr) return nullptr;
    const char *colon = strchr(mlit, ':');
    if (colon == nullptr) return nullptr;
    structext stx = {};
    stx.msgnum = msg_structext_msgnum(atoi(mlit));
    // "345:Timed out" is split at the first ':' into number 345 and form "Timed out"; later colons
    // stay in the form.
    stx.form = xstrdup(colon + 1);
    return make_errinfo(code, &stx);
}

errinfo *msg_create_from_olderrinfo(int code, const char *text)
{
    // Passing text as an argument of "%s" keeps percent signs in it from being read as argument
    // slots.
    return msg_create(0, code, "%s", STX_KIND_TEXT, text);
}

void msg_set_act_id(errinfo *e, int id)
{
    if (e != nullptr) e->activity_id = id;
}

int msg_get_act_id(void)
{
    static int counter = 1;
    counter = counter + 1 > 63999 ? 1 : counter + 1;
    // The number is merely handed out; neither the process message state nor an errinfo is changed
    // here.
    return counter;
}

/* ---- building errinfos from codes ---- */

errinfo *err_set(int type, int code)
{
    // Type digits in code are ignored in favour of type. err_set(2, 5) sends the literal
    // "345:Timed out" with code 20005, which make_errinfo completes to 23005.
    int s = ERR_CODE_SEVERITY(code);
    int n = ERR_CODE_NUMBER(code);
    // Has the side effect of replacing the thread's legacy error value, including any text pointer
    // a caller still holds from it.
    olderrinfo *legacy = err_setall(type, s, n, nullptr);
    // Must be read after err_setall, which sets it. Nonzero means the text is a "msgid:text"
    // literal; zero means plain text, such as one from kp_strerror.
    int kind = get_liblocal_t_varp()->legacy_msgnum != 0 ? STX_KIND_LITERAL : STX_KIND_ERRTEXT;
    return msg_create(0, s * 1000 + type * 10000 + n, "%s", kind, legacy->text);
}

errinfo *err_setstr(int type, int code, const char *text)
{
    // With type 3 and code 24012 this passes 34012: severity 4 and number 12 survive, the old type
    // 2 does not. Unlike err_set, it leaves the legacy value alone.
    return msg_create(0, type * 10000 + ERR_CODE_SEVERITY(code) * 1000 + ERR_CODE_NUMBER(code), "%s",
                      STX_KIND_ERRTEXT, text);
}

errinfo *err_move_to_varp(olderrinfo *old)
{
    if (old == nullptr) return nullptr;
    errinfo *e = err_setstr(old->code / 10000, old->code, old->text);
    // Freed after the errinfo has been built from it, and nulled so that a later free is harmless.
    // The olderrinfo itself stays the caller's.
    free(old->text);
    old->text = nullptr;
    return e;
}

/*
** Writes an errinfo to standard error the way a terminal-only post does:
** "id:program: text" and a newline for numbered messages, the text alone
** otherwise.
*/
static void post_stderr(const errinfo *e)
{
    // An errinfo without a form prints nothing, even if its text is set, because the output is
    // rendered from the structured message.
    if (e == nullptr || e->stx.form == nullptr) return;
    const char *text = render_structext(nullptr, &e->stx);
    if (e->stx.msgnum != 0)
        fprintf(stderr, "%d:%s: %s\n", e->stx.msgnum, e->program ? e->program : "", text);
    else
        fputs(text, stderr);
}

int err_print(const errinfo *e)
{
    post_stderr(e);
    return 0;
}

void print_rpc_failure_info(int err, const char *host)
{
    errinfo *e = nullptr;
    // Builds 25110 or 25113: type 2, severity 5, with the errno value as the number. The explicit
    // severity matters because these numbers lie beyond the RPC table.
    if (err == 110 || err == 113)
        e = msg_create(172086, 25000 + err, "Check whether the firewall is blocking the client ports on the host '%s'.",
                       STX_KIND_HOST, host);
    else if (err == 111)
        e = msg_create(172085, 25111, "Check whether the client services are running on the host '%s'.",
                       STX_KIND_HOST, host);
    // Other errno values end here silently and use no ring slot.
    if (e == nullptr) return;
    post_stderr(e);
    // Releases the contents at once; the slot stays in the ring for reuse.
    msg_free(e);
}

/* ---- copies, saved and accrued errors ---- */

void err_dup2(const errinfo *src, errinfo *dst)
{
    // The self-copy test must precede the memset, which would otherwise wipe the source.
    if (dst == nullptr || src == dst) return;
    // dst may be uninitialised storage, as in err_dup, so nothing in it can be freed here. A
    // caller whose dst holds live contents must call msg_free first, as err_save does.
    memset(dst, 0, sizeof *dst);
    if (src == nullptr) return;
    dst->code = src->code;
    dst->text = xstrdup(src->text);
    dst->time = src->time;
    dst->thread = src->thread;
    dst->pid = src->pid;
    dst->activity_id = src->activity_id;
    memcpy(dst->host, src->host, sizeof dst->host);
    // Guarantees termination even if the source array was filled to its last byte.
    dst->host[sizeof dst->host - 1] = '\0';
    dst->program = xstrdup(src->program);
    msg_structext_copy(&src->stx, &dst->stx);
}

// The copy keeps the original's time, thread and pid rather than being stamped anew. A null e
// gives an empty errinfo, not null.
errinfo *err_dup(const errinfo *e)
{
    /* Copy aside first: e may be the very slot the ring hands out next. */
    errinfo tmp;
    err_dup2(e, &tmp);
    // The slot comes back emptied, so assigning tmp over it leaks nothing. Ownership of the heap
    // parts passes to the slot, and tmp must not be freed.
    errinfo *slot = msg_get_next_errinfo();
    *slot = tmp;
    return slot;
}

// Overwrites old->text without freeing it, so old must not own a text on entry. Afterwards the
// caller owns the copy; err_move_to_varp is one way to consume it.
void err_conv2(const errinfo *e, olderrinfo *old)
{
    if (old == nullptr) return;
    if (e == nullptr) {
        old->code = 0;
        old->text = nullptr;
        return;
    }
    old->code = e->code;
    old->text = xstrdup(e->text);
}

errinfo *err_save(const errinfo *e)
{
    errinfo *saved = &get_liblocal_t_varp()->saved_err;
    // Saving the saved errinfo again must stop here, since msg_free below would destroy the source
    // before it is copied.
    if (e == saved) return saved;
    if (saved->text != nullptr && KP_DEBUG_ON(1)) debugprintf("err_save: overwriting old tmperr <%s>\n", saved->text);
    // Needed before err_dup2, which zeroes its target without freeing it.
    msg_free(saved);
    err_dup2(e, saved);
    return saved;
}

errinfo *err_restore(errinfo *saved)
{
    if (saved == nullptr) return nullptr;
    errinfo tmp;
    err_dup2(saved, &tmp);
    // Comes after the deep copy, whose heap parts are separate. The saved record remains usable as
    // storage for the next err_save.
    msg_free(saved);
    errinfo *slot = msg_get_next_errinfo();
    *slot = tmp;
    return slot;
}

int err_accrue(const char *text)
{
    liblocal_t *lt = get_liblocal_t_varp();
    // Texts are ignored until the thread has called blow_err once.
    if (!lt->accrue || text == nullptr) return 0;
    if (lt->accrued_text == nullptr) {
        lt->accrued_text = xstrdup(text);
        return 0;
    }
    size_t old = strlen(lt->accrued_text), add = strlen(text);
    // Keeps the chain within ERR_ACCRUE_MAX: old + add may reach 18423, giving an allocation of
    // 18428 bytes. A text that does not fit is dropped and the chain stays as it was.
    if (old + add + 9 > ERR_ACCRUE_MAX) {
        if (Debug > 8 || (KpTrace & 0x100)) debugprintf("Dropping error string %s\n", text);
        return 0;
    }
    // The 5 covers "->(", ")" and the terminating zero. Adding "b" to the chain "a" makes
    // "b->(a)": 6 characters in 1 + 1 + 5 = 7 bytes.
    size_t size = old + add + 5;
    char *chain = (char *)malloc(size);
    if (chain == nullptr) {
        // The failure is printed instead of accrued, and the existing chain is kept.
        errinfo *e = msg_create(84684, 15000 + ENOMEM, "Unable to allocate memory for storing error string: %s.\n",
                                STX_KIND_ERRTEXT, kp_strerror(ENOMEM));
        post_stderr(e);
        msg_free(e);
        return 0;
    }
    // Reads the old chain, so that may be freed only after this. The newest text ends up
    // outermost.
    snprintf(chain, size, "%s->(%s)", text, lt->accrued_text);
    free(lt->accrued_text);
    lt->accrued_text = chain;
    return 0;
}

// Used in pairs: a first call starts accruing, err_accrue then collects, and a later call fetches
// the chain.
errinfo *blow_err(int clear)
{
    liblocal_t *lt = get_liblocal_t_varp();
    // Set before the null return, so a call that finds nothing still starts accruing. Clearing the
    // chain does not switch it off.
    lt->accrue = 1;
    if (lt->accrued_text == nullptr) return nullptr;
    // The code survives make_errinfo unchanged: -10001 splits into type -1, severity 0 and number
    // -1, and err_setsev rebuilds -10000 - 1.
    errinfo *e = msg_create(0, ERR_ACCRUED_CODE, "%s", STX_KIND_TEXT, lt->accrued_text);
    // Exactly 1 clears; another nonzero value keeps the chain. The free waits until the errinfo
    // has been built from the text.
    if (clear == 1) {
        free(lt->accrued_text);
        lt->accrued_text = nullptr;
    }
    return e;
}

const char *rpc_errstr(int status)
{
    char *buf = msg_next_litbuf();
    // Reads rpc_texts directly, so it needs no registered table and is unaffected by err_settype
    // or err_unsetall. Status 5 gives "345:Timed out", status 30 "Unknown error code: 30".
    if (status >= 0 && status <= 29)
        kp_strlcpy(buf, rpc_texts[status], KP_MSG_LITBUF_SIZE);
    else
        snprintf(buf, KP_MSG_LITBUF_SIZE, "Unknown error code: %d", status);
    return buf;
}
