/*
** RAP client operations: the bind with its authentication attempts or login
** digest, and the requests under one retry rule.
*/
#include "bxr/lib/rap/rap_client.h"

#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_state.h"
#include "liblocal/debug.h"
#include "liblocal/kp_thread.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_untyped.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

namespace
{

std::atomic<int> cancel_retries{0};
std::atomic<unsigned int> retry_unit_ms{1000};

bool retries_on()
{
    rap_p *p = get_rap_p_varp();
    kp_mutex_lock(p->rp_lock);
    bool on = p->rp_no_retry == 0;
    kp_mutex_unlock(p->rp_lock);
    return on;
}

// Waits n units in short slices so that a cancel ends the wait; false when cancelled.
bool retry_wait(int n)
{
    unsigned int total = (unsigned int)(n < 7 ? n : 7) * retry_unit_ms.load();
    for (unsigned int slept = 0; slept < total; slept += 100) {
        if (cancel_retries.load()) return false;
        kp_thread_sleep(total - slept < 100 ? total - slept : 100);
    }
    return !cancel_retries.load();
}

// The retry rule: true to try again after the wait.
bool retry(const errinfo *e, int *n)
{
    if (e == nullptr || !retries_on()) return false;
    if (e->code < 30000 || e->code > 39999 || ERR_CODE_SEVERITY(e->code) != 3) return false;
    return retry_wait(++*n);
}

errinfo *missing_handle(int msgid, const char *what)
{
    return msg_create(msgid, 15022, "%s: the client handle is null.", STX_KIND_TEXT, what);
}

uint32_t number(const char *v, bool *ok)
{
    char *end = nullptr;
    unsigned long n = v ? strtoul(v, &end, 10) : 0;
    *ok = v != nullptr && *v != '\0' && end && *end == '\0';
    return (uint32_t)n;
}

// Overwrites the password values of a bind list before they are freed.
void wipe_password(attrlist *bind)
{
    if (bind == nullptr) return;
    attr *a = attrlist_find(*bind, "password");
    if (a == nullptr) return;
    for (val *v = a->values; v != nullptr; v = v->next)
        explicit_bzero(v->text, strlen(v->text));
    attr_delete(bind, "password");
}

} // namespace

void rap_retryerrs(int on)
{
    rap_p *p = get_rap_p_varp();
    kp_mutex_lock(p->rp_lock);
    p->rp_no_retry = on ? 0 : 1;
    kp_mutex_unlock(p->rp_lock);
}

void rap_set_max_auth_attempts(int count)
{
    rap_p *p = get_rap_p_varp();
    kp_mutex_lock(p->rp_lock);
    p->rp_max_auth_attempts = count;
    kp_mutex_unlock(p->rp_lock);
}

void rap_set_auth_attempt_timeout(long seconds)
{
    rap_p *p = get_rap_p_varp();
    kp_mutex_lock(p->rp_lock);
    p->rp_auth_timeout = seconds > 0 ? seconds : RAP_AUTH_TIMEOUT;
    kp_mutex_unlock(p->rp_lock);
}

void rap_cancel_retries(int on)
{
    cancel_retries.store(on);
}

void rap_set_retry_unit(unsigned int ms)
{
    retry_unit_ms.store(ms);
}

errinfo *rap_bind(attrlist *bind, CLIENT **clnt, int encrypt)
{
    *clnt = nullptr;
    attrlist b = bind ? *bind : nullptr;
    const char *host = attrlist_getvalue(b, "hostname");
    bool okp = false, okv = false;
    uint32_t prog = number(attrlist_getvalue(b, "ONC program number"), &okp);
    uint32_t vers = number(attrlist_getvalue(b, "ONC version number"), &okv);
    errinfo *err = nullptr;
    if (host == nullptr || *host == '\0')
        err = err_set(ERR_TYPE_RAP, 7);
    else if (!okp)
        err = err_set(ERR_TYPE_RAP, 9);
    else if (!okv)
        err = err_set(ERR_TYPE_RAP, 8);
    if (err != nullptr) {
        wipe_password(bind);
        return err;
    }
    const char *transport = attrlist_getvalue(b, "ONC transport");
    CLIENT *c = __krzm_clnt_create(host, prog, vers, transport && *transport ? transport : "tcp");
    if (c == nullptr) {
        wipe_password(bind);
        return rpc_createerrinfo();
    }
    if (prog == 390103 || prog == 390113) krzm_authinit(host, nullptr, -1, nullptr);
    set_authkrzm_callout(krzm_reauth);
    set_for_server_function(get_for_server);
    AUTH *auth = nullptr;
    const char *login = attrlist_getvalue(b, "login");
    if (login == nullptr) {
        rap_p *p = get_rap_p_varp();
        kp_mutex_lock(p->rp_lock);
        int attempts = p->rp_max_auth_attempts;
        kp_mutex_unlock(p->rp_lock);
        for (int i = 0; i < attempts; i++) {
            kp_authgen_cred *list = nullptr;
            krzmsvc_parms *svc = nullptr;
            err = acquire_kp_authgen_cred(host, nullptr, nullptr, b, -1, nullptr, nullptr, KRZM_FLAVOURS_ALL,
                                          &list, &svc);
            if (err != nullptr) {
                wipe_password(bind);
                clnt_destroy_with_auth(&c);
                return err;
            }
            auth = auth_create_default(c, host, list, nullptr, encrypt);
            free_kp_authgen_cred_list(list);
            free_krzmsvc_parms(svc);
            if (auth != nullptr) break;
            struct rpc_createerr *ce = __get_rpc_createerr();
            bool again = ce->cf_stat == RPC_TIMEDOUT ||
                         (ce->cf_stat == RPC_AUTHERROR && (int)ce->cf_error.re_why == 13);
            if (!again) break;
            err_print(msg_create(91512, err_setsevrpc(&ce->cf_error),
                                 "Unable to authenticate with server '%s' during RAP bind operation: %s\n",
                                 STX_KIND_HOST, host, STX_KIND_ERRINFO, rpc_createerrinfo()));
        }
    } else {
        char digest[KRZM_DIGEST_SIZE];
        err = krzm_password_digest(c, attrlist_getvalue(b, "password"), digest);
        wipe_password(bind);
        b = bind ? *bind : nullptr;
        if (err != nullptr) {
            if (Debug >= 0)
                debugprintf("error occurred during digest generation for password: %s\n", err->text);
            clnt_destroy_with_auth(&c);
            return err_set(ERR_TYPE_RPC, 7);
        }
        if (c->cl_auth != nullptr) {
            AUTH_DESTROY(c->cl_auth);
            c->cl_auth = nullptr;
        }
        auth = authkrzm_login_create(c, login, digest, attrlist_getvalue(b, "domain"));
        explicit_bzero(digest, sizeof digest);
        if (auth != nullptr) c->cl_auth = auth;
    }
    wipe_password(bind);
    if (auth == nullptr) {
        errinfo *why = rpc_createerrinfo();
        clnt_destroy_with_auth(&c);
        return msg_create(77528, 25007, "Unable to authenticate with server %s: %s", STX_KIND_HOST, host,
                          STX_KIND_ERRINFO, why);
    }
    bool_t must = 0;
    if (clntshould_encrypt_3(c, &must) != nullptr && must) {
        if (!AUTH_CONTROL(c->cl_auth, AUTH_CTL_GSS_0, (void *)1)) {
            clnt_destroy_with_auth(&c);
            return msg_create(2446, 25007,
                              "Encryption required by server, but client failed to turn on encryption");
        }
    }
    *clnt = c;
    return nullptr;
}

errinfo *rap_getids(attrlist query, uint32_t max, residlist **ids, int32_t *time, CLIENT *clnt)
{
    *ids = nullptr;
    *time = 0;
    if (query == nullptr)
        return msg_create(84898, 35017,
                          "Unable to get resource ID list: the attribute list for query is null.");
    if (clnt == nullptr) return missing_handle(84899, "Unable to get resource ID list");
    RAPPROC_GETIDS_args a = {max, query};
    for (int n = 0;;) {
        getids_reply r;
        errinfo *e = nullptr;
        if (clntrapproc_getids_3(&a, clnt, &r) == nullptr)
            e = clnt_geterrinfo(clnt, "rap_getids");
        else if (r.status == RAP_FAILED)
            e = err_dup(&r.err);
        if (e == nullptr) {
            *ids = r.ids;
            *time = r.time;
            r.ids = nullptr;
            __krzm_xdr_free(xdr_untyped<getids_reply, xdr_getids_reply>, &r);
            return nullptr;
        }
        __krzm_xdr_free(xdr_untyped<getids_reply, xdr_getids_reply>, &r);
        if (!retry(e, &n)) return e;
    }
}

errinfo *rap_retrieve(residlist *ids, attrlist select, reslist **list, CLIENT *clnt)
{
    *list = nullptr;
    if (ids == nullptr) return nullptr;
    if (clnt == nullptr) return missing_handle(84900, "Unable to retrieve the attributes of given resources");
    RAPPROC_RETRIEVE_args a = {8192, ids, nullptr, select};
    for (int n = 0;;) {
        retrieve_reply r;
        errinfo *e = nullptr;
        if (clntrapproc_retrieve_3(&a, clnt, &r) == nullptr)
            e = clnt_geterrinfo(clnt, "rap_retrieve");
        else if (r.status == RAP_FAILED)
            e = err_dup(&r.err);
        if (e == nullptr) {
            *list = r.list;
            r.list = nullptr;
            __krzm_xdr_free(xdr_untyped<retrieve_reply, xdr_retrieve_reply>, &r);
            return nullptr;
        }
        __krzm_xdr_free(xdr_untyped<retrieve_reply, xdr_retrieve_reply>, &r);
        if (!retry(e, &n)) return e;
    }
}

errinfo *rap_update(resource *res, enum_t mode, CLIENT *clnt)
{
    if (clnt == nullptr) return missing_handle(84901, "Unable to update resource");
    RAPPROC_UPDATE_args a = {res, mode};
    for (int n = 0;;) {
        update_reply r;
        errinfo *e = nullptr;
        if (clntrapproc_update_3(&a, clnt, &r) == nullptr)
            e = clnt_geterrinfo(clnt, "rap_update");
        else if (r.status == RAP_FAILED)
            e = err_dup(&r.err);
        if (e == nullptr) res->res_id = r.id;
        __krzm_xdr_free(xdr_untyped<update_reply, xdr_update_reply>, &r);
        if (e == nullptr) return nullptr;
        if (!retry(e, &n)) return e;
    }
}

errinfo *rap_create(resource *res, enum_t mode, CLIENT *clnt)
{
    if (clnt == nullptr) return missing_handle(84896, "Unable to create resource");
    RAPPROC_CREATE_args a = {res, mode};
    for (int n = 0;;) {
        create_reply r;
        errinfo *e = nullptr;
        if (clntrapproc_create_3(&a, clnt, &r) == nullptr)
            e = clnt_geterrinfo(clnt, "rap_create");
        else if (r.status == RAP_FAILED)
            e = err_dup(&r.err);
        if (e == nullptr) {
            attrlist_free(res->res_attrs);
            res->res_attrs = r.res.res_attrs;
            res->res_id = r.res.res_id;
            r.res.res_attrs = nullptr;
        }
        __krzm_xdr_free(xdr_untyped<create_reply, xdr_create_reply>, &r);
        if (e == nullptr) return nullptr;
        if (!retry(e, &n)) return e;
    }
}

errinfo *rap_delete(resource *res, enum_t mode, CLIENT *clnt)
{
    if (clnt == nullptr) return missing_handle(84897, "Unable to delete resource");
    RAPPROC_DELETE_args a = {res, mode};
    for (int n = 0;;) {
        delete_reply r;
        errinfo *e = nullptr;
        if (clntrapproc_delete_3(&a, clnt, &r) == nullptr)
            e = clnt_geterrinfo(clnt, "rap_delete");
        else if (r.status == RAP_FAILED)
            e = err_dup(&r.err);
        __krzm_xdr_free(xdr_untyped<delete_reply, xdr_delete_reply>, &r);
        if (e == nullptr) return nullptr;
        if (!retry(e, &n)) return e;
    }
}

// Append on a server without procedure 106: the stored values plus the new ones, by update.
static errinfo *append_by_update(resource *res, enum_t mode, CLIENT *clnt)
{
    if (KP_DEBUG_ON(1)) debugprintf("RAP append unavailable: falling back to retrieve & update");
    residlist one;
    memset(&one, 0, sizeof one);
    one.ril_id = res->res_id;
    reslist *stored = nullptr;
    errinfo *e = rap_retrieve(&one, res->res_attrs, &stored, clnt);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("RAP retrieve failed: %s (%d)\n", e->text ? e->text : "", e->code);
        return e;
    }
    attrlist merged = stored ? attrlist_dup(stored->rl_attrs) : nullptr;
    reslist_free(stored);
    for (attr *m = merged; m != nullptr; m = m->next) {
        attr *add = attrlist_find(res->res_attrs, m->name);
        for (val *v = add ? add->values : nullptr; v != nullptr; v = v->next)
            if (!attr_hasval(m, v->text)) attrlist_add(&merged, m->name, v->text);
    }
    attrlist own = res->res_attrs;
    res->res_attrs = merged;
    e = rap_update(res, mode, clnt);
    res->res_attrs = own;
    attrlist_free(merged);
    return e;
}

errinfo *rap_append(resource *res, enum_t mode, CLIENT *clnt)
{
    if (clnt == nullptr) return missing_handle(84902, "Unable to append resource");
    RAPPROC_APPEND_args a = {res, mode};
    for (int n = 0;;) {
        append_reply r;
        errinfo *e = nullptr;
        if (clntrapproc_append_3(&a, clnt, &r) == nullptr) {
            struct rpc_err re;
            CLNT_GETERR(clnt, &re);
            if (re.re_status == RPC_PROCUNAVAIL) return append_by_update(res, mode, clnt);
            e = clnt_geterrinfo(clnt, "rap_append");
        } else if (r.status == RAP_FAILED) {
            e = err_dup(&r.err);
        }
        if (e == nullptr) res->res_id = r.id;
        __krzm_xdr_free(xdr_untyped<append_reply, xdr_append_reply>, &r);
        if (e == nullptr) return nullptr;
        if (!retry(e, &n)) return e;
    }
}

int rap_hasloc(attrlist bind, const char *host, uint32_t prog, uint32_t vers)
{
    if (host != nullptr && !attrlist_hasattr(bind, "hostname", host)) return 0;
    char num[16];
    if (prog != 0) {
        snprintf(num, sizeof num, "%u", prog);
        if (!attrlist_hasattr(bind, "ONC program number", num)) return 0;
    }
    if (vers != 0) {
        snprintf(num, sizeof num, "%u", vers);
        if (!attrlist_hasattr(bind, "ONC version number", num)) return 0;
    }
    return 1;
}
