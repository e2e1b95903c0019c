/*
** The walk state of one save thread as the save of one file reads it: the
** save context, the ASM vector in force for the current folder, the folder
** entry list and the current path. The walker and the save command fill it;
** the fields here are those the file-operation table's defaults use.
*/
#pragma once

#include "bxr/lib/storage/unixattr.h"
#include "bxr/libasm/asmproto.h"

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

struct asm_t;
struct asm_sv;
struct uca;
struct index_handle;
struct htable;
typedef struct glr_om_state glr_om_state;

/* One save set of the checkpoint-restart sequence; a list is its first element. */
typedef struct asm_sslist {
    int64_t ss_time;         /* save time of the save set */
    struct asm_sslist *next; /* following save set, or null */
} asm_sslist;

/* One wrapper ASM in force (compression, encryption and the like). */
typedef struct asm_wrapper {
    const char *name;         /* module name, e.g. "aes" */
    void *routine;            /* its section routine, or null */
    struct asm_wrapper *next; /* following wrapper, or null */
} asm_wrapper;

/* The save context of the walk: stream, identifiers, state, attributes, error mode. */
typedef struct asm_save_ctx {
    XDR *xdrs;          /* the save stream, or null */
    void *ids;          /* current ASM identifier list, or null */
    struct asm_t *asmt; /* the thread's save-module state, or null for the calling thread's */
    void *attrs;        /* the save's attribute list, or null */
    int error_mode;     /* 1: every error result becomes 5 */
} asm_save_ctx;

/* Routine of the ASM vector: (walk state, client attributes, status record) -> result 1 to 5. */
typedef int (*asm_file_routine)(struct asm_sv *sv, struct uca *u, void *st);
/*
** Read routine of a module: reads up to len bytes of the file (an asmfile) in
** place of the ordinary read; bytes read, 0 at the end, -1 with errno set.
** Its own asm_read calls reach the ordinary read.
*/
typedef ssize_t (*asm_read_routine)(void *ctx, char *buf, size_t len);

/* The routines and selection values in force for the current folder. */
typedef struct asm_vector {
    int (*sv_queryfunc)(struct asm_sv *sv, void *st); /* non-zero when the entry must be saved */
    asm_file_routine size_routine; /* count routine, run instead of the save while estimating */
    asm_file_routine save_routine; /* save routine of the ASM */
    asm_wrapper *wrappers;         /* wrapper ASMs in force, or null */
    void (*data_routine)(struct asm_sv *sv, struct uca *u,
                         struct asmfile *f); /* the ASM's data writer, or null */
    int asdf;                                /* the ASM writes its data as ASDF sections */
    time_t sv_when, sv_timelo, sv_timehi;    /* last backup, index time range */
    int holey_count;                         /* sparse files met */
    int keep_atime;                          /* access times are recorded (slot 25) */
    int asm_name_flag;                       /* sparse files switch the identifiers to "holey" */
    struct index_handle *index;              /* index session of the save, or null for the thread's */
    asm_sslist *sslist;                      /* save sets of the checkpoint-restart sequence, or null */
    uint32_t sslist_len;                     /* save sets sslist holds */
    int (*filter)(struct asmfile *f, char **chunk, uint32_t *length,
                  uint32_t param); /* filter every data block passes, or null */
    uint32_t filter_pct;           /* expected output size of the filter, percent */
    asm_read_routine read_routine; /* reads file data in place of the ordinary read, or null */
    int hole_level;                /* holey modules merged (reset by -1) */
    int growing;                   /* the file may change size while it is saved */
    int times_reset;               /* access and modification times are put back after the save */
    int skip;                      /* the entry is removed from its folder's entry list */
    int nodata;                    /* the entry is not saved */
    int mtime;                     /* selection compares modification times */
    int archive_bit;               /* selection by the archive bit */
    int transparent;               /* the module list in force stays out of the save record */
    time_t session_when;           /* the session's selection time (restored by time -1) */
} asm_vector;

/* The walk state. */
typedef struct asm_sv {
    asm_save_ctx *ctx;          /* save context, or null */
    asm_vector vec;             /* ASM vector in force */
    ndirentry *entries;         /* entries collected for the folder being walked */
    ndirentry **entries_tail;   /* the link holding the last entry (&entries when empty) */
    char *sv_name;              /* current path */
    char *sv_fname;             /* current entry relative to the current folder */
    char *sv_ep;                /* last character of the current path */
    uint64_t root_dev;          /* device of the save path being walked */
    void *dirhandle;            /* handle of the folder being read, or null */
    void *entry_status;         /* status delivered with the folder entry, or null */
    int sv_nodirchange;         /* the folder being walked did not change since the last backup */
    char fstype[16];            /* file-system type of the root device */
    int sv_parent_not_in_index; /* the parent folder was not found under its name in the index */
    time_t sv_parent_mtime;     /* modification (or change) time of the parent folder */
    uint64_t unchanged_bytes;   /* bytes of files left out as unchanged */
    uint64_t est_records;       /* estimate runs: save records counted */
    uint64_t est_headers;       /* estimate runs: header bytes counted */
    uint64_t est_data;          /* estimate runs: data bytes counted */
    int sv_ckpt_sorted;         /* restartable save: folders are read in name order */
    const char *sv_ckpt_target; /* restart: last path the interrupted save wrote, or null; not owned */
    int sv_idx_lookup_ren_dir;  /* renamed folders through the index: 0 unset, 1 off, 2 on */
    int sv_index_ss;            /* the save writes no index of its own (no lookups of renamed folders) */
    int sv_clientdb_disabled;   /* renamed-folder detection set up for the save set */
    int sv_idx_lookup;          /* the save has an index lookup connection */
    glr_om_state *sv_glr_om;    /* GLR offset-map writer of the save set, or null; not owned */
    asm_dirgroup sv_dap;        /* the walk's rule list (asmselect.h) */
    void *sv_dedup;             /* the dedup module's session holder (oqasm_instance), or null */
    const char *sv_backup_path; /* the backup path the dedup engine is told, or null; not owned */
    int sv_dedup_opened;        /* the dedup module opened the session of sv_dedup */
    struct htable *sv_direl_cache; /* names of the entry list while a connecting folder is built, or null */
} asm_sv;

/* Sets sv to an empty walk state (no context, empty entry list). */
void asm_sv_init(asm_sv *sv);
/* Appends a copy of name with its file number to sv's entry list; 1, or 0 when memory runs out. */
int asm_sv_add_entry(asm_sv *sv, const char *name, unsigned long fileno);
/* Removes the first entry called name from sv's entry list; 1 when one was removed. */
int asm_sv_remove_entry(asm_sv *sv, const char *name);
/* Frees sv's entry list and leaves it empty. */
void asm_sv_free_entries(asm_sv *sv);

/*
** Makes v the record in force whose read routine file_read uses on the
** calling thread (null: none); returns the one before. The save driver sets
** its walk state's record for the length of a save.
*/
const asm_vector *asm_sv_read_in_force(const asm_vector *v);

/* Default of slot 25: the ASM vector's access-time flag of the walk state (0 for none). */
int asm_sv_keep_atime(void *walk);

/*
** Default of slot 61: fills the client attributes (uca) from a status record
** for the walk state's current entry. 3, 4 on failure, 0 for an unknown file
** type (the entry is then removed from the walk state's entry list).
*/
int fill_unix_attrs(void *walk, void *st, void *cattr);
