/*
** The calling thread's connection to the backup server's resource manager
** (program 390109 version 2 over TCP) and the reports and requests made on
** it: events, error events, messages, sessions, progress, device operations,
** index progress, volume and daemon requests. Each operation reconnects by
** itself under one of three retry classes: persistent (until delivered, or
** until the run is cancelled), bounded (4 attempts, waits between failed
** connects), best effort (4 attempts, a failed connect ends it).
** All connection state lives in the thread's bxr_t; only the repeat table of
** error events is shared (under bxr_p_lock2).
*/
#pragma once

#include "bxr/lib/rm/rmprog.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>
#include <time.h>

/* Seconds an identical error event is kept from being sent again. */
#define RM_REPEAT_SECONDS 5
/* Entries of the repeat table. */
#define RM_REPEAT_ENTRIES 8
/* Attempts of the bounded and best-effort classes. */
#define RM_ATTEMPTS 4
/* Longest wait between two failed attempts, seconds. */
#define RM_MAX_WAIT 5

/* ---- connection control ---- */

/* Switches the thread's reporting on (non-zero) or off; while off every operation returns at once. */
void bxrrm_control(int on);
/* Connects to the resource manager on host (null, empty or this host: "localhost"); 1 on success or while
 * off, 0 when no connection could be made. */
int bxrrm_host(const char *host);
/* When on, drops the connection (a handle handed in is not destroyed). */
void bxrrm_close(void);
/* When on, drops the connection and adopts handle (never destroyed here) for host (copied; null clears it).
 */
void bxrrm_set_handle(const char *host, CLIENT *handle);
/* The open handle, or null (also while off). */
CLIENT *bxrrm_get_handle(void);
/* 1 when on, the stored host names this host (null counts as this host) and a connection is open. */
int bxrrm_handle_is_server(void);

/* ---- reporting and requests (each returns at once while off) ---- */

/* RM_RECOVER_NEED (mount only) when recover, else RM_SAVE_NEED [persistent]: reply, or null while off or
 * cancelled. */
rm_mount *rm_need(int recover, rm_mount *mount, rm_volsel *selection, rm_mount *reply);
/* The same with the extended records. */
rm_mount_ext *rm_need_ext(int recover, rm_mount_ext *mount, rm_volsel *selection, rm_mount_ext *reply);
/* RM_BROKER [persistent]: reply, or null. */
rm_daemon *bxrrm_broker(int kind, rm_volsel *selection, rm_daemon *reply);
/* RM_BROKER_UPDATE, or the one-way form when reply is null and one-way procedures are supported [persistent].
 */
void rm_broker_update(rm_bupdate *update, attrlist attrs, rm_unmount *reply);
/* One-way RM_SESSION_3 [persistent]: 1 when sent, 0 while off or cancelled. */
int bxrrm_session(rm_session_v3 *session);
/* RM_NEWSESSION_3 [persistent]: the new id (also stored in rs_id), 0 while off or cancelled. */
unsigned long bxrrm_newsession(rm_session_v3 *session, rm_volsel *selection);
/* One-way RM_UPDATE_SSN_PROG_DIRECTLY [bounded]. */
void bxrrm_update_ssn_prog_directly(unsigned long sessid, attrlist attrs);
/* One-way device operations and progress [best effort]; the v2 progress falls back to the multi form. */
void bxrrm_devop(rm_devop *d);
void bxrrm_devop_multi(rm_devop_multi *d);
void bxrrm_progress(rm_progress *p);
void bxrrm_progress_v2(rm_progress_v2 *p);
/* An event, by the probes the richest procedure the server has [persistent]: 1 when delivered, 0 while off or
 * cancelled. */
int bxrrm_event_ext(uint32_t action, rm_event *event, attrlist attrs);
int bxrrm_event(uint32_t action, rm_event *event);
/* An error event (event not null) after the repeat check, one-way [best effort]. */
void bxrrm_error_ext(rm_event *event, attrlist attrs);
void bxrrm_error(rm_event *event);
/* bxrrm_error of an event with tag 0. */
void bxrrm_report_event(structext *message, uint32_t priority, const char *component);
/* bxrrm_report_event on a connection to server, then back to the host connected before. */
void bxrrm_report_event_to_server(const char *server, structext *message, uint32_t priority,
                                  const char *component);
/*
** RM_BATCH_ERROR [bounded]: null, or the reply's error when its code is not 0;
** a server without the procedure gets one bxrrm_error per event (null); after
** 4 failed attempts message 99071. Ring errinfo, not freed by the caller.
*/
errinfo *bxrrm_batch_error(rm_event_lst *list, int value);
/*
** A new event node (tag, copies of component and message) put after the last
** node (append) or in front of *list; null, or the error of an allocation
** failure (list unchanged). Free the list with xdr_rm_event_lst in the free
** direction, then the first node.
*/
errinfo *add_rm_event(rm_event_lst **list, int append, unsigned tag, const char *component, uint32_t priority,
                      structext *message);
/* One-way RM_ERROR of tag 0 and priority 6 without the repeat check, 10-second send limit [best effort]. */
void bxrrm_message(structext *message, const char *component);
/* Index statistics and progress, one-way with the 10-second send limit [best effort]. */
void bxrrm_indx_setinfo(const char *name, unsigned long v1, unsigned long v2, unsigned long v3);
void bxrrm_indx_setprogress(const char *name, const char *text);
/* Label and device results, one-way when supported [persistent]: 1, or 0 while off or cancelled. */
int rm_label_done(int a, int b, vol_t *volume, const char *text, int64_t time, uint32_t value);
int rm_label_fail(int a, int b, int c, attrlist attrs);
int rm_monitor_device_done(int a, int flag, vol_t *volume, const char *text);
int rm_monitor_device_fail(int a, const char *s1, const char *s2);
int rm_check_fs_done(int a, const char *s1, const char *s2, unsigned time, int b, vallist *values);
/* RM_LAST_UPDATE_TIME [best effort]: the server's time, 0 when none was obtained. */
uint32_t bxrrm_last_update_time(const char *s1, const char *s2);
/* One-way RM_VOLSEL_UPDATE with the 10-second send limit [bounded]. */
void bxrrm_volsel_update(attrlist attrs);

/* ---- session records (no connection) ---- */

/* Frees the eight texts and the attribute list of s (null ignored) and nulls them. */
void free_rm_session(rm_session_v3 *s);
/* dst's owned members freed, then a deep copy of src; nothing when either is null. */
void copy_rm_session(rm_session_v3 *dst, const rm_session_v3 *src);
/* When both carry the same rs_id: the changeable members of src into dst (texts only when present and not
 * blank-led). */
void update_rm_session(rm_session_v3 *dst, const rm_session_v3 *src);
/* The rm_err_type of an error object's code; 999 for a null e. */
int get_rm_err_type(const errinfo *e);

/* ---- for the storage-node and media-database requests ---- */

/* The retry classes. */
enum rm_retry { RM_PERSISTENT, RM_BOUNDED, RM_BEST_EFFORT };
/* One call on an open handle: its status (RPC_SUCCESS, or the failed call's status). */
typedef enum clnt_stat (*rm_call_fn)(CLIENT *clnt, void *arg);
/*
** Runs call under class cls on the thread's connection (connecting as needed,
** with keep as the keep flag of the connect), with the 10-second send limit
** when limit is set. Status 10 ends the run at once when unavail_stops.
** Returns the last status: RPC_SUCCESS when delivered, else the failure.
*/
enum clnt_stat rm_run(enum rm_retry cls, int keep, int limit, int unavail_stops, rm_call_fn call, void *arg);
/* Connects as bxrrm_host, keep set leaving the authentication methods 2 and 4 allowed. */
int bxrrm_host_keep(const char *host, int keep);
/* Drops the connection (probe results cleared, rm_has_mdbop kept). */
void rm_drop(void);
/* The status of the handle's last failed call. */
enum clnt_stat rm_last_status(CLIENT *clnt);

/* ---- run control and test seams ---- */

/*
** While set, the persistent and bounded loops end at once (a cancelled run):
** each operation returns its failure value and prints a note that the run
** was cancelled. Best-effort operations are not affected (they never wait).
*/
void bxrrm_cancel_retries(int on);
/* Replaces the wait between attempts (null: snooze); for tests. */
void bxrrm_set_wait(void (*wait)(unsigned int seconds));
/* Waits between two attempts through the wait set above. */
void bxrrm_wait(unsigned int seconds);
/* Replaces the handle creation of a connect (null: __krzm_clnt_create over TCP); for tests. */
void bxrrm_set_create(CLIENT *(*create)(const char *host));
/* Replaces the clock of the repeat table (null: time()); for tests. */
void bxrrm_set_clock(time_t (*clock)(void));
/* The repeat count of a live repeat-table entry matching e, 0 when none. */
int bxrrm_repeat_count(const rm_event *e);
/* Empties the repeat table (for tests). */
void bxrrm_repeat_reset(void);
