/*
** Shadow-copy (VSS), OSSR and snapshot records that the NT client attributes
** carry as their extension, coded field by field. Strings are unbounded on
** the wire; every length and count is checked against the stream first.
*/
#pragma once

/* The records and their generated routines (vssattr_rec.x). */
#include "bxr/lib/storage/vssattr_rec.h"

/*
** XDR routines coded by hand: each encodes, decodes (into a zeroed record,
** allocating) and frees; 1 on success. Those of the generated records, of the
** extension aliases and of the typedefs come from vssattr_rec.x.
*/
bool_t xdr_VSS_snapshot_elem(XDR *xdrs, VSS_snapshot_elem *e);
bool_t xdr_VSS_snapshot_set_info(XDR *xdrs, VSS_snapshot_set_info *s);
bool_t xdr_ZQ_static_image_elem(XDR *xdrs, ZQ_static_image_elem *e);
bool_t xdr_RWL_bookmark_info(XDR *xdrs, RWL_bookmark_info *b);
bool_t xdr_RWL_bookmark_set_info(XDR *xdrs, RWL_bookmark_set_info *b);
bool_t xdr_TMOR_snapshot_set_info(XDR *xdrs, TMOR_snapshot_set_info *t);
bool_t xdr_MSAA_hw_snapshot_imp(XDR *xdrs, MSAA_hw_snapshot_imp *h);
bool_t xdr_MSAA_snapshot_info(XDR *xdrs, MSAA_snapshot_info *m);
bool_t xdr_VSS_dependent(XDR *xdrs, VSS_dependent **list);
