/*
** The media-daemon connection: connect with authentication and an optional
** deadline, ping, reconnect, host and version changes, the one-way
** maintenance messages and the release.
*/
#include "bxr/lib/media/mmd.h"

#include "bxr/lib/authmethods.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/debug.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/rpc_state.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace
{

#define MMD_DEBUG(n, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(n)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

void sleep_ms(int ms)
{
    poll(nullptr, 0, ms);
}

const char *inst_text(uint64_t vers)
{
    return uinttostr(mm_instance(vers));
}

void set_timeout(CLIENT *c, const struct timeval *tv)
{
    CLNT_CONTROL(c, CLSET_TIMEOUT, (char *)tv);
}

void default_timeout(CLIENT *c)
{
    CLNT_CONTROL(c, CLSET_TIMEOUT, nullptr);
}

enum clnt_stat ping(CLIENT *c, const struct timeval *tmo)
{
    set_timeout(c, tmo);
    return clntmm_null_5(c) ? RPC_SUCCESS : [c] {
        struct rpc_err e;
        memset(&e, 0, sizeof e);
        CLNT_GETERR(c, &e);
        return e.re_status == RPC_SUCCESS ? RPC_FAILED : e.re_status;
    }();
}

// The creation error of the thread as a numbered message about host.
errinfo *create_error(int msgid, const char *form, const char *host)
{
    struct rpc_createerr *ce = __get_rpc_createerr();
    struct rpc_err e = ce->cf_error;
    e.re_status = ce->cf_stat;
    return msg_create(msgid, err_setsevrpc(&e), form, STX_KIND_HOST, host ? host : "localhost",
                      STX_KIND_ERRTEXT, __krzm_clnt_spcreateerror(nullptr));
}

int wait_callback(struct timeval *, void *arg)
{
    bxr_callout *c = (bxr_callout *)arg;
    if (c->fn != nullptr) c->fn(c->arg);
    return 0;
}

bool passed(const struct timeval &deadline)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_usec > deadline.tv_usec);
}

// A one-way maintenance message: sent and not awaited.
errinfo *oneway(mm_handle *h, uint32_t proc, xdrproc_t xargs, void *argp)
{
    if (mm_send_oneway(h->clnt, proc, xargs, argp) == RPC_SUCCESS) return nullptr;
    return clnt_geterrinfo(h->clnt, "bxrmmd");
}

// The reconnecting guard of the maintenance messages; *done tells that the caller returns *err.
errinfo *guard(mm_handle *h, bool *done)
{
    errinfo *e = mm_init(h, 0);
    *done = e != nullptr || mm_si_mode();
    return e;
}

char *cs(const char *s)
{
    return (char *)(s != nullptr ? s : "");
}

} // namespace

bool mm_si_mode(void)
{
    return get_bxr_t_varp()->si_mode != 0;
}

errinfo *mm_no_handle(void)
{
    return msg_create(4160, 55180, "Unable to contact bxrmmd, no handle");
}

bool mm_no_client(const mm_handle *h)
{
    return h == nullptr || h->clnt == nullptr;
}

errinfo *mm_handle_error(mm_handle *h)
{
    return clnt_geterrinfo(h->clnt, "bxrmmd");
}

unsigned int mm_instance(uint64_t vers)
{
    return (unsigned int)((vers - 5) / 100);
}

errinfo *mm_pconn_timed(mm_handle **slot, krzmsvc_parms *svc, kp_authgen_cred *creds, int ping_flag,
                        const struct timeval *deadline)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) {
        mm_handle *h = (mm_handle *)calloc(1, sizeof *h);
        if (h == nullptr) return err_set(1, ENOMEM);
        if (svc->ksp_host != nullptr && *svc->ksp_host != '\0' && t->bxr_server != nullptr) {
            h->host = strdup(t->bxr_server);
            if (h->host == nullptr) {
                free(h);
                return err_set(1, ENOMEM);
            }
        }
        *slot = h;
        return nullptr;
    }
    if (svc->ksp_prog != MMD_PROG)
        MMD_DEBUG(1, "mm_pconn got prog %lu instead of %lu\n", (unsigned long)svc->ksp_prog,
                  (unsigned long)MMD_PROG);
    struct timeval limit = {0, 0};
    struct timeval ping_tmo = {MMD_PING_SECS, 0};
    if (deadline != nullptr) {
        gettimeofday(&limit, nullptr);
        limit.tv_sec += deadline->tv_sec;
        limit.tv_usec += deadline->tv_usec;
        limit.tv_sec += limit.tv_usec / 1000000;
        limit.tv_usec %= 1000000;
        ping_tmo.tv_sec = deadline->tv_sec < MMD_PING_SECS ? deadline->tv_sec : MMD_PING_SECS;
    }
    const char *host = svc->ksp_host != nullptr ? svc->ksp_host : "";
    MMD_DEBUG(2, "Connecting to bxrmmd on host %s (prog %lu, vers %lu)...\n", host,
              (unsigned long)svc->ksp_prog, (unsigned long)svc->ksp_vers);
    if (get_connection_encrypt()) {
        MMD_DEBUG(4, "%s: setting the encrypted connection to the storage node daemon, bxrmmd.\n", __func__);
        attrlist_set(&svc->ksp_attrs, "encrypt", "True");
    }
    struct clnttcp_progress progress = {(long)t->callout.interval_sec, (long)t->callout.interval_usec,
                                        wait_callback, &t->callout};
    krzm_target target = {svc->ksp_host, svc->ksp_prog, svc->ksp_vers,
                          svc->ksp_service != nullptr && *svc->ksp_service ? svc->ksp_service : "tcp",
                          svc->ksp_attrs};
    int weight = 0;
    CLIENT *c = nullptr;
    for (;;) {
        errinfo *e = clnt_authkrzm_create(&target, creds, MMD_SENDSZ, MMD_RECVSZ, 3, &c,
                                          t->callout.fn != nullptr ? &progress : nullptr);
        if (e != nullptr) return e;
        if (!ping_flag) break;
        enum clnt_stat st = ping(c, &ping_tmo);
        if (st == RPC_SUCCESS) break;
        clnt_destroy_with_auth(&c);
        weight += st == RPC_TIMEDOUT || st == RPC_PROGVERSMISMATCH ? 1 : 30;
        if ((deadline != nullptr && passed(limit)) || weight > 120) {
            errinfo *fail = err_set(2, (int)st);
            MMD_DEBUG(1, "Failed to ping bxrmmd #%d on %s: %s\n", (int)mm_instance(svc->ksp_vers), host,
                      fail != nullptr && fail->text != nullptr ? fail->text : "");
            return fail;
        }
        MMD_DEBUG(1, "Failed to ping bxrmmd #%d on %s: %s; waiting %d seconds...\n",
                  (int)mm_instance(svc->ksp_vers), host, __krzm_clnt_sperrno(st), 2);
        sleep_ms(2000);
    }
    default_timeout(c);
    int one = 1;
    CLNT_CONTROL(c, CLSET_WATCH_INPUT, (char *)&one);
    mm_handle *h = (mm_handle *)calloc(1, sizeof *h);
    if (h != nullptr && svc->ksp_host != nullptr && *svc->ksp_host != '\0') {
        h->host = strdup(svc->ksp_host);
        if (h->host == nullptr) {
            free(h);
            h = nullptr;
        }
    }
    if (h == nullptr) {
        clnt_destroy_with_auth(&c);
        return err_set(1, ENOMEM);
    }
    h->vers = svc->ksp_vers;
    h->clnt = c;
    *slot = h;
    return nullptr;
}

errinfo *mm_pconn(mm_handle **slot, krzmsvc_parms *svc, kp_authgen_cred *creds, int ping_flag)
{
    return mm_pconn_timed(slot, svc, creds, ping_flag, nullptr);
}

void mm_version(mm_handle **h, uint64_t vers)
{
    if (h == nullptr) return;
    if (*h != nullptr && (*h)->vers == vers) return;
    mm_exit(h);
    mm_handle *n = (mm_handle *)calloc(1, sizeof *n);
    if (n == nullptr) return; // the slot stays empty: the next operation answers "no handle"
    n->vers = vers;
    *h = n;
}

errinfo *mm_server(mm_handle *h, const char *name)
{
    if (h == nullptr) return mm_no_handle();
    clnt_destroy_with_auth(&h->clnt);
    free(h->host);
    h->host = nullptr;
    if (name == nullptr || is_myname(name)) return nullptr;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = kp_getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        int e = rc == EAI_SYSTEM ? errno : ENOENT;
        return msg_create(61239, 14000 + e, "Failed to get DNS information for host '%s': %s\n",
                          STX_KIND_HOST, name, STX_KIND_ERRTEXT, gai_strerror(rc != 0 ? rc : EAI_NONAME));
    }
    int family = res->ai_family;
    kp_freeaddrinfo(res);
    if (family != AF_INET && family != AF_INET6)
        return msg_create(75310, 55001, "Unknown protocol family type %d for host `%s'\n", STX_KIND_INT,
                          inttostr(family), STX_KIND_HOST, name);
    h->host = strdup(name);
    if (h->host == nullptr) return err_set(1, ENOMEM);
    return nullptr;
}

errinfo *mm_null(mm_handle *h)
{
    if (mm_si_mode()) return nullptr;
    if (h == nullptr) return mm_no_handle();
    const struct timeval tmo = {MMD_PING_SECS, 0};
    for (int attempt = 1; attempt <= 2; attempt++) {
        if (h->clnt == nullptr)
            return msg_create(86913, 55180, "Unable to contact bxrmmd %d, no handle", STX_KIND_INT,
                              inst_text(h->vers));
        enum clnt_stat st = ping(h->clnt, &tmo);
        default_timeout(h->clnt);
        if (st == RPC_SUCCESS) return nullptr;
        if (attempt == 1 && st != RPC_TIMEDOUT) {
            MMD_DEBUG(1, "%s: sleeping for 1 second\n", __func__);
            sleep_ms(1000);
        }
    }
    return msg_create(4161, 55180, "Unable to contact bxrmmd %d", STX_KIND_INT, inst_text(h->vers));
}

errinfo *mm_init(mm_handle *h, int skip_ping)
{
    if (h == nullptr) {
        MMD_DEBUG(1, "%s: mm_handle is NULL, bxrmmd may be not ready, need retry.\n", __func__);
        return msg_create(38207, 54180, "Warning: bxrmmd is temporarily not ready, please try again.");
    }
    if (mm_si_mode()) return nullptr;
    if (h->clnt != nullptr) {
        if (skip_ping) return nullptr;
        if (mm_null(h) == nullptr) return nullptr;
    }
    // With skip_ping, an unreachable daemon is retried for about a minute before the caller hears of it.
    const int max_tries = skip_ping ? 12 : 2;
    for (int tries = 0;;) {
        CLIENT *c = clnt_buf_create(h->host, MMD_PROG, (uint32_t)h->vers, "tcp", MMD_SENDSZ, MMD_RECVSZ);
        if (c != nullptr) {
            krzm_authinit(nullptr, "bxrmmd", -1, nullptr);
            set_curr_mm_vers(h->vers);
            AUTH *a = nullptr;
            for (int i = 0; i < get_max_auth_attempts() && a == nullptr; i++) {
                a = auth_create_default(c, "bxrmmd", nullptr, h->host, 0);
                if (a != nullptr) break;
                struct rpc_createerr *ce = __get_rpc_createerr();
                bool again = ce->cf_stat == RPC_TIMEDOUT ||
                             (ce->cf_stat == RPC_AUTHERROR && ce->cf_error.re_why == RPCSEC_GSS_CREDPROBLEM);
                if (!again) break;
            }
            if (a == nullptr) {
                errinfo *e = create_error(77999, "Unable to authenticate with bxrmmd server %s: %s", h->host);
                set_curr_mm_vers(0);
                clnt_destroy_with_auth(&c);
                return e;
            }
            set_curr_mm_vers(0);
            default_timeout(c);
            int one = 1;
            CLNT_CONTROL(c, CLSET_WATCH_INPUT, (char *)&one);
            clnt_destroy_with_auth(&h->clnt);
            h->clnt = c;
            return nullptr;
        }
        if (__get_rpc_createerr()->cf_stat == RPC_PMAPFAILURE) break;
        tries++;
        if (tries > max_tries) break;
        MMD_DEBUG(1, "%s: sleeping for %d second\n", __func__, skip_ping ? 5 : 2);
        sleep_ms(skip_ping ? 5000 : 2000);
    }
    MMD_DEBUG(1, "%s: RPC create failed after %d retries\n", __func__, max_tries);
    return create_error(77998, "Unable to connect to bxrmmd server %s: %s", h->host);
}

errinfo *mm_null_old(mm_handle *h)
{
    if (h == nullptr) return mm_no_handle();
    const struct timeval tmo = {MMD_PING_SECS, 0};
    for (int i = 0; i < 15; i++) {
        if (mm_init(h, 1) == nullptr) {
            if (mm_si_mode()) return nullptr;
            if (ping(h->clnt, &tmo) == RPC_SUCCESS) {
                default_timeout(h->clnt);
                return nullptr;
            }
        }
        sleep_ms(2000);
    }
    if (h->clnt != nullptr) default_timeout(h->clnt);
    return msg_create(4161, 55180, "Unable to contact bxrmmd %d", STX_KIND_INT, inst_text(h->vers));
}

int mm_set_callback(mm_handle *h, clnttcp_progress_fn fn, void *user_data)
{
    if (mm_init(h, 1) != nullptr) return -1;
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) return (int)t->si_mode;
    struct clnttcp_progress p = {6, 0, fn, user_data};
    return CLNT_CONTROL(h->clnt, CLSET_PROGRESS, (char *)&p);
}

errinfo *mm_deactivate(mm_handle *h, const char *name1, const char *name2, int flag1, int flag2,
                       const char *name3, const char *name4)
{
    bool done;
    errinfo *e = guard(h, &done);
    if (done) return e;
    deactivate_req r = {{cs(name1), cs(name2), cs(name3), cs(name4)}, (flag1 ? 1 : 0) | (flag2 ? 2 : 0)};
    return oneway(h, MM_DEACTIVATE_PROC, mmdbxdr::thunk<deactivate_req, xdr_MM_DEACTIVATE_args>, &r);
}

errinfo *mm_check(mm_handle *h, const char *name1, const char *name2)
{
    bool done;
    errinfo *e = guard(h, &done);
    if (done) return e;
    MM_CHECK_args a = {cs(name1), cs(name2)};
    return oneway(h, MM_CHECK_PROC, mmdbxdr::thunk<MM_CHECK_args, xdr_MM_CHECK_args>, &a);
}

errinfo *mm_read_label(mm_handle *h, const char *device, vol_t *vol, int flag)
{
    bool done;
    errinfo *e = guard(h, &done);
    if (done) return e;
    MM_READ_LABEL64_args a = {cs(device), vol, flag ? 1 : 0};
    return oneway(h, MM_READ_LABEL64_PROC, mmdbxdr::thunk<MM_READ_LABEL64_args, xdr_MM_READ_LABEL64_args>,
                  &a);
}

errinfo *mm_write_label(mm_handle *h, const char *device, vol_t *vol)
{
    bool done;
    errinfo *e = guard(h, &done);
    if (done) return e;
    MM_WRITE_LABEL64_args a = {cs(device), vol};
    return oneway(h, MM_WRITE_LABEL64_PROC, mmdbxdr::thunk<MM_WRITE_LABEL64_args, xdr_MM_WRITE_LABEL64_args>,
                  &a);
}

errinfo *mm_monitor_device(mm_handle *h, const char *n1, const char *n2, const char *n3, const char *n4)
{
    bool done;
    errinfo *e = guard(h, &done);
    if (done) return e;
    MM_MONITOR_DEVICE_args a = {{cs(n1), cs(n2), cs(n3), cs(n4)}};
    return oneway(h, MM_MONITOR_DEVICE_PROC,
                  mmdbxdr::thunk<MM_MONITOR_DEVICE_args, xdr_MM_MONITOR_DEVICE_args>, &a);
}

errinfo *mm_recover_space(mm_handle *h, const char *name, attrlist attrs)
{
    if (mm_si_mode()) return nullptr;
    if (h == nullptr || h->clnt == nullptr) return mm_no_handle();
    MM_RECOVER_SPACE_args a = {cs(name), attrs};
    return oneway(h, MM_RECOVER_SPACE_PROC, mmdbxdr::thunk<MM_RECOVER_SPACE_args, xdr_MM_RECOVER_SPACE_args>,
                  &a);
}

errinfo *mm_check_fs(mm_handle *h, const char *a, const char *b, int c, int d, int64_t time, const char *e)
{
    if (mm_si_mode()) return nullptr;
    if (h == nullptr || h->clnt == nullptr) return mm_no_handle();
    stage_t s = {cs(a), cs(b), c, d, time, cs(e)};
    return oneway(h, MM_CHECK_FS64_PROC, mmdbxdr::thunk<stage_t, xdr_MM_CHECK_FS64_args>, &s);
}

void mm_exit(mm_handle **slot)
{
    if (slot == nullptr || *slot == nullptr) return;
    mm_handle *h = *slot;
    *slot = nullptr;
    clnt_destroy_with_auth(&h->clnt);
    free(h->host);
    h->host = nullptr;
    free(h);
}

namespace
{
// The thread block's media-daemon session is released here when its thread ends.
void mmd_slot_destroy(bxr_t *t)
{
    mm_exit(&t->bxr_sc.bxr_mm_handle);
}
const bool mmd_slot_registered = (bxr_register_slot(BXR_SLOT_MMD, {nullptr, mmd_slot_destroy}), true);
} // namespace
