/*
** Server-independent branches of the media-database client: the queries and
** tier moves handed to the appliance-kept catalogue.
*/
#include "bxr/lib/media/mmdb_si.h"

#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/zqmmdb.h"

#include <stdint.h>
#include <stdlib.h>

ss_lst *si_fetchss_ids(mif_t *m, uint32_t count, const ssid_t *ids)
{
    return zq_fetchss_ids(m->clnt, count, const_cast<ssid_t *>(ids));
}

ss_lst *si_fetchss_times(mif_t *m, const char *client, uint32_t count, const int64_t *times)
{
    return zq_fetchss_times(m->clnt, client, count, const_cast<int64_t *>(times));
}

ssr_rslt *si_fetchss_range(mif_t *m, const char *client, const char *name, attrlist attrs,
                           const mmdb_range *range)
{
    mmdb_range r = *range;
    // The server reads an end of 0 as no end; the appliance would read a window ending at 0.
    if (r.mr_end == 0) r.mr_end = INT64_MAX;
    return zq_fetchss_range(m->clnt, client, name, attrs, &r);
}

errinfo *si_move_sst(mif_t *m, ss_t *ss)
{
    return zq_move_sst(m->clnt, ss);
}

errinfo *si_recall_sst(mif_t *m, ss_t *ss)
{
    return zq_recall_sst(m->clnt, ss);
}
