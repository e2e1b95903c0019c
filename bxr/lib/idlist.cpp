/*
** Id lists of the save-module records.
*/
#include "bxr/lib/idlist.h"

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Builds, copies, compares, frees and prints singly linked lists of heap texts. Every entry owns
// its text, so idlistfree releases both, and iddup makes each entry through idalloc and hands a
// partly built copy to idlistfree when one fails. Nothing is kept between calls.
extern "C++" const char *kp_idlist_progname(void);

idlist *idalloc(const char *text)
{
    idlist *e = (idlist *)calloc(1, sizeof *e);
    char *copy = strdup(text != nullptr ? text : "");
    // Either allocation can fail alone; free takes null, so both are released without asking which
    // one it was.
    if (e == nullptr || copy == nullptr) {
        free(e);
        free(copy);
        char buf[256];
        snprintf(buf, sizeof buf, "%s: malloc failed%s%s\n", program_invocation_short_name, "", "");
        err_accrue(buf);
        fputs(buf, stderr);
        return nullptr;
    }
    e->id_str = copy;
    return e;
}

idlist *iddup(const idlist *list)
{
    idlist *head = nullptr;
    // tail addresses the link to fill next, so the order is kept and the first entry needs no case
    // of its own.
    idlist **tail = &head;
    for (const idlist *p = list; p != nullptr; p = p->next) {
        idlist *e = idalloc(p->id_str);
        if (e == nullptr) {
            idlistfree(head);
            return nullptr;
        }
        *tail = e;
        tail = &e->next;
    }
    return head;
}

void idlistfree(idlist *list)
{
    while (list != nullptr) {
        idlist *next = list->next;
        free(list->id_str);
        free(list);
        list = next;
    }
}

int ideq(const idlist *a, const idlist *b)
{
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        const char *x = a->id_str != nullptr ? a->id_str : "";
        const char *y = b->id_str != nullptr ? b->id_str : "";
        if (strcmp(x, y) != 0) return 0;
    }
    // Both lists must end together: "a" against "a", "b" leaves b over and gives 0.
    return a == nullptr && b == nullptr;
}

void idlistprint(const idlist *list)
{
    for (const idlist *p = list; p != nullptr; p = p->next)
        msg_print(0, 1000, MSG_DEST_STDERR | MSG_DEST_PARTIAL, "%s ", STX_KIND_TEXT,
                  p->id_str != nullptr ? p->id_str : "");
}
