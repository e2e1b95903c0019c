// zqr_replthread: the copy of one slice (or one whole file) of a replication,
// on a thread of its own over a pair of worker sessions (one on each
// appliance) that belongs to it for its whole run. The appliances move the
// data with their file copy; the thread starts, polls and stops it and posts
// progress through the caller's callback.
//
// Thread safety: initializeWork before start; the thread writes its result
// and counters, then the done flag; collectStats and result are read by the
// replicator only after isDone answered true. The cancel byte is
// written by the progress callback on this thread.
#pragma once
#include "quillet/base/threadbase.h"
#include "zqrmgr/zqr_slicer.h"

#include <atomic>
#include <stdint.h>

// Reasons of the replication progress callback.
enum : uint64_t {
    ZQR_STATS_FILE_COUNT = 0,      // value 1: one more file
    ZQR_STATS_PRIMARY_BYTES = 1,   // bytes about to be replicated
    ZQR_STATS_ZQSENT_BYTES = 2,    // bytes sent (or a keep-alive count of 1)
    ZQR_STATS_ISPRESENT_BYTES = 3, // bytes the target already held
    ZQR_STATS_CHECK_CANCEL = 4,    // value 0: a chance to cancel
};

class zqr_replthread : public threadbase
{
  public:
    explicit zqr_replthread(ILog *log);
    ~zqr_replthread() override;

    // Copies the slice record; true.
    bool initializeWork(ZQRInstance *source, ZQRInstance *target, const zqr_slicerecord &slice, bool stats,
                        zqr_progress_callback progress);
    void body() override;
    // The done flag; result() is valid once it is true.
    bool isDone() const;
    // The copy's code, 0 when it succeeded; read only after isDone answered true.
    uint32_t result() const { return m_Result; }
    // The piece is a slice (NCR or Range-Replication), not a whole file.
    bool isSlice() const;
    // Adds original, precompression and network bytes to totals[0..2] and zeroes its own.
    void collectStats(uint64_t totals[3]);
    // Hands one event to the callback unless there is none or *cancel is set.
    void postReplicationStats(uint64_t reason, uint64_t value, uint8_t *cancel);

    // The wait between two start attempts, 10000 ms unless a test shortened it.
    static uint32_t startRetryWaitMs();
    static void setStartRetryWaitMs(uint32_t ms);

  private:
    void replicateSlice();
    bool cancelled() const { return __atomic_load_n(&m_Cancel, __ATOMIC_ACQUIRE) != 0; }

    ILog *m_Log;
    zqr_progress_callback m_Progress;
    ZQRInstance *m_Source, *m_Target; // worker sessions, not owned
    ustring m_SourceUnit, m_TargetUnit, m_SourcePath, m_TargetPath;
    uint64_t m_Length, m_Offset;
    uint32_t m_Result;
    uint32_t m_Kind;
    bool m_First;
    uint8_t m_Cancel; // the byte handed to the callback
    std::atomic<bool> m_Started, m_Done;
    bool m_Stats; // file-copy statistics supported
    uint64_t m_Original, m_Precompression, m_Network;
    uint32_t m_Id; // from 1, process-wide
    zqr_repl_trace m_Trace;
};

typedef refcounter<zqr_replthread> zqr_replthreadp;
