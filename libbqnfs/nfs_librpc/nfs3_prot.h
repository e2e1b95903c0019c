/*
** The records of NFS version 3 (program 100003) and MOUNT version 3 (program
** 100005) as RFC 1813 defines them, for the procedures this client calls, and
** the XDR routine of each record on the runtime's XDR primitives. The plain
** records and their routines are generated from nfs3_rec.x.
*/
#pragma once

#include "libbqnfs/nfs_librpc/nfs3_rec.h" /* the plain records, generated from nfs3_rec.x */
#include "rpc/lib/xdr.h"

#include <stdint.h>

#define NFS_PROGRAM 100003u
#define NFS_V3 3u
#define MOUNT_PROGRAM 100005u
#define MOUNT_V3 3u

#define MNTPATHLEN 1024 /* longest MOUNT path */
#define MNTNAMLEN 255   /* longest MOUNT name */
#define FHSIZE3 64

/* NFS procedure numbers. */
#define NFSPROC3_NULL 0
#define NFSPROC3_GETATTR 1
#define NFSPROC3_SETATTR 2
#define NFSPROC3_LOOKUP 3
#define NFSPROC3_ACCESS 4
#define NFSPROC3_READLINK 5
#define NFSPROC3_READ 6
#define NFSPROC3_WRITE 7
#define NFSPROC3_CREATE 8
#define NFSPROC3_MKDIR 9
#define NFSPROC3_SYMLINK 10
#define NFSPROC3_MKNOD 11
#define NFSPROC3_REMOVE 12
#define NFSPROC3_RMDIR 13
#define NFSPROC3_RENAME 14
#define NFSPROC3_LINK 15
#define NFSPROC3_READDIR 16
#define NFSPROC3_READDIRPLUS 17
#define NFSPROC3_FSSTAT 18
#define NFSPROC3_FSINFO 19
#define NFSPROC3_PATHCONF 20
#define NFSPROC3_COMMIT 21

/* MOUNT procedure numbers. */
#define MOUNTPROC3_NULL 0
#define MOUNTPROC3_MNT 1
#define MOUNTPROC3_DUMP 2
#define MOUNTPROC3_UMNT 3
#define MOUNTPROC3_UMNTALL 4
#define MOUNTPROC3_EXPORT 5

/* ACCESS bits. */
#define ACCESS3_READ 0x1
#define ACCESS3_LOOKUP 0x2
#define ACCESS3_MODIFY 0x4
#define ACCESS3_EXTEND 0x8
#define ACCESS3_DELETE 0x10
#define ACCESS3_EXECUTE 0x20

typedef uint32_t nfsstat3; /* 0 NFS3_OK, else an error status */
typedef uint32_t mountstat3;

enum ftype3 : uint32_t {
    NF3REG = 1,
    NF3DIR = 2,
    NF3BLK = 3,
    NF3CHR = 4,
    NF3LNK = 5,
    NF3SOCK = 6,
    NF3FIFO = 7
};
enum stable_how : uint32_t { UNSTABLE = 0, DATA_SYNC = 1, FILE_SYNC = 2 };
enum createmode3 : uint32_t { UNCHECKED = 0, GUARDED = 1, EXCLUSIVE = 2 };
enum time_how : uint32_t { DONT_CHANGE = 0, SET_TO_SERVER_TIME = 1, SET_TO_CLIENT_TIME = 2 };

typedef struct post_op_attr {
    bool_t attributes_follow; /* 1 when attributes is set */
    fattr3 attributes;        /* the attributes */
} post_op_attr;

typedef struct pre_op_attr {
    bool_t attributes_follow; /* 1 when attributes is set */
    wcc_attr attributes;      /* the attributes before the operation */
} pre_op_attr;

typedef struct wcc_data {
    pre_op_attr before; /* before the operation */
    post_op_attr after; /* after it */
} wcc_data;

typedef struct post_op_fh3 {
    bool_t handle_follows; /* 1 when handle is set */
    nfs_fh3 handle;        /* the new object's handle */
} post_op_fh3;

typedef struct sattr3 {
    bool_t set_mode;    /* mode is set */
    uint32_t mode;      /* permission bits */
    bool_t set_uid;     /* uid is set */
    uint32_t uid;       /* owner */
    bool_t set_gid;     /* gid is set */
    uint32_t gid;       /* group */
    bool_t set_size;    /* size is set */
    uint64_t size;      /* bytes */
    uint32_t set_atime; /* time_how */
    nfstime3 atime;     /* with SET_TO_CLIENT_TIME */
    uint32_t set_mtime; /* time_how */
    nfstime3 mtime;     /* with SET_TO_CLIENT_TIME */
} sattr3;

/* ---- arguments ---- */

typedef struct SETATTR3args {
    nfs_fh3 object;        /* the object */
    sattr3 new_attributes; /* what to set */
    bool_t check;          /* guard present (always 0 here) */
    nfstime3 obj_ctime;    /* the guard */
} SETATTR3args;
typedef struct WRITE3args {
    nfs_fh3 file;          /* the file */
    uint64_t offset;       /* first byte */
    uint32_t count;        /* bytes sent */
    uint32_t stable;       /* stable_how */
    unsigned int data_len; /* bytes of data */
    char *data_val;        /* the data (caller's) */
} WRITE3args;
typedef struct CREATE3args {
    diropargs3 where;               /* directory and name */
    uint32_t mode;                  /* createmode3; EXCLUSIVE is never sent */
    sattr3 obj_attributes;          /* initial attributes */
    char verf[NFS3_CREATEVERFSIZE]; /* with EXCLUSIVE */
} CREATE3args;
typedef struct MKDIR3args {
    diropargs3 where;  /* directory and name */
    sattr3 attributes; /* initial attributes */
} MKDIR3args;
/* ---- results: status first, then the arm the status selects ---- */

typedef struct GETATTR3res {
    nfsstat3 status;       /* 0 or an error */
    fattr3 obj_attributes; /* with status 0 */
} GETATTR3res;
typedef struct SETATTR3res {
    nfsstat3 status;  /* 0 or an error */
    wcc_data obj_wcc; /* in both arms */
} SETATTR3res;
typedef struct LOOKUP3res {
    nfsstat3 status;             /* 0 or an error */
    nfs_fh3 object;              /* with status 0 */
    post_op_attr obj_attributes; /* with status 0 */
    post_op_attr dir_attributes; /* in both arms */
} LOOKUP3res;
typedef struct ACCESS3res {
    nfsstat3 status;             /* 0 or an error */
    post_op_attr obj_attributes; /* in both arms */
    uint32_t access;             /* with status 0: bits granted */
} ACCESS3res;
typedef struct READ3res {
    nfsstat3 status;              /* 0 or an error */
    post_op_attr file_attributes; /* in both arms */
    uint32_t count;               /* with status 0 */
    bool_t eof;                   /* with status 0 */
    unsigned int data_len;        /* with status 0 */
    char *data_val;               /* with status 0 (malloc) */
} READ3res;
typedef struct WRITE3res {
    nfsstat3 status;               /* 0 or an error */
    wcc_data file_wcc;             /* in both arms */
    uint32_t count;                /* with status 0 */
    uint32_t committed;            /* with status 0: stable_how */
    char verf[NFS3_WRITEVERFSIZE]; /* with status 0 */
} WRITE3res;
typedef struct CREATE3res {
    nfsstat3 status;             /* 0 or an error */
    post_op_fh3 obj;             /* with status 0 */
    post_op_attr obj_attributes; /* with status 0 */
    wcc_data dir_wcc;            /* in both arms */
} CREATE3res;
typedef CREATE3res MKDIR3res;
typedef struct REMOVE3res {
    nfsstat3 status;  /* 0 or an error */
    wcc_data dir_wcc; /* in both arms */
} REMOVE3res;
typedef REMOVE3res RMDIR3res;
typedef struct RENAME3res {
    nfsstat3 status;      /* 0 or an error */
    wcc_data fromdir_wcc; /* in both arms */
    wcc_data todir_wcc;   /* in both arms */
} RENAME3res;

typedef struct entry3 {
    uint64_t fileid;          /* file id */
    char *name;               /* the name (malloc) */
    uint64_t cookie;          /* where the next read goes on */
    struct entry3 *nextentry; /* the next entry, null at the end */
} entry3;
typedef struct READDIR3res {
    nfsstat3 status;                      /* 0 or an error */
    post_op_attr dir_attributes;          /* in both arms */
    char cookieverf[NFS3_COOKIEVERFSIZE]; /* with status 0 */
    entry3 *entries;                      /* with status 0: the list */
    bool_t eof;                           /* with status 0 */
} READDIR3res;

typedef struct entryplus3 {
    uint64_t fileid;              /* file id */
    char *name;                   /* the name (malloc) */
    uint64_t cookie;              /* where the next read goes on */
    post_op_attr name_attributes; /* its attributes */
    post_op_fh3 name_handle;      /* its handle */
    struct entryplus3 *nextentry; /* the next entry, null at the end */
} entryplus3;
typedef struct READDIRPLUS3res {
    nfsstat3 status;                      /* 0 or an error */
    post_op_attr dir_attributes;          /* in both arms */
    char cookieverf[NFS3_COOKIEVERFSIZE]; /* with status 0 */
    entryplus3 *entries;                  /* with status 0: the list */
    bool_t eof;                           /* with status 0 */
} READDIRPLUS3res;

typedef struct FSSTAT3res {
    nfsstat3 status;                 /* 0 or an error */
    post_op_attr obj_attributes;     /* in both arms */
    uint64_t tbytes, fbytes, abytes; /* total, free, available bytes */
    uint64_t tfiles, ffiles, afiles; /* total, free, available files */
    uint32_t invarsec;               /* seconds these stay unchanged */
} FSSTAT3res;

typedef struct FSINFO3res {
    nfsstat3 status;                /* 0 or an error */
    post_op_attr obj_attributes;    /* in both arms */
    uint32_t rtmax, rtpref, rtmult; /* read sizes */
    uint32_t wtmax, wtpref, wtmult; /* write sizes */
    uint32_t dtpref;                /* READDIR size */
    uint64_t maxfilesize;           /* largest file */
    nfstime3 time_delta;            /* time resolution */
    uint32_t properties;            /* FSF3 bits */
} FSINFO3res;

typedef struct COMMIT3res {
    nfsstat3 status;               /* 0 or an error */
    wcc_data file_wcc;             /* in both arms */
    char verf[NFS3_WRITEVERFSIZE]; /* with status 0 */
} COMMIT3res;

/* ---- MOUNT ---- */

typedef struct mountres3 {
    mountstat3 fhs_status;         /* 0 or an error */
    nfs_fh3 fhandle;               /* with status 0: the root handle (at most 64 bytes) */
    unsigned int auth_flavors_len; /* with status 0 */
    int32_t *auth_flavors_val;     /* with status 0 (malloc) */
} mountres3;

typedef struct groupnode {
    char *gr_name;             /* a group (malloc) */
    struct groupnode *gr_next; /* the next, null at the end */
} groupnode;
typedef struct exportnode {
    char *ex_dir;               /* exported path (malloc) */
    groupnode *ex_groups;       /* who may mount it */
    struct exportnode *ex_next; /* the next, null at the end */
} exportnode;
typedef exportnode *exports; /* the EXPORT reply */

/*
** Every routine below works in the three directions of the runtime. Linked
** lists (directory entries, exports, groups) are coded without recursion, so
** a long list costs no stack; a decode that fails leaves what it made for
** the free direction.
*/
bool_t xdr_post_op_attr(XDR *xdrs, post_op_attr *objp);
bool_t xdr_wcc_data(XDR *xdrs, wcc_data *objp);
bool_t xdr_post_op_fh3(XDR *xdrs, post_op_fh3 *objp);
bool_t xdr_sattr3(XDR *xdrs, sattr3 *objp);

bool_t xdr_SETATTR3args(XDR *xdrs, SETATTR3args *objp);
bool_t xdr_WRITE3args(XDR *xdrs, WRITE3args *objp);
bool_t xdr_CREATE3args(XDR *xdrs, CREATE3args *objp);
bool_t xdr_MKDIR3args(XDR *xdrs, MKDIR3args *objp);

bool_t xdr_GETATTR3res(XDR *xdrs, GETATTR3res *objp);
bool_t xdr_SETATTR3res(XDR *xdrs, SETATTR3res *objp);
bool_t xdr_LOOKUP3res(XDR *xdrs, LOOKUP3res *objp);
bool_t xdr_ACCESS3res(XDR *xdrs, ACCESS3res *objp);
bool_t xdr_READ3res(XDR *xdrs, READ3res *objp);
bool_t xdr_WRITE3res(XDR *xdrs, WRITE3res *objp);
bool_t xdr_CREATE3res(XDR *xdrs, CREATE3res *objp);
bool_t xdr_MKDIR3res(XDR *xdrs, MKDIR3res *objp);
bool_t xdr_REMOVE3res(XDR *xdrs, REMOVE3res *objp);
bool_t xdr_RMDIR3res(XDR *xdrs, RMDIR3res *objp);
bool_t xdr_RENAME3res(XDR *xdrs, RENAME3res *objp);
bool_t xdr_READDIR3res(XDR *xdrs, READDIR3res *objp);
bool_t xdr_READDIRPLUS3res(XDR *xdrs, READDIRPLUS3res *objp);
bool_t xdr_FSSTAT3res(XDR *xdrs, FSSTAT3res *objp);
bool_t xdr_FSINFO3res(XDR *xdrs, FSINFO3res *objp);
bool_t xdr_COMMIT3res(XDR *xdrs, COMMIT3res *objp);

/* A MOUNT path (at most 1024 bytes). */
bool_t xdr_dirpath(XDR *xdrs, char **objp);
bool_t xdr_mountres3(XDR *xdrs, mountres3 *objp);
bool_t xdr_exports(XDR *xdrs, exports *objp);

/*
** The same routines in the runtime's xdrproc_t form, for calls, frees and
** array elements made through a routine pointer.
*/
bool_t xdr_GETATTR3args_proc(XDR *xdrs, void *objp);
bool_t xdr_SETATTR3args_proc(XDR *xdrs, void *objp);
bool_t xdr_LOOKUP3args_proc(XDR *xdrs, void *objp);
bool_t xdr_ACCESS3args_proc(XDR *xdrs, void *objp);
bool_t xdr_READ3args_proc(XDR *xdrs, void *objp);
bool_t xdr_WRITE3args_proc(XDR *xdrs, void *objp);
bool_t xdr_CREATE3args_proc(XDR *xdrs, void *objp);
bool_t xdr_MKDIR3args_proc(XDR *xdrs, void *objp);
bool_t xdr_REMOVE3args_proc(XDR *xdrs, void *objp);
bool_t xdr_RENAME3args_proc(XDR *xdrs, void *objp);
bool_t xdr_READDIR3args_proc(XDR *xdrs, void *objp);
bool_t xdr_READDIRPLUS3args_proc(XDR *xdrs, void *objp);
bool_t xdr_FSSTAT3args_proc(XDR *xdrs, void *objp);
bool_t xdr_FSINFO3args_proc(XDR *xdrs, void *objp);
bool_t xdr_COMMIT3args_proc(XDR *xdrs, void *objp);
bool_t xdr_GETATTR3res_proc(XDR *xdrs, void *objp);
bool_t xdr_SETATTR3res_proc(XDR *xdrs, void *objp);
bool_t xdr_LOOKUP3res_proc(XDR *xdrs, void *objp);
bool_t xdr_ACCESS3res_proc(XDR *xdrs, void *objp);
bool_t xdr_READ3res_proc(XDR *xdrs, void *objp);
bool_t xdr_WRITE3res_proc(XDR *xdrs, void *objp);
bool_t xdr_CREATE3res_proc(XDR *xdrs, void *objp);
bool_t xdr_MKDIR3res_proc(XDR *xdrs, void *objp);
bool_t xdr_REMOVE3res_proc(XDR *xdrs, void *objp);
bool_t xdr_RMDIR3res_proc(XDR *xdrs, void *objp);
bool_t xdr_RENAME3res_proc(XDR *xdrs, void *objp);
bool_t xdr_READDIR3res_proc(XDR *xdrs, void *objp);
bool_t xdr_READDIRPLUS3res_proc(XDR *xdrs, void *objp);
bool_t xdr_FSSTAT3res_proc(XDR *xdrs, void *objp);
bool_t xdr_FSINFO3res_proc(XDR *xdrs, void *objp);
bool_t xdr_COMMIT3res_proc(XDR *xdrs, void *objp);
bool_t xdr_dirpath_proc(XDR *xdrs, void *objp);
bool_t xdr_mountres3_proc(XDR *xdrs, void *objp);
bool_t xdr_exports_proc(XDR *xdrs, void *objp);
