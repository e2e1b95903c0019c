/*
** Error records of the module library: every qvb_ operation that can fail
** returns one (null is success), naming the part of the library that made it,
** the kind of failure and, mostly, a numbered message for the user.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Components: the part of the library that made a record. */
#define QVB_COMP_CLIENTATTR 3 /* client attributes */
#define QVB_COMP_LOGGER 4     /* the logger */
#define QVB_COMP_UTIL 7       /* memory, files, strings, host names and passwords */
#define QVB_COMP_PARAMLIST 9  /* parameter lists */
#define QVB_COMP_PARAM 10     /* single parameters */

/* Codes: the kind of failure; callers test some of them. */
#define QVB_ERR_NOMEM 1       /* out of memory */
#define QVB_ERR_NOSTREAM 2    /* no standard stream is available */
#define QVB_ERR_INVALID 3     /* null handle, invalid destination, wrong type, invalid definition */
#define QVB_ERR_NOPARAM 9     /* no parameter of that name */
#define QVB_ERR_MISSING 13    /* a required argument is missing or invalid */
#define QVB_ERR_BADVALUE 15   /* an invalid value */
#define QVB_ERR_SYSTEM 16     /* a file or system call failed */
#define QVB_ERR_CONVERT 17    /* already initialised, or a value that cannot be converted */
#define QVB_ERR_ALREADYSET 20 /* the parameter has already been set */
#define QVB_ERR_NAMEVALUE 27  /* a NAME=VALUE text does not parse */
#define QVB_ERR_CLIENTNAME 34 /* the backup server lookup of a client name failed */
#define QVB_ERR_OVERFLOW 37   /* a fixed-size buffer would have overflowed */

/* Bytes of the static record's function-name buffer. */
#define QVB_NOMEM_NAME_SIZE 1024

typedef struct qvb_err_t {
    int is_static;      /* 1 only in No_mem_err */
    uint64_t component; /* QVB_COMP_*: who made the record */
    uint64_t code;      /* QVB_ERR_*: the kind of failure */
    char *function;     /* name of the library function that failed (owned) */
    int sys_errno;      /* errno when the record was made */
    errinfo *message;   /* the user-facing message (owned), or null */
} qvb_err_t;

/* The one record handed out for every out-of-memory failure. */
extern qvb_err_t No_mem_err;

/*
** A new record without message for function (may be null), component and
** code; the static No_mem_err, filled likewise, for code 1 or when no record
** can be allocated. Free with qvb_err_free.
*/
qvb_err_t *qvb_err_create(const char *function, uint64_t component, uint64_t code);
/* Replaces err's message by a deep copy of info; nothing when either is null. */
void qvb_err_set_info(qvb_err_t *err, const errinfo *info);
/* qvb_err_create, then qvb_err_set_info with info. */
qvb_err_t *qvb_err_create_with_info(const char *function, uint64_t component, uint64_t code,
                                    const errinfo *info);
/* A copy of err's message in the thread's message ring, or null. */
errinfo *qvb_err_dup(const qvb_err_t *err);
/* A new string (caller frees) with err's message rendered in the C locale, or null. */
char *qvb_err_text(const qvb_err_t *err);
/* As qvb_err_text, rendered in the process locale. */
char *qvb_err_text_local(const qvb_err_t *err);
/* Frees err and what it holds; No_mem_err is cleared instead; null is ignored. */
void qvb_err_free(qvb_err_t *err);

struct qvb_logger_s;
/*
** Writes info and a line with its type, severity and number to logger at
** level 5; without logger the line goes to the debug output when the debug
** level asks for it. Nothing for a null info.
*/
void qvb_err_dump(struct qvb_logger_s *logger, const errinfo *info);
/*
** Dumps info without logger; 1 when its severity is 3, its code -13, or its
** code lies in 20000..29999 with a number other than 0 and 10; else 0.
*/
int qvb_err_classify(const errinfo *info);
/*
** Sends info as an indication of the current job (source name) on standard
** error, posts the answer with dest and frees it; nothing when info or name
** is missing.
*/
void qvb_report_job_error(const errinfo *info, int dest, const char *name);

#ifdef __cplusplus
}
#endif
