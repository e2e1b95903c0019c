/*
** Save-set changes of the media-database client: one record or a batch
** updated, one save set or a batch deleted, the de-duplication deletion
** messages, the tier moves of server-independent mode, and the checks of
** checkpoint-restart sequences (the partial save sets of one interrupted
** backup).
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_vallist.h"

struct resdb;

/*
** Stores ss whole (update_ss6). Null on success; on the appliance connection
** MMDB_NOT_IN_MODE_CODE (the appliance record is not changed this way).
*/
errinfo *update_ss(ss_t *ss);
/*
** Stores a batch; *failed (required, caller frees with ss_err_lst_free) lists
** the records the server refused with their errors. A server without the
** batch procedure gets one update_ss a record, the failures in *failed and
** success returned.
*/
errinfo *update_ss_lst_mmdb(ss_lst *list, ss_err_lst **failed);
/* Deletes one save set (delete_ss6 with the record's ss_word); no retry. */
errinfo *delete_ss(const ssid_t *id);
/*
** delete_ss for a save set that may hold de-duplication backups: its
** clean-up labels are queued on their node resources first, and a deletion
** whose labels cannot be queued (or whose nodes are not configured) is not
** made; a failed deletion takes its queued labels back out.
*/
errinfo *delete_ss_ex(const ssid_t *id);
errinfo *delete_ss_common(const ssid_t *id, int dedup);
/* Deletes a batch as update_ss_lst_mmdb updates one (fall-back also for RPC number 9). */
errinfo *delete_ss_lst_mmdb(ssid_lst *list, ss_err_lst **failed);

/*
** Appends every host's labels to its "Backups scheduled for deletion"; on a
** failure the hosts already done get theirs back out and the error is
** returned. volid (may be null) names the volume in the failure messages.
*/
errinfo *dedup_queue_labels(struct resdb *rdb, attrlist labels, const volid_t *volid);
/* Takes the labels of the hosts before until (null: all) back out; a host that fails is reported
 * (86871/86872). */
void dedup_withdraw_labels(struct resdb *rdb, attrlist labels, const attr *until, const volid_t *volid);

/* Prints 86869 (with a volume id) or 86870 for every host and label of labels. */
void report_dedup_deletion_intent(const volid_t *volid, attrlist labels);
/* Prints 86871 (with a volume id) or 86872 for every label of host. */
void report_dedup_update_failure(const volid_t *volid, const char *host, vallist labels);

/*
** Tier moves of server-independent mode: the appliance's answer; on any
** other connection MMDB_NOT_IN_MODE_CODE (nothing was moved).
*/
errinfo *move_sst(ss_t *ss);
errinfo *recall_sst(ss_t *ss);

/* Checks a sequence (oldest first), deleting corrupt fragments; null when it is restartable. */
errinfo *validate_cr_sequence(ss_lst *list);
/* *out = every fragment of the sequence id of client, oldest first; *newest (may be null) its last record. */
errinfo *get_cr_sequence(const char *client, const char *id, ss_lst **out, ss_t **newest);
/* *first = the first fragment of ss's sequence (left null when ss is itself the first); a later fragment
 * whose sequence is not found is an error (85004). */
errinfo *get_first_cr_ss(const ss_t *ss, ss_t **first);
/* Null when the backup of ss may be restarted from the sequence list. */
errinfo *ss_checkpoint_restartable(const ss_t *ss, ss_lst *list);
