/*
** Error objects: the errinfo value that every failing procedural function
** returns, the per-thread ring it comes from, the error-type tables with
** their texts and severities, the saved and accrued errors, the legacy
** error value, and the texts of RPC status codes.
*/
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "liblocal/kp_structext.h"

/* Code of the accrued error chain returned by blow_err. */
#define ERR_ACCRUED_CODE (-10001)

/* Highest error type a table can be registered for. */
#define ERR_TYPE_MAX 34

/* Code of an errinfo: type * 10000 + severity * 1000 + number (0..999). */
#define ERR_CODE_TYPE(code) ((code) / 10000)
#define ERR_CODE_SEVERITY(code) (((code) / 1000) % 10)
#define ERR_CODE_NUMBER(code) ((code) % 1000)

/* Error types with built-in tables. */
#define ERR_TYPE_SYSTEM   1
#define ERR_TYPE_RPC      2
#define ERR_TYPE_RAP      3
#define ERR_TYPE_VDM      5
#define ERR_TYPE_MDB      8
#define ERR_TYPE_JOBS     9
#define ERR_TYPE_GSS      12
#define ERR_TYPE_SSL      13
#define ERR_TYPE_OPENSSL  14
#define ERR_TYPE_MARDEX   15
#define ERR_TYPE_SSNCHNL  16
#define ERR_TYPE_SYSTEM2  18
#define ERR_TYPE_VSS      19
#define ERR_TYPE_AUTHC    24
#define ERR_TYPE_MSGBUS   25
#define ERR_TYPE_SQLITE   27

/* Severities. */
#define ERR_SEV_INFO     0
#define ERR_SEV_NOTICE   1
#define ERR_SEV_WARNING  2
#define ERR_SEV_ERROR    3
#define ERR_SEV_SEVERE   4
#define ERR_SEV_CRITICAL 5

/* An error or message value. A zeroed record is empty and valid. */
typedef struct errinfo {
    int32_t code;         /* type * 10000 + severity * 1000 + number */
    char *text;           /* heap rendered message, or null */
    int64_t time;         /* creation time, seconds since the epoch */
    uint32_t thread;      /* creating thread (low 32 bits of pthread_self) */
    int32_t pid;          /* process id of the process message state */
    int32_t activity_id;  /* process activity id current at creation */
    char host[64];        /* host name of the process message state */
    char *program;        /* heap program name, or null */
    structext stx;        /* the structured message; msgnum -5 marks a free ring slot */
} errinfo;

/* An old-style error value. */
typedef struct olderrinfo {
    int code;    /* as errinfo.code */
    char *text;  /* heap text, or null */
} olderrinfo;

/* ---- making errinfos ---- */

/*
** An errinfo from the calling thread's ring: message msgid, code (a
** severity 0 is completed from the type's table), form and one (int kind,
** value) pair per argument slot the form uses; a kind-52 value is an errinfo
** pointer. Stamped with the time, thread, pid, activity id, host and program.
** Null for a null form. The result stays valid until the thread has taken 32
** further slots; release its contents early with err_free, never free() it.
*/
errinfo *msg_create(int msgid, int code, const char *form, ...);
#ifdef __cplusplus
/* The pairs are checked when the caller is built (kp_msgpairs). */
#define msg_create(...) KP_MSGPAIRS_CHECKED(msg_create, 3, __VA_ARGS__)
#endif
/* msg_create with a variable-argument list of the pairs. */
errinfo *msg_vcreate(int msgid, int code, const char *form, va_list ap);

/* A ring errinfo holding a deep copy of stx, its text rendered from it. Null for a null stx. */
errinfo *msg_create_from_structext(int code, const structext *stx);

/* A ring errinfo from a parsed stbuf text; null when the text does not parse. */
errinfo *msg_create_from_stbuf(int code, const char *stbuf);

/*
** A ring errinfo from a literal "msgid:text": the text after the first ':' is
** its form (no arguments), the number before it its message number. Null for
** a null literal or one without ':'.
*/
errinfo *msg_create_from_mlit(int code, const char *mlit);

/* A ring errinfo from an old-style (code, text): form "%s" with text as a kind-0 argument. */
errinfo *msg_create_from_olderrinfo(int code, const char *text);

/*
** The calling thread's next ring slot, emptied (contents of a slot still in
** use are freed) with message number 0. Never null.
*/
errinfo *msg_get_next_errinfo(void);

/* Frees the text, program and structured message of e (null ignored); marks it free (-5). */
void msg_free(errinfo *e);
/* msg_free; returns 0. */
int err_free(errinfo *e);
/* The text of e: "" for null or for one without text. */
const char *err_text_of(const errinfo *e);

/* Sets the activity id of e (null ignored). */
void msg_set_act_id(errinfo *e, int id);
/* Next value of the process activity-id counter: 2 first, up to 63999, then 1 again. */
int msg_get_act_id(void);

/* ---- codes, types and severities ---- */

/*
** An errinfo for error number code % 1000 of a type's table, severity
** (code / 1000) % 10 (0: the table's), the table's text as its argument.
*/
errinfo *err_set(int type, int code);

/*
** An errinfo with form "%s" and text (null: "null") as a kind-24 argument;
** its code is code with its type replaced by type.
*/
errinfo *err_setstr(int type, int code, const char *text);

/*
** Fills the calling thread's legacy error value: code number + type * 10000
** + severity * 1000 (severity 0: the table's), text a copy of text or, when
** null, of the table's text. Returns the thread's value (valid until the next
** err_setall of the thread; do not free).
*/
olderrinfo *err_setall(int type, int severity, int number, const char *text);

/* The code of (type, severity, number); severity 0 is replaced by the table's severity. */
int err_setsev(int type, int severity, int number);

/*
** Registers the table of type (0..34; others ignored): count numbers, a
** name (cut at 127 bytes), texts[0..count] and severities[0..count]. Both
** arrays are kept by reference and must live as long as the process (or
** until err_unsetall).
*/
void err_settype(int type, int count, const char *name, const char *const *texts, const int *severities);

/* Forgets every table; the built-in ones are made again on next use. */
void err_unsetall(void);

/* "info", "notice", "warning", "error", "severe" or "critical"; "info" for any other value. */
const char *err_sevdesc(int severity);
/* The registered name of types 1..33, else "Veltrane Data Manager". */
const char *err_typedesc(int type);

/* Writes e to standard error; returns 0 (null ignored). */
int err_print(const errinfo *e);

/*
** err_setstr(code / 10000, code, text) of the old-style value, whose text is
** then freed and cleared. old may be null (gives null).
*/
errinfo *err_move_to_varp(olderrinfo *old);

/*
** Zeroes dst (its old contents are not freed), then copies src deeply into
** it; a null src leaves it zeroed. dst may be null (nothing happens); src ==
** dst changes nothing.
*/
void err_dup2(const errinfo *src, errinfo *dst);
/* A deep copy of e in the next ring slot. */
errinfo *err_dup(const errinfo *e);

/* old = (e's code, heap copy of its text); a null e gives (0, null). old may be null. */
void err_conv2(const errinfo *e, olderrinfo *old);

/*
** Keeps a deep copy of e as the thread's saved errinfo (replacing the old
** one) and returns it. e may be null (the saved errinfo is then emptied).
*/
errinfo *err_save(const errinfo *e);

/*
** Copies saved (may be null: gives null) into the next ring slot and frees
** the saved contents. Returns the ring copy.
*/
errinfo *err_restore(errinfo *saved);

/*
** While the thread is accruing (after blow_err), prepends text to the thread's
** chain as "text->(chain)". Returns 0.
*/
int err_accrue(const char *text);

/*
** Turns accruing on for the thread. Returns null when nothing was accrued,
** else a ring errinfo with code -10001 holding the chain; with clear set the
** chain is forgotten.
*/
errinfo *blow_err(int clear);

/*
** The literal "msgid:text" of an RPC status in a literal buffer, or
** "Unknown error code: <status>" for a status outside 0..29.
*/
const char *rpc_errstr(int status);

/* For errno values 110, 113 and 111 prints a hint about the firewall or the services of host. */
void print_rpc_failure_info(int err, const char *host);
