/*
** The snapshot routines of the storage access layer that the snapshot
** library stands on: who this process is, the snapshot-technology test,
** the runner of snapshot programs and the point-in-time save-set query.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

/* 1 when this program's name is exactly "zqbsmd" (the database agent's snapshot daemon), else 0. */
int am_i_zqmora_bxrfhd(void);

/*
** 1 when the snapshot uses the protection product with the replication
** appliance: "BXR_SNAP_TYPE" is "ambrisol" and "BXR_SNAP_TECH" is "RWL_CDP"
** or "RWL_CDPDD", or (that being neither) "*BXR_SNAP_TECH" is. attrs may be null.
*/
int isAmbrisolRWL(attrlist attrs);
