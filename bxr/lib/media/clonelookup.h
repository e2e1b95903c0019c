/*
** Lookups over save-set, clone and volume records for clone, volume-scan
** and listing operations: clone existence and status texts, companion
** (mirror) clones, clones on a volume, skip decisions while scanning, new
** clones after a clone operation, retention, clones in a pool, and the
** volume-id and volume-record lists.
*/
#pragma once

#include "bxr/lib/media/cloneflags.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_htable.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_time.h"

#include <stddef.h>
#include <stdint.h>

#define SSI_UNUSABLE_OR_MIRROR 0x71200u /* SSI_UNUSABLE and SSI_MIRROR */
#define COMPANION_NAME_BUF 1024         /* companion volume names */

/* 1 when at least two clones of ss are not mirror clones. */
int clone_exists(const ss_t *ss);
/*
** The status text of clone into buf (size bytes, emptied first): " has
** clones" or " RO has clones" (short form), "  cloned on DATE" or " RO
** cloned on DATE". count is the caller's listing count; vol (may be null)
** the record of the clone's volume, fetched otherwise.
*/
void get_clone_status(char *buf, size_t size, const ss_t *ss, const ssclone_t *clone, int count,
                      const vol_t *vol);
/*
** 1 when the companion clone of clone cloneid of ss (its writable original
** or its read-only mirror) exists: *out its id, *mirror 1 when the
** companion is the mirror.
*/
int find_companion_clone(const ss_t *ss, int64_t cloneid, int64_t *out, int *mirror);
/*
** The id of the first clone of ss (only clone cloneid when not 0) with a
** fragment on volid, or 0. *earlier 1 when that is not the clone's first
** fragment; *elsewhere 1 when a later fragment lies on another volume.
*/
int64_t cloneid_for_volid(const ss_t *ss, int64_t cloneid, int *earlier, int *elsewhere, const kpui_t *volid);
/* 1 when a save set met while scanning a volume is skipped (clone, cloneid: the clone scanned). */
int check_ss_to_skip_cloneid(const ss_t *ss, const ssclone_t *clone, int64_t cloneid, int prevvol,
                             int crosses, int verbosity);
/*
** *out (caller frees the array, not the clones) = the usable clones of
** the new record that the old record lacks; their number, 0 when either
** record has no clones, -1 when the array cannot be allocated.
*/
int get_new_cloneids(ss_lst *newer, ss_lst *older, ssclone_t ***out, int verbosity);
/* The latest absolute clone retention time of ss ("*ss clone retention", else "clone retention policy"), or
 * 0. */
time64_t max_clone_retent_time(const ss_t *ss);
/* The number of usable, non-mirror clones of ss whose first fragment's volume is in pool; -1 without clones.
 */
int ss_clone_pool_count(htable *table, kp_mutex *lock, const ss_t *ss, const char *pool);
/* Appends the volume ids of clone's fragments not yet in *anchor; 1, or 0 out of memory (message 86560). */
int list_volids(volid_list **anchor, const ssclone_t *clone);
/*
** 1 when list holds a volume record with id volid: *vol that record, *count
** (may be null) the nodes visited, *prev (may be null) the node before it.
*/
int find_vid_in_vol_lst(const kpui_t *volid, vol_lst *list, vol_t **vol, int *count, vol_lst **prev);
/* 1 when vol's save sets hold ssid. */
int ssid_in_vol(const kpui_t *ssid, const vol_t *vol);
