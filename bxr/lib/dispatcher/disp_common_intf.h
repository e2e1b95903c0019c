/*
** One dispatcher request: the first call, the polls with a growing delay up
** to a time-out, the reply check, the end of the request; the per-opcode
** entry points of service type 2; the dispatcher's messages to the user.
*/
#pragma once

#include "bxr/lib/dispatcher/disp_proto.h"
#include "liblocal/kp_attrlist.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
** The clock of requests: now_fn gives seconds, sleep_fn sleeps milliseconds.
** Null members restore kp_time and kp_thread_sleep. Installed while a single
** thread runs (tests fake the clock).
*/
typedef struct disp_clock_methods {
    int64_t (*now_fn)(void);           /* seconds */
    void (*sleep_fn)(unsigned int ms); /* a pause between polls */
} disp_clock_methods;
void disp_set_clock(const disp_clock_methods *m);

/* The delay after prev ms (0 for the first poll): 100, then prev + prev / 2, within 100 to 20000. */
unsigned int disp_next_delay(unsigned int prev);

/*
** Request and wait: opcode with the params list (the caller's; each record
** is stamped and an empty label becomes "None"), polled every delay until
** its status is 1 or 2 or more than timeout seconds have passed (message
** 107888); with end set the identifier is released at the end (its error
** only printed). *ret (null on entry) receives the reply list of the last
** reply, also on error; the caller frees it with disp_common_free. Errors:
** 98721 for a missing argument or bad opcode, the client's, the reply check's.
*/
errinfo *disp_common_request(const char *server, int opcode, int32_t timeout, void *params, void **ret,
                             int end);
/* Submit only: the first call and its reply check; the reply is discarded. */
errinfo *disp_common_submit(const char *server, int opcode, void *params);
/* Procedure 2 for id: 98724 for an invalid id, 98725 when the call timed out, else the call's or the reply's
 * error. */
errinfo *disp_common_end_request(const char *server, const disp_id *id, int opcode);
/*
** The reply check of a call that returned res (null: failed on clnt): the
** call's error, the envelope's error, 98722 without full_status, 98723
** without ret; a failed status gives a new error (message 0) with the texts
** of the status's and the records' errors joined by "; " (at most 1023
** bytes) and the code of the first record error of the highest severity.
*/
errinfo *disp_common_check_reply(CLIENT *clnt, const disp_ret_rpc *res);

/* The first value of attribute name of list into *out (the list's text); message 662 when missing. */
errinfo *attrlist_require_value(attrlist list, const char *name, const char **out);

/* "Dispatcher: " text at level (0-2 errors, 3 warnings, 4-8 and 9+ information); empty text prints nothing.
 */
void disp_print(int level, const char *text);
void disp_printf(int level, const char *form, ...) __attribute__((format(printf, 2, 3)));
/* "Dispatcher Error: %s" at level 2 with e's text ("?" when none). */
void disp_print_error(const errinfo *e);

/* ---- entry points of service type 2 ---- */
#define DISP_WAIT_ENTRY(n)                                                                                   \
    errinfo *disp_op##n##_request(const char *server, int32_t timeout, disp_op##n##_params *params,          \
                                  disp_op##n##_ret **ret);
#define DISP_SUBMIT_ENTRY(n) errinfo *disp_op##n##_submit(const char *server, disp_op##n##_params *params);
#define DISP_BOTH_ENTRIES(n) DISP_WAIT_ENTRY(n) DISP_SUBMIT_ENTRY(n)
DISP_BOTH_ENTRIES(7)
DISP_BOTH_ENTRIES(10)
DISP_BOTH_ENTRIES(11)
DISP_BOTH_ENTRIES(12)
DISP_BOTH_ENTRIES(13)
DISP_BOTH_ENTRIES(15)
DISP_BOTH_ENTRIES(17)
DISP_BOTH_ENTRIES(18)
DISP_BOTH_ENTRIES(19)
DISP_BOTH_ENTRIES(21)
DISP_BOTH_ENTRIES(22)
DISP_BOTH_ENTRIES(23)
DISP_BOTH_ENTRIES(24)
DISP_BOTH_ENTRIES(26)
DISP_BOTH_ENTRIES(29)
DISP_BOTH_ENTRIES(30)
DISP_BOTH_ENTRIES(31)
DISP_BOTH_ENTRIES(36)
DISP_BOTH_ENTRIES(37)
DISP_BOTH_ENTRIES(40)
DISP_BOTH_ENTRIES(41)
DISP_BOTH_ENTRIES(42)
DISP_SUBMIT_ENTRY(6)
DISP_SUBMIT_ENTRY(20)
DISP_WAIT_ENTRY(25)
/* Opcode 28's reply is one disp_op28_ret (its next: the opcode 25 records). */
DISP_BOTH_ENTRIES(28)

#ifdef __cplusplus
}
#endif
