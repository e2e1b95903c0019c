/* restore_gate.c: an LD_PRELOAD library that holds the program it is loaded
 * into right after a call made an entry appear under a name, so that a test
 * acts on that name at a known step of a restore, not in a timing loop.
 *
 * After the real call returned success, a call is a match when its name is in
 * RESTORE_GATE_CALLS (comma-separated; unset or empty: the creating calls
 * symlinkat, mknodat, openat, renameat, renameat2, linkat, mkdirat) and the
 * last name of the entry it made matches one of the fnmatch patterns of
 * RESTORE_GATE_NAME ('|'-separated, no flags: '*' matches a leading dot).
 * The calls are reported by their *at name: symlink is "symlinkat", mknod,
 * mkfifo and mkfifoat are "mknodat", open and openat with O_CREAT (fortified
 * too) are "openat", rename "renameat", link "linkat", mkdir "mkdirat". Only
 * when listed in RESTORE_GATE_CALLS: "openpath" (an open with O_PATH),
 * "fchown" and "fchownat" (an owner given), "readlinkat" (a link read back,
 * readlink too; the gate holds after the read, before its text is used); a call on a descriptor takes its
 * name from /proc/self/fd (an unnamed file's there is "#INODE (deleted)").
 *
 * On a match the program writes one line "<call> <path>" to the FIFO
 * RESTORE_GATE_READY (path: the folder descriptor's path, '/', the name as
 * passed; the descriptor's path for a call on a descriptor) and blocks until
 * it reads one byte from the FIFO RESTORE_GATE_GO (or its end). The first
 * RESTORE_GATE_TIMES matches of the process are held (1 unless set), one at a
 * time whatever the thread; every later call passes. errno is kept.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;
static int gate_held;
static __thread int gate_inside;

/* The next definition of NAME, a function RET ARGS. */
#define REAL(name, ret, args)                                                                                     \
    static ret(*real_##name) args;                                                                                \
    if (real_##name == NULL) real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name)

static int listed(const char *call)
{
    const char *calls = getenv("RESTORE_GATE_CALLS");
    if (calls == NULL || *calls == '\0') {
        static const char *const creating[] = {"symlinkat", "mknodat", "openat", "renameat",
                                               "renameat2", "linkat", "mkdirat"};
        for (size_t i = 0; i < sizeof(creating) / sizeof(creating[0]); i++)
            if (strcmp(creating[i], call) == 0) return 1;
        return 0;
    }
    size_t n = strlen(call);
    for (const char *p = calls; *p != '\0';) {
        const char *end = strchr(p, ',');
        size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
        if (len == n && strncmp(p, call, n) == 0) return 1;
        if (end == NULL) break;
        p = end + 1;
    }
    return 0;
}

static int named(const char *leaf)
{
    const char *patterns = getenv("RESTORE_GATE_NAME");
    if (patterns == NULL || *patterns == '\0') return 0;
    char one[PATH_MAX];
    for (const char *p = patterns;;) {
        const char *end = strchr(p, '|');
        size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
        if (len < sizeof(one)) {
            memcpy(one, p, len);
            one[len] = '\0';
            if (fnmatch(one, leaf, 0) == 0) return 1;
        }
        if (end == NULL) return 0;
        p = end + 1;
    }
}

static void fdpath(int fd, char *out, size_t size)
{
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(self, out, size - 1);
    out[n > 0 ? (size_t)n : 0] = '\0';
}

/* The gate for an entry made as NAME in the folder DIR (a descriptor, or
 * AT_FDCWD), or on the descriptor FD when NAME is NULL. */
static void gate(const char *call, int dir, const char *name, int fd)
{
    if (gate_inside || !listed(call)) return;
    const int saved = errno;
    gate_inside = 1;
    char path[2 * PATH_MAX + 2];
    if (name == NULL) {
        fdpath(fd, path, sizeof(path));
    } else if (name[0] == '/' || dir == AT_FDCWD) {
        snprintf(path, sizeof(path), "%s", name);
    } else {
        char folder[PATH_MAX];
        fdpath(dir, folder, sizeof(folder));
        snprintf(path, sizeof(path), "%s/%s", folder, name);
    }
    /* The last name: an unnamed file's " (deleted)" stays part of it. */
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    const char *slash = strrchr(path, '/');
    const char *leaf = slash != NULL ? slash + 1 : path;
    const char *times = getenv("RESTORE_GATE_TIMES");
    const int most = times != NULL && *times != '\0' ? atoi(times) : 1;
    const char *ready = getenv("RESTORE_GATE_READY");
    const char *go = getenv("RESTORE_GATE_GO");
    if (ready != NULL && go != NULL && named(leaf)) {
        pthread_mutex_lock(&gate_lock);
        if (gate_held < most) {
            gate_held++;
            REAL(open, int, (const char *, int, ...));
            int out = real_open(ready, O_WRONLY | O_CLOEXEC);
            if (out >= 0) {
                char line[sizeof(path) + 32];
                int n = snprintf(line, sizeof(line), "%s %s\n", call, path);
                if (n > 0 && write(out, line, (size_t)n) < 0) n = -1;
                close(out);
                int in = n > 0 ? real_open(go, O_RDONLY | O_CLOEXEC) : -1;
                if (in >= 0) {
                    char byte;
                    while (read(in, &byte, 1) < 0 && errno == EINTR) {
                    }
                    close(in);
                }
            }
        }
        pthread_mutex_unlock(&gate_lock);
    }
    gate_inside = 0;
    errno = saved;
}

static mode_t modearg(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

static void opened(int rc, int dir, const char *name, int flags)
{
    if (rc < 0) return;
    if ((flags & O_CREAT) != 0) gate("openat", dir, name, -1);
    else if ((flags & O_PATH) != 0) gate("openpath", dir, name, -1);
}

#define OPENAT(fn)                                                                                                \
    int fn(int dir, const char *name, int flags, ...)                                                             \
    {                                                                                                             \
        va_list ap;                                                                                               \
        va_start(ap, flags);                                                                                      \
        mode_t mode = modearg(flags, ap);                                                                         \
        va_end(ap);                                                                                               \
        REAL(fn, int, (int, const char *, int, ...));                                                           \
        int rc = real_##fn(dir, name, flags, mode);                                                               \
        opened(rc, dir, name, flags);                                                                             \
        return rc;                                                                                                \
    }
#define OPEN(fn)                                                                                                  \
    int fn(const char *name, int flags, ...)                                                                      \
    {                                                                                                             \
        va_list ap;                                                                                               \
        va_start(ap, flags);                                                                                      \
        mode_t mode = modearg(flags, ap);                                                                         \
        va_end(ap);                                                                                               \
        REAL(fn, int, (const char *, int, ...));                                                                \
        int rc = real_##fn(name, flags, mode);                                                                    \
        opened(rc, AT_FDCWD, name, flags);                                                                        \
        return rc;                                                                                                \
    }
OPENAT(openat)
OPENAT(openat64)
OPEN(open)
OPEN(open64)

int __openat_2(int dir, const char *name, int flags)
{
    REAL(__openat_2, int, (int, const char *, int));
    int rc = real___openat_2(dir, name, flags);
    opened(rc, dir, name, flags);
    return rc;
}

int __openat64_2(int dir, const char *name, int flags)
{
    REAL(__openat64_2, int, (int, const char *, int));
    int rc = real___openat64_2(dir, name, flags);
    opened(rc, dir, name, flags);
    return rc;
}

int __open_2(const char *name, int flags)
{
    REAL(__open_2, int, (const char *, int));
    int rc = real___open_2(name, flags);
    opened(rc, AT_FDCWD, name, flags);
    return rc;
}

int __open64_2(const char *name, int flags)
{
    REAL(__open64_2, int, (const char *, int));
    int rc = real___open64_2(name, flags);
    opened(rc, AT_FDCWD, name, flags);
    return rc;
}

int symlinkat(const char *target, int dir, const char *name)
{
    REAL(symlinkat, int, (const char *, int, const char *));
    int rc = real_symlinkat(target, dir, name);
    if (rc == 0) gate("symlinkat", dir, name, -1);
    return rc;
}

int symlink(const char *target, const char *name)
{
    REAL(symlink, int, (const char *, const char *));
    int rc = real_symlink(target, name);
    if (rc == 0) gate("symlinkat", AT_FDCWD, name, -1);
    return rc;
}

int mknodat(int dir, const char *name, mode_t mode, dev_t dev)
{
    REAL(mknodat, int, (int, const char *, mode_t, dev_t));
    int rc = real_mknodat(dir, name, mode, dev);
    if (rc == 0) gate("mknodat", dir, name, -1);
    return rc;
}

int mknod(const char *name, mode_t mode, dev_t dev)
{
    REAL(mknod, int, (const char *, mode_t, dev_t));
    int rc = real_mknod(name, mode, dev);
    if (rc == 0) gate("mknodat", AT_FDCWD, name, -1);
    return rc;
}

int mkfifoat(int dir, const char *name, mode_t mode)
{
    REAL(mkfifoat, int, (int, const char *, mode_t));
    int rc = real_mkfifoat(dir, name, mode);
    if (rc == 0) gate("mknodat", dir, name, -1);
    return rc;
}

int mkfifo(const char *name, mode_t mode)
{
    REAL(mkfifo, int, (const char *, mode_t));
    int rc = real_mkfifo(name, mode);
    if (rc == 0) gate("mknodat", AT_FDCWD, name, -1);
    return rc;
}

int mkdirat(int dir, const char *name, mode_t mode)
{
    REAL(mkdirat, int, (int, const char *, mode_t));
    int rc = real_mkdirat(dir, name, mode);
    if (rc == 0) gate("mkdirat", dir, name, -1);
    return rc;
}

int mkdir(const char *name, mode_t mode)
{
    REAL(mkdir, int, (const char *, mode_t));
    int rc = real_mkdir(name, mode);
    if (rc == 0) gate("mkdirat", AT_FDCWD, name, -1);
    return rc;
}

int renameat(int from, const char *old, int to, const char *name)
{
    REAL(renameat, int, (int, const char *, int, const char *));
    int rc = real_renameat(from, old, to, name);
    if (rc == 0) gate("renameat", to, name, -1);
    return rc;
}

int renameat2(int from, const char *old, int to, const char *name, unsigned int flags)
{
    REAL(renameat2, int, (int, const char *, int, const char *, unsigned int));
    int rc = real_renameat2(from, old, to, name, flags);
    if (rc == 0) gate("renameat2", to, name, -1);
    return rc;
}

int rename(const char *old, const char *name)
{
    REAL(rename, int, (const char *, const char *));
    int rc = real_rename(old, name);
    if (rc == 0) gate("renameat", AT_FDCWD, name, -1);
    return rc;
}

int linkat(int from, const char *old, int to, const char *name, int flags)
{
    REAL(linkat, int, (int, const char *, int, const char *, int));
    int rc = real_linkat(from, old, to, name, flags);
    if (rc == 0) gate("linkat", to, name, -1);
    return rc;
}

int link(const char *old, const char *name)
{
    REAL(link, int, (const char *, const char *));
    int rc = real_link(old, name);
    if (rc == 0) gate("linkat", AT_FDCWD, name, -1);
    return rc;
}

ssize_t readlinkat(int dir, const char *name, char *buf, size_t size)
{
    REAL(readlinkat, ssize_t, (int, const char *, char *, size_t));
    ssize_t rc = real_readlinkat(dir, name, buf, size);
    if (rc >= 0) gate("readlinkat", dir, name, -1);
    return rc;
}

ssize_t readlink(const char *name, char *buf, size_t size)
{
    REAL(readlink, ssize_t, (const char *, char *, size_t));
    ssize_t rc = real_readlink(name, buf, size);
    if (rc >= 0) gate("readlinkat", AT_FDCWD, name, -1);
    return rc;
}

ssize_t __readlinkat_chk(int dir, const char *name, char *buf, size_t size, size_t room)
{
    REAL(__readlinkat_chk, ssize_t, (int, const char *, char *, size_t, size_t));
    ssize_t rc = real___readlinkat_chk(dir, name, buf, size, room);
    if (rc >= 0) gate("readlinkat", dir, name, -1);
    return rc;
}

ssize_t __readlink_chk(const char *name, char *buf, size_t size, size_t room)
{
    REAL(__readlink_chk, ssize_t, (const char *, char *, size_t, size_t));
    ssize_t rc = real___readlink_chk(name, buf, size, room);
    if (rc >= 0) gate("readlinkat", AT_FDCWD, name, -1);
    return rc;
}

int fchown(int fd, uid_t uid, gid_t gid)
{
    REAL(fchown, int, (int, uid_t, gid_t));
    int rc = real_fchown(fd, uid, gid);
    if (rc == 0) gate("fchown", -1, NULL, fd);
    return rc;
}

int fchownat(int dir, const char *name, uid_t uid, gid_t gid, int flags)
{
    REAL(fchownat, int, (int, const char *, uid_t, gid_t, int));
    int rc = real_fchownat(dir, name, uid, gid, flags);
    if (rc == 0) {
        if ((flags & AT_EMPTY_PATH) != 0 && name[0] == '\0') gate("fchownat", -1, NULL, dir);
        else gate("fchownat", dir, name, -1);
    }
    return rc;
}
