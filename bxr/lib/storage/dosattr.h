/*
** Client attributes of DOS and NT clients as the save record carries them:
** the older DOS record, the NT record with its extension union, and their
** directory-entry lists. Both decode into one in-memory NT record.
*/
#pragma once

#include "rpc/lib/xdr.h"

#include <stdint.h>

#define CA_DOSNAME_MAX 1561  /* DOS file names and link targets */
#define CA_NTEXTTYPE_MAX 6   /* largest NT extension kind */
#define CA_DOSNAME20_SIZE 14 /* bytes of the fixed short name */

/* NT attribute bit of a folder. */
#define NTATTR_DIRECTORY 0x10u
/* The product's flags (kpattr). */
#define KPATTR_AES 0x100000u
#define KPATTR_BACKUP_API 0x800000u
#define KPATTR_DIRCONT 0x8000000u
#define KPATTR_DIRECTORY 0x10000000u
#define KPATTR_ASDF 0x20000000u

struct dosvssdirentry;
struct dosvssdirentry_v2;
struct dosossrdirentry_v1;

/* One DOS directory entry; a list is its first element. */
typedef struct dosdirentry {
    char *name;               /* entry name, at most CA_DOSNAME_MAX bytes (heap) */
    struct dosdirentry *next; /* following entry, or null */
} dosdirentry;

/* The NT extension, chosen by exttype. */
typedef struct ntextattr {
    int32_t exttype;                 /* 0 to CA_NTEXTTYPE_MAX */
    char *path;                      /* 1 hard-link target, 3 symbolic-link target (heap), or null */
    dosdirentry *dir;                /* 2: directory entries, or null */
    struct dosvssdirentry *vss1;     /* 4: version-1 shadow-copy entry (heap), or null */
    struct dosvssdirentry_v2 *vss;   /* 5: shadow-copy entry (heap), or null */
    struct dosossrdirentry_v1 *ossr; /* 6: OSSR entry (heap), or null */
} ntextattr;

/* The in-memory NT record; DOS records decode into it as well. */
typedef struct _ntattr {
    uint64_t size;   /* size in bytes */
    int64_t mtime;   /* modification time */
    int64_t ctime;   /* change time */
    int64_t atime;   /* access time */
    uint64_t value5; /* fifth value, carried unchanged */
    uint32_t nlink;  /* link count */
    uint32_t ntattr; /* NT file attributes (NTATTR_DIRECTORY) */
    uint32_t kpattr; /* the product's flags (KPATTR_*) */
    ntextattr ext;   /* extension */
} _ntattr;

/*
** XDR routines: each encodes, decodes (into a zeroed record, allocating) and
** frees; 1 on success. Lengths and lists are checked against the bytes the
** stream holds before anything is allocated.
*/
bool_t xdr_dosfilename(XDR *xdrs, char **name);
/* The fixed 14-byte opaque short name (no record here uses it). */
bool_t xdr_dosfilename20(XDR *xdrs, char name[CA_DOSNAME20_SIZE]);
/* An optional DOS directory-entry list. */
bool_t xdr_dosdirentry(XDR *xdrs, dosdirentry **list);
bool_t xdr_ntextattr(XDR *xdrs, ntextattr *ext);
/* The NT record. */
bool_t xdr__ntattr(XDR *xdrs, _ntattr *nt);
/*
** The DOS record: the attribute word (ntattr | kpattr), mtime and size as
** 32-bit words, an optional entry list (ext.dir). Decoding sets atime and
** ctime to mtime, value5 to 0, ntattr to the low and kpattr to the high 16
** bits, and exttype 2 for folders (bit 0x10 or 0x10000000), else 0.
*/
bool_t xdr_odosattr(XDR *xdrs, _ntattr *nt);
/* xdr__ntattr as xdrproc_t. */
bool_t xdr__ntattr_proc(XDR *xdrs, void *nt);
