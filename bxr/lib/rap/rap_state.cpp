/*
** The RAP client's process and thread blocks: made on first use under a
** once-control and a thread key, released at thread end and process exit.
*/
#include "bxr/lib/rap/rap_state.h"

#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/lib/rap/resource.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/clnt.h"

#include <atomic>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

/* The portability library's flag: thread-storage keys are destroyed by their exit handlers. */
extern int Kp_atexit_kp_threadstorage_destroy;

rap_p *Global_rap_p_varp = nullptr;

namespace
{

// Peers expect these built-in keys, so they stay the defaults of their settings.
const unsigned char BUILTIN_SERVICE_KEY[RAP_KEY_LEN] = {
    0x5b, 0x0e, 0x93, 0x2a, 0xc4, 0x71, 0x18, 0xfd, 0x66, 0x3c, 0xa9, 0x02, 0xe7, 0x4f, 0xb0, 0x8d,
    0x21, 0xd6, 0x7a, 0x95, 0x3e, 0xc1, 0x0b, 0x68, 0xf4, 0x17, 0x8a, 0x5d, 0xe2, 0x39, 0xac, 0x40};
const unsigned char BUILTIN_SRV_KEY[RAP_KEY_LEN] = {
    0x9c, 0x44, 0x1f, 0xe8, 0x03, 0x7d, 0xb6, 0x52, 0xca, 0x2e, 0x91, 0x6b, 0x08, 0xf3, 0x57, 0xa0,
    0x34, 0xdd, 0x86, 0x19, 0x6f, 0xb2, 0x4a, 0xe5, 0x10, 0x7c, 0xc9, 0x23, 0x98, 0x0d, 0x61, 0xbe};

// A key from the settings file, else the built-in one; never traced. A refused
// file leaves the key zero and says so, rather than fall back to the built-in key.
void setting_key(const char *name, const unsigned char *builtin, unsigned char *out)
{
    if (errinfo *e = bxr_key_setting(name, builtin, out, RAP_KEY_LEN)) {
        err_print(e);
        err_free(e);
    }
}

kp_once_t once_rap_p = KP_ONCE_INIT;
kp_once_t once_rap_t = KP_ONCE_INIT;
kp_threadstorage *Key_rap_t = nullptr;
int rap_t_needs_init = 1;

void rap_t_free(void *b)
{
    rap_t_clean((rap_t *)b);
}

void release_own_rap_t()
{
    if (Key_rap_t == nullptr) return;
    void *b = kp_threadstorage_get(Key_rap_t);
    if (b == nullptr) return;
    kp_threadstorage_set(Key_rap_t, nullptr);
    rap_t_clean((rap_t *)b);
}

// At exit the calling thread's block goes first, then the process block.
void rap_atexit()
{
    release_own_rap_t();
    if (Key_rap_t != nullptr && Kp_atexit_kp_threadstorage_destroy) {
        kp_threadstorage_destroy(Key_rap_t);
        Key_rap_t = nullptr;
        __atomic_store_n(&rap_t_needs_init, 1, __ATOMIC_RELEASE);
        kp_once_reset(&once_rap_t);
    }
    if (Global_rap_p_varp != nullptr) {
        rap_p_clean(Global_rap_p_varp);
        kp_once_reset(&once_rap_p);
    }
}

void create_rap_p()
{
    Global_rap_p_varp = rap_p_init();
    kp_atexit(rap_atexit);
}

void create_thread_key_rap()
{
    Key_rap_t = kp_threadstorage_new(rap_t_free);
    if (Key_rap_t == nullptr) {
        fputs("create_thread_key_rap: unable to create thread-local storage key.\n", stderr);
        exit(1);
    }
    __atomic_store_n(&rap_t_needs_init, 0, __ATOMIC_RELEASE);
}

} // namespace

rap_p *rap_p_init(void)
{
    rap_p *p = (rap_p *)calloc(1, sizeof(rap_p));
    if (p == nullptr) return nullptr;
    setting_key("RAP_SERVICE_KEY", BUILTIN_SERVICE_KEY, p->rp_service_key);
    setting_key("RAP_SRV_KEY", BUILTIN_SRV_KEY, p->rp_srv_key);
    strncpy(p->rp_legacy_key, rap_default_key(), KP_RAPKEY_MAX);
    while ((p->rp_lock = kp_mutex_new()) == nullptr)
        kp_thread_sleep(1000);
    p->rp_max_auth_attempts = RAP_MAX_AUTH_ATTEMPTS;
    p->rp_auth_timeout = RAP_AUTH_TIMEOUT;
    p->rp_save_invalid_files = 1;
    return p;
}

namespace
{
std::atomic<const rap_hooks_owner *> hooks_owner{nullptr};
} // namespace

void rap_set_hooks_owner(const rap_hooks_owner *owner)
{
    hooks_owner.store(owner);
}

void rap_p_clean(rap_p *p)
{
    if (p == nullptr) return;
    typelist_free(p->rp_types);
    handlist_free(p->rp_queryhands);
    handlist_free(p->rp_retrvhands);
    const rap_hooks_owner *owner = hooks_owner.load();
    if (p->rp_hooks != nullptr && owner != nullptr) owner->release(p->rp_hooks);
    free(p->rp_server);
    if (p->rp_log != nullptr) fclose(p->rp_log);
    attrlist_free(p->rp_session_ticket);
    free(p->rp_token);
    if (p->rp_lock != nullptr) kp_mutex_destroy(p->rp_lock);
    OPENSSL_cleanse(p, sizeof *p);
    if (Global_rap_p_varp == p) {
        // The next use makes a new process state instead of finding none.
        Global_rap_p_varp = nullptr;
        kp_once_reset(&once_rap_p);
    }
    free(p);
}

rap_p *get_rap_p_varp(void)
{
    kp_once(&once_rap_p, create_rap_p);
    return Global_rap_p_varp;
}

rap_t *rap_t_init(void)
{
    rap_t *t = (rap_t *)calloc(1, sizeof(rap_t));
    if (t == nullptr) return nullptr;
    t->rt_admin_uid0 = -1;
    t->rt_last_uid = -1;
    rap_p *p = get_rap_p_varp();
    if (p != nullptr) {
        kp_mutex_lock(p->rp_lock);
        t->rt_server = xstrdup(p->rp_server);
        t->rt_token = xstrdup(p->rp_token);
        kp_mutex_unlock(p->rp_lock);
    }
    return t;
}

void rap_t_clean(rap_t *t)
{
    if (t == nullptr) return;
    if (t->rt_bind_clnt != nullptr) clnt_destroy_with_auth(&t->rt_bind_clnt);
    free(t->rt_idbuf);
    free(t->rt_auth_service);
    free(t->rt_server);
    free(t->rt_user);
    attrlist_free(t->rt_attrs);
    free(t->rt_token);
    free(t->rt_work);
    free(t->rt_tic_type);
    resinfo_free(t->rt_tic_list);
    free(t->rt_last_uname);
    free(t);
}

rap_t *get_rap_t_varp(void)
{
    while (__atomic_load_n(&rap_t_needs_init, __ATOMIC_ACQUIRE))
        kp_once(&once_rap_t, create_thread_key_rap);
    rap_t *t = (rap_t *)kp_threadstorage_get(Key_rap_t);
    if (t == nullptr) {
        while ((t = rap_t_init()) == nullptr)
            kp_thread_sleep(1000);
        kp_threadstorage_set(Key_rap_t, t);
    }
    return t;
}

rap_t *getRapVarp(void)
{
    return get_rap_t_varp();
}

void set_connection_encrypt(int on)
{
    rap_p *p = get_rap_p_varp();
    kp_mutex_lock(p->rp_lock);
    p->rp_encrypt = on != 0;
    kp_mutex_unlock(p->rp_lock);
}

int get_connection_encrypt(void)
{
    rap_p *p = get_rap_p_varp();
    kp_mutex_lock(p->rp_lock);
    int on = p->rp_encrypt;
    kp_mutex_unlock(p->rp_lock);
    return on;
}

void set_rap_srv_key(const unsigned char *key)
{
    if (key == nullptr) return;
    rap_p *p = get_rap_p_varp();
    kp_mutex_lock(p->rp_lock);
    memcpy(p->rp_srv_key, key, RAP_KEY_LEN);
    kp_mutex_unlock(p->rp_lock);
}

void set_rap_access_check(int on)
{
    get_rap_p_varp()->rp_access_check = on;
}

void set_save_invalid_file(int on)
{
    get_rap_p_varp()->rp_save_invalid_files = on;
}
