/*
** The "logasm" recover: a growing file's data taken as the stream holds it.
*/
#include "bxr/libasm/logasm.h"

#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmrecover.h"

/* The data of a log: the saved size bounds nothing, since the log may have grown while it was read. */
static void log_data(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    rf->size_limit = ASM_RCV_NO_LIMIT;
    rf->nosizecheck = 1;
    if (CA(is_asdf)(u))
        asm_recover_sections(c, h, u, rf);
    else
        recover_plain_data(c, h, u, rf);
}

int logasm_recover(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    return recover_file_with(c, h, u, log_data, nullptr);
}
