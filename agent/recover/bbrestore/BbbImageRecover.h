// The driver of a block-based recovery: the checks of a backup, its clone
// and its volumes, the recover session with the backup server and its
// media binding, and then one of three roads: the image of a full backup
// written onto the target volume, the merged chain of an incremental backup
// written onto it, or (no target) the image mounted through the local iSCSI
// target server for the request's mode. Also the per-task body of the
// multi-stream image restore and the session set-up that precedes it.
//
// Every failure is thrown as an errfailure: a run that did not restore the
// target, or could not reach the media, never ends as a success, and a
// chain whose members cannot all be opened is never written.
//
// Thread safety: BBBRecover and bbb_start_recover_ssets run on the recover
// program's main thread; BBBRecoverThread runs on the restore pool's
// workers, each with its own copy of the request and its own sessions. The
// session calls are installed once before any recovery starts.
#pragma once

#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "agent/recover/bbrestore/XdrMmdStream.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/storage/dfread.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <vector>

struct volreq;
struct entry;

// What a block-based recovery asks of the backup server, the media layer
// and the host. A null member keeps the built-in (the real client call);
// the members answer as those procedural calls do, with an errinfo.
struct bbb_recover_session_calls {
    int (*runtime_init)(const char *host);        // client runtime set-up: 1 done
    char *(*find_server)(const char *host);       // the server for host (heap), or null
    errinfo *(*open_session)(const char *server); // the thread's server session
    errinfo *(*rebind)();                         // the recover session, started again
    errinfo *(*rstart)(rlist_t *list, uint32_t count, rstart_reply *reply);
    errinfo *(*bind_media)(recstream_info *stream, const char *server, const char *client);
    errinfo *(*retrieve_info)(recstream_info *stream, XDR **xdrs); // the recover stream's record
    ss_t *(*fetch_save_set)(const ssid_t *id);                     // caller frees with ss_free
    vol_t *(*fetch_volume)(const volid_t *id);                     // caller frees with vol_free
    volreq *(*required_volumes)(entry *root);                      // freed with volreq_free
    void (*build_list)();                                          // the recover list from the marks
    errinfo *(*report_completion)(const char *server, const errinfo *e);
    void (*pause)(unsigned seconds); // the wait between attempts
    // The save sets of client and name up to until, from the latest full on, oldest first (the
    // caller frees them with ss_free): null, or the error.
    errinfo *(*query_chain)(const char *client, const char *name, int64_t until, std::vector<ss_t *> &out);
};

// Installs calls (copied), or the built-ins for null.
void bbb_recover_session_config(const bbb_recover_session_calls *calls);

// Save-set list node.
struct bbb_sslist {
    bbb_sslist *next;
    ss_t *ss;         // the record (owned)
    uint64_t cloneId; // the clone to read
};

// A node for ss (taken over) put in front of head; null with message 117949 for a null ss.
bbb_sslist *alloc_setup_one_sslist(bbb_sslist *head, ss_t *ss, uint64_t cloneId);
// Frees every node and its record.
void bbb_sslist_free(bbb_sslist *list);

// One recover-list entry of save set ssid at saveTime on cloneId (0: any), or null after its
// message (no such save set, or a clone the record does not have). Free with bbb_rlist_free.
rlist_t *bbb_savetime_entry(const char *ssid, int64_t saveTime, uint64_t cloneId);
// The entries of the first count nodes of list, chained in list order; null for an empty list
// (message 102543) or when an entry cannot be made.
rlist_t *bbb_build_savetime_list(const bbb_sslist *list, int count);
void bbb_rlist_free(rlist_t *list);

// The recover stream's segments in data order: one per entry of its record list.
std::vector<XdrMmdSegment> bbb_recover_segments(const rlist_t *list);

// False for no record, a save set that is not block-based, a disaster-recovery save set or a
// pseudo save set (its message printed); else true.
bool bbb_is_recoverable_ss(const ss_t *ss);
// 1 on a disk device (or in server-independent mode), 3 on the cloud tier, else 2; *cloneId
// (0: the first usable one) is written back and kept as the process's current clone.
int bbb_get_clone_device_state(const ss_t *ss, uint64_t *cloneId);
// The current clone id kept by the checks.
uint64_t bbb_current_clone_id();
// 1 when a usable clone with online volumes was found, else 0 after its message.
int bbb_check_volume_online(bbb_recover_ctx *ctx);
// Throws errfailure of the error when another clone than the requested one lies on the cloud tier.
void bbb_check_local_clone(const char *backupId, uint64_t requestedClone, const recstream_info *recoverInfo);
// The answer to the overwrite of the target: 'E' for no record or target, else Y, y, N or n.
char bbb_confirm_image_target(const bbb_recover_ctx *ctx);
// False (message 197721) when path lies on a read-only file system; else true.
bool bbb_check_writable_target(const char *path);
// The usage lines of the block-based form.
void bbb_usage(int first);

// The session part of the multi-stream restore; *outAttributes gets a copy of the recover
// attributes (the caller frees it). Throws errfailure of the error.
void bbb_recover_session_init(bbb_recover_ctx *ctx, const char *server, attrlist *outAttributes);
// One multi-stream task on a pool thread. Throws errfailure of the error.
void BBBRecoverThread(bbb_recover_ctx *ctx, const char *server, bxr_t *creatorState);
// The image recovery of an incremental backup: its chain merged onto the target. Throws
// errfailure of the error.
void bbb_start_recover_ssets(bbb_recover_ctx *ctx, const char *server);
// The whole recovery of one request; server may be null. Throws errfailure of the first error.
void BBBRecover(int stopOnOtherErrors, bbb_recover_ctx *ctx, const char *server);

// The calls the multi-stream restore drives.
extern const struct bbb_stream_restore_calls BBB_STREAM_RESTORE_CALLS;
