/*
** Save-set queries of the media-database client: records fetched by id,
** cover id, client and name, save time, neighbour and time range (paged),
** the checked and retried get_ wrappers, the per-thread save-set cache and
** the attribute predicates of a record. Every query runs on the calling
** thread's connection (RPC or server-independent).
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_time.h"
#include "liblocal/kp_vallist.h"

#define MMDB_ID_BATCH 500    /* ids or times a call at most */
#define MMDB_RANGE_PAGE 8192 /* records a range page at most */
#define MMDB_LABEL_MAX 181   /* characters of a retry label */

/*
** The raw queries return the records (caller frees with ss_lst_free or
** ss_free) or null; on null the reason is in mmdb_get_error(), where null
** means nothing matched. Batched and paged fetches never return part of an
** answer: any failing slice or page gives null with its error.
*/

/* Records of count ids (batches of 500); flag passed to the server unchanged. */
ss_lst *fetchss_ids(uint32_t count, const ssid_t *ids, bool_t flag);
/* The first record of fetchss_ids with one id. */
ss_t *fetchss_id(const ssid_t *id, bool_t flag);
/* fetchss_ids through the cover-record procedure. */
ss_lst *fetchcvr_ids(uint32_t count, const ssid_t *ids, bool_t flag);
ss_t *fetchcvr_id(const ssid_t *id, bool_t flag);
/* Common body of the four above; cover non-zero for cover records. */
ss_lst *fetchss_ids_internal(uint32_t count, const ssid_t *ids, bool_t flag, int cover);
/*
** *out = the record of id (retried for up to limit seconds on retryable RPC
** failures). Not found: 86875 (85004), never retried; an MDB error number 4
** is returned as it is, others wrapped as 145345 with the cause's code.
*/
errinfo *get_ss(const ssid_t *id, ss_t **out, bool_t flag, int limit);

/*
** Records of client and save-set name from time on; all non-zero with no
** client, name or time enumerates every client's save sets.
*/
ss_lst *fetchss_name_attr(int all, const char *client, const char *name, time64_t time, int level,
                          attrlist attrs, bool_t flag);
ss_lst *fetchss_name(int all, const char *client, const char *name, time64_t time, int level, bool_t flag);
/* Checked, retried fetchss_name_attr into *out; not found 86887, 101968 or 101969 (82004). */
errinfo *get_ss_byname(int all, const char *client, const char *name, time64_t time, int level,
                       attrlist attrs, ss_lst **out, bool_t flag, int limit);

/* Records of count save times of client (any client when empty); batches of 500. */
ss_lst *fetchss_times(const char *client, uint32_t count, const int64_t *times, bool_t flag);
/* One save time; an empty client leaves 145084 as the error and gives null. */
ss_t *fetchss_time(const char *client, time64_t time, bool_t flag);
/* Checked, retried fetchss_time into *out; not found 31991 (85004). */
errinfo *get_ss_bytime(const char *client, time64_t time, ss_t **out, bool_t flag, int limit);
/* The save set before id (the first record of the reply). */
ss_t *fetchss_prev(const ssid_t *id);

/*
** Records of a time range after start (null: the zero id); a count of 0 or
** above 8192 is fetched in pages of 8192. *more (may be null) is the last
** page's continuation indicator (MMDB_MORE_ values).
*/
ss_lst *fetchss_range(const char *client, const char *name, attrlist attrs, const mmdb_range *range,
                      int level, attrlist attrs2, const ssid_t *start, bool_t flag, int *more);
/* Moves range and *start to the page after list by the indicator more. */
void update_range_info(int more, const ss_lst *list, mmdb_range *range, ssid_t *start);
/* fetchss_range in a heap reply record (free with __krzm_xdr_free_pointer of xdr_ssr_rslt); null when out of
 * memory. */
ssr_rslt *old_fetchss_range(const char *client, const char *name, attrlist attrs, const mmdb_range *range,
                            int level, attrlist attrs2, const ssid_t *start, bool_t flag);
/* Retried fetchss_range into *out and *more (all three of range, out, more required: 144504). */
errinfo *get_ss_range(const char *client, const char *name, attrlist attrs, const mmdb_range *range,
                      int level, attrlist attrs2, const ssid_t *start, ss_lst **out, int *more, bool_t flag,
                      int limit);
/* get_ss_range into a new reply record *out (status 2, list, indicator). */
errinfo *old_get_ss_range(const char *client, const char *name, attrlist attrs, const mmdb_range *range,
                          int level, attrlist attrs2, const ssid_t *start, ssr_rslt **out, bool_t flag,
                          int limit);
/* *out = 1 when the client (by name, or by id when name is null) has a save set, else 0. */
errinfo *client_has_savesets(const clientid_t *clientid, const char *client, int *out);
/*
** *out = a new save set in the window from..to (procedure version 2, with the
** older procedures as fall-backs when the server lacks it).
*/
errinfo *new_ss_in_time_range(const ssid_t *id, time64_t from, time64_t to, const clientid_t *clientid,
                              const char *client, attrlist attrs, ss_t **out);
/* Sorted distinct save-set names of client, or client names when client is null. */
vallist enum_ss_names(const char *client, const char *text);
/* *out = 0 followed by the sorted save times of client (malloc, caller frees); the count. */
int mmdb_savetimes(const char *client, time64_t **out);
/* *out = the save sets of one multi-streaming backup, newest first. */
errinfo *get_multistreaming_set(const char *client, const char *msid, const char *ssname, time64_t time,
                                ss_lst **out);
/* The multi-streaming siblings of the save set id: *is_multi, *count, *out. */
errinfo *get_other_ss_in_backup(const char *client, int *is_multi, int *count, ss_lst **out,
                                const ssid_t *id);

/* Cached lookups; the record belongs to the thread's cache (valid until pushed out). */
ss_t *find_ss(const char *client, time64_t time);
ss_t *find_ss_by_ssid(const char *client, int unused1, int unused2, const ssid_t *id);
ss_t *find_ss_cached(const char *client, time64_t time, const ssid_t *id);

/* 1 and *out = the id of the save set to recover at time; 0 (86908 printed) when none. */
int get_mmdb_ssid(const char *name, time64_t time, ssid_t *out, const char *client);

int is_coverset(const ss_t *ss);
int is_snapset(const ss_t *ss);
int is_rollover_saveset(const ss_t *ss);
/* 1 and *out = the record's backup time; 0 and *out = 0 when it has none. */
int get_backup_time_from_ss(const ss_t *ss, int use_start, time64_t *out);
