/*
** Renamed folders through the client-file index: an incremental save asks
** the index whether each folder it enters was saved under its name and file
** number in the previous backup's time range; a folder that was not (renamed
** or moved) is marked so that everything below it is saved again.
*/
#pragma once

#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asmsv.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

/* Process-wide counters of the index lookups: number and total time in microseconds. */
extern uint64_t Asm_index_lookups;
extern uint64_t Asm_index_lookup_usecs;
/* Debug level from which lookups are timed: 6, or 0 once the save found its marker file. */
extern int Asm_index_lookup_timing_level;

/* Sets the timing level from the marker file "trace_index_lookup_perf" of the debug folder (once per
 * process). */
void asm_index_lookup_timing_setup(void);
/* Traces the lookup totals when the debug level reaches the timing level and lookups were made. */
void asm_index_lookup_stats(void);

/* The answer of one index lookup of a path. */
typedef struct asm_index_found {
    int found;    /* the index holds a record of the path in the time range */
    saverec *rec; /* that record (heap, free with asm_index_found_free), or null */
} asm_index_found;

/* Frees the record of f and clears it; null does nothing. */
void asm_index_found_free(asm_index_found *f);

/*
** Marks the save set for renamed-folder detection: sets sv_clientdb_disabled
** and returns it (1). 2 with errno EINVAL when sv or paths is null.
*/
int setup_renamed_dir_flag(asm_sv *sv, void *paths, time_t when);

/*
** Whether the renamed-file cache was switched off by a marker file. It is off
** here from the start: the first call traces so, and every call answers 0.
*/
int init_renamed_file_cache(void);

/*
** The renamed-file check of an unchanged file: always 0 (not renamed), the
** renamed-file cache being off, so unchanged files stay unsaved.
*/
int is_file_renamed(asm_sv *sv, void *st, int prnt_nodirchange, void *prnt_cache);

/*
** Looks up the folder sv_name (status st) in the index: *found is set to 1
** when it was saved under this name and file number in the time range (or
** when no lookup can be made), else 0. prnt_cache is the parent's renamed-file
** cache (unused, may be null). An error leaves *found at 1 and is returned.
*/
errinfo *lookup_directory(asm_sv *sv, void *st, int *found, void *prnt_cache, int prnt_nodirchange,
                          time_t prnt_mtime);

/*
** One index lookup of path in the time range of vec (from 0 when sv_timehi is
** below sv_timelo) through vec's index session or the thread's. out receives
** the found flag and the record (the caller frees it). Error 168902 without
** a session; else the index's error, or null.
*/
errinfo *do_index_lookup(const asm_vector *vec, const char *path, asm_index_found *out);

/*
** 1 when the stored file id names the file of status st (a 64-bit file number
** is compared by its low 32 bits), 0 when not or when none was stored (0).
** Outside the UNIX namespace always 1.
*/
int is_same_fileid(const char *path, void *st, unsigned long stored);

/*
** The walker's renamed-folder check of the folder sv_name (status st) it has
** just queried, with the parent's sv_nodirchange and modification time.
** Sets sv_parent_not_in_index when the folder is not in the index. The
** folder's starting result: 1, or 4 (5 with the index-lookup flag or in
** error mode 1) when the index could not be asked.
*/
int asm_renamed_dir_check(asm_sv *sv, void *st, int prnt_nodirchange, time_t prnt_mtime);
