/*
** The recover context every recover routine gets first, and the reader that
** passes over what is left of one saved file in the save stream.
*/
#pragma once

#include "bxr/libasm/asm_t.h"
#include "rpc/lib/xdr.h"

struct oqasm_holder;

/* The recover context of one recover thread. */
typedef struct asm_rcv_ctx {
    XDR *xdrs;                  /* the save stream being read */
    asm_t *t;                   /* the thread's state, or null for get_asm_t_varp */
    int stop_on_warning;        /* 1: a warning ends the run (raises to 5) */
    struct oqasm_holder *dedup; /* the dedup session of the recover's hash sections (not owned), or null */
} asm_rcv_ctx;

/* The context's state (its own, or the calling thread's). */
asm_t *asm_rcv_t(const asm_rcv_ctx *c);
/* 5 under stop-on-warning, else 4. */
int asm_rcv_warning(const asm_rcv_ctx *c);

/*
** Reads past the rest of one file's data: direct sections up to the end
** section (direct 1), or the chunk frames up to their false mark (direct 0);
** then, with read_checksum, the checksum word (87656 on failure). 1 when the
** end was reached (and the checksum read, if asked), else 0.
*/
int skip_file_data(XDR *xdrs, int read_checksum, int direct);
