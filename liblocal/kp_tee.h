/*
** The standard-descriptor tee: standard output and error pointed at a log
** file, either directly or through a pipe whose reader thread copies every
** byte both to the file and to the previous standard output.
*/
#pragma once

#include <stdint.h>

/*
** Makes standard input, output and error copies of path opened for appending
** (created 0644); output and error become line-buffered. 0, or a negative
** value (the failed descriptor) when path cannot be opened or standard error
** has no descriptor.
*/
int setup_stdfds(const char *path);

/* setup_stdfds_tee_ovr with the library's tee thread. 0 or -1. */
int setup_stdfds_tee(const char *path);

/*
** Points standard output and error at a pipe read by a thread running
** routine (argument: the tee parameters, which it owns and releases with
** release_thread_params). Waits up to 60 s for the thread to call
** set_tee_thread_ready_event. Every failure leaves the standard descriptors
** as they were. Registers terminate_stdfds_tee at exit. 0 or -1.
*/
int setup_stdfds_tee_ovr(const char *path, uint64_t (*routine)(void *params));

/*
** Puts the previous standard output and error back, lets the thread drain
** the pipe and joins it (cancelling it after 10 s). 0 (also without a tee), or -1.
*/
int terminate_stdfds_tee(void);

/* While paused the tee thread reads and drops what arrives. */
void kp_tee_pause(void);
/* Copies again after kp_tee_pause. */
void kp_tee_resume(void);

/* Duplicates the saved standard output and error back onto 1 and 2 and closes the copies. */
void restore_standard_file_descriptors(void);

/* A cancellation point, then a one-second sleep; the sleep's portable code. */
unsigned int stagger_output_thread(void);

/* Tells setup_stdfds_tee_ovr that the thread is running. */
void set_tee_thread_ready_event(void);

/* Closes and frees the tee parameters (an opaque kp_tee_params pointer); null is ignored. */
void release_thread_params(void *params);

/* The library's tee thread routine. */
uint64_t tee_output_thread(void *params);
