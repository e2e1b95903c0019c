/*
** Immediate-mode save: on the media daemon's host the save stream's buffers
** lie in slots of the daemon's shared chunk file, and only a small table of
** chunk records describing them goes to the daemon. The chunk file's header,
** slot geometry and owner words are written by another process: every value
** read from them is checked against the mapping before use.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_shmem.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

struct bxr_t;

/* Records of a chunk table. */
#define ISAVE_MAX_RECORDS 128
/* Records in use beyond which a buffer request or a mark flushes first. */
#define ISAVE_FLUSH_RECORDS 125
/* Protocol version sent with the immediate set-up (save and recover). */
#define ISAVE_PROTOCOL_VERSION 102006790
/* nfiles of a data record. */
#define ICHUNK_DATA 0xFFFFFFFFu

/* Words of the chunk file's header, counted from 0 (the text counts from 1). */
#define ICHDR_ACTIVE 0    /* 0 when the daemon has given the file up */
#define ICHDR_SLOTS_OFF 1 /* offset of the slot area in the mapping */
#define ICHDR_SLOT_SIZE 2 /* bytes of one slot */
#define ICHDR_NSLOTS 3    /* number of slots */
#define ICHDR_DATA_OFF 4  /* first data offset within a slot */
#define ICHDR_HDRSZ 5     /* bytes of the chunk header before each record's data */
#define ICHDR_LASTIDX 39  /* slot taken last */
#define ICHDR_SCANNER 40  /* session id of the client scanning for a slot, 0 when none */
#define ICHDR_OWNER 41    /* owner word of slot 0; slot i at ICHDR_OWNER + i */

/* Snooze step and wait before blocking, milliseconds. */
#define ISAVE_SNOOZE_MS 1
#define ISAVE_SNOOZE_MS_MAX 900
#define ISAVE_MAX_MSWAIT 15000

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
    uint32_t slot_size;                /* bytes of one slot (checked at set-up) */
    uint32_t nslots;                   /* slots (checked at set-up) */
    uint32_t data_off;                 /* first data offset within a slot */
    uint32_t hdrsz;                    /* chunk header size */
    uint32_t mark_size;                /* size of a mark record */
    uint32_t sessid;                   /* session id written into the owner words of our slots */
    char *cp;                          /* where the stream's current buffer begins in its slot */
    uint32_t nrecords;                 /* records of table in use, at most ISAVE_MAX_RECORDS */
    ichunk_t table[ISAVE_MAX_RECORDS]; /* the chunk table */
} isave_state;

/* 1 when the last isave_setup established an immediate save. */
extern int Iss_established;

/*
** Sets up an immediate save for save set ssid (not null) with the calling
** thread's media-daemon session: maps the chunk file the daemon names and
** attaches the state to the thread's save context (an earlier state is
** released first). 1 when established, else 0. Sets Iss_established and the
** TCP no-delay switch of the daemon's client handle to the result.
*/
int isave_setup(const kpui_t *ssid);

/*
** The save stream's sink (xdrfr first form; data is always null): buf is
** the buffer just filled (null on the first call) and *lenp the bytes in it.
** Sends the chunk table of the filled slot and returns the next buffer,
** inside a free slot, with *lenp its usable length; null with *lenp 0 when
** the session failed or no slot can be had.
*/
char *bxr_ichunk(XDR *xdrs, char *buf, unsigned int *lenp, const char *data, unsigned int datalen);

/*
** Room inside the current slot for *lenp bytes behind hdr_room bytes of
** header, the data aligned to align (a power of two, or 0). 1 with *p and
** *lenp set (*lenp a multiple of max(align, 512)), else 0.
*/
int get_immediate_buf(char **p, uint32_t *lenp, uint32_t hdr_room, uint32_t align);
/*
** Tells the stream that len bytes were placed at p (inside the current slot,
** at or after the stream's current byte). 1 when accepted, else 0 and the
** session is marked failed.
*/
int set_immediate_buf(char *p, uint32_t len);
/* 1 when p lies inside the slot area of the calling thread's immediate save, else 0. */
int is_immediate_buf(const char *p);
/*
** Flushes the calling thread's save stream (control request 6). Null on
** success; otherwise sc_error is set and message 71484 is returned
** (err_free).
*/
errinfo *bxr_mm_xdr_flush(void);

/* Writes a mark record for the files saved so far in t's session (t not null). */
void immediate_mark(struct bxr_t *t);

/*
** Moves t's immediate save over to the save set its save-set id names now (a
** continuation): the save stream, just flushed, gives up its empty buffer,
** the slot it lay in is handed back, and the state is set up afresh for the
** new save set, so the stream's next buffer is the first of that set. Nothing
** of the old chunk file is in use when it is unmapped. 1 when the new state
** is established, else 0 (the stream is then left with no buffer and no state).
*/
int isave_continue(struct bxr_t *t);

/*
** Releases the immediate-save state of t's save context: closes the chunk
** file (unmapping it) and frees the state, leaving none. A block without one
** (or a null t) is left as it is.
*/
void isave_cleanup(struct bxr_t *t);
