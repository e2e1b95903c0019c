/*
** The host's stable values and instance name that unlock a credential store
** without its pass phrase: the callbacks the binding registers with the
** store library, the seven gatherers and the file and text routines they use.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KC_SV_COUNT 7          /* system stable values handed to the library */
#define KC_SV_SIZE 256         /* buffer of one value, terminator included */
#define KC_SV_UNKNOWN "UNKNOW" /* a value that could not be gathered */

/* Status codes of libzq_read_file and read_fd_whole. */
#define KC_READ_INVALID 1 /* invalid argument */
#define KC_READ_ACCESS 8  /* access denied or read-only file system */
#define KC_READ_NOFILE 9  /* no such file */
#define KC_READ_SEEK 10   /* positioning failed */
#define KC_READ_READ 11   /* reading failed */
#define KC_READ_OPEN 14   /* any other open failure */
#define KC_READ_LOCK 15   /* the lock could not be taken */
#define KC_READ_UNLOCK 18 /* the lock could not be released */
#define KC_READ_LOCKED 21 /* a lock is held elsewhere */

/*
** Stable-value callback: *values gets a new array of 8 (0 to 6 texts, 7
** empty) and *count 7; *values is null when version is null or empty or
** memory runs out. Always 0. Free with libzq_freeSVs.
*/
int libzq_getSVs(void *app, const char *provider, const char *version, char ***values, int *count);
/* Frees an array of libzq_getSVs (null: nothing); 0. */
int libzq_freeSVs(void *app, char **values, int count);
/* *name gets a new copy of the node name and *length its length; -24 without a node name. */
int libzq_getSVInstanceName(void *app, const char *provider, const char *version, char **name,
                            uint32_t *length);
/* Zeroes buffer over length and frees it; nothing for null or length <= 0. 0. */
int libzq_scrub_buffer(void *app, void *buffer, int length);

/* Value gatherers: each writes into a zeroed buffer of size bytes. */
void get_sv_os_version(char *buf, size_t size);
void get_sv_host_name(char *buf, size_t size);
void get_sv_mac_addresses(char *buf, size_t size);
void get_sv_swaps(char *buf, size_t size);
void get_sv_cpuinfo(char *buf, size_t size);
void get_sv_partitions(char *buf, size_t size);
void get_sv_total_ram(char *buf, size_t size);

/*
** Value 3 (swaps), 4 (cpuinfo) or 5 (partitions) from the whole text of its
** /proc table, appended to buf of size bytes; text is compacted and split
** in place. Other indexes or a null text add nothing.
*/
void sv_value_from_table(int index, char *text, char *buf, size_t size);

/* *name gets a new copy of the uname node name (non-empty, at most 257 bytes); else left unset. */
void get_node_name(char **name);
/* New text of the whole file, or null when unreadable or empty; caller frees. */
char *read_text_file(const char *path);
/*
** Reads the whole file under a shared record lock into a new terminated
** buffer (*length its size), CR before LF removed; size mode as
** read_fd_whole. 0 or a KC_READ_* status (-1 for missing arguments).
*/
int libzq_read_file(const char *path, int size_mode, char **buf, size_t *length);
/*
** Reads an open file whole: mode 1 sizes it by its end, mode 2 counts it in
** 1024-byte steps (for /proc files), other modes read nothing. 0,
** KC_READ_SEEK or KC_READ_READ; on failure *buf is freed and cleared.
*/
int read_fd_whole(FILE *file, int size_mode, char **buf, size_t *length);
/* Compacts text in place: runs of blanks become one '|', blank lines and leading blanks vanish. */
void pipe_separate_fields(char *text, size_t length);
/* New array (free it, not the fields) of pointers into text split on sep; empty fields skipped. */
char **split_on_char(char *text, char sep, int *count);
/* Turns each '|' without a ':' on either side back into a blank. */
void rejoin_cpuinfo_fields(char *line);
/* Appends at most what fits of piece (piece_length bytes) to text of capacity bytes. */
void append_bounded(char *text, size_t capacity, const char *piece, size_t piece_length);

#ifdef __cplusplus
}
#endif
