/*
** Typed parameters of the module library: the definition a module declares
** for each parameter it accepts (name, type, default and limits, state), the
** record made from it, setting it from text with its checks, and reading it
** back as a typed value or as text. Every record returned has component 10.
*/
#pragma once

#include "agentbase/qvb/qvb_err.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qvb_logger_s;

/* Parameter types. */
#define QVB_PARM_CHAR 1    /* one character; get: char */
#define QVB_PARM_BOOL 2    /* TRUE, FALSE, YES, NO, ON, OFF in any case; get: int 1 or 0 */
#define QVB_PARM_LONG 3    /* decimal digits; get: int64_t */
#define QVB_PARM_STRING 4  /* text; get: a new copy (char *), null when empty */
#define QVB_PARM_LEVEL 5   /* backup level name; get: int level number */
#define QVB_PARM_TIME 6    /* date and time expression or "0"; get: uint64_t seconds */
#define QVB_PARM_VALLIST 7 /* value list; get: a new copy (vallist) */
#define QVB_PARM_ALIAS 8   /* the name of another parameter */

/* Parameter states. */
#define QVB_PARM_SUPPORTED 0   /* set and read as usual */
#define QVB_PARM_DEPRECATED 1  /* set with a warning */
#define QVB_PARM_UNSUPPORTED 2 /* refused on set and get */
#define QVB_PARM_IGNORED 3     /* a set succeeds with a message and stores nothing */

/* Operations of the typed functions. */
#define QVB_PARM_SET 1 /* store the given value, or the default when none is given */
#define QVB_PARM_GET 2 /* read the value into the caller's variable */

/* Bytes of the text qvb_parm_get_string makes. */
#define QVB_PARM_TEXT_SIZE 128

/* The definition of one parameter; a module declares a null-ended array of pointers to them. */
typedef struct qvb_parms_list_def {
    const char *name;       /* parameter name, compared exactly */
    int type;               /* QVB_PARM_CHAR .. QVB_PARM_ALIAS */
    const char *value_spec; /* default and limits by type, or null */
    int state;              /* QVB_PARM_SUPPORTED .. QVB_PARM_IGNORED */
} qvb_parms_list_def;

/* One typed parameter. */
typedef struct qvb_parm_t {
    char *name;       /* copy of the definition's name */
    int type;         /* QVB_PARM_* type */
    char *value_spec; /* copy of a non-empty default-and-limits text, or null */
    void *value;      /* the value text (char *), a vallist for QVB_PARM_VALLIST, or null */
    int initialized;  /* 1 after qvb_parm_init */
    int state;        /* QVB_PARM_* state */
} qvb_parm_t;

/* A new empty parameter; free with qvb_parm_free. */
qvb_parm_t *qvb_parm_new(void);
/* Fills parm from def and applies the default; an initialised parm stays unchanged. */
qvb_err_t *qvb_parm_init(qvb_parm_t *parm, const qvb_parms_list_def *def);
/* Frees parm with what it holds; null is ignored. */
void qvb_parm_free(qvb_parm_t *parm);
/* A copy of parm (its state 0); null for null or when memory is short. */
qvb_parm_t *qvb_parm_dup(const qvb_parm_t *parm);

/*
** The typed set and get: with QVB_PARM_SET, value is the text to store (a
** vallist for qvb_parm_vallist), null for the default; with QVB_PARM_GET it
** is the address of the caller's variable of the type's kind (see above).
*/
qvb_err_t *qvb_parm_char(qvb_parm_t *parm, unsigned int op, void *value);
qvb_err_t *qvb_parm_bool(qvb_parm_t *parm, unsigned int op, void *value);
qvb_err_t *qvb_parm_long(qvb_parm_t *parm, unsigned int op, void *value);
qvb_err_t *qvb_parm_string(qvb_parm_t *parm, unsigned int op, void *value);
qvb_err_t *qvb_parm_level(qvb_parm_t *parm, unsigned int op, void *value);
qvb_err_t *qvb_parm_time(qvb_parm_t *parm, unsigned int op, void *value);
qvb_err_t *qvb_parm_vallist(qvb_parm_t *parm, unsigned int op, void *value);
/* QVB_PARM_SET only, once: the value becomes a copy of the default-and-limits text (the target's name). */
qvb_err_t *qvb_parm_alias(qvb_parm_t *parm, unsigned int op);

/* *result = a new text of the value (null for an empty string); a value list cannot be converted. */
qvb_err_t *qvb_parm_get_string(qvb_parm_t *parm, char **result);
/* Writes the record's fields to the destination dest of logger (all when dest is null). */
void qvb_parm_dump(const qvb_parm_t *parm, struct qvb_logger_s *logger, const char *dest);

#ifdef __cplusplus
}
#endif
