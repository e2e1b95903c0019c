/*
** The library-object registry and the locks of the procedural layers:
** kp_mutex, kp_rwlock, kp_atomic, kp_event, kp_semaphore, run-once controls,
** and the owner-tracked recursive kp_mtx with its kp_cond.
*/
#include "liblocal/kp_lock.h"

#include <errno.h>
#include <sched.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"

/* ---- Object registry ---- */

#define REGISTRY_GROWTH 32  /* slots added each time the registry is full */

typedef struct registry_slot {
    void *object;                 /* the registered object, null for a free slot */
    int32_t count;                /* references held */
    kp_object_destroy_fn destroy; /* called on the last reference */
} registry_slot;

static registry_slot *registry = nullptr;  /* the slots */
static int registry_size = 0;              /* slots allocated */
static int registry_free_hint = 0;         /* no free slot lies below this index */
static pthread_mutex_t registry_mutex;
static kp_once_t registry_once = KP_ONCE_INIT;
static int registry_ready = 0;             /* 1 while registry_mutex is initialised */
static int registry_cleanup = 0;           /* 1: kp_object_once_cleanup_atexit tears it down */
static pthread_once_t registry_atfork_once = PTHREAD_ONCE_INIT;

/*
** A fork while another thread holds the registry lock would leave the child
** with a lock nobody can release, and every library object there would hang.
** The lock is taken around fork so the child always gets it free.
*/
static void registry_prepare_fork(void)
{
    if (registry_ready) pthread_mutex_lock(&registry_mutex);
}

static void registry_after_fork(void)
{
    if (registry_ready) pthread_mutex_unlock(&registry_mutex);
}

static void registry_register_atfork(void)
{
    pthread_atfork(registry_prepare_fork, registry_after_fork, registry_after_fork);
}

static void registry_init(void)
{
    /* The registry is what every object rests on: wait rather than fail. */
    while (pthread_mutex_init(&registry_mutex, nullptr) != 0) sched_yield();
    registry_ready = 1;
    pthread_once(&registry_atfork_once, registry_register_atfork);
}

static void registry_lock(void)
{
    kp_once(&registry_once, registry_init);
    pthread_mutex_lock(&registry_mutex);
}

static void registry_unlock(void)
{
    pthread_mutex_unlock(&registry_mutex);
}

/* The slot holding object, or null. Called with the registry lock held. */
static registry_slot *slot_of(void *object)
{
    int32_t index = ((kp_object_header *)object)->index;
    if (index < 0 || index >= registry_size) return nullptr;
    if (registry[index].object != object) return nullptr;
    return &registry[index];
}

static void slot_free(int index)
{
    registry[index].object = nullptr;
    registry[index].count = 0;
    registry[index].destroy = nullptr;
    if (index < registry_free_hint) registry_free_hint = index;
}

int _kp_object_reference(void *object, kp_object_destroy_fn destroy)
{
    if (object == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    registry_lock();
    int index = registry_free_hint;
    while (index < registry_size && registry[index].object != nullptr) index++;
    if (index == registry_size) {
        int size = registry_size + REGISTRY_GROWTH;
        registry_slot *grown = (registry_slot *)realloc(registry, (size_t)size * sizeof *grown);
        if (grown == nullptr) {
            registry_unlock();
            /* Recorded outside: recording may itself register the thread's first objects. */
            kp_error_set_last(ENOMEM, KP_ERROR_KIND_ERRNO);
            return -1;
        }
        memset(grown + registry_size, 0, REGISTRY_GROWTH * sizeof *grown);
        registry = grown;
        registry_size = size;
    }
    registry[index].object = object;
    registry[index].count = 1;
    registry[index].destroy = destroy;
    registry_free_hint = index + 1;
    registry_unlock();
    return index;
}

int _kp_object_unreference(void *object)
{
    if (object == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    registry_lock();
    registry_slot *slot = slot_of(object);
    if (slot == nullptr) {
        registry_unlock();
        kp_error_set_last(ENOENT, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    int remaining;
    if (slot->count < 2) {
        slot_free((int)(slot - registry));
        remaining = 0;
    } else {
        remaining = --slot->count;
    }
    registry_unlock();
    return remaining;
}

static int object_valid(void *object)
{
    return object != nullptr && (((kp_object_header *)object)->flags & KP_OBJECT_VALID) != 0;
}

unsigned int kp_object_reference(void *object)
{
    if (!object_valid(object)) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return 31;
    }
    registry_lock();
    registry_slot *slot = slot_of(object);
    if (slot != nullptr) slot->count++;
    registry_unlock();
    if (slot == nullptr) {
        kp_error_set_last(ENOENT, KP_ERROR_KIND_ERRNO);
        return 49;
    }
    return 0;
}

unsigned int kp_object_unreference(void *object)
{
    if (!object_valid(object)) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return 31;
    }
    registry_lock();
    registry_slot *slot = slot_of(object);
    if (slot == nullptr) {
        registry_unlock();
        kp_error_set_last(ENOENT, KP_ERROR_KIND_ERRNO);
        return 49;
    }
    if (slot->count < 2) {
        /*
        ** The destroy function drops this last reference itself and frees the
        ** slot; dropping it here first would make the destroy function find
        ** the slot empty and leave the object alive forever.
        */
        kp_object_destroy_fn destroy = slot->destroy;
        registry_unlock();
        return destroy != nullptr ? destroy(object) : 0;
    }
    slot->count--;
    registry_unlock();
    return 0;
}

unsigned int kp_object_set_attribute(void *object, uint32_t bits)
{
    if (object == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return KP_ERROR_REFUSED;
    }
    __atomic_fetch_or(&((kp_object_header *)object)->flags, bits, __ATOMIC_RELAXED);
    return 0;
}

void enable_kp_object_cleanup(void)
{
    registry_cleanup = 1;
}

void kp_object_once_cleanup_atexit(void)
{
    if (!registry_cleanup || !registry_ready) return;
    registry_ready = 0;
    pthread_mutex_destroy(&registry_mutex);
    free(registry);
    registry = nullptr;
    registry_size = 0;
    registry_free_hint = 0;
    kp_once_reset(&registry_once);
}

int _kp_object_registry_capacity(void)
{
    registry_lock();
    int size = registry_size;
    registry_unlock();
    return size;
}

/* ---- Building blocks ---- */

/* Records rc (a system error number) unless it is 0; returns its portable code. */
static unsigned int result_of(int rc)
{
    return rc == 0 ? 0 : kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
}

/* A null handle: EINVAL is recorded, and the call answers 2. */
static unsigned int refuse_null(void)
{
    kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
    return KP_ERROR_REFUSED;
}

/* Registers a freshly made object and marks it valid; 0 on success, -1 when the registry refused it. */
static int register_object(void *object, kp_object_destroy_fn destroy)
{
    kp_object_header *h = (kp_object_header *)object;
    int index = _kp_object_reference(object, destroy);
    if (index < 0) return -1;
    h->index = index;
    __atomic_fetch_or(&h->flags, KP_OBJECT_VALID, __ATOMIC_RELEASE);
    return 0;
}

/* Absolute CLOCK_REALTIME deadline milliseconds from now. */
static struct timespec deadline_after(uint32_t milliseconds)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec t;
    t.tv_sec = now.tv_sec + milliseconds / 1000;
    long nsec = (long)now.tv_usec * 1000 + (long)(milliseconds % 1000) * 1000000;
    if (nsec > 999999999) {
        t.tv_sec++;
        nsec -= 1000000000;
    }
    t.tv_nsec = nsec;
    return t;
}

/* ---- kp_mutex ---- */

struct kp_mutex {
    kp_object_header hdr;    /* registry header */
    pthread_mutex_t mutex;   /* error-checking system mutex */
    pid_t pid;               /* process that made or last re-armed it */
};

static int init_errorcheck(pthread_mutex_t *m)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

static unsigned int mutex_destroy_fn(void *object)
{
    return kp_mutex_destroy((kp_mutex *)object);
}

kp_mutex *kp_mutex_new(void)
{
    kp_mutex *m = (kp_mutex *)calloc(1, sizeof *m);
    if (m == nullptr) {
        kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    int rc = init_errorcheck(&m->mutex);
    if (rc != 0) {
        free(m);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    m->pid = getpid();
    if (register_object(m, mutex_destroy_fn) != 0) {
        pthread_mutex_destroy(&m->mutex);
        free(m);
        return nullptr;
    }
    return m;
}

/* In a forked child the mutex may be held by a thread that does not exist there: make it anew. */
static void mutex_rearm(kp_mutex *m)
{
    pid_t pid = getpid();
    if (m->pid != pid) {
        init_errorcheck(&m->mutex);
        m->pid = pid;
    }
}

unsigned int kp_mutex_lock(kp_mutex *mutex)
{
    if (mutex == nullptr) return refuse_null();
    mutex_rearm(mutex);
    return result_of(pthread_mutex_lock(&mutex->mutex));
}

unsigned int kp_mutex_trylock(kp_mutex *mutex)
{
    if (mutex == nullptr) return refuse_null();
    mutex_rearm(mutex);
    return result_of(pthread_mutex_trylock(&mutex->mutex));
}

unsigned int kp_mutex_unlock(kp_mutex *mutex)
{
    if (mutex == nullptr) return refuse_null();
    return result_of(pthread_mutex_unlock(&mutex->mutex));
}

unsigned int kp_mutex_destroy(kp_mutex *mutex)
{
    if (mutex == nullptr) return refuse_null();
    if (_kp_object_unreference(mutex) != 0) return 0;
    pthread_mutex_destroy(&mutex->mutex);
    free(mutex);
    return 0;
}

/* ---- kp_rwlock ---- */

struct kp_rwlock {
    kp_object_header hdr;     /* registry header */
    pthread_rwlock_t lock;    /* system reader-writer lock */
};

static unsigned int rwlock_destroy_fn(void *object)
{
    return kp_rwlock_destroy((kp_rwlock *)object);
}

kp_rwlock *kp_rwlock_new(void)
{
    kp_rwlock *l = (kp_rwlock *)calloc(1, sizeof *l);
    if (l == nullptr) {
        kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    int rc = pthread_rwlock_init(&l->lock, nullptr);
    if (rc != 0) {
        free(l);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    if (register_object(l, rwlock_destroy_fn) != 0) {
        pthread_rwlock_destroy(&l->lock);
        free(l);
        return nullptr;
    }
    return l;
}

unsigned int kp_rwlock_read_lock(kp_rwlock *lock)
{
    if (lock == nullptr) return refuse_null();
    return result_of(pthread_rwlock_rdlock(&lock->lock));
}

unsigned int kp_rwlock_read_trylock(kp_rwlock *lock)
{
    if (lock == nullptr) return refuse_null();
    return result_of(pthread_rwlock_tryrdlock(&lock->lock));
}

unsigned int kp_rwlock_write_lock(kp_rwlock *lock)
{
    if (lock == nullptr) return refuse_null();
    return result_of(pthread_rwlock_wrlock(&lock->lock));
}

unsigned int kp_rwlock_write_trylock(kp_rwlock *lock)
{
    if (lock == nullptr) return refuse_null();
    return result_of(pthread_rwlock_trywrlock(&lock->lock));
}

unsigned int kp_rwlock_unlock(kp_rwlock *lock)
{
    if (lock == nullptr) return refuse_null();
    return result_of(pthread_rwlock_unlock(&lock->lock));
}

unsigned int kp_rwlock_destroy(kp_rwlock *lock)
{
    if (lock == nullptr) return refuse_null();
    if (_kp_object_unreference(lock) != 0) return 0;
    /*
    ** The last owner may still hold the lock; release that one hold. Unlocking
    ** a lock nobody holds is undefined, so a free lock is taken first and the
    ** unlock then gives back our own hold instead.
    */
    pthread_rwlock_trywrlock(&lock->lock);
    pthread_rwlock_unlock(&lock->lock);
    pthread_rwlock_destroy(&lock->lock);
    free(lock);
    return 0;
}

/* ---- kp_atomic ---- */

struct kp_atomic {
    kp_object_header hdr;    /* registry header */
    int32_t value;           /* the counter */
    pthread_mutex_t mutex;   /* guards value */
};

static unsigned int atomic_destroy_fn(void *object)
{
    return kp_atomic_destroy((kp_atomic *)object);
}

kp_atomic *kp_atomic_new(int32_t initial)
{
    kp_atomic *a = (kp_atomic *)calloc(1, sizeof *a);
    if (a == nullptr) {
        kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    int rc = pthread_mutex_init(&a->mutex, nullptr);
    if (rc != 0) {
        free(a);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    a->value = initial;
    if (register_object(a, atomic_destroy_fn) != 0) {
        pthread_mutex_destroy(&a->mutex);
        free(a);
        return nullptr;
    }
    return a;
}

int32_t kp_atomic_increment(kp_atomic *counter)
{
    pthread_mutex_lock(&counter->mutex);
    int32_t v = ++counter->value;
    pthread_mutex_unlock(&counter->mutex);
    return v;
}

int32_t kp_atomic_decrement(kp_atomic *counter)
{
    pthread_mutex_lock(&counter->mutex);
    int32_t v = --counter->value;
    pthread_mutex_unlock(&counter->mutex);
    return v;
}

int32_t kp_atomic_exchange(kp_atomic *counter, int32_t value)
{
    pthread_mutex_lock(&counter->mutex);
    int32_t old = counter->value;
    counter->value = value;
    pthread_mutex_unlock(&counter->mutex);
    return old;
}

int32_t kp_atomic_exchange_add(kp_atomic *counter, int32_t delta)
{
    pthread_mutex_lock(&counter->mutex);
    int32_t old = counter->value;
    counter->value = old + delta;
    pthread_mutex_unlock(&counter->mutex);
    return old;
}

int kp_atomic_compare_exchange(kp_atomic *counter, int32_t value, int32_t expected)
{
    pthread_mutex_lock(&counter->mutex);
    int stored = counter->value == expected;
    if (stored) counter->value = value;
    pthread_mutex_unlock(&counter->mutex);
    return stored;
}

unsigned int kp_atomic_destroy(kp_atomic *counter)
{
    if (counter == nullptr) return refuse_null();
    int remaining = _kp_object_unreference(counter);
    if (remaining < 0) return 49;
    if (remaining > 0) return 0;
    pthread_mutex_destroy(&counter->mutex);
    free(counter);
    return 0;
}

/* ---- kp_event ---- */

struct kp_event {
    kp_object_header hdr;    /* registry header */
    pthread_cond_t cond;     /* waiters sleep here */
    pthread_mutex_t mutex;   /* guards the fields below */
    int32_t waiters;         /* threads inside a wait */
    int mode;                /* 0 after a signal, 1 after a broadcast */
    int signalled;           /* 1 while the event is signalled */
};

static unsigned int event_destroy_fn(void *object)
{
    return kp_event_destroy((kp_event *)object);
}

kp_event *kp_event_new(void)
{
    kp_event *e = (kp_event *)calloc(1, sizeof *e);
    if (e == nullptr) {
        kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    int rc = pthread_mutex_init(&e->mutex, nullptr);
    if (rc != 0) {
        free(e);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    rc = pthread_cond_init(&e->cond, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&e->mutex);
        free(e);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    if (register_object(e, event_destroy_fn) != 0) {
        pthread_cond_destroy(&e->cond);
        pthread_mutex_destroy(&e->mutex);
        free(e);
        return nullptr;
    }
    return e;
}

unsigned int kp_event_signal(kp_event *event)
{
    if (event == nullptr) return refuse_null();
    int rc = pthread_mutex_lock(&event->mutex);
    if (rc != 0) return result_of(rc);
    event->signalled = 1;
    event->mode = 0;
    rc = pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->mutex);
    return result_of(rc);
}

unsigned int kp_event_broadcast(kp_event *event)
{
    if (event == nullptr) return refuse_null();
    int rc = pthread_mutex_lock(&event->mutex);
    if (rc != 0) return result_of(rc);
    if (event->waiters > 0) {
        event->signalled = 1;
        event->mode = 1;
        rc = pthread_cond_broadcast(&event->cond);
    }
    pthread_mutex_unlock(&event->mutex);
    return result_of(rc);
}

static unsigned int event_wait(kp_event *event, const struct timespec *deadline)
{
    if (event == nullptr) return refuse_null();
    int rc = pthread_mutex_lock(&event->mutex);
    if (rc != 0) return result_of(rc);
    event->waiters++;
    while (!event->signalled) {
        rc = deadline != nullptr ? pthread_cond_timedwait(&event->cond, &event->mutex, deadline)
                                 : pthread_cond_wait(&event->cond, &event->mutex);
        if (rc != 0) break;
    }
    /*
    ** A signal that came while a timed-out waiter took the mutex back is
    ** taken by it as a success; reporting a time-out and still consuming
    ** the signal would lose it.
    */
    if (event->signalled) rc = 0;
    int present = event->waiters--;
    if (rc == 0 && (event->mode == 0 || present == 1)) event->signalled = 0;
    pthread_mutex_unlock(&event->mutex);
    return result_of(rc);
}

unsigned int kp_event_wait(kp_event *event)
{
    return event_wait(event, nullptr);
}

unsigned int kp_event_timedwait(kp_event *event, uint32_t milliseconds)
{
    struct timespec deadline = deadline_after(milliseconds);
    return event_wait(event, &deadline);
}

unsigned int kp_event_destroy(kp_event *event)
{
    if (event == nullptr) return refuse_null();
    if (_kp_object_unreference(event) != 0) return 0;
    int rc = pthread_mutex_lock(&event->mutex);
    if (rc != 0) {
        if (Debug >= 0) debugprintf("Failed to lock event mutex: %s\n", kp_strerror(rc));
        return result_of(rc);
    }
    event->signalled = 1;
    rc = pthread_cond_destroy(&event->cond);
    if (rc != 0) {
        if (Debug >= 0) debugprintf("Failed to destroy event condition variable: %s\n", kp_strerror(rc));
        pthread_mutex_unlock(&event->mutex);
        return result_of(rc);
    }
    pthread_mutex_unlock(&event->mutex);
    pthread_mutex_destroy(&event->mutex);
    free(event);
    return 0;
}

/* ---- kp_semaphore ---- */

struct kp_semaphore {
    kp_object_header hdr;   /* registry header */
    sem_t *sem;             /* the system semaphore, allocated apart */
};

static unsigned int semaphore_destroy_fn(void *object)
{
    return kp_semaphore_destroy((kp_semaphore *)object);
}

kp_semaphore *kp_semaphore_new(int initial)
{
    if (initial < 0) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    kp_semaphore *s = (kp_semaphore *)calloc(1, sizeof *s);
    if (s == nullptr) {
        kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    s->sem = (sem_t *)calloc(1, sizeof *s->sem);
    if (s->sem == nullptr) {
        free(s);
        kp_error_set_last(ENOMEM, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    if (sem_init(s->sem, 0, (unsigned int)initial) != 0) {
        int e = errno;
        free(s->sem);
        free(s);
        kp_error_set_last(e, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    if (register_object(s, semaphore_destroy_fn) != 0) {
        sem_destroy(s->sem);
        free(s->sem);
        free(s);
        return nullptr;
    }
    return s;
}

/* Result of a semaphore call that reports through errno. */
static unsigned int sem_result(int rc)
{
    return rc == 0 ? 0 : kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
}

unsigned int kp_semaphore_post(kp_semaphore *sem)
{
    if (sem == nullptr) return refuse_null();
    return sem_result(sem_post(sem->sem));
}

unsigned int kp_semaphore_wait(kp_semaphore *sem)
{
    if (sem == nullptr) return refuse_null();
    return sem_result(sem_wait(sem->sem));
}

unsigned int kp_semaphore_trywait(kp_semaphore *sem)
{
    if (sem == nullptr) return refuse_null();
    return sem_result(sem_trywait(sem->sem));
}

unsigned int kp_semaphore_timedwait(kp_semaphore *sem, uint32_t milliseconds)
{
    if (sem == nullptr) return refuse_null();
    struct timespec deadline = deadline_after(milliseconds);
    return sem_result(sem_timedwait(sem->sem, &deadline));
}

int kp_semaphore_getvalue(kp_semaphore *sem)
{
    if (sem == nullptr) {
        refuse_null();
        return -1;
    }
    int value = 0;
    if (sem_getvalue(sem->sem, &value) != 0) {
        kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    return value;
}

unsigned int kp_semaphore_destroy(kp_semaphore *sem)
{
    if (sem == nullptr) return refuse_null();
    if (_kp_object_unreference(sem) != 0) return 0;
    sem_destroy(sem->sem);
    free(sem->sem);
    free(sem);
    return 0;
}

/* ---- Run-once controls ---- */

unsigned int kp_once(kp_once_t *control, void (*init)(void))
{
    if (control == nullptr || init == nullptr) return refuse_null();
    int rc = pthread_once(&control->once, init);
    if (rc != 0) return result_of(rc);
    __atomic_store_n(&control->flag, 1u, __ATOMIC_RELEASE);
    return 0;
}

void kp_once_reset(kp_once_t *control)
{
    control->flag = 0;
    control->once = PTHREAD_ONCE_INIT;
}

/* ---- kp_mtx and kp_cond ---- */

#define MTX_UNOWNED UINT64_MAX

struct kp_mtx {
    pthread_mutex_t mutex;   /* default-kind system mutex */
    uint64_t owner;          /* owning thread's identity, MTX_UNOWNED when free */
    int32_t count;           /* recursion depth, 0 when free */
};

struct kp_cond {
    pthread_cond_t cond;     /* the condition variable */
};

/* Guards the owner and count of every kp_mtx. */
static pthread_mutex_t mtx_guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t mtx_guard_once = PTHREAD_ONCE_INIT;
static int mtx_guard_rc = 0;
static int thr_initialised = 0;

static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "pthread_t must fit the owner field");

/*
** The owner is the system thread itself. The library's thread id cannot be
** used: every thread the library did not start shares one id, so two such
** threads would both pass the recursion test and hold the mutex at once.
*/
static uint64_t mtx_caller(void)
{
    pthread_t self = pthread_self();
    uint64_t id = 0;
    memcpy(&id, &self, sizeof self);
    return id;
}

/* Enters the guard with cancellation off; 0 when the guard cannot be taken. */
static int guard_enter(int *cancel_state)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, cancel_state);
    if (pthread_mutex_lock(&mtx_guard) != 0) {
        pthread_setcancelstate(*cancel_state, nullptr);
        return 0;
    }
    return 1;
}

static void guard_leave(int cancel_state)
{
    pthread_mutex_unlock(&mtx_guard);
    pthread_setcancelstate(cancel_state, nullptr);
}

static void mtx_guard_init(void)
{
    mtx_guard_rc = pthread_mutex_init(&mtx_guard, nullptr);
}

int _kp_thr_libinit(void)
{
    pthread_once(&mtx_guard_once, mtx_guard_init);
    return mtx_guard_rc;
}

int kp_thr_init(void)
{
    thr_initialised = 1;
    return 1;
}

int kp_thr_initd(void)
{
    return thr_initialised;
}

int kp_mtx_create(kp_mtx **where)
{
    if (where == nullptr) return 0;
    kp_mtx *m = (kp_mtx *)xmalloc(sizeof *m);
    *where = m;
    m->owner = MTX_UNOWNED;
    m->count = 0;
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        free(m);
        return 0;
    }
    return 1;
}

int kp_mtx_destroy(kp_mtx *mtx)
{
    if (mtx == nullptr) return 0;
    if (pthread_mutex_destroy(&mtx->mutex) != 0) return 0;
    free(mtx);
    return 1;
}

static int mtx_acquire(kp_mtx *mtx, int try_only)
{
    if (mtx == nullptr) return 0;
    uint64_t me = mtx_caller();
    int st;
    if (!guard_enter(&st)) return 0;
    if (mtx->count != 0 && mtx->owner == me) {
        mtx->count++;
        guard_leave(st);
        return 1;
    }
    guard_leave(st);
    int rc = try_only ? pthread_mutex_trylock(&mtx->mutex) : pthread_mutex_lock(&mtx->mutex);
    if (rc != 0) return 0;
    if (!guard_enter(&st)) {
        pthread_mutex_unlock(&mtx->mutex);
        return 0;
    }
    mtx->owner = me;
    mtx->count = 1;
    guard_leave(st);
    return 1;
}

int kp_mtx_lock(kp_mtx *mtx)
{
    return mtx_acquire(mtx, 0);
}

int kp_mtx_trylock(kp_mtx *mtx)
{
    return mtx_acquire(mtx, 1);
}

int kp_mtx_unlock(kp_mtx *mtx)
{
    if (mtx == nullptr) return 0;
    uint64_t me = mtx_caller();
    int st;
    if (!guard_enter(&st)) return 0;
    if (mtx->owner != me) {
        guard_leave(st);
        return 1;
    }
    if (mtx->count > 0) mtx->count--;
    int ok = 1;
    if (mtx->count == 0) {
        mtx->owner = MTX_UNOWNED;
        ok = pthread_mutex_unlock(&mtx->mutex) == 0;
    }
    guard_leave(st);
    return ok;
}

int kp_cond_create(kp_cond **where)
{
    if (where == nullptr) return 0;
    kp_cond *c = (kp_cond *)xmalloc(sizeof *c);
    *where = c;
    if (pthread_cond_init(&c->cond, nullptr) != 0) {
        free(c);
        *where = nullptr;
        return 0;
    }
    return 1;
}

int kp_cond_destroy(kp_cond *cond)
{
    if (cond == nullptr) return 0;
    if (pthread_cond_destroy(&cond->cond) != 0) return 0;
    free(cond);
    return 1;
}

int kp_cond_signal(kp_cond *cond)
{
    if (cond == nullptr) return 0;
    return pthread_cond_signal(&cond->cond) == 0;
}

static int cond_wait(kp_cond *cond, kp_mtx *mtx, const struct timeval *timeout)
{
    if (cond == nullptr || mtx == nullptr) return 0;
    uint64_t me = mtx_caller();
    int st;
    if (!guard_enter(&st)) return 0;
    /* Only the owner holds the system mutex that the wait must release. */
    if (mtx->owner != me || mtx->count == 0) {
        guard_leave(st);
        return 0;
    }
    uint64_t owner = mtx->owner;
    int32_t count = mtx->count;
    mtx->owner = MTX_UNOWNED;
    mtx->count = 0;
    guard_leave(st);

    int rc;
    if (timeout != nullptr) {
        /* From the precise current time, so a wait never ends up to a second early. */
        uint64_t ms = (uint64_t)timeout->tv_sec * 1000 + (uint64_t)timeout->tv_usec / 1000;
        struct timespec deadline = deadline_after(ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms);
        rc = pthread_cond_timedwait(&cond->cond, &mtx->mutex, &deadline);
    } else {
        rc = pthread_cond_wait(&cond->cond, &mtx->mutex);
    }

    /* The system mutex is held again whatever the outcome; so is the ownership. */
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &st);
    pthread_mutex_lock(&mtx_guard);
    mtx->owner = owner;
    mtx->count = count;
    guard_leave(st);
    return rc == 0;
}

int kp_cond_wait(kp_cond *cond, kp_mtx *mtx)
{
    return cond_wait(cond, mtx, nullptr);
}

int kp_cond_timedwait(kp_cond *cond, kp_mtx *mtx, const struct timeval *timeout)
{
    return cond_wait(cond, mtx, timeout);
}
