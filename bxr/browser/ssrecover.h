/*
** Recovers whole save sets named by their backup IDs: one save-set root
** entry under the browse root per save set, each asking for its save set's
** whole save stream, and the recover of the paths given within them.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
** Adds the save set ss (with clone_id, 0 to let the server choose) as a
** root entry of a recover by backup ID, replacing a browse tree that is
** there. 1 set up (or skipped as empty, or already there), 0 refused with
** its message (a continued save set, an unknown clone id, no memory).
*/
int ss_recover_setup(const ss_t *ss, uint64_t clone_id);

/*
** Recovers paths (null-ended; null: every save set set up) from the save
** sets set up; *failed_out (may be null) gets -1 on error, else the files
** that failed. Every check is made before the server is asked. Null or the
** error (the caller frees it).
*/
errinfo *ss_recover(char **paths, int stop_on_error, int *failed_out, void *unused);

#ifdef __cplusplus
}
#endif
