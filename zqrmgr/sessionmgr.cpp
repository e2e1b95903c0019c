// The session manager: its thread, its dispatch, connects, disconnects and
// the shutdown of the appliance library.
#include "zqrmgr/sessionmgr.h"

#include "quillet/base/filetime.h"
#include "quillet/base/memman.h"
#include "quillet/base/upath.h"
#include "quillet/base/runstage.h"
#include "quillet/options/uapp.h"
#include "zqrmgr/zqplibrary.h"
#include "zqrmgr/zqrinstance.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <vector>

#define ZQR_UNIT "zqrmgr/sessionmgr"

namespace
{

std::atomic<SessionMgr *> the_manager{nullptr};
std::atomic<bool> manager_detail{false};
std::atomic<bool> alternate_client{false};
pthread_mutex_t logpath_lock = PTHREAD_MUTEX_INITIALIZER;
ustring *logpath = nullptr; // guarded by logpath_lock

// Product prefix of the alternate client registration.
const char *const alternate_prefix = "garrison ";

void set_logpath(const ustring &p)
{
    pthread_mutex_lock(&logpath_lock);
    if (!logpath) logpath = new ustring();
    *logpath = p;
    pthread_mutex_unlock(&logpath_lock);
}

// Runs a sub-call whose failure the caller reports itself: the result code,
// or the code of what it threw (the layer's own exceptions logged).
template <class F> uint32_t sub_call_code(ILog &log, F body)
{
    try {
        return body();
    } catch (const ZQRMgrException &e) {
        log.Log(1, "%s", e.message().c_str());
        return e.code();
    } catch (const std::bad_alloc &) {
        return ZQR_RC_NO_MEMORY;
    } catch (const std::exception &e) {
        log.Log(1, "%s", e.what());
        return ZQR_RC_FAILED;
    }
}

} // namespace

SessionMgr *zqr_sessionmgr()
{
    return the_manager.load();
}

void zqr_set_sessionmgr(SessionMgr *m)
{
    the_manager.store(m);
}

bool zqr_sessionmgr_exists()
{
    return the_manager.load() != nullptr;
}

bool zqr_manager_detail()
{
    return manager_detail.load();
}

void SessionMgr::SetAlternateClientMode(bool on)
{
    alternate_client.store(on);
}

bool SessionMgr::AlternateClientMode()
{
    return alternate_client.load();
}

void SessionMgr::SetLibraryLogPath(const ustring &path)
{
    set_logpath(path);
}

ustring SessionMgr::LibraryLogPath()
{
    pthread_mutex_lock(&logpath_lock);
    ustring p = logpath ? *logpath : ustring();
    pthread_mutex_unlock(&logpath_lock);
    return p;
}

// ---- construction ----

SessionMgr::SessionMgr() : SessionMgr(zqr_params()) {}

SessionMgr::SessionMgr(const zqr_params &params)
    : m_Queue(nullptr), m_NextHandle(1), m_ZqpInstance(0), m_Initialized(false), m_Flushing(false),
      m_WriteFailure(0), m_ExceptionState(false), m_PanicRaised(false), m_BandwidthCap(0),
      m_SlowConnectWarned(false), m_StopRequested(false), m_StageInformed(false), m_zqp_init(zqp_init),
      m_zqp_instance_create(zqp_instance_create), m_zqp_get_version(zqp_get_version),
      m_zqp_log_init(zqp_log_init), m_zqp_exception_init(zqp_exception_init)
{
    m_Params = params;
    m_Params.libraryMemorySize = params.libraryMemorySize ? params.libraryMemorySize : 0x4000000;
    m_Params.queueCapacity = params.queueCapacity ? params.queueCapacity : 4;
    m_Params.streamBufferSize = params.streamBufferSize ? params.streamBufferSize : 0x40000;
    if (params.applicationName.empty()) m_Params.applicationName = "zqrmgr";
    manager_detail.store((m_Params.flags & ZQR_FLAG_MANAGER_DETAIL) != 0);
    memset(&m_ClientInfo, 0, sizeof(m_ClientInfo));
    memset(&m_Version, 0, sizeof(m_Version));
    pthread_mutex_init(&m_InstancesLock, nullptr);
    m_Queue = new JobQueue((uint32_t)m_Params.queueCapacity);
    m_BandwidthCap = m_Params.bandwidthCap;
    setname("SessionMgr");
    Detail("SessionMgr: ctor completed");
}

SessionMgr::~SessionMgr()
{
    // The thread must be gone before the queue it reads goes.
    m_StopRequested.store(true);
    m_Queue->close();
    join();
    delete m_Queue;
    m_Queue = nullptr;
    for (ZQRInstance *inst : TakeAllInstances())
        StopInstance(inst, "A zqr worker thread did not terminate during shutdown.");
    Detail("SessionMgr: dtor completed");
    pthread_mutex_destroy(&m_InstancesLock);
}

MEMMAN_POOLED(SessionMgr)

void SessionMgr::Detail(const char *fmt, ...)
{
    if (!zqr_manager_detail()) return;
    va_list ap;
    va_start(ap, fmt);
    LogV(6, 0, fmt, ap);
    va_end(ap);
}

void SessionMgr::SetReadOpenOption(bool on)
{
    if (on)
        m_Params.flags |= ZQR_FLAG_READ_OPEN_OPTION;
    else
        m_Params.flags &= ~(uint32_t)ZQR_FLAG_READ_OPEN_OPTION;
}

// ---- lookups ----

ZQRInstance *SessionMgr::FindByHandle(int32_t handle)
{
    pthread_mutex_lock(&m_InstancesLock);
    auto it = m_Instances.find(handle);
    ZQRInstance *inst = it == m_Instances.end() ? nullptr : it->second;
    pthread_mutex_unlock(&m_InstancesLock);
    return inst;
}

ZQRInstance *SessionMgr::FindInstance(int32_t handle, uint32_t stream)
{
    ZQRInstance *found = nullptr;
    pthread_mutex_lock(&m_InstancesLock);
    auto range = m_Instances.equal_range(handle);
    for (auto it = range.first; it != range.second; ++it) {
        ZQRInstance *inst = it->second;
        // Every stream of a handle lives on its primary in this mode.
        if (IsSingleQueue()) inst->SeedStreams(stream);
        if (inst->Key() == stream) {
            found = inst;
            break;
        }
    }
    pthread_mutex_unlock(&m_InstancesLock);
    return found;
}

size_t SessionMgr::InstanceCount()
{
    pthread_mutex_lock(&m_InstancesLock);
    size_t n = m_Instances.size();
    pthread_mutex_unlock(&m_InstancesLock);
    return n;
}

std::vector<ZQRInstance *> SessionMgr::TakeAllInstances()
{
    std::vector<ZQRInstance *> all;
    pthread_mutex_lock(&m_InstancesLock);
    for (auto &e : m_Instances)
        all.push_back(e.second);
    m_Instances.clear();
    pthread_mutex_unlock(&m_InstancesLock);
    return all;
}

void SessionMgr::Register(int32_t handle, ZQRInstance *inst)
{
    pthread_mutex_lock(&m_InstancesLock);
    m_Instances.emplace(handle, inst);
    pthread_mutex_unlock(&m_InstancesLock);
}

// ---- calls ----

bool SessionMgr::Invoke(const apicallsp &rec)
{
    if (m_ExceptionState.load()) {
        Log(2, "API in exception state, rejecting API call %s, sessionmgr", ZQR_CommandName(rec->command));
        rec->result = ZQR_RC_REJECTED;
        rec->done = true;
        return false;
    }
    bool write = rec->command == ZQR_WRITE;
    if (write) {
        uint32_t wf = m_WriteFailure.load();
        if (wf) {
            rec->result = wf;
            Log(1, "SessionMgr::Invoke - zqrmgr write failure result code: %d", (int)wf);
            return false;
        }
        rec->addref(); // the caller does not wait: the record lives until the thread has written it
    }
    if (!m_Queue->push(rec.get())) {
        // The manager thread has ended: nobody will take the record.
        rec->result = ZQR_RC_UNABLE;
        rec->done = true;
        if (write) rec->delref();
        return false;
    }
    if (!write) rec->completion.wait();
    return true;
}

void SessionMgr::EnterExceptionState()
{
    m_ExceptionState.store(true);
}

int zqr_panic_callback(void *, const char *, int)
{
    uapp::outputprint(0, "The QUORALINK library has raised a PANIC condition. The process will exit.");
    // Only marks the state: the instance map is changed on the manager thread
    // alone, which fails the calls and shuts the sessions down itself.
    SessionMgr *m = zqr_sessionmgr();
    if (m) {
        m->m_PanicRaised.store(true);
        zqr_set_process_exception();
        m->EnterExceptionState();
    }
    return 0;
}

void SessionMgr::body()
{
    uint64_t lastReport = filetimenow();
    while (!m_StopRequested.load()) {
        bool closed = false;
        component *c = m_Queue->pop(closed);
        apicallsp rec(dynamic_cast<APICALLS *>(c));
        if (!c && closed) break;
        if (m_ExceptionState.load()) {
            FailAndDrain(rec.get(), false);
            break;
        }
        if (m_BandwidthCap != 0 && filetimenow() - lastReport > 300000000ULL) {
            BandwidthReport();
            lastReport = filetimenow();
        }
        if (!rec) {
            if (!m_StageInformed && !RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
                m_StageInformed = true;
                Log(3, "Staging can run is false, possibly due to cancel, inform quoralink");
                int rc = zqp_reconnect_cancel(m_ZqpInstance);
                if (rc)
                    Log(3,
                        "Staging can run is false, failed to inform quoralink, quoralink returned result "
                        "code: %d "
                        "desc: %s",
                        rc, ZQR_GetErrorString((uint32_t)rc));
                else
                    Log(3, "Staging can run is false, successfully informed quoralink");
            }
            continue;
        }
        if (rec->command == ZQR_SHUTDOWN || rec->command == ZQR_EXIT) m_StopRequested.store(true);
        try {
            Dispatch(*rec);
        } catch (const ZQRMgrException &e) {
            if (zqr_manager_detail())
                Log(6, "Error: [%s : %d %s ErrorCode: %d ] '%s' (sessionmgr). ", e.file().c_str(), e.line(),
                    ZQR_CommandName(rec->command), (int)e.code(), e.message().c_str());
            else if (e.code() != 5004 && e.code() != 5006)
                Log(2, "Calling %s returned result code:%d message:%s", ZQR_CommandName(rec->command),
                    (int)e.code(), ZQR_GetErrorString(e.code()));
            rec->result = e.code();
            if (rec->command == ZQR_WRITE) m_WriteFailure.store(e.code());
        } catch (...) { // the thread's last handler: the call fails and the queue drains
            FailAndDrain(rec.get(), true);
            break;
        }
        rec->finish();
        rec.release();
    }
    if (m_PanicRaised.load()) Shutdown();
    // Nothing takes records any more: refuse new ones and answer the queued.
    zqr_refuse_queued(*m_Queue);
    Log(6, "SessionMgr::body: Thread exiting.");
}

void SessionMgr::FailAndDrain(APICALLS *rec, bool dispatched)
{
    if (!m_ExceptionState.exchange(true)) {
        if (InstanceCount() > 0) zqr_set_process_exception();
    }
    // A write's handler drops the caller's reference itself.
    zqr_fail_and_drain(*m_Queue, *this, rec, !dispatched, "sessionmgr");
}

void SessionMgr::HandleWrite(APICALLS &rec)
{
    // Drops the reference Invoke took for the caller in every outcome.
    struct release_caller {
        APICALLS &r;
        ~release_caller() { r.delref(); }
    } guard{rec};
    if (m_Flushing) {
        Detail("Flushing sessionmgr");
        return;
    }
    // A write's result is never read: a session gone since it was queued
    // fails it like a failed one, so the next write hears of the lost data.
    ZQRInstance *inst = FindByHandle(rec.handle);
    if (!inst) ZQR_THROW(ZQR_RC_INVALID_ARG, "SessionMgr::HandleWrite: no session for the write");
    inst->WriteStream(rec.stream, rec.buffer);
}

bool SessionMgr::DispatchStream(APICALLS &rec, ZQRInstance *inst)
{
    switch (rec.command) {
    case ZQR_OPEN_STREAM:
    case ZQR_CLOSE_STREAM:
    case ZQR_CANCEL:
    case ZQR_READ:
    case ZQR_RAWREAD:
    case ZQR_RAWWRITE:
        break;
    default:
        return false;
    }
    if (!inst) {
        rec.result = ZQR_RC_INVALID_ARG;
        return true;
    }
    switch (rec.command) {
    case ZQR_OPEN_STREAM:
        inst->OpenStream(rec.streamPath, rec.openFlags, rec.openMode, &rec.streamOut);
        break;
    case ZQR_CLOSE_STREAM: {
        bool writer = false;
        if (StreamUse c = inst->FindStream(rec.stream)) writer = c->writer != nullptr;
        inst->CloseStream(rec.stream);
        // A queued write that failed after its caller went on fails the close.
        uint32_t wf = m_WriteFailure.load();
        if (writer && wf) ZQR_THROW(wf, "SessionMgr::CloseStream: an earlier write failed");
        break;
    }
    case ZQR_CANCEL: {
        // In multi-stream mode the stream lives on its worker: mark that one.
        ZQRInstance *target = IsSingleQueue() ? nullptr : FindInstance(rec.handle, rec.stream);
        (target ? target : inst)->Cancel(rec.stream);
        m_Flushing = true;
        break;
    }
    case ZQR_READ:
        inst->ReadStream(rec.stream, rec.buffer);
        break;
    case ZQR_RAWREAD:
        inst->ReadBlocks(rec.stream, rec.buffer, rec.offset, rec.length, &rec.bytesDone, &rec.flagOut);
        break;
    case ZQR_RAWWRITE:
        inst->WriteBlocks(rec.stream, rec.buffer, rec.offset, rec.length, &rec.bytesDone);
        break;
    }
    return true;
}

// ---- worker instances ----

uint32_t SessionMgr::allocate_zqrWInstance(int32_t handle, ZQRInstance *&out)
{
    out = nullptr;
    ZQRInstance *primary = FindByHandle(handle);
    if (!primary) {
        Log(1, "zqrMInstance is null.");
        return ZQR_RC_NO_MEMORY;
    }
    ZQRInstance *answer = nullptr;
    pthread_mutex_lock(&m_InstancesLock);
    auto range = m_Instances.equal_range(handle);
    for (auto it = range.first; it != range.second && !answer; ++it)
        if (!it->second->InUse()) answer = it->second;
    pthread_mutex_unlock(&m_InstancesLock);
    if (!answer) {
        if (InstanceCount() > 59) {
            Log(3, "Connection count to all data target systems is 60 or higher.");
            ZQRInstance *retire = nullptr;
            pthread_mutex_lock(&m_InstancesLock);
            for (auto it = m_Instances.begin(); it != m_Instances.end(); ++it)
                if (it->second->IsClone() && !it->second->InUse()) {
                    retire = it->second;
                    m_Instances.erase(it);
                    break;
                }
            pthread_mutex_unlock(&m_InstancesLock);
            if (retire) {
                Log(6, "SessionMgr::allocate_zqrWInstance: zqr instance available worker located .. "
                       "disconnecting");
                try {
                    retire->Disconnect();
                } catch (const std::exception &) {
                    // Retiring goes on: the connection is gone either way.
                }
                Log(6, "SessionMgr::allocate_zqrWInstance: zqr instance available worker located .. shutting "
                       "down");
                StopInstance(retire, "A zqr worker thread did not terminate during shutdown.");
            }
        }
        ZQRInstance *w = NewInstance(handle);
        if (dynamic_cast<CloudInstance *>(w))
            primary->CloneCloudInstance(w);
        else
            primary->CloneZQRInstance(w);
        int32_t stack = threadbase::threadstacksize;
        threadbase::threadstacksize = 0x100000;
        w->Initialize();
        threadbase::threadstacksize = stack;
        apicallsp open(new APICALLS());
        open->command = ZQR_MOPEN;
        open->handle = handle;
        w->Invoke(open);
        if (open->result != 0) {
            try {
                w->Disconnect();
            } catch (const std::exception &) {
                // Never connected: nothing more to close.
            }
            StopInstance(w, "A zqr worker thread did not terminate during shutdown.");
            return open->result;
        }
        Register(handle, w);
        Log(6, "SessionMgr::allocate_zqrWInstance: Connected to ZQR: %s (%d)", primary->HostName().c_str(),
            (int)handle);
        answer = w;
    }
    answer->SetInUse(true);
    answer->SeedStreams((uint32_t)primary->NextWorkerKey());
    if (m_BandwidthCap != 0) answer->SetThroughputCap(m_BandwidthCap);
    out = answer;
    return 0;
}

void SessionMgr::BandwidthReport()
{
    std::vector<ZQRInstance *> all;
    pthread_mutex_lock(&m_InstancesLock);
    for (auto &e : m_Instances)
        all.push_back(e.second);
    pthread_mutex_unlock(&m_InstancesLock);
    for (ZQRInstance *inst : all) {
        uint64_t rate = 0, bytes = 0;
        double seconds = 0;
        inst->MeasureThroughput(true, &rate, &bytes, &seconds);
        if (rate >= 1000)
            Log(6, "%s bandwidth=%s", inst->getname().c_str(), ustring::fromsize(4, 3, (double)rate).c_str());
    }
}

void SessionMgr::OnCopySlice(APICALLS &rec)
{
    ZQRInstance *primary = FindByHandle(rec.handle);
    if (!primary) {
        rec.result = ZQR_RC_INVALID_ARG;
        return;
    }
    uint32_t code = sub_call_code(*this, [&] {
        apicallsp copy(new APICALLS());
        copy->command = ZQR_COPYSLICE;
        copy->handle = rec.handle;
        copy->path1 = rec.path1;
        copy->path2 = rec.path2;
        copy->extraArg = rec.extraArg;
        copy->copyOptions = rec.copyOptions;
        primary->Invoke(copy);
        return copy->result;
    });
    if (code) {
        rec.result = code;
        ZQR_THROW(code, std::string("SessionMgr::OnCopySlice: Unable to copy slice: ") +
                            primary->HostName().c_str());
    }
}

void SessionMgr::OnOpenMStream(APICALLS &rec)
{
    ZQRInstance *primary = FindByHandle(rec.handle);
    if (!primary) {
        rec.result = ZQR_RC_INVALID_ARG;
        Log(1, "SessionMgr::OnOpenMStream: zqrMInstance is NULL due to invalid zqrhandle argument");
        return;
    }
    ZQRInstance *worker = nullptr;
    uint32_t code = allocate_zqrWInstance(rec.handle, worker);
    if (code) {
        Log(1, "SessionMgr::OnOpenMStream: Failed to allocate zqrWInstance: %d", (int)code);
        rec.result = code;
        ZQR_THROW(code, std::string("SessionMgr::allocate-zqrWInstance: Unable to connect to ZQR: ") +
                            primary->HostName().c_str());
    }
    code = sub_call_code(*this, [&] {
        apicallsp open(new APICALLS());
        open->command = rec.command;
        open->handle = rec.handle;
        open->streamPath = rec.streamPath;
        open->openMode = rec.openMode;
        open->openFlags = rec.openFlags;
        open->streamOptions = rec.streamOptions;
        worker->Invoke(open);
        rec.streamOut = open->streamOut;
        return open->result;
    });
    if (code) {
        worker->SetInUse(false);
        rec.result = code;
        ZQR_THROW(code, std::string("SessionMgr::OnOpenMStream: Unable to connect to ZQR: ") +
                            primary->HostName().c_str());
    }
}

void SessionMgr::Dispatch(APICALLS &rec)
{
    switch (rec.command) {
    case ZQR_INIT:
        try {
            rec.result = Initialize();
        } catch (...) { // whatever the library's start raises, it is not loaded
            rec.result = ZQR_RC_LIBRARY_LOAD;
            Log(0, "Unable to load and initialize the data target library (libQuoralink).");
        }
        return;
    case ZQR_SHUTDOWN:
        rec.result = Shutdown();
        return;
    case ZQR_OPEN:
    case CLOUD_OPEN:
        OnOpen(rec);
        return;
    case ZQR_DISCONNECT:
        Disconnect(rec.handle);
        return;
    case ZQR_EXIT:
        return;
    case ZQR_OPEN_VIA_TOKEN:
        ConnectViaToken(rec);
        return;
    case ZQR_WRITE:
        HandleWrite(rec);
        return;
    case ZQR_OPEN_MSTREAM:
    case CLOUD_OPEN_MSTREAM:
        OnOpenMStream(rec);
        return;
    case ZQR_COPYSLICE:
        OnCopySlice(rec);
        return;
    case ZQR_MREPLICATE:
    case ZQR_MREPLICATE_ASYNC:
        OnMReplicate(rec);
        return;
    case ZQR_MREPLICATE_STATUS:
        OnMReplicateStatus(rec);
        return;
    default:
        break;
    }
    ZQRInstance *inst = FindByHandle(rec.handle);
    if (DispatchStream(rec, inst)) return;
    switch (rec.command) {
    case ZQR_GET_SYSTEM_INFO:
    case ZQR_GET_CAPABILITY:
    case ZQR_GET_HA_INFO:
        if (!inst) {
            rec.result = ZQR_RC_INVALID_ARG;
            return;
        }
        if (rec.command == ZQR_GET_SYSTEM_INFO)
            inst->GetSystemInfo(rec.systemInfoOut, rec.queryFlag);
        else if (rec.command == ZQR_GET_CAPABILITY)
            inst->GetCapability(rec.capabilityOut, rec.queryFlag);
        else
            inst->GetHAInfo(rec.haInfoOut, rec.queryFlag);
        return;
    default:
        break;
    }
    if (DispatchUnits(rec, inst)) return;
    if (DispatchDirs(rec, inst)) return;
    if (DispatchClones(rec, inst)) return;
    ZQR_THROW(ZQR_RC_UNABLE, "Bad Command - Thread exiting");
}

// Whether command is one of n served by a handler; when it is and the handle
// has no primary, the record is answered with 4904 here.
static bool ServedHere(APICALLS &rec, ZQRInstance *inst, const uint32_t *commands, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (commands[i] == rec.command) {
            if (!inst) rec.result = ZQR_RC_INVALID_ARG;
            return true;
        }
    return false;
}

bool SessionMgr::DispatchUnits(APICALLS &rec, ZQRInstance *inst)
{
    static const uint32_t unitcommands[] = {ZQR_SET_DEFAULT_STORAGE_UNIT,
                                            ZQR_CREATE_LSU,
                                            ZQR_DELETE_LSU,
                                            ZQR_RENAME_LSU,
                                            ZQR_GETFSSTATS,
                                            ZQR_GET_STORAGE_UNIT_COUNT,
                                            ZQR_GET_STORAGE_UNIT_LIST,
                                            ZQR_GET_STREAM_COUNT,
                                            ZQR_GET_UNIT_STREAM_COUNTS,
                                            ZQR_CREATE_SNAPSHOT,
                                            ZQR_EXPIRE_SNAPSHOT,
                                            ZQR_RENAME_SNAPSHOT,
                                            ZQR_LIST_SNAPSHOTS};
    if (!ServedHere(rec, inst, unitcommands, sizeof unitcommands / sizeof unitcommands[0])) return false;
    if (!inst) return true;
    switch (rec.command) {
    case ZQR_SET_DEFAULT_STORAGE_UNIT:
        try {
            if (inst->SetDefaultStorageUnit(rec.storageUnit)) {
                rec.result = 0;
                Log(3, "Setting default storage unit to '%s' for handle %d", rec.storageUnit.c_str(),
                    rec.handle);
            } else {
                rec.result = ZQR_RC_NO_STORAGE_UNIT;
            }
        } catch (const ZQRMgrException &e) {
            rec.result = e.code();
            Log(1, "%s", e.message().c_str());
        } catch (const std::bad_alloc &) {
            rec.result = ZQR_RC_NO_MEMORY;
        } catch (...) { // any other failure leaves the unit unset, reported so
            rec.result = ZQR_RC_NO_STORAGE_UNIT;
            Log(1, "Failed to set default storage unit to '%s' for handle %d", rec.storageUnit.c_str(),
                rec.handle);
        }
        return true;
    case ZQR_CREATE_LSU:
        inst->CreateLSU(rec.targetStorageUnit);
        return true;
    case ZQR_DELETE_LSU:
        inst->DeleteLSU(rec.targetStorageUnit);
        return true;
    case ZQR_RENAME_LSU:
        inst->RenameLSU(rec.storageUnit, rec.targetStorageUnit);
        return true;
    case ZQR_GETFSSTATS:
        inst->GetFileSystemStats(rec.fsStats);
        return true;
    case ZQR_GET_STORAGE_UNIT_COUNT:
        inst->GetStorageUnitCount(&rec.countOut);
        return true;
    case ZQR_GET_STORAGE_UNIT_LIST:
        inst->GetStorageUnitList(rec.listOut, &rec.countOut);
        return true;
    case ZQR_GET_STREAM_COUNT:
        inst->GetStreamCount(rec.streamCountOut, rec.queryFlag);
        return true;
    case ZQR_GET_UNIT_STREAM_COUNTS:
        inst->GetStorageUnitStreamCounts(rec.targetStorageUnit, rec.unitStreamCountsOut, rec.queryFlag);
        return true;
    case ZQR_CREATE_SNAPSHOT:
        inst->CreateSnapshot(rec.storageUnit, rec.snapshotName, rec.snapshotTime, rec.flags);
        return true;
    case ZQR_EXPIRE_SNAPSHOT:
        inst->ExpireSnapshot(rec.storageUnit, rec.snapshotName, rec.snapshotTime, rec.flags);
        return true;
    case ZQR_RENAME_SNAPSHOT:
        inst->RenameSnapshot(rec.storageUnit, rec.snapshotName, rec.newSnapshotName, rec.flags);
        return true;
    default: // ZQR_LIST_SNAPSHOTS
        // A refused record (no list or no entry area) must not read as a listing.
        if (!inst->ListSnapshots(rec.storageUnit, rec.snapshotListOut, rec.flags))
            rec.result = ZQR_RC_INVALID_ARG;
        return true;
    }
}

bool SessionMgr::DispatchDirs(APICALLS &rec, ZQRInstance *inst)
{
    static const uint32_t dircommands[] = {ZQR_MAKE_DIR,
                                           ZQR_RENAME,
                                           ZQR_DELETE_DIR,
                                           ZQR_FILE_STATS,
                                           ZQR_LINK_FILE,
                                           ZQR_UNLINK_FILE,
                                           ZQR_DIR_CHECK,
                                           ZQR_RMDIR,
                                           ZQR_RMDIR_START,
                                           ZQR_RMDIR_STATUS,
                                           ZQR_ENUMDIR,
                                           ZQR_MODUTIME,
                                           ZQR_OPENDIR,
                                           ZQR_CLOSEDIR,
                                           ZQR_READDIR,
                                           ZQR_FILE_ACCESS,
                                           ZQR_FILE_GET_SEGMENT_TYPE};
    if (!ServedHere(rec, inst, dircommands, sizeof dircommands / sizeof dircommands[0])) return false;
    if (!inst) return true;
    switch (rec.command) {
    case ZQR_MAKE_DIR:
        inst->MakeDir(rec.path1);
        break;
    case ZQR_RENAME:
        inst->Rename(rec.path1, rec.path2);
        break;
    case ZQR_DELETE_DIR:
        inst->DeleteDir(rec.path1);
        break;
    case ZQR_FILE_STATS:
        inst->GetFileStats(rec.path1, rec.statOut, rec.statOut2);
        break;
    case ZQR_LINK_FILE:
        inst->LinkFile(rec.path1, rec.path2, (uint32_t)rec.openFlags);
        break;
    case ZQR_UNLINK_FILE:
        inst->UnlinkFile(rec.path1);
        break;
    case ZQR_DIR_CHECK: {
        zqrpath path = rec.path1;
        stringlist names = rec.nameList;
        try {
            rec.flagOut = inst->DirCheck(path, names);
        } catch (const ZQRMgrException &e) {
            rec.flagOut = false;
            Detail("Could not determine if the VQDID has valid backups: %s", e.message().c_str());
        }
        break;
    }
    case ZQR_RMDIR: {
        zqrpath path = rec.path1;
        inst->RemoveDirectory(path);
        break;
    }
    case ZQR_RMDIR_START:
        rec.jobIdOut = 0;
        inst->RemoveDirStart(rec.path1, &rec.jobIdOut);
        break;
    case ZQR_RMDIR_STATUS: {
        uint8_t state = 0;
        inst->RemoveDirStatus(rec.path1, rec.jobId, rec.waitSeconds, &state);
        rec.flagOut = state == 1;
        break;
    }
    case ZQR_ENUMDIR: {
        zqrpath path = rec.path1;
        inst->EnumerateDir(path, rec.path2.path, rec.listOut, (uint32_t)rec.openFlags);
        break;
    }
    case ZQR_MODUTIME:
        inst->Utime(rec.path1, rec.accessTime, rec.modifyTime);
        break;
    case ZQR_OPENDIR: {
        rec.dirHandleOut = 0;
        zqrpath path = rec.path1;
        inst->OpenDir(path, &rec.dirHandleOut);
        break;
    }
    case ZQR_CLOSEDIR:
        inst->CloseDir(rec.dirHandle);
        break;
    case ZQR_READDIR:
        inst->ReadDir(rec.dirHandle, rec.dirEntry);
        break;
    case ZQR_FILE_ACCESS:
        rec.result = inst->CheckFileAccess(rec.path1, rec.flags);
        break;
    default: { // ZQR_FILE_GET_SEGMENT_TYPE
        uint32_t type = 0;
        rec.result = inst->FileGetSegmentType(rec.path1, type);
        if (rec.segmentTypeOut) *static_cast<uint32_t *>(rec.segmentTypeOut) = type;
        break;
    }
    }
    return true;
}

// ---- library start and stop ----

uint32_t SessionMgr::Initialize()
{
    if (m_Initialized) return 0;
    if (!m_zqp_init || !m_zqp_instance_create || !m_zqp_get_version || !m_zqp_log_init ||
        !m_zqp_exception_init)
        throw std::runtime_error("data target library entry points missing");
    if (m_Params.zqpInstance) {
        m_ZqpInstance = m_Params.zqpInstance;
    } else {
        int rc = m_zqp_init("zqrmgr");
        if (rc) {
            Log(1, "SessionMgr::Initialize: Unable to initialize zqp engine: %d", rc);
            return (uint32_t)rc;
        }
        memset(&m_ClientInfo, 0, sizeof(m_ClientInfo));
        if (AlternateClientMode()) {
            m_ClientInfo.type = 11;
            snprintf(m_ClientInfo.description, 128, "%s%s", alternate_prefix,
                     m_Params.applicationName.c_str());
        } else {
            m_ClientInfo.type = 3;
            snprintf(m_ClientInfo.description, 128, "%s", m_Params.applicationName.c_str());
        }
        rc = m_zqp_instance_create(m_Params.libraryMemorySize, &m_ClientInfo, &m_ZqpInstance);
        if (rc) {
            Log(1, "SessionMgr::Initialize: Unable to create zqp instance: %d", rc);
            return (uint32_t)rc;
        }
    }
    if (m_Params.flags & ZQR_FLAG_LIBRARY_LOG) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        unsigned long long ms =
            (unsigned long long)tv.tv_sec * 1000ULL + (unsigned long long)tv.tv_usec / 1000ULL;
        set_logpath(ustring::sprintf("%s/quoralink_plugin_%llu.log", m_Params.logDirectory.c_str(), ms));
        m_zqp_log_init(m_ZqpInstance, nullptr, quoralink_logger);
    }
    m_zqp_exception_init(m_ZqpInstance, zqr_panic_callback);
    m_Initialized = true;
    int rc = m_zqp_get_version(&m_Version);
    if (rc) return (uint32_t)rc;
    Detail("SessionMgr::Initialize: Initialized zqp engine.\n\tVersion: %d.%d.%d.%d Build: %s %s",
           m_Version.major, m_Version.minor, m_Version.patch, m_Version.engineering, m_Version.build,
           m_Params.applicationName.c_str());
    LogKind(3, 2, "Data target engine (%d.%d.%d.%d build %s)", m_Version.major, m_Version.minor,
            m_Version.patch, m_Version.engineering, m_Version.build);
    uint32_t result = 0;
    if (m_Version.major < 3) {
        Log(0,
            "Unsupported Data target engine v%d.%d is unsupported. The minimum supported version of  data "
            "target "
            "engine is v%d.%d.",
            m_Version.major, m_Version.minor, 3, 0);
        result = ZQR_RC_OLD_LIBRARY;
    }
    try {
        zqr_parallelrestoreutilsp utils(new zqr_parallelrestoreutils());
        utils->initialize(!(m_Params.flags & ZQR_FLAG_RESTORE_CLONE_OFF),
                          !(m_Params.flags & ZQR_FLAG_RESTORE_SECOND_OFF),
                          (m_Params.flags & ZQR_FLAG_RESTORE_THIRD_ON) != 0);
        m_RestoreUtils = utils;
    } catch (...) { // an optional feature: any failure of its start leaves it off
        m_RestoreUtils.release();
        Log(3, "Parallel restore cloning feature is not active.");
    }
    return result;
}

void SessionMgr::StopInstance(ZQRInstance *inst, const char *timeoutMessage)
{
    apicallsp r(new APICALLS());
    r->command = ZQR_SHUTDOWN;
    inst->Invoke(r);
    if (!inst->WaitExited(1000)) Log(2, "%s", timeoutMessage);
    delete inst;
}

uint32_t SessionMgr::Shutdown()
{
    for (ZQRInstance *inst : TakeAllInstances()) {
        inst->Shutdown();
        StopInstance(inst, "A zqr worker thread did not terminate during shutdown.");
    }
    if (!m_Initialized) return 0;
    int rc = zqp_instance_destroy(m_ZqpInstance);
    if (rc) Detail("SessionMgr::Shutdown: Unable to successfully destroy zqp instance. Error: %d", rc);
    rc = zqp_shutdown();
    if (rc == 0) {
        m_Initialized = false;
        return 0;
    }
    Detail("SessionMgr::Shutdown: Unable to successfully shutdown the zqp library. Error: %d", rc);
    return (uint32_t)rc;
}

// ---- connects ----

ZQRInstance *SessionMgr::NewInstance(int32_t handle)
{
    return new ZQRInstance(handle, (uint32_t)m_ZqpInstance, m_Params, this);
}

void SessionMgr::OnOpen(APICALLS &rec)
{
    if (!Connect(rec.zqrName, rec.zqrUser, rec.zqrPassword, rec.targetStorageUnit, fileref(), rec.handleOut,
                 rec.encryptionType))
        rec.result = ZQR_RC_NO_RESOURCE;
}

void SessionMgr::ConnectViaToken(APICALLS &rec)
{
    if (!Connect(rec.zqrName, ustring(), zqr_secretp(), ustring(), rec.buffer, rec.handleOut, 0))
        rec.result = ZQR_RC_NO_RESOURCE;
}

bool SessionMgr::Connect(const ustring &name, const ustring &user, const zqr_secretp &password,
                         const ustring &unit, const fileref &token, uint32_t &handleOut,
                         int64_t encryptionType)
{
    handleOut = (uint32_t)-1;
    if (token)
        Detail("SessionMgr::Connect via token ZQRName:%s handle:%p (%d)", name.c_str(), (void *)&handleOut,
               -1);
    else
        Detail("SessionMgr::Connect ZQRName:%s ZQRUser:%s ZQRPassword:******** handle:%p (%d)", name.c_str(),
               user.c_str(), (void *)&handleOut, -1);
    if (encryptionType == 1) m_Params.encryptionStrength = "NONE";
    if (encryptionType == 2) m_Params.encryptionStrength = "HIGH";
    ZQRInstance *inst = MakeInstance(name);
    if (!inst) return false;
    try {
        inst->Connect(name, user, password, unit, token);
    } catch (...) { // frees the instance for any failure, which goes on unchanged
        delete inst;
        throw;
    }
    Adopt(inst, handleOut);
    Detail("SessionMgr::Connect: Connected to ZQR: %s (handle count: %d)", name.c_str(), (int)handleOut);
    return true;
}

ZQRInstance *SessionMgr::MakeInstance(const ustring &name)
{
    ZQRInstance *inst = nullptr;
    try {
        inst = NewInstance(m_NextHandle);
    } catch (const std::bad_alloc &) {
        inst = nullptr;
    }
    if (!inst)
        Detail("SessionMgr::Connect: zqrInstance is NULL, failed to connect to ZQR: %s (%d)", name.c_str(),
               -1);
    return inst;
}

void SessionMgr::Adopt(ZQRInstance *inst, uint32_t &handleOut)
{
    Register(m_NextHandle, inst);
    handleOut = (uint32_t)m_NextHandle;
    m_NextHandle++;
    inst->MarkPrimary();
    inst->SeedStreams((uint32_t)inst->NextWorkerKey());
    inst->Initialize();
}

void SessionMgr::Disconnect(int32_t handle)
{
    std::vector<ZQRInstance *> all;
    pthread_mutex_lock(&m_InstancesLock);
    auto range = m_Instances.equal_range(handle);
    for (auto it = range.first; it != range.second; ++it)
        all.push_back(it->second);
    m_Instances.erase(handle);
    pthread_mutex_unlock(&m_InstancesLock);
    ZQRInstance *primary = nullptr;
    for (ZQRInstance *inst : all) {
        if (inst->IsPrimary()) {
            primary = inst;
            continue;
        }
        Detail("sessionmgr calling zqrInstance->Disconnect() for %p on cloned instance", (void *)inst);
        try {
            inst->Disconnect();
        } catch (const ZQRMgrException &e) {
            Log(2, "Worker zqrinstance disconnect: unexpected exception raised: %s in file %s at line %d",
                e.message().c_str(), e.file().c_str(), e.line());
        } catch (const std::exception &e) {
            Log(2, "Worker zqrinstance disconnect: unexpected exception raised: %s", e.what());
        } catch (...) { // one worker's failed disconnect must not keep the others connected
            Log(2, "Worker zqrinstance disconnect threw an exception");
        }
        StopInstance(inst, "A zqr worker thread did not terminate during disconnect.");
    }
    if (!primary) return;
    try {
        primary->Disconnect();
    } catch (...) { // stops the thread for any failure, which goes on unchanged
        Log(2, "Exception occurred during primary ZQR instance disconnection.");
        StopInstance(primary, "A ZQR primary thread did not exit during disconnection.");
        throw;
    }
    StopInstance(primary, "A ZQR primary thread did not exit during disconnection.");
}

// ---- process-level helpers ----

bool ZQR_IsSingleQueue()
{
    SessionMgr *m = zqr_sessionmgr();
    return m && m->IsSingleQueue();
}

bool ZQR_IsReadStreamFlag()
{
    SessionMgr *m = zqr_sessionmgr();
    return m && m->ReadStreamFlag();
}

void ZQR_SetLogCallback(zqr_log_callback callback)
{
    SessionMgr *m = zqr_sessionmgr();
    if (m && callback) m->m_LogCallback = callback;
}

bool ZQR_LogToZQOS(int32_t handle, const ustring &text)
{
    SessionMgr *m = zqr_sessionmgr();
    if (!m) return false;
    ZQRInstance *inst = m->FindByHandle(handle);
    if (!inst) return false;
    return inst->LogToZQOS(text);
}

// ---- the cloud manager ----

Cloud_SessionMgr::Cloud_SessionMgr(const zqr_params &params) : SessionMgr(params)
{
    // Without the object variant the entries stay null and the start fails before any call.
    const zqp_methods &lib = zqr_object_library();
    Detail(lib.zqp_init != nullptr ? "SessionMgr: CloudInstance loaded successfully"
                                   : "SessionMgr: loading failed");
    m_zqp_log_init = lib.zqp_log_init;
    m_zqp_instance_create = lib.zqp_instance_create;
    m_zqp_init = lib.zqp_init;
    m_zqp_get_version = lib.zqp_get_version;
    m_zqp_exception_init = lib.zqp_exception_init;
}

Cloud_SessionMgr::~Cloud_SessionMgr()
{
    // The sessions, which are cloud instances, end while this manager is still one.
    m_StopRequested.store(true);
    m_Queue->close();
    join();
    for (ZQRInstance *inst : TakeAllInstances())
        StopInstance(inst, "A zqr worker thread did not terminate during shutdown.");
}

ZQRInstance *Cloud_SessionMgr::NewInstance(int32_t handle)
{
    return new CloudInstance(handle, (uint32_t)m_ZqpInstance, m_Params, this);
}

void Cloud_SessionMgr::OnOpen(APICALLS &rec)
{
    m_CloudConfig = rec.cloudConfig;
    if (!ConnectCloud(m_CloudConfig, rec.handleOut)) rec.result = ZQR_RC_NO_RESOURCE;
}

bool Cloud_SessionMgr::ConnectCloud(const zqr_cloud_config &config, uint32_t &handleOut)
{
    handleOut = (uint32_t)-1;
    ZQRInstance *inst = MakeInstance(ustring());
    if (!inst) return false;
    try {
        inst->ConnectToCloud(config);
    } catch (...) { // frees the instance for any failure, which goes on unchanged
        delete inst;
        throw;
    }
    Adopt(inst, handleOut);
    Detail("SessionMgr::Connect: Connected to ZQR: (handle count: %d)", (int)handleOut);
    return true;
}
