/*
** The backup level of one save point: whether a multi-stream backup can
** build on the prior save sets of its name, and the start time and index
** time range it builds from, looked up in the media database.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/storage/saveops.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_time.h"
#include "liblocal/kp_vallist.h"

#include <stddef.h>

/* Block-based switch of the look-ups: either kind of save set counts. */
#define SPLEVEL_ANY_KIND (-1)

/*
** Decides the level of the save set ssname of flags (its level and level
** name change) with streams streams (0 or less: the emitter count), and the
** checkpoint record of svp; *start gets the start time of the save point's
** children (0 for a full). Never fails: every problem is a full, with its
** reason printed.
*/
void determine_backup_level_for_saveset(saveops_walk *svp, save_flags *flags, const char *ssname,
                                        time64_t bound, time64_t *start, int streams);

/*
** The as-of time of a backup of client's ssname at level before bound: the
** newest qualifying save set of a chain ending in a full, 0 when no full
** anchors it (-1 skip: now; 0 full: 0). ckpt_aware admits no longer
** browsable parts; block 0 or 1 skips the other kind (SPLEVEL_ANY_KIND:
** none). *recorded (may be null) gets its recorded start time, *streams (may
** be null) the full's stream count.
*/
time64_t lookup_level_asof_time(const char *client, const char *ssname, int level, time64_t bound,
                                int ckpt_aware, time64_t *recorded, int block, int *streams);

/*
** As lookup_level_asof_time; sorted walks every save set below the level in
** save-time order and also gives the index time range (*lo, *hi) from the
** full to the newest counted level save set. 0 when either end is missing.
*/
time64_t get_stime_lookup_idx(const char *client, const char *ssname, int level, time64_t bound,
                              int ckpt_aware, int sorted, time64_t *recorded, time64_t *lo, time64_t *hi,
                              int block, int *streams);

/* The number of streams the backup of ss used (1 at least). */
int get_prior_mbs_num(const ss_t *ss);

/* *time = ss's save time, or its cover save set's when earlier; 1 when the cover save set was found. */
int cover_set_savetime(const ss_t *ss, time64_t *time);

/*
** The newest save sets of client's name (as given, else in the locale's and
** the marked form) before bound below level; the form that found them into
** matched (size bytes). Null when none; the caller frees with ss_lst_free.
*/
ss_lst *fetch_ss_byname_any_encoding(bool_t flag, const char *client, const char *name, time64_t bound,
                                     int level, char *matched, size_t size);

/*
** The start time (*start), index range (*lo, *hi), stream count (*value),
** anchor time (*level_start), level (*level_out) and status (*status) the
** dependency check gives an incremental synthetic full of client's name
** (level must be -10); a changed name is copied over name (12288 bytes).
** Null on success, else the error (caller frees).
*/
errinfo *get_incr_synth_full_savetime(const char *client, char *name, int level, time64_t *start,
                                      time64_t *lo, time64_t *hi, uint32_t flag, int *value,
                                      time64_t *level_start, int *level_out, int *status);

/* A copy of the "*VADP_CBT_ID" values of the save set lookup_level_asof_time finds; null when none. */
vallist lookup_vadp_cbt_ids(const char *client, const char *ssname, int level, time64_t bound,
                            int ckpt_aware);
