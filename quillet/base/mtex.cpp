// The engine's mutex and reader-writer locks.
#include "quillet/base/mtex.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/countptr.h"
#include "quillet/base/debug.h"
#include "quillet/base/lockclock.h"
#include "quillet/base/memman.h"
#include "quillet/base/platerror.h"

#include <errno.h>
#include <stdlib.h>

namespace
{

ustring errtext(int code)
{
    return platerror(platerror::GIVEN, code).describe();
}

// A lock that is neither taken nor timed out: going on would run the
// caller's critical section unprotected.
[[noreturn]] void lockfailed(int rc)
{
    debug::print("mtex::lock, pthread_mutex_lock returned %s", errtext(rc).c_str());
    abort();
}

} // namespace

// ---------------------------------------------------------------- mtex

mtex::mtex()
{
    init(false);
}

mtex::mtex(bool recursive)
{
    init(recursive);
}

mtex::~mtex()
{
    if (int rc = pthread_mutex_destroy(&m))
        debug::print("%s, pthread_mutex_destroy returned %s", KP_FUNC, errtext(rc).c_str());
}

void mtex::init(bool recursive)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&m, &attr);
    pthread_mutexattr_destroy(&attr);
}

bool mtex::timedlock(int seconds)
{
    // Whole seconds of the clock thread's cached clock: the time-out only
    // paces the trace lines, it is no precise limit.
    struct timespec deadline = lockwaitdeadline(seconds);
    int rc = pthread_mutex_timedlock(&m, &deadline);
    if (rc == 0) return true;
    if (rc == ETIMEDOUT) return false;
    lockfailed(rc);
}

void mtex::lock()
{
    int32_t limit = locktimeout;
    if (limit <= 0) {
        if (int rc = pthread_mutex_lock(&m)) lockfailed(rc);
        return;
    }
    for (int iter = 1; !timedlock(limit); iter++)
        debug::print("%s timeout=%d this=%p iter=%d", KP_FUNC, (int)limit, (void *)this, iter);
}

void mtex::unlock()
{
    if (int rc = pthread_mutex_unlock(&m))
        debug::print("%s, pthread_mutex_unlock returned %s", KP_FUNC, errtext(rc).c_str());
}

bool mtex::islocked()
{
    int rc = pthread_mutex_trylock(&m);
    if (rc == EBUSY || rc == EDEADLK) return true;
    if (rc == 0) {
        pthread_mutex_unlock(&m);
        return false;
    }
    debug::print("%s pthread_mutex_trylock returned %d: %s", KP_FUNC, rc, errtext(rc).c_str());
    return false;
}

void *mtex::operator new(size_t size)
{
    return memman::getspace(size, "mtex");
}

void mtex::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "mtex");
}

void *mtex::operator new[](size_t size)
{
    return memman::getspace_sized(size, "mtex[]");
}

void mtex::operator delete[](void *p, size_t)
{
    memman::freespace_sized(p, "mtex[]");
}

// ---------------------------------------------------------------- rwmutex

unsigned rwmutex::waittrace = 360000;

rwmuteximpl::rwmuteximpl(int s)
    : simple(s), readcount(0), readlocks(0), writecount(0), writewaiters(0), writethread(nullptr), writer(),
      writeoverride(false), maxlistsize(0), mutex(true)
{
    pthread_cond_init(&condition, nullptr);
}

rwmuteximpl::~rwmuteximpl()
{
    pthread_cond_destroy(&condition);
}

void *rwmuteximpl::operator new(size_t size)
{
    return memman::getspace(size, "rwmuteximpl");
}

void rwmuteximpl::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "rwmuteximpl");
}

namespace
{

ustring stateline(const rwmuteximpl *impl)
{
    const threaddata *w = impl->writethread;
    const char *desc = "(none)";
    if (w != nullptr) desc = w->name.c_str();
    return ustring::sprintf(
        "[this=%p readcount=%u readlocks=%u writecount=%u writewaiters=%u writethread=[%p id=%d "
        "desc=%s] writeoverride=%s maxlistsize=%u currlistsize=%u",
        (const void *)impl, impl->readcount, impl->readlocks, impl->writecount, impl->writewaiters,
        (const void *)w, w ? w->systid : 0, desc, impl->writeoverride ? "true" : "false", impl->maxlistsize,
        0u);
}

// One bounded wait of a blocked reader or writer; an expiry is traced (with
// the record mismatch when the thread's record changed) and the caller waits again.
void waitonce(rwmuteximpl *impl, threaddata *me, const char *who)
{
    int rc = condition::timedwait(&impl->condition, impl->mutex.native(), rwmutex::waittrace);
    if (rc != ETIMEDOUT) return;
    ustring state = stateline(impl);
    debug::print("DEBUG ONLY rwmutex::%s waiting me=%p impl=%s", who, (void *)me, state.c_str());
    threaddata *td = debug::currentthread();
    if (td != me && td != nullptr)
        debug::print(
            "DEBUG ONLY rwmutex::%s waiting mismatch me=%p td=%p sysnum=%d thrnum=%d stack=%p impl=%s", who,
            (void *)me, (void *)td, td->systid, td->enginetid, td->stackmarker, state.c_str());
}

// Another thread holds the write lock.
bool otherwriter(const rwmuteximpl *impl)
{
    return impl->writecount > 0 && !pthread_equal(impl->writer, pthread_self());
}

} // namespace

rwmutex::rwmutex(int simple) : impl(new rwmuteximpl(simple)) {}

rwmutex::~rwmutex()
{
    delete impl;
}

void rwmutex::rlock()
{
    if (impl->simple) {
        impl->mutex.lock();
        return;
    }
    threaddata *me = debug::currentthread();
    impl->mutex.lock();
    while (otherwriter(impl))
        waitonce(impl, me, "rlock");
    impl->readcount++;
    if (impl->writewaiters > 0) {
        impl->readlocks++;
        if (impl->readlocks % 1000 == 0)
            debug::print("DEBUG ONLY rwmutex::rlock impl=%s", stateline(impl).c_str());
    }
    impl->mutex.unlock();
}

void rwmutex::runlock()
{
    if (impl->simple) {
        impl->mutex.unlock();
        return;
    }
    impl->mutex.lock();
    if (impl->readcount > 0 && --impl->readcount == 0) pthread_cond_signal(&impl->condition);
    impl->mutex.unlock();
}

void rwmutex::wlock()
{
    if (impl->simple) {
        impl->mutex.lock();
        return;
    }
    threaddata *me = debug::currentthread();
    impl->mutex.lock();
    impl->writewaiters++;
    while (otherwriter(impl) || impl->readcount > 0)
        waitonce(impl, me, "wlock");
    if (threaddata *td = debug::currentthread(); td != me && td != nullptr)
        debug::print("DEBUG ONLY rwmutex::wlock mismatch me=%p td=%p sysnum=%d thrnum=%d stack=%p impl=%s",
                     (void *)me, (void *)td, td->systid, td->enginetid, td->stackmarker,
                     stateline(impl).c_str());
    impl->writecount++;
    impl->writethread = me;
    impl->writer = pthread_self();
    impl->writewaiters--;
    impl->readlocks = 0;
    impl->mutex.unlock();
}

void rwmutex::wunlock()
{
    if (impl->simple) {
        impl->mutex.unlock();
        return;
    }
    impl->mutex.lock();
    if (impl->writecount > 0 && --impl->writecount == 0) {
        impl->writethread = nullptr;
        pthread_cond_broadcast(&impl->condition);
    }
    impl->mutex.unlock();
}

ustring rwmutex::dump() const
{
    impl->mutex.lock();
    ustring s = stateline(impl);
    impl->mutex.unlock();
    return s;
}

void *rwmutex::operator new(size_t size)
{
    return memman::getspace(size, "rwmutex");
}

void rwmutex::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "rwmutex");
}

rwmutex_blocknewreaders::rwmutex_blocknewreaders() : rwmutex(0), gate(false) {}

rwmutex_blocknewreaders::~rwmutex_blocknewreaders() = default;

void rwmutex_blocknewreaders::rlock()
{
    gate.lock();
    rwmutex::rlock();
    gate.unlock();
}

void rwmutex_blocknewreaders::wlock()
{
    gate.lock();
    rwmutex::wlock();
    gate.unlock();
}

// ---------------------------------------------------------------- rscope

rscope::rscope(rwmutex &l, bool w) : lock(&l), write(w)
{
    if (write)
        lock->wlock();
    else
        lock->rlock();
}

rscope::rscope(const rscope &o) : lock(o.lock), write(o.write)
{
    if (lock == nullptr) return;
    if (write)
        lock->wlock();
    else
        lock->rlock();
}

rscope::~rscope()
{
    if (lock == nullptr) return;
    if (write)
        lock->wunlock();
    else
        lock->runlock();
}

void *rscope::operator new(size_t size)
{
    return memman::getspace(size, "rscope");
}

void rscope::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "rscope");
}
