/*
** The raw device module: the contents of raw devices (and files read as one
** byte stream) saved up to the length of the directive's "-L" argument, and
** recovered onto an existing target, optionally leaving a reserved region at
** its start untouched (BXR_RAW_DEVICE_SKIP_BYTES).
*/
#pragma once

#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/asmsv.h"
#include "rpc/lib/xdr.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct asm_rcvfile;
struct asm_rcv_ctx;
struct asmrec;
struct sfhead;
struct uca;

/* Longest text after "-o" of the Oracle parameters. */
#define RAWASM_ORACLE_TEXT_MAX 1023

/* Oracle parameters of a raw device (rawasm_oracle_params makes it, the caller frees it). */
typedef struct rawasm_oracle {
    int valid;             /* 0 good, -1 the option was unreadable */
    uint64_t header_size1; /* second number of the option */
    uint64_t start_size;   /* first number: bytes reserved by the operating system, never written */
    uint64_t header_size2; /* third number of the option */
} rawasm_oracle;

/* The "-L" length in force (0: none), the raw buffer and its size, the map name: process-wide. */
extern uint64_t Rawasm_length;
extern char *Rawasm_buffer;
extern size_t Rawasm_size;
extern const char *Rawasm_map_name;

/* The query routine: every raw file counts as changed; 1. */
int rawasm_query(asm_sv *sv, void *st);
/* The save routine: the save record, then the data up to the raw length; 3, 4 or 5. */
int rawasm_save(asm_sv *sv, uca *u, void *st);
/* Reads at most len bytes of ctx (asmfile) limited by the raw length; bytes, 0 at the end, -1 on error. */
ssize_t rawasm_read(void *ctx, char *buf, size_t len);
/*
** The recover routine: writes the file's data from xdrs (ASDF sections when
** asdf, else the chunked form) into the existing target path (never created
** or truncated); args are the record's ASM arguments (null-terminated, may be
** null). ua may be null. 3, 4 or 5; the data is always read past in the stream
** unless 5.
*/
int rawasm_recover(XDR *xdrs, const char *path, const unixattr *ua, int asdf, char **args);
/* Makes sure the raw buffer exists; 1, or 0 (reported, errno ENOMEM). */
int rawasm_alloc_buffer(void);
/* Parses a length text (number and optional B, K, M, G suffix); 1 with *value set, or 0 (reported). */
int rawasm_parse_len_str(const char *text, uint64_t *value);
/* Sets the raw length from the first "-L" argument of args (null-terminated) for path. */
void rawasm_parse_length(char **args, const char *path);
/* Bytes to leave untouched at the start of path by BXR_RAW_DEVICE_SKIP_BYTES; 0 for none. */
uint64_t getskipvalue(const char *path);
/* ASDF recover of xdrs into rf that leaves the first skip bytes of the target untouched. */
void rawasm_recover_skip(XDR *xdrs, struct asm_rcvfile *rf, uint64_t skip);
/* Bytes of the calling thread's last raw save. */
uint64_t rawasm_bytes_saved(void);
/* Reads past the rest of one file's data in xdrs (sections when asdf, else chunks); false when it cannot. */
bool rawasm_skip_data(XDR *xdrs, int asdf);

/*
** The Oracle parameters of the first module record of list (may be null):
** its first argument that begins with "-o", three decimal numbers split by
** two vertical bars (start size, first and second header size; BXR_STARTSIZE
** replaces the start size). Null when BXR_ORACLEASM_OFF is set, there is no
** list or no such argument; a record with valid -1 (after message 4510) when
** the argument cannot be read. Free with free().
*/
rawasm_oracle *rawasm_oracle_params(const struct asmrec *list);
/*
** Recovers the file's sections from c's stream onto rf's open device in the
** Oracle order: the header area (start size + both header sizes) is zeroed
** past the reserved start, the body recovered after it, the header written
** last. The outcome is rf's status (5 on every failure, with the step named).
*/
void rawasm_oracle_recover(struct asm_rcv_ctx *c, struct sfhead *h, struct uca *u, struct asm_rcvfile *rf,
                           const rawasm_oracle *p);
/*
** The recover routine of the raw module's recover entry: the saved file onto
** the existing device of its name, in the Oracle order when its module
** record carries readable Oracle parameters; the file's data and checksum
** word are consumed. 3, 4 or 5.
*/
int rawasm_recover_entry(struct asm_rcv_ctx *c, struct sfhead *h, struct uca *u);
