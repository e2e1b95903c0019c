/*
** Structured messages: the ring, capture and rendering of arguments, the
** rotating buffers, literals and the stbuf, stxdrbuf, errbuf and XML forms.
*/
#include "liblocal/kp_structext.h"

#include <stdlib.h>

void msg_structext_free(structext *stx)
{
    if (stx == nullptr) return;
    for (int i = 0; i < stx->argcount && stx->args != nullptr; i++) {
        if (stx->args[i] != nullptr) free(stx->args[i]->value);
        free(stx->args[i]);
    }
    free(stx->args);
    free(stx->form);
    stx->args = nullptr;
    stx->form = nullptr;
    stx->argcount = 0;
    stx->msgnum = STX_MSGNUM_FREE;
}
