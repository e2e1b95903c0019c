/*
** ASDF sections of the save stream: the 8-byte section header, the writer
** (direct or chunk-framed, through the wrapper chain), the reader with its
** unwrapping and piecewise body access, and the CRC wrapper.
*/
#pragma once

#include "bxr/lib/savestream.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfile.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* Section types (typevers >> 8) this layer handles itself. */
enum : uint32_t {
    ASDF_END = 0x00,                   /* end of a file's sections (header only) */
    BXR_ASDF_FILE_DATA_TYPE = 0x01,    /* file data: relative offset word, then data */
    ASDF_SEEK_TYPE = 0x21,             /* absolute seek: high and low offset words */
    ASDF_CRC_TYPE = 0x17,              /* posixcrcasm wrapper */
    BXR_ASDF_NT_BACKUP_API_DATA = 0x65 /* other platforms' backup-API data: no default handler */
};


/*
** Quit's value when a failed file or section write ended the save of one
** save set; a quit request (signal, cancel) sets 1. The save session clears
** this value when its save set is over, so the next save set still runs.
*/
#define ASM_QUIT_SAVE_STOPPED 2

#define ASDF_TYPEVERS(type, vers) ((uint32_t)(((type) << 8) | (vers)))
#define ASDF_TYPE(tv) ((tv) >> 8)
#define ASDF_VERS(tv) ((tv)&0xffu)

#define ASDF_CHUNK_PAYLOAD 8192 /* payload bytes of one frame of the chunk-framed form */
#define ASDF_DATA_OFFSET 56     /* file data begins this far past a buffer's aligned pointer */
#define ASDF_READ_BODY 52       /* a read body begins this far past the aligned pointer */
/*
** Largest section body either side accepts: a length read from a stream is
** checked against it (and against the bytes a memory stream holds) before
** anything is allocated, and the writer refuses what the reader would.
*/
#define ASDF_SECTION_MAX (64u * 1024u * 1024u)

/* Marker value of a body built inside the immediate-mode buffer. */
#define ASDF_IMMEDIATE_BODY ((char *)1)

/* The section header; host order in memory except while being written. */
typedef struct asdf_hdr {
    uint32_t typevers; /* type in bits 8 to 31, version in bits 0 to 7 */
    uint32_t length;   /* body bytes, without header and padding */
} asdf_hdr;

/*
** One wrapper of the save side. wrap gets the current section, the output
** area (null for in-place wrappers), the file and the address of the
** separate-body pointer; it returns the section to continue with (sect when
** it declined, another when it wrapped, null on failure).
*/
typedef struct asdf_wrapper {
    const char *name;          /* module name */
    int in_place;              /* 1: rewrites the section in its own buffer */
    uint32_t out_percent;      /* output area: length * out_percent / 100 + out_addend */
    uint32_t out_addend;       /* see out_percent */
    uint32_t min_length;       /* sections with a smaller body stay unwrapped */
    uint32_t estimate_percent; /* used by the size estimate */
    uint32_t extra_header;     /* bytes the wrapper adds in front of the inner section */
    asdf_hdr *(*wrap)(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate);
    struct asdf_wrapper *next; /* following wrapper, or null */
} asdf_wrapper;

/*
** One unwrapper of the recover side, found by exact typevers. unwrap gets the
** wrapper section (host-order header) and its body and returns the inner
** header (host order, body at header + 8), or null on failure. out is the
** output area for out-of-place unwrappers (null for in-place ones).
*/
typedef struct asdf_unwrapper {
    const char *name;    /* module name */
    int announced;       /* the module was announced in this file loop */
    uint32_t typevers;   /* wrapper type and version */
    int in_place;        /* 1: unwraps inside the section's own buffer */
    uint32_t out_addend; /* extra output room of an out-of-place unwrapper */
    asdf_hdr *(*unwrap)(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file);
    struct asdf_unwrapper *next; /* following entry, or null */
} asdf_unwrapper;

/* The fixed unwrapper list, in search order. */
extern asdf_unwrapper *Asdf_unwrappers;
/* The CRC wrapper's save-side template (version 1). */
extern const asdf_wrapper Asdf_posixcrc_wrapper;
/* 1: the reader may take bodies in place from the stream (default 1). */
extern int Try_inline;
/* Alignment of file data in the section buffers (default 8192, a power of two). */
extern uint32_t Bxr_read_align;

/* The header as two unsigned words; 1 when both succeed. */
bool_t xdr_asdf_hdr(XDR *xdrs, asdf_hdr *hdr);

/*
** Writes one section: hdr (host order; converted to network order in place)
** with its body contiguous behind it, or in body (a separate buffer), or built
** in the immediate-mode buffer (ASDF_IMMEDIATE_BODY). first_allowance is 0 for
** the direct form, else the header overhead of the chunk-framed form, whose
** caller leaves 8 bytes of room before hdr. Bodies are padded in place: the
** buffer must hold length rounded up to 4. 1 on success.
*/
bool_t asdf_write_section(XDR *xdrs, uint32_t first_allowance, asdf_hdr *hdr, char *body);
/* Puts total bytes (header and body) through the stream, padded to 4, chunked by BXR_CHUNK_SIZE. 1 on
 * success. */
bool_t asdf_put_section(XDR *xdrs, char *data, uint32_t total, char *body);
/*
** Builds the header in the 8 bytes before body, applies wrappers and writes the
** section in file's form. separate is an optional separate body. Sets Quit on
** every failure. 1 on success.
*/
bool_t asdf_output_section1(XDR *xdrs, char *body, uint32_t length, uint32_t typevers, asmfile *file,
                            asdf_wrapper *wrappers, char **separate);
/* asdf_output_section1 without a separate body. */
bool_t asdf_output_section(XDR *xdrs, char *body, uint32_t length, uint32_t typevers, asmfile *file,
                           asdf_wrapper *wrappers);

/*
** Reads a section header (direct: the header; framed: the frame words, then
** the header, or an end header 0, 0 when the frames end) into t's primary
** buffer, sized for the body. *hdr points at the buffered header, *data at
** where its body will go. size is unused (the buffer's size is in t). 1 on
** success; a length above ASDF_SECTION_MAX or above the bytes the stream
** holds fails.
*/
bool_t asdf_read_section_header(XDR *xdrs, int direct, uint32_t *first_fragment, asdf_hdr **hdr, asm_t *t,
                                char **data, uint32_t *size);
/* Reads the body of hdr into data (or lends it in place when try_inline); 1 on success. */
bool_t asdf_read_section_body(XDR *xdrs, int direct, uint32_t first_fragment, int try_inline, asdf_hdr *hdr,
                              char **data);
/* Header and body; 1 on success. */
bool_t asdf_read_section(XDR *xdrs, int direct, int try_inline, asdf_hdr **hdr, asm_t *t, char **data,
                         uint32_t *size);
/*
** Unwraps hdr (host order, body at *data) while its typevers names an
** unwrapper. Returns the innermost header (its body stored through data), or
** null on failure, when file's status becomes ASMFILE_FAILED.
*/
asdf_hdr *asdf_unwrap_section(asdf_hdr *hdr, asmfile *file, char **data, asm_t *t);

/* Piecewise reader: reads the next section and holds its body. 1 on success. */
bool_t asdf_read_section_streamed(XDR *xdrs, asmfile *file, asm_t *t, asdf_hdr **hdr, char **data);
/* Delivers up to room bytes of the held body into dest; 0 at its end or on failure. */
uint32_t asdf_read_body_piece(XDR *xdrs, char *dest, uint32_t room, asm_t *t);
/* 1 when the held body is empty or taken whole. */
int asdf_body_complete(const asm_t *t);
/* Clears the held body. */
void asdf_body_reset(asm_t *t);

/*
** Makes *aligned and *size cover needed bytes (rounded up to 4) from
** *allocation, reallocating when the recorded size is smaller. On
** exhaustion *aligned and *size become 0, errno ENOMEM, and a message is printed.
*/
void alloc_buffer(uint32_t needed, char **allocation, char **aligned, uint32_t *size);
/* Sets *aligned so that aligned + ASDF_DATA_OFFSET lies on a Bxr_read_align boundary. */
void do_alignment(char *allocation, char **aligned);
/* Makes buf hold at least needed bytes past its aligned pointer; 1 on success. */
int asdf_buffer_reserve(asdf_buffer *buf, uint32_t needed);

/* CRC wrapper, version 1 (save side). */
asdf_hdr *posixcrc_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate);
/* CRC wrapper, versions 0 and 1 (recover side): a mismatch fails the file. */
asdf_hdr *posixcrc_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file);

struct asm_sv;
struct uca;
/*
** The estimated bytes in the save stream of a body of size bytes written as
** sections of at most block bytes (block 0: one section) with overhead bytes
** of header each, after the section wrappers in force in sv: each section
** padded to 4 bytes, or with the AES wrapper to 16 bytes plus its 32-byte
** header; compression is counted as saving nothing. 0 for an empty body.
** f may be null.
*/
uint64_t asdf_size_estimate(const struct asm_sv *sv, uint64_t size, uint64_t block, uint32_t overhead,
                            const asmfile *f);
/*
** Writes the data of the file open in f as type-0x01 sections through the
** wrappers in force, holes (file system and zero runs at hole level 1 and
** more) carried as relative offsets; f's status is raised on failure (4 for
** a read error, 5 for a write failure or a wrapper that is not available).
*/
void asdf_save_data(struct asm_sv *sv, struct uca *u, asmfile *f);
/* The thread's primary buffer for file data with room bytes in front; its usable size in *usable; null (f's
 * status 5) when it cannot be had. */
char *asdf_data_buffer(asmfile *f, uint32_t *usable, uint32_t room);
/* The next stretch of data to send from data (size bytes at file offset offset): *start and *length; length 0
 * when all is zero. */
void asdf_next_data_run(asmfile *f, const char *data, uint32_t size, uint64_t offset, uint32_t *start,
                        uint32_t *length);
/* Writes an absolute seek section for offset; f's status 5 on failure. */
void asdf_output_seek(struct asm_sv *sv, asmfile *f, uint64_t offset);

/*
** Ends one saved file: the end section (direct) or the end of the frames,
** then the checksum word, then the save context's end hook. 1 on success.
*/
bool_t savefile_fini(XDR *xdrs, int direct, uint32_t checksum);
