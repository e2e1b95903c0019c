/*
** The dispatcher's common module: the opcode table, the header word that
** marks every dispatcher object (mark, opcode, structure type), the checks on
** opcodes and structure types, parameter and reply objects with their
** allocation and release, and the two time conversions between Unix seconds
** and 100-nanosecond ticks since 1601.
*/
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mark in bits 0 to 7 of every dispatcher object's header word. */
#define DISP_MARK 209
/* Structure types (bits 24 to 31 of the header word). */
#define DISP_ST_PARAMS 1  /* parameter record */
#define DISP_ST_RET 2     /* reply record */
#define DISP_ST_RET_RPC 3 /* reply envelope */
#define DISP_STRUCT_MAX 4
/* Opcodes are 1 to DISP_OPCODE_MAX. */
#define DISP_OPCODE_MAX 42
/* Ticks between 1 January 1601 and 1 January 1970, and ticks per second. */
#define DISP_FILETIME_OFFSET 116444736000000000LL
#define DISP_FILETIME_TICKS 10000000LL

struct disp_desc;

/*
** One row of the opcode table: the service that runs the opcode, the
** procedure that carries it on a connection of that service, and the types
** (size and XDR routines, disp_xdr.h) of its parameter and reply records.
** Every opcode's call is clntdisp_op_1 with the row's procedure and types,
** and its end of request clntdisp_end_request_1 (disp_proto.h).
*/
typedef struct disp_common_row {
    int service;                    /* service type, 0 in row 0 */
    uint32_t proc;                  /* procedure of program 390114 */
    const struct disp_desc *params; /* parameter record type, null in row 0 */
    const struct disp_desc *ret;    /* reply record type, null in row 0 */
} disp_common_row;

/* Indexed by opcode; rows 1 to 42 are filled. */
extern const disp_common_row disp_common_table[DISP_OPCODE_MAX + 1];

/* Writes the header word (the first member, 64 bits) of obj (not null): mark, opcode and structure type. */
void disp_set_header(void *obj, int opcode, int st_type);
/* The opcode of obj's header word (unchecked: an invalid one comes back as it is). */
int disp_get_opcode(const void *obj);
/* The structure type of obj's header word; 0 when obj is null or carries no mark. */
int disp_get_struct_type(const void *obj);
/* 1 when obj (may be null: 0) carries the mark in its header word. */
int disp_is_disp_ptr(const void *obj);
/* 1 for structure types 1 to 3. */
int disp_is_valid_st_type(int st_type);
/* 1 for opcodes 1 to 42. */
int disp_is_valid_opcode(int opcode);
/* The service type (1, 2, 5 or 6) that runs opcode; 0 for an invalid opcode. */
int disp_service_type_of(int opcode);

/*
** A list of count zeroed parameter records of opcode, each stamped as a
** parameter record (each new record in front of the ones made before).
** Null for count 0 or an invalid opcode. Free with disp_common_free.
*/
void *disp_common_alloc_list(int count, int opcode);
/*
** One zeroed reply record of opcode stamped as a reply record; null for any
** other structure type than 2 or an invalid opcode. Free with disp_common_free.
*/
void *disp_common_alloc(int opcode, int st_type);
/*
** Releases a dispatcher object with all it owns, chosen by its own header
** word: a parameter or reply record with the whole list behind it, a reply
** envelope with its error, status and reply list. An object without the
** mark, or with an invalid opcode or structure type, is only freed itself.
** Null does nothing.
*/
void disp_common_free(void *obj);

/*
** A consistency check that never stops the caller: when ok is 0, writes
** "ASSERT(cond) failed in pid N at file: line" to the debug output when Debug
** is above 2 or trace bit 4 is set. Returns ok.
*/
int disp_check(int ok, const char *cond, const char *file, int line);
#define DISP_CHECK(cond) disp_check((cond) ? 1 : 0, #cond, __FILE__, __LINE__)

/*
** Unix seconds to ticks: 0 stays 0, else seconds × 10000000 + the 1601
** offset. A result beyond the 64-bit range is clamped to INT64_MAX or
** INT64_MIN (the daemon's records may carry any value).
*/
int64_t unix_to_filetime(int64_t seconds);
/*
** Ticks to Unix seconds: 0 stays 0, else (ticks − the 1601 offset) /
** 10000000, truncated toward zero; exact for every 64-bit tick count.
*/
int64_t filetime_to_unixtime(int64_t ticks);

#ifdef __cplusplus
}
#endif
