/*
** The test module "bigasm": in place of a file's data it saves a generated
** data set of a chosen size whose every word tells its own position, and its
** recover only checks that content (nothing is written to disk).
*/
#pragma once

#include "bxr/libasm/asmsv.h"

#include <stddef.h>
#include <stdint.h>

struct asm_rcv_ctx;
struct sfhead;

/* Section type word of the generated data. */
#define BIGASM_TYPEVERS 0x1f00u
/* Kilobytes of generated data between two progress reports. */
#define BIGASM_PROGRESS_KB 1000000u
/* Kilobytes of one section outside immediate mode (the 9216-byte buffer less its header room). */
#define BIGASM_SECTION_KB 8u
/* Largest piece of the pre-section form the recover takes. */
#define BIGASM_PIECE_MAX 9000u

/*
** Kilobytes of generated data for the file of sv with status st: the first
** "-S" argument of the module (an amount); without one (or when the amount
** is refused, reported as 4632) a regular file's size rounded up to whole
** kilobytes, any other file 0.
*/
uint64_t bigasm_size_kb(const asm_sv *sv, void *st);
/* Fills p (len bytes) with the generated words of the data set from byte position pos on (pos % 4 == 0). */
void bigasm_fill(char *p, size_t len, uint64_t pos);
/*
** Checks one piece of generated data of len bytes that starts at byte
** position pos; 1 when it holds what was generated there (a piece of fewer
** than 16 bytes passes), else 0 after message 4638.
*/
int bigasm_check(const char *p, size_t len, uint64_t pos);
/* The attribute handler: the status's size set to the generated size, then fill_unix_attrs. */
int bigasm_attrs(void *walk, void *st, void *cattr);
/* The save routine: the save record, then the generated data as 0x1f00 sections; 3 or 5. */
int bigasm_save(asm_sv *sv, uca *u, void *st);
/* The recover routine: checks the generated data of the file; 3, 4 (a mismatch) or 5 (a bad stream). */
int bigasm_recover(struct asm_rcv_ctx *c, struct sfhead *h, uca *u);
