// Counting semaphores over POSIX semaphores, and per-thread value slots over
// POSIX thread keys.

#include "quillet/base/semaphore.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>

semaphore::semaphore(int initial) : named(nullptr)
{
    sem_init(&sem, 0, (unsigned)initial);
}

semaphore::semaphore(const char *name, int initial) : named(nullptr)
{
    sem_t *s = sem_open(name, O_CREAT, 0644, (unsigned)initial);
    if (s == SEM_FAILED) {
        debug::print("sem_open name=%s ret=%p errno=%d", name, (void *)nullptr, errno);
        // Without the named semaphore the object still works inside this process.
        sem_init(&sem, 0, (unsigned)initial);
        return;
    }
    named = s;
}

semaphore::~semaphore()
{
    if (named) {
        int ret = sem_close(named);
        if (ret != 0) debug::print("sem_close ret=%d errno=%d", ret, errno);
    } else {
        int ret = sem_destroy(&sem);
        if (ret != 0) debug::print("sem_destroy ret=%d errno=%d", ret, errno);
    }
}

void semaphore::post(int n)
{
    sem_t *s = named ? named : &sem;
    for (int i = 0; i < n; i++)
        sem_post(s);
}

int semaphore::wait(int timeoutms)
{
    sem_t *s = named ? named : &sem;
    if (timeoutms > 0) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct timespec deadline;
        long nanos = (long)(timeoutms % 1000) * 1000000L + (long)now.tv_usec * 1000L;
        deadline.tv_sec = now.tv_sec + timeoutms / 1000 + nanos / 1000000000L;
        deadline.tv_nsec = nanos % 1000000000L;
        int ret;
        while ((ret = sem_timedwait(s, &deadline)) != 0 && errno == EINTR) {
        }
        if (ret == 0) return 0;
        if (errno == ETIMEDOUT) return 1;
        debug::print("sem_timedwait(%d) ret=%d errno=%d", timeoutms, ret, errno);
        return 0;
    }
    int ret;
    while ((ret = sem_wait(s)) != 0 && errno == EINTR) {
    }
    if (ret != 0) debug::print("sem_wait ret=%d errno=%d", ret, errno);
    return 0;
}

int semaphore::trywait()
{
    sem_t *s = named ? named : &sem;
    if (sem_trywait(s) != 0 && errno == EAGAIN) return 1;
    return 0;
}

void *semaphore::operator new(size_t size)
{
    return memman::getspace(size, "semaphore");
}

void semaphore::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "semaphore");
}

void *semaphore::operator new[](size_t size)
{
    return memman::getspace(size, "semaphore[]", true);
}

void semaphore::operator delete[](void *p, size_t size)
{
    memman::freespace(p, size, "semaphore[]", true);
}

threadspecific::threadspecific()
{
    key = memman::getspace(sizeof(pthread_key_t), "threadvarimpl");
    pthread_key_create(static_cast<pthread_key_t *>(key), nullptr);
}

threadspecific::~threadspecific()
{
    memman::freespace(key, sizeof(pthread_key_t), "threadvarimpl");
}

void *threadspecific::get(void *def) const
{
    void *v = pthread_getspecific(*static_cast<pthread_key_t *>(key));
    return v ? v : def;
}

void threadspecific::set(void *value)
{
    pthread_setspecific(*static_cast<pthread_key_t *>(key), value);
}
