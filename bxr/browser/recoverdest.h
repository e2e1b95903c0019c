/*
** Where a recover writes: the relocation directory Dest (empty: the
** files' original locations), whether this recover created it, the
** destination host of an NDMP or directed recover, and entering the
** destination with a test that files can be created there.
*/
#pragma once

#include "bxr/browser/browsetree.h"

#ifdef __cplusplus
extern "C" {
#endif

extern char Dest[BROWSE_PATH_SIZE];      /* relocation directory in browse form; "" = original location */
extern int Dest_created;                 /* this recover created Dest */
extern char Dest_host[BROWSE_PATH_SIZE]; /* destination host named by "host::dir" for an NDMP client */
extern int Directed_recover;             /* the recover writes on another host (no local checks) */
extern int Recover_noexec;               /* no-execute: nothing is written and no destination made */
extern int Skip_create_test;             /* enter_destination does not test file creation */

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
