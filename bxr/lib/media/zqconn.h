/*
** The appliance connection of the catalogues: a pseudo RPC client whose
** operations do nothing and whose private part holds the storage target of
** the appliance and the attributes the connection was opened with.
*/
#pragma once

#include "bxr/lib/storage/fsys.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

#define ZQ_DEVPATH_MAX 4096 /* characters of a normalised device path */

/* The private part of a pseudo-client. */
typedef struct zq_private {
    fsys_handle *target;    /* kind 1 and its zqinfo (both owned) */
    attrlist attrs;         /* copy of the connection attributes (owned) */
    uint32_t inconsistency; /* 1 once an index record inconsistency was logged */
    vallist tracked_files;  /* files tracked by the index session (owned) */
    char *cur_recfile;      /* record file the index session works on (heap), or null */
    /* Called before a reservation tries the stub of a second, so that a kill
       once the stub is made leaves it known to the next run; non-zero passes
       the second over (another run noted it). Null: none. */
    int (*before_stub)(int64_t savetime, void *arg);
    void *before_stub_arg;
} zq_private;

/* The operations of every pseudo-client. */
extern const struct clnt_ops clntzq_ops;

/*
** Opens a catalogue connection to the appliance from attrs (not kept; a copy
** is). On success *clnt is the pseudo-client, freed with CLNT_DESTROY. On a
** failure of the device-path check *clnt is still set and the caller
** destroys it; on any other failure *clnt is null. Returns a ring errinfo.
*/
errinfo *zq_pconn(attrlist attrs, CLIENT **clnt);
/*
** The target handle for attrs: *target a new kind-1 handle with a new zqinfo
** (release both with zq_free_device_info), null on failure (ring errinfo).
*/
errinfo *get_device_info(attrlist attrs, fsys_handle **target);
/* Releases a handle of get_device_info and its record; null accepted. */
void zq_free_device_info(fsys_handle *target);
/* "quoralink max idle conns" as a number: 1 without it, 0 when it is not a number. */
uint32_t get_max_idle_conns(attrlist attrs);
/* The first "auth index" value of the connection (inside its list), or null. */
const char *get_client_name(CLIENT *clnt);
/* The first "auth index" value of attrs (inside attrs), or null. */
const char *get_client_name_from_attrs(attrlist attrs);
/* Frees a pseudo-client with its private part and ends its appliance session; null accepted. */
void clntzq_destroy(CLIENT *clnt);
/* 1 when clnt is a pseudo-client of this file, else 0. */
int is_zq_connection(CLIENT *clnt);
/* The private part of a pseudo-client, or null for any other client. */
zq_private *zq_get_private(CLIENT *clnt);

/* The database-load and record-cache locks of the index interface (null before the first zq_pconn). */
kp_mutex *idx_load_mutex(void);
kp_mutex *icachelist_mutex(void);
/* Sets the record-cache release run at process exit before the locks are destroyed (may be null). */
void zq_set_reccache_release(void (*release)(void));
