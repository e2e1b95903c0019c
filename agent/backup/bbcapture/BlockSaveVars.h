// The prepared state of each volume a session backs up block by block:
// its record (level, capture switches, write-tracker volume, image size)
// kept in a process-wide registry by save-set name, made before the save,
// read and updated by the block save and the image writers, asked by the
// save core afterwards and freed when the session ends.
//
// Thread safety: none. The registry and the scheduled flag are plain
// process-wide data; a session prepares and saves its volumes one after
// another on one thread.
#pragma once

#include "agent/backup/bbcapture/WTFSVolume.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <functional>
#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

struct ErrorAlert;
struct ss_lst;

constexpr size_t BLOCKSAVE_SHORT_TEXT = 64;   // client name, address and level name
constexpr size_t BLOCKSAVE_PATH_TEXT = 12288; // save-set name and image names
constexpr uint16_t BLOCKSAVE_INCR_THRESHOLD = 38;

// The base of a registry record: destroyed through it.
class blocksavevars
{
  public:
    virtual ~blocksavevars() = default;
};

// One save set's record; it owns its write-tracker volume and its previous backup's records.
class blocksavedata : public blocksavevars
{
  public:
    ~blocksavedata() override;

    blocksavedata *next = nullptr;      // next record of the registry
    std::string clientName;             // the client of the save options (at most 64 bytes)
    std::string name;                   // the save-set name, the volume path
    uint64_t imageSize = 0;             // bytes of the image written to the data target
    attrlist jobAttributes = nullptr;   // the job's attributes, borrowed; set by the block save
    int32_t throttle = 100;             // throttle value handed to the stream pump
    int32_t callerValue = 0;            // last argument of the preparation
    std::string imageFileName;          // backup identifier text naming the image file
    std::string imageRelativePath;      // the image's path relative to the data target
    int64_t providedTime = 0;           // previous backup time (1 for "incr" server-independent)
    std::string clientAddress;          // the client's address or host name
    std::string levelName;              // "full", "incr", "manual" or the level asked
    int32_t levelNumber = 0;            // 0 full, 10 incremental, -2 manual
    int32_t earlierLevel = 0;           // block-based level of the previous backup
    std::unique_ptr<WTFSVolume> volume; // the write-tracker volume
    ss_lst *previousBackup = nullptr;   // the previous backup's media-database records, owned
    int32_t noShadow = 0;               // no snapshot is taken
    int32_t noFsParser = 0;             // the whole volume is read
    int32_t ignoreTracking = 0;         // the change-tracking driver is not used
    uint16_t incrThreshold =
        BLOCKSAVE_INCR_THRESHOLD; // highest earlier level for an incremental; 0 unlimited
    int32_t virtualFull = 0;      // an incremental is stored as a synthetic full
};

// What block-based capture reads of the save core's options; the preparation writes the level back.
struct blocksave_options {
    std::string clientName;             // the client
    std::string serverName;             // the backup server whose resource database is asked
    std::string clientAddress;          // its address or host name; empty when unknown
    std::string levelName;              // the level asked; empty when the options carry none
    int32_t levelNumber = 0;            // its number
    int32_t throttle = 0;               // 0 for the default
    int64_t previousTime = 0;           // the previous backup time of the save-set record
    std::string checksumProgram;        // the checksum tool run for backup validation
    std::vector<std::string> arguments; // the backup program's own arguments, the save set last
    int32_t parallelStreams = 1;        // the save's parallel save streams
};

// What block-based capture asks of the save core, which fills it since the
// per-path states and the step counters live there.
struct BlockSaveHost {
    std::function<ErrorAlert *(const std::string &)> savePathAlert; // the alert of a save path, or null
    std::function<void(const std::string &)> stepTrace; // writes one numbered step line of the text
};

// Sets the save core's side; an empty host sets no alert and writes no step line.
void set_blocksave_host(BlockSaveHost host);
// The save core's side.
const BlockSaveHost &blocksave_host();
// Sets the alert code of the save path name with its "assetName" argument (no save path: nothing).
void blocksave_alert(const char *code, const std::string &name);

// Prepares and registers the record of the save set name (once per name;
// returns when the record exists). Throws errfailure 188840 for a name
// missing, empty or starting with a blank, errfailure for later failures or,
// from opening the volume, its exceptions; the record is then not registered.
void init_blocksavevars(blocksave_options &options, const char *name, int callerValue);
// The record of name, or null.
blocksavedata *find_blocksavevars(const char *name);
// Links record at the registry's tail; the registry owns it from then on.
void append_blocksavevars(blocksavedata *record);
// Empties the registry, destroying every record.
void free_all_blocksavevars();
// Whether the options' level is honoured (server-independent or BXR_MAST set).
int is_scheduled_backup();
// The image size of name's record; without one all ones, after message 188794 and alert "ABF0004".
uint64_t get_backup_image_size(const char *name);
// *size = the image size of name in KiB, rounded up; null, or error 188794 (alert "ABF0010").
// The save command calls it through its table of routines and reads the errinfo.
errinfo *get_backup_image_size_kb(const char *name, uint64_t *size);
// 1 when name's record has the level name "incr", else 0.
int is_block_level_incr(const char *name);
// Outside server-independent mode, sets "ID of the preferred volume for
// backup" in *attrs from the "*SAVESET_VOLUME_ID" of the previous backup of
// client and name at previousTime; null, or errors 188792 and 188793. The
// save command calls it through its table of routines and reads the errinfo.
errinfo *get_previous_backup_volume_id(const char *client, const char *name, int64_t previousTime,
                                       attrlist *attrs);
