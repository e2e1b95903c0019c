/*
** The directives "ignore", "allow" and "forget": they act on the
** folder-rule machinery of the folder where they are given. ignore and
** allow switch the reading of directive files off and on (the thread's
** ignore switch); forget drops the rules the folder inherited.
*/
#pragma once

#include "bxr/libasm/asmproto.h"

/* Name of the directive files the walker reads in every folder. */
#define ASM_DIRFILE_NAME ".bxr"

/* A folder's rule list: its own entries followed by the inherited ones, and its work list. */
typedef struct asm_folderspec {
    asm_dirent *head;            /* the whole list, or null */
    asm_dirent *first_own;       /* the folder's first own entry, or null */
    asm_dirent *first_inherited; /* the first inherited entry, or null */
    asm_dirent *worklist;        /* the folder's work entries, or null */
} asm_folderspec;

/*
** entry names the directive (its first identifier) and carries its
** arguments (patterns); again is non-zero on re-application. 1 done, 0 when
** the fixup work entry cannot be made.
*/
int asm_directive_ignore(asm_dirent *entry, asm_folderspec *spec, int again);
int asm_directive_allow(asm_dirent *entry, asm_folderspec *spec, int again);
/* Cuts spec's list before its first inherited entry; the last kept entry, or null. */
asm_dirent *asm_directive_forget(asm_dirent *entry, asm_folderspec *spec);
/* The calling thread's ignore switch. */
int asm_dirfiles_ignored(void);
/* Frees a list of entries with their identifier lists. */
void asm_dirent_list_free(asm_dirent *list);
