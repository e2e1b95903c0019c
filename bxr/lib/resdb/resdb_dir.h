/*
** The directory resource database (one file per resource in a folder tree,
** with the resource cache and update transactions) and the memory database
** (the same without files).
*/
#pragma once

#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/resdb_file.h"

#include <sys/types.h>

/*
** *db = a directory database on the folders named by folders (each attribute
** a folder path, its values the types held there; no values: any type).
** flags: low two bits non-zero allow writing; RESDB_OPEN_ADD adds the
** folders to the directory handle *db; RESDB_OPEN_TOLERANT tries every
** folder and keeps what parsed; RESDB_OPEN_KEEPFILES keeps files on delete.
** mode: the folders' mode (files get it without the execute bits). Without
** RESDB_OPEN_TOLERANT the first failure closes the handle (*db null).
*/
errinfo *resdb_dir(attrlist folders, int flags, mode_t mode, resdb **db);
/* *db = a memory database holding types (null: any): nothing is read or written. */
errinfo *resdb_mem(vallist types, resdb **db);
/* A directory database on folder holding types, with folder mode 0700; only interface 2. */
errinfo *resdb_server_open(vallist types, const char *folder, int flags, int iface, resdb **db);
/* True when db is a directory (or memory) database. */
int resdb_is_dirdb(const resdb *db);
/* Creates r in the cache and the folder lists only, writing no file. */
errinfo *dirdb_res_create(resdb *db, resource *r);
/* Deletes r from the cache and the folder lists only, removing no file. */
errinfo *dirdb_res_delete(resdb *db, resource *r);
