/*
** The notes a child of a multi-stream save writes to its save parent (names,
** version, keep-alives, completion) and an emitter's reading of the items the
** parent hands it, both in XDR over the child's two pipes.
*/
#pragma once

#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

struct asm_t;
struct mbs_item;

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
** Every note below writes true and its item (or false where said), then
** flushes whether or not encoding succeeded; 1 when encoded, 0 otherwise
** (also when there is no output stream).
*/

/*
** With a name (or kind 5): writes true and an item of the kind with name,
** value, list (may be null) and the save session's running byte total;
** without: writes false, the end of the names, and an MBS_NONE item that
** carries the running byte total.
*/
int note_file_stdout(const char *name, uint32_t kind, uint32_t value, vallist list);
/* MBS_VERSION with version, the save-set id ssid (not null) and its save time; sets the version-sent flag. */
int note_mbs_version(uint32_t version, const void *ssid, int64_t sstime);
/* MBS_EMITTERDONE with the sequence number of the item t (the thread's asm_t when null) received last. */
int note_emitter_done_stdout(struct asm_t *t);
/* MBS_KEEPALIVE. */
int note_emitter_ka_stdout(void);
/*
** MBS_ALLDONE with a, b, c, the five unsigned and two signed statistics of
** the session (bxr_t run_stats), text1 and text2 (may be null: sent empty);
** then, when that item was encoded, false. The result of the item, or of
** the final false.
*/
int note_alldone_stdout(uint64_t a, uint64_t b, uint64_t c, const char *text1, const char *text2);
/* Writes false (the child ends early) and flushes; 1, or 0 when it could not be written (traced). */
int mbs_end_ipc(void);
/*
** Reads the next item from the save parent into item (zeroed or holding an
** earlier item the caller freed with mbs_item_free): keep-alives are
** answered to the media daemon and skipped; MBS_CONNDIRS takes the end flag
** behind it; any other item becomes the current sequence number of t (the
** thread's asm_t when null). 1 when a boolean and, where one followed, an
** item were read (a false leaves item as it was); 0 on a read or decode error.
*/
int getanother_emitteritem(struct mbs_item *item, struct asm_t *t);
/*
** An emitter that saves one large file tells its parent it is alive: sends
** a keep-alive when the interval of t has passed since the last one.
*/
void mbs_keepalive_due(struct asm_t *t);
/* mbs_keepalive_due whose trace names caller (the routine saving the file). */
void mbs_keepalive_due_in(struct asm_t *t, const char *caller);
