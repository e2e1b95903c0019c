/*
** Server-side authentication of incoming calls: flavour against the allowed
** methods, AUTH_UNIX, and AUTH_KRZM with its per-connection credential cache.
*/
#include "rpc/lib/svc_auth.h"

#include "liblocal/debug.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/svc_authgss.h"

#include <stdlib.h>
#include <string.h>

/* Next AUTH_KRZM cache id, under the process lock; 0 until seeded. */
static uint64_t krzm_next_id;
// Kept apart from the counter so that an id set by svcauth_krzm_update_cache also counts as a
// seed. Without it next_cache_id would overwrite that id with the time.
static int krzm_id_seeded;
// Replaces svc_time for cache expiry alone; null means svc_time. The seeding of ids calls svc_time
// directly and ignores it.
static time64_t (*krzm_clock)(void);

void svcauth_krzm_set_clock(time64_t (*clock)(void))
{
    krzm_clock = clock;
}

/* Now, for the expiry of cache entries. */
static int64_t krzm_now(void)
{
    return (int64_t)(krzm_clock != nullptr ? krzm_clock() : svc_time());
}

/* ---- reading a credential body in place ---- */

/* A bounds-checked reader over a credential body. */
typedef struct body_reader {
    const unsigned char *p; /* next byte */
    unsigned int left;      /* bytes left */
} body_reader;

// Reads one big-endian XDR word and moves past it: bytes 00 00 01 02 give 258. With fewer than 4
// bytes left it returns 0 and leaves both *v and the reader as they were.
static int get_word(body_reader *r, uint32_t *v)
{
    if (r->left < 4) return 0;
    *v = ((uint32_t)r->p[0] << 24) | ((uint32_t)r->p[1] << 16) | ((uint32_t)r->p[2] << 8) | r->p[3];
    r->p += 4;
    r->left -= 4;
    return 1;
}

/* Counted bytes of at most max: *bytes points into the body. */
static int get_counted(body_reader *r, unsigned int max, const unsigned char **bytes, unsigned int *len)
{
    uint32_t n;
    if (!get_word(r, &n) || n > max) return 0;
    // XDR pads counted bytes to a multiple of 4, so a count of 5 consumes 8 bytes while *len stays
    // 5. The sum is done in 64 bits because a count near the 32-bit limit would otherwise wrap to
    // a small number and pass the test against left.
    uint64_t padded = ((uint64_t)n + 3) & ~(uint64_t)3;
    if (padded > r->left) return 0;
    *bytes = r->p;
    *len = n;
    r->p += padded;
    r->left -= (unsigned int)padded;
    return 1;
}

/* ---- dispatch by flavour ---- */

/* The method mask allowed with the peer of xprt; the same rule as the client side's. */
static int allowed_mask(SVCXPRT *xprt)
{
    // With no methods configured each method is allowed; the peer's address matters only once a
    // configuration exists.
    if (!auth_methods_are_set()) {
        if (KP_DEBUG_ON(1)) debugprintf("Auth methods not set, using default\n");
        return AUTH_METHOD_ALL;
    }
    return get_auth_methods(&xprt->xp_raddr.sa);
}

// Resets the reply verifier, checks the flavour against the mask for this peer and hands over to
// the flavour's own routine. That routine fills the cooked credential, and may set *no_dispatch
// when it has answered the call itself.
enum auth_stat _authenticate_varp(struct svc_req *rqstp, struct rpc_msg *msg, int *no_dispatch, rpc_t *t)
{
    *no_dispatch = 0;
    // This copies the structure, not the body: rq_cred.oa_base still points at the bytes of msg,
    // which must outlive the use of rq_cred.
    rqstp->rq_cred = msg->rm_call.cb_cred;
    SVCXPRT *xprt = rqstp->rq_xprt;
    // The transport outlives the call, so the verifier left by the previous call has to be cleared
    // before any return below. Otherwise an error reply could carry it.
    xprt->xp_verf.oa_flavor = AUTH_NONE;
    xprt->xp_verf.oa_base = xprt->xp_verf_area;
    xprt->xp_verf.oa_length = 0;
    int flavour = rqstp->rq_cred.oa_flavor;
    // With checking off, the flavour routines are skipped, so AUTH_OK here comes with nothing
    // written to rq_clntcred. RPCSEC_GSS is refused because it cannot go on without its own
    // routine.
    if (t->auth_check_disabled) return flavour == RPCSEC_GSS ? AUTH_REJECTEDCRED : AUTH_OK;
    int mask = allowed_mask(xprt);
    int method = auth_flavor_to_method(flavour);
    // Methods are bits, and a larger bit ranks as stronger. With mask 4, a caller using method 2
    // is told it is too weak and may retry with something better, while method 8 is simply
    // rejected.
    if ((method & mask) == 0) return method < mask ? AUTH_TOOWEAK : AUTH_REJECTEDCRED;
    switch (flavour) {
    case AUTH_NONE:
        return AUTH_OK;
    case AUTH_UNIX:
        return __krzm_svcauth_unix(rqstp, msg);
    case AUTH_SHORT:
        return __krzm_svcauth_short(rqstp, msg);
    case RPCSEC_GSS:
        return _svcauth_gss(rqstp, msg, no_dispatch);
    case AUTH_KRZM:
        return _svcauth_krzm(rqstp, msg, mask, no_dispatch);
    default:
        return AUTH_REJECTEDCRED;
    }
}

enum auth_stat __krzm_authenticate(struct svc_req *rqstp, struct rpc_msg *msg, int *no_dispatch)
{
    return _authenticate_varp(rqstp, msg, no_dispatch, get_rpc_t_varp());
}

// Acts on the calling thread's state only. The old setting is returned so that a caller can put it
// back afterwards.
int svcauth_disable_auth_check(int on)
{
    rpc_t *t = get_rpc_t_varp();
    int old = t->auth_check_disabled;
    t->auth_check_disabled = on;
    return old;
}

void svc_set_auth_callback(void (*fn)(void))
{
    get_rpc_p_varp()->svc_auth_callback = fn;
}

// Kept in the state from get_rpc_p_varp, not in the thread's. Login credentials need this switch
// as well as the AUTH_METHOD_KRZM_LOGIN bit in the peer's mask; see login_ok in _svcauth_krzm.
void set_support_authkrzm_login(int on)
{
    get_rpc_p_varp()->authkrzm_login_supported = on;
}

int get_support_authkrzm_login(void)
{
    return get_rpc_p_varp()->authkrzm_login_supported;
}

/* ---- AUTH_UNIX ---- */

enum auth_stat __krzm_svcauth_unix(struct svc_req *rqstp, struct rpc_msg *msg)
{
    (void)msg;
    svcauth_unix_cooked *c = (svcauth_unix_cooked *)rqstp->rq_clntcred;
    body_reader r = {(const unsigned char *)rqstp->rq_cred.oa_base, rqstp->rq_cred.oa_length};
    // A null body with a nonzero length would be read through a null pointer; with left at 0 the
    // first get_word fails instead.
    if (r.p == nullptr) r.left = 0;
    uint32_t stamp, uid, gid, ngids;
    const unsigned char *name;
    unsigned int namelen;
    if (!get_word(&r, &stamp)) return AUTH_BADCRED;
    if (!get_counted(&r, AUTHUNIX_MAX_MACHNAME, &name, &namelen)) return AUTH_BADCRED;
    if (!get_word(&r, &uid) || !get_word(&r, &gid) || !get_word(&r, &ngids)) return AUTH_BADCRED;
    // Both limits are checked before the loop: the first bounds the writes to gids, the second
    // guarantees that each get_word below succeeds, which is why its result is not tested.
    if (ngids > SVCAUTH_UNIX_GIDS || (uint64_t)ngids * 4 > r.left) return AUTH_BADCRED;
    for (uint32_t i = 0; i < ngids; i++)
        get_word(&r, &c->gids[i]);
    /* The caller's own name counts for nothing: the name is the one its address resolves to. */
    errinfo *e = svc_req_client(rqstp, c->machname, sizeof c->machname);
    // By now gids may already be written, so the cooked area means something only when the answer
    // is AUTH_OK.
    if (e != nullptr) {
        err_free(e);
        return AUTH_BADCRED;
    }
    // Goes through a signed 32-bit value, so a stamp of 0xFFFFFFFF becomes -1 and not 4294967295.
    c->parms.aup_time = (time_t)(int32_t)stamp;
    // The name and group pointers refer to the same cooked area, so parms must not be used after
    // that area is gone or reused.
    c->parms.aup_machname = c->machname;
    c->parms.aup_uid = (int)uid;
    c->parms.aup_gid = (int)gid;
    c->parms.aup_len = ngids;
    c->parms.aup_gids = c->gids;
    SVCXPRT *xprt = rqstp->rq_xprt;
    xprt->xp_verf.oa_flavor = AUTH_NONE;
    xprt->xp_verf.oa_length = 0;
    return AUTH_OK;
}

// __krzm_svcauth_unix answers with an AUTH_NONE verifier and so gives out no shorthand that a
// caller could present here.
enum auth_stat __krzm_svcauth_short(struct svc_req *rqstp, struct rpc_msg *msg)
{
    (void)rqstp;
    (void)msg;
    return AUTH_REJECTEDCRED;
}

/* ---- AUTH_KRZM ---- */

/* The per-connection cache entry. */
typedef struct krzm_entry {
    int64_t expiry;                          /* svc_time seconds; at or before now: expired */
    uint32_t type;                           /* AUTHKRZM_FULL or AUTHKRZM_LOGIN */
    // Stays 0 for an entry made by a value or nonce request. Such an entry has an id but no
    // credential, and a reference to it must fail.
    int filled;                              /* 1 once a full credential or a login is held */
    unsigned int len;                        /* bytes of bytes */
    char *bytes;                             /* the opaque credential, or the login's host name */
    uint64_t cache_id;                       /* id the references carry (low 32 bits) */
    char *user, *digest, *domain;            /* login only, else null */
    unsigned int nonce_len;                  /* bytes of nonce */
    unsigned char nonce[SVCAUTH_KRZM_NONCE]; /* the last nonce handed out */
} krzm_entry;

// Uses explicit_bzero because the compiler may drop a plain memset just before free. The pointers
// are nulled so that the entry can be refilled or dropped again.
static void drop_strings(krzm_entry *e)
{
    char **s[3] = {&e->user, &e->digest, &e->domain};
    for (char **p : s) {
        if (*p != nullptr) {
            explicit_bzero(*p, strlen(*p));
            free(*p);
        }
        *p = nullptr;
    }
}

static void drop_bytes(krzm_entry *e)
{
    if (e->bytes != nullptr) {
        explicit_bzero(e->bytes, e->len);
        free(e->bytes);
    }
    e->bytes = nullptr;
    e->len = 0;
}

// Installed as xp_auth_destroy, so it takes a void pointer and accepts null. The strings and bytes
// must go first, since their pointers and length are in the block wiped here.
static void entry_free(void *data)
{
    krzm_entry *e = (krzm_entry *)data;
    if (e == nullptr) return;
    drop_strings(e);
    drop_bytes(e);
    explicit_bzero(e, sizeof *e);
    free(e);
}

// Frees through xp_auth_destroy, not entry_free, because the data may belong to another flavour.
// All three fields are reset together; a stale flavour or pointer would make later code misread or
// reuse freed memory.
static void clear_entry(SVCXPRT *xprt)
{
    if (xprt->xp_auth_private != nullptr && xprt->xp_auth_destroy != nullptr)
        xprt->xp_auth_destroy(xprt->xp_auth_private);
    xprt->xp_auth_private = nullptr;
    xprt->xp_auth_destroy = nullptr;
    xprt->xp_auth_flavor = 0;
}

// Ids start one above the time of first use: a seed of 1000 gives 1001, 1002 and so on. The lock
// covers seeding and increment together, so two threads cannot draw the same value.
static uint64_t next_cache_id(void)
{
    rpc_p *p = get_rpc_p_varp();
    kp_mutex_lock(p->lock);
    if (!krzm_id_seeded) {
        krzm_next_id = (uint64_t)svc_time();
        krzm_id_seeded = 1;
    }
    // Restarting from 0 before the increment makes the next id 1, so 0 is never returned.
    if (krzm_next_id == UINT64_MAX) krzm_next_id = 0;
    uint64_t id = ++krzm_next_id;
    kp_mutex_unlock(p->lock);
    return id;
}

/* A copy of len bytes with a terminating NUL; null when out of memory. */
static char *dup_bytes(const void *p, unsigned int len)
{
    char *s = (char *)malloc((size_t)len + 1);
    if (s == nullptr) return nullptr;
    if (len > 0) memcpy(s, p, len);
    s[len] = '\0';
    return s;
}

/*
** The cooked area of rqstp with room for need bytes of data: the
** dispatcher's own area, or a heap block put in its place.
*/
static svcauth_krzm_cooked *cooked_area(struct svc_req *rqstp, size_t need, size_t *have)
{
    // *have is the data room after the cooked header. It starts at SVCAUTH_KRZM_DATA, and a larger
    // value marks rq_clntcred as a heap block; it must therefore change only together with that
    // pointer.
    if (need <= *have) return (svcauth_krzm_cooked *)rqstp->rq_clntcred;
    svcauth_krzm_cooked *c = (svcauth_krzm_cooked *)malloc(sizeof(svcauth_krzm_cooked) + need);
    if (c == nullptr) return nullptr;
    /* Only a block made here is freed; the first area is the dispatcher's. */
    if (*have > SVCAUTH_KRZM_DATA) free(rqstp->rq_clntcred);
    memset(c, 0, sizeof *c);
    rqstp->rq_clntcred = c;
    *have = need;
    return c;
}

/* Fills the cooked credential from the entry (types 1 and 4, and after 0 and 3). */
static enum auth_stat cook_from_entry(struct svc_req *rqstp, const krzm_entry *e, size_t *have)
{
    // Each string counts its NUL, and a null one counts as empty. For host "ab", user "u", digest
    // "d" and an empty domain, strings is 2+2+1 = 5 and the request is 2+1+5 = 8 bytes, laid out
    // as ab, u, d and the empty string, each with its NUL.
    size_t strings = 0;
    const char *s[3] = {e->user, e->digest, e->domain};
    for (const char *p : s)
        strings += (p != nullptr ? strlen(p) : 0) + 1;
    svcauth_krzm_cooked *c = cooked_area(rqstp, (size_t)e->len + 1 + strings, have);
    if (c == nullptr) return AUTH_BADCRED;
    char *data = SVCAUTH_KRZM_DATA_OF(c);
    memset(c, 0, sizeof *c);
    c->cache_id = e->cache_id;
    c->nonce_len = e->nonce_len;
    memcpy(c->nonce, e->nonce, sizeof c->nonce);
    c->cred.type = e->type;
    // Everything is copied, so the cooked credential stays valid if the entry is later replaced or
    // cleared. The added NUL lets a login's host be used as a C string; for a full credential it
    // is not part of len.
    if (e->len > 0) memcpy(data, e->bytes, e->len);
    data[e->len] = '\0';
    char *next = data + e->len + 1;
    if (e->type == AUTHKRZM_LOGIN) {
        c->host = data;
        char **dst[3] = {&c->cred.u.login.user, &c->cred.u.login.digest, &c->cred.u.login.domain};
        for (int i = 0; i < 3; i++) {
            size_t n = s[i] != nullptr ? strlen(s[i]) : 0;
            if (n > 0) memcpy(next, s[i], n);
            next[n] = '\0';
            *dst[i] = next;
            next += n + 1;
        }
    } else {
        c->cred.u.full.len = e->len;
        c->cred.u.full.val = data;
    }
    return AUTH_OK;
}

/* Writes the 8-byte AUTH_KRZM reply verifier: word a, then word b. */
static void set_verifier(SVCXPRT *xprt, uint32_t a, uint32_t b)
{
    // Both words are written big-endian: a = 1 and b = 0x01020304 give 00 00 00 01 01 02 03 04.
    unsigned char *v = (unsigned char *)xprt->xp_verf_area;
    for (int i = 0; i < 4; i++) {
        v[i] = (unsigned char)(a >> (24 - 8 * i));
        v[4 + i] = (unsigned char)(b >> (24 - 8 * i));
    }
    xprt->xp_verf.oa_flavor = AUTH_KRZM;
    xprt->xp_verf.oa_base = xprt->xp_verf_area;
    xprt->xp_verf.oa_length = 8;
}

// Gives xdr_authkrzm_nonce the void-pointer signature of an xdrproc_t, so it is not called through
// a mismatched function type.
static bool_t nonce_proc(XDR *xdrs, void *nonce)
{
    return xdr_authkrzm_nonce(xdrs, (authkrzm_nonce *)nonce);
}

// Works in three stages: parse the body, find or create the connection's entry, then act by type.
// All parsing comes first, so a malformed or disallowed credential returns before the cached entry
// is touched.
enum auth_stat _svcauth_krzm(struct svc_req *rqstp, struct rpc_msg *msg, int mask, int *no_dispatch)
{
    (void)msg;
    *no_dispatch = 0;
    SVCXPRT *xprt = rqstp->rq_xprt;
    size_t have = SVCAUTH_KRZM_DATA;
    body_reader r = {(const unsigned char *)rqstp->rq_cred.oa_base, rqstp->rq_cred.oa_length};
    if (r.p == nullptr) r.left = 0;
    uint32_t type;
    if (!get_word(&r, &type)) return AUTH_BADCRED;
    // Login types and the other types are permitted separately; each case below tests its own flag
    // before reading further.
    int login_ok = get_support_authkrzm_login() && (mask & AUTH_METHOD_KRZM_LOGIN) != 0;
    int krzm_ok = (mask & AUTH_METHOD_KRZM) != 0;
    const unsigned char *full = nullptr;
    unsigned int full_len = 0;
    uint32_t ref = 0, value = 0;
    const unsigned char *str[3] = {nullptr, nullptr, nullptr};
    unsigned int str_len[3] = {0, 0, 0};
    switch (type) {
    case AUTHKRZM_FULL:
        if (!krzm_ok) return AUTH_REJECTEDCRED;
        if (!get_counted(&r, MAX_AUTH_BYTES, &full, &full_len)) return AUTH_BADCRED;
        break;
    case AUTHKRZM_CACHE_REF:
        if (!krzm_ok) return AUTH_REJECTEDCRED;
        if (!get_word(&r, &ref)) return AUTH_BADCRED;
        break;
    case AUTHKRZM_VALUE:
        if (!krzm_ok) return AUTH_REJECTEDCRED;
        if (!get_word(&r, &value) || value > SVCAUTH_KRZM_VALUE_MAX) return AUTH_BADCRED;
        break;
    case AUTHKRZM_LOGIN:
        if (!login_ok) return AUTH_REJECTEDCRED;
        for (int i = 0; i < 3; i++)
            if (!get_counted(&r, SVCAUTH_KRZM_STRING_MAX, &str[i], &str_len[i])) return AUTH_BADCRED;
        break;
    case AUTHKRZM_LOGIN_REF:
        if (!login_ok) return AUTH_REJECTEDCRED;
        if (!get_word(&r, &ref)) return AUTH_BADCRED;
        break;
    case AUTHKRZM_NONCE_REQ:
        if (!login_ok) return AUTH_REJECTEDCRED;
        break;
    default:
        return AUTH_BADCRED;
    }

    // xp_auth_private is shared by the flavours. Data of another flavour has to be released before
    // the cast below, or it would be read as a krzm_entry.
    if (xprt->xp_auth_private != nullptr && xprt->xp_auth_flavor != AUTH_KRZM) clear_entry(xprt);
    krzm_entry *e = xprt->xp_auth_flavor == AUTH_KRZM ? (krzm_entry *)xprt->xp_auth_private : nullptr;
    int64_t now = krzm_now();
    // An entry stored at second 1000 is expired from 1000 + SVCAUTH_KRZM_LIFE on, that second
    // included. A reference then fails, and the caller has to send its credential again.
    if (e != nullptr && !xprt->xp_cache_keep && e->expiry <= now) {
        clear_entry(xprt);
        e = nullptr;
    }
    int is_ref = type == AUTHKRZM_CACHE_REF || type == AUTHKRZM_LOGIN_REF;
    /* A reference stands for a credential this connection sent before: without one it proves nothing. */
    if (is_ref && (e == nullptr || !e->filled || (uint32_t)e->cache_id != ref)) return AUTH_BADCRED;
    // Reached by the non-reference types only. calloc leaves filled at 0 and the strings null, so
    // clear_entry can free the entry at any later point.
    if (e == nullptr) {
        e = (krzm_entry *)calloc(1, sizeof *e);
        if (e == nullptr) return AUTH_BADCRED;
        e->expiry = now + SVCAUTH_KRZM_LIFE;
        e->cache_id = next_cache_id();
        xprt->xp_auth_private = e;
        xprt->xp_auth_destroy = entry_free;
        xprt->xp_auth_flavor = AUTH_KRZM;
    }

    // Set before the switch because a nonce request sends its reply from inside it. A value is
    // echoed; the other types return the low 32 bits of the entry's id, which the caller later
    // sends as its reference. The <= test relies on AUTHKRZM_FULL not exceeding AUTHKRZM_CACHE_REF
    // and on the login types being greater.
    if (type == AUTHKRZM_VALUE)
        set_verifier(xprt, AUTHKRZM_VALUE, value);
    else
        set_verifier(xprt, type <= AUTHKRZM_CACHE_REF ? AUTHKRZM_CACHE_REF : AUTHKRZM_LOGIN_REF,
                     (uint32_t)e->cache_id);

    switch (type) {
    case AUTHKRZM_FULL: {
        // The new credential replaces the old under the same cache_id, so the reference number
        // already held by the caller now stands for the new one.
        drop_strings(e);
        drop_bytes(e);
        e->bytes = dup_bytes(full, full_len);
        if (e->bytes == nullptr) break;
        e->len = full_len;
        e->type = AUTHKRZM_FULL;
        e->filled = 1;
        e->expiry = now + SVCAUTH_KRZM_LIFE;
        if (cook_from_entry(rqstp, e, &have) != AUTH_OK) break;
        return AUTH_OK;
    }
    case AUTHKRZM_CACHE_REF:
    case AUTHKRZM_LOGIN_REF:
        // Expiry is not renewed here: using a reference does not prolong the entry, only sending a
        // credential or asking for a nonce does.
        if (cook_from_entry(rqstp, e, &have) != AUTH_OK) break;
        return AUTH_OK;
    case AUTHKRZM_VALUE: {
        // A value fits in the header, so it is written straight to the dispatcher's area. It is
        // not cached, and a credential already held in the entry stays.
        svcauth_krzm_cooked *c = (svcauth_krzm_cooked *)rqstp->rq_clntcred;
        memset(c, 0, sizeof *c);
        c->cred.type = AUTHKRZM_VALUE;
        c->cred.u.value = value;
        c->cache_id = e->cache_id;
        return AUTH_OK;
    }
    case AUTHKRZM_LOGIN: {
        char host[255];
        // Resolved before the old strings are dropped, so a failed lookup leaves the earlier login
        // in place.
        errinfo *err = svc_req_client(rqstp, host, sizeof host);
        if (err != nullptr) {
            err_free(err);
            return AUTH_BADCRED;
        }
        drop_strings(e);
        drop_bytes(e);
        e->user = dup_bytes(str[0], str_len[0]);
        // The digest is only stored at this point; svcauth_krzm_check_login does the comparison.
        // The entry's nonce is left alone because the digest is checked against it.
        e->digest = dup_bytes(str[1], str_len[1]);
        e->domain = dup_bytes(str[2], str_len[2]);
        e->bytes = dup_bytes(host, (unsigned int)strlen(host));
        if (e->user == nullptr || e->digest == nullptr || e->domain == nullptr || e->bytes == nullptr) break;
        e->len = (unsigned int)strlen(host);
        e->type = AUTHKRZM_LOGIN;
        e->filled = 1;
        e->expiry = now + SVCAUTH_KRZM_LIFE;
        if (cook_from_entry(rqstp, e, &have) != AUTH_OK) break;
        return AUTH_OK;
    }
    case AUTHKRZM_NONCE_REQ: {
        drop_strings(e);
        unsigned char nonce[SVCAUTH_KRZM_NONCE];
        errinfo *err = comssl_rand_bytes(nonce, sizeof nonce);
        if (err != nullptr) {
            err_free(err);
            return AUTH_REJECTEDCRED;
        }
        // The nonce is kept in the entry because the login that answers it arrives in a later
        // call, where cook_from_entry copies it for the password check.
        memcpy(e->nonce, nonce, sizeof nonce);
        e->nonce_len = sizeof nonce;
        authkrzm_nonce reply = {sizeof nonce, (char *)e->nonce};
        __krzm_svc_sendreply(xprt, nonce_proc, &reply);
        e->expiry = now + SVCAUTH_KRZM_LIFE;
        *no_dispatch = 1;
        return AUTH_OK;
    }
    }
    /* An allocation failed: the entry goes, and the call with it. */
    if (have > SVCAUTH_KRZM_DATA) {
        free(rqstp->rq_clntcred);
        rqstp->rq_clntcred = nullptr;
    }
    clear_entry(xprt);
    return AUTH_BADCRED;
}

/* Lower-case hex of SHA-1(a, b) into hex (41 bytes). 0 on failure. */
static int sha1_hex(const void *a, unsigned int alen, const void *b, unsigned int blen, unsigned char *raw,
                    char *hex)
{
    // Each step runs only while e is null, so the first error skips the rest and is freed once at
    // the end. b may be null to hash a alone, and hex may be null when only the 20 raw bytes are
    // wanted.
    comssl_digest_evp *ctx = nullptr;
    errinfo *e = comssl_digest_evp_new(&ctx);
    if (e == nullptr) e = comssl_digest_evp_init(ctx, "SHA1");
    if (e == nullptr) e = comssl_digest_evp_update(ctx, a, alen);
    if (e == nullptr && b != nullptr) e = comssl_digest_evp_update(ctx, b, blen);
    unsigned char md[COMSSL_MAX_MDSIZE];
    unsigned int mdlen = 0;
    if (e == nullptr) e = comssl_digest_evp_final(ctx, md, &mdlen);
    if (ctx != nullptr) err_free(comssl_digest_evp_free(ctx));
    // Taken before e is freed. The length test guards the fixed 20-byte copy into raw.
    int ok = e == nullptr && mdlen == 20;
    err_free(e);
    if (ok) {
        memcpy(raw, md, 20);
        if (hex != nullptr)
            for (int i = 0; i < 20; i++)
                snprintf(hex + 2 * i, 3, "%02x", md[i]);
    }
    explicit_bzero(md, sizeof md);
    return ok;
}

// Recomputes the caller's digest as the hex of SHA-1(nonce, SHA-1(password)), with the inner hash
// in raw form. Without a nonce there is nothing to check against and the answer is 0.
int svcauth_krzm_check_login(const svcauth_krzm_cooked *cooked, const char *password)
{
    if (cooked == nullptr || password == nullptr || cooked->cred.type != AUTHKRZM_LOGIN ||
        cooked->nonce_len == 0 || cooked->cred.u.login.digest == nullptr)
        return 0;
    unsigned char first[20], second[20];
    char hex[41];
    int ok = sha1_hex(password, (unsigned int)strlen(password), nullptr, 0, first, nullptr) &&
             sha1_hex(cooked->nonce, cooked->nonce_len, first, sizeof first, second, hex);
    // hex is set only when both hashes succeeded, so ok must be tested first. Upper-case hex from
    // the caller matches too.
    int match = ok && strcasecmp(hex, cooked->cred.u.login.digest) == 0;
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    explicit_bzero(hex, sizeof hex);
    return match;
}

/* ---- a received hand-over ---- */

bool_t svcauth_krzm_update_cache(const svcauth_krzm_cooked *cred, SVCXPRT *xprt, uint64_t id)
{
    if (cred == nullptr || xprt == nullptr) return 0;
    /* The counter is shared by every thread's connections: under the lock, as next_cache_id. */
    rpc_p *p = get_rpc_p_varp();
    kp_mutex_lock(p->lock);
    // The next new entry gets id + 1: after a hand-over with id 500, next_cache_id returns 501.
    krzm_next_id = id;
    krzm_id_seeded = 1;
    kp_mutex_unlock(p->lock);

    if (xprt->xp_auth_private != nullptr && xprt->xp_auth_flavor != AUTH_KRZM) clear_entry(xprt);
    krzm_entry *e = xprt->xp_auth_flavor == AUTH_KRZM ? (krzm_entry *)xprt->xp_auth_private : nullptr;
    if (e == nullptr) {
        e = (krzm_entry *)calloc(1, sizeof *e);
        if (e == nullptr) return 0;
        xprt->xp_auth_private = e;
    }
    xprt->xp_auth_destroy = entry_free;
    xprt->xp_auth_flavor = AUTH_KRZM;
    e->expiry = krzm_now() + SVCAUTH_KRZM_LIFE;
    // Saved because the memset below clears the whole entry. That memset must follow the two
    // drops, or the old heap blocks would be lost.
    int64_t expiry = e->expiry;

    if (cred->cred.type == AUTHKRZM_FULL) {
        drop_strings(e);
        drop_bytes(e);
        memset(e, 0, sizeof *e);
        e->expiry = expiry;
        e->bytes = dup_bytes(cred->cred.u.full.val, cred->cred.u.full.len);
        if (e->bytes == nullptr) {
            clear_entry(xprt);
            return 0;
        }
        e->len = cred->cred.u.full.len;
        e->type = AUTHKRZM_FULL;
        e->cache_id = id;
        e->filled = 1;
    } else if (cred->cred.type == AUTHKRZM_LOGIN) {
        // These pointers are read after the entry's own strings are freed, so cred must not point
        // into this transport's entry.
        const char *s[3] = {cred->cred.u.login.user, cred->cred.u.login.digest, cred->cred.u.login.domain};
        drop_strings(e);
        drop_bytes(e);
        memset(e, 0, sizeof *e);
        e->expiry = expiry;
        char **dst[3] = {&e->user, &e->digest, &e->domain};
        for (int i = 0; i < 3; i++) {
            *dst[i] =
                dup_bytes(s[i] != nullptr ? s[i] : "", s[i] != nullptr ? (unsigned int)strlen(s[i]) : 0);
            // The strings not yet copied are null from the memset, so clear_entry frees just those
            // already made.
            if (*dst[i] == nullptr) {
                clear_entry(xprt);
                return 0;
            }
        }
        const char *host = cred->host != nullptr ? cred->host : "";
        e->bytes = dup_bytes(host, (unsigned int)strlen(host));
        if (e->bytes == nullptr) {
            clear_entry(xprt);
            return 0;
        }
        e->len = (unsigned int)strlen(host);
        e->cache_id = id;
        e->type = AUTHKRZM_LOGIN;
        e->filled = 1;
        // Capped to the size of the array, since nonce_len comes from the handed-over credential.
        // Restoring the nonce lets a later login on this connection be checked against the one
        // already given out.
        unsigned int n = cred->nonce_len < SVCAUTH_KRZM_NONCE ? cred->nonce_len : SVCAUTH_KRZM_NONCE;
        if (n > 0) memcpy(e->nonce, cred->nonce, n);
        e->nonce_len = n;
    }
    // Also reached for the remaining types, which leave the entry's contents alone and only renew
    // its expiry.
    return 1;
}
