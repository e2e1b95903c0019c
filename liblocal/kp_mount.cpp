/*
** The mount table as the union of the configured and the mounted file
** systems, save-set name kinds, the temporary NFS mount of "/net/" paths
** and shell-style name patterns.
*/
#include "liblocal/kp_mount.h"

#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define NET_PREFIX "/net/"
#define RUN_OUTPUT_MAX 1024 /* command output kept for the error text */

/* A null mounted table: the host's, as kp_mount_mtab_path picks it on each call. */
static const kp_mount_methods builtin_methods = {"/etc/fstab", nullptr,      nullptr,      nullptr,
                                                 nullptr,      "/bin/mount", "/bin/umount"};
// The struct holds the caller's pointers, not copies, so the strings and functions given to
// kp_mount_config must stay valid for as long as they are configured.
static kp_mount_methods methods = builtin_methods;

// Each call starts again from the built-in values, so a null field means the default, not the
// value of an earlier call, and a null m restores everything. A table that getfstab has already
// built is not touched; donefstab must run before new paths show in it.
void kp_mount_config(const kp_mount_methods *m)
{
    methods = builtin_methods;
    if (m == nullptr) return;
    if (m->fstab_path) methods.fstab_path = m->fstab_path;
    if (m->mtab_path) methods.mtab_path = m->mtab_path;
    // The function pointers are copied even when null: a null run_command selects builtin_run, and
    // a null is_cluster_host or vhost_mntent leaves the cluster entries out.
    methods.run_command = m->run_command;
    methods.is_cluster_host = m->is_cluster_host;
    methods.vhost_mntent = m->vhost_mntent;
    if (m->mount_command) methods.mount_command = m->mount_command;
    if (m->umount_command) methods.umount_command = m->umount_command;
}

const char *kp_mount_mtab_path(void)
{
    if (methods.mtab_path != nullptr) return methods.mtab_path;
    // debootstrap and many container images make no /etc/mtab: the kernel's table is the same list.
    struct stat st;
    // stat follows symbolic links, so an /etc/mtab link that leads nowhere also falls through to
    // the kernel's table.
    return stat("/etc/mtab", &st) == 0 ? "/etc/mtab" : "/proc/self/mounts";
}

/* ---- the file-system table ---- */

static const char *const nonlocal_types[] = {
    "hsfs",    "proc",   "fd",          "cachefs", "lofs",  "mntfs",    "ctfs",  "objfs",  "sharefs",
    "nfs2",    "nfs3",   "nfs3pref",    "nfs4",    "nfs",   "brfs",     "msdos", "dfs",    "autofs",
    "iso9660", "udf",    "sysfs",       "debugfs", "subfs", "usbdevfs", "usbfs", "devpts", "smbfs",
    "cifs",    "swap",   "swapfs",      "tmp",     "tmpfs", "nucfs",    "nucam", "fdfs",   "xx",
    "none",    "procfs", "binfmt_misc", "nfs",     "swap",  "ignore"};
static const char *const excluding_options[] = {"ignore", "nobackups", "bind"};

// Owned here: getfstab hands out this very list, so callers must not free it, and donefstab ends
// the life of every entry in it.
static kp_fstab *fstab_list;                /* the kept table, or null */
static kp_once_t fstab_once = KP_ONCE_INIT; /* makes fstab_lock */
static kp_mutex *fstab_lock;                /* guards donefstab */

static void fstab_lock_cleanup(void)
{
    if (fstab_lock != nullptr) kp_mutex_destroy(fstab_lock);
    fstab_lock = nullptr;
    // Without the reset, a donefstab after this clean-up would find the control already used and
    // the lock null, and would free nothing. With it, the next call makes a new lock.
    kp_once_reset(&fstab_once);
}

static void make_fstab_lock(void)
{
    fstab_lock = kp_mutex_new();
    kp_atexit(fstab_lock_cleanup);
}

// A null becomes an empty string on the heap, so an entry without options can still be compared
// and freed like the others.
static char *dupstr(const char *s)
{
    return strdup(s != nullptr ? s : "");
}

// Deep-copies m, so the entry does not depend on the reader's storage. Returns null when the
// device, directory or type is missing or memory runs out; append then skips it. calloc leaves
// next and configured_dir null.
static kp_fstab *new_entry(const kp_mntent *m)
{
    if (m->mnt_fsname == nullptr || m->mnt_dir == nullptr || m->mnt_type == nullptr) return nullptr;
    kp_fstab *e = (kp_fstab *)calloc(1, sizeof *e);
    if (e == nullptr) return nullptr;
    e->ent.mnt_fsname = dupstr(m->mnt_fsname);
    e->ent.mnt_dir = dupstr(m->mnt_dir);
    e->ent.mnt_type = dupstr(m->mnt_type);
    e->ent.mnt_opts = dupstr(m->mnt_opts);
    e->ent.mnt_freq = m->mnt_freq;
    e->ent.mnt_passno = m->mnt_passno;
    return e;
}

static void free_entry(kp_fstab *e)
{
    free(e->ent.mnt_fsname);
    free(e->ent.mnt_dir);
    free(e->ent.mnt_type);
    free(e->ent.mnt_opts);
    // Null unless build_fstab found the device mounted somewhere other than its configured
    // directory; free accepts null.
    free(e->configured_dir);
    free(e);
}

static void free_list(kp_fstab *e)
{
    while (e != nullptr) {
        // The link has to be read before free_entry releases the entry that holds it.
        kp_fstab *next = e->next;
        free_entry(e);
        e = next;
    }
}

/* Appends e at *tail (an entry refused as incomplete is skipped). */
static void append(kp_fstab ***tail, kp_fstab *e)
{
    if (e == nullptr) return;
    **tail = e;
    *tail = &e->next;
}

/* Every entry of the table at path onto *tail; 0, or -1 when it cannot be read. */
static int read_table(const char *path, kp_fstab ***tail)
{
    FILE *f = kp_setmntent(path, "r");
    if (f == nullptr) return -1;
    kp_mntent *m;
    while ((m = kp_getmntent(f)) != nullptr)
        append(tail, new_entry(m));
    kp_endmntent(f);
    return 0;
}

// Swaps an owned string for a copy of value. Equal text returns early, which also covers value
// being the field itself, so the free below cannot destroy the text about to be copied.
static void replace(char **field, const char *value)
{
    if (strcmp(*field, value) == 0) return;
    free(*field);
    *field = dupstr(value);
}

/* 1 when a configured device (a symbolic link) leads to the mounted device name. */
static int device_link_matches(const char *configured, const char *mounted)
{
    struct stat st;
    // lstat looks at the link itself; stat would follow it and S_ISLNK could not be true.
    if (lstat(configured, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char target[PATH_MAX];
    // realpath follows the whole chain of links, so the comparison is with the final device name.
    if (realpath(configured, target) == nullptr) return 0;
    return strcmp(target, mounted) == 0;
}

// Reads the configured entries, corrects each from the mounted table or drops it when it is not
// mounted, then appends the mounts that no entry covers. Sets *error to 20 when the configured
// table cannot be opened and 21 when the mounted one cannot. The caller owns the list returned.
static kp_fstab *build_fstab(int *error)
{
    kp_fstab *configured = nullptr, **ctail = &configured;
    if (read_table(methods.fstab_path, &ctail) != 0) {
        *error = 20;
        return nullptr;
    }
    if (methods.is_cluster_host != nullptr && methods.vhost_mntent != nullptr && methods.is_cluster_host()) {
        // The cursor belongs to vhost_mntent: it starts null and is passed back by address until
        // the function returns null.
        void *cursor = nullptr;
        kp_mntent *m;
        while ((m = methods.vhost_mntent(&cursor)) != nullptr)
            append(&ctail, new_entry(m));
    }
    kp_fstab *mounted = nullptr, **mtail = &mounted;
    if (read_table(kp_mount_mtab_path(), &mtail) != 0) {
        free_list(configured);
        *error = 21;
        return nullptr;
    }
    // pp points at the link that leads to the current entry, so the first entry can be unlinked
    // like any other.
    for (kp_fstab **pp = &configured; *pp != nullptr;) {
        kp_fstab *c = *pp, *hit = nullptr;
        // The mount point is tried first, because the device there may have changed: with
        // /dev/sda1 configured on /data and /dev/sdb1 mounted there, the entry becomes /dev/sdb1
        // on /data. When several mounts share a directory, the first one listed is used.
        for (kp_fstab *m = mounted; m != nullptr && hit == nullptr; m = m->next)
            if (strcmp(m->ent.mnt_dir, c->ent.mnt_dir) == 0) hit = m;
        if (hit != nullptr) {
            replace(&c->ent.mnt_fsname, hit->ent.mnt_fsname);
            replace(&c->ent.mnt_type, hit->ent.mnt_type);
            replace(&c->ent.mnt_opts, hit->ent.mnt_opts);
        } else {
            // Nothing is mounted on the configured directory, so look for the same device
            // elsewhere. With /dev/sdb1 configured on /data but mounted on /mnt, the entry ends
            // with mnt_dir /mnt and configured_dir /data.
            for (kp_fstab *m = mounted; m != nullptr && hit == nullptr; m = m->next)
                if (strcmp(m->ent.mnt_fsname, c->ent.mnt_fsname) == 0 ||
                    device_link_matches(c->ent.mnt_fsname, m->ent.mnt_fsname))
                    hit = m;
            if (hit == nullptr) {
                *pp = c->next;
                // The link already points past c, so pp must stay where it is; advancing it would
                // skip the next entry.
                free_entry(c);
                continue;
            }
            // Ownership of the old string moves to configured_dir. mnt_dir needs a fresh copy
            // rather than replace, which would free the string just moved.
            c->configured_dir = c->ent.mnt_dir;
            c->ent.mnt_dir = dupstr(hit->ent.mnt_dir);
            replace(&c->ent.mnt_type, hit->ent.mnt_type);
            replace(&c->ent.mnt_opts, hit->ent.mnt_opts);
        }
        pp = &c->next;
    }
    // The tail is searched for again because ctail may point into an entry that the loop above
    // freed.
    kp_fstab **tail = &configured;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    while (mounted != nullptr) {
        kp_fstab *m = mounted;
        mounted = m->next;
        // append does not clear next, so without this the rest of the mounted list would come
        // along with m.
        m->next = nullptr;
        int listed = 0;
        // Options are not compared. Mounts appended earlier in this loop are searched too, so a
        // line repeated in the mounted table is added once.
        for (kp_fstab *c = configured; c != nullptr && !listed; c = c->next)
            listed = strcmp(c->ent.mnt_fsname, m->ent.mnt_fsname) == 0 &&
                     strcmp(c->ent.mnt_dir, m->ent.mnt_dir) == 0 &&
                     strcmp(c->ent.mnt_type, m->ent.mnt_type) == 0;
        if (listed)
            free_entry(m);
        else
            append(&tail, m);
    }
    *error = 0;
    return configured;
}

// Builds the table on the first call and returns the same list until donefstab. A failed build
// keeps nothing, so the next call tries again; a call served from the kept list sets *error to 0.
kp_fstab *getfstab(int *error)
{
    int dummy;
    if (error == nullptr) error = &dummy;
    *error = 0;
    if (fstab_list == nullptr) fstab_list = build_fstab(error);
    return fstab_list;
}

kp_fstab *getfstab_allow_overrided(int *error)
{
    return getfstab(error);
}

// Every pointer obtained from getfstab is invalid afterwards. When the lock cannot be made, the
// table is left as it is.
void donefstab(void)
{
    if (kp_once(&fstab_once, make_fstab_lock) != 0 || fstab_lock == nullptr) return;
    kp_mutex_lock(fstab_lock);
    free_list(fstab_list);
    fstab_list = nullptr;
    kp_mutex_unlock(fstab_lock);
}

int is_local_saveset(const kp_fstab *entry)
{
    if (entry == nullptr) return 0;
    const char *opts = entry->ent.mnt_opts ? entry->ent.mnt_opts : "";
    // The words are searched for anywhere in the option string, so "bind" also catches "rbind".
    for (const char *word : excluding_options)
        if (strstr(opts, word) != nullptr) return 0;
    // Types are compared whole and without regard to case: "NFS4" is excluded, while "ext4"
    // matches nothing and the entry counts as local.
    for (const char *type : nonlocal_types)
        if (strcasecmp(entry->ent.mnt_type, type) == 0) return 0;
    return 1;
}

int is_mntpt_saveset(const kp_fstab *)
{
    return 0;
}

/* ---- save-set names ---- */

static int starts_with_any(const char *name, const char *const *prefixes, size_t n)
{
    if (name == nullptr) return 0;
    // Case is ignored and only the prefix's own length is compared, so "asr:disk" matches "ASR:".
    for (size_t i = 0; i < n; i++)
        if (strncasecmp(name, prefixes[i], strlen(prefixes[i])) == 0) return 1;
    return 0;
}

// list must be a true array in scope; with a pointer the sizeof division would not give the number
// of prefixes.
#define STARTS_WITH_ANY(name, list) starts_with_any(name, list, sizeof list / sizeof list[0])

int is_ow_saveset(const char *name)
{
    static const char *const p[] = {
        "SYSTEM STATE:", "SYSTEM FILES:", "SYSTEM DB:", "SHAREPOINT:", "DISASTER_RECOVERY:", "ASR:"};
    return STARTS_WITH_ANY(name, p);
}

int is_sow_saveset(const char *name)
{
    static const char *const p[] = {
        "VSS SYSTEM BOOT:", "VSS SYSTEM SERVICES:", "VSS SYSTEM FILESET:", "WINDOWS ROLES AND FEATURES:"};
    return STARTS_WITH_ANY(name, p);
}

int is_ossr_saveset(const char *name)
{
    // There is no colon here, so the bare word matches as well, unlike "DISASTER_RECOVERY:" in
    // is_ow_saveset.
    static const char *const p[] = {"DISASTER_RECOVERY"};
    return STARTS_WITH_ANY(name, p);
}

int is_WRF_saveset(const char *name)
{
    // This prefix is also in the list of is_sow_saveset, so a name accepted here is accepted there
    // too.
    static const char *const p[] = {"WINDOWS ROLES AND FEATURES:"};
    return STARTS_WITH_ANY(name, p);
}

int is_snapvss_saveset(const char *name)
{
    // The backslash is part of the prefix: "APPLICATIONS:" alone does not match.
    static const char *const p[] = {"SYSTEM COMPONENTS:\\", "APPLICATIONS:\\"};
    return STARTS_WITH_ANY(name, p);
}

int is_windows_saveset(const char *name)
{
    // The length check comes first because name[1] and name[2] are read next. "C:\" passes, while
    // "C:" is too short.
    if (name == nullptr || strlen(name) < 3) return 0;
    return (name[1] == ':' && name[2] == '\\') || is_ossr_saveset(name) || is_unc_path(name);
}

// Unlike the prefix tests above, this finds the words anywhere in the path and is case-sensitive.
int is_sow_fake_path(const char *path)
{
    static const char *const words[] = {"VSS SYSTEM BOOT",    "VSS SYSTEM SERVICES",
                                        "VSS SYSTEM FILESET", "WINDOWS ROLES AND FEATURES",
                                        "VSS USER DATA",      "VSS OTHER"};
    if (path == nullptr) return 0;
    for (const char *w : words)
        if (strstr(path, w) != nullptr) return 1;
    return 0;
}

int is_qwm_client(void)
{
    return 0;
}

// The result is 1 whether or not the device exists; its absence is only logged. The check runs on
// the first call only, so raising the debug level later does not bring the message out.
int is_bbb_supported_os(void)
{
    static int checked;
    if (!checked) {
        checked = 1;
        if (access("/dev/bxrbbb-control", F_OK) != 0 && KP_DEBUG_ON(5))
            debugprintf(
                "Writetracking Driver not found. Only full backups shall be supported on this host\n");
    }
    return 1;
}

int get_num_processors(void)
{
    // Counts the processors online now; -1 means the system could not tell.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : -1;
}

/* ---- remote mounts ---- */

/* The built-in runner: argv started directly, its output collected from a pipe. */
/* Starts argv with standard output (and error) on fd, input and the rest on /dev/null; the process id or -1.
 */
static pid_t start_collected(char *const argv[], int fd, int with_stderr)
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return -1;
    // The order is standard input, output and error.
    int std[3] = {null, fd, with_stderr ? fd : null};
    pid_t pid = spawn(SPAWN_STATUSPIPE, argv, nullptr, 0, std, nullptr);
    // close may change errno, and the caller needs the value left by spawn.
    int err = errno;
    close(null);
    errno = err;
    return pid;
}

// Runs argv and keeps at most size - 1 bytes of its output, terminated when size is above 0.
// Returns 0 once the command has been waited for, even if it failed: *status then holds the raw
// wait status, to be read with WIFEXITED and its kin. -1 means it could not be started or waited
// for.
int kp_command_output(char *const argv[], int with_stderr, char *out, size_t size, int *status)
{
    int fds[2];
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = start_collected(argv, fds[1], with_stderr);
    int err = errno;
    // The parent must give up its write end, or read would never report end of file.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        errno = err;
        return -1;
    }
    size_t have = 0;
    // Output beyond the buffer is read and thrown away. If reading stopped when out was full, the
    // command could block on a full pipe or be killed by SIGPIPE.
    char sink[4096];
    for (;;) {
        // Room is kept for the terminator: with size 1025, 1024 bytes are stored. Sizes 0 and 1
        // store nothing and only drain.
        int keep = have + 1 < size;
        ssize_t n = keep ? read(fds[0], out + have, size - 1 - have) : read(fds[0], sink, sizeof sink);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (keep) have += (size_t)n;
    }
    if (size > 0) out[have] = '\0';
    close(fds[0]);
    int st = 0;
    // Waiting comes after the pipe is drained; the other way round, a command with much output
    // would block in write while the parent waited for it to end.
    if (waitchild(pid, &st, 0) != pid) return -1;
    if (status != nullptr) *status = st;
    return 0;
}

/* The built-in runner: the command's output goes into the error text of a failure. */
static errinfo *builtin_run(char *const argv[])
{
    // The joined line is only for messages. The command receives argv itself, so a space in a path
    // needs no quoting.
    std::string line;
    for (char *const *a = argv; *a != nullptr; a++) {
        if (a != argv) line += ' ';
        line += *a;
    }
    if (KP_DEBUG_ON(9)) debugprintf("popen(%s)\n", line.c_str());
    char out[RUN_OUTPUT_MAX + 1];
    int status = 0;
    // Cleared so that an old errno is not reported as the cause; if the failure sets none, ENOMEM
    // stands in.
    errno = 0;
    if (kp_command_output(argv, 1, out, sizeof out, &status) != 0) {
        int err = errno ? errno : ENOMEM;
        return msg_create(errno == ECHILD ? 173269 : 173268, 15000 + err,
                          errno == ECHILD ? "Unable to retrieve exit status of command '%s': %s"
                                          : "Unable to start command '%s': %s",
                          STX_KIND_TEXT, line.c_str(), STX_KIND_ERRTEXT, kp_strerror(err));
    }
    // A command ended by a signal gets 128 plus the signal number, as in a shell: SIGKILL, 9,
    // gives 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0) return nullptr;
    return msg_create(173270, 15000 + errno, "Command '%s' exited with code %d: %s", STX_KIND_TEXT,
                      line.c_str(), STX_KIND_INT, inttostr(code), STX_KIND_TEXT, out);
}

// A configured runner must keep builtin_run's contract: null for success, otherwise an errinfo
// whose code the callers copy into their own message.
static errinfo *run_command(char *const argv[])
{
    return methods.run_command != nullptr ? methods.run_command(argv) : builtin_run(argv);
}

// Mounts a "/net/server/dir" path on a new directory below local_root. Returns null on success,
// with *folder a heap string that the caller passes to unmount_remote_path and then frees.
// Failures are told by the returned errinfo, with *folder left null; *error is only set to 0.
errinfo *mount_remote_path_prefix(const char *path, void *, void *, const char *local_root,
                                  const char *prefix, int *error, char **folder)
{
    if (error != nullptr) *error = 0;
    if (folder != nullptr) *folder = nullptr;
    if (prefix == nullptr) prefix = "";
    if (local_root == nullptr) local_root = "";
    if (KP_DEBUG_ON(9)) {
        debugprintf("mount_remote_path: path = %s\n", path ? path : "(null)");
        debugprintf("mount_remote_path: local_path_root = %s\n", local_root);
        debugprintf("mount_remote_path: prefix = %s\n", prefix);
    }
    if (path == nullptr || strncmp(path, NET_PREFIX, strlen(NET_PREFIX)) != 0)
        return msg_create(173271, 54022, "Argument 'path' does not start with '%s'\n", STX_KIND_TEXT,
                          NET_PREFIX);
    const char *server = path + strlen(NET_PREFIX);
    const char *slash = strchr(server, '/');
    // "/net/host1//export/home" gives system_name "host1" and, once the extra slashes are skipped,
    // remote "host1:/export/home". "/net/host1" alone gives "host1:/".
    std::string system_name = slash ? std::string(server, (size_t)(slash - server)) : std::string(server);
    const char *mount_path = slash ? slash + 1 : "";
    while (*mount_path == '/')
        mount_path++;
    std::string remote = system_name + ":/" + mount_path;
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%lld", (long long)kp_time(nullptr));
    // With local_root "/tmp", prefix "kp", process 4242 and time 1700000000 this is
    // "/tmp/kp.4242.1700000000"; an empty prefix drops its dot too.
    std::string dir = std::string(local_root) + "/" + prefix + (*prefix ? "." : "") +
                      std::to_string((long)getpid()) + "." + stamp;
    if (KP_DEBUG_ON(9)) {
        debugprintf("mount_remote_path: system_name = %s\n", system_name.c_str());
        debugprintf("mount_remote_path: mount_path = %s\n", mount_path);
        debugprintf("mount_remote_path: remote_path = %s\n", remote.c_str());
        debugprintf("mount_remote_path: tmp_mount_dir = %s\n", dir.c_str());
    }
    if (kp_mkdir(dir.c_str(), 03333) != 0) {
        // errno is saved before the message is built, since the calls involved may change it.
        int err = errno;
        return msg_create(173272, 14000 + err, "Unable to create temporary mount directory '%s': %s",
                          STX_KIND_PATH, dir.c_str(), STX_KIND_ERRTEXT, kp_strerror(err));
    }
    // The casts only fit argv's type. The strings belong to remote and dir, which outlive
    // run_command.
    char *argv[] = {(char *)methods.mount_command, (char *)"-t",        (char *)"nfs",
                    (char *)remote.c_str(),        (char *)dir.c_str(), nullptr};
    errinfo *e = run_command(argv);
    if (e != nullptr) {
        // Nothing was mounted, so the directory made above is removed again.
        kp_rmdir(dir.c_str());
        return msg_create(173273, e->code, "Unable to mount '%s': %s", STX_KIND_TEXT, path, STX_KIND_ERRINFO,
                          e);
    }
    if (folder != nullptr) *folder = strdup(dir.c_str());
    return nullptr;
}

errinfo *mount_remote_path(const char *path, void *a, void *b, const char *local_root, int *error,
                           char **folder)
{
    return mount_remote_path_prefix(path, a, b, local_root, nullptr, error, folder);
}

// Unmounts folder and removes the directory. If the unmount fails the directory stays, as it may
// still be a mount point. folder itself is not freed.
errinfo *unmount_remote_path(const char *folder)
{
    if (folder == nullptr)
        return msg_create(173274, 15000 + EINVAL, "Unable to unmount '%s': %s", STX_KIND_TEXT, "",
                          STX_KIND_ERRTEXT, kp_strerror(EINVAL));
    char *argv[] = {(char *)methods.umount_command, (char *)folder, nullptr};
    errinfo *e = run_command(argv);
    if (e != nullptr)
        e = msg_create(173274, e->code, "Unable to unmount '%s': %s", STX_KIND_PATH, folder, STX_KIND_ERRINFO,
                       e);
    else
        kp_rmdir(folder);
    if (KP_DEBUG_ON(9))
        debugprintf("unmount_remote_path '%s' returning: %s\n", folder, e ? "failure" : "success");
    return e;
}

/* ---- name patterns ---- */

/* Length of the UTF-8 character at s (1 for a stray byte). */
static int char_len(const char *s)
{
    unsigned char c = (unsigned char)*s;
    int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // The terminating zero is not a continuation byte, so a character cut short at the end of the
    // string yields 1 and the caller does not step past the end.
    for (int i = 1; i < n; i++)
        if ((s[i] & 0xc0) != 0x80) return 1;
    return n;
}

/* 1 when the name position is where a leading '.' needs a literal '.'. */
static int leading_dot(const char *name, const char *at)
{
    // The test at == name comes first so that at[-1] is not read before the start of the string.
    return *at == '.' && (at == name || at[-1] == '/');
}

/*
** Matches one set at *pp (after '[') against c; advances *pp past ']'.
** -1 when the set has no closing bracket or is empty (never matches).
*/
static int match_set(const char **pp, unsigned char c)
{
    const char *p = *pp;
    int negate = 0, hit = 0;
    if (*p == '!') {
        negate = 1;
        p++;
    }
    // A ']' straight after '[' or '[!' closes an empty set; it is not taken as a literal member.
    // To include one, write it as "\]".
    if (*p == ']') return -1;
    while (*p != ']') {
        if (*p == '\0') return -1;
        unsigned char lo = (unsigned char)*p;
        if (lo == '\\') {
            if (p[1] == '\0') return -1;
            lo = (unsigned char)*++p;
        }
        p++;
        unsigned char hi = lo;
        // A '-' just before the closing bracket is an ordinary member: "[a-]" matches 'a' or '-'.
        if (*p == '-' && p[1] != ']' && p[1] != '\0') {
            p++;
            hi = (unsigned char)*p;
            if (hi == '\\' && p[1] != '\0') hi = (unsigned char)*++p;
            p++;
        }
        // There is no early exit on a hit, because the loop must still reach ']' to move *pp past
        // the set.
        if (c >= lo && c <= hi) hit = 1;
    }
    *pp = p + 1;
    return hit != negate;
}

/* Work one match may do: each star tries every position, so stars in a row
   multiply; a pattern from outside must not hold its caller for long. */
#define FMATCH_STEP_BUDGET (1L << 20)

/* The full matcher from pattern p and name n; quotes makes quotes literal-text
   markers; budget counts the steps left (none left: no match). 1, 0 or -1. */
static int match_full(const char *name, const char *p, const char *n, int quotes, long *budget)
{
    // Recursive calls start with no open quote, which holds because the star case is reached only
    // outside quotes.
    char quote = 0;
    while (*p != '\0') {
        // The budget is shared through the pointer by all the recursive calls, so it bounds the
        // whole match and not each branch.
        if (--*budget < 0) return 0;
        if (quotes && quote == 0 && (*p == '\'' || *p == '"')) {
            quote = *p++;
            continue;
        }
        if (quote != 0) {
            if (*p == quote) {
                quote = 0;
                p++;
                continue;
            }
            if (*n != *p) return 0;
            p++;
            n++;
            continue;
        }
        switch (*p) {
        case '*': {
            // A run of stars means the same as one; folding it here avoids a nested search for
            // each star.
            while (*p == '*')
                p++;
            // "*" does not match ".profile", but ".*" and "*.profile" do.
            if (leading_dot(name, n)) {
                /* the star covers nothing here: only a literal '.' may follow */
                return match_full(name, p, n, quotes, budget);
            }
            // Tries the shortest stretch first. For "*.c" and "x.c" the rest ".c" fails at 'x',
            // then matches from the dot.
            for (const char *s = n;; s += char_len(s)) {
                int r = match_full(name, p, s, quotes, budget);
                if (r != 0) return r;
                if (*s == '\0' || *s == '/') return 0;
            }
        }
        case '?':
            if (*n == '\0' || *n == '/' || leading_dot(name, n)) return 0;
            p++;
            n += char_len(n);
            break;
        case '[': {
            if (*n == '\0' || *n == '/' || leading_dot(name, n)) return 0;
            p++;
            int r = match_set(&p, (unsigned char)*n);
            // A malformed set makes this attempt fail with 0; it is not passed on as -1.
            if (r <= 0) return 0;
            n++;
            break;
        }
        case '\\':
            if (p[1] == '\0') return 0;
            p++;
            /* fall through */
        default:
            // At the end of the name *n is zero and differs from any pattern character, so n
            // cannot run past the terminator.
            if (*n != *p) return 0;
            p++;
            n++;
        }
    }
    if (quote != 0) return -1;
    // The whole name must be used up: "ab" does not match "abc".
    return *n == '\0';
}

/* Quotes stay ordinary characters unless the pattern needs the full matcher. */
static int needs_full(const char *pattern, const char *name)
{
    // The name counts as well as the pattern: "'a'*" treats its quotes as markers against "a/b",
    // but as plain characters against "abc".
    return strpbrk(pattern, "?[]\\") != nullptr || strchr(name, '/') != nullptr;
}

// Returns 1 for a match, 0 for none and -1 for a null argument or an unclosed quote.
int fmatch(const char *pattern, const char *name)
{
    if (pattern == nullptr || name == nullptr) return -1;
    int quotes = needs_full(pattern, name);
    if (quotes) {
        /* an open quote anywhere makes the pattern unusable, whatever the name */
        char q = 0;
        for (const char *p = pattern; *p; p++) {
            // A backslash escapes a quote only outside quotes; inside them it is plain text, as in
            // match_full.
            if (q == 0 && *p == '\\' && p[1] != '\0')
                p++;
            else if (q == 0 && (*p == '\'' || *p == '"'))
                q = *p;
            else if (q != 0 && *p == q)
                q = 0;
        }
        // Checked before matching because match_full would return 0 at the first mismatch without
        // reaching the open quote.
        if (q != 0) return -1;
    }
    long budget = FMATCH_STEP_BUDGET;
    return match_full(name, pattern, name, quotes, &budget);
}
