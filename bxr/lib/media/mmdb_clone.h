/*
** Clones and fragments of save-set records: the in-memory list operations,
** the media-database calls that add a fragment or delete clones, the clone
** retention and dedup-statistics attributes of a record's ss_al, and the
** clone of a save set that lies in a given pool.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"

#define CLONE_RETENTION_ATTR "clone retention policy"        /* written here */
#define SS_CLONE_RETENTION_ATTR "*ss clone retention"        /* read here */
#define SS_DEDUP_STATS_ATTR "*ss dovrel dedup statistics"    /* per-clone dedup statistics */
#define CLONE_STATS_NUMBERS_MAX 32                            /* numbers parse_colon_numbers reads */

/* Procedure add_fragment for (ssid, cloneid, frag); RPC number 10 once: refused without a call after. */
errinfo *mmdb_add_fragment(const kpui_t *ssid, int64_t cloneid, ssfrag_t *frag);
/* Appends a copy of frag to clone (sorted by ssf_offset with keep_sorted). 1, or 0 out of memory. */
int add_frag(ssclone_t *clone, const ssfrag_t *frag, int keep_sorted);
/* Appends clone to ss (ids ascending); the fragments are taken over, not copied. 1, or 0 out of memory. */
int add_clone(ss_t *ss, ssclone_t *clone);
/* The clone of ss with a fragment on volid (first fragments first, last clone first), or null. */
ssclone_t *volid_clone_find(ss_t *ss, const kpui_t *volid);
/* 1 when a fragment of clone lies on volid. */
int clone_has_vol(const ssclone_t *clone, const kpui_t *volid);
/*
** *out = a new array (caller frees) of the distinct volume ids of the clone
** cloneid (0: of all clones) in fragment order; their number. 0 and null when
** there are none, -1 out of memory.
*/
int ss_clone_to_vols(const ss_t *ss, int64_t cloneid, kpui_t **out);
int ss_to_vols(const ss_t *ss, kpui_t **out);
/* Appends id to ids (room for it) unless present; *count grows. */
void add_unique_volid(kpui_t *ids, int *count, const kpui_t *id);
/* 1 when an expired clone of ss has a fragment on volid. */
int clone_expired(const kpui_t *volid, const ss_t *ss);
/* 1 when a clone of ss other than clone is not expired. */
int other_recoverable_clones(const ss_t *ss, const ssclone_t *clone);
/* Removes clone (an element of ss's array) from ss, with its policy and statistics entries. */
void drop_clone(ss_t *ss, ssclone_t *clone);
/* Removes ss from the volumes of clone (three attempts each) and drops the clone. */
void delete_clone(ss_t *ss, ssclone_t *clone);
/* Procedure delete_clones for one save set (either array may be null). Null or the error. */
errinfo *delete_clones(const kpui_t *ssid, const times64_t *cloneids, const volids_t *volids);
/* Procedure delete_clones for list; *failed (may be null) the per-save-set errors. */
errinfo *delete_ss_clones(ss_clone_del_lst *list, ss_err_lst **failed);
/* *pool = the pool of the clone's first volume (caller frees). Message 4156 when none. */
errinfo *clnt_get_clone_pool(const ssclone_t *clone, char **pool);
/* Prints and returns the internal-error report naming name. */
errinfo *mdb_assert_err(const char *name);
/*
** *cloneid = the clone of a save set (ss, else the one of client at
** savetime) that lies in pool, looked up on server's volumes (vols, else
** the clones' own). An empty pool gives 0 and success.
*/
errinfo *get_pool_cloneid(const char *client, const char *server, time64_t savetime, const char *pool, ss_t *ss,
                          vol_lst *vols, int64_t *cloneid);
/* Parses "id:time:offset"; 1 when both 64-bit parts parse. text is restored. */
int cloneinfo_from_val(char *text, int64_t *cloneid, int64_t *time, int32_t *offset);
/* Records (time, offset) as cloneid's "clone retention policy" value in *al. */
void append_clone_retention_info(attrlist *al, int64_t cloneid, int64_t time, int32_t offset);
/* The retention value of cloneid in attribute name of ss: 1 and the outs, else 0. */
int get_clone_expiry_offset(const ss_t *ss, int64_t cloneid, const char *name, int64_t *time, int32_t *offset);
int get_clone_rtime_from_ss(const ss_t *ss, int64_t cloneid, int64_t *time, int32_t *offset);
/* The absolute retention time of clone (0 for missing arguments). */
time64_t get_clone_rtime(const ss_t *ss, const ssclone_t *clone);
/* The three dedup statistics of cloneid (outs may be null): 1, else 0. */
int mdb_get_clone_zq_stats_from_ss(const ss_t *ss, int64_t cloneid, uint64_t *a, uint64_t *b, uint64_t *c);
int mdb_build_clone_zq_stats_attr(attrlist *al, int64_t cloneid, uint64_t a, uint64_t b, uint64_t c);
int mdb_add_clone_zq_stats_to_ss(ss_t *ss, int64_t cloneid, uint64_t a, uint64_t b, uint64_t c);
int mdb_remove_clone_zq_stats_attr(attrlist *al, int64_t cloneid);
/* Replaces, deletes (value null or empty) or adds cloneid's "v1" value in *list; see the callers. */
int set_clone_stats_value(vallist *list, int64_t cloneid, const char *value);
/* Colon-separated unsigned numbers into nums (32 at most): 1, 0 at a bad field, -1 bad arguments. */
int parse_colon_numbers(const char *text, uint64_t *nums, int *count);
/* Removes cloneid from the three policy attributes of *al. */
int mdb_remove_clone_policy_stats_attr(attrlist *al, int64_t cloneid);
int remove_cloneid_from_policy_values(vallist *list, int64_t cloneid);
