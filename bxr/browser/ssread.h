/*
** The reading of one recover stream: save record by save record, the
** browse-tree entry that asked for the file is found, the file is written,
** skipped or linked under its destination name and counted; and the
** bookkeeping of entries the server reports as failed.
*/
#pragma once

#include "bxr/browser/browsetree.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asmskip.h"

#ifdef __cplusplus
extern "C" {
#endif

struct oqasm_holder;

/* The reader of one stream: the recover context the file recover gets, and the reader's switch. */
typedef struct ssread_ctx {
    asm_rcv_ctx rc;     /* stream (rc.xdrs), de-duplication context (rc.dedup), module state */
    asmrec *default_ar; /* the default module record list of the stream */
    int stop_on_error;  /* 1: a failed file ends the reading */
} ssread_ctx;

/*
** Reads the save records of input (a decoding stream; may be null: 0) to
** the end of the stream, writing each requested file in the current folder
** under its destination name. dedup may be null. 1 when the stream ended
** normally (wanted files that never came stay marked), 0 on a read error, a
** failed skip, a file that stopped the reading, Quit, or stop_on_error 1 with
** a failed file.
*/
int readsavestream(XDR *input, struct oqasm_holder *dedup, int stop_on_error);
/*
** The save record of holder (h, client attributes u) for holder and the
** marked entries of its hard-link chain: the first receives the data, the
** others become hard links to its destination name. 1, or 0 when one of them
** failed or the data stopped the reading.
*/
int recover_linked_entries(entry *holder, ssread_ctx *ctx, sfhead *h, uca *u);
/* The name ep is written under (native form, relative to the current folder) into buf; returns buf. */
char *newname(entry *ep, char *buf);
/* The record's file name (*name_slot, heap) becomes ep's destination name. 1. */
int rename_save_record(entry *ep, char **name_slot);
/*
** Recover by backup ID: the hard-link path of u (a path of the client's
** tree) becomes the destination name of that path. 1, or 0 with message 75114.
*/
int adjust_hardlink_target(entry *temp, uca *u, char **name_slot);
/* 1 when path begins with wanted, or is a folder ("/"-ended, not "/") on the way to it. */
int ss_path_matches(const char *path, const char *wanted);
/* The entry of the file-id hash for u's device and inode at savetime, taken out of the hash; or null. */
entry *fileid_hash_take(uca *u, int64_t savetime);
/* ep is done with result 3, 4 or 5: unmarked and counted. */
void unmarkep(entry *ep, int result);
/* ep could not be delivered: printed and counted as failed with its hard links. */
void failedep(entry *ep);
/* The entries of ep's subtree whose save-stream range meets a chunk of failed go through failedep. */
void checkep(entry *ep, rlist_t *failed);
/* Prints the server's status report and counts its failed files. */
void checkstatus(rstatus_reply *status);

#ifdef __cplusplus
}
#endif
