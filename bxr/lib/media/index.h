/*
** The index session handle and the table of its back end's operations,
** through which a session is released. Starting sessions, the dispatchers
** and both back ends come with the index client.
*/
#pragma once

#include "bxr/lib/media/bxrfx_rec.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

struct index_funcs;

#define PURGELIST_ITEMS 100

/* One node of a purge list (owned by the caller; free with index_purgelist_free). */
typedef struct purgelist_node {
    char *name;                      /* client name (heap) */
    uint32_t count;                  /* items used */
    uint64_t items[PURGELIST_ITEMS]; /* save times to purge */
    struct purgelist_node *next;     /* following node, or null */
} purgelist_node;

/* One index session; allocated zeroed by its back end's start operation. */
typedef struct index_handle {
    CLIENT *clnt;                    /* daemon's RPC client, or the appliance pseudo-client; not owned */
    uint32_t sess_word;              /* daemon: length of sess_data; appliance: start operation 0 to 3 */
    void *sess_data;                 /* daemon: session handle bytes; appliance: the session's database */
    const struct index_funcs *funcs; /* the back end's operations, null until a start succeeded */
} index_handle;

/* The result of one key of a multi-key lookup (owned by the caller, who frees ikr_recs). */
typedef struct index_key_result {
    bxrfx6_filter_key ikr_key; /* a path or a file id */
    uint32_t ikr_want;         /* records asked for this key */
    idxrec6a ikr_recs;         /* records found; empty before the lookup */
} index_key_result;

/* The 23 operations of one back end, in slot order (the names in alphabetical order). */
typedef struct index_funcs {
    int (*get_fs_namespace)(const char *path);                                 /* 0 */
    errinfo *(*index_connect)(const char *host, CLIENT **clnt, int retries);   /* 1: never through a handle */
    errinfo *(*index_delete_ss)(index_handle *h, bxrfx_times times, int wait); /* 2 */
    errinfo *(*index_end)(index_handle *h, int endop);                         /* 3 */
    void (*index_free_handle)(index_handle *h);                                /* 4 */
    errinfo *(*index_get_last_rec6)(index_handle *h, int64_t savetime, idxrec6 **rec); /* 5 */
    errinfo *(*index_hint)(index_handle *h, int hint);                                 /* 6 */
    errinfo *(*index_lookup)(index_handle *h, bxrfx_last **cursor, bxrfx_query *q, uint32_t *count,
                             idxrec6p **recs);                                  /* 7 */
    errinfo *(*index_lookup_1)(index_handle *h, bxrfx_query *q, idxrec6 **rec); /* 8 */
    errinfo *(*index_lookup_6)(index_handle *h, bxrfx_last **cursor, bxrfx6_query *q, uint32_t *count,
                               idxrec6p **recs); /* 9 */
    errinfo *(*index_lookup_by_multi_keys)(index_handle *h, bxrfx6_multi_query *q, bxrfx_last **cursor,
                                           bxrfx6_multi_lookup_res *res); /* 10 */
    errinfo *(*index_lookup_by_pathnames_in_timelist)(index_handle *h, uint32_t appid, int64_t *times,
                                                      uint32_t ntimes, uint32_t nkeys, index_key_result *keys,
                                                      uint32_t max, bxrfx_last **cursor,
                                                      uint32_t *found); /* 11 */
    errinfo *(*index_lookup_by_pathnames_in_timerange)(index_handle *h, uint32_t appid, int64_t first,
                                                       int64_t last, uint32_t nkeys, index_key_result *keys,
                                                       uint32_t max, bxrfx_last **cursor,
                                                       uint32_t *found); /* 12 */
    errinfo *(*index_lookup_by_pathnames_latest_in_timelist)(index_handle *h, uint32_t appid, int64_t *times,
                                                             uint32_t ntimes, uint32_t nkeys,
                                                             index_key_result *keys,
                                                             uint32_t *found); /* 13 */
    errinfo *(*index_lookup_by_pathnames_latest_in_timerange)(index_handle *h, uint32_t appid, int64_t first,
                                                              int64_t last, uint32_t nkeys,
                                                              index_key_result *keys,
                                                              uint32_t *found); /* 14 */
    errinfo *(*index_lookup_by_prefix_in_timelist)(index_handle *h, uint32_t appid, int64_t *times,
                                                   uint32_t ntimes, index_key_result *key, uint32_t level,
                                                   int levelcmp, uint32_t max, bxrfx_last **cursor); /* 15 */
    errinfo *(*index_lookup_by_prefix_in_timerange)(index_handle *h, uint32_t appid, int64_t first,
                                                    int64_t last, index_key_result *key, uint32_t level,
                                                    int levelcmp, uint32_t max, bxrfx_last **cursor); /* 16 */
    errinfo *(*index_multi_store)(index_handle *h, idxrec6a *recs, uint32_t *stored);                 /* 17 */
    errinfo *(*index_purge)(const char *server, purgelist_node *list); /* 18: never through a handle */
    errinfo *(*index_search_6)(index_handle *h, bxrfx_last **cursor, bxrfx6_search *s, uint32_t *count,
                               idxrec6p **recs);                      /* 19 */
    errinfo *(*index_set)(index_handle *h, attrlist attrs);           /* 20 */
    errinfo *(*index_store)(index_handle *h, idxrec6 *rec, int wait); /* 21 */
    errinfo *(*index_xdr_flush)(index_handle *h);                     /* 22 */
} index_funcs;

/* Stores the appliance table into *funcs. */
void index_set_zq_funcs(const index_funcs **funcs);

/* ---- connecting, starting and the dispatchers ---- */

/*
** Connects for index use: the appliance pseudo-client when the service
** attributes hold "Server independent client direct" = "True" (any case),
** else the index daemon. creds is the daemon's credential list.
*/
errinfo *index_pconn(krzmsvc_parms *parms, void *creds, CLIENT **clnt);
/* The index daemon connection to host (always the daemon back end). */
errinfo *index_connect(const char *host, CLIENT **clnt, int retries);
/*
** Starts a session on clnt; on success *h holds the table of the
** connection's back end. The appliance ignores name and wait.
*/
errinfo *index_start(CLIENT *clnt, const char *name, uint32_t appid, int startop, int wait, index_handle **h);

/* Dispatchers: the slot of the same name of h's table; only index_end checks h (141627). */
errinfo *index_end(index_handle *h, int endop);
errinfo *index_set(index_handle *h, attrlist attrs);
errinfo *index_hint(index_handle *h, int hint);
errinfo *index_store(index_handle *h, idxrec6 *rec, int wait);
errinfo *index_multi_store(index_handle *h, idxrec6a *recs, uint32_t *stored);
errinfo *index_delete_ss(index_handle *h, bxrfx_times times, int wait);
/*
** A session of its own on clnt (name, appid, startop as index_start takes
** them) that deletes the index entries of save time t and ends: the first
** error of the delete, else of the end.
*/
errinfo *index_delete_savetime(CLIENT *clnt, const char *name, uint32_t appid, int startop, int64_t t);
errinfo *index_lookup(index_handle *h, bxrfx_last **cursor, bxrfx_query *q, uint32_t *count, idxrec6p **recs);
errinfo *index_lookup_1(index_handle *h, bxrfx_query *q, idxrec6 **rec);
errinfo *index_lookup_6(index_handle *h, bxrfx_last **cursor, bxrfx6_query *q, uint32_t *count,
                        idxrec6p **recs);
errinfo *index_search_6(index_handle *h, bxrfx_last **cursor, bxrfx6_search *s, uint32_t *count,
                        idxrec6p **recs);
errinfo *index_xdr_flush(index_handle *h);
errinfo *index_get_last_rec6(index_handle *h, int64_t savetime, idxrec6 **rec);
errinfo *index_lookup_by_prefix_in_timerange(index_handle *h, uint32_t appid, int64_t first, int64_t last,
                                             index_key_result *key, uint32_t level, int levelcmp,
                                             uint32_t max, bxrfx_last **cursor);
errinfo *index_lookup_by_prefix_in_timelist(index_handle *h, uint32_t appid, int64_t *times, uint32_t ntimes,
                                            index_key_result *key, uint32_t level, int levelcmp, uint32_t max,
                                            bxrfx_last **cursor);
errinfo *index_lookup_by_pathnames_latest_in_timerange(index_handle *h, uint32_t appid, int64_t first,
                                                       int64_t last, uint32_t nkeys, index_key_result *keys,
                                                       uint32_t *found);
errinfo *index_lookup_by_pathnames_in_timerange(index_handle *h, uint32_t appid, int64_t first, int64_t last,
                                                uint32_t nkeys, index_key_result *keys, uint32_t max,
                                                bxrfx_last **cursor, uint32_t *found);
errinfo *index_lookup_by_pathnames_latest_in_timelist(index_handle *h, uint32_t appid, int64_t *times,
                                                      uint32_t ntimes, uint32_t nkeys, index_key_result *keys,
                                                      uint32_t *found);
errinfo *index_lookup_by_pathnames_in_timelist(index_handle *h, uint32_t appid, int64_t *times,
                                               uint32_t ntimes, uint32_t nkeys, index_key_result *keys,
                                               uint32_t max, bxrfx_last **cursor, uint32_t *found);
errinfo *index_lookup_by_multi_keys(index_handle *h, bxrfx6_multi_query *q, bxrfx_last **cursor,
                                    bxrfx6_multi_lookup_res *res);

/* Connection-level operations: the appliance reports them unsupported and succeeds. */
errinfo *index_rmhost(CLIENT *clnt, const char *client);
errinfo *index_crossck(CLIENT *clnt, const char *client);
errinfo *index_info(CLIENT *clnt, const char *client, uint32_t appid, bxrfx_query *q, bxrfx_stat *st);
errinfo *index_flush(CLIENT *clnt, const char *client);
/* Purges the save times of list from the index daemon of server (always the daemon back end). */
errinfo *index_purge(const char *server, purgelist_node *list);

/*
** Releases the session handle h (heap, from a back end's start) through slot
** 4 of its back end's table. A handle without a table (its start failed) is
** freed alone. Null does nothing.
*/
void index_free_handle(index_handle *h);

/* ---- time matches (bxrfx_time_match) ---- */

/*
** 1 when save time t passes match against first bound c and second bound d
** (d only for match 8); a bound of -1 leaves its side open. Unknown matches pass.
*/
int index_time_matches(int match, int64_t t, int64_t c, int64_t d);
/*
** 1 when bucket b (the save times 10000b to 10000b + 9999) holds at least
** one time that can pass match against bounds c and d.
*/
int index_bucket_matches(int match, int64_t b, int64_t c, int64_t d);

/* ---- queries ---- */

/* A lookup key: kind 0 a name, kind 1 a file id. */
typedef struct index_lookup_key {
    int kind;      /* 0 name, 1 file id */
    char *name;    /* kind 0: the name (owner as the caller decides) */
    bxrfx_fid fid; /* kind 1: the file id */
} index_lookup_key;

/* A lookup time: kind 2 asks for that exact time, any other kind for times at most it. */
typedef struct index_lookup_time {
    int kind;     /* 2: exact */
    int64_t time; /* the time */
} index_lookup_time;

/* Fills q from key and time (q points into key; nothing is copied). */
void index_setquery(index_lookup_key *key, const index_lookup_time *time, bxrfx_query *q);
/* Fills q with name (not copied), no file id, and match with time, or no time condition when time is 0. */
void index_init_query(bxrfx_query *q, char *name, int64_t time, int match);
/* Zeroes q and fills it: path (not copied), word, and the time condition (see the dispatch notes). */
void index_init_query6(bxrfx6_query *q, char *path, uint32_t word, int64_t first, int64_t second, int match);
/* Makes key a file-id key (kind 1) whose id is a copy of name (heap, the caller frees fid.fileid_val):
** 1, or 0 when key or name is missing or name is empty. */
int idx_set_name_key(index_lookup_key *key, const char *name);

/* ---- purge lists ---- */

/* Adds item under name (nodes of a name stay adjacent; a full node gets a new one in front). */
void index_purgelist(purgelist_node **head, const char *name, uint64_t item);
/* Frees every node of head and its name; null accepted. */
void index_purgelist_free(purgelist_node *head);

/* ---- index types and namespaces ---- */

/* The name of index type number n (static), or null. */
const char *itoitype(int n);
/* The number of index type name: 1 for null, empty or "backup" (any case); 0 when unknown. */
int itypetoi(const char *name);
/* The namespace of an index record from its client-attribute type code; 0 when unknown or null. */
int get_namespace(const idxrec6 *r);
/* The namespace of a backup-API object descriptor by its first owner name; 0 when unknown. */
int bsa_decode_namespace(const bqbsa_objectdescriptor_t *d);
/* The namespace of path from the thread's current index session; 0 without one. */
int get_fs_namespace(const char *path);

/* ---- record sizes ---- */

#define INDEX_REC6_BUFSIZE 9216

/* Bytes of r encoded by xdr_idxrec6 into a 9216-byte buffer (those written before a failure); 0 for null. */
uint32_t index_rec6_length(const idxrec6 *r);
/* Free bytes of the record buffer of the thread's index connection; 0 when it has none. */
uint32_t index_buffer_space_left(void);
/* size minus the free space (unsigned) when below 16385, else 0. */
uint32_t index_buffer_space_diff(uint32_t size);
