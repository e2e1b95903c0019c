// ZQRInstance: one session with the appliance: one library connection, the
// appliance facts learnt when it connected, and one worker thread that
// carries out the call records queued to it. The session manager makes a
// primary instance per session handle and worker clones of it. CloudInstance
// is the instance of a cloud unit, whose connect entry comes from the
// object-storage library opened by name.
//
// Thread safety: records arrive from any thread through Invoke; the worker
// runs them one at a time. The manager thread calls the connect, disconnect
// and fact operations of a primary directly; they share only m_Connection
// (written before the worker starts) and read-only members with the worker.
// m_StatsMutex guards the throughput and idle counters.
#pragma once
#include "platform/quoralink/quoralink.h"
#include "quillet/base/mtex.h"
#include "quillet/base/sharedlib.h"
#include "quillet/options/threadbase.h"
#include "zqrmgr/jobqueue.h"
#include "zqrmgr/zqosversion.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqrapicalls.h"

#include <atomic>
#include <pthread.h>
#include <stdint.h>

// The connect configuration record the library takes (4352 bytes).
typedef zqp_connect_config_t zqr_connect_config;
static_assert(sizeof(zqr_connect_config) == 4352, "connect record layout");

// The process-wide number of the last worker clone made (0 before the first).
int32_t zqr_clone_counter();

class ZQRInstance : public threadbase
{
  public:
    // An unconnected instance serving session handle number.
    ZQRInstance(int32_t number, uint32_t zqpInstance, const zqr_params &params, ILog *log);
    // Joins the worker (it must have been told to stop).
    ~ZQRInstance() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // ---- life of the worker ----
    // Creates the queue and starts the worker thread. True.
    bool Initialize();
    // Queues rec to this worker and waits for it, except for ZQR_WRITE.
    // Returns rec's result; for a queued write 0 (its record is the worker's now).
    uint32_t Invoke(const apicallsp &rec);
    // Logs the stop; true.
    bool Shutdown();
    // Waits up to ms milliseconds for the worker to end; true when it has.
    bool WaitExited(unsigned ms);
    bool Exited() const { return m_Exited.load(); }
    void body() override;

    // ---- connection and facts ----
    // Opens the connection with user and password, or with a token.
    bool Connect(const ustring &host, const ustring &user, const zqr_secretp &password, const ustring &unit,
                 const fileref &token);
    // ZQR_MOPEN on a worker clone: connects with what was cloned from the primary.
    virtual bool ConnectWorker(APICALLS &rec);
    // Opens the connection of a cloud unit.
    bool ConnectToCloud(const zqr_cloud_config &config);
    // Closes the connection.
    bool Disconnect();
    bool GetSystemInfo(void *out, uint8_t refresh);
    bool GetCapability(void *out, uint8_t refresh);
    bool GetHAInfo(void *out, uint8_t refresh);
    ustring SystemVersionText();
    // The appliance version supports a feature (kinds 1, 2, 3).
    bool ZqosSupports(int kind) const;
    bool ZqosCompatible(uint32_t *code);
    bool LogToZQOS(const ustring &text);
    bool GetAuthToken(const stringlist &hosts, const std::vector<zqr_token_entry> &perms, uint32_t seconds,
                      uint8_t option, fileref &token, uint32_t *code);
    bool ExtendAuthToken(const fileref &token, uint32_t seconds, uint32_t *code);
    // Copies this primary's connection data into a new worker clone.
    void CloneZQRInstance(ZQRInstance *target);
    void CloneCloudInstance(ZQRInstance *target);
    // An empty unit takes the default storage unit.
    void fill_storage_unit(ustring &unit);
    // The library path record of p (valid while p lives).
    void create_zqp_path_t(zqrpath &p, zqp_path_t &out, bool fill);

    // Writes buffer to an open stream of this instance; a stream without its
    // write object is 4909 (streams are opened by the stream table's calls).
    void WriteStream(uint32_t stream, const fileref &buffer);

    // ---- throughput ----
    void MeasureThroughput(bool refresh, uint64_t *rate, uint64_t *bytes, double *seconds);
    void ResetThroughput();
    void SetThroughputCap(uint64_t cap);
    // Bytes the worker moved since the last throttle check (for the throttle's callers and tests).
    void AddBytesMoved(uint64_t n);

    // ---- small members ----
    uint32_t Key() const { return m_Key; }
    void SetKey(uint32_t key) { m_Key = key; }
    uint32_t NextStream() { return m_NextStream++; }
    void SetNextStream(uint32_t n) { m_NextStream = n; }
    // key := k; the process's random generator is seeded with k and the next
    // stream number becomes k + (next random value AND 0x0FFFFFFF) + 1.
    void SeedStreams(uint32_t k);
    int32_t NextWorkerKey() { return m_KeyCounter++; }
    void SetKeepAlive(bool on);
    ustring HostName() const { return m_Name; }
    int32_t Connection() const { return m_Connection; }
    int32_t InstanceNumber() const { return m_InstanceNumber; }
    int32_t CloneNumber() const { return m_CloneNumber; }
    bool IsPrimary() const { return m_Primary; }
    bool IsClone() const { return m_Clone; }
    void MarkPrimary()
    {
        m_Primary = true;
        m_InUse = true;
    }
    bool InUse() const { return m_InUse; }
    uint32_t Capability() const { return m_Capability; }
    const zqr_version_record &ZqosVersion() const { return m_ZqosVersion; }
    const ustring &DefaultStorageUnit() const { return m_DefaultStorageUnit; }
    void SetDefaultStorageUnitText(const ustring &u) { m_DefaultStorageUnit = u; }
    uint32_t WriteFailure() const { return m_WriteFailure.load(); }

  protected:
    // Carries out one record on the worker (the dispatch table).
    virtual void Dispatch(APICALLS &rec);
    // The queued write: dropped while flushing, else written.
    void QueuedWrite(APICALLS &rec);
    // The throttle before a data call.
    void Throttle(const APICALLS &rec);
    // The unhandled-failure path: fails rec (may be null; dispatched when its
    // handler ran) and drains the queue.
    void FailAndDrain(APICALLS *rec, bool dispatched);
    // Detail lines (level 6) when instance detail logging is on.
    void Detail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void LogHaInfo();
    // Fills the facts after a connect.
    void LearnFacts(bool user_given);

    uint32_t m_ZqpInstance;               // library instance handle
    int32_t m_Connection;                 // library connection, -1 until connected
    int32_t m_KeyCounter;                 // next worker key (1000, 1001, ...)
    ILog *m_Log;                          // the session manager's log
    ustring m_Name;                       // appliance host
    zqr_params m_Params;                  // copy of the connection parameters
    ustring m_DefaultStorageUnit;         // default storage unit
    JobQueue *m_Queue;                    // created by Initialize
    std::atomic<uint32_t> m_WriteFailure; // code of the latest failed queued write
    std::atomic<bool> m_Exited;           // the worker has ended
    std::atomic<bool> m_Flushing;         // queued writes are dropped
    ustring m_User;                       // user of the last connect
    zqr_secretp m_Password;               // password of the last connect, shared with clones
    fileref m_Token;                      // token of the last connect
    uint32_t m_Key;                       // key; the carried stream in multi-stream mode
    uint32_t m_NextStream;                // next stream handle
    bool m_InUse, m_Primary, m_Clone;     // state marks
    std::atomic<int64_t> m_PushTime;      // 100-ns units callers spent queueing
    std::atomic<uint32_t> m_PushCount;    // records queued
    int32_t m_InstanceNumber;             // session handle served
    int32_t m_CloneNumber;                // 0 for a primary
    zqp_system_info_t m_SystemInfo;       // last system information
    zqr_version_record m_ZqosVersion;     // appliance OS version
    zqp_ha_info_t m_HaInfo;               // last HA information
    bool m_HaInfoValid;                   // m_HaInfo came from a successful query
    uint32_t m_Capability;                // capability word
    bool m_DetailLog;                     // flag bit 5
    mtex m_StatsMutex;                    // guards the counters below
    mtex m_SliceLock;                     // slice lock of the copy-slice operations
    uint64_t m_ThroughputCap, m_StatsStart, m_BytesMoved, m_BytesBaseline, m_BytesSinceCheck;
    uint32_t m_IdleSeconds, m_BytesSinceIdle; // idle keep-alive counters
    bool m_KeepAlive;                         // starts true
    std::atomic<bool> m_StopRequested;        // the worker loop ends after the record in hand
    uint64_t m_NetworkBytes;                  // bytes the streams moved over the network (under m_StatsMutex)
    pthread_mutex_t m_ExitLock;               // guards the exit wait
    pthread_cond_t m_ExitCond;                // signalled when m_Exited is set
    typedef int (*connect_fn)(int, const char *, int, int, const void *, int *);
    typedef int (*stat_fn)(int, const zqp_path_t *, zqp_stat_t *);
    connect_fn m_ConnectFn; // zqp_connect_with_config
    stat_fn m_StatFn;       // zqp_stat
};

class CloudInstance : public ZQRInstance
{
    friend class ZQRInstance;

  public:
    CloudInstance(int32_t number, uint32_t zqpInstance, const zqr_params &params, ILog *log);
    ~CloudInstance() override;
    bool ConnectWorker(APICALLS &rec) override;
    zqr_cloud_config m_CloudConfig; // settings of the cloud connection

  private:
    sharedlib *m_Library; // libQuoralinkObj.so, owned
};
