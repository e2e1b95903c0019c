/*
** Opening a backup server's resource database over the network for one
** operation (the caller closes it).
*/
#pragma once

#include "bxr/lib/resdb/resdb.h"

/* *db = a new handle to server's resource database (cleared first); null or the error. */
errinfo *bxr_resdb_net_open(const char *server, resdb **db);
