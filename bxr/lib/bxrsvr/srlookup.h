/*
** The earlier save record of a file, found in the file index by its name
** (a folder under its name with the separator), checked against the file's
** number, and else by its file id under the rename rules.
*/
#pragma once

#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "liblocal/kp_list.h"

#include <stdint.h>

/* Query kinds of the look-up: the version current at a time, or of one backup's save time. */
#define SRLOOKUP_AT_TIME 1
#define SRLOOKUP_SAVETIME 2

/* A found record; free with free_saverec_entry. */
typedef struct saverec_entry {
    saverec *rec;   /* the save record in clear form (heap) */
    uca *ca;        /* its decoded client attributes (heap) */
    int32_t by_fid; /* 1: found through the file id (under another name) */
} saverec_entry;

/*
** The record of name as of when (query kind SRLOOKUP_*), checked against
** fileno and devno (-1: unknown) when check is 1. Null when no usable
** record exists; the caller frees the entry.
*/
saverec_entry *getsrbyname_ex(const char *name, int64_t when, int qkind, long long fileno, long long devno,
                              int check);
/* getsrbyname_ex with the query kind SRLOOKUP_AT_TIME. */
saverec_entry *getsrbyname_ex_wrap(const char *name, int64_t when, long long fileno, long long devno,
                                   int check);
/*
** Tries the save times of savetimes (values: int64_t *, in list order) from
** the position of when (the first entry when it is not in the list) with the
** query kind SRLOOKUP_SAVETIME; the first record found, or null.
*/
saverec_entry *getsrbynameforsavetimes(const char *name, int64_t when, long long fileno, long long devno,
                                       int check, kp_list *savetimes);
/* The record of the file with fileno on devno as of when, by its file id; null when none. */
saverec_entry *getsrbyfileid(int64_t when, long long fileno, long long devno);
/* Frees the client attributes, the record and e. Null does nothing. */
void free_saverec_entry(saverec_entry *e);
