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
/*
** ---- results: the status, then the records of the arms in the order they
** are sent (from nfs3_rec.x: <RES>any in both arms, <RES>ok with status 0) ----
*/

typedef struct nfs_res_head {
    nfsstat3 status; /* 0 or an error */
} nfs_res_head;

typedef struct GETATTR3res : nfs_res_head, GETATTR3resok {
} GETATTR3res;
typedef struct SETATTR3res : nfs_res_head, SETATTR3resany {
} SETATTR3res;
typedef struct LOOKUP3res : nfs_res_head, LOOKUP3resok, LOOKUP3resany {
} LOOKUP3res;
typedef struct ACCESS3res : nfs_res_head, ACCESS3resany, ACCESS3resok {
} ACCESS3res; /* access: the bits granted */
typedef struct READ3res : nfs_res_head, READ3resany, READ3resok {
    unsigned int data_len; /* with status 0 */
    char *data_val;        /* with status 0 (malloc) */
} READ3res;
typedef struct WRITE3res : nfs_res_head, WRITE3resany, WRITE3resok {
} WRITE3res; /* committed: stable_how */
typedef struct CREATE3res : nfs_res_head, CREATE3resok, CREATE3resany {
} CREATE3res;
typedef CREATE3res MKDIR3res;
typedef struct REMOVE3res : nfs_res_head, REMOVE3resany {
} REMOVE3res;
typedef REMOVE3res RMDIR3res;
typedef struct RENAME3res : nfs_res_head, RENAME3resany {
} RENAME3res;
typedef struct READDIR3res : nfs_res_head, READDIR3resany, READDIR3resok {
} READDIR3res; /* entries: the list, null when empty */
typedef struct READDIRPLUS3res : nfs_res_head, READDIRPLUS3resany, READDIRPLUS3resok {
} READDIRPLUS3res;
typedef struct FSSTAT3res : nfs_res_head, FSSTAT3resany, FSSTAT3resok {
} FSSTAT3res;
typedef struct FSINFO3res : nfs_res_head, FSINFO3resany, FSINFO3resok {
} FSINFO3res;
typedef struct COMMIT3res : nfs_res_head, COMMIT3resany, COMMIT3resok {
} COMMIT3res;

/* ---- MOUNT (groupnode, exportnode and dirpath from nfs3_rec.x) ---- */

/* rpcgen would nest the flavours (auth_flavors.auth_flavors_len): kept flat. */
typedef struct mountres3 {
    mountstat3 fhs_status;         /* 0 or an error */
    nfs_fh3 fhandle;               /* with status 0: the root handle (at most 64 bytes) */
    unsigned int auth_flavors_len; /* with status 0 */
    int32_t *auth_flavors_val;     /* with status 0 (malloc) */
} mountres3;

typedef exportnode *exports; /* the EXPORT reply */

/*
** Every routine below works in the three directions of the runtime. Linked
** lists (directory entries, exports, groups) are coded without recursion, so
** a long list costs no stack; a decode that fails leaves what it made for
** the free direction.
*/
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

bool_t xdr_mountres3(XDR *xdrs, mountres3 *objp);
bool_t xdr_exports(XDR *xdrs, exports *objp);

/*
** The same routines in the runtime's xdrproc_t form, for calls, frees and
** array elements made through a routine pointer.
*/
inline constexpr xdrproc_t xdr_GETATTR3args_proc = xdr_rpcgen_proc<xdr_GETATTR3args>;
inline constexpr xdrproc_t xdr_SETATTR3args_proc = xdr_rpcgen_proc<xdr_SETATTR3args>;
inline constexpr xdrproc_t xdr_LOOKUP3args_proc = xdr_rpcgen_proc<xdr_LOOKUP3args>;
inline constexpr xdrproc_t xdr_ACCESS3args_proc = xdr_rpcgen_proc<xdr_ACCESS3args>;
inline constexpr xdrproc_t xdr_READ3args_proc = xdr_rpcgen_proc<xdr_READ3args>;
inline constexpr xdrproc_t xdr_WRITE3args_proc = xdr_rpcgen_proc<xdr_WRITE3args>;
inline constexpr xdrproc_t xdr_CREATE3args_proc = xdr_rpcgen_proc<xdr_CREATE3args>;
inline constexpr xdrproc_t xdr_MKDIR3args_proc = xdr_rpcgen_proc<xdr_MKDIR3args>;
inline constexpr xdrproc_t xdr_REMOVE3args_proc = xdr_rpcgen_proc<xdr_REMOVE3args>;
inline constexpr xdrproc_t xdr_RENAME3args_proc = xdr_rpcgen_proc<xdr_RENAME3args>;
inline constexpr xdrproc_t xdr_READDIR3args_proc = xdr_rpcgen_proc<xdr_READDIR3args>;
inline constexpr xdrproc_t xdr_READDIRPLUS3args_proc = xdr_rpcgen_proc<xdr_READDIRPLUS3args>;
inline constexpr xdrproc_t xdr_FSSTAT3args_proc = xdr_rpcgen_proc<xdr_FSSTAT3args>;
inline constexpr xdrproc_t xdr_FSINFO3args_proc = xdr_rpcgen_proc<xdr_FSINFO3args>;
inline constexpr xdrproc_t xdr_COMMIT3args_proc = xdr_rpcgen_proc<xdr_COMMIT3args>;
inline constexpr xdrproc_t xdr_GETATTR3res_proc = xdr_rpcgen_proc<xdr_GETATTR3res>;
inline constexpr xdrproc_t xdr_SETATTR3res_proc = xdr_rpcgen_proc<xdr_SETATTR3res>;
inline constexpr xdrproc_t xdr_LOOKUP3res_proc = xdr_rpcgen_proc<xdr_LOOKUP3res>;
inline constexpr xdrproc_t xdr_ACCESS3res_proc = xdr_rpcgen_proc<xdr_ACCESS3res>;
inline constexpr xdrproc_t xdr_READ3res_proc = xdr_rpcgen_proc<xdr_READ3res>;
inline constexpr xdrproc_t xdr_WRITE3res_proc = xdr_rpcgen_proc<xdr_WRITE3res>;
inline constexpr xdrproc_t xdr_CREATE3res_proc = xdr_rpcgen_proc<xdr_CREATE3res>;
inline constexpr xdrproc_t xdr_MKDIR3res_proc = xdr_rpcgen_proc<xdr_MKDIR3res>;
inline constexpr xdrproc_t xdr_REMOVE3res_proc = xdr_rpcgen_proc<xdr_REMOVE3res>;
inline constexpr xdrproc_t xdr_RMDIR3res_proc = xdr_rpcgen_proc<xdr_RMDIR3res>;
inline constexpr xdrproc_t xdr_RENAME3res_proc = xdr_rpcgen_proc<xdr_RENAME3res>;
inline constexpr xdrproc_t xdr_READDIR3res_proc = xdr_rpcgen_proc<xdr_READDIR3res>;
inline constexpr xdrproc_t xdr_READDIRPLUS3res_proc = xdr_rpcgen_proc<xdr_READDIRPLUS3res>;
inline constexpr xdrproc_t xdr_FSSTAT3res_proc = xdr_rpcgen_proc<xdr_FSSTAT3res>;
inline constexpr xdrproc_t xdr_FSINFO3res_proc = xdr_rpcgen_proc<xdr_FSINFO3res>;
inline constexpr xdrproc_t xdr_COMMIT3res_proc = xdr_rpcgen_proc<xdr_COMMIT3res>;
inline constexpr xdrproc_t xdr_dirpath_proc = xdr_rpcgen_proc<xdr_dirpath>;
inline constexpr xdrproc_t xdr_mountres3_proc = xdr_rpcgen_proc<xdr_mountres3>;
inline constexpr xdrproc_t xdr_exports_proc = xdr_rpcgen_proc<xdr_exports>;
