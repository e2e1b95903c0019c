/*
** Version-5 forms of the media-database records: the 32-bit short forms of
** times, sizes and ids, and the version-5 save-set, clone, fragment, volume,
** range and volume-selection encodings with their lists and results. They
** work on the current in-memory records, widening on decode and narrowing on
** encode. They stay hand-written: a routine rpcgen writes codes the record
** its .x declares, and these code other records (ss_t, vol_t, ids) than
** their wire forms, with fields left out or computed.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"

/* Longest text of a version-5 record. */
#define MMDB5_TEXT_MAX 64

/* Short forms of 64-bit and 20-byte values (no .x type is held wider than it is sent). */
/* hyper in memory as a 32-bit unsigned word: low 32 bits out, zero-extended in. */
bool_t xdr_s2u_shorten(XDR *xdrs, int64_t *p);
/* A time as a 32-bit signed word. */
bool_t xdr_short_time64_t(XDR *xdrs, int64_t *p);
/* An id as its 32-bit short form (ssid_to_ssid5 / ssid5_to_ssid); free does nothing. */
bool_t xdr_short_ssid_t(XDR *xdrs, ssid_t *id);
bool_t xdr_short_volid_t(XDR *xdrs, volid_t *id);

/*
** Counted arrays: 20-byte ids sent as short ids; hyper times sent as short
** times (held in ssids_t and times64_t, not in arrays of their wire types).
*/
bool_t xdr_ssids5_t(XDR *xdrs, ssids_t *ids);
bool_t xdr_times_t(XDR *xdrs, times64_t *t);
bool_t xdr_bxrfx5_times(XDR *xdrs, times64_t *t);

/*
** The version-5 records over the current ones. ss5: ss_time2, ss_basetime,
** ss_endtime and ss_clientid are not sent (decoding leaves them); one
** absolute retention time (clamped to 32 bits) stands for both offsets.
** vol5: v_recycletime and v_al are not sent; a placeholder word is sent as 0
** and dropped on decode. Texts above MMDB5_TEXT_MAX bytes fail both ways.
*/
bool_t xdr_ssfrag5_t(XDR *xdrs, ssfrag_t *f);
bool_t xdr_ssclone5_t(XDR *xdrs, ssclone_t *c);
bool_t xdr_ss5_t(XDR *xdrs, ss_t *ss);
bool_t xdr_vol5_t(XDR *xdrs, vol_t *v);
bool_t xdr_mmdb5_range(XDR *xdrs, mmdb_range *r);
bool_t xdr_select_vol5_info(XDR *xdrs, select_vol_info *s);

/*
** Lists (node, more word) and results of version-5 records, in the in-memory
** forms of the current ones: the walkers iterate as mmdb_rec.cpp's do, the
** results are mmdb_list_rslt over them.
*/
bool_t xdr_ss5_lst(XDR *xdrs, ss_lst *first);
bool_t xdr_vol5_lst(XDR *xdrs, vol_lst *first);
bool_t xdr_ss5_rslt(XDR *xdrs, ss_rslt *r);
bool_t xdr_ssr5_rslt(XDR *xdrs, ssr_rslt *r);
bool_t xdr_vol5_rslt(XDR *xdrs, vol_rslt *r);
bool_t xdr_volr5_rslt(XDR *xdrs, volr_rslt *r);
