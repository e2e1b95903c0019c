/*
** The standard-descriptor tee: a pipe in place of standard output and error
** and a thread that copies what it reads into the log file and onto the
** previous standard output.
*/
#include "liblocal/kp_tee.h"

#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define TEE_CHUNK 4096
#define TEE_TRACE KP_DEBUG_ON(2)

/* What the tee thread owns once it runs. */
typedef struct kp_tee_params {
    char *path;     /* tee file name (copy) */
    int read_fd;    /* read end of the pipe */
    int stdout_dup; /* duplicate of the previous standard output for the thread's stream */
    FILE *file;     /* the tee file, opened by the thread */
    FILE *out;      /* stream over stdout_dup, opened by the thread */
} kp_tee_params;

static kp_once_t tee_once = KP_ONCE_INIT;
static kp_mutex *tee_mutex;     /* serialises set-up and termination */
static kp_thread *tee_thread;   /* the running tee, or null */
static volatile int tee_ready;  /* set by the thread once its streams are open */
static volatile int tee_paused; /* drop what arrives while set */
static int pipe_write = -1;     /* the pipe's write end, -1 when closed */
static int saved_stdout = -1;   /* previous standard output, -1 when none */
static int saved_stderr = -1;   /* previous standard error, -1 when none */

static void make_tee_mutex(void)
{
    tee_mutex = kp_mutex_new();
}

/* Locks the tee mutex (made once; the process cannot run without it). 0 or -1. */
static int tee_lock(const char *who)
{
    if (kp_once(&tee_once, make_tee_mutex) != 0 || tee_mutex == nullptr) {
        if (TEE_TRACE) debugprintf("%s: failed to initialize mutex: '%s'\n", who, kp_strerror(errno));
        raise(SIGTERM);
        return -1;
    }
    if (kp_mutex_lock(tee_mutex) != 0) {
        if (TEE_TRACE) debugprintf("%s: failed to lock mutex: '%s'\n", who, kp_strerror(errno));
        return -1;
    }
    return 0;
}

static int tee_unlock(const char *who)
{
    if (kp_mutex_unlock(tee_mutex) != 0) {
        if (TEE_TRACE) debugprintf("%s: failed to unlock mutex: '%s'\n", who, kp_strerror(errno));
        return -1;
    }
    return 0;
}

int setup_stdfds(const char *path)
{
    if (path == nullptr) return -1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return -1;
    }
    if (fileno(stderr) < 0) {
        close(fd);
        return -1;
    }
    static const int targets[3] = {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO};
    for (int target : targets) {
        if (fd == target) continue;
        close(target);
        dup2(fd, target);
    }
    if (fd > STDERR_FILENO) close(fd);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return 0;
}

void release_thread_params(void *arg)
{
    kp_tee_params *tp = (kp_tee_params *)arg;
    if (tp == nullptr) return;
    if (tp->read_fd >= 0) close(tp->read_fd);
    free(tp->path);
    if (tp->file != nullptr) fclose(tp->file);
    if (tp->out != nullptr)
        fclose(tp->out);
    else if (tp->stdout_dup >= 0)
        close(tp->stdout_dup);
    free(tp);
}

void set_tee_thread_ready_event(void)
{
    tee_ready = 1;
}

void kp_tee_pause(void)
{
    tee_paused = 1;
}

void kp_tee_resume(void)
{
    tee_paused = 0;
}

unsigned int stagger_output_thread(void)
{
    kp_thread_test_cancel();
    return kp_thread_sleep(1000);
}

void restore_standard_file_descriptors(void)
{
    if (fileno(stdout) >= 0 && saved_stdout >= 0) {
        fflush(stdout);
        if (dup2(saved_stdout, STDOUT_FILENO) < 0) {
            if (TEE_TRACE)
                debugprintf("%s: failed to clone the stdout descriptor to the "
                            "original "
                            "value on termination, error: '%s'\n",
                            __func__, kp_strerror(errno));
        } else {
            close(saved_stdout);
            saved_stdout = -1;
        }
    }
    if (fileno(stderr) >= 0 && saved_stderr >= 0) {
        fflush(stderr);
        if (dup2(saved_stderr, STDERR_FILENO) < 0) {
            if (TEE_TRACE)
                debugprintf("%s: failed to clone the stderr descriptor to the "
                            "original "
                            "value on termination, error: '%s'\n",
                            __func__, kp_strerror(errno));
            return;
        }
        close(saved_stderr);
        saved_stderr = -1;
    }
}

static void close_pipe_write(void)
{
    if (pipe_write < 0) return;
    if (close(pipe_write) != 0) {
        if (TEE_TRACE)
            debugprintf("%s: failed to close the pipe writing descriptor, error: '%s'\n", __func__,
                        kp_strerror(errno));
        return;
    }
    pipe_write = -1;
}

static void cleanup_params(void *arg)
{
    release_thread_params(arg);
}

uint64_t tee_output_thread(void *arg)
{
    kp_tee_params *tp = (kp_tee_params *)arg;
    uint64_t status = 2;
    pthread_cleanup_push(cleanup_params, tp);
    if (tp->path == nullptr || (tp->file = kp_fopen(tp->path, "ae", KP_OPEN_PRIVATE)) == nullptr) {
        if (TEE_TRACE)
            debugprintf("%s: Failed to open the tee file '%s', error: '%s'\n", __func__,
                        tp->path ? tp->path : "(null)", kp_strerror(errno));
    } else if ((tp->out = fdopen(tp->stdout_dup, "w")) == nullptr) {
        if (TEE_TRACE)
            debugprintf("%s: Failed to open the tee stdout stream, error: '%s'\n", __func__,
                        kp_strerror(errno));
    } else {
        set_tee_thread_ready_event();
        char buf[TEE_CHUNK];
        unsigned long chunks = 0;
        for (;;) {
            ssize_t n = read(tp->read_fd, buf, sizeof buf);
            if (n == 0) {
                if (KP_DEBUG_ON(3)) debugprintf("%s: hit EOF, exiting the thread\n", __func__);
                status = 0;
                break;
            }
            if (n < 0) {
                int err = errno;
                if (TEE_TRACE)
                    debugprintf("%s: Failed to read from pipe, error: '%s'\n", __func__, kp_strerror(err));
                if (err == EBADF) break;
                if (err == EINTR) continue;
                unsigned int rc = stagger_output_thread();
                if (rc != 0) {
                    if (TEE_TRACE)
                        debugprintf("%s: Failed to stagger the thread, error: '%s'\n", __func__,
                                    kp_strerror(errno));
                    if (rc == 30) break;
                }
                continue;
            }
            if (tee_paused) continue;
            int fd = fileno(tp->file);
            kp_lockfile(fd, KP_LOCK_EXCLUSIVE);
            size_t w = fwrite(buf, 1, (size_t)n, tp->file);
            if (w == (size_t)n && (chunks < 100 || chunks % 100 == 0)) fflush(tp->file);
            kp_unlockfile(fd);
            if (w != (size_t)n && TEE_TRACE)
                debugprintf("%s: Failed to write to file, error: '%s'\n", __func__, kp_strerror(errno));
            if (fwrite(buf, 1, (size_t)n, tp->out) != (size_t)n && TEE_TRACE)
                debugprintf("%s: Failed to write to stdout stream, error: '%s'\n", __func__,
                            kp_strerror(errno));
            fflush(tp->out);
            chunks++;
        }
    }
    pthread_cleanup_pop(1);
    return status;
}

int setup_stdfds_tee(const char *path)
{
    return setup_stdfds_tee_ovr(path, tee_output_thread);
}

/* Puts the previous descriptors back after a failed set-up step. */
static void undo_redirect(void)
{
    restore_standard_file_descriptors();
    close_pipe_write();
}

static void terminate_at_exit(void)
{
    terminate_stdfds_tee();
}

int setup_stdfds_tee_ovr(const char *path, uint64_t (*routine)(void *))
{
    const char *who = "setup_stdfds_tee_ovr";
    if (tee_lock(who) != 0) return -1;
    int result = -1;
    kp_tee_params *tp = (kp_tee_params *)calloc(1, sizeof *tp);
    int fds[2];
    if (tp == nullptr) {
        if (TEE_TRACE) debugprintf("%s: failed to allocate the thread parameters\n", __func__);
        goto done;
    }
    tp->read_fd = tp->stdout_dup = -1;
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (TEE_TRACE)
            debugprintf("init_thread_params: failed to create pipe, error: '%s'\n", kp_strerror(errno));
        goto release;
    }
    tp->read_fd = fds[0];
    pipe_write = fds[1];
    if ((saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) < 0) {
        if (TEE_TRACE)
            debugprintf("init_thread_params: failed to obtain stdout reference, error: '%s'\n",
                        kp_strerror(errno));
        goto release;
    }
    if ((tp->stdout_dup = fcntl(saved_stdout, F_DUPFD_CLOEXEC, 3)) < 0) {
        if (TEE_TRACE)
            debugprintf("init_thread_params: failed to duplicate stdout reference, error: '%s'\n",
                        kp_strerror(errno));
        goto release;
    }
    if ((saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) < 0) {
        if (TEE_TRACE)
            debugprintf("init_thread_params: failed to obtain stderr reference, error: '%s'\n",
                        kp_strerror(errno));
        goto release;
    }
    if (path != nullptr && (tp->path = strdup(path)) == nullptr) {
        if (TEE_TRACE) debugprintf("init_thread_params: failed to create clone the output file name\n");
        goto release;
    }
    fflush(stdout);
    fflush(stderr);
    if (dup2(pipe_write, STDERR_FILENO) < 0) {
        if (TEE_TRACE)
            debugprintf("%s: failed to clone stderr descriptor, error: '%s'\n", __func__, kp_strerror(errno));
        goto release;
    }
    if (dup2(pipe_write, STDOUT_FILENO) < 0) {
        if (TEE_TRACE)
            debugprintf("%s: failed to clone stdout descriptor error: '%s'\n", __func__, kp_strerror(errno));
        goto release;
    }
    setvbuf(stderr, nullptr, _IONBF, 0);
    setvbuf(stdout, nullptr, _IONBF, 0);
    tee_ready = 0;
    tee_thread = kp_thread_new(routine, tp);
    if (tee_thread == nullptr) {
        if (TEE_TRACE) debugprintf("%s: failed to create pipe output thread\n", __func__);
        goto release;
    }
    if (kp_thread_start(tee_thread) != 0) {
        if (TEE_TRACE)
            debugprintf("%s: failed to start pipe output thread, error: '%s'\n", __func__,
                        kp_strerror(errno));
        kp_thread_destroy(tee_thread);
        tee_thread = nullptr;
        goto release;
    }
    /* From here the parameters belong to the thread. */
    {
        unsigned int rc = 12;
        for (int waited = 0; !tee_ready && waited < 60000; waited += 10) {
            rc = kp_thread_tryjoin(tee_thread, nullptr);
            if (rc != 12) break;
            kp_thread_sleep(10);
        }
        if (tee_ready) {
            result = 0;
        } else {
            if (rc == 0) {
                if (TEE_TRACE) debugprintf("%s: pipe output thread has exited prematurely\n", __func__);
            } else {
                if (TEE_TRACE)
                    debugprintf(
                        rc == 12
                            ? "setup_stdfds_tee_ovr: pipe output thread will be terminated due to thread "
                              "timeout\n"
                            : "setup_stdfds_tee_ovr: pipe output thread will be terminated due to thread "
                              "failure at startup\n");
                if (kp_thread_cancel(tee_thread) != 0 && TEE_TRACE)
                    debugprintf("%s: failed to cancel pipe thread, error: '%s'\n", __func__,
                                kp_strerror(errno));
                kp_thread_join(tee_thread, nullptr);
            }
            kp_thread_destroy(tee_thread);
            tee_thread = nullptr;
            undo_redirect();
        }
    }
    goto done;
release:
    undo_redirect();
    release_thread_params(tp);
done:
    if (kp_atexit(terminate_at_exit) != 0 && TEE_TRACE)
        debugprintf("%s: failed to setup cleanup routine execution at the exit, error: '%s'\n", __func__,
                    kp_strerror(errno));
    if (tee_unlock(who) != 0) result = -1;
    return result;
}

int terminate_stdfds_tee(void)
{
    const char *who = "terminate_stdfds_tee";
    if (tee_lock(who) != 0) return -1;
    int result = 0;
    if (tee_thread != nullptr) {
        restore_standard_file_descriptors();
        unsigned int rc = kp_thread_tryjoin(tee_thread, nullptr);
        if (rc == 12) {
            close_pipe_write();
            for (int waited = 0; rc == 12 && waited < 10000; waited += 10) {
                kp_thread_sleep(10);
                rc = kp_thread_tryjoin(tee_thread, nullptr);
            }
        }
        if (rc != 0 && rc != 78) {
            if (TEE_TRACE)
                debugprintf(
                    rc == 12
                        ? "terminate_stdfds_tee: pipe output thread will be terminated due to timeout at "
                          "shutdown\n"
                        : "terminate_stdfds_tee: pipe output thread will be terminated due to failure at "
                          "shutdown\n");
            if (kp_thread_cancel(tee_thread) != 0 && TEE_TRACE)
                debugprintf("%s: failed to cancel pipe thread, error: '%s'\n", __func__, kp_strerror(errno));
            else
                kp_thread_join(tee_thread, nullptr);
            result = -1;
        }
        if (kp_thread_destroy(tee_thread) == 0) {
            tee_thread = nullptr;
            tee_ready = 0;
        } else {
            result = -1;
        }
    }
    close_pipe_write();
    if (saved_stdout >= 0) close(saved_stdout);
    if (saved_stderr >= 0) close(saved_stderr);
    saved_stdout = saved_stderr = -1;
    if (tee_unlock(who) != 0) result = -1;
    return result;
}
