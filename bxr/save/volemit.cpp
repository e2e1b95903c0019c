/*
** The volume emitter threads of a block-based save point: each starts one
** volume child, collects the results the child sends over its pipe, lets
** the child go and reaps it, within the slots of a process-wide semaphore.
*/
#include "bxr/save/volemit.h"

#include "agentbase/agentbus/progress.h"
#include "agentbase/agentbus/secret_handover.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/mbsdirector.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

// Starts one volume child per item, each watched by a thread of its own, and brings the child's
// results back into the item's emitter record. do_mbs_save creates the semaphore, prepares all
// records and threads, and only then starts them. Each thread runs linux_spawn_emitter, which
// waits for a slot, spawns the child with two pipes, polls for its results, releases it and reaps
// it. The record's pid and exit status are shared with stop_children and therefore written and
// read atomically. Records and thread handles stay until free_saveset_info_items, so the caller
// can read the results after the threads have ended.
kp_semaphore *Emitter_sem;

// Time between two looks at a running child, so its results or a cancellation may be noticed up to
// about this many seconds late.
const unsigned PollSeconds = 15;
// Room for added arguments: new_emitter_data reserves this many slots beyond the copied ones, and
// arg_insert grows a full vector by the same step.
const int FreeSlots = 20;

/* What one thread holds while it runs a child, for its cancellation handler. */
struct emitter_run {
    saveset_info_item *item;
    // The same record as item->emitter; without it on_cancel has no pid to look at and gives up.
    p_emitter_data *ed;
    int slot_held;  /* the semaphore was taken and not yet given back */
    int from_child; /* director's read end, or -1 */
    int to_child;   /* director's write end, or -1 */
    char *in;       /* bytes read from the child and not yet taken */
    size_t inlen, incap;
    // The child uses down[0] and up[1], the director down[1] and up[0]; -1 marks an end that was
    // not opened.
    int down[2], up[2]; /* the two pipes: director to child, child to director */
    int64_t keep[2];    /* the child's ends, kept open in it */
    int pipe_pos;       /* where -Y and -X stand in the vector */
    int status;         /* the child's wait status */
    int oldstate;       /* the caller's cancel state */
};

// Setting the ends to -1 makes a second call harmless. Closing a number twice could hit a
// descriptor another thread has opened since.
void close_ends(emitter_run *r)
{
    if (r->from_child >= 0) close(r->from_child);
    if (r->to_child >= 0) close(r->to_child);
    r->from_child = r->to_child = -1;
}

// Clearing the flag keeps the slot from being given back twice, which would let one child too many
// run.
void give_slot(emitter_run *r)
{
    if (r->slot_held) emitter_slot_post();
    r->slot_held = 0;
}

// Runs when a cancel unwinds the thread inside cancellable. The rest of linux_spawn_emitter is
// skipped then, so the slot, the pipe ends, the buffer and the run itself have to be given up
// here.
void on_cancel(void *arg)
{
    emitter_run *r = (emitter_run *)arg;
    if (r->ed == nullptr) {
        msg_print(0, 5, MSG_DEST_STDERR, "Unable to cleanup MBS emitter thread: invalid parameters.\n");
        return;
    }
    // The pid is stored right after the spawn, so a value above 0 tells a running child from a
    // thread still queued for a slot.
    if (r->ed->pid > 0) {
        msg_print(101087, 2, MSG_DEST_STDERR,
                  "Cleanup MBS emitter thread: Received cancel signal. Terminating emitter save set %s.\n",
                  STX_KIND_SAVESET, r->item->path);
        kill(r->ed->pid, SIGTERM);
    } else {
        msg_print(
            202377, 2, MSG_DEST_STDERR,
            "Cleanup Queued MBS emitter thread: Received cancel signal. Terminating Queued emitter save set "
            "%s.\n",
            STX_KIND_SAVESET, r->item->path);
    }
    /* A slot taken before the child started is given back as well, or the save point would lose it. */
    give_slot(r);
    close_ends(r);
    // oldstate lies in the run, so it is put back before the run is freed.
    pthread_setcancelstate(r->oldstate, nullptr);
    free(r->in);
    free(r);
}

/*
** Lets a pending cancel act only here, where nothing is half-done; the
** handler then stops the child. The unwinding frame stays out of the address
** checker, whose landing-pad hook cannot follow a cancellation's unwind.
*/
__attribute__((no_sanitize("address"))) void cancellable(void (*fn)(void), emitter_run *r)
{
    int old;
    pthread_cleanup_push(on_cancel, r);
    // The handler is already pushed when cancelling is allowed, so there is no moment in which a
    // cancel could act without cleanup.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    // A cancel that arrived while cancelling was disabled acts here, before fn starts.
    pthread_testcancel();
    fn();
    // Cancelling is disabled again before the handler is popped; the 0 given to the pop removes
    // the handler without running it.
    pthread_setcancelstate(old, nullptr);
    pthread_cleanup_pop(0);
}

// sleep is a cancellation point, so a cancel ends the wait early.
void poll_sleep(void)
{
    sleep(PollSeconds);
}

// Checked once the slot is taken and again after each poll without results, so a path cancelled
// while queued gets no child at all.
bool cancelled(const saveset_info_item *item)
{
    const savelist_node *n = item->savelist;
    const char *id = n != nullptr && n->task_ids != nullptr && n->count > 0 ? n->task_ids[0] : nullptr;
    return is_in_cancel_list(item->ssattrs, id);
}

// Puts a copy of text at pos, which must lie between 0 and argc; pos equal to argc appends.
// Returns -1 without memory, with the arguments already there unchanged.
int arg_insert(p_emitter_data *ed, int pos, const char *text)
{
    // Two slots are needed beyond argc, one for the new text and one for the closing null pointer.
    if (ed->argc + 2 > ed->argv_slots) {
        char **grown = (char **)realloc(ed->argv, sizeof(char *) * (size_t)(ed->argv_slots + FreeSlots));
        if (grown == nullptr) return -1;
        ed->argv = grown;
        ed->argv_slots += FreeSlots;
    }
    char *copy = strdup(text);
    if (copy == nullptr) return -1;
    // The closing null moves along: with argc 3 and pos 1, 3 - 1 + 1 = 3 pointers move, namely
    // arguments 1 and 2 and the null.
    memmove(ed->argv + pos + 1, ed->argv + pos, sizeof(char *) * (size_t)(ed->argc - pos + 1));
    ed->argv[pos] = copy;
    ed->argc++;
    return 0;
}

// Closes the gap and brings the closing null along: with argc 4 and pos 1, three pointers move
// down. The argument after pos then stands at pos.
void arg_remove(p_emitter_data *ed, int pos)
{
    free(ed->argv[pos]);
    memmove(ed->argv + pos, ed->argv + pos + 1, sizeof(char *) * (size_t)(ed->argc - pos));
    ed->argc--;
}

/* The vector: program, -a, -Y, -X, -l, -H "Volume", the own arguments, the path. */
__attribute__((noinline)) int edit_arguments(saveset_info_item *item, int child_r, int child_w, int *pipe_pos)
{
    p_emitter_data *ed = item->emitter;
    // Later pairs are inserted at position 1 as well and push the earlier ones back, so the pairs
    // are added in the reverse of their final order.
    if (arg_insert(ed, 1, "-H") != 0 || arg_insert(ed, 2, "Volume") != 0) return -1;
    if (item->level_name != nullptr) {
        // Drops any level copied from the parent's command line, both as "-l" with a separate
        // value and as "-lvalue". The search starts at 3, behind the program name and the -H pair,
        // and i stands still after a removal because the next argument has moved into its place.
        for (int i = 3; i < ed->argc;) {
            if (strcmp(ed->argv[i], "-l") == 0) {
                arg_remove(ed, i);
                // A closing "-l" without a value has nothing more to remove.
                if (i < ed->argc) arg_remove(ed, i);
            } else if (strncmp(ed->argv[i], "-l", 2) == 0) {
                arg_remove(ed, i);
            } else {
                i++;
            }
        }
        if (arg_insert(ed, 1, "-l") != 0 || arg_insert(ed, 2, item->level_name) != 0) return -1;
    }
    char r[16], w[16];
    snprintf(r, sizeof r, "%d", child_r);
    snprintf(w, sizeof w, "%d", child_w);
    // -X carries the descriptor the child reads from and -Y the one it writes to, as decimal text.
    if (arg_insert(ed, 1, "-X") != 0 || arg_insert(ed, 2, r) != 0) return -1;
    if (arg_insert(ed, 1, "-Y") != 0 || arg_insert(ed, 2, w) != 0) return -1;
    *pipe_pos = 1;
    // This pair goes in front of the pipe arguments and moves them from position 1 to 3, which the
    // caller must know to take them out again.
    if (item->backup_start > 0) {
        char a[64];
        snprintf(a, sizeof a, "%s=%lld", "*backup start time", (long long)item->backup_start);
        if (arg_insert(ed, 1, "-a") != 0 || arg_insert(ed, 2, a) != 0) return -1;
        *pipe_pos = 3;
    }
    // The path goes last, behind the arguments do_mbs_save appended to the record.
    return arg_insert(ed, ed->argc, item->path);
}

// Takes the child's totals and texts from its completion and the save-set id and save time from
// its version.
void store_results(p_emitter_data *ed, mbs_item *done, mbs_item *ver)
{
    ed->bytes = done->done[0];
    ed->files = done->done[1];
    ed->third_total = done->done[2];
    // Entries 3 to 7 of done become stats 0 to 4; stats 5 and 6 are then filled with the two
    // times.
    for (int i = 0; i < 5; i++)
        ed->stats[i] = done->done[3 + i];
    ed->stats[5] = (uint64_t)done->times[0];
    ed->stats[6] = (uint64_t)done->times[1];
    free(ed->natural_id);
    free(ed->message);
    ed->natural_id = done->natural_id;
    ed->message = done->final_text;
    // The texts now belong to the emitter record; clearing them keeps the mbs_item_free that
    // follows from freeing them.
    done->natural_id = done->final_text = nullptr;
    kpui_t id;
    memcpy(&id, ver->ssid, sizeof id);
    kpui_to_long_string(&id, ed->ssid_text, sizeof ed->ssid_text);
    ed->savetime = ver->savetime;
}

/*
** Takes what the child has written so far and looks for its completion
** followed by its version. A message cut by the pipe stays for the next
** poll. 1 results stored, 0 not yet, -1 the completion came without a version.
*/
__attribute__((noinline)) int get_emitter_result(emitter_run *r)
{
    for (;;) {
        // Keeps at least 4096 bytes free for each read. The buffer starts at 65536 and doubles, so
        // with 61441 bytes in it only 4095 are free and it grows to 131072.
        if (r->incap - r->inlen < 4096) {
            size_t cap = r->incap == 0 ? 65536 : r->incap * 2;
            char *grown = (char *)realloc(r->in, cap);
            if (grown == nullptr) break;
            r->in = grown;
            r->incap = cap;
        }
        ssize_t n = read(r->from_child, r->in + r->inlen, r->incap - r->inlen);
        if (n < 0 && errno == EINTR) continue;
        // The read end does not block, so an empty pipe gives -1 here and a closed one 0; both end
        // the reading, and what has arrived is examined.
        if (n <= 0) break;
        r->inlen += (size_t)n;
    }
    size_t off = 0;
    int rc = 0;
    while (off < r->inlen) {
        XDR x;
        // A new decoder for each message makes xdr_getpos the length of that message, counted from
        // off.
        __krzm_xdrmem_create(&x, r->in + off, (unsigned)(r->inlen - off), XDR_DECODE);
        bool_t more = 0;
        mbs_item done = {}, ver = {};
        // off moves on only past what was decoded whole, so a cut message is decoded again from
        // its start at the next poll.
        if (!__krzm_xdr_bool(&x, &more)) break;
        // A false flag has no item behind it, so just the flag is skipped.
        if (!more) {
            off += xdr_getpos(&x);
            continue;
        }
        int whole = xdr_mbs_item(&x, &done);
        // Items of other kinds are passed over; only the completion matters here.
        if (whole && done.kind != MBS_ALLDONE) {
            off += xdr_getpos(&x);
            mbs_item_free(&done);
            continue;
        }
        bool_t after = 0, vmore = 0;
        // Two flags follow the completion: the first is just read past, and the second tells
        // whether the version item comes.
        if (whole) whole = __krzm_xdr_bool(&x, &after) && __krzm_xdr_bool(&x, &vmore);
        if (whole && !vmore) {
            rc = -1;
        } else if (whole && xdr_mbs_item(&x, &ver)) {
            if (ver.kind == MBS_VERSION) {
                store_results(r->ed, &done, &ver);
                rc = 1;
            } else {
                rc = -1;
            }
        }
        mbs_item_free(&done);
        mbs_item_free(&ver);
        // off still points at the completion. If the version had not fully arrived, both are
        // decoded together next time; after 1 or -1 the caller stops polling.
        break;
    }
    if (off > 0) {
        // Moves the unread rest to the front: of 100 bytes with 60 taken, the last 40 become the
        // first.
        memmove(r->in, r->in + off, r->inlen - off);
        r->inlen -= off;
    }
    return rc;
}

/* true and MBS_RELEASE to the child; a child that is gone makes no SIGPIPE here. */
__attribute__((noinline)) void release_child(emitter_run *r)
{
    char buf[256];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    bool_t more = 1;
    mbs_item it = {};
    it.kind = MBS_RELEASE;
    if (!__krzm_xdr_bool(&x, &more) || !xdr_mbs_item(&x, &it)) return;
    size_t len = xdr_getpos(&x);
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocked for this thread alone, so the handling of SIGPIPE elsewhere in the process is not
    // changed.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w;
    do
        w = write(r->to_child, buf, len);
    while (w < 0 && errno == EINTR);
    if (w < 0 && errno == EPIPE) {
        struct timespec now = {0, 0};
        // The failed write left a SIGPIPE pending. It is taken with a zero wait before the old
        // mask returns, as it would be delivered at that point otherwise.
        sigtimedwait(&pipe_set, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/* True once the child has ended; it stays to be reaped. */
__attribute__((noinline)) bool child_ended(pid_t pid)
{
    siginfo_t si;
    // With WNOHANG a child still running gives success and no pid, so the field must start at 0
    // for the comparison below.
    memset(&si, 0, sizeof si);
    // WNOWAIT leaves the exit status for the waitpid in linux_spawn_emitter. An error other than
    // an interruption counts as ended, so the polling does not go on for a child that cannot be
    // waited for.
    if (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return si.si_pid == pid;
}

} // namespace

// Replaces any earlier semaphore, so no thread may still be using that one. count is cut to 16
// bits and should lie between 1 and 65535.
void create_emitter_semaphore(int count)
{
    emitter_semaphore_free();
    Emitter_sem = kp_semaphore_new((uint16_t)count);
}

void emitter_slot_wait(void)
{
    kp_semaphore_wait(Emitter_sem);
}

void emitter_slot_post(void)
{
    kp_semaphore_post(Emitter_sem);
}

// Clearing the pointer lets this be called again, as create_emitter_semaphore does before making a
// new one.
void emitter_semaphore_free(void)
{
    if (Emitter_sem != nullptr) kp_semaphore_destroy(Emitter_sem);
    Emitter_sem = nullptr;
}

p_emitter_data *new_emitter_data(const char *server, char *const *argv, int argc)
{
    p_emitter_data *ed = (p_emitter_data *)calloc(1, sizeof *ed);
    if (ed == nullptr) return nullptr;
    // -1 stands for "not reaped yet"; stop_children and the check of the outcomes both depend on
    // it.
    ed->exit_status = -1;
    // For 10 arguments this gives 31 slots: the 10, the 20 free ones and one for the closing null,
    // which calloc supplies.
    ed->argv_slots = argc + FreeSlots + 1;
    ed->argv = (char **)calloc((size_t)ed->argv_slots, sizeof(char *));
    bool ok = ed->argv != nullptr && (server == nullptr || (ed->server = strdup(server)) != nullptr);
    for (int i = 0; ok && i < argc; i++) {
        ok = (ed->argv[i] = strdup(argv[i])) != nullptr;
        // argc counts just the copies that succeeded, so free_emitter_data can free a half-filled
        // vector.
        if (ok) ed->argc++;
    }
    if (!ok) {
        free_emitter_data(ed);
        return nullptr;
    }
    return ed;
}

void free_emitter_data(p_emitter_data *ed)
{
    if (ed == nullptr) return;
    free(ed->server);
    for (int i = 0; ed->argv != nullptr && i < ed->argc; i++)
        free(ed->argv[i]);
    free(ed->argv);
    free(ed->natural_id);
    free(ed->message);
    free(ed);
}

/*
** A cancel unwinds this frame without its epilogue, so it keeps nothing whose
** address is taken (the checker would leave such slots poisoned on the
** thread's stack): what the handler and the calls need lives in run, and the
** helpers with buffers of their own are not inlined here.
*/
int linux_spawn_emitter(saveset_info_item *item)
{
    // The result is 0 when the child's results were stored and the child was reaped, and -1
    // otherwise. The child's exit status is kept apart in the record and does not change this
    // result.
    if (item == nullptr) {
        msg_print(0, 5, MSG_DEST_STDERR, "MBS emitter process: invalid input parameter.\n");
        return -1;
    }
    if (item->emitter == nullptr) {
        msg_print(0, 5, MSG_DEST_STDERR, "MBS emitter process: invalid input parameter 'p_emitter_data'.\n");
        return -1;
    }
    emitter_run *run = (emitter_run *)calloc(1, sizeof *run);
    if (run == nullptr) {
        msg_print(0, 5, MSG_DEST_STDERR, "MBS emitter process: cannot spawn emitter.\n");
        return -1;
    }
    // From here on a cancel stays pending and can act only inside cancellable, where the handler
    // knows what the run holds.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &run->oldstate);
    run->item = item;
    run->ed = item->emitter;
    // Descriptor 0 is valid, so the zeros from calloc would not do as a mark for "not open".
    run->from_child = run->to_child = -1;
    run->down[0] = run->down[1] = run->up[0] = run->up[1] = -1;
    p_emitter_data *ed = item->emitter;
    int rc = -1;
    bool started = false;
    cancellable(emitter_slot_wait, run);
    // Set only after the wait has returned, so a cancel during the wait does not give back a slot
    // that was not taken.
    run->slot_held = 1;
    if (cancelled(item)) {
        msg_print(0, 5, MSG_DEST_STDERR, "Canceled the spawn emitter.\n");
    } else {
        /* The child's ends must survive its exec; the director's ends stay out of every other child. */
        bool ready = pipe(run->down) == 0 && pipe(run->up) == 0 &&
                     fcntl(run->down[1], F_SETFD, FD_CLOEXEC) == 0 &&
                     fcntl(run->up[0], F_SETFD, FD_CLOEXEC) == 0 &&
                     edit_arguments(item, run->down[0], run->up[1], &run->pipe_pos) == 0;
        pid_t pid = -1;
        if (ready) {
            run->keep[0] = run->down[0];
            run->keep[1] = run->up[1];
            pid = spawn(SPAWN_NULLSTDFDS, ed->argv, run->keep, 2, nullptr, nullptr);
            spewinfo((int)pid, "spawn_emitter", ed->argv);
            // Takes out -Y, -X and their values, which meant something to this child alone. Each
            // removal pulls the next one to pipe_pos, so the same position is removed four times.
            for (int i = 0; i < 4 && run->pipe_pos + 3 < ed->argc; i++)
                arg_remove(ed, run->pipe_pos);
        }
        // Also reached when the pipes or the arguments failed. from_child and to_child are still
        // -1 here, so close_ends will not close these ends a second time.
        if (pid <= 0) {
            for (int i = 0; i < 2; i++) {
                if (run->down[i] >= 0) close(run->down[i]);
                if (run->up[i] >= 0) close(run->up[i]);
            }
            msg_print(0, 5, MSG_DEST_STDERR, "MBS emitter process: cannot spawn emitter.\n");
        } else {
            // Stored atomically because stop_children reads it from the thread that runs
            // do_mbs_save.
            __atomic_store_n(&ed->pid, pid, __ATOMIC_SEQ_CST);
            started = true;
            // The child has its own copies of these ends. If the read end stayed open here,
            // release_child's write to a child that is gone would not fail with EPIPE.
            close(run->down[0]);
            close(run->up[1]);
            run->to_child = run->down[1];
            run->from_child = run->up[0];
            // get_emitter_result reads until the pipe is empty, which would hang between messages
            // on a blocking descriptor.
            fcntl(run->from_child, F_SETFL, fcntl(run->from_child, F_GETFL) | O_NONBLOCK);
            for (;;) {
                if (child_ended(pid)) break;
                cancellable(poll_sleep, run);
                int got = get_emitter_result(run);
                if (got > 0) {
                    rc = 0;
                    break;
                }
                if (got < 0) {
                    msg_print(0, 5, MSG_DEST_STDERR, "MBS emitter process: cannot get emitter version.\n");
                    break;
                }
                // Tested after the results, so a child that has already reported is still taken as
                // finished. The signalled child is reaped below like the others.
                if (cancelled(item)) {
                    kill(pid, SIGTERM);
                    break;
                }
            }
        }
    }
    // The release is written before the pipe is closed and before waitpid, so that a child waiting
    // for it can end.
    if (started) release_child(run);
    close_ends(run);
    if (started) {
        pid_t w;
        do
            w = waitpid(ed->pid, &run->status, 0);
        while (w < 0 && errno == EINTR);
        if (w == ed->pid) {
            // An exit with 3 is stored as 3, an end by SIGTERM (15) as 143. Once this is no longer
            // -1, stop_children leaves the pid alone.
            __atomic_store_n(&ed->exit_status,
                             WIFEXITED(run->status) ? WEXITSTATUS(run->status) : 128 + WTERMSIG(run->status),
                             __ATOMIC_SEQ_CST);
        } else {
            msg_print(0, 5, MSG_DEST_STDERR, "MBS emitter process: wait for emitter failed.\n");
            // Results may have been stored, but without an exit status the run does not count as
            // done.
            rc = -1;
        }
    }
    // The slot goes back after the child has been reaped, so the next child does not start while
    // this one still runs.
    give_slot(run);
    pthread_setcancelstate(run->oldstate, nullptr);
    free(run->in);
    free(run);
    return rc;
}

namespace
{

/* The environment keeps pointing at these. */
char Std_msg_fd_env[100];
char Parent_jobid_env[100];

/* One thread per item, in item order; written by do_mbs_save before the threads start. */
kp_thread **Emitter_threads;
// Size of the table, not the number of running threads; entries stay null when the preparation
// stopped early.
int Emitter_thread_count;

// Name do_mbs_save looks for in the copied arguments, to take the value off the child's command
// line.
const char *const ZqPasswordKey = "DFA_SI_ZQ_PASSWORD";

bool trace_on(void)
{
    return KP_DEBUG_ON(3);
}

// Destroys the handles, not the threads' work, so the threads must have been waited for. With the
// count back at 0 a second call has nothing to do.
void release_thread_table(void)
{
    for (int i = 0; i < Emitter_thread_count; i++)
        if (Emitter_threads[i] != nullptr) kp_thread_destroy(Emitter_threads[i]);
    free(Emitter_threads);
    Emitter_threads = nullptr;
    Emitter_thread_count = 0;
}

// The step through int64_t keeps the sign, so -1 becomes a value with all bits set, which the
// waiting side sees as not 0.
uint64_t emitter_thread(void *arg)
{
    return (uint64_t)(int64_t)linux_spawn_emitter((saveset_info_item *)arg);
}

const char *task_of(const saveset_info_item *item)
{
    const savelist_node *n = item->savelist;
    const char *id = n != nullptr && n->task_ids != nullptr && n->count > 0 ? n->task_ids[0] : nullptr;
    return id != nullptr && *id != '\0' ? id : nullptr;
}

/* Position of the first argument that assigns key ("key=..."), or -1. */
int assigns(const p_emitter_data *ed, const char *key)
{
    size_t n = strlen(key);
    // The search starts behind the program name and needs the '=' right after the key, so "JOB_ID"
    // finds "JOB_ID=7" but not "JOB_ID2=7".
    for (int i = 1; i < ed->argc; i++)
        if (strncmp(ed->argv[i], key, n) == 0 && ed->argv[i][n] == '=') return i;
    return -1;
}

// An attribute without a value adds nothing and counts as success. Otherwise "-a" and "name=value"
// go to the end, where edit_arguments later puts the path behind them.
int add_attr_arg(p_emitter_data *ed, const char *name, const char *value)
{
    if (value == nullptr) return 0;
    char text[4096];
    snprintf(text, sizeof text, "%s=%s", name, value);
    if (arg_insert(ed, ed->argc, "-a") != 0) return -1;
    return arg_insert(ed, ed->argc, text);
}

// Gives back the same error, so that creating, posting and keeping it fit in one expression; the
// caller still owns it.
errinfo *post(errinfo *e)
{
    msg_post(MSG_DEST_STDERR, e);
    return e;
}

errinfo *no_memory(const char *form, int e)
{
    return post(msg_create(90130, 15000 + e, form, STX_KIND_ERRTEXT, strerror(e)));
}

/* Cancels the queued threads, then gives each running child a grace and SIGTERM, and waits for all. */
void stop_children(saveset_info_item *items, kp_list *list)
{
    // i and the items advance together, because thread i was made for the i-th item. An emitter
    // record must exist for each item, which holds since no thread starts before all of them are
    // prepared.
    int i = 0;
    for (saveset_info_item *it = items; it != nullptr && i < Emitter_thread_count; it = it->next, i++)
        if (__atomic_load_n(&it->emitter->pid, __ATOMIC_SEQ_CST) <= 0) kp_thread_cancel(Emitter_threads[i]);
    for (saveset_info_item *it = items; it != nullptr; it = it->next) {
        pid_t pid = __atomic_load_n(&it->emitter->pid, __ATOMIC_SEQ_CST);
        /* A child its thread has reaped already is left alone: its pid may be another process's by now. */
        if (pid <= 0 || __atomic_load_n(&it->emitter->exit_status, __ATOMIC_SEQ_CST) != -1) continue;
        kp_thread_sleep(5000);
        kill(pid, SIGTERM);
    }
    // Quit is ignored here; it is often the reason for stopping and would otherwise end this wait
    // before the threads have.
    unsigned rc = wait_for_multiple_threads(list, nullptr, 1, 1);
    if (trace_on())
        debugprintf(rc == 0 ? "Emitter threads were terminated successfully.\n"
                            : "Unable to terminate all the emitter threads.\n");
}

} // namespace

int set_parent_jobid_env_for_child_process(const bxr_t *b, attrlist attrs)
{
    snprintf(Std_msg_fd_env, sizeof Std_msg_fd_env, "%s=", "BXR_STD_MSG_FD");
    kp_putenv(Std_msg_fd_env);
    const char *sgr = attrlist_getvalue(attrs, "BXR_SGR_JOBID");
    const char *secondary = attrlist_getvalue(attrs, "BXR_CSV_SECONDARY");
    char own[24];
    snprintf(own, sizeof own, "%u", b != nullptr ? b->parent_jobid : 0u);
    // The attribute's job id is used only with the second attribute exactly "Yes"; with "yes" or
    // an empty id the process's own parent job id is taken, or 0 without a context.
    bool from_sgr = sgr != nullptr && *sgr != '\0' && secondary != nullptr && strcmp(secondary, "Yes") == 0;
    snprintf(Parent_jobid_env, sizeof Parent_jobid_env, "%s=%s", "BXR_JOB_PARENT_JOBID",
             from_sgr ? sgr : own);
    return kp_putenv(Parent_jobid_env);
}

// Polls the threads in turn: the one at index 1 is taken off and goes back on the list if it is
// still running. On EMITTER_WAIT_QUIT the list therefore holds the threads not yet joined, and
// stop_children can go on with it.
unsigned int wait_for_multiple_threads(kp_list *list, kp_thread **joined, int wait_all, int ignore_quit)
{
    unsigned code = 0;
    for (;;) {
        void *v = nullptr;
        if (kp_list_remove_index(list, 1, &v) != 0 || v == nullptr) break;
        kp_thread *t = (kp_thread *)v;
        uint64_t result = 0;
        code = kp_thread_tryjoin(t, &result);
        if (code == 0) {
            // A thread that failed is traced but does not fail the wait; the outcome of its child
            // is read from the emitter record.
            if (result != 0 && KP_DEBUG_ON(1))
                debugprintf("%s(): thread startup proc failed with error code %lu\n", __func__,
                            (unsigned long)result);
            if (!wait_all) {
                if (joined != nullptr) *joined = t;
                return 0;
            }
        } else if (code == 12) {
            /* The handle stays with its owner: a thread that cannot go back on the list is only no longer
             * waited for. */
            if (kp_list_append(list, nullptr, t) != 0)
                debugprintf("%s(): failed to append thread back to executing list\n", __func__);
            kp_thread_sleep(1000);
        } else {
            kp_thread_sleep(1000);
        }
        if (!ignore_quit && Quit) return EMITTER_WAIT_QUIT;
    }
    if (!wait_all) return code;
    return kp_list_size(list) == 0 ? 0 : code;
}

// The name depends on the task identifier alone, so the reading side can form it again from the
// same identifier. A null and an empty identifier give the same name.
void volume_handover_name(const char *task_id, char *out, size_t size)
{
    snprintf(out, size, "zqpass.%016llx",
             (unsigned long long)kp_hash_string(task_id != nullptr ? task_id : ""));
}

errinfo *do_mbs_save(const char *server, saveset_state *ss, const save_flags *flags, int64_t backup_start,
                     saveset_info_item *items)
{
    bxr_t *b = get_bxr_t_varp();
    attrlist attrs = ss != nullptr ? ss->attrs : nullptr;
    // The children inherit the environment, so it must be set before the first one is spawned.
    set_parent_jobid_env_for_child_process(b, attrs);

    bool si = b != nullptr && b->si_mode && b->dfa;
    int count;
    if (si) {
        // This may be lower than the user's count, as decide_levels can reduce it. In the other
        // modes the client's parallelism decides, looked up for the index client when there is
        // one.
        count = flags->max_streams;
    } else {
        const char *client = flags->index_client != nullptr ? flags->index_client : flags->client;
        count = client_parallelism_from_resdb(server, client);
    }
    /* No count known must still let the children run, one at a time. */
    if (count < 1) count = 1;
    // The first thing a thread does is wait on this semaphore, so it must exist before the threads
    // start.
    create_emitter_semaphore(count);

    int n = 0;
    for (saveset_info_item *it = items; it != nullptr; it = it->next)
        n++;
    release_thread_table();
    // At least one entry is asked for, so that null means no memory even without items.
    Emitter_threads = (kp_thread **)calloc((size_t)(n > 0 ? n : 1), sizeof(kp_thread *));
    if (Emitter_threads == nullptr)
        return no_memory("Unable to allocate memory for the MBS backup: %s\n", ENOMEM);
    // Set once the table exists, so release_thread_table does not walk a table that could not be
    // made.
    Emitter_thread_count = n;

    char **args = nullptr;
    int argc = copy_save_args(&args);
    bool mast = getenv("BXR_MAST") != nullptr;
    /* One fresh key for the save point's hand-over files, never one the command line shows. */
    char key[72] = "";
    std::vector<std::string> handed; /* the hand-over files written */
    errinfo *err = nullptr;
    int i = 0;
    // Prepares all records and threads but starts none, so a failure in this loop leaves no child
    // to stop.
    for (saveset_info_item *it = items; it != nullptr && err == nullptr; it = it->next, i++) {
        p_emitter_data *ed = new_emitter_data(server, args, argc > 0 ? argc : 0);
        if (ed == nullptr) {
            err = no_memory("Unable to allocate memory for the MBS backup: %s\n", ENOMEM);
            break;
        }
        free_emitter_data(it->emitter);
        it->emitter = ed;
        const char *task = task_of(it);
        int zq = assigns(ed, ZqPasswordKey);
        if (mast || (si && zq > 0)) {
            if (zq > 0) {
                // The value is removed before the "-a" in front of it: taking out the higher index
                // first leaves zq - 1 valid.
                arg_remove(ed, zq);
                if (zq > 1 && strcmp(ed->argv[zq - 1], "-a") == 0) arg_remove(ed, zq - 1);
            }
            const char *pw = attrlist_getvalue(attrs, "BXR_DFA_SI_ZQ_PASSWORD");
            char name[64];
            volume_handover_name(task, name, sizeof name);
            // The reason reported when the password attribute is missing; later failures replace
            // it.
            int e = EINVAL;
            bool ok = pw != nullptr;
            // The key is made for the first item that needs one and then shared. The children get
            // it through the environment they inherit.
            if (ok && key[0] == '\0') {
                ok = secret_handover_new_key(key, sizeof key) &&
                     kp_putenv2((std::string(SECRET_HANDOVER_KEY_ENV "=") + key).c_str()) == 0;
                if (!ok) e = errno != 0 ? errno : EIO;
            }
            if (ok) {
                char secret[SECRET_HANDOVER_BUFFER];
                snprintf(secret, sizeof secret, "%s", pw);
                errno = 0;
                ok = secret_handover_tmpfile(key, secret, name, 1) == 1;
                if (!ok) e = errno != 0 ? errno : EIO;
                // Wipes the local copy; unlike a plain memset, this call is not dropped by the
                // compiler.
                explicit_bzero(secret, sizeof secret);
            }
            // Noted only once the file is written, for the removal at the end.
            if (ok) handed.push_back(std::string(find_bxrtmpdir()) + "/" + name);
            if (ok) ok = arg_insert(ed, ed->argc, "-j") == 0;
            if (!ok) {
                err =
                    post(msg_create(90130, 15000 + e, "Unable to encrypt zqpass for the VSS MBS backup: %s\n",
                                    STX_KIND_ERRTEXT, strerror(e)));
                break;
            }
        }
        bool ok = true;
        // A JOB_ID already among the copied arguments is kept and not added twice.
        if (si && !mast && assigns(ed, "JOB_ID") < 0)
            ok = add_attr_arg(ed, "JOB_ID", attrlist_getvalue(attrs, "JOB_ID")) == 0;
        ok = ok && add_attr_arg(ed, "log", attrlist_getvalue(attrs, "log")) == 0;
        ok = ok &&
             add_attr_arg(ed, "DFA_SI_TRACE_CONTEXT", attrlist_getvalue(attrs, "DFA_SI_TRACE_CONTEXT")) == 0;
        ok = ok && add_attr_arg(ed, "TASK_ID", task) == 0;
        if (ok) Emitter_threads[i] = kp_thread_new(emitter_thread, it);
        if (!ok || Emitter_threads[i] == nullptr) {
            err = no_memory("Unable to allocate memory for the VSS MBS backup: %s\n", ENOMEM);
            break;
        }
        // The thread exists but has not been started, so edit_arguments will see this value; 0 or
        // less leaves the start time out of the child's arguments.
        it->backup_start = backup_start;
    }
    // The records hold copies of their own, so the common arguments can go before the children
    // start.
    for (int j = 0; j < argc; j++)
        free(args[j]);
    free(args);

    int started = 0;
    for (; err == nullptr && started < n; started++) {
        unsigned rc = kp_thread_start(Emitter_threads[started]);
        if (rc != 0) {
            int e = kp_error_to_errno(rc);
            char text[256];
            kp_error_get_message(text, sizeof text);
            err = post(msg_create(90111, 15000 + e, "Unable to start the VSS MBS emitter thread: %s\n",
                                  STX_KIND_ERRTEXT, text));
            break;
        }
        kp_thread_sleep(1);
    }

    kp_list *list = nullptr;
    // The list is needed after a failed start too, to stop the threads already running.
    if (err == nullptr || started > 0) {
        list = kp_list_new(nullptr, nullptr, nullptr, nullptr, 0);
        errinfo *lerr = nullptr;
        if (list == nullptr)
            lerr = post(
                msg_create(136412, 55000, "Unable to allocate memory for VSS MBS emitter thread list.\n"));
        // If the third of 5 threads fails to start, started is 2 and just those two are listed;
        // waiting for the others would be waiting for threads that do not run.
        for (int j = 0; lerr == nullptr && j < (err == nullptr ? n : started); j++)
            if (kp_list_append(list, nullptr, Emitter_threads[j]) != 0)
                lerr = post(msg_create(136413, 55000, "Unable to append MBS emitter to the thread list.\n"));
        if (err != nullptr && lerr == nullptr) {
            /* The threads already started use the items, which the caller frees after this. */
            stop_children(items, list);
        } else if (err == nullptr) {
            err = lerr;
        }
    }
    if (err == nullptr) {
        // Quit skips the wait if it is already set, and it is tested again afterwards, so an
        // interruption during the wait is reported as one as well.
        unsigned rc = Quit ? EMITTER_WAIT_QUIT : wait_for_multiple_threads(list, nullptr, 1, 0);
        /* The list now holds the threads not yet joined. */
        if (Quit) {
            if (trace_on()) debugprintf("Quit signal received. Terminating all the emitter threads.\n");
            stop_children(items, list);
            /* A save stopped half-way is never reported as done. */
            err = post(msg_create(0, 55000, "Quit signal received. Terminating all the emitter threads.\n"));
        } else if (rc != 0) {
            err = post(msg_create(136414, 55000, "Waiting for VSS MBS emitter threads was unsuccessfull.\n"));
            if (trace_on())
                debugprintf("Terminating all emitter threads due to error: %s.\n",
                            err != nullptr && err->text != nullptr ? err->text : "");
            stop_children(items, list);
        }
    }
    // The handles also stand in Emitter_threads and stay there until release_thread_table destroys
    // them.
    if (list != nullptr) kp_list_destroy(list);
    // A key here means that at least one item needed a hand-over file.
    if (key[0] != '\0') {
        /* Every child has ended: a file none of them took is removed, and the key leaves the environment. */
        kp_putenv2(SECRET_HANDOVER_KEY_ENV "=");
        unsetenv(SECRET_HANDOVER_KEY_ENV);
        explicit_bzero(key, sizeof key);
        // The result of unlink is not looked at, as a file that was taken may already be gone.
        for (const std::string &f : handed)
            unlink(f.c_str());
    }
    return err;
}

// Frees the items with their paths and emitter records, then the thread handles. The threads work
// on the items, so they must have ended, and any save list, full path or level name must be freed
// beforehand.
void free_saveset_info_items(saveset_info_item **list)
{
    if (list == nullptr) return;
    for (saveset_info_item *it = *list, *next; it != nullptr; it = next) {
        next = it->next;
        free(it->path);
        free_emitter_data(it->emitter);
        free(it);
    }
    *list = nullptr;
    release_thread_table();
}
