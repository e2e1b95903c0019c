/*
** Version 6 of the media-database protocol as the clients speak it: the
** argument record of every procedure with its filter, and one client stub a
** procedure (generated from mmdb_stubs.x), given the procedure's argument
** record (mmdb_args.x) by value. A stub clears the caller's result buffer, calls with a 25-second
** time-out and returns the buffer; on a failed call it releases what the reply
** decoded (free direction) and returns null, the cause being the handle's.
*/
#pragma once

#include "bxr/lib/media/mmdb_args.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/clnt.h"

#define MMDB_CALL_TIMEOUT 25 /* seconds of every call */

/* Procedure numbers of version 6. */
#define MMDB_NULL_PROC 0
#define MMDB_NEW_SS6_PROC 50
#define MMDB_UPDATE_SS6_PROC 51
#define MMDB_DELETE_SS6_PROC 52
#define MMDB_FETCHSS_ID6_PROC 53
#define MMDB_FETCHSS_NAME6_PROC 54
#define MMDB_FETCHSS_TIME6_PROC 55
#define MMDB_FETCHSS_PREV6_PROC 56
#define MMDB_FETCHSS_RANGE6_PROC 57
#define MMDB_ENUMSS_NAME6_PROC 58
#define MMDB_NEW_VOLUME6_PROC 60
#define MMDB_UPDATE_VOLUME6_PROC 61
#define MMDB_DELETE_VOLUME6_PROC 62
#define MMDB_FETCHVOL_FAMILY6_PROC 63
#define MMDB_FETCHVOL_ID6_PROC 64
#define MMDB_FETCHVOL_NAME6_PROC 65
#define MMDB_FETCHVOL_POOL6_PROC 68
#define MMDB_FETCHVOL_BARCODE6_PROC 69
#define MMDB_FETCHVOL_LOCATION6_PROC 70
#define MMDB_ENUM_ALL_LOCATIONS6_PROC 71
#define MMDB_SELECT_VOL6_PROC 72
#define MMDB_ASM_DATA6_PROC 73
#define MMDB_MANAGE6_PROC 74
#define MMDB_HINT_PROC 75
#define MMDB_GET_CLIENT_ID_MAP_PROC 76
#define MMDB_SET_CLIENT_ID_MAP_PROC 77
#define MMDB_FETCHCVR_ID6_PROC 78
#define MMDB_UPDATE_VOL_OP_PROC 79
#define MMDB_UPDATE_VOLUMES_OP_PROC 80
#define MMDB_GET_VOLUMES_BY_ATTRS_PROC 81
#define MMDB_UPDATE_SS_LST6_PROC 82
#define MMDB_NEW_SS6_IN_TIME_RANGE_PROC 83
#define MMDB_DELETE_SS_LST6_PROC 84
#define MMDB_RES_SYNC_PROC 85
#define MMDB_DELETE_CLONES_PROC 86
#define MMDB_DELETE_CLIENT_ID_MAP_PROC 87
#define MMDB_MERGE_CLIENTS_PROC 88
#define MMDB_NEW_SS6_IN_TIME_RANGE_V2_PROC 89
#define MMDB_FETCHSS_TIME_ANY_CLIENT_PROC 90
#define MMDB_ADD_FRAGMENT_PROC 91

/*
** The argument records of every procedure and their filters (xdr_<record>)
** are generated from mmdb_args.x.
*/

/* ---- stubs, generated from mmdb_stubs.x (whose header includes this one for the types) ---- */
#include "bxr/lib/media/mmdb_stubs.h"
