// The copy of one replication piece between two appliances by their own file
// copy, polled from the host in windows of 20 MiB.
#define ZQR_UNIT "zqrmgr/zqr_replthread"
#include "zqrmgr/zqr_replthread.h"

#include "liblocal/kp_funcname.h"
#include "zqrmgr/zqrfilecopy.h"
#include "zqrmgr/zqrinstance.h"
#include "zqrmgr/zqrprint.h"

#include <new>
#include <stdarg.h>
#include <time.h>

namespace
{

std::atomic<uint32_t> g_replthread_ids{0};
std::atomic<uint32_t> g_start_retry_wait_ms{10000};

// Replication targets are readable by the owner's group only.
const int REPLICA_MODE = 0600; // a replica is as private as its backup

const uint32_t START_ATTEMPTS = 1080;

// Sleeps ms in slices of at most 100 ms; ends early once *cancel is set.
void wait_unless_cancelled(uint32_t ms, const uint8_t *cancel)
{
    while (ms && !__atomic_load_n(cancel, __ATOMIC_ACQUIRE)) {
        uint32_t slice = ms < 100 ? ms : 100;
        struct timespec ts = {0, (long)slice * 1000000L};
        nanosleep(&ts, nullptr);
        ms -= slice;
    }
}

} // namespace

uint32_t zqr_replthread::startRetryWaitMs()
{
    return g_start_retry_wait_ms.load();
}

void zqr_replthread::setStartRetryWaitMs(uint32_t ms)
{
    g_start_retry_wait_ms.store(ms);
}

zqr_replthread::zqr_replthread(ILog *log)
    : m_Log(log), m_Progress(nullptr), m_Source(nullptr), m_Target(nullptr), m_Length(0), m_Offset(0),
      m_Result(0), m_Kind(0), m_First(false), m_Cancel(0), m_Started(false), m_Done(false), m_Stats(false),
      m_Original(0), m_Precompression(0), m_Network(0), m_Id(g_replthread_ids.fetch_add(1) + 1)
{
    setname(ustring::sprintf("replthread:%d", (int)m_Id));
    if (m_Trace.detailed) zqr_repl_debug(m_Log, "%s:%d:ctor", __func__, (int)m_Id);
}

zqr_replthread::~zqr_replthread()
{
    join();
    if (m_Trace.detailed) zqr_repl_debug(m_Log, "zqr_replthread:%d:dtor", (int)m_Id);
}

bool zqr_replthread::initializeWork(ZQRInstance *source, ZQRInstance *target, const zqr_slicerecord &slice,
                                    bool stats, zqr_progress_callback progress)
{
    m_Source = source;
    m_Target = target;
    m_SourceUnit = slice.sourceUnit;
    m_TargetUnit = slice.targetUnit;
    m_SourcePath = slice.sourcePath;
    m_TargetPath = slice.targetPath;
    m_Length = slice.length;
    m_Offset = slice.offset;
    m_Kind = slice.kind;
    m_First = slice.first;
    m_Stats = stats;
    m_Progress = progress;
    if (m_Trace.detailed)
        zqr_repl_debug(m_Log, "zqr_replthread:%d:initializeWork: replicating %s %s of %s bytes to %s",
                       (int)m_Id, isSlice() ? "slice" : "file", m_SourcePath.c_str(),
                       zqr_decimal(m_Length).c_str(), m_TargetPath.c_str());
    return true;
}

bool zqr_replthread::isSlice() const
{
    return m_Kind == ZQR_REPL_NCR || m_Kind == ZQR_REPL_RANGE;
}

bool zqr_replthread::isDone() const
{
    return m_Done.load(std::memory_order_acquire);
}

void zqr_replthread::collectStats(uint64_t totals[3])
{
    totals[0] += m_Original;
    totals[1] += m_Precompression;
    totals[2] += m_Network;
    m_Original = m_Precompression = m_Network = 0;
}

void zqr_replthread::postReplicationStats(uint64_t reason, uint64_t value, uint8_t *cancel)
{
    if (!m_Progress || __atomic_load_n(cancel, __ATOMIC_ACQUIRE)) return;
    static const char *const names[] = {"ZQR_STATS_FILE_COUNT", "ZQR_STATS_PRIMARY_BYTES",
                                        "ZQR_STATS_ZQSENT_BYTES", "ZQR_STATS_ISPRESENT_BYTES",
                                        "ZQR_STATS_CHECK_CANCEL"};
    if (reason > ZQR_STATS_CHECK_CANCEL) {
        zqr_print(2, "Unknown replication statistics reason type '%d'", (int)reason);
        return;
    }
    if (m_Trace.summary) {
        if (reason == ZQR_STATS_CHECK_CANCEL)
            zqr_repl_debug(m_Log, "%s: %s", KP_FUNC, names[reason]);
        else
            zqr_repl_debug(m_Log, "%s: %s=%s", KP_FUNC, names[reason], zqr_decimal(value).c_str());
    }
    if (reason == ZQR_STATS_FILE_COUNT) {
        // A sliced file counts once: only its first slice posts the file.
        if (isSlice() && !m_First) return;
        value = 1;
    }
    m_Progress(reason, value, cancel);
}

void zqr_replthread::replicateSlice()
{
    const int id = (int)m_Id;
    m_Original = m_Precompression = m_Network = 0;
    const ustring srcHost = m_Source->HostName(), dstHost = m_Target->HostName();
    if (m_Trace.summary)
        zqr_repl_debug(m_Log, "zqr_replthread:%d:replicateSlice: replicating from %s:/%s/%s to %s:/%s/%s", id,
                       srcHost.c_str(), m_SourceUnit.c_str(), m_SourcePath.c_str(), dstHost.c_str(),
                       m_TargetUnit.c_str(), m_TargetPath.c_str());
    int srcFd = -1, dstFd = -1;
    auto fail = [&](int rc, const char *fmt, const char *a = "", const char *b = "") {
        throw ZQRMgrException((uint32_t)rc, std::string(ustring::sprintf(fmt, id, a, b).c_str()), ZQR_UNIT,
                              __LINE__);
    };
    try {
        zqp_path_t sp = {m_SourceUnit.c_str(), m_SourcePath.c_str()};
        zqp_path_t tp = {m_TargetUnit.c_str(), m_TargetPath.c_str()};
        int rc = zqp_open_file(m_Source->Connection(), &sp, 0, REPLICA_MODE, &srcFd);
        if (rc != 0 && rc != ZQP_ERR_EXISTS) {
            srcFd = -1;
            fail(rc, "zqr_replthread:%d:replicateSlice: source zqp_open_file failed %s:%s",
                 m_SourceUnit.c_str(), m_SourcePath.c_str());
        }
        zqrpath targetPath{m_TargetUnit, m_TargetPath};
        for (int attempt = 0;; attempt++) {
            rc = zqp_open_file(m_Target->Connection(), &tp, 0x102, REPLICA_MODE, &dstFd);
            if (rc == 0) break;
            dstFd = -1;
            if (rc == ZQP_ERR_NOENT) m_Target->CreatePath(targetPath);
            if (rc != ZQP_ERR_NOENT || attempt == 1)
                fail(rc, "zqr_replthread:%d:replicateSlice: destination zqp_open_file failed %s:%s",
                     m_TargetUnit.c_str(), m_TargetPath.c_str());
        }
        zqp_filecopy_stop(m_Source->Connection(), dstFd);
        uint32_t retries = 0;
        int last = 0;
        bool started = false;
        for (uint32_t attempt = 0; attempt < START_ATTEMPTS && !cancelled(); attempt++) {
            last = m_Kind == ZQR_REPL_RANGE
                       ? zqp_filecopy_region_start(srcFd, m_Offset, m_Length, dstFd, 0, nullptr)
                       : zqp_filecopy_start(srcFd, dstFd, nullptr);
            if (last == 0) {
                started = true;
                break;
            }
            zqp_filecopy_stop(m_Source->Connection(), dstFd);
            if (attempt + 1 == START_ATTEMPTS) break;
            retries++;
            if (retries == 1)
                m_Log->Log(3, "Replication - Data target server is busy. Retrying the operation.");
            if (m_Trace.detailed && retries % 6 == 1)
                zqr_repl_debug(m_Log,
                               "zqr_replthread:%d:replicateSlice: still waiting for replication stream, "
                               "retry count = %d",
                               id, (int)retries);
            wait_unless_cancelled(startRetryWaitMs(), &m_Cancel);
        }
        if (!started) fail(last, "zqr_replthread:%d:replicateSlice: source zqp_filecopy_start failed");
        if (retries && m_Trace.summary)
            zqr_repl_debug(
                m_Log,
                "zqr_replthread:%d:replicateSlice: done waiting for replication stream, retry count = %d", id,
                (int)retries);
        postReplicationStats(ZQR_STATS_FILE_COUNT, 1, &m_Cancel);
        postReplicationStats(ZQR_STATS_PRIMARY_BYTES, m_Length, &m_Cancel);
        uint64_t keepAlives = 0;
        const uint64_t copied = zqr_poll_filecopy(
            srcFd, dstFd, m_Length, 0x1400000, &m_Cancel,
            std::string(
                ustring::sprintf("zqr_replthread:%d:replicateSlice: zqp_filecopy_status failed", id).c_str()),
            [&](uint64_t progress) {
                if (m_Stats) {
                    postReplicationStats(ZQR_STATS_ZQSENT_BYTES, 1, &m_Cancel);
                    keepAlives++;
                } else {
                    postReplicationStats(ZQR_STATS_ZQSENT_BYTES, progress, &m_Cancel);
                }
            });
        if (copied >= m_Length && !cancelled()) {
            if (m_Trace.detailed)
                zqr_repl_debug(
                    m_Log,
                    "zqr_replthread:%d:replicateSlice: completed replication of %s %s of %s bytes to %s", id,
                    isSlice() ? "slice" : "file", m_SourcePath.c_str(), zqr_decimal(m_Length).c_str(),
                    m_TargetPath.c_str());
            if (m_Stats) {
                zqp_filecopy_stats_t st;
                int src = zqp_get_filecopy_stats(srcFd, dstFd, &st);
                if (src != 0) {
                    m_Log->Log(2,
                               "Replication - could not obtain replication stats for file %s, id: %d, ZQR "
                               "result code: %d, desc: %s",
                               m_TargetPath.c_str(), id, src, ZQR_GetErrorString((uint32_t)src));
                } else {
                    m_Original = st.words[0];
                    m_Precompression = st.words[1];
                    m_Network = st.words[2];
                    if (m_Trace.summary)
                        zqr_repl_debug(m_Log,
                                       "zqr_replthread:%d:replicateSlice: file: %s, original file size: %s "
                                       "(%s), precompression "
                                       "size: %s (%s), network bytes sent: %s (%s), sent: %s%%",
                                       id, m_TargetPath.c_str(), zqr_grouped(m_Original).c_str(),
                                       zqr_sized(m_Original).c_str(), zqr_grouped(m_Precompression).c_str(),
                                       zqr_sized(m_Precompression).c_str(), zqr_grouped(m_Network).c_str(),
                                       zqr_sized(m_Network).c_str(),
                                       ustring::sprintf("%.2f", (double)m_Network * 100.0 /
                                                                    (m_Original ? (double)m_Original : 1.0))
                                           .c_str());
                    uint64_t m = m_Original;
                    if (m_Network < m_Original) {
                        postReplicationStats(ZQR_STATS_ISPRESENT_BYTES, m_Original - m_Network, &m_Cancel);
                        m = m_Network;
                    }
                    if (keepAlives < m)
                        postReplicationStats(ZQR_STATS_ZQSENT_BYTES, m - keepAlives, &m_Cancel);
                }
                zqr_repl_debug(m_Log, "keepAliveReplicationStatsPostedCount=%s",
                               zqr_decimal(keepAlives).c_str());
            }
        }
        if (cancelled())
            m_Log->Log(3, "Replication - canceled from %s:/%s/%s to %s:/%s/%s, offset: %s, size: %s, id: %d",
                       srcHost.c_str(), m_SourceUnit.c_str(), m_SourcePath.c_str(), dstHost.c_str(),
                       m_TargetUnit.c_str(), m_TargetPath.c_str(), zqr_decimal(copied).c_str(),
                       zqr_decimal(m_Length).c_str(), id);
        rc = zqp_filecopy_stop(m_Source->Connection(), dstFd);
        if (rc != 0) fail(rc, "zqr_replthread:%d:replicateSlice: source zqp_filecopy_stop failed");
        int s = srcFd;
        srcFd = -1;
        rc = zqp_close_file(s);
        if (rc != 0) fail(rc, "zqr_replthread:%d:replicateSlice: source zqp_close_file failed");
        int d = dstFd;
        dstFd = -1;
        rc = zqp_close_file(d);
        if (rc != 0) fail(rc, "zqr_replthread:%d:replicateSlice: target zqp_close_file failed");
    } catch (...) { // closes both files for any failure, then sorts it below
        if (srcFd != -1) {
            int rc = zqp_close_file(srcFd);
            if (rc != 0)
                zqr_repl_debug(
                    m_Log, "zqr_replthread:%d:replicateSlice: failed to close the source file, error = %d",
                    id, rc);
        }
        if (dstFd != -1) zqp_close_file(dstFd);
        try {
            throw;
        } catch (const ZQRMgrException &) {
            throw;
        } catch (const std::bad_alloc &) {
            throw ZQRMgrException(
                ZQR_RC_NO_MEMORY,
                std::string(ustring::sprintf("zqr_replthread:%d:replicateSlice: allocation failure "
                                             "m_ZqrRead or m_ZqrWrite is NULL",
                                             id)
                                .c_str()),
                ZQR_UNIT, __LINE__);
        } catch (const std::exception &e) {
            throw ZQRMgrException(
                ZQR_RC_FAILED,
                std::string(
                    ustring::sprintf("zqr_replthread:%d:replicateSlice: unexpected exception raised: ", id)
                        .c_str()) +
                    e.what(),
                ZQR_UNIT, __LINE__);
        }
    }
}

void zqr_replthread::body()
{
    m_Started.store(true);
    try {
        replicateSlice();
    } catch (const ZQRMgrException &e) {
        m_Log->Log(1, "Replication failed - id: %d, unexpected exception caught: %s", (int)m_Id,
                   e.message().c_str());
        m_Result = ZQR_RC_UNKNOWN_EXCEPTION;
    } catch (...) { // the thread's last handler: the slice fails
        m_Log->Log(1, "Replication failed - id %d, unexpected exception caught", (int)m_Id);
        m_Result = ZQR_RC_UNKNOWN_EXCEPTION;
    }
    if (cancelled() && m_Result == 0) m_Result = ZQR_RC_REPL_CANCELLED;
    m_Done.store(true, std::memory_order_release);
}
