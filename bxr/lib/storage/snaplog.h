/*
** The logs of the snapshot module's programs parsed into one state record
** per file system or save set: its status from fixed words, the save
** times the program reported, and a bounded amount of its log text.
*/
#pragma once

#include <stdint.h>

/* Status values of an fs_state. */
#define FS_STATE_COMPLETED 0       /* a save time was reported */
#define FS_STATE_FAILED 1          /* failed */
#define FS_STATE_NOT_CAPABLE 2     /* not snapshot-capable */
#define FS_STATE_PENDING 5         /* set by the caller before a prefix-matching parse */
#define FS_STATE_SNAPPED_FAILED 8  /* the snapshot completed and a failure followed */
#define FS_STATE_SNAPPED 9         /* the snapshot completed */
#define FS_STATE_CHECKED_FAILED 10 /* the snapshot check succeeded and a failure followed */
#define FS_STATE_CHECKED 11        /* the snapshot check succeeded */

#define FS_STATE_TEXT_MAX 2047  /* characters of a record's bounded text */
#define FS_STATE_TEXT_DROP 1024 /* bytes dropped from the front of a full text */
#define FS_STATE_TEXT_STEP 2048 /* growth of the unbounded text of parse_fs_logs_and_prefix */

/* One file system's state (a list; the caller makes the records and sets name and status). */
typedef struct fs_state {
    char *name;            /* file-system or save-set name (heap); its lines begin "name: " */
    int status;            /* FS_STATE_ value */
    uint64_t used;         /* bytes of text held */
    char *text;            /* collected lines, newline-terminated (heap), or null */
    uint64_t *times;       /* two save times reported (heap), or null */
    int truncated;         /* 1 when older text was dropped */
    struct fs_state *next; /* next record, or null */
} fs_state;

/*
** Parses the log at log_path for the first record of *list: lines
** "name: ..." (name in any case) set it completed, not capable or failed;
** the others are kept in its bounded text. A record that has failed stays
** failed whatever follows. 0, or -1 when the log cannot be opened (87000
** printed) or the list is empty.
*/
int parse_fs_logs(const char *log_path, fs_state **list);

/*
** Parses the log for the records of *list: with mode 1 a line belongs to
** the first record whose "name: " occurs in it, otherwise to the first
** record. Status lines set the status and times; all other lines go to the
** first record's text, which is not bounded. A failed record stays failed.
** 0, or -1 when the log cannot be opened (87000) or memory runs out
** (87001), in which case with mode 1 every pending record becomes failed.
** unused is ignored.
*/
int parse_fs_logs_and_prefix(const char *log_path, fs_state **list, int unused, int mode);

/*
** Parses the log for the records of *list (may be empty): each record's
** lines, prefixed by prefix's first prefix_length characters when
** add_prefix is set and the line does not begin with them, go to its
** bounded text; the lines of no record go after the last record's text. A
** failed record stays failed. 1 when a line holds "BRC_CONNDIR::FAILED",
** 0 otherwise, -1 when the log cannot be opened (87000).
*/
int parse_logs(const char *log_path, fs_state **list, int add_prefix, const char *prefix, int prefix_length);

/* Frees every record of *list with its name, text and times; *list becomes null. */
void free_fs_state(fs_state **list);
