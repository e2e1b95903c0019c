/*
** Shared state of our appliance client library: the handle tables, the
** appliance folders, path resolution beneath them, side files of metadata, and
** the per-call bracket (fault check, error record, trace) of every entry point.
*/
#pragma once

#include "platform/common/stub_faults.h"
#include "platform/quoralink/quoralink.h"

#include <atomic>
#include <map>
#include <memory>
#include <pthread.h>
#include <set>
#include <stdint.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#define QL_HIDDEN __attribute__((visibility("hidden")))

/* ---- Appliances ---- */

/* A range of a file whose bytes lie in a donor (ql_share.cpp). */
struct ql_extent {
    uint64_t len;   /* bytes */
    uint64_t donor; /* the store's id of the donor */
    uint64_t boff;  /* offset in the donor */
};
typedef std::map<uint64_t, ql_extent> ql_extmap; /* by offset in the file */

/* A parsed map: its ranges and the donors they name. */
struct ql_mapdata {
    ql_extmap ranges;
    std::set<uint64_t> donors; /* the ids the ranges name */
};

/* A parsed map and what its record looked like when it was read (or last appended to). */
struct ql_cached_map {
    uint64_t map_ino, size;          /* of the record */
    int64_t mtime_s, mtime_ns;       /* of the record */
    std::shared_ptr<ql_mapdata> map; /* its ranges; changed in place only while nobody else holds it */
};

/* One appliance folder, shared by the connections and files on it. */
struct ql_appliance {
    std::atomic<int> refs;      /* connections, files and lookups holding it */
    std::string folder;         /* absolute folder */
    int rootfd;                 /* O_PATH directory descriptor of the folder */
    int privfd;                 /* its ".zqpstub" folder (O_PATH), -1 when it could not be made */
    int lockfd;                 /* ".zqpstub/lock", flock'ed around metadata changes */
    pthread_mutex_t meta_lock;  /* in-process half of the metadata lock */
    std::atomic<int> sharefd;   /* ".zqpstub/shared" (O_PATH), -1 until there is one */
    std::atomic<int> reflink;   /* the folder shares blocks: 1 yes, 0 no, -1 not probed yet */
    pthread_mutex_t share_lock; /* guards sharefd's opening, map_cache and donor_fds */
    std::map<uint64_t, ql_cached_map> map_cache; /* parsed maps by the store's id of their file */
    std::map<uint64_t, int> donor_fds;           /* open donors by id */
    /* Files open for writing in this process, by (dev, ino): how many descriptors, and whether every
       sum they keep is known made from their bytes (guarded by share_lock). */
    std::map<std::pair<uint64_t, uint64_t>, std::pair<int, bool>> writing;
    /* Checked files whose status the library itself changed (made donors), by (dev, ino): their
       status then, to be marked anew at a close once the clock has moved on (guarded by share_lock). */
    std::map<std::pair<uint64_t, uint64_t>, std::string> remarks;
};

/* ---- Handles ---- */

struct ql_conn {
    std::atomic<int> refs;   /* table + lookups */
    int id;                  /* connection descriptor */
    int instance;            /* instance it belongs to */
    ql_appliance *app;       /* held reference */
    std::string host;        /* host text as given */
    std::string unit;        /* default storage unit ("" = none) */
    std::string user;        /* user name ("" = none) */
    std::vector<std::string> units; /* units the user may use; empty = all */
    bool object;             /* object-target connection */
};

struct ql_file {
    std::atomic<int> refs;   /* table + lookups */
    int id;                  /* file descriptor given out */
    int osfd;                /* operating-system descriptor */
    int instance;            /* instance of the opening connection (0 = none) */
    ql_appliance *app;       /* held reference */
    std::string rel;         /* path beneath the appliance folder ("unit/a/b"); follows renames,
                                so read it under the table lock (ql_file_rel) */
    bool is_dir;             /* opened on a directory */
    bool can_read, can_write; /* access granted at open */
    std::atomic<int64_t> retain_until; /* cached retention lock (seconds since 1970) */
    std::atomic<int> tier;   /* cached tier: 1 active, 2 cloud */
    std::atomic<uint64_t> written, synthesised, write_calls, read_bytes, read_calls;
    std::atomic<uint64_t> unqueued; /* bytes written since their write-out was last started */
    uint64_t wdev, wino;     /* the file as opened for writing (its entry in app->writing), 0 0 if not */
};

/* ---- Process state ---- */

/* Where root's appliances lie unless ZQPSTUB_ROOT moves them. */
#define QL_SYSTEM_ROOT "/var/opt/quenapps/zqpstub"

struct ql_config {
    std::string root;        /* $ZQPSTUB_ROOT or its default */
    bool autocreate;         /* ZQPSTUB_AUTOCREATE (default 1): connects make a missing unit */
    bool make_appliances;    /* ZQPSTUB_AUTOCREATE=1: connects make a missing appliance too */
    zqp_version_t version;   /* ZQPSTUB_VERSION */
    std::string bad_version; /* ZQPSTUB_VERSION when it is no version ("" = it is one) */
    bool verify_checksums;   /* ZQPSTUB_VERIFY_CHECKSUMS */
    bool share_copies;       /* ZQPSTUB_SHARE_COPIES (on unless 0): copies refer to bytes stored already */
};

/* Reads the ZQPSTUB_* environment into the configuration (again). */
QL_HIDDEN void ql_read_config(void);
/* The configuration (read once at load; again on zqpstub_reset). */
QL_HIDDEN const ql_config &ql_cfg(void);
/* Default library version of this build ("3.4.3.0" for the real one). */
QL_HIDDEN const char *ql_default_version(void);
/* Set by zqp_reconnect_cancel: cuts injected delays short. */
QL_HIDDEN extern std::atomic<int> ql_cancel_flag;

/* Looks up a live instance; 1 when it exists. */
QL_HIDDEN int ql_instance_alive(int instance);

/* Table operations: add gives the new id; lookups add a reference (release it). */
QL_HIDDEN int ql_conn_add(ql_conn *c);
QL_HIDDEN ql_conn *ql_conn_get(int cd);
QL_HIDDEN ql_conn *ql_conn_remove(int cd);
QL_HIDDEN void ql_conn_release(ql_conn *c);
QL_HIDDEN int ql_file_add(ql_file *f);
QL_HIDDEN ql_file *ql_file_get(int fd);
QL_HIDDEN ql_file *ql_file_remove(int fd);
QL_HIDDEN void ql_file_release(ql_file *f);
/* True when rel is top or lies below it (every path lies below ""). */
QL_HIDDEN bool ql_at_or_below(const std::string &rel, const std::string &top);
/* Runs fn on every open file of the appliance whose path is rel or lies below it. */
QL_HIDDEN void ql_files_under(ql_appliance *a, const std::string &rel, void (*fn)(ql_file *, void *), void *arg);
/* Open files at from or below it take the path at to (after a rename). */
QL_HIDDEN void ql_files_rename(ql_appliance *a, const std::string &from, const std::string &to);
/* A copy of an open file's path. */
QL_HIDDEN std::string ql_file_rel(ql_file *f);
/* Open files of the process on the appliance: readers and writers (for stream counts). */
QL_HIDDEN void ql_count_streams(ql_appliance *a, const std::string &unit, int *readers, int *writers);
/* Drops the file-copy job of a destination file. */
QL_HIDDEN void ql_copy_jobs_forget(int dst_fd);
/* A new job number (clone, tree removal). */
QL_HIDDEN uint64_t ql_new_job(void);
QL_HIDDEN int ql_job_known(uint64_t job);

/* ---- Calls ---- */

struct ql_rpath;

/* The bracket of one entry point. */
struct ql_call {
    stub_fn *fn;          /* counted function */
    char args[320];       /* trace arguments */
    stub_action act;      /* injected action (kind NONE when none) */
    int instance;         /* instance for callbacks, 0 = unknown */
    bool quiet;           /* a non-zero result that is no failure (end of a stream) */
};

/*
** Starts a call: counts it and checks the fault rules against path (may be
** null). Returns a code to answer at once (injected code or panic), else 0;
** delays are slept here, other actions stay in call->act for the function.
*/
QL_HIDDEN int ql_start(ql_call *call, stub_fn *fn, int instance, const char *path, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
/* Ends a call: records a failure for zqp_get_error_info, logs it, traces; returns rc. */
QL_HIDDEN int ql_finish(ql_call *call, int rc);
/*
** Starts a call on a connection: looks it up (held in *c, release it) and, when
** rp is given, resolves path (a null path is refused). extra is more trace text (may be null).
*/
QL_HIDDEN int ql_conn_call(ql_call *call, stub_fn *fn, int cd, const zqp_path_t *path, ql_conn **c,
                           ql_rpath *rp, const char *extra);
/* Starts a call on an open file: looks it up (held in *f, release it). */
QL_HIDDEN int ql_file_call(ql_call *call, stub_fn *fn, int fd, ql_file **f, const char *extra);
/* Formats trace arguments only while the trace is on. */
#define QL_ARGS(buf, ...) (stub_tracing() ? (void)snprintf(buf, sizeof(buf), __VA_ARGS__) : (void)(buf[0] = '\0'))

/* Feeds bytes at stream position pos into a running kind-1 (xor) checksum. */
QL_HIDDEN uint32_t ql_xor_update(uint32_t acc, uint64_t pos, const void *data, size_t length);
/*
** Starts the write-out of what writers have put into f once another stretch
** of it has gathered (bytes just written, end of that write), without waiting
** for it: a sync at close then waits only for the tail.
*/
QL_HIDDEN void ql_write_behind(ql_file *f, uint64_t written, uint64_t end);
/* Checksum of kind type over len bytes of fd (a file of a) from off (short at end of file); 0 or a code. */
QL_HIDDEN int ql_cksum_range(uint32_t type, ql_appliance *a, int fd, uint64_t off, uint64_t len,
                             uint32_t *sum);
/* Keeps the cached retention lock of open files of rel in step. */
QL_HIDDEN void ql_files_set_retention(ql_appliance *a, const std::string &rel, int64_t until);

/* Sets the detail text of the calling thread's failure in progress. */
QL_HIDDEN int ql_fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Sends a line to an instance's log callback and the library's log file. */
QL_HIDDEN void ql_log(int instance, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* Sends a line to an instance's event callback. */
QL_HIDDEN void ql_event(int instance, const char *text);

/* Maps an errno value to a library code. */
QL_HIDDEN int ql_errno_code(int err);

/* ---- Appliances and paths (ql_fs.cpp) ---- */

/*
** Opens (or finds) the appliance of a host: a folder when host begins with '/',
** else $ZQPSTUB_ROOT/<host in lower case>. create makes a missing folder.
** Returns a held appliance, or null with *code set.
*/
QL_HIDDEN ql_appliance *ql_app_open(const char *host, bool create, int *code);
QL_HIDDEN void ql_app_hold(ql_appliance *a);
QL_HIDDEN void ql_app_release(ql_appliance *a);
/*
** The table locks of each module around a fork (STUB_FORK_* phases): taken
** before it, let go in the parent, made anew in the child.
*/
QL_HIDDEN void ql_apps_fork(int phase);
QL_HIDDEN void ql_dirs_fork(int phase);
QL_HIDDEN void ql_jobs_fork(int phase);
QL_HIDDEN void ql_cksum_fork(int phase);

/* A resolved path: components beneath the appliance folder. */
struct ql_rpath {
    std::string rel;                /* "unit/a/b" ("" = the appliance folder itself) */
    std::vector<std::string> parts; /* its components */
};

/*
** Resolves a path record (an empty unit means the path's first component is the
** unit); refuses "." and ".." and units that begin with '.'. 0 or a code.
*/
QL_HIDDEN int ql_resolve(const zqp_path_t *path, ql_rpath *out);
/* The path text used in traces and fault globs ("/unit/a/b"). */
QL_HIDDEN std::string ql_path_text(const zqp_path_t *path);

/* The mode a file or folder of the appliance gets in its local folder: the
   owner's bits of the mode asked for, whatever the umask. The folder may lie
   where other users reach it; a real appliance keeps its files inside itself. */
static inline mode_t ql_local_mode(uint64_t mode)
{
    return (mode_t)(mode & 0700);
}

/*
** Opens the parent folder of rel beneath the appliance without following links;
** *leaf points into rel. The descriptor in *dirfd is closed with ql_close_parent.
*/
QL_HIDDEN int ql_open_parent(ql_appliance *a, const std::string &rel, int *dirfd, std::string *leaf);
QL_HIDDEN void ql_close_parent(ql_appliance *a, int dirfd);
/* Opens rel itself (flags as openat, O_NOFOLLOW and O_CLOEXEC added) into *osfd; 0 or a code. */
QL_HIDDEN int ql_open_at(ql_appliance *a, const std::string &rel, int flags, int mode, int *osfd);
/* lstat of rel beneath the appliance; 0 or a code (a link counts as denied). */
QL_HIDDEN int ql_lstat(ql_appliance *a, const std::string &rel, struct stat *st);
/* Fills the library's status record. */
QL_HIDDEN void ql_fill_stat(const struct stat *st, zqp_stat_t *out);

/* Copies len bytes between descriptors: the whole blocks shared where the file system allows
   (reflinked counts them), the rest by copy_file_range or read/write; 0 or a code. */
QL_HIDDEN int ql_copy_range(int srcfd, uint64_t soff, int dstfd, uint64_t doff, uint64_t len, uint64_t *copied,
                            uint64_t *reflinked);
/* ---- Shared data of copied ranges (ql_share.cpp) ---- */

/* One range to copy: from soff in the source to doff in the target. */
struct ql_span {
    uint64_t soff, doff, len; /* offsets and bytes */
};

/* Where logical bytes of a file are stored. */
struct ql_place {
    std::string path; /* file that holds them */
    uint64_t offset;  /* in that file */
    uint64_t length;  /* bytes */
    uint64_t logical; /* offset in the file asked about */
};

/*
** Reads count bytes at offset of an open file of the appliance, the ranges it
** shares with others from where they are stored; *got is short only at the end
** of the file. 0 or a code (stored bytes missing, a damaged record).
*/
QL_HIDDEN int ql_share_pread(ql_appliance *a, int fd, void *buffer, uint64_t count, uint64_t offset,
                             uint64_t *got);
/*
** Copies spans from srcfd (a file of sa) into dstfd (the file at dstrel of a): shared blocks where
** the folder reflinks, else a reference to the stored bytes, else bytes. Spans
** end at the source's end and the first one cut short ends the copy; *copied
** gets the bytes copied, *reflinked (may be null) those shared by reflink.
*/
QL_HIDDEN int ql_share_copy(ql_appliance *a, ql_appliance *sa, int srcfd, int dstfd, const std::string &dstrel,
                            const ql_span *spans, size_t n, uint64_t *copied, uint64_t *reflinked);
/*
** Readies [offset, offset + length) of an open file (at rel) for a write: the
** file gets an inode of its own when others refer to its bytes, and the range
** leaves its map. fd may stand for a new inode afterwards. 0 or a code.
*/
QL_HIDDEN int ql_share_prepare_write(ql_appliance *a, int fd, const std::string &rel, uint64_t offset,
                                     uint64_t length);
/* Truncates an open file (at rel) as ftruncate, keeping what others refer to; 0 or a code. */
QL_HIDDEN int ql_share_truncate(ql_appliance *a, int fd, const std::string &rel, uint64_t length);
/* True when removing leaf of dirfd (status st) removes the last name of its own of a file the
   store knows; *id gets the file's id, for ql_share_forget once the name is gone. */
QL_HIDDEN bool ql_share_gone_id(ql_appliance *a, int dirfd, const char *leaf, const struct stat *st,
                                uint64_t *id);
/* Drops the map of a removed file (by its id) and its references to stored bytes. */
QL_HIDDEN void ql_share_forget(ql_appliance *a, uint64_t id);
/* Where [offset, offset + length) of an open file is stored (self names the file itself). */
QL_HIDDEN int ql_share_where(ql_appliance *a, int fd, const std::string &self, uint64_t offset,
                             uint64_t length, std::vector<ql_place> *out);

/* A stored file's status (st, of fd or of the file at rel) as the appliance tells it: its
   modification time is the newest of its own and its donors', since a change to the bytes it
   shares is a change to it. Anything else, and a file that shares nothing, is left as it is. */
QL_HIDDEN void ql_share_status(ql_appliance *a, int fd, struct stat *st);
QL_HIDDEN void ql_share_status_at(ql_appliance *a, const std::string &rel, struct stat *st);

/* ---- Checksums of stored bytes (ql_sums.cpp) ---- */

/* Bytes per summed block of a stored file's own bytes. */
#define QL_SUM_BLOCK 4096

/* fd's file keeps sums from now on (ZQP_O_SUMS): its record is made when it has none. */
QL_HIDDEN void ql_sums_keep(ql_appliance *a, int fd);
/* [offset, offset + length) of fd's own bytes were just written (data: those bytes, or null to
   read them back): their blocks' sums are kept anew. A file that cannot carry a record keeps none. */
QL_HIDDEN void ql_sums_note(ql_appliance *a, int fd, uint64_t offset, uint64_t length, const void *data);
/* The whole blocks of [offset, offset + length) of fd's own bytes lost their bytes (punched, served
   from elsewhere): they keep no sum; part blocks at the ends are summed anew. */
QL_HIDDEN void ql_sums_clear(ql_appliance *a, int fd, uint64_t offset, uint64_t length);
/* Bytes of src from soff were copied into dst at doff as they are stored: their sums go with them
   where the blocks line up, the rest is summed anew from dst. */
QL_HIDDEN void ql_sums_carry(ql_appliance *a, int src, uint64_t soff, int dst, uint64_t doff, uint64_t length);
/* fd's file was cut to length: the sums past it go, the block it ends in is summed anew. */
QL_HIDDEN void ql_sums_truncate(ql_appliance *a, int fd, uint64_t length);
/* to is a new inode holding the first keep own bytes of from: it takes their sums. */
QL_HIDDEN void ql_sums_copy(ql_appliance *a, int from, int to, uint64_t keep);
/* Checks bytes read from fd's own bytes at stored (data holds them) against their kept sums; logical
   is their offset in the file asked about, for the message. 0, or 5011 naming the offset. */
QL_HIDDEN int ql_sums_check(ql_appliance *a, int fd, uint64_t stored, uint64_t length, const void *data,
                            uint64_t logical);
/* The name leaf of dirfd (status st) is about to go: when it is its file's last, so does its record. */
QL_HIDDEN void ql_sums_gone(ql_appliance *a, int dirfd, const char *leaf, const struct stat *st);
/*
** The whole-content CRC-32 of fd's file when it keeps sums, taken from the kept block sums of every
** stored file it reads from (itself, its donors) that holds a valid "checked" mark, the rest read and
** checked. 0 with *crc, 1 when the file keeps no sums (read it as before), or a code (5011 naming the
** offset in the file of a block that fails its sum).
*/
QL_HIDDEN int ql_sums_file_crc(ql_appliance *a, int fd, uint32_t *crc);
/* True when fd's file holds a valid checked mark. */
QL_HIDDEN bool ql_sums_checked(ql_appliance *a, int fd);
/* Marks fd's file checked as it is now (its sums made from its bytes), its mark having spared the
   reading of vouched checksums so far; waits out the clock's granularity first. */
QL_HIDDEN void ql_sums_mark(ql_appliance *a, int fd, uint64_t vouched = 0);
/* fd's file held a valid mark just before a change of the library's own that left its bytes and sums
   alone: it is marked anew as it is now when a descriptor of it is next closed here. */
QL_HIDDEN void ql_sums_remark(ql_appliance *a, int fd);
/* fd's file was opened for writing (fresh: created or cut to nothing by this open): it counts as all
   summed by its writers when it keeps sums and is empty, fresh or checked. */
QL_HIDDEN void ql_sums_writer_open(ql_appliance *a, int fd, bool fresh, uint64_t *dev, uint64_t *ino);
/* A descriptor fd is closed (dev, ino: its file as opened for writing, 0 0 for a reader): the last
   writer marks a file all summed by its writers checked, and a file to be marked anew is. */
QL_HIDDEN void ql_sums_close(ql_appliance *a, int fd, uint64_t dev, uint64_t ino);
/* The status of the record of fd's file's shared ranges: 1 with *st, 0 when the file carries no id,
   -1 when its id is damaged or its record cannot be found. */
QL_HIDDEN int ql_share_map_stat(ql_appliance *a, int fd, struct stat *st);

/* Copies a file or a folder tree (clone); overwrite replaces existing files. */
QL_HIDDEN int ql_clone_tree(ql_appliance *a, const std::string &from, const std::string &to, bool overwrite);
/* Removes a file or folder tree beneath the appliance (and its side files). */
QL_HIDDEN int ql_remove_tree(ql_appliance *a, const std::string &rel);

/* One name of a folder listing. */
struct ql_entry {
    std::string name;  /* entry name */
    uint64_t ino;      /* inode number */
    unsigned char type; /* DT_* */
};
/* Lists a folder beneath the appliance ("." and ".." left out); 0 or a code. */
QL_HIDDEN int ql_list(ql_appliance *a, const std::string &rel, std::vector<ql_entry> *out);

/* ---- Side files of metadata ---- */

struct ql_meta {
    int64_t retain_until = 0;     /* retention lock, seconds since 1970 */
    int tier = 1;                 /* 1 active, 2 cloud */
    int tier_marked = 0;          /* marked for the cloud tier */
    int segment_type = 0;         /* 2 fixed-size segments */
    int tag_kind = 0;             /* ZQP_TAG_* of the file tag */
    uint64_t numeric_tag = 0;     /* numeric tag */
    std::string tag;              /* tag string */
    std::string replica_of;       /* source of a recorded replica */
    std::vector<std::pair<std::string, std::string>> xattrs; /* name, value */
};

/* Reads the side file of rel (defaults when there is none). */
QL_HIDDEN void ql_meta_read(ql_appliance *a, const std::string &rel, ql_meta *m);
/*
** Changes the side file of rel under the appliance's lock: fn edits the record
** and returns 0 to store it or a code to give up. Returns fn's code, or 5040
** when the record could not be stored (never 0 for metadata not recorded).
*/
QL_HIDDEN int ql_meta_update(ql_appliance *a, const std::string &rel, int (*fn)(ql_meta *, void *), void *arg);
/*
** Moves or copies (without the retention lock) the side files of from and below;
** 0, or a code when metadata there was not carried over.
*/
QL_HIDDEN int ql_meta_move(ql_appliance *a, const std::string &from, const std::string &to);
QL_HIDDEN int ql_meta_copy(ql_appliance *a, const std::string &from, const std::string &to);
/* Removes the side files of rel and below. */
QL_HIDDEN void ql_meta_remove(ql_appliance *a, const std::string &rel);
/* 1 when rel, or any file below it, holds a retention lock in the future. */
QL_HIDDEN int ql_locked(ql_appliance *a, const std::string &rel);
/* Takes and drops the appliance's metadata lock (in-process and between processes). */
QL_HIDDEN void ql_app_lock(ql_appliance *a);
QL_HIDDEN void ql_app_unlock(ql_appliance *a);

/* A fact of the appliance: .zqpstub/facts key, else the environment, else the default. */
QL_HIDDEN std::string ql_fact(ql_appliance *a, const char *key, const char *env, const char *def);
/* Appends a line to the appliance's own log. */
QL_HIDDEN int ql_app_log(ql_appliance *a, const char *text);

/* Seconds since 1970. */
QL_HIDDEN int64_t ql_now(void);
