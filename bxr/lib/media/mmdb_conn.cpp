/*
** Connection, mode and retry rules of the media-database client, all on the
** calling thread's mif_t.
*/
#include "bxr/lib/media/mmdb_conn.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_client.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/resdb/clientname.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_socket.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

static void real_wait(unsigned int ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static time64_t real_now(void)
{
    return kp_time(nullptr);
}

static void (*Wait)(unsigned int) = real_wait;
static time64_t (*Now)(void) = real_now;

void mmdb_set_wait_clock(void (*wait)(unsigned int ms), time64_t (*now)(void))
{
    Wait = wait != nullptr ? wait : real_wait;
    Now = now != nullptr ? now : real_now;
}

static int debug_on(void)
{
    return Debug > 0 || (KpTrace & 0x1) != 0;
}

/* Replaces m->err with a copy of e (null: released); e itself is left alone. */
static void set_err(mif_t *m, const errinfo *e)
{
    msg_free(&m->err);
    memset(&m->err, 0, sizeof m->err);
    if (e != nullptr) err_dup2(e, &m->err);
}

void mmdb_control(int value)
{
    get_mif_t_varp()->control = (uint32_t)value;
}

uint32_t mmdb_convert_ix_ssnames(int set, uint32_t value)
{
    mif_t *m = get_mif_t_varp();
    if (set) m->convert_ix_names = value;
    return m->convert_ix_names;
}

errinfo *mmdb_get_error(void)
{
    mif_t *m = get_mif_t_varp();
    return m->err.code != 0 ? err_dup(&m->err) : nullptr;
}

int mmdb_getstatus(void)
{
    return krzm_mmdb_auth(get_mif_t_varp()) ? 6 : -1;
}

void mmdb_server(const char *name)
{
    mif_t *m = get_mif_t_varp();
    if (m->clnt != nullptr && m->server != nullptr && name != nullptr && similarnames(m->server, name)) {
        if (strcmp(m->server, name) != 0) {
            free(m->server);
            m->server = xstrdup(name);
        }
        return;
    }
    clnt_destroy_with_auth(&m->clnt);
    set_indexpath_server(name);
    char *copy = name != nullptr ? xstrdup(name) : nullptr;
    free(m->server);
    m->server = copy;
}

void mmdb_set_server_independent(int on, attrlist attrs)
{
    mif_t *m = get_mif_t_varp();
    m->server_independent = (uint32_t)on;
    attrlist_free(m->si_attrs);
    m->si_attrs = on && attrs != nullptr ? attrlist_dup(attrs) : nullptr;
}

void mmdb_deactivate(void)
{
    if (get_mif_t_varp()->clnt != nullptr) mmdb_server(nullptr);
}

errinfo *mmdb_pconn(attrlist attrs)
{
    mif_t *m = get_mif_t_varp();
    if (!m->server_independent) return krzm_mmdb_auth(m) ? nullptr : mmdb_get_error();
    if (m->clnt == nullptr) {
        errinfo *e = zq_pconn(attrs, &m->clnt);
        if (e != nullptr && m->clnt != nullptr) {
            // A failed device-path check still hands back a handle.
            errinfo *saved = err_save(e);
            CLNT_DESTROY(m->clnt);
            m->clnt = nullptr;
            e = err_restore(saved);
        }
        return e;
    }
    set_err(m, nullptr);
    zq_mmdb_set_subspace(m->clnt, attrlist_getvalue(attrs, "index subspace"));
    return nullptr;
}

int set_mif_t_varp_for_recv_mmd(const char *server)
{
    if (server == nullptr || *server == '\0') return 0;
    mif_t *m = get_mif_t_varp();
    char *copy = xstrdup(server);
    free(m->server);
    m->server = copy;
    return 1;
}

void mdb_cache_setsize(int n)
{
    mif_cache_reset(get_mif_t_varp(), n < 0 ? 0 : (uint32_t)n);
}

/* Connects to the appliance-kept media database. */
static int si_auth(mif_t *m)
{
    errinfo *e = zq_pconn(m->si_attrs, &m->clnt);
    if (e == nullptr) return 1;
    set_err(m, e);
    err_free(e);
    if (m->clnt != nullptr) {
        CLNT_DESTROY(m->clnt);
        m->clnt = nullptr;
    }
    return 0;
}

/* One credential request and client creation into *clnt; an error on failure. */
static errinfo *create_client(mif_t *m, CLIENT **clnt)
{
    attrlist a = nullptr;
    attrlist_set(&a, "auth mmdb preferred version", MMDB_PROTO_VERSION);
    attrlist_set(&a, "auth server", m->server != nullptr ? m->server : "");
    bxr_t *t = get_bxr_t_varp();
    kp_authgen_cred *creds = nullptr;
    krzmsvc_parms *svc = nullptr;
    errinfo *e = acquire_kp_authgen_cred(m->server, t != nullptr ? t->bxr_clnt : nullptr, MMDB_SERVICE, a, -1,
                                         nullptr, nullptr, MMDB_AUTH_METHODS, &creds, &svc);
    attrlist_free(a);
    if (e != nullptr) {
        if (e->code >= 240000 && e->code <= 249999)
            err_print(e);
        else if (debug_on())
            debugprintf("krzm_mmdb_auth auth failed: %s\n", e->text != nullptr ? e->text : "");
        free_kp_authgen_cred_list(creds);
        free_krzmsvc_parms(svc);
        return e;
    }
    if (get_connection_encrypt()) {
        if (Debug > 3 || (KpTrace & 0x8) != 0)
            debugprintf("krzm_mmdb_auth: setting the encrypted connection to the media database daemon, "
                        "bxrmmdbd.\n");
        attrlist_set(&svc->ksp_attrs, "encrypt", "True");
    }
    krzm_target target = {svc->ksp_host, svc->ksp_prog, svc->ksp_vers, nullptr, svc->ksp_attrs};
    e = clnt_authkrzm_create(&target, creds, 0, 0, 3, clnt, nullptr);
    free_kp_authgen_cred_list(creds);
    if (e != nullptr && debug_on())
        debugprintf("connect to mmdb prog %lu vers %lu on `%s' failed: %s\n", (unsigned long)svc->ksp_prog,
                    (unsigned long)svc->ksp_vers, svc->ksp_host != nullptr ? svc->ksp_host : "",
                    e->text != nullptr ? e->text : "");
    free_krzmsvc_parms(svc);
    return e;
}

/* Pings clnt: RPC_SUCCESS, or the status of the last ping (the handle is then the caller's to destroy). */
static enum clnt_stat ping(CLIENT *clnt)
{
    enum clnt_stat st = RPC_TIMEDOUT;
    for (int i = 0; i < MMDB_PINGS; i++) {
        struct timeval tv = {MMDB_PING_TIMEOUT_S, 0};
        st = CLNT_CALL(clnt, 0, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, tv);
        if (st != RPC_TIMEDOUT) break;
        if (i + 1 < MMDB_PINGS) Wait(MMDB_PING_WAIT_MS);
    }
    return st;
}

int krzm_mmdb_auth(mif_t *m)
{
    set_err(m, nullptr);
    if (m->clnt != nullptr) return 1;
    if (m->server_independent) return si_auth(m);
    m->fragment_proc_ok = 1;
    for (;;) {
        set_err(m, nullptr);
        CLIENT *clnt = nullptr;
        errinfo *e = create_client(m, &clnt);
        if (e == nullptr && clnt == nullptr) {
            errinfo *ce = rpc_createerrinfo();
            if (ce != nullptr && ce->code >= 20000 && ce->code <= 29999 && ce->code % 1000 == 13) {
                const char *s = m->server != nullptr && *m->server != '\0' ? m->server : "?";
                errinfo *u = msg_create(87927, ce->code, "Media database server host `%s' is unknown.\n",
                                        STX_KIND_TEXT, s);
                set_err(m, u);
                err_free(u);
                err_free(ce);
                return 0;
            }
            if (ce == nullptr) ce = err_setstr(ERR_TYPE_RPC, 20000 + RPC_SYSTEMERROR, "no client handle");
            set_err(m, ce);
            err_free(ce);
            if (m->control != 0) return 0;
            Wait(MMDB_RETRY_WAIT_MS);
            continue;
        }
        if (e != nullptr) {
            if (debug_on())
                debugprintf("krzm_auth for mmdb connection failed: %s; retrying...\n",
                            e->text != nullptr ? e->text : "");
            set_err(m, e);
            err_free(e);
            clnt_destroy_with_auth(&clnt);
            if (m->control != 0) return 0;
            continue;
        }
        enum clnt_stat st = ping(clnt);
        if (st == RPC_SUCCESS) {
            CLNT_CONTROL(clnt, CLSET_TIMEOUT, nullptr);
            m->clnt = clnt;
            set_err(m, nullptr);
            if (m->server == nullptr) {
                char host[65];
                if (kp_gethostname(host, sizeof host) == 0) m->server = xstrdup(host);
            }
            return 1;
        }
        clnt_destroy_with_auth(&clnt);
        if (m->control != 0) {
            errinfo *pe = err_set(ERR_TYPE_RPC, (int)st);
            set_err(m, pe);
            err_free(pe);
            return 0;
        }
        Wait(MMDB_RETRY_WAIT_MS);
    }
}

int mmdb_rpc_retryable(const errinfo *e)
{
    if (e == nullptr || e->code < 20000 || e->code > 29999) return 0;
    int n = e->code % 1000;
    return n != 0 && n != 9 && n != 10;
}

errinfo *mmdb_check_rpc_error(CLIENT *clnt)
{
    errinfo *e = clnt != nullptr ? clnt_geterrinfo(clnt, nullptr) : nullptr;
    if (e == nullptr) return nullptr;
    if (e->code >= 20000 && e->code <= 29999 && e->code % 1000 == 0) {
        err_free(e);
        return nullptr;
    }
    if (!mmdb_rpc_retryable(e)) return e;
    mif_t *m = get_mif_t_varp();
    // The reconnect releases the handle the error came from: keep a copy.
    errinfo *saved = err_save(e);
    if (m->server != nullptr) {
        if (debug_on())
            debugprintf("Forcing reconnect to media database service on server '%s' (%d: %s)\n", m->server,
                        saved->code, saved->text != nullptr ? saved->text : "<NULL>");
        char *old = xstrdup(m->server);
        mmdb_server(nullptr);
        mmdb_server(old);
        free(old);
    } else {
        mmdb_server(nullptr);
    }
    return err_restore(saved);
}

int mmdb_retry_once(time64_t since, int32_t *flag, const void *result, const errinfo *err)
{
    if (result == nullptr && flag != nullptr && *flag == 0 && since == 0 && mmdb_rpc_retryable(err)) {
        *flag = 1;
        return 1;
    }
    if (flag != nullptr) *flag = 0;
    return 0;
}

static void reset_series(mif_t *m)
{
    m->retry_since = 0;
    m->retry_count = 0;
}

int mmdb_retry_timed(const char *label, const errinfo *err, int limit)
{
    mif_t *m = get_mif_t_varp();
    if (err == nullptr) {
        if (label != nullptr && m->retry_count != 0 && debug_on())
            debugprintf("%s successful after %u retries\n", label, m->retry_count);
        reset_series(m);
        return 0;
    }
    if (!mmdb_rpc_retryable(err) || limit == 0) {
        reset_series(m);
        return 0;
    }
    if (m->retry_since == 0) {
        m->retry_since = Now();
        if (label != nullptr && (Debug > 1 || (KpTrace & 0x2) != 0))
            debugprintf("%s will be retried (%s)\n", label, err->text != nullptr ? err->text : "");
    } else if (Now() > m->retry_since + limit) {
        reset_series(m);
        return 0;
    }
    Wait(MMDB_RETRY_WAIT_MS);
    m->retry_count++;
    return 1;
}

errinfo *mmdb_hint(attrlist attrs)
{
    return mmdb_plain_status([&](CLIENT *c, errinfo *r) { return clntmmdb_hint_6({attrs}, c, r); });
}

errinfo *mmdb_res_sync(resource rsrc, int value)
{
    return mmdb_plain_status([&](CLIENT *c, errinfo *r) { return clntmmdb_res_sync_6({rsrc, value}, c, r); });
}
