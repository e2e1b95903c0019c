/*
** Immediate-mode recover: on the media daemon's host the recover stream's
** data come out of the daemon's shared chunk file, the RPC reply carrying
** only small records that name the file, the slot pieces to read, inline
** data and slot releases. Every offset, length and count in those records
** and in the chunk file's header comes from another process and is checked
** against the mapping before use; a bad one ends the stream with an error.
*/
#pragma once

#include "rpc/lib/xdr.h"

#include <stdint.h>

struct dfa_ssdf_opener;
struct mm_handle;

/* 1 while immediate recovers may be tried (starts 1; the marker "noimmediate" clears it). */
extern int Recv_immediate;
/* 1 when the last immediate_retrieve succeeded. */
extern int Irs_established;
/* 1: inline areas of an immediate stream are touched (first and last byte summed into Bogus_sum). */
extern int Do_bogus_sum;
/* Sum of the bytes touched; read by nothing, so the touches are not optimised away. */
extern volatile uint32_t Bogus_sum;

/*
** Sets up an immediate recover of recover session rsid with the daemon of h
** (not null; it must run on this host) and starts the retrieve. Stores the
** RPC reply stream (the client handle's, left to it) in *out and returns
** out; null on every failure, when the caller falls back to another road.
*/
XDR **immediate_retrieve(uint32_t rsid, struct mm_handle *h, XDR **out);

/*
** Wraps reply (a decoding stream of immediate records) in a decoding stream
** whose data come from the chunk file; reply itself when it does not decode;
** null when the state cannot be made. The stream is ended by
** xdrimmediate_detach (reply left to its owner) or by xdr_destroy (reply
** destroyed with it).
*/
XDR *xdrimmediate_create(XDR *reply);

/*
** Ends a recover stream of either kind: an immediate one (its inner stream,
** inline data and mapping released, the state freed; the reply stream left
** to its owner), any other through xdrdfr_detach with opener (may be null).
** Null does nothing.
*/
void xdrimmediate_detach_ext(XDR *xdrs, struct dfa_ssdf_opener *opener);
/* xdrimmediate_detach_ext without a stream opener. */
void xdrimmediate_detach(XDR *xdrs);

/* Sets Recv_immediate. */
void set_immediate_recover(int on);
/* Recv_immediate. */
int is_immediate_recover_enabled(void);
