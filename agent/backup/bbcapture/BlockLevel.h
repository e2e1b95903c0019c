// The level of a block-based save set: a full, an incremental linked to the
// previous backup, or an incremental kept as a synthetic full on the
// appliance. An incremental is taken only when asked for, when the
// change-tracking driver has tracked the volume since a known previous
// backup, and when that backup is a block-based image of the same volume
// the new image can be linked to; every refusal falls back to a full with a
// message, and only a lookup that leaves the state unknown ends the save.
//
// Thread safety: none; runs on the save core's thread inside the block save.
#pragma once

#include "agent/backup/bbcapture/BlockSaveVars.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

// The appliance answer of a data-target node that is down.
constexpr long BLOCK_NODE_UNAVAILABLE = 290913;

// The appliance-kept catalogue of the server-independent session: the
// pseudo-client a save session keeps with its index session; null without one.
CLIENT *appliance_catalogue();

// Decides record's level and sets "auth level" in *backupAttrs. The
// current volume is the media database's target volume (null in a
// server-independent session). Throws errfailure of what fails the save (a
// data-target node that is down, a previous backup that cannot be looked up).
void decide_block_level(blocksavedata *record, const vol_t *currentVolume, attrlist *backupAttrs);

// The decision against the media database server once the media daemon
// answered: the previous block-based backup at the provided time, its
// volume, level and image attributes, the driver's stamp and the target
// volumes of its clones against current. Sets record; throws errfailure
// when the previous backup cannot be judged.
void decide_against_media_database(blocksavedata *record, const vol_t *current);

// The previous backup of save time number from the appliance-kept media
// database (owned by the caller); throws errfailure when it cannot be had.
ss_lst *fetch_previous_backup(uint64_t number);

// Returns when the previous backup's attributes mark it block-based ("Yes"
// exactly), else throws errfailure 188804 after alert "ABF0010".
void check_previous_backup_is_block_based(blocksavedata *record, attrlist previous);

// True when the incremental over the previous image of save time number
// must be promoted to a full: its path is unknown, the appliance cannot be
// asked, or its segment type is not the session's. *errorValue becomes
// BLOCK_NODE_UNAVAILABLE when the appliance node is down.
bool check_previous_segment_type(uint64_t number, const char *name, long *errorValue);
