/*
** Modules that change what is stored for a file's content: swapasm (entry
** and attributes only; recovered full of zeros at the saved size), xlateasm
** (every byte combined with one translation byte, as a stream filter and as
** a section wrapper) and ssdfasm (single-stream data, counted or saved by the
** save program's own reader and recovered into plain files).
*/
#pragma once

#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/asmsv.h"
#include "rpc/lib/xdr.h"

#include <stddef.h>
#include <stdint.h>

/* The byte every translated byte is combined with (exclusive or). */
#define XLATE_CONSTANT 0x5a
/* Type word of the translation wrapper section. */
#define XLATE_TYPEVERS 0x1400u
/* Most bytes of one translated piece of chunk-framed data. */
#define XLATE_PIECE_MAX 9000
/* Files larger than this are noted when saved by swapasm. */
#define SWAP_LARGE_FILE 0x7fffffffull
/* Bytes of the zero buffer a swap file is filled from. */
#define SWAP_FILL_PIECE 8192
/* Data buffer of a single-stream save. */
#define SSDF_BUFFER_SIZE 65592
/* Single-stream flag: count the data instead of saving it. */
#define SSDF_COUNT_ONLY 0x10u

/* ---- swapasm ---- */

/* default_query, noting a selected file above 2 GiB on the debug output. */
int swap_query(asm_sv *sv, void *st);
/* default_count of the file as if it were empty; u and st (either may be null: 3) are left as they were. */
int swap_count(asm_sv *sv, uca *u, void *st);
/* The default save without the data: entry, attributes and metadata; 3, 4 or 5. */
int swap_save(asm_sv *sv, uca *u, void *st);
/* Recreates the file full of zeros at its saved size (sparse when it was saved sparse); the status. */
int swap_recover(asm_rcv_ctx *c, sfhead *h, uca *u);

/* ---- xlateasm ---- */

/* Combines len bytes of p with XLATE_CONSTANT, byte by byte (translating twice gives them back). */
void xlate_bytes(char *p, size_t len);
/* Combines words 32-bit words at p with the constant in all four bytes. */
void xlate_words(char *p, size_t words);
/*
** The stream filter: translates the *length bytes of *chunk and writes them
** as one chunk-framed piece (true and the bytes, at most XLATE_PIECE_MAX) to
** the stream set with asm_set_filter_stream; a length of 0 ends the data. 3,
** or 5 when the cut-off check or the write fails.
*/
int xlate_filter(asmfile *f, char **chunk, uint32_t *length, uint32_t param);
/*
** The wrapper: translates the section's body word-wise in place (a pending
** separate body is copied behind the header first) and puts the 0x1400
** header in the 8 bytes in front; the inner header goes to network order.
*/
asdf_hdr *xlate_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate);
/* The unwrapper: the inner section in place (host-order header), or null when it does not fit. */
asdf_hdr *xlate_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file);
/* recover_file_with xlate_recover_data; the status. */
int xlate_recover(asm_rcv_ctx *c, sfhead *h, uca *u);
/* Data routine: chunk-framed translated pieces, written back translated. */
void xlate_recover_data(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
/* The stream the filters of the calling thread write to (the copy sets it), or null. */
void asm_set_filter_stream(XDR *xdrs);
XDR *asm_filter_stream(void);

/* ---- ssdfasm ---- */

/* Single-stream state of the calling thread (asm_t). */
typedef struct ssdf_state {
    const char *device; /* recover target device; null: nothing can be recovered */
    uint32_t flags;     /* SSDF_COUNT_ONLY */
    uint64_t total;     /* running byte total of the counted data */
    uint64_t last_size; /* size of the last file */
} ssdf_state;

/* The calling thread's single-stream state (never null). */
ssdf_state *ssdf_thread_state(void);
/* Always 1: every file of a single-stream save is saved. */
int ssdf_query(asm_sv *sv, void *st);
/* Saves (or, with SSDF_COUNT_ONLY, counts) the walker's file; 3, 4 or 5. */
int ssdf_save(asm_sv *sv, uca *u, void *st);
/*
** The recover path of saved name under device into out (size bytes): the
** first of backslash and slash in the name becomes sep throughout when it
** differs, leading separators are dropped and device and name are joined
** with sep. 1, or 0 for a name with a ".." component, an empty name, a null
** device or a path that does not fit.
*/
int ssdf_target_path(const char *device, const char *saved, char sep, char *out, size_t size);
/* Recovers the file into a plain file under the storage separator; the status. */
int ssdf_recover(asm_rcv_ctx *c, sfhead *h, uca *u);
/* Chunk-framed data as recover_plain_data, with the single-stream messages. */
void ssdf_recover_data(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
/* Not supported: the file's data is read past; 3. */
int ssdf_verify(asm_rcv_ctx *c, sfhead *h, uca *u);
