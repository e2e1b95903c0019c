/*
** Named keys kept through the media-database client: only the catalogue kept
** on the appliance (server-independent mode) holds them; the backup server's
** media database refuses them.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#include <stddef.h>

/* Writes value as key name of type (ZQ_KEY_TYPE_SSNAME). Null or the error. */
errinfo *mmdb_write_key(int type, const char *name, const char *value);
/* Reads the key into buf of size bytes, *length its length (zq_read_key). Null or the error. */
errinfo *mmdb_read_key(int type, const char *name, char *buf, size_t size, size_t *length);
/* Removes the key; a missing key succeeds. Null or the error. */
errinfo *mmdb_remove_key(int type, const char *name);
