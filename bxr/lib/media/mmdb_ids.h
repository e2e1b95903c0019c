/*
** Media-database identifiers, times and orderings: new save-set and volume
** ids, their 32-bit short forms, stored time offsets, printable times, and
** the comparators and filters of save-set and volume lists.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"

#include <stddef.h>

/* Mask bits of filteroddities. */
#define MDB_ODD_CONTINUATION 0x1 /* ss_prevssid is not the zero id */
#define MDB_ODD_LEVEL_M2 0x2     /* ss_level -2 */
#define MDB_ODD_FOREVER 0x4      /* ss_retent is the forever offset */
#define MDB_ODD_ABORTED 0x8      /* 0x10000 and 0x4 in ss_flags */
#define MDB_ODD_COVERSET 0x10    /* 0x02000000 in ss_flags */
#define MDB_ODD_INPROGRESS 0x20  /* 0x10000 without 0x4 */

/* Creates the id-generation lock once (and registers id_gen_fini at exit). */
void id_gen_init(void);
/* Destroys the id-generation lock. */
void id_gen_fini(void);

/*
** The private number of a new id: low 24 bits of the time, top byte from a
** down-counter; at most 256 per second (the 257th waits for the next second).
** Null or 110660 / 110661 when the lock cannot be made or taken.
*/
errinfo *make_id_private(uint32_t *out);

/* A new save-set (kind 6) or volume (kind 5) id; null or the error of make_id_private. */
errinfo *ssid_create(ssid_t *out);
errinfo *volid_create(volid_t *out);

uint32_t ssid_to_sessionid(const ssid_t *id);
uint32_t volid_to_sessionid(const volid_t *id);
uint32_t ssid_to_ssid5(const ssid_t *id);
uint32_t volid_to_volid5(const volid_t *id);
/* 0 gives the zero id, 0xFFFFFFFF the not-an-id value, else a kind-1 id of that number. */
void ssid5_to_ssid(ssid_t *out, uint32_t s);
void volid5_to_volid(volid_t *out, uint32_t s);
/* Old-form ids: kind 2 from id's private number, the hash of name and value; returns out. */
volid_t *vol5info_to_volid(volid_t *out, const volid_t *id, uint32_t value, const char *name);
/* Kind 3 from id's private number, the hash of text2 seeded with the hash of text1, and value; returns out.
 */
ssid_t *ss5info_to_ssid(ssid_t *out, const ssid_t *id, uint32_t value, const char *text1, const char *text2);

/* 0 for offset 0, else kp_timeoffset_to_64 of offset and base. */
time64_t sstime_offset_to_absolute(uint32_t offset, time64_t base);
/* 0 for time 0, else kp_time64_to_offset of time and base. */
uint32_t sstime_absolute_to_offset(time64_t t, time64_t base);
/* "undef" for t <= 0, else the short (size < 600) or long local time; returns buf. */
char *prntime(char *buf, size_t size, time64_t t);
/* "<continued save file from ssid %9ld, savetime %9ld>" into buf (at least 80 bytes); returns buf. */
char *format_contfilename(char *buf, time64_t savetime, const ssid_t *ssid);

/* Comparators of two save-set list nodes; negative, 0 or positive. */
int mdb_cmp_sl_time(const ss_lst *a, const ss_lst *b);
int mdb_cmp_sl_time_name(const ss_lst *a, const ss_lst *b);
int mdb_cmp_sl_series(const ss_lst *a, const ss_lst *b);
int mdb_cmp_sl_ssid(const ss_lst *a, const ss_lst *b);
/* Oldest first, nodes without a record before all others. */
int mdb_cmp_sl_time_asc(const ss_lst *a, const ss_lst *b);
/* Newest first, nodes without a record after all others. */
int mdb_cmp_sl_time_desc(const ss_lst *a, const ss_lst *b);

/* qsort comparators of two pointers to ss_t pointers. */
int ss_cmp_time(const void *a, const void *b);
int ss_cmp_host(const void *a, const void *b);
/*
** An array (malloc, caller frees; the records stay the list's) of the
** records of list sorted by cmp; returns the count, 0 for no list or when the
** array cannot be allocated (message 86906 in verbose mode).
*/
int sslist_to_sorted_array(const ss_lst *list, ss_t ***out, int (*cmp)(const void *, const void *));
int ss_sortbydate(const ss_lst *list, ss_t ***out);
int ss_sortbyhostname(const ss_lst *list, ss_t ***out);

/* Comparators of two volume list nodes; 0 when a node is missing. */
int mdb_cmp_vol_name(const vol_lst *a, const vol_lst *b);
int mdb_cmp_vol_location(const vol_lst *a, const vol_lst *b);
/* 1 when a's v_time4 is not less than b's, else 0. */
int mdb_cmp_vol_cmedia(const vol_lst *a, const vol_lst *b);

/*
** Unlinks from *place every node whose record the mask rejects (MDB_ODD_
** bits) and returns them as a list, the last rejected first; nodes without a
** record stay.
*/
ss_lst *filteroddities(ss_lst **place, int mask);
