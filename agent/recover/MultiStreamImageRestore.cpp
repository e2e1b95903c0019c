// The multi-stream restore of a block-based backup image onto a target volume.
#include "agent/recover/MultiStreamImageRestore.h"

#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"
#include "quillet/options/uapp.h"

#include <boost/make_shared.hpp>
#include <new>
#include <optional>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

// Restores a block-based backup image onto a target volume with several tasks running in a thread
// pool. BBBRecoverMultiStream prepares the volume, gives each task its own copy of the request and
// its own handle on the device, then polls for progress until the tasks are done. The tasks report
// back through the globals here: active_restores says how many are still pending, and
// restore_failures, guarded by its lock, holds their error texts. Only after the pool has been
// waited for are the failures turned into one result, the volume remounted and the result thrown.
std::vector<restoreException> restore_failures;
boost::mutex restore_failures_lock;
std::atomic<int32_t> active_restores{0};

namespace
{

constexpr size_t STEP_SIZE = 1024;

const char *text_or_empty(const char *s)
{
    return s != nullptr ? s : "";
}

const char *recover_value(const char *name)
{
    return text_or_empty(get_recover_attr(name));
}

// Null stays null, so a copied request still tells an absent text from an empty one.
char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

// A task's own copy of the shared request: its own texts, no clone list.
bbb_recover_ctx *copy_context(const bbb_recover_ctx *from)
{
    void *room = xcalloc(1, sizeof(bbb_recover_ctx));
    // The copy constructor duplicates pointers, not texts, so each text that free_context will
    // free must be replaced by its own duplicate below. Pointers not replaced, such as target,
    // stay shared with the caller and must outlive the task. A new owned text needs a line here
    // and one in free_context.
    bbb_recover_ctx *to = new (room) bbb_recover_ctx(*from);
    to->mountPath = dup_or_null(from->mountPath);
    for (size_t i = 0; i < sizeof to->reserved / sizeof to->reserved[0]; i++)
        to->reserved[i] = dup_or_null(from->reserved[i]);
    to->listInput = dup_or_null(from->listInput);
    to->ssName = dup_or_null(from->ssName);
    to->backupId = dup_or_null(from->backupId);
    to->cloneList = nullptr;
    // The copy must not hold the caller's descriptor, since the task closes whatever its own
    // context holds. init puts the task's own handle here.
    to->targetHandle = -1;
    return to;
}

// Frees what copy_context made; the caller's mount point store is not the copy's to end.
void free_context(bbb_recover_ctx *ctx)
{
    if (ctx == nullptr) return;
    free(ctx->mountPath);
    for (char *&r : ctx->reserved)
        free(r);
    free(ctx->listInput);
    free(ctx->ssName);
    free(ctx->backupId);
    // The object was built with placement new in xcalloc memory, so it is destroyed by hand and
    // its room given back with free, not delete.
    ctx->~bbb_recover_ctx();
    free(ctx);
}

// The restore's failure becomes x, in place of any before it; printed on standard error first
// when print says so.
void set_result(std::optional<errfailure> &result, const errfailure &x, bool print)
{
    if (print) err_print(x.info());
    result = x;
}

// The restore's target, released on every road out.
struct Target {
    int fd = -1;
    char *device = nullptr;
    char *mountPoint = nullptr;
    attrlist attributes = nullptr;
    ~Target()
    {
        close_target(fd);
        free(device);
        free(mountPoint);
        attrlist_free(attributes);
    }
};

// The caller's identifiers, put back however the tasks' submission ends.
struct SavedIdentifiers {
    bbb_recover_ctx *ctx;
    char *backupId;
    int64_t saveTime;
    // Keeps the pointer and the number, not a duplicate of the text: submission only repoints
    // ctx->backupId and never frees the original. Restoring twice does no harm, so explicit calls
    // and the destructor can both run.
    explicit SavedIdentifiers(bbb_recover_ctx *c) : ctx(c), backupId(c->backupId), saveTime(c->saveTime) {}
    void restore()
    {
        ctx->backupId = backupId;
        ctx->saveTime = saveTime;
    }
    ~SavedIdentifiers() { restore(); }
};

} // namespace

restoretask::~restoretask()
{
    // Covers a task that was counted but never got to run; run clears the flag, so the count drops
    // once per task.
    if (counted) active_restores--;
    if (ctx != nullptr) close_target(ctx->targetHandle);
    free_context(ctx);
    free(server);
}

// Runs on the submitting thread, before the pool gets the task. The request is copied at once
// because the caller changes backupId, saveTime and streamIndex for the next task.
void restoretask::init(const bbb_recover_ctx *from, const char *serverName, const char *device, bxr_t *state,
                       const bbb_stream_restore_calls &calls)
{
    server = dup_or_null(serverName);
    ctx = copy_context(from);
    ctx->tapeFlow = 1;
    ctx->targetHandle = open_target_duplicate(device);
    clientstate = state;
    restore_ = calls.recover_thread;
    // Counted here rather than in run, so the progress loop cannot see zero while submitted tasks
    // still wait for a thread.
    active_restores++;
    counted = true;
}

void restoretask::run()
{
    // Gives the count back on each way out of run: early return on Quit, success or failure.
    // Clearing the flag keeps the destructor from subtracting a second time.
    struct Uncount {
        bool &counted;
        ~Uncount()
        {
            if (counted) active_restores--;
            counted = false;
        }
    } uncount{counted};
    if (Quit) return;
    try {
        // The open in init is not checked there. Raising here sends a failed open down the same
        // path as a failed restore, so it is reported with the task's number.
        if (ctx->targetHandle == -1)
            errfailure::raise(msg_create(3, 215000,
                                         "Unable to open the target volume for the restore task %s.\n",
                                         STX_KIND_TEXT, std::to_string(ctx->streamIndex).c_str()));
        restore_(ctx, server, clientstate);
    } catch (const errfailure &x) {
        // Only the text is kept: error objects belong to the thread that made them.
        std::string text = "Failed to restore bbb backup using multi stream for task id " +
                           std::to_string(ctx->streamIndex) + " Error: " + text_or_empty(x.info()->text);
        msg_print(3, 50000, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX, "%s.\n", STX_KIND_TEXT, text.c_str());
        boost::mutex::scoped_lock hold(restore_failures_lock);
        restore_failures.emplace_back(text);
    }
    close_target(ctx->targetHandle);
    // Marks the handle as closed, so the destructor does not pass on a descriptor number that may
    // since belong to something else.
    ctx->targetHandle = -1;
}

// The stop request names no task; it goes through request_restore_stop, and the caller must still
// wait for the pool afterwards.
void restoretask::abort()
{
    if (KP_DEBUG_ON(1)) debugprintf("Abort received ending threads in thread pool.\n");
    request_restore_stop();
}

// Runs the whole restore on the calling thread and returns normally only on success; otherwise it
// throws an errfailure. Once bbb_prepare_target has been called, failures are gathered in result
// rather than thrown at once, so that the remount at the end is still reached.
void BBBRecoverMultiStream(bbb_recover_ctx *ctx, const char *server, const bbb_stream_restore_calls &calls)
{
    auto now = [&calls] { return calls.clock != nullptr ? calls.clock() : kp_time(nullptr); };
    time64_t lastProgress = now(), lastPublished = lastProgress;
    SavedIdentifiers saved(ctx);
    char step[STEP_SIZE] = {};
    bxr_t *state = get_bxr_t_varp();
    const char *asset = text_or_empty(ctx->ssName);
    std::optional<errfailure> result;
    boost::shared_ptr<RestoreThreadPool> pool = boost::make_shared<RestoreThreadPool>(ctx->streamCount);

    Target target;
    try {
        calls.prepare_recover(ctx, server, &target.attributes);
    } catch (const errfailure &x) {
        err_print(x.info());
        // Leaves before the target has been prepared, so there is nothing to remount and no result
        // to build.
        throw;
    }
    if (Quit) errfailure::raise(msg_create(99288, 55000, "Recover was interrupted\n"));

    time64_t dataStart = 0;
    target.fd = bbb_prepare_target(ctx, &target.device, &target.mountPoint);
    if (target.fd == -1) {
        set_result(result,
                   errfailure::of(msg_create(3, 215000, "Failed to unmount target restore volume.\n")), true);
    } else if (!check_target_volume_size(target.fd, ctx)) {
        set_result(
            result,
            errfailure::of(msg_create(3, 215000, "Target restore volume is not compatible for restore.\n")),
            true);
    } else {
        // Closes the step that RESTORE_STEP still names, so this must come before the attribute is
        // overwritten with the new step's text.
        publish_progress(false, 0, state->progress, asset, recover_value("JOB_TYPE"),
                         recover_value("RESTORE_STEP"), recover_value("JOB_ID"), recover_value("TASK_ID"), "",
                         0, 0, "STEP_COMPLETED", "", nullptr);
        kp_snprintf(step, sizeof step,
                    "Moving the data of asset %s from protection storage to the file system %s", asset,
                    ctx->target != nullptr ? ctx->target : asset);
        set_recover_attr("RESTORE_STEP", step);
        publish_progress(false, 0, state->progress, asset, recover_value("JOB_TYPE"),
                         recover_value("RESTORE_STEP"), recover_value("JOB_ID"), recover_value("TASK_ID"), "",
                         0, 0, "STEP_STARTED", "", nullptr);

        ctx->targetHandle = target.fd;
        dataStart = now();
        bool waited = false;
        try {
            auto submit = [&](int number) {
                ctx->streamIndex = number;
                boost::shared_ptr<restoretask> task = boost::make_shared<restoretask>();
                task->init(ctx, server, target.device, state, calls);
                pool->submit(task);
            };
            const char *cloud = get_recover_attr("DFA_SI_USE_CLOUD");
            // An unset attribute or a value other than "true" in any letter case takes the clone
            // list: one task per node, numbered from 1. Three clones give tasks 1, 2 and 3, each
            // with its own node's idText and id.
            if (cloud == nullptr || strcasecmp(cloud, "True") != 0) {
                int number = 1;
                for (bbb_clone_node *n = ctx->cloneList; n != nullptr && !Quit; n = n->next, number++) {
                    ctx->backupId = n->idText;
                    ctx->saveTime = int64_t(n->id);
                    submit(number);
                }
            } else {
                if (KP_DEBUG_ON(1))
                    debugprintf("Cloud copy multi-stream restore: creating %d tasks with same SSID '%s'\n",
                                ctx->streamCount, text_or_empty(ctx->backupId));
                // Here all tasks share the caller's backupId and differ only in streamIndex. The
                // pause falls between submissions, not after the last: a streamCount of 4 makes
                // four tasks and three pauses.
                for (int number = 1; number <= ctx->streamCount && !Quit; number++) {
                    submit(number);
                    if (number < ctx->streamCount) uapp::waitcancel(2000);
                }
            }
            // The context still carries the last clone's identifiers; later messages and alerts
            // must name the caller's backup.
            saved.restore();

            while (active_restores > 0 && !Quit) {
                time64_t at = now();
                // The loop wakes about every 50 milliseconds, but tries to publish only when the
                // clock has moved by 10. After a try at 100, a pass at 109 does nothing and one at
                // 110 tries again. lastPublished moves only when a publish succeeds.
                if (at - lastProgress >= 10) {
                    lastProgress = at;
                    // The rate is judged on the restore's own clock, never against another.
                    if (progress_publish_due(state->progress, lastPublished, at) &&
                        publish_progress(false, 0, state->progress, asset, "RESTORE", "",
                                         recover_value("JOB_ID"), recover_value("TASK_ID"), "",
                                         uint64_t(ctx->volumeLength), get_restored_bytes(), "IN_PROGRESS", "",
                                         nullptr))
                        lastPublished = at;
                }
                usleep(50000);
            }
            if (Quit) {
                boost::mutex::scoped_lock hold(pool->mutex);
                for (const boost::shared_ptr<basetask> &t : pool->tasks)
                    t->abort();
            }
            // A zero count or Quit only ends the polling. This wait is what makes it sure that the
            // tasks have finished with the device.
            if (pool->pool) pool->pool->wait();
            waited = true;
            if (KP_DEBUG_ON(1)) debugprintf("Completed reading from the volume.\n");
        } catch (const std::exception &e) {
            set_result(
                result,
                errfailure::of(msg_create(
                    3, 215000,
                    "Exception occured in multi stream BBB image recover thread, exception message %s.\n",
                    STX_KIND_TEXT, e.what())),
                true);
        }
        // Reached without a completed wait when something above threw, perhaps with some tasks
        // already submitted and running.
        if (!waited) {
            // No stream may still write to the device once it is mounted again.
            try {
                {
                    boost::mutex::scoped_lock hold(pool->mutex);
                    for (const boost::shared_ptr<basetask> &t : pool->tasks)
                        t->abort();
                }
                if (pool->pool) pool->pool->wait();
            } catch (const std::exception &) {
                // the error is already the result; the pool's release joins what is left
            }
        }
        saved.restore();
        // target closes this descriptor on return, so the caller's context must not keep its
        // number.
        ctx->targetHandle = -1;

        {
            boost::mutex::scoped_lock hold(restore_failures_lock);
            if (Quit) {
                // The target is half written: a cancelled restore is never a restored one.
                if (!result)
                    set_result(result, errfailure::of(msg_create(99288, 55000, "Recover was interrupted\n")),
                               false);
            } else if (!restore_failures.empty()) {
                // The first recorded task failure replaces an earlier result. It is not printed
                // again, as run has already printed it.
                set_result(result,
                           errfailure::of(msg_create(3, 215000, "%s.\n", STX_KIND_TEXT,
                                                     restore_failures.front().what())),
                           false);
            }
            if (!Quit) restore_failures.clear();
        }

        time64_t end = now();
        uint64_t bytes = get_restored_bytes();
        state->bbb_data_start = dataStart;
        state->bbb_data_end = end;
        // Never below 1, even for a very short restore: start 500 and end 500 give 1, start 500
        // and end 530 give 30.
        state->bbb_elapsed = end - dataStart > 1 ? end - dataStart : 1;
        state->bbb_bytes_written = bytes;
        if (!result)
            msg_print(
                99283, 50000, MSG_DEST_STDOUT,
                "Block based Image recovery of save-set ID '%s' on to target '%s' was successful. Total "
                "bytes written %s.\n",
                STX_KIND_TEXT, text_or_empty(ctx->backupId), STX_KIND_PATH, text_or_empty(ctx->target),
                STX_KIND_LONG, std::to_string(bytes).c_str());
        // These closing steps are published whatever result holds.
        bbb_publish_job_step(ctx, "STEP_COMPLETED", true);
        kp_snprintf(step, sizeof step, "Unmounting the %s backup copy", asset);
        bbb_set_restore_step(step);
        bbb_publish_job_step(ctx, "STEP_STARTED", true);
        bbb_publish_job_step(ctx, "STEP_COMPLETED", true, "RESTORE");
        bbb_set_restore_step("Performing cleanup operation");
        bbb_publish_job_step(ctx, "STEP_STARTED", true);
    }

    if (result) {
        // The first code set wins; the host arguments come before the code's own.
        set_error_alert_code("ARF0001", &ctx->alert);
        fill_error_alert_arguments(&ctx->alert);
        set_error_alert_argument("backupTime", text_or_empty(ctx->backupId), &ctx->alert);
        set_error_alert_argument("volumeName", text_or_empty(ctx->target), &ctx->alert);
        set_error_alert_argument("errString", "Unable to perform multi stream image recovery without mount",
                                 &ctx->alert);
    }
    // Runs after failures too, and only once the tasks have ended. A failed remount becomes the
    // result, even when the data was restored.
    if (remount_target(target.device, target.mountPoint, target.attributes) != 0)
        set_result(result,
                   errfailure::of(msg_create(3, 215000, "Failed to re mount target restore volume.\n")),
                   true);
    // Thrown last, after the alert is filled and the remount tried; unwinding then releases the
    // target's descriptor, texts and attributes.
    if (result) throw *result;
}
