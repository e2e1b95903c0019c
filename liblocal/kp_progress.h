/*
** One progress line on standard error for a run started by hand: drawn only
** where standard error is a terminal, rewritten in place ("\r", erase to the
** end of the line), and erased before any other line reaches the terminal,
** so that the line never mixes with the messages. Elsewhere nothing is
** written and every call costs one test.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

/* 1 when standard error is a terminal (decided once per process), else 0. */
int kp_progress_enabled(void);

/*
** The run's counts so far: entries (files and folders) and bytes done, and
** the total bytes where the run knows it (0: unknown). verb leads the line
** ("Backing up", "Recovering"). The first report is drawn at once, later
** ones at most four times a second; one held back is drawn before the line
** is erased, so that its last figures are the run's. Thread-safe.
*/
void kp_progress_report(const char *verb, uint64_t entries, uint64_t bytes, uint64_t total);

/* A byte count as the line shows it ("106.4 KiB") into out of size bytes; returns out. */
char *kp_progress_amount(char *out, size_t size, uint64_t bytes);
/* Seconds as the line shows them ("0:01:05") into out of size bytes; returns out. */
char *kp_progress_clock(char *out, size_t size, int64_t seconds);

/* Erases the line when one is shown. */
void kp_progress_clear(void);

/*
** Around every write of terminal lines: the line is erased first and not
** drawn again until the write is done, whichever thread reports meanwhile.
*/
void kp_progress_begin_write(void);
void kp_progress_end_write(void);
