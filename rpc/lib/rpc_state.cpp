/*
** The RPC runtime's process block and thread blocks: creation on first use,
** release at thread exit, at library exit and after use by a host that
** unloads the library.
*/
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/pmap_clnt.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/xdr_debug.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

rpc_p *rpc_p_global = nullptr;

static int rpc_p_needs_init = 1;
static kp_once_t rpc_p_once = KP_ONCE_INIT;

static int rpc_t_needs_init = 1;
static kp_once_t rpc_t_once = KP_ONCE_INIT;
static kp_threadstorage *rpc_t_key = nullptr;

rpc_p *rpc_p_init(void)
{
    rpc_p *p = (rpc_p *)xcalloc(1, sizeof *p);
    while ((p->lock = kp_mutex_new()) == nullptr)
        kp_thread_sleep(KP_ALLOC_RETRY_MS);
    p->auth_create_timeout_sec = RPC_AUTH_CREATE_TIMEOUT_DEFAULT;
    p->auth_create_timeout_usec = 0;
    while ((p->session_id_counter = kp_atomic_new(1)) == nullptr)
        kp_thread_sleep(KP_ALLOC_RETRY_MS);
    rpc_p_global = p;
    return p;
}

rpc_t *rpc_t_init(void)
{
    x_debug_init_vars();
    rpc_t *t = (rpc_t *)xcalloc(1, sizeof *t);
    t->spare_fd = -1;
    t->ssn_current_fd = -1;
    return t;
}

void rpc_p_clean(rpc_p *p)
{
    /* A block released after use stays registered for library exit: only the current one is cleaned. */
    if (rpc_p_global == nullptr || p == nullptr || p != rpc_p_global) return;
    /* The GSS glue's shutdown joins here once the glue exists. */
    err_free(comssl_cleanup());
    err_free(comssl_set_unloaded());
    if (p->methods != nullptr) {
        auth_methods *methods = p->methods;
        p->methods = nullptr;
        methods->ops->destroy(methods);
    }
    kp_atomic_destroy(p->session_id_counter);
    kp_mutex_destroy(p->lock);
    rpc_p_global = nullptr;
    free(p);
}

void rpc_lib_p_clean(rpc_p *p)
{
    rpc_p_clean(p);
}

void rpc_t_clean(rpc_t *t)
{
    if (t == nullptr) return;
    if (t->spare_fd != -1) close(t->spare_fd);
    /* The transports, channels, GSS credential and HMAC state that the server,
       channel and GSS layers put here are released by those layers' own
       clean-up once they exist; until then these stay empty. */
    pmap_cache_release(t);
    free(t->svc_xports);
    free(t->svc_pollfd);
    free(t->ssn_channels);
    free(t->ssn_pollfd);
    free(t->errbuf);
    free(t);
}

void rpc_lib_t_clean(rpc_t *t)
{
    rpc_t_clean(t);
}

/* Releases the calling thread's block, detaching it from the key first. */
static void release_own_block(void)
{
    if (rpc_t_key == nullptr) return;
    rpc_t *t = (rpc_t *)kp_threadstorage_get(rpc_t_key);
    if (t == nullptr) return;
    kp_threadstorage_set(rpc_t_key, nullptr);
    rpc_t_clean(t);
}

/* Cleanup of the process block at library exit: this thread's block goes first. */
static void rpc_p_cleanup(void *data)
{
    release_own_block();
    rpc_p_clean((rpc_p *)data);
    rpc_p_needs_init = 1;
    kp_once_reset(&rpc_p_once);
}

static void rpc_p_once_init(void)
{
    rpc_p *p = rpc_p_init();
    varp_add_data(p, rpc_p_cleanup);
    rpc_p_needs_init = 0;
}

rpc_p *get_rpc_p_varp(void)
{
    while (rpc_p_needs_init)
        kp_once(&rpc_p_once, rpc_p_once_init);
    return rpc_p_global;
}

static void rpc_t_key_free(void *value)
{
    rpc_t_clean((rpc_t *)value);
}

static void rpc_t_atexit(void)
{
    if (rpc_t_key == nullptr) return;
    release_own_block();
    if (kp_atexit_is_executing()) {
        kp_threadstorage_destroy(rpc_t_key);
        rpc_t_key = nullptr;
    }
}

static void create_thread_key_rpc(void)
{
    rpc_t_key = kp_threadstorage_new(rpc_t_key_free);
    if (rpc_t_key == nullptr) {
        fputs("create_thread_key_rpc: unable to create thread-local storage key.", stderr);
        exit(1);
    }
    kp_atexit(rpc_t_atexit);
    rpc_t_needs_init = 0;
}

rpc_t *get_rpc_t_varp(void)
{
    while (rpc_t_needs_init)
        kp_once(&rpc_t_once, create_thread_key_rpc);
    rpc_t *t = (rpc_t *)kp_threadstorage_get(rpc_t_key);
    if (t == nullptr) {
        t = rpc_t_init();
        kp_threadstorage_set(rpc_t_key, t);
    }
    return t;
}

void rpc_lib_t_clean_afteruse(void)
{
    if (rpc_t_key != nullptr) {
        release_own_block();
        kp_threadstorage_destroy(rpc_t_key);
        rpc_t_key = nullptr;
        /* The key's exit handler would otherwise run against a key that is gone. */
        kp_unatexit(rpc_t_atexit);
    }
    rpc_t_needs_init = 1;
    kp_once_reset(&rpc_t_once);
}

void rpc_lib_p_clean_afteruse(rpc_p *p)
{
    release_own_block();
    if (rpc_p_global != nullptr) rpc_lib_p_clean(p);
    rpc_p_needs_init = 1;
    kp_once_reset(&rpc_p_once);
}

struct rpc_createerr *__get_rpc_createerr(void)
{
    rpc_t *t = get_rpc_t_varp();
    if (t->createerr.cf_stat != RPC_PMAPFAILURE) t->createerr.cf_error.re_status = t->createerr.cf_stat;
    return &t->createerr;
}

struct pollfd *__get_svc_pollfd(void)
{
    return get_rpc_t_varp()->svc_pollfd;
}

int __get_svc_max_pollfd(void)
{
    return get_rpc_t_varp()->svc_max_pollfd;
}

static int dtablesize = 0; /* 0 until computed; read and written atomically */

int __krzm_rpc_dtablesize(void)
{
    int n = __atomic_load_n(&dtablesize, __ATOMIC_ACQUIRE);
    if (n == 0) {
        n = getdtablesize();
        if (n > RPC_DTABLESIZE_MAX) n = RPC_DTABLESIZE_MAX;
        /* Two threads that race here store the same value; the first one stays. */
        int expected = 0;
        if (!__atomic_compare_exchange_n(&dtablesize, &expected, n, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            n = expected;
    }
    return n;
}

void rpc_set_auth_create_timeout(int64_t seconds)
{
    rpc_p *p = get_rpc_p_varp();
    p->auth_create_timeout_sec = seconds <= 0 ? RPC_AUTH_CREATE_TIMEOUT_UNSET : seconds;
    p->auth_create_timeout_usec = 0;
}

char *rpc_get_errbuf(void)
{
    rpc_t *t = get_rpc_t_varp();
    if (t->errbuf == nullptr) t->errbuf = (char *)xcalloc(1, RPC_ERRBUF_SIZE);
    return t->errbuf;
}
