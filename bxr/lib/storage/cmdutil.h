/*
** Command-line utilities of the client library: argument vectors, unique
** temporary file names, key and value splitting, the masking of password
** values in a command line before it is traced, and the in-place decoding
** of counted bytes.
*/
#pragma once

#include "rpc/lib/xdr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frees every text of *argv, then the array, and sets *argv to null; a null vector is left alone. */
void free_common_argv(char ***argv);

/*
** A new mkstemp template: the temporary folder, '/', prefix, '.', at most
** 21 characters of name, ".XXXXXX"; slashes, colons and backslashes after
** the folder become '_'. The caller frees it.
*/
char *gen_filename(const char *name, const char *prefix);

/*
** Splits text at the first sep into key (trailing white space removed) and
** value (leading white space skipped); both outputs hold at least 1023
** bytes. 1 when both parts are 1 to 1022 characters, else 0.
*/
int seperate_value_by_key(const char *text, char *key, char *value, char sep);

/*
** Overwrites with 'x' the value after every occurrence of key in cl: after
** the first blank at or after the key's start (replace_arg; a key that ends
** in a blank must be set off by blanks, tabs included) or after sep
** (replace_arg_ex; a key followed by blanks takes the next word). A value is
** a shell word: it ends at a blank outside quotes, a quoted part runs to its
** closing quote (else to the end of the line) and a backslash takes the
** next character with it; all of it is masked but the quotes themselves.
** 1 when masked or key is absent; 0 when a value cannot be delimited (the
** line must not be traced then).
*/
int replace_arg(char *cl, const char *key);
int replace_arg_ex(char *cl, const char *key, char sep);

/*
** Masks the values of "-p" (followed by blanks), "--password" (with '=' or
** blanks) and any "...password=" pair (any case) in cl, all delimited on the
** line as given, and then every shell word that the rule of logged command
** lines (kp_masked_from) hides. 1 when the line may be traced.
*/
int mask_cmdline_passwords(char *cl);

/*
** Decodes counted bytes: *len gives the capacity of buf and receives the
** count. A pointer into the stream's own buffer when it lends the bytes in
** place, else buf with the bytes copied; null for a count above the
** capacity, a failing stream or any direction but decoding.
*/
char *xdr_bytes_inplace(XDR *xdrs, char *buf, unsigned int *len);

/* Decodes that had to copy, and all decodes with an acceptable count. */
extern unsigned long Xdr_bytes_inplace_copied;
extern unsigned long Xdr_bytes_inplace_total;

#ifdef __cplusplus
}
#endif
