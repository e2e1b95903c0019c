/*
** Remote saves of cluster shared volumes on their preferred nodes through
** the jobs daemon, the process-wide list of their job pairs, and the job
** state one thread sets aside for another.
*/
#include "bxr/save/saveasrjobs.h"

#include "agentbase/appcommon/LinuxCluster.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

// Runs the saves of cluster volumes as remote jobs, one volume after another within a call, and
// brings their results back into the local save. csv_save_volumes sets the thread's job aside,
// builds a command for each volume and passes it to csv_save_on_preferred_node, which makes a
// creator job and a remote save job on one channel. Message handlers then fill a tracker while the
// thread waits, and the tracker is folded into the save-set state, the flags and the session
// totals. Csv_lock covers setup and folding but is released during the wait. The set-aside job
// must be stored before a remote save starts, because each one begins by restoring it.
csv_jobs *csv_job_list = nullptr;
int csv_job_state_saved = 0;

namespace
{

const char *const SOURCE = "bxr/save/saveasrjobs";

// A single slot for the whole process: a second csv_save_job_state overwrites the first. Restoring
// copies the values and leaves them here, so one save of the state serves many restores.
struct saved_job {
    uint32_t jobid = 0;
    uint32_t parent_jobid = 0;
    struct ssn_channel *ssnchn = nullptr;
    uint32_t jobd_seq = 0;
    uint32_t ssnchn_owned = 0;
    uint32_t end_job_on_close = 1;
    uint32_t jobd_version = 0;
} Saved_job;

// Guards the saved job state, the pair list, the request counter and the
// session totals the remote results are added to.
kp_mutex *Csv_lock = nullptr;
// The lock is made on first use, exactly once even when several threads arrive together.
kp_once_t Csv_lock_once = KP_ONCE_INIT;

// Level names stored in flags records: a record may also hold texts it does
// not own, so the copies stay for the life of the process.
std::vector<std::unique_ptr<char[]>> Level_copies;

void make_csv_lock(void)
{
    Csv_lock = kp_mutex_new();
}

kp_mutex *csv_lock(void)
{
    kp_once(&Csv_lock_once, make_csv_lock);
    return Csv_lock;
}

// True from debug level 5 up, or at any level when trace bit 0x10 is set.
bool dbg(void)
{
    return Debug > 4 || (KpTrace & 0x10) != 0;
}

std::string decimal(uint64_t v)
{
    return std::to_string(v);
}

// The thread's job channel and job of a remote save that cannot go on: closed, so
// that neither a descriptor nor an entry of the thread's registry is left behind.
void drop_channel(ssnchnl *ch)
{
    // job_channel_close gets no channel argument and works on the thread's own job channel. A
    // channel that csv_connect_jobd made but had not yet given to the thread is therefore put in
    // place first.
    bxr_t *t = get_bxr_t_varp();
    if (ch != nullptr) t->ssnchn = ch;
    job_channel_close(1);
    t->ssnchn = nullptr;
    t->jobid = 0;
}

// Records the end of a pair, with -1 when no valid exit status came, so that csv_jobs_failure
// counts it as failed. The pair is null when it could not be listed, and the save then goes on
// without one.
void finish_pair(csv_job *pair, const csv_job_tracker *tracker)
{
    if (pair == nullptr) return;
    pair->active = 0;
    pair->exit_status = tracker->exit_status;
    pair->channel = nullptr; // closed with the creator job; a later terminate must not reach it
}

// Takes over text, which must come from malloc because a later call releases it with free. A null
// text just empties the slot.
void replace_text(char **slot, char *text)
{
    free(*slot);
    *slot = text;
}

} // namespace

/* ---- the thread's job ---- */

errinfo *csv_establish_save_job(const char *server, const char *client, const char *ssname)
{
    // The old job, channel and sequence are cleared first, so that the tests below see only what
    // this call obtained.
    bxr_t *t = get_bxr_t_varp();
    t->jobid = 0;
    t->ssnchn = nullptr;
    t->jobd_seq = 0;
    t->end_job_on_close = 1;
    attrlist attrs =
        attrlist_build("saveset name", ssname, nullptr, "BQ Client name/id", client, nullptr, nullptr);
    errinfo *err = job_worker_add_and_init(server, client, ssname, CSV_JOB_KIND_SAVE, t->parent_jobid, attrs);
    attrlist_free(attrs);
    // Monitoring needs both a channel and a job number. If the first request gave no error but
    // also no number, this step is passed over and job_worker_start gets a try; a failure of any
    // step keeps the later ones from running.
    if (err == nullptr && t->ssnchn != nullptr && t->jobid != 0)
        err = job_monitor(t->ssnchn, t->jobid, ssname, client, leveltoname((int)t->bxr_sc.level), 0);
    if (err == nullptr && t->jobid == 0) err = job_worker_start(CSV_JOB_KIND_SAVE, 0, client, ssname);
    if (err != nullptr) {
        if (Vflag > 0)
            msg_print(77558, 0, MSG_DEST_STDERR, "Warning: Could not determine job id: %s. Continuing ... \n",
                      STX_KIND_ERRINFO, err);
        return err;
    }
    // Reached without an error but still without a usable job: this is a warning only, and the
    // save goes on unmonitored.
    if ((t->ssnchn == nullptr || t->jobid == 0) && Vflag > 0)
        msg_print(77558, 0, MSG_DEST_STDERR, "Warning: Could not determine job id: %s. Continuing ... \n",
                  STX_KIND_TEXT, "Unknown error");
    return nullptr;
}

// Only assigns the two fields; a channel the thread held before is not closed here.
void csv_set_thread_job(uint32_t jobid, ssnchnl *ch)
{
    bxr_t *t = get_bxr_t_varp();
    t->jobid = jobid;
    t->ssnchn = ch;
}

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

// Besides csv_save_volumes at its end, every remote save calls this at its start, so that each
// creator job becomes a child of the same original job and not of the previous volume's creator.
// Three volumes thus mean four restores of one stored state. The "job id" attribute is removed
// because it belongs to a job that is no longer the thread's.
void csv_restore_job_state(saveset_state *state)
{
    bxr_t *t = get_bxr_t_varp();
    t->jobid = Saved_job.jobid;
    t->parent_jobid = Saved_job.parent_jobid;
    t->ssnchn = Saved_job.ssnchn;
    t->jobd_seq = Saved_job.jobd_seq;
    t->ssnchn_owned = Saved_job.ssnchn_owned;
    t->end_job_on_close = Saved_job.end_job_on_close;
    t->jobd_version = Saved_job.jobd_version;
    if (state != nullptr) attr_delete(&state->attrs, "job id");
    csv_job_state_saved = 0;
}

/* ---- one remote save ---- */

errinfo *csv_connect_jobd(const char *server, const char *job_name, ssnchnl **ch, uint32_t *jobid,
                          uint32_t reqid)
{
    bxr_t *t = get_bxr_t_varp();
    // Read before the field is cleared: the thread's present job becomes the parent of the creator
    // job.
    uint32_t parent = t->jobid;
    t->jobid = 0;
    t->ssnchn = nullptr;
    t->end_job_on_close = 1;
    char host[64];
    kp_getlocalhost(host, sizeof host);

    ssnchnl_start_reply *start = jobd_connect(server, 1, 0, ch);
    bool connected = start != nullptr && start->status == 0;
    if (start != nullptr) {
        // Two steps: the XDR routine releases what the reply points to, and free releases the
        // reply itself. The status was read beforehand for that reason.
        __krzm_xdr_free(xdr_untyped<ssnchnl_start_reply, xdr_ssnchnl_start_reply>, start);
        free(start);
    }
    if (!connected) return msg_create(43573, 90003, "Failed to connect to jobs daemon");

    errinfo *err = job_create(*ch, 0, CSV_JOB_KIND_UTILITY, host, job_name, parent, 0, 0, reqid);
    if (err != nullptr) return err;

    // The reply to the creation request gets 10 seconds, and the channel then goes to 60 for the
    // traffic that follows. The second setting is made even when receiving failed.
    struct timeval limit = {10, 0};
    errinfo *ctl = (*ch)->ops->control(*ch, SSNCHNL_CTL_SET_TIMEOUT, &limit);
    job_reply reply;
    // Zeroed so that job_reply_free can be called on the paths where receiving failed and nothing
    // was decoded.
    memset(&reply, 0, sizeof reply);
    err = (*ch)->ops->recv_msg(*ch, JOB_REPLY_MSG, nullptr, &reply, xdr_untyped<job_reply, xdr_job_reply>);
    limit.tv_sec = 60;
    errinfo *ctl2 = (*ch)->ops->control(*ch, SSNCHNL_CTL_SET_TIMEOUT, &limit);
    // Of two failed timeout settings the first is kept and the second freed. A receive error
    // outranks both.
    if (ctl == nullptr) {
        ctl = ctl2;
    } else if (ctl2 != nullptr) {
        err_free(ctl2);
    }
    if (err != nullptr) {
        if (ctl != nullptr) err_free(ctl);
        job_reply_free(&reply);
        return err;
    }
    if (ctl != nullptr) {
        job_reply_free(&reply);
        return ctl;
    }
    if (!reply.success)
        err = msg_create(43574, 90003, "Request failed.");
    else if (reply.reqid != reqid)
        err = msg_create(4129, 90003, "Invalid response received. Unknown response_id.");
    if (err == nullptr) {
        t->jobid = reply.value;
        if (t->jobid == 0) {
            err = msg_create(43575, 90003, "Failed to connect to jobs daEmon");
        } else {
            *jobid = t->jobid;
            // The thread gets the channel only once the job number is known. On each earlier error
            // return the channel, if made, is left in *ch for the caller to close.
            t->ssnchn = *ch;
        }
    }
    job_reply_free(&reply);
    return err;
}

// Sends the request and reads one reply on the channel that csv_connect_jobd opened. It leaves the
// thread's job alone: the creator stays the thread's job, and the remote job's number goes back
// only through *jobid, which is unchanged on error.
errinfo *csv_start_remote_save(const char *node, const char *command, ssnchnl *ch, uint32_t parent,
                               uint32_t *jobid, uint32_t reqid)
{
    errinfo *err = job_create_command(ch, CSV_JOB_KIND_SAVE, node, "save", nullptr, command, 1, nullptr,
                                      nullptr, 1, parent, 0, 0, reqid);
    if (err != nullptr) return err;
    job_reply reply;
    memset(&reply, 0, sizeof reply);
    err = ch->ops->recv_msg(ch, JOB_REPLY_MSG, nullptr, &reply, xdr_untyped<job_reply, xdr_job_reply>);
    if (err != nullptr) {
        job_reply_free(&reply);
        return err;
    }
    if (!reply.success) {
        // A type 8 reply carries the daemon's own error inside its body. It is duplicated because
        // the reply is released below while the error goes to the caller.
        err = reply.type == 8 ? err_dup(&reply.body.err)
                              : msg_create(43576, 10010, "Could not start remote job.");
    } else if (reply.reqid != reqid) {
        err = msg_create(4129, 90003, "Invalid response received. Unknown response_id.");
    } else if (reply.value == 0) {
        // a job the daemon gave no number could never be told apart from others on the channel
        err = msg_create(43576, 10010, "Could not start remote job.");
    } else {
        *jobid = reply.value;
    }
    job_reply_free(&reply);
    return err;
}

// Called from csv_on_job_state, that is, inside the wait. A file of 30000 bytes goes out as 12288,
// 12288 and 5424 bytes; one of 24576 bytes goes out as two full chunks and one of 0. The end of
// data is sent on every path, so that the remote save does not keep waiting for more input.
errinfo *csv_send_directives(ssnchnl *ch, uint32_t jobid, const char *path)
{
    if (dbg()) debugprintf("Sending directives to remote save from file %s.\n", path);
    FILE *fp = kp_fopen(path, "r", 0);
    if (fp == nullptr) {
        msg_print(102603, 53000, MSG_DEST_STDERR, "Unable to open directive file %s. Error: %s\n",
                  STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(errno));
        return job_send_data_end(ch, jobid);
    }
    std::vector<char> buf(CSV_DIRECTIVE_CHUNK);
    for (;;) {
        size_t n = fread(buf.data(), 1, buf.size(), fp);
        // A short read is either the end of the file or an error. After an error the bytes read in
        // this round are not sent.
        if (n < buf.size() && ferror(fp)) {
            msg_print(102602, 53000, MSG_DEST_STDERR, "Unable to read directive from file. Error: %s\n",
                      STX_KIND_ERRTEXT, strerror(errno));
            break;
        }
        // A short chunk marks the end for the remote side, so a file of whole
        // chunks is followed by an empty one.
        errinfo *sent = job_send_data(ch, jobid, buf.data(), (uint32_t)n);
        // A failed chunk stops the sending, but its error is dropped: the caller gets the result
        // of sending the end.
        if (sent != nullptr) {
            err_free(sent);
            break;
        }
        if (n < buf.size()) break;
    }
    errinfo *end = job_send_data_end(ch, jobid);
    fclose(fp);
    return end;
}

// The handlers keep the tracker's address, so it must stay in place as long as messages can be
// served on ch. Earlier attributes and texts are overwritten without being freed, so a tracker
// used before has to go through csv_job_tracker_clear first. The exit status begins at -1, so a
// job that ends without reporting one counts as failed.
errinfo *csv_register_job_handlers(ssnchnl *ch, uint32_t jobid, csv_job_tracker *tracker)
{
    if (ch == nullptr || tracker == nullptr) return msg_create(96077, 50001, "Bad argument(s)\n");
    tracker->jobid = jobid;
    tracker->state = 0;
    tracker->exit_status = -1;
    tracker->attrs = nullptr;
    tracker->completed = 0;
    tracker->indication_seen = 0;
    tracker->indication_text = nullptr;
    tracker->indication_text2 = nullptr;
    tracker->indication_severity = -1;
    const struct {
        int32_t type;
        ssnchnl_handler_fn fn;
    } table[] = {{21, csv_on_job_output}, {22, csv_on_job_output}, {50, csv_on_job_state},
                 {80, csv_on_job_exit},   {90, csv_on_job_attrs},  {210, csv_on_job_indication}};
    for (const auto &h : table) {
        errinfo *err = ssnchnl_set_msg_handler(ch, h.type, h.fn, tracker);
        if (err != nullptr) return err;
    }
    return nullptr;
}

// Ignores the tracker, since output is shown whichever job on the channel wrote it.
errinfo *csv_on_job_output(ssnchnl *ch, void *, ssnchnl_message_header *, int32_t)
{
    job_stdio_msg m;
    memset(&m, 0, sizeof m);
    errinfo *err = ch->ops->recv_body(ch, &m, xdr_untyped<job_stdio_msg, xdr_job_stdio_msg>);
    if (err == nullptr) {
        // the piece as it came: a remote line may span pieces, so no newline is added
        std::string text = m.data != nullptr && m.length > 0 ? std::string(m.data, m.length) : "?";
        msg_print(0, 91000, MSG_DEST_STDERR | MSG_DEST_PARTIAL, "%s", STX_KIND_TEXT, text.c_str());
        fflush(stderr);
    }
    __krzm_xdr_free(xdr_untyped<job_stdio_msg, xdr_job_stdio_msg>, &m);
    return err;
}

// Runs in the waiting thread and is the handler that ends the wait. csv_save_on_preferred_node
// reads the tracker right after that, so an exit status or attributes count only if their messages
// were handled by then.
errinfo *csv_on_job_state(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    auto *tracker = (csv_job_tracker *)data;
    job_state_msg m;
    memset(&m, 0, sizeof m);
    errinfo *err = ch->ops->recv_body(ch, &m, xdr_untyped<job_state_msg, xdr_job_state_msg>);
    if (err != nullptr) return err;
    if (dbg())
        debugprintf("%s(%d): Job %d changed state from %d to %d\n", SOURCE, __LINE__, (int)m.jobid,
                    (int)m.previous, (int)m.state);
    if (m.jobid != tracker->jobid) return nullptr;
    // Must be read before the new state is stored. With the states 30, 70, 70 the first 70 stops
    // the wait, while at the second this is already true and nothing is stopped.
    bool ended = tracker->state == CSV_JOB_COMPLETED;
    tracker->state = m.state;
    if (m.state == CSV_JOB_STARTED && tracker->directive_file != nullptr)
        err_free(csv_send_directives(ch, m.jobid, tracker->directive_file));
    // A repeated end, arriving after the wait, would otherwise end the thread's next wait at once.
    if (m.state == CSV_JOB_COMPLETED && !ended) ssnchnl_stop_wait();
    return nullptr;
}

errinfo *csv_on_job_exit(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    auto *tracker = (csv_job_tracker *)data;
    job_exit_msg m;
    memset(&m, 0, sizeof m);
    errinfo *err = ch->ops->recv_body(ch, &m, xdr_untyped<job_exit_msg, xdr_job_exit_msg>);
    if (err != nullptr) return err;
    if (m.jobid != tracker->jobid) return nullptr;
    // Without a valid status the -1 of the start stays, so the job counts as completed but failed.
    if (m.valid) tracker->exit_status = m.status;
    tracker->completed = 1;
    return nullptr;
}

errinfo *csv_on_job_attrs(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    auto *tracker = (csv_job_tracker *)data;
    job_attrs_msg m;
    memset(&m, 0, sizeof m);
    errinfo *err = ch->ops->recv_body(ch, &m, xdr_untyped<job_attrs_msg, xdr_job_attrs_msg>);
    // The list moves from the message to the tracker, and the pointer in the message is cleared so
    // that the release below does not free it too. The attributes of another job stay in the
    // message and go with it.
    if (err == nullptr && m.jobid == tracker->jobid) {
        attrlist_free(tracker->attrs);
        tracker->attrs = m.attrs;
        m.attrs = nullptr;
    }
    __krzm_xdr_free(xdr_untyped<job_attrs_msg, xdr_job_attrs_msg>, &m);
    return err;
}

errinfo *csv_on_job_indication(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    auto *tracker = (csv_job_tracker *)data;
    job_indication_rec m;
    memset(&m, 0, sizeof m);
    errinfo *err = ch->ops->recv_body(ch, &m, xdr_untyped<job_indication_rec, xdr_job_indication_rec>);
    if (err == nullptr && m.jobid == tracker->jobid) {
        tracker->indication_seen = 1;
        replace_text(&tracker->indication_text, m.text);
        replace_text(&tracker->indication_text2, m.text2);
        // Both texts now belong to the tracker; cleared here, they are not freed a second time
        // with the message.
        m.text = m.text2 = nullptr;
        tracker->indication_severity = m.severity;
    }
    __krzm_xdr_free(xdr_untyped<job_indication_rec, xdr_job_indication_rec>, &m);
    return err;
}

// The exit status, state and job number are kept. Calling it twice does no harm, since the freed
// fields are null afterwards.
void csv_job_tracker_clear(csv_job_tracker *tracker)
{
    if (tracker == nullptr) return;
    attrlist_free(tracker->attrs);
    tracker->attrs = nullptr;
    replace_text(&tracker->indication_text, nullptr);
    replace_text(&tracker->indication_text2, nullptr);
}

errinfo *csv_wait_for_jobs(void)
{
    if (ssnchnl_wait_registry()) return nullptr;
    return msg_create(76526, 55000, "Failed to poll on session channel I/O: %s", STX_KIND_ERRTEXT,
                      strerror(errno));
}

// Acts on the thread's current job, so csv_set_thread_job must have made the creator that job. An
// exit status of -1 is passed on as 4294967295.
void csv_end_creator_job(const csv_job_tracker *tracker)
{
    err_free(job_worker_end(tracker != nullptr ? (uint32_t)tracker->exit_status : (uint32_t)-1,
                            tracker != nullptr ? tracker->attrs : nullptr));
}

// The caller holds Csv_lock, because the session totals are shared by all threads. A failed save
// returns before any attribute is read, so it adds nothing to the totals. An attribute that is
// missing leaves its field as it was.
errinfo *csv_apply_remote_results(const csv_job_tracker *tracker, saveset_state *state, save_flags *flags,
                                  const char *node)
{
    if (tracker->exit_status != 0) {
        flags->status = 5;
        return msg_create(
            98537, 55000,
            "Unable to complete the backup of the Cluster Shared Volume %s on the preferred cluster "
            "node %s.  Check the save group log file for more information.",
            STX_KIND_TEXT, state->name != nullptr ? state->name : "", STX_KIND_HOST,
            node != nullptr ? node : "");
    }
    const char *v;
    // The save time is replaced, whereas size and count are added up: two volumes reporting 2048
    // and 512 raise session_kbytes by 2560.
    if ((v = attrlist_getvalue(tracker->attrs, "completed savetime")) != nullptr)
        state->savetime = (int64_t)strtoull(v, nullptr, 10);
    if ((v = attrlist_getvalue(tracker->attrs, "data size")) != nullptr)
        session_kbytes += strtoull(v, nullptr, 10);
    if ((v = attrlist_getvalue(tracker->attrs, "file count")) != nullptr)
        session_files += strtoull(v, nullptr, 10);
    // Replaced only when the remote side ran another level, compared without regard to case. The
    // name is copied because the attribute list is freed with the tracker while the flags live on.
    if ((v = attrlist_getvalue(tracker->attrs, "level")) != nullptr &&
        (flags->level_name == nullptr || strcasecmp(flags->level_name, v) != 0)) {
        size_t len = strlen(v) + 1;
        Level_copies.emplace_back(new char[len]);
        memcpy(Level_copies.back().get(), v, len);
        flags->level_name = Level_copies.back().get();
        flags->level = nametolevel(flags->level_name);
    }
    if ((v = attrlist_getvalue(tracker->attrs, "completion severity")) != nullptr) {
        // The status only gets worse across volumes: "10" gives 3 unless 4 or 5 is set, "30" gives
        // 4 unless 5 is set, and any other value gives 5. A volume with "30" followed by one with
        // "10" therefore leaves 4.
        if (strcasecmp(v, "10") == 0) {
            if (flags->status != 4 && flags->status != 5) flags->status = 3;
        } else if (strcasecmp(v, "30") == 0) {
            if (flags->status != 5) flags->status = 4;
        } else {
            flags->status = 5;
        }
    }
    return nullptr;
}

void csv_report_completion(const save_flags *flags, const saveset_state *state, int succeeded)
{
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "completion status", succeeded ? "succeeded" : "failed");
    // These values match what csv_apply_remote_results reads: "10" becomes status 3 there and "30"
    // becomes 4. A failed save also ends with -1, at which the reader stops before looking at the
    // severity.
    attrlist_set(&attrs, "completion severity", !succeeded ? "50" : flags->status == 4 ? "30" : "10");
    attrlist_set(&attrs, "completed savetime", std::to_string(state->savetime).c_str());
    attrlist_set(&attrs, "data size", decimal(session_kbytes).c_str());
    attrlist_set(&attrs, "file count", decimal(session_files).c_str());
    attrlist_set(&attrs, "level", flags->level_name);
    err_free(job_worker_end(succeeded ? 0 : (uint32_t)-1, attrs));
    attrlist_free(attrs);
}

int csv_save_on_preferred_node(csv_remote_save *req)
{
    csv_job_tracker tracker;
    memset(&tracker, 0, sizeof tracker);
    uint32_t creator = 0, secondary = 0;
    ssnchnl *ch = nullptr;
    if (Debug >= 0) debugprintf("Command to execute on CSV preferred node is '%s'\n", req->command);
    // Set before anything can fail, so that every early exit below reaches
    // csv_apply_remote_results as a failed save and gets status 5.
    tracker.exit_status = -1;
    tracker.directive_file = req->directive_file;

    kp_mutex *lock = csv_lock();
    if (lock == nullptr) {
        msg_print(0, 55000, MSG_DEST_STDERR, "Unable to create the lock of the CSV saves.\n");
        errinfo *err = csv_apply_remote_results(&tracker, req->state, req->flags, req->preferred_node);
        err_print(err);
        err_free(err);
        return -1;
    }
    // Held from the restore until both jobs exist, so that threads take request numbers and list
    // pairs one at a time.
    kp_mutex_lock(lock);
    csv_restore_job_state(req->state);
    // A save takes two numbers, one per request: the first volume uses 1 and 2, the second 3 and
    // 4. If the connection fails only one is used up.
    uint32_t n = (*req->request_counter)++;
    errinfo *err = csv_connect_jobd(req->server, req->job_name, &ch, &creator, n);
    if (err == nullptr) {
        msg_print(98107, 50000, MSG_DEST_STDOUT, "Starting save on CSV preferred node '%s'\n", STX_KIND_HOST,
                  req->preferred_node);
        uint32_t m = (*req->request_counter)++;
        err = csv_start_remote_save(req->preferred_node, req->command, ch, creator, &secondary, m);
    }
    csv_job *pair = nullptr;
    if (err == nullptr) {
        // Listed before the handlers are installed, so that csv_terminate_secondary_jobs can find
        // the remote job from the moment it is known.
        pair = csv_record_job_pair(&csv_job_list, ch, creator, secondary);
        err = csv_register_job_handlers(ch, secondary, &tracker);
        if (err != nullptr) finish_pair(pair, &tracker);
    }
    if (err != nullptr) {
        err_print(err);
        err_free(err);
        if (ch != nullptr) drop_channel(ch);
    } else {
        // The session number is noted now because ch itself may be gone after the wait and could
        // not be read then.
        uint32_t session = ch->session;
        // The wait lasts as long as the remote save does; holding the lock through it would keep
        // other threads from starting theirs.
        kp_mutex_unlock(lock);
        err = csv_wait_for_jobs();
        kp_mutex_lock(lock);
        // A channel the daemon closed during the wait is gone with its registry entry.
        bool open = ssnchnl_find_id(session) == ch;
        if (err != nullptr) {
            err_print(err);
            err_free(err);
            if (open) drop_channel(ch);
        } else if (open) {
            // Ending a job works on the thread's job and channel, so the creator is put in place
            // first. This passes the remote exit status and attributes on to the creator job.
            csv_set_thread_job(creator, ch);
            csv_end_creator_job(&tracker);
        } else {
            // The channel no longer exists, so the thread must not keep a pointer to it. If no
            // exit status came before it closed, the -1 still makes the save fail below.
            csv_set_thread_job(0, nullptr);
        }
        finish_pair(pair, &tracker);
    }
    // The session totals are the process's: two remote saves add to them one at a time.
    err = csv_apply_remote_results(&tracker, req->state, req->flags, req->preferred_node);
    kp_mutex_unlock(lock);
    csv_job_tracker_clear(&tracker);
    if (err == nullptr) return 0;
    err_print(err);
    err_free(err);
    return -1;
}

/* ---- the pair list ---- */

csv_job *csv_record_job_pair(csv_jobs **list, ssnchnl *ch, uint32_t creator, uint32_t secondary)
{
    auto *pair = (csv_job *)calloc(1, sizeof(csv_job));
    if (pair == nullptr) return nullptr;
    pair->channel = ch;
    pair->creator_jobid = creator;
    pair->secondary_jobid = secondary;
    pair->active = 1;
    pair->exit_status = 0;
    if (dbg()) {
        debugprintf("Recording CSV creator job %u in the global CSV job data.\n", creator);
        debugprintf("Recording CSV secondary job %u in the global CSV job data.\n", secondary);
    }
    return csv_job_list_add(list, pair) ? pair : nullptr;
}

// Takes over the pair in every case: it is either linked or freed. After a result of 0 the caller
// must not touch it again.
int csv_job_list_add(csv_jobs **list, csv_job *pair)
{
    auto *node = (csv_jobs *)calloc(1, sizeof(csv_jobs));
    if (node == nullptr) {
        free(pair);
        return 0;
    }
    node->job = pair;
    csv_jobs *listed = nullptr;
    list_addelem(node, list, &listed, csv_job_cmp);
    // list_addelem reports an equal element already in the list through listed; null means that
    // the new node was linked.
    if (listed == nullptr) return 1;
    if (Debug > 0 || (KpTrace & 0x1) != 0) debugprintf("CSV node already present in the preferred list.\n");
    csv_job_node_free(node);
    return 0;
}

void csv_job_node_free(csv_jobs *node)
{
    if (node == nullptr) return;
    free(node->job);
    free(node);
}

int csv_job_cmp(const void *a, const void *b)
{
    uint32_t x = ((const csv_jobs *)a)->job->creator_jobid;
    uint32_t y = ((const csv_jobs *)b)->job->creator_jobid;
    // Compared and not subtracted: 4000000000 - 1 does not fit an int and would come out negative,
    // putting the larger number first.
    return x < y ? -1 : x > y ? 1 : 0;
}

void csv_terminate_secondary_jobs(csv_jobs **list)
{
    if (list == nullptr || *list == nullptr) {
        if (dbg()) debugprintf("There is no CSV secondary job to terminate.\n");
        return;
    }
    for (csv_jobs *n = *list; n != nullptr; n = n->next) {
        csv_job *p = n->job;
        // Skips pairs that finish_pair has closed, whose channel is null. The others stay active
        // after the request, until their own wait ends.
        if (!p->active || p->channel == nullptr || p->secondary_jobid == 0) continue;
        if (dbg()) debugprintf("Terminating CSV secondary job %u.\n", p->secondary_jobid);
        errinfo *err = job_terminate(p->channel, p->secondary_jobid, 0,
                                     "CSV secondary save terminated on preferred server", 0);
        if (err != nullptr) {
            // Taken before any further call can change errno. It is added to the code, so errno 32
            // gives 55032.
            int e = errno;
            msg_print(99124, 55000 + e, MSG_DEST_STDERR, "Unable to terminate the CSV secondary job %u.\n",
                      STX_KIND_UINT, decimal(p->secondary_jobid).c_str());
            err_free(err);
        }
    }
}

// Gives one error however many pairs failed; each new one replaces the one before. Pairs are never
// removed, so a failure from an earlier call still counts.
errinfo *csv_jobs_failure(const csv_jobs *first)
{
    errinfo *last = nullptr;
    for (const csv_jobs *n = first; n != nullptr; n = n->next) {
        if (n->job->exit_status == 0) continue;
        err_free(last);
        last =
            msg_create(103797, 55000,
                       "Unable to complete the backup. Check the save group log file for more information.");
    }
    return last;
}

/* ---- starting remote saves ---- */

int csv_cluster_preferred_node(const char *path, char *buf, size_t size)
{
    std::shared_ptr<libappcommon::linux_cluster_filesystem_info> fs;
    if (path == nullptr || !libappcommon::find_linux_clustered_filesystem(path, fs) || !fs ||
        fs->locations.empty())
        return 0;
    snprintf(buf, size, "%s", fs->locations.front().c_str());
    return 1;
}

namespace
{

// The directives as a private file of the temporary folder; its path, or "" when it cannot be written.
std::string write_directive_file(const char *text)
{
    std::string path = std::string(find_bxrtmpdir()) + "/csvdXXXXXX";
    // A writable copy with its closing zero, because kp_mkstemp puts the real name in place of the
    // X characters.
    std::vector<char> tmpl(path.begin(), path.end());
    tmpl.push_back('\0');
    int fd = kp_mkstemp(tmpl.data());
    if (fd < 0) return "";
    size_t len = strlen(text), done = 0;
    // write may take only part of the text. If 10000 of 30000 bytes were taken, the next round
    // starts at byte 10000.
    while (done < len) {
        ssize_t w = write(fd, text + done, len - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    bool ok = done == len && close(fd) == 0;
    if (!ok) {
        unlink(tmpl.data());
        return "";
    }
    return tmpl.data();
}

} // namespace

// Every path reaches the end, where the temporary file is removed and the thread's own job
// restored. A failed volume does not stop the ones after it; only directives that cannot be
// written keep all volumes from being started.
int csv_save_volumes(const char *server, const char *program, save_flags *flags, csv_volume *vols, int count,
                     const char *directives, csv_node_finder find)
{
    if (find == nullptr) find = csv_cluster_preferred_node;
    csv_save_job_state();
    bool failed = false, stop = false;
    std::string dirfile;
    if (directives != nullptr) {
        dirfile = write_directive_file(directives);
        if (dirfile.empty()) {
            msg_print(0, 55000 + errno, MSG_DEST_STDERR,
                      "Unable to write the directives of the CSV saves to a temporary file: %s\n",
                      STX_KIND_ERRTEXT, strerror(errno));
            failed = stop = true;
        }
    }
    // Static, so that request numbers go on rising over several calls in one process.
    static uint32_t Request_counter = 1;
    const char *client = flags->client != nullptr ? flags->client : flags->default_client;
    for (int i = 0; i < count && !stop; i++) {
        csv_volume &v = vols[i];
        char node[256];
        if (!find(v.path, node, sizeof node)) {
            msg_print(0, 55000, MSG_DEST_STDERR,
                      "Unable to find the preferred cluster node of the volume %s.\n", STX_KIND_PATH, v.path);
            failed = true;
            continue;
        }
        const char *name = v.state->name != nullptr ? v.state->name : v.path;
        // For the volume /v1 with client c1, level full and directives this gives: program -s
        // server -c c1 -N /v1 -l full -f - /v1, if the save set has no name of its own.
        std::vector<const char *> argv = {program, "-s", server};
        if (client != nullptr) argv.insert(argv.end(), {"-c", client});
        argv.insert(argv.end(), {"-N", name});
        // Read anew for each volume: if an earlier remote save reported another level,
        // csv_apply_remote_results has changed the flags, and later volumes are started with that
        // level.
        if (flags->level_name != nullptr) argv.insert(argv.end(), {"-l", flags->level_name});
        // With "-" the remote save takes its directives from its input, which csv_send_directives
        // supplies; the option and the file in the request therefore go together.
        if (!dirfile.empty()) argv.insert(argv.end(), {"-f", "-"});
        argv.push_back(v.path);
        argv.push_back(nullptr);
        // Each word quoted on its own: a volume or save-set name cannot add words to the remote command.
        char *command = command_string(const_cast<char *const *>(argv.data()), 1, nullptr, 0);
        if (command == nullptr) {
            failed = true;
            continue;
        }
        // The request only borrows its pointers, among them this round's node buffer and command.
        // That is enough because the call returns only after the remote save has been followed.
        csv_remote_save req = {
            name,    command, server,          node, dirfile.empty() ? nullptr : dirfile.c_str(),
            v.state, flags,   &Request_counter};
        if (csv_save_on_preferred_node(&req) != 0) failed = true;
        free(command);
    }
    errinfo *err = csv_jobs_failure(csv_job_list);
    if (err != nullptr) {
        err_print(err);
        err_free(err);
        failed = true;
    }
    // Removed only now, since the file is opened again for each volume whose remote job starts.
    if (!dirfile.empty()) unlink(dirfile.c_str());
    // The caller's own job is the thread's again, to report the save's completion.
    csv_restore_job_state(nullptr);
    if (!failed) return 0;
    flags->status = 5;
    return -1;
}
