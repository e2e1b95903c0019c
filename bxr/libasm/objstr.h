/*
** Object-store duplication: while a save stream is recovered into files it
** is copied into a data-handle stream (ssid.dh) with its file-data sections
** replaced by stubs pointing into the files just written, with an index
** (ssid.di) of where each file begins; the stream as it was read is rebuilt
** from the two and those files. The mode is on only while a state is
** attached to the thread's asm_t with an encoding duplicate stream; no
** component of this system attaches one, and then every hook succeeds
** without effect.
*/
#pragma once

#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmfile.h"
#include "rpc/lib/xdr.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Bytes of a stub body. */
#define OBJSTR_STUB_SIZE_BYTES 24
/* Type word of a stub section. */
#define OBJSTR_STUB_TYPEVERS 0x6600u
/* Bytes of one index entry: save-stream offset and data-handle offset, XDR u64 each. */
#define OBJSTR_DI_ENTRY_SIZE 16
/* Growth step of the rebuild buffer. */
#define OBJSTR_RV_BUFFER_STEP 131072
/* Rebuild states. */
#define OBJSTR_RV_HEADER 0
#define OBJSTR_RV_SECTIONS 1
#define OBJSTR_RV_CHECKSUM 2
#define OBJSTR_RV_END 3

struct uca;

/* The object-store state (its streams are the attaching component's). */
typedef struct objstr_state {
    int stub;            /* stubbing on; 0 when the debug marker file "objstrnostub" exists */
    XDR *dup;            /* the duplicate stream (encoding): ssid.dh */
    XDR *di;             /* the index file (encoding): ssid.di */
    const char *base;    /* base folder of the restored files */
    uint64_t stubbed;    /* stubbed-bytes counter */
    uint8_t wrappers[4]; /* asm_wrappers_mapp: codes of the peeled wrappers, outermost first */
    int mode_hd;         /* the alternative rebuild mode */
    /* the rebuild */
    XDR *dh_in;       /* decoding over ssid.dh (must seek) */
    XDR *di_in;       /* decoding over ssid.di */
    int fd;           /* descriptor of the rebuild's caller (must not be -1) */
    uint64_t cur;     /* save-stream offset of the next byte to deliver */
    uint64_t start;   /* save-stream offset the current run started at */
    uint64_t item_dh; /* data-handle position of the item being rebuilt */
    char *buf;        /* rebuild buffer (owned; objstr_state_release frees it) */
    size_t size;      /* its size */
    size_t need;      /* size the next item needs */
    size_t pos;       /* next byte to deliver */
    size_t end;       /* end of the rebuilt bytes */
    int rstate;       /* OBJSTR_RV_* */
    char path[12288]; /* the file being read */
    int file_fd;      /* its descriptor, or -1 */
    asmfile file;     /* for re-wrapping */
} objstr_state;

/* An empty state (stubbing on, descriptors -1, rebuild at its header). */
void objstr_state_init(objstr_state *s);
/* Frees the rebuild buffer and closes the file being read. */
void objstr_state_release(objstr_state *s);

/* True when a state is attached to the calling thread, it has a duplicate stream and that stream encodes. */
bool objstr_mode(void);
/*
** The copy hooks: true on success, false on failure; outside the mode true
** at once. The header hook writes the index entry first (stubbing on), and
** for the final header only the flag, then flushes.
*/
bool objstr_dup_sf_hdr(sfhead *h);
bool objstr_dup_sf_asdf_hdr(const asdf_hdr *hdr);
bool objstr_dup_sf_asdf_bdy(const char *body, uint32_t length);
bool objstr_dup_sf_asdf_sect(const asdf_hdr *hdr, const char *body);
bool objstr_dup_sf_checksum(uint32_t sum);
bool objstr_dup_bytes(const char *bytes, uint32_t length);

/* Wrapper codes: 1 aes (0x1900), 2 compressasm (0x1600), 3 posixcrcasm (0x1701); 255 for any other. */
uint8_t objstr_asdf_type_map(uint32_t typevers);
uint32_t objstr_asdf_type_unmap(uint8_t code);
/* Clears the wrappers map. */
void objstr_clear_asm_wrappers_map(void);
/* Records a peeled wrapper: the map byte used (0 to 2), or -1 (too many or unsupported). */
int objstr_set_asm_wrapper(uint32_t typevers);
/* Whether a section (base: unwrapped, pre: as it stood) is stubbed. */
bool objstr_do_sf_asdf_sect_stub(const asdf_hdr *base, const asdf_hdr *pre);
/* Writes the section as a stub, or as it stood; f is the file it was written into. */
bool objstr_dup_or_stub_sf_asdf_sect(const asdf_hdr *base, const char *base_body, const asmfile *f,
                                     const asdf_hdr *pre, const char *pre_body);
/* The compatibility tests: files restored in the mode, and base section types handled in it. */
bool objstr_compat_sf(const sfhead *h, const saverec *sr, const struct uca *u);
bool objstr_compat_asdf_base_type(uint32_t typevers);

/*
** The rebuild read (a stream read routine): len bytes of the stream as read
** from save-stream offset off into buf, rebuilt from the calling thread's
** state. Bytes delivered (4 zero bytes, a false "more" flag, once the stream
** has ended), or -1 for an incomplete state, an offset that starts no saved
** file, or a decode, read or encode failure.
*/
ssize_t objstr_rv_read_dh_stub_file_range(char *buf, uint64_t off, size_t len);
