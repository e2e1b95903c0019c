// Replication kinds, slicing and stitching of one replicated file. No file
// data passes through the host: source slices are cut by synthesis on the
// source appliance, the target file is stitched by synthesis on the target.
#define ZQR_UNIT "zqrmgr/zqr_slicer"
#include "zqrmgr/zqr_slicer.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/xslots.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrinstance.h"
#include "zqrmgr/zqrprint.h"

#include <atomic>
#include <stdarg.h>
#include <string.h>

namespace
{

std::atomic<uint32_t> g_slicer_ids{0};

// The close mark of a join sequence.
const uint64_t JOIN_CLOSE = 0x1000000000000000ULL;

ustring join_slash(const ustring &dir, const ustring &name)
{
    return zqr_slash_join(dir, name);
}

zqp_region_t region_of(uint64_t offset, uint64_t length)
{
    zqp_region_t r;
    memset(&r, 0, sizeof(r));
    r.offset = offset;
    r.length = length;
    return r;
}

} // namespace

ustring zqr_slash_join(const ustring &dir, const ustring &name)
{
    return ustring::sprintf("%s/%s", dir.c_str(), name.c_str());
}

const char *zqr_repl_kind_name(uint32_t kind)
{
    switch (kind) {
    case ZQR_REPL_MFR:
        return "MFR";
    case ZQR_REPL_VSR:
        return "VSR";
    case ZQR_REPL_NCR:
        return "NCR";
    case ZQR_REPL_RANGE:
        return "Range-Replication";
    default:
        return "unknown";
    }
}

zqr_repl_trace::zqr_repl_trace()
{
    uint32_t w = (uint32_t)debugslot(25);
    detailed = (w & 0x40000000u) != 0;
    summary = detailed || (w & 0x10u) != 0;
}

zqr_slicer::zqr_slicer(ILog *log, uint64_t sliceLength, uint32_t bits)
    : m_Log(log), m_SliceLength(sliceLength ? sliceLength : 1), m_Bits(bits), m_Source(nullptr),
      m_Target(nullptr), m_Index(0), m_Files(nullptr), m_Chopped(false), m_Joined(false), m_ChopFailed(false),
      m_Id(g_slicer_ids.fetch_add(1) + 1)
{
    if (m_Trace.detailed) zqr_repl_debug(m_Log, "%s:%d:ctor", __func__, (int)m_Id);
}

zqr_slicer::~zqr_slicer()
{
    if (m_Trace.detailed) zqr_repl_debug(m_Log, "zqr_slicer:%d:dtor", (int)m_Id);
}

void zqr_repl_debug(ILog *log, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log->LogV(6, 0, fmt, ap);
    va_end(ap);
}

bool zqr_repl_units_ok(ILog *log, int level, const zqrpath &source, const zqrpath &target,
                       const zqrpath &sourceWork, const zqrpath &targetWork)
{
    if (source.storageUnit.empty() || target.storageUnit.empty() || sourceWork.storageUnit.empty() ||
        targetWork.storageUnit.empty()) {
        log->Log(
            level,
            "One or more the storage unit is not specified. SourceDir:%s, DestDir:%s, SourceWorkingDir:%s, "
            "DestWorkingDir:%s",
            source.storageUnit.c_str(), target.storageUnit.c_str(), sourceWork.storageUnit.c_str(),
            targetWork.storageUnit.c_str());
        return false;
    }
    if (source.storageUnit != sourceWork.storageUnit) {
        log->Log(level, "Storage unit mismatch. SourceDir:%s != SourceWorkingDir:%s",
                 source.storageUnit.c_str(), sourceWork.storageUnit.c_str());
        return false;
    }
    if (target.storageUnit != targetWork.storageUnit) {
        log->Log(level, "Storage unit mismatch. DestDir:%s != DestWorkingDir:%s", target.storageUnit.c_str(),
                 targetWork.storageUnit.c_str());
        return false;
    }
    return true;
}

bool zqr_slicer::initialize(ZQRInstance *source, ZQRInstance *target, const zqrpath &sourceDir,
                            const zqrpath &baseDir, const zqrpath &sourceWork, const zqrpath &targetWork,
                            std::vector<zqr_filerecord> *files, const stringlist &targetNames, uint32_t index)
{
    if (!zqr_repl_units_ok(m_Log, 3, sourceDir, baseDir, sourceWork, targetWork)) return false;
    m_Source = source;
    m_Target = target;
    m_SourceDir = sourceDir;
    m_SourceWork = sourceWork;
    m_TargetWork = targetWork;
    m_Files = files;
    m_TargetNames = targetNames;
    m_Index = index;
    return true;
}

ustring zqr_slicer::targetFinalPath() const
{
    return join_slash(m_TargetWork.path, m_TargetNames[m_Index]);
}

uint32_t zqr_slicer::getReplicationType()
{
    zqr_filerecord &f = file();
    f.fss = false;
    const char *name = f.name.c_str();
    const int id = (int)m_Id;
    if (m_Bits >= 10) {
        m_Log->Log(3, "id:%d VSR selected as per user specified control method bits %s (%s)", id,
                   zqr_decimal(m_Bits).c_str(), name);
        return ZQR_REPL_VSR;
    }
    try {
        uint32_t cap = 0;
        if (m_Source->GetCapability(&cap, 0) && !(cap & 0x8)) {
            m_Log->Log(3, "id:%d MFR selected since source does not support VS (%s)", id, name);
            return ZQR_REPL_MFR;
        }
        cap = 0;
        if (m_Target->GetCapability(&cap, 0) && !(cap & 0x8)) {
            m_Log->Log(3, "id:%d MFR selected since target does not support VS (%s)", id, name);
            return ZQR_REPL_MFR;
        }
    } catch (...) { // any failure of the probe selects the method every target has
        m_Log->Log(3,
                   "id:%d MFR selected since it could not be determined if the source and target both "
                   "support VS (%s)",
                   id, name);
        return ZQR_REPL_MFR;
    }
    zqrpath full{f.sourceUnit, f.fullPath};
    if (m_Source->ZqosSupports(1) && m_Target->ZqosSupports(1)) {
        uint32_t type = 0;
        uint32_t code = m_Source->FileGetSegmentType(full, type);
        zqr_repl_debug(m_Log,
                       "%s: Segment type is %u from FileGetSegmentType() for "
                       "file %s for FSS "
                       "backup. ZQR result code: %d, desc: %s",
                       KP_FUNC, type, f.fullPath.c_str(), (int)code, ZQR_GetErrorString(code));
        f.fss = code == 0 && type == 2;
    }
    const bool range =
        m_Source->ZqosSupports(2) && m_Target->ZqosSupports(2) && !ZQR_RangeReplicationDisabled();
    const uint32_t sliced = range ? ZQR_REPL_RANGE : ZQR_REPL_NCR;
    if (m_Bits == 0) {
        m_Log->Log(3,
                   range
                       ? "id:%d Range-Replication selected as per user specified control method bits %s (%s)"
                       : "id:%d NCR selected as per user specified control method bits %s (%s)",
                   id, zqr_decimal(m_Bits).c_str(), name);
        return sliced;
    }
    if (f.size <= (m_SliceLength * 3) / 2) {
        m_Log->Log(3, "id:%d VSR selected because file size is too small for NCR/Range-Replication (%s)", id,
                   name);
        zqr_repl_debug(m_Log, "id:%d file size is %s (%s)", id, zqr_decimal(f.size).c_str(), name);
        return ZQR_REPL_VSR;
    }
    const char *rangeChoice = "id:%d Range-Replication selected because it is supported since ZQOS 6.0 (%s)";
    try {
        uint8_t use = 0;
        uint64_t n = 0, usable = 0;
        m_Source->GetFilecopySynthInfo(full, m_Target->HostName(), &use, &n, &usable);
        if (m_Trace.detailed)
            zqr_repl_debug(m_Log,
                           "zqr_slicer:%d:getReplicationType: useSynthRepl %d, numBaseFiles %s, "
                           "baseFilesUsable 0x%s (%s)",
                           id, (int)use, zqr_decimal(n).c_str(),
                           ustring::sprintf("%llx", (unsigned long long)usable).c_str(), name);
        const uint64_t all = ~0ULL << ((64 - n) & 63);
        if (use && usable == all) {
            m_Log->Log(3, "id:%d VSR selected because all base files are available (%s)", id, name);
            return ZQR_REPL_VSR;
        }
        if (n > 1 && usable == (all << 1)) {
            m_Log->Log(3, "id:%d VSR selected because most base files are available (%s)", id, name);
            return ZQR_REPL_VSR;
        }
        m_Log->Log(3,
                   range ? rangeChoice
                         : "id:%d NCR selected because all base files are not available for VSR (%s)",
                   id, name);
        return sliced;
    } catch (const ZQRMgrException &e) {
        zqr_repl_debug(m_Log,
                       "zqr_slicer:%d:getReplicationType: %s (ignored), ZQR result code: %d desc: %s (%s)",
                       id, e.message().c_str(), (int)e.code(), ZQR_GetErrorString(e.code()), name);
    } catch (...) { // any failure of the probe falls back to the choice below
        zqr_repl_debug(m_Log,
                       "zqr_slicer:%d:getReplicationType: GetFilecopySynthInfo unknown exception caught and "
                       "ignored (%s)",
                       id, name);
    }
    m_Log->Log(3,
               range ? rangeChoice
                     : "id:%d NCR selected because it could not be determined if VSR is possible (%s)",
               id, name);
    return sliced;
}

bool zqr_slicer::chop(std::vector<zqr_slicerecord> &list, bool go)
{
    if (m_Chopped || !go) return false;
    m_Chopped = true;
    zqr_filerecord &f = file();
    const int id = (int)m_Id;
    const uint64_t T = (m_SliceLength * 3) / 2;
    const uint64_t S = f.size;
    const ustring P = join_slash(m_SourceDir.path, f.name);
    const ustring Q = targetFinalPath();
    uint32_t K = getReplicationType();
    if (K == ZQR_REPL_NCR || K == ZQR_REPL_RANGE) {
        try {
            zqrpath full{f.sourceUnit, f.fullPath};
            int32_t tier = 0;
            m_Source->GetFileStorageTier(full, &tier);
            if ((tier == 2 && K == ZQR_REPL_NCR) || (tier == 3 && K == ZQR_REPL_RANGE)) {
                m_Log->Log(3, "id:%d MFR selected since the source file is on archive or cloud tier (%s)", id,
                           f.name.c_str());
                K = ZQR_REPL_MFR;
            }
        } catch (...) { // any failure of the probe selects the method every tier takes
            m_Log->Log(
                2, "id:%d MFR selected since the source file's storage location could not be determined (%s)",
                id, f.name.c_str());
            zqr_repl_debug(m_Log,
                           "zqr_slicer:%d:chop: GetFileStorageTier unknown exception caught and ignored (%s)",
                           id, f.name.c_str());
            K = ZQR_REPL_MFR;
        }
    }
    if (K == ZQR_REPL_MFR || K == ZQR_REPL_VSR) {
        zqr_slicerecord r{f.sourceUnit, m_TargetWork.storageUnit, P, Q, S, 0, K, false, false};
        m_Slices.push_back(r);
        list.push_back(r);
        if (m_Trace.summary) {
            if (S > T)
                zqr_repl_debug(m_Log,
                               "zqr_slicer:%d:chop: file was not sliced as all base files are available", id);
            else
                zqr_repl_debug(m_Log,
                               "zqr_slicer:%d:chop: file was not sliced as the size is too small (%s/%s)", id,
                               zqr_decimal(S).c_str(), zqr_decimal(T).c_str());
        }
        return true;
    }
    const uint32_t count = (uint32_t)(S / m_SliceLength + 1);
    const int digits = (int)zqr_decimal(count).length();
    const ustring sourcePrefix = ustring::sprintf("%s.", join_slash(m_SourceWork.path, f.name).c_str());
    const ustring targetPrefix =
        ustring::sprintf("%s.", join_slash(m_TargetWork.path, m_TargetNames[m_Index]).c_str());
    uint64_t offset = 0, remaining = S;
    uint32_t number = 0;
    do {
        const uint64_t w = remaining <= T ? remaining : m_SliceLength;
        const ustring suffix = ustring::sprintf("%0*u", digits, (unsigned)number);
        zqr_slicerecord r{f.sourceUnit,
                          m_TargetWork.storageUnit,
                          K == ZQR_REPL_NCR ? ustring::sprintf("%s%s", sourcePrefix.c_str(), suffix.c_str())
                                            : P,
                          ustring::sprintf("%s%s", targetPrefix.c_str(), suffix.c_str()),
                          w,
                          offset,
                          K,
                          number == 0,
                          f.fss};
        m_Slices.push_back(r);
        if (m_Trace.detailed)
            zqr_repl_debug(m_Log, "zqr_slicer:%d:chop: creating a new slice #%d from offset %s for %s bytes",
                           id, (int)number, zqr_decimal(offset).c_str(), zqr_decimal(w).c_str());
        if (K == ZQR_REPL_NCR) {
            bool made = false;
            try {
                zqrpath from{f.sourceUnit, P};
                zqrpath to{m_SourceWork.storageUnit, r.sourcePath};
                zqp_region_t region = region_of(offset, w);
                uint32_t code = 0;
                made = m_Source->CopySlice(from, &region, to, true, f.fss, &code);
            } catch (...) { // any failure of the copy fails the chop, which the caller sees
                zqr_repl_debug(m_Log,
                               "zqr_slicer:%d:chop: unknown exception caught and ignored so chop failed", id);
            }
            if (!made) {
                m_Log->Log(
                    1, "Replication - failed to create slice %s (#%d) from offset %s for %s bytes, id: %d",
                    r.sourcePath.c_str(), (int)number, zqr_decimal(offset).c_str(), zqr_decimal(w).c_str(),
                    id);
                m_ChopFailed = true;
                return false;
            }
        }
        if (m_Trace.detailed)
            zqr_repl_debug(m_Log, "zqr_slicer:%d:chop: done creating slice #%d from offset %s for %s bytes",
                           id, (int)number, zqr_decimal(offset).c_str(), zqr_decimal(w).c_str());
        number++;
        remaining -= w;
        offset += w;
    } while (remaining != 0);
    list.insert(list.end(), m_Slices.begin(), m_Slices.end());
    if (m_Trace.summary)
        zqr_repl_debug(m_Log, "zqr_slicer:%d:chop: file slicing created %d slices", id, (int)m_Slices.size());
    return true;
}

bool zqr_slicer::join(bool skip)
{
    if (m_Joined || skip) return false;
    m_Joined = true;
    // The file never reached the target: a failed chop fails the join, so the
    // replication cannot report success with the file missing.
    if (m_ChopFailed) return false;
    if (m_Slices.size() == 1 && (m_Slices[0].kind == ZQR_REPL_MFR || m_Slices[0].kind == ZQR_REPL_VSR))
        return true;
    const int id = (int)m_Id;
    const ustring &targetName = m_TargetNames[m_Index];
    const ustring Q = targetFinalPath();
    if (m_Trace.detailed)
        zqr_repl_debug(m_Log, "zqr_slicer:%d:join: begin stitching of %s", id, targetName.c_str());
    zqrpath target{m_TargetWork.storageUnit, Q};
    uint32_t handle = (uint32_t)-1;
    uint64_t offset = 0;
    bool all = true;
    for (size_t i = 0; i < m_Slices.size(); i++) {
        const zqr_slicerecord &r = m_Slices[i];
        bool ok = false;
        try {
            zqrpath piece{r.targetUnit, r.targetPath};
            zqp_region_t region = region_of(0, r.length);
            ok = m_Target->JoinSlice(target, &handle, r.fss, offset, piece, &region);
        } catch (...) { // the failure is carried: not ok
            ok = false;
        }
        if (!ok) {
            m_Log->Log(1, "Replication - failed to join slice %s (#%d) to offset %s for %s bytes, id: %d",
                       r.targetPath.c_str(), (int)i, zqr_decimal(offset).c_str(),
                       zqr_decimal(r.length).c_str(), id);
            all = false;
            break;
        }
        if (m_Trace.detailed)
            zqr_repl_debug(m_Log, "zqr_slicer:%d:join: stitched %s of length %s to offset %s", id,
                           r.targetPath.c_str(), zqr_decimal(r.length).c_str(), zqr_decimal(offset).c_str());
        offset += r.length;
    }
    bool closed = false;
    try {
        closed = m_Target->JoinSlice(target, &handle, false, JOIN_CLOSE, target, nullptr);
    } catch (...) { // any failure of the join fails the slice, which the caller sees
        zqr_repl_debug(m_Log, "zqr_slicer:%d:join: unknown exception caught and ignored so join failed", id);
    }
    bool result = all && closed;
    if (result) {
        zqr_filerecord &f = file();
        zqp_path_t from = {f.sourceUnit.c_str(), f.fullPath.c_str()};
        zqp_path_t to = {m_TargetWork.storageUnit.c_str(), Q.c_str()};
        ustring host = m_Target->HostName();
        int rc = zqp_filecopy_record_replica(m_Source->Connection(), &from, &to, host.c_str());
        if (rc != 0)
            m_Log->Log(
                2,
                "Replication - failed to mark target file %s a replica of source file %s after join, slicer "
                "%u, ZQR result code: %d, desc: %s",
                Q.c_str(), f.fullPath.c_str(), (unsigned)m_Id, rc, ZQR_GetErrorString((uint32_t)rc));
    }
    if (m_Trace.summary)
        zqr_repl_debug(m_Log, "zqr_slicer:%d:join: completed stitching of %s", id, targetName.c_str());
    return result;
}

bool zqr_slicer::clean(int side)
{
    const int id = (int)m_Id;
    const bool target = side == 0;
    if (!m_Slices.empty()) {
        uint32_t k = m_Slices[0].kind;
        if (k == ZQR_REPL_MFR || k == ZQR_REPL_VSR) return true;
        if (!target && k == ZQR_REPL_RANGE) return true;
    }
    const char *sideWord = target ? "target" : "source";
    const ustring &what = target ? m_TargetNames[m_Index] : file().name;
    if (m_Trace.detailed)
        zqr_repl_debug(m_Log, "zqr_slicer:%d:clean: started cleanup of %s on %s", id, what.c_str(), sideWord);
    for (const zqr_slicerecord &r : m_Slices) {
        if (r.kind != ZQR_REPL_NCR && r.kind != ZQR_REPL_RANGE) continue;
        if (target && m_ChopFailed) return true;
        const ustring &path = target ? r.targetPath : r.sourcePath;
        if (m_Trace.detailed)
            zqr_repl_debug(m_Log, "zqr_slicer:%d:clean: on %s cleaning %s", id, sideWord, path.c_str());
        try {
            zqrpath p{target ? r.targetUnit : m_SourceWork.storageUnit, path};
            if (!(target ? m_Target : m_Source)->UnlinkFile(p)) return false;
        } catch (...) { // any failure of the clean-up is its false
            zqr_repl_debug(m_Log, "zqr_slicer:%d:clean: on %s cleaning %s failed", id, sideWord,
                           path.c_str());
            return false;
        }
    }
    if (m_Trace.summary)
        zqr_repl_debug(m_Log, "zqr_slicer:%d:clean: completed cleanup of %s on %s", id, what.c_str(),
                       sideWord);
    return true;
}
