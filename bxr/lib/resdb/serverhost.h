/*
** The host name this installation runs as, cached for the process (the
** cluster-aware form belongs to the cluster services; without them it is
** the local host name).
*/
#pragma once

/* The installation's host name; the same process-wide text on every call (not to be freed). */
const char *bxr_getserverhost(void);
