/*
** Module selection: the walk's rule list (Dap) rebuilt level by
** level from the root down, the match of one name against it, the merge of
** a module into the record in force, and the work records of external
** modules and fix-ups run when a folder is done.
*/
#pragma once

#include "bxr/lib/idlist.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmrules.h"
#include "bxr/libasm/asmsv.h"

#include <stdio.h>

/* The module functions and attributes in force: the walk state's ASM vector, copied per level. */
typedef asm_vector asm_in_force;

/*
** Rebuilds sv's walk Dap for the folder of the name in the path buffer. 0, or
** -1 with errno set (and the message printed) when a folder of the path cannot
** be entered; the path buffer is left as it came.
*/
int initda(asm_sv *sv);
/* initda without changing folders and without reading ".bxr" files (prototype nodes copied). */
int initda_prototypes_only(asm_sv *sv);
/* Applies the directives of the folder level whose path ends at sv_ep (its separator). */
void read_level_directives(asm_sv *sv);
/*
** With commands set runs the commands of the prototype Daps (chain from
** daps) on sv's walk Dap; else copies every node with a name list into the
** walk Dap, in the section it had. 87720 when a copy fails (the copy stops).
*/
void apply_prototype(asm_sv *sv, Dap *daps, int commands);
/*
** Matches name (empty: ".") against sv's walk Dap. 1 with *module and *ids
** set (ids belongs to the Dap) when a new built-in module applies; 1 with
** both null when the name went to an external module's work record; else 0.
*/
int isnewasm(asm_sv *sv, const char *name, const asmproto **module, const idlist **ids);
/* Adds name at the head of d's work record for modules (copied; made when missing). 1 or 0. */
int work_record_add(Dap *d, const char *name, const idlist *modules);
/* Runs and frees every work record of sv's walk Dap; the worst status, at least 1. */
int run_work_records(asm_sv *sv);
/* Merges module m into the record in force of sv (wrapper nodes are freed by asm_in_force_release). */
void apply_module_attributes(asm_sv *sv, const asmproto *m);
/* Frees the wrapper nodes now holds in front of the chain of parent (the level being left). */
void asm_in_force_release(asm_in_force *now, const asm_in_force *parent);
/* Frees every node before node and every work record; node becomes first and the inherited start. */
void dap_reset(Dap *d, asm_dirent *node);
/* The emitter's cached initda (outside emitters: initda); initda's result. */
int dap_for_directory(asm_sv *sv, char sep);
/* Outside emitters frees the whole walk Dap list (emitters: the cache owns it). */
void dap_release(asm_sv *sv);
/* Drops the newest emitter cache entry / every entry, with their lists. */
void dap_cache_pop(void);
void dap_cache_free(void);
/*
** A new Dap for a folder entered below parent: deep copies of parent's
** inherit and inherited nodes as its inherited section, no work records.
** 0 (nothing made, 87720 printed) when memory runs out.
*/
int dap_descend(Dap *child, const Dap *parent);
/* Raises the verbosity by the v's after the dash of each "-v..." argument of args; true when one did. */
bool raise_verbosity_from_args(const idlist *args);

/* The archive list of the thread's save (written by archive_list_note). */
typedef struct asm_archive_list {
    FILE *list;                     /* the list, or null */
    int flag;                       /* 1: the list is kept */
    int suppress;                   /* 1: nothing is noted */
    struct asm_archive_link *links; /* files with several links noted once */
} asm_archive_list;
/* The calling thread's archive list state. */
asm_archive_list *asm_archive_list_get(void);
/* Notes a file saved with status 3 ("%lu %s\n", change time and name); see asm_archive_list. */
void archive_list_note(asm_sv *sv, void *st);
/* Frees the remembered links of the calling thread's archive list. */
void asm_archive_list_free(void);
