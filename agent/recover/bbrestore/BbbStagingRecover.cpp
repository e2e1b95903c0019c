// The staging clone of a tape-only block-based backup, run as a job of the
// jobs daemon, and the recovery of several backups by one child recover each.
#include "agent/recover/bbrestore/BbbStagingRecover.h"

#include "agent/recover/bbrestore/BbbMount.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/cloneflags.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_user.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{

// Runs two jobs for a block-based recovery. For the clone, bbb_run_clone_job opens a session with
// the jobs daemon, creates a staging job and a bxrclone command under it, and polls the channel;
// the handlers report to the wait loop through one CloneWatch on the caller's stack. For several
// backups, bbb_recover_multiple_backups starts one child recover per save set, forwards their
// output through shared pipes and reaps them until none runs. Both watch Quit and report failure
// by throwing errfailure, after which destructors or explicit steps release channel, descriptors,
// list copy and signal handlers.
#define STAGING_DEBUG(level, ...)                                                                            \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

// Process-wide fallback in seconds; a valid BXR_CLONE_IDLE_LIMIT in the environment takes
// precedence over it.
unsigned cloneIdleLimit = BBB_CLONE_IDLE_LIMIT_DEFAULT;

constexpr int CLONE_POLL_SECONDS = 60;      // one wait of the clone job's poll
constexpr size_t LIST_COPY_PIECE = 12288;   // one piece of standard input copied into the list file
constexpr size_t CHILD_OUTPUT_PIECE = 2047; // one forwarded piece of a child's output

const char *text(const char *s)
{
    return s != nullptr ? s : "";
}

std::string num(long long n)
{
    return std::to_string(n);
}

// The monotonic clock keeps a change of the system time from ending the idle wait early or
// stretching it.
time_t monotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// ---- the clone job ----

// What the clone job's channel handlers share with the wait.
struct CloneWatch {
    bool done = false;        // the job completed or the channel closed
    bool closed = false;      // the channel closed; the registry has destroyed it
    bool updated = false;     // a job message arrived since the wait last looked
    uint64_t outputBytes = 0; // bytes of the job's output received
};

// The channel's handlers are called by the session channel library and answer
// it as it asks, with its errinfo.
errinfo *onJobOutput(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t)
{
    auto *w = (CloneWatch *)data;
    // Starts zeroed so that the XDR free below also works when decoding failed before any data was
    // allocated.
    job_stdio_msg m = {0, nullptr, 0};
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<job_stdio_msg, xdr_job_stdio_msg>);
    if (e == nullptr) {
        w->updated = true;
        // Type 22 is written to standard error and the other registered output type, 21, to
        // standard output.
        FILE *to = hdr->msgtype == 22 ? stderr : stdout;
        if (m.length > 0) fwrite(m.data, 1, m.length, to);
        fflush(to);
        w->outputBytes += m.length;
    }
    __krzm_xdr_free(xdr_untyped<job_stdio_msg, xdr_job_stdio_msg>, &m);
    return e;
}

errinfo *onJobExit(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    job_exit_msg m = {0, 0, 0};
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<job_exit_msg, xdr_job_exit_msg>);
    // An exit message only counts as a sign of life; the wait ends on job state 70 or on the
    // closing of the channel.
    if (e == nullptr) ((CloneWatch *)data)->updated = true;
    return e;
}

errinfo *onJobState(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    auto *w = (CloneWatch *)data;
    job_state_msg m = {0, 0, 0, 0};
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<job_state_msg, xdr_job_state_msg>);
    if (e != nullptr) return e;
    w->updated = true;
    // Only state 70 ends the wait. Any other state, such as 10 or 30, merely restarts the idle
    // time through updated.
    if (m.state == 70) {
        w->done = true;
        STAGING_DEBUG(1, "Recover Clone Job Completed\n");
    } else if (m.state == 10) {
        STAGING_DEBUG(1, "Recover Clone Job Created\n");
    } else if (m.state == 30) {
        STAGING_DEBUG(1, "Recover Clone Job Started\n");
    }
    return nullptr;
}

errinfo *onChannelClosed(ssnchnl *, const ssnchnl_exit_info *, void *data)
{
    auto *w = (CloneWatch *)data;
    fprintf(stderr, "Session closed by bxrjobd\n");
    w->done = true;
    // Tells bbb_run_clone_job that the channel is gone, so that it neither touches nor destroys it
    // again.
    w->closed = true;
    return nullptr;
}

// Waits until the clone job is done; a pending quit or the idle limit without
// any message of the job ends the wait with an error.
void waitForCloneJob(CloneWatch &w)
{
    rpc_t *t = get_rpc_svc_t_varp();
    time_t lastUpdate = monotonicSeconds();
    while (!w.done) {
        if (Quit)
            errfailure::raise(
                msg_create(203700, 55000, "The wait for the recover clone job was cancelled.\n"));
        // Read anew on each turn, so a changed limit applies to a wait already under way.
        unsigned limit = bbb_clone_idle_limit();
        time_t idle = monotonicSeconds() - lastUpdate;
        // The poll lasts for what is left of the idle limit, at most 60 seconds. With a limit of
        // 150, a last message 20 seconds ago gives 60, one 130 seconds ago gives 20. The floor of
        // 0 matters because poll takes a negative timeout as waiting without end.
        long slice = (long)limit - (long)idle;
        if (slice > CLONE_POLL_SECONDS) slice = CLONE_POLL_SECONDS;
        if (slice < 0) slice = 0;
        int n = kp_poll(t->ssn_pollfd, (nfds_t)t->ssn_max_pollfd, (int)(slice * 1000));
        if (n < 0) {
            int err = errno;
            // An interrupted poll is normal when a signal arrives; the loop goes round and looks
            // at Quit again.
            if (err != EINTR)
                msg_print(75760, 2, MSG_DEST_STDERR, "poll() error: %s\n", STX_KIND_ERRTEXT, strerror(err));
        } else if (n == 0) {
            STAGING_DEBUG(1, "Recover Clone Job Still Running \n");
        } else {
            // The loop relies on this call to run the channel handlers, which change w; that is
            // why done and updated are looked at only afterwards.
            ssnchnl_getreq_poll_varp(t->ssn_pollfd, n, t);
        }
        // Tested before the idle limit, so a job that completes just as the limit runs out is not
        // reported as failed.
        if (w.done) break;
        // Any output, exit or state message restarts the idle time. The limit therefore bounds
        // silence, not the length of the job: a clone that runs for hours is fine as long as it
        // keeps reporting.
        if (w.updated) {
            w.updated = false;
            lastUpdate = monotonicSeconds();
        } else if (monotonicSeconds() - lastUpdate >= (time_t)limit) {
            errfailure::raise(
                msg_create(203701, 55000,
                           "The recover clone job sent no update for %s seconds; it is taken as failed.\n",
                           STX_KIND_INT, num(limit).c_str()));
        }
    }
}

// Creates the staging job and its clone command job on ch and waits for them.
void runCloneJobs(ssnchnl *ch, CloneWatch &w, const char *server, const char *backupId, const char *pool)
{
    // Paired by position with handlers below: 21 and 22 carry output, 80 the exit and 50 the
    // state. They are registered before any job is created, so that the first messages already
    // find their handler.
    const int types[] = {21, 22, 80, 50};
    ssnchnl_handler_fn handlers[] = {onJobOutput, onJobOutput, onJobExit, onJobState};
    for (size_t i = 0; i < sizeof types / sizeof types[0]; i++) {
        try {
            errfailure::raise(ssnchnl_set_msg_handler(ch, types[i], handlers[i], &w));
        } catch (const errfailure &x) {
            msg_print(95048, 55000, MSG_DEST_STDERR,
                      "Failed to initialize callback for recover clone job \n");
            errfailure::raise(msg_create(76669, 2, "Failed to register session channel callback: %s\n",
                                         STX_KIND_ERRINFO, x.info()));
        }
    }
    char host[64] = "";
    kp_getlocalhost(host, sizeof host);
    bxr_t *bt = get_bxr_t_varp();
    // Ties the daemon's answer to this request: job_wait_jobid below looks for the same number.
    // The counter is raised again for the command job, so the two requests differ.
    uint32_t reqid = ++bt->jobd_seq;
    try {
        errfailure::raise(job_create(ch, 0, 7, host, "bbb_tape_clone_staging", 0, 0, 0, reqid));
    } catch (const errfailure &) {
        msg_print(95049, 55000, MSG_DEST_STDERR, "Failed to initialize recover clone staging job");
        throw;
    }
    uint32_t stagingJob = 0;
    struct timeval limit = job_get_reply_limit();
    std::string waitError;
    try {
        errfailure::raise(job_wait_jobid(ch, &limit, reqid, &stagingJob));
    } catch (const errfailure &x) {
        // The reason is kept rather than thrown, so that a failed wait and an answer with job id 0
        // end in the same error below, the latter with an empty reason.
        waitError = text(x.info()->text);
        stagingJob = 0;
    }
    if (stagingJob == 0)
        errfailure::raise(msg_create(
            95050, 2, "Failed to get initialization response from bxrjobd: for recover clone job %s\n",
            STX_KIND_ERRTEXT, waitError.c_str()));
    char *argv[] = {(char *)"bxrclone", (char *)"-s", (char *)server, (char *)"-y",     (char *)"3 days",
                    (char *)"-b",       (char *)pool, (char *)"-S",   (char *)backupId, nullptr};
    // Quoted for a shell: the pool and backup ID come from the recover program's command line.
    char *command = command_string(argv, 1, nullptr, 0);
    if (command == nullptr)
        errfailure::raise(msg_create(95051, 2, "Failed to create recover clone job %s\n", STX_KIND_ERRTEXT,
                                     strerror(ENOMEM)));
    STAGING_DEBUG(1, "Executing clone command %s\n", command);
    char user[514] = "";
    getusername(user, sizeof user);
    // Frees the command text also when job_create_command fails and the error leaves this
    // function.
    std::unique_ptr<char, decltype(&free)> held(command, free);
    try {
        // The staging job's id goes into this request, which is why its answer had to be awaited
        // first.
        errfailure::raise(job_create_command(ch, 7, host, "clone_recover_cmd", nullptr, command, 1, user,
                                             nullptr, 0, stagingJob, 0, 0, ++bt->jobd_seq));
    } catch (const errfailure &x) {
        errfailure::raise(msg_create(95051, 2, "Failed to create recover clone job %s\n", STX_KIND_ERRTEXT,
                                     text(x.info()->text)));
    }
    // The text is no longer needed once the job is created, and the wait that follows can be long.
    held.reset();
    waitForCloneJob(w);
}

// ---- the child recovers ----

// The recovery list copied from standard input: a 0600 file of the temporary
// folder, removed when the run ends.
class StdinListCopy
{
  public:
    // An empty path means that no file was made or that copy has already removed it, so there is
    // nothing to unlink.
    ~StdinListCopy()
    {
        if (!path_.empty()) unlink(path_.c_str());
    }
    // Copies standard input whole; false (nothing left behind) when any read or write failed.
    bool copy()
    {
        const char *tmp = find_bxrtmpdir();
        if (tmp == nullptr) {
            errno = ENOENT;
            return false;
        }
        char name[BBB_NAME_MAX];
        snprintf(name, sizeof name, "%s%cbbbXXXXXX", tmp, '/');
        // The call replaces the X's in name with the real suffix, so the path is recorded only
        // after it has succeeded.
        int fd = kp_mkstemp(name);
        if (fd < 0) return false;
        path_ = name;
        std::vector<char> piece(LIST_COPY_PIECE);
        bool ok = true;
        for (;;) {
            ssize_t n = read(0, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            // End of input. Empty standard input therefore gives an empty list file and counts as
            // success.
            if (n == 0) break;
            if (!writeAll(fd, piece.data(), (size_t)n)) {
                ok = false;
                break;
            }
        }
        // Keeps the error of a failed read or write before close and unlink can overwrite errno.
        int err = errno;
        if (ok && fchmod(fd, 0600) != 0) ok = false;
        // A write error may surface only on close, so a failed close makes the copy count as
        // incomplete.
        if (close(fd) != 0 && ok) ok = false;
        if (!ok) {
            unlink(path_.c_str());
            path_.clear();
            // The caller prints errno, so a failure that set none, such as a write that returned
            // 0, is reported as EIO.
            errno = err != 0 ? err : EIO;
        }
        return ok;
    }
    const std::string &path() const { return path_; }

  private:
    static constexpr size_t BBB_NAME_MAX = 12288;
    // Goes on after a short write: if 4096 of 12288 bytes were taken, the next turn writes the
    // remaining 8192 from where the first stopped. A result of 0 counts as failure, since
    // repeating it could loop forever.
    static bool writeAll(int fd, const char *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= (size_t)w;
        }
        return true;
    }
    std::string path_;
};

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0) close(fd);
        // Makes a second reset, or the destructor after it, harmless; otherwise it could close a
        // descriptor whose number has since been given to another file.
        fd = -1;
    }
};

// The environment entry of the appliance password in Base64, overwritten before it is freed.
struct SecretEntry {
    std::string entry;
    ~SecretEntry() { explicit_bzero(entry.data(), entry.size()); }
};

// Forwards what fd holds, in pieces, without blocking; closes fd at its end.
void forwardOutput(Fd &fd, int code, int dest)
{
    // One byte more than is ever read, to hold the terminator that msg_print's text needs.
    char piece[CHILD_OUTPUT_PIECE + 1];
    while (fd.fd >= 0) {
        struct pollfd p = {fd.fd, POLLIN, 0};
        // The timeout of 0 keeps the caller's loop over the children from hanging on a silent
        // pipe.
        int r = poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        // Nothing to read at the moment: the descriptor stays open and is tried again on the
        // caller's next turn.
        if (r <= 0) return;
        ssize_t n = read(fd.fd, piece, CHILD_OUTPUT_PIECE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // At end of file or a read error the descriptor becomes -1, so later calls for this
            // pipe return at once.
            fd.reset();
            return;
        }
        piece[n] = '\0';
        // The child's text is passed as an argument and not as the format, so percent signs in it
        // are printed as they are.
        msg_print(0, code, dest, "%s", STX_KIND_TEXT, piece);
    }
}

// One started child: its process id, and whether it has been reaped.
struct Child {
    pid_t pid = -1;
    bool finished = false;
};

// Judges one reaped child's wait status; true when it counts as a failure.
bool childFailed(int status)
{
    // A child ended by a signal did not finish its recovery either.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

void bbb_set_clone_idle_limit(unsigned seconds)
{
    cloneIdleLimit = seconds;
}

unsigned bbb_clone_idle_limit()
{
    // the setting, when given as a whole number of seconds, wins over the built-in value
    const char *v = getenv("BXR_CLONE_IDLE_LIMIT");
    // The first character must be a digit because strtoul also takes blanks and signs and would
    // turn "-1" into a huge number. "3600" is taken as 3600, while "90s" stops at the s and a
    // number beyond UINT_MAX is too large; both fall back to cloneIdleLimit.
    if (v != nullptr && *v >= '0' && *v <= '9') {
        char *end = nullptr;
        errno = 0;
        unsigned long n = strtoul(v, &end, 10);
        if (errno == 0 && *end == '\0' && n <= UINT_MAX) return (unsigned)n;
    }
    return cloneIdleLimit;
}

// Takes the first clone in the record's order that is complete, not suspect and on a volume of the
// pool. When 0 is returned, outCloneId is left unchanged, so the caller must look at the result
// first.
int bbb_find_clone_on_pool(const ss_t *ss, const char *pool, int64_t *outCloneId)
{
    if (ss == nullptr || pool == nullptr || ss->ss_clones.ss_clones_len == 0) return 0;
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++) {
        const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        if (c->ssc_flag & (SSI_INCOMPLETE | SSI_SUSPECT)) continue;
        if (c->ssc_frag.ssc_frag_len == 0 || c->ssc_frag.ssc_frag_val == nullptr) continue;
        // Only the volume of the clone's first fragment decides which pool the clone belongs to.
        vol_t *vol = fetchvol_id(&c->ssc_frag.ssc_frag_val[0].ssf_volid, 0);
        if (vol == nullptr) continue;
        // Compared before vol_free, because the pool name is part of the volume record.
        bool inPool = vol->v_pool != nullptr && strcmp(vol->v_pool, pool) == 0;
        vol_free(vol);
        if (inPool) {
            if (outCloneId != nullptr) *outCloneId = c->ssc_cloneid;
            return 1;
        }
    }
    return 0;
}

void bbb_run_clone_job(const char *server, const char *backupId, const char *pool)
{
    if (server == nullptr || backupId == nullptr || pool == nullptr)
        errfailure::raise(msg_create(76671, 2, "Could not create session with bxrjobd: Unknown error\n"));
    ssnchnl *ch = nullptr;
    ssnchnl_start_reply *rep = jobd_connect(server, 1, 0, &ch);
    // The daemon's refusal (its text), or no session at all.
    const bool refused = rep != nullptr && rep->status != 0;
    const bool failed = rep == nullptr || refused || ch == nullptr;
    // Copied here because the error text belongs to the reply, which is freed next.
    const std::string why = refused && rep->u.error != nullptr ? text(rep->u.error->text) : "";
    if (rep != nullptr) {
        // The XDR free releases only what the reply points to; the structure itself needs the
        // separate free.
        __krzm_xdr_free(xdr_untyped<ssnchnl_start_reply, xdr_ssnchnl_start_reply>, rep);
        free(rep);
    }
    if (failed) {
        // A refusal can come with a channel, which must still be destroyed before the error is
        // raised.
        if (ch != nullptr) ch->ops->destroy(ch);
        if (!refused)
            errfailure::raise(msg_create(76671, 2, "Could not create session with bxrjobd: Unknown error\n"));
        char host[64] = "";
        kp_getlocalhost(host, sizeof host);
        errfailure::raise(msg_create(76670, 2, "Could not create session with bxrjobd on %s: %s\n",
                                     STX_KIND_HOST, host, STX_KIND_ERRTEXT, why.c_str()));
    }
    CloneWatch w;
    // Set before any job is created, so that a daemon that closes the session early still ends the
    // wait.
    ch->exit_cb = onChannelClosed;
    ch->exit_data = &w;
    // The error is held back until the channel is done with: the channel points to w, which lives
    // on this stack frame, so it must not outlive it.
    std::exception_ptr failure;
    try {
        runCloneJobs(ch, w, server, backupId, pool);
    } catch (...) { // the channel is ended first
        failure = std::current_exception();
    }
    // A channel closed from the other side has already been destroyed. Otherwise it is destroyed
    // here, with its callback removed first so that ending it ourselves is not reported as a
    // closing by the daemon.
    if (!w.closed) {
        // Our channel: the watch it points to ends here.
        ch->exit_cb = nullptr;
        ch->exit_data = nullptr;
        ch->ops->destroy(ch);
    }
    STAGING_DEBUG(3, "Recover clone job output: %s bytes\n", num((long long)w.outputBytes).c_str());
    if (failure) std::rethrow_exception(failure);
}

// The pointers lead into the strings of args and hold only until one of these is changed, so the
// vector has to be built anew after each change.
std::vector<char *> ChildRecoverArgs::argv()
{
    std::vector<char *> v;
    for (std::string &a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

ChildRecoverArgs build_child_recover_args(const char *server, const char *relocation, const char *listFile)
{
    bool si = get_bxr_t_varp()->si_mode != 0;
    asm_t *module = asm_t_current();
    // The overwrite answer is always put on the command line, "n" when none was given: the
    // children read from /dev/null and could not be asked.
    char answer = module != nullptr && module->overwrite_answer != 0 ? module->overwrite_answer : 'n';
    ChildRecoverArgs a;
    a.args = {si ? "kelrecover" : "recover",
              "-a",
              si ? "-c" : "-s",
              text(server),
              "-S",
              "",
              "-k",
              text(listFile),
              "-i",
              std::string(1, answer)};
    // Index of the empty text after "-S" in the list above, counted from 0 for the program name.
    // The caller writes each save-set id there, so a change to the list before it must move this
    // number too.
    a.ssidSlot = 5;
    if (si) {
        const char *keys[] = {"BXR_DFA_SI",
                              "BXR_DFA_SI_DEVICE_PATH",
                              "BXR_DFA_SI_USE_ZQ",
                              "BXR_DFA_SI_ZQ_HOST",
                              "BXR_DFA_SI_ZQ_USER",
                              "TASK_ID",
                              "JOB_ID",
                              "DFA only"};
        for (const char *key : keys) {
            const char *value = get_recover_attr(key);
            if (strcmp(key, "TASK_ID") == 0) {
                a.args.push_back("-h");
                // Taken after "-h" was added, so it is the index of the "TASK_ID=" text itself: 10
                // fixed arguments and five pairs before it, plus this "-h", make it 21. Outside
                // server-independent mode it is not set here, and the caller takes 0 as no slot.
                a.taskSlot = a.args.size();
                a.args.push_back("TASK_ID=");
                continue;
            }
            // An empty job id is left out altogether, whereas the other keys are passed on even
            // without a value, as "KEY=".
            if (strcmp(key, "JOB_ID") == 0 && (value == nullptr || *value == '\0')) continue;
            a.args.push_back("-h");
            a.args.push_back(std::string(key) + "=" + text(value));
        }
    }
    if (relocation != nullptr && *relocation != '\0') {
        a.args.push_back("-d");
        a.args.push_back(relocation);
    }
    return a;
}

void bbb_recover_multiple_backups(const char *server, vallist saveSetIds, const char *relocation,
                                  const char *listInput, attrlist taskIds)
{
    // The previous handlers are kept here and put back by the guard below on return as well as on
    // a throw. As sa_flags is zero, without SA_RESTART, a signal can interrupt blocking calls, and
    // the retries on EINTR in this code account for that.
    struct sigaction sa, oldInt, oldTerm;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = recover_signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    struct Restore {
        struct sigaction *i, *t;
        ~Restore()
        {
            sigaction(SIGINT, i, nullptr);
            sigaction(SIGTERM, t, nullptr);
        }
    } restore{&oldInt, &oldTerm};

    // One general error for the whole run; the particular reason is printed where it occurs.
    auto failed = [] {
        return errfailure::of(
            msg_create(103320, 55000, "Encountered errors while doing recover operation.\n"));
    };

    // No child starts without the recovery list: one started without it would recover nothing, or guess.
    StdinListCopy stdinCopy;
    std::string listFile;
    // Standard input can be read only once, yet each child needs the whole list. It is therefore
    // copied to a file that the children open by name and that stays until this function ends.
    if (listInput != nullptr && strcasecmp(listInput, "stdin") == 0) {
        if (!stdinCopy.copy()) {
            int err = errno;
            msg_print(203702, 55000, MSG_DEST_STDERR,
                      "Unable to copy the recovery list from standard input: %s\n", STX_KIND_ERRTEXT,
                      strerror(err));
            throw failed();
        }
        listFile = stdinCopy.path();
    } else if (listInput != nullptr && *listInput != '\0') {
        listFile = listInput;
    } else {
        msg_print(203703, 55000, MSG_DEST_STDERR, "No recovery list was given for the recover operation.\n");
        throw failed();
    }

    ChildRecoverArgs args = build_child_recover_args(server, relocation, listFile.c_str());
    bool si = get_bxr_t_varp()->si_mode != 0;

    // Holding the descriptors in Fd objects closes them on each way out, including the throws
    // below.
    Fd outRead, outWrite, errRead, errWrite, input;
    int p[2];
    if (pipe_for_select(p) < 0) {
        int err = errno;
        msg_print(90259, 15000 + err, MSG_DEST_STDERR,
                  "Requested operation failed: cannot create pipe for reading: %s\n", STX_KIND_ERRTEXT,
                  strerror(err));
        throw errfailure::of(msg_create(90259, 15000 + err,
                                        "Requested operation failed: cannot create pipe for reading: %s\n",
                                        STX_KIND_ERRTEXT, strerror(err)));
    }
    outRead.fd = p[0], outWrite.fd = p[1];
    // Server-independent children get a second pipe, so that their output and errors can be
    // forwarded to different places. Otherwise both streams share the first pipe and go to
    // standard error.
    if (si) {
        if (pipe_for_select(p) < 0) {
            int err = errno;
            const char *form =
                "Requested operation failed: cannot create pipe for reading stderr of child process: %s\n";
            msg_print(187286, 15000 + err, MSG_DEST_STDERR, form, STX_KIND_ERRTEXT, strerror(err));
            throw errfailure::of(msg_create(187286, 15000 + err, form, STX_KIND_ERRTEXT, strerror(err)));
        }
        errRead.fd = p[0], errWrite.fd = p[1];
    }
    // The children never read the parent's standard input, which may have held the list.
    input.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int stdfds[3] = {input.fd, outWrite.fd, si ? errWrite.fd : outWrite.fd};

    SecretEntry password;
    const char *pw = get_recover_attr("BXR_DFA_SI_ZQ_PASSWORD");
    std::vector<char *> envp;
    if (pw != nullptr && *pw != '\0') {
        char *b64 = nullptr;
        long n = base64_enc(pw, &b64, strlen(pw), 0);
        if (n >= 0 && b64 != nullptr) {
            // Built in place: no temporary copy of the secret is left in freed memory.
            password.entry.reserve(strlen("BXR_DFA_SI_ZQ_PASSWORD=") + (size_t)n + 1);
            password.entry.append("BXR_DFA_SI_ZQ_PASSWORD=").append(b64);
            explicit_bzero(b64, (size_t)n);
            // The environment points into password.entry, so that string must not be changed or
            // destroyed until the last child is started.
            envp.push_back(password.entry.data());
        }
        free(b64);
    }
    envp.push_back(nullptr);

    bool anyFailed = false;
    std::vector<Child> children;
    // Children are started one after another without waiting for each other, so the recoveries run
    // side by side and share the pipes and the list file.
    for (const val *v = saveSetIds; v != nullptr; v = v->next) {
        args.args[args.ssidSlot] = v->text;
        if (args.taskSlot != 0)
            args.args[args.taskSlot] = std::string("TASK_ID=") + text(attrlist_getvalue(taskIds, v->text));
        // Built for each child, because writing the new ids into args may have moved their text.
        std::vector<char *> argv = args.argv();
        Child c;
        c.pid = spawn(SPAWN_STATUSPIPE, argv.data(), nullptr, 0, stdfds, envp.data());
        if (c.pid < 0) {
            int err = errno;
            msg_print(90260, 15000 + err, MSG_DEST_STDERR,
                      "Requested operation failed: cannot start %s: %s\n", STX_KIND_TEXT,
                      args.args[0].c_str(), STX_KIND_ERRTEXT, strerror(err));
            // The other children still run, but this backup was not recovered.
            anyFailed = true;
            // Keeps the loops below away from this entry: its pid is negative, and -1 given to a
            // waitpid call would mean any child.
            c.finished = true;
        }
        children.push_back(c);
    }
    // The parent must give up its own write ends, or the read ends would never report end of file
    // after the last child has gone.
    outWrite.reset();
    errWrite.reset();

    bool stopped = false;
    for (;;) {
        if (si) {
            forwardOutput(outRead, 0, MSG_DEST_STDOUT);
            forwardOutput(errRead, 3, MSG_DEST_STDERR);
        } else {
            forwardOutput(outRead, 1000, MSG_DEST_STDERR);
        }
        // The stopped flag makes this happen once, so that the children are not sent SIGTERM again
        // on every turn.
        if (Quit && !stopped) {
            stopped = true;
            for (Child &c : children) {
                if (c.finished) continue;
                bool reaped = false;
                int status = stop_child_process(c.pid, &reaped);
                msg_print(103319, 52000, MSG_DEST_STDERR, "Initiated cancel operation on the process %d.\n",
                          STX_KIND_INT, num(c.pid).c_str());
                if (reaped) {
                    // A child reaped here can't be waited for again; without this mark the loop
                    // below would get an error for it and count a failure. One that has not ended
                    // yet stays unmarked and is reaped below later.
                    c.finished = true;
                    if (childFailed(status)) anyFailed = true;
                }
            }
        }
        bool running = false, exited = false;
        for (Child &c : children) {
            if (c.finished) continue;
            int status = 0;
            // WNOHANG keeps one slow child from holding up the output and the end of the others.
            // The result is 0 while it runs; an error counts as failed, because its outcome can't
            // be known.
            pid_t r = waitchild(c.pid, &status, WNOHANG);
            if (r == 0) {
                running = true;
                continue;
            }
            c.finished = true;
            exited = true;
            if (r < 0 || childFailed(status)) anyFailed = true;
        }
        // Also ends the loop on the first turn when there were no save sets, in which case the
        // function returns without an error.
        if (!running) break;
        // The pause is skipped when a child has just ended, as others may be ending too. While it
        // lasts nothing is read from the pipes, so a child that fills one waits until the next
        // turn.
        if (!exited) sleep(1);
    }
    // What the last children wrote before they ended.
    if (si) {
        forwardOutput(outRead, 0, MSG_DEST_STDOUT);
        forwardOutput(errRead, 3, MSG_DEST_STDERR);
    } else {
        forwardOutput(outRead, 1000, MSG_DEST_STDERR);
    }
    // A quit ends the run as failed even when every child took its signal.
    if (stopped) anyFailed = true;
    // Thrown only after the loop has ended, so one failed backup does not keep the others from
    // being recovered.
    if (anyFailed) throw failed();
}
