/*
** Release of the immediate-save state.
*/
#include "bxr/lib/storage/isave.h"

#include "bxr/lib/bxr_varp.h"

#include <stdlib.h>

void isave_cleanup(struct bxr_t *t)
{
    if (t == nullptr || t->bxr_sc.isave == nullptr) return;
    isave_state *st = t->bxr_sc.isave;
    t->bxr_sc.isave = nullptr;
    if (st->chunkfile != nullptr) st->chunkfile->ops->close(st->chunkfile);
    free(st);
}
