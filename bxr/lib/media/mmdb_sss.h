/*
** Continued save sets: a long save is a chain of save-set pieces linked by
** ss_prevssid; fetchsss_id hands such a chain back as one save set.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"

/*
** The save set id as one assembled save set (caller frees with ss_free), or
** null when it does not exist or the assembly failed. A save set outside a
** chain comes back as fetchss_id gives it. For a chain the sizes (in KiB,
** SSF_FOLDED_KB) and file counts are summed, the name is the first piece's,
** SSF_INCOMPLETE marks a missing (or repeated) piece, and with flag set the
** clones' fragments of all pieces are merged in time order.
*/
ss_t *fetchsss_id(const ssid_t *id, bool_t flag);
/*
** The save sets of count ids (caller frees with ss_lst_free) sorted by save
** time and name, each chain folded into its earliest listed piece as
** fetchsss_id assembles it; null when nothing was found or assembly failed.
*/
ss_lst *fetchsss_ids(uint32_t count, const ssid_t *ids, bool_t flag);
