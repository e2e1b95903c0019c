/*
** Error objects: making, stamping, copying and freeing errinfos, the error
** tables, the saved and accrued errors and the RPC status texts.
*/
#include "liblocal/kp_errinfo.h"

#include <stdlib.h>

void msg_free(errinfo *e)
{
    if (e == nullptr) return;
    free(e->text);
    free(e->program);
    e->text = nullptr;
    e->program = nullptr;
    msg_structext_free(&e->stx);
}
