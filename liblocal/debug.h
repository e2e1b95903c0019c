/*
** Diagnostic output of the procedural layers: the debug level, the trace
** mask and the debug line writer.
*/
#pragma once

/* Global debug level; statements of level n are written when Debug >= n. */
extern int Debug;
/* Trace mask; bit 2^(n-1) also enables statements of level n. */
extern int KpTrace;

/* True when a diagnostic statement of level n (n >= 1) is to be written. */
#define KP_DEBUG_ON(n) (Debug >= (n) || (KpTrace & (1 << ((n) - 1))) != 0)

/*
** Writes one diagnostic line made from a printf-style form. It does not test
** the level itself: callers guard it with KP_DEBUG_ON. No newline is added.
*/
void debugprintf(const char *form, ...) __attribute__((format(printf, 1, 2)));
