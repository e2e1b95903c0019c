/*
** Shared cloud gateway mounts: one process-wide list of mounts, one per
** gateway host, each counted by the records that use it. A mount is made by
** the first record for its host and unmade when the last one leaves.
*/
#pragma once

#include "bxr/lib/storage/fsys.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
** Joins the mount of record's host, mounting it when the list has none;
** record->mount gets the handle. A failed mount leaves the list unchanged.
*/
errinfo *nm_connection_init(nminfo *record);
/*
** Leaves the mount of record's host; the last user unmounts it and clears
** record's close-upon-handle-close flag. Always null; record keeps its handle value.
*/
errinfo *nm_connection_fini(nminfo *record);
/* One-time set-up and loading of the cloud wrapper (unused: kept for callers). Failures are not reported. */
void nm_wrapper_init(int unused);
/* Unmounts and frees every mount of the list. */
void nm_wrapper_fini(void);
/* Mounts in the list now. */
int nm_connection_count(void);

#ifdef __cplusplus
}
#endif
