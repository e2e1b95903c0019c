/*
** Client-direct recover set-up: whether a recover stream may read its save
** set straight from the storage target, and if so the connection to the
** appliance, file device or cloud gateway, the opened save file and the
** reading stream of dfread.h. Every refusal falls back to the media daemon.
*/
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/storage/dfread.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The compressed-restore open flag of the appliance. */
#define DFR_OPEN_COMPRESSED 4096

/*
** Sets up a client-direct recover of recover session rsid. info (may be
** null) is the recover information: its first entry's record list names the
** save set (ssid) and carries its save time in its first value; a second
** entry or a second save set in that list means several save sets. mmd is
** the media-daemon handle, opener (may be null) the stream opener of save
** sets kept as a directory. Returns out with *out the reading stream (detach
** it with xdrdfr_detach), or null: the caller falls back to another road.
*/
XDR **df_retrieve(uint64_t rsid, recstream_info *info, mm_handle *mmd, XDR **out, dfa_ssdf_opener *opener);

/* Stores value as the DFA-recover-allowed switch (0 forbids client-direct recover). */
void set_do_not_use_dfa(int value);
/* The application forbids client-direct recover (before the first recover of the process). */
void disable_dfa_recover(void);
/* Turn appliance, file-device client-direct recover off; the previous value of the switch. */
int disable_dfa_recover_zq(void);
int disable_dfa_recover_aftd(void);
/* 1 when client-direct recover is not allowed or the application disabled it. */
int is_dfa_recover_disabled(void);
/* Always 0: no save times are cached. */
int df_alltimes_cached(void);
/* 1 when the last df_retrieve of the process set up a client-direct stream. */
int dfr_established(void);

/*
** Runs the once-only recover initialisation (marker files, locks, the
** recover-session list); 1 when it is done, 0 when it could not complete.
*/
int dfr_init(void);
/* 1 when the application disabled client-direct recover (the recover-session list is then unused). */
int dfr_disabled_by_application(void);
/* Releases the appliance (kind DEV_TYPE_ZQ) or cloud (DEV_TYPE_NM) recover lock, when it exists. */
void dfr_unlock(int kind);

#ifdef __cplusplus
}
#endif
