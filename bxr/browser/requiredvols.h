/*
** The backup volumes a recover needs: the save-stream ranges of the marked
** entries per save time, the volumes the server names for them with their
** state, the unmarking of files on unknown volumes, and the printed list.
*/
#pragma once

#include "bxr/browser/browsetree.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status bits of a volume request. */
#define VOL_ERROR 0x2    /* the volume could not be learnt */
#define VOL_MOUNTED 0x4  /* mounted */
#define VOL_NEARLINE 0x8 /* near-line */
#define VOL_OFFLINE 0x10 /* off-line */
#define VOL_ONLINE 0xc   /* on-line: mounted and near-line */

/* One range to read and the volume that holds it; a list is headed by a dummy node. */
typedef struct volreq {
    struct volreq *next; /* next node */
    char *name;          /* volume name as returned ("volume at location"), or null */
    int64_t save_time;   /* save time of the range */
    uint64_t first;      /* first byte of the range in the save stream */
    uint64_t end;        /* end of the range (first + length) */
    char *volume;        /* name before " at " (all of it without one), or null */
    char *location;      /* name after " at ", or null */
    int status;          /* VOL_* bits */
} volreq;

/* The text of a status: "mounted", "near-line", "on-line", "off-line" or "unknown status" (the thread's). */
const char *volume_status_text(int status);

/* Widens the node of save_time (and name, when given) or inserts a new one in order. 1. */
int volreq_add(int64_t save_time, uint64_t first, uint64_t end, const char *name, int status, volreq *head);
/* Sets node's range and status and, when given, its name split at " at ". Returns node. */
volreq *volreq_set(volreq *node, const char *name, int64_t save_time, uint64_t first, uint64_t end,
                   int status);
/*
** For each date text: the whole of the conventional save set of the cover
** of that time or, without one, nothing of its snapshot save set; either's
** snapshot session adds the whole of its stream-metadata save set.
*/
void volreq_add_pit(vallist dates, volreq *head);
/* Gathers the ranges of the marked entries below ep: 1, or 0 with the list freed. */
int volreq_collect(entry *ep, volreq *head);
/* The per-file volume question for ep (marked): its status bits, 0 when the list covers it already. */
int volreq_entry(entry *ep, volreq *head);
/* volreq_entry for the marked entries of ep's subtree, the bits or-ed. */
int volreq_tree(entry *ep, volreq *head);
/*
** The volumes of the ranges below ep through the server's volumes request.
** status_out gets the or of the states; ss_out (may be null) the save sets of
** the save times (a list to free with xdr_ss_lst). 1, or 0 with the list freed.
*/
int required_volumes(entry *ep, volreq *head, int *status_out, ss_lst **ss_out);
/* A new list (head node) of the volumes below ep, or null; ss_out as above. */
volreq *list_required_volumes(entry *ep, ss_lst **ss_out);
/* Appends every distinct volume name below root to names; status_out (may be null) |= their states. */
void volumes_needed(entry *root, vallist *names, int *status_out);
/* Unmarks the files whose volume is "Unknown" and rebuilds the recover list. */
void unmark_invalid_volumes(entry *root);
/* Unmarks the marked entries of ep's subtree saved at t, each named. */
void unmark_by_savetime(entry *ep, int64_t t);
/*
** title, the header for status, a line per volume of names, question and
** suffix (each may be null) as one text (heap), or null when memory is short.
*/
char *format_volume_list(vallist names, int status, const char *title, const char *question,
                         const char *suffix);
/* Frees head and its nodes. Null does nothing. */
void volreq_free(volreq *head);

#ifdef __cplusplus
}
#endif
