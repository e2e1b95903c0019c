// The session-layer API: the procedural face of the appliance session layer.
// Each ZQR_* member checks its arguments, finds the session manager (and the
// session that serves the call), carries its arguments in one call record to
// the session thread that runs it, waits unless the call is a write, and hands
// back the result code: arguments first, the caller's result code last, and a
// boolean that is true exactly when that code is 0. Members never throw.
//
// Thread safety: members may be called from any engine thread at once, except
// ZQR_Init, ZQR_InitCloud, ZQR_Shutdown and ZQR_SwitchClientMode, which must
// not run while other members are in flight (the data-target managers call
// them at their start and end).
#pragma once
#include "platform/quoralink/quoralink.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/fileref.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqrapicalls.h"
#include "zqrmgr/zqrfs_ctxtmgr.h"

#include <stdint.h>

// ---- session manager, connections and tokens ----
// Creates the session manager (params may be null: defaults) and starts the library on its thread.
bool ZQR_Init(const zqr_params *params, zqr_log_callback callback, uint32_t *rc);
// The same with the cloud manager (its start-up entries come from libQuoralinkObj.so).
bool ZQR_InitCloud(const zqr_params *params, zqr_log_callback callback, uint32_t *rc);
// Stops every session, shuts the library down and deletes the manager.
bool ZQR_Shutdown(uint32_t *rc);
// Mode 1 enters the alternate client mode (only before any connection); mode 0 cannot leave it.
bool ZQR_SwitchClientMode(int mode, uint32_t *rc);
// Connects with user, password and the connection's storage unit; the handle goes to *handle.
bool ZQR_Open(const ustring &host, const ustring &user, const ustring &password, const ustring &storageUnit,
              int32_t *handle, uint32_t *rc);
// The same with an encryption choice (1 "NONE", 2 "HIGH", 0 keeps the configured strength).
bool ZQR_Open(const ustring &host, const ustring &user, const ustring &password, const ustring &storageUnit,
              int64_t encryptionType, int32_t *handle, uint32_t *rc);
// Connects to a host without credentials.
bool ZQR_Open(const ustring &host, int32_t *handle, uint32_t *rc);
// Connects to a cloud unit.
bool ZQR_CloudOpen(const zqr_cloud_config &config, int32_t *handle, uint32_t *rc);
// Connects with an authentication token.
bool ZQR_OpenViaToken(const ustring &host, const fileref &token, int32_t *handle, uint32_t *rc);
// Closes a connection (handle 0 is accepted; negative handles are refused).
bool ZQR_Close(int32_t handle, uint32_t *rc);
// Issues a token for client hosts and path permissions; token is made to refer to it.
bool ZQR_GetAuthToken(int32_t handle, const stringlist &hosts, const std::vector<zqr_token_entry> &entries,
                      uint32_t seconds, uint8_t option, fileref &token, uint32_t *rc);
// Extends a token's lifetime.
bool ZQR_ExtendAuthToken(int32_t handle, const fileref &token, uint32_t seconds, uint32_t *rc);
// Whether the library calls the appliance compatible (on the caller's thread).
bool ZQR_ZqosCompatible(int32_t handle, uint32_t *rc);
// The checksum the appliance keeps for a whole file, written into buffer (length
// bytes, not null), on the caller's thread; type (not null) receives its kind's
// name: "none", "xor", "crc32", "unknown", or "fail" when the call failed.
bool ZQR_ChecksumFile(int32_t handle, const zqrpath &location, void *buffer, ustring *type, uint64_t length,
                      uint32_t *rc);
// The name ZQR_ChecksumFile gives a checksum kind; "fail" for a non-zero code.
const char *ZQR_ChecksumTypeText(uint32_t kind, uint32_t code);
// The appliance facts, written through the caller's area (refresh asks again).
bool ZQR_GetSystemInfo(int32_t handle, void *systemInfo, uint8_t refresh, uint32_t *rc);
bool ZQR_GetCapability(int32_t handle, void *capability, uint8_t refresh, uint32_t *rc);
bool ZQR_GetHaInfo(int32_t handle, uint8_t refresh, void *haInfo, uint32_t *rc);
// The library's latest error texts of the calling thread, newest first (at most 16).
bool ZQR_GetErrorInfo(int32_t maximum, stringlist &out, uint32_t *rc);

bool ZQR_SetDefaultStorageUnit(int32_t handle, const ustring &unit, uint32_t *rc);
bool ZQR_GetFsStats(int32_t handle, uint64_t stats[7], uint32_t *rc);

// One region of a synthesis, copy-slice or unstitch: source offset, length
// and the extent's checksum (0 where the API builds the region itself).
typedef zqp_region_t zqr_region;

// ---- storage units and snapshots ----
bool ZQR_CreateLSU(int32_t handle, const ustring &unit, uint32_t *rc);
// Opens a connection of its own, creates the unit (an existing one counts as made) and closes it.
bool ZQR_ConnectAndCreateLSU(const ustring &host, const ustring &user, const ustring &password,
                             const ustring &unit, uint32_t *rc);
bool ZQR_DeleteLSU(int32_t handle, const ustring &unit, uint32_t *rc);
bool ZQR_RenameLSU(int32_t handle, const ustring &oldName, const ustring &newName, uint32_t *rc);
bool ZQR_GetStorageUnitCount(int32_t handle, uint32_t *count, uint32_t *rc);
bool ZQR_GetStorageUnitList(int32_t handle, stringlist &names, uint32_t *count, uint32_t *rc);
bool ZQR_GetStreamCount(int32_t handle, void *counts, uint8_t refresh, uint32_t *rc);
bool ZQR_GetStorageUnitStreamCounts(int32_t handle, const ustring &unit, void *counts, uint8_t refresh,
                                    uint32_t *rc);
bool ZQR_CreateSnapshot(int32_t handle, const ustring &unit, const ustring &name, uint64_t time,
                        uint32_t flags, uint32_t *rc);
bool ZQR_ExpireSnapshot(int32_t handle, const ustring &unit, const ustring &name, uint64_t time,
                        uint32_t flags, uint32_t *rc);
bool ZQR_RenameSnapshot(int32_t handle, const ustring &unit, const ustring &name, const ustring &newName,
                        uint32_t flags, uint32_t *rc);
// list points at the library's snapshot list record (count and entry array).
bool ZQR_ListSnapshots(int32_t handle, const ustring &unit, void *list, uint32_t flags, uint32_t *rc);
// Appends "name,creation time,.snapshot" of the snapshots that pass the filter and flags
// (1 unexpired, 2 expired; 0x10 starts with, 0x20 equals, else contains).
bool ZQR_EnumerateSnapshots(int32_t handle, const ustring &unit, const ustring &filter, stringlist &names,
                            uint32_t flags, uint32_t *rc);

// ---- streams and stream input and output ----
// Opens a stream on path (mode 0 to 3); the stream handle goes to *stream (-1 first).
bool ZQR_OpenStream(int32_t handle, const zqrpath &path, uint32_t mode, uint64_t openFlags,
                    const std::map<ustring, ustring> &options, uint32_t *stream, uint32_t *rc);
bool ZQR_CloudOpenStream(int32_t handle, const zqrpath &path, uint32_t mode, uint64_t openFlags,
                         const std::map<ustring, ustring> &options, uint32_t *stream, uint32_t *rc);
// A read stream of a restore (mode 0 or 2).
bool ZQR_OpenRestoreStream(int32_t handle, const zqrpath &path, uint64_t baseSize, uint32_t mode,
                           uint64_t openFlags, uint32_t *stream, uint32_t *rc);
bool ZQR_CloudOpenRestoreStream(int32_t handle, const zqrpath &path, uint64_t baseSize, uint32_t mode,
                                uint64_t openFlags, uint32_t *stream, uint32_t *rc);
// A read stream on the worker of (handle, stream); multi-stream mode only.
bool ZQR_OpenMStreamRead(int32_t handle, uint32_t stream, const zqrpath &path, uint32_t *readStream,
                         uint32_t *rc);
bool ZQR_CloseStream(int32_t handle, uint32_t stream, uint32_t *rc);
bool ZQR_CloseRestoreStream(int32_t handle, uint32_t stream, uint32_t *rc);
// Queues a write of data to a stream and returns; a failed earlier write is reported here.
bool ZQR_Write(int32_t handle, uint32_t stream, const fileref &data, uint32_t *rc);
// Reads the next data of a stream; buffer is made to refer to what was read.
bool ZQR_Read(int32_t handle, uint32_t stream, fileref &buffer, uint32_t *rc);
bool ZQR_RawRead(int32_t handle, uint32_t stream, fileref &buffer, uint64_t offset, uint64_t length,
                 uint64_t *bytesDone, bool *endOfData, uint32_t *rc);
bool ZQR_RawWrite(int32_t handle, uint32_t stream, const fileref &buffer, uint64_t offset, uint64_t length,
                  uint32_t *rc);
// Synthesises count regions of the read stream into the write stream at *offset.
bool ZQR_SynthesizeFile(int32_t handle, uint32_t stream, uint32_t sourceStream, uint64_t count,
                        zqr_region *regions, const uint64_t *offset, const uint64_t *length, uint32_t flags,
                        uint32_t *rc);
// Copies a whole file of the default storage unit by synthesis.
bool ZQR_SynthesizeCopy(int32_t handle, const ustring &source, uint64_t length, const ustring &target,
                        uint64_t openFlags, uint32_t *rc);
bool ZQR_CopySlice(int32_t handle, const zqrpath &source, uint64_t offset, uint64_t length,
                   const zqrpath &target, uint64_t copyOptions, uint32_t *rc);
bool ZQR_Cancel(int32_t handle, uint32_t stream, uint32_t *rc);
bool ZQR_GetFileStats2(int32_t handle, uint32_t stream, void *stat, void *stat2, uint32_t *rc);
bool ZQR_GetOpenFileStats(int32_t handle, uint32_t stream, uint64_t openFlags, void *stats, uint32_t *rc);
bool ZQR_GetOpenFileReadStats(int32_t handle, uint32_t stream, uint64_t openFlags, void *stats, uint32_t *rc);
bool ZQR_GetWriteStats(int32_t handle, uint32_t stream, void *stats, uint32_t *rc);
bool ZQR_GetReadStats(int32_t handle, uint32_t stream, void *stats, uint32_t *rc);
// ---- container contexts (the caller's thread; no call record of their own) ----
// Opens the container for writing (mode 3) with its context manager; an
// empty unit in path becomes the session's default.
bool ZQR_CreateContainer(int32_t handle, zqrpath &path, uint64_t openFlags, uint32_t *writeStream,
                         uint32_t *checksumType, zqrfs_ctxtmgr **context, uint32_t *rc,
                         const std::map<ustring, ustring> &options);
bool ZQR_ProcessExtent(int32_t handle, uint32_t writeStream, uint32_t sourceStream, zqrfs_ctxtmgr *context,
                       const zqr_extent &extent, const uint64_t *offset, uint32_t *rc);
bool ZQR_FlushPendingExtents(zqrfs_ctxtmgr *context, uint32_t *rc);
bool ZQR_SendData(int32_t handle, uint32_t writeStream, zqrfs_ctxtmgr *context, const fileref &buffer,
                  const uint64_t *offset, uint32_t *rc);
bool ZQR_BeginDataSlices(zqrfs_ctxtmgr *context, uint64_t *offset, uint32_t *rc);
bool ZQR_EndDataSlices(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum,
                       uint32_t *rc);
bool ZQR_BeginMarker(zqrfs_ctxtmgr *context, uint64_t *offset, uint32_t *rc);
bool ZQR_EndMarker(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum,
                   uint32_t *rc);
bool ZQR_GetContextStats(zqrfs_ctxtmgr *context, uint32_t kind, uint64_t *value, uint32_t set, uint32_t *rc);
bool ZQR_Trace(zqrfs_ctxtmgr *context, uint16_t traceType, uint16_t payloadType, const void *data,
               uint32_t length, uint32_t *rc);
bool ZQR_AssociateStream(zqrfs_ctxtmgr *context, uint32_t stream, const ustring &file, uint32_t *rc);
// Settles the pending extents of context (none without one), then closes read stream (a
// synthesis source) on the worker of stream.
bool ZQR_CloseMStreamRead(int32_t handle, uint32_t stream, uint32_t readStream, zqrfs_ctxtmgr *context,
                          uint32_t *rc);
// Finalises and destroys the context (*context becomes null), closes the write
// stream and reads the file's compression figures back.
bool ZQR_FinalizeContainer(int32_t handle, uint32_t writeStream, zqrfs_ctxtmgr **context,
                           std::map<uint64_t, uint64_t> &holes, uint64_t writeStats[10],
                           uint64_t openStats[6], uint32_t *rc);

// ---- checksums (the library's running checksums; any thread, no session manager) ----
// Each answers the library's code (4904 for a null context or address).
bool ZQR_ChecksumAlloc(uint32_t type, zqp_checksum_ctx_t **ctx, uint32_t *rc);
bool ZQR_ChecksumInit(zqp_checksum_ctx_t *ctx, uint32_t type, uint32_t *rc);
// Feeds the buffer's bytes (none for an empty handle).
bool ZQR_ChecksumUpdate(zqp_checksum_ctx_t *ctx, const fileref &buffer, uint32_t *rc);
bool ZQR_ChecksumFinal(zqp_checksum_ctx_t *ctx, uint32_t *checksum, uint32_t *rc);
// Appends a finished checksum covering *length bytes.
bool ZQR_ChecksumCombine(zqp_checksum_ctx_t *ctx, uint32_t partial, const uint64_t *length, uint32_t *rc);
// Frees the context; the caller's variable becomes null only after a successful free.
bool ZQR_ChecksumFree(zqp_checksum_ctx_t **ctx, uint32_t *rc);
bool ZQR_ChecksumBuf(const fileref &buffer, uint32_t type, uint32_t *checksum, uint32_t *rc);
// The checksum of length bytes of file from offset on, read in pieces by
// positioned reads (a container on the appliance or on disk; a large region
// of an open appliance reader by raw reads of the session past its cache).
// False with *rc set when the type is unknown or the bytes cannot all be read.
// seen (may be null) is handed every byte summed, in order, with arg.
bool ZQR_ChecksumRegion(const fileref &file, uint64_t offset, uint64_t length, uint32_t type,
                        uint32_t *checksum, uint32_t *rc,
                        void (*seen)(void *arg, const unsigned char *bytes, uint32_t n) = nullptr,
                        void *arg = nullptr);

bool ZQR_GetChecksumInfo(int32_t handle, uint32_t stream, void *checksum, uint32_t *type, uint32_t *length,
                         uint32_t *rc);
bool ZQR_FileChmod(int32_t handle, uint32_t stream, uint32_t mode, uint32_t *rc);
bool ZQR_FileTruncate(int32_t handle, uint32_t stream, const uint64_t *length, uint32_t *rc);

// ---- files and directories ----
bool ZQR_MakeDir(int32_t handle, const zqrpath &path, uint32_t *rc);
bool ZQR_Rename(int32_t handle, const zqrpath &from, const zqrpath &to, uint32_t *rc);
bool ZQR_DeleteDir(int32_t handle, const zqrpath &path, uint32_t *rc);
bool ZQR_GetFileStats(int32_t handle, const zqrpath &path, void *stat, void *stat2, uint32_t *rc);
bool ZQR_Clone(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags, uint32_t *rc);
bool ZQR_Clone2(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags, uint32_t *rc);
bool ZQR_CloneStart(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags,
                    uint64_t *jobId, uint32_t *rc);
bool ZQR_CloneStatus(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t jobId,
                     uint32_t waitSeconds, bool *finished, uint32_t *rc);
bool ZQR_LinkFile(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags, uint32_t *rc);
bool ZQR_UnlinkFile(int32_t handle, const zqrpath &path, uint32_t *rc);
bool ZQR_DirCheck(int32_t handle, const zqrpath &path, const stringlist &names, bool *answer, uint32_t *rc);
bool ZQR_Rmdir(int32_t handle, const zqrpath &path, uint32_t *rc);
bool ZQR_RmdirStart(int32_t handle, const zqrpath &path, uint64_t *jobId, uint32_t *rc);
bool ZQR_RmdirStatus(int32_t handle, const zqrpath &path, uint64_t jobId, uint32_t waitSeconds,
                     bool *finished, uint32_t *rc);
bool ZQR_EnumerateDir(int32_t handle, const zqrpath &path, const ustring &pattern, stringlist &names,
                      int32_t flags, uint32_t *rc);
bool ZQR_ModUtime(int32_t handle, const zqrpath &path, uint64_t accessTime, uint64_t modifyTime,
                  uint32_t *rc);
bool ZQR_OpenDir(int32_t handle, const zqrpath &path, uint32_t *dirHandle, uint32_t *rc);
bool ZQR_CloseDir(int32_t handle, uint32_t dirHandle, uint32_t *rc);
// entry is the caller's 1032-byte area, written only on success.
bool ZQR_ReadDir(int32_t handle, uint32_t dirHandle, void *entry, uint32_t *rc);
// True for 0 and for 5034 (the code keeps 5034).
bool ZQR_FileAccess(int32_t handle, const zqrpath &path, uint32_t mode, uint32_t *rc);
bool ZQR_FileGetSegmentType(int32_t handle, const zqrpath &path, void *type, uint32_t *rc);
bool ZQR_GetFilecopySynthInfo(int32_t handle, const zqrpath &path, const ustring &host, uint8_t *supported,
                              uint64_t values[2], uint32_t *rc);
bool ZQR_FileStitch(int32_t handle, const zqrpath &source, const zqrpath &target, uint64_t offset,
                    uint64_t length, void *out, uint32_t *rc);
bool ZQR_FileUnstitch(int32_t handle, const zqrpath &source, uint64_t offset, uint64_t length,
                      const zqrpath &target, uint32_t *rc);

// ---- replication and cloud tier ----
bool ZQR_Replicate(int32_t handle, uint32_t destHandle, const zqrpath &source, const zqrpath &dest,
                   zqr_progress_callback progress, uint32_t *rc);
// The texts of a multi-stream replication, in the order the call takes them.
struct zqr_mreplicate_args {
    ustring source, dest, sourceWork, destWork; // directories and working directories (path parts)
    ustring workPath;                           // path under the destination working unit
    stringlist list1, list2;                    // name lists passed on
    uint32_t flags = 0, streams = 0, option = 0, sliceExponent = 0, bidExponent = 0;
    zqr_progress_callback progress = nullptr;
};
bool ZQR_MReplicate(int32_t handle, uint32_t destHandle, const zqr_mreplicate_args &args, uint32_t *rc);
bool ZQR_MReplicateAsync(int32_t handle, uint32_t destHandle, const zqr_mreplicate_args &args, void **context,
                         uint32_t *rc);
bool ZQR_MReplicateStatus(void **context, bool *finished, uint32_t *rc);
bool ZQR_GetFileStorageTier(int32_t handle, const zqrpath &path, void *tier, uint32_t *rc);
bool ZQR_MarkFileToCloud(int32_t handle, const zqrpath &path, uint32_t *rc);
bool ZQR_UnmarkFileToCloud(int32_t handle, const zqrpath &path, uint32_t *rc);
bool ZQR_RecallFileStart(int32_t handle, const zqrpath &path, uint32_t *rc);
bool ZQR_RecallFileStop(int32_t handle, const zqrpath &path, uint32_t *rc);
bool ZQR_RecallFileStatus(int32_t handle, const zqrpath &path, void *status1, void *status2, uint32_t *rc);

// ---- switches of the session manager (no call record, no result code) ----
bool ZQR_SetReadOpenOption(bool on);
bool ZQR_SetSecureConnection(bool on);
uint32_t ZQR_GetReplicationType();
// Range replication is switched off (the same flag bit); false without a session manager.
bool ZQR_RangeReplicationDisabled();
bool ZQR_GetSlowConnectWarned();
void ZQR_SetSlowConnectWarned(bool on);

// ---- the C++ beneath the members ----
// zqrmgr's own classes call these: each does what its ZQR_* member does and
// throws a ZQRMgrException with the member's result code where the member
// answers false. The members are the code face of the rest of the product.
namespace zqrapi
{

// The library's latest error texts of the calling thread, newest first (at
// most 16); none (may be null) is set when the library has no details.
stringlist error_info(int32_t maximum, bool *none = nullptr);

void init(const zqr_params *params, zqr_log_callback callback);
void init_cloud(const zqr_params *params, zqr_log_callback callback);
void shutdown();
// The connects answer the handle; out (may be null) gets it also when the appliance refused.
int32_t open(const ustring &host, const ustring &user, const ustring &password, const ustring &storageUnit,
             int64_t encryptionType, int32_t *out = nullptr);
int32_t cloud_open(const zqr_cloud_config &config, int32_t *out = nullptr);
void close(int32_t handle);
void set_default_storage_unit(int32_t handle, const ustring &unit);
void create_lsu(int32_t handle, const ustring &unit);
void list_snapshots(int32_t handle, const ustring &unit, void *list, uint32_t flags);

// The opens answer the stream handle.
uint32_t open_stream(int32_t handle, const zqrpath &path, uint32_t mode, uint64_t openFlags,
                     const std::map<ustring, ustring> &options = std::map<ustring, ustring>());
uint32_t open_restore_stream(int32_t handle, const zqrpath &path, uint64_t baseSize, uint32_t mode,
                             uint64_t openFlags);
uint32_t cloud_open_restore_stream(int32_t handle, const zqrpath &path, uint64_t baseSize, uint32_t mode,
                                   uint64_t openFlags);
uint32_t open_mstream_read(int32_t handle, uint32_t stream, const zqrpath &path);
void close_stream(int32_t handle, uint32_t stream);
void close_restore_stream(int32_t handle, uint32_t stream);
void read(int32_t handle, uint32_t stream, fileref &buffer);
void raw_read(int32_t handle, uint32_t stream, fileref &buffer, uint64_t offset, uint64_t length,
              uint64_t *bytesDone, bool *endOfData);
void raw_write(int32_t handle, uint32_t stream, const fileref &buffer, uint64_t offset, uint64_t length);
void synthesize_file(int32_t handle, uint32_t stream, uint32_t sourceStream, uint64_t count,
                     zqr_region *regions, uint64_t offset, uint64_t length, uint32_t flags);
void copy_slice(int32_t handle, const zqrpath &source, uint64_t offset, uint64_t length,
                const zqrpath &target, uint64_t copyOptions);
void get_file_stats2(int32_t handle, uint32_t stream, void *stat, void *stat2);
void get_open_file_stats(int32_t handle, uint32_t stream, uint64_t openFlags, void *stats);
void get_open_file_read_stats(int32_t handle, uint32_t stream, uint64_t openFlags, void *stats);
void get_write_stats(int32_t handle, uint32_t stream, void *stats);
void get_read_stats(int32_t handle, uint32_t stream, void *stats);
void file_truncate(int32_t handle, uint32_t stream, uint64_t length);

void make_dir(int32_t handle, const zqrpath &path);
void get_file_stats(int32_t handle, const zqrpath &path, void *stat, void *stat2);
void clone(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags);
void clone2(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags);
void link_file(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags);
void unlink_file(int32_t handle, const zqrpath &path);

// The container calls: the context (the caller's until finalize_container) and the write stream.
zqrfs_ctxtmgr *create_container(int32_t handle, zqrpath &path, uint64_t openFlags,
                                const std::map<ustring, ustring> &options, uint32_t *writeStream,
                                uint32_t *checksumType);
void process_extent(int32_t handle, uint32_t writeStream, uint32_t sourceStream, zqrfs_ctxtmgr *context,
                    const zqr_extent &extent, const uint64_t *offset);
void begin_data_slices(zqrfs_ctxtmgr *context, uint64_t *offset);
void end_data_slices(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum);
void begin_marker(zqrfs_ctxtmgr *context, uint64_t *offset);
void end_marker(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum);
void get_context_stats(zqrfs_ctxtmgr *context, uint32_t kind, uint64_t *value, uint32_t set);
void trace(zqrfs_ctxtmgr *context, uint16_t traceType, uint16_t payloadType, const void *data,
           uint32_t length);
void associate_stream(zqrfs_ctxtmgr *context, uint32_t stream, const ustring &file);
void close_mstream_read(int32_t handle, uint32_t stream, uint32_t readStream, zqrfs_ctxtmgr *context);
void finalize_container(int32_t handle, uint32_t writeStream, zqrfs_ctxtmgr **context,
                        std::map<uint64_t, uint64_t> &holes, uint64_t writeStats[10], uint64_t openStats[6]);

zqp_checksum_ctx_t *checksum_alloc(uint32_t type);
void checksum_init(zqp_checksum_ctx_t *ctx, uint32_t type);
void checksum_update(zqp_checksum_ctx_t *ctx, const fileref &buffer);
void checksum_final(zqp_checksum_ctx_t *ctx, uint32_t *checksum);
void checksum_combine(zqp_checksum_ctx_t *ctx, uint32_t partial, uint64_t length);
// ctx becomes null only after a successful free.
void checksum_free(zqp_checksum_ctx_t *&ctx);

} // namespace zqrapi
