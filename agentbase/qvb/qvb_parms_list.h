/*
** Parameter lists of the module library: a chain of typed parameters built
** from a module's definitions, set by name from text or attribute lists,
** read back as values or text, turned back into an attribute list and put
** into the environment. Aliases, states, a set-once mode and the recognised
** names of other modules shape what a set does. Records have component 9;
** those of the single parameters underneath keep their component 10.
**
** Thread safety: a list belongs to the thread that uses it; the putenv
** callback is process-wide and is replaced before threads start.
*/
#pragma once

#include "agentbase/qvb/qvb_err.h"
#include "agentbase/qvb/qvb_parm.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qvb_logger_s;

/* List modes. */
#define QVB_PARMS_LIST_OVERWRITE 0 /* every set overwrites */
#define QVB_PARMS_LIST_SET_ONCE 1  /* a parameter may be set once */

/* Deepest chain of aliases followed before a read or set gives up. */
#define QVB_PARMS_ALIAS_DEPTH 16

/* The tables of the parameters of other modules: null-ended arrays of null-ended definition arrays. */
typedef const qvb_parms_list_def *const *const *qvb_parms_recognized_t;

/* One node of a list; the head holds no parameter. */
typedef struct qvb_parms_list_t {
    int mode;                          /* in the head: QVB_PARMS_LIST_OVERWRITE or QVB_PARMS_LIST_SET_ONCE */
    qvb_parm_t *parm;                  /* the parameter; null in the head */
    errinfo *help;                     /* help text (owned, heap), or null */
    int is_set;                        /* 1 after a successful set */
    struct qvb_parms_list_t *next;     /* next node */
    struct qvb_logger_s *logger;       /* in the head: the logger of the list's messages (not owned) */
    qvb_parms_recognized_t recognized; /* in the head: other modules' names, or null */
} qvb_parms_list_t;

/* The putenv callback: puts name with the value text (may be null) into the environment. */
typedef qvb_err_t *(*qvb_parms_putenv_fn)(const char *name, const char *value);

/* ---- management ---- */

/* A new list head with logger (may be null) and mode; free with qvb_parms_list_free. */
qvb_parms_list_t *qvb_parms_list_create(struct qvb_logger_s *logger, int mode);
/* Null when list is given, else the record of a null list handle. */
qvb_err_t *qvb_parms_list_check(const qvb_parms_list_t *list);
/* Builds one parameter per definition of defs (a null-ended array) behind list, in reverse order. */
qvb_err_t *qvb_parms_list_init(qvb_parms_list_t *list, const qvb_parms_list_def *const *defs);
/* qvb_parms_list_init on the last node, so the new parameters follow the existing ones. */
qvb_err_t *qvb_parms_list_add(qvb_parms_list_t *list, const qvb_parms_list_def *const *defs);
/* Frees node and every node after it; null is ignored. */
void qvb_parms_list_free(qvb_parms_list_t *node);
/* A copy of node and every node after it, without the recognised tables. */
qvb_parms_list_t *qvb_parms_list_dup(const qvb_parms_list_t *node);
/* Replaces the list's logger. */
qvb_err_t *qvb_parms_list_set_logger(qvb_parms_list_t *list, struct qvb_logger_s *logger);
/* Sets the mode: 0 or 1. */
qvb_err_t *qvb_parms_list_set_mode(qvb_parms_list_t *list, int mode);
/* Installs the recognised tables (null disables them). */
qvb_err_t *qvb_parms_list_set_recognized(qvb_parms_list_t *list, qvb_parms_recognized_t tables);
/* Replaces the process-wide putenv callback (null: qvb_parms_putenv). */
void qvb_parms_list_set_putenv_callback(qvb_parms_putenv_fn callback);
/* Writes node and the following nodes to the destination dest of logger (all for null). */
void qvb_parms_list_dump(const qvb_parms_list_t *node, struct qvb_logger_s *logger, const char *dest);

/* ---- named access ---- */

/* *result = the node of the parameter name. */
qvb_err_t *qvb_parms_list_get_param(const qvb_parms_list_t *list, const char *name,
                                    qvb_parms_list_t **result);
/* The type of name, or 0 when the list or name is missing or unknown. */
int qvb_parms_list_get_type(const qvb_parms_list_t *list, const char *name);
/* The state of name, or QVB_PARM_UNSUPPORTED when the list or name is missing or unknown. */
int qvb_parms_list_get_state(const qvb_parms_list_t *list, const char *name);
/* *result = a copy of name's help in the thread's message ring. */
qvb_err_t *qvb_parms_list_get_help(const qvb_parms_list_t *list, const char *name, errinfo **result);
/* Gives name the help text help; the list takes over help's contents. */
qvb_err_t *qvb_parms_list_set_help(qvb_parms_list_t *list, const char *name, errinfo *help);
/* Reads name into *result, a variable of its type's kind (qvb_parm.h); an alias reads its target. */
qvb_err_t *qvb_parms_list_get(qvb_parms_list_t *list, const char *name, void *result);
/* *result = a new text of name's value (of the target for an alias). */
qvb_err_t *qvb_parms_list_get_string(qvb_parms_list_t *list, const char *name, char **result);
/* *result = a new copy of an alias's target name, or of name itself. */
qvb_err_t *qvb_parms_list_resolve_alias(const qvb_parms_list_t *list, const char *name, char **result);
/* Sets name to value (a text, or a vallist for a value-list parameter), whatever the mode. */
qvb_err_t *qvb_parms_list_overwrite(qvb_parms_list_t *list, const char *name, const void *value);
/* Sets name as the mode allows; a name only a recognised table knows is ignored with a message. */
qvb_err_t *qvb_parms_list_set(qvb_parms_list_t *list, const char *name, const void *value, int hint);
qvb_err_t *qvb_parms_list_set_hinted(qvb_parms_list_t *list, const char *name, const void *value);
qvb_err_t *qvb_parms_list_set_plain(qvb_parms_list_t *list, const char *name, const void *value);
/* 1 when a recognised table defines name, else 0. */
int qvb_parms_list_check_recognized(const qvb_parms_list_t *list, const char *name);
/* Sets a parameter from each attribute with values of attrs, in the list's order. */
qvb_err_t *qvb_parms_list_set_from_attrlist(qvb_parms_list_t *list, attrlist attrs);
/* Adds each parameter with a value (only the set ones with only_set) to *attrs_out. */
qvb_err_t *qvb_parms_list_to_attrlist(qvb_parms_list_t *list, attrlist *attrs_out, int only_set);
/* Hands name and its value's text to the putenv callback. */
qvb_err_t *qvb_parms_list_putenv(qvb_parms_list_t *list, const char *name);
/* The default callback: "NAME=VALUE" (or "NAME=") into the process environment. */
qvb_err_t *qvb_parms_putenv(const char *name, const char *value);

#ifdef __cplusplus
}
#endif
