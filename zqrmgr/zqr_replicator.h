// zqr_replicator: the replication of a list of backup files from one
// appliance (the source) to another (the target) by the appliances' own file
// copy. The session manager builds one for each replication call: it checks
// and keeps the request (initializeWork), plans the work (getSliceCount: file
// sizes, hard links of files an earlier replication already left unchanged on
// the target, a slicer per file), takes a pair of worker sessions per stream
// (initializeWorkerInstances), and then, on its own thread, runs the slices on
// replication threads, largest first, and stitches and cleans every sliced
// file. MReplicateCtxt keeps a replicator and its workers between the calls of
// an asynchronous replication.
//
// Thread safety: initializeWork, getSliceCount and initializeWorkerInstances
// run on the session manager's thread before start; afterwards only isDone is
// called from outside. The done flag is written last and read first.
#pragma once
#include "quillet/base/threadbase.h"
#include "zqrmgr/zqr_replthread.h"
#include "zqrmgr/zqr_slicer.h"

#include <atomic>
#include <stdint.h>
#include <vector>

// The base-file search: directories of earlier replications on the target
// (names of 15 hexadecimal digits) that may hold an unchanged copy of a file.
class repl_optimizer : public countptr
{
  public:
    // keep: how many directories to search (0: none).
    repl_optimizer(ZQRInstance *target, const zqrpath &base, uint32_t keep);
    // Lists the base directory and keeps the newest `keep` names.
    void prepare();
    // The path of an unchanged copy of name (40 upper-case hexadecimal
    // digits) with this size and time, or "".
    ustring findBase(const ustring &name, uint64_t size, uint32_t mtime);
    const stringlist &kept() const { return m_Kept; }

  private:
    ZQRInstance *m_Target; // not owned
    zqrpath m_Base;        // target working unit, base directory
    uint32_t m_Keep;
    stringlist m_Kept; // in descending name order
    bool m_Ready;
};

typedef refcounter<repl_optimizer> repl_optimizerp;

class zqr_replicator : public threadbase
{
  public:
    explicit zqr_replicator(ILog *log);
    ~zqr_replicator() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Keeps the request; false (logged) for a missing storage unit or a
    // working directory on another unit than its directory.
    bool initializeWork(ZQRInstance *source, ZQRInstance *target, const zqrpath &sourceDir,
                        const zqrpath &targetDir, const zqrpath &sourceWork, const zqrpath &targetWork,
                        const ustring &basePath, const stringlist &sourceNames, const stringlist &targetNames,
                        uint32_t bits, uint32_t streams, uint32_t sliceFactor, uint32_t slicingFactor,
                        uint32_t optimizationFactor, zqr_progress_callback progress);
    // Plans the work; the number of full-length slices (0: nothing can run).
    uint32_t getSliceCount();
    // Copies of the worker lists; the parallel streams are the shorter one's length.
    void initializeWorkerInstances(const std::vector<ZQRInstance *> &sources,
                                   const std::vector<ZQRInstance *> &targets);
    void body() override;
    // The done flag; once it is set, a replication that failed throws
    // ZQRMgrException of its result code.
    bool isDone() const;

    // Bytes of one slice for `total` bytes to replicate.
    uint64_t sliceLength(uint64_t total);
    uint32_t id() const { return m_Id; }
    uint32_t resultCode() const { return m_Result.load(); }
    const std::vector<zqr_slicerecord> &sliceRecords() const { return m_SliceList; }

  private:
    bool filecopyStatsSupported();
    bool getFileStats();
    bool doReplicate();
    bool doWork();
    void post(uint64_t reason, uint64_t value);
    bool cancelled() const { return __atomic_load_n(&m_Cancel, __ATOMIC_ACQUIRE) != 0; }

    ILog *m_Log; // the session manager's, not owned
    zqr_progress_callback m_Progress;
    ZQRInstance *m_Source, *m_Target; // main sessions, not owned
    std::vector<ZQRInstance *> m_SourceWorkers, m_TargetWorkers;
    zqrpath m_SourceDir, m_Base, m_SourceWork, m_TargetWork;
    stringlist m_SourceNames, m_TargetNames;
    uint32_t m_B;     // base directories to search
    uint32_t m_Bits;  // control bits
    uint8_t m_Cancel; // the byte handed to the callback
    std::atomic<bool> m_Started, m_Done;
    bool m_StatsSupported;
    uint32_t m_Streams, m_SliceFactor, m_SlicingFactor, m_OptimizationFactor, m_P;
    int32_t m_SourceConnection, m_TargetConnection;
    ustring m_SourceUnit, m_TargetUnit;
    std::vector<zqr_filerecord> m_Files;
    uint64_t m_Total;
    std::vector<zqr_slicerp> m_Slicers; // one slot per file, empty for a hard-linked file
    uint32_t m_SlicerCount;
    uint64_t m_SliceLength;
    std::vector<zqr_slicerecord> m_SliceList;
    std::vector<ustring> m_BasePaths;
    repl_optimizerp m_Optimizer;
    uint64_t m_BytesToReplicate;
    std::vector<zqr_replthreadp> m_Threads; // one slot per parallel stream
    uint64_t m_Totals[3];                   // original, precompression, network bytes
    std::atomic<bool> m_Failed;
    std::atomic<uint32_t> m_Result;
    uint32_t m_Id;
    zqr_repl_trace m_Trace;
};

typedef refcounter<zqr_replicator> zqr_replicatorp;

// The context of an asynchronous replication: the replicator and the worker
// sessions it runs on, until the status call finds it done.
class MReplicateCtxt : public countptr
{
  public:
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    std::vector<ZQRInstance *> sourceWorkers, targetWorkers; // not owned
    zqr_replicatorp replicator;
};
