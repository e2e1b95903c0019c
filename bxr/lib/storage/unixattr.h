/*
** Client attributes of UNIX clients as the save record carries them: the
** attribute record with its extension union and the file-system extension,
** coded both ways. Lists and strings are bounded and every length read is
** checked against the bytes the stream holds before it is allocated.
*/
#pragma once

/* The records and their generated routines; the lists and unions are coded by hand. */
#include "bxr/lib/storage/unixattr_rec.h"

/* Each codes, decodes (into a zeroed record, allocating) and frees; 1 on success. */
/* The new file entry of extension kind 5 (a nunixfileid), as the pointer's element routine. */
bool_t xdr_nunixfileentry(XDR *xdrs, void *id);
/* The entry lists: walkers (no recursion, the more word 0 or 1). */
bool_t xdr_odirentry(XDR *xdrs, odirentry **list);
bool_t xdr_ndirentry(XDR *xdrs, ndirentry **list);
/* xdr_unixattr and xdr_fsattr as xdrproc_t. */
bool_t xdr_unixattr_proc(XDR *xdrs, void *ua);
bool_t xdr_fsattr_proc(XDR *xdrs, void *fa);
