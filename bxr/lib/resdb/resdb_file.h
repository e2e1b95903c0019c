/*
** The file resource database (many resources in one text file) and the
** resource-file reader and writer it shares with the directory database.
*/
#pragma once

#include "bxr/lib/resdb/resdb.h"

#include <sys/types.h>

#define RESDB_OPEN_ADD 0x400         /* add the folders or files to an existing handle */
#define RESDB_OPEN_NOWAIT 0x800      /* file database: try the data-file lock once */
#define RESDB_OPEN_TOLERANT 0x8000   /* a parse error keeps what was read */
#define RESDB_OPEN_NOLOCK 0x10000    /* file database: no lock file and no data-file lock */
#define RESDB_OPEN_KEEPFILES 0x20000 /* directory database: delete removes no file, other types stay */
#define RESDB_PENDING 0x7fffffff     /* modify time while a transaction holds changes */

/* Set non-zero by tests: every file write then reports this system error after writing. */
extern int Debug_resfile_errno;

/*
** Reads every resource of the file at path into *out (resources with
** sequence number 0 get new identifiers); tolerant as reslist_parsefd. The
** file is opened read-only and never changed.
*/
errinfo *resfile_read_path(const char *path, int tolerant, reslist **out);
/*
** Writes list in the file form, each resource followed by an empty line, to
** tmp (created or truncated with mode plus owner read and write, without
** group and other write) and syncs it: 82385 when a write fails.
*/
errinfo *resfile_write_path(const char *tmp, mode_t mode, const reslist *list);
/*
** The lock file of a database folder or file: "<appdir bxr>/tmp/<last
** component>.lck" opened (created 0600) into *fd when it is -1, then locked
** exclusively. System errors as err_set(1, errno).
*/
errinfo *resdb_lock(const char *path, int *fd);
/* Releases the lock taken by resdb_lock (the descriptor stays open). */
void resdb_unlock(int fd);

/*
** *db = a file database on the files named by files (each attribute a file
** path, its values the types held there; no values: any type, and the types
** found are stored in that attribute). Flags: the open flags of the files
** (O_RDONLY, O_RDWR, O_CREAT) and RESDB_OPEN_*; mode the files' mode.
*/
errinfo *resdb_file(attrlist files, int flags, mode_t mode, resdb **db);
/* The temporary path of a resource file: its last character replaced by "~". */
void resfile_temppath(const char *path, char *out, size_t size);
