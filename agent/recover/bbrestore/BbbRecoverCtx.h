// One block-based recovery request of the recover program: the record the
// recover program fills from its options and hands to the mount road and the
// file copy, the image attributes of a save set that fill it, and the job
// steps a block-based recovery publishes on the agent bus.
//
// The image attributes come from the media database's save-set record: each
// value is taken only when it is a plain decimal number that fits 64 bits;
// anything else counts as absent (-1), so a damaged record stops an image
// recovery instead of steering it.
//
// Thread safety: a record belongs to one thread. The mount point store that
// a server-independent record brings with it is process-wide and unlocked:
// the mount road runs on the recover program's main thread.
#pragma once

#include "agent/backup/main/ErrorAlert.h"
#include "bxr/lib/media/mmdb_rec.h"

#include <stdint.h>

// Bytes of a path buffer of the recover client.
constexpr size_t BBB_PATH_SIZE = 12288;

// The modes of a request.
enum BbbRecoverMode {
    BBB_MODE_MOUNT = 0,       // mount and leave mounted
    BBB_MODE_UNMOUNT = 1,     // unmount
    BBB_MODE_FILE_LIST = 2,   // file-level recovery of a recovery list
    BBB_MODE_INTERACTIVE = 3, // the user copies files by hand
};

// The overwrite choices of a file-level recovery.
enum BbbOverwrite {
    BBB_OVERWRITE_RENAME = 0, // an existing name gets "-<backup id>-<time>"
    BBB_OVERWRITE_SKIP = 1,   // an existing file is left as it is
    BBB_OVERWRITE_REPLACE = 2 // an existing file is replaced
};

// One clone of the backup made for a stream of a multi-stream restore.
struct bbb_clone_node {
    char *idText;         // the clone's identifier in decimal (owned)
    uint64_t id;          // the clone's identifier
    bbb_clone_node *next; // the next clone, in creation order
};

struct bbb_recover_ctx {
    char *mountPath;                // mount point of the image once the file copy computed it (owned)
    char *reserved[4];              // carried and freed with the record
    const char *target;             // image-recovery target (the recover program's), or null
    int32_t mode;                   // BbbRecoverMode
    char *listInput;                // recovery-list input: "stdin", "-" or a file path (owned), or null
    int32_t overwrite;              // BbbOverwrite, from the -i answer
    char relocation[BBB_PATH_SIZE]; // destination folder of a file-level recovery; empty: none
    char *ssName;                   // save-set name: the path of the protected volume (owned)
    char *backupId;                 // save-set id, optionally '/' and a clone id (owned)
    int32_t reservedFlag;           // 0
    int32_t vhdx;                   // 1: VHDX image, 0: VHD
    int32_t tapeFlow;               // 1: read from a non-disk device
    int64_t batOffset;              // BBB_VHDX_BAT_OFFSET, -1 when absent
    int64_t batLength;              // BBB_VHDX_BAT_LENGTH, -1 when absent
    int64_t ssSize;                 // save-set bytes (the session attribute "SIZE_BYTE")
    int64_t startVolumeOffset;      // BBB_START_VOLUME_OFFSET, -1 when absent
    int64_t volumeLength;           // BBB_BACKUP_VOLUME_LENGTH, -1 when absent
    int64_t saveTime;               // save time of the backup
    char answer;                    // the -i answer (Y, N, R, O in either case) or 0
    ErrorAlert alert;               // coded error of the recovery
    int32_t mounted;                // 1 once the mount road ran
    int32_t substituteFlag;         // 1: destinations keep the path below the mount point
    int32_t streamCount;            // multi-stream restore tasks
    int32_t streamIndex;            // this task's number, from 1
    int32_t prefetch;               // 1: the stream pump prefetches
    int32_t targetHandle;           // descriptor of the opened target, -1 when none
    bbb_clone_node *cloneList;      // the backup's clones on the data target (owned), in creation order
};

// Frees every node of ctx's clone list and empties it.
void bbb_clone_list_clear(bbb_recover_ctx *ctx);

// A new record: zeroed, mode BBB_MODE_INTERACTIVE, one stream, no target
// handle. In server-independent mode it also creates the process's mount
// point store when there is none. Never null (waits for memory).
bbb_recover_ctx *bbb_recover_ctx_new();
// Frees the texts the record owns (never target) and the record; in
// server-independent mode also the mount point store. Null is ignored.
void bbb_recover_ctx_free(bbb_recover_ctx *ctx);

// 1 when ss carries a "*VHDX_GUID" attribute with a value (VHDX), else 0 (VHD).
int bbb_is_vhdx_format(const ss_t *ss);
// The attribute's value, -1 when ss is null, the attribute is absent or its
// value is not a plain decimal number that fits 64 bits.
int64_t bbb_get_bat_offset(const ss_t *ss);
int64_t bbb_get_bat_length(const ss_t *ss);
int64_t bbb_get_start_volume_offset(const ss_t *ss);
int64_t bbb_get_backup_volume_length(const ss_t *ss);
// The same over an attribute list and a name without its asterisk.
int64_t bbb_get_image_attribute(attrlist attrs, const char *name);

// Sets the recover session attribute "RESTORE_STEP" to step.
void bbb_set_restore_step(const char *step);
// Publishes the job step status ("STEP_STARTED", "STEP_COMPLETED") of the
// session's current "RESTORE_STEP" for the request's save set on the
// thread's block-based progress publisher. withSizes gives "SIZE_BYTE" as
// both total and done, else 0 for both; jobType replaces the session's
// "JOB_TYPE" when not null. False when nothing was published (no publisher).
bool bbb_publish_job_step(const bbb_recover_ctx *ctx, const char *status, bool withSizes,
                          const char *jobType = nullptr);
