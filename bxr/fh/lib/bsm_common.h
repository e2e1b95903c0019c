/*
** What the snapshot operations share: the first value of an attribute, the
** module logger they create when the process has none, and the appliance
** name attribute built from the replication-appliance login.
*/
#pragma once

#include "liblocal/kp_attrlist.h"

/* The first value of name in attrs (may be null), or null. */
const char *bsm_value(attrlist attrs, const char *name);

/*
** Creates and publishes the process's module logger when `logger` is null,
** from a copy of attrs (may be null) with the debug settings of the process:
** the cache-only start with cacheOnly, else the file start. Name "zqbsmd".
*/
void bsm_create_logger(attrlist attrs, bool cacheOnly);

/*
** Sets "AMBRISOLRWL_APPLIANCE_NAME" of *attrs to "host@user@password" from
** "rwl management host", "rwl username" and "rwl password" when all three
** are present.
*/
void bsm_set_appliance_name(attrlist *attrs);
