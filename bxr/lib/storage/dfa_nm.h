/*
** The cloud gateway session count of client-direct access: how many direct
** file access sessions of the process use the cloud wrapper, and the one-time
** start of the wrapper and its mount list they share.
*/
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Counts one more cloud session and returns 1; the first call of the process starts the wrapper. */
int dfa_nm_init(void);
/* Ends one cloud session (the count never drops below 0). */
void dfa_nm_done(void);
/* The number of cloud sessions now. */
int dfa_nm_count(void);

#ifdef __cplusplus
}
#endif
