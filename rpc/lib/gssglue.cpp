/*
** The server's daemon credential (one per process, a copy per thread) and
** the per-thread HMAC-SHA1 of the gsskrzmv1 mechanism's QOP 2.
*/
#include "rpc/lib/gssglue.h"

#include "liblocal/debug.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/rpc_state.h"

#include <errno.h>
#include <openssl/err.h>
#include <stdlib.h>

namespace
{

// Hands out server credentials and computes keyed digests, keeping both the credential copy and
// the HMAC context in the calling thread's rpc_t so that later calls skip the setup. A credential
// request looks first at the thread's gss_cred, then takes daemon_lock, acquires daemon_cred if it
// may, and duplicates it. The digest path creates its context on first use and keys it anew on
// each call. gssglue_destroy undoes the process-wide part, cryptoiface_thread_cleanup the thread's
// HMAC context.
gsskrzmv1_credential *daemon_cred; // the process's daemon credential, or null
kp_mutex *daemon_lock;             // guards daemon_cred
// make_daemon_lock returns nothing, so this flag is how callers learn whether the one-time
// creation worked.
int daemon_lock_made;              // 1 once daemon_lock exists
kp_once_t daemon_lock_once = KP_ONCE_INIT;

void make_daemon_lock(void)
{
    daemon_lock = kp_mutex_new();
    daemon_lock_made = daemon_lock != nullptr;
}

void unexpected(const char *text, int line)
{
    if (KP_DEBUG_ON(1))
        debugprintf("An unexpected error occured in file: %s, line: %d, message = \"%s\"\n", __FILE__, line,
                    text);
}

} // namespace

errinfo *get_gss_server_cred(void *, const gsskrzmv1_mech_data *mech_data, gsskrzmv1_credential **out)
{
    rpc_t *t = get_rpc_t_varp();
    // A thread that already holds a copy gets it back without the lock, and mech_data is not
    // looked at.
    if (t->gss_cred != nullptr) {
        *out = (gsskrzmv1_credential *)t->gss_cred;
        return nullptr;
    }
    kp_once(&daemon_lock_once, make_daemon_lock);
    if (!daemon_lock_made) {
        unexpected("failed to initialize", __LINE__);
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    unsigned int rc = kp_mutex_lock(daemon_lock);
    if (rc != 0) {
        unexpected("failed to acquire lock\n", __LINE__);
        return err_set(ERR_TYPE_SYSTEM, errno != 0 ? errno : EINVAL);
    }
    errinfo *e = nullptr;
    gsskrzmv1_credential *copy = nullptr;
    if (mech_data != nullptr) {
        if (daemon_cred == nullptr)
            e = gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_ACCEPT, &daemon_cred, nullptr, mech_data);
        // Copying before the unlock keeps other callers of this function from changing daemon_cred
        // while it is read.
        if (e == nullptr) e = gsskrzmv1_copy_cred(&copy, daemon_cred);
    } else if (daemon_cred != nullptr) {
        e = gsskrzmv1_copy_cred(&copy, daemon_cred);
    } else {
        unexpected("Daemon credential was not properly acquired at startup.  gsskrzmv1 authentication is "
                   "disabled.  Please call get_gss_server_cred at daemon startup.\n",
                   __LINE__);
        e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    if (kp_mutex_unlock(daemon_lock) != 0) {
        unexpected("failed to release lock\n", __LINE__);
        // An earlier error wins; otherwise a failed unlock fails the call and the finished copy is
        // released below.
        if (e == nullptr) e = err_set(ERR_TYPE_SYSTEM, errno != 0 ? errno : EINVAL);
    }
    if (e != nullptr) {
        gsskrzmv1_release_cred(&copy);
        t->gss_cred = nullptr;
        return e;
    }
    t->gss_cred = copy;
    *out = copy;
    return nullptr;
}

void gssglue_destroy(void)
{
    // Takes no lock, so no thread may still be inside get_gss_server_cred. Copies held by threads
    // are separate and stay.
    gsskrzmv1_release_cred(&daemon_cred);
    if (daemon_lock_made) {
        kp_mutex_destroy(daemon_lock);
        daemon_lock = nullptr;
        daemon_lock_made = 0;
        // Without the reset a later request would skip make_daemon_lock, find the flag 0 and fail
        // with EINVAL.
        kp_once_reset(&daemon_lock_once);
    }
}

errinfo *cryptoiface_get_hmac(const void *key, size_t keylen, uint32_t seq, const void *msg, size_t msglen,
                              unsigned char **out, unsigned int *outlen)
{
    rpc_t *t = get_rpc_t_varp();
    errinfo *e;
    if (t->hmac_ctx == nullptr) {
        comssl_hmac *h = nullptr;
        if ((e = comssl_init()) != nullptr) return e;
        if ((e = comssl_hmac_new(&h)) != nullptr) return e;
        if ((e = comssl_hmac_ctx_init(h)) != nullptr) {
            comssl_hmac_free(h);
            return e;
        }
        // Stored only once fully set up, so a failed attempt leaves null and the next call tries
        // again.
        t->hmac_ctx = h;
    }
    comssl_hmac *h = (comssl_hmac *)t->hmac_ctx;
    unsigned char *buf = (unsigned char *)malloc((size_t)comssl_get_evp_max_mdsize());
    if (buf == nullptr) return err_set(ERR_TYPE_SYSTEM, errno != 0 ? errno : ENOMEM);
    // For example, seq 0x01020304 gives the bytes 01 02 03 04 on any host.
    unsigned char seqbytes[4] = {(unsigned char)(seq >> 24), (unsigned char)(seq >> 16),
                                 (unsigned char)(seq >> 8), (unsigned char)seq};
    unsigned int n = 0;
    // The chain stops at the first error, leaving *out and *outlen untouched.
    if ((e = comssl_hmac_init(h, key, keylen)) == nullptr &&
        (e = comssl_hmac_update(h, seqbytes, 4)) == nullptr &&
        (msglen == 0 || (e = comssl_hmac_update(h, msg, msglen)) == nullptr) &&
        (e = comssl_hmac_final(h, buf, &n)) == nullptr) {
        *out = buf;
        *outlen = n;
        return nullptr;
    }
    free(buf);
    return e;
}

void cryptoiface_thread_cleanup(struct rpc_t *t)
{
    if (t == nullptr) t = get_rpc_t_varp();
    if (t->hmac_ctx != nullptr) {
        comssl_hmac_free((comssl_hmac *)t->hmac_ctx);
        t->hmac_ctx = nullptr;
    }
    // This acts on the calling thread's OpenSSL error queue, even when t belongs to another
    // thread.
    ERR_clear_error();
}
