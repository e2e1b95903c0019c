/*
** The resource-database handle and its operations table, one table per kind
** of database: what a caller handed a handle needs. The kinds and the
** generic routines are in bxr/lib/resdb/resdb.h.
*/
#pragma once

#include "bxr/lib/rap/resource.h"

#include <stdint.h>

struct resdb;

/* The operations of one kind of database, in slot order. */
typedef struct resdb_ops {
    errinfo *(*create)(struct resdb *db, resource *r);
    errinfo *(*del)(struct resdb *db, resource *r);
    errinfo *(*update)(struct resdb *db, resource *r);
    errinfo *(*append)(struct resdb *db, resource *r);
    errinfo *(*retrieve)(struct resdb *db, resource *r);
    errinfo *(*retlist)(struct resdb *db, residlist *ids, attrlist wanted, reslist **out);
    errinfo *(*getids)(struct resdb *db, attrlist query, uint32_t max, residlist **out);
    errinfo *(*modtime)(struct resdb *db, int64_t *out);
    errinfo *(*close)(struct resdb *db);
    errinfo *(*disable_io)(struct resdb *db, int on);
    errinfo *(*begin_update)(struct resdb *db);
    errinfo *(*end_update)(struct resdb *db);
    errinfo *(*check_idle)(struct resdb *db);
    errinfo *(*private_op)(struct resdb *db, int op, void *arg);
} resdb_ops;

/* A resource-database handle. */
typedef struct resdb {
    void *priv;           /* the kind's state */
    const resdb_ops *ops; /* the kind's operations */
} resdb;
