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
#include "quillet/base/threadbase.h"
#include "zqrmgr/jobqueue.h"
#include "zqrmgr/zqosversion.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqrapicalls.h"

#include <atomic>
#include <map>
#include <pthread.h>
#include <stdint.h>

class ZQRIO_Read;
class ZQRIO_Write;

// One open stream of an instance. Direction 0 read, 1 write, 2 read of a
// multi-stream or container read, 3 write of a container; 0 and 2 hold a
// reader, 1 and 3 a writer. Owns its stream objects.
struct ChannelIO {
    ZQRIO_Read *reader;
    ZQRIO_Write *writer;
    int32_t direction;
    std::atomic<int> users{0}; // calls using it now (StreamUse); a close waits for them
    ChannelIO(ZQRIO_Read *r, ZQRIO_Write *w, int32_t d) : reader(r), writer(w), direction(d) {}
    ~ChannelIO();
    ChannelIO(const ChannelIO &) = delete;
    ChannelIO &operator=(const ChannelIO &) = delete;
};

// A stream found in an instance's table, in use while this lives. Streams are
// closed on the session manager's thread as well as on the instance's own, so
// a close takes the stream out of the table and then waits until its last use
// ends before it frees it. A call must not close a stream it holds in use.
class StreamUse
{
  public:
    explicit StreamUse(ChannelIO *c = nullptr) : c(c) {}
    ~StreamUse()
    {
        if (c != nullptr) c->users.fetch_sub(1);
    }
    StreamUse(StreamUse &&o) noexcept : c(o.c) { o.c = nullptr; }
    StreamUse(const StreamUse &) = delete;
    StreamUse &operator=(const StreamUse &) = delete;
    StreamUse &operator=(StreamUse &&) = delete;
    ChannelIO *operator->() const { return c; }
    explicit operator bool() const { return c != nullptr; }

  private:
    ChannelIO *c; // null when no stream was found
};

// The connect configuration record the library takes (4352 bytes).
typedef zqp_connect_config_t zqr_connect_config;
static_assert(sizeof(zqr_connect_config) == 4352, "connect record layout");

// The process-wide number of the last worker clone made (0 before the first).
int32_t zqr_clone_counter();

// The display name of an appliance path: unit, '/', path, double slashes folded.
ustring zqr_display_name(const zqrpath &p);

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
    // True when the record was handed to the thread (a queued write's outcome
    // then belongs to that thread); false when it was answered here.
    bool Invoke(const apicallsp &rec);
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
    // Closes every open stream, then the connection. A stream that did not
    // close cleanly (a failed last write or flush included) is logged at
    // level 1 and its code thrown once the connection is closed.
    bool Disconnect();
    bool GetSystemInfo(void *out, uint8_t refresh);
    bool GetCapability(void *out, uint8_t refresh);
    bool GetHAInfo(void *out, uint8_t refresh);
    ustring SystemVersionText();
    // The appliance version supports a feature (kinds 1, 2, 3).
    bool ZqosSupports(int kind) const;
    bool ZqosCompatible();
    bool LogToZQOS(const ustring &text);
    // The library's code (0 issued); the token goes to token. A refusal is
    // the call's answer, not a failure: it is returned, not thrown.
    uint32_t GetAuthToken(const stringlist &hosts, const std::vector<zqr_token_entry> &perms,
                          uint32_t seconds, uint8_t option, fileref &token);
    // The library's code (0 extended).
    uint32_t ExtendAuthToken(const fileref &token, uint32_t seconds);
    // Copies this primary's connection data into a new worker clone.
    void CloneZQRInstance(ZQRInstance *target);
    void CloneCloudInstance(ZQRInstance *target);
    // An empty unit takes the default storage unit.
    void fill_storage_unit(ustring &unit);
    // The library path record of p (valid while p lives).
    void create_zqp_path_t(zqrpath &p, zqp_path_t &out, bool fill);

    // ---- storage units, snapshots and stream counters ----
    // Sets the default storage unit once (the same name in any letter case is accepted again).
    bool SetDefaultStorageUnit(const ustring &name);
    bool CreateLSU(const ustring &name);
    bool DeleteLSU(const ustring &name);
    bool RenameLSU(const ustring &oldName, const ustring &newName);
    // The appliance's seven file-system values, as the library gives them.
    bool GetFileSystemStats(uint64_t out[7]);
    // The number of storage units, and their names appended to names (at most 100).
    bool GetStorageUnitCount(uint32_t *count);
    bool GetStorageUnitList(stringlist &names, uint32_t *count);
    // Nine appliance stream counters into out (may be null); refresh asks the appliance.
    bool GetStreamCount(void *out, uint8_t refresh);
    // Six stream counters of unit into out (may be null); an empty unit is 4913.
    bool GetStorageUnitStreamCounts(const ustring &unit, void *out, uint8_t refresh);
    bool CreateSnapshot(const ustring &unit, const ustring &name, uint64_t time, uint32_t flags);
    bool ExpireSnapshot(const ustring &unit, const ustring &name, uint64_t time, uint32_t flags);
    bool RenameSnapshot(const ustring &unit, const ustring &oldName, const ustring &newName, uint32_t flags);
    // Hands the caller's list record to the library; false (no code) for a missing record or entry area.
    bool ListSnapshots(const ustring &unit, void *list, uint32_t flags);

    // ---- files and directories (queued on the manager, or called directly) ----
    // Paths are filled with the default storage unit where it is empty.
    bool OpenDir(zqrpath &path, uint32_t *handle);
    bool ReadDir(uint32_t handle, void *entry);
    bool CloseDir(uint32_t handle);
    bool isDirectory(zqrpath &path);
    // The directory holds at least one subdirectory.
    bool hasDirectories(zqrpath &path);
    // Appends "path,mtime,.dir" / "path,mtime,.file" of the entries that pass
    // pattern and flags (0x1 dirs, 0x2 files, 0x10 prefix, 0x20 equal).
    bool EnumerateDir(zqrpath &path, const ustring &pattern, stringlist &out, uint32_t flags);
    // A subdirectory (not in skip, any case) holds a subdirectory.
    bool DirCheck(zqrpath &path, const stringlist &skip);
    // Makes the directory and every missing one above it (mode 0750).
    bool MakeDir(zqrpath &path);
    // Makes the directory holding path; false for an empty path.
    bool CreatePath(zqrpath &path);
    // Removes the tree from the host; fails when the directory itself is still there.
    bool RemoveDirectory(zqrpath &path);
    bool DeleteDir(zqrpath &path);
    bool RemoveDirStart(zqrpath &path, uint64_t *job);
    bool RemoveDirStatus(zqrpath &path, uint64_t job, uint32_t timeout, uint8_t *state);
    bool UnlinkFile(zqrpath &path);
    // Flag 0x1000 makes the directory of to first.
    // Whole-file copies on the appliance (flags 0x400 overwrite, 0x1000 make the directory).
    bool Clone(zqrpath &from, zqrpath &to, uint32_t flags);
    bool CloneGeneric(zqrpath &from, zqrpath &to, uint32_t flags);
    // A clone as an appliance job (empty units are 4913, not filled); its state is asked for by CloneStatus.
    bool CloneStart(zqrpath &from, zqrpath &to, uint32_t flags, uint64_t *job);
    bool CloneStatus(zqrpath &from, zqrpath &to, uint64_t job, uint32_t timeout, uint8_t *state);

    // ---- slices, stitches and replication (appliance-side copies) ----
    // A new file dest of one region of source, by synthesis under the slice
    // lock. Never throws: false with the code in *failure (may be null).
    bool CopySlice(zqrpath &source, const zqp_region_t *region, zqrpath &dest, bool synthFlags, bool fss,
                   uint32_t *failure);
    // Adds a region of source at offset of dest, kept open in *destStream
    // (-1: opened now, taking the slice lock); an offset of 2^60 or more
    // closes it and lets the lock go, as does any failure. Never throws.
    bool JoinSlice(zqrpath &dest, uint32_t *destStream, bool fss, uint64_t offset, zqrpath &source,
                   const zqp_region_t *region);
    // Appends source's {0, length} at offset of dest, kept open in *destStream for the caller to close.
    bool PackFile(zqrpath &dest, uint32_t *destStream, uint64_t offset, zqrpath &source, uint64_t length);
    // A new file dest of one region of source.
    bool UnpackFile(zqrpath &source, const zqp_region_t *region, zqrpath &dest);
    // Whether a copy of path to destHost can be synthesised from files there (each out may be null).
    bool GetFilecopySynthInfo(zqrpath &path, const ustring &destHost, uint8_t *use, uint64_t *baseCount,
                              uint64_t *usable);
    // Copies one file to dest's appliance by the appliances' file copy; true
    // also when the callback stopped it.
    bool ReplicateTo(ZQRInstance *dest, zqrpath &from, zqrpath &to, zqr_progress_callback progress);
    bool LinkFile(zqrpath &from, zqrpath &to, uint32_t flags);
    bool Utime(zqrpath &path, uint64_t accessTime, uint64_t modifyTime);
    // The library's code: 0 allowed, 5004 absent.
    uint32_t CheckFileAccess(zqrpath &path, uint32_t mode);
    // Makes the destination's directory once when it is missing.
    bool Rename(zqrpath &from, zqrpath &to);
    // Stat record and compression statistics (each may be null).
    bool GetFileStats(zqrpath &path, void *statOut, void *compOut);
    // The library's code; the segment type goes to type.
    uint32_t FileGetSegmentType(zqrpath &path, uint32_t &type);
    // The checksum the appliance keeps for the whole file into buffer; its kind.
    uint32_t ChecksumFile(zqrpath &path, void *buffer, uint64_t length);
    bool GetFileStorageTier(zqrpath &path, int32_t *tier);
    bool MarkFileToCloud(zqrpath &path);
    bool UnMarkFileToCloud(zqrpath &path);
    bool RecallFileStart(zqrpath &path);
    bool RecallFileStop(zqrpath &path);
    bool RecallFileStatus(zqrpath &path, uint64_t *value, uint8_t *state);

    // ---- stream table ----
    // Opens a stream under the next stream number (directions 0 to 3).
    virtual bool OpenStream(zqrpath &path, uint64_t extraFlags, uint32_t direction, uint32_t *stream);
    // Opens this worker's one stream under its key, with the call's options.
    virtual bool OpenMStream(zqrpath &path, uint64_t extraFlags, uint32_t direction, uint32_t *stream,
                             const std::map<ustring, ustring> &options);
    // Opens a read stream (direction 2) under the next read-stream number.
    virtual bool OpenMStreamRead(zqrpath &path, uint64_t extraFlags, uint32_t direction, uint32_t *stream);
    bool CloseStream(uint32_t stream);
    bool CloseMStream(uint32_t stream);
    bool CloseMStreamRead(uint32_t stream);
    // The same closes for cleanup roads, which must not throw: failures
    // logged and answered false.
    bool NoFailCloseStream(uint32_t stream);
    bool NoFailCloseMStream(uint32_t stream);
    bool NoFailCloseMStreamRead(uint32_t stream);
    // The open stream of a handle in use, or an empty use.
    StreamUse FindStream(uint32_t stream);
    size_t StreamCount();
    // A keep-alive flush on every write stream, stopping at the first failure.
    void KeepAliveStreams();

    // ---- calls on open streams ----
    // Appends buffer to a write stream; a refusal (no writer, over 1 MiB) is thrown.
    void WriteStream(uint32_t stream, const fileref &buffer);
    bool ReadStream(uint32_t stream, fileref &buffer);
    bool ReadBlocks(uint32_t stream, fileref &buffer, uint64_t offset, uint64_t length, uint64_t *bytesRead,
                    bool *atEnd);
    bool WriteBlocks(uint32_t stream, const fileref &buffer, uint64_t offset, uint64_t length,
                     uint64_t *bytesWritten);
    bool SynthesizeFile(uint32_t source, uint32_t stream, uint64_t offset, uint64_t count, uint64_t expected,
                        void *regions, int32_t option, uint64_t *synthesized);
    bool GetFileStats(int32_t handle, uint32_t stream, void *stat, void *comp);
    bool GetChecksumInfo(uint32_t stream, void *checksum, uint32_t *kind, uint32_t *length);
    bool GetOpenFileStats(uint32_t stream, uint32_t flags, void *out);
    bool GetOpenFileReadStats(uint32_t stream, uint32_t flags, void *out);
    bool GetZQRInstanceIOStats(uint32_t stream, bool write, void *out);
    bool Cancel(uint32_t stream);
    // The library's code of the change on the stream's file.
    uint32_t FileChmod(uint32_t stream, uint32_t mode);
    uint32_t FileTruncate(uint32_t stream, uint64_t length);
    bool GetTransferStats(uint32_t stream, uint64_t *bytes, uint64_t *ticks);
    bool Flushing() const { return m_Flushing.load(); }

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
    bool InUse() const { return m_InUse.load(); }
    void SetInUse(bool v) { m_InUse.store(v); }
    uint32_t Capability() const { return m_Capability; }
    const zqr_version_record &ZqosVersion() const { return m_ZqosVersion; }
    const ustring &DefaultStorageUnit() const { return m_DefaultStorageUnit; }
    void SetDefaultStorageUnitText(const ustring &u) { m_DefaultStorageUnit = u; }
    uint32_t WriteFailure() const { return m_WriteFailure.load(); }

  protected:
    // Carries out one record on the worker (the dispatch table).
    void Dispatch(APICALLS &rec);
    // The commands on open streams; false for a command that is none of them.
    bool DispatchStream(APICALLS &rec);
    // The slice, stitch and synthesis-information commands; false for a command that is none of them.
    bool DispatchCopies(APICALLS &rec);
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
    // The read stream object of a new stream (a cloud read stream in a CloudInstance).
    virtual ZQRIO_Read *NewReader(const zqrpath &path, const zqr_params &params);
    // OpenStream (multi false: next m_KeyCounter value, no options) and OpenMStream (under m_Key).
    bool OpenCommon(zqrpath &path, uint64_t extraFlags, uint32_t direction, uint32_t *stream,
                    const std::map<ustring, ustring> &options, bool multi);
    // CloseStream (multi false) and CloseMStream.
    bool CloseCommon(uint32_t stream, bool multi);
    // Closes every stream of the table: read streams and other handles in
    // ascending order, this worker's own stream (m_Key) last. Each failure is
    // logged at level 1 under who; the first failure's code, 0 when none.
    uint32_t CloseAllStreams(const char *who);
    // The stream of a handle taken out of the table (null when absent).
    ChannelIO *TakeStream(uint32_t stream);
    void PutStream(uint32_t stream, ChannelIO *c);
    // The storage unit query behind the count and the list; appends to names when given.
    uint32_t QueryStorageUnits(stringlist *names);
    // The access code of a path with mode 0 (4909 when the check itself failed).
    uint32_t ExistenceCode(const ustring &unit, const ustring &path);
    // Removes what a directory holds, depth first; counts what could not be removed.
    void RemoveContents(const ustring &unit, const ustring &path, uint32_t &failures);
    // One storage-tier library call; a failure raises its code with the code's text.
    template <class Fn> bool TierCall(const char *prefix, zqrpath &path, Fn call);
    // The storage-tier commands on the worker; false for a command that is none of them.
    bool DispatchTier(APICALLS &rec);
    // The streams' network byte totals (the caller holds m_StatsMutex).
    uint64_t StreamNetworkBytes();
    // A new stream's name for messages and its parameter copy.
    zqr_params StreamParams(uint64_t extraFlags) const;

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
    std::atomic<bool> m_InUse;            // a stream is carried (cleared by its close on the worker)
    bool m_Primary, m_Clone;              // state marks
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
    uint64_t m_StreamCounts[9];               // appliance stream counters of the last refresh
    uint64_t m_UnitStreamCounts[6];           // unit stream counters of the last refresh
    std::map<uint32_t, ChannelIO *> m_Streams; // the stream table
    mtex m_StreamLock;          // guards m_Streams (single mode changes it on the manager thread)
    pthread_mutex_t m_ExitLock; // guards the exit wait
    pthread_cond_t m_ExitCond;  // signalled when m_Exited is set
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
    ZQRIO_Read *NewReader(const zqrpath &path, const zqr_params &params) override;
    zqr_cloud_config m_CloudConfig; // settings of the cloud connection
};
