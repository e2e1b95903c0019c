/*
** The resource-database handle: one operations table per kind of database,
** the network kind that forwards every operation to a RAP server, and the
** generic query and set routines every caller uses.
*/
#pragma once

#include "bxr/lib/rap/resdb_ops.h"
#include "bxr/lib/rap/resource.h"
#include "liblocal/kp_lock.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

/* The state of a network database. */
typedef struct resdb_net_state {
    kp_mutex *lock;   /* serialises the operations (create excepted) */
    CLIENT *clnt;     /* the binding (owned) */
    attrlist server;  /* copy of the server description, password removed */
    enum_t direction; /* sent with changes; 0 "to server" */
    int flag;         /* the further open flag; stored only */
} resdb_net_state;

/*
** *db = a network database bound to the RAP server that server names
** ("hostname", "ONC program number", "ONC version number", authentication
** attributes); flag is stored, direction goes with every change, encrypt is
** handed to rap_bind. A bind failure is returned and no handle made. Close
** with resdb_close.
*/
errinfo *resdb_net_encrypt(attrlist server, int flag, enum_t direction, resdb **db, int encrypt);
/* resdb_net_encrypt without encryption. */
errinfo *resdb_net(attrlist server, int flag, enum_t direction, resdb **db);
/* The binding of a network handle (null for null), for callers that reuse the connection. */
CLIENT *resnet_share_handle(resdb *db);

/*
** *out (cleared first) = the resources matching query with the attributes
** named in wanted (null: all), at most max; no match gives null and an
** empty list. The caller frees the list with reslist_free.
*/
errinfo *resdb_query(resdb *db, attrlist query, attrlist wanted, uint32_t max, reslist **out);
/*
** Updates r when its sequence number is not 0, creating it when the update
** finds no such resource; a resource with sequence number 0 is created.
*/
errinfo *resdb_set(resdb *db, resource *r);
/* Closes db (the close operation) and frees it; null does nothing. *dbp becomes null. */
void resdb_close(resdb **dbp);

/* Retries of the network database after sequence conflicts in this process. */
extern int32_t _Retries_Rap_Seq_Err;

/*
** A copy of attrs for a result: with wanted, a copy of wanted in which each
** attribute attrs has (names ignoring case) carries attrs' values; without,
** a copy of all of attrs.
*/
attrlist resdb_wanted_copy(attrlist attrs, attrlist wanted);
/*
** resdb_query where query values holding one of "\\.^$*[]" are patterns
** matched against the results (a resource lacking the attribute, or
** without values, is dropped unless BXR_REGEXP_OLD is "yes" or "y").
*/
errinfo *resdb_querypat(resdb *db, attrlist query, attrlist wanted, uint32_t max, reslist **out);
/* The sorted distinct values of "type" over all resources; null on failure. */
vallist resdb_types(resdb *db);
/* update, repeated with retries off while it fails with 33000-33999 other than 33018 (at most 100 times). */
errinfo *update_res_no_sequence_retry(resdb *db, resource *r);
/* retlist for the one identifier in text form. */
errinfo *rap_query_residstr(resdb *db, const char *id, attrlist wanted, reslist **out);
/* Client control time-out (seconds) and callout of a network handle. */
errinfo *resdb_timeout(resdb *db, long seconds);
errinfo *resdb_callout(resdb *db, void *callout);
/*
** For a resource with sequence number 0: retrieves it by identifier (the
** attributes that have values), merges what came back and takes the
** identifier and sequence number. Others are left alone.
*/
errinfo *resnet_refresh(resdb *db, resource *r);
