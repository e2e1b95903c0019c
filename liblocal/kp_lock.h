/*
** Library objects and their process-wide reference-counting registry, the
** locks built on it (mutex, reader-writer lock, counter, event, semaphore),
** run-once controls, and the owner-tracked recursive kp_mtx with its kp_cond.
*/
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

/*
** First member of every registered library object. Code that registers an
** object of its own starts its struct with this header.
*/
typedef struct kp_object_header {
    uint32_t flags;  /* bit 0 valid; other bits through kp_object_set_attribute */
    int32_t index;   /* slot in the object registry */
} kp_object_header;

#define KP_OBJECT_VALID 0x1u  /* set once the object is fully made and registered */

/* Destroy function of a registered object; returns a portable code. */
typedef unsigned int (*kp_object_destroy_fn)(void *object);

/* Run-once control; initialise with KP_ONCE_INIT, or zero it with kp_once_reset. */
typedef struct kp_once_t {
    uint32_t flag;         /* 1 once the initialiser has run through this control */
    pthread_once_t once;   /* the system once control */
} kp_once_t;

#define KP_ONCE_INIT { 0, PTHREAD_ONCE_INIT }

typedef struct kp_mutex kp_mutex;
typedef struct kp_rwlock kp_rwlock;
typedef struct kp_atomic kp_atomic;
typedef struct kp_event kp_event;
typedef struct kp_semaphore kp_semaphore;
typedef struct kp_mtx kp_mtx;
typedef struct kp_cond kp_cond;

/* ---- Object registry ---- */

/*
** Enters object (whose struct begins with kp_object_header) into the first
** free registry slot with a count of 1 and its destroy function, growing the
** registry by 32 slots when full. Returns the slot index, or -1 with the
** allocation error recorded. The caller stores the index in the header.
*/
int _kp_object_reference(void *object, kp_object_destroy_fn destroy);

/*
** For destroy functions: when object's slot holds it with a count below 2,
** frees the slot and returns 0 (destroy the object now); otherwise lowers the
** count and returns what remains. -1 with ENOENT recorded when the slot does
** not hold object.
*/
int _kp_object_unreference(void *object);

/*
** Adds a reference to a valid registered object. Returns 0, 31 (EINVAL
** recorded) for a null or invalid object, 49 (ENOENT recorded) when its slot
** does not hold it.
*/
unsigned int kp_object_reference(void *object);

/*
** Drops a reference; on the last one calls the object's destroy function
** (outside the registry lock) and returns its result. Otherwise as
** kp_object_reference.
*/
unsigned int kp_object_unreference(void *object);

/* ORs bits into the object's flags word; object must not be null. Returns 0. */
unsigned int kp_object_set_attribute(void *object, uint32_t bits);

/* Asks for the registry to be torn down by kp_object_once_cleanup_atexit. */
void enable_kp_object_cleanup(void);

/* At exit, when cleanup was enabled: frees the registry and its lock so it can start again. */
void kp_object_once_cleanup_atexit(void);

/* Number of slots the registry has now (0 before the first registration). */
int _kp_object_registry_capacity(void);

/* ---- kp_mutex: error-checking mutex, re-armed in forked children ---- */

/* A new unlocked mutex, or null with the error recorded. Release with kp_mutex_destroy. */
kp_mutex *kp_mutex_new(void);
/* Locks; 18 when the caller already holds it. In a forked child the mutex is first re-made unlocked. */
unsigned int kp_mutex_lock(kp_mutex *mutex);
/* As kp_mutex_lock without waiting: 12 when another thread holds it. */
unsigned int kp_mutex_trylock(kp_mutex *mutex);
/* Unlocks; 69 when the caller does not hold it. */
unsigned int kp_mutex_unlock(kp_mutex *mutex);
/* Drops a reference; the last one destroys and frees the mutex. Returns 0 (2 for null). */
unsigned int kp_mutex_destroy(kp_mutex *mutex);

/* ---- kp_rwlock ---- */

/* A new reader-writer lock with default attributes, or null with the error recorded. */
kp_rwlock *kp_rwlock_new(void);
/* Takes the lock shared. */
unsigned int kp_rwlock_read_lock(kp_rwlock *lock);
/* Takes the lock shared without waiting (12 when busy). */
unsigned int kp_rwlock_read_trylock(kp_rwlock *lock);
/* Takes the lock exclusively. */
unsigned int kp_rwlock_write_lock(kp_rwlock *lock);
/* Takes the lock exclusively without waiting (12 when busy). */
unsigned int kp_rwlock_write_trylock(kp_rwlock *lock);
/* Releases the caller's hold, shared or exclusive. */
unsigned int kp_rwlock_unlock(kp_rwlock *lock);
/* Drops a reference; the last one releases one hold (if any), destroys and frees. */
unsigned int kp_rwlock_destroy(kp_rwlock *lock);

/* ---- kp_atomic: mutex-guarded counter; operations take no null counter ---- */

/* A new counter holding initial, or null with the error recorded. */
kp_atomic *kp_atomic_new(int32_t initial);
/* Adds one; returns the new value. */
int32_t kp_atomic_increment(kp_atomic *counter);
/* Subtracts one; returns the new value. */
int32_t kp_atomic_decrement(kp_atomic *counter);
/* Stores value; returns the old value. */
int32_t kp_atomic_exchange(kp_atomic *counter, int32_t value);
/* Adds delta; returns the old value. */
int32_t kp_atomic_exchange_add(kp_atomic *counter, int32_t delta);
/* Stores value only when the current value equals expected; 1 when it stored, else 0. */
int kp_atomic_compare_exchange(kp_atomic *counter, int32_t value, int32_t expected);
/* Drops a reference (the last frees it). 2 for null, 49 when not registered, else 0. */
unsigned int kp_atomic_destroy(kp_atomic *counter);

/* ---- kp_event: a signal wakes one waiter, a broadcast every waiter present ---- */

/* A new unsignalled event, or null with the error recorded. */
kp_event *kp_event_new(void);
/* Signals: one waiter (or the next one to come) is let through. */
unsigned int kp_event_signal(kp_event *event);
/* Wakes every waiter present; with no waiter it changes nothing. */
unsigned int kp_event_broadcast(kp_event *event);
/* Waits until signalled; 0 when signalled. */
unsigned int kp_event_wait(kp_event *event);
/* As kp_event_wait for at most milliseconds; 81 on time-out. */
unsigned int kp_event_timedwait(kp_event *event, uint32_t milliseconds);
/* Drops a reference; the last one destroys and frees (see the source for failures). */
unsigned int kp_event_destroy(kp_event *event);

/* ---- kp_semaphore: process-private counting semaphore ---- */

/* A new semaphore holding initial; null with 31 recorded for a negative value. */
kp_semaphore *kp_semaphore_new(int initial);
/* Adds one to the count, waking a waiter. */
unsigned int kp_semaphore_post(kp_semaphore *sem);
/* Waits until the count is positive and takes one. */
unsigned int kp_semaphore_wait(kp_semaphore *sem);
/* Takes one without waiting; 8 when the count is 0. */
unsigned int kp_semaphore_trywait(kp_semaphore *sem);
/* As kp_semaphore_wait for at most milliseconds; 81 on time-out. */
unsigned int kp_semaphore_timedwait(kp_semaphore *sem, uint32_t milliseconds);
/* The current count, or -1 with the error recorded. */
int kp_semaphore_getvalue(kp_semaphore *sem);
/* Drops a reference; the last one destroys and frees. */
unsigned int kp_semaphore_destroy(kp_semaphore *sem);

/* ---- Run-once controls ---- */

/* Runs init at most once per control (until kp_once_reset). 2 for a null control or init. */
unsigned int kp_once(kp_once_t *control, void (*init)(void));
/* Zeroes control so that the next kp_once runs its initialiser again. control may not be null. */
void kp_once_reset(kp_once_t *control);

/* ---- kp_mtx and kp_cond: recursive mutex owned by a thread; results 1 success, 0 failure ---- */

/* Makes a recursive mutex into *where (freed with kp_mtx_destroy). On 0, *where must not be used. */
int kp_mtx_create(kp_mtx **where);
/* Destroys and frees mtx; 0 (nothing freed) when the system mutex cannot be destroyed. */
int kp_mtx_destroy(kp_mtx *mtx);
/* Locks; the owning thread may lock again, each lock needing its own unlock. */
int kp_mtx_lock(kp_mtx *mtx);
/* As kp_mtx_lock without waiting; 0 when another thread holds it. */
int kp_mtx_trylock(kp_mtx *mtx);
/* Undoes one lock of the owner; a thread that does not own it changes nothing and gets 1. */
int kp_mtx_unlock(kp_mtx *mtx);

/* Makes a condition variable into *where (freed with kp_cond_destroy). */
int kp_cond_create(kp_cond **where);
/* Destroys and frees cond; 0 (nothing freed) on failure. */
int kp_cond_destroy(kp_cond *cond);
/* Wakes one waiter. */
int kp_cond_signal(kp_cond *cond);
/* Waits on cond, releasing mtx (held by the caller, at any depth) meanwhile; 1 when woken. */
int kp_cond_wait(kp_cond *cond, kp_mtx *mtx);
/* As kp_cond_wait for at most timeout (null: no limit); 0 on time-out or error. */
int kp_cond_timedwait(kp_cond *cond, kp_mtx *mtx, const struct timeval *timeout);

/* Initialises the guard of every kp_mtx; called by the library's start-up. Returns the system result. */
int _kp_thr_libinit(void);
/* Marks the thread layer as started; returns 1. */
int kp_thr_init(void);
/* 0 until kp_thr_init was called, then 1. */
int kp_thr_initd(void);
