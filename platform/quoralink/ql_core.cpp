/*
** The core of our appliance client library: configuration, instances, the
** handle tables, the bracket around every call (faults, error records, log
** lines, trace), error texts, and the start-up and logging entry points.
*/
#include "platform/quoralink/ql_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <map>

// Keeps the library's process-wide state and puts a common bracket around its calls. ql_start
// clears the thread's detail text and checks for an injected fault; a non-zero result makes the
// entry point skip its work. ql_fail notes a reason, and ql_finish turns a failing code into an
// error record, a log line and a trace line. One mutex, g_lock, guards the instances, handle
// tables and counters; it must be free when ql_finish runs, because logging takes it to look up
// callbacks. Connections and files are reference counted, so a handle can leave its table while
// another thread still uses the object.
std::atomic<int> ql_cancel_flag{0};

namespace {

struct ql_instance {
    int id;               /* instance number */
    bool alive;           /* not yet destroyed */
    int size;             /* size asked for (recorded) */
    zqp_client_info_t info; /* client information */
    zqp_callback_t log_cb, event_cb, panic_cb;
    int log_max_level;    /* highest level sent to log_cb */
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
ql_config *g_cfg;
int g_init_count;
int g_next_instance = 1, g_next_conn = 1, g_next_file = 1;
uint64_t g_next_job = 1;
// The tables are plain pointers filled by ql_load: they have no C++ constructor that could run
// after it and empty them, and no destructor that runs at exit.
std::map<int, ql_instance> *g_instances;
std::map<int, ql_conn *> *g_conns;
std::map<int, ql_file *> *g_files;
std::atomic<int> g_logfd{-1};

/* The calling thread's last failure: texts oldest first. */
thread_local int t_err_count;
thread_local char t_err_text[2][1024];
// Reason for the failure of the call in progress, set by ql_fail or ql_start and copied into the
// error record by ql_finish.
thread_local char t_detail[1024];

/*
** Reads "a[.b[.c[.d]]]" (missing parts are 0), each part 0 to 255 (a version
** byte); false for any other text, which would otherwise wrap into another version.
*/
bool parse_version(const char *text, zqp_version_t *v)
{
    unsigned part[4] = {0, 0, 0, 0};
    memset(v, 0, sizeof(*v));
    const char *p = text;
    for (int i = 0; i < 4 && (i == 0 || *p); i++) {
        if (i && *p++ != '.') return false;
        // strtoul would also accept a leading blank or sign, so a digit is required first. This
        // refuses empty parts too, as in "9." or "9..1".
        if (*p < '0' || *p > '9') return false;
        char *end;
        unsigned long n = strtoul(p, &end, 10);
        if (n > 255) return false;
        part[i] = (unsigned)n;
        p = end;
    }
    if (*p) return false;
    v->major = (uint8_t)part[0];
    v->minor = (uint8_t)part[1];
    v->patch = (uint8_t)part[2];
    v->engineering = (uint8_t)part[3];
    snprintf(v->build, sizeof(v->build), "stand-in %u.%u.%u.%u", part[0], part[1], part[2], part[3]);
    return true;
}

/*
** Every table lock is held across a fork, so that the child never copies a
** table another thread was changing; the child's locks are made anew.
*/
void fork_phase(int phase)
{
    stub_fork(phase);
    stub_fork_lock(&g_lock, phase);
    ql_apps_fork(phase);
    ql_dirs_fork(phase);
    ql_jobs_fork(phase);
    ql_cksum_fork(phase);
}

// Runs when the library is loaded. g_cfg must exist before ql_read_config stores through it, and
// the tables before the first API call, as their users do not test them for null.
__attribute__((constructor)) void ql_load()
{
    g_instances = new std::map<int, ql_instance>;
    g_conns = new std::map<int, ql_conn *>;
    g_files = new std::map<int, ql_file *>;
    g_cfg = new ql_config;
    ql_read_config();
    pthread_atfork([] { fork_phase(STUB_FORK_PREPARE); }, [] { fork_phase(STUB_FORK_PARENT); },
                   [] { fork_phase(STUB_FORK_CHILD); });
}

/* Copies an instance's callback out of the table (0 when none). */
zqp_callback_t callback_of(int instance, int which, int level)
{
    // The caller gets a copy and runs it with g_lock released, so a callback may call the library
    // without blocking on a lock its own thread holds.
    zqp_callback_t cb = nullptr;
    pthread_mutex_lock(&g_lock);
    auto it = g_instances->find(instance);
    if (it != g_instances->end()) {
        // With log_max_level 2, lines of level 1 and 2 pass and level 3 does not. Events and
        // panics are not filtered.
        if (which == 0 && level <= it->second.log_max_level) cb = it->second.log_cb;
        if (which == 1) cb = it->second.event_cb;
        if (which == 2) cb = it->second.panic_cb;
    }
    pthread_mutex_unlock(&g_lock);
    return cb;
}

/* The instances a line of an unknown instance goes to: all live ones. */
std::vector<int> live_instances()
{
    std::vector<int> ids;
    pthread_mutex_lock(&g_lock);
    for (auto &kv : *g_instances)
        if (kv.second.alive) ids.push_back(kv.first);
    pthread_mutex_unlock(&g_lock);
    return ids;
}

// which picks the callback: 0 log, 1 event, 2 panic. An instance above 0 is addressed alone;
// otherwise the text goes to each live one. Ids are collected first and each callback is looked up
// just before its call.
void fire(int instance, int which, int level, const char *text)
{
    std::vector<int> ids;
    if (instance > 0) ids.push_back(instance);
    else ids = live_instances();
    for (int id : ids) {
        zqp_callback_t cb = callback_of(id, which, level);
        if (cb) cb(nullptr, text, level);
    }
}

} // namespace

// Builds the whole configuration in a local copy, then stores it in one step under the lock.
// zqpstub_reset calls it again, so a changed environment takes effect without a restart.
void ql_read_config(void)
{
    ql_config c;
    // The default survives a reboot: the agent's (root's) data folder, else the
    // user's own data folder.
    const char *root = getenv("ZQPSTUB_ROOT");
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    // An empty variable counts as unset. For an ordinary user with just HOME=/home/u set, the root
    // is /home/u/.local/share/zqpstub. The last fallback carries the user id, which keeps users
    // apart.
    if (root && *root) c.root = root;
    else if (getuid() == 0) c.root = QL_SYSTEM_ROOT;
    else if (xdg && *xdg) c.root = std::string(xdg) + "/zqpstub";
    else if (home && *home) c.root = std::string(home) + "/.local/share/zqpstub";
    else c.root = "/var/tmp/zqpstub-" + std::to_string((unsigned)getuid());
    const char *ac = getenv("ZQPSTUB_AUTOCREATE");
    // Unset, or any value but "0", turns autocreate on; "1" also sets make_appliances.
    c.autocreate = !(ac && strcmp(ac, "0") == 0);
    c.make_appliances = ac && strcmp(ac, "1") == 0;
    const char *v = getenv("ZQPSTUB_VERSION");
    const char *text = v && *v ? v : ql_default_version();
    // A refused text does not stop loading: it is kept in bad_version, and zqp_get_version fails
    // with it later.
    if (!parse_version(text, &c.version)) {
        c.bad_version = text;
        fprintf(stderr, "ZQPSTUB_VERSION: '%s' refused: a version is up to four numbers of 0 to 255\n", text);
    }
    const char *vc = getenv("ZQPSTUB_VERIFY_CHECKSUMS");
    c.verify_checksums = vc && strcmp(vc, "1") == 0;
    const char *sc = getenv("ZQPSTUB_SHARE_COPIES");
    c.share_copies = !(sc && strcmp(sc, "0") == 0);
    pthread_mutex_lock(&g_lock);
    *g_cfg = c;
    pthread_mutex_unlock(&g_lock);
    stub_configure("ZQPSTUB");
}

const ql_config &ql_cfg(void)
{
    return *g_cfg;
}

int64_t ql_now(void)
{
    return (int64_t)time(nullptr);
}

int ql_instance_alive(int instance)
{
    pthread_mutex_lock(&g_lock);
    auto it = g_instances->find(instance);
    int alive = it != g_instances->end() && it->second.alive;
    pthread_mutex_unlock(&g_lock);
    return alive;
}

/* ---- Tables ---- */

int ql_conn_add(ql_conn *c)
{
    pthread_mutex_lock(&g_lock);
    c->id = g_next_conn++;
    // This first reference belongs to the table. For example, add gives 1, a get makes it 2,
    // remove leaves it at 2, and the releases by the remover and the getter bring it to 0.
    c->refs.store(1);
    (*g_conns)[c->id] = c;
    pthread_mutex_unlock(&g_lock);
    return c->id;
}

// Counting under the lock, while the table's own reference exists, keeps the object from being
// deleted between lookup and count. The caller gives the reference back with ql_conn_release. An
// unknown handle gives null.
ql_conn *ql_conn_get(int cd)
{
    ql_conn *c = nullptr;
    pthread_mutex_lock(&g_lock);
    auto it = g_conns->find(cd);
    if (it != g_conns->end()) {
        c = it->second;
        c->refs.fetch_add(1);
    }
    pthread_mutex_unlock(&g_lock);
    return c;
}

// Hides the handle from later lookups and leaves the count alone: the table's reference passes to
// the caller, who has to release it. Of two threads removing the same handle, one gets null.
ql_conn *ql_conn_remove(int cd)
{
    ql_conn *c = nullptr;
    pthread_mutex_lock(&g_lock);
    auto it = g_conns->find(cd);
    if (it != g_conns->end()) {
        c = it->second;
        g_conns->erase(it);
    }
    pthread_mutex_unlock(&g_lock);
    return c;
}

// fetch_sub returns the count before the subtraction, so 1 marks the last user, who also gives up
// the connection's hold on its appliance.
void ql_conn_release(ql_conn *c)
{
    if (c && c->refs.fetch_sub(1) == 1) {
        ql_app_release(c->app);
        delete c;
    }
}

// Same reference rules as for connections, but the search for an id passes over numbers still in
// the table.
int ql_file_add(ql_file *f)
{
    pthread_mutex_lock(&g_lock);
    while (g_files->count(g_next_file) || g_next_file <= 0) g_next_file = g_next_file <= 0 ? 1 : g_next_file + 1;
    f->id = g_next_file++;
    f->refs.store(1);
    (*g_files)[f->id] = f;
    pthread_mutex_unlock(&g_lock);
    return f->id;
}

ql_file *ql_file_get(int fd)
{
    ql_file *f = nullptr;
    pthread_mutex_lock(&g_lock);
    auto it = g_files->find(fd);
    if (it != g_files->end()) {
        f = it->second;
        f->refs.fetch_add(1);
    }
    pthread_mutex_unlock(&g_lock);
    return f;
}

ql_file *ql_file_remove(int fd)
{
    ql_file *f = nullptr;
    pthread_mutex_lock(&g_lock);
    auto it = g_files->find(fd);
    if (it != g_files->end()) {
        f = it->second;
        g_files->erase(it);
    }
    pthread_mutex_unlock(&g_lock);
    return f;
}

// The system descriptor is closed with the last reference, not on removal from the table, so a
// thread in the middle of a read keeps its descriptor open.
void ql_file_release(ql_file *f)
{
    if (f && f->refs.fetch_sub(1) == 1) {
        close(f->osfd);
        ql_app_release(f->app);
        delete f;
    }
}

// An empty top covers everything. "unit/a/b/c" lies below "unit/a/b" because the character at
// index 8, just after the prefix, is a slash.
bool ql_at_or_below(const std::string &rel, const std::string &top)
{
    /* "unit/a/bc" is not below "unit/a/b". */
    return top.empty() ||
           (rel.compare(0, top.size(), top) == 0 && (rel.size() == top.size() || rel[top.size()] == '/'));
}

// Hits get a reference under the lock, and fn runs after it is released, so fn may itself use
// functions that take g_lock. It can also be given a file that another thread has just removed
// from the table.
void ql_files_under(ql_appliance *a, const std::string &rel, void (*fn)(ql_file *, void *), void *arg)
{
    std::vector<ql_file *> hits;
    pthread_mutex_lock(&g_lock);
    for (auto &kv : *g_files) {
        ql_file *f = kv.second;
        if (f->app != a) continue;
        if (ql_at_or_below(f->rel, rel)) {
            f->refs.fetch_add(1);
            hits.push_back(f);
        }
    }
    pthread_mutex_unlock(&g_lock);
    for (ql_file *f : hits) {
        fn(f, arg);
        ql_file_release(f);
    }
}

// Keeps the stored paths of open files in step with a rename: "unit/a" to "unit/x" turns
// "unit/a/f" into "unit/x" plus "/f".
void ql_files_rename(ql_appliance *a, const std::string &from, const std::string &to)
{
    pthread_mutex_lock(&g_lock);
    for (auto &kv : *g_files) {
        ql_file *f = kv.second;
        if (f->app != a) continue;
        if (ql_at_or_below(f->rel, from)) f->rel = to + f->rel.substr(from.size());
    }
    pthread_mutex_unlock(&g_lock);
}

// Copies under the lock, since ql_files_rename may replace the string from another thread.
std::string ql_file_rel(ql_file *f)
{
    pthread_mutex_lock(&g_lock);
    std::string rel = f->rel;
    pthread_mutex_unlock(&g_lock);
    return rel;
}

// Each open file counts once, as a writer if can_write is set and else as a reader; directories
// are left out. An empty unit counts the whole appliance.
void ql_count_streams(ql_appliance *a, const std::string &unit, int *readers, int *writers)
{
    *readers = *writers = 0;
    pthread_mutex_lock(&g_lock);
    for (auto &kv : *g_files) {
        ql_file *f = kv.second;
        if (f->app != a || f->is_dir) continue;
        // The slash is part of the comparison, so unit "u1" does not take in "u10/f".
        if (!unit.empty() && f->rel.compare(0, unit.size() + 1, unit + "/") != 0) continue;
        if (f->can_write) ++*writers;
        else ++*readers;
    }
    pthread_mutex_unlock(&g_lock);
}

uint64_t ql_new_job(void)
{
    pthread_mutex_lock(&g_lock);
    uint64_t j = g_next_job++;
    pthread_mutex_unlock(&g_lock);
    return j;
}

// Tells that a number was handed out, not that the job is running. After jobs 1 and 2 the counter
// stands at 3, so 0 and 3 are unknown.
int ql_job_known(uint64_t job)
{
    pthread_mutex_lock(&g_lock);
    int known = job > 0 && job < g_next_job;
    pthread_mutex_unlock(&g_lock);
    return known;
}

/* ---- Call bracket ---- */

int ql_start(ql_call *call, stub_fn *fn, int instance, const char *path, const char *fmt, ...)
{
    call->fn = fn;
    call->instance = instance;
    call->quiet = false;
    call->act.kind = STUB_ACT_NONE;
    call->args[0] = '\0';
    // Cleared so that a failure without a reason of its own cannot show one left by an earlier
    // call.
    t_detail[0] = '\0';
    if (stub_tracing()) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(call->args, sizeof(call->args), fmt, ap);
        va_end(ap);
    }
    stub_action act;
    if (!stub_check(fn, path, &act)) return 0;
    switch (act.kind) {
    case STUB_ACT_CODE:
        snprintf(t_detail, sizeof(t_detail), "%s", act.text[0] ? act.text : zqp_errstr((int)act.code));
        return (int)act.code;
    case STUB_ACT_PANIC:
        fire(instance, 2, 0, "QUORALINK PANIC (injected)");
        snprintf(t_detail, sizeof(t_detail), "%s", zqp_errstr(ZQP_ERR_PANIC));
        return ZQP_ERR_PANIC;
    // After a delay or a hold the call goes on normally. Both are handed ql_cancel_flag, which
    // zqp_reconnect_cancel raises.
    case STUB_ACT_DELAY:
        stub_sleep_ms(act.delay_ms, &ql_cancel_flag);
        return 0;
    case STUB_ACT_HOLD:
        stub_hold(act.text, &ql_cancel_flag);
        return 0;
    case STUB_ACT_EVENT:
        fire(instance, 1, 3, act.text);
        return 0;
    case STUB_ACT_STATUS:
        snprintf(t_detail, sizeof(t_detail), "%s", zqp_errstr((int)act.code));
        return (int)act.code;
    // Other kinds are not carried out here; the action is kept in call->act for the entry point,
    // which goes on with its work.
    default:
        call->act = act;
        return 0;
    }
}

// Returns code, so a failing step can note its reason and return in one expression. The error
// record itself is written by ql_finish, on the same thread.
int ql_fail(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_detail, sizeof(t_detail), fmt, ap);
    va_end(ap);
    return code;
}

// Success leaves the record of an earlier failure in place, and so does a quiet call.
int ql_finish(ql_call *call, int rc)
{
    if (rc != 0 && !call->quiet) {
        snprintf(t_err_text[0], sizeof(t_err_text[0]), "%s failed: %s (%d)", call->fn->name, zqp_errstr(rc), rc);
        snprintf(t_err_text[1], sizeof(t_err_text[1]), "%s", t_detail[0] ? t_detail : zqp_errstr(rc));
        t_err_count = 2;
        // Logged once the record is complete: a log callback runs on this thread and may ask for
        // it with zqp_get_error_info.
        ql_log(call->instance, 1, "%s: %s", t_err_text[0], t_err_text[1]);
    }
    stub_trace(call->fn->name, call->args, rc);
    return rc;
}

void ql_log(int instance, int level, const char *fmt, ...)
{
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    int fd = g_logfd.load();
    if (fd >= 0) {
        // line holds at most 1199 characters; time, process id, level, blanks and newline add at
        // most 46, so the newline always fits.
        char out[1300];
        int n = snprintf(out, sizeof(out), "%lld %d %d %s\n", (long long)ql_now(), (int)getpid(), level, line);
        if (n > 0 && write(fd, out, (size_t)(n < (int)sizeof(out) ? n : (int)sizeof(out) - 1)) < 0) {
        }
    }
    fire(instance, 0, level, line);
}

void ql_event(int instance, const char *text)
{
    fire(instance, 1, 3, text);
}

// Several errno values share one code: a path that leads through a plain file (ENOTDIR) reads as
// not found, like ENOENT. Unlisted values become ZQP_ERR_SYSCALL.
int ql_errno_code(int err)
{
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
    case ENOTDIR:
        return ZQP_ERR_NOENT;
    case EEXIST:
        return ZQP_ERR_EXISTS;
    case ENOTEMPTY:
        return ZQP_ERR_NOT_EMPTY;
    case ENOSPC:
        return ZQP_ERR_NOSPACE;
    case EDQUOT:
        return ZQP_ERR_QUOTA;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EXDEV:
        return ZQP_ERR_ACCESS;
    case EISDIR:
        return ZQP_ERR_NOT_FILE;
    case EMFILE:
    case ENFILE:
        return ZQP_ERR_STREAM_LIMIT;
    default:
        return ZQP_ERR_SYSCALL;
    }
}

/* ---- Entry points: start-up, instance, version, errors, logging ---- */

extern "C" {

// The texts are string literals: callers must not change or free them.
const char *zqp_errstr(int code)
{
    switch (code) {
    case 0:
        return "Success";
    case ZQP_ERR_PANIC:
        return "File descriptor was unexpectedly closed, possible library panic or the data target system is at "
               "full capacity.";
    case ZQP_ERR_MORE:
        return "More entries than room, or resource busy";
    case ZQP_ERR_END_OF_DIR:
        return "End of directory stream";
    case ZQP_ERR_NOENT:
        return "No such file or directory";
    case ZQP_ERR_NOSPACE:
        return "No space left on the data target";
    case ZQP_ERR_NO_INFO:
        return "No error information available, or end of directory stream";
    case ZQP_ERR_HA_UNSUPPORTED:
        return "HA information is not supported on this ZQOS";
    case ZQP_ERR_INVALID:
        return "Invalid argument, or operation not supported on this ZQOS";
    case ZQP_ERR_BUSY:
        return "Resource busy, already marked, or general failure";
    case ZQP_ERR_CHECKSUM:
        return "Checksum mismatch detected";
    case ZQP_ERR_RPC:
        return "Remote call to the storage target failed";
    case ZQP_ERR_ACCESS:
        return "Permission denied";
    case ZQP_ERR_SYSCALL:
        return "A system call failed on the data target";
    case ZQP_ERR_NOT_EMPTY:
        return "Directory not empty";
    case ZQP_ERR_VERSION:
        return "Structure version not supported";
    case ZQP_ERR_EXISTS:
        return "File exists";
    case ZQP_ERR_NOT_FILE:
        return "Not a file";
    case ZQP_ERR_NO_RIGHTS:
        return "Insufficient access rights or no valid credential";
    case ZQP_ERR_BAD_LOGIN:
        return "Invalid user name or password";
    case ZQP_ERR_NO_XATTR:
        return "Extended attribute not found";
    case ZQP_ERR_QUOTA:
        return "Hard quota limit reached";
    case ZQP_ERR_STREAM_LIMIT:
        return "Stream limit exceeded";
    case ZQP_ERR_NODE_UNAVAILABLE:
        return "ZQ_ERR_SO_NODE_UNAVAILABLE: data target node is unavailable";
    }
    /* Unknown codes still get a text (callers duplicate it without a null check),
       one that never changes under an earlier caller's pointer. */
    return "Unknown error";
}

int zqp_init(const char *progname)
{
    STUB_FN(fn, "zqp_init");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "prog=%s", progname ? progname : "(null)");
    if (rc == 0) {
        pthread_mutex_lock(&g_lock);
        g_init_count++;
        pthread_mutex_unlock(&g_lock);
    }
    return ql_finish(&call, rc);
}

int zqp_shutdown(void)
{
    STUB_FN(fn, "zqp_shutdown");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "%s", "");
    if (rc == 0) {
        pthread_mutex_lock(&g_lock);
        /* Another user of the same process (the engine or the storage access
           layer) may still hold an instance: shutting down only drops a count. */
        if (g_init_count > 0) g_init_count--;
        else rc = ZQP_ERR_INVALID;
        pthread_mutex_unlock(&g_lock);
        if (rc) ql_fail(rc, "zqp_shutdown without a matching zqp_init");
    }
    return ql_finish(&call, rc);
}

// Needs an earlier zqp_init. *instance is set to -1 first, so after a failure it does not hold an
// old number.
int zqp_instance_create(int size, const zqp_client_info_t *info, int *instance)
{
    STUB_FN(fn, "zqp_instance_create");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "size=%d type=%d", size, info ? info->type : -1);
    if (instance) *instance = -1;
    if (rc == 0 && !instance) rc = ql_fail(ZQP_ERR_INVALID, "no instance address");
    if (rc == 0) {
        pthread_mutex_lock(&g_lock);
        if (g_init_count <= 0) {
            rc = ZQP_ERR_INVALID;
        } else {
            ql_instance in;
            memset(&in.info, 0, sizeof(in.info));
            in.id = g_next_instance++;
            in.alive = true;
            in.size = size;
            if (info) {
                in.info.type = info->type;
                // One byte less than the field is copied over zeroed memory, so the description
                // ends in a zero byte even if the caller's does not.
                memcpy(in.info.description, info->description, sizeof(in.info.description) - 1);
            }
            in.log_cb = in.event_cb = in.panic_cb = nullptr;
            in.log_max_level = 4;
            (*g_instances)[in.id] = in;
            *instance = in.id;
        }
        pthread_mutex_unlock(&g_lock);
        if (rc) ql_fail(rc, "zqp_instance_create before zqp_init");
    }
    return ql_finish(&call, rc);
}

// The entry is marked dead but stays in the table, and numbers only count up, so an old number
// does not come to mean a newer instance. A second destroy fails.
int zqp_instance_destroy(int instance)
{
    STUB_FN(fn, "zqp_instance_destroy");
    ql_call call;
    int rc = ql_start(&call, &fn, instance, "", "instance=%d", instance);
    if (rc == 0) {
        pthread_mutex_lock(&g_lock);
        auto it = g_instances->find(instance);
        if (it == g_instances->end() || !it->second.alive) rc = ZQP_ERR_INVALID;
        else it->second.alive = false;
        pthread_mutex_unlock(&g_lock);
        if (rc) ql_fail(rc, "no live instance %d", instance);
    }
    return ql_finish(&call, rc);
}

int zqp_get_version(zqp_version_t *version)
{
    STUB_FN(fn, "zqp_get_version");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "%s", "");
    if (rc == 0 && !version) rc = ql_fail(ZQP_ERR_INVALID, "no version record");
    if (rc == 0) {
        pthread_mutex_lock(&g_lock);
        // Both are copied under the lock, and the failure text is built after it. With a refused
        // version the caller's record is still written, with all four numbers 0.
        std::string bad = g_cfg->bad_version;
        *version = g_cfg->version;
        pthread_mutex_unlock(&g_lock);
        /* A version that is no version is refused, never reported as another one. */
        if (!bad.empty())
            rc = ql_fail(ZQP_ERR_INVALID, "library version '%s' is not up to four numbers of 0 to 255", bad.c_str());
    }
    return ql_finish(&call, rc);
}

// count holds the room on entry and the number of texts on return. Reading does not clear the
// record, so a repeated call gives the same texts.
int zqp_get_error_info(int *count, zqp_error_info_t *records)
{
    STUB_FN(fn, "zqp_get_error_info");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "room=%d", count ? *count : -1);
    // Has to follow ql_start, which resets it. A failure of this call then does not overwrite the
    // record it was asked for.
    call.quiet = true;
    if (rc == 0) {
        if (!count || !records || *count <= 0) {
            rc = ZQP_ERR_INVALID;
        } else if (t_err_count == 0) {
            *count = 0;
            rc = ZQP_ERR_NO_INFO;
        } else {
            /* The newest texts that fit, oldest first. */
            int n = *count < t_err_count ? *count : t_err_count;
            // With room for 1 of 2 texts, first is 1: the caller gets the reason, not the line
            // naming the call.
            int first = t_err_count - n;
            for (int i = 0; i < n; i++)
                snprintf(records[i].text, sizeof(records[i].text), "%s", t_err_text[first + i]);
            *count = n;
        }
    }
    return ql_finish(&call, rc);
}

// Common body of the three registrations; each passes its own fn, so that errors and traces carry
// its name. A null cb switches the callback off, as fire skips it.
static int set_callback(stub_fn *fn, int instance, int which, const char *level, zqp_callback_t cb)
{
    ql_call call;
    int rc = ql_start(&call, fn, instance, "", "instance=%d level=%s", instance, level ? level : "(null)");
    if (rc == 0) {
        pthread_mutex_lock(&g_lock);
        auto it = g_instances->find(instance);
        if (it == g_instances->end() || !it->second.alive) {
            rc = ZQP_ERR_INVALID;
        } else if (which == 0) {
            it->second.log_cb = cb;
            // WARN passes levels up to 2 and ERROR up to 1, in any letter case; other texts and
            // null leave 4. For events the level only shows in the trace.
            int max = 4;
            if (level && strcasecmp(level, "WARN") == 0) max = 2;
            else if (level && strcasecmp(level, "ERROR") == 0) max = 1;
            it->second.log_max_level = max;
        } else if (which == 1) {
            it->second.event_cb = cb;
        } else {
            it->second.panic_cb = cb;
        }
        pthread_mutex_unlock(&g_lock);
        if (rc) ql_fail(rc, "no live instance %d", instance);
    }
    return ql_finish(&call, rc);
}

int zqp_log_init(int instance, const char *level, zqp_callback_t callback)
{
    STUB_FN(fn, "zqp_log_init");
    return set_callback(&fn, instance, 0, level, callback);
}

int zqp_event_init(int instance, const char *level, zqp_callback_t callback)
{
    STUB_FN(fn, "zqp_event_init");
    return set_callback(&fn, instance, 1, level, callback);
}

int zqp_exception_init(int instance, zqp_callback_t callback)
{
    STUB_FN(fn, "zqp_exception_init");
    return set_callback(&fn, instance, 2, nullptr, callback);
}

// name, if given, needs room for 1024 bytes. The new file is opened before the old one is given
// up, so a failure leaves logging as it was.
static int open_log(const char *folder, const char *context, char *name)
{
    if (!folder || !*folder) return ql_fail(ZQP_ERR_INVALID, "no log folder");
    char path[1024];
    if (context && *context)
        snprintf(path, sizeof(path), "%s/quoralink_%s_%d.log", folder, context, (int)getpid());
    else
        snprintf(path, sizeof(path), "%s/quoralink_%d.log", folder, (int)getpid());
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ql_fail(ql_errno_code(errno), "cannot open log file '%s': %s", path, strerror(errno));
    // The exchange hands each old descriptor to one caller, so two threads changing the log do not
    // close the same one twice.
    int old = g_logfd.exchange(fd);
    if (old >= 0) close(old);
    if (name) snprintf(name, 1024, "%s", path);
    return 0;
}

// A non-null name selects the extended variant's fn. It is emptied first, so no old path remains
// in it after a failure.
int zqpstub_set_log_path(const char *folder, const char *context, char *name)
{
    static stub_fn fn_plain = {"zqp_set_log_path", {0}, {0}, nullptr};
    static stub_fn fn_ext = {"zqp_set_log_path_ext", {0}, {0}, nullptr};
    ql_call call;
    int rc = ql_start(&call, name ? &fn_ext : &fn_plain, 0, folder, "folder=%s context=%s", folder ? folder : "(null)",
                      context ? context : "(null)");
    if (name) name[0] = '\0';
    if (rc == 0) rc = open_log(folder, context, name);
    return ql_finish(&call, rc);
}

int zqp_set_log_path(const char *folder)
{
    return zqpstub_set_log_path(folder, nullptr, nullptr);
}

int zqp_set_log_path_ext(const char *folder, const char *context, char *name, int flags)
{
    (void)flags;
    // Takes the path when the caller wants none; a null name would make the call run as
    // zqp_set_log_path.
    char ignored[1024];
    return zqpstub_set_log_path(folder, context, name ? name : ignored);
}

// The flag is shared by the whole process: instance serves the bracket alone and does not limit
// the cancel. zqpstub_reset lowers it again.
int zqp_reconnect_cancel(int instance)
{
    STUB_FN(fn, "zqp_reconnect_cancel");
    ql_call call;
    int rc = ql_start(&call, &fn, instance, "", "instance=%d", instance);
    if (rc == 0) ql_cancel_flag.store(1);
    return ql_finish(&call, rc);
}

// The caller sets version before the call, and 1 is the one value accepted. The null test has to
// come before version is read.
int zqp_get_params(int instance, zqp_params_t *params)
{
    STUB_FN(fn, "zqp_get_params");
    ql_call call;
    int rc = ql_start(&call, &fn, instance, "", "instance=%d", instance);
    if (rc == 0 && !params) rc = ql_fail(ZQP_ERR_INVALID, "no parameter record");
    if (rc == 0 && !ql_instance_alive(instance)) rc = ql_fail(ZQP_ERR_INVALID, "no live instance %d", instance);
    if (rc == 0 && params->version != 1) rc = ql_fail(ZQP_ERR_VERSION, "parameter record version %d", params->version);
    if (rc == 0) params->client_buffers_mb = 0;
    return ql_finish(&call, rc);
}

// Runs outside the ql_start bracket, so a failure here leaves no error record for
// zqp_get_error_info.
int zqpstub_faults(const char *rules)
{
    return stub_set_rules(rules) == 0 ? 0 : ZQP_ERR_INVALID;
}

long zqpstub_calls(const char *function)
{
    return stub_calls(function);
}

// Forgets the errors of the calling thread alone; other threads keep theirs. Instances, open
// handles and the start-up count are not cleared here.
void zqpstub_reset(void)
{
    ql_read_config();
    stub_reset();
    ql_cancel_flag.store(0);
    t_err_count = 0;
}

} // extern "C"
