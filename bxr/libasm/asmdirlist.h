/*
** The folder entry list of the walk state (add, find, remove, print, grow
** the path) and checkpoint restart: folders read in name order and each
** entry compared with the last path the interrupted save wrote.
*/
#pragma once

#include "bxr/libasm/asmsv.h"
#include "liblocal/kp_errinfo.h"

#include <dirent.h>

/*
** Appends an entry with a copy of name (three bytes of room for separators)
** and fileno to sv's list. 1; on allocation failure message 87338 and an
** indication, 5 in error mode 1, else 4.
*/
int createdirentry(asm_sv *sv, const char *name, unsigned long fileno);
/* The entry of sv's list called name (the last entry is tried first), or null. */
ndirentry *asm_find_direntry(asm_sv *sv, const char *name);
/* Removes and frees the first entry called name; the tail stays at the list's end. */
void asm_remove_direntry(asm_sv *sv, const char *name);
/* Frees an entry chain from first (null does nothing). */
void asm_free_direntries(ndirentry *first);
/* Prints "directory contents for <path>:" and one line per entry to stdout. */
void print_direntries(const char *path, const ndirentry *first);
/*
** Appends sep to the path after sv_ep (and to name when given, which must
** have the room createdirentry leaves). 0 with message 87334 when the path
** is already longer than the walker allows, else 1.
*/
int asm_add_dirsep(asm_sv *sv, char *name, char sep);

/*
** Reads the open folder handle to its end into *out, a new array of entry
** copies sorted by name (free with free_sorted_entries). The count; -1 with
** no out argument or no memory, -2 on a read error (indication 4575 or
** 127943; *out is then null).
*/
int asm_read_sorted(void *handle, struct dirent ***out);
/* qsort comparison of two slots of such an array: by name, null slots last. */
int direntry_name_cmp(const void *a, const void *b);
/* Frees the copies and the array (null does nothing). */
void free_sorted_entries(struct dirent **array, int count);

/*
** Compares the path of a walked entry with the checkpoint target (the last
** path the interrupted save wrote), component by component. 5 on an error
** (missing outputs, paths that cannot be split, an entry deeper than a
** target it sorts after, a file where the target has a folder); 0 when the
** entry lies inside the target; otherwise 3 with *cmp the comparison of the
** first differing components (0 when none differ) and *equal set when both
** paths are the same.
*/
int checkpoint_compare(const char *entry, const char *target, int is_folder, int *cmp, int *equal);

/*
** Adds to sv's entry list the entries the index holds directly below the
** folder path in the save sets of the checkpoint-restart sequence (the ASM
** vector's save-set list), through the vector's index session or the
** thread's: each by its base name ('/' appended for a folder) and file id.
** The first error, or null; EINVAL without sv, path, session or save sets,
** 74196 when the list changes length while it is copied.
*/
errinfo *load_checkpoint_entries(asm_sv *sv, const char *path);
