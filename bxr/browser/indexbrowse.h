/*
** The bridge between the browse tree and the client-file index: the browse
** set-up that installs the tree's routines, the lookups that bring an entry
** up to date and read a directory's children, the fill of an entry from an
** index record, and the name converters between browse paths and index
** names. One thread uses it; nothing takes a lock.
*/
#pragma once

#include "bxr/browser/browsetree.h"
#include "bxr/lib/storage/clientattr.h"
#include "liblocal/kp_errinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Path buffers of the lookups, each BROWSE_PATH_SIZE bytes. */
#define INDEXBR_PATHBUFS 50

/* Directory records larger than this are not read while an entry is only passed through. */
#define INDEXBR_DELAY_SIZE 5000
#define INDEXBR_DELAY_SIZE_WIN2 10000

/* Own bits of the Windows attributes the lookups read. */
#define NT_ATTR_DIRECTORY 0x10      /* Windows directory attribute */
#define NT_OWN_DIRECTORY 0x10000000 /* the product's directory bit */
#define NT_OWN_MOUNT 0x8000         /* a mount point */
#define NT_OWN_COMPRESSED 0x1000000 /* saved through the compressing module */
#define NT_OWN_PW1 0x2000000        /* saved through the first password module */
#define NT_OWN_PW2 0x4000000        /* saved through the second password module */
#define NT_OWN_MOUNTED 0x80000      /* a file system is mounted here */

/*
** Browse set-up, once per process before any browsing: recover mode, the
** browse time, the path buffers and the installed routines. Null, or the
** error 86198 when the path buffers cannot be allocated (then torn down), or
** 6550 for a SYBASE client, whose index is not offered.
*/
errinfo *indexbr_init(const char *progname);
/*
** Tear-down: ends the server session, goes back to the saved working folder,
** frees the tree and the path buffers and empties the installed routines
** except the two converters.
*/
void indexbr_entry_done(void);

/* The installed lookup: ep brought up to date at path, a directory's children read; null: gone or given up.
 */
entry *indexbr_lookupname(char *path, entry *ep);
/* The lookups of the Unix-style and the Windows-style namespaces (1; 2 and 10). */
entry *unix_lookupname(char *path, entry *ep);
entry *nt_lookupname(char *path, entry *ep);

/*
** The lookups of the application namespaces: the backup-API objects of
** Exchange, NOTES and SYBASE (6, 7, 8), MSSQL (5) and MEDITECH (11). Each
** brings ep up to date from the index at path and reads a directory's
** children from the listing its record carries; null: gone or given up.
*/
entry *bsa_lookupname(char *path, entry *ep);
entry *mssql_lookupname(char *path, entry *ep);
entry *medi_lookupname(char *path, entry *ep);

/* The installed fill: ep's fields from an index record and its decoded client attributes (may be null). */
void indexbr_fillentry(idxrec6 *rec, uca *ca, entry *ep);
/* The fill branches of backup-API and application-metadata records, and of MEDITECH records. */
void bsa_fillentry(idxrec6 *rec, entry *ep);
void medi_fillentry(idxrec6 *rec, entry *ep);

/*
** Converters. Each writes into buf (BROWSE_PATH_SIZE bytes) or, when buf is
** null, into a static buffer of its own that the next such call overwrites,
** and returns it; the result is always terminated and holds at most
** BROWSE_PATH_SIZE - 1 characters.
*/
char *to_browse_path(const char *text, char *buf); /* the client namespace's index form to browse form */
char *to_index_path(const char *text, char *buf);  /* browse form to the client namespace's index form */
char *native_to_browse(const char *text, char *buf);
char *native_to_index(const char *text, char *buf);
char *nt_to_browse(const char *name, char *buf); /* C:\dir\f -> /C/dir/f */
char *nt_to_index(const char *path, char *buf);  /* /c/dir/f -> C:\dir\f */
/* MSSQL:db.fg.f -> /db./fg./f; null (message 16247) without a ':'. */
char *mssql_to_browse(const char *text, char *buf);
/* /db/fg/f -> MSSQL:/db./fg./f: every inner "/" as "./", except next to '<' or '>'. */
char *mssql_to_index(const char *path, char *buf);
/* The text after the first ':'; "" with message 16246 (Exchange) or 47428 (MEDITECH) without one. */
char *exch_to_browse(const char *text, char *buf);
char *medi_to_browse(const char *text, char *buf);
/* The browse path behind "MSEXCH:", "NOTES:" or "MEDI:". */
char *exch_to_index(const char *path, char *buf);
char *notes_to_index(const char *path, char *buf);
char *medi_to_index(const char *path, char *buf);

/*
** Fills the files among count children of dir (browse path dirpath) from the
** index, up to 50 per request; a server without that request switches it off
** for the rest of the process, and the children are then looked up one by one.
*/
void fill_children_batched(entry *dir, const char *dirpath, entry **children, int count);

struct mlookup_reply;
struct bqbsa_objectdescriptor_t;
struct dosdirentry;
/*
** The listing continued in the record of dirpath + name (the index at
** savetime): the DOS directory entries its backup-API attributes carry
** (free with xdr_dosdirentry's free direction), or null.
*/
struct dosdirentry *read_dir_continuation(const char *dirpath, const char *name, int64_t savetime);
/* The backup-API descriptor of the reply's record into descriptor (also behind metadata); 1 or 0. */
int reply_bsa_attrs(struct mlookup_reply *reply, struct bqbsa_objectdescriptor_t *descriptor);

/* Makes a directory subtree partial again and forgets the save times of its unmarked directories. */
void reset_expansion(entry *ep);
/*
** The number of marked entries in ep's subtree; mode 1 prints each as
** "path @ time", mode 2 hands each path to the collector when one is set.
*/
int list_marked(entry *ep, int mode);
/* Receives the paths of list_marked's mode 2 (the shell's listing); null: mode 2 only counts. */
extern void (*List_marked_collect)(const char *path);

/* Retrieve mode, set by the set-up when the program name holds "retrieve" (Windows client mode is
 * Browse_winclient). */
extern int Indexbr_retrieve;

#ifdef __cplusplus
}
#endif
