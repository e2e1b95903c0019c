// Stream objects: one open file on the appliance seen through one session
// instance. ZQRIO_Read reads it (sequentially or in blocks at offsets, with
// 32 KiB alignment), CLOUD_Read does the same through the object-storage
// library, ZQRIO_Write appends to it, writes blocks at offsets and has the
// appliance synthesise regions of another open file into it. Each keeps its
// transfer counters and reports every failure as a ZQRMgrException.
//
// Thread safety: none of its own. Every operation runs on the thread that
// serves the owning instance's call; only GetNetworkBytes may also run on the
// session manager's thread, under the instance's statistics mutex.
#pragma once
#include "platform/quoralink/quoralink.h"
#include "quillet/base/fileref.h"
#include "quillet/base/threadbase.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqrapicalls.h"

#include <atomic>
#include <map>
#include <stdint.h>

class statvalue;

// Flag-word bits the stream objects read.
enum : uint32_t {
    ZQRIO_FLAG_OVERWRITE = 0x1,
    ZQRIO_FLAG_VERBOSE = 0x40,
    ZQRIO_FLAG_CHANGE_BLOCK = 0x200,
    ZQRIO_FLAG_NO_DATA = 0x800,
    ZQRIO_FLAG_APPEND = 0x2000,
    ZQRIO_FLAG_SYNTH_10 = 0x4000,
    ZQRIO_FLAG_SYNTH_20 = 0x8000,
    ZQRIO_FLAG_READ_DSYNC = 0x10000,
    ZQRIO_FLAG_FSS = 0x800000,
    ZQRIO_FLAG_EXISTING_8000 = 0x1000000,
    ZQRIO_FLAG_READ_8 = 0x4000000,
};

// The largest raw write and the read alignment unit.
const uint64_t ZQRIO_MAX_RAW_WRITE = 262144;
const uint64_t ZQRIO_ALIGN = 32768;

// Counters of a read stream.
struct ReadIOStats {
    uint64_t readTime, userBytes, fileSize, readOffset, readCalls, unalignedCalls, internalBytes;
};

// Counters of a write stream.
struct WriteIOStats {
    uint64_t synthCalls, synthSlots, synthBytes, synthTime, writtenBytes, writeTime, rawBytes, rawTime,
        totalBytes, totalTime;
};

// Summary of a sample statistic.
struct statsummary {
    int32_t count;
    double mean, sum, stddev, minimum, maximum;
    void clear();
    void set(const statvalue &v);
};

class ZQRIO : public threadbase
{
  public:
    ZQRIO(const zqrpath &path, uint32_t connection, const zqr_params &params, ILog *log);
    ~ZQRIO() override;
    void body() override = 0;

    virtual void Initialize() = 0;
    virtual void Shutdown() = 0;
    virtual void LogTransferStats() {}
    virtual void Cancel();
    virtual void PrepareClose() {}
    virtual void GetTransferStats(uint64_t *bytes, uint64_t *ticks) = 0;
    virtual bool GetFileName(ustring &out);
    virtual void GetChecksumInfo(void *checksum, uint32_t *kind, uint32_t *length) = 0;
    virtual void GetOpenFileStats(uint32_t flags, zqp_write_stats_t *out) = 0;
    virtual void GetOpenFileStats(uint32_t flags, zqp_read_stats_t *out) = 0;
    virtual void GetNetworkBytes(uint64_t *delta, uint64_t *total) = 0;
    virtual void KeepAlive() = 0;

    int32_t FileHandle() const { return (int32_t)m_FileHandle; }
    bool Cancelled() const { return m_Cancel.load(); }
    // "unit/path" with runs of slashes collapsed, or the path alone.
    ustring StreamName() const;

  protected:
    // Verbose lines (flag bit 6) at level 6.
    void Verbose(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    zqp_path_t LibraryPath() const;

    std::atomic<bool> m_Cancel; // set from the manager thread
    ustring m_StorageUnit;
    ustring m_FilePath;
    uint32_t m_Connection;
    uint32_t m_FileHandle;
    ILog *m_Log;
    zqr_params m_Params;
    bool m_Verbose;
};

class ZQRIO_Read : public ZQRIO
{
  public:
    ZQRIO_Read(const zqrpath &path, uint32_t connection, const zqr_params &params, ILog *log);
    void body() override {}
    void Initialize() override;
    void Shutdown() override;
    void LogTransferStats() override;
    void GetTransferStats(uint64_t *bytes, uint64_t *ticks) override;
    void GetChecksumInfo(void *checksum, uint32_t *kind, uint32_t *length) override;
    void GetOpenFileStats(uint32_t flags, zqp_write_stats_t *out) override;
    void GetOpenFileStats(uint32_t flags, zqp_read_stats_t *out) override;
    void GetNetworkBytes(uint64_t *delta, uint64_t *total) override;
    void KeepAlive() override {}

    // Reads as many bytes as buffer holds at the read offset; a short read
    // hands back a shorter buffer.
    void ReadFromZQR(fileref &buffer);
    // Reads length bytes at offset (buffer must hold length); buffer is
    // replaced by the bytes delivered.
    void RawReadFromZQR(fileref &buffer, uint64_t length, uint64_t offset, uint64_t *bytesRead, bool *atEnd);
    void GetIOStats(ReadIOStats *out);
    uint64_t FileSize() const { return m_FileSize; }

  protected:
    // What one read asked of the library: where, how much, and how much came back.
    struct ReadDone {
        uint64_t offset = 0, length = 0, returned = 0;
    };
    // The shared read of both entry points; returns the bytes delivered.
    uint64_t ReadAt(fileref &buffer, uint64_t length, uint64_t offset, const char *unalignedMsg,
                    const char *readMsg, ReadDone *done = nullptr);

    typedef int (*read_fn)(int, void *, uint64_t, uint64_t, uint64_t *);
    typedef int (*open_fn)(int, const zqp_path_t *, int, int, int *);
    typedef int (*close_fn)(int);
    typedef int (*fstat_fn)(int, zqp_stat_t *);
    typedef int (*rstats_fn)(int, zqp_read_stats_t *);
    read_fn m_Read;
    open_fn m_Open;
    close_fn m_Close;
    fstat_fn m_Fstat;
    rstats_fn m_ReadStats;
    uint64_t m_ReadTime, m_UserBytes, m_FileSize, m_ReadOffset, m_ReadCalls, m_UnalignedCalls,
        m_InternalBytes;
    uint64_t m_LastStats[5];
};

class CLOUD_Read : public ZQRIO_Read
{
  public:
    CLOUD_Read(const zqrpath &path, uint32_t connection, const zqr_params &params, ILog *log);
};

class ZQRIO_Write : public ZQRIO
{
  public:
    ZQRIO_Write(const zqrpath &path, uint32_t connection, const zqr_params &params, ILog *log,
                const std::map<ustring, ustring> &options);
    void body() override {}
    void Initialize() override;
    void Shutdown() override;
    void LogTransferStats() override;
    void GetTransferStats(uint64_t *bytes, uint64_t *ticks) override;
    void GetChecksumInfo(void *checksum, uint32_t *kind, uint32_t *length) override;
    void GetOpenFileStats(uint32_t flags, zqp_write_stats_t *out) override;
    void GetOpenFileStats(uint32_t flags, zqp_read_stats_t *out) override;
    void GetNetworkBytes(uint64_t *delta, uint64_t *total) override;
    void KeepAlive() override;

    void SetOpenFlags(uint32_t flags, uint32_t mode);
    // Appends buffer at the write offset; an empty buffer only sets total bytes to the offset.
    void WriteToZQR(const fileref &buffer);
    // Writes length bytes of buffer at offset (1 to 262,144 bytes); the write offset stays.
    void RawWriteToZQR(const fileref &buffer, uint64_t offset, uint64_t length, uint64_t *written);
    // Has the appliance place count regions of the open file source at the write offset.
    void SynthesizeFile(uint32_t source, uint64_t offset, uint64_t count, void *regions, int32_t option,
                        uint64_t expected, uint64_t *synthesized);
    void GetIOStats(WriteIOStats *out);
    uint64_t WriteOffset() const { return m_WriteOffset; }
    uint64_t TotalBytes() const { return m_TotalBytes; }
    uint32_t OpenFlags() const { return m_OpenFlags; }
    uint32_t SynthFlags() const { return m_SynthFlags; }
    uint32_t FlushFailure() const { return m_FlushFailure; }

  private:
    uint32_t m_FlushFailure;
    std::map<ustring, ustring> m_Options;
    uint64_t m_TotalTime, m_TotalBytes, m_WriteOffset;
    uint32_t m_OpenFlags, m_SynthFlags, m_Mode;
    bool m_Overwrite, m_ChangeBlock, m_Append, m_Synth10, m_Synth20, m_Existing8000, m_Fss;
    uint64_t m_SynthBytes, m_SynthCalls, m_RawBytes, m_WrittenBytes, m_SynthSlots, m_SynthTime, m_RawTime,
        m_WriteTime;
    uint64_t m_LastStats[5], m_LastNetworkBytes;
};
