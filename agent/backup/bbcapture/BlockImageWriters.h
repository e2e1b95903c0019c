// The writers of a block-based save set's image: the VHDX stream into the
// save session's data stream (a dynamic image for a full, a differencing one
// linked to the previous backup for an incremental), and the synthetic full
// written on the appliance over the previous image; then the image's
// virtual-disk parameters as save-set attributes. Also the previous backup's
// recover information the synthetic writer reads.
//
// Thread safety: none; they run on the save core's thread, one save set at a time.
#pragma once

#include "agent/backup/bbcapture/BlockSaveVars.h"
#include "agent/backup/bbcapture/DiskExtent.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/objrec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <map>
#include <stdint.h>
#include <string>
#include <vector>

class GptVolumeBuilder;
class Stream;
struct DiskGeometry;
struct dfa_file_desc;

constexpr uint32_t BLOCK_IMAGE_PIECE = 524288;               // pump chunk and buffer size
constexpr int64_t BLOCK_IMAGE_DISK_LIMIT = 70368744177664LL; // 64 TiB

// The previous backup as the synthetic writer reads it.
struct block_recover_info {
    std::string serverName;                 // the backup server
    ssid_t ssid = {};                       // the previous backup's save-set identifier
    std::string clientName;                 // its client
    uint64_t totalSize = 0;                 // sum of the sizes of the previous list's save sets
    int64_t saveTime = 0;                   // its save time
    rlist_t *recoverList = nullptr;         // one entry per save set: {0, size} (owned)
    int32_t previousFd = -1;                // the previous image on the appliance
    int64_t volumeStartOffset = 0;          // of the previous image, from its attributes
    int64_t batOffset = 0;                  //
    int64_t batLength = 0;                  //
    std::string saveSetName;                // the save set
    dfa_file_desc *recoverRecord = nullptr; // holds the previous image path (made by the block save)
};

// The image's parameters: the text map and the wide-character map of the image builder.
struct image_parameters {
    std::map<std::string, std::string> text;
    std::map<std::wstring, std::wstring> wide;
    // The synthetic writer's read check: every changed extent was read from
    // the volume. Taken while the built disk that recorded the reads lives.
    bool readCheckPassed = false;
};

// The geometry the GPT builder is given for a disk of diskSize bytes.
DiskGeometry block_disk_geometry(int64_t diskSize);
// The GPT disk size for a volume of volumeSize bytes, rounded up to 4 MiB.
int64_t block_disk_size(int64_t volumeSize);

// Writes the image of record's volume, read from shadowPath through extents,
// into the save session's data stream; sets the record's image size and adds
// the virtual-disk attributes to *attrs; throws errfailure.
void OutputVHDxBackupStream(const char *shadowPath, const std::vector<DiskExtent> &extents, attrlist *attrs,
                            blocksavedata *record);
// Writes the synthetic full of record into the session's direct-file save
// file on the appliance from the previous image of info; gpt holds the volume
// as its source. Sets the record's image size and fills params; throws
// errfailure.
void write_synthetic_backup_image(blocksavedata *record, block_recover_info *info, GptVolumeBuilder *gpt,
                                  const std::vector<DiskExtent> &extents, image_parameters &params);
// Gives gpt the previous image's layout from info, read through previous
// (previousSize bytes), and the changed extents (borrowed); throws
// std::runtime_error when the layout does not fit that file.
void set_previous_image_layout(GptVolumeBuilder *gpt, const block_recover_info &info, uint64_t previousSize,
                               Stream *previous, const std::vector<DiskExtent> &changed);
// Adds the image's parameters, path, volume offset, length and identifier to *attrs.
void add_virtual_disk_attributes(blocksavedata *record, GptVolumeBuilder *gpt, const image_parameters &params,
                                 attrlist *attrs);
// Fills info from the previous save-set list (first save set first).
void fill_previous_backup_recover_info(const char *serverName, const ss_lst *previous,
                                       block_recover_info *info);
// Frees the names and the recover list of info.
void free_previous_backup_recover_info(block_recover_info *info);
