/*
** The registry of served resource types: registration of types, attribute
** handlers, query and retrieve handlers; dispatch of resource and attribute
** operations to them; the change log ("MONITOR_RAP") and the audit entries.
** Registration happens at start-up on one thread; dispatch reads without locks.
*/
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/rap/restype.h"

#include <stdio.h>

struct svc_req;

#define RAP_ERR_NO_SUCH_TYPE 11     /* RAP error number: no such type */
#define RAP_ERR_NO_SUCH_RESOURCE 12 /* RAP error number: resource does not exist */
#define RAP_ERR_NULL_ARG 17         /* RAP error number: a required argument is null */
#define RAP_ERR_NO_TYPE_ATTR 27     /* RAP error number: no type attribute specified */
#define RAP_ERR_NO_SUCH_ATTR 30     /* RAP error number: no such attribute */
#define RAP_NEWKEY_LEN 16           /* bytes of a noted new attribute key */

/*
** Hooks and change-log state of the registry (rap_p.rp_hooks). No program of
** this system installs hooks; they are filled in by a serving program before
** it serves.
*/
typedef struct rap_hooks {
    errinfo *(*before_create)(attrlist *res); /* checked before create, or null */
    void (*create_failed)(attrlist changes);  /* a create failed, or null */
    errinfo *(*before_delete)(attrlist *res); /* called before delete, or null */
    void (*undo)(attrlist changes);           /* a delete failed after before_delete, or null */
    void (*after_retrieve)(resource *r);      /* after a type description was retrieved, or null */
    /* create check of authorization: (identity, new resource, extra argument), or null */
    errinfo *(*create_check)(const krzmauth_parms *id, attrlist res, void *arg);
    /* authorization: (access list name, identity, request, current, new), or null */
    errinfo *(*authorize)(const char *list, const krzmauth_parms *id, struct svc_req *req, attrlist cur,
                          attrlist res);
    /* pruning predicate of identifier lists: 0 removes the identifier, or null */
    int (*prune)(struct svc_req *req, const krzmauth_parms *id, const resid *rid);
    struct svc_req *current_request;       /* the RAP request being served, or null */
    char *log_name;                        /* change log file name (heap), or null: standard error */
    FILE *log_stream;                      /* change log stream kept open (owned), or null */
    int log_on;                            /* the change log switch */
    unsigned char new_key[RAP_NEWKEY_LEN]; /* noted new attribute key */
    int new_key_set;                       /* new_key is noted */
} rap_hooks;

/* The process hooks, made on first use (never null). */
rap_hooks *rap_get_hooks(void);
/* Frees hooks and what they own (null ignored); called by rap_p_clean. */
void rap_hooks_free(rap_hooks *hooks);

/* "HANDOP_CREATERES", ... for op; "Unknown rap operation" for any other value. */
const char *rap_op_to_str(int op);

/*
** Registers type name (an existing one is returned unchanged) with flags
** (TYPEF_*), help (null: "No resource type information is available."),
** database db and resource handler fn with data (fn may be null); classes
** and table are copied. Returns the type (owned by the registry).
*/
type_desc *type_init(const char *name, uint32_t flags, const char *help, void *db, rap_handler_fn fn,
                     void *data, vallist classes, vallist table);

/*
** Registers attribute name of t with flags (ATTRF_*), help, defaults (copied)
** and handler fn with data; ignored when t has the attribute already.
*/
void attrhand_set(type_desc *t, const char *name, uint32_t flags, const char *help, vallist defaults,
                  rap_handler_fn fn, void *data);

/* Query handler registration: inserted after the last (append non-zero) or before the first. */
handnode *queryhand_add(void *db, query_handler_fn fn, void *data, int append);
handnode *queryhand_set(void *db, query_handler_fn fn, void *data);
/* Retrieve handler registration, as the query handlers. */
handnode *retrvhand_add(void *db, retrv_handler_fn fn, void *data, int append);
handnode *retrvhand_set(void *db, retrv_handler_fn fn, void *data);

/* The built-in handlers over the registered types' descriptions. */
errinfo *queryhand_types(void *data, attrlist query, residlist **ids, int64_t *mtime, uint32_t limit,
                         void *db);
errinfo *retrvhand_types(void *data, resource *r, attrlist select, void *db);

/* Asks every query handler in order; *ids receives the identifiers of all (freed on error). */
errinfo *queryhand_call(attrlist query, residlist **ids, int64_t *mtime, uint32_t limit);

/*
** Fills r (by its identifier) from the first retrieve handler that has it,
** then lets the handlers of dynamic and encrypted attributes named in select
** (null: all) compute their values. op is recorded only.
*/
errinfo *retrvhand_call(resource *r, attrlist select, int op);

/*
** Dispatches resource operation op (HANDOP_*) of type on *res (the request's
** attributes) with *stored (the stored attributes; may be replaced).
*/
errinfo *reshand_call(const char *type, attrlist *res, attrlist *stored, int op);

/* reshand_call that also writes the change log and the audit entry for the caller id (may be null). */
errinfo *reshand_call_log(const char *type, resource *res, resource *stored, int op,
                          const krzmauth_parms *id);

/*
** The update of *stored by *res: checks, encryption, the type's check, then
** HANDOP_UPDATEATTR per attribute; with want_changes the logged pairs go to
** *changes (caller frees). With dry_run nothing is stored.
*/
errinfo *update_attrs(type_desc *t, attrlist *res, attrlist *stored, int want_changes, attrlist *changes,
                      int dry_run);

/* The completion and check of a new resource *res; *changes (may be null) gets its attributes. */
errinfo *update_attrs_for_create(type_desc *t, attrlist *res, attrlist *stored, attrlist *changes,
                                 const krzmauth_parms *id);

/* reshand_call with HANDOP_CHECKRES for the type of *res. */
errinfo *res_typecheck(attrlist *res);

/* Turns the change log on or off; off to on writes a CHANGED entry for res when a caller is known. */
void rl_enable(int on, attrlist res);

/* Sets the change log file (null: closes an open stream); keep_open opens it now (mode 0600). */
void setup_raplogfile(const char *name, int keep_open);

/* Notes a new attribute key (RAP_NEWKEY_LEN bytes) for re-encryption after the current update. */
void rap_crypt_notify_newkey(const unsigned char *key);

/* ---- the database-backed handlers and checks ---- */

struct resdb;

/*
** Default handlers over a resource database (db is a struct resdb *). The
** object of hand_res is the res_attrs of a resource record (its identifier
** follows it), as reshand_call_log hands it over.
*/
errinfo *hand_query(void *data, attrlist query, residlist **ids, int64_t *mtime, uint32_t limit, void *db);
errinfo *hand_retrv(void *data, resource *r, attrlist select, void *db);
errinfo *hand_res(void *data, attrlist *stored, void *object, int op, void *db, resinfo *info);
/* Installs hand_query and hand_retrv for db first in the handler lists. */
void defhand_init(struct resdb *db);

/*
** Checks db against the registered types: single-instance types keep one
** resource, types without TYPEF_NOAUTO get one, every resource is checked,
** stored again when the check changed it, and initialised; resources of
** unknown types are deleted.
*/
errinfo *resdb_typecheck(struct resdb *db);

/*
** An error of code offset + 30000 when a resource of type in db has name =
** the first value of a; null otherwise (also, with errno EINVAL, when a has
** no value).
*/
errinfo *resource_exists(struct resdb *db, const char *type, const char *name, const attr *a, int offset);
