/*
** Client attributes of UNIX clients as the save record carries them: the
** attribute record with its extension union and the file-system extension,
** coded both ways. Lists and strings are bounded and every length read is
** checked against the bytes the stream holds before it is allocated.
*/
#pragma once

#include "rpc/lib/xdr.h"

#include <stdint.h>

#define CA_NAME_MAX 1536  /* directory-entry names */
#define CA_PATH_MAX 12288 /* link targets and paths */
#define CA_EXTTYPE_MAX 9  /* largest UNIX extension kind */
#define CA_FSARRAY 23     /* words of each file-system extension array */

/* Old file id: four unsigned longs. */
typedef struct ounixfileid {
    unsigned long w[4]; /* carried unchanged */
} ounixfileid;

/* Old directory entry (extension 1). */
typedef struct odirentry {
    char *name;             /* entry name (heap) */
    ounixfileid fid;        /* old file id */
    struct odirentry *next; /* following entry, or null */
} odirentry;

/* Directory entry (extension 4). */
typedef struct ndirentry {
    char *name;             /* entry name (heap) */
    unsigned long fileno;   /* file number */
    struct ndirentry *next; /* following entry, or null */
} ndirentry;

/* New file entry (extension 5): two words. */
typedef struct nunixfileid {
    uint32_t w[2]; /* carried unchanged */
} nunixfileid;

/* The UNIX extension, chosen by exttype. */
typedef struct extattr {
    int32_t exttype;    /* 0 to CA_EXTTYPE_MAX */
    odirentry *odir;    /* 1: old directory entries, or null */
    char *path;         /* 2 symbolic-link target, 3 hard-link target, 7 path (heap) */
    ndirentry *ndir;    /* 4: directory entries, or null */
    nunixfileid *nfe;   /* 5: new file entry (heap), or null */
    uint64_t size64;    /* 6 large size, 7 value, 8 size */
    uint64_t value;     /* 8: second value */
    uint32_t bytes_len; /* 8: bytes of bytes_val */
    char *bytes_val;    /* 8: unbounded byte string (heap) */
    unsigned long word; /* 9: one unsigned long */
} extattr;

/* The UNIX attribute record. */
typedef struct unixattr {
    uint32_t type;                            /* file type in the low byte; flag bits 31, 30, 25, 24 */
    uint32_t mode;                            /* permission and type bits */
    uint32_t nlink;                           /* link count */
    uint32_t uid;                             /* owner */
    uint32_t gid;                             /* group */
    uint32_t size;                            /* size; 0xffffffff when the size lives in the extension */
    unsigned long rdev, blocks, fsid, fileid; /* device, blocks, file system, inode */
    int32_t atime, mtime, ctime;              /* times */
    extattr ext;                              /* extension */
} unixattr;

/* The file-system extension of tag 0x12041952. */
typedef struct fsextensions {
    int32_t fstype;              /* 0 to 3 */
    uint32_t w[2];               /* 2 and 3 */
    unsigned long l;             /* 3 */
    unsigned long a[CA_FSARRAY]; /* 3 */
    unsigned long b[CA_FSARRAY]; /* 3 */
} fsextensions;

/* UNIX attributes with the file-system extension. */
typedef struct fsattr {
    unixattr ua;     /* the UNIX record */
    fsextensions fs; /* its file-system extension */
} fsattr;

/* Each codes, decodes (into a zeroed record, allocating) and frees; 1 on success. */
bool_t xdr_ounixfileid(XDR *xdrs, ounixfileid *id);
bool_t xdr_nunixfileid(XDR *xdrs, nunixfileid *id);
/* The new file entry of extension kind 5 (a nunixfileid), as the pointer's element routine. */
bool_t xdr_nunixfileentry(XDR *xdrs, void *id);
bool_t xdr_odirentry(XDR *xdrs, odirentry **list);
bool_t xdr_ndirentry(XDR *xdrs, ndirentry **list);
bool_t xdr_extattr(XDR *xdrs, extattr *ext);
bool_t xdr_unixattr(XDR *xdrs, unixattr *ua);
bool_t xdr_fsextensions(XDR *xdrs, fsextensions *fs);
bool_t xdr_fsattr(XDR *xdrs, fsattr *fa);
/* xdr_unixattr and xdr_fsattr as xdrproc_t. */
bool_t xdr_unixattr_proc(XDR *xdrs, void *ua);
bool_t xdr_fsattr_proc(XDR *xdrs, void *fa);
