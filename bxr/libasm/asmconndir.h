/*
** What the save command's connecting folders take from the save-module
** layer: entries appended to the walk state's folder list, the previous
** save record of a folder with its continuation parts, the merge of its
** entries into the folder being built, and the made-up attributes of
** folders that are not walked on the live file system.
*/
#pragma once

#include "bxr/lib/bxrsvr/srlookup.h"
#include "bxr/libasm/asmsv.h"

/*
** Appends a copy of name with file id to sv's entry list: 1, or after an
** allocation failure 87338 and a "libasm" indication, then 5 when the save
** stops on errors (error mode 1), else 4.
*/
int walk_add_entry(asm_sv *sv, const char *name, unsigned long fileid);
/* Frees every entry of list (names too); null does nothing. */
void direntry_list_free(ndirentry *list);

/*
** Replaces every continuation entry of *list (a name that starts with the
** separator) by the entries of the continuation record it names, through
** the client namespace's fetch. A marker whose part cannot be fetched is
** dropped, and the expansion ends there: the folder's record is written
** with continuation parts of its own, so an old marker would name a part of
** this save. 1 when every marker was expanded.
*/
int expand_continuations(ndirentry **list, const char *dir, int64_t when);

/*
** The previous save record of sv's current path (sv_name) as of now,
** without inode check, its continuation entries expanded; null when there
** is none. Free with free_saverec_entry.
*/
saverec_entry *fetch_prev_record(asm_sv *sv);

/*
** Appends to *base every entry of extra whose name is not there yet (a
** name of base equal to it up to its length followed by the end or a
** separator counts as there), moving it; the rest of extra is freed. 1 when
** something was appended.
*/
int merge_entry_lists(ndirentry **base, ndirentry *extra);
/*
** sv's entry list becomes u's entry list (taken out of u) followed by sv's
** old entries not yet in it. 1 when old entries were appended.
*/
int merge_prev_entries(asm_sv *sv, uca *u);

/* Mode of a folder that exists only as a connecting folder of a snapshot save (rwxr-xr-x). */
#define ASM_SIMULATED_DIR_MODE 040755

/*
** The attribute fetch of folders that are not walked (slot 61 shape:
** walk state, record, attributes): with a record (a uca) it copies the
** record into attrs and moves sv's entry list into the copy; without one it
** makes the attributes of a folder with mode ASM_SIMULATED_DIR_MODE, two
** links, size 512, one block and the current times, with sv's entry list.
** 3, or 5 when the copy cannot be made.
*/
int simulated_fill_attrs(void *walk, void *record, void *attrs);
/*
** Makes simulated_fill_attrs the process's default attribute fetch (for
** threads without their own operation table); use_simulated_attrs_end
** puts back the fetch in force before, once the simulated folders are
** written, so that later saves of the process read real attributes again.
*/
void use_simulated_attrs(void);
void use_simulated_attrs_end(void);
