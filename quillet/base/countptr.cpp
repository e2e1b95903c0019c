// Reference counts, the queue element base, and condition waits under the
// process-wide lock time-out.
#include "quillet/base/countptr.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lockclock.h"

#include <errno.h>
#include <new>
#include <sys/time.h>
#include <time.h>

int32_t locktimeout = 0;

countptr::~countptr() = default;

int countptr::delref_shared()
{
    int n = count.fetch_sub(1) - 1;
    if (n == 0)
        delete this;
    else if (n < 0)
        delref_error(n);
    return n;
}

void countptr::delref_error(int n)
{
    debug::errordump("too many delrefs count=%d this=%p", n, (void *)this);
}

void *countptr::operator new(size_t size)
{
    return memman::getspace(size, "countptr");
}

void countptr::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "countptr");
}

component::~component() = default;

void *component::operator new(size_t size)
{
    void *p = memman::alloc(size, "component", false);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void *component::operator new[](size_t size)
{
    void *p = memman::alloc(size, "component[]", true);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void component::operator delete(void *p)
{
    memman::free(p, false);
}

void component::operator delete[](void *p)
{
    memman::free(p, true);
}

namespace condition
{

struct timespec deadline_after(unsigned ms)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec ts;
    ts.tv_sec = now.tv_sec + ms / 1000;
    long nsec = now.tv_usec * 1000L + (long)(ms % 1000) * 1000000L;
    ts.tv_sec += nsec / 1000000000L;
    ts.tv_nsec = nsec % 1000000000L;
    return ts;
}

int wait(pthread_cond_t *cond, pthread_mutex_t *mutex, bool untimed)
{
    int32_t limit = locktimeout;
    if (limit <= 0 || untimed) return pthread_cond_wait(cond, mutex);
    // An expired period is traced and handed back as a wake-up, so the caller
    // rechecks its predicate: a signal sent while this thread was between two
    // periods (no longer waiting, not yet holding the mutex) would otherwise
    // be lost and the wait would never end. Periods in a row on one condition
    // keep counting.
    static thread_local pthread_cond_t *periodcond = nullptr;
    static thread_local int iter = 0;
    struct timespec ts = lockwaitdeadline(limit);
    int rc = pthread_cond_timedwait(cond, mutex, &ts);
    if (rc != ETIMEDOUT) {
        periodcond = nullptr;
        iter = 0;
        return rc;
    }
    if (periodcond != cond) {
        periodcond = cond;
        iter = 0;
    }
    debug::printdump("%s timeout=%d this=%p iter=%d", KP_FUNC, (int)limit, (void *)cond, ++iter);
    return 0;
}

int timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, unsigned ms)
{
    if (ms == 0) return wait(cond, mutex, false);
    struct timespec ts = deadline_after(ms);
    return pthread_cond_timedwait(cond, mutex, &ts);
}

} // namespace condition
