/*
** The records of the media-daemon protocol (program 390104, version 5 plus
** 100 times the instance): reply records, argument records and their shared
** sub-records, each with its XDR filter. The records and most filters are
** generated from mmd_records.x; this header adds the records whose arms the
** record holds side by side, which rpcgen's union would overlay. A u_long
** member is held in 64 bits and travels as its low 32 bits. Union replies
** carry their arm for status 0 and an errinfo for statuses 1 and 2; other
** statuses fail to decode.
*/
#pragma once

#include "bxr/lib/media/mmd_bxrrec.h"
#include "bxr/lib/media/mmd_records.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/storage/isave.h" /* ichunk_t */
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"

#define MMD_PROG 390104
#define MMD_VERS 5
#define MMD_CRSTART_TEXT_MAX 64 /* the text of the clone-read starts */

/* An immediate-recover item: its arm by type, each arm a member of its own. */
typedef struct ichunk_recitem {
    uint32_t item;
    enum_t type; /* ichunk_recitem_type */
    ichunk_setup_results setup;
    ichunk_t ichunk;
    chunk_t chunk;
} ichunk_recitem;

/* A direct-file set-up: the save set for DF_SAVE, the session for DF_RECOVER. */
typedef struct dfa_setup_info {
    enum_t mode;   /* dfmode */
    ssid_t ssid;   /* save: the save set to write */
    uint32_t rsid; /* recover: the recover session id */
} dfa_setup_info;

/* Not decoded: the stream itself, from which the caller reads the recovered save stream. */
typedef struct mmretrieve_reply {
    XDR *xdrs;
} mmretrieve_reply;

/* The argument records are generated from mmd_args.x (mmd_clnt.h includes them). */

/* ---- the filters rpcgen has no form for (mmd_rec.cpp) ---- */

bool_t xdr_ichunk_recitem(XDR *xdrs, ichunk_recitem *r);
bool_t xdr_dfa_setup_info(XDR *xdrs, dfa_setup_info *i);
bool_t xdr_mmretrieve_reply(XDR *xdrs, mmretrieve_reply *r);
/* The clone stream recorded by the last clone-read start reply, in decode mode, or null. */
XDR *get_clone_xdrs(void);
