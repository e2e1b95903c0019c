/*
** Bookkeeping of the save files of a session: the start and end hooks the
** save session installs around every file, and the cut-off check made before
** every section write.
*/
#pragma once

#include "bxr/libasm/sfhead.h"
#include "rpc/lib/xdr.h"

/*
** The start hook: copies hdr into the save context's current header (unless
** hdr is that copy; the copy is deep and the save context owns it) and counts
** one more file. Returns 1.
*/
int sf_start(sfhead *hdr);

/*
** The end hook: the current header's sr_id becomes the save-set offset at
** which the file began and sr_size the bytes it took, which are added to the
** bytes since the last media mark; past Mark_interval a mark goes to the
** media daemon (not for client-direct saves or sessions without marks), and
** a failed mark fails the save set. With an index session that takes entries
** the record is stored (after a checkpoint when the checkpoint granularity
** asks for one: per file, or per directory). 1, or 0 when the checkpoint or
** the store failed.
*/
int sf_end(void);

/*
** 1 when section writing may go on: the save context has not failed, and no
** save set is open, or it has no cut-off, or its offset is below the cut-off.
** A save set past its cut-off cannot be continued here: the save context
** fails ("Failed to continue save set: %s") and the result is 0.
*/
bool_t check_ss_cutoff(XDR *xdrs);

struct bxr_sc;
struct ctxstatus_v2;

/*
** Fills st (cleared first) with the size, files and elapsed seconds of sc's
** save set. With end_stream set the save stream is ended first: its byte
** counter is detached, the final "no more files" is written and flushed and
** the direct-file layer is told the save is done. Any failure sets sc_error;
** 1 when nothing failed, else 0.
*/
int gen_ctxstatus(struct bxr_sc *sc, struct ctxstatus_v2 *st, int end_stream);
