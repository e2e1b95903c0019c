/*
** The direntry cache of the connecting directories: while the entry list of
** one folder is built, every entry is also kept in a hash table by name, so
** that a saved path's child is found among many entries with one look-up.
** Also the order in which the saved paths' folders are climbed.
*/
#pragma once

#include "bxr/libasm/asmsv.h"
#include "liblocal/kp_htable.h"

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
