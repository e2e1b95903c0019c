/*
** The folder tree of the catalogues on the appliance: every path of the
** current ("2.0") and the version-1 layout built from a catalogue connection
** and the thread's state, the connection attributes of the layout, presence
** tests and the parsers of record-file paths and names.
*/
#pragma once

#include "bxr/lib/media/bxrfx_rec.h"
#include "bxr/lib/media/zqconn.h"
#include "liblocal/kp_list.h"

#include <stdint.h>

#define ZQ_LAYOUT_VERSION "2.0"
#define ZQ_META_REC "meta_rec"
#define ZQ_META_LTR "meta_ltr"
#define ZQ_DATA_SS "data_ss"
#define ZQ_TS10K "_ts10k_"
#define ZQ_PATH_SIZE 4096 /* bytes of a path buffer */

/* ---- connection attributes (clnt may be null: none) ---- */

const char *get_index_subspace(CLIENT *clnt);
const char *get_index_subspace_from_attrs(attrlist attrs);
/* Sets "index subspace" (replacing an earlier value); null or empty removes the value. */
void set_index_subspace(CLIENT *clnt, const char *subspace);
void set_index_subspace_in_attrs(attrlist *attrs, const char *subspace);
/* 1 when "index query ignore case" is "True". */
int get_index_ignore_case(CLIENT *clnt);
int get_index_ignore_case_from_attrs(attrlist attrs);
void set_index_ignore_case(CLIENT *clnt, int on);
void set_index_ignore_case_in_attrs(attrlist *attrs, int on);
/* 1 when "index subspace lookup nested" is "True". */
int is_index_subspace_lookup_nested(CLIENT *clnt);
const char *get_cache_dir_name(CLIENT *clnt);
const char *get_cache_dir_name_from_attrs(attrlist attrs);
/* 1 when "BXR_FORCE_RECALL" is "Yes". */
int has_index_force_recall(CLIENT *clnt);
/* 1 when "BXR_ZQ_MMDB_CACHE_ENABLED" is "Yes". */
int has_zq_mmdb_cache_enabled(CLIENT *clnt);

/* ---- current layout; each fills out (size bytes, truncated) and returns a ring errinfo ---- */
/*
** A client name or subspace that would leave its folder (empty components,
** "." or "..", a client name with a slash) is refused with message 140948.
*/

errinfo *zq_get_app_path2(CLIENT *clnt, char *out, size_t size);
errinfo *zq_get_root_path2(CLIENT *clnt, char *out, size_t size);
errinfo *zq_get_meta_bq_path2(CLIENT *clnt, char *out, size_t size);
errinfo *zq_get_meta_bq_sub_path2(CLIENT *clnt, char *out, size_t size);
/* The record file of savetime; with "mmdb zq subspaces" the first present one of the listed subspaces. */
errinfo *zq_get_rec_path2(CLIENT *clnt, int64_t savetime, char *out, size_t size);
/* The save-set path of savetime in the connection's subspace. */
errinfo *zq_get_ss_path2(CLIENT *clnt, int64_t savetime, char *out, size_t size);
/* The save-set path of savetime in subspace (null or empty: none). */
errinfo *zq_get_ss_path3(CLIENT *clnt, const char *subspace, int64_t savetime, char *out, size_t size);
/* The save-set path from explicit parts (client used as given). */
errinfo *zq_get_ss_path(const char *devpath, const char *client, int appid, const char *subspace,
                        int64_t savetime, char *out, size_t size);
errinfo *zq_get_ltr_path2(CLIENT *clnt, char *out, size_t size);
errinfo *zq_get_root_host_path(CLIENT *clnt, char *out, size_t size);

/* ---- version-1 layout (results new texts, freed by the caller; null on failure with *err set) ---- */

char *get_index_root_path_v1(CLIENT *clnt, errinfo **err);
char *get_index_sub_path_v1(CLIENT *clnt, const char *subspace, errinfo **err);
char *get_index_recpath_v1(CLIENT *clnt, const char *subspace, errinfo **err);
/* The subspace folder with a subspace or "index subspace lookup nested", else the record folder. */
char *get_index_recpath2_v1(CLIENT *clnt, errinfo **err);
/* The record file of savetime (the current time when 0). */
char *get_index_pathname_v1(CLIENT *clnt, const char *subspace, int64_t savetime, errinfo **err);
char *get_ss_pathname_v1(CLIENT *clnt, const char *subspace, int64_t savetime, errinfo **err);
/* The 2-forms take the subspace from the connection, the 3-form as an argument. */
char *get_index_root_path2_v1(CLIENT *clnt, errinfo **err);
char *get_index_sub_path2_v1(CLIENT *clnt, errinfo **err);
char *get_index_pathname2_v1(CLIENT *clnt, int64_t savetime, errinfo **err);
char *get_ss_pathname2_v1(CLIENT *clnt, int64_t savetime, errinfo **err);
char *get_ss_pathname3_v1(CLIENT *clnt, const char *subspace, int64_t savetime, errinfo **err);

/* ---- presence ---- */

/* *present 1 when path exists on the connection's target (access with extra bits); not-found is no error. */
errinfo *is_file_present_ex(CLIENT *clnt, const char *path, int extra, int *present);
errinfo *is_file_present(CLIENT *clnt, const char *path, int *present);
/* *is_dir 1 when path on the appliance target h (kind 1) is a folder; a failed status is returned. */
errinfo *is_dir_entry_zq(fsys_handle *h, const char *path, int *is_dir);
/* *present 1 when the lock file (recpath + ".lck") exists. */
errinfo *check_lock(CLIENT *clnt, const char *recpath, int *present);

/* ---- parsers of outside names and paths ---- */

/* The leading decimal 64-bit number of text; 149178 when there is none or it overflows. */
errinfo *get_ts_from_name(const char *text, int64_t *value);
/* The subspace of a record file below the connection's record folder (may be empty). */
errinfo *get_subspace_from_recpath(CLIENT *clnt, const char *recpath, char *out, size_t size);
/* The subspace of a version-1 record file below the version-1 root (…/<subspace>/index/t.rec). */
errinfo *get_subspace_from_recpath_v1(CLIENT *clnt, const char *recpath, char *out, size_t size);
/* The record folder ("…/2.0/meta_rec") of a record file. */
errinfo *zq_get_meta_bq_path3(const char *recpath, char *out, size_t size);
/* The long-term-retention copy of a record file (…/meta_ltr/2.0/meta_rec/…); size at least 4096. */
errinfo *zq_get_ltr_path_for_path2(const char *recpath, char *out, size_t size);
/* The long-term-retention copy of a path below the application folder; null out: nothing done. */
errinfo *zq_get_ltr_path_for_path(CLIENT *clnt, const char *path, char *out, size_t size);
/* The folder part of path. */
errinfo *get_path_dirname(const char *path, char *out, size_t size);

/* ---- listing entries ---- */

typedef struct file_entry {
    int64_t key;         /* save time, or bucket number */
    char *path;          /* full path (heap) */
    uint32_t incomplete; /* 1 when the record's lock file exists */
    uint32_t v1_entry;   /* 1 for entries of the version-1 listing */
} file_entry;

/* A new entry holding a copy of path. */
file_entry *new_file_entry(int64_t key, const char *path, int incomplete);
/* Frees an entry and its path; null accepted. */
void free_file_entry(file_entry *e);

/* Logs an inconsistent record when debugging and sets the connection's inconsistency flag. */
void zq_log_rec_error(CLIENT *clnt, int64_t savetime, const char *recpath, errinfo *err);

/* The manifest path of the current save into out (cleared first; empty when no form applies). */
void zq_prepare_manifest_path(CLIENT *clnt, char *out, size_t size);

/* ---- listings (entry lists: kp_list of file_entry, newest first; see zq_new_entry_list) ---- */

/* A filter of listed buckets or save times against a time condition: 1 keeps the entry. */
typedef int (*zq_entry_filter)(const bxrfx6_qtime *cond, int64_t value);
/* The bucket filter (match with scaling) and the record filter (match without) of a time condition. */
int zq_bucket_filter(const bxrfx6_qtime *cond, int64_t bucket);
int zq_record_filter(const bxrfx6_qtime *cond, int64_t savetime);
/* A new empty entry list that owns its entries; release with kp_list_destroy. */
kp_list *zq_new_entry_list(void);

/*
** Lists the "_ts10k_" buckets below folder and its subspace folders that pass
** filter into buckets (no filter: none are added); a missing folder lists nothing.
*/
errinfo *zq_get_ts10k_dir_entries(CLIENT *clnt, const char *folder, kp_list *buckets,
                                  const bxrfx6_qtime *cond, zq_entry_filter filter);
/* Lists the record files of one bucket folder that pass filter (none without a filter); ".lck" marks
 * incomplete. */
errinfo *zq_get_dir_rec_entries_range(CLIENT *clnt, const char *folder, kp_list *records,
                                      const bxrfx6_qtime *cond, zq_entry_filter filter);
/* Lists version-1 record files below folder; uncommitted: records with only a lock file are listed too. */
errinfo *get_dir_entries_v1(CLIENT *clnt, const char *folder, kp_list *records, int uncommitted);
/* The names in the connection's record folder into *names (owned by the caller). */
errinfo *zq_get_meta_dir_entries(CLIENT *clnt, vallist *names);

/* ---- moves, copies, clones and removals on the connection's target ---- */

/*
** Clones path (when present) to its long-term-retention copy (folder made
** with mode 0770) and marks the copy for tier movement; empty or missing
** path: nothing to do.
*/
errinfo *zq_fastcopy_to_ltr(CLIENT *clnt, const char *path);
/* Reads attribute name of path into value (size bytes, terminated); 185756 for a missing argument. */
errinfo *zq_get_xattr_from_path(CLIENT *clnt, const char *path, const char *name, char *value, size_t size);
/* Reads or writes attribute name of the entry called entry in the record folder. */
errinfo *zq_get_xattr_meta_zqent(CLIENT *clnt, const char *entry, const char *name, char *value, size_t size);
errinfo *zq_set_xattr_meta_zqent(CLIENT *clnt, const char *entry, const char *name, const void *value,
                                 size_t length);
/*
** Moves (copy 0) or clones (copy 1) the folder src to dst. recurse: entry by
** entry (dst made first; in copy mode a missing destination folder is cloned
** whole, and a moved src is removed once empty); else src is renamed to dst.
** *moved (may be null) counts the files and folders moved or cloned. A failure
** of the final rename or removal is 128109.
*/
errinfo *index_move_dir_to_dest(CLIENT *clnt, const char *src, const char *dst, int recurse, int copy,
                                int *moved);
/* Removes the empty folder folder. */
errinfo *remove_directory(CLIENT *clnt, const char *folder);
/* Removes the whole root host path tree of the connection's client. */
errinfo *zq_delete_root_host_path(CLIENT *clnt);
/* *enabled 1 when the target's capabilities hold the cloud bit (0x400000). */
errinfo *zq_is_cloud_enabled(CLIENT *clnt, int *enabled);
