/*
** The appliance as a local folder: opening appliance folders, resolving paths
** strictly beneath them (no "..", no symbolic link followed), side files of
** metadata kept under ".zqpstub/meta", and the byte-moving helpers of clones,
** syntheses and file copies.
*/
#include "platform/quoralink/ql_internal.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <map>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// Guards g_apps and the falling of a reference count to zero. ql_app_open keeps it for its whole
// search-or-create, so two threads cannot build two objects for one folder.
pthread_mutex_t g_apps_lock = PTHREAD_MUTEX_INITIALIZER;
// Open appliances by folder path, one object per folder in this process. The map is made at the
// first ql_app_open and kept even when it is empty; ql_app_release takes an entry out with its
// last reference.
std::map<std::string, ql_appliance *> *g_apps;

/*
** Opens relpath beneath dirfd without following any symbolic link and without
** leaving dirfd; -1 with errno on failure.
*/
int beneath_open(int dirfd, const std::string &relpath, int flags, int mode)
{
    // Remembers for the whole process that the kernel lacks openat2, so the failing call is not
    // repeated at each open. Threads that race here at worst each find it out for themselves.
    static std::atomic<int> have_openat2{1};
    flags |= O_CLOEXEC;
    if (have_openat2.load()) {
        struct open_how how;
        memset(&how, 0, sizeof(how));
        how.flags = (uint64_t)flags;
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? (uint64_t)mode : 0;
        // The kernel itself refuses a path that climbs out of dirfd or meets a link at any
        // component, the last one included, so there is no gap between a check and the open.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd;
        // With RESOLVE_BENEATH the kernel answers EAGAIN when a rename elsewhere may have
        // disturbed the walk; that says nothing about the path, so the call is simply repeated.
        do {
            fd = syscall(SYS_openat2, dirfd, relpath.c_str(), &how, sizeof(how));
        } while (fd < 0 && errno == EAGAIN);
        // Only ENOSYS leads to the walk below. Other errors, such as a missing file or a refused
        // link, are the answer, with errno left for the caller.
        if (fd >= 0 || errno != ENOSYS) return (int)fd;
        have_openat2.store(0);
    }
    /* Older kernels: one component at a time, each refused when it is a link. */
    int cur = dirfd;
    // For "a/b/c" the walk opens a and b as O_PATH folders, each relative to the one before, and
    // then c with the caller's flags. Only that last open can create a file or ask for read or
    // write access.
    size_t pos = 0;
    while (true) {
        size_t slash = relpath.find('/', pos);
        std::string comp = relpath.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        int fd;
        if (slash == std::string::npos) {
            fd = openat(cur, comp.c_str(), flags | O_NOFOLLOW, mode);
        } else {
            fd = openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // errno is saved first because the close may change it. The caller's dirfd is spared; each
        // folder opened on the way is closed once its child has been tried.
        int err = errno;
        if (cur != dirfd) close(cur);
        if (fd < 0 || slash == std::string::npos) {
            errno = err;
            return fd;
        }
        cur = fd;
        pos = slash + 1;
    }
}

/* Makes every folder of relpath beneath dirfd; 0 or -1 with errno. */
int beneath_mkdirs(int dirfd, const std::string &relpath)
{
    size_t pos = 0;
    while (pos < relpath.size()) {
        size_t slash = relpath.find('/', pos);
        // When no slash is left, slash is npos and the prefix is the whole path, which makes this
        // the last round.
        std::string prefix = relpath.substr(0, slash);
        int pfd;
        std::string leaf;
        size_t last = prefix.rfind('/');
        if (last == std::string::npos) {
            pfd = dirfd;
            leaf = prefix;
        } else {
            pfd = beneath_open(dirfd, prefix.substr(0, last), O_PATH | O_DIRECTORY, 0);
            if (pfd < 0) return -1;
            leaf = prefix.substr(last + 1);
        }
        int rc = mkdirat(pfd, leaf.c_str(), 0700);
        int err = errno;
        if (pfd != dirfd) close(pfd);
        // EEXIST is the usual case, as most prefixes are there already, and it also covers another
        // process making the same folder first. If the name belongs to a file, the next open
        // through it with O_DIRECTORY fails.
        if (rc != 0 && err != EEXIST) {
            errno = err;
            return -1;
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return 0;
}

/* A removed file whose shared bytes may be let go: the store's id of it. */
struct gone_file {
    uint64_t id;
};

/* Removes relpath beneath dirfd with everything below it; 0 or -1 with errno. Files whose last
   name went are added to gone when it is given (a is their appliance). */
int beneath_remove_tree(int dirfd, const std::string &relpath, ql_appliance *a = nullptr,
                        std::vector<gone_file> *gone = nullptr)
{
    std::string parent, leaf = relpath;
    size_t last = relpath.rfind('/');
    int pfd = dirfd;
    if (last != std::string::npos) {
        parent = relpath.substr(0, last);
        leaf = relpath.substr(last + 1);
        pfd = beneath_open(dirfd, parent, O_PATH | O_DIRECTORY, 0);
        if (pfd < 0) return -1;
    }
    struct stat st;
    // The name itself is examined, not what it points to: a symbolic link lands in the file branch
    // below and is unlinked, while its target stays.
    int rc = fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc == 0 && S_ISDIR(st.st_mode)) {
        int fd = openat(pfd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!d && fd >= 0) close(fd);
        // Names are gathered and the stream closed before anything is removed, so the folder is
        // not changed while it is being read and no stream stays open during the recursion.
        std::vector<std::string> names;
        if (d) {
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
            closedir(d);
        }
        // A failing child does not stop its siblings: as much as possible is removed, rc remembers
        // the failure, and the folder itself is then left in place.
        for (const std::string &n : names) {
            if (beneath_remove_tree(dirfd, relpath + "/" + n, a, gone) != 0) rc = -1;
        }
        if (rc == 0) rc = unlinkat(pfd, leaf.c_str(), AT_REMOVEDIR);
    } else if (rc == 0) {
        // The id has to be asked for while the name still leads to the file, but it is handed to
        // the caller only once the unlink has succeeded; otherwise shared bytes would be let go
        // for a file that still exists.
        gone_file g = {0};
        bool last = gone && ql_share_gone_id(a, pfd, leaf.c_str(), &st, &g.id);
        ql_sums_gone(a, pfd, leaf.c_str(), &st);
        rc = unlinkat(pfd, leaf.c_str(), 0);
        if (rc == 0 && last) gone->push_back(g);
    }
    // Callers build their message from errno, so it is carried across the close.
    int err = errno;
    if (pfd != dirfd) close(pfd);
    errno = err;
    return rc;
}

// Two lower-case digits per byte: "ab" becomes "6162". Side files are lines of key=value, and a
// tag or attribute holding a newline or "=" would break them if written as it is.
std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses hex: "6162" gives "ab". Digits are taken in pairs, and a single digit left at the end
// is ignored.
std::string unhex(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        out += (char)strtoul(b, nullptr, 16);
    }
    return out;
}

// Decides whether a side file is needed at all. A field added to ql_meta must be tested here as
// well as written in meta_write_locked and read in ql_meta_read; left out here, a record holding
// only that field would count as default and its side file would be removed.
bool meta_is_default(const ql_meta &m)
{
    return m.retain_until == 0 && m.tier == 1 && m.tier_marked == 0 && m.segment_type == 0 &&
           m.tag_kind == 0 && m.numeric_tag == 0 && m.tag.empty() && m.replica_of.empty() && m.xattrs.empty();
}

// Reads from the current position to the end. An interrupted read goes round the loop again with
// nothing appended.
std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, (size_t)n);
    return text;
}

/*
** The code of metadata that was not recorded. A caller that is told 0 relies on
** it (a retention lock above all), so every failure to record is reported.
*/
int meta_failed(const std::string &rel, const char *what, int err)
{
    /* A full folder is said as such: the caller tells its user why. */
    int code = ql_errno_code(err);
    return ql_fail(code == ZQP_ERR_NOSPACE || code == ZQP_ERR_QUOTA ? code : ZQP_ERR_SYSCALL,
                   "metadata of '%s' not recorded: %s: %s", rel.c_str(), what, strerror(err));
}

/* Writes the side file of rel (removes it when m holds only defaults). Lock held; 0 or a code. */
int meta_write_locked(ql_appliance *a, const std::string &rel, const ql_meta &m)
{
    // The tree below "meta" mirrors the appliance: the record of "su1/a" is the file "meta/su1/a".
    // The prefix also guarantees a slash, so last is valid even for a name without one.
    std::string path = "meta/" + rel;
    size_t last = path.rfind('/');
    if (meta_is_default(m)) {
        /* Nothing to remove where no metadata folder exists. */
        if (a->privfd < 0) return 0;
        // A missing metadata folder means there is no side file to remove, which is success. The
        // same holds for ENOENT at the unlink below.
        int pfd = beneath_open(a->privfd, path.substr(0, last), O_PATH | O_DIRECTORY, 0);
        if (pfd < 0)
            return errno == ENOENT || errno == ENOTDIR ? 0 : meta_failed(rel, "metadata folder", errno);
        int rc = 0;
        if (unlinkat(pfd, path.c_str() + last + 1, 0) != 0 && errno != ENOENT)
            rc = meta_failed(rel, "remove", errno);
        close(pfd);
        return rc;
    }
    // Values that differ from the defaults cannot be kept without the private folder, so this is
    // an error, whereas the default case above succeeds because there is nothing to keep.
    if (a->privfd < 0) return meta_failed(rel, "the appliance's own folder cannot be used", ENOTDIR);
    std::string text;
    char line[128];
    // Only fields that differ from the defaults are written: tier 2 and tag "ab" give the two
    // lines "tier=2" and "tag=6162". ql_meta_read depends on this, since a missing key leaves the
    // field as ql_meta() sets it.
    if (m.retain_until) {
        snprintf(line, sizeof(line), "retain_until=%lld\n", (long long)m.retain_until);
        text += line;
    }
    if (m.tier != 1) text += "tier=" + std::to_string(m.tier) + "\n";
    if (m.tier_marked) text += "tier_marked=1\n";
    if (m.segment_type) text += "segment_type=" + std::to_string(m.segment_type) + "\n";
    if (m.tag_kind) text += "tag_kind=" + std::to_string(m.tag_kind) + "\n";
    if (m.numeric_tag) text += "numeric_tag=" + std::to_string(m.numeric_tag) + "\n";
    if (!m.tag.empty()) text += "tag=" + hex(m.tag) + "\n";
    if (!m.replica_of.empty()) text += "replica_of=" + hex(m.replica_of) + "\n";
    for (auto &x : m.xattrs)
        text += "x." + hex(x.first) + "=" + hex(x.second) + "\n";
    if (beneath_mkdirs(a->privfd, path.substr(0, last)) != 0)
        return meta_failed(rel, "metadata folder", errno);
    int pfd = beneath_open(a->privfd, path.substr(0, last), O_PATH | O_DIRECTORY, 0);
    if (pfd < 0) return meta_failed(rel, "metadata folder", errno);
    std::string leaf = path.substr(last + 1);
    // The temporary file lies in the same folder as the side file, so the rename stays within one
    // file system. Process and thread id in the name keep two writers from using the same
    // temporary file.
    std::string tmp =
        "." + leaf + ".tmp." + std::to_string(getpid()) + "." + std::to_string((long)syscall(SYS_gettid));
    int rc = 0;
    int fd = openat(pfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        rc = meta_failed(rel, "side file", errno);
    } else {
        ssize_t n = write(fd, text.data(), text.size());
        // A short write sets no errno, so it is reported as a full disk, the usual reason for one.
        int err = n < 0 ? errno : ENOSPC;
        close(fd);
        /* A side file is replaced whole, so a reader in another process never sees half of one. */
        if (n != (ssize_t)text.size())
            rc = meta_failed(rel, "side file", err);
        else if (renameat(pfd, tmp.c_str(), pfd, leaf.c_str()) != 0)
            rc = meta_failed(rel, "side file", errno);
        // After any failure the temporary file is removed; a side file that was there before is
        // still whole, as only the rename replaces it.
        if (rc) unlinkat(pfd, tmp.c_str(), 0);
    }
    close(pfd);
    return rc;
}

// Whether any side file at or below this folder holds a retention end later than now. Takes
// ownership of metafd_dir: closedir, or the close after a failed fdopendir, ends it, so the caller
// must not close it.
int tree_locked(int metafd_dir, int64_t now)
{
    DIR *d = fdopendir(metafd_dir);
    if (!d) {
        close(metafd_dir);
        return 0;
    }
    int locked = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            // The recursive call closes fd itself; only the file branch closes it here.
            locked = tree_locked(fd, now);
        } else {
            std::string text = read_all(fd);
            close(fd);
            // The key counts only at the start of a line. Free text in a side file is hex, so a
            // tag that spells "retain_until=" cannot match. The number begins 13 characters on,
            // the length of the key with its "=".
            const char *p = strstr(text.c_str(), "retain_until=");
            if ((p == text.c_str() || (p && p[-1] == '\n')) && strtoll(p + 13, nullptr, 10) > now) locked = 1;
        }
        // One lock is enough to lock the whole tree, so the search ends at the first.
        if (locked) break;
    }
    closedir(d);
    return locked;
}

/* Whether ZQPSTUB_MAKE_APPLIANCE names host (any letter case): the login that
   stores an appliance's password makes that appliance. Read at each call, as
   the program sets it just before that login. */
bool asked_to_make(const char *host)
{
    const char *v = getenv("ZQPSTUB_MAKE_APPLIANCE");
    return v != nullptr && *v != '\0' && strcasecmp(v, host) == 0;
}

} // namespace

/* ---- Appliances ---- */

ql_appliance *ql_app_open(const char *host, bool create, int *code)
{
    if (!host || !*host) {
        *code = ql_fail(ZQP_ERR_SYSCALL, "no host given");
        return nullptr;
    }
    std::string folder;
    if (host[0] == '/') {
        folder = host;
        // Trailing slashes are cut because the text is the key of g_apps: "/srv/q/" and "/srv/q"
        // have to find the same object. A lone "/" stays.
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
    } else {
        std::string h = host;
        // A host name has to be exactly one component; "." would name the root of the appliances
        // itself and ".." the folder above it.
        if (h.find('/') != std::string::npos || h == "." || h == "..") {
            *code = ql_fail(ZQP_ERR_SYSCALL, "invalid host name '%s'", host);
            return nullptr;
        }
        // Host names do not depend on letter case, so "NAS1" and "nas1" share one folder and one
        // entry in g_apps.
        for (char &c : h)
            c = (char)tolower((unsigned char)c);
        folder = ql_cfg().root + "/" + h;
    }
    pthread_mutex_lock(&g_apps_lock);
    if (!g_apps) g_apps = new std::map<std::string, ql_appliance *>;
    auto it = g_apps->find(folder);
    if (it != g_apps->end()) {
        it->second->refs.fetch_add(1);
        ql_appliance *a = it->second;
        pthread_mutex_unlock(&g_apps_lock);
        return a;
    }
    /* A named appliance is made only where asked for, so that a mistyped name
       is an unknown host as on a network, never a new appliance taking a full
       backup. A folder given as the host is made as asked. */
    bool named = host[0] != '/';
    if (create && named && !ql_cfg().make_appliances) create = asked_to_make(host);
    if (create) {
        /* Each missing folder of the path is made in turn (mkdir -p), for
           its owner alone: the folder holds copies of every file backed up.
           An appliance made below the root is named, so that its user knows
           where the backups are kept. */
        bool made = false;
        // For "/srv/q" this makes "/srv" and then "/srv/q". Failures are not examined here, as a
        // folder that exists is one of them and the open below reports a path that cannot be used.
        // made is set anew each round, so it ends up telling whether the last folder, the
        // appliance itself, is new.
        for (size_t pos = 1; pos <= folder.size(); pos++) {
            if (pos == folder.size() || folder[pos] == '/') made = mkdir(folder.substr(0, pos).c_str(), 0700) == 0;
        }
        if (made && named)
            fprintf(stderr, "The appliance stand-in keeps appliance '%s' in the folder %s (made now).\n", host,
                    folder.c_str());
    }
    // O_PATH gives a handle that serves as the base of other opens and for fstat, but cannot be
    // read or listed; ql_open_at therefore opens "." through it when the root itself is wanted.
    int rootfd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) {
        int err = errno;
        pthread_mutex_unlock(&g_apps_lock);
        /* A missing named appliance is what a network answers for a name it does not know. */
        if (named && err == ENOENT)
            *code = ql_fail(ZQP_ERR_SYSCALL,
                            "Can't connect to NFS server '%s': %s (the appliance stand-in has no appliance '%s',"
                            " no folder %s: keladmin keycoffer -set -d=%s -u=USER -s=/UNIT makes it)",
                            host, gai_strerror(EAI_NONAME), host, folder.c_str(), host);
        else
            *code = ql_fail(ZQP_ERR_SYSCALL, "Can't reach the data target folder '%s': %s", folder.c_str(),
                            strerror(err));
        return nullptr;
    }
    // Still under g_apps_lock: the object is complete before the map shows it to another thread.
    ql_appliance *a = new ql_appliance;
    a->refs.store(1);
    a->folder = folder;
    a->rootfd = rootfd;
    // The result is not checked because the folder usually exists. What counts is the open that
    // follows; if it fails, privfd is -1, and the functions below test for that before they use
    // metadata, facts or the log.
    mkdirat(rootfd, ".zqpstub", 0700);
    a->privfd = openat(rootfd, ".zqpstub", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    a->lockfd =
        a->privfd >= 0 ? openat(a->privfd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    pthread_mutex_init(&a->meta_lock, nullptr);
    // -1 marks a descriptor that is not open, which is how ql_app_release knows whether there is
    // one to close.
    a->sharefd.store(-1);
    a->reflink.store(-1);
    pthread_mutex_init(&a->share_lock, nullptr);
    (*g_apps)[folder] = a;
    pthread_mutex_unlock(&g_apps_lock);
    return a;
}

// Takes no lock, so the caller must already hold a reference; without one, ql_app_release could be
// deleting the object at the same moment. A new user without a reference goes through ql_app_open.
void ql_app_hold(ql_appliance *a)
{
    a->refs.fetch_add(1);
}

// Null is accepted and ignored. Count, map entry and deletion change under one lock, so
// ql_app_open cannot find an appliance in the map while it is being taken down.
void ql_app_release(ql_appliance *a)
{
    if (!a) return;
    pthread_mutex_lock(&g_apps_lock);
    if (a->refs.fetch_sub(1) == 1) {
        g_apps->erase(a->folder);
        close(a->rootfd);
        if (a->privfd >= 0) close(a->privfd);
        if (a->lockfd >= 0) close(a->lockfd);
        if (a->sharefd.load() >= 0) close(a->sharefd.load());
        for (auto &d : a->donor_fds)
            close(d.second);
        pthread_mutex_destroy(&a->meta_lock);
        pthread_mutex_destroy(&a->share_lock);
        delete a;
    }
    pthread_mutex_unlock(&g_apps_lock);
}

// To be called in each phase around a fork, with stub_fork_lock handling g_apps_lock. The rest is
// for the child, where only the forking thread lives on: a mutex held by another thread would stay
// locked for good, so both are set up afresh. The inherited lock descriptor is closed rather than
// unlocked, because LOCK_UN would also drop the parent's lock.
void ql_apps_fork(int phase)
{
    stub_fork_lock(&g_apps_lock, phase);
    if (phase != STUB_FORK_CHILD || !g_apps) return;
    for (auto &kv : *g_apps) {
        ql_appliance *a = kv.second;
        pthread_mutex_init(&a->meta_lock, nullptr);
        pthread_mutex_init(&a->share_lock, nullptr);
        /* A flock belongs to the open file description, which the child shares
           with its parent: the child needs a description of its own. */
        if (a->lockfd >= 0) close(a->lockfd);
        a->lockfd =
            a->privfd >= 0 ? openat(a->privfd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    }
}

// Two layers are needed: the mutex keeps out threads of this process, which share lockfd and so
// would not be stopped by flock, and flock keeps out other processes. Not recursive: a thread that
// calls this twice, or calls ql_meta_update or ql_meta_remove while holding it, waits for itself.
// Without a lock file only the mutex protects.
void ql_app_lock(ql_appliance *a)
{
    pthread_mutex_lock(&a->meta_lock);
    if (a->lockfd >= 0)
        while (flock(a->lockfd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

// Undoes ql_app_lock in reverse order, so the next thread to get the mutex finds the file lock
// already given up by this one.
void ql_app_unlock(ql_appliance *a)
{
    if (a->lockfd >= 0) flock(a->lockfd, LOCK_UN);
    pthread_mutex_unlock(&a->meta_lock);
}

// Looks for a value first in the appliance's "facts" file, then in the environment variable env,
// then takes def, which must not be null. The file is read at each call, so a change to it takes
// effect at once. A variable that is set but empty counts as a value.
std::string ql_fact(ql_appliance *a, const char *key, const char *env, const char *def)
{
    if (a && a->privfd >= 0) {
        int fd = openat(a->privfd, "facts", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            std::string text = read_all(fd);
            close(fd);
            size_t pos = 0, klen = strlen(key);
            while (pos < text.size()) {
                size_t nl = text.find('\n', pos);
                if (nl == std::string::npos) nl = text.size();
                std::string line = text.substr(pos, nl - pos);
                // The "=" must follow the key directly: for key "size" the line "size=5" gives
                // "5", while "sizes=5" is passed over. The length test comes first so that
                // line[klen] exists. The first matching line wins.
                if (line.size() > klen && line.compare(0, klen, key) == 0 && line[klen] == '=')
                    return line.substr(klen + 1);
                pos = nl + 1;
            }
        }
    }
    const char *v = env ? getenv(env) : nullptr;
    return v ? std::string(v) : std::string(def);
}

// Adds one line: time, process id, text. It goes out in a single write with O_APPEND, which places
// it at the end of the file as it then is, so processes that log together do not overwrite each
// other.
int ql_app_log(ql_appliance *a, const char *text)
{
    if (a->privfd < 0) return ql_fail(ZQP_ERR_SYSCALL, "appliance log not writable");
    int fd = openat(a->privfd, "appliance.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ql_fail(ql_errno_code(errno), "appliance log: %s", strerror(errno));
    std::string line =
        std::to_string((long long)ql_now()) + " " + std::to_string(getpid()) + " " + text + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    int err = errno;
    close(fd);
    if (n != (ssize_t)line.size()) return ql_fail(ql_errno_code(err), "appliance log: %s", strerror(err));
    return 0;
}

/* ---- Paths ---- */

static void split_into(const char *text, std::vector<std::string> *parts)
{
    if (!text) return;
    const char *p = text;
    while (*p) {
        while (*p == '/')
            p++;
        const char *s = p;
        while (*p && *p != '/')
            p++;
        if (p > s) parts->push_back(std::string(s, (size_t)(p - s)));
    }
}

// Joins unit and path into one relative name: unit "/su1" and path "/a//b" give parts su1, a, b
// and rel "su1/a/b". With nothing but slashes rel is empty and means the appliance folder itself,
// which the other functions treat as a case of its own. On failure out may hold part of the result
// and must not be used.
int ql_resolve(const zqp_path_t *path, ql_rpath *out)
{
    out->rel.clear();
    out->parts.clear();
    if (!path) return ql_fail(ZQP_ERR_INVALID, "no path record");
    /* A null path is no path, not the unit's root (a null unit is allowed: the path names it). */
    if (!path->path) return ql_fail(ZQP_ERR_INVALID, "no path in the path record");
    split_into(path->storage_unit, &out->parts);
    split_into(path->path, &out->parts);
    for (size_t i = 0; i < out->parts.size(); i++) {
        const std::string &c = out->parts[i];
        // Refused as text before any file is touched. The same check covers both unit and path, as
        // their parts are already in one list.
        if (c == "." || c == "..")
            return ql_fail(ZQP_ERR_ACCESS, "path component '%s' refused in '%s'", c.c_str(),
                           ql_path_text(path).c_str());
        if (c.size() > 255) return ql_fail(ZQP_ERR_INVALID, "path component too long");
        // Keeps ".zqpstub", and with it locks and metadata, out of reach of clients. Only the
        // first component is tested; deeper names may begin with a dot. With no unit given, the
        // first part of the path is the one tested.
        if (i == 0 && c[0] == '.') return ql_fail(ZQP_ERR_ACCESS, "storage unit '%s' refused", c.c_str());
        if (i) out->rel += '/';
        out->rel += c;
    }
    if (out->rel.size() > 4000) return ql_fail(ZQP_ERR_INVALID, "path too long");
    return 0;
}

// The path as the client gave it, for messages: nothing is resolved or refused, only a missing
// leading slash is added. Unit "su1" and path "a" give "/su1/a".
std::string ql_path_text(const zqp_path_t *path)
{
    if (!path) return "";
    std::string t;
    if (path->storage_unit && *path->storage_unit) {
        if (path->storage_unit[0] != '/') t += '/';
        t += path->storage_unit;
    }
    if (path->path && *path->path) {
        if (path->path[0] != '/') t += '/';
        t += path->path;
    }
    return t;
}

// Splits rel into an open parent folder and a last name, for calls such as mkdirat and fstatat.
// The leaf is not examined and may be a symbolic link, so the caller has to use calls that do not
// follow it. On success the folder is given back through ql_close_parent; on failure *dirfd is not
// set.
int ql_open_parent(ql_appliance *a, const std::string &rel, int *dirfd, std::string *leaf)
{
    size_t last = rel.rfind('/');
    if (last == std::string::npos) {
        *dirfd = a->rootfd;
        *leaf = rel;
        return 0;
    }
    int fd = beneath_open(a->rootfd, rel.substr(0, last), O_PATH | O_DIRECTORY, 0);
    if (fd < 0) {
        int err = errno;
        return ql_fail(ql_errno_code(err), "'%s': %s", rel.substr(0, last).c_str(), strerror(err));
    }
    *dirfd = fd;
    *leaf = rel.substr(last + 1);
    return 0;
}

// For a name directly in the appliance folder ql_open_parent hands out rootfd itself, which
// belongs to the appliance; closing it would cut off all its other users.
void ql_close_parent(ql_appliance *a, int dirfd)
{
    if (dirfd >= 0 && dirfd != a->rootfd) close(dirfd);
}

// On success the caller owns *osfd. It is -1 after any failure, which clone_file relies on to tell
// whether there is a target to close.
int ql_open_at(ql_appliance *a, const std::string &rel, int flags, int mode, int *osfd)
{
    *osfd = -1;
    int fd;
    if (rel.empty())
        fd = openat(a->rootfd, ".", flags | O_CLOEXEC);
    else
        fd = beneath_open(a->rootfd, rel, flags, mode);
    if (fd < 0) {
        int err = errno;
        return ql_fail(ql_errno_code(err), "'%s': %s", rel.c_str(), strerror(err));
    }
    *osfd = fd;
    return 0;
}

// A symbolic link is an error here, not a result, so callers that see success deal with something
// real. An empty rel is answered from rootfd, as there is no parent to look it up in.
int ql_lstat(ql_appliance *a, const std::string &rel, struct stat *st)
{
    if (rel.empty()) {
        if (fstat(a->rootfd, st) != 0)
            return ql_fail(ql_errno_code(errno), "appliance folder: %s", strerror(errno));
        return 0;
    }
    int dirfd;
    std::string leaf;
    int rc = ql_open_parent(a, rel, &dirfd, &leaf);
    if (rc) return rc;
    if (fstatat(dirfd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        rc = ql_fail(ql_errno_code(err), "'%s': %s", rel.c_str(), strerror(err));
    } else if (S_ISLNK(st->st_mode)) {
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' is a symbolic link, which is never followed", rel.c_str());
    }
    ql_close_parent(a, dirfd);
    return rc;
}

// Fields are narrowed to the widths of zqp_stat_t: device numbers and times are cut to 32 bits,
// and the times keep whole seconds only. The memset leaves any field not set here at zero.
void ql_fill_stat(const struct stat *st, zqp_stat_t *out)
{
    memset(out, 0, sizeof(*out));
    out->dev = (uint32_t)st->st_dev;
    out->ino = (uint64_t)st->st_ino;
    out->nlink = (uint32_t)st->st_nlink;
    out->mode = (uint32_t)st->st_mode;
    out->uid = (uint32_t)st->st_uid;
    out->gid = (uint32_t)st->st_gid;
    out->rdev = (uint32_t)st->st_rdev;
    out->size = (uint64_t)st->st_size;
    out->blksize = (uint64_t)st->st_blksize;
    out->blocks = (uint64_t)st->st_blocks;
    out->atime = (uint32_t)st->st_atim.tv_sec;
    out->mtime = (uint32_t)st->st_mtim.tv_sec;
    out->ctime = (uint32_t)st->st_ctim.tv_sec;
}

// Fills out with the entries of a folder in the order the file system gives them, not sorted. Dot
// names are hidden only in the appliance folder itself; inside a unit they are ordinary files. The
// type may be DT_UNKNOWN on file systems that do not record it in the folder.
int ql_list(ql_appliance *a, const std::string &rel, std::vector<ql_entry> *out)
{
    out->clear();
    int fd;
    int rc = ql_open_at(a, rel, O_RDONLY | O_DIRECTORY, 0, &fd);
    if (rc) return rc;
    // From here the stream owns fd, and closedir closes it; only a failed fdopendir leaves the
    // close to this function.
    DIR *d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        return ql_fail(ql_errno_code(err), "'%s': %s", rel.c_str(), strerror(err));
    }
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        /* The appliance's own folder is not part of any storage unit. */
        if (rel.empty() && e->d_name[0] == '.') continue;
        ql_entry en;
        en.name = e->d_name;
        en.ino = (uint64_t)e->d_ino;
        en.type = e->d_type;
        out->push_back(en);
    }
    closedir(d);
    return 0;
}

/* ---- Byte moving ---- */

/* Errors of a block-sharing request that only mean this file system, pair of files or range
   cannot share blocks; anything else is a real failure. */
static bool ql_cannot_share(int err)
{
    // ql_copy_range answers these by copying the bytes instead, so a file system without shared
    // blocks costs time but is no error.
    return err == EOPNOTSUPP || err == EXDEV || err == EINVAL || err == ENOTTY || err == ENOSYS;
}

/* Copies len bytes by copy_file_range, or by read and write where the pair refuses it. */
static int ql_copy_bytes(int srcfd, uint64_t soff, int dstfd, uint64_t doff, uint64_t len, uint64_t *done_out)
{
    loff_t so = (loff_t)soff, dof = (loff_t)doff;
    uint64_t done = 0;
    bool fallback = false;
    *done_out = 0;
    /* Moved in stretches, each one's write-out started behind it, so that a sync after
       a large copy waits only for the last stretch. */
    const uint64_t stretch = 64u << 20;
    while (done < len) {
        // The end of what is written so far, rounded down to 4096, so that a page still being
        // filled is not sent early. In the first round nothing is written and the call is skipped;
        // after 64 MiB from offset 0 it covers exactly those 64 MiB. It starts the writing and
        // does not wait for it.
        uint64_t whole = (doff + done) & ~(uint64_t)4095;
        if (whole > doff)
            sync_file_range(dstfd, (off64_t)doff, (off64_t)(whole - doff), SYNC_FILE_RANGE_WRITE);
        ssize_t n = copy_file_range(srcfd, &so, dstfd, &dof,
                                    (size_t)(len - done < stretch ? len - done : stretch), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EBADF) {
                // Bytes already moved stay counted in done, and the loop below goes on from there
                // by explicit offsets.
                fallback = true;
                break;
            }
            *done_out = done;
            return ql_fail(ql_errno_code(errno), "copy: %s", strerror(errno));
        }
        // The source ended before len: no error, and the caller sees the lower count.
        if (n == 0) break;
        done += (uint64_t)n;
    }
    if (fallback) {
        size_t bufsize = 1 << 20;
        char *buf = (char *)malloc(bufsize);
        if (!buf) return ql_fail(ZQP_ERR_SYSCALL, "out of memory");
        while (done < len) {
            size_t want = (size_t)(len - done < bufsize ? len - done : bufsize);
            ssize_t n = pread(srcfd, buf, want, (off_t)(soff + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                free(buf);
                *done_out = done;
                return ql_fail(ql_errno_code(errno), "copy read: %s", strerror(errno));
            }
            if (n == 0) break;
            ssize_t w = 0;
            // pwrite may take less than it is given, so the rest of the buffer is offered again. A
            // result of 0 is turned into EIO, as it would otherwise repeat without end.
            while (w < n) {
                ssize_t m = pwrite(dstfd, buf + w, (size_t)(n - w), (off_t)(doff + done + (uint64_t)w));
                if (m < 0 && errno == EINTR) continue;
                if (m <= 0) {
                    int err = m < 0 ? errno : EIO;
                    free(buf);
                    *done_out = done + (uint64_t)w;
                    return ql_fail(ql_errno_code(err), "copy write: %s", strerror(err));
                }
                w += m;
            }
            done += (uint64_t)n;
        }
        free(buf);
    }
    *done_out = done;
    return 0;
}

// Copies up to len bytes and tells in *copied how many were moved, and in *reflinked, which may be
// null, how many of them are shared blocks. A range reaching past the source's end is cut to it,
// and one starting at or after the end succeeds with 0.
int ql_copy_range(int srcfd, uint64_t soff, int dstfd, uint64_t doff, uint64_t len, uint64_t *copied,
                  uint64_t *reflinked)
{
    *copied = 0;
    if (reflinked) *reflinked = 0;
    if (len == 0) return 0;
    struct stat ss, ds;
    if (fstat(srcfd, &ss) != 0 || fstat(dstfd, &ds) != 0)
        return ql_fail(ql_errno_code(errno), "fstat: %s", strerror(errno));
    uint64_t ssize = (uint64_t)ss.st_size;
    if (soff >= ssize) return 0;
    if (len > ssize - soff) len = ssize - soff;
    uint64_t blk = ds.st_blksize > 0 ? (uint64_t)ds.st_blksize : 4096;
    /* Where the folder's file system shares blocks and both offsets sit at the same place in
       their blocks, the whole blocks of the range are shared with the source (and a last part
       block that ends both the source and the target); the edges around them are copied. */
    uint64_t head = len, middle = 0;
    // Example with blocks of 4096: soff 1000, doff 5096 and len 20000 both start 1000 into a
    // block, so head is 3096 and middle 16384, leaving 520. If the source ends at 21000 and the
    // target is no longer than 25096, the 520 join the middle. With offsets at different places in
    // their blocks, head stays len and everything is copied.
    if (soff % blk == doff % blk) {
        head = (blk - soff % blk) % blk;
        if (head > len) head = len;
        middle = (len - head) - (len - head) % blk;
        if (middle < len - head && soff + len == ssize && doff + len >= (uint64_t)ds.st_size)
            middle = len - head;
    }
    uint64_t done = 0, cloned = 0;
    int rc = ql_copy_bytes(srcfd, soff, dstfd, doff, head, &done);
    // Sharing starts only after a complete head; a source that shrank meanwhile ends the work with
    // what was moved.
    if (rc == 0 && done == head && middle > 0) {
        struct file_clone_range r;
        r.src_fd = srcfd;
        r.src_offset = soff + head;
        r.src_length = middle;
        r.dest_offset = doff + head;
        if (ioctl(dstfd, FICLONERANGE, &r) == 0) {
            cloned = middle;
            done += middle;
        } else if (!ql_cannot_share(errno)) {
            rc = ql_fail(ql_errno_code(errno), "sharing blocks: %s", strerror(errno));
        }
    }
    // Copies what is left: the last 520 bytes of the example when sharing worked, or middle and
    // rest together when it was refused, since cloned is then 0 and done still equals head.
    if (rc == 0 && done == head + cloned && done < len) {
        uint64_t more = 0;
        rc = ql_copy_bytes(srcfd, soff + done, dstfd, doff + done, len - done, &more);
        done += more;
    }
    if (reflinked) *reflinked = cloned;
    *copied = done;
    return rc;
}

// Clones one regular file, whose stat the caller passes in sst. Without overwrite there is no need
// to ask for a lock, as O_EXCL refuses an existing target.
static int clone_file(ql_appliance *a, const std::string &from, const std::string &to, bool overwrite,
                      const struct stat *sst)
{
    if (overwrite && ql_locked(a, to)) return ql_fail(ZQP_ERR_ACCESS, "'%s' is retention-locked", to.c_str());
    int src, dst;
    int rc = ql_open_at(a, from, O_RDONLY, 0, &src);
    if (rc) return rc;
    // O_TRUNC is left out on purpose of the flags: an existing file is emptied by
    // ql_share_truncate below and not behind the store's back.
    rc = ql_open_at(a, to, O_WRONLY | O_CREAT | (overwrite ? 0 : O_EXCL), (int)ql_local_mode(sst->st_mode), &dst);
    /* Cut through the store: bytes of the old file others refer to stay theirs. */
    if (rc == 0 && overwrite) rc = ql_share_truncate(a, dst, to, 0);
    if (rc) {
        if (dst >= 0) close(dst);
        close(src);
        return rc;
    }
    /* Shared blocks, references to the stored bytes or a copy, as a copied range. */
    uint64_t copied;
    ql_span whole = {0, 0, (uint64_t)sst->st_size};
    rc = ql_share_copy(a, a, src, dst, to, &whole, 1, &copied, nullptr);
    // The mode given at the open is cut by the umask and ignored for a file that exists, so it is
    // set again here.
    if (rc == 0) fchmod(dst, ql_local_mode(sst->st_mode));
    close(src);
    close(dst);
    if (rc == 0) rc = ql_meta_copy(a, from, to);
    return rc;
}

// Copies a file or a folder with everything below it, stopping at the first failure and leaving
// what was made so far. With overwrite, existing folders are merged into and files replaced;
// without it, an existing target is an error.
int ql_clone_tree(ql_appliance *a, const std::string &from, const std::string &to, bool overwrite)
{
    // The target folder is made before the source is listed, so a target inside the source would
    // turn up in that list and be cloned into itself again and again.
    if (ql_at_or_below(to, from))
        return ql_fail(ZQP_ERR_INVALID, "cannot clone '%s' into itself", from.c_str());
    struct stat st;
    int rc = ql_lstat(a, from, &st);
    if (rc) return rc;
    if (S_ISREG(st.st_mode)) return clone_file(a, from, to, overwrite, &st);
    if (!S_ISDIR(st.st_mode))
        return ql_fail(ZQP_ERR_INVALID, "'%s' is neither file nor folder", from.c_str());
    int dirfd;
    std::string leaf;
    rc = ql_open_parent(a, to, &dirfd, &leaf);
    if (rc) return rc;
    if (mkdirat(dirfd, leaf.c_str(), ql_local_mode(st.st_mode)) != 0) {
        int err = errno;
        // An existing target is accepted only if it is a real folder: AT_SYMLINK_NOFOLLOW keeps a
        // link to a folder from passing as one.
        struct stat tst;
        bool merge = err == EEXIST && overwrite &&
                     fstatat(dirfd, leaf.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(tst.st_mode);
        if (!merge) rc = ql_fail(ql_errno_code(err), "'%s': %s", to.c_str(), strerror(err));
    }
    ql_close_parent(a, dirfd);
    if (rc) return rc;
    std::vector<ql_entry> entries;
    rc = ql_list(a, from, &entries);
    for (size_t i = 0; rc == 0 && i < entries.size(); i++)
        rc = ql_clone_tree(a, from + "/" + entries[i].name, to + "/" + entries[i].name, overwrite);
    return rc;
}

int ql_remove_tree(ql_appliance *a, const std::string &rel)
{
    if (rel.empty()) return ql_fail(ZQP_ERR_ACCESS, "the appliance folder cannot be removed");
    std::vector<gone_file> gone;
    int rc = beneath_remove_tree(a->rootfd, rel, a, &gone);
    // Saved before ql_share_forget runs, which may change errno before the message is made.
    int err = errno;
    /* What went before a failure lets go of its shared bytes all the same. */
    for (const gone_file &g : gone)
        ql_share_forget(a, g.id);
    if (rc != 0) return ql_fail(ql_errno_code(err), "'%s': %s", rel.c_str(), strerror(err));
    // Side files go only after the whole tree is gone, so after a partial failure the files that
    // remain keep their records. ql_meta_remove takes the appliance lock, so the caller must not
    // hold it.
    ql_meta_remove(a, rel);
    return 0;
}

/* ---- Side files ---- */

void ql_meta_read(ql_appliance *a, const std::string &rel, ql_meta *m)
{
    *m = ql_meta();
    if (a->privfd < 0 || rel.empty()) return;
    int fd = beneath_open(a->privfd, "meta/" + rel, O_RDONLY, 0);
    if (fd < 0) return;
    struct stat st;
    // "meta/" plus a folder's name is usually itself a folder, holding the side files of what lies
    // below; it has no record to read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    std::string text = read_all(fd);
    close(fd);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // The first "=" ends the key. Attribute names are in hex after "x.", so an "=" inside one
        // cannot split the line wrongly. Lines without "=" and unknown keys are skipped.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "retain_until")
            m->retain_until = strtoll(v.c_str(), nullptr, 10);
        else if (k == "tier")
            m->tier = atoi(v.c_str());
        else if (k == "tier_marked")
            m->tier_marked = atoi(v.c_str());
        else if (k == "segment_type")
            m->segment_type = atoi(v.c_str());
        else if (k == "tag_kind")
            m->tag_kind = atoi(v.c_str());
        else if (k == "numeric_tag")
            m->numeric_tag = strtoull(v.c_str(), nullptr, 10);
        else if (k == "tag")
            m->tag = unhex(v);
        else if (k == "replica_of")
            m->replica_of = unhex(v);
        else if (k.compare(0, 2, "x.") == 0)
            m->xattrs.push_back({unhex(k.substr(2)), unhex(v)});
    }
}

// Reads, changes and writes one record under a single hold of the lock, so two updates cannot lose
// each other's change. A nonzero result of fn is returned and nothing is written. fn runs with the
// lock held and must not call anything that takes it.
int ql_meta_update(ql_appliance *a, const std::string &rel, int (*fn)(ql_meta *, void *), void *arg)
{
    if (rel.empty()) return ql_fail(ZQP_ERR_ACCESS, "the appliance folder has no metadata");
    ql_app_lock(a);
    ql_meta m;
    ql_meta_read(a, rel, &m);
    int rc = fn(&m, arg);
    if (rc == 0) rc = meta_write_locked(a, rel, m);
    ql_app_unlock(a);
    return rc;
}

void ql_meta_remove(ql_appliance *a, const std::string &rel)
{
    if (a->privfd < 0 || rel.empty()) return;
    ql_app_lock(a);
    beneath_remove_tree(a->privfd, "meta/" + rel);
    ql_app_unlock(a);
}

// Moves the record of a file, or in one rename the whole folder of side files below a folder, to
// follow a move of the files themselves. Having nothing recorded for from is success.
int ql_meta_move(ql_appliance *a, const std::string &from, const std::string &to)
{
    if (a->privfd < 0 || from.empty() || to.empty()) return 0;
    ql_app_lock(a);
    std::string f = "meta/" + from, t = "meta/" + to;
    // Old records at the target go first: a rename cannot replace a folder that is not empty, and
    // they would otherwise be taken for those of the moved file.
    beneath_remove_tree(a->privfd, t);
    size_t fl = f.rfind('/'), tl = t.rfind('/');
    int rc = 0;
    int fpd = beneath_open(a->privfd, f.substr(0, fl), O_PATH | O_DIRECTORY, 0);
    struct stat st;
    if (fpd < 0) {
        /* No folder of side files there: nothing was recorded below from. */
        if (errno != ENOENT && errno != ENOTDIR) rc = meta_failed(from, "metadata folder", errno);
    } else if (fstatat(fpd, f.c_str() + fl + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) rc = meta_failed(from, "side file", errno);
    } else if (beneath_mkdirs(a->privfd, t.substr(0, tl)) != 0) {
        rc = meta_failed(to, "metadata folder", errno);
    } else {
        int tpd = beneath_open(a->privfd, t.substr(0, tl), O_PATH | O_DIRECTORY, 0);
        if (tpd < 0) {
            rc = meta_failed(to, "metadata folder", errno);
        } else {
            if (renameat(fpd, f.c_str() + fl + 1, tpd, t.c_str() + tl + 1) != 0)
                rc = meta_failed(to, "move", errno);
            close(tpd);
        }
    }
    if (fpd >= 0) close(fpd);
    ql_app_unlock(a);
    return rc;
}

int ql_meta_copy(ql_appliance *a, const std::string &from, const std::string &to)
{
    ql_meta m;
    ql_meta_read(a, from, &m);
    /* A copy is a new file: it does not inherit the source's retention lock. */
    m.retain_until = 0;
    ql_app_lock(a);
    // Side files of an earlier folder named to would form a folder at this place, which the rename
    // in meta_write_locked could not replace with a file.
    if (a->privfd >= 0) beneath_remove_tree(a->privfd, "meta/" + to);
    int rc = meta_write_locked(a, to, m);
    ql_app_unlock(a);
    return rc;
}

// For a folder the answer is whether anything below it is locked, so an operation on the folder
// cannot get round the lock of one file in it. An empty rel asks about the whole appliance.
int ql_locked(ql_appliance *a, const std::string &rel)
{
    if (a->privfd < 0) return 0;
    int fd = beneath_open(a->privfd, rel.empty() ? std::string("meta") : "meta/" + rel, O_RDONLY, 0);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    // tree_locked closes fd on this way; the way for a single file closes it just below.
    if (S_ISDIR(st.st_mode)) return tree_locked(fd, ql_now());
    ql_meta m;
    close(fd);
    ql_meta_read(a, rel, &m);
    // The lock ends at the moment named: with retain_until equal to now the file is free, the same
    // comparison as in tree_locked.
    return m.retain_until > ql_now();
}
