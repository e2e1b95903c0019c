/*
** The AUTH_UNIX flavour: user id, group ids and machine name of the caller,
** with the server's shorthand credential taken over when it offers one, and
** the XDR of the credential body.
*/
#include "liblocal/debug.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/rpc_state.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

/* The private data of an AUTH_UNIX handle. */
struct audata {
    struct opaque_auth au_origcred;            /* the full credential */
    struct opaque_auth au_shcred;              /* the server's shorthand, empty at first */
    unsigned long au_shfaults;                 /* shorthand credentials the server refused */
    char au_marshed[AUTHUNIX_MARSHAL_BUFSIZE]; /* credential plus verifier as encoded */
    unsigned int au_mpos;                      /* bytes of au_marshed in use */
};

/* The element and record routines called through xdrproc_t get their own type. */
static bool_t gid_proc(XDR *xdrs, void *gid)
{
    return __krzm_xdr_u_int(xdrs, (unsigned int *)gid);
}

static bool_t opaque_auth_proc(XDR *xdrs, void *oa)
{
    return __krzm_xdr_opaque_auth(xdrs, (struct opaque_auth *)oa);
}

bool_t xdr_authunix_parms_proc(XDR *xdrs, void *parms)
{
    return __krzm_xdr_authunix_parms(xdrs, (struct authunix_parms *)parms);
}

bool_t __krzm_xdr_authunix_parms(XDR *xdrs, struct authunix_parms *parms)
{
    if (parms == nullptr) return 0;
    return __krzm_xdr_time_t(xdrs, &parms->aup_time) &&
           __krzm_xdr_string(xdrs, &parms->aup_machname, AUTHUNIX_MAX_MACHNAME) &&
           __krzm_xdr_int(xdrs, &parms->aup_uid) && __krzm_xdr_int(xdrs, &parms->aup_gid) &&
           __krzm_xdr_array(xdrs, (char **)&parms->aup_gids, &parms->aup_len, AUTHUNIX_MAX_GIDS,
                            sizeof(unsigned int), gid_proc);
}

/* Encodes the handle's credential and verifier into its private buffer. */
static bool_t marshal_new_auth(AUTH *auth)
{
    struct audata *au = (struct audata *)auth->ah_private;
    XDR xdrs;
    __krzm_xdrmem_create(&xdrs, au->au_marshed, sizeof au->au_marshed, XDR_ENCODE);
    bool_t ok =
        __krzm_xdr_opaque_auth(&xdrs, &auth->ah_cred) && __krzm_xdr_opaque_auth(&xdrs, &auth->ah_verf);
    au->au_mpos = ok ? xdr_getpos(&xdrs) : 0;
    xdr_destroy(&xdrs);
    return ok;
}

static void authunix_nextverf(AUTH *) {}

static bool_t authunix_marshal(AUTH *auth, XDR *xdrs, const char *, unsigned int, uint32_t, uint32_t)
{
    struct audata *au = (struct audata *)auth->ah_private;
    return xdr_putbytes(xdrs, au->au_marshed, au->au_mpos);
}

static bool_t authunix_validate(AUTH *auth, struct opaque_auth *verf)
{
    if (verf == nullptr || verf->oa_flavor != AUTH_SHORT) return 1;
    struct audata *au = (struct audata *)auth->ah_private;
    __krzm_xdr_free(opaque_auth_proc, &au->au_shcred);
    au->au_shcred = {AUTH_NONE, nullptr, 0};
    XDR xdrs;
    __krzm_xdrmem_create(&xdrs, verf->oa_base, verf->oa_length, XDR_DECODE);
    if (__krzm_xdr_opaque_auth(&xdrs, &au->au_shcred)) {
        auth->ah_cred = au->au_shcred;
    } else {
        __krzm_xdr_free(opaque_auth_proc, &au->au_shcred);
        au->au_shcred = {AUTH_NONE, nullptr, 0};
        auth->ah_cred = au->au_origcred;
    }
    xdr_destroy(&xdrs);
    return marshal_new_auth(auth);
}

static bool_t authunix_refresh(AUTH *auth)
{
    struct audata *au = (struct audata *)auth->ah_private;
    if (auth->ah_cred.oa_base == au->au_origcred.oa_base) return 0;
    au->au_shfaults++;

    struct authunix_parms aup;
    memset(&aup, 0, sizeof aup);
    XDR xdrs;
    __krzm_xdrmem_create(&xdrs, au->au_origcred.oa_base, au->au_origcred.oa_length, XDR_DECODE);
    bool_t ok = __krzm_xdr_authunix_parms(&xdrs, &aup);
    xdr_destroy(&xdrs);
    if (ok) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        aup.aup_time = now.tv_sec;
        /* The time stamp is one word: the new encoding has the old length. */
        __krzm_xdrmem_create(&xdrs, au->au_origcred.oa_base, au->au_origcred.oa_length, XDR_ENCODE);
        ok = __krzm_xdr_authunix_parms(&xdrs, &aup);
        xdr_destroy(&xdrs);
    }
    __krzm_xdr_free(xdr_authunix_parms_proc, &aup);
    auth->ah_cred = au->au_origcred;
    return marshal_new_auth(auth) && ok;
}

static bool_t authunix_expired(AUTH *, int)
{
    return 0;
}

static void authunix_destroy(AUTH *auth)
{
    struct audata *au = (struct audata *)auth->ah_private;
    free(au->au_origcred.oa_base);
    free(au->au_shcred.oa_base);
    free(au);
    free(auth->ah_verf.oa_base);
    free(auth);
}

static bool_t authunix_control(AUTH *, int request, void *argument)
{
    if (request != AUTH_CTL_GET_TYPE || argument == nullptr) return 0;
    *(int *)argument = AUTH_TYPE_UNIX;
    return 1;
}

static const struct auth_ops authunix_ops = {authunix_nextverf, authunix_marshal, authunix_validate,
                                             authunix_refresh,  authunix_expired, authunix_destroy,
                                             authunix_control};

/* Sets the thread's creation error to a system error of ENOMEM. */
static void set_nomem(void)
{
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    ce->cf_stat = RPC_SYSTEMERROR;
    ce->cf_error.re_errno = ENOMEM;
}

AUTH *__krzm_authsys_create(const char *machine_name, int uid, int gid, int count, const unsigned int *gids)
{
    AUTH *auth = (AUTH *)calloc(1, sizeof *auth);
    struct audata *au = (struct audata *)calloc(1, sizeof *au);
    char *encoded = (char *)malloc(AUTHUNIX_CRED_BUFSIZE);
    if (auth == nullptr || au == nullptr || encoded == nullptr || count < 0 ||
        (count > 0 && gids == nullptr)) {
        free(auth);
        free(au);
        free(encoded);
        set_nomem();
        return nullptr;
    }
    auth->ah_ops = &authunix_ops;
    auth->ah_private = au;
    auth->ah_verf = au->au_shcred = {AUTH_NONE, nullptr, 0};

    struct timeval now;
    gettimeofday(&now, nullptr);
    struct authunix_parms aup;
    aup.aup_time = now.tv_sec;
    aup.aup_machname = (char *)(machine_name != nullptr ? machine_name : "");
    aup.aup_uid = uid;
    aup.aup_gid = gid;
    aup.aup_len = (unsigned int)count;
    aup.aup_gids = (unsigned int *)gids;

    XDR xdrs;
    __krzm_xdrmem_create(&xdrs, encoded, AUTHUNIX_CRED_BUFSIZE, XDR_ENCODE);
    bool_t ok = __krzm_xdr_authunix_parms(&xdrs, &aup);
    unsigned int len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (ok) {
        au->au_origcred.oa_flavor = AUTH_UNIX;
        au->au_origcred.oa_length = len;
        au->au_origcred.oa_base = (char *)malloc(len > 0 ? len : 1);
        ok = au->au_origcred.oa_base != nullptr;
        if (ok) memcpy(au->au_origcred.oa_base, encoded, len);
    }
    free(encoded);
    if (ok) {
        auth->ah_cred = au->au_origcred;
        ok = marshal_new_auth(auth);
    }
    if (!ok) {
        free(au->au_origcred.oa_base);
        free(au);
        free(auth);
        set_nomem();
        return nullptr;
    }
    if (KP_DEBUG_ON(9))
        debugprintf("RPC Authentication: Client successfully obtained AUTH_UNIX credentials\n");
    return auth;
}

AUTH *__krzm_authsys_create_default(void)
{
    char machname[AUTHUNIX_MAX_MACHNAME + 1];
    if (kp_gethostname(machname, sizeof machname) != 0) machname[0] = '\0';
    machname[AUTHUNIX_MAX_MACHNAME] = '\0';
    uid_t ruid = 0;
    gid_t rgid = 0;
    get_saved_uids(&ruid, nullptr);
    get_saved_gids(&rgid, nullptr);

    /* Room for every supplementary group, however many, and the effective group. */
    int n = getgroups(0, nullptr);
    if (n < 0) n = 0;
    gid_t *groups = (gid_t *)malloc(((size_t)n + 1) * sizeof(gid_t));
    unsigned int *gids = (unsigned int *)malloc(((size_t)n + 1) * sizeof(unsigned int));
    if (groups == nullptr || gids == nullptr) {
        free(groups);
        free(gids);
        set_nomem();
        return nullptr;
    }
    int got = n > 0 ? getgroups(n, groups) : 0;
    if (got < 0) got = 0;
    for (int i = 0; i < got; i++)
        gids[i] = (unsigned int)groups[i];
    gids[got] = (unsigned int)getegid();
    AUTH *auth = __krzm_authsys_create(machname, (int)ruid, (int)rgid, got + 1, gids);
    free(groups);
    free(gids);
    return auth;
}
