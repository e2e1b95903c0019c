/*
** The cloud gateway session count of client-direct access, guarded by its own
** lock; the wrapper is started once and its mounts are undone at process exit.
*/
#include "bxr/lib/storage/dfa_nm.h"

#include "bxr/lib/storage/nm_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kpinit.h"

static kp_once_t Dfa_nm_once = KP_ONCE_INIT;
static kp_mutex *Dfa_nm_lock;
static int Dfa_nm_sessions;

static void dfa_nm_atexit(void)
{
    if (Dfa_nm_lock != nullptr) {
        kp_mutex_destroy(Dfa_nm_lock);
        Dfa_nm_lock = nullptr;
    }
    if (!kp_atexit_is_executing()) {
        if (Debug > 0) debugprintf("Performing NMCL cleanup\n");
        nm_wrapper_fini();
    } else if (Debug > 0) {
        debugprintf("Not performing NMCL cleanup (too late)\n");
    }
}

static void dfa_nm_once_init(void)
{
    Dfa_nm_lock = kp_mutex_new();
    nm_wrapper_init(0);
    kp_atexit(dfa_nm_atexit);
}

int dfa_nm_init(void)
{
    kp_once(&Dfa_nm_once, dfa_nm_once_init);
    if (Dfa_nm_lock != nullptr) kp_mutex_lock(Dfa_nm_lock);
    if (Dfa_nm_sessions > 0 && Debug > 0)
        debugprintf("Multiple direct file access sessions created. Count: %d\n", Dfa_nm_sessions);
    Dfa_nm_sessions++;
    if (Dfa_nm_lock != nullptr) kp_mutex_unlock(Dfa_nm_lock);
    return 1;
}

void dfa_nm_done(void)
{
    kp_once(&Dfa_nm_once, dfa_nm_once_init);
    if (Dfa_nm_lock != nullptr) kp_mutex_lock(Dfa_nm_lock);
    if (Dfa_nm_sessions > 0) Dfa_nm_sessions--;
    if (Dfa_nm_lock != nullptr) kp_mutex_unlock(Dfa_nm_lock);
}

int dfa_nm_count(void)
{
    kp_once(&Dfa_nm_once, dfa_nm_once_init);
    if (Dfa_nm_lock != nullptr) kp_mutex_lock(Dfa_nm_lock);
    int n = Dfa_nm_sessions;
    if (Dfa_nm_lock != nullptr) kp_mutex_unlock(Dfa_nm_lock);
    return n;
}
