/*
** Cluster awareness core: the cluster type with its one-time initialisation
** and the dispatch of the host-name questions to the cluster back-ends.
*/
#include "agent/common/cluster/clu.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kpinit.h"

#include <signal.h>
#include <strings.h>

int Clu_cluster_type = CLU_TYPE_UNDEFINED;

static int clu_init_done;
static kp_mutex *clu_lock;
static kp_once_t clu_lock_once = KP_ONCE_INIT;

static void reset_once(void)
{
    kp_once_reset(&clu_lock_once);
}

static void make_lock(void)
{
    clu_lock = kp_mutex_new();
    kp_atexit(reset_once);
}

/* The module lock; a module that cannot lock cannot answer safely. */
static kp_mutex *module_lock(void)
{
    kp_once(&clu_lock_once, make_lock);
    if (clu_lock == nullptr) raise(SIGTERM);
    return clu_lock;
}

void clu_init(void)
{
    kp_mutex *lock = module_lock();
    kp_mutex_lock(lock);
    Clu_cluster_type = CLU_TYPE_NONE;
    const char *query = kp_getenv("NO_CLU_QUERY");
    if (query != nullptr && strcasecmp(query, "TRUE") == 0) {
        clu_init_done = 1;
        kp_mutex_unlock(lock);
        return;
    }
    /* No cluster back-end is built into this system: the host is a plain host. */
    if (Clu_cluster_type == CLU_TYPE_NONE && query == nullptr) add_to_environment("NO_CLU_QUERY", "TRUE", 0);
    clu_init_done = 1;
    kp_mutex_unlock(lock);
}

int clu_is_localvirthost(const char *name)
{
    if (KP_DEBUG_ON(7)) debugprintf("clu_is_localvirthost: entering\n");
    if (!clu_init_done) clu_init();
    kp_mutex *lock = module_lock();
    kp_mutex_lock(lock);
    int answer = 0;
    if (KP_DEBUG_ON(9)) debugprintf("clu_is_localvirthost: host %s\n", name != nullptr ? name : "(null)");
    /* Types -99 and 0 are not a cluster; no back-end answers for the others yet. */
    kp_mutex_unlock(lock);
    if (KP_DEBUG_ON(7)) debugprintf("clu_is_localvirthost: leaving with %d\n", answer);
    return answer;
}
