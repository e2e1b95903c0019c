/*
** Diagnostic output of the procedural layers: the debug level and trace
** mask with their guard, the process and per-thread debug files, the debug
** line writer and the small printing helpers built on it.
*/
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

struct errinfo;
struct liblocal_t;

/* Global debug level; statements of level n are written when Debug >= n. */
extern int Debug;
/* Trace mask; bit 2^(n-1) also enables statements of level n. */
extern int KpTrace;
/* Trace mask of the file-system layers: 1 and 0x10 select CPU-throttling lines, 1 catalogue lines. */
extern unsigned int Nfs_trace;

/*
** True when a diagnostic statement of level n (n >= 1) is to be written.
** Callers test it before calling debugprintf, which does not test the level.
*/
#define KP_DEBUG_ON(n) (Debug >= (n) || (KpTrace & (1 << ((n) - 1))) != 0)

/* ---- debug lines ---- */

/*
** Writes one debug line made from form (positional conversions allowed) to
** the process debug file and to the calling thread's debug file, each when
** open; with neither open the text alone goes to standard error through
** msg_print. With debug time stamps on (the default) the line starts with the
** log time stamp, the thread's trace id in square brackets when it has one,
** and "program: "; otherwise with the trace id and the prefix of printerr. No
** newline is added. A null form writes nothing.
*/
void debugprintf(const char *form, ...) __attribute__((format(printf, 1, 2)));

/*
** Nothing when Debug < level. Otherwise every open debug file gets the
** prefix, "Diagnostic: " when level is 0, and the text; with none open the
** prefix goes straight to standard error and the text (after a separate
** "Diagnostic: " message for level 0) through msg_print. form may be null
** (nothing written).
*/
void kp_vdprintf(int level, const char *form, va_list ap);

/*
** Nothing when Debug < level. Otherwise every open debug file gets the
** prefix and the text; with none open the prefix goes to standard error and
** the text through msg_print. form may be null (nothing written).
*/
void dfprintf(int level, const char *form, ...) __attribute__((format(printf, 2, 3)));
/* dfprintf with an argument list. */
void vdfprintf(int level, const char *form, va_list ap);

/*
** Prints the prefix and form to standard error as an error (bare severity 3,
** so it may become the thread's yrmi message). While the thread accrues
** errors, a text that holds none of "notice,", "notice:", "warning,",
** "warning:" is also added to the accrued chain. Returns null.
*/
struct errinfo *printerr(const char *form, ...) __attribute__((format(printf, 1, 2)));
/* printerr with an argument list. */
struct errinfo *vprinterr(const char *form, va_list ap);

/* Writes the prefix and form to standard output. Returns null. */
struct errinfo *printinfo(const char *form, ...) __attribute__((format(printf, 1, 2)));
/* printinfo with an argument list. */
struct errinfo *vprintinfo(const char *form, va_list ap);

/*
** Writes form to standard error when Debug >= level and, for a level above 0
** while BXR_STRICT_LEVEL holds a number, only when level equals it. Returns
** what kp_vfprintf returned, or 0 when nothing was written.
*/
int verbprint(int level, const char *form, ...) __attribute__((format(printf, 2, 3)));

/* ---- debug files ---- */

/*
** Opens path for appending, unbuffered, as the process debug file. A file
** already set is left alone (neither closed nor used again: other threads
** may still be writing through it). A null or empty path changes nothing.
** When the open fails the process debug file becomes none.
*/
void dfopen(const char *path);

/* Closes the process debug file unless it was handed in; afterwards there is none. */
void dfclose(void);

/*
** Makes stream (owned by the caller; null is refused with a debug line) the
** process debug file after dfclose. The library never closes it.
*/
void dfopen_use_existing_filehndl(FILE *stream);

/*
** Opens path for appending, unbuffered, as the calling thread's debug file,
** closing the thread's previous one unless it was handed in. A null or empty
** path changes nothing.
*/
void dfopen_at_thread_level(const char *path);

/* Closes the thread's debug file unless it was handed in; afterwards there is none. */
void dfclose_at_thread_level(void);

/*
** Makes stream (owned by the caller; null is refused with a debug line) the
** calling thread's debug file after dfclose_at_thread_level.
*/
void dfopen_use_existing_thread_filehndl(FILE *stream);

/* The process debug file, or null. */
FILE *dfopen_filehndl(void);
/* The calling thread's debug file, or null. */
FILE *dfopen_thread_filehndl(void);

/* Forgets the thread's debug file without closing it; returns the thread's block. */
struct liblocal_t *dfopen_varp_reset(void);

/*
** The calling thread's block when the debug or message modules have already
** had it made on this thread (thread debug file or trace id set), else null.
** Never makes a block, so the block's own start-up may write debug lines.
*/
struct liblocal_t *dbg_thread_block(void);
/* Records that the calling thread's block exists (see dbg_thread_block). */
void dbg_thread_block_known(void);

/* ---- time-stamp switches ---- */

/* Debug lines begin with the log time stamp (1, the default) or with the prefix (0). */
void set_timestamps_dprintf(int on);
/* The debug time-stamp switch. */
int get_timestamps_dprintf(void);

/*
** Message time stamps (0 by default): the prefix of printerr, printinfo and
** unstamped debug lines begins with the local time, and msg_print and
** msg_post take their logging path.
*/
void print_timestamps(int on);
/* The message time-stamp switch. */
int need_timestamps(void);

/* ---- paths ---- */

/*
** Length of prefix when path begins with it and the next byte of path is '/'
** or the end; 1 when prefix is "/" and path begins with '/'; otherwise (and
** for null arguments) 0.
*/
size_t preflen(const char *path, const char *prefix);
