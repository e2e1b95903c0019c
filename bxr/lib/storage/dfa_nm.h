/*
** The cloud gateway session count of client-direct access: how many direct
** file access sessions of the process use the cloud wrapper, and the one-time
** start of the wrapper and its mount list they share.
*/
#pragma once

#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/storage/fsys.h"
#include "liblocal/kp_attrlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts one more cloud session and returns 1; the first call of the process starts the wrapper. */
int dfa_nm_init(void);
/* Ends one cloud session (the count never drops below 0). */
void dfa_nm_done(void);
/* The number of cloud sessions now. */
int dfa_nm_count(void);
/*
** A new cloud-gateway record for device d (its host and path must be set):
** host d->dev_host, path d->ssfile, the user up to the first ':' that a digit
** follows, the deciphered password, the host's mount options and the
** close-upon-handle-close choice of attrs (may be null). Null when out of
** memory. The caller frees it with xfree_nminfo and free.
*/
nminfo *dfa_nm_make_record(const mm_device_info *d, attrlist attrs);

/*
** A device login from a user name that may carry ":<number>" (a port or a
** domain index): a new text up to that mark (the caller frees it), or null
** for a null name.
*/
char *dfa_login_user(const char *user);

#ifdef __cplusplus
}
#endif
