/*
** The module library's logger: one handle with several named destinations
** (standard output, standard error, log files), each with its own level,
** flags, line header and locks, and the write, trace and information-block
** operations over them.
**
** Thread safety: destinations are added and removed while one thread runs;
** writes from several threads are serialised per destination by its
** in-process lock (after qvb_logger_enable_locks), its lock file (when set)
** and, for a log file of its own, the file's write lock held for one write,
** which also keeps the writes of several processes apart.
*/
#pragma once

#include "agentbase/qvb/qvb_err.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Destination flags. */
#define QVB_LOG_TIMESTAMP 0x1          /* header: UTC time stamp and a blank */
#define QVB_LOG_PID 0x2                /* header: "(pid = %d) " */
#define QVB_LOG_TRACES 0x4             /* receives "Entering." and "Exiting." traces */
#define QVB_LOG_EXIT_ERRORS 0x8        /* exit traces with an error print the error's text */
#define QVB_LOG_DEBUGFILE 0x10         /* a file destination writes through the debug file */
#define QVB_LOG_NEWLINE 0x20           /* a line end after each text of the by-flag writes */
#define QVB_LOG_C_LOCALE 0x80          /* message objects rendered in the C locale */
#define QVB_LOG_POST 0x100             /* message objects posted to the message system */
#define QVB_LOG_HAS_DEBUGFILE 0x200    /* set by the library: writes to a debug file, closed on free */
#define QVB_LOG_THREAD_DEBUGFILE 0x400 /* with 0x10: the calling thread's debug file */
#define QVB_LOG_NARROW_MODE 0x800      /* asks for the narrower mode of a created log file */
#define QVB_LOG_TRACEID 0x1000         /* header: the thread's trace identifier, "[%s]" */

/* Mode of a log file the library creates, and of a lock file it makes anew. */
#define QVB_LOG_FILE_MODE 0640
#define QVB_LOCK_FILE_MODE 0600

/* One destination of a logger. */
typedef struct qvb_log_dest {
    uint32_t flags;            /* QVB_LOG_* */
    int level;                 /* writes of a level up to this one reach it */
    char *name;                /* unique in the logger, compared case-sensitively */
    char *std_name;            /* "stdout" or "stderr", or null */
    char *file_name;           /* path of a log file, or null */
    FILE *stream;              /* open during one write; kept between writes for a debug file */
    struct qvb_log_dest *next; /* next destination */
    int lock_fd;               /* cross-process lock file, or -1 */
    char *lock_path;           /* path of that lock file, or null */
    struct kp_mutex *mutex;    /* in-process lock, or null before qvb_logger_enable_locks */
} qvb_log_dest;

typedef struct qvb_logger_s {
    int nesting;         /* tabs that the indented write puts before a text */
    qvb_log_dest *dests; /* newest destination first */
} qvb_logger_t;

/* ---- management ---- */

/* A new logger whose one destination is name; null for an empty name or a destination that cannot be added.
 */
qvb_logger_t *qvb_logger_create(const char *name, uint32_t flags, int level);
/* Frees every destination and the logger; null is ignored. */
void qvb_logger_free(qvb_logger_t *logger);
/* Adds a destination at the head; an existing name is a success that changes nothing. */
qvb_err_t *qvb_logger_add_destination(qvb_logger_t *logger, const char *name, uint32_t flags, int level);
/* Unlinks and frees the destination of that name; an unknown name is a success. */
qvb_err_t *qvb_logger_delete_destination(qvb_logger_t *logger, const char *name);
/* The level of the named destination, or of all when name is null or empty. */
qvb_err_t *qvb_logger_set_level(qvb_logger_t *logger, const char *name, int level);
/* ORs flags into the named destination, or into all. */
qvb_err_t *qvb_logger_add_flags(qvb_logger_t *logger, const char *name, uint32_t flags);
/* Clears flags of the named destination, or of all. */
qvb_err_t *qvb_logger_clear_flags(qvb_logger_t *logger, const char *name, uint32_t flags);
/* Gets and releases each destination in turn; the first failure. */
qvb_err_t *qvb_logger_check(qvb_logger_t *logger);
/* Gives each destination without one an in-process lock. */
qvb_err_t *qvb_logger_enable_locks(qvb_logger_t *logger);
/* Opens the lock file path for the destinations "stdout" and "stderr"; returns null. */
qvb_err_t *qvb_logger_set_lock_file(qvb_logger_t *logger, const char *path);
/* Makes a copy of id the calling thread's trace identifier (none for null or empty). */
void qvb_logger_set_traceid(const char *id);
/* Nesting count plus one. */
void qvb_logger_indent(qvb_logger_t *logger);
/* Nesting count minus one, never below 0. */
void qvb_logger_outdent(qvb_logger_t *logger);
/* Locks dest and makes its stream ready for one write. */
qvb_err_t *qvb_logger_get_destination(qvb_log_dest *dest);
/* Ends one write: closes an own file, forgets a standard stream, unlocks. */
qvb_err_t *qvb_logger_release_destination(qvb_log_dest *dest);
/* Frees dest with its stream, debug file, names, lock file and lock. */
void qvb_logger_free_destination(qvb_log_dest *dest);

/* ---- writing (nothing on a null logger; a destination that cannot be got is skipped) ---- */

/* Destinations of level at least level; header; line end by flag. */
void qvb_logger_printf(qvb_logger_t *logger, int level, const char *form, ...)
    __attribute__((format(printf, 3, 4)));
/* Every destination; header; line end by flag. */
void qvb_logger_printf_all(qvb_logger_t *logger, const char *form, ...) __attribute__((format(printf, 2, 3)));
/* Every destination; header; no line end. */
void qvb_logger_write(qvb_logger_t *logger, const char *form, ...) __attribute__((format(printf, 2, 3)));
/* By level; header; no line end. */
void qvb_logger_write_level(qvb_logger_t *logger, int level, const char *form, ...)
    __attribute__((format(printf, 3, 4)));
/* Every destination; no header; line end by flag. */
void qvb_logger_printf_plain(qvb_logger_t *logger, const char *form, ...)
    __attribute__((format(printf, 2, 3)));
/* By level; no header; line end by flag. */
void qvb_logger_printf_plain_level(qvb_logger_t *logger, int level, const char *form, ...)
    __attribute__((format(printf, 3, 4)));
/* "\n" alone to every destination. */
void qvb_logger_newline(qvb_logger_t *logger);
/* The destination of that name, or all for null or empty; header; line end by flag. */
void qvb_logger_printf_to(qvb_logger_t *logger, const char *name, const char *form, ...)
    __attribute__((format(printf, 3, 4)));
/* As qvb_logger_printf_to with one tab per nesting level after the header. */
void qvb_logger_printf_indented(qvb_logger_t *logger, const char *name, const char *form, ...)
    __attribute__((format(printf, 3, 4)));
/* By level and kind: "stderr" needs mask bit 4, "stdout" bit 2, any other bit 1. */
void qvb_logger_printf_select(qvb_logger_t *logger, int level, int kinds, const char *form, ...)
    __attribute__((format(printf, 4, 5)));
/* A message object: by level when level_test, else all; a line end by flag when line_end. */
void qvb_logger_print_errinfo(qvb_logger_t *logger, const errinfo *info, int level, int level_test,
                              int line_end);
/* A message object to all, line end by flag. */
void qvb_logger_error_line(qvb_logger_t *logger, const errinfo *info);
/* A message object to all, no line end. */
void qvb_logger_error(qvb_logger_t *logger, const errinfo *info);
/* A message object by level, line end by flag. */
void qvb_logger_error_line_level(qvb_logger_t *logger, int level, const errinfo *info);
/* A message object by level, no line end. */
void qvb_logger_error_level(qvb_logger_t *logger, int level, const errinfo *info);
/* A record's text in the C locale to all ("NULL" when none); nothing without record or message. */
void qvb_logger_print_err(qvb_logger_t *logger, const qvb_err_t *err);
/* As qvb_logger_print_err in the process locale. */
void qvb_logger_print_err_local(qvb_logger_t *logger, const qvb_err_t *err);

/* ---- traces ---- */

/* "%s: Entering.\n" to the destinations with 0x4. */
void qvb_logger_entering(qvb_logger_t *logger, const char *function);
/* "%s: Exiting.\n", or with err the exit with its error, to those with 0x4 (or 0x8 with an error). */
void qvb_logger_exiting(qvb_logger_t *logger, const char *function, const qvb_err_t *err);
/* As qvb_logger_exiting with a message object. */
void qvb_logger_exiting_errinfo(qvb_logger_t *logger, const char *function, const errinfo *info);
/* "Started to call the '%s' function." at level 5. */
void qvb_logger_call_started(qvb_logger_t *logger, const char *function);
/* The outcome of a call: at level 3 with info's text, or at level 5 when it succeeded. */
void qvb_logger_call_finished(qvb_logger_t *logger, const char *function, const errinfo *info);

/* ---- information blocks ---- */

/* Gives the product name shown by qvb_logger_print_product_info. */
typedef const char *(*qvb_product_name_fn)(void);
/* Installs the product-name callback (null: the default). */
void qvb_logger_set_product_name_callback(qvb_product_name_fn callback);
/* The default product name: display name, version and build. */
const char *qvb_default_product_name(void);
/* The product and system information block at level 5. */
void qvb_logger_print_product_info(qvb_logger_t *logger);
/* The configuration file at path at level 5, password values masked; mode 1 also prints it. */
void qvb_logger_print_config_file(qvb_logger_t *logger, int mode, const char *path);

#ifdef __cplusplus
}
#endif
