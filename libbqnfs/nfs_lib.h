/*
** The NFS version 3 client's process-wide state and its records: options,
** connections with their descriptor table, open-file descriptors, file-handle
** entries with their data buffers, credentials and host-prefixed paths.
*/
#pragma once

#include "libbqnfs/nfs_librpc/nfs3_prot.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_lock.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

#define NFS_LIB_TAG "libbqnfs"
#define NFS_MAX_CD 32            /* connection descriptors 0 to 31 */
#define NFS_PATH_MAX 12288       /* longest composed path, NUL included */
#define NFS_INIT_ERROR_SIZE 1024 /* room of Nfs_init_error */
#define NFS_FD_LAST 2147483647   /* the file-descriptor counter's end */

extern const char MNT_TCP_STR[]; /* "tcp" */
extern const char MNT_UDP_STR[]; /* "udp" */

/* Trace bits of Nfs_trace. */
#define NFS_TR_ERROR 0x1
#define NFS_TR_WARN 0x2
#define NFS_TR_RECONN 0x4
#define NFS_TR_RETRY 0x8
#define NFS_TR_BACKEND 0x10
#define NFS_TR_RECONNECTING 0x40
#define NFS_TR_CLIENT 0x100
#define NFS_TR_API 0x200
#define NFS_TR_FHCACHE 0x400
#define NFS_TR_RPC 0x800
#define NFS_TR_USE 0x1000
#define NFS_TR_CACHEIO 0x2000

/* Writes a trace line when bit is set in Nfs_trace. */
#define NFS_TRACE(bit, ...)                                                                                  \
    do {                                                                                                     \
        if (Nfs_trace & (bit)) debugprintf(__VA_ARGS__);                                                     \
    } while (0)

/* A text for a trace line: "<NULL>" for null. */
#define NFS_STR(s) ((s) != nullptr ? (s) : "<NULL>")

/* The process-wide options. */
typedef struct nfs_options_t {
    int max_connections; /* stored only; at least 1 */
    int max_filehandles; /* stored only; at least 1 */
    uint64_t read_size;  /* transfer size of a new connection asking 0; at least 1024 */
    uint64_t write_size; /* transfer size of a new connection asking 0; at least 1024 */
    int max_threads;     /* stored only; at least 0 */
} nfs_options_t;

/* One export path of a server's EXPORT list. */
typedef struct nfs_export_t {
    struct nfs_export_t *next; /* the next, in the server's order */
    char *path;                /* the exported path (owned) */
} nfs_export_t;

typedef struct nfs_fh_elem_t nfs_fh_elem_t;

/* One connect to one server. */
typedef struct nfs_conn_t {
    struct nfs_conn_t *next;    /* in Nfs_connections */
    struct nfs_conn_t *prev;    /* in Nfs_connections */
    kp_mutex *conn_lock;        /* counters, file-handle trees, exports cache, resolution */
    kp_mutex *rpc_lock;         /* every call on client */
    uint16_t index;             /* part of the device numbers */
    CLIENT *client;             /* NFS client handle, null until made */
    char *host;                 /* server name (owned) */
    char *transport;            /* "tcp" or "udp" (owned), null or empty: "tcp" */
    int reserved_port;          /* 1: new clients bind a reserved port */
    char *user;                 /* user name or null (owned) */
    int user_unmapped;          /* 1: user is not a user of this host; uid and gid are the defaults */
    char *group;                /* group name or null (owned) */
    uint32_t uid;               /* AUTH_SYS identity */
    uint32_t gid;               /* AUTH_SYS identity */
    int cd_refs;                /* descriptor slots naming the record */
    int users;                  /* operations at work on the record */
    uint64_t read_size;         /* READ transfer size */
    uint64_t write_size;        /* WRITE transfer size */
    nfs_export_t *exports;      /* exports cache */
    int64_t exports_time;       /* when it was fetched, seconds */
    nfs_fh_elem_t *mount_roots; /* first top-level entry */
} nfs_conn_t;

/* Buffer states. */
#define NFS_BUF_EMPTY 0
#define NFS_BUF_CLAIMED 1
#define NFS_BUF_IO 2
#define NFS_BUF_VALID 3
#define NFS_BUF_RELEASED 5

/* One data buffer of a file. */
typedef struct nfs_buf_t {
    struct nfs_buf_t *next;        /* next in offset order */
    struct nfs_buf_t *prev;        /* previous in offset order */
    kp_mutex *lock;                /* held while the buffer is filled, read, written or dropped */
    nfstime3 mtime;                /* file modify time when it last became valid */
    int age;                       /* entry's age counter then; larger is younger */
    int state;                     /* NFS_BUF_* */
    int dirty;                     /* written unstable, not yet committed */
    char verf[NFS3_WRITEVERFSIZE]; /* verifier of the last WRITE reply */
    errinfo *last_error;           /* copy of the last failed I/O's error, or null */
    uint64_t capacity;             /* bytes of data */
    uint64_t offset;               /* file offset of the first byte */
    uint64_t length;               /* bytes of data; 0 in a new buffer: no limit yet */
    char *data;                    /* the data block (owned) */
    int linked;                    /* 1 while in the entry's list */
} nfs_buf_t;

/* File-system information of a mount root (FSINFO). */
typedef struct nfs_fsinfo_t {
    uint32_t rtmax, rtpref, rtmult; /* read sizes */
    uint32_t wtmax, wtpref, wtmult; /* write sizes */
    uint32_t dtpref;                /* READDIR size */
    uint64_t maxfilesize;           /* largest file */
    nfstime3 time_delta;            /* time resolution */
    uint32_t properties;            /* FSF3 bits */
} nfs_fsinfo_t;

/* A cached file handle. */
struct nfs_fh_elem_t {
    nfs_fh_elem_t *next;       /* next sibling */
    nfs_fh_elem_t *prev;       /* previous sibling */
    nfs_fh_elem_t *child;      /* first child */
    nfs_fh_elem_t *parent;     /* null for a top entry */
    nfs_fh_elem_t *mount_root; /* the entry of the export this lies in */
    kp_mutex *lock;            /* every field but the buffer list */
    kp_mutex *buf_lock;        /* the buffer list and its counters */
    nfs_conn_t *conn;          /* the connection */
    char *path;                /* full server path (owned) */
    nfs_fh3 *fh;               /* NFS handle (owned), null above an export */
    int valid;                 /* 0: must be looked up again */
    int open_fds;              /* open descriptors */
    int use_count;             /* holds of resolutions and operations */
    int64_t attr_time;         /* when attrs were fetched, seconds */
    fattr3 attrs;              /* cached attributes */
    nfs_fsinfo_t fsinfo;       /* of a mount root */
    int buf_age;               /* age counter */
    int buf_count;             /* buffers in the list */
    int dirty_count;           /* dirty buffers */
    nfs_buf_t *bufs;           /* first buffer */
};

/* One open file or directory. */
typedef struct nfs_fd_elem_t {
    int fd;            /* descriptor number */
    nfs_fh_elem_t *fh; /* its entry */
    uint64_t offset;   /* current offset */
    int flags;         /* POSIX open flags */
} nfs_fd_elem_t;

extern nfs_options_t Nfs_options;
extern int Nfs_initialized;
extern char Nfs_init_error[NFS_INIT_ERROR_SIZE];
extern kp_mutex *Nfs_init_lock;
extern kp_mutex *Nfs_signal_lock;
extern kp_mutex *Nfs_connections_lock;
extern nfs_conn_t *Nfs_connections;

/* An errinfo of the system type for errno e. */
errinfo *nfs_syserr(int e);

/*
** Initialises the library once per process and its state whenever it is not
** initialised; any thread, any number of times. Null or the error (the
** library then stays uninitialised).
*/
errinfo *nfs_lib_init(void);

/* Closes every descriptor, destroys every connection, and clears the state. */
void nfs_lib_fini(void);

/* Sets Nfs_trace from the file "nfs_trace" in the debug folder. */
void nfs_set_trace(void);

/* Gives conn the lowest free connection descriptor (*cd; -1 with error 24 when none). */
errinfo *nfs_cd_new(nfs_conn_t *conn, int *cd);
/* The connection of descriptor cd, or null. */
nfs_conn_t *nfs_cd_lookup(int cd);
/* Frees descriptor cd; the connection is not destroyed here. */
void nfs_cd_remove(int cd);

/* Gives back one user reference of conn and destroys it when nothing refers to it. */
void nfs_conn_destroy(nfs_conn_t *conn);

/* Links conn at the head of the connection list (under its lock) with its index. */
void nfs_conn_link(nfs_conn_t *conn);

/* A new descriptor record for the entry fh with the open flags; error 24 when the numbers ran out. */
errinfo *nfs_fd_add_map(nfs_fh_elem_t *fh, int flags, nfs_fd_elem_t **out);
/* The record of descriptor fd, or null. */
nfs_fd_elem_t *nfs_fd_lookup_map(int fd);
nfs_fd_elem_t *nfs_fd_lookup(int fd);
/* Frees rec, giving its hold on the entry back. */
void nfs_fd_remove_map(nfs_fd_elem_t *rec);
/* The lowest open descriptor number at or above from, or -1. */
int nfs_fd_first(int from);

/*
** Fills uid, gid, user and group of conn (zeroed) from the user and group
** texts (names or numbers, "name:number", either may be null). A number is
** digits alone; a user name this host does not know is kept in user, not
** mapped (user_unmapped 1): uid and gid are the defaults, the process's
** effective ids. Only user errors fail (message 96140): a malformed
** "name:number", a user database that cannot be read.
*/
errinfo *nfs_parse_cred(nfs_conn_t *conn, const char *user, const char *group);

/* path past a leading "host:" that is followed by '/'; else path itself. */
const char *nfs_skip_host(const char *path);

/* 1 when e is a "not found" error of the system type (code modulo 1000 is 2). */
int nfs_err_is_notfound(const errinfo *e);
