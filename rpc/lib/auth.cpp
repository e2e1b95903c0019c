/*
** Choice of a client's authentication flavour and its step-down after a
** rejected credential, the process-wide method table, and the copying and
** freeing of authenticated data by flavour.
*/
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_msgprint.h"
#include "rpc/lib/authgen.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/rpc_state.h"

#include <errno.h>
#include "rpc/lib/authgss.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/svc_authgss.h"
#include "rpc/lib/xdr_untyped.h"

#include <netdb.h>
#include <stdlib.h>
#include <string.h>

/* RPCSEC_GSS over the mechanism, with the mechanism credential of an item. */
static AUTH *builtin_gss(CLIENT *clnt, const char *host, int service, struct kp_authgen_cred *cred, int encrypt)
{
    return authgss_create(clnt, host, service, cred != nullptr ? (gsskrzmv1_credential *)cred->gss_cred : nullptr,
                          encrypt);
}

/* The stronger flavours' creators: this runtime's own unless replaced; read without a lock. */
static auth_gss_create_fn gss_creator = builtin_gss;
static auth_krzm_create_fn krzm_creator = authkrzm_create;

void set_auth_flavour_creators(auth_gss_create_fn gss, auth_krzm_create_fn krzm)
{
    gss_creator = gss;
    krzm_creator = krzm;
}

/* Sets the thread's creation error to an authentication error of reason why. */
static void set_auth_error(enum auth_stat why)
{
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    ce->cf_stat = RPC_AUTHERROR;
    ce->cf_error.re_why = why;
}

static AUTH *try_gss(CLIENT *clnt, const char *host, struct kp_authgen_cred *cred, int encrypt)
{
    if (gss_creator == nullptr) {
        set_auth_error(AUTH_FAILED);
        return nullptr;
    }
    return gss_creator(clnt, host, 0, cred, encrypt);
}

static AUTH *try_krzm(CLIENT *clnt, const char *name, struct kp_authgen_cred *cred)
{
    if (krzm_creator == nullptr) {
        set_auth_error(AUTH_FAILED);
        return nullptr;
    }
    return krzm_creator(clnt, name, cred);
}

/* The client's allowed method mask; 31 when it cannot say. */
static int client_methods(CLIENT *clnt)
{
    int mask = AUTH_METHOD_ALL;
    if (clnt == nullptr || !CLNT_CONTROL(clnt, CLGET_AUTH_METHODS, &mask)) mask = AUTH_METHOD_ALL;
    return mask;
}

static const char *flavour_name(int flavour)
{
    switch (flavour) {
    case AUTH_NONE:
        return "AUTH_NONE";
    case AUTH_UNIX:
        return "AUTH_UNIX";
    case AUTH_SHORT:
        return "AUTH_SHORT";
    case RPCSEC_GSS:
        return "RPCSEC_GSS";
    case AUTH_OLDGSS:
        return "RPCSEC_GSS (old)";
    case AUTH_KRZM:
        return "AUTH_KRZM";
    default:
        return "unknown";
    }
}

/* The peer's numeric address into buf, or host when given, or "(unknown peer)". */
static const char *peer_name(CLIENT *clnt, const char *host, char *buf, size_t size)
{
    if (host != nullptr && *host != '\0') return host;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    if (clnt != nullptr && CLNT_CONTROL(clnt, CLGET_SERVER_ADDR, &ss) && ss.ss_family != 0 &&
        kp_getnameinfo((struct sockaddr *)&ss, sizeof ss, buf, (socklen_t)size, nullptr, 0, NI_NUMERICHOST) ==
            0)
        return buf;
    return "(unknown peer)";
}

/*
** Every step down to a weaker flavour is told, whatever the verbosity: a
** client that silently ends up with AUTH_UNIX or AUTH_NONE hides a broken
** stronger flavour from its operator.
*/
static void warn_step_down(CLIENT *clnt, const char *host, int from, int to)
{
    char buf[NI_MAXHOST];
    msg_print(101037, 22007, MSG_DEST_STDERR, "RPC authentication with %s stepped down from %s to %s\n",
              STX_KIND_HOST, peer_name(clnt, host, buf, sizeof buf), STX_KIND_TEXT, flavour_name(from),
              STX_KIND_TEXT, flavour_name(to));
}

/* Installs auth in clnt, telling a step down from the flavour first tried. */
static AUTH *install(CLIENT *clnt, AUTH *auth, const char *host, int first_tried)
{
    clnt->cl_auth = auth;
    if (first_tried >= 0 && first_tried != auth->ah_cred.oa_flavor)
        warn_step_down(clnt, host, first_tried, auth->ah_cred.oa_flavor);
    return auth;
}

/* A GSS failure that must not fall back: a time-out or a credential problem. */
static int gss_failure_is_final(void)
{
    struct rpc_createerr *ce = __get_rpc_createerr();
    return ce->cf_stat == RPC_TIMEDOUT ||
           (ce->cf_stat == RPC_AUTHERROR && ce->cf_error.re_why == RPCSEC_GSS_CREDPROBLEM);
}

AUTH *auth_create_default(CLIENT *clnt, const char *name, struct kp_authgen_cred *creds, const char *host,
                          int encrypt)
{
    if (clnt == nullptr) {
        set_auth_error(AUTH_FAILED);
        return nullptr;
    }
    if (clnt->cl_auth != nullptr) {
        AUTH_DESTROY(clnt->cl_auth);
        clnt->cl_auth = nullptr;
    }
    int mask = client_methods(clnt);
    if (encrypt == 1) {
        mask &= AUTH_METHOD_GSS;
        if (mask == 0) {
            set_auth_error(AUTH_TOOWEAK);
            return nullptr;
        }
    }
    CLNT_CONTROL(clnt, CLSET_REPLY_ACCEPTED, nullptr);

    int first = -1; /* the flavour tried first, for the step-down warning */
    AUTH *auth;
    if (creds == nullptr) {
        if (mask & AUTH_METHOD_GSS) {
            first = RPCSEC_GSS;
            if ((auth = try_gss(clnt, host, nullptr, encrypt)) != nullptr)
                return install(clnt, auth, host, -1);
            if (gss_failure_is_final()) return nullptr;
            if ((mask & (AUTH_METHOD_NONE | AUTH_METHOD_UNIX | AUTH_METHOD_KRZM)) && (Vflag > 1 || Debug > 0))
                msg_print(101036, 22007, MSG_DEST_STDERR,
                          "Falling back to a weaker RPC authentication flavor since GSS authentication "
                          "failed: %s\n",
                          STX_KIND_ERRTEXT, __krzm_clnt_spcreateerror(nullptr));
        }
        if (mask & AUTH_METHOD_KRZM) {
            if (first < 0) first = AUTH_KRZM;
            if ((auth = try_krzm(clnt, name, nullptr)) != nullptr) return install(clnt, auth, host, first);
        }
    } else {
        for (struct kp_authgen_cred *c = creds; c != nullptr; c = c->next) {
            if (c->type == KP_AUTHGEN_CRED_GSS && (mask & AUTH_METHOD_GSS)) {
                if (first < 0) first = RPCSEC_GSS;
                if ((auth = try_gss(clnt, host, c, encrypt)) != nullptr)
                    return install(clnt, auth, host, first);
                if (gss_failure_is_final()) return nullptr;
            } else if (c->type == KP_AUTHGEN_CRED_KRZM && (mask & AUTH_METHOD_KRZM)) {
                if (first < 0) first = AUTH_KRZM;
                if ((auth = try_krzm(clnt, name, c)) != nullptr) return install(clnt, auth, host, first);
            }
        }
    }
    if (mask & AUTH_METHOD_UNIX) {
        if (first < 0) first = AUTH_UNIX;
        if ((auth = __krzm_authsys_create_default()) != nullptr) return install(clnt, auth, host, first);
    }
    if (mask & AUTH_METHOD_NONE) {
        if (first < 0) first = AUTH_NONE;
        return install(clnt, __krzm_authnone_create(), host, first);
    }
    return nullptr;
}

int authfallback(CLIENT *clnt)
{
    if (clnt == nullptr) return 0;
    int current = clnt->cl_auth != nullptr ? clnt->cl_auth->ah_cred.oa_flavor : AUTH_NONE;
    int mask = client_methods(clnt);
    AUTH *auth;
    switch (current) {
    case RPCSEC_GSS:
    case AUTH_OLDGSS:
        AUTH_DESTROY(clnt->cl_auth);
        clnt->cl_auth = nullptr;
        if ((mask & AUTH_METHOD_KRZM) && (auth = try_krzm(nullptr, nullptr, nullptr)) != nullptr) {
            install(clnt, auth, nullptr, current);
            return 1;
        }
        [[fallthrough]];
    case AUTH_KRZM:
        if (clnt->cl_auth != nullptr) {
            AUTH_DESTROY(clnt->cl_auth);
            clnt->cl_auth = nullptr;
        }
        if ((mask & AUTH_METHOD_UNIX) && (auth = __krzm_authsys_create_default()) != nullptr) {
            install(clnt, auth, nullptr, current);
            return 1;
        }
        [[fallthrough]];
    case AUTH_UNIX:
        if (clnt->cl_auth != nullptr) {
            AUTH_DESTROY(clnt->cl_auth);
            clnt->cl_auth = nullptr;
        }
        if (mask & AUTH_METHOD_NONE) {
            install(clnt, __krzm_authnone_create(), nullptr, current);
            return 1;
        }
        return 0;
    default:
        return 0;
    }
}

int auth_flavor_to_method(int flavour)
{
    switch (flavour) {
    case AUTH_NONE:
        return AUTH_METHOD_NONE;
    case AUTH_UNIX:
        return AUTH_METHOD_UNIX;
    case RPCSEC_GSS:
        return AUTH_METHOD_GSS;
    case AUTH_KRZM:
        return AUTH_METHOD_UNIX | AUTH_METHOD_KRZM_LOGIN;
    default:
        return 0;
    }
}

/* ---- the method table ---- */

void set_global_auth_methods(auth_methods *methods)
{
    rpc_p *p = get_rpc_p_varp();
    auth_methods *old = p->methods;
    p->methods = methods;
    if (old != nullptr && old != methods) old->ops->destroy(old);
}

int auth_methods_are_set(void)
{
    rpc_p *p = get_rpc_p_varp();
    kp_mutex_lock(p->lock);
    int set = p->methods != nullptr;
    kp_mutex_unlock(p->lock);
    return set;
}

int get_auth_methods(const struct sockaddr *address)
{
    rpc_p *p = get_rpc_p_varp();
    kp_mutex_lock(p->lock);
    if (p->methods == nullptr) {
        kp_mutex_unlock(p->lock);
        if (KP_DEBUG_ON(9)) debugprintf("Auth methods not set, using default\n");
        return AUTH_METHOD_ALL;
    }
    int mask = AUTH_METHOD_ALL;
    errinfo *err = address != nullptr ? p->methods->ops->lookup(p->methods, address, &mask)
                                      : err_set(ERR_TYPE_SYSTEM, EINVAL);
    kp_mutex_unlock(p->lock);
    if (err != nullptr) {
        /* Rules are configured but do not answer for this peer: never let that
           open the unauthenticated flavours to it. */
        err_print(err);
        err_free(err);
        return AUTH_METHOD_ALL & ~(AUTH_METHOD_NONE | AUTH_METHOD_UNIX);
    }
    return mask;
}

int get_auth_methods_hostname(const char *host)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *list = nullptr;
    if (kp_getaddrinfo(host != nullptr ? host : "localhost", nullptr, &hints, &list) != 0) {
        /* Configured rules that cannot judge the peer do not open the weak flavours to it either. */
        return auth_methods_are_set() ? AUTH_METHOD_ALL & ~(AUTH_METHOD_NONE | AUTH_METHOD_UNIX)
                                      : AUTH_METHOD_ALL;
    }
    int mask = AUTH_METHOD_ALL;
    for (struct addrinfo *ai = list; ai != nullptr && mask == AUTH_METHOD_ALL; ai = ai->ai_next)
        mask = get_auth_methods(ai->ai_addr);
    kp_freeaddrinfo(list);
    return mask;
}

/* ---- authenticated data by flavour ---- */

errinfo *dup_authdata(void **out, int flavour, const void *data)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    switch (flavour) {
    case AUTH_NONE:
        return nullptr;
    case AUTH_UNIX:
        if (data == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
        *out = __krzm_xdr_dup(xdr_authunix_parms_proc, (void *)data, sizeof(struct authunix_parms));
        if (*out != nullptr) return nullptr;
        break;
    case RPCSEC_GSS: {
        if (data == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
        authgss_parms *copy = (authgss_parms *)calloc(1, sizeof(authgss_parms));
        if (copy != nullptr && dup_authgss_parms((const authgss_parms *)data, copy)) {
            *out = copy;
            return nullptr;
        }
        free(copy);
        break;
    }
    case AUTH_KRZM:
        if (data == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
        *out = __krzm_xdr_dup(xdr_untyped<authkrzm_cred, xdr_authkrzm_cred>, (void *)data, sizeof(authkrzm_cred));
        if (*out != nullptr) return nullptr;
        break;
    default:
        if (KP_DEBUG_ON(1)) debugprintf("Unexpected auth type.");
        break;
    }
    return msg_create(84277, 23007, "Could not duplicate authentication data. Auth type: %d.", STX_KIND_INT,
                      inttostr(flavour));
}

void destroy_authdata(void *data, int flavour)
{
    switch (flavour) {
    case AUTH_NONE:
        return;
    case AUTH_UNIX:
        __krzm_xdr_free_pointer(xdr_authunix_parms_proc, data);
        return;
    case RPCSEC_GSS:
        if (data != nullptr) free_authgss_parms((authgss_parms *)data);
        free(data);
        return;
    case AUTH_KRZM:
        __krzm_xdr_free_pointer(xdr_untyped<authkrzm_cred, xdr_authkrzm_cred>, data);
        return;
    default:
        if (KP_DEBUG_ON(1)) debugprintf("Unexpected auth type.");
        return;
    }
}
