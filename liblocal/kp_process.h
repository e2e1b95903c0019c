/*
** Child processes: programs started (optionally as another user) with a
** controlled environment and standard descriptors, functions run in a
** forked child, reaping, and signal names.
*/
#pragma once

#include "liblocal/kp_socket.h"
#include "liblocal/kp_spawnuser.h"

#include <stdint.h>
#include <sys/types.h>

/* Flags of spawn_as_user. */
#define SPAWN_WAIT 0x1 /* wait for the child and judge its end */
#define SPAWN_NEWSESSION                                                                                     \
    0x4 /* the child starts a session (standard input closed, missing ones on /dev/null) */
#define SPAWN_NULLSTDFDS 0x8   /* standard input, output and error are /dev/null */
#define SPAWN_CORESDIR 0x10    /* the child works in the program's folder under the cores folder */
#define SPAWN_OWNENV 0x20      /* only the given environment, not the process's own variables */
#define SPAWN_SHELL 0x40       /* run as /bin/sh -c with the quoted command line */
#define SPAWN_STATUSPIPE 0x200 /* a failure before the program starts is reported through a pipe */

/* Exit status of a child that could not start its program. */
#define SPAWN_EXEC_FAILED 76

/* 1 in a child between fork and exec (descriptor closing then stays quiet). */
extern int In_fork;

/*
** Starts argv[0] (UTF-8 argv, null-terminated) with flags. keep: nkeep
** descriptors (low 32 bits of each entry) left open; stdfds: three
** descriptors for 0, 1 and 2 (-1 keeps the own one) or null; envp: extra
** NAME=value texts or null; user: run as that user, or null; workdir:
** folder to start in, or null; noconv: argv is already in the locale's code
** set. The process id (with SPAWN_WAIT: only when the program ended with
** status 0), or -1 with errno.
*/
pid_t spawn_as_user(int flags, char *const argv[], const int64_t *keep, int nkeep, const int *stdfds,
                    char *const envp[], const spawn_user_context *user, const char *workdir, int noconv);
/* spawn_as_user without user and folder, argv taken as it is. */
pid_t spawn(int flags, char *const argv[], const int64_t *keep, int nkeep, const int *stdfds,
            char *const envp[]);

/*
** Runs fn(arg) in a forked child, which then ends with status 0 (without
** the parent's at-exit handlers). The descriptors of parent_close are
** closed in the parent, those of child_close in the child (either may be
** null). The child's process id, or -1 with errno.
*/
pid_t spawnthread(void (*fn)(void *arg), void *arg, const kp_fd_set *parent_close,
                  const kp_fd_set *child_close);

/* waitpid retried when interrupted; its result. */
pid_t waitchild(pid_t pid, int *status, int options);
/* kill(2). */
int kp_kill(pid_t pid, int sig);
/* fd itself. */
int spawn_openfd(int fd);
/* close(2). */
int spawn_closefd(int fd);
/* "SIGHUP" ... for the usual signals, else the rendered message "Signal <n>". */
const char *signal_to_str(int sig);
/* "EXCEPTION_UNKNOWN". */
const char *exception_to_str(void);
/* SIGABRT. */
int exception_to_signal(void);
