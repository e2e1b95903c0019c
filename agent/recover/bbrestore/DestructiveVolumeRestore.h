// The destructive restore of a block-based backup onto a target volume: the
// target is unmounted, its device opened for writing and its size checked,
// the backup's present 2 MiB blocks are written at their volume offsets and
// the target is mounted again. A full backup is read through the media
// daemon's recover stream, its extents shared among the restore tasks; an
// incremental chain is first merged into one image and written from it.
//
// The tables that steer the writes come from the backup: every entry index
// is checked against the table before it is read, and a target whose size
// cannot be queried is refused, as is one smaller than the backup's volume.
// The merged image's slots are paired with the volume from the slot of the
// volume's first present block on, so that each block lands at its own
// offset whatever blocks the disk holds before the volume.
//
// Thread safety: restore tasks may run bbb_destructive_restore_from_stream
// at once on their own threads, each with its own descriptor and recover
// session; a process-wide mutex serialises their table reads. Everything
// else runs on the recover program's main thread; the host methods are
// installed once before any restore starts.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "agent/recover/bbrestore/XdrMmdStream.h"
#include "bxr/lib/storage/dfread.h"
#include "liblocal/kp_attrlist.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

// What a destructive restore asks of the host. A null member keeps the built-in.
struct bbb_volume_restore_methods {
    // The target's size in bytes as a block device: 0 with *size, or -1 when it cannot be had.
    int (*device_size)(int fd, uint64_t *size);
    // Runs argv (argv[0] the program) without a shell, its standard error joined to its standard
    // output, which lands in output when not null: the exit status, or -1 when it did not run.
    int (*run_command)(char *const argv[], std::string *output);
    // The table of current mounts the remount reads ("/proc/mounts").
    const char *proc_mounts;
    // The media layer's calls of the recover stream (null: the media daemon client's).
    const XdrMmdRetrieve *retrieve;
    // The save set of a backup, for its attributes (the caller frees it with ss_free), or null.
    ss_t *(*fetch_save_set)(const ssid_t *id);
};

// Installs methods (copied; its texts must outlive their use), or the built-ins for null.
void bbb_volume_restore_config(const bbb_volume_restore_methods *methods);

// Unmounts target (a mount point or the device of a mounted local file
// system; one trailing '/' is ignored) and opens its device write-only. The
// descriptor, with *outDevice and *outMountPoint set to new heap texts the
// caller frees; -1 after its message, the outputs then left empty (null).
// A busy target stays mounted.
int unmount_target_and_open_device(const char *target, char **outDevice, char **outMountPoint);
// unmount_target_and_open_device of the request's target; -1 with a message
// when the request names none. Both outputs start null.
int bbb_prepare_target(const bbb_recover_ctx *ctx, char **outDevice, char **outMountPoint);
// 1 when a source volume of sourceLength bytes fits the target fd, else 0
// with a message; a target whose size cannot be queried is not compatible.
int check_target_volume_size(int fd, uint64_t sourceLength);
// The same for the request's volumeLength.
int check_target_volume_size(int fd, const bbb_recover_ctx *ctx);
// Another write-only descriptor of the target device (one per restore task), or -1 after its message.
int open_target_duplicate(const char *devicePath);
// Mounts device on mountPoint again (a remount when it is still mounted);
// ssAttributes (may be null) give the file-system type ("*BBB_FS_TYPE").
// 0 when mounted, else the failing status (-1 for a missing argument).
int remount_target(const char *device, const char *mountPoint, attrlist ssAttributes);
// Closes a target descriptor; -1 is ignored.
void close_target(int fd);

// Bytes the restores of this process have written so far.
uint64_t get_restored_bytes();
// Asks every running restore of the process to stop after its current extent.
void request_restore_stop();

// The share of restore task t (from 1) of c tasks over n extents: first
// index and count. Every task gets all n when c < 2; the shares are
// disjoint and cover the list in order.
void bbb_task_share(size_t n, int c, int t, size_t &first, size_t &count);

// The image file offset of the block holding volume offset o, the volume at
// disk offset start, by the table bat of batCount entries (R payload entries
// per sector bitmap entry): 0 when the block is absent. False when the
// block's entry lies past the table.
bool bat_block_file_offset(uint64_t o, int64_t start, const uint64_t *bat, uint64_t batCount, uint32_t R,
                           uint64_t &fileOffset);

// Appends to out the volume's used extents by the image's table: {o, 2 MiB}
// for every whole block present, and {whole, tail} when the volume length
// is not a multiple of 2 MiB. 0 (out unchanged) for no table, a negative
// start or length, a start that is not on a 2 MiB block, or a table too
// short for the volume; else 1.
int getVolumeUsedBlocksFromBat(const uint64_t *bat, uint64_t batCount, int64_t startVolumeOffset,
                               int64_t volumeLength, std::vector<DiskExtent> &outExtents);

// The target's extents of a merged chain: the blocks any member's table
// holds (bats, oldest first; R payload entries per sector bitmap entry) are
// the merged image's slots from dataStart on, one blockSize slot each; the
// present blocks of the volume at disk offset startVolumeOffset become
// extents at their volume offsets, the last cut at volumeLength. Returns
// the merged image position of the first extent's data (the slot of the
// volume's first present block), or -1 with out empty when the volume has
// no present block or the geometry is unusable.
int64_t map_merged_blocks_to_volume(const std::vector<const std::vector<uint64_t> *> &bats, uint32_t R,
                                    std::vector<DiskExtent> &outExtents, int64_t dataStart,
                                    uint64_t virtualSize, uint32_t blockSize, int64_t startVolumeOffset,
                                    int64_t volumeLength);

// One task's restore of a full backup read from the recover stream: binding
// is the retrieve request of the task's recover session (its session id in
// w[1]), recoverEntry the save set's stored segments in data order (both
// the caller's); the request gives the image parameters, streamCount,
// streamIndex, prefetch and targetHandle (open, the caller's). 1 success
// (also when the task has nothing to write), 0 failure after its message.
int bbb_destructive_restore_from_stream(recstream_info *binding,
                                        const std::vector<XdrMmdSegment> *recoverEntry, const ss_t *ss,
                                        const char *targetPath, bbb_recover_ctx *ctx);
// The image recovery of a full backup onto the request's target: prepared,
// size-checked, restored whole and remounted here when targetHandle is -1 (the
// alert "ARF0001" recorded when the restore or the remount fails), else
// the restore alone on the caller's descriptor. 1 success, 0 failure.
int bbb_image_restore_without_mount(recstream_info *binding, const std::vector<XdrMmdSegment> *recoverEntry,
                                    bbb_recover_ctx *ctx, const ss_t *ss);
// The restore of the chain of save-set files descriptors[0 .. count-1]
// (oldest first, opened on the data target directFileRecord names; they
// stay the caller's) onto the request's target, merged on the way; the
// target is remounted after a good restore. True success.
bool bbb_restore_merged_chain(const int64_t *descriptors, int count, bbb_recover_ctx *ctx,
                              const drfile_info_t *directFileRecord);
