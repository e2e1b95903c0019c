/*
** The save-set id lists of volume records (v_ssids, ascending by
** comp_kpui), the cross-check of a volume's list against save-set records,
** and the synchronisation of destination volumes with source volumes.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"

/* Total order of ids (kpui_cmp) for qsort and bfsearch: <0, 0, >0. */
int comp_kpui(const void *a, const void *b);

/* Inserts id into v's sorted list: 1 added, 0 present (or no volume), -1 out of memory. */
int add_ssid_sorted(vol_t *v, const kpui_t *id);
/* As add_ssid_sorted, tolerating (and sorting) an unsorted list. */
int add_ssid(vol_t *v, const kpui_t *id);
/* *out = the sorted union of a and b (both sorted in place; caller frees out's array). 1, 0 out of memory. */
int ssids_union(ssids_t *a, ssids_t *b, ssids_t *out);
/* b becomes the union of a and b: 1, or 0 out of memory (b unchanged). */
int merge_ssids(ssids_t *a, ssids_t *b);
int merge_vol_ssids(vol_t *a, vol_t *b);
/* Removes id from v's list (the array is not shrunk). */
void drop_ssid(vol_t *v, const kpui_t *id);
/* Drops v's stale ids (unless check_only) and raises its recycle time; 1 when v changed. */
int crosscheckvol(vol_t *v, ss_lst *records, int check_only);
/* Adds to ss a replica on dst of its clone on src; see the file's comments. 1 added, else 0. */
int mdb_replicate_clone_by_volid(ss_t *ss, int64_t *cloneid, const kpui_t *src, const kpui_t *dst,
                                 time64_t retention, int second);
/*
** Compares src's and dst's lists: *added the ids only in src, *removed (full
** only) those only in dst; dst's list becomes src's (full) or its union with
** added. The caller frees both arrays.
*/
errinfo *diff_vol_ssids(vol_t *src, vol_t *dst, ssids_t *added, ssids_t *removed, int full);
/* Synchronises dst (and dst2) with src (and src2); retention <= 0: full. */
errinfo *mdb_sync_volumes(vol_t *src, vol_t *dst, vol_t *src2, vol_t *dst2, time64_t retention);
/* Puts the ss_ssid of the first record (all: of every record) at the front of *list. */
void create_ssid_lst(ss_lst *records, ssid_lst **list, int all);
/* The flags of a synchronised record. */
uint32_t filter_sync_bits(uint32_t flags);
/* The wait between a failed store and the fresh read (null: the real one); tests replace it. */
void mdb_sync_set_wait(void (*wait)(unsigned int seconds));
