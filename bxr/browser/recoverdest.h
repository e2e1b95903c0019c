/*
** Where a recover writes: setting the relocation directory Dest (empty:
** the files' original locations) and the destination host of an NDMP
** recover, and entering the destination with a test that files can be
** created there.
*/
#pragma once

#include "bxr/browser/browsetree.h"
#include "bxr/browser/recoverlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Dest, the destination host and whether this recover made Dest are in the recover state. */
extern int Directed_recover; /* the recover writes on another host (no local checks) */

/*
** Changes into dir (browse form), creating it with its parents (0775) when
** missing, and tests that a file can be created there. 0, or -1 with errno.
*/
int enter_destination(const char *dir);

/*
** Sets Dest from path: null or empty gives the original locations, a
** relative path goes under Cwd (or the temporary folder under the client
** execution daemon). 0, or -1 when the directory cannot be entered or made.
*/
int set_relocation(const char *path);

#ifdef __cplusplus
}
#endif
