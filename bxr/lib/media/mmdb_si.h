/*
** The server-independent branches of the media-database client: the
** queries and tier moves answered by the appliance-kept catalogue on the
** thread's appliance connection. Internal to bxr/lib/media.
*/
#pragma once

#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_rec.h"

/* Records of ids / save times (null: nothing, the reason in m->err). */
ss_lst *si_fetchss_ids(mif_t *m, uint32_t count, const ssid_t *ids);
ss_lst *si_fetchss_times(mif_t *m, const char *client, uint32_t count, const int64_t *times);
/* A heap range reply (contents freed by xdr_ssr_rslt, the record by free); null when there is none. */
ssr_rslt *si_fetchss_range(mif_t *m, const char *client, const char *name, attrlist attrs,
                           const mmdb_range *range);
/* Tier moves of one save set on the appliance. */
errinfo *si_move_sst(mif_t *m, ss_t *ss);
errinfo *si_recall_sst(mif_t *m, ss_t *ss);
