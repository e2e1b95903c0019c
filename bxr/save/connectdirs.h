/*
** The connecting directories of a save session: after the saved paths, one
** record for every folder above them (the folder's attributes and its entry
** list), deepest folders first, so that a browse walks from "/" down to each
** saved path. While the entry list of one folder is built, every entry is
** also kept in a hash table by name (the direntry cache), so that a saved
** path's child is found among many entries with one look-up.
*/
#pragma once

#include "bxr/lib/storage/direntry.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/save/savelist.h"
#include "liblocal/kp_htable.h"

#include <stddef.h>
#include <stdint.h>

/* Buckets of a direntry cache. */
#define DIREL_CACHE_BUCKETS 251

/* djb2 over an entry name without its trailing separators (a separator at position 0 counts). */
int direl_cache_hash(const void *key);
/* strcmp order of two names, each taken without its trailing separators ("a", "a/", "a//" are equal). */
int direl_cache_name_cmp(const void *a, const void *b);

/*
** Adds entry under a copy of its name: 0, or the hash table's code; 31
** without cache or entry, 53 when the name cannot be copied. A name already
** there counts as added (its copy is freed).
*/
int direl_cache_add(htable *cache, ndirentry *entry);
/* Removes the entry of entry's exact name: the hash table's code (0 removed, 49 absent or without cache). */
int direl_cache_remove(htable *cache, ndirentry *entry);
/* Removes every entry of list from cache (which may be null) and frees the entries. */
void direl_cache_remove_list(htable *cache, ndirentry *list);
/* Destroys *cache (the entries stay) and sets it to null. */
void discard_direl_cache(htable **cache);
/* Adds every entry of list to *cache; the first failure discards the cache. Nothing without either. */
void add_direntry_list_to_cache(htable **cache, ndirentry *list);
/* Adds the last entry of sv's entry list to sv's cache; a failure discards the cache. */
void add_direntry(asm_sv *sv);
/* Replaces sv's cache by a new one holding sv's whole entry list (none when it cannot be made). */
void direl_cache_rebuild(asm_sv *sv);

/* qsort order of path texts (char *): more components first, equal depths in strcmp order. */
int pathdepth_cmp(const void *a, const void *b);

/*
** Whether child (status child_st) of folder (status folder_st, path
** folder) is a mount point: a folder on another device, or one whose inode
** differs from the folder entry's file id (a folder mounted over on the
** same device). 1 with *fileid 0 for a mount point; 0 with *fileid the
** child's inode, or 0 when the child is no folder or its entry cannot be
** read. fileid may be null.
*/
int is_mount_point(const void *folder_st, const void *child_st, const char *folder, const char *child,
                   uint64_t *fileid);

/*
** Saves folder (a path ending in its separator) followed by name (a mount
** point's name with its two separators) as an empty folder: inode 0, mode
** 040755, 2 links, size 512, 1 block, through the session of sv's save
** context. The thread's path buffer and current walk state come back
** unchanged. 1, or 0 after printing the session's error.
*/
int save_mountpoint_dir(const char *folder, const char *name, asm_sv *sv);

/*
** Sets entry e to the kind and file id of child (status child_st) of the
** folder in sv's path (status folder_st) when e is child's entry (its name
** without trailing separators equals child): the name gets the kind's
** separators (none a file, one a folder, two a mount point, which is also
** saved as an empty folder unless handled already names it) and the cache of
** sv follows the rename. out (size bytes) receives child with its
** separators. 1 when e was child's entry, 0 for another name (e unchanged).
*/
int update_direntry(asm_sv *sv, const void *folder_st, const char *child, const void *child_st, ndirentry *e,
                    const char *handled, char *out, size_t size);

/*
** Cleared for the rest of the process once the name buffer handed to
** scandirlist holds no '/'; while set, a non-empty buffer names the saved
** path's entry in its folder (the part after its last '/').
*/
extern int Conndir_name_override;

/*
** Saves the connecting directories of every list of lists (their paths are
** consumed: a list that is done has count 0) through the backup-server
** session (bxr_save), one record per folder with its whole entry list,
** deepest first, the saved path's child carrying its current kind and file
** id. svp is the caller's walk state (its save context and session). check
** has no effect on the records; use_index takes a folder's entries from its
** previous save record where there is one; allow_simulated lets a snapshot
** save (the thread has path translations) build the records from the data
** file of the client's snapshot saves instead. name_override, when set,
** names the saved path's entry (see Conndir_name_override). stop_path (may
** be null) is neither saved nor climbed past. 1 when every list was done, 0
** when any failed. The process is back in its folder at the end.
*/
int scandirlist(savelist_node *lists, asm_sv *svp, int check, int use_index, int allow_simulated,
                char *name_override, const char *stop_path);
