/*
** The walker the save session hands the server's save request: it feeds
** the save list (or, in an emitter child, the names its save-point parent
** sends) to the save module path by path. Also the estimate, the same walk
** over a counting stream, and the summary line printed after a session.
*/
#pragma once

#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "rpc/lib/xdr.h"

/*
** The save request's body: walks the calling thread's save list (save_t:
** savelist, svp, flags) onto out. True when the walk ended normally and
** Quit is clear.
*/
bool_t walker(XDR *out, void *unused);
/* walker for the block-based save per volume (fewer traces, its own message when the end mark fails). */
bool_t walker_per_volume(XDR *out, void *unused);

/*
** Walks every node of list without saving, counting into svp's estimate
** counters, and stores their sum in state->estimate; prints the estimate
** when asked for (flags->estimate with flags->no_save or verbose above 0)
** and tells the job. name points at the save-set name shown.
*/
void estimate_paths(saveset_state *state, char **name, savelist_node *list, struct asm_sv *svp,
                    save_flags *flags);

/*
** Prints the summary line of a save set: display name, elapsed seconds,
** KiB, file count, and with flags->show_savetime the completed save time.
*/
void statmess(const char *name, long seconds, uint64_t kbytes, uint64_t files, int64_t savetime,
              const save_flags *flags);
