/*
** Session options of the backup server client: the checkpoint-restart mode
** and switch, parallel save streams, time ranges, the retention id of a save,
** the installation's temporary folder, name=value arguments and names made
** safe as path components. sv_cr_enabled lives with the save operations
** (bxr/lib/storage/saveops.h).
*/
#pragma once

#include "liblocal/kp_attrlist.h"

#include <stddef.h>

/* Checkpoint-restart modes. */
#define CR_MODE_NONE 0
#define CR_MODE_FILE 1
#define CR_MODE_DIRECTORY 2

#define BXR_RETENTION_ID_BUF 122 /* bytes of host name and suffix of a retention id */

/* "File" 1, "Directory" 2 (case ignored); null or any other text 0. */
int str_to_cr_mode(const char *text);

/* 1 "File", 2 "Directory", anything else "Unknown" (a constant text). */
const char *cr_mode_to_str(int mode);

/* Sets "Checkpoint enabled" to "Enabled" in *list (list not null). */
void attrlist_set_checkpoint_enabled(attrlist *list);

/* True when "Parallel save streams per save set" is "Enabled" (any case) in list. */
int attrlist_has_mbs_enabled(attrlist list);

/* Sets "Parallel save streams per save set" to "Enabled" in *list (list not null). */
void attrlist_set_mbs_enabled(attrlist *list);

/*
** Reads "%ld:%ld" from text into *low and *high; true only when both are
** read. A null argument records EINVAL as the thread's last error and gives
** false.
*/
int str_to_timerange(const char *text, long *low, long *high);

/*
** Sets "retention id" in *list to the local host name followed by
** ":<tag, at most 32 characters>:<low 16 bits of the pid>:<32-bit seconds>"
** (an empty tag when tag is null), host and suffix sharing one 122-byte
** buffer. list must not be null.
*/
void bxr_generate_retention_id(attrlist *list, const char *tag);

/*
** The installation's temporary folder, created (mode 03333) when missing;
** success is remembered for the process. Null when it is missing and cannot
** be made. The text is static.
*/
const char *getBxrTmp(void);

/*
** Splits a name=value argument at the first '=': the name without trailing
** blanks (its first character always kept), the value without leading
** blanks, both new texts the caller frees. False (nothing set) when text or
** '=' is missing, '=' comes first, or only blanks follow it.
*/
int parse_attr_assignment(const char *text, char **name, char **value);

/*
** Copies src into buf (at most size - 1 characters, always terminated when
** size > 0), every ':' written as '!'. Returns strlen(src): a result not
** below size means the copy was cut. A null buf or size 0 only measures.
*/
size_t colon_to_bang_copy(const char *src, char *buf, size_t size);
