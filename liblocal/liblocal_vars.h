/*
** The portability library's two state blocks: one per process (liblocal_p)
** and one per thread (liblocal_t), with their accessors. Each field belongs
** to the module named in its comment; nothing else touches it.
*/
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <time.h>

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_lock.h"

#define KP_ERRINFO_RING_SIZE 32   /* errinfo slots per thread */
#define KP_NUMBUF_COUNT 20        /* rotating number-text buffers per thread */
#define KP_NUMBUF_SIZE 65         /* bytes of one number-text buffer */

/* Per-process state; made once by get_liblocal_p_varp(). */
typedef struct liblocal_p {
    int shutdown_stdio;            /* 1: kp_shutdown_stdio acts (BXR_SHUTDOWN_STDIO) */
    FILE *rendered_log;            /* rendered message log, or null */
    FILE *raw_log;                 /* raw message log, or null */
    char *rendered_log_path;       /* heap path of the rendered log, or null */
    struct errinfo *(*log_dtls_query)(const char *, const char *, int *, int *, char **, int *,
                                      char **); /* set by setlog_dtls_query_func, or null */
    char **envp;                   /* own copy of the environment, NAME=value, null-terminated */
    kp_mutex *env_lock;            /* guards envp */
    int log_also;                  /* 1: every msg_print also goes to the message log */
} liblocal_p;

/* Per-thread state; made on first use by get_liblocal_t_varp(). */
typedef struct liblocal_t {
    errinfo saved_err;             /* the errinfo kept by err_save (empty: no text) */
    olderrinfo legacy_err;         /* legacy error value of err_setall (code, heap text) */
    int legacy_msgnum;             /* legacy error value: message number of its literal, or 0 */
    struct errinfo **err_ring;     /* KP_ERRINFO_RING_SIZE reusable errinfo slots */
    int err_ring_index;            /* slot handed out last */
    int err_ring_count;            /* number of slots in err_ring */
    struct structext **stx_ring;   /* reusable structext slots */
    int stx_ring_index;            /* slot handed out last */
    int stx_ring_count;            /* 32, 64 or 128 slots */
    char *accrued_text;            /* accrued error text (heap), or null */
    int accrue;                    /* 1 while errors are accrued */
    char *path_buf;                /* conversion buffer for system-call paths, made on first use */
    unsigned int rand_seed;        /* random-number seed of the formatting module */
    int (*val_compare)(const void *, const void *); /* comparison of sorted value lists */
    char *grow_buf[3];             /* growing text buffers (value lists, attribute text, encodings) */
    size_t grow_size[3];           /* allocated size of each growing buffer */
    char ctime_buf[64];            /* text of the thread-safe ctime form */
    char asctime_buf[64];          /* text of the thread-safe asctime form */
    struct tm tm_utc;              /* broken-down UTC time */
    struct tm tm_local;            /* broken-down local time */
    struct group grent;            /* group entry */
    char *grent_buf;               /* text buffer of grent */
    size_t grent_size;             /* size of grent_buf */
    struct passwd pwnam;           /* user entry looked up by name */
    char *pwnam_buf;               /* text buffer of pwnam */
    size_t pwnam_size;             /* size of pwnam_buf */
    struct passwd pwuid;           /* user entry looked up by id */
    char *pwuid_buf;               /* text buffer of pwuid */
    size_t pwuid_size;             /* size of pwuid_buf */
    void *saved_user;              /* user context saved before impersonation, or null */
    FILE *dbg_stream;              /* thread debug stream, or null */
    int dbg_handed_in;             /* 1: dbg_stream was supplied by the caller, not ours to close */
    int numbuf_index;              /* next of the rotating number buffers */
    char numbuf[KP_NUMBUF_COUNT][KP_NUMBUF_SIZE]; /* rotating number-text buffers */
    char *trace_id;                /* trace id shown in log lines, or null */
    char *yrmi_text;               /* first error of the thread printed to standard error, or null */
} liblocal_t;

/* Cached process block; null until get_liblocal_p_varp() first runs. */
extern liblocal_p *Global_liblocal_p_varp;

/* The process block, made once; never null. */
liblocal_p *get_liblocal_p_varp(void);

/* The calling thread's block, made on first use; never null. Freed at thread exit. */
liblocal_t *get_liblocal_t_varp(void);

/* Make a zeroed process block (retries until memory is had); never null. */
liblocal_p *liblocal_p_init(void);
/* Free a process block and everything it holds; null is ignored. */
void liblocal_p_clean(liblocal_p *p);
/* Make a thread block with its rings (retries until memory is had); never null. */
liblocal_t *liblocal_t_init(void);
/* Free a thread block and everything it holds; null is ignored. */
void liblocal_t_clean(void *t);
