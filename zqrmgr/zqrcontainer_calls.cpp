// The container-context calls: a container's write stream with its context
// manager, the requests passed on to it with its exceptions turned into
// result codes, and the end of the container.
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrapi_run.h"

#include <string.h>

using namespace zqrapi;

namespace
{

// Runs op on the context; its exception becomes the code (level-1 line for the layer's own).
template <class Op> bool pass(uint32_t *rc, Op op)
{
    try {
        set_rc(rc, 0);
        op();
    } catch (...) { // every failure of the context is answered as its code
        set_rc(rc, code_of_current_exception(ZQR_RC_FAILED));
    }
    return !rc || *rc == 0;
}

// The checks shared by the calls that need a session manager and a context.
bool checked(zqrfs_ctxtmgr *context, uint32_t *rc)
{
    if (!zqr_sessionmgr()) return fail(rc, ZQR_RC_NO_SESSIONMGR);
    if (!context) return fail(rc, ZQR_RC_INVALID_ARG);
    return true;
}

} // namespace

bool ZQR_CreateContainer(int32_t handle, zqrpath &path, uint64_t openFlags, uint32_t *writeStream,
                         uint32_t *checksumType, zqrfs_ctxtmgr **context, uint32_t *rc,
                         const std::map<ustring, ustring> &options)
{
    SessionMgr *m = zqr_sessionmgr();
    if (!m) return fail(rc, ZQR_RC_NO_SESSIONMGR);
    if (ZQR_IsSingleQueue()) return fail(rc, ZQR_RC_WRONG_MODE);
    set_rc(rc, ZQR_RC_PENDING);
    uint32_t code = 0;
    uint32_t stream = (uint32_t)-1;
    if (!ZQR_OpenStream(handle, path, 3, openFlags, options, &stream, &code))
        return fail(rc, code ? code : ZQR_RC_NO_RESOURCE);
    if (writeStream) *writeStream = stream;
    return guarded(rc, [&] {
        if (ZQRInstance *inst = m->FindInstance(handle, stream)) inst->fill_storage_unit(path.storageUnit);
        uint32_t type = 1;
        if (checksumType) *checksumType = type;
        zqrfs_ctxtmgrp cm(new zqrfs_ctxtmgr((uint32_t)handle, stream, options));
        cm->folder = m->Params().logDirectory;
        uint32_t result = 0;
        cm->initialize(path, type, &result);
        // The caller owns the context until ZQR_FinalizeContainer.
        cm->addref();
        if (context) *context = cm.get();
        set_rc(rc, result);
        return result == 0;
    });
}

bool ZQR_ProcessExtent(int32_t handle, uint32_t writeStream, uint32_t sourceStream, zqrfs_ctxtmgr *context,
                       const zqr_extent &extent, const uint64_t *offset, uint32_t *rc)
{
    if (!checked(context, rc)) return false;
    return pass(rc, [&] { context->processExtent((uint32_t)handle, writeStream, sourceStream, extent, offset, rc); });
}

bool ZQR_FlushPendingExtents(zqrfs_ctxtmgr *context, uint32_t *rc)
{
    if (!context) return fail(rc, ZQR_RC_INVALID_ARG);
    return pass(rc, [&] { context->flushPendingExtents(rc); });
}

bool ZQR_SendData(int32_t handle, uint32_t writeStream, zqrfs_ctxtmgr *context, const fileref &buffer,
                  const uint64_t *offset, uint32_t *rc)
{
    if (!checked(context, rc)) return false;
    return pass(rc, [&] { context->sendData((uint32_t)handle, writeStream, buffer, offset, rc); });
}

bool ZQR_BeginDataSlices(zqrfs_ctxtmgr *context, uint64_t *offset, uint32_t *rc)
{
    if (!checked(context, rc)) return false;
    return pass(rc, [&] { context->beginDataSlices(offset, rc); });
}

bool ZQR_EndDataSlices(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum,
                       uint32_t *rc)
{
    if (!checked(context, rc)) return false;
    return pass(rc, [&] { context->endDataSlices(offset, length, checksum, rc); });
}

bool ZQR_BeginMarker(zqrfs_ctxtmgr *context, uint64_t *offset, uint32_t *rc)
{
    if (!checked(context, rc)) return false;
    return pass(rc, [&] { context->beginMarker(offset, rc); });
}

bool ZQR_EndMarker(zqrfs_ctxtmgr *context, uint64_t *offset, uint64_t *length, uint32_t *checksum, uint32_t *rc)
{
    if (!checked(context, rc)) return false;
    return pass(rc, [&] { context->endMarker(offset, length, checksum, rc); });
}

bool ZQR_GetContextStats(zqrfs_ctxtmgr *context, uint32_t kind, uint64_t *value, uint32_t set, uint32_t *rc)
{
    if (!checked(context, rc)) return false;
    if (set >= 5) return fail(rc, ZQR_RC_INVALID_ARG);
    return pass(rc, [&] { context->getContextStats(kind, value, set, rc); });
}

bool ZQR_Trace(zqrfs_ctxtmgr *context, uint16_t traceType, uint16_t payloadType, const void *data,
               uint32_t length, uint32_t *rc)
{
    if (!context || !data || length == 0) return fail(rc, ZQR_RC_INVALID_ARG);
    set_rc(rc, 0);
    return pass(rc, [&] {
        if (!context->trace(traceType, payloadType, data, length)) set_rc(rc, ZQR_RC_NO_RESOURCE);
    });
}

bool ZQR_AssociateStream(zqrfs_ctxtmgr *context, uint32_t stream, const ustring &file, uint32_t *rc)
{
    if (!context) return fail(rc, ZQR_RC_INVALID_ARG);
    set_rc(rc, 0);
    return pass(rc, [&] {
        if (!context->assoicateStream(stream, file)) set_rc(rc, ZQR_RC_INVALID_ARG);
    });
}

bool ZQR_CloseMStreamRead(int32_t handle, uint32_t stream, uint32_t readStream, zqrfs_ctxtmgr *context,
                          uint32_t *rc)
{
    set_rc(rc, ZQR_RC_PENDING);
    SessionMgr *m = zqr_sessionmgr();
    if (!m) return fail(rc, ZQR_RC_NO_SESSIONMGR);
    if (handle <= 0 || (int32_t)stream <= 0) return fail(rc, ZQR_RC_INVALID_ARG);
    uint32_t outcome = 0;
    try {
        uint32_t own = 0;
        // Without a container context there are no pending extents to write first.
        if (context && !context->flushPendingExtents(&own) && own != 0) outcome = ZQR_RC_FAILED;
    } catch (...) { // any failure of the flush fails the close
        // The failed batch was dropped: the container lacks that data, so the
        // failure must not vanish. Logged; the read stream is closed all the same.
        code_of_current_exception(ZQR_RC_FAILED);
        outcome = ZQR_RC_FAILED;
    }
    bool flushFailed = outcome != 0;
    ZQRInstance *inst = m->FindInstance(handle, stream);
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
    set_rc(rc, outcome);
    return outcome == 0;
}

bool ZQR_FinalizeContainer(int32_t handle, uint32_t writeStream, zqrfs_ctxtmgr **context,
                           std::map<uint64_t, uint64_t> &holes, uint64_t writeStats[10], uint64_t openStats[6],
                           uint32_t *rc)
{
    if (!zqr_sessionmgr()) return fail(rc, ZQR_RC_NO_SESSIONMGR);
    if (!context || !*context) return fail(rc, ZQR_RC_INVALID_ARG);
    uint32_t outcome = 0;
    zqrpath path = (*context)->path();
    try {
        // The caller's reference: dropped whatever finalize does.
        zqrfs_ctxtmgrp cm(*context);
        (*context)->delref();
        *context = nullptr;
        uint32_t sum = 0, type = 0, own = 0;
        try {
            cm->finalize(&sum, &type, &own);
            if (own) outcome = ZQR_RC_FAILED;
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
        uint32_t code = 0;
        if (!ZQR_CloseStream(handle, writeStream, &code) && !outcome) outcome = code;
    } catch (...) { // any failure of the close fails it
        if (!outcome) outcome = ZQR_RC_FAILED;
    }
    // The appliance's own compression figures of the finished file.
    try {
        uint32_t code = 0, readStream = (uint32_t)-1;
        if (ZQR_OpenStream(handle, path, 0, 0, std::map<ustring, ustring>(), &readStream, &code)) {
            uint64_t comp[5];
            memset(comp, 0, sizeof(comp));
            if (ZQR_GetFileStats2(handle, readStream, nullptr, comp, &code) && openStats) {
                openStats[2] = comp[3];
                openStats[3] = comp[4];
            }
            ZQR_CloseStream(handle, readStream, &code);
        }
    } catch (...) { // a courtesy: any failure of it changes nothing
        // The figures are a courtesy: their failure changes nothing.
    }
    set_rc(rc, outcome);
    return outcome == 0;
}
