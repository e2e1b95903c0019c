/*
** The directives ignore, allow and forget.
*/
#include "bxr/libasm/asmdirective.h"

#include "bxr/lib/idlist.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmselect.h"
#include "bxr/libasm/asmrules.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Carries out the directives that change which folder rules apply. ignore and allow share
// set_switch, which flips one per-thread switch and puts the opposite directive on the folder's
// work list; forget cuts the inherited tail off the rule list and frees it. Because the switch
// lives in the thread's asm_t and not in the folder's rules, it stays changed until something sets
// it back. Arguments are reported but never stop a directive.
static const char *entry_name(const asm_dirent *e)
{
    return e != nullptr && e->ids != nullptr && e->ids->id_str != nullptr ? e->ids->id_str : "";
}

/* Arguments are refused with a message; the directive is carried out all the same. */
static void check_args(const asm_dirent *e)
{
    if (e == nullptr || e->patterns == nullptr) return;
    char buf[512];
    snprintf(buf, sizeof buf, "%s: `%s' directive takes no arguments, ignored%s\n",
             program_invocation_short_name, entry_name(e), "");
    err_accrue(buf);
    fputs(buf, stderr);
}

void asm_dirent_list_free(asm_dirent *list)
{
    // The successor is read before the entry is freed; a null list frees nothing.
    while (list != nullptr) {
        asm_dirent *next = list->next;
        idlistfree(list->ids);
        idlistfree(list->patterns);
        free(list);
        list = next;
    }
}

/* The common form of ignore (to 1) and allow (to 0). */
static int set_switch(asm_dirent *e, Dap *rules, int again, int to)
{
    check_args(e);
    asm_t *t = get_asm_t_varp();
    const char *prog = program_invocation_short_name;
    const char *name = entry_name(e);
    // A switch that already has the wanted value gets no fix-up. If an outer folder gave ignore
    // and an inner one repeats it, an undo queued here would turn the switch back to 0 when the
    // inner folder ends, while the outer one still needs it.
    if (t->ignore_dirfiles == to) {
        if (Vflag >= 2)
            msg_print(to ? 4480 : 4477, 51000, MSG_DEST_STDOUT,
                      to ? "%s: `%s' %s files already ignored\n" : "%s: `%s' %s files already allowed\n",
                      STX_KIND_PROGRAM, prog, STX_KIND_TEXT, name, STX_KIND_TEXT, ASM_DIRFILE_NAME);
        return 1;
    }
    t->ignore_dirfiles = to;
    // A re-application sets the switch but queues no second fix-up.
    if (again) {
        if (Vflag >= 2)
            msg_print(to ? 4481 : 4478, 51000, MSG_DEST_STDOUT,
                      to ? "%s: `%s' - now ignoring %s files (again)\n"
                         : "%s: `%s' - allowing %s files to be used (again)\n",
                      STX_KIND_PROGRAM, prog, STX_KIND_TEXT, name, STX_KIND_TEXT, ASM_DIRFILE_NAME);
        return 1;
    }
    if (Vflag > 1)
        msg_print(to ? 4482 : 4479, 51000, MSG_DEST_STDOUT,
                  to ? "%s: `%s' - now ignoring %s files\n" : "%s: `%s' - allowing %s files to be used\n",
                  STX_KIND_PROGRAM, prog, STX_KIND_TEXT, name, STX_KIND_TEXT, ASM_DIRFILE_NAME);
    // Without a rule list there is no work list to hold the fix-up, so the switch simply stays as
    // set.
    if (rules == nullptr) return 1;
    /* the fix-up runs the opposite command when the folder is done, so the switch ends with it */
    idlist *undo = idalloc(to ? "allow" : "ignore");
    int ok = undo != nullptr && work_record_add(rules, to ? "/<ignore fixup>/" : "/<allow fixup>/", undo);
    idlistfree(undo);
    if (undo == nullptr)
        msg_print(87718, 15000 + ENOMEM, MSG_DEST_STDERR,
                  "Unable to allocate memory for a new work ASM record: %s\n", STX_KIND_ERRTEXT,
                  strerror(ENOMEM));
    return ok;
}

int asm_directive_ignore(asm_dirent *entry, Dap *rules, int again)
{
    return set_switch(entry, rules, again, 1);
}

int asm_directive_allow(asm_dirent *entry, Dap *rules, int again)
{
    return set_switch(entry, rules, again, 0);
}

asm_dirent *asm_directive_forget(asm_dirent *entry, Dap *rules)
{
    check_args(entry);
    if (Debug > 0 || (Vflag >= 2 && Debug >= 0))
        debugprintf("forgetting previously inherited ASM directives\n");
    if (rules == nullptr) return nullptr;
    asm_dirent *last = nullptr;
    // Stops at the last entry the folder itself owns: with A, B, C and inherited at C, last
    // becomes B.
    for (asm_dirent *e = rules->entries; e != nullptr && e != rules->inherited; e = e->next)
        last = e;
    if (rules->inherited == nullptr) return last; /* nothing inherited: all kept */
    // The list is cut before the inherited part is freed, so no kept entry links to freed memory.
    // When the inherited part starts the list, nothing is kept and the list becomes empty.
    if (last != nullptr)
        last->next = nullptr;
    else
        rules->entries = nullptr;
    asm_dirent_list_free(rules->inherited);
    if (rules->plus == rules->inherited) rules->plus = nullptr;
    rules->inherited = nullptr;
    dap_marks(rules);
    return last;
}

int asm_dirfiles_ignored(void)
{
    return get_asm_t_varp()->ignore_dirfiles;
}
