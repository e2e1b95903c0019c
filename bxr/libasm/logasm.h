/*
** The recover routine of the module "logasm", whose files (logs) may grow
** while they are saved: what the stream holds is recovered whole.
*/
#pragma once

#include "bxr/lib/storage/clientattr.h"

struct asm_rcv_ctx;
struct sfhead;

/*
** Recovers the file of header h as the default recover does, but with all
** of its saved data: no size limit on its holes and seeks and no size check
** against the saved size, which a log that grew during its save passes.
** 3, 4 or 5.
*/
int logasm_recover(struct asm_rcv_ctx *c, struct sfhead *h, uca *u);
