/*
** Media-database records: save-set, volume, clone and fragment records with
** their identifiers, the record lists and the result unions of the catalogue,
** and their XDR filters (the wire form of the media-database protocol and the
** stored form of appliance-kept save sets). The records, ids, arrays and list
** nodes and their routines are generated from mmdb_records.x; the list
** walkers, optional lists and results are mmdb_rec.cpp's.
*/
#pragma once

#include "bxr/lib/media/mmdb_records.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* The names of mmdb_records.x's node routines (xdr_<node>_node) go back to the walkers below. */
#undef xdr_ss_clone_del_lst
#undef xdr_ss_err_lst
#undef xdr_volid_list
#undef xdr_ss_lst
#undef xdr_vol_lst
#undef xdr_client_id_map_lst
#undef xdr_ssid_lst

/*
** Every filter below encodes, decodes or frees by the stream's direction and
** returns 1 or 0; it fails at the first field that fails. Decode into zeroed
** records (the errors inside are filled, not freed); a partly decoded record
** is released by the same filter in the free direction, which frees what it
** owns and leaves the outermost record to the caller. Counts and lengths are
** checked against the bytes a memory stream holds before anything is
** allocated, and other streams allocate only as the bytes arrive.
*/

/* Save-set flag bits the clients set or test. */
#define SSF_ENDED 0x4u
#define SSF_CHECKPOINT 0x800u
#define SSF_INCOMPLETE 0x10000u
#define SSF_FOLDED_KB 0x400000u
#define SSF_CONTINUED 0x800000u
#define SSF_COVERSET 0x02000000u
#define SSF_SNAPSHOT 0x4000000u

/* Clone flag bits. */
#define SSCF_ENDED 0x4u
#define SSCF_EXPIRED 0x1000u
#define SSCF_INCOMPLETE 0x10000u

/* Volume flag bits. */
#define VF_FULL 0x1u
#define VF_RECYCLABLE 0x10u
#define VF_READONLY 0x20u
#define VF_MANUAL_RECYCLABLE 0x200u

/* ---- result unions ---- */

/* More flags of the paged results. */
#define MMDB_MORE_NONE 0     /* the window is exhausted */
#define MMDB_MORE_AFTER 1    /* more after the last record's save time */
#define MMDB_MORE_SAMETIME 2 /* more at the last record's save time, after its id */

typedef struct ss_rslt {
    enum_t status;   /* mmdb_status */
    ss_lst *ss_list; /* on success (owned), or null */
    errinfo err;     /* otherwise */
} ss_rslt;

typedef struct ssr_rslt {
    enum_t status;   /* mmdb_status */
    ss_lst *ss_list; /* on success (owned), or null */
    int32_t more;    /* on success: MMDB_MORE_ value */
    errinfo err;     /* otherwise */
} ssr_rslt;

typedef struct ssid_rslt {
    enum_t status;      /* mmdb_status */
    ss_err_lst *failed; /* on success: the save sets that failed (owned), or null */
    errinfo err;        /* otherwise */
} ssid_rslt;

typedef struct vol_rslt {
    enum_t status;     /* mmdb_status */
    vol_lst *vol_list; /* on success (owned), or null */
    errinfo err;       /* otherwise */
} vol_rslt;

typedef struct volr_rslt {
    enum_t status;     /* mmdb_status */
    vol_lst *vol_list; /* on success (owned), or null */
    int32_t more;      /* on success: MMDB_MORE_ value */
    errinfo err;       /* otherwise */
} volr_rslt;

typedef struct volf_rslt {
    enum_t status;      /* mmdb_status */
    errinfo err;        /* always */
    volid_list *failed; /* not on success: the volumes whose update failed (owned), or null */
} volf_rslt;

typedef struct client_id_rslt {
    enum_t status;      /* mmdb_status */
    client_id_map *map; /* on success (owned), or null */
    errinfo err;        /* on statuses other than success and not-found */
} client_id_rslt;

/*
** The absolute time of ss_offtime or ss_retent counted from base: 0 (no
** time) gives 0, the forever offset forever, else the time-offset form.
*/
time64_t mmdb_offset_time(uint32_t offset, time64_t base);
/* The save set's size in bytes (its record keeps kilobytes with SSF_FOLDED_KB). */
uint64_t ss_size_bytes(const ss_t *ss);

/* ---- filters ---- */

/*
** Linked lists: each node's next pointer comes first. On the wire every node
** is followed by a more word (1: another node follows, 0: the last). Decoding
** allocates every further node zeroed; freeing releases every node after the
** first and what the nodes hold, and leaves the first to its owner.
** The list filters take the first node, which must not be null.
*/
bool_t xdr_ss_clone_del_lst(XDR *xdrs, ss_clone_del_lst *first);
bool_t xdr_ss_err_lst(XDR *xdrs, ss_err_lst *first);
bool_t xdr_volid_list(XDR *xdrs, volid_list *first);
bool_t xdr_ss_lst(XDR *xdrs, ss_lst *first);
bool_t xdr_vol_lst(XDR *xdrs, vol_lst *first);
bool_t xdr_ssid_lst(XDR *xdrs, ssid_lst *first);
bool_t xdr_client_id_map_lst(XDR *xdrs, client_id_map_lst *first);

/* Optional lists: a presence word, then the list; free releases the whole list and sets *lp null. */
bool_t xdr_volid_list_ptr(XDR *xdrs, volid_list **lp);
bool_t xdr_vol_lst_ptr(XDR *xdrs, vol_lst **lp);

/*
** The status word, then the success arm or the error. In the free direction
** the record's status picks the arm, so only what decoding made is released.
*/
bool_t xdr_ss_rslt(XDR *xdrs, ss_rslt *r);
bool_t xdr_ssr_rslt(XDR *xdrs, ssr_rslt *r);
bool_t xdr_ssid_rslt(XDR *xdrs, ssid_rslt *r);
bool_t xdr_vol_rslt(XDR *xdrs, vol_rslt *r);
bool_t xdr_volr_rslt(XDR *xdrs, volr_rslt *r);
bool_t xdr_volf_rslt(XDR *xdrs, volf_rslt *r);
bool_t xdr_client_id_rslt(XDR *xdrs, client_id_rslt *r);
