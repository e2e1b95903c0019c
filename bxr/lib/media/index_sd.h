/*
** The index daemon back end of the index sessions: every index operation
** carried out over RPC against bxrindexd (program 390105, version 6), and the
** maintenance operations that work on a connection without a session.
*/
#pragma once

#include "bxr/lib/media/bxrfx_clnt.h"
#include "bxr/lib/media/index.h"

#define INDEX_SD_SERVICE "bxrindexd"  /* the daemon the authentication service is asked for */
#define INDEX_SD_VERS_STR "6"         /* "auth index preferred version" */
#define INDEX_SD_SENDSZ 16384         /* send buffer: batched records leave when it fills */
#define INDEX_SD_RECVSZ 10240         /* receive buffer */
#define INDEX_SD_MAX_TIMES 100        /* time conditions of one multi-key request */
#define INDEX_SD_MAX_PREFIX_RECS 1000 /* largest count of a prefix lookup */
#define INDEX_SD_MAX_PATH_RECS 100    /* largest count of a lookup by path names */

/* Stores the daemon table into *funcs. */
void index_set_sd_funcs(const index_funcs **funcs);

/* The preferred index protocol version, "6". */
const char *index_vers_str(void);

/*
** The waits of the busy and retry loops, in seconds (default: snooze). Null
** restores the default; tests install one that records instead of sleeping.
*/
void index_sd_set_wait(void (*wait)(unsigned int seconds));
/* Waits seconds through the installed wait (the busy and retry loops of both files). */
void index_sd_pause(unsigned int seconds);
/* How index_purge_sd connects (default and null: index_connect_sd); a test seam. */
typedef errinfo *(*index_sd_connect_fn)(const char *server, CLIENT **clnt, int retries);
void index_sd_set_connect(index_sd_connect_fn connect);
/* The connector installed now. */
index_sd_connect_fn index_sd_connector(void);

/* 1 when e reports a busy daemon: severity digit 3, or code -13. Null gives 0. */
int index_sd_busy(const errinfo *e);
/* 1 when e may be retried at once: an RPC failure (20000 to 29999) of severity 3. Null gives 0. */
int index_sd_retry_now(const errinfo *e);

/* ---- connection and start ---- */

/*
** A connection to the index daemon of server (null: this host): credentials
** from the authentication service, asked again up to retries times while it
** is busy or unreachable (10 s apart), then index_pconn_sd. *clnt is the
** caller's, freed with clnt_destroy_with_auth.
*/
errinfo *index_connect_sd(const char *server, CLIENT **clnt, int retries);
/*
** The authenticated client for parms (not null) with creds (a
** kp_authgen_cred list, may be null): 146223 for program 390105 of a version
** other than 6; the time-out is then one day.
*/
errinfo *index_pconn_sd(krzmsvc_parms *parms, void *creds, CLIENT **clnt);
/*
** Starts a session of type stype for client name on clnt (not owned).
** wait: a busy daemon is waited for (20 s a try). On success *h is a new
** handle (free through index_end_sd or index_free_handle_sd); on failure *h
** is null.
*/
errinfo *index_start_sd(CLIENT *clnt, const char *name, uint32_t appid, int stype, int wait,
                        index_handle **h);

/* ---- the table operations (h as index_start_sd made it) ---- */

/* Ends the session with endop (0: after a failure) and frees h in every outcome. */
errinfo *index_end_sd(index_handle *h, int endop);
/* Frees h's session bytes and h; the connection stays open. Null ignored. */
void index_free_handle_sd(index_handle *h);
/* Sends the session attributes attrs (its first attribute must have a value: else 86786). */
errinfo *index_set_sd(index_handle *h, attrlist attrs);
/* Sets "BXR_FILEIX_HINT" to "BXRFX_HINT_<hint>" for hints 1 to 3; any other hint: 86787, nothing sent. */
errinfo *index_hint_sd(index_handle *h, int hint);
/* Stores rec; wait 0 batches it into the connection's buffer (no reply, success once buffered). */
errinfo *index_store_sd(index_handle *h, idxrec6 *rec, int wait);
/* Stores recs in one request; *stored gets the daemon's count (0 on failure). */
errinfo *index_multi_store_sd(index_handle *h, idxrec6a *recs, uint32_t *stored);
/* Deletes the records of the save times; wait 0 batches the request as index_store_sd does. */
errinfo *index_delete_ss_sd(index_handle *h, bxrfx_times times, int wait);
/* Writes out the batched requests of h's connection (86791, 71481, 71482, 71483). */
errinfo *index_xdr_flush_sd(index_handle *h);
/*
** Lookups: *cursor (may be null in; the old one is freed) becomes the next
** cursor or null when complete; *count (in: largest number) the number of
** records; *recs their pointer array (null when none). The caller frees the
** cursor, the array and each record.
*/
errinfo *index_lookup_sd(index_handle *h, bxrfx_last **cursor, bxrfx_query *q, uint32_t *count,
                         idxrec6p **recs);
errinfo *index_lookup_6_sd(index_handle *h, bxrfx_last **cursor, bxrfx6_query *q, uint32_t *count,
                           idxrec6p **recs);
errinfo *index_search_6_sd(index_handle *h, bxrfx_last **cursor, bxrfx6_search *s, uint32_t *count,
                           idxrec6p **recs);
/* The first record matching q into *rec (the caller's), or null and no error when none matches. */
errinfo *index_lookup_1_sd(index_handle *h, bxrfx_query *q, idxrec6 **rec);
/* The namespace (1, 2 or 4) of the first record with a save time of the thread's session; 0 otherwise. */
int get_fs_namespace_sd(const char *server);

/* ---- multi-key lookups (index_sd_lookup.cpp) ---- */

/*
** Procedure 10 with q (at most 100 time conditions; res not null, else
** EINVAL); res is the caller's (free with xdr_bxrfx6_multi_lookup_res).
** cursor null: the caller keeps none.
*/
errinfo *index_lookup_by_multi_keys_sd(index_handle *h, bxrfx6_multi_query *q, bxrfx_last **cursor,
                                       bxrfx6_multi_lookup_res *res);
/* The one record of save time savetime with key type 3 (93899 none, 93900 more than one). */
errinfo *index_get_last_rec6_sd(index_handle *h, int64_t savetime, idxrec6 **rec);
/* The records below key's prefix path at level (comparison levelcmp) into key->ikr_recs. */
errinfo *index_lookup_by_prefix_in_timerange_sd(index_handle *h, uint32_t appid, int64_t first, int64_t last,
                                                index_key_result *key, uint32_t level, int levelcmp,
                                                uint32_t max, bxrfx_last **cursor);
errinfo *index_lookup_by_prefix_in_timelist_sd(index_handle *h, uint32_t appid, int64_t *times,
                                               uint32_t ntimes, index_key_result *key, uint32_t level,
                                               int levelcmp, uint32_t max, bxrfx_last **cursor);
/* Each key's records into its entry; *found is the number of entries that received records. */
errinfo *index_lookup_by_pathnames_in_timerange_sd(index_handle *h, uint32_t appid, int64_t first,
                                                   int64_t last, uint32_t nkeys, index_key_result *keys,
                                                   uint32_t max, bxrfx_last **cursor, uint32_t *found);
errinfo *index_lookup_by_pathnames_latest_in_timerange_sd(index_handle *h, uint32_t appid, int64_t first,
                                                          int64_t last, uint32_t nkeys,
                                                          index_key_result *keys, uint32_t *found);
errinfo *index_lookup_by_pathnames_in_timelist_sd(index_handle *h, uint32_t appid, int64_t *times,
                                                  uint32_t ntimes, uint32_t nkeys, index_key_result *keys,
                                                  uint32_t max, bxrfx_last **cursor, uint32_t *found);
errinfo *index_lookup_by_pathnames_latest_in_timelist_sd(index_handle *h, uint32_t appid, int64_t *times,
                                                         uint32_t ntimes, uint32_t nkeys,
                                                         index_key_result *keys, uint32_t *found);
/* Frees the records of every entry (ikr_recs emptied). */
void index_key_results_clear(index_key_result *keys, uint32_t nkeys);

/* ---- maintenance on a connection (no session) ---- */

errinfo *index_rmhost_sd(CLIENT *clnt, const char *client);
errinfo *index_crossck_sd(CLIENT *clnt, const char *client);
errinfo *index_info_sd(CLIENT *clnt, const char *client, uint32_t appid, bxrfx_query *q, bxrfx_stat *st);
errinfo *index_flush_sd(CLIENT *clnt, const char *client);
/* Purges the save times of list from the daemon of server (null: this host); reports by printed messages. */
void index_purge_sd(const char *server, purgelist_node *list);
