/*
** Client identities for the index and media clients: the thread's client
** cache (cc_t) filled from the backup server's resource database, the index
** folder and index save-set names of a client, the browse and retention
** offsets its policies give a save set, and the start time of its index
** backups at a level.
*/
#pragma once

#include "bxr/lib/media/clientcache.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_time.h"

#include <stddef.h>
#include <stdint.h>

struct resdb;

#define CC_TEXT_SIZE 12288   /* bytes of the caller buffers of the text outputs */
#define CC_INDEX_NAME_MAX 63 /* characters of a client's folder name in the default index path */
#define CC_NAME_DIGEST 8     /* hex digits of the digest that keeps longer names apart */

/* ---- cache management ---- */
/* flag 0 clears the cache with its lists; the flag is kept either way. */
void set_policy_cache(int flag);
/* Queries go to db (borrowed, never closed here; null: none) from now on; the cache is cleared. */
void set_indexpath_db(struct resdb *db);
/* The next query opens server's database (null: the backup server's); ignored while one is borrowed. */
void set_indexpath_server(const char *server);
/* Loads client into the cache afresh (id may be null) and hands it to the server's client-list cache. */
void reload_client_cache(const char *client, const kpui_t *id);

/* ---- client information ---- */
/* The client's "client OS type" in out (CC_TEXT_SIZE bytes), or null when it has none. */
char *get_client_ostype(const char *client, char *out);
/* The client's index folder in out (CC_TEXT_SIZE bytes), made absolute with full set; null when none. */
char *get_index_path(const char *client, char *out, int full);
/* The client whose index folder is dir, in out (size bytes), or null. */
char *index_path_to_host(const char *dir, char *out, size_t size);
/* *out = a null-ended array of the distinct client names (caller frees each and the array); their count. */
int enum_hosts(char ***out);

/* ---- index save-set names and folders ---- */
/* "index:<client id>" in out (CC_TEXT_SIZE bytes); null when the client's id is not known. */
char *get_index_ss_name(const char *client, char *out);
/* "index:<client>" in out (CC_TEXT_SIZE bytes). */
char *get_index_ss_name_readable(const char *client, char *out);
/*
** The default index folder of client in out (size bytes): the installation's
** index folder, '/', the name lower-cased. A name longer than
** CC_INDEX_NAME_MAX characters keeps its first characters and ends in '-'
** and CC_NAME_DIGEST hex digits of a digest of the whole lower-cased name,
** so that two names sharing their first 63 characters get two folders.
*/
char *get_dflt_index_path(const char *client, char *out, size_t size);
/* The same below folder instead of the installation's index folder. */
char *get_index_path_from_dbdir(const char *client, const char *folder, char *out, size_t size);
/* A host name as a folder name and back: copied unchanged (bounded by size). */
char *idx_path_adjust_host_to_fs(const char *host, char *out, size_t size);
char *idx_path_revert_host_from_fs(const char *name, char *out, size_t size);

/* ---- policies ---- */
/* The name of a client id (as get_client_name_from_id). */
typedef errinfo *(*cc_id_to_name_fn)(const kpui_t *id, char **name);
/*
** *browse and *retention = the offsets from reftime that client's policies
** give the save set ssname of group (may be null) on server (null: the
** backup server); the indefinite offset when nothing decides.
*/
void bxr_get_client_policies(const char *client, const char *server, const char *ssname, const char *group,
                             time64_t reftime, cc_id_to_name_fn id_to_name, uint32_t *browse,
                             uint32_t *retention);
/* *offset = the retention offset of pool's policy at reftime; 0 when it has none. */
errinfo *get_pool_retention_offset(const char *pool, time64_t reftime, uint32_t *offset);
/* The offset from t of the end of the day that date (a time before t) is as far from t as. */
uint32_t bxr_time_to_offset(time64_t date, time64_t t);

/* ---- index start times ---- */
/* The backup time of ss (0 without one); *second (may be null) its second form. */
time64_t get_asof_time(const ss_t *ss, time64_t *second);
/* 1 when the client's index save sets of ssname below *time are anchored by a full; see the callers. */
int is_anchored_by_full(const char *client, time64_t *time, time64_t *asof, const char *ssname, int level,
                        time64_t *second);
/* The start time of the client's index backups at level before time; *second (may be null). */
time64_t get_index_stime(const char *client, const char *clientname, int level, time64_t time, time64_t *second);
