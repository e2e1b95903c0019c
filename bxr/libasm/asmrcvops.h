/*
** The default module's recover-side file handling: the folders above a
** recovered name, the target check, creation of each kind of object, the
** finish with checksum word, size check and attributes, the verify
** comparisons, and the mapping of saved names to a recover location.
*/
#pragma once

#include "bxr/libasm/asmdispatch.h"

/* While non-zero, the finish sets no owner or group on symbolic links (0 at start; not locked). */
extern int Skip_symlink_owner;
void set_skip_symlink_owner(int value);

/*
** Makes the folders above path (mode 0700; a path ending in '/' names a
** folder, made too). 0 when path has no folder part or its folder exists,
** 1 when folders were examined or made, -1 on failure (43701). Separators
** are cut temporarily and put back.
*/
int createdirs(char *path);

/*
** Creates the object of the file (regular files exclusively, never through
** a symbolic link in the way; an overwrite writes a new file beside the old
** one, which replaces it at the finish). rf is re-initialised (its context,
** header and attributes kept); outcome in its status and descriptor.
*/
void default_recover_create(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
/* Reads the checksum word, checks the size, applies the attributes and closes; dirs from createdirs. */
void default_recover_fini(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf, int dirs);
/* A cleared state for verification: good, no descriptor, no attributes or data to apply. */
void default_verify_init(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
/* Opens a regular file read-only for verification (32252 on failure); 0, or -1. */
int default_verify_open(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
/*
** 0 go on, 1 skip, 2 failed (the answer was overwrite and the name cannot be
** freed): a name whose folder existed goes through the conflict answer (folders never).
*/
int default_recover_target_check(int dirs, uca *u, saverec *sr);
/* path followed by the rename suffix (heap); null when too long (5094) or out of memory (5095). */
char *default_rename_name(const char *path, const struct stat *st);
/* Sets rf's type, size and times differences between the file on disk (st) and u. */
void default_verify_compare(const struct stat *st, uca *u, asm_rcvfile *rf);

/*
** The rest of path after prefix (empty, or beginning with '/') when path lies
** at or under prefix by whole components ("/data" holds "/data/x", not
** "/database/x"; "/" holds every absolute path and "" every path, whose rest
** is the whole path);
** null when it does not or either is null. Points into path.
*/
const char *map_rest(const char *path, const char *prefix);
/*
** Replaces *filep by the thread's map-to prefix and the rest after its
** map-from prefix when *filep lies under that prefix (map_rest; plain 0: a hard-link
** target, for the message). A mapped name whose ".." components would leave
** the map-to folder is refused. 1 mapped or left alone, 0 refused or out of
** memory (87655; *filep unchanged).
*/
int map_path(char **filep, int plain);
/*
** Sets the calling thread's mapping pair (copies, the map-from prefix without
** trailing slashes; null from or to: no mapping). 1, or 0 out of memory.
*/
int asm_set_map_path(const char *from, const char *to);
