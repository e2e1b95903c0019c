/*
** Hard-link tracking of a save thread: a file with several names is saved
** once with its data, its further names as links to the first name met;
** names never met are reported as missing links at the end of a save list.
*/
#pragma once

#include "bxr/libasm/asmsv.h"

#include <stdint.h>

struct asm_rcv_ctx;
struct sfhead;

/* One multiply-linked file whose other names have not all been met (default form, 40 bytes). */
typedef struct hlink_entry {
    struct hlink_entry *next; /* next entry of the list; first field, see hlink_link_of */
    uint64_t ino;             /* file number */
    uint64_t dev;             /* device */
    uint16_t count;           /* link count left; the entry leaves the list at 1 */
    char *path;               /* first name met by the save (heap) */
} hlink_entry;

/* The process-wide operations on hard-link entries; filled by hardlink_ops_defaults. */
typedef struct hlink_ops {
    hlink_entry *(*hlink_new)(void);                        /* a new zeroed entry, or null */
    uint64_t (*hlink_get_ino)(const hlink_entry *e);        /* its file number */
    void (*hlink_set_ino)(hlink_entry *e, uint64_t v);      /* sets it */
    uint64_t (*hlink_get_dev)(const hlink_entry *e);        /* its device */
    void (*hlink_set_dev)(hlink_entry *e, uint64_t v);      /* sets it */
    uint16_t (*hlink_get_count)(const hlink_entry *e);      /* its count */
    void (*hlink_set_count)(hlink_entry *e, uint16_t v);    /* sets it */
    char *(*hlink_get_path)(const hlink_entry *e);          /* its first name */
    void (*hlink_set_path)(hlink_entry *e, char *path);     /* takes ownership of path */
    hlink_entry *(*hlink_get_next)(const hlink_entry *e);   /* following entry */
    void (*hlink_set_next)(hlink_entry *e, hlink_entry *n); /* sets it */
    hlink_entry **(*hlink_link_of)(hlink_entry *e);         /* the link that holds its successor */
    /* save side: notes a file with several names (asm_link_save) */
    void (*hlink_note)(const char *path, const void *st, uca *u);
    /* recover side: creates the link u names for the header's file (asm_link_recover); 3, 4 or 5 */
    int (*hlink_recover)(struct asm_rcv_ctx *c, struct sfhead *h, const uca *u);
} hlink_ops;

/* The table; empty until hardlink_ops_defaults ran. */
extern hlink_ops Hlink_ops;

/* Installs the default operations (idempotent, thread-safe). */
void hardlink_ops_defaults(void);

/*
** Default of hlink_note, on the calling thread's list: a file met for the
** first time (by device and file number of the status st) gets an entry at
** the end of the list with its link count and path; a further name makes u
** a hard link to the first name and counts the name off, the entry leaving
** the list when one name is left. Memory running out (75127) leaves u a
** plain file saved with its data. path, st and u may not be null.
*/
void asm_link_save(const char *path, const void *st, uca *u);

/*
** Default of hlink_recover: links the record's name to the first name u
** carries, then reads past the file's end and checksum in c's stream.
** 3 linked or not a link, 4 warning (no target, target missing or a folder,
** link failed), 5 out of memory.
*/
int asm_link_recover(struct asm_rcv_ctx *c, struct sfhead *h, const uca *u);

/*
** Reports and empties the calling thread's hard-link list: at verbosity 2
** or more message 4551 and one line per entry (accrued and on stderr), and
** *result (when given) becomes at least 4 (5 in error mode 1). sv may be
** null (error mode 0).
*/
void report_missing_hard_links(asm_sv *sv, int *result);

/* Frees the hard-link list held by the state t (null does nothing). */
void hlink_free_list(struct asm_t *t);
