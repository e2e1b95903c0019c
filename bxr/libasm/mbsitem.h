/*
** One message record of the multiple-stream channels and its stream form;
** the external module runner reads a module's scout items with it.
*/
#pragma once

#include "bxr/libasm/mbsnote.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

#define MBS_NONE 0
#define MBS_RELEASE 9
#define MBS_NAMELIST 10

typedef struct mbs_item {
    uint32_t kind; /* MBS_* */
    /* default arm (items, release, none and unknown kinds) */
    char *name;
    uint32_t value;
    vallist list;
    uint64_t total;
    /* MBS_VERSION */
    uint32_t version;
    char ssid[20];
    int64_t savetime;
    /* MBS_EMITTERDONE */
    uint32_t seq;
    /* MBS_ALLDONE: eight unsigned totals, start and end time, identifier and final text */
    uint64_t done[8];
    int64_t times[2];
    char *natural_id;
    char *final_text;
} mbs_item;

/* Encodes, decodes (hand in a zeroed item) or frees one item. 1 on success. */
bool_t xdr_mbs_item(XDR *xdrs, mbs_item *item);
/* Frees what item owns and zeroes it. */
void mbs_item_free(mbs_item *item);
