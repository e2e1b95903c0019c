/*
** Library threads (kp_thread): registered objects wrapping one system thread
** that can be started, joined, cancelled, restarted and released while
** running; signal helpers; and per-thread storage keys (kp_threadstorage).
*/
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

/* Thread states. */
#define KP_THREAD_CREATED   0  /* made, not started */
#define KP_THREAD_STARTING  1  /* system thread being created */
#define KP_THREAD_RUNNING   2  /* routine running */
#define KP_THREAD_DETACHED  3  /* released while starting or running; frees itself */
#define KP_THREAD_CANCELLED 4  /* cancellation requested */
#define KP_THREAD_FINISHED  5  /* routine returned */
#define KP_THREAD_JOINED    6  /* joined; may be started again */

/* Smallest stack kp_thread_setstacksize accepts is one byte above this. */
#define KP_THREAD_MIN_STACK 524288

typedef struct kp_thread kp_thread;
typedef struct kp_threadstorage kp_threadstorage;

/* Routine of a library thread; its result is handed to the joiner. */
typedef uint64_t (*kp_thread_routine)(void *arg);

/* Signal handler as installed with SA_SIGINFO. */
typedef void (*kp_signal_handler)(int sig, siginfo_t *info, void *context);

/*
** A new unstarted thread that will run routine(arg); arg may be null.
** Null with the error recorded when it cannot be made. Release it with
** kp_thread_destroy.
*/
kp_thread *kp_thread_new(kp_thread_routine routine, void *arg);

/* Starts a created or joined thread. 12 when it is in another state, 18 for the caller's own object. */
unsigned int kp_thread_start(kp_thread *thread);

/*
** Waits for a started thread; result (may be null) gets the routine's
** result, 1 when the thread was cancelled. 78 for a thread that is not
** started, already joined, or that the library did not start; 18 for the
** caller's own object.
*/
unsigned int kp_thread_join(kp_thread *thread, uint64_t *result);

/* As kp_thread_join, but 12 without waiting while the thread still runs. */
unsigned int kp_thread_tryjoin(kp_thread *thread, uint64_t *result);

/* Requests cancellation of a running thread; 78 when it is not running. */
unsigned int kp_thread_cancel(kp_thread *thread);

/*
** Releases the caller's hold. A starting or running thread is left to free
** its own object when its routine ends (no join needed); otherwise the last
** reference joins a finished thread and frees the object. 18 for the
** caller's own object.
*/
unsigned int kp_thread_destroy(kp_thread *thread);

/*
** The calling thread's current thread object, made on first use for threads
** the library did not start (freed when that thread ends). Null when it
** cannot be made. The caller does not release it.
*/
kp_thread *kp_thread_self(void);

/* 1 when both wrap the same system thread; 0 otherwise (EINVAL recorded for a null argument). */
int kp_thread_equal(kp_thread *a, kp_thread *b);

/*
** The thread's id: process id << 32 | a per-process sequence number, or the
** process id << 32 alone for threads the library did not start. 0 (EINVAL
** recorded) for null.
*/
uint64_t kp_thread_id(kp_thread *thread);

/* Gives up the processor. */
unsigned int kp_thread_yield(void);

/* Sleeps milliseconds; 30 when a signal cut the sleep short (the rest is not slept). */
unsigned int kp_thread_sleep(unsigned int milliseconds);

/* A cancellation point. */
void kp_thread_test_cancel(void);

/* Turns cancellation of the calling thread off. */
unsigned int kp_thread_cancel_disable(void);

/* Turns cancellation of the calling thread on again. */
unsigned int kp_thread_cancel_enable(void);

/* Adds sig to the calling thread's signal mask. */
unsigned int kp_thread_signal_block(int sig);

/* Removes sig from the calling thread's signal mask. */
unsigned int kp_thread_signal_unblock(int sig);

/* 1 when sig is in the calling thread's signal mask, else 0. */
int kp_thread_signal_isblocked(int sig);

/* 1 when sig is pending for the calling thread or the process, else 0. */
int kp_thread_signal_pending(int sig);

/* Installs handler (SA_SIGINFO, empty mask) for sig in the whole process; 2 for a null handler. */
unsigned int kp_thread_signal_handler(int sig, kp_signal_handler handler);

/* Sends sig to the thread; 78 when it is not started, already joined or gone. */
unsigned int kp_thread_signal(kp_thread *thread, int sig);

/* Stores the stack size the thread is started with in *size. 0, or 31 for a null argument. */
unsigned int kp_thread_getstacksize(kp_thread *thread, size_t *size);

/* Sets the stack size of the next start; sizes up to KP_THREAD_MIN_STACK give 31. */
unsigned int kp_thread_setstacksize(kp_thread *thread, size_t size);

/*
** A new thread-storage key; cleanup (may be null) is called at each
** thread's exit with that thread's non-null value. Null with the error
** recorded. Release with kp_threadstorage_destroy.
*/
kp_threadstorage *kp_threadstorage_new(void (*cleanup)(void *value));

/* The calling thread's value under key; null when unset (or key is null). */
void *kp_threadstorage_get(kp_threadstorage *key);

/* Sets the calling thread's value under key. */
unsigned int kp_threadstorage_set(kp_threadstorage *key, void *value);

/* Drops a reference; the last one deletes the system key and frees the object. */
unsigned int kp_threadstorage_destroy(kp_threadstorage *key);

/*
** For the thread's registry block, when the thread ends (or the process
** exits): frees the current thread object when nobody else will. That is an
** object kp_thread_self made for a thread the library did not start, and a
** library thread's object released while it ran whose routine was cancelled
** (it never reached the end where it frees itself). Other objects are left
** to their owners. Null is ignored.
*/
void _kp_thread_release_current(kp_thread *thread);
