/*
** The retrieval of a file recover: the marked entries become one recover
** request to the backup server, the returned streams are read into files,
** and the outcome goes to the user, the jobs daemon and the server.
*/
#pragma once

#include "bxr/browser/recoverlist.h"
#include "liblocal/kp_errinfo.h"

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
** One file recover: prepare_recover, its text, recover_retrieve. pool may
** be null; failed_out (may be null) gets the failed-file count on success,
** -1 otherwise. Null, or the error.
*/
errinfo *recoverfiles(int stop_on_error, int catch_signals, const char *pool, int *failed_out);
/* The retrieval proper: request, streams, summary, re-expansion and reports. Null, or the error. */
errinfo *recover_retrieve(int stop_on_error, int catch_signals);
/*
** Builds the recover list and enters the destination; text (at least
** RECOVER_TEXT_SIZE bytes) receives what the user is to be told. 1 ready, 0 not.
*/
int prepare_recover(char *text, const char *pool);

/* The end of a recover: "Received ..." and, with failed files, the error 43640. Null, or the error. */
errinfo *print_summary(void);
/* Names the marked entries of ep's subtree that did not come (stream may be null) and clears their marks. */
void report_unrecovered(entry *ep, FILE *stream);

/* A worker job of type 3 on server's jobs daemon for this recover. Null, or the error. */
errinfo *recover_job_start(const char *server);
/* Ends the recover job record with its completion attributes. Null, or the error. */
errinfo *recover_job_end(int failed);
/* Sends the completion event of the recover (e null: success) to server. Always null. */
errinfo *report_recover_event(const char *server, const errinfo *e);

/* Installs recover_signal_handler for SIGINT, SIGTERM, SIGKILL and SIGXFSZ (action: scratch space). */
void catch_recover_signals(struct sigaction *action);
/* Sets Quit to 1 for every signal but SIGXFSZ. */
void recover_signal_handler(int sig);
/* The session's callout: true when *value is 1. */
int quit_callout(void *unused, int *value);

#ifdef __cplusplus
}
#endif
