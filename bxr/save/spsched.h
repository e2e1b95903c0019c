/*
** Save points of a multi-stream save: one sd_param per path of the save
** list, each run on a thread of its own, sharing the client's streams from
** one pool (a save point starts with the free ones, at least one, and its
** streams go back when it ends).
*/
#pragma once

#include "bxr/lib/storage/saveops.h"
#include "bxr/save/mbsdirector.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_list.h"

#include <stddef.h>
#include <stdint.h>

/* Parent job of every save-point thread, set by mbs_md_save. */
extern uint32_t vrns_parent_jobid;
/* Seconds the scheduler lets interrupted save points stop in before it waits for them (default 180). */
extern int vrns_abort_grace_seconds;

/*
** A new save point for path: its stream count (from the options' emitter
** count or the user's "streams_per_ss=" configuration), its level decided
** on copies of svp and flags against the save sets before start (the
** decision's as-of time, mode and index range are also left in *svp), its
** save list, pid table and argument vector. Null after a printed message
** (no path, no client parallelism, a parallelism below the streams, no
** memory). Free with sd_param_free.
*/
sd_param *new_sdthreadparam_from_path(const char *path, saveops_walk *svp, const save_flags *flags,
                                      int64_t start);
/* Frees p (may be null) with its texts, tables, vector and save list. */
void sd_param_free(sd_param *p);

/*
** True for a save-operations entry this scheduler writes for each save
** point: one that begins, in any case, with "MODIFIED_ASOF_TIME:",
** "RENAMED_DIRECTORIES:" or "BACKUPTIME:".
*/
int is_savepoint_saveop(const char *entry);
/*
** Into out (size bytes, cut to fit): the entries of old (may be null) that
** are not save-point entries, each followed by ';', then the as-of time
** (when not 0), the renamed-folder look-up (mode 2) and its time range
** (when both ends are not 0).
*/
void build_saveops_for_savepoint(const char *old, int64_t asof, int mode, int64_t lo, int64_t hi, char *out,
                                 size_t size);
/*
** Rewrites p's vector for the save point: after the program name -l (the
** level name, when there is one), -N (the path), -t (the level start, when
** above 0) and -o (the rebuilt save operations, when the vector had -o and
** the result is not empty).
*/
void prepare_savepoint_args(sd_param *p);

/*
** The body of a save point's thread (arg: its sd_param): reports the save
** point as a worker job, runs its director (do_mbs), prints its summary and
** ends the job with the results. 0, or 2 after any failure.
*/
uint64_t mbs_sd_thread_proc(void *arg);

/*
** Runs every save point of list (sd_param pointers, in order) on its own
** thread within the client's parallelism, and waits for them all. Null on
** success, else the error (the caller frees it); after Quit the save
** points are given vrns_abort_grace_seconds to stop, waited for, and the
** interruption (133079) is the error. The save points' own outcomes are in
** their status.
*/
errinfo *mbs_md_save(const char *server, attrlist job_attrs, const save_flags *flags, int64_t start,
                     kp_list *list);
