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

/*
** entry names the directive (its first identifier) and carries its
** arguments (patterns); rules is the folder's rule list (Dap, may
** be null); again is non-zero on re-application. On a first application the
** fix-up that undoes the switch when the folder is done goes on rules's work
** list. 1 done, 0 when the fix-up work record cannot be made.
*/
int asm_directive_ignore(asm_dirent *entry, struct asm_dirgroup *rules, int again);
int asm_directive_allow(asm_dirent *entry, struct asm_dirgroup *rules, int again);
/* Cuts rules's list before its inherited section and frees that section; the last kept entry, or null. */
asm_dirent *asm_directive_forget(asm_dirent *entry, struct asm_dirgroup *rules);
/* The calling thread's ignore switch. */
int asm_dirfiles_ignored(void);
/* Frees a list of entries with their identifier lists. */
void asm_dirent_list_free(asm_dirent *list);
