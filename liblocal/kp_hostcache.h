/*
** The level II host-name caches: one chain of names and addresses per host
** (with this host's own chain) and one per backup client, answering whether
** a name is this host and whether two names are the same host or client.
*/
#pragma once

#include "liblocal/kp_kpui.h"
#include "liblocal/kp_time.h"

#include <stdint.h>

#define HOSTLIST_DNS_MAX 131072      /* least maximum of the host table */
#define HOSTLIST_CLIENTS_MAX 1048576 /* least maximum of the clients table */
#define HOSTLIST_GROWTH 1024         /* slots added at a time */
#define HOSTLIST_ROOM 100            /* free slots maintenance keeps */
#define HOSTCACHE_TTL_DEFAULT 1800   /* positive and negative time-to-live, seconds */
#define HOSTCACHE_NAME_MAX 63        /* longest primary name handed out */
#define HOSTCACHE_FOREVER 2147483647 /* expiry of client facts with update styles 1 and 2 */

/* Status of an entry. */
#define HOSTLIST_STATUS_OK 0
#define HOSTLIST_STATUS_BUSY 1
#define HOSTLIST_STATUS_DELETED 2
#define HOSTLIST_STATUS_UNKNOWN_HOST 3

/* The cluster services the caches ask (filled by the cluster layer; by default no cluster is known). */
typedef struct kp_cluster_methods {
    int (*is_localvirthost)(const char *name); /* 1 when name is a virtual host active on this node */
} kp_cluster_methods;

/* Installs the cluster services (copied), or the defaults when null. */
void kp_cluster_config(const kp_cluster_methods *methods);

/* 1 when name (null: this host) denotes this host. */
int is_myname(const char *name);
/* 1 when a and b (null: this host) denote the same host. */
int samehost(const char *a, const char *b);
/* 1 when name is this host's or resolves to a live host chain. */
int is_validhostname(const char *name);
/* The host's canonical name (at most 63 characters; the caller frees it), or null. */
char *get_primaryhostname(const char *name);
/* 1 when a and b denote the same backup client; 0 when either is null. */
int sameclient(const char *a, const char *b);
/* The client's primary name (the caller frees it), or null. */
char *get_primaryclientname(const char *name);
/* Enters client name with exactly the given aliases (null-terminated, may be null). 1 or 0. */
int client_list_add_client(const char *name, char **aliases);
/* Forgets the chain of client name. */
void client_list_remove_byname(const char *name);
/* The clients table's update style (1 and 2: facts never expire). */
int get_client_cache_update_style(void);
/* Sets the update style. */
void set_client_cache_update_style(int style);
/* Copies the stored identifier of a live client into *id (cleared first). 1 when there is one, else 0. */
int get_cached_client_id(const char *name, kpui_t *id);
/* Stores id in a live client's chain head. 1, or 0 when the client is not live. */
int cache_client_id(const char *name, const kpui_t *id);
/* Sets the time-to-live values; a negative argument leaves that one. */
void dns_cache_set_ttls(int positive, int negative);
/* Carries out pending FlushDnsCache and PrintDnsCache requests. */
void dns_check_dbg_op(void);
/* Frees every entry of the host table and clears it. */
void free_dns_hostlist_cache(void);
/* Frees every entry of the clients table and clears it (update style back to 0). */
void free_client_hostlist_cache(void);

/* Clock of the expiries (seconds; a monotonic clock by default); null restores the default. */
void dns_cache_set_clock(time64_t (*now)(void));
/* Used slots, capacity and recorded maximum of the host table (clients 0) or the clients table (1). */
void hostlist_cache_info(int clients, int *used, int *capacity, int *maximum);
