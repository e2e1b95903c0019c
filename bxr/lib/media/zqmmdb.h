/*
** The media-database queries of server-independent mode, answered from the
** save-set rows of the appliance-kept record files: save sets by time range,
** by save times and by ids, their backup status and retention lock, their
** tier movement, and a save set's data path from input attributes.
*/
#pragma once

#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "rpc/lib/clnt.h"

#include <stddef.h>
#include <stdint.h>

#define ZQ_SS_INCOMPLETE 0x10000u   /* flags of a placeholder for an unfinished save set */
#define ZQ_SS_META_CLOUD 0x2000000u /* flags of a placeholder whose record file is on the cloud tier */
#define ZQ_SS_SNAPSHOT 0x4000000u   /* the save set is a permanent snapshot */
#define ZQ_FETCH_PAGE 20000         /* the page size that fetches every matching save set */

/*
** The save sets of host (must be the connection's client name) in range
** (name and filter attributes optional) as a heap result the caller frees
** with zq_free_ssr_rslt: status 2 with the list (ascending save times), 32
** when none was found, 4 with the error on failure. Never null.
*/
ssr_rslt *zq_fetchss_range(CLIENT *clnt, const char *host, const char *ssname, attrlist filter,
                           mmdb_range *range);
/* Frees a result of zq_fetchss_range; null accepted. */
void zq_free_ssr_rslt(ssr_rslt *r);
/*
** The save sets of the count save times (list in the reverse order of
** times; free with zq_free_ss_list). Null when none was found or on failure;
** a failure is also the thread's last media-database error (mmdb_get_error),
** which is cleared at the start, so the caller tells both apart.
*/
ss_lst *zq_fetchss_times(CLIENT *clnt, const char *host, uint32_t count, int64_t *times);
/* zq_fetchss_times for the save times held in the ids (null without a connection). */
ss_lst *zq_fetchss_ids(CLIENT *clnt, uint32_t count, kpui_t *ids);

/* Moves the save set's data file (and copies its record file and key) to the cloud tier. */
errinfo *zq_move_sst(CLIENT *clnt, ss_t *ss);
/* Recalls the save set's data file from the cloud tier when it is there. */
errinfo *zq_recall_sst(CLIENT *clnt, ss_t *ss);
/* *flag 1 when path is on the cloud tier, else 0. */
errinfo *zq_is_file_in_cloud(CLIENT *clnt, const char *path, int *flag);
/* The data path of the save set the attributes name, into out (size bytes); v1: the version-1 layout. */
errinfo *zq_mi_get_ss_path2(attrlist attrs, char *out, size_t size, int v1);
/* Sets the connection's "index subspace" (clnt may be null: nothing). */
void zq_mmdb_set_subspace(CLIENT *clnt, const char *subspace);
/* Status 5 merges attrs into the session's save-set record of savetime; other calls do nothing. */
errinfo *zq_mm_set_backup_status(index_handle *h, int64_t savetime, int status, attrlist attrs);
/* Sets the appliance retention time of the thread's running save set to the thread's retention time. */
errinfo *mm_si_set_zq_retention_lock(void);
