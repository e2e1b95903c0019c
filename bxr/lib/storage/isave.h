/*
** The state of an immediate-mode save (save data placed straight into the
** media daemon's shared chunk file) and its release. Set-up and the chunk
** writers come with the immediate save.
*/
#pragma once

#include "liblocal/kp_shmem.h"

#include <stdint.h>

struct bxr_t;

/* Records of a chunk table. */
#define ISAVE_MAX_RECORDS 128

/* One record of the chunk table sent to the daemon (16 bytes). */
typedef struct ichunk_t {
    uint32_t nfiles; /* files saved so far for a mark record; 0 the note mark; 0xFFFFFFFF a data record */
    uint32_t recidx; /* slot index */
    uint32_t off;    /* offset of the data within the slot */
    uint32_t len;    /* data length */
} ichunk_t;

/* The immediate-save state of one save session. */
typedef struct isave_state {
    shmem_handle *chunkfile;           /* the mapped chunk file, or null */
    volatile uint32_t *header;         /* its control header inside the mapping */
    char *slot_area;                   /* start of the slot area */
    uint64_t slot_area_size;           /* bytes of the slot area */
    uint32_t mark_size;                /* size of a mark record */
    char *cp;                          /* where the stream's current buffer begins in its slot */
    uint32_t nrecords;                 /* records of table in use, at most ISAVE_MAX_RECORDS */
    ichunk_t table[ISAVE_MAX_RECORDS]; /* the chunk table */
} isave_state;

/*
** Releases the immediate-save state of t's save context: closes the chunk
** file (unmapping it) and frees the state, leaving none. A block without one
** (or a null t) is left as it is.
*/
void isave_cleanup(struct bxr_t *t);
