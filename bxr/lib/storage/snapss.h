/*
** Snapshot save sets picked and filtered: the newest save set of a kind in
** a query result, the snapshot technology of an attribute list, and the
** filters that take save sets of one kind out of a save-set list. The kind
** tests themselves (is_pitss and its kin) live with the cover-set queries.
*/
#pragma once

#include "bxr/lib/media/mmdb_cover.h"
#include "liblocal/kp_errinfo.h"

/* Filter words of the copy-type pickers. */
#define SNAP_FILTER_PIT "fetch snapshots only"
#define SNAP_FILTER_CONVENTIONAL "fetch backup copies only"
#define SNAP_FILTER_COVER "cover no mask"

/* A list of save-set lists, the groups of filter_vss_snapset. */
typedef struct ss_lst_group {
    struct ss_lst_group *next; /* following group, or null */
    ss_lst *ssl;               /* the group's save sets (owned) */
} ss_lst_group;

/* Frees every group and its save sets (null ignored). */
void ss_lst_group_free(ss_lst_group *g);

/*
** The save set of result's list (still the list's) of the kind that filter
** names: find_copy_type the newest (ties keep the earlier);
** find_copy_type_by_lcp the newest whose name begins with mount_path (any
** case) and is not longer than the one before; find_copy_type_by_name the
** first named exactly name. Null when none, for an unknown filter word, or
** (a message printed) for a missing argument.
*/
ss_t *find_copy_type(const ssr_rslt *result, const char *filter);
ss_t *find_copy_type_by_lcp(const ssr_rslt *result, const char *filter, const char *mount_path);
ss_t *find_copy_type_by_name(const ssr_rslt *result, const char *filter, const char *name);

/* Snapshot technology of attributes ("BXR_SNAP_TYPE", "BXR_SNAP_TECH", "*BXR_SNAP_TECH"): 1 or 0. */
int isAmbrisolRWL(attrlist attributes);
int isAmbrisolV3(attrlist attributes);
int isAmbrisolAny(attrlist attributes);

/* Null when ss is a PIT save set naming its "*SnapVendor"; else 87004 (not PIT) or 4261 (no vendor). */
errinfo *extract_snaptype_for_ss(const ss_t *ss);

/*
** Unlinks every node of *list whose record passes test and returns them in
** reverse order; the rest keep their order in *list.
*/
ss_lst *split_ss_list(ss_lst **list, int (*test)(const ss_t *ss));

/*
** Frees the snapshot sets of *list that belong to another application than
** appid (73 stands for 1) or whose "*SnapVendor" is "vss"; returns *list.
*/
ss_lst *filter_qvb_ss(ss_lst **list, int appid);
/*
** Drops incomplete save sets and snapshot sets of another vendor than vss,
** then groups the rest by "*snapid" (one name each per group). *list ends
** empty; the caller frees the groups with ss_lst_group_free.
*/
ss_lst_group *filter_vss_snapset(ss_lst **list);
/* Takes out and returns the save sets that are neither snapshot, cover nor rollover save sets. */
ss_lst *filter_conventional_ss(ss_lst **list);
/* Takes out and returns the save sets that are not snapshot sets. */
ss_lst *filter_conventional_ss_2(ss_lst **list);
/* Keeps only the PIT save sets (in reverse order) as *list and returns it; the rest is freed. */
ss_lst *filter_nonpitss_from_ssl(ss_lst **list);
/* Frees the PIT save sets of *list; returns *list. */
ss_lst *filter_pitss_from_ssl(ss_lst **list);
/* Frees the OSSR save sets ("*BXR_VSS_SAVESET_TYPE") of *list; returns *list. */
ss_lst *filter_ossrss_from_ssl(ss_lst **list);
