/*
** The thread's job with the jobs daemon, set aside by one thread and taken up
** by another (a cluster volume's save hands its job over this way), and the
** flag that tells an abort a job is still set aside and must be ended too.
*/
#pragma once

#include "bxr/save/saveopts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Set while a job state is set aside (csv_save_job_state to csv_restore_job_state). */
extern int csv_job_state_saved;

/* Copies the calling thread's job id, parent job id, job channel, request
** sequence, channel-owned flag, completion switch and daemon protocol level
** aside, and sets csv_job_state_saved. */
void csv_save_job_state(void);

/* Copies the set-aside values into the calling thread's session state,
** removes "job id" from state's attributes (state may be null) and clears
** csv_job_state_saved. */
void csv_restore_job_state(saveset_state *state);

#ifdef __cplusplus
}
#endif
