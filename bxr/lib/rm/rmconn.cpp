/*
** The thread's resource-manager connection: connect with authentication, the
** three retry classes, the probes of the optional procedures, the repeat
** table of error events and every report and request of rmconn.h.
*/
#include "bxr/lib/rm/rmconn.h"

#include "bxr/lib/authmethods.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/snooze.h"
#include "bxr/lib/rm/rmclnt.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace
{

std::atomic<int> Cancelled{0};
void (*Wait)(unsigned int) = snooze;
time_t real_clock(void)
{
    return time(nullptr);
}
time_t (*Clock)(void) = real_clock;

CLIENT *default_create(const char *host)
{
    return __krzm_clnt_create(host, RMPROG, RMVERS, "tcp");
}
CLIENT *(*Create)(const char *) = default_create;

const char *shown(const char *host)
{
    return host != nullptr && *host != '\0' ? host : "localhost";
}

bool on(bxr_t *t)
{
    return t->rm_enabled != 0;
}

void install_none(CLIENT *c)
{
    if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
    c->cl_auth = __krzm_authnone_create();
}

/* A one-way or synchronous call's outcome as a status. */
enum clnt_stat outcome(CLIENT *c, int ok)
{
    return ok ? RPC_SUCCESS : rm_last_status(c);
}

/* ---- the repeat table ---- */

struct repeat_entry {
    unsigned long tag; /* event tag */
    char *comp;        /* component (heap), or null */
    uint32_t prio;     /* priority */
    structext msg;     /* message (owned copy) */
    int64_t expiry;    /* seconds; before now: free */
    int count;         /* times reported while live */
};
repeat_entry Table[RM_REPEAT_ENTRIES];
kp_once_t TableOnce = KP_ONCE_INIT;

void table_init(void)
{
    memset(Table, 0, sizeof Table);
}

char *render_c(const structext *s)
{
    const char *r = render_structext("C", s);
    return xstrdup(r != nullptr ? r : "");
}

bool same_event(const repeat_entry &e, const rm_event *ev, const char *rendered)
{
    if (e.prio != ev->rm_prio || e.tag != ev->rm_tag) return false;
    if (strcasecmp(e.comp != nullptr ? e.comp : "", ev->rm_comp != nullptr ? ev->rm_comp : "") != 0)
        return false;
    char *mine = render_c(&e.msg);
    bool same = strcmp(mine, rendered) == 0;
    free(mine);
    return same;
}

/* 1 when ev repeats a live entry (its count raised); else ev enters the table and 0. */
int repeat_check(const rm_event *ev)
{
    kp_once(&TableOnce, table_init);
    int64_t now = Clock();
    char *rendered = render_c(&ev->rm_msg);
    kp_mutex *lock = get_bxr_p_varp()->bxr_p_lock2;
    kp_mutex_lock(lock);
    repeat_entry *free_slot = nullptr, *cand = nullptr;
    for (repeat_entry &e : Table) {
        if (e.expiry < now) {
            if (free_slot == nullptr) free_slot = &e;
            continue;
        }
        if (same_event(e, ev, rendered)) {
            e.count++;
            kp_mutex_unlock(lock);
            free(rendered);
            return 1;
        }
        if (free_slot == nullptr &&
            (cand == nullptr || e.count < cand->count || (e.count == cand->count && e.expiry < cand->expiry)))
            cand = &e;
    }
    repeat_entry *slot = free_slot != nullptr ? free_slot : cand != nullptr ? cand : &Table[0];
    free(slot->comp);
    msg_structext_free(&slot->msg);
    memset(slot, 0, sizeof *slot);
    slot->comp = xstrdup(ev->rm_comp);
    msg_structext_copy(&ev->rm_msg, &slot->msg);
    slot->prio = ev->rm_prio;
    slot->tag = ev->rm_tag;
    slot->count = 1;
    slot->expiry = now + RM_REPEAT_SECONDS;
    kp_mutex_unlock(lock);
    free(rendered);
    return 0;
}

/* ---- probes (on an open connection) ---- */

bool has_async(bxr_t *t)
{
    if (t->rm_has_async != 0) return t->rm_has_async == 1;
    CLIENT *c = t->rm_clnt;
    if (clntrm_does_more_async_2(c)) {
        int mode = 0;
        CLNT_CONTROL(c, CLGET_TIMEOUT_MODE, &mode);
        t->rm_has_async = mode == CLNTTCP_TIMEOUT_NONE ? 1 : -1;
    } else if (rm_last_status(c) == RPC_PROCUNAVAIL) {
        t->rm_has_async = -1;
    }
    return t->rm_has_async == 1;
}

bool has_event_ext(bxr_t *t)
{
    if (t->rm_has_event_ext != 0) return t->rm_has_event_ext == 1;
    CLIENT *c = t->rm_clnt;
    rm_event zero;
    memset(&zero, 0, sizeof zero);
    if (clntrm_event_ext_2(rm_action_Dummy, &zero, nullptr, c))
        t->rm_has_event_ext = 1;
    else if (rm_last_status(c) == RPC_PROCUNAVAIL)
        t->rm_has_event_ext = -1;
    return t->rm_has_event_ext == 1;
}

void cancelled_note(void)
{
    msg_print(0, 53001, MSG_DEST_STDERR,
              "Run cancelled: reporting to the remote monitoring connection stopped.\n");
}

/* rm_run over a lambda. */
template <class F> enum clnt_stat run(enum rm_retry cls, int limit, F f, int unavail_stops = 0)
{
    return rm_run(
        cls, 0, limit, unavail_stops, [](CLIENT *c, void *a) { return (*static_cast<F *>(a))(c); }, &f);
}

} // namespace

/* ---- connection control ---- */

void bxrrm_cancel_retries(int on)
{
    Cancelled = on != 0;
}

void bxrrm_set_wait(void (*wait)(unsigned int))
{
    Wait = wait != nullptr ? wait : snooze;
}

void bxrrm_wait(unsigned int seconds)
{
    Wait(seconds);
}

void bxrrm_set_clock(time_t (*clock)(void))
{
    Clock = clock != nullptr ? clock : real_clock;
}

void bxrrm_set_create(CLIENT *(*create)(const char *))
{
    Create = create != nullptr ? create : default_create;
}

enum clnt_stat rm_last_status(CLIENT *clnt)
{
    if (clnt == nullptr) return RPC_FAILED;
    struct rpc_err e;
    memset(&e, 0, sizeof e);
    CLNT_GETERR(clnt, &e);
    return e.re_status;
}

void rm_drop(void)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->rm_handle_given)
        t->rm_clnt = nullptr;
    else
        clnt_destroy_with_auth(&t->rm_clnt);
    t->rm_clnt = nullptr;
    t->rm_handle_given = 0;
    t->rm_has_async = t->rm_has_event_ext = t->rm_has_progress_v2 = 0;
}

void bxrrm_control(int on)
{
    get_bxr_t_varp()->rm_enabled = on != 0;
}

int bxrrm_host_keep(const char *host, int keep)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return 1;
    rm_drop();
    if (host != t->rm_host) {
        char *copy = host != nullptr ? xstrdup(host) : nullptr;
        free(t->rm_host);
        t->rm_host = copy;
    }
    CLIENT *c = Create(t->rm_host);
    if (c == nullptr) return 0;
    t->rm_clnt = c;
    t->rm_handle_given = 0;

    char prog[64] = "";
    kp_get_progname(prog, sizeof prog);
    if (strcmp(prog, "bxrd") == 0) {
        install_none(c);
        return 1;
    }
    int mask = 0;
    if (!CLNT_CONTROL(c, CLGET_AUTH_METHODS, &mask)) mask = 0;
    if (!keep) mask &= ~(AUTH_METHOD_UNIX | AUTH_METHOD_KRZM);
    CLNT_CONTROL(c, CLSET_AUTH_METHODS, &mask);

    const char *h = shown(t->rm_host);
    bool authed = false;
    for (int i = 0; i < get_max_auth_attempts() && !authed; i++) {
        AUTH *a = auth_create_default(c, "bxrd", nullptr, t->rm_host, 0);
        if (a != nullptr) {
            if (a->ah_cred.oa_flavor == AUTH_NONE && Vflag > 1)
                msg_print(88410, 22000, MSG_DEST_STDERR,
                          "Using a weak authentication method for remote monitoring\n");
            authed = true;
            break;
        }
        struct rpc_createerr *ce = __get_rpc_createerr();
        bool again = ce->cf_stat == RPC_TIMEDOUT ||
                     (ce->cf_stat == RPC_AUTHERROR && ce->cf_error.re_why == RPCSEC_GSS_CREDPROBLEM);
        struct rpc_err why = ce->cf_error;
        why.re_status = ce->cf_stat;
        msg_print(79965, err_setsevrpc(&why), MSG_DEST_STDERR,
                  "Unable to authenticate with bxrd on %s for remote monitoring: %s%s\n", STX_KIND_HOST, h,
                  STX_KIND_ERRTEXT, __krzm_clnt_spcreateerror(nullptr), STX_KIND_TEXT,
                  again ? ". Retrying..." : "");
        if (!again) {
            clnt_destroy_with_auth(&t->rm_clnt);
            return 0;
        }
    }
    if (!authed && c->cl_auth == nullptr) {
        if (!(mask & AUTH_METHOD_NONE)) {
            clnt_destroy_with_auth(&t->rm_clnt);
            return 0;
        }
        if (Vflag > 1)
            msg_print(79966, 22000, MSG_DEST_STDERR,
                      "Falling back on a weak authentication method for remote monitoring\n");
        install_none(c);
    }
    /* the reply of every call is awaited without limit */
    CLNT_CONTROL(c, CLSET_TIMEOUT, nullptr);
    return 1;
}

int bxrrm_host(const char *host)
{
    return bxrrm_host_keep(host, 0);
}

void bxrrm_close(void)
{
    if (on(get_bxr_t_varp())) rm_drop();
}

void bxrrm_set_handle(const char *host, CLIENT *handle)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return;
    rm_drop();
    t->rm_clnt = handle;
    t->rm_handle_given = 1;
    if (host == nullptr) {
        free(t->rm_host);
        t->rm_host = nullptr;
    } else if (t->rm_host == nullptr || strcmp(t->rm_host, host) != 0) {
        char *copy = xstrdup(host);
        free(t->rm_host);
        t->rm_host = copy;
    }
}

CLIENT *bxrrm_get_handle(void)
{
    bxr_t *t = get_bxr_t_varp();
    return on(t) ? t->rm_clnt : nullptr;
}

int bxrrm_handle_is_server(void)
{
    bxr_t *t = get_bxr_t_varp();
    return on(t) && (t->rm_host == nullptr || is_myname(t->rm_host)) && t->rm_clnt != nullptr;
}

/* ---- the retry classes ---- */

enum clnt_stat rm_run(enum rm_retry cls, int keep, int limit, int unavail_stops, rm_call_fn call, void *arg)
{
    bxr_t *t = get_bxr_t_varp();
    enum clnt_stat last = RPC_FAILED;
    for (unsigned fails = 0;;) {
        if (cls != RM_PERSISTENT && fails >= RM_ATTEMPTS) return last;
        if (Cancelled && cls != RM_BEST_EFFORT) {
            cancelled_note();
            return RPC_FAILED;
        }
        if (t->rm_clnt == nullptr && !bxrrm_host_keep(t->rm_host, keep)) {
            last = RPC_FAILED;
            if (cls == RM_BEST_EFFORT) return last;
            Wait(fails < RM_MAX_WAIT ? fails : RM_MAX_WAIT);
            fails++;
            continue;
        }
        if (t->rm_clnt == nullptr) { /* off, or a handle vanished under a successful connect */
            if (!on(t)) return RPC_FAILED;
            fails++;
            continue;
        }
        CLIENT *c = t->rm_clnt;
        struct timeval saved = {0, 0};
        bool have = limit && CLNT_CONTROL(c, CLGET_TIMEOUT, &saved);
        if (have) {
            struct timeval ten = {10, 0};
            CLNT_CONTROL(c, CLSET_TIMEOUT, &ten);
        }
        last = call(c, arg);
        if (last == RPC_SUCCESS) {
            if (have && t->rm_clnt == c) CLNT_CONTROL(c, CLSET_TIMEOUT, &saved);
            return last;
        }
        if (last == RPC_PROCUNAVAIL && unavail_stops) return last;
        /* Arguments that cannot be encoded never will be: no retry, not even in the persistent class. */
        if (last == RPC_CANTENCODEARGS) return last;
        rm_drop();
        fails++;
    }
}

/* ---- requests ---- */

rm_mount *rm_need(int recover, rm_mount *mount, rm_volsel *selection, rm_mount *reply)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t) || mount == nullptr || reply == nullptr) return nullptr;
    rm_mount *r = nullptr;
    rm_volsel none;
    memset(&none, 0, sizeof none);
    if (selection == nullptr) selection = &none; /* the save form always carries a selection */
    enum clnt_stat st = run(RM_PERSISTENT, 0, [&](CLIENT *c) {
        r = recover ? clntrm_recover_need_2(mount, c, reply) : clntrm_save_need_2(mount, selection, c, reply);
        return r != nullptr ? RPC_SUCCESS : rm_last_status(c);
    });
    return st == RPC_SUCCESS ? r : nullptr;
}

rm_mount_ext *rm_need_ext(int recover, rm_mount_ext *mount, rm_volsel *selection, rm_mount_ext *reply)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t) || mount == nullptr || reply == nullptr) return nullptr;
    rm_mount_ext *r = nullptr;
    rm_volsel none;
    memset(&none, 0, sizeof none);
    if (selection == nullptr) selection = &none;
    enum clnt_stat st = run(RM_PERSISTENT, 0, [&](CLIENT *c) {
        r = recover ? clntrm_recover_need_ext_2(mount, c, reply)
                    : clntrm_save_need_ext_2(mount, selection, c, reply);
        return r != nullptr ? RPC_SUCCESS : rm_last_status(c);
    });
    return st == RPC_SUCCESS ? r : nullptr;
}

rm_daemon *bxrrm_broker(int kind, rm_volsel *selection, rm_daemon *reply)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return nullptr;
    rm_daemon *r = nullptr;
    enum clnt_stat st = run(RM_PERSISTENT, 0, [&](CLIENT *c) {
        r = clntrm_broker_2(kind, selection, c, reply);
        return r != nullptr ? RPC_SUCCESS : rm_last_status(c);
    });
    return st == RPC_SUCCESS ? r : nullptr;
}

void rm_broker_update(rm_bupdate *update, attrlist attrs, rm_unmount *reply)
{
    bxr_t *t = get_bxr_t_varp();
    if (reply != nullptr) memset(reply, 0, sizeof *reply);
    if (!on(t) || update == nullptr) return;
    run(RM_PERSISTENT, 0, [&](CLIENT *c) {
        if (reply == nullptr && has_async(t))
            return outcome(c, clntrm_broker_update_async_2(update, attrs, c));
        rm_unmount got;
        if (clntrm_broker_update_2(update, attrs, c, &got) == nullptr) return rm_last_status(c);
        if (reply != nullptr)
            *reply = got;
        else
            __krzm_xdr_free(xdr_untyped<rm_unmount, xdr_rm_unmount>, &got);
        return RPC_SUCCESS;
    });
}

int bxrrm_session(rm_session_v3 *session)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t) || session == nullptr) return 0;
    return run(RM_PERSISTENT, 0, [&](CLIENT *c) { return outcome(c, clntrm_session_3_2(session, c)); }) ==
           RPC_SUCCESS;
}

unsigned long bxrrm_newsession(rm_session_v3 *session, rm_volsel *selection)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t) || session == nullptr) return 0;
    unsigned long id = 0;
    enum clnt_stat st = run(RM_PERSISTENT, 0, [&](CLIENT *c) {
        return clntrm_newsession_3_2(session, selection, c, &id) != nullptr ? RPC_SUCCESS : rm_last_status(c);
    });
    if (st != RPC_SUCCESS) return 0;
    session->rs_id = id;
    return id;
}

void bxrrm_update_ssn_prog_directly(unsigned long sessid, attrlist attrs)
{
    if (!on(get_bxr_t_varp())) return;
    run(RM_BOUNDED, 0,
        [&](CLIENT *c) { return outcome(c, clntrm_update_ssn_prog_directly_2(sessid, attrs, c)); });
}

void bxrrm_devop(rm_devop *d)
{
    if (!on(get_bxr_t_varp()) || d == nullptr) return;
    run(RM_BEST_EFFORT, 0, [&](CLIENT *c) { return outcome(c, clntrm_devop_2(d, c, 1)); });
}

void bxrrm_devop_multi(rm_devop_multi *d)
{
    if (!on(get_bxr_t_varp()) || d == nullptr) return;
    run(RM_BEST_EFFORT, 0, [&](CLIENT *c) { return outcome(c, clntrm_devop_multi_2(d, c, 1)); });
}

void bxrrm_progress(rm_progress *p)
{
    if (!on(get_bxr_t_varp()) || p == nullptr) return;
    run(RM_BEST_EFFORT, 0, [&](CLIENT *c) { return outcome(c, clntrm_progress_2(p, c, 1)); });
}

void bxrrm_progress_v2(rm_progress_v2 *p)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t) || p == nullptr) return;
    rm_progress_multi m;
    m.pg_text1 = p->pg_text1;
    m.pg_text2 = p->pg_text2;
    m.pg_instance = p->pg_instance;
    m.pg_state = p->pg_state;
    m.pg_count1 = (uint32_t)p->pg_count1;
    m.pg_count2 = (uint32_t)p->pg_count2;
    m.pg_count3 = (uint32_t)p->pg_count3;
    m.pg_count4 = (uint32_t)p->pg_count4;
    m.pg_count5 = (uint32_t)p->pg_count5;
    m.pg_count6 = (uint32_t)p->pg_count6;
    m.pg_count7 = (uint32_t)p->pg_count7;
    run(RM_BEST_EFFORT, 0, [&](CLIENT *c) {
        if (t->rm_has_progress_v2 == 0) {
            if (clntrm_has_progress_2_2(c))
                t->rm_has_progress_v2 = 1;
            else if (rm_last_status(c) == RPC_PROCUNAVAIL)
                t->rm_has_progress_v2 = -1;
        }
        if (t->rm_has_progress_v2 == 1) return outcome(c, clntrm_progress_2_2(p, c, 1));
        return outcome(c, clntrm_progress_multi_2(&m, c, 1));
    });
}

int bxrrm_event_ext(uint32_t action, rm_event *event, attrlist attrs)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t) || event == nullptr) return 0;
    return run(RM_PERSISTENT, 0, [&](CLIENT *c) {
               bool async = has_async(t), ext = has_event_ext(t);
               if (async && ext) return outcome(c, clntrm_event_async_ext_2(action, event, attrs, c));
               if (async) return outcome(c, clntrm_event_async_2(action, event, c));
               if (ext) return outcome(c, clntrm_event_ext_2(action, event, attrs, c));
               return outcome(c, clntrm_event_2(action, event, c));
           }) == RPC_SUCCESS;
}

int bxrrm_event(uint32_t action, rm_event *event)
{
    return bxrrm_event_ext(action, event, nullptr);
}

void bxrrm_error_ext(rm_event *event, attrlist attrs)
{
    if (event == nullptr) return;
    if (repeat_check(event)) return;
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return;
    run(RM_BEST_EFFORT, 0, [&](CLIENT *c) {
        if (has_event_ext(t)) return outcome(c, clntrm_error_ext_2(event, attrs, c, 1));
        return outcome(c, clntrm_error_2(event, c, 1));
    });
}

void bxrrm_error(rm_event *event)
{
    bxrrm_error_ext(event, nullptr);
}

void bxrrm_report_event(structext *message, uint32_t priority, const char *component)
{
    rm_event e;
    memset(&e, 0, sizeof e);
    e.rm_comp = (char *)component;
    e.rm_prio = priority;
    if (message != nullptr) e.rm_msg = *message; /* borrowed: only encoded */
    bxrrm_error(&e);
}

void bxrrm_report_event_to_server(const char *server, structext *message, uint32_t priority,
                                  const char *component)
{
    bxr_t *t = get_bxr_t_varp();
    if ((t->appid == 1 && t->si_mode) || !on(t) || server == nullptr) return;
    if (t->rm_host == nullptr) {
        bxrrm_host(server);
        bxrrm_report_event(message, priority, component);
        bxrrm_host(nullptr);
    } else if (strcasecmp(t->rm_host, server) == 0) {
        bxrrm_report_event(message, priority, component);
    } else {
        char *saved = xstrdup(t->rm_host);
        bxrrm_host(server);
        bxrrm_report_event(message, priority, component);
        bxrrm_host(saved);
        free(saved);
    }
}

errinfo *bxrrm_batch_error(rm_event_lst *list, int value)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return nullptr;
    errinfo *result = nullptr;
    enum clnt_stat st = run(
        RM_BOUNDED, 0,
        [&](CLIENT *c) {
            errinfo reply;
            if (clntrm_batch_error_2(list, value, c, &reply) == nullptr) return rm_last_status(c);
            if (reply.code != 0) result = err_dup(&reply);
            __krzm_xdr_free(xdr_untyped<errinfo, xdr_errinfo>, &reply);
            return RPC_SUCCESS;
        },
        1);
    if (st == RPC_SUCCESS) return result;
    if (st == RPC_PROCUNAVAIL) {
        for (rm_event_lst *n = list; n != nullptr; n = n->next)
            bxrrm_error(&n->rme_event);
        return nullptr;
    }
    if (!on(t)) return nullptr;
    return msg_create(
        99071, 53001,
        "Unable to establish remote monitoring connection with server '%s' to report batch messages.",
        STX_KIND_HOST, shown(t->rm_host));
}

errinfo *add_rm_event(rm_event_lst **list, int append, unsigned tag, const char *component, uint32_t priority,
                      structext *message)
{
    rm_event_lst *n = (rm_event_lst *)calloc(1, sizeof *n);
    char *comp = component != nullptr ? strdup(component) : nullptr;
    if (n == nullptr || (component != nullptr && comp == nullptr)) {
        free(n);
        free(comp);
        return err_set(1, 12);
    }
    n->rme_event.rm_tag = tag;
    n->rme_event.rm_comp = comp;
    n->rme_event.rm_prio = priority;
    if (message != nullptr) msg_structext_copy(message, &n->rme_event.rm_msg);
    if (*list == nullptr) {
        *list = n;
    } else if (append) {
        rm_event_lst *last = *list;
        while (last->next != nullptr)
            last = last->next;
        last->next = n;
    } else {
        n->next = *list;
        *list = n;
    }
    return nullptr;
}

void bxrrm_message(structext *message, const char *component)
{
    if (!on(get_bxr_t_varp())) return;
    rm_event e;
    memset(&e, 0, sizeof e);
    e.rm_comp = (char *)component;
    e.rm_prio = P_NOTICE;
    if (message != nullptr) e.rm_msg = *message;
    run(RM_BEST_EFFORT, 1, [&](CLIENT *c) { return outcome(c, clntrm_error_2(&e, c, 1)); });
}

void bxrrm_indx_setinfo(const char *name, unsigned long v1, unsigned long v2, unsigned long v3)
{
    if (!on(get_bxr_t_varp())) return;
    rm_idxstat s = {(char *)name, v1, v2, v3};
    run(RM_BEST_EFFORT, 1, [&](CLIENT *c) { return outcome(c, clntrm_indx_setinfo_2(&s, c, 1)); });
}

void bxrrm_indx_setprogress(const char *name, const char *text)
{
    if (!on(get_bxr_t_varp())) return;
    rm_idxprog p;
    memset(&p, 0, sizeof p);
    p.ix_name = (char *)name;
    if (msg_structext_populate(&p.ix_msg, 0, "%s", STX_KIND_TEXT, text != nullptr ? text : "") == nullptr)
        return;
    run(RM_BEST_EFFORT, 1, [&](CLIENT *c) { return outcome(c, clntrm_indx_setprogress_2(&p, c, 1)); });
    msg_structext_depopulate(&p.ix_msg);
}

int rm_label_done(int a, int b, vol_t *volume, const char *text, int64_t time, uint32_t value)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return 0;
    rm_label l;
    memset(&l, 0, sizeof l);
    l.lab_int1 = a;
    l.lab_int2 = b;
    if (volume != nullptr) l.lab_vol = *volume; /* shallow: only encoded */
    l.lab_vol.v_ssids.ssids_t_len = 0;
    l.lab_vol.v_ssids.ssids_t_val = nullptr;
    l.lab_text = (char *)text;
    l.lab_time = time;
    l.lab_value = value;
    return run(RM_PERSISTENT, 0, [&](CLIENT *c) {
               if (has_async(t)) return outcome(c, clntrm_label_done_async_2(&l, c));
               return outcome(c, clntrm_label_done_2(&l, c));
           }) == RPC_SUCCESS;
}

int rm_label_fail(int a, int b, int c3, attrlist attrs)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return 0;
    return run(RM_PERSISTENT, 0, [&](CLIENT *c) {
               if (has_async(t)) return outcome(c, clntrm_label_fail_async_2(a, b, c3, attrs, c));
               return outcome(c, clntrm_label_fail_2(a, b, c3, attrs, c));
           }) == RPC_SUCCESS;
}

int rm_monitor_device_done(int a, int flag, vol_t *volume, const char *text)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return 0;
    rm_monitor_device m;
    memset(&m, 0, sizeof m);
    m.md_int = a;
    m.md_flag = flag;
    if (volume != nullptr) m.md_vol = *volume;
    m.md_vol.v_ssids.ssids_t_len = 0;
    m.md_vol.v_ssids.ssids_t_val = nullptr;
    m.md_text = (char *)text;
    return run(RM_PERSISTENT, 0, [&](CLIENT *c) {
               if (has_async(t)) return outcome(c, clntrm_monitor_device_done_async_2(&m, c));
               return outcome(c, clntrm_monitor_device_done_2(&m, c));
           }) == RPC_SUCCESS;
}

int rm_monitor_device_fail(int a, const char *s1, const char *s2)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return 0;
    return run(RM_PERSISTENT, 0, [&](CLIENT *c) {
               if (has_async(t))
                   return outcome(c, clntrm_monitor_device_fail_async_2(a, (char *)s1, (char *)s2, c));
               return outcome(c, clntrm_monitor_device_fail_2(a, (char *)s1, (char *)s2, c));
           }) == RPC_SUCCESS;
}

int rm_check_fs_done(int a, const char *s1, const char *s2, unsigned time, int b, vallist *values)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on(t)) return 0;
    rm_stage_info st = {a, b, (char *)s1, (char *)s2, (time_t)time};
    return run(RM_PERSISTENT, 0, [&](CLIENT *c) {
               if (has_async(t)) return outcome(c, clntrm_check_fs_done_async_2(&st, values, c));
               return outcome(c, clntrm_check_fs_done_2(&st, values, c));
           }) == RPC_SUCCESS;
}

uint32_t bxrrm_last_update_time(const char *s1, const char *s2)
{
    if (!on(get_bxr_t_varp())) return 0;
    uint32_t when = 0;
    enum clnt_stat st = run(RM_BEST_EFFORT, 0, [&](CLIENT *c) {
        return clntrm_last_update_time_2((char *)s1, (char *)s2, c, &when) != nullptr ? RPC_SUCCESS
                                                                                      : rm_last_status(c);
    });
    return st == RPC_SUCCESS ? when : 0;
}

void bxrrm_volsel_update(attrlist attrs)
{
    if (!on(get_bxr_t_varp())) return;
    run(RM_BOUNDED, 1, [&](CLIENT *c) { return outcome(c, clntrm_volsel_update_2(attrs, c)); });
}

/* ---- session records ---- */

void free_rm_session(rm_session_v3 *s)
{
    if (s == nullptr) return;
    char **texts[] = {&s->rs_text1, &s->rs_text2, &s->rs_text3, &s->rs_text4,
                      &s->rs_text5, &s->rs_text6, &s->rs_text7, &s->rs_text8};
    for (char **p : texts) {
        free(*p);
        *p = nullptr;
    }
    attrlist_free(s->rs_attrs);
    s->rs_attrs = nullptr;
}

void copy_rm_session(rm_session_v3 *dst, const rm_session_v3 *src)
{
    if (dst == nullptr || src == nullptr || dst == src) return;
    free_rm_session(dst);
    *dst = *src;
    char **texts[] = {&dst->rs_text1, &dst->rs_text2, &dst->rs_text3, &dst->rs_text4,
                      &dst->rs_text5, &dst->rs_text6, &dst->rs_text7, &dst->rs_text8};
    for (char **p : texts)
        *p = *p != nullptr ? xstrdup(*p) : nullptr;
    dst->rs_attrs = src->rs_attrs != nullptr ? attrlist_dup(src->rs_attrs) : nullptr;
}

void update_rm_session(rm_session_v3 *dst, const rm_session_v3 *src)
{
    if (dst == nullptr || src == nullptr || dst == src || dst->rs_id != src->rs_id) return;
    char **to[] = {&dst->rs_text1, &dst->rs_text2, &dst->rs_text3,
                   &dst->rs_text4, &dst->rs_text5, &dst->rs_text6};
    char *const from[] = {src->rs_text1, src->rs_text2, src->rs_text3,
                          src->rs_text4, src->rs_text5, src->rs_text6};
    for (int i = 0; i < 6; i++) {
        if (from[i] == nullptr || from[i][0] == '\0' || from[i][0] == ' ') continue;
        char *copy = xstrdup(from[i]);
        free(*to[i]);
        *to[i] = copy;
    }
    dst->rs_time1 = src->rs_time1;
    dst->rs_time2 = src->rs_time2;
    dst->rs_state = src->rs_state;
    dst->rs_count1 = src->rs_count1;
    dst->rs_count2 = src->rs_count2;
    dst->rs_count3 = src->rs_count3;
    dst->rs_count4 = src->rs_count4;
    dst->rs_count5 = src->rs_count5;
    dst->rs_count6 = src->rs_count6;
    dst->rs_count7 = src->rs_count7;
    dst->rs_count8 = src->rs_count8;
    dst->rs_count9 = src->rs_count9;
    dst->rs_count10 = src->rs_count10;
    dst->rs_int1 = src->rs_int1;
    dst->rs_ssid = src->rs_ssid;
    dst->rs_value2 = src->rs_value2;
    dst->rs_int2 = src->rs_int2;
}

int get_rm_err_type(const errinfo *e)
{
    if (e == nullptr) return RM_ERR_UNKNOWN;
    int code = e->code;
    int n = code % 1000;
    if (n == 12) return 12;
    if (code >= 170000 && code <= 179999) return n;
    if (code >= 50000 && code <= 59999) {
        if (n == 120 || n == 130 || n == 140) return RM_ERR_NO_LABEL;
        if (n == 170) return RM_ERR_DEVICE;
    }
    if (code >= 20000 && code <= 39999) return RM_ERR_RAP;
    return RM_ERR_UNKNOWN;
}

/* ---- repeat table inspection ---- */

int bxrrm_repeat_count(const rm_event *e)
{
    if (e == nullptr) return 0;
    kp_once(&TableOnce, table_init);
    int64_t now = Clock();
    char *rendered = render_c(&e->rm_msg);
    kp_mutex *lock = get_bxr_p_varp()->bxr_p_lock2;
    kp_mutex_lock(lock);
    int count = 0;
    for (repeat_entry &r : Table)
        if (r.expiry >= now && same_event(r, e, rendered)) {
            count = r.count;
            break;
        }
    kp_mutex_unlock(lock);
    free(rendered);
    return count;
}

void bxrrm_repeat_reset(void)
{
    kp_once(&TableOnce, table_init);
    kp_mutex *lock = get_bxr_p_varp()->bxr_p_lock2;
    kp_mutex_lock(lock);
    for (repeat_entry &r : Table) {
        free(r.comp);
        msg_structext_free(&r.msg);
        memset(&r, 0, sizeof r);
    }
    kp_mutex_unlock(lock);
}
