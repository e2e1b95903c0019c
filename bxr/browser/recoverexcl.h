/*
** Exclusion lists of a recover: text files of path patterns, one a line,
** applied to the browse tree before the request (tree mode: matching entries
** lose their marks) or to each save record as it arrives (list mode).
*/
#pragma once

#include "bxr/browser/browsetree.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of one exclusion file line, its end of line included. */
#define EXCLUDE_LINE_SIZE 12288

/* ---- the files ---- */

/* Switches exclusion on; creates the empty exclusion state when there is none. */
void enable_exclusion(void);
/* Appends a copy of name (not null) to the exclusion files; nothing without the state. */
void add_exclude_file(const char *name);
/* 1 when exclusion is on. */
int exclusion_enabled(void);
/* The number of exclusion files named; 0 without the state. */
uint32_t exclude_file_count(void);
/* The exclusion file names in the order given, ended by a null; owned by the state. Null without it. */
char **exclude_files(void);
/* 1 when some exclusion file name begins with '.'. */
int has_relative_exclude_file(void);

/* ---- the mode ---- */

/* List mode on: patterns are kept as a list and matched against whole paths. */
void set_exclude_list_mode(void);
/* List mode off: patterns are kept as a tree and applied to the browse tree. */
void clear_exclude_list_mode(void);
/* 1 in list mode. */
int exclude_list_mode(void);

/* ---- reading and matching ---- */

/*
** Reads every exclusion file in order into the patterns (in tree mode the
** pattern tree starts afresh). 1 on success or without exclusion on; 0 when
** a file cannot be opened or read (message 64081 printed): the patterns read
** before stay.
*/
int exclude_file_open(void);
/*
** Adds one pattern line (not null). List mode: kept whole with '\' turned
** into '/'. Tree mode: split into components at ':', '/' and '\'; a line with
** neither '/' nor ':' adds nothing. Nothing without the state.
*/
void add_exclude_pattern(const char *text);
/*
** List mode: 1 when path (with '\' read as '/') matches a pattern, else 0;
** kind is not used. Stream threads may call it at once while no pattern is added.
*/
int excluded_by_pattern(const char *path, int kind);
/*
** The test the save-stream reader makes for each record: when exclusion is
** on in list mode and name matches a pattern, the debug line is written, the
** excluded count grows and the result is 1 (the caller unmarks the entry and
** drops the record); else 0.
*/
int exclude_save_record(const char *name, int kind);
/* Tree mode: clears E_MARKED of the entries under root (may be null) that the pattern tree matches. */
void apply_exclusions_to_tree(entry *root);

/* ---- the count ---- */

/* Entries or records excluded since the last reset. */
uint32_t excluded_count(void);
void reset_excluded_count(void);
/* Adds 1 to the excluded count; safe from several stream threads at once. */
void count_excluded(void);

/* Frees the files and patterns and switches exclusion off; list mode is cleared in every case. */
void reset_exclude(void);

#ifdef __cplusplus
}
#endif
