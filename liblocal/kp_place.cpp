/*
** The restore's one writer of entries (see kp_place.h): scratch folders of
** its own, links and nodes made and set there, unnamed files, and the one
** rename or link that names each entry.
*/
#include "liblocal/kp_place.h"

#include "liblocal/kp_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The names entries take inside a scratch folder: one entry a folder. */
#define SCRATCH_NODE "e"
#define SCRATCH_FILE "f"

static void close_keep_errno(int fd)
{
    int e = errno;
    if (fd >= 0) close(fd);
    errno = e;
}

/* The folders this process swept already, by device and inode; a ring. */
static pthread_mutex_t swept_lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    dev_t dev;
    ino_t ino;
} swept[256];
static unsigned int swept_next;

/* 1 the first time the folder st describes is met, 0 after. */
static int first_visit(const struct stat *st)
{
    int first = 1;
    pthread_mutex_lock(&swept_lock);
    for (unsigned int i = 0; i < sizeof(swept) / sizeof(swept[0]) && first; i++)
        first = !(swept[i].dev == st->st_dev && swept[i].ino == st->st_ino);
    if (first) {
        swept[swept_next].dev = st->st_dev;
        swept[swept_next].ino = st->st_ino;
        swept_next = (swept_next + 1) % (sizeof(swept) / sizeof(swept[0]));
    }
    pthread_mutex_unlock(&swept_lock);
    return first;
}

/*
** Removes the scratch folders a killed restore left in the folder dirfd, the
** first time this process makes one there: only the caller's own 0700 ones
** in a folder no other user can write (no one else could have renamed a
** folder to such a name there), named by a process that is gone, holding no
** more than the scratch entries.
*/
static void sweep_stale(int dirfd)
{
    struct stat here;
    if (fstat(dirfd, &here) != 0 || !first_visit(&here)) return;
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : NULL;
    if (d == NULL) {
        close_keep_errno(fd);
        return;
    }
    const struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        int pid = 0;
        unsigned int draw = 0;
        char again[32];
        if (sscanf(e->d_name, ".kelrecover-%d-%8x", &pid, &draw) != 2 || pid <= 0) continue;
        snprintf(again, sizeof(again), ".kelrecover-%d-%08x", pid, draw);
        if (strcmp(again, e->d_name) != 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
        int old = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (old >= 0 && fstat(old, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
            st.st_nlink == 2 && kp_folder_closed(&here, st.st_uid)) {
            (void)unlinkat(old, SCRATCH_NODE, 0);
            (void)unlinkat(old, SCRATCH_FILE, 0);
            (void)unlinkat(dirfd, e->d_name, AT_REMOVEDIR); /* fails on anything else left in it */
        }
        close_keep_errno(old);
    }
    closedir(d);
}

int kp_scratch_make(int dirfd, struct kp_scratch *s)
{
    s->dirfd = dirfd;
    s->fd = -1;
    s->name[0] = '\0';
    sweep_stale(dirfd);
    for (int tries = 0; tries < 16; tries++) {
        unsigned int draw = 0;
        if (getrandom(&draw, sizeof(draw), 0) != (ssize_t)sizeof(draw)) draw ^= (unsigned int)getpid() * 2654435761u + (unsigned int)tries;
        /* The process id tells a later restore whether the folder's maker is gone. */
        snprintf(s->name, sizeof(s->name), ".kelrecover-%d-%08x", (int)getpid(), draw);
        if (mkdirat(dirfd, s->name, 0700) != 0) {
            if (errno == EEXIST) continue;
            s->name[0] = '\0';
            return -1;
        }
        /* Another user may rename it away and put a folder of theirs at its
           name before it is opened: the one opened must be an empty 0700
           folder of the caller's. */
        int fd = openat(dirfd, s->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 2) {
            s->fd = fd;
            return 0;
        }
        close_keep_errno(fd);
        s->name[0] = '\0';
        return errno = EACCES, -1;
    }
    s->name[0] = '\0';
    return errno = EEXIST, -1;
}

void kp_scratch_drop(struct kp_scratch *s)
{
    if (s->fd < 0) return;
    int e = errno;
    (void)unlinkat(s->fd, SCRATCH_NODE, 0);
    (void)unlinkat(s->fd, SCRATCH_FILE, 0);
    /* Only the folder made: what another user put at its name stays. */
    struct stat mine, there;
    if (fstat(s->fd, &mine) == 0 && fstatat(s->dirfd, s->name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
        (void)unlinkat(s->dirfd, s->name, AT_REMOVEDIR);
    close(s->fd);
    s->fd = -1;
    s->name[0] = '\0';
    errno = e;
}

/* Moves from (in fromdir) to the name to in todir as how says. */
static int move_into(int fromdir, const char *from, int todir, const char *to, int how)
{
    if (how == KP_PLACE_REPLACE) return renameat(fromdir, from, todir, to);
    if (renameat2(fromdir, from, todir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    /* A file system without the exclusive rename: a link fails as well when the name is taken. */
    if (linkat(fromdir, from, todir, to, 0) != 0) return -1;
    (void)unlinkat(fromdir, from, 0);
    return 0;
}

int kp_place_node(int dirfd, const char *name, const char *text, mode_t mode, dev_t dev, int how,
                  kp_entry_attrs attrs, void *ctx)
{
    if (name == NULL || *name == '\0' || strchr(name, '/') != NULL) return errno = EINVAL, -1;
    struct kp_scratch s;
    if (kp_scratch_make(dirfd, &s) != 0) return -1;
    int rc = text != NULL ? symlinkat(text, s.fd, SCRATCH_NODE) : mknodat(s.fd, SCRATCH_NODE, mode, dev);
    int fd = -1;
    struct stat st;
    if (rc == 0) {
        fd = openat(s.fd, SCRATCH_NODE, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const mode_t kind = text != NULL ? S_IFLNK : (mode & S_IFMT);
        if (fd < 0 || fstat(fd, &st) != 0) {
            rc = -1;
        } else if ((st.st_mode & S_IFMT) != kind || st.st_uid != geteuid()) {
            rc = -1;
            errno = EIO;
        }
    }
    if (rc == 0 && attrs != NULL) rc = attrs(fd, &st, ctx);
    close_keep_errno(fd);
    if (rc == 0) rc = move_into(s.fd, SCRATCH_NODE, dirfd, name, how);
    kp_scratch_drop(&s);
    return rc;
}

/*
** Whether a file opened without a name can be linked to one once it has its
** attributes: it is linked through /proc, and where hard links are protected
** a file given to another owner is linked only with CAP_FOWNER (a process
** that cannot give files away keeps them its own, and may link them).
*/
static int unnamed_files_link(void)
{
    static int answer = -1;
    if (answer >= 0) return answer;
    int yes = 0;
    if (access("/proc/self/fd", X_OK) == 0) {
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[2];
        memset(data, 0, sizeof(data));
        if (syscall(SYS_capget, &header, data) == 0) {
            const int fowner = (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
            const int chown = (data[CAP_CHOWN / 32].effective & (1u << (CAP_CHOWN % 32))) != 0;
            yes = fowner || !chown;
        }
    }
    answer = yes;
    return answer;
}

int kp_unnamed_open(int dirfd, struct kp_unnamed *u)
{
    u->dirfd = dirfd;
    u->fd = -1;
    u->keep = -1;
    u->scratch.dirfd = dirfd;
    u->scratch.fd = -1;
    u->scratch.name[0] = '\0';
    int fd = -1;
    if (unnamed_files_link()) {
        fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        /* Only a file system without unnamed files goes on to a scratch folder. */
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    }
    if (fd < 0) {
        if (kp_scratch_make(dirfd, &u->scratch) != 0) return -1;
        fd = openat(u->scratch.fd, SCRATCH_FILE, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            kp_scratch_drop(&u->scratch);
            return -1;
        }
    }
    u->keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (u->keep < 0) {
        close_keep_errno(fd);
        kp_scratch_drop(&u->scratch);
        return -1;
    }
    u->fd = fd;
    return 0;
}

/*
** Links the file held open as fd to name in dirfd: by the descriptor itself
** where the kernel lets this process (no walk of /proc, the dearer road per
** file), else through its /proc name, which reaches the same file.
*/
static int link_held(int fd, int dirfd, const char *name)
{
    if (linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
    /* Refused without the capability to link by descriptor: ENOENT. */
    if (errno != ENOENT) return -1;
    char self[40];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, dirfd, name, AT_SYMLINK_FOLLOW);
}

int kp_link_fd(int fd, int dirfd, const char *name, int how)
{
    if (name == NULL || *name == '\0' || strchr(name, '/') != NULL) return errno = EINVAL, -1;
    if (how == KP_PLACE_FREE) return link_held(fd, dirfd, name);
    /* Over an entry: linked in a scratch folder first, then renamed over it in one step. */
    struct kp_scratch s;
    if (kp_scratch_make(dirfd, &s) != 0) return -1;
    int rc = link_held(fd, s.fd, SCRATCH_FILE);
    if (rc == 0) rc = move_into(s.fd, SCRATCH_FILE, dirfd, name, KP_PLACE_REPLACE);
    kp_scratch_drop(&s);
    return rc;
}

int kp_unnamed_place(struct kp_unnamed *u, const char *name, int how)
{
    int rc;
    if (name == NULL || *name == '\0' || strchr(name, '/') != NULL) {
        errno = EINVAL;
        rc = -1;
    } else if (u->scratch.fd >= 0) {
        rc = move_into(u->scratch.fd, SCRATCH_FILE, u->dirfd, name, how);
    } else if (u->keep >= 0) {
        rc = kp_link_fd(u->keep, u->dirfd, name, how);
    } else {
        errno = EBADF;
        rc = -1;
    }
    kp_unnamed_drop(u);
    return rc;
}

void kp_unnamed_drop(struct kp_unnamed *u)
{
    close_keep_errno(u->fd);
    u->fd = -1;
    close_keep_errno(u->keep);
    u->keep = -1;
    kp_scratch_drop(&u->scratch);
}
