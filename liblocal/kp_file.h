/*
** File-system wrappers over UTF-8 paths, the library's stat records, lock
** files that exclude other processes and the other threads of this one,
** byte-order marks, recursive create, copy and remove, and temporary files.
*/
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <utime.h>

struct errinfo;

/* Stat record: the system's record, then 64-bit copies of three of its fields. */
typedef struct kpstat {
    struct stat st;          /* the system's record */
    uint64_t kp_st_ino64;    /* inode number */
    uint64_t kp_st_size64;   /* size in bytes */
    uint64_t kp_st_blocks64; /* number of 512-byte blocks */
} kpstat;

/* File-system statistics, every field 64 bits wide. */
typedef struct kpstatvfs {
    uint64_t f_bsize;  /* block size */
    uint64_t f_frsize; /* fragment size */
    uint64_t f_blocks; /* total blocks, in fragments */
    uint64_t f_bfree;  /* free blocks */
    uint64_t f_bavail; /* blocks available to unprivileged users */
    uint64_t f_files;  /* total file nodes */
    uint64_t f_ffree;  /* free file nodes */
    uint64_t f_fsid;   /* file-system identifier */
    uint64_t f_flag;   /* mount flags (ST_*) */
} kpstatvfs;

/* One mount-table entry. */
typedef struct kp_mntent {
    char *mnt_fsname; /* device or source name */
    char *mnt_dir;    /* mount folder */
    char *mnt_type;   /* file-system type */
    char *mnt_opts;   /* mount options */
    int mnt_freq;     /* dump frequency */
    int mnt_passno;   /* pass number */
} kp_mntent;

/* Byte-order-mark options of kp_open, kp_fopen and kp_freopen. */
#define KP_OPEN_BOM_CHECK 0x1 /* look for a mark when opened for reading */
#define KP_OPEN_BOM_UTF8 0x2  /* mark a stream opened for writing as UTF-8 (no mark written) */
#define KP_OPEN_BOM_USER 0x4  /* kp_fopen with 0x1: no mark found means a user stream */
#define KP_OPEN_PRIVATE 0x8   /* kp_fopen: the file is its owner's alone (0600), whatever the umask */

/* Kinds of kp_lockfile and its kin. */
#define KP_LOCK_EXCLUSIVE 0 /* write lock */
#define KP_LOCK_SHARED 1    /* read lock */

/* Attempts of kp_lockfile before it gives up. */
#define KP_LOCKFILE_ATTEMPTS 6

/* Work size of the buffers that hold paths. */
#define KP_FILE_PATH_SIZE 12288

/*
** The system calls behind the lock files. Swapped only while a single
** thread runs (tests that need to see the retry path).
*/
typedef struct kp_file_lock_methods {
    int (*fcntl_fn)(int fd, int cmd, struct flock *lock); /* fcntl with a lock record */
    unsigned int (*sleep_fn)(unsigned int ms);            /* kp_thread_sleep */
} kp_file_lock_methods;

/* Installs methods (copied; every member must be set), or the system's own when methods is null. */
void kp_file_lock_config(const kp_file_lock_methods *methods);

/* ---- wrappers over UTF-8 paths ----
** Each takes UTF-8 paths (also the marked form), hands the system the
** locale form, returns what the system call returns and leaves errno as the
** call set it.
*/

/*
** open; options are KP_OPEN_BOM_* bits: 0x1 checks a descriptor not opened
** write-only for a mark (kept after when found), 0x2 marks a descriptor
** opened for writing with truncation, or created by this call, as UTF-8.
** The descriptor, or -1.
*/
int kp_open(const char *path, int flags, mode_t mode, int options);
/* creat. */
int kp_creat(const char *path, mode_t mode);
/* stat into the library's record (st may not be null). */
int kp_stat(const char *path, kpstat *st);
/* lstat into the library's record. */
int kp_lstat(const char *path, kpstat *st);
/* fstat into the library's record. */
int kp_fstat(int fd, kpstat *st);
/* statvfs into the library's record (out may not be null). */
int kp_statvfs(const char *path, kpstatvfs *out);
/* fstatvfs into the library's record. */
int kp_fstatvfs(int fd, kpstatvfs *out);
/* rename; -1 with ENOMEM when the work copy of a path cannot be made. */
int kp_rename(const char *from, const char *to);
/* symlink (from is the link's text, to the new link); -1 with ENOMEM as kp_rename. */
int kp_symlink(const char *from, const char *to);
/* link; -1 with ENOMEM as kp_rename. */
int kp_link(const char *from, const char *to);
/* mknod. */
int kp_mknod(const char *path, mode_t mode, dev_t device);
/* access. */
int kp_access(const char *path, int mode);
/* chdir. */
int kp_chdir(const char *path);
/* opendir; names read from the stream are in the locale form. Close with closedir. */
DIR *kp_opendir(const char *path);
/* rmdir. */
int kp_rmdir(const char *path);
/* mkdir. */
int kp_mkdir(const char *path, mode_t mode);
/* utime; times may be null (now). */
int kp_utime(const char *path, const struct utimbuf *times);
/* chown. */
int kp_chown(const char *path, uid_t user, gid_t group);
/* lchown. */
int kp_lchown(const char *path, uid_t user, gid_t group);
/* unlink. */
int kp_unlink_file(const char *path);
/* Sets the length of the file at path (opened for reading and writing, kp_ftruncate, closed). */
int kp_truncate(const char *path, off_t length);

/*
** fopen; options are KP_OPEN_BOM_* bits: 0x1 checks a stream opened for
** reading (mode with 'r', or exactly "a+") for a mark, 0x2 marks a stream
** opened for writing (mode with 'w', or with 'a' on a new file) as UTF-8,
** 0x4 (with 0x1) makes a stream without a mark a user stream. 0x1 goes
** before 0x2. With KP_OPEN_PRIVATE a file that is made gets mode 0600
** whatever the umask, and one that exists is brought to it. Close with
** kp_fclose.
*/
FILE *kp_fopen(const char *path, const char *mode, int options);
/* freopen with the options of kp_fopen (0x4 excepted). */
FILE *kp_freopen(const char *path, const char *mode, FILE *stream, int options);

/*
** The target of the link at path in the marked form into buf (size bytes,
** terminated); a target that fills size bytes is cut to size - 1. Its
** length, or -1: errno from readlink, ENAMETOOLONG (buf emptied) when the
** marked form does not fit, ENOMEM when no work buffer can be had.
*/
ssize_t kp_readlink(const char *path, char *buf, size_t size);

/*
** The current folder in the marked form into buf (size bytes); a null buf
** is allocated with size bytes, which the caller frees. Null with errno set
** on failure (ERANGE when it does not fit).
*/
char *kp_getcwd(char *buf, size_t size);

/* setmntent of a mount table (path in UTF-8, mode as fopen). Close with kp_endmntent. */
FILE *kp_setmntent(const char *path, const char *mode);
/* endmntent; 1. A null table is ignored. */
int kp_endmntent(FILE *table);
/*
** The next entry of table, or null at the end. The texts are in the calling
** thread's 4096-byte buffer; the record is shared by the process and
** overwritten by the next call from any thread.
*/
kp_mntent *kp_getmntent(FILE *table);
/* fdopen. */
FILE *kp_fdopen(int fd, const char *mode);

/* ---- descriptor calls; failures also set the portable last error ---- */

/* fsync. */
int kp_fsync(int fd);
/* lseek. */
off_t kp_lseek(int fd, off_t offset, int whence);
/* writev. */
ssize_t kp_writev(int fd, const struct iovec *iov, int count);
/* ftruncate; when length is below the current position, the position moves to the new end. */
int kp_ftruncate(int fd, off_t length);
/*
** Reads buffer after buffer, each filled completely before the next
** (interrupted reads are repeated). The total read; end of file ends early
** with the total so far; an error gives the total so far, or -1 when
** nothing was read.
*/
ssize_t kp_readv(int fd, const struct iovec *iov, int count);

/* ---- byte-order marks (EF BB BF) ---- */

/*
** At file position 0, reads three bytes of stream: a mark marks it as a
** UTF-8 stream and the position stays after it; anything else puts the
** position back to 0, and with KP_OPEN_BOM_USER in options makes it a user
** stream. Other positions are left alone. 0, or an errno value.
*/
int check_for_utf8_file(FILE *stream, int options);

/*
** For a regular file, reads three bytes from the current position: a mark
** marks the descriptor as UTF-8 and the position stays after it; otherwise
** the position is restored. 0 (also for other kinds of file), or an errno value.
*/
int check_for_utf8_fd(int fd);

/* Writes the mark to stream. 0, or an errno value. */
int write_utf8bom_file(FILE *stream);

/* Writes the mark to fd, completing one short write. 0, 105 when bytes are still missing, or an errno value.
 */
int write_utf8bom_fd(int fd);

/* ---- lock files: advisory record locks on the file's first byte ---- */

/*
** Locks fd with kind (KP_LOCK_EXCLUSIVE or KP_LOCK_SHARED): waits for the
** descriptor's in-process lock, then tries the record lock without blocking
** up to KP_LOCKFILE_ATTEMPTS times (1 s apart after a conflict, 2 s after
** other errors). A file system that cannot lock (ENOSYS, EINVAL) fails at
** once. 0, or -1 with the portable error set and the in-process lock
** released. Negative fd: EBADF; other kinds: EINVAL.
*/
int kp_lockfile(int fd, int kind);
/* As kp_lockfile with one attempt (the in-process lock is still waited for). */
int kp_trylockfile(int fd, int kind);
/* One record-lock attempt without the in-process lock. 0 or -1. */
int kp_trylockfile_nomutex(int fd, int kind);
/*
** Removes the record lock, retrying every second until it is gone or the
** system answers EBADF, EINVAL or ENOSYS, and releases the in-process lock.
** 0 (-1 with EBADF for a negative fd).
*/
int kp_unlockfile(int fd);
/* One removal attempt; on success the in-process lock is released. 0 or -1. */
int kp_tryunlockfile(int fd);
/* One removal attempt without the in-process lock. 0 or -1. */
int kp_tryunlockfile_nomutex(int fd);

/* ---- files and folders ---- */

/*
** Removes path without following links: a folder with rmdir, anything
** else with unlink. st (may not be null) gets the path's record before the
** removal, zeroed when path is missing. A missing path gives 0 when
** missing_ok is set, else -1. 0, or -1 with errno set.
*/
int kp_stat_unlink(const char *path, kpstat *st, int missing_ok);
/* kp_stat_unlink that does not accept a missing path. */
int kp_unlink(const char *path);
/* Same as kp_unlink. */
int remove_my_file(const char *path);

/*
** Removes a file or a whole tree (links are removed, not followed); a
** missing path is success. Null on success, else an errinfo from the
** calling thread's ring (released with err_free).
*/
struct errinfo *kp_remove_path(const char *path);

/*
** Creates the folder path and every missing parent with mode, level by
** level, never through a symbolic link: a link at any level of path, the
** last included, is refused. 1 on success (also for a null or empty path), 0
** with errno set (ENOTDIR when path or a component is no folder, ELOOP when
** one is a link).
*/
int kp_mkdirpath(const char *path, mode_t mode);

/*
** kp_mkdirpath of path's bytes as they are, under any locale: for names
** that come out of a backup, which are restored byte for byte.
*/
int kp_mkdirpath_bytes(const char *path, mode_t mode);

/*
** Folders reached one name at a time from a descriptor, never by a whole
** path, so that no link an ordinary user made leads a root process
** elsewhere. With KP_FOLDER_OWNED_LINKS a symbolic link on the way is
** followed only when root or the calling user owns it and the folder holding
** it is writable by no one else (that owner's, without group or other write,
** or sticky), so that no other user could have renamed it there (its text
** walked the same way); without it no link is followed. KP_FOLDER_CREATE
** makes missing folders (mode 0700, the caller gives each its own owner and
** mode once done) on the way, never inside a link's text; KP_FOLDER_DOTS
** takes "." and ".." as steps (a path the caller gave), else they are refused
** (EINVAL). -1 with errno on failure; a link not followed gives ELOOP and,
** with why given, its path as reached (why->path, free it) and owner.
*/
#define KP_FOLDER_OWNED_LINKS 0x1
#define KP_FOLDER_CREATE 0x2
#define KP_FOLDER_DOTS 0x4
struct kp_folder_refusal {
    char *path;         /* the link not followed, as reached; null when none */
    uid_t owner;        /* its owner */
    uid_t folder_owner; /* the owner of the folder holding it */
    int open_folder;    /* 1: its owner is trusted, but others can write its folder */
};
/*
** Whether no other user could have put an entry owned by entry_owner at a
** name of the folder st describes (the rule KP_FOLDER_OWNED_LINKS follows):
** root's or the caller's, and no group or other write, or sticky with a
** trusted entry_owner. 1 or 0.
*/
int kp_folder_closed(const struct stat *st, uid_t entry_owner);
/* The folder name below the folder dirfd; shown is the path it is told by. */
int kp_folder_step(int dirfd, const char *name, int flags, const char *shown, struct kp_folder_refusal *why);
/* The folder at path, from dirfd for a relative path (AT_FDCWD: the current folder), from "/" for an absolute one. */
int kp_folder_open(int dirfd, const char *path, int flags, struct kp_folder_refusal *why);

/* 1 when the folder can be read and holds nothing but "." and ".."; 0 otherwise and for null. */
int kp_dir_isempty(const char *path);

/* 1 when path exists and is a folder (links followed); 0 otherwise and for null. */
int dir_exists(const char *path);
/* dir_exists of path's bytes as they are, under any locale (see kp_mkdirpath_bytes). */
int dir_exists_bytes(const char *path);

/*
** Copies the file from to the file to (created with from's permission
** bits). Equal path texts give 0 at once; with no_overwrite set an
** existing to gives -1 with EEXIST. 0, or -1 with the portable error set.
*/
int kp_copyfile(const char *from, const char *to, int no_overwrite);

/*
** Creates the folder to (it must not exist) with the permission bits of the
** folder from and copies the tree into it, going on past failures. 0, or
** -1 when anything failed.
*/
int kp_copydir(const char *from, const char *to);

/* ---- temporary files ---- */

/*
** Replaces the six 'X' that end tmpl by a six-digit lower-case hexadecimal
** number from a process-wide counter and creates that file exclusively
** (read-write) with mode, trying further numbers while the name is taken.
** The descriptor, or -1 with errno set: EEXIST for an empty template or when
** every number is taken, EINVAL for fewer than six trailing 'X'.
*/
int mkstemp_with_mode(char *tmpl, mode_t mode);

/*
** The system's mkstemp over a UTF-8 template ending in "XXXXXX": the file is
** created with mode 0600 (the process's file-creation mask is not touched)
** and the generated name is written back into tmpl. The descriptor, or -1
** with errno set.
*/
int kp_mkstemp(char *tmpl);

/* ---- standard descriptors and the terminal ---- */

/* Opens "/dev/null" on whichever of descriptors 0, 1 and 2 is closed. */
void kp_openstdfiles(void);

/*
** Closes every descriptor above 2 except those in keep (count entries, each
** holding a descriptor in its low 32 bits; -1 entries ignored; keep may be
** null). Safe between fork and exec: allocates nothing. 0, or -1 with errno.
*/
int kp_closenstdfiles(const int64_t *keep, int count);

/*
** Opens "/dev/tty" for reading into *in and for writing into *out. 0, or -1
** with errno set and both left null. Neither may be null.
*/
int open_console(FILE **in, FILE **out);
/* Closes whichever of *in and *out is open and sets it to null; either may be null. */
void close_console(FILE **in, FILE **out);

/*
** Reads one line from standard input with terminal echo off: at most
** size - 1 characters up to a newline, carriage return or end of input,
** terminated. Returns the number of characters, or -1 for a null buf, a
** size of 0, or end of input before anything was read.
*/
int read_password_line(char *buf, size_t size);
