/*
** Read-size tuning of the save stream's file reader: the first large file of
** a save session is read with growing read sizes while each step is timed, and
** the session read size is raised while doubling it at most doubles the time.
*/
#pragma once

#include "bxr/lib/bxr_varp.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

/* Files and requests above this many bytes are tuned. */
#define READ_TUNE_MIN_LENGTH 0x7fffff
/* A session read size above this is already tuned; chunks above it end a run. */
#define READ_TUNE_MAX_SIZE 0xfffff
/* Reads timed per step. */
#define READ_TUNE_READS_PER_STEP 4
/* Previous step time before the first step, microseconds. */
#define READ_TUNE_NO_TIME 0x7fffffff

/*
** Reads len bytes of file into buf unless the file ends first: bytes read,
** -1 on error before any byte (errno tells).
*/
typedef ssize_t (*read_tune_reader)(void *file, char *buf, size_t len);

/* The high-resolution clock the steps are timed with: fills tv, 0 on success. */
typedef int (*read_tune_clock)(struct timeval *tv, void *zone);

/*
** 1 when a read of len bytes of a file of file_size bytes is to be tuned: both
** exceed READ_TUNE_MIN_LENGTH, rt is not done and *read_size is at most
** READ_TUNE_MAX_SIZE; else 0 (also for a null read_size or rt).
*/
int read_tuning_due(const uint32_t *read_size, const bxr_read_tune *rt, uint64_t file_size, size_t len);

/*
** Reads up to len bytes of file into buf through rd while tuning *read_size
** with rt (the session's state, zeroed at its start). Every byte read lands in
** its place in buf and no read goes past buf + len. Returns the bytes placed,
** short only where the file ends or a read fails after some bytes (the next
** call meets the failure again); -1 when a read fails before any byte.
*/
ssize_t readFileAndTuneBRS(void *file, char *buf, size_t len, uint32_t *read_size, bxr_read_tune *rt,
                           read_tune_reader rd);

/* Replaces the clock of the steps (tests drive it); null restores kp_gettimeofday_perf. Not locked. */
void read_tune_set_clock(read_tune_clock clock);
