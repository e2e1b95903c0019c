// SessionMgr: the one manager of appliance sessions in a process. It owns the
// appliance library's instance, a thread of its own with a call queue, and
// every session instance: a primary per session handle and the worker clones
// of it. Cloud_SessionMgr is the same manager for cloud units, whose five
// start-up entries come from the object-storage library opened by name.
//
// Thread safety: Invoke, FindByHandle, FindInstance and the accessors may be
// called on any thread; the instance map changes only on the manager thread
// and is guarded by its own lock. The library's panic callback only marks
// the exception state; the manager thread then fails its calls and shuts the
// sessions down itself.
#pragma once
#include "platform/quoralink/quoralink.h"
#include "quillet/base/threadbase.h"
#include "zqrmgr/jobqueue.h"
#include "zqrmgr/zqr_parallelrestoreutils.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqrapicalls.h"

#include <atomic>
#include <map>
#include <pthread.h>
#include <stdint.h>
#include <vector>

class ZQRInstance;

class SessionMgr : public threadbase, public ILog
{
  public:
    // Defaults: memory size 0x4000000, queue capacity 4, stream buffer 0x40000, name "zqrmgr".
    SessionMgr();
    explicit SessionMgr(const zqr_params &params);
    ~SessionMgr() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Queues rec and waits for it, except for ZQR_WRITE. Any thread.
    // True when the record was handed to the thread (a queued write's outcome
    // then belongs to that thread); false when it was answered here.
    bool Invoke(const apicallsp &rec);
    // The primary of a handle, or null.
    ZQRInstance *FindByHandle(int32_t handle);
    // The instance of a handle whose key is the stream, or null.
    ZQRInstance *FindInstance(int32_t handle, uint32_t stream);
    // Instances registered now (all handles).
    size_t InstanceCount();

    // Enters the exception state (also the ILog hook of an instance's failure).
    virtual void EnterExceptionState();
    void OnUnhandledFailure() override { EnterExceptionState(); }
    bool InExceptionState() const { return m_ExceptionState.load(); }
    // Handler of ZQR_OPEN and CLOUD_OPEN.
    virtual void OnOpen(APICALLS &rec);
    // Handler of ZQR_OPEN_MSTREAM and CLOUD_OPEN_MSTREAM: the stream goes to a worker of its own.
    void OnOpenMStream(APICALLS &rec);
    // A free worker of handle (reused, or a new clone of the primary), marked
    // in use and keyed; 0, or the failure code with out null.
    uint32_t allocate_zqrWInstance(int32_t handle, ZQRInstance *&out);
    // Handler of ZQR_COPYSLICE: forwarded to the primary's worker.
    void OnCopySlice(APICALLS &rec);
    // Handlers of ZQR_MREPLICATE (waits) and ZQR_MREPLICATE_ASYNC (hands back a context).
    void OnMReplicate(APICALLS &rec);
    // Handler of ZQR_MREPLICATE_STATUS: ends a finished context and clears the caller's pointer.
    void OnMReplicateStatus(APICALLS &rec);
    // Logs the rate of every instance moving 1000 bytes a second or more.
    void BandwidthReport();
    void body() override;

    // ---- manager-thread operations ----
    uint32_t Initialize();
    bool Connect(const ustring &name, const ustring &user, const zqr_secretp &password, const ustring &unit,
                 const fileref &token, uint32_t &handleOut, int64_t encryptionType);
    void ConnectViaToken(APICALLS &rec);
    void Disconnect(int32_t handle);
    uint32_t Shutdown();

    // ---- accessors ----
    bool IsSingleQueue() const { return (m_Params.flags & ZQR_FLAG_SINGLE_QUEUE) != 0; }
    bool ReadStreamFlag() const { return (m_Params.flags & ZQR_FLAG_READ_STREAM) != 0; }
    uint32_t ReplicationKind() const { return (m_Params.flags & ZQR_FLAG_REPLICATION_KIND) ? 1 : 0; }
    bool GetSlowConnectWarned() const { return m_SlowConnectWarned.load(); }
    void SetSlowConnectWarned(bool v) { m_SlowConnectWarned.store(v); }
    void SetReadOpenOption(bool on);
    void SetSecureConnection(bool on) { m_Params.secureConnection = on ? 1 : 0; }
    const zqr_params &Params() const { return m_Params; }
    bool Initialized() const { return m_Initialized; }
    const zqp_version_t &Version() const { return m_Version; }
    int32_t ZqpInstance() const { return m_ZqpInstance; }
    // The parallel-restore helper, empty until Initialize made it (or when it could not be made).
    zqr_parallelrestoreutilsp RestoreUtils() const { return m_RestoreUtils; }
    // Switches the client kind of the next Initialize to the alternate client (11).
    static void SetAlternateClientMode(bool on);
    static bool AlternateClientMode();
    // The path of the library log file ("" until one was set).
    static ustring LibraryLogPath();
    static void SetLibraryLogPath(const ustring &path);

  protected:
    // Runs one record's handler on the manager thread.
    void Dispatch(APICALLS &rec);
    // The write handling of single-queue mode.
    void HandleWrite(APICALLS &rec);
    // The unhandled-failure path: fails rec (may be null; dispatched when its
    // handler ran) and drains the queue.
    void FailAndDrain(APICALLS *rec, bool dispatched);
    // Registers a connected instance under a handle.
    void Register(int32_t handle, ZQRInstance *inst);
    // Empties the instance map and gives its instances, primaries first per handle.
    std::vector<ZQRInstance *> TakeAllInstances();
    // A new instance for the next handle, or null (logged) when it cannot be made.
    ZQRInstance *MakeInstance(const ustring &name);
    // Registers a connected instance as the primary of the next handle and starts its worker.
    void Adopt(ZQRInstance *inst, uint32_t &handleOut);
    // Stops one instance: ZQR_SHUTDOWN straight to it and a bounded wait for its end; then deletes it.
    void StopInstance(ZQRInstance *inst, const char *timeoutMessage);
    void Detail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Runs a stream command of the primary on this thread (single-queue mode); false for none.
    bool DispatchStream(APICALLS &rec, ZQRInstance *inst);
    // Storage unit, snapshot and stream-counter commands; false for a command that is none of them.
    bool DispatchUnits(APICALLS &rec, ZQRInstance *inst);
    // File and directory commands; false for a command that is none of them.
    bool DispatchDirs(APICALLS &rec, ZQRInstance *inst);
    bool DispatchClones(APICALLS &rec, ZQRInstance *inst);
    // Makes the instance of a connect (a CloudInstance for cloud managers).
    virtual ZQRInstance *NewInstance(int32_t handle);

    zqr_parallelrestoreutilsp m_RestoreUtils;          // parallel-restore helper, from Initialize
    zqr_params m_Params;                               // the manager's copy of the parameters
    std::multimap<int32_t, ZQRInstance *> m_Instances; // handle to instances, primary first
    pthread_mutex_t m_InstancesLock;                   // guards m_Instances
    JobQueue *m_Queue;                                 // the manager's call queue
    int32_t m_NextHandle;                              // next session handle, from 1
    int32_t m_ZqpInstance;                             // library instance
    zqp_client_info_t m_ClientInfo;                    // client registration
    zqp_version_t m_Version;                           // library version
    bool m_Initialized;                                // library engine initialised
    bool m_Flushing;                                   // ZQR_CANCEL seen: writes are dropped
    std::atomic<uint32_t> m_WriteFailure;              // latest failed write on this thread
    std::atomic<bool> m_ExceptionState;                // every Invoke is refused
    std::atomic<bool> m_PanicRaised;                   // the library panicked: shut down after the drain
    uint64_t m_BandwidthCap;                           // per-worker cap, 0 = none
    std::atomic<bool> m_SlowConnectWarned;             // slow-connection warning given
    std::atomic<bool> m_StopRequested;                 // the loop ends after the record in hand
    bool m_StageInformed;                              // the library was told the run stopped
    // The five start-up entries (zqrmgr/zqplibrary.h: linked, or the object variant's).
    int (*m_zqp_init)(const char *);
    int (*m_zqp_instance_create)(int, const zqp_client_info_t *, int *);
    int (*m_zqp_get_version)(zqp_version_t *);
    int (*m_zqp_log_init)(int, const char *, zqp_callback_t);
    int (*m_zqp_exception_init)(int, zqp_callback_t);

    friend int zqr_panic_callback(void *, const char *, int);
};

class Cloud_SessionMgr : public SessionMgr
{
  public:
    explicit Cloud_SessionMgr(const zqr_params &params);
    ~Cloud_SessionMgr() override;
    void OnOpen(APICALLS &rec) override;
    bool ConnectCloud(const zqr_cloud_config &config, uint32_t &handleOut);

  protected:
    ZQRInstance *NewInstance(int32_t handle) override;

  private:
    zqr_cloud_config m_CloudConfig; // configuration of the last cloud connect
};

// ---- process-wide state ----
// The process's session manager, or null.
SessionMgr *zqr_sessionmgr();
void zqr_set_sessionmgr(SessionMgr *m);
bool zqr_sessionmgr_exists();
// Manager detail logging (flag bit 4 of the last manager constructed).
bool zqr_manager_detail();

// The library's panic callback: marks the exception state, nothing more.
int zqr_panic_callback(void *context, const char *text, int level);
// The library's log callback (the context is not used): a line of level 0
// to 4 goes to the session manager's log at level 6 with its level's
// "[Quoralink]-..." prefix, when a manager exists; every line is appended,
// with the time, to the library log file. 0 when that file cannot be
// opened, else the result of closing it.
int quoralink_logger(void *context, const char *text, int level);

bool ZQR_IsSingleQueue();
bool ZQR_IsReadStreamFlag();
void ZQR_SetLogCallback(zqr_log_callback callback);
bool ZQR_LogToZQOS(int32_t handle, const ustring &text);
