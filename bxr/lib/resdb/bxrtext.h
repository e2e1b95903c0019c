/*
** Small text services of the client library: short amounts and their parser,
** the Base64 alphabet, backup level names, a line reader for configuration
** and list files, and the local file systems to back up.
*/
#pragma once

#include "liblocal/kp_base64.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>
#include <stdio.h>

/* Room for any text of bxr_amount and bxr_amount_bytes. */
#define BXR_AMOUNT_SIZE 32
/* Longest line nextline returns, with its terminator. */
#define BXR_LINE_MAX 12288

/* The short amount of kb kilobytes ("9999 KB", "10 MB") into buf (BXR_AMOUNT_SIZE bytes); returns buf. */
char *bxr_amount(uint64_t kb, char *buf);
/* The short amount of a byte count ("999  B", else kilobytes rounded up); returns buf. */
char *bxr_amount_bytes(uint64_t bytes, char *buf);
/* Parses an amount ("10 KB", "2mb", "1.5K") into *kb: 1, or 0 for bad syntax (*kb untouched). */
int bxr_parse_amount(const char *text, uint64_t *kb);

/* The value (0 to 63) of a Base64 character, or -1 for one outside the alphabet. */
int base64_char_value(int c);

/* The name of a backup level (a constant text, "" for no level). */
const char *leveltoname(int level);
/* As leveltoname, with "manual" for -2. */
const char *leveltoname_2(int level);
/* The level a name or its accepted prefix names; -2 for null or no level. */
int nametolevel(const char *name);

/*
** The next non-empty line of f into buf (size bytes; at most BXR_LINE_MAX are
** used); strip removes its newline. Longer lines are reported (message 86867)
** and skipped. Null at the end of the file, on a read error (message 86868,
** naming fname) or for a null f.
*/
char *nextline(FILE *f, const char *fname, char *buf, int size, int strip);

/*
** The mount folders of the file-system table's local file systems to back up,
** in table order without repeats (option 1: the table with override entries).
** *err (may be null) gets the table's error code. The caller frees the list.
*/
vallist local_saveset_list_with_option(int *err, int option);
/* local_saveset_list_with_option(err, 0). */
vallist local_saveset_list(int *err);
/* As local_saveset_list; the mount folders of the other entries are appended to *others. */
vallist local_selected_saveset_list(int *err, vallist *others);
/* The mount folders of the entries the table marks as mount-point save sets. */
vallist local_mntpt_saveset_list(int *err);
