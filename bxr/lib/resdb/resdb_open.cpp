/*
** The one-operation opener of a server's resource database.
*/
#include "bxr/lib/resdb/resdb_open.h"

#include "bxr/lib/resdb/svcdb.h"

errinfo *bxr_resdb_net_open(const char *server, resdb **db)
{
    *db = nullptr;
    return bxr_resdb_net(server, db);
}
