/*
** Client attributes of DOS and NT clients as the save record carries them:
** the older DOS record, the NT record with its extension union, and their
** directory-entry lists. Both decode into one in-memory NT record.
*/
#pragma once

#include "rpc/lib/xdr.h"

#include <stdint.h>

#define CA_NTEXTTYPE_MAX 6 /* largest NT extension kind */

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

/* The in-memory NT record (dosattr_rec.x); DOS records decode into it as well. */
typedef struct _ntattr _ntattr;

/*
** XDR routines coded by hand (the file names and the NT record are generated
** from dosattr_rec.x): each encodes, decodes (into a zeroed record,
** allocating) and frees; 1 on success. Lengths and lists are checked against
** the bytes the stream holds before anything is allocated.
*/
/* An optional DOS directory-entry list: the walker (no recursion, the more word 0 or 1). */
bool_t xdr_dosdirentry(XDR *xdrs, dosdirentry **list);
/* The extension: its arms are members side by side, which rpcgen has no form for. */
bool_t xdr_ntextattr(XDR *xdrs, ntextattr *ext);
/*
** The DOS record: the attribute word (ntattr | kpattr), mtime and size as
** 32-bit words, an optional entry list (ext.dir). Decoding sets atime and
** ctime to mtime, value5 to 0, ntattr to the low and kpattr to the high 16
** bits, and exttype 2 for folders (bit 0x10 or 0x10000000), else 0.
*/
bool_t xdr_odosattr(XDR *xdrs, _ntattr *nt);
/* xdr__ntattr as xdrproc_t. */
bool_t xdr__ntattr_proc(XDR *xdrs, void *nt);

/* The generated records (after the types they hold). */
#include "bxr/lib/storage/dosattr_rec.h"
