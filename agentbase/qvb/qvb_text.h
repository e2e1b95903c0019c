/*
** Text routines of the module library: buffers and bounded formatting with
** error records, files of lines, command texts split into arguments, search
** and replace, and the quoting-aware NAME=VALUE parser that fills attribute
** lists from texts and files. Every record returned has component 7; strings
** and arrays handed out belong to the caller.
*/
#pragma once

#include "agentbase/qvb/qvb_err.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qvb_logger_s;

/* Largest line buffer of qvb_read_lines_from_file. */
#define QVB_LINE_BUFFER_MAX 1048576
/* Line buffer of qvb_read_lines_from_file_fp_tagging. */
#define QVB_TAGGED_LINE_SIZE 1024
/* Work buffer of qvb_str_substitute; a result may hold two bytes less. */
#define QVB_SUBSTITUTE_SIZE 12288

/* ---- memory and formatting ---- */

/* *result = a new zeroed buffer of length bytes (caller frees); a null result pointer is an error. */
qvb_err_t *qvb_alloc(void **result, size_t length);
/* Fills length bytes of buffer with byte. */
qvb_err_t *qvb_memset(void *buffer, int byte, size_t length);
/* Formats into buffer; a failed format or one that fills the buffer is an error. */
qvb_err_t *qvb_snprintf(char *buffer, size_t size, const char *form, ...)
    __attribute__((format(printf, 3, 4)));
/* "TRUE" for "yes" in any case, else "FALSE", in one process-wide buffer. */
const char *qvb_yes_to_bool_text(const char *text);

/* ---- files of lines ---- */

/* Appends each line of the file at path (line end kept) to *lines; utf8 marks the stream UTF-8. An empty file
 * is an error. */
qvb_err_t *qvb_read_lines_from_file(const char *path, vallist *lines, int utf8);
/* As qvb_read_lines_from_file, in pieces of at most 1023 bytes, locale-converted unless utf8; an empty file
 * is no error. */
qvb_err_t *qvb_read_lines_from_file_fp_tagging(const char *path, vallist *lines, int utf8);
/* Creates or truncates path and writes each value's text as it is (no separator added). */
qvb_err_t *qvb_write_lines_to_file(const char *path, vallist lines);

/* ---- strings ---- */

/* Index of the first character of text that is not white space; -1 for null or all white space. */
int qvb_first_nonspace(const char *text);
/* 1 when text (may be null) holds a white-space character, else 0. */
int qvb_has_space(const char *text);
/* A new text with each run of white space other than a line end made one blank; null when memory is short. */
char *qvb_squeeze_spaces(const char *text);
/* *argv = a null-ended array of copies of the values, *argc their count; an empty or null list is an error.
 */
qvb_err_t *qvb_turn_vallist_into_array(vallist values, int *argc, char ***argv);
/* Splits a command text at white space, keeping quoted arguments whole; an empty text changes nothing. */
qvb_err_t *qvb_string_to_argv(const char *text, int *argc, char ***argv);
/* *result = text with every pattern replaced by replacement; an empty text or pattern leaves *result alone.
 */
qvb_err_t *qvb_str_substitute(char **result, const char *text, const char *pattern, const char *replacement);

/* ---- NAME=VALUE texts and attribute lists ---- */

/*
** Parses one NAME<separator>VALUE token at the start of text: *name gets the
** trimmed name, *values the value split at commas outside quotes, *consumed
** the offset where the value ended (its end character or the text's end).
** strip removes enclosing quotes. logger (may be null) gets the traces.
*/
qvb_err_t *qvb_parse_name_val_token(struct qvb_logger_s *logger, const char *text, char **name,
                                    vallist *values, int *consumed, char separator, char end, int strip);
/* Sets one attribute of *list per token of text, tokens parted by the end character. */
qvb_err_t *qvb_str_to_attrlist(attrlist *list, const char *text, char separator, char end);
/* qvb_str_to_attrlist with "=" and ",". */
qvb_err_t *qvb_comma_str_to_attrlist(attrlist *list, const char *text);
/*
** One attribute per NAME=VALUE line of the file; comment and blank lines
** and lines that do not parse are skipped. A single value replaces the
** attribute's values when replace is set, else is added to them.
*/
qvb_err_t *qvb_read_attrlist_from_file(const char *path, attrlist *list, int utf8, int replace);
/* qvb_read_attrlist_from_file adding values. */
qvb_err_t *qvb_add_attrlist_from_file(const char *path, attrlist *list, int utf8);
/* *result = "name=first value" of each attribute joined by ", "; a null list gives no result. */
qvb_err_t *qvb_attrlist_to_comma_str(attrlist list, char **result);

#ifdef __cplusplus
}
#endif
