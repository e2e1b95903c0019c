// The block save of one save set, one volume: its level decided, its image
// named, a backup session on its write-tracker volume, the image (a GPT disk
// around the volume, packed as VHDX) written into the save session or as a
// synthetic full on the appliance, its attributes reported to the media
// database, its index entry added and the session committed or aborted.
// register_block_save installs it, with the preparation and the image
// sizes, as the save command's block-based capture.
//
// Thread safety: none; runs on the save core's thread, one save set at a time.
#pragma once

#include "agent/backup/bbcapture/BlockSaveVars.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <string>
#include <vector>

constexpr size_t BLOCK_SAVE_PATH_SIZE = 12288; // the data-target path buffers

namespace bbcapture
{

// Backs up the prepared save set name with the save set's attributes and
// the backup's start time. Null on success, else the error: the save
// command calls it through its table of routines.
errinfo *BlockSave(const char *name, attrlist saveSetAttrs, int64_t startTime);

// Prepares name as init_blocksavevars does and keeps options (the
// checksum program and the backup program's arguments) for its save.
// Null or the error; exceptions of the preparation become errors, for the
// save command that calls it through its table of routines.
errinfo *prepare_block_save(blocksave_options &options, const char *name, int callerValue);

// The checksum program and the backup program's own arguments that every
// save set prepared through the save command from now on takes (its name in
// place of the last argument); an empty program generates no checksums.
void set_block_checksum_run(const std::string &program, const std::vector<std::string> &arguments);

// Installs the capture's routines in the save command.
void register_block_save();

} // namespace bbcapture

// The session type handed to the write-tracker volume for record's switches and level.
int block_session_type(const blocksavedata &record);
// The two path buckets of the image named by the identifier text.
void block_image_buckets(const std::string &identifier, int *first, int *second);
// Into path (BLOCK_SAVE_PATH_SIZE bytes) the previous save set's "*SAVESET_ZQ_PATH"; throws errfailure
// 188795 without one.
void get_previous_backup_path(const ss_t *previous, char *path);
// Into path (BLOCK_SAVE_PATH_SIZE bytes) the device path of the current media session; throws errfailure.
void get_current_backup_ZQpath(char *path);
