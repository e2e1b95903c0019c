/*
** The notes a child of a multi-stream save writes to its save parent: the
** scout's names (and the end of them) on the output pipe, in XDR.
*/
#pragma once

#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* Item kinds of a note. */
#define MBS_VERSION 1
#define MBS_FNAME 2
#define MBS_LINKED_FNAME 3
#define MBS_MOUNTPOINT 4
#define MBS_KEEPALIVE 5
#define MBS_CONNDIRS 6
#define MBS_EMITTERDONE 7
#define MBS_ALLDONE 8

/*
** The calling thread's output stream to the save parent over its asm_t's
** mbs_out_fd, created on first use (again when the descriptor changed); null
** when there is no descriptor or the stream cannot be made.
*/
XDR *mbs_child_out_xdr_init(void);

/*
** With a name (or kind 5): writes true and an item of the kind with name,
** value, list (may be null) and the save session's running byte total;
** without: writes false, the end of the names. Flushes either way. 1 when
** encoded, 0 otherwise.
*/
int note_file_stdout(const char *name, uint32_t kind, uint32_t value, vallist list);
