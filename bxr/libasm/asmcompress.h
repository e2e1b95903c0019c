/*
** The compression module "compressasm": gzip, bzip2 and built-in compression
** of save data, as a section wrapper of ASDF streams and as a chunk filter of
** the older chunked stream, with the recover side of both.
*/
#pragma once

#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmrecover.h"

#include <stdint.h>

#define COMPRESS_MODE_BUILTIN 0x1600u
#define COMPRESS_MODE_GZIP 0xf000u
#define COMPRESS_MODE_BZIP2 0xf100u
#define COMPRESS_MODE_OLD 0x1300u /* older built-in compressor, recover only */
#define COMPRESS_CHUNK_MAX 9000u

/*
** Process-wide settings, set by the option parser for each file; saves that
** run in parallel threads must use the same options (they are not per thread).
*/
extern uint32_t Compress_mode;
extern int32_t Compress_level;
extern char Compress_header;

struct asm_sv;
/* Query handler of the module: the default query, then the options that follow "compressasm" in the
 * identifier list. */
int compressasm_query(struct asm_sv *sv, void *st);
/* Sets mode and level from the module's arguments (null-ended vector, may be null); the messages of the text.
 */
void compressasm_options(const char *const *argv);

/* Compresses length bytes of src into dst (capacity bytes) with the mode in force; the length or -1. */
int compress_data(const char *src, char *dst, uint32_t length, uint32_t capacity);

/* Section wrapper and the unwrapper of the four compressed types (0xf000, 0xf100, 0x1600, 0x1300). */
asdf_hdr *compress_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate);
asdf_hdr *compress_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file);

/*
** Chunk filter of the chunked stream: mode 's' compresses chunk (length 0
** ends the file) and writes it to xdrs; any other mode decodes a received
** chunk and writes it plain. 3 done, 5 failed. name is for messages.
*/
int compress_filter(XDR *xdrs, char mode, const char *chunk, uint32_t length, const char *name);
/* Ends the current file of the save filter (clears the stored-chunks flag). */
void compress_filter_reset(void);

/* Reader of a file saved without sections (stored and older-compressor chunks); rf's status is raised. */
void compress_recover_preasdf(XDR *xdrs, asm_rcvfile *rf);
/* Recover handler: ASDF sections (asdf non-zero) through the section loop, else the chunk reader. */
int compressasm_recover(XDR *xdrs, asm_rcvfile *rf, int asdf);
