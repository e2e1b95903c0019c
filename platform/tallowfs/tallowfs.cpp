/*
** Our cloud gateway file-system library over a local folder: options, mounts,
** descriptors, listings and file information in the gateway's record layouts,
** every path kept beneath the mount's folder, faults and trace from NMSTUB_*.
*/
#include "platform/tallowfs/tallowfs.h"

#include "platform/common/stub_faults.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// Answers the gateway's file calls from a local folder, with each share path resolved relative to
// the mount's rootfd. A client sets the cacheLocation and log_dir options, calls init, mounts, and
// then works by path or by descriptor number; numbers map to reference-counted nm_file records.
// One mutex, g_lock, guards the options, the set of mounts, the descriptor table and the started
// flag. Nearly all entry points run between begin, which may inject a fault, and end, which traces
// the final status. Operating-system errors become gateway statuses in status_of_errno.
struct tallowfs_mount {
    int rootfd;         /* O_PATH folder of the share */
    std::string folder; /* its path */
};
typedef struct tallowfs_mount nm_mount;

namespace {

// One open file or folder. add_file creates it, get_file lends it to a call, and put_file closes
// and frees it when the last reference goes.
struct nm_file {
    int osfd;     /* operating-system descriptor */
    bool is_dir;  /* folder descriptor */
    bool writable; /* opened for writing */
    tallowfs_mount_t mount; /* mount it belongs to */
    // Changed under g_lock. It starts at 1 for the table's own entry, so a file in use by one call
    // stands at 2.
    int refs;     /* table + calls in progress */
};

// Guards the three tables, g_next_fd, g_started and the refs of each nm_file. It is not recursive,
// so put_file must not be called while holding it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// The tables are pointers filled in by nm_load and never deleted, so no destructor takes them away
// at exit while another thread is still in a call.
std::map<std::string, std::string> *g_options;
std::set<tallowfs_mount_t> *g_mounts;
std::map<int32_t, nm_file *> *g_files;
int32_t g_next_fd = 1;
bool g_started;
// Each thread keeps the text of its own last injected exception, as tallowfs_get_exception returns
// it.
thread_local char t_exception[512] = "no exception";

// The names tallowfs_setOption accepts, compared exactly and with case.
const char *const kOptions[] = {"cacheLocation",  "log_dir",     "serverDiscoveryHostnames", "chunkTransferAttempts",
                                "chunkTransferRetryDelayMs", "logLevel", "cacheSizeMB", "readAheadKB",
                                "connectTimeoutMs", "uploadThreads"};

/* Every table lock is held across a fork, so the child never copies a table half changed. */
void fork_phase(int phase)
{
    stub_fork(phase);
    stub_fork_lock(&g_lock, phase);
}

// Runs when the library is loaded, so the tables exist before a client's first call.
__attribute__((constructor)) void nm_load()
{
    g_options = new std::map<std::string, std::string>;
    g_mounts = new std::set<tallowfs_mount_t>;
    g_files = new std::map<int32_t, nm_file *>;
    stub_configure("NMSTUB");
    // Fork handlers take no arguments, so each lambda supplies its own phase.
    pthread_atfork([] { fork_phase(STUB_FORK_PREPARE); }, [] { fork_phase(STUB_FORK_PARENT); },
                   [] { fork_phase(STUB_FORK_CHILD); });
}

// Folds many errno values into few statuses; whatever has no case here becomes
// TALLOWFS_UNSUCCESSFUL.
uint32_t status_of_errno(int err)
{
    switch (err) {
    case ENOENT:
    // A file used as a folder in the middle of a path reads as not found, so code that wants
    // TALLOWFS_NOT_A_DIRECTORY has to test the type itself.
    case ENOTDIR:
        return TALLOWFS_NOT_FOUND;
    case EEXIST:
        return TALLOWFS_EXISTS;
    case ENOTEMPTY:
        return TALLOWFS_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return TALLOWFS_DISK_FULL;
    case EACCES:
    case EPERM:
    // ELOOP is what openat2 reports for a refused link and EXDEV for a path that leaves the
    // folder, so both come out as access denied.
    case ELOOP:
    case EXDEV:
        return TALLOWFS_ACCESS_DENIED;
    case EISDIR:
        return TALLOWFS_IS_A_DIRECTORY;
    default:
        return TALLOWFS_UNSUCCESSFUL;
    }
}

/* The bracket of one entry point: count, faults, trace. */
struct nm_call {
    stub_fn *fn;
    char args[256];
    // Holds an action that begin can't carry out itself; tallowfs_read and tallowfs_write look
    // here for short and zero transfers.
    stub_action act;
};

// The format attribute has the compiler check the trace arguments against the format string, and
// GCC takes it on a declaration, not on the definition.
uint32_t begin(nm_call *c, stub_fn *fn, const char *path, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

// Returns 0 when the call should go on, or a status the entry point must pass to end at once. The
// path is given to stub_check along with the function; a null one becomes an empty string.
uint32_t begin(nm_call *c, stub_fn *fn, const char *path, const char *fmt, ...)
{
    c->fn = fn;
    c->args[0] = '\0';
    c->act.kind = STUB_ACT_NONE;
    // The arguments are formatted only while tracing, which spares ordinary calls the work;
    // otherwise args stays an empty string.
    if (stub_tracing()) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(c->args, sizeof(c->args), fmt, ap);
        va_end(ap);
    }
    stub_action act;
    if (!stub_check(fn, path ? path : "", &act)) return 0;
    switch (act.kind) {
    case STUB_ACT_CODE:
    case STUB_ACT_STATUS:
        // An injected exception also leaves its text for tallowfs_get_exception, with a default
        // when the rule gives none.
        if ((uint32_t)act.code == TALLOWFS_EXCEPTION)
            snprintf(t_exception, sizeof(t_exception), "%s", act.text[0] ? act.text : "injected exception");
        return (uint32_t)act.code;
    // No real panic happens: the caller sees the exception status and can fetch the text.
    case STUB_ACT_PANIC:
        snprintf(t_exception, sizeof(t_exception), "%s", act.text[0] ? act.text : "injected panic");
        return TALLOWFS_EXCEPTION;
    // Delays and holds only cost time; afterwards the call runs as usual.
    case STUB_ACT_DELAY:
        stub_sleep_ms(act.delay_ms, nullptr);
        return 0;
    case STUB_ACT_HOLD:
        stub_hold(act.text, nullptr);
        return 0;
    default:
        // Kept for the entry point to apply; the call itself goes on.
        c->act = act;
        return 0;
    }
}

// Hands the status back unchanged, so an entry point can trace and return in one statement.
uint32_t end(nm_call *c, uint32_t status)
{
    stub_trace(c->fn->name, c->args, (long)status);
    return status;
}

// Looks the pointer up without following it, so a handle that was unmounted or made up is reported
// as unknown instead of being read.
bool mount_known(tallowfs_mount_t m)
{
    pthread_mutex_lock(&g_lock);
    bool known = m && g_mounts->count(m);
    pthread_mutex_unlock(&g_lock);
    return known;
}

/*
** Turns a gateway path into a path beneath the share: leading and doubled '/'
** dropped, "." and ".." refused. 0 or a status.
*/
uint32_t clean_path(const char *path, std::string *out)
{
    // Cleared first, so an early refusal leaves no text from an earlier use.
    out->clear();
    // A null path is an error, while "" and "/" are valid and give an empty result, which stands
    // for the share's own folder.
    if (!path) return TALLOWFS_INVALID_PARAMETER;
    const char *p = path;
    while (*p) {
        while (*p == '/') p++;
        const char *s = p;
        while (*p && *p != '/') p++;
        // A trailing '/' leaves an empty component here: "/a//b/" becomes "a/b".
        if (p == s) continue;
        std::string comp(s, (size_t)(p - s));
        // Whole components are compared, so names such as "..." or ".hidden" pass.
        if (comp == "." || comp == "..") return TALLOWFS_ACCESS_DENIED;
        if (!out->empty()) *out += '/';
        *out += comp;
    }
    return 0;
}

/* Opens rel beneath dirfd without following links; -1 with errno. */
int beneath_open(int dirfd, const std::string &rel, int flags, int mode)
{
    // An empty path means dirfd's own folder, which openat can reopen as ".".
    if (rel.empty()) return openat(dirfd, ".", flags | O_CLOEXEC);
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = (uint64_t)(flags | O_CLOEXEC);
    // openat2 refuses a non-zero mode when the flags create nothing, so the mode is passed on only
    // with O_CREAT.
    how.mode = (flags & O_CREAT) ? (uint64_t)mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof(how));
    // Success and real errors both end here; only a kernel without openat2 goes on to the loop.
    if (fd >= 0 || errno != ENOSYS) return (int)fd;
    /* Older kernels: component by component, none of them a link. */
    int cur = dirfd;
    size_t pos = 0;
    // For "a/b/c" the loop opens a and b as O_PATH folders and c with the caller's flags, each
    // relative to the one before.
    while (true) {
        size_t slash = rel.find('/', pos);
        std::string comp = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // O_NOFOLLOW guards just the last component of a path, which is why each name is opened by
        // a call of its own.
        int next = slash == std::string::npos ? openat(cur, comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                                              : openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved because the close that follows may change errno, and callers turn it into a
        // status.
        int err = errno;
        // dirfd belongs to the caller and stays open; the folders opened on the way are closed as
        // soon as the next step has used them.
        if (cur != dirfd) close(cur);
        if (next < 0 || slash == std::string::npos) {
            errno = err;
            return next;
        }
        cur = next;
        pos = slash + 1;
    }
}

/* The parent folder of rel (held open) and the last name; 0 or a status. */
uint32_t open_parent(tallowfs_mount_t m, const std::string &rel, int *dirfd, std::string *leaf)
{
    // The share's own folder has no parent within the share, so unlink, rename, chmod and
    // createDirectory are refused for it.
    if (rel.empty()) return TALLOWFS_ACCESS_DENIED;
    // "a/b/c" gives the folder "a/b" and the leaf "c". A bare name gets a duplicate of rootfd, so
    // callers close *dirfd in both cases without touching the mount's own descriptor.
    size_t last = rel.rfind('/');
    if (last == std::string::npos) {
        *dirfd = dup(m->rootfd);
        *leaf = rel;
        return *dirfd >= 0 ? 0 : status_of_errno(errno);
    }
    *dirfd = beneath_open(m->rootfd, rel.substr(0, last), O_PATH | O_DIRECTORY, 0);
    *leaf = rel.substr(last + 1);
    return *dirfd >= 0 ? 0 : status_of_errno(errno);
}

// Takes ownership of osfd and returns the number the client will use for it. The writable flag is
// remembered because later calls check it before the operating system does.
int32_t add_file(int osfd, bool is_dir, bool writable, tallowfs_mount_t m)
{
    nm_file *f = new nm_file{osfd, is_dir, writable, m, 1};
    // Numbers count up from 1 and skip those still in the table. Zero and negative ones are not
    // handed out, so the -1 the open calls store on failure can't be mistaken for a descriptor.
    pthread_mutex_lock(&g_lock);
    while (g_next_fd <= 0 || g_files->count(g_next_fd)) g_next_fd = g_next_fd <= 0 ? 1 : g_next_fd + 1;
    int32_t fd = g_next_fd++;
    (*g_files)[fd] = f;
    pthread_mutex_unlock(&g_lock);
    return fd;
}

// Returns the file with one more reference, or null for an unknown number or one opened under
// another mount. A non-null result must be given back with put_file.
nm_file *get_file(tallowfs_mount_t m, int32_t fd)
{
    nm_file *f = nullptr;
    pthread_mutex_lock(&g_lock);
    auto it = g_files->find(fd);
    if (it != g_files->end() && it->second->mount == m) {
        f = it->second;
        // Counted under the same lock as the lookup, so a close on another thread can't free the
        // file between the two.
        f->refs++;
    }
    pthread_mutex_unlock(&g_lock);
    return f;
}

// Drops one reference. Close and unmount use it for the table's reference, other calls for the one
// get_file took.
void put_file(nm_file *f)
{
    if (!f) return;
    pthread_mutex_lock(&g_lock);
    bool last = --f->refs == 0;
    pthread_mutex_unlock(&g_lock);
    // Past this point nobody else can reach the file, so it is closed and freed outside the lock.
    if (last) {
        close(f->osfd);
        delete f;
    }
}

// Times are cut to whole seconds, and fields not set here are left zero.
void fill_info(const struct stat &st, tallowfs_file_info_t *info)
{
    memset(info, 0, sizeof(*info));
    info->atime = (uint64_t)st.st_atim.tv_sec;
    info->mtime = (uint64_t)st.st_mtim.tv_sec;
    info->ctime = (uint64_t)st.st_ctim.tv_sec;
    info->size = (uint64_t)st.st_size;
    info->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    info->identifier = (uint64_t)st.st_ino;
    // Carries the file-type bits as well as the permissions: a regular file with 0644 gives
    // 0100644.
    info->mode = (uint32_t)st.st_mode;
}

void fill_entry(tallowfs_dir_entry_t *e, const char *name, const struct stat &st)
{
    memset(e, 0, sizeof(*e));
    e->identifier = (uint64_t)st.st_ino;
    e->atime = (uint64_t)st.st_atim.tv_sec;
    e->mtime = (uint64_t)st.st_mtim.tv_sec;
    e->ctime = (uint64_t)st.st_ctim.tv_sec;
    e->size = (uint64_t)st.st_size;
    // snprintf cuts a name too long for the record and still ends it with a null byte.
    snprintf(e->name, sizeof(e->name), "%s", name);
}

/* Builds the listing of an open folder ("." first, then ".."). */
uint32_t make_listing(int dirfd, tallowfs_listing_t **out)
{
    *out = nullptr;
    // A fresh open of "." has its own read position, so listing the same descriptor twice starts
    // from the beginning both times.
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        // fdopendir takes over fd only when it succeeds; then closedir below closes it.
        if (fd >= 0) close(fd);
        return status_of_errno(errno);
    }
    std::vector<std::pair<std::string, struct stat>> names;
    struct stat self, parent;
    fstat(dirfd, &self);
    // If the parent can't be examined, the folder's own details stand in for "..".
    if (fstatat(dirfd, "..", &parent, 0) != 0) parent = self;
    names.push_back({".", self});
    names.push_back({"..", parent});
    while (struct dirent *e = readdir(d)) {
        // Both names were put in by hand above to fix their place, so the ones readdir returns are
        // skipped.
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        // Links are described as themselves. An entry removed since readdir saw it is left out and
        // the listing still succeeds.
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) names.push_back({e->d_name, st});
    }
    closedir(d);
    // Header and entries share one block, so a single tallowfs_freeMemory releases the listing. A
    // folder with three files needs room for five entries.
    size_t bytes = sizeof(tallowfs_listing_t) + names.size() * sizeof(tallowfs_dir_entry_t);
    tallowfs_listing_t *l = (tallowfs_listing_t *)calloc(1, bytes);
    if (!l) return TALLOWFS_UNSUCCESSFUL;
    l->count = (uint32_t)names.size();
    for (size_t i = 0; i < names.size(); i++)
        fill_entry(TALLOWFS_LISTING_ENTRY(l, i), names[i].first.c_str(), names[i].second);
    *out = l;
    return 0;
}

/* The mount's folder: first discovery host (or host), then the share. */
std::string share_folder(const char *host, const char *share)
{
    std::string hosts;
    // The value is copied out under the lock and parsed afterwards.
    pthread_mutex_lock(&g_lock);
    auto it = g_options->find("serverDiscoveryHostnames");
    if (it != g_options->end()) hosts = it->second;
    pthread_mutex_unlock(&g_lock);
    std::string first;
    // Spaces, commas and semicolons separate hosts: in " nas1, nas2" s is 1 and the next separator
    // is at 5, so four characters give "nas1". With no separator after it, substr runs to the end.
    size_t s = hosts.find_first_not_of(" ,;");
    if (s != std::string::npos) first = hosts.substr(s, hosts.find_first_of(" ,;", s) - s);
    // The host argument counts only when the option names nobody.
    if (first.empty()) first = host ? host : "";
    if (first.empty()) return "";
    std::string base;
    // An absolute path in place of a host is used as the base folder directly, and the environment
    // is not consulted.
    if (first[0] == '/') {
        base = first;
    } else {
        // A host becomes one folder name under the root, so a '/' or a dot name is refused.
        if (first.find('/') != std::string::npos || first == "." || first == "..") return "";
        // Lower case makes NAS1 and nas1 the same folder.
        for (char &c : first) c = (char)tolower((unsigned char)c);
        const char *root = getenv("NMSTUB_ROOT");
        const char *xdg = getenv("XDG_DATA_HOME");
        // NMSTUB_ROOT comes first, then XDG_DATA_HOME, then a folder in /tmp that carries the user
        // id; an empty variable counts as unset.
        std::string r = root && *root ? root
                        : xdg && *xdg ? std::string(xdg) + "/nmstub"
                                      : "/tmp/nmstub-" + std::to_string((unsigned)getuid());
        base = r + "/" + first;
    }
    std::string sh = share && *share ? share : "cloud";
    // The share must be one component too, and a leading '.' is refused, which covers "." and
    // "..".
    if (sh.find('/') != std::string::npos || sh[0] == '.') return "";
    return base + "/" + sh;
}

// Shared by both open calls, which have already set *fd to -1 and checked the mount. *fd changes
// only on success.
uint32_t do_open(tallowfs_mount_t m, const char *path, uint32_t disposition, uint32_t access, int32_t *fd,
                 tallowfs_file_info_t **record)
{
    std::string rel;
    uint32_t st = clean_path(path, &rel);
    if (st) return st;
    if (disposition != TALLOWFS_OPEN_EXISTING && disposition != TALLOWFS_OPEN_OR_CREATE)
        return TALLOWFS_INVALID_PARAMETER;
    // Any access value other than plain read counts as writing, and O_RDWR lets such a descriptor
    // be read as well.
    bool write = access != TALLOWFS_ACCESS_READ;
    int flags = write ? O_RDWR : O_RDONLY;
    if (disposition == TALLOWFS_OPEN_OR_CREATE) flags |= O_CREAT;
    int osfd = beneath_open(m->rootfd, rel, flags, 0644);
    if (osfd < 0) return status_of_errno(errno);
    struct stat sb;
    fstat(osfd, &sb);
    // Opening a folder read-only succeeds in the operating system, so it has to be caught here;
    // folders go through tallowfs_openDir.
    if (S_ISDIR(sb.st_mode)) {
        close(osfd);
        return TALLOWFS_IS_A_DIRECTORY;
    }
    // tallowfs_openFile passes null for record and gets no details. The block comes from malloc
    // and the client frees it with tallowfs_freeMemory.
    if (record) {
        *record = (tallowfs_file_info_t *)malloc(sizeof(tallowfs_file_info_t));
        if (*record) fill_info(sb, *record);
    }
    *fd = add_file(osfd, false, write, m);
    return 0;
}

} // namespace

extern "C" {

// Stores an option for later calls, and setting a name again replaces its value. Null arguments
// are traced as "(null)" and then refused.
uint32_t tallowfs_setOption(const char *name, const char *value)
{
    STUB_FN(fn, "tallowfs_setOption");
    nm_call c;
    uint32_t st = begin(&c, &fn, name, "name=%s value=%s", name ? name : "(null)", value ? value : "(null)");
    if (st) return end(&c, st);
    bool known = false;
    // The name test comes first because strcmp must not see a null pointer.
    for (const char *k : kOptions) known |= name && strcmp(k, name) == 0;
    if (!known || !value) return end(&c, TALLOWFS_INVALID_PARAMETER);
    // These two must be numbers to their last character: "3" passes, while "" and "3x" are
    // refused.
    if (!strcmp(name, "chunkTransferAttempts") || !strcmp(name, "chunkTransferRetryDelayMs")) {
        char *e;
        strtoul(value, &e, 10);
        if (!*value || *e) return end(&c, TALLOWFS_INVALID_PARAMETER);
    }
    pthread_mutex_lock(&g_lock);
    (*g_options)[name] = value;
    pthread_mutex_unlock(&g_lock);
    return end(&c, 0);
}

// Hands out a copy that the client frees with tallowfs_freeMemory. A valid name that was never set
// gives TALLOWFS_NOT_FOUND, just like an unknown one.
uint32_t tallowfs_getOption(const char *name, char **value)
{
    STUB_FN(fn, "tallowfs_getOption");
    nm_call c;
    uint32_t st = begin(&c, &fn, name, "name=%s", name ? name : "(null)");
    if (value) *value = nullptr;
    if (st) return end(&c, st);
    if (!name || !value) return end(&c, TALLOWFS_INVALID_PARAMETER);
    pthread_mutex_lock(&g_lock);
    auto it = g_options->find(name);
    // Copied while the lock is held, since tallowfs_setOption on another thread could replace the
    // string.
    if (it != g_options->end()) *value = strdup(it->second.c_str());
    pthread_mutex_unlock(&g_lock);
    return end(&c, *value ? 0 : TALLOWFS_NOT_FOUND);
}

uint32_t tallowfs_init(void)
{
    STUB_FN(fn, "tallowfs_init");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "%s", "");
    if (st) return end(&c, st);
    pthread_mutex_lock(&g_lock);
    // Both options must have been set before init; their values are not looked at.
    bool ready = g_options->count("cacheLocation") && g_options->count("log_dir");
    if (ready) g_started = true;
    pthread_mutex_unlock(&g_lock);
    return end(&c, ready ? 0 : TALLOWFS_INVALID_PARAMETER);
}

// Clears only the started flag. Options, mounts and open descriptors stay, and since
// tallowfs_mount alone tests the flag, existing mounts keep working.
uint32_t tallowfs_shutdown(void)
{
    STUB_FN(fn, "tallowfs_shutdown");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "%s", "");
    if (st) return end(&c, st);
    pthread_mutex_lock(&g_lock);
    /* Every unmount shuts down too; the library starts again at the next init. */
    g_started = false;
    pthread_mutex_unlock(&g_lock);
    return end(&c, 0);
}

// Needs an earlier tallowfs_init. It makes the share's folder if it is missing and returns a
// handle that lives until tallowfs_unmount.
uint32_t tallowfs_mount(const char *host, const char *share, const char *user, const char *password,
                        tallowfs_mount_t *mount)
{
    STUB_FN(fn, "tallowfs_mount");
    nm_call c;
    // The trace shows host, share and user but leaves the password out.
    uint32_t st = begin(&c, &fn, host, "host=%s share=%s user=%s", host ? host : "(null)", share ? share : "(null)",
                        user ? user : "(null)");
    // Cleared before the injected status is returned, so a failed call leaves a null handle
    // whatever the cause.
    if (mount) *mount = nullptr;
    if (st) return end(&c, st);
    if (!mount) return end(&c, TALLOWFS_INVALID_PARAMETER);
    pthread_mutex_lock(&g_lock);
    bool started = g_started;
    pthread_mutex_unlock(&g_lock);
    if (!started) return end(&c, TALLOWFS_UNSUCCESSFUL);
    // Any non-empty user and password will do; an empty one acts as a refused login.
    if (!user || !*user || !password || !*password) return end(&c, TALLOWFS_ACCESS_DENIED);
    std::string folder = share_folder(host, share);
    if (folder.empty()) return end(&c, TALLOWFS_INVALID_PARAMETER);
    // Makes each folder on the way: /srv, /srv/t, /srv/t/nas1 and so on. mkdir results are ignored
    // because existing folders fail too, and the open below is the real test.
    for (size_t pos = 1; pos <= folder.size(); pos++)
        if (pos == folder.size() || folder[pos] == '/') mkdir(folder.substr(0, pos).c_str(), 0755);
    // O_PATH is enough, as the descriptor serves as a starting point for relative opens and for
    // status queries.
    int rootfd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return end(&c, status_of_errno(errno));
    tallowfs_mount_t m = new nm_mount{rootfd, folder};
    pthread_mutex_lock(&g_lock);
    g_mounts->insert(m);
    pthread_mutex_unlock(&g_lock);
    *mount = m;
    return end(&c, 0);
}

uint32_t tallowfs_unmount(tallowfs_mount_t mount)
{
    STUB_FN(fn, "tallowfs_unmount");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "%s", "");
    if (st) return end(&c, st);
    pthread_mutex_lock(&g_lock);
    // Erasing under the lock means that of two unmounts of one handle only the first finds it; the
    // other gets TALLOWFS_INVALID_HANDLE.
    bool known = mount && g_mounts->erase(mount);
    // Files are collected under the lock and released after it, because put_file takes the same
    // lock.
    std::vector<nm_file *> orphans;
    if (known)
        for (auto it = g_files->begin(); it != g_files->end();) {
            if (it->second->mount == mount) {
                orphans.push_back(it->second);
                it = g_files->erase(it);
            } else {
                ++it;
            }
        }
    pthread_mutex_unlock(&g_lock);
    // Drops the table's reference only, so a read in progress on another thread keeps its
    // descriptor until it finishes.
    for (nm_file *f : orphans) put_file(f);
    if (!known) return end(&c, TALLOWFS_INVALID_HANDLE);
    close(mount->rootfd);
    delete mount;
    return end(&c, 0);
}

uint32_t tallowfs_openFile(tallowfs_mount_t mount, const char *path, uint32_t disposition, uint32_t access,
                           int32_t *fd)
{
    STUB_FN(fn, "tallowfs_openFile");
    nm_call c;
    uint32_t st = begin(&c, &fn, path, "path=%s disposition=%u access=0x%x", path ? path : "(null)", disposition, access);
    if (fd) *fd = -1;
    if (st) return end(&c, st);
    if (!fd) return end(&c, TALLOWFS_INVALID_PARAMETER);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    return end(&c, do_open(mount, path, disposition, access, fd, nullptr));
}

uint32_t tallowfs_openFile_ex(tallowfs_mount_t mount, const tallowfs_open_request_t *request,
                              tallowfs_file_info_t **record, int32_t *fd)
{
    STUB_FN(fn, "tallowfs_openFile_ex");
    nm_call c;
    // The path field has a fixed size and may fill it without a terminator, so the length is
    // bounded before copying.
    std::string path = request ? std::string(request->path, strnlen(request->path, sizeof(request->path))) : "";
    uint32_t st = begin(&c, &fn, path.c_str(), "path=%s disposition=%u access=0x%x", path.c_str(),
                        request ? request->disposition : 0, request ? request->access : 0);
    if (fd) *fd = -1;
    // Both outputs are reset before anything can fail, so the client never finds old pointers in
    // them.
    if (record) *record = nullptr;
    if (st) return end(&c, st);
    if (!request || !fd || !record) return end(&c, TALLOWFS_INVALID_PARAMETER);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    return end(&c, do_open(mount, path.c_str(), request->disposition, request->access, fd, record));
}

uint32_t tallowfs_openDir(tallowfs_mount_t mount, const char *path, int32_t *fd)
{
    STUB_FN(fn, "tallowfs_openDir");
    nm_call c;
    uint32_t st = begin(&c, &fn, path, "path=%s", path ? path : "(null)");
    if (fd) *fd = -1;
    if (st) return end(&c, st);
    if (!fd) return end(&c, TALLOWFS_INVALID_PARAMETER);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    std::string rel;
    if ((st = clean_path(path, &rel))) return end(&c, st);
    // Opened without O_DIRECTORY on purpose of the type test below: with it, a plain file would
    // fail with ENOTDIR and come out as not found.
    int osfd = beneath_open(mount->rootfd, rel, O_RDONLY, 0);
    if (osfd < 0) return end(&c, status_of_errno(errno));
    struct stat sb;
    fstat(osfd, &sb);
    if (!S_ISDIR(sb.st_mode)) {
        close(osfd);
        return end(&c, TALLOWFS_NOT_A_DIRECTORY);
    }
    *fd = add_file(osfd, true, false, mount);
    return end(&c, 0);
}

// Takes the number out of the table at once, so later calls with it fail, while the file itself
// closes when the last call using it ends.
uint32_t tallowfs_close(tallowfs_mount_t mount, int32_t fd)
{
    STUB_FN(fn, "tallowfs_close");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "fd=%d", fd);
    if (st) return end(&c, st);
    nm_file *f = nullptr;
    pthread_mutex_lock(&g_lock);
    auto it = g_files->find(fd);
    // A number opened under another mount is treated as unknown and stays open.
    if (it != g_files->end() && it->second->mount == mount) {
        f = it->second;
        g_files->erase(it);
    }
    pthread_mutex_unlock(&g_lock);
    if (!f) return end(&c, TALLOWFS_INVALID_HANDLE);
    put_file(f);
    return end(&c, 0);
}

// Returns a folder's listing, not one file's details; those come from tallowfs_getFileInfo.
uint32_t tallowfs_fstat(tallowfs_mount_t mount, int32_t fd, tallowfs_listing_t **listing)
{
    STUB_FN(fn, "tallowfs_fstat");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "fd=%d", fd);
    if (listing) *listing = nullptr;
    if (st) return end(&c, st);
    if (!listing) return end(&c, TALLOWFS_INVALID_PARAMETER);
    nm_file *f = get_file(mount, fd);
    if (!f) return end(&c, TALLOWFS_INVALID_HANDLE);
    st = f->is_dir ? make_listing(f->osfd, listing) : TALLOWFS_NOT_A_DIRECTORY;
    // Given back on success and failure alike, since the reference was taken above.
    put_file(f);
    return end(&c, st);
}

// Works for files and folders. When the query fails, *info is left as it was.
uint32_t tallowfs_getFileInfo(tallowfs_mount_t mount, int32_t fd, tallowfs_file_info_t *info)
{
    STUB_FN(fn, "tallowfs_getFileInfo");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "fd=%d", fd);
    if (st) return end(&c, st);
    if (!info) return end(&c, TALLOWFS_INVALID_PARAMETER);
    nm_file *f = get_file(mount, fd);
    if (!f) return end(&c, TALLOWFS_INVALID_HANDLE);
    struct stat sb;
    if (fstat(f->osfd, &sb) != 0) st = status_of_errno(errno);
    else fill_info(sb, info);
    put_file(f);
    return end(&c, st);
}

uint32_t tallowfs_fsync(tallowfs_mount_t mount, int32_t fd)
{
    STUB_FN(fn, "tallowfs_fsync");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "fd=%d", fd);
    if (st) return end(&c, st);
    nm_file *f = get_file(mount, fd);
    if (!f) return end(&c, TALLOWFS_INVALID_HANDLE);
    if (fsync(f->osfd) != 0) st = status_of_errno(errno);
    put_file(f);
    return end(&c, st);
}

uint32_t tallowfs_ftruncate(tallowfs_mount_t mount, int32_t fd, uint64_t size)
{
    STUB_FN(fn, "tallowfs_ftruncate");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "fd=%d size=%llu", fd, (unsigned long long)size);
    if (st) return end(&c, st);
    nm_file *f = get_file(mount, fd);
    if (!f) return end(&c, TALLOWFS_INVALID_HANDLE);
    // Tested in this order so that a folder, which is never writable here, reports its type and
    // not a denied access.
    if (f->is_dir) st = TALLOWFS_IS_A_DIRECTORY;
    else if (!f->writable) st = TALLOWFS_ACCESS_DENIED;
    else if (ftruncate(f->osfd, (off_t)size) != 0) st = status_of_errno(errno);
    put_file(f);
    return end(&c, st);
}

// *count is the wanted size on entry and the size read on return. Fewer bytes with status 0 means
// the file's end or an injected short read.
uint32_t tallowfs_read(tallowfs_mount_t mount, int32_t fd, void *buffer, uint64_t *count, uint64_t offset)
{
    STUB_FN(fn, "tallowfs_read");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "fd=%d count=%llu offset=%llu", fd, count ? (unsigned long long)*count : 0ull,
                        (unsigned long long)offset);
    // Saved before *count is cleared, so an early failure reports zero bytes.
    uint64_t want = count ? *count : 0;
    if (count) *count = 0;
    if (st) return end(&c, st);
    if (!count || (!buffer && want)) return end(&c, TALLOWFS_INVALID_PARAMETER);
    nm_file *f = get_file(mount, fd);
    if (!f) return end(&c, TALLOWFS_INVALID_HANDLE);
    if (f->is_dir) st = TALLOWFS_IS_A_DIRECTORY;
    // An injected short transfer only lowers the target, so the bytes delivered are real ones and
    // the status stays 0.
    if (c.act.kind == STUB_ACT_SHORT && c.act.short_bytes < want) want = c.act.short_bytes;
    if (c.act.kind == STUB_ACT_ZERO) want = 0;
    uint64_t got = 0;
    // Repeats until the request is filled: 100 bytes wanted at 950 of a 1000-byte file take one
    // read of 50, then one of 0 that ends the loop, and *count becomes 50.
    while (st == 0 && got < want) {
        ssize_t n = pread(f->osfd, (char *)buffer + got, (size_t)(want - got), (off_t)(offset + got));
        // A signal arrived before any data, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) st = status_of_errno(errno);
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    put_file(f);
    // After an error *count stays 0, even if earlier rounds had read something.
    if (st == 0) *count = got;
    return end(&c, st);
}

// Mirrors tallowfs_read for the count and injected faults, but treats an error after some progress
// differently.
uint32_t tallowfs_write(tallowfs_mount_t mount, int32_t fd, const void *buffer, uint64_t *count, uint64_t offset)
{
    STUB_FN(fn, "tallowfs_write");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "fd=%d count=%llu offset=%llu", fd, count ? (unsigned long long)*count : 0ull,
                        (unsigned long long)offset);
    uint64_t want = count ? *count : 0;
    if (count) *count = 0;
    if (st) return end(&c, st);
    if (!count || (!buffer && want)) return end(&c, TALLOWFS_INVALID_PARAMETER);
    nm_file *f = get_file(mount, fd);
    if (!f) return end(&c, TALLOWFS_INVALID_HANDLE);
    if (f->is_dir) st = TALLOWFS_IS_A_DIRECTORY;
    else if (!f->writable) st = TALLOWFS_ACCESS_DENIED;
    if (c.act.kind == STUB_ACT_SHORT && c.act.short_bytes < want) want = c.act.short_bytes;
    if (c.act.kind == STUB_ACT_ZERO) want = 0;
    uint64_t put = 0;
    while (st == 0 && put < want) {
        ssize_t n = pwrite(f->osfd, (const char *)buffer + put, (size_t)(want - put), (off_t)(offset + put));
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing is turned into an error, so the loop can't go round for ever.
        if (n <= 0) st = status_of_errno(n < 0 ? errno : EIO);
        if (n <= 0) break;
        put += (uint64_t)n;
    }
    put_file(f);
    // Bytes already written count as success: if the disk fills after 4096 of 8192 bytes, the
    // client gets status 0 and *count 4096, and meets the error when it writes the rest.
    if (put > 0) st = 0;
    *count = put;
    return end(&c, st);
}

// The listing of tallowfs_fstat without a descriptor: the folder is open just for this call and
// never enters the table.
uint32_t tallowfs_readDirectoryByPath(tallowfs_mount_t mount, const char *path, tallowfs_listing_t **listing)
{
    STUB_FN(fn, "tallowfs_readDirectoryByPath");
    nm_call c;
    uint32_t st = begin(&c, &fn, path, "path=%s", path ? path : "(null)");
    if (listing) *listing = nullptr;
    if (st) return end(&c, st);
    if (!listing) return end(&c, TALLOWFS_INVALID_PARAMETER);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    std::string rel;
    if ((st = clean_path(path, &rel))) return end(&c, st);
    int osfd = beneath_open(mount->rootfd, rel, O_RDONLY, 0);
    if (osfd < 0) return end(&c, status_of_errno(errno));
    struct stat sb;
    fstat(osfd, &sb);
    // make_listing sets *listing only when it succeeds, so a failure leaves the null stored above.
    st = S_ISDIR(sb.st_mode) ? make_listing(osfd, listing) : TALLOWFS_NOT_A_DIRECTORY;
    close(osfd);
    return end(&c, st);
}

uint32_t tallowfs_createDirectory(tallowfs_mount_t mount, const char *path)
{
    STUB_FN(fn, "tallowfs_createDirectory");
    nm_call c;
    uint32_t st = begin(&c, &fn, path, "path=%s", path ? path : "(null)");
    if (st) return end(&c, st);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    std::string rel, leaf;
    int dirfd;
    // The first failure stops the chain, and dirfd is open only when both steps succeed. Missing
    // parents are not created.
    if ((st = clean_path(path, &rel)) || (st = open_parent(mount, rel, &dirfd, &leaf))) return end(&c, st);
    if (mkdirat(dirfd, leaf.c_str(), 0755) != 0) {
        struct stat sb;
        /* A folder that is there already counts as made. */
        if (!(errno == EEXIST && fstatat(dirfd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode)))
            st = status_of_errno(errno);
    }
    close(dirfd);
    return end(&c, st);
}

// Removes files and empty folders alike; a folder with entries gives TALLOWFS_NOT_EMPTY.
uint32_t tallowfs_unlink(tallowfs_mount_t mount, const char *path)
{
    STUB_FN(fn, "tallowfs_unlink");
    nm_call c;
    uint32_t st = begin(&c, &fn, path, "path=%s", path ? path : "(null)");
    if (st) return end(&c, st);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    std::string rel, leaf;
    int dirfd;
    if ((st = clean_path(path, &rel)) || (st = open_parent(mount, rel, &dirfd, &leaf))) return end(&c, st);
    struct stat sb;
    // The type decides the flag, since unlinkat removes folders only with AT_REMOVEDIR. A link is
    // seen as itself, so it is removed and its target stays.
    if (fstatat(dirfd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) st = status_of_errno(errno);
    else if (unlinkat(dirfd, leaf.c_str(), S_ISDIR(sb.st_mode) ? AT_REMOVEDIR : 0) != 0) st = status_of_errno(errno);
    close(dirfd);
    return end(&c, st);
}

uint32_t tallowfs_rename(tallowfs_mount_t mount, const char *old_path, const char *new_path)
{
    STUB_FN(fn, "tallowfs_rename");
    nm_call c;
    uint32_t st = begin(&c, &fn, old_path, "old=%s new=%s", old_path ? old_path : "(null)", new_path ? new_path : "(null)");
    if (st) return end(&c, st);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    std::string from, to, fleaf, tleaf;
    // -1 marks a folder not opened yet, so the cleanup below suits each point of failure.
    int fdir = -1, tdir = -1;
    if ((st = clean_path(old_path, &from)) || (st = clean_path(new_path, &to))) return end(&c, st);
    // Working from two open parents and bare names, renameat has no path in between to resolve
    // again. It replaces an existing target file.
    if ((st = open_parent(mount, from, &fdir, &fleaf)) == 0 && (st = open_parent(mount, to, &tdir, &tleaf)) == 0 &&
        renameat(fdir, fleaf.c_str(), tdir, tleaf.c_str()) != 0)
        st = status_of_errno(errno);
    if (fdir >= 0) close(fdir);
    if (tdir >= 0) close(tdir);
    return end(&c, st);
}

// Copies within one mount, trying a block clone first, then an in-kernel copy, then plain reads
// and writes.
uint32_t tallowfs_serverSideCopy(tallowfs_mount_t mount, const char *source, const char *target)
{
    STUB_FN(fn, "tallowfs_serverSideCopy");
    nm_call c;
    uint32_t st = begin(&c, &fn, source, "source=%s target=%s", source ? source : "(null)", target ? target : "(null)");
    if (st) return end(&c, st);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    std::string from, to;
    if ((st = clean_path(source, &from)) || (st = clean_path(target, &to))) return end(&c, st);
    if (from.empty() || to.empty()) return end(&c, TALLOWFS_INVALID_PARAMETER);
    int in = beneath_open(mount->rootfd, from, O_RDONLY, 0);
    if (in < 0) return end(&c, status_of_errno(errno));
    struct stat sb;
    fstat(in, &sb);
    // Refused before the target is opened, so copying a folder neither creates nor empties
    // anything.
    if (S_ISDIR(sb.st_mode)) {
        close(in);
        return end(&c, TALLOWFS_IS_A_DIRECTORY);
    }
    // A new target gets the source's permission bits, less the umask; an existing one is emptied
    // and keeps its own.
    int out = beneath_open(mount->rootfd, to, O_WRONLY | O_CREAT | O_TRUNC, (int)(sb.st_mode & 0777));
    if (out < 0) {
        // Taken before close, which may change errno.
        st = status_of_errno(errno);
        close(in);
        return end(&c, st);
    }
    loff_t so = 0, dof = 0;
    // An empty source needs neither clone nor loop, as opening the target already left an empty
    // file.
    uint64_t left = (uint64_t)sb.st_size;
    char buf[65536];
    /* Where the share's file system shares blocks the copy costs no space; elsewhere it is copied. */
    if (left > 0 && ioctl(out, FICLONE, in) == 0)
        left = 0;
    else if (left > 0 && errno != EOPNOTSUPP && errno != EXDEV && errno != EINVAL &&
             errno != ENOTTY && errno != ENOSYS)
        st = status_of_errno(errno);
    while (st == 0 && left > 0) {
        // The kernel moves so and dof forward itself by the amount copied.
        ssize_t n = copy_file_range(in, &so, out, &dof, (size_t)left, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // Here the offsets are moved by hand. With 150000 bytes left, the rounds take 65536,
            // 65536 and 18928.
            n = pread(in, buf, sizeof(buf) < left ? sizeof(buf) : (size_t)left, so);
            if (n > 0 && pwrite(out, buf, (size_t)n, dof) != n) n = -1;
            if (n > 0) {
                so += n;
                dof += n;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) st = status_of_errno(errno);
        // Zero means the source ended sooner than its size said; the copy stops there without an
        // error.
        if (n <= 0) break;
        left -= (uint64_t)n;
    }
    close(in);
    close(out);
    return end(&c, st);
}

uint32_t tallowfs_getVolumeSizeInfo(tallowfs_mount_t mount, tallowfs_volume_info_t *info)
{
    STUB_FN(fn, "tallowfs_getVolumeSizeInfo");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "%s", "");
    if (st) return end(&c, st);
    if (!info) return end(&c, TALLOWFS_INVALID_PARAMETER);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    struct statvfs vs;
    if (fstatvfs(mount->rootfd, &vs) != 0) return end(&c, status_of_errno(errno));
    info->bytes_per_sector = 512;
    // With 4096-byte blocks this is 8, so units times 8 times 512 gives bytes; a block size below
    // 512 would give 0 and is raised to 1.
    info->sectors_per_unit = (uint32_t)(vs.f_frsize / 512 ? vs.f_frsize / 512 : 1);
    info->total_units = vs.f_blocks;
    // f_bavail leaves out the blocks reserved for privileged users, so it can be less than the
    // free space.
    info->available_units = vs.f_bavail;
    return end(&c, 0);
}

// Returns a heap copy even for fixed texts, so the client frees each result the same way with
// tallowfs_freeMemory.
uint32_t tallowfs_statusToString(uint32_t status, char **text)
{
    STUB_FN(fn, "tallowfs_statusToString");
    nm_call c;
    uint32_t st = begin(&c, &fn, "", "status=0x%x", status);
    if (text) *text = nullptr;
    if (st) return end(&c, st);
    if (!text) return end(&c, TALLOWFS_INVALID_PARAMETER);
    const char *t;
    switch (status) {
    case TALLOWFS_OK: t = "STATUS_SUCCESS"; break;
    case TALLOWFS_UNSUCCESSFUL: t = "STATUS_UNSUCCESSFUL: the operation failed"; break;
    case TALLOWFS_INVALID_HANDLE: t = "STATUS_INVALID_HANDLE: unknown mount or descriptor"; break;
    case TALLOWFS_INVALID_PARAMETER: t = "STATUS_INVALID_PARAMETER: invalid parameter or option"; break;
    case TALLOWFS_ACCESS_DENIED: t = "STATUS_ACCESS_DENIED: access denied"; break;
    case TALLOWFS_NOT_FOUND: t = "STATUS_OBJECT_NAME_NOT_FOUND: no such file or directory"; break;
    case TALLOWFS_EXISTS: t = "STATUS_OBJECT_NAME_COLLISION: the file exists"; break;
    case TALLOWFS_DISK_FULL: t = "STATUS_DISK_FULL: no space left"; break;
    case TALLOWFS_NOT_EMPTY: t = "STATUS_DIRECTORY_NOT_EMPTY: the directory is not empty"; break;
    case TALLOWFS_NOT_A_DIRECTORY: t = "STATUS_NOT_A_DIRECTORY: not a directory"; break;
    case TALLOWFS_EXCEPTION: t = "STATUS_UNHANDLED_EXCEPTION: the library caught an exception"; break;
    case TALLOWFS_IS_A_DIRECTORY: t = "STATUS_FILE_IS_A_DIRECTORY: the file is a directory"; break;
    case TALLOWFS_NOT_SUPPORTED: t = "STATUS_NOT_SUPPORTED: not supported"; break;
    default: t = nullptr;
    }
    // Declared outside the if because t may still point into it when it is copied.
    char buf[64];
    if (!t) {
        // Status 0x2A, for instance, gives "Unknown status 0x0000002A".
        snprintf(buf, sizeof(buf), "Unknown status 0x%08X", status);
        t = buf;
    }
    *text = strdup(t);
    return end(&c, *text ? 0 : TALLOWFS_UNSUCCESSFUL);
}

// Returns the calling thread's own buffer, which must not be freed and changes with that thread's
// next injected exception.
const char *tallowfs_get_exception(void)
{
    STUB_FN(fn, "tallowfs_get_exception");
    nm_call c;
    // The status is dropped because this call returns text, so an injected code can't make it
    // fail.
    begin(&c, &fn, "", "%s", "");
    end(&c, 0);
    return t_exception;
}

uint32_t tallowfs_getmode(tallowfs_mount_t mount, const char *path, uint32_t *mode)
{
    STUB_FN(fn, "tallowfs_getmode");
    nm_call c;
    uint32_t st = begin(&c, &fn, path, "path=%s", path ? path : "(null)");
    if (st) return end(&c, st);
    if (!mode) return end(&c, TALLOWFS_INVALID_PARAMETER);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    std::string rel, leaf;
    int dirfd;
    if ((st = clean_path(path, &rel))) return end(&c, st);
    struct stat sb;
    // The share's own folder has no parent to look in, so it is examined through rootfd.
    if (rel.empty()) {
        if (fstat(mount->rootfd, &sb) != 0) st = status_of_errno(errno);
    } else if ((st = open_parent(mount, rel, &dirfd, &leaf)) == 0) {
        // The name is examined without following it, so a link is noticed and refused instead of
        // giving its target's mode.
        if (fstatat(dirfd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) st = status_of_errno(errno);
        else if (S_ISLNK(sb.st_mode)) st = TALLOWFS_ACCESS_DENIED;
        close(dirfd);
    }
    // The file-type bits are included, and *mode is written only on success.
    if (st == 0) *mode = (uint32_t)sb.st_mode;
    return end(&c, st);
}

uint32_t tallowfs_chmod(tallowfs_mount_t mount, const char *path, uint32_t mode)
{
    STUB_FN(fn, "tallowfs_chmod");
    nm_call c;
    uint32_t st = begin(&c, &fn, path, "path=%s mode=0%o", path ? path : "(null)", mode);
    if (st) return end(&c, st);
    if (!mount_known(mount)) return end(&c, TALLOWFS_INVALID_HANDLE);
    std::string rel, leaf;
    int dirfd;
    if ((st = clean_path(path, &rel)) || (st = open_parent(mount, rel, &dirfd, &leaf))) return end(&c, st);
    struct stat sb;
    // fchmodat with no flags follows links, so the type is tested first. The mask drops the
    // file-type bits, which lets a mode from tallowfs_getmode be passed back: 0100644 becomes
    // 0644.
    if (fstatat(dirfd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) st = status_of_errno(errno);
    else if (S_ISLNK(sb.st_mode)) st = TALLOWFS_ACCESS_DENIED;
    else if (fchmodat(dirfd, leaf.c_str(), mode & 07777, 0) != 0) st = status_of_errno(errno);
    close(dirfd);
    return end(&c, st);
}

// Releases listings, file records, option values and status texts, all of which come from the C
// allocator. Null is fine, and the call is neither traced nor open to faults.
uint32_t tallowfs_freeMemory(void *memory)
{
    free(memory);
    return 0;
}

uint32_t tallowfs_generateSecurityDescriptor(uint32_t mode, void **descriptor)
{
    STUB_FN(fn, "tallowfs_generateSecurityDescriptor");
    nm_call c;
    (void)mode;
    if (descriptor) *descriptor = nullptr;
    uint32_t st = begin(&c, &fn, "", "%s", "");
    // An injected status wins over the fixed answer; the three calls below work the same way and
    // leave their outputs alone.
    return end(&c, st ? st : TALLOWFS_NOT_SUPPORTED);
}

uint32_t tallowfs_getModeBits(const void *descriptor, uint32_t *mode)
{
    STUB_FN(fn, "tallowfs_getModeBits");
    nm_call c;
    (void)descriptor;
    (void)mode;
    uint32_t st = begin(&c, &fn, "", "%s", "");
    return end(&c, st ? st : TALLOWFS_NOT_SUPPORTED);
}

uint32_t tallowfs_isPosixMode(const void *descriptor, uint32_t *answer)
{
    STUB_FN(fn, "tallowfs_isPosixMode");
    nm_call c;
    (void)descriptor;
    (void)answer;
    uint32_t st = begin(&c, &fn, "", "%s", "");
    return end(&c, st ? st : TALLOWFS_NOT_SUPPORTED);
}

uint32_t tallowfs_setModeBits(void *descriptor, uint32_t mode)
{
    STUB_FN(fn, "tallowfs_setModeBits");
    nm_call c;
    (void)descriptor;
    (void)mode;
    uint32_t st = begin(&c, &fn, "", "%s", "");
    return end(&c, st ? st : TALLOWFS_NOT_SUPPORTED);
}

int nmstub_faults(const char *rules)
{
    // Any failure code becomes -1.
    return stub_set_rules(rules) == 0 ? 0 : -1;
}

long nmstub_calls(const char *function)
{
    return stub_calls(function);
}

// Clears options and the started flag, so a test must set the two required options and call init
// before it mounts again. Mounts and open descriptors are kept.
void nmstub_reset(void)
{
    stub_reset();
    pthread_mutex_lock(&g_lock);
    g_options->clear();
    g_started = false;
    pthread_mutex_unlock(&g_lock);
}

} // extern "C"
