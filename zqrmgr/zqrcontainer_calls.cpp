// The container-context calls: a container's write stream with its context
// manager, the requests passed on to it, and the end of the container.
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrapi_run.h"

#include <string.h>

#define ZQR_UNIT "zqrmgr/zqrcontainer_calls"

using namespace zqrapi;

namespace
{

// Runs op on the context, which answers a refusal's code (0: none); that code
// is refused outside the layer, so only what op throws is logged (at level 1).
template <class Op> void pass(Op op)
{
    uint32_t code = layer(op);
    if (code) refuse(code);
}

// The checks shared by the calls that need a session manager and a context.
void checked(zqrfs_ctxtmgr *context)
{
    manager();
    if (!context) refuse(ZQR_RC_INVALID_ARG);
}

} // namespace

zqrfs_ctxtmgr *zqrapi::create_container(int32_t handle, zqrpath &path, uint64_t openFlags,
                                        const std::map<ustring, ustring> &options, uint32_t *writeStream,
                                        uint32_t *checksumType)
{
    SessionMgr &m = manager();
    if (ZQR_IsSingleQueue()) refuse(ZQR_RC_WRONG_MODE);
    uint32_t stream = (uint32_t)-1;
    try {
        stream = open_stream(handle, path, 3, openFlags, options);
    } catch (const ZQRMgrException &e) {
        if (e.code() == 0) refuse(ZQR_RC_NO_RESOURCE);
        throw;
    }
    if (writeStream) *writeStream = stream;
    return layer([&] {
        if (ZQRInstance *inst = m.FindInstance(handle, stream)) inst->fill_storage_unit(path.storageUnit);
        uint32_t type = 1;
        if (checksumType) *checksumType = type;
        zqrfs_ctxtmgrp cm(new zqrfs_ctxtmgr((uint32_t)handle, stream, options));
        cm->folder = m.Params().logDirectory;
        cm->initialize(path, type);
        // The caller owns the context until the container is finalised.
        cm->addref();
        return cm.get();
    });
}

bool ZQR_CreateContainer(int32_t handle, zqrpath &path, uint64_t openFlags, uint32_t *writeStream,
                         uint32_t *checksumType, zqrfs_ctxtmgr **context, uint32_t *rc,
                         const std::map<ustring, ustring> &options)
{
    return face(rc, [&] {
        zqrfs_ctxtmgr *made = create_container(handle, path, openFlags, options, writeStream, checksumType);
        if (context) *context = made;
    });
}

void zqrapi::process_extent(int32_t handle, uint32_t writeStream, uint32_t sourceStream,
                            zqrfs_ctxtmgr *context, const zqr_extent &extent, const uint64_t *offset)
{
    checked(context);
    pass([&] { return context->processExtent((uint32_t)handle, writeStream, sourceStream, extent, offset); });
}

bool ZQR_ProcessExtent(int32_t handle, uint32_t writeStream, uint32_t sourceStream, zqrfs_ctxtmgr *context,
                       const zqr_extent &extent, const uint64_t *offset, uint32_t *rc)
{
    return face(rc, [&] { process_extent(handle, writeStream, sourceStream, context, extent, offset); });
}

bool ZQR_FlushPendingExtents(zqrfs_ctxtmgr *context, uint32_t *rc)
{
    return face(rc, [&] {
        if (!context) refuse(ZQR_RC_INVALID_ARG);
        layer([&] { context->flushPendingExtents(); });
    });
}

bool ZQR_SendData(int32_t handle, uint32_t writeStream, zqrfs_ctxtmgr *context, const fileref &buffer,
                  const uint64_t *offset, uint32_t *rc)
{
    return face(rc, [&] {
        checked(context);
        layer([&] { context->sendData((uint32_t)handle, writeStream, buffer, offset); });
    });
}

void zqrapi::begin_data_slices(zqrfs_ctxtmgr *context, uint64_t *offset)
{
    checked(context);
    layer([&] { context->beginDataSlices(offset); });
}

bool ZQR_BeginDataSlices(zqrfs_ctxtmgr *context, uint64_t *offset, uint32_t *rc)
{
    return face(rc, [&] { begin_data_slices(context, offset); });
}

void zqrapi::end_data_slices(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum)
{
    checked(context);
    layer([&] { context->endDataSlices(offset, length, checksum); });
}

bool ZQR_EndDataSlices(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum,
                       uint32_t *rc)
{
    return face(rc, [&] { end_data_slices(context, offset, length, checksum); });
}

void zqrapi::begin_marker(zqrfs_ctxtmgr *context, uint64_t *offset)
{
    checked(context);
    layer([&] { context->beginMarker(offset); });
}

bool ZQR_BeginMarker(zqrfs_ctxtmgr *context, uint64_t *offset, uint32_t *rc)
{
    return face(rc, [&] { begin_marker(context, offset); });
}

void zqrapi::end_marker(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum)
{
    checked(context);
    layer([&] { context->endMarker(offset, length, checksum); });
}

bool ZQR_EndMarker(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum, uint32_t *rc)
{
    return face(rc, [&] { end_marker(context, offset, length, checksum); });
}

void zqrapi::get_context_stats(zqrfs_ctxtmgr *context, uint32_t kind, uint64_t *value, uint32_t set)
{
    checked(context);
    if (set >= 5) refuse(ZQR_RC_INVALID_ARG);
    pass([&] { return context->getContextStats(kind, value, set) ? 0u : (uint32_t)ZQR_RC_INVALID_ARG; });
}

bool ZQR_GetContextStats(zqrfs_ctxtmgr *context, uint32_t kind, uint64_t *value, uint32_t set, uint32_t *rc)
{
    return face(rc, [&] { get_context_stats(context, kind, value, set); });
}

void zqrapi::trace(zqrfs_ctxtmgr *context, uint16_t traceType, uint16_t payloadType, const void *data,
                   uint32_t length)
{
    if (!context || !data || length == 0) refuse(ZQR_RC_INVALID_ARG);
    pass([&] {
        return context->trace(traceType, payloadType, data, length) ? 0u : (uint32_t)ZQR_RC_NO_RESOURCE;
    });
}

bool ZQR_Trace(zqrfs_ctxtmgr *context, uint16_t traceType, uint16_t payloadType, const void *data,
               uint32_t length, uint32_t *rc)
{
    return face(rc, [&] { zqrapi::trace(context, traceType, payloadType, data, length); });
}

void zqrapi::associate_stream(zqrfs_ctxtmgr *context, uint32_t stream, const ustring &file)
{
    if (!context) refuse(ZQR_RC_INVALID_ARG);
    pass([&] { return context->assoicateStream(stream, file) ? 0u : (uint32_t)ZQR_RC_INVALID_ARG; });
}

bool ZQR_AssociateStream(zqrfs_ctxtmgr *context, uint32_t stream, const ustring &file, uint32_t *rc)
{
    return face(rc, [&] { associate_stream(context, stream, file); });
}

void zqrapi::close_mstream_read(int32_t handle, uint32_t stream, uint32_t readStream, zqrfs_ctxtmgr *context)
{
    SessionMgr &m = manager();
    if (handle <= 0 || (int32_t)stream <= 0) refuse(ZQR_RC_INVALID_ARG);
    uint32_t outcome = 0;
    try {
        // Without a container context there are no pending extents to write first.
        if (context) context->flushPendingExtents();
    } catch (...) { // any failure of the flush fails the close
        // The failed batch was dropped: the container lacks that data, so the
        // failure must not vanish. Logged; the read stream is closed all the same.
        code_of_current_exception(ZQR_RC_FAILED);
        outcome = ZQR_RC_FAILED;
    }
    bool flushFailed = outcome != 0;
    ZQRInstance *inst = m.FindInstance(handle, stream);
    if (!inst) {
        if (!flushFailed) outcome = ZQR_RC_INVALID_ARG;
    } else {
        try {
            apicallsp rec = new_record(ZQR_CLOSE_MSTREAM_READ);
            rec->handle = handle;
            rec->stream = readStream;
            inst->Invoke(rec);
            if (!flushFailed) outcome = rec->result;
        } catch (...) { // any failure of the close fails it
            if (!flushFailed) outcome = ZQR_RC_FAILED;
        }
    }
    if (outcome) refuse(outcome);
}

bool ZQR_CloseMStreamRead(int32_t handle, uint32_t stream, uint32_t readStream, zqrfs_ctxtmgr *context,
                          uint32_t *rc)
{
    return face(rc, [&] { close_mstream_read(handle, stream, readStream, context); });
}

void zqrapi::finalize_container(int32_t handle, uint32_t writeStream, zqrfs_ctxtmgr **context,
                                std::map<uint64_t, uint64_t> &holes, uint64_t writeStats[10],
                                uint64_t openStats[6])
{
    manager();
    if (!context || !*context) refuse(ZQR_RC_INVALID_ARG);
    uint32_t outcome = 0;
    zqrpath path = (*context)->path();
    try {
        // The caller's reference: dropped whatever finalize does.
        zqrfs_ctxtmgrp cm(*context);
        (*context)->delref();
        *context = nullptr;
        uint32_t sum = 0, type = 0;
        try {
            cm->finalize(&sum, &type);
        } catch (...) { // any failure of the finalize fails the close
            // Logged with its own code; a failed finalize reports 5009.
            code_of_current_exception(ZQR_RC_FAILED);
            outcome = ZQR_RC_FAILED;
        }
        if (&holes != &cm->holes()) holes = cm->holes();
        cm->getFinalStats(writeStats, openStats);
    } catch (...) { // any failure of the end fails the close
        uint32_t code = code_of_current_exception(ZQR_RC_FAILED);
        if (!outcome) outcome = code;
    }
    try {
        close_stream(handle, writeStream);
    } catch (const ZQRMgrException &e) {
        if (!outcome) outcome = e.code();
    }
    // The appliance's own compression figures of the finished file.
    try {
        uint32_t readStream = open_stream(handle, path, 0, 0);
        uint64_t comp[5];
        memset(comp, 0, sizeof(comp));
        try {
            get_file_stats2(handle, readStream, nullptr, comp);
            if (openStats) {
                openStats[2] = comp[3];
                openStats[3] = comp[4];
            }
        } catch (const ZQRMgrException &) { // the figures are a courtesy: the stream is closed all the same
        }
        close_stream(handle, readStream);
    } catch (const ZQRMgrException &) { // a courtesy: any failure of it changes nothing
    }
    if (outcome) refuse(outcome);
}

bool ZQR_FinalizeContainer(int32_t handle, uint32_t writeStream, zqrfs_ctxtmgr **context,
                           std::map<uint64_t, uint64_t> &holes, uint64_t writeStats[10],
                           uint64_t openStats[6], uint32_t *rc)
{
    return face(rc, [&] { finalize_container(handle, writeStream, context, holes, writeStats, openStats); });
}
