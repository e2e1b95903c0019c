/*
** Lock files: an advisory record lock on a file's first byte excludes other
** processes, and a per-descriptor in-process lock excludes the other threads
** of this one (record locks belong to the whole process).
*/
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#define REGISTRY_GROWTH 16          /* entries added when the registry is full */
#define LOCK_RETRY_CONFLICT_MS 1000 /* sleep after a lock held elsewhere */
#define LOCK_RETRY_OTHER_MS 2000    /* sleep after any other failure */
#define UNLOCK_RETRY_MS 1000        /* sleep between removal attempts */

static int system_fcntl(int fd, int cmd, struct flock *lock)
{
    return fcntl(fd, cmd, lock);
}

static kp_file_lock_methods lock_methods = {system_fcntl, kp_thread_sleep};

void kp_file_lock_config(const kp_file_lock_methods *methods)
{
    if (methods == nullptr) {
        lock_methods = {system_fcntl, kp_thread_sleep};
        return;
    }
    lock_methods = *methods;
}

/* ---- in-process locks, one per descriptor ---- */

/* One descriptor's in-process lock. */
typedef struct fd_entry {
    int fd;         /* descriptor, -1 when the entry is free */
    int users;      /* holders and waiters */
    kp_mutex *lock; /* the descriptor's lock, kept when the entry is freed */
} fd_entry;

static kp_once_t registry_once = KP_ONCE_INIT;
static kp_mutex *registry_lock = nullptr; /* guards the entries, never held while waiting */
static fd_entry *entries = nullptr;
static int entry_count = 0;

/*
** The registry lives as long as the process: another thread (the output
** tee) may still lock a descriptor while the exit handlers run, so it is
** never torn down under it.
*/
static void registry_init(void)
{
    while ((registry_lock = kp_mutex_new()) == nullptr)
        kp_thread_sleep(100);
}

/* The entry of fd, taking a free one (or growing) when add is set. Null when none (errno set). */
static fd_entry *find_entry(int fd, bool add)
{
    fd_entry *free_entry = nullptr;
    for (int i = 0; i < entry_count; i++) {
        if (entries[i].fd == fd) return &entries[i];
        if (entries[i].fd == -1 && free_entry == nullptr) free_entry = &entries[i];
    }
    if (!add) return errno = EINVAL, nullptr;
    if (free_entry != nullptr) return free_entry;
    fd_entry *grown = (fd_entry *)realloc(entries, (size_t)(entry_count + REGISTRY_GROWTH) * sizeof *grown);
    if (grown == nullptr) return errno = ENOMEM, nullptr;
    entries = grown;
    int made = 0;
    while (made < REGISTRY_GROWTH) {
        kp_mutex *lock = kp_mutex_new();
        if (lock == nullptr) break;
        entries[entry_count + made] = {-1, 0, lock};
        made++;
    }
    entry_count += made;
    if (made == 0) return errno = ENOMEM, nullptr;
    return &entries[entry_count - made];
}

/* Counts the caller in on fd's entry and waits for its lock. 0, or -1 with the portable error set. */
static int inproc_lock(int fd)
{
    kp_once(&registry_once, registry_init);
    kp_mutex_lock(registry_lock);
    fd_entry *entry = find_entry(fd, true);
    if (entry == nullptr) {
        int rc = errno;
        kp_mutex_unlock(registry_lock);
        kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    entry->fd = fd;
    entry->users++;
    kp_mutex *lock = entry->lock;
    kp_mutex_unlock(registry_lock);

    unsigned int code = kp_mutex_lock(lock);
    if (code == 0) return 0;
    /*
    ** A thread locking a descriptor twice gets an error instead of waiting
    ** for itself. The registry may have grown meanwhile: look the entry up again.
    */
    kp_mutex_lock(registry_lock);
    entry = find_entry(fd, false);
    if (entry != nullptr && --entry->users == 0) entry->fd = -1;
    kp_mutex_unlock(registry_lock);
    kp_error_set_last(kp_error_to_errno(code), KP_ERROR_KIND_ERRNO);
    return -1;
}

/* Counts the caller out of fd's entry and releases its lock. 0, or -1 with EINVAL when fd has none. */
static int inproc_unlock(int fd)
{
    kp_once(&registry_once, registry_init);
    kp_mutex_lock(registry_lock);
    fd_entry *entry = find_entry(fd, false);
    if (entry == nullptr) {
        kp_mutex_unlock(registry_lock);
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    if (--entry->users == 0) entry->fd = -1;
    kp_mutex *lock = entry->lock;
    kp_mutex_unlock(registry_lock);
    kp_mutex_unlock(lock);
    return 0;
}

/* ---- record locks ---- */

/* One non-blocking record-lock call of type on the first byte. 0, or -1 with errno set. */
static int record_lock(int fd, short type)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock_methods.fcntl_fn(fd, F_SETLK, &lock);
}

/* Refuses a bad descriptor or kind with the portable error; true when both are usable. */
static bool lock_arguments_ok(int fd, int kind)
{
    if (fd < 0) {
        kp_error_set_last(EBADF, KP_ERROR_KIND_ERRNO);
        return false;
    }
    if (kind != KP_LOCK_EXCLUSIVE && kind != KP_LOCK_SHARED) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return false;
    }
    return true;
}

static short lock_type(int kind)
{
    return kind == KP_LOCK_SHARED ? F_RDLCK : F_WRLCK;
}

/* Releases the in-process lock after a failed record lock, keeping the failure as the last error. */
static int fail_after_inproc(int fd, int rc)
{
    inproc_unlock(fd);
    kp_error_set_last(rc, KP_ERROR_KIND_ERRNO);
    return -1;
}

int kp_lockfile(int fd, int kind)
{
    if (!lock_arguments_ok(fd, kind)) return -1;
    if (inproc_lock(fd) != 0) return -1;
    int rc = 0;
    for (int attempt = 1; attempt <= KP_LOCKFILE_ATTEMPTS; attempt++) {
        if (record_lock(fd, lock_type(kind)) == 0) return 0;
        rc = errno;
        /*
        ** A file system that cannot lock will not learn it by waiting; the
        ** caller is told that the lock is not held rather than that it is.
        */
        if (rc == ENOSYS || rc == EINVAL) break;
        if (attempt == KP_LOCKFILE_ATTEMPTS) break;
        bool conflict = rc == EAGAIN || rc == EACCES || rc == EDEADLK;
        lock_methods.sleep_fn(conflict ? LOCK_RETRY_CONFLICT_MS : LOCK_RETRY_OTHER_MS);
    }
    return fail_after_inproc(fd, rc);
}

int kp_trylockfile(int fd, int kind)
{
    if (!lock_arguments_ok(fd, kind)) return -1;
    if (inproc_lock(fd) != 0) return -1;
    if (record_lock(fd, lock_type(kind)) == 0) return 0;
    return fail_after_inproc(fd, errno);
}

int kp_trylockfile_nomutex(int fd, int kind)
{
    if (!lock_arguments_ok(fd, kind)) return -1;
    if (record_lock(fd, lock_type(kind)) == 0) return 0;
    kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
    return -1;
}

int kp_unlockfile(int fd)
{
    if (fd < 0) {
        kp_error_set_last(EBADF, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    while (record_lock(fd, F_UNLCK) != 0) {
        int rc = errno;
        if (rc == EBADF || rc == EINVAL || rc == ENOSYS) break;
        lock_methods.sleep_fn(UNLOCK_RETRY_MS);
    }
    inproc_unlock(fd);
    return 0;
}

int kp_tryunlockfile(int fd)
{
    if (kp_tryunlockfile_nomutex(fd) != 0) return -1;
    inproc_unlock(fd);
    return 0;
}

int kp_tryunlockfile_nomutex(int fd)
{
    if (fd < 0) {
        kp_error_set_last(EBADF, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    if (record_lock(fd, F_UNLCK) == 0) return 0;
    kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
    return -1;
}
