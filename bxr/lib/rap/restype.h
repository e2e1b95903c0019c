/*
** The records of served resource types: attribute type information
** (resinfo), attribute handler registrations, query and retrieve handler
** nodes and type descriptions, with the flag bits and handler operations
** they share.
*/
#pragma once

#include "bxr/lib/rap/resource.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

/* Attribute flags of resinfo.ri_flags. */
#define ATTRF_RO 0x1             /* read-only: updates are refused */
#define ATTRF_HIDDEN 0x2         /* left out of printing unless asked for */
#define ATTRF_DYNAMIC 0x4        /* computed on retrieval; not logged as a change */
#define ATTRF_SINGLE 0x8         /* one value only */
#define ATTRF_NULLOK 0x10        /* may be empty */
#define ATTRF_NOCREATE 0x20      /* with ATTRF_RO and ATTRF_NOSTORE: fixed to its defaults */
#define ATTRF_KEY 0x40           /* the key attribute */
#define ATTRF_ENCRYPT 0x80       /* values are encrypted with the process attribute key */
#define ATTRF_NOSTORE 0x100      /* not written to stored resource text */
#define ATTRF_GUIRO 0x200        /* read-only in the user interface */
#define ATTRF_RADIO 0x400        /* shown as radio buttons */
#define ATTRF_TEMPLATE 0x800     /* template attribute */
#define ATTRF_DATE 0x1000        /* a date */
#define ATTRF_TRUNC 0x2000       /* the choices text was cut */
#define ATTRF_OWNED 0x4000       /* the record came from a type description */
#define ATTRF_REFCURRENT 0x20000 /* the reference choices are current */
#define ATTRF_FIXED 0x40000      /* set by the choice handler */
#define ATTRF_BOOLEAN 0x80000    /* a boolean */
#define ATTRF_ECHOMBT 0x100000   /* echo multibyte */
#define ATTRF_GUINOSORT 0x800000 /* unsorted in the user interface */
#define ATTRF_AUDIT 0x1000000    /* changes are audited */
#define ATTRF_FIXED_TO_DEFAULTS (ATTRF_RO | ATTRF_NOCREATE | ATTRF_NOSTORE)

/* Type flags of type_desc.td_flags. */
#define TYPEF_RO 0x1             /* resources cannot be created or deleted */
#define TYPEF_SINGLE 0x8         /* single instance */
#define TYPEF_NOAUTO 0x10        /* no instance is created by the database check */
#define TYPEF_REFCURRENT 0x20000 /* reference choices of the description are current */
#define TYPEF_AUDIT 0x1000000    /* creations and deletions are audited */

/* Handler operations: resource operations 1 to 16, attribute operations 32 to 512. */
#define HANDOP_CREATERES 1
#define HANDOP_DELETERES 2
#define HANDOP_UPDATERES 4
#define HANDOP_INITRES 8
#define HANDOP_CHECKRES 16
#define HANDOP_UPDATEATTR 32
#define HANDOP_RETREVATTR 64
#define HANDOP_CHECKATTR 128
#define HANDOP_INITATTR 256
#define HANDOP_TYPEATTR 512

#define NO_HELP_TEXT "No help information is available for this attribute."
#define NOT_DEFINED "Not_Defined"

struct resinfo;

/*
** The handler form: (handler data, the stored resource's attributes, the
** object, operation, database, type information). The object is an attrlist *
** of the resource for resource operations and the attr * (may be null) for
** attribute operations. Returns null or an error.
*/
typedef errinfo *(*rap_handler_fn)(void *data, attrlist *stored, void *object, int op, void *db,
                                   struct resinfo *info);

/*
** A query handler: appends to *ids the identifiers of at most limit resources
** matching query; *mtime (may be null) receives the modification time.
*/
typedef errinfo *(*query_handler_fn)(void *data, attrlist query, residlist **ids, int64_t *mtime,
                                     uint32_t limit, void *db);

/* A retrieve handler: fills r (by its identifier) with the attributes named in select (null: all). */
typedef errinfo *(*retrv_handler_fn)(void *data, resource *r, attrlist select, void *db);

/* Where the choices of an attribute come from. */
typedef struct resinfo_ref {
    void *rr_db;       /* database to query (not owned) */
    attrlist rr_query; /* the query (owned) */
    char *rr_attr;     /* attribute of the matching resources offered (owned) */
} resinfo_ref;

/* Type information of one attribute; kept in a doubly linked list. */
typedef struct resinfo {
    struct resinfo *next; /* following record, or null */
    struct resinfo *prev; /* previous record, or null */
    char *ri_name;        /* attribute name (owned) */
    uint32_t ri_flags;    /* ATTRF_* */
    char *ri_help;        /* help text (owned), or null */
    char *ri_type;        /* "string", "choice", "number", ... (owned), or null */
    int32_t ri_min;       /* range minimum */
    int32_t ri_max;       /* range maximum */
    vallist ri_choices;   /* the choices (owned) */
    vallist ri_defaults;  /* the defaults (owned) */
    char *ri_class;       /* class (owned), or null */
    char *ri_subclass;    /* subclass (owned), or null */
    int32_t ri_weight;    /* weight */
    resinfo_ref *ri_ref;  /* reference the choices are computed from (owned), or null */
    attr *ri_attr;        /* in lists bound to a resource: its attribute of that name (not owned) */
} resinfo;

/* One attribute handler registration of a type; kept sorted by attribute name. */
typedef struct attrhand {
    struct attrhand *next; /* following registration, or null */
    rap_handler_fn ah_fn;  /* the handler */
    void *ah_data;         /* its data (not owned) */
    void *ah_db;           /* the database handed to it (not owned) */
    resinfo *ah_info;      /* the attribute's type information (owned, one record) */
} attrhand;

/* One node of the query or retrieve handler list. */
typedef struct handnode {
    struct handnode *next;     /* following node, or null */
    query_handler_fn hn_query; /* query handler (query list), or null */
    retrv_handler_fn hn_retrv; /* retrieve handler (retrieve list), or null */
    void *hn_data;             /* handler data (not owned) */
    void *hn_db;               /* database (not owned) */
} handnode;

/* A registered resource type. */
typedef struct type_desc {
    struct type_desc *next; /* following type in registration order, or null */
    char *td_name;          /* type name (owned) */
    uint32_t td_flags;      /* TYPEF_* */
    void *td_db;            /* database handed to its handlers (not owned) */
    resid td_id;            /* identifier of its description resource */
    attrlist td_desc;       /* description resource (owned) */
    vallist td_classes;     /* type classes (owned) */
    vallist td_table;       /* type table (owned) */
    rap_handler_fn td_fn;   /* resource handler, or null */
    void *td_data;          /* its data (not owned) */
    attrhand *td_hands;     /* attribute handlers by name (owned) */
} type_desc;
