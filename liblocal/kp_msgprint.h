/*
** Message printing: msg_print and msg_post write numbered messages to the
** terminal and to the process's message logs (a raw, machine-readable log
** and a rendered, readable one), with the hooks, flags and per-thread yrmi
** message around them.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "liblocal/kp_errinfo.h"

/* Destination flags of msg_print and msg_post. */
#define MSG_DEST_STDOUT   0x1    /* standard output */
#define MSG_DEST_STDERR   0x2    /* standard error */
#define MSG_DEST_LOG      0x8    /* the message log (raw log; also the rendered log) */
#define MSG_DEST_RENDERED 0x10   /* the rendered log */
#define MSG_DEST_AUDIT    0x20   /* only to the audit post function */
#define MSG_DEST_NOPREFIX 0x80   /* standard error without "id:program: " */
#define MSG_DEST_RAWTTY   0x100  /* msg_print: to the raw log instead of the terminal when one is open */
#define MSG_DEST_PARTIAL  0x200  /* the terminal line goes on after the text (a prompt): no newline added */

/* Message-log flags (kp_set_msg_log_flags, msg_log_open_custom). */
#define MSG_LOG_REDIRECT  0x1    /* standard output and error redirected into the log file */
#define MSG_LOG_OPEN      0x2    /* the file is opened as the message log */
#define MSG_LOG_TRUNCATE  0x4    /* open from empty (mode w) instead of appending */
#define MSG_LOG_READ      0x8    /* with MSG_LOG_TRUNCATE: open read-write (mode w+) */
#define MSG_LOG_RENDERED  0x10   /* the message log is a rendered log */
#define MSG_LOG_TEE       0x20   /* standard output and error teed into the log file */
#define MSG_LOG_THREAD    0x40   /* rendered lines carry thread, pid and activity id */
#define MSG_LOG_TRACEID   0x80   /* lines carry the thread's trace id in square brackets */
#define MSG_LOG_ALSO      0x200  /* every msg_print also goes to the message log */

#define MSG_LINE_MAX      18432  /* bytes of the form and arguments of a raw line, and of a rendered line */
#define MSG_YRMI_SIZE     1024   /* buffer of msg_get_yrmimsg */

/*
** Log-details query: for a log path and its owner text (may be null) fills
** what it knows of the size limit in MiB, the versions to keep, the rendered
** log path (heap text or null), the roll-over-by-size switch and the
** roll-over time of day (heap text "HH:MM" or null); outputs it cannot read
** keep the caller's values. Null on success, an errinfo on failure. The
** library frees the texts it receives.
*/
typedef struct errinfo *(*msg_log_dtls_query_fn)(const char *path, const char *owner, int *size_mb, int *versions,
                                                 char **rendered_path, int *rollover_by_size, char **rollover_time);

/* Post function of msg_set_post_func: takes over msg_post's logging path; returns msg_post's code. */
typedef int (*msg_post_fn)(int dest, errinfo *e);

/* Audit post function: gets every errinfo posted with MSG_DEST_AUDIT; returns an errinfo on failure or null. */
typedef errinfo *(*msg_audit_fn)(errinfo *e);

/*
** Message callback: gets each msg_print message rendered in the callback's
** locale, with the message id, the code and the destination flags; the last
** two values are 0 from msg_print.
*/
typedef int (*msg_callback_fn)(const char *text, long msgid, long code, long dest, long v4, long v5);

/*
** The log roll-over and standard-descriptor redirection that opening and
** closing a message log use. Installed once at start-up; a null member skips
** its step (roll-over then counts as done, redirection as not made). By
** default roll-over is check_log_file and the tee module redirects.
*/
typedef struct msg_log_methods {
    int (*check_log_file)(const char *folder, const char *base, int64_t limit, int versions); /* 1 or 0 (failed) */
    int (*setup_stdfds)(const char *path);      /* redirect standard output and error: 0 or negative */
    int (*setup_stdfds_tee)(const char *path);  /* tee standard output and error: 0 or -1 */
    int (*terminate_stdfds_tee)(void);          /* end the tee: 0 or -1 */
    void (*tee_pause)(void);                    /* discard what the tee reads */
    void (*tee_resume)(void);                   /* copy again */
} msg_log_methods;

/* Installs methods (copied), or the defaults when methods is null. */
void msg_log_config(const msg_log_methods *methods);

/* ---- printing ---- */

/*
** Prints message msgid with code (0..5: a bare severity) to the destinations
** dest, from form and one (int kind, value) pair per argument slot the form
** uses. With message time stamps on, or a log or audit destination, the
** message becomes an errinfo posted with msg_post; otherwise it is printed
** at once, localised, each line starting with the log time stamp. An error
** or critical message to standard error becomes the thread's yrmi message
** when it has none. A text without its closing newline gets one, so each
** message is one line of its own (on the terminal not with MSG_DEST_PARTIAL).
** A null form prints nothing.
** Returns 0.
*/
int msg_print(int msgid, int code, int dest, const char *form, ...);
#ifdef __cplusplus
/* The pairs are checked when the caller is built (kp_msgpairs). */
#define msg_print(...) KP_MSGPAIRS_CHECKED(msg_print, 4, __VA_ARGS__)
#endif
/*
** The brief terminal view of a run a person starts: a program that offers it
** calls msg_brief_offer once at start-up. From then on, where standard output
** is a terminal and the variable KEL_VERBOSE is unset, empty or "0", msg_print
** sends informational and notice messages meant for standard output to the
** raw log alone (when one is open) unless their text tells of a failure, and
** the engine keeps its information lines off the terminal. Elsewhere (a pipe,
** a file, the managing service) nothing changes.
*/
void msg_brief_offer(void);
/* 1 when the brief terminal view applies to this process, else 0. */
int msg_brief(void);
/*
** A line of the closing summary of the brief view: printf of form on standard
** output (a line end added when missing) where the view applies, nothing
** elsewhere, so that a pipe or a file reads what it read before.
*/
void msg_brief_print(const char *form, ...) __attribute__((format(printf, 1, 2)));
/* The path of the open rendered message log, or null; the library owns the text. */
const char *msg_log_path(void);
/* One row of a program's help on standard output: rendered as msg_print
** renders its text, but without the log's time stamp (help is read by people
** and scripts alike). */
void msg_print_help(int msgid, const char *form, ...);
#ifdef __cplusplus
#define msg_print_help(...) KP_MSGPAIRS_CHECKED(msg_print_help, 2, __VA_ARGS__)
#endif

/*
** Writes e to the destinations dest: the terminal, the raw log as a raw
** line and the rendered log as a rendered line, as the message-log flags
** say; a set post function takes over everything but terminal-only posts.
** e (may be null: nothing happens) is not freed. Returns 0, or the post
** function's result.
*/
int msg_post(int dest, errinfo *e);

/*
** For relaying a child's message: the raw line of e (header up to the
** program name; texts of kinds 0 and 24 cut to 511 bytes) or, with rendered
** set, its rendered line in locale (null: the process's), cut to fit buf of
** size bytes. Nothing when e, its form or buf is null or size is 0.
*/
void msg_printbuf(const errinfo *e, char *buf, size_t size, const char *locale, int rendered);

/* The rendered form of one errinfo, as the log renderers use it. */
typedef struct msg_rendered {
    char *msgid;        /* message id, "%d" (heap, 16 bytes) */
    char *code;         /* code, "%d" (heap, 16 bytes) */
    char *thread;       /* thread, "%d" (heap, 16 bytes) */
    char *pid;          /* process id, "%d" (heap, 16 bytes) */
    char *activity_id;  /* activity id, "%d" (heap, 16 bytes) */
    char *host;         /* host name (heap) */
    char *program;      /* program name (heap) */
    char *text;         /* rendered text in a render buffer, not owned */
} msg_rendered;

/* The record of e rendered in locale (null: the process's); null for a null e. Free with free_rendered_msgs. */
msg_rendered *msg_render(const errinfo *e, const char *locale);
/* Frees a record of msg_render; null is ignored. */
void free_rendered_msgs(msg_rendered *r);

/*
** Renders one raw log line (as written, time stamp first) in locale (null:
** the process's): the message id and its form and arguments are read back
** and rendered, escaped newlines dropped. Returns a render buffer, or null
** when the line is not a raw message line or does not parse.
*/
char *render_logline(const char *locale, const char *line);

/*
** The fixed start of a raw line for messages written where nothing may be
** allocated ("0 <time> 1 1 0 0 <pid> 0 <host> <program> SYSTEM notice"),
** into buf of size bytes. Returns buf (null for a null buf).
*/
char *msg_get_static_preamble(char *buf, size_t size);

/* ---- message logs ---- */

/*
** Opens the message log at path (owner is handed to the log-details query,
** may be null) with the message-log flags: limits from the query (2 MiB and
** 4 versions by default), rolled over first. Returns as msg_log_open_custom.
*/
FILE *msg_log_open(const char *path, const char *owner, int flags);

/*
** Sets the message-log flags to flags and opens the message log at path:
** with rollover set, the rendered log path of the log-details query is
** opened as the rendered log and both logs are rolled over first (limits
** size_mb, at most 500, and versions, at most 100). Flag MSG_LOG_REDIRECT or
** MSG_LOG_TEE captures standard output and error into the file. Returns the
** raw log (or with MSG_LOG_RENDERED the rendered log) when MSG_LOG_OPEN is
** set, else standard output when it was captured, else null; null also when
** the log cannot be opened. The library owns the stream: msg_log_close.
*/
FILE *msg_log_open_custom(const char *path, const char *owner, int flags, int size_mb, int versions,
                          int rollover);

/* Ends the tee when one runs and closes the message log (raw, or rendered with MSG_LOG_RENDERED). Returns 0. */
int msg_log_close(void);

/*
** Opens path (appending, UTF-8, unbuffered) as the rendered log, replacing
** (and closing) the one open before, and keeps a copy of the path. A file
** that cannot be opened changes nothing but writes a debug line. Null is
** ignored.
*/
void setup_rendered_logfile(const char *path);

/* ---- flags and hooks ---- */

/* Sets the message-log flags (MSG_LOG_*). */
void kp_set_msg_log_flags(int flags);
/* The message-log flags. */
int kp_get_msg_log_flags(void);

/* Replaces the calling thread's trace id by a copy of text; null or "" clears it. */
void msg_set_traceid(const char *text);

/* Sets the post function (null: none). */
void msg_set_post_func(msg_post_fn fn);

/* Sets the audit post function (null: none). */
void auditlog_set_post_func(msg_audit_fn fn);
/* The audit post function's result for e, or null when none is set. */
errinfo *msg_auditpost(errinfo *e);

/* Sets the message callback (null: none) and a copy of its locale text (may be null). */
void msg_callback_set(msg_callback_fn fn, const char *locale);
/* The callback's result for the values, or 0 when none is set. */
int msg_callback_call(const char *text, long msgid, long code, long dest, long v4, long v5);

/* Sets the log-details query (null: none). */
void setlog_dtls_query_func(msg_log_dtls_query_fn fn);

/* Pauses the tee of standard output and error: what arrives meanwhile is dropped. */
void msg_tee_pause(void);
/* Resumes the tee. */
void msg_tee_resume(void);

/* ---- yrmi message ---- */

/* Keeps a copy of text as the thread's yrmi message unless one is kept or text is null or "". */
void msg_set_yrmimsg(const char *text);

/*
** When the thread keeps a yrmi message: copies it into buf (MSG_YRMI_SIZE
** bytes, cut at 1023) and forgets it. Otherwise buf is left untouched. Null
** buf is ignored.
*/
void msg_get_yrmimsg(char *buf);
