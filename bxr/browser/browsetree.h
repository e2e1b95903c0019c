/*
** The recover client's browse tree: entries of file versions read lazily
** from the client-file index one directory at a time, walked by path and
** found by path and save time. One thread uses it; nothing takes a lock.
*/
#pragma once

#include "bxr/lib/media/bxrfx_rec.h"
#include "bxr/lib/storage/vssattr.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_time.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of every browse path buffer; a path holds at most BROWSE_PATH_SIZE - 1 characters. */
#define BROWSE_PATH_SIZE 12288

/* Flag bits of e_flags. */
#define E_MARKED 0x1            /* marked for recovery */
#define E_PARTIAL 0x2           /* directory whose children are still to be read from the index */
#define E_VISIBLE 0x4           /* cleared over the tree when the browse time changes */
#define E_HIDDEN 0x8            /* the directory underneath a mount point */
#define E_HASMARKS 0x10         /* some descendant is marked */
#define E_MOUNTED 0x20          /* a file system is mounted here */
#define E_VERSION 0x40          /* entry of a version list: e_location replaces e_parent */
#define E_REQUESTED 0x80        /* in the recover list, save record not yet received */
#define E_RECEIVED 0x100        /* save record received */
#define E_FILEID 0x200          /* in the file-id hash */
#define E_FULLPATH 0x800        /* e_name holds a whole path */
#define E_EXPANDING 0x1000      /* handed to the lookup routine by a one-entry expansion */
#define E_PW1 0x2000            /* saved through the first password module */
#define E_PW2 0x4000            /* saved through the second password module */
#define E_COMPRESSED 0x8000     /* saved through the compressing module */
#define E_NTVOLUME 0x10000      /* Windows volume-level entry */
#define E_NTROOT 0x20000        /* root of a Windows-style or MSSQL tree */
#define E_FAKE 0x40000          /* MSSQL entry without an index record of its own */
#define E_NDMP 0x80000          /* NDMP save set: its paths are not converted */
#define E_NOLOOKUP 0x400000     /* passed through without an index request */
#define E_JUNCTIONKIDS 0x800000 /* its children inherit it */

/* The type word e_type: the low byte is the file type. */
#define ET_NONE 0            /* no index entry */
#define ET_REG 1             /* regular file */
#define ET_DIR 2             /* directory */
#define ET_BLK 3             /* block device */
#define ET_CHR 4             /* character device */
#define ET_LNK 5             /* symbolic link */
#define ET_SOCK 6            /* socket */
#define ET_FIFO 8            /* named pipe */
#define ET_MBSCONV 0x2000000 /* names found to need UTF-8-to-multibyte conversion */
#define ET_ACL 0x20000000    /* the file has an ACL */
#define E_FTYPE(ep) ((int)((ep)->e_type & 0xff))

/* Namespaces of entries and of the client (the session's client namespace). */
#define NS_UNIX 1      /* Unix file attributes */
#define NS_WIN 2       /* Windows file attributes (drive letters) */
#define NS_MSSQL 5     /* MSSQL */
#define NS_MSEXCH 6    /* MSEXCH */
#define NS_NOTES 7     /* NOTES */
#define NS_SYBASE 8    /* SYBASE */
#define NS_WIN2 10     /* Windows, variant */
#define NS_MEDITECH 11 /* MEDITECH */
/* The session's index namespace in which "NOTES:" starts the browse path. */
#define NS_NOTES_INDEX 17

/* Bits of attribute word B. */
#define EXT_B_HIDDEN 0x8000        /* hidden directory (namespace 2) */
#define EXT_B_CONTAINER 0x10000000 /* container object */

/* One backup of an MSSQL object: its level text ("full", "incr", ...) and save time. */
typedef struct entry_version {
    char *level;                /* level text (owned), or null */
    int64_t save_time;          /* save time of that backup */
    struct entry_version *next; /* the next older backup, or null */
} entry_version;

struct medi_object;
struct MSEXCH_FolderProps;
struct MSEXCH_Opaque;

/* Words of an MSSQL entry's application metadata. */
#define EXT_APPMETA_WORDS 6

/*
** The namespace extension of an entry. Namespace 11 gets only the leading
** short part (ext_attra to ext_medi); namespaces 1, 2, 5, 6, 7, 8 and 10 the
** whole record; every other namespace none. A fill that needs the whole
** record makes it (entry_ext_whole); ext_full says which one an entry has.
*/
typedef struct entry_ext {
    uint32_t ext_attra;           /* Windows file attributes; 0x10 = directory */
    uint32_t ext_attrb;           /* the product's own attribute bits */
    int32_t ext_level;            /* MSSQL level / Exchange class / MEDITECH class */
    uint32_t ext_full;            /* 1: the whole record is allocated, 0: the short part only */
    struct medi_object *ext_medi; /* namespace 11: the object record (owned), or null */
    uint64_t ext_mode;            /* Unix mode bits */
    uint64_t ext_nlink;           /* Unix link count */
    uint64_t ext_uid;             /* Unix user id */
    uint64_t ext_blocks;          /* size in 512-byte blocks */
    uint64_t ext_fsid;            /* file-system id */
    uint64_t ext_fileid;          /* file id (inode) */
    int64_t ext_atime;            /* access time */
    VSS_opaque_props *ext_vss;    /* namespace 2: VSS property block (owned), or null */
    OSSR_opaque_props *ext_ossr;  /* namespace 2: OSSR property block (owned), or null */
    attrlist ext_attrs;           /* namespace 2: attribute list (owned), or null */
    entry_version *ext_versions;  /* namespace 5: the object's backups, newest first (owned), or null */
    uint64_t ext_appmeta[EXT_APPMETA_WORDS]; /* namespace 5: the record's application metadata, or zeros */
    uint64_t ext_copyid;                     /* namespace 5: the object's copy id, or 0 */
    char *ext_objinfo;                       /* namespace 5: the object info (owned), or null */
    int32_t ext_copykind;                    /* namespace 5: 2 for copy type 4, else 1 */
    struct MSEXCH_FolderProps *ext_folder;   /* namespace 6: folder properties (owned), or null */
    struct MSEXCH_Opaque *ext_exch;          /* namespace 6: the item's opaque record (owned), or null */
} entry_ext;

/* One entry of the browse tree; all fields zero when created. */
typedef struct entry {
    char *e_name;         /* own name (owned); hidden: one trailing "/"; E_FULLPATH: a whole path */
    uint32_t e_flags;     /* E_* bits */
    uint64_t e_type;      /* file type in the low byte, ET_* bits above it */
    uint32_t e_namespace; /* namespace of the entry's attributes */
    uint64_t e_gid;       /* Unix group id; a clone id in the recover list */
    uint64_t e_size;      /* size; device number in the low 32 bits of a device */
    int64_t e_mtime;      /* modification time */
    int64_t e_ctime;      /* attribute change time */
    int64_t e_savetime;   /* save time of the version shown; 0: none */
    char *e_link;         /* symbolic link target (owned), or null */
    union {
        struct entry *e_parent; /* parent; the root has none */
        char *e_location;       /* E_VERSION: location text (owned) */
    };
    struct entry *e_next;     /* next sibling */
    struct entry *e_child;    /* first child */
    struct entry *e_hlnext;   /* next entry of the same hard-linked file */
    struct entry *e_hashnext; /* next entry in the file-id hash bucket */
    struct entry **e_lastpos; /* link to the child where the last child search stopped, or null */
    entry_ext *e_ext;         /* namespace extension (owned), or null */
    uint64_t e_offset;        /* first word of the index record */
    uint64_t e_length;        /* second word of the index record */
    struct entry *e_listnext; /* next entry in the recover-list chain */
} entry;

/*
** The routines the index browse set-up installs, in the order it fills them.
** lookup looks an entry up in the index at its path, fills it and its
** children, grafts it where needed and clears E_PARTIAL; it may return
** another entry than it got, or null. fill sets an entry from an index record
** and its decoded client attributes. The converters write into buf
** (BROWSE_PATH_SIZE bytes), or a static buffer of their own when buf is null,
** and return it.
*/
struct saverec;
struct uca;
typedef struct browse_ops {
    void (*bo_done)(void);                                           /* tear-down of the browse session */
    entry *(*bo_newentry)(void);                                     /* new entry; null: newentry */
    entry *(*bo_lookup)(char *path, entry *ep);                      /* index lookup, or null */
    int (*bo_prune)(entry *dir);                                     /* prunes dir to its marks */
    void (*bo_mark)(entry *ep, int report, int force);               /* marks ep's subtree */
    void (*bo_fill)(struct saverec *rec, struct uca *ca, entry *ep); /* fill from a record */
    char *(*bo_to_browse_path)(const char *text, char *buf);         /* native to browse path */
    char *(*bo_to_index_path)(const char *text, char *buf);          /* browse to native path */
} browse_ops;

/* ---- tree-wide state ---- */

extern entry *Root;                /* root entry ("/"), or null */
extern char Cwd[BROWSE_PATH_SIZE]; /* current browse directory */
extern time64_t Browsetime;        /* browse time */
extern int Stopexpand;             /* set to stop a running expansion */
extern int Browse_winclient;       /* 1: names differing only in case are told apart exactly */
extern browse_ops Browseops;       /* the installed routines */

/* ---- entries ---- */

/*
** A zeroed entry in the client namespace with that namespace's extension.
** Null when memory is short: Stopexpand is set, errno is ENOMEM and the
** system's text is printed. Free with freeentry.
*/
entry *newentry(void);
/* Frees ep's texts and extension, not its children; clears the parent's child cache; null is ignored. */
void freeentry(entry *ep);
/* Frees every entry of the sibling list *list with their subtrees and empties *list. */
void free_entries(entry **list);

/* ep's full path written at buf + offset (BROWSE_PATH_SIZE bytes in all); returns buf + offset. */
char *entry_path_at(entry *ep, char *buf, size_t offset);
/* ep's full path in one static buffer, valid until the next call. */
char *entry_path(entry *ep);
/* The name listings show (a drive letter gets its ":"); static buffer or e_name. */
const char *entry_display_name(entry *ep);
/* e_name compared with text in ep's namespace; a null ep compares greater. */
int entry_namecmp(entry *ep, const char *text, int exact);
/*
** Searches dir's children for name. *where 0: the link of the exact match;
** -1: of a name differing only in case; 1: not found, the link where name
** would be inserted.
*/
entry **find_child(const char *name, entry *dir, int *where);
/* Child-list order of a and b (negative, 0, positive). */
int entry_compare(const entry *a, const entry *b);
/* Sorts count new siblings and chains them; merge folds duplicates; returns the first, or null. */
entry *sort_entries(entry **array, int count, int merge);
/* Inserts ep under dir in order; returns ep or the existing entry that replaced it (ep freed). */
entry *dirsortadd(entry *dir, entry *ep);
/* Sets ep's name from path's last component: 1, or 0 for a path without "/". */
int direntname(const char *path, entry *ep);

/* Tests of the namespace table. */
int entry_isdir(const entry *ep);
int entry_ishidden(const entry *ep);
int entry_iscontainer(const entry *ep);
int entry_hasdirchild(const entry *ep);

/* ---- lookups and walks ---- */

/* The entry of path as the tree stands (savetime 0: newest up to Browsetime; -1: any). */
entry *lookupentry(char *name, int64_t savetime, uint32_t ignoreflags);
/* lookupentry with the NOTES prefix and the multibyte retries. */
entry *find_entry(char *name, int64_t savetime, uint32_t ignoreflags);
/* The entry of path, looked up in the index through the installed lookup routine. */
entry *makeentry(char *path);
/* makeentry of fname (a BROWSE_PATH_SIZE buffer that may get a "/" appended), as a folder when oname is one.
 */
entry *tryfullname(const char *oname, char *fname);
/* Links filled ep under the directory of path, making missing directories. */
entry *graft_ep(char *path, entry *ep);
/* Brings ep up to date and expands by kind (1 one entry, 2 a directory, 5 a file system, 6 a subtree). */
entry *expand(entry *ep, int kind, char *buf, int mark_children);
entry *expand_subtree(entry *ep, int kind, int mark_children);
entry *expand_ep(entry *ep, int kind);
/* The walk every command reaches an entry through; null when the path has none. */
entry *createentries(const char *path, int kind);
entry *createentries_any(const char *path, int kind);
entry *createentries_follow(const char *path, int kind);
/* The entry a symbolic link chain leads to (at most 19 hops), or null. */
entry *follow_symlink(entry *ep);
/* 1 once per entry whose names need UTF-8-to-multibyte conversion, else 0. */
int need_mbs_conv(entry *ep, const char *path);

/* ---- extension fields: read 0 (writes ignored) where a namespace lacks the field ---- */

uint64_t entry_get_mode(const entry *ep);
void entry_set_mode(entry *ep, uint64_t v);
uint64_t entry_get_nlink(const entry *ep);
void entry_set_nlink(entry *ep, uint64_t v);
uint64_t entry_get_uid(const entry *ep);
void entry_set_uid(entry *ep, uint64_t v);
uint64_t entry_get_blocks(const entry *ep);
void entry_set_blocks(entry *ep, uint64_t v);
uint64_t entry_get_fsid(const entry *ep);
void entry_set_fsid(entry *ep, uint64_t v);
uint64_t entry_get_fileid(const entry *ep);
void entry_set_fileid(entry *ep, uint64_t v);
int64_t entry_get_atime(const entry *ep);
void entry_set_atime(entry *ep, int64_t v);
uint32_t entry_get_attra(const entry *ep);
void entry_set_attra(entry *ep, uint32_t v);
uint32_t entry_get_attrb(const entry *ep);
void entry_set_attrb(entry *ep, uint32_t v);
int32_t entry_get_level(const entry *ep);
void entry_set_level(entry *ep, int32_t v);
/* The property blocks and attribute list of namespace 2; setters take ownership and free the old. */
VSS_opaque_props *entry_get_vssprops(const entry *ep);
void entry_set_vssprops(entry *ep, VSS_opaque_props *p);
OSSR_opaque_props *entry_get_ossrprops(const entry *ep);
void entry_set_ossrprops(entry *ep, OSSR_opaque_props *p);
attrlist entry_get_attrs(const entry *ep);
/* Stores a copy of list (null clears); the caller keeps list. */
void entry_set_attrs(entry *ep, attrlist list);
/*
** The backups of a namespace-5 entry; the setter takes list (freed at once
** for another namespace) and frees the old one.
*/
entry_version *entry_get_versions(const entry *ep);
void entry_set_versions(entry *ep, entry_version *list);
/*
** The application records of an entry's extension, whatever its namespace
** (null without them); the setters take ownership and free the old record.
*/
struct medi_object *entry_get_medi(const entry *ep);
void entry_set_medi(entry *ep, struct medi_object *o);
struct MSEXCH_FolderProps *entry_get_folderprops(const entry *ep);
void entry_set_folderprops(entry *ep, struct MSEXCH_FolderProps *p);
struct MSEXCH_Opaque *entry_get_exchopaque(const entry *ep);
void entry_set_exchopaque(entry *ep, struct MSEXCH_Opaque *o);
/* Sets the object info copy of an entry's full extension (null clears). */
void entry_set_objinfo(entry *ep, const char *text);
/*
** Detaches the owned records of a copied extension of size bytes (the short
** one of namespace 11 or the whole record), so that the copy frees none of
** the original's.
*/
void entry_ext_detach(entry_ext *x, size_t size);
/* Bytes of the extension newentry gives an entry of namespace ns; 0: none. */
size_t entry_ext_size(uint32_t ns);
/*
** Gives ep the whole extension record, its short part kept, when it has the
** short one or none: 1, or 0 when memory is short (Stopexpand is then set).
*/
int entry_ext_whole(entry *ep);
/* e_gid as the fill routine sets it (group id) and as the recover list sets it (clone id). */
void entry_set_gid(entry *ep, uint64_t gid);
void entry_set_cloneid(entry *ep, uint64_t cloneid);

#ifdef __cplusplus
}
#endif
