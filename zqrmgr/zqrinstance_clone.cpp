// Appliance-side copies of a session instance: whole-file clones, slices and
// stitches made by synthesis between two streams of the instance, and the
// replication of one file to another appliance by the appliances' own file
// copy. No file data passes through the host.
#define ZQR_UNIT "zqrmgr/zqrinstance"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqrfilecopy.h"
#include "zqrmgr/zqrguard.h"
#include "zqrmgr/zqrinstance.h"
#include "zqrmgr/zqrprint.h"

#include <new>
#include <string.h>
#include <time.h>

namespace
{

// A join offset with any of its top four bits set closes the destination.
const uint64_t JOIN_END_MARK = 0xF000000000000000ULL;

// Replication targets are readable by the owner's group only; the source
// open creates nothing.
const int REPLICA_MODE = 0600; // a replica is as private as its backup

// The code of the exception in hand for the never-throwing slice calls:
// memory 5001, the layer's own code (its message logged), anything else 5009.
uint32_t slice_failure_code(ILog *log)
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return ZQR_RC_NO_MEMORY;
    } catch (const ZQRMgrException &e) {
        if (log) log->Log(1, "%s", e.message().c_str());
        return e.code();
    } catch (...) { // the failure is carried: the failure code
        return ZQR_RC_FAILED;
    }
}

// The version gate of the file-copy statistics: an OS above 5.2.
bool above_5_2(const zqr_version_record &v)
{
    return ((uint32_t)v.major << 24) + ((uint32_t)v.minor << 16) > 0x502ffffu;
}

zqp_region_t one_region(const zqp_region_t *r)
{
    zqp_region_t out;
    memset(&out, 0, sizeof(out));
    if (r) {
        out.offset = r->offset;
        out.length = r->length;
    }
    return out;
}

} // namespace

bool ZQRInstance::Clone(zqrpath &from, zqrpath &to, uint32_t flags)
{
    Detail("ZQRInstance::Clone: from %s to %s", zqr_display_name(from).c_str(), zqr_display_name(to).c_str());
    return CloneGeneric(from, to, flags);
}

bool ZQRInstance::CloneGeneric(zqrpath &from, zqrpath &to, uint32_t flags)
{
    return zqr_guarded("ZQRInstance::CloneGeneric", [&] {
        zqp_path_t lf, lt;
        create_zqp_path_t(from, lf, true);
        create_zqp_path_t(to, lt, true);
        Detail("ZQRInstance::CloneGeneric: from %s:%s to %s:%s", lf.storage_unit, lf.path, lt.storage_unit,
               lt.path);
        if (!(flags & 0x400)) {
            zqp_stat_t st;
            if (zqp_stat(m_Connection, &lt, &st) == 0)
                ZQR_THROW(
                    ZQR_RC_FAILED,
                    std::string(ustring::sprintf("ZQRInstance::CloneGeneric: zqp_stat failed, destination "
                                                 "[%s:%s] already exists",
                                                 lt.storage_unit, lt.path)
                                    .c_str()));
        }
        if (flags & 0x1000) CreatePath(to);
        int rc = zqp_clone(m_Connection, &lf, &lt, (flags & 0x400) ? 1 : 0);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::CloneGeneric: zqp_clone failed");
        return true;
    });
}

bool ZQRInstance::CloneStart(zqrpath &from, zqrpath &to, uint32_t flags, uint64_t *job)
{
    return zqr_guarded("ZQRInstance::zqp_clone_start", [&] {
        Detail("ZQRInstance::CloneStart: from '%s' to '%s'", zqr_display_name(from).c_str(),
               zqr_display_name(to).c_str());
        zqp_path_t lf, lt;
        create_zqp_path_t(from, lf, false);
        create_zqp_path_t(to, lt, false);
        if (!(flags & 0x400)) {
            zqp_stat_t st;
            if (zqp_stat(m_Connection, &lt, &st) == 0)
                ZQR_THROW(
                    ZQR_RC_FAILED,
                    std::string(ustring::sprintf("ZQRInstance::CloneStart: zqp_stat failed, destination "
                                                 "[backup/%s/%s] already exists",
                                                 lt.storage_unit, lt.path)
                                    .c_str()));
        }
        if ((flags & 0x1000) && to.storageUnit.equalnocase(from.storageUnit)) CreatePath(to);
        uint64_t id = 0;
        int rc = zqp_clone_start(m_Connection, &lf, &lt, (flags & 0x400) ? 1 : 0, &id);
        if (rc != 0) {
            Detail("ZQRInstance::CloneStart: Could not clone path '%s/%s' to '%s/%s'", lf.storage_unit,
                   lf.path, lt.storage_unit, lt.path);
            ZQR_THROW((uint32_t)rc, "ZQRInstance::CloneStart: zqp_clone_start failed");
        }
        if (job) *job = id;
        return true;
    });
}

bool ZQRInstance::CloneStatus(zqrpath &from, zqrpath &to, uint64_t job, uint32_t timeout, uint8_t *state)
{
    Detail("ZQRInstance::CloneStatus: for clone of '%s' to '%s' timeout %u", zqr_display_name(from).c_str(),
           zqr_display_name(to).c_str(), timeout);
    zqp_path_t lf = {from.storageUnit.c_str(), from.path.c_str()};
    zqp_path_t lt = {to.storageUnit.c_str(), to.path.c_str()};
    uint8_t s = 0;
    int rc = zqp_clone_status(m_Connection, &lf, &lt, job, timeout, &s);
    if (rc != 0) {
        Detail("ZQRInstance::CloneStatus: Could not get clone status for path '%s/%s' to '%s/%s'",
               lf.storage_unit, lf.path, lt.storage_unit, lt.path);
        ZQR_THROW((uint32_t)rc, "ZQRInstance::CloneStatus: zqp_clone_status failed");
    }
    if (state) *state = s;
    return true;
}

// ---- slices and stitches ----

bool ZQRInstance::CopySlice(zqrpath &source, const zqp_region_t *region, zqrpath &dest, bool synthFlags,
                            bool fss, uint32_t *failure)
{
    mtexscope held(m_SliceLock);
    uint32_t code = 0;
    uint32_t dst = (uint32_t)-1, src = (uint32_t)-1;
    zqp_region_t r = one_region(region);
    try {
        uint64_t extra = (synthFlags ? 0xc000 : 0) | (fss ? 0x800000 : 0);
        OpenMStream(dest, extra, 3, &dst, std::map<ustring, ustring>());
        OpenMStreamRead(source, 0, 2, &src);
        uint64_t done = 0;
        SynthesizeFile(src, dst, 0, 1, r.length, &r, 0, &done);
    } catch (...) { // any failure closes both streams; slice_failure_code sorts it
        code = slice_failure_code(m_Log);
        if (src != (uint32_t)-1 && !NoFailCloseMStreamRead(src) && code == 0) code = ZQR_RC_FAILED;
        if (dst != (uint32_t)-1) NoFailCloseMStream(dst);
        if (failure) *failure = code;
        return false;
    }
    if (!NoFailCloseMStreamRead(src)) code = ZQR_RC_FAILED;
    bool closed = NoFailCloseMStream(dst);
    if (closed && code == 0) return true;
    if (failure) *failure = code ? code : ZQR_RC_FAILED;
    return false;
}

bool ZQRInstance::JoinSlice(zqrpath &dest, uint32_t *destStream, bool fss, uint64_t offset, zqrpath &source,
                            const zqp_region_t *region)
{
    uint32_t code = 0;
    uint32_t src = (uint32_t)-1;
    bool failed = false;
    try {
        if (*destStream == (uint32_t)-1) {
            m_SliceLock.lock();
            try {
                OpenMStream(dest, fss ? 0x800000 : 0, 3, destStream, std::map<ustring, ustring>());
            } catch (...) { // unlocks for any failure, which goes on unchanged
                *destStream = (uint32_t)-1;
                m_SliceLock.unlock();
                throw;
            }
        }
        if (!(offset & JOIN_END_MARK)) {
            zqp_region_t r = one_region(region);
            OpenMStreamRead(source, 0, 2, &src);
            uint64_t done = 0;
            SynthesizeFile(src, *destStream, offset, 1, r.length, &r, 0, &done);
            uint32_t s = src;
            src = (uint32_t)-1;
            if (NoFailCloseMStreamRead(s)) return true;
            code = ZQR_RC_FAILED;
        }
    } catch (...) { // any failure closes both streams; slice_failure_code sorts it
        failed = true;
        code = slice_failure_code(m_Log);
        if (src != (uint32_t)-1 && !NoFailCloseMStreamRead(src) && code == 0) code = ZQR_RC_FAILED;
    }
    if (*destStream == (uint32_t)-1) return false; // the open itself failed: nothing held
    bool closed = NoFailCloseMStream(*destStream);
    *destStream = (uint32_t)-1;
    m_SliceLock.unlock();
    return closed && code == 0 && !failed;
}

bool ZQRInstance::PackFile(zqrpath &dest, uint32_t *destStream, uint64_t offset, zqrpath &source,
                           uint64_t length)
{
    uint32_t src = (uint32_t)-1;
    try {
        if (*destStream == (uint32_t)-1) OpenMStream(dest, 0, 3, destStream, std::map<ustring, ustring>());
        OpenMStreamRead(source, 0, 2, &src);
        zqp_region_t r;
        memset(&r, 0, sizeof(r));
        r.length = length;
        uint64_t done = 0;
        SynthesizeFile(src, *destStream, offset, 1, length, &r, 0, &done);
        uint32_t s = src;
        src = (uint32_t)-1;
        NoFailCloseMStreamRead(s);
        return true;
    } catch (const ZQRMgrException &) {
        if (src != (uint32_t)-1) NoFailCloseMStreamRead(src);
        throw;
    } catch (const std::exception &e) {
        if (src != (uint32_t)-1) NoFailCloseMStreamRead(src);
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::PackFile: unexpected exception raised: ") + e.what());
    }
}

bool ZQRInstance::UnpackFile(zqrpath &source, const zqp_region_t *region, zqrpath &dest)
{
    uint32_t src = (uint32_t)-1, dst = (uint32_t)-1;
    auto close_both = [&] {
        if (src != (uint32_t)-1) NoFailCloseMStreamRead(src);
        if (dst != (uint32_t)-1) NoFailCloseMStream(dst);
    };
    try {
        OpenMStream(dest, 0, 3, &dst, std::map<ustring, ustring>());
        OpenMStreamRead(source, 0, 2, &src);
        zqp_region_t r = one_region(region);
        uint64_t done = 0;
        SynthesizeFile(src, dst, 0, 1, r.length, &r, 0, &done);
    } catch (const ZQRMgrException &) {
        close_both();
        throw;
    } catch (const std::exception &e) {
        close_both();
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::UnpackFile: unexpected exception raised: ") + e.what());
    }
    close_both();
    return true;
}

bool ZQRInstance::GetFilecopySynthInfo(zqrpath &path, const ustring &destHost, uint8_t *use,
                                       uint64_t *baseCount, uint64_t *usable)
{
    if (!use && !baseCount && !usable) return true;
    return zqr_guarded("ZQRInstance::GetFilecopySynthInfo", [&] {
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        Detail("ZQRInstance::GetFilecopySynthInfo: FilePath=%s, DestHostname=%s",
               zqr_display_name(path).c_str(), destHost.c_str());
        uint8_t u = 0;
        uint64_t n = 0, m = 0;
        int rc = zqp_filecopy_synth_info(m_Connection, &lp, destHost.c_str(), &u, &n, &m);
        if (rc != 0)
            ZQR_THROW((uint32_t)rc, "ZQRInstance::GetFilecopySynthInfo: zqp_filecopy_synth_info failed");
        Detail(
            "ZQRInstance::GetFilecopySynthInfo: UseSynthRepl=0x%s, NumBasefiles=0x%s, BasefilesUsable=0x%s",
            ustring::sprintf("%x", (unsigned)u).c_str(),
            ustring::sprintf("%llx", (unsigned long long)n).c_str(),
            ustring::sprintf("%llx", (unsigned long long)m).c_str());
        if (use) *use = u;
        if (baseCount) *baseCount = n;
        if (usable) *usable = m;
        return true;
    });
}

// ---- replication of one file ----

bool ZQRInstance::ReplicateTo(ZQRInstance *dest, zqrpath &from, zqrpath &to, zqr_progress_callback progress)
{
    int srcFd = -1, dstFd = -1;
    auto close_files = [&] {
        if (srcFd != -1) zqp_close_file(srcFd);
        if (dstFd != -1) zqp_close_file(dstFd);
        srcFd = dstFd = -1;
    };
    try {
        zqr_version_record mine, theirs;
        parse_zqos_version(m_SystemInfo.os_version, mine);
        parse_zqos_version(dest->SystemVersionText().c_str(), theirs);
        const bool statsGate = above_5_2(mine) && above_5_2(theirs);
        fill_storage_unit(from.storageUnit);
        dest->fill_storage_unit(to.storageUnit);
        Detail("ZQRInstance::ReplicateTo: Replicating \nFrom %s:/%s \nTo %s:/%s", m_Name.c_str(),
               zqr_display_name(from).c_str(), dest->HostName().c_str(), zqr_display_name(to).c_str());
        zqp_path_t lf, lt;
        create_zqp_path_t(from, lf, true);
        dest->create_zqp_path_t(to, lt, true);
        int rc = zqp_open_file(m_Connection, &lf, 0, REPLICA_MODE, &srcFd);
        if (rc != 0) {
            srcFd = -1;
            ZQR_THROW((uint32_t)rc, "ZQRInstance::ReplicateTo: source zqp_open_file failed");
        }
        for (int attempt = 0;; attempt++) {
            rc = zqp_open_file(dest->Connection(), &lt, 0x102, REPLICA_MODE, &dstFd);
            if (rc == 0) break;
            dstFd = -1;
            if (rc != ZQP_ERR_NOENT || attempt == 1)
                ZQR_THROW((uint32_t)rc, "ZQRInstance::ReplicateTo: destination zqp_open_file failed");
            dest->CreatePath(to);
        }
        zqp_stat_t st;
        rc = zqp_stat(m_Connection, &lf, &st);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::ReplicateTo: source zqp_stat failed");
        const uint64_t size = st.size;
        zqp_filecopy_stop(m_Connection, dstFd);
        rc = zqp_filecopy_start(srcFd, dstFd, nullptr);
        if (rc != 0) {
            zqp_filecopy_stop(m_Connection, dstFd);
            ZQR_THROW((uint32_t)rc, "ZQRInstance::ReplicateTo: source zqp_filecopy_start failed");
        }
        zqp_filecopy_stats_t stats;
        memset(&stats, 0, sizeof(stats));
        uint8_t stop = 0;
        if (progress) {
            progress(0, 1, &stop);
            progress(1, size, &stop);
        }
        auto read_stats = [&] {
            int src = zqp_get_filecopy_stats(srcFd, dstFd, &stats);
            if (src != 0)
                Detail("ZQRInstance::ReplicateTo method, failed to get file copy status: File: ZQR result "
                       "code: %d, "
                       "desc: %s",
                       src, ZQR_GetErrorString((uint32_t)src));
        };
        uint64_t offset = 0;
        const ustring toName = zqr_display_name(to);
        offset = zqr_poll_filecopy(
            srcFd, dstFd, size, 0x100000, &stop, "ZQRInstance::ReplicateTo: zqp_filecopy_status failed",
            [&](uint64_t step) {
                if (statsGate) read_stats();
                if (progress) progress(2, step, &stop);
                if (m_DetailLog)
                    m_Log->Log(3,
                               "ZQRInstance::ReplicateTo: File: %s Bytes transferred: %s (%s)\n "
                               "precompression size:%s (%s)",
                               toName.c_str(), zqr_grouped(offset + step).c_str(),
                               zqr_sized(offset + step).c_str(), zqr_grouped(stats.words[1]).c_str(),
                               zqr_sized(stats.words[1]).c_str());
                offset += step;
            });
        if (statsGate) read_stats();
        double pre = stats.words[1] ? (double)stats.words[1] : 1.0;
        m_Log->Log(3,
                   "<18132>ReplicateTo: File: %s, original file size: %s (%s), precompression size: %s (%s), "
                   "network bytes sent: %s (%s), percent sent %s%%",
                   toName.c_str(), zqr_grouped(stats.words[0]).c_str(), zqr_sized(stats.words[0]).c_str(),
                   zqr_grouped(stats.words[1]).c_str(), zqr_sized(stats.words[1]).c_str(),
                   zqr_grouped(stats.words[2]).c_str(), zqr_sized(stats.words[2]).c_str(),
                   ustring::sprintf("%.2f", (double)stats.words[2] * 100.0 / pre).c_str());
        if (stop)
            m_Log->Log(3, "Replication canceled \nFrom %s:/%s \nTo %s:/%s, offset: %s, size: %s",
                       m_Name.c_str(), zqr_display_name(from).c_str(), dest->HostName().c_str(),
                       toName.c_str(), zqr_decimal(offset).c_str(), zqr_decimal(size).c_str());
        rc = zqp_filecopy_stop(m_Connection, dstFd);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::ReplicateTo: source zqp_filecopy_stop failed");
        Detail("ZQRInstance::ReplicateTo: src file %s to dst file %s COMPLETED.",
               zqr_display_name(from).c_str(), toName.c_str());
        close_files();
        return true;
    } catch (const ZQRMgrException &) {
        close_files();
        throw;
    } catch (const std::bad_alloc &) {
        close_files();
        ZQR_THROW(ZQR_RC_NO_MEMORY,
                  "ZQRInstance::ReplicateTo: allocation failure m_ZqrRead or m_ZqrWrite is NULL");
    } catch (const std::exception &e) {
        close_files();
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::ReplicateTo: unexpected exception raised: ") + e.what());
    }
}

// ---- the status pause shared with the replication threads ----

static std::atomic<uint32_t> g_filecopy_pause_ms{10};

uint32_t zqr_filecopy_pause_ms()
{
    return g_filecopy_pause_ms.load();
}

void zqr_set_filecopy_pause_ms(uint32_t ms)
{
    g_filecopy_pause_ms.store(ms);
}

void zqr_filecopy_pause()
{
    uint32_t ms = g_filecopy_pause_ms.load();
    if (ms) zqr_sleep_ms(ms);
}

// ---- dispatch of the copy commands ----

bool SessionMgr::DispatchClones(APICALLS &rec, ZQRInstance *inst)
{
    switch (rec.command) {
    case ZQR_CLONE:
    case ZQR_CLONE2:
    case ZQR_CLONE_START:
    case ZQR_CLONE_STATUS:
    case ZQR_REPLICATE:
        break;
    default:
        return false;
    }
    if (!inst) {
        rec.result = ZQR_RC_INVALID_ARG;
        return true;
    }
    switch (rec.command) {
    case ZQR_CLONE:
        inst->Clone(rec.path1, rec.path2, (uint32_t)rec.openFlags);
        break;
    case ZQR_CLONE2:
        inst->CloneGeneric(rec.path1, rec.path2, (uint32_t)rec.openFlags);
        break;
    case ZQR_CLONE_START:
        rec.jobIdOut = 0;
        inst->CloneStart(rec.path1, rec.path2, (uint32_t)rec.openFlags, &rec.jobIdOut);
        break;
    case ZQR_CLONE_STATUS: {
        uint8_t state = 0;
        inst->CloneStatus(rec.path1, rec.path2, rec.jobId, rec.waitSeconds, &state);
        rec.flagOut = state == 1;
        break;
    }
    default: { // ZQR_REPLICATE
        ZQRInstance *dest = FindByHandle((int32_t)rec.handle2);
        if (!dest) {
            rec.result = ZQR_RC_INVALID_ARG;
            break;
        }
        inst->SetKeepAlive(false);
        dest->SetKeepAlive(false);
        inst->ReplicateTo(dest, rec.path1, rec.path2, rec.progressCallback);
        break;
    }
    }
    return true;
}

bool ZQRInstance::DispatchCopies(APICALLS &rec)
{
    switch (rec.command) {
    case ZQR_COPYSLICE: {
        uint32_t failure = 0;
        if (!CopySlice(rec.path1, static_cast<const zqp_region_t *>(rec.extraArg), rec.path2,
                       (rec.copyOptions & 1) != 0, false, &failure))
            rec.result = failure;
        return true;
    }
    case ZQR_GET_FILECOPY_SYNTH_INFO:
        GetFilecopySynthInfo(rec.path1, rec.hostName, &rec.synthInfoFlagOut, &rec.synthInfoOut[0],
                             &rec.synthInfoOut[1]);
        return true;
    case ZQR_FILE_STITCH:
        PackFile(rec.path2, static_cast<uint32_t *>(rec.stitchOut), rec.offset, rec.path1, rec.synthLength);
        return true;
    case ZQR_FILE_UNSTITCH:
        UnpackFile(rec.path1, static_cast<const zqp_region_t *>(rec.extraArg), rec.path2);
        return true;
    default:
        return false;
    }
}
