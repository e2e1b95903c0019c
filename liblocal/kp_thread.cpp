/*
** Library threads and thread-storage keys. A kp_thread is a registered
** object with a small state machine (created, starting, running, detached,
** cancelled, finished, joined) guarded by its own lock.
*/
#include "liblocal/kp_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "liblocal/kp_error.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_lock.h"

struct kp_thread {
    kp_object_header hdr;       /* registry header */
    pthread_t handle;           /* the system thread, once started */
    int has_handle;             /* 1 once handle was set */
    uint64_t id;                /* pid << 32 | sequence number (0 for adopted threads) */
    pthread_attr_t attr;        /* creation attributes (library threads only) */
    pthread_mutex_t *lock;      /* guards state; null for adopted threads */
    kp_thread_routine routine;  /* start routine */
    void *arg;                  /* its argument */
    int state;                  /* KP_THREAD_* */
    int cancel_disabled;        /* 1 after kp_thread_cancel_disable */
    uint64_t result;            /* the routine's result */
    int adopted;                /* 1: made by kp_thread_self for a thread the library did not start */
};

struct kp_threadstorage {
    kp_object_header hdr;       /* registry header */
    pthread_key_t key;          /* the system key */
};

/* Stands in for the lock that adopted thread objects do not have. */
static pthread_mutex_t adopted_lock = PTHREAD_MUTEX_INITIALIZER;

/* Source of the low halves of thread ids. */
static kp_atomic *thread_sequence = nullptr;
static kp_once_t thread_sequence_once = KP_ONCE_INIT;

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

static void thread_lock(kp_thread *t)
{
    pthread_mutex_lock(t->lock != nullptr ? t->lock : &adopted_lock);
}

static void thread_unlock(kp_thread *t)
{
    pthread_mutex_unlock(t->lock != nullptr ? t->lock : &adopted_lock);
}

/* 1 when t is the calling thread's current thread object. */
static int is_self(kp_thread *t)
{
    kp_tavrin *block = _kp_tavrin_get();
    return block != nullptr && block->thread == t;
}

static void thread_sequence_init(void)
{
    thread_sequence = kp_atomic_new(0);
    if (thread_sequence == nullptr) raise(SIGTERM);
}

static unsigned int thread_destroy_fn(void *object)
{
    return kp_thread_destroy((kp_thread *)object);
}

/* Frees the object and what it owns; its registry slot is already gone. */
static void thread_free(kp_thread *t)
{
    if (!t->adopted) pthread_attr_destroy(&t->attr);
    if (t->lock != nullptr) {
        pthread_mutex_destroy(t->lock);
        free(t->lock);
    }
    free(t);
}

kp_thread *kp_thread_new(kp_thread_routine routine, void *arg)
{
    kp_once(&thread_sequence_once, thread_sequence_init);

    kp_thread *t = (kp_thread *)calloc(1, sizeof *t);
    if (t == nullptr) {
        kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    t->lock = (pthread_mutex_t *)calloc(1, sizeof *t->lock);
    if (t->lock == nullptr) {
        free(t);
        kp_error_set_last(ENOMEM, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    int rc = pthread_mutex_init(t->lock, nullptr);
    if (rc != 0) {
        free(t->lock);
        free(t);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    rc = pthread_attr_init(&t->attr);
    if (rc != 0) {
        pthread_mutex_destroy(t->lock);
        free(t->lock);
        free(t);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }

    size_t stack = 0;
    if (pthread_attr_getstacksize(&t->attr, &stack) == 0 && stack >= 1 && stack < KP_THREAD_MIN_STACK)
        pthread_attr_setstacksize(&t->attr, KP_THREAD_MIN_STACK);
    pthread_attr_setinheritsched(&t->attr, PTHREAD_INHERIT_SCHED);
    rc = 0;
    if (getuid() == 0) rc = pthread_attr_setscope(&t->attr, PTHREAD_SCOPE_SYSTEM);
    if (rc == 0) rc = pthread_attr_setdetachstate(&t->attr, PTHREAD_CREATE_JOINABLE);
    if (rc != 0) {
        thread_free(t);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }

    int index = _kp_object_reference(t, thread_destroy_fn);
    if (index < 0) {
        thread_free(t);
        return nullptr;
    }
    t->hdr.index = index;

    int32_t seq;
    do {
        seq = kp_atomic_increment(thread_sequence);
    } while (seq == 0);
    t->id = ((uint64_t)(uint32_t)getpid() << 32) | (uint32_t)seq;
    t->routine = routine;
    t->arg = arg;
    t->state = KP_THREAD_CREATED;
    kp_object_set_attribute(t, KP_OBJECT_VALID);
    return t;
}

/*
** End of a thread whose object was released while it ran (state 3): nobody
** will join it, so it detaches itself and frees the object. Called in that
** thread with the object's lock held; the lock goes with the object.
*/
static void thread_free_detached(kp_thread *t)
{
    pthread_detach(pthread_self());
    while (_kp_object_unreference(t) > 0) {
    }
    pthread_attr_destroy(&t->attr);
    pthread_mutex_t *lock = t->lock;
    free(t);
    pthread_mutex_unlock(lock);
    pthread_mutex_destroy(lock);
    free(lock);
}

static void *thread_body(void *arg)
{
    kp_thread *t = (kp_thread *)arg;
    thread_lock(t);
    t->handle = pthread_self();
    t->has_handle = 1;
    if (t->state != KP_THREAD_DETACHED) t->state = KP_THREAD_RUNNING;
    thread_unlock(t);

    /*
    ** Should the routine be cancelled, the block's cleanup at thread exit
    ** frees a released object (_kp_thread_release_current).
    */
    kp_tavrin *block = _kp_tavrin_get();
    if (block != nullptr) block->thread = t;

    uint64_t result = t->routine != nullptr ? t->routine(t->arg) : 0;

    thread_lock(t);
    t->result = result;
    if (t->state != KP_THREAD_DETACHED) {
        t->state = KP_THREAD_FINISHED;
        thread_unlock(t);
        /*
        ** The result travels in the object: a result equal to PTHREAD_CANCELED
        ** as exit value would make the joiner take it for a cancellation.
        */
        return nullptr;
    }
    if (block != nullptr && block->thread == t) block->thread = nullptr;
    thread_free_detached(t);
    return nullptr;
}

unsigned int kp_thread_start(kp_thread *thread)
{
    if (thread == nullptr) return refuse_null();
    if (is_self(thread)) return kp_error_set_last(EDEADLK, KP_ERROR_KIND_ERRNO);
    thread_lock(thread);
    if (thread->adopted || (thread->state != KP_THREAD_CREATED && thread->state != KP_THREAD_JOINED)) {
        thread_unlock(thread);
        return kp_error_set_last(EBUSY, KP_ERROR_KIND_ERRNO);
    }
    thread->state = KP_THREAD_STARTING;
    thread_unlock(thread);

    pthread_t handle;
    int rc = pthread_create(&handle, &thread->attr, thread_body, thread);
    thread_lock(thread);
    if (rc != 0) {
        thread->state = KP_THREAD_CREATED;
        thread_unlock(thread);
        return kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
    }
    /* The body stores it too; a join right after the start must not wait for that. */
    thread->handle = handle;
    thread->has_handle = 1;
    thread_unlock(thread);
    sched_yield();
    return 0;
}

static unsigned int thread_join(kp_thread *t, uint64_t *result, int try_only)
{
    if (t == nullptr) return refuse_null();
    if (is_self(t)) return kp_error_set_last(EDEADLK, KP_ERROR_KIND_ERRNO);
    thread_lock(t);
    int state = t->state;
    int adopted = t->adopted;
    pthread_t handle = t->handle;
    thread_unlock(t);

    /* A thread the library did not start is not the library's to reap. */
    if (adopted) return kp_error_set_last(ESRCH, KP_ERROR_KIND_ERRNO);
    if (try_only && (state == KP_THREAD_STARTING || state == KP_THREAD_RUNNING))
        return kp_error_set_last(EBUSY, KP_ERROR_KIND_ERRNO);
    if (state != KP_THREAD_STARTING && state != KP_THREAD_RUNNING && state != KP_THREAD_CANCELLED &&
        state != KP_THREAD_FINISHED)
        return kp_error_set_last(ESRCH, KP_ERROR_KIND_ERRNO);

    void *exit_value = nullptr;
    int rc = pthread_join(handle, &exit_value);
    if (rc != 0) {
        if (result != nullptr) *result = 2;
        return kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
    }
    thread_lock(t);
    if (result != nullptr) *result = exit_value == PTHREAD_CANCELED ? 1 : t->result;
    t->state = KP_THREAD_JOINED;
    thread_unlock(t);
    return 0;
}

unsigned int kp_thread_join(kp_thread *thread, uint64_t *result)
{
    return thread_join(thread, result, 0);
}

unsigned int kp_thread_tryjoin(kp_thread *thread, uint64_t *result)
{
    return thread_join(thread, result, 1);
}

unsigned int kp_thread_cancel(kp_thread *thread)
{
    if (thread == nullptr) return refuse_null();
    thread_lock(thread);
    if (thread->state != KP_THREAD_RUNNING) {
        thread_unlock(thread);
        return kp_error_set_last(ESRCH, KP_ERROR_KIND_ERRNO);
    }
    int rc = pthread_cancel(thread->handle);
    if (rc == 0 && !thread->cancel_disabled) thread->state = KP_THREAD_CANCELLED;
    thread_unlock(thread);
    return result_of(rc);
}

unsigned int kp_thread_destroy(kp_thread *thread)
{
    if (thread == nullptr) return refuse_null();
    if (is_self(thread)) return kp_error_set_last(EDEADLK, KP_ERROR_KIND_ERRNO);
    thread_lock(thread);
    if (thread->state == KP_THREAD_STARTING || thread->state == KP_THREAD_RUNNING) {
        thread->state = KP_THREAD_DETACHED;
        thread_unlock(thread);
        return 0;
    }
    thread_unlock(thread);
    if (_kp_object_unreference(thread) != 0) return 0;
    /* Reaps a finished or cancelled thread; for the other states this only records ESRCH. */
    if (!thread->adopted) thread_join(thread, nullptr, 0);
    thread_free(thread);
    return 0;
}

kp_thread *kp_thread_self(void)
{
    kp_tavrin *block = _kp_tavrin_get();
    if (block == nullptr) return nullptr;
    if (block->thread != nullptr) return block->thread;

    kp_thread *t = (kp_thread *)calloc(1, sizeof *t);
    if (t == nullptr) {
        kp_error_set_last(ENOMEM, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    t->adopted = 1;
    t->handle = pthread_self();
    t->has_handle = 1;
    t->id = (uint64_t)(uint32_t)getpid() << 32;
    t->state = KP_THREAD_RUNNING;
    int index = _kp_object_reference(t, thread_destroy_fn);
    if (index < 0) {
        free(t);
        return nullptr;
    }
    t->hdr.index = index;
    kp_object_set_attribute(t, KP_OBJECT_VALID);
    block->thread = t;
    return t;
}

/*
** Under AddressSanitizer: a cancelled thread's frames are unwound without
** the sanitizer hearing of it, and their stale poison makes the sanitizer's
** own thread teardown report a false overflow. At thread exit only the exit
** path itself is on the stack, so the whole stack is cleared.
*/
static void thread_exit_unpoison(void)
{
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) __asan_unpoison_memory_region(low, size);
    pthread_attr_destroy(&attr);
#endif
}

void _kp_thread_release_current(kp_thread *thread)
{
    if (thread == nullptr) return;
    if (!thread->adopted) {
        thread_exit_unpoison();
        /* A library thread ends here without finishing its routine only when cancelled. */
        thread_lock(thread);
        if (thread->state == KP_THREAD_DETACHED) {
            thread_free_detached(thread);
            return;
        }
        thread_unlock(thread);
        return;
    }
    pthread_mutex_lock(&adopted_lock);
    if (thread->state == KP_THREAD_DETACHED) {
        /* Released by another thread while this one lived: every hold is gone. */
        while (_kp_object_unreference(thread) > 0) {
        }
        pthread_mutex_unlock(&adopted_lock);
        thread_free(thread);
        return;
    }
    thread->state = KP_THREAD_FINISHED;
    int remaining = _kp_object_unreference(thread);
    pthread_mutex_unlock(&adopted_lock);
    if (remaining == 0) thread_free(thread);
}

int kp_thread_equal(kp_thread *a, kp_thread *b)
{
    if (a == nullptr || b == nullptr) {
        refuse_null();
        return 0;
    }
    if (a == b) return 1;
    thread_lock(a);
    int a_has = a->has_handle;
    pthread_t ha = a->handle;
    thread_unlock(a);
    thread_lock(b);
    int b_has = b->has_handle;
    pthread_t hb = b->handle;
    thread_unlock(b);
    return a_has && b_has && pthread_equal(ha, hb) ? 1 : 0;
}

uint64_t kp_thread_id(kp_thread *thread)
{
    if (thread == nullptr) {
        refuse_null();
        return 0;
    }
    return thread->id;
}

unsigned int kp_thread_yield(void)
{
    if (sched_yield() != 0) return kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
    return 0;
}

unsigned int kp_thread_sleep(unsigned int milliseconds)
{
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000;
    if (nanosleep(&ts, nullptr) != 0) return kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
    return 0;
}

void kp_thread_test_cancel(void)
{
    pthread_testcancel();
}

static unsigned int set_cancel_state(int state)
{
    kp_thread *self = kp_thread_self();
    if (self != nullptr) thread_lock(self);
    int old;
    int rc = pthread_setcancelstate(state, &old);
    if (self != nullptr) {
        if (rc == 0) self->cancel_disabled = state == PTHREAD_CANCEL_DISABLE;
        thread_unlock(self);
    }
    return result_of(rc);
}

unsigned int kp_thread_cancel_disable(void)
{
    return set_cancel_state(PTHREAD_CANCEL_DISABLE);
}

unsigned int kp_thread_cancel_enable(void)
{
    return set_cancel_state(PTHREAD_CANCEL_ENABLE);
}

static unsigned int change_mask(int how, int sig)
{
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, sig) != 0) return kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
    return result_of(pthread_sigmask(how, &set, nullptr));
}

unsigned int kp_thread_signal_block(int sig)
{
    return change_mask(SIG_BLOCK, sig);
}

unsigned int kp_thread_signal_unblock(int sig)
{
    return change_mask(SIG_UNBLOCK, sig);
}

int kp_thread_signal_isblocked(int sig)
{
    sigset_t current;
    if (pthread_sigmask(SIG_SETMASK, nullptr, &current) != 0) return 0;
    return sigismember(&current, sig) == 1;
}

int kp_thread_signal_pending(int sig)
{
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    return sigismember(&pending, sig) == 1;
}

unsigned int kp_thread_signal_handler(int sig, kp_signal_handler handler)
{
    if (handler == nullptr) return refuse_null();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(sig, &sa, nullptr) != 0) return kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
    return 0;
}

unsigned int kp_thread_signal(kp_thread *thread, int sig)
{
    if (thread == nullptr) return refuse_null();
    thread_lock(thread);
    /*
    ** pthread_kill on a handle that was never set or whose thread was reaped
    ** is undefined (it crashes in practice): such threads count as gone.
    */
    if (!thread->has_handle || thread->state == KP_THREAD_JOINED ||
        (thread->adopted && thread->state == KP_THREAD_FINISHED)) {
        thread_unlock(thread);
        return kp_error_set_last(ESRCH, KP_ERROR_KIND_ERRNO);
    }
    int rc = pthread_kill(thread->handle, sig);
    thread_unlock(thread);
    return result_of(rc);
}

unsigned int kp_thread_getstacksize(kp_thread *thread, size_t *size)
{
    if (thread == nullptr || size == nullptr || thread->adopted) {
        refuse_null();
        return 31;
    }
    thread_lock(thread);
    int rc = pthread_attr_getstacksize(&thread->attr, size);
    thread_unlock(thread);
    if (rc != 0) {
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return 31;
    }
    return 0;
}

unsigned int kp_thread_setstacksize(kp_thread *thread, size_t size)
{
    if (thread == nullptr || thread->adopted || size <= KP_THREAD_MIN_STACK) {
        refuse_null();
        return 31;
    }
    thread_lock(thread);
    int rc = pthread_attr_setstacksize(&thread->attr, size);
    thread_unlock(thread);
    if (rc != 0) {
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return 31;
    }
    return 0;
}

/* ---- Thread storage ---- */

static unsigned int threadstorage_destroy_fn(void *object)
{
    return kp_threadstorage_destroy((kp_threadstorage *)object);
}

kp_threadstorage *kp_threadstorage_new(void (*cleanup)(void *value))
{
    kp_threadstorage *k = (kp_threadstorage *)calloc(1, sizeof *k);
    if (k == nullptr) {
        kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    int rc = pthread_key_create(&k->key, cleanup);
    if (rc != 0) {
        free(k);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    int index = _kp_object_reference(k, threadstorage_destroy_fn);
    if (index < 0) {
        pthread_key_delete(k->key);
        free(k);
        return nullptr;
    }
    k->hdr.index = index;
    kp_object_set_attribute(k, KP_OBJECT_VALID);
    return k;
}

void *kp_threadstorage_get(kp_threadstorage *key)
{
    if (key == nullptr) return nullptr;
    return pthread_getspecific(key->key);
}

unsigned int kp_threadstorage_set(kp_threadstorage *key, void *value)
{
    if (key == nullptr) return refuse_null();
    return result_of(pthread_setspecific(key->key, value));
}

unsigned int kp_threadstorage_destroy(kp_threadstorage *key)
{
    if (key == nullptr) return refuse_null();
    if (_kp_object_unreference(key) != 0) return 0;
    int rc = pthread_key_delete(key->key);
    if (rc != 0) return kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
    free(key);
    return 0;
}
