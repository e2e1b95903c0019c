/*
** The directory walker: one save path becomes a depth-first sequence of
** save_file calls, each folder after its contents, with the mount-point,
** hidden-folder, descriptor and path limits of the walk state. Also the
** save of one file as the walker calls it, and the default query routine.
*/
#pragma once

#include "bxr/libasm/asmsv.h"

#include <dirent.h>

/* Results of the walker and the save of one file. */
#define ASM_WALK_NONE 1    /* nothing saved, no error */
#define ASM_WALK_SKIPPED 2 /* skipped by its folder rule */
#define ASM_WALK_SAVED 3
#define ASM_WALK_ERROR 4
#define ASM_WALK_FATAL 5

/* Bytes of the path scratch area of a walk. */
#define ASM_WALK_SCRATCH 12288

/*
** Walks the current path of sv (sv_name, sv_fname; the process is in the
** folder sv_fname is relative to). The save attribute "Save subdirectories"
** set to "no" limits the walk to the start folder's own entries.
*/
int asm_walk(asm_sv *sv);
/* The recursive step for the entry at sv_name/sv_fname; results as above. */
int walk_priv(asm_sv *sv, int presence_only, struct dirent *entbuf, int depth, char *scratch);
/* Changes to ".." when it has the device and file number of parent_st; 0, else -1 (unchanged). */
int asm_chdir_parent(const void *parent_st);

/* The save of one entry of the walk: attributes filled, then the ASM's size or save routine. */
int save_file(asm_sv *sv, void *st);
/*
** A scout's note of the current entry to the save parent (note_file_stdout):
** kind 4 for a pending hidden folder, 3 with the file number for a file with
** several links (with the wrapper ASMs in force), else 2. 1 when sent.
*/
int emit_another_name(asm_sv *sv, void *st);
/* Query routine of incremental saves: 1 select, 0 skip. */
int default_query(asm_sv *sv, void *st);
/* The process's look for the "nodevasm" marker in the debug folder: -1 not yet, 0 present, 1 absent. */
extern int Nodevasm;
