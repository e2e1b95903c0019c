/*
** The store file's content: the entry map as lines of text, encoded whole and
** sealed with the encoded digest of the encoding, behind a format version;
** and the two small text helpers the library splits and checks fields with.
*/
#pragma once

#include "keycoffer/core/entry_map.h"

#include <stdint.h>

/* The format version written, and the highest one read. */
#define KCF_MAP_TEXT_VERSION 4.0
/* The first line the store write puts into the plain text. */
#define KCF_MAP_TEXT_LABEL "Production mode set, file contents encrypted!"

extern "C" {

/*
** The sealed form "%f|%s|%s" (version, encoded text, its encoded digest) of a
** map in a new buffer (caller frees) and its length without the terminator.
** label must be non-empty and hold no line feed. 0; -35 for an empty map;
** -24 when memory, the encoding or the digest fails; -1 for missing arguments.
*/
KCF_EXPORT int internal_kcf_storeMapToBuffer(encode_handle *encode, lib_handle *module, hash_handle *hash,
                                             kcf_map **map, char **buffer, const char *label,
                                             uint32_t *length, double version);
/*
** Checks a sealed form of length bytes and adds its entries to the map (raw
** names; the map is not cleared). *version (may be null) receives the version
** found, -1 for the older single-field form, which is read only while
** expected is -1. 0; -35 empty; -60 field count, digest or version mismatch;
** -59 a version above highest; -39 a corrupt text (every length and count is
** checked against the decoded text); -24 memory or a record without a name.
*/
KCF_EXPORT int internal_kcf_loadMapFromBuffer(encode_handle *encode, lib_handle *module, hash_handle *hash,
                                              kcf_map **map, const char *buffer, int64_t length,
                                              double *version, double expected, double highest);
/*
** Splits text in place at delimiter; a new array (caller frees the array only)
** of *count slots (delimiters + 1), the non-empty pieces first, the rest null.
** Null with *count 0 for a null text or without memory.
*/
KCF_EXPORT char **internal_kcutils_tokenize(char *text, char delimiter, int *count);
/* 1 when every byte is a digit, ',', '-', '.', 'e' or 'E' (an empty run counts), else 0. */
KCF_EXPORT int internal_kcutls_isBufferString(const char *bytes, uint64_t length);
}

/* ---- Shared with the store file ---- */

/* version as "%f" with a full stop whatever the program's locale ("4.000000"). */
void kcf_formatVersion(double version, char *out, unsigned long size);
/* A version text read with a full stop whatever the program's locale. */
double kcf_parseVersion(const char *text);
