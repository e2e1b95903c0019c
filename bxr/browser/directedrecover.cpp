/*
** Directed recover. Everything runs on the calling thread: the job-channel
** handlers are called from the registry's dispatch inside the wait and share
** the watch record with it without locks.
*/
#include "bxr/browser/directedrecover.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverexcl.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/browser/ssread.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_time.h"
#include "liblocal/kp_user.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#define DR_MASK "******"      /* what a pass phrase is shown as */
#define DR_USER_SIZE 514      /* the real user's name: at most 513 characters */
#define DR_ATTR_SIZE 12288    /* one "-X" argument: at most 12287 characters */
#define DR_LINE_SIZE 12290    /* one file-list line: at most 12289 characters */
#define DR_POLL_MS 15000      /* the job wait's poll slice */
#define DR_KILL_SLICE_MS 1000 /* reaping interval while bxrexec is being stopped */
#define DR_KILL_AGAIN_SEC 60  /* seconds after a signal before SIGKILL follows */
#define DR_CONTROL_MSG 110    /* job control of the remote job */
#define DR_CONTROL_CANCEL 2   /* its value on cancellation */
#define DR_STATE_STARTED 30   /* job states the wait acts on */
#define DR_STATE_ACTIVE 40
#define DR_STATE_CANCELLED 60
#define DR_STATE_COMPLETED 70

static unsigned Dr_idle_limit = DR_JOB_IDLE_LIMIT_DEFAULT;

void set_dr_job_idle_limit(unsigned seconds)
{
    Dr_idle_limit = seconds;
}

unsigned dr_job_idle_limit(void)
{
    // the setting, when given as a whole number of seconds, wins over the built-in value
    const char *v = getenv("BXR_DR_JOB_IDLE_LIMIT");
    if (v != nullptr && *v >= '0' && *v <= '9') {
        char *end = nullptr;
        errno = 0;
        unsigned long n = strtoul(v, &end, 10);
        if (errno == 0 && *end == '\0' && n <= UINT_MAX) return (unsigned)n;
    }
    return Dr_idle_limit;
}

static int debug_on(int level, int bit)
{
    return Debug >= level || (KpTrace & bit) != 0;
}

static std::string dec(int64_t v)
{
    return std::to_string(v);
}

static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- bodies of the indications ---- */

static bool_t xdr_text_common(XDR *xdrs, dr_text_msg *m)
{
    return __krzm_xdr_u_int(xdrs, &m->jobid) && __krzm_xdr_enum(xdrs, &m->severity) &&
           __krzm_xdr_int64_t(xdrs, &m->hyper) && __krzm_xdr_wrapstring(xdrs, &m->source) &&
           __krzm_xdr_wrapstring(xdrs, &m->text) && __krzm_xdr_u_int(xdrs, &m->value);
}

bool_t xdr_dr_text_msg(XDR *xdrs, dr_text_msg *m)
{
    return xdr_text_common(xdrs, m);
}

bool_t xdr_dr_structured_msg(XDR *xdrs, dr_text_msg *m)
{
    if (!xdr_text_common(xdrs, m)) return 0;
    if (!__krzm_xdr_pointer(xdrs, (char **)&m->stx, sizeof(structext), xdr_untyped<structext, xdr_structext>))
        return 0;
    return __krzm_xdr_u_int(xdrs, &m->msgnum);
}

/* ---- the request ---- */

static char **copy_vector(char *const *v)
{
    if (v == nullptr) return nullptr;
    size_t n = 0;
    while (v[n] != nullptr)
        n++;
    char **out = (char **)calloc(n + 1, sizeof *out);
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < n; i++)
        if ((out[i] = strdup(v[i])) == nullptr) {
            for (size_t j = 0; j < i; j++)
                free(out[j]);
            free(out);
            return nullptr;
        }
    return out;
}

static void free_vector(char **v)
{
    if (v == nullptr) return;
    for (char **p = v; *p != nullptr; p++)
        free(*p);
    free(v);
}

static vallist copy_vallist(vallist l, int *failed)
{
    vallist out = nullptr;
    for (val *v = l; v != nullptr; v = v->next)
        if (vallist_add(&out, v->text) == nullptr) *failed = 1;
    return out;
}

static void free_request(dr_request *req)
{
    if (req == nullptr) return;
    free(req->dr_server);
    free(req->dr_client);
    free(req->dr_desthost);
    free(req->dr_destdir);
    free(req->dr_itype);
    vallist_free(req->dr_passphrases);
    free_vector(req->dr_excludes);
    vallist_free(req->dr_ssids);
    free_vector(req->dr_paths);
    free(req);
}

static char *dup_or_empty(const char *s, int *failed)
{
    char *d = strdup(s != nullptr ? s : "");
    if (d == nullptr) *failed = 1;
    return d;
}

/* ---- the command line ---- */

/* The argument vector of the remote recover program; each pass phrase is mask when mask is not null. */
static std::vector<std::string> remote_arguments(dr_request *req, const char *mask)
{
    std::vector<std::string> a;
    if (!req->dr_jobbased) a.push_back("RCMD=");
    a.push_back("recover");
    if (req->dr_destdir != nullptr && req->dr_destdir[0] != '\0') {
        a.push_back("-d");
        a.push_back(req->dr_destdir);
    }
    a.push_back("-s");
    a.push_back(req->dr_server != nullptr ? req->dr_server : "");
    const char *forced = get_recover_attr("forced volume location");
    if (forced != nullptr) {
        a.push_back("-J");
        a.push_back(forced);
    }
    for (char **p = req->dr_excludes; p != nullptr && *p != nullptr; p++) {
        a.push_back("-e");
        a.push_back(*p);
    }
    for (val *v = req->dr_passphrases; v != nullptr; v = v->next) {
        a.push_back("-p");
        a.push_back(mask != nullptr ? mask : v->text);
    }
    // An unset answer would leave "-i" taking the next argument as its value.
    if (req->dr_overwrite != '\0') a.push_back(std::string("-i") + req->dr_overwrite);
    if (req->dr_debug > 0) {
        a.push_back("-D");
        a.push_back(dec(req->dr_debug));
    }
    if (req->dr_noexec) a.push_back("-n ");
    if (req->dr_ssids != nullptr) {
        for (val *v = req->dr_ssids; v != nullptr; v = v->next) {
            a.push_back("-S");
            a.push_back(v->text);
        }
        for (char **p = req->dr_paths; p != nullptr && *p != nullptr; p++)
            a.push_back(*p);
    } else {
        a.push_back("-c");
        a.push_back(req->dr_client != nullptr ? req->dr_client : "");
        a.push_back("-a");
        a.push_back("-I");
        a.push_back("-");
        if (req->dr_itype != nullptr && req->dr_itype[0] != '\0') {
            a.push_back("-x");
            a.push_back(req->dr_itype);
        }
    }
    static const char *const nodes[] = {"Deduplication Node", "Replication Node", "Replication Domain"};
    for (const char *name : nodes) {
        const char *v = get_recover_attr(name);
        if (v == nullptr || v[0] == '\0') continue;
        char buf[DR_ATTR_SIZE];
        snprintf(buf, sizeof buf, "%s=%s", name, v);
        a.push_back("-X");
        a.push_back(buf);
    }
    return a;
}

static char *join_arguments(const std::vector<std::string> &a)
{
    std::vector<char *> argv;
    for (const std::string &s : a)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    return command_string(argv.data(), 1, nullptr, 0);
}

char *build_remote_command(dr_request *req)
{
    if (req == nullptr) return nullptr;
    try {
        return join_arguments(remote_arguments(req, nullptr));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

char *build_shown_command(dr_request *req)
{
    if (req == nullptr) return nullptr;
    try {
        return join_arguments(remote_arguments(req, DR_MASK));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

/* ---- reaping bxrexec ---- */

/* Reaps bxrexec without waiting: 1 when it has ended (its status kept in the request), else 0. */
static int reap_nowait(dr_watch *w)
{
    if (w->dw_pid <= 0) return 1;
    int st = 0;
    pid_t r = waitpid(w->dw_pid, &st, WNOHANG);
    if (r == 0) return 0;
    w->dw_req->dr_reaped = r;
    w->dw_req->dr_status = st;
    if (r == w->dw_pid || (r < 0 && errno != EINTR)) {
        w->dw_pid = 0;
        w->dw_done = 1;
        return 1;
    }
    return 0;
}

/* SIGINT to bxrexec, then reaping every second, SIGKILL each time 60 seconds passed since the last signal. */
static void stop_bxrexec(dr_watch *w)
{
    if (w->dw_pid <= 0) return;
    kp_kill(w->dw_pid, SIGINT);
    int64_t signalled = now_ms();
    while (!reap_nowait(w)) {
        poll(nullptr, 0, DR_KILL_SLICE_MS);
        if (now_ms() - signalled >= DR_KILL_AGAIN_SEC * 1000) {
            kp_kill(w->dw_pid, SIGKILL);
            signalled = now_ms();
        }
    }
}

/*
** The report of bxrexec's end. Null when it ended with status 0; else the
** error that the remote recover failed (its cause printed first).
*/
static errinfo *bxrexec_status(dr_watch *w, pid_t pid)
{
    dr_request *req = w->dw_req;
    const char *host = req->dr_desthost;
    if (req->dr_reaped == -1) {
        msg_print(16207, 2, MSG_DEST_STDERR, "Unable to find child process %ld during remote recover\n",
                  STX_KIND_LONG, dec(pid).c_str());
    } else if (WIFEXITED(req->dr_status)) {
        int code = WEXITSTATUS(req->dr_status);
        if (code == 0) return nullptr;
        if (code == SPAWN_EXEC_FAILED)
            msg_print(16208, 2, MSG_DEST_STDERR, "Failed to start remote recover\n");
        else
            msg_print(16209, 2, MSG_DEST_STDERR, "bxrexec exited with code %d\n", STX_KIND_INT,
                      inttostr(code));
    } else if (WIFSIGNALED(req->dr_status)) {
        msg_print(16211, 2, MSG_DEST_STDERR, "bxrexec exited with signal %d\n", STX_KIND_INT,
                  inttostr(WTERMSIG(req->dr_status)));
    } else {
        return nullptr;
    }
    // The caller shows the error; a failed remote recover is never a success.
    return msg_create(16210, 2, "Remote recover to \"%s\" failed\n", STX_KIND_HOST, host);
}

/* ---- the file list ---- */

static errinfo *write_pipe(dr_watch *w, const char *line, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(w->dw_infd, line + done, len - done);
        if (debug_on(3, 4))
            debugprintf("Writing %u bytes (%s), result is %u\n", (unsigned)(len - done), line,
                        (unsigned)(n < 0 ? 0 : n));
        if (n < 0) {
            if (errno == EINTR && !Quit) continue;
            return err_set(ERR_TYPE_SYSTEM, errno != 0 ? errno : EIO);
        }
        done += (size_t)n;
    }
    return nullptr;
}

static errinfo *send_line(dr_watch *w, const char *line)
{
    size_t len = strlen(line);
    if (w->dw_req->dr_jobbased)
        return job_send_data(w->dw_req->dr_channel, w->dw_rjobid, line, (uint32_t)len);
    return write_pipe(w, line, len);
}

/* Stops the remote side on an interrupt while the list is sent; returns error 80313. */
static errinfo *cancel_list(dr_watch *w)
{
    if (w->dw_req->dr_jobbased) {
        ssnchnl *ch = w->dw_req->dr_channel;
        if (ch != nullptr) {
            uint32_t body[2] = {w->dw_rjobid, DR_CONTROL_CANCEL};
            errinfo *e = ch->ops->send_msg(
                ch, DR_CONTROL_MSG, SSNCHNL_MESSAGE, body, (xdrproc_t)(+[](XDR *x, void *p) -> bool_t {
                    uint32_t *b = (uint32_t *)p;
                    return __krzm_xdr_u_int(x, &b[0]) && __krzm_xdr_u_int(x, &b[1]);
                }));
            if (e != nullptr) {
                if (debug_on(1, 1)) debugprintf("%s", e->text != nullptr ? e->text : "");
                err_free(e);
            }
        }
    } else {
        stop_bxrexec(w);
    }
    return msg_create(80313, 2, "Directed recover request cancelled");
}

static errinfo *send_entry(dr_watch *w, entry *ep)
{
    const char *host = w->dw_req->dr_desthost;
    if (ep->e_savetime != w->dw_lasttime) {
        char date[64];
        gmt_ctime(ep->e_savetime, date, sizeof date);
        char line[DR_LINE_SIZE];
        snprintf(line, sizeof line, "-t %s\n", date);
        if (debug_on(3, 4)) debugprintf("setting time to %s\n", date);
        errinfo *e = send_line(w, line);
        if (e != nullptr) {
            errinfo *r = msg_create(80314, e->code, "Unable to send save time to %s for directed recover: %s",
                                    STX_KIND_HOST, host, STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
            err_free(e);
            return r;
        }
        w->dw_lasttime = ep->e_savetime;
    }
    char path[BROWSE_PATH_SIZE];
    char *full = entry_path(ep);
    if (Browseops.bo_to_index_path != nullptr)
        Browseops.bo_to_index_path(full, path);
    else
        to_index_path(full, path);
    char line[DR_LINE_SIZE];
    snprintf(line, sizeof line, "%s\n", path);
    if (debug_on(3, 4)) debugprintf("recovering file %s\n", path);
    errinfo *e = send_line(w, line);
    if (e != nullptr) {
        errinfo *r = msg_create(80315, e->code, "Unable to send filename %s to %s for directed recover: %s",
                                STX_KIND_PATH, path, STX_KIND_HOST, host, STX_KIND_ERRTEXT,
                                e->text != nullptr ? e->text : "");
        err_free(e);
        return r;
    }
    unmarkep(ep, 3);
    return nullptr;
}

/* 1 when the walk is to stop without error: the remote side has ended. */
static int remote_finished(dr_watch *w)
{
    if (w->dw_req->dr_jobbased) return w->dw_done;
    return reap_nowait(w);
}

/* The walk: the children in child-list order, then the entry; *stop set once the remote side ended. */
static errinfo *walk_list(dr_watch *w, entry *ep, int *stop)
{
    for (entry *c = ep->e_child; c != nullptr && !*stop; c = c->e_next) {
        if (Quit) return cancel_list(w);
        if (remote_finished(w)) {
            *stop = 1;
            return nullptr;
        }
        errinfo *e = walk_list(w, c, stop);
        if (e != nullptr) return e;
    }
    if (*stop) return nullptr;
    if (ep->e_savetime != 0 && (ep->e_flags & E_MARKED)) return send_entry(w, ep);
    return nullptr;
}

errinfo *send_file_list(dr_watch *w, entry *ep)
{
    if (w == nullptr) return nullptr;
    w->dw_listsent = 1;
    if (ep == nullptr || w->dw_done) return nullptr;
    // A bxrexec that has gone must not end this process through SIGPIPE.
    struct sigaction ign, old;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    int piped = !w->dw_req->dr_jobbased && sigaction(SIGPIPE, &ign, &old) == 0;
    int stop = 0;
    errinfo *e = walk_list(w, ep, &stop);
    if (piped) sigaction(SIGPIPE, &old, nullptr);
    return e;
}

/* ---- the job path ---- */

static dr_watch *watch_of(void *data)
{
    dr_watch *w = (dr_watch *)data;
    w->dw_updated = 1;
    return w;
}

/* The list and the end of the input data; a failure is posted and Quit set, which ends the wait. */
static void send_list_and_end(dr_watch *w)
{
    errinfo *e = send_file_list(w, w->dw_req->dr_root);
    if (e == nullptr && w->dw_req->dr_channel != nullptr)
        e = job_send_data_end(w->dw_req->dr_channel, w->dw_rjobid);
    if (e != nullptr) {
        errinfo *p = msg_create(e->stx.msgnum, 2, "%s", STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
        msg_post(MSG_DEST_STDERR, p);
        err_free(p);
        err_free(e);
        Quit = 1;
    }
}

errinfo *dr_hstdio_data(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t msgtype)
{
    watch_of(data);
    if (msgtype != 21 && msgtype != 22) {
        if (debug_on(1, 1)) debugprintf("Invalid message type passed to dr_hstdio_data\n");
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    job_stdio_msg m;
    memset(&m, 0, sizeof m);
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<job_stdio_msg, xdr_job_stdio_msg>);
    if (e == nullptr && m.length > 0) {
        fwrite(m.data, 1, m.length, stdout);
        fflush(stdout);
    }
    __krzm_xdr_free(xdr_untyped<job_stdio_msg, xdr_job_stdio_msg>, &m);
    return e;
}

errinfo *dr_job_state(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    dr_watch *w = watch_of(data);
    job_state_msg m;
    memset(&m, 0, sizeof m);
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<job_state_msg, xdr_job_state_msg>);
    if (e != nullptr) return e;
    w->dw_state = m.state;
    unsigned id = w->dw_jobid;
    switch (m.state) {
    case DR_STATE_STARTED:
        if (debug_on(1, 1)) debugprintf("Recover job (id=%u) moved to started state\n", id);
        break;
    case DR_STATE_ACTIVE:
        if (debug_on(1, 1)) debugprintf("Recover job (id=%u) moved to active state\n", id);
        if (!w->dw_listsent) send_list_and_end(w);
        break;
    case DR_STATE_CANCELLED:
        if (debug_on(1, 1)) debugprintf("Recover job (id=%u) moved to cancelled state\n", id);
        break;
    case DR_STATE_COMPLETED:
        if (debug_on(2, 2)) debugprintf("Recover job (id=%u) moved to completed state\n", id);
        break;
    default:
        if (debug_on(2, 2))
            debugprintf("Recover job (id=%u) changed state from %d to %d\n", id, (int)m.previous,
                        (int)m.state);
        break;
    }
    return nullptr;
}

errinfo *dr_job_exit(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    dr_watch *w = watch_of(data);
    job_exit_msg m;
    memset(&m, 0, sizeof m);
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<job_exit_msg, xdr_job_exit_msg>);
    if (e != nullptr) return e;
    w->dw_done = 1;
    if (m.valid) w->dw_exit = m.status;
    if (debug_on(2, 2)) debugprintf("Received child job exit status: %u\n", (unsigned)m.status);
    return nullptr;
}

errinfo *dr_job_text(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    watch_of(data);
    dr_text_msg m;
    memset(&m, 0, sizeof m);
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<dr_text_msg, xdr_dr_text_msg>);
    if (e == nullptr && m.text != nullptr) {
        size_t n = strlen(m.text);
        fputs(m.text, stderr);
        if (n == 0 || m.text[n - 1] != '\n') fputc('\n', stderr);
        fflush(stderr);
    }
    __krzm_xdr_free(xdr_untyped<dr_text_msg, xdr_dr_text_msg>, &m);
    return e;
}

errinfo *dr_job_msg(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    watch_of(data);
    dr_text_msg m;
    memset(&m, 0, sizeof m);
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<dr_text_msg, xdr_dr_structured_msg>);
    if (e == nullptr && m.stx != nullptr) {
        const char *text = render_structext(nullptr, m.stx);
        if (text != nullptr) {
            size_t n = strlen(text);
            msg_print(6210, 0, MSG_DEST_STDOUT, "%s%s", STX_KIND_TEXT, text, STX_KIND_TEXT,
                      n == 0 || text[n - 1] != '\n' ? "\n" : "");
        }
    }
    __krzm_xdr_free(xdr_untyped<dr_text_msg, xdr_dr_structured_msg>, &m);
    return e;
}

errinfo *dr_channel_end(ssnchnl *ch, const ssnchnl_exit_info *info, void *data)
{
    dr_watch *w = watch_of(data);
    w->dw_done = 1;
    if (info != nullptr && info->known) w->dw_exit = info->status;
    if (debug_on(3, 4))
        debugprintf("remote process exited with exit code: %s%d\n",
                    info != nullptr && info->known ? "" : "(unknown) ",
                    info != nullptr ? (int)info->status : 0);
    w->dw_req->dr_channel = nullptr;
    // The registry destroys the channel after this call: the thread must not keep it.
    bxr_t *t = get_bxr_t_varp();
    if (t->ssnchn == ch) t->ssnchn = nullptr;
    return nullptr;
}

static const int dr_handled[] = {21, 22, 50, 80, 210, 215};

static errinfo *register_handlers(ssnchnl *ch, dr_watch *w)
{
    const ssnchnl_handler_fn fns[] = {dr_hstdio_data, dr_hstdio_data, dr_job_state,
                                      dr_job_exit,    dr_job_text,    dr_job_msg};
    for (size_t i = 0; i < sizeof dr_handled / sizeof dr_handled[0]; i++) {
        errinfo *e = ssnchnl_set_msg_handler(ch, dr_handled[i], fns[i], w);
        if (e != nullptr) return e;
    }
    ch->exit_cb = dr_channel_end;
    ch->exit_data = w;
    return nullptr;
}

/* The handlers point into the caller's stack: they leave the channel with the recover. */
static void unregister_handlers(ssnchnl *ch, ssnchnl_exit_fn old_cb, void *old_data)
{
    if (ch == nullptr) return;
    for (int type : dr_handled) {
        errinfo *e = ssnchnl_set_msg_handler(ch, type, nullptr, nullptr);
        if (e != nullptr) err_free(e);
    }
    ch->exit_cb = old_cb;
    ch->exit_data = old_data;
}

static void terminate_remote(dr_watch *w, const char *reason)
{
    ssnchnl *ch = w->dw_req->dr_channel;
    if (ch == nullptr || w->dw_terminated || w->dw_rjobid == 0) return;
    w->dw_terminated = 1;
    errinfo *e = job_terminate(ch, w->dw_rjobid, 60, reason, job_make_requestid());
    if (e != nullptr) {
        if (debug_on(1, 1)) debugprintf("%s", e->text != nullptr ? e->text : "");
        err_free(e);
    }
}

/* Creates the remote job; *rjobid gets its id. Null, or the error. */
static errinfo *create_remote_job(dr_request *req, const char *command, const char *user, uint32_t ownid,
                                  uint32_t *rjobid)
{
    attrlist attrs = nullptr;
    if (req->dr_desthost[0] != '\0') attrlist_set(&attrs, "destination host", req->dr_desthost);
    if (req->dr_client[0] != '\0') {
        attrlist_set(&attrs, "BQ Client name/id", req->dr_client);
        attrlist_set(&attrs, "source host", req->dr_client);
    }
    uint32_t reqid = job_make_requestid();
    ssnchnl *ch = req->dr_channel;
    errinfo *e = job_create_command_ext(ch, 3, req->dr_desthost, "recover", nullptr, command, 1, user,
                                        nullptr, 1, ownid, 0, 0, attrs, reqid);
    attrlist_free(attrs);
    if (e != nullptr) return e;
    struct timeval limit = job_get_reply_limit();
    for (;;) {
        job_reply r;
        e = job_recv_reply(ch, &limit, &r);
        if (e != nullptr) {
            job_reply_free(&r);
            return e;
        }
        if (r.reqid != reqid) {
            job_reply_free(&r);
            continue;
        }
        if (!r.success || r.type == 8) {
            errinfo *out =
                r.type == 8 ? err_dup(&r.body.err) : msg_create(0, 10, "Could not start remote job.");
            job_reply_free(&r);
            return out;
        }
        *rjobid = r.value;
        job_reply_free(&r);
        return nullptr;
    }
}

static errinfo *job_recover(dr_request *req, const char *user)
{
    const char *host = req->dr_desthost;
    msg_print(
        179710, 50000, MSG_DEST_STDOUT,
        "Building the recover command to be invoked on the remote target '%s' to recover the save set to "
        "remote location '%s'.\n",
        STX_KIND_HOST, host, STX_KIND_PATH, req->dr_destdir);
    char *command = build_remote_command(req);
    char *shown = build_shown_command(req);
    if (command == nullptr || shown == nullptr) {
        free(command);
        free(shown);
        return msg_create(179709, 55000,
                          "Unable to allocate resources for the job-based directed recovery: %s.\n",
                          STX_KIND_ERRTEXT, strerror(ENOMEM));
    }
    if (debug_on(2, 2)) debugprintf("Remotely executing the following command line:\n%s\n", shown);
    msg_print(179711, 50000, MSG_DEST_STDOUT,
              "Creating the recovery job with the command '%s' to monitor the recovery running on the remote "
              "target '%s'.\n",
              STX_KIND_TEXT, shown, STX_KIND_HOST, host);
    free(shown);

    bxr_t *t = get_bxr_t_varp();
    dr_watch w;
    memset(&w, 0, sizeof w);
    w.dw_infd = w.dw_outfd = -1;
    w.dw_req = req;
    w.dw_jobid = t->jobid;
    errinfo *e = create_remote_job(req, command, user, t->jobid, &w.dw_rjobid);
    free(command);
    if (e != nullptr) return e;

    ssnchnl *ch = req->dr_channel;
    ssnchnl_exit_fn old_cb = ch->exit_cb;
    void *old_data = ch->exit_data;
    e = register_handlers(ch, &w);
    if (e != nullptr) {
        unregister_handlers(ch, old_cb, old_data);
        req->dr_channel = nullptr;
        return e;
    }
    msg_print(
        179712, 50000, MSG_DEST_STDOUT,
        "Waiting for the recovery job completion update from the remote target '%s' to the server '%s'.\n",
        STX_KIND_HOST, host, STX_KIND_HOST, req->dr_server);

    // The wait also ends on a cancelled job, on the end of the channel, and after the idle limit
    // without any update: a job that never reports completion must not hold the recover for ever.
    int timeout = DR_POLL_MS;
    int64_t last_update = now_ms();
    const unsigned idle_limit = dr_job_idle_limit();
    int idle = 0;
    rpc_t *rt = get_rpc_t_varp();
    while (!Quit) {
        if (w.dw_done && (w.dw_state == DR_STATE_COMPLETED || w.dw_state == DR_STATE_CANCELLED)) break;
        if (req->dr_channel == nullptr) break;
        int64_t limit_ms = (int64_t)idle_limit * 1000;
        int64_t left = limit_ms - (now_ms() - last_update);
        if (left < 0) left = 0;
        int wait = timeout;
        if (wait < 0 || left < wait) wait = left > INT_MAX ? INT_MAX : (int)left;
        int n = kp_poll(rt->ssn_pollfd, (nfds_t)rt->ssn_max_pollfd, wait);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) {
                msg_print(16201, 2, MSG_DEST_STDOUT, "Attempting a kill on remote recover.\n");
                terminate_remote(&w, "Received interrupt signal");
            } else {
                msg_print(75760, 2, MSG_DEST_STDERR, "poll() error: %s\n", STX_KIND_ERRTEXT, strerror(err));
            }
            svc_time_reset();
            continue;
        }
        if (n > 0) {
            ssnchnl_getreq_poll_varp(rt->ssn_pollfd, n, rt);
        } else {
            svc_time_reset();
            if ((w.dw_state == DR_STATE_STARTED || w.dw_state == DR_STATE_ACTIVE) && !w.dw_listsent) {
                timeout = -1;
                send_list_and_end(&w);
            }
        }
        if (w.dw_updated) {
            w.dw_updated = 0;
            last_update = now_ms();
        } else if (n == 0 && now_ms() - last_update >= limit_ms) {
            idle = 1;
            break;
        }
    }

    errinfo *result = nullptr;
    if (Quit && !(w.dw_done && w.dw_state == DR_STATE_COMPLETED)) {
        terminate_remote(&w, "Received interrupt signal");
        result = msg_create(80313, 2, "Directed recover request cancelled");
    } else if (idle) {
        terminate_remote(&w, "No update from the recover job");
        result = msg_create(0, 2, "No update from the remote recover job for %s seconds; the job failed\n",
                            STX_KIND_TEXT, dec(idle_limit).c_str());
    } else if (w.dw_exit != 0) {
        result = msg_create(67080, 2, "Remote process exited with errors\n");
    } else if (w.dw_state == DR_STATE_CANCELLED) {
        result = msg_create(0, 2, "The remote recover job was cancelled\n");
    } else if (w.dw_state != DR_STATE_COMPLETED) {
        result = msg_create(0, 2, "The remote recover job ended without completing\n");
    }
    unregister_handlers(req->dr_channel, old_cb, old_data);
    req->dr_channel = nullptr;
    return result;
}

/* ---- the bxrexec path ---- */

/* bxrexec from the product's folders, else from PATH (its environment holds none). */
static std::string bxrexec_program(void)
{
    char buf[KP_PATH_BUFSIZE];
    const char *p = execpath("bxrexec", buf, sizeof buf);
    if (p != nullptr && p[0] == '/') return p;
    const char *search = getenv("PATH");
    for (const char *s = search; s != nullptr && *s != '\0';) {
        const char *colon = strchr(s, ':');
        std::string dir = colon ? std::string(s, (size_t)(colon - s)) : std::string(s);
        if (!dir.empty()) {
            std::string candidate = dir + "/bxrexec";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == nullptr) break;
        s = colon + 1;
    }
    return "bxrexec";
}

static void close_fd(int *fd, const char *host)
{
    if (*fd < 0) return;
    if (close(*fd) != 0 && debug_on(1, 1)) debugprintf("Error closing pipe to %s.\n", host);
    *fd = -1;
}

static void print_output(FILE *fp, char *buf)
{
    while (nextline(fp, "direct recover", buf, BXR_LINE_MAX, 1) != nullptr)
        msg_print(0, 2, MSG_DEST_STDOUT, "%s\n", STX_KIND_TEXT, buf);
}

static errinfo *bxrexec_recover(dr_request *req, const char *user)
{
    const char *host = req->dr_desthost[0] != '\0' ? req->dr_desthost : req->dr_client;
    char *command = build_remote_command(req);
    char *shown = build_shown_command(req);
    std::string ruser = std::string("RUSER=") + user;
    if (command == nullptr || shown == nullptr) {
        free(command);
        free(shown);
        return msg_create(67081, 2, "Could not allocate resources for bxrexec-based directed recover: %s\n",
                          STX_KIND_ERRTEXT, strerror(ENOMEM));
    }
    if (debug_on(2, 2)) debugprintf("Remotely executing the following command line:\n%s\n", shown);
    free(shown);
    char *envp[] = {command, const_cast<char *>(ruser.c_str()),
                    const_cast<char *>("BXR_CATCH_CHILD_STDOUT=ON"), nullptr};
    std::string prog = bxrexec_program();
    std::string level = dec(req->dr_debug);
    std::vector<char *> argv = {const_cast<char *>(prog.c_str()), const_cast<char *>("-c"),
                                const_cast<char *>(host), const_cast<char *>("-f"), const_cast<char *>("-")};
    if (req->dr_debug > 0) {
        argv.push_back(const_cast<char *>("-D"));
        argv.push_back(const_cast<char *>(level.c_str()));
    }
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) {
        int err = errno;
        free(command);
        return msg_create(67082, 2, "Could not create input pipe for bxrexec: %s\n", STX_KIND_ERRTEXT,
                          strerror(err));
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        int err = errno;
        close(in[0]);
        close(in[1]);
        free(command);
        return msg_create(67083, 2, "Could not create output pipe for bxrexec: %s\n", STX_KIND_ERRTEXT,
                          strerror(err));
    }
    int stdfds[3] = {in[0], out[1], -1};
    pid_t pid = spawn(SPAWN_OWNENV | SPAWN_NULLSTDFDS, argv.data(), nullptr, 0, stdfds, envp);
    int spawn_err = errno;
    free(command);
    dr_watch w;
    memset(&w, 0, sizeof w);
    w.dw_req = req;
    w.dw_infd = in[1];
    w.dw_outfd = out[0];
    if (pid < 0) {
        close_fd(&in[0], host);
        close_fd(&w.dw_infd, host);
        close_fd(&w.dw_outfd, host);
        close_fd(&out[1], host);
        return msg_create(67085, 2, "Could not spawn bxrexec process: %s\n", STX_KIND_ERRTEXT,
                          strerror(spawn_err));
    }
    w.dw_pid = pid;
    close_fd(&in[0], host);
    close_fd(&out[1], host);

    errinfo *e = send_file_list(&w, req->dr_root);
    close_fd(&w.dw_infd, host);
    if (e != nullptr) {
        stop_bxrexec(&w);
        close_fd(&w.dw_outfd, host);
        return e;
    }
    w.dw_out = fdopen(w.dw_outfd, "r");
    if (w.dw_out == nullptr) {
        stop_bxrexec(&w);
        close_fd(&w.dw_outfd, host);
        return msg_create(67084, 2, "Cannot open input pipe from %s for reading directed recover results.\n",
                          STX_KIND_HOST, host);
    }
    w.dw_outfd = -1;
    utf8_fp(w.dw_out);

    std::vector<char> buf(BXR_LINE_MAX + 1);
    while (!Quit && !w.dw_done) {
        if (nextline(w.dw_out, "direct recover", buf.data(), BXR_LINE_MAX, 1) != nullptr) {
            msg_print(0, 2, MSG_DEST_STDOUT, "%s\n", STX_KIND_TEXT, buf.data());
            reap_nowait(&w);
            continue;
        }
        if (Quit) break;
        clearerr(w.dw_out);
        // End of its output: bxrexec is ending; wait for it unless interrupted.
        int st = 0;
        pid_t r = waitpid(w.dw_pid, &st, 0);
        if (r < 0 && errno == EINTR) continue;
        req->dr_reaped = r;
        req->dr_status = st;
        w.dw_done = 1;
    }
    int cancelled = 0;
    if (!w.dw_done) {
        stop_bxrexec(&w);
        cancelled = 1;
    }
    clearerr(w.dw_out);
    print_output(w.dw_out, buf.data());
    fclose(w.dw_out);
    errinfo *status = bxrexec_status(&w, pid);
    if (cancelled) {
        msg_print(16198, 2, MSG_DEST_STDOUT, "Directed recover request cancelled.\n");
        err_free(status);
        return msg_create(80313, 2, "Directed recover request cancelled");
    }
    return status;
}

/* ---- the whole recover ---- */

errinfo *directed_recover(const char *server, const char *client, const char *dest_host, const char *dest_dir,
                          const char *itype, int ns, entry *root, vallist ssids, char **paths,
                          vallist passphrases, int noexec, int debug)
{
    char user[DR_USER_SIZE];
    getusername(user, sizeof user);
    const char *srv = server != nullptr ? server : "";
    msg_print(
        179706, 50000, MSG_DEST_STDOUT,
        "Checking if the user '%s' has the privilege to perform directed recovery on server '%s' for the "
        "recovery of the client '%s'.\n",
        STX_KIND_USER, user, STX_KIND_HOST, srv, STX_KIND_HOST, client != nullptr ? client : "");
    if (!can_direct_remote_recover(srv)) {
        msg_print(
            179707, 55000, MSG_DEST_STDERR,
            "Permission denied. User '%s' does not have the privilege to perform the directed recovery.\n",
            STX_KIND_USER, user);
        return msg_create(179708, 50000,
                          "Permission denied. User '%s' does not have the privilege to perform the directed "
                          "recoveries on the server '%s'.\n",
                          STX_KIND_USER, user, STX_KIND_HOST, srv);
    }

    int failed = 0;
    dr_request *req = (dr_request *)calloc(1, sizeof *req);
    if (req != nullptr) {
        bxr_t *t = get_bxr_t_varp();
        req->dr_server = dup_or_empty(srv, &failed);
        req->dr_client = dup_or_empty(client, &failed);
        req->dr_desthost = dup_or_empty(dest_host, &failed);
        req->dr_destdir = dup_or_empty(dest_dir, &failed);
        if (itype != nullptr) req->dr_itype = dup_or_empty(itype, &failed);
        req->dr_passphrases = copy_vallist(passphrases, &failed);
        req->dr_namespace = ns;
        req->dr_debug = debug;
        req->dr_overwrite = get_asm_t_varp()->overwrite_answer;
        req->dr_noexec = noexec > 0;
        req->dr_root = root;
        req->dr_jobbased = t->jobid != 0 && t->ssnchn != nullptr;
        req->dr_channel = req->dr_jobbased ? t->ssnchn : nullptr;
        if (exclusion_enabled() && exclude_files() != nullptr) {
            req->dr_excludes = copy_vector(exclude_files());
            if (req->dr_excludes == nullptr) failed = 1;
        }
        if (ssids != nullptr) {
            req->dr_ssids = copy_vallist(ssids, &failed);
            if (paths != nullptr && (req->dr_paths = copy_vector(paths)) == nullptr) failed = 1;
        }
    }
    if (req == nullptr || failed) {
        free_request(req);
        return msg_create(67077, 2, "Failed to allocate context for directed recover: %s\n", STX_KIND_ERRTEXT,
                          strerror(ENOMEM));
    }

    if (root != nullptr) prune_entries(root);
    errinfo *e = nullptr;
    if (Quit) {
        e = msg_create(67078, 2, "Directed recover signaled to terminate.\n");
    } else {
        struct sigaction action;
        catch_recover_signals(&action);
        if (Vflag > 0)
            msg_print(53262, 2, MSG_DEST_STDOUT,
                      "Initiating remote recover to %s from server %s, this may take a while...\n",
                      STX_KIND_HOST, req->dr_desthost, STX_KIND_HOST, req->dr_server);
        switch (ns) {
        case NS_UNIX:
        case NS_WIN:
            e = req->dr_jobbased ? job_recover(req, user) : bxrexec_recover(req, user);
            break;
        case NS_MSSQL:
            e = msg_create(16193, 2, "Directed recover of SQL Server not currently supported.\n");
            break;
        case NS_MSEXCH:
            e = msg_create(16194, 2, "Directed recover of Exchange not currently supported.\n");
            break;
        case NS_NOTES:
            e = msg_create(16195, 2, "Directed recover of Notes not currently supported.\n");
            break;
        case NS_SYBASE:
            e = msg_create(16196, 2, "Directed recover of Sybase not currently supported.\n");
            break;
        case NS_MEDITECH:
            e = msg_create(63241, 55000, "Directed recover of MEDITECH not currently supported.\n");
            break;
        default:
            e = msg_create(16197, 2, "Unknown name space %d\n", STX_KIND_INT, inttostr(ns));
            break;
        }
        if (root != nullptr) prune_entries(root);
    }
    free_request(req);
    return e;
}
