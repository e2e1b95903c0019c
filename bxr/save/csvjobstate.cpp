/*
** The set-aside job state. Process-wide and unlocked: one thread sets it aside
** before it starts the thread that takes it up.
*/
#include "bxr/save/csvjobstate.h"

#include "bxr/lib/bxr_varp.h"

// Carries the job fields of one thread's bxr_t to another thread through a single static record:
// the save fills it and raises the flag, the restore writes it into its own caller's bxr_t and
// lowers the flag. There is one slot, so a second save replaces the first.
int csv_job_state_saved = 0;

namespace
{

struct saved_job {
    uint32_t jobid = 0;
    uint32_t parent_jobid = 0;
    struct ssn_channel *ssnchn = nullptr;
    uint32_t jobd_seq = 0;
    uint32_t ssnchn_owned = 0;
    uint32_t end_job_on_close = 1;
    uint32_t jobd_version = 0;
} Saved_job;

} // namespace

void csv_save_job_state(void)
{
    const bxr_t *t = get_bxr_t_varp();
    Saved_job.jobid = t->jobid;
    Saved_job.parent_jobid = t->parent_jobid;
    Saved_job.ssnchn = t->ssnchn;
    Saved_job.jobd_seq = t->jobd_seq;
    Saved_job.ssnchn_owned = t->ssnchn_owned;
    Saved_job.end_job_on_close = t->end_job_on_close;
    Saved_job.jobd_version = t->jobd_version;
    csv_job_state_saved = 1;
}

void csv_restore_job_state(saveset_state *state)
{
    bxr_t *t = get_bxr_t_varp();
    t->jobid = Saved_job.jobid;
    t->parent_jobid = Saved_job.parent_jobid;
    // Only the pointer is copied, here and in the save, so both threads' bxr_t then name the same
    // channel.
    t->ssnchn = Saved_job.ssnchn;
    t->jobd_seq = Saved_job.jobd_seq;
    t->ssnchn_owned = Saved_job.ssnchn_owned;
    t->end_job_on_close = Saved_job.end_job_on_close;
    t->jobd_version = Saved_job.jobd_version;
    if (state != nullptr) attr_delete(&state->attrs, "job id");
    csv_job_state_saved = 0;
}
