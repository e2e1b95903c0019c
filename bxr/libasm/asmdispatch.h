/*
** The recover driver of a save stream: file by file, the module chosen from
** each save record, the default module's recover and verify routines, data
** saved before sections, name conflicts at the target, and the table of
** operations the default module's routines call.
*/
#pragma once

#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmskip.h"

#include <sys/stat.h>
#include <sys/types.h>

/*
** The recover side's operations of the default module, in table order; a
** thread's asm_t may carry a table of its own (fops2), which then serves
** every call. The save side's routines of the default module are its own.
*/
typedef struct asm_file_ops {
    /* creates the object of a file; outcome in rf's status and descriptor */
    void (*recover_create)(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
    /* does nothing */
    void (*noop)(void);
    /* finishes a file: checksum word, size check, attributes, close; dirs is createdirs' result */
    void (*recover_fini)(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf, int dirs);
    /* prepares a verification */
    void (*verify_init)(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
    /* opens the file on disk for verification */
    int (*verify_open)(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
    /* 0 go on, 1 skip the file, 2 the file cannot be written there (a failure) */
    int (*target_check)(int dirs, uca *u, saverec *sr);
    /* path with the rename suffix (heap), or null */
    char *(*rename_name)(const char *path, const struct stat *st);
    /* status and link status of a path */
    int (*status)(const char *path, struct stat *st);
    int (*lstatus)(const char *path, struct stat *st);
    /* open, close and change folder */
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*chdir)(const char *path);
} asm_file_ops;

/* The process-wide default table, filled on first use. */
const asm_file_ops *asm_file_ops_default(void);
/* The table the calling thread's calls go through: its own, or the default. */
const asm_file_ops *asm_file_ops_current(void);

/* Progress style of the recover output (1 and 2: a dot every twentieth file). */
void asm_set_progress_style(int style);

/*
** Prompt for a conflict answer (path, the asking state): the answer
** character, or 'E'. Null while no prompt is set up: then the file is not
** recovered and nothing at the target changes.
*/
extern char (*Asm_conflict_prompt)(const char *path);

/*
** Data routine of recover_file_with: writes (or skips) the file's data from
** c's stream into rf.
*/
typedef void (*asm_rcv_data_routine)(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);

/*
** Recovers c's save stream file by file up to the header whose more-flag is
** false; names are taken when they begin with one of prefixes (null-ended,
** null or empty for all) and, with path mapping on, when they begin with the
** map-from prefix and map (hard-link targets too). 3 when
** every file was recovered, 4 with warnings, 5 when the run ended early.
*/
int asm_recover_stream(asm_rcv_ctx *c, const char *const *prefixes);
/*
** Recovers (or verifies, by the thread's mode) one file whose header h was
** read and whose client attributes are u: chooses its module from the save
** record's module records; the file's data is always consumed. The status.
*/
int asm_recover_file(asm_rcv_ctx *c, sfhead *h, uca *u);
/*
** The retrieval's entry for one save record: recovers (or verifies) the
** file of header h with client attributes u from c's stream in the current
** folder under the header's file name, through its module. c, h and u may
** not be null (5 when one is). 3 recovered, 4 failed (go on with the next
** file), 5 failed (stop reading).
*/
int recover_save_file(asm_rcv_ctx *c, sfhead *h, uca *u);
/*
** Reads past the rest of one file's data and, with checksum 1, its checksum
** word; asdf 1 for data in sections (any magic but SF_MAGIC1 and
** SF_MAGIC4). 1 when done, 0 on a read error or a bad checksum.
*/
int skip_save_file(XDR *xdrs, int checksum, int asdf);
/* The recover routine of the default module (and of the modules that recover as it does). */
int default_recover(asm_rcv_ctx *c, sfhead *h, uca *u);
/* The verify routine of the default module. */
int default_verify(asm_rcv_ctx *c, sfhead *h, uca *u);
/*
** Makes the folders, checks the target, creates the object, runs data on it
** and finishes it; hard links go to the link module. The file's status; a
** second word (may be null) gets createdirs' result.
*/
int recover_file_with(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcv_data_routine data, int *second);
/* Data routine of data saved before sections (boolean-framed byte strings). */
void recover_plain_data(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
/* Data routine of section data: the section loop. */
void asm_recover_sections(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf);
/*
** Acts on an existing *path by the thread's conflict answer: 0 the name is
** free, 1 overwrite (a regular file is replaced by rename at its finish,
** anything else is removed first), -1 do not recover, -2 the answer was
** overwrite and the name cannot be freed. *path may be replaced
** by a new heap string with the rename suffix (the old one is freed).
*/
int resolve_name_conflict(char **path, uca *u);

/*
** Whether files saved with ACL bits pass the recover permission check: 1
** when the override is set; otherwise the "ACL passthrough" attribute of the
** recover server's "BXR" resource, asked on the first call of the process
** only (0 without a server or when the server cannot be reached).
*/
int read_acl_passthrough(void);
/* Sets (nonzero) or clears the process-wide override of the pass-through setting. */
void set_acl_passthrough_override(int value);
