// Planning and running of one replication between two appliances: file
// sizes, hard links to unchanged earlier copies, slicers, the replication
// threads over worker pairs, then the stitching and clean-up of sliced files.
#define ZQR_UNIT "zqrmgr/zqr_replicator"
#include "zqrmgr/zqr_replicator.h"

#include "quillet/base/memman.h"
#include "zqrmgr/zqosversion.h"
#include "zqrmgr/zqrinstance.h"
#include "zqrmgr/zqrprint.h"

#include <algorithm>
#include <ctype.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

namespace
{

std::atomic<uint32_t> g_replicator_ids{0};

bool all_hex(const char *s, size_t n, bool upperOnly)
{
    for (size_t i = 0; i < n; i++) {
        if (!isxdigit((unsigned char)s[i])) return false;
        if (upperOnly && islower((unsigned char)s[i])) return false;
    }
    return true;
}

} // namespace

// ---- base-file search ----

repl_optimizer::repl_optimizer(ZQRInstance *target, const zqrpath &base, uint32_t keep)
    : m_Target(target), m_Base(base), m_Keep(keep), m_Ready(false)
{
}

void repl_optimizer::prepare()
{
    if (m_Keep == 0) return;
    stringlist listing;
    try {
        zqrpath base = m_Base;
        m_Target->EnumerateDir(base, ustring(), listing, 0x1);
    } catch (...) { // any failure of the listing turns the keeping off
        m_Ready = false;
        m_Kept.clear();
        return;
    }
    std::vector<ustring> names;
    for (uint32_t i = 0; i < listing.size(); i++) {
        const ustring &e = listing[i];
        int comma = e.findchar(0, ',');
        names.push_back(comma < 0 ? e : e.substr(0, (unsigned)comma));
    }
    std::sort(names.begin(), names.end(), [](const ustring &a, const ustring &b) { return a < b; });
    std::reverse(names.begin(), names.end());
    for (const ustring &n : names) {
        if (m_Kept.size() >= m_Keep) break;
        const char *s = n.c_str();
        const char *last = strrchr(s, '/');
        last = last ? last + 1 : s;
        if (strlen(last) == 15 && all_hex(last, 15, false)) m_Kept.push_back(n);
    }
    m_Ready = true;
}

ustring repl_optimizer::findBase(const ustring &name, uint64_t size, uint32_t mtime)
{
    if (!m_Ready || m_Kept.empty()) return ustring();
    if (name.length() != 40 || !all_hex(name.c_str(), 40, true)) return ustring();
    for (uint32_t i = 0; i < m_Kept.size(); i++) {
        zqrpath candidate{m_Base.storageUnit, zqr_slash_join(m_Kept[i], name)};
        zqp_stat_t st;
        try {
            m_Target->GetFileStats(candidate, &st, nullptr);
        } catch (...) { // a candidate whose stats cannot be read is no match
            continue;
        }
        if (st.size != size) continue;
        if (st.mtime == mtime) return candidate.path;
    }
    return ustring();
}

// ---- the replicator ----

void *zqr_replicator::operator new(size_t size)
{
    return memman::getspace(size, "zqr_replicator");
}

void zqr_replicator::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "zqr_replicator");
}

void *MReplicateCtxt::operator new(size_t size)
{
    return memman::getspace(size, "MReplicateCtxt");
}

void MReplicateCtxt::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "MReplicateCtxt");
}

zqr_replicator::zqr_replicator(ILog *log)
    : m_Log(log), m_Progress(nullptr), m_Source(nullptr), m_Target(nullptr), m_B(0), m_Bits(0), m_Cancel(0),
      m_Started(false), m_Done(false), m_StatsSupported(false), m_Streams(0), m_SliceFactor(31),
      m_SlicingFactor(0), m_OptimizationFactor(0), m_P(1), m_SourceConnection(-1), m_TargetConnection(-1),
      m_Total(0), m_SlicerCount(0), m_SliceLength(0), m_BytesToReplicate(0), m_Totals{0, 0, 0},
      m_Failed(false), m_Result(0), m_Id(g_replicator_ids.fetch_add(1) + 1)
{
    setname(ustring::sprintf("replicator:%d", (int)m_Id));
    if (m_Trace.detailed) zqr_repl_debug(m_Log, "%s:%d:ctor", __func__, (int)m_Id);
}

zqr_replicator::~zqr_replicator()
{
    join();
    m_Threads.clear();
    m_Slicers.clear();
    if (m_Trace.detailed) zqr_repl_debug(m_Log, "zqr_replicator:%d:dtor", (int)m_Id);
}

void zqr_replicator::post(uint64_t reason, uint64_t value)
{
    if (m_Progress) m_Progress(reason, value, &m_Cancel);
}

bool zqr_replicator::isDone() const
{
    if (!m_Done.load(std::memory_order_acquire)) return false;
    if (uint32_t code = m_Result.load()) throw ZQRMgrException(code, ZQR_UNIT, __LINE__);
    return true;
}

bool zqr_replicator::initializeWork(ZQRInstance *source, ZQRInstance *target, const zqrpath &sourceDir,
                                    const zqrpath &targetDir, const zqrpath &sourceWork,
                                    const zqrpath &targetWork, const ustring &basePath,
                                    const stringlist &sourceNames, const stringlist &targetNames,
                                    uint32_t bits, uint32_t streams, uint32_t sliceFactor,
                                    uint32_t slicingFactor, uint32_t optimizationFactor,
                                    zqr_progress_callback progress)
{
    if (!zqr_repl_units_ok(m_Log, 1, sourceDir, targetDir, sourceWork, targetWork)) return false;
    m_Source = source;
    m_Target = target;
    m_SourceDir = sourceDir;
    m_Base = zqrpath{targetWork.storageUnit, basePath};
    m_SourceWork = sourceWork;
    m_TargetWork = targetWork;
    m_SourceNames = sourceNames;
    m_TargetNames = targetNames;
    m_Bits = bits;
    m_Streams = streams;
    m_SliceFactor = sliceFactor;
    m_SlicingFactor = slicingFactor;
    m_OptimizationFactor = optimizationFactor;
    m_B = optimizationFactor ? (1u << (optimizationFactor & 31)) : 0;
    m_P = 1u << (slicingFactor & 31);
    m_Progress = progress;
    m_SourceConnection = source->Connection();
    m_TargetConnection = target->Connection();
    m_SourceUnit = sourceDir.storageUnit;
    m_TargetUnit = targetWork.storageUnit;
    m_StatsSupported = filecopyStatsSupported();
    if (m_Trace.detailed)
        zqr_repl_debug(
            m_Log,
            "zqr_replicator:%d:initializeWork: maximum BIDs to search = %d, preferred slice count = %d",
            (int)m_Id, (int)m_B, (int)m_P);
    return true;
}

bool zqr_replicator::filecopyStatsSupported()
{
    bool supported = false;
    try {
        zqp_system_info_t a, b;
        m_Source->GetSystemInfo(&a, 0);
        m_Target->GetSystemInfo(&b, 0);
        zqr_version_record va, vb;
        parse_appliance_os_version(a.os_version, va);
        parse_appliance_os_version(b.os_version, vb);
        auto at_least_5_3 = [](const zqr_version_record &v) {
            return v.major > 5 || (v.major == 5 && v.minor >= 3);
        };
        supported = at_least_5_3(va) && at_least_5_3(vb);
    } catch (...) { // any failure of the probe leaves the statistics off
        zqr_repl_debug(m_Log,
                       "zqr_replicator:%d:filecopyStatsSupported: unknown exception caught and ignored",
                       (int)m_Id);
        supported = false;
    }
    if (m_Trace.detailed)
        zqr_repl_debug(m_Log, "zqr_replicator:%d:filecopyStatsSupported: %s", (int)m_Id,
                       supported ? "true" : "false");
    return supported;
}

uint64_t zqr_replicator::sliceLength(uint64_t total)
{
    const uint32_t F = m_SliceFactor & 63;
    if (F != 31)
        m_Log->Log(3,
                   "Replication is using %d as the slice size factor. The default slice size factor is 31.",
                   (int)m_SliceFactor);
    uint64_t units = ((total >> F) + 1) / (m_P ? m_P : 1);
    if (units < 1) units = 1;
    return units << F;
}

bool zqr_replicator::getFileStats()
{
    for (uint32_t i = 0; i < m_SourceNames.size(); i++) {
        const ustring full = zqr_slash_join(m_SourceDir.path, m_SourceNames[i]);
        zqp_path_t p = {m_SourceUnit.c_str(), full.c_str()};
        zqp_stat_t st;
        int rc = zqp_stat(m_SourceConnection, &p, &st);
        if (rc != 0) {
            m_Log->Log(1, "Replication failed - Failed to locate and get stats for file %s on the source.",
                       full.c_str());
            m_Result.store(ZQR_RC_REPL_FAILED);
            return false;
        }
        m_Files.push_back(zqr_filerecord{m_SourceUnit, m_SourceNames[i], st.mtime, st.size, full, false});
        m_Slicers.push_back(zqr_slicerp());
        m_Total += st.size;
    }
    if (m_Trace.summary)
        zqr_repl_debug(m_Log, "zqr_replicator:%d:getFileStats: replication size = %s (%s), file count = %d",
                       (int)m_Id, zqr_grouped(m_Total).c_str(), zqr_sized(m_Total).c_str(),
                       (int)m_Files.size());
    return true;
}

uint32_t zqr_replicator::getSliceCount()
{
    if (m_SourceNames.size() != m_TargetNames.size()) return 0;
    m_Optimizer = new repl_optimizer(m_Target, m_Base, m_B);
    m_Optimizer->prepare();
    if (!getFileStats()) {
        m_Failed.store(true);
        return 0;
    }
    m_BytesToReplicate = m_Total;
    m_BasePaths.assign(m_Files.size(), ustring());
    for (size_t i = 0; i < m_Files.size() && !cancelled(); i++) {
        m_BasePaths[i] = m_Optimizer->findBase(m_TargetNames[(unsigned)i], m_Files[i].size, m_Files[i].mtime);
        if (!m_BasePaths[i].empty()) m_BytesToReplicate -= m_Files[i].size;
    }
    m_SliceLength = sliceLength(m_BytesToReplicate);
    m_SliceList.reserve(std::max<size_t>(m_Files.size(), 2 * (size_t)m_P));
    if (m_Trace.summary)
        zqr_repl_debug(m_Log,
                       "zqr_replicator:%d:getSliceCount: actual replication size = %s (%s), preferred slice "
                       "length = %s (%s)",
                       (int)m_Id, zqr_grouped(m_BytesToReplicate).c_str(),
                       zqr_sized(m_BytesToReplicate).c_str(), zqr_grouped(m_SliceLength).c_str(),
                       zqr_sized(m_SliceLength).c_str());
    for (size_t i = 0; i < m_Files.size() && !cancelled(); i++) {
        if (!m_BasePaths[i].empty()) {
            try {
                zqrpath from{m_Base.storageUnit, m_BasePaths[i]};
                zqrpath to{m_TargetWork.storageUnit,
                           zqr_slash_join(m_TargetWork.path, m_TargetNames[(unsigned)i])};
                m_Target->LinkFile(from, to, 0);
                post(ZQR_STATS_FILE_COUNT, 1);
                post(ZQR_STATS_PRIMARY_BYTES, m_Files[i].size);
                post(ZQR_STATS_ZQSENT_BYTES, m_Files[i].size);
                continue;
            } catch (...) { // any failure of the link falls back to slicing the file
                if (m_Trace.summary)
                    zqr_repl_debug(m_Log,
                                   "zqr_replicator:%d:getSliceCount: hard link failure on %s (%s) recovered "
                                   "by reverting back "
                                   "to slicing",
                                   (int)m_Id, m_Files[i].fullPath.c_str(), m_BasePaths[i].c_str());
                m_BasePaths[i] = ustring();
            }
        }
        zqr_slicerp s(new zqr_slicer(m_Log, m_SliceLength, m_Bits & 0xF));
        m_SlicerCount++;
        s->initialize(m_Source, m_Target, m_SourceDir, m_Base, m_SourceWork, m_TargetWork, &m_Files,
                      m_TargetNames, (uint32_t)i);
        m_Slicers[i] = s;
        s->chop(m_SliceList, true);
    }
    uint64_t sum = 0, largest = 0;
    for (const zqr_slicerecord &r : m_SliceList) {
        sum += r.length;
        largest = std::max(largest, r.length);
    }
    // Records of nothing but empty files still need one copy to run.
    uint32_t slices = m_SliceList.empty() ? 0 : largest == 0 ? 1 : (uint32_t)((sum + largest - 1) / largest);
    if (m_Trace.summary)
        zqr_repl_debug(m_Log, "zqr_replicator:%u:getSliceCount: slicers = %u, slices = %u", (unsigned)m_Id,
                       (unsigned)m_SlicerCount, (unsigned)slices);
    return slices;
}

void zqr_replicator::initializeWorkerInstances(const std::vector<ZQRInstance *> &sources,
                                               const std::vector<ZQRInstance *> &targets)
{
    m_SourceWorkers = sources;
    m_TargetWorkers = targets;
    m_Streams = (uint32_t)std::min(sources.size(), targets.size());
    if (m_Trace.summary)
        zqr_repl_debug(m_Log, "zqr_replicator:%d:initializeWorkerInstances: maximum parallel streams = %d",
                       (int)m_Id, (int)m_Streams);
}

bool zqr_replicator::doReplicate()
{
    const int id = (int)m_Id;
    if (m_Trace.detailed) zqr_repl_debug(m_Log, "zqr_replicator:%d:doReplicate: Begin", id);
    m_Totals[0] = m_Totals[1] = m_Totals[2] = 0;
    const size_t N = m_SliceList.size();
    if (N == 0) return true;
    if (m_Streams == 0) {
        // No worker pair: nothing could ever run.
        m_Failed.store(true);
        m_Result.store(ZQR_RC_REPL_FAILED);
        return false;
    }
    m_Threads.assign(m_Streams, zqr_replthreadp());
    std::vector<zqr_slicerecord> order = m_SliceList;
    std::sort(order.begin(), order.end(),
              [](const zqr_slicerecord &a, const zqr_slicerecord &b) { return a.length > b.length; });
    size_t started = 0, finished = 0, running = 0, k = 0;
    while (finished < N && !cancelled() && !m_Failed.load()) {
        if (started < N && running < m_Streams) {
            post(ZQR_STATS_CHECK_CANCEL, 0);
            if (cancelled()) {
                if (m_Trace.summary)
                    zqr_repl_debug(m_Log, "zqr_replicator:%d:doReplicate: Cancel detected", id);
                // The files not yet copied are missing on the target: the caller learns that its cancel took.
                uint32_t expected = 0;
                m_Result.compare_exchange_strong(expected, ZQR_RC_REPL_CANCELLED);
                break;
            }
            zqr_replthreadp t(new zqr_replthread(m_Log));
            t->initializeWork(m_SourceWorkers[k], m_TargetWorkers[k], order[started], m_StatsSupported,
                              m_Progress);
            int32_t stack = threadbase::threadstacksize;
            threadbase::threadstacksize = 0x100000;
            t->start();
            threadbase::threadstacksize = stack;
            m_Threads[k] = t;
            started++;
            running++;
            if (m_Trace.detailed)
                zqr_repl_debug(m_Log,
                               "zqr_replicator:%d:doReplicate: new replication thread at index %d started, "
                               "initiated = %d, "
                               "running = %d",
                               id, (int)k, (int)started, (int)running);
            // The next free slot: the first empty one.
            k = 0;
            while (k < m_Threads.size() && m_Threads[k])
                k++;
            continue;
        }
        bool found = false;
        for (size_t i = 0; i < m_Threads.size(); i++) {
            if (!m_Threads[i] || !m_Threads[i]->isDone()) continue;
            const uint32_t code = m_Threads[i]->result();
            if (code != 0) {
                m_Log->Log(1, "Replication failed - a replication thread encountered error %d, desc: %s",
                           (int)code, ZQR_GetErrorString(code));
                m_Failed.store(true);
                m_Result.store(code == ZQR_RC_REPL_CANCELLED ? ZQR_RC_REPL_CANCELLED : ZQR_RC_REPL_FAILED);
            }
            finished++;
            m_Threads[i]->collectStats(m_Totals);
            m_Threads[i].release();
            running--;
            if (m_Trace.detailed)
                zqr_repl_debug(m_Log,
                               "zqr_replicator:%d:doReplicate: replication thread at index %d is done, "
                               "initiated = %d, running "
                               "= %d",
                               id, (int)i, (int)started, (int)running);
            k = i;
            found = true;
            break;
        }
        if (!found) {
            zqr_sleep_ms(1000);
            post(ZQR_STATS_CHECK_CANCEL, 0);
        }
    }
    const double original = m_Totals[0] ? (double)m_Totals[0] : 1.0;
    m_Log->Log(3,
               "Backup Replication Stats: original backup size: %s (%s), precompression size: %s (%s), "
               "network bytes "
               "sent: %s (%s), sent: %s%%",
               zqr_grouped(m_Totals[0]).c_str(), zqr_sized(m_Totals[0]).c_str(),
               zqr_grouped(m_Totals[1]).c_str(), zqr_sized(m_Totals[1]).c_str(),
               zqr_grouped(m_Totals[2]).c_str(), zqr_sized(m_Totals[2]).c_str(),
               ustring::sprintf("%.2f", (double)m_Totals[2] * 100.0 / original).c_str());
    if (cancelled() || m_Failed.load()) {
        for (int round = 0; round < 360 && running > 0; round++) {
            for (size_t i = 0; i < m_Threads.size(); i++) {
                if (!m_Threads[i] || !m_Threads[i]->isDone()) continue;
                m_Threads[i].release();
                running--;
                if (m_Trace.detailed)
                    zqr_repl_debug(m_Log,
                                   "zqr_replicator:%d:doReplicate:cancel-wait replication thread at index %d "
                                   "is done, initiated "
                                   "= %d, running = %d",
                                   id, (int)i, (int)started, (int)running);
            }
            if (running > 0) zqr_sleep_ms(1000);
        }
    }
    return true;
}

bool zqr_replicator::doWork()
{
    bool result = doReplicate();
    if (cancelled() || m_Failed.load()) return result;
    for (size_t i = 0; i < m_Slicers.size(); i++) {
        if (cancelled() || m_Failed.load()) break;
        if (!m_Slicers[i]) continue;
        if (!m_Slicers[i]->join(false)) {
            zqr_repl_debug(m_Log, " zqr_replicator:%d:doWork: join on dst failed", (int)m_Id);
            uint32_t expected = 0;
            m_Result.compare_exchange_strong(expected, ZQR_RC_REPL_FAILED);
            return false;
        }
        if (!m_Slicers[i]->clean(0))
            zqr_repl_debug(m_Log, " zqr_replicator:%d:doWork: cleaning dst slices failed", (int)m_Id);
        if (!m_Slicers[i]->clean(1))
            zqr_repl_debug(m_Log, " zqr_replicator:%d:doWork: cleaning src slices failed", (int)m_Id);
    }
    return result;
}

void zqr_replicator::body()
{
    m_Started.store(true);
    try {
        if (!doWork()) zqr_repl_debug(m_Log, "zqr_replicator:%d:body: doWork returned false", (int)m_Id);
    } catch (const ZQRMgrException &e) {
        m_Log->Log(1, "Replication failed - id %d, unexpected exception caught: %s", (int)m_Id,
                   e.message().c_str());
        m_Result.store(ZQR_RC_REPL_FAILED);
        m_Failed.store(true);
    } catch (...) { // the thread's last handler: the replication fails
        m_Log->Log(1, "Replication failed - id %d, unknown exception caught: ", (int)m_Id);
        m_Result.store(ZQR_RC_REPL_FAILED);
        m_Failed.store(true);
    }
    m_Done.store(true, std::memory_order_release);
}
