// The ZQR_* members of storage units, snapshots, streams, files, directories,
// replication and the cloud tier: argument checks and the route of each
// record (the session manager, the worker of a handle, or the worker that
// carries a stream).
#include "quillet/base/debug.h"
#include "zqrmgr/zqr_parallelrestoreutils.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrapi_run.h"

#include <string.h>

using namespace zqrapi;

namespace
{

// Route X: the manager in single-queue mode, else the stream's worker.
template <class Fill, class Copy>
void by_mode(SessionMgr &m, int32_t handle, uint32_t stream, uint32_t command, Fill fill, Copy copy)
{
    if (!m.IsSingleQueue()) return call_worker(m, handle, true, stream, command, fill, copy);
    call_manager(
        command,
        [&](APICALLS &r) {
            r.handle = handle;
            r.stream = stream;
            fill(r);
        },
        copy);
}

// Copies that hand one output of the record to an optional out-argument.
auto flag_out(bool *out)
{
    return [out](APICALLS &r) {
        if (out) *out = r.flagOut;
    };
}

auto job_out(uint64_t *out)
{
    return [out](APICALLS &r) {
        if (out) *out = r.jobIdOut;
    };
}

} // namespace

// ---- session-manager calls of a handle ----

void zqrapi::set_default_storage_unit(int32_t handle, const ustring &unit)
{
    manager();
    if (unit.empty()) refuse(ZQR_RC_NO_STORAGE_UNIT);
    call_manager(ZQR_SET_DEFAULT_STORAGE_UNIT, [&](APICALLS &r) {
        r.handle = handle;
        r.storageUnit = unit;
    });
}

bool ZQR_SetDefaultStorageUnit(int32_t handle, const ustring &unit, uint32_t *rc)
{
    return face(rc, [&] { set_default_storage_unit(handle, unit); });
}

bool ZQR_GetFsStats(int32_t handle, uint64_t stats[7], uint32_t *rc)
{
    return via_manager(
        ZQR_GETFSSTATS, rc, [&](APICALLS &r) { r.handle = handle; },
        [&](APICALLS &r) {
            if (stats) memcpy(stats, r.fsStats, sizeof(r.fsStats));
        });
}

// ---- storage units and snapshots ----

static void unit_call(uint32_t command, int32_t handle, const ustring &unit)
{
    manager();
    if (unit.empty()) refuse(ZQR_RC_NO_STORAGE_UNIT);
    call_manager(command, [&](APICALLS &r) {
        r.handle = handle;
        r.targetStorageUnit = unit;
    });
}

void zqrapi::create_lsu(int32_t handle, const ustring &unit)
{
    unit_call(ZQR_CREATE_LSU, handle, unit);
}

bool ZQR_CreateLSU(int32_t handle, const ustring &unit, uint32_t *rc)
{
    return face(rc, [&] { create_lsu(handle, unit); });
}

bool ZQR_DeleteLSU(int32_t handle, const ustring &unit, uint32_t *rc)
{
    return face(rc, [&] { unit_call(ZQR_DELETE_LSU, handle, unit); });
}

bool ZQR_ConnectAndCreateLSU(const ustring &host, const ustring &user, const ustring &password,
                             const ustring &unit, uint32_t *rc)
{
    set_rc(rc, ZQR_RC_PENDING);
    if (unit.empty()) return fail(rc, ZQR_RC_NO_STORAGE_UNIT);
    return face(rc, [&] {
        int32_t handle = zqrapi::open(host, user, password, unit, 0);
        uint32_t code = 0;
        try {
            create_lsu(handle, unit);
        } catch (const ZQRMgrException &e) {
            code = e.code();
        }
        try {
            zqrapi::close(handle);
        } catch (const ZQRMgrException &) { // the unit is made or not whatever the close says
        }
        if (code != 0 && code != ZQP_ERR_EXISTS) refuse(code);
    });
}

bool ZQR_RenameLSU(int32_t handle, const ustring &oldName, const ustring &newName, uint32_t *rc)
{
    if (!begin(rc)) return false;
    if (oldName.empty() || newName.empty()) return fail(rc, ZQR_RC_NO_STORAGE_UNIT);
    return via_manager(ZQR_RENAME_LSU, rc, [&](APICALLS &r) {
        r.handle = handle;
        r.storageUnit = oldName;
        r.targetStorageUnit = newName;
    });
}

bool ZQR_GetStorageUnitCount(int32_t handle, uint32_t *count, uint32_t *rc)
{
    return via_manager(
        ZQR_GET_STORAGE_UNIT_COUNT, rc, [&](APICALLS &r) { r.handle = handle; },
        [&](APICALLS &r) {
            if (count) *count = r.countOut;
        });
}

bool ZQR_GetStorageUnitList(int32_t handle, stringlist &names, uint32_t *count, uint32_t *rc)
{
    return via_manager(
        ZQR_GET_STORAGE_UNIT_LIST, rc, [&](APICALLS &r) { r.handle = handle; },
        [&](APICALLS &r) {
            names = r.listOut;
            if (count) *count = r.countOut;
        });
}

bool ZQR_GetStreamCount(int32_t handle, void *counts, uint8_t refresh, uint32_t *rc)
{
    return via_manager(ZQR_GET_STREAM_COUNT, rc, [&](APICALLS &r) {
        r.handle = handle;
        r.streamCountOut = counts;
        r.queryFlag = refresh;
    });
}

bool ZQR_GetStorageUnitStreamCounts(int32_t handle, const ustring &unit, void *counts, uint8_t refresh,
                                    uint32_t *rc)
{
    if (!begin(rc)) return false;
    if (!counts) return fail(rc, ZQR_RC_INVALID_ARG);
    return via_manager(ZQR_GET_UNIT_STREAM_COUNTS, rc, [&](APICALLS &r) {
        r.handle = handle;
        r.targetStorageUnit = unit;
        r.unitStreamCountsOut = counts;
        r.queryFlag = refresh;
    });
}

static void snapshot_call(uint32_t command, int32_t handle, const ustring &unit, const ustring &name,
                          const ustring &newName, uint64_t time, void *list, uint32_t flags)
{
    call_manager(command, [&](APICALLS &r) {
        r.handle = handle;
        r.storageUnit = unit;
        r.snapshotName = name;
        r.newSnapshotName = newName;
        r.snapshotTime = time;
        r.snapshotListOut = list;
        r.flags = flags;
    });
}

bool ZQR_CreateSnapshot(int32_t handle, const ustring &unit, const ustring &name, uint64_t time,
                        uint32_t flags, uint32_t *rc)
{
    return face(
        rc, [&] { snapshot_call(ZQR_CREATE_SNAPSHOT, handle, unit, name, ustring(), time, nullptr, flags); });
}

bool ZQR_ExpireSnapshot(int32_t handle, const ustring &unit, const ustring &name, uint64_t time,
                        uint32_t flags, uint32_t *rc)
{
    return face(
        rc, [&] { snapshot_call(ZQR_EXPIRE_SNAPSHOT, handle, unit, name, ustring(), time, nullptr, flags); });
}

bool ZQR_RenameSnapshot(int32_t handle, const ustring &unit, const ustring &name, const ustring &newName,
                        uint32_t flags, uint32_t *rc)
{
    return face(rc,
                [&] { snapshot_call(ZQR_RENAME_SNAPSHOT, handle, unit, name, newName, 0, nullptr, flags); });
}

void zqrapi::list_snapshots(int32_t handle, const ustring &unit, void *list, uint32_t flags)
{
    snapshot_call(ZQR_LIST_SNAPSHOTS, handle, unit, ustring(), ustring(), 0, list, flags);
}

bool ZQR_ListSnapshots(int32_t handle, const ustring &unit, void *list, uint32_t flags, uint32_t *rc)
{
    return face(rc, [&] { list_snapshots(handle, unit, list, flags); });
}

bool ZQR_EnumerateSnapshots(int32_t handle, const ustring &unit, const ustring &filter, stringlist &names,
                            uint32_t flags, uint32_t *rc)
{
    set_rc(rc, 0);
    std::vector<zqp_snapshot_t> entries(ZQP_SNAPSHOT_MAX);
    memset(entries.data(), 0, entries.size() * sizeof(zqp_snapshot_t));
    zqp_snapshot_list_t list;
    memset(&list, 0, sizeof(list));
    list.entries = entries.data();
    try {
        list_snapshots(handle, unit, &list, 0);
    } catch (const ZQRMgrException &e) {
        set_rc(rc, e.code());
        if (zqr_api_verbose())
            debug::print("%s: Failed to list snapshots. Error: [%d] Description: %s", __func__,
                         rc ? (int)*rc : 0, ZQR_GetErrorString(rc ? *rc : 0));
        return false;
    }
    set_rc(rc, 0);
    int count = list.count < 0 ? 0 : list.count > ZQP_SNAPSHOT_MAX ? ZQP_SNAPSHOT_MAX : list.count;
    if (zqr_api_verbose())
        debug::print("%s: LSU %s total number of snapshots %s", __func__, unit.c_str(),
                     ustring::fromint(count).c_str());
    if (flags & 0x20) flags |= 0x10;
    for (int i = 0; i < count; i++) {
        const zqp_snapshot_t &e = entries[(size_t)i];
        ustring name(e.name, (int)strnlen(e.name, sizeof(e.name)));
        if (zqr_api_verbose())
            debug::print(" Name: %18s, Create time: %10s, Delete time: %10s, pc_size: %16s, Status: %s\n",
                         name.c_str(), ustring::fromlong((long)e.create_time).c_str(),
                         ustring::fromlong((long)e.delete_time).c_str(), ustring::fromulong(e.size).c_str(),
                         e.status == 1 ? "expired" : "unexpired");
        if (!filter.empty()) {
            if (name.length() < filter.length()) continue;
            if ((flags & 0x20) && name.length() != filter.length()) continue;
            ustring tested = (flags & 0x10) ? name.substr(0, (unsigned)filter.length()) : name;
            if (strstr(tested.c_str(), filter.c_str()) == nullptr) continue;
        }
        bool keep = ((flags & 1) && e.status == 0) || ((flags & 2) && e.status == 1);
        if (!keep) continue;
        names.push_back(ustring::sprintf("%s,%s,%s", name.c_str(),
                                         ustring::fromlong((long)e.create_time).c_str(), ".snapshot"));
    }
    return true;
}

// ---- streams ----

static uint32_t open_any(bool cloud, int32_t handle, const zqrpath &path, uint32_t mode, uint64_t openFlags,
                         const std::map<ustring, ustring> &options)
{
    SessionMgr &m = manager();
    if (path.path.empty() || mode > 3) refuse(ZQR_RC_INVALID_ARG);
    uint32_t command = m.IsSingleQueue() ? ZQR_OPEN_STREAM : cloud ? CLOUD_OPEN_MSTREAM : ZQR_OPEN_MSTREAM;
    uint32_t stream = (uint32_t)-1;
    call_manager(
        command,
        [&](APICALLS &r) {
            r.handle = handle;
            r.streamPath = path;
            r.openMode = mode;
            r.openFlags = openFlags;
            r.streamOptions = options;
        },
        [&](APICALLS &r) { stream = r.streamOut; });
    return stream;
}

uint32_t zqrapi::open_stream(int32_t handle, const zqrpath &path, uint32_t mode, uint64_t openFlags,
                             const std::map<ustring, ustring> &options)
{
    return open_any(false, handle, path, mode, openFlags, options);
}

bool ZQR_OpenStream(int32_t handle, const zqrpath &path, uint32_t mode, uint64_t openFlags,
                    const std::map<ustring, ustring> &options, uint32_t *stream, uint32_t *rc)
{
    if (stream) *stream = (uint32_t)-1;
    return face(rc, [&] {
        uint32_t opened = open_stream(handle, path, mode, openFlags, options);
        if (stream) *stream = opened;
    });
}

bool ZQR_CloudOpenStream(int32_t handle, const zqrpath &path, uint32_t mode, uint64_t openFlags,
                         const std::map<ustring, ustring> &options, uint32_t *stream, uint32_t *rc)
{
    if (stream) *stream = (uint32_t)-1;
    return face(rc, [&] {
        uint32_t opened = open_any(true, handle, path, mode, openFlags, options);
        if (stream) *stream = opened;
    });
}

// The face's out-argument (may be null) gets what the open gave, also when it failed.
static uint32_t open_restore(bool cloud, int32_t handle, const zqrpath &path, uint64_t baseSize,
                             uint32_t mode, uint64_t openFlags, uint32_t *out = nullptr)
{
    SessionMgr &m = manager();
    if (mode != 0 && mode != 2) refuse(ZQR_RC_INVALID_ARG);
    zqrpath copy = path;
    zqr_parallelrestoreutilsp utils = m.RestoreUtils();
    uint32_t fileId = 0;
    if (utils) copy.path = utils->getRestoreFile(handle, path.path, baseSize, &fileId);
    uint32_t opened = (uint32_t)-1;
    try {
        opened = open_any(cloud, handle, copy, mode, openFlags, std::map<ustring, ustring>());
    } catch (const ZQRMgrException &) {
        // A failed open is associated all the same: its file is released with the others.
        if (out) *out = opened;
        if (utils) utils->associate(handle, path.path, (int32_t)opened, fileId);
        throw;
    }
    if (out) *out = opened;
    if (utils) utils->associate(handle, path.path, (int32_t)opened, fileId);
    return opened;
}

uint32_t zqrapi::open_restore_stream(int32_t handle, const zqrpath &path, uint64_t baseSize, uint32_t mode,
                                     uint64_t openFlags)
{
    return open_restore(false, handle, path, baseSize, mode, openFlags);
}

uint32_t zqrapi::cloud_open_restore_stream(int32_t handle, const zqrpath &path, uint64_t baseSize,
                                           uint32_t mode, uint64_t openFlags)
{
    return open_restore(true, handle, path, baseSize, mode, openFlags);
}

bool ZQR_OpenRestoreStream(int32_t handle, const zqrpath &path, uint64_t baseSize, uint32_t mode,
                           uint64_t openFlags, uint32_t *stream, uint32_t *rc)
{
    return face(rc, [&] { open_restore(false, handle, path, baseSize, mode, openFlags, stream); });
}

bool ZQR_CloudOpenRestoreStream(int32_t handle, const zqrpath &path, uint64_t baseSize, uint32_t mode,
                                uint64_t openFlags, uint32_t *stream, uint32_t *rc)
{
    return face(rc, [&] { open_restore(true, handle, path, baseSize, mode, openFlags, stream); });
}

uint32_t zqrapi::open_mstream_read(int32_t handle, uint32_t stream, const zqrpath &path)
{
    if (!positive(handle, stream) || path.path.empty()) refuse(ZQR_RC_INVALID_ARG);
    SessionMgr &m = manager();
    if (m.IsSingleQueue()) refuse(ZQR_RC_WRONG_MODE);
    uint32_t readStream = (uint32_t)-1;
    call_worker(
        m, handle, true, stream, ZQR_OPEN_MSTREAM_READ,
        [&](APICALLS &r) {
            r.stream = stream;
            r.streamPath = path;
            r.openMode = 2;
            r.openFlags = 0;
        },
        [&](APICALLS &r) { readStream = r.streamOut; });
    return readStream;
}

bool ZQR_OpenMStreamRead(int32_t handle, uint32_t stream, const zqrpath &path, uint32_t *readStream,
                         uint32_t *rc)
{
    return face(rc, [&] {
        uint32_t opened = open_mstream_read(handle, stream, path);
        if (readStream) *readStream = opened;
    });
}

void zqrapi::close_stream(int32_t handle, uint32_t stream)
{
    SessionMgr &m = stream_manager(handle, stream);
    uint32_t command = m.IsSingleQueue() ? ZQR_CLOSE_STREAM : ZQR_CLOSE_MSTREAM;
    by_mode(
        m, handle, stream, command, [&](APICALLS &r) { r.stream = stream; }, [](APICALLS &) {});
}

bool ZQR_CloseStream(int32_t handle, uint32_t stream, uint32_t *rc)
{
    return face(rc, [&] { close_stream(handle, stream); });
}

void zqrapi::close_restore_stream(int32_t handle, uint32_t stream)
{
    SessionMgr &m = stream_manager(handle, stream);
    if (zqr_parallelrestoreutilsp utils = m.RestoreUtils())
        utils->releaseRestoreFile(handle, (int32_t)stream);
    close_stream(handle, stream);
}

bool ZQR_CloseRestoreStream(int32_t handle, uint32_t stream, uint32_t *rc)
{
    return face(rc, [&] { close_restore_stream(handle, stream); });
}

void zqrapi::read(int32_t handle, uint32_t stream, fileref &buffer)
{
    SessionMgr &m = stream_manager(handle, stream);
    by_mode(
        m, handle, stream, ZQR_READ, [&](APICALLS &r) { r.buffer = buffer; },
        [&](APICALLS &r) { buffer = r.buffer; });
}

bool ZQR_Read(int32_t handle, uint32_t stream, fileref &buffer, uint32_t *rc)
{
    return face(rc, [&] { zqrapi::read(handle, stream, buffer); });
}

void zqrapi::raw_read(int32_t handle, uint32_t stream, fileref &buffer, uint64_t offset, uint64_t length,
                      uint64_t *bytesDone, bool *endOfData)
{
    SessionMgr &m = stream_manager(handle, stream);
    by_mode(
        m, handle, stream, ZQR_RAWREAD,
        [&](APICALLS &r) {
            r.buffer = buffer;
            r.offset = offset;
            r.length = length;
            r.flagOut = false;
        },
        [&](APICALLS &r) {
            if (bytesDone) *bytesDone = r.bytesDone;
            if (endOfData) *endOfData = r.flagOut;
            buffer = r.buffer;
        });
}

bool ZQR_RawRead(int32_t handle, uint32_t stream, fileref &buffer, uint64_t offset, uint64_t length,
                 uint64_t *bytesDone, bool *endOfData, uint32_t *rc)
{
    return face(rc, [&] { raw_read(handle, stream, buffer, offset, length, bytesDone, endOfData); });
}

void zqrapi::raw_write(int32_t handle, uint32_t stream, const fileref &buffer, uint64_t offset,
                       uint64_t length)
{
    SessionMgr &m = stream_manager(handle, stream);
    by_mode(
        m, handle, stream, ZQR_RAWWRITE,
        [&](APICALLS &r) {
            r.buffer = buffer;
            r.offset = offset;
            r.length = length;
        },
        [](APICALLS &) {});
}

bool ZQR_RawWrite(int32_t handle, uint32_t stream, const fileref &buffer, uint64_t offset, uint64_t length,
                  uint32_t *rc)
{
    return face(rc, [&] { raw_write(handle, stream, buffer, offset, length); });
}

void zqrapi::synthesize_file(int32_t handle, uint32_t stream, uint32_t sourceStream, uint64_t count,
                             zqr_region *regions, uint64_t offset, uint64_t length, uint32_t flags)
{
    SessionMgr &m = stream_manager(handle, stream);
    call_worker(m, handle, true, stream, ZQR_SYNTHESIZE_FILE, [&](APICALLS &r) {
        r.stream = stream;
        r.stream2 = sourceStream;
        r.synthCount = count;
        r.extraArg = regions;
        r.offset = offset;
        r.synthLength = length;
        r.synthFlags = flags;
    });
}

bool ZQR_SynthesizeFile(int32_t handle, uint32_t stream, uint32_t sourceStream, uint64_t count,
                        zqr_region *regions, const uint64_t *offset, const uint64_t *length, uint32_t flags,
                        uint32_t *rc)
{
    return face(rc, [&] {
        synthesize_file(handle, stream, sourceStream, count, regions, offset ? *offset : 0,
                        length ? *length : 0, flags);
    });
}

bool ZQR_SynthesizeCopy(int32_t handle, const ustring &source, uint64_t length, const ustring &target,
                        uint64_t openFlags, uint32_t *rc)
{
    SessionMgr *m = begin(rc, 0);
    if (!m) return false;
    if (m->IsSingleQueue()) return fail(rc, ZQR_RC_WRONG_MODE);
    if (handle < 1 || source.empty() || target.empty()) return fail(rc, ZQR_RC_INVALID_ARG);
    uint32_t first = 0;
    auto note = [&](uint32_t code) {
        if (first == 0 && code != 0) first = code;
    };
    uint32_t writeStream = (uint32_t)-1;
    zqrpath targetPath{ustring(), target};
    try {
        writeStream = open_stream(handle, targetPath, 3, openFlags);
    } catch (const ZQRMgrException &e) {
        return fail(rc, e.code() ? e.code() : ZQR_RC_FAILED);
    }
    try {
        ZQRInstance *inst = m->FindInstance(handle, writeStream);
        if (!inst) {
            note(ZQR_RC_NO_RESOURCE);
        } else {
            apicallsp open = new_record(ZQR_OPEN_MSTREAM_READ);
            open->handle = handle;
            open->stream = writeStream;
            open->streamPath = zqrpath{ustring(), source};
            open->openMode = 2;
            inst->Invoke(open);
            note(open->result);
            if (open->result == 0) {
                uint32_t readStream = open->streamOut;
                zqr_region region;
                memset(&region, 0, sizeof(region));
                region.offset = 0;
                region.length = length;
                apicallsp synth = new_record(ZQR_SYNTHESIZE_FILE);
                synth->handle = handle;
                synth->stream = writeStream;
                synth->stream2 = readStream;
                synth->synthCount = 1;
                synth->extraArg = &region;
                synth->offset = 0;
                synth->synthLength = length;
                inst->Invoke(synth);
                note(synth->result);
                apicallsp close = new_record(ZQR_CLOSE_MSTREAM_READ);
                close->handle = handle;
                close->stream = readStream;
                inst->Invoke(close);
                note(close->result);
            }
        }
    } catch (...) { // every failure is noted as its code before the close
        note(code_of_current_exception(ZQR_RC_FAILED));
    }
    try {
        close_stream(handle, writeStream);
    } catch (const ZQRMgrException &e) {
        note(e.code());
    }
    set_rc(rc, first);
    return first == 0;
}

void zqrapi::copy_slice(int32_t handle, const zqrpath &source, uint64_t offset, uint64_t length,
                        const zqrpath &target, uint64_t copyOptions)
{
    SessionMgr &m = manager();
    if (handle <= 0 || source.path.empty() || target.path.empty()) refuse(ZQR_RC_INVALID_ARG);
    if (m.IsSingleQueue()) refuse(ZQR_RC_WRONG_MODE);
    zqr_region region;
    memset(&region, 0, sizeof(region));
    region.offset = offset;
    region.length = length;
    call_manager(ZQR_COPYSLICE, [&](APICALLS &r) {
        r.handle = handle;
        r.path1 = source;
        r.path2 = target;
        r.extraArg = &region;
        r.copyOptions = copyOptions;
    });
}

bool ZQR_CopySlice(int32_t handle, const zqrpath &source, uint64_t offset, uint64_t length,
                   const zqrpath &target, uint64_t copyOptions, uint32_t *rc)
{
    return face(
        rc, [&] { copy_slice(handle, source, offset, length, target, copyOptions); }, 0);
}

bool ZQR_Cancel(int32_t handle, uint32_t stream, uint32_t *rc)
{
    return via_manager(ZQR_CANCEL, rc, [&](APICALLS &r) {
        r.handle = handle;
        r.stream = stream;
    });
}

void zqrapi::get_file_stats2(int32_t handle, uint32_t stream, void *stat, void *stat2)
{
    call_worker(manager(), handle, true, stream, ZQR_FILE_STATS2, [&](APICALLS &r) {
        r.stream = stream;
        r.statOut = stat;
        r.statOut2 = stat2;
    });
}

bool ZQR_GetFileStats2(int32_t handle, uint32_t stream, void *stat, void *stat2, uint32_t *rc)
{
    return face(rc, [&] { get_file_stats2(handle, stream, stat, stat2); });
}

static void open_stats(uint32_t command, int32_t handle, uint32_t stream, uint64_t openFlags, void *stats)
{
    if (!positive(handle, stream) || !stats) refuse(ZQR_RC_INVALID_ARG);
    call_worker(manager(), handle, true, stream, command, [&](APICALLS &r) {
        r.stream = stream;
        r.openFlags = openFlags;
        if (command == ZQR_OPEN_FILE_STATS)
            r.openStatsOut = stats;
        else
            r.openReadStatsOut = stats;
    });
}

void zqrapi::get_open_file_stats(int32_t handle, uint32_t stream, uint64_t openFlags, void *stats)
{
    open_stats(ZQR_OPEN_FILE_STATS, handle, stream, openFlags, stats);
}

void zqrapi::get_open_file_read_stats(int32_t handle, uint32_t stream, uint64_t openFlags, void *stats)
{
    open_stats(ZQR_OPEN_FILE_READ_STATS, handle, stream, openFlags, stats);
}

bool ZQR_GetOpenFileStats(int32_t handle, uint32_t stream, uint64_t openFlags, void *stats, uint32_t *rc)
{
    return face(rc, [&] { get_open_file_stats(handle, stream, openFlags, stats); });
}

bool ZQR_GetOpenFileReadStats(int32_t handle, uint32_t stream, uint64_t openFlags, void *stats, uint32_t *rc)
{
    return face(rc, [&] { get_open_file_read_stats(handle, stream, openFlags, stats); });
}

static void io_stats(uint32_t command, int32_t handle, uint32_t stream, void *stats)
{
    call_worker(stream_manager(handle, stream), handle, true, stream, command, [&](APICALLS &r) {
        r.stream = stream;
        if (command == ZQRINSTANCE_GET_WRITE_STATS)
            r.writeStatsOut = stats;
        else
            r.readStatsOut = stats;
    });
}

void zqrapi::get_write_stats(int32_t handle, uint32_t stream, void *stats)
{
    io_stats(ZQRINSTANCE_GET_WRITE_STATS, handle, stream, stats);
}

void zqrapi::get_read_stats(int32_t handle, uint32_t stream, void *stats)
{
    io_stats(ZQRINSTANCE_GET_READ_STATS, handle, stream, stats);
}

bool ZQR_GetWriteStats(int32_t handle, uint32_t stream, void *stats, uint32_t *rc)
{
    return face(rc, [&] { get_write_stats(handle, stream, stats); });
}

bool ZQR_GetReadStats(int32_t handle, uint32_t stream, void *stats, uint32_t *rc)
{
    return face(rc, [&] { get_read_stats(handle, stream, stats); });
}

bool ZQR_GetChecksumInfo(int32_t handle, uint32_t stream, void *checksum, uint32_t *type, uint32_t *length,
                         uint32_t *rc)
{
    set_rc(rc, ZQR_RC_PENDING);
    if (!positive(handle, stream) || !checksum || !type || !length || *length == 0)
        return fail(rc, ZQR_RC_INVALID_ARG);
    SessionMgr *m = begin(rc);
    if (!m) return false;
    return via_worker(m, handle, true, stream, ZQR_GET_CHECKSUM_INFO, rc, [&](APICALLS &r) {
        r.stream = stream;
        r.checksumOut[0] = checksum;
        r.checksumOut[1] = type;
        r.checksumOut[2] = length;
    });
}

bool ZQR_FileChmod(int32_t handle, uint32_t stream, uint32_t mode, uint32_t *rc)
{
    SessionMgr *m = begin(rc);
    if (!m) return false;
    return via_worker(m, handle, true, stream, ZQR_FILE_CHMOD, rc, [&](APICALLS &r) {
        r.stream = stream;
        r.flags = mode;
    });
}

void zqrapi::file_truncate(int32_t handle, uint32_t stream, uint64_t length)
{
    call_worker(manager(), handle, true, stream, ZQR_FILE_TRUNCATE, [&](APICALLS &r) {
        r.stream = stream;
        r.offset = length;
    });
}

bool ZQR_FileTruncate(int32_t handle, uint32_t stream, const uint64_t *length, uint32_t *rc)
{
    return face(rc, [&] { file_truncate(handle, stream, length ? *length : 0); });
}

// ---- files and directories ----

static void path_call(uint32_t command, int32_t handle, const zqrpath &p1, const zqrpath *p2,
                      uint64_t openFlags)
{
    call_manager(command, [&](APICALLS &r) {
        r.handle = handle;
        r.path1 = p1;
        if (p2) r.path2 = *p2;
        r.openFlags = openFlags;
    });
}

void zqrapi::make_dir(int32_t handle, const zqrpath &path)
{
    path_call(ZQR_MAKE_DIR, handle, path, nullptr, 0);
}

void zqrapi::clone(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags)
{
    path_call(ZQR_CLONE, handle, from, &to, openFlags);
}

void zqrapi::clone2(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags)
{
    path_call(ZQR_CLONE2, handle, from, &to, openFlags);
}

void zqrapi::link_file(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags)
{
    path_call(ZQR_LINK_FILE, handle, from, &to, openFlags);
}

void zqrapi::unlink_file(int32_t handle, const zqrpath &path)
{
    path_call(ZQR_UNLINK_FILE, handle, path, nullptr, 0);
}

bool ZQR_MakeDir(int32_t handle, const zqrpath &path, uint32_t *rc)
{
    return face(rc, [&] { make_dir(handle, path); });
}

bool ZQR_Rename(int32_t handle, const zqrpath &from, const zqrpath &to, uint32_t *rc)
{
    return face(rc, [&] { path_call(ZQR_RENAME, handle, from, &to, 0); });
}

bool ZQR_DeleteDir(int32_t handle, const zqrpath &path, uint32_t *rc)
{
    return face(rc, [&] { path_call(ZQR_DELETE_DIR, handle, path, nullptr, 0); });
}

void zqrapi::get_file_stats(int32_t handle, const zqrpath &path, void *stat, void *stat2)
{
    call_manager(ZQR_FILE_STATS, [&](APICALLS &r) {
        r.handle = handle;
        r.path1 = path;
        r.statOut = stat;
        r.statOut2 = stat2;
    });
}

bool ZQR_GetFileStats(int32_t handle, const zqrpath &path, void *stat, void *stat2, uint32_t *rc)
{
    return face(rc, [&] { get_file_stats(handle, path, stat, stat2); });
}

bool ZQR_Clone(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags, uint32_t *rc)
{
    return face(rc, [&] { zqrapi::clone(handle, from, to, openFlags); });
}

bool ZQR_Clone2(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags, uint32_t *rc)
{
    return face(rc, [&] { clone2(handle, from, to, openFlags); });
}

bool ZQR_CloneStart(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags,
                    uint64_t *jobId, uint32_t *rc)
{
    return via_manager(
        ZQR_CLONE_START, rc,
        [&](APICALLS &r) {
            r.handle = handle;
            r.path1 = from;
            r.path2 = to;
            r.openFlags = openFlags;
        },
        job_out(jobId));
}

bool ZQR_CloneStatus(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t jobId,
                     uint32_t waitSeconds, bool *finished, uint32_t *rc)
{
    return via_manager(
        ZQR_CLONE_STATUS, rc,
        [&](APICALLS &r) {
            r.handle = handle;
            r.path1 = from;
            r.path2 = to;
            r.jobId = jobId;
            r.waitSeconds = waitSeconds;
        },
        flag_out(finished));
}

bool ZQR_LinkFile(int32_t handle, const zqrpath &from, const zqrpath &to, uint64_t openFlags, uint32_t *rc)
{
    return face(rc, [&] { link_file(handle, from, to, openFlags); });
}

bool ZQR_UnlinkFile(int32_t handle, const zqrpath &path, uint32_t *rc)
{
    return face(rc, [&] { unlink_file(handle, path); });
}

bool ZQR_DirCheck(int32_t handle, const zqrpath &path, const stringlist &names, bool *answerOut, uint32_t *rc)
{
    return via_manager(
        ZQR_DIR_CHECK, rc,
        [&](APICALLS &r) {
            r.handle = handle;
            r.path1 = path;
            r.nameList = names;
        },
        flag_out(answerOut));
}

bool ZQR_Rmdir(int32_t handle, const zqrpath &path, uint32_t *rc)
{
    if (!begin(rc)) return false;
    if (path.path.empty()) return fail(rc, ZQR_RC_INVALID_ARG);
    return face(rc, [&] { path_call(ZQR_RMDIR, handle, path, nullptr, 0); });
}

bool ZQR_RmdirStart(int32_t handle, const zqrpath &path, uint64_t *jobId, uint32_t *rc)
{
    return via_manager(
        ZQR_RMDIR_START, rc,
        [&](APICALLS &r) {
            r.handle = handle;
            r.path1 = path;
        },
        job_out(jobId));
}

bool ZQR_RmdirStatus(int32_t handle, const zqrpath &path, uint64_t jobId, uint32_t waitSeconds,
                     bool *finished, uint32_t *rc)
{
    return via_manager(
        ZQR_RMDIR_STATUS, rc,
        [&](APICALLS &r) {
            r.handle = handle;
            r.path1 = path;
            r.jobId = jobId;
            r.waitSeconds = waitSeconds;
        },
        flag_out(finished));
}

bool ZQR_EnumerateDir(int32_t handle, const zqrpath &path, const ustring &pattern, stringlist &names,
                      int32_t flags, uint32_t *rc)
{
    return via_manager(
        ZQR_ENUMDIR, rc,
        [&](APICALLS &r) {
            r.handle = handle;
            r.path1 = path;
            r.path2 = zqrpath{ustring(), pattern};
            r.openFlags = (uint64_t)(int64_t)flags;
        },
        [&](APICALLS &r) { names = r.listOut; });
}

bool ZQR_ModUtime(int32_t handle, const zqrpath &path, uint64_t accessTime, uint64_t modifyTime, uint32_t *rc)
{
    return via_manager(ZQR_MODUTIME, rc, [&](APICALLS &r) {
        r.handle = handle;
        r.path1 = path;
        r.accessTime = accessTime;
        r.modifyTime = modifyTime;
    });
}

bool ZQR_OpenDir(int32_t handle, const zqrpath &path, uint32_t *dirHandle, uint32_t *rc)
{
    return via_manager(
        ZQR_OPENDIR, rc,
        [&](APICALLS &r) {
            r.handle = handle;
            r.path1 = path;
        },
        [&](APICALLS &r) {
            if (dirHandle) *dirHandle = r.dirHandleOut;
        });
}

bool ZQR_CloseDir(int32_t handle, uint32_t dirHandle, uint32_t *rc)
{
    return via_manager(ZQR_CLOSEDIR, rc, [&](APICALLS &r) {
        r.handle = handle;
        r.dirHandle = dirHandle;
    });
}

bool ZQR_ReadDir(int32_t handle, uint32_t dirHandle, void *entry, uint32_t *rc)
{
    return via_manager(
        ZQR_READDIR, rc,
        [&](APICALLS &r) {
            r.handle = handle;
            r.dirHandle = dirHandle;
            memset(r.dirEntry, 0, sizeof(r.dirEntry));
        },
        [&](APICALLS &r) {
            if (entry && r.result == 0) memcpy(entry, r.dirEntry, sizeof(r.dirEntry));
        });
}

bool ZQR_FileAccess(int32_t handle, const zqrpath &path, uint32_t mode, uint32_t *rc)
{
    uint32_t code = 0;
    bool ok = via_manager(ZQR_FILE_ACCESS, &code, [&](APICALLS &r) {
        r.handle = handle;
        r.path1 = path;
        r.flags = mode;
    });
    set_rc(rc, code);
    return ok || code == ZQP_ERR_ACCESS;
}

bool ZQR_FileGetSegmentType(int32_t handle, const zqrpath &path, void *type, uint32_t *rc)
{
    set_rc(rc, ZQR_RC_PENDING);
    if (handle < 0) return fail(rc, ZQR_RC_INVALID_ARG);
    return via_manager(ZQR_FILE_GET_SEGMENT_TYPE, rc, [&](APICALLS &r) {
        r.handle = handle;
        r.path1 = path;
        r.segmentTypeOut = type;
    });
}

bool ZQR_GetFilecopySynthInfo(int32_t handle, const zqrpath &path, const ustring &host, uint8_t *supported,
                              uint64_t values[2], uint32_t *rc)
{
    SessionMgr *m = begin(rc);
    if (!m) return false;
    return via_worker(
        m, handle, false, 0, ZQR_GET_FILECOPY_SYNTH_INFO, rc,
        [&](APICALLS &r) {
            r.path1 = path;
            r.hostName = host;
        },
        [&](APICALLS &r) {
            if (supported) *supported = r.synthInfoFlagOut;
            if (values) {
                values[0] = r.synthInfoOut[0];
                values[1] = r.synthInfoOut[1];
            }
        });
}

bool ZQR_FileStitch(int32_t handle, const zqrpath &source, const zqrpath &target, uint64_t offset,
                    uint64_t length, void *out, uint32_t *rc)
{
    SessionMgr *m = begin(rc, 0);
    if (!m) return false;
    return via_worker(m, handle, false, 0, ZQR_FILE_STITCH, rc, [&](APICALLS &r) {
        r.path1 = source;
        r.path2 = target;
        r.offset = offset;
        r.synthLength = length;
        r.stitchOut = out;
    });
}

bool ZQR_FileUnstitch(int32_t handle, const zqrpath &source, uint64_t offset, uint64_t length,
                      const zqrpath &target, uint32_t *rc)
{
    SessionMgr *m = begin(rc, 0);
    if (!m) return false;
    zqr_region region;
    memset(&region, 0, sizeof(region));
    region.offset = offset;
    region.length = length;
    return via_worker(m, handle, false, 0, ZQR_FILE_UNSTITCH, rc, [&](APICALLS &r) {
        r.path1 = source;
        r.path2 = target;
        r.extraArg = &region;
        r.copyOptions = 0;
    });
}

// ---- replication and cloud tier ----

bool ZQR_Replicate(int32_t handle, uint32_t destHandle, const zqrpath &source, const zqrpath &dest,
                   zqr_progress_callback progress, uint32_t *rc)
{
    return via_manager(ZQR_REPLICATE, rc, [&](APICALLS &r) {
        r.handle = handle;
        r.handle2 = destHandle;
        r.path1 = source;
        r.path2 = dest;
        r.progressCallback = progress;
    });
}

static void fill_mreplicate(APICALLS &r, int32_t handle, uint32_t destHandle, const zqr_mreplicate_args &a)
{
    r.handle = handle;
    r.handle2 = destHandle;
    r.replSource = zqrpath{ustring(), a.source};
    r.replDest = zqrpath{ustring(), a.dest};
    r.path1 = zqrpath{ustring(), a.sourceWork};
    r.path2 = zqrpath{ustring(), a.destWork};
    r.replWorkPath = a.workPath;
    r.replList1 = a.list1;
    r.replList2 = a.list2;
    r.flags = a.flags;
    r.replStreams = a.streams;
    r.replOption = a.option;
    r.replSliceExponent = a.sliceExponent;
    r.replBidExponent = a.bidExponent;
    r.progressCallback = a.progress;
}

bool ZQR_MReplicate(int32_t handle, uint32_t destHandle, const zqr_mreplicate_args &args, uint32_t *rc)
{
    return via_manager(ZQR_MREPLICATE, rc,
                       [&](APICALLS &r) { fill_mreplicate(r, handle, destHandle, args); });
}

bool ZQR_MReplicateAsync(int32_t handle, uint32_t destHandle, const zqr_mreplicate_args &args, void **context,
                         uint32_t *rc)
{
    return via_manager(ZQR_MREPLICATE_ASYNC, rc, [&](APICALLS &r) {
        fill_mreplicate(r, handle, destHandle, args);
        r.replContext = context;
    });
}

bool ZQR_MReplicateStatus(void **context, bool *finished, uint32_t *rc)
{
    return via_manager(
        ZQR_MREPLICATE_STATUS, rc, [&](APICALLS &r) { r.replContext = context; }, flag_out(finished));
}

static bool tier_call(uint32_t command, int32_t handle, const zqrpath &path, void *out1, void *out2,
                      uint32_t *rc)
{
    SessionMgr *m = begin(rc, 0);
    if (!m) return false;
    return via_worker(m, handle, false, 0, command, rc, [&](APICALLS &r) {
        r.path1 = path;
        r.tierOut = command == ZQR_GET_FILE_STORAGE_TIER ? out1 : nullptr;
        if (command == ZQR_RECALL_FILE_STATUS) {
            r.recallStatusOut[0] = out1;
            r.recallStatusOut[1] = out2;
        }
    });
}

bool ZQR_GetFileStorageTier(int32_t handle, const zqrpath &path, void *tier, uint32_t *rc)
{
    return tier_call(ZQR_GET_FILE_STORAGE_TIER, handle, path, tier, nullptr, rc);
}

bool ZQR_MarkFileToCloud(int32_t handle, const zqrpath &path, uint32_t *rc)
{
    return tier_call(ZQR_MARK_FILE_TO_CLOUD, handle, path, nullptr, nullptr, rc);
}

bool ZQR_UnmarkFileToCloud(int32_t handle, const zqrpath &path, uint32_t *rc)
{
    return tier_call(ZQR_UNMARK_FILE_TO_CLOUD, handle, path, nullptr, nullptr, rc);
}

bool ZQR_RecallFileStart(int32_t handle, const zqrpath &path, uint32_t *rc)
{
    return tier_call(ZQR_RECALL_FILE_START, handle, path, nullptr, nullptr, rc);
}

bool ZQR_RecallFileStop(int32_t handle, const zqrpath &path, uint32_t *rc)
{
    return tier_call(ZQR_RECALL_FILE_STOP, handle, path, nullptr, nullptr, rc);
}

bool ZQR_RecallFileStatus(int32_t handle, const zqrpath &path, void *status1, void *status2, uint32_t *rc)
{
    return tier_call(ZQR_RECALL_FILE_STATUS, handle, path, status1, status2, rc);
}
