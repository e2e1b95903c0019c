/*
** The resource text format: one resource as "name: value, value;" lines
** ending with a blank line, read from text, streams and descriptors, and
** written in the file form (with the identifier line) and the one-line form.
*/
#pragma once

#include "bxr/lib/rap/resource.h"
#include "liblocal/kp_errinfo.h"

#include <stddef.h>
#include <stdio.h>

#define RES_NAME_MAX 63      /* longest attribute name the parser keeps */
#define RES_FD_CHUNK 2048    /* bytes reslist_parsefd reads at a time */
#define RES_TEXT_ERROR 35021 /* code of every parse error */
#define RES_STORE_COLUMNS 80 /* the file form moves a value to a new line at this column */

/*
** Parses one resource from the zero-terminated text at *cursor, advancing
** *cursor past it; *line and *column count the position (kept by the caller
** across calls). r is cleared first (no attributes, zero identifier).
** Returns null, or the error (code 35021) with the counters at the failing
** token; the caller then frees r's partial attributes. Null r, line or
** column gives err_set(3, 17).
*/
errinfo *res_parsebuf(const char **cursor, int *line, int *column, resource *r);

/*
** res_parsebuf until the text is exhausted: every resource with attributes
** becomes a node of *list, in order. The first error frees the list built so
** far, sets *list to null and is returned.
*/
errinfo *reslist_parsebuf(const char **cursor, int *line, int *column, reslist **list);

/*
** One resource from text with fresh counters: 0, or -1 after printing the
** error, the text and a "^" under the failing column, and freeing r's
** attributes.
*/
int res_parseline(const char *text, resource *r);

/*
** Reads lines of stream into buf (size bytes) and parses them until one
** resource is complete or the stream ends. Errors as res_parsebuf; at the end
** of the stream with nothing read r has no attributes.
*/
errinfo *res_parsefp(FILE *stream, char *buf, int size, int *line, int *column, resource *r);

/* res_parsefp until end of file; a parse error frees *list, sets it null and is returned. */
errinfo *reslist_parsefp(FILE *stream, char *buf, int size, int *line, int *column, reslist **list);

/*
** Appends "# Parse error on line N: text" to the end of stream and resets
** *line to 0. unused is ignored.
*/
void resfp_markerror(FILE *stream, int *line, void *unused, const errinfo *err);

/*
** Reads every resource of descriptor fd into *list. With tolerant 1 a
** resource that fails to parse is skipped up to the next blank line;
** otherwise the first error frees the list (set null), is marked at the end
** of the file and returned.
*/
errinfo *reslist_parsefd(int fd, int tolerant, reslist **list);

/* Writes r in the file form: 0, or -1 when a write failed (also for a null stream or r). */
int res_store(FILE *stream, const resource *r);

/*
** Writes r's one-line form into buf (size bytes, cut to fit and always
** terminated when size > 0); returns the length the whole text needs (0 for
** a null r).
*/
size_t res_storebuf(char *buf, size_t size, const resource *r);
