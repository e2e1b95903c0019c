/*
** The authentication client: settings under the process RAP lock, the
** identity record, the exchange loop with the authentication service shared
** by authentication, re-authentication and the parameters request, the
** credential coding with its checksum, and credentials for RPC handles.
*/
#include "bxr/lib/rap/bxr_auth.h"

#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/lib/rap/rap_state.h"
#include "liblocal/debug.h"
#include "liblocal/kp_cksum.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_thread.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/authgss.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace
{

// Peers expect this built-in key; it stays the default of its setting.
const unsigned char BUILTIN_CLIENT_KEY[KRZM_KEY_LEN] = {
    0x5b, 0x1e, 0x93, 0x47, 0xc2, 0x0d, 0x78, 0xa6, 0x31, 0xf4, 0x6c, 0x89, 0x12, 0xde, 0x57, 0xb0,
    0x2a, 0x65, 0xe1, 0x9c, 0x43, 0x0f, 0xba, 0x74, 0xd8, 0x26, 0x81, 0x5f, 0xc7, 0x3e, 0x99, 0x04};

// Settings of this client that the shared process state does not carry; under rp_lock.
struct auth_settings {
    int loaded;                        /* client key read */
    int refused;                       /* the settings file was refused; key is zero */
    unsigned char key[KRZM_KEY_LEN];   /* the client key */
    int appid;                         /* -1: none */
    int server_set;                    /* the default server was named once */
    krzm_local_auth_fn local_auth;     /* host program's hook, or null */
    krzm_local_reauth_fn local_reauth; /* the same for re-authentication */
    krzm_local_parms_fn local_parms;   /* the same for the parameters request */
    unsigned int retry_wait_ms;        /* wait between attempts */
};
// The initialisers go by position and must follow the order of the fields. The last one makes the
// wait between attempts 10000 ms, ten seconds, until krzm_auth_set_retry_wait changes it.
auth_settings settings = {0, 0, {0}, -1, 0, nullptr, nullptr, nullptr, 10000};

// The thread's LDAP credentials; the thread state has no field of its own for them.
thread_local attrlist thread_ldap = nullptr;

// Takes the process RAP lock and returns with it held; each caller pairs it with unlock. The
// client key is read on the first call, so code that reaches the settings through here finds the
// key loaded or marked as refused.
rap_p *locked()
{
    rap_p *p = get_rap_p_varp();
    kp_mutex_lock(p->rp_lock);
    if (!settings.loaded) {
        // A refused settings file leaves no key: exchanges fail until a caller names one.
        errinfo *e = bxr_key_setting("RAP_CLIENT_KEY", BUILTIN_CLIENT_KEY, settings.key, KRZM_KEY_LEN);
        settings.refused = e != nullptr;
        if (e != nullptr) err_free(e);
        settings.loaded = 1;
    }
    return p;
}

void unlock(rap_p *p)
{
    kp_mutex_unlock(p->rp_lock);
}

char *dup_or_null(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// The old string is freed before the new one is copied, so value must not point into *slot. A null
// value leaves the slot null.
void replace(char **slot, const char *value)
{
    free(*slot);
    *slot = dup_or_null(value);
}

errinfo *rpc_auth_error()
{
    return err_set(ERR_TYPE_RPC, 7);
}

errinfo *no_memory()
{
    return err_set(ERR_TYPE_SYSTEM, ENOMEM);
}

// Fits the mechanism's release function to the void pointer callback that a credential node
// carries, so that free_kp_authgen_cred_list can release GSS credentials without knowing their
// type.
void release_gss(void *c)
{
    gsskrzmv1_credential *g = static_cast<gsskrzmv1_credential *>(c);
    gsskrzmv1_release_cred(&g);
}

// Walks the addresses of the next pointers, so an empty list and the end of a longer one are
// handled alike. The nodes come from calloc and end the list with their null next; the order of
// the calls is the order in the list.
void append_cred(kp_authgen_cred **list, kp_authgen_cred *node)
{
    while (*list != nullptr)
        list = &(*list)->next;
    *list = node;
}

int severity(const errinfo *e)
{
    // No error gives severity 0, which matches none of the severities the callers test for.
    return e ? ERR_CODE_SEVERITY(e->code) : 0;
}

// Tells errors worth another attempt with the same request, severity 3 or code -13, from the final
// ones. The attempt loop, the handle creation and the nonce request share this test.
bool transient(const errinfo *e)
{
    return e != nullptr && (severity(e) == 3 || e->code == -13);
}

// What the thread and process settings give an exchange, copied under the lock.
struct exchange_base {
    char *server;                    /* the server named or the thread's, or null */
    int appid;                       /* application id */
    unsigned char key[KRZM_KEY_LEN]; /* coding key */
};

// Resolves what the caller left open: a null server, an application id of -1 and a null key are
// taken from the thread and process settings. On success the caller owns b->server, which may be
// null, and wipes b->key when done. When it fails, b->server is null and there is nothing to free.
errinfo *prepare(const char *server, int appid, const unsigned char *key, exchange_base *b)
{
    rap_t *t = get_rap_t_varp();
    if (server == nullptr)
        server = t->rt_server;
    else if (t->rt_server == nullptr)
        krzm_authinit(server, nullptr, -1, nullptr);
    rap_p *p = locked();
    b->appid = appid == -1 ? settings.appid : appid;
    // The key is copied, so an exchange under way keeps the key it began with even if another
    // thread sets a new one meanwhile.
    memcpy(b->key, key ? key : settings.key, KRZM_KEY_LEN);
    bool refused = key == nullptr && settings.refused;
    unlock(p);
    if (refused) {
        explicit_bzero(b->key, KRZM_KEY_LEN);
        b->server = nullptr;
        return bxr_key_setting("RAP_CLIENT_KEY", BUILTIN_CLIENT_KEY, b->key, KRZM_KEY_LEN);
    }
    b->server = dup_or_null(server);
    // Neither the caller nor the settings name an application, and the identity record cannot be
    // built without one.
    if (b->appid == -1) {
        free(b->server);
        b->server = nullptr;
        return rpc_auth_error();
    }
    return nullptr;
}

// The server counts as this host by name and, for a numeric address, by address.
bool is_this_host(const char *server)
{
    if (server == nullptr) return true;
    if (!is_myname(server)) return false;
    kp_inet_addr a;
    // A host name does not parse as an address, and then the name test above has decided. A
    // numeric address must also be one of this host's own addresses.
    if (kp_inet_pton(server, &a) != 1) return true;
    return kp_is_myaddress(&a) != 0;
}

// The kind decides which remote procedure and which hook are used and where the answer lands:
// X_AUTH and X_REAUTH fill areply, X_PARMS fills preply.
enum xkind { X_AUTH, X_REAUTH, X_PARMS };

// One run of the attempt loop against the authentication service.
struct xloop {
    xkind kind;
    const char *label;      /* "krzm_auth", "krzm_reauth", "krzm_parms" */
    char *host;             /* target host (heap), null: this host */
    uint32_t prog, vers;    /* target program and version */
    bool local;             /* the target counts as this host */
    bool redirected_away;   /* a redirection left the local hook */
    const char *server;     /* the configured server, for redirection checks */
    const char *issuer;     /* re-authentication: the server that issued the credential */
    int flavours;           /* the caller's flavours */
    int appid;              /* application id */
    const char *service;    /* service name */
    krzmauth_parms *rec;    /* the identity records (auth, parms) */
    krzmauth_ocred *cred;   /* the current credential (reauth) */
    krzmauth_reply areply;  /* reply of procedures 124 and 125 */
    krzmparms_reply preply; /* reply of procedure 126 */
    bool from_hook;         /* the answer came from the local hook */
};

// Serves the error texts of make_handle only; any program number other than KRZM_AUTH_PROG is
// shown as the second name.
const char *daemon_name(uint32_t prog)
{
    return prog == KRZM_AUTH_PROG ? "bxrexecd" : "bxrd";
}

// A new handle to the target with what the kind of request puts on it; null and *err on failure.
CLIENT *make_handle(xloop *x, errinfo **err)
{
    CLIENT *c = __krzm_clnt_create(x->host, x->prog, x->vers, "tcp");
    const char *where = x->host ? x->host : "localhost";
    if (c == nullptr) {
        // The creation error's code goes with it: a code of 0 would read as success to the caller.
        errinfo *why = rpc_createerrinfo();
        *err = msg_create(165598, why->code, "Unable to connect to %s on host %s for RAP credentials: %s",
                          STX_KIND_TEXT, daemon_name(x->prog), STX_KIND_HOST, where, STX_KIND_ERRINFO, why);
        return nullptr;
    }
    // The timeout is copied under the lock and put on the handle after it is released, so other
    // threads do not wait for the call on the handle.
    rap_p *p = locked();
    struct timeval tmo = {(time_t)p->rp_auth_timeout, 0};
    unlock(p);
    CLNT_CONTROL(c, CLSET_TIMEOUT, (char *)&tmo);
    // Re-authentication sends the old credential as an argument of the call, so its handle gets no
    // further authentication.
    if (x->kind == X_REAUTH) return c;
    int allowed = 0;
    int flavours =
        CLNT_CONTROL(c, CLGET_AUTH_METHODS, (char *)&allowed) ? (allowed & ~KRZM_FLAVOUR_KRZM) : 27;
    // The caller's mask picks among the stronger flavours; the plain ones stay for the request itself.
    if (x->kind == X_AUTH) flavours &= x->flavours | ~(KRZM_FLAVOUR_GSS | KRZM_FLAVOUR_KRZM);
    kp_authgen_cred *list = nullptr;
    if (x->kind == X_AUTH && (flavours & KRZM_FLAVOUR_GSS)) {
        // The mechanism data need a host name even when the target is this host, which x expresses
        // by a null host.
        char me[65] = "";
        if (x->host == nullptr) kp_gethostname(me, sizeof me);
        gsskrzmv1_mech_data data;
        memset(&data, 0, sizeof data);
        data.host = x->host ? x->host : me;
        data.name_form = 1;
        data.prog = x->prog;
        data.vers = x->vers;
        data.kind = (uint32_t)x->appid;
        gsskrzmv1_credential *g = nullptr;
        errinfo *e = gsskrzmv1_acquire_cred(nullptr, 1, &g, nullptr, &data);
        if (e == nullptr) {
            kp_authgen_cred *n = static_cast<kp_authgen_cred *>(calloc(1, sizeof *n));
            if (n == nullptr) {
                release_gss(g);
            } else {
                n->type = KP_AUTHGEN_CRED_GSS;
                n->gss_cred = g;
                n->gss_release = release_gss;
                append_cred(&list, n);
            }
        } else {
            if (Debug > 0 || severity(e) != 2) err_print(e);
            // Without a credential the GSS flavour is taken out of the mask, and the request goes
            // on with the flavours that remain instead of failing here.
            flavours &= ~KRZM_FLAVOUR_GSS;
        }
    }
    CLNT_CONTROL(c, CLSET_AUTH_METHODS, (char *)&flavours);
    AUTH *a = auth_create_default(c, x->host, list, x->host, 0);
    free_kp_authgen_cred_list(list);
    if (a == nullptr) {
        errinfo *why = rpc_createerrinfo();
        // For X_AUTH a transient failure does not end the attempt: the handle is returned all the
        // same and run_loop judges the result of the request itself. For X_PARMS every failure to
        // authenticate is final.
        if (x->kind == X_PARMS || !transient(why)) {
            *err =
                msg_create(165599, 0, "Unable to authenticate with %s on host %s for RAP credentials: %s",
                           STX_KIND_TEXT, daemon_name(x->prog), STX_KIND_HOST, where, STX_KIND_ERRINFO, why);
            clnt_destroy_with_auth(&c);
            return nullptr;
        }
    }
    return c;
}

// Releases both replies and clears them, so a second call finds nothing to free and the next
// answer is decoded into empty structures. Pointers into a reply, such as the redirection target,
// end here.
void free_replies(xloop *x)
{
    __krzm_xdr_free(xdr_untyped<krzmauth_reply, xdr_krzmauth_reply>, &x->areply);
    __krzm_xdr_free(xdr_untyped<krzmparms_reply, xdr_krzmparms_reply>, &x->preply);
    memset(&x->areply, 0, sizeof x->areply);
    memset(&x->preply, 0, sizeof x->preply);
}

// A host program's hook answers for this host while no redirection led away from it.
bool local_hook_applies(const xloop *x)
{
    if (!x->local || x->redirected_away) return false;
    rap_p *p = locked();
    // Each kind has its own hook; a kind whose hook is not set goes over the network even when the
    // target is this host.
    bool set = x->kind == X_AUTH     ? settings.local_auth != nullptr
               : x->kind == X_REAUTH ? settings.local_reauth != nullptr
                                     : settings.local_parms != nullptr;
    unlock(p);
    return set;
}

// Sends the request; the status of the reply in *status, or an error.
errinfo *send_request(xloop *x, CLIENT *c, enum_t *status, krzmsvc_parms **moved)
{
    // The status is copied out, but *moved points into the reply held by x. It is valid until the
    // next call of this function or of free_replies.
    free_replies(x);
    x->from_hook = false;
    if (local_hook_applies(x)) {
        // The hook pointers are copied under the lock and called after it is released, so a hook
        // can itself call functions that take the lock.
        rap_p *p = locked();
        krzm_local_auth_fn ah = settings.local_auth;
        krzm_local_reauth_fn rh = settings.local_reauth;
        krzm_local_parms_fn ph = settings.local_parms;
        unlock(p);
        // Remembered for the callers: a credential from a hook is taken as it stands, while one
        // from the network has to be decoded and checked.
        x->from_hook = true;
        bool answered = x->kind == X_AUTH     ? ah(x->service, x->rec, &x->areply)
                        : x->kind == X_REAUTH ? rh(x->cred, &x->areply)
                                              : ph(x->service, x->rec, &x->preply);
        if (!answered) return rpc_auth_error();
        *status = x->kind == X_PARMS ? x->preply.status : x->areply.status;
        *moved = x->kind == X_PARMS ? &x->preply.moved : &x->areply.moved;
        // The error inside the reply is freed together with the reply, so the caller gets its own
        // copy.
        if (*status == RAP_FAILED) return err_dup(x->kind == X_PARMS ? &x->preply.err : &x->areply.err);
        return nullptr;
    }
    bool ok;
    if (x->kind == X_AUTH) {
        KRZM_AUTH_args a = {const_cast<char *>(x->service), x->rec};
        ok = clntkrzm_auth_3(&a, c, &x->areply) != nullptr;
    } else if (x->kind == X_REAUTH) {
        KRZM_REAUTH_args a = {x->cred};
        ok = clntkrzm_reauth_3(&a, c, &x->areply) != nullptr;
    } else {
        KRZM_PARMS_args a = {const_cast<char *>(x->service), x->rec};
        ok = clntkrzm_parms_3(&a, c, &x->preply) != nullptr;
    }
    // There is no usable reply at all, so the error is taken from the handle; a reply that reports
    // a failure is treated below.
    if (!ok) return clnt_geterrinfo(c, x->label);
    *status = x->kind == X_PARMS ? x->preply.status : x->areply.status;
    *moved = x->kind == X_PARMS ? &x->preply.moved : &x->areply.moved;
    if (*status == RAP_FAILED) return err_dup(x->kind == X_PARMS ? &x->preply.err : &x->areply.err);
    return nullptr;
}

// A redirection is followed to this host or to the configured server only.
bool redirect_allowed(const xloop *x, const char *host)
{
    if (host == nullptr || *host == '\0' || is_this_host(host)) return true;
    // The comparison ignores case: with the server "alpha" configured, a move to "ALPHA" is
    // followed and one to "beta" is refused unless that is this host. Without a configured server
    // only this host remains.
    return x->server != nullptr && strcasecmp(host, x->server) == 0;
}

void set_auth_server_attr(xloop *x)
{
    // Runs before every attempt because a redirection may have changed the host. The attribute
    // names the server for a remote target and is removed for a local one, so no name from an
    // earlier target stays in the record.
    if (x->rec == nullptr || x->kind != X_AUTH) return;
    if (x->local)
        attr_delete(&x->rec->attrs, "auth server");
    else
        attrlist_set(&x->rec->attrs, "auth server", x->host);
}

// The wait time is read under the lock, but the sleep comes after its release; otherwise every
// thread using the settings would stand still for the whole wait.
void wait_retry()
{
    rap_p *p = locked();
    unsigned int ms = settings.retry_wait_ms;
    unlock(p);
    kp_thread_sleep(ms);
}

// The attempt loop: null on success with the reply in x, else the error.
errinfo *run_loop(xloop *x, CLIENT *caller)
{
    // Limits the attempts for one target. Without a caller's handle the count starts at 1, and
    // after failures with 1, 2, 3 and 4 the loop ends: four attempts. With a caller's handle it
    // starts at 0, which leaves room for one more on a handle made here.
    int count = caller == nullptr ? 1 : 0;
    int redirects = 0;
    // cur is the handle in use and own the one made here. A caller's handle appears in cur only,
    // so it is not destroyed by this loop; setting cur to null makes the next pass create a new
    // handle.
    CLIENT *cur = caller;
    CLIENT *own = nullptr;
    errinfo *err = nullptr;
    for (;;) {
        set_auth_server_attr(x);
        // A hook answers without a connection, so cur may be null in the call of send_request.
        bool need_handle = !local_hook_applies(x);
        if (need_handle && cur == nullptr) {
            own = make_handle(x, &err);
            if (own == nullptr) break;
            cur = own;
        }
        enum_t status = RAP_FAILED;
        krzmsvc_parms *moved = nullptr;
        err = send_request(x, cur, &status, &moved);
        if (err == nullptr && status == RAP_MOVED) {
            // Redirections reset the attempt count, so they need this limit of their own; two
            // servers pointing at each other would otherwise keep the loop running.
            if (++redirects > KRZM_AUTH_MAX_REDIRECTS) {
                err = msg_create(0, 25007, "%s: more than %d redirections, the last to %s", STX_KIND_TEXT,
                                 x->label, STX_KIND_INT, inttostr(KRZM_AUTH_MAX_REDIRECTS), STX_KIND_HOST,
                                 moved->ksp_host ? moved->ksp_host : "localhost");
                break;
            }
            if (!redirect_allowed(x, moved->ksp_host)) {
                err = msg_create(0, 25007, "%s: redirection to %s refused: not this host nor the server %s",
                                 STX_KIND_TEXT, x->label, STX_KIND_HOST, moved->ksp_host, STX_KIND_HOST,
                                 x->server ? x->server : "localhost");
                break;
            }
            if (KP_DEBUG_ON(3))
                debugprintf("%s: redirected to %s prog %lu vers %lu\n", x->label,
                            moved->ksp_host ? moved->ksp_host : "", (unsigned long)moved->ksp_prog,
                            (unsigned long)moved->ksp_vers);
            // The new target is copied now because moved lies in the reply, which the next
            // send_request frees.
            replace(&x->host, moved->ksp_host && *moved->ksp_host ? moved->ksp_host : nullptr);
            x->prog = moved->ksp_prog;
            x->vers = moved->ksp_vers;
            // Once the hook itself has sent the request elsewhere it is not asked again; it would
            // give the same answer and the loop would not get away from this host.
            if (x->from_hook) x->redirected_away = true;
            // Only a redirection without a host name counts as local. One that names this host is
            // followed over the network under that name.
            x->local = x->host == nullptr;
            if (own) clnt_destroy_with_auth(&own);
            cur = nullptr;
            // The new target gets its full number of attempts.
            count = 0;
            continue;
        }
        if (err == nullptr) break;
        bool recreate = false;
        int sev = severity(err);
        // This host could not renew the credential, so the server that issued it is asked instead.
        // The test against the current host lets this happen only while the issuer is not yet the
        // target. With err cleared, the retry below goes ahead without a wait.
        if (x->kind == X_REAUTH && ERR_CODE_NUMBER(err->code) == 33 && x->issuer != nullptr &&
            !(x->host != nullptr && strcasecmp(x->issuer, x->host) == 0)) {
            if (KP_DEBUG_ON(1))
                debugprintf("Cannot auth with %s (%s), trying %s\n", x->host ? x->host : "localhost",
                            err->text ? err->text : "", x->issuer);
            replace(&x->host, x->issuer);
            x->local = false;
            err = nullptr;
            recreate = true;
        } else if (sev == 3 || sev == 4) {
            // These severities call for a fresh connection, but just for a handle made here; a
            // caller's handle is left to the retry or fallback branches below.
            recreate = cur == own && own != nullptr;
        } else if (cur == own && own != nullptr) {
            break;
        } else if (!(ERR_CODE_TYPE(err->code) == 2 && ERR_CODE_NUMBER(err->code) == 10) &&
                   !(ERR_CODE_TYPE(err->code) == 3 && ERR_CODE_NUMBER(err->code) == 1) && err->code != -13) {
            break;
        }
        if (count > 3) break;
        count++;
        const char *etext = err && err->text ? err->text : "";
        if (recreate) {
            if (KP_DEBUG_ON(3)) debugprintf("retrying %s: %s\n", x->label, etext);
            if (err) wait_retry();
            if (own) clnt_destroy_with_auth(&own);
            // The connection is made anew on the next pass, with the host that x names by then.
            cur = nullptr;
        } else if (x->kind != X_PARMS && transient(err)) {
            if (KP_DEBUG_ON(3)) debugprintf("%s retry: %s\n", x->label, etext);
            wait_retry();
        } else {
            // Leaves the caller's handle aside, still open, and lets the next pass create one of
            // our own.
            if (KP_DEBUG_ON(3)) debugprintf("%s falling back: %s\n", x->label, etext);
            if (own) clnt_destroy_with_auth(&own);
            cur = nullptr;
        }
    }
    // The reply stays in x for the caller, who takes from it what is needed and then calls
    // free_replies.
    if (own) clnt_destroy_with_auth(&own);
    return err;
}

// Decodes a credential in place and checks it; an error (the credential freed) on a mismatch.
errinfo *decode_and_check(char **bytes, unsigned int *len, const unsigned char *key)
{
    // Decoding comes first because the checksum was computed over the plain bytes. The check gives
    // 0 for a match, 1 for a stored checksum of zero, and -1 for a mismatch or a buffer too short
    // to hold the field.
    krzm_decode_ocred(*bytes, *len, key);
    int r = krzm_ocred_checksum_check(*bytes, *len);
    if (r == 1) {
        // Old servers issue unchecked credentials; accepted, but worth a warning.
        err_print(msg_create(
            0, 22007, "RPC Authentication: an old auth server issued the cred, it is not checksummed\n"));
        return nullptr;
    }
    if (r == 0) return nullptr;
    // The bytes are wiped before they are freed, and pointer and length are cleared, so a caller
    // that goes on after the error finds no credential rather than a damaged one.
    if (*bytes) explicit_bzero(*bytes, *len);
    free(*bytes);
    *bytes = nullptr;
    *len = 0;
    errinfo *e =
        msg_create(85100, KRZM_CORRUPT_CODE,
                   "The authentication credential was corrupted on decoding the credential, the checksums "
                   "do not match.\n");
    err_print(e);
    return e;
}

void locale_attr(krzmauth_parms *rec)
{
    // With a null argument setlocale only reports the current locale and changes nothing.
    const char *loc = setlocale(LC_ALL, nullptr);
    attrlist_set(&rec->attrs, "locale", loc ? loc : "C");
}

} // namespace

// The hook takes effect at the next attempt, even of a loop that is already running, as the
// pointer is read anew each time. Null removes it.
void set_krzm_local_auth_hook(krzm_local_auth_fn fn)
{
    rap_p *p = locked();
    settings.local_auth = fn;
    unlock(p);
}

void set_krzm_local_reauth_hook(krzm_local_reauth_fn fn)
{
    rap_p *p = locked();
    settings.local_reauth = fn;
    unlock(p);
}

void set_krzm_local_parms_hook(krzm_local_parms_fn fn)
{
    rap_p *p = locked();
    settings.local_parms = fn;
    unlock(p);
}

void krzm_auth_set_retry_wait(unsigned int ms)
{
    rap_p *p = locked();
    settings.retry_wait_ms = ms;
    unlock(p);
}

// Needs the RAP lock held by the caller. Null arguments and an application id of -1 leave the
// value in place.
static void common_setting(rap_p *p, const char *server, const char *service, int appid,
                           const unsigned char *key)
{
    rap_t *t = get_rap_t_varp();
    if (server != nullptr) {
        // The first server named becomes the process default and stays it; later ones change the
        // calling thread alone. If one thread names "alpha" and another then "beta", the default
        // is still "alpha" and the second thread uses "beta".
        if (!settings.server_set) {
            replace(&p->rp_server, server);
            settings.server_set = 1;
        }
        replace(&t->rt_server, server);
    }
    if (service != nullptr) replace(&t->rt_auth_service, service);
    if (appid != -1) {
        settings.appid = appid;
        set_authgss_appid(appid);
    }
    if (key != nullptr) {
        memcpy(settings.key, key, KRZM_KEY_LEN);
        // A key named by the caller ends the refused state, so exchanges without a key of their
        // own work from now on.
        settings.refused = 0;
    }
    // Connects the RPC runtime to this client: krzm_reauth becomes its callout for credentials,
    // and get_for_server its source of the server name.
    set_authkrzm_callout(krzm_reauth);
    set_for_server_function(get_for_server);
}

void krzm_authinit(const char *server, const char *service, int appid, const unsigned char *key)
{
    rap_p *p = locked();
    common_setting(p, server, service, appid, key);
    unlock(p);
}

// Unlike krzm_authinit, a null server or service here clears the thread's value instead of keeping
// it. The old strings are freed first, so neither argument may be a pointer obtained from the
// thread state, such as the result of get_for_server. The application id is left alone and the
// unnamed argument is not used.
void krzm_authoverride(const char *server, const char *service, void *, const unsigned char *key)
{
    rap_p *p = locked();
    rap_t *t = get_rap_t_varp();
    replace(&t->rt_server, nullptr);
    replace(&t->rt_auth_service, nullptr);
    common_setting(p, server, service, -1, key);
    unlock(p);
}

// Sets the user for this thread; null removes the override. While set, the user replaces any
// impersonation record passed to acquire_kp_authgen_cred.
void set_krzm_auth_uname_override(const char *user)
{
    replace(&get_rap_t_varp()->rt_user, user);
}

// The string belongs to the thread state and is valid until the next override is set on this
// thread.
const char *get_krzm_auth_uname_override(void)
{
    return get_rap_t_varp()->rt_user;
}

// Takes over the list and frees the one before, so the same list must not be passed twice. It has
// an effect only together with a user override, whose domain and groups it supplies.
void set_krzm_auth_ldap_creds(attrlist creds)
{
    attrlist_free(thread_ldap);
    thread_ldap = creds;
}

int krzm_auth_get_appid(void)
{
    rap_p *p = locked();
    int id = settings.appid;
    unlock(p);
    return id;
}

// The server is the process default, while the service is the thread's. Both are heap copies for
// the caller to free, and they are written only when a value exists, so the caller must set the
// pointers to null beforehand. At most keylen bytes of the key are copied.
void krzm_auth_get_service_info(char **server, char **service, int *appid, unsigned char *key, size_t keylen)
{
    rap_p *p = locked();
    if (server && p->rp_server) *server = strdup(p->rp_server);
    rap_t *t = get_rap_t_varp();
    if (service && t->rt_auth_service) *service = strdup(t->rt_auth_service);
    if (appid) *appid = settings.appid;
    if (key) memcpy(key, settings.key, keylen < KRZM_KEY_LEN ? keylen : KRZM_KEY_LEN);
    unlock(p);
}

// The process state takes over the ticket and frees the previous one. While a ticket is set,
// identity records carry its attributes in place of the security token.
void set_ssn_ticket(attrlist ticket)
{
    rap_p *p = locked();
    attrlist_free(p->rp_session_ticket);
    p->rp_session_ticket = ticket;
    unlock(p);
}

// The token is stored twice, for the process under the lock and for the calling thread without it,
// as no other thread touches the thread's copy here. Identity records read the thread's copy.
void set_serialized_token(const char *token)
{
    rap_p *p = locked();
    replace(&p->rp_token, token);
    unlock(p);
    replace(&get_rap_t_varp()->rt_token, token);
}

const char *get_for_server(void)
{
    return get_rap_t_varp()->rt_server;
}

// Releases the contents, including the records linked through next, and clears the record. The
// record itself is not freed, so it may lie on the stack; free_krzmsvc_parms in contrast frees its
// structure too.
void free_krzmauth_parms(krzmauth_parms *rec)
{
    if (rec == nullptr) return;
    __krzm_xdr_free(xdr_untyped<krzmauth_parms, xdr_krzmauth_parms>, rec);
    memset(rec, 0, sizeof *rec);
}

void free_krzmsvc_parms(krzmsvc_parms *svc)
{
    if (svc == nullptr) return;
    __krzm_xdr_free_pointer(xdr_untyped<krzmsvc_parms, xdr_krzmsvc_parms>, svc);
}

// Fills rec with the identity of this process for the given application. Strings are moved out of
// the temporary id by setting its pointers to null, so that free_kp_authgen_id releases just what
// rec did not take. On success the caller frees the contents with free_krzmauth_parms.
errinfo *build_krzmauth_parms(uint32_t appid, krzmauth_parms *rec)
{
    memset(rec, 0, sizeof *rec);
    rec->issue_time = rec->expire_time = (int32_t)time(nullptr);
    kp_authgen_id id;
    errinfo *e = fill_kp_authgen_id(nullptr, appid, &id);
    if (e != nullptr) return e;
    rec->user = id.user, id.user = nullptr;
    rec->appid = appid;
    rec->host = id.host, id.host = nullptr;
    rec->domain_type = id.domain_type, id.domain_type = nullptr;
    rec->domain = id.domain, id.domain = nullptr;
    // At most RAP_GROUPS_MAX groups are sent; the names beyond that stay in id and are freed with
    // it.
    int n = id.group_count > RAP_GROUPS_MAX ? RAP_GROUPS_MAX : id.group_count;
    if (n > 0) {
        rec->groups.groups_val = static_cast<char **>(calloc((size_t)n, sizeof(char *)));
        if (rec->groups.groups_val == nullptr) {
            free_kp_authgen_id(&id);
            free_krzmauth_parms(rec);
            return no_memory();
        }
        for (int i = 0; i < n; i++) {
            rec->groups.groups_val[i] = id.group_names[i];
            id.group_names[i] = nullptr;
        }
        rec->groups.groups_len = (uint32_t)n;
    }
    rec->attrs = id.peer_attributes, id.peer_attributes = nullptr;
    attrlist_merge_or_add(id.attributes, &rec->attrs);
    free_kp_authgen_id(&id);
    rap_p *p = locked();
    // The merge runs under the lock because set_ssn_ticket on another thread could free the ticket
    // in the middle of it. The token is used only when there is no ticket.
    if (p->rp_session_ticket != nullptr) {
        attrlist_merge_or_add(p->rp_session_ticket, &rec->attrs);
        unlock(p);
    } else {
        unlock(p);
        rap_t *t = get_rap_t_varp();
        if (t->rt_token != nullptr) attrlist_set(&rec->attrs, "auth security token", t->rt_token);
    }
    return nullptr;
}

// Reads a decimal attribute and accepts it only if the whole text is a number: "12" gives 12,
// while "12x", an empty text or a missing attribute gives dflt.
static uint32_t attr_number(attrlist attrs, const char *name, uint32_t dflt)
{
    const char *v = attrlist_getvalue(attrs, name);
    if (v == nullptr || *v == '\0') return dflt;
    char *end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    return (end && *end == '\0') ? (uint32_t)n : dflt;
}

// The full authentication: resolve the settings, build the identity record, add the caller's
// attributes and impersonation record, run the attempt loop, then move the credential and service
// parameters out of the reply and decode the credential. The outputs are cleared first and stay
// empty on an error. On success the caller owns both.
errinfo *krzm_auth_exchange(const char *server, CLIENT *clnt, const char *service, attrlist attrs, int appid,
                            const unsigned char *key, krzmauth_parms *imp, int flavours, char **cred,
                            unsigned int *len, krzmsvc_parms **svc)
{
    *cred = nullptr;
    *len = 0;
    if (svc) *svc = nullptr;
    exchange_base b;
    errinfo *err = prepare(server, appid, key, &b);
    if (err != nullptr) return err;
    xloop x;
    memset(&x, 0, sizeof x);
    x.kind = X_AUTH;
    x.label = "krzm_auth";
    // The caller's attributes can direct the request to another program or version; without them
    // the standard authentication service is used.
    x.prog = attr_number(attrs, "auth program number", KRZM_AUTH_PROG);
    x.vers = attr_number(attrs, "auth version number", KRZM_AUTH_VERS);
    x.flavours = flavours;
    x.appid = b.appid;
    x.service = service;
    x.server = b.server;
    krzmauth_parms rec;
    err = build_krzmauth_parms((uint32_t)b.appid, &rec);
    if (err != nullptr) {
        free(b.server);
        return err;
    }
    x.rec = &rec;
    attrlist_merge_or_add(attrs, &rec.attrs);
    // A server that is this host is replaced by a null host, which lets the local hook answer and
    // makes the handle a local one.
    x.local = is_this_host(b.server);
    x.host = x.local ? nullptr : dup_or_null(b.server);
    if (b.server != nullptr) {
        attrlist_set(&rec.attrs, "hostname", b.server);
    } else {
        // With no server known, the request goes to this host and names it by its own host name.
        char me[65] = "";
        kp_gethostname(me, sizeof me);
        attrlist_set(&rec.attrs, "hostname", me);
        x.local = true;
    }
    locale_attr(&rec);
    if (imp != nullptr) {
        rec.next = imp;
        // This changes the caller's own record, which stays linked to the request until the loop
        // is done.
        attrlist_set(&imp->attrs, "LocalOS_Admin", "No");
        // For this application the request speaks as the impersonated user: the name is copied
        // over, and the domain, identifiers and groups of the process are removed so that they are
        // not attributed to that user.
        if (b.appid == 22) {
            replace(&rec.user, imp->user);
            replace(&rec.domain_type, nullptr);
            replace(&rec.domain, nullptr);
            const char *drop[] = {"domain PDC", "domain SID", "user SID", "LocalOS_Admin"};
            for (const char *d : drop)
                attr_delete(&rec.attrs, d);
            // Each name has its own allocation and is freed before the array. The length must go
            // to 0 with it, as freeing the record later walks the array by that length.
            for (uint32_t i = 0; i < rec.groups.groups_len; i++)
                free(rec.groups.groups_val[i]);
            free(rec.groups.groups_val);
            rec.groups.groups_val = nullptr;
            rec.groups.groups_len = 0;
        }
    }
    err = run_loop(&x, clnt);
    if (err == nullptr) {
        krzmauth_ocred *c = x.areply.cred;
        // The bytes are moved, not copied: clearing the pointer in the reply keeps free_replies
        // from freeing them. An empty credential is not taken, and *cred stays null.
        if (c != nullptr && c->len > 0) {
            *cred = c->val;
            *len = c->len;
            c->val = nullptr;
            c->len = 0;
        }
        if (svc) {
            *svc = x.areply.svc;
            x.areply.svc = nullptr;
        }
        if (!x.from_hook && *cred != nullptr) {
            // The key is the copy prepared at the start. If the check fails, the service
            // parameters are given back as well, so an error leaves no output behind.
            err = decode_and_check(cred, len, b.key);
            if (err != nullptr && svc) {
                free_krzmsvc_parms(*svc);
                *svc = nullptr;
            }
        }
    }
    free_replies(&x);
    rec.next = nullptr; // the impersonation record stays the caller's
    free_krzmauth_parms(&rec);
    free(x.host);
    explicit_bzero(b.key, sizeof b.key);
    if (err == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("krzm_auth for `%s' succeeded\n", service ? service : "");
    } else if (KP_DEBUG_ON(1)) {
        debugprintf("krzm_auth for `%s' failed: %s\n", service ? service : "", err->text ? err->text : "");
    }
    free(b.server);
    return err;
}

errinfo *krzm_auth(const char *server, CLIENT *clnt, const char *service, attrlist attrs, int appid,
                   const unsigned char *key, krzmauth_parms *imp, char **cred, unsigned int *len,
                   krzmsvc_parms **svc)
{
    // The same exchange with no restriction on the flavours.
    return krzm_auth_exchange(server, clnt, service, attrs, appid, key, imp, KRZM_FLAVOURS_ALL, cred, len,
                              svc);
}

/* Credentials of the allowed and requested flavours for the service from a credential. */
static errinfo *kp_authgen_cred_from_ocred(const krzmsvc_parms *svc, const char *cred, unsigned int len,
                                           int appid, int marker, attrlist cattrs, int flavours,
                                           kp_authgen_cred **list)
{
    *list = nullptr;
    // Only flavours that are both allowed for the service's host and requested are tried. If the
    // host allows KRZM alone and the caller asks for both, the list gets one KRZM node. With both
    // possible, the GSS node comes first.
    int allowed = get_auth_methods_hostname(svc->ksp_host);
    errinfo *last = nullptr;
    bool gss_failed = false;
    if ((allowed & flavours & KRZM_FLAVOUR_GSS) != 0) {
        gsskrzmv1_mech_data data;
        memset(&data, 0, sizeof data);
        data.host = svc->ksp_host;
        data.name_form = 1;
        data.prog = svc->ksp_prog;
        data.vers = svc->ksp_vers;
        data.kind = (uint32_t)appid;
        data.attributes = cattrs;
        // The mechanism data: kind 2 carries the credential and the impersonation marker to the server.
        application_token tok;
        memset(&tok, 0, sizeof tok);
        tok.type = APPLICATION_TOKEN_BYTES;
        tok.u.bytes.data.len = len;
        tok.u.bytes.data.val = const_cast<char *>(cred);
        tok.u.bytes.flag = marker ? 1 : 0;
        data.apptoken = &tok;
        gsskrzmv1_credential *g = nullptr;
        errinfo *e = gsskrzmv1_acquire_cred(nullptr, 1, &g, nullptr, &data);
        kp_authgen_cred *n = e == nullptr ? static_cast<kp_authgen_cred *>(calloc(1, sizeof *n)) : nullptr;
        if (e == nullptr && n == nullptr) {
            release_gss(g);
            e = no_memory();
        }
        if (e == nullptr) {
            n->type = KP_AUTHGEN_CRED_GSS;
            n->gss_cred = g;
            n->gss_release = release_gss;
            append_cred(list, n);
        } else {
            // A GSS failure is not final, as the KRZM flavour may still succeed. The flag has the
            // second failure printed if that one fails too.
            gss_failed = true;
            last = e;
            if (KP_DEBUG_ON(1))
                debugprintf("Failed to create krzm_auth credential for RPCSEC_GSS: %s\n",
                            e->text ? e->text : "");
        }
    }
    if ((allowed & flavours & KRZM_FLAVOUR_KRZM) != 0) {
        kp_authgen_cred *n = static_cast<kp_authgen_cred *>(calloc(1, sizeof *n));
        // One byte is asked for when len is 0, because malloc(0) may return null and would look
        // like a lack of memory. The node owns this copy, so the caller can wipe its own bytes
        // afterwards.
        char *copy = n ? static_cast<char *>(malloc(len ? len : 1)) : nullptr;
        if (copy == nullptr) {
            free(n);
            last = no_memory();
            if (gss_failed)
                err_print(msg_create(146094, 0,
                                     "Failed to create credential for AUTH_KRZM authentication: %s\n",
                                     STX_KIND_ERRINFO, last));
            else if (KP_DEBUG_ON(1))
                debugprintf("Failed to create krzm_auth credential for AUTH_KRZM: %s\n",
                            last->text ? last->text : "");
        } else {
            if (len) memcpy(copy, cred, len);
            n->type = KP_AUTHGEN_CRED_KRZM;
            n->bytes = copy;
            n->length = len;
            append_cred(list, n);
        }
    }
    // One credential is enough for success, even if the other flavour failed. With an empty list
    // the last failure is returned, or an authentication error when no flavour was both allowed
    // and requested.
    if (*list != nullptr) return nullptr;
    return last ? last : rpc_auth_error();
}

errinfo *acquire_kp_authgen_cred_krzmauth(const krzmsvc_parms *svc, const char *cred, unsigned int len,
                                          int flavours, kp_authgen_cred **list)
{
    // No application id and no attributes go along, and the impersonation marker is set.
    return kp_authgen_cred_from_ocred(svc, cred, len, -1, 1, nullptr, flavours, list);
}

errinfo *acquire_kp_authgen_cred_lsp_host_override(const char *server, CLIENT *clnt, const char *service,
                                                   attrlist attrs, int appid, const unsigned char *key,
                                                   krzmauth_parms *imp, int flavours, kp_authgen_cred **list,
                                                   krzmsvc_parms **svc, const char *host)
{
    *list = nullptr;
    if (svc) *svc = nullptr;
    // The id is resolved here because it is needed twice, for the exchange and again for the GSS
    // credential.
    if (appid == -1) appid = krzm_auth_get_appid();
    if (appid == -1) return rpc_auth_error();
    rap_t *t = get_rap_t_varp();
    krzmauth_parms override;
    memset(&override, 0, sizeof override);
    int marker = imp != nullptr;
    // The thread's user override wins over an imp given by the caller, which is then neither used
    // nor changed.
    if (t->rt_user != nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("build_krzmauth_parms using override_uname: %s\n", t->rt_user);
        override.user = strdup(t->rt_user);
        override.appid = (uint32_t)appid;
        override.issue_time = override.expire_time = (int32_t)time(nullptr);
        if (thread_ldap != nullptr) {
            if (KP_DEBUG_ON(3)) debugprintf("build_krzmauth_parms using ldap credentials: %s\n", t->rt_user);
            override.domain_type = strdup("ldap");
            override.domain = dup_or_null(attrlist_getvalue(thread_ldap, "principal authority"));
            attr *g = attrlist_find(thread_ldap, "LDAP group");
            uint32_t n = 0;
            // The groups are counted first, up to RAP_GROUPS_MAX, so that the array can be
            // allocated in one piece; the second pass stops at the same number.
            for (val *v = g ? g->values : nullptr; v && n < RAP_GROUPS_MAX; v = v->next)
                n++;
            if (n > 0) {
                override.groups.groups_val = static_cast<char **>(calloc(n, sizeof(char *)));
                uint32_t i = 0;
                for (val *v = g->values; v && override.groups.groups_val && i < n; v = v->next, i++)
                    override.groups.groups_val[i] = *v->text ? strdup(v->text) : nullptr;
                // The length is set only when the array exists; after a failed allocation the
                // record goes out without groups.
                if (override.groups.groups_val) override.groups.groups_len = n;
            }
        }
        // The record lies on the stack. krzm_auth_exchange unlinks it before freeing its own
        // record, so its contents are freed just once, at the end of this function.
        imp = &override;
        marker = 1;
    }
    if (service == nullptr) service = t->rt_auth_service ? t->rt_auth_service : "bxrstat";
    attrlist cattrs = nullptr;
    // Of the caller's attributes, only these two are passed on to the GSS mechanism, and only when
    // they have a value.
    const char *copied[] = {"auth index", "BQ auth server"};
    for (const char *name : copied) {
        const char *v = attrlist_getvalue(attrs, name);
        if (v && *v) attrlist_set(&cattrs, name, v);
    }
    char *cred = nullptr;
    unsigned int len = 0;
    krzmsvc_parms *sp = nullptr;
    errinfo *err =
        krzm_auth_exchange(server, clnt, service, attrs, appid, key, imp, flavours, &cred, &len, &sp);
    // Without service parameters there is no host or program to make credentials for, so an
    // otherwise successful exchange counts as failed.
    if (err == nullptr && sp == nullptr) err = rpc_auth_error();
    if (err == nullptr) {
        // The host is replaced before the credentials are made, because both the allowed flavours
        // and the GSS credential are chosen by it.
        if (host != nullptr) replace(&sp->ksp_host, host);
        err = kp_authgen_cred_from_ocred(sp, cred, len, appid, marker, cattrs, flavours, list);
    }
    if (err != nullptr) {
        free_krzmsvc_parms(sp);
        sp = nullptr;
    }
    // A caller that passes svc owns the result and frees it with free_krzmsvc_parms; otherwise it
    // is released here.
    if (svc)
        *svc = sp;
    else
        free_krzmsvc_parms(sp);
    // The list holds its own copy of the credential by now, so the plain bytes are wiped here on
    // success and on failure.
    if (cred) explicit_bzero(cred, len);
    free(cred);
    attrlist_free(cattrs);
    free_krzmauth_parms(&override);
    return err;
}

errinfo *acquire_kp_authgen_cred(const char *server, CLIENT *clnt, const char *service, attrlist attrs,
                                 int appid, const unsigned char *key, krzmauth_parms *imp, int flavours,
                                 kp_authgen_cred **list, krzmsvc_parms **svc)
{
    return acquire_kp_authgen_cred_lsp_host_override(server, clnt, service, attrs, appid, key, imp, flavours,
                                                     list, svc, nullptr);
}

// Combines each byte with the key by exclusive or, in place, and starts the key again after
// KRZM_KEY_LEN bytes. Doing it twice restores the input, which is why decoding is the same call:
// 0x41 with key byte 0x10 gives 0x51, and 0x51 with 0x10 gives 0x41. A null key means the client
// key of the settings.
void krzm_encode_ocred(char *buf, unsigned int len, const unsigned char *key)
{
    unsigned char k[KRZM_KEY_LEN];
    if (key == nullptr) {
        rap_p *p = locked();
        memcpy(k, settings.key, KRZM_KEY_LEN);
        unlock(p);
        key = k;
    }
    for (unsigned int i = 0; i < len; i++)
        buf[i] = (char)(buf[i] ^ key[i % KRZM_KEY_LEN]);
    explicit_bzero(k, sizeof k);
}

void krzm_decode_ocred(char *buf, unsigned int len, const unsigned char *key)
{
    krzm_encode_ocred(buf, len, key);
}

// The checksum covers the whole credential with its own field counted as four zero bytes, so the
// result is the same before and after the field is filled in. len must be at least
// KRZM_CHECKSUM_OFFSET + 4; below that the unsigned subtraction for the last part would wrap to a
// huge length.
static uint32_t ocred_crc(const char *buf, unsigned int len)
{
    uint32_t crc;
    const unsigned char zero[4] = {0, 0, 0, 0};
    init_posix_crc(&crc);
    update_posix_crc(&crc, buf, KRZM_CHECKSUM_OFFSET);
    update_posix_crc(&crc, zero, 4);
    update_posix_crc(&crc, buf + KRZM_CHECKSUM_OFFSET + 4, len - KRZM_CHECKSUM_OFFSET - 4);
    final_posix_crc(&crc, len);
    return crc;
}

// Returns 0 for a match, 1 when the field is zero and so holds no checksum, and -1 otherwise. The
// field is read high byte first on every platform: the bytes 12 34 56 78 (hex) stand for
// 0x12345678.
int krzm_ocred_checksum_check(const char *buf, unsigned int len)
{
    if (buf == nullptr || len < KRZM_CHECKSUM_OFFSET + 4) return -1;
    const unsigned char *f = reinterpret_cast<const unsigned char *>(buf) + KRZM_CHECKSUM_OFFSET;
    uint32_t stored = (uint32_t)f[0] << 24 | (uint32_t)f[1] << 16 | (uint32_t)f[2] << 8 | f[3];
    if (stored == 0) return 1;
    return stored == ocred_crc(buf, len) ? 0 : -1;
}

// Must run on the plain credential, before krzm_encode_ocred, since the receiver checks after
// decoding. The caller ensures that the buffer reaches past the checksum field, which is not
// tested here.
void krzm_ocred_checksum_set(char *buf, unsigned int len)
{
    uint32_t crc = ocred_crc(buf, len);
    unsigned char *f = reinterpret_cast<unsigned char *>(buf) + KRZM_CHECKSUM_OFFSET;
    f[0] = (unsigned char)(crc >> 24), f[1] = (unsigned char)(crc >> 16), f[2] = (unsigned char)(crc >> 8);
    f[3] = (unsigned char)crc;
}

// Replaces the credential in *bytes by a new one and returns 1, or returns 0 on failure. The
// buffer must come from malloc, as it is freed here. With no credential to renew, it runs a full
// authentication instead.
int krzm_reauth(const char *name, CLIENT *clnt, char **bytes, unsigned int *length)
{
    exchange_base b;
    errinfo *err = prepare(name, -1, nullptr, &b);
    if (err != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("krzm_reauth fail: %s\n", err->text ? err->text : "");
        return 0;
    }
    if (*bytes == nullptr || *length == 0) {
        free(*bytes);
        *bytes = nullptr;
        *length = 0;
        rap_t *t = get_rap_t_varp();
        const char *service = t->rt_auth_service ? t->rt_auth_service : "bxrstat";
        krzmsvc_parms *svc = nullptr;
        // The server, application and key already resolved are passed on, so the exchange uses the
        // same values as a renewal would. The service parameters are not needed here and are
        // released at once.
        err = krzm_auth_exchange(b.server, nullptr, service, nullptr, b.appid, b.key, nullptr,
                                 KRZM_FLAVOURS_ALL, bytes, length, &svc);
        free_krzmsvc_parms(svc);
        free(b.server);
        explicit_bzero(b.key, sizeof b.key);
        if (err != nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("krzm_reauth auth call failed: %s\n", err->text ? err->text : "");
            return 0;
        }
        return 1;
    }
    (void)clnt;
    char issuer[AUTHKRZM_SERVER_MAX + 1];
    // The issuer is read from the credential itself. Without one the renewal is given up, because
    // run_loop would have no server to turn to when this host cannot help.
    const char *from = authkrzm_get_server(*bytes, *length, issuer);
    if (from == nullptr) {
        free(b.server);
        return 0;
    }
    xloop x;
    memset(&x, 0, sizeof x);
    x.kind = X_REAUTH;
    x.label = "krzm_reauth";
    x.prog = KRZM_AUTH_PROG;
    x.vers = KRZM_AUTH_VERS;
    // The host stays null, so the first attempt goes to this host; the loop moves on to the issuer
    // if this host answers with the error number it looks for.
    x.local = true;
    x.server = b.server;
    x.issuer = from;
    x.appid = b.appid;
    // Lends the caller's bytes to the request, so they must not be freed before the loop has
    // ended.
    krzmauth_ocred current = {*length, *bytes};
    x.cred = &current;
    err = run_loop(&x, nullptr);
    // A reply without a credential is a failure, and the caller then keeps its old one.
    if (err == nullptr && (x.areply.cred == nullptr || x.areply.cred->len == 0)) err = rpc_auth_error();
    int ok = 0;
    if (err == nullptr) {
        char *nb = x.areply.cred->val;
        unsigned int nl = x.areply.cred->len;
        x.areply.cred->val = nullptr;
        x.areply.cred->len = 0;
        // The old credential is wiped and freed only now that the new one has arrived; a failed
        // loop leaves it untouched.
        explicit_bzero(*bytes, *length);
        free(*bytes);
        *bytes = nb;
        *length = nl;
        // If the check fails, *bytes is null and *length 0, so the next call takes the branch
        // above and authenticates from the start.
        if (!x.from_hook) err = decode_and_check(bytes, length, b.key);
        if (err == nullptr) {
            ok = 1;
            if (KP_DEBUG_ON(2)) debugprintf("krzm_reauth to `%s' succeeded\n", from);
        }
    } else if (KP_DEBUG_ON(1)) {
        debugprintf("krzm_reauth fail: %s\n", err->text ? err->text : "");
    }
    free_replies(&x);
    free(x.host);
    free(b.server);
    explicit_bzero(b.key, sizeof b.key);
    return ok;
}

// Asks the service for the identity parameters and hands them out in *out, whose contents the
// caller frees. imp must be a heap record: it is taken over and freed on every path, either with
// the request's chain or, if the chain was not built, near the end.
errinfo *krzm_parms(const char *server, CLIENT *clnt, const char *service, attrlist attrs, int appid,
                    krzmauth_parms *imp, krzmauth_parms *out)
{
    memset(out, 0, sizeof *out);
    exchange_base b;
    errinfo *err = prepare(server, appid, nullptr, &b);
    if (err == nullptr) {
        krzmauth_parms rec;
        err = build_krzmauth_parms((uint32_t)b.appid, &rec);
        if (err == nullptr) {
            attrlist_merge_or_add(attrs, &rec.attrs);
            if (b.server) attrlist_set(&rec.attrs, "hostname", b.server);
            locale_attr(&rec);
            rec.next = imp;
            imp = nullptr; // now part of the chain, freed with it
            xloop x;
            memset(&x, 0, sizeof x);
            x.kind = X_PARMS;
            x.label = "krzm_parms";
            x.prog = KRZM_AUTH_PROG;
            x.vers = KRZM_AUTH_VERS;
            // The request starts at this host even when a server is named; the name goes along as
            // an attribute and is the one remote host to which a redirection is followed.
            x.local = true;
            x.server = b.server;
            x.appid = b.appid;
            x.service = service;
            x.rec = &rec;
            err = run_loop(&x, clnt);
            if (err == nullptr) {
                *out = x.preply.parms;
                out->next = nullptr;
                // The first record is moved to the caller by clearing it in the reply, so its
                // strings are not freed twice. The rest of the chain is hooked back in, otherwise
                // free_replies would not reach it.
                krzmauth_parms *rest = x.preply.parms.next;
                memset(&x.preply.parms, 0, sizeof x.preply.parms);
                x.preply.parms.next = rest; // freed with the reply
            }
            free_replies(&x);
            free(x.host);
            free_krzmauth_parms(&rec);
        }
    }
    if (imp != nullptr) {
        free_krzmauth_parms(imp);
        free(imp);
    }
    const char *name = service ? service : "";
    if (err == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("krzm_parms for `%s' succeeded\n", name);
    } else if (KP_DEBUG_ON(1)) {
        debugprintf("krzm_parms failed: %s\n", err->text ? err->text : "");
    }
    free(b.server);
    explicit_bzero(b.key, sizeof b.key);
    return err;
}

errinfo *clnt_authkrzm_create(const krzm_target *target, kp_authgen_cred *creds, unsigned int sendsz,
                              unsigned int recvsz, int retries, CLIENT **out,
                              const struct clnttcp_progress *progress)
{
    *out = nullptr;
    CLIENT *c = nullptr;
    for (int failures = 0;;) {
        c = clnt_buf_create(target->host, target->prog, target->vers, target->transport, sendsz, recvsz);
        if (c != nullptr) break;
        errinfo *why = rpc_createerrinfo();
        // The first attempt is not counted as a retry: with retries = 2 the third failure ends the
        // loop. A missing or invalid host name ends it at once, as waiting would not change that.
        if (++failures > retries || target->host == nullptr || !kp_inet_isvalidhost(target->host))
            return msg_create(141936, 0, "Failed to connect to host '%s': %s", STX_KIND_HOST,
                              target->host ? target->host : "NULL", STX_KIND_ERRINFO, why);
        if (KP_DEBUG_ON(1))
            debugprintf("Create client handle for %s, %lu, %lu, %s failed, sleeping...\n",
                        target->host ? target->host : "NULL", (unsigned long)target->prog,
                        (unsigned long)target->vers, target->transport ? target->transport : "NULL");
        wait_retry();
    }
    const char *enc = attrlist_getvalue(target->attrs, "encrypt");
    // The text must be exactly "True"; "true" or "yes" leaves encryption off.
    int encrypt = enc != nullptr && strcmp(enc, "True") == 0;
    if (progress != nullptr && progress->callback != nullptr)
        CLNT_CONTROL(c, CLSET_PROGRESS, (char *)progress);
    // The authentication that came with the new handle is destroyed and cleared before the real
    // one is created in its place.
    if (c->cl_auth != nullptr) {
        AUTH_DESTROY(c->cl_auth);
        c->cl_auth = nullptr;
    }
    int flavours = 0;
    if (!CLNT_CONTROL(c, CLGET_AUTH_METHODS, (char *)&flavours)) flavours = KRZM_FLAVOURS_ALL;
    CLNT_CONTROL(c, CLSET_AUTH_METHODS, (char *)&flavours);
    if (auth_create_default(c, nullptr, creds, target->host, encrypt) != nullptr) {
        CLNT_CONTROL(c, CLSET_AUTH_METHODS, (char *)&flavours);
        // Counted as authenticated: the runtime must not fall back to a weaker flavour later.
        int one = 1;
        CLNT_CONTROL(c, CLSET_REPLY_ACCEPTED, (char *)&one);
        *out = c;
        return nullptr;
    }
    // The creation error is fetched before the handle is destroyed, so that the clean-up cannot
    // replace the reason reported below.
    errinfo *why = rpc_createerrinfo();
    clnt_destroy_with_auth(&c);
    if (KP_DEBUG_ON(1))
        debugprintf("RPC Authentication: could not authenticate for %s, %lu, %lu, %s\n",
                    target->host ? target->host : "NULL", (unsigned long)target->prog,
                    (unsigned long)target->vers, target->transport ? target->transport : "NULL");
    struct rpcent *r = kp_getrpcbynumber((int)target->prog);
    const char *prog = program_invocation_short_name;
    int code = err_setsevrpc(&get_rpc_t_varp()->createerr.cf_error);
    return msg_create(77571, code, "%s failed to authenticate with %s on host %s: %s", STX_KIND_TEXT, prog,
                      STX_KIND_TEXT, r && r->r_name ? r->r_name : "RPC service", STX_KIND_HOST,
                      target->host ? target->host : "localhost", STX_KIND_ERRINFO, why);
}

// Computes SHA1(nonce + SHA1(password)) with a nonce fetched from the server, so each nonce gives
// another digest for the same password. out must hold 45 characters: 20 bytes as 40 hex digits, 4
// spaces and the end byte. On an error out is not written.
errinfo *krzm_password_digest(CLIENT *clnt, const char *password, char *out)
{
    krzmnonce_reply r;
    errinfo *err = nullptr;
    for (int call = 1;; call++) {
        memset(&r, 0, sizeof r);
        if (clntkrzm_getnonce_3(clnt, &r) == nullptr)
            err = clnt_geterrinfo(clnt, "krzm_password_digest");
        else if (r.status == RAP_FAILED)
            err = err_dup(&r.err);
        else
            break;
        __krzm_xdr_free(xdr_untyped<krzmnonce_reply, xdr_krzmnonce_reply>, &r);
        // Only transient errors are repeated, with a wait between, and the fifth call is the last.
        // Each failed reply is freed before the next one is decoded.
        if (!transient(err) || call == 5) return err;
        wait_retry();
    }
    unsigned char nonce[RAP_NONCE_LEN];
    memcpy(nonce, r.nonce, RAP_NONCE_LEN);
    __krzm_xdr_free(xdr_untyped<krzmnonce_reply, xdr_krzmnonce_reply>, &r);
    unsigned char first[64], second[64];
    unsigned int n1 = 0, n2 = 0;
    comssl_digest_evp *ctx = nullptr;
    err = comssl_digest_evp_new(&ctx);
    if (err == nullptr) err = comssl_digest_evp_init(ctx, "SHA1");
    // A null password gives the digest of an empty input, the same as an empty password.
    if (err == nullptr && password != nullptr)
        err = comssl_digest_evp_update(ctx, password, (uint32_t)strlen(password));
    if (err == nullptr) err = comssl_digest_evp_final(ctx, first, &n1);
    if (err == nullptr) err = comssl_digest_evp_init(ctx, "SHA1");
    if (err == nullptr) err = comssl_digest_evp_update(ctx, nonce, RAP_NONCE_LEN);
    if (err == nullptr) err = comssl_digest_evp_update(ctx, first, n1);
    if (err == nullptr) err = comssl_digest_evp_final(ctx, second, &n2);
    comssl_digest_evp_free(ctx);
    // The formatting below reads 20 bytes, five groups of four, so any other digest length is
    // refused first.
    if (err == nullptr && n2 != 20) err = rpc_auth_error();
    if (err == nullptr) {
        char *p = out;
        // Writes five groups of eight hex digits with one space between. Each snprintf may write
        // three bytes, two digits and an end byte, which the next character overwrites.
        for (int g = 0; g < 5; g++) {
            if (g) *p++ = ' ';
            for (int i = 0; i < 4; i++)
                p += snprintf(p, 3, "%02x", second[g * 4 + i]);
        }
        *p = '\0';
    }
    // The inner digest could stand in for the password when computing later digests, so it is
    // wiped along with the result.
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    return err;
}
