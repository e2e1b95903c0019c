/*
** The recover information handed from the media client to the retrieve
** operations and the client-direct recover: one entry per recover session
** of a recover, each with the records it reads.
*/
#pragma once

#include "bxr/libasm/objrec.h"

#include <stdint.h>

/*
** One recover session of a recover. The first entry describes the first save
** set read: its record list's ssid, and savetime when the caller knows it; a
** recover covers more than one save set when a next entry follows. Entries
** and lists belong to the caller; the retrieve operations only read them.
*/
typedef struct recover_info {
    uint32_t rsid;             /* recover session id */
    rlist_t *rlist;            /* records of the session, or null */
    int64_t savetime;          /* save time of the session's save set; 0: not known */
    struct recover_info *next; /* next session of the same recover, or null */
} recover_info;
