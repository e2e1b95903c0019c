/*
** Clone choice: the clone of a save set to read for a recovery (scored by
** its volumes), the clone to copy for a clone request (a given id, or the
** first usable one in given source pools or volumes), the skip rules, volume
** names and pools through a shared table, and growable volume-id arrays.
*/
#pragma once

#include "bxr/lib/media/cloneflags.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_htable.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>

#define VOLUME_C_BUF 64          /* name and pool buffers of get_volume_c */
#define VOLUME_C_RETRY_SECS 1200 /* retry budget of the volume lookups */

/* The score of one clone under consideration. */
typedef struct clone_candidate {
    ssclone_t *clone;        /* the clone scored */
    int32_t media_score;     /* mean media score of its fragments' volumes */
    int32_t state_score;     /* mean state score of its fragments' volumes */
    int32_t unmounted_frags; /* fragments whose volume is not mounted */
    int32_t nfrags;          /* the clone's fragment count */
    int32_t penalty;         /* 1 suspect, plus 2 unfinished */
} clone_candidate;

/* The media score of vol (v_mtype, v_family). */
int32_t clone_media_score(const vol_t *vol);
/* The state score of vol (v_locflags, v_flags). */
int32_t clone_state_score(const vol_t *vol);

/*
** The clone of ss to recover from, or null: every clone scored from its
** volumes (find_vol), mounted being the ids vids[0..nvids). unfinished 1
** admits incomplete and aborted clones with a penalty. al (may be null) may
** hold "required pools". A continued save set is judged on its assembled
** chain; the clone returned is always one of ss's own.
*/
ssclone_t *pick_one_clone(ss_t *ss, const kpui_t *vids, uint32_t nvids, int unfinished, attrlist al);
/* The preferred of a and b (a on a tie). */
const clone_candidate *select_best_rec_vol(const clone_candidate *a, const clone_candidate *b);
/* The clone of ss with id cloneid, or null. */
ssclone_t *find_clone(ss_t *ss, int64_t cloneid);
/* 1 (message printed) when the flags of tested make the clone unusable; reported names it. */
int skip_clone(const ss_t *ss, const ssclone_t *tested, const ssclone_t *reported);
/*
** The clone of ss for a clone or copy request into *out and *skip (1: skip
** the save set, a message has been printed): cloneid (0 for any), limited
** to the source pools or volumes when given (either may be null). table
** and lock (may be null) are those of get_volume_c. Errors only for
** missing arguments.
*/
errinfo *find_clone_in_ss(htable *table, kp_mutex *lock, ss_t *ss, vallist pools, vallist volumes,
                          int64_t cloneid, const kpui_t *vids, uint32_t nvids, ssclone_t **out, int *skip);
/* 1 when clone's first fragment lies on a volume whose pool (which 1) or name (which 0) is listed; 1 for a
 * null list. */
int clone_in_pools(htable *table, kp_mutex *lock, const ssclone_t *clone, vallist names, int which);
/*
** Name and pool of volume id into the VOLUME_C_BUF buffers (cut): 0, or -1
** when the volume cannot be read. table (may be null) keeps the records
** read, lock (may be null) guards it for the whole call.
*/
int get_volume_c(htable *table, kp_mutex *lock, const kpui_t *id, char *name, char *pool);
/* The record of volume id: the table's (kept by it) or, without a table, the caller's (vol_free); null when
 * none. */
vol_t *get_volume_c_ext(htable *table, kp_mutex *lock, const kpui_t *id);
/* A table for get_volume_c keyed by volume id that owns its records (htable_destroy frees them). */
htable *volume_cache_new(void);

/* *vids, *count = the ids of the volumes that the devices show (db null: the local host's server). */
void get_mounted_vols(resdb *db, kpui_t **vids, uint32_t *count);
/* Adds id to the array unless present (room grows two at a time); 1, or 0 out of memory (array unchanged). */
int add_vid(const kpui_t *id, kpui_t **vids, uint32_t *count);
/* The ids of a value list of id texts (unparsable ones skipped) into a new array; 1. */
int vallist_to_vidarray(vallist values, kpui_t **vids, uint32_t *count);
/* Appends the long text form of each id to *values; 1. */
int vidarray_to_vallist(const kpui_t *vids, uint32_t count, vallist *values);

/*
** The volumes of a clone of save set ssid: *cloneid (0: chosen by
** pick_one_clone among the mounted vids and written back), *nvols and *vols
** (caller frees) its distinct volume ids, *ss (caller frees with ss_free)
** the save-set record. 1 on success, 0 on failure (*ss then null unless the
** volume list alone failed).
*/
int get_ss_volid_list(const ssid_t *ssid, int64_t *cloneid, const kpui_t *vids, uint32_t nvids, int *nvols,
                      kpui_t **vols, ss_t **ss);
