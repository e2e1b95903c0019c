/*
** The save side's defaults of the default module's operation table: opening
** a file to save it, finishing it (changed-during-save checks, lock release,
** access-time reset, the save file's end), and the walker's small path
** predicates.
*/
#pragma once

#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/asmsv.h"

/* Message numbers of the finish's warnings. */
#define ASM_MSG_CANNOT_OPEN 128010
#define ASM_MSG_GREW 128013
#define ASM_MSG_SHRUNK 128014
#define ASM_MSG_CHANGED 128015
#define ASM_MSG_EXPECTED 32257

/*
** Opens the entry of sv (current path sv_fname, else sv_name) to save it:
** f is set up afresh (status 3, the status record st, no descriptor, the
** walk's no-data setting); mode below 0 opens nothing, 0 only regular files
** that are not hard links, above 0 any entry. The open is read-only, never
** follows a symbolic link, and refuses a file swapped since its status was
** read. A failed open raises f's status to 4 (5 when warnings stop the
** save), reported with message 128010.
*/
void default_save_open(asm_sv *sv, uca *u, void *st, int mode, asmfile *f);
/*
** Finishes the saved entry of sv: the empty marker section when its data was
** left out, the grew/shrunk/changed warnings, the lock released and the
** descriptor closed, the access and modification times put back when the
** walk asks for it, and the save file's end. A failed file (status 5) prints
** "save failed on %s" once and sets Quit.
*/
void default_save_fini(asm_sv *sv, uca *u, asmfile *f);
/* The walker never bypasses the query routine: 0. */
int default_skip_query(const char *path);
/* 1 when path starts a new root (only in client namespace 2: "/", or st's root bit), else 0. st may be null.
 */
int default_is_root_entry(const char *path, void *st);
/* ispathrelative of path with the client's separator. */
int default_is_relative(const char *path);
/* 1 when a save-list path exists and fits in a path of 12287 bytes (with the current folder), else 0
 * (reported). */
int default_check_save_path(const char *path);
/* 1 when the client namespace is 1, else 0. */
int get_client_namespace_wrap(void);
