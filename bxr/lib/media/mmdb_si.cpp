/*
** Server-independent branches of the media-database client.
*/
#include "bxr/lib/media/mmdb_si.h"

#include "bxr/lib/media/mmdb_reply.h"

#include <stdlib.h>

// Answers the save-set queries and tier moves of the appliance branch with the not-in-mode error.
// The queries leave a copy of it in m->err and return null, so a caller can tell refusal from an
// empty answer; the moves return the error itself.
static void refuse(mif_t *m, const char *op)
{
    errinfo *e = mmdb_not_in_mode(op, 1);
    mmdb_set_err(m, e);
    err_free(e);
}

ss_lst *si_fetchss_ids(mif_t *m, uint32_t, const ssid_t *)
{
    refuse(m, "fetchss_ids");
    return nullptr;
}

ss_lst *si_fetchss_times(mif_t *m, const char *, uint32_t, const int64_t *)
{
    refuse(m, "fetchss_times");
    return nullptr;
}

ssr_rslt *si_fetchss_range(mif_t *m, const char *, const char *, attrlist, const mmdb_range *)
{
    refuse(m, "fetchss_range");
    return nullptr;
}

errinfo *si_move_sst(mif_t *, ss_t *)
{
    return mmdb_not_in_mode("move_sst", 1);
}

errinfo *si_recall_sst(mif_t *, ss_t *)
{
    return mmdb_not_in_mode("recall_sst", 1);
}
