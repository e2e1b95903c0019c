/*
** The appliance session count of client-direct access: how many direct file
** access sessions of the process use the appliance library at once, and the
** one-time start of the appliance wrapper they share.
*/
#pragma once

#include "bxr/lib/storage/fsys.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
** Admits one more appliance session: 1 when it may start (the first always,
** a further one only when the library named by name, flags and info, each
** may be null, is safe for several threads), 0 when refused. The first call
** of the process starts the appliance wrapper and registers its clean-up.
*/
int dfa_zq_init(const char *name, int flags, const char *info);
/* Ends one admitted appliance session (the count never drops below 0). */
void dfa_zq_done(void);
/* The number of admitted sessions now. */
int dfa_zq_count(void);

/*
** Adds the cloud target settings of a server-independent operation
** ("DFA_SI_CLOUD_*", "TRACE_ID") to record as a new record->obj, freed with
** free_cloud_information. Returns the first missing required setting as a
** ring errinfo (record->obj left null), else null.
*/
errinfo *get_cloud_information(attrlist attrs, zqinfo *record);
/* Releases record->obj and its texts (the proxy password overwritten first); null accepted. */
void free_cloud_information(zqinfo *record);

#ifdef __cplusplus
}
#endif
