/*
** The GLR offset map file of a save set: for every saved file its name, its
** encryption mark and the save-stream positions of its data sections, written
** next to the save stream as plain XDR, saved inside the save set and named
** in the save set's media-database attributes.
*/
#pragma once

#include "bxr/lib/media/objrec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_kpui.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

#define GLR_OM_VERSION 1       /* offset map and section map version */
#define GLR_OM_BUFSIZE 32768   /* the file is written in pieces of this size */
#define GLR_OM_BATCH 1002      /* section records kept before a batch is written */
#define GLR_OM_SECTION_PLAIN 0 /* section type of plain data */
#define GLR_OM_SECTION_AES 1   /* section type of AES-encrypted data */

/* Writer state of one save session's offset map. */
typedef struct glr_om_state {
    int32_t requested;             /* an offset map is wanted for this save set */
    int32_t good;                  /* nothing failed so far; cleared on the first failure */
    int32_t skip;                  /* per-file skip flag of the data writer */
    attrlist attrs;                /* GLR attributes added to the save set at commit (owned) */
    char *name;                    /* offset map file name (heap), or null */
    kpui_t ssid;                   /* save set the map belongs to */
    savefile_offset_map *top;      /* version 1 and the file entries (heap), or null */
    savefile_offset_map_v1 *first; /* first file entry, or null */
    savefile_offset_map_v1 *last;  /* last file entry, or null */
    int fd;                        /* the map file; -1 when closed */
    XDR *xdrs;                     /* encoder over fd (heap), or null */
    uint64_t batch_count;          /* section records pending for the current file */
    int32_t batch_written;         /* a batch was flushed for the current file */
    asdf_offset_map_v1 *pend_tail; /* last pending record of the current file, or null */
} glr_om_state;

/* Sets s to a fresh state: not requested, good, no file, descriptor -1. */
void glr_om_init(glr_om_state *s);

/*
** Builds the map file name (temporary folder, '/', save-set id text, 8
** characters of a new unique id, "_om.bin"), appends a copy to the
** null-terminated heap list *list (when list is given; an empty list makes
** no map and returns 0), keeps the name in s, creates the file (new, mode
** 0600, never through a link) and its encoder. *name (may be null) receives the kept name, not owned. 1; 0 on
** failure with everything undone.
*/
int glr_om_create(glr_om_state *s, char **name, char ***list);
/* Writes the top record (the map's presence flag and version). 1, or 0 on failure. */
int glr_om_write_top(glr_om_state *s);
/* Starts the entry of one file (path as saved, "./" when empty). 1, or 0 on failure. */
int glr_om_add_file(const char *path, glr_om_state *s, int encrypted);
/*
** A zeroed section record appended to the pending list *head / *tail (the
** current file's: glr_om_pending gives them); 1002 pending records are
** written first as one batch. The record, or null.
*/
asdf_offset_map_v1 *glr_om_new_section(glr_om_state *s, asdf_offset_map_v1 **head, asdf_offset_map_v1 **tail);
aes_asdf_offset_map_v1 *glr_om_new_aes_section(glr_om_state *s, aes_asdf_offset_map_v1 **head,
                                               aes_asdf_offset_map_v1 **tail);
/* The current file's pending list head and tail for glr_om_new_section; 0 without a file entry. */
int glr_om_pending(glr_om_state *s, asdf_offset_map_v1 ***head, asdf_offset_map_v1 ***tail);
/* Writes list as a run of records (flag 1 before each), flushes and frees it. 1, or 0 on failure. */
int write_asdf_section_list(glr_om_state *s, asdf_offset_map_v1 *list);
int write_aes_asdf_section_list(glr_om_state *s, aes_asdf_offset_map_v1 *list);
/* Ends the current file's section list. 1, or 0 on failure. */
int glr_om_end_file(glr_om_state *s);
/*
** Ends the file list, flushes and closes the file and frees the entries: 1.
** With no file entry: the file is closed holding only its top record, 0.
*/
int finalize_glr_om_file(glr_om_state *s);
/*
** Closes an unfinished map without ending it, removes the file, frees the
** entries and clears the good flag (a save that stopped before the map
** was saved). Nothing when the file is closed.
*/
void glr_om_abandon(glr_om_state *s);
/*
** Records the result in the save set's media-database attributes (see the
** source) and frees the GLR attribute list. 1 when recorded or not
** requested, else 0.
*/
int glr_om_commit(glr_om_state *s);
/* *offset = the save session's current save-stream offset: 1, or 0 when there is no save set. */
int glr_om_stream_offset(uint64_t *offset);
/*
** Frees *name and, when *entry holds the same text, *entry (both set null).
** An empty entry is traced.
*/
void glr_om_free_names(char **name, char **entry);
