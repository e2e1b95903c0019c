/*
** External modules: save-side programs named by a directive (a module name
** ending in "asm" that is not built in). Here the lookup of such a program
** and the report of the names it could not save.
*/
#pragma once

#include "bxr/lib/storage/idlist.h"
#include "bxr/libasm/asmsv.h"

/*
** Resolves the program name through the installation's program folders into
** buf (size bytes); *path gets buf. 1 when it is an executable file, else 0
** after message 98521.
*/
int asm_find_external(const char *name, char *buf, size_t size, const char **path);
/* Reports names (newest first) of the current folder as not saved (32097 or 32098). */
void asm_ext_report_unsaved(asm_sv *sv, const idlist *names);
/*
** Runs the external module of record modules over names. Running external
** programs is not available in this build: the names are reported as not
** saved and the result is 5 (the module's set-up failure).
*/
int asm_ext_save(asm_sv *sv, const idlist *modules, const idlist *names);
