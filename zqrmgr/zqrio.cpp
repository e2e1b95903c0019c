#include "zqrmgr/zqrio.h"
#include "quillet/base/filetime.h"
#include "quillet/base/output.h"
#include "quillet/base/stats.h"
#include "quillet/base/upath.h"
#include "zqrmgr/zqplibrary.h"

#include <new>
#include <stdarg.h>
#include <string.h>
#include <string>

#define ZQR_UNIT "zqrmgr/zqrio"

namespace
{

// Runs fn; a ZQRMgrException passes, an allocation failure becomes 5001
// (when the operation has a prefix for it) and any other standard exception 5009.
template <class Fn> auto guard(const char *allocPrefix, const char *failPrefix, Fn fn) -> decltype(fn())
{
    try {
        return fn();
    } catch (const ZQRMgrException &) {
        throw;
    } catch (const std::bad_alloc &e) {
        if (allocPrefix) ZQR_THROW(ZQR_RC_NO_MEMORY, std::string(allocPrefix) + ": bufferIO buffer allocation failure");
        ZQR_THROW(ZQR_RC_FAILED, std::string(failPrefix) + ": unexpected exception raised: " + e.what());
    } catch (const std::exception &e) {
        ZQR_THROW(ZQR_RC_FAILED, std::string(failPrefix) + ": unexpected exception raised: " + e.what());
    }
}

ustring grouped(uint64_t n)
{
    return ustring::fromdouble(0, (double)n);
}

ustring decimal(uint64_t n)
{
    return ustring::sprintf("%llu", (unsigned long long)n);
}

// The last element of a file path.
ustring upath_last(const ustring &path)
{
    const char *s = path.c_str();
    const char *slash = strrchr(s, '/');
    return ustring(slash ? slash + 1 : s);
}

double seconds(uint64_t ticks)
{
    return (double)ticks / 10000000.0;
}

} // namespace

// ---- statsummary ----

void statsummary::clear()
{
    count = 0;
    mean = sum = stddev = minimum = maximum = 0;
}

void statsummary::set(const statvalue &v)
{
    count = v.samples();
    mean = v.average();
    sum = v.sum();
    stddev = v.stddev();
    minimum = v.minimum();
    maximum = v.maximum();
}

// ---- ZQRIO ----

ZQRIO::ZQRIO(const zqrpath &path, uint32_t connection, const zqr_params &params, ILog *log)
    : m_Cancel(false), m_StorageUnit(path.storageUnit), m_FilePath(path.path), m_Connection(connection),
      m_FileHandle((uint32_t)-1), m_Log(log), m_Params(params), m_Verbose((params.flags & ZQRIO_FLAG_VERBOSE) != 0)
{
}

ZQRIO::~ZQRIO() = default;

void ZQRIO::Verbose(const char *fmt, ...)
{
    if (!m_Verbose || !m_Log) return;
    va_list ap;
    va_start(ap, fmt);
    m_Log->LogV(6, 0, fmt, ap);
    va_end(ap);
}

ustring ZQRIO::StreamName() const
{
    return zqrpath_text(zqrpath{m_StorageUnit, m_FilePath});
}

zqp_path_t ZQRIO::LibraryPath() const
{
    zqp_path_t p;
    p.storage_unit = m_StorageUnit.c_str();
    const char *f = m_FilePath.c_str();
    if (*f == '/') f++;
    p.path = f;
    return p;
}

void ZQRIO::Cancel()
{
    Verbose("ZQRIO::Cancel - Request cancel operation %s", StreamName().c_str());
    m_Cancel = true;
}

bool ZQRIO::GetFileName(ustring &out)
{
    out = m_FilePath;
    return true;
}

// ---- ZQRIO_Read ----

ZQRIO_Read::ZQRIO_Read(const zqrpath &path, uint32_t connection, const zqr_params &params, ILog *log)
    : ZQRIO(path, connection, params, log), m_Read(zqp_read), m_Open(zqp_open_file), m_Close(zqp_close_file),
      m_Fstat(zqp_fstat), m_ReadStats(zqp_get_active_read_stats), m_ReadTime(0), m_UserBytes(0), m_FileSize(0),
      m_ReadOffset(0), m_ReadCalls(0), m_UnalignedCalls(0), m_InternalBytes(0)
{
    memset(m_LastStats, 0, sizeof(m_LastStats));
}

void ZQRIO_Read::Initialize()
{
    guard(nullptr, "ZQRIO_Read::Initialize", [&] {
        m_ReadOffset = 0;
        int flags = 0;
        if (m_Params.flags & ZQRIO_FLAG_READ_DSYNC) flags |= 0x1000;
        if (m_Params.flags & ZQRIO_FLAG_READ_8) flags |= 0x8;
        zqp_path_t p = LibraryPath();
        int fd = -1;
        int rc = m_Open ? m_Open((int)m_Connection, &p, flags, 0444, &fd) : ZQP_ERR_INVALID;
        if (rc) {
            m_FileHandle = (uint32_t)-1;
            ZQR_THROW((uint32_t)rc, "ZQRIO_Read::Initialize: zqp_open_file failed");
        }
        m_FileHandle = (uint32_t)fd;
        zqp_stat_t st;
        memset(&st, 0, sizeof(st));
        rc = m_Fstat((int)m_FileHandle, &st);
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Read::Initialize: zqp_fstat failed");
        m_FileSize = st.size;
        Verbose(" ZQRIO_Read::Initialize: %s/%s Size: %s zqpFileHandle: 0x%x", m_StorageUnit.c_str(),
                m_FilePath.c_str(), decimal(m_FileSize).c_str(), m_FileHandle);
    });
}

void ZQRIO_Read::Shutdown()
{
    guard(nullptr, "ZQRIO_Read::Shutdown", [&] {
        if (m_FileHandle == (uint32_t)-1) return;
        int rc = m_Close((int)m_FileHandle);
        m_FileHandle = (uint32_t)-1;
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Read::Shutdown: zqp_close_file failed");
    });
}

void ZQRIO_Read::LogTransferStats()
{
    m_Log->Log(6,
               "File transfer stats: Read %s user bytes in %0.4f seconds from %s (total read calls %s, unaligned "
               "calls %s, internal bytes %s)",
               decimal(m_UserBytes).c_str(), seconds(m_ReadTime), StreamName().c_str(), decimal(m_ReadCalls).c_str(),
               decimal(m_UnalignedCalls).c_str(), decimal(m_InternalBytes).c_str());
}

void ZQRIO_Read::GetTransferStats(uint64_t *bytes, uint64_t *ticks)
{
    if (bytes) *bytes = m_UserBytes;
    if (ticks) *ticks = m_ReadTime;
}

uint64_t ZQRIO_Read::ReadAt(fileref &buffer, uint64_t length, uint64_t offset, const char *unalignedMsg,
                            const char *readMsg, ReadDone *done)
{
    bool align = !(m_Params.flags & ZQR_FLAG_READ_STREAM);
    uint64_t delivered = 0;
    ReadDone seen;
    if (align && (offset % ZQRIO_ALIGN != 0 || length % ZQRIO_ALIGN != 0)) {
        m_UnalignedCalls++;
        uint64_t head = offset % ZQRIO_ALIGN;
        uint64_t want = (head + length + ZQRIO_ALIGN - 1) / ZQRIO_ALIGN * ZQRIO_ALIGN;
        uint64_t room = length / ZQRIO_ALIGN * ZQRIO_ALIGN + 2 * ZQRIO_ALIGN;
        fileref bounce;
        bounce.create_filemem((uint32_t)room);
        uint64_t got = 0;
        int rc = m_Read((int)m_FileHandle, bounce.data(), want, offset - head, &got);
        if (rc) ZQR_THROW((uint32_t)rc, unalignedMsg);
        seen = {offset - head, want, got};
        m_InternalBytes += got;
        delivered = got > head ? got - head : 0;
        if (delivered > length) delivered = length;
        fileref slice;
        slice.create_fileslice32(bounce, (uint32_t)head, (uint32_t)delivered);
        buffer = slice;
    } else {
        uint64_t got = 0;
        int rc = m_Read((int)m_FileHandle, buffer.data(), length, offset, &got);
        if (rc) ZQR_THROW((uint32_t)rc, readMsg);
        seen = {offset, length, got};
        if (got < length) {
            fileref slice;
            slice.create_fileslice32(buffer, 0, (uint32_t)got);
            buffer = slice;
        }
        m_InternalBytes += got;
        delivered = got;
    }
    if (done) *done = seen;
    return delivered;
}

void ZQRIO_Read::RawReadFromZQR(fileref &buffer, uint64_t length, uint64_t offset, uint64_t *bytesRead,
                                bool *atEnd)
{
    guard("ZQRIO::RawReadFromZQR", "ZQRIO_Read::RawReadFromZQR", [&] {
        if (!buffer.get() || (uint64_t)buffer.size() < length)
            ZQR_THROW(ZQR_RC_INVALID_ARG,
                      ustring::sprintf("ZQRIO: RawReadFromZQR: Invalid request bytes: %s, buffer size: %d",
                                       decimal(length).c_str(), (int)buffer.size())
                          .tostdstring());
        m_ReadCalls++;
        uint64_t start = filetimenow();
        ReadDone read;
        uint64_t delivered = ReadAt(buffer, length, offset, "ZQRIO: RawReadFromZQR: unaligned read failed",
                                    "ZQRIO: RawReadFromZQR: read failed", &read);
        m_ReadTime += filetimenow() - start;
        m_UserBytes += delivered;
        if (bytesRead) *bytesRead = delivered;
        if (offset + delivered == m_FileSize) {
            if (atEnd) *atEnd = true;
            Verbose("RawReadFromZQR - Read Offset: EOF");
        }
        Verbose("RawReadFromZQR - Read Offset: %s [%s] Request Bytes: %s [%s] Bytes read: %s [%s], ",
                decimal(read.offset).c_str(), decimal(offset).c_str(), decimal(read.length).c_str(),
                decimal(length).c_str(), decimal(read.returned).c_str(), decimal(delivered).c_str());
    });
}

void ZQRIO_Read::ReadFromZQR(fileref &buffer)
{
    guard("ZQRIO::ReadFromZQR", "ZQRIO_Read::ReadFromZQR", [&] {
        m_ReadCalls++;
        uint64_t start = filetimenow();
        uint64_t delivered = ReadAt(buffer, buffer.size(), m_ReadOffset, "ZQRIO: ReadFromZQR: unaligned read failed",
                                    "ZQRIO: ReadFromZQR: read failed");
        m_ReadTime += filetimenow() - start;
        m_ReadOffset += delivered;
        m_UserBytes += delivered;
    });
}

void ZQRIO_Read::GetIOStats(ReadIOStats *out)
{
    guard(nullptr, "ZQRIO_Read::GetIOStats", [&] {
        if (!out) {
            Verbose("ZQRIO_Read::GetIOStats: NULL struct pointer, cannot return any io stats");
            return;
        }
        *out = ReadIOStats{m_ReadTime,  m_UserBytes,      m_FileSize,     m_ReadOffset,
                           m_ReadCalls, m_UnalignedCalls, m_InternalBytes};
    });
}

void ZQRIO_Read::GetChecksumInfo(void *checksum, uint32_t *kind, uint32_t *length)
{
    guard("ZQRIO_Read::GetChecksumInfo", "ZQRIO_Read::GetChecksumInfo", [&] {
        int rc = zqp_checksum_file((int)m_FileHandle, checksum, kind, length ? *length : 0);
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Read::GetChecksumInfo: zqp_checksum_file failed");
    });
}

void ZQRIO_Read::GetOpenFileStats(uint32_t, zqp_write_stats_t *)
{
    ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRIO_Read: GetOpenFileStats: rejected, call invalid for a read handle");
}

void ZQRIO_Read::GetOpenFileStats(uint32_t, zqp_read_stats_t *out)
{
    guard("ZQRIO_Read::GetOpenFileStats", "ZQRIO_Read::GetOpenFileStats", [&] {
        int rc = m_ReadStats ? m_ReadStats((int)m_FileHandle, out) : ZQP_ERR_INVALID;
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Read::GetOpenFileStats: zqp_get_active_read_stats failed");
    });
}

void ZQRIO_Read::GetNetworkBytes(uint64_t *delta, uint64_t *total)
{
    zqp_read_stats_t s;
    memset(&s, 0, sizeof(s));
    try {
        GetOpenFileStats(0, &s);
    } catch (const std::exception &) {
        memset(&s, 0, sizeof(s));
        Verbose("ZQRIO_Read::GetNetworkBytes: GetOpenFileStats failed for %s.", StreamName().c_str());
    }
    // The byte at offset 32 says whether the third word is valid.
    bool third = (s.words[4] & 0xFF) != 0;
    uint64_t now = third ? s.words[2] : s.words[3];
    uint64_t before = third ? m_LastStats[2] : m_LastStats[3];
    if (total) *total = now;
    if (delta) *delta = now - before;
    memcpy(m_LastStats, s.words, sizeof(m_LastStats));
}

// ---- CLOUD_Read ----

CLOUD_Read::CLOUD_Read(const zqrpath &path, uint32_t connection, const zqr_params &params, ILog *log)
    : ZQRIO_Read(path, connection, params, log)
{
    const zqp_methods &lib = zqr_object_library();
    m_Log->Log(6, "%s", lib.zqp_init != nullptr ? "CloudInstance loaded successfully" : "loading failed");
    m_Read = lib.zqp_read;
    m_Open = lib.zqp_open_file;
    m_Close = lib.zqp_close_file;
    m_Fstat = lib.zqp_fstat;
    m_ReadStats = lib.zqp_get_active_read_stats;
    // Without its library the stream still answers: every call fails as invalid.
    if (!m_Read || !m_Open || !m_Close || !m_Fstat) {
        m_Read = [](int, void *, uint64_t, uint64_t, uint64_t *) { return (int)ZQP_ERR_INVALID; };
        m_Open = [](int, const zqp_path_t *, int, int, int *) { return (int)ZQP_ERR_INVALID; };
        m_Close = [](int) { return (int)ZQP_ERR_INVALID; };
        m_Fstat = [](int, zqp_stat_t *) { return (int)ZQP_ERR_INVALID; };
    }
}

// ---- ZQRIO_Write ----

ZQRIO_Write::ZQRIO_Write(const zqrpath &path, uint32_t connection, const zqr_params &params, ILog *log,
                         const std::map<ustring, ustring> &options)
    : ZQRIO(path, connection, params, log), m_FlushFailure(0), m_Options(options), m_TotalTime(0),
      m_TotalBytes(0), m_WriteOffset(0), m_OpenFlags(0x102), m_SynthFlags(0), m_Mode(0600),
      m_Overwrite(false), m_ChangeBlock(false), m_Append(false), m_Synth10(false), m_Synth20(false),
      m_Existing8000(false), m_Fss(false), m_SynthBytes(0), m_SynthCalls(0), m_RawBytes(0), m_WrittenBytes(0),
      m_SynthSlots(0), m_SynthTime(0), m_RawTime(0), m_WriteTime(0), m_LastNetworkBytes(0)
{
    memset(m_LastStats, 0, sizeof(m_LastStats));
}

void ZQRIO_Write::SetOpenFlags(uint32_t flags, uint32_t mode)
{
    m_OpenFlags = flags;
    m_Mode = mode;
}

void ZQRIO_Write::Initialize()
{
    guard(nullptr, "ZQRIO_Write::Initialize", [&] {
        uint32_t f = m_Params.flags;
        m_Overwrite = f & ZQRIO_FLAG_OVERWRITE;
        m_ChangeBlock = f & ZQRIO_FLAG_CHANGE_BLOCK;
        m_Append = f & ZQRIO_FLAG_APPEND;
        m_Synth10 = f & ZQRIO_FLAG_SYNTH_10;
        m_Synth20 = f & ZQRIO_FLAG_SYNTH_20;
        m_Existing8000 = f & ZQRIO_FLAG_EXISTING_8000;
        m_Fss = f & ZQRIO_FLAG_FSS;
        m_TotalTime = m_TotalBytes = m_WriteOffset = 0;
        if (m_Append && (m_Overwrite || m_ChangeBlock))
            ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRIO_Write::Initialize: cannot specify 'overwrite file' mode or 'change "
                                          "block' mode with 'append' mode");
        m_OpenFlags |= 0x80000;
        zqp_path_t p = LibraryPath();
        if (!m_ChangeBlock && !m_Overwrite) {
            zqp_stat_t st;
            memset(&st, 0, sizeof(st));
            int rc = zqp_stat((int)m_Connection, &p, &st);
            if (m_Append) {
                if (rc == 0)
                    m_WriteOffset = st.size;
                else
                    m_Append = false;
            } else if (rc == 0) {
                ZQR_THROW(ZQR_RC_FAILED, "ZQRIO_Write::Initialize: zqp_open_file failed, file already exists");
            }
        }
        bool existing = m_ChangeBlock || m_Append;
        if (existing) {
            m_OpenFlags &= ~0x100u;
            if (m_Existing8000) m_OpenFlags |= 0x8000;
            if (m_Fss) {
                uint32_t type = 0;
                int rc = zqp_get_file_segment_type((int)m_Connection, &p, &type);
                m_Log->Log(6,
                           "ZQRIO_Write::Initialize: Segment type is %u from zqp_get_file_segment_type for file "
                           "%s/%s for FSS backup. ZQR result code: %d",
                           type, m_StorageUnit.c_str(), m_FilePath.c_str(), rc);
                if (rc == 0 && type == 2) {
                    m_OpenFlags |= 0x4000;
                } else {
                    m_Fss = false;
                    m_Log->Log(2,
                               "Caller requested FSS for CBT backup but the base file was not generated using FSS "
                               "(segment type is %u). Defaulting to value zero which means use variable segment "
                               "size (VSS)",
                               type);
                }
            }
        } else if (m_Fss) {
            m_OpenFlags |= 0x4000;
        }
        m_SynthFlags = (m_Synth10 ? 0x10 : 0) | (m_Synth20 ? 0x20 : 0);
        int fd = -1;
        int rc;
        auto tag = m_Options.find(ustring("ZQ_PLACEMENT_TAG"));
        if (tag != m_Options.end()) {
            zqp_open_ext_t ext;
            static_assert(sizeof(ext) == 328, "placement record layout");
            memset(&ext, 0, sizeof(ext));
            ext.tag_kind = 64;
            ext.mode = (int32_t)m_Mode;
            strncpy(ext.tag, tag->second.c_str(), 254);
            rc = zqp_open_file_ext((int)m_Connection, &p, (int)m_OpenFlags, 0x40000000, -2, 1, &ext, &fd);
        } else {
            rc = zqp_open_file((int)m_Connection, &p, (int)m_OpenFlags, (int)m_Mode, &fd);
        }
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Write::Initialize: zqp_open_file failed");
        m_FileHandle = (uint32_t)fd;
        if (m_Overwrite) {
            rc = zqp_ftruncate((int)m_FileHandle, 0);
            if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Write::Initialize: zqp_ftruncate failed");
        }
        m_Log->Log(6, "ZQRIO_Write::Initialize: m_flags: %u, m_synthFlags: %u", m_OpenFlags, m_SynthFlags);
    });
}

void ZQRIO_Write::Shutdown()
{
    guard(nullptr, "ZQRIO_Write::Shutdown", [&] {
        if (m_FileHandle == (uint32_t)-1) return;
        int rc = zqp_close_file((int)m_FileHandle);
        m_FileHandle = (uint32_t)-1;
        if (m_Verbose) {
            auto line = [](uint64_t n, uint64_t ticks) {
                return ustring::sprintf("%s (%s) in %.*f", grouped(n).c_str(),
                                        ustring::fromsize(5, 5, (double)n).c_str(), 7, seconds(ticks));
            };
            m_Log->Log(6,
                       "ZQRIO_Write::Shutdown - file final stats:\n%-20s %s\n%-20s %s\n%-20s %s\n%-20s %s seconds\n"
                       "%-20s %s seconds\n%-20s %s seconds\n%-20s %s seconds\n",
                       "File:", StreamName().c_str(), "Synthesis calls:", grouped(m_SynthCalls).c_str(),
                       "Synthesis slots:", grouped(m_SynthSlots).c_str(), "Synthesized bytes:",
                       line(m_SynthBytes, m_SynthTime).c_str(), "Written bytes:",
                       line(m_WrittenBytes, m_WriteTime).c_str(), "Overwritten bytes:",
                       line(m_RawBytes, m_RawTime).c_str(), "Total bytes:", line(m_TotalBytes, m_TotalTime).c_str());
        }
        if (m_FlushFailure) {
            if (rc)
                m_Log->Log(0, "ZQRIO_Write::Shutdown: zqp_close() failed: ZQR result code: %d, desc: %s", rc,
                           ZQR_GetErrorString((uint32_t)rc));
            ZQR_THROW(m_FlushFailure, "ZQRIO_Write::Shutdown: zqp_close failed");
        }
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Write::Shutdown: zqp_close failed");
    });
}

void ZQRIO_Write::LogTransferStats()
{
    m_Log->Log(6, "File transfer stats: Wrote %s bytes in %0.4f seconds to %s", decimal(m_TotalBytes).c_str(),
               seconds(m_TotalTime), StreamName().c_str());
}

void ZQRIO_Write::GetTransferStats(uint64_t *bytes, uint64_t *ticks)
{
    if (bytes) *bytes = m_TotalBytes;
    if (ticks) *ticks = m_TotalTime;
}

void ZQRIO_Write::WriteToZQR(const fileref &buffer)
{
    guard(nullptr, "ZQRIO_Write::WriteToZQR", [&] {
        if (!buffer.get() || buffer.size64() == 0) {
            m_TotalBytes = m_WriteOffset;
            return;
        }
        uint64_t start = filetimenow();
        uint64_t n = buffer.size64();
        uint64_t done = n;
        if (!(m_Params.flags & ZQRIO_FLAG_NO_DATA)) {
            done = 0;
            int rc = zqp_write((int)m_FileHandle, buffer.data(), n, m_WriteOffset, &done);
            if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Write::WriteToZQR: zqp_write failed");
        }
        uint64_t took = filetimenow() - start;
        m_WriteOffset += done;
        m_TotalBytes += done;
        m_WrittenBytes += done;
        m_TotalTime += took;
        m_WriteTime += took;
    });
}

void ZQRIO_Write::RawWriteToZQR(const fileref &buffer, uint64_t offset, uint64_t length, uint64_t *written)
{
    guard("ZQRIO::RawWriteToZQR", "ZQRIO_Read::RawWriteToZQR", [&] {
        if (length == 0 || length > ZQRIO_MAX_RAW_WRITE)
            ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRIO: RawWriteToZQR: Request bytes is <= 0 or > 262,144 bytes. ");
        if (!buffer.get() || buffer.size64() < length)
            ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRIO: RawWriteToZQR: Request bytes is greater than buffer size.");
        uint64_t start = filetimenow();
        uint64_t done = 0;
        int rc = zqp_write((int)m_FileHandle, buffer.data(), length, offset, &done);
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO: RawWriteToZQR: write failed");
        uint64_t took = filetimenow() - start;
        m_RawBytes += done;
        m_TotalBytes += done;
        m_TotalTime += took;
        m_RawTime += took;
        if (written) *written = done;
        Verbose("RawWriteToZQR - Write Offset: %s Write Bytes: %s Bytes Written: %s", decimal(offset).c_str(),
                decimal(length).c_str(), decimal(done).c_str());
    });
}

void ZQRIO_Write::SynthesizeFile(uint32_t source, uint64_t offset, uint64_t count, void *regions, int32_t option,
                                 uint64_t expected, uint64_t *synthesized)
{
    guard("ZQRIO_Write::SynthesizeFile", "ZQRIO_Write::SynthesizeFile", [&] {
        uint64_t start = filetimenow();
        if (m_SynthCalls == 0) {
            uint64_t none = 0;
            int rc = zqp_synthesize_file((int)source, (int)m_FileHandle, 0, 2, 0, nullptr, 0, &none);
            if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Write::SynthesizeFile: zqp_synthesize_file failed.");
        }
        if (m_Options.find(ustring("ZQ_USECOPY_FWD")) == m_Options.end()) {
            if (offset != m_WriteOffset)
                ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRIO_Write::SynthesizeFile: synthesize can only be at the EOF");
        } else if (offset > m_WriteOffset) {
            m_WriteOffset = offset;
        }
        uint64_t done = 0;
        int rc = 0;
        if (m_Params.flags & ZQRIO_FLAG_NO_DATA)
            done = expected;
        else
            rc = zqp_synthesize_file((int)source, (int)m_FileHandle, m_WriteOffset, m_SynthFlags, count,
                                     (const zqp_region_t *)regions, (uint32_t)option, &done);
        uint64_t at = m_WriteOffset;
        uint64_t took = filetimenow() - start;
        m_WriteOffset += done;
        m_TotalBytes += done;
        m_TotalTime += took;
        m_SynthTime += took;
        if (synthesized) *synthesized = done;
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Write::SynthesizeFile: zqp_synthesize_file failed");
        if (done != expected)
            ZQR_THROW(ZQR_RC_INVALID_ARG,
                      ustring::sprintf("ZQRIO_Write::SynthesizeFile: length mismatch expected %s actual %s",
                                       decimal(expected).c_str(), decimal(done).c_str())
                          .tostdstring());
        m_SynthCalls++;
        m_SynthSlots += count;
        m_SynthBytes += done;
        Verbose("SynthesizeFile - Write Offset: %s extents: %s Bytes Synthesized: %s", decimal(at).c_str(),
                decimal(count).c_str(), decimal(done).c_str());
    });
}

void ZQRIO_Write::GetIOStats(WriteIOStats *out)
{
    guard(nullptr, "ZQRIO_Write::GetIOStats", [&] {
        if (!out) {
            Verbose("ZQRIO_Write::GetIOStats: NULL struct pointer, cannot return any io stats");
            return;
        }
        *out = WriteIOStats{m_SynthCalls, m_SynthSlots, m_SynthBytes, m_SynthTime,  m_WrittenBytes,
                            m_WriteTime,  m_RawBytes,   m_RawTime,    m_TotalBytes, m_TotalTime};
    });
}

void ZQRIO_Write::GetChecksumInfo(void *, uint32_t *, uint32_t *)
{
    ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRIO_Write: GetChecksumInfo: rejected, call invalid for a write handle");
}

void ZQRIO_Write::GetOpenFileStats(uint32_t flags, zqp_write_stats_t *out)
{
    guard("ZQRIO_Write::GetOpenFileStats", "ZQRIO_Write::GetOpenFileStats", [&] {
        if (flags & 1) {
            int rc = zqp_fsync((int)m_FileHandle);
            if (rc) {
                m_FlushFailure = (uint32_t)rc;
                if (output::global())
                    output::global()->print(3,
                                            "Flush (fsync) before get open file stats did not succeed for container "
                                            "\"%s/%s\" with file handle %d, ZQR result code: %d, desc: %s",
                                            m_StorageUnit.c_str(), upath_last(m_FilePath).c_str(), (int)m_FileHandle,
                                            rc, ZQR_GetErrorString((uint32_t)rc));
            }
        }
        int rc = zqp_get_active_write_stats((int)m_FileHandle, out);
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRIO_Write::GetOpenFileStats: zqp_get_active_write_stats failed");
    });
}

void ZQRIO_Write::GetOpenFileStats(uint32_t, zqp_read_stats_t *)
{
    ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRIO_Write: GetOpenFileStats: rejected, call invalid for a write handle");
}

void ZQRIO_Write::KeepAlive()
{
    ustring last = upath_last(m_FilePath);
    output *o = output::global();
    if (o)
        o->print(3, "Executing a flush (fsync) to keep write stream alive for file \"%s/%s\" with file handle %d",
                 m_StorageUnit.c_str(), last.c_str(), (int)m_FileHandle);
    int rc = zqp_fsync((int)m_FileHandle);
    if (rc && o)
        o->print(3,
                 "Flush (fsync) to keep write stream alive did not succeed for file \"%s/%s\" with file handle %d, "
                 "ZQR result code: %d, desc: %s",
                 m_StorageUnit.c_str(), last.c_str(), (int)m_FileHandle, rc, ZQR_GetErrorString((uint32_t)rc));
}

void ZQRIO_Write::GetNetworkBytes(uint64_t *delta, uint64_t *total)
{
    zqp_write_stats_t s;
    memset(&s, 0, sizeof(s));
    try {
        GetOpenFileStats(0, &s);
    } catch (const std::exception &) {
        memset(&s, 0, sizeof(s));
        Verbose("ZQRIO_Write::GetNetworkBytes: GetOpenFileStats failed for %s.", StreamName().c_str());
    }
    if (total) *total = s.words[5];
    if (delta) *delta = s.words[5] - m_LastNetworkBytes;
    memcpy(m_LastStats, s.words, sizeof(m_LastStats));
    m_LastNetworkBytes = s.words[5];
}
