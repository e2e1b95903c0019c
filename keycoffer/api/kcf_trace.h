/*
** The credential store's progress reports: one process-wide callback that the
** calling program may install; the library writes no log of its own.
*/
#pragma once

#include "keycoffer/cse/cse_file.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Thread, time stamp, reporting routine, message; the result is ignored. */
typedef int (*kcf_traceCallback)(uint64_t thread, const char *stamp, const char *routine,
                                 const char *message);

/*
** Installs callback (null switches tracing off) and returns the process-wide
** cell (never null). Set it once before contexts are made: it takes no lock.
*/
KCF_EXPORT kcf_traceCallback *internal_kcf_setTraceCallback(kcf_traceCallback callback);

/* Formats and hands one line to the callback; with none installed does nothing. */
KCF_EXPORT void kcf_traceMsg(uint64_t thread, const char *routine, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* The time stamp of a trace line ("%02d/%02d/%02d %2d:%02d:%02d %cM") into at most size bytes. */
KCF_EXPORT void kcf_formatTraceTime(const struct tm *when, char *stamp, size_t size);

#ifdef __cplusplus
}
#endif

/* One trace line from the calling thread. */
#define KCF_TRACE(routine, ...) kcf_traceMsg((uint64_t)pthread_self(), routine, __VA_ARGS__)
