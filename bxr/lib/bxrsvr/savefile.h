/*
** Bookkeeping of the save files of a session: the start and end hooks the
** save session installs around every file, the cut-off check made before
** every section write with the continuation it starts, the end status, and
** the output folder of a named save.
*/
#pragma once

#include "bxr/lib/sfhead.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

#include <stddef.h>

/* Bytes of the area a name of make_output_dir_path is converted in (with its end). */
#define OUTPUT_NAME_AREA 12288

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
** 1 when section writing may go on: the save context has not failed, and
** the save is client direct, or no save set is open, or it has no cut-off,
** or its offset is below the cut-off. A save set past its cut-off is
** continued in a new one (sscont); a failed continuation prints "Failed to
** continue save set: %s", has failed the save context and gives 0.
*/
bool_t check_ss_cutoff(XDR *xdrs);

/*
** Cuts the save set at the current offset of xdrs (the save stream) and
** continues in a new one: the current file is ended, the stream flushed,
** the new save set "<count>name" started (temporary refusals retried every
** 10 seconds until the save is cancelled by Quit), an immediate save set up
** afresh for it, and the rest of the current file follows a continued
** header. keep_rec: the caller still holds the current header's record (the
** save context's copy is replaced either way). Null on success; else an
** error (the caller frees it) and the save context has failed. Null also
** when the save context had failed before.
*/
errinfo *sscont(XDR *xdrs, int keep_rec);

/* Replaces the wait between continued save-set starts (null: snooze); for tests. */
void sscont_set_wait(void (*wait)(unsigned int seconds));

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

/*
** Writes folder, '/' and name (every ':' written as '!') into buf (size
** bytes) and creates that folder with its missing parents (mode 0755, never
** through a symbolic link). name and folder must be non-empty, buf not null (else
** EINVAL). Null on success, also when the folder exists; else an error the
** caller frees.
*/
errinfo *make_output_dir_path(const char *name, const char *folder, char *buf, size_t size);
