// The lock of the hash maps: a pool-allocated, error-checking POSIX mutex.
#include "quillet/base/tassoc.h"

#include <string.h>

#include "quillet/base/debug.h"

namespace assocdetail {

pthread_mutex_t *newlock()
{
    pthread_mutex_t *m = (pthread_mutex_t *)memman::getspace(sizeof(pthread_mutex_t), "mtex");
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return m;
}

void freelock(pthread_mutex_t *m)
{
    if (m == nullptr) return;
    pthread_mutex_destroy(m);
    memman::freespace(m, sizeof(pthread_mutex_t), "mtex");
}

// Failures are logged and the operation goes on, as with every engine mutex.
void lock(pthread_mutex_t *m)
{
    if (m == nullptr) return;
    if (int rc = pthread_mutex_lock(m)) debug::print("tassoc lock, pthread_mutex_lock returned %s", strerror(rc));
}

void unlock(pthread_mutex_t *m)
{
    if (m == nullptr) return;
    if (int rc = pthread_mutex_unlock(m))
        debug::print("tassoc unlock, pthread_mutex_unlock returned %s", strerror(rc));
}

} // namespace assocdetail
